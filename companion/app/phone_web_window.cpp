#include "phone_web_window.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QPainterPath>
#include <QPointer>
#include <QQuickWindow>
#include <QRegion>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScriptCollection>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "calvora/companion/web_policy.h"
#include "calvora/platform/desktop_windows.h"
#include "calvora/platform/display_scale.h"
#include "calvora/shared/shared_files.h"

namespace calvora::companion {

namespace {

std::optional<std::string> text_of(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    return v.toString().toStdString();
}

// Connects the page to the channel before its own scripts run, then tells it `bridge` is there;
// only in our own origin (the channel is detached elsewhere too).
QString channel_bootstrap_script(const std::string& origin) {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString js;
    if (f.open(QIODevice::ReadOnly)) js = QString::fromUtf8(f.readAll());
    js += QStringLiteral(
        "\n;(function(){ if (!window.qt || !qt.webChannelTransport) return;"
        " if (location.origin + (location.port ? '' : ':80') !== '") + QString::fromStdString(origin) + QStringLiteral("') return;"
        " new QWebChannel(qt.webChannelTransport, function (ch) {"
        "   window.bridge = ch.objects.bridge;"
        "   window.dispatchEvent(new Event('bridgeready'));"
        " }); })();");
    return js;
}

// The page's own navigation rules: its own origin only; a link the driver follows to a web
// site opens in the browser through the bridge's open_external.
class PhonePage : public QWebEnginePage {
public:
    PhonePage(std::string origin, Bridge& bridge, QObject* parent)
        : QWebEnginePage(parent), m_origin(std::move(origin)), m_bridge(bridge) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool) override {
        const std::string u = url.toString().toStdString();
        switch (decide_navigation(u, m_origin, type == NavigationTypeLinkClicked)) {
        case Navigation::allow: return true;
        case Navigation::open_in_browser: m_bridge.open_external(u); return false;
        case Navigation::refuse: return false;
        }
        return false;
    }

private:
    std::string m_origin;
    Bridge& m_bridge;
};

}  // namespace

QString BridgeObject::bootstrap() { return QString::fromStdString(m_bridge.bootstrap()); }
QString BridgeObject::set_mode(const QVariant& mode) { return QString::fromStdString(m_bridge.set_mode(text_of(mode))); }
QString BridgeObject::set_orientation(const QVariant& o) {
    return QString::fromStdString(m_bridge.set_orientation(text_of(o)));
}
QString BridgeObject::move_window(const QVariant& dx, const QVariant& dy) {
    return QString::fromStdString(m_bridge.move_window(dx.toDouble(), dy.toDouble()));
}
QString BridgeObject::save_position() { return QString::fromStdString(m_bridge.save_position()); }
QString BridgeObject::open_external(const QVariant& url) {
    return QString::fromStdString(m_bridge.open_external(text_of(url).value_or("")));
}
QString BridgeObject::set_app_volume(const QVariant& level, const QVariant& muted) {
    return QString::fromStdString(m_bridge.set_app_volume(level.toDouble(), muted.isValid() && muted.toBool()));
}

PhoneWebWindow::PhoneWebWindow(Bridge& bridge, DebugLog& log, const QUrl& page_url)
    : m_origin(origin_of(page_url.toString().toStdString())), m_bridge_object(bridge), m_log(log) {
    setPage(new PhonePage(m_origin, bridge, this));
    setWindowTitle(QStringLiteral("Calvora Phone"));
    // A plain top-level window, not a tool window: XWayland's window managers (weston's) ignore the
    // place a utility window asks for, and the phone must open where its rule puts it.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("background: transparent"));
    page()->setBackgroundColor(Qt::transparent);
    setContextMenuPolicy(Qt::NoContextMenu);
    m_channel.registerObject(QStringLiteral("bridge"), &m_bridge_object);
    QWebEngineScript script;
    script.setName(QStringLiteral("calvora-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(channel_bootstrap_script(m_origin));
    page()->scripts().insert(script);
    connect(page(), &QWebEnginePage::urlChanged, this, [this](const QUrl& url) { attach_channel_for(url); });
    qApp->installEventFilter(this);
    attach_channel_for(page_url);
    // The microphone for our own page, nothing for anyone else.
    connect(page(), &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                const bool granted = permission_granted(origin.toString().toStdString(),
                                                        feature == QWebEnginePage::MediaAudioCapture, m_origin);
                m_log.log_debug("Permission " + std::to_string(static_cast<int>(feature)) + " for " +
                                origin.toString().toStdString() + (granted ? ": granted" : ": refused"));
                page()->setFeaturePermission(origin, feature,
                                             granted ? QWebEnginePage::PermissionGrantedByUser
                                                     : QWebEnginePage::PermissionDeniedByUser);
            });
    // No second window: a web site the driver opens goes to the browser.
    connect(page(), &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        const std::string u = request.requestedUrl().toString().toStdString();
        if (request.isUserInitiated() && !origin_of(u).empty()) m_bridge_object.open_external(QString::fromStdString(u));
    });
}

