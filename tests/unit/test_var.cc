// Variables through their C interface: the access calls and their flags,
// variable traces (including unsetting a variable from its own trace),
// links and their misuse, namespace-variable lookup, and the built-in
// error and precision variables.

#include "kivInt.h"
#include "kivNsInt.h"
#include "kivVarInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// t_fail message ?errorCode?: fails like the error command.
int FailCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // The message word is required. Without a code word no error code is set here, and errorCode
    // then reads NONE, which ErrorVariablesFollowTheInterpreter relies on.
    Kiv_SetObjResult(interp, objv[1]);
    if (objc > 2) {
        Kiv_SetObjErrorCode(interp, objv[2]);
    }
    return KIV_ERROR;
}

// Each test starts with a new interpreter that knows t_fail. A test that deletes the interpreter
// itself must put another one, or null, in the field before TearDown runs. The string helpers copy
// the text, so a result stays usable after the next script has run.
struct VarFixture : ::testing::Test {
    Kiv_Interp *interp = nullptr;
    void SetUp() override {
        interp = Kiv_CreateInterp();
        Kiv_CreateObjCommand(interp, "t_fail", FailCmd, nullptr, nullptr);
    }
    void TearDown() override {
        if (interp != nullptr) {
            Kiv_DeleteInterp(interp);
        }
        // The precision is set without naming an interpreter, so it isn't undone by deleting one.
        // Resetting it keeps a value such as 4 from reaching the next test.
        KivSetPrecision(0);
    }
    std::string Result() { return Kiv_GetString(Kiv_GetObjResult(interp)); }
    // Reads the interpreter's own field instead of the errorCode variable, so no variable lookup
    // or trace takes part. A null field, meaning no code is held there, becomes an empty string.
    std::string ErrorCode() {
        Interp *iPtr = KivInterp(interp);
        return iPtr->errorCode ? Kiv_GetString(iPtr->errorCode) : "";
    }
    std::string ErrorInfo() {
        Interp *iPtr = KivInterp(interp);
        return iPtr->errorInfo ? Kiv_GetString(iPtr->errorInfo) : "";
    }
    int Eval(const char *script) { return Kiv_Eval(interp, script); }
    // A wrong return code is reported together with the script and its result, but the test goes
    // on, and the caller still gets the result to compare.
    std::string EvalOk(const char *script) {
        EXPECT_EQ(Eval(script), KIV_OK) << script << ": " << Result();
        return Result();
    }
    std::string EvalError(const char *script) {
        EXPECT_EQ(Eval(script), KIV_ERROR) << script << ": " << Result();
        return Result();
    }
    std::string Get(const char *name, int flags = KIV_GLOBAL_ONLY) {
        const char *value = Kiv_GetVar(interp, name, flags);
        return value ? value : "<none>";
    }
};

// ---- access calls and flags ----

TEST_F(VarFixture, AccessCallsAndFlags) {
    EXPECT_STREQ(Kiv_SetVar(interp, "a", "1", 0), "1");
    EXPECT_STREQ(Kiv_SetVar2(interp, "arr", "k", "v", 0), "v");
    EXPECT_EQ(Get("arr(k)"), "v");
    EXPECT_STREQ(Kiv_GetVar2(interp, "arr", "k", 0), "v");
    // Appending is plain text here: 1 followed by 23 gives 123.
    EXPECT_STREQ(Kiv_SetVar(interp, "a", "23", KIV_APPEND_VALUE), "123");
    // With both flags the value goes in as one list element, so x y is braced because of its
    // space, and the z that follows is separated by a blank.
    EXPECT_STREQ(Kiv_SetVar(interp, "l", "x y", KIV_APPEND_VALUE | KIV_LIST_ELEMENT), "{x y}");
    EXPECT_STREQ(Kiv_SetVar(interp, "l", "z", KIV_APPEND_VALUE | KIV_LIST_ELEMENT), "{x y} z");

    Kiv_Obj *valuePtr = Kiv_NewIntObj(7);
    // The test holds its own references so that both values outlive the calls. The comparisons
    // below are between pointers: the variable must store and return this very value and not a
    // copy.
    Kiv_IncrRefCount(valuePtr);
    Kiv_Obj *part1 = Kiv_NewStringObj("obj", -1);
    Kiv_IncrRefCount(part1);
    EXPECT_EQ(Kiv_ObjSetVar2(interp, part1, nullptr, valuePtr, 0), valuePtr);
    EXPECT_EQ(Kiv_ObjGetVar2(interp, part1, nullptr, 0), valuePtr);
    EXPECT_EQ(Kiv_GetVar2Ex(interp, "obj", nullptr, 0), valuePtr);
    Kiv_DecrRefCount(part1);
    Kiv_DecrRefCount(valuePtr);

    EXPECT_EQ(Kiv_UnsetVar(interp, "a", KIV_LEAVE_ERR_MSG), KIV_OK);
    EXPECT_EQ(Kiv_UnsetVar2(interp, "arr", "k", KIV_LEAVE_ERR_MSG), KIV_OK);
    // Removing the last element leaves an empty array behind, not an undefined variable.
    EXPECT_EQ(EvalOk("array exists arr"), "1");
}

