// Writes the telemetry block the way the plugin does: each game call lands in the block as it
// arrives, with no lock and no "frame complete" mark.
#include "shm_writer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace calvora::tools {

namespace L = platform::telemetry_layout;

namespace {

// The number of bytes written follows from T, so the argument's type must match the field's width.
// That is why literals are passed with an explicit type. memcpy also works at offsets that are not
// aligned for T.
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
    // The tail must be zero as well: "Oslo" over a field holding "Oslo1" matches in its first 4
    // bytes, but the leftover "1" makes it a change.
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

// Where each of the frame's texts goes in the block.
using FrameText = std::pair<std::size_t, std::string SimFrame::*>;
// Each entry pairs an offset with a pointer to a SimFrame member, read as f.*text, so one loop can
// write the whole group.
constexpr FrameText TRUCK_TEXTS[] = {{L::TRUCK_BRAND_ID, &SimFrame::truck_brand_id},
                                     {L::TRUCK_BRAND, &SimFrame::truck_brand},
                                     {L::TRUCK_ID, &SimFrame::truck_id},
                                     {L::TRUCK_NAME, &SimFrame::truck_name}};
constexpr FrameText JOB_TEXTS[] = {
    {L::CARGO_ID, &SimFrame::cargo_id},       {L::CARGO, &SimFrame::cargo},
    {L::CITY_DST_ID, &SimFrame::city_dst_id}, {L::CITY_DST, &SimFrame::city_dst},
    {L::COMP_DST_ID, &SimFrame::comp_dst_id}, {L::COMP_DST, &SimFrame::comp_dst},
    {L::CITY_SRC_ID, &SimFrame::city_src_id}, {L::CITY_SRC, &SimFrame::city_src},
    {L::COMP_SRC_ID, &SimFrame::comp_src_id}, {L::COMP_SRC, &SimFrame::comp_src}};

}  // namespace

TelemetryShmWriter::TelemetryShmWriter(std::string name, std::uint32_t revision, std::uint32_t game, StepHook hook)
    : m_name(std::move(name)), m_revision(revision), m_hook(std::move(hook)) {
    m_block = std::make_unique<SharedBlock>(m_name, L::BLOCK_SIZE);
    m_linked = true;
    m_map = m_block->data();
    // A fresh start: the plugin starts paused, with nothing but the header until the first frames.
    m_map[L::PAUSED] = 1;
    // Clears what a taken-over block still holds between the paused flag's area and the header;
    // the second memset clears from just after the 4-byte game field to the block's end.
    std::memset(m_map + L::TIME, 0, L::REVISION - L::TIME);
    put<std::uint32_t>(m_map, L::REVISION, revision);
    put<std::uint32_t>(m_map, L::GAME_MAJOR, 1);
    put<std::uint32_t>(m_map, L::GAME_MINOR, game == 2 ? 5 : 18);  // the SDK's version, not the patch
    put<std::uint32_t>(m_map, L::GAME, game);
    std::memset(m_map + L::GAME + 4, 0, L::BLOCK_SIZE - (L::GAME + 4));
    // Set after the header and the clearing, so in a newly created block the flag does not
    // announce a header that is still empty.
    m_map[L::SDK_ACTIVE] = 1;
    step("start.header");
}

TelemetryShmWriter::~TelemetryShmWriter() {
    // m_map is null only after crash(), when the block must be left as it is. After shutdown() or
    // remove() the call below returns at once.
    if (!m_map) return;
    shutdown();
}

void TelemetryShmWriter::step(std::string_view name) {
    if (m_hook) m_hook(name);
}

void TelemetryShmWriter::remove() {
    if (m_linked) m_block->unlink();
    m_linked = false;
}

void TelemetryShmWriter::shutdown() {
    // Also returns after remove(): once the name is gone, the contents are left as they were.
    if (!m_linked) return;
    unsigned char* b = m_map;
    b[L::SDK_ACTIVE] = 0;
    // The fields are zeroed in two loops by width, 4 bytes here and 8 bytes for the timestamps
    // below.
    for (std::size_t at : {L::REVISION, L::GAME_MAJOR, L::GAME_MINOR, L::GAME, L::TIME_ABS})
        put<std::uint32_t>(b, at, 0);
    for (std::size_t at : {L::TIME, L::SIMULATED_TIME, L::RENDER_TIME}) put<std::uint64_t>(b, at, 0);
    step("shutdown.header");
    remove();
    step("shutdown.unlink");
}

