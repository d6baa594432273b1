// Dictionary values: conversion and its errors, insertion order, string
// forms, searches, key paths and nested updates.
#include "kivListInt.h"
#include "valueFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using DictFixture = kivtest::InterpFixture;
using kivtest::Ref;
using kivtest::Str;

// Builds dictionaries from text, from lists and by single puts, then reads them back through the
// size, lookup, search and key-path calls. Many checks compare the string form, since it shows
// both the order of the pairs and whether an outdated text was dropped after a change. The helpers
// turn values into std::string so that expectations read as plain text. Fixture tests share an
// interpreter that collects error messages; the death tests pass a null one.
std::string S(Kiv_Obj *obj) {
    return Kiv_GetString(obj);
}

// Keys and values in iteration order, "k=v".
std::vector<std::string> Pairs(Kiv_Obj *dict) {
    std::vector<std::string> out;
    Kiv_DictSearch search;
    Kiv_Obj *k, *v;
    int done;
    EXPECT_EQ(Kiv_DictObjFirst(nullptr, dict, &search, &k, &v, &done), KIV_OK);
    while (!done) {
        out.push_back(S(k) + "=" + S(v));
        Kiv_DictObjNext(&search, &k, &v, &done);
    }
    return out;
}

// A missing key is no error: the lookup still returns KIV_OK and leaves v null, which is turned
// into the text "<absent>".
std::string Get(Kiv_Obj *dict, const char *key) {
    Ref k(Str(key));
    Kiv_Obj *v = nullptr;
    EXPECT_EQ(Kiv_DictObjGet(nullptr, dict, *k, &v), KIV_OK);
    return v ? S(v) : "<absent>";
}

using Dict = DictFixture;
using DictPath = DictFixture;

}  // namespace

TEST_F(Dict, RepeatedKeysKeepFirstPositionAndText) {
    Ref d(Str("a 1 b 2 a 3"));
    int size;
    ASSERT_EQ(Kiv_DictObjSize(interp, *d, &size), KIV_OK);
    EXPECT_EQ(size, 2);
    // Three pairs hold only two keys: the second a overwrites the value but keeps the place of the
    // first, so a=3 stands before b=2.
    EXPECT_EQ(Pairs(*d), (std::vector<std::string>{"a=3", "b=2"}));
    EXPECT_EQ(S(*d), "a 1 b 2 a 3");

    // The same pairs arriving as a list value without a string form.
    Kiv_Obj *elems[] = {Str("a"), Str("1"), Str("b"), Str("2"), Str("a"), Str("3")};
    Ref l(Kiv_NewListObj(6, elems));
    ASSERT_EQ(Kiv_DictObjSize(interp, *l, &size), KIV_OK);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(S(*l), "a 1 b 2 a 3");
    EXPECT_EQ(Get(*l, "a"), "3");
}

TEST_F(Dict, ConversionErrors) {
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"a", "missing value to go with key"},
        {"a b c", "missing value to go with key"},
        {"a {b", "unmatched open brace in list"},
        {"a \"b", "unmatched open quote in list"},
        {"{a}b c", "list element in braces followed by \"b\" instead of space"},
    };
    for (const auto &c : cases) {
        Ref d(Str(c.text));
        int size;
        EXPECT_EQ(Kiv_DictObjSize(interp, *d, &size), KIV_ERROR) << c.text;
        EXPECT_EQ(Result(), c.message);
        // An unmatched brace or quote is reported under the dictionary code too, not under the KIV
        // VALUE LIST codes that KivFindElement sets for the same mistakes.
        EXPECT_EQ(ErrorCode(), "KIV VALUE DICTIONARY");
        EXPECT_EQ((*d)->objType, nullptr);
    }
    Kiv_Obj *elems[] = {Str("a")};
    Ref l(Kiv_NewListObj(1, elems));
    int size;
    EXPECT_EQ(Kiv_DictObjSize(interp, *l, &size), KIV_ERROR);
    EXPECT_EQ(Result(), "missing value to go with key");
    EXPECT_EQ((*l)->objType, &kivListType);
}

TEST_F(Dict, OrderAfterReplaceAndRemove) {
    Ref d(Kiv_NewDictObj());
    for (const char *k : {"x", "y", "z"}) {
        Kiv_DictObjPut(interp, *d, Str(k), Str(std::string(k) + "0"));
    }
    Kiv_DictObjPut(interp, *d, T("x"), T("new"));
    EXPECT_EQ(S(*d), "x new y y0 z z0");
    Kiv_DictObjRemove(interp, *d, T("x"));
    Kiv_DictObjRemove(interp, *d, T("absent"));
    // x was removed above, so this put makes a new entry at the end instead of taking back the
    // first place.
    Kiv_DictObjPut(interp, *d, Str("x"), Str("again"));
    EXPECT_EQ(S(*d), "y y0 z z0 x again");
    EXPECT_EQ(Get(*d, "absent"), "<absent>");
}

