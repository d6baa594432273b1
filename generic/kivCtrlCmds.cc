// Control-flow commands, run directly: if, while, for, foreach, lmap,
// break, continue, catch, try, throw, error, switch, eval, subst, time
// and case.  Every command that evaluates a script schedules it on the
// callback engine with a completion callback, so loops and nested bodies
// never grow the machine stack.

#include "kivInt.h"
#include "kivCompile.h"
#include "kivCtrlInt.h"
#include "kivEvalInt.h"
#include "kivListInt.h"
#include "kivParseInt.h"

#include <chrono>
#include <new>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// ---------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------

inline Interp *IPtr(Kiv_Interp *interp) {
    // The command procedures receive the public Kiv_Interp handle, while the loop free list, the
    // flags and the current command frame live in the internal Interp. Helpers that need those
    // fields convert through here.
    return KivInterp(interp);
}

// Schedules a script that is word `word` of the running command, with
// that word's location, so errors and "info frame" know where it came
// from.
inline int EvalBody(Kiv_Interp *interp, Kiv_Obj *scriptPtr, int word) {
    // The word number must be the index of scriptPtr in the running command's objv, because it is
    // paired with innermostCommandFrame to locate the script. Scripts that are not words of the
    // command, such as list elements or concatenated text, go to KivNREvalObjEx directly with a
    // null frame.
    return KivNREvalObjEx(interp, scriptPtr, 0, IPtr(interp)->innermostCommandFrame, word);
}

// Appends "\n    (<what> line N)" with the interpreter's error line.
void AddLineInfo(Kiv_Interp *interp, const std::string &what) {
    std::string text = "\n    (" + what + " line " + std::to_string(Kiv_GetErrorLine(interp))
            + ")";
    Kiv_AddObjErrorInfo(interp, text.data(), static_cast<int>(text.size()));
}

inline std::string Quoted(const char *text) {
    return std::string("\"") + text + "\"";
}

inline bool StrEq(Kiv_Obj *objPtr, const char *text) {
    return std::strcmp(Kiv_GetString(objPtr), text) == 0;
}

// Errors are passed on uncaught while a coroutine's environment is being
// torn down or a cancellation unwinds.
inline bool Uncatchable(Interp *iPtr) {
    // The catch and try callbacks test this before looking at the result code. If they handled the
    // outcome anyway, a script could stop a cancellation or a coroutine teardown halfway by
    // catching it.
    return iPtr->execEnv->rewind
            || (iPtr->interpFlags & (KIV_INTERP_CANCELED | KIV_INTERP_CANCEL_UNWIND));
}

void WrongArgsMessage(Kiv_Interp *interp, const std::string &message) {
    KivSetError(interp, {message}, {"KIV", "WRONGARGS"});
}

// ASCII-only case folding, as the compiled matching instructions do.
std::string FoldCase(const char *text, int length) {
    // Bytes outside A to Z are copied as they are, so multi-byte UTF-8 sequences stay intact and
    // the length does not change. For example, 'Q' (81) becomes 81 + 32 = 113, which is 'q'. The
    // length argument, not a terminator, bounds the copy.
    std::string s(text, static_cast<size_t>(length));
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return s;
}

int GlobMatchObj(Kiv_Obj *strPtr, Kiv_Obj *patPtr, bool nocase) {
    int strLen, patLen;
    const char *str = Kiv_GetStringFromObj(strPtr, &strLen);
    const char *pat = Kiv_GetStringFromObj(patPtr, &patLen);
    // Without nocase the strings are matched in place and nothing is copied. With it, both sides
    // are folded first, so the string ABC matches the pattern a*. The whole pattern is folded,
    // including bracket ranges, so [A-Z] is matched as [a-z].
    if (!nocase) {
        return KivGlobMatch(str, strLen, pat, patLen);
    }
    std::string s = FoldCase(str, strLen);
    std::string p = FoldCase(pat, patLen);
    return KivGlobMatch(s.data(), static_cast<int>(s.size()), p.data(), static_cast<int>(p.size()));
}

// ---------------------------------------------------------------------
// if
// ---------------------------------------------------------------------

// The clause syntax after the chosen body (word `i`, the body's index):
// every remaining clause must be complete, though no condition is
// evaluated any more.
int CheckIfTail(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int i) {
    // This runs before the chosen body is scheduled, so a malformed tail stops the command with
    // none of its body executed. For "if 1 a elseif" objc is 4 and the body is word 2. Word 3 is
    // "elseif", i becomes 4, and the missing expression is reported.
    const char *cmdName = Kiv_GetString(objv[0]);
    for (i++; i < objc; ) {
        const char *word = Kiv_GetString(objv[i]);
        if (std::strcmp(word, "elseif") == 0) {
            i++;
            if (i >= objc) {
                WrongArgsMessage(interp, "wrong # args: no expression after \"elseif\" argument");
                return KIV_ERROR;
            }
            // Steps over the elseif expression without evaluating it. The optional "then" after it
            // is skipped too, so i ends on the clause's script or past the last word.
            i++;
            if (i < objc && StrEq(objv[i], "then")) {
                i++;
            }
            if (i >= objc) {
                WrongArgsMessage(interp, "wrong # args: no script following \""
                        + std::string(Kiv_GetString(objv[i - 1])) + "\" argument");
                return KIV_ERROR;
            }
            i++;
            continue;
        }
        if (std::strcmp(word, "else") == 0) {
            i++;
            if (i >= objc) {
                WrongArgsMessage(interp, "wrong # args: no script following \"else\" argument");
                return KIV_ERROR;
            }
        }
        // Whatever is reached here is the final script, with or without a leading "else", so it
        // must be the last word. A word after it is an error even though this script will not run.
        if (i < objc - 1) {
            WrongArgsMessage(interp, "wrong # args: extra words after \"else\" clause in \""
                    + std::string(cmdName) + "\" command");
            return KIV_ERROR;
        }
        return KIV_OK;
    }
    return KIV_OK;
}

// Runs after the then or else script. data[0] serves purely as a flag: non-null means the else
// script ran. The result code passes through unchanged, so break, continue and return inside an if
// body reach the enclosing command.
int IfBodyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    if (result == KIV_ERROR) {
        AddLineInfo(interp, data[0] != nullptr ? "\"if\" else script" : "\"if\" then script");
    }
    return result;
}

int IfEvalBody(Kiv_Interp *interp, Kiv_Obj *const objv[], int i, bool isElse) {
    // The callback is registered before the script is scheduled, so that it is already waiting
    // when the script completes. The other commands here keep the same order.
    KivNRAddCallback(interp, IfBodyDone, isElse ? objv[i] : nullptr, nullptr, nullptr, nullptr);
    return EvalBody(interp, objv[i], i);
}

int IfConditionDone(Kiv_ClientData data[], Kiv_Interp *interp, int result);

// Evaluates the condition at word i.
int IfCondition(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int i) {
    // The expression value is written into a fresh object that carries one reference of its own.
    // IfConditionDone receives it in data[3] and drops that reference whether or not the
    // expression succeeded.
    Kiv_Obj *boolPtr = Kiv_NewObj();
    Kiv_IncrRefCount(boolPtr);
    // The position in the command is carried through the callback as objc, objv and i, since this
    // function returns before the condition has been computed. A chain of elseif clauses therefore
    // becomes a chain of callbacks, not a loop.
    KivNRAddCallback(interp, IfConditionDone, KivIntData(objc),
            const_cast<Kiv_Obj **>(objv), KivIntData(i), boolPtr);
    return Kiv_NRExprObj(interp, objv[i], boolPtr);
}

// Takes the clauses after a false condition (word i is the first word
// after its body).
int IfNextClause(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int i) {
    // No clause is left and no condition was true, so the command succeeds with an empty result.
    // The reset removes whatever evaluating the conditions left behind.
    if (i >= objc) {
        Kiv_ResetResult(interp);
        return KIV_OK;
    }
    if (StrEq(objv[i], "elseif")) {
        i++;
        if (i >= objc) {
            WrongArgsMessage(interp, "wrong # args: no expression after \"elseif\" argument");
            return KIV_ERROR;
        }
        return IfCondition(interp, objc, objv, i);
    }
    if (StrEq(objv[i], "else")) {
        i++;
        if (i >= objc) {
            WrongArgsMessage(interp, "wrong # args: no script following \"else\" argument");
            return KIV_ERROR;
        }
    }
    // An else script may be given without the word "else": in "if 0 a b" word 3 is taken as the
    // else script. Either way it has to be the last word of the command.
    if (i < objc - 1) {
        WrongArgsMessage(interp, "wrong # args: extra words after \"else\" clause in \""
                + std::string(Kiv_GetString(objv[0])) + "\" command");
        return KIV_ERROR;
    }
    return IfEvalBody(interp, objv, i, true);
}

