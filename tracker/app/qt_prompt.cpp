#include "app/qt_prompt.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include "calvora/platform/desktop_windows.h"
#include "calvora/shared/shared_files.h"

namespace calvora::tracker::app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Runs a message box. While the driver is in another program (the game) it comes up in front,
// marked urgent in the task bar, without taking the keys from that program: a verdict arriving
// mid-drive must not swallow the throttle or the next Enter meant for the game. The driver
// answers it with a click, or once back in the tracker. A parent window that is being brought
// forward (kept on top for a moment: the start, a sanction) has been given the focus on purpose,
// and its dialog takes it with it.
bool brought_forward(QWidget* parent) {
    const QWindow* handle = parent ? parent->window()->windowHandle() : nullptr;
    return handle && (handle->flags() & Qt::WindowStaysOnTopHint);
}

int run_box(QMessageBox::Icon icon, QWidget* parent, const std::string& title, const std::string& message,
            QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, q(title), q(message), buttons, parent);
    box.setDefaultButton(default_button);
    if (!brought_forward(parent) && platform::keep_focus_where_it_is(shared::OUR_PROGRAMS)) {
        box.setWindowModality(Qt::ApplicationModal);  // as exec() would make it, before the show
        // The toolkit neither activates the box nor maps it with a fresh user time (which window
        // managers take as leave to focus it): the attribute keeps the widget layer from
        // activating it, the window's property makes the map carry a user time of 0.
        box.setAttribute(Qt::WA_ShowWithoutActivating);
        box.winId();
        box.windowHandle()->setProperty("_q_showWithoutActivating", true);
        // Mapped as a window that takes no input, so that no window manager focuses it on the
        // map; once the window manager has taken it in it takes input again, for the click.
        box.windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, true);
        box.show();
        QGuiApplication::sync();  // the toolkit's own requests reach the display first
        platform::show_without_focus(box.winId(), true);
        auto* taken_in = new QTimer(&box);
        QObject::connect(taken_in, &QTimer::timeout, &box, [&box, taken_in, id = box.winId()] {
            if (!platform::managed_by_window_manager(id) && taken_in->property("tries").toInt() < 40) {
                taken_in->setProperty("tries", taken_in->property("tries").toInt() + 1);
                return;
            }
            taken_in->stop();
            box.windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, false);
        });
        taken_in->start(50);
    }
    return box.exec();
}

}  // namespace

bool QtPrompt::ask_yes_no(const std::string& title, const std::string& message) {
    return run_box(QMessageBox::Question, m_parent, title, message, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::Yes) == QMessageBox::Yes;
}

void QtPrompt::show_info(const std::string& title, const std::string& message) {
    run_box(QMessageBox::Information, m_parent, title, message, QMessageBox::Ok, QMessageBox::Ok);
}

void QtPrompt::show_warning(const std::string& title, const std::string& message) {
    run_box(QMessageBox::Warning, m_parent, title, message, QMessageBox::Ok, QMessageBox::Ok);
}

void QtPrompt::show_error(const std::string& title, const std::string& message) {
    run_box(QMessageBox::Critical, m_parent, title, message, QMessageBox::Ok, QMessageBox::Ok);
}

std::optional<std::filesystem::path> QtPrompt::choose_folder(const std::string& title) {
    const QString dir = QFileDialog::getExistingDirectory(m_parent, q(title));
    if (dir.isEmpty()) return std::nullopt;
    return std::filesystem::path(dir.toStdString());
}

}  // namespace calvora::tracker::app
