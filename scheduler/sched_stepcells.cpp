// The walk of a realm's cell queue in one step of the realm. The step walks
// the queue as it stands: from its first object, fetching the object after a
// cell before the cell's step runs, so that the cell may leave the queue, and
// so that a cell added at the queue's end is met in the same step as long as
// the walk has not fetched past the end. The fetched object is found again
// by ID after the step; when it has been freed or has left the queue
// meanwhile, the walk goes on after the latest object it met that is still
// in the queue (the current cell first), or from the queue's first object
// when none is.
//
// What the walk learns of the queue, each object with its ID and, for a cell,
// its record, is kept from step to step. While no cell has been freed, the
// module has changed no realm's queue (Trelk_CellQueueEntries counts its
// moves into a queue and RemoveCell) and the last object found is still the
// queue's last, the queue holds what was found, less the objects that left
// it by other ways: those are passed over as a step passes over any cell
// that has left the queue, and the object fetched as the next is the first
// one found after the current cell that is still there. Otherwise the queue
// is taken again: before a step, and in the middle of one after a cell's
// step changed it (in a step, only the counted changes are looked for). An object
// found where the last taking found it, or a few places further on (the
// queue loses objects anywhere and gains them at its end), is the same
// object while no cell has been freed since, and what was learnt of it is
// taken over instead of being asked of the host again.
//
// A walk that goes through the whole queue notes the places it handed out
// (the cells that were ready when it met them). While no cell has been made
// ready since it began (Trelk_CellReadyMarks: the module's settings of the
// flag and a script's writes of it, which a callback on each cell found
// reports), the next walk over the same taking looks at those places only:
// a cell at any other place is still not ready, and would be passed over.
// Once a cell is made ready in the middle of a walk, the walk looks at every
// place from there on, as a walk with nothing learnt does.
//
// One taking is kept, the last one, whatever the realm: a step owns its own
// while it walks, so that a step of another realm inside one of its cells
// takes nothing from it, and gives it back at its end.
#include "trelk_sched_internal.h"

#include <new>
#include <utility>

