/*
 * Shows the ended jobs, period totals and a daily kilometre chart from a history store, and
 * exports that store as CSV. refresh() opens the store, reads the overview into the totals and
 * chart, then hands the store to the table model, which keeps it to load further pages while the
 * user scrolls. Export opens the store again on its own. A store that is missing or cannot be read
 * leads to default totals and the empty-list message, not to an error that leaves the view.
 */
#include "ui/logbook_view.h"

#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "history/number_form.h"
#include "ui/pieces.h"

namespace calvora::tracker::ui {

using history::JobEnding;

namespace {

// Column order is shared by position with the switch in data(), the column checks there and in
// headerData(), and the `widest` texts in the LogbookView constructor; change them together.
const char* const HEADERS[LogbookModel::COLUMNS] = {"Data", "Traseu", "Marfă", "Km", "Câștig", "Daune", "Încheiere"};

QString q(const std::string& s) { return QString::fromStdString(s); }

QColor ending_colour(JobEnding e) {
    switch (e) {
        case JobEnding::credited: return QColor("#34d399");
        case JobEnding::rejected:
        case JobEnding::sanction:
        case JobEnding::teleport: return QColor("#f87171");
        case JobEnding::cancelled:
        case JobEnding::abandoned: return QColor("#fbbf24");
    }
    // Reached only for a value that has no case above.
    return QColor("#cbd5e1");
}

// Seconds since the system clock's epoch, with fractions; the clock used when the constructor is
// given none.
double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::filesystem::path> ask_export_file(QWidget* parent) {
    const QString file = QFileDialog::getSaveFileName(parent, QStringLiteral("Export jurnal de bord"),
                                                      QDir::home().filePath(QStringLiteral("jurnal_de_bord.csv")),
                                                      QStringLiteral("Fișiere CSV (*.csv)"));
    // The dialog returns an empty string when cancelled, which becomes nullopt.
    if (file.isEmpty()) return std::nullopt;
    return std::filesystem::path(file.toStdString());
}

}  // namespace

// ---- The list ----

int LogbookModel::rowCount(const QModelIndex& parent) const {
    // A table has no child rows, so Qt expects 0 for any valid parent; the same goes for the
    // columns.
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

int LogbookModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

// Serves texts already formatted by fetchMore(), so painting a cell does no formatting of numbers
// or dates. The row check must come first because line() does not check its index.
QVariant LogbookModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const history::JobLine& l = line(index.row());
    const int c = index.column();
    if (role == Qt::DisplayRole) {
        switch (c) {
            case 0: return q(l.date);
            case 1: return q(l.route);
            case 2: return q(l.cargo);
            case 3: return q(l.km);
            case 4: return q(l.earnings);
            case 5: return q(l.damage);
            case 6: return q(l.icon + " " + l.ending);
        }
    }
    // Route and cargo may be cut with an ellipsis in their cells, so the tooltip gives the full
    // text.
    if (role == Qt::ToolTipRole && (c == 1 || c == 2)) return q(c == 1 ? l.route : l.cargo);
    // The colour needs the ending itself, not its text, so it comes from m_rows, which has the
    // same index as m_lines.
    if (role == Qt::ForegroundRole && c == 6) return ending_colour(m_rows[static_cast<std::size_t>(index.row())].ending);
    if (role == Qt::TextAlignmentRole && c >= 3 && c <= 5) return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant LogbookModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= COLUMNS) return {};
    // Upper-casing is done on the QString, not on the bytes, so Romanian letters change too:
    // "Câștig" becomes "CÂȘTIG".
    if (role == Qt::DisplayRole) return QString::fromUtf8(HEADERS[section]).toUpper();
    if (role == Qt::TextAlignmentRole)
        return int((section >= 3 && section <= 5 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return {};
}

bool LogbookModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && !m_at_end && m_store; }

// Appends one page, continuing from the cursor of the last row held, or from the start when there
// is none. Qt calls this while scrolling, and reset_from() calls it for the first page.
void LogbookModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    std::vector<history::JobRow> page;
    try {
        page = m_store->page(history::LIST_PAGE, m_rows.empty() ? std::nullopt
                                                                : std::optional(m_rows.back().cursor));
    } catch (const std::exception&) {
        // A failed read looks like an empty page, so the list counts as ended and is not read
        // again until reset_from().
        page.clear();
    }
    // A short page means the end. If the job count is an exact multiple of the page size, one more
    // read comes back empty and ends the list.
    m_at_end = page.size() < history::LIST_PAGE;
    if (page.empty()) return;
    const int first = rowCount();
    // Qt wants the inclusive range of new rows before the data changes: with 100 rows held and 50
    // arriving, it is 100 to 149. An empty page has no valid range, hence the return above.
    beginInsertRows({}, first, first + static_cast<int>(page.size()) - 1);
    for (const auto& r : page) {
        // Both vectors grow together, one entry each per job; data() relies on their equal
        // indexes.
        m_lines.push_back(history::job_line(r.job));
        m_rows.push_back({{r.job.ended_at, r.id}, r.job.ending});
    }
    endInsertRows();
}

