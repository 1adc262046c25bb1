// The sequence index of live descriptors: the host numbers its objects one
// after the other, and the index finds those appended since its last squeeze
// by their distance from the first of them; any other number is searched.
#include "core/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace {

using tvh::HostObject;

TEST(SequenceIndex, FindsEveryNumberThroughSqueezesAndGaps) {
    // Consecutive numbers, and numbers with gaps (which the index must not
    // take for consecutive ones); removals now and then, or as often as
    // appends, so that squeezes come between runs of appends.
    struct Run {
        uint64_t maxStep;
        unsigned takeOneIn;
    } runs[] = {{1, 4}, {1, 2}, {3, 2}, {2, 3}};
    for (const Run &run : runs) {
        SCOPED_TRACE(testing::Message() << "steps up to " << run.maxStep << ", one take in " << run.takeOneIn);
        tvh::SeqIndex index;
        std::map<uint64_t, HostObject *> want;
        std::mt19937_64 rng(5);
        uint64_t seq = 100;
        for (int step = 0; step < 30000; ++step) {
            if (want.empty() || rng() % run.takeOneIn != 0) {
                auto o = std::make_unique<HostObject>();
                o->seq = seq += 1 + rng() % run.maxStep;
                want[o->seq] = o.get();
                index.append(std::move(o));
            } else {
                // Mostly the newest, as objects come and go.
                auto it = rng() % 2 ? std::prev(want.end()) : std::next(want.begin(), long(rng() % want.size()));
                ASSERT_EQ(index.take(it->second).get(), it->second);
                want.erase(it);
            }
            for (uint64_t probe : {seq - rng() % 8, rng() % (seq + 2)}) {
                auto wi = want.find(probe);
                ASSERT_EQ(index.find(probe), wi == want.end() ? nullptr : wi->second) << "step " << step;
            }
        }
        ASSERT_EQ(index.size(), want.size());
        for (auto &w : want) ASSERT_EQ(index.find(w.first), w.second);
    }
}

} // namespace
