// The phone's window: a frameless, always-on-top, translucent Qt WebEngine view showing the
// page, with the page bridge on a WebChannel. It carries out the controller's window
// operations on the UI thread, whichever thread asks.
#pragma once

#include <QWebEngineView>
#include <QWebChannel>

#include <functional>
#include <string>
#include <vector>

#include "calvora/companion/bridge.h"
#include "calvora/companion/phone_window.h"

namespace calvora::companion {

// The WebChannel object the page sees as `bridge`. WebChannel calls arrive on the UI thread.
class BridgeObject : public QObject {
    Q_OBJECT
public:
    explicit BridgeObject(Bridge& bridge, QObject* parent = nullptr) : QObject(parent), m_bridge(bridge) {}
    Q_INVOKABLE QString bootstrap();
    Q_INVOKABLE QString set_mode(const QVariant& mode);
    Q_INVOKABLE QString set_orientation(const QVariant& orientation);
    Q_INVOKABLE QString move_window(const QVariant& dx, const QVariant& dy);
    Q_INVOKABLE QString save_position();
    Q_INVOKABLE QString open_external(const QVariant& url);
    Q_INVOKABLE QString set_app_volume(const QVariant& level, const QVariant& muted = QVariant());

private:
    Bridge& m_bridge;
};

class PhoneWebWindow : public QWebEngineView, public PhoneView {
    Q_OBJECT
public:
    // `page_url` is the page server's page: its origin is the only one the view shows, hands the
    // bridge and grants the microphone.
    PhoneWebWindow(Bridge& bridge, DebugLog& log, const QUrl& page_url);

    void show_window() override;
    void hide_window() override;
    // Read from the window system (Qt's cached frame can be stale) and given in the toolkit's
    // pixels; nullopt when the window is not on screen or the system cannot tell.
    std::optional<Point> window_position() override;
    void set_geometry(Point at, Size size, int corner) override;
    void move_window_to(Point at) override;
    bool run_script(const std::string& script) override;
    // Queued to the window's thread, with no thread of its own and no waiting.
    void post_script(const std::string& script, std::function<void()> done, platform::ThreadLauncher& launcher) override;
    void close_window() override;

    // Clips the window to the phone shape: client rectangle plus one pixel, corner ellipse.
    void apply_rounded_clip(int w, int h, int corner);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shown over another program's window: outside the window manager (see show_window).
    bool unmanaged() const;
    void on_ui(const std::function<void()>& fn);
    void attach_channel_for(const QUrl& url);

    std::string m_origin;  // http://127.0.0.1:<port>
    QWebChannel m_channel;
    bool m_channel_attached = false;
    BridgeObject m_bridge_object;
    DebugLog& m_log;
};

// Styles a window once, from a worker that waits for its native window (up to 40 x 50 ms).
void make_window_transparent(PhoneWebWindow* window, DebugLog& log);

// What the web engine needs before the application object exists: drawing in software without
// any OpenGL context, and the engine's command line. Lives as long as the application (Qt keeps
// the arguments it is given).
class WebEngineStart {
public:
    WebEngineStart(int argc, char** argv);
    int& argc() { return m_argc; }
    char** argv() { return m_argv.data(); }
    // Once the application object exists: what was set only for it is taken back, so that the
    // programs started from here (the driver's browser) do not inherit it.
    void application_created();

    // The switches that follow --webEngineArgs.
    static std::vector<std::string> engine_switches();

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
    int m_argc = 0;
    bool m_set_gl_integration = false;
};

}  // namespace calvora::companion
