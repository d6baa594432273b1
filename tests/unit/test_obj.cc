// Unit tests of the value cell: creation, sharing rules, duplication,
// freeing deep structures without recursion, the cell cache, string access
// and the type registry.

#include "kivInt.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Copies by the reported length rather than up to a terminator. Reading the text also makes a
// value generate its string form if it has none, so checks that bytes is null must come before a
// call to this.
std::string Str(Kiv_Obj *objPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

// Reads the error code straight from the interpreter's internal record. An interpreter with no
// code set gives an empty string instead of a null dereference.
std::string ErrorCodeOf(Kiv_Interp *interp) {
    Kiv_Obj *code = KivInterp(interp)->errorCode;
    return code == nullptr ? std::string() : Str(code);
}

// Gives each test its own interpreter, deleted afterwards. Type registration takes no interpreter
// argument, so descriptors registered by a test are static and do not depend on this fixture's
// lifetime.
class ObjTest : public ::testing::Test {
protected:
    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override { Kiv_DeleteInterp(interp); }
    Kiv_Interp *interp = nullptr;
};

// ---------------------------------------------------------------------
// Test-local types
// ---------------------------------------------------------------------

// A node that holds references to up to two child values.  Its release
// counts how deeply release procedures nest: freeing must never recurse.
int nodeFrees = 0;
// Number of FreeNode calls on the stack right now: raised on entry and lowered on exit.
int nodeDepth = 0;
int nodeMaxDepth = 0;
// Starts true and is only ever cleared by FreeNode, so one bad release among thousands still shows
// at the end.
bool nodeSawBeingDeleted = true;

// Drops the node's references while its own call is still counted in nodeDepth. If releasing a
// child ran that child's FreeNode at once, the depth would reach 2; it stays at 1 only when child
// releases are put off until this call has returned.
void FreeNode(Kiv_Obj *objPtr) {
    nodeFrees++;
    nodeDepth++;
    if (nodeDepth > nodeMaxDepth) {
        nodeMaxDepth = nodeDepth;
    }
    if (!KivObjBeingDeleted(objPtr)) {
        nodeSawBeingDeleted = false;
    }
    // Either slot may be null. A child stored in both slots was counted twice by NewNode, so it is
    // rightly released twice here.
    for (void *child : {objPtr->intRep.twoPtrValue.ptr1, objPtr->intRep.twoPtrValue.ptr2}) {
        if (child != nullptr) {
            Kiv_DecrRefCount(static_cast<Kiv_Obj *>(child));
        }
    }
    nodeDepth--;
}

// Copies the two child pointers and takes a reference for each, because both the source and the
// copy will later run FreeNode on them. Without the increments the second release would touch
// freed children.
void DupNode(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr) {
    dupPtr->intRep = srcPtr->intRep;
    for (void *child : {srcPtr->intRep.twoPtrValue.ptr1, srcPtr->intRep.twoPtrValue.ptr2}) {
        if (child != nullptr) {
            Kiv_IncrRefCount(static_cast<Kiv_Obj *>(child));
        }
    }
    dupPtr->objType = srcPtr->objType;
}

void UpdateNodeString(Kiv_Obj *objPtr) {
    KivInitStringRep(objPtr, "node", 4);
}

const Kiv_ObjType nodeType = {"testNode", FreeNode, DupNode, UpdateNodeString, nullptr};

// Builds a node with a reference count of zero that holds one reference to each non-null child.
// The caller still has to take a reference to the node itself before it can release it.
Kiv_Obj *NewNode(Kiv_Obj *left, Kiv_Obj *right) {
    Kiv_Obj *objPtr = Kiv_NewObj();
    // A new cell starts as the empty string. Dropping that form leaves bytes null, so that reading
    // the node goes through UpdateNodeString and gives "node" rather than empty text.
    Kiv_InvalidateStringRep(objPtr);
    objPtr->objType = &nodeType;
    objPtr->intRep.twoPtrValue.ptr1 = left;
    objPtr->intRep.twoPtrValue.ptr2 = right;
    if (left != nullptr) {
        Kiv_IncrRefCount(left);
    }
    if (right != nullptr) {
        Kiv_IncrRefCount(right);
    }
    return objPtr;
}

// The counters are globals shared by every test in the process, so a test calls this just before
// the releases it wants to measure.
void ResetNodeCounters() {
    nodeFrees = 0;
    nodeDepth = 0;
    nodeMaxDepth = 0;
    nodeSawBeingDeleted = true;
}

// Broken string generators, for the panics of Kiv_GetString.
void UpdateLeavesNull(Kiv_Obj *) {}
void UpdateBadLength(Kiv_Obj *objPtr) {
    KivInitStringRep(objPtr, "abc", 3);
    objPtr->length = 2;  // bytes[2] is 'c', not the terminator
}
// The bytes are properly terminated here; only the length is wrong, which separates this case from
// UpdateBadLength.
void UpdateNegativeLength(Kiv_Obj *objPtr) {
    KivInitStringRep(objPtr, "abc", 3);
    objPtr->length = -5;
}
const Kiv_ObjType noStringType = {"testNoString", nullptr, nullptr, nullptr, nullptr};
const Kiv_ObjType nullStringType = {"testNullString", nullptr, nullptr, UpdateLeavesNull, nullptr};
const Kiv_ObjType badLengthType = {"testBadLength", nullptr, nullptr, UpdateBadLength, nullptr};
const Kiv_ObjType negativeLengthType = {
    "testNegativeLength", nullptr, nullptr, UpdateNegativeLength, nullptr};

// Makes a value whose text can come only from the type's generator. Overwriting bytes loses no
// memory, since a new cell points at the shared empty string and not at a buffer of its own.
Kiv_Obj *StringlessValueOf(const Kiv_ObjType *typePtr) {
    Kiv_Obj *objPtr = Kiv_NewObj();
    objPtr->bytes = nullptr;
    objPtr->objType = typePtr;
    return objPtr;
}

// ---------------------------------------------------------------------
// Cells and reference counts
// ---------------------------------------------------------------------

TEST_F(ObjTest, NewObjIsAnEmptyPureString) {
    Kiv_Obj *objPtr = Kiv_NewObj();
    // A new cell belongs to nobody yet. Tests that want to free one first take a reference and
    // then drop it.
    EXPECT_EQ(objPtr->refCount, 0);
    EXPECT_EQ(objPtr->bytes, kivEmptyString);
    EXPECT_EQ(objPtr->length, 0);
    EXPECT_EQ(objPtr->objType, nullptr);
    Kiv_IncrRefCount(objPtr);
    // One holder does not count as sharing; the second reference below is what makes the value
    // shared.
    EXPECT_FALSE(Kiv_IsShared(objPtr));
    Kiv_IncrRefCount(objPtr);
    EXPECT_TRUE(Kiv_IsShared(objPtr));
    EXPECT_TRUE(Kiv_DbIsShared(objPtr, __FILE__, __LINE__));
    Kiv_DbDecrRefCount(objPtr, __FILE__, __LINE__);
    EXPECT_EQ(objPtr->refCount, 1);
    Kiv_DecrRefCount(objPtr);
}

TEST_F(ObjTest, DuplicateCopiesStringAndIntRep) {
    Kiv_Obj *src = Kiv_NewStringObj("12345", -1);
    // Parsing converts the value in place and keeps its text, so src now has both the string
    // "12345" and the integer form, and the duplicate has to carry over both.
    ASSERT_EQ(KivParseNumber(nullptr, src, "number", nullptr, -1, nullptr, 0), KIV_OK);
    Kiv_Obj *dup = Kiv_DuplicateObj(src);
    EXPECT_EQ(dup->refCount, 0);
    // The copy must own a separate buffer, since each cell releases its own string.
    EXPECT_NE(dup->bytes, src->bytes);
    EXPECT_EQ(Str(dup), "12345");
    EXPECT_EQ(dup->objType, &kivIntType);
    EXPECT_EQ(dup->intRep.wideValue, 12345);
    Kiv_IncrRefCount(src);
    Kiv_DecrRefCount(src);
    Kiv_IncrRefCount(dup);
    Kiv_DecrRefCount(dup);
}

TEST_F(ObjTest, DuplicateOfEmptyStringUsesSharedEmptyRep) {
    // A heap-allocated empty string form (not the shared one).
    Kiv_Obj *src = Kiv_NewObj();
    // One byte holds just the terminator and length stays 0 from Kiv_NewObj. The text is empty,
    // yet the pointer differs from kivEmptyString, which is the case under test.
    src->bytes = static_cast<char *>(Kiv_Alloc(1));
    src->bytes[0] = '\0';
    Kiv_Obj *dup = Kiv_DuplicateObj(src);
    EXPECT_EQ(dup->bytes, kivEmptyString);
    EXPECT_EQ(dup->length, 0);
    Kiv_IncrRefCount(src);
    Kiv_DecrRefCount(src);
    Kiv_IncrRefCount(dup);
    Kiv_DecrRefCount(dup);
}

TEST_F(ObjTest, DuplicateKeepsMissingStringAndCallsDupProc) {
    Kiv_Obj *child = Kiv_NewStringObj("child", -1);
    Kiv_Obj *node = NewNode(child, nullptr);
    Kiv_IncrRefCount(node);
    EXPECT_EQ(child->refCount, 1);
    Kiv_Obj *dup = Kiv_DuplicateObj(node);
    Kiv_IncrRefCount(dup);
    // Checked before Str below, which would generate the text and hide whether the duplicate had
    // copied a missing string as missing.
    EXPECT_EQ(dup->bytes, nullptr);
    EXPECT_EQ(dup->objType, &nodeType);
    EXPECT_EQ(child->refCount, 2);  // the dup procedure ran
    EXPECT_EQ(Str(dup), "node");
    // Counting starts here so that only the two node releases below are seen. The child is a plain
    // string without FreeNode, so it adds nothing to the expected 2.
    ResetNodeCounters();
    Kiv_DecrRefCount(dup);
    Kiv_DecrRefCount(node);
    EXPECT_EQ(nodeFrees, 2);
}

TEST_F(ObjTest, SetDuplicateReplacesBothForms) {
    Kiv_Obj *target = Kiv_NewStringObj("old text", -1);
    Kiv_IncrRefCount(target);
    Kiv_Obj *source = Kiv_NewDoubleObj(2.5);
    Kiv_IncrRefCount(source);
    KivSetDuplicateObj(target, source);
    // The old text must be gone, not merely outdated: the source double has no string form yet, so
    // the target has none either until Str generates "2.5".
    EXPECT_EQ(target->bytes, nullptr);
    EXPECT_EQ(target->objType, &kivDoubleType);
    EXPECT_EQ(target->intRep.doubleValue, 2.5);
    EXPECT_EQ(Str(target), "2.5");
    Kiv_DecrRefCount(source);
    Kiv_DecrRefCount(target);
}

// Every modifying operation refuses a shared value, naming itself.
TEST(ObjDeathTest, ModifyingSharedValuePanics) {
    // In this style the child process runs the test binary afresh and repeats the test up to the
    // death statement, instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        void (*modify)(Kiv_Obj *);
    };
    static const Case cases[] = {
        {"Kiv_SetIntObj", [](Kiv_Obj *o) { Kiv_SetIntObj(o, 1); }},
        {"Kiv_SetLongObj", [](Kiv_Obj *o) { Kiv_SetLongObj(o, 1); }},
        {"Kiv_SetWideIntObj", [](Kiv_Obj *o) { Kiv_SetWideIntObj(o, 1); }},
        {"Kiv_SetDoubleObj", [](Kiv_Obj *o) { Kiv_SetDoubleObj(o, 1.0); }},
        {"Kiv_SetBooleanObj", [](Kiv_Obj *o) { Kiv_SetBooleanObj(o, 1); }},
        {"Kiv_SetBignumObj", [](Kiv_Obj *o) {
             mp_int big;
             // If the setup fails, the function returns without reaching the setter. The death
             // check then fails, as nothing panicked, so a setup error cannot pass as a success.
             if (mp_init_u64(&big, 5) != MP_OKAY) {
                 return;
             }
             Kiv_SetBignumObj(o, &big);
         }},
        {"KivSetDuplicateObj", [](Kiv_Obj *o) {
             Kiv_Obj *source = Kiv_NewStringObj("y", -1);
             // The source has a single holder, so the panic can only come from the target being
             // shared.
             Kiv_IncrRefCount(source);
             KivSetDuplicateObj(o, source);
             Kiv_DecrRefCount(source);
         }},
        {"Kiv_AppendAllObjTypes", [](Kiv_Obj *o) { Kiv_AppendAllObjTypes(nullptr, o); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // With one holder the operation succeeds.
        Kiv_Obj *objPtr = Kiv_NewStringObj("x", -1);
        Kiv_IncrRefCount(objPtr);
        // Runs in the test process itself, so a panic here would end the whole run. It shows that
        // the later death is caused by the extra reference and not by the arguments.
        c.modify(objPtr);
        Kiv_IncrRefCount(objPtr);
        EXPECT_DEATH(c.modify(objPtr), std::string(c.name) + " called with shared object");
        // The fatal call happened in a child process, so both references taken here are still held
        // and need two releases.
        Kiv_DecrRefCount(objPtr);
        Kiv_DecrRefCount(objPtr);
    }
}

TEST_F(ObjTest, SettersDropStringAndInstallNewForm) {
    Kiv_Obj *objPtr = Kiv_NewStringObj("text", -1);
    Kiv_IncrRefCount(objPtr);
    Kiv_SetIntObj(objPtr, -7);
    EXPECT_EQ(objPtr->bytes, nullptr);
    EXPECT_EQ(Str(objPtr), "-7");
    // Any nonzero input is stored as 1, and the value has the integer type rather than a boolean
    // one.
    Kiv_SetBooleanObj(objPtr, 42);
    EXPECT_EQ(objPtr->objType, &kivIntType);
    EXPECT_EQ(objPtr->intRep.wideValue, 1);
    Kiv_SetDoubleObj(objPtr, 0.5);
    EXPECT_EQ(Str(objPtr), "0.5");
    // The smallest 64-bit value has no positive counterpart, so a generator that simply negated it
    // before printing digits would overflow.
    Kiv_SetWideIntObj(objPtr, INT64_MIN);
    EXPECT_EQ(Str(objPtr), "-9223372036854775808");
    Kiv_DecrRefCount(objPtr);
}

// ---------------------------------------------------------------------
// Freeing
// ---------------------------------------------------------------------

TEST_F(ObjTest, FreeingADeepChainDoesNotRecurse) {
    // Deep enough that one nested release call per node would put the stack at risk.
    constexpr int depth = 100000;
    ResetNodeCounters();
    Kiv_Obj *chain = nullptr;
    for (int i = 0; i < depth; i++) {
        Kiv_Obj *node = NewNode(chain, nullptr);
        if (chain != nullptr) {
            // NewNode has already taken its own reference, so the count goes from 2 to 1 and
            // nothing is freed while the chain is being built.
            Kiv_DecrRefCount(chain);  // now held only by the new node
        }
        Kiv_IncrRefCount(node);
        chain = node;
    }
    // Drops the only outside reference. The head goes first, and each node's release then gives up
    // the next one, down to the innermost.
    Kiv_DecrRefCount(chain);
    EXPECT_EQ(nodeFrees, depth);
    EXPECT_EQ(nodeMaxDepth, 1);
    EXPECT_TRUE(nodeSawBeingDeleted);
}

TEST_F(ObjTest, FreeingATreeReleasesEveryNodeOnce) {
    // A complete binary tree of depth 14 with shared leaves: each leaf is
    // held by two parents and must be freed exactly once.
    ResetNodeCounters();
    std::vector<Kiv_Obj *> level;
    Kiv_Obj *leafA = Kiv_NewStringObj("a", -1);
    Kiv_Obj *leafB = Kiv_NewStringObj("b", -1);
    // Makes 8192 bottom nodes that all hold the same two leaves, so each leaf's count climbs to
    // 8192 and reaches zero only with the last of them.
    for (int i = 0; i < 1 << 13; i++) {
        level.push_back(NewNode(leafA, leafB));
    }
    int nodes = static_cast<int>(level.size());
    while (level.size() > 1) {
        std::vector<Kiv_Obj *> up;
        // The level size is a power of two, so it stays even until one node is left and i + 1 is
        // always in range.
        for (size_t i = 0; i < level.size(); i += 2) {
            up.push_back(NewNode(level[i], level[i + 1]));
        }
        // The total comes to 8192 + 4096 + ... + 1 = 16383. Leaves are plain strings and are not
        // counted by nodeFrees.
        nodes += static_cast<int>(up.size());
        level = up;
    }
    // The root has no holder yet, so taking and dropping one reference releases the whole tree.
    Kiv_IncrRefCount(level[0]);
    Kiv_DecrRefCount(level[0]);
    EXPECT_EQ(nodeFrees, nodes);
    EXPECT_EQ(nodeMaxDepth, 1);
}

// The per-thread cache: a thread takes up to 800 cells from the shared pool
// (or a new block of 800) when its list is empty, hands 800 back when its
// list exceeds 1200, and gives everything back when it ends.
TEST(ObjCacheTest, BatchRules) {
    int threadFree;
    int sharedFree;
    if (!KivGetObjCacheCounts(&threadFree, &sharedFree)) {
        GTEST_SKIP() << "cells are not cached in this build";
    }
    int sharedAfterThread = -1;
    int threadCountAtEnd = -1;
    // A fresh thread begins with an empty list, which makes the counts below predictable. The main
    // thread's list depends on the tests that ran earlier.
    std::thread worker([&] {
        int th;
        int sh0;
        KivGetObjCacheCounts(&th, &sh0);
        EXPECT_EQ(th, 0);

        std::vector<Kiv_Obj *> values;
        values.push_back(Kiv_NewObj());
        int sh;
        KivGetObjCacheCounts(&th, &sh);
        // The three branches follow where the first refill comes from. A pool of 1000 gives 800
        // and keeps 200; a pool of 500 gives all 500, leaving 499 in the list after one is used;
        // an empty pool leads to a new block of 800. One cell of the refill is already in use,
        // hence 799.
        if (sh0 >= 800) {
            EXPECT_EQ(th, 799);
            EXPECT_EQ(sh, sh0 - 800);
        } else if (sh0 > 0) {
            EXPECT_EQ(th, sh0 - 1);
            EXPECT_EQ(sh, 0);
        } else {
            EXPECT_EQ(th, 799);
            EXPECT_EQ(sh, 0);
        }
        // Use up the list exactly, then 1300 more cells.
        while (th > 0) {
            values.push_back(Kiv_NewObj());
            KivGetObjCacheCounts(&th, &sh);
        }
        // Starting from an empty list, and with full refills of 800, this takes two refills and
        // leaves 1600 - 1300 = 300 cells in the list.
        for (int i = 0; i < 1300; i++) {
            values.push_back(Kiv_NewObj());
        }
        KivGetObjCacheCounts(&th, &sh);
        // Free one at a time: the list grows to 1200, then the 1201st cell
        // sends 800 to the pool.
        int maxSeen = 0;
        int batches = 0;
        for (Kiv_Obj *objPtr : values) {
            int before = th;
            int sharedBefore = sh;
            Kiv_IncrRefCount(objPtr);
            Kiv_DecrRefCount(objPtr);
            KivGetObjCacheCounts(&th, &sh);
            maxSeen = std::max(maxSeen, th);
            // The free that would make 1201 sends 800 cells away, which leaves 401. Every other
            // free adds one cell to the list and must leave the pool alone.
            if (before == 1200) {
                batches++;
                EXPECT_EQ(th, 401);
                EXPECT_EQ(sh, sharedBefore + 800);
            } else {
                EXPECT_EQ(th, before + 1);
                EXPECT_EQ(sh, sharedBefore);
            }
        }
        // 2100 cells freed onto a list of 300.
        EXPECT_EQ(batches, 2);
        // Counts are read after each free has finished, so the momentary 1201 is never observed.
        EXPECT_EQ(maxSeen, 1200);
        threadCountAtEnd = th;
        KivGetObjCacheCounts(&th, &sharedAfterThread);
    });
    // The join must come before the next reading: the worker returns its remaining cells when it
    // ends, and it writes the two captured counters used below.
    worker.join();
    KivGetObjCacheCounts(&threadFree, &sharedFree);
    EXPECT_EQ(sharedFree, sharedAfterThread + threadCountAtEnd);
}

TEST(ObjCacheTest, ValuesCanBeFreedOnAnotherThread) {
    std::vector<Kiv_Obj *> values;
    for (int i = 0; i < 3000; i++) {
        Kiv_Obj *objPtr = Kiv_NewIntObj(i);
        // The reference is taken here and dropped by the worker, so each value is released exactly
        // once, on a thread that did not allocate it. This thread leaves the values alone until
        // the join.
        Kiv_IncrRefCount(objPtr);
        values.push_back(objPtr);
    }
    std::thread worker([&] {
        for (Kiv_Obj *objPtr : values) {
            Kiv_DecrRefCount(objPtr);
        }
    });
    worker.join();
    // The cells are reusable here: allocation still works and yields valid cells.
    Kiv_Obj *objPtr = Kiv_NewIntObj(5);
    EXPECT_EQ(Str(objPtr), "5");
    Kiv_IncrRefCount(objPtr);
    Kiv_DecrRefCount(objPtr);
}

// ---------------------------------------------------------------------
// String access
// ---------------------------------------------------------------------

TEST_F(ObjTest, StringFormIsRegeneratedOnDemand) {
    Kiv_Obj *objPtr = Kiv_NewWideIntObj(-1234567890123LL);
    Kiv_IncrRefCount(objPtr);
    EXPECT_EQ(objPtr->bytes, nullptr);
    int length = -1;
    EXPECT_STREQ(Kiv_GetStringFromObj(objPtr, &length), "-1234567890123");
    // One minus sign and 13 digits.
    EXPECT_EQ(length, 14);
    EXPECT_STREQ(Kiv_GetStringFromObj(objPtr, nullptr), "-1234567890123");
    // Discards only the text. The integer form remains, so the next read produces the same string
    // again.
    Kiv_InvalidateStringRep(objPtr);
    EXPECT_EQ(objPtr->bytes, nullptr);
    EXPECT_STREQ(Kiv_GetString(objPtr), "-1234567890123");
    Kiv_DecrRefCount(objPtr);
}

TEST(ObjDeathTest, BrokenStringGeneratorsPanic) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each broken value is created inside the death statement, so it exists only in the child
    // process and needs no release here. This first type has no generator at all; the other three
    // have one that leaves an unusable result.
    EXPECT_DEATH(Kiv_GetString(StringlessValueOf(&noStringType)),
            "UpdateStringProc should not be invoked for type testNoString");
    EXPECT_DEATH(Kiv_GetString(StringlessValueOf(&nullStringType)),
            "UpdateStringProc for type 'testNullString' failed to create a valid string rep");
    EXPECT_DEATH(Kiv_GetString(StringlessValueOf(&badLengthType)),
            "UpdateStringProc for type 'testBadLength' failed to create a valid string rep");
    EXPECT_DEATH(Kiv_GetStringFromObj(StringlessValueOf(&negativeLengthType), nullptr),
            "UpdateStringProc for type 'testNegativeLength' failed to create a valid string rep");
}

// ---------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------

TEST_F(ObjTest, BuiltinTypesAreRegistered) {
    EXPECT_EQ(Kiv_GetObjType("int"), &kivIntType);
    EXPECT_EQ(Kiv_GetObjType("double"), &kivDoubleType);
    EXPECT_EQ(Kiv_GetObjType("boolean"), &kivBooleanType);
    // These exist but are internal.
    EXPECT_EQ(Kiv_GetObjType("bignum"), nullptr);
    EXPECT_EQ(Kiv_GetObjType("booleanString"), nullptr);
    EXPECT_EQ(Kiv_GetObjType("no such type"), nullptr);
}

TEST_F(ObjTest, RegisteringReplacesSilently) {
    // The descriptors are equal in content but have different addresses, so comparing pointers
    // shows which one is registered. They are static because the registry hands back the
    // registered address itself, which must stay valid after the test.
    static const Kiv_ObjType first = {"test replaced", nullptr, nullptr, nullptr, nullptr};
    static const Kiv_ObjType second = {"test replaced", nullptr, nullptr, nullptr, nullptr};
    Kiv_RegisterObjType(&first);
    EXPECT_EQ(Kiv_GetObjType("test replaced"), &first);
    Kiv_RegisterObjType(&second);
    EXPECT_EQ(Kiv_GetObjType("test replaced"), &second);
}

TEST_F(ObjTest, AppendAllObjTypesAppendsQuotedElements) {
    static const Kiv_ObjType spaced = {"test spaced name", nullptr, nullptr, nullptr, nullptr};
    static const Kiv_ObjType hashed = {"#testHash", nullptr, nullptr, nullptr, nullptr};
    Kiv_RegisterObjType(&spaced);
    Kiv_RegisterObjType(&hashed);

    Kiv_Obj *listObj = Kiv_NewStringObj("first", -1);
    Kiv_IncrRefCount(listObj);
    ASSERT_EQ(Kiv_AppendAllObjTypes(interp, listObj), KIV_OK);
    std::string text = Str(listObj);

    // Split the result back into elements and look for the names.
    std::vector<std::string> elements;
    const char *p = text.c_str();
    const char *limit = p + text.size();
    while (p < limit) {
        const char *element;
        const char *next;
        int size;
        int literal;
        ASSERT_EQ(KivFindElement(interp, p, static_cast<int>(limit - p), &element, &next, &size,
                          &literal), KIV_OK);
        // An element that starts at the limit means there was nothing left but trailing space, so
        // there is no further element to record.
        if (element == limit) {
            break;
        }
        elements.emplace_back(element, static_cast<size_t>(size));
        p = next;
    }
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0], "first");
    for (const char *name : {"int", "double", "boolean", "test spaced name", "#testHash"}) {
        // Exactly one match also covers "#testHash", which another test registers under the same
        // name: registering again replaces the entry and does not add a second.
        EXPECT_EQ(std::count(elements.begin(), elements.end(), name), 1) << name;
    }
    EXPECT_NE(text.find("{test spaced name}"), std::string::npos);
    Kiv_DecrRefCount(listObj);
}

