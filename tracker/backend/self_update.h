// Self-update: download the new executable beside the running one, check its Ed25519
// signature against the publisher key built into this tracker, write the swap script, start
// it and leave. The script waits, ends the old process, renames it to ".old", moves ".new"
// into its place, starts it, deletes ".old" and itself.
//
//   SelfUpdater updater(ctx, SelfUpdateConfig::for_running_program(), hooks);
//   updater.perform_auto_update(url, "7.6.0");   // UI thread
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app_context.h"

namespace calvora::tracker::backend {

// ---- The swap script ------------------------------------------------------------------------

// One list of steps, written for the platform's command interpreter.
enum class ScriptDialect {
    windows_cmd,  // update_swap.bat (CRLF), for a Windows build
    posix_sh,     // update_swap.sh (LF)
};

const char* update_swap_script_name(ScriptDialect dialect);
// `exe_path`: the running executable's absolute path; `pid`: its process id (the POSIX script
// ends exactly that process, and only while it still runs that executable).
std::string update_swap_script(ScriptDialect dialect, const std::string& exe_path, int pid);

// ---- Signatures -----------------------------------------------------------------------------

enum class SignatureCheck { ok, no_publisher_key, missing_signature, bad_signature };

// The publisher key this build was made with (hex, 64 digits), empty when none was given.
std::string built_in_update_public_key();
// `signature`: the raw 64-byte detached signature, nullopt when none could be fetched.
SignatureCheck verify_update_signature(const std::string& data, const std::optional<std::string>& signature,
                                       const std::string& public_key_hex);
// The error text of a failed check (shown after "Nu s-a putut efectua actualizarea:").
std::string signature_error_text(SignatureCheck result);

// ---- The download ---------------------------------------------------------------------------

struct Download {
    std::optional<std::string> body;  // nullopt on any failure
    std::string error;
};

inline constexpr const char* UPDATER_USER_AGENT = "CalvoraTrackerUpdater";

// No limit on the whole transfer: a large update on an ordinary line takes longer than any
// fixed time. A server that cannot be reached, or that sends slower than
// `low_speed_bytes_per_s` for `low_speed_time_s` in a row, is given up.
struct DownloadLimits {
    double connect_timeout_s = 15.0;
    long low_speed_bytes_per_s = 1024;
    long low_speed_time_s = 30;  // whole seconds, at least 1
};
inline constexpr DownloadLimits UPDATE_DOWNLOAD_LIMITS{};

// One GET on a connection of its own (not the pooled client) with the single header
// User-Agent "CalvoraTrackerUpdater". An error status, a transport failure, a body above
// `max_bytes` or an address that is not http(s) is a failure, its error a Romanian text for
// the driver.
Download download_file(const std::string& url, const DownloadLimits& limits, std::size_t max_bytes);

// ---- The updater ----------------------------------------------------------------------------

struct SelfUpdateConfig {
    std::filesystem::path executable;  // the running program
    int pid = 0;                       // its process id
    std::string public_key_hex;        // the publisher key
    ScriptDialect dialect = ScriptDialect::posix_sh;
    // Fetches a download address (the executable, then "<address>.sig").
    std::function<Download(const std::string& url, std::size_t max_bytes)> fetch;

    // This process: /proc/self/exe, getpid(), the built-in key, the real download.
    static SelfUpdateConfig for_running_program();
};

struct SelfUpdateHooks {
    std::function<void(bool force_tracking)> save_session_state;  // UI thread
    // Starts the script as a process that outlives the tracker; false when it cannot start.
    std::function<bool(const std::filesystem::path& script)> start_swap_script;
    // Destroys the main window and ends the process with this code; no closing sequence.
    std::function<void(int code)> quit_application;
};

// Starts `/bin/sh <script>` in a session of its own with no terminal and stdio on /dev/null.
bool start_detached_shell_script(const std::filesystem::path& script);

class SelfUpdater {
public:
    static constexpr std::size_t MAX_DOWNLOAD_BYTES = 512u * 1024u * 1024u;
    static constexpr std::size_t MAX_SIGNATURE_BYTES = 4096;

    SelfUpdater(AppContext& ctx, SelfUpdateConfig config, SelfUpdateHooks hooks);

    // True when the install folder lets the executable be replaced (a portable install);
    // false for a system package, which its package manager updates.
    bool can_replace_executable() const;

    // UI. Saves the job with tracking marked running, then downloads on a worker.
    void perform_auto_update(const std::string& download_url, const std::string& new_version);

    std::filesystem::path new_file() const;     // <executable>.new
    std::filesystem::path script_file() const;  // update_swap.sh / .bat beside the executable

private:
    void download_worker(const std::string& download_url, const std::string& new_version);
    void complete(const std::string& new_version);
    void fail(const std::string& error);

    AppContext& m_ctx;
    SelfUpdateConfig m_config;
    SelfUpdateHooks m_hooks;
};

}  // namespace calvora::tracker::backend
