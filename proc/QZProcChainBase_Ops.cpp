// Proc chains: appending procs and chains, equality, search, tags, and the
// small luafuncs (first and last proc, rules, description, type, callbacks).
#include "trelk_proc_internal.h"
#include "trelk_proc_luafuncs.h"

#include "trelk_alloc.h"

#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>


// Returns the Lua first argument as a chain, or NULL when it is missing, is not an object, or is
// an object that TrelkChain_IsChain rejects; every luafunc below that takes self gets it here.
static StructOfQZProcChainBase *SelfArg()
{
    if (SRV->LuaGetTop() < 1 || SRV->LuaType(1) != VSLUATYPE_OBJECT)
        return NULL;
    void *Self = SRV->LuaToObject(1);
    return TrelkChain_IsChain(Self) ? (StructOfQZProcChainBase *)Self : NULL;
}

// Returns argument Index as an object, passed through Trelk_FromRawObject, or NULL when there are
// fewer than Index arguments or that argument is not an object.
static void *ObjectArg(VS_INT32 Index)
{
    if (SRV->LuaGetTop() < Index || SRV->LuaType(Index) != VSLUATYPE_OBJECT)
        return NULL;
    return Trelk_FromRawObject(SRV->LuaToObject(Index));
}

// Lets luafuncs hand over a possibly NULL buffer: NULL is pushed as the empty string, so scripts
// always receive a string.
static void PushString(const VS_CHAR *Text)
{
    SRV->LuaPushString(Text != NULL ? Text : "");
}

// ---------------------------------------------------------------------------
// Appending
// ---------------------------------------------------------------------------
// Links P after Last (or as the first proc) and makes it a member.
static VS_BOOL LinkAtEnd(StructOfQZProcChainBase *Chain, StructOfQZProcBase *Last, StructOfQZProcBase *P)
{
    // The move into the chain's QZProcBase attribute comes first; if it fails, neither QZProcStart
    // nor any QZProcNext has been touched, so the order is unchanged.
    if (!SRV->ChangeParent(P, Chain, SRV->GetAttributeIndex(QZProcChainBaseClass, "QZProcBase")))
        return VS_FALSE;
    // P becomes the tail, so whatever next link it carried must be cut or the walk would continue
    // past it.
    P->QZProcNext = NULL;
    // An empty chain records the new proc by ID in QZProcStart; otherwise the old tail points to
    // it through its QZProcNext.
    if (Last == NULL)
        Chain->QZProcStart = SRV->GetID(P);
    else
        Last->QZProcNext = SRV->ObjectToAtomic(P);
    return VS_TRUE;
}

// Linear scan of a proc's output queue for the container with the same DataBaseID, compared byte
// for byte; NULL when none matches.
static StructOfQZDataOutputContainer *FindOutput(StructOfQZProcBase *QZProc, VS_UUID *DataBaseID)
{
    for (void *X = SRV->QueryFirst(&QZProc->OutputQueue); X != NULL; X = SRV->QueryNext(X))
        if (memcmp(&((StructOfQZDataOutputContainer *)X)->DataBaseID, DataBaseID, sizeof(VS_UUID)) == 0)
            return (StructOfQZDataOutputContainer *)X;
    return NULL;
}

