// The settings file: defaults, the reading rules of each key, the partial load, protected
// secrets, bad files and serialised saves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "calvora/platform/secret_store.h"
#include "calvora/shared/protected_secret.h"
#include "core/defaults.h"
#include "core/session_file.h"
#include "core/settings_file.h"
#include "core_fixture.h"
#include "file_rights.h"

namespace core = calvora::tracker::core;
namespace t = calvora::test;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Each test starts with an initial state and no settings file. Further fixtures inside a test read
// the same file into an untouched state.
struct SettingsTest : ::testing::Test {
    t::CoreFixture f;
    // Built from f.ctx, so it has to stay below f.
    core::SettingsFile settings{f.ctx};

    void SetUp() override {
        std::error_code ec;
        fs::remove_all(f.ctx.config_file(), ec);
    }
    // Takes text instead of a document, since many cases need bytes that are not valid JSON or a
    // number in an exact spelling.
    void write(const std::string& text) { t::write_text(f.ctx.config_file(), text); }
    json file() { return json::parse(t::read_text(f.ctx.config_file())); }
};

// The state a fresh tracker has before any file is read.
void expect_initial(const calvora::shared::TrackerState& s, const std::string& from) {
    // The label names the case in the message, because several tests and table rows call this with
    // the same checks.
    EXPECT_EQ(s.server_url.get(), calvora::tracker::DEFAULT_API_URL) << from;
    EXPECT_EQ(s.username.get(), "") << from;
    EXPECT_EQ(s.password.get(), "") << from;
    EXPECT_EQ(s.api_token.get(), "") << from;
    EXPECT_TRUE(s.overlay_enabled.load()) << from;
    EXPECT_EQ(s.overlay_pos_x.get(), std::nullopt) << from;
    EXPECT_EQ(s.overlay_pos_y.get(), 24) << from;
}

}  // namespace

TEST_F(SettingsTest, MissingFileKeepsInitialValues) {
    settings.load_config();
    expect_initial(f.state, "missing");
}

