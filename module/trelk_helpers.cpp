// The helper set shared by every subsystem (see trelk_helpers.h).
#include "trelk_helpers.h"

#include <atomic>
#include <cstdint>
#include <cstring>

const VS_CHAR *Trelk_Name(void *Object)
{
    const VS_CHAR *Name = (Object != NULL && SRV != NULL) ? SRV->GetName(Object) : NULL;
    return Name != NULL ? Name : "";
}

const VS_CHAR *Trelk_IDText(void *Object)
{
    VS_UUID *ID = (Object != NULL && SRV != NULL) ? SRV->GetIDEx(Object) : NULL;
    if (ID == NULL)
        return "00000000-0000-0000-0000-000000000000";
    const VS_CHAR *Text = SRV->UuidToString(ID);
    return Text != NULL ? Text : "";
}

VS_BOOL Trelk_IDEqual(const VS_UUID *a, const VS_UUID *b)
{
    return memcmp(a, b, sizeof(VS_UUID)) == 0 ? VS_TRUE : VS_FALSE;
}

// The module's own classes, asked about most, carry the IDs they were made
// with for as long as the module runs: no need to ask the host for them.
static const VS_UUID *OwnClassID(void *ClassObject)
{
    if (ClassObject == QZProcBaseClass)
        return &QZProcBase_ClassID;
    if (ClassObject == QZDataBaseClass)
        return &QZDataBase_ClassID;
    if (ClassObject == QZCellBaseClass)
        return &QZCellBase_ClassID;
    if (ClassObject == QZProcChainBaseClass)
        return &QZProcChainBase_ClassID;
    if (ClassObject == QZRealmBaseClass)
        return &QZRealmBase_ClassID;
    if (ClassObject == QZProcRunnerBaseClass)
        return &QZProcRunnerBase_ClassID;
    return NULL;
}

VS_BOOL Trelk_IsInstOf(void *Object, void *ClassObject)
{
    if (Object == NULL || ClassObject == NULL || SRV == NULL)
        return VS_FALSE;
    if (const VS_UUID *Own = OwnClassID(ClassObject))
        return Trelk_IsInstOfOwn(Object, ClassObject, Own);
    VS_UUID *ClassID = SRV->GetIDEx(ClassObject);
    return ClassID != NULL && SRV->IsInst(ClassID, Object) ? VS_TRUE : VS_FALSE;
}

VS_BOOL Trelk_IsOf(void *Object, void *ClassObject)
{
    if (Object != NULL && Object == ClassObject)
        return VS_TRUE;
    return Trelk_IsInstOf(Object, ClassObject);
}

// Keyed by the class pointer and the name's address: every caller names its
// attribute with a literal, so one attribute asked from several places takes
// one slot per place. Open addressing over a table that is never full (a
// place that finds no free slot just asks the host).
#define TRELK_ATTRCACHE_SIZE 256
struct TrelkAttrCacheEntry {
    void *ClassObject;
    const VS_CHAR *Name;
    OBJECTATTRIBUTEINDEX Index;
};
static TrelkAttrCacheEntry g_AttrCache[TRELK_ATTRCACHE_SIZE];

static size_t AttrSlot(void *ClassObject, const VS_CHAR *Name)
{
    uintptr_t Key = (uintptr_t)ClassObject * 31u ^ (uintptr_t)Name;
    Key ^= Key >> 17;
    Key *= 0x9E3779B1u;
    return (size_t)(Key >> 8) % TRELK_ATTRCACHE_SIZE;
}

// The probes past the first slot, and the host's answer for a place not
// kept yet.
static TRELK_NOINLINE OBJECTATTRIBUTEINDEX ClassAttrIndexSlow(void *ClassObject, const VS_CHAR *Name, size_t Slot)
{
    if (ClassObject == NULL || Name == NULL || SRV == NULL)
        return VS_INVALID_ATTRIBUTEINDEX;
    for (int Probe = 0; Probe < 8; Probe++, Slot = (Slot + 1) % TRELK_ATTRCACHE_SIZE) {
        TrelkAttrCacheEntry &Entry = g_AttrCache[Slot];
        if (Entry.ClassObject == ClassObject && Entry.Name == Name)
            return Entry.Index;
        if (Entry.ClassObject != NULL)
            continue;
        OBJECTATTRIBUTEINDEX Index = SRV->GetAttributeIndex(ClassObject, Name);
        // Only what the class answers is kept: a name it lacks is asked again.
        if (Index != VS_INVALID_ATTRIBUTEINDEX)
            Entry = TrelkAttrCacheEntry{ClassObject, Name, Index};
        return Index;
    }
    return SRV->GetAttributeIndex(ClassObject, Name);
}

TRELK_NOINLINE OBJECTATTRIBUTEINDEX Trelk_ClassAttrIndex(void *ClassObject, const VS_CHAR *Name)
{
    // Every caller holds the host lock, which the table shares. A kept entry
    // names a class and a text, neither NULL.
    size_t Slot = AttrSlot(ClassObject, Name);
    const TrelkAttrCacheEntry &Entry = g_AttrCache[Slot];
    if (Entry.ClassObject == ClassObject && Entry.Name == Name && ClassObject != NULL && SRV != NULL)
        return Entry.Index;
    return ClassAttrIndexSlow(ClassObject, Name, Slot);
}

void Trelk_ForgetClassAttrIndexes()
{
    for (TrelkAttrCacheEntry &Entry : g_AttrCache)
        Entry = TrelkAttrCacheEntry{NULL, NULL, 0};
}

// LuaToObject answers NULL for anything but a live object, a place past the
// top of the stack included: the value's type need not be asked first.
void *Trelk_ObjectArg(VS_INT32 Index)
{
    return Trelk_FromRawObject(SRV->LuaToObject(Index));
}

