// The links of a realm's active-object records, kept in module memory.
//
// A record's sources and targets are lists in insertion order whose items are
// found by ID without a walk. Beside them the realm keeps, for every object
// ID, the records that list it as a source (its followers), and each record
// keeps the sums its recount needs: when a record's count changes, its
// followers' sums change with it at once. So a recount costs the same for one
// source or a hundred thousand, and taking one source out of a long list does
// not shift or search the rest: an aggregate over many data is no longer
// quadratic in their number.
//
// Only data sources are summed ahead: an object of any other kind (a proc
// type, a cell, any object a script links) may be freed without a word while
// recorded, and then counts no more, so the few of them a record has are
// looked at again at each of its recounts. A freed datum stops counting too,
// and the data tell us of each free: its followers in every realm (and no
// one else) take its share out of their sums there and then, so a free costs
// its own followers and leaves every other record's sums as they are.
//
// A list becomes a package only when a script asks for it. From then on the
// script may edit that package at any time, so the record keeps that list as
// the package (searched as before), and a record whose sources are such a
// package adds them up at each of its recounts, as the package says.
#include "trelk_realm_internal.h"

#include <new>

namespace {

enum { kSources = 0, kTargets = 1 };
// A list this long gets an index of its items by ID.
const VS_INT32 kIndexFrom = 8;

enum ContributionKind : VS_INT8 { kNone = 0, kData = 1, kOther = 2 };

struct Contribution {
    VS_INT8 Kind;
    VS_INT32 Value;
};

} // namespace

struct TrelkActiveNode {
    VS_UUID ID;
    StructOfQZRealmBaseActiveObjectRecord *Owner;
    TrelkActiveNode *Prev, *Next; // in the owner's list
    // Sources only: a datum's node is chained to the other nodes naming the
    // same datum (its followers); another object's to the owner's other
    // sources of that kind.
    TrelkActiveNode *FPrev, *FNext;
    VS_BOOL Data;
};

struct TrelkActiveList {
    TrelkActiveNode *First, *Last;
    VS_INT32 Count;
    TrelkIDMap<TrelkActiveNode *> *ByID;
};

struct TrelkActiveLinks {
    VS_UUID ID; // the key object's
    TrelkActiveList Lists[2];
    // The sources that are no data.
    TrelkActiveNode *Others;
    // A datum's record: what it adds to its followers' sums now (nothing
    // once the datum is freed).
    Contribution Applied;
    // The sum of the data sources' counts and their number, valid while the
    // sources are a list of ours and nothing has changed behind it.
    VS_BOOL SumsValid;
    VS_INT64 DataSum;
    VS_INT64 DataSources;
    // Marks of a waiting span (TrelkActiveDefer): the span's generation when
    // the record is one of its leaves, or a source one of them counts.
    VS_ULONG MemberGen;
    VS_ULONG FeedsGen;
};

// Sums of one recount.
struct TrelkActiveSums {
    VS_INT64 DataSum;
    VS_INT64 DataSources;
    VS_ULONG OtherSum; // wraps
};

struct TrelkActiveGraph;

// One realm's followers of one object: the first node of their chain. The
// chains of one datum in all realms are linked to each other (Prev, Next),
// the first of them filed module-wide under the datum's ID.
struct TrelkFollowChain {
    TrelkActiveNode *First;
    TrelkActiveGraph *Graph;
    TrelkFollowChain *Prev, *Next;
};

struct TrelkActiveGraph {
    // The realm's buffer, which holds this graph and the records.
    StructOfQZRealmBaseLocalBuf *LocalBuf;
    // Per object ID, the chain of its followers. Entries keep their place
    // while others come and go, so the module-wide links may point at them.
    TrelkIDMap<TrelkFollowChain> Followers;
    // The leaves of a walk whose recount waits for the end of a batch.
    TrelkActiveDefer Defer;
    // Nodes let go of, for the next links: a step of a realm unlinks about
    // as many as it links. Chained through Next, at most kSpareNodes of them;
    // freed with the graph.
    TrelkActiveNode *Spare = NULL;
    size_t SpareCount = 0;
    // Lists of IDs lent to walks and unlinks (TrelkActive_TakeScratch), at
    // most kSpareLists; freed with the graph.
    TrelkVector<VS_UUID> *SpareLists[4] = {NULL, NULL, NULL, NULL};
    size_t SpareListCount = 0;
    // The links and the room of the last records removed, for the next
    // records made (a step of a realm removes about as many as it makes);
    // freed with the graph.
    TrelkActiveLinks *SpareLinks[16] = {};
    size_t SpareLinkCount = 0;
    void *SpareRecords[16] = {};
    size_t SpareRecordCount = 0;
};

