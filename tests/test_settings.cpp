// The per-user settings store: the kind and failure rules of the ten functions, the file on disk
// (permissions, atomic replacement under kills, damaged files kept aside), several instances.
// Runs without any session bus, so protected strings meet "no Secret Service" here.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <optional>

#include "platform/secretstore.h"
#include "platform/settingsfile.h"
#include "settings/general.h"

// Readable failures for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
// Takes precedence over gtest's own container printing, so a failed list comparison shows the
// entries joined by "|", such as settings.json|settings.json.lock.
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << l.join(QLatin1Char('|')).toStdString();
}

namespace {

// An empty result means either an empty file or one that could not be opened. Where the difference
// matters, a test must also check existence or mode.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes missing parent folders and replaces existing content without going through the store, so
// the folders get the process's default permissions. The ASSERT returns from this helper only; the
// calling test records the failure and runs on.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Gives 0 both for a file with no permission bits and for a path that cannot be examined, so an
// expected mode of 0 does not prove that the file exists.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A file as an administrator or an older version might have left it: one entry by hand.
QByteArray fileWithEntry(const QByteArray& name, const QByteArray& entryJson)
{
    // Both parts go in unescaped and unchecked, which lets a test store an entry of the wrong
    // shape: name v with entry "text" puts a bare string where an object belongs.
    return "{ \"format\": 1, \"values\": { \"" + name + "\": " + entryJson + " } }\n";
}

// Every test gets its own fixture object and so its own temporary folder. The store finds that
// folder through XDG_CONFIG_HOME alone, and child processes inherit the variable, so they work on
// the same file.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        // A configuration folder that does not exist yet, so creation is part of every test.
        config_ = tmp_.path() + QStringLiteral("/config");
        // Must come before the first call into the store. The variable is not restored afterwards;
        // the next SetUp overwrites it.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_));
    }
    QString folder() const { return config_ + QStringLiteral("/Tarnwick/Quillmere Desktop"); }
    QString file() const { return folder() + QStringLiteral("/settings.json"); }
    // Includes hidden files so that a leftover temporary file shows up whatever its name. Sorting
    // by name lets tests compare the result with a fixed list.
    QStringList filesBeside() const
    {
        return QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    QStringList backups() const
    {
        return QDir(folder()).entryList({QStringLiteral("settings.json.corrupt-*")}, QDir::Files, QDir::Name);
    }

    // Its destructor deletes the whole tree, including backups and whatever killed writers left
    // behind.
    QTemporaryDir tmp_;
    QString config_;
};

TEST_F(Settings, FileLivesUnderTheUsersConfigurationFolder)
{
    EXPECT_EQ(qm::SettingsFilePath(), file());
    // From here on the path points into the real home folder, so this test only asks for the path
    // and must not read or write settings.
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(qm::SettingsFilePath(),
              QDir::homePath() + QStringLiteral("/.config/Tarnwick/Quillmere Desktop/settings.json"));
    qputenv("XDG_CONFIG_HOME", "relative/is/ignored");
    EXPECT_EQ(qm::SettingsFilePath(),
              QDir::homePath() + QStringLiteral("/.config/Tarnwick/Quillmere Desktop/settings.json"));
}