TEST_F(ObjTest, AppendAllObjTypesQuotesALeadingHash) {
    static const Kiv_ObjType hashed = {"#testHash", nullptr, nullptr, nullptr, nullptr};
    Kiv_RegisterObjType(&hashed);
    // The list starts empty, so the first type name appended becomes the start of the text. In the
    // previous test "first" held that place.
    Kiv_Obj *listObj = Kiv_NewObj();
    Kiv_IncrRefCount(listObj);
    ASSERT_EQ(Kiv_AppendAllObjTypes(interp, listObj), KIV_OK);
    std::string text = Str(listObj);
    // Whatever name comes first, "#" must never start the list unquoted.
    EXPECT_NE(text[0], '#');
    Kiv_DecrRefCount(listObj);
}

TEST_F(ObjTest, AppendAllObjTypesRejectsAnInvalidList) {
    Kiv_Obj *listObj = Kiv_NewStringObj("a {b", -1);
    Kiv_IncrRefCount(listObj);
    EXPECT_EQ(Kiv_AppendAllObjTypes(interp, listObj), KIV_ERROR);
    EXPECT_EQ(Str(Kiv_GetObjResult(interp)), "unmatched open brace in list");
    // A failed append must leave the caller's value as it was, with no names added.
    EXPECT_EQ(Str(listObj), "a {b");
    Kiv_DecrRefCount(listObj);
}

