// The cells of a realm's queue as one step of the realm meets them, kept
// from step to step: a step walks the queue, and where the walk finds the
// object that the last walk of the same realm's queue found at the same
// place, while no cell has been freed since, it is the same cell, and its ID
// and whether it is a cell are taken from what the last walk learnt instead
// of being asked of the host again. One walk is kept, the last one, whatever
// the realm: a step inside another realm's step takes it over.
#include "trelk_sched_internal.h"

#include <new>

namespace {

struct KnownCell {
    void *Object;
    VS_UUID ID;
    StructOfQZCellBase *Kept;
};

struct LastWalk {
    VS_UUID RealmID;
    uint64_t Frees;
    TrelkVector<KnownCell> Items;
    // A step's list given back, for the next step to fill.
    TrelkVector<TrelkStepCell> Spare;
};

// Made on first use, freed at shutdown.
LastWalk *g_Last = NULL;

} // namespace

void TrelkSched_StepCells(StructOfQZRealmBase *Realm, TrelkVector<TrelkStepCell> *Out)
{
    if (g_Last == NULL) {
        g_Last = new (Trelk_ContainerAlloc(sizeof(LastWalk))) LastWalk();
        g_Last->Frees = TrelkCell_FreeCount() - 1;
    }
    if (Out->capacity() < g_Last->Spare.capacity())
        Out->swap(g_Last->Spare);
    Out->clear();
    VS_UUID RealmID = SRV->GetID(Realm);
    uint64_t Frees = TrelkCell_FreeCount();
    TrelkVector<KnownCell> &Items = g_Last->Items;
    VS_BOOL Same = g_Last->Frees == Frees && Trelk_IDEqual(&g_Last->RealmID, &RealmID) ? VS_TRUE : VS_FALSE;
    Out->reserve(Items.size());
    size_t At = 0;
    for (void *Object = SRV->QueryFirst(&Realm->QZCellQueue); Object != NULL; Object = SRV->QueryNext(Object), At++) {
        // A place that held no cell is asked again: only a cell's free is
        // counted.
        if (Same && At < Items.size() && Items[At].Object == Object && Items[At].Kept != NULL) {
            Out->push_back({Items[At].ID, Items[At].Kept});
            continue;
        }
        KnownCell Now = {Object, SRV->GetID(Object),
                         TrelkSched_IsCell(Object) ? (StructOfQZCellBase *)Object : NULL};
        if (At < Items.size())
            Items[At] = Now;
        else
            Items.push_back(Now);
        Out->push_back({Now.ID, Now.Kept});
    }
    Items.resize(At);
    g_Last->RealmID = RealmID;
    g_Last->Frees = Frees;
}

void TrelkSched_StepCellsDone(TrelkVector<TrelkStepCell> *Used)
{
    if (g_Last != NULL && Used->capacity() > g_Last->Spare.capacity())
        Used->swap(g_Last->Spare);
}

void TrelkSched_ReleaseStepCells()
{
    if (g_Last == NULL)
        return;
    g_Last->~LastWalk();
    Trelk_ContainerFree(g_Last);
    g_Last = NULL;
}
