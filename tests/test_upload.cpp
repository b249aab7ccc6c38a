// Document upload from the session window: drops on the remote desktop control (copy taken, move
// refused, order kept, an unreadable item ends the drop), the calls at the data server peer, the
// progress bookkeeping, the progress window and its delayed hide, the result messages, and the
// launcher entry's progress on a real session bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include "dataserver_peer.h"
#include "dataserver_window_fixture.h"
#include "platform/deployment.h"
#include "platform/droptarget.h"
#include "platform/mainwait.h"
#include "platform/messagebox.h"
#include "platform/rdp/MsRdpClient.h"
#include "session/main_u.h"
#include "session/progress_u.h"
#include "tmain_testing.h"

namespace {

const char* kKey = "Upl0adK!";

QByteArray randomBytes(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i) b[i] = char(QRandomGenerator::global()->bounded(256));
    return b;
}

// Sends a drag's enter (and, with `drop`, its drop) of `paths` to the widget, as Qt delivers an
// outside drag. Returns whether the target accepted it, and the action it answered with.
struct DragOutcome {
    bool enterAccepted = false;
    Qt::DropAction enterAction = Qt::IgnoreAction;
    bool dropAccepted = false;
};

DragOutcome dragOnto(QWidget* target, const QStringList& paths, Qt::DropAction proposed,
                     Qt::DropActions possible, bool drop)
{
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths) urls.append(QUrl::fromLocalFile(p));
    mime.setUrls(urls);
    const QPoint at(target->width() / 2, target->height() / 2);
    DragOutcome out;
    // Qt proposes an action from the keys held, as a source's user chooses it.
    const Qt::KeyboardModifiers keys = proposed == Qt::MoveAction ? Qt::KeyboardModifiers(Qt::ShiftModifier)
                                       : proposed == Qt::LinkAction
                                           ? Qt::ControlModifier | Qt::ShiftModifier
                                           : Qt::KeyboardModifiers(Qt::ControlModifier);
    QDragEnterEvent enter(at, possible, &mime, Qt::NoButton, keys);
    EXPECT_EQ(enter.proposedAction(), proposed);
    QApplication::sendEvent(target, &enter);
    out.enterAccepted = enter.isAccepted();
    out.enterAction = enter.dropAction();
    if (!drop) {
        QDragLeaveEvent leave;
        QApplication::sendEvent(target, &leave);
        return out;
    }
    QDropEvent dropEvent(QPointF(at), possible, &mime, Qt::NoButton, keys);
    QApplication::sendEvent(target, &dropEvent);
    out.dropAccepted = dropEvent.isAccepted();
    return out;
}

class Upload : public tmaintest::DataServerWindowTest {
protected:
    Upload() : DataServerWindowTest(kKey) {}
    void SetUp() override
    {
        DataServerWindowTest::SetUp();
        ASSERT_TRUE(peer.start("127.0.6.60", 96));
        w = std::make_unique<Tmain>();
        w->ServerIp = "127.0.6.60";
        w->sUserName = "JSMITH";
        w->resize(1000, 700);
        w->show();  // signed in: the session window is on screen
    }
    void TearDown() override
    {
        w.reset();
        DataServerWindowTest::TearDown();
        peer.stop();
    }
    bool idle() { return w->HttpClient->RequestCount() == 0; }
    qmpeer::DataServerPeer peer{keyed()};
    std::unique_ptr<Tmain> w;
};

// What the window shows when each answer of a batch has been handled.
struct AtAnswer {
    int requestCount;
    bool hiding;
    bool visible;
};

