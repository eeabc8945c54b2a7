/*
 * Maps job endings to their stored key, Romanian word and icon through one table, and takes job
 * and infraction signatures apart from the right, since their front part may hold the separators
 * too.
 */
#include "history/job_history.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace calvora::tracker::history {

namespace {

struct EndingText {
    JobEnding ending;
    const char* key;
    const char* word;
    const char* icon;
};

// The keys are stored in the logbook file, and "credited" is also written out in the store's SQL,
// so a changed key would no longer match old rows.
constexpr std::array<EndingText, 6> ENDINGS{{
    {JobEnding::credited, "credited", "Creditată", "✅"},
    {JobEnding::rejected, "rejected", "Respinsă", "❌"},
    {JobEnding::sanction, "sanction", "Sancțiune", "⛔"},
    {JobEnding::cancelled, "cancelled", "Anulată în joc", "🚫"},
    {JobEnding::abandoned, "abandoned", "Abandonată", "⚠️"},
    {JobEnding::teleport, "teleport", "Teleport", "🚨"},
}};

const EndingText& text_of(JobEnding e) {
    for (const auto& t : ENDINGS)
        if (t.ending == e) return t;
    // Index 4 is abandoned; keep it there when adding or moving entries.
    return ENDINGS[4];
}

}  // namespace

const char* ending_key(JobEnding e) { return text_of(e).key; }
const char* ending_word(JobEnding e) { return text_of(e).word; }
const char* ending_icon(JobEnding e) { return text_of(e).icon; }

std::optional<JobEnding> ending_from_key(const std::string& key) {
    for (const auto& t : ENDINGS)
        if (key == t.key) return t.ending;
    return std::nullopt;
}

double started_at_of(const std::string& job_sig) {
    const auto cut = job_sig.rfind('_');
    // "a_b_1700" gives 1700; "a_b_" has nothing after the cut and gives 0.
    if (cut == std::string::npos || cut + 1 >= job_sig.size()) return 0.0;
    const std::string digits = job_sig.substr(cut + 1);
    for (char c : digits)
        if (c < '0' || c > '9') return 0.0;
    return static_cast<double>(std::strtoll(digits.c_str(), nullptr, 10));
}

std::string job_sig_of_infraction(const std::string& infraction_sig) {
    // The speed and the time follow the job's signature; the signature itself may hold '@'.
    auto last = infraction_sig.rfind('@');
    // With last at 0, last - 1 would wrap round and search the whole string.
    if (last == std::string::npos || last == 0) return {};
    // "a@b_5@92@170" is cut before "@92" and leaves "a@b_5".
    auto speed = infraction_sig.rfind('@', last - 1);
    if (speed == std::string::npos) return {};
    return infraction_sig.substr(0, speed);
}

}  // namespace calvora::tracker::history
