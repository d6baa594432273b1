/*
 * kivExecInt.h --
 *
 *	Private declarations of the bytecode engine: the per-execution record
 *	and the helpers of the variable, dictionary and loop instructions
 *	(kivExecVar.cc) that the dispatch loop (kivExecute.cc) calls.
 */

#ifndef KIV_EXEC_INT_H_INCLUDED
#define KIV_EXEC_INT_H_INCLUDED

#include "kivCompile.h"
#include "kivEvalInt.h"
#include "kivListInt.h"
#include "kivNsInt.h"
#include "kivProcInt.h"
#include "kivVarInt.h"
#if __has_include("kivExecArith.h")
#include "kivExecArith.h"
#else
/* The numeric operations (kivExecArith.cc). */
KIV_INTERNAL Kiv_Obj *KivExecArith(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr,
        Kiv_Obj *value2Ptr);
KIV_INTERNAL Kiv_Obj *KivExecUnary(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr);
KIV_INTERNAL int KivExecCompare(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr,
        Kiv_Obj *value2Ptr, int *resultPtr);
KIV_INTERNAL int KivStringCompareObjs(Kiv_Obj *valuePtr, Kiv_Obj *value2Ptr, int checkEq);
KIV_INTERNAL int KivIncrObj(Kiv_Interp *interp, Kiv_Obj *valuePtr, Kiv_Obj *incrPtr);
#endif

/* One execution of a ByteCode, allocated on the evaluation stack: the
 * fixed fields, then the catch stack (maxExceptDepth words, each an
 * operand-stack depth) and the operand stack (capacity words). */
struct ExecRecord {
    ByteCode *codePtr;         /* holds one reference while running */
    const unsigned char *resumePc;  /* where to continue after a callback */
    long catchTop;             /* index of the innermost catch entry, -1: none */
    long depth;                /* operand-stack depth published at a call out */
    int cleanup;               /* words consumed by the instruction that called out */
    int capacity;              /* operand-stack words (grows with expansion) */
    int result;                /* current completion code (pushReturnCode) */
    int checkInterp;           /* startCommand must check for stale code */
    Kiv_Obj *expandMarks;      /* open expansions, innermost first */
    Kiv_Obj **scratchWords;    /* words made for a call out (one reference each) */
    int scratchCount;
    CommandFrame cmdFrame;     /* the location while this code runs */
    void *words[1];            /* catch stack, then operand stack */
};

/* Error reporting (kivExecReport.cc).  KivExecLogFailure logs the
 * command failing at pc and the commands around it, from the innermost
 * catch's code offset `from` outward; KivExecSetErrorLine makes the line
 * of the command at pc the error line; KivExecReturnHasErrorLine tells
 * whether the pending return options give the error line. */
KIV_INTERNAL void KivExecLogFailure(Interp *iPtr, ByteCode *codePtr, const unsigned char *pc,
        Kiv_Obj **tosPtr, int from, bool alreadyLogged);
KIV_INTERNAL void KivExecSetErrorLine(Interp *iPtr, ByteCode *codePtr, const unsigned char *pc);
KIV_INTERNAL int KivExecReturnHasErrorLine(Interp *iPtr);

/* Variable instructions.  A slot is a compiled local of the current
 * variable frame; elemPtr, when given, names an element of the array held
 * there.  Results are not referenced; null means an error (message set). */
KIV_INTERNAL Kiv_Obj *KivExecLoadLocal(Interp *iPtr, int slot);
KIV_INTERNAL Kiv_Obj *KivExecLoadArrayLocal(Interp *iPtr, int slot, Kiv_Obj *elemPtr);
KIV_INTERNAL Kiv_Obj *KivExecStoreLocal(Interp *iPtr, int slot, Kiv_Obj *elemPtr,
        Kiv_Obj *valuePtr, int flags);
