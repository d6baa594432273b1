// Compile operations of the control-flow commands (if, while, for,
// foreach, lmap, break, continue, catch, error, throw, switch, subst), the
// subst template compiler with its "substcode" cache, and the context
// lines that inline-compiled bodies add to the error information so that
// compiled and invoked commands report errors alike.

#include "kivInt.h"
#include "kivCompCmds.h"
#include "kivCompile.h"
#include "kivCtrlInt.h"
#include "kivEvalInt.h"
#include "kivExprInt.h"
#include "kivParseInt.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------

std::vector<Kiv_Token *> WordTokens(Kiv_Parse *parsePtr) {
    // Entry i is word i of the command, with the command name at 0. The entries point into the
    // parse's own token array, so they must not be used once that parse is freed. Words take a
    // varying number of tokens, hence the walk with KivTokenAfter instead of plain indexing.
    std::vector<Kiv_Token *> words(static_cast<size_t>(parsePtr->wordCount));
    Kiv_Token *tokenPtr = parsePtr->tokens;
    for (int i = 0; i < parsePtr->wordCount; i++, tokenPtr = KivTokenAfter(tokenPtr)) {
        words[static_cast<size_t>(i)] = tokenPtr;
    }
    return words;
}

// A simple word has no substitutions, which is what makes wordPtr[1].start and wordPtr[1].size its
// whole text, readable at compile time.
inline bool IsLiteral(const Kiv_Token *wordPtr) {
    return wordPtr->kind == KIV_TOKEN_SIMPLE_WORD;
}

// The text of a literal word.
inline std::string LiteralText(const Kiv_Token *wordPtr) {
    return std::string(wordPtr[1].start, static_cast<size_t>(wordPtr[1].size));
}

// The sizes are compared first, so memcmp stays inside both texts and a prefix such as "the" is
// not taken for "then".
inline bool LiteralIs(const Kiv_Token *wordPtr, const char *text) {
    return IsLiteral(wordPtr) && static_cast<size_t>(wordPtr[1].size) == std::strlen(text)
            && std::memcmp(wordPtr[1].start, text, static_cast<size_t>(wordPtr[1].size)) == 0;
}

int CountNewlines(const char *from, const char *to) {
    int n = 0;
    // The range is half open: a newline at to itself is not counted, and the result is 0 when from
    // is not below to.
    for (const char *p = from; p < to; p++) {
        n += (*p == '\n');
    }
    return n;
}

// The source line of a word: the command's first word is on the
// environment's current line when the compile operation is called.
inline int WordLine(Kiv_Parse *parsePtr, const Kiv_Token *wordPtr, CompileEnv *envPtr) {
    return envPtr->line + CountNewlines(parsePtr->tokens->start, wordPtr->start);
}

// Compiles a script word inline (or through evalStk when it is not a
// literal), with the line numbers of its commands.
void CompileBody(Kiv_Interp *interp, Kiv_Parse *parsePtr, Kiv_Token *wordPtr,
        CompileEnv *envPtr) {
    // The line must be restored below: WordLine adds to envPtr->line, so the next word of the same
    // command would otherwise count the same newlines twice.
    int savedLine = envPtr->line;
    envPtr->line = WordLine(parsePtr, wordPtr, envPtr);
    KivCompileCmdWord(interp, wordPtr + 1, wordPtr->componentCount, envPtr);
    envPtr->line = savedLine;
}

void CompileCondition(Kiv_Interp *interp, Kiv_Parse *parsePtr, Kiv_Token *wordPtr,
        CompileEnv *envPtr) {
    // Same line handling as CompileBody, but the word is compiled as an expression. It leaves one
    // value, which the caller's conditional jump consumes.
    int savedLine = envPtr->line;
    envPtr->line = WordLine(parsePtr, wordPtr, envPtr);
    KivCompileExprWords(interp, wordPtr, 1, envPtr);
    envPtr->line = savedLine;
}

// A condition whose value is known now: a decimal integer, possibly in
// white space.  1 true, 0 false, -1 not known.
int ConstantCondition(const Kiv_Token *wordPtr) {
    // Reads the token after the word directly, so the caller must have checked that the word is
    // literal.
    const char *p = wordPtr[1].start;
    const char *end = p + wordPtr[1].size;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n')) {
        p++;
    }
    while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n')) {
        end--;
    }
    // Blank text, or more than 18 characters after trimming, is left to the run-time expression
    // code, which handles errors and large values.
    if (p == end || end - p > 18) {
        return -1;
    }
    bool nonZero = false;
    for (const char *q = p; q < end; q++) {
        if (*q < '0' || *q > '9') {
            return -1;
        }
        // A single nonzero digit is enough: " 10 " ends as 1 and "0" as 0, while "00" is sent to
        // run time by the check that follows.
        nonZero = nonZero || *q != '0';
    }
    // A leading zero would read as an octal prefix: keep it to run time.
    if (end - p > 1 && *p == '0') {
        return -1;
    }
    return nonZero ? 1 : 0;
}

// Four-byte jumps: emitted with a zero distance and patched later.
inline int EmitJump(int op, CompileEnv *envPtr) {
    // The result is an offset into the code and not a pointer, so it stays usable while more code
    // is emitted; PatchJump adds it to codeStart at the time of patching.
    int offset = KivCurrCodeOffset(envPtr);
    KivEmitInstInt4(op, 0, envPtr);
    return offset;
}
inline void PatchJump(CompileEnv *envPtr, int jumpOffset, int target) {
    // Distances count from the jump's own opcode, and the operand begins one byte after it. A jump
    // at offset 100 to target 130 gets 30 stored in bytes 101 to 104.
    KivStoreInt4AtPtr(target - jumpOffset, envPtr->codeStart + jumpOffset + 1);
}
inline void PatchJumpToHere(CompileEnv *envPtr, int jumpOffset) {
    PatchJump(envPtr, jumpOffset, KivCurrCodeOffset(envPtr));
}
inline void EmitJumpTo(int op, int target, CompileEnv *envPtr) {
    // For targets already known, such as a loop top. The offset is read before the instruction is
    // emitted, so the distance again counts from the opcode: a jump at 75 to 40 gets -35.
    KivEmitInstInt4(op, target - KivCurrCodeOffset(envPtr), envPtr);
}

// The end of a choice between bodies: every branch's jump comes here,
// where one value is on the stack.
void JoinBranches(CompileEnv *envPtr, const std::vector<int> &endJumps, int depth) {
    for (int jump : endJumps) {
        PatchJumpToHere(envPtr, jump);
    }
    // The branches were emitted one after another, but just one of them runs. The counter is
    // therefore set to the depth before the choice plus the one value, whatever the last emitted
    // branch left in it.
    envPtr->currStackDepth = depth + 1;
}

inline void PushEmpty(CompileEnv *envPtr) {
    KivPushLiteralBytes(envPtr, "", 0);
}

inline void PushText(CompileEnv *envPtr, const std::string &text) {
    KivPushLiteralBytes(envPtr, text.data(), static_cast<int>(text.size()));
}

// Joins the top n values with concat1 (in batches of at most 255).
void EmitConcatN(int n, CompileEnv *envPtr) {
    // The operand is one byte, which sets the limit. Joining 255 values leaves one, so the count
    // drops by 254: 300 values become 46 after the first round, and a second instruction joins
    // those.
    while (n > 255) {
        KivEmitInstInt1(INST_CONCAT_1, 255, envPtr);
        n -= 254;
    }
    // A single value is its own result, so n of 1 or 0 emits nothing.
    if (n > 1) {
        KivEmitInstInt1(INST_CONCAT_1, n, envPtr);
    }
}

// ---------------------------------------------------------------------
// if: the clause structure
// ---------------------------------------------------------------------

struct IfClause {
    int cond;                  // word of the condition
    int body;                  // word of the body
};

// Parses the clauses of an if command from its literal words; false when
// the syntax is incomplete (the command is then invoked and reports it).
bool IfClauses(const std::vector<Kiv_Token *> &words, std::vector<IfClause> *clausesPtr,
        int *elsePtr) {
    int n = static_cast<int>(words.size());
    *elsePtr = -1;
    // Each round takes a condition, an optional "then" and a body. For "if a b elseif c d e" the
    // clauses are {1,2} and {4,5}, and word 6 becomes the else body.
    for (int i = 1;;) {
        if (i >= n) {
            return false;
        }
        int cond = i++;
        if (i < n && LiteralIs(words[static_cast<size_t>(i)], "then")) {
            i++;
        }
        if (i >= n) {
            return false;
        }
        // i moves past the body here, so the checks that follow look at the word after it. Running
        // out of words at this point is a complete command without an else part.
        clausesPtr->push_back({cond, i++});
        if (i >= n) {
            return true;
        }
        if (LiteralIs(words[static_cast<size_t>(i)], "elseif")) {
            i++;
            continue;
        }
        // The keyword may be left out, as in "if a b c", but when it is present a body must follow
        // it.
        if (LiteralIs(words[static_cast<size_t>(i)], "else")) {
            i++;
            if (i >= n) {
                return false;
            }
        }
        // The else body has to be the last word; trailing words make the command fall back to
        // invocation.
        if (i != n - 1) {
            return false;
        }
        *elsePtr = i;
        return true;
    }
}

// ---------------------------------------------------------------------
// foreach and lmap
// ---------------------------------------------------------------------

