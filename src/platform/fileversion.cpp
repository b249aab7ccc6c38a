/*
 * Digs the version numbers out of an ELF file's notes. ReadFileVersion opens the file and wraps
 * pread in a callback; the callback form of FindElfVersionNote checks the header, loads the
 * section table and hands each note section in turn to findInNotes, until one holds a match. The
 * in-memory form feeds the same parser from a byte array. The parser writes Version only on a
 * match, so its callers set the default beforehand.
 */
#include "fileversion.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr uint32_t kShtNote = 7;
// Bounds that keep a hostile file from making us read or loop without end.
constexpr uint64_t kMaxSectionTable = 4u << 20;
constexpr uint64_t kMaxNoteSection = 1u << 20;

struct ElfLayout {
    bool is64 = false;
    bool bigEndian = false;
};

uint32_t get32(const uint8_t* p, bool bigEndian)
{
    if (bigEndian) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// The bytes 01 02 give 0x0102 (258) in big-endian order and 0x0201 (513) in little-endian order.
uint16_t get16(const uint8_t* p, bool bigEndian)
{
    return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

uint64_t get64(const uint8_t* p, bool bigEndian)
{
    // The high half comes first in a big-endian file and last in a little-endian one.
    uint64_t hi = get32(bigEndian ? p : p + 4, bigEndian);
    uint64_t lo = get32(bigEndian ? p + 4 : p, bigEndian);
    return hi << 32 | lo;
}

// Address-sized field: 8 bytes in ELF64, 4 in ELF32.
uint64_t getWord(const uint8_t* p, const ElfLayout& l)
{
    return l.is64 ? get64(p, l.bigEndian) : get32(p, l.bigEndian);
}

// Subtracts instead of adding, because offset + size could wrap around. With fileSize 100 and
// offset 90, a size of 20 fails, since only 10 bytes are left.
bool fits(uint64_t offset, uint64_t size, uint64_t fileSize)
{
    return offset <= fileSize && size <= fileSize - offset;
}

bool readBlock(const ReadAtFn& readAt, uint64_t fileSize, uint64_t offset, uint64_t size,
               std::vector<uint8_t>& out)
{
    // Checked before the resize, so a size read from the file cannot ask for more memory than the
    // file is long.
    if (!fits(offset, size, fileSize)) return false;
    out.resize(size_t(size));
    return size == 0 || readAt(offset, out.data(), size_t(size));
}

// `a` must be a power of two, as the mask relies on it: 22 becomes 24 for an alignment of 4.
uint64_t alignUp(uint64_t v, uint64_t a)
{
    return (v + a - 1) & ~(a - 1);
}

// Walks the notes of one SHT_NOTE section.
bool findInNotes(const std::vector<uint8_t>& notes, uint64_t align, const ElfLayout& l,
                 TFileVersionNumbers& Version)
{
    const uint64_t size = notes.size();
    uint64_t pos = 0;
    // pos never passes size, so the unsigned difference cannot wrap; 12 bytes are the three header
    // fields.
    while (size - pos >= 12) {
        const uint8_t* h = notes.data() + pos;
        const uint64_t namesz = get32(h, l.bigEndian);
        const uint64_t descsz = get32(h + 4, l.bigEndian);
        const uint32_t type = get32(h + 8, l.bigEndian);
        const uint64_t nameAt = pos + 12;
        // For a 10-byte name at pos 0 and alignment 4, the name starts at 12 and ends at 22, the
        // descriptor starts at 24 and, with its 16 bytes, the next note at 40. The 32-bit lengths
        // are added in 64 bits, so these sums do not wrap.
        const uint64_t descAt = alignUp(nameAt + namesz, align);
        const uint64_t next = alignUp(descAt + descsz, align);
        // This bounds the name as well, since it ends at or before descAt; the comparison below
        // depends on that.
        if (descAt > size || descsz > size - descAt) return false;
        if (namesz == sizeof(kVersionNoteOwner) && type == kVersionNoteType && descsz == 16 &&
            std::memcmp(notes.data() + nameAt, kVersionNoteOwner, sizeof(kVersionNoteOwner)) == 0) {
            const uint8_t* d = notes.data() + descAt;
            Version.Major = int32_t(get32(d, l.bigEndian));
            Version.Minor = int32_t(get32(d + 4, l.bigEndian));
            Version.Release = int32_t(get32(d + 8, l.bigEndian));
            Version.Build = int32_t(get32(d + 12, l.bigEndian));
            return true;
        }
        // A last note may lack its trailing padding, which puts next past the end. It has been
        // compared by then, so nothing is lost.
        if (next <= pos || next > size) return false;
        pos = next;
    }
    return false;
}

}  // namespace

bool FindElfVersionNote(const ReadAtFn& readAt, uint64_t fileSize, TFileVersionNumbers& Version)
{
    uint8_t ident[64] = {};
    // An ELF32 header has 52 bytes, so a file of 52 to 63 bytes is read short and the rest of
    // ident stays zero.
    if (fileSize < 52 || !readAt(0, ident, size_t(std::min<uint64_t>(fileSize, sizeof ident)))) return false;
    if (std::memcmp(ident,
                    "\x7f"
                    "ELF",
                    4) != 0)
        return false;
    ElfLayout l;
    // Byte 4 gives the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order (1 little, 2
    // big).
    if (ident[4] != 1 && ident[4] != 2) return false;
    if (ident[5] != 1 && ident[5] != 2) return false;
    l.is64 = ident[4] == 2;
    l.bigEndian = ident[5] == 2;
    if (l.is64 && fileSize < 64) return false;

    const uint64_t shoff = l.is64 ? get64(ident + 0x28, l.bigEndian) : get32(ident + 0x20, l.bigEndian);
    const uint64_t shentsize = get16(ident + (l.is64 ? 0x3A : 0x2E), l.bigEndian);
    uint64_t shnum = get16(ident + (l.is64 ? 0x3C : 0x30), l.bigEndian);
    const uint64_t minEntry = l.is64 ? 64 : 40;
    // The minimum entry size keeps the field offsets below inside each entry, and the divisor
    // further down above zero.
    if (shoff == 0 || shentsize < minEntry) return false;

    // Field offsets inside a section header.
    const size_t typeAt = 4;
    const size_t offsetAt = l.is64 ? 24 : 16;
    const size_t sizeAt = l.is64 ? 32 : 20;
    const size_t alignAt = l.is64 ? 48 : 32;

    std::vector<uint8_t> table;
    if (shnum == 0) {
        // Extended numbering: the count sits in the first header's size field.
        if (!readBlock(readAt, fileSize, shoff, shentsize, table)) return false;
        shnum = getWord(table.data() + sizeAt, l);
    }
    // Dividing the limit avoids a product that could wrap. With 64-byte entries, up to 65536
    // sections pass.
    if (shnum == 0 || shnum > kMaxSectionTable / shentsize) return false;
    if (!readBlock(readAt, fileSize, shoff, shnum * shentsize, table)) return false;

    std::vector<uint8_t> notes;
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint8_t* sh = table.data() + i * shentsize;
        if (get32(sh + typeAt, l.bigEndian) != kShtNote) continue;
        const uint64_t offset = getWord(sh + offsetAt, l);
        const uint64_t size = getWord(sh + sizeAt, l);
        // Any alignment other than 8, including 0 and 1, is treated as 4.
        const uint64_t align = getWord(sh + alignAt, l) == 8 ? 8 : 4;
        // A section that is too large or cannot be read is skipped, and later ones still get their
        // turn.
        if (size > kMaxNoteSection || !readBlock(readAt, fileSize, offset, size, notes)) continue;
        if (findInNotes(notes, align, l, Version)) return true;
    }
    return false;
}

