#pragma once
// Random values of a sign-in attempt: the `state` of the authorize request and the proof key
// (code verifier and its S256 challenge).
#include <QByteArray>

namespace qm::sso {

// `bytes` random bytes from the system's secure source, base64url without padding.
QByteArray RandomUrlToken(int bytes);

// BASE64URL(SHA-256(verifier)) without padding.
QByteArray CodeChallengeS256(const QByteArray& verifier);

}  // namespace qm::sso