// A new base cell that runs a duplicate of Src as one step, with the inputs
// of its first proc and the outputs of its end procs; NULL when the
// duplicate has no procs.
static StructOfQZProcBase *WrapChainIntoCell(StructOfQZProcChainBase *Src)
{
    StructOfQZProcChainBase *Dup = i_QZProcChainBase_Dup(Src);
    StructOfQZProcBase *Cell = (StructOfQZProcBase *)SRV->MallocObjectL(SRV->GetIDEx(QZCellBaseClass), 0, NULL);
    // Either allocation failing frees whichever one did succeed, so no half-built cell is
    // returned.
    if (Dup == NULL || Cell == NULL) {
        if (Dup != NULL)
            SRV->FreeObject(Dup);
        if (Cell != NULL)
            SRV->FreeObject(Cell);
        return NULL;
    }
    // The duplicate becomes a child of the cell in its ProcChainQueue attribute, so the cell holds
    // the duplicate from here on.
    SRV->ChangeParent(Dup, Cell, SRV->GetAttributeIndex(QZCellBaseClass, "ProcChainQueue"));
    StructOfQZProcBase *First = TrelkChain_StartProc(&Dup->QZProcStart);
    // The duplicate has no start proc that resolves, so there is nothing whose inputs the cell
    // could take.
    if (First == NULL) {
        SRV->FreeObject(Cell);
        return NULL;
    }
    OBJECTATTRIBUTEINDEX InputIndex = SRV->GetAttributeIndex(QZCellBaseClass, "InputQueue");
    OBJECTATTRIBUTEINDEX OutputIndex = SRV->GetAttributeIndex(QZCellBaseClass, "OutputQueue");
    // The cell's inputs mirror the first proc's input queue one to one; entries that are NULL or
    // whose new container cannot be allocated are skipped, so the cell may end up with fewer
    // inputs.
    VS_PARAPKGPTR Inputs = QZProcBase_InputQueueToParaPkg_Internal(First);
    for (VS_INT32 i = 0; Inputs != NULL && i < Inputs->GetNumber(); i++) {
        StructOfQZDataInputContainer *From = (StructOfQZDataInputContainer *)Inputs->GetObject(i);
        if (From == NULL)
            continue;
        StructOfQZDataInputContainer *In =
            (StructOfQZDataInputContainer *)SRV->MallocObjectL(SRV->GetIDEx(QZDataInputContainerClass), 0, NULL);
        if (In == NULL)
            continue;
        // Every flag and count is copied field by field, together with the input object, the
        // DataBaseID and the QZProcID, so the cell asks for the same data under the same rules as
        // the first proc.
        In->Index = From->Index;
        In->RequestNumber = From->RequestNumber;
        In->IsFromInternal = From->IsFromInternal;
        In->IsOnlyDirect = From->IsOnlyDirect;
        In->IsSlave = From->IsSlave;
        In->IsMustExist = From->IsMustExist;
        TrelkProc_CopyInputObject(In, From);
        In->DataBaseID = From->DataBaseID;
        In->QZProcID = From->QZProcID;
        SRV->ChangeParent(In, Cell, InputIndex);
    }
    if (Inputs != NULL)
        Inputs->Release();
    // End procs are the duplicate's member procs with no next proc. Only those supply the cell's
    // outputs, since the outputs of inner steps are used up inside the chain.
    for (void *X = SRV->QueryFirst(&Dup->QZProcBase); X != NULL; X = SRV->QueryNext(X)) {
        StructOfQZProcBase *P = (StructOfQZProcBase *)X;
        if (!TrelkChain_IsProc(P) || TrelkChain_NextProc(P) != NULL)
            continue;
        for (void *Y = SRV->QueryFirst(&P->OutputQueue); Y != NULL; Y = SRV->QueryNext(Y)) {
            StructOfQZDataOutputContainer *From = (StructOfQZDataOutputContainer *)Y;
            // Two end procs producing the same DataBaseID give the cell a single output. For
            // example, procs A and B both producing D yield one D container, made from A's.
            if (FindOutput(Cell, &From->DataBaseID) != NULL)
                continue;
            StructOfQZDataOutputContainer *Out =
                (StructOfQZDataOutputContainer *)SRV->MallocObjectL(SRV->GetIDEx(QZDataOutputContainerClass), 0, NULL);
            if (Out == NULL)
                continue;
            Out->DataBaseID = From->DataBaseID;
            // The new outputs carry no original ID, are not required to exist and return one item
            // each, whatever the end proc declared.
            memset(&Out->OriginalDataBaseID, 0, sizeof(VS_UUID));
            Out->IsMustExist = VS_FALSE;
            Out->ReturnNumber = 1;
            SRV->ChangeParent(Out, Cell, OutputIndex);
        }
    }
    return Cell;
}

