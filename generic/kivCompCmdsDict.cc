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
