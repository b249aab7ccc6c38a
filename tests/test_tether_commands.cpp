// The session window's tether commands, on real files, with the desktop's services recorded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "net/tethering.h"
#include "platform/desktopservices.h"
#include "platform/mainwait.h"
#include "session/main_u.h"
#include "tether_peer.h"

namespace {

// Stands in for the desktop and notes each request in the order it came, so a test checks the
// lists afterwards. Opening a URL or file always reports success; the result of the save dialog
// depends on `answer`.
struct Recorder : qm::DesktopServices {
    QList<QUrl> urls;
    QStringList files;
    QList<qm::SaveDialogRequest> dialogs;
    QString answer;  // the path the "user" chooses; empty cancels
    bool OpenUrl(const QUrl& url) override
    {
        urls.append(url);
        return true;
    }
    bool OpenFile(const QString& path) override
    {
        files.append(path);
        return true;
    }
    bool ExecuteSaveDialog(const qm::SaveDialogRequest& r, QString* chosen, QWidget*) override
    {
        dialogs.append(r);
        // The request is already in `dialogs` by now, so a cancelled dialog still counts as shown.
        // `*chosen` is left untouched.
        if (answer.isEmpty()) return false;
        *chosen = answer;
        return true;
    }
};

// An existing file is truncated first, so this also replaces content. A failed assertion here
// leaves just this helper; the calling test runs on with the failure recorded.
void Write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(data), data.size());
}

// The marker for a file that cannot be opened keeps an absent file distinct from an empty one in
// comparisons.
QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A PNG signature is enough for the desktop to call the file a picture.
const QByteArray kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class TetherCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // `exchange` ends in a slash, so tests append a bare name to it; `dest` has none, so they
        // add "/" themselves.
        exchange = root.filePath("Quillmere") + "/";
        dest = root.filePath("Documents");
        ASSERT_TRUE(QDir().mkpath(exchange));
        ASSERT_TRUE(QDir().mkpath(dest));
        qm::SetDesktopServicesForTests(&desktop);
    }
    // The recorder is a member of the fixture and dies with it, so its pointer must be withdrawn
    // before that happens.
    void TearDown() override { qm::SetDesktopServicesForTests(nullptr); }

    // Calls the handler directly, without a tether, so an exception from it reaches the test.
    void Run(const QString& cmd, const QStringList& param)
    {
        Tmain::HandleTetherCommand(exchange, cmd, param, nullptr);
    }

    // Everything a test writes below this folder is removed with it. It is declared first and so
    // destroyed last.
    QTemporaryDir root;
    QString exchange, dest;
    Recorder desktop;
};