void PhoneWebWindow::attach_channel_for(const QUrl& url) {
    const bool own = origin_of(url.toString().toStdString()) == m_origin;
    if (own == m_channel_attached) return;
    page()->setWebChannel(own ? &m_channel : nullptr);
    m_channel_attached = own;
}

void PhoneWebWindow::on_ui(const std::function<void()>& fn) {
    if (QThread::currentThread() == thread()) fn();
    else QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection);
}

void PhoneWebWindow::show_window() {
    on_ui([this] {
        // Over another program's window (the game's, often fullscreen) the phone comes up as the
        // HUD does: a window the window manager does not manage. Window managers stack a
        // focused fullscreen window above every window they manage, "keep above" ones too, so
        // only such a window is sure to be seen over it; and the window manager never gives it
        // the focus, so the game keeps the keys. From the desktop or the tracker the phone is an
        // ordinary window and takes the focus.
        const bool over_other_program = platform::keep_focus_where_it_is(shared::OUR_PROGRAMS);
        // The window manager's part changes only while the window is unmapped.
        if (isVisible() && over_other_program != unmanaged()) hide();
        setWindowFlag(Qt::BypassWindowManagerHint, over_other_program);
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        // Neither activated by the toolkit nor mapped with a fresh user time (the tracker's dialogs do the same).
        setAttribute(Qt::WA_ShowWithoutActivating, over_other_program);
        winId();
        windowHandle()->setProperty("_q_showWithoutActivating", over_other_program);
        show();
        raise();
        if (over_other_program) {
            QGuiApplication::sync();  // the toolkit's own requests reach the display first
            platform::show_without_focus(winId(), false);
        } else {
            activateWindow();
        }
    });
}

bool PhoneWebWindow::unmanaged() const { return windowFlags().testFlag(Qt::BypassWindowManagerHint); }

bool PhoneWebWindow::eventFilter(QObject* watched, QEvent* event) {
    // No window manager hands an unmanaged window the keyboard: a click into the phone takes it
    // (the toolkit sets the input focus itself for such a window).
    if (event->type() == QEvent::MouseButtonPress && unmanaged() && !isActiveWindow()) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == this) activateWindow();
    }
    return QWebEngineView::eventFilter(watched, event);
}

void PhoneWebWindow::hide_window() { on_ui([this] { hide(); }); }

std::optional<Point> PhoneWebWindow::window_position() {
    std::optional<Point> p;
    on_ui([&] {
        if (!isVisible() || !windowHandle()) return;
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->display()) {
            p = Point{frameGeometry().x(), frameGeometry().y()};  // no X: what Qt knows is all there is
            return;
        }
        // Where the window really is on the root window: after the web engine starts a sound
        // stream Qt's own idea of the frame can read (0, 0).
        Display* d = x11->display();
        XWindowAttributes attrs{};
        ::Window child = 0;
        int x = 0, y = 0;
        const ::Window w = static_cast<::Window>(winId());
        if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return;
        if (!XTranslateCoordinates(d, w, attrs.root, 0, 0, &x, &y, &child)) return;
        const double scale = devicePixelRatioF();  // X counts physical pixels
        p = Point{platform::to_logical_pixels(x, scale), platform::to_logical_pixels(y, scale)};
    });
    return p;
}

void PhoneWebWindow::apply_rounded_clip(int w, int h, int corner) {
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, w + 1, h + 1), corner / 2.0, corner / 2.0);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void PhoneWebWindow::set_geometry(Point at, Size size, int corner) {
    on_ui([&] {
        resize(size.w, size.h);
        apply_rounded_clip(size.w, size.h, corner);
        move(at.x, at.y);
        update();
        repaint();
    });
}

void PhoneWebWindow::move_window_to(Point at) { on_ui([&] { move(at.x, at.y); }); }