// Continues an if once a condition has its value. It finds the clause's script first, then either
// checks the rest of the syntax and runs that script, or moves on to the following clause.
int IfConditionDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    int objc = KivDataInt(data[0]);
    auto *const *objv = static_cast<Kiv_Obj *const *>(data[1]);
    int i = KivDataInt(data[2]);
    auto *boolPtr = static_cast<Kiv_Obj *>(data[3]);
    int value = 0;
    if (result == KIV_OK) {
        result = Kiv_GetBooleanFromObj(interp, boolPtr, &value);
    }
    // The truth value has been extracted into a plain int by now, so the object can go before the
    // first early return. An evaluation error and a value that is not a boolean both leave through
    // the next test.
    Kiv_DecrRefCount(boolPtr);
    if (result != KIV_OK) {
        return result;
    }
    i++;
    if (i < objc && StrEq(objv[i], "then")) {
        i++;
    }
    // The script must be present even when the condition is false. After the optional "then",
    // objv[i - 1] is either that word or the condition itself, so the message names the word that
    // lacks its script.
    if (i >= objc) {
        WrongArgsMessage(interp, "wrong # args: no script following \""
                + std::string(Kiv_GetString(objv[i - 1])) + "\" argument");
        return KIV_ERROR;
    }
    if (value) {
        // A true condition ends the evaluation of clauses, so later syntax errors would go
        // unnoticed without this check. On the false path IfNextClause checks the syntax as it
        // advances.
        if (CheckIfTail(interp, objc, objv, i) != KIV_OK) {
            return KIV_ERROR;
        }
        return IfEvalBody(interp, objv, i, false);
    }
    return IfNextClause(interp, objc, objv, i + 1);
}

// ---------------------------------------------------------------------
// while and for
// ---------------------------------------------------------------------

// The state of a running while or for loop.  Records are recycled
// through a short free list kept in the interpreter.
struct LoopRecord {
    // Used while the record sits on the free list; NewLoopRecord clears it when the record is
    // handed out.
    LoopRecord *nextFree;
    // The test, body and step are borrowed from the command's words. The record takes no
    // references to them, so they must outlive the loop.
    Kiv_Obj *test;
    Kiv_Obj *body;
    Kiv_Obj *step;             // for: the next script; while: null
    // Owned by the record while the loop runs: one object is created per loop, reused for each
    // test, and released by FreeLoopRecord.
    Kiv_Obj *boolPtr;          // receives the test's value
    const char *what;          // "\"for\" body" / "\"while\" body"
    int bodyWord;
};

// Upper limit on parked records. Once this many are waiting, FreeLoopRecord returns further ones
// to the allocator, so a burst of deeply nested loops does not hold its memory indefinitely.
constexpr int kMaxFreeLoopRecords = 1200;

// Takes a record from the interpreter's free list, or allocates one if the list is empty. Only
// nextFree and boolPtr are set here. The caller must fill in test, body, step, what and bodyWord,
// because a recycled record still has the previous loop's values and fresh memory is
// uninitialised.
LoopRecord *NewLoopRecord(Interp *iPtr) {
    auto *recPtr = static_cast<LoopRecord *>(iPtr->freeLoopRecords);
    if (recPtr != nullptr) {
        iPtr->freeLoopRecords = recPtr->nextFree;
        iPtr->numFreeLoopRecords--;
    } else {
        recPtr = static_cast<LoopRecord *>(Kiv_Alloc(sizeof(LoopRecord)));
    }
    recPtr->nextFree = nullptr;
    recPtr->boolPtr = Kiv_NewObj();
    Kiv_IncrRefCount(recPtr->boolPtr);
    return recPtr;
}

void FreeLoopRecord(Interp *iPtr, LoopRecord *recPtr) {
    // The value object is released before the record is parked or freed, so a record on the free
    // list owns nothing. KivFreeLoopRecords depends on that when it frees only the memory.
    Kiv_DecrRefCount(recPtr->boolPtr);
    if (iPtr->numFreeLoopRecords >= kMaxFreeLoopRecords) {
        Kiv_Free(recPtr);
        return;
    }
    recPtr->nextFree = static_cast<LoopRecord *>(iPtr->freeLoopRecords);
    iPtr->freeLoopRecords = recPtr;
    iPtr->numFreeLoopRecords++;
}

// Ends the loop with a code; an ordinary end leaves the empty result.
int LoopEnd(Kiv_Interp *interp, LoopRecord *recPtr, int result) {
    // The record goes back to the free list here, so no callback may touch recPtr after this call.
    // Callers that need recPtr->what for an error message read it before ending the loop.
    FreeLoopRecord(IPtr(interp), recPtr);
    if (result == KIV_OK) {
        Kiv_ResetResult(interp);
    }
    return result;
}

int LoopTestDone(Kiv_ClientData data[], Kiv_Interp *interp, int result);
int LoopBodyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result);
int LoopStepDone(Kiv_ClientData data[], Kiv_Interp *interp, int result);

// Starts one round of the loop: the test is scheduled, LoopTestDone reads its value, LoopBodyDone
// follows the body, and LoopStepDone follows the step of a for. The last of these comes back here.
// Each round returns to the callback engine before the next, so the C stack stays flat however
// long the loop runs.
int LoopTest(Kiv_Interp *interp, LoopRecord *recPtr) {
    Kiv_ResetResult(interp);
    KivNRAddCallback(interp, LoopTestDone, recPtr, nullptr, nullptr, nullptr);
    return Kiv_NRExprObj(interp, recPtr->test, recPtr->boolPtr);
}

int LoopTestDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *recPtr = static_cast<LoopRecord *>(data[0]);
    int value = 0;
    if (result == KIV_OK) {
        result = Kiv_GetBooleanFromObj(interp, recPtr->boolPtr, &value);
    }
    // A failed test and a false one end the loop alike. For a false test result is still KIV_OK,
    // so LoopEnd empties the interpreter result; an error keeps its message.
    if (result != KIV_OK || !value) {
        return LoopEnd(interp, recPtr, result);
    }
    KivNRAddCallback(interp, LoopBodyDone, recPtr, nullptr, nullptr, nullptr);
    return EvalBody(interp, recPtr->body, recPtr->bodyWord);
}

int LoopBodyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *recPtr = static_cast<LoopRecord *>(data[0]);
    switch (result) {
    case KIV_OK:
    case KIV_CONTINUE:
        // A continue in the body still runs the step of a for loop, so a counter advances as it
        // would after an ordinary pass. A while loop has a null step and goes straight to its
        // test.
        if (recPtr->step != nullptr) {
            Kiv_ResetResult(interp);
            KivNRAddCallback(interp, LoopStepDone, recPtr, nullptr, nullptr, nullptr);
            // The step is word 3 of "for start test next command". A while never gets here, so the
            // constant is enough.
            return EvalBody(interp, recPtr->step, 3);
        }
        return LoopTest(interp, recPtr);
    case KIV_BREAK:
        // The break is consumed by this loop: it becomes KIV_OK and does not reach an outer loop.
        return LoopEnd(interp, recPtr, KIV_OK);
    case KIV_ERROR:
        AddLineInfo(interp, recPtr->what);
        return LoopEnd(interp, recPtr, result);
    default:
        // Codes such as a return are not for the loop to handle. They end it and travel on
        // unchanged, with the interpreter result kept.
        return LoopEnd(interp, recPtr, result);
    }
}

// Handles the end of the step script of a for loop. Break ends the loop normally here as well, but
// continue has no special meaning in the step: it falls to the default case and is passed on to
// the caller.
int LoopStepDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *recPtr = static_cast<LoopRecord *>(data[0]);
    switch (result) {
    case KIV_OK:
        return LoopTest(interp, recPtr);
    case KIV_BREAK:
        return LoopEnd(interp, recPtr, KIV_OK);
    case KIV_ERROR:
        Kiv_AddErrorInfo(interp, "\n    (\"for\" loop-end command)");
        return LoopEnd(interp, recPtr, result);
    default:
        return LoopEnd(interp, recPtr, result);
    }
}

// Runs after the initial script of a for loop. Only KIV_OK starts the loop. A break or continue
// from the initial script is returned as it is, since no iteration exists yet for it to act on.
int ForStartDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *recPtr = static_cast<LoopRecord *>(data[0]);
    if (result != KIV_OK) {
        if (result == KIV_ERROR) {
            Kiv_AddErrorInfo(interp, "\n    (\"for\" initial command)");
        }
        return LoopEnd(interp, recPtr, result);
    }
    return LoopTest(interp, recPtr);
}

// ---------------------------------------------------------------------
// foreach and lmap
// ---------------------------------------------------------------------

struct EachList {
    // The loop keeps its own copies because varv and valv point into their element arrays. Those
    // pointers hold only as long as the copies are referenced and not modified, whatever the body
    // does with the original words.
    Kiv_Obj *varList;          // private copies, referenced
    Kiv_Obj *valueList;
    int varc;
    Kiv_Obj **varv;
    int valc;
    Kiv_Obj **valv;
};

struct EachLoop {
    const char *cmdName;       // "foreach" or "lmap"
    Kiv_Obj *body;
    Kiv_Obj *resultList;       // lmap: the collected results, referenced
    int bodyWord;
    int numLists;
    int iteration;
    int numIterations;
    // Trailing array: the allocation adds room for numLists - 1 further entries behind the struct,
    // so the number of lists is fixed when the loop is created.
    EachList lists[1];         // numLists entries
};