void LogbookModel::reset_from(std::shared_ptr<history::HistoryStore> store) {
    beginResetModel();
    m_store = std::move(store);
    m_lines.clear();
    m_rows.clear();
    // Without a store the list is at its end from the start, so the fetch below does nothing.
    m_at_end = !m_store;
    endResetModel();
    // Runs after endResetModel() because rows must not be inserted inside a reset. Loading the
    // first page here lets the caller check rowCount() right after.
    fetchMore({});
}

// ---- The chart ----

KmChart::KmChart(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(120);
    // Tells Qt not to clear the background, so paintEvent() must cover the whole rectangle itself,
    // even when there are no days.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void KmChart::set_days(std::vector<history::DayKm> days) {
    m_days = std::move(days);
    update();
}

void KmChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(CARD_BG));
    if (m_days.empty()) return;
    const int label_h = 16, value_h = 16;
    // Leaves room above for the number over the tallest bar and below for the day labels. At a
    // height of 118 the bars get 78 pixels, from y = 18 to y = 96, and the labels run from 100 to
    // 116.
    const QRectF area(10, value_h + 2, width() - 20, height() - label_h - value_h - 8);
    double top = 0.0;
    // The best day sets the scale and fills the full height. If it is 400 km, a day of 200 km gets
    // half of the 78 pixels, 39.
    for (const auto& d : m_days) top = std::max(top, d.km);
    // Guide lines at a quarter, half and three quarters.
    p.setPen(QPen(QColor(CARD_BORDER), 1, Qt::DashLine));
    for (int i = 1; i <= 3; ++i) {
        const double y = area.bottom() - area.height() * i / 4.0;
        p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
    p.setPen(QPen(QColor("#1e293b"), 1));
    p.drawLine(QPointF(area.left(), area.bottom()), QPointF(area.right(), area.bottom()));

    // Each day gets an equal slot with its bar centred in it: 700 pixels over 14 days give slots
    // of 50 and bars of 29. Bars never get thinner than 4 pixels.
    const double slot = area.width() / static_cast<double>(m_days.size());
    const double bar_w = std::max(4.0, slot * 0.58);
    p.setFont(ui_font(9, true));
    for (std::size_t i = 0; i < m_days.size(); ++i) {
        const auto& d = m_days[i];
        // Relies on the days arriving oldest first, with today as the last entry.
        const bool today = i + 1 == m_days.size();
        const double x = area.left() + slot * static_cast<double>(i);
        // With no kilometres on any day `top` is 0, and the check avoids dividing by it.
        const double h = top > 0 ? area.height() * d.km / top : 0.0;
        const QRectF bar(x + (slot - bar_w) / 2, area.bottom() - h, bar_w, h);
        // A day without kilometres gets neither bar nor number, only its label.
        if (h > 0) {
            QLinearGradient g(bar.topLeft(), bar.bottomLeft());
            g.setColorAt(0, QColor(today ? "#ff4770" : "#ff2a55"));
            g.setColorAt(1, QColor(today ? "#9f1239" : "#5b0f22"));
            // No pen while filling, or the bar would get an outline; the text below needs a pen
            // again.
            p.setPen(Qt::NoPen);
            p.setBrush(g);
            p.drawRoundedRect(bar, 3, 3);
            p.setPen(QColor("#cbd5e1"));
            // The box is 6 pixels wider than the slot on each side, so that longer numbers still
            // fit above narrow bars.
            p.drawText(QRectF(x - 6, bar.top() - value_h - 1, slot + 12, value_h), Qt::AlignCenter,
                       q(history::ro_number(std::trunc(d.km))));
        }
        p.setPen(QColor(today ? "#ffffff" : "#64748b"));
        p.drawText(QRectF(x, area.bottom() + 4, slot, label_h), Qt::AlignCenter, q(d.label));
    }
}

// ---- The view ----