// The file is compared byte by byte, then loaded into a fresh state, where each value can only
// have come from the file.
TEST_F(SettingsTest, SaveWritesSevenKeysInOrderAndLoadReadsThemBack) {
    f.state.server_url = std::string("https://vtc.example/api");
    f.state.username = std::string("Ștefan");
    f.state.password = std::string("parolă");
    f.state.api_token = std::string("tok-1");
    f.state.overlay_enabled = false;
    // A position passed to the save is what gets written; the state's own position is not set
    // here.
    settings.save_config(core::HudPosition{1500, -20});

    const std::string bytes = t::read_text(f.ctx.config_file());
    const json doc = json::parse(bytes);
    // The protected texts cannot be known beforehand. They are read from the file, checked for
    // their prefix and then placed into the expected bytes.
    const std::string pw = doc["password"], tok = doc["api_token"];
    // rfind with position 0 can only match at the very start, so this tests the prefix.
    EXPECT_EQ(pw.rfind("dpapi:", 0), 0u);
    EXPECT_EQ(tok.rfind("dpapi:", 0), 0u);
    EXPECT_EQ(bytes, "{\r\n  \"api_url\": \"https://vtc.example/api\",\r\n  \"username\": \"\\u0218tefan\",\r\n"
                     "  \"password\": \"" + pw + "\",\r\n  \"api_token\": \"" + tok + "\",\r\n"
                     "  \"overlay_enabled\": false,\r\n  \"overlay_pos_x\": 1500,\r\n  \"overlay_pos_y\": -20\r\n}");
    struct stat st {};
    ASSERT_EQ(::stat(f.ctx.config_file().c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds credentials

    t::CoreFixture other;
    core::SettingsFile(other.ctx).load_config();
    EXPECT_EQ(other.state.server_url.get(), "https://vtc.example/api");
    EXPECT_EQ(other.state.username.get(), "Ștefan");
    EXPECT_EQ(other.state.password.get(), "parolă");
    EXPECT_EQ(other.state.api_token.get(), "tok-1");
    EXPECT_FALSE(other.state.overlay_enabled.load());
    EXPECT_EQ(other.state.overlay_pos_x.get(), 1500);
    EXPECT_EQ(other.state.overlay_pos_y.get(), -20);
}

// Without an argument, the save asks the position source if one is set, and otherwise uses the
// state.
TEST_F(SettingsTest, HudPositionComesFromTheSourceElseFromTheState) {
    f.state.overlay_pos_x = std::optional<int>();
    f.state.overlay_pos_y = std::optional<int>(24);
    settings.save_config();
    EXPECT_TRUE(file()["overlay_pos_x"].is_null());
    EXPECT_EQ(file()["overlay_pos_y"], 24);

    // The source's answer is taken whole. Its missing y is written as null and is not filled in
    // with the 24 held in the state.
    settings.set_hud_position_source([] { return core::HudPosition{700, std::nullopt}; });
    settings.save_config();
    EXPECT_EQ(file()["overlay_pos_x"], 700);
    EXPECT_TRUE(file()["overlay_pos_y"].is_null());
}

// Numbers are cut towards zero, so 51.9 gives 51 and -20.7 gives -20, and digits in quotes are
// read too, leading zeros included. x is left unset at 50 and below and at exactly 1414, while 51
// and 1415 are kept. y has no such limits; when missing or null it becomes 24, whereas 0 stays 0.
TEST_F(SettingsTest, OverlayPositionRules) {
    const struct {
        std::string x, y;  // JSON texts; "" leaves the key out
        std::optional<int> want_x, want_y;
    } cases[] = {
        {"50", "0", std::nullopt, 0},        {"1414", "-20", std::nullopt, -20},
        {"-100", "5", std::nullopt, 5},      {"51", "", 51, 24},
        {"1415", "null", 1415, 24},          {"51.9", "-20.7", 51, -20},
        {"\"60\"", "\"7\"", 60, 7},          {"null", "100", std::nullopt, 100},
        {"", "", std::nullopt, 24},          {"\"0051\"", "0", 51, 0},
    };
    for (const auto& c : cases) {
        std::string text = "{\"api_url\": \"u\"";
        // The text is inserted as it stands, so a row decides for itself whether its value is a
        // number, a quoted text or null.
        if (!c.x.empty()) text += ", \"overlay_pos_x\": " + c.x;
        if (!c.y.empty()) text += ", \"overlay_pos_y\": " + c.y;
        write(text + "}");
        t::CoreFixture g;
        g.state.overlay_pos_x = std::optional<int>(999);  // a stale value must not survive
        core::SettingsFile(g.ctx).load_config();
        EXPECT_EQ(g.state.overlay_pos_x.get(), c.want_x) << text;
        EXPECT_EQ(g.state.overlay_pos_y.get(), c.want_y) << text;
    }
}

// Any JSON value is accepted and judged by whether it is empty or zero. A text that is not empty
// counts as true, even "false" and "0", and so does a list holding a single 0.
TEST_F(SettingsTest, OverlayEnabledIsTheTruthValue) {
    const std::pair<const char*, bool> cases[] = {
        {"\"false\"", true}, {"false", false}, {"0", false}, {"0.0", false}, {"\"\"", false}, {"null", false},
        {"[]", false},       {"{}", false},    {"true", true}, {"1", true},   {"-0.5", true}, {"[0]", true},
        {"{\"a\": 0}", true}, {"\"0\"", true},
    };
    for (const auto& [value, want] : cases) {
        write(std::string("{\"overlay_enabled\": ") + value + "}");
        t::CoreFixture g;
        // Starting from the opposite value shows that the load really set it.
        g.state.overlay_enabled = !want;
        core::SettingsFile(g.ctx).load_config();
        EXPECT_EQ(g.state.overlay_enabled.load(), want) << value;
    }
}

// The load goes through the keys in turn and stops at the first value it cannot take, keeping what
// it has already set. A text x of "abc" therefore still leaves the URL and the switch loaded,
// while a bad user name leaves everything after it at the initial values.
TEST_F(SettingsTest, FirstUnreadableValueEndsTheLoad) {
    // Each file has readable values everywhere except one key; keys after it keep initial values.
    const std::string tail_ok = R"("overlay_enabled": false, "overlay_pos_x": 300, "overlay_pos_y": 40)";
    // Quoted numbers may hold digits only: "+51" and "-20" end the load, although the plain number
    // -20 is fine. true is not read as 1, and 1e300 does not fit an int.
    const struct {
        const char* name;
        std::string file;
        std::string url, user;
        bool enabled;
        std::optional<int> x, y;
    } cases[] = {
        {"x abc", R"({"api_url": "A", "username": "u", "overlay_enabled": false, "overlay_pos_x": "abc", "overlay_pos_y": 40})",
         "A", "u", false, std::nullopt, 24},
        {"x bool", R"({"api_url": "A", "overlay_enabled": false, "overlay_pos_x": true, "overlay_pos_y": 40})",
         "A", "", false, std::nullopt, 24},
        {"x signed text", R"({"api_url": "A", "overlay_pos_x": "+51", "overlay_pos_y": 40})", "A", "", true,
         std::nullopt, 24},
        {"x huge", R"({"api_url": "A", "overlay_pos_x": 1e300, "overlay_pos_y": 40})", "A", "", true, std::nullopt, 24},
        {"y negative text", R"({"api_url": "A", "overlay_pos_x": 300, "overlay_pos_y": "-20"})", "A", "", true, 300, 24},
        {"y list", R"({"api_url": "A", "overlay_pos_x": 300, "overlay_pos_y": [1]})", "A", "", true, 300, 24},
        {"username number", R"({"api_url": "A", "username": 5, )" + tail_ok + "}", "A", "", true, std::nullopt, 24},
        {"api_url null", R"({"api_url": null, "username": "u", )" + tail_ok + "}",
         calvora::tracker::DEFAULT_API_URL, "", true, std::nullopt, 24},
        {"token object", R"({"api_url": "A", "username": "u", "api_token": {}, )" + tail_ok + "}", "A", "u", true,
         std::nullopt, 24},
    };
    for (const auto& c : cases) {
        write(c.file);
        t::CoreFixture g;
        core::SettingsFile(g.ctx).load_config();
        EXPECT_EQ(g.state.server_url.get(), c.url) << c.name;
        EXPECT_EQ(g.state.username.get(), c.user) << c.name;
        EXPECT_EQ(g.state.overlay_enabled.load(), c.enabled) << c.name;
        EXPECT_EQ(g.state.overlay_pos_x.get(), c.x) << c.name;
        EXPECT_EQ(g.state.overlay_pos_y.get(), c.y) << c.name;
    }
}

// None of these files may change the state, and a failed load must not prevent later saves. The
// byte 0xff never occurs in UTF-8. The oversized file is a valid document followed by 1048576
// spaces, so it is refused for its size alone.
TEST_F(SettingsTest, BadFilesLoadNothingAndTheNextSaveReplacesThem) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"invalid json", R"({"api_url": "A", "username": )"},
        {"not an object", R"(["api_url", "A"])"},
        {"bad utf-8", "{\"api_url\": \"A\xff\"}"},
        {"over 1 MiB", "{\"api_url\": \"A\"}" + std::string((1u << 20), ' ')},
        {"deep nesting", "{\"api_url\": \"A\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        write(c.content);
        t::CoreFixture g;
        // The same object loads and then saves, so anything it remembered from the failed load
        // would affect the save.
        core::SettingsFile s(g.ctx);
        s.load_config();
        expect_initial(g.state, c.name);
        g.state.username = std::string("after");
        s.save_config();
        EXPECT_EQ(file()["username"], "after") << c.name;
    }
}

