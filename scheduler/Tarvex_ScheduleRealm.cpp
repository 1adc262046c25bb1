// One scheduling step of a realm: the opening of a cycle (frame data, fact
// history, "OnBeforeExecute"), one "Execute" of every ready cell, the frame
// data of the step, the trimming of active objects, and the end of the
// cycle (predict history, "OnFrameData", the environment released).
#include "trelk_sched_internal.h"
#include "trelk_idle.h"

#include <cstdint>

static void *FindRealm(VS_UUID *ID)
{
    void *Realm = TrelkSched_Find(ID);
    return TrelkSched_IsRealm(Realm) ? Realm : NULL;
}

static VS_INT32 HistoryLength(StructOfQZRealmBase *realm)
{
    VS_INT32 Length = QZRealmBase_GetHistoryLength(realm);
    return Length > 0 ? Length : 0;
}

static void CutTo(VS_PARAPKGPTR List, VS_INT32 Length)
{
    while (List->GetNumber() > Length)
        List->Del(List->GetNumber() - 1);
}

static StructOfQZRealmFrameData *NewFrame(StructOfQZRealmBase *realm)
{
    StructOfQZRealmFrameData *Frame =
        (StructOfQZRealmFrameData *)SRV->MallocObjectL(SRV->GetIDEx(QZRealmFrameData), 0, NULL);
    if (Frame != NULL)
        Frame->RealmObjectID = SRV->GetID(realm);
    return Frame;
}

static void AppendToFrame(StructOfQZRealmFrameData *Frame, void *Data)
{
    // A frame is a data object: its value changes here.
    QZDataBase_ValueTouched();
    if (Frame->DataBuf == NULL)
        Frame->DataBuf = Trelk_GetParaPkgInterface(__LINE__);
    Frame->DataBuf->InsertObject(Frame->DataBuf->GetNumber(), Data);
}

// The outside list, the frame and the fact history of a new cycle, from the
// realm's index of its env data: nothing runs a script between them.
static void FillCycleLists(StructOfQZRealmBase *realm, StructOfQZRealmBaseLocalBuf *LocalBuf,
                           TrelkVector<void *> &Models)
{
    QZRealmBase_EnvOpenCycle_Internal(realm, Models.data(), (VS_INT32)Models.size(), LocalBuf->EnvDataQueuePackage);
    StructOfQZRealmFrameData *Frame = NewFrame(realm);
    if (Frame != NULL) {
        TrelkVector<void *> Members;
        // The watermark of the steps opens at 0: the first step also takes
        // the data earlier cycles left in the realm with a tick above 0.
        QZRealmBase_EnvFrameOpen_Internal(realm, Frame, realm->ScheduleTickCount, 0, Members);
        for (void *Data : Members)
            AppendToFrame(Frame, Data);
    }
    LocalBuf->QZRealmFrameDataInst = Frame;
    LocalBuf->LastScheduleTickCountWithFrameData = 0;

    // Only the history's length of the oldest data can stay in it.
    QZRealmBase_EnvFactHistory_Internal(realm, &LocalBuf->FactFramePackage, HistoryLength(realm));
}