LogbookView::LogbookView(QWidget* parent, OpenStore open_store, std::function<double()> now)
    : m_open_store(std::move(open_store)), m_now(now ? std::move(now) : system_now), m_choose_file(ask_export_file) {
    // The widgets belong to this frame through Qt's parent links; the pointers kept in the class
    // own nothing.
    view_logbook = new QFrame(parent);
    auto* col = vbox(view_logbook, 0, 0, 0, 0, 8);

    QHBoxLayout* row = nullptr;
    QFrame* header = header_band(view_logbook, QStringLiteral("📒 JURNAL DE BORD // CURSELE TALE"), QStringLiteral("#ff2a55"),
                                 QStringLiteral("Toate cursele încheiate, păstrate pe acest calculator."),
                                 &lbl_export_status, &row);
    const Look look = button_look(QStringLiteral("#0f172a"), QStringLiteral("#082338"), QStringLiteral("#0284c7"),
                                  QStringLiteral("#38bdf8"), 6);
    btn_export_csv = make_button(header, QStringLiteral("📄 Export CSV"), ui_font(11, true), look, 120, 32);
    // Captures `this`, and LogbookView is not a QObject, so the object must stay alive at the same
    // address for as long as the button can be clicked.
    QObject::connect(btn_export_csv, &QPushButton::clicked, view_logbook, [this] { export_csv(); });
    row->addWidget(btn_export_csv, 0, Qt::AlignVCenter);
    col->addWidget(header);

    // At a glance: this week and this month.
    QFrame* glance = card(view_logbook, 10);
    auto* grid = new QGridLayout(glance);
    grid->setContentsMargins(14, 8, 14, 8);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(4);
    // Same order as `texts` in refresh(), which fills the values by position. Grid column 0 is
    // left for the period names, hence c + 1.
    const char* const captions[] = {"KILOMETRI", "CURSE CREDITATE", "CÂȘTIG", "DAUNE MEDII", "PUNCTE"};
    for (int c = 0; c < 5; ++c) {
        auto* cap = make_label(glance, QString::fromUtf8(captions[c]), ui_font(9, true), QStringLiteral("#64748b"));
        grid->addWidget(cap, 0, c + 1, Qt::AlignRight);
    }
    const char* const periods[] = {"🗓️ Săptămâna aceasta", "📅 Luna aceasta"};
    for (int r = 0; r < 2; ++r) {
        grid->addWidget(make_label(glance, QString::fromUtf8(periods[r]), ui_font(11, true), QStringLiteral("#ffffff")),
                        r + 1, 0);
        for (int c = 0; c < 5; ++c) {
            // The dashes stay until the first refresh().
            summary_values[r][c] = make_label(glance, QStringLiteral("--"), mono_font(12, true), QStringLiteral("#ffffff"));
            grid->addWidget(summary_values[r][c], r + 1, c + 1, Qt::AlignRight);
        }
    }
    grid->setColumnStretch(0, 1);
    col->addWidget(glance);

    // Kilometres per day.
    QFrame* chart_card = card(view_logbook, 10);
    auto* chart_col = vbox(chart_card, 12, 8, 12, 6, 2);
    chart_col->addWidget(make_label(chart_card, QStringLiteral("● KILOMETRI CREDITAȚI PE ZI // ULTIMELE 14 ZILE"),
                                    ui_font(10, true), QStringLiteral("#ff2a55")));
    km_chart = new KmChart(chart_card);
    // Overrides the minimum of 120 set by the KmChart constructor, since a fixed height sets both
    // the minimum and the maximum.
    km_chart->setFixedHeight(118);
    chart_col->addWidget(km_chart);
    col->addWidget(chart_card);

    // The jobs.
    auto* list_area = new QWidget(view_logbook);
    m_list_stack = new QStackedLayout(list_area);
    empty_jobs_lbl = make_label(list_area,
                                QStringLiteral("Nicio cursă încheiată încă. Cursele livrate, respinse sau anulate apar aici."),
                                ui_font(12), QStringLiteral("#64748b"));
    empty_jobs_lbl->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    empty_jobs_lbl->setWordWrap(true);
    empty_jobs_lbl->setContentsMargins(0, 30, 0, 30);
    m_list_stack->addWidget(empty_jobs_lbl);
    jobs_table = new QTableView(list_area);
    // setModel() does not take ownership, so the table is made the model's parent to delete it.
    jobs_model = new LogbookModel(jobs_table);
    jobs_table->setModel(jobs_model);
    jobs_table->setFont(ui_font(11));
    jobs_table->verticalHeader()->hide();
    jobs_table->verticalHeader()->setDefaultSectionSize(26);
    jobs_table->setShowGrid(false);
    jobs_table->setWordWrap(false);
    jobs_table->setTextElideMode(Qt::ElideRight);
    jobs_table->setSelectionMode(QAbstractItemView::NoSelection);
    jobs_table->setFocusPolicy(Qt::NoFocus);
    jobs_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    jobs_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    jobs_table->setAlternatingRowColors(true);
    auto* head = jobs_table->horizontalHeader();
    head->setFont(ui_font(9, true));
    head->setHighlightSections(false);
    // Fixed widths from the font, so that no layout measures every row; the route takes the rest.
    const QFontMetrics fm(jobs_table->font());
    // One sample text per column, in the order of HEADERS; the route's is empty because that
    // column stretches. The 16 extra pixels cover the 6 pixels of cell padding on both sides and
    // leave 4 spare.
    const char* const widest[] = {"00.00.0000 00:00", "", "Electronice", "10.000 km", "100.000 €", "100,0 %",
                                  "🚫 Anulată în joc"};
    // Applies to all columns, so the stretch mode for column 1 has to be set after it.
    head->setSectionResizeMode(QHeaderView::Fixed);
    for (int c = 0; c < LogbookModel::COLUMNS; ++c)
        if (c != 1) head->resizeSection(c, fm.horizontalAdvance(QString::fromUtf8(widest[c])) + 16);
    head->setSectionResizeMode(1, QHeaderView::Stretch);
    jobs_table->setStyleSheet(QStringLiteral(
        "QTableView{background:#080e1a;alternate-background-color:#0a1322;color:#cbd5e1;border:1px solid #1a263c;"
        "border-radius:10px;}"
        "QTableView::item{padding:0 6px;}"
        "QHeaderView::section{background:#0c111c;color:#64748b;border:none;border-bottom:1px solid #1a263c;"
        "padding:5px 6px;font-size:10px;font-weight:bold;}"));
    // Added second, so the message label, as the first page of the stack, stays in front until
    // refresh() chooses.
    m_list_stack->addWidget(jobs_table);
    col->addWidget(list_area, 1);
}

