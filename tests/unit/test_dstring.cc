// Dynamic strings (growth, element appends, hand-over to values and the
// interpreter result) and process-global values.
#include "kivInt.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// A dynamic string that is always freed.
struct DString {
    Kiv_DString ds;
    DString() { Kiv_DStringInit(&ds); }
    ~DString() { Kiv_DStringFree(&ds); }
    DString(const DString &) = delete;
    DString &operator=(const DString &) = delete;
    std::string str() const { return std::string(ds.text, static_cast<std::size_t>(ds.length)); }
    bool isInline() const { return ds.text == ds.inlineSpace; }
};

struct TestInterp {
    Kiv_Interp *interp = Kiv_CreateInterp();
    ~TestInterp() { Kiv_DeleteInterp(interp); }
};

}  // namespace

TEST(DString, InitialState) {
    DString d;
    EXPECT_TRUE(d.isInline());
    EXPECT_EQ(d.ds.length, 0);
    EXPECT_EQ(d.ds.capacity, 200);
    EXPECT_EQ(d.ds.text[0], '\0');
    EXPECT_EQ(Kiv_DStringLength(&d.ds), 0);
    EXPECT_EQ(Kiv_DStringValue(&d.ds), d.ds.inlineSpace);
}

TEST(DString, AppendGrowth) {
    struct Case { int first, second, capacity; bool inlineAfter; };
    const Case cases[] = {
        {0, 199, 200, true},     // 199 < 200 fits with its terminator
        {0, 200, 400, false},    // n + L >= capacity: 2 * (n + L)
        {0, 250, 500, false},
        {150, 50, 400, false},
        {150, 49, 200, true},
    };
    for (const Case &c : cases) {
        DString d;
        std::string a(static_cast<std::size_t>(c.first), 'a');
        std::string b(static_cast<std::size_t>(c.second), 'b');
        Kiv_DStringAppend(&d.ds, a.c_str(), -1);
        char *text = Kiv_DStringAppend(&d.ds, b.data(), static_cast<int>(b.size()));
        EXPECT_EQ(text, d.ds.text);
        EXPECT_EQ(d.ds.capacity, c.capacity) << c.first << "+" << c.second;
        EXPECT_EQ(d.isInline(), c.inlineAfter);
        EXPECT_EQ(d.str(), a + b);
        EXPECT_EQ(d.ds.text[d.ds.length], '\0');
    }
}

TEST(DString, AppendIsAmortisedAndKeepsContents) {
    DString d;
    std::string expect;
    int reallocations = 0;
    int lastCapacity = d.ds.capacity;
    for (int i = 0; i < 100000; i++) {
        std::string piece = std::to_string(i) + ",";
        Kiv_DStringAppend(&d.ds, piece.c_str(), -1);
        expect += piece;
        if (d.ds.capacity != lastCapacity) {
            reallocations++;
            lastCapacity = d.ds.capacity;
        }
    }
    EXPECT_EQ(d.str(), expect);
    EXPECT_LT(reallocations, 20);
}

TEST(DString, AppendFromItself) {
    DString d;
    std::string expect = "0123456789";
    Kiv_DStringAppend(&d.ds, expect.c_str(), -1);
    // Doubling repeatedly moves the buffer out of the inline space and
    // reallocates it while the source is the buffer itself.
    for (int i = 0; i < 8; i++) {
        Kiv_DStringAppend(&d.ds, d.ds.text, d.ds.length);
        expect += expect;
    }
    EXPECT_EQ(d.str(), expect);
}

