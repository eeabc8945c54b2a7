// The driver's logbook's view of a job the tracker ended: its facts from the job fields, and
// which transitions end a job and how.
#pragma once

#include <optional>
#include <string>

#include "calvora/shared/tracker_state.h"
#include "history/job_history.h"
#include "tracking/job_decision.h"

namespace calvora::tracker::tracking {

// The logbook's facts of the job in `f` (its record as it is now) under signature `sig`.
history::JobRecord job_record(const shared::JobFields& f, const std::string& sig, double now, history::JobEnding e);

// The job a transition ended, for the logbook: `sig` was the active job's signature before the
// decision, `replaced` its record read before a route change could overwrite it.
std::optional<history::JobRecord> ended_job(const JobDecision& d, const shared::JobFields& f, const std::string& sig,
                                            std::optional<history::JobRecord> replaced, double now);

}  // namespace calvora::tracker::tracking
