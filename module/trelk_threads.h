// The threads inside the module: which ones run module code that calls
// scripts (a script thread in Execute and its kin, a realm step, a module
// worker), which realm each one drives, and which script threads gave up the
// locks inside module code and will come back to it. Shutdown, the refusal of
// a second driver and the workers ask here, and nowhere else.
//
// A thread marks itself for as long as a call lasts, with a mark on its own
// stack:
//
//     TrelkThreadMark Mark;
//     Trelk_Threads_Enter(&Mark, &RealmID);
//     ... steps, script calls ...
//     Trelk_Threads_Leave(&Mark);
//
// The marks need no module memory: a thread that comes back after shutdown
// gave up waiting for it can still leave.
#ifndef TRELK_THREADS_H
#define TRELK_THREADS_H

#include "quel_trelk.h"

#include <atomic>

// What a mark says of its thread and the realm.
#define TRELK_MARK_STEP 0  // steps the realm now: a second driver is refused on
                           // this thread and on every other one
#define TRELK_MARK_OWNER 1 // holds the realm for a run made of steps (a call
                           // of the Execute family, ExecuteUntil, stepping):
                           // other threads are refused also between two
                           // steps; the thread itself may drive it there
#define TRELK_MARK_BODY 2  // a worker runs a body of one of the realm's procs:
                           // the worker may not drive the realm, other threads
                           // may

struct TrelkThreadMark {
    TrelkThreadMark *Next;
    VS_THREADID Thread;
    VS_UUID RealmID;    // the realm this call drives; all zero for none
    VS_BOOL FromScript; // a script's thread, not a worker of the module's own
    VS_INT32 Kind;      // TRELK_MARK_*
};

// RealmID NULL: the call drives no realm. Enter makes a step mark.
void Trelk_Threads_Enter(TrelkThreadMark *Mark, const VS_UUID *RealmID);
void Trelk_Threads_EnterAs(TrelkThreadMark *Mark, const VS_UUID *RealmID, VS_INT32 Kind);
// Enters a step or owner mark unless another thread drives the realm: FALSE
// then, and nothing was entered. The look and the entry are one.
VS_BOOL Trelk_Threads_TryDrive(TrelkThreadMark *Mark, const VS_UUID *RealmID, VS_INT32 Kind);
void Trelk_Threads_Leave(TrelkThreadMark *Mark);

// A mark for as long as the scope lasts.
struct TrelkThreadScope {
    TrelkThreadMark Mark;
    TrelkThreadScope(const VS_UUID *RealmID, VS_INT32 Kind) { Trelk_Threads_EnterAs(&Mark, RealmID, Kind); }
    ~TrelkThreadScope() { Trelk_Threads_Leave(&Mark); }
    TrelkThreadScope(const TrelkThreadScope &) = delete;
    TrelkThreadScope &operator=(const TrelkThreadScope &) = delete;
};

// Who drives the realm now, as the calling thread sees it: SELF when this
// thread steps it or runs a body of it (the call is on its stack, or on a
// worker of the realm's step), OTHER when another thread steps or holds it.
#define TRELK_DRIVER_NONE 0
#define TRELK_DRIVER_SELF 1  // the calling thread: the call is on its stack
#define TRELK_DRIVER_OTHER 2 // another thread
VS_INT32 Trelk_Threads_Driver(const VS_UUID *RealmID);
// TRUE when the calling thread has a mark of the realm of any kind: it steps
// or holds it, or runs a body of it.
VS_BOOL Trelk_Threads_HeldHere(const VS_UUID *RealmID);
// TRUE when the calling thread is a worker running a body of the realm.
VS_BOOL Trelk_Threads_RunsBodyOf(const VS_UUID *RealmID);
// TRUE when a step of the realm is on the calling thread's stack: a body it
// runs is running.
VS_BOOL Trelk_Threads_StepsHere(const VS_UUID *RealmID);
// TRUE when a worker, on any thread, runs a body of the realm.
VS_BOOL Trelk_Threads_AnyBodyOf(const VS_UUID *RealmID);

