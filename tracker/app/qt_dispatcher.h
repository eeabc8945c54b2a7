// The UI thread for logic code: post = a queued call on the Qt event loop, schedule = a
// single-shot timer there. Both are bound to a context object, so nothing runs once it is gone.
#pragma once

#include <QObject>
#include <QPointer>

#include "calvora/platform/dispatcher.h"

namespace calvora::tracker::app {

class QtDispatcher final : public platform::Dispatcher {
public:
    explicit QtDispatcher(QObject* context) : m_context(context) {}
    void post(std::function<void()> fn) override;
    void schedule(int delay_ms, std::function<void()> fn) override;
    std::unique_ptr<platform::Timer> timer(std::function<void()> fn) override;

private:
    QPointer<QObject> m_context;
};

}  // namespace calvora::tracker::app
