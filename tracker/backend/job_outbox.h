// Delivered jobs kept in tracker_outbox.json from the moment of delivery until the backend
// gives a verdict. An entry holds the job's own members, its signature, the driver's user name
// and the backend address it was delivered for; never a password or a token (those come from
// the signed-in state at each send).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/backend_json.h"

namespace calvora::tracker::backend {

struct OutboxEntry {
    std::string username;
    std::string job_sig;
    Json job;  // the submission's members from "origin" to "notes", in order
    int attempts = 0;              // sends that got no verdict
    double next_attempt_at = 0.0;  // wall time
    std::string api_url;           // empty in files of older versions: any backend
};

// What load() found.
struct OutboxLoad {
    std::size_t kept = 0;
    bool damaged = false;  // the file could not be read whole: it was kept beside as `broken_copy`
    std::filesystem::path broken_copy;
};

class JobOutbox {
public:
    static constexpr double FIRST_DELAY = 30.0;
    static constexpr double MAX_DELAY = 600.0;
    static constexpr std::size_t MAX_FILE_BYTES = 16u * 1024u * 1024u;

    explicit JobOutbox(std::filesystem::path file);

    // Reads the file. A file that cannot be read whole is never overwritten silently: it is
    // kept beside as "<name>.broken-<time>" and what could be read stays in the outbox.
    OutboxLoad load(double now);
    // Keeps a delivered job (a signature already kept is replaced), marked as being sent, due
    // at once once that send ends without a verdict. False when the file could not be written
    // (the entry is still kept for this run).
    bool add(const OutboxEntry& entry);
    // Marks an entry as being sent; false when it is not kept or already being sent.
    bool begin_send(const std::string& job_sig);
    // The send got no verdict: due again after the next delay (30 s, 60 s, ... at most 10 min).
    // False when the file could not be written.
    bool postpone(const std::string& job_sig, double now);
    // The backend refused the sign-in of `sign_in_serial`: the entry waits for the next one.
    void hold_until_next_sign_in(const std::string& job_sig, std::uint64_t sign_in_serial);
    // A verdict: the entry leaves the outbox.
    void remove(const std::string& job_sig);

    // Entries of this driver for this backend due at `now`, oldest first; none being sent and
    // none held for this sign-in.
    std::vector<OutboxEntry> due(const std::string& username, const std::string& api_url, double now,
                                 std::uint64_t sign_in_serial) const;
    std::optional<OutboxEntry> find(const std::string& job_sig) const;
    bool contains(const std::string& job_sig) const;
    // Entries delivered for another backend address than `api_url`.
    std::size_t waiting_for_other_backends(const std::string& api_url) const;
    std::vector<OutboxEntry> entries() const;
    std::size_t size() const;

    static double delay_after(int attempts);

private:
    bool save_locked() const;
    OutboxEntry* find_locked(const std::string& job_sig);

    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    std::vector<OutboxEntry> m_entries;
    std::set<std::string> m_sending;
    std::vector<std::pair<std::string, std::uint64_t>> m_held;  // signature, refused sign-in
};

}  // namespace calvora::tracker::backend
