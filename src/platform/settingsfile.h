#pragma once
// The per-user settings file: a typed store of named values, one JSON file under the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config):
//   Tarnwick/Quillmere Desktop/settings.json
//
//   { "format": 1,
//     "values": { "default_monitor": { "kind": "integer", "data": 1 },
//                 "username":        { "kind": "string", "data": "DOMAIN\\user" },
//                 "password":        { "kind": "binary", "data": "<base64>" } } }
//
// Every value keeps its kind, so a value written as one kind never reads as another. Entries of a
// kind we do not know (or whose data does not fit its kind) are kept as they stand and read as
// "another kind". Names match without regard to case, as registry value names do.
//
// Every operation opens the file, does one thing and closes it: several running instances see
// each other's writes at once, and the last writer of a value wins. Writes happen under a
// cross-process lock (flock on settings.json.lock) and replace the file atomically (temporary
// file in the same folder, fsync, rename), so a crash never leaves a damaged or empty file.
// A file that cannot be parsed reads as holding no values; the next write first keeps it beside
// as settings.json.corrupt-<UTC time>, so nothing is lost silently.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace qm {

enum class SettingKind {
    String,        // text
    ExpandString,  // text that older tools marked as holding variables (never expanded)
    Integer,       // 32-bit signed integer
    Binary,        // bytes
    Other,         // anything else found in the file: kept, but no read accepts it
};

struct SettingValue {
    SettingKind kind = SettingKind::Other;
    QString text;         // String, ExpandString
    int32_t integer = 0;  // Integer
    QByteArray bytes;     // Binary

    static SettingValue String(const QString& t) { return {SettingKind::String, t, 0, {}}; }
    static SettingValue ExpandString(const QString& t) { return {SettingKind::ExpandString, t, 0, {}}; }
    static SettingValue Integer(int32_t i) { return {SettingKind::Integer, {}, i, {}}; }
    static SettingValue Binary(const QByteArray& b) { return {SettingKind::Binary, {}, 0, b}; }
};

// The contents of one settings file, parsed.
class SettingsDocument {
public:
    // Parses the file's bytes. Returns false (and leaves an empty document) when they are not a
    // settings file; an empty or blank file is a valid file with no values.
    bool parse(const QByteArray& bytes);
    QByteArray serialize() const;

    std::optional<SettingValue> value(const QString& name) const;
    void setValue(const QString& name, const SettingValue& value);
    // True when the value existed.
    bool remove(const QString& name);
    QStringList names() const;

private:
    std::optional<QString> storedName(const QString& name) const;  // the spelling in the file
    QJsonObject root_;
    QJsonObject values_;
};

// The folder and the file, from the environment at the time of the call.
QString SettingsFolder();
QString SettingsFilePath();

// The store's operations. Reads never create or change anything on disk.
enum class StoreState { Missing, Present, Unreadable };
StoreState SettingsStoreState();
// The named value; nothing when the value, the file or its folder is missing, or when the file
// cannot be read or parsed.
std::optional<SettingValue> ReadStoredSetting(const QString& name);
// Creates an empty store when none exists; true when one exists afterwards.
bool EnsureSettingsStore();
// Writes one value (creating folder and file when missing); true when it reached the disk.
bool WriteStoredSetting(const QString& name, const SettingValue& value);
// Removes one value; true when it existed and the file without it reached the disk.
bool DeleteStoredSetting(const QString& name);

// A cross-process lock on a file in the settings folder (flock), held while the object lives.
// The folder is created when missing. Waits a bounded time for another holder.
class SettingsLock {
public:
    explicit SettingsLock(const QString& lockFileName);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Creates the settings folder (and missing parents) with owner-only access; true when it exists.
bool MakeSettingsFolder();

// Tests stop a writer at each step of a write to check what a kill leaves behind.
enum class SettingsWriteStep { Locked, TempHalfWritten, TempWritten, TempSynced, Renamed };
using SettingsWriteHook = std::function<void(SettingsWriteStep)>;
void SetSettingsWriteHookForTests(SettingsWriteHook hook);

}  // namespace qm
