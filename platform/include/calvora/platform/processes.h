// Process list, processes held for signalling, and loaded modules, from /proc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvora::platform {

// What tells a process from a later one that is given the same pid: the pid and the time the
// process started (clock ticks after boot). A pid comes round again only after the whole pid
// range was handed out, never within the same tick.
struct ProcessIdentity {
    int pid = 0;
    std::uint64_t start_time = 0;
    bool operator==(const ProcessIdentity&) const = default;
};

struct ProcessInfo {
    int pid = 0;
    std::string image_name;  // lower case: last component of argv[0] (split at / and \), else comm
    std::string exe_path;    // /proc/<pid>/exe target, empty when unreadable
    std::uint64_t start_time = 0;

    ProcessIdentity identity() const { return {pid, start_time}; }
};

// The image name rule on its own, for tests and for callers holding raw values.
std::string image_name_from(const std::string& argv0, const std::string& comm);

// The truck simulator's image names: native "eurotrucks2" and "amtrucks", and the Windows
// "eurotrucks2.exe" and "amtrucks.exe" that only Wine/Proton runs on Linux.
bool is_game_image(const std::string& image_name);
bool is_proton_game_image(const std::string& image_name);

// nullopt when /proc cannot be read at all.
std::optional<std::vector<ProcessInfo>> list_processes();

// True when `image_name` is exactly our program `program` ("calvora_tracker", "cabphone"),
// with or without ".exe", in any case. Never a substring match.
bool is_program_image(const std::string& image_name, const std::string& program);

// The identity of the process that has `pid` now; nullopt when there is none.
std::optional<ProcessIdentity> process_identity(int pid);
// "<pid> <start time>", the form kept in files, and back (nullopt for anything else).
std::string format_identity(const ProcessIdentity& who);
std::optional<ProcessIdentity> parse_identity(std::string_view text);

// A process that may be signalled: held so that a signal reaches that process or nothing.
class HeldProcess {
public:
    virtual ~HeldProcess() = default;
    virtual ProcessIdentity identity() const = 0;
    // False once the process has ended (a zombie has ended).
    virtual bool running() = 0;
    // SIGTERM, then SIGKILL when it is still running after `grace_ms`. False when it could not
    // be signalled (it had ended already).
    virtual bool terminate(int grace_ms) = 0;
};

// A process held through a pidfd, which names that process for good: after it ends, a signal
// fails instead of reaching whatever program is given its pid next.
class ProcessHandle final : public HeldProcess {
public:
    // A handle on `who` only while the process with that pid is the one that started at
    // `who.start_time`, runs for this user and, when `program` is given, runs our program of
    // that name (is_program_image). Never this process, init or a process group. Null otherwise.
    static std::unique_ptr<ProcessHandle> open(const ProcessIdentity& who, const std::string& program = {});
    ~ProcessHandle() override;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    ProcessIdentity identity() const override { return m_identity; }
    bool running() override;
    bool terminate(int grace_ms) override;

private:
    ProcessHandle(int pidfd, const ProcessIdentity& who) : m_fd(pidfd), m_identity(who) {}
    bool wait_for_end(int ms);

    int m_fd;
    ProcessIdentity m_identity;
};

// True while a process has this pid and has not ended. A look only: a pid is never enough to
// signal a process (see ProcessHandle).
bool process_alive(int pid);

// True when the process runs in a Flatpak sandbox: its own file tree holds /.flatpak-info.
// False also when that tree cannot be looked into.
bool process_in_flatpak(int pid);

// File names (last path component, lower case) of the files mapped by the process.
std::vector<std::string> loaded_modules(int pid);

int current_pid();

// True for the system administrator account (root), which some components refuse to run as.
bool running_as_administrator();

}  // namespace calvora::platform
