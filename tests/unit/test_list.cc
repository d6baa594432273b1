// List values: parsing and its errors, canonical strings and element
// quoting, sharing of records, append and replace, index notation, nested
// index and set, concatenation, deep nesting.
#include "kivListInt.h"
#include "valueFixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ListFixture = kivtest::InterpFixture;
using kivtest::Ref;
using kivtest::Str;

std::string S(Kiv_Obj *obj) {
    int len;
    const char *p = Kiv_GetStringFromObj(obj, &len);
    return std::string(p, static_cast<size_t>(len));
}

std::vector<std::string> Elements(Kiv_Interp *interp, Kiv_Obj *list) {
    int objc;
    Kiv_Obj **objv;
    EXPECT_EQ(Kiv_ListObjGetElements(interp, list, &objc, &objv), KIV_OK);
    std::vector<std::string> out;
    for (int i = 0; i < objc; i++) {
        out.push_back(S(objv[i]));
    }
    return out;
}

Kiv_Obj *MakeList(const std::vector<std::string> &elems) {
    std::vector<Kiv_Obj *> objs;
    for (const auto &e : elems) {
        objs.push_back(Str(e));
    }
    return Kiv_NewListObj(static_cast<int>(objs.size()), objs.data());
}

using ListParse = ListFixture;
using ListString = ListFixture;
using ListOps = ListFixture;
using ListIndex = ListFixture;

}  // namespace

TEST_F(ListParse, ElementsOfStrings) {
    struct Case {
        const char *text;
        std::vector<std::string> elems;
    } cases[] = {
        {"", {}},
        {"   \t\n ", {}},
        {"a b c", {"a", "b", "c"}},
        {"  a\t\tb\n", {"a", "b"}},
        {"{a b} c", {"a b", "c"}},
        {"{a {b c}} d", {"a {b c}", "d"}},
        {"{a\\}b}", {"a\\}b"}},          // escaped brace inside braces stays literal
        {"\"a b\" c", {"a b", "c"}},
        {"\"a\\tb\"", {"a\tb"}},
        {"a\\ b c", {"a b", "c"}},         // escaped space does not end a bare word
        {"a{b c\"d", {"a{b", "c\"d"}},     // braces and quotes inside bare words are ordinary
        {"{}", {""}},
        {"{} {}", {"", ""}},
        {"\"\"", {""}},
        {"x\\n", {"x\n"}},
    };
    for (const auto &c : cases) {
        Ref list(Str(c.text));
        EXPECT_EQ(Elements(interp, *list), c.elems) << c.text;
    }
}

TEST_F(ListParse, ErrorsLeaveMessageAndCode) {
    struct Case {
        const char *text;
        const char *message;
        const char *code;
    } cases[] = {
        {"{a b", "unmatched open brace in list", "KIV VALUE LIST BRACE"},
        {"a {b c} {d", "unmatched open brace in list", "KIV VALUE LIST BRACE"},
        {"\"a b", "unmatched open quote in list", "KIV VALUE LIST QUOTE"},
        {"{a}bc d", "list element in braces followed by \"bc\" instead of space",
            "KIV VALUE LIST JUNK"},
        {"\"a\"xyz", "list element in quotes followed by \"xyz\" instead of space",
            "KIV VALUE LIST JUNK"},
        {"{a}123456789012345678901234567890",
            "list element in braces followed by \"12345678901234567890\" instead of space",
            "KIV VALUE LIST JUNK"},
    };
    for (const auto &c : cases) {
        Ref list(Str(c.text));
        int len = -1;
        EXPECT_EQ(Kiv_ListObjLength(interp, *list, &len), KIV_ERROR) << c.text;
        EXPECT_EQ(Result(), c.message) << c.text;
        EXPECT_EQ(ErrorCode(), c.code) << c.text;
        // The value keeps its string and gains no type.
        EXPECT_EQ((*list)->objType, nullptr);
        EXPECT_EQ(S(*list), c.text);
    }
}

