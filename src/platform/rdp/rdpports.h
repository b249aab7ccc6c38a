#pragma once
// Local serial and parallel ports offered to the remote desktop: the ports that exist and that
// the user may open, as COM1, COM2, ... and LPT1, LPT2, ... None present is not an error.
#include <QList>
#include <QString>
#include <QStringList>

typedef struct rdp_settings rdpSettings;

namespace qm::rdp {

struct LocalPort {
    QString name;  // "COM1", "LPT1"
    QString path;  // "/dev/ttyUSB0"
    bool parallel = false;
};

class LocalPorts {
public:
    // The usable ports among the devices in `devDir` (serial: ttyS*, ttyUSB*, ttyACM*; parallel:
    // lp*), in name order; serial devices that answer but have no hardware behind them are left out.
    static QList<LocalPort> Find(const QString& devDir = QStringLiteral("/dev"));
    static bool Offer(rdpSettings* settings, const QList<LocalPort>& ports);
};

}  // namespace qm::rdp
