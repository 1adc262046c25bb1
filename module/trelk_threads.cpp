// The threads inside the module (see trelk_threads.h).
#include "trelk_threads.h"
#include "trelk_helpers.h"
#include "trelk_idle.h"

#include <atomic>
#include <cstring>

// Shutdown looks again this often while it waits for script threads.
#define TRELK_THREADS_POLL_MS 2

namespace {

// The marks of every thread, newest first. A short spin lock guards the list:
// a thread may leave after shutdown, when it holds no lock of the host's.
std::atomic_flag g_MarksBusy = ATOMIC_FLAG_INIT;
TrelkThreadMark *g_Marks = nullptr;

struct MarksGuard {
    MarksGuard()
    {
        while (g_MarksBusy.test_and_set(std::memory_order_acquire))
            vs_thread_sleep(0);
    }
    ~MarksGuard() { g_MarksBusy.clear(std::memory_order_release); }
};

// A module worker (asynchronous proc, proc run, stepping, ExecuteUntil) takes
// the locks first thing and gives them up last: its first take marks it. Only
// script threads, which came in with the locks and go back to their scripts
// with them, are counted while they are away.
thread_local VS_BOOL t_ModuleThread = VS_FALSE;
thread_local VS_INT32 t_Away = 0;
// The locks the thread's last wait came back with (TRELK_HELD_*).
thread_local VS_INT32 t_Held = TRELK_HELD_BOTH;
std::atomic<VS_INT32> g_Away{0};
std::atomic<bool> g_ShuttingDown{false};
std::atomic<bool> g_WorkersClosed{false};

void GoAway()
{
    if (t_ModuleThread)
        return;
    t_Away++;
    g_Away.fetch_add(1);
}

void ComeBack()
{
    if (t_Away == 0) {
        t_ModuleThread = VS_TRUE;
        return;
    }
    t_Away--;
    g_Away.fetch_sub(1);
}

} // namespace

// ---------------------------------------------------------------------------
// Marks
// ---------------------------------------------------------------------------
static void FillMark(TrelkThreadMark *Mark, const VS_UUID *RealmID, VS_INT32 Kind)
{
    Mark->Thread = vs_thread_currentid();
    if (RealmID != NULL)
        Mark->RealmID = *RealmID;
    else
        memset(&Mark->RealmID, 0, sizeof(Mark->RealmID));
    Mark->FromScript = t_ModuleThread ? VS_FALSE : VS_TRUE;
    Mark->Kind = Kind;
}

// Guard held.
static VS_INT32 DriverOf(const VS_UUID *RealmID, VS_THREADID Self)
{
    VS_INT32 Driver = TRELK_DRIVER_NONE;
    for (TrelkThreadMark *Mark = g_Marks; Mark != NULL; Mark = Mark->Next) {
        if (!Trelk_IDEqual(&Mark->RealmID, RealmID))
            continue;
        if (Mark->Thread == Self) {
            // A thread's own run is no step on its stack: its events
            // between the steps may drive the realm.
            if (Mark->Kind != TRELK_MARK_OWNER)
                return TRELK_DRIVER_SELF;
        } else if (Mark->Kind != TRELK_MARK_BODY)
            Driver = TRELK_DRIVER_OTHER;
    }
    return Driver;
}

void Trelk_Threads_Enter(TrelkThreadMark *Mark, const VS_UUID *RealmID)
{
    Trelk_Threads_EnterAs(Mark, RealmID, TRELK_MARK_STEP);
}

void Trelk_Threads_EnterAs(TrelkThreadMark *Mark, const VS_UUID *RealmID, VS_INT32 Kind)
{
    FillMark(Mark, RealmID, Kind);
    MarksGuard Guard;
    Mark->Next = g_Marks;
    g_Marks = Mark;
}

VS_BOOL Trelk_Threads_TryDrive(TrelkThreadMark *Mark, const VS_UUID *RealmID, VS_INT32 Kind)
{
    FillMark(Mark, RealmID, Kind);
    MarksGuard Guard;
    if (RealmID != NULL && !Trelk_IsZeroID(RealmID) && DriverOf(RealmID, Mark->Thread) == TRELK_DRIVER_OTHER)
        return VS_FALSE;
    Mark->Next = g_Marks;
    g_Marks = Mark;
    return VS_TRUE;
}

