#include "app/qt_prompt.h"

#include <QFileDialog>
#include <QMessageBox>

namespace calvora::tracker::app {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

bool QtPrompt::ask_yes_no(const std::string& title, const std::string& message) {
    return QMessageBox::question(m_parent, q(title), q(message), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) == QMessageBox::Yes;
}

void QtPrompt::show_info(const std::string& title, const std::string& message) {
    QMessageBox::information(m_parent, q(title), q(message));
}

void QtPrompt::show_warning(const std::string& title, const std::string& message) {
    QMessageBox::warning(m_parent, q(title), q(message));
}

void QtPrompt::show_error(const std::string& title, const std::string& message) {
    QMessageBox::critical(m_parent, q(title), q(message));
}

std::optional<std::filesystem::path> QtPrompt::choose_folder(const std::string& title) {
    const QString dir = QFileDialog::getExistingDirectory(m_parent, q(title));
    if (dir.isEmpty()) return std::nullopt;
    return std::filesystem::path(dir.toStdString());
}

}  // namespace calvora::tracker::app
