// The exchange folder made by the session window: a private folder in the user's cache folder, and
// a link or another user's folder in its place refused with an error box, nothing written through it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "session/main_u.h"
#include "tmain_testing.h"

using namespace tmaintest;

namespace {

// Starts session windows over prepared home folders and checks three things: the TempDir the
// window reports, the error boxes it raised and what is left on disk. The helpers ask the file
// system for rights, owner and contents, so a verdict does not rest on the window's own word. An
// accepted folder shows as a TempDir with a closing slash; a refused one as an empty TempDir, a
// single error box and a window that was not placed.
mode_t modeOf(const QString& path)
{
    struct stat st;
    // lstat examines a link itself, not what it points to, so a dangling link still gives an
    // answer. A path that cannot be examined gives 0.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 01700 would
    // not pass for 0700.
    return st.st_mode & 07777;
}

uid_t ownerOf(const QString& path)
{
    struct stat st;
    // An owner that no real account has, so a missing path cannot match the effective user.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return uid_t(-1);
    return st.st_uid;
}

QStringList entries(const QString& dir)
{
    // Hidden and System bring in dot files and broken links, so an empty list means that nothing
    // at all was written.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The members are built before SetUp runs, so the private home and the box recorder are in place
// before a test creates its first window.
class TmainExchange : public ::testing::Test {
protected:
    void SetUp() override { qm::SetMonitorsForTests(sideBySide()); }
    void TearDown() override { qm::SetMonitorsForTests(nullptr); }
    PrivateHome home;
    BoxRecorder boxes;
    QString cache() const { return home.path() + "/.cache"; }
    QString folder() const { return home.path() + "/.cache/Quillmere"; }
};

TEST_F(TmainExchange, FirstStartMakesAPrivateFolderInTheCacheFolder)
{
    Tmain w;
    EXPECT_EQ(w.TempDir, folder() + "/");
    EXPECT_TRUE(w.TempDir.endsWith("/"));
    EXPECT_TRUE(w.TempDir.endsWith("Quillmere/"));
    EXPECT_TRUE(QFileInfo(folder()).isDir());
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(cache()), 0700u);  // the missing parent too
    EXPECT_EQ(ownerOf(folder()), ::geteuid());
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_TRUE(w.isMaximized());  // the placement ran

    // A second window finds the folder as it is.
    QFile f(folder() + "/doc.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    Tmain again;
    EXPECT_EQ(again.TempDir, folder() + "/");
    EXPECT_TRUE(QFile::exists(folder() + "/doc.txt"));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(TmainExchange, CacheFolderFromTheEnvironmentOnlyInsideHome)
{
    qputenv("XDG_CACHE_HOME", (home.path() + "/mycache").toLocal8Bit());
    {
        Tmain w;
        EXPECT_EQ(w.TempDir, home.path() + "/mycache/Quillmere/");
        EXPECT_TRUE(QFileInfo(home.path() + "/mycache/Quillmere").isDir());
    }
    // Outside the home folder the remote desktop would not reach it.
    QTemporaryDir elsewhere;
    // An absolute folder that exists and can be written, so its place outside the home is the one
    // ground for falling back to .cache.
    qputenv("XDG_CACHE_HOME", elsewhere.path().toLocal8Bit());
    {
        Tmain w;
        EXPECT_EQ(w.TempDir, folder() + "/");
        EXPECT_TRUE(entries(elsewhere.path()).isEmpty());
    }
    qputenv("XDG_CACHE_HOME", "relative/cache");
    {
        Tmain w;
        EXPECT_EQ(w.TempDir, folder() + "/");
    }
    // The environment belongs to the whole process and would otherwise carry the relative path
    // into later tests.
    qunsetenv("XDG_CACHE_HOME");
}

TEST_F(TmainExchange, OwnFolderWithLooseRightsIsMadePrivate)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    // An explicit chmod makes the starting rights 0755 whatever the umask gave mkpath.
    ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0755), 0);
    Tmain w;
    EXPECT_EQ(w.TempDir, folder() + "/");
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_TRUE(boxes.boxes.empty());
}

struct Refusal {
    const char* name;
    const char* mustSay;
    // Prepares the refused path; `target` is a folder the test watches for writes.
    std::function<void(const QString& folder, const QString& target)> prepare;
};

