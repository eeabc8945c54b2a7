// cabphone: the phone companion. Entry (debug log, UI check, single instance with hand-over
// to a running companion, failure logging) and run(): the page server, the window, the relay.
#include <QApplication>
#include <QScreen>
#include <QUrl>

#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "calvora/companion/assistant_client.h"
#include "calvora/companion/bridge.h"
#include "calvora/companion/memory_return.h"
#include "calvora/companion/page_server.h"
#include "calvora/companion/phone_window.h"
#include "calvora/companion/speech_services.h"
#include "calvora/platform/desktop.h"
#include "calvora/platform/display_session.h"
#include "calvora/platform/key_states.h"
#include "calvora/platform/processes.h"
#include "calvora/platform/single_instance.h"
#include "calvora/platform/telemetry_reader.h"
#include "calvora/shared/atomic_file.h"
#include "calvora/shared/protected_secret.h"
#include "calvora/shared/services_config.h"
#include "calvora/shared/shared_files.h"
#include "phone_web_window.h"

namespace fs = std::filesystem;
using namespace calvora;
using namespace calvora::companion;

namespace {

DebugLog* g_log = nullptr;

std::string call_stack() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    std::string out;
    if (char** names = ::backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i) out += std::string("  ") + names[i] + "\n";
        std::free(names);
    }
    return out;
}

void log_fatal(const std::string& what) {
    if (g_log) g_log->log_debug("FATAL UNCAUGHT EXCEPTION:\n" + what + "\n" + call_stack());
}

// The launcher of the program: threads are detached and log what escapes them.
class LoggingLauncher final : public platform::ThreadLauncher {
public:
    void start(const std::string& name, std::function<void()> fn) override {
        std::thread([name, fn = std::move(fn)] {
            // Named, so that a profile or /proc/<pid>/task says which loop costs what.
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            try {
                fn();
            } catch (const std::exception& e) {
                if (g_log) g_log->log_debug("FATAL THREAD EXCEPTION in " + name + ":\n" + e.what());
            } catch (...) {
                if (g_log) g_log->log_debug("FATAL THREAD EXCEPTION in " + name + ":\nunknown failure");
            }
        }).detach();
    }
};

fs::path ui_folder(const shared::Folders& f) {
    const fs::path own = f.program / "phone";
    if (fs::exists(own / "index.html")) return own;
    return f.install / "phone";
}

