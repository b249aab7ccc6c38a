#include "rtccipher.h"

#include <QRandomGenerator>

#include <cstring>

namespace qm {

namespace {
inline uint8_t mix(uint32_t acc)
{
    return static_cast<uint8_t>(((acc >> 8) & 0xFF) ^ (acc & 0xFF));
}
}  // namespace

void RtcCipher::init(const QByteArray& key)
{
    key_ = key;
    uint32_t acc = 0;
    for (char c : key) acc += static_cast<uint8_t>(c);
    if (acc > 0xFFFF) acc = (acc & 0xFFFF) + (acc >> 16);
    boost_ = acc + static_cast<uint32_t>(key.size());
    mask_ = mix(acc);
    if (mask_ == 0) {
        acc += boost_;
        mask_ = mix(acc);
    }
    acc_ = acc;
    pos_ = 0;
}

// The state lives in locals for the length of a buffer: one dependent chain per byte, nothing
// else in the loop.
namespace {
struct CipherLoop {
    const uint8_t* key;
    qsizetype n;
    uint32_t acc, boost;
    qsizetype pos;
    uint8_t mask;

    inline void step(uint8_t p)
    {
        uint32_t a = acc * (1u + (p & 0x0Fu)) + (p & 0xF0u);
        pos = pos >= n ? 1 : pos + 1;
        a += key[pos - 1];
        if (a > 0xFFFF) a = (a & 0xFFFF) + (a >> 16);
        uint8_t m = mix(a);
        if (m == 0) {
            a += boost;
            m = mix(a);
        }
        acc = a;
        mask = m;
    }
};
}  // namespace

void RtcCipher::encrypt(const char* in, char* out, qsizetype size)
{
    if (key_.isEmpty()) {
        if (in != out) std::memmove(out, in, static_cast<size_t>(size));
        return;
    }
    CipherLoop l{reinterpret_cast<const uint8_t*>(key_.constData()), key_.size(), acc_, boost_, pos_, mask_};
    const auto* s = reinterpret_cast<const uint8_t*>(in);
    auto* d = reinterpret_cast<uint8_t*>(out);
    for (qsizetype i = 0; i < size; ++i) {
        const uint8_t p = s[i];
        d[i] = p ^ l.mask;
        l.step(p);
    }
    acc_ = l.acc;
    pos_ = l.pos;
    mask_ = l.mask;
}

void RtcCipher::decrypt(char* data, qsizetype size)
{
    if (key_.isEmpty()) return;
    CipherLoop l{reinterpret_cast<const uint8_t*>(key_.constData()), key_.size(), acc_, boost_, pos_, mask_};
    auto* d = reinterpret_cast<uint8_t*>(data);
    for (qsizetype i = 0; i < size; ++i) {
        const uint8_t p = d[i] ^ l.mask;
        d[i] = p;
        l.step(p);
    }
    acc_ = l.acc;
    pos_ = l.pos;
    mask_ = l.mask;
}

QByteArray RtcSystemRandom::keyBytes(int count)
{
    QByteArray out(count, '\0');
    for (char& c : out) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return out;
}

QByteArray RtcSystemRandom::controlDigits()
{
    const int k = static_cast<int>(QRandomGenerator::system()->bounded(5, 10));
    QByteArray out(k, '0');
    for (char& c : out) c = static_cast<char>('0' + QRandomGenerator::system()->bounded(10));
    return out;
}

QByteArray MakeControlKey(int counter, const QByteArray& digits)
{
    int sum = (10 - static_cast<int>(digits.size())) * 9 + 8;
    for (char c : digits) sum += c - '0';
    QByteArray out = QByteArray::number(sum).rightJustified(2, '0');
    out += QByteArray::number(counter).rightJustified(2, '0');
    out += digits;
    return out;
}

bool ControlKeyValid(const QByteArray& key, int counter)
{
    if (key.size() < 9 || key.size() > 14) return false;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
    }
    const QByteArray digits = key.mid(4);
    return MakeControlKey(counter, digits) == key;
}

}  // namespace qm
