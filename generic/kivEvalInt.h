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
    struct Proc *literalOwner; /* procedure whose word cache serves the body, or null */
    int locationType;          /* KIV_LOCATION_EVAL or KIV_LOCATION_SOURCE */
    Kiv_Obj *path;             /* file of a KIV_LOCATION_SOURCE script, or null */
    bool fromFile;             /* command substitutions belong to the file too */
    bool allowExceptions;      /* codes other than ok/error may leave the top level */
};

/* Schedules the evaluation of a script's text on the engine: one command
 * at a time, each one's completion code deciding whether to go on.  The
 * script's completion code arrives in the callback pushed before.  flags:
 * KIV_EVAL_GLOBAL. */
__attribute__((visibility("hidden"))) int KivNREvalScriptText(Kiv_Interp *interp,
        const KivScriptText &src, int flags);

#endif /* KIV_EVAL_INT_H_INCLUDED */