// Opens a cycle. FALSE when the realm is gone after "OnBeforeExecute".
static TRELK_COLD VS_BOOL OpenCycle(StructOfQZRealmBase *realm, VS_UUID *RealmID)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(realm);
    // The frame of a cycle that did not end was never shown to a script. It
    // goes before the cycle's lists are taken: a free may run scripts, and
    // the lists hold the data types of the cells' env.
    if (LocalBuf != NULL && LocalBuf->QZRealmFrameDataInst != NULL) {
        void *Stale = LocalBuf->QZRealmFrameDataInst;
        LocalBuf->QZRealmFrameDataInst = NULL;
        SRV->FreeObject(Stale);
        realm = (StructOfQZRealmBase *)FindRealm(RealmID);
        if (realm == NULL)
            return VS_FALSE;
        LocalBuf = QZRealmBase_GetLocalBuf_Internal(realm);
    }
    if (LocalBuf != NULL) {
        // The data from outside for this cycle: what the cells hold came from
        // the realm's own data objects.
        if (LocalBuf->EnvDataQueuePackage == NULL)
            LocalBuf->EnvDataQueuePackage = Trelk_GetParaPkgInterface(__LINE__);
        VS_PARAPKGPTR Outside = LocalBuf->EnvDataQueuePackage;
        Outside->Clear();
        void *Listed = SRV->CreateIDIndex_Nor(0);
        TrelkVector<void *> Models;
        for (void *Cell = SRV->QueryFirst(&realm->QZCellQueue); Cell != NULL; Cell = SRV->QueryNext(Cell)) {
            if (!TrelkSched_IsCell(Cell))
                continue;
            for (void *Data = SRV->QueryFirst(&((StructOfQZCellBase *)Cell)->EnvDataQueue); Data != NULL;
                 Data = SRV->QueryNext(Data)) {
                void *Model = SRV->GetClass(Data);
                if (Model != NULL && SRV->FindIDKey(Listed, SRV->GetIDEx(Model)) == NULL) {
                    SRV->InsertIDKey(Listed, SRV->GetIDEx(Model), (void *)1);
                    Outside->InsertObject(Outside->GetNumber(), Model);
                    Models.push_back(Model);
                }
            }
        }
        SRV->DestoryIndex(Listed);
        FillCycleLists(realm, LocalBuf, Models);
    }
    TrelkSched_CallRealm(realm, "OnBeforeExecute", 0, 0, "calls the function OnBeforeExecute failed");
    realm = (StructOfQZRealmBase *)FindRealm(RealmID);
    if (realm == NULL)
        return VS_FALSE;
    realm->ExecuteStage = QZREALM_STAGE_EXECUTING;
    return VS_TRUE;
}

static VS_INT32 OutputCount(StructOfQZCellBase *cell)
{
    VS_INT32 Count = 0;
    for (void *Out = SRV->QueryFirst(&cell->OutputQueue); Out != NULL; Out = SRV->QueryNext(Out))
        Count += Tarvex_ScheduleProc_GetItemNumber(&((StructOfQZDataOutputContainer *)Out)->QZData);
    return Count;
}

// A cell holds more output than its limit (below): the realm is asked.
// FALSE.
static TRELK_COLD VS_BOOL OutputOverLimit(VS_UUID *RealmID, VS_UUID *CellID, StructOfQZRealmBase *realm,
                                          StructOfQZCellBase *cell, VS_INT32 Limit)
{
    SRV->LuaPushObject(cell);
    VS_INT32 Outcome = TrelkSched_CallRealm(realm, "OnMoreUnAllocatedData", 1, 1,
                                            "cell calls the function OnMoreUnAllocatedData failed");
    VS_INT32 Answer = Outcome == TRELK_CALL_OK ? SRV->LuaToInt(-1) : 0;
    SRV->LuaPop(1);
    realm = (StructOfQZRealmBase *)FindRealm(RealmID);
    cell = TRELK_FIND(StructOfQZCellBase, *CellID);
    if (realm == NULL || cell == NULL)
        return VS_FALSE;
    if (Answer == 1) {
        QZRealmBase_IncreaseMaxUnAllocatedData_ForQZCell(realm, cell);
        return VS_FALSE;
    }
    QZRealmBase_RaiseException(realm, TRELK_ALARM_WARN, QUEL_TRELK_MODULENAME, 0,
                               "Cell[%s] create more output data larger than [%d], it's running is killed",
                               Trelk_Name(cell), Limit);
    // The report ran a script.
    cell = TRELK_FIND(StructOfQZCellBase, *CellID);
    if (cell != NULL)
        cell->IsReady = VS_FALSE;
    return VS_FALSE;
}

