// The runner procs whose input may have gained an item with a set change
// flag since their runner last looked: the runner step asks only these,
// instead of walking its whole chain at every step, which made a chain of P
// procs cost P steps of P checks each.
//
// A proc's change flags are set where an input item is made or handed on
// (a connection, a sibling's items moved over, a datum marked changed, a
// script writing an item's flag: every item the scheduler makes carries a
// before-change callback for it), and a proc that leaves its runner's
// current set may still carry a flag: each of these places notes the proc
// here. Only procs of runners are noted (the
// current-proc rule looks at nothing else).
#include "trelk_sched_internal.h"
#include "trelk_alloc.h"

// Runner ID -> (proc ID -> 1) of that runner's touched procs, host memory;
// made on first use, released at shutdown. Keyed by runner, so that a runner
// looks at its own procs only, not at those of every runner of the module.
static void *g_Touched = NULL;
// Runners with an entry, and how many there were after the last sweep for
// the entries of runners that are gone.
static size_t g_TouchedRunners = 0;
static size_t g_SweptAt = 0;

void TrelkSched_TouchProc(StructOfQZProcBase *Proc)
{
    if (Proc == NULL || Trelk_IsZeroID(&Proc->RunnerID))
        return;
    if (g_Touched == NULL) {
        g_Touched = SRV->CreateIDIndex_Nor(0);
        if (g_Touched == NULL)
            return;
    }
    VS_UUID *ID = SRV->GetIDEx(Proc);
    if (ID == NULL)
        return;
    void *Procs = SRV->FindIDKey(g_Touched, &Proc->RunnerID);
    if (Procs == NULL) {
        Procs = SRV->CreateIDIndex_Nor(0);
        if (Procs == NULL)
            return;
        if (!SRV->InsertIDKey(g_Touched, &Proc->RunnerID, Procs)) {
            SRV->DestoryIndex(Procs);
            return;
        }
        g_TouchedRunners++;
    }
    if (SRV->FindIDKey(Procs, ID) == NULL)
        SRV->InsertIDKey(Procs, ID, (void *)1);
}

static VS_BOOL HasChangedItem(StructOfQZProcBase *Proc)
{
    for (void *In = SRV->QueryFirst(&Proc->InputQueue); In != NULL; In = SRV->QueryNext(In))
        for (void *Item = SRV->QueryFirst(&((StructOfQZDataInputContainer *)In)->DataQueue); Item != NULL;
             Item = SRV->QueryNext(Item))
            if (((StructOfQZObjectPointerWithChangeFlag *)Item)->ChangeFlag)
                return VS_TRUE;
    return VS_FALSE;
}

// The entries of runners that are gone are never asked for again: they go
// once the number of runners with entries has doubled since the last sweep,
// so that the sweeps cost a constant share of the touches.
static void SweepGoneRunners()
{
    if (g_TouchedRunners < 2 * g_SweptAt + 64)
        return;
    TrelkVector<VS_UUID> Gone;
    VS_UUID Key;
    for (void *V = SRV->QueryFirstIDKey(g_Touched, &Key); V != NULL; V = SRV->QueryNextIDKey(g_Touched, &Key))
        if (SRV->GetObject(&Key) == NULL)
            Gone.push_back(Key);
    for (VS_UUID &ID : Gone) {
        void *Procs = SRV->DelIDKey(g_Touched, &ID);
        if (Procs != NULL)
            SRV->DestoryIndex(Procs);
    }
    g_TouchedRunners -= Gone.size();
    g_SweptAt = g_TouchedRunners;
}

void TrelkSched_CurrentFromTouched(StructOfQZProcRunnerBase *Runner, void *CurrentIndex)
{
    if (g_Touched == NULL || Runner == NULL || CurrentIndex == NULL)
        return;
    VS_UUID RunnerID = SRV->GetID(Runner);
    void *Procs = SRV->DelIDKey(g_Touched, &RunnerID);
    if (Procs != NULL) {
        g_TouchedRunners--;
        if (g_SweptAt > g_TouchedRunners)
            g_SweptAt = g_TouchedRunners;
        VS_UUID Key;
        for (void *V = SRV->QueryFirstIDKey(Procs, &Key); V != NULL; V = SRV->QueryNextIDKey(Procs, &Key)) {
            void *Object = SRV->GetObject(&Key);
            if (!TrelkSched_IsProc(Object))
                continue;
            StructOfQZProcBase *Proc = (StructOfQZProcBase *)Object;
            if (Trelk_IDEqual(&Proc->RunnerID, &RunnerID) && HasChangedItem(Proc) &&
                SRV->FindIDKey(CurrentIndex, &Key) == NULL)
                SRV->InsertIDKey(CurrentIndex, &Key, (void *)1);
        }
        SRV->DestoryIndex(Procs);
    }
    SweepGoneRunners();
}

void Tarvex_Schedule_ReleaseState()
{
    if (g_Touched != NULL) {
        VS_UUID Key;
        for (void *Procs = SRV->QueryFirstIDKey(g_Touched, &Key); Procs != NULL;
             Procs = SRV->QueryNextIDKey(g_Touched, &Key))
            SRV->DestoryIndex(Procs);
        SRV->DestoryIndex(g_Touched);
    }
    g_Touched = NULL;
    g_TouchedRunners = g_SweptAt = 0;
    TrelkSched_ReleaseCellEnvs();
    TrelkSched_ReleaseStepCells();
    TrelkSched_ReleaseRunnerIndexes();
    Trelk_ForgetClassAttrIndexes();
}
