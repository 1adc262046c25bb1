// Loading saved procs and chains. The checks run over a whole record before
// anything is made and stop at the first fault with one report; the loaders
// then build in saved order, so that queues come back in the order they were
// written.
#include "trelk_realm_internal.h"
#include "trelk_proc_internal.h"

#include "trelk_alloc.h"

#include <cstdio>
#include <cstring>

// Checks saved proc and chain records, held as parameter packages, against the live classes, then
// builds new procs, chains and queue containers from them. The check functions recurse from a proc
// into its child chains and back into their procs, and report the first mismatch through
// LoadFailed. The loaders allocate objects, move each under its owner with ChangeParent and link a
// chain's procs through QZProcStart and QZProcNext. Saved ObjectID and rejoin texts are paired
// with the new objects in the QZProcRecord and NextQZProcRecord lists. Two thread-local states are
// shared: CheckDepth bounds the check recursion, and LoadChainContext stacks the chains being
// loaded so that a rejoin given by position can wait for its enclosing chain.
// QZRealmBase_Load_RefuseLoop frees a loaded set whose QZProcNext links loop back into an
// enclosing chain.
static const VS_CHAR *GetText(VS_PARAPKGPTR Pkg, const VS_CHAR *Key)
{
    return QZProcBase_OnSaveProc_GetPackageValueFromKey(Pkg, Key);
}

static VS_PARAPKGPTR GetList(VS_PARAPKGPTR Pkg, const VS_CHAR *Key)
{
    return QZProcBase_OnSaveProc_GetParaValueFromKey(Pkg, Key);
}

// TRELK_PRINTF(3, 4) marks Format as argument 3 and the variadic values as starting at 4, so the
// compiler can check each report's arguments against its format.
static void LoadFailed(void *RefObject, VS_INT32 Level, const VS_CHAR *Format, ...) TRELK_PRINTF(3, 4);

// Forwards to QZRealmBase_RaiseExceptionV with this module's name and code 0; the check functions
// pass NULL or the class being compared as RefObject.
static void LoadFailed(void *RefObject, VS_INT32 Level, const VS_CHAR *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    QZRealmBase_RaiseExceptionV(RefObject, Level, QUEL_TRELK_MODULENAME, 0, Format, Args);
    va_end(Args);
}

// Index of a scalar value of Key, -1 when absent.
static VS_INT32 ValueIndex(VS_PARAPKGPTR Pkg, const VS_CHAR *Key)
{
    // FindDict is only called on a non-NULL Pkg, and Pkg->GetNumber only runs when i >= 0, which
    // requires Pkg to be non-NULL.
    VS_INT32 i = Pkg != NULL ? Pkg->FindDict(Key) : -1;
    // A dictionary index that does not point at a stored value is treated the same as a missing
    // key.
    return i >= 0 && i < Pkg->GetNumber() ? i : -1;
}

// Returns Default when the key is missing. Inputs default IsMustExist to VS_TRUE here and in the
// loader, while outputs default it to VS_FALSE.
static VS_BOOL GetFlag(VS_PARAPKGPTR Pkg, const VS_CHAR *Key, VS_BOOL Default)
{
    VS_INT32 i = ValueIndex(Pkg, Key);
    return i >= 0 ? Pkg->GetBool(i) : Default;
}

// The package item i of a list, or NULL when it is none.
static VS_PARAPKGPTR ListItem(VS_PARAPKGPTR List, VS_INT32 i)
{
    // Items that are not packages, such as strings or numbers, give NULL so that checks can report
    // them and loaders can skip them.
    return List->GetType(i) == VSTYPE_PARAPKG ? List->GetParaPackage(i) : NULL;
}

// These are the only three kinds a chain's QZProcBase list may hold. Checks reject any other kind,
// and loaders skip it.
static VS_BOOL IsProcKind(const VS_CHAR *Type)
{
    return Type != NULL && (strcmp(Type, "QZProc") == 0 || strcmp(Type, "QZProcRemote") == 0 ||
                            strcmp(Type, "QZCell") == 0);
}

static void *FindClass(const VS_CHAR *Name)
{
    // A missing key yields a NULL name, and the lookup is skipped, so callers see "not found".
    return Name != NULL ? SRV->GetObjectEx(NULL, Name) : NULL;
}

// Records nest chains in procs in chains; a record nested deeper than any
// saved one can be is refused before it exhausts the stack.
static thread_local VS_INT32 CheckDepth = 0;