// Works on partly built loops too. EachloopCmd zeroes the memory first, so lists that were not
// reached yet have null pointers and are skipped. The body is borrowed from the command's words
// and is not released.
void FreeEachLoop(EachLoop *loopPtr) {
    for (int i = 0; i < loopPtr->numLists; i++) {
        if (loopPtr->lists[i].varList != nullptr) {
            Kiv_DecrRefCount(loopPtr->lists[i].varList);
        }
        if (loopPtr->lists[i].valueList != nullptr) {
            Kiv_DecrRefCount(loopPtr->lists[i].valueList);
        }
    }
    if (loopPtr->resultList != nullptr) {
        Kiv_DecrRefCount(loopPtr->resultList);
    }
    Kiv_Free(loopPtr);
}

int EachLoopEnd(Kiv_Interp *interp, EachLoop *loopPtr, int result) {
    // The collected list is published only on a normal end, which includes break: an lmap left by
    // break returns what it gathered so far. For other codes the interpreter result already holds
    // the error or return value and must stay.
    if (result == KIV_OK) {
        if (loopPtr->resultList != nullptr) {
            Kiv_SetObjResult(interp, loopPtr->resultList);
        } else {
            Kiv_ResetResult(interp);
        }
    }
    // The result list is handed to the interpreter before this drops the loop's own reference; in
    // the other order the list could be destroyed first.
    FreeEachLoop(loopPtr);
    return result;
}

int EachBodyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result);

// Assigns the next values and schedules the body, or ends the loop.
int EachStep(Kiv_Interp *interp, EachLoop *loopPtr) {
    if (loopPtr->iteration >= loopPtr->numIterations) {
        return EachLoopEnd(interp, loopPtr, KIV_OK);
    }
    // The counter is advanced before the body is scheduled, so EachBodyDone can call this function
    // again without any bookkeeping.
    int iteration = loopPtr->iteration++;
    for (int i = 0; i < loopPtr->numLists; i++) {
        EachList &list = loopPtr->lists[i];
        for (int v = 0; v < list.varc; v++) {
            // With two variables and five values, the third pass has iteration 2 and computes
            // indexes 4 and 5. Index 4 is the last value, and 5 lies past the end, so the second
            // variable gets a fresh empty object. The product is formed as a long, as the cast
            // precedes the multiplication.
            long index = static_cast<long>(iteration) * list.varc + v;
            Kiv_Obj *valuePtr = (index < list.valc) ? list.valv[index] : Kiv_NewObj();
            if (Kiv_ObjSetVar2(interp, list.varv[v], nullptr, valuePtr, KIV_LEAVE_ERR_MSG)
                    == nullptr) {
                std::string text = std::string("\n    (setting ") + loopPtr->cmdName
                        + " loop variable " + Quoted(Kiv_GetString(list.varv[v])) + ")";
                Kiv_AddObjErrorInfo(interp, text.data(), static_cast<int>(text.size()));
                // No callback has been registered for this pass, so the loop has to be ended and
                // freed here.
                return EachLoopEnd(interp, loopPtr, KIV_ERROR);
            }
        }
    }
    Kiv_ResetResult(interp);
    KivNRAddCallback(interp, EachBodyDone, loopPtr, nullptr, nullptr, nullptr);
    return EvalBody(interp, loopPtr->body, loopPtr->bodyWord);
}

int EachBodyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *loopPtr = static_cast<EachLoop *>(data[0]);
    switch (result) {
    case KIV_OK:
        // For lmap the body's result is appended before EachStep resets the interpreter result. A
        // pass ended by continue skips this and adds no element, so the collected list can be
        // shorter than the number of passes.
        if (loopPtr->resultList != nullptr) {
            Kiv_ListObjAppendElement(interp, loopPtr->resultList, Kiv_GetObjResult(interp));
        }
        return EachStep(interp, loopPtr);
    case KIV_CONTINUE:
        return EachStep(interp, loopPtr);
    case KIV_BREAK:
        return EachLoopEnd(interp, loopPtr, KIV_OK);
    case KIV_ERROR:
        AddLineInfo(interp, Quoted(loopPtr->cmdName) + " body");
        return EachLoopEnd(interp, loopPtr, result);
    default:
        return EachLoopEnd(interp, loopPtr, result);
    }
}

// Validates and copies all the lists before the first assignment, so a malformed later list is
// reported without the body having run. The two commands differ only in collect, which decides on
// the result list and the names used in messages.
int EachloopCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], bool collect) {
    const char *cmdName = collect ? "lmap" : "foreach";
    // The command name, one or more pairs and the body always add up to an even count of at least
    // 4. "foreach x list body" has objc 4, which gives (4 - 2) / 2 = 1 list.
    if (objc < 4 || (objc % 2) != 0) {
        Kiv_WrongNumArgs(interp, 1, objv, "varList list ?varList list ...? command");
        return KIV_ERROR;
    }
    int numLists = (objc - 2) / 2;
    auto *loopPtr = static_cast<EachLoop *>(Kiv_Alloc(static_cast<unsigned>(
            sizeof(EachLoop) + sizeof(EachList) * static_cast<size_t>(numLists - 1))));
    // Zeroing lets FreeEachLoop run at any point of the setup and starts both iteration and
    // numIterations at 0, which the maximum taken below relies on.
    std::memset(static_cast<void *>(loopPtr), 0,
            sizeof(EachLoop) + sizeof(EachList) * static_cast<size_t>(numLists - 1));
    loopPtr->cmdName = cmdName;
    loopPtr->body = objv[objc - 1];
    loopPtr->bodyWord = objc - 1;
    loopPtr->numLists = numLists;
    for (int i = 0; i < numLists; i++) {
        EachList &list = loopPtr->lists[i];
        list.varList = KivListObjCopy(interp, objv[1 + 2 * i]);
        if (list.varList == nullptr) {
            FreeEachLoop(loopPtr);
            return KIV_ERROR;
        }
        Kiv_IncrRefCount(list.varList);
        Kiv_ListObjGetElements(nullptr, list.varList, &list.varc, &list.varv);
        // An empty variable list is rejected before the division below, where varc is the divisor.
        if (list.varc == 0) {
            std::string message = std::string(cmdName) + " varlist is empty";
            KivSetError(interp, {message},
                    {"KIV", "OPERATION", collect ? "LMAP" : "FOREACH", "NEEDVARS"});
            FreeEachLoop(loopPtr);
            return KIV_ERROR;
        }
        list.valueList = KivListObjCopy(interp, objv[2 + 2 * i]);
        if (list.valueList == nullptr) {
            FreeEachLoop(loopPtr);
            return KIV_ERROR;
        }
        Kiv_IncrRefCount(list.valueList);
        Kiv_ListObjGetElements(nullptr, list.valueList, &list.valc, &list.valv);
        // Rounds up, so leftover values get a pass of their own: five values over two variables
        // give (5 + 2 - 1) / 2 = 3 passes. The longest list decides the total, and shorter ones
        // supply empty values. If all the value lists are empty, the total is 0 and the body does
        // not run.
        int iterations = (list.valc + list.varc - 1) / list.varc;
        if (iterations > loopPtr->numIterations) {
            loopPtr->numIterations = iterations;
        }
    }
    if (collect) {
        // A non-null resultList is what marks the loop as lmap from here on; the callbacks test it
        // instead of a flag.
        loopPtr->resultList = Kiv_NewListObj(0, nullptr);
        Kiv_IncrRefCount(loopPtr->resultList);
    }
    return EachStep(interp, loopPtr);
}

// ---------------------------------------------------------------------
// catch
// ---------------------------------------------------------------------

int CatchDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = IPtr(interp);
    auto *resultVarPtr = static_cast<Kiv_Obj *>(data[0]);
    auto *optionVarPtr = static_cast<Kiv_Obj *>(data[1]);
    if (Uncatchable(iPtr)) {
        AddLineInfo(interp, "\"catch\" body");
        return result;
    }
    // The value and the options are captured before either variable is written, because a failing
    // write leaves its own message in the interpreter result. The extra references keep both alive
    // through the writes.
    Kiv_Obj *valuePtr = Kiv_GetObjResult(interp);
    Kiv_IncrRefCount(valuePtr);
    Kiv_Obj *optionsPtr = nullptr;
    if (optionVarPtr != nullptr) {
        optionsPtr = Kiv_GetReturnOptions(interp, result);
        Kiv_IncrRefCount(optionsPtr);
    }
    int code = KIV_OK;
    // The options variable is written only if the result variable was absent or written
    // successfully. If either write fails, catch itself fails with that error and the script's
    // completion code is not reported.
    if (resultVarPtr != nullptr
            && Kiv_ObjSetVar2(interp, resultVarPtr, nullptr, valuePtr, KIV_LEAVE_ERR_MSG)
                    == nullptr) {
        code = KIV_ERROR;
    } else if (optionVarPtr != nullptr
            && Kiv_ObjSetVar2(interp, optionVarPtr, nullptr, optionsPtr, KIV_LEAVE_ERR_MSG)
                    == nullptr) {
        code = KIV_ERROR;
    }
    Kiv_DecrRefCount(valuePtr);
    if (optionsPtr != nullptr) {
        Kiv_DecrRefCount(optionsPtr);
    }
    if (code != KIV_OK) {
        return code;
    }
    Kiv_ResetResult(interp);
    // A script that finished normally gives 0 through KIV_OK, while a break gives the value of
    // KIV_BREAK. The catch command itself returns KIV_OK in both cases.
    Kiv_SetObjResult(interp, Kiv_NewIntObj(result));
    return KIV_OK;
}

