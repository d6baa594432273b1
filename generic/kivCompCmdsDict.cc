/*
 * kivCompCmdsDict.cc --
 *
 *	Compile operations of the dict subcommands.  Dictionaries held in
 *	variables are updated in place through their compiled-local slot, so
 *	those forms need a literal local scalar name; the others push their
 *	words and use the dictionary instructions.  The subcommands that run
 *	a script (for, map, update, with) report errors of the script with a
 *	line of their own in the error information, which inline code cannot
 *	add: they are invoked.
 */

#include "kivCompCmds.h"

#include <cstdio>
#include <cstring>

namespace {

// The slot of the dictionary variable named by word 1, or -1 when it is
// not a literal local scalar of the procedure being compiled.
int DictVarSlot(Kiv_Parse *parsePtr, CompileEnv *envPtr) {
    int slot;
    if (!KivLocalScalarWord(KivTokenAfter(parsePtr->tokens), envPtr, &slot)) {
        return -1;
    }
    return slot;
}

// A literal word holding a decimal integer in its canonical form (the form
// the command would store when it keeps the word itself).
bool CanonicalIntWord(Kiv_Token *wordPtr, int *valuePtr) {
    if (wordPtr->kind != KIV_TOKEN_SIMPLE_WORD || wordPtr[1].size > 11) {
        return false;
    }
    Kiv_Obj *objPtr = Kiv_NewStringObj(wordPtr[1].start, wordPtr[1].size);
    Kiv_IncrRefCount(objPtr);
    int value;
    bool ok = Kiv_GetIntFromObj(nullptr, objPtr, &value) == KIV_OK;
    Kiv_DecrRefCount(objPtr);
    if (!ok) {
        return false;
    }
    char buffer[16];
    int length = std::snprintf(buffer, sizeof buffer, "%d", value);
    if (length != wordPtr[1].size || std::memcmp(buffer, wordPtr[1].start, length) != 0) {
        return false;
    }
    *valuePtr = value;
    return true;
}

// dict get and dict exists: the dictionary and at least one key.
int CompileDictLookup(Kiv_Interp *interp, Kiv_Parse *parsePtr, int op, CompileEnv *envPtr) {
    if (parsePtr->wordCount < 3) {
        return KIV_ERROR;
    }
    // The operand counts the dictionary and the keys.
    KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
    KivEmitInstInt4(op, parsePtr->wordCount - 1, envPtr);
    return KIV_OK;
}

}  // namespace

extern "C" int KivCompileDictGetCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileDictLookup(interp, parsePtr, INST_DICT_GET, envPtr);
}

extern "C" int KivCompileDictExistsCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileDictLookup(interp, parsePtr, INST_DICT_EXISTS, envPtr);
}

extern "C" int KivCompileDictSetCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount < 4) {
        return KIV_ERROR;
    }
    int slot = DictVarSlot(parsePtr, envPtr);
    if (slot < 0) {
        return KIV_ERROR;
    }
    KivCompileWordsFrom(interp, parsePtr, 2, envPtr);
    KivEmitInst2(INST_DICT_SET, parsePtr->wordCount - 3, 4, slot, 4, envPtr);
    KivAdjustStackDepth(-1, envPtr);  // the value, besides the keys
    return KIV_OK;
}

