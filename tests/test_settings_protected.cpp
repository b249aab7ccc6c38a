// Protected strings against a real Secret Service (gnome-keyring on a private session bus): the
// sealing key is made at the first write and looked up on reads, the password never reaches the
// file in the clear, values sealed under another key read as nothing, and the plain form of
// older versions is taken until the next write replaces it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "platform/secretstore.h"
#include "platform/settingsfile.h"
#include "settings/general.h"
#include "support/testenv.h"

// Readable failures for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << l.join(QLatin1Char('|')).toStdString();
}

namespace {

QByteArray fileBytes()
{
    QFile f(qm::SettingsFilePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Whether the Secret Service holds a sealing key, asked with the desktop's own tool.
bool keyringHoldsKey()
{
    return qmtest::runCommand(QStringLiteral("secret-tool lookup %1 %2 >/dev/null")
                                  .arg(qm::kSealingKeyAttribute, qm::kSealingKeyPurpose)) == 0;
}

void forgetKey()
{
    // Exits non-zero when there was nothing to clear.
    qmtest::runCommand(
        QStringLiteral("secret-tool clear %1 %2").arg(qm::kSealingKeyAttribute, qm::kSealingKeyPurpose));
    ASSERT_FALSE(keyringHoldsKey());
}

class ProtectedSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp_.path()));
    }
    QTemporaryDir tmp_;
};

TEST_F(ProtectedSettings, KeyIsMadeAtTheFirstWriteAndPasswordsNeverShowInTheFile)
{
    forgetKey();
    QString v = QStringLiteral("keep");
    EXPECT_FALSE(ReadProtectedSetting("password", v));
    EXPECT_EQ(v, "");
    EXPECT_FALSE(keyringHoldsKey()) << "a read made a key";

    const QString passwords[] = {QStringLiteral("Tr0ub4dor&3"), QStringLiteral("pässwörd \\ \"€\" 😀 ;#%"),
                                 QString(500, QChar('q'))};
    for (const QString& password : passwords) {
        SCOPED_TRACE(password.left(12).toStdString());
        ASSERT_TRUE(WriteProtectedSetting("password", password));
        EXPECT_TRUE(keyringHoldsKey());
        const auto stored = qm::ReadStoredSetting("password");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->kind, qm::SettingKind::Binary);
        const QByteArray onDisk = fileBytes();
        EXPECT_FALSE(onDisk.contains(password.toUtf8()));
        EXPECT_FALSE(onDisk.contains(
            QByteArray(reinterpret_cast<const char*>(password.utf16()), password.size() * 2)));
        EXPECT_FALSE(stored->bytes.contains(password.toUtf8()));
        EXPECT_TRUE(ReadProtectedSetting("password", v));
        EXPECT_EQ(v, password);
    }
    // An empty text is written, and reads back as the empty string with false.
    EXPECT_TRUE(WriteProtectedSetting("password", ""));
    v = QStringLiteral("keep");
    EXPECT_FALSE(ReadProtectedSetting("password", v));
    EXPECT_EQ(v, "");
}

TEST_F(ProtectedSettings, AValueSealedUnderAnotherKeyReadsAsNothing)
{
    ASSERT_TRUE(WriteProtectedSetting("password", "first-key-pw"));
    const QByteArray sealedUnderFirst = qm::ReadStoredSetting("password")->bytes;

    // The key is gone (another profile, a reset keyring): nothing opens the value.
    forgetKey();
    QString v = QStringLiteral("keep");
    EXPECT_FALSE(ReadProtectedSetting("password", v));
    EXPECT_EQ(v, "");

    // A new key is made at the next write; the old bytes still do not open under it.
    ASSERT_TRUE(WriteProtectedSetting("other", "second-key-pw"));
    ASSERT_TRUE(qm::WriteStoredSetting("password", qm::SettingValue::Binary(sealedUnderFirst)));
    v = QStringLiteral("keep");
    EXPECT_FALSE(ReadProtectedSetting("password", v));
    EXPECT_EQ(v, "");
    EXPECT_TRUE(ReadProtectedSetting("other", v));
    EXPECT_EQ(v, "second-key-pw");

    // Altered or foreign bytes are no better.
    for (const QByteArray& bytes : {QByteArray("\x01garbage-of-some-length-here-xxxxxxx"), QByteArray(3, 'x'),
                                    QByteArray(), sealedUnderFirst.left(20)}) {
        ASSERT_TRUE(qm::WriteStoredSetting("password", qm::SettingValue::Binary(bytes)));
        v = QStringLiteral("keep");
        EXPECT_FALSE(ReadProtectedSetting("password", v));
        EXPECT_EQ(v, "");
    }
}

