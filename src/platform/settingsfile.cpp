#include "settingsfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

// Off unless switched on (QT_LOGGING_RULES="qm.settings.debug=true"); never logs a value.
Q_LOGGING_CATEGORY(lcSettings, "qm.settings", QtWarningMsg)

namespace qm {

namespace {

const QString kFileName = QStringLiteral("settings.json");
const QString kLockName = QStringLiteral("settings.json.lock");
const QString kTempPrefix = QStringLiteral("settings.json.tmp-");
const QString kCorruptPrefix = QStringLiteral("settings.json.corrupt-");
// Our own files are a few kilobytes; anything this large was not written by us and is treated
// as unreadable (and kept aside at the next write) rather than loaded into memory.
constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;
constexpr int kFormat = 1;

SettingsWriteHook& writeHook()
{
    static SettingsWriteHook hook;
    return hook;
}

void reach(SettingsWriteStep step)
{
    if (writeHook()) writeHook()(step);
}

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

QString kindName(SettingKind kind)
{
    switch (kind) {
        case SettingKind::String:
            return QStringLiteral("string");
        case SettingKind::ExpandString:
            return QStringLiteral("expandable-string");
        case SettingKind::Integer:
            return QStringLiteral("integer");
        case SettingKind::Binary:
            return QStringLiteral("binary");
        case SettingKind::Other:
            break;
    }
    return QString();
}

SettingValue decodeEntry(const QJsonValue& entry)
{
    SettingValue other;  // kind Other
    if (!entry.isObject()) return other;
    const QJsonObject obj = entry.toObject();
    const QString kind = obj.value(QStringLiteral("kind")).toString();
    const QJsonValue data = obj.value(QStringLiteral("data"));
    if (kind == kindName(SettingKind::String) || kind == kindName(SettingKind::ExpandString)) {
        if (!data.isString()) return other;
        return kind == kindName(SettingKind::String) ? SettingValue::String(data.toString())
                                                     : SettingValue::ExpandString(data.toString());
    }
    if (kind == kindName(SettingKind::Integer)) {
        // Only a whole number within 32 bits is an integer; anything else is another kind, the
        // way a registry value of another size is.
        const QVariant number = data.toVariant();
        if (!data.isDouble() || number.typeId() != QMetaType::LongLong) return other;
        const qlonglong n = number.toLongLong();
        if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return other;
        return SettingValue::Integer(static_cast<int32_t>(n));
    }
    if (kind == kindName(SettingKind::Binary)) {
        if (!data.isString()) return other;
        const auto decoded = QByteArray::fromBase64Encoding(
            data.toString().toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return other;
        return SettingValue::Binary(decoded.decoded);
    }
    return other;
}

QJsonObject encodeEntry(const SettingValue& value)
{
    QJsonObject entry;
    entry.insert(QStringLiteral("kind"), kindName(value.kind));
    switch (value.kind) {
        case SettingKind::String:
        case SettingKind::ExpandString:
            entry.insert(QStringLiteral("data"), value.text);
            break;
        case SettingKind::Integer:
            entry.insert(QStringLiteral("data"), qint64(value.integer));
            break;
        case SettingKind::Binary:
            entry.insert(QStringLiteral("data"), QString::fromLatin1(value.bytes.toBase64()));
            break;
        case SettingKind::Other:
            break;
    }
    return entry;
}

QString homeFolder()
{
    QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return QFile::decodeName(found->pw_dir);
    return QStringLiteral("/");
}

bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool syncFolder(const QString& folder)
{
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

enum class ReadResult { Ok, Missing, Error };

// Reads the whole file, or a little more than the size limit so that parse() refuses it.
ReadResult readWholeFile(const QString& path, QByteArray* bytes)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::Missing : ReadResult::Error;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::Error;
    }
    bytes->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return ReadResult::Error;
        }
        if (n == 0) break;
        bytes->append(buf, n);
        if (bytes->size() > kMaxFileSize) break;
    }
    ::close(fd);
    return ReadResult::Ok;
}

