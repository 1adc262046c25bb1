// The value list: how the items of a parameter package (a data object's value,
// a rule's settings, any package a script saves as JSON) are written into a
// list of item dicts and rebuilt from one. Plain items go by value, nested
// packages as nested lists, classes and types by name, procs, chains and data
// objects by their own saved records.
#include "trelk_data_internal.h"
#include "trelk_data_luafuncs.h"
#include "trelk_weak.h"
#include "trelk_alloc.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <strings.h>

// ---------------------------------------------------------------------------
// Class resolution for the package-info list
// ---------------------------------------------------------------------------
// The data type a data item is saved under, its packages entered in the
// package-info list. A type names itself, an instance its type.
static void *SaveDataClassInfo(StructOfQZDataBase *Data, VS_PARAPKGPTR PackageInfo)
{
    // An own data type saves its package info as a class and an instance as an instance. A NULL
    // return refuses the item, and the caller raises the foreign-object text.
    VS_BOOL IsClass = TrelkData_IsOwnDataType(Data);
    if (QZProcBase_OnSaveProc_SaveParaPkgInfo(Data, PackageInfo, IsClass) == NULL)
        return NULL;
    return QZDataBase_GetDataType_Internal(Data);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------
static VS_BOOL SaveObjectItem(void *RefObject, void *Object, VS_PARAPKGPTR PackageInfo, VS_PARAPKGPTR Item,
                              VS_BOOL SaveProcObjectID, VS_BOOL CallFromGetTag, VS_BOOL *MarkDict)
{
    *MarkDict = VS_FALSE;
    // MarkDict is cleared first and set only once a data item's class name is written, so proc and
    // chain items are never turned into dicts by the caller.
    if (Object == NULL) {
        Trelk_Raise(RefObject, "%s", TrelkData_ForeignObjectText);
        return VS_FALSE;
    }
    // The comparison with the base class itself excludes QZProcBaseClass, which would otherwise
    // pass its own IsOf test.
    if (Trelk_IsOf(Object, QZProcBaseClass) && Object != QZProcBaseClass) {
        StructOfQZProcBase *Proc = (StructOfQZProcBase *)Object;
        // Keys and values are appended as pairs after the caller's "Type" pair. A proc type ends
        // up as Type, BaseClass, ClassName and IsClass with no "Value", which is the shape the
        // reader's class branch looks up by name.
        Item->InsertStr(Item->GetNumber(), "BaseClass");
        Item->InsertStr(Item->GetNumber(), "QZProcBase");
        if (Proc->IsType) {
            Item->InsertStr(Item->GetNumber(), "ClassName");
            Item->InsertStr(Item->GetNumber(), Trelk_Name(Proc));
            Item->InsertStr(Item->GetNumber(), "IsClass");
            Item->InsertBool(Item->GetNumber(), VS_TRUE);
            return VS_TRUE;
        }
        Item->InsertStr(Item->GetNumber(), "IsClass");
        Item->InsertBool(Item->GetNumber(), VS_FALSE);
        // The record is released on every path, whether or not it was placed under "Value".
        VS_PARAPKGPTR Record = Trelk_GetParaPkgInterface(__LINE__);
        if (!QZProcBase_OnSaveProc_SaveProc(Proc, PackageInfo, Record, VS_FALSE, SaveProcObjectID)) {
            Record->Release();
            return VS_FALSE;
        }
        Item->InsertStr(Item->GetNumber(), "Value");
        Item->InsertParaPackage(Item->GetNumber(), Record);
        Record->Release();
        return VS_TRUE;
    }
    // Chains have no class form here: a chain item is always written with IsClass false and a full
    // record.
    if (Trelk_IsOf(Object, QZProcChainBaseClass) && Object != QZProcChainBaseClass) {
        Item->InsertStr(Item->GetNumber(), "BaseClass");
        Item->InsertStr(Item->GetNumber(), "QZProcChainBase");
        Item->InsertStr(Item->GetNumber(), "IsClass");
        Item->InsertBool(Item->GetNumber(), VS_FALSE);
        VS_PARAPKGPTR Record = Trelk_GetParaPkgInterface(__LINE__);
        if (!QZProcBase_OnSaveProc_SaveProcChain((StructOfQZProcChainBase *)Object, PackageInfo, Record,
                                                 SaveProcObjectID)) {
            Record->Release();
            return VS_FALSE;
        }
        Item->InsertStr(Item->GetNumber(), "Value");
        Item->InsertParaPackage(Item->GetNumber(), Record);
        Record->Release();
        return VS_TRUE;
    }
    // Anything that is neither a proc, a chain nor a data object is refused with the same
    // foreign-object text as a NULL object.
    if (!QZDataBase_IsDataObject(Object)) {
        Trelk_Raise(RefObject, "%s", TrelkData_ForeignObjectText);
        return VS_FALSE;
    }
    StructOfQZDataBase *Data = (StructOfQZDataBase *)Object;
    Item->InsertStr(Item->GetNumber(), "BaseClass");
    Item->InsertStr(Item->GetNumber(), "QZDataBase");
    void *DataType = SaveDataClassInfo(Data, PackageInfo);
    if (DataType == NULL) {
        Trelk_Raise(RefObject, "%s", TrelkData_ForeignObjectText);
        return VS_FALSE;
    }
    Item->InsertStr(Item->GetNumber(), "ClassName");
    Item->InsertStr(Item->GetNumber(), Trelk_Name(DataType));
    *MarkDict = VS_TRUE;
    // An own data type is written by its class name only, like a proc type, and is rebuilt by
    // looking that name up.
    if (TrelkData_IsOwnDataType(Data)) {
        Item->InsertStr(Item->GetNumber(), "IsClass");
        Item->InsertBool(Item->GetNumber(), VS_TRUE);
        return VS_TRUE;
    }
    Item->InsertStr(Item->GetNumber(), "IsClass");
    Item->InsertBool(Item->GetNumber(), VS_FALSE);
    VS_PARAPKGPTR Record = Trelk_GetParaPkgInterface(__LINE__);
    // Only "Value" and "Signature" of the full record are carried into the item. LoadDataItem
    // rebuilds a record from them with an empty PackageInfo and the item's ClassName.
    if (!QZDataBase_SaveTo_Inernal(Data, Record, SaveProcObjectID, CallFromGetTag)) {
        Record->Release();
        return VS_FALSE;
    }
    VS_INT32 ValueIndex = Record->FindDict("Value");
    Item->InsertStr(Item->GetNumber(), "Value");
    // A "Value" that is neither text nor a package is written as an empty item, which LoadDataItem
    // later refuses as neither a text nor a package.
    if (ValueIndex >= 0 && Record->GetType(ValueIndex) == VSTYPE_STRING) {
        VS_INT32 Length = 0;
        const VS_CHAR *Text = Record->GetStrEx(ValueIndex, &Length);
        Item->InsertStrEx(Item->GetNumber(), Text != NULL ? Text : "", Text != NULL ? Length : 0);
    } else if (ValueIndex >= 0 && Record->GetType(ValueIndex) == VSTYPE_PARAPKG) {
        Item->InsertParaPackage(Item->GetNumber(), Record->GetParaPackage(ValueIndex));
    } else {
        Item->InsertEmpty(Item->GetNumber());
    }
    // A signature is carried only as text, and LoadDataItem copies it back into the rebuilt record
    // under the same key.
    VS_INT32 SignatureIndex = Record->FindDict("Signature");
    if (SignatureIndex >= 0 && Record->GetType(SignatureIndex) == VSTYPE_STRING) {
        Item->InsertStr(Item->GetNumber(), "Signature");
        Item->InsertStr(Item->GetNumber(), Record->GetStr(SignatureIndex));
    }
    Record->Release();
    return VS_TRUE;
}

// Per-thread nesting count, shared by the writer and the reader because both take a guard on
// entry.
static thread_local VS_INT32 ValueListDepth = 0;

// Keeps the nesting depth of one writer or reader call.
struct ValueListDepthGuard {
    VS_BOOL TooDeep;
    // The count is raised even when the limit is passed and lowered in the destructor, so it
    // balances on every return. With the limit at D, the call at depth D+1 is refused.
    ValueListDepthGuard() { TooDeep = ++ValueListDepth > TRELK_VALUELIST_MAXDEPTH ? VS_TRUE : VS_FALSE; }
    ~ValueListDepthGuard() { --ValueListDepth; }
};

// Writes each item of DataBuf as one item package appended to ValueBuf, after anything ValueBuf
// already holds. A NULL ValueBuf fails, while a NULL DataBuf writes nothing and succeeds.
// ParaPkg_PackageInfo is shared by every nested level, so all data types met anywhere in the tree
// are entered in one list.
VS_BOOL QZProcChain_Save_ParaPkg(void *RefObject, VS_PARAPKGPTR DataBuf, VS_PARAPKGPTR ParaPkg_PackageInfo,
                                 VS_PARAPKGPTR ValueBuf, VS_BOOL SaveProcObjectID, VS_BOOL CallFromGetTag)
{
    if (ValueBuf == NULL)
        return VS_FALSE;
    if (DataBuf == NULL)
        return VS_TRUE;
    ValueListDepthGuard Depth;
    if (Depth.TooDeep) {
        Trelk_Raise(RefObject, "'s buf is nested too deep, can not save");
        return VS_FALSE;
    }
    for (VS_INT32 i = 0; i < DataBuf->GetNumber(); i++) {
        VS_INT32 Type = DataBuf->GetType(i);
        if (Type == VSTYPE_BIN) {
            Trelk_Raise(RefObject, "'s contains binary data, can not save");
            return VS_FALSE;
        }
        // Negative codes, time, and any code above VSTYPE_INT64 are refused, which depends on the
        // numeric order of the type codes. Binary gets its own message before this test.
        if (Type == VSTYPE_TIME || Type < 0 || Type > VSTYPE_INT64) {
            Trelk_Raise(RefObject, "'s contains data which can not save");
            return VS_FALSE;
        }
        // Every item begins with the "Type" key and its code at places 0 and 1. Plain values take
        // places 2 and 3.
        VS_PARAPKGPTR Item = Trelk_GetParaPkgInterface(__LINE__);
        Item->InsertStr(0, "Type");
        Item->InsertInt(1, Type);
        // MarkDict starts true, so plain and nested items become dicts. Only SaveObjectItem can
        // clear it.
        VS_BOOL MarkDict = VS_TRUE;
        VS_BOOL Ok = VS_TRUE;
        switch (Type) {
        case VSTYPE_EMPTY:
            Item->InsertStr(2, "Value");
            Item->InsertEmpty(3);
            break;
        case VSTYPE_INT32:
            Item->InsertStr(2, "Value");
            Item->InsertInt(3, DataBuf->GetInt(i));
            break;
        case VSTYPE_DOUBLE:
            Item->InsertStr(2, "Value");
            Item->InsertFloat(3, DataBuf->GetFloat(i));
            break;
        case VSTYPE_STRING: {
            VS_INT32 Length = 0;
            const VS_CHAR *Text = DataBuf->GetStrEx(i, &Length);
            Item->InsertStr(2, "Value");
            Item->InsertStrEx(3, Text != NULL ? Text : "", Text != NULL ? Length : 0);
            break;
        }
        case VSTYPE_BOOL:
            Item->InsertStr(2, "Value");
            Item->InsertBool(3, DataBuf->GetBool(i));
            break;
        case VSTYPE_INT64:
            Item->InsertStr(2, "Value");
            Item->InsertInt64(3, DataBuf->GetInt64(i));
            break;
        case VSTYPE_PARAPKG: {
            // A nested package that cannot be read is refused rather than
            // dropped: dropping it would shift every later item's index.
            VS_PARAPKGPTR Nested = DataBuf->GetParaPackage(i);
            if (Nested == NULL) {
                Trelk_Raise(RefObject, "'s contains data which can not save");
                Ok = VS_FALSE;
                break;
            }
            VS_PARAPKGPTR NestedList = Trelk_GetParaPkgInterface(__LINE__);
            // The recursion is bounded by the depth guard above. A failed nested write refuses the
            // whole list rather than writing a partial one.
            if (!QZProcChain_Save_ParaPkg(RefObject, Nested, ParaPkg_PackageInfo, NestedList, SaveProcObjectID,
                                          CallFromGetTag)) {
                NestedList->Release();
                Ok = VS_FALSE;
                break;
            }
            Item->InsertStr(2, "Value");
            Item->InsertParaPackage(3, NestedList);
            NestedList->Release();
            break;
        }
        case VSTYPE_OBJECT:
            Ok = SaveObjectItem(RefObject, Trelk_FromRawObject(DataBuf->GetObject(i)), ParaPkg_PackageInfo, Item,
                                SaveProcObjectID, CallFromGetTag, &MarkDict);
            break;
        // A code that passes the range test but has no case here is written with its "Type" only.
        // The reader's default turns such codes back into empty items.
        default:
            break;
        }
        if (!Ok) {
            Item->Release();
            return VS_FALSE;
        }
        if (MarkDict)
            Item->AsDict(VS_TRUE);
        // A failed append stops the write with FALSE. Items appended before it stay in ValueBuf.
        VS_BOOL Appended = ValueBuf->InsertParaPackage(ValueBuf->GetNumber(), Item);
        Item->Release();
        if (!Appended)
            return VS_FALSE;
    }
    return VS_TRUE;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------
// Index of the value of Key in a dict package, -1 when absent.
static VS_INT32 DictIndex(VS_PARAPKGPTR Pkg, const VS_CHAR *Key)
{
    // FindDict's result is also checked against the item count, so callers can index with it
    // without further tests.
    VS_INT32 Index = Pkg->FindDict(Key);
    return Index >= 0 && Index < Pkg->GetNumber() ? Index : -1;
}

// Per-thread slot the reader writes refusal reasons into. While it is NULL, NoteRefusal and
// NoteRefusedItem do nothing.
static thread_local TrelkValueListRefusal *g_Refusal = NULL;

// Installs Slot after clearing it and returns the slot heard before, so callers can restore it
// afterwards and nest listeners like a stack, as the JSON loader does.
TrelkValueListRefusal *TrelkData_HearValueListRefusal(TrelkValueListRefusal *Slot)
{
    TrelkValueListRefusal *Before = g_Refusal;
    if (Slot != NULL) {
        Slot->Noted = VS_FALSE;
        Slot->Item[0] = 0;
        Slot->Reason[0] = 0;
    }
    g_Refusal = Slot;
    return Before;
}

// Item is cleared so the place of the refusal is rebuilt from scratch by NoteRefusedItem as each
// enclosing list returns.
void TrelkData_NoteRefusal(TrelkValueListRefusal *Slot, const VS_CHAR *Format, ...)
{
    if (Slot == NULL)
        return;
    va_list Args;
    va_start(Args, Format);
    vs_string_vsnprintf(Slot->Reason, (VS_INT32)sizeof(Slot->Reason), Format, Args);
    va_end(Args);
    Slot->Item[0] = 0;
    Slot->Noted = VS_TRUE;
}

// A refusal the list reader decides itself, for the slot heard.
#define NoteRefusal(...) TrelkData_NoteRefusal(g_Refusal, __VA_ARGS__)

// Item i of a list refused the read: its place goes in front of the places
// the nested lists gave.
static void NoteRefusedItem(VS_INT32 i)
{
    // Noted is reset at the start of each item in LoadList, so only a reason noted while reading
    // this item gets a place prefixed.
    if (g_Refusal == NULL || !g_Refusal->Noted)
        return;
    // The old path is copied out because the formatting writes into the buffer it reads. Example:
    // a refusal at item 2 of a list held at item 5 gives "[2]" first, then "[5][2]". A path longer
    // than the buffer is cut off.
    VS_CHAR Inner[sizeof(g_Refusal->Item)];
    memcpy(Inner, g_Refusal->Item, sizeof(Inner));
    vs_string_snprintf(g_Refusal->Item, (VS_INT32)sizeof(g_Refusal->Item), "[%d]%s", (int)i, Inner);
}

// Gives the type name of an item for use in refusal messages.
const VS_CHAR *TrelkData_ItemKindName(VS_PARAPKGPTR Pkg, VS_INT32 Index)
{
    TrelkPropertyValue Value;
    TrelkData_PropertyValueOfItem(Pkg, Index, &Value);
    return Value.TypeName;
}

// Checking and rebuilding saved procs and chains (realm services).
static VS_BOOL CheckSavedProc(VS_PARAPKGPTR Value, VS_CHAR *Type, VS_BOOL IsChain, VS_BOOL IsStrictmatch)
{
    return IsChain ? QZRealmBase_CheckValid_QZProcChain(Value, Type, IsStrictmatch)
                   : QZRealmBase_CheckValid_QZProc(Value, Type, IsStrictmatch);
}

static void *BuildSavedProc(VS_PARAPKGPTR Value, VS_CHAR *Type, VS_BOOL IsChain, VS_PARAPKGPTR QZProcRecord,
                            VS_PARAPKGPTR NextQZProcRecord)
{
    return IsChain ? QZRealmBase_Load_QZProcChain(Value, Type, QZProcRecord, NextQZProcRecord)
                   : QZRealmBase_Load_QZProc(Value, Type, QZProcRecord, NextQZProcRecord);
}

// Item i of a proc record list as its "ObjectID" text and "Object"; FALSE
// when the item is no record or lacks either.
static VS_BOOL ReadProcRecordItem(VS_PARAPKGPTR List, VS_INT32 i, const VS_CHAR **ObjectID, void **Object)
{
    // Only a package item can hold a record. A missing key gives a NULL text or object, and the
    // item is then skipped by the caller.
    if (List->GetType(i) != VSTYPE_PARAPKG)
        return VS_FALSE;
    VS_PARAPKGPTR Record = List->GetParaPackage(i);
    if (Record == NULL)
        return VS_FALSE;
    VS_INT32 IDIndex = DictIndex(Record, "ObjectID");
    VS_INT32 ObjectIndex = DictIndex(Record, "Object");
    *ObjectID = IDIndex >= 0 ? Record->GetStr(IDIndex) : NULL;
    *Object = ObjectIndex >= 0 ? Record->GetObject(ObjectIndex) : NULL;
    return *ObjectID != NULL && *Object != NULL ? VS_TRUE : VS_FALSE;
}

// Links waiting objects to the objects rebuilt from the same package. Each entry of
// NextQZProcRecord is matched to the first entry of QZProcRecord whose ObjectID is equal, ignoring
// case. A proc referrer gets the found object as its next proc, and an input container gets the
// found object's ID. Referrers of any other kind, and IDs with no match, are left unchanged.
void QZProcChain_Load_ParaPkg_FixObjectID(VS_PARAPKGPTR QZProcRecord, VS_PARAPKGPTR NextQZProcRecord)
{
    if (QZProcRecord == NULL || NextQZProcRecord == NULL)
        return;
    for (VS_INT32 i = 0; i < NextQZProcRecord->GetNumber(); i++) {
        const VS_CHAR *PendingID;
        void *Referrer;
        if (!ReadProcRecordItem(NextQZProcRecord, i, &PendingID, &Referrer))
            continue;
        for (VS_INT32 j = 0; j < QZProcRecord->GetNumber(); j++) {
            const VS_CHAR *SavedID;
            void *Found;
            if (!ReadProcRecordItem(QZProcRecord, j, &SavedID, &Found) || strcasecmp(SavedID, PendingID) != 0)
                continue;
            if (Trelk_IsOf(Referrer, QZProcBaseClass) && Referrer != QZProcBaseClass) {
                // A damaged or crafted package may name a proc before it;
                // such a link would make every walk of the order endless.
                if (!TrelkChain_ProcNextReaches((StructOfQZProcBase *)Found, (StructOfQZProcBase *)Referrer))
                    ((StructOfQZProcBase *)Referrer)->QZProcNext = SRV->ObjectToAtomic(Found);
            } else if (Trelk_IsOf(Referrer, QZDataInputContainerClass) && Referrer != QZDataInputContainerClass)
                ((StructOfQZDataInputContainer *)Referrer)->QZProcID = SRV->GetID(Found);
            // Only the first match is used, even when the proc link was withheld.
            break;
        }
    }
}

// A saved proc or proc chain item. FALSE refuses the whole list; an object
// that is not rebuilt leaves an empty item so later items keep their index.
static VS_BOOL LoadProcItem(VS_PARAPKGPTR DataBuf, VS_INT32 i, VS_PARAPKGPTR Item,
                            VS_INT32 ValueIndex, VS_BOOL IsStrictmatch)
{
    // A "Value" that is not a package, or is NULL, refuses the list.
    VS_PARAPKGPTR Value = Item->GetType(ValueIndex) == VSTYPE_PARAPKG ? Item->GetParaPackage(ValueIndex) : NULL;
    if (Value == NULL) {
        NoteRefusal("the proc record under \"Value\" (%s) is no package",
                    TrelkData_ItemKindName(Item, ValueIndex));
        return VS_FALSE;
    }
    VS_INT32 TypeIndex = DictIndex(Value, "Type");
    const VS_CHAR *TypeText = TypeIndex >= 0 ? Value->GetStr(TypeIndex) : NULL;
    if (TypeText == NULL) {
        NoteRefusal("the proc record under \"Value\" has no text \"Type\"");
        return VS_FALSE;
    }
    // The type name is copied into a writable buffer for the realm services. A name longer than 63
    // characters is cut off, matches no known kind, and yields an empty item.
    VS_CHAR Type[64];
    vs_string_snprintf(Type, (VS_INT32)sizeof(Type), "%s", TypeText);
    // These names are compared case-sensitively, unlike BaseClass, which the caller matches with
    // strcasecmp.
    VS_BOOL IsProc = strcmp(Type, "QZProc") == 0 || strcmp(Type, "QZProcRemote") == 0 || strcmp(Type, "QZCell") == 0;
    VS_BOOL IsChain = strcmp(Type, "QZProcChain") == 0;
    // A failed check refuses the list without a reason noted here.
    if ((IsProc || IsChain) && !CheckSavedProc(Value, Type, IsChain, IsStrictmatch))
        return VS_FALSE;
    void *Built = NULL;
    // Both record lists are created even when nothing is built, so the fix-up and the releases
    // below run on every path.
    VS_PARAPKGPTR QZProcRecord = Trelk_GetParaPkgInterface(__LINE__);
    VS_PARAPKGPTR NextQZProcRecord = Trelk_GetParaPkgInterface(__LINE__);
    if (IsProc || IsChain)
        Built = BuildSavedProc(Value, Type, IsChain, QZProcRecord, NextQZProcRecord);
    // Links are fixed before the loop test, which walks the links these records set.
    QZProcChain_Load_ParaPkg_FixObjectID(QZProcRecord, NextQZProcRecord);
    VS_BOOL Refused = VS_FALSE;
    if (Built != NULL) {
        VS_PARAPKGPTR Loaded = Trelk_GetParaPkgInterface(__LINE__);
        Loaded->InsertObject(0, Built);
        // A TRUE return refuses the whole list. The temporary package only wraps the built object
        // for the test.
        Refused = QZRealmBase_Load_RefuseLoop(Loaded, QZProcRecord);
        Loaded->Release();
    }
    QZProcRecord->Release();
    NextQZProcRecord->Release();
    if (Refused)
        return VS_FALSE;
    VS_BOOL Ok;
    if (Built != NULL) {
        // UnLockGC comes only after the insert, so the object is already held by DataBuf when it
        // is unlocked.
        Ok = DataBuf->InsertObject(i, Built);
        SRV->UnLockGC(Built);
    } else {
        // Any other "Type" text, or a build that returned nothing, leaves an empty item so later
        // items keep their places.
        Ok = DataBuf->InsertEmpty(i);
    }
    return Ok;
}

static VS_BOOL LoadDataItem(void *RefObject, VS_PARAPKGPTR DataBuf, VS_INT32 i, VS_PARAPKGPTR Item,
                            VS_INT32 ValueIndex)
{
    VS_INT32 NameIndex = DictIndex(Item, "ClassName");
    const VS_CHAR *ClassName = NameIndex >= 0 ? Item->GetStr(NameIndex) : NULL;
    if (ClassName == NULL) {
        NoteRefusal("the data item has no text \"ClassName\"");
        return VS_FALSE;
    }
    // A class that is not found raises on RefObject instead of noting a reason, so NoteRefusedItem
    // adds no place for it.
    if (TrelkData_FindClassByName(Item, NameIndex) == NULL) {
        Trelk_Raise(RefObject, " can not find class %s, load failed", ClassName);
        return VS_FALSE;
    }
    VS_INT32 ValueType = Item->GetType(ValueIndex);
    if (ValueType != VSTYPE_STRING && (ValueType != VSTYPE_PARAPKG || Item->GetParaPackage(ValueIndex) == NULL)) {
        NoteRefusal("the data item's \"Value\" (%s) is neither a text nor a package",
                    TrelkData_ItemKindName(Item, ValueIndex));
        return VS_FALSE;
    }
    // Rebuilds the record shape that the record reader takes: an empty PackageInfo, "Value", an
    // optional "Signature" and "ClassName", marked as a dict.
    VS_PARAPKGPTR Record = Trelk_GetParaPkgInterface(__LINE__);
    VS_PARAPKGPTR PackageInfo = Trelk_GetParaPkgInterface(__LINE__);
    Record->InsertStr(0, "PackageInfo");
    Record->InsertParaPackage(1, PackageInfo);
    // The local reference is dropped once the empty package has been inserted into the record.
    PackageInfo->Release();
    Record->InsertStr(2, "Value");
    if (ValueType == VSTYPE_STRING) {
        VS_INT32 Length = 0;
        const VS_CHAR *Text = Item->GetStrEx(ValueIndex, &Length);
        Record->InsertStrEx(3, Text, Length);
    } else {
        Record->InsertParaPackage(3, Item->GetParaPackage(ValueIndex));
    }
    VS_INT32 SignatureIndex = DictIndex(Item, "Signature");
    const VS_CHAR *Signature = SignatureIndex >= 0 ? Item->GetStr(SignatureIndex) : NULL;
    if (Signature != NULL) {
        Record->InsertStr(Record->GetNumber(), "Signature");
        Record->InsertStr(Record->GetNumber(), Signature);
    }
    Record->InsertStr(Record->GetNumber(), "ClassName");
    Record->InsertStr(Record->GetNumber(), ClassName);
    Record->AsDict(VS_TRUE);
    // The current slot is passed along, so refusals from the record reader land in the same slot
    // as this reader's own.
    void *Data = TrelkData_LoadItemRecord(Record, g_Refusal);
    Record->Release();
    if (Data == NULL)
        return VS_FALSE;
    VS_BOOL Ok = DataBuf->InsertObject(i, Data);
    // The object is unlocked only after DataBuf has been given it, as in LoadProcItem.
    SRV->UnLockGC(Data);
    return Ok;
}

static VS_BOOL LoadList(void *RefObject, VS_PARAPKGPTR DataBuf, VS_PARAPKGPTR ValueBuf, VS_BOOL IsStrictmatch);

// A plain item whose value its type code cannot take: it was read as the
// type's default (0, 0.0, false), which a hand-written or foreign list must
// not do without a word.
struct UnfitValue {
    // The ID of the object to raise on. It is kept as an ID, not a pointer, because it is looked
    // up again at report time.
    VS_UUID Ref;
    // The item's place in its own list, not in the outermost list.
    VS_INT32 Index;
    VS_INT32 Type;
    // Type name of the value found, used in the wrong-kind message.
    const VS_CHAR *ValueType;
    // TRUE when the value was numeric but outside the item type's range, FALSE when its kind does
    // not convert.
    VS_BOOL OutOfRange;
};

// The unfit values of the outermost read, reported when it has read the
// whole list: a report runs a script, which must not find a half-built
// package under the reader.
static thread_local TrelkVector<UnfitValue> *g_Unfit = NULL;

// Whether the numeric item type Type takes item Index of Item as the host's
// getter of that type reads it. Numbers, 64-bit integers and booleans convert
// (a boolean reads as 0 or 1, a number is truncated); a number that the
// type's width cannot hold, and a value of any other kind, do not.
static VS_BOOL ValueFits(VS_PARAPKGPTR Item, VS_INT32 Index, VS_INT32 Type, UnfitValue *Unfit)
{
    TrelkPropertyValue Value;
    TrelkData_PropertyValueOfItem(Item, Index, &Value);
    Unfit->Type = Type;
    Unfit->ValueType = Value.TypeName;
    Unfit->OutOfRange = VS_FALSE;
    // A boolean fits every numeric type, since it reads as 0 or 1.
    if (Value.Kind == TRELK_PROPVALUE_BOOL)
        return VS_TRUE;
    // Text, packages, objects and any other kind do not fit.
    if (Value.Kind != TRELK_PROPVALUE_INTEGER && Value.Kind != TRELK_PROPVALUE_NUMBER)
        return VS_FALSE;
    // The range test uses the truncated value. For example, 2.9e9 truncates to 2900000000, which
    // is above INT32_MAX and so out of range, while -2.7 truncates to -2 and fits.
    if (Type == VSTYPE_INT32) {
        VS_BOOL Fits = Value.Kind == TRELK_PROPVALUE_INTEGER
                           ? (Value.Integer >= INT32_MIN && Value.Integer <= INT32_MAX)
                           : (!std::isnan(Value.Number) && std::trunc(Value.Number) >= (VS_DOUBLE)INT32_MIN &&
                              std::trunc(Value.Number) <= (VS_DOUBLE)INT32_MAX);
        Unfit->OutOfRange = Fits ? VS_FALSE : VS_TRUE;
        return Fits;
    }
    // The upper bound is the largest double below 2^63. An integer value for VSTYPE_INT64 needs no
    // test.
    if (Type == VSTYPE_INT64 && Value.Kind == TRELK_PROPVALUE_NUMBER) {
        // 2^63 itself is not representable as a signed 64-bit value.
        VS_BOOL Fits = !std::isnan(Value.Number) && std::trunc(Value.Number) >= -9223372036854775808.0 &&
                               std::trunc(Value.Number) <= 9223372036854774784.0
                           ? VS_TRUE
                           : VS_FALSE;
        Unfit->OutOfRange = Fits ? VS_FALSE : VS_TRUE;
        return Fits;
    }
    // Doubles and booleans take any integer or number, and 64-bit items take any integer.
    return VS_TRUE;
}

// Reports the unfit values in the order they were read, in the words the
// record reader uses for a property value. Each report runs a script: the
// object named is found again by its ID each time.
static void ReportUnfitValues(const TrelkVector<UnfitValue> &List)
{
    for (const UnfitValue &U : List) {
        // An object removed since the read is skipped without a report.
        void *Ref = SRV->GetObject((VS_UUID *)&U.Ref);
        if (Ref == NULL)
            continue;
        if (U.OutOfRange)
            Trelk_Raise(Ref, "'s load item [%d] failed, the value is out of the range of the item (%s), the default "
                             "is kept",
                        (int)U.Index, TrelkData_PropertyRange(U.Type));
        else
            Trelk_Raise(Ref,
                        "'s load item [%d] failed, the value's type (%s) does not convert to the type of the item "
                        "(%s), the default is kept",
                        (int)U.Index, U.ValueType, TrelkData_PropertyTypeName(U.Type));
    }
}

// Public entry for reading a list. Only the outermost call collects unfit values. Nested calls,
// made while g_Unfit is set, go straight to LoadList and push into the outer call's vector.
VS_BOOL QZProcChain_Load_ParaPkg(void *RefObject, VS_PARAPKGPTR DataBuf, VS_PARAPKGPTR ValueBuf,
                                 VS_BOOL IsStrictmatch)
{
    if (g_Unfit != NULL)
        return LoadList(RefObject, DataBuf, ValueBuf, IsStrictmatch);
    // The vector lives on this call's stack. g_Unfit is cleared before reporting, so a script run
    // by a report that reads a list starts a collection of its own.
    TrelkVector<UnfitValue> Unfit;
    g_Unfit = &Unfit;
    VS_BOOL Ok = LoadList(RefObject, DataBuf, ValueBuf, IsStrictmatch);
    g_Unfit = NULL;
    // A failed read builds nothing: its callers throw the package away.
    if (Ok)
        ReportUnfitValues(Unfit);
    return Ok;
}

// Item i of the list into DataBuf; FALSE refuses the whole list, with the
// reason noted where the reader itself decides it.
static VS_BOOL LoadItem(void *RefObject, VS_PARAPKGPTR DataBuf, VS_PARAPKGPTR ValueBuf, VS_INT32 i,
                        VS_BOOL IsStrictmatch)
{
    // Each list entry must be an item package. Anything else refuses the whole list.
    VS_PARAPKGPTR Item = ValueBuf->GetType(i) == VSTYPE_PARAPKG ? ValueBuf->GetParaPackage(i) : NULL;
    if (Item == NULL) {
        NoteRefusal("the item (%s) is no item dict", TrelkData_ItemKindName(ValueBuf, i));
        return VS_FALSE;
    }
    VS_INT32 TypeIndex = DictIndex(Item, "Type");
    if (TypeIndex < 0) {
        NoteRefusal("the item has no \"Type\"");
        return VS_FALSE;
    }
    // The type code is read with GetInt whatever kind is stored under "Type".
    VS_INT32 Type = Item->GetInt(TypeIndex);
    VS_INT32 ValueIndex = DictIndex(Item, "Value");
    switch (Type) {
    case VSTYPE_INT32:
    case VSTYPE_DOUBLE:
    case VSTYPE_STRING:
    case VSTYPE_BOOL:
    case VSTYPE_INT64:
        if (ValueIndex < 0) {
            NoteRefusal("the item of type %d has no \"Value\"", (int)Type);
            return VS_FALSE;
        }
        // Text items skip the fit test. A non-text value is caught below when GetStrEx returns
        // NULL.
        if (Type != VSTYPE_STRING) {
            UnfitValue Unfit;
            if (!ValueFits(Item, ValueIndex, Type, &Unfit)) {
                // Read as the type's default, as the getters read it.
                Unfit.Ref = RefObject != NULL ? SRV->GetID(RefObject) : VS_UUID{};
                Unfit.Index = i;
                if (g_Unfit != NULL && RefObject != NULL)
                    g_Unfit->push_back(Unfit);
                if (Type == VSTYPE_INT32)
                    return DataBuf->InsertInt(i, 0);
                if (Type == VSTYPE_DOUBLE)
                    return DataBuf->InsertFloat(i, 0);
                if (Type == VSTYPE_BOOL)
                    return DataBuf->InsertBool(i, VS_FALSE);
                return DataBuf->InsertInt64(i, 0);
            }
        }
        // The value has passed the fit test, so the getter's conversion is the one described above
        // ValueFits.
        if (Type == VSTYPE_INT32)
            return DataBuf->InsertInt(i, Item->GetInt(ValueIndex));
        if (Type == VSTYPE_DOUBLE)
            return DataBuf->InsertFloat(i, Item->GetFloat(ValueIndex));
        if (Type == VSTYPE_BOOL)
            return DataBuf->InsertBool(i, Item->GetBool(ValueIndex));
        if (Type == VSTYPE_INT64)
            return DataBuf->InsertInt64(i, Item->GetInt64(ValueIndex));
        {
            VS_INT32 Length = 0;
            const VS_CHAR *Text = Item->GetStrEx(ValueIndex, &Length);
            if (Text == NULL) {
                NoteRefusal("the value's type (%s) is no string, as type 4 asks",
                            TrelkData_ItemKindName(Item, ValueIndex));
                return VS_FALSE;
            }
            return DataBuf->InsertStrEx(i, Text, Length);
        }
    // The nested list is read into a fresh package through the public entry. That package is
    // inserted only when the whole nested read succeeds.
    case VSTYPE_PARAPKG: {
        VS_PARAPKGPTR NestedList =
            ValueIndex >= 0 && Item->GetType(ValueIndex) == VSTYPE_PARAPKG ? Item->GetParaPackage(ValueIndex) : NULL;
        if (NestedList == NULL) {
            if (ValueIndex < 0)
                NoteRefusal("the item of type 8 has no \"Value\"");
            else
                NoteRefusal("the value's type (%s) is no package, as type 8 asks",
                            TrelkData_ItemKindName(Item, ValueIndex));
            return VS_FALSE;
        }
        VS_PARAPKGPTR Nested = Trelk_GetParaPkgInterface(__LINE__);
        VS_BOOL Ok = QZProcChain_Load_ParaPkg(RefObject, Nested, NestedList, IsStrictmatch);
        if (Ok)
            Ok = DataBuf->InsertParaPackage(i, Nested);
        Nested->Release();
        return Ok;
    }
    // Object items need a text BaseClass and a boolean IsClass. Any other form refuses the list.
    case VSTYPE_OBJECT: {
        VS_INT32 BaseIndex = DictIndex(Item, "BaseClass");
        VS_INT32 IsClassIndex = DictIndex(Item, "IsClass");
        const VS_CHAR *BaseClass = BaseIndex >= 0 ? Item->GetStr(BaseIndex) : NULL;
        if (BaseClass == NULL) {
            NoteRefusal("the object item has no text \"BaseClass\"");
            return VS_FALSE;
        }
        if (IsClassIndex < 0 || Item->GetType(IsClassIndex) != VSTYPE_BOOL) {
            NoteRefusal("the object item has no boolean \"IsClass\"");
            return VS_FALSE;
        }
        // Classes are rebuilt by name alone, so no "Value" is needed for them.
        if (Item->GetBool(IsClassIndex)) {
            VS_INT32 NameIndex = DictIndex(Item, "ClassName");
            const VS_CHAR *ClassName = NameIndex >= 0 ? Item->GetStr(NameIndex) : NULL;
            if (ClassName == NULL) {
                NoteRefusal("the class item has no text \"ClassName\"");
                return VS_FALSE;
            }
            void *Class = TrelkData_FindClassByName(Item, NameIndex);
            if (Class == NULL) {
                NoteRefusal("the class %s is not found", ClassName);
                return VS_FALSE;
            }
            return DataBuf->InsertObject(i, Class);
        }
        if (ValueIndex < 0) {
            NoteRefusal("the object item has no \"Value\"");
            return VS_FALSE;
        }
        // BaseClass is matched ignoring case, and only these three names are accepted.
        if (strcasecmp(BaseClass, "QZProcBase") == 0 || strcasecmp(BaseClass, "QZProcChainBase") == 0)
            return LoadProcItem(DataBuf, i, Item, ValueIndex, IsStrictmatch);
        if (strcasecmp(BaseClass, "QZDataBase") == 0)
            return LoadDataItem(RefObject, DataBuf, i, Item, ValueIndex);
        NoteRefusal("the base class %s is none of QZProcBase, QZProcChainBase, QZDataBase",
                                       BaseClass);
        return VS_FALSE;
    }
    // This covers VSTYPE_EMPTY and the codes the writer's default left without a value.
    default:
        // Empty items, and kinds that are never written (binary, time,
        // unknown codes), come back as empty items.
        return DataBuf->InsertEmpty(i);
    }
}

static VS_BOOL LoadList(void *RefObject, VS_PARAPKGPTR DataBuf, VS_PARAPKGPTR ValueBuf, VS_BOOL IsStrictmatch)
{
    // DataBuf is cleared before reading. Items go in at place i of the cleared package, so each
    // place equals the count read so far. A refused read leaves the items read before it.
    if (DataBuf == NULL)
        return VS_FALSE;
    DataBuf->Clear();
    if (ValueBuf == NULL)
        return VS_TRUE;
    // Too deep a nesting refuses the list with a reason, not with a raise as the writer does.
    ValueListDepthGuard Depth;
    if (Depth.TooDeep) {
        NoteRefusal("the lists are nested too deep");
        return VS_FALSE;
    }
    for (VS_INT32 i = 0; i < ValueBuf->GetNumber(); i++) {
        // Only what this item's reading notes names why it was refused.
        if (g_Refusal != NULL)
            g_Refusal->Noted = VS_FALSE;
        if (!LoadItem(RefObject, DataBuf, ValueBuf, i, IsStrictmatch)) {
            NoteRefusedItem(i);
            return VS_FALSE;
        }
    }
    return VS_TRUE;
}

// ---------------------------------------------------------------------------
// JSON packages
// ---------------------------------------------------------------------------
VS_PARAPKGPTR QZProcChain_SaveToJSonPkg_Internal(void *RefObject, VS_PARAPKGPTR Buf)
{
    // A NULL or empty package gives NULL, not an empty JSON package.
    if (Buf == NULL || Buf->GetNumber() == 0)
        return NULL;
    VS_PARAPKGPTR PackageInfo = Trelk_GetParaPkgInterface(__LINE__);
    VS_PARAPKGPTR ValueList = Trelk_GetParaPkgInterface(__LINE__);
    // Writing may run scripts that let go of the caller's package.
    Buf->AddRef();
    // Proc object IDs are saved here, which is what lets FixObjectID relink the procs on reading.
    VS_BOOL Ok = QZProcChain_Save_ParaPkg(RefObject, Buf, PackageInfo, ValueList, VS_TRUE, VS_FALSE);
    Buf->Release();
    VS_PARAPKGPTR JSonPkg = NULL;
    if (Ok) {
        JSonPkg = Trelk_GetParaPkgInterface(__LINE__);
        JSonPkg->InsertStr(0, "PackageInfo");
        JSonPkg->InsertParaPackage(1, PackageInfo);
        JSonPkg->InsertStr(2, "Value");
        JSonPkg->InsertParaPackage(3, ValueList);
        JSonPkg->AsDict(VS_TRUE);
    }
    PackageInfo->Release();
    ValueList->Release();
    return JSonPkg;
}

VS_PARAPKGPTR QZProcChain_LoadFromJSonPkg_Internal(void *RefObject, VS_PARAPKGPTR JSonPkg)
{
    // Only "Value" is read back, and the saved "PackageInfo" is not consulted.
    VS_INT32 ValueIndex = JSonPkg != NULL ? DictIndex(JSonPkg, "Value") : -1;
    VS_PARAPKGPTR ValueList = ValueIndex >= 0 && JSonPkg->GetType(ValueIndex) == VSTYPE_PARAPKG
                                  ? JSonPkg->GetParaPackage(ValueIndex)
                                  : NULL;
    if (ValueList == NULL)
        return NULL;
    // The list may be read back into a package that the script still holds
    // elsewhere; keep it alive while reading.
    ValueList->AddRef();
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    // A JSON package's refusals are not a data record's to report.
    TrelkValueListRefusal *Outer = TrelkData_HearValueListRefusal(NULL);
    // The read runs with IsStrictmatch FALSE. On failure the partly filled result is released and
    // NULL is returned.
    VS_BOOL Ok = QZProcChain_Load_ParaPkg(RefObject, Result, ValueList, VS_FALSE);
    TrelkData_HearValueListRefusal(Outer);
    ValueList->Release();
    if (!Ok) {
        Result->Release();
        return NULL;
    }
    return Result;
}