// ---------------------------------------------------------------------
// try
// ---------------------------------------------------------------------

enum HandlerKind { HANDLER_ON, HANDLER_TRAP };

// One on or trap clause. The pattern and the variable list are borrowed from the command's words.
// The code of a trap is set to KIV_ERROR during parsing, so both kinds can be compared by code
// first.
struct TryHandler {
    HandlerKind kind;
    int code;
    Kiv_Obj *pattern;          // trap: the pattern list; on: null
    Kiv_Obj *varList;
    int scriptWord;
};

// Everything a try needs between its callbacks. One state passes from the body through at most one
// handler to the finally script, and is freed exactly once, by whichever step ends the command.
struct TryState {
    Kiv_Obj *const *objv;
    // Zero can stand for "none" because word 0 is the command name and cannot be a script.
    int finallyWord;           // 0: no finally clause
    int numHandlers;
    int code;                  // the outcome so far
    Kiv_Obj *resultPtr;        // referenced
    Kiv_Obj *optionsPtr;       // referenced
    TryHandler handlers[1];
};

void FreeTryState(TryState *statePtr) {
    if (statePtr->resultPtr != nullptr) {
        Kiv_DecrRefCount(statePtr->resultPtr);
    }
    if (statePtr->optionsPtr != nullptr) {
        Kiv_DecrRefCount(statePtr->optionsPtr);
    }
    // The words in objv and in the handlers are not owned, so only the stored outcome is released.
    // The zeroed allocation makes this valid during parsing, when no outcome exists yet.
    Kiv_Free(statePtr);
}

inline const char *TryName(TryState *statePtr) {
    return Kiv_GetString(statePtr->objv[0]);
}

inline const char *HandlerName(const TryHandler &h) {
    return h.kind == HANDLER_ON ? "on" : "trap";
}

// Takes the interpreter's result and the options of code as the outcome
// (replacing any stored one) and resets the result.
void TakeOutcome(Kiv_Interp *interp, TryState *statePtr, int code, Kiv_Obj *optionsPtr) {
    // References to the new result and options are taken before the old ones are dropped. New
    // options can contain the old ones under "-during", and the order keeps every object alive
    // while it changes hands.
    Kiv_Obj *resultPtr = Kiv_GetObjResult(interp);
    Kiv_IncrRefCount(resultPtr);
    // Callers pass options only when they have already added "-during" to them; otherwise they are
    // built here from the code.
    if (optionsPtr == nullptr) {
        optionsPtr = Kiv_GetReturnOptions(interp, code);
    }
    Kiv_IncrRefCount(optionsPtr);
    if (statePtr->resultPtr != nullptr) {
        Kiv_DecrRefCount(statePtr->resultPtr);
    }
    if (statePtr->optionsPtr != nullptr) {
        Kiv_DecrRefCount(statePtr->optionsPtr);
    }
    statePtr->code = code;
    statePtr->resultPtr = resultPtr;
    statePtr->optionsPtr = optionsPtr;
    Kiv_ResetResult(interp);
}

// The options of the current error with "-during" holding earlier ones.
Kiv_Obj *ErrorOptionsDuring(Kiv_Interp *interp, Kiv_Obj *duringPtr) {
    // Called when a handler, a finally script or a handler variable assignment fails. The earlier
    // outcome's options are stored inside the new error's options, so the first failure can still
    // be inspected. The returned object has no reference yet; TakeOutcome adds one.
    Kiv_Obj *optionsPtr = Kiv_GetReturnOptions(interp, KIV_ERROR);
    Kiv_Obj *keyPtr = Kiv_NewStringObj("-during", -1);
    Kiv_IncrRefCount(keyPtr);
    Kiv_DictObjPut(nullptr, optionsPtr, keyPtr, duringPtr);
    Kiv_DecrRefCount(keyPtr);
    return optionsPtr;
}

// Whether the error code in the options begins with the pattern's words.
bool TrapMatches(Kiv_Obj *optionsPtr, Kiv_Obj *patternPtr) {
    // The comparison goes word by word on exact bytes: the pattern {A B} matches the error code {A
    // B C} but not {A} or {A BC}. An empty pattern has nothing to compare and so matches an error
    // code that is a valid list, or a missing one.
    Kiv_Obj *keyPtr = Kiv_NewStringObj("-errorcode", -1);
    Kiv_IncrRefCount(keyPtr);
    Kiv_Obj *errorCodePtr = nullptr;
    Kiv_DictObjGet(nullptr, optionsPtr, keyPtr, &errorCodePtr);
    Kiv_DecrRefCount(keyPtr);
    int patc, codec;
    Kiv_Obj **patv, **codev;
    if (Kiv_ListObjGetElements(nullptr, patternPtr, &patc, &patv) != KIV_OK) {
        return false;
    }
    if (errorCodePtr == nullptr) {
        return patc == 0;
    }
    // The shorter-code test is needed before the loop, which reads codev up to patc.
    if (Kiv_ListObjGetElements(nullptr, errorCodePtr, &codec, &codev) != KIV_OK
            || codec < patc) {
        return false;
    }
    for (int i = 0; i < patc; i++) {
        int l1, l2;
        const char *s1 = Kiv_GetStringFromObj(patv[i], &l1);
        const char *s2 = Kiv_GetStringFromObj(codev[i], &l2);
        if (l1 != l2 || std::memcmp(s1, s2, static_cast<size_t>(l1)) != 0) {
            return false;
        }
    }
    return true;
}

int TryFinallyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result);
int TryHandlerDone(Kiv_ClientData data[], Kiv_Interp *interp, int result);

// Applies the stored outcome: the command's result.
int TryFinish(Kiv_Interp *interp, TryState *statePtr) {
    Kiv_Obj *resultPtr = statePtr->resultPtr;
    // The result gets a reference of its own while the options are applied, and is installed after
    // them. The state is freed last, since it holds the references that keep the stored result and
    // options alive. The command's code comes from Kiv_SetReturnOptions, not from statePtr->code.
    Kiv_IncrRefCount(resultPtr);
    int code = Kiv_SetReturnOptions(interp, statePtr->optionsPtr);
    Kiv_SetObjResult(interp, resultPtr);
    Kiv_DecrRefCount(resultPtr);
    FreeTryState(statePtr);
    return code;
}

// Runs the finally script if there is one, else finishes.
int TryFinally(Kiv_Interp *interp, TryState *statePtr) {
    // The body and handler paths both end here unless the script is being unwound, so the finally
    // script runs whether the outcome was a success, an error or a break.
    if (statePtr->finallyWord == 0) {
        return TryFinish(interp, statePtr);
    }
    KivNRAddCallback(interp, TryFinallyDone, statePtr, nullptr, nullptr, nullptr);
    return EvalBody(interp, statePtr->objv[statePtr->finallyWord], statePtr->finallyWord);
}

int TryFinallyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *statePtr = static_cast<TryState *>(data[0]);
    // A finally script that ends normally has no influence: its own result is discarded and the
    // stored outcome becomes that of the command.
    if (result == KIV_OK) {
        Kiv_ResetResult(interp);
        return TryFinish(interp, statePtr);
    }
    if (result == KIV_ERROR) {
        AddLineInfo(interp, "\"" + std::string(TryName(statePtr)) + " ... finally\" body");
        // An error in the finally script replaces the stored outcome, which is kept under
        // "-during". TakeOutcome then makes the new error the outcome to finish with.
        Kiv_Obj *optionsPtr = ErrorOptionsDuring(interp, statePtr->optionsPtr);
        TakeOutcome(interp, statePtr, KIV_ERROR, optionsPtr);
        return TryFinish(interp, statePtr);
    }
    // Codes other than success and error, such as a return or break from the finally script,
    // override the stored outcome completely, and it is dropped.
    FreeTryState(statePtr);
    return result;
}

// Assigns the outcome to the handler's variables and runs its script.
int TryRunHandler(Kiv_Interp *interp, TryState *statePtr, int index) {
    // A script of "-" shares the script of a later clause. Parsing has made sure that the last
    // handler's script is not "-", so the search stops inside the array. The variable list is then
    // taken from the clause that owns the script, not from the one that matched.
    while (StrEq(statePtr->objv[statePtr->handlers[index].scriptWord], "-")) {
        index++;
    }
    const TryHandler &h = statePtr->handlers[index];
    int varc;
    Kiv_Obj **varv;
    Kiv_ListObjGetElements(nullptr, h.varList, &varc, &varv);
    Kiv_Obj *values[2] = {statePtr->resultPtr, statePtr->optionsPtr};
    // The first variable gets the result and the second the options. Missing variables are
    // skipped, and names beyond the second are ignored.
    for (int i = 0; i < varc && i < 2; i++) {
        if (Kiv_ObjSetVar2(interp, varv[i], nullptr, values[i], KIV_LEAVE_ERR_MSG) == nullptr) {
            // A failed assignment counts as an error of the handler: it becomes the new outcome
            // with the body's options under "-during", and the finally script still runs.
            Kiv_Obj *optionsPtr = ErrorOptionsDuring(interp, statePtr->optionsPtr);
            TakeOutcome(interp, statePtr, KIV_ERROR, optionsPtr);
            return TryFinally(interp, statePtr);
        }
    }
    Kiv_ResetResult(interp);
    KivNRAddCallback(interp, TryHandlerDone, statePtr, KivIntData(index), nullptr, nullptr);
    return EvalBody(interp, statePtr->objv[h.scriptWord], h.scriptWord);
}