TEST_F(ListParse, PureEmptyStringNeedsNoConversion) {
    Ref empty(Kiv_NewObj());
    int len = -1;
    EXPECT_EQ(Kiv_ListObjLength(interp, *empty, &len), KIV_OK);
    EXPECT_EQ(len, 0);
    EXPECT_EQ((*empty)->objType, nullptr);
    Kiv_Obj *elem = reinterpret_cast<Kiv_Obj *>(1);
    EXPECT_EQ(Kiv_ListObjIndex(interp, *empty, 0, &elem), KIV_OK);
    EXPECT_EQ(elem, nullptr);

    Ref none(Kiv_NewListObj(0, nullptr));
    EXPECT_EQ((*none)->objType, nullptr);
    EXPECT_EQ((*none)->bytes, kivEmptyString);
}

TEST_F(ListString, ElementQuoting) {
    // Each element alone, and the same element in second place.
    struct Case {
        const char *elem;
        const char *first;
        const char *second;
    } cases[] = {
        {"", "{}", "x {}"},
        {"abc", "abc", "x abc"},
        {"a b", "{a b}", "x {a b}"},
        {"a\"b", "a\\\"b", "x a\\\"b"},   // quote after the first byte: escaped, no braces
        {"\"ab", "{\"ab}", "x {\"ab}"},   // starting with a quote: braced
        {"{a", "\\{a", "x \\{a"},         // unbalanced open brace: escaped
        {"a\\", "a\\\\", "x a\\\\"},      // trailing backslash doubled
        {"a\\\nb", "a\\\\\\nb", "x a\\\\\\nb"},  // backslash-newline: fully escaped
        {"#a", "{#a}", "x #a"},           // leading hash protected only in first place
        {"a$b", "{a$b}", "x {a$b}"},
        {"{a b}", "{{a b}}", "x {{a b}}"},
        {"a}", "a\\}", "x a\\}"},
    };
    for (const auto &c : cases) {
        Ref one(MakeList({c.elem}));
        EXPECT_EQ(S(*one), c.first) << c.elem;
        Ref two(MakeList({"x", c.elem}));
        EXPECT_EQ(S(*two), c.second) << c.elem;
        // Round trip: the canonical text parses back to the same elements.
        Ref back(Str(S(*two)));
        EXPECT_EQ(Elements(interp, *back), (std::vector<std::string>{"x", c.elem}));
    }
}

TEST_F(ListString, ParsedTextIsKeptUntilModified) {
    Ref list(Str("  a   {b}  c "));
    int len;
    ASSERT_EQ(Kiv_ListObjLength(interp, *list, &len), KIV_OK);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(S(*list), "  a   {b}  c ");
    EXPECT_FALSE(KivListIsCanonical(*list));
    ASSERT_EQ(Kiv_ListObjAppendElement(interp, *list, Str("d")), KIV_OK);
    EXPECT_EQ(S(*list), "a b c d");
    EXPECT_TRUE(KivListIsCanonical(*list));
}

TEST_F(ListString, ReplaceOfNothingStillCanonicalises) {
    Ref list(Str("a   b"));
    ASSERT_EQ(Kiv_ListObjReplace(interp, *list, 0, 0, 0, nullptr), KIV_OK);
    EXPECT_EQ(S(*list), "a b");
}

TEST_F(ListOps, AppendGrowsAndPureEmptyBecomesList) {
    Ref list(Kiv_NewObj());
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(Kiv_ListObjAppendElement(interp, *list, Kiv_NewIntObj(i)), KIV_OK);
    }
    int len;
    ASSERT_EQ(Kiv_ListObjLength(interp, *list, &len), KIV_OK);
    EXPECT_EQ(len, 1000);
    Kiv_Obj *elem;
    ASSERT_EQ(Kiv_ListObjIndex(interp, *list, 999, &elem), KIV_OK);
    EXPECT_EQ(S(elem), "999");
}

TEST_F(ListOps, AppendToUnparsableStringFails) {
    Ref list(Str("{oops"));
    EXPECT_EQ(Kiv_ListObjAppendElement(interp, *list, T("x")), KIV_ERROR);
    EXPECT_EQ(Result(), "unmatched open brace in list");
    EXPECT_EQ(S(*list), "{oops");
}

