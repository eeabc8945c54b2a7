// Any bytes in the game's telemetry block (real POSIX shared memory, as the plugin publishes
// it), then a few changes to it between passes: the reader and the listener's passes (speed
// rule, job evaluation, live refresh) never crash, texts come out as valid UTF-8, and the live
// refresh only ever gets finite numbers.
//
// Input: the block's bytes (up to 32768, the rest zero), then groups of eight 3-byte patches
// (offset low, offset high, value), one pass after the first block and after each group.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "calvora/platform/telemetry_reader.h"
#include "fuzz_check.h"
#include "fuzz_context.h"
#include "tracking/tracking_engine.h"

namespace L = calvora::platform::telemetry_layout;
using namespace calvora::tracker::tracking;
using calvora::fuzz::expect;

namespace {

class Block {
public:
    Block() : m_name("/calvora-fuzz-telemetry-" + std::to_string(::getpid())) {
        const int fd = ::shm_open(m_name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, L::BLOCK_SIZE) != 0) calvora::fuzz::fail("shm_open");
        void* map = ::mmap(nullptr, L::BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) calvora::fuzz::fail("mmap");
        m_map = static_cast<unsigned char*>(map);
    }
    ~Block() {
        ::munmap(m_map, L::BLOCK_SIZE);
        ::shm_unlink(m_name.c_str());
    }
    unsigned char* bytes() { return m_map; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    unsigned char* m_map = nullptr;
};

class NoView final : public TrackingView {
public:
    void set_route_line(const std::string& t, const std::optional<std::string>&) override { text(t); }
    void set_cargo_line(const std::string& t, const std::optional<std::string>&) override { text(t); }
    void set_market_badge(const std::string& t, const std::string&, const std::string&) override { text(t); }
    void set_route_progress(double f) override { expect(std::isfinite(f), "route progress not finite"); }
    void set_max_speed_label(const std::string& t, const std::string&) override { text(t); }
    void set_disqualified_banner(const BannerChange&) override {}
    void set_shift_timer(const std::string& t) override { text(t); }
    void set_connection_state(const std::string&, const std::string&, const std::string&) override {}
    void set_mode_pill(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&) override {}
    void set_link_state(bool) override {}
    void set_gauge(double s, const std::string& g) override {
        expect(std::isfinite(s), "gauge speed not finite");
        text(g);
    }
    void set_hud_visible(bool) override {}
    void set_hud_button(const std::string&, const std::string&, const std::string&) override {}

private:
    static void text(const std::string& t) { expect(calvora::fuzz::valid_utf8(t), "a shown text is not UTF-8"); }
};

void check_snapshot(const calvora::platform::TelemetrySnapshot& s) {
    for (const auto* t : {&s.citySrc, &s.cityDst, &s.compSrc, &s.compDst, &s.cargo, &s.truckName, &s.truckBrand,
                          &s.jobMarket, &s.cargoId, &s.truckId})
        if (*t) {
            expect(calvora::fuzz::valid_utf8(**t), "a telemetry text is not UTF-8");
            expect((*t)->size() <= 3 * L::STRING_SIZE, "a telemetry text longer than its field allows");
        }
    expect(s.trailer.size() == L::TRAILER_COUNT, "not one entry per trailer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Block block;
    unsigned char* b = block.bytes();
    const std::size_t first = std::min<std::size_t>(size, L::BLOCK_SIZE);
    std::memcpy(b, data, first);
    std::memset(b + first, 0, L::BLOCK_SIZE - first);

    // The reader alone, twice (the second read judges the event toggles against the first).
    {
        calvora::platform::ShmTelemetryReader reader(block.name());
        if (reader.init()) {
            try {
                check_snapshot(reader.get_data());
                check_snapshot(reader.get_data());
            } catch (const calvora::platform::TelemetryUnavailable&) {
            }
        }
    }

    // The listener's passes over the same block.
    calvora::fuzz::FuzzContext f;
    f.state.is_tracking = true;
    f.state.is_logged_in = true;
    TrackingHooks hooks;
    hooks.is_ets2_running = [] { return true; };
    hooks.update_live_ui = [](const LiveSample& l) {
        for (double v : {l.speed, l.fuel, l.fuel_cap, l.damage, l.rpm, l.wear_engine, l.wear_transmission,
                         l.wear_cabin, l.wear_chassis, l.wear_wheels, l.wear_trailer})
            expect(std::isfinite(v), "the live refresh got a number that is not finite");
    };
    NoView view;
    TrackingEngine engine(f.ctx, hooks, view, std::make_unique<calvora::platform::ShmTelemetryReader>(block.name()));
    engine.listener().begin_run();

    const std::uint8_t* patches = data + first;
    std::size_t left = size - first;
    for (int pass = 0; pass < 7; ++pass) {
        if (pass > 0) {
            if (left < 3) break;
            for (int i = 0; i < 8 && left >= 3; ++i, patches += 3, left -= 3)
                b[(patches[0] | (patches[1] << 8)) % L::BLOCK_SIZE] = patches[2];
        }
        if (!engine.listener().run_pass()) break;
        f.clock.sleep(0.08);
        f.ui.run_posted();
    }
    f.state.is_tracking = false;
    f.threads.join_all();
    f.ui.run_posted();
    {
        std::lock_guard lock(f.state.job_lock);
        try {
            (void)f.state.job.job_data.dump();
        } catch (const std::exception&) {
            calvora::fuzz::fail("the job record cannot be written as JSON");
        }
    }
    return 0;
}
