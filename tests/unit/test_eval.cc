// The evaluation engine from C: callbacks, deep non-recursive nesting,
// value and word evaluation, flags, error lines and exceptions.

#include "kivInt.h"
#include "kivEvalInt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// googletest builds a new fixture for every test, so commands, limits and error state set on one
// interpreter do not reach the next test. The file-level variables below do persist, so tests that
// use them set them first.
struct EvalFixture : ::testing::Test {
    Kiv_Interp *interp = nullptr;
    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override { Kiv_DeleteInterp(interp); }
    std::string Result() { return Kiv_GetStringResult(interp); }
    // Reads the trace straight from the internal record, where it may be null. The null case
    // becomes an empty string because a std::string must not be built from a null pointer.
    std::string ErrorInfo() {
        Interp *iPtr = KivInterp(interp);
        return iPtr->errorInfo ? Kiv_GetString(iPtr->errorInfo) : "";
    }
};

// objv[0] is the command name, so objc > 1 means an argument was given. "fail boom" thus fails
// with the result "boom", and a bare "fail" with "failed".
int ErrorCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_SetObjResult(interp, objc > 1 ? objv[1] : Kiv_NewStringObj("failed", -1));
    return KIV_ERROR;
}

// The completion code is stored in the client data pointer itself, so nothing is allocated and the
// command needs no delete procedure. The interpreter's result is left untouched.
int CodeCmd(Kiv_ClientData clientData, Kiv_Interp *, int, Kiv_Obj *const[]) {
    return static_cast<int>(reinterpret_cast<long>(clientData));
}

int ConcatCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_Obj *resultPtr = Kiv_NewObj();
    for (int i = 1; i < objc; i++) {
        // The separator goes in front of the second and later words, so "cat a b" gives "a b"
        // without a trailing space, and a call without arguments gives an empty value.
        if (i > 1) {
            Kiv_AppendToObj(resultPtr, " ", 1);
        }
        Kiv_AppendObjToObj(resultPtr, objv[i]);
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

// Callbacks run in reverse order of pushing and pass the code along.
std::vector<int> order;
// data[0] is an integer cast to a pointer, not an address. Adding 10 makes it visible that the
// code returned here is the one handed to the next callback.
int Record(Kiv_ClientData data[], Kiv_Interp *, int result) {
    order.push_back(static_cast<int>(reinterpret_cast<long>(data[0])));
    return result + 10;
}
// Returns while its three callbacks are still pending, so it has to be called through something
// that runs them, here Kiv_NRCallObjProc. The 5 is the code the first callback to run receives.
int PushThree(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    for (long i = 1; i <= 3; i++) {
        Kiv_NRAddCallback(interp, Record, reinterpret_cast<Kiv_ClientData>(i), nullptr, nullptr, nullptr);
    }
    return 5;
}

TEST_F(EvalFixture, CallbacksRunLastPushedFirst) {
    // The vector is shared by the whole process, so entries from an earlier or repeated run must
    // go first.
    order.clear();
    int code = Kiv_NRCallObjProc(interp, PushThree, nullptr, 0, nullptr);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    // PushThree returns 5 and the three callbacks add 10 apiece: 5, 15, 25, 35.
    EXPECT_EQ(code, 35);
}

using EvalDeathTest = EvalFixture;
// The pattern is a regular expression, hence the escaped question mark. The alias ends in
// DeathTest because googletest runs suites with that ending before the others.
TEST_F(EvalDeathTest, NullCallbackPanics) {
    EXPECT_DEATH(Kiv_NRAddCallback(interp, nullptr, nullptr, nullptr, nullptr, nullptr),
            "Adding a callback without an objProc\\?!");
}

// A command that re-evaluates itself through the engine: depth counts
// down; each level schedules the next and a continuation after it.
long maxDepthSeen = 0;
// Command name shared by the lists of all levels. The test holds its own reference from before the
// first evaluation until after the last one.
Kiv_Obj *recurseWord = nullptr;
// Selects how RecurseNR starts the next level: true evaluates the list as a script value, false
// passes its words directly.
bool useScriptValue = false;

// Drops the reference RecurseNR took on the list. It runs after the nested evaluation has
// finished, and returns the code unchanged so that success or the limit error travels up through
// all levels.
int RecurseDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *wordsPtr = static_cast<Kiv_Obj *>(data[0]);
    Kiv_DecrRefCount(wordsPtr);
    KIV_UNUSED(interp);
    return result;
}

