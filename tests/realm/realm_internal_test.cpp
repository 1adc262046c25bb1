// The realm's internal operations that scripts cannot reach directly: the
// effective-setting getters with and without a stub, the raised
// unallocated-data limit, the object cache taken over by synchronisation,
// capture out of a cell, the outside test and activation refusals.
#include "module_test_util.h"
#include "trelk_realm_api.h"

#include <cstring>

namespace {

// Fixture for realm internals called straight from C++; the helpers below make named realms,
// register a stub and reach a realm's local buffer, and the tests mix these calls with Lua run
// through Run.
class RealmInternal : public trelktest::LoadedModule {
  protected:
    RealmInternal() : LoadedModule("realm_internal") {}

    // Each realm gets its own name, so a test can tell realms apart and error texts name the
    // object.
    StructOfQZRealmBase *NewRealm(const char *Name) {
        auto *R = (StructOfQZRealmBase *)NewObject(QZRealmBaseClass);
        XRQ->SetName(R, Name);
        return R;
    }
    // Storing the stub's ID and raising QZRealStubObjectIsSet makes the realm getters read this
    // stub's fields instead of each realm's own; freeing the stub switches them back.
    StructOfQZRealmStubBase *SetStub() {
        auto *S = (StructOfQZRealmStubBase *)NewObject(QZRealmStubBaseClass);
        QZRealmStubObjectID = XRQ->GetID(S);
        QZRealStubObjectIsSet = VS_TRUE;
        return S;
    }
    // Returns the realm's local buffer; the tests expect null for a freed realm and for the
    // QZRealmBase class object itself.
    StructOfQZRealmBaseLocalBuf *Buf(StructOfQZRealmBase *R) { return QZRealmBase_GetLocalBuf_Internal(R); }
};

TEST_F(RealmInternal, GettersFollowTheStubWhileItLives) {
    StructOfQZRealmBase *A = NewRealm("a"), *B = NewRealm("b");
    A->MaxLoopCount = 70;
    B->MaxLoopCount = 80;
    A->MaxSuspendTickCount = 1234;
    EXPECT_EQ(QZRealmBase_GetMaxLoopCount(A), 70);
    EXPECT_EQ(QZRealmBase_GetMaxSuspendTickCount(A), 1234);
    // Fields a fresh realm leaves alone give the defaults: active length 100, initial live count
    // 64, unallocated limit 128, source length 64, history length 64.
    EXPECT_EQ(QZRealmBase_GetActiveLength(A), 100);
    EXPECT_EQ(QZRealmBase_GetInitialLiveCount(A), 64);
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData(A), 128);
    EXPECT_EQ(QZRealmBase_GetMaxSourceDataLength(A), 64);
    EXPECT_EQ(QZRealmBase_GetHistoryLength(A), 64);

    StructOfQZRealmStubBase *S = SetStub();
    S->MaxLoopCount = 5;
    S->ActiveLength = 6;
    S->InitialLiveCount = 7;
    S->MaxUnAllocatedData = 8;
    S->MaxSourceDataLength = 9;
    S->HistoryLength = 10;
    S->MaxSuspendTickCount = 11;
    // While the stub lives, A and B both report the stub's values, though their own MaxLoopCount
    // fields differ (70 and 80).
    for (StructOfQZRealmBase *R : {A, B}) {
        EXPECT_EQ(QZRealmBase_GetMaxLoopCount(R), 5);
        EXPECT_EQ(QZRealmBase_GetActiveLength(R), 6);
        EXPECT_EQ(QZRealmBase_GetInitialLiveCount(R), 7);
        EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData(R), 8);
        EXPECT_EQ(QZRealmBase_GetMaxSourceDataLength(R), 9);
        EXPECT_EQ(QZRealmBase_GetHistoryLength(R), 10);
        EXPECT_EQ(QZRealmBase_GetMaxSuspendTickCount(R), 11);
    }
    // QZRealStubObjectIsSet stays set here; the getters must still fall back to each realm's
    // fields once no object with the stored ID exists.
    XRQ->FreeObject(S);
    EXPECT_EQ(QZRealmBase_GetMaxLoopCount(A), 70);
    EXPECT_EQ(QZRealmBase_GetMaxLoopCount(B), 80);
    EXPECT_EQ(QZRealmBase_GetMaxSuspendTickCount(A), 1234);
    // A null realm gives 0 rather than a default.
    EXPECT_EQ(QZRealmBase_GetMaxLoopCount(nullptr), 0);
}