// Temporary files are only made under the lock, so any found while holding it were left by a
// writer that died.
void removeStaleTemps(const QString& folder)
{
    const QStringList stale =
        QDir(folder).entryList({kTempPrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : stale) ::unlink(native(folder + QLatin1Char('/') + name).constData());
}

// Keeps a file we cannot read as a backup beside it before it is replaced. A hard link leaves
// the original in place until the atomic rename; where links are not possible it is moved.
bool keepCorruptFile(const QString& folder, const QString& path)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        QString backup = folder + QLatin1Char('/') + kCorruptPrefix + stamp;
        if (attempt > 1) backup += QLatin1Char('-') + QString::number(attempt);
        const QByteArray target = native(backup);
        if (::link(native(path).constData(), target.constData()) == 0) return syncFolder(folder);
        if (errno == EEXIST) continue;
        if (::renameat2(AT_FDCWD, native(path).constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
            0)
            return syncFolder(folder);
        if (errno == EEXIST) continue;
        return false;
    }
    return false;
}

// Replaces the file in one step: readers see the old contents or the new, never a part.
bool replaceAtomically(const QString& folder, const QString& path, const QByteArray& data)
{
    QByteArray tmpl = native(folder + QLatin1Char('/') + kTempPrefix + QStringLiteral("XXXXXX"));
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const auto fail = [&] {
        ::close(fd);
        ::unlink(tmpl.constData());
        return false;
    };
    if (::fchmod(fd, 0600) != 0) return fail();
    const qint64 half = data.size() / 2;
    if (!writeAll(fd, data.constData(), half)) return fail();
    reach(SettingsWriteStep::TempHalfWritten);
    if (!writeAll(fd, data.constData() + half, data.size() - half)) return fail();
    reach(SettingsWriteStep::TempWritten);
    if (::fsync(fd) != 0) return fail();
    reach(SettingsWriteStep::TempSynced);
    if (::close(fd) != 0) {
        ::unlink(tmpl.constData());
        return false;
    }
    if (::rename(tmpl.constData(), native(path).constData()) != 0) {
        ::unlink(tmpl.constData());
        return false;
    }
    // The folder is not synced: after a power cut the previous version, whole, may come back,
    // which spares a second fsync per write that settings do not need.
    reach(SettingsWriteStep::Renamed);
    return true;
}

enum class Outcome { Written, Unchanged, Failed };

// One read-change-write cycle under the lock. `change` edits the document and says whether it
// needs writing; `exists` tells it whether a file was there.
Outcome modifyStore(const std::function<bool(SettingsDocument& doc, bool exists)>& change)
{
    if (!MakeSettingsFolder()) return Outcome::Failed;
    SettingsLock lock(kLockName);
    if (!lock.held()) return Outcome::Failed;
    reach(SettingsWriteStep::Locked);
    const QString folder = SettingsFolder();
    const QString path = SettingsFilePath();
    removeStaleTemps(folder);

    QByteArray bytes;
    const ReadResult read = readWholeFile(path, &bytes);
    // A file we may not read is not ours to overwrite: its contents are unknown, not damaged.
    if (read == ReadResult::Error) return Outcome::Failed;
    SettingsDocument doc;
    const bool corrupt = read == ReadResult::Ok && !doc.parse(bytes);
    if (!change(doc, read == ReadResult::Ok)) return Outcome::Unchanged;
    if (corrupt) {
        if (!keepCorruptFile(folder, path)) return Outcome::Failed;
        qCDebug(lcSettings) << "kept an unreadable settings file aside before replacing it";
    }
    return replaceAtomically(folder, path, doc.serialize()) ? Outcome::Written : Outcome::Failed;
}

}  // namespace

// ---- SettingsDocument ----

bool SettingsDocument::parse(const QByteArray& bytes)
{
    root_ = QJsonObject();
    values_ = QJsonObject();
    if (bytes.size() > kMaxFileSize) return false;
    if (bytes.trimmed().isEmpty()) return true;
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject()) return false;
    const QJsonObject root = json.object();
    const QJsonValue values = root.value(QStringLiteral("values"));
    if (!values.isUndefined() && !values.isObject()) return false;
    root_ = root;
    values_ = values.toObject();
    return true;
}

