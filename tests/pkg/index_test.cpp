// Every index kind: order, insert rules, lookups, walks that survive
// deletion, NULL and mismatched handles.
#include "host_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <map>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace idx = tvh::idx;

namespace {

void *val(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

VS_UUID uuid(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    VS_UUID u;
    uint32_t w[4] = {w0, w1, w2, w3};
    memcpy(&u, w, sizeof u);
    return u;
}

TEST(IDIndex, AscendingByFourWordsAndInsertReplaces) {
    void *ix = idx::createID();
    // Word 0 decides before word 1, and words compare unsigned.
    VS_UUID keys[] = {uuid(2, 0, 0, 0), uuid(1, 0xFFFFFFFF, 0, 0), uuid(0x80000000u, 0, 0, 0),
                      uuid(1, 5, 0, 0), uuid(1, 5, 0, 1)};
    for (uintptr_t i = 0; i < 5; ++i)
        ASSERT_TRUE(idx::insertID(ix, &keys[i], val(i + 1)));
    EXPECT_TRUE(idx::insertID(ix, &keys[0], val(100))); // replaces
    EXPECT_EQ(idx::count(ix), 5u);
    EXPECT_EQ(idx::findID(ix, &keys[0]), val(100));
    std::vector<void *> order;
    VS_UUID k;
    for (void *v = idx::firstID(ix, &k); v; v = idx::nextID(ix, &k)) {
        order.push_back(v);
        EXPECT_EQ(idx::findID(ix, &k), v);
    }
    EXPECT_EQ(order, (std::vector<void *>{val(4), val(5), val(2), val(100), val(3)}));
    EXPECT_EQ(idx::delID(ix, &keys[1]), val(2));
    EXPECT_EQ(idx::delID(ix, &keys[1]), nullptr);
    EXPECT_EQ(idx::findID(ix, &keys[1]), nullptr);
    EXPECT_FALSE(idx::insertID(ix, &keys[1], nullptr)); // NULL means absent: never stored
    EXPECT_FALSE(idx::insertID(ix, nullptr, val(1)));
    idx::delAll(ix);
    EXPECT_EQ(idx::count(ix), 0u);
    EXPECT_EQ(idx::firstID(ix, &k), nullptr);
    idx::destroy(ix);
}

TEST(IntIndex, SignedLexicographicOrderAndDuplicateRefusal) {
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        void *ix = idx::createInt(n);
        ASSERT_NE(ix, nullptr);
        std::mt19937_64 rng(12345 + n);
        std::set<std::vector<int64_t>> model;
        for (int i = 0; i < 2000; ++i) {
            VS_UWORD k[3];
            std::vector<int64_t> mk;
            for (int j = 0; j < n; ++j) {
                int64_t v = static_cast<int64_t>(rng() % 7) - 3; // small range: many repeats and negatives
                if (rng() % 50 == 0) v = (rng() & 1) ? INT64_MIN : INT64_MAX;
                k[j] = static_cast<VS_UWORD>(v);
                mk.push_back(v);
            }
            bool fresh = model.insert(mk).second;
            void *before = idx::findInt(ix, n, k);
            EXPECT_EQ(idx::insertInt(ix, n, k, val(i + 1)) != 0, fresh);
            if (!fresh) {
                EXPECT_EQ(idx::findInt(ix, n, k), before); // unchanged
            }
        }
        EXPECT_EQ(idx::count(ix), model.size());
        VS_UWORD k[3] = {0, 0, 0};
        auto it = model.begin();
        for (void *v = idx::firstInt(ix, n, k); v; v = idx::nextInt(ix, n, k), ++it) {
            ASSERT_NE(it, model.end());
            for (int j = 0; j < n; ++j)
                EXPECT_EQ(static_cast<int64_t>(k[j]), (*it)[j]);
        }
        EXPECT_EQ(it, model.end());
        // A key count that does not match the index is refused.
        VS_UWORD four[3] = {1, 2, 3};
        int other = n == 3 ? 1 : n + 1;
        EXPECT_FALSE(idx::insertInt(ix, other, four, val(1)));
        EXPECT_EQ(idx::firstInt(ix, other, four), nullptr);
        idx::destroy(ix);
    }
    EXPECT_EQ(idx::createInt(0), nullptr);
    EXPECT_EQ(idx::createInt(4), nullptr);
}

TEST(IntIndex, ThreeKeyStampsAndTheFindDeleteInsertReplacement) {
    void *ix = idx::createInt(3);
    // (low 32 bits of a tick, high 32 bits, sequence), unsigned halves zero-extended.
    VS_UWORD a[3] = {0xFFFFFFFFu, 1, 7}, b[3] = {0, 2, 1}, c[3] = {0xFFFFFFFFu, 1, 8};
    ASSERT_TRUE(idx::insertInt(ix, 3, b, val(2)));
    ASSERT_TRUE(idx::insertInt(ix, 3, a, val(1)));
    ASSERT_TRUE(idx::insertInt(ix, 3, c, val(3)));
    EXPECT_FALSE(idx::insertInt(ix, 3, a, val(9))); // detectable refusal
    EXPECT_EQ(idx::findInt(ix, 3, a), val(1));
    // Replacing an entry takes find, delete and insert.
    ASSERT_EQ(idx::delInt(ix, 3, a), val(1));
    ASSERT_TRUE(idx::insertInt(ix, 3, a, val(9)));
    std::vector<void *> order;
    VS_UWORD k[3];
    for (void *v = idx::firstInt(ix, 3, k); v; v = idx::nextInt(ix, 3, k))
        order.push_back(v);
    EXPECT_EQ(order, (std::vector<void *>{val(2), val(9), val(3)}));
    idx::destroy(ix);
}

TEST(IDExIndex, DescendingByTwoWordsThenExtraKeyAndInsertReplaces) {
    void *ix = idx::createIDEx();
    auto key = [](uint64_t v1, uint64_t v2) {
        VS_UUID u;
        memcpy(reinterpret_cast<char *>(&u), &v1, 8);
        memcpy(reinterpret_cast<char *>(&u) + 8, &v2, 8);
        return u;
    };
    VS_UUID k1 = key(1, 0), k2 = key(0, ~0ull), k3 = key(~0ull, 0);
    ASSERT_TRUE(idx::insertIDEx(ix, &k1, 0, val(1)));
    ASSERT_TRUE(idx::insertIDEx(ix, &k1, 5, val(2)));
    ASSERT_TRUE(idx::insertIDEx(ix, &k2, 0, val(3)));
    ASSERT_TRUE(idx::insertIDEx(ix, &k3, 0, val(4)));
    ASSERT_TRUE(idx::insertIDEx(ix, &k1, 5, val(5))); // replaces
    EXPECT_EQ(idx::count(ix), 4u);
    EXPECT_EQ(idx::findIDEx(ix, &k1, 5), val(5));
    EXPECT_EQ(idx::findIDEx(ix, &k1, 6), nullptr);
    std::vector<void *> order;
    std::vector<VS_UWORD> extras;
    VS_UUID k;
    VS_UWORD e;
    for (void *v = idx::firstIDEx(ix, &k, &e); v; v = idx::nextIDEx(ix, &k, &e)) {
        order.push_back(v);
        extras.push_back(e);
        EXPECT_EQ(idx::findIDEx(ix, &k, e), v);
    }
    EXPECT_EQ(order, (std::vector<void *>{val(4), val(5), val(1), val(3)}));
    EXPECT_EQ(extras, (std::vector<VS_UWORD>{0, 5, 0, 0}));
    EXPECT_EQ(idx::delIDEx(ix, &k1, 0), val(1));
    EXPECT_EQ(idx::count(ix), 3u);
    idx::destroy(ix);
}

TEST(StringIndex, ByteOrderDuplicatesAndKeyLength) {
    void *ix = idx::createString(8);
    const char *keys[] = {"b", "a", "\xc3\xa9", "B", "ab", ""};
    for (uintptr_t i = 0; i < 6; ++i)
        ASSERT_TRUE(idx::insertString(ix, keys[i], val(i + 1))) << keys[i];
    EXPECT_FALSE(idx::insertString(ix, "a", val(9)));         // existing
    EXPECT_TRUE(idx::insertString(ix, "1234567", val(10)));   // 7 bytes: fits
    EXPECT_FALSE(idx::insertString(ix, "12345678", val(11))); // MaxKeyLength bytes: refused
    EXPECT_EQ(idx::findString(ix, "12345678"), nullptr);
    EXPECT_EQ(idx::findString(ix, "a"), val(2));
    std::vector<std::string> order;
    const char *k = nullptr;
    for (void *v = idx::firstString(ix, &k); v; v = idx::nextString(ix, &k))
        order.push_back(k);
    // Unsigned bytes: "\xc3\xa9" sorts after ASCII.
    EXPECT_EQ(order, (std::vector<std::string>{"", "1234567", "B", "a", "ab", "b", "\xc3\xa9"}));
    EXPECT_EQ(idx::delString(ix, "ab"), val(5));
    EXPECT_EQ(idx::delString(ix, "ab"), nullptr);
    EXPECT_FALSE(idx::insertString(ix, nullptr, val(1)));
    EXPECT_EQ(idx::createString(0), nullptr);
    idx::destroy(ix);
}

// Deleting the entry just returned, or others, never breaks the walk.
TEST(Indexes, DeleteDuringWalk) {
    void *ix = idx::createInt(1);
    for (uintptr_t i = 0; i < 10; ++i)
        idx::insertInt(ix, 1, reinterpret_cast<VS_UWORD *>(&i), val(i + 1));
    std::vector<VS_UWORD> seen;
    VS_UWORD k;
    for (void *v = idx::firstInt(ix, 1, &k); v; v = idx::nextInt(ix, 1, &k)) {
        seen.push_back(k);
        EXPECT_EQ(idx::delInt(ix, 1, &k), v); // the current one
        VS_UWORD nextOdd = k + 1;
        if (k % 2 == 0) idx::delInt(ix, 1, &nextOdd); // and the one after it
    }
    EXPECT_EQ(seen, (std::vector<VS_UWORD>{0, 2, 4, 6, 8}));
    EXPECT_EQ(idx::count(ix), 0u);
    idx::destroy(ix);

    void *sx = idx::createString(128);
    const char *names[] = {"a", "b", "c"};
    for (const char *n : names)
        idx::insertString(sx, n, val(1));
    std::vector<std::string> got;
    const char *key;
    for (void *v = idx::firstString(sx, &key); v; v = idx::nextString(sx, &key)) {
        idx::delString(sx, key);
        got.push_back(key); // still readable after its entry went
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    idx::destroy(sx);

    void *ux = idx::createID();
    for (uint32_t i = 0; i < 5; ++i) {
        VS_UUID u = uuid(i, 0, 0, 0);
        idx::insertID(ux, &u, val(i + 1));
    }
    int n = 0;
    VS_UUID u;
    for (void *v = idx::firstID(ux, &u); v; v = idx::nextID(ux, &u)) {
        idx::delID(ux, &u);
        ++n;
    }
    EXPECT_EQ(n, 5);
    idx::destroy(ux);
}

// An index holds few entries in one form and many in another; against an
// ordered model, every walk step must give the first key after the last one
// handed out, whatever the walk's own inserts and deletes did meanwhile, as
// the index grows past the small form, shrinks and is emptied.
template <typename Key, typename Compare, typename Ops>
void checkAgainstModel(Ops ops, std::function<Key(std::mt19937 &)> randomKey, bool replaces) {
    std::mt19937 rng(20240);
    void *ix = ops.create();
    std::map<Key, void *, Compare> model; // ordered as the index must be
    uintptr_t nextValue = 1;
    auto insert = [&](const Key &k) {
        void *v = val(nextValue++);
        bool fresh = model.find(k) == model.end();
        EXPECT_EQ(ops.insert(ix, k, v) != 0, fresh || replaces);
        if (fresh || replaces) model[k] = v;
    };
    auto del = [&](const Key &k) {
        auto it = model.find(k);
        EXPECT_EQ(ops.del(ix, k), it == model.end() ? nullptr : it->second);
        if (it != model.end()) model.erase(it);
    };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // Grow to a size around the small form's room, or well past it.
        size_t target = round % 10 == 9 ? 100 : rng() % 20;
        while (model.size() < target)
            insert(randomKey(rng));
        for (int n = 0; n < 10; ++n) {
            Key k = randomKey(rng);
            auto it = model.find(k);
            EXPECT_EQ(ops.find(ix, k), it == model.end() ? nullptr : it->second);
        }
        ASSERT_EQ(idx::count(ix), model.size());
        // Walk, changing the index under the walk: the entry just handed
        // out, others, and new keys before and after it.
        Key k{}, last{};
        void *v = ops.first(ix, &k);
        for (auto want = model.begin();; want = model.upper_bound(last)) {
            if (want == model.end()) {
                ASSERT_EQ(v, nullptr);
                EXPECT_EQ(ops.next(ix, &k), nullptr); // an ended walk stays ended
                break;
            }
            ASSERT_NE(v, nullptr);
            ASSERT_EQ(k, want->first);
            ASSERT_EQ(v, want->second);
            switch (rng() % 4) {
            case 0: del(k); break;
            case 1: insert(randomKey(rng)); break;
            case 2: del(randomKey(rng)); break;
            default: break;
            }
            last = k;
            v = ops.next(ix, &k);
        }
        // Shrink at random, and now and then empty the index.
        size_t keep = rng() % (model.size() + 1);
        while (model.size() > keep)
            del(std::next(model.begin(), rng() % model.size())->first);
        if (round % 7 == 6) {
            idx::delAll(ix);
            model.clear();
            EXPECT_EQ(ops.first(ix, &k), nullptr);
        }
    }
    idx::destroy(ix);
}

struct IDOps {
    void *create() { return idx::createID(); }
    VS_BOOL insert(void *ix, const std::array<uint32_t, 4> &k, void *v) { return idx::insertID(ix, uu(k), v); }
    void *find(void *ix, const std::array<uint32_t, 4> &k) { return idx::findID(ix, uu(k)); }
    void *del(void *ix, const std::array<uint32_t, 4> &k) { return idx::delID(ix, uu(k)); }
    void *first(void *ix, std::array<uint32_t, 4> *k) { return out(idx::firstID(ix, &u_), k); }
    void *next(void *ix, std::array<uint32_t, 4> *k) { return out(idx::nextID(ix, &u_), k); }
    const VS_UUID *uu(const std::array<uint32_t, 4> &k) {
        memcpy(&u_, k.data(), sizeof u_);
        return &u_;
    }
    void *out(void *v, std::array<uint32_t, 4> *k) {
        if (v) memcpy(k->data(), &u_, sizeof u_);
        return v;
    }
    VS_UUID u_{};
};

// Keys as (word 0, word 1, extra); the index orders them descending.
typedef std::tuple<uint64_t, uint64_t, VS_UWORD> ExKey;
struct IDExOps {
    void *create() { return idx::createIDEx(); }
    VS_BOOL insert(void *ix, const ExKey &k, void *v) { return idx::insertIDEx(ix, uu(k), std::get<2>(k), v); }
    void *find(void *ix, const ExKey &k) { return idx::findIDEx(ix, uu(k), std::get<2>(k)); }
    void *del(void *ix, const ExKey &k) { return idx::delIDEx(ix, uu(k), std::get<2>(k)); }
    void *first(void *ix, ExKey *k) { return out(idx::firstIDEx(ix, &u_, &e_), k); }
    void *next(void *ix, ExKey *k) { return out(idx::nextIDEx(ix, &u_, &e_), k); }
    const VS_UUID *uu(const ExKey &k) {
        uint64_t w[2] = {std::get<0>(k), std::get<1>(k)};
        memcpy(&u_, w, sizeof u_);
        return &u_;
    }
    void *out(void *v, ExKey *k) {
        uint64_t w[2];
        memcpy(w, &u_, sizeof u_);
        if (v) *k = ExKey(w[0], w[1], e_);
        return v;
    }
    VS_UUID u_{};
    VS_UWORD e_ = 0;
};

struct StrOps {
    void *create() { return idx::createString(64); }
    VS_BOOL insert(void *ix, const std::string &k, void *v) { return idx::insertString(ix, k.c_str(), v); }
    void *find(void *ix, const std::string &k) { return idx::findString(ix, k.c_str()); }
    void *del(void *ix, const std::string &k) { return idx::delString(ix, k.c_str()); }
    void *first(void *ix, std::string *k) { return out(idx::firstString(ix, &s_), k); }
    void *next(void *ix, std::string *k) { return out(idx::nextString(ix, &s_), k); }
    void *out(void *v, std::string *k) {
        if (v) *k = s_;
        return v;
    }
    const char *s_ = nullptr;
};

TEST(Indexes, WalksFollowKeyOrderAcrossGrowthAndDeletion) {
    {
        SCOPED_TRACE("ID");
        // Few distinct words, high bits among them: many repeats, unsigned order.
        const uint32_t words[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
        checkAgainstModel<std::array<uint32_t, 4>, std::less<std::array<uint32_t, 4>>>(
            IDOps(),
            [&](std::mt19937 &r) {
                return std::array<uint32_t, 4>{words[r() % 5], words[r() % 5], words[r() % 5], words[r() % 5]};
            },
            true);
    }
    {
        SCOPED_TRACE("IDEx");
        checkAgainstModel<ExKey, std::greater<ExKey>>(
            IDExOps(),
            [](std::mt19937 &r) {
                return ExKey(r() % 2 ? ~0ull - r() % 4 : r() % 4, r() % 8, static_cast<VS_UWORD>(r() % 8));
            },
            true);
    }
    {
        SCOPED_TRACE("String");
        checkAgainstModel<std::string, std::less<std::string>>(
            StrOps(),
            [](std::mt19937 &r) {
                // Short keys and some past the small-string size.
                std::string k(1 + r() % 3, 'a');
                for (char &c : k)
                    c = "ab\xc3Z"[r() % 4];
                if (r() % 5 == 0) k += std::string(30, 'x');
                return k;
            },
            false);
    }
}

// ID index handles are reused through lists of each thread's and a shared
// one, in batches; however handles travel between threads (made on one,
// destroyed on another, left in a list when a thread ends), no handle is
// handed out twice while it lives.
TEST(Indexes, HandlesMadeAndDestroyedOnManyThreadsAreNeverShared) {
    constexpr int kThreads = 4;
    constexpr uint32_t kEach = 3000; // past a thread's own list
    std::vector<std::vector<void *>> made(kThreads);
    auto make = [&](int t, uint32_t round) {
        for (uint32_t i = 0; i < kEach; ++i) {
            void *ix = idx::createID();
            ASSERT_NE(ix, nullptr);
            VS_UUID key = uuid(static_cast<uint32_t>(t), round, i, 0);
            ASSERT_TRUE(idx::insertID(ix, &key, ix)); // each index holds itself under its own key
            made[t].push_back(ix);
        }
    };
    auto check = [&](void *ix, int t) {
        VS_UUID key;
        ASSERT_EQ(idx::firstID(ix, &key), ix) << "thread " << t;
        uint32_t w[4];
        memcpy(w, &key, sizeof w);
        EXPECT_EQ(w[0], static_cast<uint32_t>(t));
        EXPECT_EQ(idx::count(ix), 1u);
    };
    auto run = [&](std::function<void(int)> f) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(f, t);
        for (std::thread &th : threads)
            th.join();
    };
    run([&](int t) { make(t, 0); });
    // Each thread destroys most of the next thread's indexes, then makes new
    // ones from what it freed and from the shared list.
    run([&](int t) {
        std::vector<void *> &theirs = made[(t + 1) % kThreads];
        for (size_t i = theirs.size() / 4; i < theirs.size(); ++i) {
            check(theirs[i], (t + 1) % kThreads);
            idx::destroy(theirs[i]);
        }
    });
    for (std::vector<void *> &m : made)
        m.resize(m.size() / 4);
    run([&](int t) { make(t, 1); });
    make(0, 2); // and this thread, from what the ended threads left
    std::set<void *> live;
    for (int t = 0; t < kThreads; ++t)
        for (void *ix : made[t]) {
            EXPECT_TRUE(live.insert(ix).second) << "handed out twice";
            check(ix, t);
        }
    for (std::vector<void *> &m : made)
        for (void *ix : m)
            idx::destroy(ix);
}

TEST(Indexes, NullAndWrongKindHandlesAreHarmless) {
    VS_UUID u{};
    VS_UWORD k[3] = {0, 0, 0};
    const char *s = nullptr;
    VS_UWORD e = 0;
    idx::destroy(nullptr);
    idx::delAll(nullptr);
    EXPECT_EQ(idx::count(nullptr), 0u);
    EXPECT_FALSE(idx::insertID(nullptr, &u, val(1)));
    EXPECT_EQ(idx::findID(nullptr, &u), nullptr);
    EXPECT_EQ(idx::delID(nullptr, &u), nullptr);
    EXPECT_EQ(idx::firstID(nullptr, &u), nullptr);
    EXPECT_EQ(idx::nextID(nullptr, &u), nullptr);
    EXPECT_FALSE(idx::insertInt(nullptr, 1, k, val(1)));
    EXPECT_EQ(idx::findInt(nullptr, 2, k), nullptr);
    EXPECT_EQ(idx::delInt(nullptr, 3, k), nullptr);
    EXPECT_EQ(idx::firstInt(nullptr, 1, k), nullptr);
    EXPECT_EQ(idx::nextInt(nullptr, 1, k), nullptr);
    EXPECT_FALSE(idx::insertIDEx(nullptr, &u, 0, val(1)));
    EXPECT_EQ(idx::findIDEx(nullptr, &u, 0), nullptr);
    EXPECT_EQ(idx::delIDEx(nullptr, &u, 0), nullptr);
    EXPECT_EQ(idx::firstIDEx(nullptr, &u, &e), nullptr);
    EXPECT_EQ(idx::nextIDEx(nullptr, &u, &e), nullptr);
    EXPECT_FALSE(idx::insertString(nullptr, "a", val(1)));
    EXPECT_EQ(idx::findString(nullptr, "a"), nullptr);
    EXPECT_EQ(idx::delString(nullptr, "a"), nullptr);
    EXPECT_EQ(idx::firstString(nullptr, &s), nullptr);
    EXPECT_EQ(idx::nextString(nullptr, &s), nullptr);

    // An index of another kind answers like an empty one and is not touched.
    void *ix = idx::createID();
    ASSERT_TRUE(idx::insertID(ix, &u, val(1)));
    EXPECT_FALSE(idx::insertString(ix, "a", val(1)));
    EXPECT_FALSE(idx::insertInt(ix, 1, k, val(1)));
    EXPECT_EQ(idx::firstIDEx(ix, &u, &e), nullptr);
    EXPECT_EQ(idx::count(ix), 1u);
    // A walk that was never started, or has ended, gives nothing.
    EXPECT_EQ(idx::nextID(ix, &u), nullptr);
    EXPECT_EQ(idx::firstID(ix, nullptr), val(1)); // key out optional
    EXPECT_EQ(idx::nextID(ix, nullptr), nullptr);
    EXPECT_EQ(idx::nextID(ix, nullptr), nullptr);
    idx::destroy(ix);
}

} // namespace