// Each CheckValid_QZProc call raises the count and every return path lowers it again. TooDeep is
// set once the count passes TRELK_SAVED_MAXDEPTH. Chains are not counted, only procs.
struct CheckDepthGuard {
    VS_BOOL TooDeep;
    CheckDepthGuard() { TooDeep = ++CheckDepth > TRELK_SAVED_MAXDEPTH ? VS_TRUE : VS_FALSE; }
    ~CheckDepthGuard() { --CheckDepth; }
};

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------
VS_BOOL QZRealmBase_CheckValid_Object(const VS_CHAR *ClassName)
{
    if (ClassName == NULL)
        ClassName = "";
    // The name is copied into a 256-byte buffer, and snprintf cuts longer names, so the space part
    // is taken from at most the first 255 characters.
    VS_CHAR Name[256];
    snprintf(Name, sizeof(Name), "%s", ClassName);
    // Only the first dot splits the name: "A.B.C" checks space "A" and then looks up the whole
    // "A.B.C" as the class.
    VS_CHAR *Dot = strchr(Name, '.');
    if (Dot != NULL) {
        *Dot = 0;
        // A name that starts with a dot, such as ".Foo", leaves an empty space name.
        if (Name[0] == 0) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, ObjectSpace name is empty");
            return VS_FALSE;
        }
        if (SRV->GetObjectEx(NULL, Name) == NULL) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, ObjectSpace [%s] is not found", Name);
            return VS_FALSE;
        }
    }
    // The whole name, not the shortened copy: a cut name could be another
    // class. An empty name would find any unnamed object.
    if (ClassName[0] == 0 || FindClass(ClassName) == NULL) {
        LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, ObjectClass [%s] is not found", ClassName);
        return VS_FALSE;
    }
    return VS_TRUE;
}

// A list of chain records under Key: each must be a package of Type
// "QZProcChain" that passes the chain check.
static VS_BOOL CheckChainList(VS_PARAPKGPTR Pkg, const VS_CHAR *Key, VS_BOOL IsStrictmatch)
{
    VS_PARAPKGPTR List = GetList(Pkg, Key);
    // A missing list passes: the loop never runs and VS_TRUE is returned.
    for (VS_INT32 i = 0; List != NULL && i < List->GetNumber(); i++) {
        VS_PARAPKGPTR Item = ListItem(List, i);
        if (Item == NULL) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, item[%d] of %s is invalid", i, Key);
            return VS_FALSE;
        }
        const VS_CHAR *Type = GetText(Item, "Type");
        if (Type == NULL) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, Type of item[%d] of %s is not found", i, Key);
            return VS_FALSE;
        }
        if (strcmp(Type, "QZProcChain") != 0) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, Type of item[%d] of %s is not supported", i, Key);
            return VS_FALSE;
        }
        // This recurses through the chain check, which comes back into CheckValid_QZProc for each
        // proc of the chain.
        if (!QZRealmBase_CheckValid_QZProcChain(Item, (VS_CHAR *)"QZProcChain", IsStrictmatch))
            return VS_FALSE;
    }
    return VS_TRUE;
}

// The kind of a record must fit its class: the loader reads and writes the
// remote or cell fields of the new object by the kind.
static VS_BOOL KindFitsClass(void *Class, const VS_CHAR *Type)
{
    // Only the remote and cell kinds constrain the class. A plain "QZProc" record, or a NULL kind,
    // fits any class.
    if (Type != NULL && strcmp(Type, "QZProcRemote") == 0)
        return Class == QZProcRemoteBaseClass || Trelk_IsInstOf(Class, QZProcRemoteBaseClass);
    if (Type != NULL && strcmp(Type, "QZCell") == 0)
        return Class == QZCellBaseClass || Trelk_IsInstOf(Class, QZCellBaseClass);
    return VS_TRUE;
}

// Checks each saved output's DataBaseName and its optional OriginalDataBaseName. With
// CompareWithClass set, it also requires a container in the class's OutputQueue that matches both
// names.
static VS_BOOL CheckOutputs(VS_PARAPKGPTR Pkg, StructOfQZProcBase *Class, VS_BOOL CompareWithClass)
{
    VS_PARAPKGPTR List = GetList(Pkg, "OutputQueue");
    for (VS_INT32 i = 0; List != NULL && i < List->GetNumber(); i++) {
        VS_PARAPKGPTR Item = ListItem(List, i);
        if (Item == NULL) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, item[%d] of OutputQueue is invalid", i);
            return VS_FALSE;
        }
        const VS_CHAR *Name = GetText(Item, "DataBaseName");
        const VS_CHAR *Original = GetText(Item, "OriginalDataBaseName");
        if (Name == NULL) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, no DataBaseName of OutputQueue is found from input");
            return VS_FALSE;
        }
        if (!QZRealmBase_CheckValid_Object(Name) || (Original != NULL && !QZRealmBase_CheckValid_Object(Original)))
            return VS_FALSE;
        if (!CompareWithClass)
            continue;
        StructOfQZDataOutputContainer *Found = NULL;
        // The search stops at the first container whose data class has that name, so when names
        // repeat in the class only the first one is compared.
        for (void *X = SRV->QueryFirst(&Class->OutputQueue); X != NULL && Found == NULL; X = SRV->QueryNext(X)) {
            void *DataClass = SRV->GetObject(&((StructOfQZDataOutputContainer *)X)->DataBaseID);
            if (DataClass != NULL && strcmp(Trelk_Name(DataClass), Name) == 0)
                Found = (StructOfQZDataOutputContainer *)X;
        }
        // For example, a record without OriginalDataBaseName fits only a container whose
        // OriginalDataBaseID is zero. A record naming "X" fits only a container whose nonzero
        // original ID resolves to a class named "X".
        VS_BOOL Fits = VS_FALSE;
        if (Found != NULL) {
            if (Original == NULL)
                Fits = Trelk_IsZeroID(&Found->OriginalDataBaseID);
            else if (!Trelk_IsZeroID(&Found->OriginalDataBaseID)) {
                void *OriginalClass = SRV->GetObject(&Found->OriginalDataBaseID);
                Fits = OriginalClass != NULL && strcmp(Trelk_Name(OriginalClass), Original) == 0;
            }
        }
        if (!Fits) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, OutputQueue is not same with it's class");
            return VS_FALSE;
        }
    }
    return VS_TRUE;
}

