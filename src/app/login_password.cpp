// The sign-in window's Login button: the sign-in with user name and password.
#include "login_u.h"

void TLogin::bLoginClick() {}