TEST_F(VarFixture, FailuresWithAndWithoutMessages) {
    // Lookup failures report themselves only with KIV_LEAVE_ERR_MSG; a
    // failed read of a found variable always sets KIV READ VARNAME.
    struct Case {
        const char *setup;
        const char *name;
        const char *message;
        const char *silentCode;   // error code without the flag
        const char *errorCode;    // error code with it
    } cases[] = {
        {"", "nope", "can't read \"nope\": no such variable", "KIV READ VARNAME", "KIV READ VARNAME"},
        {"set a(1) x", "a", "can't read \"a\": variable is array", "KIV READ VARNAME", "KIV READ VARNAME"},
        {"set b(y) 1", "b(x)", "can't read \"b(x)\": no such element in array", "KIV READ VARNAME",
            "KIV READ VARNAME"},
        {"set s 1", "s(1)", "can't read \"s(1)\": variable isn't array", "", "KIV LOOKUP VARNAME s"},
        {"", "::nons::v", "can't read \"::nons::v\": parent namespace doesn't exist", "",
            "KIV LOOKUP VARNAME ::nons::v"},
    };
    // Each case gets its own interpreter, so variables and error codes from one case can't affect
    // the next. The replacement has no t_fail command, which these scripts don't need.
    for (const Case &c : cases) {
        Kiv_DeleteInterp(interp);
        interp = Kiv_CreateInterp();
        EvalOk(c.setup);
        // The setup script leaves its own result, such as 1 from set b(y) 1, which would otherwise
        // spoil the check for an empty message.
        Kiv_ResetResult(interp);
        EXPECT_EQ(Kiv_GetVar(interp, c.name, 0), nullptr) << c.name;
        EXPECT_EQ(Result(), "") << "no message without the flag: " << c.name;
        EXPECT_EQ(ErrorCode(), c.silentCode) << c.name;
        Kiv_ResetResult(interp);
        // The same read is repeated with the flag. For s(1) the silent code is empty while this
        // one is KIV LOOKUP VARNAME s: the code names the array part alone, the message the whole
        // name.
        EXPECT_EQ(Kiv_GetVar(interp, c.name, KIV_LEAVE_ERR_MSG), nullptr);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(ErrorCode(), c.errorCode) << c.name;
    }
    // Failed reads of elements leave no element behind.
    EXPECT_EQ(EvalOk("array size b"), "0");
    // A new interpreter is needed because the loop left the one of its last case. The read of b(x)
    // fails, and the list of names must still be y alone, with no trace of x.
    Kiv_DeleteInterp(interp);
    interp = Kiv_CreateInterp();
    EvalOk("set b(y) 1");
    Kiv_GetVar(interp, "b(x)", 0);
    EXPECT_EQ(EvalOk("array names b"), "y");
}

TEST_F(VarFixture, GlobalAndNamespaceOnly) {
    EvalOk("namespace eval ns {variable v inner}; set v outer");
    EvalOk("proc p {} {set v local; t_probe}");
    std::vector<std::string> seen;
    // The procedure p was defined before this command existed, which works because t_probe is
    // looked up when p runs. The lambda captures nothing so that it can serve as a plain function
    // pointer; the vector reaches it as client data.
    Kiv_CreateObjCommand(interp, "t_probe", [](Kiv_ClientData cd, Kiv_Interp *ip, int, Kiv_Obj *const[]) {
        auto *out = static_cast<std::vector<std::string> *>(cd);
        // The same name is read three ways from the calling procedure's frame. In p this gives
        // local, outer, outer, since p belongs to the global namespace. In ns::q the last one
        // becomes inner.
        for (int flags : {0, KIV_GLOBAL_ONLY, KIV_NAMESPACE_ONLY}) {
            const char *v = Kiv_GetVar(ip, "v", flags);
            out->push_back(v ? v : "<none>");
        }
        return KIV_OK;
    }, &seen, nullptr);
    EvalOk("p");
    EXPECT_EQ(seen, (std::vector<std::string>{"local", "outer", "outer"}));
    seen.clear();
    EvalOk("namespace eval ns {proc q {} {set v local; t_probe}}; ns::q");
    EXPECT_EQ(seen, (std::vector<std::string>{"local", "outer", "inner"}));
}

// ---- traces ----

struct TraceLog {
    std::vector<std::string> calls;
    const char *fail = nullptr;     // message to return from the trace
    Kiv_Interp *interp = nullptr;
    std::string action;             // script run from the trace
};

// Builds one entry from the name parts and flags and logs it. With part1 arr, part2 k and the
// write flag the entry is arr(k) write; an unset may add destroyed and interp, in that order.
char *LogTrace(Kiv_ClientData clientData, Kiv_Interp *interp, const char *part1,
        const char *part2, int flags) {
    auto *log = static_cast<TraceLog *>(clientData);
    std::string entry = part1;
    if (part2 != nullptr) {
        entry += std::string("(") + part2 + ")";
    }
    entry += (flags & KIV_TRACE_ARRAY) ? " array" : (flags & KIV_TRACE_READS) ? " read"
            : (flags & KIV_TRACE_WRITES) ? " write" : " unset";
    if (flags & KIV_TRACE_DESTROYED) {
        entry += " destroyed";
    }
    if (flags & KIV_INTERP_DESTROYED) {
        entry += " interp";
    }
    // The entry is stored before the action runs, so anything logged by traces which the script
    // sets off comes after it.
    log->calls.push_back(entry);
    // While the interpreter is being deleted the script is skipped and the call is only logged.
    if (!log->action.empty() && !(flags & KIV_INTERP_DESTROYED)) {
        Kiv_Eval(interp, log->action.c_str());
    }
    // Null lets the access go on, and other text becomes the error message. The cast is there for
    // the callback's return type only.
    return const_cast<char *>(log->fail);
}

