// The driver's logbook view ("Jurnal de bord"): this week and this month at a glance, the
// credited kilometres of the last 14 days as bars in the dashboard's look, and the ended jobs,
// newest first, read page by page from the store as the driver scrolls; CSV export through a
// file dialog.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "history/logbook.h"

class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QStackedLayout;
class QTableView;

namespace calvora::tracker::ui {

// The ended jobs; Qt asks for the next page (fetchMore) when the list is scrolled to its end.
class LogbookModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;
    static constexpr int COLUMNS = 7;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // Starts again from the newest job of `store` (nullptr: an empty list).
    void reset_from(std::shared_ptr<history::HistoryStore> store);
    const history::JobLine& line(int row) const { return m_lines[static_cast<std::size_t>(row)]; }

private:
    struct Row {
        history::PageCursor cursor;
        history::JobEnding ending;
    };
    std::shared_ptr<history::HistoryStore> m_store;
    std::vector<history::JobLine> m_lines;
    std::vector<Row> m_rows;
    bool m_at_end = true;
};

// Bars of credited kilometres per day, today last, each with its day under it and its value over it.
class KmChart : public QWidget {
public:
    explicit KmChart(QWidget* parent = nullptr);
    void set_days(std::vector<history::DayKm> days);
    const std::vector<history::DayKm>& days() const { return m_days; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<history::DayKm> m_days;
};

class LogbookView {
public:
    using OpenStore = std::function<std::shared_ptr<history::HistoryStore>()>;
    // Where the export goes: nullopt when the driver cancels the dialog.
    using ChooseFile = std::function<std::optional<std::filesystem::path>(QWidget* parent)>;

    LogbookView(QWidget* parent, OpenStore open_store, std::function<double()> now = {});

    // Reads the overview and the first page again (the view is shown, or a job was written).
    void refresh();
    // The export button: asks where, writes, and says how it went on the status line.
    void export_csv();
    void set_choose_file(ChooseFile choose) { m_choose_file = std::move(choose); }

    QFrame* view_logbook = nullptr;
    QPushButton* btn_export_csv = nullptr;
    QLabel* lbl_export_status = nullptr;
    // [0]: this week, [1]: this month; km, jobs credited, earnings, average damage, points.
    QLabel* summary_values[2][5] = {};
    KmChart* km_chart = nullptr;
    QTableView* jobs_table = nullptr;
    LogbookModel* jobs_model = nullptr;
    QLabel* empty_jobs_lbl = nullptr;

private:
    OpenStore m_open_store;
    std::function<double()> m_now;
    ChooseFile m_choose_file;
    QStackedLayout* m_list_stack = nullptr;
};

}  // namespace calvora::tracker::ui