int run(const shared::Folders& folders, const fs::path& ui, DebugLog& log, int argc, char** argv) {
    WebEngineStart engine(argc, argv);
    QApplication app(engine.argc(), engine.argv());
    engine.application_created();
    QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpr = screen ? screen->devicePixelRatio() : 1.0;
    const QRect geo = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);

    static LoggingLauncher launcher;
    static platform::ShmTelemetryReader reader;
    PhoneDeps deps;
    deps.folders = folders;
    deps.clock = &platform::SystemClock::instance();
    deps.launcher = &launcher;
    deps.log = &log;
    deps.screen_w = geo.width();
    deps.screen_h = geo.height();
    deps.display_scale = dpr;
    deps.reader = &reader;
    deps.unprotect = [](const std::string& v) { return shared::unprotect_secret(v); };
    static platform::SystemKeyStates keys;
    deps.keys = &keys;
    deps.exit_process = [](int code) { std::_Exit(code); };
    // Lives until the process ends: threads that are never joined use it.
    auto* phone = new PhoneWindow(std::move(deps));
    log.log_debug("PhoneWindow.run() called");

    const shared::ServicesConfig services = shared::load_services_config(folders.install);
    auto* assistant = new AssistantClient(folders.install);
    PageServices ps;
    ps.telemetry = [phone] { return phone->last_telemetry(); };
    ps.set_audio_volume = [&log](double level, bool muted) { set_audio_volume(level, muted, &log); };
    ps.answer_query = [assistant](const std::string& q, const nlohmann::json& t) { return assistant->answer_query(q, t); };
    ps.fetch_tts = [base = services.tts_base](const std::string& text) { return fetch_tts_audio(base, text); };
    ps.recognise = [services](const std::string& audio) {
        return recognise_speech(services.stt_base, services.stt_key, audio);
    };
    auto* server = new PageServer(ui, ps, ServerLimits{}, [&log](const std::string& line) { log.log_debug(line); });
    const int port = server->start();
    phone->set_http_port(port);
    log.log_debug("Static server started on port " + std::to_string(port));

    phone->refresh_identity();
    const QUrl url(QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + "/index.html"));
    const Point at = phone->open_rect();
    log.log_debug("Creating window at (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ") size " +
                  std::to_string(OPEN_W) + "x" + std::to_string(OPEN_H));

    if (platform::running_as_administrator() && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) {
        // The web engine ends the process without a word in this case; say why first.
        const std::string why = "Running as root: the web view needs QTWEBENGINE_DISABLE_SANDBOX=1 and will not start";
        log.log_debug(why);
        std::cerr << "cabphone: " << why << std::endl;
    }

    Bridge::Hooks hooks;
    hooks.launcher = &launcher;
    hooks.open_url = [](const std::string& u) { return platform::open_url(u); };
    hooks.set_audio_volume = [&log](double level, bool muted) { set_audio_volume(level, muted, &log); };
    auto* bridge = new Bridge(phone, hooks);
    auto* window = new PhoneWebWindow(*bridge, log, url);
    window->resize(OPEN_W, OPEN_H);
    window->move(at.x, at.y);
    window->setUrl(url);
    window->show();
    log.log_debug("Window object created: " + std::to_string(window->winId()));
    make_window_transparent(window, log);
    phone->attach_view(window);
    phone->start_telemetry_poller();
    phone->start_hotkey_listener();

    log.log_debug("Starting the window event loop");
    const int rc = app.exec();
    log.log_debug("Window event loop ended (" + std::to_string(rc) + ")");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    keep_large_blocks_out_of_arenas();  // request bodies of up to 16 MiB go back when answered
    platform::prefer_x11_platform();  // before the toolkit meets the display
    const shared::Folders folders = shared::Folders::from_platform();
    static DebugLog log(folders.temp / shared::CABPHONE_LOG_NAME);
    g_log = &log;
    std::set_terminate([] {
        std::string what = "unknown failure";
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what = ex.what();
            } catch (...) {
            }
        }
        log_fatal(what);
        std::_Exit(1);
    });
    try {
        const fs::path ui = ui_folder(folders);
        log.log_debug("main() started, UI_DIR=" + ui.string());
        if (!fs::exists(ui / "index.html")) {
            log.log_debug("ERROR: phone UI not found in " + ui.string());
            std::cerr << "phone UI not found in " << ui.string() << "\n";
            return 1;
        }
        // The web engine's switches go on its command line (WebEngineStart), never into
        // QTWEBENGINE_CHROMIUM_FLAGS, which stays the user's. The microphone is granted by the
        // window itself, to the page's own origin only (a fake media UI would grant it to any
        // origin without asking).
        platform::LockResult lock_result;
        static auto lock = platform::SingleInstanceLock::acquire(shared::COMPANION_MUTEX_NAME, lock_result);
        const int last_err = lock_result == platform::LockResult::already_exists ? 183 : 0;
        log.log_debug(std::string("Mutex handle=") + (lock ? "held" : "none") + ", last_err=" + std::to_string(last_err));
        if (lock_result == platform::LockResult::already_exists) {
            // The live instance is the holder recorded in the lock file: another session's
            // companion (found by name) would never see the toggle flag written here. A holder
            // that has not recorded itself yet counts as live.
            bool live = true;
            if (const auto holder = platform::SingleInstanceLock::recorded_holder(shared::COMPANION_MUTEX_NAME)) {
                live = platform::ProcessHandle::open(*holder, shared::COMPANION_PROGRAM) != nullptr;
            }
            if (live) {
                log.log_debug("Live instance detected! Writing TOGGLE_FLAG and exiting.");
                shared::write_file_atomic(folders.temp / shared::PHONE_TOGGLE_FLAG_NAME, "toggle");
                return 0;
            }
            log.log_debug("Stale mutex detected with no live process! Proceeding with PhoneWindow startup.");
        }
        log.log_debug("Starting PhoneWindow...");
        run(folders, ui, log, argc, argv);
        log.log_debug("PhoneWindow finished.");
        return 0;
    } catch (const std::exception& e) {
        log_fatal(e.what());
        return 1;
    }
}
