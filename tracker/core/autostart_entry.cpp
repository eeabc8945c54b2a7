// The autostart entry's place, text, writing and removal.
#include "core/autostart_entry.h"

#include "calvora/shared/atomic_file.h"

namespace calvora::tracker::core {

namespace {

// One Exec argument, quoted as the desktop entry format asks: inside double quotes, ", `, $ and
// \ take a backslash; then the value's own escaping doubles every backslash, and % becomes %%.
std::optional<std::string> exec_argument(const std::string& arg) {
    std::string quoted = "\"";
    for (const char c : arg) {
        // The cast matters where char is signed: bytes of UTF-8 letters would be negative, fall
        // below 0x20 and make an accented path unusable.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Second pass over the quoted text. A $ in the path became \$ above and ends as \\$, and one
    // backslash ends as four.
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value;
}

}  // namespace

// An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME, and an empty env function
// gives no path.
std::optional<std::filesystem::path> autostart_file(const EnvLookup& env) {
    const char* config = env ? env("XDG_CONFIG_HOME") : nullptr;
    if (config && *config && std::filesystem::path(config).is_absolute())
        return std::filesystem::path(config) / "autostart" / AUTOSTART_FILE_NAME;
    const char* home = env ? env("HOME") : nullptr;
    if (home && *home && std::filesystem::path(home).is_absolute())
        return std::filesystem::path(home) / ".config" / "autostart" / AUTOSTART_FILE_NAME;
    return std::nullopt;
}

std::optional<std::string> autostart_entry_text(const std::filesystem::path& program) {
    if (!program.is_absolute()) return std::nullopt;
    const auto exec = exec_argument(program.string());
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Calvora Tracker\n"
           "Comment=Starts the Calvora tracker minimised with the desktop session\n"
           "Comment[ro]=Pornește trackerul Calvora minimizat odată cu sesiunea\n"
           "Exec=" + *exec + " " + AUTOSTART_ARGUMENT + "\n"
           "Icon=calvora\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled(const std::filesystem::path& file) {
    std::error_code ec;
    // The error_code overload does not throw on a failed lookup. An unreadable place, or a folder
    // with this name, counts as off.
    return std::filesystem::is_regular_file(file, ec);
}

bool set_autostart(const std::filesystem::path& file, bool on, const std::filesystem::path& program) {
    std::error_code ec;
    if (!on) {
        // Removing a missing file sets no error, so switching off twice succeeds both times.
        std::filesystem::remove(file, ec);
        return !ec && !autostart_enabled(file);
    }
    // The text is built before the disk is touched, so a program path that cannot be written
    // leaves an existing entry as it was.
    const auto text = autostart_entry_text(program);
    if (!text) return false;
    std::filesystem::create_directories(file.parent_path(), ec);
    return shared::write_file_atomic(file, *text);
}

}  // namespace calvora::tracker::core