// The buffer of the realm asked for last is kept between asks: a freed
// realm's buffer must not be handed out from there.
TEST_F(RealmInternal, AFreedRealmHasNoBufferLeft) {
    StructOfQZRealmBase *A = NewRealm("a"), *B = NewRealm("b");
    StructOfQZRealmBaseLocalBuf *OfA = Buf(A);
    ASSERT_NE(OfA, nullptr);
    // Asking for B's buffer in between must not change what A gets back.
    EXPECT_EQ(Buf(A), OfA);
    EXPECT_NE(Buf(B), OfA);
    EXPECT_EQ(Buf(A), OfA);
    XRQ->FreeObject(A);
    EXPECT_EQ(Buf(A), nullptr) << "the freed realm's buffer is still handed out";
    // Freeing A must not leave B without a buffer.
    EXPECT_NE(Buf(B), nullptr);
    XRQ->FreeObject(B);
}

TEST_F(RealmInternal, RaisedUnallocatedLimit) {
    StructOfQZRealmBase *R = NewRealm("r");
    void *Cell = NewObject(QZCellBaseClass);
    void *Other = NewObject(QZCellBaseClass);
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(R, Cell), 128);
    // Each raise adds 64 to this cell's current limit: 128 → 192 → 256.
    QZRealmBase_IncreaseMaxUnAllocatedData_ForQZCell(R, Cell);
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(R, Cell), 192);
    QZRealmBase_IncreaseMaxUnAllocatedData_ForQZCell(R, Cell);
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(R, Cell), 256);
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(R, Other), 128) << "per object";
    // The raised value counts only while it beats the setting: 300 > 256, so 300 is returned, and
    // the next raise starts from it, giving 300 + 64 = 364.
    R->MaxUnAllocatedData = 300;
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(R, Cell), 300) << "an overtaken value is ignored";
    QZRealmBase_IncreaseMaxUnAllocatedData_ForQZCell(R, Cell);
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(R, Cell), 364) << "and restarted from the setting";
    StructOfQZRealmStubBase *S = SetStub();
    S->MaxUnAllocatedData = 500;
    // The stub's 500 beats 364; a raise then gives 500 + 64 = 564.
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(R, Cell), 500) << "the stub's setting counts";
    QZRealmBase_IncreaseMaxUnAllocatedData_ForQZCell(R, Cell);
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(R, Cell), 564);
    // With the stub gone the setting drops back to 300, but the raised 564 is higher and stays.
    XRQ->FreeObject(S);
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(R, Cell), 564) << "the raised value stays";
    // With a null realm the raise does nothing and the getter gives 0.
    QZRealmBase_IncreaseMaxUnAllocatedData_ForQZCell(nullptr, Cell);
    EXPECT_EQ(QZRealmBase_GetMaxUnAllocatedData_ForQZCell(nullptr, Cell), 0);
}