// Module workers (asynchronous procs, procs run on demand) in the module's
// worker index, which shutdown waits to see empty. Enter is the worker's
// first use of the module, with the locks taken: FALSE when the module has
// shut down or no longer takes workers, and the worker must end without
// touching anything of it.
VS_BOOL Trelk_Threads_WorkerEnter();
void Trelk_Threads_WorkerLeave();
// Shutdown closes the module to new workers once it has waited for the
// running ones: a launch asks first, and a run that finds it closed fails.
void Trelk_Threads_CloseWorkers(VS_BOOL Closed);
VS_BOOL Trelk_Threads_TakesWorkers();
// A worker that ends by itself (nobody stops it, so nobody else would join
// it) notes its own handle here, with both locks held, before it leaves the
// registry: it still runs module code on its way out, and the module must
// not go before it has returned. The next launch and shutdown join the noted
// ones (both locks held: a noted worker needs neither again, so the joins
// end at once). Once shutdown no longer takes workers, Note detaches the
// thread instead: nobody would join it.
void Trelk_Threads_NoteEndedWorker(VS_HANDLE Handle);
void Trelk_Threads_JoinEndedWorkers();

// Shutdown: waits, with both locks given up, until no script thread other
// than the caller is inside a module call; MaxMs at most, counted in its
// sleeps as the wait for workers counts. FALSE when it gave up (reported).
VS_BOOL Trelk_Threads_AwaitScriptCalls(VS_INT32 MaxMs);

// ---------------------------------------------------------------------------
// Waits of the calling thread
// ---------------------------------------------------------------------------
// A thread that waits for another one gives up both locks first (host lock,
// then script lock) and takes them back after (script lock, then host lock):
// the other thread needs them to get anywhere. Objects may be gone after the
// wait: find them again by ID.
void Trelk_UnlockForWait();
// FALSE when the module was shut down while the thread waited: nothing of the
// module may be touched then, and the thread holds the script lock alone (or
// no lock, when the module had gone before it asked).
VS_BOOL Trelk_RelockAfterWait();
// The locks the calling thread's last Trelk_RelockAfterWait came back with:
// a module thread that finds the module gone gives back just these.
#define TRELK_HELD_NONE 0
#define TRELK_HELD_SCRIPT 1
#define TRELK_HELD_BOTH 2
VS_INT32 Trelk_Threads_HeldAfterWait();
// XRQDispatch until it has nothing more to run. The host gives up both locks
// inside, so the module may shut down meanwhile: FALSE then, as above.
VS_BOOL Trelk_DispatchAll();
// Shutdown: set while the module shuts down (no new ExecuteUntil starts),
// and the number of waits and dispatches of script threads that gave up the
// locks inside module code and will come back to it.
void Trelk_SetShuttingDown(VS_BOOL On);
VS_BOOL Trelk_ShuttingDown();
VS_INT32 Trelk_WaitsAway();
// TRUE while the module is there: a thread back from a script call or a wait
// checks it before it touches anything of the module. Inline: every find of
// a step asks it.
inline VS_BOOL Trelk_ModuleThere()
{
    return QZObject_XRQInterface != NULL && QZObject_XRQControlInteface != NULL ? VS_TRUE : VS_FALSE;
}
// Shutdown frees the module's classes, and every object of the module with
// them, only after its bounded waits: a thread that was still inside a
// script call then (a body that outlasted the wait, a stepping thread given
// up) may come back while the frees run, to records freed or half freed
// under the IDs and pointers it holds. Every driver (a realm's step, the
// Execute family, ExecuteUntil, stepping, runs on demand, the workers) asks
// this after each script call, step or wait, before it touches anything of
// the module again, and leaves when it is TRUE. The scripts the frees run on
// shutdown's own thread (free callbacks) still find what is left. TRUE also
// once the module is gone. Inline: every find of a step asks it.
extern std::atomic<VS_THREADID> Trelk_FreeingThread;
inline VS_BOOL Trelk_ShutdownFreeing()
{
    if (!Trelk_ModuleThere())
        return VS_TRUE;
    VS_THREADID Freer = Trelk_FreeingThread.load(std::memory_order_acquire);
    return Freer != 0 && Freer != vs_thread_currentid() ? VS_TRUE : VS_FALSE;
}
// Shutdown, on its own thread: TRUE before the first class is freed, FALSE
// once the module is gone.
void Trelk_Threads_Freeing(VS_BOOL On);

#endif
