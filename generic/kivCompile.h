/*
 * kivCompile.h --
 *
 *	Internal declarations of the bytecode compiler and the stack engine:
 *	the instruction table, the ByteCode record and its sections, the
 *	compilation environment, literal tables, exception ranges, auxiliary
 *	data and the engine's entry points.  Included by the compiler, the
 *	command compilers, the engine and whatever inspects compiled code.
 */

#ifndef KIV_COMPILE_H_INCLUDED
#define KIV_COMPILE_H_INCLUDED

#include "kivInt.h"
#include "kivOpcodes.h"

struct CompileEnv;
struct ByteCode;

/* ------------------------------------------------------------------------
 * The instruction table
 * ------------------------------------------------------------------------ */

/* Kinds of instruction operands.  Multi-byte operands are big-endian. */
enum InstOperandType : int {
    OPERAND_NONE,
    OPERAND_INT1,              /* signed byte: jump distance */
    OPERAND_INT4,              /* signed 32 bits: jump distance, code ... */
    OPERAND_UINT1,             /* unsigned byte: literal index, count, flags */
    OPERAND_UINT4,             /* unsigned 32 bits: literal index, count ... */
    OPERAND_IDX4,              /* >= -1 absolute, -2 "end", v < -2 end-(-v-2) */
    OPERAND_LVT1,              /* compiled-local slot, one byte */
    OPERAND_LVT4,              /* compiled-local slot, four bytes */
    OPERAND_AUX4               /* index into the auxiliary data array */
};

/* Stack effect that depends on the first operand: 1 minus that operand. */
#define KIV_VAR_STACK (-0x7fff)

#define KIV_MAX_INSTRUCTION_OPERANDS 2

struct InstructionDesc {
    const char *name;          /* printed in listings; null ends the table */
    int numBytes;              /* opcode plus operands */
    int stackEffect;           /* or KIV_VAR_STACK */
    int numOperands;
    InstOperandType opTypes[KIV_MAX_INSTRUCTION_OPERANDS];
};

/* The process-wide constant table, indexed by opcode, ending with an entry
 * whose name is null. */
KIV_INTERNAL const InstructionDesc *KivGetInstructionTable(void);

/* Operands are big-endian by definition: always read and written a byte
 * at a time, never through a cast, whatever the host's byte order. */
static inline int KivGetInt1AtPtr(const unsigned char *p) {
    return static_cast<signed char>(*p);
}
static inline unsigned int KivGetUInt1AtPtr(const unsigned char *p) {
    return *p;
}
static inline unsigned int KivGetUInt4AtPtr(const unsigned char *p) {
    return (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16)
            | (static_cast<unsigned int>(p[2]) << 8) | static_cast<unsigned int>(p[3]);
}
static inline int KivGetInt4AtPtr(const unsigned char *p) {
    return static_cast<int>(KivGetUInt4AtPtr(p));
}
static inline void KivStoreInt1AtPtr(int i, unsigned char *p) {
    *p = static_cast<unsigned char>(i);
}
static inline void KivStoreInt4AtPtr(int i, unsigned char *p) {
    auto u = static_cast<unsigned int>(i);
    p[0] = static_cast<unsigned char>(u >> 24);
    p[1] = static_cast<unsigned char>(u >> 16);
    p[2] = static_cast<unsigned char>(u >> 8);
    p[3] = static_cast<unsigned char>(u);
}

/* ------------------------------------------------------------------------
 * Exception ranges, auxiliary data, location records
 * ------------------------------------------------------------------------ */

enum ExceptionRangeType : int {
    LOOP_EXCEPTION_RANGE = 0,  /* break and continue targets */
    CATCH_EXCEPTION_RANGE = 1  /* a catch offset */
};

/* A code range with a handler.  All offsets start at -1. */
struct ExceptionRange {
    ExceptionRangeType type;
    int nestingLevel;          /* the environment's exception depth at creation */
    int codeOffset;
    int numCodeBytes;
    int breakOffset;
    int continueOffset;        /* -1: no continue target in this loop */
    int catchOffset;
    int stackDepth;            /* operand stack depth when created: where a
                                * loop's break and continue resume */
};

