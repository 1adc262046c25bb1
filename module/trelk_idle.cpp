// A driver with nothing to do waits: the ledger of a realm step and the
// wake-ups that end a driver's wait (trelk_idle.h).
#include "trelk_idle.h"
#include "trelk_threads.h"

#include <atomic>

namespace {

thread_local TrelkIdleLedger t_Ledger = {VS_FALSE, VS_FALSE, VS_FALSE, 0, 0, 0};
thread_local VS_BOOL t_LastIdle = VS_FALSE;
thread_local VS_INT64 t_LastDue = 0;

// The waiting drivers, each with a condition of its own; a condition keeps a
// signal given before its wait. The list has a mutex of its own, held only
// to change the list or to signal its conditions.
struct Waiter {
    VS_COND Cond;
    Waiter *Next;
};
std::atomic<uint64_t> g_Gen{0};
Waiter *g_Waiters = nullptr;
// The waiters listed: a wake-up with none skips the list. A waiter counts
// itself before it looks at the wake-up count, a wake-up moves that count
// before it looks at this one: one of the two sees the other.
std::atomic<VS_INT32> g_WaiterCount{0};

VS_MUTEX *ListMutex()
{
    static VS_MUTEX Mutex;
    static bool Made = vs_mutex_init(&Mutex) != VS_FALSE;
    (void)Made;
    return &Mutex;
}

struct ListGuard {
    ListGuard() { vs_mutex_lock(ListMutex()); }
    ~ListGuard() { vs_mutex_unlock(ListMutex()); }
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;
};

} // namespace

void TrelkIdle_StepBegin(TrelkIdleLedger *Outer)
{
    *Outer = t_Ledger;
    t_Ledger.Open = VS_TRUE;
    t_Ledger.Progress = VS_FALSE;
    t_Ledger.Waited = VS_FALSE;
    t_Ledger.DueMs = 0;
    t_Ledger.Serial = Trelk_ScriptSerial();
    t_Ledger.Quiet = 0;
}

VS_BOOL TrelkIdle_StepEnd(TrelkIdleLedger *Outer)
{
    // Every script call the step made was a cell's own Execute: no script
    // code ran, here or (while the locks were given up) on another thread.
    VS_BOOL Idle = t_Ledger.Open && t_Ledger.Waited && !t_Ledger.Progress &&
                           Trelk_ScriptSerial() - t_Ledger.Serial == t_Ledger.Quiet
                       ? VS_TRUE
                       : VS_FALSE;
    t_LastIdle = Idle;
    t_LastDue = Idle ? t_Ledger.DueMs : 0;
    t_Ledger = *Outer;
    // A step that ran inside another one ran from a script of it.
    if (t_Ledger.Open)
        t_Ledger.Progress = VS_TRUE;
    return Idle;
}

void TrelkIdle_Progress()
{
    t_Ledger.Progress = VS_TRUE;
}

void TrelkIdle_Waits(VS_INT64 DueMs)
{
    t_Ledger.Waited = VS_TRUE;
    if (DueMs > 0 && (t_Ledger.DueMs == 0 || DueMs < t_Ledger.DueMs))
        t_Ledger.DueMs = DueMs;
}

void TrelkIdle_QuietCall()
{
    t_Ledger.Quiet++;
}

VS_BOOL TrelkIdle_OnlyWaited()
{
    return t_Ledger.Open && !t_Ledger.Progress ? VS_TRUE : VS_FALSE;
}

VS_BOOL TrelkIdle_LastStep(VS_INT64 *DueMs)
{
    VS_BOOL Idle = t_LastIdle;
    *DueMs = t_LastDue;
    t_LastIdle = VS_FALSE;
    t_LastDue = 0;
    return Idle;
}

uint64_t Trelk_IdleGen()
{
    return g_Gen.load(std::memory_order_seq_cst);
}

void Trelk_IdleWake()
{
    g_Gen.fetch_add(1, std::memory_order_seq_cst);
    if (g_WaiterCount.load(std::memory_order_seq_cst) == 0)
        return;
    ListGuard Guard;
    for (Waiter *W = g_Waiters; W != nullptr; W = W->Next)
        vs_cond_signal(&W->Cond);
}

VS_BOOL Trelk_IdleWait(uint64_t Seen, VS_INT64 DueMs)
{
    VS_INT64 Wait = TRELK_IDLE_SLICE_MS;
    if (DueMs > 0) {
        VS_INT64 Left = DueMs - (VS_INT64)vs_tm_gettickcount64();
        if (Left <= 0)
            return VS_TRUE;
        if (Left < Wait)
            Wait = Left;
    }
    if (Trelk_IdleGen() != Seen)
        return VS_TRUE;
    Waiter Me;
    if (!vs_cond_init(&Me.Cond))
        return VS_TRUE;
    {
        ListGuard Guard;
        Me.Next = g_Waiters;
        g_Waiters = &Me;
        g_WaiterCount.fetch_add(1, std::memory_order_seq_cst);
    }
    Trelk_UnlockForWait();
    // A wake-up after the look above has signalled the condition already.
    if (Trelk_IdleGen() == Seen)
        vs_cond_timewait(&Me.Cond, (VS_ULONG)Wait);
    {
        ListGuard Guard;
        for (Waiter **W = &g_Waiters; *W != nullptr; W = &(*W)->Next)
            if (*W == &Me) {
                *W = Me.Next;
                break;
            }
        g_WaiterCount.fetch_sub(1, std::memory_order_seq_cst);
    }
    vs_cond_destroy(&Me.Cond);
    return Trelk_RelockAfterWait();
}
