#include "app/qt_dispatcher.h"

#include <QMetaObject>
#include <QTimer>

namespace calvora::tracker::app {

void QtDispatcher::post(std::function<void()> fn) {
    QObject* ctx = m_context.data();
    if (!ctx || !fn) return;
    QMetaObject::invokeMethod(ctx, std::move(fn), Qt::QueuedConnection);
}

void QtDispatcher::schedule(int delay_ms, std::function<void()> fn) {
    QObject* ctx = m_context.data();
    if (!ctx || !fn) return;
    // Timers belong to the thread that starts them, so the timer is started on the UI thread.
    QMetaObject::invokeMethod(
        ctx, [ctx, delay_ms, fn = std::move(fn)]() mutable { QTimer::singleShot(std::max(0, delay_ms), ctx, std::move(fn)); },
        Qt::QueuedConnection);
}

}  // namespace calvora::tracker::app
