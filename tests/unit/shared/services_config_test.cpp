// The optional services file and the platform folders of a running program.
#include <gtest/gtest.h>

#include "calvora/platform/folders.h"
#include "calvora/shared/services_config.h"
#include "calvora/shared/shared_files.h"
#include "test_env.h"

namespace sh = calvora::shared;
namespace t = calvora::test;
namespace fs = std::filesystem;

// Loads the services file from a fresh folder for each case and compares the three settings with
// the expected ones. A usable member replaces its default on its own, while a missing, wrongly
// typed or empty one leaves the default in place. A file that cannot be used as a whole gives the
// defaults throughout. The second test checks the folders derived from the platform.
TEST(ServicesConfig, FileContentsTable) {
    const sh::ServicesConfig defaults;
    const struct {
        const char* name;
        // The oversized case is 2 MiB of spaces before a valid object. Leading spaces are legal
        // JSON, so only the size can be the reason for ignoring its key.
        std::string content;  // "<dir>" puts a folder in place of the file; "<none>" no file
        std::string tts, stt, key;
    } cases[] = {
        {"missing", "<none>", defaults.tts_base, defaults.stt_base, ""},
        {"all", R"({"tts_base": "http://127.0.0.1:5000", "stt_base": "http://127.0.0.1:5001", "stt_key": "k1"})",
         "http://127.0.0.1:5000", "http://127.0.0.1:5001", "k1"},
        {"partial", R"({"stt_key": "only"})", defaults.tts_base, defaults.stt_base, "only"},
        {"wrong types", R"({"tts_base": 5, "stt_base": null, "stt_key": ["x"]})", defaults.tts_base,
         defaults.stt_base, ""},
        {"mixed", R"({"tts_base": true, "stt_base": "http://s", "stt_key": 7})", defaults.tts_base, "http://s", ""},
        {"empty address", R"({"tts_base": "", "stt_key": ""})", defaults.tts_base, defaults.stt_base, ""},
        {"not an object", R"(["tts_base", "http://x"])", defaults.tts_base, defaults.stt_base, ""},
        {"invalid", R"({"tts_base": "http://x")", defaults.tts_base, defaults.stt_base, ""},
        {"directory", "<dir>", defaults.tts_base, defaults.stt_base, ""},
        {"too large", std::string(2u << 20, ' ') + R"({"stt_key": "k"})", defaults.tts_base, defaults.stt_base, ""},
    };
    for (const auto& c : cases) {
        const auto dir = t::make_temp_dir("install");
        // A folder under the file's name exists but cannot be read as a file, which differs from
        // the missing case.
        if (c.content == "<dir>") fs::create_directory(dir / sh::SERVICES_FILE_NAME);
        else if (c.content != "<none>") t::write_text(dir / sh::SERVICES_FILE_NAME, c.content);
        const auto cfg = sh::load_services_config(dir);
        EXPECT_EQ(cfg.tts_base, c.tts) << c.name;
        EXPECT_EQ(cfg.stt_base, c.stt) << c.name;
        EXPECT_EQ(cfg.stt_key, c.key) << c.name;
    }
}

TEST(SharedFolders, FromPlatformUsesTheWritableInstallFolderAndTheRuntimeFolder) {
    const auto f = sh::Folders::from_platform();
    EXPECT_EQ(f.install, calvora::platform::install_dir());
    // Equality alone would also hold if both sides named a wrong folder, so this looks for a real
    // entry in it.
    EXPECT_TRUE(fs::exists(f.install / "shared_tests"));
    EXPECT_EQ(f.program, f.install);  // the build's test folder is writable
    EXPECT_EQ(f.temp, t::runtime_dir() / "calvora");
}