TEST_F(TmainExchange, LinksAndForeignFoldersAreRefused)
{
    const Refusal cases[] = {
        {"symlink to a folder", "is a symbolic link",
         [](const QString& f, const QString& t) { ASSERT_TRUE(QFile::link(t, f)); }},
        {"dangling symlink", "is a symbolic link",
         [](const QString& f, const QString& t) { ASSERT_TRUE(QFile::link(t + "/not-yet", f)); }},
        {"folder of another user", "belongs to another user",
         [](const QString& f, const QString&) {
             ASSERT_TRUE(QDir().mkpath(f));
             // Wide open rights leave the foreign owner as the reason for the refusal, not a lack
             // of access.
             ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), 0777), 0);
             ASSERT_EQ(::chown(QFile::encodeName(f).constData(), 65534, 65534), 0);  // nobody
         }},
        {"a file", "is not a folder",
         [](const QString& f, const QString&) {
             QFile file(f);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         }},
        {"parent of another user", "other users can change",
         [](const QString& f, const QString&) {
             ASSERT_TRUE(QDir().mkpath(f));
             // Only the parent .cache changes hands; the exchange folder below it still belongs to
             // the test's user, so checking the folder alone would miss this.
             ASSERT_EQ(::chown(QFile::encodeName(QFileInfo(f).path()).constData(), 65534, 65534), 0);
         }},
        {"parent open to others", "other users can change",
         [](const QString& f, const QString&) {
             ASSERT_TRUE(QDir().mkpath(f));
             // Whoever can write to the parent can rename the folder away and put another in its
             // place, however private the folder itself is.
             ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(f).path()).constData(), 0777), 0);
         }},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Matches the two rows that call chown, which needs root. Without root they count as
        // failures, so a run that could not test them does not look complete.
        if (std::string(c.name).find("of another user") != std::string::npos && ::geteuid() != 0) {
            ADD_FAILURE() << "needs root to give a folder to another user";
            continue;
        }
        // A new home for each row, hiding the fixture's, so a link or folder planted by one row
        // cannot affect the next.
        PrivateHome caseHome;
        const QString cacheDir = caseHome.path() + "/.cache";
        const QString f = cacheDir + "/Quillmere";
        QTemporaryDir target;
        // QTemporaryDir creates its folder with 0700. Widening it to 0755 makes a chmod through
        // the link visible, since the window would turn it back to 0700.
        ASSERT_EQ(::chmod(QFile::encodeName(target.path()).constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkpath(cacheDir));
        ::chmod(QFile::encodeName(cacheDir).constData(), 0700);
        c.prepare(f, target.path());
        // Taken after prepare, which sets the rights that must survive the refusal.
        const mode_t before = modeOf(f);
        // The recorder is shared by the rows, and the count of one below is for this row alone.
        boxes.boxes.clear();

        Tmain w;
        EXPECT_TRUE(w.TempDir.isEmpty());
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].kind, qm::BoxKind::Error);
        EXPECT_TRUE(boxes.boxes[0].text.contains(c.mustSay)) << boxes.boxes[0].text.toStdString();
        EXPECT_TRUE(boxes.boxes[0].text.contains(f)) << boxes.boxes[0].text.toStdString();
        // Nothing written through it: the target is untouched, the refused path keeps its rights.
        EXPECT_TRUE(entries(target.path()).isEmpty());
        EXPECT_EQ(modeOf(target.path()), 0755u);
        EXPECT_EQ(modeOf(f), before);
        // isDir follows links, so links are left out here; their target was checked above.
        if (QFileInfo(f).isDir() && !QFileInfo(f).isSymLink()) {
            EXPECT_TRUE(entries(f).isEmpty());
        }
        // The placement was skipped: designed size, normal state.
        EXPECT_FALSE(w.isMaximized());
        EXPECT_EQ(w.size(), QSize(1904, 1041));
    }
}

TEST_F(TmainExchange, UncreatableFolderIsReportedAndThePlacementSkipped)
{
    // The home folder itself is a file: nothing can be made below it.
    QFile file(home.path() + "/file-home");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A file in place of the home makes folder creation fail even for root, which permission bits
    // would not stop.
    qputenv("HOME", (home.path() + "/file-home").toLocal8Bit());
    Tmain w;
    EXPECT_TRUE(w.TempDir.isEmpty());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, qm::BoxKind::Error);
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("The exchange folder ")) << boxes.boxes[0].text.toStdString();
    EXPECT_TRUE(boxes.boxes[0].text.contains("cannot be created")) << boxes.boxes[0].text.toStdString();
    EXPECT_FALSE(w.isMaximized());
}

}  // namespace