TEST_F(ListOps, DuplicatesShareTheRecordUntilModified) {
    Ref a(MakeList({"x", "y"}));
    Ref b(Kiv_DuplicateObj(*a));
    EXPECT_TRUE(KivListRepIsShared(*a));
    Kiv_Obj **av, **bv;
    int ac, bc;
    Kiv_ListObjGetElements(interp, *a, &ac, &av);
    Kiv_ListObjGetElements(interp, *b, &bc, &bv);
    EXPECT_EQ(av, bv);

    ASSERT_EQ(Kiv_ListObjAppendElement(interp, *b, Str("z")), KIV_OK);
    EXPECT_FALSE(KivListRepIsShared(*a));
    EXPECT_EQ(S(*a), "x y");
    EXPECT_EQ(S(*b), "x y z");

    Ref c(Kiv_DuplicateObj(*a));
    ASSERT_EQ(KivListObjSetElement(interp, *c, 0, Str("w")), KIV_OK);
    EXPECT_EQ(S(*a), "x y");
    EXPECT_EQ(S(*c), "w y");

    Ref d(Kiv_DuplicateObj(*a));
    Kiv_Obj *ins = Str("q");
    ASSERT_EQ(Kiv_ListObjReplace(interp, *d, 1, 1, 1, &ins), KIV_OK);
    EXPECT_EQ(S(*a), "x y");
    EXPECT_EQ(S(*d), "x q");
}

TEST_F(ListOps, ReplaceClampsAndKeepsReinsertedElements) {
    struct Case {
        int first, count;
        std::vector<std::string> ins;
        const char *expected;
    } cases[] = {
        {-5, 1, {"X"}, "X b c d"},
        {10, 3, {"X"}, "a b c d X"},
        {1, -2, {"X", "Y"}, "a X Y b c d"},
        {2, 100, {}, "a b"},
        {1, 2, {"X"}, "a X d"},
        {0, 4, {}, ""},
        {1, 1, {"X", "Y", "Z"}, "a X Y Z c d"},
    };
    for (const auto &c : cases) {
        Ref list(MakeList({"a", "b", "c", "d"}));
        std::vector<Kiv_Obj *> ins;
        for (const auto &s : c.ins) {
            ins.push_back(Str(s));
        }
        ASSERT_EQ(Kiv_ListObjReplace(interp, *list, c.first, c.count,
                static_cast<int>(ins.size()), ins.data()), KIV_OK);
        EXPECT_EQ(S(*list), c.expected) << c.first << "," << c.count;
    }

    // An element that is deleted and inserted again survives the release.
    Ref list(MakeList({"a", "b"}));
    Kiv_Obj *b;
    Kiv_ListObjIndex(interp, *list, 1, &b);
    ASSERT_EQ(b->refCount, 1);
    ASSERT_EQ(Kiv_ListObjReplace(interp, *list, 1, 1, 1, &b), KIV_OK);
    EXPECT_EQ(S(*list), "a b");
}

TEST_F(ListOps, AppendListOfItself) {
    Ref list(MakeList({"a", "b"}));
    ASSERT_EQ(Kiv_ListObjAppendList(interp, *list, *list), KIV_OK);
    EXPECT_EQ(S(*list), "a b a b");
}

TEST_F(ListOps, SetElementOutOfRange) {
    Ref list(MakeList({"a"}));
    EXPECT_EQ(KivListObjSetElement(interp, *list, 1, T("x")), KIV_ERROR);
    EXPECT_EQ(Result(), "list index out of range");
    EXPECT_EQ(ErrorCode(), "KIV OPERATION LSET BADINDEX");
    Ref empty(Kiv_NewObj());
    EXPECT_EQ(KivListObjSetElement(interp, *empty, 0, T("x")), KIV_ERROR);
    EXPECT_EQ(Result(), "list index out of range");
}

TEST_F(ListOps, SetListObjReplacesEverything) {
    Ref obj(Str("not a list {"));
    Kiv_Obj *elems[] = {Str("p"), Str("q r")};
    Kiv_SetListObj(*obj, 2, elems);
    EXPECT_EQ(S(*obj), "p {q r}");
    Kiv_SetListObj(*obj, 0, nullptr);
    EXPECT_EQ((*obj)->bytes, kivEmptyString);
    EXPECT_EQ((*obj)->objType, nullptr);
}

TEST_F(ListOps, MaxLengthIsReported) {
    EXPECT_EQ(KivNewListObjOfCapacity(interp, KIV_LIST_MAX + 1), nullptr);
    EXPECT_EQ(Result(), "max length of a Kiv list (536870909 elements) exceeded");
    EXPECT_EQ(ErrorCode(), "KIV MEMORY");
}