KIV_INTERNAL Kiv_Obj *KivExecStoreName(Interp *iPtr, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        Kiv_Obj *valuePtr, int flags);
/* incrPtr may have no reference yet; it is released when unused. */
KIV_INTERNAL Kiv_Obj *KivExecIncrLocal(Interp *iPtr, int slot, Kiv_Obj *elemPtr,
        Kiv_Obj *incrPtr);
KIV_INTERNAL Kiv_Obj *KivExecIncrName(Interp *iPtr, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        Kiv_Obj *incrPtr);
KIV_INTERNAL int KivExecLocalExists(Interp *iPtr, int slot, Kiv_Obj *elemPtr);
KIV_INTERNAL int KivExecNameExists(Interp *iPtr, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr);
KIV_INTERNAL int KivExecUnsetLocal(Interp *iPtr, int slot, Kiv_Obj *elemPtr, int complain);
KIV_INTERNAL int KivExecUpvar(Interp *iPtr, int slot, Kiv_Obj *levelPtr, Kiv_Obj *namePtr);
KIV_INTERNAL int KivExecNsUpvar(Interp *iPtr, int slot, Kiv_Obj *nsNamePtr, Kiv_Obj *namePtr);
KIV_INTERNAL int KivExecVariable(Interp *iPtr, int slot, Kiv_Obj *namePtr);
/* slot -1: the variable named by namePtr. */
KIV_INTERNAL int KivExecArrayExists(Interp *iPtr, int slot, Kiv_Obj *namePtr, int *existsPtr);
KIV_INTERNAL int KivExecArrayMake(Interp *iPtr, int slot, Kiv_Obj *namePtr);
/* The name of a compiled local, or null (temporaries). */
KIV_INTERNAL Kiv_Obj *KivExecLocalName(Interp *iPtr, int slot);

/* Dictionary instructions. */
KIV_INTERNAL Kiv_Obj *KivExecDictGet(Interp *iPtr, int numKeys, Kiv_Obj *const words[]);
KIV_INTERNAL int KivExecDictExists(int numKeys, Kiv_Obj *const words[]);
/* dictSet (n keys, then the value), dictUnset (n keys), dictIncrImm (n is
 * the increment; one key), dictAppend and dictLappend (key, value) on the
 * dictionary in slot. */
KIV_INTERNAL Kiv_Obj *KivExecDictUpdate(Interp *iPtr, int opcode, int slot, long n,
        Kiv_Obj *const words[]);
KIV_INTERNAL int KivExecDictFirst(Interp *iPtr, int slot, Kiv_Obj *dictPtr,
        Kiv_Obj **keyPtrPtr, Kiv_Obj **valuePtrPtr, int *donePtr);
KIV_INTERNAL void KivExecDictNext(Interp *iPtr, int slot, Kiv_Obj **keyPtrPtr,
        Kiv_Obj **valuePtrPtr, int *donePtr);
KIV_INTERNAL void KivExecDictDone(Interp *iPtr, int slot);
KIV_INTERNAL int KivExecDictUpdateStart(Interp *iPtr, int slot, DictUpdateInfo *infoPtr,
        Kiv_Obj *keyListPtr);
KIV_INTERNAL int KivExecDictUpdateEnd(Interp *iPtr, int slot, DictUpdateInfo *infoPtr,
        Kiv_Obj *keyListPtr);

/* foreach: reset the loop counter; step to the next iteration, *morePtr
 * telling whether the loop goes on. */
KIV_INTERNAL void KivExecForeachReset(Interp *iPtr, ForeachInfo *infoPtr);
KIV_INTERNAL int KivExecForeachStep(Interp *iPtr, ForeachInfo *infoPtr, int *morePtr);

/* The shared boolean results. */
static inline Kiv_Obj *KivExecBoolean(Interp *iPtr, int value) {
    return iPtr->execEnv->constants[value != 0];
}

#endif /* KIV_EXEC_INT_H_INCLUDED */
