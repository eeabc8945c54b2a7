// A Dispatcher on Qt's event loop for HUD tests that need real time.
#pragma once

#include <QCoreApplication>
#include <QTimer>

#include "calvora/platform/dispatcher.h"

namespace calvora::test {

class QtTestDispatcher final : public platform::Dispatcher {
public:
    void post(std::function<void()> fn) override { QTimer::singleShot(0, qApp, std::move(fn)); }
    void schedule(int delay_ms, std::function<void()> fn) override {
        // Precise: a coarse timer may fire 5 % early, which a 4 s preview would show.
        QTimer::singleShot(delay_ms, Qt::PreciseTimer, qApp, std::move(fn));
    }
};

}  // namespace calvora::test
