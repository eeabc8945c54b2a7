// Process list from /proc, ending processes by signal, mapped files as loaded modules.
#include "calvora/platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>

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

bool is_zombie(int pid) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) S ...": comm may hold spaces and parentheses, so look after the last ')'.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

std::string image_name_from(const std::string& argv0, const std::string& comm) {
    std::string name = last_component(argv0);
    if (name.empty()) name = comm;
    return lower(name);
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
        std::string cmdline = read_small_file(base + "/cmdline");
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        std::string comm = read_small_file(base + "/comm");
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
        if (argv0.empty() && comm.empty()) continue;  // gone between readdir and read
        info.image_name = image_name_from(argv0, comm);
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

bool kill_process(int pid, int grace_ms) {
    // pid 0 and -1 would signal whole groups; never signal ourselves or init either.
    if (pid <= 1 || pid == ::getpid()) return false;
    if (::kill(pid, SIGTERM) != 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(grace_ms, 0));
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= end) {
            if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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

int current_pid() { return static_cast<int>(::getpid()); }

bool running_as_administrator() { return ::geteuid() == 0; }

}  // namespace calvora::platform
