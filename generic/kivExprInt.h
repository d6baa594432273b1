/*
 * kivExprInt.h --
 *
 *	Internal declarations of the expression subsystem: the expression
 *	compiler (kivCompExpr.cc), the "exprcode" value type and the expr
 *	command (kivExprCmd.cc), the built-in math functions (kivMathFunc.cc)
 *	and the operator commands of ::kiv::mathop (kivMathOp.cc).
 */

#ifndef KIV_EXPR_INT_H_INCLUDED
#define KIV_EXPR_INT_H_INCLUDED

#include "kivCompile.h"

/* Parses the expression text and emits code that leaves its value on the
 * stack.  A syntax error becomes code that raises it when run.  optimize
 * folds constant subexpressions into literals (a folding that fails is
 * left to run, so its error arises only when the code runs). */
KIV_INTERNAL void KivCompileExpr(Kiv_Interp *interp, const char *script, int numBytes,
        CompileEnv *envPtr, int optimize);

/* The ByteCode of an expression value, compiled (without folding) when
 * the cached one may not be reused here.  Never null. */
KIV_INTERNAL ByteCode *KivCompileExprObj(Kiv_Interp *interp, Kiv_Obj *objPtr);

/* The expr command and its compile operation. */
KIV_INTERNAL Kiv_ObjCmdProc Kiv_ExprObjCmd, KivNRExprObjCmd;
KIV_INTERNAL int KivCompileExprCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr);

/* The operator commands: a fixed argument count; any count with an
 * identity; at least one argument (- and /); chained comparisons. */
KIV_INTERNAL Kiv_ObjCmdProc KivSingleOpCmd, KivVariadicOpCmd, KivNoIdentOpCmd,
        KivSortingOpCmd;

/* A binary operator instruction (arithmetic, bitwise, shifts, comparisons,
 * string equality, list membership) applied to two values, with the
 * result contract of KivExecArith: an unshared left operand may receive
 * the result in place; otherwise a new value (refCount 0); null on failure
 * (reported in interp unless it is null). */
KIV_INTERNAL Kiv_Obj *KivExprBinaryOp(Kiv_Interp *interp, int opcode, Kiv_Obj *leftPtr,
        Kiv_Obj *rightPtr);

/* Registers the "exprcode" type (once per process). */
KIV_INTERNAL void KivInitExprTypes(void);

/* Creates the built-in commands of ::kiv::mathfunc and ::kiv::mathop
 * (interpreter creation, after both namespaces exist). */
KIV_INTERNAL void KivInitMathFuncs(Kiv_Interp *interp);
KIV_INTERNAL void KivInitMathOps(Kiv_Interp *interp);

#endif /* KIV_EXPR_INT_H_INCLUDED */