TEST_F(ListOps, DictWithoutStringConvertsPairwise) {
    Ref dict(Kiv_NewDictObj());
    Kiv_DictObjPut(interp, *dict, Str("k1"), Str("v 1"));
    Kiv_DictObjPut(interp, *dict, Str("k2"), Str("v2"));
    ASSERT_EQ((*dict)->bytes, nullptr);
    EXPECT_EQ(Elements(interp, *dict), (std::vector<std::string>{"k1", "v 1", "k2", "v2"}));
    EXPECT_EQ((*dict)->objType, &kivListType);
}

TEST_F(ListOps, ConcatOfListsAndStrings) {
    {
        Ref a(MakeList({"a", "b c"}));
        Ref b(Kiv_NewObj());
        Ref c(MakeList({"d"}));
        Kiv_Obj *objv[] = {*a, *b, *c};
        Ref r(Kiv_ConcatObj(3, objv));
        EXPECT_EQ((*r)->objType, &kivListType);
        EXPECT_EQ(S(*r), "a {b c} d");
        EXPECT_EQ(S(*a), "a {b c}");
    }
    {
        Ref a(Str("  a b  "));
        Ref b(Str(" "));
        Ref c(Str("c\\ "));
        Ref d(Str("\td\n"));
        Kiv_Obj *objv[] = {*a, *b, *c, *d};
        Ref r(Kiv_ConcatObj(4, objv));
        EXPECT_EQ(S(*r), "a b c\\  d");
    }
    const char *argv[] = {" x ", "", "y z\t"};
    char *joined = Kiv_Concat(3, argv);
    EXPECT_STREQ(joined, "x y z");
    Kiv_Free(joined);
    Ref none(Kiv_ConcatObj(0, nullptr));
    EXPECT_EQ(S(*none), "");
}

TEST_F(ListIndex, Notation) {
    struct Case {
        const char *text;
        int endValue;
        int expected;
    } cases[] = {
        {"0", 2, 0},
        {"-1", 2, -1},
        {"end", 2, 2},
        {"e", 2, 2},
        {"en", 2, 2},
        {"end-1", 2, 1},
        {"end+1", 2, 3},
        {"end--3", 2, 5},
        {"1+1", 2, 2},
        {"10-1", 2, 9},
        {"-1+-2", 2, -3},
        {" 3 ", 2, 3},
        {"0x10", 2, 16},
        // Wider than 32 bits: saturates, never wraps onto a valid index.
        {"4294967296", 2, INT_MAX},
        {"-4294967296", 2, INT_MIN},
        {"4294967295", 2, INT_MAX},
        {"99999999999999999999999", 2, INT_MAX},
        {"-99999999999999999999999", 2, INT_MIN},
        {"end-4294967296", 2, INT_MIN},
        {"end+9223372036854775807", 2, INT_MAX},
        {"2147483647+1", 2, INT_MAX},
        {"4294967296-4294967296", 2, 0},
        {"-2147483648-1", 2, INT_MIN},
    };
    for (const auto &c : cases) {
        Ref idx(Str(c.text));
        int index = 12345;
        ASSERT_EQ(KivGetIntForIndex(interp, *idx, c.endValue, &index), KIV_OK) << c.text;
        EXPECT_EQ(index, c.expected) << c.text;
    }
}

TEST_F(ListIndex, BadIndexMessages) {
    const std::string tail = "\": must be integer?[+-]integer? or end?[+-]integer?";
    struct Case {
        const char *text;
        std::string message;
    } cases[] = {
        {"x", "bad index \"x" + tail},
        {"", "bad index \"" + tail},
        {"end-", "bad index \"end-" + tail},
        {"end- 1", "bad index \"end- 1" + tail},
        {"ends", "bad index \"ends" + tail},
        {"1+ 2", "bad index \"1+ 2" + tail},
        {"1+", "bad index \"1+" + tail},
        {"1.5", "bad index \"1.5" + tail},
        {"1+2x", "bad index \"1+2x" + tail},
        {"08", "bad index \"08" + tail + " (looks like invalid octal number)"},
        {"end-08", "bad index \"end-08" + tail + " (looks like invalid octal number)"},
    };
    for (const auto &c : cases) {
        Ref idx(Str(c.text));
        int index;
        EXPECT_EQ(KivGetIntForIndex(interp, *idx, 5, &index), KIV_ERROR) << c.text;
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(ErrorCode(), "KIV VALUE INDEX");
    }
}