TEST_F(Dict, StringFormQuotesKeysAndValues) {
    Ref d(Kiv_NewDictObj());
    Kiv_DictObjPut(interp, *d, Str("#k"), Str("#v"));
    Kiv_DictObjPut(interp, *d, Str("a b"), Str(""));
    Kiv_DictObjPut(interp, *d, Str("#2"), Str("{"));
    // Only the first key needs braces for its leading #; #v and #2 come later and stay bare. The
    // empty value must appear as {} or the following words would shift by one, and a lone { takes
    // a backslash because braces around it would not balance.
    EXPECT_EQ(S(*d), "{#k} #v {a b} {} #2 \\{");
    Ref back(Str(S(*d)));
    EXPECT_EQ(Pairs(*back), (std::vector<std::string>{"#k=#v", "a b=", "#2={"}));
    Ref empty(Kiv_NewDictObj());
    EXPECT_EQ(S(*empty), "");
}

TEST_F(Dict, DuplicateIsIndependent) {
    Ref d(Str("a 1 b 2"));
    int size;
    // Forces the conversion first, so that the duplicate is taken from a value with a dictionary
    // form and not from plain text.
    Kiv_DictObjSize(interp, *d, &size);
    Ref copy(Kiv_DuplicateObj(*d));
    Kiv_DictObjPut(interp, *copy, Str("c"), Str("3"));
    EXPECT_EQ(S(*d), "a 1 b 2");
    EXPECT_EQ(S(*copy), "a 1 b 2 c 3");
}

TEST_F(Dict, SearchHoldsTheRecordAcrossConversion) {
    Kiv_Obj *d = Str("k1 v1 k2 v2");
    Kiv_IncrRefCount(d);
    Kiv_DictSearch search;
    Kiv_Obj *k, *v;
    int done;
    ASSERT_EQ(Kiv_DictObjFirst(interp, d, &search, &k, &v, &done), KIV_OK);
    ASSERT_FALSE(done);
    EXPECT_EQ(S(k), "k1");
    // Shimmer the value away and then free it: the search keeps going.
    int len;
    // Asking for the length turns the value into a list, and the release after it drops the
    // reference taken above. The search must therefore keep the pairs alive itself, or the next
    // step would read freed memory.
    Kiv_ListObjLength(interp, d, &len);
    Kiv_DecrRefCount(d);
    Kiv_DictObjNext(&search, &k, &v, &done);
    ASSERT_FALSE(done);
    EXPECT_EQ(S(k) + S(v), "k2v2");
    Kiv_DictObjNext(&search, &k, &v, &done);
    EXPECT_TRUE(done);
    Kiv_DictObjNext(&search, &k, &v, &done);
    EXPECT_TRUE(done);
    Kiv_DictObjDone(&search);  // harmless after the end
}

TEST_F(Dict, SearchEndedEarly) {
    Ref d(Str("a 1 b 2"));
    Kiv_DictSearch search;
    int done;
    ASSERT_EQ(Kiv_DictObjFirst(interp, *d, &search, nullptr, nullptr, &done), KIV_OK);
    Kiv_DictObjDone(&search);
    Kiv_DictObjDone(&search);

    Ref empty(Kiv_NewDictObj());
    ASSERT_EQ(Kiv_DictObjFirst(interp, *empty, &search, nullptr, nullptr, &done), KIV_OK);
    EXPECT_TRUE(done);
    Kiv_DictObjDone(&search);
}

// The put adds a key between First and Next. A search may outlive a conversion of its value, as
// the test above shows, but it must not go on over pairs that have changed.
TEST(DictDeathTest, ModificationDuringSearchIsFatal) {
    EXPECT_DEATH({
        Kiv_Obj *d = Kiv_NewStringObj("a 1 b 2", -1);
        Kiv_IncrRefCount(d);
        Kiv_DictSearch search;
        int done;
        Kiv_DictObjFirst(nullptr, d, &search, nullptr, nullptr, &done);
        Kiv_DictObjPut(nullptr, d, Kiv_NewStringObj("c", -1), Kiv_NewStringObj("3", -1));
        Kiv_DictObjNext(&search, nullptr, nullptr, &done);
    }, "concurrent dictionary modification and search");
}

TEST(DictDeathTest, SharedOrEmptyPathIsFatal) {
    EXPECT_DEATH({
        Kiv_Obj *d = Kiv_NewDictObj();
        Kiv_IncrRefCount(d);
        Kiv_IncrRefCount(d);
        Kiv_DictObjPut(nullptr, d, Kiv_NewObj(), Kiv_NewObj());
    }, "Kiv_DictObjPut called with shared object");
    // A put needs at least one key to say where the value goes, so zero keys ends the process.
    // Reading with zero keys is allowed; see TraceModes.
    EXPECT_DEATH({
        Kiv_Obj *d = Kiv_NewDictObj();
        Kiv_DictObjPutKeyList(nullptr, d, 0, nullptr, Kiv_NewObj());
    }, "Kiv_DictObjPutKeyList called with empty key list");
}

