// The page server against hostile local clients, on real connections with small limits so that
// every deadline and cap is reached in well under a second: nothing a client sends or withholds
// ends the server, holds it, or fills its memory; framing that two readers could read two ways
// is refused; paths match exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "calvora/companion/page_server.h"
#include "raw_connection.h"
#include "test_env.h"

namespace calvora::companion {
namespace {

using namespace std::chrono_literals;
using test_support::RawConnection;

ServerLimits small_limits() {
    ServerLimits l;
    l.max_connections = 8;
    l.max_body = 64 * 1024;
    l.body_budget = 128 * 1024;
    l.idle_timeout = 300ms;
    l.header_timeout = 500ms;
    l.request_timeout = 500ms;
    l.min_body_rate = 1000;  // bytes per second
    l.write_timeout = 500ms;
    return l;
}

class PageServerLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::make_temp_dir("ui-limits");
        test::write_text(root / "index.html", "<html>phone</html>");
        test::write_text(root / "big.js", std::string(8u * 1024 * 1024, 'x'));
        PageServices s;
        s.telemetry = [] { return nlohmann::ordered_json{{"speed", 81.5}}; };
        s.set_audio_volume = [this](double level, bool) { volumes.push_back(level); };
        s.answer_query = [](const std::string& q, const nlohmann::json&) { return "Răspuns la: " + q; };
        server = std::make_unique<PageServer>(root, s, small_limits());
        port = server->start();
        ASSERT_GT(port, 0);
        host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }

    // The status of the answer to `request` sent whole on a fresh connection, 0 for none.
    int status_of(const std::string& request) {
        RawConnection c(port);
        c.send_text(request);
        const std::string answer = c.read_until("\r\n\r\n");
        return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
    }
    bool still_answers() { return status_of("GET /index.html HTTP/1.1\r\n" + host + "\r\n") == 200; }

    std::filesystem::path root;
    std::vector<double> volumes;
    std::unique_ptr<PageServer> server;
    int port = 0;
    std::string host;
};