int RecurseNR(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    long n;
    if (objc != 2 || Kiv_GetLongFromObj(interp, objv[1], &n) != KIV_OK) {
        return KIV_ERROR;
    }
    Interp *iPtr = KivInterp(interp);
    // Records the deepest level seen so far, which the test compares with the expected depth once
    // the chain has unwound.
    if (iPtr->nestingLevel > maxDepthSeen) {
        maxDepthSeen = iPtr->nestingLevel;
    }
    if (n == 0) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("bottom", -1));
        return KIV_OK;
    }
    // The next level's command with the count lowered by one: "recurse 3" builds the list "recurse
    // 2".
    Kiv_Obj *words[2] = {recurseWord, Kiv_NewLongObj(n - 1)};
    Kiv_Obj *listPtr = Kiv_NewListObj(2, words);
    Kiv_IncrRefCount(listPtr);
    // Must be pushed before the evaluation is started. Callbacks run last pushed first, so
    // whatever the evaluation pushes runs earlier and the list stays alive until the nested
    // command is done.
    Kiv_NRAddCallback(interp, RecurseDone, listPtr, nullptr, nullptr, nullptr);
    if (useScriptValue) {
        return Kiv_NREvalObj(interp, listPtr, 0);
    }
    int wc;
    Kiv_Obj **wv;
    // No separate references are taken on the words in wv; they rely on the list reference that
    // RecurseDone gives back.
    Kiv_ListObjGetElements(nullptr, listPtr, &wc, &wv);
    return Kiv_NREvalObjv(interp, wc, wv, 0);
}

// Entry point for callers that need a finished result: it runs RecurseNR and its callbacks to the
// end before returning. The test registers both forms under one name.
int RecurseCmd(Kiv_ClientData cd, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, RecurseNR, cd, objc, objv);
}

struct DeepCase {
    bool scriptValue;
};
class DeepNesting : public EvalFixture, public ::testing::WithParamInterface<DeepCase> {};

TEST_P(DeepNesting, HundredThousandLevelsDoNotUseTheMachineStack) {
    useScriptValue = GetParam().scriptValue;
    Kiv_NRCreateCommand(interp, "recurse", RecurseCmd, RecurseNR, nullptr, nullptr);
    recurseWord = Kiv_NewStringObj("recurse", -1);
    Kiv_IncrRefCount(recurseWord);
    // Counting from 100000 down to 0 takes 100001 nested commands, so this limit is just high
    // enough.
    Kiv_SetRecursionLimit(interp, 100001);
    // The maximum would otherwise carry over from the other parameter's run.
    maxDepthSeen = 0;
    EXPECT_EQ(Kiv_Eval(interp, "recurse 100000"), KIV_OK) << Result();
    EXPECT_EQ(Result(), "bottom");
    EXPECT_EQ(maxDepthSeen, 100001);

    // At the default limit the same chain fails cleanly.
    Kiv_SetRecursionLimit(interp, 1000);
    // This chain would need 5001 levels, well past the limit of 1000, so it stops part way and the
    // pending RecurseDone callbacks still release their lists.
    EXPECT_EQ(Kiv_Eval(interp, "recurse 5000"), KIV_ERROR);
    EXPECT_EQ(Result(), "too many nested evaluations (infinite loop?)");
    EXPECT_EQ(Kiv_GetString(KivInterp(interp)->errorCode), std::string("KIV LIMIT STACK"));
    Kiv_DecrRefCount(recurseWord);
}

INSTANTIATE_TEST_SUITE_P(Engine, DeepNesting,
        ::testing::Values(DeepCase{false}, DeepCase{true}),
        [](const ::testing::TestParamInfo<DeepCase> &paramInfo) {
            // The returned text becomes part of the test's name, so it must not contain spaces or
            // punctuation.
            return paramInfo.param.scriptValue ? std::string("ListValue") : std::string("Words");
        });

