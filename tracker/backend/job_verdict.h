// What the backend's answer to a delivered job means for the driver's logbook.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backend/job_outbox.h"
#include "history/job_history.h"

namespace calvora::tracker::backend {

struct JobVerdict {
    history::JobEnding ending = history::JobEnding::rejected;
    long long points = 0;  // awarded by this verdict
};

// A reply that ended a delivered job: a sanction wins (as the window shows it), then a credit
// with its awarded points, then a rejection; an answer without a verdict that still ended
// the job counts as rejected.
JobVerdict job_verdict_of(const Json& reply);
// The logbook's facts of a kept delivery, for a job whose facts the logbook did not keep.
history::JobRecord job_record_of(const OutboxEntry& entry);

using RecordJobVerdict =
    std::function<void(const std::string& job_sig, const JobVerdict& verdict, const history::JobRecord& fallback)>;
// Hands the verdict on `entry` to the logbook (when one is wired).
void record_job_verdict(const RecordJobVerdict& record, const OutboxEntry& entry, const std::optional<Json>& reply);

}  // namespace calvora::tracker::backend