TEST(DString, SetLength) {
    DString d;
    Kiv_DStringAppend(&d.ds, "hello world", -1);
    Kiv_DStringSetLength(&d.ds, 5);
    EXPECT_EQ(d.str(), "hello");
    EXPECT_EQ(d.ds.text[5], '\0');
    Kiv_DStringSetLength(&d.ds, -5);
    EXPECT_EQ(d.ds.length, 0);
    EXPECT_EQ(d.ds.text[0], '\0');

    // m >= capacity: twice the capacity, or m + 1 when that is not enough.
    Kiv_DStringAppend(&d.ds, "abc", 3);
    Kiv_DStringSetLength(&d.ds, 200);
    EXPECT_EQ(d.ds.capacity, 400);
    EXPECT_EQ(d.ds.length, 200);
    EXPECT_EQ(std::string(d.ds.text, 3), "abc");  // kept across the move
    EXPECT_EQ(d.ds.text[200], '\0');
    Kiv_DStringSetLength(&d.ds, 5000);
    EXPECT_EQ(d.ds.capacity, 5001);
    Kiv_DStringSetLength(&d.ds, 10);
    EXPECT_EQ(d.ds.capacity, 5001);  // never shrinks

    // A dynamic string grown to 250 bytes by one append has capacity 500;
    // setting its length to -5 empties it.
    DString e;
    std::string big(250, 'x');
    Kiv_DStringAppend(&e.ds, big.c_str(), 250);
    EXPECT_EQ(e.ds.capacity, 500);
    Kiv_DStringSetLength(&e.ds, -5);
    EXPECT_EQ(e.str(), "");
}

TEST(DString, FreeReturnsToInline) {
    DString d;
    std::string big(1000, 'x');
    Kiv_DStringAppend(&d.ds, big.c_str(), -1);
    EXPECT_FALSE(d.isInline());
    Kiv_DStringFree(&d.ds);
    EXPECT_TRUE(d.isInline());
    EXPECT_EQ(d.ds.length, 0);
    EXPECT_EQ(d.ds.capacity, 200);
    EXPECT_EQ(d.ds.text[0], '\0');
}

TEST(DString, NeedSpace) {
    struct Case { const char *text; int need; };
    const Case cases[] = {
        {"", 0},
        {"a", 1},
        {"a ", 0},
        {"a\t", 0},
        {"a\n", 0},
        {" ", 0},
        {"a\\ ", 1},      // escaped space belongs to the element
        {"{", 0},         // braces reaching back to the start
        {"{{{", 0},
        {"a {", 0},       // braces after a separating space
        {"a {{", 0},
        {"a{", 1},
        {"a\\ {", 1},
        {"}", 1},
        {"a b", 1},
    };
    for (const Case &c : cases) {
        const char *end = c.text + std::strlen(c.text);
        EXPECT_EQ(KivNeedSpace(c.text, end), c.need) << '"' << c.text << '"';
    }
}

TEST(DString, AppendElementQuotesAndSeparates) {
    struct Case { std::vector<const char *> elements; const char *expect; };
    const Case cases[] = {
        {{"a", "b"}, "a b"},
        {{"a b", "", "c"}, "{a b} {} c"},
        {{""}, "{}"},
        {{"#x", "#y"}, "{#x} #y"},      // only the first "#" is protected
        {{"a\"b", "{c"}, "a\\\"b \\{c"},
        {{"x\\"}, "x\\\\"},
        {{"a\\\nb"}, "a\\\\\\nb"},
        {{"$v", "[cmd]"}, "{$v} {[cmd]}"},
    };
    for (const Case &c : cases) {
        DString d;
        for (const char *e : c.elements) {
            EXPECT_EQ(Kiv_DStringAppendElement(&d.ds, e), d.ds.text);
        }
        EXPECT_EQ(d.str(), c.expect);
    }
}

TEST(DString, Sublists) {
    DString d;
    Kiv_DStringStartSublist(&d.ds);   // "{" at the start
    Kiv_DStringAppendElement(&d.ds, "#a");  // first in its sublist: quoted
    Kiv_DStringAppendElement(&d.ds, "b c");
    Kiv_DStringEndSublist(&d.ds);
    Kiv_DStringAppendElement(&d.ds, "d");
    Kiv_DStringStartSublist(&d.ds);   // " {" after an element
    Kiv_DStringStartSublist(&d.ds);   // "{" right after "{"
    Kiv_DStringAppendElement(&d.ds, "e");
    Kiv_DStringEndSublist(&d.ds);
    Kiv_DStringEndSublist(&d.ds);
    EXPECT_EQ(d.str(), "{{#a} {b c}} d {{e}}");
}

