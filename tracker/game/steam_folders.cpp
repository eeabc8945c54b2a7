/*
 * Works out which Steam library folders exist. The default roots come from the home folder;
 * steam_library_folders takes such roots, reads each one's libraryfolders.vdf through
 * read_utf8_lossy, has parse_library_folders pull out the paths, and merges everything into one
 * ordered list. Nothing is cached, so each call looks at the disk again. The UTF-8 filter serves
 * the log reader as well.
 */
#include "game/steam_folders.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "game/game_text.h"

namespace calvora::tracker::game {

namespace {

bool exists_dir(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    // Bounds for the second byte only. Some lead bytes narrow them to shut out overlong forms,
    // surrogates and values above U+10FFFF: after E0 the lower bound is A0, so E0 80 80 is
    // refused.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong two-byte forms, so they fall through to the 0 below.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads that follow: a sequence cut off by the end of the text is refused
    // without reading past it.
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return len;
}

}  // namespace

std::vector<fs::path> default_steam_roots(const fs::path& home) {
    if (home.empty()) return {};
    const fs::path flatpak = home / ".var" / "app" / FLATPAK_STEAM_APP_ID;
    return {home / ".steam" / "steam", home / ".local" / "share" / "Steam", flatpak / ".local" / "share" / "Steam",
            flatpak / ".steam" / "steam"};
}

std::vector<fs::path> default_steam_roots() {
    const char* home = std::getenv("HOME");
    // Without HOME the path is empty, which gives an empty list rather than paths relative to the
    // working directory.
    return default_steam_roots(home ? fs::path(home) : fs::path());
}

std::vector<fs::path> parse_library_folders(const std::string& vdf_text) {
    std::vector<fs::path> out;
    std::size_t start = 0;
    // After the last line start is size() + 1, which ends the loop. A final empty line, as after a
    // closing line break, is dropped by the "path" test.
    while (start <= vdf_text.size()) {
        std::size_t end = vdf_text.find('\n', start);
        if (end == std::string::npos) end = vdf_text.size();
        std::string line = vdf_text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lower_text(line).find("\"path\"") == std::string::npos) continue;
        std::vector<std::string> pieces;
        std::size_t from = 0;
        for (std::size_t q; (q = line.find('"', from)) != std::string::npos; from = q + 1) {
            pieces.push_back(line.substr(from, q - from));
        }
        // The text after the last quote is a piece too, so a value whose closing quote is missing
        // still arrives as the fourth piece.
        pieces.push_back(line.substr(from));
        // The line "path" "/games/steam" splits into an empty piece, path, a space, /games/steam
        // and an empty piece, so index 3 is the value.
        if (pieces.size() < 4) continue;
        std::string folder = pieces[3];
        replace_all(folder, "\\\\", "\\");
        out.emplace_back(folder);
    }
    return out;
}

std::vector<fs::path> steam_library_folders(const std::vector<fs::path>& steam_roots) {
    std::vector<fs::path> out;
    const auto add = [&](const fs::path& p) {
        const bool seen = std::any_of(out.begin(), out.end(),
                                      [&](const fs::path& q) { return q.native() == p.native(); });
        // Existence is tested here for roots and libraries alike, and a library entry that repeats
        // its root with the same spelling adds nothing.
        if (!seen && exists_dir(p)) out.push_back(p);
    };
    for (const auto& root : steam_roots) {
        add(root);
        const fs::path vdf = root / "steamapps" / "libraryfolders.vdf";
        std::error_code ec;
        if (!exists_dir(root) || !fs::is_regular_file(vdf, ec)) continue;
        for (const auto& lib : parse_library_folders(read_utf8_lossy(vdf))) add(lib);
    }
    return out;
}

std::string drop_invalid_utf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            // Skips just one byte and tries again at the next, so good text after a broken
            // sequence survives: the bytes E2 41 give "A".
            ++i;
            continue;
        }
        out.append(bytes, i, len);
        i += len;
    }
    return out;
}

std::string read_utf8_lossy(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return drop_invalid_utf8(bytes);
}

}  // namespace calvora::tracker::game
