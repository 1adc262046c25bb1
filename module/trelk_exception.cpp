// Exception reporting and script call-out: every message of the module and
// every script hook it calls by name goes through here.
#include "quel_trelk.h"
#include "trelk_helpers.h"
#include "trelk_idle.h"
#include "trelk_bind.h"
#include "trelk_upcalls.h"

#include <atomic>
#include <cstdio>
#include <cstring>

// Each thread formats into its own copy, so that a worker's report cannot be
// overwritten half-way by another thread's.
thread_local VS_CHAR VSAlarmTextTempBuf[VSALARMTEXTTEMPBUF_SIZE];

namespace {

const VS_CHAR *const LimitEventNames[] = {"OnMoreUnAllocatedData", "OnLongLoop", "OnLongSuspend", "OnInputInvalid",
                                          "OnLongSourceData"};

bool IsLimitEvent(const VS_CHAR *ScriptName) {
    for (const VS_CHAR *Name : LimitEventNames) {
        if (strcmp(Name, ScriptName) == 0)
            return true;
    }
    return false;
}

// Calls ScriptName on the stub with Object in front of the caller's nArgs
// arguments.
VS_BOOL ExecOnStub(void *Stub, void *Object, const VS_CHAR *ScriptName, VS_INT32 nArgs, VS_INT32 nOutArgs) {
    ClassOfXRQInterface *XRQ = QZObject_XRQInterface;
    XRQ->LuaPushObject(Object);
    if (nArgs > 0)
        XRQ->LuaInsert(-(nArgs + 1));
    return XRQ->ExecNameScript(Stub, ScriptName, nArgs + 1, nOutArgs);
}

} // namespace

// Workers call scripts too: the count is shared.
static std::atomic<uint64_t> ScriptCount{0};

uint64_t Trelk_ScriptSerial() { return ScriptCount.load(std::memory_order_relaxed); }

void Trelk_NoteScriptCall() { ScriptCount.fetch_add(1, std::memory_order_relaxed); }

static std::atomic<uint64_t> CellQueueEntries{0};

uint64_t Trelk_CellQueueEntries() { return CellQueueEntries.load(std::memory_order_relaxed); }

void Trelk_NoteCellQueueEntry() { CellQueueEntries.fetch_add(1, std::memory_order_relaxed); }

static std::atomic<uint64_t> CellReadyMarks{0};

uint64_t Trelk_CellReadyMarks() { return CellReadyMarks.load(std::memory_order_relaxed); }

void Trelk_NoteCellReady() { CellReadyMarks.fetch_add(1, std::memory_order_relaxed); }

VS_BOOL Trelk_ExecNameScript(void *Object, const VS_CHAR *ScriptName, VS_INT32 nArgs, VS_INT32 nOutArgs) {
    Trelk_NoteScriptCall();
    return QZObject_XRQInterface->ExecNameScript(Object, ScriptName, nArgs, nOutArgs);
}

// ---------------------------------------------------------------------------
// The module's own defaults, called without the script round trip
// ---------------------------------------------------------------------------
// A function a script sets on a class object itself is found on the same
// object as the module's default: the class's write hook notes any script
// write of a name there, and from then on the defaults of the class go
// through the script call for good.
static std::atomic<bool> CellClassWritten{false};
static std::atomic<bool> RealmClassWritten{false};

// The realm events whose class default does nothing, from the realm's
// binding table.
static const VS_CHAR *RealmNoOps[24];
static int RealmNoOpCount = 0;

// Collection points free only on the thread that started the host, and not
// while a call by name runs: on that thread, whatever runs inside a default
// called straight runs in calls by name of its own or in module code holding
// the locks, so nothing is freed that the call by name would have kept.
static std::atomic<VS_THREADID> StartThread{0};

static VS_BOOL OnCellClassWrite(void *, void *, VS_CHAR *, VS_INT32, VS_UWORD) {
    CellClassWritten.store(true, std::memory_order_relaxed);
    return VS_FALSE;
}

static VS_BOOL OnRealmClassWrite(void *, void *, VS_CHAR *, VS_INT32, VS_UWORD) {
    RealmClassWritten.store(true, std::memory_order_relaxed);
    return VS_FALSE;
}

