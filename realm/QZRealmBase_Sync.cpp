// Synchronising one realm from another, and the form of the realm's object
// cache entries (a host buffer holding the cached object's ID, one GC lock
// per entry) that synchronisation and the realm's free rely on.
#include "trelk_realm_luafuncs.h"
#include "trelk_realm_internal.h"

// ---------------------------------------------------------------------------
// Object cache entries
// ---------------------------------------------------------------------------
VS_BOOL TrelkRealm_CacheInsert(StructOfQZRealmBaseLocalBuf *LocalBuf, const VS_CHAR *Key, void *Object)
{
    // The key must be shorter than TRELK_REALM_CACHEKEY_SIZE, the fixed key size the index is made
    // with, so a key of that length or longer is refused before anything is allocated or locked.
    if (LocalBuf == NULL || Key == NULL || Object == NULL || strlen(Key) >= TRELK_REALM_CACHEKEY_SIZE)
        return VS_FALSE;
    // The index is made at the first insert; CacheRelease destroys it and sets the field back to
    // NULL, so a later insert makes a new one.
    if (LocalBuf->CachedObjectIndexTree == NULL)
        LocalBuf->CachedObjectIndexTree = SRV->CreateStringIndex_Nor(TRELK_REALM_CACHEKEY_SIZE);
    // A key already present is refused, not replaced, so the existing entry keeps its one buffer
    // and its one lock.
    if (LocalBuf->CachedObjectIndexTree == NULL || SRV->FindStringKey(LocalBuf->CachedObjectIndexTree, Key) != NULL)
        return VS_FALSE;
    // The entry holds the object's ID rather than its pointer, so CacheClearAll looks the object
    // up again and skips one that has gone.
    VS_UUID *Entry = (VS_UUID *)SRV->Malloc_Nor(sizeof(VS_UUID));
    if (Entry == NULL)
        return VS_FALSE;
    *Entry = SRV->GetID(Object);
    if (!SRV->InsertStringKey(LocalBuf->CachedObjectIndexTree, Key, Entry)) {
        // The buffer is freed and no lock is taken when the index will not take the key.
        SRV->Free(Entry);
        return VS_FALSE;
    }
    // The lock is taken only once the entry is filed, so each entry in the index holds exactly one
    // lock, which CacheClearAll gives back.
    SRV->LockGC(Object);
    return VS_TRUE;
}

void TrelkRealm_CacheClearAll(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    if (LocalBuf == NULL || LocalBuf->CachedObjectIndexTree == NULL)
        return;
    const VS_CHAR *Key;
    for (void *V = SRV->QueryFirstStringKey(LocalBuf->CachedObjectIndexTree, &Key); V != NULL;
         V = SRV->QueryNextStringKey(LocalBuf->CachedObjectIndexTree, &Key)) {
        // An object that has gone has no lock to give back; only the entry's buffer is freed.
        void *Object = SRV->GetObject((VS_UUID *)V);
        if (Object != NULL)
            SRV->UnLockGC(Object);
        SRV->Free(V);
    }
    // The keys are removed after the walk, and the empty index stays for later inserts.
    SRV->DelAllKey(LocalBuf->CachedObjectIndexTree);
}

void TrelkRealm_CacheRelease(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    if (LocalBuf == NULL || LocalBuf->CachedObjectIndexTree == NULL)
        return;
    TrelkRealm_CacheClearAll(LocalBuf);
    SRV->DestoryIndex(LocalBuf->CachedObjectIndexTree);
    LocalBuf->CachedObjectIndexTree = NULL;
}

// ---------------------------------------------------------------------------
// Synchronisation
// ---------------------------------------------------------------------------
static void ShareHistory(VS_PARAPKGPTR *Mine, VS_PARAPKGPTR Theirs)
{
    // When both are already the same package nothing changes. Otherwise the AddRef comes before
    // the Release, and each realm then holds one reference to the shared package.
    if (Theirs == NULL || *Mine == Theirs)
        return;
    Theirs->AddRef();
    if (*Mine != NULL)
        (*Mine)->Release();
    *Mine = Theirs;
}

