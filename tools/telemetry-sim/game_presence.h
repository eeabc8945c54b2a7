// What makes the tracker believe the game runs: a process whose image name is the game's,
// and a desktop window with the game's title.
#pragma once

#include <filesystem>
#include <string>

namespace calvora::tools {

// A harmless stand-in process (a copy of /bin/sleep) named `eurotrucks2`, in a private
// temporary folder that stop() removes again. It dies with the thread that started it, however
// that ends, so it never outlives the simulator.
class GameProcess {
public:
    GameProcess() = default;
    ~GameProcess();
    GameProcess(const GameProcess&) = delete;
    GameProcess& operator=(const GameProcess&) = delete;

    // Throws std::runtime_error when the copy or the start fails.
    void start(const std::string& image_name = "eurotrucks2");
    void stop();
    // Ends it at once with SIGKILL, as a crashing game goes.
    void kill();
    int pid() const { return m_pid; }

private:
    void end(int signal);

    std::filesystem::path m_dir;
    int m_pid = -1;
};

// A plain X11 top-level window titled "Euro Truck Simulator 2".
class GameWindow {
public:
    GameWindow() = default;
    ~GameWindow();
    GameWindow(const GameWindow&) = delete;
    GameWindow& operator=(const GameWindow&) = delete;

    // Throws std::runtime_error when no X display can be opened.
    void open(int owner_pid);
    void close();
    // Answers the X server (expose, ping); call every frame. False once the X server has gone
    // away: the window is then closed and the caller decides what to do.
    bool pump();
    unsigned long window_id() const { return m_window; }

private:
    void* m_display = nullptr;
    bool m_lost = false;  // the X server went away: the connection may only be freed
    unsigned long m_window = 0;
};

}  // namespace calvora::tools
