/*
 * kivCompCmdsList.cc --
 *
 *	Compile operations of the list commands: list, llength, lindex,
 *	lrange, lreplace, lassign and lset.  Indices that are literal and
 *	simple become immediate operands; anything the inline forms cannot
 *	reproduce exactly is left to the invoked command.
 */

#include "kivCompCmds.h"

#include <cstring>

namespace {

// Index operand "end".
constexpr int kIndexEnd = -2;

}  // namespace

// A literal index word of the immediate kinds: n >= 0 (operand n), "end"
// (-2) or "end-k" (-2-k).
extern "C" int KivImmediateIndex(Kiv_Token *wordPtr, int *encodedPtr) {
    if (wordPtr->kind != KIV_TOKEN_SIMPLE_WORD) {
        return false;
    }
    const char *text = wordPtr[1].start;
    const int length = wordPtr[1].size;
    if (length >= 3 && std::memcmp(text, "end", 3) == 0) {
        if (length == 3) {
            *encodedPtr = kIndexEnd;
            return true;
        }
        int offset;
        if (text[3] == '-' && KivCanonicalDigits(text + 4, length - 4, 9, &offset)) {
            *encodedPtr = kIndexEnd - offset;
            return true;
        }
        return false;
    }
    return KivCanonicalDigits(text, length, 9, encodedPtr);
}

namespace {

// "cmd list first last" with both indices immediate.
bool ListAndTwoIndices(Kiv_Parse *parsePtr, Kiv_Token **listTokenPtrPtr,
        Kiv_Token **firstTokenPtrPtr, int *firstPtr, int *lastPtr) {
    if (parsePtr->wordCount != 4) {
        return false;
    }
    *listTokenPtrPtr = KivTokenAfter(parsePtr->tokens);
    *firstTokenPtrPtr = KivTokenAfter(*listTokenPtrPtr);
    return KivImmediateIndex(*firstTokenPtrPtr, firstPtr)
            && KivImmediateIndex(KivTokenAfter(*firstTokenPtrPtr), lastPtr);
}

void EmitListRange(int first, int last, CompileEnv *envPtr) {
    KivEmitInst2(INST_LIST_RANGE_IMM, first, 4, last, 4, envPtr);
}

}  // namespace

extern "C" int KivCompileListCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (numWords == 1) {
        KivPushLiteralBytes(envPtr, "", 0);
        return KIV_OK;
    }
    // Each call makes a fresh list, as the command does: a value shared
    // with a literal would be copied by the first in-place change.
    // The command is not flagged as compiling expanded words: an expansion
    // failure must read as the invocation's ("expanding word n").
    KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
    KivEmitInstInt4(INST_LIST, numWords - 1, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileLlengthCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 2) {
        return KIV_ERROR;
    }
    KivCompileWord(interp, KivTokenAfter(parsePtr->tokens), envPtr);
    KivEmitOpcode(INST_LIST_LENGTH, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileLindexCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (numWords < 2) {
        return KIV_ERROR;
    }
    Kiv_Token *listTokenPtr = KivTokenAfter(parsePtr->tokens);
    int index;
    if (numWords == 3 && KivImmediateIndex(KivTokenAfter(listTokenPtr), &index)) {
        KivCompileWord(interp, listTokenPtr, envPtr);
        KivEmitInstInt4(INST_LIST_INDEX_IMM, index, envPtr);
        return KIV_OK;
    }
    KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
    if (numWords == 3) {
        KivEmitOpcode(INST_LIST_INDEX, envPtr);
    } else {
        KivEmitInstInt4(INST_LINDEX_MULTI, numWords - 1, envPtr);
    }
    return KIV_OK;
}

