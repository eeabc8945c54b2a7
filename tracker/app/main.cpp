// calvora_tracker: one instance per desktop session, then the main window until it closes.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/calvora_gaming_app.h"
#include "app/tracker_entry.h"
#include "calvora/platform/display_session.h"
#include "core/autostart_entry.h"
#include "ui/look.h"

int main(int argc, char** argv) {
    using namespace calvora::tracker;
    calvora::platform::prefer_x11_platform();  // before the toolkit meets the display
    app::InstanceCheck instance = app::check_single_instance();
    if (instance.exit_now) return 0;

    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("calvora_tracker"));
    ui::apply_dark_theme(qt);

    // The one argument of our own: the desktop session's autostart entry starts us minimised.
    // Anything else on the command line is left to the toolkit or ignored.
    bool minimized = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], core::AUTOSTART_ARGUMENT) == 0) minimized = true;
    app::AppOptions options;
    options.start_minimized = minimized;

    // Never deleted: background threads may use it until the process ends.
    auto* window = new app::CalvoraGamingApp(std::move(options));
    if (minimized)
        window->showMinimized();
    else
        window->show();
    const int rc = QApplication::exec();
    std::fflush(nullptr);
    // Detached threads still run; leave without running static destructors under them.
    ::_exit(rc);
}
