// Fault injection, the version manifest with its signed download, the speech services and the
// command line of the stand-in, against the running server.
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "standin_fixture.h"

namespace calvora::tools::standin::test {
namespace {

namespace fs = std::filesystem;

using StandinFaultTest = StandinFixture;

// Each fault set on tracker_status.php replaces the one before it, so the steps depend on their
// order. The uncounted 503 stays until --malformed takes its place, and that one stays until
// --drop does. The counted faults use themselves up after one request.
TEST_F(StandinFaultTest, EachFaultKindOnOneEndpoint) {
    const std::string token = sign_in("ion", "parola-ion");
    const json hb{{"token", token}, {"is_in_game", 0}};

    ASSERT_EQ(admin({"fault", "set", "tracker_status.php", "--status", "502", "--count", "1"}), 0);
    Reply r = post("/api/tracker_status.php", hb, token);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(post("/api/tracker_status.php", hb, token).status, 200);  // the count is used up

    // Without --count the fault does not wear out, which is why two requests in a row must both
    // get the configured body.
    ASSERT_EQ(admin({"fault", "set", "tracker_status.php", "--status", "503", "--body", R"({"code":"x"})"}), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/tracker_status.php", hb, token).body, R"({"code":"x"})");
    EXPECT_EQ(post("/api/tracker_live.php", hb, token).status, 200);  // other endpoints untouched

    // The status is back to 200 although the 503 was never cleared: setting a fault drops the
    // earlier one for that endpoint instead of adding to it.
    ASSERT_EQ(admin({"fault", "set", "tracker_status.php", "--malformed"}), 0);
    r = post("/api/tracker_status.php", hb, token);
    EXPECT_EQ(r.status, 200);
    // A discarded value is how the JSON library reports text it could not parse when it is told
    // not to throw, so the body must be broken although the status is a success.
    EXPECT_TRUE(r.object().is_discarded()) << r.body;

    ASSERT_EQ(admin({"fault", "set", "tracker_status.php", "--drop", "--count", "1"}), 0);
    r = post("/api/tracker_status.php", hb, token);
    // HTTP statuses have three digits, so 0 cannot be confused with anything the server sent.
    EXPECT_EQ(r.status, 0) << "a dropped connection gives no HTTP reply";

    ASSERT_EQ(admin({"fault", "set", "tracker_status.php", "--delay-ms", "400", "--count", "1"}), 0);
    // The steady clock cannot be set back during the wait. Only a lower bound is checked, so a
    // slow machine does not fail the test.
    const auto t0 = std::chrono::steady_clock::now();
    r = post("/api/tracker_status.php", hb, token);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 200);
    EXPECT_GE(waited, std::chrono::milliseconds(400));

    std::string out;
    ASSERT_EQ(admin({"fault", "set", "tracker_version.php", "--status", "500"}), 0);
    ASSERT_EQ(admin({"fault", "list"}, &out), 0);
    // The exact match also proves that the used-up and replaced faults on tracker_status.php left
    // no entry behind.
    EXPECT_EQ(out, "tracker_version.php status=500\n");
    // The uncounted 500 would otherwise answer the next version request.
    ASSERT_EQ(admin({"fault", "clear", "--all"}), 0);
    EXPECT_EQ(get("/api/tracker_version.php").status, 200);

    const auto lines = log();
    // Both words are looked for within one line, which ties the fault to the request it hit;
    // finding them in two different lines would prove nothing.
    const bool logged_drop = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("tracker_status.php dropped") != std::string::npos && l.find("fault=drop") != std::string::npos;
    });
    EXPECT_TRUE(logged_drop);
}

