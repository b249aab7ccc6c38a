#pragma once
// Bytes that hold a secret (a key, a password in plain text) and are wiped when they go, so no
// freed heap block keeps them.
#include <QByteArray>

#include <string.h>

namespace qm {

class WipedBytes {
public:
    WipedBytes() = default;
    explicit WipedBytes(QByteArray b) : bytes(std::move(b)) {}
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    WipedBytes(WipedBytes&& o) noexcept : bytes(std::move(o.bytes)) {}
    WipedBytes& operator=(WipedBytes&& o) noexcept
    {
        if (this != &o) {
            wipe();
            bytes = std::move(o.bytes);
        }
        return *this;
    }
    ~WipedBytes() { wipe(); }

    // Zeroes the buffer in place if it is ours alone (it stays allocated, all zero, until the
    // array goes). A buffer still shared with another QByteArray, or raw data the array does not
    // own (possibly in read-only memory), is only let go: writing through it would change the
    // other owner's bytes under it; that owner wipes them.
    void wipe() noexcept
    {
        if (bytes.isEmpty()) return;
        if (bytes.isDetached())
            ::explicit_bzero(bytes.data(), size_t(bytes.size()));
        else
            bytes = QByteArray();
    }

    QByteArray bytes;
};

}  // namespace qm