extern "C" int KivCompileLrangeCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    Kiv_Token *listTokenPtr, *firstTokenPtr;
    int first, last;
    if (!ListAndTwoIndices(parsePtr, &listTokenPtr, &firstTokenPtr, &first, &last)) {
        return KIV_ERROR;
    }
    KivCompileWord(interp, listTokenPtr, envPtr);
    EmitListRange(first, last, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileLreplaceCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    Kiv_Token *listTokenPtr, *firstTokenPtr;
    int first, last;
    if (!ListAndTwoIndices(parsePtr, &listTokenPtr, &firstTokenPtr, &first, &last)) {
        return KIV_ERROR;
    }
    if (first == 0) {
        KivCompileWord(interp, listTokenPtr, envPtr);
        if (last == kIndexEnd) {
            // Everything goes; a value that is not a list still fails.
            KivEmitOpcode(INST_LIST_LENGTH, envPtr);
            KivEmitOpcode(INST_POP, envPtr);
            KivPushLiteralBytes(envPtr, "", 0);
        } else {
            EmitListRange(last + 1, kIndexEnd, envPtr);
        }
        return KIV_OK;
    }
    if (first < 0 || last != kIndexEnd) {
        return KIV_ERROR;
    }
    // Keeps 0..first-1; the command refuses a first index past the end of
    // a non-empty list, so the same check runs first: in range when
    // length > first, or when the list is empty.
    KivCompileWord(interp, listTokenPtr, envPtr);
    KivEmitOpcode(INST_DUP, envPtr);
    KivEmitOpcode(INST_LIST_LENGTH, envPtr);
    KivEmitOpcode(INST_DUP, envPtr);
    KivPushLiteralBytes(envPtr, firstTokenPtr[1].start, firstTokenPtr[1].size);
    KivEmitOpcode(INST_GT, envPtr);
    JumpFixup longEnough, empty, raised;
    KivEmitForwardJump(envPtr, KIV_TRUE_JUMP, &longEnough);   // list length
    KivEmitForwardJump(envPtr, KIV_FALSE_JUMP, &empty);       // list
    Kiv_Obj *messagePtr = Kiv_NewStringObj("list doesn't contain element ", -1);
    Kiv_IncrRefCount(messagePtr);
    Kiv_AppendToObj(messagePtr, firstTokenPtr[1].start, firstTokenPtr[1].size);
    int length;
    const char *message = Kiv_GetStringFromObj(messagePtr, &length);
    KivEmitRaiseError(envPtr, message, length, "KIV OPERATION LREPLACE BADIDX");
    Kiv_DecrRefCount(messagePtr);
    KivEmitOpcode(INST_POP, envPtr);
    KivEmitForwardJump(envPtr, KIV_UNCONDITIONAL_JUMP, &raised);
    if (KivFixupJumpToHere(envPtr, &longEnough)) {
        empty.codeOffset += 3;
        raised.codeOffset += 3;
    }
    KivAdjustStackDepth(1, envPtr);  // the length, on the path that jumped here
    KivEmitOpcode(INST_POP, envPtr);
    if (KivFixupJumpToHere(envPtr, &empty)) {
        raised.codeOffset += 3;
    }
    KivFixupJumpToHere(envPtr, &raised);
    EmitListRange(0, first - 1, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileLassignCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (numWords < 3) {
        return KIV_ERROR;
    }
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    KivCompileWord(interp, tokenPtr, envPtr);
    tokenPtr = KivTokenAfter(tokenPtr);
    for (int i = 0; i < numWords - 2; i++, tokenPtr = KivTokenAfter(tokenPtr)) {
        // The command evaluates every name before it assigns: a name word
        // evaluated after an assignment must have no substitutions.
        if (i > 0 && !KivWordKnownAtCompileTime(tokenPtr, nullptr)) {
            return KIV_ERROR;
        }
        int slot, isScalar;
        KivPushVarName(interp, tokenPtr, envPtr, 0, &slot, &isScalar);
        // The list lies under the name parts just pushed.
        KivEmitInstInt4(INST_OVER, (slot < 0 ? 1 : 0) + (isScalar ? 0 : 1), envPtr);
        KivEmitInstInt4(INST_LIST_INDEX_IMM, i, envPtr);
        KivEmitVarInst(kivStoreScalarOps, kivStoreArrayOps, slot, isScalar, envPtr);
        KivEmitOpcode(INST_POP, envPtr);
    }
    EmitListRange(numWords - 2, kIndexEnd, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileLsetCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (numWords < 3) {
        return KIV_ERROR;
    }
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    int slot, isScalar;
    KivPushVarName(interp, tokenPtr, envPtr, 0, &slot, &isScalar);
    KivCompileWordsFrom(interp, parsePtr, 2, envPtr);
    // Copies of the name parts (under the indices and the value) for the
    // load of the current value.
    const int tempDepth = numWords - 2;
    if (isScalar) {
        if (slot < 0) {
            KivEmitInstInt4(INST_OVER, tempDepth, envPtr);
        }
    } else if (slot < 0) {
        KivEmitInstInt4(INST_OVER, tempDepth + 1, envPtr);
        KivEmitInstInt4(INST_OVER, tempDepth + 1, envPtr);
    } else {
        KivEmitInstInt4(INST_OVER, tempDepth, envPtr);
    }
    KivEmitVarInst(kivLoadScalarOps, kivLoadArrayOps, slot, isScalar, envPtr);
    if (numWords == 4) {
        KivEmitOpcode(INST_LSET_LIST, envPtr);
    } else {
        KivEmitInstInt4(INST_LSET_FLAT, numWords - 1, envPtr);
    }
    KivEmitVarInst(kivStoreScalarOps, kivStoreArrayOps, slot, isScalar, envPtr);
    return KIV_OK;
}
