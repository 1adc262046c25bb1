// Each cell's runners by the objects up the class chain of their first proc
// copy, kept from step to step, so that asking for the runners made from one
// chain's first proc does not walk every runner of the cell: a cell with N
// chains made N walks of N runners in every step.
//
// The index learns of the cell's runner queue as the env index learns of the
// env: the queue appends at its tail, so the runners after the last one seen
// are new; an entry's runner is checked (still that object, still in the
// queue) before it is given out, and dropped when it has gone; a last-seen
// runner that has left the queue makes the index start over. A runner's
// first copy is fixed when it is made; only a script could write another, so
// a script run since the last look makes the index start over too.
#include "trelk_sched_internal.h"
#include "trelk_alloc.h"

#include <new>

namespace {

struct RunnerIndex {
    void *Tail;
    VS_UUID TailID;
    uint64_t Serial;
    // Class chain object ID -> the runners whose first copy descends from it.
    TrelkIDMap<TrelkVector<VS_UUID>> ByAncestor;
};

// Queues of at most this many runners are walked instead.
constexpr size_t kAskDirectly = 16;

// Cell ID -> its index; made on first use, freed with the cell or at
// shutdown.
TrelkIDMap<RunnerIndex *> *g_Runners = NULL;

OBJECTATTRIBUTEINDEX RunnerQueueIndex()
{
    return Trelk_ClassAttrIndex(QZCellBaseClass, "NormalRunnerQueue");
}

VS_BOOL InQueue(StructOfQZCellBase *Cell, OBJECTATTRIBUTEINDEX Index, void *Runner)
{
    return Runner != NULL && SRV->GetParent(Runner) == Cell && SRV->GetIndex(Runner) == Index ? VS_TRUE : VS_FALSE;
}

void DeleteIndex(RunnerIndex *X)
{
    X->~RunnerIndex();
    Trelk_ContainerFree(X);
}

RunnerIndex *Synced(StructOfQZCellBase *Cell)
{
    if (g_Runners == NULL) {
        g_Runners = new (Trelk_ContainerAlloc(sizeof(TrelkIDMap<RunnerIndex *>))) TrelkIDMap<RunnerIndex *>();
    }
    VS_UUID CellID = SRV->GetID(Cell);
    RunnerIndex *X;
    auto Found = g_Runners->find(CellID);
    if (Found != g_Runners->end())
        X = Found->second;
    else {
        X = new (Trelk_ContainerAlloc(sizeof(RunnerIndex))) RunnerIndex();
        X->Tail = NULL;
        X->Serial = Trelk_ScriptSerial();
        (*g_Runners)[CellID] = X;
    }
    OBJECTATTRIBUTEINDEX Index = RunnerQueueIndex();
    if (X->Serial != Trelk_ScriptSerial() ||
        (X->Tail != NULL && !(SRV->GetObject(&X->TailID) == X->Tail && InQueue(Cell, Index, X->Tail)))) {
        X->Tail = NULL;
        X->ByAncestor.clear();
        X->Serial = Trelk_ScriptSerial();
    }
    void *Item = X->Tail != NULL ? SRV->QueryNext(X->Tail) : SRV->QueryFirst(&Cell->NormalRunnerQueue);
    for (; Item != NULL; Item = SRV->QueryNext(Item)) {
        X->Tail = Item;
        X->TailID = SRV->GetID(Item);
        StructOfQZProcBase *Copy = TrelkSched_StartProc(&((StructOfQZProcRunnerBase *)Item)->QZProcStart);
        if (Copy == NULL)
            continue;
        for (void *Up = SRV->GetClass(Copy); Up != NULL; Up = SRV->GetClass(Up))
            X->ByAncestor[SRV->GetID(Up)].push_back(X->TailID);
    }
    return X;
}

} // namespace

VS_BOOL TrelkSched_AnyRunnerOf(StructOfQZCellBase *Cell, StructOfQZProcBase *First,
                               VS_BOOL (*Test)(StructOfQZCellBase *Cell, StructOfQZProcBase *Copy))
{
    if (Cell == NULL || First == NULL)
        return VS_FALSE;
    VS_UUID *FirstID = SRV->GetIDEx(First);
    if (FirstID == NULL)
        return VS_FALSE;
    // A few runners are asked directly: the index, made again after every
    // script, would cost more than the walk it saves.
    size_t Few = 0;
    void *Item = SRV->QueryFirst(&Cell->NormalRunnerQueue);
    for (; Item != NULL && Few <= kAskDirectly; Item = SRV->QueryNext(Item))
        Few++;
    if (Item == NULL) {
        for (Item = SRV->QueryFirst(&Cell->NormalRunnerQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
            StructOfQZProcBase *Copy = TrelkSched_StartProc(&((StructOfQZProcRunnerBase *)Item)->QZProcStart);
            if (Copy != NULL && SRV->IsInst(FirstID, Copy) && Test(Cell, Copy))
                return VS_TRUE;
        }
        return VS_FALSE;
    }
    RunnerIndex *X = Synced(Cell);
    auto Made = X->ByAncestor.find(*FirstID);
    if (Made == X->ByAncestor.end())
        return VS_FALSE;
    OBJECTATTRIBUTEINDEX Index = RunnerQueueIndex();
    TrelkVector<VS_UUID> &List = Made->second;
    // Runners that left the queue go as they are met.
    size_t Kept = 0;
    VS_BOOL Any = VS_FALSE;
    for (size_t i = 0; i < List.size(); i++) {
        void *Runner = SRV->GetObject(&List[i]);
        if (!InQueue(Cell, Index, Runner))
            continue;
        List[Kept++] = List[i];
        if (Any)
            continue;
        StructOfQZProcBase *Copy = TrelkSched_StartProc(&((StructOfQZProcRunnerBase *)Runner)->QZProcStart);
        if (Copy != NULL && SRV->IsInst(FirstID, Copy) && Test(Cell, Copy))
            Any = VS_TRUE;
    }
    List.resize(Kept);
    return Any;
}

void TrelkSched_ForgetCellRunners(void *Cell)
{
    if (g_Runners == NULL || Cell == NULL)
        return;
    auto Found = g_Runners->find(SRV->GetID(Cell));
    if (Found == g_Runners->end())
        return;
    RunnerIndex *X = Found->second;
    g_Runners->erase(Found);
    DeleteIndex(X);
}

void TrelkSched_ReleaseRunnerIndexes()
{
    if (g_Runners == NULL)
        return;
    for (auto &Pair : *g_Runners)
        DeleteIndex(Pair.second);
    g_Runners->~TrelkIDMap<RunnerIndex *>();
    Trelk_ContainerFree(g_Runners);
    g_Runners = NULL;
}
