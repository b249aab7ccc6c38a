#include "rtcframing.h"

#include "rtccipher.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qm {

QByteArray DeflateFast(const QByteArray& data, qsizetype mustSaveBytes, qsizetype reserveExtra)
{
    const qsizetype limit = data.size() - mustSaveBytes;
    if (limit <= 0) return {};
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    QByteArray out(limit + reserveExtra, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const Bytef*>(data.constData());
    qsizetype inLeft = data.size();
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = 0;
    qsizetype outLeft = limit;
    int rc = Z_OK;
    // zlib counts in 32-bit units, so feed both sides in slices.
    constexpr qsizetype kSlice = 1 << 30;
    while (rc == Z_OK) {
        if (zs.avail_in == 0 && inLeft > 0) {
            const qsizetype n = std::min(inLeft, kSlice);
            zs.next_in = const_cast<Bytef*>(in);
            zs.avail_in = static_cast<uInt>(n);
            in += n;
            inLeft -= n;
        }
        if (zs.avail_out == 0) {
            if (outLeft == 0) break;  // not small enough
            const qsizetype n = std::min(outLeft, kSlice);
            zs.avail_out = static_cast<uInt>(n);
            outLeft -= n;
        }
        rc = deflate(&zs, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress possible until more room
    }
    const bool done = rc == Z_STREAM_END;
    const qsizetype produced = static_cast<qsizetype>(zs.total_out);
    deflateEnd(&zs);
    if (!done) return {};
    out.resize(produced);
    return out;
}

bool Inflate(const char* data, qsizetype size, qsizetype maxOut, QByteArray* out)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    out->clear();
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const Bytef*>(data);
    qsizetype inLeft = size;
    int rc = Z_OK;
    constexpr qsizetype kSlice = 1 << 30;
    while (rc == Z_OK) {
        if (zs.avail_in == 0) {
            if (inLeft == 0) break;  // stream ended early
            const qsizetype n = std::min(inLeft, kSlice);
            zs.next_in = const_cast<Bytef*>(in);
            zs.avail_in = static_cast<uInt>(n);
            in += n;
            inLeft -= n;
        }
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const qsizetype got = chunk.size() - zs.avail_out;
        if (out->size() + got > maxOut) {
            rc = Z_MEM_ERROR;
            break;
        }
        out->append(chunk.constData(), got);
    }
    const bool ok = rc == Z_STREAM_END && zs.avail_in == 0 && inLeft == 0;
    inflateEnd(&zs);
    if (!ok) out->clear();
    return ok;
}

bool WorthCompressing(const QByteArray& data)
{
    constexpr qsizetype kSample = 64 * 1024;
    if (data.size() < 16 * kSample) return true;
    qsizetype raw = 0, packed = 0;
    for (const qsizetype at : {qsizetype(0), data.size() / 2 - kSample / 2, data.size() - kSample}) {
        uLongf len = compressBound(kSample);
        QByteArray out(static_cast<qsizetype>(len), Qt::Uninitialized);
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                      reinterpret_cast<const Bytef*>(data.constData() + at), kSample, 1) != Z_OK)
            return true;
        raw += kSample;
        packed += static_cast<qsizetype>(len);
    }
    return packed < raw - raw / 32;  // less than ~3 % saved: not worth a pass over all of it
}

RtcRequestBody PrepareRequest(const QByteArray& payload, bool compress, const QByteArray& ctl, RtcCipher* wr)
{
    RtcRequestBody body;
    const qsizetype tail = ctl.isEmpty() ? 1 : 1 + ctl.size();
    bool compressed = false;
    if (compress && payload.size() >= kRtcCompressThreshold && WorthCompressing(payload)) {
        body.whole_ = DeflateFast(payload, 2, tail);
        compressed = !body.whole_.isEmpty();
    }
    if (ctl.isEmpty()) {
        if (!compressed) {
            body.whole_ = payload;  // sent as it is: shares the bytes
        } else {
            body.whole_.append('\0');
        }
        return body;
    }
    if (compressed) {
        // Already a fresh, smaller array: encrypted in place.
        body.whole_.append('\0');
        body.whole_.append(ctl);
        wr->encrypt(body.whole_);
        return body;
    }
    // The payload is shared, not copied (it stays as it is for a re-send); the cipher writes each
    // piece into the sender's buffer.
    body.whole_ = payload;
    body.tail_ = '\r' + ctl;
    body.cipher_ = wr;
    return body;
}

void RtcRequestBody::read(char* out, qsizetype n)
{
    if (!cipher_) {
        std::memcpy(out, whole_.constData() + at_, static_cast<size_t>(n));
        at_ += n;
        return;
    }
    const qsizetype fromPayload = std::clamp(whole_.size() - at_, qsizetype(0), n);
    cipher_->encrypt(whole_.constData() + at_, out, fromPayload);
    const qsizetype fromTail = n - fromPayload;
    if (fromTail > 0) {
        cipher_->encrypt(tail_.constData() + (at_ + fromPayload - whole_.size()), out + fromPayload,
                         fromTail);
    }
    at_ += n;
}

QByteArray RtcRequestBody::toByteArray()
{
    if (!cipher_) return whole_;
    QByteArray out(size(), Qt::Uninitialized);
    read(out.data(), out.size());
    return out;
}

QByteArray FrameRequest(const QByteArray& payload, bool compress, const QByteArray& ctl, RtcCipher* wr)
{
    return PrepareRequest(payload, compress, ctl, wr).toByteArray();
}

bool UnframeResponse(QByteArray body, const QByteArray& ctl, RtcCipher* rd, QByteArray* payload,
                     QString* error, qsizetype maxInflated)
{
    if (!ctl.isEmpty()) {
        rd->decrypt(body);
        if (!body.endsWith(ctl)) {
            if (error) *error = QStringLiteral("response without the request's control key");
            return false;
        }
        body.chop(ctl.size());
    }
    if (!body.isEmpty() && body.back() == '\0') {
        if (!Inflate(body.constData(), body.size() - 1, maxInflated, payload)) {
            if (error) *error = QStringLiteral("response does not inflate");
            return false;
        }
        return true;
    }
    *payload = std::move(body);
    return true;
}

}  // namespace qm