// The steps build on each other: the key made by keygen signs 7.6.0, the printed public half
// checks the downloaded signature, and 7.6.1 is then published from the same path without a key.
TEST_F(StandinFaultTest, VersionManifestAndSignedDownload) {
    // Before the first publication the manifest carries the status alone, with no version or
    // address fields.
    EXPECT_EQ(get("/api/tracker_version.php").body, R"({"status":"success"})");

    const fs::path build = calvora::test::make_temp_dir("release");
    // A body of 300000 bytes makes a download that was cut short show up in the comparison further
    // down.
    const std::string exe(300000, 'x');
    calvora::test::write_text(build / "calvora_tracker", exe);
    const fs::path key = build / "publisher.key";
    std::string public_hex;
    ASSERT_EQ(admin({"version", "keygen", "--secret-key", key.string()}, &public_hex), 0);
    // An Ed25519 public key has 32 bytes, so 64 hex digits plus the newline that ends the output
    // make 65. The newline is then taken off, because the hex decoder below is given no characters
    // to ignore.
    ASSERT_EQ(public_hex.size(), 65u);
    public_hex.pop_back();
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string err;
    // The first key has to survive this second call: the release below is signed with it, and
    // public_hex still holds its public half.
    EXPECT_EQ(admin({"version", "keygen", "--secret-key", key.string()}, nullptr, &err), 1) << "never overwrites a key";

    ASSERT_EQ(admin({"version", "publish", "7.6.0", "--file", (build / "calvora_tracker").string(), "--changelog",
                     "Radar convoi mai rapid.", "--sign-key", key.string()}),
              0);
    // The manifest is compared as text, so the order of the fields and the lack of spaces count
    // too. Both download fields carry the same address.
    const Reply manifest = get("/api/tracker_version.php");
    const std::string url = server->base_url() + "/downloads/7.6.0/calvora_tracker";
    EXPECT_EQ(manifest.body, R"({"status":"success","latest_version":"7.6.0","download_url":")" + url +
                                 R"(","download_exe_url":")" + url + R"(","changelog_text":"Radar convoi mai rapid."})");

    const Reply file = get("/downloads/7.6.0/calvora_tracker");
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, exe);
    const Reply sig = get("/downloads/7.6.0/calvora_tracker.sig");
    ASSERT_EQ(sig.status, 200);
    // The verify call takes a bare pointer and reads crypto_sign_BYTES bytes from it, so a shorter
    // body must end the test here.
    ASSERT_EQ(sig.body.size(), static_cast<std::size_t>(crypto_sign_BYTES));
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    ASSERT_EQ(sodium_hex2bin(pk, sizeof pk, public_hex.data(), public_hex.size(), nullptr, nullptr, nullptr), 0);
    // The check runs over the bytes as downloaded, not over the local build, so it covers what a
    // client would really receive.
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.body.data()),
                                          reinterpret_cast<const unsigned char*>(file.body.data()), file.body.size(), pk),
              0);

    // An unsigned release has no signature to fetch; the newest publication wins.
    calvora::test::write_text(build / "calvora_tracker", "unsigned build");
    ASSERT_EQ(admin({"version", "publish", "7.6.1", "--file", (build / "calvora_tracker").string()}), 0);
    EXPECT_EQ(get("/api/tracker_version.php").object()["latest_version"], "7.6.1");
    // No --changelog was given for 7.6.1. The manifest then carries a default text instead of
    // keeping the one from 7.6.0.
    EXPECT_EQ(get("/api/tracker_version.php").object()["changelog_text"], "Îmbunătățiri de performanță și interfață.");
    EXPECT_EQ(get("/downloads/7.6.1/calvora_tracker").body, "unsigned build");
    EXPECT_EQ(get("/downloads/7.6.1/calvora_tracker.sig").status, 404);
    // The version becomes a part of the download path, so one with a path step in it is refused as
    // a usage error (2), not as a failed operation (1).
    EXPECT_EQ(admin({"version", "publish", "../x", "--file", (build / "calvora_tracker").string()}), 2);
}