int CompileEachloop(Kiv_Interp *interp, Kiv_Parse *parsePtr, CompileEnv *envPtr,
        bool collect) {
    int numWords = parsePtr->wordCount;
    // The count is the command, a pair of words for each list, and the body, so it must be even
    // and at least 4. The loop state lives in local slots, so code outside a procedure is
    // declined.
    if (envPtr->procPtr == nullptr || numWords < 4 || (numWords % 2) != 0) {
        return KIV_ERROR;
    }
    std::vector<Kiv_Token *> words = WordTokens(parsePtr);
    Kiv_Token *bodyPtr = words[static_cast<size_t>(numWords - 1)];
    if (!IsLiteral(bodyPtr)) {
        return KIV_ERROR;
    }
    int numLists = (numWords - 2) / 2;
    // Every variable list literal, non-empty, of plain local scalar names.
    std::vector<std::vector<std::string>> varNames(static_cast<size_t>(numLists));
    // This pass checks and copies names without reserving slots or emitting code, so declining
    // part way leaves the environment as it was.
    for (int l = 0; l < numLists; l++) {
        Kiv_Token *varListPtr = words[static_cast<size_t>(1 + 2 * l)];
        if (!IsLiteral(varListPtr)) {
            return KIV_ERROR;
        }
        Kiv_Obj *listPtr = Kiv_NewStringObj(varListPtr[1].start, varListPtr[1].size);
        Kiv_IncrRefCount(listPtr);
        int varc;
        Kiv_Obj **varv;
        // An empty variable list is declined along with a malformed one; the invoked command then
        // handles it.
        bool ok = Kiv_ListObjGetElements(nullptr, listPtr, &varc, &varv) == KIV_OK && varc > 0;
        for (int v = 0; ok && v < varc; v++) {
            int length;
            const char *name = Kiv_GetStringFromObj(varv[v], &length);
            if (!KivIsLocalScalar(name, length)) {
                ok = false;
                break;
            }
            // The name is copied because listPtr, which owns the text, is released before the
            // slots are assigned.
            varNames[static_cast<size_t>(l)].emplace_back(name, static_cast<size_t>(length));
        }
        Kiv_DecrRefCount(listPtr);
        if (!ok) {
            return KIV_ERROR;
        }
    }

    // Slots: the loop variables, then the consecutive list temporaries,
    // the loop counter and (lmap) the collected results.
    size_t infoSize = offsetof(ForeachInfo, varLists)
            + sizeof(ForeachVarList *) * static_cast<size_t>(numLists);
    // The struct ends in an array sized by the number of lists, so the allocation is the array's
    // offset plus one pointer for each list. The variable lists below are sized the same way with
    // ints.
    auto *infoPtr = static_cast<ForeachInfo *>(Kiv_Alloc(static_cast<unsigned>(infoSize)));
    infoPtr->numLists = numLists;
    for (int l = 0; l < numLists; l++) {
        const auto &names = varNames[static_cast<size_t>(l)];
        int varc = static_cast<int>(names.size());
        size_t listSize = offsetof(ForeachVarList, varIndexes)
                + sizeof(int) * static_cast<size_t>(varc);
        auto *varListPtr = static_cast<ForeachVarList *>(
                Kiv_Alloc(static_cast<unsigned>(listSize)));
        varListPtr->numVars = varc;
        for (int v = 0; v < varc; v++) {
            const std::string &name = names[static_cast<size_t>(v)];
            varListPtr->varIndexes[v] = KivFindCompiledLocal(name.data(),
                    static_cast<int>(name.size()), 1, envPtr);
        }
        infoPtr->varLists[l] = varListPtr;
    }
    // Each nameless request adds a slot, so asking once for each list in a row gives consecutive
    // numbers. Only the first is recorded; list l is found at firstValueTemp + l, which breaks if
    // another slot is requested in between.
    infoPtr->firstValueTemp = KivFindCompiledLocal(nullptr, 0, 1, envPtr);
    for (int l = 1; l < numLists; l++) {
        KivFindCompiledLocal(nullptr, 0, 1, envPtr);
    }
    infoPtr->loopCtTemp = KivFindCompiledLocal(nullptr, 0, 1, envPtr);
    // The collecting slot exists for lmap alone; for foreach the -1 is never used, as each use
    // sits behind the same collect test.
    int resultTemp = collect ? KivFindCompiledLocal(nullptr, 0, 1, envPtr) : -1;
    // Both foreach instructions carry this index, so the start and the step work from one shared
    // description of slots and lists.
    int infoIndex = KivCreateAuxData(infoPtr, &kivForeachInfoType, envPtr);

    // The value lists, each checked to be a list before the loop starts.
    for (int l = 0; l < numLists; l++) {
        Kiv_Token *valuesPtr = words[static_cast<size_t>(2 + 2 * l)];
        int savedLine = envPtr->line;
        envPtr->line = WordLine(parsePtr, valuesPtr, envPtr);
        KivCompileWord(interp, valuesPtr, envPtr);
        envPtr->line = savedLine;
        // The store leaves the value on the stack, where INST_LIST_LENGTH turns it into a length
        // that is thrown away. The length serves just to raise an error for a value that is not a
        // list.
        KivEmitInstInt4(INST_STORE_SCALAR_4, infoPtr->firstValueTemp + l, envPtr);
        KivEmitOpcode(INST_LIST_LENGTH, envPtr);
        KivEmitOpcode(INST_POP, envPtr);
    }
    // The slot outlives one run of the command. Without this reset an lmap inside another loop
    // would append to the results of its previous run.
    if (collect) {
        PushEmpty(envPtr);
        KivEmitInstInt4(INST_STORE_SCALAR_4, resultTemp, envPtr);
        KivEmitOpcode(INST_POP, envPtr);
    }
    KivEmitInstInt4(INST_FOREACH_START_4, infoIndex, envPtr);

    int range = KivCreateExceptRange(LOOP_EXCEPTION_RANGE, envPtr);
    int loopTop = KivCurrCodeOffset(envPtr);
    // continue lands on the step itself, past the append and the pop, so for lmap an iteration
    // ended by continue contributes no element.
    KivExceptionRangeTarget(envPtr, range, INST_CONTINUE);
    KivEmitInstInt4(INST_FOREACH_STEP_4, infoIndex, envPtr);
    int exitJump = EmitJump(INST_JUMP_FALSE_4, envPtr);
    // The protected range starts after the step and its exit jump, so it covers the body's code
    // and nothing else of the loop.
    KivExceptionRangeStarts(envPtr, range);
    CompileBody(interp, parsePtr, bodyPtr, envPtr);
    KivExceptionRangeEnds(envPtr, range);
    if (collect) {
        // The append takes the body's value and leaves one in its place, so the pop after it
        // serves both commands.
        KivEmitInstInt4(INST_LAPPEND_SCALAR_4, resultTemp, envPtr);
    }
    KivEmitOpcode(INST_POP, envPtr);
    EmitJumpTo(INST_JUMP_4, loopTop, envPtr);
    // Running out of elements and break meet at this offset with nothing of the loop left on the
    // stack. An lmap ended by break therefore still returns what it collected so far.
    PatchJumpToHere(envPtr, exitJump);
    KivExceptionRangeTarget(envPtr, range, INST_BREAK);
    KivFinalizeLoopExceptionRange(envPtr, range);
    if (collect) {
        KivEmitInstInt4(INST_LOAD_SCALAR_4, resultTemp, envPtr);
    } else {
        PushEmpty(envPtr);
    }
    return KIV_OK;
}

// break and continue: a jump to the loop's target when a loop range of
// this code holds the command, else a run-time exception.
int CompileBreakContinue(Kiv_Parse *parsePtr, CompileEnv *envPtr, int code) {
    if (parsePtr->wordCount != 1) {
        return KIV_ERROR;
    }
    ExceptionAux *auxPtr = nullptr;
    // The innermost range decides. If that is a catch range, no jump is made even when a loop
    // encloses it, because the catch has to see the completion code first.
    ExceptionRange *rangePtr = KivGetInnermostExceptionRange(envPtr, code, &auxPtr);
    if (rangePtr != nullptr && rangePtr->type == LOOP_EXCEPTION_RANGE) {
        // Values pushed since the loop began, such as the finished words of an outer command, are
        // removed first; the target expects the loop's own depth.
        KivCleanupStackForBreakContinue(envPtr, auxPtr);
        if (code == KIV_BREAK) {
            KivAddLoopBreakFixup(envPtr, auxPtr);
        } else {
            KivAddLoopContinueFixup(envPtr, auxPtr);
        }
        // Never reached: the command's value for the accounting.
        KivAdjustStackDepth(1, envPtr);
        return KIV_OK;
    }
    // INST_RETURN_IMM works on a result and an options value, both empty here. Its operands are
    // the completion code and level 0, so the code takes effect at this very command.
    PushEmpty(envPtr);
    PushEmpty(envPtr);
    KivEmitInst2(INST_RETURN_IMM, code, 4, 0, 4, envPtr);
    return KIV_OK;
}

// ---------------------------------------------------------------------
// switch
// ---------------------------------------------------------------------

struct SwitchArmText {
    const char *patStart;      // verbatim pattern text in the source
    int patSize;
    const char *bodyStart;     // verbatim body text in the source
    int bodySize;
    int bodyLine;
};

// The arms of a switch in the single-list form: every element must be
// verbatim source text (no backslash sequences to collapse).
bool ListArms(const Kiv_Token *listWordPtr, int listLine, std::vector<SwitchArmText> *armsPtr) {
    // The arm texts are pointers into the list word, not copies, so they live as long as the
    // source text does.
    const char *p = listWordPtr[1].start;
    const char *end = p + listWordPtr[1].size;
    std::vector<std::pair<const char *, int>> elems;
    while (p < end) {
        const char *elemStart, *next;
        int size, literal;
        // The null interpreter keeps a malformed list from leaving a message. An element whose
        // literal flag is off differs from its source bytes, so one such element makes the whole
        // list unusable here.
        if (KivFindElement(nullptr, p, static_cast<int>(end - p), &elemStart, &next, &size,
                &literal) != KIV_OK || !literal) {
            return false;
        }
        // White space after the last element yields a start at the end of the text; without this
        // test it would count as an extra empty element.
        if (elemStart >= end) {
            break;
        }
        elems.emplace_back(elemStart, size);
        p = next;
    }
    // Patterns and bodies come in pairs, and at least one pair is required, so on success the
    // caller always has a last arm to look at.
    if (elems.size() < 2 || elems.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < elems.size(); i += 2) {
        armsPtr->push_back({elems[i].first, elems[i].second, elems[i + 1].first,
            elems[i + 1].second,
            listLine + CountNewlines(listWordPtr[1].start, elems[i + 1].first)});
    }
    return true;
}

// ---------------------------------------------------------------------
// subst templates
// ---------------------------------------------------------------------

// The catch target of a range: the stack back at depth, then the
// options, the result and the code of the exceptional completion.
void CaptureOutcome(CompileEnv *envPtr, int range, int depth) {
    // This code is reached from inside the range and not from the instruction before it, so the
    // counter left by the preceding code means nothing here and is replaced.
    envPtr->currStackDepth = depth;
    KivExceptionRangeTarget(envPtr, range, INST_BEGIN_CATCH_4);
    // Users of this sequence rely on its order, with the options lowest and the code on top. All
    // three are read before INST_END_CATCH closes the catch they describe.
    KivEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
    KivEmitOpcode(INST_PUSH_RESULT, envPtr);
    KivEmitOpcode(INST_PUSH_RETURN_CODE, envPtr);
    KivEmitOpcode(INST_END_CATCH, envPtr);
}