TEST_F(EvalFixture, ErrorLineCountsLines) {
    Kiv_CreateObjCommand(interp, "fail", ErrorCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "ok", ConcatCmd, nullptr, nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "ok\nok a \\\n b\n\nfail boom"), KIV_ERROR);
    EXPECT_EQ(Kiv_GetErrorLine(interp), 5);
    Kiv_SetErrorLine(interp, 9);
    EXPECT_EQ(interp->errorLine, 9);
}

// The error stack names the innermost failing command once ("INNER"), then
// one "CALL" per procedure frame the error passed through.
TEST_F(EvalFixture, ErrorStackHasOneInnerEntry) {
    Kiv_CreateObjCommand(interp, "fail", ErrorCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "cat", ConcatCmd, nullptr, nullptr);
    const struct {
        const char *script;
        const char *errorStack;
    } cases[] = {
        {"fail boom", "INNER {fail boom}"},
        {"cat a [cat b [fail boom]]", "INNER {fail boom}"},
        // Compiled bodies name the failing instruction and its operands;
        // the direct evaluator the command as written.
        {"proc f {} {fail boom}; f", "INNER {invokeStk1 fail boom} CALL f"},
        {"proc g {x} {fail $x}; proc h {} {g boom}; h",
                "INNER {invokeStk1 fail boom} CALL {g boom} CALL h"},
    };
    // One interpreter serves all the cases, so an evaluation must start a new error stack instead
    // of adding to the one left by the case before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_EQ(Kiv_Eval(interp, c.script), KIV_ERROR);
        Kiv_Obj *options = Kiv_GetReturnOptions(interp, KIV_ERROR);
        Kiv_IncrRefCount(options);
        Kiv_Obj *key = Kiv_NewStringObj("-errorstack", -1);
        Kiv_IncrRefCount(key);
        Kiv_Obj *stack = nullptr;
        ASSERT_EQ(Kiv_DictObjGet(nullptr, options, key, &stack), KIV_OK);
        // The pointer is checked apart from the return code, since the string is read from it
        // next. The value is borrowed from the options dictionary, so it is read before that is
        // released.
        ASSERT_NE(stack, nullptr);
        EXPECT_STREQ(Kiv_GetString(stack), c.errorStack);
        Kiv_DecrRefCount(key);
        Kiv_DecrRefCount(options);
    }
}

TEST_F(EvalFixture, TopLevelCodesAndAllowExceptions) {
    // The 3 is the numeric value of KIV_BREAK, as the check after Kiv_AllowExceptions shows.
    Kiv_CreateObjCommand(interp, "brk", CodeCmd, reinterpret_cast<Kiv_ClientData>(3L), nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "brk"), KIV_ERROR);
    EXPECT_EQ(Result(), "invoked \"break\" outside of a loop");
    Kiv_AllowExceptions(interp);
    EXPECT_EQ(Kiv_Eval(interp, "brk"), KIV_BREAK);
    // One-shot: the next evaluation converts again.
    EXPECT_EQ(Kiv_Eval(interp, "brk"), KIV_ERROR);

    Kiv_Obj *word = Kiv_NewStringObj("brk", -1);
    Kiv_IncrRefCount(word);
    // Evaluating ready-made words converts the code in the same way as evaluating a string, and
    // also logs the command.
    EXPECT_EQ(Kiv_EvalObjv(interp, 1, &word, 0), KIV_ERROR);
    EXPECT_EQ(ErrorInfo(), "invoked \"break\" outside of a loop\n    while executing\n\"brk\"");
    // The earlier permission was used up by an evaluation above, so it has to be given again.
    Kiv_AllowExceptions(interp);
    EXPECT_EQ(Kiv_EvalObjv(interp, 1, &word, 0), KIV_BREAK);
    Kiv_DecrRefCount(word);
}