// A client that sends too slowly, stalls, or does not read is closed by its deadline, however
// steadily it keeps a trickle going.
TEST_F(PageServerLimitsTest, DeadlinesCloseWhatStalls) {
    struct Case {
        const char* what;
        std::string first;         // sent at once
        std::string trickle;       // then one byte of this every 100 ms
        int receive_buffer;        // the client's, small for a slow reader
        std::string answer_start;  // what the server says before closing ("" for nothing)
    };
    const std::string big_post = "POST /api/siri HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n{\"q\": ";
    const std::vector<Case> cases = {
        {"silent connection", "", "", 0, ""},
        {"header a byte at a time", "GET /index.html HTTP/1.1\r\n" + host, std::string(100, 'X'), 0, "HTTP/1.1 408 "},
        {"body that stalls", big_post, "", 0, "HTTP/1.1 408 "},
        {"body a byte at a time", big_post, std::string(100, ' '), 0, "HTTP/1.1 408 "},
        {"reader that never reads", "GET /big.js HTTP/1.1\r\n" + host + "\r\n", "", 4096, "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        RawConnection conn(port, c.receive_buffer);
        ASSERT_GE(conn.fd, 0);
        if (!c.first.empty()) conn.send_text(c.first);
        std::atomic<bool> stop{false};
        std::thread trickler([&] {
            for (char ch : c.trickle) {
                std::this_thread::sleep_for(100ms);
                if (stop || !conn.try_send(std::string(1, ch))) return;
            }
        });
        if (c.receive_buffer > 0) {
            // Not reading: the server's writes stall; it must give up and close.
            EXPECT_TRUE(test::wait_until([&] { return server->open_connections() == 0; }, 3s)) << c.what;
        } else {
            const std::string answer = conn.read_until();
            EXPECT_EQ(answer.substr(0, c.answer_start.size()), c.answer_start) << c.what << ": " << answer;
            if (c.answer_start.empty()) {
                EXPECT_EQ(answer, "") << c.what;
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << c.what;
        stop = true;
        trickler.join();
        EXPECT_TRUE(still_answers()) << c.what;
    }
}

// An upload that keeps moving may take longer than the request deadline; the answer is the
// service's.
TEST_F(PageServerLimitsTest, MovingUploadOutlastsTheRequestDeadline) {
    const std::string body = R"({"q": "salut", "pad": ")" + std::string(3000, 'a') + "\"}";
    RawConnection c(port);
    c.send_text("POST /api/siri HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < body.size(); at += 250) {  // 2500 bytes per second, 1.2 s
        c.send_text(body.substr(at, 250));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - t0, small_limits().request_timeout);
    const std::string answer = c.read_until();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Răspuns la: salut"), std::string::npos) << answer;
}

// Over the connection cap a client gets 503 and a close; the held connections end by their
// deadline and the server answers again. Hundreds of connections take no thread each.
TEST_F(PageServerLimitsTest, ConnectionCapRefusesAndTheServerGoesOn) {
    std::vector<RawConnection> held;
    for (int i = 0; i < 8; ++i) {
        held.emplace_back(port);
        held.back().send_text("GET /index.html HTTP/1.1\r\n");  // a head that never ends
    }
    ASSERT_TRUE(test::wait_until([&] { return server->open_connections() == 8; }, 2s));
    RawConnection over(port);
    over.send_text("GET /index.html HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(over.read_until("\r\n\r\n").rfind("HTTP/1.1 503 ", 0), 0u);
    EXPECT_TRUE(test::wait_until([&] { return server->open_connections() == 0; }, 2s));
    EXPECT_TRUE(still_answers());

    std::vector<RawConnection> crowd;
    for (int i = 0; i < 300; ++i) {
        crowd.emplace_back(port);
        if (crowd.back().fd >= 0) (void)crowd.back().try_send("G");
    }
    EXPECT_LE(server->open_connections(), 8u);
    crowd.clear();
    EXPECT_TRUE(test::wait_until([&] { return still_answers(); }, 3s));
}

// Bodies in flight together have a budget: a request that would pass it is refused at its
// head, before a byte of its body is sent; when the others are done it fits again.
TEST_F(PageServerLimitsTest, BodyBudgetRefusesAtTheHead) {
    const std::string head = "POST /api/siri HTTP/1.1\r\n" + host + "Content-Length: 65536\r\n\r\n";
    RawConnection a(port), b(port);
    a.send_text(head + "{");
    b.send_text(head + "{");
    ASSERT_TRUE(test::wait_until([&] { return server->open_connections() == 2; }, 2s));
    RawConnection c(port);
    c.send_text(head);
    EXPECT_EQ(c.read_until("\r\n\r\n").rfind("HTTP/1.1 503 ", 0), 0u);
    // Chunked bodies count as they arrive.
    RawConnection d(port);
    d.send_text("POST /api/siri HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n400\r\n" +
                std::string(1024, ' ') + "\r\n");
    EXPECT_EQ(d.read_until("\r\n\r\n").rfind("HTTP/1.1 503 ", 0), 0u);
    ::shutdown(a.fd, SHUT_RDWR);
    ::shutdown(b.fd, SHUT_RDWR);
    EXPECT_TRUE(test::wait_until([&] { return server->open_connections() == 0; }, 2s));
    const std::string body = R"({"q": "salut"})";
    EXPECT_EQ(status_of("POST /api/siri HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body),
              200);
}

// Who asks is judged on the head: a foreign Host or Origin is refused before the body, and a
// client waiting for "100 Continue" never gets it.
TEST_F(PageServerLimitsTest, ForeignCallerRefusedBeforeTheBody) {
    const std::string p = std::to_string(port);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"foreign Host, waiting for 100 Continue",
         "Host: evil.example:" + p + "\r\nExpect: 100-continue\r\n"},
        {"foreign Host", "Host: evil.example:" + p + "\r\n"},
        {"foreign Origin on /api/", host + "Origin: http://evil.example\r\n"},
        {"cross-site fetch on /api/", host + "Sec-Fetch-Site: cross-site\r\n"},
    };
    for (const auto& [what, headers] : cases) {
        RawConnection c(port);
        const auto t0 = std::chrono::steady_clock::now();
        c.send_text("POST /api/siri HTTP/1.1\r\n" + headers + "Content-Length: 60000\r\n\r\n");
        const std::string answer = c.read_until("\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << what << ": " << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms) << what;  // not after a body read
    }
}

// Framing that two readers could read two ways is refused with 400 and a close; codings we do
// not decode, 501.
TEST_F(PageServerLimitsTest, AmbiguousFramingIsRefused) {
    const std::string body = R"({"q": "salut"})";
    const std::string len = std::to_string(body.size());
    const std::string chunk = "e\r\n" + body + "\r\n0\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"two different lengths", "POST /api/siri HTTP/1.1\r\n" + host + "Content-Length: " + len +
                                      "\r\nContent-Length: 3\r\n\r\n" + body, 400},
        {"chunked and a length", "POST /api/siri HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: " +
                                     len + "\r\n\r\n" + chunk, 400},
        {"a length and chunked", "POST /api/siri HTTP/1.1\r\n" + host + "Content-Length: " + len +
                                     "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 400},
        {"a coding after chunked", "POST /api/siri HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n" +
                                       chunk, 400},
        {"chunked twice", "POST /api/siri HTTP/1.1\r\n" + host +
                              "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 400},
        {"no chunked at all", "POST /api/siri HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + body, 400},
        {"chunks in HTTP/1.0", "POST /api/siri HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunk, 400},
        {"two Host fields", "GET /index.html HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
        {"two Host fields, ours second", "GET /index.html HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 400},
        {"blank before the colon", "POST /api/siri HTTP/1.1\r\n" + host + "Content-Length : " + len + "\r\n\r\n" + body,
         400},
        {"a length that is not a number", "POST /api/siri HTTP/1.1\r\n" + host + "Content-Length: 1e3\r\n\r\n", 400},
        {"gzip under the chunks", "POST /api/siri HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n" +
                                      chunk, 501},
        {"HTTP/2.0", "GET /index.html HTTP/2.0\r\n" + host + "\r\n", 505},
        {"a head over the cap", "GET /index.html HTTP/1.1\r\n" + host + "X-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
         431},
        {"a body over the cap", "POST /api/siri HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n", 413},
        // The same requests framed soundly are answered.
        {"a length", "POST /api/siri HTTP/1.1\r\n" + host + "Content-Length: " + len + "\r\n\r\n" + body, 200},
        {"chunked", "POST /api/siri HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunk, 200},
    };
    for (const auto& c : cases) {
        RawConnection conn(port);
        conn.send_text(c.request);
        // A refusal's head is enough; an answer is read to the server's close.
        const std::string answer = conn.read_until(c.status == 200 ? "" : "\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.what << ": " << answer;
        EXPECT_EQ(answer.find("Răspuns") != std::string::npos, c.status == 200) << c.what;
    }
}

// A path names one service exactly: what only begins like one is a file (here: none) or,
// for POST, not served.
TEST_F(PageServerLimitsTest, RoutesMatchExactPaths) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"GET /api/volumefoo?level=0.5", 404},  {"GET /api/volume/?level=0.5", 404},
        {"GET /api/telemetryfoo", 404},         {"GET /api/telemetry/x", 404},
        {"GET /api/tts2?text=salut", 404},      {"GET /api/siri.js?q=salut", 404},
        {"POST /api/siriX", 501},               {"POST /api/stt/../stt", 501},
        {"GET /api/telemetry?x=1", 200},        {"GET /api/volume?level=0.25", 200},
    };
    for (const auto& [line, status] : cases) {
        EXPECT_EQ(status_of(line + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"), status) << line;
    }
    EXPECT_EQ(volumes, std::vector<double>{0.25});
}

}  // namespace
}  // namespace calvora::companion