// Three files dropped: three calls in the drop's order, byte for byte; the window hides only
// after the third answer, 1.5 s later. Returns the bar's positions as they were set.
void dropThreeAndWatch(Tmain& w, qmpeer::DataServerPeer& peer, const QStringList& files,
                       const QList<QByteArray>& contents, QList<int>* positions)
{
    std::vector<AtAnswer> answers;
    QElapsedTimer sinceLast;
    auto original = w.ClientModule->OnResponseDone;
    w.ClientModule->OnResponseDone = [&](qm::TRtcHttpClient* Sender) {
        const int count = Sender->RequestCount();
        original(Sender);
        answers.push_back({count, w.progressFrm && w.progressFrm->Timer1->isActive(),
                           w.progressFrm && w.progressFrm->isVisible()});
        sinceLast.start();
    };

    const DragOutcome d =
        dragOnto(w.MsRdpClient, files, Qt::CopyAction, Qt::CopyAction | Qt::MoveAction, true);
    EXPECT_TRUE(d.enterAccepted);
    EXPECT_EQ(d.enterAction, Qt::CopyAction);
    EXPECT_TRUE(d.dropAccepted);
    ASSERT_TRUE(w.progressFrm);
    EXPECT_TRUE(w.progressFrm->isVisible());
    EXPECT_TRUE(w.progressFrm->Image1->Animating());
    qint64 total = 0;
    for (const QByteArray& c : contents) total += c.size();
    EXPECT_EQ(w.fUploadSize, total);  // the bar counts toward all three
    EXPECT_EQ(w.Taskbar->ProgressState(), qm::TaskbarProgressState::Normal);
    QObject::connect(w.progressFrm->ProgressBar, &QProgressBar::valueChanged,
                     [positions](int v) { positions->append(v); });

    ASSERT_TRUE(qm::WaitUntil([&] { return answers.size() == 3; }, 30000));
    const std::vector<qmpeer::PeerCall> calls = peer.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const qmpeer::PeerCall& c = calls[size_t(i)];
        EXPECT_EQ(c.function, "uploadDoc");
        EXPECT_EQ(c.param("file_name")->bytes, QFileInfo(files[i]).fileName().toStdString());
        EXPECT_EQ(c.param("user_name")->bytes, "JSMITH");
        EXPECT_EQ(c.param("file")->tag, "BS");
        EXPECT_TRUE(c.param("file")->bytes == contents[i].toStdString()) << "file " << i << " not byte-exact";
    }
    EXPECT_EQ(answers[0].requestCount, 3);
    EXPECT_EQ(answers[1].requestCount, 2);
    EXPECT_EQ(answers[2].requestCount, 1);
    EXPECT_FALSE(answers[0].hiding);
    EXPECT_FALSE(answers[1].hiding);
    EXPECT_TRUE(answers[0].visible && answers[1].visible);
    EXPECT_TRUE(answers[2].hiding);
    EXPECT_TRUE(answers[2].visible);
    EXPECT_EQ(w.progressFrm->ProgressBar->value(), 100);
    EXPECT_EQ(w.fUploadSize, 0);
    EXPECT_EQ(w.fUploaded, 0);
    EXPECT_EQ(w.Taskbar->ProgressState(), qm::TaskbarProgressState::None);

    ASSERT_TRUE(qm::WaitUntil([&] { return !w.progressFrm->isVisible(); }, 5000));
    const qint64 hiddenAfter = sinceLast.elapsed();
    EXPECT_GE(hiddenAfter, 1480);  // never early
    EXPECT_LE(hiddenAfter, 6000);  // a loaded machine may be late
    EXPECT_FALSE(w.progressFrm->Timer1->isActive());
    w.ClientModule->OnResponseDone = original;
}

}  // namespace

TEST_F(Upload, ThreeFilesDroppedArriveInOrder)
{
    const QList<QByteArray> contents = {randomBytes(300 * 1024), randomBytes(100 * 1024),
                                        randomBytes(200 * 1024)};
    const QStringList files = {writeFile("first.bin", contents[0]), writeFile("second.bin", contents[1]),
                               writeFile("third.bin", contents[2])};
    QList<int> positions;
    dropThreeAndWatch(*w, peer, files, contents, &positions);
    // The bar moved forward toward the three files' total and ended full.
    ASSERT_FALSE(positions.isEmpty());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_GT(positions.size(), 3);
    EXPECT_EQ(positions.last(), 100);
    EXPECT_TRUE(boxes.isEmpty());
}