TEST_F(ListIndex, EndOffsetTypeRegeneratesItsString) {
    Ref idx(Str("end-2"));
    int index;
    ASSERT_EQ(KivGetIntForIndex(interp, *idx, 10, &index), KIV_OK);
    EXPECT_EQ(index, 8);
    EXPECT_EQ((*idx)->objType, &kivEndOffsetType);
    Kiv_InvalidateStringRep(*idx);
    EXPECT_EQ(S(*idx), "end-2");

    Ref plus(Str("end+3"));
    ASSERT_EQ(KivGetIntForIndex(interp, *plus, 10, &index), KIV_OK);
    EXPECT_EQ(index, 13);
    Kiv_InvalidateStringRep(*plus);
    EXPECT_EQ(S(*plus), "end--3");

    // A conversion asked for in its own right gives the short message.
    Ref bad(Str("xyz"));
    EXPECT_EQ(Kiv_ConvertToType(interp, *bad, &kivEndOffsetType), KIV_ERROR);
    EXPECT_EQ(Result(), "bad index \"xyz\": must be end?[+-]integer?");
}

TEST_F(ListIndex, LindexNestedAndOutOfRange) {
    Ref list(Str("a {b {c d}} e"));
    struct Case {
        const char *indices;
        const char *expected;
    } cases[] = {
        {"end-1", "b {c d}"},
        {"1+1", "e"},
        {"1 1 0", "c"},
        {"1 end end", "d"},
        {"", "a {b {c d}} e"},
        {"3", ""},
        {"-1", ""},
        {"4294967296", ""},
        {"5 0", ""},
    };
    for (const auto &c : cases) {
        Ref arg(Str(c.indices));
        Kiv_Obj *r = KivLindexList(interp, *list, *arg);
        ASSERT_NE(r, nullptr) << c.indices;
        EXPECT_EQ(S(r), c.expected) << c.indices;
        Kiv_DecrRefCount(r);
    }
    // Past the end, a later malformed index is still reported.
    Kiv_Obj *idx[] = {Str("7"), Str("bogus")};
    Ref i0(idx[0]), i1(idx[1]);
    EXPECT_EQ(KivLindexFlat(interp, *list, 2, idx), nullptr);
    EXPECT_EQ(Result(),
            "bad index \"bogus\": must be integer?[+-]integer? or end?[+-]integer?");
}

TEST_F(ListIndex, LindexOfItsOwnIndexList) {
    Ref list(Str("0 0"));
    Kiv_Obj *r = KivLindexList(interp, *list, *list);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(S(r), "0");
    Kiv_DecrRefCount(r);
}

