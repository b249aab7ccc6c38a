// fuzz-libs: qm_net
// Tether datagrams come from the network: any bytes must parse into fields that give back the
// decoded text, in 7-bit characters or U+FFFD only.
#include <cstddef>
#include <cstdint>

#include "net/tethering.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = tether::DecodeText(bytes);
    if (text.size() != bytes.size()) __builtin_trap();
    for (QChar c : text)
        if (c.unicode() >= 128 && c.unicode() != 0xFFFD) __builtin_trap();
    const tether::Message m = tether::ParseDatagram(bytes);
    if (m.fields.join(QLatin1Char('|')) != text) __builtin_trap();
    switch (m.kind) {
        case tether::MessageKind::Command:
            if (m.fields.size() < 3 || m.fields[0] != QLatin1String("CMD")) __builtin_trap();
            if (m.params.size() != m.fields.size() - 3) __builtin_trap();
            break;
        case tether::MessageKind::Config:
            if (m.fields.size() < 3 || m.config != m.fields[2]) __builtin_trap();
            break;
        case tether::MessageKind::PingOk:
        case tether::MessageKind::PingBad:
        case tether::MessageKind::RegOk:
            if (m.fields[0] != QLatin1String("RES")) __builtin_trap();
            break;
        case tether::MessageKind::Ignored:
            break;
    }
    // Text sent back out stays 7-bit.
    for (char b : tether::EncodeText(text))
        if (static_cast<unsigned char>(b) >= 128) __builtin_trap();
    return 0;
}
