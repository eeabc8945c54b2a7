// Writes the telemetry block field by field, as the plugin does every frame.
#include "shm_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace calvora::tools {

namespace L = platform::telemetry_layout;

namespace {

template <typename T>
void put(unsigned char* base, std::size_t offset, T v) {
    std::memcpy(base + offset, &v, sizeof(T));
}

void put_text(unsigned char* base, std::size_t offset, const std::string& text,
              std::size_t size = L::STRING_SIZE) {
    // A text of exactly `size` bytes has no terminator, as in the plugin. The same text is not
    // written again: blanking it first every frame would let a reader catch it half written and
    // see a route change that never happened.
    const std::size_t n = text.size() < size ? text.size() : size;
    unsigned char* field = base + offset;
    bool same = std::memcmp(field, text.data(), n) == 0;
    for (std::size_t i = n; same && i < size; ++i) same = field[i] == 0;
    if (same) return;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

constexpr std::size_t event_offset(SimEvent e) {
    switch (e) {
        case SimEvent::Delivered: return L::JOB_DELIVERED;
        case SimEvent::Finished: return L::JOB_FINISHED;
        case SimEvent::Cancelled: return L::JOB_CANCELLED;
        case SimEvent::Ferry: return L::FERRY;
        case SimEvent::Train: return L::TRAIN;
    }
    return L::JOB_DELIVERED;
}

}  // namespace

TelemetryShmWriter::TelemetryShmWriter(std::string name, std::uint32_t revision, std::uint32_t game)
    : m_name(std::move(name)), m_revision(revision) {
    ::shm_unlink(m_name.c_str());
    m_fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0) throw std::runtime_error("cannot create shared memory " + m_name + ": " + std::strerror(errno));
    m_linked = true;
    if (::ftruncate(m_fd, static_cast<off_t>(L::BLOCK_SIZE)) != 0) {
        const int err = errno;
        ::close(m_fd);
        ::shm_unlink(m_name.c_str());
        throw std::runtime_error("cannot size shared memory " + m_name + ": " + std::strerror(err));
    }
    void* map = ::mmap(nullptr, L::BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (map == MAP_FAILED) {
        const int err = errno;
        ::close(m_fd);
        ::shm_unlink(m_name.c_str());
        throw std::runtime_error("cannot map shared memory " + m_name + ": " + std::strerror(err));
    }
    m_map = static_cast<unsigned char*>(map);
    put<std::uint32_t>(m_map, L::REVISION, revision);
    put<std::uint32_t>(m_map, L::GAME_MAJOR, 1);
    put<std::uint32_t>(m_map, L::GAME_MINOR, 50);
    put<std::uint32_t>(m_map, L::GAME, game);
    m_map[L::PAUSED] = 1;  // the plugin starts paused
    m_map[L::SDK_ACTIVE] = 1;
}

TelemetryShmWriter::~TelemetryShmWriter() {
    if (m_map) {
        m_map[L::SDK_ACTIVE] = 0;
        ::munmap(m_map, L::BLOCK_SIZE);
    }
    if (m_fd >= 0) ::close(m_fd);
    remove();
}

void TelemetryShmWriter::remove() {
    if (m_linked) ::shm_unlink(m_name.c_str());
    m_linked = false;
}

void TelemetryShmWriter::set_sdk_active(bool active) { m_map[L::SDK_ACTIVE] = active ? 1 : 0; }

void TelemetryShmWriter::fire(SimEvent event) {
    const std::size_t at = event_offset(event);
    if (m_revision == 10) {
        m_map[at] = 1;
        m_pulse_frames[static_cast<int>(event)] = 10;
    } else {
        m_map[at] = m_map[at] ? 0 : 1;
    }
}

void TelemetryShmWriter::write(const SimFrame& f) {
    unsigned char* b = m_map;
    m_time_us += 50'000;
    put<std::uint64_t>(b, L::TIME, m_time_us);
    put<std::uint64_t>(b, L::SIMULATED_TIME, m_time_us);
    put<std::uint64_t>(b, L::RENDER_TIME, m_time_us);
    b[L::PAUSED] = f.paused ? 1 : 0;
    put(b, L::TIME_ABS, f.time_abs);
    put(b, L::PLANNED_DISTANCE_KM, f.planned_distance_km);
    put(b, L::DELIVERED_TIME, f.delivered_time);
    put(b, L::GEAR, f.gear);
    put(b, L::DELIVERED_XP, f.delivered_xp);
    put(b, L::FUEL_CAPACITY, f.fuel_capacity);
    put(b, L::SPEED, f.speed);
    put(b, L::ENGINE_RPM, f.engine_rpm);
    put(b, L::FUEL, f.fuel);
    put(b, L::WEAR_ENGINE, f.wear_engine);
    put(b, L::WEAR_TRANSMISSION, f.wear_transmission);
    put(b, L::WEAR_CABIN, f.wear_cabin);
    put(b, L::WEAR_CHASSIS, f.wear_chassis);
    put(b, L::WEAR_WHEELS, f.wear_wheels);
    put(b, L::TRUCK_ODOMETER, f.truck_odometer);
    put(b, L::ROUTE_DISTANCE, f.route_distance);
    put(b, L::DELIVERED_DISTANCE_KM, f.delivered_distance_km);
    put(b, L::CARGO_DAMAGE, f.cargo_damage);
    b[L::CARGO_LOADED] = f.cargo_loaded ? 1 : 0;
    put(b, L::COORD_X, f.x);
    put(b, L::COORD_Y, f.y);
    put(b, L::COORD_Z, f.z);
    put(b, L::ROTATION_X, f.rotation_x);
    put_text(b, L::TRUCK_BRAND_ID, f.truck_brand_id);
    put_text(b, L::TRUCK_BRAND, f.truck_brand);
    put_text(b, L::TRUCK_ID, f.truck_id);
    put_text(b, L::TRUCK_NAME, f.truck_name);
    put_text(b, L::CARGO_ID, f.cargo_id);
    put_text(b, L::CARGO, f.cargo);
    put_text(b, L::CITY_DST_ID, f.city_dst_id);
    put_text(b, L::CITY_DST, f.city_dst);
    put_text(b, L::COMP_DST_ID, f.comp_dst_id);
    put_text(b, L::COMP_DST, f.comp_dst);
    put_text(b, L::CITY_SRC_ID, f.city_src_id);
    put_text(b, L::CITY_SRC, f.city_src);
    put_text(b, L::COMP_SRC_ID, f.comp_src_id);
    put_text(b, L::COMP_SRC, f.comp_src);
    put_text(b, L::JOB_MARKET, f.job_market, L::JOB_MARKET_SIZE);
    put(b, L::JOB_INCOME, f.job_income);
    put(b, L::CANCELLED_PENALTY, f.cancelled_penalty);
    put(b, L::DELIVERED_REVENUE, f.delivered_revenue);
    put(b, L::FERRY_PAY, f.ferry_pay);
    put(b, L::TRAIN_PAY, f.train_pay);
    b[L::ON_JOB] = f.on_job ? 1 : 0;
    const std::size_t stride = m_revision >= 12 ? L::TRAILER_STRIDE : L::TRAILER_STRIDE_REV10_11;
    for (std::size_t i = 0; i < L::TRAILER_COUNT; ++i) {
        const std::size_t at = L::TRAILERS + i * stride;
        const SimTrailer& t = f.trailer[i];
        b[at + L::TRAILER_ATTACHED] = t.attached ? 1 : 0;
        put(b, at + L::TRAILER_CARGO_DAMAGE, t.cargo_damage);
        put(b, at + L::TRAILER_WEAR_CHASSIS, t.wear_chassis);
        put(b, at + L::TRAILER_WEAR_WHEELS, t.wear_wheels);
        if (m_revision >= 12) put(b, at + L::TRAILER_WEAR_BODY, t.wear_body);
    }
    if (m_revision == 10) {
        for (int i = 0; i < 5; ++i) {
            if (m_pulse_frames[i] > 0 && --m_pulse_frames[i] == 0) b[event_offset(static_cast<SimEvent>(i))] = 0;
        }
    }
}

}  // namespace calvora::tools