TEST_F(EvalFixture, EvalObjvFlags) {
    Kiv_CreateObjCommand(interp, "fail", ErrorCmd, nullptr, nullptr);
    // The second word contains a space but stays one argument. The logged command therefore shows
    // it in braces, as "fail {x y}".
    Kiv_Obj *words[2] = {Kiv_NewStringObj("fail", -1), Kiv_NewStringObj("x y", -1)};
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    EXPECT_EQ(Kiv_EvalObjv(interp, 2, words, 0), KIV_ERROR);
    EXPECT_EQ(ErrorInfo(), "x y\n    while executing\n\"fail {x y}\"");
    // Invocation does not log the command.
    EXPECT_EQ(Kiv_EvalObjv(interp, 2, words, KIV_EVAL_INVOKE), KIV_ERROR);
    EXPECT_EQ(ErrorInfo(), "");
    // With a count of zero there is no command to look up, and the call succeeds.
    EXPECT_EQ(Kiv_EvalObjv(interp, 0, words, 0), KIV_OK);
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
}

TEST_F(EvalFixture, GivenDeletedCommandWithNoResolve) {
    Kiv_Command cmd = Kiv_CreateObjCommand(interp, "c", ConcatCmd, nullptr, nullptr);
    auto *cmdPtr = reinterpret_cast<Command *>(cmd);
    cmdPtr->refCount++;                      // keep the record
    Kiv_DeleteCommandFromToken(interp, cmd);
    Kiv_Obj *word = Kiv_NewStringObj("c", -1);
    Kiv_IncrRefCount(word);
    // Marks the top of the callback stack before the call, so that the run below stops there and
    // leaves older callbacks alone.
    NRE_callback *rootPtr = KivInterp(interp)->execEnv->callbackPtr;
    // The command record is passed in directly, so the failure comes from its deleted state and
    // not from looking up the name "c".
    int code = KivNREvalObjv(interp, 1, &word, KIV_EVAL_NORESOLVE, cmdPtr);
    code = KivNRRunCallbacks(interp, code, rootPtr);
    EXPECT_EQ(code, KIV_ERROR);
    EXPECT_EQ(Result(), "attempt to invoke a deleted command");
    Kiv_DecrRefCount(word);
    // Gives back the reference added above; cmdPtr must not be used after this.
    KivCleanupCommandMacro(cmdPtr);
}

TEST_F(EvalFixture, StringAndValueEntryPoints) {
    Kiv_CreateObjCommand(interp, "cat", ConcatCmd, nullptr, nullptr);
    // The pieces are joined without separators, which is why the arguments begin with a space. The
    // null pointer ends the list.
    EXPECT_EQ(Kiv_VarEval(interp, "cat", " a", " b", nullptr), KIV_OK);
    EXPECT_EQ(Result(), "a b");
    EXPECT_EQ(Kiv_GlobalEval(interp, "cat global"), KIV_OK);
    EXPECT_EQ(Result(), "global");
    // The length of 5 covers just "cat 1", so the second command does not run and the result stays
    // "1".
    EXPECT_EQ(Kiv_EvalEx(interp, "cat 1; cat 2", 5, 0), KIV_OK);
    EXPECT_EQ(Result(), "1");
    Kiv_Obj *script = Kiv_NewStringObj("cat x\ncat y", -1);
    Kiv_IncrRefCount(script);
    EXPECT_EQ(Kiv_EvalObjEx(interp, script, 0), KIV_OK);
    EXPECT_EQ(Result(), "y");
    EXPECT_EQ(Kiv_GlobalEvalObj(interp, script), KIV_OK);
    EXPECT_EQ(Kiv_EvalObj(interp, script), KIV_OK);
    Kiv_DecrRefCount(script);
}