// InputQueueIndex is the item's position in the saved list. It is compared with the class's input
// at that same index, so saved inputs must keep the class's order.
VS_BOOL QZRealmBase_CheckValid_InputQueue(VS_INT32 InputQueueIndex, StructOfQZProcBase *QZProcClass,
                                          VS_PARAPKGPTR ParaPkg, VS_BOOL IsStrictmatch)
{
    const VS_CHAR *Name = GetText(ParaPkg, "DataBaseName");
    if (Name == NULL) {
        LoadFailed(QZProcClass, TRELK_ALARM_WARN, "Load object failed, no DataBaseName of InputQueue is found from input");
        return VS_FALSE;
    }
    if (!QZRealmBase_CheckValid_Object(Name))
        return VS_FALSE;
    // RequestNumber is required even when the class is not compared, because the loader reads it
    // into every container.
    VS_INT32 RequestIndex = ValueIndex(ParaPkg, "RequestNumber");
    if (RequestIndex < 0) {
        LoadFailed(QZProcClass, TRELK_ALARM_WARN,
                   "Load object failed, no RequestNumber of InputQueue is found from input");
        return VS_FALSE;
    }
    // The proc class objects declare no inputs: a record of one of them (a
    // base cell made around an appended chain, say) carries its own.
    if (QZProcClass == NULL || TrelkProc_IsProcClassObject(QZProcClass))
        return VS_TRUE;
    VS_INT32 RequestNumber = ParaPkg->GetInt(RequestIndex);
    VS_BOOL IsOnlyDirect = GetFlag(ParaPkg, "IsOnlyDirect", VS_FALSE);
    VS_BOOL IsSlave = GetFlag(ParaPkg, "IsSlave", VS_FALSE);
    VS_BOOL IsMustExist = GetFlag(ParaPkg, "IsMustExist", VS_TRUE);
    const VS_CHAR *ClassName = Trelk_Name(QZProcClass);
    StructOfQZDataInputContainer *Input = QZProcBase_GetInputByIndex_Internal(QZProcClass, InputQueueIndex);
    // RequestNumber is always compared. The three flags are compared only in strict mode, and as
    // truth values, so that 1 and 2 count as equal.
    if (Input == NULL || Input->RequestNumber != RequestNumber ||
        (IsStrictmatch && ((Input->IsOnlyDirect != 0) != (IsOnlyDirect != 0) || (Input->IsSlave != 0) != (IsSlave != 0) ||
                           (Input->IsMustExist != 0) != (IsMustExist != 0)))) {
        LoadFailed(QZProcClass, TRELK_ALARM_WARN, "Load object failed, InputQueue is not same with it's class [%s]",
                   ClassName);
        return VS_FALSE;
    }
    // The class input holds an ID, not a name. It is resolved and its name compared with the saved
    // DataBaseName.
    void *DataClass = SRV->GetObject(&Input->DataBaseID);
    if (DataClass == NULL) {
        LoadFailed(QZProcClass, TRELK_ALARM_WARN, "Load object failed, InputQueue[%s] is not same with it's class [%s][NULL]",
                   Name, ClassName);
        return VS_FALSE;
    }
    if (strcmp(Trelk_Name(DataClass), Name) != 0) {
        LoadFailed(QZProcClass, TRELK_ALARM_WARN, "Load object failed, InputQueue[%s] is not same with it's class [%s][%s]",
                   Name, ClassName, Trelk_Name(DataClass));
        return VS_FALSE;
    }
    return VS_TRUE;
}