TEST_F(ProtectedSettings, ThePlainFormOfOlderVersionsIsTakenUntilTheNextWrite)
{
    struct Case {
        const char* what;
        qm::SettingValue stored;
        bool result;
        QString value;  // "keep": unchanged
    };
    const Case cases[] = {
        {"plain string", qm::SettingValue::String("older-pw"), true, "older-pw"},
        {"expandable string", qm::SettingValue::ExpandString("%older%"), true, "%older%"},
        {"empty string", qm::SettingValue::String(""), false, ""},
        {"integer", qm::SettingValue::Integer(5), false, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(qm::WriteStoredSetting("password", c.stored));
        QString v = QStringLiteral("keep");
        EXPECT_EQ(ReadProtectedSetting("password", v), c.result);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(qm::ReadStoredSetting("password")->kind, c.stored.kind) << "a read rewrote the value";
    }
    ASSERT_TRUE(qm::WriteStoredSetting("password", qm::SettingValue::String("older-pw")));
    ASSERT_TRUE(WriteProtectedSetting("password", "newer-pw"));
    EXPECT_EQ(qm::ReadStoredSetting("password")->kind, qm::SettingKind::Binary);
    EXPECT_FALSE(fileBytes().contains("older-pw"));
    EXPECT_FALSE(fileBytes().contains("newer-pw"));
    QString v;
    EXPECT_TRUE(ReadProtectedSetting("password", v));
    EXPECT_EQ(v, "newer-pw");
}

TEST_F(ProtectedSettings, TheMainThreadKeepsServingEventsWhileTheSecretServiceIsAsked)
{
    // The Secret Service may show an unlock prompt; the windows must stay live meanwhile.
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    ASSERT_TRUE(WriteProtectedSetting("password", "live-ui-pw"));
    EXPECT_TRUE(served);
}

// A keyring that holds the key but is locked (and no prompt can open it): the write fails and
// leaves the file alone, and no second key is made that would orphan the values sealed under
// the first. Runs in a keyring of its own, which it locks and opens again.
TEST(LockedKeyring, WritesNothingAndMakesNoNewKey)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString script = tmp.path() + QStringLiteral("/locked.sh");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"SH(set -u
unset DISPLAY
peer=$1
file="$XDG_CONFIG_HOME/Tarnwick/Quillmere Desktop/settings.json"
"$peer" protect password first-pw || exit 10
cp "$file" "$file.before"
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null || exit 11
"$peer" protect password second-pw >/dev/null && exit 12
cmp -s "$file" "$file.before" || exit 13
"$peer" get-protected password >/dev/null && exit 14
printf %s "${KEYRING_PW:-ci-pw}" | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1
for i in $(seq 1 100); do secret-tool lookup purpose settings-sealing >/dev/null 2>&1 && break; sleep 0.05; done
[ "$(secret-tool search --all purpose settings-sealing 2>/dev/null | grep -c '^\[/')" = 1 ] || exit 16
[ "$("$peer" get-protected password)" = first-pw ] || exit 17
)SH");
    f.close();
    QString output;
    const int status =
        qmtest::runCommand(QStringLiteral("%1/tests/support/with-keyring.sh bash %2 %3 2>&1")
                               .arg(qmtest::sourceDir(), script, QStringLiteral(QM_SETTINGS_PEER)),
                           &output);
    EXPECT_EQ(status, 0) << output.toStdString();
}

}  // namespace
