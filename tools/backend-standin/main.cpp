// calvora-backend-standin: the stand-in backend's program; all work is in the library.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "calvora/standin/standin_cli.h"

int main(int argc, char** argv) {
    // SIGINT/SIGTERM are taken by sigwait below, so every server thread inherits them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::vector<std::string> args(argv + 1, argv + argc);
    calvora::tools::standin::CliIo io{std::cin, std::cout, std::cerr, [&stop_signals] {
                                          int sig = 0;
                                          sigwait(&stop_signals, &sig);
                                      }};
    return calvora::tools::standin::run_cli(args, io);
}