// The remembered tail stands for the walk only while it is still a proc of
// this chain with nothing after it; anything else (a script moved it, or the
// caller knows none) walks the order from its first proc.
static StructOfQZProcBase *KnownTail(StructOfQZProcChainBase *QZProcChain, VS_UUID *TailID)
{
    // A NULL or all-zero TailID means the caller has no remembered tail, so the caller falls back
    // to walking.
    if (TailID == NULL || Trelk_IsZeroID(TailID))
        return NULL;
    void *Tail = SRV->GetObject(TailID);
    // The candidate must be a proc, must be parented by this very chain, and must have no next
    // link; if any check fails, the remembered ID is ignored.
    if (!TrelkChain_IsProc(Tail) || SRV->GetParent(Tail) != QZProcChain ||
        ((StructOfQZProcBase *)Tail)->QZProcNext != NULL)
        return NULL;
    return (StructOfQZProcBase *)Tail;
}

// Appends a proc or a whole chain after the chain's last proc. When TailID is given, it is read as
// a hint for the current tail and updated to the appended proc, so a loop of appends skips the
// walk. Returns VS_FALSE and leaves the order as it was on any failure.
VS_BOOL QZProcChainBase_AppendAtTail_Internal(StructOfQZProcChainBase *QZProcChain, void *SrcProcOrProcChain,
                                              VS_UUID *TailID)
{
    if (!TrelkChain_IsChain(QZProcChain) || SrcProcOrProcChain == NULL)
        return VS_FALSE;
    StructOfQZProcBase *Last = NULL;
    // A chain with a nonzero start whose first proc cannot be resolved is refused rather than
    // treated as empty, since linking a new start would drop the old order.
    if (!Trelk_IsZeroID(&QZProcChain->QZProcStart)) {
        StructOfQZProcBase *First = TrelkChain_StartProc(&QZProcChain->QZProcStart);
        if (First == NULL)
            return VS_FALSE;
        Last = KnownTail(QZProcChain, TailID);
        if (Last == NULL)
            Last = TrelkChain_LastProc(First);
    }
    if (TrelkChain_IsProc(SrcProcOrProcChain)) {
        StructOfQZProcBase *P = (StructOfQZProcBase *)SrcProcOrProcChain;
        VS_BOOL NewlyMade = VS_FALSE;
        // A proc type is never linked itself: a fresh instance of its class is made and linked in
        // its place.
        if (P->IsType) {
            P = (StructOfQZProcBase *)SRV->MallocObjectL(SRV->GetIDEx(P), 0, NULL);
            if (P == NULL)
                return VS_FALSE;
            NewlyMade = VS_TRUE;
        } else {
            // Already in this chain (it would be linked after itself) or in
            // the order of another chain or runner.
            void *Holder = SRV->GetParent(P);
            if (TrelkChain_IsChain(Holder) || Trelk_IsInstOf(Holder, QZProcRunnerBaseClass))
                return VS_FALSE;
        }
        // The linked proc starts with a zeroed RootProcID and a cleared private buffer, whether it
        // is new or was already an instance.
        memset(&P->RootProcID, 0, sizeof(VS_UUID));
        if (P->PrivateLocalBuf != NULL)
            P->PrivateLocalBuf->Clear();
        // Only an instance made here is freed on failure; a proc the caller passed in stays
        // theirs.
        if (!LinkAtEnd(QZProcChain, Last, P)) {
            if (NewlyMade)
                SRV->FreeObject(P);
            return VS_FALSE;
        }
        // A proc passed in by the caller is GC-locked once it is linked; a newly made one is not.
        if (!NewlyMade)
            SRV->LockGC(P);
        if (TailID != NULL)
            *TailID = SRV->GetID(P);
        return VS_TRUE;
    }
    // A chain source is never linked directly: it is duplicated and wrapped into one cell, so the
    // source chain itself is left untouched.
    if (TrelkChain_IsChain(SrcProcOrProcChain)) {
        StructOfQZProcBase *Cell = WrapChainIntoCell((StructOfQZProcChainBase *)SrcProcOrProcChain);
        if (Cell == NULL)
            return VS_FALSE;
        if (!LinkAtEnd(QZProcChain, Last, Cell)) {
            SRV->FreeObject(Cell);
            return VS_FALSE;
        }
        if (TailID != NULL)
            *TailID = SRV->GetID(Cell);
        return VS_TRUE;
    }
    return VS_FALSE;
}

