// Procedures from C: calls through the value interface, completion codes,
// deep recursion and tail calls within the nesting limit and a small
// machine stack, frames pushed from C, level parsing, and procedures made
// from a shared "procbody" value.

#include "kivInt.h"
#include "kivCompile.h"
#include "kivProcInt.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

namespace {

// "next n cmd": the words "cmd n-1" while n > 0, else "list done".  A body
// "{*}[next $n p]" thus recurses n levels deep without any conditional
// command, and only the procedure calls themselves nest.
int NextCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    long n;
    if (objc != 3 || Kiv_GetLongFromObj(interp, objv[1], &n) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_Obj *words[2];
    if (n > 0) {
        words[0] = objv[2];
        words[1] = Kiv_NewLongObj(n - 1);
    } else {
        words[0] = Kiv_NewStringObj("list", -1);
        words[1] = Kiv_NewStringObj("done", -1);
    }
    Kiv_SetObjResult(interp, Kiv_NewListObj(2, words));
    return KIV_OK;
}

int CodeCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    int code;
    if (objc != 2 || Kiv_GetIntFromObj(interp, objv[1], &code) != KIV_OK) {
        return KIV_ERROR;
    }
    return code;
}

// "lev ?word?": "result level" of KivObjGetFrame, or its error.
int LevCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    CallFrame *framePtr = nullptr;
    int result = KivObjGetFrame(interp, objc > 1 ? objv[1] : nullptr, &framePtr);
    if (result < 0) {
        return KIV_ERROR;
    }
    std::string text = std::to_string(result) + " " + std::to_string(framePtr->level);
    Kiv_SetObjResult(interp, Kiv_NewStringObj(text.c_str(), -1));
    return KIV_OK;
}

// "levstr word": the same through the string form.
int LevStrCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const objv[]) {
    CallFrame *framePtr = nullptr;
    int result = KivGetFrame(interp, Kiv_GetString(objv[1]), &framePtr);
    if (result < 0) {
        return KIV_ERROR;
    }
    std::string text = std::to_string(result) + " " + std::to_string(framePtr->level);
    Kiv_SetObjResult(interp, Kiv_NewStringObj(text.c_str(), -1));
    return KIV_OK;
}

// "levint n": KivObjGetFrame on a value of the integer type.
int LevIntCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const objv[]) {
    long n;
    Kiv_GetLongFromObj(interp, objv[1], &n);
    Kiv_Obj *objPtr = Kiv_NewLongObj(n);
    Kiv_IncrRefCount(objPtr);
    CallFrame *framePtr = nullptr;
    int result = KivObjGetFrame(interp, objPtr, &framePtr);
    Kiv_DecrRefCount(objPtr);
    if (result < 0) {
        return KIV_ERROR;
    }
    std::string text = std::to_string(result) + " " + std::to_string(framePtr->level);
    Kiv_SetObjResult(interp, Kiv_NewStringObj(text.c_str(), -1));
    return KIV_OK;
}

// "where": the kind of the innermost command-frame record and the line of
// its first word.
int WhereCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    // A bytecode record is read in source form, as "info frame" does.
    CommandFrame ctx = *KivInterp(interp)->innermostCommandFrame;
    if (ctx.type == KIV_LOCATION_BC || ctx.type == KIV_LOCATION_PREBC) {
        ctx.cmd = nullptr;
        KivGetSrcInfoForPc(&ctx);
    }
    CommandFrame *cfPtr = &ctx;
    std::string text = std::to_string(cfPtr->type) + " "
            + std::to_string(cfPtr->nline > 0 ? cfPtr->line[0] : -1);
    Kiv_SetObjResult(interp, Kiv_NewStringObj(text.c_str(), -1));
    return KIV_OK;
}

void AddTestCommands(Kiv_Interp *interp) {
    Kiv_CreateObjCommand(interp, "where", WhereCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "next", NextCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "code", CodeCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "lev", LevCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "levstr", LevStrCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "levint", LevIntCmd, nullptr, nullptr);
}

struct ProcFixture : ::testing::Test {
    Kiv_Interp *interp = nullptr;
    void SetUp() override {
        interp = Kiv_CreateInterp();
        AddTestCommands(interp);
    }
    void TearDown() override { Kiv_DeleteInterp(interp); }
    std::string Result() { return Kiv_GetStringResult(interp); }
    int Eval(const char *script) { return Kiv_Eval(interp, script); }
};

