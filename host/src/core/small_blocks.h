// Zero-filled memory for the module (Malloc_Nor / Free): small blocks come
// from per-thread lists of blocks given back earlier, by size class, so the
// hot path of a run does not go through the C allocator for each container.
#ifndef TVH_CORE_SMALL_BLOCKS_H
#define TVH_CORE_SMALL_BLOCKS_H

#include <cstddef>

namespace tvh {
namespace blocks {

// size bytes (1 at least), zero-filled; NULL when out of memory.
void *allocZeroed(size_t size);
// Gives back a block of allocZeroed, or any other block of the C allocator;
// NULL is ignored.
void release(void *p);

} // namespace blocks
} // namespace tvh

#endif
