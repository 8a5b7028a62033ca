// How the private arena (dlmalloc) takes memory from the system: its segments and the blocks it
// maps for themselves. Built into the arena only.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Maps size bytes of zeroed, private memory with its pages already in place: the arena hands a
// segment out from its start and a block of its own is written by its caller at once, so taking
// the pages one fault at a time would only cost a trap per page. MAP_FAILED on failure.
void* QZArenaMapPages(size_t size);

#ifdef __cplusplus
}
#endif