// Documents of some megabytes, one that does not compress and one that does, take the paths a
// large document takes (read ahead of the compressor, encrypted ahead of the sending, decrypted
// by the server while it arrives) and still arrive byte-exact, one after the other.
TEST_F(Upload, LargeDocumentsArriveByteExact)
{
    QByteArray text;
    while (text.size() < 3 * 1024 * 1024 + 333)
        text += "Line " + QByteArray::number(text.size()) + " of a long document, " +
                QByteArray::number(text.size() * 2654435761ULL % 1000003) + "\n";
    const QList<QByteArray> contents = {randomBytes(3 * 1024 * 1024 + 77), text};
    w->DoUpload(writeFile("large.bin", contents[0]));
    w->DoUpload(writeFile("large.txt", contents[1]));
    // Waited for with the main thread's events running: the link hands each answer to it.
    ASSERT_TRUE(qm::WaitUntil([&] { return peer.calls().size() == 2 && w->fUploadSize == 0; }, 60000));
    const std::vector<qmpeer::PeerCall> calls = peer.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].param("file_name")->bytes, i == 0 ? "large.bin" : "large.txt");
        EXPECT_TRUE(calls[i].param("file")->bytes == contents[int(i)].toStdString()) << "file " << i;
    }
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(Upload, ProgressArithmetic)
{
    w->progressFrm = new TprogressFrm(w.get());
    struct Row {
        int64_t uploadSize;
        std::vector<qint64> written;
        std::vector<double> uploaded;
        std::vector<int> bar;
    };
    const std::vector<Row> rows = {
        {1000, {250, 250, 500, 10}, {25, 50, 100, 101}, {25, 50, 100, 100}},
        // No upload tracked, or nothing written: nothing moves.
        {0, {250}, {0}, {0}},
        {1000, {0}, {0}, {0}},
        // A file of 3 GiB: the bar moves forward (32-bit bookkeeping would have run backwards).
        {int64_t(3) << 30, {int64_t(3) << 29, int64_t(3) << 29}, {50, 100}, {50, 100}},
        // A file of exactly 4 GiB: counted, not taken as 0.
        {int64_t(4) << 30, {65536}, {100.0 * 65536 / double(int64_t(4) << 30)}, {0}},
    };
    for (const Row& r : rows) {
        w->fUploadSize = r.uploadSize;
        w->fUploaded = 0;
        w->progressFrm->ProgressBar->setValue(0);
        for (size_t i = 0; i < r.written.size(); ++i) {
            // The byte count of one notification is an unsigned 32-bit number.
            w->UploadProgressStep(r.written[i]);
            EXPECT_DOUBLE_EQ(w->fUploaded, r.uploaded[i]) << r.uploadSize << " step " << i;
            EXPECT_EQ(w->progressFrm->ProgressBar->value(), r.bar[i]) << r.uploadSize << " step " << i;
            if (r.uploadSize != 0 && r.written[i] != 0) {
                EXPECT_EQ(w->Taskbar->ProgressValue(), int(r.uploaded[i]));
            }
        }
    }
}

TEST_F(Upload, DragEffects)
{
    const QString file = writeFile("effects.txt", "abc");
    struct Row {
        const char* what;
        Qt::DropAction proposed;
        Qt::DropActions possible;
        bool accepted;
    };
    const Row rows[] = {
        {"copy", Qt::CopyAction, Qt::CopyAction | Qt::MoveAction, true},
        {"copy only", Qt::CopyAction, Qt::CopyAction, true},
        {"move proposed", Qt::MoveAction, Qt::CopyAction | Qt::MoveAction, false},
        {"move only", Qt::MoveAction, Qt::MoveAction, false},
        {"link, copy possible", Qt::LinkAction, Qt::CopyAction | Qt::LinkAction, true},
        {"link only", Qt::LinkAction, Qt::LinkAction, false},
    };
    for (const Row& r : rows) {
        const DragOutcome d = dragOnto(w->MsRdpClient, {file}, r.proposed, r.possible, false);
        EXPECT_EQ(d.enterAccepted, r.accepted) << r.what;
        if (r.accepted) {
            EXPECT_EQ(d.enterAction, Qt::CopyAction) << r.what;
        }
    }
    // A refused move drops nothing.
    const DragOutcome moved = dragOnto(w->MsRdpClient, {file}, Qt::MoveAction, Qt::MoveAction, true);
    EXPECT_FALSE(moved.dropAccepted);
    qm::WaitUntil([] { return false; }, 300);
    EXPECT_TRUE(peer.calls().empty());
    EXPECT_FALSE(w->progressFrm);

    // Something that is no file at all is not taken.
    QMimeData text;
    text.setText("just text");
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w->MsRdpClient, &enter);
    EXPECT_FALSE(enter.isAccepted());
}