// The speech tools are replaced by a recording wrapper around the real espeak-ng, to see
// exactly what reached its command line and its input.
class StandinSpeechTest : public StandinFixture {
protected:
    // The wrapper has to exist before its path goes into the configuration, so the directory is
    // made here and kept in record_dir for the tests to read from.
    void configure(ServerConfig& cfg) override {
        record_dir = calvora::test::make_temp_dir("espeak");
        const fs::path wrapper = record_dir / "espeak-wrapper";
        // The script finds its own directory through $0, writes its arguments one per line to argv
        // and saves its input to stdin. Since cat has consumed the input by then, the real program
        // is fed from the saved copy. Each run overwrites both files, so they describe the latest
        // call only.
        calvora::test::write_text(wrapper, "#!/bin/sh\n"
                                           "d=\"$(dirname \"$0\")\"\n"
                                           "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
                                           "cat > \"$d/stdin\"\n"
                                           "exec espeak-ng \"$@\" < \"$d/stdin\"\n");
        // The server starts the script by its path, which needs the execute bit.
        fs::permissions(wrapper, fs::perms::owner_all);
        cfg.speech.espeak = wrapper.string();
    }
    fs::path record_dir;
};

TEST_F(StandinSpeechTest, TextToSpeechSpeaksRomanianMp3AndTheTextStaysOffTheCommandLine) {
    // The text begins like an option and holds shell substitutions and letters outside ASCII. If
    // it were parsed as an option or passed through a shell, the recorded files would differ from
    // what is expected below.
    const std::string text = "--help; $(touch /tmp/pwned) `id` Bună ziua, șoferule!";
    // Spaces, semicolons and the like must be percent-encoded for the text to arrive whole in q.
    // The encoder sits in the library's internal detail namespace, so a library update may move
    // it.
    const std::string path = "/translate_tts?ie=UTF-8&tl=ro&client=tw-ob&q=" + httplib::detail::encode_query_param(text);
    const Reply r = get(path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "audio/mpeg");
    ASSERT_GT(r.body.size(), 1000u);
    // The casts matter: where char is signed, the byte 0xFF would read as -1 and never equal 0xFF.
    // An MP3 stream starts either with an ID3 tag or with a frame header of eleven set bits. For
    // example 0xFF 0xFB passes, since 0xFB & 0xE0 is 0xE0.
    const auto b0 = static_cast<unsigned char>(r.body[0]), b1 = static_cast<unsigned char>(r.body[1]);
    EXPECT_TRUE(r.body.rfind("ID3", 0) == 0 || (b0 == 0xFF && (b1 & 0xE0) == 0xE0)) << "not an MP3 stream";
    // The whole argument list is compared, so any piece of the text in it would fail. This must be
    // read before another request runs the wrapper again.
    EXPECT_EQ(calvora::test::read_text(record_dir / "argv"), "-v\nro\n--stdin\n--stdout\n");
    EXPECT_EQ(calvora::test::read_text(record_dir / "stdin"), text);

    // In order: another language, blanks only, no q at all, 1001 characters, and invalid UTF-8,
    // where C3 opens a two-byte sequence that 28 cannot continue.
    struct Case {
        std::string query;
        int status;
    } cases[] = {
        {"ie=UTF-8&tl=en&client=tw-ob&q=hello", 400},
        {"ie=UTF-8&tl=ro&client=tw-ob&q=%20%20", 400},
        {"ie=UTF-8&tl=ro&client=tw-ob", 400},
        {"ie=UTF-8&tl=ro&client=tw-ob&q=" + std::string(1001, 'a'), 400},
        {"ie=UTF-8&tl=ro&client=tw-ob&q=%C3%28", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(get("/translate_tts?" + c.query).status, c.status) << c.query;
}

TEST_F(StandinSpeechTest, RecognitionAnswersTheConfiguredTranscriptAsJsonLines) {
    // Only the four-byte FLAC marker is real; no sound follows, as the answer comes from the
    // configured transcript. The zeros come from the count constructor because a literal would end
    // at its first NUL.
    const std::string flac = std::string("fLaC") + std::string(200, '\0');
    auto recognize = [&](const std::string& query, const std::string& type, const std::string& body) {
        return reply_of(client->Post(("/speech-api/v2/recognize?" + query).c_str(), body, type.c_str()));
    };
    const std::string q = "output=json&lang=ro-RO&key=cheie-demo";
    Reply r = recognize(q, "audio/x-flac; rate=16000", flac);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"result\":[]}\n") << "nothing configured: not recognised";

    ASSERT_EQ(admin({"speech", "transcript", "câți kilometri mai am"}), 0);
    // The reply is two JSON documents, an empty result and then the transcript, so a client has to
    // read it line by line.
    r = recognize(q, "audio/x-flac; rate=16000", flac);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"result\":[]}\n"
                      "{\"result\":[{\"alternative\":[{\"transcript\":\"câți kilometri mai am\",\"confidence\":0.92}],"
                      "\"final\":true}],\"result_index\":0}\n");

    // Until a key is configured the requests above pass without one being set; from here on a
    // different key gets 403.
    ASSERT_EQ(admin({"speech", "key", "cheie-demo"}), 0);
    EXPECT_EQ(recognize(q, "audio/x-flac; rate=16000", flac).status, 200);
    EXPECT_EQ(recognize("output=json&lang=ro-RO&key=alta", "audio/x-flac; rate=16000", flac).status, 403);
    // Each entry spoils one thing in a request that otherwise works: the media type, the missing
    // rate, the body's marker, the missing output=json. The key stays right, so the answer is 400
    // and not 403.
    struct Case {
        std::string query, type, body;
    } bad[] = {
        {q, "audio/wav; rate=16000", flac},
        {q, "audio/x-flac", flac},
        {q, "audio/x-flac; rate=16000", "RIFF...."},
        {"lang=ro-RO&key=cheie-demo", "audio/x-flac; rate=16000", flac},
    };
    for (const auto& c : bad) EXPECT_EQ(recognize(c.query, c.type, c.body).status, 400) << c.type << " " << c.query;
    // The key travels in the address; the log keeps the path only.
    for (const auto& l : log()) EXPECT_EQ(l.find("cheie-demo"), std::string::npos) << l;
}

