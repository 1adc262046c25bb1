// The data an output container holds, filed by the hash of their values, so
// that adding a datum to an output that already holds many finds an equal
// one without comparing it with each (see AddOutputData in proc_output.cpp).
//
// Only a datum whose equality runs no script and no member walk has a hash
// (QZDataBase_ValueHash_Internal); for any other the placement compares with
// every held datum as before. A held datum with such a value is filed under
// its hash. The others are on a list compared every time: one whose value
// package has holders besides it (a script among them, which may change it
// at any time), and one without a hash, which equals no datum that has one
// as long as it has none (a type class freed could change that); comparing a
// datum that has a hash runs no script either way.
//
// A hash holds while no top-level item of the value changes. The module
// tells of every change it makes or makes possible (QZDataBase_ValueEpoch),
// and the queue may have been changed by others than the placement: the index
// is used only while the epoch it was built at holds and the last datum it
// filed is still the queue's last (what is appended goes to the end; what
// leaves is found gone when looked at). Otherwise it is built anew from the
// queue, in queue order, which costs one hash per held datum and no
// comparison.
#include "trelk_proc_internal.h"
#include "trelk_alloc.h"

#include <new>

namespace {

// Held data below this many are compared one by one: no index is made.
const VS_INT32 kIndexFrom = 16;

struct HeldEntry {
    uint64_t Pos; // order in the queue
    VS_UUID ID;
    void *Object;
};

} // namespace

struct TrelkOutputIndex {
    uint64_t Epoch;
    void *Last; // the last datum filed, NULL when none
    VS_UUID LastID;
    uint64_t NextPos;
    TrelkHashMap<uint64_t, TrelkVector<HeldEntry>> ByHash;
    TrelkVector<HeldEntry> Compared; // held data looked at every time
    TrelkHashMap<void *, uint64_t> PosOf;
};

struct StructOfQZDataOutputContainerLocalBuf {
    TrelkOutputIndex *Index;
};

namespace {

StructOfQZDataOutputContainerLocalBuf *OutputLocalBuf(StructOfQZDataOutputContainer *Output, VS_BOOL Make)
{
    VS_ULONG Layer = SRV->GetLayer(Output);
    VS_ULONG Size = 0;
    void *Buf = SRV->GetPrivateBuf(Output, Layer, 0, &Size);
    if (Buf != NULL && Size >= sizeof(StructOfQZDataOutputContainerLocalBuf))
        return (StructOfQZDataOutputContainerLocalBuf *)Buf;
    if (!Make)
        return NULL;
    return (StructOfQZDataOutputContainerLocalBuf *)SRV->MallocPrivateBuf(
        Output, Layer, 0, sizeof(StructOfQZDataOutputContainerLocalBuf));
}

OBJECTATTRIBUTEINDEX HeldIndex()
{
    return Trelk_ClassAttrIndex(QZDataOutputContainerClass, "QZData");
}

VS_BOOL IsHeldBy(void *Object, StructOfQZDataOutputContainer *Output)
{
    return Object != NULL && SRV->GetParent(Object) == Output && SRV->GetIndex(Object) == HeldIndex() ? VS_TRUE
                                                                                                     : VS_FALSE;
}

void File(TrelkOutputIndex *Index, void *Held)
{
    HeldEntry Entry = {Index->NextPos++, SRV->GetID(Held), Held};
    Index->PosOf[Held] = Entry.Pos;
    uint64_t Hash;
    VS_BOOL Shared;
    if (QZDataBase_ValueHash_Internal((StructOfQZDataBase *)Held, &Hash, &Shared) && !Shared)
        Index->ByHash[Hash].push_back(Entry);
    else
        Index->Compared.push_back(Entry);
    Index->Last = Held;
    Index->LastID = Entry.ID;
}

VS_BOOL Current(TrelkOutputIndex *Index, StructOfQZDataOutputContainer *Output)
{
    if (Index->Epoch != QZDataBase_ValueEpoch())
        return VS_FALSE;
    if (Index->Last == NULL)
        return SRV->QueryFirst(&Output->QZData) == NULL;
    return SRV->GetObject(&Index->LastID) == Index->Last && IsHeldBy(Index->Last, Output) &&
                   SRV->QueryNext(Index->Last) == NULL
               ? VS_TRUE
               : VS_FALSE;
}

void Rebuild(TrelkOutputIndex *Index, StructOfQZDataOutputContainer *Output)
{
    Index->ByHash.clear();
    Index->Compared.clear();
    Index->PosOf.clear();
    Index->Last = NULL;
    Index->NextPos = 0;
    Index->Epoch = QZDataBase_ValueEpoch();
    for (void *Held = SRV->QueryFirst(&Output->QZData); Held != NULL; Held = SRV->QueryNext(Held))
        File(Index, Held);
}

VS_BOOL HoldsAtLeast(StructOfQZDataOutputContainer *Output, VS_INT32 Count)
{
    VS_INT32 n = 0;
    for (void *Held = SRV->QueryFirst(&Output->QZData); Held != NULL && n < Count; Held = SRV->QueryNext(Held))
        n++;
    return n >= Count ? VS_TRUE : VS_FALSE;
}

// The entry still names a datum the output holds.
void *StillHeld(const HeldEntry &Entry, StructOfQZDataOutputContainer *Output)
{
    VS_UUID ID = Entry.ID;
    void *Object = SRV->GetObject(&ID);
    return Object == Entry.Object && IsHeldBy(Object, Output) ? Object : NULL;
}

} // namespace