TEST_F(EvalFixture, EvalTokens) {
    Kiv_CreateObjCommand(interp, "cat", ConcatCmd, nullptr, nullptr);
    Kiv_Parse parse;
    const char *text = "x [cat a b]y";
    ASSERT_EQ(Kiv_ParseCommand(interp, text, -1, 0, &parse), KIV_OK);
    Kiv_Token *word = &parse.tokens[0];
    ASSERT_EQ(word->kind, KIV_TOKEN_SIMPLE_WORD);
    // A word token is followed by its component tokens, so the next word lies componentCount + 1
    // further on, the 1 being the word token itself.
    Kiv_Token *second = word + word->componentCount + 1;
    // Starts at the first component of the second word. The command substitution gives "a b" and
    // the text after it "y", joined as "a by".
    Kiv_Obj *value = Kiv_EvalTokens(interp, second + 1, second->componentCount);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(Kiv_GetString(value), "a by");
    // The value comes back with a reference owned by the caller, unlike the next call, which
    // leaves its value in the interpreter's result.
    Kiv_DecrRefCount(value);
    EXPECT_EQ(Kiv_EvalTokensStandard(interp, second + 1, second->componentCount), KIV_OK);
    EXPECT_EQ(Result(), "a by");
    // word and second point into this parse, so it is freed after their last use.
    Kiv_FreeParse(&parse);
}

TEST_F(EvalFixture, ContinuationLinesOfASubstitutedWord) {
    // A word with a backslash-newline, evaluated later as a script, still
    // reports the line where the failing command really is.
    Kiv_CreateObjCommand(interp, "fail", ErrorCmd, nullptr, nullptr);
    Kiv_Parse parse;
    const char *text = "x \"a\\\nb\\\nc\"";
    ASSERT_EQ(Kiv_ParseCommand(interp, text, -1, 0, &parse), KIV_OK);
    Kiv_Token *second = &parse.tokens[0] + parse.tokens[0].componentCount + 1;
    Kiv_Obj *value = Kiv_EvalTokens(interp, second + 1, second->componentCount);
    ASSERT_NE(value, nullptr);
    ContLineLoc *clPtr = KivContinuationsGet(value);
    ASSERT_NE(clPtr, nullptr);
    // Each backslash-newline turns into one space, giving "a b c" with the spaces at offsets 1 and
    // 3. The list of offsets ends with -1.
    EXPECT_EQ(clPtr->num, 2);
    EXPECT_EQ(clPtr->loc[0], 1);
    EXPECT_EQ(clPtr->loc[1], 3);
    EXPECT_EQ(clPtr->loc[2], -1);
    KivContinuationsForget(value);
    EXPECT_EQ(KivContinuationsGet(value), nullptr);
    Kiv_DecrRefCount(value);
    Kiv_FreeParse(&parse);
}

TEST_F(EvalFixture, NRCmdSwapInvokesTheGivenCommand) {
    Kiv_Command cat = Kiv_CreateObjCommand(interp, "cat", ConcatCmd, nullptr, nullptr);
    // No command has the name in the first word. The call succeeds because the token decides what
    // runs, and ConcatCmd skips objv[0], leaving "v".
    Kiv_Obj *words[2] = {Kiv_NewStringObj("some-other-name", -1), Kiv_NewStringObj("v", -1)};
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    NRE_callback *rootPtr = KivInterp(interp)->execEnv->callbackPtr;
    int code = Kiv_NRCmdSwap(interp, cat, 2, words, 0);
    EXPECT_EQ(KivNRRunCallbacks(interp, code, rootPtr), KIV_OK);
    EXPECT_EQ(Result(), "v");
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
}

// Tailcall plumbing: a list attached to the innermost command record runs
// after that command, in the namespace it names.
int AttachTailcall(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    // The first element names the namespace, and the rest are the command and its arguments. "from
    // tailcall" is a single word.
    Kiv_Obj *words[3] = {Kiv_NewStringObj("::", -1), Kiv_NewStringObj("cat", -1),
            Kiv_NewStringObj("from tailcall", -1)};
    Kiv_Obj *listPtr = Kiv_NewListObj(3, words);
    // The list runs after this function has returned, so it needs a reference that is not dropped
    // here.
    Kiv_IncrRefCount(listPtr);
    KivSpliceTailcall(interp, listPtr);
    Kiv_SetObjResult(interp, Kiv_NewStringObj("replaced", -1));
    return KIV_OK;
}