// Exit code 2 stands for a command line that is wrong in itself, 1 for a well-formed command that
// could not be carried out.
TEST(StandinCli, HelpUsageErrorsAndExitCodes) {
    const fs::path db = calvora::test::make_temp_dir("cli") / "c.db";
    // The command line runs inside the test process on string streams, so its output and its input
    // can be checked without starting a program.
    auto run = [&](std::vector<std::string> args, std::string input = {}) {
        std::istringstream in(input);
        std::ostringstream out, err;
        const int rc = run_cli(args, CliIo{in, out, err, {}});
        return std::make_tuple(rc, out.str(), err.str());
    };
    auto [rc, out, err] = run({"--help"});
    EXPECT_EQ(rc, 0);
    for (const char* word : {"serve", "--listen", "--port-file", "--seed-driver", "driver add", "driver ban",
                             "driver suspend", "driver points", "maintenance on", "version publish", "fault set",
                             "--drop", "--malformed", "speech transcript"})
        EXPECT_NE(out.find(word), std::string::npos) << word;

    // The cases share one database and rely on ana not existing. The add without a password must
    // therefore create nothing, and 3 points, being in range, get as far as the failed lookup,
    // while 16 is refused earlier.
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string err_part;
    } cases[] = {
        {{}, 2, "no command given"},
        {{"--db", db.string(), "fly"}, 2, "unknown command 'fly'"},
        {{"--db", db.string(), "driver", "add", "ana"}, 2, "needs --password"},
        {{"--db", db.string(), "driver", "points", "ana", "16"}, 2, "from 0 to 15"},
        {{"--db", db.string(), "driver", "points", "ana", "3"}, 1, "no driver named 'ana'"},
        {{"--db", db.string(), "fault", "set", "tracker_x.php", "--drop"}, 2, "unknown endpoint"},
        {{"--db", db.string(), "fault", "set", "tracker_live.php"}, 2, "at least one of"},
        {{"--db", db.string(), "serve", "--listen", "nowhere"}, 2, "HOST:PORT"},
        {{"--db", db.string(), "serve", "--listen", "127.0.0.1:70000"}, 2, "from 0 to 65535"},
    };
    for (const auto& c : cases) {
        auto [code, o, e] = run(c.args);
        EXPECT_EQ(code, c.rc) << e;
        EXPECT_NE(e.find(c.err_part), std::string::npos) << e;
    }
    // The line end that closes the input is not part of the password, as the check with plain
    // din-stdin shows.
    auto [add_rc, add_out, add_err] = run({"--db", db.string(), "driver", "add", "ana", "--password-stdin", "--points", "12"},
                                          "din-stdin\n");
    EXPECT_EQ(add_rc, 0) << add_err;
    EXPECT_EQ(add_out, "added driver ana (CV-VORA-0001, 12 pct)\n");
    EXPECT_TRUE(Store(db).check_password("ana", "din-stdin"));
    // Here --db follows the command words, while the calls above put it first; both places are
    // accepted.
    auto [list_rc, list_out, list_err] = run({"driver", "list", "--db", db.string()});
    EXPECT_EQ(list_out, "ana\tCV-VORA-0001\t12 pct\t0.0 km\tactive\n");
}