// The checks run in this order: depth, class name, child chains, whether the class is a proc type,
// kind, inputs, outputs, and finally a cell's ProcChainQueue. Any failure stops the whole check.
VS_BOOL QZRealmBase_CheckValid_QZProc(VS_PARAPKGPTR QZProcPkg, VS_CHAR *Type, VS_BOOL IsStrictmatch)
{
    if (QZProcPkg == NULL)
        return VS_FALSE;
    // Declared before any return, so that every exit lowers CheckDepth again.
    CheckDepthGuard Depth;
    if (Depth.TooDeep) {
        LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, QZProcChain is nested too deep");
        return VS_FALSE;
    }
    const VS_CHAR *ClassName = GetText(QZProcPkg, "ClassName");
    if (ClassName == NULL) {
        LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, no ClassName is found from input");
        return VS_FALSE;
    }
    if (!QZRealmBase_CheckValid_Object(ClassName))
        return VS_FALSE;
    // Child chains are checked before the class is found to be a proc type, so a bad child is
    // reported first.
    if (!CheckChainList(QZProcPkg, "QZProcChild", IsStrictmatch))
        return VS_FALSE;
    // Only a proc type can be read as a proc record at all.
    void *Class = FindClass(ClassName);
    VS_BOOL IsClassObject = TrelkProc_IsProcClassObject(Class);
    // A proc class object passes as it is. Any other class must be a proc with IsType set; a plain
    // proc instance is refused.
    if (Class == NULL || (!IsClassObject && !(TrelkChain_IsProc(Class) && ((StructOfQZProcBase *)Class)->IsType))) {
        LoadFailed(NULL, TRELK_ALARM_ERROR, "Load object failed, process [%s] is not a type. Maybe error in some where",
                   ClassName);
        return VS_FALSE;
    }
    if (!KindFitsClass(Class, Type)) {
        LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, process [%s] is not of kind [%s]", ClassName,
                   Type != NULL ? Type : "");
        return VS_FALSE;
    }
    StructOfQZProcBase *ProcClass = (StructOfQZProcBase *)Class;
    VS_PARAPKGPTR Inputs = GetList(QZProcPkg, "InputQueue");
    for (VS_INT32 i = 0; Inputs != NULL && i < Inputs->GetNumber(); i++) {
        VS_PARAPKGPTR Item = ListItem(Inputs, i);
        if (Item == NULL) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, item[%d] of InputQueue is invalid", i);
            return VS_FALSE;
        }
        // Proc class objects pass NULL, so their inputs are checked only for an existing
        // DataBaseName and a RequestNumber.
        if (!QZRealmBase_CheckValid_InputQueue(i, IsClassObject ? NULL : ProcClass, Item, IsStrictmatch))
            return VS_FALSE;
    }
    // Outputs of proc class objects are checked for names only, not compared with the class.
    if (!CheckOutputs(QZProcPkg, ProcClass, !IsClassObject))
        return VS_FALSE;
    // ProcChainQueue is checked only for the QZCell kind, which is the only kind whose loader
    // reads it.
    if (Type != NULL && strcmp(Type, "QZCell") == 0 && !CheckChainList(QZProcPkg, "ProcChainQueue", IsStrictmatch))
        return VS_FALSE;
    return VS_TRUE;
}

// A chain record must have a QZProcBase list. An empty list passes, and its loader then makes a
// chain with no procs.
VS_BOOL QZRealmBase_CheckValid_QZProcChain(VS_PARAPKGPTR QZProcChainPkg, VS_CHAR *Type, VS_BOOL IsStrictmatch)
{
    (void)Type;
    VS_PARAPKGPTR List = GetList(QZProcChainPkg, "QZProcBase");
    if (List == NULL) {
        LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, no QZProcBase of QZProcChain is found from input");
        return VS_FALSE;
    }
    for (VS_INT32 i = 0; i < List->GetNumber(); i++) {
        VS_PARAPKGPTR Item = ListItem(List, i);
        if (Item == NULL) {
            LoadFailed(NULL, TRELK_ALARM_WARN, "Load object failed, item[%d] of QZProcBase is invalid", i);
            return VS_FALSE;
        }
        const VS_CHAR *ItemType = GetText(Item, "Type");
        if (ItemType == NULL) {
            LoadFailed(NULL, TRELK_ALARM_WARN,
                       "Load object failed, Type of item[%d] of QZProcBase is not found", i);
            return VS_FALSE;
        }
        if (!IsProcKind(ItemType)) {
            LoadFailed(NULL, TRELK_ALARM_WARN,
                       "Load object failed, Type of item[%d] of QZProcBase is not supported", i);
            return VS_FALSE;
        }
        // The kind has passed IsProcKind, and "QZProcRemote" is its longest value at 12
        // characters, so the 16-byte copy never cuts it. The copy gives the callee the writable
        // VS_CHAR * its signature takes.
        VS_CHAR Kind[16];
        snprintf(Kind, sizeof(Kind), "%s", ItemType);
        if (!QZRealmBase_CheckValid_QZProc(Item, Kind, IsStrictmatch))
            return VS_FALSE;
    }
    return VS_TRUE;
}

// ---------------------------------------------------------------------------
// Loaders
// ---------------------------------------------------------------------------
// The chains being loaded, innermost first. A child chain's last proc that
// names its rejoin proc by position (saved without object IDs) waits here
// until the enclosing chain has all its procs.
struct StructOfLoadChainContext {
    // Filled by procs of child chains nested in this chain's procs, as flat pairs: object at even
    // index, position at the next odd index.
    VS_PARAPKGPTR Pending; // pairs: the waiting proc, the position of its rejoin proc
    // The chain being loaded one level out, NULL at the outermost chain.
    StructOfLoadChainContext *Up;
};
// Points at the innermost chain being loaded. Each chain load pushes its own context and restores
// the previous one before it returns.
static thread_local StructOfLoadChainContext *LoadChainContext = NULL;