bool HasCommandToken(const Kiv_Token *tokenPtr) {
    // Looks at the components, not at the token itself: for a variable token these include the
    // parts of its array index.
    for (int i = 1; i <= tokenPtr->componentCount; i++) {
        if (tokenPtr[i].kind == KIV_TOKEN_COMMAND) {
            return true;
        }
    }
    return false;
}

// Compiles one command substitution (or variable substitution with one
// in its index) inside a catch range and dispatches on its completion
// code.  The prefix (one value) is on the stack; afterwards the prefix
// joined with the substitution's value is.  breakJump is the shared jump
// that break takes back to.
void CompileGuardedSubst(Kiv_Interp *interp, Kiv_Token *tokenPtr, int line, int breakJump,
        CompileEnv *envPtr) {
    // The depth counts the prefix, so the catch target keeps it and drops whatever the
    // substitution had pushed by the time it failed.
    int depth = envPtr->currStackDepth;
    int range = KivCreateExceptRange(CATCH_EXCEPTION_RANGE, envPtr);
    KivEmitInstInt4(INST_BEGIN_CATCH_4, range, envPtr);
    KivExceptionRangeStarts(envPtr, range);
    int savedLine = envPtr->line;
    envPtr->line = line;
    if (tokenPtr->kind == KIV_TOKEN_COMMAND) {
        // The token spans the brackets, so one byte is taken off each end: "[cmd]" with size 5
        // starts at +1 and has size 3.
        KivCompileScript(interp, tokenPtr->start + 1, tokenPtr->size - 2, envPtr);
    } else {
        KivCompileVarSubst(interp, tokenPtr, envPtr);
    }
    envPtr->line = savedLine;
    KivExceptionRangeEnds(envPtr, range);
    // Normal completion: the prefix and the value are on the stack, which is the state the join
    // expects, so the dispatch is skipped.
    KivEmitOpcode(INST_END_CATCH, envPtr);
    int okJump = EmitJump(INST_JUMP_4, envPtr);

    // Any other completion: options, result and code.
    CaptureOutcome(envPtr, range, depth);
    int branch = KivCurrCodeOffset(envPtr);
    KivEmitOpcode(INST_RETURN_CODE_BRANCH, envPtr);
    // Slots at branch + 2c - 1: error, return, break, continue; others at
    // branch + 9.
    int slots[4];
    for (int &slot : slots) {
        slot = KivCurrCodeOffset(envPtr);
        // The jumps have to be the two-byte form because the branch instruction steps through the
        // slots in twos. Opcode and four slots make 9 bytes, which the check after the loop
        // confirms.
        KivEmitInstInt1(INST_JUMP_1, 0, envPtr);
    }
    if (KivCurrCodeOffset(envPtr) != branch + 9) {
        Kiv_Panic("KivCompileSubstCmd: bad other jump distance %d",
                KivCurrCodeOffset(envPtr) - branch);
    }
    // return and other codes: the result is the substitution's value.
    envPtr->currStackDepth = depth + 2;   // prefix, options, result
    // This block must follow the slots directly: codes above 4 arrive at branch + 9 without a
    // jump, and the slot for return is pointed at the same place.
    int other = KivCurrCodeOffset(envPtr);
    // The result is on top and the options below it. Swapping them lets one pop discard the
    // options and leaves the prefix and the result for the join.
    KivEmitInstInt4(INST_REVERSE, 2, envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    int otherJump = EmitJump(INST_JUMP_4, envPtr);

    // error: raised again with its options.
    envPtr->currStackDepth = depth + 2;
    int errorCode = KivCurrCodeOffset(envPtr);
    // INST_RETURN_STK wants the options on top of the result, the opposite of the captured order,
    // hence the swap.
    KivEmitInstInt4(INST_REVERSE, 2, envPtr);
    KivEmitOpcode(INST_RETURN_STK, envPtr);

    envPtr->currStackDepth = depth + 2;
    int breakCode = KivCurrCodeOffset(envPtr);
    // Result and options are dropped, leaving the prefix alone, which is the value of the template
    // up to the break. The jump goes back to a shared one, since the end of the template is not
    // known yet.
    KivEmitOpcode(INST_POP, envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    EmitJumpTo(INST_JUMP_4, breakJump, envPtr);

    envPtr->currStackDepth = depth + 2;
    int continueCode = KivCurrCodeOffset(envPtr);
    // continue also leaves the bare prefix, but goes on behind the concatenation, so this
    // substitution adds nothing and the rest of the template is still processed.
    KivEmitOpcode(INST_POP, envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    int continueJump = EmitJump(INST_JUMP_4, envPtr);

    // The join: prefix and value.
    envPtr->currStackDepth = depth + 1;
    PatchJumpToHere(envPtr, okJump);
    PatchJumpToHere(envPtr, otherJump);
    const int targets[4] = {errorCode, other, breakCode, continueCode};
    for (int i = 0; i < 4; i++) {
        // Distances count from each slot's own opcode. With 1-byte opcodes and 4-byte operands the
        // blocks take 11, 6 and 7 bytes, so error is 19 away from its slot, return 6, break 21 and
        // continue 26, all within the signed byte.
        int distance = targets[i] - slots[i];
        if (distance > 127) {
            Kiv_Panic("KivCompileSubstCmd: bad return jump distance %d", distance);
        }
        KivStoreInt1AtPtr(distance, envPtr->codeStart + slots[i] + 1);
    }
    KivEmitInstInt1(INST_CONCAT_1, 2, envPtr);
    // Patched after the concatenation was emitted: on this path there is just one value, so
    // joining two would eat into the stack below.
    PatchJumpToHere(envPtr, continueJump);
}

// ---------------------------------------------------------------------
// The context lines of compiled bodies
// ---------------------------------------------------------------------

// The text of a word as a string (literal words only).
inline bool WordIsText(const Kiv_Token *wordPtr, const char *text) {
    return LiteralIs(wordPtr, text);
}

// Whether the if word w is a then-body (1), the else body (2) or neither.
int IfWordRole(const std::vector<Kiv_Token *> &words, int w) {
    std::vector<IfClause> clauses;
    int elseWord;
    // Uses the parser of the compile operation, so the roles agree with the code that was
    // compiled; words it cannot make sense of have no role.
    if (!IfClauses(words, &clauses, &elseWord)) {
        return 0;
    }
    for (const IfClause &c : clauses) {
        if (c.body == w) {
            return 1;
        }
    }
    return (w == elseWord) ? 2 : 0;
}

bool IsPrefixOf(const Kiv_Token *wordPtr, const char *keyword) {
    // Accepts abbreviations, so "f" counts as "finally". The empty word is excluded, as it would
    // be a prefix of everything.
    if (!IsLiteral(wordPtr) || wordPtr[1].size == 0
            || static_cast<size_t>(wordPtr[1].size) > std::strlen(keyword)) {
        return false;
    }
    return std::memcmp(wordPtr[1].start, keyword, static_cast<size_t>(wordPtr[1].size)) == 0;
}

// The "what" of a try script word, or empty.
std::string TryWordRole(const std::vector<Kiv_Token *> &words, int w) {
    // The name is taken as written in the source, including any qualifier.
    std::string name = LiteralText(words[0]);
    if (w == 1) {
        return "\"" + name + "\" body";
    }
    int n = static_cast<int>(words.size());
    for (int i = 2; i < n; ) {
        const Kiv_Token *wordPtr = words[static_cast<size_t>(i)];
        if (IsPrefixOf(wordPtr, "finally")) {
            // Nothing can follow the finally script, so the search ends here whether or not w is
            // that script.
            return (w == i + 1) ? "\"" + name + " ... finally\" body" : "";
        }
        bool on = IsPrefixOf(wordPtr, "on");
        if (!on && !IsPrefixOf(wordPtr, "trap")) {
            return "";
        }
        // A handler is four words: kind, code or pattern, variables and script. In "try b on ok {}
        // s" the kind is word 2 and the script word 5, which is i + 3.
        if (w == i + 3) {
            return "\"" + name + " ... " + (on ? "on" : "trap") + "\" handler";
        }
        i += 4;
    }
    return "";
}

// The switch arm holding the source position, as "\"pattern\" arm" with
// the start of its body in *bodyStartPtr; empty when none.
std::string SwitchArmRole(const std::vector<Kiv_Token *> &words, int w, const char *pos,
        const char **bodyStartPtr) {
    // Repeats the option scan of the compile operation to find the value word. i ends on that
    // word, with the arms after it.
    int n = static_cast<int>(words.size());
    int i = 1;
    for (; i < n - 2 && IsLiteral(words[static_cast<size_t>(i)])
            && words[static_cast<size_t>(i)][1].start[0] == '-'; i++) {
        if (WordIsText(words[static_cast<size_t>(i)], "--")) {
            i++;
            break;
        }
    }
    const char *patStart = nullptr;
    int patSize = 0;
    // One word is left after the value, so all the arms sit in one list. The word number cannot
    // tell them apart, and the position of the failing command selects the arm.
    if (n - i == 2) {
        if (w != i + 1) {
            return "";
        }
        std::vector<SwitchArmText> arms;
        if (!ListArms(words[static_cast<size_t>(w)], 0, &arms)) {
            return "";
        }
        for (const SwitchArmText &arm : arms) {
            // Positions between bodies, or inside a pattern, match no arm and leave the role
            // empty.
            if (pos >= arm.bodyStart && pos < arm.bodyStart + arm.bodySize) {
                patStart = arm.patStart;
                patSize = arm.patSize;
                *bodyStartPtr = arm.bodyStart;
                break;
            }
        }
    } else if (w > i + 1 && (w - i) % 2 == 0) {
        // With separate words, patterns are at i+1, i+3 and so on, and bodies at i+2, i+4 and so
        // on. An even distance from i thus means a body, whose pattern is the word before it.
        const Kiv_Token *patPtr = words[static_cast<size_t>(w - 1)];
        patStart = patPtr[1].start;
        patSize = patPtr[1].size;
        *bodyStartPtr = words[static_cast<size_t>(w)][1].start;
    }
    if (patStart == nullptr) {
        return "";
    }
    // Long patterns are shortened for the message, and the dots are added only when something was
    // cut off.
    int cut = KivUtfCutLength(patStart, patSize, 50);
    return "\"" + std::string(patStart, static_cast<size_t>(cut)) + (cut < patSize ? "..." : "")
            + "\" arm";
}

// The command name of a word, without a leading global qualifier.
std::string CommandName(const Kiv_Token *wordPtr) {
    std::string name = LiteralText(wordPtr);
    // Only the leading "::" goes, so "::if" becomes "if" while "ns::if" stays as it is and matches
    // none of the known names.
    if (name.compare(0, 2, "::") == 0) {
        name.erase(0, 2);
    }
    return name;
}

}  // namespace

// ---------------------------------------------------------------------
// Compile operations
// ---------------------------------------------------------------------

extern "C" int KivCompileIfCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    std::vector<Kiv_Token *> words = WordTokens(parsePtr);
    // Everything is checked before the first instruction is emitted, so declining never leaves
    // half of an if in the code.
    for (size_t i = 1; i < words.size(); i++) {
        if (!IsLiteral(words[i])) {
            return KIV_ERROR;
        }
    }
    std::vector<IfClause> clauses;
    int elseWord;
    if (!IfClauses(words, &clauses, &elseWord)) {
        return KIV_ERROR;
    }
    // Every branch starts from this depth, whatever the branch emitted before it left in the
    // counter.
    int depth = envPtr->currStackDepth;
    std::vector<int> endJumps;
    bool chosen = false;
    for (const IfClause &clause : clauses) {
        Kiv_Token *condPtr = words[static_cast<size_t>(clause.cond)];
        int constant = ConstantCondition(condPtr);
        // A condition known to be false can never select its body, so neither is compiled. "if 0 a
        // else b" comes down to the code of b.
        if (constant == 0) {
            continue;
        }
        // Stays -1 for a condition known to be true. That path leaves the loop below before the
        // jump would be patched.
        int falseJump = -1;
        if (constant < 0) {
            CompileCondition(interp, parsePtr, condPtr, envPtr);
            falseJump = EmitJump(INST_JUMP_FALSE_4, envPtr);
        }
        CompileBody(interp, parsePtr, words[static_cast<size_t>(clause.body)], envPtr);
        // Later clauses can no longer be reached, so they are dropped. This body needs no end
        // jump, as it runs straight into the join.
        if (constant > 0) {
            chosen = true;
            break;
        }
        endJumps.push_back(EmitJump(INST_JUMP_4, envPtr));
        // The next clause is reached by the false jump, without this body's value on the stack, so
        // the counter goes back before more code is emitted.
        envPtr->currStackDepth = depth;
        PatchJumpToHere(envPtr, falseJump);
    }
    if (!chosen) {
        if (elseWord >= 0) {
            CompileBody(interp, parsePtr, words[static_cast<size_t>(elseWord)], envPtr);
        } else {
            // An if without an else still has to produce a value when no condition holds, since
            // all paths must leave exactly one.
            PushEmpty(envPtr);
        }
    }
    JoinBranches(envPtr, endJumps, depth);
    return KIV_OK;
}

extern "C" int KivCompileWhileCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 3) {
        return KIV_ERROR;
    }
    std::vector<Kiv_Token *> words = WordTokens(parsePtr);
    Kiv_Token *testPtr = words[1];
    Kiv_Token *bodyPtr = words[2];
    if (!IsLiteral(testPtr) || !IsLiteral(bodyPtr)) {
        return KIV_ERROR;
    }
    int constant = ConstantCondition(testPtr);
    // The body can never run, so the loop is just its empty result.
    if (constant == 0) {
        PushEmpty(envPtr);
        return KIV_OK;
    }
    // The test is placed after the body, so each round needs one conditional jump; this jump
    // enters the loop at the test. With a constant true condition there is no test and the code
    // begins with the body.
    int testJump = (constant < 0) ? EmitJump(INST_JUMP_4, envPtr) : -1;
    int range = KivCreateExceptRange(LOOP_EXCEPTION_RANGE, envPtr);
    int bodyStart = KivCurrCodeOffset(envPtr);
    // The range holds the body alone, so a break raised by a command within the condition is not
    // taken by this loop.
    KivExceptionRangeStarts(envPtr, range);
    CompileBody(interp, parsePtr, bodyPtr, envPtr);
    KivExceptionRangeEnds(envPtr, range);
    KivEmitOpcode(INST_POP, envPtr);
    // The target comes after the pop: a body cut short by continue left no value to discard. It
    // falls on the test, or on the jump back when the condition is constant.
    KivExceptionRangeTarget(envPtr, range, INST_CONTINUE);
    if (constant > 0) {
        EmitJumpTo(INST_JUMP_4, bodyStart, envPtr);
    } else {
        PatchJumpToHere(envPtr, testJump);
        CompileCondition(interp, parsePtr, testPtr, envPtr);
        EmitJumpTo(INST_JUMP_TRUE_4, bodyStart, envPtr);
    }
    // break and a false test arrive at the same depth, so the single empty result below serves
    // both.
    KivExceptionRangeTarget(envPtr, range, INST_BREAK);
    KivFinalizeLoopExceptionRange(envPtr, range);
    PushEmpty(envPtr);
    return KIV_OK;
}

