// A plain X window of a test's own: a stand-in for the game's window or for any other program.
#pragma once

#include <string>

namespace calvora::test {

constexpr unsigned long GAME_COLOR = 0x1b2433;

class PlainWindow {
public:
    // Mapped at once, placed where asked (as a game restoring its window is), filled with
    // GAME_COLOR; `fullscreen` asks the window manager for it as a fullscreen game does.
    // `display` is a Display*.
    PlainWindow(void* display, const std::string& title, int x, int y, int w, int h, bool fullscreen = false);
    ~PlainWindow();
    PlainWindow(const PlainWindow&) = delete;
    PlainWindow& operator=(const PlainWindow&) = delete;
    unsigned long id() const { return m_id; }

private:
    void* m_display;
    unsigned long m_id;
};

}  // namespace calvora::test