TEST_F(VarFixture, TraceKindsAndOrder) {
    TraceLog log;
    constexpr int all = KIV_TRACE_READS | KIV_TRACE_WRITES | KIV_TRACE_UNSETS;
    ASSERT_EQ(Kiv_TraceVar(interp, "x", all, LogTrace, &log), KIV_OK);
    // Only arr asks for array traces, which fire for commands that treat the variable as a whole
    // array, such as array names.
    ASSERT_EQ(Kiv_TraceVar(interp, "arr", all | KIV_TRACE_ARRAY, LogTrace, &log), KIV_OK);
    // The append counts as a read followed by a write, which explains the second x read in the
    // expected list.
    EvalOk("set x 1; set x; append x 2; unset x");
    EvalOk("set arr(k) 1; set arr(k); array names arr; unset arr");
    EXPECT_EQ(log.calls, (std::vector<std::string>{
            "x write", "x read", "x read", "x write", "x unset destroyed",
            "arr(k) write", "arr(k) read", "arr array", "arr unset destroyed"}));
    // The unset removed the traces: nothing more is logged.
    log.calls.clear();
    EvalOk("set x 1; set arr(j) 2");
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(VarFixture, TraceErrorsBecomeMessages) {
    TraceLog log;
    log.fail = "not allowed";
    Kiv_TraceVar(interp, "w", KIV_TRACE_WRITES, LogTrace, &log);
    EXPECT_EQ(EvalError("set w 1"), "can't set \"w\": not allowed");
    // The trace message comes first, then a line naming the kind of trace and the variable, and
    // then the command that set it off.
    EXPECT_EQ(ErrorInfo(), "not allowed\n    (write trace on \"w\")\n    invoked from within\n\"set w 1\"");
    EXPECT_EQ(ErrorCode(), "KIV WRITE VARNAME");
    // The value is stored before write traces run.
    log.fail = nullptr;
    EXPECT_EQ(EvalOk("set w"), "1");

    Kiv_TraceVar2(interp, "r", "e", KIV_TRACE_READS, LogTrace, &log);
    // The message is already in place when r(e) is written, but the trace covers reads only, so
    // the write passes and just the read below fails.
    log.fail = "hidden";
    EvalOk("set r(e) 5");
    EXPECT_EQ(EvalError("set r(e)"), "can't read \"r(e)\": hidden");
    // The cut keeps the message and the trace line: 6 characters for hidden, 1 for the line break
    // and 26 for the indented note make 33.
    EXPECT_EQ(ErrorInfo().substr(0, 33), "hidden\n    (read trace on \"r(e)\")");

    // Unset traces' errors are ignored.
    Kiv_TraceVar(interp, "u", KIV_TRACE_UNSETS, LogTrace, &log);
    log.fail = "ignored";
    EvalOk("set u 1; unset u");
}

// The returned pointer is really a value, not text, so this procedure may only be registered with
// KIV_TRACE_RESULT_OBJECT. The reference taken here goes along with the result and isn't dropped
// by this procedure.
char *ObjResultTrace(Kiv_ClientData, Kiv_Interp *, const char *, const char *, int) {
    Kiv_Obj *msgPtr = Kiv_NewStringObj("from a value", -1);
    Kiv_IncrRefCount(msgPtr);
    return reinterpret_cast<char *>(msgPtr);
}

// Returns allocated memory, so it must be registered with KIV_TRACE_RESULT_DYNAMIC for the text to
// be released. The 8 bytes are the seven letters and the closing zero.
char *DynamicResultTrace(Kiv_ClientData, Kiv_Interp *, const char *, const char *, int) {
    char *text = static_cast<char *>(Kiv_Alloc(8));
    std::memcpy(text, "dynamic", 8);
    return text;
}

TEST_F(VarFixture, TraceResultKinds) {
    Kiv_TraceVar(interp, "o", KIV_TRACE_WRITES | KIV_TRACE_RESULT_OBJECT, ObjResultTrace, nullptr);
    EXPECT_EQ(EvalError("set o 1"), "can't set \"o\": from a value");
    Kiv_TraceVar(interp, "d", KIV_TRACE_WRITES | KIV_TRACE_RESULT_DYNAMIC, DynamicResultTrace, nullptr);
    EXPECT_EQ(EvalError("set d 1"), "can't set \"d\": dynamic");
    // Without a message wanted the result is restored; the memory is
    // released either way (the sanitizer checks).
    EXPECT_EQ(Kiv_SetVar(interp, "d", "2", 0), nullptr);
}

TEST_F(VarFixture, UnsetInsideOwnTrace) {
    TraceLog log;
    log.action = "unset x";
    Kiv_TraceVar(interp, "x", KIV_TRACE_WRITES | KIV_TRACE_UNSETS, LogTrace, &log);
    // The write trace unsets the variable: set succeeds with an empty result.
    EXPECT_EQ(EvalOk("set x 5"), "");
    // Reading x afterwards reports a plain missing variable, so nothing of the value 5 has
    // survived the trace.
    EXPECT_EQ(EvalError("set x"), "can't read \"x\": no such variable");
    // The unset ran inside the trace, so its own unset trace did not recurse.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"x write"}));

    TraceLog readLog;
    readLog.action = "unset y";
    Kiv_TraceVar(interp, "y", KIV_TRACE_READS, LogTrace, &readLog);
    EvalOk("set y 1");
    // The trace runs before the value is fetched, so unsetting y there turns a read of an existing
    // variable into a failure.
    EXPECT_EQ(EvalError("set y"), "can't read \"y\": no such variable");

    TraceLog appendLog;
    appendLog.action = "unset z";
    Kiv_TraceVar(interp, "z", KIV_TRACE_WRITES, LogTrace, &appendLog);
    // The unset also removed the trace: the other values are appended to
    // the variable made anew.
    EXPECT_EQ(EvalOk("append z a b c"), "bc");
    // No trace is left on z by now, so both elements are simply added to the bc that the append
    // left.
    EXPECT_EQ(EvalOk("lappend z a b"), "bc a b");
    // An array element unset from its own trace while its array goes too.
    TraceLog elemLog;
    // The script removes the whole array e while a trace on its element e(1) is running. The set
    // still succeeds with an empty result, and no array is left.
    elemLog.action = "unset e";
    Kiv_TraceVar(interp, "e(1)", KIV_TRACE_WRITES, LogTrace, &elemLog);
    EXPECT_EQ(EvalOk("set e(1) v"), "");
    EXPECT_EQ(EvalOk("array exists e"), "0");
}

TEST_F(VarFixture, TracesDoNotRecurseAndKeepTheResult) {
    TraceLog log;
    // The script both reads and writes r, so it would call the trace again if traces on a variable
    // were not held off while one of them runs.
    log.action = "set r; set r [set r]";
    Kiv_TraceVar(interp, "r", KIV_TRACE_READS | KIV_TRACE_WRITES, LogTrace, &log);
    EXPECT_EQ(EvalOk("set r 1; set r"), "1");
    // One entry for each outer access and none for the accesses inside the action.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"r write", "r read"}));
    // A trace's own result does not leak into the caller's.
    log.action = "t_fail boom";
    // The action fails and leaves boom as the result of its own evaluation, but LogTrace returns
    // null, so the outer read counts as successful and still yields 1.
    EXPECT_EQ(EvalOk("set r"), "1");
}

char *UntraceSelf(Kiv_ClientData clientData, Kiv_Interp *interp, const char *part1,
        const char *part2, int flags) {
    auto *count = static_cast<int *>(clientData);
    ++*count;
    // A trace is removed only if the flags match those of its registration. A read or write call
    // therefore passes KIV_TRACE_WRITES, which is what the test registered. The trace is taken off
    // while it is still running.
    Kiv_UntraceVar2(interp, part1, part2, flags & (KIV_TRACE_READS | KIV_TRACE_WRITES) ? KIV_TRACE_WRITES : 0,
            UntraceSelf, clientData);
    return nullptr;
}

TEST_F(VarFixture, UntraceAndTraceInfo) {
    int count = 0, a = 1, b = 2;
    Kiv_TraceVar(interp, "x", KIV_TRACE_WRITES, UntraceSelf, &count);
    EvalOk("set x 1; set x 2");
    // The first write removed the trace, so the second one isn't counted.
    EXPECT_EQ(count, 1);

    // Here a and b serve only as distinct client data addresses. LogTrace would take them for a
    // TraceLog, so t must not be read or written while these traces are in place.
    Kiv_TraceVar(interp, "t", KIV_TRACE_READS, LogTrace, &a);
    Kiv_TraceVar(interp, "t", KIV_TRACE_WRITES, LogTrace, &b);
    // A null last argument starts the search at the newest trace, and passing the client data just
    // returned moves on to the next older one. The walk gives b, then a, then null.
    EXPECT_EQ(Kiv_VarTraceInfo(interp, "t", 0, LogTrace, nullptr), &b);
    EXPECT_EQ(Kiv_VarTraceInfo(interp, "t", 0, LogTrace, &b), &a);
    EXPECT_EQ(Kiv_VarTraceInfo(interp, "t", 0, LogTrace, &a), nullptr);
    Kiv_UntraceVar(interp, "t", KIV_TRACE_READS, LogTrace, &b);   // flags differ: kept
    EXPECT_EQ(Kiv_VarTraceInfo(interp, "t", 0, LogTrace, nullptr), &b);
    Kiv_UntraceVar(interp, "t", KIV_TRACE_WRITES, LogTrace, &b);
    Kiv_UntraceVar(interp, "t", KIV_TRACE_READS, LogTrace, &a);
    EXPECT_EQ(Kiv_VarTraceInfo(interp, "t", 0, LogTrace, nullptr), nullptr);
    // The traced, never set variable went away with its last trace.
    Var *arrayPtr;
    EXPECT_EQ(KivLookupVar(interp, "t", nullptr, 0, "access", 0, 0, &arrayPtr), nullptr);
}

TEST_F(VarFixture, ArrayDeletionRunsElementUnsetTraces) {
    TraceLog log;
    EvalOk("array set a {x 1 y 2}");
    Kiv_TraceVar(interp, "a(x)", KIV_TRACE_UNSETS, LogTrace, &log);
    Kiv_TraceVar(interp, "a(y)", KIV_TRACE_UNSETS, LogTrace, &log);
    EvalOk("unset a");
    // The order in which an array's elements are deleted isn't part of what is tested, so the
    // entries are sorted before the comparison.
    std::sort(log.calls.begin(), log.calls.end());
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a(x) unset destroyed", "a(y) unset destroyed"}));
}

TEST_F(VarFixture, InterpDeletionMarksUnsetTraces) {
    TraceLog log;
    // This script must not take effect: LogTrace skips it when the interpreter is going away, and
    // exactly one entry is expected.
    log.action = "set x again";
    Kiv_TraceVar(interp, "x", KIV_TRACE_UNSETS, LogTrace, &log);
    EvalOk("set x 1");
    Kiv_DeleteInterp(interp);
    // Clearing the pointer keeps TearDown from deleting the interpreter a second time.
    interp = nullptr;
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], "x unset destroyed interp");
}