// Same as AppendAtTail with no tail hint, so every call walks the order to find the last proc.
VS_BOOL QZProcChainBase_Append_Internal(StructOfQZProcChainBase *QZProcChain, void *SrcProcOrProcChain)
{
    return QZProcChainBase_AppendAtTail_Internal(QZProcChain, SrcProcOrProcChain, NULL);
}

VS_INT32 QZProcChainBase_Append(void *L)
{
    (void)L;
    // Pushes false when self is not a chain or the second argument is missing.
    SRV->LuaPushBool(QZProcChainBase_Append_Internal(SelfArg(), ObjectArg(2)));
    return 1;
}

// ---------------------------------------------------------------------------
// Equality
// ---------------------------------------------------------------------------
// Child chains compare through the rest of their parent chains, so a
// damaged order could lead back to the same comparison; deep enough is
// taken as different.
#define CHAIN_EQUALS_MAXDEPTH 256
// Each thread keeps its own depth and memo, so comparisons on different threads never share
// counters or answers.
static thread_local VS_INT32 EqualsDepth = 0;

// The answers one comparison has found for the pairs of chains it met. Each
// level asks for its child chains both ways round, and the chains nested in
// those again: without the answers kept, every level of nesting would double
// the work. An answer that met the depth limit holds only at the depth it
// was asked at, and is kept with it.
struct ChainsEqualMemo {
    // Answers that never touched the depth limit, keyed by the ordered pair (Src, Des). The pairs
    // (A, B) and (B, A) are stored apart.
    TrelkMap<std::pair<void *, void *>, VS_BOOL> Whole;
    // Answers reached while the limit was hit somewhere below, keyed as well by the depth they
    // were asked at, because the same pair asked higher up may get further.
    TrelkMap<std::tuple<void *, void *, VS_INT32>, VS_BOOL> AtDepth;
    // Set when the limit was reached anywhere in the comparison now running. Equals_Internal saves
    // it and resets it around each child so a parent learns about its whole subtree.
    VS_BOOL MetLimit;
};
static thread_local ChainsEqualMemo *EqualsMemo = NULL;

// True when every child chain of From has some equal child chain in In; the inner scan stops at
// the first match. A proc with no children trivially passes.
static VS_BOOL EachChildHasEqual(StructOfQZProcBase *From, StructOfQZProcBase *In)
{
    for (void *X = SRV->QueryFirst(&From->QZProcChild); X != NULL; X = SRV->QueryNext(X)) {
        VS_BOOL Found = VS_FALSE;
        for (void *Y = SRV->QueryFirst(&In->QZProcChild); Y != NULL && !Found; Y = SRV->QueryNext(Y))
            Found = QZProcChainBase_Equals_Internal((StructOfQZProcChainBase *)Y, (StructOfQZProcChainBase *)X);
        if (!Found)
            return VS_FALSE;
    }
    return VS_TRUE;
}

static VS_BOOL ChainsEqual(StructOfQZProcChainBase *Src, StructOfQZProcChainBase *Des)
{
    StructOfQZProcBase *S = TrelkChain_StartProc(&Src->QZProcStart);
    StructOfQZProcBase *D = TrelkChain_StartProc(&Des->QZProcStart);
    // Both chains must have a start proc, and the two start procs must be of the same type.
    if (S == NULL || D == NULL || QZProcBase_GetProcType_Internal(S) != QZProcBase_GetProcType_Internal(D))
        return VS_FALSE;
    StructOfTrelkProcWalk SrcWalk, DesWalk;
    TrelkProcWalk_Begin(&SrcWalk, S, VS_FALSE);
    TrelkProcWalk_Begin(&DesWalk, D, VS_FALSE);
    VS_BOOL Result = VS_FALSE;
    // The walks advance in lockstep. At each step both procs must either both have child chains or
    // both have none, and each one's children must find equals among the other's, checked both
    // ways. The result is true only when both walks end on the same step.
    for (;;) {
        VS_BOOL SrcHasChild = SRV->QueryFirst(&S->QZProcChild) != NULL;
        VS_BOOL DesHasChild = SRV->QueryFirst(&D->QZProcChild) != NULL;
        if (SrcHasChild != DesHasChild || !EachChildHasEqual(S, D) || !EachChildHasEqual(D, S))
            break;
        S = TrelkProcWalk_Next(&SrcWalk);
        D = TrelkProcWalk_Next(&DesWalk);
        if (S == NULL || D == NULL) {
            Result = S == NULL && D == NULL;
            break;
        }
        if (QZProcBase_GetProcType_Internal(S) != QZProcBase_GetProcType_Internal(D))
            break;
    }
    TrelkProcWalk_End(&SrcWalk);
    TrelkProcWalk_End(&DesWalk);
    return Result;
}

