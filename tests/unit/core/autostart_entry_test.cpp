// The autostart entry: where it goes, what it says, and that the desktop's own checker takes it.
#include <gtest/gtest.h>

#include <map>

#include "child_process.h"
#include "core/autostart_entry.h"
#include "test_env.h"

namespace core = calvora::tracker::core;
namespace t = calvora::test;
namespace fs = std::filesystem;

namespace {

// The lambda keeps its own copy of the map, so a temporary may be passed in. The pointers it
// returns point into that copy and last only as long as the lookup does. As with getenv, an unset
// name gives null while a name set to nothing gives an empty string.
core::EnvLookup env_of(const std::map<std::string, std::string>& vars) {
    return [vars](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

}  // namespace

TEST(AutostartEntry, PlaceFollowsXdgConfigHome) {
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        // Empty when neither variable gives a place for the entry.
        std::optional<fs::path> file;
    } cases[] = {
        {"config home", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/d"}}, "/cfg/autostart/calvora-tracker.desktop"},
        {"no config home", {{"HOME", "/home/d"}}, "/home/d/.config/autostart/calvora-tracker.desktop"},
        {"empty config home", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/d"}},
         "/home/d/.config/autostart/calvora-tracker.desktop"},
        {"relative config home is ignored", {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/d"}},
         "/home/d/.config/autostart/calvora-tracker.desktop"},
        {"neither", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(core::autostart_file(env_of(c.env)), c.file) << c.name;
}

TEST(AutostartEntry, WrittenValidAndRemoved) {
    const struct {
        const char* name;
        fs::path program;
        // The whole line expected in the file. Escaping happens twice, once for the quoted
        // argument and once for the entry's string value: a quote becomes \" and then \\", and a
        // single backslash ends up as four. A percent sign is doubled, since a single one would
        // start a field code.
        std::string exec;
    } cases[] = {
        {"plain", "/usr/bin/calvora_tracker", R"(Exec="/usr/bin/calvora_tracker" --minimized)"},
        {"spaces", "/home/d/Jocuri VTC/calvora_tracker", R"(Exec="/home/d/Jocuri VTC/calvora_tracker" --minimized)"},
        {"quote, dollar, percent, backslash", "/opt/a\"b$c%d\\e/calvora_tracker",
         R"(Exec="/opt/a\\"b\\$c%%d\\\\e/calvora_tracker" --minimized)"},
    };
    const fs::path config = t::make_temp_dir("xdg-config");
    const fs::path file = *core::autostart_file(env_of({{"XDG_CONFIG_HOME", config.string()}}));
    // The cases share one file, so each must end with it removed for the next to start disabled.
    for (const auto& c : cases) {
        EXPECT_FALSE(core::autostart_enabled(file)) << c.name;
        ASSERT_TRUE(core::set_autostart(file, true, c.program)) << c.name;
        EXPECT_TRUE(core::autostart_enabled(file)) << c.name;
        const std::string text = t::read_text(file);
        // The newlines on both sides make this a match of the full line, so extra text before or
        // after the command fails.
        EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << c.name << "\n" << text;
        const auto check = t::ChildProcess::run({{"/usr/bin/desktop-file-validate", file.string()}, {}, {}, {}, {}});
        EXPECT_EQ(check.status, 0) << c.name << ": " << check.out << check.err;
        // The checker can print hints and still exit with 0, so its output is tested as well as
        // its status.
        EXPECT_EQ(check.out + check.err, "") << c.name;  // not even a hint
        ASSERT_TRUE(core::set_autostart(file, false, c.program)) << c.name;
        EXPECT_FALSE(fs::exists(file)) << c.name;
        EXPECT_TRUE(core::set_autostart(file, false, c.program)) << c.name;  // already gone is fine
    }
    // A path the entry cannot carry is refused and nothing is written.
    for (const char* bad : {"calvora_tracker", "/opt/line\nbreak/calvora_tracker"}) {
        // The first has no directory, and the second would break the Exec line in two. The loop
        // above left no file behind, so finding none here shows that nothing was written.
        EXPECT_FALSE(core::set_autostart(file, true, bad)) << bad;
        EXPECT_FALSE(fs::exists(file)) << bad;
    }
}
