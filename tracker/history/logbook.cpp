/*
 * Turns stored jobs into what the logbook view shows: period totals, daily kilometres, list lines
 * and a CSV file. Periods are bounded by local midnights worked out through the calendar, and the
 * store's queries take each as start included, end excluded.
 */
#include "history/logbook.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "calvora/shared/atomic_file.h"
#include "history/number_form.h"

namespace calvora::tracker::history {

namespace {

std::tm local_tm(double t) {
    // Converting a NaN or an infinity to an integer is undefined, so they become 0. floor sends
    // -0.5 to -1, the second it lies in.
    const std::time_t s = static_cast<std::time_t>(std::floor(std::isfinite(t) ? t : 0.0));
    std::tm tm{};
    localtime_r(&s, &tm);
    return tm;
}

// The local time of a broken-down date; mktime settles the day's summer or winter time.
double from_local(std::tm tm) {
    // A flag carried over from `t` would put a midnight on the other side of a clock change an
    // hour off.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

std::string two(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Numbers in the CSV: a decimal comma and no grouping, as a Romanian spreadsheet reads them.
std::string csv_number(double v, int decimals) {
    std::string text = ro_number(v, decimals);
    std::string out;
    // The points are group separators here and the decimal sign is a comma: "1.234,5" becomes
    // "1234,5".
    for (char c : text)
        if (c != '.') out.push_back(c);
    return out;
}

}  // namespace

double local_midnight(double t, int days) {
    std::tm tm = local_tm(t);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // mktime carries days outside the month over, so day 0 of March is the last of February.
    // Adding 86400 seconds per day would miss midnight after a day of 23 or 25 hours.
    tm.tm_mday += days;
    return from_local(tm);
}

double week_start(double t) {
    const int weekday = local_tm(t).tm_wday;  // Sunday 0
    // Days since Monday: Monday (1 + 6) % 7 = 0, Wednesday 2, Sunday 6.
    return local_midnight(t, -((weekday + 6) % 7));
}

double month_start(double t) {
    std::tm tm = local_tm(t);
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return from_local(tm);
}

LogbookOverview read_overview(HistoryStore& store, double now) {
    LogbookOverview o;
    const double tomorrow = local_midnight(now, 1);
    o.week = store.summary(week_start(now), tomorrow);
    o.month = store.summary(month_start(now), tomorrow);
    std::vector<double> bounds;
    // Fourteen days need fifteen bounds, from -13 to tomorrow; bounds[i] starts the day whose
    // kilometres are km[i].
    for (int d = -(CHART_DAYS - 1); d <= 1; ++d) bounds.push_back(local_midnight(now, d));
    const std::vector<double> km = store.km_between(bounds);
    for (int i = 0; i < CHART_DAYS; ++i) {
        const std::tm tm = local_tm(bounds[static_cast<std::size_t>(i)]);
        o.days.push_back({bounds[static_cast<std::size_t>(i)], two(tm.tm_mday) + "." + two(tm.tm_mon + 1),
                          km[static_cast<std::size_t>(i)]});
    }
    return o;
}

std::string local_date_time(double t) {
    const std::tm tm = local_tm(t);
    return two(tm.tm_mday) + "." + two(tm.tm_mon + 1) + "." + std::to_string(tm.tm_year + 1900) + " " +
           two(tm.tm_hour) + ":" + two(tm.tm_min);
}

JobLine job_line(const JobRecord& job) {
    JobLine l;
    l.date = local_date_time(job.ended_at);
    l.route = job.origin + " ➔ " + job.destination;
    l.cargo = job.cargo;
    l.km = ro_km(job.km);
    l.earnings = ro_euro(job.earnings);
    l.damage = ro_percent(job.damage);
    l.icon = ending_icon(job.ending);
    l.ending = ending_word(job.ending);
    return l;
}

std::string csv_field(const std::string& text) {
    std::string value = text;
    if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@'))
        value.insert(value.begin(), '\'');
    // A text given the leading apostrophe differs from the original and is quoted as well: =A1
    // comes out as "'=A1".
    if (value.find_first_of(";\"\r\n") == std::string::npos && value == text) return value;
    std::string out = "\"";
    for (char c : value) {
        // A quote inside a quoted field is written twice.
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

bool write_logbook_csv(HistoryStore& store, const std::filesystem::path& file) {
    std::string out = "\xEF\xBB\xBF";
    out += "Început;Sfârșit;Plecare;Destinație;Marfă;Piață;Kilometri;Câștig (€);Daune marfă (%);Viteză maximă (km/h);"
           "Descalificată;Încheiere;Puncte;Infracțiuni;Semnătură\r\n";
    // The text is built in memory first, so a read that fails midway leaves an earlier export
    // untouched.
    try {
        store.each([&out](const JobRecord& j) {
            // The order must match the header line above. A job without a start time shows its end
            // in both date columns, and kilometres are cut first because csv_number would round
            // 12.9 to 13.
            const std::string fields[] = {
                local_date_time(j.started_at > 0 ? j.started_at : j.ended_at),
                local_date_time(j.ended_at),
                csv_field(j.origin),
                csv_field(j.destination),
                csv_field(j.cargo),
                csv_field(j.market),
                csv_number(std::trunc(j.km), 0),
                csv_number(j.earnings, 0),
                csv_number(j.damage, 1),
                csv_number(j.max_speed, 1),
                j.disqualified ? "da" : "nu",
                ending_word(j.ending),
                std::to_string(j.points),
                std::to_string(j.infractions),
                csv_field(j.job_sig),
            };
            bool first = true;
            for (const auto& f : fields) {
                if (!first) out += ';';
                out += f;
                first = false;
            }
            out += "\r\n";
        });
    } catch (const std::exception&) {
        return false;
    }
    return shared::write_file_atomic(file, out);
}

}  // namespace calvora::tracker::history