/* Compile-time companion of an ExceptionRange (same index). */
struct ExceptionAux {
    int supportsContinue;      /* starts 1 */
    int stackDepth;            /* stack depth when the range was created */
    int expandTarget;          /* expansion depth when created */
    int expandTargetDepth;     /* stack depth at the innermost expansion, or -1 */
    int numBreakTargets;       /* pending "jump4" offsets of break */
    int allocBreakTargets;
    unsigned int *breakTargets;
    int numContinueTargets;    /* pending "jump4" offsets of continue */
    int allocContinueTargets;
    unsigned int *continueTargets;
};

/* Type of an auxiliary data item; registered process-wide by name. */
typedef Kiv_ClientData (AuxDataDupProc)(Kiv_ClientData clientData);
typedef void (AuxDataFreeProc)(Kiv_ClientData clientData);
typedef void (AuxDataPrintProc)(Kiv_ClientData clientData, Kiv_Obj *appendObj,
        ByteCode *codePtr, unsigned int pcOffset);
struct AuxDataType {
    const char *name;
    AuxDataDupProc *dupProc;   /* null: the pointer is shared as is */
    AuxDataFreeProc *freeProc; /* null: nothing to free */
    AuxDataPrintProc *printProc;
};
struct AuxData {
    const AuxDataType *type;
    Kiv_ClientData clientData;
};

KIV_INTERNAL void KivRegisterAuxDataType(const AuxDataType *typePtr);
KIV_INTERNAL const AuxDataType *KivGetAuxDataType(const char *typeName);

/* "ForeachInfo": the lists and loop variables of a compiled foreach. */
struct ForeachVarList {
    int numVars;
    int varIndexes[1];         /* numVars slots */
};
struct ForeachInfo {
    int numLists;
    int firstValueTemp;        /* slot of the temporary holding the first list */
    int loopCtTemp;            /* slot of the loop counter */
    int collect;               /* nonzero for lmap: names the command in errors */
    ForeachVarList *varLists[1];   /* numLists entries */
};
/* "DictUpdateInfo": the local slots that receive the updated keys. */
struct DictUpdateInfo {
    int length;
    int varIndices[1];
};
/* "JumptableInfo": case label -> offset relative to the jumpTable. */
struct JumptableInfo {
    Kiv_HashTable hashTable;   /* string keys; values are offsets (intptr_t) */
};
extern "C" __attribute__((visibility("hidden"))) const AuxDataType kivForeachInfoType;
extern "C" __attribute__((visibility("hidden"))) const AuxDataType kivDictUpdateInfoType;
extern "C" __attribute__((visibility("hidden"))) const AuxDataType kivJumptableInfoType;

/* One command in the compile-time command map. */
struct CmdLocation {
    int codeOffset;
    int numCodeBytes;
    int srcOffset;
    int numSrcBytes;
};

/* Word lines of one command of a ByteCode (for "info frame"). */
struct ECL {
    int srcOffset;             /* of the command, in the ByteCode's source */
    int nline;                 /* words */
    int *line;                 /* line of each word; -1: not a literal */
};

/* Word-line record of a ByteCode, kept in Interp.lineByteCode keyed by
 * the ByteCode. */
struct ExtCmdLoc {
    int type;                  /* KIV_LOCATION_SOURCE, _PROC or _BC */
    int start;                 /* first line of the source */
    Kiv_Obj *path;             /* file path (source files only), referenced */
    ECL *loc;                  /* per command */
    int nloc;                  /* entries allocated */
    int nuloc;                 /* entries used */
};

/* ------------------------------------------------------------------------
 * The ByteCode record
 * ------------------------------------------------------------------------ */

enum : unsigned int {
    KIV_BYTECODE_PRECOMPILED = 0x1,      /* loaded; never recompiled */
    KIV_BYTECODE_RESOLVE_VARS = 0x2,     /* resolve compiled locals again */
    KIV_BYTECODE_RECOMPILE = 0x4         /* found stale while running */
};

