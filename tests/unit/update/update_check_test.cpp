// Update check and self-update: version comparison, the manifest, the dialogs, the signed
// download from the stand-in backend, and the swap script (its text and a real run).
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <limits>
#include <thread>

#include <httplib.h>

#include "backend/self_update.h"
#include "backend/update_check.h"
#include "update_fixture.h"

namespace calvora::tracker::backend::test {
namespace {

namespace fs = std::filesystem;
using Tuple = std::vector<long long>;

// Pieces are split at dots and trimmed, and lower-case v's are dropped. A piece that is not a
// whole number becomes 0, so 7.5.1-beta reads as 7, 5, 0 and V8.0 as 0, 0. Signs are accepted, an
// empty text gives a single 0, and a number too large for the type is held at its maximum.
TEST(VersionTuple, Parse) {
    struct Case {
        std::string text;
        Tuple tuple;
    } cases[] = {
        {"7.5.1", {7, 5, 1}},      {"v7.5.2", {7, 5, 2}},   {"7.10", {7, 10}},
        {"7.5.1.0", {7, 5, 1, 0}}, {"7.5.1-beta", {7, 5, 0}}, {"V8.0", {0, 0}},
        {" 7 . 5 ", {7, 5}},       {"", {0}},               {"7..1", {7, 0, 1}},
        {"vv7.v5", {7, 5}},        {"+8.-1", {8, -1}},      {"7.5.x", {7, 5, 0}},
        {"99999999999999999999999.1", {std::numeric_limits<long long>::max(), 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_tuple(c.text), c.tuple) << "'" << c.text << "'";
}

TEST(VersionTuple, Newer) {
    struct Case {
        std::string candidate;
        bool newer;
    } cases[] = {
        {"v7.5.2", true},  {"7.5.2", true},       {"7.6", true},   {"8", true},        {"7.5.1.0", true},
        {"7.5.1", false},  {"7.5.1-beta", false}, {"V8.0", false}, {"7.5.0.9", false}, {"7.4.99", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, "7.5.1"), c.newer) << c.candidate;
    // Pieces are compared as numbers, so 10 beats 9. A comparison as text would order these two
    // the other way round.
    EXPECT_TRUE(is_newer_version("7.10", "7.9"));
}

TEST(VersionManifestRead, DefaultsAndWrongTypes) {
    // A missing version falls back to the running one, which can never be newer than itself, so
    // such a manifest leads to no offer.
    const VersionManifest empty = read_version_manifest(Json::object({{"status", "success"}}), "7.5.1");
    EXPECT_EQ(empty.latest_version, "7.5.1");
    EXPECT_EQ(empty.download_url, "");
    EXPECT_EQ(empty.download_exe_url, "");
    EXPECT_EQ(empty.changelog_text, "Îmbunătățiri de performanță și interfață.");
    // With only the general address given, it serves as the program's address too. The next case
    // shows that a separate program address takes precedence.
    const VersionManifest only_url = read_version_manifest({{"latest_version", "7.6"}, {"download_url", "http://x/a"}}, "7.5.1");
    EXPECT_EQ(only_url.download_exe_url, "http://x/a");
    const VersionManifest both =
        read_version_manifest({{"download_url", "http://x/a"}, {"download_exe_url", "http://x/b"}}, "7.5.1");
    EXPECT_EQ(both.download_exe_url, "http://x/b");
    // A field of the wrong type throws and does not fall back to the default. The checker turns
    // this into its connection error dialog, so a broken manifest is not mistaken for "up to
    // date".
    EXPECT_THROW(read_version_manifest({{"latest_version", 8}}, "7.5.1"), std::runtime_error);
    EXPECT_THROW(read_version_manifest(Json::array(), "7.5.1"), std::runtime_error);
}

// The whole text is compared because order and quoting both matter: the old program is stopped and
// renamed before the new file takes its name, and the script deletes itself last. The pid does not
// appear in this dialect, since taskkill goes by image name. ren takes a bare file name as its
// second argument, which is why the full path is not repeated there.
TEST(SwapScript, WindowsTextByteForByte) {
    const std::string exe = R"(C:\Games\Calvora VTC\Calvora_Tracker.exe)";
    const std::string expected =
        "@echo off\r\n"
        "set \"TARGET=C:\\Games\\Calvora VTC\\Calvora_Tracker.exe\"\r\n"
        "set \"NEW=C:\\Games\\Calvora VTC\\Calvora_Tracker.exe.new\"\r\n"
        "set \"OLD=C:\\Games\\Calvora VTC\\Calvora_Tracker.exe.old\"\r\n"
        "\r\n"
        "timeout /t 1 /nobreak >nul\r\n"
        "taskkill /F /IM \"Calvora_Tracker.exe\" 2>nul\r\n"
        "\r\n"
        "if exist \"%OLD%\" del /f /q \"%OLD%\" 2>nul\r\n"
        "if exist \"%TARGET%\" ren \"%TARGET%\" \"Calvora_Tracker.exe.old\" 2>nul\r\n"
        "\r\n"
        "if exist \"%NEW%\" (\r\n"
        "    move /y \"%NEW%\" \"%TARGET%\" >nul 2>&1\r\n"
        ")\r\n"
        "\r\n"
        "explorer.exe \"%TARGET%\"\r\n"
        "timeout /t 2 /nobreak >nul\r\n"
        "if exist \"%OLD%\" del /f /q \"%OLD%\" 2>nul\r\n"
        "del \"%~f0\"\r\n";
    EXPECT_EQ(update_swap_script(ScriptDialect::windows_cmd, exe, 4242), expected);
    EXPECT_STREQ(update_swap_script_name(ScriptDialect::windows_cmd), "update_swap.bat");
}

// The path holds a quote, a space and a command substitution. Inside single quotes the shell
// expands nothing, and the quote itself is written by closing the string, adding an escaped quote
// and reopening it. The kill happens only if the pid still runs the target file, and if no new
// file could be moved in, the old program is put back under its name.
TEST(SwapScript, PosixTextByteForByte) {
    const std::string expected =
        "#!/bin/sh\n"
        "TARGET='/opt/calvora/it'\\''s $(x)/calvora_tracker'\n"
        "NEW='/opt/calvora/it'\\''s $(x)/calvora_tracker.new'\n"
        "OLD='/opt/calvora/it'\\''s $(x)/calvora_tracker.old'\n"
        "PID=4242\n"
        "\n"
        "sleep 1\n"
        "if [ \"$(readlink \"/proc/$PID/exe\" 2>/dev/null)\" = \"$TARGET\" ]; then kill -9 \"$PID\" 2>/dev/null; fi\n"
        "\n"
        "if [ -e \"$OLD\" ]; then rm -f \"$OLD\" 2>/dev/null; fi\n"
        "if [ -e \"$TARGET\" ]; then mv -f \"$TARGET\" \"$OLD\" 2>/dev/null; fi\n"
        "\n"
        "if [ -e \"$NEW\" ]; then\n"
        "    mv -f \"$NEW\" \"$TARGET\" >/dev/null 2>&1\n"
        "fi\n"
        "if [ ! -e \"$TARGET\" ] && [ -e \"$OLD\" ]; then mv -f \"$OLD\" \"$TARGET\" 2>/dev/null; fi\n"
        "\n"
        "\"$TARGET\" </dev/null >/dev/null 2>&1 &\n"
        "sleep 2\n"
        "if [ -e \"$OLD\" ]; then rm -f \"$OLD\" 2>/dev/null; fi\n"
        "rm -f \"$0\"\n";
    EXPECT_EQ(update_swap_script(ScriptDialect::posix_sh, "/opt/calvora/it's $(x)/calvora_tracker", 4242), expected);
}

// The POSIX script run for real on a folder whose name would break careless quoting.
TEST(SwapScript, PosixScriptSwapsStartsTheNewProgramAndCleansUp) {
    // The folder name combines a quote, spaces, a $( ) substitution and backticks. If one of them
    // were expanded, the paths would no longer match or a file named pwned would appear.
    const fs::path folder = calvora::test::make_temp_dir("swap") / "it's $(touch pwned) `x`";
    fs::create_directories(folder);
    const fs::path exe = folder / "calvora_tracker";
    const fs::path marker = folder / "started";
    // Both programs write one word into a file beside themselves, so the marker's content tells
    // which of the two was started.
    calvora::test::write_text(exe, "#!/bin/sh\necho old > \"$(dirname \"$0\")/started\"\n");
    calvora::test::write_text(exe.string() + ".new", "#!/bin/sh\necho new > \"$(dirname \"$0\")/started\"\n");
    // Stands for the remains of an earlier swap, which must neither block this one nor be left
    // behind.
    calvora::test::write_text(exe.string() + ".old", "leftover");
    // Both files need the execute bit, because the script starts the target directly and a move
    // keeps the mode of the file that is moved.
    fs::permissions(exe, fs::perms::owner_all);
    fs::permissions(exe.string() + ".new", fs::perms::owner_all);
    const fs::path script = folder / "update_swap.sh";
    // A pid that runs something else must never be killed.
    const pid_t bystander = ::fork();
    // The child replaces itself with sleep at once. If that fails it leaves through _exit, so it
    // never goes on running the test or the parent's exit handlers.
    if (bystander == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The script gets the bystander's pid, whose /proc entry points to another program than the
    // target, so the check in front of the kill has to skip it.
    calvora::test::write_text(script, update_swap_script(ScriptDialect::posix_sh, exe.string(), bystander));
    const pid_t sh = ::fork();
    if (sh == 0) {
        ::execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(sh, &status, 0), sh);
    // Asks only that the shell ended by itself and not through a signal. The checks on the files
    // below judge the result.
    EXPECT_TRUE(WIFEXITED(status));
    // The script returns after its own 3 s; the new program started in the background.
    ASSERT_TRUE(calvora::test::wait_until([&] { return fs::exists(marker); }, std::chrono::seconds(5)));
    // The word new shows that the moved-in program ran. The two checks on the executable and the
    // .new file then show that it was moved and not copied.
    EXPECT_EQ(calvora::test::read_text(marker), "new\n");
    EXPECT_NE(calvora::test::read_text(exe).find("echo new"), std::string::npos);
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    EXPECT_FALSE(fs::exists(script));
    // A substitution that ran would create the file in the shell's working directory, which is
    // inherited from the test, so both that directory and the swap folder are checked.
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_EQ(::kill(bystander, 0), 0) << "the bystander process was killed";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

TEST(UpdateSignature, GoodBadAndMissing) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    unsigned char other_pk[crypto_sign_PUBLICKEYBYTES], other_sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    crypto_sign_keypair(other_pk, other_sk);
    // Two hex digits for each byte and one place for the closing zero: 32 key bytes need 65
    // characters.
    char hex[sizeof pk * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
    const std::string data = "ELF... new tracker";
    auto sign = [&](const unsigned char* key, const std::string& what) {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(what.data()), what.size(), key);
        // The signature is raw binary and may contain zero bytes, so the string is built with an
        // explicit length.
        return std::string(reinterpret_cast<char*>(sig), sizeof sig);
    };
    // Each row separates one cause. A signature cut to 63 of its 64 bytes is bad, not missing. A
    // key that is empty, or has the right length of 64 but is not hex, counts as no publisher key
    // even though the signature was made with the right secret.
    struct Case {
        std::optional<std::string> sig;
        std::string key;
        SignatureCheck result;
    } cases[] = {
        {sign(sk, data), hex, SignatureCheck::ok},
        {sign(other_sk, data), hex, SignatureCheck::bad_signature},
        {sign(sk, data + "x"), hex, SignatureCheck::bad_signature},
        {sign(sk, data).substr(0, 63), hex, SignatureCheck::bad_signature},
        {std::nullopt, hex, SignatureCheck::missing_signature},
        {sign(sk, data), "", SignatureCheck::no_publisher_key},
        {sign(sk, data), std::string(64, 'z'), SignatureCheck::no_publisher_key},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_update_signature(data, c.sig, c.key), c.result);
}

// ---- Against the stand-in backend ------------------------------------------------------------

class UpdateFlowTest : public BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        install = calvora::test::make_temp_dir("install");
        exe = install / "calvora_tracker";
        calvora::test::write_text(exe, "old build");
        release = calvora::test::make_temp_dir("release");
        key_file = release / "publisher.key";
        admin({"version", "keygen", "--secret-key", key_file.string()}, &public_key);
        // The tool's output ends with a line break, which would make the key one character too
        // long to be valid hex.
        public_key.pop_back();
    }

    // Uses the real download function with its real limits and wraps it only to look at the file's
    // mode in between. The pid is a fixed number that merely ends up in the script text, as the
    // hooks never run that script.
    SelfUpdateConfig config(const std::string& key) {
        SelfUpdateConfig cfg;
        cfg.executable = exe;
        cfg.pid = 4242;
        cfg.public_key_hex = key;
        cfg.fetch = [this](const std::string& url, std::size_t max) {
            // The signature is fetched once the download is on disk, just before it is checked.
            if (url.size() > 4 && url.compare(url.size() - 4, 4, ".sig") == 0) {
                struct stat st{};
                // If the download is not on disk yet, the mode stays unset, and the test that
                // needs it stops at its own check.
                if (::stat((exe.string() + ".new").c_str(), &st) == 0) mode_at_check = st.st_mode & 0777;
            }
            return download_file(url, UPDATE_DOWNLOAD_LIMITS, max);
        };
        return cfg;
    }
    SelfUpdateHooks hooks() {
        SelfUpdateHooks h;
        h.save_session_state = [this](bool force) {
            // Each update saves once and then starts one thread, so the two counts match at the
            // moment of saving: 0 and 0 for the first update, 2 and 2 for the third.
            EXPECT_EQ(threads.started(), saved_with.size()) << "the job must be saved before the download starts";
            saved_with.push_back(force);
        };
        // Notes the script and reports the chosen result without running it, so the fake program
        // in the install folder stays as it was.
        h.start_swap_script = [this](const fs::path& script) {
            started_script = script;
            return start_ok;
        };
        h.quit_application = [this](int code) { quit_code = code; };
        return h;
    }
    // The extra arguments carry the signing key. Without them the version is published unsigned,
    // which one of the failure cases relies on.
    void publish(const std::string& version, const std::string& bytes, const std::vector<std::string>& extra) {
        calvora::test::write_text(release / "calvora_tracker", bytes);
        std::vector<std::string> args{"version", "publish", version, "--file", (release / "calvora_tracker").string(),
                                      "--changelog", "Radar convoi nou."};
        args.insert(args.end(), extra.begin(), extra.end());
        admin(args);
    }

    fs::path install, exe, release, key_file;
    std::string public_key;
    std::vector<bool> saved_with;
    // Together with quit_code this stays empty until the hook is called, so "never asked" differs
    // from any real path or exit code.
    std::optional<fs::path> started_script;
    bool start_ok = true;
    std::optional<int> quit_code;
    std::optional<mode_t> mode_at_check;
};

TEST_F(UpdateFlowTest, AcceptedUpdateDownloadsVerifiesWritesTheScriptAndLeaves) {
    const std::string build(250000, '\x7f');
    publish("7.6.0", build, {"--sign-key", key_file.string()});
    // An executable leftover of an earlier attempt must not lend its mode to the new download.
    calvora::test::write_text(exe.string() + ".new", "leftover");
    // This gives the leftover mode 0711. A download written into the existing file would keep
    // those execute bits and be runnable before its signature was checked.
    fs::permissions(exe.string() + ".new", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    SelfUpdater updater(*ctx, config(public_key), hooks());
    UpdateChecker checker(*ctx, updater, *http);
    prompt.answers = {true};

    // The argument asks for a silent check, yet a newer version is still announced: the log line
    // appears at once and the question waits for the UI thread.
    checker.check_for_updates(true);
    EXPECT_EQ(log(), (std::vector<std::string>{"🔔 Versiune nouă disponibilă: v7.6.0 (Instalată: v7.5.1)"}));
    ui.run_posted();  // the prompt, then perform_auto_update
    ASSERT_EQ(prompt.dialogs.size(), 1u);
    EXPECT_EQ(prompt.dialogs[0].kind, "question");
    EXPECT_EQ(prompt.dialogs[0].title, "Actualizare Disponibilă");
    EXPECT_EQ(prompt.dialogs[0].message,
              "O nouă versiune a aplicației este disponibilă!\n\n• Versiune Nouă: v7.6.0\n• Versiune Curentă: v7.5.1\n\n"
              "Noutăți:\n• Radar convoi nou.\n\nDorești să actualizezi automat aplicația acum?\n"
              "(Cursa curentă va fi păstrată intactă)");
    // Checked before settle(), so the forced save is seen to happen as part of accepting the offer
    // and not at the end of the download.
    EXPECT_EQ(saved_with, std::vector<bool>{true});
    settle();

    EXPECT_EQ(calvora::test::read_text(exe.string() + ".new"), build);
    EXPECT_EQ(calvora::test::read_text(exe), "old build") << "the running program is replaced only by the script";
    // Executable only once its signature checked out.
    ASSERT_TRUE(mode_at_check);
    // The mask 0111 covers the execute bits of owner, group and others, so not one of them may be
    // set while the signature is still unchecked.
    EXPECT_EQ(*mode_at_check & 0111, 0u) << std::oct << *mode_at_check;
    struct stat st{};
    ASSERT_EQ(::stat((exe.string() + ".new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << std::oct << (st.st_mode & 0777);
    EXPECT_EQ(calvora::test::read_text(install / "update_swap.sh"),
              update_swap_script(ScriptDialect::posix_sh, exe.string(), 4242));
    ASSERT_EQ(prompt.dialogs.size(), 2u);
    EXPECT_EQ(prompt.dialogs[1].kind, "info");
    EXPECT_EQ(prompt.dialogs[1].title, "Actualizare Finalizată!");
    EXPECT_EQ(prompt.dialogs[1].message,
              "Aplicația a fost actualizată la v7.6.0!\nCursa curentă a fost salvată și va continua automat.");
    // The script has to be started before the program quits, since nothing else would carry out
    // the swap. Exit code 0 marks a normal end.
    EXPECT_EQ(started_script, install / "update_swap.sh");
    EXPECT_EQ(quit_code, 0);
    EXPECT_EQ(log().at(1), "Descărcare versiune v7.6.0...");
}

// Covers a signature by another key, no signature, and a program without a publisher key. In each
// case the download itself works, so only the signature check can stop the update, and the
// downloaded file must be removed again.
TEST_F(UpdateFlowTest, SignatureFailuresNeverLeaveANewExecutable) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    char sk_hex[sizeof sk * 2 + 1];
    sodium_bin2hex(sk_hex, sizeof sk_hex, sk, sizeof sk);
    const fs::path stranger = release / "stranger.key";
    calvora::test::write_text(stranger, sk_hex);

    struct Case {
        std::vector<std::string> publish_args;
        bool with_key;
        std::string error;
    } cases[] = {
        {{"--sign-key", "STRANGER"}, true,
         "Verificarea semnăturii a eșuat: fișierul descărcat nu este semnat de publicatorul Calvora."},
        {{}, true, "Verificarea semnăturii a eșuat: fișierul descărcat nu are semnătură."},
        {{"--sign-key", "OURS"}, false,
         "Verificarea semnăturii a eșuat: această versiune a aplicației nu are cheia publicatorului."},
    };
    int n = 0;
    // Each case is copied, because the placeholder words are replaced by key file paths that exist
    // only at run time.
    for (auto c : cases) {
        for (auto& a : c.publish_args) {
            if (a == "STRANGER") a = stranger.string();
            if (a == "OURS") a = key_file.string();
        }
        // Gives 7.6.0, 7.6.1 and 7.6.2, so each case has its own download address and cannot pick
        // up the signature of the case before.
        const std::string version = "7.6." + std::to_string(n++);
        publish(version, "build " + version, c.publish_args);
        prompt.dialogs.clear();
        SelfUpdater updater(*ctx, config(c.with_key ? public_key : ""), hooks());
        // Called directly, past the checker and its question, so the one dialog expected below is
        // the error.
        updater.perform_auto_update(server->base_url() + "/downloads/" + version + "/calvora_tracker", version);
        settle();
        EXPECT_FALSE(fs::exists(exe.string() + ".new")) << version;
        EXPECT_FALSE(fs::exists(install / "update_swap.sh")) << version;
        ASSERT_EQ(prompt.dialogs.size(), 1u) << version;
        EXPECT_EQ(prompt.dialogs[0].kind, "error");
        EXPECT_EQ(prompt.dialogs[0].title, "Eroare Actualizare");
        EXPECT_EQ(prompt.dialogs[0].message, "Nu s-a putut efectua actualizarea:\n" + c.error);
        EXPECT_EQ(log().back(), "Eroare update: " + c.error);
        EXPECT_FALSE(quit_code);
        EXPECT_FALSE(started_script);
    }
    // The job is saved before the outcome is known, so even an update that fails leaves one forced
    // save.
    EXPECT_EQ(saved_with, (std::vector<bool>{true, true, true}));
}

// The rows go from addresses refused before any connection (empty, or not http) to a 404 answer, a
// port with no listener and a name that cannot resolve, as .invalid is reserved for that. Each
// must give its own message, so the user can tell a bad address from a server that is down.
TEST_F(UpdateFlowTest, DownloadFailuresShowTheUpdateError) {
    struct Case {
        std::string url;
        std::string error_part;
    } cases[] = {
        {"", "Adresa de descărcare lipsește sau nu este validă."},
        {"file:///etc/passwd", "Adresa de descărcare lipsește sau nu este validă."},
        {server->base_url() + "/downloads/9.9/none", "Serverul de actualizări a răspuns cu eroarea HTTP 404."},
        {"http://127.0.0.1:1/x", "Nu s-a putut realiza conexiunea cu serverul de actualizări."},
        {"http://calvora-update.invalid/x", "Serverul de actualizări nu a fost găsit."},
    };
    for (const auto& c : cases) {
        prompt.dialogs.clear();
        SelfUpdater updater(*ctx, config(public_key), hooks());
        updater.perform_auto_update(c.url, "7.7.0");
        settle();
        ASSERT_EQ(prompt.dialogs.size(), 1u) << c.url;
        EXPECT_EQ(prompt.dialogs[0].title, "Eroare Actualizare");
        EXPECT_EQ(prompt.dialogs[0].message, "Nu s-a putut efectua actualizarea:\n" + c.error_part);
        EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    }
    EXPECT_FALSE(quit_code);
}

TEST_F(UpdateFlowTest, AScriptThatCannotStartKeepsTheTrackerRunning) {
    publish("7.6.0", "new build", {"--sign-key", key_file.string()});
    start_ok = false;
    SelfUpdater updater(*ctx, config(public_key), hooks());
    updater.perform_auto_update(server->base_url() + "/downloads/7.6.0/calvora_tracker", "7.6.0");
    settle();
    // The first dialog is the completion message, shown before the script is started. The failed
    // start then adds the error as the second one, and the program must not quit, because no
    // script would bring it back.
    ASSERT_EQ(prompt.dialogs.size(), 2u);
    EXPECT_EQ(prompt.dialogs[1].kind, "error");
    EXPECT_EQ(prompt.dialogs[1].message, "Nu s-a putut efectua actualizarea:\nScriptul de actualizare nu a putut fi pornit.");
    EXPECT_FALSE(quit_code);
}

// The same checker goes through current, failing, malformed and declined in turn. A silent check
// with nothing to offer leaves no dialog and no log line, while an attended one always answers the
// user. Dialogs are cleared between steps so that each count starts again from zero.
TEST_F(UpdateFlowTest, CheckOutcomesSilentAndAttended) {
    SelfUpdater updater(*ctx, config(public_key), hooks());
    UpdateChecker checker(*ctx, updater, *http);

    // Nothing published: the manifest names no version, so this one is current.
    checker.check_for_updates(true);
    ui.run_posted();
    EXPECT_TRUE(prompt.dialogs.empty());
    EXPECT_TRUE(log().empty());
    checker.check_for_updates(false);
    ui.run_posted();
    ASSERT_EQ(prompt.dialogs.size(), 1u);
    EXPECT_EQ(prompt.dialogs[0].kind, "info");
    EXPECT_EQ(prompt.dialogs[0].title, "Actualizări");
    EXPECT_EQ(prompt.dialogs[0].message, "Ai deja instalată cea mai nouă versiune!\n(v7.5.1)");
    EXPECT_EQ(log(), (std::vector<std::string>{"Se verifică dacă există actualizări pe server...",
                                               "✓ Aplicația este la zi (v7.5.1)."}));

    // The server failing: silent says nothing; attended shows the connection error.
    admin({"fault", "set", "tracker_version.php", "--status", "503"});
    prompt.dialogs.clear();
    log_lines.clear();
    checker.check_for_updates(true);
    ui.run_posted();
    EXPECT_TRUE(prompt.dialogs.empty());
    EXPECT_TRUE(log().empty());
    checker.check_for_updates(false);
    ui.run_posted();
    ASSERT_EQ(prompt.dialogs.size(), 1u);
    EXPECT_EQ(prompt.dialogs[0].kind, "error");
    EXPECT_EQ(prompt.dialogs[0].title, "Eroare Conexiune");
    // The forced 503 reaches the user as "no answer" and not as a status number, and the log line
    // carries the same reason.
    EXPECT_EQ(prompt.dialogs[0].message, "Nu s-a putut contacta serverul:\nServerul nu a răspuns.");
    EXPECT_EQ(log().back(), "Eroare verificare update: Serverul nu a răspuns.");

    // A malformed manifest is a failure too.
    admin({"fault", "set", "tracker_version.php", "--status", "200", "--body", R"({"latest_version": 8})"});
    prompt.dialogs.clear();
    checker.check_for_updates(false);
    ui.run_posted();
    ASSERT_EQ(prompt.dialogs.size(), 1u);
    EXPECT_EQ(prompt.dialogs[0].message, "Nu s-a putut contacta serverul:\nRăspuns invalid: \"latest_version\" nu este text.");

    // Declining the offer changes nothing.
    admin({"fault", "clear", "--all"});
    // The faults are cleared before this, as the forced malformed reply would otherwise still hide
    // the published version.
    publish("7.5.2", "b", {"--sign-key", key_file.string()});
    prompt.dialogs.clear();
    prompt.answers = {false};
    checker.check_for_updates(false);
    ui.run_posted();
    ASSERT_EQ(prompt.dialogs.size(), 1u);
    EXPECT_EQ(prompt.dialogs[0].kind, "question");
    settle();
    EXPECT_TRUE(saved_with.empty());
    // Declining starts no download. The zero also shows that none of the checks above went through
    // the thread launcher.
    EXPECT_EQ(threads.started(), 0u);
}

TEST_F(UpdateFlowTest, ReadOnlyInstallPointsToThePackageManager) {
    publish("7.6.0", "b", {"--sign-key", key_file.string()});
    SelfUpdateConfig cfg = config(public_key);
    cfg.executable = "/nonexistent-system-folder/calvora_tracker";  // a folder nobody here can write
    SelfUpdater updater(*ctx, cfg, hooks());
    // The rest of the test has meaning only if the updater sees that it cannot replace the
    // program, so this stops the test otherwise.
    ASSERT_FALSE(updater.can_replace_executable());
    UpdateChecker checker(*ctx, updater, *http);
    // A "yes" is ready but must not be used: the notice is an info dialog without a question, so
    // no save and no download may follow.
    prompt.answers = {true};
    checker.check_for_updates(true);
    ui.run_posted();
    ASSERT_EQ(prompt.dialogs.size(), 1u);
    EXPECT_EQ(prompt.dialogs[0].kind, "info");
    EXPECT_EQ(prompt.dialogs[0].title, "Actualizare Disponibilă");
    EXPECT_EQ(prompt.dialogs[0].message,
              "O nouă versiune a aplicației este disponibilă: v7.6.0.\n"
              "Actualizează aplicația prin managerul de pachete al sistemului.");
    EXPECT_TRUE(saved_with.empty());
}

TEST(UpdateDownload, OwnConnectionWithTheUpdaterHeaderAndItsLimits) {
    httplib::Server fake;
    // The handler runs on a server thread while the test reads the headers, so both sides take
    // this lock.
    std::mutex m;
    httplib::Headers seen;
    fake.Get("/app", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(m);
            seen = req.headers;
        }
        res.set_content("payload", "application/octet-stream");
    });
    // Sends a first part, then nothing until released.
    std::atomic<bool> released{false};
    fake.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(200000, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The first call delivers 1000 of the promised 200000 bytes,
                                     // so the client is in the middle of a transfer and not
                                     // waiting for an answer to begin.
                                     if (offset == 0) return sink.write(std::string(1000, 's').data(), 1000);
                                     while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                     // Ends the transfer without the remaining bytes, which frees
                                     // the server thread after the client has given up.
                                     return false;
                                 });
    });
    fake.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(5000, 'b'), "x/y"); });
    fake.Get("/away", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    // The port is bound before the server thread starts, so its number is known here and the base
    // address can be built without waiting.
    const int port = fake.bind_to_any_port("127.0.0.1");
    std::thread t([&] { fake.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    const Download ok = download_file(base + "/app", UPDATE_DOWNLOAD_LIMITS, 1000);
    ASSERT_TRUE(ok.body) << ok.error;
    EXPECT_EQ(*ok.body, "payload");
    {
        std::lock_guard lock(m);
        EXPECT_EQ(seen.find("User-Agent")->second, "CalvoraTrackerUpdater");
        EXPECT_EQ(seen.count("Accept"), 0u);
        // The session token must not travel to the download address, which comes from the manifest
        // and may belong to another host.
        EXPECT_EQ(seen.count("Authorization"), 0u);
        EXPECT_EQ(seen.count("Content-Type"), 0u);
    }
    // A stalled transfer is given up after the low-speed time (scaled down here from 30 s to 1 s).
    const auto t0 = std::chrono::steady_clock::now();
    // The size limit of 1 MiB is far above the promised 200000 bytes, so it cannot be what ends
    // this download.
    const Download stalled = download_file(base + "/stall", DownloadLimits{1.0, 1024, 1}, 1u << 20);
    // Set before the checks, so the handler leaves its waiting loop and the server can stop later
    // on.
    released = true;
    EXPECT_FALSE(stalled.body);
    EXPECT_EQ(stalled.error, "Descărcarea s-a întrerupt: serverul de actualizări trimite datele prea încet.");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The body has 5000 bytes against a limit of 4096. The result is an error and not a shortened
    // file.
    EXPECT_EQ(download_file(base + "/big", UPDATE_DOWNLOAD_LIMITS, 4096).error, "Fișierul descărcat este prea mare.");
    const Download away = download_file(base + "/away", UPDATE_DOWNLOAD_LIMITS, 4096);
    EXPECT_FALSE(away.body) << "a redirect may not leave http(s)";
    EXPECT_EQ(away.error, "Adresa de descărcare lipsește sau nu este validă.");
    // Stopping makes the listening call return. A join before it would wait forever.
    fake.stop();
    t.join();
}

// A 30 MB update on an ordinary line (about 2 MB/s) takes longer than 15 s: the tracker's own
// download, with its real limits, waits for a steady transfer however long it runs.
TEST(UpdateDownload, LargeSteadyDownloadOutlastsTheConnectTimeout) {
    static constexpr std::size_t TOTAL = 30u * 1024 * 1024;
    static constexpr std::size_t CHUNK = 64 * 1024;
    // 30 MiB in 64 KiB pieces makes 480 pieces, and 16.5 seconds over them is about 34 ms each:
    // slow in total but without a long gap.
    static constexpr auto DURATION = std::chrono::milliseconds(16500);
    httplib::Server fake;
    fake.Get("/calvora_tracker", [&](const httplib::Request&, httplib::Response& res) {
        const auto start = std::chrono::steady_clock::now();
        res.set_content_provider(TOTAL, "application/octet-stream",
                                 [start](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // Each piece waits for its place in a schedule counted from
                                     // the start, so delays do not add up. Half of the data is due
                                     // at 8250 ms and the last piece, number 480, at about 16465
                                     // ms. Multiplying before dividing matters, because offset
                                     // divided by TOTAL in whole numbers would be 0 for each
                                     // piece.
                                     std::this_thread::sleep_until(start + DURATION * offset / TOTAL);
                                     static const std::string chunk(CHUNK, 'u');
                                     // The minimum keeps the last write within the announced
                                     // length, should TOTAL ever stop being a multiple of the
                                     // piece size.
                                     return sink.write(chunk.data(), std::min(CHUNK, TOTAL - offset));
                                 });
    });
    const int port = fake.bind_to_any_port("127.0.0.1");
    std::thread t([&] { fake.listen_after_bind(); });

    // Takes the configuration the program itself uses, not the fixture's, so a limit changed there
    // shows up in this test.
    const SelfUpdateConfig cfg = SelfUpdateConfig::for_running_program();
    const auto t0 = std::chrono::steady_clock::now();
    const Download d = cfg.fetch("http://127.0.0.1:" + std::to_string(port) + "/calvora_tracker",
                                 SelfUpdater::MAX_DOWNLOAD_BYTES);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(d.body) << d.error;
    EXPECT_EQ(d.body->size(), TOTAL);
    // Makes sure the transfer really ran past 15 seconds. A server that sent faster would let the
    // test pass without touching the time limit at all.
    EXPECT_GT(took, std::chrono::seconds(15));
    fake.stop();
    t.join();
}

}  // namespace
}  // namespace calvora::tracker::backend::test