bool FindElfVersionNote(const uint8_t* data, size_t size, TFileVersionNumbers& Version)
{
    auto readAt = [data, size](uint64_t offset, void* out, size_t n) {
        if (!fits(offset, n, size)) return false;
        if (n) std::memcpy(out, data + offset, n);
        return true;
    };
    return FindElfVersionNote(readAt, size, Version);
}

}  // namespace qm

void ReadFileVersion(const QString& FileName, TFileVersionNumbers& Version)
{
    Version = TFileVersionNumbers();
    const QByteArray path = FileName.isEmpty() ? QByteArray("/proc/self/exe") : QFile::encodeName(FileName);
    // O_NONBLOCK matters before the type check below: opening a FIFO without a writer would
    // otherwise wait right here.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    // Only regular files: a FIFO or a device would block or never end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        auto readAt = [fd](uint64_t offset, void* out, size_t n) {
            auto* p = static_cast<char*>(out);
            // pread may deliver less than asked, so the loop goes on from where it stopped.
            // Reaching the end early counts as failure.
            while (n > 0) {
                const ssize_t got = ::pread(fd, p, n, off_t(offset));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                p += got;
                n -= size_t(got);
                offset += uint64_t(got);
            }
            return true;
        };
        TFileVersionNumbers found;
        if (qm::FindElfVersionNote(readAt, uint64_t(st.st_size), found)) Version = found;
    }
    ::close(fd);
}
