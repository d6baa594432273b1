// Interpreter results: the result value, the legacy string result and
// error codes.
#include "kivInt.h"

#include <gtest/gtest.h>

#include <string>

namespace {
struct InterpFixture : ::testing::Test {
    Kiv_Interp *interp = nullptr;
    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override { Kiv_DeleteInterp(interp); }
    // Goes through a C string, so the copy stops at the first zero byte; the test with an embedded
    // NUL fetches bytes and length instead.
    std::string ResultText() { return Kiv_GetString(Kiv_GetObjResult(interp)); }
};
using ResultTest = InterpFixture;
}  // namespace

TEST_F(ResultTest, SetAppendAndReset) {
    EXPECT_EQ(ResultText(), "");
    Kiv_SetObjResult(interp, Kiv_NewStringObj("abc", -1));
    // The null pointer ends the variable argument list.
    Kiv_AppendResult(interp, "def", "ghi", nullptr);
    EXPECT_EQ(ResultText(), "abcdefghi");
    Kiv_ResetResult(interp);
    EXPECT_EQ(ResultText(), "");
}

// Old and new result are the same object here, so releasing the old reference before taking the
// new one could free the value being stored.
TEST_F(ResultTest, SettingTheCurrentResultAgainKeepsIt) {
    Kiv_SetObjResult(interp, Kiv_NewStringObj("same", -1));
    Kiv_SetObjResult(interp, Kiv_GetObjResult(interp));
    EXPECT_EQ(ResultText(), "same");
}

// Once the result is set the value has two holders, this test and the interpreter. The append has
// to work on a copy: the result becomes "xy" while `held` still reads "x".
TEST_F(ResultTest, AppendToASharedResultDoesNotTouchTheOtherHolder) {
    Kiv_Obj *held = Kiv_NewStringObj("x", -1);
    Kiv_IncrRefCount(held);
    Kiv_SetObjResult(interp, held);
    Kiv_AppendResult(interp, "y", nullptr);
    EXPECT_EQ(ResultText(), "xy");
    EXPECT_STREQ(Kiv_GetString(held), "x");
    Kiv_DecrRefCount(held);
}

TEST_F(ResultTest, LegacyResultOfEveryLengthAroundTheInlineSpace) {
    // Texts up to the inline capacity are copied inline with their
    // terminator; longer ones go to the heap.  Nothing may be written past
    // the inline space (the sanitizer build checks this).
    for (int len : {0, 1, 199, 200, 201, 1000}) {
        std::string text(static_cast<size_t>(len), 'q');
        // The buffer dies at the end of each pass, so the interpreter needs its own copy. The
        // legacy string is read first and the object result second, which also checks the step
        // from one form to the other.
        Kiv_SetResult(interp, text.data(), KIV_VOLATILE);
        EXPECT_EQ(std::string(Kiv_GetStringResult(interp)), text) << len;
        EXPECT_EQ(ResultText(), text) << len;
    }
    static char staticText[] = "static text";
    Kiv_SetResult(interp, staticText, KIV_STATIC);
    EXPECT_STREQ(Kiv_GetStringResult(interp), "static text");
    // A null string stands for the empty result.
    Kiv_SetResult(interp, nullptr, KIV_STATIC);
    EXPECT_STREQ(Kiv_GetStringResult(interp), "");
}

TEST_F(ResultTest, ErrorCodeWordsAreQuotedAsAList) {
    Kiv_SetErrorCode(interp, "ARITH", "IOVERFLOW", "integer value too large to represent",
            nullptr);
    ASSERT_NE(KivInterp(interp)->errorCode, nullptr);
    EXPECT_STREQ(Kiv_GetString(KivInterp(interp)->errorCode),
            "ARITH IOVERFLOW {integer value too large to represent}");
    KivSetError(interp, {"boom"}, {"KIV", "VALUE", "NUMBER"});
    EXPECT_EQ(ResultText(), "boom");
    EXPECT_STREQ(Kiv_GetString(KivInterp(interp)->errorCode), "KIV VALUE NUMBER");
}

// The error helper: pieces are byte ranges, code words are quoted like
// Kiv_SetErrorCode's, no words leave the code alone, and a word may come
// from the result it replaces.
TEST_F(ResultTest, SetErrorSetsMessageAndCodeTogether) {
    const char withNul[] = {'a', '\0', 'b'};
    KivSetError(interp, {"x \"", std::string_view(withNul, 3), "\" ", KivDecimal(-42)},
            {"KIV", "LOOKUP", "two words", KivDecimal(7).c_str()});
    int length;
    const char *bytes = Kiv_GetStringFromObj(Kiv_GetObjResult(interp), &length);
    // The explicit length 11 keeps the zero byte: x, space, quote, a, NUL, b, quote, space and the
    // three characters of -42.
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(length)), std::string("x \"a\0b\" -42", 11));
    EXPECT_STREQ(Kiv_GetString(KivInterp(interp)->errorCode), "KIV LOOKUP {two words} 7");

    KivSetError(interp, {"second"}, {});
    EXPECT_EQ(ResultText(), "second");
    EXPECT_STREQ(Kiv_GetString(KivInterp(interp)->errorCode), "KIV LOOKUP {two words} 7");

    Kiv_SetObjResult(interp, Kiv_NewStringObj("old message", -1));
    // The second code word points into the result that this call replaces, so the code must be
    // built before the old message is released.
    KivSetError(interp, {"new"}, {"KIV", Kiv_GetStringResult(interp)});
    EXPECT_EQ(ResultText(), "new");
    EXPECT_STREQ(Kiv_GetString(KivInterp(interp)->errorCode), "KIV {old message}");

    Kiv_Obj *built = Kiv_NewStringObj("built", -1);
    Kiv_AppendToObj(built, " message", -1);
    KivSetError(interp, built, {"KIV", "BUILT"});
    // Pointer equality shows that the object overload stores the given value itself, not a copy of
    // its text.
    EXPECT_EQ(Kiv_GetObjResult(interp), built);
    EXPECT_STREQ(Kiv_GetString(KivInterp(interp)->errorCode), "KIV BUILT");

    // Without an interpreter there is nowhere to store anything, and both overloads must accept
    // that. No one else holds the fresh object in the second call.
    KivSetError(nullptr, {"ignored"}, {"KIV"});
    KivSetError(nullptr, Kiv_NewStringObj("freed", -1), {"KIV"});
}