// ---- links ----

int UpVarCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // Expects a level, the name of the other variable and the name of the local link. A wrong word
    // count fails without a message.
    if (objc != 4) {
        return KIV_ERROR;
    }
    return Kiv_UpVar(interp, Kiv_GetString(objv[1]), Kiv_GetString(objv[2]),
            Kiv_GetString(objv[3]), 0);
}

TEST_F(VarFixture, UpVarFromC) {
    Kiv_CreateObjCommand(interp, "t_upvar", UpVarCmd, nullptr, nullptr);
    // Called from the top level, level 1 and level #0 both mean the global frame. Neither target
    // exists yet: writing through y creates x, and writing through e creates arr with its element
    // k.
    EvalOk("proc p {} {t_upvar 1 x y; set y 3; t_upvar #0 arr(k) e; set e 4}");
    EvalOk("p");
    EXPECT_EQ(Get("x"), "3");
    EXPECT_EQ(Get("arr(k)"), "4");
    EXPECT_EQ(EvalError("proc q {} {t_upvar 1x x y}; q"), "bad level \"1x\"");
}

TEST_F(VarFixture, UpvarMisuse) {
    struct Case {
        const char *script;
        const char *message;
        const char *errorCode;
    } cases[] = {
        {"proc p {} {upvar 0 v v}; p", "can't upvar from variable to itself", "KIV UPVAR SELF"},
        {"proc p {} {upvar 0 a b; upvar 0 b a}; p", "can't upvar from variable to itself", "KIV UPVAR SELF"},
        {"proc p {} {set l 1; upvar 1 g l}; p", "variable \"l\" already exists", "KIV UPVAR EXISTS"},
        {"proc p {} {upvar 1 g a(1)}; p",
            "bad variable name \"a(1)\": upvar won't create a scalar variable that looks like an array element",
            "KIV UPVAR LOCAL_ELEMENT"},
        {"proc p {} {upvar 1 g ::nons::x}; p", "can't create \"::nons::x\": parent namespace doesn't exist",
            "KIV LOOKUP VARNAME ::nons::x"},
        {"set g 1; proc p {} {upvar 1 g(1) e}; p", "can't access \"g(1)\": variable isn't array",
            "KIV LOOKUP VARNAME g"},
    };
    // The cases share one interpreter, and each script defines p anew. In the second case b
    // already leads to a, so linking a to b would make a refer to itself. In the last one the
    // message names g(1) but the code names only g.
    for (const Case &c : cases) {
        EXPECT_EQ(EvalError(c.script), c.message) << c.script;
        EXPECT_EQ(ErrorCode(), c.errorCode) << c.script;
    }
}

TEST_F(VarFixture, TracedLocalCannotBecomeLink) {
    TraceLog log;
    // The trace has to be set from inside p, where loc is a local variable, hence a command. Its
    // client data is the log, passed on as the client data of the trace.
    Kiv_CreateObjCommand(interp, "t_trace", [](Kiv_ClientData cd, Kiv_Interp *ip, int, Kiv_Obj *const objv[]) {
        return Kiv_TraceVar(ip, Kiv_GetString(objv[1]), KIV_TRACE_WRITES, LogTrace, cd);
    }, &log, nullptr);
    // The variable loc never gets a value; having a trace is enough to refuse the link.
    EXPECT_EQ(EvalError("proc p {} {t_trace loc; upvar 1 g loc}; p"),
            "variable \"loc\" has traces: can't use for upvar");
    EXPECT_EQ(ErrorCode(), "KIV UPVAR TRACED");
}

