/*
 * kivCompCmds.h --
 *
 *	The compile operations of the built-in commands and ensemble
 *	subcommands, and the small emission helpers they share.  Included by
 *	the command compilers and by the creation tables that install them.
 */

#ifndef KIV_COMPCMDS_H_INCLUDED
#define KIV_COMPCMDS_H_INCLUDED

#include "kivCompile.h"

/* ------------------------------------------------------------------------
 * Compile operations (installed in Command.compileProc)
 * ------------------------------------------------------------------------ */

/* Calls of a built-in ensemble: the subcommand is resolved now. */
KIV_INTERNAL KivCompileProc KivCompileEnsemble;

/* Subcommands compiled as a plain invocation of their implementation
 * command when the argument count (after the subcommand word) fits. */
KIV_INTERNAL KivCompileProc KivCompileBasic0ArgCmd, KivCompileBasic1ArgCmd,
        KivCompileBasic2ArgCmd, KivCompileBasic3ArgCmd, KivCompileBasic0Or1ArgCmd,
        KivCompileBasic1Or2ArgCmd, KivCompileBasic2Or3ArgCmd, KivCompileBasic0To2ArgCmd,
        KivCompileBasic1To3ArgCmd, KivCompileBasicMin0ArgCmd, KivCompileBasicMin1ArgCmd,
        KivCompileBasicMin2ArgCmd;

/* Variable commands. */
KIV_INTERNAL KivCompileProc KivCompileSetCmd, KivCompileIncrCmd, KivCompileAppendCmd,
        KivCompileLappendCmd, KivCompileUnsetCmd, KivCompileGlobalCmd, KivCompileVariableCmd,
        KivCompileUpvarCmd, KivCompileArrayExistsCmd, KivCompileArraySetCmd,
        KivCompileArrayUnsetCmd;

/* Procedure-level commands. */
KIV_INTERNAL KivCompileProc KivCompileReturnCmd, KivCompileTailcallCmd;

/* Namespace subcommands. */
KIV_INTERNAL KivCompileProc KivCompileNamespaceCurrentCmd, KivCompileNamespaceCodeCmd,
        KivCompileNamespaceQualifiersCmd, KivCompileNamespaceTailCmd,
        KivCompileNamespaceUpvarCmd, KivCompileNamespaceWhichCmd;

/* List commands. */
KIV_INTERNAL KivCompileProc KivCompileListCmd, KivCompileLlengthCmd, KivCompileLindexCmd,
        KivCompileLrangeCmd, KivCompileLreplaceCmd, KivCompileLassignCmd, KivCompileLsetCmd;

/* Dictionary subcommands. */
KIV_INTERNAL KivCompileProc KivCompileDictGetCmd, KivCompileDictExistsCmd,
        KivCompileDictSetCmd, KivCompileDictUnsetCmd, KivCompileDictIncrCmd,
        KivCompileDictAppendCmd, KivCompileDictLappendCmd, KivCompileDictCreateCmd,
        KivCompileDictMergeCmd, KivCompileDictForCmd, KivCompileDictMapCmd;

/* String subcommands. */
KIV_INTERNAL KivCompileProc KivCompileStringCmpCmd, KivCompileStringEqualCmd,
        KivCompileStringFirstCmd, KivCompileStringLastCmd, KivCompileStringIndexCmd,
        KivCompileStringLenCmd, KivCompileStringMatchCmd, KivCompileStringMapCmd,
        KivCompileStringRangeCmd;

/* format (kivFormat.cc). */
KIV_INTERNAL KivCompileProc KivCompileFormatCmd;

/* ------------------------------------------------------------------------
 * Shared helpers of the command compilers
 * ------------------------------------------------------------------------ */

/* The word token following a word token (its components skipped). */
static inline Kiv_Token *KivTokenAfter(Kiv_Token *tokenPtr) {
    return tokenPtr + tokenPtr->componentCount + 1;
}

/* Token of word i (0: the command word) of a parse record. */
static inline Kiv_Token *KivWordToken(Kiv_Parse *parsePtr, int i) {
    Kiv_Token *tokenPtr = parsePtr->tokens;
    while (i-- > 0) {
        tokenPtr = KivTokenAfter(tokenPtr);
    }
    return tokenPtr;
}

