/*
 * kivEvalInt.h --
 *
 *	Internal declarations of the evaluation engine: the callback stack
 *	and its trampoline, the direct evaluator of script text, cancellation
 *	and the guard that keeps an interpreter alive while evaluations run.
 *	The C++-only parts (inline helpers, the script-text record) have C++
 *	linkage and hidden visibility.
 */

#ifndef KIV_EVAL_INT_H_INCLUDED
#define KIV_EVAL_INT_H_INCLUDED

#include "kivInt.h"

/* ------------------------------------------------------------------------
 * The evaluation stack and the engine (kivBasic.cc)
 * ------------------------------------------------------------------------ */

KIV_INTERNAL ExecEnv *KivCreateExecEnv(Kiv_Interp *interp, int size);
KIV_INTERNAL void KivDeleteExecEnv(ExecEnv *eePtr);
/* numBytes of scratch memory on the evaluation stack, 16-byte aligned;
 * freed in reverse order with KivStackFree (anything else is a fatal
 * error).  KivStackRealloc resizes the most recent block, which may move.
 * Without an execution environment the general allocator is used. */
KIV_INTERNAL void *KivStackAlloc(Kiv_Interp *interp, int numBytes);
KIV_INTERNAL void KivStackFree(Kiv_Interp *interp, void *freePtr);
KIV_INTERNAL void *KivStackRealloc(Kiv_Interp *interp, void *ptr, int numBytes);

/* The engine. */
KIV_INTERNAL int KivNRRunCallbacks(Kiv_Interp *interp, int result, NRE_callback *rootPtr);
KIV_INTERNAL int KivNREvalObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        int flags, Command *cmdPtr);
KIV_INTERNAL int KivNRInvokeObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        int flags);
KIV_INTERNAL int KivNREvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags,
        const CommandFrame *invoker, int word);
KIV_INTERNAL int KivEvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags,
        const CommandFrame *invoker, int word);
KIV_INTERNAL int KivEvalEx(Kiv_Interp *interp, const char *script, int numBytes,
        int flags, int line, int *clNextOuter, const char *outerScript);
KIV_INTERNAL int KivInterpReady(Kiv_Interp *interp);
KIV_INTERNAL int KivResetCancellation(Kiv_Interp *interp, int force);
KIV_INTERNAL int KivObjInvoke(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int flags);
KIV_INTERNAL void KivNRAddCallback(Kiv_Interp *interp, Kiv_NRPostProc *procPtr,
        Kiv_ClientData data0, Kiv_ClientData data1, Kiv_ClientData data2,
        Kiv_ClientData data3);
/* Pushes a command record in advance for the next dispatch (tailcalls). */
KIV_INTERNAL void KivNRReserveTailcallSpot(Kiv_Interp *interp);
/* Marks the innermost command record so that tailcalls pass it by. */
KIV_INTERNAL void KivSkipTailcall(Kiv_Interp *interp);
/* Attaches a tailcall list to the nearest command record without one. */
KIV_INTERNAL void KivSpliceTailcall(Kiv_Interp *interp, Kiv_Obj *listPtr);
KIV_INTERNAL int KivNRTailcallEval(Kiv_ClientData data[], Kiv_Interp *interp, int result);

/* ------------------------------------------------------------------------
 * Continuation lines (kivEval.cc)
 * ------------------------------------------------------------------------ */

KIV_INTERNAL ContLineLoc *KivContinuationsEnter(Kiv_Obj *objPtr, int num, const int *loc);
KIV_INTERNAL ContLineLoc *KivContinuationsGet(Kiv_Obj *objPtr);
/* Forgets the data of a value being freed (cheap when there is none). */
KIV_INTERNAL void KivContinuationsForget(Kiv_Obj *objPtr);

/* ------------------------------------------------------------------------
 * Commands (kivCmdTable.cc, kivCmdNameObj.cc)
 * ------------------------------------------------------------------------ */

KIV_INTERNAL int KivRenameCommand(Kiv_Interp *interp, const char *oldName, const char *newName);
/* The rename command; "::kiv::unsupported::representation value". */
KIV_INTERNAL Kiv_ObjCmdProc KivRenameObjCmd, KivRepresentationObjCmd;
KIV_INTERNAL void KivSetCmdNameObj(Kiv_Interp *interp, Kiv_Obj *objPtr, Command *cmdPtr);
KIV_INTERNAL void KivInvalidateCmdLiteral(Kiv_Interp *interp, const char *name, Namespace *nsPtr);
KIV_INTERNAL void KivResetShadowedCmdRefs(Kiv_Interp *interp, Command *newCmdPtr);
KIV_INTERNAL Command *KivGetOriginalCommand(Command *cmdPtr);
/* Kiv_NRCreateCommand for the simple name in the namespace itself, which
 * need not be reachable by name (one being deleted). */
KIV_INTERNAL Kiv_Command KivNRCreateCommandInNs(Kiv_Interp *interp, Namespace *nsPtr,
        const char *simpleName, Kiv_ObjCmdProc *proc, Kiv_ObjCmdProc *nreProc,
        Kiv_ClientData clientData, Kiv_CmdDeleteProc *deleteProc);
KIV_INTERNAL int KivInvokeImportedCmd(Kiv_ClientData clientData, Kiv_Interp *interp,
        int objc, Kiv_Obj *const objv[]);
KIV_INTERNAL int KivInvokeStringCommand(Kiv_ClientData clientData, Kiv_Interp *interp,
        int objc, Kiv_Obj *const objv[]);