// A cell that holds too much output is stopped unless the realm raises its
// limit. Realm and cell are the ones of the IDs when the caller knows that
// nothing ran since it found them, else NULL. TRUE when nothing ran and the
// realm was found: it is then the one the caller gave or left to find.
static VS_BOOL OutputCheck(VS_UUID *RealmID, VS_UUID *CellID, StructOfQZRealmBase *realm, StructOfQZCellBase *cell)
{
    if (realm == NULL || cell == NULL) {
        realm = (StructOfQZRealmBase *)FindRealm(RealmID);
        cell = TRELK_FIND(StructOfQZCellBase, *CellID);
    }
    if (realm == NULL || cell == NULL)
        return VS_FALSE;
    VS_INT32 Limit = QZRealmBase_GetMaxUnAllocatedData_ForQZCell(realm, cell);
    if (OutputCount(cell) < Limit)
        return VS_TRUE;
    return OutputOverLimit(RealmID, CellID, realm, cell, Limit);
}

// The cell's "Execute" (below) through the call by name, on the three
// arguments pushed.
static TRELK_NOINLINE VS_BOOL CallByName(VS_UUID *CellID, StructOfQZCellBase *cell, VS_INT32 *Code)
{
    ClassOfXRQInterface *Srv = SRV;
    VS_BOOL Called = Trelk_ExecNameScript(cell, "Execute", 3, 1);
    if (Trelk_ShutdownFreeing()) {
        // The call's result is dropped and nothing else is touched.
        Srv->LuaPop(1);
        return VS_FALSE;
    }
    if (!Called || QZProcChain_IsExecNameScriptError(TrelkSched_Find(CellID), "calls the function Execute failed")) {
        SRV->LuaPop(1);
        return VS_FALSE;
    }
    *Code = TrelkSched_ResultCode();
    SRV->LuaPop(1);
    return VS_TRUE;
}

// The cell's "Execute" with the realm, the cell and nil; FALSE when it gave
// no answer (none found, a script error reported, the module shutting down),
// else its code in *Code. The cell class's own default, when no script
// function replaces it, runs straight from here: the same body, arguments
// and answer, and the last error read as after the call by name.
static VS_BOOL CallExecute(VS_UUID *CellID, StructOfQZRealmBase *realm, StructOfQZCellBase *cell, VS_INT32 *Code)
{
    // The arguments are script values while the step runs, as in the call by
    // name: they hold the realm and the cell for as long.
    SRV->LuaPushObject(realm);
    SRV->LuaPushObject(cell);
    SRV->LuaPushNil();
    SRV->GetLastError();
    ClassOfXRQInterface *Srv = SRV;
    if (Trelk_RunsOwnDefault(cell, "Execute", QZCellBaseClass)) {
        Trelk_NoteScriptCall();
        *Code = TrelkCell_ExecuteDefault(cell, realm);
        // A body of the cell waited on another thread while the module shut
        // down (or began to free it): nothing else is touched.
        Srv->LuaPop(3);
        if (Trelk_ShutdownFreeing())
            return VS_FALSE;
        // A call by name that ran leaves no error to read.
        SRV->GetLastError();
        return VS_TRUE;
    }
    return CallByName(CellID, cell, Code);
}

