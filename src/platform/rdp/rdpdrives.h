#pragma once
// Local drives offered to the remote desktop: the user's home folder as share "H", and each
// removable medium the desktop has mounted for the user, under a short name of its own.
#include <QList>
#include <QString>

typedef struct rdp_settings rdpSettings;

namespace qm::rdp {

// The share name of the home folder: the remote desktop reaches it as \\tsclient\H.
inline constexpr char kHomeShare[] = "H";

struct DriveShare {
    QString name;  // up to 7 letters and digits, upper case: what the remote desktop shows
    QString path;  // the local folder
};

class LocalDrives {
public:
    // The home folder, then the removable media mounted under the media folders of the user
    // (`/media/USER/...`, `/run/media/USER/...`) as listed in `mountTable` (/proc/self/mounts).
    static QList<DriveShare> Find(const QString& home, const QString& user,
                                  const QString& mountTable = QStringLiteral("/proc/self/mounts"));
    // A readable share name for a medium's folder name: letters and digits, upper case, at most
    // 7 of them, not one of `taken` (a digit is put at the end on a clash); "DISK" when nothing is
    // left.
    static QString ShareName(const QString& folderName, const QList<DriveShare>& taken);
    // How the remote desktop addresses `localPath` through the home share: "H:\" followed by the
    // path below the home folder with backslashes, ending in a backslash. Empty when the path is
    // not inside `home`.
    static QString HostPath(const QString& localPath, const QString& home);
    // Offers the drives to the session (device redirection); false when the settings refuse one.
    static bool Offer(rdpSettings* settings, const QList<DriveShare>& drives);
};

}  // namespace qm::rdp
