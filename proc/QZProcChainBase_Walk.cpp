// Walking the order of a chain or runner. QZProcNext is a bare handle that any
// script or saved package can point anywhere, so every walk remembers the
// procs it met and ends rather than go round a loop.
#include "trelk_proc_internal.h"
#include "trelk_alloc.h"

#include <cstring>


VS_BOOL TrelkChain_IsProc(void *Object)
{
    return Trelk_IsInstOf(Object, QZProcBaseClass);
}

VS_BOOL TrelkChain_IsChain(void *Object)
{
    return Trelk_IsInstOf(Object, QZProcChainBaseClass);
}

StructOfQZProcBase *TrelkChain_StartProc(VS_UUID *QZProcStart)
{
    if (QZProcStart == NULL || Trelk_IsZeroID(QZProcStart))
        return NULL;
    void *Object = SRV->GetObject(QZProcStart);
    return TrelkChain_IsProc(Object) ? (StructOfQZProcBase *)Object : NULL;
}

StructOfQZProcBase *TrelkChain_NextProc(StructOfQZProcBase *QZProc)
{
    if (QZProc == NULL || QZProc->QZProcNext == NULL)
        return NULL;
    void *Object = SRV->AtomicToObject(QZProc->QZProcNext);
    return TrelkChain_IsProc(Object) ? (StructOfQZProcBase *)Object : NULL;
}

StructOfQZProcBase *TrelkProcWalk_Begin(StructOfTrelkProcWalk *Walk, StructOfQZProcBase *First, VS_BOOL StopAtEnd)
{
    Walk->Current = First;
    Walk->StopAtEnd = StopAtEnd;
    Walk->Visited = NULL;
    return First;
}

StructOfQZProcBase *TrelkProcWalk_Next(StructOfTrelkProcWalk *Walk)
{
    StructOfQZProcBase *Current = Walk->Current;
    if (Current == NULL)
        return NULL;
    StructOfQZProcBase *Next = (Walk->StopAtEnd && Current->ChildEndMarker) ? NULL : TrelkChain_NextProc(Current);
    if (Next != NULL) {
        if (Walk->Visited == NULL) {
            Walk->Visited = SRV->CreateIDIndex_Nor(0);
            if (Walk->Visited != NULL)
                SRV->InsertIDKey(Walk->Visited, SRV->GetIDEx(Current), (void *)1);
        }
        VS_UUID *NextID = SRV->GetIDEx(Next);
        if (Walk->Visited == NULL || SRV->FindIDKey(Walk->Visited, NextID) != NULL)
            Next = NULL; // back at a proc already met: the order loops here
        else
            SRV->InsertIDKey(Walk->Visited, NextID, (void *)1);
    }
    Walk->Current = Next;
    return Next;
}

void TrelkProcWalk_End(StructOfTrelkProcWalk *Walk)
{
    if (Walk->Visited != NULL)
        SRV->DestoryIndex(Walk->Visited);
    Walk->Visited = NULL;
    Walk->Current = NULL;
}

VS_BOOL TrelkChain_ProcNextReaches(StructOfQZProcBase *From, StructOfQZProcBase *Target)
{
    if (From == NULL || Target == NULL)
        return VS_FALSE;
    StructOfTrelkProcWalk Walk;
    VS_BOOL Reaches = VS_FALSE;
    for (StructOfQZProcBase *P = TrelkProcWalk_Begin(&Walk, From, VS_FALSE); P != NULL && !Reaches;
         P = TrelkProcWalk_Next(&Walk))
        Reaches = P == Target;
    TrelkProcWalk_End(&Walk);
    return Reaches;
}

StructOfQZProcBase *TrelkChain_LastProc(StructOfQZProcBase *First)
{
    StructOfTrelkProcWalk Walk;
    StructOfQZProcBase *Last = NULL;
    for (StructOfQZProcBase *P = TrelkProcWalk_Begin(&Walk, First, VS_FALSE); P != NULL; P = TrelkProcWalk_Next(&Walk))
        Last = P;
    TrelkProcWalk_End(&Walk);
    return Last;
}

