// The page server against real requests on loopback: every endpoint of the dispatch table,
// the exact bodies and headers, static files that never leave the UI folder, and the
// origin rules that keep other web pages out.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "calvora/companion/assistant_client.h"
#include "calvora/companion/page_server.h"
#include "calvora/companion/speech_services.h"
#include "calvora/companion/static_files.h"
#include "calvora/companion/tts_text.h"
#include "raw_connection.h"
#include "test_env.h"

namespace calvora::companion {
namespace {

using test::write_text;

// Units are replaced only as whole words and in any letter case, and "km/h" has to be matched
// before "km", or the first row would come out as "90 kilometri/h". A digit counts as part of a
// word, so "120km" and "ETS22" stay as they are. Once the marks are gone the outer blanks go too,
// which leaves the last row empty.
TEST(CleanTtsText, SpellsOutUnitsAndDropsMarks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Viteza: 90 km/h, 5% ETS2", "Viteza: 90 kilometri pe oră, 5 la sută Euro Truck Simulator"},
        {"**Atenție** _km_", "Atenție kilometri"},
        {"Mai ai 12 KM până la ets2", "Mai ai 12 kilometri până la Euro Truck Simulator"},
        {"120km rămași", "120km rămași"},
        {"Km/H la KM/h", "kilometri pe oră la kilometri pe oră"},
        {"ăkm și kmș rămân", "ăkm și kmș rămân"},  // letters of any script bound a word
        {"«km» —km—", "«kilometri» —kilometri—"},    // punctuation does not
        {"ETS22 ets2x", "ETS22 ets2x"},
        {"  ~`#  ", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_tts_text(in), want) << in;
}

// The limit counts characters, not bytes, and applies to the cleaned text. "ă" takes two bytes in
// UTF-8, so the expected result is 200 characters but 350 bytes. Cutting before cleaning would
// keep 100 "ă*" pairs and so only 100 letters; cutting by bytes would lose all the x's.
TEST(CleanTtsText, CutsToTwoHundredCharactersAfterCleaning) {
    std::string text;
    for (int i = 0; i < 150; ++i) text += "ă*";  // 300 characters, 150 after cleaning
    text += std::string(100, 'x');
    const std::string cleaned = clean_tts_text(text);
    std::string want;
    for (int i = 0; i < 150; ++i) want += "ă";
    EXPECT_EQ(cleaned, want + std::string(50, 'x'));
}

// What the stub services were called with, in call order. The callbacks add to it under the mutex;
// the tests look at it once the response is back, by which time the call it belongs to has been
// recorded.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> tts_texts;
    std::vector<std::pair<double, bool>> volumes;
    std::vector<std::pair<std::string, nlohmann::json>> questions;
    std::vector<std::string> audio;
};

// Runs one server per test over a fresh UI folder, with stub services that write to `rec`. The
// callbacks capture `this`, so the member order matters: `server` is declared after `rec` and
// `root` and is therefore destroyed before them.
class PageServerTest : public ::testing::Test {
protected:
    // The secret lies in a temporary folder of its own, and the UI folder holds two links to it,
    // one to the file and one to its directory. Starting the server comes last, so the files are
    // in place before the first request.
    void SetUp() override {
        outside = test::make_temp_dir("outside");
        root = test::make_temp_dir("ui");
        write_text(outside / "secret.txt", "SECRET");
        write_text(root / "index.html", "<html>phone</html>");
        std::filesystem::create_directories(root / "css");
        write_text(root / "css" / "index.html", "css index");
        write_text(root / "app.js", "let a = 1;");
        std::filesystem::create_symlink(outside / "secret.txt", root / "link.txt");
        std::filesystem::create_directory_symlink(outside, root / "linkdir");
        start_with(default_services());
    }