TEST_F(RealmInternal, SyncTakesOverACopyOfTheCache) {
    StructOfQZRealmBase *S = NewRealm("s"), *R = NewRealm("r");
    void *Kept = NewObject(QZDataBaseClass);
    void *Gone = NewObject(QZDataBaseClass);
    void *Old = NewObject(QZDataBaseClass);
    // The cache's entry form: key -> buffer with the object's ID, one lock.
    auto Insert = [&](StructOfQZRealmBaseLocalBuf *B, const char *Key, void *Object) {
        // The index is made on the first insert, so a buffer that never had an entry keeps a null
        // tree.
        if (B->CachedObjectIndexTree == nullptr)
            B->CachedObjectIndexTree = XRQ->CreateStringIndex_Nor(128);
        auto *Entry = (VS_UUID *)XRQ->Malloc_Nor(sizeof(VS_UUID));
        *Entry = XRQ->GetID(Object);
        ASSERT_TRUE(XRQ->InsertStringKey(B->CachedObjectIndexTree, Key, Entry));
        // Each entry holds one lock on its object; the ref counts checked after the sync and the
        // frees depend on it.
        XRQ->LockGC(Object);
    };
    Insert(Buf(S), "kept", Kept);
    Insert(Buf(S), "gone", Gone);
    Insert(Buf(R), "old", Old);
    // Taken after the cache locks, so KeptRefs already includes S's lock on Kept.
    VS_INT32 KeptRefs = XRQ->GetRefEx(Kept), OldRefs = XRQ->GetRefEx(Old);
    // Gone's entry still holds its ID after the free, so the sync must notice that the object is
    // gone.
    XRQ->FreeObject(Gone);
    ASSERT_TRUE(QZRealmBase_SyncFrom_Internal(R, S, VS_FALSE));
    void *Index = Buf(R)->CachedObjectIndexTree;
    ASSERT_NE(Index, nullptr);
    auto *Entry = (VS_UUID *)XRQ->FindStringKey(Index, "kept");
    ASSERT_NE(Entry, nullptr);
    EXPECT_EQ(XRQ->GetObject(Entry), Kept) << "found under the same key";
    EXPECT_NE((void *)Entry, XRQ->FindStringKey(Buf(S)->CachedObjectIndexTree, "kept")) << "with a buffer of its own";
    EXPECT_EQ(XRQ->FindStringKey(Index, "gone"), nullptr) << "entries of freed objects are skipped";
    EXPECT_EQ(XRQ->FindStringKey(Index, "old"), nullptr) << "the realm's own entries are dropped";
    EXPECT_EQ(XRQ->GetRefEx(Kept), KeptRefs + 1) << "the copy locks the object";
    EXPECT_EQ(XRQ->GetRefEx(Old), OldRefs - 1) << "a dropped entry gives its lock back";
    XRQ->FreeObject(S);
    XRQ->FreeObject(R);
    // KeptRefs counted S's lock, the copy added one, and freeing both realms takes two away:
    // KeptRefs + 1 - 2.
    EXPECT_EQ(XRQ->GetRefEx(Kept), KeptRefs - 1) << "both realms gave their locks back";
    // None of the lock returns above may be counted as an unlock at zero.
    EXPECT_EQ(tvh::stats().UnlockAtZero, 0);
}

TEST_F(RealmInternal, SyncWithoutSourceCacheEmptiesTheRealmsCache) {
    StructOfQZRealmBase *S = NewRealm("s"), *R = NewRealm("r");
    void *Old = NewObject(QZDataBaseClass);
    VS_INT32 Refs = XRQ->GetRefEx(Old);
    // R gets one cached entry holding a lock, while S never gets a cache.
    Buf(R)->CachedObjectIndexTree = XRQ->CreateStringIndex_Nor(128);
    auto *Entry = (VS_UUID *)XRQ->Malloc_Nor(sizeof(VS_UUID));
    *Entry = XRQ->GetID(Old);
    XRQ->InsertStringKey(Buf(R)->CachedObjectIndexTree, "old", Entry);
    XRQ->LockGC(Old);
    // Syncing a realm from itself is refused: it returns false and leaves R's cache alone.
    EXPECT_FALSE(QZRealmBase_SyncFrom_Internal(R, R, VS_TRUE));
    EXPECT_EQ(tvh::service()->GetKeyNumber(Buf(R)->CachedObjectIndexTree), 1u) << "a refused sync changes nothing";
    EXPECT_TRUE(QZRealmBase_SyncFrom_Internal(R, S, VS_TRUE));
    EXPECT_EQ(tvh::service()->GetKeyNumber(Buf(R)->CachedObjectIndexTree), 0u);
    // Refs was read before the cache's LockGC, so returning to it shows the dropped entry gave its
    // lock back.
    EXPECT_EQ(XRQ->GetRefEx(Old), Refs);
}