TEST_F(ProcFixture, CallsThroughEvalObjv) {
    ASSERT_EQ(Eval("proc add2 {a b} {list $b $a}"), KIV_OK);
    Kiv_Obj *words[3] = {Kiv_NewStringObj("add2", -1), Kiv_NewStringObj("x", -1),
            Kiv_NewStringObj("y", -1)};
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(Kiv_EvalObjv(interp, 3, words, 0), KIV_OK);
        ASSERT_EQ(Result(), "y x");
    }
    // Too few words: the usage names the formals.
    ASSERT_EQ(Kiv_EvalObjv(interp, 2, words, 0), KIV_ERROR);
    EXPECT_EQ(Result(), "wrong # args: should be \"add2 a b\"");
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
    // The evaluation stack is back where it started.
    EXPECT_EQ(KivInterp(interp)->frame, KivInterp(interp)->rootFrame);
    EXPECT_EQ(KivInterp(interp)->varFrame, KivInterp(interp)->rootFrame);
}

TEST_F(ProcFixture, CompletionCodesOfCalls) {
    struct Case {
        const char *body;
        int code;
        const char *result;
    } cases[] = {
        {"code 7", 7, ""},
        {"return -code 7 seven", 7, "seven"},
        {"return -code break", KIV_BREAK, ""},
        {"return -code continue", KIV_CONTINUE, ""},
        {"return -level 1 -code ok fine", KIV_OK, "fine"},
        {"code 3", KIV_ERROR, "invoked \"break\" outside of a loop"},
        {"code 4", KIV_ERROR, "invoked \"continue\" outside of a loop"},
        {"code 2", KIV_OK, ""},
    };
    for (const Case &c : cases) {
        std::string def = std::string("proc p {} {") + c.body + "}";
        ASSERT_EQ(Eval(def.c_str()), KIV_OK);
        Kiv_AllowExceptions(interp);
        EXPECT_EQ(Eval("p"), c.code) << c.body;
        EXPECT_EQ(Result(), c.result) << c.body;
    }
}

// Recursion that cannot be bounded by the machine stack: the whole chain
// runs on the engine's callback stack.
TEST_F(ProcFixture, DeepRecursionWithinRaisedLimit) {
    ASSERT_EQ(Eval("proc p {n} {{*}[next $n p]}"), KIV_OK);
    EXPECT_EQ(Kiv_SetRecursionLimit(interp, 100000), 1000);
    ASSERT_EQ(Eval("p 99990"), KIV_OK) << Result();
    EXPECT_EQ(Result(), "done");
}

TEST_F(ProcFixture, RecursionBeyondTheLimitFails) {
    ASSERT_EQ(Eval("proc p {n} {{*}[next $n p]}"), KIV_OK);
    ASSERT_EQ(Eval("p 2000"), KIV_ERROR);
    EXPECT_EQ(Result(), "too many nested evaluations (infinite loop?)");
    // A raised limit is just as firm.  (Unwinding piles up one error line
    // per level, so the depth is kept moderate.)
    Kiv_SetRecursionLimit(interp, 5000);
    ASSERT_EQ(Eval("p 5010"), KIV_ERROR);
    EXPECT_EQ(Result(), "too many nested evaluations (infinite loop?)");
    // Everything unwound: a later call works.
    ASSERT_EQ(Eval("p 10"), KIV_OK);
    EXPECT_EQ(Result(), "done");
    EXPECT_EQ(KivInterp(interp)->frame, KivInterp(interp)->rootFrame);
}

// The same 100000-deep recursion on a thread whose machine stack is far
// too small for native recursion of that depth.
void *DeepOnSmallStack(void *arg) {
    auto *out = static_cast<std::string *>(arg);
    Kiv_Interp *interp = Kiv_CreateInterp();
    AddTestCommands(interp);
    Kiv_SetRecursionLimit(interp, 100000);
    Kiv_Eval(interp, "proc p {n} {{*}[next $n p]}");
    int code = Kiv_Eval(interp, "p 99990");
    *out = std::to_string(code) + " " + Kiv_GetStringResult(interp);
    Kiv_DeleteInterp(interp);
    return nullptr;
}