    // The stubs are steered by their input: the text "fail" and the audio "bad", "silence" and
    // "offline" each select one failure or outcome. A test that needs other behaviour takes this
    // set, replaces one callback and calls start_with again.
    PageServices default_services() {
        PageServices s;
        s.telemetry = [] {
            // ordered_json keeps the order of insertion, which lets the telemetry test compare the
            // whole body as text. A plain json object would sort the keys and put "cargo" first.
            nlohmann::ordered_json f;
            f["speed"] = 81.5;
            f["gear"] = "D7";
            f["cargo"] = "Oțel";
            return f;
        };
        s.set_audio_volume = [this](double level, bool muted) {
            std::lock_guard l(rec.mutex);
            rec.volumes.emplace_back(level, muted);
        };
        s.answer_query = [this](const std::string& q, const nlohmann::json& t) {
            std::lock_guard l(rec.mutex);
            rec.questions.emplace_back(q, t);
            return "Răspuns la: " + q;
        };
        s.fetch_tts = [this](const std::string& text) {
            // Throws before anything is recorded, so a failed fetch leaves no entry in tts_texts.
            if (text == "fail") throw std::runtime_error("timeout");
            std::lock_guard l(rec.mutex);
            rec.tts_texts.push_back(text);
            return "MP3:" + text;
        };
        s.recognise = [this](const std::string& audio) {
            {
                // The recording is stored before the outcome is chosen, so audio that ends in an
                // exception still counts as a call. The inner block frees the mutex before the
                // result is built.
                std::lock_guard l(rec.mutex);
                rec.audio.push_back(audio);
            }
            if (audio == "bad") throw AudioUnreadable("not audio");
            if (audio == "silence") return SttOutcome{SttOutcome::Kind::unrecognized, {}, {}};
            if (audio == "offline") return SttOutcome{SttOutcome::Kind::error, {}, "connexiune eșuată"};
            return SttOutcome{SttOutcome::Kind::recognised, "cât mai am până la București", {}};
        };
        return s;
    }

    // May be called again within a test to swap the services. The new server object is built
    // before the assignment destroys the old one, and `port` is then overwritten, so a Host line
    // or origin made from `port` must be put together after the last call. The speech cache
    // belongs to the server object and does not carry over.
    void start_with(PageServices services) {
        server = std::make_unique<PageServer>(root, std::move(services));
        port = server->start();
        ASSERT_GT(port, 0);
    }

    // Each request gets a new client and so a new connection. The path cases with "%2e", "%252e"
    // and "%00" depend on the encoding being switched off, as the server has to see those very
    // bytes.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        // Five seconds without data ends the read, so a server that hangs fails the test instead
        // of blocking the run.
        c.set_read_timeout(5, 0);
        c.set_url_encode(false);  // requests go out byte for byte as written
        return c;
    }
    // A Result is empty when no response arrived at all, which ASSERT_TRUE(r) tells apart from a
    // response with an error status.
    httplib::Result get(const std::string& path, const httplib::Headers& h = {}) { return client().Get(path, h); }
    httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& h = {}) {
        return client().Post(path, h, body, "application/json");
    }

    std::filesystem::path root, outside;
    Recorded rec;
    std::unique_ptr<PageServer> server;
    int port = 0;
};

// get_header_value returns a single value and would hide a header sent twice. Comparing this list
// with a one-element vector checks the value and that it occurs once.
std::vector<std::string> header_values(const httplib::Response& r, const std::string& key) {
    std::vector<std::string> out;
    auto [b, e] = r.headers.equal_range(key);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
}

