// Server name from the TruckersMP client's logs: the line rules, the tail read, the newest
// file and its age, the folder order.
#include "game/truckersmp_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game_fixture.h"

namespace calvora::tracker::game {
namespace {

using test::file_time;
using test::make_temp_dir;
using test::write_text;

// Each case holds the tail of a log, oldest line first. A line can pass the case-insensitive match
// and still give no name: "Connected to Server: Later" has no lower-case "server" to split at, and
// "connected to server : ... " is empty once colons, ellipses and spaces are gone. In both cases
// the search goes on to the line before.
TEST(ServerFromLogLines, WalksFromTheLastLineAndAppliesTheSplitRules) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::optional<std::string> server;
    };
    const std::vector<Case> cases = {
        {"plain", {"[10:00:01] Connected to server: Simulation 1"}, "Simulation 1"},
        {"last matching line wins", {"connected to server: Old", "other", "connected to server: New", "x"}, "New"},
        {"every colon and ellipsis removed, also inside the name",
         {"Connected to server: EU: Arcade... ok"}, "EU Arcade ok"},
        {"colons go first, so '.:..' becomes '...' and goes too", {"connected to server .:..EU"}, "EU"},
        {"split at the first lower-case 'server'", {"connected to server server2: Promods"}, "server2 Promods"},
        {"only 'Server' with a capital S: skipped, earlier line used",
         {"connected to server: Earlier", "Connected to Server: Later"}, "Earlier"},
        {"empty remainder: skipped, earlier line used",
         {"connected to server: Good", "connected to server : ... "}, "Good"},
        {"match test is case-insensitive", {"CONNECTED TO server Asia"}, "Asia"},
        {"trailing CR and spaces trimmed", {"connected to server: US \r"}, "US"},
        {"nothing", {"Disconnected", "connecting to server: x"}, std::nullopt},
        {"no lines", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_from_log_lines(c.lines), c.server) << c.what;
    }
}

TEST(ReadLastLines, ReadsOnlyTheTailAcrossChunksLineEndingsAndBadBytes) {
    const auto dir = make_temp_dir("tail");
    // 3000 lines of ~100 bytes (well past one read chunk), mixed endings, bad bytes in one line.
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        std::string line = "line " + std::to_string(i) + " " + std::string(90, 'x');
        std::string stored = line;
        if (i == 2990) {
            stored = "bad \xff\xfe bytes \xc3\xa9 \xe2\x82";
            line = "bad  bytes \xc3\xa9 ";
        }
        text += stored + (i % 3 == 0 ? "\r\n" : (i % 3 == 1 ? "\n" : "\r"));
        expected.push_back(line);
    }
    write_text(dir / "big.log", text);
    auto lines = read_last_lines(dir / "big.log", 50);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, std::vector<std::string>(expected.end() - 50, expected.end()));

    // Short file, last line without a break.
    write_text(dir / "short.log", "a\r\nb\n\nc");
    // CRLF counts as one break, while the two LFs in a row enclose an empty line that is kept.
    EXPECT_EQ(read_last_lines(dir / "short.log", 50), (std::vector<std::string>{"a", "b", "", "c"}));
    write_text(dir / "empty.log", "");
    // An empty file gives an empty list and a missing one gives no value, so callers can tell the
    // two apart.
    EXPECT_EQ(read_last_lines(dir / "empty.log", 50), std::vector<std::string>{});
    EXPECT_FALSE(read_last_lines(dir / "missing.log", 50).has_value());
}

class LogFolder : public ::testing::Test {
protected:
    // The time is set after the write, because writing would move it to the present. The folders
    // are made here since the fixture only builds their path.
    void log(const fs::path& file, const std::string& text, double mtime) {
        fs::create_directories(file.parent_path());
        write_text(file, text);
        fs::last_write_time(file, file_time(mtime));
    }
    // A fixed time handed to the functions under test, so file ages don't depend on when the test
    // runs.
    const double now = 1'750'000'000.0;
    fs::path folder = make_temp_dir("tmp") / "TruckersMP";
};