// Stores the handler's own completion as the new outcome, so a handler that ends normally turns a
// body error into success. The index in data[1] is that of the clause whose script ran, which is
// the one named in the error text.
int TryHandlerDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *statePtr = static_cast<TryState *>(data[0]);
    const TryHandler &h = statePtr->handlers[KivDataInt(data[1])];
    std::string what = "\"" + std::string(TryName(statePtr)) + " ... " + HandlerName(h)
            + "\" handler";
    // While the script is being unwound, the state is freed and neither the outcome nor the
    // finally script is processed.
    if (Uncatchable(IPtr(interp))) {
        AddLineInfo(interp, what);
        FreeTryState(statePtr);
        return result;
    }
    Kiv_Obj *optionsPtr = nullptr;
    if (result == KIV_ERROR) {
        AddLineInfo(interp, what);
        optionsPtr = ErrorOptionsDuring(interp, statePtr->optionsPtr);
    }
    TakeOutcome(interp, statePtr, result, optionsPtr);
    return TryFinally(interp, statePtr);
}

int TryBodyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *statePtr = static_cast<TryState *>(data[0]);
    std::string what = "\"" + std::string(TryName(statePtr)) + "\" body";
    if (Uncatchable(IPtr(interp))) {
        AddLineInfo(interp, what);
        FreeTryState(statePtr);
        return result;
    }
    if (result == KIV_ERROR) {
        AddLineInfo(interp, what);
    }
    // The outcome is stored before the handlers are examined, because TrapMatches reads the error
    // code from the stored options and TryRunHandler assigns the stored values.
    TakeOutcome(interp, statePtr, result, nullptr);
    for (int i = 0; i < statePtr->numHandlers; i++) {
        const TryHandler &h = statePtr->handlers[i];
        // Clauses are tried in the order written and the first match wins, so an "on error" placed
        // before a trap takes the errors that the trap would have matched. If no clause matches,
        // the body's outcome stays as it is.
        if (h.code != result) {
            continue;
        }
        if (h.kind == HANDLER_TRAP && !TrapMatches(statePtr->optionsPtr, h.pattern)) {
            continue;
        }
        return TryRunHandler(interp, statePtr, i);
    }
    return TryFinally(interp, statePtr);
}

// Reports a clause with too few words. It touches no TryState, so callers can free theirs before
// calling it, and it returns KIV_ERROR so they can return its value directly.
int TryClauseArgs(Kiv_Interp *interp, const char *clause, const char *usage,
        const char *code) {
    std::string message = std::string("wrong # args to ") + clause + " clause: must be \"... "
            + usage + "\"";
    KivSetError(interp, {message}, {"KIV", "OPERATION", "TRY", code, "ARGUMENT"});
    return KIV_ERROR;
}

// ---------------------------------------------------------------------
// switch
// ---------------------------------------------------------------------

struct SwitchArm {
    Kiv_Obj *pattern;
};

// Runs after the chosen body and releases what the switch kept alive for it: the matched pattern
// and, in the single-list form, the private list that contains the body. The completion code is
// passed on unchanged.
int SwitchBodyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *patternPtr = static_cast<Kiv_Obj *>(data[0]);
    auto *listPtr = static_cast<Kiv_Obj *>(data[1]);
    if (result == KIV_ERROR) {
        int length;
        const char *pattern = Kiv_GetStringFromObj(patternPtr, &length);
        // Long patterns are shortened for the error text, and the dots are added only when
        // something was cut off. The cut is a length in bytes, as it is used directly to build the
        // string.
        int cut = KivUtfCutLength(pattern, length, 50);
        std::string what = "\"" + std::string(pattern, static_cast<size_t>(cut))
                + (cut < length ? "..." : "") + "\" arm";
        AddLineInfo(interp, what);
    }
    Kiv_DecrRefCount(patternPtr);
    if (listPtr != nullptr) {
        Kiv_DecrRefCount(listPtr);
    }
    return result;
}

enum SwitchMode { MODE_EXACT, MODE_GLOB, MODE_REGEXP };

// Called once a -regexp switch has to compare a pattern. An arm list that consists only of a final
// default arm is chosen before this point and still works.
void RegexpUnavailable(Kiv_Interp *interp) {
    KivSetError(interp, {"regular expressions cannot be matched: "
            "the regular expression engine is not built in"},
            {"KIV", "REGEXP", "UNAVAILABLE"});
}

// ---------------------------------------------------------------------
// case
// ---------------------------------------------------------------------

int CaseBodyDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    // Counterpart of SwitchBodyDone for case. data[0] is the whole pattern word of the chosen arm,
    // which may hold several patterns, and data[1] is the private list or null.
    auto *patListPtr = static_cast<Kiv_Obj *>(data[0]);
    auto *listPtr = static_cast<Kiv_Obj *>(data[1]);
    if (result == KIV_ERROR) {
        int length;
        const char *text = Kiv_GetStringFromObj(patListPtr, &length);
        int cut = KivUtfCutLength(text, length, 50);
        AddLineInfo(interp, "\"" + std::string(text, static_cast<size_t>(cut)) + "\" arm");
    }
    Kiv_DecrRefCount(patListPtr);
    if (listPtr != nullptr) {
        Kiv_DecrRefCount(listPtr);
    }
    return result;
}

// ---------------------------------------------------------------------
// eval, subst, time
// ---------------------------------------------------------------------

int EvalDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    if (result == KIV_ERROR) {
        AddLineInfo(interp, "\"eval\" body");
    }
    // data[0] is the concatenated script when eval had several words. It has to stay referenced
    // until evaluation ends, so its reference is dropped here. With one word it is null, because
    // the script belongs to the command.
    if (data[0] != nullptr) {
        Kiv_DecrRefCount(static_cast<Kiv_Obj *>(data[0]));
    }
    return result;
}

struct TimeState {
    // A steady clock keeps the measurement independent of changes to the system time during the
    // run.
    std::chrono::steady_clock::time_point start;
    Kiv_Obj *script;
    int count;
    int done;
};

int TimeStep(Kiv_ClientData data[], Kiv_Interp *interp, int result);

int TimeNext(Kiv_Interp *interp, TimeState *statePtr) {
    // Runs the script again or, once done has reached count, builds the result. A count of zero or
    // below gets here at once, without running the script, and reports 0.
    if (statePtr->done >= statePtr->count) {
        auto elapsed = std::chrono::steady_clock::now() - statePtr->start;
        double micros = std::chrono::duration<double, std::micro>(elapsed).count();
        Kiv_Obj *perPtr;
        if (statePtr->count <= 0) {
            perPtr = Kiv_NewIntObj(0);
        } else if (statePtr->count == 1) {
            // A single run reports whole microseconds with the fraction cut off, so 12.7 becomes
            // 12. Several runs report a floating-point average: 1000 microseconds over 4 runs
            // gives 250.0. The zero case above also keeps the division from seeing a count of 0.
            perPtr = Kiv_NewWideIntObj(static_cast<Kiv_WideInt>(micros));
        } else {
            perPtr = Kiv_NewDoubleObj(micros / statePtr->count);
        }
        Kiv_Obj *words[4] = {perPtr, Kiv_NewStringObj("microseconds", -1),
            Kiv_NewStringObj("per", -1), Kiv_NewStringObj("iteration", -1)};
        Kiv_Free(statePtr);
        Kiv_ResetResult(interp);
        Kiv_SetObjResult(interp, Kiv_NewListObj(4, words));
        return KIV_OK;
    }
    // Counted before the run starts. TimeStep frees the state if the script does not end normally,
    // so the count needs no correction afterwards.
    statePtr->done++;
    KivNRAddCallback(interp, TimeStep, statePtr, nullptr, nullptr, nullptr);
    return EvalBody(interp, statePtr->script, 1);
}

int TimeStep(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *statePtr = static_cast<TimeState *>(data[0]);
    // Any code other than KIV_OK ends the timing, including break and continue, and is returned
    // without a measurement.
    if (result != KIV_OK) {
        Kiv_Free(statePtr);
        return result;
    }
    return TimeNext(interp, statePtr);
}

}  // namespace

// ---------------------------------------------------------------------
// Command procedures
// ---------------------------------------------------------------------

extern "C" int KivNRIfObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    // Only the presence of a condition is checked here. The clauses are parsed one at a time as
    // the conditions are evaluated, so an error in a later clause can be reported after earlier
    // conditions have already run.
    if (objc <= 1) {
        WrongArgsMessage(interp, "wrong # args: no expression after \""
                + std::string(Kiv_GetString(objv[0])) + "\" argument");
        return KIV_ERROR;
    }
    return IfCondition(interp, objc, objv, 1);
}