// Runs one cell's "Execute"; TRUE when the step changed something. Realm
// and Cell are the objects of the IDs, just found. *Still is the realm when
// the step found it and ran nothing after, else NULL (the caller finds it).
static VS_BOOL StepCell(VS_UUID *RealmID, VS_UUID *CellID, StructOfQZRealmBase *realm, void *Cell,
                        StructOfQZRealmBase **Still)
{
    *Still = NULL;
    if (!TrelkSched_IsCell(Cell) || !((StructOfQZCellBase *)Cell)->IsReady)
        return VS_FALSE;
    StructOfQZCellBase *cell = (StructOfQZCellBase *)Cell;
    if (cell->IsSuspend) {
        TrelkIdle_Waits(0);
        return VS_TRUE;
    }
    if (cell->NextRunTick != 0 && cell->NextRunTick > TrelkSched_NowMs()) {
        TrelkIdle_Waits(cell->NextRunTick);
        return VS_TRUE;
    }
    cell->NextRunTick = 0;
    VS_INT32 Code;
    if (!CallExecute(CellID, realm, cell, &Code))
        return VS_FALSE;
    realm = (StructOfQZRealmBase *)FindRealm(RealmID);
    cell = TRELK_FIND(StructOfQZCellBase, *CellID);
    if (realm == NULL || cell == NULL)
        return VS_FALSE;
    // A cell step that only found its procs waiting, run by the cell's own
    // Execute (no script of the cell's type), ran no script code.
    if (Code == 4 && TrelkIdle_OnlyWaited() && SRV->LuaIsFunctionDefined(cell, "Execute", VS_TRUE) == QZCellBaseClass)
        TrelkIdle_QuietCall();
    else
        TrelkIdle_Progress();
    if (Code <= 0 || Code == 2 || Code == 3) {
        QZRealmBase_ResetSingleCell_Internal(realm, cell, Code == 0 ? VS_TRUE : VS_FALSE);
        return VS_FALSE;
    }
    if (Code == 1) {
        cell->IsSuspend = VS_TRUE;
        QZRealmBase_RaiseException(realm, TRELK_ALARM_WARN, QUEL_TRELK_MODULENAME, 0, "Cell[%s] is suspend",
                                   Trelk_Name(cell));
        // The report ran a script.
        realm = NULL;
        cell = NULL;
    } else
        cell->NextRunTick = Code == 4 ? 0 : TrelkSched_NowMs() + Code - 4;
    if (OutputCheck(RealmID, CellID, realm, cell))
        *Still = realm;
    return VS_TRUE;
}

// Frame data of the step: the env data stamped above the watermark (0 from
// the cycle's opening on, so data earlier cycles left join too), each one
// once. Data handed back from a cell keep the stamp of the step that
// made them, so what is new to the frame is told by identity among the
// cycle's data, not by the stamp of the last step; the realm's index hands
// over only what arrived since the last look. FALSE when it made no new
// frame: nothing ran then.
static VS_BOOL StepFrame(StructOfQZRealmBase *realm)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(realm);
    if (LocalBuf == NULL)
        return VS_FALSE;
    StructOfQZRealmFrameData *Frame = LocalBuf->QZRealmFrameDataInst;
    VS_BOOL Made = VS_FALSE;
    if (Frame == NULL) {
        Frame = NewFrame(realm);
        Made = VS_TRUE;
    }
    if (Frame == NULL)
        return Made;
    TrelkVector<void *> Members;
    QZRealmBase_EnvFrameStep_Internal(realm, Frame, Frame->DataBuf, LocalBuf->LastScheduleTickCountWithFrameData,
                                      Members);
    if (!Members.empty())
        TrelkIdle_Progress();
    for (void *Data : Members)
        AppendToFrame(Frame, Data);
    LocalBuf->QZRealmFrameDataInst = Frame;
    return Made;
}

