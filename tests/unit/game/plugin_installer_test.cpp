// The telemetry plugin installer against a fake Steam tree in the test HOME and a small
// fixture file standing in for the third-party plugin.
#include "game/plugin_installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "game/game_detection.h"
#include "game/steam_folders.h"
#include "game_fixture.h"

namespace calvora::tracker::game {
namespace {

using test::read_text;
using test::write_text;

// A line is cut at its quotes: the indent, the key, the gap, and then the value as the fourth
// piece. Lines whose key is not path, in any case, are passed over.
TEST(LibraryFolders, ParsesPathLinesOfTheVdf) {
    // Mixes CRLF and LF endings and leaves the last line without one. The doubled backslashes of
    // the Windows path must come out single, and the space in the last path must survive.
    const std::string vdf =
        "\"libraryfolders\"\r\n"
        "{\r\n"
        "\t\"0\"\r\n"
        "\t{\r\n"
        "\t\t\"path\"\t\t\"/home/u/.local/share/Steam\"\r\n"
        "\t\t\"label\"\t\t\"\"\r\n"
        "\t}\r\n"
        "\t\t\"PATH\"\t\t\"D:\\\\SteamLibrary\\\\games\"\n"
        "\t\t\"path\"\n"                        // fewer than four pieces
        "\t\t\"apppath\"\t\t\"/not/a/path/key\"\n"  // no quoted "path"
        "\t\t\"path\"\t\t\"/mnt/ssd/Steam Library\"";
    EXPECT_EQ(parse_library_folders(vdf),
              (std::vector<fs::path>{"/home/u/.local/share/Steam", "D:\\SteamLibrary\\games", "/mnt/ssd/Steam Library"}));
    EXPECT_TRUE(parse_library_folders("").empty());
}

// A Steam folder with an ETS2 folder that has no "bin" yet, and a second library whose ETS2 is
// native, having bin/linux_x64. Tests add or remove parts of this tree and then call installer()
// again.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        home = test::make_temp_dir("home");
        steam = home / ".local" / "share" / "Steam";
        library = test::make_temp_dir("library");
        fs::create_directories(steam / "steamapps" / "common" / ETS2_FOLDER_NAME);
        fs::create_directories(library / "steamapps" / "common" / ETS2_FOLDER_NAME / "bin" / "linux_x64");
        // Lists the Steam folder itself, the library and a folder that does not exist, so the
        // searches below must drop a repeat and skip a missing one.
        write_text(steam / "steamapps" / "libraryfolders.vdf",
                   "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                       "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + library.string() +
                       "\"\n\t}\n\t\"2\"\n\t{\n\t\t\"path\"\t\t\"/gone/library\"\n\t}\n}\n");
        // The install folder is the test process's: nothing an earlier test shipped stays.
        fs::remove_all(g.ctx.folders.install / "plugins");
        // The top level of the install folder is a source as well, so a file left there would
        // still be installed after a test empties "plugins".
        for (const char* name : {PLUGIN_DLL_NAME, PLUGIN_SO_NAME, MIRROR_DLL_NAME}) fs::remove(g.ctx.folders.install / name);
        fs::create_directories(g.ctx.folders.install / "plugins");
        ship_dll("PLUGIN-V2");
    }
    // Gives the source a fixed time in the past, so a copy that keeps it can be told from one
    // stamped with the present.
    void ship_dll(const std::string& content) {
        const fs::path src = g.ctx.folders.install / "plugins" / PLUGIN_DLL_NAME;
        write_text(src, content);
        fs::last_write_time(src, test::file_time(1'600'000'000.0));
    }
    // A new one for each call, built from `home` as the Steam roots are at that moment.
    PluginInstaller installer() { return PluginInstaller(g.ctx, default_steam_roots(home)); }
    fs::path ets2() const { return steam / "steamapps" / "common" / ETS2_FOLDER_NAME; }
    fs::path ets2_library() const { return library / "steamapps" / "common" / ETS2_FOLDER_NAME; }
    // Only puts the path together; neither the file nor its folders need exist.
    static fs::path dll_in(const fs::path& game) { return game / "bin" / "win_x64" / "plugins" / PLUGIN_DLL_NAME; }

    // Declared before the paths and kept for the whole test, since the installers work on its
    // `ctx`.
    test::GameContext g;
    fs::path home, steam, library;
};

// The order matters as well as the content, because the lists are compared element by element.
TEST_F(Installer, FindsTheSteamFolderAndItsLibrariesEachOnce) {
    // The Steam folder is found both as a root and in its own library file but comes out once, and
    // /gone/library is left out.
    EXPECT_EQ(installer().find_ets2_install_paths(), (std::vector<fs::path>{ets2(), ets2_library()}));
    // ~/.steam/steam usually links to the same Steam: a different text, so listed (and copied
    // to) twice; the libraries it lists come after it, each once.
    fs::create_directories(home / ".steam");
    fs::create_directory_symlink(steam, home / ".steam" / "steam");
    EXPECT_EQ(installer().find_ets2_install_paths(),
              (std::vector<fs::path>{home / ".steam" / "steam" / "steamapps" / "common" / ETS2_FOLDER_NAME,
                                     ets2(), ets2_library()}));
    // No Steam at all.
    EXPECT_TRUE(PluginInstaller(g.ctx, default_steam_roots(test::make_temp_dir("empty"))).find_ets2_install_paths().empty());
}

// One installation already has a plugin and the other has not even the folders for it; both must
// end up the same.
TEST_F(Installer, CopiesIntoEveryInstallationKeepingTheSourceTime) {
    fs::create_directories(dll_in(ets2()).parent_path());
    // Longer than the new content on purpose: writing over it without cutting the file would leave
    // its tail behind.
    write_text(dll_in(ets2()), "PLUGIN-V1-OLDER-AND-LONGER");
    ASSERT_TRUE(installer().install_telemetry_plugin());
    for (const auto& game : {ets2(), ets2_library()}) {
        EXPECT_EQ(read_text(dll_in(game)), "PLUGIN-V2") << game;
        EXPECT_EQ(fs::last_write_time(dll_in(game)), test::file_time(1'600'000'000.0)) << game;
        // No temporary file left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(dll_in(game).parent_path()), fs::directory_iterator()), 1);
    }
}

// The new plugin has to take over the name as a new file. Writing into the old one would change
// the bytes under a game that has it mapped.
TEST_F(Installer, AGameHoldingTheOldPluginKeepsItsCopyIntact) {
    fs::create_directories(dll_in(ets2()).parent_path());
    write_text(dll_in(ets2()), "LOADED-BY-THE-GAME");
    // An open descriptor stays with the file it was opened on, whatever later stands under that
    // name, so it shows what happened to the old copy.
    const int held = ::open(dll_in(ets2()).c_str(), O_RDONLY);  // as the running game maps it
    ASSERT_GE(held, 0);
    ASSERT_TRUE(installer().install_telemetry_plugin());
    char buf[32] = {};
    // 18 is the length of the old text. The buffer starts as zeros and at most 31 bytes are read,
    // so the comparison below finds an end.
    EXPECT_EQ(::pread(held, buf, sizeof buf - 1, 0), 18);
    EXPECT_STREQ(buf, "LOADED-BY-THE-GAME");
    ::close(held);
    // Read by name this time: the same path now leads to the new file.
    EXPECT_EQ(read_text(dll_in(ets2())), "PLUGIN-V2");
}

// bin/linux_x64 marks an installation as native. The library has it and the Steam one does not.
TEST_F(Installer, NativePluginGoesIntoNativeInstallationsOnly) {
    write_text(g.ctx.folders.install / PLUGIN_SO_NAME, "NATIVE");  // top-level fallback source
    ASSERT_TRUE(installer().install_telemetry_plugin());
    EXPECT_EQ(read_text(ets2_library() / "bin" / "linux_x64" / "plugins" / PLUGIN_SO_NAME), "NATIVE");
    // The folder itself must be missing too; creating it would make a Proton installation look
    // native the next time.
    EXPECT_FALSE(fs::exists(ets2() / "bin" / "linux_x64"));
    // Only the native plugin shipped: a native installation still succeeds.
    fs::remove(g.ctx.folders.install / "plugins" / PLUGIN_DLL_NAME);
    // Leaves the native library as the only installation, so the result rests on the .so alone.
    fs::remove_all(ets2());
    EXPECT_TRUE(installer().install_telemetry_plugin());
}

// The mirror goes beside the telemetry plugin into installations run under Proton (ETS2 or
// ATS executable in bin/win_x64) and nowhere else; the result stays about the telemetry plugin.
TEST_F(Installer, MirrorGoesBesideTheDllIntoProtonInstallationsOnly) {
    // Shipped here and not in SetUp, so the other tests run without a mirror.
    write_text(g.ctx.folders.install / "plugins" / MIRROR_DLL_NAME, "MIRROR");
    fs::create_directories(ets2() / "bin" / "win_x64");
    // The game's executable is what marks the Proton installation. The content is not important,
    // and the library gets no such file.
    write_text(ets2() / "bin" / "win_x64" / "eurotrucks2.exe", "GAME");
    const fs::path mirror_in_proton = ets2() / "bin" / "win_x64" / "plugins" / MIRROR_DLL_NAME;
    const fs::path mirror_in_native = ets2_library() / "bin" / "win_x64" / "plugins" / MIRROR_DLL_NAME;
    ASSERT_TRUE(installer().install_telemetry_plugin());
    EXPECT_EQ(read_text(mirror_in_proton), "MIRROR");
    EXPECT_EQ(read_text(dll_in(ets2())), "PLUGIN-V2");
    // The same native installation does get the telemetry DLL, so a plugins folder in bin/win_x64
    // is no sign that the mirror belongs there.
    EXPECT_FALSE(fs::exists(mirror_in_native)) << "a native installation got the mirror";

    // A folder picked by hand with American Truck Simulator under Proton.
    const fs::path ats = test::make_temp_dir("ats");
    fs::create_directories(ats / "bin" / "win_x64");
    write_text(ats / "bin" / "win_x64" / "amtrucks.exe", "GAME");
    // A folder given by name is used directly, without being in the Steam lists.
    ASSERT_TRUE(installer().install_telemetry_plugin(ats));
    EXPECT_EQ(read_text(ats / "bin" / "win_x64" / "plugins" / MIRROR_DLL_NAME), "MIRROR");

    // Only the mirror shipped: it is still installed, but no telemetry plugin was.
    fs::remove(g.ctx.folders.install / "plugins" / PLUGIN_DLL_NAME);
    // Removed so that the mirror found below must come from the next call and not from the first
    // one.
    fs::remove(mirror_in_proton);
    // False, although a file was copied: the mirror does not count towards the result.
    EXPECT_FALSE(installer().install_telemetry_plugin());
    EXPECT_EQ(read_text(mirror_in_proton), "MIRROR");
}

// Flathub Steam alone: its own folder under ~/.var/app, reached also as .steam/steam there,
// and a library its libraryfolders.vdf lists; Proton installations in both get both files.
TEST_F(Installer, FlatpakSteamAndItsLibrariesGetThePluginAndTheMirror) {
    write_text(g.ctx.folders.install / "plugins" / MIRROR_DLL_NAME, "MIRROR");
    const fs::path flatpak_home = test::make_temp_dir("flatpak-home");
    const fs::path app = flatpak_home / ".var" / "app" / "com.valvesoftware.Steam";
    const fs::path flatpak_steam = app / ".local" / "share" / "Steam";
    const fs::path flatpak_library = test::make_temp_dir("flatpak-library");
    // Both get the Windows executable, which makes them Proton installations and so entitled to
    // the mirror.
    for (const fs::path& root : {flatpak_steam, flatpak_library}) {
        fs::create_directories(root / "steamapps" / "common" / ETS2_FOLDER_NAME / "bin" / "win_x64");
        write_text(root / "steamapps" / "common" / ETS2_FOLDER_NAME / "bin" / "win_x64" / "eurotrucks2.exe", "GAME");
    }
    write_text(flatpak_steam / "steamapps" / "libraryfolders.vdf",
               "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + flatpak_steam.string() +
                   "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + flatpak_library.string() + "\"\n\t}\n}\n");
    fs::create_directories(app / ".steam");
    // Makes the same Steam folder reachable by a second path, as in the test of the ordinary Steam
    // above.
    fs::create_directory_symlink(flatpak_steam, app / ".steam" / "steam");
    const PluginInstaller flatpak(g.ctx, default_steam_roots(flatpak_home));
    const fs::path in_steam = flatpak_steam / "steamapps" / "common" / ETS2_FOLDER_NAME;
    const fs::path in_library = flatpak_library / "steamapps" / "common" / ETS2_FOLDER_NAME;
    // Here the real folder comes first, then its library, and the link last. The link's path
    // differs as text, so it is listed although it leads to the first installation.
    EXPECT_EQ(flatpak.find_ets2_install_paths(),
              (std::vector<fs::path>{in_steam, in_library,
                                     app / ".steam" / "steam" / "steamapps" / "common" / ETS2_FOLDER_NAME}));
    // The first installation is written twice, once by each path, and the second copy must not
    // upset the first.
    ASSERT_TRUE(flatpak.install_telemetry_plugin());
    for (const auto& game : {in_steam, in_library}) {
        EXPECT_EQ(read_text(dll_in(game)), "PLUGIN-V2") << game;
        EXPECT_EQ(read_text(game / "bin" / "win_x64" / "plugins" / MIRROR_DLL_NAME), "MIRROR") << game;
    }
}

// The result is true once one folder has taken the plugin and false when none has. No failure may
// come out as an exception, as that would end the test.
TEST_F(Installer, FailuresPerFolderAreAbsorbed) {
    // A folder that cannot take the plugin ("bin" is a file) does not stop the next one.
    write_text(ets2() / "bin", "not a folder");
    // The folders below "bin" cannot be created in the first installation, so the true comes from
    // the library.
    EXPECT_TRUE(installer().install_telemetry_plugin());
    EXPECT_EQ(read_text(dll_in(ets2_library())), "PLUGIN-V2");
    // Only failing folders: false.
    fs::remove_all(ets2_library());
    // The Steam installation is still listed, with its "bin" a file, so this is a failed copy and
    // not an empty search.
    EXPECT_FALSE(installer().install_telemetry_plugin());
    // Named folders that are empty or gone are skipped.
    EXPECT_FALSE(installer().install_telemetry_plugin(fs::path()));
    EXPECT_FALSE(installer().install_telemetry_plugin(home / "no-such-game"));
    // Nothing shipped: nothing to install anywhere.
    fs::remove(g.ctx.folders.install / "plugins" / PLUGIN_DLL_NAME);
    // The folder given exists, so the missing source is the only reason left to fail.
    EXPECT_FALSE(installer().install_telemetry_plugin(library));
    // Without a source no folders are made either, so the driver's folder stays as it was.
    EXPECT_FALSE(fs::exists(library / "bin"));
}

// The check runs on a worker thread and hands its log line to the UI queue; the test takes the two
// steps one at a time.
TEST_F(Installer, StartupCheckPostsItsLogLineOnlyOnSuccess) {
    // The installer is a temporary and gone at the end of this statement; the work it started is
    // waited for on the next line.
    installer().start_auto_check();
    g.threads.join_all();
    EXPECT_TRUE(g.logged().empty());  // reaches the log only through the UI thread
    // Stands in for the UI loop: the posted line is written to the log only now.
    g.ui.run_posted();
    EXPECT_EQ(g.logged(), std::vector<std::string>{"🎮 Telemetrie: Pluginul oficial scs-telemetry.dll este activ în ETS2."});
    EXPECT_EQ(read_text(dll_in(ets2())), "PLUGIN-V2");

    fs::remove_all(ets2());
    fs::remove_all(ets2_library());
    // Called directly this time, so it is finished on return and no thread has to be joined.
    installer().auto_check_plugin_on_start();
    // With no installation left nothing was posted, so the failure leaves no trace in the log.
    EXPECT_EQ(g.ui.run_posted(), 0);
    // Covers both runs: the startup check opens no dialog, whether it succeeds or fails.
    EXPECT_TRUE(g.prompt.shown.empty());
}

// The install into found folders is tried first. Only when it fails is the driver asked for a
// folder, and then that folder decides the outcome.
TEST_F(Installer, ManualInstallDialogsAndLogLines) {
    const std::string folder_dialog = "folder|Selectați directorul principal Euro Truck Simulator 2";
    const fs::path chosen = test::make_temp_dir("chosen");
    // `answer` is what the folder dialog gives back, and is not used in the row where that dialog
    // never opens.
    struct Case {
        const char* what;
        bool installs_found;
        bool shipped;
        std::optional<fs::path> answer;
        std::vector<std::string> dialogs;
        std::vector<std::string> log;
    };
    // An empty path ends without a message just as a cancel does, but a missing folder brings the
    // error dialog. In the last row installations exist and nothing is shipped, so the first try
    // fails and the question still comes.
    const std::vector<Case> cases = {
        {"found installations", true, true, std::nullopt,
         {"info|Plugin Telemetrie|Pluginul oficial scs-telemetry.dll a fost instalat cu succes în folderul ETS2!"},
         {"✓ Plugin instalat cu succes."}},
        {"none found, driver cancels", false, true, std::nullopt, {folder_dialog}, {}},
        {"none found, empty answer counts as cancel", false, true, fs::path(), {folder_dialog}, {}},
        {"none found, any existing folder is taken as the game's", false, true, chosen,
         {folder_dialog, "info|Succes|Plugin instalat în:\n" + chosen.string()},
         {"✓ Plugin instalat în " + chosen.string()}},
        {"chosen folder does not exist", false, true, chosen / "missing",
         {folder_dialog, "error|Eroare|Nu s-a putut instala pluginul în directorul selectat."}, {}},
        {"nothing shipped: still asks, then fails", true, false, chosen,
         {folder_dialog, "error|Eroare|Nu s-a putut instala pluginul în directorul selectat."}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own context, so its dialogs and log lines are compared without those
        // of earlier rows.
        test::GameContext fresh;
        const fs::path src = fresh.ctx.folders.install / "plugins" / PLUGIN_DLL_NAME;
        // The install folder is the same for all contexts of the process, so the file from SetUp
        // or an earlier row would make every row a shipped one.
        fs::remove(src);
        if (c.shipped) {
            fs::create_directories(src.parent_path());
            write_text(src, "PLUGIN-V2");
        }
        fresh.prompt.folder_answer = c.answer;
        // Either the tree from SetUp or an empty home, where no Steam is found.
        const fs::path roots_home = c.installs_found ? home : test::make_temp_dir("nosteam");
        PluginInstaller(fresh.ctx, default_steam_roots(roots_home)).manual_install_plugin();
        EXPECT_EQ(fresh.prompt.shown, c.dialogs);
        EXPECT_EQ(fresh.logged(), c.log);
        // The manual install writes its log lines directly, unlike the startup check, which posts
        // them.
        EXPECT_EQ(fresh.ui.pending_posted(), 0u);
    }
    // Written by the row that chose this folder. The last row chose it again with nothing shipped,
    // and its failure must leave the installed plugin alone.
    EXPECT_EQ(read_text(dll_in(chosen)), "PLUGIN-V2");
}

}  // namespace
}  // namespace calvora::tracker::game