// Copies the source's records. A key object the realm already has a record
// for keeps that one record, which takes over the source's values; two
// records under one key would leave one of them and its lock behind.
static void CopyActiveRecords(StructOfQZRealmBaseLocalBuf *Mine, StructOfQZRealmBaseLocalBuf *Theirs)
{
    // With either record tree missing nothing is copied, and the resync below is skipped too.
    if (Mine->ActiveRealmObjectTree == NULL || Theirs->ActiveRealmObjectTree == NULL)
        return;
    VS_UUID Key;
    for (void *Rec = SRV->QueryFirstIDKey(Theirs->ActiveRealmObjectTree, &Key); Rec != NULL;
         Rec = SRV->QueryNextIDKey(Theirs->ActiveRealmObjectTree, &Key)) {
        StructOfQZRealmBaseActiveObjectRecord *From = (StructOfQZRealmBaseActiveObjectRecord *)Rec;
        void *Object = SRV->GetObject(&Key);
        // A key whose object has gone gets no record and no lock.
        if (Object == NULL)
            continue;
        StructOfQZRealmBaseActiveObjectRecord *To =
            (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(Mine->ActiveRealmObjectTree, &Key);
        VS_BOOL Existed = To != NULL;
        if (!Existed) {
            To = (StructOfQZRealmBaseActiveObjectRecord *)SRV->Malloc_Nor(sizeof(StructOfQZRealmBaseActiveObjectRecord));
            if (To == NULL)
                continue;
            To->Links = NULL;
            To->OrderOf = NULL;
        } else {
            // The existing record's list buffers are released before the source's copies replace
            // them.
            TrelkActive_Forget(Mine, To);
            if (To->SourceBuf != NULL)
                To->SourceBuf->Release();
            if (To->TargetBuf != NULL)
                To->TargetBuf->Release();
        }
        To->IsQZData = From->IsQZData;
        To->ActiveCount = From->ActiveCount;
        To->ExtraActiveCount = From->ExtraActiveCount;
        To->ActiveCountUpdateSequence = From->ActiveCountUpdateSequence;
        To->ScheduleTickCount = From->ScheduleTickCount;
        To->SequenceIndex = From->SequenceIndex;
        To->SourceBuf = TrelkActive_ListCopy(From, VS_TRUE);
        To->TargetBuf = TrelkActive_ListCopy(From, VS_FALSE);
        // An existing record is already in the tree and already holds its object's lock, so it is
        // neither inserted nor locked again.
        if (Existed)
            continue;
        // A record the tree will not take is freed, and its object is left unlocked, so the count
        // and the locks match the tree.
        if (!SRV->InsertIDKey(Mine->ActiveRealmObjectTree, &Key, To)) {
            TrelkRealm_FreeActiveRecord(To);
            continue;
        }
        Mine->ActiveRealmObjectCount += 1;
        SRV->LockGC(Object);
    }
    // The resync runs once, after every record has been copied.
    TrelkActive_Resync(Mine);
}

static void CopyCache(StructOfQZRealmBaseLocalBuf *Mine, StructOfQZRealmBaseLocalBuf *Theirs)
{
    // Emptying first leaves the realm with only the source's keys whose objects still exist; each
    // copied entry takes its own lock through CacheInsert.
    TrelkRealm_CacheClearAll(Mine);
    if (Theirs->CachedObjectIndexTree == NULL)
        return;
    const VS_CHAR *Key;
    for (void *V = SRV->QueryFirstStringKey(Theirs->CachedObjectIndexTree, &Key); V != NULL;
         V = SRV->QueryNextStringKey(Theirs->CachedObjectIndexTree, &Key)) {
        void *Object = SRV->GetObject((VS_UUID *)V);
        if (Object != NULL)
            TrelkRealm_CacheInsert(Mine, Key, Object);
    }
}

VS_BOOL QZRealmBase_SyncFrom_Internal(StructOfQZRealmBase *QZRealm, StructOfQZRealmBase *SourceRealm,
                                      VS_BOOL SyncActiveObject)
{
    // Syncing a realm from itself is refused, as is syncing with a non-realm or a null argument.
    if (QZRealm == NULL || SourceRealm == NULL || SourceRealm == QZRealm || !TrelkRealm_IsRealm(SourceRealm) ||
        !TrelkRealm_IsRealm(QZRealm))
        return VS_FALSE;
    StructOfQZRealmBaseLocalBuf *Mine = QZRealmBase_GetLocalBuf_Internal(QZRealm);
    StructOfQZRealmBaseLocalBuf *Theirs = QZRealmBase_GetLocalBuf_Internal(SourceRealm);
    if (Mine == NULL || Theirs == NULL)
        return VS_FALSE;
    // The source's scalar settings are copied before the history and the records are shared.
    QZRealm->ScheduleTickCount = SourceRealm->ScheduleTickCount;
    QZRealm->ActiveLength = SourceRealm->ActiveLength;
    QZRealm->DataSequenceIndex = SourceRealm->DataSequenceIndex;
    QZRealm->InitialLiveCount = SourceRealm->InitialLiveCount;
    QZRealm->MaxUnAllocatedData = SourceRealm->MaxUnAllocatedData;
    QZRealm->MaxSourceDataLength = SourceRealm->MaxSourceDataLength;
    QZRealm->MaxLoopCount = SourceRealm->MaxLoopCount;
    QZRealm->HistoryLength = SourceRealm->HistoryLength;
    QZRealm->MaxSuspendTickCount = SourceRealm->MaxSuspendTickCount;
    // One fact history held by two realms is new to each of them.
    QZRealmBase_EnvHistoryShown_Internal(QZRealm);
    QZRealmBase_EnvHistoryShown_Internal(SourceRealm);
    // Both the fact and the predict histories are shared by reference, not copied.
    ShareHistory(&Mine->FactFramePackage, Theirs->FactFramePackage);
    ShareHistory(&Mine->PredictFramePackage, Theirs->PredictFramePackage);
    if (SyncActiveObject) {
        CopyActiveRecords(Mine, Theirs);
        // Records taken over keep the source's stamps.
        QZRealmBase_ActiveOrderStale_Internal(QZRealm);
    }
    // The cache is copied whether or not SyncActiveObject is set.
    CopyCache(Mine, Theirs);
    return VS_TRUE;
}

// Lua argument 2 is the source realm and argument 3 is the flag for active records; the call
// pushes one boolean.
VS_INT32 QZRealmBase_SyncFrom(void *L)
{
    (void)L;
    void *Source = SRV->LuaToObject(2);
    SRV->LuaPushBool(QZRealmBase_SyncFrom_Internal(TrelkRealm_SelfArg(), (StructOfQZRealmBase *)Source,
                                                   SRV->LuaToBool(3)));
    return 1;
}