/* One allocation: this record, the code padded to 8 bytes, the literal
 * array, the exception ranges padded to 8, the auxiliary data array and
 * the encoded command location map. */
struct ByteCode {
    KivHandle interpHandle;    /* preserved handle of the compiling interpreter */
    unsigned int compileEpoch; /* the interpreter's compile epoch then */
    Namespace *nsPtr;          /* namespace of the variable frame then */
    int nsEpoch;               /* its resolver epoch then */
    int refCount;              /* the holding value, plus one per execution */
    unsigned int flags;        /* KIV_BYTECODE_* */
    const char *source;        /* in the holding value's string */
    Proc *procPtr;             /* the procedure whose body this is, or null */
    int numCommands;
    int numSrcBytes;
    int numCodeBytes;
    int numLitObjects;
    int numExceptRanges;
    int numAuxDataItems;
    int numCmdLocBytes;
    int maxExceptDepth;
    int maxStackDepth;
    unsigned char *codeStart;
    Kiv_Obj **objArrayPtr;     /* each literal holds one reference */
    ExceptionRange *exceptArrayPtr;
    AuxData *auxDataArrayPtr;
    unsigned char *codeDeltaStart;
    unsigned char *codeLengthStart;
    unsigned char *srcDeltaStart;
    unsigned char *srcLengthStart;
    LocalCache *localCachePtr; /* shared with the frames that run it */
};

/* Value types holding a ByteCode in ptrAndLongRep.ptr (or twoPtrValue.ptr1):
 * scripts and procedure bodies; subst templates (the second word holds
 * the flags); expressions. */
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivByteCodeType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivSubstCodeType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivExprCodeType;

/* The ByteCode held by a value of one of the types above, or null. */
KIV_INTERNAL ByteCode *KivFetchByteCode(Kiv_Obj *objPtr, const Kiv_ObjType *typePtr);

/* ------------------------------------------------------------------------
 * Literal tables
 * ------------------------------------------------------------------------ */

/* LiteralEntry and LiteralTable live in kivInt.h (the interpreter holds
 * its global table). */

/* Flags of KivRegisterLiteral. */
enum : int {
    LITERAL_ON_HEAP = 0x1,     /* the bytes are Kiv_Alloc'd; the table owns them */
    LITERAL_CMD_NAME = 0x2     /* a command name: keyed with its namespace */
};

KIV_INTERNAL void KivInitLiteralTable(LiteralTable *tablePtr);
KIV_INTERNAL void KivDeleteLiteralTable(Kiv_Interp *interp, LiteralTable *tablePtr);
KIV_INTERNAL int KivRegisterLiteral(CompileEnv *envPtr, char *bytes, int length, int flags);
KIV_INTERNAL Kiv_Obj *KivCreateLiteral(Interp *iPtr, const char *bytes, int length,
        unsigned int hash, int *newPtr, Namespace *nsPtr, int flags,
        LiteralEntry **globalPtrPtr);
KIV_INTERNAL int KivAddLiteralObj(CompileEnv *envPtr, Kiv_Obj *objPtr, LiteralEntry **litPtrPtr);
KIV_INTERNAL void KivHideLiteral(Kiv_Interp *interp, CompileEnv *envPtr, int index);
KIV_INTERNAL void KivReleaseLiteral(Kiv_Interp *interp, Kiv_Obj *objPtr);
/* The shared literal of a string for a holder outside compiled code (the
 * names of a LocalCache), with one reference for the caller; released with
 * KivReleaseLiteral. */
KIV_INTERNAL Kiv_Obj *KivNewSharedLiteral(Interp *iPtr, const char *bytes, int length);
/* Releases the literals an environment still holds (KivFreeCompileEnv). */
KIV_INTERNAL void KivFreeLocalLiterals(CompileEnv *envPtr);