TEST_F(LogFolder, TheNewestLogInFolderOrLogsSubfolderNamesTheServer) {
    log(folder / "log_2024.log", "connected to server: Old Top\n", now - 100);
    log(folder / "logs" / "log_client_2.log", "connected to server: Newest Sub\n", now - 10);
    log(folder / "logs" / "log_client_1.log", "connected to server: Older Sub\n", now - 20);
    // This file and the next are one second old, newer than all the real candidates, so either
    // would win if the "log_" prefix or the ".log" extension were not checked.
    log(folder / "notes.log", "connected to server: Not a log_ file\n", now - 1);
    log(folder / "log_x.txt", "connected to server: Wrong extension\n", now - 1);
    EXPECT_EQ(server_from_log_folder(folder, now), "Newest Sub");
}

TEST_F(LogFolder, ANewestLogOf300SecondsOrMoreIsNotRead) {
    log(folder / "log_a.log", "connected to server: Fresh enough\n", now - 299.5);
    EXPECT_EQ(server_from_log_folder(folder, now), "Fresh enough");
    // A newer but stale file hides the older one: only the newest is looked at.
    log(folder / "logs" / "log_b.log", "connected to server: Stale\n", now - 300);
    // Moving log_a.log back to 301 seconds makes log_b.log the newest, at exactly the 300-second
    // limit.
    fs::last_write_time(folder / "log_a.log", file_time(now - 301));
    EXPECT_EQ(server_from_log_folder(folder, now), std::nullopt);
}

TEST_F(LogFolder, OnlyTheLast50LinesCount) {
    // The server line plus 50 chat lines makes 51, so the name falls just outside the tail.
    std::string text = "connected to server: Too Early\n";
    for (int i = 0; i < 50; ++i) text += "chat line " + std::to_string(i) + "\n";
    log(folder / "log_a.log", text, now - 1);
    EXPECT_EQ(server_from_log_folder(folder, now), std::nullopt);
    log(folder / "log_a.log", text + "connected to server: In Time\n", now - 1);
    EXPECT_EQ(server_from_log_folder(folder, now), "In Time");
}

TEST_F(LogFolder, LaterFoldersReplaceEarlierNamesAndMissingFoldersAreSkipped) {
    const auto second = make_temp_dir("tmp") / "ETS2MP";
    log(folder / "log_a.log", "connected to server: First\n", now - 1);
    log(second / "log_b.log", "connected to server: Second\n", now - 1);
    const auto missing = make_temp_dir("tmp") / "nothing";
    // Both logs are equally old, so position in the list decides. The missing folder comes last
    // and must not clear the name already found.
    EXPECT_EQ(truckersmp_server_name({folder, second, missing}, now), "TruckersMP [Second]");
    EXPECT_EQ(truckersmp_server_name({second, folder}, now), "TruckersMP [First]");
    EXPECT_EQ(truckersmp_server_name({missing}, now), "TruckersMP");
}

TEST(TruckersmpLogFolders, HomeFoldersThenTheProtonPrefixesOfEachLibrary) {
    const auto folders = truckersmp_log_folders("/h", "/h/.local/share", {"/lib1"});
    const std::string prefix = "/lib1/steamapps/compatdata/227300/pfx/drive_c/users/steamuser/";
    const std::string ats = "/lib1/steamapps/compatdata/270880/pfx/drive_c/users/steamuser/";
    // The order is part of the contract, because truckersmp_server_name lets a later folder win: a
    // library's prefix overrides the home folders.
    const std::vector<fs::path> expected = {
        "/h/Documents/TruckersMP", "/h/Documents/ETS2MP", "/h/.local/share/TruckersMP",
        prefix + "Documents/TruckersMP", prefix + "Documents/ETS2MP", prefix + "AppData/Local/TruckersMP",
        ats + "Documents/TruckersMP", ats + "Documents/ETS2MP", ats + "AppData/Local/TruckersMP"};
    EXPECT_EQ(folders, expected);
}

}  // namespace
}  // namespace calvora::tracker::game