static const VS_CHAR PositionPrefix[] = "00000000-0000-0000-0000-";

// The position a rejoin text names, or -1 when it is an object ID.
static VS_INT32 RejoinPosition(const VS_CHAR *Text)
{
    // sizeof minus one drops the terminator, so only the prefix characters are compared.
    if (Text == NULL || strncmp(Text, PositionPrefix, sizeof(PositionPrefix) - 1) != 0)
        return -1;
    const VS_CHAR *Digits = Text + sizeof(PositionPrefix) - 1;
    // The position must be exactly 12 characters after the prefix; anything shorter or longer is
    // read as an object ID.
    if (strlen(Digits) != 12)
        return -1;
    unsigned Position = 0;
    for (const VS_CHAR *c = Digits; *c != 0; c++) {
        unsigned v = (*c >= '0' && *c <= '9') ? (unsigned)(*c - '0')
                     : (*c >= 'A' && *c <= 'F') ? (unsigned)(*c - 'A' + 10)
                     : (*c >= 'a' && *c <= 'f') ? (unsigned)(*c - 'a' + 10)
                                                : 16u;
        // Non-hex characters give 16 and are refused. The bound keeps Position * 16 + v within
        // 0x7FFFFFFF, so the result is never negative. For example, "000080000000" reaches
        // 0x8000000 after eleven digits and is refused on the twelfth.
        if (v > 15 || Position > 0x7FFFFFFu)
            return -1;
        Position = Position * 16 + v;
    }
    return (VS_INT32)Position;
}

// Appends a dictionary pairing the saved text with the new object. Nothing is appended when either
// the list or the text is NULL.
static void NoteFixUp(VS_PARAPKGPTR List, const VS_CHAR *ObjectID, void *Object)
{
    if (List == NULL || ObjectID == NULL)
        return;
    VS_PARAPKGPTR Entry = Trelk_GetParaPkgInterface(__LINE__);
    Entry->InsertStr(0, "ObjectID");
    Entry->InsertStr(1, ObjectID);
    Entry->InsertStr(2, "Object");
    Entry->InsertObject(3, Object);
    Entry->AsDict(VS_TRUE);
    List->InsertParaPackage(List->GetNumber(), Entry);
    Entry->Release();
}

// Fills one container from its saved record. Index is not set here; the caller sets it. A
// DataBaseName that does not resolve leaves DataBaseID as it was.
void QZRealmBase_Load_InputQueue(StructOfQZDataInputContainer *QZDataInputContainer, VS_PARAPKGPTR ParaPkg,
                                 VS_PARAPKGPTR NextQZProcRecord)
{
    StructOfQZDataInputContainer *In = QZDataInputContainer;
    if (In == NULL || ParaPkg == NULL)
        return;
    void *DataClass = FindClass(GetText(ParaPkg, "DataBaseName"));
    if (DataClass != NULL)
        In->DataBaseID = SRV->GetID(DataClass);
    VS_INT32 RequestIndex = ValueIndex(ParaPkg, "RequestNumber");
    if (RequestIndex >= 0)
        In->RequestNumber = ParaPkg->GetInt(RequestIndex);
    In->IsOnlyDirect = GetFlag(ParaPkg, "IsOnlyDirect", VS_FALSE);
    In->IsSlave = GetFlag(ParaPkg, "IsSlave", VS_FALSE);
    In->IsMustExist = GetFlag(ParaPkg, "IsMustExist", VS_TRUE);

    VS_INT32 InstIndex = ValueIndex(ParaPkg, "DataObjectInst");
    // Without a saved datum, the container's input object is cleared.
    if (InstIndex < 0) {
        TrelkProc_SetInputObject(In, NULL, VS_FALSE);
    } else {
        const VS_CHAR *Json = ParaPkg->GetStr(InstIndex);
        VS_PARAPKGPTR Record = Trelk_GetParaPkgInterface(__LINE__);
        // Loading the datum and reporting both run scripts: the container
        // is found again after them.
        VS_UUID InID = SRV->GetID(In);
        if (Json == NULL || !Record->FromJSon(Json)) {
            // A text that does not read has been reported by the host with
            // where it went wrong.
            QZRealmBase_RaiseException(NULL, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0,
                                       "can not load InputQueue, DataObjectInst load failed");
        } else {
            StructOfQZDataBase *Data = (StructOfQZDataBase *)QZDataBase_LoadFrom_Internal(Record);
            // A failed datum is reported, but the container is still given the NULL datum when it
            // still exists.
            if (Data == NULL)
                QZRealmBase_RaiseException(NULL, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0,
                                           "can not load InputQueue, DataObjectInst load failed");
            In = (StructOfQZDataInputContainer *)SRV->GetObject(&InID);
            if (In != NULL)
                TrelkProc_SetInputObject(In, Data, VS_FALSE); // its creation lock is the container's hold
            else if (Data != NULL)
                SRV->UnLockGC(Data);
        }
        Record->Release();
        In = (StructOfQZDataInputContainer *)SRV->GetObject(&InID);
        if (In == NULL)
            return;
    }

    // Any buffer the container already held is released first, so that a missing or bad saved
    // buffer leaves it NULL.
    if (In->DataLocalBuf != NULL)
        In->DataLocalBuf->Release();
    In->DataLocalBuf = NULL;
    const VS_CHAR *LocalBuf = GetText(ParaPkg, "DataLocalBuf");
    VS_PARAPKGPTR BadLocalBuf = NULL;
    if (LocalBuf != NULL) {
        VS_PARAPKGPTR Pkg = Trelk_GetParaPkgInterface(__LINE__);
        if (Pkg->FromJSon(LocalBuf))
            In->DataLocalBuf = Pkg;
        else
            BadLocalBuf = Pkg;
    }
    const VS_CHAR *ProcID = GetText(ParaPkg, "QZProcID");
    if (ProcID != NULL) {
        SRV->StringToUuid(ProcID, &In->QZProcID);
        // The saved text is also paired with the container in NextQZProcRecord, the same list that
        // receives procs' QZProcNext texts.
        NoteFixUp(NextQZProcRecord, ProcID, In);
    }
    if (BadLocalBuf != NULL) {
        // The input loads without it: said once the container is complete,
        // since the report runs script code (the host has said why).
        QZRealmBase_RaiseException(NULL, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0,
                                   "can not load InputQueue, DataLocalBuf load failed");
        BadLocalBuf->Release();
    }
}