TEST_F(PageServerTest, TextToSpeechCleansFetchesOnceAndCaches) {
    // A text that is blank once decoded, a missing parameter and an unrelated one all end the same
    // way: 400 with an empty body and no fetch.
    for (const char* bad : {"/api/tts?text=%20%20", "/api/tts", "/api/tts?other=1"}) {
        auto r = get(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(r->body, "");
    }
    for (int i = 0; i < 2; ++i) {
        // Decodes to "Viteza: 90 km/h, 5% ETS2", with "+" read as a space. The stub echoes what it
        // receives, so the body below proves that the text was cleaned before the fetch.
        auto r = get("/api/tts?text=Viteza%3A+90+km%2Fh%2C+5%25+ETS2");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "MP3:Viteza: 90 kilometri pe oră, 5 la sută Euro Truck Simulator");
        EXPECT_EQ(r->get_header_value("Content-Type"), "audio/mpeg");
        // The length is in bytes: "ă" and "ș" count twice, so a count of characters would be too
        // small.
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
        // Each header once: the audio of a text does not change, so the service's own rule stands.
        EXPECT_EQ(header_values(*r, "Cache-Control"), std::vector<std::string>{"public, max-age=86400"});
    }
    // Two requests but one fetch: the second answer came from the cache.
    EXPECT_EQ(rec.tts_texts.size(), 1u);
    auto failed = get("/api/tts?text=fail");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "");
    // Still only the first text: a failed fetch stores nothing, so the next request for it would
    // try again.
    EXPECT_EQ(server->speech_cache().size(), 1u);
}

TEST_F(PageServerTest, SpeechCacheStopsAtTwoHundredWithoutEvicting) {
    // The texts t0 to t199 are all different, so each one takes a new place and the last one fills
    // the cache.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(get("/api/tts?text=t" + std::to_string(i))->status, 200);
    EXPECT_EQ(server->speech_cache().size(), 200u);
    get("/api/tts?text=new");
    get("/api/tts?text=new");
    get("/api/tts?text=t0");
    EXPECT_EQ(server->speech_cache().size(), 200u);
    // A full cache still serves new texts but does not keep them, so two requests for "new" mean
    // two fetches. "t0", the oldest entry, is still answered from the cache and keeps its single
    // fetch.
    EXPECT_EQ(std::count(rec.tts_texts.begin(), rec.tts_texts.end(), "new"), 2);
    EXPECT_EQ(std::count(rec.tts_texts.begin(), rec.tts_texts.end(), "t0"), 1);
}

// The level is passed on unclamped, so 2 and -0.2 reach the service as they are, and it is written
// as a floating-point number: "2" is answered as 2.0. A missing or empty level means 1.0, and a
// mute value other than zero, even -3, means muted. Values that cannot be read, "nan" among them,
// give 500 without touching the volume.
TEST_F(PageServerTest, VolumeAnswersTheLevelAsReadAndAppliesIt) {
    struct Case {
        std::string path;
        int status;
        std::string body;
        std::pair<double, bool> applied;
    };
    const std::vector<Case> cases = {
        {"/api/volume?level=2&mute=1", 200, R"({"status": "ok", "level": 2.0, "muted": true})", {2.0, true}},
        {"/api/volume", 200, R"({"status": "ok", "level": 1.0, "muted": false})", {1.0, false}},
        {"/api/volume?level=0.5&mute=0", 200, R"({"status": "ok", "level": 0.5, "muted": false})", {0.5, false}},
        {"/api/volume?level=-0.2&mute=-3", 200, R"({"status": "ok", "level": -0.2, "muted": true})", {-0.2, true}},
        {"/api/volume?level=&mute=1", 200, R"({"status": "ok", "level": 1.0, "muted": true})", {1.0, true}},
        {"/api/volume?level=abc", 500, "", {}},
        {"/api/volume?mute=yes", 500, "", {}},
        {"/api/volume?level=nan", 500, "", {}},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that the count of one below belongs to this request alone.
        rec.volumes.clear();
        auto r = get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
            ASSERT_EQ(rec.volumes.size(), 1u);
            EXPECT_EQ(rec.volumes[0], c.applied);
        } else {
            EXPECT_TRUE(rec.volumes.empty());
        }
    }
}