TEST(DString, AppendElementSizing) {
    // needed = n + separator + quoted size; capacity becomes 2 * needed.
    DString d;
    std::string a(150, 'a');
    Kiv_DStringAppend(&d.ds, a.c_str(), -1);
    std::string e(48, 'e');
    e[0] = ' ';  // braced: 48 + 2
    Kiv_DStringAppendElement(&d.ds, e.c_str());
    EXPECT_EQ(d.ds.capacity, 2 * (150 + 1 + 50));
    EXPECT_EQ(d.ds.length, 201);
    EXPECT_EQ(d.str(), a + " {" + e + "}");

    // An element taken from the string itself, both in the inline space
    // and across a move to the heap.
    DString s;
    Kiv_DStringAppend(&s.ds, "x y", -1);
    std::string expect = "x y";
    for (int i = 0; i < 6; i++) {
        Kiv_DStringAppendElement(&s.ds, s.ds.text);
        expect = expect + " {" + expect + "}";
        ASSERT_EQ(s.str(), expect) << i;
    }
    EXPECT_FALSE(s.isInline());
}

TEST(DString, AppendValuesAndStrings) {
    DString d;
    DString other;
    Kiv_Obj *obj = Kiv_NewStringObj("value", -1);
    Kiv_IncrRefCount(obj);
    KivDStringAppendObj(&d.ds, obj);
    Kiv_DStringAppend(&other.ds, "+other", -1);
    KivDStringAppendDString(&d.ds, &other.ds);
    EXPECT_EQ(d.str(), "value+other");
    EXPECT_EQ(other.str(), "+other");
    Kiv_DecrRefCount(obj);
}

TEST(DString, ToObj) {
    // Empty: an empty value.
    {
        DString d;
        Kiv_Obj *obj = KivDStringToObj(&d.ds);
        Kiv_IncrRefCount(obj);
        EXPECT_EQ(obj->length, 0);
        EXPECT_EQ(obj->refCount, 1);
        EXPECT_STREQ(Kiv_GetString(obj), "");
        Kiv_DecrRefCount(obj);
    }
    // Inline: copied; the string returns to its empty state.
    {
        DString d;
        Kiv_DStringAppend(&d.ds, "short", -1);
        Kiv_Obj *obj = KivDStringToObj(&d.ds);
        Kiv_IncrRefCount(obj);
        EXPECT_NE(obj->bytes, d.ds.inlineSpace);
        EXPECT_EQ(obj->length, 5);
        EXPECT_STREQ(obj->bytes, "short");
        EXPECT_EQ(obj->objType, nullptr);
        EXPECT_TRUE(d.isInline());
        EXPECT_EQ(d.ds.length, 0);
        Kiv_DecrRefCount(obj);
    }
    // Heap: handed over without copying.
    {
        DString d;
        std::string big(300, 'h');
        Kiv_DStringAppend(&d.ds, big.c_str(), -1);
        char *buffer = d.ds.text;
        Kiv_Obj *obj = KivDStringToObj(&d.ds);
        Kiv_IncrRefCount(obj);
        EXPECT_EQ(obj->bytes, buffer);
        EXPECT_EQ(obj->length, 300);
        EXPECT_TRUE(d.isInline());
        EXPECT_EQ(d.ds.capacity, 200);
        Kiv_DecrRefCount(obj);  // frees the buffer with Kiv_Free
    }
    // Heap buffer with empty text.
    {
        DString d;
        std::string big(300, 'h');
        Kiv_DStringAppend(&d.ds, big.c_str(), -1);
        Kiv_DStringSetLength(&d.ds, 0);
        Kiv_Obj *obj = KivDStringToObj(&d.ds);
        Kiv_IncrRefCount(obj);
        EXPECT_EQ(obj->length, 0);
        EXPECT_TRUE(d.isInline());
        Kiv_DecrRefCount(obj);
    }
}