static void FreeQueue(void *QueueHead)
{
    // Walks the queue with a drain iterator rather than QueryFirst and QueryNext, because each
    // object is freed while the walk goes on.
    TrelkDrain DrainX;
    for (void *X = Trelk_DrainFirst(&DrainX, QueueHead); X != NULL; X = Trelk_DrainNext(&DrainX, X))
        SRV->FreeObject(X);
}

// Loads the chain records of List into the queue Index of Owner, in saved
// order.
static void LoadChainList(void *Owner, OBJECTATTRIBUTEINDEX Index, VS_PARAPKGPTR List, VS_PARAPKGPTR QZProcRecord,
                          VS_PARAPKGPTR NextQZProcRecord)
{
    // Items that are not chain records are skipped silently. A chain that cannot be moved under
    // Owner is freed.
    for (VS_INT32 i = 0; List != NULL && i < List->GetNumber(); i++) {
        VS_PARAPKGPTR Item = ListItem(List, i);
        const VS_CHAR *Type = GetText(Item, "Type");
        if (Item == NULL || Type == NULL || strcmp(Type, "QZProcChain") != 0)
            continue;
        void *Chain = QZRealmBase_Load_QZProcChain(Item, (VS_CHAR *)"QZProcChain", QZProcRecord, NextQZProcRecord);
        if (Chain != NULL && !SRV->ChangeParent(Chain, Owner, Index))
            SRV->FreeObject(Chain);
    }
}

