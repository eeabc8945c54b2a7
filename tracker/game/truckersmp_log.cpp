/*
 * Finds the name of the server the player is on by reading client logs. truckersmp_server_name
 * goes through the candidate folders; for each, server_from_log_folder picks the newest log and
 * checks its age, read_last_lines fetches the end of it, and server_from_log_lines searches those
 * lines backwards. A step that finds nothing returns nullopt, and the walk goes on with the next
 * folder. The caller passes now in, and it must be on the same epoch scale as the file times.
 */
#include "game/truckersmp_log.h"

#include <cstdlib>
#include <algorithm>
#include <fstream>

#include "game/game_text.h"
#include "game/steam_folders.h"
#include "calvora/shared/shared_files.h"

namespace calvora::tracker::game {

namespace {

constexpr std::size_t TAIL_CHUNK = 64 * 1024;
constexpr std::size_t TAIL_LIMIT = 8 * 1024 * 1024;  // a line longer than this is not a log line

bool is_log_name(const std::string& name) {
    // Eight is the length of "log_.log", the shortest name that matches. Testing the size first
    // also keeps size() - 4 from wrapping below zero.
    return name.size() >= 8 && name.compare(0, 4, "log_") == 0 &&
           name.compare(name.size() - 4, 4, ".log") == 0;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    bool pending = false;  // characters since the last break
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied explicitly before the
            // next line is gathered.
            current.clear();
            pending = false;
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            current.push_back(c);
            pending = true;
        }
    }
    // A closing line break adds no empty last line: "a\nb\n" gives "a" and "b", while "a\n\nb"
    // keeps the empty line in the middle.
    if (pending) lines.push_back(std::move(current));
    return lines;
}

std::size_t count_breaks(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In a \r\n pair the \r is passed over and the \n counted, so the pair gives one break, as
        // in split_lines.
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++n;
    }
    return n;
}

}  // namespace

std::vector<fs::path> truckersmp_log_folders(const fs::path& home, const fs::path& data_home,
                                             const std::vector<fs::path>& steam_libraries) {
    std::vector<fs::path> out;
    // An empty base would turn these into paths relative to the working directory, so its folders
    // are left out instead.
    if (!home.empty()) {
        out.push_back(home / "Documents" / "TruckersMP");
        out.push_back(home / "Documents" / "ETS2MP");
    }
    if (!data_home.empty()) out.push_back(data_home / "TruckersMP");
    for (const auto& lib : steam_libraries) {
        for (int app : {ETS2_APP_ID, ATS_APP_ID}) {
            const fs::path user = lib / "steamapps" / "compatdata" / std::to_string(app) / "pfx" /
                                  "drive_c" / "users" / "steamuser";
            out.push_back(user / "Documents" / "TruckersMP");
            out.push_back(user / "Documents" / "ETS2MP");
            out.push_back(user / "AppData" / "Local" / "TruckersMP");
        }
    }
    return out;
}

std::vector<fs::path> truckersmp_log_folders() {
    const char* home_env = std::getenv("HOME");
    const fs::path home = home_env ? home_env : "";
    const char* data_env = std::getenv("XDG_DATA_HOME");
    // An empty variable counts as unset; ~/.local/share then takes its place, provided there is a
    // home.
    fs::path data_home = data_env && *data_env ? fs::path(data_env) : fs::path();
    if (data_home.empty() && !home.empty()) data_home = home / ".local" / "share";
    return truckersmp_log_folders(home, data_home, steam_library_folders(default_steam_roots(home)));
}

std::optional<std::string> server_from_log_lines(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (lower_text(*it).find("connected to server") == std::string::npos) continue;
        // Searches the original line, because lower_text would lose the capitals of the server
        // name and can shift positions.
        const std::size_t at = it->find("server");
        if (at == std::string::npos) continue;  // only "Server" with a capital S
        // Six is the length of "server". From "Connected to server: Simulation 1..." this leaves
        // ": Simulation 1...", which the steps below reduce to "Simulation 1".
        std::string rest = it->substr(at + 6);
        replace_all(rest, ":", "");
        replace_all(rest, "...", "");
        rest = trim_whitespace(rest);
        if (!rest.empty()) return rest;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> read_last_lines(const fs::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    // Read backwards chunk by chunk until the tail holds more breaks than lines wanted (so its
    // first, possibly partial line can be dropped) or the whole file is in. One spare break
    // covers a \r\n pair split across two chunks.
    std::vector<std::string> chunks;
    std::size_t breaks = 0, total = 0;
    std::streamoff start = size;
    // For 50 lines the loop goes on until 52 breaks are in. The limit is tested before each chunk,
    // so at most 128 chunks of 64 KiB are read.
    while (start > 0 && total < TAIL_LIMIT && breaks <= count + 1) {
        // The chunk nearest the start of the file may be shorter: 100000 bytes are read as 65536
        // and then 34464.
        const std::streamoff chunk = std::min<std::streamoff>(TAIL_CHUNK, start);
        start -= chunk;
        std::string part(static_cast<std::size_t>(chunk), '\0');
        in.seekg(start);
        // A short read, as when the file shrank after its size was taken, gives up rather than
        // returning lines with a gap.
        if (!in.read(part.data(), chunk)) return std::nullopt;
        breaks += count_breaks(part);
        total += part.size();
        chunks.push_back(std::move(part));
    }
    std::string tail;
    tail.reserve(total);
    // The chunks were collected from the end of the file backwards, so joining them in reverse
    // restores the file's order.
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) tail += *it;
    // Decoding waits until the chunks are joined, so that a character split between two of them
    // stays whole.
    std::vector<std::string> lines = split_lines(drop_invalid_utf8(tail));
    if (start > 0 && !lines.empty()) lines.erase(lines.begin());  // cut mid-line
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
    return lines;
}

std::optional<std::string> server_from_log_folder(const fs::path& folder, double now) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    fs::path newest;
    double newest_time = 0.0;
    for (const fs::path& dir : {folder, folder / "logs"}) {
        fs::directory_iterator it(dir, ec), end;
        // A folder that cannot be opened, such as an absent logs/, sets ec and is skipped; an
        // error midway ends that folder's scan but keeps the newest log found so far.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code fe;
            if (!is_log_name(it->path().filename().string()) || !it->is_regular_file(fe)) continue;
            const auto t = it->last_write_time(fe);
            // A file that disappears between being listed and being asked for its time is left
            // out.
            if (fe) continue;
            const double seconds = shared::epoch_seconds(t);
            // The first usable log is taken whatever its time. Later ones must be strictly newer,
            // across both folders, so a tie keeps the earlier find.
            if (newest.empty() || seconds > newest_time) {
                newest = it->path();
                newest_time = seconds;
            }
        }
        ec.clear();
    }
    // An age of exactly 300 s is already too old.
    if (newest.empty() || now - newest_time >= LOG_MAX_AGE_SECONDS) return std::nullopt;
    const auto lines = read_last_lines(newest, LOG_TAIL_LINES);
    if (!lines) return std::nullopt;
    return server_from_log_lines(*lines);
}

std::string truckersmp_server_name(const std::vector<fs::path>& folders, double now) {
    std::string name = "TruckersMP";
    for (const auto& folder : folders) {
        // There is no early exit, because a later folder must be able to replace the name found so
        // far.
        if (auto server = server_from_log_folder(folder, now)) name = "TruckersMP [" + *server + "]";
    }
    return name;
}

}  // namespace calvora::tracker::game
