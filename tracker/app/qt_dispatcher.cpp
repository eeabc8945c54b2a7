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

namespace {

// A QTimer restarts in place: a run it replaces never wakes the event loop.
class QtTimer final : public platform::Timer {
public:
    QtTimer(QObject* ctx, std::function<void()> fn) {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, ctx ? ctx : &m_timer, std::move(fn));
    }
    void start(int delay_ms) override { m_timer.start(std::max(0, delay_ms)); }

private:
    QTimer m_timer;
};

}  // namespace

std::unique_ptr<platform::Timer> QtDispatcher::timer(std::function<void()> fn) {
    return std::make_unique<QtTimer>(m_context.data(), std::move(fn));
}

}  // namespace calvora::tracker::app
