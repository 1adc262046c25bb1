// Rules and rule attachments: the rule's settings package and its life cycle,
// rule types and instances, the rule record (SaveTo / LoadFrom), the JSON
// package of any buffer, and the attachment item that keeps its rule alive.
#include "trelk_data_internal.h"
#include "trelk_data_luafuncs.h"

#include <cstring>

VS_BOOL QZRuleBase_IsRuleObject(void *Object)
{
    return Trelk_IsOf(Object, QZRuleBaseClass);
}

static StructOfQZRuleBase *SelfRule()
{
    void *Self = SRV->LuaToObject(1);
    return QZRuleBase_IsRuleObject(Self) ? (StructOfQZRuleBase *)Self : NULL;
}

// The QZRuleBase class object counts as a type by itself. Any other rule counts only when its
// IsType flag is set, which CreateType does. The && is grouped before the ?: so a NULL Rule gives
// VS_FALSE.
static VS_BOOL IsRuleType(StructOfQZRuleBase *Rule)
{
    return Rule != NULL && (Rule == QZRuleBaseClass || Rule->IsType) ? VS_TRUE : VS_FALSE;
}

// Walks up the class chain with GetClass and returns the first link that is a type. It stops with
// NULL once a link is no rule object or the chain ends. Example: for an instance made by Create on
// type T, the instance is not a type, GetClass gives T, and T has IsType set, so T is returned.
StructOfQZRuleBase *QZRuleBase_GetRuleType_Internal(StructOfQZRuleBase *QZRule)
{
    void *X = QZRule;
    while (X != NULL && QZRuleBase_IsRuleObject(X)) {
        if (IsRuleType((StructOfQZRuleBase *)X))
            return (StructOfQZRuleBase *)X;
        X = SRV->GetClass(X);
    }
    return NULL;
}

// A FindDict result counts only when it falls inside the package's item count, so callers test a
// single sign (-1 for absent).
static VS_INT32 DictIndex(VS_PARAPKGPTR Pkg, const VS_CHAR *Key)
{
    VS_INT32 Index = Pkg->FindDict(Key);
    return Index >= 0 && Index < Pkg->GetNumber() ? Index : -1;
}

// ---------------------------------------------------------------------------
// System events
// ---------------------------------------------------------------------------
VS_INT32 QZRuleBase_OnSystemEvent(VS_UWORD FunctionChoice, void *EventPara)
{
    (void)FunctionChoice;
    if (EventPara == NULL || SRV == NULL || QZRuleBaseClass == NULL)
        return 0;
    void *Object = ((StructOfVSSysEventPara *)EventPara)->Object;
    // The class object itself is skipped, so only rule instances and types get a buffer or run
    // OnBeforeFree.
    if (Object == QZRuleBaseClass || !QZRuleBase_IsRuleObject(Object))
        return 0;
    StructOfQZRuleBase *Rule = (StructOfQZRuleBase *)Object;
    switch (SRV->GetSysEventID(EventPara)) {
    // Any buffer already present is released before a new empty one replaces it, so each rule
    // starts with a package of its own.
    case VSEVENT_SYSTEMEVENT_ONCREATE:
        if (Rule->RuleBuf != NULL)
            Rule->RuleBuf->Release();
        Rule->RuleBuf = Trelk_GetParaPkgInterface(__LINE__);
        break;
    case VSEVENT_SYSTEMEVENT_ONBEFOREFREE:
        SRV->GetLastError();
        // A failed script raises an error. A successful one is still checked for an error the
        // script reported. The buffer is released only afterwards, so OnBeforeFree can still read
        // RuleBuf.
        if (!QZRealmBase_ExecNameScript(Rule, "OnBeforeFree", 0, 0))
            Trelk_Raise(Rule, "'s callback function OnBeforeFree failed");
        else
            QZProcChain_IsExecNameScriptError(Rule, "callback function OnBeforeFree failed");
        if (Rule->RuleBuf != NULL)
            Rule->RuleBuf->Release();
        Rule->RuleBuf = NULL;
        break;
    default:
        break;
    }
    return 0;
}