TEST_F(ObjTest, ConvertToType) {
    Kiv_Obj *objPtr = Kiv_NewStringObj("42", -1);
    Kiv_IncrRefCount(objPtr);
    EXPECT_EQ(Kiv_ConvertToType(interp, objPtr, &kivIntType), KIV_OK);
    EXPECT_EQ(objPtr->objType, &kivIntType);
    // Already of the type: nothing to do.
    EXPECT_EQ(Kiv_ConvertToType(interp, objPtr, &kivIntType), KIV_OK);

    // Replaces the integer form with new text, so the next conversion has to parse "4.5" and
    // cannot return early on a matching type.
    Kiv_SetStringObj(objPtr, "4.5", -1);
    EXPECT_EQ(Kiv_ConvertToType(interp, objPtr, &kivIntType), KIV_ERROR);
    EXPECT_EQ(Str(Kiv_GetObjResult(interp)), "expected integer but got \"4.5\"");

    // This type has no conversion procedure, so the failure is a misuse of the call and gets its
    // own message and error code, unlike the parse failure above.
    EXPECT_EQ(Kiv_ConvertToType(interp, objPtr, &noStringType), KIV_ERROR);
    EXPECT_EQ(Str(Kiv_GetObjResult(interp)), "can't convert value to type testNoString");
    EXPECT_EQ(ErrorCodeOf(interp), "KIV API_ABUSE");
    // With a null interpreter there is nowhere to leave a message, so the failure shows only in
    // the return value.
    EXPECT_EQ(Kiv_ConvertToType(nullptr, objPtr, &kivBignumType), KIV_ERROR);
    Kiv_DecrRefCount(objPtr);
}

}  // namespace
