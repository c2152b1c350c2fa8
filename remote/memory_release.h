// Memory that the remote has freed, given back to the system rather than kept for the next
// time: after a flood of connections, or a replay of megabytes made and sent, the board has
// little enough to share.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace remote {

// Where the C library can (glibc keeps freed memory, in every thread's arena, until asked);
// elsewhere the library's own way stands.
inline void giveBackFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace remote
