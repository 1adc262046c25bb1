// The cells of a realm's queue as one step of the realm meets them, kept
// from step to step. While no cell has been freed and nothing has been moved
// into a realm's queue since the last walk of the same realm's queue, and
// that walk's last cell is still the queue's last object, the queue is not
// walked again. Otherwise a step walks the queue, and where the walk finds
// the object that the last walk found at the same place, while no cell has
// been freed since, it is the same cell, and its ID and whether it is a cell
// are taken from what the last walk learnt instead of being asked of the
// host again. One walk is kept, the last one, whatever the realm: a step
// inside another realm's step takes it over.
#include "trelk_sched_internal.h"

#include <new>

namespace {

struct LastWalk {
    VS_UUID RealmID;
    uint64_t Frees;
    uint64_t Entries;
    // What the walk found at each place of the queue: the object, and the
    // step's entry for it. Kept apart so that a step that meets the queue
    // as it was takes the entries in one copy.
    TrelkVector<void *> Objects;
    TrelkVector<TrelkStepCell> Found;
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
    uint64_t Entries = Trelk_CellQueueEntries();
    TrelkVector<void *> &Objects = g_Last->Objects;
    TrelkVector<TrelkStepCell> &Found = g_Last->Found;
    VS_BOOL Same = g_Last->Frees == Frees && Trelk_IDEqual(&g_Last->RealmID, &RealmID) ? VS_TRUE : VS_FALSE;
    // A queue gains objects at its end only, and every move of the module's
    // into a realm's queue is counted: while the count stands and the last
    // cell of the last walk is still the queue's last object, the queue
    // holds what that walk found, less what has left it since (which a step
    // passes over as it passes over any cell that has left the queue).
    if (Same && g_Last->Entries == Entries) {
        VS_BOOL Whole;
        if (Found.empty())
            Whole = SRV->QueryFirst(&Realm->QZCellQueue) == NULL ? VS_TRUE : VS_FALSE;
        else {
            StructOfQZCellBase *Last = Found.back().Kept;
            Whole = Last != NULL && SRV->GetParent(Last) == Realm &&
                            SRV->GetIndex(Last) == Trelk_ClassAttrIndex(QZRealmBaseClass, "QZCellQueue") &&
                            SRV->QueryNext(Last) == NULL
                        ? VS_TRUE
                        : VS_FALSE;
        }
        if (Whole) {
            Out->assign(Found.begin(), Found.end());
            return;
        }
    }
    Out->reserve(Found.size());
    size_t At = 0;
    for (void *Object = SRV->QueryFirst(&Realm->QZCellQueue); Object != NULL; Object = SRV->QueryNext(Object), At++) {
        // A place that held no cell is asked again: only a cell's free is
        // counted.
        if (Same && At < Objects.size() && Objects[At] == Object && Found[At].Kept != NULL) {
            Out->push_back(Found[At]);
            continue;
        }
        TrelkStepCell Now = {SRV->GetID(Object), TrelkSched_IsCell(Object) ? (StructOfQZCellBase *)Object : NULL};
        if (At < Objects.size()) {
            Objects[At] = Object;
            Found[At] = Now;
        } else {
            Objects.push_back(Object);
            Found.push_back(Now);
        }
        Out->push_back(Now);
    }
    Objects.resize(At);
    Found.resize(At);
    g_Last->RealmID = RealmID;
    g_Last->Frees = Frees;
    g_Last->Entries = Entries;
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
