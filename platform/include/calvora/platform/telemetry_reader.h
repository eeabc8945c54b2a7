// The game's telemetry: one snapshot of named fields read from the shared memory that the
// SCS telemetry plugin publishes. Each reader instance keeps its own event memory, so one
// consumer never swallows another's delivery or cancel event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "calvora/platform/processes.h"

namespace calvora::platform {

inline constexpr const char* DEFAULT_TELEMETRY_SHM_NAME = "/SCSTelemetry";

// Where the plugin puts what we read (revision 12 offsets; 10 and 11 differ in the trailer
// stride only). The simulator writes through the same table.
namespace telemetry_layout {
inline constexpr std::size_t BLOCK_SIZE = 32768;
inline constexpr std::size_t SDK_ACTIVE = 0, PAUSED = 4, TIME = 8, SIMULATED_TIME = 16, RENDER_TIME = 24;
inline constexpr std::size_t REVISION = 40, GAME_MAJOR = 44, GAME_MINOR = 48, GAME = 52;
inline constexpr std::size_t TIME_ABS = 64, PLANNED_DISTANCE_KM = 100, DELIVERED_TIME = 440;
inline constexpr std::size_t GEAR = 504, DELIVERED_XP = 640, FUEL_CAPACITY = 704;
inline constexpr std::size_t SPEED = 948, ENGINE_RPM = 952, FUEL = 1000;
inline constexpr std::size_t WEAR_ENGINE = 1036, WEAR_TRANSMISSION = 1040, WEAR_CABIN = 1044,
                             WEAR_CHASSIS = 1048, WEAR_WHEELS = 1052;
inline constexpr std::size_t TRUCK_ODOMETER = 1056, ROUTE_DISTANCE = 1060;
inline constexpr std::size_t DELIVERED_CARGO_DAMAGE = 1456, DELIVERED_DISTANCE_KM = 1460, CARGO_DAMAGE = 1468,
                             CARGO_LOADED = 1564;
inline constexpr std::size_t COORD_X = 2200, COORD_Y = 2208, COORD_Z = 2216, ROTATION_X = 2224;
inline constexpr std::size_t STRING_SIZE = 64;
inline constexpr std::size_t TRUCK_BRAND_ID = 2300, TRUCK_BRAND = 2364, TRUCK_ID = 2428, TRUCK_NAME = 2492;
inline constexpr std::size_t CARGO_ID = 2556, CARGO = 2620;
inline constexpr std::size_t CITY_DST_ID = 2684, CITY_DST = 2748, COMP_DST_ID = 2812, COMP_DST = 2876;
inline constexpr std::size_t CITY_SRC_ID = 2940, CITY_SRC = 3004, COMP_SRC_ID = 3068, COMP_SRC = 3132;
inline constexpr std::size_t JOB_MARKET = 3404, JOB_MARKET_SIZE = 32;
inline constexpr std::size_t JOB_INCOME = 4000, CANCELLED_PENALTY = 4200, DELIVERED_REVENUE = 4208;
inline constexpr std::size_t FERRY_PAY = 4232, TRAIN_PAY = 4240;
inline constexpr std::size_t ON_JOB = 4300, JOB_FINISHED = 4301, JOB_CANCELLED = 4302, JOB_DELIVERED = 4303;
inline constexpr std::size_t FINED = 4304, TOLLGATE = 4305, FERRY = 4306, TRAIN = 4307, REFUEL = 4308,
                             REFUEL_PAYED = 4309;
inline constexpr std::size_t TRAILERS = 6000, TRAILER_COUNT = 10;
inline constexpr std::size_t TRAILER_STRIDE = 1560, TRAILER_STRIDE_REV10_11 = 1552;
inline constexpr std::size_t TRAILER_ATTACHED = 80, TRAILER_CARGO_DAMAGE = 152, TRAILER_WEAR_CHASSIS = 156,
                             TRAILER_WEAR_WHEELS = 160, TRAILER_WEAR_BODY = 164;
inline constexpr std::uint32_t MIN_REVISION = 10, MAX_REVISION = 13;
}  // namespace telemetry_layout

struct TelemetryTrailer {
    bool attached = false;
    double cargoDamage = 0.0;
    double wearChassis = 0.0;
    double wearWheels = 0.0;
    std::optional<double> wearBody;  // revision 12 and later
};

// One snapshot under the reader's field names. Every field may be absent (a fake or a future
// source may leave it out); the listener applies its own defaults.
struct TelemetrySnapshot {
    std::optional<bool> paused;
    std::optional<double> coordinateX, coordinateY, coordinateZ, rotationX;
    std::optional<double> speed, cargoDamage;
    std::optional<bool> isCargoLoaded, onJob;
    std::optional<std::int64_t> gear;
    std::optional<double> fuel, fuelCapacity, engineRpm;
    std::optional<double> wearEngine, wearTransmission, wearCabin, wearChassis, wearWheels, wearTrailer;
    std::optional<double> truckOdometer;
    std::optional<std::string> citySrc, citySrcId, compSrc, compSrcId;
    std::optional<std::string> cityDst, cityDstId, compDst, compDstId;
    std::optional<std::string> cargo, cargoId;
    std::optional<std::string> truckBrand, truckBrandId, truckName, truckId;
    std::optional<double> jobIncome, plannedDistanceKm, routeDistance;
    std::optional<std::string> jobMarket;
    std::vector<TelemetryTrailer> trailer;
    // Events: true in the first snapshot after the game event, false otherwise.
    std::optional<bool> jobCancelled, jobFinished, jobDelivered;
    std::optional<std::int64_t> jobDeliveredRevenue, jobDeliveredEarnedXp, jobDeliveredDeliveryTime,
        jobCancelledPenalty;
    std::optional<double> jobDeliveredDistanceKm;
    std::optional<double> jobDeliveredCargoDamage;  // the delivery event's own cargo damage, 0..1
    // The raw toggles behind jobDelivered and jobCancelled (revision 11 on): a job restored after
    // a restart compares them with what it saw when it started.
    std::optional<bool> jobDeliveredToggle, jobCancelledToggle;
    std::optional<std::int64_t> time_abs;
    std::optional<bool> ferry, train;
    std::optional<std::int64_t> ferryPayAmount, trainPayAmount;
};

// The few values a gauge shows many times a second, without the snapshot's texts and trailers.
struct TelemetryGauges {
    bool paused = false;
    double speed = 0.0;  // m/s, signed (negative in reverse)
    std::int64_t gear = 0;
    double fuel = 0.0;
    std::optional<double> fuelCapacity;
};

// get_data throws this when the block is gone or the plugin stopped: the caller de-initialises
// and initialises again later.
class TelemetryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// get_data throws this while a block that is not paused has not yet been seen moving since the
// reader first met it: its values may be a crashed game's, frozen. The caller skips the sample
// and asks again; the reader keeps what it saw across deinit/init of the same block.
class TelemetryNotLive : public TelemetryUnavailable {
public:
    using TelemetryUnavailable::TelemetryUnavailable;
};

// Where the block that init() opened was found, and what the look-up met on its way.
struct TelemetryBlockSource {
    enum class Place { none, host, game_sandbox };
    Place place = Place::none;
    // game_sandbox: the game process (as this system numbers it) through whose own file tree
    // the block was opened.
    int game_pid = 0;
    // A game process whose file tree could not be looked into (another user's, or the kernel
    // refused it) at the last look-up; 0 when none. Only the host's /dev/shm was read for it.
    int refused_game_pid = 0;
};

class TelemetryReader {
public:
    virtual ~TelemetryReader() = default;
    // True when the game's telemetry is there and alive; false otherwise (never throws).
    virtual bool init() = 0;
    virtual TelemetrySnapshot get_data() = 0;
    // Throws as get_data does, and std::runtime_error for a sample without speed, gear or fuel.
    // This one picks them out of a whole snapshot; a reader that can read less does.
    virtual TelemetryGauges get_gauges();
    virtual void deinit() = 0;
    // Where the last init() found the block (nothing known for readers without a place).
    virtual TelemetryBlockSource block_source() const { return {}; }
};

// A block whose render time has not moved for this long while the game is not paused belongs
// to a game that crashed or hangs: it is not a live game.
inline constexpr double FROZEN_BLOCK_SECONDS = 2.0;

// A game in a sandbox (Flatpak Steam) writes its block into a /dev/shm of its own; it is
// looked for there at most this often while the host's /dev/shm has none.
inline constexpr double GAME_ROOT_LOOKUP_SECONDS = 1.0;

// The game's processes on this machine, any user's: native images and the Windows ones under
// Proton (is_game_image).
std::vector<int> game_process_ids();

// The POSIX shared-memory block of the native game's plugin (or of calvora-telemetry-sim):
// in the host's /dev/shm, else in the /dev/shm that a running game process of this user sees
// (its /proc/<pid>/root), which is where a sandboxed game's block lives. Either way only a
// regular file of this user is taken, never through a link in its place. A block found in a
// game's file tree is let go when that process ends, and looked up afresh at the next init.
class ShmTelemetryReader final : public TelemetryReader {
public:
    // `monotonic` gives seconds on a steady clock (the default: the system's); tests pass their own.
    explicit ShmTelemetryReader(std::string shm_name = DEFAULT_TELEMETRY_SHM_NAME,
                                std::function<double()> monotonic = {});
    ~ShmTelemetryReader() override;
    ShmTelemetryReader(const ShmTelemetryReader&) = delete;
    ShmTelemetryReader& operator=(const ShmTelemetryReader&) = delete;

