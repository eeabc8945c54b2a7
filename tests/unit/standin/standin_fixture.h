// A running stand-in backend in this process, with a fake clock, a captured request log and
// helpers for requests and admin commands.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calvora/standin/standin_cli.h"
#include "calvora/standin/standin_server.h"
#include "calvora/standin/standin_store.h"
#include "test_env.h"

namespace calvora::tools::standin::test {

using json = nlohmann::ordered_json;

struct Reply {
    int status = 0;  // 0: no HTTP reply
    std::string body;
    std::string content_type;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing from the parse.
    json object() const { return json::parse(body, nullptr, false); }
};

class StandinFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = calvora::test::make_temp_dir("standin");
        db = dir / "standin.db";
        {
            // The inner scope closes this store before the server opens the same file.
            Store store(db);
            // The order matters: the tests expect ion to hold CV-VORA-0001 and maria CV-VORA-0002.
            add_driver(store, "ion", "parola-ion", 15);
            add_driver(store, "maria", "parola-maria", 10);
        }
        ServerConfig cfg;
        // Port 0 lets the system pick a free port, so the client can be made only after start,
        // from server->port().
        cfg.port = 0;
        cfg.database = db;
        cfg.now = [this] { return now.load(); };
        cfg.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log_lines.push_back(line);
        };
        // Runs after the defaults and before the server is built, so an override can change any
        // setting.
        configure(cfg);
        server = std::make_unique<StandinServer>(cfg);
        server->start();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(20, 0);
    }
    void TearDown() override {
        // Both are reset here because members are destroyed in reverse order: log_lines and
        // log_mutex would go before the server whose log callback uses them.
        client.reset();
        server.reset();
    }
    virtual void configure(ServerConfig&) {}

    static void add_driver(Store& store, const std::string& name, const std::string& password, int points) {
        NewDriver d;
        d.username = name;
        d.password = password;
        d.points = points;
        d.cost = HashCost::minimal;
        store.add_driver(d);
    }

    static Reply reply_of(const httplib::Result& r) {
        // A failed exchange keeps status 0, so it fails any check for an HTTP status.
        if (!r) return {};
        return Reply{r->status, r->body, r->get_header_value("Content-Type")};
    }

    Reply post(const std::string& path, const json& body, const std::string& token = {}) {
        return post_raw(path, body.dump(), token);
    }
    // Takes the text as it is, so a test can send a body that is not valid JSON. The token goes
    // only into the header; a body that needs one must carry its own.
    Reply post_raw(const std::string& path, const std::string& body, const std::string& token = {}) {
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return reply_of(client->Post(path.c_str(), h, body, "application/json"));
    }
    Reply get(const std::string& path, const std::string& token = {}) {
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return reply_of(client->Get(path.c_str(), h));
    }

    // Signs in through the endpoint and returns the token.
    std::string sign_in(const std::string& user, const std::string& password) {
        const Reply r = post("/api/tracker_auth.php", {{"username", user}, {"password", password}, {"client_version", "7.5.1"}});
        // EXPECT is used because the ASSERT macros need a function that returns void.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.object().value("token", "");
    }

    // Runs an admin command on the same database, as a second process would.
    int admin(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
        args.insert(args.begin(), {"--db", db.string()});
        std::istringstream in;
        std::ostringstream o, e;
        const int rc = run_cli(args, CliIo{in, o, e, {}});
        if (out) *out = o.str();
        if (err) *err = e.str();
        return rc;
    }

    std::vector<std::string> log() {
        // The list is copied under the lock, so the caller can walk it while the server goes on
        // logging.
        std::lock_guard lock(log_mutex);
        return log_lines;
    }

    std::filesystem::path dir;
    std::filesystem::path db;
    // Atomic because the server reads it through cfg.now while the test thread sets it.
    std::atomic<double> now{1'800'000'000.0};
    std::unique_ptr<StandinServer> server;
    std::unique_ptr<httplib::Client> client;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
};

}  // namespace calvora::tools::standin::test
