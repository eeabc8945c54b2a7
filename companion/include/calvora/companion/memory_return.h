// Handing memory back to the system after large request bodies. glibc keeps freed memory in
// the arena of the thread that freed it and raises its mmap threshold after each large free,
// so a burst of 16 MiB bodies would stay in the process for good.
#pragma once

namespace calvora::companion {

// Process-wide, once at start: blocks from 256 KiB on are mapped on their own (returned to the
// system when freed, wherever they were freed), and the threshold no longer rises.
void keep_large_blocks_out_of_arenas();
// Gives the free pages of every arena back to the system.
void return_free_memory();

}  // namespace calvora::companion
