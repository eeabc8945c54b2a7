// calvora_durability_writer: runs the programs' real file writers round after round, so that a
// test can kill it at any moment and then check what was left on disk.
//
//   calvora_durability_writer <program-folder> <temp-folder> <first-round> [rounds]
//
// Each round n saves the settings file, the session file, the outbox, both companion data files
// in both folders and the phone's position in both folders (see real_writers.h). Writes "R" to
// standard output once set up and "." after every round. Without `rounds` it runs until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "real_writers.h"

namespace {

void say(char c) {
    // Unbuffered: the test reads it while this process runs and may kill it right after.
    [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <program-folder> <temp-folder> <first-round> [rounds]\n", argv[0]);
        return 2;
    }
    const calvora::shared::Folders folders{argv[1], argv[1], argv[2]};
    const long first = std::atol(argv[3]);
    const long rounds = argc > 4 ? std::atol(argv[4]) : -1;

    calvora::test::durability::RealWriters writers(folders);
    say('R');
    for (long i = 0; rounds < 0 || i < rounds; ++i) {
        writers.save_round(first + i);
        say('.');
    }
    return 0;
}
