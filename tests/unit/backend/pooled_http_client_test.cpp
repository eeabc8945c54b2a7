// The shared HTTP client against real local servers: wire bytes, retry rules, back-off
// pauses (recorded by a fake clock), the shared error counter, timeouts and reuse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "backend/pooled_http_client.h"
#include "local_server.h"
#include "recording_clock.h"

namespace calvora::tracker::backend {
namespace {

using test::LocalServer;
using test::RecordingClock;

// Jitter pinned to the low or the high end of its range.
double low(double lo, double) { return lo; }
double high(double, double hi) { return hi; }

// The clock is declared before the client that records its pauses on it, so it is built first and
// destroyed last. Every test gets a new client, hence a counter that starts at 0.
struct ClientTest : ::testing::Test {
    RecordingClock clock;
    LocalServer server;
    PooledHttpClient client{clock, low};
};

// The requests run one after another on this thread, so seen[0] to seen[3] match the four calls in
// order. An empty Json object still counts as a payload and makes a POST, while {} means no
// payload and gives a GET.
TEST_F(ClientTest, HeadersOfRequestAndGetJson) {
    server.reply("/x", 200, R"({"a":1})");
    client.request(server.url("/x"));
    client.request(server.url("/x"), Json::object(), std::string("tok-1"));
    client.request(server.url("/x"), {}, std::string(""));
    client.get_json(server.url("/x"), std::string("tok-2"));
    const auto seen = server.seen("/x");
    ASSERT_EQ(seen.size(), 4u);

    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");  // also on a GET
    EXPECT_EQ(seen[0].header("User-Agent"), "CalvoraTracker/7.5.1");
    EXPECT_EQ(seen[0].header("Connection"), "keep-alive");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_FALSE(seen[0].has_header("Authorization"));

    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");
    EXPECT_FALSE(seen[2].has_header("Authorization"));  // an empty token sends none

    EXPECT_EQ(seen[3].method, "GET");
    // The two calls differ here: request() sends a Content-Type even without a body, and
    // get_json() sends none.
    EXPECT_FALSE(seen[3].has_header("Content-Type"));
    EXPECT_EQ(seen[3].header("Authorization"), "Bearer tok-2");
    EXPECT_EQ(seen[3].header("User-Agent"), "CalvoraTracker/7.5.1");
}

TEST_F(ClientTest, PayloadKindsOnTheWire) {
    server.reply("/p", 200, "{}");
    // The keys are added out of alphabetical order and expected back in that same order, so the
    // Json type must keep insertion order. A sorted map would put "alpha" first and change the
    // bytes sent.
    Json record = Json::object();
    record["zeta"] = "Distanța";
    record["alpha"] = 1.5;
    record["n"] = 3;
    struct Case {
        Payload payload;
        std::string method;
        std::string body;
    } cases[] = {
        {Payload(Json::object()), "POST", "{}"},
        {Payload(record), "POST", R"({"zeta": "Distan\u021ba", "alpha": 1.5, "n": 3})"},
        {Payload(Json::array({1, "ă"})), "POST", R"([1, "\u0103"])"},
        {Payload::bytes(std::string("\x00\xff raw", 6)), "POST", std::string("\x00\xff raw", 6)},
        {Payload::text("șoferul"), "POST", "șoferul"},
        {Payload(Json(42)), "GET", ""},  // a value of another kind sends no body
        {Payload(), "GET", ""},
    };
    for (const auto& c : cases) {
        // Without this the requests of earlier cases would still be listed, and the check for
        // exactly one request would fail from the second case on.
        server.clear_seen();
        const Reply r = client.request(server.url("/p"), c.payload);
        EXPECT_EQ(r.status, 200);
        const auto seen = server.seen("/p");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].body, c.body);
    }
}

TEST_F(ClientTest, SuccessBodies) {
    server.reply("/empty", 200, "");
    server.reply("/obj", 201, R"({"status":"success","n":[1,2]})");
    server.reply("/list", 200, "[1,2]");

    Reply r = client.request(server.url("/empty"));
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.json.has_value());
    EXPECT_EQ(*r.json, Json::object());  // an empty record, not none

    r = client.request(server.url("/obj"));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ((*r.json)["status"], "success");

    r = client.request(server.url("/list"));
    EXPECT_EQ(*r.json, Json::array({1, 2}));
    // Not one of the three replies, the empty body included, was treated as a failure, since a
    // retry would have recorded a pause.
    EXPECT_TRUE(clock.sleeps().empty());
}

