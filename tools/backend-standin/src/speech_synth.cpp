/*
 * Turns text into MP3 by running two child processes in a chain: the speech program's WAV output
 * feeds the encoder directly through a pipe. The parent holds only the two outer ends, feeding
 * text in and collecting MP3 in one poll loop under a single deadline. Both children are reaped on
 * each path after they start, and the result holds either the audio or a reason.
 */
#include "calvora/standin/speech_synth.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace calvora::tools::standin {

namespace {

// Owns one descriptor and closes it once; copying is disabled because two owners would close the
// same number. After reset() the value is -1, which the poll loop reads as "no text left to send".
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    // Close-on-exec keeps these ends out of children started by other threads; a stray copy of a
    // write end would hold back end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.fd = p[0];
    write_end.fd = p[1];
    return true;
}

// Starts argv with the given stdin/stdout; every other descriptor of ours stays closed in it.
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // File actions run in the order added, so this must follow the dup2 calls: it would otherwise
    // close in_fd and out_fd before they are copied.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int reap(pid_t pid, bool kill_first) {
    if (pid <= 0) return -1;
    // SIGKILL works even if the child inherited a mask that blocks SIGTERM.
    if (kill_first) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

SynthResult synthesize_mp3(const std::string& text, const SpeechTools& tools) {
    Fd text_r, text_w, wav_r, wav_w, mp3_r, mp3_w;
    if (!make_pipe(text_r, text_w) || !make_pipe(wav_r, wav_w) || !make_pipe(mp3_r, mp3_w))
        return {std::nullopt, "cannot create pipes"};

    // espeak-ng reads plain text (no markup) on stdin and writes WAV on stdout; lame turns that into MP3.
    const pid_t espeak = spawn({tools.espeak, "-v", tools.voice, "--stdin", "--stdout"}, text_r.fd, wav_w.fd);
    if (espeak < 0) return {std::nullopt, "cannot start " + tools.espeak};
    const pid_t lame = spawn({tools.lame, "--quiet", "-", "-"}, wav_r.fd, mp3_w.fd);
    if (lame < 0) {
        reap(espeak, true);
        return {std::nullopt, "cannot start " + tools.lame};
    }
    // The children have their own copies by now. If the parent kept wav_w or mp3_w open, lame or
    // the read below would never see end of file.
    text_r.reset();
    wav_w.reset();
    wav_r.reset();
    mp3_w.reset();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(tools.timeout_s);
    std::string out;
    std::size_t written = 0;
    ::fcntl(text_w.fd, F_SETFL, O_NONBLOCK);
    bool timed_out = false;
    while (true) {
        std::array<pollfd, 2> fds{};
        nfds_t n = 0;
        fds[n++] = {mp3_r.fd, POLLIN, 0};
        if (text_w.fd >= 0) fds[n++] = {text_w.fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is worked out again on each pass, so a slow trickle of data cannot extend
        // the deadline.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int rc = ::poll(fds.data(), n, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) break;
        if (n > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = ::write(text_w.fd, text.data() + written, text.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A full pipe (EAGAIN) waits for the next poll; another error ends the input, and the
            // exit codes decide the result.
            if (w < 0 && errno != EAGAIN) written = text.size();
            // Closing the pipe tells espeak that the text is complete. Empty text gets here on the
            // first pass.
            if (written >= text.size()) text_w.reset();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16384];
            const ssize_t r = ::read(mp3_r.fd, buf, sizeof buf);
            if (r > 0) {
                out.append(buf, static_cast<std::size_t>(r));
                if (out.size() > 64u * 1024 * 1024) {
                    timed_out = true;  // runaway output: treat like a hang
                    break;
                }
            } else if (r == 0 || errno != EINTR) {
                break;
            }
        }
    }
    // Both ends close before the waits, so a child still using either pipe is not left blocked on
    // it.
    text_w.reset();
    mp3_r.reset();
    const int espeak_rc = reap(espeak, timed_out);
    const int lame_rc = reap(lame, timed_out);
    if (timed_out) return {std::nullopt, "speech synthesis timed out"};
    if (espeak_rc != 0) return {std::nullopt, tools.espeak + " failed (exit " + std::to_string(espeak_rc) + ")"};
    if (lame_rc != 0) return {std::nullopt, tools.lame + " failed (exit " + std::to_string(lame_rc) + ")"};
    if (out.empty()) return {std::nullopt, "no audio produced"};
    return {std::move(out), {}};
}

}  // namespace calvora::tools::standin
