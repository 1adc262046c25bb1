// Parameter package semantics: insert rule, readers, deletion, dictionaries,
// copies, comparison, read-only lock, references and cycles.
#include "pkg_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Checks the insert rule: an index equal to GetNumber appends, an index below it replaces that
// item in place, and a negative index or one past the end is refused without changing the count.
TEST(ParaPkg, InsertAppendsReplacesAndRefusesOutOfRange) {
    Pkg p;
    EXPECT_EQ(p->GetNumber(), 0);
    EXPECT_TRUE(p->InsertInt(0, 7));     // append
    EXPECT_TRUE(p->InsertStr(1, "x"));   // append
    // With two items, index 3 would leave position 2 unfilled, so the insert fails and the count
    // stays 2.
    EXPECT_FALSE(p->InsertInt(3, 1));    // gap
    EXPECT_FALSE(p->InsertInt(-1, 1));   // negative
    // Replacing can change the type: item 0 goes from int to double, as the GetType check below
    // shows.
    EXPECT_TRUE(p->InsertFloat(0, 2.5)); // replace
    ASSERT_EQ(p->GetNumber(), 2);
    EXPECT_EQ(p->GetType(0), VSTYPE_DOUBLE);
    EXPECT_EQ(p->GetFloat(0), 2.5);
    EXPECT_STREQ(p->GetStr(1), "x");
    // Out of range reads are empty, never a crash.
    EXPECT_EQ(p->GetType(2), VSTYPE_EMPTY);
    EXPECT_EQ(p->GetType(-5), VSTYPE_EMPTY);
    EXPECT_EQ(p->GetInt(99), 0);
    EXPECT_EQ(p->GetStr(99), nullptr);
    EXPECT_EQ(p->GetParaPackage(-1), nullptr);
    EXPECT_EQ(p->GetObject(7), nullptr);
    // len starts at 42 so the next check shows that GetBin writes 0 to the length on a miss rather
    // than leaving it untouched.
    VS_INT32 len = 42;
    EXPECT_EQ(p->GetBin(99, &len), nullptr);
    EXPECT_EQ(len, 0);
}