void Trelk_Threads_Leave(TrelkThreadMark *Mark)
{
    MarksGuard Guard;
    for (TrelkThreadMark **At = &g_Marks; *At != NULL; At = &(*At)->Next)
        if (*At == Mark) {
            *At = Mark->Next;
            return;
        }
}

VS_INT32 Trelk_Threads_Driver(const VS_UUID *RealmID)
{
    if (RealmID == NULL || Trelk_IsZeroID(RealmID))
        return TRELK_DRIVER_NONE;
    VS_THREADID Self = vs_thread_currentid();
    MarksGuard Guard;
    return DriverOf(RealmID, Self);
}

// Whether the calling thread has a mark of the realm, of the kind given or
// (Kind -1) of any kind.
static VS_BOOL MarkedHere(const VS_UUID *RealmID, VS_INT32 Kind)
{
    if (RealmID == NULL || Trelk_IsZeroID(RealmID))
        return VS_FALSE;
    VS_THREADID Self = vs_thread_currentid();
    MarksGuard Guard;
    for (TrelkThreadMark *Mark = g_Marks; Mark != NULL; Mark = Mark->Next)
        if (Mark->Thread == Self && (Kind < 0 || Mark->Kind == Kind) && Trelk_IDEqual(&Mark->RealmID, RealmID))
            return VS_TRUE;
    return VS_FALSE;
}

VS_BOOL Trelk_Threads_HeldHere(const VS_UUID *RealmID)
{
    return MarkedHere(RealmID, -1);
}

VS_BOOL Trelk_Threads_RunsBodyOf(const VS_UUID *RealmID)
{
    return MarkedHere(RealmID, TRELK_MARK_BODY);
}

VS_BOOL Trelk_Threads_StepsHere(const VS_UUID *RealmID)
{
    return MarkedHere(RealmID, TRELK_MARK_STEP);
}

VS_BOOL Trelk_Threads_AnyBodyOf(const VS_UUID *RealmID)
{
    if (RealmID == NULL || Trelk_IsZeroID(RealmID))
        return VS_FALSE;
    MarksGuard Guard;
    for (TrelkThreadMark *Mark = g_Marks; Mark != NULL; Mark = Mark->Next)
        if (Mark->Kind == TRELK_MARK_BODY && Trelk_IDEqual(&Mark->RealmID, RealmID))
            return VS_TRUE;
    return VS_FALSE;
}

