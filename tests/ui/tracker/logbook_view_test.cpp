// The logbook view in the window: the sidebar's sixth entry, the week and month in Romanian
// numbers, 14 days of kilometres, the jobs newest first with more read as the list is
// scrolled, the CSV export; at the default 980 x 710 and wider, nothing cut.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <chrono>
#include <cstdlib>

#include "history/history_store.h"
#include "history/number_form.h"
#include "test_env.h"
#include "ui/look.h"
#include "ui/tracker_window.h"

namespace {

namespace fs = std::filesystem;
using namespace calvora::tracker::history;
using calvora::tracker::ui::LogbookModel;
using calvora::tracker::ui::TrackerWindow;

void settle() {
    // Layouts and scrolling can post further events while they are being handled, so several
    // passes are made, with a fixed end.
    for (int i = 0; i < 6; ++i) QApplication::processEvents();
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Replaces the window's source of history with a store the test controls. The store may be null,
// which stands for a logbook that could not be opened.
class LogbookWindow : public TrackerWindow {
public:
    std::shared_ptr<HistoryStore> store;
    std::shared_ptr<HistoryStore> history_store() override { return store; }
};

// A fortnight of driving: a credited job most days, and one of every other ending.
std::shared_ptr<HistoryStore> driven_fortnight(int extra_jobs = 0) {
    auto store = std::make_shared<HistoryStore>(calvora::test::make_temp_dir("logbook") / HISTORY_FILE_NAME);
    const double today = local_midnight(now_s());
    // Seven trips, one for each ending. Spread over 14 days, each is used twice, and trip 0 falls
    // on today and on the day a week ago.
    struct Trip {
        const char *from, *to, *cargo;
        double km, earnings, damage;
        JobEnding ending;
        long long points;
    } trips[] = {
        {"București (Transilvania Trans)", "Cluj-Napoca (Posped)", "Mobilă", 1250.4, 38500, 3.46, JobEnding::credited, 2},
        {"Iași (Kaarfor)", "Brașov (Tradeaux)", "Lemn", 412.0, 12400, 0.0, JobEnding::cancelled, 0},
        {"Berlin (Posped)", "Praha (Tradeaux)", "Oțel", 352.9, 11200, 1.2, JobEnding::credited, 0},
        {"Wien (Stokes)", "Budapest (Trameri)", "Motorină", 243.0, 9100, 0.0, JobEnding::rejected, 0},
        {"Milano (ITCC)", "Torino (Lisette)", "Ciment", 139.0, 5200, 0.0, JobEnding::teleport, 0},
        {"Timișoara (Sellplan)", "Arad (EuroGoodies)", "Fructe", 56.0, 2100, 0.4, JobEnding::abandoned, 0},
        {"Sofia (Balkan Trans)", "Plovdiv (Posped)", "Electronice", 145.0, 6000, 5.0, JobEnding::sanction, -3},
    };
    int n = 0;
    // The day counts backwards from 13 days ago to today, so the jobs are added oldest first.
    for (int day = 13; day >= 0; --day) {
        const Trip& t = trips[day % 7];
        JobRecord j;
        j.job_sig = "trip_" + std::to_string(n++);
        // Each job runs from 08:00 to 11:00 of its day, whatever the time is now. Far from
        // midnight, it stays on the right date even when a clock change makes a day an hour longer
        // or shorter than 86400 seconds.
        j.started_at = today - day * 86400.0 + 8 * 3600.0;
        j.ended_at = j.started_at + 3 * 3600.0;
        j.origin = t.from;
        j.destination = t.to;
        j.cargo = t.cargo;
        j.market = "Piața Mărfurilor (Cargo Market)";
        // The distance is multiplied by 1.0, 1.1 or 1.2 in turn, so the second use of a trip
        // differs from the first. Today has a factor of 1.0, and two days ago 352.9 x 1.2 = 423.48
        // km.
        j.km = t.km * (1.0 + 0.1 * (day % 3));
        j.earnings = t.earnings;
        j.damage = t.damage;
        j.ending = t.ending;
        j.points = t.points;
        store->add_ended(j);
    }
    for (int i = 0; i < extra_jobs; ++i) {
        JobRecord j;
        j.job_sig = "old_" + std::to_string(i);
        // Starting 40 days back and going one hour further for each job keeps them out of the 14
        // days and out of the current month. They lengthen the list without changing those
        // figures.
        j.ended_at = today - 40 * 86400.0 - i * 3600.0;
        j.origin = "Gdańsk";
        j.destination = "Poznań";
        j.cargo = "Lapte";
        j.km = 300;
        j.ending = JobEnding::credited;
        store->add_ended(j);
    }
    return store;
}

void save_shot(QWidget& w, const char* name) {
    const char* dir = std::getenv("CALVORA_SHOT_DIR");
    if (!dir || !*dir) return;
    w.grab().save(QStringLiteral("%1/%2.png").arg(QString::fromLocal8Bit(dir), QString::fromLatin1(name)));
}

struct Shown {
    LogbookWindow w;
    Shown(int width, int height, std::shared_ptr<HistoryStore> store) {
        calvora::tracker::ui::apply_dark_theme(*qApp);
        // The store has to be in place before the view is built and opened, because the view gets
        // its data through history_store().
        w.store = std::move(store);
        w.build_ui_layout();
        w.setMinimumSize(900, 650);
        w.resize(width, height);
        w.show_app_screen();
        w.show();
        settle();
        // The logbook is opened by clicking its sidebar entry, so the button's connection is
        // tested along with the view.
        w.sidebar->tab_logbook_btn->click();
        settle();
    }
};

QString q(const std::string& s) { return QString::fromStdString(s); }

TEST(LogbookView, AtAGlanceChartAndListAtEachWidth) {
    for (const auto& [width, height, shot] : {std::tuple{980, 710, "tracker-logbook"}, std::tuple{1280, 800, "tracker-logbook-wide"},
                                              std::tuple{900, 650, "tracker-logbook-smallest"}}) {
        SCOPED_TRACE(width);
        // Each size gets a new store with 14 + 100 = 114 jobs, so neither scrolling nor earlier
        // reads carry over.
        auto store = driven_fortnight(100);
        Shown s(width, height, store);
        auto& v = *s.w.logbook_view;
        ASSERT_EQ(s.w.current_view(), "logbook");
        EXPECT_EQ(s.w.sidebar->tab_logbook_btn->text(), QStringLiteral("📒  Jurnal de bord"));
        EXPECT_TRUE(v.view_logbook->isVisible());
        // Where the product scenario clicks it in the real window.
        const QRect entry(s.w.sidebar->tab_logbook_btn->mapTo(&s.w, QPoint(0, 0)), s.w.sidebar->tab_logbook_btn->size());
        EXPECT_TRUE(entry.contains(120, 359)) << entry.x() << "," << entry.y() << " " << entry.width() << "x" << entry.height();
        // The sixth entry leaves the tools whole above the driver card, down to the smallest window.
        const auto* last_tool = s.w.sidebar->web_nav_btn;
        // A sidebar that is too full could squeeze its buttons instead of overlapping, so the full
        // height is checked as well as the position above the driver card.
        EXPECT_EQ(last_tool->height(), 34);
        EXPECT_LE(last_tool->mapTo(&s.w, QPoint(0, last_tool->height())).y(),
                  s.w.sidebar->sidebar_profile->mapTo(&s.w, QPoint(0, 0)).y());

        // This month at a glance, read from the store and written the Romanian way.
        const double now = now_s();
        // The expected figures come from the store over the same period, from the start of the
        // month to the coming midnight. How many of the 14 days fall in this month depends on the
        // date the test runs, so fixed numbers would not hold.
        const PeriodSummary m = store->summary(month_start(now), local_midnight(now, 1));
        EXPECT_EQ(v.summary_values[1][0]->text(), q(ro_km(m.km)));
        EXPECT_EQ(v.summary_values[1][1]->text(), q(ro_number(static_cast<double>(m.credited))));
        EXPECT_EQ(v.summary_values[1][2]->text(), q(ro_euro(m.earnings)));
        EXPECT_EQ(v.summary_values[1][3]->text(), q(ro_percent(m.avg_damage)));
        EXPECT_EQ(v.summary_values[1][4]->text(), q(ro_signed(m.points)));
        // Row 0 is checked for its unit alone here; its exact zero values are covered by the empty
        // logbook below.
        EXPECT_TRUE(v.summary_values[0][0]->text().endsWith(QStringLiteral(" km")));
        // Every glance value and caption has the room its text needs.
        for (QLabel* l : v.summary_values[0][0]->parentWidget()->findChildren<QLabel*>())
            EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();

        // 14 days, today last: today's bar is the credited job of today.
        ASSERT_EQ(v.km_chart->days().size(), 14u);
        EXPECT_DOUBLE_EQ(v.km_chart->days().back().km, 1250.4);
        // Today is index 13, so two days ago is index 11, and its bar includes the factor of 1.2.
        EXPECT_DOUBLE_EQ(v.km_chart->days()[11].km, 352.9 * 1.2);  // two days ago
        // The cancelled job did record kilometres, but the chart counts just credited ones.
        EXPECT_DOUBLE_EQ(v.km_chart->days()[12].km, 0.0);          // yesterday's job was cancelled
        EXPECT_GT(v.km_chart->height(), 100);

        // The list: the newest first, one page, more when scrolled to the end.
        auto* model = v.jobs_model;
        // The store holds more jobs than one page, so a full page and nothing beyond it proves
        // that the rest is not read up front.
        ASSERT_EQ(model->rowCount(), static_cast<int>(LIST_PAGE));
        EXPECT_EQ(model->data(model->index(0, 1), Qt::DisplayRole).toString(),
                  QStringLiteral("București (Transilvania Trans) ➔ Cluj-Napoca (Posped)"));
        // 1250.4 is shown without decimals and with a dot between the thousands; the damage of
        // 3.46 below becomes 3,5 with a decimal comma.
        EXPECT_EQ(model->data(model->index(0, 3), Qt::DisplayRole).toString(), QStringLiteral("1.250 km"));
        EXPECT_EQ(model->data(model->index(0, 4), Qt::DisplayRole).toString(), QStringLiteral("38.500 €"));
        EXPECT_EQ(model->data(model->index(0, 5), Qt::DisplayRole).toString(), QStringLiteral("3,5 %"));
        // The newest job comes first, so row r is the trip of r days ago and the endings follow
        // the order of the trip table.
        const char* const endings[] = {"✅ Creditată", "🚫 Anulată în joc", "✅ Creditată", "❌ Respinsă",
                                       "🚨 Teleport",  "⚠️ Abandonată",     "⛔ Sancțiune"};
        for (int r = 0; r < 7; ++r)
            EXPECT_EQ(model->data(model->index(r, 6), Qt::DisplayRole).toString(), QString::fromUtf8(endings[r]));
        EXPECT_EQ(model->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("CÂȘTIG"));
        save_shot(s.w, shot);
        // Moving the scroll bar to its end is what makes the view read more, just as it would for
        // a user.
        v.jobs_table->verticalScrollBar()->setValue(v.jobs_table->verticalScrollBar()->maximum());
        settle();
        EXPECT_GT(model->rowCount(), static_cast<int>(LIST_PAGE));
        // New rows push the end further down, so the maximum is read again in each round. The
        // limit of five rounds lets a list that never completes fail the count below instead of
        // looping for ever.
        for (int i = 0; i < 5 && model->canFetchMore({}); ++i) {
            v.jobs_table->verticalScrollBar()->setValue(v.jobs_table->verticalScrollBar()->maximum());
            settle();
        }
        EXPECT_EQ(model->rowCount(), 114);
        // Every column is in view (no sideways scrolling) and the route keeps room to be read.
        int total = 0;
        for (int c = 0; c < LogbookModel::COLUMNS; ++c) total += v.jobs_table->columnWidth(c);
        // The viewport is the area left for the cells once the scroll bar is taken off. Wider
        // columns would need sideways scrolling.
        EXPECT_LE(total, v.jobs_table->viewport()->width());
        EXPECT_GE(v.jobs_table->columnWidth(1), 140);
    }
}

TEST(LogbookView, ExportAndAnEmptyLogbook) {
    const fs::path dir = calvora::test::make_temp_dir("export");
    Shown s(980, 710, driven_fortnight());
    auto& v = *s.w.logbook_view;
    int asked = 0;
    std::optional<fs::path> answer;
    // Takes the place of the file dialog. The answer is captured by reference, so changing the
    // variable between clicks changes what the next export is given; an empty answer means the
    // user cancelled.
    v.set_choose_file([&](QWidget*) {
        ++asked;
        return answer;
    });
    v.btn_export_csv->click();  // cancelled: nothing written, nothing said
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(v.lbl_export_status->text(), QStringLiteral("Toate cursele încheiate, păstrate pe acest calculator."));
    answer = dir / "jurnal.csv";
    v.btn_export_csv->click();
    EXPECT_EQ(v.lbl_export_status->text(), QString::fromStdString("✅ Jurnal exportat: " + (dir / "jurnal.csv").string()));
    const std::string csv = calvora::test::read_text(dir / "jurnal.csv");
    // One line for each of the 14 jobs and one more line, each ended by a newline.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 15);
    EXPECT_NE(csv.find("București (Transilvania Trans);Cluj-Napoca (Posped);Mobilă;"), std::string::npos);
    // The folder does not exist, so the file cannot be created. The failure must appear in the
    // status line, replacing the earlier success message.
    answer = dir / "missing" / "jurnal.csv";
    v.btn_export_csv->click();
    EXPECT_TRUE(v.lbl_export_status->text().startsWith(QStringLiteral("❌ Exportul nu a reușit: ")));

    Shown empty(980, 710, std::make_shared<HistoryStore>(dir / HISTORY_FILE_NAME));
    EXPECT_TRUE(empty.w.logbook_view->empty_jobs_lbl->isVisible());
    EXPECT_FALSE(empty.w.logbook_view->jobs_table->isVisible());
    EXPECT_EQ(empty.w.logbook_view->summary_values[0][0]->text(), QStringLiteral("0 km"));
    // An average over no jobs must read as zero, not as the result of a division by zero.
    EXPECT_EQ(empty.w.logbook_view->summary_values[0][3]->text(), QStringLiteral("0,0 %"));
    Shown none(980, 710, nullptr);  // no logbook file could be opened: the view stays usable
    EXPECT_TRUE(none.w.logbook_view->empty_jobs_lbl->isVisible());
    // With no store there is nothing to export, and the click has to end in an error message
    // rather than a crash.
    none.w.logbook_view->btn_export_csv->click();
    EXPECT_TRUE(none.w.logbook_view->lbl_export_status->text().startsWith(QStringLiteral("❌")));
}

}  // namespace