// The load falls back to the initial values and the save gives up without throwing; the folder
// must still be there afterwards.
TEST_F(SettingsTest, DirectoryInPlaceOfTheFileIsSurvived) {
    fs::create_directory(f.ctx.config_file());
    settings.load_config();
    expect_initial(f.state, "directory");
    settings.save_config();
    EXPECT_TRUE(fs::is_directory(f.ctx.config_file()));
    std::error_code ec;
    fs::remove(f.ctx.config_file(), ec);
}

// A secret without the protected form is taken as it stands on load, and the next save replaces it
// with the protected one, so no separate conversion step is needed.
TEST_F(SettingsTest, PlainSecretsFromAnEarlierVersionAreWrittenProtected) {
    write(R"({"api_url": "A", "username": "u", "password": "plain-pw", "api_token": "plain-tok"})");
    settings.load_config();
    EXPECT_EQ(f.state.password.get(), "plain-pw");
    EXPECT_EQ(f.state.api_token.get(), "plain-tok");
    settings.save_config();
    const std::string bytes = t::read_text(f.ctx.config_file());
    // Searches the whole file, which also catches a plain copy left under some other key.
    EXPECT_EQ(bytes.find("plain-pw"), std::string::npos);
    EXPECT_EQ(bytes.find("plain-tok"), std::string::npos);
    EXPECT_EQ(calvora::shared::unprotect_secret(file()["password"]), "plain-pw");
    EXPECT_EQ(calvora::shared::unprotect_secret(file()["api_token"]), "plain-tok");
}