TEST_F(Upload, NoPointerInputWhileADragIsOver)
{
    QObject* filter = w->DropFileTarget1;
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), QPointF(10, 10), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    EXPECT_FALSE(filter->eventFilter(w->MsRdpClient, &move));  // no drag: the control gets it
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(writeFile("x.txt", "x"))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w->MsRdpClient, &enter);
    EXPECT_TRUE(w->DropFileTarget1->Dragging());
    for (QEvent::Type t : {QEvent::MouseMove, QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(t, QPointF(12, 12), QPointF(12, 12), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        EXPECT_TRUE(filter->eventFilter(w->MsRdpClient, &e)) << int(t);
    }
    QDragLeaveEvent leave;
    QApplication::sendEvent(w->MsRdpClient, &leave);
    EXPECT_FALSE(w->DropFileTarget1->Dragging());
    EXPECT_FALSE(filter->eventFilter(w->MsRdpClient, &move));
}

TEST_F(Upload, UnreadableItemEndsTheDrop)
{
    QDir(home.path()).mkdir("folder");
    const QString folder = home.path() + "/folder";
    const QString a = writeFile("a.txt", "aaa");
    const QString b = writeFile("b.txt", "bbb");
    const QString gone = home.path() + "/vanished.txt";
    const QString locked = writeFile("locked.txt", "secret");
    QFile::setPermissions(locked, QFileDevice::Permissions());
    const bool rootReadsAnyway = QFile(locked).open(QIODevice::ReadOnly);

    struct Row {
        const char* what;
        QStringList items;
        std::vector<std::string> uploaded;
        bool accepted;
    };
    std::vector<Row> rows = {
        {"a folder alone", {folder}, {}, false},
        {"a folder between two files", {a, folder, b}, {"a.txt"}, false},
        {"a vanished file first", {gone, a}, {}, false},
        {"two readable files", {b, a}, {"b.txt", "a.txt"}, true},
    };
    if (!rootReadsAnyway) rows.push_back({"a file locked against reading", {locked, a}, {}, false});
    size_t seen = 0;
    for (const Row& r : rows) {
        const DragOutcome d =
            dragOnto(w->MsRdpClient, r.items, Qt::CopyAction, Qt::CopyAction | Qt::MoveAction, true);
        EXPECT_TRUE(d.enterAccepted) << r.what;
        EXPECT_EQ(d.dropAccepted, r.accepted) << r.what;
        ASSERT_TRUE(qm::WaitUntil([&] { return idle(); }, 20000));
        const auto calls = peer.calls();
        ASSERT_EQ(calls.size(), seen + r.uploaded.size()) << r.what;
        for (size_t i = 0; i < r.uploaded.size(); ++i)
            EXPECT_EQ(calls[seen + i].param("file_name")->bytes, r.uploaded[i]) << r.what;
        seen = calls.size();
        if (seen == 0) {
            EXPECT_FALSE(w->progressFrm) << r.what << ": nothing is shown";
        }
    }
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(Upload, RejectedAndGivenUpUploads)
{
    // Rejected: the message, and the batch still ends.
    peer.queueResult("uploadDoc", qmpeer::DataServerPeer::exceptionValue("Quota exceeded"));
    w->DoUpload(writeFile("r.txt", "rrr"));
    ASSERT_TRUE(qm::WaitUntil([&] { return idle(); }, 20000));
    EXPECT_EQ(boxes, QStringList({"Server-side exception:\rQuota exceeded"}));
    ASSERT_TRUE(w->progressFrm);
    EXPECT_TRUE(w->progressFrm->Timer1->isActive());
    EXPECT_EQ(w->fUploadSize, 0);
    EXPECT_EQ(w->Taskbar->ProgressState(), qm::TaskbarProgressState::None);
    ASSERT_TRUE(qm::WaitUntil([&] { return !w->progressFrm->isVisible(); }, 5000));

    // Given up: the abort text; the progress stays as it is.
    peer.dropNextCalls(3);
    w->DoUpload(writeFile("g.txt", "ggg"));
    EXPECT_TRUE(w->progressFrm->isVisible());  // shown again by the next upload
    ASSERT_TRUE(qm::WaitUntil([&] { return boxes.size() == 2; }, 30000));
    EXPECT_EQ(boxes.last(), "SERVER CALL ABORTED ON: uploadDoc\rResponse:0 ");
    ASSERT_TRUE(qm::WaitUntil([&] { return idle(); }, 20000));
    qm::WaitUntil([] { return false; }, 200);
    EXPECT_TRUE(w->progressFrm->isVisible());
    EXPECT_FALSE(w->progressFrm->Timer1->isActive());
    EXPECT_EQ(w->fUploadSize, 3);
    EXPECT_EQ(w->Taskbar->ProgressState(), qm::TaskbarProgressState::Normal);
}

// The session ends while documents are on their way: the window goes with its progress window,
// the calls are dropped, nothing is shown and nothing is left running.
TEST_F(Upload, SessionEndsWhileUploading)
{
    w->DoUpload(writeFile("big.bin", randomBytes(4 * 1024 * 1024)));
    w->DoUpload(writeFile("small.txt", "small"));
    QPointer<TprogressFrm> frm = w->progressFrm;
    ASSERT_TRUE(frm);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->fUploaded > 0; }, 20000));  // progress steps arrive
    QPointer<Tmain> window = w.release();
    window->close();  // frees itself once closed, as the remote desktop's end does it
    ASSERT_TRUE(qm::WaitUntil(
        [&] {
            // Outside any event loop the deferred deletion is run by hand.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !window && !frm;
        },
        10000));
    qm::WaitUntil([] { return false; }, 300);  // late progress steps find no window
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(qm::TRtcHttpClient::OpenConnectionCount(), 0);
}