/* Registers the bytes as a literal and pushes it. */
KIV_INTERNAL void KivPushLiteralBytes(CompileEnv *envPtr, const char *bytes, int length);

/* Pushes one word: a literal word as a literal, anything else compiled. */
KIV_INTERNAL void KivCompileWord(Kiv_Interp *interp, Kiv_Token *wordPtr, CompileEnv *envPtr);

/* True for a decimal number of 1 to maxDigits (at most 9) digits without
 * leading zeros, the form that reads the same to every integer reader. */
KIV_INTERNAL int KivCanonicalDigits(const char *text, int length, int maxDigits, int *valuePtr);

/* A literal index word of the immediate kinds: n >= 0 (operand n), "end"
 * (-2) or "end-k" (-2-k). */
KIV_INTERNAL int KivImmediateIndex(Kiv_Token *wordPtr, int *encodedPtr);

/* Pushes words first..wordCount-1. */
KIV_INTERNAL void KivCompileWordsFrom(Kiv_Interp *interp, Kiv_Parse *parsePtr, int first,
        CompileEnv *envPtr);

/* An instruction on a compiled-local slot: the 1-byte form up to slot
 * 255, else the 4-byte one. */
static inline void KivEmitLocalInst(int op1, int op4, int slot, CompileEnv *envPtr) {
    if (slot <= 255) {
        KivEmitInstInt1(op1, slot, envPtr);
    } else {
        KivEmitInstInt4(op4, slot, envPtr);
    }
}

/* An instruction with two operands of the given sizes (1 or 4 bytes).
 * For an instruction whose stack effect depends on its first operand the
 * effect 1 - a is counted. */
KIV_INTERNAL void KivEmitInst2(int op, int a, int aBytes, int b, int bBytes, CompileEnv *envPtr);

/* True when the word is a literal naming a plain local scalar; *slotPtr
 * receives its compiled-local slot (created when compiling a procedure
 * body), -1 when it has none. */
KIV_INTERNAL int KivLocalScalarWord(Kiv_Token *wordPtr, CompileEnv *envPtr, int *slotPtr);

/* The three forms of each variable instruction: {1-byte slot operand,
 * 4-byte slot operand, name on the stack}. */
inline constexpr int kivLoadScalarOps[3] = {INST_LOAD_SCALAR_1, INST_LOAD_SCALAR_4, INST_LOAD_STK};
inline constexpr int kivLoadArrayOps[3] = {INST_LOAD_ARRAY_1, INST_LOAD_ARRAY_4,
        INST_LOAD_ARRAY_STK};
inline constexpr int kivStoreScalarOps[3] = {INST_STORE_SCALAR_1, INST_STORE_SCALAR_4,
        INST_STORE_STK};
inline constexpr int kivStoreArrayOps[3] = {INST_STORE_ARRAY_1, INST_STORE_ARRAY_4,
        INST_STORE_ARRAY_STK};

/* Emits the load, store, ... form for a variable given by KivPushVarName:
 * scalarOps[3] = {1-byte slot form, 4-byte slot form, stack form},
 * arrayOps likewise. */
KIV_INTERNAL void KivEmitVarInst(const int scalarOps[3], const int arrayOps[3], int slot,
        int isScalar, CompileEnv *envPtr);

/* Points a forward jump at the current code offset; true when the jump
 * had to be widened (later code moved 3 bytes). */
static inline int KivFixupJumpToHere(CompileEnv *envPtr, JumpFixup *fixupPtr) {
    return KivFixupForwardJump(envPtr, fixupPtr,
            KivCurrCodeOffset(envPtr) - static_cast<int>(fixupPtr->codeOffset), 127);
}

/* Emits code that raises an error with the message and error code (a
 * list text) when it runs; counted as pushing one value (the message). */
KIV_INTERNAL void KivEmitRaiseError(CompileEnv *envPtr, const char *message, int length,
        const char *errorCode);

#endif /* KIV_COMPCMDS_H_INCLUDED */