void *QZRealmBase_Load_QZProc(VS_PARAPKGPTR QZProcPkg, VS_CHAR *Type, VS_PARAPKGPTR QZProcRecord,
                              VS_PARAPKGPTR NextQZProcRecord)
{
    void *Class = FindClass(GetText(QZProcPkg, "ClassName"));
    if (Class == NULL)
        return NULL;
    // The object is made from the class's ID. If the result is not a proc, it is freed and nothing
    // is returned.
    StructOfQZProcBase *Proc = (StructOfQZProcBase *)SRV->MallocObjectL(SRV->GetIDEx(Class), 0, NULL);
    if (!TrelkChain_IsProc(Proc)) {
        if (Proc != NULL)
            SRV->FreeObject(Proc);
        return NULL;
    }
    // The saved ObjectID is noted first, so that it can later be matched to this proc.
    NoteFixUp(QZProcRecord, GetText(QZProcPkg, "ObjectID"), Proc);
    const VS_CHAR *NextText = GetText(QZProcPkg, "QZProcNext");
    VS_INT32 Position = RejoinPosition(NextText);
    // Inside a nested chain, a rejoin by position waits in the enclosing chain's Pending list. For
    // example, "...-000000000002" links this proc to that chain's proc at saved position 2. At the
    // outermost level, and for object IDs, the text goes to NextQZProcRecord instead.
    if (NextText != NULL && Position >= 0 && LoadChainContext != NULL && LoadChainContext->Up != NULL) {
        VS_PARAPKGPTR Pending = LoadChainContext->Up->Pending;
        Pending->InsertObject(Pending->GetNumber(), Proc);
        Pending->InsertInt(Pending->GetNumber(), Position);
    } else {
        NoteFixUp(NextQZProcRecord, NextText, Proc);
    }
    Proc->ChildEndMarker = GetFlag(QZProcPkg, "ChildEndMarker", VS_FALSE);

    // Child chains load before this proc's queues, so their fix-up entries come first in both
    // records.
    LoadChainList(Proc, SRV->GetAttributeIndex(QZProcBaseClass, "QZProcChild"), GetList(QZProcPkg, "QZProcChild"),
                  QZProcRecord, NextQZProcRecord);

    // Empties whatever input and output containers the new object already holds, so that only the
    // saved ones remain.
    FreeQueue(&Proc->InputQueue);
    FreeQueue(&Proc->OutputQueue);
    OBJECTATTRIBUTEINDEX InputIndex = SRV->GetAttributeIndex(QZProcBaseClass, "InputQueue");
    OBJECTATTRIBUTEINDEX OutputIndex = SRV->GetAttributeIndex(QZProcBaseClass, "OutputQueue");
    VS_PARAPKGPTR Inputs = GetList(QZProcPkg, "InputQueue");
    for (VS_INT32 i = 0; Inputs != NULL && i < Inputs->GetNumber(); i++) {
        VS_PARAPKGPTR Item = ListItem(Inputs, i);
        StructOfQZDataInputContainer *In = Item != NULL ? (StructOfQZDataInputContainer *)SRV->MallocObjectL(
                                                              SRV->GetIDEx(QZDataInputContainerClass), 0, NULL)
                                                        : NULL;
        if (In == NULL)
            continue;
        // Index is the saved position, the same index the check used to compare with the class.
        In->Index = i;
        QZRealmBase_Load_InputQueue(In, Item, NextQZProcRecord);
        if (!SRV->ChangeParent(In, Proc, InputIndex))
            SRV->FreeObject(In);
    }
    VS_PARAPKGPTR Outputs = GetList(QZProcPkg, "OutputQueue");
    for (VS_INT32 i = 0; Outputs != NULL && i < Outputs->GetNumber(); i++) {
        VS_PARAPKGPTR Item = ListItem(Outputs, i);
        StructOfQZDataOutputContainer *Out = Item != NULL ? (StructOfQZDataOutputContainer *)SRV->MallocObjectL(
                                                                SRV->GetIDEx(QZDataOutputContainerClass), 0, NULL)
                                                          : NULL;
        if (Out == NULL)
            continue;
        void *DataClass = FindClass(GetText(Item, "DataBaseName"));
        void *Original = FindClass(GetText(Item, "OriginalDataBaseName"));
        if (DataClass != NULL)
            Out->DataBaseID = SRV->GetID(DataClass);
        if (Original != NULL)
            Out->OriginalDataBaseID = SRV->GetID(Original);
        else
            memset(&Out->OriginalDataBaseID, 0, sizeof(VS_UUID));
        Out->ChangeFlag = VS_FALSE;
        Out->IsMustExist = GetFlag(Item, "IsMustExist", VS_FALSE);
        VS_INT32 ReturnIndex = ValueIndex(Item, "ReturnNumber");
        // ReturnNumber defaults to 1 when it was not saved.
        Out->ReturnNumber = ReturnIndex >= 0 ? Item->GetInt(ReturnIndex) : 1;
        if (!SRV->ChangeParent(Out, Proc, OutputIndex))
            SRV->FreeObject(Out);
    }

    // Remote fields are read only when the kind says remote and the object really is a remote
    // proc. A missing Url or RemoteQZProcName leaves that field as it was.
    if (Type != NULL && strcmp(Type, "QZProcRemote") == 0 && Trelk_IsInstOf(Proc, QZProcRemoteBaseClass)) {
        StructOfQZProcRemoteBase *Remote = (StructOfQZProcRemoteBase *)Proc;
        const VS_CHAR *Url = GetText(QZProcPkg, "Url");
        const VS_CHAR *RemoteName = GetText(QZProcPkg, "RemoteQZProcName");
        if (Url != NULL)
            SRV->SetVString(&Remote->Url, Url);
        if (RemoteName != NULL)
            SRV->SetVString(&Remote->RemoteQZProcName, RemoteName);
    }
    if (Type != NULL && strcmp(Type, "QZCell") == 0 && Trelk_IsInstOf(Proc, QZCellBaseClass))
        LoadChainList(Proc, SRV->GetAttributeIndex(QZCellBaseClass, "ProcChainQueue"),
                      GetList(QZProcPkg, "ProcChainQueue"), QZProcRecord, NextQZProcRecord);
    return Proc;
}