TEST_F(DictPath, NestedPutCreatesAndInvalidatesOuterText) {
    Ref d(Str("a {b 1} c 2"));
    Kiv_Obj *keys[] = {Str("a"), Str("b")};
    Ref k0(keys[0]), k1(keys[1]);
    ASSERT_EQ(Kiv_DictObjPutKeyList(interp, *d, 2, keys, Str("9")), KIV_OK);
    // The change two levels down must also drop the text of the outer value. d began as "a {b 1} c
    // 2" and would otherwise still show the old 1.
    EXPECT_EQ(S(*d), "a {b 9} c 2");

    Kiv_Obj *deep[] = {Str("x"), Str("y"), Str("z")};
    Ref d0(deep[0]), d1(deep[1]), d2(deep[2]);
    ASSERT_EQ(Kiv_DictObjPutKeyList(interp, *d, 3, deep, Str("v")), KIV_OK);
    EXPECT_EQ(S(*d), "a {b 9} c 2 x {y {z v}}");

    ASSERT_EQ(Kiv_DictObjRemoveKeyList(interp, *d, 2, keys), KIV_OK);
    EXPECT_EQ(S(*d), "a {} c 2 x {y {z v}}");
}

TEST_F(DictPath, NestedPutDoesNotTouchSharedInnerValues) {
    Ref inner(Str("b 1"));
    Ref d(Kiv_NewDictObj());
    Kiv_DictObjPut(interp, *d, Str("a"), *inner);
    Kiv_Obj *keys[] = {Str("a"), Str("b")};
    Ref k0(keys[0]), k1(keys[1]);
    // inner is held both by its Ref and by d, so the put has to copy it before changing b; writing
    // in place would turn inner into "b 2" as well.
    ASSERT_EQ(Kiv_DictObjPutKeyList(interp, *d, 2, keys, Str("2")), KIV_OK);
    EXPECT_EQ(S(*inner), "b 1");
    EXPECT_EQ(S(*d), "a {b 2}");
}

TEST_F(DictPath, TraceModes) {
    Ref d(Str("a {b {c 1}} s notadict"));
    Kiv_Obj *ok[] = {Str("a"), Str("b")};
    Kiv_Obj *missing[] = {Str("a"), Str("zz")};
    Kiv_Obj *bad[] = {Str("s"), Str("x")};
    std::vector<Ref *> holders;
    for (Kiv_Obj *o : {ok[0], ok[1], missing[0], missing[1], bad[0], bad[1]}) {
        holders.push_back(new Ref(o));
    }

    Kiv_Obj *r = KivTraceDictPath(interp, *d, 2, ok, KIV_DICT_PATH_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(S(r), "c 1");

    EXPECT_EQ(KivTraceDictPath(interp, *d, 2, missing, KIV_DICT_PATH_READ), nullptr);
    EXPECT_EQ(Result(), "key \"zz\" not known in dictionary");
    EXPECT_EQ(ErrorCode(), "KIV LOOKUP DICT zz");
    // The same missing key gives null and a message in read mode, but in exists mode it is an
    // ordinary answer, told apart by comparing with this marker.
    EXPECT_EQ(KivTraceDictPath(interp, *d, 2, missing, KIV_DICT_PATH_EXISTS),
            KIV_DICT_PATH_NON_EXISTENT);

    // "notadict" is one word: not a dictionary.
    EXPECT_EQ(KivTraceDictPath(interp, *d, 1, bad, KIV_DICT_PATH_READ), nullptr);
    EXPECT_EQ(Result(), "missing value to go with key");

    // With no keys the top value comes back.
    EXPECT_EQ(KivTraceDictPath(interp, *d, 0, nullptr, KIV_DICT_PATH_READ), *d);

    Kiv_Obj *missingKey[] = {Str("absent")};
    Ref mk(missingKey[0]);
    // Only the last key of a path may be missing on removal. An absent final key returns KIV_OK,
    // while nope below has to exist before x can be looked for inside it, so that call fails.
    ASSERT_EQ(Kiv_DictObjRemoveKeyList(interp, *d, 1, missingKey), KIV_OK);
    Kiv_Obj *missingMid[] = {Str("nope"), Str("x")};
    Ref mm0(missingMid[0]), mm1(missingMid[1]);
    EXPECT_EQ(Kiv_DictObjRemoveKeyList(interp, *d, 2, missingMid), KIV_ERROR);
    EXPECT_EQ(Result(), "key \"nope\" not known in dictionary");
    for (Ref *h : holders) {
        delete h;
    }
}

TEST_F(Dict, LargeDictionaryLookups) {
    Ref d(Kiv_NewDictObj());
    constexpr int kCount = 20000;
    for (int i = 0; i < kCount; i++) {
        Kiv_DictObjPut(interp, *d, Kiv_NewIntObj(i), Kiv_NewIntObj(i * 2));
    }
    int size;
    Kiv_DictObjSize(interp, *d, &size);
    EXPECT_EQ(size, kCount);
    for (int i = 0; i < kCount; i += 997) {
        // The keys were put as integers and are looked up as text, so 997 and "997" must count as
        // the same key.
        EXPECT_EQ(Get(*d, std::to_string(i).c_str()), std::to_string(i * 2));
    }
    char *stats = KivDictHashStats(*d);
    EXPECT_NE(std::string(stats).find("entries"), std::string::npos);
    Kiv_Free(stats);
}