/* ------------------------------------------------------------------------
 * The compilation environment
 * ------------------------------------------------------------------------ */

#define COMPILEENV_INIT_CODE_BYTES 250
#define COMPILEENV_INIT_NUM_OBJECTS 60
#define COMPILEENV_INIT_EXCEPT_RANGES 5
#define COMPILEENV_INIT_CMD_MAP_SIZE 40
#define COMPILEENV_INIT_AUX_DATA_SIZE 5

/* atCmdStart states */
enum : int {
    KIV_CMD_START_OTHER = 0,   /* another instruction was emitted last */
    KIV_CMD_START_LAST = 1,    /* a startCommand was the last instruction */
    KIV_CMD_START_NEVER = 2    /* never emit startCommand */
};

/* Lives on the stack of the compiling call; KivFreeCompileEnv releases
 * whatever it still holds. */
struct CompileEnv {
    Interp *iPtr;
    const char *source;
    int numSrcBytes;
    Proc *procPtr;             /* the procedure being compiled, or null */
    int numCommands;
    int exceptDepth;
    int maxExceptDepth;
    int maxStackDepth;
    int currStackDepth;
    LiteralTable localLitTable;
    unsigned char *codeStart;
    unsigned char *codeNext;
    unsigned char *codeEnd;
    int mallocedCodeArray;
    LiteralEntry *literalArrayPtr;
    int literalArrayNext;
    int literalArrayEnd;
    int mallocedLiteralArray;
    ExceptionRange *exceptArrayPtr;
    int exceptArrayNext;
    int exceptArrayEnd;
    int mallocedExceptArray;
    ExceptionAux *exceptAuxArrayPtr;
    CmdLocation *cmdMapPtr;
    int cmdMapEnd;
    int mallocedCmdMap;
    AuxData *auxDataArrayPtr;
    int auxDataArrayNext;
    int auxDataArrayEnd;
    int mallocedAuxDataArray;
    unsigned char staticCodeSpace[COMPILEENV_INIT_CODE_BYTES];
    LiteralEntry staticLiteralSpace[COMPILEENV_INIT_NUM_OBJECTS];
    ExceptionRange staticExceptArraySpace[COMPILEENV_INIT_EXCEPT_RANGES];
    ExceptionAux staticExAuxArraySpace[COMPILEENV_INIT_EXCEPT_RANGES];
    CmdLocation staticCmdMapSpace[COMPILEENV_INIT_CMD_MAP_SIZE];
    AuxData staticAuxDataArraySpace[COMPILEENV_INIT_AUX_DATA_SIZE];
    ExtCmdLoc *extCmdMapPtr;   /* word-line record under construction */
    int line;                  /* current source line */
    int atCmdStart;            /* KIV_CMD_START_* */
    int expandCount;           /* expansion depth */
    int *clNext;               /* next continuation-line position, or null */
};

/* Pending forward jump (KivEmitForwardJump / KivFixupForwardJump). */
enum JumpType : int {
    KIV_UNCONDITIONAL_JUMP = 0,
    KIV_TRUE_JUMP = 1,
    KIV_FALSE_JUMP = 2
};
struct JumpFixup {
    JumpType jumpType;
    unsigned int codeOffset;
    int cmdIndex;              /* commands and ranges created before it */
    int exceptIndex;
};
#define JUMPFIXUP_INIT_ENTRIES 10
struct JumpFixupArray {
    JumpFixup *fixup;
    int next;
    int end;
    int mallocedArray;
    JumpFixup staticFixupSpace[JUMPFIXUP_INIT_ENTRIES];
};

/* The value of local literal `index`. */
#define KivFetchLiteral(envPtr, index) ((envPtr)->literalArrayPtr[(index)].objPtr)

/* Frees a word-line record and what it holds. */
KIV_INTERNAL void KivFreeExtCmdLoc(ExtCmdLoc *eclPtr);

KIV_INTERNAL void KivInitCompileEnv(Kiv_Interp *interp, CompileEnv *envPtr, const char *string,
        int numBytes, const CommandFrame *invoker, int word);