VS_BOOL Trelk_OptionalObjectArg(VS_INT32 Index, void **Object)
{
    *Object = NULL;
    VS_INT32 Type = SRV->LuaType(Index);
    if (Type == VSLUATYPE_NIL)
        return VS_TRUE;
    if (Type != VSLUATYPE_OBJECT)
        return VS_FALSE;
    *Object = Trelk_FromRawObject(SRV->LuaToObject(Index));
    return VS_TRUE;
}

VS_BOOL Trelk_NilOrFreedObjectArg(VS_INT32 Index)
{
    // The host shows a freed object's handle as nil: a nil given is taken
    // for one.
    if (SRV->LuaGetTop() < Index)
        return VS_FALSE;
    VS_INT32 Type = SRV->LuaType(Index);
    if (Type == VSLUATYPE_NIL)
        return VS_TRUE;
    return Type == VSLUATYPE_OBJECT && SRV->LuaToObject(Index) == NULL ? VS_TRUE : VS_FALSE;
}

const VS_CHAR *Trelk_StringArg(VS_INT32 Index)
{
    if (SRV->LuaType(Index) != VSLUATYPE_STRING)
        return NULL;
    return SRV->LuaToString(Index);
}

VS_INT32 Trelk_PushBool(VS_BOOL Value)
{
    if (SRV == NULL)
        return 0;
    SRV->LuaPushBool(Value);
    return 1;
}

void Trelk_PushHandOver(void *Object)
{
    SRV->LuaPushObject(Object);
    if (Object != NULL)
        SRV->UnLockGC(Object);
}

static VS_INT32 CallBackListFind(VS_PARAPKGPTR List, void *Target)
{
    for (VS_INT32 i = 0; List != NULL && Target != NULL && i < List->GetNumber(); i++)
        if (List->GetType(i) == VSTYPE_OBJECT && List->GetObject(i) == Target)
            return i;
    return -1;
}

void Trelk_CallBackListAdd(VS_PARAPKGPTR List, void *Target)
{
    if (List != NULL && Target != NULL && CallBackListFind(List, Target) < 0)
        List->InsertObject(List->GetNumber(), Target);
}

void Trelk_CallBackListRemove(VS_PARAPKGPTR List, void *Target)
{
    VS_INT32 i = CallBackListFind(List, Target);
    if (i >= 0)
        List->Del(i);
}

namespace {

void RaiseV(void *Object, const VS_CHAR *Format, va_list Args)
{
    // The caller's text follows the object's "[ID:name]"; the object's own
    // name must not be read as a format.
    VS_CHAR Text[VSALARMTEXTTEMPBUF_SIZE];
    vs_string_vsnprintf(Text, (VS_INT32)sizeof(Text), Format, Args);
    QZRealmBase_RaiseException(Object, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0, "[%s:%s]%s",
                               Trelk_IDText(Object), Trelk_Name(Object), Text);
}

} // namespace

void Trelk_Raise(void *Object, const VS_CHAR *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    RaiseV(Object, Format, Args);
    va_end(Args);
}

void Trelk_RaiseText(const VS_CHAR *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    QZRealmBase_RaiseExceptionV(NULL, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0, Format, Args);
    va_end(Args);
}

VS_INT32 Trelk_Fail(void *Object, const VS_CHAR *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    RaiseV(Object, Format, Args);
    va_end(Args);
    SRV->LuaPushNil();
    return 1;
}

VS_INT32 Trelk_FailFalse(void *Object, const VS_CHAR *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    RaiseV(Object, Format, Args);
    va_end(Args);
    SRV->LuaPushBool(VS_FALSE);
    return 1;
}

VS_INT32 Trelk_FailText(const VS_CHAR *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    QZRealmBase_RaiseExceptionV(NULL, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0, Format, Args);
    va_end(Args);
    SRV->LuaPushNil();
    return 1;
}

// The child after the last one passed over, or the first; NULL when the
// passed-over child is gone or no longer under the queue's owner.
static void *DrainFront(TrelkDrain *Drain) {
    uint64_t Serial = Trelk_ScriptSerial();
    if (Serial != Drain->Serial) {
        // A script ran: the queue is read only while its owner lives.
        if (Drain->Owner == NULL || SRV->GetObject(&Drain->OwnerID) != Drain->Owner)
            return NULL;
        Drain->Serial = Serial;
    }
    if (Drain->Passed == NULL) return SRV->QueryFirst(Drain->QueueHead);
    if (SRV->GetObject(&Drain->PassedID) != Drain->Passed || SRV->GetParent(Drain->Passed) != Drain->Owner)
        return NULL;
    return SRV->QueryNext(Drain->Passed);
}

void *Trelk_DrainFirst(TrelkDrain *Drain, void *QueueHead) {
    Drain->QueueHead = QueueHead;
    Drain->Passed = NULL;
    vs_memset(&Drain->PassedID, 0, sizeof(VS_UUID));
    void *First = SRV != NULL && QueueHead != NULL ? SRV->QueryFirst(QueueHead) : NULL;
    Drain->Owner = First != NULL ? SRV->GetParent(First) : NULL;
    Drain->OwnerID = Drain->Owner != NULL ? SRV->GetID(Drain->Owner) : VS_UUID{};
    Drain->Serial = Trelk_ScriptSerial();
    return First;
}

void *Trelk_DrainNext(TrelkDrain *Drain, void *Done) {
    void *Front = DrainFront(Drain);
    if (Front != NULL && Front == Done) {
        Drain->Passed = Done;
        Drain->PassedID = SRV->GetID(Done);
        Front = SRV->QueryNext(Done);
    }
    return Front;
}