VS_BOOL QZProcChainBase_Equals_Internal(StructOfQZProcChainBase *Src, StructOfQZProcChainBase *Des)
{
    // The same chain is equal to itself even before the type check; two NULL chains are not.
    if (Src != NULL && Src == Des)
        return VS_TRUE;
    if (!TrelkChain_IsChain(Src) || !TrelkChain_IsChain(Des))
        return VS_FALSE;
    // Reaching the depth limit counts as unequal, and the memo is marked so that callers do not
    // store this answer as final.
    if (EqualsDepth >= CHAIN_EQUALS_MAXDEPTH) {
        if (EqualsMemo != NULL)
            EqualsMemo->MetLimit = VS_TRUE;
        return VS_FALSE;
    }
    // Nothing a comparison calls runs a script or frees an object: the
    // records stay where they are until the outermost comparison returns.
    ChainsEqualMemo Own;
    // The first call on a thread installs a memo that lives on its own stack. Nested calls reuse
    // it, and it is removed again before that first call returns.
    VS_BOOL Outermost = EqualsMemo == NULL ? VS_TRUE : VS_FALSE;
    if (Outermost) {
        Own.MetLimit = VS_FALSE;
        EqualsMemo = &Own;
    }
    ChainsEqualMemo *Memo = EqualsMemo;
    std::pair<void *, void *> Pair(Src, Des);
    auto Whole = Memo->Whole.find(Pair);
    if (Whole != Memo->Whole.end())
        return Whole->second;
    auto AtDepth = Memo->AtDepth.find(std::make_tuple((void *)Src, (void *)Des, EqualsDepth));
    if (AtDepth != Memo->AtDepth.end()) {
        Memo->MetLimit = VS_TRUE;
        return AtDepth->second;
    }
    // The flag is cleared for this subtree. Its earlier value is OR-ed back afterwards, so the
    // limit is neither lost for the caller nor blamed on this pair.
    VS_BOOL MetBefore = Memo->MetLimit;
    Memo->MetLimit = VS_FALSE;
    EqualsDepth++;
    VS_BOOL Result = ChainsEqual(Src, Des);
    EqualsDepth--;
    // The outermost answer is not stored, since the memo is discarded right here.
    if (Outermost) {
        EqualsMemo = NULL;
        return Result;
    }
    // An answer touched by the limit is kept only for this depth. Every other answer is kept for
    // the pair at any depth.
    if (Memo->MetLimit)
        Memo->AtDepth[std::make_tuple((void *)Src, (void *)Des, EqualsDepth)] = Result;
    else
        Memo->Whole[Pair] = Result;
    Memo->MetLimit = Memo->MetLimit || MetBefore ? VS_TRUE : VS_FALSE;
    return Result;
}