namespace {

struct KeptWalks {
    TrelkKeptQueue *Last = NULL;  // NULL while a walk holds it
    TrelkKeptQueue *Spare = NULL; // the other buffer a taking fills
    TrelkVector<TrelkKeptQueue *> Idle; // buffers no walk holds (walks within walks)
};

// Made on first use, freed at shutdown.
KeptWalks *g_Kept = NULL;

// How far past its old place an object is looked for when the queue is taken
// again.
const size_t kLookAhead = 8;

// A script writing a cell's IsReady: a cell other than those a walk found
// ready may be ready now (the host calls this before the write, only for
// writes of attributes; an index of another layer that matches is counted
// too).
VS_BOOL CellReadying(void *Object, VS_UWORD Para, OBJECTATTRIBUTEINDEX AttributeIndex, VS_INT8 *NewValue,
                     VS_INT32 DebugEditFlag)
{
    (void)Object;
    (void)Para;
    (void)DebugEditFlag;
    if (NewValue != NULL && *NewValue != 0 && AttributeIndex == Trelk_ClassAttrIndex(QZCellBaseClass, "IsReady"))
        Trelk_NoteCellReady();
    return VS_TRUE;
}

// A buffer that holds no taking: the walk that gets it takes the queue.
TrelkKeptQueue *Blank()
{
    TrelkKeptQueue *Q;
    if (!g_Kept->Idle.empty()) {
        Q = g_Kept->Idle.back();
        g_Kept->Idle.pop_back();
    } else
        Q = new (Trelk_ContainerAlloc(sizeof(TrelkKeptQueue))) TrelkKeptQueue();
    Q->Frees = TrelkCell_FreeCount() - 1;
    Q->LiveValid = VS_FALSE;
    return Q;
}

void Drop(TrelkKeptQueue *Q)
{
    if (Q == NULL)
        return;
    Q->~TrelkKeptQueue();
    Trelk_ContainerFree(Q);
}

VS_BOOL InQueue(TrelkCellWalk *Walk, void *Object, StructOfQZRealmBase *Realm)
{
    return Object != NULL && SRV->GetParent(Object) == Realm && SRV->GetIndex(Object) == Walk->QueueIndex ? VS_TRUE
                                                                                                        : VS_FALSE;
}

// The object at place i, NULL when it is gone: its kept record while no cell
// has been freed, else asked by ID.
void *ObjectAt(TrelkCellWalk *Walk, size_t i)
{
    TrelkStepCell &Entry = Walk->Queue->Found[i];
    if (Walk->NoneFreed && Entry.Kept != NULL)
        return Entry.Kept;
    return SRV->GetObject(&Entry.ID);
}

// Whether the queue holds what was found (less what left it by other ways):
// nothing counted has changed it, and, with WholeQueue, its last object is
// still last (between steps; in a step only the module's own changes reach
// the queue, and each is counted).
VS_BOOL StillHolds(TrelkCellWalk *Walk, StructOfQZRealmBase *Realm, VS_BOOL WholeQueue)
{
    TrelkKeptQueue &Q = *Walk->Queue;
    if (!Walk->NoneFreed || Q.Changes != Trelk_CellQueueEntries())
        return VS_FALSE;
    if (!WholeQueue)
        return VS_TRUE;
    if (Q.Found.empty())
        return SRV->QueryFirst(&Realm->QZCellQueue) == NULL ? VS_TRUE : VS_FALSE;
    StructOfQZCellBase *Last = Q.Found.back().Kept;
    return Last != NULL && InQueue(Walk, Last, Realm) && SRV->QueryNext(Last) == NULL ? VS_TRUE : VS_FALSE;
}

// Takes the queue as it stands into the walk's buffer.
void Take(TrelkCellWalk *Walk, StructOfQZRealmBase *Realm)
{
    VS_UUID RealmID = SRV->GetID(Realm);
    uint64_t Frees = TrelkCell_FreeCount();
    TrelkKeptQueue &Old = *Walk->Queue;
    TrelkKeptQueue &New = *g_Kept->Spare;
    // Old's records name the objects they did while no cell has been freed
    // since it was taken.
    VS_BOOL Same = Old.Frees == Frees && Trelk_IDEqual(&Old.RealmID, &RealmID) ? VS_TRUE : VS_FALSE;
    New.Objects.clear();
    New.Found.clear();
    New.Objects.reserve(Old.Objects.size());
    New.Found.reserve(Old.Found.size());
    size_t From = 0; // where in Old the next object is looked for
    for (void *Object = SRV->QueryFirst(&Realm->QZCellQueue); Object != NULL; Object = SRV->QueryNext(Object)) {
        size_t Seen = Old.Objects.size();
        if (Same)
            for (size_t i = From; i < Old.Objects.size() && i < From + kLookAhead; i++)
                if (Old.Objects[i] == Object) {
                    Seen = i;
                    break;
                }
        // A place that held no cell is asked again: only a cell's free is
        // counted.
        if (Seen < Old.Objects.size() && Old.Found[Seen].Kept != NULL) {
            New.Objects.push_back(Object);
            New.Found.push_back(Old.Found[Seen]);
            From = Seen + 1;
            continue;
        }
        VS_BOOL IsCell = TrelkSched_IsCell(Object);
        if (IsCell)
            SRV->RegBeforeChangeCallBack(Object, CellReadying, 0, 0);
        New.Objects.push_back(Object);
        New.Found.push_back({SRV->GetID(Object), IsCell ? (StructOfQZCellBase *)Object : NULL});
    }
    // Nothing is learnt yet of the places as now taken.
    New.Live.clear();
    New.LiveValid = VS_FALSE;
    New.Gather.clear();
    New.RealmID = RealmID;
    New.Frees = Frees;
    New.Changes = Trelk_CellQueueEntries();
    std::swap(Walk->Queue, g_Kept->Spare);
    Walk->NoneFreed = VS_TRUE;
}

// The place of Object in the queue as taken, or the queue's size.
size_t PlaceOf(TrelkCellWalk *Walk, void *Object)
{
    TrelkVector<void *> &Objects = Walk->Queue->Objects;
    size_t i = 0;
    while (i < Objects.size() && Objects[i] != Object)
        i++;
    return i;
}

// The walk goes on after the latest object met that is still in the queue:
// of those met since the queue was taken, the current one first, then of
// those met before. When none is, every object in the queue is one the step
// has not met, and the walk goes on from the first.
void GoOnAfterMet(TrelkCellWalk *Walk, StructOfQZRealmBase *Realm)
{
    size_t End = Walk->Queue->Found.size();
    if (Walk->Start <= Walk->Current && Walk->Current < End)
        for (size_t i = Walk->Current + 1; i-- > Walk->Start;)
            if (InQueue(Walk, ObjectAt(Walk, i), Realm)) {
                Walk->At = i + 1;
                return;
            }
    for (size_t i = Walk->Met.size(); i-- > 0;) {
        void *Object = SRV->GetObject(&Walk->Met[i]);
        if (InQueue(Walk, Object, Realm)) {
            Walk->At = PlaceOf(Walk, Object) + 1;
            return;
        }
    }
    Walk->At = 0;
}

} // namespace