TEST(ProcStack, DeepRecursionOnASmallMachineStack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 1 MB: room for the sanitizer builds, yet far below what 100000 levels
    // of native recursion would need.
    pthread_attr_setstacksize(&attr, 1u << 20);
    std::string out;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, DeepOnSmallStack, &out), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(out, "0 done");
}

TEST_F(ProcFixture, TailcallsDoNotNest) {
    ASSERT_EQ(Eval("proc loop {n} {tailcall {*}[next $n loop]}"), KIV_OK);
    ASSERT_EQ(Eval("loop 50000"), KIV_OK) << Result();
    EXPECT_EQ(Result(), "done");
}

TEST_F(ProcFixture, FramesPushedFromC) {
    Kiv_Namespace *nsPtr = Kiv_CreateNamespace(interp, "::fromc", nullptr, nullptr);
    ASSERT_NE(nsPtr, nullptr);
    Kiv_CallFrame frame;
    ASSERT_EQ(Kiv_PushCallFrame(interp, &frame, nsPtr, 0), KIV_OK);
    EXPECT_EQ(Kiv_GetCurrentNamespace(interp), nsPtr);
    EXPECT_EQ(KivInterp(interp)->varFrame->level, 1);
    ASSERT_EQ(Eval("namespace current"), KIV_OK);
    EXPECT_EQ(Result(), "::fromc");
    Kiv_PopCallFrame(interp);
    EXPECT_EQ(Kiv_GetCurrentNamespace(interp), Kiv_GetGlobalNamespace(interp));

    // A procedure-kind frame holds local variables, released by the pop.
    Kiv_CallFrame *framePtr;
    ASSERT_EQ(KivPushStackFrame(interp, &framePtr, nullptr, FRAME_IS_PROC), KIV_OK);
    ASSERT_EQ(Eval("set local 1; lev #0"), KIV_OK);
    EXPECT_EQ(Result(), "1 0");
    KivPopStackFrame(interp);
    EXPECT_EQ(Eval("set local"), KIV_ERROR);
    EXPECT_EQ(KivInterp(interp)->frame, KivInterp(interp)->rootFrame);
}

TEST_F(ProcFixture, LevelWords) {
    // lev runs at level 3: p1 -> p2 -> p3.
    ASSERT_EQ(Eval("proc p3 {cmd w} {$cmd $w}; proc p2 {cmd w} {p3 $cmd $w}; "
            "proc p1 {cmd w} {p2 $cmd $w}"), KIV_OK);
    struct Case {
        const char *cmd;
        const char *word;
        int code;
        const char *result;
    } cases[] = {
        {"lev", "1", KIV_OK, "1 2"},
        {"lev", "0", KIV_OK, "1 3"},
        {"lev", "3", KIV_OK, "1 0"},
        {"lev", "#0", KIV_OK, "1 0"},
        {"lev", "#3", KIV_OK, "1 3"},
        {"lev", "#2", KIV_OK, "1 2"},
        {"lev", "x", KIV_OK, "0 2"},
        {"lev", "-1", KIV_OK, "0 2"},
        {"lev", "4", KIV_ERROR, "bad level \"4\""},
        {"lev", "#4", KIV_ERROR, "bad level \"#4\""},
        {"lev", "#-1", KIV_ERROR, "bad level \"#-1\""},
        {"lev", "#x", KIV_ERROR, "bad level \"#x\""},
        {"lev", "1x", KIV_ERROR, "expected integer but got \"1x\""},
        {"levint", "2", KIV_OK, "1 1"},
        {"levint", "-1", KIV_ERROR, "bad level \"-1\""},
        {"levstr", "1", KIV_OK, "1 2"},
        {"levstr", "#1", KIV_OK, "1 1"},
        {"levstr", "x", KIV_OK, "0 2"},
        {"levstr", "1x", KIV_ERROR, "bad level \"1x\""},
        {"levstr", "9", KIV_ERROR, "bad level \"9\""},
    };
    for (const Case &c : cases) {
        std::string script = std::string("p1 ") + c.cmd + " " + c.word;
        EXPECT_EQ(Eval(script.c_str()), c.code) << script;
        EXPECT_EQ(Result(), c.result) << script;
    }
    // The word is cached as a level reference and read again correctly
    // from another level.
    Kiv_Obj *word = Kiv_NewStringObj("1", -1);
    Kiv_IncrRefCount(word);
    Kiv_SetVar2Ex(interp, "w", nullptr, word, 0);
    ASSERT_EQ(Eval("p1 lev $w"), KIV_OK);
    EXPECT_EQ(Result(), "1 2");
    EXPECT_EQ(word->objType, &kivLevelReferenceType);
    ASSERT_EQ(Eval("p2 lev $w"), KIV_OK);
    EXPECT_EQ(Result(), "1 1");
    Kiv_DecrRefCount(word);
    // At the global level there is no level 1 above.
    EXPECT_EQ(Eval("lev"), KIV_ERROR);
    EXPECT_EQ(Result(), "bad level \"1\"");
}