TEST_F(TetherCommands, XportMovesTheDocumentWhereTheUserChose)
{
    struct Case {
        QString name;
        QString extension;
    };
    // The default extension runs from the last dot: "a.b.tar.gz" gives ".gz", and "README", with
    // no dot, gives an empty one.
    const Case cases[] = {
        {"report.pdf", ".pdf"}, {"README", ""}, {"a.b.tar.gz", ".gz"}, {"Q3 plan.docx", ".docx"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // The recorder keeps its lists between cases; without this the count of one below would
        // hold for the first case alone.
        desktop.dialogs.clear();
        Write(exchange + c.name, "content of " + c.name.toUtf8());
        desktop.answer = dest + "/saved-" + c.name;
        // A second parameter must make no difference to the export.
        Run("XPORT", {c.name, "ignored"});
        ASSERT_EQ(desktop.dialogs.size(), 1);
        EXPECT_EQ(desktop.dialogs[0].fileName, c.name);
        EXPECT_EQ(desktop.dialogs[0].defaultExtension, c.extension);
        EXPECT_TRUE(desktop.dialogs[0].overwritePrompt);
        EXPECT_TRUE(desktop.dialogs[0].pathMustExist);
        EXPECT_EQ(Read(desktop.answer), "content of " + c.name.toUtf8());
        EXPECT_FALSE(QFile::exists(exchange + c.name));
    }
}

TEST_F(TetherCommands, XportReplacesAConfirmedExistingFile)
{
    Write(exchange + "a.txt", "new");
    Write(dest + "/a.txt", "old");
    // The recorder asks no question about replacing, so this answer stands for a choice already
    // confirmed, and the handler has to overwrite the old file.
    desktop.answer = dest + "/a.txt";
    Run("XPORT", {"a.txt"});
    EXPECT_EQ(Read(dest + "/a.txt"), "new");
    EXPECT_FALSE(QFile::exists(exchange + "a.txt"));
}

TEST_F(TetherCommands, XportLeavesTheFileWhenThereIsNothingToMove)
{
    Write(exchange + "keep.txt", "k");
    desktop.answer.clear();  // cancelled
    Run("XPORT", {"keep.txt"});
    EXPECT_EQ(desktop.dialogs.size(), 1);
    EXPECT_EQ(Read(exchange + "keep.txt"), "k");

    // Source and target are one file here. Clearing the target away before moving would destroy
    // the document.
    desktop.answer = exchange + "keep.txt";  // the exchange file itself
    Run("XPORT", {"keep.txt"});
    EXPECT_EQ(Read(exchange + "keep.txt"), "k");

    desktop.answer = dest + "/missing.txt";  // no such exchange file
    Run("XPORT", {"missing.txt"});
    EXPECT_FALSE(QFile::exists(dest + "/missing.txt"));

    // A link in the exchange folder would move or copy a file from elsewhere.
    Write(root.filePath("private.txt"), "secret");
    // The link has a plain name inside the exchange folder, so checking the name is not enough to
    // refuse it; the handler must notice that it is a link.
    ASSERT_TRUE(QFile::link(root.filePath("private.txt"), exchange + "link.txt"));
    desktop.answer = dest + "/link.txt";
    Run("XPORT", {"link.txt"});
    EXPECT_FALSE(QFileInfo::exists(dest + "/link.txt"));
    EXPECT_EQ(Read(root.filePath("private.txt")), "secret");
}

TEST_F(TetherCommands, RefusedCommandsChangeNothing)
{
    Write(exchange + "report.pdf", "r");
    Write(exchange + "shot.png", kPng);
    Write(root.filePath("outside.png"), kPng);
    // With an answer ready, a dialog opened by mistake would succeed and leave a file at this
    // path, which the loop checks for.
    desktop.answer = dest + "/out";
    struct Case {
        QString cmd;
        QStringList param;
    };
    // The cases cover command names in the wrong letter case, missing or empty parameters, names
    // that are not a plain file name (either slash, a drive prefix, dots alone), and addresses
    // whose scheme is absent or not a web one.
    const Case cases[] = {
        {"xport", {"report.pdf"}},
        {"Xport", {"report.pdf"}},
        {"XPORT", {}},
        {"PSCREEN", {}},
        {"OPENURL", {}},
        {"XPORT", {""}},
        {"XPORT", {"."}},
        {"XPORT", {".."}},
        {"XPORT", {"../outside.png"}},
        {"XPORT", {"sub/report.pdf"}},
        {"XPORT", {"..\\outside.png"}},
        {"XPORT", {"c:report.pdf"}},
        {"XPORT", {"/etc/passwd"}},
        {"PSCREEN", {".."}},
        {"PSCREEN", {"../outside.png"}},
        {"PSCREEN", {"..\\outside.png"}},
        {"PSCREEN", {"C:outside.png"}},
        {"pscreen", {"shot.png"}},
        {"OPENURL", {"file:///etc/passwd"}},
        {"OPENURL", {"FILE:///etc/passwd"}},
        {"OPENURL", {"/etc/passwd"}},
        {"OPENURL", {"C:\\Windows\\notepad.exe"}},
        {"OPENURL", {"www.example.test"}},
        {"OPENURL", {"javascript:alert(1)"}},
        {"OPENURL", {"ftp://example.test/x"}},
        {"OPENURL", {""}},
        {"openurl", {"https://example.test/"}},
        {"OTHER", {"report.pdf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.cmd + " " + c.param.join(',')).toStdString());
        Run(c.cmd, c.param);
        // The lists are not cleared between cases, so once one command gets through, the later
        // cases fail as well. The first trace in the output is the one to look at.
        EXPECT_TRUE(desktop.dialogs.isEmpty());
        EXPECT_TRUE(desktop.urls.isEmpty());
        EXPECT_TRUE(desktop.files.isEmpty());
        EXPECT_EQ(QDir(exchange).entryList(QDir::Files, QDir::Name), (QStringList{"report.pdf", "shot.png"}));
        EXPECT_FALSE(QFileInfo::exists(dest + "/out"));
    }
}

TEST_F(TetherCommands, PscreenOpensAPictureFromTheExchangeFolder)
{
    Write(exchange + "shot.png", kPng);
    Write(exchange + "launch.desktop", "[Desktop Entry]\nType=Application\nExec=touch /tmp/x\n");
    Write(exchange + "run.sh", "#!/bin/sh\necho hi\n");
    Run("PSCREEN", {"shot.png"});
    Run("PSCREEN", {"launch.desktop"});
    Run("PSCREEN", {"run.sh"});
    // Comparing the whole list proves two things: the picture was opened once by its full path,
    // and neither the launcher nor the script was handed to the desktop.
    EXPECT_EQ(desktop.files, QStringList{exchange + "shot.png"});
}

TEST_F(TetherCommands, OpenUrlOpensOnlyWebAddresses)
{
    Run("OPENURL", {"https://example.test/a?b=c&d=%20"});
    Run("OPENURL", {"HTTP://EXAMPLE.TEST/"});
    ASSERT_EQ(desktop.urls.size(), 2);
    // The fully encoded form keeps "%20" as it was sent; the default form of `toString` would show
    // a space.
    EXPECT_EQ(desktop.urls[0].toString(QUrl::FullyEncoded),
              QStringLiteral("https://example.test/a?b=c&d=%20"));
    // QUrl turns the scheme into lower case, so an address sent as "HTTP:" is accepted and
    // recorded as "http".
    EXPECT_EQ(desktop.urls[1].scheme(), QStringLiteral("http"));
}

// A file system of its own for the target, holding `size` bytes: a tmpfs mounted here when we
// may; else a folder in /dev/shm (a tmpfs of its own), where the process's file-size limit stands
// in for the size while `WithinSize` runs.
class OtherFileSystem {
public:
    OtherFileSystem(const QString& dir, rlim_t size) : dir_(dir), size_(size)
    {
        QDir().mkpath(dir);
        // Mounting normally needs privileges, so failure is an expected outcome and leads to the
        // fallback below.
        mounted_ = ::mount("tmpfs", dir.toLocal8Bit().constData(), "tmpfs", 0,
                           QByteArray("size=" + QByteArray::number(qulonglong(size))).constData()) == 0;
        if (mounted_) return;
        struct statfs fs {};
        if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) return;
        shm_ = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/qm-xport-XXXXXX"));
        // An invalid folder is dropped, so a non-null `shm_` means the fallback works. On success
        // `dir_` changes, which is why callers must ask `path()` and not reuse the folder they
        // passed in.
        if (shm_->isValid())
            dir_ = shm_->path();
        else
            shm_.reset();
    }
    ~OtherFileSystem()
    {
        // The detaching unmount succeeds even while a file there is still open. It has to come
        // before the fixture removes `root`, and does, since the test's local object is destroyed
        // first.
        if (mounted_) ::umount2(dir_.toLocal8Bit().constData(), MNT_DETACH);
    }
    bool usable() const { return mounted_ || shm_; }
    QString path() const { return dir_; }
    template <class F>
    void WithinSize(F&& f)
    {
        // A mounted tmpfs enforces its size by itself, so no process limit is needed.
        if (mounted_) return f();
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        struct rlimit capped = before;
        // Lowering the soft limit alone lets an unprivileged process raise it again afterwards.
        // The limit holds for every file the process writes, hence the short span around `f`.
        capped.rlim_cur = size_;
        // By default this signal ends the process, and the test run with it.
        void (*was)(int) = ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
        // The limit and signal handler are restored after this call returns, so `f` must catch its
        // own exceptions, as the caller's EXPECT_ANY_THROW does.
        f();
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, was);
    }

private:
    QString dir_;
    rlim_t size_;
    bool mounted_ = false;
    std::unique_ptr<QTemporaryDir> shm_;
};

// Gives 0 when the path cannot be examined.
dev_t Device(const QString& path)
{
    struct stat st {};
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_dev : 0;
}

TEST_F(TetherCommands, XportMovesAcrossFileSystems)
{
    OtherFileSystem other(root.filePath("mnt"), 64 * 1024);
    if (!other.usable()) GTEST_SKIP() << "neither can a tmpfs be mounted here nor is /dev/shm a tmpfs";
    const QString target = other.path();
    // On a single file system a plain rename would do, and the move across devices would go
    // untested.
    ASSERT_NE(Device(target), Device(exchange));

    // 4096 bytes fit into the target's 65536; the 262144 bytes of the later file do not.
    Write(exchange + "big.bin", QByteArray(4096, 'x'));
    Write(target + "/big.bin", "old");
    desktop.answer = target + "/big.bin";
    Run("XPORT", {"big.bin"});
    EXPECT_EQ(Read(target + "/big.bin"), QByteArray(4096, 'x'));
    EXPECT_FALSE(QFile::exists(exchange + "big.bin"));

    // Too big for the target: the move fails, the error reaches the caller, the document stays.
    Write(exchange + "huge.bin", QByteArray(256 * 1024, 'y'));
    desktop.answer = target + "/huge.bin";
    other.WithinSize([&] { EXPECT_ANY_THROW(Run("XPORT", {"huge.bin"})); });
    EXPECT_EQ(QFileInfo(exchange + "huge.bin").size(), 256 * 1024);
    // Up to 65536 bytes could have been written before the failure, so this checks that no partial
    // copy is left behind.
    EXPECT_FALSE(QFileInfo::exists(target + "/huge.bin"));
}

// Through a real tether: a failing command is dropped and the next one is handled.
TEST_F(TetherCommands, ErrorsOfACommandStayInsideTheTether)
{
    qmtest::TetherPeer peer;
    ASSERT_TRUE(peer.listen(QHostAddress(QStringLiteral("127.0.7.1")), 0));
    // The process id spreads the number between 21000 and 30990 in steps of ten, so test processes
    // running side by side mostly differ: id 12345 gives 24450.
    TTetherClient client(nullptr, 21000 + int(getpid() % 1000) * 10, 32000);
    // Nothing is caught in this callback, so the exception from the failed move passes into the
    // client, which has to absorb it.
    client.SetOnCmdReceived([&](const QString&, const QString& cmd, QStringList& p) {
        Tmain::HandleTetherCommand(exchange, cmd, p, nullptr);
    });
    client.RegisterUser(QStringLiteral("127.0.7.1"), peer.port(), 1, true);
    ASSERT_TRUE(qm::WaitUntil([&] { return client.Registered; }, 5000));

    Write(exchange + "a.txt", "a");
    desktop.answer = root.filePath("no-such-folder/a.txt");  // the move fails
    ASSERT_TRUE(peer.push("CMD|desk|XPORT|a.txt"));
    ASSERT_TRUE(peer.push("CMD|desk|OPENURL|https://example.test/next"));
    // The URL comes from the second command. Its arrival shows that the client survived the first
    // one, whose file is checked next.
    ASSERT_TRUE(qm::WaitUntil([&] { return desktop.urls.size() == 1; }, 5000));
    EXPECT_EQ(Read(exchange + "a.txt"), "a");
}

// The desktop's own save dialog: proposes the name, adds the default extension, asks before replacing.
TEST(DesktopSaveDialog, ProposesTheNameAndAsksBeforeReplacing)
{
    QTemporaryDir dir;
    Write(dir.filePath("report.pdf"), "old");
    int prompts = 0;
    QString proposed;
    // `ExecuteSaveDialog` blocks until the dialog closes, so the user's part is played by a timer
    // that fires inside the dialog's own event loop.
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // While the question about replacing is open, it is the active modal window in place of
        // the file dialog, so each tick sees whichever one is waiting.
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ++prompts;
            box->button(QMessageBox::Yes)->click();
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            // This is the object name inside Qt's own file dialog, so the test depends on that
            // dialog being used, not a native one.
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            if (!edit) return;
            // Must be read before the text is overwritten below.
            proposed = edit->text();
            dialog->setDirectory(dir.path());
            edit->setText("report");  // the default extension completes it
            // Accepting opens the question about replacing and waits for its answer. Queued, it
            // runs after this slot has returned, so the timer can fire again and click Yes.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
    });
    driver.start();
    qm::SaveDialogRequest r;
    r.fileName = "report.pdf";
    r.defaultExtension = ".pdf";
    QString chosen;
    ASSERT_TRUE(qm::Desktop().ExecuteSaveDialog(r, &chosen, nullptr));
    EXPECT_EQ(proposed, QStringLiteral("report.pdf"));
    EXPECT_EQ(chosen, dir.filePath("report.pdf"));
    // "report" becomes "report.pdf", which exists already, so exactly one question is due.
    EXPECT_EQ(prompts, 1);
}

}  // namespace