void TrelkSched_WalkBegin(TrelkCellWalk *Walk, StructOfQZRealmBase *Realm)
{
    if (g_Kept == NULL) {
        g_Kept = new (Trelk_ContainerAlloc(sizeof(KeptWalks))) KeptWalks();
        g_Kept->Spare = Blank();
    }
    Walk->Queue = g_Kept->Last != NULL ? g_Kept->Last : Blank();
    g_Kept->Last = NULL;
    Walk->Marks = Trelk_CellReadyMarks();
    Walk->At = 0;
    Walk->Current = 0;
    Walk->Start = 0;
    Walk->HasNext = VS_FALSE;
    Walk->NextAt = 0;
    Walk->Scripts = 0;
    Walk->Met.clear();
    Walk->QueueIndex = Trelk_ClassAttrIndex(QZRealmBaseClass, "QZCellQueue");
    VS_UUID RealmID = SRV->GetID(Realm);
    Walk->NoneFreed = Walk->Queue->Frees == TrelkCell_FreeCount() ? VS_TRUE : VS_FALSE;
    if (!Trelk_IDEqual(&Walk->Queue->RealmID, &RealmID) || !StillHolds(Walk, Realm, VS_TRUE))
        Take(Walk, Realm);
    Walk->LiveOnly = Walk->Queue->LiveValid && Walk->Queue->LiveMarks == Walk->Marks ? VS_TRUE : VS_FALSE;
    Walk->LiveAt = 0;
    Walk->Queue->Gather.clear();
    Walk->Learning = VS_TRUE;
    Walk->Ended = VS_FALSE;
}

VS_BOOL TrelkSched_WalkNext(TrelkCellWalk *Walk, VS_UUID *ID)
{
    TrelkVector<TrelkStepCell> &Found = Walk->Queue->Found;
    // A cell made ready since the walk began may be at any place.
    if (Walk->LiveOnly && Trelk_CellReadyMarks() != Walk->Marks)
        Walk->LiveOnly = VS_FALSE;
    while (Walk->At < Found.size()) {
        if (Walk->LiveOnly) {
            // The places between are of cells that are not ready.
            TrelkVector<size_t> &Live = Walk->Queue->Live;
            while (Walk->LiveAt < Live.size() && Live[Walk->LiveAt] < Walk->At)
                Walk->LiveAt++;
            if (Walk->LiveAt == Live.size()) {
                Walk->At = Found.size();
                break;
            }
            Walk->At = Live[Walk->LiveAt++];
        }
        size_t i = Walk->At++;
        Walk->Current = i;
        TrelkStepCell &Entry = Found[i];
        if (Walk->NoneFreed && (Entry.Kept == NULL || !Entry.Kept->IsReady))
            continue;
        if (Walk->Learning)
            Walk->Queue->Gather.push_back(i);
        *ID = Entry.ID;
        return VS_TRUE;
    }
    Walk->Ended = VS_TRUE;
    return VS_FALSE;
}

