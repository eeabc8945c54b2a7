// A stand-in for the tracker's window that shows the tracker's own dialogs (QtPrompt) when a
// test asks, for tests of where the focus goes. Run in a folder of its own (its argument) and
// named calvora_tracker there, so its window counts as the tracker's. The test writes a file
// `dialog` holding "delivery" or "rejection" to show that dialog, and a file `close` to
// answer the dialog that is open.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/qt_prompt.h"

namespace fs = std::filesystem;

namespace {

std::string take_file(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!in) return text;
    std::getline(in, text);
    in.close();
    fs::remove(file);
    return text.empty() ? std::string("-") : text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const fs::path dir = argv[1];
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Calvora Tracker - stand-in"));
    window.resize(700, 500);
    window.move(300, 250);
    window.setStyleSheet(QStringLiteral("background: #0f172a"));
    window.show();
    calvora::tracker::app::QtPrompt prompt(&window);

    // Two timers: a timer does not fire again inside its own handler, where the dialog waits.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (take_file(dir / "close").empty()) return;
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    answer.start(50);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const std::string kind = take_file(dir / "dialog");
        if (kind == "delivery") {
            prompt.show_info("Cursă Finalizată cu Succes!", "Cursa a fost înregistrată.\nVenit: 5100 €");
        } else if (kind == "rejection") {
            prompt.show_warning("Cursă Respinsă!", "Atenție!\n\nViteză maximă depășită (104 km/h).");
        }
    });
    poll.start(50);
    return app.exec();
}
