// Delivered jobs that got no verdict from the backend, kept in tracker_outbox.json until a
// resend gets one. An entry holds the job's own members, its signature and the driver's
// user name; never a password or a token (those come from the signed-in state at resend).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/pooled_http_client.h"

namespace calvora::tracker::backend {

struct OutboxEntry {
    std::string username;
    std::string job_sig;
    Json job;  // the submission's members from "origin" to "notes", in order
    int attempts = 0;
    double next_attempt_at = 0.0;  // wall time
};

class JobOutbox {
public:
    static constexpr double FIRST_DELAY = 30.0;
    static constexpr double MAX_DELAY = 600.0;
    static constexpr std::size_t MAX_FILE_BYTES = 16u * 1024u * 1024u;

    explicit JobOutbox(std::filesystem::path file);

    // Reads the file (a missing or unreadable file is an empty outbox; broken entries are skipped).
    void load();
    // Adds a job (a signature already kept is replaced) due FIRST_DELAY after `now`; saved at once.
    void add(const std::string& username, const std::string& job_sig, const Json& job, double now);
    // The entries of this driver due at `now`, oldest first.
    std::vector<OutboxEntry> due(const std::string& username, double now) const;
    // The earliest time any entry of this driver is due.
    std::optional<double> next_due(const std::string& username) const;
    // A resend got a verdict: the entry leaves the outbox.
    void remove(const std::string& job_sig);
    // A resend got none: the delay doubles (30 s, 60 s, ... at most 10 min).
    void postpone(const std::string& job_sig, double now);
    std::vector<OutboxEntry> entries() const;
    bool contains(const std::string& job_sig) const;
    std::size_t size() const;

    static double delay_after(int attempts);

private:
    void save_locked() const;

    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    std::vector<OutboxEntry> m_entries;
};

}  // namespace calvora::tracker::backend