// "help" is an ordinary value; asking for help is "--help", "-h" or the command word "help".
TEST(StandinCli, HelpOnlyWhereHelpIsAsked) {
    // The cases share this database and run in order. The call ending in -h must not create ana,
    // because the next case adds her, and the account named help must exist before its password is
    // changed.
    const fs::path db = calvora::test::make_temp_dir("cli") / "h.db";
    auto run = [&](std::vector<std::string> args) {
        std::istringstream in;
        std::ostringstream out, err;
        const int rc = run_cli(args, CliIo{in, out, err, {}});
        return std::make_tuple(rc, out.str(), err.str());
    };
    const std::string d = db.string();
    struct Case {
        std::vector<std::string> args;
        bool help;
    } cases[] = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"help"}, true},
        {{"--db", d, "help"}, true},
        {{"--db", d, "driver", "--help"}, true},
        {{"--db", d, "driver", "add", "ana", "--password", "x", "-h"}, true},
        {{"--db", d, "driver", "add", "ana", "--password", "help"}, false},
        {{"--db", d, "driver", "add", "help", "--password", "parola"}, false},
        {{"--db", d, "driver", "password", "help", "--password", "--help"}, false},
        {{"--db", d, "maintenance", "on", "--message", "help"}, false},
        {{"--db", d, "speech", "transcript", "help"}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        auto [rc, out, err] = run(c.args);
        EXPECT_EQ(rc, 0) << joined << err;
        // The comparison works both ways: the usage text must appear where help is asked for and
        // must be absent where the word is only a value.
        EXPECT_EQ(out.find("Usage: calvora-backend-standin") != std::string::npos, c.help) << joined << out;
    }
    // Reading the store back shows that the words were saved as given, which an exit code of 0
    // alone would not prove. The account help has had parola replaced by --help.
    Store store(db);
    EXPECT_TRUE(store.find_driver("help"));
    EXPECT_TRUE(store.check_password("ana", "help"));
    EXPECT_TRUE(store.check_password("help", "--help"));
    EXPECT_EQ(store.setting(SETTING_MAINTENANCE_MESSAGE), "help");
    EXPECT_EQ(store.setting(SETTING_STT_TRANSCRIPT), "help");
}

}  // namespace
}  // namespace calvora::tools::standin::test
