// One ended job as the driver's logbook keeps it, the ways a job ends, and the words and
// icons the logbook shows for them.
#pragma once

#include <optional>
#include <string>

namespace calvora::tracker::history {

enum class JobEnding {
    credited,   // the backend credited the delivery
    rejected,   // the backend refused it (speed, or a reply without a verdict it could give)
    sanction,   // the reply carried a sanction (suspended, no points left, access withdrawn)
    cancelled,  // cancelled in the game
    abandoned,  // gone from the game without an event, or replaced by another route
    teleport,   // cancelled by the tracker for a teleport or the developer console
};

// The word kept in the file (stable) and back; nullopt for a word no version wrote.
const char* ending_key(JobEnding e);
std::optional<JobEnding> ending_from_key(const std::string& key);
// What the driver reads: a Romanian word and an icon.
const char* ending_word(JobEnding e);
const char* ending_icon(JobEnding e);

struct JobRecord {
    std::string job_sig;
    double started_at = 0.0;  // seconds since the epoch
    double ended_at = 0.0;
    std::string origin, destination, cargo, market;
    double km = 0.0;
    double earnings = 0.0;
    double damage = 0.0;      // cargo damage, per cent
    double max_speed = 0.0;   // km/h
    bool disqualified = false;
    JobEnding ending = JobEnding::abandoned;
    long long points = 0;     // awarded (+) or taken (-) by the backend for this job
    long long infractions = 0;
};

// The start time a job signature carries ("<route key>_<whole seconds>"); 0 when it has none.
double started_at_of(const std::string& job_sig);
// The job signature an infraction signature belongs to ("<job sig>@<speed>@<time>"); empty
// when it names no job.
std::string job_sig_of_infraction(const std::string& infraction_sig);

}  // namespace calvora::tracker::history