bool PhoneWebWindow::run_script(const std::string& script) {
    const QString js = QString::fromStdString(script);
    if (QThread::currentThread() == thread()) {
        page()->runJavaScript(js);  // the UI thread cannot wait for its own event loop
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    QPointer<PhoneWebWindow> self(this);
    QMetaObject::invokeMethod(this, [self, js, done] {
        if (!self) {
            done->set_value();
            return;
        }
        self->page()->runJavaScript(js, [done](const QVariant&) { done->set_value(); });
    }, Qt::QueuedConnection);
    // A page that never answers must not hold the push thread for ever.
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

void PhoneWebWindow::post_script(const std::string& script, std::function<void()> done, platform::ThreadLauncher&) {
    QPointer<PhoneWebWindow> self(this);
    QMetaObject::invokeMethod(this, [self, js = QString::fromStdString(script), done = std::move(done)] {
        if (!self) {
            done();
            return;
        }
        self->page()->runJavaScript(js, [done](const QVariant&) { done(); });
    }, Qt::QueuedConnection);
}

void PhoneWebWindow::close_window() { on_ui([this] { close(); }); }

void make_window_transparent(PhoneWebWindow* window, DebugLog& log) {
    static std::mutex mutex;
    static std::set<WId> styled;
    if (!window) return;
    const WId id = window->winId();
    {
        std::lock_guard lock(mutex);
        if (!styled.insert(id).second) return;
    }
    QPointer<PhoneWebWindow> target(window);
    std::thread([target, id, &log] {
        log.log_debug("_make_window_transparent worker started for window " + std::to_string(id));
        for (int attempt = 0; attempt < 40; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            try {
                bool applied = false;
                QMetaObject::invokeMethod(qApp, [target, &applied, &log] {
                    if (!target || !target->windowHandle() || target->winId() == 0) return;
                    log.log_debug("_apply_form_transparency called");
                    try {
                        target->resize(OPEN_W, OPEN_H);
                        target->apply_rounded_clip(OPEN_W, OPEN_H, PORTRAIT_CORNER);
                        target->update();
                        target->repaint();
                        log.log_debug("_apply_form_transparency succeeded for hwnd=" + std::to_string(target->winId()));
                    } catch (const std::exception& e) {
                        log.log_debug(std::string("_apply_form_transparency _ui error: ") + e.what());
                    }
                    applied = true;
                }, Qt::BlockingQueuedConnection);
                if (applied) {
                    log.log_debug("Transparency registered after attempt " + std::to_string(attempt));
                    return;
                }
            } catch (const std::exception& e) {
                log.log_debug("_worker attempt " + std::to_string(attempt) + " exception: " + e.what());
            }
        }
    }).detach();
}

namespace {

QtMessageHandler g_previous_handler = nullptr;

// The warnings our own choice of no OpenGL causes; everything else goes on as before.
void without_gl_warning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QStringLiteral("QXcbIntegration: Cannot create platform OpenGL context")) ||
        message.trimmed() == QStringLiteral("No suitable graphics backend found")) {
        return;
    }
    if (g_previous_handler) g_previous_handler(type, context, message);
}

}  // namespace

std::vector<std::string> WebEngineStart::engine_switches() {
    return {
        // Media plays without a gesture (the page speaks answers it did not start by a click).
        "--autoplay-policy=no-user-gesture-required",
        // Composite in software, as the window itself is drawn (below).
        "--disable-gpu",
        // The engine's unsandboxed helpers (network, GPU) run inside this process: the zygote
        // that would start them is a process of its own for nothing.
        "--no-unsandboxed-zygote",
        // A small page: V8 without its compilers (the interpreter only) and with a smaller
        // heap; it has no WebAssembly then, which the page does not use.
        "--js-flags=--lite-mode --no-expose-wasm",
    };
}

WebEngineStart::WebEngineStart(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) m_args.emplace_back(argv[i]);
    // Qt hands the engine what follows --webEngineArgs; a QTWEBENGINE_CHROMIUM_FLAGS the user
    // set replaces all of it (Qt's rule), so the user keeps the last word.
    m_args.emplace_back("--webEngineArgs");
    for (auto& s : engine_switches()) m_args.push_back(std::move(s));
    for (auto& a : m_args) m_argv.push_back(a.data());
    m_argv.push_back(nullptr);
    m_argc = static_cast<int>(m_args.size());

    // A phone-sized page is drawn by Qt's software renderer for less than an OpenGL context
    // costs: the web engine asks for a shared context at start, and that alone maps the GL
    // driver (Mesa's llvmpipe with LLVM under Xvfb, about 20 MB), whether or not anything draws
    // with it.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        m_set_gl_integration = true;
        g_previous_handler = qInstallMessageHandler(without_gl_warning);
    }
}

void WebEngineStart::application_created() {
    if (m_set_gl_integration) qunsetenv("QT_XCB_GL_INTEGRATION");
}

}  // namespace calvora::companion