void Trelk_WatchDefaults() {
    CellClassWritten.store(false, std::memory_order_relaxed);
    RealmClassWritten.store(false, std::memory_order_relaxed);
    StartThread.store(vs_thread_currentid(), std::memory_order_relaxed);
    RealmNoOpCount = 0;
    for (const StructOfTrelkLuaFuncEntry *Func = QZRealmBase_LuaFuncTable; Func->Name != nullptr; Func++) {
        if (Func->Func == QZRealmBase_OnDoNothing && RealmNoOpCount < (int)(sizeof RealmNoOps / sizeof RealmNoOps[0]))
            RealmNoOps[RealmNoOpCount++] = Func->Name;
    }
    ClassOfXRQInterface *XRQ = QZObject_XRQInterface;
    if (XRQ == nullptr)
        return;
    if (QZCellBaseClass != nullptr)
        XRQ->RegLuaSetValueFunc(QZCellBaseClass, OnCellClassWrite, 0);
    if (QZRealmBaseClass != nullptr)
        XRQ->RegLuaSetValueFunc(QZRealmBaseClass, OnRealmClassWrite, 0);
}

static bool IsRealmNoOp(const VS_CHAR *ScriptName) {
    if (RealmClassWritten.load(std::memory_order_relaxed))
        return false;
    for (int i = 0; i < RealmNoOpCount; i++) {
        if (strcmp(RealmNoOps[i], ScriptName) == 0)
            return true;
    }
    return false;
}

// What the call by name of a default that does nothing leaves: its arguments
// taken, nRes nils, no error.
static VS_BOOL SkipNoOp(ClassOfXRQInterface *XRQ, VS_INT32 nArgs, VS_INT32 nOutArgs) {
    VS_INT32 Top = XRQ->LuaGetTop();
    if (nArgs > Top)
        nArgs = Top;
    if (nArgs > 0)
        XRQ->LuaPop(nArgs);
    for (VS_INT32 i = 0; i < nOutArgs; i++)
        XRQ->LuaPushNil();
    XRQ->GetLastError();
    return VS_TRUE;
}

VS_BOOL Trelk_RunsOwnDefault(void *Object, const VS_CHAR *Name, void *Class) {
    if (Class != QZCellBaseClass || CellClassWritten.load(std::memory_order_relaxed) ||
        vs_thread_currentid() != StartThread.load(std::memory_order_relaxed))
        return VS_FALSE;
    return QZObject_XRQInterface->LuaIsFunctionDefined(Object, Name, VS_TRUE) == Class ? VS_TRUE : VS_FALSE;
}

void *Trelk_GetRealmStubObject() {
    if (QZObject_XRQInterface == nullptr || Trelk_IsZeroID(&QZRealmStubObjectID))
        return nullptr;
    return QZObject_XRQInterface->GetObject(&QZRealmStubObjectID);
}

// Set on a thread while the stub's "OnException" runs there. A report made
// meanwhile (by what the handler calls) goes to the host's error report: the
// handler would otherwise be called for it again, and again for whatever that
// call reports, without end.
static thread_local bool InStubOnException = false;

void QZRealmBase_RaiseExceptionV(void *, VS_INT32 AlarmLevel, const VS_CHAR *, VS_INT32, const VS_CHAR *format,
                                 va_list args) {
    ClassOfXRQInterface *XRQ = QZObject_XRQInterface;
    // A step that reports does more than wait.
    TrelkIdle_Progress();
    if (format == nullptr)
        format = "";
    vs_string_vsnprintf(VSAlarmTextTempBuf, VSALARMTEXTTEMPBUF_SIZE, format, args);
    if (XRQ == nullptr) {
        // Before start-up or after shutdown nobody can take the report.
        return;
    }
    void *Stub = InStubOnException ? nullptr : Trelk_GetRealmStubObject();
    if (Stub != nullptr) {
        XRQ->LuaPushInt(AlarmLevel);
        XRQ->LuaPushString(VSAlarmTextTempBuf);
        XRQ->GetLastError();
        Trelk_NoteScriptCall();
        InStubOnException = true;
        VS_BOOL Called = XRQ->ExecNameScript(Stub, "OnException", 2, 0);
        InStubOnException = false;
        if (Called)
            return;
        XRQ->ProcessError(AlarmLevel, QUEL_TRELK_MODULENAME, 0, "%s", "calls the function OnException failed");
        return;
    }
    // The finished text is handed on as text, never as a format again.
    XRQ->ProcessError(AlarmLevel, QUEL_TRELK_MODULENAME, 0, "%s", VSAlarmTextTempBuf);
}

