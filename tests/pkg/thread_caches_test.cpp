// The per-thread reuse lists (package shells, freed descriptors and index
// states, small blocks) when threads end: whatever a thread kept goes back,
// whatever the order in which its caches are torn down.
#include "pkg_test_util.h"
#include "core/small_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator statistics (not every compiler ships their header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// Bytes the process holds from the allocator.
size_t bytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct Blob {
    char bytes[40];
};
constexpr size_t kBlobsKept = 64;
using Blobs = tvh::ThreadFreeList<Blob, kBlobsKept>;

// Holds blocks until its thread ends and gives them back then. Made before
// the thread's free list, it is torn down after it, as the package shells
// are.
struct LateGiver {
    std::vector<void *> blocks;
    ~LateGiver() {
        for (void *p : blocks)
            Blobs::give(p);
    }
};
thread_local LateGiver t_lateGiver;

TEST(ThreadCacheTest, FreeListLosesNothingWhenItsThreadEnds) {
    const int64_t before = Blobs::held().load();
    std::thread([before] {
        LateGiver &late = t_lateGiver; // first: torn down last
        std::vector<void *> now;
        for (int i = 0; i < 100; ++i)
            (i < 10 ? now : late.blocks).push_back(Blobs::take(sizeof(Blob)));
        // A block given back is handed out again.
        void *again = now.back();
        Blobs::give(again);
        EXPECT_EQ(Blobs::take(sizeof(Blob)), again);
        // Kept while the thread runs, freed when its list goes.
        for (void *p : now)
            Blobs::give(p);
        EXPECT_EQ(Blobs::held().load(), before + 100);
    }).join();
    // The ninety given back after the list was gone were freed.
    EXPECT_EQ(Blobs::held().load(), before);
}

// Many threads, each making, keeping and freeing packages (some of them
// freed by another thread than the one that made them), index states and
// small blocks: the package blocks all come back, and the memory in use
// stays where it was.
TEST(ThreadCacheTest, EndedThreadsLeaveNothingBehind) {
    auto work = [](std::vector<VS_PARAPKGPTR> *passOn, std::vector<VS_PARAPKGPTR> *takeOver) {
        std::vector<VS_PARAPKGPTR> pkgs;
        for (int i = 0; i < 2000; ++i) {
            pkgs.push_back(tvh::newParaPkg());
            pkgs.back()->InsertInt(0, i);
        }
        for (size_t i = 0; i < pkgs.size(); ++i) {
            if (i % 4 == 0)
                passOn->push_back(pkgs[i]);
            else
                pkgs[i]->Release();
        }
        for (VS_PARAPKGPTR p : *takeOver)
            p->Release();
        takeOver->clear();

        std::vector<void *> indexes;
        for (int i = 0; i < 300; ++i) {
            void *ix = tvh::idx::createInt(1);
            VS_UWORD key = VS_UWORD(i);
            tvh::idx::insertInt(ix, 1, &key, &indexes);
            indexes.push_back(ix);
        }
        for (void *ix : indexes)
            tvh::idx::destroy(ix);

        std::vector<void *> blocks;
        for (size_t i = 0; i < 3000; ++i)
            blocks.push_back(tvh::blocks::allocZeroed(1 + i % 400));
        for (void *b : blocks)
            tvh::blocks::release(b);
    };
    // Two threads at a time; each frees a quarter of the other's packages
    // the round after (handOver[round parity][thread]).
    constexpr int kRounds = 100;
    std::vector<VS_PARAPKGPTR> handOver[2][2];
    int r = 0;
    auto round = [&] {
        auto &out = handOver[r % 2], &in = handOver[(r + 1) % 2];
        std::thread a(work, &out[0], &in[1]);
        std::thread b(work, &out[1], &in[0]);
        a.join();
        b.join();
        ++r;
    };
    auto drain = [&] { // on a thread of its own, which keeps the shells for a moment
        std::thread([&] {
            for (auto &pair : handOver)
                for (auto &v : pair) {
                    for (VS_PARAPKGPTR p : v)
                        p->Release();
                    v.clear();
                }
        }).join();
    };
    round(); // the lists and pools that stay have their room
    round();
    drain();
    const int64_t pkgBlocks = tvh::ThreadFreeList<tvh::pkg::ParaPkg>::held().load();
    const size_t bytes = bytesInUse();
    for (int i = 0; i < kRounds; ++i)
        round();
    drain();
    EXPECT_EQ(tvh::ThreadFreeList<tvh::pkg::ParaPkg>::held().load(), pkgBlocks);
    // Each thread kept about a hundred kilobytes of shells.
    const size_t grown = bytesInUse() - bytes;
    EXPECT_LT(static_cast<ptrdiff_t>(grown), 256 * 1024) << static_cast<ptrdiff_t>(grown) << " bytes more after " << 2 * kRounds << " threads";
}

