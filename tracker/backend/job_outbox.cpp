#include "backend/job_outbox.h"

#include <algorithm>
#include <cmath>

#include "calvora/shared/atomic_file.h"
#include "calvora/shared/json_writers.h"

namespace calvora::tracker::backend {

JobOutbox::JobOutbox(std::filesystem::path file) : m_file(std::move(file)) {}

double JobOutbox::delay_after(int attempts) {
    const int doublings = std::clamp(attempts, 0, 16);
    return std::min(MAX_DELAY, FIRST_DELAY * std::pow(2.0, doublings));
}

void JobOutbox::load() {
    std::vector<OutboxEntry> loaded;
    if (auto text = shared::read_file_limited(m_file, MAX_FILE_BYTES)) {
        const Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (doc.is_object() && doc.contains("entries") && doc["entries"].is_array()) {
            for (const auto& e : doc["entries"]) {
                if (!e.is_object()) continue;
                const auto str = [&](const char* k) -> std::optional<std::string> {
                    auto it = e.find(k);
                    if (it == e.end() || !it->is_string()) return std::nullopt;
                    return it->get<std::string>();
                };
                auto user = str("username");
                auto sig = str("job_sig");
                auto job = e.find("job");
                if (!user || !sig || sig->empty() || job == e.end() || !job->is_object()) continue;
                OutboxEntry entry{*user, *sig, *job};
                if (auto a = e.find("attempts"); a != e.end() && a->is_number_integer())
                    entry.attempts = std::max(0, a->get<int>());
                if (auto t = e.find("next_attempt_at"); t != e.end() && t->is_number())
                    entry.next_attempt_at = t->get<double>();
                loaded.push_back(std::move(entry));
            }
        }
    }
    std::lock_guard lock(m_mutex);
    m_entries = std::move(loaded);
}

void JobOutbox::save_locked() const {
    if (m_entries.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_file, ec);
        return;
    }
    Json doc = Json::object();
    Json list = Json::array();
    for (const auto& e : m_entries) {
        Json item = Json::object();
        item["username"] = e.username;
        item["job_sig"] = e.job_sig;
        item["job"] = e.job;
        item["attempts"] = e.attempts;
        item["next_attempt_at"] = e.next_attempt_at;
        list.push_back(std::move(item));
    }
    doc["entries"] = std::move(list);
    // A delivered job is worth a flush: it must survive a power cut.
    shared::write_file_atomic(m_file, shared::to_pretty_json(doc), shared::Durability::flushed);
}

void JobOutbox::add(const std::string& username, const std::string& job_sig, const Json& job,
                    double now) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const OutboxEntry& e) { return e.job_sig == job_sig; });
    m_entries.push_back({username, job_sig, job, 0, now + FIRST_DELAY});
    save_locked();
}

std::vector<OutboxEntry> JobOutbox::due(const std::string& username, double now) const {
    std::lock_guard lock(m_mutex);
    std::vector<OutboxEntry> out;
    for (const auto& e : m_entries) {
        // A stored time far ahead (a clock stepped back) waits no longer than the longest delay.
        if (e.username == username && std::min(e.next_attempt_at, now + MAX_DELAY) <= now)
            out.push_back(e);
    }
    return out;
}

std::optional<double> JobOutbox::next_due(const std::string& username) const {
    std::lock_guard lock(m_mutex);
    std::optional<double> best;
    for (const auto& e : m_entries)
        if (e.username == username && (!best || e.next_attempt_at < *best)) best = e.next_attempt_at;
    return best;
}

void JobOutbox::remove(const std::string& job_sig) {
    std::lock_guard lock(m_mutex);
    const auto n = std::erase_if(m_entries, [&](const OutboxEntry& e) { return e.job_sig == job_sig; });
    if (n) save_locked();
}

void JobOutbox::postpone(const std::string& job_sig, double now) {
    std::lock_guard lock(m_mutex);
    for (auto& e : m_entries) {
        if (e.job_sig != job_sig) continue;
        ++e.attempts;
        e.next_attempt_at = now + delay_after(e.attempts);
    }
    save_locked();
}

bool JobOutbox::contains(const std::string& job_sig) const {
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_entries)
        if (e.job_sig == job_sig) return true;
    return false;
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
