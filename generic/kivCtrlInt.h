/*
 * kivCtrlInt.h --
 *
 *	Internal declarations of the control-flow commands: their command
 *	procedures (kivCtrlCmds.cc), their compile operations and the subst
 *	template compiler (kivCompCtrl.cc), and the context lines compiled
 *	bodies add to the error information.
 */

#ifndef KIV_CTRL_INT_H_INCLUDED
#define KIV_CTRL_INT_H_INCLUDED

#include "kivInt.h"

struct CompileEnv;
struct ByteCode;

/* Command procedures: the plain ones run the non-recursive ones. */
KIV_INTERNAL Kiv_ObjCmdProc Kiv_IfObjCmd, KivNRIfObjCmd, Kiv_WhileObjCmd, KivNRWhileObjCmd,
        Kiv_ForObjCmd, KivNRForObjCmd, Kiv_ForeachObjCmd, KivNRForeachCmd, Kiv_LmapObjCmd,
        KivNRLmapCmd, Kiv_CatchObjCmd, KivNRCatchObjCmd, Kiv_TryObjCmd, KivNRTryObjCmd,
        Kiv_SwitchObjCmd, KivNRSwitchObjCmd, Kiv_EvalObjCmd, KivNREvalObjCmd,
        Kiv_SubstObjCmd, KivNRSubstObjCmd, Kiv_TimeObjCmd, KivNRTimeObjCmd, Kiv_CaseObjCmd,
        KivNRCaseObjCmd, Kiv_BreakObjCmd, Kiv_ContinueObjCmd, Kiv_ThrowObjCmd,
        Kiv_ErrorObjCmd;

/* Compile operations. */
KIV_INTERNAL KivCompileProc KivCompileIfCmd, KivCompileWhileCmd, KivCompileForCmd,
        KivCompileForeachCmd, KivCompileLmapCmd, KivCompileBreakCmd, KivCompileContinueCmd,
        KivCompileCatchCmd, KivCompileTryCmd, KivCompileThrowCmd, KivCompileErrorCmd,
        KivCompileSwitchCmd, KivCompileSubstCmd;

/* The substitution flags the subst options leave (KIV_SUBST_*); interp
 * may be null (no message). */
KIV_INTERNAL int KivSubstOptions(Kiv_Interp *interp, int numOpts, Kiv_Obj *const opts[],
        int *flagPtr);
/* Emits the code of a subst template: it leaves the substituted text. */
KIV_INTERNAL void KivSubstCompile(Kiv_Interp *interp, const char *bytes, int numBytes,
        int flags, int line, CompileEnv *envPtr);
/* Schedules the substitution of a template value with the flags; the
 * result arrives through the callback chain. */
KIV_INTERNAL int KivNRSubstObj(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags);

/* The context line an inline-compiled control command adds to the error
 * information when an error leaves the inner command (source text at
 * innerCmd) that lies in one of its script words (cmd, cmdLength): for
 * example "\n    (\"if\" then script line 2)".  Appended directly; nothing
 * when the inner command is not in such a word.  KIV_CONTEXT_AT_CATCH:
 * the command's own catch takes the error (the error line is then made
 * relative to the caught script, as when it runs on its own).  Returns 1
 * when the command itself must then not be logged (it hands errors on as
 * already logged). */
enum : int {
    KIV_CONTEXT_AT_CATCH = 0x1,        /* the command's own catch takes the error */
    KIV_CONTEXT_INNER_UNLOGGED = 0x2   /* the inner command handed it on unlogged */
};
KIV_INTERNAL int KivAddCompiledBodyContext(Kiv_Interp *interp, const char *cmd, int cmdLength,
        const char *innerCmd, int flags);
/* Whether an error that the inline code of the command rethrows with its
 * options (already logged) is logged with the command's text all the
 * same, as when the command is invoked. */
KIV_INTERNAL int KivCompiledRethrowIsLogged(const char *cmd, int cmdLength);

/* Frees the interpreter's recycled loop records (deletion). */
KIV_INTERNAL void KivFreeLoopRecords(Interp *iPtr);

#endif /* KIV_CTRL_INT_H_INCLUDED */