TEST_F(ProcFixture, ProcedureRecords) {
    ASSERT_EQ(Eval("proc p {a {b 1}} {list $a $b}"), KIV_OK);
    Interp *iPtr = KivInterp(interp);
    Proc *procPtr = KivFindProc(iPtr, "p");
    ASSERT_NE(procPtr, nullptr);
    EXPECT_EQ(procPtr->numArgs, 2);
    EXPECT_EQ(procPtr->refCount, 1);
    EXPECT_EQ(std::string(procPtr->firstLocalPtr->name), "a");
    EXPECT_EQ(procPtr->firstLocalPtr->flags, VAR_ARGUMENT);
    EXPECT_EQ(std::string(Kiv_GetString(procPtr->lastLocalPtr->defValuePtr)), "1");
    EXPECT_EQ(KivFindProc(iPtr, "list"), nullptr);
    EXPECT_EQ(KivFindProc(iPtr, "nosuch"), nullptr);
    EXPECT_EQ(KivGetObjInterpProc(), KivObjInterpProc);
    ASSERT_EQ(Eval("proc q args {}"), KIV_OK);
    EXPECT_EQ(KivFindProc(iPtr, "q")->firstLocalPtr->flags, VAR_ARGUMENT | VAR_IS_ARGS);
}

// A body shared as a "procbody" value: the new procedure reuses the record
// and must agree with its formals.
TEST_F(ProcFixture, PrecompiledBodies) {
    ASSERT_EQ(Eval("proc p {a {b 1}} {list $a $b}"), KIV_OK);
    Proc *procPtr = KivFindProc(KivInterp(interp), "p");
    Kiv_Obj *body = KivNewProcBodyObj(procPtr);
    Kiv_IncrRefCount(body);
    EXPECT_EQ(procPtr->refCount, 2);
    EXPECT_EQ(std::string(Kiv_GetString(body)), "");

    struct Case {
        const char *args;
        int code;
        const char *result;
        const char *errorCode;
    } cases[] = {
        {"a {b 1}", KIV_OK, "", nullptr},
        {"a", KIV_OK, "", nullptr},
        {"a {b 1} c", KIV_ERROR, "procedure \"q\": arg list contains 3 entries, "
                "precompiled header expects 2", "KIV OPERATION PROC BYTECODELIES"},
        {"a c", KIV_ERROR, "procedure \"q\": formal parameter 1 is inconsistent with "
                "precompiled body", "KIV OPERATION PROC BYTECODELIES"},
        {"a b", KIV_ERROR, "procedure \"q\": formal parameter 1 is inconsistent with "
                "precompiled body", "KIV OPERATION PROC BYTECODELIES"},
        {"a {b 2}", KIV_ERROR, "procedure \"q\": formal parameter \"b\" has default value "
                "inconsistent with precompiled body", "KIV OPERATION PROC BYTECODELIES"},
    };
    for (const Case &c : cases) {
        Kiv_Obj *words[4] = {Kiv_NewStringObj("proc", -1), Kiv_NewStringObj("q", -1),
                Kiv_NewStringObj(c.args, -1), body};
        for (Kiv_Obj *w : words) {
            Kiv_IncrRefCount(w);
        }
        EXPECT_EQ(Kiv_EvalObjv(interp, 4, words, 0), c.code) << c.args;
        EXPECT_EQ(Result(), c.result) << c.args;
        if (c.errorCode != nullptr) {
            EXPECT_EQ(std::string(Kiv_GetString(KivInterp(interp)->errorCode)), c.errorCode);
        }
        for (Kiv_Obj *w : words) {
            Kiv_DecrRefCount(w);
        }
    }
    // The surviving definition (args "a") shares the body and its record.
    EXPECT_EQ(KivFindProc(KivInterp(interp), "q"), procPtr);
    ASSERT_EQ(Eval("q x"), KIV_OK);
    EXPECT_EQ(Result(), "x 1");
    // Deleting both commands leaves the record to the value.
    ASSERT_EQ(Eval("rename p {}; rename q {}"), KIV_OK);
    EXPECT_EQ(procPtr->refCount, 1);
    Kiv_DecrRefCount(body);
}