extern "C" int KivCompileForCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 5) {
        return KIV_ERROR;
    }
    std::vector<Kiv_Token *> words = WordTokens(parsePtr);
    for (int i = 1; i <= 4; i++) {
        if (!IsLiteral(words[static_cast<size_t>(i)])) {
            return KIV_ERROR;
        }
    }
    // The initial script runs once, before any range of this loop is opened, so break or continue
    // in it belongs to whatever encloses the command.
    CompileBody(interp, parsePtr, words[1], envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    // Skips the body and the next script for the first test; patched once the code of both is
    // known.
    int testJump = EmitJump(INST_JUMP_4, envPtr);

    int bodyRange = KivCreateExceptRange(LOOP_EXCEPTION_RANGE, envPtr);
    int bodyStart = KivCurrCodeOffset(envPtr);
    KivExceptionRangeStarts(envPtr, bodyRange);
    CompileBody(interp, parsePtr, words[4], envPtr);
    KivExceptionRangeEnds(envPtr, bodyRange);
    KivEmitOpcode(INST_POP, envPtr);

    // The next script: break in it ends the loop, continue goes outward.
    KivExceptionRangeTarget(envPtr, bodyRange, INST_CONTINUE);
    // The next script gets a range of its own because it treats continue differently from the
    // body. The two follow each other and do not nest.
    int stepRange = KivCreateExceptRange(LOOP_EXCEPTION_RANGE, envPtr);
    // With this flag off, a search for a continue target passes over this range, while break still
    // finds it.
    envPtr->exceptAuxArrayPtr[stepRange].supportsContinue = 0;
    KivExceptionRangeStarts(envPtr, stepRange);
    CompileBody(interp, parsePtr, words[3], envPtr);
    KivExceptionRangeEnds(envPtr, stepRange);
    KivEmitOpcode(INST_POP, envPtr);

    // The first entry and the end of the next script both come here with nothing of the loop on
    // the stack.
    PatchJumpToHere(envPtr, testJump);
    CompileCondition(interp, parsePtr, words[2], envPtr);
    EmitJumpTo(INST_JUMP_TRUE_4, bodyStart, envPtr);
    // Both ranges send break to the same spot behind the test, and both targets are set before
    // either range is finalized.
    KivExceptionRangeTarget(envPtr, bodyRange, INST_BREAK);
    KivExceptionRangeTarget(envPtr, stepRange, INST_BREAK);
    KivFinalizeLoopExceptionRange(envPtr, bodyRange);
    KivFinalizeLoopExceptionRange(envPtr, stepRange);
    PushEmpty(envPtr);
    return KIV_OK;
}

extern "C" int KivCompileForeachCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileEachloop(interp, parsePtr, envPtr, false);
}

extern "C" int KivCompileLmapCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileEachloop(interp, parsePtr, envPtr, true);
}

extern "C" int KivCompileBreakCmd(Kiv_Interp *, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileBreakContinue(parsePtr, envPtr, KIV_BREAK);
}

extern "C" int KivCompileContinueCmd(Kiv_Interp *, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileBreakContinue(parsePtr, envPtr, KIV_CONTINUE);
}

extern "C" int KivCompileCatchCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    int numWords = parsePtr->wordCount;
    if (numWords < 2 || numWords > 4) {
        return KIV_ERROR;
    }
    std::vector<Kiv_Token *> words = WordTokens(parsePtr);
    int resultSlot = -1, optionSlot = -1;
    // Variables are written by slot, so they need a procedure and plain local names. A catch with
    // just a script has no such need and compiles anywhere.
    if (numWords >= 3 && (envPtr->procPtr == nullptr
            || !KivLocalScalarWord(words[2], envPtr, &resultSlot) || resultSlot < 0)) {
        return KIV_ERROR;
    }
    if (numWords == 4 && (!KivLocalScalarWord(words[3], envPtr, &optionSlot) || optionSlot < 0)) {
        return KIV_ERROR;
    }

    int depth = envPtr->currStackDepth;
    int range = KivCreateExceptRange(CATCH_EXCEPTION_RANGE, envPtr);
    // The range number in the instruction ties this catch to its target below. The depth was saved
    // first, because the target starts again from it.
    KivEmitInstInt4(INST_BEGIN_CATCH_4, range, envPtr);
    KivExceptionRangeStarts(envPtr, range);
    CompileBody(interp, parsePtr, words[1], envPtr);
    KivExceptionRangeEnds(envPtr, range);

    // Normal completion: [options] value 0.
    if (resultSlot < 0) {
        // Without a result variable the script's value has no use. Dropping it here makes this
        // path as deep as the other one, which then pushes no result either.
        KivEmitOpcode(INST_POP, envPtr);
    } else if (optionSlot >= 0) {
        // The options arrive on top of the value, and the swap puts them below it, the order the
        // exceptional path produces.
        KivEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
        KivEmitInstInt4(INST_REVERSE, 2, envPtr);
    }
    KivEmitOpcode(INST_END_CATCH, envPtr);
    KivPushLiteralBytes(envPtr, "0", 1);
    int joinJump = EmitJump(INST_JUMP_4, envPtr);

    // Any other completion: [options] result code.
    envPtr->currStackDepth = depth;
    KivExceptionRangeTarget(envPtr, range, INST_BEGIN_CATCH_4);
    // Just the parts that have a variable are pushed, so both paths reach the join equally deep:
    // one value without variables, two with a result, three with options as well.
    if (optionSlot >= 0) {
        KivEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
    }
    if (resultSlot >= 0) {
        KivEmitOpcode(INST_PUSH_RESULT, envPtr);
    }
    KivEmitOpcode(INST_PUSH_RETURN_CODE, envPtr);
    KivEmitOpcode(INST_END_CATCH, envPtr);
    PatchJumpToHere(envPtr, joinJump);

    // The variables (result first), then only the code stays.
    if (resultSlot >= 0) {
        // The code is on top, so the result is one below it and the options two below. Each store
        // leaves its value, which is popped again, so these distances stay the same for the next
        // store.
        KivEmitInstInt4(INST_OVER, 1, envPtr);
        KivEmitInstInt4(INST_STORE_SCALAR_4, resultSlot, envPtr);
        KivEmitOpcode(INST_POP, envPtr);
    }
    if (optionSlot >= 0) {
        KivEmitInstInt4(INST_OVER, 2, envPtr);
        KivEmitInstInt4(INST_STORE_SCALAR_4, optionSlot, envPtr);
        KivEmitOpcode(INST_POP, envPtr);
    }
    int below = (resultSlot >= 0) + (optionSlot >= 0);
    if (below > 0) {
        // The reversal brings the code to the bottom. With both variables, "options result code"
        // becomes "code result options", and two pops leave the code as the value of the command.
        KivEmitInstInt4(INST_REVERSE, below + 1, envPtr);
        for (int i = 0; i < below; i++) {
            KivEmitOpcode(INST_POP, envPtr);
        }
    }
    return KIV_OK;
}