TEST_F(VarFixture, DanglingLinksSurviveTheirTargets) {
    // A link into a deleted namespace and into an unset array: the target
    // records stay until the links go, and then nothing leaks.
    EvalOk("namespace eval ns {variable v 1}");
    EvalOk("proc p {} {upvar #0 ns::v l; upvar #0 arr(k) e; set e 1;"
           " namespace delete ::ns; unset ::arr;"
           " t::list [catch-free] }");
    // The bracketed command is run before t::list is looked up, so it is the one named in the
    // error. The procedure thus ends by an error after both targets are gone, and its links are
    // taken down on that path.
    EXPECT_EQ(EvalError("p"), "invalid command name \"catch-free\"");
    // The namespace ns2 is made only after this definition, which is enough because the link is
    // set up when q runs.
    EvalOk("proc q {} {upvar #0 ns2::v l; namespace delete ::ns2; set l 2}");
    EvalOk("namespace eval ns2 {variable v 1}");
    EXPECT_EQ(EvalError("q"), "can't set \"l\": upvar refers to variable in deleted namespace");
    EvalOk("proc r {} {upvar #0 arr2(k) e; unset ::arr2; set e 2}");
    EvalOk("set arr2(k) 1");
    EXPECT_EQ(EvalError("r"), "can't set \"e\": upvar refers to element in deleted array");
    EvalOk("proc s {} {upvar #0 arr3(k) e; unset ::arr3; set e(1) 2}");
    EvalOk("set arr3(k) 1");
    // An element can't hold elements itself, so e(1) is refused for that reason before the deleted
    // array is mentioned.
    EXPECT_EQ(EvalError("s"), "can't set \"e(1)\": variable isn't array");
    EvalOk("proc u {} {upvar #0 ns3::v l; namespace delete ::ns3; set l(1) 2}");
    // Here v is declared without a value. Using l as an array is then refused because of the
    // deleted namespace, not because v is a scalar.
    EvalOk("namespace eval ns3 {variable v}");
    EXPECT_EQ(EvalError("u"), "can't set \"l(1)\": upvar refers to variable in deleted namespace");
}

TEST_F(VarFixture, NamespaceUpvarAndLookup) {
    EvalOk("namespace eval ns {variable v 1}");
    auto *nsPtr = reinterpret_cast<Namespace *>(Kiv_FindNamespace(interp, "::ns", nullptr, 0));
    ASSERT_NE(nsPtr, nullptr);
    Kiv_Obj *other = Kiv_NewStringObj("v", -1);
    Kiv_Obj *mine = Kiv_NewStringObj("mine", -1);
    Kiv_IncrRefCount(other);
    Kiv_IncrRefCount(mine);
    // No procedure is active, so the link mine is created in the global namespace. Setting mine to
    // 5 must then change ns::v.
    ASSERT_EQ(KivNamespaceUpvar(interp, nsPtr, other, mine), KIV_OK);
    EXPECT_EQ(EvalOk("set mine 5; set ns::v"), "5");
    Kiv_DecrRefCount(other);
    Kiv_DecrRefCount(mine);

    struct Case {
        const char *name;
        const char *context;
        const char *fullName;
    } cases[] = {
        {"v", "::ns", "::ns::v"},
        {"::ns::v", nullptr, "::ns::v"},
        {"mine", "::ns", "::mine"},       // global fallback
        {"mine", nullptr, "::mine"},
        {"nope", "::ns", nullptr},
    };
    // Although mine is a link to ns::v, its full name is ::mine, so the lookup returns the link
    // itself and not its target. A null context starts from the global namespace.
    for (const Case &c : cases) {
        Kiv_Namespace *cxt = c.context ? Kiv_FindNamespace(interp, c.context, nullptr, 0) : nullptr;
        Kiv_Var var = Kiv_FindNamespaceVar(interp, c.name, cxt, KIV_LEAVE_ERR_MSG);
        if (c.fullName == nullptr) {
            EXPECT_EQ(var, nullptr);
            EXPECT_EQ(Result(), std::string("unknown variable \"") + c.name + "\"");
            EXPECT_EQ(ErrorCode(), std::string("KIV LOOKUP VARIABLE ") + c.name);
            continue;
        }
        ASSERT_NE(var, nullptr) << c.name;
        Kiv_Obj *namePtr = Kiv_NewObj();
        Kiv_IncrRefCount(namePtr);
        Kiv_GetVariableFullName(interp, var, namePtr);
        EXPECT_EQ(std::string(Kiv_GetString(namePtr)), c.fullName);
        Kiv_DecrRefCount(namePtr);
    }
    // Elements are named with their array.
    EvalOk("set ns::arr(k) 1");
    Var *arrayPtr;
    // The array and element names are given separately. The call returns the element and stores
    // its array in arrayPtr.
    Var *elemPtr = KivLookupVar(interp, "::ns::arr", "k", 0, "read", 0, 0, &arrayPtr);
    ASSERT_NE(elemPtr, nullptr);
    Kiv_Obj *namePtr = Kiv_NewObj();
    Kiv_IncrRefCount(namePtr);
    Kiv_GetVariableFullName(interp, reinterpret_cast<Kiv_Var>(elemPtr), namePtr);
    EXPECT_STREQ(Kiv_GetString(namePtr), "::ns::arr(k)");
    Kiv_DecrRefCount(namePtr);
}

// ---- built-in variables ----

TEST_F(VarFixture, ErrorVariablesFollowTheInterpreter) {
    EvalError("set nope");
    EXPECT_EQ(Get("errorCode"), "KIV READ VARNAME");
    // A fully qualified name reaches the same variable without the global flag.
    EXPECT_EQ(Get("::errorInfo", 0), "can't read \"nope\": no such variable\n    while executing\n\"set nope\"");
    // Resetting the result hands the values over to the variables.
    EvalError("t_fail second {A B}");
    Kiv_ResetResult(interp);
    Interp *iPtr = KivInterp(interp);
    // The field is empty after the reset, yet the variables below still give the code and the
    // stack text.
    EXPECT_EQ(iPtr->errorInfo, nullptr);
    EXPECT_EQ(Get("errorCode"), "A B");
    EXPECT_EQ(Get("errorInfo").substr(0, 6), "second");
    // Scripts may set them; later errors replace them again.
    EvalOk("set errorCode mine");
    EXPECT_EQ(Get("errorCode"), "mine");
    EvalError("t_fail third");
    // An error raised without a code gives NONE, and it replaces the value mine set by the script.
    EXPECT_EQ(Get("errorCode"), "NONE");
}