// Reads everything again on each call. The list therefore returns to its first page, and pages
// loaded by scrolling are dropped.
void LogbookView::refresh() {
    const auto store = m_open_store ? m_open_store() : nullptr;
    history::LogbookOverview o;
    if (store) {
        try {
            o = history::read_overview(*store, m_now());
        } catch (const std::exception&) {
            // A failed read falls back to the same default overview as a missing store, and the
            // widgets below are still updated, so no old totals stay on screen.
            o = {};
        }
    }
    const history::PeriodSummary* periods[] = {&o.week, &o.month};
    for (int r = 0; r < 2; ++r) {
        const auto& p = *periods[r];
        const std::string texts[] = {history::ro_km(p.km), history::ro_number(static_cast<double>(p.credited)),
                                     history::ro_euro(p.earnings), history::ro_percent(p.avg_damage),
                                     history::ro_signed(p.points)};
        for (int c = 0; c < 5; ++c) summary_values[r][c]->setText(q(texts[c]));
        // Only the points are coloured by sign: green above zero, red below, white at zero.
        set_fg(summary_values[r][4],
               p.points > 0 ? QStringLiteral("#34d399") : p.points < 0 ? QStringLiteral("#f87171") : QStringLiteral("#ffffff"));
    }
    km_chart->set_days(o.days);
    // The model keeps this store for later pages. Its first page is already loaded when the next
    // line picks between the table and the message.
    jobs_model->reset_from(store);
    m_list_stack->setCurrentWidget(jobs_model->rowCount() > 0 ? static_cast<QWidget*>(jobs_table) : empty_jobs_lbl);
}

void LogbookView::export_csv() {
    const auto store = m_open_store ? m_open_store() : nullptr;
    // Checked before asking for a file, so the driver never picks a destination for an export that
    // cannot start.
    if (!store) {
        set_text_colour(lbl_export_status, QStringLiteral("❌ Jurnalul de bord nu poate fi deschis: nimic de exportat."),
                        QStringLiteral("#f87171"));
        return;
    }
    const auto file = m_choose_file ? m_choose_file(view_logbook) : std::nullopt;
    // Cancelling leaves the status line as it was; a missing chooser counts as cancelling.
    if (!file) return;
    if (history::write_logbook_csv(*store, *file))
        set_text_colour(lbl_export_status, QStringLiteral("✅ Jurnal exportat: ") + q(file->string()),
                        QStringLiteral("#34d399"));
    else
        set_text_colour(lbl_export_status, QStringLiteral("❌ Exportul nu a reușit: ") + q(file->string()),
                        QStringLiteral("#f87171"));
}

}  // namespace calvora::tracker::ui
