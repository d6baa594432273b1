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
    std::string Result() { return Kiv_GetString(Kiv_GetObjResult(interp)); }
};
using Result = InterpFixture;
}  // namespace

TEST_F(Result, SetAppendAndReset) {
    EXPECT_EQ(Result(), "");
    Kiv_SetObjResult(interp, Kiv_NewStringObj("abc", -1));
    Kiv_AppendResult(interp, "def", "ghi", nullptr);
    EXPECT_EQ(Result(), "abcdefghi");
    Kiv_ResetResult(interp);
    EXPECT_EQ(Result(), "");
}

TEST_F(Result, SettingTheCurrentResultAgainKeepsIt) {
    Kiv_SetObjResult(interp, Kiv_NewStringObj("same", -1));
    Kiv_SetObjResult(interp, Kiv_GetObjResult(interp));
    EXPECT_EQ(Result(), "same");
}

TEST_F(Result, AppendToASharedResultDoesNotTouchTheOtherHolder) {
    Kiv_Obj *held = Kiv_NewStringObj("x", -1);
    Kiv_IncrRefCount(held);
    Kiv_SetObjResult(interp, held);
    Kiv_AppendResult(interp, "y", nullptr);
    EXPECT_EQ(Result(), "xy");
    EXPECT_STREQ(Kiv_GetString(held), "x");
    Kiv_DecrRefCount(held);
}

TEST_F(Result, LegacyResultOfEveryLengthAroundTheInlineSpace) {
    // Texts up to the inline capacity are copied inline with their
    // terminator; longer ones go to the heap.  Nothing may be written past
    // the inline space (the sanitizer build checks this).
    for (int len : {0, 1, 199, 200, 201, 1000}) {
        std::string text(static_cast<size_t>(len), 'q');
        Kiv_SetResult(interp, text.data(), KIV_VOLATILE);
        EXPECT_EQ(std::string(Kiv_GetStringResult(interp)), text) << len;
        EXPECT_EQ(Result(), text) << len;
    }
    static char staticText[] = "static text";
    Kiv_SetResult(interp, staticText, KIV_STATIC);
    EXPECT_STREQ(Kiv_GetStringResult(interp), "static text");
    Kiv_SetResult(interp, nullptr, KIV_STATIC);
    EXPECT_STREQ(Kiv_GetStringResult(interp), "");
}

TEST_F(Result, ErrorCodeWordsAreQuotedAsAList) {
    Kiv_SetErrorCode(interp, "ARITH", "IOVERFLOW", "integer value too large to represent",
            nullptr);
    ASSERT_NE(KivInterp(interp)->errorCode, nullptr);
    EXPECT_STREQ(Kiv_GetString(KivInterp(interp)->errorCode),
            "ARITH IOVERFLOW {integer value too large to represent}");
    KivSetErrorMessage(interp, "boom", "KIV", "VALUE", "NUMBER", nullptr);
    EXPECT_EQ(Result(), "boom");
    EXPECT_STREQ(Kiv_GetString(KivInterp(interp)->errorCode), "KIV VALUE NUMBER");
}