QByteArray SettingsDocument::serialize() const
{
    QJsonObject root = root_;
    if (!root.contains(QStringLiteral("format"))) root.insert(QStringLiteral("format"), kFormat);
    root.insert(QStringLiteral("values"), values_);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<QString> SettingsDocument::storedName(const QString& name) const
{
    if (values_.contains(name)) return name;
    for (auto it = values_.begin(); it != values_.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.key();
    }
    return std::nullopt;
}

std::optional<SettingValue> SettingsDocument::value(const QString& name) const
{
    const auto stored = storedName(name);
    if (!stored) return std::nullopt;
    return decodeEntry(values_.value(*stored));
}

void SettingsDocument::setValue(const QString& name, const SettingValue& value)
{
    values_.insert(storedName(name).value_or(name), encodeEntry(value));
}

bool SettingsDocument::remove(const QString& name)
{
    const auto stored = storedName(name);
    if (!stored) return false;
    values_.remove(*stored);
    return true;
}

QStringList SettingsDocument::names() const
{
    return values_.keys();
}

// ---- locations ----

QString SettingsFolder()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // XDG base directory rules ignore relative paths here.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = homeFolder() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/Tarnwick/Quillmere Desktop"));
}

QString SettingsFilePath()
{
    return SettingsFolder() + QLatin1Char('/') + kFileName;
}

bool MakeSettingsFolder()
{
    const QString folder = SettingsFolder();
    // Each missing level is made private to the user, as the XDG base directory rules ask of the
    // configuration folder itself.
    const QStringList parts = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        if (::mkdir(native(path).constData(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(native(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- the store ----

StoreState SettingsStoreState()
{
    const int fd = ::open(native(SettingsFilePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return StoreState::Present;
    }
    return (errno == ENOENT || errno == ENOTDIR) ? StoreState::Missing : StoreState::Unreadable;
}

std::optional<SettingValue> ReadStoredSetting(const QString& name)
{
    // No lock: the file is only ever replaced whole, so a read sees one complete version.
    QByteArray bytes;
    if (readWholeFile(SettingsFilePath(), &bytes) != ReadResult::Ok) return std::nullopt;
    SettingsDocument doc;
    if (!doc.parse(bytes)) return std::nullopt;
    return doc.value(name);
}

bool EnsureSettingsStore()
{
    switch (SettingsStoreState()) {
        case StoreState::Present:
            return true;
        case StoreState::Unreadable:
            return false;
        case StoreState::Missing:
            break;
    }
    return modifyStore([](SettingsDocument&, bool exists) { return !exists; }) != Outcome::Failed;
}

bool WriteStoredSetting(const QString& name, const SettingValue& value)
{
    if (value.kind == SettingKind::Other) return false;
    return modifyStore([&](SettingsDocument& doc, bool) {
               doc.setValue(name, value);
               return true;
           }) == Outcome::Written;
}

bool DeleteStoredSetting(const QString& name)
{
    // Nothing is written (and a damaged file is left alone) when there is nothing to remove.
    if (!ReadStoredSetting(name)) return false;
    return modifyStore([&](SettingsDocument& doc, bool) { return doc.remove(name); }) == Outcome::Written;
}

// ---- lock ----

SettingsLock::SettingsLock(const QString& lockFileName)
{
    if (!MakeSettingsFolder()) return;
    const QByteArray path = native(SettingsFolder() + QLatin1Char('/') + lockFileName);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A holder that dies releases the lock with its descriptor; one that hangs must not hang us
    // forever, so give up after a few seconds.
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(5);
    auto pause = milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, milliseconds(20));
    }
    ::close(fd);
}

SettingsLock::~SettingsLock()
{
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

void SetSettingsWriteHookForTests(SettingsWriteHook hook)
{
    writeHook() = std::move(hook);
}

}  // namespace qm