TEST(DString, ResultAndGetResult) {
    TestInterp in;
    DString d;
    std::string big(500, 'r');
    Kiv_DStringAppend(&d.ds, big.c_str(), -1);
    char *buffer = d.ds.text;
    Kiv_DStringResult(in.interp, &d.ds);
    EXPECT_TRUE(d.isInline());
    Kiv_Obj *result = Kiv_GetObjResult(in.interp);
    EXPECT_EQ(result->bytes, buffer);
    EXPECT_EQ(std::string(Kiv_GetStringResult(in.interp)), big);

    // Unshared result: its buffer moves back without copying and the value
    // is left empty.
    Kiv_DStringAppend(&d.ds, "discarded", -1);
    Kiv_DStringGetResult(in.interp, &d.ds);
    EXPECT_EQ(d.ds.text, buffer);
    EXPECT_EQ(d.str(), big);
    EXPECT_STREQ(Kiv_GetStringResult(in.interp), "");
    Kiv_DStringAppend(&d.ds, "!", 1);  // the taken buffer can still grow
    EXPECT_EQ(d.str(), big + "!");

    // Shared result: copied; the holder's value is untouched.
    Kiv_Obj *shared = Kiv_NewStringObj("shared text", -1);
    Kiv_IncrRefCount(shared);
    Kiv_SetObjResult(in.interp, shared);
    Kiv_DStringGetResult(in.interp, &d.ds);
    EXPECT_EQ(d.str(), "shared text");
    EXPECT_STREQ(Kiv_GetString(shared), "shared text");
    EXPECT_STREQ(Kiv_GetStringResult(in.interp), "");
    Kiv_DecrRefCount(shared);

    // Empty result gives the empty inline state; a legacy string result is
    // seen too.
    Kiv_DStringGetResult(in.interp, &d.ds);
    EXPECT_TRUE(d.isInline());
    EXPECT_EQ(d.ds.length, 0);
    Kiv_SetResult(in.interp, const_cast<char *>("legacy"), KIV_VOLATILE);
    Kiv_DStringGetResult(in.interp, &d.ds);
    EXPECT_EQ(d.str(), "legacy");
    EXPECT_STREQ(Kiv_GetStringResult(in.interp), "");
}

TEST(DString, ResultOfAnIntegerValueDropsItsInternalForm) {
    TestInterp in;
    DString d;
    Kiv_SetObjResult(in.interp, Kiv_NewIntObj(12345));
    Kiv_DStringGetResult(in.interp, &d.ds);
    EXPECT_EQ(d.str(), "12345");
    Kiv_Obj *result = Kiv_GetObjResult(in.interp);
    EXPECT_EQ(result->objType, nullptr);
    EXPECT_EQ(result->length, 0);
}

// ------------------------------------------------------------------------
// Process-global values
// ------------------------------------------------------------------------

namespace {

int initializerCalls = 0;

void InitGreeting(char **valuePtr, unsigned int *lengthPtr, void **encodingPtr) {
    initializerCalls++;
    const char text[] = "initial";
    *valuePtr = static_cast<char *>(Kiv_Alloc(sizeof(text)));
    std::memcpy(*valuePtr, text, sizeof(text));
    *lengthPtr = sizeof(text) - 1;
    *encodingPtr = nullptr;
}

void InitNothing(char **, unsigned int *, void **) {}

}  // namespace

