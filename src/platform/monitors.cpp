/*
 * Answers questions about the screen layout from Qt's live screen list or from a fixed list.
 * Callers go through CurrentMonitors, which prefers an installed layout over Qt's. The base class
 * works out nearest and desktopSize from count, primary and bounds alone, so both kinds of layout
 * share that logic.
 */
#include "monitors.h"

#include <QGuiApplication>
#include <QScreen>

#include <climits>

namespace qm {

namespace {

class QtMonitors : public Monitors {
public:
    int count() const override { return int(QGuiApplication::screens().size()); }
    int primary() const override
    {
        const auto screens = QGuiApplication::screens();
        int i = int(screens.indexOf(QGuiApplication::primaryScreen()));
        // indexOf gives -1 when the primary screen is not in the list; monitor 0 then stands in.
        return i < 0 ? 0 : i;
    }
    QRect bounds(int monitor) const override
    {
        const auto screens = QGuiApplication::screens();
        // An unknown number gives a null rectangle, which the overlap and union computations
        // simply ignore.
        if (monitor < 0 || monitor >= screens.size()) return {};
        return screens[monitor]->geometry();
    }
    QRect workArea(int monitor) const override
    {
        const auto screens = QGuiApplication::screens();
        if (monitor < 0 || monitor >= screens.size()) return {};
        return screens[monitor]->availableGeometry();
    }
};

std::unique_ptr<Monitors>& installed()
{
    static std::unique_ptr<Monitors> m;
    return m;
}

}  // namespace

int Monitors::nearest(const QRect& rect) const
{
    int best = primary();
    long long bestArea = 0;
    for (int i = 0; i < count(); ++i) {
        QRect overlap = bounds(i).intersected(rect);
        long long area = overlap.isEmpty() ? 0 : (long long)overlap.width() * overlap.height();
        // The strict comparison lets the lower number win when two monitors overlap the rectangle
        // equally.
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    if (bestArea > 0) return best;
    // No overlap: the monitor whose bounds lie closest to the rectangle's centre.
    long long bestDist = LLONG_MAX;
    const QPoint c = rect.center();
    for (int i = 0; i < count(); ++i) {
        const QRect b = bounds(i);
        // Zero while the centre lies within the monitor's span. For a monitor covering x 0 to 1919
        // and a centre at x 2000, dx is 81. Squared distances suffice for comparing.
        long long dx = c.x() < b.left() ? b.left() - c.x() : (c.x() > b.right() ? c.x() - b.right() : 0);
        long long dy = c.y() < b.top() ? b.top() - c.y() : (c.y() > b.bottom() ? c.y() - b.bottom() : 0);
        long long d = dx * dx + dy * dy;
        if (d < bestDist) {
            bestDist = d;
            best = i;
        }
    }
    return best;
}

QSize Monitors::desktopSize() const
{
    QRect all;
    // Gaps between monitors count towards the size; without monitors it is 0 by 0.
    for (int i = 0; i < count(); ++i) all = all.united(bounds(i));
    return all.size();
}

const Monitors& CurrentMonitors()
{
    static QtMonitors qtMonitors;
    if (installed()) return *installed();
    return qtMonitors;
}

void SetMonitorsForTests(std::unique_ptr<Monitors> monitors)
{
    // Destroys the layout installed before, so references from CurrentMonitors to it must not be
    // kept across this call.
    installed() = std::move(monitors);
}

FixedMonitors::FixedMonitors(std::initializer_list<Monitor> monitors, int primary)
    : m_monitors(monitors), m_primary(primary)
{
    for (auto& m : m_monitors)
        if (m.workArea.isNull()) m.workArea = m.bounds;
}

int FixedMonitors::count() const
{
    return int(m_monitors.size());
}
int FixedMonitors::primary() const
{
    return m_primary;
}
QRect FixedMonitors::bounds(int monitor) const
{
    return monitor >= 0 && monitor < count() ? m_monitors[monitor].bounds : QRect();
}
QRect FixedMonitors::workArea(int monitor) const
{
    return monitor >= 0 && monitor < count() ? m_monitors[monitor].workArea : QRect();
}

}  // namespace qm
