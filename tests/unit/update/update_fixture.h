// Tracker-side exchanges against a running stand-in backend: a context with a manual UI
// queue, joinable threads, a recording prompt and log, and admin commands on its database.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backend/pooled_http_client.h"
#include "calvora/platform/clock.h"
#include "calvora/platform/dispatcher.h"
#include "calvora/platform/thread_launcher.h"
#include "calvora/shared/tracker_state.h"
#include "calvora/standin/standin_cli.h"
#include "calvora/standin/standin_server.h"
#include "calvora/standin/standin_store.h"
#include "core/app_context.h"
#include "test_env.h"

namespace calvora::tracker::backend::test {

// Answers yes/no from a queue (no answer left: no) and records every dialog.
class RecordingPrompt final : public Prompt {
public:
    struct Dialog {
        std::string kind, title, message;
    };
    bool ask_yes_no(const std::string& title, const std::string& message) override {
        // The dialog is recorded before the queue is checked, so a question that finds no answer
        // left still shows up in dialogs.
        dialogs.push_back({"question", title, message});
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    void show_info(const std::string& t, const std::string& m) override { dialogs.push_back({"info", t, m}); }
    void show_warning(const std::string& t, const std::string& m) override { dialogs.push_back({"warning", t, m}); }
    void show_error(const std::string& t, const std::string& m) override { dialogs.push_back({"error", t, m}); }
    // Behaves like a cancelled folder choice and, unlike the other calls, adds nothing to dialogs.
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }

    std::deque<bool> answers;
    std::vector<Dialog> dialogs;
};

class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = calvora::test::make_temp_dir("backend");
        db = dir / "standin.db";
        {
            // The inner scope destroys this store before the server is created on the same
            // database file.
            tools::standin::Store store(db);
            tools::standin::NewDriver d;
            d.username = "ion";
            d.password = "parola-ion";
            d.cost = tools::standin::HashCost::minimal;
            store.add_driver(d);
            // The same NewDriver is reused, so maria keeps the minimal hash cost set for ion.
            d.username = "maria";
            d.password = "parola-maria";
            store.add_driver(d);
        }
        tools::standin::ServerConfig cfg;
        // Port 0 lets the system pick a free port, so the real address is read from base_url()
        // only after start().
        cfg.port = 0;
        cfg.database = db;
        server = std::make_unique<tools::standin::StandinServer>(cfg);
        server->start();
        state.server_url.set(server->base_url() + "/api");
        // The picker ignores its second argument and returns the first, so a call with (1.0, 5.0)
        // gives 1.0 and results stay repeatable.
        http = std::make_unique<PooledHttpClient>(clock, [](double lo, double) { return lo; });
        ctx = std::make_unique<AppContext>(AppContext{state, clock, ui, threads, prompt, calvora::test::test_folders()});
        // Worker threads may log while the test reads, so each append takes the same mutex as
        // log().
        ctx->log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log_lines.push_back(line);
        };
    }
    // Threads are joined first, so no worker still uses the client or server when they are
    // destroyed.
    void TearDown() override {
        threads.join_all();
        http.reset();  // closes its kept-alive connections, so the server stops at once
        server.reset();
    }

    int admin(std::vector<std::string> args, std::string* out = nullptr) {
        // args is a by-value copy, so the caller's list is untouched; {"x"} becomes {"--db",
        // <path>, "x"}.
        args.insert(args.begin(), {"--db", db.string()});
        std::istringstream in;
        std::ostringstream o, e;
        const int rc = tools::standin::run_cli(args, tools::standin::CliIo{in, o, e, {}});
        if (out) *out = o.str();
        // A non-zero exit fails the test with the command's error output but does not stop it; out
        // is already filled by then.
        EXPECT_EQ(rc, 0) << e.str();
        return rc;
    }

    // Lets the workers finish, then runs what they posted to the UI thread.
    void settle() {
        threads.join_all();
        ui.run_posted();
        // Posted UI work may start new threads, hence the second join. Anything those threads post
        // stays queued until the next settle().
        threads.join_all();
    }

    // Returns a copy made under the lock, so a test can inspect it while workers keep logging.
    std::vector<std::string> log() {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }

    std::filesystem::path dir, db;
    std::unique_ptr<tools::standin::StandinServer> server;
    shared::TrackerState state;
    platform::FakeClock clock;
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    RecordingPrompt prompt;
    std::unique_ptr<PooledHttpClient> http;
    std::unique_ptr<AppContext> ctx;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
};

}  // namespace calvora::tracker::backend::test
