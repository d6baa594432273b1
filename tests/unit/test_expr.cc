// The public expression calls: Kiv_ExprObj and its typed forms, the
// string forms, Kiv_NRExprObj, functions defined with Kiv_CreateMathFunc,
// and the "exprcode" cache kept in expression values.
#include "kivCompile.h"
#include "kivEvalInt.h"
#include "valueFixture.h"

#include <cmath>

namespace {

using kivtest::InterpFixture;
using kivtest::Ref;

// Each test drives the fixture's interpreter through a C call or an expr command, then checks the
// return code, the value handed back and the interpreter result. A failing call leaves its message
// in that result, so Result() is read right after the failure and before the next evaluation.
// Values returned through a pointer argument are released by the test once they have been read.
// When KIV_EXPR_ORACLE_FILE is defined, a final test also runs expressions read from that file,
// one per line, by two evaluation routes.
struct ExprApi : InterpFixture {};

TEST_F(ExprApi, ExprObjGivesTheValueAndLeavesTheResultAlone) {
    Kiv_SetObjResult(interp, Kiv_NewStringObj("before", -1));
    Kiv_Obj *resultPtr = nullptr;
    ASSERT_EQ(Kiv_ExprObj(interp, T("6 * 7"), &resultPtr), KIV_OK);
    EXPECT_STREQ(Kiv_GetString(resultPtr), "42");
    // The caller owns the single reference on the returned value, which is why each successful
    // Kiv_ExprObj here is paired with a Kiv_DecrRefCount.
    EXPECT_EQ(resultPtr->refCount, 1);
    Kiv_DecrRefCount(resultPtr);
    EXPECT_EQ(Result(), "before");
}

TEST_F(ExprApi, ExprObjErrorStays) {
    Kiv_Obj *resultPtr = nullptr;
    EXPECT_EQ(Kiv_ExprObj(interp, T("1 / 0"), &resultPtr), KIV_ERROR);
    EXPECT_EQ(Result(), "divide by zero");
    // The error code is a three-element list whose last element repeats the message, braced
    // because it contains spaces.
    EXPECT_EQ(ErrorCode(), "ARITH DIVZERO {divide by zero}");
}

TEST_F(ExprApi, TypedValueForms) {
    long l = 0;
    double d = 0;
    int b = -1;
    EXPECT_EQ(Kiv_ExprLongObj(interp, T("7 / 2"), &l), KIV_OK);
    EXPECT_EQ(l, 3);
    // A floating-point value is cut toward zero, so -3.9 gives -3 rather than -4.
    EXPECT_EQ(Kiv_ExprLongObj(interp, T("-3.9"), &l), KIV_OK);
    EXPECT_EQ(l, -3);
    EXPECT_EQ(Kiv_ExprLongObj(interp, T("2 ** 70"), &l), KIV_ERROR);
    EXPECT_EQ(Result(), "integer value too large to represent");
    EXPECT_EQ(Kiv_ExprLongObj(interp, T("1e30"), &l), KIV_ERROR);
    EXPECT_EQ(Kiv_ExprLongObj(interp, T("{abc}"), &l), KIV_ERROR);
    EXPECT_EQ(Kiv_ExprDoubleObj(interp, T("1 / 4.0"), &d), KIV_OK);
    EXPECT_EQ(d, 0.25);
    EXPECT_EQ(Kiv_ExprDoubleObj(interp, T("2 ** 64"), &d), KIV_OK);
    // 2 ** 64 is a power of two and so exact as a double, which lets the test compare for equality
    // without a tolerance.
    EXPECT_EQ(d, 18446744073709551616.0);
    EXPECT_EQ(Kiv_ExprBooleanObj(interp, T("3 > 2"), &b), KIV_OK);
    EXPECT_EQ(b, 1);
    // The braces make the word a string operand; off is accepted as a boolean word, while maybe
    // below is rejected.
    EXPECT_EQ(Kiv_ExprBooleanObj(interp, T("{off}"), &b), KIV_OK);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(Kiv_ExprBooleanObj(interp, T("{maybe}"), &b), KIV_ERROR);
    EXPECT_EQ(Result(), "expected boolean value but got \"maybe\"");
}

TEST_F(ExprApi, StringForms) {
    // Starting from 5 shows that the empty string really stores 0 instead of leaving the variable
    // untouched.
    long l = 5;
    double d = 5;
    int b = 5;
    EXPECT_EQ(Kiv_ExprLong(interp, "", &l), KIV_OK);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(Kiv_ExprLong(interp, "1 << 10", &l), KIV_OK);
    EXPECT_EQ(l, 1024);
    EXPECT_EQ(Kiv_ExprDouble(interp, "", &d), KIV_OK);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(Kiv_ExprDouble(interp, "sqrt(2.25)", &d), KIV_OK);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(Kiv_ExprBoolean(interp, "", &b), KIV_OK);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(Kiv_ExprBoolean(interp, "1 && yes", &b), KIV_OK);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(Kiv_ExprLong(interp, "1 +", &l), KIV_ERROR);
    EXPECT_STREQ(Kiv_GetStringResult(interp), "missing operand at _@_\nin expression \"1 +_@_\"");
    EXPECT_EQ(Kiv_ExprString(interp, ""), KIV_OK);
    EXPECT_EQ(Result(), "0");
    // The quoted operand is a string, yet it comes back as a number in decimal form: 0x10 gives
    // 16.
    EXPECT_EQ(Kiv_ExprString(interp, "\"0x10\""), KIV_OK);
    EXPECT_STREQ(Kiv_GetStringResult(interp), "16");
}

// The non-recursive form: the value is copied into the result value.
TEST_F(ExprApi, NRExprObjCopiesIntoTheResultValue) {
    Ref result(Kiv_NewObj());
    Kiv_SetObjResult(interp, Kiv_NewStringObj("kept", -1));
    Interp *iPtr = KivInterp(interp);
    // The callback top is taken before Kiv_NRExprObj is called, so it marks the point down to
    // which KivNRRunCallbacks has to run.
    NRE_callback *rootPtr = KivTopCallback(iPtr);
    int code = KivNRRunCallbacks(interp, Kiv_NRExprObj(interp, T("[set x 4] + 1"), *result),
            rootPtr);
    EXPECT_EQ(code, KIV_OK);
    EXPECT_STREQ(Kiv_GetString(*result), "5");
    EXPECT_EQ(Result(), "kept");
}

// Reads both arguments through doubleValue, which relies on the function being registered with two
// KIV_DOUBLE types. The client data must arrive exactly as it was registered.
int Average(Kiv_ClientData clientData, Kiv_Interp *, Kiv_Value *args, Kiv_Value *resultPtr) {
    EXPECT_EQ(clientData, reinterpret_cast<Kiv_ClientData>(0x1234));
    resultPtr->type = KIV_DOUBLE;
    resultPtr->doubleValue = (args[0].doubleValue + args[1].doubleValue) / 2;
    return KIV_OK;
}

// Returns KIV_OK with a NaN, so the domain error expected for bad() has to come from the check on
// the result, not from this function.
int Huge(Kiv_ClientData, Kiv_Interp *, Kiv_Value *, Kiv_Value *resultPtr) {
    resultPtr->type = KIV_DOUBLE;
    resultPtr->doubleValue = std::nan("");
    return KIV_OK;
}

TEST_F(ExprApi, MathFunctionsFromC) {
    Kiv_ValueType types[2] = {KIV_DOUBLE, KIV_DOUBLE};
    Kiv_CreateMathFunc(interp, "avg", 2, types, Average, reinterpret_cast<Kiv_ClientData>(0x1234));
    Kiv_CreateMathFunc(interp, "bad", 0, nullptr, Huge, nullptr);
    // The integers arrive as doubles: (1 + 2) / 2 is 1.5, and doubling it prints as 3.0.
    ASSERT_EQ(Kiv_Eval(interp, "expr {avg(1, 2) * 2}"), KIV_OK);
    EXPECT_EQ(Result(), "3.0");
    EXPECT_EQ(Kiv_Eval(interp, "expr {avg(1)}"), KIV_ERROR);
    EXPECT_EQ(Result(), "too few arguments for math function \"avg\"");
    EXPECT_EQ(Kiv_Eval(interp, "expr {bad()}"), KIV_ERROR);
    EXPECT_EQ(Result(), "domain error: argument not in valid range");
    int numArgs = 0;
    Kiv_ValueType *argTypes = nullptr;
    Kiv_MathProc *proc = nullptr;
    Kiv_ClientData data = nullptr;
    EXPECT_EQ(Kiv_GetMathFuncInfo(interp, "avg", &numArgs, &argTypes, &proc, &data), KIV_OK);
    EXPECT_EQ(numArgs, 2);
    EXPECT_EQ(proc, Average);
}

// The compiled form is kept in the value and replaced when stale.
TEST_F(ExprApi, ExprCodeIsCachedAndRecompiledWhenStale) {
    Kiv_Obj *exprPtr = T("f(2)");
    ASSERT_EQ(Kiv_Eval(interp, "proc ::kiv::mathfunc::f {x} {return [expr {$x + 1}]}"), KIV_OK);
    Kiv_Obj *resultPtr;
    ASSERT_EQ(Kiv_ExprObj(interp, exprPtr, &resultPtr), KIV_OK);
    Kiv_DecrRefCount(resultPtr);
    ASSERT_EQ(exprPtr->objType, &kivExprCodeType);
    ByteCode *first = KivFetchByteCode(exprPtr, &kivExprCodeType);
    ASSERT_EQ(Kiv_ExprObj(interp, exprPtr, &resultPtr), KIV_OK);
    Kiv_DecrRefCount(resultPtr);
    // An unchanged pointer shows that the second evaluation reused the compiled code.
    EXPECT_EQ(KivFetchByteCode(exprPtr, &kivExprCodeType), first);
    // Moving the epoch on makes the cached code stale. The next evaluation must still give 2 + 1 =
    // 3 and leave the value with the expression code type.
    KivInterp(interp)->compiledCodeEpoch++;
    ASSERT_EQ(Kiv_ExprObj(interp, exprPtr, &resultPtr), KIV_OK);
    EXPECT_STREQ(Kiv_GetString(resultPtr), "3");
    Kiv_DecrRefCount(resultPtr);
    EXPECT_EQ(exprPtr->objType, &kivExprCodeType);
}

}  // namespace