TEST_F(RealmInternal, CaptureOutOfACellGivesTheCellsLockBack) {
    Run(R"(
        local r = _New(QZRealmBase) _SetName(r, "realm") _LockGC(r)
        local c = _New(QZCellBase) _SetName(c, "cell") _LockGC(c)
        local d = QZDataBase:CreateType("cap.D")(1) _SetName(d, "datum") _LockGC(d)
    )");
    void *Cell = Named("cell"), *Datum = Named("datum");
    // Files the datum under the cell's EnvDataQueue attribute, so CaptureEnvData has to take it
    // out of a cell.
    ASSERT_TRUE(XRQ->ChangeParent(Datum, Cell, XRQ->GetAttributeIndex(QZCellBaseClass, "EnvDataQueue")));
    XRQ->LockGC(Datum); // the cell's hold on its env datum
    // This count includes the lock taken just above for the cell.
    VS_INT32 Refs = XRQ->GetRefEx(Datum);
    Run(R"(
        local r, d = _Find("realm"), _Find("datum")
        d.ScheduleTickCount, d.SequenceIndex = 4, 9
        r:CaptureEnvData(d)
        local item = r:GetEnvDataQueue():_Get(0)
        assert(item ~= nil and _Class(item) == d, "captured")
        assert(item.ScheduleTickCount == 4 and item.SequenceIndex == 9, "stamps kept")
        assert(_Parent(d) == nil, "detached from the cell")
    )");
    // The cell's lock went; the new item (an instance of the datum) holds one.
    EXPECT_EQ(XRQ->GetRefEx(Datum), Refs - 1 + 1);
    EXPECT_EQ(XRQ->GetParent(Datum), nullptr);
    EXPECT_EQ(tvh::stats().UnlockAtZero, 0);
}

TEST_F(RealmInternal, AddOneDatumAndTheOutsideTest) {
    StructOfQZRealmBase *R = NewRealm("r");
    R->ScheduleTickCount = 3;
    auto *Type = (StructOfQZDataBase *)NewObject(QZDataBaseClass);
    auto *Datum = (StructOfQZDataBase *)NewObject(Type);
    // A null datum is ignored and the queue stays empty.
    QZRealmBase_AddEnvData_Internal_Ex(R, nullptr);
    EXPECT_EQ(XRQ->QueryFirst(&R->EnvDataQueue), nullptr);
    VS_INT32 Top = XRQ->LuaGetTop();
    QZRealmBase_AddEnvData_Internal_Ex(R, Datum);
    EXPECT_EQ(XRQ->LuaGetTop(), Top) << "the pushed datum is popped again";
    auto *Item = (StructOfQZDataBase *)XRQ->QueryFirst(&R->EnvDataQueue);
    ASSERT_NE(Item, nullptr);
    EXPECT_EQ(XRQ->GetClass(Item), (void *)Datum);
    // The item is stamped with the realm's ScheduleTickCount (3) and, as the first datum added,
    // sequence 1.
    EXPECT_EQ(Item->ScheduleTickCount, 3);
    EXPECT_EQ(Item->SequenceIndex, 1u);
    ASSERT_NE(Item->SourceData, nullptr);
    EXPECT_EQ(Item->SourceData->GetNumber(), 0);
    // The item gets an empty SourceData package of its own, not the datum's.
    EXPECT_NE(Item->SourceData, Datum->SourceData);

    // A null filter returns the whole queue in a new package, which the caller releases.
    VS_PARAPKGPTR All = QZRealmBase_GetEnvDataQueue_Internal(R, nullptr);
    EXPECT_EQ(All->GetNumber(), 1);
    All->Release();

    // Being in the realm's EnvDataQueue is not enough: only items listed in the buffer's
    // EnvDataQueuePackage count as from outside.
    EXPECT_FALSE(QZRealmBase_IsFromOutSide_Internal(R, Item));
    Buf(R)->EnvDataQueuePackage->InsertObject(0, Item);
    EXPECT_TRUE(QZRealmBase_IsFromOutSide_Internal(R, Item));
    // The class the item was made from is not itself in that package, so it is not from outside.
    EXPECT_FALSE(QZRealmBase_IsFromOutSide_Internal(R, Datum));
    EXPECT_FALSE(QZRealmBase_IsFromOutSide_Internal(R, nullptr));
    EXPECT_FALSE(QZRealmBase_IsFromOutSide_Internal(nullptr, Item));
}

