/*
 * Keeps delivered jobs in memory and mirrors them to one JSON file, so a job survives a restart
 * until it is removed. A job goes in through add, already marked as being sent; the send then ends
 * in postpone, hold_until_next_sign_in or remove, each of which clears that mark. due picks what
 * may be sent again and begin_send claims it. Entries, send marks and holds share one mutex, but
 * only the entries reach the disk, so a restart forgets marks and holds.
 */
#include "backend/job_outbox.h"

#include <algorithm>
#include <cmath>

#include "calvora/shared/atomic_file.h"
#include "calvora/shared/json_writers.h"

namespace calvora::tracker::backend {

namespace {

// User name, non-empty signature and an object as job are required; without them the entry is
// dropped and load reports damage. The other members fall back to their defaults when missing or
// of the wrong type.
std::optional<OutboxEntry> entry_from(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    const auto str = [&](const char* k) -> std::optional<std::string> {
        auto it = e.find(k);
        if (it == e.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto user = str("username");
    auto sig = str("job_sig");
    auto job = e.find("job");
    if (!user || !sig || sig->empty() || job == e.end() || !job->is_object()) return std::nullopt;
    OutboxEntry entry;
    entry.username = *user;
    entry.job_sig = *sig;
    entry.job = *job;
    // Clamped as long long before it is narrowed to int: -3 becomes 0 and 5000 becomes 1000.
    if (auto a = e.find("attempts"); a != e.end() && a->is_number_integer())
        entry.attempts = std::clamp(a->get<long long>(), 0LL, 1000LL);
    if (auto t = e.find("next_attempt_at"); t != e.end() && t->is_number() && std::isfinite(t->get<double>()))
        entry.next_attempt_at = t->get<double>();
    entry.api_url = str("api_url").value_or("");
    return entry;
}

}  // namespace

JobOutbox::JobOutbox(std::filesystem::path file) : m_file(std::move(file)) {}

// Doubles per attempt up to the cap: 0 gives 30 s, 1 gives 60, 4 gives 480, and 5 would give 960
// but is cut to 600. The clamp on the exponent keeps pow small for large counts.
double JobOutbox::delay_after(int attempts) {
    const int doublings = std::clamp(attempts, 0, 16);
    return std::min(MAX_DELAY, FIRST_DELAY * std::pow(2.0, doublings));
}

OutboxLoad JobOutbox::load(double now) {
    OutboxLoad report;
    std::vector<OutboxEntry> loaded;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is then
    // handled as an unreadable file.
    const bool present = std::filesystem::exists(std::filesystem::symlink_status(m_file, ec));
    const auto text = present ? shared::read_file_limited(m_file, MAX_FILE_BYTES) : std::nullopt;
    // A missing file is a normal empty outbox. A present one must prove itself: unreadable text,
    // bad JSON or a missing "entries" array leaves this false.
    bool whole = !present;
    if (text) {
        const Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (doc.is_object() && doc.contains("entries") && doc["entries"].is_array()) {
            whole = true;
            for (const auto& e : doc["entries"]) {
                if (auto entry = entry_from(e))
                    loaded.push_back(std::move(*entry));
                else
                    whole = false;
            }
        }
    }
    std::lock_guard lock(m_mutex);
    m_entries = std::move(loaded);
    m_sending.clear();
    m_held.clear();
    report.kept = m_entries.size();
    if (!whole) {
        // Kept beside for the driver or staff to look at; the outbox goes on with what it read.
        report.damaged = true;
        report.broken_copy = m_file;
        report.broken_copy += ".broken-" + std::to_string(static_cast<long long>(now));
        std::filesystem::rename(m_file, report.broken_copy, ec);
        // An empty path tells the caller that the damaged file could not be set aside.
        if (ec) report.broken_copy.clear();
        // After the rename no file is left under the usual name, so the recovered entries are
        // written out at once.
        if (!m_entries.empty()) save_locked();
    }
    return report;
}

// Rewrites the whole file from m_entries; the caller must hold m_mutex.
bool JobOutbox::save_locked() const {
    if (m_entries.empty()) {
        std::error_code ec;
        // An empty outbox has no file. Removing one that is already gone sets no error, so that
        // still counts as saved.
        std::filesystem::remove(m_file, ec);
        return !ec;
    }
    Json list = Json::array();
    for (const auto& e : m_entries) {
        Json item = Json::object();
        item["username"] = e.username;
        item["job_sig"] = e.job_sig;
        item["job"] = e.job;
        item["attempts"] = e.attempts;
        item["next_attempt_at"] = e.next_attempt_at;
        item["api_url"] = e.api_url;
        list.push_back(std::move(item));
    }
    Json doc = Json::object();
    doc["entries"] = std::move(list);
    // A delivered job is worth a flush: it must survive a power cut.
    return shared::write_file_atomic(m_file, shared::to_pretty_json(doc), shared::Durability::flushed);
}

// The pointer is valid only while the caller holds m_mutex and leaves m_entries unchanged, since
// adding or erasing can move the entries.
OutboxEntry* JobOutbox::find_locked(const std::string& job_sig) {
    for (auto& e : m_entries)
        if (e.job_sig == job_sig) return &e;
    return nullptr;
}

bool JobOutbox::add(const OutboxEntry& entry) {
    std::lock_guard lock(m_mutex);
    // Erasing first keeps one entry per signature; the replacement goes to the end of the vector,
    // whose order is the one due returns.
    std::erase_if(m_entries, [&](const OutboxEntry& e) { return e.job_sig == entry.job_sig; });
    m_entries.push_back(entry);
    // Marked under the same lock as the insertion, so a resend pass cannot pick the job up before
    // its first send.
    m_sending.insert(entry.job_sig);
    return save_locked();
}

bool JobOutbox::begin_send(const std::string& job_sig) {
    std::lock_guard lock(m_mutex);
    if (!find_locked(job_sig)) return false;
    // insert reports whether the mark is new, so of two threads claiming the same job only one
    // gets true.
    return m_sending.insert(job_sig).second;
}

bool JobOutbox::postpone(const std::string& job_sig, double now) {
    std::lock_guard lock(m_mutex);
    m_sending.erase(job_sig);
    OutboxEntry* e = find_locked(job_sig);
    if (!e) return true;
    // The delay uses the count before it is raised: the first failed send waits 30 s, the second
    // 60 s.
    e->next_attempt_at = now + delay_after(e->attempts);
    ++e->attempts;
    return save_locked();
}

void JobOutbox::hold_until_next_sign_in(const std::string& job_sig, std::uint64_t sign_in_serial) {
    std::lock_guard lock(m_mutex);
    m_sending.erase(job_sig);
    // At most one hold per signature. Attempts and due time stay as they are, so the refusal adds
    // no delay once the sign-in number changes.
    std::erase_if(m_held, [&](const auto& h) { return h.first == job_sig; });
    m_held.emplace_back(job_sig, sign_in_serial);
}

void JobOutbox::remove(const std::string& job_sig) {
    std::lock_guard lock(m_mutex);
    m_sending.erase(job_sig);
    std::erase_if(m_held, [&](const auto& h) { return h.first == job_sig; });
    const auto n = std::erase_if(m_entries, [&](const OutboxEntry& e) { return e.job_sig == job_sig; });
    if (n) save_locked();
}

std::vector<OutboxEntry> JobOutbox::due(const std::string& username, const std::string& api_url, double now,
                                        std::uint64_t sign_in_serial) const {
    std::lock_guard lock(m_mutex);
    std::vector<OutboxEntry> out;
    for (const auto& e : m_entries) {
        if (e.username != username || m_sending.count(e.job_sig)) continue;
        // An entry without an address fits any backend; the others wait until their own address is
        // in use again.
        if (!e.api_url.empty() && e.api_url != api_url) continue;
        const bool held = std::any_of(m_held.begin(), m_held.end(), [&](const auto& h) {
            // A hold counts only for the sign-in that was refused; a newer number makes the entry
            // eligible again.
            return h.first == e.job_sig && h.second == sign_in_serial;
        });
        // A stored time far ahead (a clock stepped back) waits no longer than the longest delay.
        if (!held && std::min(e.next_attempt_at, now + MAX_DELAY) <= now) out.push_back(e);
    }
    return out;
}

std::optional<OutboxEntry> JobOutbox::find(const std::string& job_sig) const {
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_entries)
        if (e.job_sig == job_sig) return e;
    return std::nullopt;
}

bool JobOutbox::contains(const std::string& job_sig) const { return find(job_sig).has_value(); }

std::size_t JobOutbox::waiting_for_other_backends(const std::string& api_url) const {
    std::lock_guard lock(m_mutex);
    // Counts the jobs of every driver in the file, not just the signed-in one; entries without an
    // address are left out.
    return static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(), [&](const OutboxEntry& e) {
        return !e.api_url.empty() && e.api_url != api_url;
    }));
}

std::vector<OutboxEntry> JobOutbox::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

std::size_t JobOutbox::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace calvora::tracker::backend
