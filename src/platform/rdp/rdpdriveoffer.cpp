// The drives handed to FreeRDP's device redirection (the session side of the control).
#include <freerdp/client/cmdline.h>
#include <freerdp/settings.h>

#include <QFile>

#include "rdpdrives.h"

namespace qm::rdp {

bool LocalDrives::Offer(rdpSettings* settings, const QList<DriveShare>& drives)
{
    for (const DriveShare& d : drives) {
        const QByteArray name = d.name.toLatin1();
        const QByteArray path = QFile::encodeName(d.path);
        const char* params[] = {"drive", name.constData(), path.constData()};
        if (!freerdp_client_add_device_channel(settings, 3, const_cast<char**>(params))) return false;
    }
    return true;
}

}  // namespace qm::rdp