TEST(ProcessGlobalValue, InitializerRunsOnceAndValuesAreCachedPerEpoch) {
    static ProcessGlobalValue pgv = {0, 0, nullptr, nullptr, InitGreeting, nullptr, 0};
    initializerCalls = 0;
    Kiv_Obj *first = KivGetProcessGlobalValue(&pgv);
    EXPECT_EQ(initializerCalls, 1);
    EXPECT_STREQ(Kiv_GetString(first), "initial");
    EXPECT_EQ(first->refCount, 1);  // held by the thread's cache
    EXPECT_EQ(KivGetProcessGlobalValue(&pgv), first);
    EXPECT_EQ(initializerCalls, 1);

    // Setting moves the epoch and makes the given value current here.
    unsigned int before = pgv.epoch;
    Kiv_Obj *newValue = Kiv_NewStringObj("changed", -1);
    unsigned int epoch = KivSetProcessGlobalValue(&pgv, newValue, nullptr);
    EXPECT_EQ(epoch, before + 1);
    EXPECT_EQ(pgv.epoch, epoch);
    EXPECT_STREQ(pgv.value, "changed");
    EXPECT_EQ(pgv.numBytes, 7u);
    EXPECT_EQ(KivGetProcessGlobalValue(&pgv), newValue);
    EXPECT_EQ(newValue->refCount, 1);
    EXPECT_EQ(initializerCalls, 1);

    // Setting the value this thread already holds keeps it alive.
    Kiv_Obj *current = KivGetProcessGlobalValue(&pgv);
    KivSetProcessGlobalValue(&pgv, current, nullptr);
    EXPECT_EQ(KivGetProcessGlobalValue(&pgv), current);
    EXPECT_EQ(current->refCount, 1);
    EXPECT_STREQ(Kiv_GetString(current), "changed");
}

TEST(ProcessGlobalValue, OtherThreadsSeeChangesAtTheirNextRead) {
    static ProcessGlobalValue pgv = {0, 0, nullptr, nullptr, nullptr, nullptr, 0};
    // Never set and no initializer: an empty value.
    EXPECT_STREQ(Kiv_GetString(KivGetProcessGlobalValue(&pgv)), "");

    Kiv_Obj *mine = Kiv_NewStringObj("from main", -1);
    KivSetProcessGlobalValue(&pgv, mine, nullptr);

    std::string seen1, seen2;
    Kiv_Obj *theirs = nullptr;
    std::thread t([&] {
        theirs = KivGetProcessGlobalValue(&pgv);
        seen1 = Kiv_GetString(theirs);
        Kiv_Obj *again = Kiv_NewStringObj("from thread", -1);
        KivSetProcessGlobalValue(&pgv, again, nullptr);
        seen2 = Kiv_GetString(KivGetProcessGlobalValue(&pgv));
        // This thread ends without the library's thread-exit processing,
        // so it releases its cache (a one-word-key table from epoch to
        // value) itself.
        auto *cache = static_cast<Kiv_HashTable *>(KivThreadDataKeyGet(&pgv.key));
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->entryCount, 1);
        Kiv_HashSearch search;
        for (Kiv_HashEntry *h = Kiv_FirstHashEntry(cache, &search); h != nullptr;
                h = Kiv_NextHashEntry(&search)) {
            Kiv_DecrRefCount(static_cast<Kiv_Obj *>(Kiv_GetHashValue(h)));
        }
        Kiv_DeleteHashTable(cache);
        KivFinalizeThreadData();
    });
    t.join();
    EXPECT_EQ(seen1, "from main");
    EXPECT_NE(theirs, mine);  // each thread has its own value
    EXPECT_EQ(seen2, "from thread");
    // The change made there reaches this thread at its next read.
    EXPECT_STREQ(Kiv_GetString(KivGetProcessGlobalValue(&pgv)), "from thread");
    KivSetProcessGlobalValue(&pgv, Kiv_NewStringObj("last", -1), nullptr);
    EXPECT_STREQ(Kiv_GetString(KivGetProcessGlobalValue(&pgv)), "last");
}

using ProcessGlobalValueDeathTest = ::testing::Test;

TEST_F(ProcessGlobalValueDeathTest, InitializerMustProduceAText) {
    static ProcessGlobalValue pgv = {0, 0, nullptr, nullptr, InitNothing, nullptr, 0};
    EXPECT_DEATH(KivGetProcessGlobalValue(&pgv), "PGV Initializer did not initialize");
}