namespace {

// Per datum ID, the first of its realms' chains of followers: made with the
// first chain of a datum, let go of with the last, so that it lives no longer
// than the realms' graphs.
TrelkIDMap<TrelkFollowChain *> *g_DataChains = NULL;

// The data's chain files itself module-wide (a chain of another object
// stays out: only a datum's free is told).
void ChainsIn(const VS_UUID &ID, TrelkFollowChain *Chain)
{
    if (g_DataChains == NULL)
        g_DataChains = new (Trelk_ContainerAlloc(sizeof(TrelkIDMap<TrelkFollowChain *>)))
            TrelkIDMap<TrelkFollowChain *>();
    TrelkFollowChain *&Head = (*g_DataChains)[ID];
    Chain->Prev = NULL;
    Chain->Next = Head;
    if (Head != NULL)
        Head->Prev = Chain;
    Head = Chain;
}

void ChainsOut(const VS_UUID &ID, TrelkFollowChain *Chain)
{
    if (Chain->Next != NULL)
        Chain->Next->Prev = Chain->Prev;
    if (Chain->Prev != NULL) {
        Chain->Prev->Next = Chain->Next;
    } else if (g_DataChains != NULL) {
        auto It = g_DataChains->find(ID);
        if (It != g_DataChains->end() && It->second == Chain) {
            if (Chain->Next != NULL)
                It->second = Chain->Next;
            else
                g_DataChains->erase(It);
        }
        if (g_DataChains->empty()) {
            g_DataChains->~TrelkIDMap<TrelkFollowChain *>();
            Trelk_ContainerFree(g_DataChains);
            g_DataChains = NULL;
        }
    }
    Chain->Prev = Chain->Next = NULL;
}

} // namespace

