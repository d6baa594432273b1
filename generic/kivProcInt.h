/*
 * kivProcInt.h --
 *
 *	Internal declarations of procedures and lambdas: the procedure record,
 *	its compiled locals and body cache, frames of calls, levels, and the
 *	proc, apply, uplevel and tailcall commands (kivProc.cc).
 */

#ifndef KIV_PROC_INT_H_INCLUDED
#define KIV_PROC_INT_H_INCLUDED

#include "kivInt.h"


/* One command bound to a procedure record (see Proc.cmdLinks). */
struct ProcCmdLink {
    Command *cmdPtr;
    ProcCmdLink *nextPtr;
};

/* A procedure: shared by its command, each running activation, lambda
 * values and "procbody" values (refCount). */
struct Proc {
    Interp *iPtr;
    int refCount;
    Command *cmdPtr;           /* null for lambdas outside apply */
    Kiv_Obj *bodyPtr;          /* one reference */
    int numArgs;
    int numCompiledLocals;     /* formals first, then compiler-found locals */
    CompiledLocal *firstLocalPtr;
    CompiledLocal *lastLocalPtr;
    int hasBodyLocation;       /* an entry in iPtr->lineProcBodies exists */
    /* Every live command bound to this record, newest first (cmdPtr is
     * the head's).  Several only when "procbody" values share the record;
     * deleting one command hands cmdPtr to the next. */
    ProcCmdLink *cmdLinks;
};

/* The per-formal pair of a LocalCache, stored after its varNames[numVars]. */
struct LocalCacheArg {
    int flags;                 /* VAR_IS_ARGS only */
    Kiv_Obj *defValuePtr;      /* not separately referenced */
};
static inline LocalCacheArg *KivLocalCacheArgs(LocalCache *cachePtr) {
    auto addr = reinterpret_cast<uintptr_t>(&cachePtr->varNames[cachePtr->numVars]);
    addr = (addr + alignof(LocalCacheArg) - 1) & ~(uintptr_t)(alignof(LocalCacheArg) - 1);
    return reinterpret_cast<LocalCacheArg *>(addr);
}

/* Resolver data of a compiled local (CompiledLocal.resolveInfo). */
struct ResolvedLocalInfo;
typedef Var *(KivResolvedVarFetchProc)(Kiv_Interp *interp, ResolvedLocalInfo *infoPtr);
typedef void (KivResolvedVarDeleteProc)(ResolvedLocalInfo *infoPtr);
struct ResolvedLocalInfo {
    KivResolvedVarFetchProc *fetchProc;
    KivResolvedVarDeleteProc *deleteProc;
};

extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivProcBodyType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivLambdaType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivLevelReferenceType;
/* Registers "procbody" (interpreter start-up). */
KIV_INTERNAL void KivInitProcTypes(void);

KIV_INTERNAL int KivCreateProc(Kiv_Interp *interp, Kiv_Namespace *nsPtr, const char *procName,
        Kiv_Obj *argsPtr, Kiv_Obj *bodyPtr, Proc **procPtrPtr);
KIV_INTERNAL void KivProcDeleteProc(Kiv_ClientData clientData);
KIV_INTERNAL void KivProcCleanupProc(Proc *procPtr);
KIV_INTERNAL Kiv_Obj *KivNewProcBodyObj(Proc *procPtr);
KIV_INTERNAL Proc *KivIsProc(Command *cmdPtr);
KIV_INTERNAL Proc *KivFindProc(Interp *iPtr, const char *procName);
KIV_INTERNAL Kiv_ObjCmdProc *KivGetObjInterpProc(void);
KIV_INTERNAL Kiv_ObjCmdProc KivObjInterpProc, KivNRInterpProc;
/* Binds the arguments of the frame just pushed and schedules the body.
 * skip: words naming the callee; errorProc adds the "(procedure ...)"
 * line on errors. */
typedef void (ProcErrorProc)(Kiv_Interp *interp, Kiv_Obj *procNameObj);
KIV_INTERNAL int KivNRInterpProcCore(Kiv_Interp *interp, Kiv_Obj *procNameObj, int skip,
        ProcErrorProc *errorProc);
KIV_INTERNAL int KivProcCompileProc(Kiv_Interp *interp, Proc *procPtr, Kiv_Obj *bodyPtr,
        Namespace *nsPtr, const char *description, const char *procName);
/* Drops the compiled locals of a procedure beyond the first `keep`. */
KIV_INTERNAL void KivTruncateCompiledLocals(Proc *procPtr, int keep);
/* Drops a reference to a LocalCache, freeing it at zero; its names go back
 * through the literal table of interp (directly when interp is null: the
 * interpreter is gone). */
KIV_INTERNAL void KivReleaseLocalCache(Kiv_Interp *interp, LocalCache *cachePtr);
KIV_INTERNAL void KivInitCompiledLocals(Kiv_Interp *interp, CallFrame *framePtr,
        Namespace *nsPtr);

/* Frames.  Kiv_PopCallFrame releases what the frame owns (its variables
 * and local cache) and then pops it; the Stack forms allocate the frame
 * on the evaluation stack and free it. */
KIV_INTERNAL int Kiv_PushCallFrame(Kiv_Interp *interp, Kiv_CallFrame *framePtr,
        Kiv_Namespace *nsPtr, int isProcCallFrame);
KIV_INTERNAL void Kiv_PopCallFrame(Kiv_Interp *interp);
KIV_INTERNAL int KivPushStackFrame(Kiv_Interp *interp, Kiv_CallFrame **framePtrPtr,
        Kiv_Namespace *nsPtr, int isProcCallFrame);
KIV_INTERNAL void KivPopStackFrame(Kiv_Interp *interp);

/* The procedure commands. */
KIV_INTERNAL Kiv_ObjCmdProc Kiv_ApplyObjCmd, KivNRApplyObjCmd, Kiv_UplevelObjCmd,
        KivNRUplevelObjCmd, KivNRTailcallObjCmd;




/* Level words of upvar and uplevel (kivProc.cc): 1 when the word was a
 * level, 0 when the default (one up) was used, -1 on error ("bad level"). */
KIV_INTERNAL int KivObjGetFrame(Kiv_Interp *interp, Kiv_Obj *objPtr, CallFrame **framePtrPtr);
KIV_INTERNAL int KivGetFrame(Kiv_Interp *interp, const char *name, CallFrame **framePtrPtr);

#endif /* KIV_PROC_INT_H_INCLUDED */
