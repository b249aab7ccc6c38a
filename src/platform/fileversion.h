#pragma once
// The version record of a program file. On Linux the record is an ELF note that the build embeds
// in the executable (section ".note.quillmere.version", owner "Quillmere", type 1, four 32-bit
// numbers Major, Minor, Release, Build in the file's byte order). The reader parses any file's
// section headers, so it answers for other programs too; anything else reads as 0.0.0.0.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

struct TFileVersionNumbers {
    int32_t Major = 0;
    int32_t Minor = 0;
    int32_t Release = 0;
    int32_t Build = 0;
};

// Fills Version from the file's record, or from the program's own file when FileName is empty.
// A file without a record, unreadable or not ELF, gives 0.0.0.0.
void ReadFileVersion(const QString& FileName, TFileVersionNumbers& Version);

namespace qm {

inline constexpr char kVersionNoteOwner[] = "Quillmere";  // with its terminating zero: 10 bytes
inline constexpr uint32_t kVersionNoteType = 1;

// Reads exactly `size` bytes at `offset`; false when they are not all there.
using ReadAtFn = std::function<bool(uint64_t offset, void* out, size_t size)>;

// Looks for the version note in an ELF image of `fileSize` bytes; true and Version filled when found.
// Every offset and size taken from the image is checked against fileSize before it is used.
bool FindElfVersionNote(const ReadAtFn& readAt, uint64_t fileSize, TFileVersionNumbers& Version);
// The same over bytes in memory.
bool FindElfVersionNote(const uint8_t* data, size_t size, TFileVersionNumbers& Version);

}  // namespace qm