VS_INT32 QZRuleAttachBase_OnSystemEvent(VS_UWORD FunctionChoice, void *EventPara)
{
    (void)FunctionChoice;
    if (EventPara == NULL || SRV == NULL || QZRuleAttachBaseClass == NULL)
        return 0;
    void *Object = ((StructOfVSSysEventPara *)EventPara)->Object;
    if (Object == QZRuleAttachBaseClass || !Trelk_IsOf(Object, QZRuleAttachBaseClass))
        return 0;
    // Before the attachment is freed, the GC lock it holds on the rule named by QZRuleID is
    // released. If no object has that ID, nothing is unlocked.
    if (SRV->GetSysEventID(EventPara) == VSEVENT_SYSTEMEVENT_ONBEFOREFREE) {
        void *Rule = SRV->GetObject(&((StructOfQZRuleAttachBase *)Object)->QZRuleID);
        if (Rule != NULL)
            SRV->UnLockGC(Rule);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Rule record
// ---------------------------------------------------------------------------
static void *LoadRuleRecord(StructOfQZRuleBase *QZRuleBase, VS_PARAPKGPTR ValueBufWithDepends);

void *QZRuleBase_LoadFrom_Internal(StructOfQZRuleBase *QZRuleBase, VS_PARAPKGPTR ValueBufWithDepends)
{
    return LoadRuleRecord(QZRuleBase, ValueBufWithDepends);
}

// Works in order: ClassName, then the class, then its rule type, then the "Value" list, then a new
// buffer filled from that list, then a new rule. The first three failures are reported through
// Trelk_Raise. The later ones return NULL silently.
static void *LoadRuleRecord(StructOfQZRuleBase *QZRuleBase, VS_PARAPKGPTR ValueBufWithDepends)
{
    if (ValueBufWithDepends == NULL)
        return NULL;
    VS_INT32 NameIndex = DictIndex(ValueBufWithDepends, "ClassName");
    const VS_CHAR *ClassName = NameIndex >= 0 ? ValueBufWithDepends->GetStr(NameIndex) : NULL;
    if (ClassName == NULL) {
        Trelk_Raise(QZRuleBase, " LoadFrom failed, data type is not saved");
        return NULL;
    }
    void *Class = TrelkData_FindClassByName(ValueBufWithDepends, NameIndex);
    if (Class == NULL) {
        Trelk_Raise(QZRuleBase, " LoadFrom failed, rule type %s is not found", ClassName);
        return NULL;
    }
    // The named class may be a rule instance rather than a type. Walking up to its type means the
    // new rule is always made from a type; for example, a name that resolves to an instance of T
    // builds a T.
    StructOfQZRuleBase *RuleType =
        QZRuleBase_IsRuleObject(Class) ? QZRuleBase_GetRuleType_Internal((StructOfQZRuleBase *)Class) : NULL;
    if (RuleType == NULL) {
        Trelk_Raise(QZRuleBase, " LoadFrom must be called for QZRule Class which IsType is true");
        return NULL;
    }
    VS_INT32 ValueIndex = DictIndex(ValueBufWithDepends, "Value");
    if (ValueIndex < 0 || ValueBufWithDepends->GetType(ValueIndex) != VSTYPE_PARAPKG)
        return NULL;
    VS_PARAPKGPTR ValueList = ValueBufWithDepends->GetParaPackage(ValueIndex);
    if (ValueList == NULL)
        return NULL;
    VS_PARAPKGPTR RuleBuf = Trelk_GetParaPkgInterface(__LINE__);
    // A rule record refuses a bad list without a word; nor is its refusal a
    // data record's to report.
    TrelkValueListRefusal *Outer = TrelkData_HearValueListRefusal(NULL);
    VS_BOOL Ok = QZProcChain_Load_ParaPkg(RuleType, RuleBuf, ValueList, VS_FALSE);
    // The outer refusal listener is put back whatever the load returned, so a load nested inside
    // another data load does not lose the outer listener.
    TrelkData_HearValueListRefusal(Outer);
    if (!Ok) {
        RuleBuf->Release();
        return NULL;
    }
    // Creating the rule fires ONCREATE, which gives it an empty buffer. That buffer is released
    // just below and replaced by the loaded one.
    StructOfQZRuleBase *Rule = (StructOfQZRuleBase *)SRV->MallocObjectL(SRV->GetIDEx(RuleType), 0, NULL);
    if (Rule == NULL) {
        RuleBuf->Release();
        return NULL;
    }
    if (Rule->RuleBuf != NULL)
        Rule->RuleBuf->Release();
    Rule->RuleBuf = RuleBuf;
    return Rule;
}

// ---------------------------------------------------------------------------
// Luafuncs
// ---------------------------------------------------------------------------
VS_INT32 QZRuleBase_GetRuleBuf(void *L)
{
    (void)L;
    StructOfQZRuleBase *Self = SelfRule();
    // A receiver that is not a rule pushes a NULL package instead of failing.
    SRV->LuaPushParaPkg(Self != NULL ? Self->RuleBuf : NULL, VS_FALSE);
    return 1;
}

VS_INT32 QZRuleBase_SaveTo(void *L)
{
    (void)L;
    StructOfQZRuleBase *Self = SelfRule();
    VS_PARAPKGPTR ValueBuf = SRV->LuaType(2) == VSLUATYPE_PARAPKG ? SRV->LuaToParaPkg(2) : NULL;
    if (Self == NULL || ValueBuf == NULL) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    // A rule with an empty or missing buffer is refused before any output is touched.
    if (Self->RuleBuf == NULL || Self->RuleBuf->GetNumber() == 0)
        return Trelk_FailFalse(Self, "'s buf is empty, can not save");
    StructOfQZRuleBase *RuleType = QZRuleBase_GetRuleType_Internal(Self);
    VS_PARAPKGPTR PackageInfo = Trelk_GetParaPkgInterface(__LINE__);
    VS_PARAPKGPTR ValueList = Trelk_GetParaPkgInterface(__LINE__);
    // A rule's buffer may be the very package it is saved into.
    VS_PARAPKGPTR RuleBuf = Self->RuleBuf;
    RuleBuf->AddRef();
    // If the rule has no type, the save fails without calling Save_ParaPkg. The record's ClassName
    // is the type's name, not the instance's, which is the name LoadRuleRecord looks up.
    VS_BOOL Ok = RuleType != NULL &&
                 QZProcChain_Save_ParaPkg(Self, RuleBuf, PackageInfo, ValueList, VS_TRUE, VS_FALSE);
    RuleBuf->Release();
    if (Ok) {
        // ValueBuf is cleared only after the save has finished. When it is the rule's own buffer,
        // clearing it first would leave nothing to save. On failure the caller's package stays
        // untouched.
        ValueBuf->Clear();
        ValueBuf->InsertStr(0, "PackageInfo");
        ValueBuf->InsertParaPackage(1, PackageInfo);
        ValueBuf->InsertStr(2, "Value");
        ValueBuf->InsertParaPackage(3, ValueList);
        // The dict view is switched on after the first four items, so keys and values alternate.
        // Keys sit at 0, 2 and 4 and their values at 1, 3 and 5. LoadRuleRecord later finds
        // "ClassName" at position 4 through FindDict.
        ValueBuf->AsDict(VS_TRUE);
        ValueBuf->InsertStr(4, "ClassName");
        ValueBuf->InsertStr(5, Trelk_Name(RuleType));
    }
    // Both temporary packages are released whatever the outcome.
    PackageInfo->Release();
    ValueList->Release();
    SRV->LuaPushBool(Ok);
    return 1;
}

VS_INT32 QZRuleBase_LoadFrom(void *L)
{
    (void)L;
    StructOfQZRuleBase *Self = SelfRule();
    VS_PARAPKGPTR ValueBuf = SRV->LuaType(2) == VSLUATYPE_PARAPKG ? SRV->LuaToParaPkg(2) : NULL;
    // Self only names itself in error messages. When there is no rule receiver or argument 2 is
    // not a package, NULL goes to Trelk_PushHandOver.
    void *Rule = Self != NULL ? QZRuleBase_LoadFrom_Internal(Self, ValueBuf) : NULL;
    Trelk_PushHandOver(Rule);
    return 1;
}

VS_INT32 QZRuleBase_SaveToJSonPkg(void *L)
{
    (void)L;
    StructOfQZRuleBase *Self = SelfRule();
    VS_PARAPKGPTR Buf = SRV->LuaType(2) == VSLUATYPE_PARAPKG ? SRV->LuaToParaPkg(2) : NULL;
    // The JSON package is a new package owned here, so it is pushed with TRUE. Any failure, or a
    // receiver that is not a rule, pushes nil.
    VS_PARAPKGPTR JSonPkg = Self != NULL ? QZProcChain_SaveToJSonPkg_Internal(Self, Buf) : NULL;
    if (JSonPkg == NULL)
        SRV->LuaPushNil();
    else
        SRV->LuaPushParaPkg(JSonPkg, VS_TRUE);
    return 1;
}

VS_INT32 QZRuleBase_LoadFromJSonPkg(void *L)
{
    (void)L;
    StructOfQZRuleBase *Self = SelfRule();
    VS_PARAPKGPTR JSonPkg = SRV->LuaType(2) == VSLUATYPE_PARAPKG ? SRV->LuaToParaPkg(2) : NULL;
    // As with SaveToJSonPkg, the rebuilt buffer is new and pushed with TRUE, and failure pushes
    // nil.
    VS_PARAPKGPTR Result = Self != NULL ? QZProcChain_LoadFromJSonPkg_Internal(Self, JSonPkg) : NULL;
    if (Result == NULL)
        SRV->LuaPushNil();
    else
        SRV->LuaPushParaPkg(Result, VS_TRUE);
    return 1;
}

VS_INT32 QZRuleBase_Equals(void *L)
{
    (void)L;
    StructOfQZRuleBase *Self = SelfRule();
    void *Other = Trelk_ObjectArg(2);
    VS_BOOL Result = VS_FALSE;
    // The same object is always equal. Otherwise both must be rules other than the class object,
    // with both buffers present, and only the buffers are compared. Two rules of different types
    // whose buffers are equal therefore compare equal.
    if (Self != NULL && Other == Self)
        Result = VS_TRUE;
    else if (Self != NULL && Other != NULL && QZRuleBase_IsRuleObject(Other) && Other != QZRuleBaseClass) {
        StructOfQZRuleBase *OtherRule = (StructOfQZRuleBase *)Other;
        if (Self->RuleBuf != NULL && OtherRule->RuleBuf != NULL)
            Result = Self->RuleBuf->Equals(OtherRule->RuleBuf);
    }
    SRV->LuaPushBool(Result);
    return 1;
}

// Default rule callbacks: each one returns no values to Lua.
VS_INT32 QZRuleBase_OnApproved(void *L)
{
    (void)L;
    return 0;
}

VS_INT32 QZRuleBase_OnDisapproved(void *L)
{
    (void)L;
    return 0;
}

// This is the name that the before-free event runs through QZRealmBase_ExecNameScript.
VS_INT32 QZRuleBase_OnBeforeFree(void *L)
{
    (void)L;
    return 0;
}

VS_INT32 QZRuleBase_Create(void *L)
{
    (void)L;
    StructOfQZRuleBase *Self = SelfRule();
    if (Self == NULL) {
        SRV->LuaPushNil();
        return 1;
    }
    // An ObjectID is given when argument 2 is anything but nil or "".
    VS_BOOL HasID = VS_FALSE;
    const VS_CHAR *IDText = NULL;
    if (SRV->LuaGetTop() >= 2 && SRV->LuaType(2) != VSLUATYPE_NIL) {
        IDText = Trelk_StringArg(2);
        // Argument 2 can be present without reading as a string; IDText is then NULL. That still
        // counts as a given ID, and the id check below then refuses it.
        HasID = IDText == NULL || IDText[0] != 0 ? VS_TRUE : VS_FALSE;
    }
    // A type makes a plain instance and refuses any ID. A rule that is not a type makes an object
    // of its own class with the given ID.
    if (IsRuleType(Self)) {
        if (HasID)
            return Trelk_Fail(Self, "'s Create or () failed, the input for instance must be empty");
        Trelk_PushHandOver(SRV->MallocObjectL(SRV->GetIDEx(Self), 0, NULL));
        return 1;
    }
    VS_UUID NewID;
    memset(&NewID, 0, sizeof(NewID));
    if (HasID) {
        if (IDText == NULL || !SRV->StringToUuid(IDText, &NewID))
            return Trelk_Fail(Self, "'s Create or () failed, the input id is invalid");
        // An ID that already names another object is refused rather than reused.
        if (SRV->GetObject(&NewID) != NULL)
            return Trelk_Fail(Self, "'s Create or () failed, the input id is assign other objects");
    }
    Trelk_PushHandOver(SRV->MallocObjectLEx(SRV->GetIDEx(Self), &NewID, 0, NULL));
    return 1;
}

VS_INT32 QZRuleBase_CreateType(void *L)
{
    (void)L;
    void *Self = SRV->LuaToObject(1);
    // Only a type can have sub-types, so a plain rule instance is refused here along with non-rule
    // objects.
    if (!QZRuleBase_IsRuleObject(Self) || !IsRuleType((StructOfQZRuleBase *)Self))
        return Trelk_FailText("create [%s:%s]'s sub-type failed, this object is not rule type",
                              Trelk_IDText(Self), Trelk_Name(Self));
    const VS_CHAR *TypeName = NULL;
    if (!TrelkData_TypeNameArg(Self, 2, &TypeName))
        return 1;
    // An empty or missing name pushes nil, and no object is created.
    if (TypeName == NULL || TypeName[0] == 0) {
        SRV->LuaPushNil();
        return 1;
    }
    StructOfQZRuleBase *Type = (StructOfQZRuleBase *)SRV->MallocObjectL(SRV->GetIDEx(Self), 0, NULL);
    if (Type == NULL) {
        SRV->LuaPushNil();
        return 1;
    }
    SRV->SetName(Type, TypeName);
    // The new object's class is Self. Setting IsType is what makes IsRuleType, GetRuleType and
    // CollectType treat it as a type.
    Type->IsType = VS_TRUE;
    // A type keeps the module's reference: it lives as long as the module.
    SRV->LuaPushObject(Type);
    return 1;
}

VS_INT32 QZRuleBase_GetRuleType(void *L)
{
    (void)L;
    // A receiver that is not a rule, or a chain with no type, pushes a NULL object.
    SRV->LuaPushObject(QZRuleBase_GetRuleType_Internal(SelfRule()));
    return 1;
}

VS_INT32 QZRuleBase_CollectType(void *L)
{
    (void)L;
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    VS_QUERYRECORD Query;
    memset(&Query, 0, sizeof(Query));
    // Each instance that the host query gives for QZRuleBaseClass is kept only if it is flagged
    // IsType, in query order. The query is closed after the loop, and the new result package is
    // pushed as owned.
    for (void *Rule = SRV->QueryFirstInst(&Query, QZRuleBaseClass); Rule != NULL;
         Rule = SRV->QueryNextInst(&Query, QZRuleBaseClass)) {
        if (((StructOfQZRuleBase *)Rule)->IsType)
            Result->InsertObject(Result->GetNumber(), Rule);
    }
    SRV->QueryInstClose(&Query);
    SRV->LuaPushParaPkg(Result, VS_TRUE);
    return 1;
}
