// A scripted drive: a JSON timeline of truck states, job changes and game events, played into
// the telemetry block call by call as the game feeds the plugin.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shm_writer.h"

namespace calvora::tools {

// A scenario file that cannot be played; what() names the file, the step and the key.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stops the writer right after the named writer step (one of STEP_NAMES) until a file exists.
struct ScenarioHold {
    std::string at;
    std::string until_file;
};

struct ScenarioStep {
    double duration = 0.0;
    // Ends the step early once this file exists (a test's signal to go on); `duration` is then
    // the longest it lasts.
    std::string until_file;
    std::optional<ScenarioHold> hold;
    nlohmann::json changes;  // the step's keys other than "duration", "until_file", "hold"; checked
};

struct Scenario {
    std::string name;
    std::string description;
    std::uint32_t revision = 12;
    double rate_hz = 20.0;
    double game_minutes_per_second = 0.25;
    double loading_s = 1.0;  // after a start, only the render time moves for this long
    double exit_s = 0.5;     // after a normal exit, the game process lives on for this long
    nlohmann::json start;    // initial truck state, same keys as a step
    std::vector<ScenarioStep> steps;

    double total_seconds() const;
};

Scenario parse_scenario(const nlohmann::json& doc, const std::string& origin = "scenario");
Scenario load_scenario_file(const std::string& path);

// What the player asks of the world outside the block at a step boundary.
enum class GameChange { None, Stop, Start, Crash };

// Plays a scenario frame by frame: begin_step(i) at each step's start (it applies the step's
// changes and queues its configuration and gameplay events), then per frame tick(dt) and
// publish(writer, dt), which writes the frame in the game's order. A player starts as a freshly
// started game: loading first, then its truck, job and trailer configuration.
class ScenarioPlayer {
public:
    explicit ScenarioPlayer(const Scenario& scenario);

    // Back to the scenario's start, the game just started.
    void reset();
    // Game changes the player's own state follows (None when the game already is that way).
    GameChange begin_step(std::size_t index);
    // Moves the truck and the game clock; nothing moves while paused, loading or not running.
    void tick(double dt);
    // One frame: configuration events, paused flag, frame start, gameplay events, channel values
    // (not while paused), frame end. While loading, only the frame's start and end.
    void publish(TelemetryShmWriter& writer, double dt);

    const SimFrame& frame() const { return m_frame; }
    bool game_running() const { return m_running; }
    bool loading() const { return m_running && m_loading_left > 0; }

private:
    enum class JobConfig { None, Job, Empty };
    enum class Gameplay { None, Delivered, Cancelled, Ferry, Train };

    void apply(const nlohmann::json& changes, GameChange* game);
    void apply_event(const nlohmann::json& changes);
    void game_started();
    void clear_pending();

    const Scenario& m_scenario;
    SimFrame m_frame;
    double m_speed_ms = 0.0;
    double m_heading_deg = 0.0;
    double m_game_minutes = 0.0;
    bool m_auto_rpm = true;
    bool m_running = true;
    double m_loading_left = 0.0;
    bool m_paused_written = true;  // the block's paused flag: true from the plugin's start
    // Waiting for the next frame:
    bool m_send_truck = false, m_send_trailer = false;
    JobConfig m_job_config = JobConfig::None;
    Gameplay m_event = Gameplay::None;
    DeliveryFigures m_figures;
    std::int64_t m_amount = 0;  // the cancel penalty or the ferry/train pay
    std::optional<DeliveryFigures> m_old_figures;
};

}  // namespace calvora::tools