namespace {

// The save dialog opens in the user's documents folder (XDG), and after a save in the folder
// last saved to in this run (unless that folder has gone).
TEST_F(TetherCommands, XportDialogStartsInDocumentsThenWhereLastSaved)
{
    // A null value means the variable was not set, as opposed to set but empty; the end of the
    // test restores whichever it was.
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    const QString config = root.filePath("config");
    const QString documents = root.filePath("My Papers");
    ASSERT_TRUE(QDir().mkpath(config));
    ASSERT_TRUE(QDir().mkpath(documents));
    Write(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + documents.toUtf8() + "\"\n");
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    // The folder is static and outlives each fixture, so an export in an earlier test may have
    // left a value here.
    Tmain::LastExportFolder.clear();

    const QString elsewhere = root.filePath("Elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    Write(exchange + "one.txt", "1");
    desktop.answer.clear();  // cancelled: nothing remembered
    Run("XPORT", {"one.txt"});
    desktop.answer = elsewhere + "/one.txt";
    Run("XPORT", {"one.txt"});
    Write(exchange + "two.txt", "2");
    desktop.answer = dest + "/two.txt";
    Run("XPORT", {"two.txt"});
    // By now the last save went to `dest`, so losing this older folder must not affect the next
    // dialog.
    ASSERT_TRUE(QDir(elsewhere).removeRecursively());
    Write(exchange + "three.txt", "3");
    desktop.answer.clear();
    Run("XPORT", {"three.txt"});
    // Now the remembered folder itself is gone. The cancelled export left three.txt in place, so
    // it can be sent again.
    QDir(dest).removeRecursively();
    Run("XPORT", {"three.txt"});

    QStringList starts;
    for (const auto& d : desktop.dialogs) starts << d.startFolder;
    // In order: nothing saved yet, still nothing after the cancel, after one.txt was saved, after
    // two.txt was saved, and back to the documents folder once `dest` had been removed.
    EXPECT_EQ(starts, (QStringList{documents, documents, elsewhere, dest, documents}));
    Tmain::LastExportFolder.clear();
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

}  // namespace
