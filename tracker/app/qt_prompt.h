// Dialogs for the tracker: message boxes and the folder chooser, parented to the main window.
#pragma once

#include <QPointer>
#include <QWidget>

#include "core/app_context.h"

namespace calvora::tracker::app {

class QtPrompt final : public Prompt {
public:
    explicit QtPrompt(QWidget* parent) : m_parent(parent) {}
    bool ask_yes_no(const std::string& title, const std::string& message) override;
    void show_info(const std::string& title, const std::string& message) override;
    void show_warning(const std::string& title, const std::string& message) override;
    void show_error(const std::string& title, const std::string& message) override;
    std::optional<std::filesystem::path> choose_folder(const std::string& title) override;

private:
    QPointer<QWidget> m_parent;
};

}  // namespace calvora::tracker::app