// Every read function against every kind of stored value. "keep" marks a Value left unchanged.
TEST_F(Settings, EachReadAcceptsOnlyItsKinds)
{
    // Separates two ways to fail: {false, E} means the call cleared the output, {false, {}} means
    // it left the caller's text alone.
    struct Expect {
        bool result;
        std::optional<QString> value;  // nullopt: unchanged
    };
    // One stored entry and what all five read functions must make of it. The two string columns
    // differ for a valid binary entry: the plain read leaves the output unchanged, the protected
    // read clears it.
    struct Case {
        const char* what;
        QByteArray entry;  // empty: the value is absent
        Expect string;
        std::optional<int32_t> integer;  // nullopt: false, unchanged
        std::optional<bool> boolean;     // nullopt: false, unchanged
        bool getBool;
        Expect protectedString;
    };
    // Needed as a named value because {} in the same place would build an empty optional, which
    // means "unchanged" rather than "cleared".
    const QString E;  // the empty string
    // The entries are raw strings, so the two backslashes in them are a JSON escape for one. The
    // 64-bit row holds 4294967296, which is 2^32 and would become 0 if cut to 32 bits; the read
    // has to refuse it instead. An integer counts as true when it is not 0, hence true for -5.
    const Case cases[] = {
        {"absent", "", {false, E}, {}, {}, false, {false, E}},
        {"string",
         R"({"kind":"string","data":"DOMAIN\\user"})",
         {true, "DOMAIN\\user"},
         {},
         {},
         false,
         {true, "DOMAIN\\user"}},
        {"empty string", R"({"kind":"string","data":""})", {false, E}, {}, {}, false, {false, E}},
        {"expandable string (not expanded)",
         R"({"kind":"expandable-string","data":"%HOME%\\x"})",
         {true, "%HOME%\\x"},
         {},
         {},
         false,
         {true, "%HOME%\\x"}},
        {"integer 7", R"({"kind":"integer","data":7})", {false, {}}, 7, true, true, {false, {}}},
        {"integer 0", R"({"kind":"integer","data":0})", {false, {}}, 0, false, false, {false, {}}},
        {"integer -5", R"({"kind":"integer","data":-5})", {false, {}}, -5, true, true, {false, {}}},
        {"integer min",
         R"({"kind":"integer","data":-2147483648})",
         {false, {}},
         INT32_MIN,
         true,
         true,
         {false, {}}},
        {"binary", R"({"kind":"binary","data":"AQID"})", {false, {}}, {}, {}, false, {false, E}},
        {"integer of 64 bits",
         R"({"kind":"integer","data":4294967296})",
         {false, {}},
         {},
         {},
         false,
         {false, {}}},
        {"fractional integer", R"({"kind":"integer","data":1.5})", {false, {}}, {}, {}, false, {false, {}}},
        {"integer as text", R"({"kind":"integer","data":"1"})", {false, {}}, {}, {}, false, {false, {}}},
        {"binary not base64", R"({"kind":"binary","data":"*!*"})", {false, {}}, {}, {}, false, {false, {}}},
        {"unknown kind", R"({"kind":"qword","data":1})", {false, {}}, {}, {}, false, {false, {}}},
        {"entry not an object", R"("text")", {false, {}}, {}, {}, false, {false, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(file());
        // The absent case still writes a file, so it tests a missing name in an existing store. A
        // missing store is covered by a test of its own.
        writeAll(file(), c.entry.isEmpty() ? QByteArray("{\"values\":{}}") : fileWithEntry("v", c.entry));

        // The starting values "keep" and 4242 occur in no row, so an output that was wrongly
        // written cannot pass for an untouched one.
        QString s = QStringLiteral("keep");
        EXPECT_EQ(ReadSettingString(QStringLiteral("v"), s), c.string.result);
        EXPECT_EQ(s, c.string.value.value_or(QStringLiteral("keep")));

        int32_t i = 4242;
        EXPECT_EQ(ReadSettingInteger(QStringLiteral("v"), i), c.integer.has_value());
        EXPECT_EQ(i, c.integer.value_or(4242));

        // Both starting values are needed: with true alone, the row for integer 7 would pass even
        // if the read never wrote its output.
        for (const bool preset : {false, true}) {
            bool b = preset;
            EXPECT_EQ(ReadSettingBool(QStringLiteral("v"), b), c.boolean.has_value());
            EXPECT_EQ(b, c.boolean.value_or(preset));
        }
        // This form has no way to report failure, so an absent value or a wrong kind comes back as
        // false, the same as a stored 0.
        EXPECT_EQ(GetSettingBool(QStringLiteral("v")), c.getBool);

        QString p = QStringLiteral("keep");
        EXPECT_EQ(ReadProtectedSetting(QStringLiteral("v"), p), c.protectedString.result);
        EXPECT_EQ(p, c.protectedString.value.value_or(QStringLiteral("keep")));
    }
}

TEST_F(Settings, WritesKeepTheirKindAndReadBack)
{
    // The write is held as a callable so that rows can use different setters. The kind and data
    // are what must then stand in the file.
    struct Case {
        const char* what;
        std::function<bool()> write;
        QByteArray kind;
        QJsonValue data;
    };
    // The rows run in order against one file and later ones build on earlier ones: the last turns
    // default_monitor from an integer into a string, which the reads after the loop rely on.
    const Case cases[] = {
        {"string", [] { return WriteSettingString("username", "DOMAIN\\user \"quoted\" & ü"); }, "string",
         QStringLiteral("DOMAIN\\user \"quoted\" & ü")},
        {"empty string", [] { return WriteSettingString("username", ""); }, "string", QString()},
        {"integer", [] { return WriteSettingInteger("default_monitor", 2); }, "integer", 2},
        {"integer max", [] { return WriteSettingInteger("window_posx", INT32_MAX); }, "integer", INT32_MAX},
        {"integer min", [] { return WriteSettingInteger("window_posy", INT32_MIN); }, "integer", INT32_MIN},
        {"bool true is 1", [] { return WriteSettingBool("UseDefaultBrowser", true); }, "integer", 1},
        {"bool false is 0", [] { return WriteSettingBool("dsa_ssoreminder", false); }, "integer", 0},
        {"string over an integer", [] { return WriteSettingString("default_monitor", "x"); }, "string", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.write());
        // Parses the file directly instead of using the read functions, so a mistake shared by
        // writing and reading cannot hide.
        const QJsonObject values =
            QJsonDocument::fromJson(readAll(file())).object().value("values").toObject();
        bool found = false;
        // Matches on kind and data, not on the name. A new row therefore needs data that no
        // earlier row left in the file, or it could match the older entry.
        for (auto it = values.begin(); it != values.end(); ++it) {
            const QJsonObject entry = it.value().toObject();
            if (entry.value("data") != c.data || entry.value("kind").toString().toLatin1() != c.kind)
                continue;
            found = true;
        }
        EXPECT_TRUE(found) << readAll(file()).constData();
    }
    QString s;
    int32_t i = 0;
    bool b = false;
    EXPECT_TRUE(ReadSettingString("default_monitor", s));
    EXPECT_EQ(s, "x");
    EXPECT_FALSE(ReadSettingInteger("default_monitor", i));  // now a string: the caller's default stays
    EXPECT_TRUE(ReadSettingInteger("window_posy", i));
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_TRUE(ReadSettingBool("UseDefaultBrowser", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(GetSettingBool("dsa_ssoreminder"));
    // Names match without regard to case, as registry value names do; the first spelling stays.
    EXPECT_TRUE(GetSettingBool("usedefaultbrowser"));
    // Must update the entry that exists under the other spelling; a second entry would leave the
    // old value to be found by the next read.
    EXPECT_TRUE(WriteSettingBool("USEDEFAULTBROWSER", false));
    EXPECT_FALSE(GetSettingBool("UseDefaultBrowser"));
    EXPECT_TRUE(readAll(file()).contains("\"UseDefaultBrowser\""));
    EXPECT_FALSE(readAll(file()).contains("USEDEFAULTBROWSER"));
}

// The order matters: the integer read creates the store, so every call that must not create
// anything has to be checked before it.
TEST_F(Settings, AProfileWithoutTheStoreGetsOneOnlyFromTheIntegerRead)
{
    QString s = QStringLiteral("preset");
    bool b = true;
    QString p = QStringLiteral("preset");
    EXPECT_FALSE(ReadSettingString("LoginMode", s));
    EXPECT_EQ(s, "");  // the preset default is lost; callers treat "" as the default
    EXPECT_FALSE(ReadSettingBool("UseDefaultBrowser", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(GetSettingBool("dsa_ssoreminder"));
    EXPECT_FALSE(DeleteSetting("username"));
    EXPECT_FALSE(ReadProtectedSetting("password", p));
    EXPECT_EQ(p, "");
    // Looks at the top folder rather than the file, so even an empty folder left by a read would
    // be noticed.
    EXPECT_FALSE(QFileInfo::exists(config_)) << "a read or a delete created something";

    int32_t monitor = 3;
    // Fails and keeps the caller's 3, yet leaves behind a valid document without any values.
    EXPECT_FALSE(ReadSettingInteger("default_monitor", monitor));
    EXPECT_EQ(monitor, 3);
    ASSERT_TRUE(QFileInfo::exists(file()));
    qm::SettingsDocument doc;
    EXPECT_TRUE(doc.parse(readAll(file())));
    EXPECT_TRUE(doc.names().isEmpty());
    // Private to the user: every folder made, the file and the lock beside it.
    for (const QString& dir : {config_, config_ + "/Tarnwick", folder()})
        EXPECT_EQ(modeOf(dir), 0700u) << dir.toStdString();
    // The modes are checked after a write, so they cover the file as a write leaves it and not
    // just as it was first created.
    EXPECT_TRUE(WriteSettingString("username", "u"));
    for (const QString& name : filesBeside())
        EXPECT_EQ(modeOf(folder() + "/" + name), 0600u) << name.toStdString();
    EXPECT_EQ(filesBeside(), QStringList({"settings.json", "settings.json.lock"}));
}

TEST_F(Settings, DeleteRemovesOnlyWhatExists)
{
    ASSERT_TRUE(WriteSettingString("username", "DOMAIN\\u"));
    ASSERT_TRUE(WriteSettingString("LoginMode", "noSSO"));
    const QByteArray before = readAll(file());
    // Deleting an absent name has to leave the file identical byte for byte, not merely equal in
    // content.
    EXPECT_FALSE(DeleteSetting("password"));
    EXPECT_EQ(readAll(file()), before);
    EXPECT_TRUE(DeleteSetting("username"));
    EXPECT_FALSE(DeleteSetting("username"));
    QString s;
    EXPECT_FALSE(ReadSettingString("username", s));
    EXPECT_TRUE(ReadSettingString("LoginMode", s));
    EXPECT_EQ(s, "noSSO");
}

// A damaged file reads as holding nothing, is left alone by reads and deletes, and is kept
// aside, byte for byte, by the next write.
TEST_F(Settings, DamagedFileReadsAsNothingAndIsKeptAsideByTheNextWrite)
{
    // Brackets that never close, 100000 deep: the parser has to give up with an error and not
    // exhaust the stack.
    QByteArray deep(100000, '[');
    struct Case {
        const char* what;
        QByteArray bytes;
        // False only for the empty file, which has no content worth a backup.
        bool keptAside;
    };
    // Cutting to 30 bytes ends the text inside the name, right after "de. The row with nul bytes
    // passes its length because a plain char pointer would end at the first one. The oversized row
    // is well-formed JSON, so it counts as damaged for its size alone, a little over 17 MiB.
    const Case cases[] = {
        {"garbage", "not json at all {", true},
        {"cut short", fileWithEntry("default_monitor", R"({"kind":"integer","data":1})").left(30), true},
        {"array", "[1,2,3]", true},
        {"values not an object", R"({"values": 5})", true},
        {"nul bytes", QByteArray("{\"values\":{\0\0\0}}", 17), true},
        {"deep nesting", deep, true},
        {"oversized", "{\"values\":{}, \"pad\":\"" + QByteArray(17 * 1024 * 1024, 'x') + "\"}", true},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous row's backup as well, so the count of backups below starts from zero
        // for each row.
        QDir(folder()).removeRecursively();
        writeAll(file(), c.bytes);

        QString s = QStringLiteral("keep");
        int32_t i = 9;
        EXPECT_FALSE(ReadSettingString("default_monitor", s));
        EXPECT_EQ(s, "");
        EXPECT_FALSE(ReadSettingInteger("default_monitor", i));
        EXPECT_EQ(i, 9);
        EXPECT_FALSE(GetSettingBool("default_monitor"));
        EXPECT_FALSE(DeleteSetting("default_monitor"));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both arrays on failure, up to
        // 17 MiB each.
        EXPECT_TRUE(readAll(file()) == c.bytes) << "a read or delete changed the damaged file";
        EXPECT_TRUE(backups().isEmpty());

        // The write succeeds despite the damage and starts from an empty document, so window_state
        // is the only name afterwards.
        ASSERT_TRUE(WriteSettingInteger("window_state", 2));
        EXPECT_TRUE(ReadSettingInteger("window_state", i));
        EXPECT_EQ(i, 2);
        qm::SettingsDocument doc;
        ASSERT_TRUE(doc.parse(readAll(file())));
        EXPECT_EQ(doc.names(), QStringList({"window_state"}));
        if (c.keptAside) {
            ASSERT_EQ(backups().size(), 1);
            EXPECT_TRUE(readAll(folder() + "/" + backups().front()) == c.bytes);
            // The stamp is eight digits, T, six digits and Z, so it resolves no finer than a
            // second. Two backups can therefore want the same name, which the end of this test
            // provokes.
            EXPECT_TRUE(QRegularExpression("^settings\\.json\\.corrupt-\\d{8}T\\d{6}Z$")
                            .match(backups().front())
                            .hasMatch())
                << backups().front().toStdString();
        } else {
            EXPECT_TRUE(backups().isEmpty());
        }
    }
    // Damaged twice within a second: the second backup takes a name of its own.
    writeAll(file(), "first damage");
    // The loop's last row is the empty file, which leaves no backup, so exactly the two made here
    // are expected.
    ASSERT_TRUE(WriteSettingInteger("window_state", 1));
    writeAll(file(), "second damage");
    ASSERT_TRUE(WriteSettingInteger("window_state", 0));
    QStringList kept;
    for (const QString& b : backups()) kept << QString::fromLatin1(readAll(folder() + "/" + b));
    // The order of the backup names need not be the order of the damage, so the contents are
    // sorted before the comparison.
    kept.sort();
    EXPECT_EQ(kept, QStringList({"first damage", "second damage"}));
}

// Replacing a file by renaming needs permission on the folder, not on the file itself. A writer
// that took "cannot open" for "no file yet" would succeed here and lose the stored values.
TEST_F(Settings, AFileThatCannotBeOpenedIsNeverReplaced)
{
    const QByteArray stored = fileWithEntry("username", R"({"kind":"string","data":"u"})");
    writeAll(file(), stored);
    ASSERT_EQ(::chmod(QFile::encodeName(file()).constData(), 0), 0);
    // Mode 0 does not stop root, so only an ordinary user can run the check inside this process.
    if (geteuid() != 0) {
        EXPECT_FALSE(WriteSettingString("username", "other"));
    } else {
        // Root reads any file: the write comes from an unprivileged user who owns the tree, run
        // from a copy of the writer that user may execute.
        const struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        const QString writer = tmp_.filePath("settings_writer_peer");
        ASSERT_TRUE(QFile::copy(QStringLiteral(QM_SETTINGS_PEER), writer));
        // The temporary folder is private to root at first. Others need the search bit on it to
        // reach both the copied writer and the configuration folder.
        ASSERT_EQ(::chmod(QFile::encodeName(tmp_.path()).constData(), 0711), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(writer).constData(), 0755), 0);
        // With the whole tree owned by the other user, the mode of the file is the only obstacle
        // left. A refusal then cannot come from the folders.
        for (const QString& p : {config_, config_ + "/Tarnwick", folder(), file()})
            ASSERT_EQ(::chown(QFile::encodeName(p).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ASAN_OPTIONS", "detect_leaks=0");  // the suppressions file may be out of its reach
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Drops the user, the group and all supplementary groups before starting the writer. The
        // environment passes through, so XDG_CONFIG_HOME still leads to this test's folder.
        p.start("setpriv",
                {"--reuid", QString::number(nobody->pw_uid), "--regid", QString::number(nobody->pw_gid),
                 "--clear-groups", "--", writer, "put", "username", "other"});
        ASSERT_TRUE(p.waitForFinished(20000));
        // Checking the printed word and the exit code tells a declined write from a writer that
        // failed to start or crashed.
        EXPECT_EQ(p.readAllStandardOutput().trimmed(), "refused");
        EXPECT_EQ(p.exitCode(), 1);
    }
    // A replacement would carry mode 0600, as other tests require of written files, so the
    // remaining 0 is evidence in itself. It has to be checked before the next line restores access
    // for reading.
    EXPECT_EQ(modeOf(file()), 0u);
    ASSERT_EQ(::chmod(QFile::encodeName(file()).constData(), 0600), 0);
    EXPECT_TRUE(readAll(file()) == stored) << "the unreadable file was replaced";
    EXPECT_TRUE(backups().isEmpty());
    QStringList beside = filesBeside();
    // A refused write may leave its lock file behind; anything else beside the settings would be a
    // temporary file.
    beside.removeAll(QStringLiteral("settings.json.lock"));
    EXPECT_EQ(beside, QStringList{"settings.json"}) << "a replacement was begun";
}

// ---- the writer in another process ----

struct Peer {
    QProcess process;
    explicit Peer(const QStringList& args)
    {
        // Errors of the peer go straight to the test's own error output, which keeps its standard
        // output free for line().
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(QM_SETTINGS_PEER), args);
    }
    // Covers tests that leave early through a failed ASSERT: the peer is gone before the fixture
    // deletes the folder it writes to.
    ~Peer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // The next line the peer prints; empty when it ended or took too long.
    QByteArray line()
    {
        // Data may arrive in pieces, so one wake-up does not mean a full line. The 20 seconds
        // apply to each wait, not to the whole call.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(20000)) return {};
        }
        return process.readLine().trimmed();
    }
    // SIGKILL cannot be caught, so the peer gets no chance to tidy up. Waiting for its end ensures
    // that nothing still writes when the test inspects the file.
    void killHard()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished();
    }
};

// The "state" value as the peer writes it: "<n>:" and a long run of one letter that depends on n.
std::optional<int> completeState()
{
    const auto v = qm::ReadStoredSetting(QStringLiteral("state"));
    if (!v || v->kind != qm::SettingKind::String) return std::nullopt;
    // Without a colon the position is -1, and both left() and mid() return the whole text. That
    // cannot be a number and a run of letters at once, so such a value is rejected below.
    const qsizetype colon = v->text.indexOf(QLatin1Char(':'));
    bool ok = false;
    const int n = v->text.left(colon).toInt(&ok);
    if (!ok) return std::nullopt;
    const QString run = v->text.mid(colon + 1);
    // For n = 3 the run must be 32768 times "d", and for n = 27 "b", since 27 % 26 is 1. A
    // shortened value or a mixture of two writes fails on length or on letter.
    if (run != QString(32 * 1024, QChar('a' + n % 26))) return std::nullopt;
    return n;
}

TEST_F(Settings, AWriterKilledAtAnyStepLeavesTheOldOrTheNewValueWhole)
{
    const char* steps[] = {"locked", "half of the temporary file written", "temporary file written",
                           "temporary file synced", "renamed"};
    // Each round first stores its own number, so no round depends on how the one before it ended.
    for (int step = 0; step < 5; ++step) {
        SCOPED_TRACE(steps[step]);
        ASSERT_TRUE(WriteSettingString(
            "state", QString::number(step) + ":" + QString(32 * 1024, QChar('a' + step % 26))));
        Peer peer({"stop-at", QString::number(step), QString::number(step + 1)});
        // Waiting for this word makes sure the peer has reached the chosen step; a kill sent
        // earlier would hit an unknown point.
        ASSERT_EQ(peer.line(), "stopped");
        peer.killHard();

        qm::SettingsDocument doc;
        EXPECT_TRUE(doc.parse(readAll(file())));
        const std::optional<int> n = completeState();
        ASSERT_TRUE(n.has_value()) << "the value is damaged";
        // The rename is the moment the new value takes effect. Killed at step 3 the file still
        // holds 3; killed at step 4, after the rename, it holds 5.
        EXPECT_EQ(*n, step == 4 ? step + 1 : step);
        // The dead writer's lock went with it; its temporary file goes at the next write.
        EXPECT_TRUE(WriteSettingInteger("after", step));
        EXPECT_EQ(filesBeside(), QStringList({"settings.json", "settings.json.lock"}));
    }
}

TEST_F(Settings, AWriterKilledInTheMiddleOfAnyWriteNeverDamagesTheFile)
{
    int last = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Starts one above the last value seen, so the numbers rise across rounds and an old value
        // cannot pass for a new one.
        Peer peer({"loop", QString::number(last + 1)});
        // Let it finish a varying number of writes, then kill it while it is in the next one.
        for (int k = 0; k <= round % 4; ++k) ASSERT_FALSE(peer.line().isEmpty());
        peer.killHard();
        const std::optional<int> n = completeState();
        ASSERT_TRUE(n.has_value()) << "the value is damaged";
        // At least one line was awaited, so at least one write was finished and must have
        // survived. There is no upper bound, because the peer may complete more writes before the
        // signal arrives.
        EXPECT_GT(*n, last);
        last = *n;
    }
}

TEST_F(Settings, TwoInstancesSeeEachOthersWritesAndLoseNone)
{
    // Immediately visible both ways.
    ASSERT_TRUE(WriteSettingString("username", "from the test"));
    {
        Peer peer({"get", "username"});
        EXPECT_EQ(peer.line(), "from the test");
    }
    {
        // Both peers run at the same time on one file. A writer that saved a stale copy of the
        // document would undo the other's latest step, which the totals of 25 guard against.
        Peer a({"count", "counterA", "25"});
        Peer b({"count", "counterB", "25"});
        ASSERT_TRUE(a.process.waitForFinished(60000));
        ASSERT_TRUE(b.process.waitForFinished(60000));
        EXPECT_EQ(a.process.exitCode(), 0);
        EXPECT_EQ(b.process.exitCode(), 0);
    }
    int32_t i = 0;
    EXPECT_TRUE(ReadSettingInteger("counterA", i));
    EXPECT_EQ(i, 25);
    EXPECT_TRUE(ReadSettingInteger("counterB", i));
    EXPECT_EQ(i, 25);
    QString shared;
    EXPECT_TRUE(ReadSettingString("shared", shared));
    // Both peers set this name, and which of them writes last is a matter of timing, so either
    // text is right but a mixture is not.
    EXPECT_TRUE(shared == "counterA" || shared == "counterB") << shared.toStdString();
    QString username;
    EXPECT_TRUE(ReadSettingString("username", username));
    EXPECT_EQ(username, "from the test");
}

// ---- protected strings without a Secret Service ----

TEST_F(Settings, WithoutASecretServiceAPasswordIsNeverWritten)
{
    const QString password = QStringLiteral("Tr0ub4dor&3-pw");
    EXPECT_FALSE(WriteProtectedSetting("password", password));
    // The refusal has to come before any folder is made, not just before the value is written.
    EXPECT_FALSE(QFileInfo::exists(config_)) << "something reached the disk";

    // With a store in place, and an older plain value in it: nothing changes.
    ASSERT_TRUE(WriteSettingString("username", "DOMAIN\\u"));
    ASSERT_TRUE(WriteSettingString("password", "older-plain"));
    const QByteArray before = readAll(file());
    EXPECT_FALSE(WriteProtectedSetting("password", password));
    EXPECT_EQ(readAll(file()), before);
    EXPECT_FALSE(readAll(file()).contains(password.toUtf8()));

    // The plain form older versions wrote still reads; a sealed one cannot be opened.
    QString v;
    EXPECT_TRUE(ReadProtectedSetting("password", v));
    EXPECT_EQ(v, "older-plain");
    // Has the layout of a sealed text, 1 + 12 + 10 + 16 = 39 bytes, which would be five UTF-16
    // units. It passes for sealed by its shape, but there is no key to open it.
    const QByteArray sealedLooking = QByteArray(1, '\x01') + QByteArray(12 + 10 + 16, '\x5a');
    // Stored through the lower-level call, since WriteProtectedSetting refuses to write anything
    // here.
    ASSERT_TRUE(qm::WriteStoredSetting("password", qm::SettingValue::Binary(sealedLooking)));
    v = QStringLiteral("keep");
    EXPECT_FALSE(ReadProtectedSetting("password", v));
    EXPECT_EQ(v, "");
}

// ---- the cipher ----

TEST(SealedText, OpensOnlyUnderItsKeyAndUnaltered)
{
    const QByteArray key(32, '\x11');
    const QByteArray otherKey(32, '\x22');
    // Covers no text at all, characters outside ASCII, a character that takes two UTF-16 units,
    // and a long text.
    const QString texts[] = {QString(), QStringLiteral("pw"), QStringLiteral("pässwörd \\ \"€\" 😀"),
                             QString(1000, QChar('x'))};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.left(20).toStdString());
        const QByteArray sealed = qm::SealWithKey(key, text);
        // Version byte, nonce, two bytes for each UTF-16 unit, then the tag: "pw" gives 1 + 12 + 4
        // + 16 = 33 bytes and the empty text 29.
        ASSERT_EQ(sealed.size(), 1 + 12 + text.size() * 2 + 16);
        EXPECT_EQ(sealed.at(0), '\x01');
        EXPECT_NE(qm::SealWithKey(key, text), sealed) << "nonce not fresh";
        QString opened = QStringLiteral("stale");
        ASSERT_TRUE(qm::OpenWithKey(key, sealed, &opened));
        EXPECT_EQ(opened, text);
        EXPECT_FALSE(qm::OpenWithKey(otherKey, sealed, &opened));
        // A failed open also clears the output, so the text opened just before cannot be mistaken
        // for a result.
        EXPECT_EQ(opened, "");
        // An empty search text is found in any byte array, so these two checks would fail for the
        // empty string.
        if (!text.isEmpty()) {
            EXPECT_FALSE(sealed.contains(text.toUtf8()));
            EXPECT_FALSE(
                sealed.contains(QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2)));
        }
        // Any byte altered (version, nonce, cipher text, tag), or bytes cut off: no text.
        for (qsizetype at : {qsizetype(0), qsizetype(5), qsizetype(13), sealed.size() - 1}) {
            QByteArray altered = sealed;
            // Flips a single bit, so the byte is sure to differ. Offset 13 is the first byte of
            // cipher text, or of the tag when the text is empty.
            altered[at] = char(altered[at] ^ 0x40);
            EXPECT_FALSE(qm::OpenWithKey(key, altered, &opened)) << at;
        }
        EXPECT_FALSE(qm::OpenWithKey(key, sealed.left(sealed.size() - 1), &opened));
        // Two extra bytes keep the cipher text at an even length, so the refusal cannot rest on an
        // odd size alone.
        EXPECT_FALSE(qm::OpenWithKey(key, sealed + QByteArray(2, '\0'), &opened));
    }
    // A key of 16 bytes instead of 32 is refused with an empty result, so callers must check for
    // that before storing it.
    EXPECT_TRUE(qm::SealWithKey(QByteArray(16, 'k'), "x").isEmpty());
}

}  // namespace
