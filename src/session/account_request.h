#pragma once
// The text rules of the administration service's account interface: how the sign-in name is
// cleaned, how query values are encoded, and how an answer's lines are put back together.
#include <QString>
#include <QStringList>

namespace qm::account {

// Drops leading and trailing characters with codes up to 32 (blanks and control characters);
// nothing else counts as blank here.
QString TrimControl(const QString& text);

// Upper-cases the ASCII letters a to z only; every other character stays as it is.
QString UpperAscii(const QString& text);

// UTF-8, then every byte other than A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
QString PercentEncode(const QString& value);

// The answer text: every line followed by CR LF, the last one included.
QString AnswerText(const QStringList& lines);

// True when the answer begins with {"error": in any letter case.
bool IsRefusal(const QString& answer);

// The refusal's reason: from one character behind the first "message": to the end, or the whole
// answer when there is no such field.
QString RefusalReason(const QString& answer);

// True when the desktop host's address from an answer can be used as such: an IPv4 or IPv6
// literal, or a DNS name (labels of letters, digits, "-" and "_", joined by dots). Other forms
// could be read as something else by the programs it is handed to (a local socket path, a
// descriptor, an option).
bool IsHostAddress(const QString& text);

// The request targets. `p` is sent as given when `pIsMarker` is true (the configured marker),
// percent-encoded otherwise.
QString CloudLoginTarget(const QString& u, const QString& d, const QString& p, bool pIsMarker);
QString GetUserByEmailTarget(const QString& email);

}  // namespace qm::account
