#include "rtccipher.h"

#include <QRandomGenerator>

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

inline void RtcCipher::step(uint8_t p)
{
    uint32_t acc = acc_ * (1u + (p & 0x0Fu)) + (p & 0xF0u);
    pos_ = pos_ >= key_.size() ? 1 : pos_ + 1;
    acc += static_cast<uint8_t>(key_[pos_ - 1]);
    if (acc > 0xFFFF) acc = (acc & 0xFFFF) + (acc >> 16);
    uint8_t m = mix(acc);
    if (m == 0) {
        acc += boost_;
        m = mix(acc);
    }
    acc_ = acc;
    mask_ = m;
}

void RtcCipher::encrypt(char* data, qsizetype size)
{
    if (key_.isEmpty()) return;
    for (qsizetype i = 0; i < size; ++i) {
        const auto p = static_cast<uint8_t>(data[i]);
        data[i] = static_cast<char>(p ^ mask_);
        step(p);
    }
}

void RtcCipher::decrypt(char* data, qsizetype size)
{
    if (key_.isEmpty()) return;
    for (qsizetype i = 0; i < size; ++i) {
        const auto p = static_cast<uint8_t>(static_cast<uint8_t>(data[i]) ^ mask_);
        data[i] = static_cast<char>(p);
        step(p);
    }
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
