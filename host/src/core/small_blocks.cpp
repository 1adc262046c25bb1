// Per-thread lists of small blocks by size class (see small_blocks.h).
//
// A block's class comes from the C allocator's own record of its size
// (malloc_usable_size), so no header is added: class k holds requests of up
// to 16 * k - 8 bytes, the C allocator's own steps (a chunk of 16 * k bytes
// with its 8-byte size word), so that a block costs what calloc of the
// request alone would; any block whose usable size is at least that joins
// class k, whoever allocated it. Each thread keeps at most
// kKeepBytes in its lists; what is given back beyond that, and every block
// still listed when the thread ends, goes back to the C allocator. A block
// allocated on one thread and given back on another joins the second
// thread's lists.
//
// Under AddressSanitizer a listed block is poisoned, and so is the part of a
// block handed out past what was asked for, so that a block used after its
// release, or past its end, is reported; a block given back twice is
// reported as such.
#include "small_blocks.h"

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <cstdio>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tvh {
namespace blocks {
namespace {

constexpr size_t kGrain = 16;
constexpr size_t kClasses = 32; // requests of up to 504 bytes
// Enough for what one collection point gives back after a batch of a
// thousand items, so that the next batch finds its blocks in the lists.
constexpr size_t kKeepBytes = size_t(2) << 20;

struct FreeBlock {
    FreeBlock *next;
};

struct Lists {
    FreeBlock *head[kClasses + 1] = {};
    size_t kept = 0;
    ~Lists();
};

// Set once the thread's lists are gone (a block given back later in the
// thread's exit goes to the C allocator): trivially destructible, so it
// outlives the lists.
thread_local bool t_listsGone = false;
thread_local Lists t_lists;

#if defined(__SANITIZE_ADDRESS__)
void poison(const void *p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(const void *p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
void poison(const void *, size_t) {}
void unpoison(const void *, size_t) {}
#endif

Lists::~Lists() {
    t_listsGone = true;
    for (FreeBlock *&h : head)
        while (h) {
            unpoison(h, sizeof(FreeBlock));
            FreeBlock *next = h->next;
            std::free(h);
            h = next;
        }
    kept = 0;
}

} // namespace

void *allocZeroed(size_t size) {
    if (size == 0) size = 1;
    // The C allocator's smallest chunk is 32 bytes: class 2.
    size_t k = size <= 24 ? 2 : (size + 8 + kGrain - 1) / kGrain;
    if (k <= kClasses) {
        void *p = nullptr;
        if (!t_listsGone) {
            Lists &l = t_lists;
            if (FreeBlock *b = l.head[k]) {
                unpoison(b, k * kGrain - 8);
                l.head[k] = b->next;
                l.kept -= k * kGrain;
                std::memset(static_cast<void *>(b), 0, k * kGrain - 8);
                p = b;
            }
        }
        if (!p) p = std::calloc(1, k * kGrain - 8);
        if (p) poison(static_cast<char *>(p) + size, k * kGrain - 8 - size);
        return p;
    }
    return std::calloc(1, size);
}

void release(void *p) {
    if (!p) return;
    size_t usable = malloc_usable_size(p);
#if defined(__SANITIZE_ADDRESS__)
    // A handed-out block starts with at least one usable byte; a listed one
    // is poisoned whole.
    if (usable > 0 && __asan_address_is_poisoned(p)) {
        std::fprintf(stderr, "tarvex: a small block given back twice\n");
        __asan_describe_address(p);
        std::abort();
    }
#endif
    unpoison(p, usable); // what was handed out past the request, too
    if (!t_listsGone) {
        size_t k = (usable + 8) / kGrain;
        if (k >= 2 && k <= kClasses) {
            Lists &l = t_lists;
            if (l.kept + k * kGrain <= kKeepBytes) {
                FreeBlock *b = static_cast<FreeBlock *>(p);
                b->next = l.head[k];
                l.head[k] = b;
                l.kept += k * kGrain;
                poison(b, usable);
                return;
            }
        }
    }
    std::free(p);
}

} // namespace blocks
} // namespace tvh
