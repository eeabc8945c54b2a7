// Process list from /proc, processes held by pidfd and signalled through it, mapped files as
// loaded modules.
#include "calvora/platform/processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <unordered_set>

// The pidfd calls by number: older C libraries have no wrappers (Linux 5.3 and later).
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace calvora::platform {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Last path component, splitting at both separators (Wine puts a Windows path in argv[0]).
std::string last_component(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string out;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, static_cast<std::size_t>(in.gcount()));
        if (out.size() > (1u << 20)) break;  // argv can be long; the first entry is all we need
    }
    return out;
}

// The fields of /proc/<pid>/stat after "pid (comm)": comm may hold spaces and parentheses, so
// they start after the last ')'. The first one is field 3, the state.
std::vector<std::string> stat_fields(int pid) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos) return out;
    std::istringstream in(stat.substr(close + 1));
    for (std::string f; in >> f;) out.push_back(std::move(f));
    return out;
}

constexpr std::size_t STATE_FIELD = 0;        // field 3
constexpr std::size_t START_TIME_FIELD = 19;  // field 22, clock ticks after boot

std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> start_time_of(const std::vector<std::string>& fields) {
    if (fields.size() <= START_TIME_FIELD) return std::nullopt;
    return parse_number(fields[START_TIME_FIELD]);
}

bool is_zombie(int pid) {
    const auto fields = stat_fields(pid);
    return !fields.empty() && fields[STATE_FIELD] == "Z";
}

// argv[0] and comm of /proc/<pid>; both empty when the process is gone.
std::string image_name_of(const std::string& base, bool& gone) {
    const std::string cmdline = read_small_file(base + "/cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    std::string comm = read_small_file(base + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    gone = argv0.empty() && comm.empty();
    return image_name_from(argv0, comm);
}

bool owned_by_us(int pid) {
    struct stat st{};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

bool pidfd_signal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u) == 0; }

}  // namespace

std::string image_name_from(const std::string& argv0, const std::string& comm) {
    std::string name = last_component(argv0);
    if (name.empty()) name = comm;
    return lower(name);
}

bool is_game_image(const std::string& image_name) {
    return image_name == "eurotrucks2" || image_name == "amtrucks" || is_proton_game_image(image_name);
}

bool is_proton_game_image(const std::string& image_name) {
    return image_name == "eurotrucks2.exe" || image_name == "amtrucks.exe";
}

std::optional<std::vector<ProcessInfo>> list_processes() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::nullopt;
    std::vector<ProcessInfo> out;
    while (const dirent* ent = ::readdir(dir)) {
        const std::string name = ent->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        const std::string base = "/proc/" + name;
        ProcessInfo info;
        info.pid = std::stoi(name);
        bool gone = false;
        info.image_name = image_name_of(base, gone);
        if (gone) continue;  // gone between readdir and read
        info.start_time = start_time_of(stat_fields(info.pid)).value_or(0);
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(base + "/exe", ec);
        if (!ec) info.exe_path = exe.string();
        out.push_back(std::move(info));
    }
    ::closedir(dir);
    return out;
}

bool is_program_image(const std::string& image_name, const std::string& program) {
    const std::string image = lower(image_name);
    const std::string prog = lower(program);
    return !prog.empty() && (image == prog || image == prog + ".exe");
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    return !is_zombie(pid);
}

std::optional<ProcessIdentity> process_identity(int pid) {
    if (pid <= 0) return std::nullopt;
    const auto start = start_time_of(stat_fields(pid));
    if (!start) return std::nullopt;
    return ProcessIdentity{pid, *start};
}

std::string format_identity(const ProcessIdentity& who) {
    return std::to_string(who.pid) + " " + std::to_string(who.start_time);
}

std::optional<ProcessIdentity> parse_identity(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto pid = parse_number(text.substr(0, space));
    const auto start = parse_number(text.substr(space + 1));
    if (!pid || !start || *pid > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return ProcessIdentity{static_cast<int>(*pid), *start};
}

std::unique_ptr<ProcessHandle> ProcessHandle::open(const ProcessIdentity& who, const std::string& program) {
    // pid 0 and -1 would name whole groups; never init or ourselves either.
    if (who.pid <= 1 || who.pid == ::getpid()) return nullptr;
    const int fd = pidfd_open(who.pid);
    if (fd < 0) return nullptr;
    std::unique_ptr<ProcessHandle> handle(new ProcessHandle(fd, who));
    // The pidfd holds the process that had the pid when it was opened. The checks read /proc by
    // pid, so they are about that process only if it is still running afterwards: were it gone,
    // they might have read a newer process given the same pid.
    if (start_time_of(stat_fields(who.pid)) != who.start_time || !owned_by_us(who.pid)) return nullptr;
    if (!program.empty()) {
        bool gone = false;
        if (!is_program_image(image_name_of("/proc/" + std::to_string(who.pid), gone), program)) return nullptr;
    }
    if (!handle->running()) return nullptr;
    return handle;
}

ProcessHandle::~ProcessHandle() { ::close(m_fd); }

bool ProcessHandle::running() { return !wait_for_end(0); }

// True once the process has ended (the pidfd turns readable), waiting up to `ms` for it.
bool ProcessHandle::wait_for_end(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // a handle that cannot be asked signals nothing anyway
    }
}

bool ProcessHandle::terminate(int grace_ms) {
    if (!pidfd_signal(m_fd, SIGTERM)) return false;
    if (wait_for_end(grace_ms)) return true;
    return pidfd_signal(m_fd, SIGKILL) || errno == ESRCH;
}

std::vector<std::string> loaded_modules(int pid) {
    std::vector<std::string> out;
    if (pid <= 0) return out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::unordered_set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        // address perms offset dev inode [path]; the path may contain spaces.
        std::istringstream fields(line);
        std::string skip;
        for (int i = 0; i < 5 && fields >> skip; ++i) {
        }
        std::string path;
        std::getline(fields >> std::ws, path);
        if (path.empty() || path[0] != '/') continue;  // [heap], [stack], anonymous maps
        static const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        std::string module = lower(last_component(path));
        if (!module.empty() && seen.insert(module).second) out.push_back(std::move(module));
    }
    return out;
}

bool process_in_flatpak(int pid) {
    if (pid <= 0) return false;
    struct stat st{};
    return ::lstat(("/proc/" + std::to_string(pid) + "/root/.flatpak-info").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int current_pid() { return static_cast<int>(::getpid()); }

bool running_as_administrator() { return ::geteuid() == 0; }

}  // namespace calvora::platform