namespace {

struct TryHandlerCode {
    int code;                  // the completion code it takes
    std::string pattern;       // trap: the pattern's canonical text
    int patternLength;         // trap: its number of words; on: 0
    std::vector<int> varSlots; // slots of the result and options variables
    Kiv_Token *script;         // the script word ("-": the next one's)
};

// Parses the handlers of a try from literal words known now; false when
// the command must be invoked.
bool TryHandlers(const std::vector<Kiv_Token *> &words, CompileEnv *envPtr,
        std::vector<TryHandlerCode> *handlersPtr, int *finallyPtr) {
    int n = static_cast<int>(words.size());
    *finallyPtr = -1;
    // Handlers take four words each, so i always stands on a kind word or at the end. Keywords
    // must be spelled out here; an abbreviated one is left to the invoked command.
    for (int i = 2; i < n; ) {
        const Kiv_Token *kindPtr = words[static_cast<size_t>(i)];
        if (LiteralIs(kindPtr, "finally")) {
            // finally must be followed by exactly one word, a literal script.
            if (i + 2 != n || !IsLiteral(words[static_cast<size_t>(i + 1)])) {
                return false;
            }
            *finallyPtr = i + 1;
            return true;
        }
        bool isTrap = LiteralIs(kindPtr, "trap");
        if ((!isTrap && !LiteralIs(kindPtr, "on")) || i + 3 >= n
                || !IsLiteral(words[static_cast<size_t>(i + 3)])) {
            return false;
        }
        TryHandlerCode h;
        // A trap keeps this code, as it applies to errors alone; for "on" the word's own code
        // replaces it.
        h.code = KIV_ERROR;
        h.patternLength = 0;
        h.script = words[static_cast<size_t>(i + 3)];
        Kiv_Obj *wordPtr = Kiv_NewObj();
        Kiv_IncrRefCount(wordPtr);
        bool ok = KivWordKnownAtCompileTime(words[static_cast<size_t>(i + 1)], wordPtr) != 0;
        // An empty pattern is declined, so patternLength 0 can safely stand for an "on" handler in
        // the later tests.
        if (ok && isTrap) {
            ok = Kiv_ListObjLength(nullptr, wordPtr, &h.patternLength) == KIV_OK
                    && h.patternLength > 0;
            if (ok) {
                // The canonical text of the pattern's words.
                int patc;
                Kiv_Obj **patv;
                Kiv_ListObjGetElements(nullptr, wordPtr, &patc, &patv);
                // Rebuilding the list from its elements gives one spelling however the source was
                // written: a pattern with two spaces between its words ends up with one, ready for
                // a plain string comparison.
                Kiv_Obj *canonPtr = Kiv_NewListObj(patc, patv);
                Kiv_IncrRefCount(canonPtr);
                h.pattern = Kiv_GetString(canonPtr);
                Kiv_DecrRefCount(canonPtr);
            }
        } else if (ok) {
            ok = KivGetCompletionCodeFromObj(nullptr, wordPtr, &h.code) == KIV_OK;
        }
        int varc = 0;
        Kiv_Obj **varv = nullptr;
        // The same variable is used again for the variable list, so the value of the previous word
        // is released before the new one is made.
        Kiv_DecrRefCount(wordPtr);
        wordPtr = Kiv_NewObj();
        Kiv_IncrRefCount(wordPtr);
        // At most two names are taken, the result first and then the options, each a plain local
        // scalar. An empty list is fine and gives no slots.
        ok = ok && KivWordKnownAtCompileTime(words[static_cast<size_t>(i + 2)], wordPtr)
                && Kiv_ListObjGetElements(nullptr, wordPtr, &varc, &varv) == KIV_OK && varc <= 2;
        for (int v = 0; ok && v < varc; v++) {
            int length;
            const char *name = Kiv_GetStringFromObj(varv[v], &length);
            ok = KivIsLocalScalar(name, length) != 0;
            if (ok) {
                h.varSlots.push_back(KivFindCompiledLocal(name, length, 1, envPtr));
            }
        }
        Kiv_DecrRefCount(wordPtr);
        if (!ok) {
            return false;
        }
        handlersPtr->push_back(std::move(h));
        i += 4;
    }
    return true;
}

inline bool IsFallThrough(const Kiv_Token *scriptPtr) {
    // The script word is read directly, which holds because TryHandlers lets literal scripts
    // through and nothing else.
    return scriptPtr[1].size == 1 && scriptPtr[1].start[0] == '-';
}

// Opens a catch range at the current code offset.
int BeginCatch(CompileEnv *envPtr) {
    // Whoever opens a range here must end it with KivExceptionRangeEnds, emit INST_END_CATCH on
    // the normal path, and place its target with CaptureOutcome.
    int range = KivCreateExceptRange(CATCH_EXCEPTION_RANGE, envPtr);
    KivEmitInstInt4(INST_BEGIN_CATCH_4, range, envPtr);
    KivExceptionRangeStarts(envPtr, range);
    return range;
}


// With options, result and code on the stack: an error gets "-during"
// holding the options pushed by pushDuring; then the outcome is reissued.
template <typename F>
void ReissueWithDuring(CompileEnv *envPtr, F pushDuring) {
    // Compares the completion code with 1, the code of an error. The comparison and the jump use
    // the code up, so both paths go on with options and result.
    KivPushLiteralBytes(envPtr, "1", 1);
    KivEmitOpcode(INST_EQ, envPtr);
    int notError = EmitJump(INST_JUMP_FALSE_4, envPtr);
    // The options go on top so that the two-element list "-during" and its value can be appended
    // to them. Being added to the end, the pair leaves the options in front of it untouched.
    KivEmitInstInt4(INST_REVERSE, 2, envPtr);
    PushText(envPtr, "-during");
    pushDuring();
    KivEmitInstInt4(INST_LIST, 2, envPtr);
    KivEmitOpcode(INST_LIST_CONCAT, envPtr);
    int reissue = EmitJump(INST_JUMP_4, envPtr);
    PatchJumpToHere(envPtr, notError);
    // Other codes get just the swap that INST_RETURN_STK needs, so both paths reach it with the
    // result below the options.
    KivEmitInstInt4(INST_REVERSE, 2, envPtr);
    PatchJumpToHere(envPtr, reissue);
    KivEmitOpcode(INST_RETURN_STK, envPtr);
}

}  // namespace