TEST_F(VarFixture, ErrorInfoWriteTracesFireWhenLogged) {
    TraceLog log;
    Kiv_TraceVar(interp, "::errorInfo", KIV_TRACE_WRITES, LogTrace, &log);
    EvalError("set nope");
    // The assertion guards the index below. Only the first entry is compared, so the test doesn't
    // depend on how often errorInfo is written.
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls[0], "::errorInfo write");
}

TEST_F(VarFixture, NamespaceDeleteKeepsErrorTraces) {
    // Deleting the global namespace clears its variables and commands, but the interpreter itself
    // stays usable.
    EvalOk("set before 1; namespace delete ::");
    EXPECT_EQ(Get("before"), "<none>");
    // The command t_fail went with the global namespace, so it must be registered again before the
    // next script can call it.
    Kiv_CreateObjCommand(interp, "t_fail", FailCmd, nullptr, nullptr);
    EvalError("t_fail boom X");
    EXPECT_EQ(Get("errorCode"), "X");
    EXPECT_EQ(Get("errorInfo").substr(0, 4), "boom");
}

TEST_F(VarFixture, Precision) {
    EXPECT_EQ(EvalOk("set kiv_precision 4"), "4");
    EXPECT_EQ(KivGetPrecision(), 4);
    char buffer[KIV_DOUBLE_SPACE];
    Kiv_PrintDouble(interp, 3.14159, buffer);
    // The precision counts significant digits, not decimals: 3.14159 with 4 digits is 3.142.
    EXPECT_STREQ(buffer, "3.142");
    EXPECT_EQ(EvalError("set kiv_precision x"), "can't set \"kiv_precision\": improper value for precision");
    EXPECT_EQ(KivGetPrecision(), 4);
    // The refused value x must not stay in the variable, which reads as the precision still in
    // force.
    EXPECT_EQ(EvalOk("set kiv_precision"), "4");
    // The flag is set straight in the interpreter to get the refusal, and cleared again because
    // the reset to 0 below would be refused as well.
    KivInterp(interp)->interpFlags |= KIV_INTERP_SAFE;
    EXPECT_EQ(EvalError("set kiv_precision 2"),
            "can't set \"kiv_precision\": can't modify precision from a safe interpreter");
    KivInterp(interp)->interpFlags &= ~KIV_INTERP_SAFE;
    EvalOk("set kiv_precision 0");
}

// These values hold for a threaded build with 8-byte pointers; a 32-bit build would fail the
// second check. The version variables must match the constants this test was compiled with.
TEST_F(VarFixture, PlatformVariables) {
    EXPECT_EQ(Get("kiv_platform(threaded)"), "1");
    EXPECT_EQ(Get("kiv_platform(pointerSize)"), "8");
    EXPECT_EQ(Get("kiv_version"), KIV_VERSION);
    EXPECT_EQ(Get("kiv_patchLevel"), KIV_PATCH_LEVEL);
}

// ---- cached name forms ----

TEST_F(VarFixture, NameValuesCacheTheirSplit) {
    Kiv_Obj *namePtr = Kiv_NewStringObj("a(b)", -1);
    Kiv_IncrRefCount(namePtr);
    Kiv_Obj *valuePtr = Kiv_NewStringObj("v", -1);
    // The variable a(b) now holds the only reference to the value, so the pointer comparisons
    // below are valid as long as that element stays set.
    ASSERT_NE(Kiv_ObjSetVar2(interp, namePtr, nullptr, valuePtr, KIV_LEAVE_ERR_MSG), nullptr);
    ASSERT_NE(namePtr->objType, nullptr);
    // Using the value as a name has changed its internal form to the split one, which later
    // lookups can reuse.
    EXPECT_STREQ(namePtr->objType->name, "parsedVarName");
    EXPECT_EQ(Kiv_ObjGetVar2(interp, namePtr, nullptr, 0), valuePtr);
    // A cached element reference with another element part is refused.
    Kiv_Obj *part2 = Kiv_NewStringObj("c", -1);
    Kiv_IncrRefCount(part2);
    // The name already contains an element, so giving c as a second one can't be resolved. The
    // name that has not been split before, further down, fails with a different reason.
    EXPECT_EQ(Kiv_ObjGetVar2(interp, namePtr, part2, KIV_LEAVE_ERR_MSG), nullptr);
    EXPECT_EQ(Result(), "can't read \"a(b)(c)\": no such variable");
    EXPECT_EQ(ErrorCode(), "KIV VALUE VARNAME");
    // The cached value keeps its string and duplicates cleanly.
    Kiv_Obj *dupPtr = Kiv_DuplicateObj(namePtr);
    Kiv_IncrRefCount(dupPtr);
    EXPECT_STREQ(Kiv_GetString(dupPtr), "a(b)");
    // The copy must lead to the same element as the original name, and so to the very same value.
    EXPECT_EQ(Kiv_ObjGetVar2(interp, dupPtr, nullptr, 0), valuePtr);
    Kiv_DecrRefCount(dupPtr);
    Kiv_DecrRefCount(part2);
    Kiv_DecrRefCount(namePtr);

    // A fresh split name with an element part: the unparsed reason.
    Kiv_Obj *fresh = Kiv_NewStringObj("x(y)", -1);
    Kiv_Obj *elem = Kiv_NewStringObj("z", -1);
    Kiv_IncrRefCount(fresh);
    Kiv_IncrRefCount(elem);
    EXPECT_EQ(Kiv_ObjGetVar2(interp, fresh, elem, KIV_LEAVE_ERR_MSG), nullptr);
    EXPECT_EQ(Result(), "can't read \"x(y)(z)\": variable isn't array");
    Kiv_DecrRefCount(elem);
    Kiv_DecrRefCount(fresh);
}

}  // namespace

