// The helper set every subsystem uses: object names and ID texts for
// messages, ID tests, class tests, luafunc arguments and results, and the
// one way a module function reports a failure.
//
// A luafunc fails in one line, in the manner of luaL_error:
//
//     if (Proc == NULL)
//         return Trelk_Fail(Self, "'s SetCache failed, the first parameter must be a proc");
//
// which reports "[<ID text>:<name>]'s SetCache failed, ..." at level 1 (to the
// realm stub's "OnException" when a stub is set, else to the host), pushes
// nil for the script and returns 1, the count of results.
#ifndef TRELK_HELPERS_H
#define TRELK_HELPERS_H

#include "quel_trelk.h"
#include "trelk_threads.h"

#include <cstdint>
#include <cstring>

// The host's service interface, as every module function calls it.
#define SRV QZObject_XRQInterface

// ---------------------------------------------------------------------------
// Names and IDs
// ---------------------------------------------------------------------------
// Name of an object, "" for none.
const VS_CHAR *Trelk_Name(void *Object);
// UUID text of an object's ID (host ring buffer), the all-zero UUID text for
// none: messages name a missing object the same way everywhere.
const VS_CHAR *Trelk_IDText(void *Object);
inline VS_BOOL Trelk_IsZeroID(const VS_UUID *ID)
{
    static_assert(sizeof(VS_UUID) == 16, "an ID is two 64-bit halves");
    uint64_t Halves[2];
    memcpy(Halves, ID, sizeof(Halves));
    return (Halves[0] | Halves[1]) == 0 ? VS_TRUE : VS_FALSE;
}
VS_BOOL Trelk_IDEqual(const VS_UUID *a, const VS_UUID *b);

// ---------------------------------------------------------------------------
// Class tests
// ---------------------------------------------------------------------------
// TRUE for an instance of ClassObject (by the host's IsInst); FALSE when
// either is NULL.
VS_BOOL Trelk_IsInstOf(void *Object, void *ClassObject);
// The same for one of the module's own class objects, given with the ID it
// was made with (which names it for as long as the module runs), so the host
// is asked without a look-up of the class's ID. Inline: steps ask it many
// times over.
inline VS_BOOL Trelk_IsInstOfOwn(void *Object, void *ClassObject, const VS_UUID *ClassID)
{
    if (Object == NULL || ClassObject == NULL || SRV == NULL)
        return VS_FALSE;
    VS_UUID ID = *ClassID;
    return SRV->IsInst(&ID, Object) ? VS_TRUE : VS_FALSE;
}
// TRUE for ClassObject itself and for every instance of it.
VS_BOOL Trelk_IsOf(void *Object, void *ClassObject);

// ---------------------------------------------------------------------------
// Attribute indexes of the module's own classes
// ---------------------------------------------------------------------------
// The index of a queue attribute of one of the module's class objects (a
// class global such as QZCellBaseClass), asked of the host once per module
// load: a class's attributes are fixed while it lives. Name must be a text
// that lives as long as the module (a literal): it is kept by address. Called
// under the host lock, as all module code is.
OBJECTATTRIBUTEINDEX Trelk_ClassAttrIndex(void *ClassObject, const VS_CHAR *Name);
// Forgets every index asked so far; for module shutdown, once the classes
// are gone.
void Trelk_ForgetClassAttrIndexes();

// ---------------------------------------------------------------------------
// Luafunc arguments and results
// ---------------------------------------------------------------------------
// The object argument at Index, normalised from a raw script object; NULL
// when there is no object there.
void *Trelk_ObjectArg(VS_INT32 Index);
// An optional object argument at Index: TRUE with *Object NULL when nothing
// or nil is there, TRUE with the object when one is; FALSE for a value of
// any other kind (a text, a number, a package), which the caller refuses.
VS_BOOL Trelk_OptionalObjectArg(VS_INT32 Index, void **Object);
// TRUE when a value stands at Index that names no object: nil, or the
// handle of an object that has been freed, which the host shows as nil. A
// filter where no argument means "all" refuses it rather than taking a
// stale handle for "all".
VS_BOOL Trelk_NilOrFreedObjectArg(VS_INT32 Index);
// The text argument at Index, NULL when it is no string.
const VS_CHAR *Trelk_StringArg(VS_INT32 Index);
// Pushes a boolean result; returns 1, the count of results.
VS_INT32 Trelk_PushBool(VS_BOOL Value);
// Gives an object made for the script to the script: pushes it and drops the
// module's own lock, so that the script's reference alone keeps it.
void Trelk_PushHandOver(void *Object);
// Free-callback lists (a package naming each target once): add a target
// that is not listed yet, remove one that is. A NULL list does nothing.
void Trelk_CallBackListAdd(VS_PARAPKGPTR List, void *Target);
void Trelk_CallBackListRemove(VS_PARAPKGPTR List, void *Target);

// ---------------------------------------------------------------------------
// Draining queues
// ---------------------------------------------------------------------------
// A walk that takes a queue's children from the front until it is empty,
// each step freeing or moving the child it was given:
//
//     TrelkDrain Drain;
//     for (void *X = Trelk_DrainFirst(&Drain, &Cell->NormalRunnerQueue); X != NULL; X =
//     Trelk_DrainNext(&Drain, X))
//         SRV->FreeObject(X);
//
// A child that is still in its place after its step (its free began higher up
// the stack, in a free event that resets or clears the realm, so the free
// here returned at once; or a move that was refused) is passed over and the
// walk goes on behind it: it is never taken twice, and the walk always ends.
// The walk also ends when a script moved a passed-over child elsewhere, and
// when a script run by a step (a free callback, say) freed the queue's owner.
struct TrelkDrain {
    void *QueueHead;
    void *Owner;
    void *Passed; // the last child passed over, NULL for none
    VS_UUID PassedID;
    VS_UUID OwnerID;
    uint64_t Serial; // the script count the owner was last known alive at
};
void *Trelk_DrainFirst(TrelkDrain *Drain, void *QueueHead);
void *Trelk_DrainNext(TrelkDrain *Drain, void *Done);

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------
// Level-1 report "[<ID text>:<name>]" of Object followed by the formatted
// text. The text is formatted once: names in it are never read as a format.
void Trelk_Raise(void *Object, const VS_CHAR *Format, ...) TRELK_PRINTF(2, 3);
// Level-1 report of the formatted text alone, for messages that name their
// objects inside the text.
void Trelk_RaiseText(const VS_CHAR *Format, ...) TRELK_PRINTF(1, 2);
// Trelk_Raise, then nil for the script; returns 1.
VS_INT32 Trelk_Fail(void *Object, const VS_CHAR *Format, ...) TRELK_PRINTF(2, 3);
// Trelk_Raise, then false for the script; returns 1.
VS_INT32 Trelk_FailFalse(void *Object, const VS_CHAR *Format, ...) TRELK_PRINTF(2, 3);
// Trelk_RaiseText, then nil for the script; returns 1.
VS_INT32 Trelk_FailText(const VS_CHAR *Format, ...) TRELK_PRINTF(1, 2);

#endif
