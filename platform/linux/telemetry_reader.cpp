// Reads the telemetry plugin's POSIX shared-memory block, field by field, without a lock:
// the plugin writes while we read, so every field is copied out on its own.
#include "calvora/platform/telemetry_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace calvora::platform {

namespace L = telemetry_layout;

namespace {

template <typename T>
T load(const unsigned char* base, std::size_t offset) {
    T v;
    std::memcpy(&v, base + offset, sizeof(T));
    return v;
}

bool load_bool(const unsigned char* base, std::size_t offset) { return base[offset] != 0; }

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

constexpr const char* HOST_SHM_DIR = "/dev/shm";

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// "/SCSTelemetry" names the file SCSTelemetry in a /dev/shm; anything with a further slash
// names none (shm_open refuses it too).
std::string block_file_name(const std::string& shm_name) {
    std::string file = shm_name.starts_with('/') ? shm_name.substr(1) : shm_name;
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") return {};
    return file;
}

// Read-only, never through a link in the block's place, never waiting on a FIFO put there.
int open_block_file(int shm_dir, const std::string& file) {
    return ::openat(shm_dir, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

bool same_file(int fd, const char* path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string decode_fixed_utf8(const unsigned char* data, std::size_t size) {
    std::size_t len = 0;
    while (len < size && data[len] != 0) ++len;
    std::string out;
    out.reserve(len);
    std::size_t i = 0;
    while (i < len) {
        const unsigned char c = data[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;        // no overlong forms
            if (c == 0xED) hi = 0x9F;        // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
        } else {
            append_replacement(out);
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need && i + j < len; ++j) {
            const unsigned char b = data[i + j];
            const unsigned char min = j == 1 ? lo : 0x80;
            const unsigned char max = j == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
        }
        if (j == need + 1) {
            out.append(reinterpret_cast<const char*>(data + i), need + 1);
            i += need + 1;
        } else {
            // The valid prefix of a broken sequence becomes one replacement character.
            append_replacement(out);
            i += j;
        }
    }
    return out;
}

ShmTelemetryReader::ShmTelemetryReader(std::string shm_name, std::function<double()> monotonic)
    : m_name(std::move(shm_name)), m_monotonic(std::move(monotonic)) {
    if (!m_monotonic)
        m_monotonic = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
}

ShmTelemetryReader::~ShmTelemetryReader() { deinit(); }

std::vector<int> game_process_ids() {
    std::vector<int> out;
    if (const auto processes = list_processes())
        for (const auto& p : *processes)
            if (is_game_image(p.image_name)) out.push_back(p.pid);
    return out;
}

bool ShmTelemetryReader::init() {
    deinit();
    m_source = TelemetryBlockSource{};
    const std::string file = block_file_name(m_name);
    if (file.empty()) return false;
    if (const Fd host_shm(::open(HOST_SHM_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC)); host_shm.fd >= 0) {
        if (take_block(open_block_file(host_shm.fd, file))) {
            m_source.place = TelemetryBlockSource::Place::host;
            return true;
        }
    }
    // Not on the host: a sandboxed game keeps it in a /dev/shm of its own. Looking costs a walk
    // of /proc, so it is done once a second at most however often the caller asks.
    const double now = m_monotonic();
    if (now < m_next_root_lookup) {
        m_source.refused_game_pid = m_refused_game_pid;
        return false;
    }
    m_next_root_lookup = now + GAME_ROOT_LOOKUP_SECONDS;
    m_refused_game_pid = 0;
    for (const int pid : game_process_ids()) {
        if (look_into_game(pid, file)) return true;
    }
    m_source.refused_game_pid = m_refused_game_pid;
    return false;
}

bool ShmTelemetryReader::look_into_game(int pid, const std::string& file) {
    const auto who = process_identity(pid);
    if (!who) return false;  // gone meanwhile
    const Fd proc(::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat proc_st {};
    if (proc.fd < 0 || ::fstat(proc.fd, &proc_st) != 0) return false;
    if (proc_st.st_uid != ::geteuid()) {
        m_refused_game_pid = pid;  // another user's game: never looked into
        return false;
    }
    // The root link leads into the process's own view of the file tree; the kernel refuses it
    // for a process we may not trace (a hardened kernel, or one made non-dumpable).
    const Fd root(::openat(proc.fd, "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) {
        if (errno == EACCES || errno == EPERM) m_refused_game_pid = pid;
        return false;
    }
    // Component by component without following links: an absolute link in there would lead
    // back into our own tree.
    const Fd dev(::openat(root.fd, "dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dev.fd < 0) return false;
    const Fd shm(::openat(dev.fd, "shm", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shm.fd < 0 || same_file(shm.fd, HOST_SHM_DIR)) return false;  // the host's, read already
    // Held so that the block is let go once this process ends. It is still the process whose
    // tree we opened: it ran from before the first open until now, so its pid was not reused.
    auto game = ProcessHandle::open(*who);
    if (!game) return false;
    if (!take_block(open_block_file(shm.fd, file))) return false;
    m_game = std::move(game);
    m_source.place = TelemetryBlockSource::Place::game_sandbox;
    m_source.game_pid = pid;
    return true;
}

bool ShmTelemetryReader::take_block(int fd) {
    if (fd < 0) return false;
    struct stat st {};
    // Only a regular file of this user: a file someone else made there is not our game's block.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size < static_cast<off_t>(L::BLOCK_SIZE)) {
        ::close(fd);
        return false;
    }
    void* map = ::mmap(nullptr, L::BLOCK_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    const auto* base = static_cast<const unsigned char*>(map);
    const auto revision = load<std::uint32_t>(base, L::REVISION);
    const auto render_time = load<std::uint64_t>(base, L::RENDER_TIME);
    const bool same_block = m_live.dev == static_cast<unsigned long long>(st.st_dev) &&
                            m_live.ino == static_cast<unsigned long long>(st.st_ino);
    // A block we saw freeze stays refused until its render time moves again (a new game).
    const bool still_frozen = same_block && m_live.frozen && m_live.render_time == render_time;
    if (!load_bool(base, L::SDK_ACTIVE) || revision < L::MIN_REVISION || revision > L::MAX_REVISION || still_frozen) {
        ::munmap(map, L::BLOCK_SIZE);
        ::close(fd);
        return false;
    }
    if (!same_block) {
        m_live = Liveness{};
        m_live.dev = static_cast<unsigned long long>(st.st_dev);
        m_live.ino = static_cast<unsigned long long>(st.st_ino);
        m_live.render_time = render_time;
        m_live.changed_at = m_monotonic();
    }
    m_fd = fd;
    m_map = base;
    m_revision = revision;
    // A toggle that is already set when we connect tells of an event we did not see.
    m_last = read_raw_events();
    return true;
}

void ShmTelemetryReader::deinit() {
    if (m_map) ::munmap(const_cast<unsigned char*>(m_map), L::BLOCK_SIZE);
    if (m_fd >= 0) ::close(m_fd);
    m_map = nullptr;
    m_fd = -1;
    m_game.reset();
}

ShmTelemetryReader::EventMemory ShmTelemetryReader::read_raw_events() const {
    EventMemory e;
    e.cancelled = load_bool(m_map, L::JOB_CANCELLED);
    e.finished = load_bool(m_map, L::JOB_FINISHED);
    e.delivered = load_bool(m_map, L::JOB_DELIVERED);
    e.ferry = load_bool(m_map, L::FERRY);
    e.train = load_bool(m_map, L::TRAIN);
    return e;
}

void ShmTelemetryReader::watch_render_time(bool paused) {
    // The render time moves every frame, paused or not; a crashed game leaves it standing.
    const auto render_time = load<std::uint64_t>(m_map, L::RENDER_TIME);
    const double now = m_monotonic();
    if (render_time != m_live.render_time) {
        m_live.render_time = render_time;
        m_live.changed_at = now;
        m_live.seen_moving = true;
        m_live.frozen = false;
        return;
    }
    if (paused) {
        // A paused block is never judged frozen, and unpausing starts the watch afresh.
        m_live.changed_at = now;
        return;
    }
    if (now - m_live.changed_at >= FROZEN_BLOCK_SECONDS) {
        m_live.frozen = true;
        throw TelemetryUnavailable("telemetry block frozen");
    }
    if (!m_live.seen_moving) throw TelemetryNotLive("telemetry block not yet seen moving");
}

bool ShmTelemetryReader::check_live() {
    if (!m_map) throw TelemetryUnavailable("telemetry reader is not initialised");
    // A removed block stays mapped with its last values: only the link count tells.
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || st.st_nlink == 0) throw TelemetryUnavailable("telemetry block removed");
    // A sandbox's /dev/shm goes with its last process, silently: the block stays linked there.
    if (m_game && !m_game->running()) throw TelemetryUnavailable("the game holding the telemetry block ended");
    if (!load_bool(m_map, L::SDK_ACTIVE)) throw TelemetryUnavailable("telemetry plugin stopped");
    const bool paused = load_bool(m_map, L::PAUSED);
    watch_render_time(paused);
    return paused;
}

TelemetryGauges ShmTelemetryReader::get_gauges() {
    TelemetryGauges g;
    g.paused = check_live();
    g.speed = load<float>(m_map, L::SPEED);
    g.gear = load<std::int32_t>(m_map, L::GEAR);
    g.fuel = load<float>(m_map, L::FUEL);
    g.fuelCapacity = load<float>(m_map, L::FUEL_CAPACITY);
    return g;
}

TelemetrySnapshot ShmTelemetryReader::get_data() {
    const bool paused = check_live();
    const unsigned char* b = m_map;

    TelemetrySnapshot s;
    s.paused = paused;
    s.coordinateX = load<double>(b, L::COORD_X);
    s.coordinateY = load<double>(b, L::COORD_Y);
    s.coordinateZ = load<double>(b, L::COORD_Z);
    s.rotationX = load<double>(b, L::ROTATION_X);
    s.speed = load<float>(b, L::SPEED);
    s.cargoDamage = load<float>(b, L::CARGO_DAMAGE);
    s.isCargoLoaded = load_bool(b, L::CARGO_LOADED);
    s.onJob = load_bool(b, L::ON_JOB);
    s.gear = load<std::int32_t>(b, L::GEAR);
    s.fuel = load<float>(b, L::FUEL);
    s.fuelCapacity = load<float>(b, L::FUEL_CAPACITY);
    s.engineRpm = load<float>(b, L::ENGINE_RPM);
    s.wearEngine = load<float>(b, L::WEAR_ENGINE);
    s.wearTransmission = load<float>(b, L::WEAR_TRANSMISSION);
    s.wearCabin = load<float>(b, L::WEAR_CABIN);
    s.wearChassis = load<float>(b, L::WEAR_CHASSIS);
    s.wearWheels = load<float>(b, L::WEAR_WHEELS);
    s.truckOdometer = load<float>(b, L::TRUCK_ODOMETER);

    auto text = [b](std::size_t offset, std::size_t size = L::STRING_SIZE) {
        return decode_fixed_utf8(b + offset, size);
    };
    s.citySrc = text(L::CITY_SRC);
    s.citySrcId = text(L::CITY_SRC_ID);
    s.compSrc = text(L::COMP_SRC);
    s.compSrcId = text(L::COMP_SRC_ID);
    s.cityDst = text(L::CITY_DST);
    s.cityDstId = text(L::CITY_DST_ID);
    s.compDst = text(L::COMP_DST);
    s.compDstId = text(L::COMP_DST_ID);
    s.cargo = text(L::CARGO);
    s.cargoId = text(L::CARGO_ID);
    s.truckBrand = text(L::TRUCK_BRAND);
    s.truckBrandId = text(L::TRUCK_BRAND_ID);
    s.truckName = text(L::TRUCK_NAME);
    s.truckId = text(L::TRUCK_ID);
    s.jobMarket = text(L::JOB_MARKET, L::JOB_MARKET_SIZE);

    s.jobIncome = static_cast<double>(load<std::uint64_t>(b, L::JOB_INCOME));
    s.plannedDistanceKm = static_cast<double>(load<std::uint32_t>(b, L::PLANNED_DISTANCE_KM));
    s.routeDistance = load<float>(b, L::ROUTE_DISTANCE);

    const std::size_t stride = m_revision >= 12 ? L::TRAILER_STRIDE : L::TRAILER_STRIDE_REV10_11;
    s.trailer.reserve(L::TRAILER_COUNT);
    double trailer_wear = 0.0;
    bool wear_taken = false;
    for (std::size_t i = 0; i < L::TRAILER_COUNT; ++i) {
        const std::size_t at = L::TRAILERS + i * stride;
        TelemetryTrailer t;
        t.attached = load_bool(b, at + L::TRAILER_ATTACHED);
        t.cargoDamage = load<float>(b, at + L::TRAILER_CARGO_DAMAGE);
        t.wearChassis = load<float>(b, at + L::TRAILER_WEAR_CHASSIS);
        t.wearWheels = load<float>(b, at + L::TRAILER_WEAR_WHEELS);
        if (m_revision >= 12) t.wearBody = load<float>(b, at + L::TRAILER_WEAR_BODY);
        if (t.attached && !wear_taken) {
            // The plugin has no overall trailer wear: the worst part of the first attached one.
            trailer_wear = t.wearChassis;
            if (t.wearWheels > trailer_wear) trailer_wear = t.wearWheels;
            if (t.wearBody && *t.wearBody > trailer_wear) trailer_wear = *t.wearBody;
            wear_taken = true;
        }
        s.trailer.push_back(t);
    }
    s.wearTrailer = trailer_wear;

    // Revision 10 holds each event for a few frames; later revisions flip a toggle.
    const EventMemory raw = read_raw_events();
    if (m_revision == 10) {
        s.jobCancelled = raw.cancelled;
        s.jobFinished = raw.finished;
        s.jobDelivered = raw.delivered;
        s.ferry = raw.ferry;
        s.train = raw.train;
    } else {
        s.jobCancelled = raw.cancelled != m_last.cancelled;
        s.jobFinished = raw.finished != m_last.finished;
        s.jobDelivered = raw.delivered != m_last.delivered;
        s.ferry = raw.ferry != m_last.ferry;
        s.train = raw.train != m_last.train;
    }
    m_last = raw;
    s.jobDeliveredToggle = raw.delivered;
    s.jobCancelledToggle = raw.cancelled;

    s.jobDeliveredRevenue = load<std::int64_t>(b, L::DELIVERED_REVENUE);
    s.jobDeliveredEarnedXp = load<std::int32_t>(b, L::DELIVERED_XP);
    s.jobDeliveredDeliveryTime = load<std::uint32_t>(b, L::DELIVERED_TIME);
    s.jobCancelledPenalty = load<std::int64_t>(b, L::CANCELLED_PENALTY);
    s.jobDeliveredDistanceKm = load<float>(b, L::DELIVERED_DISTANCE_KM);
    s.jobDeliveredCargoDamage = load<float>(b, L::DELIVERED_CARGO_DAMAGE);
    s.time_abs = load<std::uint32_t>(b, L::TIME_ABS);
    s.ferryPayAmount = load<std::int64_t>(b, L::FERRY_PAY);
    s.trainPayAmount = load<std::int64_t>(b, L::TRAIN_PAY);
    return s;
}

}  // namespace calvora::platform