KIV_INTERNAL int KivInvokeObjectCommand(Kiv_ClientData clientData, Kiv_Interp *interp,
        int argc, const char *argv[]);
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivCmdNameType;
/* Registers the interpreter's value types (cmdName). */
KIV_INTERNAL void KivInitInterpTypes(void);

/* ------------------------------------------------------------------------
 * Platform variables (kivInterpLife.cc)
 * ------------------------------------------------------------------------ */

/* Values of the "kiv_platform" array and the other platform variables,
 * kept until variables exist to receive them. */
struct KivPlatformVar {
    const char *name;          /* variable (array) name */
    const char *element;       /* element, or null for a scalar */
    const char *value;
};
KIV_INTERNAL const KivPlatformVar *KivGetPlatformVars(int *countPtr);

/* ------------------------------------------------------------------------
 * Callback stack (kivBasic.cc)
 * ------------------------------------------------------------------------ */

static inline NRE_callback *KivTopCallback(Interp *iPtr) {
    return iPtr->execEnv->callbackPtr;
}

/* Pushes a callback on the interpreter's callback stack.  Callback records
 * live in the value-cell cache: they have a cell's size. */
static inline void KivPushCallback(Interp *iPtr, Kiv_NRPostProc *procPtr,
        Kiv_ClientData data0, Kiv_ClientData data1, Kiv_ClientData data2,
        Kiv_ClientData data3) {
    KIV_ASSERT(procPtr != nullptr && iPtr->execEnv != nullptr);
    auto *cbPtr = reinterpret_cast<NRE_callback *>(KivAllocObjStorage());
    cbPtr->procPtr = procPtr;
    cbPtr->data[0] = data0;
    cbPtr->data[1] = data1;
    cbPtr->data[2] = data2;
    cbPtr->data[3] = data3;
    cbPtr->nextPtr = iPtr->execEnv->callbackPtr;
    iPtr->execEnv->callbackPtr = cbPtr;
}

/* Integers carried in callback data words. */
static inline Kiv_ClientData KivIntData(long value) {
    return reinterpret_cast<Kiv_ClientData>(value);
}
static inline int KivDataInt(Kiv_ClientData data) {
    return static_cast<int>(reinterpret_cast<long>(data));
}

/* Turns an exceptional code that reached the top level into an error. */
KIV_INTERNAL void KivProcessUnexpectedResult(Kiv_Interp *interp, int returnCode);

/* ------------------------------------------------------------------------
 * Interpreter lifetime (kivInterpLife.cc)
 * ------------------------------------------------------------------------ */

/* Carries out a deletion that was requested while evaluations ran. */
KIV_INTERNAL void KivDeleteInterpDeferred(Interp *iPtr);

/* Outermost evaluation calls keep the record alive: a deletion requested
 * while they run is carried out when the last of them returns. */
struct KivEvalEntry {
    Interp *iPtr;
    explicit KivEvalEntry(Interp *i) : iPtr(i) { iPtr->evalEntries++; }
    ~KivEvalEntry() {
        KIV_ASSERT(iPtr->evalEntries > 0);
        if (--iPtr->evalEntries == 0 && iPtr->teardownPending) {
            KivDeleteInterpDeferred(iPtr);
        }
    }
    KivEvalEntry(const KivEvalEntry &) = delete;
    KivEvalEntry &operator=(const KivEvalEntry &) = delete;
};

/* ------------------------------------------------------------------------
 * Cancellation (kivCancel.cc)
 * ------------------------------------------------------------------------ */

/* Whether another thread asked for a cancellation not yet delivered. */
static inline bool KivAsyncReady(Interp *iPtr) {
    return iPtr->asyncReadyFlag != nullptr
            && __atomic_load_n(iPtr->asyncReadyFlag, __ATOMIC_ACQUIRE) != 0;
}

/* Whether a delivered cancellation is in force. */
static inline bool KivCancelPending(Interp *iPtr) {
    return (iPtr->interpFlags & (KIV_INTERP_CANCELED | KIV_INTERP_CANCEL_UNWIND)) != 0;
}

/* Delivers a pending cancellation into the interpreter (its own thread);
 * returns code. */
KIV_INTERNAL int KivCancelEvalProc(Interp *iPtr, int code);
/* Registers a new interpreter with the cancellation table (creation) and
 * removes it again (deletion). */
KIV_INTERNAL void KivCancelRegister(Interp *iPtr);
KIV_INTERNAL void KivCancelUnregister(Interp *iPtr);

/* ------------------------------------------------------------------------
 * The direct evaluator (kivEval.cc)
 * ------------------------------------------------------------------------ */

/* A script to run from its text, and where it came from. */
struct KivScriptText {
    const char *script;
    int numBytes;
    int line;                  /* line number of the first byte */
    int *clNext;               /* next continuation-line position, or null */
    const char *outerScript;   /* the text clNext positions count from */
    Kiv_Obj *scriptObj;        /* value holding the text, kept while it runs; or null */
    int locationType;          /* KIV_LOCATION_EVAL or KIV_LOCATION_SOURCE */
    Kiv_Obj *path;             /* file of a KIV_LOCATION_SOURCE script, or null */
    bool fromFile;             /* command substitutions belong to the file too */
    bool allowExceptions;      /* codes other than ok/error may leave the top level */
};

/* Schedules the evaluation of a script's text on the engine: one command
 * at a time, each one's completion code deciding whether to go on.  The
 * script's completion code arrives in the callback pushed before.  flags:
 * KIV_EVAL_GLOBAL. */
KIV_HIDDEN int KivNREvalScriptText(Kiv_Interp *interp, const KivScriptText &src, int flags);

#endif /* KIV_EVAL_INT_H_INCLUDED */