void QZRealmBase_RaiseException(void *RefObject, VS_INT32 AlarmLevel, const VS_CHAR *SourceName, VS_INT32 LineIndex,
                                const VS_CHAR *format, ...) {
    va_list args;
    va_start(args, format);
    QZRealmBase_RaiseExceptionV(RefObject, AlarmLevel, SourceName, LineIndex, format, args);
    va_end(args);
}

VS_BOOL QZRealmBase_EventRunsNothing(void *Object, const VS_CHAR *ScriptName) {
    ClassOfXRQInterface *XRQ = QZObject_XRQInterface;
    if (XRQ == nullptr || ScriptName == nullptr || !IsRealmNoOp(ScriptName))
        return VS_FALSE;
    void *Stub = Trelk_GetRealmStubObject();
    if (Stub != nullptr && IsLimitEvent(ScriptName))
        return VS_FALSE;
    if (XRQ->LuaIsFunctionDefined(Object, ScriptName, VS_TRUE) != QZRealmBaseClass)
        return VS_FALSE;
    return Stub == nullptr || XRQ->LuaIsFunctionDefined(Stub, ScriptName, VS_TRUE) == nullptr ? VS_TRUE : VS_FALSE;
}

VS_BOOL QZRealmBase_ExecNameScript(void *Object, const VS_CHAR *ScriptName, VS_INT32 nArgs, VS_INT32 nOutArgs) {
    ClassOfXRQInterface *XRQ = QZObject_XRQInterface;
    if (XRQ == nullptr)
        return VS_FALSE;
    Trelk_NoteScriptCall();
    // Without a name the host refuses the call but still takes the caller's
    // arguments off the stack, as it does for any call that cannot be made.
    if (ScriptName == nullptr)
        return XRQ->ExecNameScript(Object, ScriptName, nArgs, nOutArgs);
    // The realm class's own event that does nothing runs nothing.
    if (QZRealmBase_EventRunsNothing(Object, ScriptName))
        return SkipNoOp(XRQ, nArgs, nOutArgs);
    void *Stub = Trelk_GetRealmStubObject();
    if (Stub == nullptr)
        return XRQ->ExecNameScript(Object, ScriptName, nArgs, nOutArgs);
    if (IsLimitEvent(ScriptName))
        return ExecOnStub(Stub, Object, ScriptName, nArgs, nOutArgs);
    // The stub's own answer wins over the realm class's default.
    if (XRQ->LuaIsFunctionDefined(Object, ScriptName, VS_TRUE) == QZRealmBaseClass &&
        XRQ->LuaIsFunctionDefined(Stub, ScriptName, VS_TRUE) != nullptr)
        return ExecOnStub(Stub, Object, ScriptName, nArgs, nOutArgs);
    return XRQ->ExecNameScript(Object, ScriptName, nArgs, nOutArgs);
}

VS_BOOL QZProcChain_IsExecNameScriptError(void *Object, const VS_CHAR *Info) {
    ClassOfXRQInterface *XRQ = QZObject_XRQInterface;
    if (XRQ == nullptr)
        return VS_FALSE;
    VS_INT32 Error = XRQ->GetLastError();
    if (Error < 1 || Error > 4)
        return VS_FALSE;
    VS_ULONG LineIndex = 0;
    const VS_CHAR *SourceName = nullptr;
    const VS_CHAR *Text = XRQ->GetLastErrorInfo(&LineIndex, &SourceName);
    if (Text == nullptr)
        return VS_TRUE;
    if (SourceName == nullptr)
        SourceName = "";
    if (Object == nullptr) {
        if (Info != nullptr)
            QZRealmBase_RaiseException(nullptr, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0, "%s{[%s:%d]%s}", Info,
                                       SourceName, (VS_INT32)LineIndex, Text);
        else
            QZRealmBase_RaiseException(nullptr, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0, "[%s:%d]%s", SourceName,
                                       (VS_INT32)LineIndex, Text);
    } else {
        const VS_CHAR *Name = XRQ->GetName(Object);
        if (Name == nullptr)
            Name = "";
        if (Info != nullptr)
            QZRealmBase_RaiseException(nullptr, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0, "[%s] %s{[%s:%d]%s}",
                                       Name, Info, SourceName, (VS_INT32)LineIndex, Text);
        else
            QZRealmBase_RaiseException(nullptr, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0, "%s{[%s:%d]%s}", Name,
                                       SourceName, (VS_INT32)LineIndex, Text);
    }
    return VS_TRUE;
}

void QZExceptHandler(VS_CHAR *ErrorInfo) {
    fprintf(stdout, "%s\n", ErrorInfo != nullptr ? ErrorInfo : "");
    fflush(stdout);
}