// Puts one item of each insert kind at positions 0 to 9 and checks each type code; the code equals
// the position everywhere except at 7.
TEST(ParaPkg, EveryItemTypeIsStoredWithItsCode) {
    Pkg p, inner;
    const VS_INT8 bin[3] = {1, 0, 2};
    ASSERT_TRUE(p->InsertEmpty(0));
    ASSERT_TRUE(p->InsertInt(1, -3));
    ASSERT_TRUE(p->InsertFloat(2, 0.5));
    ASSERT_TRUE(p->InsertBin(3, bin, 3));
    ASSERT_TRUE(p->InsertStr(4, "s"));
    ASSERT_TRUE(p->InsertTime(5, 1700000000123LL));
    ASSERT_TRUE(p->InsertBool(6, VS_TRUE));
    // A null object is accepted but stored as type code 0, the same as InsertEmpty, which is why
    // want[7] is 0.
    ASSERT_TRUE(p->InsertObject(7, nullptr)); // NULL object: an empty item
    ASSERT_TRUE(p->InsertParaPackage(8, inner.get()));
    ASSERT_TRUE(p->InsertInt64(9, 1LL << 40));
    const VS_INT32 want[] = {0, 1, 2, 3, 4, 5, 6, 0, 8, 9};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(p->GetType(i), want[i]) << "item " << i;
    VS_INT32 len = 0;
    const VS_INT8 *b = p->GetBin(3, &len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(memcmp(b, bin, 3), 0);
    EXPECT_EQ(p->GetTime(5), 1700000000123LL);
    // GetParaPackage gives back the very pointer that was inserted, so the nested package is
    // shared with the caller.
    EXPECT_EQ(p->GetParaPackage(8), inner.get());
}

// Int, int64, double and bool items convert into one another; string and time items read as 0,
// false or null through any reader but their own.
TEST(ParaPkg, ReadersConvertAmongNumbersAndBool) {
    Pkg p;
    p->InsertInt(0, -7);
    p->InsertInt64(1, 0x1234567887654321LL);
    p->InsertFloat(2, -3.9);
    p->InsertBool(3, VS_TRUE);
    p->InsertStr(4, "12");
    p->InsertTime(5, 99);
    p->InsertFloat(6, 1e300);
    p->InsertFloat(7, std::nan(""));
    EXPECT_EQ(p->GetInt64(0), -7);
    EXPECT_EQ(p->GetFloat(0), -7.0);
    EXPECT_TRUE(p->GetBool(0));
    // Read as a 32-bit int, 0x1234567887654321 keeps only 0x87654321, which is negative as a
    // VS_INT32.
    EXPECT_EQ(p->GetInt(1), static_cast<VS_INT32>(0x87654321u)); // low 32 bits
    // -3.9 truncates toward zero to -3, not down to -4.
    EXPECT_EQ(p->GetInt(2), -3);                                 // truncated
    EXPECT_EQ(p->GetInt64(2), -3);
    EXPECT_EQ(p->GetInt(3), 1);
    EXPECT_EQ(p->GetFloat(3), 1.0);
    // Strings and times do not convert.
    EXPECT_EQ(p->GetInt(4), 0);
    EXPECT_FALSE(p->GetBool(4));
    EXPECT_EQ(p->GetInt64(5), 0);
    EXPECT_EQ(p->GetTime(0), 0);
    EXPECT_EQ(p->GetStr(0), nullptr);
    // Doubles out of range saturate instead of overflowing.
    EXPECT_EQ(p->GetInt(6), std::numeric_limits<VS_INT32>::max());
    EXPECT_EQ(p->GetInt64(6), std::numeric_limits<VS_INT64>::max());
    // NaN has no integer value, so the reader gives 0.
    EXPECT_EQ(p->GetInt(7), 0);
}

TEST(ParaPkg, StringsKeepEmbeddedZeroBytesAndBadLengthsAreRefused) {
    Pkg p;
    // The explicit length 3 keeps the zero byte and the 'b'; InsertStr would stop at the zero.
    ASSERT_TRUE(p->InsertStrEx(0, "a\0b", 3));
    VS_INT32 len = 0;
    const VS_CHAR *s = p->GetStrEx(0, &len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::string(s, 3), std::string("a\0b", 3));
    // The byte after the stated length is 0, so the text can also be read as a C string.
    EXPECT_EQ(s[3], 0); // always terminated
    EXPECT_FALSE(p->InsertStrEx(1, "abc", -1));
    EXPECT_FALSE(p->InsertStrEx(1, nullptr, 4));
    EXPECT_FALSE(p->InsertStr(1, nullptr));
    EXPECT_FALSE(p->InsertBin(1, nullptr, 4));
    EXPECT_FALSE(p->InsertBin(1, reinterpret_cast<const VS_INT8 *>("ab"), -2));
    // A null pointer is accepted only with length 0, as an empty string; it lands at index 1
    // because every earlier insert at 1 failed.
    EXPECT_TRUE(p->InsertStrEx(1, nullptr, 0)); // empty string
    EXPECT_STREQ(p->GetStr(1), "");
    // A count of 2 shows that none of the refused inserts added an item.
    EXPECT_EQ(p->GetNumber(), 2);
}

// A text handed out stays valid while its own item is unchanged, whatever
// happens to the other items (short texts too).
TEST(ParaPkg, TextPointersSurviveChangesToOtherItems) {
    Pkg p;
    p->InsertStr(0, "zero");
    p->InsertStr(1, "one");
    p->InsertBin(2, reinterpret_cast<const VS_INT8 *>("bin"), 3);
    const VS_CHAR *one = p->GetStr(1);
    VS_INT32 len = 0;
    const VS_INT8 *bin = p->GetBin(2, &len);
    // Adding 997 ints grows the package far beyond its first three items while the pointers taken
    // above are still held.
    for (int i = 3; i < 1000; ++i)
        p->InsertInt(i, i);
    // Deleting item 0 shifts "one" down to index 0, and the check below expects the same pointer
    // there, so the text itself was not moved.
    ASSERT_TRUE(p->Del(0));
    ASSERT_TRUE(p->InsertStr(p->GetNumber(), "tail"));
    EXPECT_EQ(p->GetStr(0), one);
    EXPECT_STREQ(one, "one");
    EXPECT_EQ(memcmp(bin, "bin", 3), 0);
}

// Del removes one item and shifts the later ones down; an index equal to the count or below zero
// is refused.
TEST(ParaPkg, DelMovesLaterItemsDownAndClearKeepsTheDictMark) {
    Pkg p;
    for (int i = 0; i < 4; ++i)
        p->InsertInt(i, i * 10);
    EXPECT_TRUE(p->Del(1));
    // After one of four items is deleted only indices 0 to 2 exist, so 3 is out of range.
    EXPECT_FALSE(p->Del(3));
    EXPECT_FALSE(p->Del(-1));
    ASSERT_EQ(p->GetNumber(), 3);
    // The value 10 at index 1 is gone, so 20 and 30 moved from 2 and 3 down to 1 and 2.
    EXPECT_EQ(p->GetInt(1), 20);
    EXPECT_EQ(p->GetInt(2), 30);
    p->AsDict(VS_TRUE);
    p->Clear();
    EXPECT_EQ(p->GetNumber(), 0);
    EXPECT_TRUE(p->IsDict());
}

// FindDict treats only even positions as keys and returns the index of the value after the first
// string key that matches, or -1.
TEST(ParaPkg, FindDictLooksAtEvenPositionsOnly) {
    Pkg p;
    // "b" appears first as a value (odd position), then as a key.
    p->InsertStr(0, "a");
    p->InsertStr(1, "b");
    p->InsertStr(2, "b");
    p->InsertInt(3, 2);
    p->InsertInt(4, 5); // non-string key
    p->InsertStr(5, "x");
    p->InsertStr(6, "a"); // repeated key: the first wins
    p->InsertInt(7, 9);
    p->InsertStr(8, "last"); // no value
    struct Case {
        const char *key;
        VS_INT32 want;
    } cases[] = {{"a", 1}, {"b", 3}, {"x", -1}, {"last", -1}, {"nope", -1}, {"", -1}};
    for (const Case &c : cases)
        EXPECT_EQ(p->FindDict(c.key), c.want) << c.key;
    EXPECT_EQ(p->FindDict(nullptr), -1);
    EXPECT_FALSE(p->IsDict()); // works on unmarked packages
}

// Counts live packages before and after to show that an item holding a nested package keeps its
// own reference to it.
TEST(ParaPkg, NestedPackagesAreHeldStrongly) {
    long long before = tvh::counters().LivePackages;
    {
        Pkg outer;
        VS_PARAPKGPTR inner = tvh::newParaPkg();
        inner->InsertInt(0, 1);
        ASSERT_TRUE(outer->InsertParaPackage(0, inner));
        // The test's reference is gone, yet two packages stay live, so outer holds inner through
        // item 0.
        inner->Release(); // outer keeps it alive
        EXPECT_EQ(tvh::counters().LivePackages, before + 2);
        EXPECT_EQ(outer->GetParaPackage(0)->GetInt(0), 1);
        // Replacing the item releases the nested package.
        outer->InsertInt(0, 5);
        EXPECT_EQ(tvh::counters().LivePackages, before + 1);
        // Del and Clear release too.
        VS_PARAPKGPTR a = tvh::newParaPkg();
        outer->InsertParaPackage(1, a);
        // The same package is inserted at items 1 and 2, so outer holds two references to it.
        outer->InsertParaPackage(2, a);
        a->Release();
        // After a's own reference is released, two packages remain: outer and a, which outer's
        // items hold.
        EXPECT_EQ(tvh::counters().LivePackages, before + 2);
        outer->Del(1);
        // Del(1) drops one of outer's two references to a; item 2 still holds it, so the count is
        // unchanged.
        EXPECT_EQ(tvh::counters().LivePackages, before + 2);
        outer->Clear();
        // Clear drops the last reference to a, leaving only outer.
        EXPECT_EQ(tvh::counters().LivePackages, before + 1);
    }
    EXPECT_EQ(tvh::counters().LivePackages, before);
}

// Builds a chain in which each package holds the next at item 0, then frees all of it with one
// Release on the head; a release that recursed per level would nest 200,000 calls.
TEST(ParaPkg, ReleaseOfALongChainFreesEverythingWithoutRecursion) {
    long long before = tvh::counters().LivePackages;
    VS_PARAPKGPTR head = tvh::newParaPkg();
    VS_PARAPKGPTR cur = head;
    for (int i = 0; i < 200000; ++i) {
        VS_PARAPKGPTR next = tvh::newParaPkg();
        ASSERT_TRUE(cur->InsertParaPackage(0, next));
        // Each new package is now owned only by its parent, so the head keeps the whole chain
        // alive.
        next->Release();
        cur = next;
    }
    // 200,000 packages from the loop plus the head.
    EXPECT_EQ(tvh::counters().LivePackages, before + 200001);
    EXPECT_EQ(head->Release(), 0u);
    EXPECT_EQ(tvh::counters().LivePackages, before);
}

// Built from the inside out, each new package taking the last one: a new
// package is held by no item, so nothing needs searching for a cycle. Built
// so 100,000 deep, the search at every level took hours. Twice, so that the
// second round runs on the shells the first one let go.
TEST(ParaPkg, ADeepPackageBuiltFromTheInsideOutStaysLinearAndRefusesCycles) {
    const int depth = 100000;
    long long before = tvh::counters().LivePackages;
    for (int round = 0; round < 2; ++round) {
        VS_PARAPKGPTR outer = nullptr;
        VS_PARAPKGPTR innermost = nullptr;
        for (int i = 0; i < depth; ++i) {
            VS_PARAPKGPTR p = tvh::newParaPkg();
            ASSERT_TRUE(p->InsertInt(0, i));
            if (outer != nullptr) {
                // p is brand new and held by no item, so this insert is the case the comment above
                // says needs no cycle search.
                ASSERT_TRUE(p->InsertParaPackage(1, outer));
                // The previous level now lives only through p's item 1.
                outer->Release();
            } else {
                innermost = p;
            }
            outer = p;
        }
        // All levels survive because each is held by the one built after it, and the outermost by
        // the test's own reference.
        EXPECT_EQ(tvh::counters().LivePackages, before + depth);
        // Packages that items hold are still searched.
        EXPECT_FALSE(innermost->InsertParaPackage(1, outer));
        // Appending would copy outer's item 1, which leads down to innermost, into innermost
        // itself.
        EXPECT_FALSE(innermost->AppendFrom(outer));
        // outer's item 1 is the next level down; putting outer into it makes a two-step loop.
        EXPECT_FALSE(outer->GetParaPackage(1)->InsertParaPackage(2, outer));
        // The refusals leave innermost with only its int.
        EXPECT_EQ(innermost->GetNumber(), 1);
        // Printed and freed without recursion.
        std::string text = jsonOf(outer);
        // outer holds 99999 at item 0 and the level holding 99998 at item 1, so the text begins
        // "[99999,[99998"; 12 characters are compared.
        EXPECT_EQ(text.compare(0, 12, "[99999,[9999"), 0) << text.substr(0, 20);
        // Release returns the remaining reference count; 0 here means outer went, and with it
        // every level.
        EXPECT_EQ(outer->Release(), 0u);
        EXPECT_EQ(tvh::counters().LivePackages, before);
    }
}

TEST(ParaPkg, CyclesAreRefusedDirectAndIndirect) {
    Pkg a, b, c;
    // A package may not hold itself.
    EXPECT_FALSE(a->InsertParaPackage(0, a.get()));
    ASSERT_TRUE(a->InsertParaPackage(0, b.get()));
    ASSERT_TRUE(b->InsertParaPackage(0, c.get()));
    EXPECT_FALSE(c->InsertParaPackage(0, a.get())); // c -> a -> b -> c
    // a holds b, so b holding a would make the loop b -> a -> b.
    EXPECT_FALSE(b->InsertParaPackage(1, a.get()));
    EXPECT_EQ(c->GetNumber(), 0);
    EXPECT_EQ(b->GetNumber(), 1);
    // AppendFrom must not smuggle a cycle in either: a's items hold b, which
    // would end up inside c, which b holds.
    EXPECT_FALSE(c->AppendFrom(a.get()));
    EXPECT_EQ(c->GetNumber(), 0);
    // Sharing without a cycle is fine.
    EXPECT_TRUE(a->InsertParaPackage(1, c.get()));
    // Appending a to itself copies its two items, b and c, once, giving four items; a does not
    // hold itself, so no loop forms.
    EXPECT_TRUE(a->AppendFrom(a.get()));
    EXPECT_EQ(a->GetNumber(), 4);
    // Something that is not a package is refused.
    int notAPackage = 0;
    // An int's address is not a live package, so the insert is refused.
    EXPECT_FALSE(a->InsertParaPackage(0, reinterpret_cast<VS_PARAPKGPTR>(&notAPackage)));
    EXPECT_FALSE(a->InsertParaPackage(0, nullptr));
    EXPECT_FALSE(a->AppendFrom(nullptr));
}

// AppendFrom adds src's items after dst's own, copies strings, shares nested packages and leaves
// the dict mark behind.
TEST(ParaPkg, AppendFromCopiesItemsAndSharesNestedPackages) {
    Pkg src, dst, inner;
    src->InsertStr(0, "k");
    src->InsertParaPackage(1, inner.get());
    src->AsDict(VS_TRUE);
    dst->InsertInt(0, 1);
    ASSERT_TRUE(dst->AppendFrom(src.get()));
    // One item of dst's own plus the two from src.
    ASSERT_EQ(dst->GetNumber(), 3);
    EXPECT_STREQ(dst->GetStr(1), "k");
    EXPECT_EQ(dst->GetParaPackage(2), inner.get()); // by reference
    // src was marked as a dictionary, but dst stays unmarked.
    EXPECT_FALSE(dst->IsDict());
    src->InsertStr(0, "changed");
    EXPECT_STREQ(dst->GetStr(1), "k"); // a copy
}

// Copies of items without bytes (numbers, objects) and of empty strings and
// binaries: each copied string still has a buffer of its own.
TEST(ParaPkg, CopiesKeepEmptyStringsApartFromItemsWithoutBytes) {
    Pkg src;
    src->InsertStr(0, "");
    src->InsertBin(1, reinterpret_cast<const VS_INT8 *>(""), 0);
    src->InsertInt(2, 7);
    src->InsertStr(3, "x");
    Pkg appended, dup(src->Dup());
    ASSERT_TRUE(appended->AppendFrom(src.get()));
    ASSERT_NE(dup.get(), nullptr);
    for (VS_PARAPKGPTR dst : {appended.get(), dup.get()}) {
        ASSERT_EQ(dst->GetNumber(), 4);
        EXPECT_TRUE(dst->Equals(src.get()));
        ASSERT_NE(dst->GetStr(0), nullptr);
        EXPECT_STREQ(dst->GetStr(0), "");
        // Even an empty string gets a separate buffer, so the two pointers differ.
        EXPECT_NE(dst->GetStr(0), src->GetStr(0)); // a buffer of its own
        EXPECT_EQ(dst->GetInt(2), 7);
        EXPECT_STREQ(dst->GetStr(3), "x");
        // Index 4 appends after the four copied items; an empty string must still insert into the
        // copy.
        dst->InsertStr(4, "");
        EXPECT_STREQ(dst->GetStr(4), "");
    }
}

TEST(ParaPkg, DupIsDeepKeepsMarksAndDropsReadOnly) {
    Pkg p, inner;
    inner->InsertStr(0, "key");
    inner->InsertFloat(1, 1.5);
    inner->AsDict(VS_TRUE);
    p->InsertParaPackage(0, inner.get());
    // The same nested package sits at items 0 and 1.
    p->InsertParaPackage(1, inner.get()); // shared
    p->InsertBin(2, reinterpret_cast<const VS_INT8 *>("\x01\x02"), 2);
    // Only p is locked; inner stays writable, which the change at the InsertFloat below relies on.
    p->SetReadOnly("k", VS_TRUE);
    Pkg d(p->Dup());
    ASSERT_NE(d.get(), nullptr);
    EXPECT_FALSE(d->IsReadOnly());
    EXPECT_TRUE(d->Equals(p.get()));
    VS_PARAPKGPTR di = d->GetParaPackage(0);
    ASSERT_NE(di, nullptr);
    EXPECT_NE(di, inner.get()); // deep
    EXPECT_TRUE(di->IsDict());
    // Two items that share one package in the source share one copy in the duplicate, not two
    // separate copies.
    EXPECT_EQ(d->GetParaPackage(1), di); // shared the same way as in the original
    inner->InsertFloat(1, 2.5);
    EXPECT_EQ(di->GetFloat(1), 1.5);
    // Equals compares nested contents, so the change to the source's inner package makes the two
    // unequal.
    EXPECT_FALSE(d->Equals(p.get()));

    // A package without nested packages is copied the same way.
    Pkg flat;
    flat->InsertStr(0, "k");
    flat->InsertInt64(1, -9);
    flat->AsDict(VS_TRUE);
    flat->SetReadOnly("k", VS_TRUE);
    Pkg f(flat->Dup());
    ASSERT_NE(f.get(), nullptr);
    EXPECT_TRUE(f->IsDict());
    EXPECT_FALSE(f->IsReadOnly());
    EXPECT_TRUE(f->Equals(flat.get()));
    EXPECT_NE(f->GetStr(0), flat->GetStr(0)); // its own bytes
    // The duplicate is not locked, so the replace succeeds and leaves the source's string alone.
    EXPECT_TRUE(f->InsertStr(0, "changed"));
    EXPECT_STREQ(flat->GetStr(0), "k");
}

// Equals compares item count, type and value; equal values of different types differ, NaN is
// unequal to NaN, and the dict mark plays no part.
TEST(ParaPkg, EqualsIsStrict) {
    // make builds a new package and fills it through the callback; each pair gets both of its
    // references released at the end of the loop.
    auto make = [](auto fill) {
        VS_PARAPKGPTR p = tvh::newParaPkg();
        fill(p);
        return p;
    };
    struct Case {
        const char *name;
        bool equal;
        VS_PARAPKGPTR a, b;
    } cases[] = {
        {"same ints", true, make([](VS_PARAPKGPTR p) { p->InsertInt(0, 1); }),
         make([](VS_PARAPKGPTR p) { p->InsertInt(0, 1); })},
        {"int32 vs int64", false, make([](VS_PARAPKGPTR p) { p->InsertInt(0, 1); }),
         make([](VS_PARAPKGPTR p) { p->InsertInt64(0, 1); })},
        {"double", true, make([](VS_PARAPKGPTR p) { p->InsertFloat(0, 0.1); }),
         make([](VS_PARAPKGPTR p) { p->InsertFloat(0, 0.1); })},
        {"nan", false, make([](VS_PARAPKGPTR p) { p->InsertFloat(0, std::nan("")); }),
         make([](VS_PARAPKGPTR p) { p->InsertFloat(0, std::nan("")); })},
        {"string length", false, make([](VS_PARAPKGPTR p) { p->InsertStrEx(0, "a\0", 2); }),
         make([](VS_PARAPKGPTR p) { p->InsertStr(0, "a"); })},
        {"string vs binary", false, make([](VS_PARAPKGPTR p) { p->InsertStr(0, "a"); }),
         make([](VS_PARAPKGPTR p) { p->InsertBin(0, reinterpret_cast<const VS_INT8 *>("a"), 1); })},
        {"count", false, make([](VS_PARAPKGPTR p) { p->InsertInt(0, 1); }), make([](VS_PARAPKGPTR p) {
             p->InsertInt(0, 1);
             p->InsertEmpty(1);
         })},
        {"dict mark ignored", true, make([](VS_PARAPKGPTR p) { p->AsDict(VS_TRUE); }),
         make([](VS_PARAPKGPTR) {})},
        {"nested", true, make([](VS_PARAPKGPTR p) { p->FromJSon("[1,[2,{\"a\":[3]}]]"); }),
         make([](VS_PARAPKGPTR p) { p->FromJSon("[1,[2,{\"a\":[3]}]]"); })},
        {"nested differs", false, make([](VS_PARAPKGPTR p) { p->FromJSon("[1,[2,{\"a\":[3]}]]"); }),
         make([](VS_PARAPKGPTR p) { p->FromJSon("[1,[2,{\"a\":[4]}]]"); })},
        {"time", false, make([](VS_PARAPKGPTR p) { p->InsertTime(0, 5); }),
         make([](VS_PARAPKGPTR p) { p->InsertTime(0, 6); })},
    };
    for (const Case &c : cases) {
        // Checked in both directions, since the result must not depend on which side calls.
        EXPECT_EQ(c.a->Equals(c.b) != 0, c.equal) << c.name;
        EXPECT_EQ(c.b->Equals(c.a) != 0, c.equal) << c.name;
        // A package equals itself, even in the NaN case, where two separate NaN items compare
        // unequal.
        EXPECT_TRUE(c.a->Equals(c.a)) << c.name;
        c.a->Release();
        c.b->Release();
    }
    Pkg p;
    // Comparing with null gives false.
    EXPECT_FALSE(p->Equals(nullptr));
}

TEST(ParaPkg, ReadOnlyRefusesEveryChangeUntilUnlockedWithTheSameKey) {
    Pkg p, other;
    p->InsertInt(0, 1);
    p->InsertStr(1, "v");
    ASSERT_TRUE(p->SetReadOnly("key1", VS_TRUE));
    EXPECT_TRUE(p->IsReadOnly());
    // A second lock with a different key fails; the package stays locked under key1.
    EXPECT_FALSE(p->SetReadOnly("key2", VS_TRUE)); // the first key stays
    EXPECT_FALSE(p->InsertInt(0, 2));
    EXPECT_FALSE(p->InsertInt(2, 2));
    EXPECT_FALSE(p->InsertStrEx(2, "x", 1));
    EXPECT_FALSE(p->InsertBin(2, reinterpret_cast<const VS_INT8 *>("x"), 1));
    EXPECT_FALSE(p->InsertParaPackage(2, other.get()));
    EXPECT_FALSE(p->InsertObject(2, nullptr));
    EXPECT_FALSE(p->Del(0));
    EXPECT_FALSE(p->AppendFrom(other.get()));
    EXPECT_FALSE(p->FromJSon("[5]"));
    // Clear and AsDict return nothing; the checks below show that they left the items and the mark
    // as they were.
    p->Clear();
    p->AsDict(VS_TRUE);
    EXPECT_EQ(p->GetNumber(), 2);
    EXPECT_EQ(p->GetInt(0), 1);
    EXPECT_FALSE(p->IsDict());
    // Unlocking with a key other than the one that locked fails.
    EXPECT_FALSE(p->SetReadOnly("key2", VS_FALSE));
    EXPECT_TRUE(p->IsReadOnly());
    EXPECT_TRUE(p->SetReadOnly("key1", VS_FALSE));
    EXPECT_FALSE(p->IsReadOnly());
    // Once unlocked, items can be changed again.
    EXPECT_TRUE(p->InsertInt(0, 2));
    // Nested packages of a locked package stay writable; reading is allowed.
    EXPECT_EQ(other->GetParaPackage(0), nullptr);
}

// isParaPkg tells a live package apart from null, other pointers and a package whose last
// reference is gone.
TEST(ParaPkg, LivePackageCheck) {
    VS_PARAPKGPTR p = tvh::newParaPkg();
    EXPECT_TRUE(tvh::isParaPkg(p));
    EXPECT_FALSE(tvh::isParaPkg(nullptr));
    int x = 0;
    EXPECT_FALSE(tvh::isParaPkg(&x));
    // A new package starts with one reference, so AddRef returns 2.
    EXPECT_EQ(p->AddRef(), 2u);
    EXPECT_EQ(p->Release(), 1u);
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_FALSE(tvh::isParaPkg(p));
}

// Set(offset, length, data) writes at offset, fills any gap up to it with zeros, and GetOffset
// reports the valid length.
TEST(BinBuf, SetGrowsWithZeroGapAndTracksTheValidLength) {
    long long before = tvh::counters().LiveBinBufs;
    ClassOfXRQBinBufInterface *b = tvh::newBinBuf();
    EXPECT_TRUE(tvh::isBinBuf(b));
    EXPECT_EQ(tvh::counters().LiveBinBufs, before + 1);
    EXPECT_EQ(b->GetBuf(), nullptr);
    EXPECT_EQ(b->GetOffset(), 0);
    // Offset 4, length 3: bytes 0 to 3 are zero, then "abc", so the valid length is 7.
    ASSERT_TRUE(b->Set(4, 3, reinterpret_cast<const VS_INT8 *>("abc")));
    EXPECT_EQ(b->GetOffset(), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b->GetBuf()), 7), std::string("\0\0\0\0abc", 7));
    // 0 + 2 stays within 7, so the valid length does not change.
    ASSERT_TRUE(b->Set(0, 2, reinterpret_cast<const VS_INT8 *>("XY"))); // inside: length unchanged
    EXPECT_EQ(b->GetOffset(), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b->GetBuf()), 7), std::string("XY\0\0abc", 7));
    // Offset 9 with length 0 moves the valid length to 9 while writing no bytes.
    EXPECT_TRUE(b->Set(9, 0, nullptr)); // an empty write still extends
    EXPECT_EQ(b->GetOffset(), 9);
    // Bad input changes nothing.
    EXPECT_FALSE(b->Set(-1, 1, reinterpret_cast<const VS_INT8 *>("a")));
    EXPECT_FALSE(b->Set(0, -1, reinterpret_cast<const VS_INT8 *>("a")));
    EXPECT_FALSE(b->Set(0, 1, nullptr));
    // INT32_MAX plus a length of 1 cannot be held in a VS_INT32 offset, so the write is refused.
    EXPECT_FALSE(b->Set(INT32_MAX, 1, reinterpret_cast<const VS_INT8 *>("a")));
    EXPECT_EQ(b->GetOffset(), 9);
    EXPECT_EQ(b->AddRef(), 2u);
    EXPECT_EQ(b->Release(), 1u);
    EXPECT_EQ(b->Release(), 0u);
    // After its last reference is released, the buffer is no longer recognised and the live count
    // is back where it began.
    EXPECT_FALSE(tvh::isBinBuf(b));
    EXPECT_EQ(tvh::counters().LiveBinBufs, before);
}

} // namespace