KIV_INTERNAL void KivFreeCompileEnv(CompileEnv *envPtr);
KIV_INTERNAL void KivInitByteCodeObj(Kiv_Obj *objPtr, const Kiv_ObjType *typePtr,
        CompileEnv *envPtr);
KIV_INTERNAL void KivCompileScript(Kiv_Interp *interp, const char *script, int numBytes,
        CompileEnv *envPtr);
KIV_INTERNAL void KivCompileTokens(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count,
        CompileEnv *envPtr);
KIV_INTERNAL void KivCompileCmdWord(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count,
        CompileEnv *envPtr);
KIV_INTERNAL void KivCompileExprWords(Kiv_Interp *interp, Kiv_Token *tokenPtr, int numWords,
        CompileEnv *envPtr);
KIV_INTERNAL void KivCompileVarSubst(Kiv_Interp *interp, Kiv_Token *tokenPtr, CompileEnv *envPtr);
KIV_INTERNAL int KivCompileNoOp(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr);
KIV_INTERNAL void KivCompileSyntaxError(Kiv_Interp *interp, CompileEnv *envPtr);
/* Compiles the command as an ordinary invocation of its words. */
KIV_INTERNAL void KivCompileInvocation(Kiv_Interp *interp, Kiv_Token *tokenPtr,
        Kiv_Obj *cmdObj, int numWords, CompileEnv *envPtr);
KIV_INTERNAL int KivAttemptCompileProc(Kiv_Interp *interp, Kiv_Parse *parsePtr, int depth,
        Command *cmdPtr, CompileEnv *envPtr);
KIV_INTERNAL int KivFindCompiledLocal(const char *name, int nameChars, int create,
        CompileEnv *envPtr);
KIV_INTERNAL int KivWordKnownAtCompileTime(Kiv_Token *tokenPtr, Kiv_Obj *valuePtr);
KIV_INTERNAL int KivIsLocalScalar(const char *name, int length);
/* Options of KivPushVarName. */
enum : int {
    KIV_NO_LARGE_INDEX = 0x1,  /* a slot above 255 counts as no slot */
    KIV_NO_ELEMENT = 0x2       /* an element part is not pushed */
};
/* Pushes what a variable instruction needs for the name word: the name
 * (when it has no compiled-local slot) and the element (for an array
 * element).  *localIndexPtr receives the slot or -1, *isScalarPtr whether
 * the word names no element. */
KIV_INTERNAL void KivPushVarName(Kiv_Interp *interp, Kiv_Token *varTokenPtr, CompileEnv *envPtr,
        int flags, int *localIndexPtr, int *isScalarPtr);

/* Code emission.  KivExpandCodeArray doubles the code buffer. */
KIV_INTERNAL void KivExpandCodeArray(CompileEnv *envPtr);
/* Stack accounting of one emitted instruction with its first operand. */
KIV_INTERNAL void KivUpdateStackReqs(int op, int i, CompileEnv *envPtr);
static inline void KivAdjustStackDepth(int delta, CompileEnv *envPtr) {
    if (delta < 0 && envPtr->maxStackDepth < envPtr->currStackDepth) {
        envPtr->maxStackDepth = envPtr->currStackDepth;
    }
    envPtr->currStackDepth += delta;
}
static inline void KivEmitByte(int b, CompileEnv *envPtr) {
    if (envPtr->codeNext == envPtr->codeEnd) {
        KivExpandCodeArray(envPtr);
    }
    *envPtr->codeNext++ = static_cast<unsigned char>(b);
}
static inline void KivEmitInt4(int i, CompileEnv *envPtr) {
    if (envPtr->codeNext + 4 > envPtr->codeEnd) {
        KivExpandCodeArray(envPtr);
    }
    KivStoreInt4AtPtr(i, envPtr->codeNext);
    envPtr->codeNext += 4;
}
/* Emits an opcode whose first operand (for the stack accounting of
 * KIV_VAR_STACK instructions) is i; the operand bytes follow separately. */