// ---------------------------------------------------------------------------
// Trimming of active objects
// ---------------------------------------------------------------------------
// FALSE when there was nothing to trim: nothing ran then.
static VS_BOOL TrimActiveObjects(StructOfQZRealmBase *realm)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(realm);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return VS_FALSE;
    VS_ULONG Count = LocalBuf->ActiveRealmObjectCount;
    VS_INT32 Length = QZRealmBase_GetActiveLength(realm);
    if (Length < 0)
        Length = 0;
    if (Count <= (VS_ULONG)Length)
        return VS_FALSE;
    // The least recently activated first, by (low word, high word,
    // sequence) of the stamp, from the realm's order of its records.
    TrelkVector<VS_UUID> Oldest;
    QZRealmBase_ActiveOldest_Internal(realm, Count - (VS_ULONG)Length, Oldest);
    VS_UUID RealmID = SRV->GetID(realm);
    // The objects to let go of, by ID: each is found again when its turn
    // comes.
    size_t Listed = 0;
    // The realm is found again only after something ran.
    VS_BOOL Ran = VS_FALSE;
    for (VS_UUID &ID : Oldest) {
        // A report runs the realm's exception script, which may free it.
        if (Ran) {
            realm = (StructOfQZRealmBase *)FindRealm(&RealmID);
            if (realm == NULL)
                break;
            Ran = VS_FALSE;
        }
        void *Object = SRV->GetObject(&ID);
        if (Object == NULL) {
            QZRealmBase_RaiseException(realm, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0,
                                       "Realm[%s] active object is not found", Trelk_Name(realm));
            // A record whose object is gone would stay for ever. The report
            // ran a script.
            realm = (StructOfQZRealmBase *)FindRealm(&RealmID);
            if (realm == NULL)
                break;
            QZRealmBase_DeactiveDataByID_Internal(realm, &ID);
            Ran = VS_TRUE;
            continue;
        }
        Oldest[Listed++] = ID;
    }
    for (size_t i = 0; i < Listed && realm != NULL; i++) {
        // Letting go of an object runs its scripts, which may free the realm.
        if (Ran)
            realm = (StructOfQZRealmBase *)FindRealm(&RealmID);
        void *Object = SRV->GetObject(&Oldest[i]);
        if (realm != NULL && Object != NULL) {
            QZRealmBase_DeactiveKey_Internal(realm, Object, &Oldest[i]);
            Ran = VS_TRUE;
        }
    }
    return VS_TRUE;
}

// ---------------------------------------------------------------------------
// End of a cycle
// ---------------------------------------------------------------------------
static TRELK_COLD VS_INT32 EndCycle(VS_UUID *RealmID)
{
    StructOfQZRealmBase *realm = (StructOfQZRealmBase *)FindRealm(RealmID);
    if (realm == NULL)
        return 1;
    realm->ExecuteStage = QZREALM_STAGE_FINISHED;
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(realm);
    StructOfQZRealmFrameData *Frame = LocalBuf != NULL ? LocalBuf->QZRealmFrameDataInst : NULL;
    if (LocalBuf != NULL && Frame != NULL && Frame->DataBuf != NULL) {
        // Asked per member: the outside list is looked up, not walked.
        VS_PARAPKGPTR Predict = Trelk_GetParaPkgInterface(__LINE__);
        for (VS_INT32 i = 0; i < Frame->DataBuf->GetNumber(); i++) {
            void *Data = Frame->DataBuf->GetObject(i);
            if (TrelkSched_IsData(Data) && !QZRealmBase_DataFromOutSide_Internal(realm, (StructOfQZDataBase *)Data))
                Predict->InsertObject(Predict->GetNumber(), Data);
        }
        CutTo(Predict, HistoryLength(realm));
        if (LocalBuf->PredictFramePackage != NULL)
            LocalBuf->PredictFramePackage->Release();
        LocalBuf->PredictFramePackage = Predict;
    }
    VS_BOOL Shown = VS_FALSE;
    VS_UUID FrameID = Frame != NULL ? SRV->GetID(Frame) : VS_UUID{};
    if (realm->CreateFrameData) {
        if (Frame != NULL && Frame->DataBuf != NULL && Frame->DataBuf->GetNumber() > 0) {
            Shown = VS_TRUE;
            // The frame is held by the realm's buffer while the script runs;
            // the event has no result, so nothing is left to pop.
            SRV->LuaPushObject(Frame);
            SRV->GetLastError();
            QZRealmBase_ExecNameScript(realm, "OnFrameData", 1, 0);
            realm = (StructOfQZRealmBase *)FindRealm(RealmID);
            if (realm == NULL)
                return 1;
        }
        // Letting go of a datum runs its scripts, which may free the realm.
        for (void *Data = SRV->QueryFirst(&realm->EnvDataQueue); Data != NULL;) {
            if (QZRealmBase_EnvTakeGivenByOther_Internal(realm, Data)) {
                // Another thread gave it while the cycle ran: no cell got
                // it, and nothing runs it after this.
                QZRealmBase_RaiseException(realm, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0,
                                           "[%s:%s]'s cycle releases env data [%s:%s] unrun, it was added from "
                                           "another thread while the cycle ran",
                                           Trelk_IDText(realm), Trelk_Name(realm), Trelk_IDText(Data),
                                           Trelk_Name(Data));
                // The report ran a script, which may have freed the realm or
                // taken the datum.
                realm = (StructOfQZRealmBase *)FindRealm(RealmID);
                if (realm == NULL)
                    return 1;
                Data = SRV->QueryFirst(&realm->EnvDataQueue);
                continue;
            }
            QZRealmBase_EnvLeft_Internal(realm, Data);
            TrelkSched_Drop(Data);
            realm = (StructOfQZRealmBase *)FindRealm(RealmID);
            if (realm == NULL)
                return 1;
            Data = SRV->QueryFirst(&realm->EnvDataQueue);
        }
    }
    LocalBuf = QZRealmBase_GetLocalBuf_Internal(realm);
    if (LocalBuf != NULL && LocalBuf->QZRealmFrameDataInst != NULL) {
        // The script it was shown to may have freed the frame.
        void *Current = Trelk_IsZeroID(&FrameID) ? NULL : SRV->GetObject(&FrameID);
        if (Current == LocalBuf->QZRealmFrameDataInst) {
            // A frame no script was shown is freed here: the host collects
            // only objects a script once held.
            if (Shown)
                SRV->UnLockGC(Current);
            else
                SRV->FreeObject(Current);
        }
        LocalBuf->QZRealmFrameDataInst = NULL;
    }
    return 1;
}