VS_INT32 QZProcChainBase_Equals(void *L)
{
    (void)L;
    void *Other = ObjectArg(2);
    StructOfQZProcChainBase *Self = SelfArg();
    // False when self is not a chain; a missing or non-chain second argument also gives false
    // through Equals_Internal.
    SRV->LuaPushBool(Self != NULL && QZProcChainBase_Equals_Internal(Self, (StructOfQZProcChainBase *)Other));
    return 1;
}

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------
VS_PARAPKGPTR QZProcChainBase_FindInternal(StructOfQZProcBase *FirstQZProc, StructOfQZProcBase *LastQZProc)
{
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    // A bound that is not a proc, or a missing chain class, gives an empty package rather than
    // NULL.
    if ((FirstQZProc != NULL && !TrelkChain_IsProc(FirstQZProc)) ||
        (LastQZProc != NULL && !TrelkChain_IsProc(LastQZProc)) || QZProcChainBaseClass == NULL)
        return Result;
    void *FirstType = FirstQZProc != NULL ? QZProcBase_GetProcType_Internal(FirstQZProc) : NULL;
    void *LastType = LastQZProc != NULL ? QZProcBase_GetProcType_Internal(LastQZProc) : NULL;
    VS_QUERYRECORD Query;
    memset(&Query, 0, sizeof(Query));
    for (void *X = SRV->QueryFirstInst(&Query, QZProcChainBaseClass); X != NULL;
         X = SRV->QueryNextInst(&Query, QZProcChainBaseClass)) {
        StructOfQZProcChainBase *Chain = (StructOfQZProcChainBase *)X;
        StructOfQZProcBase *F = TrelkChain_StartProc(&Chain->QZProcStart);
        // Chains whose start does not resolve are never listed, even with no filter.
        if (F == NULL)
            continue;
        StructOfQZProcBase *Last = TrelkChain_LastProc(F);
        if (FirstQZProc != NULL && QZProcBase_GetProcType_Internal(F) != FirstType)
            continue;
        if (LastQZProc != NULL && QZProcBase_GetProcType_Internal(Last) != LastType)
            continue;
        Result->InsertObject(Result->GetNumber(), Chain);
    }
    SRV->QueryInstClose(&Query);
    return Result;
}

VS_INT32 QZProcChainBase_Find(void *L)
{
    (void)L;
    // Missing second or third arguments become NULL bounds, that is, no filter on that end.
    SRV->LuaPushParaPkg(QZProcChainBase_FindInternal((StructOfQZProcBase *)ObjectArg(2), (StructOfQZProcBase *)ObjectArg(3)),
                        VS_TRUE);
    return 1;
}

// ---------------------------------------------------------------------------
// Tag
// ---------------------------------------------------------------------------
VS_INT32 QZProcChainBase_GetTag_Internal(StructOfQZProcChainBase *QZProcChain)
{
    if (!TrelkChain_IsChain(QZProcChain)) {
        SRV->LuaPushString("");
        return 1;
    }
    VS_PARAPKGPTR Info = Trelk_GetParaPkgInterface(__LINE__);
    VS_PARAPKGPTR Record = Trelk_GetParaPkgInterface(__LINE__);
    VS_CHAR *Json = QZProcBase_OnSaveProc_SaveProcChain(QZProcChain, Info, Record, VS_FALSE) ? Record->ToJSon() : NULL;
    if (Json == NULL) {
        SRV->LuaPushString("");
    } else {
        // sizeof("chain_") counts the terminator, so the buffer fits prefix, JSON and NUL. For
        // example, JSON "{}" gives 2 + 7 = 9 bytes for "chain_{}" and its NUL.
        size_t Length = strlen(Json) + sizeof("chain_");
        VS_CHAR *Raw = (VS_CHAR *)SRV->Malloc_Nor((VS_ULONG)Length);
        if (Raw == NULL) {
            SRV->LuaPushString("");
        } else {
            snprintf(Raw, Length, "chain_%s", Json);
            PushString(Trelk_FormatTag(Raw));
            SRV->Free(Raw);
        }
        // The JSON came from Record, so it goes back through Record's FreeBuf, after the tag has
        // been pushed.
        Record->FreeBuf(Json);
    }
    Record->Release();
    Info->Release();
    return 1;
}

VS_INT32 QZProcChainBase_GetTag(void *L)
{
    (void)L;
    return QZProcChainBase_GetTag_Internal(SelfArg());
}

VS_INT32 QZProcChainBase_GetTagLabel(void *L)
{
    (void)L;
    // Every chain shares this one label; it does not depend on self.
    SRV->LuaPushString("chain_global_QZProcChainBase");
    return 1;
}