static inline void KivEmitOpcodeWithOperand(int op, int i, CompileEnv *envPtr) {
    KivEmitByte(op, envPtr);
    envPtr->atCmdStart = (op == INST_START_COMMAND) ? KIV_CMD_START_LAST
            : (envPtr->atCmdStart == KIV_CMD_START_NEVER ? KIV_CMD_START_NEVER
            : KIV_CMD_START_OTHER);
    KivUpdateStackReqs(op, i, envPtr);
}
static inline void KivEmitOpcode(int op, CompileEnv *envPtr) {
    KivEmitOpcodeWithOperand(op, 0, envPtr);
}
static inline void KivEmitInstInt1(int op, int i, CompileEnv *envPtr) {
    KivEmitOpcodeWithOperand(op, i, envPtr);
    KivEmitByte(i, envPtr);
}
static inline void KivEmitInstInt4(int op, int i, CompileEnv *envPtr) {
    KivEmitOpcodeWithOperand(op, i, envPtr);
    KivEmitInt4(i, envPtr);
}
/* Push literal index n (push1 up to 255, else push4). */
static inline void KivEmitPush(int n, CompileEnv *envPtr) {
    if (n <= 255) {
        KivEmitInstInt1(INST_PUSH_1, n, envPtr);
    } else {
        KivEmitInstInt4(INST_PUSH_4, n, envPtr);
    }
}
static inline int KivCurrCodeOffset(const CompileEnv *envPtr) {
    return static_cast<int>(envPtr->codeNext - envPtr->codeStart);
}

/* Exception ranges and jumps. */
KIV_INTERNAL int KivCreateExceptRange(ExceptionRangeType type, CompileEnv *envPtr);
KIV_INTERNAL ExceptionRange *KivGetInnermostExceptionRange(CompileEnv *envPtr, int returnCode,
        ExceptionAux **auxPtrPtr);
KIV_INTERNAL void KivAddLoopBreakFixup(CompileEnv *envPtr, ExceptionAux *auxPtr);
KIV_INTERNAL void KivAddLoopContinueFixup(CompileEnv *envPtr, ExceptionAux *auxPtr);
KIV_INTERNAL void KivFinalizeLoopExceptionRange(CompileEnv *envPtr, int range);
KIV_INTERNAL void KivCleanupStackForBreakContinue(CompileEnv *envPtr, ExceptionAux *auxPtr);
KIV_INTERNAL void KivEmitForwardJump(CompileEnv *envPtr, JumpType jumpType,
        JumpFixup *jumpFixupPtr);
KIV_INTERNAL int KivFixupForwardJump(CompileEnv *envPtr, JumpFixup *jumpFixupPtr,
        int jumpDist, int distThreshold);
KIV_INTERNAL void KivInitJumpFixupArray(JumpFixupArray *fixupArrayPtr);
KIV_INTERNAL void KivExpandJumpFixupArray(JumpFixupArray *fixupArrayPtr);
KIV_INTERNAL void KivFreeJumpFixupArray(JumpFixupArray *fixupArrayPtr);
/* Opening, closing and targets of an exception range: the range covers
 * the code emitted between ExceptionRangeStarts and ExceptionRangeEnds. */
static inline void KivExceptionRangeStarts(CompileEnv *envPtr, int index) {
    envPtr->exceptDepth++;
    if (envPtr->maxExceptDepth < envPtr->exceptDepth) {
        envPtr->maxExceptDepth = envPtr->exceptDepth;
    }
    envPtr->exceptArrayPtr[index].codeOffset = KivCurrCodeOffset(envPtr);
}
static inline void KivExceptionRangeEnds(CompileEnv *envPtr, int index) {
    envPtr->exceptDepth--;
    envPtr->exceptArrayPtr[index].numCodeBytes =
            KivCurrCodeOffset(envPtr) - envPtr->exceptArrayPtr[index].codeOffset;
}
/* Sets the break, continue or catch offset (by the range's kind and
 * targetKind: INST_BREAK, INST_CONTINUE or INST_BEGIN_CATCH_4) to here. */
