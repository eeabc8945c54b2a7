// Any bytes in the files the companion reads from the tracker, and any telemetry sample:
//   0  phone_identity.json and tracker_config.json (the identity, with the sign-in fallback
//      answered by a local server with any status and body)
//   1  phone_telemetry.json (the file poller, fresh or stale)
//   2  phone_position.json (the saved window position)
//   3  one direct telemetry sample (any numbers, NaN and infinities too)
// Nothing may crash; every script pushed into the page must carry a JSON object that parses;
// a saved position must read back as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "calvora/companion/phone_window.h"
#include "calvora/companion/text_utils.h"
#include "calvora/platform/clock.h"
#include "calvora/platform/thread_launcher.h"
#include "calvora/shared/shared_files.h"
#include "fuzz_check.h"
#include "reply_server.h"

namespace fs = std::filesystem;
using namespace calvora::companion;
using calvora::fuzz::expect;

namespace {

// Checks the argument of every page call: window.f && window.f(<json>);
class CheckingView final : public PhoneView {
public:
    void show_window() override {}
    void hide_window() override {}
    std::optional<Point> window_position() override { return Point{100, 200}; }
    void set_geometry(Point, Size, int) override {}
    void move_window_to(Point) override {}
    bool run_script(const std::string& script) override {
        const auto open = script.find('(', script.find("&&"));
        const auto close = script.rfind(");");
        if (open == std::string::npos || close == std::string::npos || close <= open) return true;  // pullOut
        const auto arg = nlohmann::ordered_json::parse(script.substr(open + 1, close - open - 1), nullptr, false);
        expect(!arg.is_discarded() && arg.is_object(), "a page call whose argument is not a JSON object");
        return true;
    }
    void close_window() override {}
};

class OneSample final : public calvora::platform::TelemetryReader {
public:
    explicit OneSample(calvora::platform::TelemetrySnapshot s) : m_s(std::move(s)) {}
    bool init() override { return true; }
    calvora::platform::TelemetrySnapshot get_data() override { return m_s; }
    void deinit() override {}

private:
    calvora::platform::TelemetrySnapshot m_s;
};

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
std::optional<T> maybe(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return std::nullopt;
    return in.ConsumeIntegral<T>();
}
std::optional<double> maybe_double(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return std::nullopt;
    return in.ConsumeFloatingPoint<double>();
}

const fs::path& base() {
    static const fs::path dir = calvora::fuzz::process_dir("calvora-fuzz-phone");
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every address the sign-in fallback may be given goes through this proxy: the local
    // server, which answers with the input's reply. Nothing leaves the machine.
    const std::string proxy = calvora::fuzz::ReplyServer::instance().url();
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    ::setenv("ALL_PROXY", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 3);
    const fs::path program = base() / "program", temp = base() / "temp";
    std::error_code ec;
    fs::remove_all(program, ec);
    fs::remove_all(temp, ec);
    fs::create_directories(program);
    fs::create_directories(temp);

    calvora::platform::FakeClock clock(calvora::fuzz::wall_now() + in.ConsumeIntegralInRange(-10, 10));
    calvora::platform::JoiningLauncher threads;
    std::unique_ptr<OneSample> reader;
    std::string position;
    if (mode == 2) {
        position = in.ConsumeRemainingBytesAsString();
        write((in.ConsumeBool() ? temp : program) / calvora::shared::PHONE_POSITION_FILE_NAME, position);
    }
    if (mode == 3) {
        calvora::platform::TelemetrySnapshot s;
        s.speed = maybe_double(in);
        s.fuel = maybe_double(in);
        s.fuelCapacity = maybe_double(in);
        s.gear = maybe<std::int64_t>(in);
        if (in.ConsumeBool()) s.paused = in.ConsumeBool();
        reader = std::make_unique<OneSample>(s);
    }

    PhoneDeps deps;
    deps.folders = calvora::shared::Folders{base(), program, temp};
    deps.clock = &clock;
    deps.launcher = &threads;
    deps.reader = reader.get();
    // Protected secrets are opened by dropping their prefix: enough to follow the paths.
    deps.unprotect = [](const std::string& v) { return v.rfind("dpapi:", 0) == 0 ? v.substr(6) : v; };
    CheckingView view;
    {
        PhoneWindow phone(deps);
        phone.attach_view(&view);
        switch (mode) {
            case 0: {
                const std::string identity = in.ConsumeRandomLengthString(2048);
                const std::string config = in.ConsumeRandomLengthString(1024);
                const int status = in.PickValueInArray({200, 200, 201, 401, 404, 500});
                calvora::fuzz::ReplyServer::instance().set_reply(status, in.ConsumeRemainingBytesAsString());
                if (!identity.empty()) write(program / calvora::shared::PHONE_IDENTITY_FILE_NAME, identity);
                if (!config.empty()) write(program / calvora::shared::CONFIG_FILE_NAME, config);
                phone.file_poller_pass();  // sees the identity file: refresh and push, on a thread
                threads.join_all();
                phone.refresh_identity();
                phone.push_identity();
                const Identity id = phone.identity();
                expect(!id.points.is_discarded(), "points not a value");
                break;
            }
            case 1: {
                const bool direct_first = in.ConsumeBool();
                write((in.ConsumeBool() ? temp : program) / calvora::shared::PHONE_TELEMETRY_FILE_NAME,
                      in.ConsumeRemainingBytesAsString());
                phone.file_poller_pass();
                threads.join_all();
                if (direct_first) clock.advance(5.0);  // now stale
                phone.file_poller_pass();
                break;
            }
            case 2: {
                const auto saved = phone.saved_position();
                (void)phone.open_rect();
                if (saved) {
                    phone.save_window_position();
                    PhoneWindow again(deps);
                    expect(again.saved_position() == saved, "a saved position reads back otherwise");
                }
                break;
            }
            case 3:
                phone.direct_reader_pass();
                threads.join_all();
                phone.file_poller_pass();
                break;
        }
        threads.join_all();
        // The frame as the page's telemetry endpoint answers it.
        const auto frame = phone.last_telemetry();
        const auto back = nlohmann::ordered_json::parse(compact_json(frame, false), nullptr, false);
        expect(!back.is_discarded() && back.is_object(), "the telemetry frame does not write as JSON");
        phone.stop();
    }
    threads.join_all();
    return 0;
}