// The first save puts real credentials on disk, so the second one has to replace them. Keeping a
// stored secret when the one in memory is empty is reserved for a key that cannot be read; here it
// can, and signing out must really empty the file.
TEST_F(SettingsTest, SignedOutFileHoldsEmptyCredentials) {
    f.state.username = std::string("u");
    f.state.password = std::string("p");
    f.state.api_token = std::string("t");
    settings.save_config();
    f.state.username = std::string();
    f.state.password = std::string();
    f.state.api_token = std::string();
    settings.save_config();
    EXPECT_EQ(file()["username"], "");
    EXPECT_EQ(file()["password"], "");
    EXPECT_EQ(file()["api_token"], "");
}

// A secret that cannot be opened reads as empty and the load goes on. That differs from a value of
// the wrong type, which ends it: the overlay keys come after both secrets and are still expected
// here.
TEST_F(SettingsTest, AnotherUsersSecretsReadAsEmptyWhileTheRestLoads) {
    f.state.server_url = std::string("https://vtc.example/api");
    f.state.username = std::string("u");
    f.state.password = std::string("p");
    f.state.api_token = std::string("t");
    f.state.overlay_enabled = false;
    settings.save_config(core::HudPosition{600, 70});

    // The protection key is looked up under these folders, so pointing them at an empty one makes
    // the stored secrets another user's.
    const auto other_home = t::make_temp_dir("other-user");
    ::setenv("HOME", other_home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (other_home / ".local/share").c_str(), 1);
    t::CoreFixture g;
    core::SettingsFile(g.ctx).load_config();
    EXPECT_EQ(g.state.server_url.get(), "https://vtc.example/api");
    EXPECT_EQ(g.state.username.get(), "u");
    EXPECT_EQ(g.state.password.get(), "");
    EXPECT_EQ(g.state.api_token.get(), "");
    EXPECT_FALSE(g.state.overlay_enabled.load());
    EXPECT_EQ(g.state.overlay_pos_x.get(), 600);
    EXPECT_EQ(g.state.overlay_pos_y.get(), 70);
}