TEST_F(PageServerTest, TelemetryIsTheFrameWithUtf8AsItIs) {
    for (const char* path : {"/api/telemetry", "/api/telemetry?x=1"}) {
        auto r = get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, R"({"speed": 81.5, "gear": "D7", "cargo": "Oțel"})");
    }
    // The return type has to be spelled out here, because a lambda that only throws would be
    // deduced to return void and would not fit the callback.
    PageServices s = default_services();
    s.telemetry = []() -> nlohmann::ordered_json { throw std::runtime_error("gone"); };
    start_with(std::move(s));
    EXPECT_EQ(get("/api/telemetry")->status, 500);
}

TEST_F(PageServerTest, AssistantTakesTheQuestionFromQueryOrBody) {
    // The q value decodes to " salut " and is trimmed before it reaches the service; the telemetry
    // decodes to {"speed":50}.
    auto r = get("/api/siri?q=%20salut%20&telemetry=%7B%22speed%22%3A50%7D");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"status": "ok", "answer": "Răspuns la: salut"})");
    EXPECT_EQ(rec.questions.back().second, nlohmann::json({{"speed", 50}}));
    get("/api/siri?telemetry=notjson");
    // Telemetry in the query is optional: text that is not JSON is replaced by an empty object and
    // the question still goes through. A missing q is an empty question, not an error.
    EXPECT_EQ(rec.questions.back().first, "");
    EXPECT_EQ(rec.questions.back().second, nlohmann::json::object());

    post("/api/siri", R"({"query": "cât mai am?"})");
    EXPECT_EQ(rec.questions.back().first, "cât mai am?");
    // An empty "q" counts as absent, so "query" supplies the question. "q" is used when it has
    // text.
    post("/api/siri", R"({"q": "", "query": "salut", "telemetry": {"fuel": 10}})");
    EXPECT_EQ(rec.questions.back().first, "salut");
    EXPECT_EQ(rec.questions.back().second, nlohmann::json({{"fuel", 10}}));
    // The service is given an object even when the page sends null, so it needs no null check of
    // its own.
    post("/api/siri", R"({"q": "x", "telemetry": null})");
    EXPECT_EQ(rec.questions.back().second, nlohmann::json::object());
    EXPECT_EQ(post("/api/siri", "")->status, 200);
    EXPECT_EQ(rec.questions.back().first, "");

    // A body is held to a stricter rule than the query. Cut-off JSON, an array or a string at the
    // top level, a byte that is not UTF-8 and a q that is a number each give 500 with nothing in
    // the body.
    for (const std::string& bad : std::vector<std::string>{"{nu", "[1, 2]", "\"text\"", "{\"q\": \"\xff\"}", "{\"q\": 5}"}) {
        auto b = post("/api/siri", bad);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->status, 500) << bad;
        EXPECT_EQ(b->body, "");
    }
}

// An exception from the assistant does not become an HTTP error here: its message is put after a
// fixed prefix and sent as an ordinary answer with status "ok", so the page can show or speak it
// like any other.
TEST_F(PageServerTest, AssistantFailureBecomesTheAnswerText) {
    PageServices s = default_services();
    s.answer_query = [](const std::string&, const nlohmann::json&) -> std::string {
        throw std::runtime_error("motor oprit");
    };
    start_with(std::move(s));
    EXPECT_EQ(get("/api/siri?q=salut")->body, R"({"status": "ok", "answer": "Eroare procesare Siri: motor oprit"})");
}

TEST_F(PageServerTest, SpeechToTextReportsItsThreeOutcomes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"voice", R"({"status": "ok", "text": "c\u00e2t mai am p\u00e2n\u0103 la Bucure\u0219ti"})"},
        {"silence", R"({"status": "unrecognized", "text": ""})"},
        {"offline", R"({"status": "error", "error": "connexiune e\u0219uat\u0103"})"},
    };
    for (const auto& [audio, body] : cases) {
        auto r = client().Post("/api/stt", audio, "audio/wav");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, body);
    }
    EXPECT_EQ(rec.audio.back(), "offline");
    EXPECT_EQ(client().Post("/api/stt", "bad", "audio/wav")->status, 500);
    auto empty = client().Post("/api/stt", "", "audio/wav");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400);
    // Four calls: voice, silence, offline and bad. The empty upload was refused with 400 before
    // the service was asked.
    EXPECT_EQ(rec.audio.size(), 4u);
}