TEST_F(EvalFixture, TailcallRunsAfterTheCommand) {
    Kiv_CreateObjCommand(interp, "cat", ConcatCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "tc", AttachTailcall, nullptr, nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "tc"), KIV_OK);
    EXPECT_EQ(Result(), "from tailcall");
    // The tailcall finishes inside the command substitution, so the outer command receives "from
    // tailcall" and not "replaced".
    EXPECT_EQ(Kiv_Eval(interp, "cat [tc] after"), KIV_OK);
    EXPECT_EQ(Result(), "from tailcall after");
}

// Math functions defined from C.
int AddProc(Kiv_ClientData, Kiv_Interp *, Kiv_Value *args, Kiv_Value *resultPtr) {
    // The first argument decides the type of the result. The second was declared as a double, so
    // it is read from doubleValue in both branches: 2 and 3.0 give the integer 5, 2.5 and 3.0 give
    // 5.5.
    if (args[0].type == KIV_INT) {
        resultPtr->type = KIV_INT;
        resultPtr->intValue = args[0].intValue + static_cast<long>(args[1].doubleValue);
    } else {
        resultPtr->type = KIV_DOUBLE;
        resultPtr->doubleValue = args[0].doubleValue + args[1].doubleValue;
    }
    return KIV_OK;
}

TEST_F(EvalFixture, MathFuncPlumbing) {
    // KIV_EITHER lets the first argument keep its own numeric type, while KIV_DOUBLE has the
    // second converted before AddProc sees it.
    Kiv_ValueType types[2] = {KIV_EITHER, KIV_DOUBLE};
    Kiv_CreateMathFunc(interp, "add", 2, types, AddProc, nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "::kiv::mathfunc::add 2 3"), KIV_OK);
    EXPECT_EQ(Result(), "5");
    EXPECT_EQ(Kiv_Eval(interp, "::kiv::mathfunc::add 2.5 3"), KIV_OK);
    EXPECT_EQ(Result(), "5.5");
    EXPECT_EQ(Kiv_Eval(interp, "::kiv::mathfunc::add 1"), KIV_ERROR);
    EXPECT_EQ(Result(), "too few arguments for math function \"add\"");
    EXPECT_EQ(Kiv_Eval(interp, "::kiv::mathfunc::add 1 2 3"), KIV_ERROR);
    EXPECT_EQ(Result(), "too many arguments for math function \"add\"");
    EXPECT_EQ(Kiv_Eval(interp, "::kiv::mathfunc::add x 2"), KIV_ERROR);
    EXPECT_EQ(Result(), "argument to math function didn't have numeric value");

    int numArgs;
    Kiv_ValueType *argTypes;
    Kiv_MathProc *proc;
    Kiv_ClientData cd;
    EXPECT_EQ(Kiv_GetMathFuncInfo(interp, "add", &numArgs, &argTypes, &proc, &cd), KIV_OK);
    EXPECT_EQ(numArgs, 2);
    EXPECT_EQ(argTypes[1], KIV_DOUBLE);
    EXPECT_EQ(proc, AddProc);
    EXPECT_EQ(Kiv_GetMathFuncInfo(interp, "nope", &numArgs, &argTypes, &proc, &cd), KIV_ERROR);
    EXPECT_EQ(Result(), "unknown math function \"nope\"");
}

TEST_F(EvalFixture, EvaluationStackIsLifo) {
    std::vector<void *> blocks;
    // Enough to spill over into further chunks and come back.
    for (int i = 0; i < 50; i++) {
        blocks.push_back(KivStackAlloc(interp, 1000));
        // Filling a block with its own index makes an overlap with a neighbouring block show up in
        // the check below.
        std::memset(blocks.back(), i, 1000);
    }
    // Blocks have to be freed in the reverse order of allocation, so this loop counts down. The
    // last byte is checked just before its block is released.
    for (int i = 49; i >= 0; i--) {
        EXPECT_EQ(static_cast<unsigned char *>(blocks[i])[999], i);
        KivStackFree(interp, blocks[i]);
    }
    void *again = KivStackAlloc(interp, 8);
    KivStackFree(interp, again);
}

}  // namespace