#ifdef KIV_EXPR_ORACLE_FILE
#include <fstream>

namespace {

// What an evaluation gave: the result, or "ERROR:" and the message.
std::string Outcome(Kiv_Interp *interp, int code, Kiv_Obj *resultPtr) {
    // The code is tested first because resultPtr may still be null after a failure.
    if (code != KIV_OK) {
        return std::string("ERROR:") + Kiv_GetString(Kiv_GetObjResult(interp));
    }
    return Kiv_GetString(resultPtr);
}

// Generated expressions against Python 3's results (expr_oracle.py), each
// evaluated twice: compiled as an expression value (no folding) and as an
// expr command compiled inline (constant parts folded at compile time).
TEST_F(ExprApi, AgreesWithPython) {
    std::ifstream in(KIV_EXPR_ORACLE_FILE);
    ASSERT_TRUE(in.good()) << KIV_EXPR_ORACLE_FILE;
    std::string line;
    int count = 0;
    int failures = 0;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        std::string text = line.substr(0, tab);
        // Only the first tab separates the fields; later ones stay in the expected text.
        std::string expected = line.substr(tab + 1);
        Kiv_Obj *resultPtr = nullptr;
        Ref exprObj(kivtest::Str(text));
        int code = Kiv_ExprObj(interp, *exprObj, &resultPtr);
        std::string direct = Outcome(interp, code, resultPtr);
        // A reference exists only after success, and it can be dropped now because Outcome has
        // already copied the text into direct.
        if (code == KIV_OK) {
            Kiv_DecrRefCount(resultPtr);
        }
        // The braces pass the text to expr unsubstituted, so braces within it must balance.
        Ref script(kivtest::Str("expr {" + text + "}"));
        code = Kiv_EvalObjEx(interp, *script, 0);
        std::string folded = Outcome(interp, code, Kiv_GetObjResult(interp));
        if (direct != expected || folded != expected) {
            // Every mismatch is counted, but only the first 20 are printed.
            if (++failures <= 20) {
                ADD_FAILURE() << text << "\n  want:     " << expected << "\n  value:    " << direct
                              << "\n  compiled: " << folded;
            }
        }
        count++;
    }
    // Keeps an empty or cut-off oracle file from passing, since at least 1001 lines must have been
    // compared.
    EXPECT_GT(count, 1000);
    EXPECT_EQ(failures, 0);
}

}  // namespace
#endif