extern "C" int KivCompileTryCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    std::vector<Kiv_Token *> words = WordTokens(parsePtr);
    int n = static_cast<int>(words.size());
    if (n < 2) {
        return KIV_ERROR;
    }
    if (n == 2) {
        // Without handlers or finally the body's outcome is the command's,
        // handed on with its options as the invoked command does.
        if (!IsLiteral(words[1])) {
            return KIV_ERROR;
        }
        int depth = envPtr->currStackDepth;
        int bodyRange = BeginCatch(envPtr);
        CompileBody(interp, parsePtr, words[1], envPtr);
        KivExceptionRangeEnds(envPtr, bodyRange);
        KivEmitOpcode(INST_END_CATCH, envPtr);
        // A normal completion keeps its value and skips the part that raises the outcome again.
        int endJump = EmitJump(INST_JUMP_4, envPtr);
        CaptureOutcome(envPtr, bodyRange, depth);
        // The code is not needed, because the options carry it already.
        KivEmitOpcode(INST_POP, envPtr);
        KivEmitInstInt4(INST_REVERSE, 2, envPtr);
        KivEmitOpcode(INST_RETURN_STK, envPtr);
        PatchJumpToHere(envPtr, endJump);
        envPtr->currStackDepth = depth + 1;
        return KIV_OK;
    }
    std::vector<TryHandlerCode> handlers;
    int finallyWord;
    // Handlers keep the outcome in temporaries, which need a procedure. A last handler whose
    // script is "-" has no later script to borrow, so it is declined too, and the search for a
    // real script below always ends.
    if (!IsLiteral(words[1]) || !TryHandlers(words, envPtr, &handlers, &finallyWord)
            || (!handlers.empty() && (envPtr->procPtr == nullptr
                    || IsFallThrough(handlers.back().script)))) {
        return KIV_ERROR;
    }
    int depth = envPtr->currStackDepth;
    // Opened before the body's range, so the body, the tests and the handlers all lie inside it
    // and finally runs after any of them fails.
    int finallyRange = (finallyWord >= 0) ? BeginCatch(envPtr) : -1;

    if (!handlers.empty()) {
        int resultTemp = KivFindCompiledLocal(nullptr, 0, 1, envPtr);
        int optionsTemp = KivFindCompiledLocal(nullptr, 0, 1, envPtr);
        // Notes whether a normal completion can be handled at all. If not, the usual case can go
        // straight to the end without touching the temporaries.
        bool takesOk = false;
        for (const TryHandlerCode &h : handlers) {
            takesOk = takesOk || (h.code == KIV_OK && h.patternLength == 0);
        }
        int bodyRange = BeginCatch(envPtr);
        CompileBody(interp, parsePtr, words[1], envPtr);
        KivExceptionRangeEnds(envPtr, bodyRange);
        std::vector<int> endJumps;
        int dispatchJump = -1;
        if (!takesOk) {
            // No handler wants a normal completion, so the body's value is already the result and
            // just the catch has to be closed.
            KivEmitOpcode(INST_END_CATCH, envPtr);
            endJumps.push_back(EmitJump(INST_JUMP_4, envPtr));
        } else {
            // A normal completion is an outcome like the others.
            KivEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
            KivEmitInstInt4(INST_REVERSE, 2, envPtr);
            KivEmitOpcode(INST_END_CATCH, envPtr);
            KivPushLiteralBytes(envPtr, "0", 1);
            dispatchJump = EmitJump(INST_JUMP_4, envPtr);
        }
        CaptureOutcome(envPtr, bodyRange, depth);
        if (dispatchJump >= 0) {
            PatchJumpToHere(envPtr, dispatchJump);
        }
        // [options result code]: the outcome goes to the temporaries.
        KivEmitInstInt4(INST_REVERSE, 3, envPtr);
        KivEmitInstInt4(INST_STORE_SCALAR_4, optionsTemp, envPtr);
        KivEmitOpcode(INST_POP, envPtr);
        KivEmitInstInt4(INST_STORE_SCALAR_4, resultTemp, envPtr);
        KivEmitOpcode(INST_POP, envPtr);

        // The tests, in order; a match jumps to its real script's block.
        int codeDepth = envPtr->currStackDepth;
        std::vector<std::vector<int>> toBlock(handlers.size());
        for (size_t h = 0; h < handlers.size(); h++) {
            const TryHandlerCode &hc = handlers[h];
            std::vector<int> failJumps;
            // The comparison consumes its operand, so it works on a copy; a failed test leaves the
            // code in place for the next handler.
            KivEmitOpcode(INST_DUP, envPtr);
            PushText(envPtr, std::to_string(hc.code));
            KivEmitOpcode(INST_EQ, envPtr);
            failJumps.push_back(EmitJump(INST_JUMP_FALSE_4, envPtr));
            if (hc.patternLength > 0) {
                KivEmitInstInt4(INST_LOAD_SCALAR_4, optionsTemp, envPtr);
                PushText(envPtr, "-errorcode");
                KivEmitInstInt4(INST_DICT_GET, 2, envPtr);
                // The range 0 to patternLength - 1 cuts the list to as many words as the pattern
                // has: for a pattern of two words it is 0 to 1, so further words do not take part
                // in the comparison.
                KivEmitInst2(INST_LIST_RANGE_IMM, 0, 4, hc.patternLength - 1, 4, envPtr);
                PushText(envPtr, hc.pattern);
                KivEmitOpcode(INST_STREQ, envPtr);
                failJumps.push_back(EmitJump(INST_JUMP_FALSE_4, envPtr));
            }
            KivEmitOpcode(INST_POP, envPtr);
            // A "-" script borrows the next real one. In "on ok {} - on error {} s" both tests
            // jump to the block of the second handler, which also supplies the variables.
            size_t real = h;
            while (IsFallThrough(handlers[real].script)) {
                real++;
            }
            toBlock[real].push_back(EmitJump(INST_JUMP_4, envPtr));
            // The code is popped just on the matching path. Failed tests arrive with it still
            // there, so the counter goes back up by one.
            envPtr->currStackDepth = codeDepth;
            for (int jump : failJumps) {
                PatchJumpToHere(envPtr, jump);
            }
        }
        // No handler: the outcome as it was.
        KivEmitOpcode(INST_POP, envPtr);
        KivEmitInstInt4(INST_LOAD_SCALAR_4, resultTemp, envPtr);
        KivEmitInstInt4(INST_LOAD_SCALAR_4, optionsTemp, envPtr);
        KivEmitOpcode(INST_RETURN_STK, envPtr);
        endJumps.push_back(EmitJump(INST_JUMP_4, envPtr));

        for (size_t h = 0; h < handlers.size(); h++) {
            // Jumps are collected at the real script, so a "-" handler never has any of its own
            // and gets no block.
            if (toBlock[h].empty() && IsFallThrough(handlers[h].script)) {
                continue;
            }
            envPtr->currStackDepth = depth;
            for (int jump : toBlock[h]) {
                PatchJumpToHere(envPtr, jump);
            }
            // A variable that cannot be set fails like the script would.
            const TryHandlerCode &hc = handlers[h];
            // The variables are set inside this range as well, so a failing store ends up in the
            // same place as a failing script.
            int handlerRange = BeginCatch(envPtr);
            int temps[2] = {resultTemp, optionsTemp};
            // temps follows the order of the names: the first variable takes the result, the
            // second the options. Neither store runs when no names were given.
            for (size_t v = 0; v < hc.varSlots.size(); v++) {
                KivEmitInstInt4(INST_LOAD_SCALAR_4, temps[v], envPtr);
                KivEmitInstInt4(INST_STORE_SCALAR_4, hc.varSlots[v], envPtr);
                KivEmitOpcode(INST_POP, envPtr);
            }
            CompileBody(interp, parsePtr, hc.script, envPtr);
            KivExceptionRangeEnds(envPtr, handlerRange);
            KivEmitOpcode(INST_END_CATCH, envPtr);
            // The handler's value replaces the outcome of the body, which is then simply
            // forgotten.
            endJumps.push_back(EmitJump(INST_JUMP_4, envPtr));
            CaptureOutcome(envPtr, handlerRange, depth);
            // When the handler itself fails with an error, the options of the outcome it was
            // handling go into the new ones.
            ReissueWithDuring(envPtr, [&]() {
                KivEmitInstInt4(INST_LOAD_SCALAR_4, optionsTemp, envPtr);
            });
            endJumps.push_back(EmitJump(INST_JUMP_4, envPtr));
        }
        JoinBranches(envPtr, endJumps, depth);
    } else {
        // A try with finally but without handlers: the body runs directly in the range that was
        // opened for finally.
        CompileBody(interp, parsePtr, words[1], envPtr);
    }
    if (finallyRange < 0) {
        return KIV_OK;
    }

    // finally: every outcome as [options result code], the script in a
    // catch range of its own, then the outcome reissued.
    KivExceptionRangeEnds(envPtr, finallyRange);
    // Brings the normal completion into the same three values as the caught one, so the finally
    // script is compiled just once.
    KivEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
    KivEmitInstInt4(INST_REVERSE, 2, envPtr);
    KivEmitOpcode(INST_END_CATCH, envPtr);
    KivPushLiteralBytes(envPtr, "0", 1);
    int finallyJump = EmitJump(INST_JUMP_4, envPtr);
    CaptureOutcome(envPtr, finallyRange, depth);
    PatchJumpToHere(envPtr, finallyJump);
    int scriptRange = BeginCatch(envPtr);
    CompileBody(interp, parsePtr, words[static_cast<size_t>(finallyWord)], envPtr);
    KivExceptionRangeEnds(envPtr, scriptRange);
    KivEmitOpcode(INST_END_CATCH, envPtr);
    // The first pop drops the value of the finally script, which has no influence on the result;
    // the second drops the saved code, as the options hold it too.
    KivEmitOpcode(INST_POP, envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    KivEmitInstInt4(INST_REVERSE, 2, envPtr);
    KivEmitOpcode(INST_RETURN_STK, envPtr);
    // A saved normal completion goes through INST_RETURN_STK as well and continues here with its
    // value, so it has to jump over the error path.
    int endJump = EmitJump(INST_JUMP_4, envPtr);
    // The saved outcome lies under the catch, so its three values are added to the depth and stay
    // within reach.
    CaptureOutcome(envPtr, scriptRange, depth + 3);
    ReissueWithDuring(envPtr, [&]() {
        // With "-during" on top, the new options and result lie 1 and 2 below it, then the saved
        // code and result at 3 and 4, so 5 reaches the saved options.
        KivEmitInstInt4(INST_OVER, 5, envPtr);
    });
    PatchJumpToHere(envPtr, endJump);
    envPtr->currStackDepth = depth + 1;
    return KIV_OK;
}

extern "C" int KivCompileErrorCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    // More words would give error information or an error code, and those forms are left to the
    // invoked command.
    if (parsePtr->wordCount != 2) {
        return KIV_ERROR;
    }
    KivCompileWord(interp, KivWordToken(parsePtr, 1), envPtr);
    // The options are constant, and level 0 makes the error arise at this command and not in a
    // caller.
    PushText(envPtr, "-code error -level 0");
    KivEmitOpcode(INST_RETURN_STK, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileThrowCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 3) {
        return KIV_ERROR;
    }
    Kiv_Obj *typePtr = Kiv_NewObj();
    Kiv_IncrRefCount(typePtr);
    // The type must be known now because it becomes part of a constant options value.
    int length = 0;
    // A type that is not a non-empty list fails as the invoked command.
    if (!KivWordKnownAtCompileTime(KivWordToken(parsePtr, 1), typePtr)
            || Kiv_ListObjLength(nullptr, typePtr, &length) != KIV_OK || length == 0) {
        Kiv_DecrRefCount(typePtr);
        return KIV_ERROR;
    }
    // Just the message is evaluated at run time. It goes on the stack first, as INST_RETURN_STK
    // expects the options above it.
    KivCompileWord(interp, KivWordToken(parsePtr, 2), envPtr);
    {
        // The type is added as a single list element, so a type of several words stays together as
        // the value of -errorcode.
        Kiv_Obj *words[6] = {Kiv_NewStringObj("-code", -1), Kiv_NewStringObj("error", -1),
            Kiv_NewStringObj("-level", -1), Kiv_NewStringObj("0", -1),
            Kiv_NewStringObj("-errorcode", -1), typePtr};
        Kiv_Obj *optionsPtr = Kiv_NewListObj(6, words);
        Kiv_IncrRefCount(optionsPtr);
        int optLength;
        const char *options = Kiv_GetStringFromObj(optionsPtr, &optLength);
        // The options text belongs to optionsPtr, so the literal is pushed before that list is
        // released.
        KivPushLiteralBytes(envPtr, options, optLength);
        Kiv_DecrRefCount(optionsPtr);
        KivEmitOpcode(INST_RETURN_STK, envPtr);
    }
    Kiv_DecrRefCount(typePtr);
    return KIV_OK;
}

