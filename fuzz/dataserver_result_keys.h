// The fixed key and control key under which fuzz_dataserver_result opens its encrypted inputs;
// the encrypted seeds in fuzz/corpus/dataserver_result are made under them (a check in
// tests/test_dataserver_codec.cpp keeps them so).
#pragma once

#include <QByteArray>

namespace qmfuzz {
inline const QByteArray kResultKey = QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08K3yK3y!!", 16);
inline const QByteArray kResultControlKey = QByteArrayLiteral("860396927");
}  // namespace qmfuzz
