#pragma once
// The list of monitors as the windows need it. Monitor numbers are the indexes of the
// platform's screen list. Tests install a layout of their own.
#include <QRect>

#include <memory>

namespace qm {

class Monitors {
public:
    virtual ~Monitors() = default;
    virtual int count() const = 0;
    virtual int primary() const = 0;
    virtual QRect bounds(int monitor) const = 0;    // full bounds, desktop coordinates
    virtual QRect workArea(int monitor) const = 0;  // bounds less task bars and panels
    // The monitor nearest to a rectangle: the one it overlaps most, else the nearest by distance.
    virtual int nearest(const QRect& rect) const;
    // Width and height of the whole desktop: the box around all monitors.
    virtual QSize desktopSize() const;
};

// The monitors in use: Qt's screens unless a test has installed others.
const Monitors& CurrentMonitors();
// Installs a layout (tests); a null pointer brings Qt's screens back.
void SetMonitorsForTests(std::unique_ptr<Monitors> monitors);

// A fixed layout, for tests and previews.
class FixedMonitors : public Monitors {
public:
    struct Monitor {
        QRect bounds;
        QRect workArea;
    };
    FixedMonitors(std::initializer_list<Monitor> monitors, int primary = 0);
    int count() const override;
    int primary() const override;
    QRect bounds(int monitor) const override;
    QRect workArea(int monitor) const override;

private:
    std::vector<Monitor> m_monitors;
    int m_primary;
};

}  // namespace qm