TEST_F(RealmInternal, NegativeActivationIsRefused) {
    StructOfQZRealmBase *R = NewRealm("r");
    void *Object = NewObject(QZDataBaseClass);
    XRQ->SetName(Object, "neg");
    // Called once first so that the later call returns only what this activation reports.
    tvh::errors(true);
    QZRealmBase_ActiveData_Internal(R, Object, nullptr, -1);
    auto Errors = tvh::errors(true);
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0].level, 1);
    // The report names the object by its ID string and its name, and is reported at level 1.
    std::string Want = std::string("[") + XRQ->UuidToString(XRQ->GetIDEx(Object)) +
                       ":neg]'s add active data failed, the active count must be greater than 0";
    EXPECT_EQ(Errors[0].text, Want);
    EXPECT_EQ(tvh::service()->GetKeyNumber(Buf(R)->ActiveRealmObjectTree), 0u);
    // Zero is the smallest count accepted; it still makes a record.
    QZRealmBase_ActiveData_Internal(R, Object, nullptr, 0);
    EXPECT_EQ(tvh::service()->GetKeyNumber(Buf(R)->ActiveRealmObjectTree), 1u) << "a count of 0 is accepted";
    QZRealmBase_DeactiveAll_Internal(R, 0);
    EXPECT_EQ(tvh::service()->GetKeyNumber(Buf(R)->ActiveRealmObjectTree), 0u);
}

TEST_F(RealmInternal, EventsForTheClassObjectAreIgnored) {
    // The class object has no buffer, and events sent for it (or with no parameters) return 0.
    EXPECT_EQ(QZRealmBase_GetLocalBuf_Internal((StructOfQZRealmBase *)QZRealmBaseClass), nullptr);
    StructOfVSSysEventPara Para = {QZRealmBaseClass, VSEVENT_SYSTEMEVENT_ONCREATE};
    EXPECT_EQ(QZRealmBase_OnSystemEvent(0, &Para), 0);
    EXPECT_EQ(QZRealmBase_OnSystemEvent(0, nullptr), 0);
}

} // namespace
namespace {

TEST_F(RealmInternal, AddCellOfACellTypeAddsInstances) {
    Run(R"(
        local r = _New(QZRealmBase) _SetName(r, "realm") _LockGC(r)
        local t = _New(QZCellBase) _SetName(t, "cells.Type") _LockGC(t)
    )");
    auto *Type = (StructOfQZCellBase *)Named("cells.Type");
    Type->IsType = VS_TRUE; // what the cell functions' CreateType would set
    // Read before any instances exist; after the realm and its instances are gone, the type must
    // be back at this count.
    VS_INT32 Refs = XRQ->GetRefEx(Type);
    Run(R"(
        local r, Type = _Find("realm"), _Find("cells.Type")
        r:AddCell(Type)
        r:AddCell(Type)
        r:AddCellLibrary(Type)
        local queued, library = r:GetCell(), r:GetCellLibrary()
        assert(queued:_Count() == 2, "AddCell of a type twice gives two instances")
        assert(library:_Count() == 1, "AddCellLibrary of a type gives one instance")
        local a, b = queued:_Get(0), queued:_Get(1)
        assert(a ~= b and _Class(a) == Type and _Class(b) == Type and _Class(library:_Get(0)) == Type,
               "instances of the type")
        assert(a.IsReady == true, "the instance is ready")
        assert(_Parent(Type) == nil, "the type stays out of the realm")
        assert(Type.IsReady == true, "the type is marked ready too")
    )");
    // The instances lock their class; the realm itself holds no lock on it.
    XRQ->FreeObject(Named("realm"));
    // Collecting garbage lets the freed instances give back their locks on the type before the
    // count is compared.
    tvh::collectGarbage();
    EXPECT_EQ(XRQ->GetRefEx(Type), Refs);
    EXPECT_EQ(tvh::stats().UnlockAtZero, 0);
}

} // namespace