namespace {

// The resolver gets no client data, so the variable it hands out is passed through this global. It
// must point to a live variable of the running test's interpreter before any script uses the name
// magic.
Var *resolverTarget = nullptr;

// Shows the three possible answers: a variable stored through rPtr, a refusal, or KIV_CONTINUE to
// leave the name to the ordinary lookup.
int MagicVarResolver(Kiv_Interp *, const char *name, Kiv_Namespace *, int, Kiv_Var *rPtr) {
    if (std::strcmp(name, "magic") == 0) {
        *rPtr = reinterpret_cast<Kiv_Var>(resolverTarget);
        return KIV_OK;
    }
    if (std::strcmp(name, "denied") == 0) {
        return KIV_ERROR;
    }
    return KIV_CONTINUE;
}

TEST_F(VarFixture, VariableResolvers) {
    EvalOk("set target 1; namespace eval ns {}");
    resolverTarget = reinterpret_cast<Var *>(Kiv_FindNamespaceVar(interp, "::target", nullptr, 0));
    ASSERT_NE(resolverTarget, nullptr);
    Kiv_SetNamespaceResolvers(Kiv_FindNamespace(interp, "::ns", nullptr, 0), nullptr,
            MagicVarResolver, nullptr);
    // Inside ns the name magic leads to the global variable target, so the 5 is stored there.
    EXPECT_EQ(EvalOk("namespace eval ns {set magic 5}"), "5");
    EXPECT_EQ(Get("target"), "5");
    // The resolver leaves no message of its own, so the read reports the usual one for a missing
    // variable.
    EXPECT_EQ(EvalError("namespace eval ns {set denied}"), "can't read \"denied\": no such variable");
    EXPECT_EQ(EvalOk("namespace eval ns {set other 2}; set ns::other"), "2");

    // An interpreter scheme answers for every namespace.
    Kiv_AddInterpResolvers(interp, "test", nullptr, MagicVarResolver, nullptr);
    EXPECT_EQ(EvalOk("namespace eval ::elsewhere {set magic 7}; set target"), "7");
    Kiv_RemoveInterpResolvers(interp, "test");
    // With the scheme removed, magic is an ordinary variable of ::elsewhere, so the 8 doesn't
    // reach target, which keeps its 7.
    EXPECT_EQ(EvalOk("namespace eval ::elsewhere {set magic 8}; set target"), "7");
}

TEST_F(VarFixture, TraceExistsRunsReadTraces) {
    TraceLog log;
    // The variable is traced but has no value. The read trace fills it in on demand.
    log.action = "set lazy filled";
    Kiv_TraceVar(interp, "lazy", KIV_TRACE_READS, LogTrace, &log);
    Kiv_Obj *namePtr = Kiv_NewStringObj("lazy", -1);
    Kiv_IncrRefCount(namePtr);
    // The existence check runs the read trace first and then looks at the variable, so lazy counts
    // as existing.
    EXPECT_NE(KivVarTraceExists(interp, namePtr), nullptr);
    EXPECT_EQ(Get("lazy"), "filled");
    Kiv_DecrRefCount(namePtr);
    Kiv_Obj *missingPtr = Kiv_NewStringObj("missing(x)", -1);
    Kiv_IncrRefCount(missingPtr);
    EXPECT_EQ(KivVarTraceExists(interp, missingPtr), nullptr);
    Kiv_DecrRefCount(missingPtr);
}

}  // namespace

namespace {

// A write trace that unsets its variable and then fails: the new value
// went with the variable and must not be touched again.
char *UnsetThenFail(Kiv_ClientData, Kiv_Interp *interp, const char *part1, const char *part2, int) {
    Kiv_UnsetVar2(interp, part1, part2, 0);
    return const_cast<char *>("gone");
}

TEST_F(VarFixture, WriteTraceUnsetsAndFails) {
    Kiv_TraceVar(interp, "x", KIV_TRACE_WRITES, UnsetThenFail, nullptr);
    Kiv_Obj *part1 = Kiv_NewStringObj("x", -1);
    Kiv_IncrRefCount(part1);
    // A value without references: stored, then released by the unset.
    EXPECT_EQ(Kiv_ObjSetVar2(interp, part1, nullptr, Kiv_NewStringObj("fresh", -1), KIV_LEAVE_ERR_MSG),
            nullptr);
    EXPECT_EQ(Result(), "can't set \"x\": gone");
    Kiv_TraceVar(interp, "y", KIV_TRACE_WRITES, UnsetThenFail, nullptr);
    Kiv_Obj *part1y = Kiv_NewStringObj("y", -1);
    Kiv_IncrRefCount(part1y);
    Kiv_SetVar(interp, "y", "old", 0);
    // Setting y to old already ran the first trace, which unset y and took the trace with it. The
    // append therefore needs a new trace, and it starts from a variable without a value.
    Kiv_TraceVar(interp, "y", KIV_TRACE_WRITES, UnsetThenFail, nullptr);
    EXPECT_EQ(Kiv_ObjSetVar2(interp, part1y, nullptr, Kiv_NewStringObj("more", -1),
            KIV_APPEND_VALUE | KIV_LEAVE_ERR_MSG), nullptr);
    Kiv_DecrRefCount(part1y);
    Kiv_DecrRefCount(part1);
}

}  // namespace

namespace {

TEST_F(VarFixture, NamespaceDeletionWithTracesThatUnsetAgain) {
    // Unset traces run while a namespace's variables go; they may unset
    // and set variables of the dying namespace.
    EvalOk("namespace eval ns {variable a 1; variable b 2; variable arr; set arr(k) v}");
    TraceLog log;
    // Whichever trace runs first finds some of the variables still there and others perhaps gone,
    // hence -nocomplain. The script also creates a new variable in the namespace being deleted.
    log.action = "unset -nocomplain ::ns::a ::ns::b; set ::ns::late 1";
    Kiv_TraceVar(interp, "::ns::a", KIV_TRACE_UNSETS, LogTrace, &log);
    Kiv_TraceVar(interp, "::ns::b", KIV_TRACE_UNSETS, LogTrace, &log);
    Kiv_TraceVar(interp, "::ns::arr(k)", KIV_TRACE_UNSETS, LogTrace, &log);
    EvalOk("namespace delete ns");
    // One call each for a, b and arr(k): unsetting a and b again from the script must not run a
    // trace twice. The order is left open.
    EXPECT_EQ(log.calls.size(), 3u);
}

}  // namespace