extern "C" int KivCompileSwitchCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    std::vector<Kiv_Token *> words = WordTokens(parsePtr);
    int n = static_cast<int>(words.size());
    int mode = INST_STREQ;    // INST_STREQ exact, INST_STRMATCH glob, INST_REGEXP
    bool nocase = false;
    bool anyMode = false;
    int i = 1;
    bool terminated = false;
    // The last two words are never read as options, so in "switch -x {a b}" the word -x is the
    // value to match.
    for (; i < n - 2 && IsLiteral(words[static_cast<size_t>(i)])
            && words[static_cast<size_t>(i)][1].start[0] == '-'; i++) {
        const Kiv_Token *optPtr = words[static_cast<size_t>(i)];
        if (LiteralIs(optPtr, "--")) {
            terminated = true;
            i++;
            break;
        }
        int newMode;
        if (LiteralIs(optPtr, "-exact")) {
            newMode = INST_STREQ;
        } else if (LiteralIs(optPtr, "-glob")) {
            newMode = INST_STRMATCH;
        } else if (LiteralIs(optPtr, "-regexp")) {
            newMode = INST_REGEXP;
        } else if (LiteralIs(optPtr, "-nocase")) {
            nocase = true;
            continue;
        } else {
            return KIV_ERROR;
        }
        // A second mode option is declined even if it repeats the first.
        if (anyMode) {
            return KIV_ERROR;
        }
        anyMode = true;
        mode = newMode;
    }
    // Once there are options, "--" is required here; without it the command is invoked and decides
    // for itself where the options end.
    if (i > 1 && !terminated) {
        return KIV_ERROR;
    }
    if ((nocase && mode == INST_STREQ) || n - i < 2) {
        return KIV_ERROR;
    }

    // The arms: verbatim patterns and bodies.
    std::vector<SwitchArmText> arms;
    if (n - i == 2) {
        Kiv_Token *listPtr = words[static_cast<size_t>(i + 1)];
        if (!IsLiteral(listPtr) || !ListArms(listPtr, WordLine(parsePtr, listPtr, envPtr), &arms)) {
            return KIV_ERROR;
        }
    } else {
        // After the value, patterns and bodies must pair up. At least two words follow it here, so
        // there is always one arm or more.
        if ((n - i - 1) % 2 != 0) {
            return KIV_ERROR;
        }
        for (int j = i + 1; j < n; j += 2) {
            Kiv_Token *patPtr = words[static_cast<size_t>(j)];
            Kiv_Token *bodyPtr = words[static_cast<size_t>(j + 1)];
            if (!IsLiteral(patPtr) || !IsLiteral(bodyPtr)) {
                return KIV_ERROR;
            }
            arms.push_back({patPtr[1].start, patPtr[1].size, bodyPtr[1].start, bodyPtr[1].size,
                WordLine(parsePtr, bodyPtr, envPtr)});
        }
    }
    // A shared body would not tell which pattern chose it in errors.
    for (const SwitchArmText &arm : arms) {
        if (arm.bodySize == 1 && arm.bodyStart[0] == '-') {
            return KIV_ERROR;
        }
    }
    size_t numArms = arms.size();
    // "default" is special in last place alone; anywhere else it is compared like other patterns.
    // Taking it out of the tests makes it the code that runs when nothing matches.
    const SwitchArmText &last = arms[numArms - 1];
    bool hasDefault = last.patSize == 7 && std::memcmp(last.patStart, "default", 7) == 0;
    size_t numTests = hasDefault ? numArms - 1 : numArms;

    int depth = envPtr->currStackDepth;
    int savedLine = envPtr->line;
    // The value word may stand on a later line than the command, so it gets the same line handling
    // as a body.
    envPtr->line = WordLine(parsePtr, words[static_cast<size_t>(i)], envPtr);
    KivCompileWord(interp, words[static_cast<size_t>(i)], envPtr);
    envPtr->line = savedLine;

    std::vector<int> armJumps(numTests, -1);
    std::vector<int> armTargets(numArms, -1);
    int tableOffset = -1;
    JumptableInfo *tablePtr = nullptr;
    // Exact matching uses one table lookup. The table is still empty at this point and is filled
    // while the arms are compiled, when their offsets become known.
    if (mode == INST_STREQ) {
        tablePtr = static_cast<JumptableInfo *>(Kiv_Alloc(sizeof(JumptableInfo)));
        Kiv_InitHashTable(&tablePtr->hashTable, KIV_STRING_KEYS);
        int aux = KivCreateAuxData(tablePtr, &kivJumptableInfoType, envPtr);
        tableOffset = KivCurrCodeOffset(envPtr);
        KivEmitInstInt4(INST_JUMP_TABLE, aux, envPtr);
    } else {
        for (size_t a = 0; a < numTests; a++) {
            KivPushLiteralBytes(envPtr, arms[a].patStart, arms[a].patSize);
            // The value stays at the bottom during the tests, and each test works on a copy placed
            // above its pattern. The tests run in source order, so the first match wins.
            KivEmitInstInt4(INST_OVER, 1, envPtr);
            KivEmitInstInt1(mode, nocase ? 1 : 0, envPtr);
            armJumps[a] = EmitJump(INST_JUMP_TRUE_4, envPtr);
        }
        // No test matched, so the value is dropped. The jump table has no counterpart to this, as
        // its instruction takes the value itself.
        KivEmitOpcode(INST_POP, envPtr);
    }
    // No match: the default body, or the empty result.
    std::vector<int> endJumps;
    int savedLineBodies = envPtr->line;
    auto compileArmBody = [&](const SwitchArmText &arm) {
        envPtr->line = arm.bodyLine;
        KivCompileScript(interp, arm.bodyStart, arm.bodySize, envPtr);
        envPtr->line = savedLineBodies;
        endJumps.push_back(EmitJump(INST_JUMP_4, envPtr));
        // Each arm is entered without the value of the one before it, so the counter goes back
        // after the end jump.
        envPtr->currStackDepth = depth;
    };
    // This code stands right behind the table or the tests, so a failed match simply runs into it.
    if (hasDefault) {
        compileArmBody(last);
    } else {
        PushEmpty(envPtr);
        endJumps.push_back(EmitJump(INST_JUMP_4, envPtr));
        envPtr->currStackDepth = depth;
    }
    for (size_t a = 0; a < numTests; a++) {
        const SwitchArmText &arm = arms[a];
        if (mode == INST_STREQ) {
            std::string key(arm.patStart, static_cast<size_t>(arm.patSize));
            int isNew;
            Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&tablePtr->hashTable, key.c_str(), &isNew);
            // The first arm with a given string keeps it. A later duplicate could never be
            // reached, so its body is not compiled at all.
            if (!isNew) {
                continue;      // an earlier arm takes this string
            }
            // The stored distance counts from the jump table instruction: with the table at 20 and
            // this arm at 60, the entry is 40.
            Kiv_SetHashValue(hPtr, reinterpret_cast<Kiv_ClientData>(
                    static_cast<intptr_t>(KivCurrCodeOffset(envPtr) - tableOffset)));
        } else {
            // A successful test jumped away before the shared pop, so the value is still on the
            // stack and has to be removed here.
            PatchJumpToHere(envPtr, armJumps[a]);
            envPtr->currStackDepth = depth + 1;
            KivEmitOpcode(INST_POP, envPtr);
        }
        compileArmBody(arm);
    }
    JoinBranches(envPtr, endJumps, depth);
    return KIV_OK;
}

extern "C" int KivCompileSubstCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    int numWords = parsePtr->wordCount;
    // Up to three options and the template.
    if (numWords < 2 || numWords > 5) {
        return KIV_ERROR;
    }
    std::vector<Kiv_Token *> words = WordTokens(parsePtr);
    std::vector<Kiv_Obj *> opts;
    bool known = true;
    for (int i = 1; i < numWords - 1; i++) {
        Kiv_Obj *optPtr = Kiv_NewObj();
        Kiv_IncrRefCount(optPtr);
        opts.push_back(optPtr);
        // Once one option is not known, the others are no longer examined, but each value was
        // already added to opts and is released below.
        known = known && KivWordKnownAtCompileTime(words[static_cast<size_t>(i)], optPtr);
    }
    int flags = 0;
    bool ok = known && KivSubstOptions(nullptr, static_cast<int>(opts.size()), opts.data(), &flags)
            == KIV_OK;
    for (Kiv_Obj *optPtr : opts) {
        Kiv_DecrRefCount(optPtr);
    }
    Kiv_Token *textPtr = words[static_cast<size_t>(numWords - 1)];
    // The options are released on every path before the command can be declined here.
    if (!ok || !IsLiteral(textPtr)) {
        return KIV_ERROR;
    }
    KivSubstCompile(interp, textPtr[1].start, textPtr[1].size, flags,
            WordLine(parsePtr, textPtr, envPtr), envPtr);
    return KIV_OK;
}

// ---------------------------------------------------------------------
// subst templates
// ---------------------------------------------------------------------