void *QZRealmBase_Load_QZProcChain(VS_PARAPKGPTR QZProcChainPkg, VS_CHAR *Type, VS_PARAPKGPTR QZProcRecord,
                                   VS_PARAPKGPTR NextQZProcRecord)
{
    (void)Type;
    StructOfQZProcChainBase *Chain =
        (StructOfQZProcChainBase *)SRV->MallocObjectL(SRV->GetIDEx(QZProcChainBaseClass), 0, NULL);
    if (Chain == NULL)
        return NULL;
    // Pushes this chain's context, so that procs loaded in its procs' child chains can queue
    // rejoins here.
    StructOfLoadChainContext Context = {Trelk_GetParaPkgInterface(__LINE__), LoadChainContext};
    LoadChainContext = &Context;
    // Holds the object for each saved position, NULL for items that were skipped or failed, so
    // that rejoin positions index the saved order even when there are gaps.
    VS_PARAPKGPTR Loaded = Trelk_GetParaPkgInterface(__LINE__); // by saved position
    OBJECTATTRIBUTEINDEX Index = SRV->GetAttributeIndex(QZProcChainBaseClass, "QZProcBase");
    VS_PARAPKGPTR List = GetList(QZProcChainPkg, "QZProcBase");
    StructOfQZProcBase *Previous = NULL;
    for (VS_INT32 i = 0; List != NULL && i < List->GetNumber(); i++) {
        VS_PARAPKGPTR Item = ListItem(List, i);
        const VS_CHAR *ItemType = GetText(Item, "Type");
        StructOfQZProcBase *Proc = NULL;
        if (Item != NULL && IsProcKind(ItemType)) {
            VS_CHAR Kind[16];
            snprintf(Kind, sizeof(Kind), "%s", ItemType);
            Proc = (StructOfQZProcBase *)QZRealmBase_Load_QZProc(Item, Kind, QZProcRecord, NextQZProcRecord);
        }
        // The proc keeps the lock it came with: that is the chain's hold.
        if (Proc != NULL && !SRV->ChangeParent(Proc, Chain, Index)) {
            SRV->FreeObject(Proc);
            Proc = NULL;
        }
        Loaded->InsertObject(i, Proc);
        if (Proc == NULL)
            continue;
        // The first proc that loads becomes the start, and each later one is linked from the one
        // before it, so a skipped item does not break the chain.
        if (Previous == NULL)
            Chain->QZProcStart = SRV->GetID(Proc);
        else
            Previous->QZProcNext = SRV->ObjectToAtomic(Proc);
        Previous = Proc;
    }
    // Goes through the list in pairs; i + 1 < GetNumber() stops before an unpaired last entry.
    for (VS_INT32 i = 0; i + 1 < Context.Pending->GetNumber(); i += 2) {
        StructOfQZProcBase *Waiting = (StructOfQZProcBase *)Context.Pending->GetObject(i);
        // A position past the last saved item gives NULL and no link. For example, the pair (P, 2)
        // with three loaded items links P to the third.
        void *Rejoin = Context.Pending->GetInt(i + 1) < Loaded->GetNumber() ? Loaded->GetObject(Context.Pending->GetInt(i + 1))
                                                                           : NULL;
        // Only a waiting proc that has no successor yet, such as the last proc of its child chain,
        // gets the rejoin. One already linked inside its own chain keeps that link.
        if (Waiting != NULL && Rejoin != NULL && Waiting->QZProcNext == NULL)
            Waiting->QZProcNext = SRV->ObjectToAtomic(Rejoin);
    }
    // Pops the context before releasing its list, so that no later load can reach the released
    // Pending.
    LoadChainContext = Context.Up;
    Context.Pending->Release();
    Loaded->Release();
    return Chain;
}

// ---------------------------------------------------------------------------
// Orders that loop back
// ---------------------------------------------------------------------------
// The saved ObjectID of a new proc, "" when it was saved without one.
static const VS_CHAR *SavedObjectID(VS_PARAPKGPTR QZProcRecord, void *Object)
{
    // Searches linearly for the entry whose Object is this proc; "" is returned when none is found
    // or the entry has no ObjectID.
    for (VS_INT32 i = 0; QZProcRecord != NULL && i < QZProcRecord->GetNumber(); i++) {
        VS_PARAPKGPTR Entry = ListItem(QZProcRecord, i);
        if (Entry == NULL)
            continue;
        VS_INT32 ObjectIndex = ValueIndex(Entry, "Object");
        if (ObjectIndex >= 0 && Entry->GetType(ObjectIndex) == VSTYPE_OBJECT && Entry->GetObject(ObjectIndex) == Object) {
            const VS_CHAR *ID = GetText(Entry, "ObjectID");
            return ID != NULL ? ID : "";
        }
    }
    return "";
}

// Returns VS_TRUE when a loop was found, in which case everything in Loaded has been freed and the
// fault reported. Otherwise it returns VS_FALSE and leaves Loaded untouched.
VS_BOOL QZRealmBase_Load_RefuseLoop(VS_PARAPKGPTR Loaded, VS_PARAPKGPTR QZProcRecord)
{
    StructOfQZProcBase *Looping = TrelkChain_FindNestedLoop(Loaded);
    if (Looping == NULL)
        return VS_FALSE;
    // The record is named before anything goes: freeing runs scripts.
    VS_CHAR ObjectID[64];
    VS_CHAR ClassName[256];
    // The ID and class name are copied into local buffers before the free, which may destroy what
    // they point into. An ID longer than 63 characters is cut.
    snprintf(ObjectID, sizeof(ObjectID), "%s", SavedObjectID(QZProcRecord, Looping));
    void *Class = SRV->GetClass(Looping);
    snprintf(ClassName, sizeof(ClassName), "%s", Class != NULL ? Trelk_Name(Class) : "");
    TrelkRealm_FreeLoaded(Loaded);
    LoadFailed(NULL, TRELK_ALARM_ERROR,
               "Load object failed, QZProcNext of QZProc [%s:%s] loops back into a chain it is nested in", ObjectID,
               ClassName);
    return VS_TRUE;
}
