// Stands in for the game in detection tests: started with the game's image name as argv[0],
// it maps the files given (as the game maps its DLLs), says "ready" on stdout and waits to be
// ended. It dies with the test process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 1; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDONLY);
        if (fd < 0) return 2;
        if (::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 3;
        ::close(fd);
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
}