namespace {

// Trace procedures tagged by their client data, logging into one list.
struct TaggedTrace {
    // All traces of a test share this list, so the order of calls across different traces can be
    // seen.
    std::vector<std::string> *calls;
    const char *tag;
    const char *fail;
};

char *TaggedTraceProc(Kiv_ClientData clientData, Kiv_Interp *, const char *part1,
        const char *part2, int) {
    auto *t = static_cast<TaggedTrace *>(clientData);
    // An entry is the tag, a colon and the name, such as new:arr(k), or new:arr when no element is
    // given.
    t->calls->push_back(std::string(t->tag) + ":" + part1 + (part2 ? std::string("(") + part2 + ")" : ""));
    return const_cast<char *>(t->fail);
}

TEST_F(VarFixture, ArrayTracesRunBeforeElementTracesNewestFirst) {
    std::vector<std::string> calls;
    TaggedTrace older{&calls, "old", nullptr}, newer{&calls, "new", nullptr}, elem{&calls, "elem", nullptr};
    constexpr int flags = KIV_TRACE_READS | KIV_TRACE_WRITES | KIV_TRACE_UNSETS;
    Kiv_TraceVar(interp, "arr", flags, TaggedTraceProc, &older);
    Kiv_TraceVar(interp, "arr", flags, TaggedTraceProc, &newer);
    Kiv_TraceVar2(interp, "arr", "k", flags, TaggedTraceProc, &elem);
    const std::vector<std::string> order = {"new:arr(k)", "old:arr(k)", "elem:arr(k)"};
    // The order of the scripts matters. The element must exist before it is read, and the unset
    // comes last because it removes the element's own trace.
    for (const char *script : {"set arr(k) 1", "set arr(k)", "unset arr(k)"}) {
        calls.clear();
        EvalOk(script);
        EXPECT_EQ(calls, order) << script;
    }
    // Unsetting the whole array runs the array's own traces once.
    EvalOk("set arr(j) 1");
    calls.clear();
    EvalOk("unset arr");
    // Here the traces get no element part, so the entries name the array alone. The element trace
    // was on arr(k), which is already gone.
    EXPECT_EQ(calls, (std::vector<std::string>{"new:arr", "old:arr"}));
}

TEST_F(VarFixture, ArrayTraceErrorsAndScalars) {
    std::vector<std::string> calls;
    TaggedTrace refuse{&calls, "b", "nope"};
    // The variable b is traced but never set, so the refusal comes from the trace before any array
    // exists.
    Kiv_TraceVar(interp, "b", KIV_TRACE_ARRAY, TaggedTraceProc, &refuse);
    for (const char *script : {"array names b", "array set b {x 1}", "array exists b"}) {
        EXPECT_EQ(EvalError(script), "can't trace array \"b\": nope") << script;
        // The 29 characters are 4 for nope, 1 for the line break and 24 for the indented note.
        EXPECT_EQ(ErrorInfo().substr(0, 29), "nope\n    (array trace on \"b\")") << script;
    }
    // A defined scalar is not an array: its array traces do not run.
    TaggedTrace quiet{&calls, "s", "never"};
    EvalOk("set s 1");
    Kiv_TraceVar(interp, "s", KIV_TRACE_ARRAY, TaggedTraceProc, &quiet);
    calls.clear();
    EXPECT_EQ(EvalOk("array size s"), "0");
    // The command fails with its own message, not with the text never, which the trace would have
    // returned.
    EXPECT_EQ(EvalError("array startsearch s"), "\"s\" isn't an array");
    EXPECT_TRUE(calls.empty());
}

TEST_F(VarFixture, ArraySetNamingAnElementLeavesNothing) {
    // The empty list checks that the bad name is refused even when there are no elements to store.
    for (const char *script : {"array set a(1) {x 1}", "array set a(1) {}"}) {
        EXPECT_EQ(EvalError(script), "can't set \"a(1)\": variable isn't array") << script;
        EXPECT_EQ(ErrorCode(), "KIV LOOKUP VARNAME a(1)");
        EXPECT_EQ(EvalOk("array exists a"), "0") << script;
    }
}

}  // namespace

namespace {

char *UntraceOnRead(Kiv_ClientData clientData, Kiv_Interp *interp, const char *part1,
        const char *part2, int) {
    // Removes the trace while the read that called it is still in progress. The traced element has
    // no value, so nothing keeps it in the array afterwards.
    Kiv_UntraceVar2(interp, part1, part2, KIV_TRACE_READS, UntraceOnRead, clientData);
    return nullptr;
}

TEST_F(VarFixture, SearchSurvivesUndefinedElementLeavingTheTable) {
    // The traced, undefined a(x) exists when the search starts; the read
    // removes its trace and with it the element, without ending the search.
    EvalOk("set a(y) 1");
    Kiv_TraceVar2(interp, "a", "x", KIV_TRACE_READS, UntraceOnRead, nullptr);
    EvalOk("set id [array startsearch a]");
    EXPECT_EQ(EvalError("set a(x)"), "can't read \"a(x)\": no such element in array");
    // The search still has an element to give: first 1 for more to come, then y, then an empty
    // name at the end.
    EXPECT_EQ(EvalOk("list [array anymore a $id] [array nextelement a $id] [array nextelement a $id]"),
            "1 y {}");
}

// A read trace on a variable that `dict with` or `dict update` folds back
// runs a script that replaces or unsets the dictionary variable: the
// dictionary it read stays alive and is written back with the change.
char *ScriptTrace(Kiv_ClientData clientData, Kiv_Interp *interp, const char *, const char *,
        int) {
    // The client data is the script's text. Its outcome is ignored, and the null return lets the
    // read that set off the trace go on.
    Kiv_Eval(interp, static_cast<const char *>(clientData));
    return nullptr;
}

TEST_F(VarFixture, DictFoldBackSurvivesTracesThatReplaceTheDictionary) {
    struct Case {
        const char *setup, *traced, *script, *command, *expected;
    } cases[] = {
        {"set d {x 1 y 2}", "x", "set d {z 9}", "dict with d {set x 5}", "x 5 y 2"},
        {"set d {x 1 y 2}", "y", "unset d", "dict with d {set x 5}", "x 5 y 2"},
        {"set d {a {x 1}}", "x", "set d {}", "dict with d a {set x 5}", "a {x 5}"},
        {"set d {a 1 b 2}", "v", "set d {z 9}", "dict update d a v b w {set v 3}", "a 3 b 2"},
        {"set d {a 1}", "v", "unset d", "dict update d a v {set v 3}", "a 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        EvalOk(c.setup);
        // The variable must exist before the dict command runs, so that the command reuses it with
        // its trace. The trace then runs when the command reads the variable back.
        EvalOk((std::string("set ") + c.traced + " 0").c_str());
        ASSERT_EQ(Kiv_TraceVar(interp, c.traced, KIV_TRACE_READS, ScriptTrace,
                const_cast<char *>(c.script)), KIV_OK);
        EvalOk(c.command);
        // In the first case the body sets x to 5, and reading x back replaces d by z 9. The result
        // is still x 5 y 2, built from the dictionary read at the start.
        EXPECT_EQ(EvalOk("set d"), c.expected);
        // This removes the trace along with the variable, so a later case that uses the same name
        // starts with its own trace only.
        EvalOk((std::string("unset ") + c.traced).c_str());
    }
}

}  // namespace