TEST_F(PageServerTest, OtherMethodsAndPreflight) {
    auto other = post("/api/other", "{}");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 501);
    EXPECT_EQ(other->body, "");
    // A preflight is answered alike for a page, a service and a path that does not exist, because
    // the path is not looked up.
    for (const char* path : {"/", "/api/tts", "/nu/exista"}) {
        auto r = client().Options(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
        // With no Origin in the request, the allowed origin is the server's own address, never
        // "*". The list also shows that the header is sent once.
        EXPECT_EQ(header_values(*r, "Access-Control-Allow-Origin"),
                  std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port)});
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, must-revalidate");
        EXPECT_EQ(r->body, "");
    }
}

TEST_F(PageServerTest, StaticFilesStayInsideTheUiFolder) {
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // A path is decoded exactly once: "/%2e%2e/" becomes "/../", while "/%252e%252e/" becomes the
    // literal name "%2e%2e", which does not exist. The two links lie inside the folder but lead
    // out of it, so checking the text of the path is not enough. A folder is answered with its
    // index.html, with or without the final slash.
    const std::vector<Case> cases = {
        {"/", 200, "<html>phone</html>"},
        {"/index.html?v=3", 200, "<html>phone</html>"},
        {"/css/", 200, "css index"},
        {"/css", 200, "css index"},
        {"/app.js", 200, "let a = 1;"},
        {"/nu-exista.js", 404, ""},
        {"/api/../../secret.txt", 404, ""},
        {"/%2e%2e/%2e%2e/secret.txt", 404, ""},
        {"/..%2f..%2fsecret.txt", 404, ""},
        {"/%252e%252e/secret.txt", 404, ""},
        {"/a/./../../outside/secret.txt", 404, ""},
        {"/link.txt", 404, ""},
        {"/linkdir/secret.txt", 404, ""},
        {"/index.html%00.js", 404, ""},
    };
    for (const auto& c : cases) {
        auto r = get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
        // Checked on refusals as well as on files, so a 404 is not cached either.
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, must-revalidate") << c.path;
        EXPECT_EQ(r->get_header_value("Connection"), "close") << c.path;
    }
    EXPECT_EQ(get("/app.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    auto head = client().Head("/index.html");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    // HEAD reports the size that GET would send: "<html>phone</html>" is 6 + 5 + 7 = 18 bytes.
    EXPECT_EQ(head->get_header_value("Content-Length"), "18");
    // HEAD does not reach the services; the path that answers GET with 200 gives 404 here.
    EXPECT_EQ(client().Head("/api/telemetry")->status, 404);
    // The real-path fallback (kernels without openat2) keeps the same ground.
    for (const char* p : {"/../outside/secret.txt", "/link.txt", "/linkdir/secret.txt", "/nu-exista.js"}) {
        // Called directly, without the server, so this way of resolving is tested whichever one
        // the running kernel makes the server use. A missing file and one outside the folder give
        // the same empty result.
        EXPECT_FALSE(resolve_static_path(root, p)) << p;
    }
    // The result is a real path with links resolved. The expected value goes through canonical as
    // well, because the temporary folder may itself be reached through a link.
    EXPECT_EQ(resolve_static_path(root, "/css"), std::filesystem::canonical(root / "css" / "index.html"));
}

TEST_F(PageServerTest, OnlyOurOwnOriginReachesTheServices) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string local = "http://localhost:" + std::to_string(port);
    // Wrong Host: a page that rebound its own name to 127.0.0.1.
    EXPECT_EQ(get("/api/telemetry", {{"Host", "evil.example:" + std::to_string(port)}})->status, 403);
    // The name is right but the port is not, and the check covers plain files as well as the
    // services.
    EXPECT_EQ(get("/index.html", {{"Host", "127.0.0.1:1"}})->status, 403);
    EXPECT_EQ(get("/api/telemetry", {{"Host", "localhost:" + std::to_string(port)}})->status, 200);
    // Another page the driver visits.
    EXPECT_EQ(get("/api/telemetry", {{"Origin", "http://evil.example"}})->status, 403);
    // Browsers send the origin "null" for pages without one of their own, such as sandboxed
    // frames, so it must not be taken for a missing Origin, which is allowed.
    EXPECT_EQ(post("/api/siri", "{}", {{"Origin", "null"}})->status, 403);
    // A GET started by a plain image or link may carry no Origin at all; Sec-Fetch-Site, which the
    // browser sets itself, still gives it away. This request changes the volume, so the next line
    // checks that the service was not called.
    EXPECT_EQ(get("/api/volume?level=0", {{"Sec-Fetch-Site", "cross-site"}})->status, 403);
    EXPECT_TRUE(rec.volumes.empty());
    // The page itself.
    auto mine = get("/api/telemetry", {{"Origin", local}, {"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 200);
    // The answer repeats the origin that asked. Browsers compare it as text, so a page opened
    // through localhost would be shut out by an answer that names 127.0.0.1.
    EXPECT_EQ(header_values(*mine, "Access-Control-Allow-Origin"), std::vector<std::string>{local});
    EXPECT_EQ(header_values(*get("/api/telemetry"), "Access-Control-Allow-Origin"), std::vector<std::string>{own});
    // Bodies are capped.
    auto big = client().Post("/api/stt", std::string(MAX_REQUEST_BODY + 1, 'a'), "audio/wav");
    ASSERT_TRUE(big);
    // The upload was a single byte over MAX_REQUEST_BODY.
    EXPECT_EQ(big->status, 413);
}

using test_support::RawConnection;

TEST_F(PageServerTest, ConnectionsThatTrickleExpectOrFetchLargeFiles) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    {
        // A request that arrives in pieces is still read whole.
        RawConnection c(port);
        ASSERT_GE(c.fd, 0);
        // The cuts fall within the path and before the blank line that ends the head, so the
        // server must join reads before it parses. The pause after each piece keeps them from
        // arriving as one.
        for (const std::string& piece : std::vector<std::string>{"GET /app", ".js HTTP/1.1\r\n", host, "\r\n"}) {
            c.send_text(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::string answer = c.read_until();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nlet a = 1;")) << answer;
    }
    {
        // A client that waits for "100 Continue" before its body gets it before the answer.
        RawConnection c(port);
        ASSERT_GE(c.fd, 0);
        const std::string body = R"({"q": "salut"})";
        c.send_text("POST /api/siri HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
        const std::string interim = c.read_until("\r\n\r\n");
        // Compared whole: the interim answer is only a status line and a blank line. The body has
        // not been sent yet, so a server that waited for it first would leave both sides waiting.
        EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
        c.send_text(body);
        const std::string answer = c.read_until();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Răspuns la: salut"), std::string::npos) << answer;
    }
    // A file larger than what an answer gathers before sending, byte for byte; and a file that
    // changes on disk is served as it is now.
    std::string large(300 * 1024, '\0');
    // The pattern repeats every 26 bytes, which does not divide the usual buffer sizes: a lost or
    // doubled block of 4096 bytes would shift the letters by 14 and show up in the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    write_text(root / "large.js", large);
    auto r = get("/large.js");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 300 KB of text.
    EXPECT_TRUE(r->body == large) << r->body.size();
    // The new text is as long as the old one, so a copy kept on the strength of the file size
    // alone would be noticed.
    write_text(root / "app.js", "let a = 2;");
    EXPECT_EQ(get("/app.js")->body, "let a = 2;");
}

// What a hostile local page or a careless client can send: nothing of it ends the server, holds
// a thread, or takes memory the request did not bring.
TEST_F(PageServerTest, HostileBodiesNeitherEndNorStarveTheServer) {
    // Telemetry nested 300,000 deep (a 600 KB body), to the real assistant engine: refused as unreadable in a
    // body, left out of a query; the server answers the next request as before.
    auto assistant = std::make_shared<AssistantClient>(test::build_bin_dir());
    PageServices real = default_services();
    // Records the call and then hands it to the real engine. The lock covers only the recording
    // and is released before the engine runs.
    real.answer_query = [this, assistant](const std::string& q, const nlohmann::json& t) {
        {
            std::lock_guard l(rec.mutex);
            rec.questions.emplace_back(q, t);
        }
        return assistant->answer_query(q, t);
    };
    start_with(std::move(real));
    // 300,000 opening and as many closing brackets are valid JSON, so it is the depth and not the
    // syntax that has to be refused. A parser or destructor that recursed once per level could run
    // out of stack.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    auto body = post("/api/siri", R"({"q": "salut", "telemetry": )" + deep + "}");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->status, 500);
    auto query = get("/api/siri?q=salut&telemetry=" + std::string(20000, '[') + std::string(20000, ']'));
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 200);
    // The deep value was dropped and the question kept. EXPECT_TRUE is used because EXPECT_EQ
    // would print both values on failure, and one of them could be nested thousands deep.
    EXPECT_TRUE(rec.questions.back().second == nlohmann::json::object());
    // Nesting the page really sends still reaches the assistant.
    post("/api/siri", R"({"q": "x", "telemetry": {"a": {"b": [[1]]}}})");
    EXPECT_EQ(rec.questions.back().second, nlohmann::json::parse(R"({"a": {"b": [[1]]}})"));
    // Back to the stubs, on a new server; the Host line is built after this because the port may
    // have changed.
    start_with(default_services());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    // No Content-Length: an empty body, answered at once instead of after a read time-out.
    for (const auto& [path, status] : std::vector<std::pair<std::string, std::string>>{
             {"/api/siri", "HTTP/1.1 200 "}, {"/api/stt", "HTTP/1.1 400 "}}) {
        RawConnection c(port);
        ASSERT_GE(c.fd, 0);
        const auto t0 = std::chrono::steady_clock::now();
        c.send_text("POST " + path + " HTTP/1.1\r\n" + host + "\r\n");
        // Reads only as far as the end of the head, so the time measured below does not include
        // waiting for the connection to close.
        const std::string answer = c.read_until("\r\n\r\n");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000)) << path;
        EXPECT_EQ(answer.rfind(status, 0), 0u) << path << answer;
    }

    // Every body type may use the whole cap: a 20 KB question body is read as the JSON it is,
    // whatever type the page gave it; chunked bodies too.
    const std::string question = R"({"q": "salut", "telemetry": {"pad": ")" + std::string(20000, 'x') + "\"}}";
    // The body is JSON in each round and only the declared type changes. A server that parsed
    // forms by their type would consume the body or apply a smaller form limit, and the question
    // would be lost.
    for (const char* type : {"application/json", "text/plain;charset=UTF-8", "application/x-www-form-urlencoded",
                             "multipart/form-data; boundary=x"}) {
        auto r = client().Post("/api/siri", question, type);
        ASSERT_TRUE(r) << type;
        EXPECT_EQ(r->status, 200) << type;
        EXPECT_EQ(r->body, R"({"status": "ok", "answer": "Răspuns la: salut"})") << type;
    }
    {
        RawConnection c(port);
        ASSERT_GE(c.fd, 0);
        // The sizes are hexadecimal byte counts: 6 for `{"q": ` and 8 for `"chunk"}`, then 0 to
        // end the body. The JSON is split between the chunks, so neither can be parsed alone.
        c.send_text("POST /api/siri HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                    "6\r\n{\"q\": \r\n8\r\n\"chunk\"}\r\n0\r\n\r\n");
        EXPECT_NE(c.read_until().find("Răspuns la: chunk"), std::string::npos);
    }
}

// A FLAC file of 42 bytes: only its header, which promises `total` samples.
std::string flac_header_only(unsigned rate, unsigned channels, unsigned long long total) {
    // The header is put together as text of '0' and '1', highest bit first as FLAC stores numbers,
    // because several fields do not begin or end on a byte boundary.
    std::string bits;
    auto put = [&](unsigned long long v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back(((v >> i) & 1) ? '1' : '0');
    };
    // Block sizes, frame sizes (0 for unknown), rate, channels less one and bits per sample less
    // one, so 15 means 16 bits. With the 36-bit total and a 128-bit checksum of zeros that makes
    // 272 bits, or 34 bytes. A value too large for its field would lose its high bits.
    put(4096, 16), put(4096, 16), put(0, 24), put(0, 24), put(rate, 20), put(channels - 1, 3), put(15, 5);
    put(total, 36), put(0, 64), put(0, 64);
    // 0x80 marks the last metadata block, of type 0, and the next three bytes give its length,
    // 0x22 = 34; with the 8 bytes here the file has 42. The zero bytes are added one by one as
    // characters, since a string literal would end at the first.
    std::string out = std::string("fLaC") + '\x80' + '\0' + '\0' + '\x22';
    for (std::size_t i = 0; i < bits.size(); i += 8) out.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    return out;
}

TEST_F(PageServerTest, AudioWhoseHeaderLiesIsRefusedBeforeDecoding) {
    PageServices s = default_services();
    // Only the conversion is real; what to_flac throws decides the status. If it returns, the
    // answer is "unrecognized" with 200.
    s.recognise = [](const std::string& audio) {
        (void)to_flac(audio);
        return SttOutcome{SttOutcome::Kind::unrecognized, {}, {}};
    };
    start_with(std::move(s));
    struct Case {
        std::string what, audio;
        int status;
    };
    // The first row claims 268,435,456 samples, over four and a half hours at 16 kHz, which would
    // fill memory if believed. The second is 488,000 samples at 8 kHz, just 61 seconds. In the
    // third the length is tiny, so the rate alone is refused. A header that can be read but claims
    // too much gives 400, data that is not audio gives 500, and zero samples are accepted.
    const std::vector<Case> cases = {
        {"2^28 samples in 42 bytes", flac_header_only(16000, 1, 1ull << 28), 400},
        {"61 s", flac_header_only(8000, 1, 61 * 8000), 400},
        {"a rate no microphone gives", flac_header_only(600000, 1, 1000), 400},
        {"not audio", "RIFF but not really audio", 500},
        {"an empty recording", flac_header_only(16000, 1, 0), 200},
    };
    for (const auto& c : cases) {
        auto r = client().Post("/api/stt", c.audio, "audio/flac");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
    }
}

TEST_F(PageServerTest, MissingAssistantLibraryGivesTheErrorText) {
    // Creating the client on an empty folder has to succeed: the missing library may only show
    // when a question is asked, so that the rest of the server still starts.
    auto assistant = std::make_shared<AssistantClient>(test::make_temp_dir("no-assistant"));
    PageServices s = default_services();
    s.answer_query = [assistant](const std::string& q, const nlohmann::json& t) { return assistant->answer_query(q, t); };
    start_with(std::move(s));
    const nlohmann::json j = nlohmann::json::parse(get("/api/siri?q=salut")->body);
    EXPECT_EQ(j["status"], "ok");
    // The fixed prefix shows that the failure took the same path as any other exception from the
    // assistant. The check after it wants the library's file name in the message, so that whoever
    // reads the answer can tell what is missing.
    EXPECT_EQ(j["answer"].get<std::string>().rfind("Eroare procesare Siri: ", 0), 0u) << j.dump();
    EXPECT_NE(j["answer"].get<std::string>().find("libcalvora_assistant.so"), std::string::npos) << j.dump();
}

}  // namespace
}  // namespace calvora::companion