namespace {

TEST_F(RealmInternal, RecordsOfFreedObjectsCanBeRemoved) {
    StructOfQZRealmBase *Realm = NewRealm("r");
    void *Gone = NewObject(QZDataBaseClass);
    void *Target = NewObject(QZDataBaseClass);
    VS_UUID GoneID = XRQ->GetID(Gone), TargetID = XRQ->GetID(Target);
    // Gone gets a record of its own with count 3.
    QZRealmBase_ActiveData_Internal(Realm, Gone, nullptr, 3);
    VS_PARAPKGPTR Sources = Trelk_GetParaPkgInterface(__LINE__);
    Sources->InsertObject(0, Gone);
    // Target's record lists Gone as a source, so two records refer to Gone when it is freed.
    QZRealmBase_ActiveData_Internal(Realm, Target, Sources, 1);
    Sources->Release();
    void *Index = Buf(Realm)->ActiveRealmObjectTree;
    ASSERT_EQ(tvh::service()->GetKeyNumber(Index), 2u);
    XRQ->FreeObject(Gone); // freed while its record holds a lock on it
    EXPECT_NE(XRQ->FindIDKey(Index, &GoneID), nullptr) << "the record outlives its object";
    // Removal by ID needs no live object, so a record whose object is already freed can still go.
    QZRealmBase_DeactiveDataByID_Internal(Realm, &GoneID);
    EXPECT_EQ(XRQ->FindIDKey(Index, &GoneID), nullptr) << "and is removed by its ID";
    EXPECT_NE(XRQ->FindIDKey(Index, &TargetID), nullptr);
    QZRealmBase_DeactiveDataByID_Internal(Realm, &TargetID);
    EXPECT_EQ(tvh::service()->GetKeyNumber(Index), 0u);
    EXPECT_EQ(tvh::stats().UnlockAtZero, 0);
    // No invalid objects may be met while the records of the freed object are handled.
    EXPECT_EQ(tvh::stats().InvalidObjects, 0);
}

} // namespace

namespace {

TEST_F(RealmInternal, SystemPackagesAndPerformanceDataThroughTheRealmAndTheStub) {
    // A system package that lists one data type, as scripts fill the table.
    VS_PARAPKGPTR Record = Trelk_GetParaPkgInterface(__LINE__);
    VS_PARAPKGPTR Names = Trelk_GetParaPkgInterface(__LINE__);
    Names->InsertStr(0, "shop.Order");
    Record->InsertStr(0, "PackageName");
    Record->InsertStr(1, "shop");
    Record->InsertStr(2, "ObjectList");
    Record->InsertParaPackage(3, Names);
    Record->AsDict(VS_TRUE);
    // Appended after the packages already listed.
    QZObject_SystemPackageInfo->InsertParaPackage(QZObject_SystemPackageInfo->GetNumber(), Record);
    Names->Release();
    Record->Release();
    // Performance figures of one proc type.
    auto *Proc = (StructOfQZProcBase *)NewObject(QZProcBaseClass);
    XRQ->SetName(Proc, "perf.P");
    // Two timed runs and one failed run: the figures below expect 3 runs and 1 failure, so the
    // failed run is counted as a run too.
    Trelk_InsertPerformaceData(Proc, 500);
    Trelk_InsertPerformaceData(Proc, 700);
    Trelk_InsertPerformaceData_ForError(Proc);
    // A rule instance whose type has the listed name still gives "", so only data types are
    // matched. GetPerformanceData(true) returns the figures and then empties them, which the
    // following call with false confirms.
    Run(R"(
        local r, stub = _New(QZRealmBase), _New(QZRealmStubBase)
        local Order = QZDataBase:CreateType("shop.Order")
        assert(r:FindSystemPackage(Order) == "shop", "a listed type")
        assert(r:FindSystemPackage(Order(1)) == "shop", "an instance of a listed type")
        assert(stub:FindSystemPackage(Order) == "shop", "the stub answers the same")
        assert(r:FindSystemPackage(QZDataBase:CreateType("shop.Other")) == "", "an unlisted type")
        assert(r:FindSystemPackage(QZRuleBase:CreateType("shop.Order")()) == "", "a rule instance")
        local list = stub:GetPerformanceData(false)
        assert(list:_Count() == 1, "one proc type has figures")
        local item = list:_Get(0)
        assert(_Name(item:_Get(0)) == "perf.P", "the proc type comes first")
        assert(item:_Get(2) == 3 and item:_Get(3) == 1, "runs and failed runs")
        assert(item:_Get(1) > 0, "the scaled run time")
        assert(r:GetPerformanceData(true):_Count() == 1, "the figures before the reset")
        assert(r:GetPerformanceData(false):_Count() == 0, "a reset empties them")
    )");
}

} // namespace