// ---------------------------------------------------------------------------
// Orders that loop back through nesting
// ---------------------------------------------------------------------------
// The procs a proc leads on to: the proc its QZProcNext names, then the
// first proc of each chain nested in it (its child chains, a cell's chains).
static void LeadsTo(StructOfQZProcBase *Proc, TrelkVector<StructOfQZProcBase *> &Out)
{
    if (StructOfQZProcBase *Next = TrelkChain_NextProc(Proc))
        Out.push_back(Next);
    for (void *Chain = SRV->QueryFirst(&Proc->QZProcChild); Chain != NULL; Chain = SRV->QueryNext(Chain))
        if (StructOfQZProcBase *First = TrelkChain_StartProc(&((StructOfQZProcChainBase *)Chain)->QZProcStart))
            Out.push_back(First);
    if (TrelkProc_IsCell(Proc))
        for (void *Chain = SRV->QueryFirst(&((StructOfQZCellBase *)Proc)->ProcChainQueue); Chain != NULL;
             Chain = SRV->QueryNext(Chain))
            if (StructOfQZProcBase *First = TrelkChain_StartProc(&((StructOfQZProcChainBase *)Chain)->QZProcStart))
                Out.push_back(First);
}

StructOfQZProcBase *TrelkChain_FindNestedLoop(VS_PARAPKGPTR Roots)
{
    if (Roots == NULL)
        return NULL;
    // Depth first, without recursion: a saved form may be as long as it likes.
    struct Frame {
        StructOfQZProcBase *Proc;
        TrelkVector<StructOfQZProcBase *> Leads;
        size_t Next;
    };
    enum : VS_INT32 { OnPath = 1, Done = 2 };
    TrelkHashMap<StructOfQZProcBase *, VS_INT32> State;
    TrelkVector<Frame> Path;
    for (VS_INT32 r = 0; r < Roots->GetNumber(); r++) {
        void *Root = Roots->GetType(r) == VSTYPE_OBJECT ? Roots->GetObject(r) : NULL;
        StructOfQZProcBase *Start = NULL;
        if (TrelkChain_IsChain(Root))
            Start = TrelkChain_StartProc(&((StructOfQZProcChainBase *)Root)->QZProcStart);
        else if (TrelkChain_IsProc(Root))
            Start = (StructOfQZProcBase *)Root;
        if (Start == NULL || State.count(Start) != 0)
            continue;
        State[Start] = OnPath;
        Path.push_back(Frame{Start, {}, 0});
        LeadsTo(Start, Path.back().Leads);
        while (!Path.empty()) {
            Frame &Top = Path.back();
            if (Top.Next == Top.Leads.size()) {
                State[Top.Proc] = Done;
                Path.pop_back();
                continue;
            }
            StructOfQZProcBase *To = Top.Leads[Top.Next++];
            auto Seen = State.find(To);
            if (Seen == State.end()) {
                State[To] = OnPath;
                Path.push_back(Frame{To, {}, 0});
                LeadsTo(To, Path.back().Leads);
                continue;
            }
            if (Seen->second != OnPath)
                continue;
            // Back at a proc on the way here. The loop is the path from To
            // on; what closes it is a QZProcNext link that leaves its chain
            // (the nesting and the order inside a chain only go forward).
            size_t From = Path.size() - 1;
            while (From > 0 && Path[From].Proc != To)
                From--;
            for (size_t i = From; i < Path.size(); i++) {
                StructOfQZProcBase *P = Path[i].Proc;
                StructOfQZProcBase *After = i + 1 < Path.size() ? Path[i + 1].Proc : To;
                if (TrelkChain_NextProc(P) == After && SRV->GetParent(After) != SRV->GetParent(P))
                    return P;
            }
            return Path.back().Proc;
        }
    }
    return NULL;
}