extern "C" int KivNRWhileObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "test command");
        return KIV_ERROR;
    }
    // The argument count has been checked by now, so there is no error return between taking the
    // record and starting the loop, and LoopEnd is what gives it back.
    LoopRecord *recPtr = NewLoopRecord(IPtr(interp));
    recPtr->test = objv[1];
    recPtr->body = objv[2];
    recPtr->step = nullptr;
    recPtr->what = "\"while\" body";
    recPtr->bodyWord = 2;
    return LoopTest(interp, recPtr);
}

extern "C" int KivNRForObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc != 5) {
        Kiv_WrongNumArgs(interp, 1, objv, "start test next command");
        return KIV_ERROR;
    }
    LoopRecord *recPtr = NewLoopRecord(IPtr(interp));
    recPtr->test = objv[2];
    recPtr->body = objv[4];
    // A non-null step is what makes the shared loop callbacks behave as a for.
    recPtr->step = objv[3];
    recPtr->what = "\"for\" body";
    recPtr->bodyWord = 4;
    // The initial script runs once, ahead of the first test. ForStartDone then enters the loop, or
    // gives the record back if the script did not end normally.
    KivNRAddCallback(interp, ForStartDone, recPtr, nullptr, nullptr, nullptr);
    return EvalBody(interp, objv[1], 1);
}

extern "C" int KivNRForeachCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return EachloopCmd(interp, objc, objv, false);
}

extern "C" int KivNRLmapCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return EachloopCmd(interp, objc, objv, true);
}

namespace {

// break and continue: no arguments, only their completion code.
int CompletionOnly(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int code) {
    if (objc != 1) {
        Kiv_WrongNumArgs(interp, 1, objv, nullptr);
        return KIV_ERROR;
    }
    // The code is the whole effect: the enclosing loop's callback receives it as its result and
    // acts on it.
    return code;
}

}  // namespace

extern "C" int Kiv_BreakObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return CompletionOnly(interp, objc, objv, KIV_BREAK);
}

extern "C" int Kiv_ContinueObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return CompletionOnly(interp, objc, objv, KIV_CONTINUE);
}

extern "C" int KivNRCatchObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2 || objc > 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "script ?resultVarName? ?optionVarName?");
        return KIV_ERROR;
    }
    // A null variable name tells CatchDone that the word was not given. The names are borrowed
    // from objv.
    KivNRAddCallback(interp, CatchDone, objc >= 3 ? objv[2] : nullptr,
            objc >= 4 ? objv[3] : nullptr, nullptr, nullptr);
    return EvalBody(interp, objv[1], 1);
}

extern "C" int KivNRTryObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "body ?handler ...? ?finally script?");
        return KIV_ERROR;
    }
    // Each handler takes four words after the body, so (objc - 2) / 4 is the most that can fit,
    // and one more keeps the count at least 1 for the array in the struct. "try body on ok r
    // script finally f" has objc 8, giving 6 / 4 + 1 = 2 slots, of which one is used.
    int maxHandlers = (objc - 2) / 4 + 1;
    size_t size = sizeof(TryState) + sizeof(TryHandler) * static_cast<size_t>(maxHandlers - 1);
    auto *statePtr = static_cast<TryState *>(Kiv_Alloc(static_cast<unsigned>(size)));
    std::memset(static_cast<void *>(statePtr), 0, size);
    statePtr->objv = objv;

    // The enum below must list the same names in the same order, since Kiv_GetIndexFromObj stores
    // the table index in type.
    static const char *const handlerNames[] = {"finally", "on", "trap", nullptr};
    enum { TRY_FINALLY, TRY_ON, TRY_TRAP };
    // The whole clause list is validated before the body is scheduled, so a syntax error means
    // that no script has run. Every error return in this loop has to free the state.
    for (int i = 2; i < objc; ) {
        int type;
        if (Kiv_GetIndexFromObj(interp, objv[i], handlerNames, "handler type", 0, &type)
                != KIV_OK) {
            FreeTryState(statePtr);
            return KIV_ERROR;
        }
        if (type == TRY_FINALLY) {
            // The clause must be exactly the last two words. With objc 8, a "finally" at word 6 is
            // accepted, at word 7 it lacks its script, and at an earlier word something follows
            // it.
            if (i < objc - 2) {
                KivSetError(interp, {"finally clause must be last"},
                        {"KIV", "OPERATION", "TRY", "FINALLY", "NONTERMINAL"});
                FreeTryState(statePtr);
                return KIV_ERROR;
            }
            if (i == objc - 1) {
                FreeTryState(statePtr);
                return TryClauseArgs(interp, "finally", "finally script", "FINALLY");
            }
            statePtr->finallyWord = i + 1;
            break;
        }
        // A handler uses words i to i + 3, so i + 3 must still be a valid index. This is tested
        // before any of the words is read.
        if (i + 3 >= objc) {
            FreeTryState(statePtr);
            return type == TRY_ON
                    ? TryClauseArgs(interp, "on", "on code variableList script", "ON")
                    : TryClauseArgs(interp, "trap", "trap pattern variableList script", "TRAP");
        }
        TryHandler &h = statePtr->handlers[statePtr->numHandlers];
        if (type == TRY_ON) {
            h.kind = HANDLER_ON;
            if (KivGetCompletionCodeFromObj(interp, objv[i + 1], &h.code) != KIV_OK) {
                FreeTryState(statePtr);
                return KIV_ERROR;
            }
        } else {
            h.kind = HANDLER_TRAP;
            h.code = KIV_ERROR;
            int length;
            // Checked now so that a pattern that is not a list is reported as a syntax error; in
            // TrapMatches it would just silently fail to match.
            if (Kiv_ListObjLength(nullptr, objv[i + 1], &length) != KIV_OK) {
                std::string message = "bad prefix '" + std::string(Kiv_GetString(objv[i + 1]))
                        + "': must be a list";
                KivSetError(interp, {message}, {"KIV", "OPERATION", "TRY", "TRAP", "EXNFORMAT"});
                FreeTryState(statePtr);
                return KIV_ERROR;
            }
            h.pattern = objv[i + 1];
        }
        int varc;
        if (Kiv_ListObjLength(interp, objv[i + 2], &varc) != KIV_OK) {
            FreeTryState(statePtr);
            return KIV_ERROR;
        }
        h.varList = objv[i + 2];
        h.scriptWord = i + 3;
        statePtr->numHandlers++;
        i += 4;
    }
    // Fallthrough needs a later handler to supply the script. A finally clause does not count as
    // one, so the last handler is tested even when finally follows it. TryRunHandler relies on
    // this to end its search.
    if (statePtr->numHandlers > 0
            && StrEq(objv[statePtr->handlers[statePtr->numHandlers - 1].scriptWord], "-")) {
        KivSetError(interp, {"last non-finally clause must not have a body of \"-\""},
                {"KIV", "OPERATION", "TRY", "BADFALLTHROUGH"});
        FreeTryState(statePtr);
        return KIV_ERROR;
    }
    KivNRAddCallback(interp, TryBodyDone, statePtr, nullptr, nullptr, nullptr);
    return EvalBody(interp, objv[1], 1);
}

extern "C" int Kiv_ThrowObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "type message");
        return KIV_ERROR;
    }
    int length;
    if (Kiv_ListObjLength(interp, objv[1], &length) != KIV_OK) {
        return KIV_ERROR;
    }
    // An empty type would give the error no code for a trap to compare, so it is refused before
    // the options are built.
    if (length < 1) {
        KivSetError(interp, {"type must be non-empty list"},
                {"KIV", "OPERATION", "THROW", "BADEXCEPTION"});
        return KIV_ERROR;
    }
    // The options form a flat list of key and value pairs, with the type as the value of
    // "-errorcode". The list is referenced while Kiv_SetReturnOptions uses it and released
    // afterwards, and the code that call returns is the command's own.
    Kiv_Obj *words[6] = {Kiv_NewStringObj("-code", -1), Kiv_NewStringObj("error", -1),
        Kiv_NewStringObj("-level", -1), Kiv_NewStringObj("0", -1),
        Kiv_NewStringObj("-errorcode", -1), objv[1]};
    Kiv_Obj *optionsPtr = Kiv_NewListObj(6, words);
    Kiv_IncrRefCount(optionsPtr);
    Kiv_SetObjResult(interp, objv[2]);
    int code = Kiv_SetReturnOptions(interp, optionsPtr);
    Kiv_DecrRefCount(optionsPtr);
    return code;
}

extern "C" int Kiv_ErrorObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2 || objc > 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "message ?errorInfo? ?errorCode?");
        return KIV_ERROR;
    }
    Kiv_Obj *optionsPtr = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(optionsPtr);
    const char *fixed[4] = {"-code", "error", "-level", "0"};
    for (const char *word : fixed) {
        Kiv_ListObjAppendElement(nullptr, optionsPtr, Kiv_NewStringObj(word, -1));
    }
    // Optional words add their pair only when given, so an omitted one leaves its key out of the
    // options entirely. As the words are positional, an error code can be given only together with
    // an error info word.
    if (objc >= 3) {
        Kiv_ListObjAppendElement(nullptr, optionsPtr, Kiv_NewStringObj("-errorinfo", -1));
        Kiv_ListObjAppendElement(nullptr, optionsPtr, objv[2]);
    }
    if (objc >= 4) {
        Kiv_ListObjAppendElement(nullptr, optionsPtr, Kiv_NewStringObj("-errorcode", -1));
        Kiv_ListObjAppendElement(nullptr, optionsPtr, objv[3]);
    }
    Kiv_SetObjResult(interp, objv[1]);
    int code = Kiv_SetReturnOptions(interp, optionsPtr);
    Kiv_DecrRefCount(optionsPtr);
    return code;
}