void TelemetryShmWriter::crash() {
    if (!m_map) return;
    // Unmaps without calling unlink() or clearing any flag. With m_map null the writing calls must
    // not be used any more, as they write through it unchecked.
    m_block.reset();
    m_map = nullptr;
    m_linked = false;  // still linked, but no longer ours to remove
    step("crash");
}

void TelemetryShmWriter::set_sdk_active(bool active) { m_map[L::SDK_ACTIVE] = active ? 1 : 0; }

void TelemetryShmWriter::fire(SimEvent event) {
    const std::size_t at = event_offset(event);
    if (m_revision == 10) {
        m_map[at] = 1;
        // Counted down in frame_end(). Firing again during a pulse starts the count afresh at 10.
        m_pulse_frames[static_cast<int>(event)] = 10;
    } else {
        // Only the change carries meaning: 0 becomes 1, the next event makes it 0 again. Two
        // events between a reader's looks cancel out.
        m_map[at] = m_map[at] ? 0 : 1;
    }
}

void TelemetryShmWriter::configure_truck(const SimFrame& f) {
    for (const auto& [at, text] : TRUCK_TEXTS) put_text(m_map, at, f.*text);
    put(m_map, L::FUEL_CAPACITY, f.fuel_capacity);
    step("config.truck");
}

// Cargo damage is not part of this; it arrives with the channel values.
void TelemetryShmWriter::configure_job(const SimFrame& f) {
    for (const auto& [at, text] : JOB_TEXTS) put_text(m_map, at, f.*text);
    put_text(m_map, L::JOB_MARKET, f.job_market, L::JOB_MARKET_SIZE);
    put(m_map, L::JOB_INCOME, f.job_income);
    put(m_map, L::PLANNED_DISTANCE_KM, f.planned_distance_km);
    m_map[L::CARGO_LOADED] = f.cargo_loaded ? 1 : 0;
    m_map[L::ON_JOB] = f.on_job ? 1 : 0;
    step("config.job");
}

void TelemetryShmWriter::configure_empty_job() {
    m_map[L::ON_JOB] = 0;
    fire(SimEvent::Finished);
    step("config.job_empty");
}

void TelemetryShmWriter::configure_trailer(std::size_t slot) {
    // Must be the same choice as in write_channels(), or the wrong bytes are zeroed. `slot` is not
    // checked and has to be below TRAILER_COUNT.
    const std::size_t stride = m_revision >= 12 ? L::TRAILER_STRIDE : L::TRAILER_STRIDE_REV10_11;
    std::memset(m_map + L::TRAILERS + slot * stride, 0, stride);
    step("config.trailer");
}

void TelemetryShmWriter::set_paused(bool paused) {
    // frame_start() reads this to decide whether simulation time moves, so a pause change has to
    // come before it.
    m_paused = paused;
    m_map[L::PAUSED] = paused ? 1 : 0;
    step("frame.paused");
}

void TelemetryShmWriter::frame_start(std::uint64_t elapsed_us) {
    m_render_us += elapsed_us;
    // With 50,000 us per frame, one paused and one running frame give a render time of 100,000 and
    // a simulation time of 50,000.
    if (!m_paused) m_simulation_us += elapsed_us;
    put<std::uint64_t>(m_map, L::TIME, m_simulation_us);
    put<std::uint64_t>(m_map, L::SIMULATED_TIME, m_simulation_us);
    put<std::uint64_t>(m_map, L::RENDER_TIME, m_render_us);
    step("frame.start");
}

// An empty text zeroes its whole field. onJob is not touched here; the job configuration calls set
// it. The next write_channels() puts the frame's own cargo damage back over the zero.
void TelemetryShmWriter::wipe_job() {
    for (const auto& [at, text] : JOB_TEXTS) put_text(m_map, at, std::string());
    put_text(m_map, L::JOB_MARKET, std::string(), L::JOB_MARKET_SIZE);
    put<std::uint64_t>(m_map, L::JOB_INCOME, 0);
    put<std::uint32_t>(m_map, L::PLANNED_DISTANCE_KM, 0);
    put<float>(m_map, L::CARGO_DAMAGE, 0.0f);
    m_map[L::CARGO_LOADED] = 0;
}