// Four writers save through one object while a reader checks that every text it sees is complete
// JSON.
TEST_F(SettingsTest, ConcurrentSavesAlwaysLeaveOneWholeFile) {
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done) {
            const std::string text = t::read_text(f.ctx.config_file());
            // accept only reports whether the text parses and never throws, which matters inside a
            // thread. An empty text is skipped because the reader may start before the first save.
            if (!text.empty() && !json::accept(text)) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) settings.save_config(core::HudPosition{100 + w, i});
        });
    }
    // The writers finish first, so the reader covers all of their saves before it is told to stop.
    for (auto& th : writers) th.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    // Each writer ends with i = 24, so whichever of them saves last leaves y at 24. x may be
    // anything from 100 to 103 and is not checked.
    EXPECT_EQ(file()["overlay_pos_y"], 24);
    // No temporary files left behind.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(f.ctx.config_file().parent_path())) {
        if (e.path().filename().string().find("tracker_config") != std::string::npos) ++entries;
    }
    EXPECT_EQ(entries, 1);
}

// While the key is out of reach, a secret cannot be opened or protected. A save must then keep the
// protected text already on disk, for the settings and the session alike; writing the empty value
// from memory would lose the credentials for good.
TEST_F(SettingsTest, ProtectedValuesSurviveSavesWhileTheKeyCannotBeRead) {
    core::SessionFile session{f.ctx};
    // broken makes the key at the given path unusable, and mend undoes that where it can be
    // undone.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> broken, mend;
        bool needs_rights = false;  // root reads a file without rights unless told otherwise
    };
    const std::vector<Case> cases = {
        {"a link to the key", t::replace_with_link, t::restore_from_link},
        {"a key of the wrong size",
         [](const fs::path& key) { fs::resize_file(key, 31); },
         [](const fs::path&) {}},  // the key is lost for real here; what is stored must still stay
        {"no permission", [](const fs::path& key) { ::chmod(key.c_str(), 0); },
         [](const fs::path& key) { ::chmod(key.c_str(), 0600); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new data folder gives each case its own key, so damage done by the one before does not
        // carry over.
        const auto home = t::make_temp_dir("key-home");
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        f.state.username = std::string("ion");
        f.state.password = std::string("parola");
        f.state.api_token = std::string("tok-1");
        // Saved while the key still works. The texts read back below are the reference for
        // everything that follows.
        settings.save_config();
        session.save_session_state();
        const json stored = file();
        const json stored_session = json::parse(t::read_text(f.ctx.session_file()));
        // If the stored password were not protected, the later comparisons could pass without
        // proving anything, so the test ends here.
        ASSERT_EQ(stored["password"].get<std::string>().rfind("dpapi:", 0), 0u);

        c.broken(calvora::platform::secret_key_path());
        {
            // Made only for the case that depends on file modes, and destroyed at the end of this
            // block, before the results are checked and the key is mended.
            std::optional<t::FileRightsEnforced> rights;
            if (c.needs_rights) {
                rights.emplace();
                if (!rights->ok()) {
                    std::cout << "[  SKIPPED ] " << c.what << ": file modes cannot be enforced for root here\n";
                    // The key is put right even when the case is skipped.
                    c.mend(calvora::platform::secret_key_path());
                    continue;
                }
            }
            f.state.password = std::string();
            f.state.api_token = std::string();
            settings.load_config();  // the values cannot be opened: empty in memory
            EXPECT_EQ(f.state.password.get(), "");
            // Memory now holds empty secrets, which a normal save would write as empty.
            settings.save_config();
            session.save_session_state();
            // A new password must not be written in plain text, nor push out the protected one
            // that is stored.
            f.state.password = std::string("typed-while-broken");  // cannot be protected either
            settings.save_config();
        }
        // The stored text itself must be the same, not merely open to the same value.
        EXPECT_EQ(file()["password"], stored["password"]);
        EXPECT_EQ(file()["api_token"], stored["api_token"]);
        EXPECT_EQ(json::parse(t::read_text(f.ctx.session_file()))["password"], stored_session["password"]);
        EXPECT_EQ(file()["username"], "ion");

        c.mend(calvora::platform::secret_key_path());
        // The key cut to 31 bytes cannot be repaired, so for that case only the unchanged file is
        // checked. In the other two the old secrets must open again.
        if (calvora::platform::secret_key_state() == calvora::platform::SecretKeyState::ready) {
            settings.load_config();
            EXPECT_EQ(f.state.password.get(), "parola");
            EXPECT_EQ(f.state.api_token.get(), "tok-1");
        }
    }
}

// The two extra members are written only when they differ from the defaults: presence off and the
// build's own id leave the file with seven keys.
TEST_F(SettingsTest, DiscordMembersFollowTheSevenKeysOnlyWhenSet) {
    // Off and the build's id: the file is the seven keys, as before the feature.
    f.state.discord_app_id = std::string(calvora::tracker::DEFAULT_DISCORD_APP_ID);
    settings.save_config();
    EXPECT_EQ(file().size(), 7u);

    f.state.discord_presence = true;
    f.state.discord_app_id = std::string("987654321");
    settings.save_config();
    std::vector<std::string> keys;
    const json saved = file();
    for (const auto& [k, v] : saved.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"api_url", "username", "password", "api_token", "overlay_enabled",
                                              "overlay_pos_x", "overlay_pos_y", "discord_presence", "discord_app_id"}));
    // The raw text shows that the new members come straight after overlay_pos_y and are the last
    // before the closing brace.
    EXPECT_NE(t::read_text(f.ctx.config_file()).find("\"overlay_pos_y\": 24,\r\n  \"discord_presence\": true,\r\n"
                                                      "  \"discord_app_id\": \"987654321\"\r\n}"),
              std::string::npos);
    t::CoreFixture other;
    core::SettingsFile(other.ctx).load_config();
    EXPECT_TRUE(other.state.discord_presence.load());
    EXPECT_EQ(other.state.discord_app_id.get(), "987654321");
    EXPECT_EQ(other.state.username.get(), f.state.username.get());
}