extern "C" int KivNRSwitchObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    static const char *const options[] = {"-exact", "-glob", "-indexvar", "-matchvar",
        "-nocase", "-regexp", "--", nullptr};
    // The order must match the options table, because opt is an index into it and is also used to
    // look the option's text up again for messages.
    enum { OPT_EXACT, OPT_GLOB, OPT_INDEXV, OPT_MATCHV, OPT_NOCASE, OPT_REGEXP, OPT_LAST };
    int mode = MODE_EXACT;
    int modeOption = -1;       // word of the mode option given
    bool nocase = false;
    Kiv_Obj *matchVarPtr = nullptr;
    Kiv_Obj *indexVarPtr = nullptr;
    int i;
    // The last two words are not examined as options, so in "switch -x {...}" the word -x is the
    // string to match. With more words, a string that starts with '-' has to be preceded by "--".
    for (i = 1; i < objc - 2; i++) {
        if (Kiv_GetString(objv[i])[0] != '-') {
            break;
        }
        int opt;
        if (Kiv_GetIndexFromObj(interp, objv[i], options, "option", 0, &opt) != KIV_OK) {
            return KIV_ERROR;
        }
        if (opt == OPT_LAST) {
            i++;
            break;
        }
        if (opt == OPT_EXACT || opt == OPT_GLOB || opt == OPT_REGEXP) {
            // modeOption holds the table index of the mode option already seen, which lets the
            // message name it. A second mode is refused even if it repeats the first.
            if (modeOption >= 0) {
                std::string message = "bad option \"" + std::string(Kiv_GetString(objv[i]))
                        + "\": " + options[modeOption] + " option already found";
                KivSetError(interp, {message}, {"KIV", "OPERATION", "SWITCH", "DOUBLEOPT"});
                return KIV_ERROR;
            }
            modeOption = opt;
            mode = (opt == OPT_EXACT) ? MODE_EXACT : (opt == OPT_GLOB) ? MODE_GLOB : MODE_REGEXP;
        } else if (opt == OPT_NOCASE) {
            nocase = true;
        } else {
            // The variable name must leave at least two words after it for the string and the
            // arms; otherwise the option would consume one of those.
            if (i + 1 >= objc - 2) {
                std::string message = std::string("missing variable name argument to ")
                        + options[opt] + " option";
                KivSetError(interp, {message}, {"KIV", "OPERATION", "SWITCH", "NOVAR"});
                return KIV_ERROR;
            }
            i++;
            (opt == OPT_MATCHV ? matchVarPtr : indexVarPtr) = objv[i];
        }
    }
    // This waits until all options are read, so the order does not matter and "-matchvar v
    // -regexp" is accepted.
    for (Kiv_Obj *varPtr : {matchVarPtr, indexVarPtr}) {
        if (varPtr != nullptr && mode != MODE_REGEXP) {
            std::string message = std::string(varPtr == matchVarPtr ? "-matchvar" : "-indexvar")
                    + " option requires -regexp option";
            KivSetError(interp, {message}, {"KIV", "OPERATION", "SWITCH", "MODERESTRICTION"});
            return KIV_ERROR;
        }
    }
    if (objc - i < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "?-switch ...? string ?pattern body ...? ?default body?");
        return KIV_ERROR;
    }
    Kiv_Obj *stringPtr = objv[i];
    int armc;
    Kiv_Obj *const *armv;
    Kiv_Obj *listPtr = nullptr;  // the single-list form: a private copy
    int firstArmWord = i + 1;
    // With exactly two words left, the second is a list that holds all the arms; otherwise the
    // remaining words are the arms themselves. Both forms end up as armc and armv, with a pattern
    // at each even index and its body at the following odd one.
    if (objc - i == 2) {
        listPtr = KivListObjCopy(interp, objv[i + 1]);
        if (listPtr == nullptr) {
            return KIV_ERROR;
        }
        // This reference keeps armv valid. It is dropped by fail, on the path where nothing
        // matches, or by SwitchBodyDone once a body has been scheduled.
        Kiv_IncrRefCount(listPtr);
        Kiv_Obj **elemv;
        Kiv_ListObjGetElements(nullptr, listPtr, &armc, &elemv);
        armv = elemv;
        if (armc < 1) {
            Kiv_DecrRefCount(listPtr);
            Kiv_WrongNumArgs(interp, 1, objv,
                    "?-switch ...? string {?pattern body ...? ?default body?}");
            return KIV_ERROR;
        }
    } else {
        armc = objc - i - 1;
        armv = objv + i + 1;
    }
    auto fail = [&]() {
        if (listPtr != nullptr) {
            Kiv_DecrRefCount(listPtr);
        }
        return KIV_ERROR;
    };
    if (armc % 2 != 0) {
        bool comment = false;
        // Only the list form is searched for the comment hint, and only at even positions, where
        // patterns are expected. A stray "# note" inside the list shifts the pairs, so a word
        // starting with '#' is a likely cause of the odd count.
        for (int j = 0; listPtr != nullptr && j < armc; j += 2) {
            if (Kiv_GetString(armv[j])[0] == '#') {
                comment = true;
                break;
            }
        }
        if (comment) {
            KivSetError(interp, {"extra switch pattern with no body, this may be due to a "
                    "comment incorrectly placed outside of a switch body - see the \"switch\" "
                    "documentation"}, {"KIV", "OPERATION", "SWITCH", "BADARM", "COMMENT?"});
        } else {
            KivSetError(interp, {"extra switch pattern with no body"},
                    {"KIV", "OPERATION", "SWITCH", "BADARM"});
        }
        return fail();
    }
    // The last body has to be a real script. This bounds the search for the shared body further
    // down, and armc - 2 is a valid index because the count is even and not zero.
    if (StrEq(armv[armc - 1], "-")) {
        std::string message = "no body specified for pattern \""
                + std::string(Kiv_GetString(armv[armc - 2])) + "\"";
        KivSetError(interp, {message}, {"KIV", "OPERATION", "SWITCH", "BADARM", "FALLTHROUGH"});
        return fail();
    }

    int matched = -1;
    for (int j = 0; j < armc && matched < 0; j += 2) {
        // "default" is special only as the final pattern; in an earlier arm it is compared like
        // any other text. It is tested before the mode, so it is not treated as a glob or regular
        // expression.
        if (j == armc - 2 && StrEq(armv[j], "default")) {
            // No match took place, so the requested variables get empty values. They can be
            // non-null only in regexp mode, which the earlier check enforces.
            for (Kiv_Obj *varPtr : {matchVarPtr, indexVarPtr}) {
                if (varPtr != nullptr && Kiv_ObjSetVar2(interp, varPtr, nullptr, Kiv_NewObj(),
                        KIV_LEAVE_ERR_MSG) == nullptr) {
                    return fail();
                }
            }
            matched = j;
            break;
        }
        switch (mode) {
        case MODE_EXACT: {
            int l1, l2;
            const char *s1 = Kiv_GetStringFromObj(stringPtr, &l1);
            const char *s2 = Kiv_GetStringFromObj(armv[j], &l2);
            // With nocase both sides are folded and compared as strings. Otherwise unequal lengths
            // decide the case before any byte is compared, and memcmp also handles text with
            // embedded null bytes.
            if (nocase ? FoldCase(s1, l1) == FoldCase(s2, l2)
                    : (l1 == l2 && std::memcmp(s1, s2, static_cast<size_t>(l1)) == 0)) {
                matched = j;
            }
            break;
        }
        case MODE_GLOB:
            if (GlobMatchObj(stringPtr, armv[j], nocase)) {
                matched = j;
            }
            break;
        default:
            RegexpUnavailable(interp);
            return fail();
        }
    }
    // When no arm matches, the command succeeds with an empty result. No callback has been
    // registered on this path, so the list is released directly.
    if (matched < 0) {
        if (listPtr != nullptr) {
            Kiv_DecrRefCount(listPtr);
        }
        Kiv_ResetResult(interp);
        return KIV_OK;
    }
    // In "switch -glob abc a* - b x" the arms start at word 3, and a* matches at index 0. Body 1
    // is "-", so the loop moves on to 3, and the script is word 3 + 3 = 6, which is x.
    int body = matched + 1;
    while (StrEq(armv[body], "-")) {
        body += 2;
    }
    // The pattern that matched is kept for the error text, even when the body came from a later
    // arm.
    Kiv_Obj *patternPtr = armv[matched];
    Kiv_IncrRefCount(patternPtr);
    KivNRAddCallback(interp, SwitchBodyDone, patternPtr, listPtr, nullptr, nullptr);
    // A body inside the list is not a word of the command, so it is evaluated without a frame or
    // word number. In the other form the word number is known and passed along.
    if (listPtr != nullptr) {
        return KivNREvalObjEx(interp, armv[body], 0, nullptr, 0);
    }
    return EvalBody(interp, armv[body], firstArmWord + body);
}

