// The version record: our own executables carry it, anything else reads as 0.0.0.0.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstring>

#include <sys/stat.h>

#include "platform/fileversion.h"

namespace {

QString text(const TFileVersionNumbers& v)
{
    return QStringLiteral("%1.%2.%3.%4").arg(v.Major).arg(v.Minor).arg(v.Release).arg(v.Build);
}

// Passes the path on unchanged, so an empty one reaches ReadFileVersion() too, where it stands for
// the running program.
QString versionOf(const QString& path)
{
    TFileVersionNumbers v;
    v.Major = v.Minor = v.Release = v.Build = 77;  // must be overwritten, also on failure
    ReadFileVersion(path, v);
    return text(v);
}

// An ELF note before encoding. The sizes written to the image are taken from the two arrays, so
// owner must include its zero.
struct Note {
    QByteArray owner;  // with its terminating zero
    uint32_t type;
    QByteArray desc;
};

// A minimal ELF image: header, one note section's data, a null section header and the note's.
class ElfBuilder {
public:
    ElfBuilder(bool is64, bool bigEndian) : m64(is64), mBig(bigEndian) {}

    // Places the notes right behind the ELF header and the two section headers behind the notes.
    // For one version note in the 64-bit class, 12 bytes of sizes and type plus 10 of owner are
    // padded to 24, and 16 of numbers make 40; the section headers then start at 64 + 40 = 104 and
    // the image is 232 bytes long.
    QByteArray build(const QList<Note>& notes, uint64_t align = 4) const
    {
        QByteArray noteData;
        for (const Note& n : notes) {
            put32(noteData, uint32_t(n.owner.size()));
            put32(noteData, uint32_t(n.desc.size()));
            put32(noteData, n.type);
            noteData += n.owner;
            pad(noteData, align);
            noteData += n.desc;
            pad(noteData, align);
        }
        const int ehsize = m64 ? 64 : 52;
        const int shentsize = m64 ? 64 : 40;
        const uint64_t noteOffset = uint64_t(ehsize);
        const uint64_t shoff = noteOffset + uint64_t(noteData.size());

        // The literal is split because 'E' is a hex digit and would otherwise be read as part of
        // the \x escape.
        QByteArray out(
            "\x7f"
            "ELF",
            4);
        out += char(m64 ? 2 : 1);
        out += char(mBig ? 2 : 1);
        out += char(1);
        out += QByteArray(9, '\0');
        put16(out, 2);  // e_type: executable
        put16(out, 62);
        put32(out, 1);
        putWord(out, 0);  // e_entry
        // There are no program headers, so the notes can be found only through the section table.
        putWord(out, 0);  // e_phoff
        putWord(out, shoff);
        put32(out, 0);  // e_flags
        put16(out, uint16_t(ehsize));
        put16(out, 0);
        put16(out, 0);
        put16(out, uint16_t(shentsize));
        put16(out, 2);  // e_shnum
        put16(out, 0);  // e_shstrndx
        // Catches a field left out or of the wrong width: the fixed fields take 40 bytes and the
        // three words 8 or 4 each, giving 64 or 52.
        EXPECT_EQ(out.size(), ehsize);
        out += noteData;
        out += QByteArray(shentsize, '\0');  // the null section
        const qsizetype start = out.size();
        put32(out, 0);    // sh_name
        put32(out, 7);    // SHT_NOTE
        putWord(out, 2);  // SHF_ALLOC
        putWord(out, 0);
        putWord(out, noteOffset);
        putWord(out, uint64_t(noteData.size()));
        put32(out, 0);
        put32(out, 0);
        putWord(out, align);
        putWord(out, 0);
        EXPECT_EQ(out.size() - start, shentsize);
        return out;
    }