// The script threads other than the caller with a mark, each once.
static VS_INT32 ScriptCallsOfOthers()
{
    VS_THREADID Self = vs_thread_currentid();
    VS_INT32 Count = 0;
    MarksGuard Guard;
    for (TrelkThreadMark *Mark = g_Marks; Mark != NULL; Mark = Mark->Next) {
        if (!Mark->FromScript || Mark->Thread == Self)
            continue;
        TrelkThreadMark *Earlier = g_Marks;
        while (Earlier != Mark && !(Earlier->FromScript && Earlier->Thread == Mark->Thread))
            Earlier = Earlier->Next;
        if (Earlier == Mark)
            Count++;
    }
    return Count;
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------
VS_BOOL Trelk_Threads_WorkerEnter()
{
    t_ModuleThread = VS_TRUE;
    if (!Trelk_Threads_TakesWorkers() || GlobalThreadIndexTree == NULL)
        return VS_FALSE;
    VS_UWORD Self = (VS_UWORD)vs_thread_currentid();
    SRV->InsertOneKey(GlobalThreadIndexTree, Self, (void *)Self);
    return VS_TRUE;
}

void Trelk_Threads_WorkerLeave()
{
    if (Trelk_ModuleThere() && GlobalThreadIndexTree != NULL)
        SRV->DelOneKey(GlobalThreadIndexTree, (VS_UWORD)vs_thread_currentid());
}

// Nodes in host memory, read and written with the host lock held.
struct TrelkEndedWorker {
    VS_HANDLE Handle;
    TrelkEndedWorker *Next;
};
static TrelkEndedWorker *g_EndedWorkers = NULL;

void Trelk_Threads_NoteEndedWorker(VS_HANDLE Handle)
{
    TrelkEndedWorker *Node = !Trelk_Threads_TakesWorkers() || !Trelk_ModuleThere()
                                 ? NULL
                                 : (TrelkEndedWorker *)SRV->Malloc_Nor(sizeof(TrelkEndedWorker));
    if (Node == NULL) {
        vs_thread_detach(Handle);
        return;
    }
    Node->Handle = Handle;
    Node->Next = g_EndedWorkers;
    g_EndedWorkers = Node;
}

void Trelk_Threads_JoinEndedWorkers()
{
    TrelkEndedWorker *Ended = g_EndedWorkers;
    g_EndedWorkers = NULL;
    while (Ended != NULL) {
        TrelkEndedWorker *Next = Ended->Next;
        vs_thread_join(Ended->Handle);
        SRV->Free(Ended);
        Ended = Next;
    }
}

void Trelk_Threads_CloseWorkers(VS_BOOL Closed)
{
    g_WorkersClosed.store(Closed != VS_FALSE);
}

VS_BOOL Trelk_Threads_TakesWorkers()
{
    return Trelk_ModuleThere() && !g_WorkersClosed.load() ? VS_TRUE : VS_FALSE;
}

// ---------------------------------------------------------------------------
// Shutdown
// ---------------------------------------------------------------------------
VS_BOOL Trelk_Threads_AwaitScriptCalls(VS_INT32 MaxMs)
{
    ClassOfXRQInterface *XRQ = QZObject_XRQInterface;
    ClassOfXRQControlInterface *Control = QZObject_XRQControlInteface;
    // The time is counted in the sleeps, as the wait for workers counts it.
    for (VS_INT32 Waited = 0; ScriptCallsOfOthers() > 0; Waited += TRELK_THREADS_POLL_MS) {
        if (Waited >= MaxMs) {
            XRQ->ProcessError(TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0,
                              "%d script threads are still inside module calls after %d s, shutdown goes on",
                              (int)ScriptCallsOfOthers(), (int)(MaxMs / 1000));
            return VS_FALSE;
        }
        XRQ->XRQUnLock();
        Control->ReleaseScriptGIL();
        vs_thread_sleep(TRELK_THREADS_POLL_MS);
        Control->CaptureScriptGIL();
        XRQ->XRQLock();
    }
    return VS_TRUE;
}

// ---------------------------------------------------------------------------
// Waits of the calling thread
// ---------------------------------------------------------------------------
void Trelk_UnlockForWait()
{
    if (SRV == NULL || QZObject_XRQControlInteface == NULL)
        return;
    GoAway();
    SRV->XRQUnLock();
    QZObject_XRQControlInteface->ReleaseScriptGIL();
}

VS_BOOL Trelk_RelockAfterWait()
{
    ClassOfXRQControlInterface *Control = QZObject_XRQControlInteface;
    if (SRV == NULL || Control == NULL) {
        t_Held = TRELK_HELD_NONE;
        return VS_FALSE;
    }
    Control->CaptureScriptGIL();
    // Shutdown runs with both locks: with the script lock taken, it has either
    // not ended or ended while this thread waited and let go of the host's
    // interfaces. The thread then keeps the script lock alone, for the script
    // it goes back to.
    ComeBack();
    ClassOfXRQInterface *Srv = QZObject_XRQInterface;
    if (Srv == NULL) {
        t_Held = TRELK_HELD_SCRIPT;
        return VS_FALSE;
    }
    Srv->XRQLock();
    t_Held = TRELK_HELD_BOTH;
    return VS_TRUE;
}

VS_INT32 Trelk_Threads_HeldAfterWait()
{
    return t_Held;
}

VS_BOOL Trelk_DispatchAll()
{
    ClassOfXRQControlInterface *Control = QZObject_XRQControlInteface;
    if (Control == NULL)
        return VS_FALSE;
    GoAway();
    while (Control->XRQDispatch(VS_FALSE) && QZObject_XRQInterface != NULL)
        ;
    ComeBack();
    return QZObject_XRQInterface != NULL ? VS_TRUE : VS_FALSE;
}

std::atomic<VS_THREADID> Trelk_FreeingThread{0};

void Trelk_Threads_Freeing(VS_BOOL On)
{
    Trelk_FreeingThread.store(On ? vs_thread_currentid() : 0, std::memory_order_release);
}

void Trelk_SetShuttingDown(VS_BOOL On)
{
    g_ShuttingDown.store(On != VS_FALSE);
    // Drivers waiting between steps look again.
    Trelk_IdleWake();
}

VS_BOOL Trelk_ShuttingDown()
{
    return g_ShuttingDown.load() ? VS_TRUE : VS_FALSE;
}

VS_INT32 Trelk_WaitsAway()
{
    return g_Away.load();
}