extern "C" int KivNREvalObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "arg ?arg ...?");
        return KIV_ERROR;
    }
    // A single argument is evaluated in place as word 1, which keeps its source location and needs
    // no extra reference. Several arguments are joined into a new script that has no location, and
    // EvalDone releases it.
    if (objc == 2) {
        KivNRAddCallback(interp, EvalDone, nullptr, nullptr, nullptr, nullptr);
        return EvalBody(interp, objv[1], 1);
    }
    Kiv_Obj *scriptPtr = Kiv_ConcatObj(objc - 1, objv + 1);
    Kiv_IncrRefCount(scriptPtr);
    KivNRAddCallback(interp, EvalDone, scriptPtr, nullptr, nullptr, nullptr);
    return KivNREvalObjEx(interp, scriptPtr, 0, nullptr, 0);
}

extern "C" int KivSubstOptions(Kiv_Interp *interp, int numOpts, Kiv_Obj *const opts[],
        int *flagPtr) {
    static const char *const substOptions[] = {"-nobackslashes", "-nocommands",
        "-novariables", nullptr};
    // Parallel to substOptions: entry n holds the flag that option n switches off.
    static const int clearBits[] = {KIV_SUBST_BACKSLASHES, KIV_SUBST_COMMANDS,
        KIV_SUBST_VARIABLES};
    // Starts with all substitutions enabled and removes one for each switch, so repeating a switch
    // changes nothing. The caller's flags are written only after every option has been recognised.
    int flags = KIV_SUBST_ALL;
    for (int i = 0; i < numOpts; i++) {
        int index;
        if (Kiv_GetIndexFromObj(interp, opts[i], substOptions, "switch", 0, &index) != KIV_OK) {
            return KIV_ERROR;
        }
        flags &= ~clearBits[index];
    }
    *flagPtr = flags;
    return KIV_OK;
}

extern "C" int KivNRSubstObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv,
                "?-nobackslashes? ?-nocommands? ?-novariables? string");
        return KIV_ERROR;
    }
    int flags;
    // The words between the command name and the last one are the switches. The final word is
    // taken as the string even if it starts with '-'.
    if (KivSubstOptions(interp, objc - 2, objv + 1, &flags) != KIV_OK) {
        return KIV_ERROR;
    }
    return KivNRSubstObj(interp, objv[objc - 1], flags);
}

extern "C" int KivNRTimeObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2 || objc > 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "command ?count?");
        return KIV_ERROR;
    }
    int count = 1;
    if (objc == 3 && Kiv_GetIntFromObj(interp, objv[2], &count) != KIV_OK) {
        return KIV_ERROR;
    }
    auto *statePtr = static_cast<TimeState *>(Kiv_Alloc(sizeof(TimeState)));
    // Kiv_Alloc returns raw memory, so the object with its clock value is constructed in place
    // before the fields are assigned.
    new (statePtr) TimeState();
    statePtr->script = objv[1];
    statePtr->count = count;
    statePtr->done = 0;
    // The clock is read last, so argument parsing and allocation are not part of the measured
    // time. The scheduling between runs is.
    statePtr->start = std::chrono::steady_clock::now();
    return TimeNext(interp, statePtr);
}

extern "C" int KivNRCaseObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "string ?in? ?pattern body ...? ?default body?");
        return KIV_ERROR;
    }
    int i = 2;
    // The word "in" is optional. Since it is recognised purely by its text, it is skipped at this
    // position even when it was meant as a pattern.
    if (StrEq(objv[2], "in")) {
        i = 3;
    }
    int armc = objc - i;
    Kiv_Obj *const *armv = objv + i;
    Kiv_Obj *listPtr = nullptr;
    // A single remaining word is a list of all the arms, as in switch. In the other form listPtr
    // stays null and armv points straight into the command's words.
    if (armc == 1) {
        listPtr = KivListObjCopy(interp, objv[i]);
        if (listPtr == nullptr) {
            return KIV_ERROR;
        }
        Kiv_IncrRefCount(listPtr);
        Kiv_Obj **elemv;
        Kiv_ListObjGetElements(nullptr, listPtr, &armc, &elemv);
        armv = elemv;
    }
    auto release = [&]() {
        if (listPtr != nullptr) {
            Kiv_DecrRefCount(listPtr);
        }
    };
    // A count of zero passes this test. The search then finds nothing and the command returns an
    // empty result.
    if (armc % 2 != 0) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("extra case pattern with no body", -1));
        release();
        return KIV_ERROR;
    }
    int body = -1;
    int fallback = -1;
    for (int j = 0; j < armc && body < 0; j += 2) {
        const char *patList = Kiv_GetString(armv[j]);
        // The default arm is only remembered here, so a later arm can still match, wherever
        // "default" stands. If there are several, the last one examined is used. The word also
        // goes through the ordinary comparison, so the string "default" matches it directly.
        if (std::strcmp(patList, "default") == 0) {
            fallback = j;
        }
        // A pattern word without white space or a backslash is used whole as one glob pattern,
        // which avoids parsing it as a list. With such a character it is split, so {a* b*} selects
        // its body if either pattern matches.
        if (std::strpbrk(patList, " \t\n\r\v\f\\") == nullptr) {
            if (GlobMatchObj(objv[1], armv[j], false)) {
                body = j;
            }
            continue;
        }
        int patc;
        Kiv_Obj **patv;
        if (Kiv_ListObjGetElements(interp, armv[j], &patc, &patv) != KIV_OK) {
            release();
            return KIV_ERROR;
        }
        for (int k = 0; k < patc; k++) {
            if (GlobMatchObj(objv[1], patv[k], false)) {
                body = j;
                break;
            }
        }
    }
    // A real match takes precedence over the default arm. If neither exists, body stays negative
    // and the command ends with an empty result.
    if (body < 0) {
        body = fallback;
    }
    if (body < 0) {
        release();
        Kiv_ResetResult(interp);
        return KIV_OK;
    }
    Kiv_Obj *patListPtr = armv[body];
    Kiv_IncrRefCount(patListPtr);
    KivNRAddCallback(interp, CaseBodyDone, patListPtr, listPtr, nullptr, nullptr);
    if (listPtr != nullptr) {
        return KivNREvalObjEx(interp, armv[body + 1], 0, nullptr, 0);
    }
    // In "case x in a s1 x s2" the arms start at word i = 3 and x matches at index 2, so the
    // script is word 3 + 2 + 1 = 6, which is s2.
    return EvalBody(interp, armv[body + 1], i + body + 1);
}

// The plain command procedures run the non-recursive ones to completion.
#define KIV_NR_WRAPPER(name, nrName) \
    extern "C" int name(Kiv_ClientData clientData, Kiv_Interp *interp, int objc, \
            Kiv_Obj *const objv[]) { \
        return Kiv_NRCallObjProc(interp, nrName, clientData, objc, objv); \
    }
// Each line defines a procedure with the ordinary command signature that passes its arguments to
// Kiv_NRCallObjProc. Break, continue, throw and error have no entry because they evaluate no
// script and exist in one form only.
KIV_NR_WRAPPER(Kiv_IfObjCmd, KivNRIfObjCmd)
KIV_NR_WRAPPER(Kiv_WhileObjCmd, KivNRWhileObjCmd)
KIV_NR_WRAPPER(Kiv_ForObjCmd, KivNRForObjCmd)
KIV_NR_WRAPPER(Kiv_ForeachObjCmd, KivNRForeachCmd)
KIV_NR_WRAPPER(Kiv_LmapObjCmd, KivNRLmapCmd)
KIV_NR_WRAPPER(Kiv_CatchObjCmd, KivNRCatchObjCmd)
KIV_NR_WRAPPER(Kiv_TryObjCmd, KivNRTryObjCmd)
KIV_NR_WRAPPER(Kiv_SwitchObjCmd, KivNRSwitchObjCmd)
KIV_NR_WRAPPER(Kiv_EvalObjCmd, KivNREvalObjCmd)
KIV_NR_WRAPPER(Kiv_SubstObjCmd, KivNRSubstObjCmd)
KIV_NR_WRAPPER(Kiv_TimeObjCmd, KivNRTimeObjCmd)
KIV_NR_WRAPPER(Kiv_CaseObjCmd, KivNRCaseObjCmd)
#undef KIV_NR_WRAPPER

extern "C" void KivFreeLoopRecords(Interp *iPtr) {
    // Only parked records are on this list; a loop that is still running holds its own. Their
    // boolPtr was released when they were parked, so the memory is all that is left to free.
    auto *recPtr = static_cast<LoopRecord *>(iPtr->freeLoopRecords);
    while (recPtr != nullptr) {
        // The link is read before the record that contains it is freed.
        LoopRecord *nextPtr = recPtr->nextFree;
        Kiv_Free(recPtr);
        recPtr = nextPtr;
    }
    // Leaves an empty, consistent list, so a later loop would simply allocate a new record.
    iPtr->freeLoopRecords = nullptr;
    iPtr->numFreeLoopRecords = 0;
}