VS_INT32 TrelkProc_FindHeldEqual(StructOfQZDataOutputContainer *Output, StructOfQZDataBase *Data, void **Held,
                                 VS_BOOL *Indexed)
{
    *Held = NULL;
    *Indexed = VS_FALSE;
    if (Output == NULL || Data == NULL)
        return -1;
    // An output that holds few data has no index: its data are compared one
    // by one, and the datum's hash is not needed.
    StructOfQZDataOutputContainerLocalBuf *LocalBuf = OutputLocalBuf(Output, VS_FALSE);
    TrelkOutputIndex *Index = LocalBuf != NULL ? LocalBuf->Index : NULL;
    *Indexed = Index != NULL ? VS_TRUE : VS_FALSE;
    if (Index == NULL && !HoldsAtLeast(Output, kIndexFrom))
        return -1;
    uint64_t Hash;
    VS_BOOL Shared;
    if (!QZDataBase_ValueHash_Internal(Data, &Hash, &Shared))
        return -1;
    if (Index == NULL) {
        LocalBuf = OutputLocalBuf(Output, VS_TRUE);
        if (LocalBuf == NULL)
            return -1;
        Index = new (Trelk_ContainerAlloc(sizeof(TrelkOutputIndex))) TrelkOutputIndex();
        LocalBuf->Index = Index;
        *Indexed = VS_TRUE;
        Rebuild(Index, Output);
    } else if (!Current(Index, Output)) {
        Rebuild(Index, Output);
    }
    // The datum itself, when held, answers unless an equal one comes first.
    uint64_t Before = UINT64_MAX;
    if (IsHeldBy(Data, Output)) {
        auto It = Index->PosOf.find(Data);
        if (It == Index->PosOf.end()) {
            Rebuild(Index, Output);
            It = Index->PosOf.find(Data);
        }
        if (It != Index->PosOf.end())
            Before = It->second;
    }
    // The two lists of candidates are each in queue order: merged, the first
    // equal one is the first the queue holds.
    auto Bucket = Index->ByHash.find(Hash);
    const TrelkVector<HeldEntry> *Hashed = Bucket != Index->ByHash.end() ? &Bucket->second : NULL;
    const TrelkVector<HeldEntry> &Compared = Index->Compared;
    size_t HashedCount = Hashed != NULL ? Hashed->size() : 0;
    size_t a = 0, b = 0;
    for (;;) {
        const HeldEntry *Next = NULL;
        if (a < HashedCount && (b >= Compared.size() || (*Hashed)[a].Pos < Compared[b].Pos))
            Next = &(*Hashed)[a++];
        else if (b < Compared.size())
            Next = &Compared[b++];
        if (Next == NULL || Next->Pos >= Before)
            break;
        void *Candidate = StillHeld(*Next, Output);
        // Comparing a datum that has a hash runs no script: the lists stay as
        // they are.
        if (Candidate != NULL && QZDataBase_Equals_Internal((StructOfQZDataBase *)Candidate, Data)) {
            *Held = Candidate;
            return 1;
        }
    }
    if (Before != UINT64_MAX) {
        *Held = Data;
        return 1;
    }
    return 0;
}

void TrelkProc_HeldAdded(StructOfQZDataOutputContainer *Output, void *Held)
{
    StructOfQZDataOutputContainerLocalBuf *LocalBuf = Output != NULL ? OutputLocalBuf(Output, VS_FALSE) : NULL;
    TrelkOutputIndex *Index = LocalBuf != NULL ? LocalBuf->Index : NULL;
    if (Index == NULL || Held == NULL || !IsHeldBy(Held, Output) || SRV->QueryNext(Held) != NULL)
        return;
    // Filed only onto an index that was current up to it; any other is built
    // anew when next asked.
    VS_BOOL UpToHeld = Index->Epoch == QZDataBase_ValueEpoch() &&
                       (Index->Last == NULL ? SRV->QueryFirst(&Output->QZData) == Held
                                            : SRV->GetObject(&Index->LastID) == Index->Last &&
                                                  IsHeldBy(Index->Last, Output) && SRV->QueryNext(Index->Last) == Held);
    if (UpToHeld)
        File(Index, Held);
    else
        Index->Epoch = 0;
}

void TrelkProc_DropOutputIndex(StructOfQZDataOutputContainer *Output)
{
    StructOfQZDataOutputContainerLocalBuf *LocalBuf = OutputLocalBuf(Output, VS_FALSE);
    if (LocalBuf == NULL || LocalBuf->Index == NULL)
        return;
    LocalBuf->Index->~TrelkOutputIndex();
    Trelk_ContainerFree(LocalBuf->Index);
    LocalBuf->Index = NULL;
}