// A status that is neither success nor retryable comes back at once, body parsed (or an
// empty record), and leaves the counter as it was.
TEST_F(ClientTest, NonRetryableStatusesReturnAtOnceAndKeepTheCounter) {
    // One failure with no retries brings the counter to 1. Starting from 1 and not 0 lets the loop
    // below notice both an unwanted increase and an unwanted reset.
    server.reply("/busy", 503, "");
    client.request(server.url("/busy"), {}, std::nullopt, 5.0, 0);
    ASSERT_EQ(client.consecutive_errors(), 1u);

    // For these statuses a body that can't be parsed is replaced by an empty record and the status
    // is kept. That is unlike a 200, where an unreadable body makes the attempt fail. Note that
    // 500 is in this group and is not retried.
    struct Case {
        int status;
        std::string body;
        Json expected;
    } cases[] = {
        {404, R"({"message":"nu"})", Json{{"message", "nu"}}},
        {401, "", Json::object()},
        {403, "not json", Json::object()},
        {500, R"({"e":1})", Json{{"e", 1}}},
        {400, "\xff\xfe", Json::object()},
    };
    for (const auto& c : cases) {
        server.reply("/s", c.status, c.body);
        server.clear_seen();
        const Reply r = client.request(server.url("/s"), Json::object());
        EXPECT_EQ(r.status, c.status);
        ASSERT_TRUE(r.json.has_value());
        EXPECT_EQ(*r.json, c.expected);
        EXPECT_EQ(server.hits("/s"), 1u) << c.status;
        EXPECT_EQ(client.consecutive_errors(), 1u) << c.status;
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ClientTest, RetryableStatusIsRetriedThenReturnedWithItsBody) {
    for (int status : {429, 502, 503, 504}) {
        // A new client for each status starts its counter at 0. With a shared one the second
        // status would begin at the fourth failure, and its first pause would be 1.5^4 plus jitter
        // instead of 1.5 plus jitter.
        PooledHttpClient fresh{clock, low};
        clock.clear();
        server.clear_seen();
        server.reply("/m", status, R"({"code":"tracker_maintenance"})");
        const Reply r = fresh.request(server.url("/m"), Json::object());
        EXPECT_EQ(r.status, status);
        ASSERT_TRUE(r.json.has_value());
        EXPECT_EQ((*r.json)["code"], "tracker_maintenance");
        // The default is two retries after the first attempt, which makes three requests.
        EXPECT_EQ(server.hits("/m"), 3u);
        // Two pauses (none after the last attempt): 1.5^1 and 1.5^2 plus the low jitter.
        const auto sleeps = clock.sleeps();
        ASSERT_EQ(sleeps.size(), 2u);
        EXPECT_DOUBLE_EQ(sleeps[0], 1.5 + 0.1);
        EXPECT_DOUBLE_EQ(sleeps[1], 2.25 + 0.1);
        // The last attempt is counted too although no pause follows it, so the counter is one more
        // than the number of sleeps.
        EXPECT_EQ(fresh.consecutive_errors(), 3u);
    }
}

TEST_F(ClientTest, NoRetriesMeansOneAttemptAndNoPause) {
    server.reply("/m", 503, "{}");
    // The last argument is the number of retries, not of attempts: 0 still sends the request once.
    const Reply r = client.request(server.url("/m"), {}, std::nullopt, 5.0, 0);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(server.hits("/m"), 1u);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ClientTest, SuccessThatIsNotJsonCountsAsTransportFailure) {
    // Three failures first, so the reset to 0 before the retry shows.
    server.reply("/busy", 502, "");
    client.request(server.url("/busy"), {}, std::nullopt, 5.0, 0);
    client.request(server.url("/busy"), {}, std::nullopt, 5.0, 0);
    client.request(server.url("/busy"), {}, std::nullopt, 5.0, 0);
    ASSERT_EQ(client.consecutive_errors(), 3u);

    std::atomic<int> calls{0};
    // The handler runs on the server's side while the test waits, hence the atomic counter. Only
    // the first answer is HTML, so the single retry succeeds.
    server.on("/j", [&](const httplib::Request&, httplib::Response& res) {
        if (calls++ == 0) res.set_content("<html>ok</html>", "text/html");
        else res.set_content(R"({"ok":true})", "application/json");
    });
    const Reply r = client.request(server.url("/j"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ((*r.json)["ok"], true);
    EXPECT_EQ(calls.load(), 2);
    // Counter 3 -> 0 (success) -> 1 (bad body): the pause is 1.5^1 + transport jitter.
    ASSERT_EQ(clock.sleeps().size(), 1u);
    // If the 200 had not reset the counter before its body was parsed, this failure would have
    // been the fourth and the pause 1.5^4 + 0.1 = 5.1625.
    EXPECT_DOUBLE_EQ(clock.sleeps()[0], 1.5 + 0.1);
    EXPECT_EQ(client.consecutive_errors(), 0u);

    // Invalid UTF-8 inside a string is not JSON either; all attempts fail -> (none, 0).
    server.reply("/bad", 200, "{\"a\":\"\xc3\x28\"}");
    const Reply bad = client.request(server.url("/bad"));
    // The server did answer 200, but a failed attempt must not report that status, or a caller
    // could take the missing body for a success.
    EXPECT_EQ(bad.status, 0);
    EXPECT_FALSE(bad.json.has_value());
    EXPECT_EQ(server.hits("/bad"), 3u);
}

// Pauses grow with the shared counter and stop at 12 s (HTTP statuses, jitter up to 0.4)
// and 8 s (transport failures, jitter up to 0.3); the cap applies after the jitter.
TEST(ClientBackoff, CapsAfterJitter) {
    RecordingClock clock;
    LocalServer server;
    server.reply("/m", 503, "{}");
    PooledHttpClient http{clock, high};
    // Eight retries mean nine attempts with eight pauses between them. The pauses go to the fake
    // clock, so the test does not really wait for them.
    http.request(server.url("/m"), {}, std::nullopt, 5.0, 8);
    std::vector<double> expected;
    // The minimum is taken over the sum. For n = 7, 1.5^7 is about 17.09 and the result is exactly
    // 12.0; limiting before adding the jitter would give 12.4.
    for (int n = 1; n <= 8; ++n) expected.push_back(std::min(12.0, std::pow(1.5, n) + 0.4));
    auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(sleeps[i], expected[i]) << i;
    EXPECT_DOUBLE_EQ(sleeps[5], 11.390625 + 0.4);  // still under the cap
    EXPECT_DOUBLE_EQ(sleeps[6], 12.0);

    // Transport failures: a port with nothing listening.
    const std::string dead = "http://127.0.0.1:" + std::to_string(server.port()) + "/m";
    // The port is read while the server still runs and the server is stopped afterwards, so the
    // address points at a port that has just been given up.
    server.stop();
    RecordingClock clock2;
    PooledHttpClient http2{clock2, high};
    const Reply r = http2.request(dead, {}, std::nullopt, 2.0, 7);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.json.has_value());
    sleeps = clock2.sleeps();
    ASSERT_EQ(sleeps.size(), 7u);
    for (int n = 1; n <= 7; ++n)
        EXPECT_DOUBLE_EQ(sleeps[n - 1], std::min(8.0, std::pow(1.5, n) + 0.3)) << n;
    EXPECT_DOUBLE_EQ(sleeps[4], 7.59375 + 0.3);  // still under the cap
    EXPECT_DOUBLE_EQ(sleeps[5], 8.0);            // 11.390625 + 0.3 is over it
    // Seven retries make eight attempts, and each failed connection adds one to the counter.
    EXPECT_EQ(http2.consecutive_errors(), 8u);
}

TEST(ClientBackoff, CounterIsSharedAcrossCallers) {
    RecordingClock clock;
    LocalServer server;
    server.reply("/m", 504, "{}");
    server.reply("/ok", 200, "{}");
    PooledHttpClient http{clock, low};

    // Caller A fails three times; caller B's first pause already reflects those failures.
    std::thread a([&] {
        for (int i = 0; i < 3; ++i) http.request(server.url("/m"), {}, std::nullopt, 5.0, 0);
    });
    // A is joined before B starts, so B's first failure is certainly the fourth one. Running them
    // together would make the expected pause depend on timing.
    a.join();
    std::thread b([&] { http.request(server.url("/m"), {}, std::nullopt, 5.0, 1); });
    b.join();
    // A's calls allow no retries and so never pause; the one recorded sleep is B's, taken at a
    // counter of 4: 5.0625 + 0.1.
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_DOUBLE_EQ(clock.sleeps()[0], std::pow(1.5, 4) + 0.1);
    EXPECT_EQ(http.consecutive_errors(), 5u);

    // Concurrent failures are all counted; one success resets for everyone.
    std::vector<std::thread> many;
    for (int t = 0; t < 4; ++t)
        many.emplace_back([&] {
            // Every call is a single attempt, so four threads add exactly 4 x 10 = 40 to the 5
            // from before. An increment that was not atomic could lose updates and end below 45.
            for (int i = 0; i < 10; ++i) http.request(server.url("/m"), {}, std::nullopt, 5.0, 0);
        });
    for (auto& t : many) t.join();
    EXPECT_EQ(http.consecutive_errors(), 45u);
    http.request(server.url("/ok"));
    EXPECT_EQ(http.consecutive_errors(), 0u);
}

TEST_F(ClientTest, GetJsonGivesNoneAndZeroOnEveryFailure) {
    server.reply("/busy", 503, "");
    // The counter is set to 1 so that the check at the end can tell "left alone" from both "reset
    // by the successes" and "raised by the failures".
    client.request(server.url("/busy"), {}, std::nullopt, 5.0, 0);
    ASSERT_EQ(client.consecutive_errors(), 1u);

    server.reply("/v", 200, R"({"latest_version":"7.6.0"})");
    server.reply("/e", 200, "");
    server.reply("/404", 404, R"({"a":1})");
    server.reply("/503", 503, R"({"code":"tracker_maintenance"})");
    server.reply("/html", 200, "<html>", "text/html");

    Reply r = client.get_json(server.url("/v"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ((*r.json)["latest_version"], "7.6.0");
    r = client.get_json(server.url("/e"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.json, Json::object());
    // get_json reduces every failure to status 0 without a body, even where the server sent valid
    // JSON with its 404 or 503. Callers that need the maintenance code must therefore use
    // request().
    for (const char* path : {"/404", "/503", "/html"}) {
        r = client.get_json(server.url(path));
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_FALSE(r.json.has_value()) << path;
        EXPECT_EQ(server.hits(path), 1u) << path;  // never retried
    }
    EXPECT_EQ(client.consecutive_errors(), 1u);  // neither read nor changed
    EXPECT_TRUE(clock.sleeps().empty());
}

// A listening socket that never accepts: the connection completes in the kernel and the
// request then waits for an answer that never comes. The attempt timeout ends it.
TEST(ClientTimeout, ServerThatNeverAnswers) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the zero initialisation, which asks the system to pick a free one.
    // getsockname reads it back below, so the test cannot collide with a port already in use.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog of 8 has room for the three connections the test makes, none of which is ever
    // accepted.
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

    RecordingClock clock;
    PooledHttpClient http{clock, low};
    const auto start = std::chrono::steady_clock::now();
    // One retry makes two attempts here and get_json adds a third, so the waiting comes to 3 x 0.3
    // = 0.9 s. It is measured on the real steady clock because socket timeouts do not follow the
    // fake one.
    const Reply r = http.request(url, Json::object(), std::nullopt, 0.3, 1);
    const Reply g = http.get_json(url, std::nullopt, 0.3);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);

    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.json.has_value());
    EXPECT_EQ(g.status, 0);
    EXPECT_GE(took, 0.85);  // three attempts of 0.3 s each
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(clock.sleeps().size(), 1u);  // the back-off went to the fake clock
    // Only the two attempts of request() are counted; the timeout in get_json leaves the counter
    // alone.
    EXPECT_EQ(http.consecutive_errors(), 2u);
}

TEST_F(ClientTest, ConnectionsAreReused) {
    server.reply("/k", 200, "{}");
    for (int i = 0; i < 5; ++i) client.request(server.url("/k"), Json::object());
    const auto seen = server.seen("/k");
    ASSERT_EQ(seen.size(), 5u);
    // The server sees the client's source port, and a new TCP connection would normally come from
    // another one. Equal ports therefore show that the five requests shared a connection.
    for (const auto& s : seen) EXPECT_EQ(s.remote_port, seen[0].remote_port);
    EXPECT_EQ(client.idle_connections(), 1u);
}

// The target is another host address and the request carries a token. The 302 is handed back to
// the caller like other statuses that are neither success nor retryable, with an empty record in
// place of the missing JSON.
TEST_F(ClientTest, RedirectsAreNotFollowed) {
    server.on("/r", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.2:1/steal");
    });
    const Reply r = client.request(server.url("/r"), Json::object(), std::string("secret"));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(*r.json, Json::object());
}

TEST_F(ClientTest, OversizedBodyIsAFailedAttempt) {
    server.on("/huge", [](const httplib::Request&, httplib::Response& res) {
        // Ten bytes over the limit are enough. The reply has status 200, so the failure expected
        // below comes from the body and not from the status.
        res.set_content(std::string(PooledHttpClient::MAX_BODY_BYTES + 10, ' '), "application/json");
    });
    const Reply r = client.request(server.url("/huge"), {}, std::nullopt, 10.0, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.json.has_value());
    EXPECT_EQ(client.consecutive_errors(), 1u);
}

TEST(ClientInstance, OneProcessWideClient) {
    PooledHttpClient& a = PooledHttpClient::get_instance();
    PooledHttpClient* b = nullptr;
    std::thread t([&] { b = &PooledHttpClient::get_instance(); });
    // The join comes before b is read, which both ends the write from the other thread and makes
    // it visible here.
    t.join();
    EXPECT_EQ(&a, b);
}

}  // namespace
}  // namespace calvora::tracker::backend