static VS_INT32 Step(StructOfQZRealmBase *realm, VS_UUID RealmID, VS_BOOL *AnyActionHappen)
{
    if (realm->ExecuteStage == QZREALM_STAGE_FINISHED)
        realm->ExecuteStage = QZREALM_STAGE_NOTSTARTED;
    else if (realm->ExecuteStage == QZREALM_STAGE_IDLE) {
        TrelkSched_CallRealm(realm, "OnStopIdle", 0, 0, "calls the function OnStopIdle failed");
        realm = (StructOfQZRealmBase *)FindRealm(&RealmID);
        if (realm == NULL)
            return 1;
        realm->ExecuteStage = QZREALM_STAGE_NOTSTARTED;
    }
    if (realm->ExecuteStage == QZREALM_STAGE_NOTSTARTED) {
        TrelkIdle_Progress();
        if (!OpenCycle(realm, &RealmID))
            return 1;
        realm = (StructOfQZRealmBase *)FindRealm(&RealmID);
    }
    VS_BOOL Changed = VS_FALSE;
    // A script may write the tick; at the largest value it stays there, as
    // no later stamp can be larger.
    if (realm->ScheduleTickCount < INT64_MAX)
        realm->ScheduleTickCount++;
    realm->DataSequenceIndex = 0;
    // The cells of the queue as the step meets them (sched_stepcells.cpp),
    // by ID: a cell may leave the queue, or be freed, while another one
    // runs. The object after a cell is fetched before the cell's step and
    // found again after it. A cell that is not ready is passed over as its
    // step would pass it; while no cell has been freed, its record is read
    // where it was found, so the cells that wait cost the step no look-up.
    TrelkCellWalk Walk;
    TrelkSched_WalkBegin(&Walk, realm);
    OBJECTATTRIBUTEINDEX CellQueue = Trelk_ClassAttrIndex(QZRealmBaseClass, "QZCellQueue");
    VS_UUID CellID;
    while (realm != NULL && TrelkSched_WalkNext(&Walk, &CellID)) {
        void *Cell = SRV->GetObject(&CellID);
        if (Cell == NULL || SRV->GetParent(Cell) != realm || SRV->GetIndex(Cell) != CellQueue)
            continue;
        TrelkSched_WalkFetch(&Walk, realm);
        StructOfQZRealmBase *Still;
        if (StepCell(&RealmID, &CellID, realm, Cell, &Still))
            Changed = VS_TRUE;
        // The step ran scripts, which may have freed the realm.
        realm = Still != NULL ? Still : (StructOfQZRealmBase *)FindRealm(&RealmID);
        if (realm != NULL)
            TrelkSched_WalkResume(&Walk, realm);
    }
    TrelkSched_WalkEnd(&Walk);
    // The realm as the walk last found it: nothing ran since.
    if (realm == NULL)
        return 1;
    // A new frame's creation may run scripts.
    if (StepFrame(realm)) {
        realm = (StructOfQZRealmBase *)FindRealm(&RealmID);
        if (realm == NULL)
            return 1;
    }
    if (TrimActiveObjects(realm)) {
        TrelkIdle_Progress();
        realm = (StructOfQZRealmBase *)FindRealm(&RealmID);
        if (realm == NULL)
            return 1;
    }
    if (Changed && AnyActionHappen != NULL)
        *AnyActionHappen = VS_TRUE;
    if (!Changed) {
        VS_INT32 Outcome = TrelkSched_CallRealm(realm, "OnAfterExecute", 0, 1, "calls the function OnAfterExecute failed");
        if (Outcome == TRELK_CALL_OK && SRV->LuaToBool(-1))
            Changed = VS_TRUE;
        SRV->LuaPop(1);
    }
    if (Changed)
        return 0;
    return EndCycle(&RealmID);
}