// Names no step itself, because its two callers report different ones.
void TelemetryShmWriter::put_delivered_figures(const DeliveryFigures& d) {
    put(m_map, L::DELIVERED_REVENUE, d.revenue);
    put(m_map, L::DELIVERED_XP, d.xp);
    put(m_map, L::DELIVERED_CARGO_DAMAGE, d.cargo_damage);
    put(m_map, L::DELIVERED_DISTANCE_KM, d.distance_km);
    put(m_map, L::DELIVERED_TIME, d.time_min);
}

void TelemetryShmWriter::write_delivered_figures(const DeliveryFigures& figures) {
    put_delivered_figures(figures);
    step("figures");
}

// The order matters to readers: at "event.flip" the flags have changed while the old job and the
// previous delivery's figures still stand, and at "event.wipe" the job is gone but the new figures
// have not arrived.
void TelemetryShmWriter::job_delivered(const DeliveryFigures& figures) {
    fire(SimEvent::Delivered);
    fire(SimEvent::Finished);
    step("event.flip");
    wipe_job();
    step("event.wipe");
    put_delivered_figures(figures);
    step("event.figures");
}

// Same order as a delivery, but only the penalty is written; the delivered figures keep their
// earlier values.
void TelemetryShmWriter::job_cancelled(std::int64_t penalty) {
    fire(SimEvent::Cancelled);
    fire(SimEvent::Finished);
    step("event.flip");
    wipe_job();
    step("event.wipe");
    put(m_map, L::CANCELLED_PENALTY, penalty);
    step("event.figures");
}

// Leaves the job and jobFinished alone, since a crossing does not end a job. An event other than
// Train has its pay written to the ferry field, so pass only Ferry or Train.
void TelemetryShmWriter::transport(SimEvent ferry_or_train, std::int64_t pay) {
    fire(ferry_or_train);
    step("event.flip");
    put(m_map, ferry_or_train == SimEvent::Train ? L::TRAIN_PAY : L::FERRY_PAY, pay);
    step("event.figures");
}

void TelemetryShmWriter::write_channels(const SimFrame& f) {
    unsigned char* b = m_map;
    put(b, L::TIME_ABS, f.time_abs);
    put(b, L::GEAR, f.gear);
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
    put(b, L::CARGO_DAMAGE, f.cargo_damage);
    put(b, L::COORD_X, f.x);
    put(b, L::COORD_Y, f.y);
    put(b, L::COORD_Z, f.z);
    put(b, L::ROTATION_X, f.rotation_x);
    const std::size_t stride = m_revision >= 12 ? L::TRAILER_STRIDE : L::TRAILER_STRIDE_REV10_11;
    // Every slot is written, attached or not, so the zeros from configure_trailer() last only
    // until this point.
    for (std::size_t i = 0; i < L::TRAILER_COUNT; ++i) {
        const std::size_t at = L::TRAILERS + i * stride;
        const SimTrailer& t = f.trailer[i];
        b[at + L::TRAILER_ATTACHED] = t.attached ? 1 : 0;
        put(b, at + L::TRAILER_CARGO_DAMAGE, t.cargo_damage);
        put(b, at + L::TRAILER_WEAR_CHASSIS, t.wear_chassis);
        put(b, at + L::TRAILER_WEAR_WHEELS, t.wear_wheels);
        if (m_revision >= 12) put(b, at + L::TRAILER_WEAR_BODY, t.wear_body);
    }
    step("frame.channels");
}

void TelemetryShmWriter::frame_end() {
    if (m_revision == 10) {
        for (int i = 0; i < 5; ++i) {
            // A pulse fired before this frame's end counts this frame: 10 drops to 9 here, and the
            // tenth call reaches 0 and clears the flag. The index is the SimEvent value, so the
            // array size and the 5 must follow that enum.
            if (m_pulse_frames[i] > 0 && --m_pulse_frames[i] == 0) m_map[event_offset(static_cast<SimEvent>(i))] = 0;
        }
    }
    step("frame.end");
}

void TelemetryShmWriter::write(const SimFrame& f) {
    configure_truck(f);
    configure_job(f);
    // m_paused starts true like the block's flag, so a first frame that is paused writes nothing
    // here and a running one clears the flag before time is added.
    if (f.paused != m_paused) set_paused(f.paused);
    frame_start(50'000);
    if (!f.paused) write_channels(f);
    frame_end();
}

}  // namespace calvora::tools