// ---------------------------------------------------------------------------
// Small luafuncs
// ---------------------------------------------------------------------------
VS_INT32 QZProcChainBase_GetInfo(void *L)
{
    (void)L;
    StructOfQZProcChainBase *Self = SelfArg();
    if (Self == NULL) {
        SRV->LuaPushString("");
        return 1;
    }
    // The full class name comes back in the very buffer the result goes to.
    VS_CHAR ClassName[FULLCLASSNAMEPRINTBUF_SIZE];
    // Copying the class name out first keeps the source of the next print apart from its
    // destination, which would otherwise overlap. The result reads "ClassName.ObjectName".
    snprintf(ClassName, sizeof(ClassName), "%s", QZProcBase_OnSaveProc_GetFullClassName(Self));
    vs_string_snprintf(FullClassNamePrintBuf, FULLCLASSNAMEPRINTBUF_SIZE, "%s.%s", ClassName, Trelk_Name(Self));
    SRV->LuaPushString(FullClassNamePrintBuf);
    return 1;
}

VS_INT32 QZProcChainBase_GetFirstProc(void *L)
{
    (void)L;
    StructOfQZProcChainBase *Self = SelfArg();
    StructOfQZProcBase *First = Self != NULL ? TrelkChain_StartProc(&Self->QZProcStart) : NULL;
    if (First != NULL)
        SRV->LuaPushObject(First);
    else
        SRV->LuaPushNil();
    return 1;
}

VS_INT32 QZProcChainBase_GetLastProc(void *L)
{
    (void)L;
    StructOfQZProcChainBase *Self = SelfArg();
    // The last proc is found by walking from the start proc each time; nil when self is not a
    // chain or no last proc is found.
    StructOfQZProcBase *Last = Self != NULL ? TrelkChain_LastProc(TrelkChain_StartProc(&Self->QZProcStart)) : NULL;
    if (Last != NULL)
        SRV->LuaPushObject(Last);
    else
        SRV->LuaPushNil();
    return 1;
}

VS_INT32 QZProcChainBase_GetRule(void *L)
{
    (void)L;
    StructOfQZProcChainBase *Self = SelfArg();
    VS_PARAPKGPTR Pkg = Trelk_GetParaPkgInterface(__LINE__);
    if (Self != NULL) {
        // Each attachment names a rule by ID. Rules that no longer resolve are skipped, so the
        // package can be shorter than the attach queue.
        for (void *X = SRV->QueryFirst(&Self->QZRuleAttachQueue); X != NULL; X = SRV->QueryNext(X)) {
            void *Rule = SRV->GetObject(&((StructOfQZRuleAttachBase *)X)->QZRuleID);
            if (Rule != NULL)
                Pkg->InsertObject(Pkg->GetNumber(), Rule);
        }
    }
    SRV->LuaPushParaPkg(Pkg, VS_TRUE);
    return 1;
}

VS_INT32 QZProcChainBase_IsOnlyOneProc(void *L)
{
    (void)L;
    StructOfQZProcChainBase *Self = SelfArg();
    VS_INT32 Count = 0;
    // Counting stops at two members, so a long chain costs no more than two steps.
    for (void *X = Self != NULL ? SRV->QueryFirst(&Self->QZProcBase) : NULL; X != NULL && Count < 2; X = SRV->QueryNext(X))
        Count++;
    // Pushes true when the chain has two or more members, and false for zero or one member or a
    // non-chain self.
    SRV->LuaPushBool(Count >= 2 ? VS_TRUE : VS_FALSE);
    return 1;
}

VS_INT32 QZProcChainBase_GetDesc(void *L)
{
    (void)L;
    StructOfQZProcChainBase *Self = SelfArg();
    PushString(Self != NULL ? Self->ProcChainDesc.Buf : NULL);
    return 1;
}

VS_INT32 QZProcChainBase_SetDesc(void *L)
{
    (void)L;
    StructOfQZProcChainBase *Self = SelfArg();
    if (Self == NULL)
        return 0;
    // A missing or non-string second argument clears the description to the empty string.
    const VS_CHAR *Desc = SRV->LuaGetTop() >= 2 && SRV->LuaType(2) == VSLUATYPE_STRING ? SRV->LuaToString(2) : NULL;
    SRV->SetVString(&Self->ProcChainDesc, Desc != NULL ? Desc : "");
    return 0;
}