extern "C" void KivSubstCompile(Kiv_Interp *interp, const char *bytes, int numBytes, int flags,
        int line, CompileEnv *envPtr) {
    // A faulty template must not disturb the interpreter while it is compiled. Its state is saved
    // around the parse, and the parse error is kept apart in errorState for later.
    Kiv_InterpState outerState = Kiv_SaveInterpState(interp, KIV_OK);
    Kiv_Parse parse;
    Kiv_InterpState errorState = nullptr;
    KivSubstParse(interp, bytes, numBytes, flags, &parse, &errorState);
    Kiv_RestoreInterpState(interp, outerState);

    int depth = envPtr->currStackDepth;
    int pieces = 0;            // values on the stack so far
    int breakJump = -1;        // the shared jump that break takes
    std::string text;          // text and backslash bytes not yet pushed
    // Neighbouring text and backslash sequences are gathered into one literal. It has to be pushed
    // before any substitution is compiled, or the pieces would end up in the wrong order.
    auto flushText = [&]() {
        if (!text.empty()) {
            PushText(envPtr, text);
            text.clear();
            pieces++;
        }
    };
    const char *lineMark = bytes;
    int tokenLine = line;
    Kiv_Token *tokenPtr = parse.tokens;
    Kiv_Token *endPtr = parse.tokens + parse.tokenCount;
    // A token is followed by its components, so the step skips them; they are handled by whoever
    // compiles the token.
    for (; tokenPtr < endPtr; tokenPtr += tokenPtr->componentCount + 1) {
        // Counts just the stretch since the previous token, so the line is carried along without
        // going over the template again each time.
        tokenLine += CountNewlines(lineMark, tokenPtr->start);
        lineMark = tokenPtr->start;
        switch (tokenPtr->kind) {
        case KIV_TOKEN_TEXT:
            text.append(tokenPtr->start, static_cast<size_t>(tokenPtr->size));
            break;
        case KIV_TOKEN_BS: {
            char buf[8];
            int count = KivParseBackslash(tokenPtr->start, tokenPtr->size, nullptr, buf);
            text.append(buf, static_cast<size_t>(count));
            break;
        }
        case KIV_TOKEN_VARIABLE:
            // Without a command in its index the variable's value is just another piece and needs
            // no catch range.
            if (!HasCommandToken(tokenPtr)) {
                flushText();
                int savedLine = envPtr->line;
                envPtr->line = tokenLine;
                KivCompileVarSubst(interp, tokenPtr, envPtr);
                envPtr->line = savedLine;
                pieces++;
                break;
            }
            [[fallthrough]];
        case KIV_TOKEN_COMMAND: {
            flushText();
            // The guarded substitution needs exactly one value as its prefix, so an empty one is
            // made when the template begins with a command, and several are joined into one.
            if (pieces == 0) {
                PushEmpty(envPtr);
                pieces = 1;
            }
            EmitConcatN(pieces, envPtr);
            pieces = 1;
            if (breakJump < 0) {
                // Normal flow skips the jump that break comes back to.
                KivEmitInstInt1(INST_JUMP_1, 7, envPtr);
                breakJump = EmitJump(INST_JUMP_4, envPtr);
            }
            CompileGuardedSubst(interp, tokenPtr, tokenLine, breakJump, envPtr);
            break;
        }
        default:
            Kiv_Panic("unexpected token type in KivCompileSubstCmd: %d", tokenPtr->kind);
        }
    }
    flushText();
    if (pieces == 0) {
        PushEmpty(envPtr);
        pieces = 1;
    }
    // Joins what has gathered since the last guarded substitution. That one left a single value,
    // so the count here stays correct.
    EmitConcatN(pieces, envPtr);
    if (errorState != nullptr) {
        // Everything in front of the faulty spot is substituted first.
        KivEmitOpcode(INST_POP, envPtr);
        Kiv_InterpState savedState = Kiv_SaveInterpState(interp, KIV_OK);
        Kiv_RestoreInterpState(interp, errorState);
        // The saved parse error is brought back just long enough to be compiled into code that
        // raises it; after that the interpreter returns to its earlier state.
        KivCompileSyntaxError(interp, envPtr);
        Kiv_RestoreInterpState(interp, savedState);
    }
    // Patched behind the syntax error code, so a break before the faulty spot still ends the
    // template normally with the text so far.
    if (breakJump >= 0) {
        PatchJumpToHere(envPtr, breakJump);
    }
    envPtr->currStackDepth = depth + 1;
    Kiv_FreeParse(&parse);
}

extern "C" int KivNRSubstObj(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *varFramePtr = iPtr->varFrame;
    Namespace *nsPtr = (varFramePtr != nullptr) ? varFramePtr->nsPtr : iPtr->globalNs;
    ByteCode *codePtr = KivFetchByteCode(objPtr, &kivSubstCodeType);
    if (codePtr != nullptr) {
        // The cached code is used again only for the same interpreter, namespace, epochs and local
        // variable cache, and for the same flags. A template first run with one set of options is
        // compiled anew for another.
        bool fresh = static_cast<Interp *>(codePtr->interpHandle->ptr) == iPtr
                && codePtr->compileEpoch == iPtr->compiledCodeEpoch
                && codePtr->nsPtr == nsPtr && codePtr->nsEpoch == nsPtr->compileResolverEpoch
                && !(codePtr->flags & KIV_BYTECODE_RECOMPILE)
                && codePtr->localCachePtr == varFramePtr->localCachePtr
                && reinterpret_cast<intptr_t>(objPtr->intRep.twoPtrValue.ptr2) == flags;
        if (!fresh) {
            codePtr = nullptr;
        }
    }
    if (codePtr == nullptr) {
        int length;
        const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
        CompileEnv compEnv;
        KivInitCompileEnv(interp, &compEnv, bytes, length, nullptr, 0);
        // Lines inside the template count from 1, as the template is a piece of code of its own
        // here.
        KivSubstCompile(interp, bytes, length, flags, 1, &compEnv);
        KivEmitOpcode(INST_DONE, &compEnv);
        KivInitByteCodeObj(objPtr, &kivSubstCodeType, &compEnv);
        KivFreeCompileEnv(&compEnv);
        // The flags share the internal representation with the code, so they are written after
        // KivInitByteCodeObj has set it up; the test above compares against them.
        objPtr->intRep.twoPtrValue.ptr2 = reinterpret_cast<void *>(static_cast<intptr_t>(flags));
        codePtr = KivFetchByteCode(objPtr, &kivSubstCodeType);
        if (varFramePtr->localCachePtr != nullptr) {
            // The code holds a reference to the cache. That keeps the cache alive, so the pointer
            // comparison above cannot be fooled by another cache at the same address.
            codePtr->localCachePtr = varFramePtr->localCachePtr;
            codePtr->localCachePtr->refCount++;
        }
    }
    Kiv_ResetResult(interp);
    return KivNRExecuteByteCode(interp, codePtr);
}

// ---------------------------------------------------------------------
// Context lines of compiled bodies
// ---------------------------------------------------------------------

extern "C" int KivAddCompiledBodyContext(Kiv_Interp *interp, const char *cmd, int cmdLength,
        const char *innerCmd, int flags) {
    bool atCatch = (flags & KIV_CONTEXT_AT_CATCH) != 0;
    // An inner command that handed its error on unlogged left the error
    // line as it was: the context reports that line, as when invoked.
    bool lineKept = (flags & KIV_CONTEXT_INNER_UNLOGGED) != 0;
    Kiv_Parse parse;
    // The command text is parsed again to find its words. The null interpreter matters here,
    // because an error is just being reported and must not be overwritten.
    if (Kiv_ParseCommand(nullptr, cmd, cmdLength, 0, &parse) != KIV_OK) {
        Kiv_FreeParse(&parse);
        return 0;
    }
    std::vector<Kiv_Token *> words = WordTokens(&parse);
    int n = static_cast<int>(words.size());
    int w = -1;
    for (int i = 1; i < n; i++) {
        const Kiv_Token *wordPtr = words[static_cast<size_t>(i)];
        // innerCmd must point into the same buffer as cmd, since the word is found by comparing
        // addresses.
        if (innerCmd >= wordPtr->start && innerCmd < wordPtr->start + wordPtr->size) {
            w = i;
            break;
        }
    }
    if (w < 0 || !IsLiteral(words[static_cast<size_t>(w)]) || !IsLiteral(words[0])) {
        Kiv_FreeParse(&parse);
        return 0;
    }
    std::string name = CommandName(words[0]);
    const char *bodyStart = words[static_cast<size_t>(w)][1].start;
    std::string what;           // "<what> line N"
    std::string fixed;          // a line without a number
    if (name == "if") {
        // Conditions have no role, so an error in one of them adds no line of its own.
        int role = IfWordRole(words, w);
        what = role == 1 ? "\"if\" then script" : role == 2 ? "\"if\" else script" : "";
    } else if (name == "while") {
        what = (w == 2 && n == 3) ? "\"while\" body" : "";
    } else if (name == "for" && n == 5) {
        if (w == 1) {
            // The initial and the loop-end script are reported without a line number, unlike the
            // body.
            fixed = "\n    (\"for\" initial command)";
        } else if (w == 3) {
            fixed = "\n    (\"for\" loop-end command)";
        } else if (w == 4) {
            what = "\"for\" body";
        }
    } else if ((name == "foreach" || name == "lmap") && n >= 4 && n % 2 == 0 && w == n - 1) {
        what = "\"" + name + "\" body";
    } else if (name == "try") {
        what = TryWordRole(words, w);
    } else if (name == "switch") {
        what = SwitchArmRole(words, w, innerCmd, &bodyStart);
    }
    // The words must not be used after this. bodyStart stays good, as it points into the command
    // text and not into the parse.
    Kiv_FreeParse(&parse);
    if (atCatch && !lineKept && (name == "catch" || name == "try" || name == "subst")) {
        // The script or template runs as code of its own when invoked:
        // its error line counts from its start.
        Kiv_SetErrorLine(interp, 1 + CountNewlines(bodyStart, innerCmd));
    }
    if (!fixed.empty()) {
        Kiv_AddObjErrorInfo(interp, fixed.data(), static_cast<int>(fixed.size()));
    } else if (!what.empty()) {
        int line = lineKept ? Kiv_GetErrorLine(interp) : 1 + CountNewlines(bodyStart, innerCmd);
        std::string text = "\n    (" + what + " line " + std::to_string(line) + ")";
        Kiv_AddObjErrorInfo(interp, text.data(), static_cast<int>(text.size()));
    }
    // try hands an error on with its options, as already logged.
    return name == "try" && !what.empty();
}

extern "C" int KivCompiledRethrowIsLogged(const char *cmd, int cmdLength) {
    // A subst template runs as its own code when invoked: the command that
    // rethrows a substitution's error is logged by its caller.
    const char *p = cmd;
    const char *end = cmd + cmdLength;
    // A leading global qualifier is skipped, so "::subst" is treated like "subst".
    if (end - p >= 2 && p[0] == ':' && p[1] == ':') {
        p += 2;
    }
    // The character after the name must separate words, so "substitute x" does not count. The
    // length test comes first and makes p[5] readable.
    return end - p > 5 && std::memcmp(p, "subst", 5) == 0
            && (p[5] == ' ' || p[5] == '\t' || p[5] == '\\');
}
