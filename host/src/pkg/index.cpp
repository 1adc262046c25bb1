// Indexes: ordered maps from keys to one stored pointer. They never own the
// values. Walks remember the last key they returned and resume after it, so
// the caller may delete entries (even the one just returned) while walking.
#include "host_internal.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TVH_IDX_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TVH_IDX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TVH_IDX_POISON(p, n) ((void)(p), (void)(n))
#define TVH_IDX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tvh {
namespace idx {
namespace {

constexpr uint32_t kMagic = 0x58444E49; // live index
enum class Kind : uint32_t { ID = 1, Int, IDEx, Str };

// No virtual functions: an index handle is its magic, its kind and one
// pointer, and the calls that serve every kind switch on the kind.
struct IndexBase {
    uint32_t magic = kMagic;
    Kind kind;
    explicit IndexBase(Kind k) : kind(k) {}
    ~IndexBase() { magic = 0; }
};

// The nodes of the big indexes come and go with the objects they list (see
// ThreadFreeList): a freed node waits on its thread's list for the next one.
template <typename T> struct NodeAllocator {
    typedef T value_type;
    NodeAllocator() = default;
    template <typename U> NodeAllocator(const NodeAllocator<U> &) {}
    T *allocate(size_t n) {
        if (n == 1) return static_cast<T *>(ThreadFreeList<T>::take(sizeof(T)));
        return static_cast<T *>(::operator new(n * sizeof(T)));
    }
    void deallocate(T *p, size_t n) noexcept {
        if (n == 1)
            ThreadFreeList<T>::give(p);
        else
            ::operator delete(p);
    }
    template <typename U> bool operator==(const NodeAllocator<U> &) const { return true; }
    template <typename U> bool operator!=(const NodeAllocator<U> &) const { return false; }
};

// The entries and the walk position live apart and come with the first
// entry: many indexes are made for every object and most stay empty, so an
// empty one is a small handle. Most of the others hold a handful of keys:
// those sit in a small sorted array, and only an index that outgrows it
// moves them into a map, where they stay until the index is emptied by
// delAll. Both keep the same order, so a walk neither knows nor cares
// which one holds the entries, even when the index grows during the walk.
template <typename Key, typename Compare = std::less<Key>> struct MapIndex : IndexBase {
    typedef std::map<Key, void *, Compare, NodeAllocator<std::pair<const Key, void *>>> Map;
    static constexpr uint32_t kInline = 8;
    struct State {
        // States come and go with the indexes of every object (see
        // ThreadFreeList); they are the same size for every index of a kind.
        static void *operator new(size_t size) { return ThreadFreeList<State>::take(size); }
        static void operator delete(void *p) noexcept { ThreadFreeList<State>::give(p); }

        uint32_t n = 0; // entries in keys/values, while there is no map
        bool walking = false;
        Key keys[kInline];
        void *values[kInline];
        std::unique_ptr<Map> map;
        Key last{};

        // The first array entry that does not sort before k.
        uint32_t lowerPos(const Key &k) const {
            uint32_t i = 0;
            while (i < n && Compare()(keys[i], k))
                ++i;
            return i;
        }
        // The array entry with key k; n when there is none.
        uint32_t pos(const Key &k) const {
            uint32_t i = 0;
            while (i < n && !(keys[i] == k))
                ++i;
            return i;
        }
        // Moves the array's entries into a new map. May throw
        // std::bad_alloc; then nothing changed.
        void spill() {
            std::unique_ptr<Map> m(new Map());
            for (uint32_t i = 0; i < n; ++i)
                m->emplace_hint(m->end(), keys[i], values[i]);
            map = std::move(m);
            for (uint32_t i = 0; i < n; ++i)
                keys[i] = Key();
            n = 0;
        }
    };
    std::unique_ptr<State> st;

    explicit MapIndex(Kind k) : IndexBase(k) {}
    void clear() {
        if (!st) return;
        // The last key handed out stays readable until the next walk step.
        st->map.reset();
        for (uint32_t i = 0; i < st->n; ++i)
            st->keys[i] = Key();
        st->n = 0;
        st->walking = false;
    }
    size_t size() const { return st ? (st->map ? st->map->size() : st->n) : 0; }
    const Key &lastKey() const { return st->last; } // after a walk step that found an entry

    bool insert(const Key &k, void *value, bool replace) {
        // NULL means "absent" to every reader, so it is never stored.
        if (value == nullptr) return false;
        try {
            if (!st) st.reset(new State());
            State &s = *st;
            if (!s.map) {
                uint32_t i = s.lowerPos(k);
                if (i < s.n && s.keys[i] == k) {
                    if (!replace) return false;
                    s.values[i] = value;
                    return true;
                }
                if (s.n < kInline) {
                    Key copy(k); // first: copying may throw, moving does not
                    for (uint32_t j = s.n; j > i; --j) {
                        s.keys[j] = std::move(s.keys[j - 1]);
                        s.values[j] = s.values[j - 1];
                    }
                    s.keys[i] = std::move(copy);
                    s.values[i] = value;
                    ++s.n;
                    return true;
                }
                s.spill();
            }
            auto r = s.map->emplace(k, value);
            if (r.second) return true;
            if (!replace) return false;
            r.first->second = value;
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    void *find(const Key &k) const {
        if (!st) return nullptr;
        const State &s = *st;
        if (!s.map) {
            uint32_t i = s.pos(k);
            return i < s.n ? s.values[i] : nullptr;
        }
        auto it = s.map->find(k);
        return it == s.map->end() ? nullptr : it->second;
    }
    void *del(const Key &k) {
        if (!st) return nullptr;
        State &s = *st;
        if (!s.map) {
            uint32_t i = s.pos(k);
            if (i == s.n) return nullptr;
            void *v = s.values[i];
            for (uint32_t j = i + 1; j < s.n; ++j) {
                s.keys[j - 1] = std::move(s.keys[j]);
                s.values[j - 1] = s.values[j];
            }
            s.keys[--s.n] = Key();
            return v;
        }
        auto it = s.map->find(k);
        if (it == s.map->end()) return nullptr;
        void *v = it->second;
        s.map->erase(it);
        return v;
    }
    // A walk step: hands out the array's entry i (none when i == n).
    void *stepArray(uint32_t i) {
        State &s = *st;
        if (i >= s.n) {
            s.walking = false;
            return nullptr;
        }
        s.last = s.keys[i];
        s.walking = true;
        return s.values[i];
    }
    void *stepMap(typename Map::iterator it) {
        if (it == st->map->end()) {
            st->walking = false;
            return nullptr;
        }
        st->last = it->first;
        st->walking = true;
        return it->second;
    }
    void *first() {
        if (!st) return nullptr;
        return st->map ? stepMap(st->map->begin()) : stepArray(0);
    }
    void *next() {
        if (!st || !st->walking) return nullptr;
        State &s = *st;
        if (s.map) return stepMap(s.map->upper_bound(s.last));
        // The first entry after the last key handed out.
        uint32_t i = 0;
        while (i < s.n && !Compare()(s.last, s.keys[i]))
            ++i;
        return stepArray(i);
    }
};

// ID index: the key as four native unsigned 32-bit words, ascending.
typedef std::array<uint32_t, 4> IDKey;
// The order of std::less on the array, a word at a time: the big indexes
// (every object of a realm) are searched many times an item.
struct IDKeyLess {
    bool operator()(const IDKey &a, const IDKey &b) const {
        if (a[0] != b[0]) return a[0] < b[0];
        if (a[1] != b[1]) return a[1] < b[1];
        if (a[2] != b[2]) return a[2] < b[2];
        return a[3] < b[3];
    }
};
struct IDIndex : MapIndex<IDKey, IDKeyLess> {
    IDIndex() : MapIndex(Kind::ID) {}
};
// Integer-key index: up to three signed 64-bit keys, lexicographic, ascending.
typedef std::array<int64_t, 3> IntKey;
struct IntIndex : MapIndex<IntKey> {
    int nkeys;
    explicit IntIndex(int n) : MapIndex(Kind::Int), nkeys(n) {}
};
// Ordered 128-bit index: two native unsigned 64-bit words of the key, then
// the extra key, descending.
typedef std::array<uint64_t, 3> IDExKey;
struct IDExIndex : MapIndex<IDExKey, std::greater<IDExKey>> {
    IDExIndex() : MapIndex(Kind::IDEx) {}
};
// String index: byte order (std::string compares as unsigned bytes).
struct StrIndex : MapIndex<std::string> {
    size_t maxKeyLength;
    explicit StrIndex(size_t m) : MapIndex(Kind::Str), maxKeyLength(m) {}
};

// ID indexes are made three to a data object, and most stay empty: they
// come from blocks of their own size instead of one heap block each, which
// would cost twice their size. A freed handle keeps a zero magic until it
// is reused (and is poisoned meanwhile under AddressSanitizer).
static_assert(sizeof(void *) != 8 || sizeof(IDIndex) == 16, "an ID index handle is two words");

// A free handle: a zero magic where a live one has its magic, then the link.
struct FreeHandle {
    uint32_t zero;
    uint32_t unused;
    FreeHandle *next;
};
static_assert(sizeof(FreeHandle) == sizeof(IDIndex), "a free handle overlays a live one");

void pushHandle(void *p, FreeHandle *&head) {
    FreeHandle *f = static_cast<FreeHandle *>(p);
    f->zero = 0;
    f->next = head;
    head = f;
    TVH_IDX_POISON(f, sizeof(IDIndex));
}
void *popHandle(FreeHandle *&head) {
    FreeHandle *f = head;
    TVH_IDX_UNPOISON(f, sizeof(IDIndex));
    head = f->next;
    return f;
}

// A thread's own free handles, so that the indexes its objects make and
// drop take no lock. Trivially destructible, so that a look at it is a plain
// thread-local read; the guard that armed it (see armHandleCache) hands what
// it holds back to the shared list when the thread ends, and disarms it (a
// handle freed later in the thread's exit goes to the shared list).
struct HandleCache {
    FreeHandle *head;
    size_t count;
    bool armed; // the guard is registered and has not run yet
};
thread_local HandleCache t_handleCache = {nullptr, 0, false};
struct HandleCacheGuard {
    ~HandleCacheGuard();
};
void armHandleCache() {
    static thread_local HandleCacheGuard guard;
    (void)guard;
    t_handleCache.armed = true;
}
// Set once the thread's guard has run.
thread_local bool t_handleCacheGone = false;

// The per-thread cache's side of the pool, in line: the shared pool is
// asked only when the cache is empty, full or not armed.
void *takeCachedHandle() {
    HandleCache &c = t_handleCache;
    if (!c.head) return nullptr; // only an armed cache ever holds handles
    --c.count;
    return popHandle(c.head);
}

class IDIndexPool {
  public:
    static constexpr size_t kKeptPerThread = 1024;

    void *take() {
        if (void *p = takeCachedHandle()) return p;
        if (t_handleCacheGone) {
            std::lock_guard<std::mutex> g(mutex_);
            return refill() ? popHandle(free_) : nullptr;
        }
        if (!t_handleCache.armed) armHandleCache();
        HandleCache &c = t_handleCache;
        // A batch at a time, so that the lock is taken once for many.
        std::lock_guard<std::mutex> g(mutex_);
        for (size_t n = 0; n < kBatch && refill(); ++n) {
            pushHandle(popHandle(free_), c.head);
            ++c.count;
        }
        if (!c.head) return nullptr;
        --c.count;
        return popHandle(c.head);
    }
    void give(void *p) {
        if (t_handleCacheGone) {
            std::lock_guard<std::mutex> g(mutex_);
            pushHandle(p, free_);
            return;
        }
        if (!t_handleCache.armed) armHandleCache();
        HandleCache &c = t_handleCache;
        pushHandle(p, c.head);
        if (++c.count <= kKeptPerThread) return;
        // A thread that frees more than it makes hands a batch back.
        std::lock_guard<std::mutex> g(mutex_);
        for (size_t n = 0; n < kBatch; ++n) {
            pushHandle(popHandle(c.head), free_);
            --c.count;
        }
    }
    // Takes back every handle of a thread's list.
    void giveAll(FreeHandle *&head) {
        std::lock_guard<std::mutex> g(mutex_);
        while (head)
            pushHandle(popHandle(head), free_);
    }

  private:
    // Makes sure the shared list has a handle, from a new block if need be;
    // FALSE when out of memory. Called with the lock held.
    bool refill() {
        if (free_) return true;
        if (blocks_.size() == blocks_.capacity() && !growBlockList()) return false;
        char *block = static_cast<char *>(std::malloc(kPerBlock * sizeof(IDIndex)));
        if (!block) return false;
        blocks_.push_back(block); // reserved: cannot throw
        for (size_t i = kPerBlock; i-- > 0;)
            pushHandle(block + i * sizeof(IDIndex), free_);
        return true;
    }
    bool growBlockList() {
        try {
            blocks_.reserve(blocks_.size() * 2 + 16);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }
    static constexpr size_t kPerBlock = 256;
    static constexpr size_t kBatch = 256;
    std::mutex mutex_;
    // Blocks are kept for reuse, never returned; listed so that leak checkers
    // see them reachable (free handles link through poisoned memory).
    std::vector<char *> blocks_;
    FreeHandle *free_ = nullptr;
};
IDIndexPool &idPool() {
    static IDIndexPool *pool = new IDIndexPool(); // never destroyed: indexes may outlive static destructors
    return *pool;
}

HandleCacheGuard::~HandleCacheGuard() {
    t_handleCacheGone = true;
    HandleCache &c = t_handleCache;
    c.armed = false;
    idPool().giveAll(c.head);
    c.count = 0;
}

// A handle back to the calling thread's cache while it has room; FALSE when
// the pool must take it.
bool giveCachedHandle(void *p) {
    HandleCache &c = t_handleCache;
    if (!c.armed || c.count >= IDIndexPool::kKeptPerThread) return false;
    pushHandle(p, c.head);
    ++c.count;
    return true;
}

IndexBase *base(void *index) {
    IndexBase *b = static_cast<IndexBase *>(index);
    return (b && b->magic == kMagic) ? b : nullptr;
}
template <typename T> T *as(void *index, Kind k) {
    IndexBase *b = base(index);
    return (b && b->kind == k) ? static_cast<T *>(b) : nullptr;
}

IDKey idKey(const VS_UUID *u) {
    IDKey k;
    static_assert(sizeof(IDKey) == sizeof(VS_UUID), "UUID is four words");
    memcpy(k.data(), u, sizeof(VS_UUID));
    return k;
}
void idOut(const IDKey &k, VS_UUID *out) {
    if (out) memcpy(out, k.data(), sizeof(VS_UUID));
}
IDExKey idExKey(const VS_UUID *u, VS_UWORD extra) {
    IDExKey k;
    memcpy(k.data(), u, sizeof(VS_UUID));
    k[2] = extra;
    return k;
}
void idExOut(const IDExKey &k, VS_UUID *out, VS_UWORD *extraOut) {
    if (out) memcpy(out, k.data(), sizeof(VS_UUID));
    if (extraOut) *extraOut = k[2];
}

IntIndex *intIndex(void *index, int nkeys) {
    IntIndex *x = as<IntIndex>(index, Kind::Int);
    return (x && x->nkeys == nkeys) ? x : nullptr;
}
IntKey intKey(int nkeys, const VS_UWORD *keys) {
    IntKey k{0, 0, 0};
    for (int n = 0; n < nkeys; ++n)
        k[n] = static_cast<int64_t>(keys[n]);
    return k;
}
void *intResult(IntIndex *x, void *v, VS_UWORD *keysOut) {
    if (v && keysOut)
        for (int n = 0; n < x->nkeys; ++n)
            keysOut[n] = static_cast<VS_UWORD>(x->lastKey()[n]);
    return v;
}

// The shared pool's side of making and dropping a handle, out of line.
__attribute__((noinline)) void *takePooledHandle() { return idPool().take(); }
__attribute__((noinline)) void givePooledHandle(void *p) { idPool().give(p); }

// destroy past an empty ID index whose handle the thread's cache takes.
__attribute__((noinline)) void destroyIndex(IndexBase *b) {
    switch (b->kind) {
    case Kind::ID: {
        IDIndex *x = static_cast<IDIndex *>(b);
        x->~IDIndex();
        if (!giveCachedHandle(x)) idPool().give(x);
        break;
    }
    case Kind::Int: delete static_cast<IntIndex *>(b); break;
    case Kind::IDEx: delete static_cast<IDExIndex *>(b); break;
    case Kind::Str: delete static_cast<StrIndex *>(b); break;
    }
}

} // namespace

void destroy(void *index) {
    IndexBase *b = base(index);
    if (!b) return;
    // Most ID indexes never held an entry: their handle goes straight back.
    if (b->kind == Kind::ID && !static_cast<IDIndex *>(b)->st) {
        IDIndex *x = static_cast<IDIndex *>(b);
        x->~IDIndex();
        if (!giveCachedHandle(x)) givePooledHandle(x);
        return;
    }
    destroyIndex(b);
}

// Calls f with the index as its own type.
template <typename F> void withIndex(IndexBase *b, F f) {
    switch (b->kind) {
    case Kind::ID: f(*static_cast<IDIndex *>(b)); break;
    case Kind::Int: f(*static_cast<IntIndex *>(b)); break;
    case Kind::IDEx: f(*static_cast<IDExIndex *>(b)); break;
    case Kind::Str: f(*static_cast<StrIndex *>(b)); break;
    }
}

void delAll(void *index) {
    if (IndexBase *b = base(index)) withIndex(b, [](auto &x) { x.clear(); });
}

VS_ULONG count(void *index) {
    IndexBase *b = base(index);
    size_t n = 0;
    if (b) withIndex(b, [&](auto &x) { n = x.size(); });
    return static_cast<VS_ULONG>(n);
}

// ---- ID index ----
void *createID() {
    void *p = takeCachedHandle();
    if (__builtin_expect(!p, 0)) p = takePooledHandle();
    return p ? static_cast<IndexBase *>(new (p) IDIndex()) : nullptr;
}

VS_BOOL insertID(void *index, const VS_UUID *key, void *value) {
    IDIndex *x = as<IDIndex>(index, Kind::ID);
    return (x && key && x->insert(idKey(key), value, true)) ? VS_TRUE : VS_FALSE;
}
void *findID(void *index, const VS_UUID *key) {
    IDIndex *x = as<IDIndex>(index, Kind::ID);
    return (x && key) ? x->find(idKey(key)) : nullptr;
}
void *delID(void *index, const VS_UUID *key) {
    IDIndex *x = as<IDIndex>(index, Kind::ID);
    return (x && key) ? x->del(idKey(key)) : nullptr;
}
void *firstID(void *index, VS_UUID *keyOut) {
    IDIndex *x = as<IDIndex>(index, Kind::ID);
    void *v = x ? x->first() : nullptr;
    if (v) idOut(x->lastKey(), keyOut);
    return v;
}
void *nextID(void *index, VS_UUID *keyOut) {
    IDIndex *x = as<IDIndex>(index, Kind::ID);
    void *v = x ? x->next() : nullptr;
    if (v) idOut(x->lastKey(), keyOut);
    return v;
}

// ---- integer-key indexes ----
void *createInt(VS_INT32 keyNumber) {
    if (keyNumber < 1 || keyNumber > 3) return nullptr;
    return static_cast<IndexBase *>(new (std::nothrow) IntIndex(keyNumber));
}
VS_BOOL insertInt(void *index, int nkeys, const VS_UWORD *keys, void *value) {
    IntIndex *x = keys ? intIndex(index, nkeys) : nullptr;
    return (x && x->insert(intKey(nkeys, keys), value, false)) ? VS_TRUE : VS_FALSE;
}
void *findInt(void *index, int nkeys, const VS_UWORD *keys) {
    IntIndex *x = keys ? intIndex(index, nkeys) : nullptr;
    return x ? x->find(intKey(nkeys, keys)) : nullptr;
}
void *delInt(void *index, int nkeys, const VS_UWORD *keys) {
    IntIndex *x = keys ? intIndex(index, nkeys) : nullptr;
    return x ? x->del(intKey(nkeys, keys)) : nullptr;
}
void *firstInt(void *index, int nkeys, VS_UWORD *keysOut) {
    IntIndex *x = intIndex(index, nkeys);
    return x ? intResult(x, x->first(), keysOut) : nullptr;
}
void *nextInt(void *index, int nkeys, VS_UWORD *keysOut) {
    IntIndex *x = intIndex(index, nkeys);
    return x ? intResult(x, x->next(), keysOut) : nullptr;
}

// ---- ordered 128-bit index ----
void *createIDEx() {
    return static_cast<IndexBase *>(new (std::nothrow) IDExIndex());
}
VS_BOOL insertIDEx(void *index, const VS_UUID *key, VS_UWORD extra, void *value) {
    IDExIndex *x = as<IDExIndex>(index, Kind::IDEx);
    return (x && key && x->insert(idExKey(key, extra), value, true)) ? VS_TRUE : VS_FALSE;
}
void *findIDEx(void *index, const VS_UUID *key, VS_UWORD extra) {
    IDExIndex *x = as<IDExIndex>(index, Kind::IDEx);
    return (x && key) ? x->find(idExKey(key, extra)) : nullptr;
}
void *delIDEx(void *index, const VS_UUID *key, VS_UWORD extra) {
    IDExIndex *x = as<IDExIndex>(index, Kind::IDEx);
    return (x && key) ? x->del(idExKey(key, extra)) : nullptr;
}
void *firstIDEx(void *index, VS_UUID *keyOut, VS_UWORD *extraOut) {
    IDExIndex *x = as<IDExIndex>(index, Kind::IDEx);
    void *v = x ? x->first() : nullptr;
    if (v) idExOut(x->lastKey(), keyOut, extraOut);
    return v;
}
void *nextIDEx(void *index, VS_UUID *keyOut, VS_UWORD *extraOut) {
    IDExIndex *x = as<IDExIndex>(index, Kind::IDEx);
    void *v = x ? x->next() : nullptr;
    if (v) idExOut(x->lastKey(), keyOut, extraOut);
    return v;
}

// ---- string index ----
void *createString(VS_INT32 maxKeyLength) {
    if (maxKeyLength <= 0) return nullptr;
    return static_cast<IndexBase *>(new (std::nothrow) StrIndex(static_cast<size_t>(maxKeyLength)));
}
VS_BOOL insertString(void *index, const char *key, void *value) {
    StrIndex *x = as<StrIndex>(index, Kind::Str);
    if (!x || !key) return VS_FALSE;
    size_t len = strnlen(key, x->maxKeyLength);
    if (len >= x->maxKeyLength) return VS_FALSE;
    return x->insert(std::string(key, len), value, false) ? VS_TRUE : VS_FALSE;
}
void *findString(void *index, const char *key) {
    StrIndex *x = as<StrIndex>(index, Kind::Str);
    if (!x || !key) return nullptr;
    size_t len = strnlen(key, x->maxKeyLength);
    return len >= x->maxKeyLength ? nullptr : x->find(std::string(key, len));
}
void *delString(void *index, const char *key) {
    StrIndex *x = as<StrIndex>(index, Kind::Str);
    if (!x || !key) return nullptr;
    size_t len = strnlen(key, x->maxKeyLength);
    return len >= x->maxKeyLength ? nullptr : x->del(std::string(key, len));
}
// The key handed out is the walk's own copy, valid until the next walk step
// on this index, even when the caller deletes that entry.
void *firstString(void *index, const char **keyOut) {
    StrIndex *x = as<StrIndex>(index, Kind::Str);
    void *v = x ? x->first() : nullptr;
    if (v && keyOut) *keyOut = x->lastKey().c_str();
    return v;
}
void *nextString(void *index, const char **keyOut) {
    StrIndex *x = as<StrIndex>(index, Kind::Str);
    void *v = x ? x->next() : nullptr;
    if (v && keyOut) *keyOut = x->lastKey().c_str();
    return v;
}

} // namespace idx
} // namespace tvh