// ID index handles made on one thread and dropped on another, by threads
// that end: the handles each thread kept go back, also from a thread that
// only dropped some, so that the pool makes no new ones round after round.
TEST(ThreadCacheTest, IdIndexHandlesComeBackFromEndedThreads) {
    auto make = [](std::vector<void *> *passOn) {
        std::vector<void *> mine;
        for (int i = 0; i < 1200; ++i) { // fewer than a thread keeps
            void *ix = tvh::idx::createID();
            if (i % 3 == 0) {
                VS_UUID key{};
                key.Data1 = static_cast<decltype(key.Data1)>(i);
                tvh::idx::insertID(ix, &key, passOn);
            }
            (i % 2 ? mine : *passOn).push_back(ix);
        }
        for (void *ix : mine)
            tvh::idx::destroy(ix);
    };
    auto drop = [](std::vector<void *> *taken) {
        for (void *ix : *taken)
            tvh::idx::destroy(ix);
        taken->clear();
    };
    auto round = [&] {
        std::vector<void *> passed;
        std::thread(make, &passed).join();
        std::thread(drop, &passed).join();
    };
    round(); // the pool's blocks and lists have their room
    round();
    const size_t bytes = bytesInUse();
    for (int i = 0; i < 100; ++i)
        round();
    const size_t grown = bytesInUse() - bytes;
    // A round's lost handles alone would be ten kilobytes.
    EXPECT_LT(static_cast<ptrdiff_t>(grown), 64 * 1024) << static_cast<ptrdiff_t>(grown) << " bytes more after 100 rounds";
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build runs the same reuse paths, and still reports a block
// used after its release, or past what was asked for, and a block given back
// twice.
TEST(ThreadCacheTest, KeptBlocksAreReportedWhenUsed) {
    struct Case {
        const char *what;
        void (*misuse)();
        const char *report;
    } cases[] = {
        {"small block read after its release",
         [] {
             char *b = static_cast<char *>(tvh::blocks::allocZeroed(10));
             tvh::blocks::release(b);
             fprintf(stderr, "%d\n", *static_cast<volatile char *>(b));
         },
         "use-after-poison"},
        {"small block written past the request",
         [] {
             char *b = static_cast<char *>(tvh::blocks::allocZeroed(10));
             static_cast<volatile char *>(b)[12] = 1;
         },
         "use-after-poison"},
        {"small block given back twice",
         [] {
             void *b = tvh::blocks::allocZeroed(40);
             tvh::blocks::release(b);
             tvh::blocks::release(b);
         },
         "given back twice"},
        {"package read after its last release",
         [] {
             VS_PARAPKGPTR p = tvh::newParaPkg();
             p->InsertStr(0, "x");
             p->Release();
             fprintf(stderr, "%d\n", p->GetNumber());
         },
         "use-after-poison"},
        {"freed block given back twice",
         [] {
             void *b = Blobs::take(sizeof(Blob));
             Blobs::give(b);
             Blobs::give(b);
         },
         "given back twice"},
    };
    for (const Case &c : cases)
        EXPECT_DEATH(c.misuse(), c.report) << c.what;
}
#endif

} // namespace