    QByteArray numbers(uint32_t a, uint32_t b, uint32_t c, uint32_t d) const
    {
        QByteArray out;
        for (uint32_t v : {a, b, c, d}) put32(out, v);
        return out;
    }

private:
    void put16(QByteArray& out, uint16_t v) const
    {
        if (mBig) {
            out += char(v >> 8);
            out += char(v);
        } else {
            out += char(v);
            out += char(v >> 8);
        }
    }
    void put32(QByteArray& out, uint32_t v) const
    {
        // Big-endian starts with the highest byte, little-endian with the lowest: 2411 (0x096B)
        // becomes 00 00 09 6B or 6B 09 00 00.
        for (int i = 0; i < 4; ++i) out += char(v >> (mBig ? 24 - 8 * i : 8 * i));
    }
    // Addresses, offsets and sizes are 8 bytes in the 64-bit class and 4 in the 32-bit one.
    void putWord(QByteArray& out, uint64_t v) const
    {
        if (!m64) return put32(out, uint32_t(v));
        for (int i = 0; i < 8; ++i) out += char(v >> (mBig ? 56 - 8 * i : 8 * i));
    }
    // Counts from the start of the note data, which matches the position in the file because the
    // header's 64 or 52 bytes are themselves a multiple of the alignments used.
    static void pad(QByteArray& out, uint64_t align)
    {
        while (out.size() % qsizetype(align)) out += '\0';
    }
    bool m64;
    bool mBig;
};

// The length is given so that the terminating zero is kept: 9 letters and the zero.
const QByteArray kOwner("Quillmere\0", 10);

class FileVersion : public ::testing::Test {
protected:
    // The file is closed, and so flushed, when f goes out of scope, before the caller reads it.
    // Writing the same name again replaces the old content.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(FileVersion, OurExecutablesCarryTheProjectVersion)
{
    EXPECT_EQ(versionOf(QString()), QStringLiteral(QM_PROJECT_VERSION));  // this test binary
    EXPECT_EQ(versionOf(QStringLiteral(QM_DESKTOP_EXE)), QStringLiteral(QM_PROJECT_VERSION));
}

TEST_F(FileVersion, NotesAreReadInEveryClassAndByteOrder)
{
    struct Case {
        bool is64, bigEndian;
        uint64_t align;
    };
    // The alignment of 8 matters for the first note: its 36 bytes are padded to 40, so a reader
    // assuming 4 would look for the second note too early.
    for (const Case c :
         {Case{true, false, 4}, Case{true, true, 8}, Case{false, false, 4}, Case{false, true, 4}}) {
        ElfBuilder elf(c.is64, c.bigEndian);
        // Another note first: the reader must step over it.
        const QByteArray bytes = elf.build(
            {{QByteArray("GNU\0", 4), 3, QByteArray(20, 'x')}, {kOwner, 1, elf.numbers(3, 2, 2411, 1)}},
            c.align);
        EXPECT_EQ(versionOf(write(QStringLiteral("v.elf"), bytes)), QStringLiteral("3.2.2411.1"))
            << "64-bit " << c.is64 << " big-endian " << c.bigEndian;
    }
}

TEST_F(FileVersion, AnythingWithoutTheRecordReadsAsZero)
{
    ElfBuilder elf(true, false);
    const QByteArray good = elf.build({{kOwner, 1, elf.numbers(1, 2, 3, 4)}});
    // Proves that the unchanged image is readable, so the zeros below come from what each case
    // alters.
    ASSERT_EQ(versionOf(write(QStringLiteral("good.elf"), good)), QStringLiteral("1.2.3.4"));

    QFile self(QStringLiteral(QM_DESKTOP_EXE));
    ASSERT_TRUE(self.open(QIODevice::ReadOnly));
    const QByteArray exe = self.readAll();

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The short description holds three numbers instead of four, and 63 bytes is one less than a
    // 64-bit ELF header. Cutting one byte from the built image damages its last section header.
    const Case cases[] = {
        {"empty", QByteArray()},
        {"text", QByteArray("Version 9.9.9.9\nQuillmere\n")},
        {"other owner", elf.build({{QByteArray("Quillmerf\0", 10), 1, elf.numbers(1, 2, 3, 4)}})},
        {"other type", elf.build({{kOwner, 2, elf.numbers(1, 2, 3, 4)}})},
        {"short description", elf.build({{kOwner, 1, QByteArray(12, '\1')}})},
        {"no notes", elf.build({})},
        {"header only", good.left(64)},
        {"cut in the section table", good.left(good.size() - 1)},
        {"executable cut to 4 bytes", exe.left(4)},
        {"executable cut to 63 bytes", exe.left(63)},
        {"executable cut in half", exe.left(exe.size() / 2)},
        {"executable less its last byte", exe.left(exe.size() - 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(versionOf(write(QStringLiteral("case.bin"), c.bytes)), QStringLiteral("0.0.0.0")) << c.name;
}

TEST_F(FileVersion, OtherProgramsNonFilesAndMissingFilesReadAsZero)
{
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did this
    // would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& path :
         {QStringLiteral("/bin/sh"), dir.path(), fifo, dir.filePath(QStringLiteral("missing"))})
        EXPECT_EQ(versionOf(path), QStringLiteral("0.0.0.0")) << path.toStdString();
}

TEST_F(FileVersion, HostileSizesAreRefused)
{
    // Section counts, offsets and note sizes that point far past the end must not be followed.
    ElfBuilder elf(true, false);
    QByteArray bytes = elf.build({{kOwner, 1, elf.numbers(1, 2, 3, 4)}});
    struct Patch {
        const char* name;
        int offset;
        QByteArray value;
    };
    // Offsets into the 64-bit little-endian image: 0x28 is the section table's offset, 0x3A the
    // size of an entry, 0x3C their count, and 64 and 68 are the first note's two sizes. The values
    // also probe the arithmetic: 0xFFFFFFFF rounded up to a multiple of 4 wraps to 0 in 32 bits.
    const Patch patches[] = {
        {"huge section offset", 0x28, QByteArray("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)},
        {"huge section count", 0x3C, QByteArray("\xff\xff", 2)},
        {"tiny section entries", 0x3A, QByteArray("\x08\x00", 2)},
        {"huge note name", 64, QByteArray("\xff\xff\xff\xff", 4)},
        {"huge note description", 68, QByteArray("\xf0\xff\xff\xff", 4)},
    };
    for (const Patch& p : patches) {
        QByteArray b = bytes;
        // Overwrites as many bytes as it inserts, so everything behind the patch stays in place.
        b.replace(p.offset, p.value.size(), p.value);
        EXPECT_EQ(versionOf(write(QStringLiteral("p.elf"), b)), QStringLiteral("0.0.0.0")) << p.name;
    }
}

}  // namespace