// Two commands bound to one record through a "procbody" value: deleting
// either leaves the other callable, running in its own namespace.
TEST_F(ProcFixture, SharedBodyOutlivesEitherCommand) {
    for (bool deleteNewest : {true, false}) {
        ASSERT_EQ(Eval("namespace eval ::n {}; proc p {} {namespace current}"), KIV_OK);
        Proc *procPtr = KivFindProc(KivInterp(interp), "p");
        Kiv_Obj *body = KivNewProcBodyObj(procPtr);
        Kiv_Obj *words[4] = {Kiv_NewStringObj("proc", -1), Kiv_NewStringObj("::n::q", -1),
                Kiv_NewObj(), body};
        for (Kiv_Obj *w : words) {
            Kiv_IncrRefCount(w);
        }
        ASSERT_EQ(Kiv_EvalObjv(interp, 4, words, 0), KIV_OK);
        for (Kiv_Obj *w : words) {
            Kiv_DecrRefCount(w);
        }
        EXPECT_EQ(procPtr->refCount, 2);
        ASSERT_EQ(Eval(deleteNewest ? "rename ::n::q {}; p" : "rename p {}; ::n::q"), KIV_OK);
        EXPECT_EQ(Result(), deleteNewest ? "::" : "::n") << deleteNewest;
        EXPECT_EQ(procPtr->refCount, 1);
        // Redefining the survivor releases the record.
        ASSERT_EQ(Eval("proc p {} {}; proc ::n::q {} {}"), KIV_OK);
    }
}

TEST_F(ProcFixture, ErrorLineOfAFailingCall) {
    ASSERT_EQ(Eval("proc p {} {\n\n  code 1\n}"), KIV_OK);
    ASSERT_EQ(Eval("p"), KIV_ERROR);
    std::string info = Kiv_GetString(KivInterp(interp)->errorInfo);
    EXPECT_NE(info.find("\n    (procedure \"p\" line 3)\n"), std::string::npos) << info;
}

// A body defined in a sourced file counts its lines from where it starts
// in the file.
TEST_F(ProcFixture, BodyLinesOfSourcedDefinitions) {
    Interp *iPtr = KivInterp(interp);
    iPtr->nextEvalFlags |= KIV_EVAL_FILE;
    ASSERT_EQ(Eval("\n\nproc p {} {\n  where\n}"), KIV_OK);
    ASSERT_EQ(Eval("p"), KIV_OK);
    EXPECT_EQ(Result(), std::to_string(KIV_LOCATION_SOURCE) + " 4");
    // Redefined outside a file: lines count from the body's start.
    ASSERT_EQ(Eval("proc p {} {\n  where\n}"), KIV_OK);
    ASSERT_EQ(Eval("p"), KIV_OK);
    EXPECT_EQ(Result(), std::to_string(KIV_LOCATION_BC) + " 2");
}

// A lambda value may outlive its interpreter.
TEST(ProcLifetime, LambdaOutlivesInterpreter) {
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_Obj *lambda = Kiv_NewStringObj("{x} {list $x}", -1);
    Kiv_IncrRefCount(lambda);
    Kiv_Obj *words[3] = {Kiv_NewStringObj("apply", -1), lambda, Kiv_NewStringObj("v", -1)};
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    ASSERT_EQ(Kiv_EvalObjv(interp, 3, words, 0), KIV_OK);
    EXPECT_EQ(std::string(Kiv_GetStringResult(interp)), "v");
    EXPECT_EQ(lambda->objType, &kivLambdaType);
    // Applied again in a second interpreter, the value is converted anew.
    Kiv_Interp *other = Kiv_CreateInterp();
    ASSERT_EQ(Kiv_EvalObjv(other, 3, words, 0), KIV_OK);
    Kiv_DeleteInterp(other);
    Kiv_DeleteInterp(interp);
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
    Kiv_DecrRefCount(lambda);
}

}  // namespace
