// What the logbook view shows, read from the store without Qt: this week and this month at a
// glance, credited kilometres per day over the last 14 days, the list's lines and the CSV export.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "history/history_store.h"

namespace calvora::tracker::history {

inline constexpr int CHART_DAYS = 14;
inline constexpr std::size_t LIST_PAGE = 40;

struct DayKm {
    double day_start = 0.0;  // local midnight
    std::string label;       // "18.12"
    double km = 0.0;
};

struct LogbookOverview {
    PeriodSummary week;   // since Monday 00:00, local time
    PeriodSummary month;  // since the 1st, 00:00
    std::vector<DayKm> days;  // CHART_DAYS values, oldest first, today last
};

// Local midnight of the day `days` away from the day of `t` (negative: earlier).
double local_midnight(double t, int days = 0);
double week_start(double t);
double month_start(double t);
LogbookOverview read_overview(HistoryStore& store, double now);

// "18.12.2026 14:05" in local time.
std::string local_date_time(double t);

// The list's texts for one job.
struct JobLine {
    std::string date, route, cargo, km, earnings, damage, icon, ending;
};
JobLine job_line(const JobRecord& job);

// Every job, oldest first, as UTF-8 CSV with Romanian headers (a byte order mark first, so
// spreadsheets read the diacritics; ';' between fields and decimal commas, as a Romanian
// spreadsheet expects). Written to a temporary file renamed over `file`. False on failure.
bool write_logbook_csv(HistoryStore& store, const std::filesystem::path& file);
// One CSV field: quoted when needed; a text that a spreadsheet would run as a formula
// (=, +, -, @ first) is kept as text.
std::string csv_field(const std::string& text);

}  // namespace calvora::tracker::history
