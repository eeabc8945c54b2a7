// The main window's frame: the two screens, the stage that shows one view at a time, and the
// event log. The screens and views build themselves.
#include "ui/tracker_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextCursor>
#include <QThread>
#include <QTime>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/pieces.h"

namespace calvora::tracker::ui {

namespace {

// The time is read here, so the stamp shows when the entry was made and not when it is shown. Both
// values go into one arg call, so a "%1" inside the text stays as written. The closing line break
// puts the next entry on its own line.
QString stamped(const std::string& text) {
    return QStringLiteral("[%1] %2\n").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")),
                                           QString::fromStdString(text));
}

// Writes through a separate cursor on the document instead of the box's own, so a selection made
// in the box is not replaced. The view then jumps to the end, even if the reader had scrolled up.
void append_to(QPlainTextEdit* box, const QString& entry) {
    QTextCursor c(box->document());
    c.movePosition(QTextCursor::End);
    c.insertText(entry);
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

}  // namespace

// Sets only the name and the background; no screen exists until build_ui_layout runs, which leaves
// the caller time to fill in the version and stored values.
TrackerWindow::TrackerWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("calvoraMainWindow"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor("#0b0e14"));
    setPalette(pal);
}

TrackerWindow::~TrackerWindow() = default;

// False before build_ui_layout, while both pointers are still null.
bool TrackerWindow::login_screen_shown() const {
    return m_screens && login_screen && m_screens->currentWidget() == login_screen->login_view;
}

// Call once, on the UI thread, after the version and stored values are set: they are handed to the
// screens as these are built, and nothing here passes them on again.
void TrackerWindow::build_ui_layout() {
    m_screens = new QStackedLayout(this);
    m_screens->setContentsMargins(0, 0, 0, 0);

    app_view = new QFrame(this);
    app_view->setObjectName(QStringLiteral("app_view"));
    auto* app_layout = vbox(app_view);
    top_bar = std::make_unique<TopBar>(app_view, version, *this);
    app_layout->addWidget(top_bar->bar);

    auto* body = new QFrame(app_view);
    auto* body_layout = hbox(body, 14, 10, 14, 10, 10);
    app_layout->addWidget(body, 1);
    sidebar = std::make_unique<Sidebar>(app_view, stored_username, *this,
                                        [this](const std::string& key) { switch_view(key); });
    body_layout->addWidget(sidebar->side);

    stage = new QFrame(body);
    m_stage_layout = new QStackedLayout(stage);
    m_stage_layout->setContentsMargins(0, 0, 0, 0);
    body_layout->addWidget(stage, 1);
    dashboard = std::make_unique<DashboardView>(stage, *this);
    drivers_view = std::make_unique<DriversView>(stage, *this);
    truck_view = std::make_unique<TruckView>(stage);
    shift_view = std::make_unique<ShiftView>(stage);
    settings_view = std::make_unique<SettingsView>(stage, stored_server_url, *this);
    // The view gets a function instead of a store, so history_store is asked at the time of the
    // call and can give a different answer later.
    logbook_view = std::make_unique<LogbookView>(stage, [this] { return history_store(); });
    // These keys are the names switch_view compares against, so a view missing here could not be
    // brought to the stage.
    m_views = {{"dashboard", dashboard->view_dash},
               {"drivers", drivers_view->view_drivers},
               {"truck", truck_view->view_truck},
               {"shift", shift_view->view_shift},
               {"settings", settings_view->view_settings},
               {"logbook", logbook_view->view_logbook}};
    for (const auto& [key, view] : m_views) m_stage_layout->addWidget(view);
    m_screens->addWidget(app_view);
    // The start line belongs to the dashboard's box only: the shift log starts empty.
    append_to(dashboard->console, stamped("Calvora Tracker v" + version.toStdString() +
                                          " // Next-Gen 2026 Edition inițializat."));
    // Needs the sidebar and the filled m_views, so it comes after both.
    switch_view("dashboard");

    login_screen = std::make_unique<LoginScreen>(this, version, StoredLogin{stored_username, stored_password}, *this);
    m_screens->addWidget(login_screen->login_view);
    show_login_screen();
}

// A name not in m_views leaves the stage and m_current_view as they were, though the sidebar is
// still told of it.
void TrackerWindow::switch_view(const std::string& name) {
    sidebar->mark_active(name);
    for (const auto& [key, view] : m_views) {
        if (key != name) continue;
        m_stage_layout->setCurrentWidget(view);
        m_current_view = name;
    }
    // Both run on every call with that name, even when the view is already open, so choosing it
    // again reloads it.
    if (name == "drivers") fetch_online_drivers_list();
    if (name == "logbook") logbook_view->refresh();
}

// Nothing is lost when another view is open, because switch_view refreshes the logbook on opening
// it.
void TrackerWindow::on_history_written() {
    if (m_current_view == "logbook" && logbook_view) logbook_view->refresh();
}

void TrackerWindow::show_login_screen() {
    m_screens->setCurrentWidget(login_screen->login_view);
    login_screen->focus_user_field();
}

void TrackerWindow::show_app_screen() { m_screens->setCurrentWidget(app_view); }

void TrackerWindow::log(const std::string& text) {
    const QString entry = stamped(text);
    {
        // Queued under the lock in call order: an entry of the UI thread is shown only after
        // the background entries that came before it, never ahead of them.
        std::lock_guard lock(m_log_mutex);
        m_log_pending.push_back(entry);
    }
    if (QThread::currentThread() == thread()) {
        flush_log_entries();
        return;
    }
    // This call may find the queue empty. If a background thread queues A and the UI thread logs B
    // before the event loop gets here, B's flush shows A and B, and this one shows nothing.
    QMetaObject::invokeMethod(this, [this] { flush_log_entries(); }, Qt::QueuedConnection);
}

void TrackerWindow::flush_log_entries() {
    // The test comes before the swap, so entries logged before the boxes exist stay queued until a
    // later flush.
    if (!dashboard || !shift_view) return;  // entries wait for their boxes
    std::vector<QString> entries;
    {
        // The lock covers only the swap; the boxes are written after its release, so other threads
        // can log meanwhile.
        std::lock_guard lock(m_log_mutex);
        entries.swap(m_log_pending);
    }
    for (const QString& entry : entries) append_log_entry(entry);
}

void TrackerWindow::append_log_entry(const QString& entry) {
    for (QPlainTextEdit* box : {dashboard->console, shift_view->shift_console}) append_to(box, entry);
}

// NaN would pass through clamp unchanged, so non-finite values are dropped and the last progress
// stays. Otherwise 1.3 becomes 1.0 and -0.2 becomes 0.0. The shared copy is stored even before the
// dashboard exists.
void TrackerWindow::set_route_progress(double fraction) {
    if (!std::isfinite(fraction)) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    m_route_progress.store(fraction);
    if (dashboard) dashboard->show_route_progress(fraction);
}

// Only valid after build_ui_layout, as the sidebar and the view are used without a null test.
void TrackerWindow::render_online_drivers(const DriversRender& render) {
    set_button_text(sidebar->tab_drivers_btn, render.nav_text);
    drivers_view->render(render);
}

}  // namespace calvora::tracker::ui