VS_INT32 QZProcChainBase_GetSignature(void *L)
{
    (void)L;
    StructOfQZProcChainBase *Self = SelfArg();
    PushString(Self != NULL ? Self->Signature.Buf : NULL);
    return 1;
}

VS_INT32 QZProcChainBase_GetType(void *L)
{
    (void)L;
    // Always pushes the chain class object itself, whatever self is.
    if (QZProcChainBaseClass != NULL)
        SRV->LuaPushObject(QZProcChainBaseClass);
    else
        SRV->LuaPushNil();
    return 1;
}

VS_INT32 QZProcChainBase_GetTypeName(void *L)
{
    (void)L;
    SRV->LuaPushString("QZProcChainBase");
    return 1;
}

VS_INT32 QZProcChainBase_IsInstance(void *L)
{
    (void)L;
    void *Self = SRV->LuaGetTop() >= 1 && SRV->LuaType(1) == VSLUATYPE_OBJECT ? SRV->LuaToObject(1) : NULL;
    void *Type = ObjectArg(2);
    // True only when the first argument is an instance of the class that the second argument's ID
    // names; a missing argument on either side gives false.
    SRV->LuaPushBool(Self != NULL && Type != NULL && SRV->IsInst(SRV->GetIDEx(Type), Self) ? VS_TRUE : VS_FALSE);
    return 1;
}

VS_INT32 QZProcChainBase__QuelCall(void *L)
{
    (void)L;
    // On a chain, a duplicate; on the class object, a new empty chain.
    void *Self = SRV->LuaGetTop() >= 1 && SRV->LuaType(1) == VSLUATYPE_OBJECT ? SRV->LuaToObject(1) : NULL;
    void *Dup = NULL;
    if (TrelkChain_IsChain(Self))
        Dup = i_QZProcChainBase_Dup((StructOfQZProcChainBase *)Self);
    else if (Self != NULL && Self == QZProcChainBaseClass)
        Dup = SRV->MallocObjectL(SRV->GetIDEx(Self), 0, NULL);
    // Nil when self is neither a chain nor the chain class, or when duplication or allocation
    // failed.
    if (Dup == NULL) {
        SRV->LuaPushNil();
        return 1;
    }
    SRV->LuaPushObject(Dup);
    // The script owns what it asked for.
    SRV->ReleaseOwnerEx(Dup);
    return 1;
}

// The private buffer of self, which keeps its callback list, or NULL.
static StructOfQZProcChainBaseLocalBuf *SelfCallBackBuf()
{
    // Both the class object and any chain instance carry a callback list; any other self gives
    // NULL.
    void *Self = SRV->LuaGetTop() >= 1 && SRV->LuaType(1) == VSLUATYPE_OBJECT ? SRV->LuaToObject(1) : NULL;
    if (Self == NULL || (Self != QZProcChainBaseClass && !TrelkChain_IsChain(Self)))
        return NULL;
    VS_ULONG Size = 0;
    StructOfQZProcChainBaseLocalBuf *Buf =
        (StructOfQZProcChainBaseLocalBuf *)SRV->GetPrivateBuf(Self, SRV->GetLayer(Self), 0, &Size);
    // A buffer smaller than the struct is not used, so a wrongly sized private buffer is never
    // read as a callback list.
    return Buf != NULL && Size >= sizeof(StructOfQZProcChainBaseLocalBuf) ? Buf : NULL;
}

VS_INT32 QZProcChainBase_RegCallBack(void *L)
{
    (void)L;
    // Self and target are passed as found; either may be NULL when arguments are missing or self
    // has no usable buffer.
    TrelkChain_AddFreeCallback(SelfCallBackBuf(), ObjectArg(2));
    return 0;
}

VS_INT32 QZProcChainBase_UnRegCallBack(void *L)
{
    (void)L;
    void *Target = ObjectArg(2);
    StructOfQZProcChainBaseLocalBuf *Buf = SelfCallBackBuf();
    // Nothing is removed unless both the target and the buffer are present.
    if (Target != NULL && Buf != NULL)
        Trelk_CallBackListRemove(Buf->CallBackObjectPkg, Target);
    return 0;
}
