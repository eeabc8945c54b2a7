/*
 * Adjusts glibc's malloc so that freed memory can return to the system; elsewhere both functions
 * do nothing.
 */
#include "calvora/companion/memory_return.h"

#include <malloc.h>

namespace calvora::companion {

void keep_large_blocks_out_of_arenas() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void return_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace calvora::companion
