// The two files through which the tracker feeds the phone companion, phone_telemetry.json and
// phone_identity.json, each kept in the program folder and in the temporary folder.
//
// API (CompanionFiles, owned by the application object, one per tracker):
//   CompanionFiles(AppContext&, CompanionFilesHooks)
//   sync_hud_overlay()            UI thread. Full sync: both files in both folders, then the HUD
//                                 gets the HUD feed through hooks.update_hud. Does nothing while
//                                 hooks.hud_exists() says there is no HUD yet.
//   push_phone_telemetry(args)    any thread. The telemetry file only, at most once per 0.1 s
//                                 (dropped, not deferred); given values replace the state's.
//   telemetry_record(args, fast) / identity_record()   the records as written (tests, bench).
// All writes of both files and the throttle share one lock; the HUD is called outside it.
// Files are replaced whole in one step (TransientFileWriter), so readers never see half a file
// or none; the modification time of each copy moves forward at every write, because the
// companion notices changes by it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "calvora/shared/json_writers.h"
#include "core/app_context.h"
#include "overlay/hud_feed.h"
#include "overlay/hud_view.h"
#include "overlay/transient_file_writer.h"

namespace calvora::tracker::overlay {

struct CompanionFilesHooks {
    // Whether the HUD object exists yet (the full sync waits for it).
    std::function<bool()> hud_exists = [] { return true; };
    // The HUD's update_data with the HUD feed (called on the UI thread, without the lock).
    std::function<void(const HudData&)> update_hud = [](const HudData&) {};
    // detect_game_and_mode().game_mode; nullopt when the member is missing.
    GameModeFn game_mode = [] { return std::optional<std::string>(); };
};

// The eleven optional values of push_phone_telemetry; an absent one comes from the state.
struct PhoneTelemetryArgs {
    std::optional<double> speed = {};
    std::optional<std::string> gear = {};
    std::optional<double> fuel = {}, fuel_cap = {}, damage = {};
    // Wear: engine, transmission, cabin, chassis, wheels, trailer.
    std::optional<double> we = {}, wt = {}, wc = {}, wch = {}, ww = {}, wtr = {};
};

using shared::round1;

// Identical phone telemetry is written again after this long (the phone takes a file older
// than 2.5 s as stale).
inline constexpr double PHONE_SAME_TEXT_REWRITE_S = 1.0;
// The phone reads the newer of the two telemetry copies. The temporary folder's copy (in memory
// on most desktops) takes every fast write; the program folder's, on disk, where each write makes
// and drops an inode, at most this often, unless the temporary copy could not be written.
inline constexpr double PHONE_PROGRAM_COPY_EVERY_S = 1.0;

class CompanionFiles {
public:
    CompanionFiles(AppContext& ctx, CompanionFilesHooks hooks);

    void sync_hud_overlay();
    void push_phone_telemetry(const PhoneTelemetryArgs& args = {});

    // nullopt when a value cannot be read as a number (then nothing is written).
    std::optional<nlohmann::ordered_json> telemetry_record(const PhoneTelemetryArgs& args, bool fast) const;
    nlohmann::ordered_json identity_record() const;

private:
    AppContext& m_ctx;
    CompanionFilesHooks m_hooks;
    std::mutex m_write_lock;  // every write of both files, and the throttle
    std::optional<double> m_last_push;  // monotonic time of the last accepted fast write
    std::string m_last_phone_text;      // the fast file's last content, and when it was written
    double m_last_phone_write = 0.0;
    std::optional<double> m_last_program_copy;  // when the program folder's copy was last written
    TransientFileWriter m_writer;  // under m_write_lock
};

}  // namespace calvora::tracker::overlay
