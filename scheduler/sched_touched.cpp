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
#include "trelk_idle.h"
#include "trelk_alloc.h"

// Runner ID -> the IDs of that runner's touched procs, each once, in host
// memory (module containers: a touch and a look cost a hash look-up rather
// than two host index updates); made on first use, released at shutdown.
// Keyed by runner, so that a runner looks at its own procs only, not at those
// of every runner of the module. A runner's list holds the procs touched
// since its last look, a few of its chain's procs at most: it is searched
// from its end, where a proc touched again most often stands. All of it is
// used under the host lock, as all module code runs.
typedef TrelkIDMap<TrelkVector<VS_UUID>> TrelkTouchedMap;
static TrelkTouchedMap *g_Touched = NULL;
// How many runners had an entry after the last sweep for the entries of
// runners that are gone.
static size_t g_SweptAt = 0;
// How many proc IDs the lists hold altogether: while none, a runner's look
// finds nothing and skips the look-up.
static size_t g_Pending = 0;

void TrelkSched_TouchProc(StructOfQZProcBase *Proc)
{
    // A proc's inputs changed: a step that does this does more than wait.
    TrelkIdle_Progress();
    if (Proc == NULL || Trelk_IsZeroID(&Proc->RunnerID))
        return;
    VS_UUID *ID = SRV->GetIDEx(Proc);
    if (ID == NULL)
        return;
    if (g_Touched == NULL)
        g_Touched = new (Trelk_ContainerAlloc(sizeof(TrelkTouchedMap))) TrelkTouchedMap();
    TrelkVector<VS_UUID> &Procs = (*g_Touched)[Proc->RunnerID];
    for (size_t i = Procs.size(); i > 0; i--)
        if (Trelk_IDEqual(&Procs[i - 1], ID))
            return;
    Procs.push_back(*ID);
    g_Pending++;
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
    if (g_Touched->size() < 2 * g_SweptAt + 64)
        return;
    for (TrelkTouchedMap::iterator It = g_Touched->begin(); It != g_Touched->end();) {
        VS_UUID RunnerID = It->first;
        if (SRV->GetObject(&RunnerID) == NULL) {
            g_Pending -= It->second.size();
            It = g_Touched->erase(It);
        } else
            ++It;
    }
    g_SweptAt = g_Touched->size();
}

void TrelkSched_CurrentFromTouched(StructOfQZProcRunnerBase *Runner, void *CurrentIndex)
{
    // Nothing was touched since the last looks: nothing to ask. The map grows
    // only with a touch, so a sweep it has become due for waits for the next
    // look that finds something.
    if (g_Touched == NULL || g_Pending == 0 || Runner == NULL || CurrentIndex == NULL)
        return;
    VS_UUID RunnerID = SRV->GetID(Runner);
    TrelkTouchedMap::iterator Entry = g_Touched->find(RunnerID);
    if (Entry != g_Touched->end() && !Entry->second.empty()) {
        // Nothing below runs a script or touches a proc (the look-ups and the
        // current set are host indexes), so the list is walked in place and
        // then emptied: the entry keeps its storage, since a runner is
        // touched again at nearly every step (a runner that is gone loses its
        // entry to the sweep). The order of the look does not matter: the
        // current set is an index.
        TrelkVector<VS_UUID> &Procs = Entry->second;
        for (VS_UUID &Key : Procs) {
            void *Object = SRV->GetObject(&Key);
            if (!TrelkSched_IsProc(Object))
                continue;
            StructOfQZProcBase *Proc = (StructOfQZProcBase *)Object;
            if (Trelk_IDEqual(&Proc->RunnerID, &RunnerID) && HasChangedItem(Proc) &&
                SRV->FindIDKey(CurrentIndex, &Key) == NULL)
                SRV->InsertIDKey(CurrentIndex, &Key, (void *)1);
        }
        g_Pending -= Procs.size();
        Procs.clear();
    }
    SweepGoneRunners();
}

void Tarvex_Schedule_ReleaseState()
{
    if (g_Touched != NULL) {
        g_Touched->~TrelkTouchedMap();
        Trelk_ContainerFree(g_Touched);
    }
    g_Touched = NULL;
    g_SweptAt = 0;
    g_Pending = 0;
    TrelkSched_ReleaseCellEnvs();
    TrelkSched_ReleaseStepCells();
    TrelkSched_ReleaseRunnerIndexes();
    Trelk_ForgetClassAttrIndexes();
}