    bool init() override;
    TelemetrySnapshot get_data() override;
    TelemetryGauges get_gauges() override;
    void deinit() override;
    TelemetryBlockSource block_source() const override { return m_source; }

    bool is_open() const { return m_map != nullptr; }

private:
    struct EventMemory {
        bool cancelled = false, finished = false, delivered = false, ferry = false, train = false;
    };
    EventMemory read_raw_events() const;
    // The render-time watch of one block (by device and inode), kept across deinit and init so
    // that a caller that reconnects after every failure still sees it move or freeze.
    struct Liveness {
        unsigned long long dev = 0, ino = 0;
        std::uint64_t render_time = 0;
        double changed_at = 0.0;
        bool seen_moving = false;
        bool frozen = false;
    };
    void watch_render_time(bool paused);
    // The checks of every read (block there, game there, plugin running, block alive); returns
    // `paused`.
    bool check_live();
    // Maps the opened file `fd` as the block when it is one we may read and it is alive; takes
    // `fd` (closed when refused).
    bool take_block(int fd);
    // Takes the block named `file` in the /dev/shm of the game process `pid` when it is there
    // and may be read; notes a process that may not be looked into.
    bool look_into_game(int pid, const std::string& file);

    std::string m_name;
    std::function<double()> m_monotonic;
    double m_next_root_lookup = 0.0;  // monotonic
    int m_refused_game_pid = 0;       // found by the last look-up
    TelemetryBlockSource m_source;
    std::unique_ptr<HeldProcess> m_game;  // the game whose file tree holds the open block
    Liveness m_live;
    int m_fd = -1;
    const unsigned char* m_map = nullptr;
    std::uint32_t m_revision = 0;
    EventMemory m_last;
};

// Fixed-size UTF-8 text field: at most `size` bytes, up to the first NUL; invalid sequences
// become U+FFFD. Exposed for the simulator and tests.
std::string decode_fixed_utf8(const unsigned char* data, std::size_t size);

}  // namespace calvora::platform