TEST_F(Upload, ProgressWindowAsDesigned)
{
    ASSERT_TRUE(qm::WaitUntil([&] { return w->isVisible(); }, 5000));
    const QSize client = w->size();
    w->DoUpload(writeFile("p.txt", "ppp"));
    TprogressFrm* f = w->progressFrm;
    ASSERT_TRUE(f);
    EXPECT_EQ(f->parentWidget(), w.get());
    EXPECT_EQ(f->geometry(), QRect(client.width() - 223, client.height() - 67 - 50, 223, 67));
    EXPECT_EQ(f->Label1->text(), "Importing files");
    EXPECT_EQ(f->Label1->pos(), QPoint(24, 8));
    EXPECT_EQ(f->Label1->font().pixelSize(), 16);
    EXPECT_EQ(f->Image1->geometry(), QRect(158, 1, 64, 64));
    EXPECT_EQ(f->ProgressBar->geometry(), QRect(8, 38, 145, 17));
    EXPECT_EQ(f->ProgressBar->minimum(), 0);
    EXPECT_EQ(f->ProgressBar->maximum(), 100);
    EXPECT_EQ(f->Timer1->interval(), 1500);
    EXPECT_EQ(f->palette().color(QPalette::Window), f->palette().color(QPalette::Button));
    // In front of the remote desktop and its cover.
    EXPECT_EQ(w->childAt(f->geometry().center()),
              f->childAt(f->rect().center()) ? f->childAt(f->rect().center()) : f);
    // Created once; a later change of the window's size does not move it.
    ASSERT_TRUE(qm::WaitUntil([&] { return idle(); }, 20000));
    w->resize(client + QSize(100, 80));
    w->DoUpload(writeFile("q.txt", "qqq"));
    EXPECT_EQ(w->progressFrm, f);
    EXPECT_EQ(f->geometry().topLeft(), QPoint(client.width() - 223, client.height() - 67 - 50));
    // The picture loops.
    const int first = f->Image1->Frame();
    ASSERT_TRUE(qm::WaitUntil([&] { return f->Image1->Frame() != first; }, 2000));
    ASSERT_TRUE(qm::WaitUntil([&] { return idle(); }, 20000));
}