TEST_F(ListIndex, LsetAppendsAtCountAndRejectsBeyond) {
    Ref list(Str("a b c"));
    Ref three(Str("3"));
    Kiv_Obj *r = KivLsetList(interp, *list, *three, Str("d"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(S(r), "a b c d");
    Kiv_DecrRefCount(r);

    Ref shared(Str("a b c"));
    Kiv_IncrRefCount(*shared);  // shared: the original must not change
    Ref five(Str("5"));
    EXPECT_EQ(KivLsetList(interp, *shared, *five, T("x")), nullptr);
    EXPECT_EQ(Result(), "list index out of range");
    EXPECT_EQ(ErrorCode(), "KIV OPERATION LSET BADINDEX");
    Ref four(Str("4"));
    EXPECT_EQ(KivLsetList(interp, *shared, *four, T("x")), nullptr);
    EXPECT_EQ(S(*shared), "a b c");
    Kiv_DecrRefCount(*shared);
}

TEST_F(ListIndex, LsetNestedRegeneratesEnclosingStrings) {
    Ref orig(Str("a {b {c d}} e"));
    Kiv_IncrRefCount(*orig);  // shared with a second holder
    Ref path(Str("1 1 0"));
    Kiv_Obj *r = KivLsetList(interp, *orig, *path, Str("X Y"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(S(r), "a {b {{X Y} d}} e");
    EXPECT_EQ(S(*orig), "a {b {c d}} e");
    Kiv_DecrRefCount(r);
    Kiv_DecrRefCount(*orig);

    // Appending at intermediate levels creates the sublists.
    Ref list(Str("a"));
    Ref path2(Str("1 0"));
    r = KivLsetList(interp, *list, *path2, Str("z"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(S(r), "a z");
    Kiv_DecrRefCount(r);
}

TEST_F(ListIndex, FailedLsetLeavesUnsharedListUnchanged) {
    Ref list(Str("a b c"));
    // Index 3 appends an empty sublist on the way down; "end" inside it is
    // out of range, so the append must be undone.
    Kiv_Obj *idx[] = {Str("3"), Str("end")};
    Ref i0(idx[0]), i1(idx[1]);
    EXPECT_EQ(KivLsetFlat(interp, *list, 2, idx, T("x")), nullptr);
    EXPECT_EQ(Elements(interp, *list), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ListIndex, LsetWithNoIndicesGivesTheValue) {
    Ref list(Str("a b"));
    Ref value(Str("new"));
    Ref none(Str(""));
    Kiv_Obj *r = KivLsetList(interp, *list, *none, *value);
    EXPECT_EQ(r, *value);
    Kiv_DecrRefCount(r);
}

TEST_F(ListOps, DeepNestingFreesWithoutRecursion) {
    constexpr int kDepth = 100000;
    Kiv_Obj *inner = Str("co re");
    for (int i = 0; i < kDepth; i++) {
        inner = Kiv_NewListObj(1, &inner);
    }
    Ref deep(inner);
    int len;
    ASSERT_EQ(Kiv_ListObjLength(interp, *deep, &len), KIV_OK);
    EXPECT_EQ(len, 1);
}

TEST_F(ListOps, DeepNestingConvertsAndPrints) {
    constexpr int kDepth = 100000;
    // A text nested 100000 deep converts level by level.
    std::string text(kDepth, '{');
    text += "co re";
    text.append(kDepth, '}');
    Ref parsed(Str(text));
    Kiv_Obj *cur = *parsed;
    Kiv_IncrRefCount(cur);
    for (int i = 0; i < 50; i++) {
        int count;
        ASSERT_EQ(Kiv_ListObjLength(interp, cur, &count), KIV_OK);
        ASSERT_EQ(count, 1);
        Kiv_Obj *elem;
        ASSERT_EQ(Kiv_ListObjIndex(interp, cur, 0, &elem), KIV_OK);
        Kiv_IncrRefCount(elem);
        Kiv_DecrRefCount(cur);
        cur = elem;
    }
    EXPECT_EQ(std::strlen(Kiv_GetString(cur)), text.size() - 100);
    Kiv_DecrRefCount(cur);

    // Built from values without strings: printing regenerates every level
    // without native recursion (each level's text holds all the inner
    // ones, so the work is quadratic in the depth; 30000 levels suffice to
    // overflow a recursive generator's stack).
    constexpr int kBuiltDepth = 30000;
    Kiv_Obj *inner = Str("co re");
    for (int i = 0; i < kBuiltDepth; i++) {
        inner = Kiv_NewListObj(1, &inner);
    }
    Ref deep(inner);
    int len;
    const char *out = Kiv_GetStringFromObj(*deep, &len);
    ASSERT_EQ(len, 2 * kBuiltDepth + 5);
    EXPECT_EQ(std::string(out, 3), "{{{");
    EXPECT_EQ(std::string(out + kBuiltDepth - 1, 7), "{co re}");
    Ref back(Str(out));
    EXPECT_EQ(Elements(interp, *back).size(), 1u);
}

TEST_F(ListOps, DeepDictInListPrints) {
    constexpr int kDepth = 10000;
    Kiv_Obj *inner = Str("v");
    for (int i = 0; i < kDepth; i++) {
        if (i % 2) {
            inner = Kiv_NewListObj(1, &inner);
        } else {
            Kiv_Obj *d = Kiv_NewDictObj();
            Kiv_DictObjPut(nullptr, d, Str("k"), inner);
            inner = d;
        }
    }
    Ref deep(inner);
    int len;
    Kiv_GetStringFromObj(*deep, &len);
    EXPECT_GT(len, kDepth);
}
