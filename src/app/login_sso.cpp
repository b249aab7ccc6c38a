// The sign-in window's Microsoft button: the single sign-on sequence.
#include "login_u.h"

void TLogin::bSSOClick() {}