// At 200 % the window is drawn with twice the pixels, not stretched: the picture's edges fall on
// device pixels that a stretched 64 x 64 picture could not have.
TEST_F(Upload, ProgressWindowSharpAtDoubleScale)
{
    TprogressFrm f(nullptr);
    f.ProgressBar->setValue(40);
    QImage doubled(f.size() * 2, QImage::Format_ARGB32_Premultiplied);
    doubled.setDevicePixelRatio(2);
    doubled.fill(Qt::transparent);
    f.render(&doubled);
    doubled.save(QStringLiteral(QM_TEST_OUT "/upload_progress_200.png"));
    QImage single(f.size(), QImage::Format_ARGB32_Premultiplied);
    single.fill(Qt::transparent);
    f.render(&single);
    single.save(QStringLiteral(QM_TEST_OUT "/upload_progress_100.png"));

    QImage pic(128, 128, QImage::Format_ARGB32_Premultiplied);
    pic.setDevicePixelRatio(2);
    pic.fill(Qt::white);
    {
        QPainter p(&pic);
        TUploadAnimation::PaintFrame(p, 3);
    }
    QImage small(64, 64, QImage::Format_ARGB32_Premultiplied);
    small.fill(Qt::white);
    {
        QPainter p(&small);
        TUploadAnimation::PaintFrame(p, 3);
    }
    const QImage stretched = small.scaled(128, 128, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    int finer = 0;
    for (int y = 0; y < 128; y += 2)
        for (int x = 0; x < 128; x += 2) {
            const QRgb c = pic.pixel(x, y);
            if (pic.pixel(x + 1, y) != c || pic.pixel(x, y + 1) != c || pic.pixel(x + 1, y + 1) != c) ++finer;
        }
    EXPECT_GT(finer, 100) << "the picture at 200 % has no detail finer than its 100 % pixels";
    EXPECT_NE(pic.convertToFormat(QImage::Format_ARGB32), stretched.convertToFormat(QImage::Format_ARGB32));
}

// ---- on a real session bus

namespace {
class LauncherListener : public QObject {
    Q_OBJECT
public:
    struct Update {
        QString app;
        double progress;
        bool visible;
    };
    QList<Update> updates;
public slots:
    void onUpdate(const QString& app, const QVariantMap& props)
    {
        updates.append({app, props.value("progress").toDouble(), props.value("progress-visible").toBool()});
    }
};
}  // namespace

TEST_F(Upload, LauncherEntryShowsProgressThenNone)
{
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
    // A connection of its own, as another program (the dock) has.
    QDBusConnection dock = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "dock");
    ASSERT_TRUE(dock.isConnected());
    LauncherListener listener;
    ASSERT_TRUE(dock.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &listener,
                             SLOT(onUpdate(QString, QVariantMap))));
    const QList<QByteArray> contents = {randomBytes(200 * 1024), randomBytes(64 * 1024),
                                        randomBytes(150 * 1024)};
    const QStringList files = {writeFile("one.bin", contents[0]), writeFile("two.bin", contents[1]),
                               writeFile("three.bin", contents[2])};
    QList<int> positions;
    dropThreeAndWatch(*w, peer, files, contents, &positions);
    ASSERT_TRUE(
        qm::WaitUntil([&] { return !listener.updates.isEmpty() && !listener.updates.last().visible; }, 5000));
    bool sawProgress = false;
    for (const auto& u : listener.updates) {
        EXPECT_EQ(u.app, "application://quillmere-desktop.desktop");
        if (u.visible && u.progress > 0) sawProgress = true;
    }
    EXPECT_TRUE(listener.updates.first().visible);
    EXPECT_TRUE(sawProgress);
    EXPECT_FALSE(listener.updates.last().visible);
    EXPECT_EQ(listener.updates.last().progress, 0);
    QDBusConnection::disconnectFromBus("dock");
}

#include "test_upload.moc"

// A drag from another X client, as a file manager starts one, dropped on the session window.
TEST_F(Upload, DragFromAnotherXClient)
{
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display";
    const QByteArray source = qgetenv("QM_DRAG_SOURCE");
    if (source.isEmpty()) GTEST_SKIP() << "no drag source program";
    const QByteArray content = randomBytes(50 * 1024);
    const QString file = writeFile("dragged file.bin", content);
    w->setGeometry(300, 50, 900, 600);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->isVisible(); }, 5000));
    w->StartupTimerTimer();  // the cover lifted: the remote desktop control is under the pointer
    QProcess src;
    src.start(QString::fromLocal8Bit(source), {file});
    ASSERT_TRUE(
        qm::WaitUntil([&] { return src.canReadLine() || src.state() == QProcess::NotRunning; }, 10000));
    qm::WaitUntil([] { return false; }, 500);
    auto xdotool = [](const QStringList& args) {
        QProcess p;
        p.start("xdotool", args);
        qm::WaitUntil([&] { return p.state() == QProcess::NotRunning; }, 5000);
    };
    const QPoint target = w->mapToGlobal(QPoint(w->width() / 2, w->height() / 2));
    xdotool({"mousemove", "80", "60"});
    xdotool({"mousedown", "1"});
    qm::WaitUntil([] { return false; }, 300);
    for (int i = 1; i <= 12; ++i) {
        xdotool({"mousemove", QString::number(80 + (target.x() - 80) * i / 12),
                 QString::number(60 + (target.y() - 60) * i / 12)});
        qm::WaitUntil([] { return false; }, 80);
    }
    qm::WaitUntil([] { return false; }, 400);
    xdotool({"mouseup", "1"});
    QByteArray said;
    ASSERT_TRUE(qm::WaitUntil(
        [&] {
            said += src.readAllStandardOutput();
            return said.contains("ended") || src.state() == QProcess::NotRunning;
        },
        10000));
    EXPECT_EQ(said.trimmed(), "ready\nended copy");
    ASSERT_TRUE(qm::WaitUntil([&] { return peer.calls().size() == 1 && idle(); }, 20000));
    src.kill();
    src.waitForFinished(5000);
    EXPECT_TRUE(peer.calls()[0].param("file")->bytes == content.toStdString());
    EXPECT_EQ(peer.calls()[0].param("file_name")->bytes, "dragged file.bin");
}