static inline void KivExceptionRangeTarget(CompileEnv *envPtr, int index, int targetKind) {
    ExceptionRange *rangePtr = &envPtr->exceptArrayPtr[index];
    int offset = KivCurrCodeOffset(envPtr);
    if (targetKind == INST_BREAK) {
        rangePtr->breakOffset = offset;
    } else if (targetKind == INST_CONTINUE) {
        rangePtr->continueOffset = offset;
    } else {
        rangePtr->catchOffset = offset;
    }
}
KIV_INTERNAL int KivCreateAuxData(Kiv_ClientData clientData, const AuxDataType *typePtr,
        CompileEnv *envPtr);
KIV_INTERNAL void KivOptimizeBytecode(CompileEnv *envPtr);

/* ------------------------------------------------------------------------
 * Compiling values and finding cached code
 * ------------------------------------------------------------------------ */

typedef int (CompileHookProc)(Kiv_Interp *interp, CompileEnv *envPtr, Kiv_ClientData clientData);

KIV_INTERNAL int KivSetByteCodeFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr,
        CompileHookProc *hookProc, Kiv_ClientData clientData);
/* The value's ByteCode, compiled when the cached one may not be reused. */
KIV_INTERNAL ByteCode *KivCompileObj(Kiv_Interp *interp, Kiv_Obj *objPtr,
        const CommandFrame *invoker, int word);
/* Drops the last reference of a ByteCode's contents and frees the block. */
KIV_INTERNAL void KivCleanupByteCode(ByteCode *codePtr);
static inline void KivReleaseByteCode(ByteCode *codePtr) {
    if (codePtr->refCount-- <= 1) {
        KivCleanupByteCode(codePtr);
    }
}
/* Turns a bytecode location record into a source one (command text and
 * word lines of the command at its program counter). */
KIV_INTERNAL void KivGetSrcInfoForPc(CommandFrame *cfPtr);
/* Source text of the command at pc (null when none); lengthPtr receives
 * its length, pcBegPtr (optional) the start of the instruction. */
KIV_INTERNAL const char *KivGetSrcInfoForCodePc(const unsigned char *pc, ByteCode *codePtr,
        int *lengthPtr, const unsigned char **pcBegPtr, int *cmdIdxPtr);
/* The command that encloses command cmdIdx (the innermost one at pc when
 * cmdIdx is -1) and still holds pc, or null: walking outwards from the
 * innermost command gives the commands a failing instruction is nested
 * in, as direct evaluation logs them ("invoked from within"). */
KIV_INTERNAL const char *KivGetEnclosingCmdForCodePc(const unsigned char *pc, ByteCode *codePtr,
        int cmdIdx, int *lengthPtr, int *cmdIdxPtr);

/* ------------------------------------------------------------------------
 * The engine
 * ------------------------------------------------------------------------ */

/* Schedules the execution of a ByteCode: KIV_OK once scheduled (the result
 * arrives through the callback chain), KIV_ERROR at once when the
 * environment is rewinding. */
KIV_INTERNAL int KivNRExecuteByteCode(Kiv_Interp *interp, ByteCode *codePtr);
KIV_INTERNAL Kiv_NRPostProc KEBCresume;
KIV_INTERNAL void *KivStackRealloc(Kiv_Interp *interp, void *ptr, int numBytes);
KIV_INTERNAL void KivFinalizeExecution(void);
/* The inner context of a failing instruction (the list after "INNER"). */
KIV_INTERNAL Kiv_Obj *KivGetInnerContext(Kiv_Interp *interp, const unsigned char *pc,
        Kiv_Obj **tosPtr);
/* Registers "bytecode", "substcode", "exprcode", "instname" and the
 * auxiliary data types (interpreter start-up). */
KIV_INTERNAL void KivInitCompileTypes(void);

#endif /* KIV_COMPILE_H_INCLUDED */