// A reset a body asked for while the step ran is made once no body of the
// realm runs (a worker's may still): the cycle starts again, as a reset made
// at once would have it.
static VS_INT32 BodyReset(VS_UUID *RealmID, VS_INT32 Ended)
{
    StructOfQZRealmBase *realm = (StructOfQZRealmBase *)FindRealm(RealmID);
    if (realm == NULL || Trelk_Threads_AnyBodyOf(RealmID) || !QZRealmBase_EnvTakeBodyReset_Internal(realm))
        return Ended;
    TrelkIdle_Progress();
    QZRealmBase_Reset_Internal(realm, VS_TRUE);
    realm = (StructOfQZRealmBase *)FindRealm(RealmID);
    if (realm == NULL)
        return 1;
    realm->ExecuteStage = QZREALM_STAGE_NOTSTARTED;
    return 0;
}

VS_INT32 Tarvex_ScheduleRealm(StructOfQZRealmBase *realm, VS_BOOL *AnyActionHappen)
{
    // Until this step has ended, no step of this thread has only waited.
    VS_INT64 Due;
    TrelkIdle_LastStep(&Due);
    if (realm == NULL)
        return 1;
    if (!Trelk_ModuleThere()) {
        realm->ExecuteStage = QZREALM_STAGE_FINISHED;
        return 1;
    }
    // Shutdown frees the module under this thread: the realm's record may
    // be half freed already.
    if (Trelk_ShutdownFreeing())
        return 1;
    // The thread drives the realm while the step runs: the module's thread
    // registry refuses a second driver and makes shutdown wait for the step.
    // A step of a realm that another thread steps or holds does not run: the
    // caller is made to wait a moment, with the locks given up, and finds
    // the cycle not ended.
    VS_UUID RealmID = SRV->GetID(realm);
    TrelkThreadMark Mark;
    if (!Trelk_Threads_TryDrive(&Mark, &RealmID, TRELK_MARK_STEP)) {
        Trelk_UnlockForWait();
        vs_thread_sleep(1);
        return Trelk_RelockAfterWait() ? 0 : 1;
    }
    // The step's ledger tells the driver whether the step only waited.
    TrelkIdleLedger Outer;
    TrelkIdle_StepBegin(&Outer);
    VS_INT32 Ended = Step(realm, RealmID, AnyActionHappen);
    if (Ended != 0)
        TrelkIdle_Progress();
    Ended = BodyReset(&RealmID, Ended);
    TrelkIdle_StepEnd(&Outer);
    Trelk_Threads_Leave(&Mark);
    return Ended;
}