extern "C" int KivCompileDictUnsetCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount < 3) {
        return KIV_ERROR;
    }
    int slot = DictVarSlot(parsePtr, envPtr);
    if (slot < 0) {
        return KivCompileBasicMin2ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    KivCompileWordsFrom(interp, parsePtr, 2, envPtr);
    KivEmitInst2(INST_DICT_UNSET, parsePtr->wordCount - 2, 4, slot, 4, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileDictIncrCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (numWords != 3 && numWords != 4) {
        return KIV_ERROR;
    }
    int amount = 1;
    int slot = DictVarSlot(parsePtr, envPtr);
    if (slot < 0 || (numWords == 4 && !CanonicalIntWord(KivWordToken(parsePtr, 3), &amount))) {
        return KivCompileBasic2Or3ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    KivCompileWord(interp, KivWordToken(parsePtr, 2), envPtr);
    KivEmitInst2(INST_DICT_INCR_IMM, amount, 4, slot, 4, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileDictAppendCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    const int numArgs = parsePtr->wordCount - 1;
    int slot = -1;
    if (numArgs >= 3 && numArgs <= 99) {
        slot = DictVarSlot(parsePtr, envPtr);
    }
    if (slot < 0) {
        return KivCompileBasicMin2ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    KivCompileWordsFrom(interp, parsePtr, 2, envPtr);
    const int numValues = numArgs - 2;
    if (numValues > 1) {
        KivEmitInstInt1(INST_CONCAT_1, numValues, envPtr);
    }
    KivEmitInstInt4(INST_DICT_APPEND, slot, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileDictLappendCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 4) {
        return KIV_ERROR;
    }
    int slot = DictVarSlot(parsePtr, envPtr);
    if (slot < 0) {
        return KivCompileBasic3ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    KivCompileWordsFrom(interp, parsePtr, 2, envPtr);
    KivEmitInstInt4(INST_DICT_LAPPEND, slot, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileDictCreateCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if ((numWords - 1) % 2 != 0) {
        return KIV_ERROR;
    }
    // Built pair by pair in a temporary local, fresh for each call as the
    // command's result is (a literal would be shared).
    if (envPtr->procPtr == nullptr || numWords == 1) {
        return KivCompileBasicMin0ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    int tmp = KivFindCompiledLocal(nullptr, 0, 1, envPtr);
    if (tmp < 0) {
        return KivCompileBasicMin0ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    KivPushLiteralBytes(envPtr, "", 0);
    KivEmitLocalInst(INST_STORE_SCALAR_1, INST_STORE_SCALAR_4, tmp, envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    for (int i = 1; i < numWords; i += 2) {
        Kiv_Token *valueTokenPtr = KivTokenAfter(tokenPtr);
        KivCompileWord(interp, tokenPtr, envPtr);
        KivCompileWord(interp, valueTokenPtr, envPtr);
        KivEmitInst2(INST_DICT_SET, 1, 4, tmp, 4, envPtr);
        KivAdjustStackDepth(-1, envPtr);
        KivEmitOpcode(INST_POP, envPtr);
        tokenPtr = KivTokenAfter(valueTokenPtr);
    }
    KivEmitLocalInst(INST_LOAD_SCALAR_1, INST_LOAD_SCALAR_4, tmp, envPtr);
    KivEmitInst2(INST_UNSET_SCALAR, 0, 1, tmp, 4, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileDictMergeCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    // The command checks every argument before it merges: invoked.
    return KivCompileBasicMin0ArgCmd(interp, parsePtr, cmdPtr, envPtr);
}

namespace {

// A 4-byte jump (opcode op) whose distance is patched later; returns its
// offset.
int EmitJump4(int op, CompileEnv *envPtr) {
    int offset = KivCurrCodeOffset(envPtr);
    KivEmitInstInt4(op, 0, envPtr);
    return offset;
}

// Points the 4-byte jump at offset `from` to offset `to`.
void PatchJump4(int from, int to, CompileEnv *envPtr) {
    KivStoreInt4AtPtr(to - from, envPtr->codeStart + from + 1);
}

// The number of newlines in [from, to).
int CountNewlines(const char *from, const char *to) {
    int count = 0;
    for (const char *p = from; p < to; p++) {
        count += (*p == '\n');
    }
    return count;
}

}  // namespace

namespace {

// dict for and dict map {keyVar valueVar} dictionary body, with a literal
// list of two local scalars and a literal body, inside a procedure body.
// The body runs inline in a catch range; its handler gives break and
// continue their loop meaning, and adds to an error the line the command
// adds, "("dict for" body line N)" (N counted from the body's first line),
// before the error goes on as one of this command.  dict map collects the
// body results under the key variable's value in a temporary; a break
// gives the empty string, as the command does.
int CompileDictLoop(Kiv_Interp *interp, Kiv_Parse *parsePtr, bool isMap, CompileEnv *envPtr) {
    if (parsePtr->wordCount != 4 || envPtr->procPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_Token *varsTokenPtr = KivWordToken(parsePtr, 1);
    Kiv_Token *dictTokenPtr = KivTokenAfter(varsTokenPtr);
    Kiv_Token *bodyTokenPtr = KivTokenAfter(dictTokenPtr);
    if (varsTokenPtr->kind != KIV_TOKEN_SIMPLE_WORD
            || bodyTokenPtr->kind != KIV_TOKEN_SIMPLE_WORD) {
        return KIV_ERROR;
    }
    // The variable list: exactly two plain local scalars.
    Kiv_Obj *varsPtr = Kiv_NewStringObj(varsTokenPtr[1].start, varsTokenPtr[1].size);
    Kiv_IncrRefCount(varsPtr);
    int varc;
    Kiv_Obj **varv;
    int slots[2] = {-1, -1};
    bool ok = Kiv_ListObjGetElements(nullptr, varsPtr, &varc, &varv) == KIV_OK && varc == 2;
    for (int i = 0; ok && i < 2; i++) {
        int length;
        const char *name = Kiv_GetStringFromObj(varv[i], &length);
        ok = length > 0 && KivIsLocalScalar(name, length);
        if (ok) {
            slots[i] = KivFindCompiledLocal(name, length, 1, envPtr);
            ok = slots[i] >= 0;
        }
    }
    Kiv_DecrRefCount(varsPtr);
    if (!ok) {
        return KIV_ERROR;
    }
    int iterSlot = KivFindCompiledLocal(nullptr, 0, 1, envPtr);
    int optsSlot = KivFindCompiledLocal(nullptr, 0, 1, envPtr);
    int resultSlot = isMap ? KivFindCompiledLocal(nullptr, 0, 1, envPtr) : 0;
    if (iterSlot < 0 || optsSlot < 0 || resultSlot < 0) {
        return KIV_ERROR;
    }
    const int depth = envPtr->currStackDepth;
    if (isMap) {
        KivPushLiteralBytes(envPtr, "", 0);
        KivEmitLocalInst(INST_STORE_SCALAR_1, INST_STORE_SCALAR_4, resultSlot, envPtr);
        KivEmitOpcode(INST_POP, envPtr);
    }

    // Start: the first pair, or the empty result at once.
    KivCompileWord(interp, dictTokenPtr, envPtr);
    KivEmitInstInt4(INST_DICT_FIRST, iterSlot, envPtr);              // value key done
    int emptyJump = EmitJump4(INST_JUMP_TRUE_4, envPtr);             // value key
    int loopTop = KivCurrCodeOffset(envPtr);
    KivEmitLocalInst(INST_STORE_SCALAR_1, INST_STORE_SCALAR_4, slots[0], envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    KivEmitLocalInst(INST_STORE_SCALAR_1, INST_STORE_SCALAR_4, slots[1], envPtr);
    KivEmitOpcode(INST_POP, envPtr);

    // The body in its catch range.
    int range = KivCreateExceptRange(CATCH_EXCEPTION_RANGE, envPtr);
    KivEmitInstInt4(INST_BEGIN_CATCH_4, range, envPtr);
    KivExceptionRangeStarts(envPtr, range);
    int savedLine = envPtr->line;
    envPtr->line += CountNewlines(parsePtr->commandStart, bodyTokenPtr->start);
    KivCompileCmdWord(interp, bodyTokenPtr + 1, bodyTokenPtr->componentCount, envPtr);
    envPtr->line = savedLine;
    KivExceptionRangeEnds(envPtr, range);
    KivEmitOpcode(INST_END_CATCH, envPtr);
    if (isMap) {
        // The value goes into the result under the key variable's value
        // (read now: the body may have changed it).
        KivEmitLocalInst(INST_LOAD_SCALAR_1, INST_LOAD_SCALAR_4, slots[0], envPtr);
        KivEmitInstInt4(INST_REVERSE, 2, envPtr);
        KivEmitInst2(INST_DICT_SET, 1, 4, resultSlot, 4, envPtr);
        KivAdjustStackDepth(-1, envPtr);
    }
    KivEmitOpcode(INST_POP, envPtr);
    int nextJump = EmitJump4(INST_JUMP_4, envPtr);

    // Any other completion of the body: result, options and code.
    envPtr->currStackDepth = depth;
    KivExceptionRangeTarget(envPtr, range, INST_BEGIN_CATCH_4);
    KivEmitOpcode(INST_PUSH_RESULT, envPtr);
    KivEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
    KivEmitOpcode(INST_PUSH_RETURN_CODE, envPtr);
    KivEmitOpcode(INST_END_CATCH, envPtr);
    int branch = KivCurrCodeOffset(envPtr);
    KivEmitOpcode(INST_RETURN_CODE_BRANCH, envPtr);                  // result options
    // Slots at branch + 2c - 1 for codes 1 to 4, others at branch + 9.
    int slotJumps[4];
    for (int &slotJump : slotJumps) {
        slotJump = KivCurrCodeOffset(envPtr);
        KivEmitInstInt1(INST_JUMP_1, 0, envPtr);
    }
    if (KivCurrCodeOffset(envPtr) != branch + 9) {
        Kiv_Panic("KivCompileDictCmd(%s): bad jump distance %d", isMap ? "map" : "for",
                KivCurrCodeOffset(envPtr) - branch);
    }
    // return and other codes: the iterator goes, the completion passes on.
    int otherCode = KivCurrCodeOffset(envPtr);
    KivEmitInstInt4(INST_DICT_DONE, iterSlot, envPtr);
    if (isMap) {
        KivEmitInst2(INST_UNSET_SCALAR, 0, 1, resultSlot, 4, envPtr);
    }
    KivEmitOpcode(INST_RETURN_STK, envPtr);
    // break and continue.
    envPtr->currStackDepth = depth + 2;
    int breakCode = KivCurrCodeOffset(envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    int breakJump = EmitJump4(INST_JUMP_4, envPtr);
    envPtr->currStackDepth = depth + 2;
    int continueCode = KivCurrCodeOffset(envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    int continueJump = EmitJump4(INST_JUMP_4, envPtr);
    // An error: the body line goes into the error information, then the
    // error is raised again as this command's (logged with its text).
    envPtr->currStackDepth = depth + 2;
    int errorCode = KivCurrCodeOffset(envPtr);
    KivEmitInstInt4(INST_DICT_DONE, iterSlot, envPtr);
    if (isMap) {
        KivEmitInst2(INST_UNSET_SCALAR, 0, 1, resultSlot, 4, envPtr);
    }
    KivEmitLocalInst(INST_STORE_SCALAR_1, INST_STORE_SCALAR_4, optsSlot, envPtr);
    KivEmitOpcode(INST_POP, envPtr);                                 // result
    KivEmitLocalInst(INST_LOAD_SCALAR_1, INST_LOAD_SCALAR_4, optsSlot, envPtr);
    KivPushLiteralBytes(envPtr, "-errorinfo", 10);
    KivEmitInstInt4(INST_DICT_GET, 2, envPtr);                       // result info
    const char *linePrefix = isMap ? "\n    (\"dict map\" body line "
            : "\n    (\"dict for\" body line ";
    KivPushLiteralBytes(envPtr, linePrefix, static_cast<int>(std::strlen(linePrefix)));
    KivEmitLocalInst(INST_LOAD_SCALAR_1, INST_LOAD_SCALAR_4, optsSlot, envPtr);
    KivPushLiteralBytes(envPtr, "-errorline", 10);
    KivEmitInstInt4(INST_DICT_GET, 2, envPtr);
    char offset[16];
    int offsetLength = std::snprintf(offset, sizeof offset, "%d",
            CountNewlines(envPtr->source, bodyTokenPtr[1].start));
    KivPushLiteralBytes(envPtr, offset, offsetLength);
    KivEmitOpcode(INST_SUB, envPtr);
    KivPushLiteralBytes(envPtr, ")", 1);
    KivEmitInstInt1(INST_CONCAT_1, 4, envPtr);                       // result info'
    KivPushLiteralBytes(envPtr, "-errorinfo", 10);
    KivEmitInstInt4(INST_REVERSE, 2, envPtr);
    KivEmitInst2(INST_DICT_SET, 1, 4, optsSlot, 4, envPtr);          // result options'
    KivAdjustStackDepth(-1, envPtr);
    KivEmitInst2(INST_UNSET_SCALAR, 0, 1, optsSlot, 4, envPtr);
    KivEmitInst2(INST_SYNTAX, KIV_ERROR, 4, 0, 4, envPtr);
    // The slots: 1 error, 2 return, 3 break, 4 continue.
    const int slotTargets[4] = {errorCode, otherCode, breakCode, continueCode};
    for (int i = 0; i < 4; i++) {
        KivStoreInt1AtPtr(slotTargets[i] - slotJumps[i], envPtr->codeStart + slotJumps[i] + 1);
    }

    // The next pair.
    envPtr->currStackDepth = depth;
    int next = KivCurrCodeOffset(envPtr);
    PatchJump4(nextJump, next, envPtr);
    PatchJump4(continueJump, next, envPtr);
    KivEmitInstInt4(INST_DICT_NEXT, iterSlot, envPtr);              // value key done
    int back = KivCurrCodeOffset(envPtr);
    KivEmitInstInt4(INST_JUMP_FALSE_4, loopTop - back, envPtr);      // value key
    // Done (or empty from the start): drop the pair, release; the result
    // is "" for dict for, the collected dictionary for dict map.
    PatchJump4(emptyJump, KivCurrCodeOffset(envPtr), envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    KivEmitOpcode(INST_POP, envPtr);
    int doneJump = -1;
    if (isMap) {
        KivEmitInstInt4(INST_DICT_DONE, iterSlot, envPtr);
        KivEmitLocalInst(INST_LOAD_SCALAR_1, INST_LOAD_SCALAR_4, resultSlot, envPtr);
        KivEmitInst2(INST_UNSET_SCALAR, 0, 1, resultSlot, 4, envPtr);
        doneJump = EmitJump4(INST_JUMP_4, envPtr);
    }
    envPtr->currStackDepth = depth;
    PatchJump4(breakJump, KivCurrCodeOffset(envPtr), envPtr);
    KivEmitInstInt4(INST_DICT_DONE, iterSlot, envPtr);
    if (isMap) {
        KivEmitInst2(INST_UNSET_SCALAR, 0, 1, resultSlot, 4, envPtr);
    }
    KivPushLiteralBytes(envPtr, "", 0);
    if (isMap) {
        PatchJump4(doneJump, KivCurrCodeOffset(envPtr), envPtr);
    }
    return KIV_OK;
}

}  // namespace

extern "C" int KivCompileDictForCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileDictLoop(interp, parsePtr, false, envPtr);
}

extern "C" int KivCompileDictMapCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileDictLoop(interp, parsePtr, true, envPtr);
}
