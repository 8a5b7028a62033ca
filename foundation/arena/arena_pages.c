/*
 * Maps private, read-write, zeroed pages for the arena, each page faulted in at once.
 */
#include "foundation/arena/arena_pages.h"

#include <sys/mman.h>

void* QZArenaMapPages(size_t size) {
    return mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
}