namespace {

constexpr size_t kSpareNodes = 64;

TrelkActiveNode *NewNode(TrelkActiveGraph *Graph)
{
    if (Graph != NULL && Graph->Spare != NULL) {
        TrelkActiveNode *Node = Graph->Spare;
        Graph->Spare = Node->Next;
        Graph->SpareCount -= 1;
        return Node;
    }
    return (TrelkActiveNode *)Trelk_ContainerAlloc(sizeof(TrelkActiveNode));
}

void DropNode(TrelkActiveGraph *Graph, TrelkActiveNode *Node)
{
    if (Graph != NULL && Graph->SpareCount < kSpareNodes) {
        Node->Next = Graph->Spare;
        Graph->Spare = Node;
        Graph->SpareCount += 1;
        return;
    }
    Trelk_ContainerFree(Node);
}

constexpr size_t kSpareLists = 4;
// A lent list that grew past this much room goes rather than stays.
constexpr size_t kSpareListRoom = 1024;

void FreeList(TrelkVector<VS_UUID> *List)
{
    List->~TrelkVector<VS_UUID>();
    Trelk_ContainerFree(List);
}

// The realm's graph is made once: the making stays out of the many looks.
TRELK_COLD TrelkActiveGraph *MakeGraph(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    TrelkActiveGraph *Graph = new (Trelk_ContainerAlloc(sizeof(TrelkActiveGraph))) TrelkActiveGraph();
    Graph->LocalBuf = LocalBuf;
    LocalBuf->ActiveGraph = Graph;
    return Graph;
}

inline TrelkActiveGraph *GraphOf(StructOfQZRealmBaseLocalBuf *LocalBuf, VS_BOOL Make)
{
    if (LocalBuf == NULL)
        return NULL;
    if (LocalBuf->ActiveGraph == NULL && Make)
        return MakeGraph(LocalBuf);
    return (TrelkActiveGraph *)LocalBuf->ActiveGraph;
}

Contribution CurrentOf(StructOfQZRealmBaseActiveObjectRecord *Record)
{
    if (Record == NULL || Record->ExtraActiveCount == 0)
        return Contribution{kNone, 0};
    return Contribution{Record->IsQZData ? (VS_INT8)kData : (VS_INT8)kOther,
                        (VS_INT32)((VS_ULONG)Record->ActiveCount + (VS_ULONG)Record->ExtraActiveCount)};
}

VS_BOOL Usable(TrelkActiveLinks *Links)
{
    return Links != NULL && Links->SumsValid;
}

// A data object whose record outlives it (freed while recorded) counts for
// no one.
VS_BOOL FreedData(StructOfQZRealmBaseActiveObjectRecord *Record, VS_UUID *ID)
{
    return Record != NULL && Record->IsQZData && SRV->GetObject(ID) == NULL;
}

// Only data contributions are kept in a record's sums.
void AddTo(TrelkActiveLinks *Links, Contribution C, int Sign)
{
    if (C.Kind == kData) {
        Links->DataSum += Sign * (VS_INT64)C.Value;
        Links->DataSources += Sign;
    }
}

void AddTo(TrelkActiveSums *Sums, Contribution C)
{
    if (C.Kind == kData) {
        Sums->DataSum += (VS_INT64)C.Value;
        Sums->DataSources += 1;
    } else if (C.Kind == kOther) {
        Sums->OtherSum += (VS_ULONG)C.Value;
    }
}

// What the source filed under ID adds now: nothing when its object is gone.
Contribution SourceNow(StructOfQZRealmBaseLocalBuf *LocalBuf, VS_UUID *ID, TrelkActiveSeen *Seen = NULL)
{
    if (Seen == NULL || !Seen->Set || memcmp(&Seen->ID, ID, sizeof(VS_UUID)) != 0) {
        StructOfQZRealmBaseActiveObjectRecord *Record =
            (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(LocalBuf->ActiveRealmObjectTree, ID);
        if (Seen == NULL) {
            Contribution C = CurrentOf(Record);
            // Whether the object still exists matters only to a source that
            // counts.
            if (C.Kind != kNone && SRV->GetObject(ID) == NULL)
                return Contribution{kNone, 0};
            return C;
        }
        Seen->Set = VS_TRUE;
        Seen->ID = *ID;
        Seen->Record = Record;
        Seen->Exists = -1;
    }
    Contribution C = CurrentOf(Seen->Record);
    if (C.Kind == kNone)
        return C;
    if (Seen->Exists < 0)
        Seen->Exists = SRV->GetObject(ID) != NULL ? 1 : 0;
    return Seen->Exists != 0 ? C : Contribution{kNone, 0};
}

// What the record adds to its followers now (none without one).
Contribution AppliedOf(StructOfQZRealmBaseActiveObjectRecord *Record)
{
    if (Record == NULL)
        return Contribution{kNone, 0};
    return Record->Links != NULL ? Record->Links->Applied : CurrentOf(Record);
}

TrelkActiveNode *Find(TrelkActiveList &List, const VS_UUID &ID)
{
    if (List.ByID != NULL) {
        auto It = List.ByID->find(ID);
        return It != List.ByID->end() ? It->second : NULL;
    }
    for (TrelkActiveNode *N = List.First; N != NULL; N = N->Next)
        if (memcmp(&N->ID, &ID, sizeof(VS_UUID)) == 0)
            return N;
    return NULL;
}

// Only data are chained (ListAdd): every chain is a datum's.
void ChainIn(TrelkActiveGraph *Graph, TrelkActiveNode *Node)
{
    auto Made = Graph->Followers.emplace(Node->ID, TrelkFollowChain{NULL, Graph, NULL, NULL});
    TrelkFollowChain &Chain = Made.first->second;
    if (Made.second)
        ChainsIn(Node->ID, &Chain);
    Node->FPrev = NULL;
    Node->FNext = Chain.First;
    if (Chain.First != NULL)
        Chain.First->FPrev = Node;
    Chain.First = Node;
}

void ChainOut(TrelkActiveGraph *Graph, TrelkActiveNode *Node)
{
    if (Node->FNext != NULL)
        Node->FNext->FPrev = Node->FPrev;
    if (Node->FPrev != NULL) {
        Node->FPrev->FNext = Node->FNext;
    } else if (Graph != NULL) {
        auto It = Graph->Followers.find(Node->ID);
        if (It != Graph->Followers.end() && It->second.First == Node) {
            if (Node->FNext != NULL) {
                It->second.First = Node->FNext;
            } else {
                ChainsOut(It->first, &It->second);
                Graph->Followers.erase(It);
            }
        }
    }
    Node->FPrev = Node->FNext = NULL;
}

void OthersIn(TrelkActiveLinks *Links, TrelkActiveNode *Node)
{
    Node->FPrev = NULL;
    Node->FNext = Links->Others;
    if (Links->Others != NULL)
        Links->Others->FPrev = Node;
    Links->Others = Node;
}

void OthersOut(TrelkActiveLinks *Links, TrelkActiveNode *Node)
{
    if (Node->FNext != NULL)
        Node->FNext->FPrev = Node->FPrev;
    if (Node->FPrev != NULL)
        Node->FPrev->FNext = Node->FNext;
    else
        Links->Others = Node->FNext;
    Node->FPrev = Node->FNext = NULL;
}

// Takes the node out of its list and frees it; a source leaves its chain.
void Unlink(TrelkActiveGraph *Graph, TrelkActiveLinks *Links, TrelkActiveList &List, TrelkActiveNode *Node,
            VS_BOOL Source)
{
    if (Node->Prev != NULL)
        Node->Prev->Next = Node->Next;
    else
        List.First = Node->Next;
    if (Node->Next != NULL)
        Node->Next->Prev = Node->Prev;
    else
        List.Last = Node->Prev;
    List.Count -= 1;
    if (List.ByID != NULL)
        List.ByID->erase(Node->ID);
    if (Source && Node->Data)
        ChainOut(Graph, Node);
    else if (Source)
        OthersOut(Links, Node);
    DropNode(Graph, Node);
}

// Frees every node of the list; with a graph, data sources leave their
// chains.
void Clear(TrelkActiveGraph *Graph, TrelkActiveLinks *Links, TrelkActiveList &List, VS_BOOL Source)
{
    for (TrelkActiveNode *N = List.First; N != NULL;) {
        TrelkActiveNode *Next = N->Next;
        if (Source && N->Data && Graph != NULL)
            ChainOut(Graph, N);
        DropNode(Graph, N);
        N = Next;
    }
    if (Source)
        Links->Others = NULL;
    List.First = List.Last = NULL;
    List.Count = 0;
    if (List.ByID != NULL) {
        List.ByID->~TrelkIDMap<TrelkActiveNode *>();
        Trelk_ContainerFree(List.ByID);
        List.ByID = NULL;
    }
}

VS_PARAPKGPTR *PkgSlot(StructOfQZRealmBaseActiveObjectRecord *Record, VS_BOOL Sources)
{
    return Sources ? &Record->SourceBuf : &Record->TargetBuf;
}

VS_INT32 PkgFind(VS_PARAPKGPTR Pkg, void *Object)
{
    for (VS_INT32 i = 0; Pkg != NULL && i < Pkg->GetNumber(); i++)
        if (Pkg->GetObject(i) == Object)
            return i;
    return -1;
}

// A new package of the list's objects in order (a freed object is an empty item).
VS_PARAPKGPTR ToPkg(TrelkActiveList &List)
{
    VS_PARAPKGPTR Pkg = Trelk_GetParaPkgInterface(__LINE__);
    for (TrelkActiveNode *N = List.First; N != NULL; N = N->Next)
        Pkg->InsertObject(Pkg->GetNumber(), SRV->GetObject(&N->ID));
    return Pkg;
}

} // namespace

TrelkActiveLinks *TrelkActive_Attach(StructOfQZRealmBaseLocalBuf *LocalBuf, StructOfQZRealmBaseActiveObjectRecord *Record,
                                     const VS_UUID *KeyID)
{
    if (Record == NULL)
        return NULL;
    if (Record->Links == NULL) {
        TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
        TrelkActiveLinks *Links = Graph != NULL && Graph->SpareLinkCount > 0
                                      ? Graph->SpareLinks[--Graph->SpareLinkCount]
                                      : (TrelkActiveLinks *)Trelk_ContainerAlloc(sizeof(TrelkActiveLinks));
        Trelk_UnpoisonKept(Links, sizeof(TrelkActiveLinks));
        memset((void *)Links, 0, sizeof(TrelkActiveLinks));
        Links->ID = *KeyID;
        Links->SumsValid = Record->SourceBuf == NULL;
        Links->Applied = Contribution{kNone, 0};
        Record->Links = Links;
    }
    return Record->Links;
}

void TrelkActive_Refresh(StructOfQZRealmBaseLocalBuf *LocalBuf, StructOfQZRealmBaseActiveObjectRecord *Record,
                         VS_BOOL Gone)
{
    if (Record == NULL || Record->Links == NULL)
        return;
    TrelkActiveLinks *Links = Record->Links;
    Contribution Now = Gone ? Contribution{kNone, 0} : CurrentOf(Record);
    Contribution Was = Links->Applied;
    if (Now.Kind == Was.Kind && Now.Value == Was.Value)
        return;
    // A freed datum's share left its followers when it was freed; its record
    // counts for no one from then on.
    if (FreedData(Record, &Links->ID))
        return;
    Links->Applied = Now;
    // Only data are followed.
    if (!Record->IsQZData)
        return;
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
    if (Graph == NULL)
        return;
    auto It = Graph->Followers.find(Links->ID);
    if (It == Graph->Followers.end())
        return;
    for (TrelkActiveNode *N = It->second.First; N != NULL; N = N->FNext) {
        TrelkActiveLinks *Follower = N->Owner->Links;
        if (!Usable(Follower))
            continue;
        AddTo(Follower, Was, -1);
        AddTo(Follower, Now, +1);
    }
}

void TrelkActive_Sums(StructOfQZRealmBaseLocalBuf *LocalBuf, StructOfQZRealmBaseActiveObjectRecord *Record,
                      VS_INT64 *DataSum, VS_INT64 *DataSources, VS_ULONG *OtherSum, TrelkActiveSeen *Seen)
{
    TrelkActiveLinks *Links = Record->Links;
    TrelkActiveSums Sum = {0, 0, 0};
    if (Record->SourceBuf != NULL || Links == NULL) {
        // A list a script holds: added up from the package as it is now.
        VS_PARAPKGPTR Sources = Record->SourceBuf;
        for (VS_INT32 i = 0; Sources != NULL && i < Sources->GetNumber(); i++) {
            void *Source = Sources->GetObject(i);
            if (Source == NULL)
                continue;
            VS_UUID ID = SRV->GetID(Source);
            AddTo(&Sum, CurrentOf((StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(
                            LocalBuf->ActiveRealmObjectTree, &ID)));
        }
    } else if (Usable(Links)) {
        Sum.DataSum = Links->DataSum;
        Sum.DataSources = Links->DataSources;
        for (TrelkActiveNode *N = Links->Others; N != NULL; N = N->FNext)
            AddTo(&Sum, SourceNow(LocalBuf, &N->ID, Seen));
    } else {
        for (TrelkActiveNode *N = Links->Lists[kSources].First; N != NULL; N = N->Next)
            AddTo(&Sum, SourceNow(LocalBuf, &N->ID));
        Links->SumsValid = VS_TRUE;
        Links->DataSum = Sum.DataSum;
        Links->DataSources = Sum.DataSources;
    }
    *DataSum = Sum.DataSum;
    *DataSources = Sum.DataSources;
    *OtherSum = Sum.OtherSum;
}

void TrelkActive_ListAdd(StructOfQZRealmBaseLocalBuf *LocalBuf, StructOfQZRealmBaseActiveObjectRecord *Record,
                         VS_BOOL Sources, void *Object, StructOfQZRealmBaseActiveObjectRecord *ObjectRecord)
{
    if (Record == NULL || Object == NULL)
        return;
    // A waiting leaf that gains a link is recounted first, as it stood.
    TrelkActiveDefer *Defer = TrelkActive_DeferOf(LocalBuf, VS_FALSE);
    if (TrelkActive_Waits(Defer, Record, VS_TRUE) || (Sources && TrelkActive_Waits(Defer, ObjectRecord, VS_TRUE)))
        TrelkActive_Settle(LocalBuf);
    VS_PARAPKGPTR Pkg = *PkgSlot(Record, Sources);
    if (Pkg != NULL) {
        if (PkgFind(Pkg, Object) < 0)
            Pkg->InsertObject(Pkg->GetNumber(), Object);
        return;
    }
    TrelkActiveLinks *Links = Record->Links;
    if (Links == NULL)
        return;
    TrelkActiveList &List = Links->Lists[Sources ? kSources : kTargets];
    VS_UUID ID = ObjectRecord != NULL && ObjectRecord->Links != NULL ? ObjectRecord->Links->ID : SRV->GetID(Object);
    if (Find(List, ID) != NULL)
        return;
    TrelkActiveNode *Node = NewNode(GraphOf(LocalBuf, VS_FALSE));
    Node->ID = ID;
    Node->Owner = Record;
    Node->Next = NULL;
    Node->Prev = List.Last;
    Node->FPrev = Node->FNext = NULL;
    Node->Data = ObjectRecord != NULL ? ObjectRecord->IsQZData : TrelkRealm_IsData(Object);
    if (List.Last != NULL)
        List.Last->Next = Node;
    else
        List.First = Node;
    List.Last = Node;
    List.Count += 1;
    if (List.ByID != NULL) {
        (*List.ByID)[ID] = Node;
    } else if (List.Count >= kIndexFrom) {
        List.ByID = new (Trelk_ContainerAlloc(sizeof(TrelkIDMap<TrelkActiveNode *>))) TrelkIDMap<TrelkActiveNode *>();
        for (TrelkActiveNode *N = List.First; N != NULL; N = N->Next)
            (*List.ByID)[N->ID] = N;
    }
    if (Sources && Node->Data) {
        ChainIn(GraphOf(LocalBuf, VS_TRUE), Node);
        if (Usable(Links))
            AddTo(Links, AppliedOf(ObjectRecord), +1);
    } else if (Sources) {
        OthersIn(Links, Node);
    }
}

void TrelkActive_ListRemove(StructOfQZRealmBaseLocalBuf *LocalBuf, StructOfQZRealmBaseActiveObjectRecord *Record,
                            VS_BOOL Sources, void *Object, StructOfQZRealmBaseActiveObjectRecord *ObjectRecord)
{
    if (Record == NULL || Object == NULL)
        return;
    TrelkActive_Settle(LocalBuf);
    VS_PARAPKGPTR Pkg = *PkgSlot(Record, Sources);
    if (Pkg != NULL) {
        VS_INT32 i = PkgFind(Pkg, Object);
        if (i >= 0)
            Pkg->Del(i);
        return;
    }
    TrelkActiveLinks *Links = Record->Links;
    if (Links == NULL)
        return;
    TrelkActiveList &List = Links->Lists[Sources ? kSources : kTargets];
    VS_UUID ID = ObjectRecord != NULL && ObjectRecord->Links != NULL ? ObjectRecord->Links->ID : SRV->GetID(Object);
    TrelkActiveNode *Node = Find(List, ID);
    if (Node == NULL)
        return;
    if (Sources && Node->Data && Usable(Links))
        AddTo(Links, AppliedOf(ObjectRecord), -1);
    Unlink(GraphOf(LocalBuf, VS_FALSE), Links, List, Node, Sources);
}

void TrelkActive_ListIDs(StructOfQZRealmBaseActiveObjectRecord *Record, VS_BOOL Sources, VS_BOOL Reversed,
                         TrelkVector<VS_UUID> &Out)
{
    if (Record == NULL)
        return;
    VS_PARAPKGPTR Pkg = *PkgSlot(Record, Sources);
    if (Pkg != NULL) {
        VS_INT32 Count = Pkg->GetNumber();
        for (VS_INT32 k = 0; k < Count; k++) {
            void *Object = Pkg->GetObject(Reversed ? Count - 1 - k : k);
            if (Object != NULL)
                Out.push_back(SRV->GetID(Object));
        }
        return;
    }
    if (Record->Links == NULL)
        return;
    TrelkActiveList &List = Record->Links->Lists[Sources ? kSources : kTargets];
    // Room for the whole list at once (a walk's stack grows by many lists).
    size_t Need = Out.size() + (size_t)List.Count;
    if (Out.capacity() < Need)
        Out.reserve(Need > 2 * Out.capacity() ? Need : 2 * Out.capacity());
    if (Reversed) {
        for (TrelkActiveNode *N = List.Last; N != NULL; N = N->Prev)
            Out.push_back(N->ID);
    } else {
        for (TrelkActiveNode *N = List.First; N != NULL; N = N->Next)
            Out.push_back(N->ID);
    }
}

VS_PARAPKGPTR TrelkActive_HandOut(StructOfQZRealmBaseLocalBuf *LocalBuf, StructOfQZRealmBaseActiveObjectRecord *Record,
                                  VS_BOOL Sources)
{
    TrelkActive_Settle(LocalBuf);
    if (Record == NULL)
        return NULL;
    VS_PARAPKGPTR *Slot = PkgSlot(Record, Sources);
    if (*Slot != NULL)
        return *Slot;
    if (Record->Links != NULL) {
        TrelkActiveList &List = Record->Links->Lists[Sources ? kSources : kTargets];
        *Slot = ToPkg(List);
        Clear(GraphOf(LocalBuf, VS_FALSE), Record->Links, List, Sources);
        if (Sources)
            Record->Links->SumsValid = VS_FALSE;
    } else {
        *Slot = Trelk_GetParaPkgInterface(__LINE__);
    }
    return *Slot;
}

VS_PARAPKGPTR TrelkActive_ListCopy(StructOfQZRealmBaseActiveObjectRecord *Record, VS_BOOL Sources)
{
    VS_PARAPKGPTR Pkg = Record != NULL ? *PkgSlot(Record, Sources) : NULL;
    if (Pkg != NULL)
        return Pkg->Dup();
    if (Record != NULL && Record->Links != NULL)
        return ToPkg(Record->Links->Lists[Sources ? kSources : kTargets]);
    return Trelk_GetParaPkgInterface(__LINE__);
}

void TrelkActive_Forget(StructOfQZRealmBaseLocalBuf *LocalBuf, StructOfQZRealmBaseActiveObjectRecord *Record)
{
    TrelkActive_Settle(LocalBuf);
    if (Record == NULL || Record->Links == NULL)
        return;
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
    Clear(Graph, Record->Links, Record->Links->Lists[kSources], VS_TRUE);
    Clear(Graph, Record->Links, Record->Links->Lists[kTargets], VS_FALSE);
    if (Graph != NULL && Graph->SpareLinkCount < sizeof(Graph->SpareLinks) / sizeof(Graph->SpareLinks[0])) {
        Trelk_PoisonKept(Record->Links, sizeof(TrelkActiveLinks));
        Graph->SpareLinks[Graph->SpareLinkCount++] = Record->Links;
    } else
        Trelk_ContainerFree(Record->Links);
    Record->Links = NULL;
}

void *TrelkActive_TakeRecordRoom(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
    if (Graph != NULL && Graph->SpareRecordCount > 0) {
        void *Room = Graph->SpareRecords[--Graph->SpareRecordCount];
        Trelk_UnpoisonKept(Room, sizeof(StructOfQZRealmBaseActiveObjectRecord));
        return Room;
    }
    return SRV->Malloc_Nor(sizeof(StructOfQZRealmBaseActiveObjectRecord));
}

void TrelkActive_GiveRecordRoom(StructOfQZRealmBaseLocalBuf *LocalBuf, void *Room)
{
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
    if (Graph != NULL && Graph->SpareRecordCount < sizeof(Graph->SpareRecords) / sizeof(Graph->SpareRecords[0])) {
        Trelk_PoisonKept(Room, sizeof(StructOfQZRealmBaseActiveObjectRecord));
        Graph->SpareRecords[Graph->SpareRecordCount++] = Room;
    } else
        SRV->Free(Room);
}

void TrelkActive_ClearLists(StructOfQZRealmBaseLocalBuf *LocalBuf, StructOfQZRealmBaseActiveObjectRecord *Record)
{
    TrelkActive_Settle(LocalBuf);
    if (Record == NULL || Record->Links == NULL)
        return;
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
    Clear(Graph, Record->Links, Record->Links->Lists[kSources], VS_TRUE);
    Clear(Graph, Record->Links, Record->Links->Lists[kTargets], VS_FALSE);
    Record->Links->SumsValid = VS_TRUE;
    Record->Links->DataSum = Record->Links->DataSources = 0;
}

void TrelkActive_FreeLinks(StructOfQZRealmBaseActiveObjectRecord *Record)
{
    if (Record == NULL || Record->Links == NULL)
        return;
    Clear(NULL, Record->Links, Record->Links->Lists[kSources], VS_TRUE);
    Clear(NULL, Record->Links, Record->Links->Lists[kTargets], VS_FALSE);
    Trelk_ContainerFree(Record->Links);
    Record->Links = NULL;
}

void TrelkActive_Resync(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    TrelkActive_Settle(LocalBuf);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return;
    VS_UUID Key;
    for (void *Rec = SRV->QueryFirstIDKey(LocalBuf->ActiveRealmObjectTree, &Key); Rec != NULL;
         Rec = SRV->QueryNextIDKey(LocalBuf->ActiveRealmObjectTree, &Key)) {
        auto *Record = (StructOfQZRealmBaseActiveObjectRecord *)Rec;
        TrelkActiveLinks *Links = TrelkActive_Attach(LocalBuf, Record, &Key);
        Links->Applied = FreedData(Record, &Key) ? Contribution{kNone, 0} : CurrentOf(Record);
        Links->SumsValid = VS_FALSE;
    }
}

void TrelkActive_ReleaseGraph(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
    if (Graph == NULL)
        return;
    // The records go with the index: a waiting span is dropped unrecounted.
    Graph->Defer.Set = VS_FALSE;
    // The chains leave the module-wide links; their nodes go with the
    // records, unchained.
    for (auto &Entry : Graph->Followers)
        ChainsOut(Entry.first, &Entry.second);
    while (Graph->Spare != NULL) {
        TrelkActiveNode *Next = Graph->Spare->Next;
        Trelk_ContainerFree(Graph->Spare);
        Graph->Spare = Next;
    }
    while (Graph->SpareListCount > 0)
        FreeList(Graph->SpareLists[--Graph->SpareListCount]);
    while (Graph->SpareLinkCount > 0) {
        TrelkActiveLinks *Links = Graph->SpareLinks[--Graph->SpareLinkCount];
        Trelk_UnpoisonKept(Links, sizeof(TrelkActiveLinks));
        Trelk_ContainerFree(Links);
    }
    while (Graph->SpareRecordCount > 0) {
        void *Room = Graph->SpareRecords[--Graph->SpareRecordCount];
        Trelk_UnpoisonKept(Room, sizeof(StructOfQZRealmBaseActiveObjectRecord));
        SRV->Free(Room);
    }
    Graph->~TrelkActiveGraph();
    Trelk_ContainerFree(Graph);
    LocalBuf->ActiveGraph = NULL;
}

TrelkVector<VS_UUID> *TrelkActive_TakeScratch(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
    if (Graph != NULL && Graph->SpareListCount > 0)
        return Graph->SpareLists[--Graph->SpareListCount];
    return new (Trelk_ContainerAlloc(sizeof(TrelkVector<VS_UUID>))) TrelkVector<VS_UUID>();
}

void TrelkActive_GiveScratch(StructOfQZRealmBaseLocalBuf *LocalBuf, TrelkVector<VS_UUID> *List)
{
    if (List == NULL)
        return;
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
    if (Graph != NULL && Graph->SpareListCount < kSpareLists && List->capacity() <= kSpareListRoom) {
        List->clear();
        Graph->SpareLists[Graph->SpareListCount++] = List;
        return;
    }
    FreeList(List);
}

// ---------------------------------------------------------------------------
// Leaves left for later (TrelkActiveDefer)
// ---------------------------------------------------------------------------
TrelkActiveDefer *TrelkActive_DeferOf(StructOfQZRealmBaseLocalBuf *LocalBuf, VS_BOOL Make)
{
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, Make);
    return Graph != NULL ? &Graph->Defer : NULL;
}

VS_BOOL TrelkActive_MarkedAt(StructOfQZRealmBaseActiveObjectRecord *Record, VS_ULONG Gen, VS_BOOL Member)
{
    if (Record == NULL || Record->Links == NULL || Gen == 0)
        return VS_FALSE;
    return (Member ? Record->Links->MemberGen : Record->Links->FeedsGen) == Gen;
}

VS_BOOL TrelkActive_Waits(const TrelkActiveDefer *Defer, StructOfQZRealmBaseActiveObjectRecord *Record, VS_BOOL Member)
{
    return Defer != NULL && Defer->Set && TrelkActive_MarkedAt(Record, Defer->Gen, Member);
}

TrelkActiveNode *TrelkActive_TargetEnd(StructOfQZRealmBaseActiveObjectRecord *Record, VS_BOOL Last)
{
    if (Record == NULL || Record->Links == NULL || Record->TargetBuf != NULL)
        return NULL;
    TrelkActiveList &List = Record->Links->Lists[kTargets];
    return Last ? List.Last : List.First;
}

TrelkActiveNode *TrelkActive_ListEnd(StructOfQZRealmBaseActiveObjectRecord *Record, VS_BOOL Targets, VS_BOOL Last)
{
    if (Record == NULL || Record->Links == NULL || *PkgSlot(Record, !Targets) != NULL)
        return NULL;
    TrelkActiveList &List = Record->Links->Lists[Targets ? kTargets : kSources];
    return Last ? List.Last : List.First;
}

TrelkActiveNode *TrelkActive_NodeStep(TrelkActiveNode *Node, VS_BOOL Forward)
{
    return Node == NULL ? NULL : Forward ? Node->Next : Node->Prev;
}

const VS_UUID *TrelkActive_NodeID(TrelkActiveNode *Node)
{
    return &Node->ID;
}

StructOfQZRealmBaseActiveObjectRecord *TrelkActive_TakeLeaf(StructOfQZRealmBaseLocalBuf *LocalBuf,
                                                            TrelkActiveNode *Node,
                                                            StructOfQZRealmBaseActiveObjectRecord *Root, VS_ULONG Pass,
                                                            VS_ULONG Gen)
{
    if (Node == NULL || LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return NULL;
    void *Tree = LocalBuf->ActiveRealmObjectTree;
    auto *Record = (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(Tree, &Node->ID);
    if (Record == NULL || Record == Root || Record->Links == NULL || Record->SourceBuf != NULL ||
        Record->TargetBuf != NULL || Record->ActiveCountUpdateSequence == Pass)
        return NULL;
    TrelkActiveLinks *Links = Record->Links;
    if (!Usable(Links) || Links->Lists[kTargets].Count != 0 || SRV->GetObject(&Node->ID) == NULL)
        return NULL;
    // No record counts it: its count is read by no one until it is made.
    TrelkActiveGraph *Graph = GraphOf(LocalBuf, VS_FALSE);
    if (Graph != NULL && Graph->Followers.find(Node->ID) != Graph->Followers.end())
        return NULL;
    // Every source it counts has a record to carry the mark that a change
    // of that source must make the waiting recounts first.
    for (TrelkActiveNode *N = Links->Lists[kSources].First; N != NULL; N = N->Next) {
        auto *Source = (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(Tree, &N->ID);
        if (Source == NULL || Source->Links == NULL)
            return NULL;
    }
    for (TrelkActiveNode *N = Links->Lists[kSources].First; N != NULL; N = N->Next)
        ((StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(Tree, &N->ID))->Links->FeedsGen = Gen;
    Links->MemberGen = Gen;
    return Record;
}

void QZRealmBase_ActiveDataFreed(const VS_UUID *DataID)
{
    if (DataID == NULL || g_DataChains == NULL)
        return;
    auto It = g_DataChains->find(*DataID);
    if (It == g_DataChains->end())
        return;
    VS_UUID ID = *DataID;
    // Waiting recounts are made before a free changes what they would read
    // (they make and free no record, so the chains stay as they are).
    for (TrelkFollowChain *Chain = It->second; Chain != NULL; Chain = Chain->Next)
        if (Chain->Graph->LocalBuf != NULL && Chain->Graph->Defer.Set)
            TrelkActive_Settle(Chain->Graph->LocalBuf);
    for (TrelkFollowChain *Chain = It->second; Chain != NULL; Chain = Chain->Next) {
        StructOfQZRealmBaseLocalBuf *LocalBuf = Chain->Graph->LocalBuf;
        if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
            continue;
        auto *Record = (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(LocalBuf->ActiveRealmObjectTree, &ID);
        // Without a record the datum adds nothing in this realm already.
        if (Record == NULL || Record->Links == NULL)
            continue;
        Contribution Was = Record->Links->Applied;
        Record->Links->Applied = Contribution{kNone, 0};
        if (Was.Kind == kNone)
            continue;
        for (TrelkActiveNode *N = Chain->First; N != NULL; N = N->FNext) {
            TrelkActiveLinks *Follower = N->Owner->Links;
            if (Usable(Follower))
                AddTo(Follower, Was, -1);
        }
    }
}

void TrelkActive_ReleaseModuleState()
{
    if (g_DataChains == NULL)
        return;
    // Graphs still standing now are let go of silently: their chains forget
    // each other.
    for (auto &Entry : *g_DataChains)
        for (TrelkFollowChain *Chain = Entry.second; Chain != NULL;) {
            TrelkFollowChain *Next = Chain->Next;
            Chain->Prev = Chain->Next = NULL;
            Chain = Next;
        }
    g_DataChains->~TrelkIDMap<TrelkFollowChain *>();
    Trelk_ContainerFree(g_DataChains);
    g_DataChains = NULL;
}