// Presence is on only for a literal true; 1 and "true" leave it off, unlike overlay_enabled, which
// takes any truth value. An id that is missing or not a text gives the default, while an empty
// text is kept as empty. Both are read even when an earlier key has ended the load of the seven,
// as with the user name 5.
TEST_F(SettingsTest, DiscordMembersReadApartFromTheSevenKeys) {
    const std::string def = calvora::tracker::DEFAULT_DISCORD_APP_ID;
    const struct {
        const char* name;
        std::string file;
        bool presence;
        std::string app_id;
        std::string user;  // the seven keys load as they always did
    } cases[] = {
        {"both set", R"({"username": "u", "discord_presence": true, "discord_app_id": "42"})", true, "42", "u"},
        {"empty id", R"({"username": "u", "discord_presence": true, "discord_app_id": ""})", true, "", "u"},
        {"truthy number is not true", R"({"username": "u", "discord_presence": 1})", false, def, "u"},
        {"text true is not true", R"({"discord_presence": "true", "discord_app_id": 42})", false, def, ""},
        {"after an unreadable key", R"({"username": 5, "discord_presence": true, "discord_app_id": "7"})", true, "7", ""},
        {"unknown members beside them", R"({"username": "u", "future": [1], "discord_presence": true})", true, def, "u"},
    };
    for (const auto& c : cases) {
        write(c.file);
        t::CoreFixture g;
        core::SettingsFile(g.ctx).load_config();
        EXPECT_EQ(g.state.discord_presence.load(), c.presence) << c.name;
        EXPECT_EQ(g.state.discord_app_id.get(), c.app_id) << c.name;
        // Shows that the extra members, readable or not, do not disturb the load of the seven
        // keys.
        EXPECT_EQ(g.state.username.get(), c.user) << c.name;
    }
}
