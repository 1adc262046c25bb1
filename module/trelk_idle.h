// A driver with nothing to do waits instead of stepping.
//
// A realm step that only found things waiting (a proc or a cell delayed to a
// later time, a proc or a cell suspended, an asynchronous proc whose worker
// has not returned) and did nothing else (no script ran but a cell's own
// Execute, no report, nothing made, moved, connected, dropped or let go) left
// the realm as it found it: the next step would do the same again, and so
// would every one after it, until a due time comes or something outside the
// step changes the realm. The step keeps a ledger of what it met; the driver
// asks it after the step and then waits, with both locks given up, for the
// earliest due time or for a wake-up, whichever comes first:
//
//     uint64_t Seen = Trelk_IdleGen();
//     Tarvex_ScheduleRealm(Realm, NULL);
//     VS_INT64 Due;
//     if (TrelkIdle_LastStep(&Due))
//         Trelk_IdleWait(Seen, Due);
//
// A wake-up comes from whatever may let a waiting step go on: a worker's
// return, a resumption, data or objects given to a realm, a control call of
// ExecuteUntil or of stepping, a realm freed, shutdown. Other threads may
// change what a step sees through the host alone (a posted message for the
// driver's dispatch, an attribute written by a script): a wait therefore
// lasts at most TRELK_IDLE_SLICE_MS, after which the driver dispatches and
// steps again.
#ifndef TRELK_IDLE_H
#define TRELK_IDLE_H

#include "quel_trelk.h"

#include <cstdint>

// The longest a driver waits without a wake-up or a due time.
#define TRELK_IDLE_SLICE_MS 20

// The ledger of the realm step in progress on the calling thread. A step
// that a body of another step starts has a ledger of its own; the outer one
// is kept meanwhile and counts the inner step as progress.
struct TrelkIdleLedger {
    VS_BOOL Open;     // a realm step is in progress
    VS_BOOL Progress; // something other than waiting happened
    VS_BOOL Waited;   // something waits
    VS_INT64 DueMs;   // the earliest time a wait ends by itself; 0: none
    uint64_t Serial;  // the module's script count when the step began
    uint64_t Quiet;   // script calls of the step that ran module code only
};

// Begins a realm step's ledger; the caller keeps Outer until the step ends.
void TrelkIdle_StepBegin(TrelkIdleLedger *Outer);
// Ends it: TRUE when the step only waited. The result stays for
// TrelkIdle_LastStep.
VS_BOOL TrelkIdle_StepEnd(TrelkIdleLedger *Outer);
// The step did something other than wait (made, moved, let go, reported).
void TrelkIdle_Progress();
// Something of the step waits: until DueMs (a millisecond tick of the module
// clock), or, with 0, until something else lets it go on.
void TrelkIdle_Waits(VS_INT64 DueMs);
// The step's last script call ran the module's own code and nothing else.
void TrelkIdle_QuietCall();
// TRUE while a step is in progress on the thread and, so far, only waited.
VS_BOOL TrelkIdle_OnlyWaited();
// After a realm step on the calling thread: TRUE when it only waited, with
// the earliest due time (0: none) in *DueMs. Read once: FALSE after.
VS_BOOL TrelkIdle_LastStep(VS_INT64 *DueMs);

// Wake-ups. Any thread, any locks.
uint64_t Trelk_IdleGen();
void Trelk_IdleWake();
// Gives up both locks and waits until the wake-up count has moved past Seen,
// DueMs has come, or TRELK_IDLE_SLICE_MS passed; takes the locks back. Does
// not wait when the count has moved already or DueMs has come. FALSE when the
// module shut down meanwhile (as Trelk_RelockAfterWait).
VS_BOOL Trelk_IdleWait(uint64_t Seen, VS_INT64 DueMs);
#endif
