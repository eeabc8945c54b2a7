/*
 * Turns the backend's answer to a delivered job into an ending and points for the logbook, and
 * rebuilds the job's facts from its outbox entry. record_job_verdict joins both halves and passes
 * them to the callback: the reply decides the verdict, while the entry alone supplies the facts.
 * Nothing is kept between calls.
 */
#include "backend/job_verdict.h"

#include <cmath>

#include "backend/reply_values.h"

namespace calvora::tracker::backend {

namespace {

// An absent key counts as not false, so a reply that omits the flag brings no sanction by it;
// false and the number 0 both count.
bool is_false(const Json& reply, const char* key) {
    const Json* v = member(reply, key);
    return v && ((v->is_boolean() && !v->get<bool>()) || (v->is_number() && v->get<double>() == 0.0));
}

}  // namespace

JobVerdict job_verdict_of(const Json& reply) {
    using history::JobEnding;
    if (!reply.is_object()) return {JobEnding::rejected, 0};
    const auto points = int_member(reply, "license_points");
    if (is_false(reply, "can_access_tracker") || text_equals(reply, "license_status", "suspended") ||
        (points && *points <= 0))
        return {JobEnding::sanction, 0};
    if (text_equals(reply, "status", "success"))
        return {JobEnding::credited, int_member(reply, "awarded_points").value_or(0)};
    return {JobEnding::rejected, 0};
}

history::JobRecord job_record_of(const OutboxEntry& entry) {
    const Json& job = entry.job;
    history::JobRecord r;
    r.job_sig = entry.job_sig;
    r.started_at = history::started_at_of(entry.job_sig);
    r.origin = text_or(job, "origin", "");
    r.destination = text_or(job, "destination", "");
    r.cargo = text_or(job, "cargo", "");
    r.km = record_number(job, "distance");
    r.earnings = record_number(job, "earnings");
    r.damage = record_number(job, "damage");
    r.max_speed = record_number(job, "max_speed");
    r.disqualified = job.contains("disqualified") && truthy(job["disqualified"]);
    return r;
}

void record_job_verdict(const RecordJobVerdict& record, const OutboxEntry& entry, const std::optional<Json>& reply) {
    if (!record) return;
    const history::JobRecord facts = job_record_of(entry);
    // No reply becomes an empty object, which ends as rejected with 0 points.
    record(entry.job_sig, job_verdict_of(reply.value_or(Json::object())), facts);
}

}  // namespace calvora::tracker::backend