void TrelkSched_WalkFetch(TrelkCellWalk *Walk, StructOfQZRealmBase *Realm)
{
    // The queue is what was found less what has left it: the first place
    // after the current one whose object is still there holds the next.
    Walk->HasNext = VS_FALSE;
    Walk->Scripts = Trelk_ScriptSerial();
    for (size_t i = Walk->Current + 1; i < Walk->Queue->Found.size(); i++)
        if (InQueue(Walk, ObjectAt(Walk, i), Realm)) {
            Walk->HasNext = VS_TRUE;
            Walk->NextAt = i;
            Walk->NextID = Walk->Queue->Found[i].ID;
            return;
        }
}

void TrelkSched_WalkResume(TrelkCellWalk *Walk, StructOfQZRealmBase *Realm)
{
    VS_BOOL NoneFreed = Walk->Queue->Frees == TrelkCell_FreeCount() ? VS_TRUE : VS_FALSE;
    // Nothing ran: the queue is as it was.
    if (NoneFreed && Walk->Scripts == Trelk_ScriptSerial())
        return;
    Walk->NoneFreed = NoneFreed;
    if (!Walk->HasNext) {
        // Nothing followed the cell when its step began: the walk ends.
        Walk->At = Walk->Queue->Found.size();
        return;
    }
    if (StillHolds(Walk, Realm, VS_FALSE)) {
        // The fetched object is at its place, unless it left by a way that is
        // not counted: the walk then passes over it as over any cell that
        // has left the queue, and goes on after it.
        Walk->At = Walk->NextAt;
        return;
    }
    void *Next = SRV->GetObject(&Walk->NextID);
    // The queue changed: taken again, what was met so far noted by ID.
    for (size_t i = Walk->Start; i <= Walk->Current && i < Walk->Queue->Found.size(); i++)
        Walk->Met.push_back(Walk->Queue->Found[i].ID);
    Take(Walk, Realm);
    // The places handed out so far were of the queue as it was.
    Walk->LiveOnly = VS_FALSE;
    Walk->Learning = VS_FALSE;
    // Nothing of the queue as now taken has been met yet.
    Walk->Start = Walk->Current = Walk->Queue->Found.size();
    if (InQueue(Walk, Next, Realm))
        Walk->At = PlaceOf(Walk, Next);
    else
        GoOnAfterMet(Walk, Realm);
    Walk->Start = Walk->At;
}

void TrelkSched_WalkEnd(TrelkCellWalk *Walk)
{
    if (g_Kept == NULL) {
        // Shutdown freed what the walks kept meanwhile.
        Drop(Walk->Queue);
        Walk->Queue = NULL;
        return;
    }
    TrelkKeptQueue &Q = *Walk->Queue;
    if (Walk->Learning && Walk->Ended) {
        Q.Live.swap(Q.Gather);
        Q.LiveMarks = Walk->Marks;
        Q.LiveValid = VS_TRUE;
    } else
        Q.LiveValid = VS_FALSE;
    // A walk within this one left the buffer it had.
    if (g_Kept->Last != NULL)
        g_Kept->Idle.push_back(g_Kept->Last);
    g_Kept->Last = Walk->Queue;
    Walk->Queue = NULL;
}

void TrelkSched_ReleaseStepCells()
{
    if (g_Kept == NULL)
        return;
    Drop(g_Kept->Last);
    Drop(g_Kept->Spare);
    for (TrelkKeptQueue *Q : g_Kept->Idle)
        Drop(Q);
    g_Kept->~KeptWalks();
    Trelk_ContainerFree(g_Kept);
    g_Kept = NULL;
}
