/*
 * Builds the logbook record of a job at the moment a transition ends it. The transition picks the
 * ending and the signature; the facts then come from the job fields as the decision left them.
 * That works because ending a job clears its signature and marks but leaves its record in place. A
 * missing or wrongly typed value in that record becomes a default instead of an error.
 */
#include "tracking/ended_job.h"

#include <algorithm>

namespace calvora::tracker::tracking {

using shared::ordered_json;

namespace {

// The presence test must come first: indexing a const object with a missing key is undefined.
bool has_number(const ordered_json& rec, const char* key) { return rec.contains(key) && rec[key].is_number(); }

double number_or(const ordered_json& rec, const char* key, double fallback) {
    return has_number(rec, key) ? rec[key].get<double>() : fallback;
}

std::string text_or(const ordered_json& rec, const char* key, const std::string& fallback) {
    return rec.contains(key) && rec[key].is_string() ? rec[key].get<std::string>() : fallback;
}

}  // namespace

history::JobRecord job_record(const shared::JobFields& f, const std::string& sig, double now, history::JobEnding e) {
    const ordered_json& rec = f.job_data;
    history::JobRecord r;
    r.job_sig = sig;
    r.started_at = history::started_at_of(sig);
    r.ended_at = now;
    r.origin = text_or(rec, "origin", "Plecare");
    r.destination = text_or(rec, "destination", "Destinație");
    r.cargo = text_or(rec, "cargo", "");
    r.market = text_or(rec, "market", "");
    r.km = number_or(rec, "distance", 0.0);
    r.earnings = number_or(rec, "earnings", 0.0);
    r.damage = number_or(rec, "damage", 0.0);
    // The record and the live maximum can differ, so the higher counts: 0 in the record and 91.3
    // reached gives 91.3.
    r.max_speed = std::max(number_or(rec, "max_speed", 0.0), f.max_speed_reached);
    r.disqualified = f.is_disqualified_for_speed || (rec.contains("disqualified") && rec["disqualified"] == true);
    r.ending = e;
    return r;
}

std::optional<history::JobRecord> ended_job(const JobDecision& d, const shared::JobFields& f, const std::string& sig,
                                            std::optional<history::JobRecord> replaced, double now) {
    using history::JobEnding;
    switch (d.transition) {
        // The fields' own signature is cleared by now, so the decision carries it.
        case JobTransition::Deliver: return job_record(f, d.job_sig, now, JobEnding::credited);
        case JobTransition::Cancel: return job_record(f, sig, now, JobEnding::cancelled);
        case JobTransition::Abandon:
        case JobTransition::Drop:  // a restored job that ended without a trace the block keeps
            return job_record(f, sig, now, JobEnding::abandoned);
        case JobTransition::Teleport: return job_record(f, sig, now, JobEnding::teleport);
        // The fields already describe the new route here.
        case JobTransition::RouteChange: return replaced;
        default: return std::nullopt;
    }
}

}  // namespace calvora::tracker::tracking
