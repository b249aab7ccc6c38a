#pragma once
// Start-up benchmark hook: ends the process as soon as the first window has been exposed. Shared
// by the client (under QM_BENCH_EXIT_ON_SHOWN) and the empty-window baseline, so both stop at the
// same moment. Header-only and Qt-only, so the baseline links nothing of ours.
#include <QEvent>
#include <QObject>
#include <QWindow>

#include <cstdlib>

namespace qm {

class ExitOnFirstExpose : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Expose && watched->isWindowType() &&
            static_cast<QWindow*>(watched)->isExposed())
            QMetaObject::invokeMethod(
                this, [] { std::_Exit(0); }, Qt::QueuedConnection);
        return false;
    }
};

}  // namespace qm
