// The evaluation engine: callback records and the evaluation stack, the
// trampoline that runs callbacks (KivNRRunCallbacks), and the evaluation of
// one command from its words: resolution, the unknown handler, dispatch,
// error logging, top-level code conversion and tailcalls.  Evaluation is
// non-recursive: work that must happen after a nested evaluation is pushed
// as a callback, so script recursion costs heap records rather than
// machine stack.

#include "kivInt.h"
#include "kivEvalInt.h"


// ---------------------------------------------------------------------
// Callback records and the evaluation stack
// ---------------------------------------------------------------------

namespace {

inline void FreeCallback(NRE_callback *cbPtr) {
    KivFreeObjStorage(reinterpret_cast<Kiv_Obj *>(cbPtr));
}

constexpr size_t kWordSize = sizeof(void *);

ExecStack *NewExecStack(ExecStack *prevPtr, size_t numWords) {
    size_t bytes = offsetof(ExecStack, stackWords) + numWords * kWordSize;
    if (bytes > static_cast<size_t>(UINT32_MAX)) {
        KivPanicNoReturn("evaluation stack overflow");
    }
    auto *esPtr = static_cast<ExecStack *>(Kiv_Alloc(static_cast<unsigned>(bytes)));
    esPtr->prevPtr = prevPtr;
    esPtr->nextPtr = nullptr;
    esPtr->markerPtr = nullptr;
    esPtr->endPtr = &esPtr->stackWords[numWords];
    esPtr->tosPtr = &esPtr->stackWords[0] - 1;
    return esPtr;
}

inline size_t StackCapacity(const ExecStack *esPtr) {
    return static_cast<size_t>(esPtr->endPtr - &esPtr->stackWords[0]);
}

// The 16-byte aligned block that follows a marker word.
inline void **BlockAfter(void **markerPtr) {
    auto addr = reinterpret_cast<uintptr_t>(markerPtr + 1);
    return reinterpret_cast<void **>((addr + 15) & ~static_cast<uintptr_t>(15));
}

// Makes a segment with room for numWords (plus marker and alignment) the
// current one: the spare segment after the current one when it is large
// enough, else a new one of twice the current size (doubled further as
// needed).
ExecStack *GrowExecStack(ExecEnv *eePtr, size_t numWords) {
    ExecStack *esPtr = eePtr->execStackPtr;
    ExecStack *nextPtr = esPtr->nextPtr;
    size_t needed = numWords + 2;
    if (nextPtr != nullptr) {
        if (nextPtr->markerPtr != nullptr) {
            KivPanicNoReturn("STACK: Stack after current is in use");
        }
        if (nextPtr->nextPtr != nullptr) {
            KivPanicNoReturn("STACK: Stack after current is not last");
        }
        if (StackCapacity(nextPtr) >= needed) {
            eePtr->execStackPtr = nextPtr;
            return nextPtr;
        }
        Kiv_Free(nextPtr);
        esPtr->nextPtr = nullptr;
    }
    size_t newSize = 2 * StackCapacity(esPtr);
    while (newSize < needed) {
        newSize *= 2;
    }
    nextPtr = NewExecStack(esPtr, newSize);
    esPtr->nextPtr = nextPtr;
    eePtr->execStackPtr = nextPtr;
    return nextPtr;
}

}  // namespace

extern "C" ExecEnv *KivCreateExecEnv(Kiv_Interp *interp, int size) {
    auto *eePtr = static_cast<ExecEnv *>(Kiv_Alloc(sizeof(ExecEnv)));
    eePtr->execStackPtr = NewExecStack(nullptr, static_cast<size_t>(size));
    eePtr->callbackPtr = nullptr;
    eePtr->interp = interp;
    eePtr->corPtr = nullptr;
    eePtr->rewind = 0;
    eePtr->leaveCmd = nullptr;
    eePtr->leaveCmdLength = 0;
    for (int i = 0; i < 2; i++) {
        eePtr->constants[i] = Kiv_NewIntObj(i);
        Kiv_IncrRefCount(eePtr->constants[i]);
    }
    return eePtr;
}

extern "C" void KivDeleteExecEnv(ExecEnv *eePtr) {
    if (eePtr->callbackPtr != nullptr) {
        KivPanicNoReturn("Deleting execEnv with pending KEOV callbacks!");
    }
    if (eePtr->corPtr != nullptr) {
        KivPanicNoReturn("Deleting execEnv with existing coroutine");
    }
    ExecStack *esPtr = eePtr->execStackPtr;
    while (esPtr->prevPtr != nullptr) {
        esPtr = esPtr->prevPtr;
    }
    while (esPtr != nullptr) {
        ExecStack *nextPtr = esPtr->nextPtr;
        Kiv_Free(esPtr);
        esPtr = nextPtr;
    }
    for (Kiv_Obj *constPtr : eePtr->constants) {
        Kiv_DecrRefCount(constPtr);
    }
    Kiv_Free(eePtr);
}

// Each block is preceded by a marker word holding the previous block's
// marker in the same segment (null for a segment's first block), so that
// the blocks of a segment form a chain from its markerPtr and freeing can
// check that it receives the most recent block.  Blocks are 16-byte
// aligned.
extern "C" void *KivStackAlloc(Kiv_Interp *interp, int numBytes) {
    Interp *iPtr = KivInterp(interp);
    ExecEnv *eePtr = (iPtr != nullptr) ? iPtr->execEnv : nullptr;
    if (eePtr == nullptr) {
        return Kiv_Alloc(static_cast<unsigned>(numBytes));
    }
    size_t numWords = (static_cast<size_t>(numBytes) + kWordSize - 1) / kWordSize;
    ExecStack *esPtr = eePtr->execStackPtr;
    void **markerPtr = esPtr->tosPtr + 1;
    void **blockPtr = BlockAfter(markerPtr);
    if (blockPtr + numWords > esPtr->endPtr) {
        esPtr = GrowExecStack(eePtr, numWords);
        markerPtr = esPtr->tosPtr + 1;
        blockPtr = BlockAfter(markerPtr);
    }
    *markerPtr = esPtr->markerPtr;
    esPtr->markerPtr = markerPtr;
    esPtr->tosPtr = blockPtr + numWords - 1;
    return blockPtr;
}

extern "C" void KivStackFree(Kiv_Interp *interp, void *freePtr) {
    Interp *iPtr = KivInterp(interp);
    ExecEnv *eePtr = (iPtr != nullptr) ? iPtr->execEnv : nullptr;
    if (eePtr == nullptr) {
        Kiv_Free(freePtr);
        return;
    }
    if (freePtr == nullptr) {
        return;
    }
    ExecStack *esPtr = eePtr->execStackPtr;
    void **markerPtr = esPtr->markerPtr;
    void **expectedPtr = (markerPtr != nullptr) ? BlockAfter(markerPtr) : nullptr;
    if (expectedPtr != freePtr) {
        KivPanicNoReturn("KivStackFree: incorrect freePtr (%p != %p). Call out of sequence?",
                freePtr, static_cast<void *>(expectedPtr));
    }
    esPtr->markerPtr = static_cast<void **>(*markerPtr);
    esPtr->tosPtr = markerPtr - 1;
    if (esPtr->markerPtr == nullptr && esPtr->prevPtr != nullptr) {
        // The segment became empty: the previous one is current again and
        // this one stays as the spare (one further spare is released).
        if (esPtr->nextPtr != nullptr) {
            Kiv_Free(esPtr->nextPtr);
            esPtr->nextPtr = nullptr;
        }
        eePtr->execStackPtr = esPtr->prevPtr;
    }
}

extern "C" void *KivStackRealloc(Kiv_Interp *interp, void *ptr, int numBytes) {
    Interp *iPtr = KivInterp(interp);
    ExecEnv *eePtr = (iPtr != nullptr) ? iPtr->execEnv : nullptr;
    if (eePtr == nullptr) {
        return Kiv_Realloc(ptr, static_cast<unsigned>(numBytes));
    }
    ExecStack *esPtr = eePtr->execStackPtr;
    if (esPtr->markerPtr == nullptr || BlockAfter(esPtr->markerPtr) != ptr) {
        KivPanicNoReturn("KivStackRealloc: incorrect ptr. Call out of sequence?");
    }
    auto **blockPtr = static_cast<void **>(ptr);
    size_t numWords = (static_cast<size_t>(numBytes) + kWordSize - 1) / kWordSize;
    if (blockPtr + numWords <= esPtr->endPtr) {
        esPtr->tosPtr = blockPtr + numWords - 1;
        return ptr;
    }
    // The block moves to a larger segment; its words go through a copy
    // because freeing it may release the segment it lives in.
    size_t oldWords = static_cast<size_t>(esPtr->tosPtr - blockPtr + 1);
    auto *copyPtr = static_cast<void **>(Kiv_Alloc(static_cast<unsigned>(oldWords * kWordSize)));
    std::memcpy(copyPtr, blockPtr, oldWords * kWordSize);
    KivStackFree(interp, ptr);
    auto *newPtr = static_cast<void **>(KivStackAlloc(interp, numBytes));
    std::memcpy(newPtr, copyPtr, oldWords * kWordSize);
    Kiv_Free(copyPtr);
    return newPtr;
}


// ---------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------

namespace {

// Marker in a command record's tailcall slot: tailcalls pass it by.
Kiv_Obj *const kSkipTailcall = reinterpret_cast<Kiv_Obj *>(1);

int NRCommand(Kiv_ClientData data[], Kiv_Interp *interp, int result);

int Dispatch(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    KIV_UNUSED(result);
    auto *objProc = reinterpret_cast<Kiv_ObjCmdProc *>(data[0]);
    Kiv_ClientData clientData = data[1];
    int objc = KivDataInt(data[2]);
    auto *objv = static_cast<Kiv_Obj **>(data[3]);
    KivInterp(interp)->commandCount++;
    return objProc(clientData, interp, objc, objv);
}

// The error logger: adds "while executing"/"invoked from within" with the
// words of a failed command.
int EvalErrorLogger(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    if (result == KIV_ERROR && !(iPtr->interpFlags & KIV_INTERP_ERR_ALREADY_LOGGED)) {
        int objc = KivDataInt(data[0]);
        auto *objv = static_cast<Kiv_Obj **>(data[1]);
        Kiv_Obj *listPtr = Kiv_NewListObj(objc, objv);
        Kiv_IncrRefCount(listPtr);
        int length;
        const char *cmdString = Kiv_GetStringFromObj(listPtr, &length);
        Kiv_LogCommandInfo(interp, cmdString, cmdString, length);
        Kiv_DecrRefCount(listPtr);
    }
    iPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
    return result;
}

// The top-level converter: return processing and unexpected codes.
int EvalExceptionConverter(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    int allowExceptions = KivDataInt(data[0]) & KIV_ALLOW_EXCEPTIONS;
    if (result != KIV_OK) {
        if (result == KIV_RETURN) {
            result = KivUpdateReturnInfo(interp);
        }
        if (result != KIV_OK && result != KIV_ERROR && !allowExceptions) {
            KivProcessUnexpectedResult(interp, result);
            result = KIV_ERROR;
        }
    }
    // A cancel that arrived while the command completed with another code
    // (a return, a tailcall) is still to be reported by the command record
    // that follows: only a failing command has ended the unwinding.
    if (result != KIV_OK) {
        iPtr->interpFlags &= ~(KIV_INTERP_CANCELED | KIV_INTERP_CANCEL_UNWIND);
    }
    return result;
}

int RestoreVarFrame(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    KivInterp(interp)->varFrame = static_cast<CallFrame *>(data[0]);
    return result;
}

int UnknownCleanup(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    int objc = KivDataInt(data[0]);
    auto **objv = static_cast<Kiv_Obj **>(data[1]);
    auto *savedNsPtr = static_cast<Namespace *>(data[2]);
    if (savedNsPtr != nullptr) {
        iPtr->varFrame->nsPtr = savedNsPtr;
    }
    for (int i = 0; i < objc; i++) {
        Kiv_DecrRefCount(objv[i]);
    }
    KivStackFree(interp, objv);
    return result;
}

// No command has the first word's name: hand the words to the unknown
// handler.
int EvalUnknown(Interp *iPtr, int objc, Kiv_Obj *const objv[], Namespace *lookupNsPtr) {
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);
    Namespace *currNsPtr = KivGetCurrentNs(iPtr);
    Kiv_Obj *handlerPtr = currNsPtr->unknownHandler;
    if (handlerPtr == nullptr) {
        handlerPtr = Kiv_GetNamespaceUnknownHandler(interp,
                reinterpret_cast<Kiv_Namespace *>(iPtr->globalNs));
    }
    int handlerObjc = 0;
    Kiv_Obj **handlerObjv = nullptr;
    if (handlerPtr != nullptr) {
        Kiv_IncrRefCount(handlerPtr);
        if (Kiv_ListObjGetElements(nullptr, handlerPtr, &handlerObjc, &handlerObjv) != KIV_OK) {
            handlerObjc = 0;
        }
    }
    int newObjc = handlerObjc + objc;
    auto **newObjv = static_cast<Kiv_Obj **>(KivStackAlloc(interp,
            static_cast<int>(static_cast<size_t>(newObjc) * sizeof(Kiv_Obj *))));
    for (int i = 0; i < handlerObjc; i++) {
        newObjv[i] = handlerObjv[i];
        Kiv_IncrRefCount(newObjv[i]);
    }
    if (handlerPtr != nullptr) {
        Kiv_DecrRefCount(handlerPtr);
    }
    for (int i = 0; i < objc; i++) {
        newObjv[handlerObjc + i] = objv[i];
        Kiv_IncrRefCount(objv[i]);
    }

    Command *cmdPtr = nullptr;
    if (handlerObjc > 0) {
        Namespace *savedNsPtr = iPtr->varFrame->nsPtr;
        if (lookupNsPtr != nullptr) {
            iPtr->varFrame->nsPtr = lookupNsPtr;
        }
        cmdPtr = reinterpret_cast<Command *>(Kiv_GetCommandFromObj(interp, newObjv[0]));
        iPtr->varFrame->nsPtr = savedNsPtr;
    }
    if (cmdPtr == nullptr) {
        KivSetError(interp, {"invalid command name \"", Kiv_GetString(objv[0]), "\""},
                {"KIV", "LOOKUP", "COMMAND", Kiv_GetString(objv[0])});
        for (int i = 0; i < newObjc; i++) {
            Kiv_DecrRefCount(newObjv[i]);
        }
        KivStackFree(interp, newObjv);
        return KIV_ERROR;
    }

    KivSkipTailcall(interp);
    Namespace *savedNsPtr = nullptr;
    if (lookupNsPtr != nullptr) {
        savedNsPtr = iPtr->varFrame->nsPtr;
        iPtr->varFrame->nsPtr = lookupNsPtr;
    }
    KivPushCallback(iPtr, UnknownCleanup, KivIntData(newObjc), newObjv, savedNsPtr, nullptr);
    return KivNREvalObjv(interp, newObjc, newObjv, KIV_EVAL_NOERR, nullptr);
}

// Opens the record of a command (or takes the one reserved for it) and
// counts the nesting.
void EnterCommand(Interp *iPtr) {
    if (iPtr->reservedCommandRecord != nullptr) {
        iPtr->reservedCommandRecord = nullptr;
    } else {
        KivPushCallback(iPtr, NRCommand, nullptr, nullptr, nullptr, nullptr);
    }
    iPtr->nestingLevel++;
}

// The core step of a command evaluation: exception handlers, readiness,
// resolution, then the dispatch.  With runNow, a command that schedules its
// work (a procedure, say) is started at once instead of through a dispatch
// record: the same order of records, one round through the runner less.
int EvalObjvStep(Interp *iPtr, Command *cmdPtr, int flags, int objc, Kiv_Obj **objv,
        bool runNow) {
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);
    Namespace *lookupNsPtr = nullptr;

    if (!(flags & KIV_EVAL_NOERR)) {
        if (!(flags & KIV_EVAL_INVOKE)) {
            KivPushCallback(iPtr, EvalErrorLogger, KivIntData(objc), objv, nullptr, nullptr);
        }
        if (iPtr->nestingLevel == 1) {
            KivPushCallback(iPtr, EvalExceptionConverter, KivIntData(iPtr->nextEvalFlags),
                    nullptr, nullptr, nullptr);
            iPtr->nextEvalFlags &= ~KIV_ALLOW_EXCEPTIONS;
        }
    }
    if (KivInterpReady(interp) == KIV_ERROR) {
        return KIV_ERROR;
    }
    if (objc == 0) {
        return KIV_OK;
    }
    // Resource limits are checked here once child interpreters exist.

    if (iPtr->nextLookupNs != nullptr) {
        lookupNsPtr = iPtr->nextLookupNs;
        iPtr->nextLookupNs = nullptr;
    } else if (flags & KIV_EVAL_INVOKE) {
        lookupNsPtr = iPtr->globalNs;
    } else {
        iPtr->ensembleWordsConsumed.sourceObjs = nullptr;
        if (flags & KIV_EVAL_GLOBAL) {
            KivPushCallback(iPtr, RestoreVarFrame, iPtr->varFrame, nullptr, nullptr, nullptr);
            iPtr->varFrame = iPtr->rootFrame;
            lookupNsPtr = iPtr->globalNs;
        }
    }

    if (cmdPtr != nullptr && !(cmdPtr->flags & CMD_IS_DELETED)) {
        // The given command is used as is.
    } else if (cmdPtr != nullptr && (flags & KIV_EVAL_NORESOLVE)) {
        KivSetError(interp, {"attempt to invoke a deleted command"},
                {"KIV", "EVAL", "DELETEDCOMMAND"});
        return KIV_ERROR;
    } else {
        CallFrame *varFramePtr = iPtr->varFrame;
        Namespace *savedNsPtr = varFramePtr->nsPtr;
        if (lookupNsPtr != nullptr) {
            varFramePtr->nsPtr = lookupNsPtr;
        }
        Kiv_Obj *namePtr = objv[0];
        if (namePtr->objType != &kivCmdNameType && namePtr->refCount <= 1) {
            // A word about to die (direct evaluation): caching the
            // resolution in it would only cost an allocation.
            cmdPtr = reinterpret_cast<Command *>(
                    Kiv_FindCommand(interp, Kiv_GetString(namePtr), nullptr, 0));
        } else {
            cmdPtr = reinterpret_cast<Command *>(Kiv_GetCommandFromObj(interp, namePtr));
        }
        varFramePtr->nsPtr = savedNsPtr;
        if (cmdPtr == nullptr) {
            return EvalUnknown(iPtr, objc, objv, lookupNsPtr);
        }
    }
    // Enter and leave traces run here once command traces exist.

    if (runNow && cmdPtr->nrProc != nullptr) {
        iPtr->commandCount++;
        return cmdPtr->nrProc(cmdPtr->objData, interp, objc, objv);
    }
    Kiv_ObjCmdProc *procPtr = (cmdPtr->nrProc != nullptr) ? cmdPtr->nrProc : cmdPtr->objProc;
    KivPushCallback(iPtr, Dispatch, reinterpret_cast<Kiv_ClientData>(procPtr), cmdPtr->objData,
            KivIntData(objc), objv);
    return KIV_OK;
}

// data: command (or null), flags, objc, objv.
int EvalObjvCore(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    KIV_UNUSED(result);
    return EvalObjvStep(KivInterp(interp), static_cast<Command *>(data[0]), KivDataInt(data[1]),
            KivDataInt(data[2]), static_cast<Kiv_Obj **>(data[3]), false);
}

// The command record, popped after the command and all it scheduled.
// data[1]: an attached tailcall list, the skip marker, or null.
int NRCommand(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    KIV_ASSERT(iPtr->nestingLevel > 0);
    iPtr->nestingLevel--;
    auto *tailcallPtr = static_cast<Kiv_Obj *>(data[1]);
    if (tailcallPtr != nullptr && tailcallPtr != kSkipTailcall) {
        KivPushCallback(iPtr, KivNRTailcallEval, tailcallPtr, nullptr, nullptr, nullptr);
    }
    if (KivAsyncReady(iPtr)) {
        result = KivCancelEvalProc(iPtr, result);
    }
    if (result != KIV_OK) {
        return result;
    }
    if (KivCancelPending(iPtr)) {
        return Kiv_Canceled(interp, KIV_LEAVE_ERR_MSG);
    }
    return result;
}

int TailcallCleanup(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    KIV_UNUSED(interp);
    Kiv_DecrRefCount(static_cast<Kiv_Obj *>(data[0]));
    return result;
}

}  // namespace

extern "C" void KivProcessUnexpectedResult(Kiv_Interp *interp, int returnCode) {
    Kiv_ResetResult(interp);
    KivDecimal code(returnCode);
    if (returnCode == KIV_BREAK || returnCode == KIV_CONTINUE) {
        KivSetError(interp, {"invoked \"", (returnCode == KIV_BREAK) ? "break" : "continue",
                "\" outside of a loop"}, {"KIV", "UNEXPECTED_RESULT_CODE", code.c_str()});
    } else {
        KivSetError(interp, {"command returned bad code: ", code},
                {"KIV", "UNEXPECTED_RESULT_CODE", code.c_str()});
    }
}

extern "C" void Kiv_NRAddCallback(Kiv_Interp *interp, Kiv_NRPostProc *postProcPtr,
        Kiv_ClientData data0, Kiv_ClientData data1, Kiv_ClientData data2,
        Kiv_ClientData data3) {
    if (postProcPtr == nullptr) {
        KivPanicNoReturn("Adding a callback without an objProc?!");
    }
    KivPushCallback(KivInterp(interp), postProcPtr, data0, data1, data2, data3);
}

extern "C" void KivNRAddCallback(Kiv_Interp *interp, Kiv_NRPostProc *procPtr,
        Kiv_ClientData data0, Kiv_ClientData data1, Kiv_ClientData data2,
        Kiv_ClientData data3) {
    KivPushCallback(KivInterp(interp), procPtr, data0, data1, data2, data3);
}

extern "C" int KivNRRunCallbacks(Kiv_Interp *interp, int result, NRE_callback *rootPtr) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->legacyResult[0] != '\0') {
        Kiv_GetObjResult(interp);
    }
    ExecEnv *eePtr = iPtr->execEnv;
    while (eePtr->callbackPtr != rootPtr) {
        NRE_callback *cbPtr = eePtr->callbackPtr;
        // The root is below every callback pushed since: running out of
        // callbacks first means one was popped that was not ours.
        KIV_ASSERT(cbPtr != nullptr);
        eePtr->callbackPtr = cbPtr->nextPtr;
        result = cbPtr->procPtr(cbPtr->data, interp, result);
        FreeCallback(cbPtr);
    }
    return result;
}

extern "C" int KivNREvalObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        int flags, Command *cmdPtr) {
    Interp *iPtr = KivInterp(interp);
    EnterCommand(iPtr);
    KivPushCallback(iPtr, EvalObjvCore, cmdPtr, KivIntData(flags), KivIntData(objc),
            const_cast<Kiv_Obj **>(objv));
    return KIV_OK;
}

// KivNREvalObjv for a caller that hands the returned code straight back to
// the runner and schedules nothing after it (the bytecode engine): the
// command is resolved and started at once.
extern "C" int KivNRInvokeObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int flags) {
    Interp *iPtr = KivInterp(interp);
    EnterCommand(iPtr);
    return EvalObjvStep(iPtr, nullptr, flags, objc, const_cast<Kiv_Obj **>(objv), true);
}

extern "C" void KivNRReserveTailcallSpot(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    KivPushCallback(iPtr, NRCommand, nullptr, nullptr, nullptr, nullptr);
    iPtr->reservedCommandRecord = KivTopCallback(iPtr);
}

extern "C" void KivSkipTailcall(Kiv_Interp *interp) {
    for (NRE_callback *cbPtr = KivTopCallback(KivInterp(interp)); cbPtr != nullptr; cbPtr = cbPtr->nextPtr) {
        if (cbPtr->procPtr == NRCommand && cbPtr->data[1] == nullptr) {
            cbPtr->data[1] = kSkipTailcall;
            return;
        }
    }
}

extern "C" void KivSpliceTailcall(Kiv_Interp *interp, Kiv_Obj *listPtr) {
    for (NRE_callback *cbPtr = KivTopCallback(KivInterp(interp)); cbPtr != nullptr; cbPtr = cbPtr->nextPtr) {
        if (cbPtr->procPtr == NRCommand && cbPtr->data[1] == nullptr) {
            cbPtr->data[1] = listPtr;
            return;
        }
    }
    KivPanicNoReturn("tailcall cannot find the right splicing spot: should not happen!");
}

// data[0]: the list (namespace, command, args...) with one reference.
extern "C" int KivNRTailcallEval(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    auto *listPtr = static_cast<Kiv_Obj *>(data[0]);
    if (result != KIV_OK) {
        Kiv_DecrRefCount(listPtr);
        return result;
    }
    int objc;
    Kiv_Obj **objv;
    if (Kiv_ListObjGetElements(interp, listPtr, &objc, &objv) != KIV_OK || objc < 2) {
        Kiv_DecrRefCount(listPtr);
        return KIV_ERROR;
    }
    auto *nsPtr = reinterpret_cast<Namespace *>(
            Kiv_FindNamespace(interp, Kiv_GetString(objv[0]), nullptr, KIV_LEAVE_ERR_MSG));
    if (nsPtr == nullptr) {
        Kiv_DecrRefCount(listPtr);
        return KIV_ERROR;
    }
    KivNRReserveTailcallSpot(interp);
    KivPushCallback(iPtr, TailcallCleanup, listPtr, nullptr, nullptr, nullptr);
    iPtr->nextLookupNs = nsPtr;
    return KivNREvalObjv(interp, objc - 1, objv + 1, 0, nullptr);
}

extern "C" int Kiv_NREvalObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int flags) {
    return KivNREvalObjv(interp, objc, objv, flags, nullptr);
}

extern "C" int Kiv_NRCmdSwap(Kiv_Interp *interp, Kiv_Command cmd, int objc,
        Kiv_Obj *const objv[], int flags) {
    return KivNREvalObjv(interp, objc, objv, flags | KIV_EVAL_NOERR,
            reinterpret_cast<Command *>(cmd));
}

extern "C" int Kiv_NRCallObjProc(Kiv_Interp *interp, Kiv_ObjCmdProc *objProc,
        Kiv_ClientData clientData, int objc, Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    KivEvalEntry entry(iPtr);
    NRE_callback *rootPtr = KivTopCallback(iPtr);
    KivPushCallback(iPtr, Dispatch, reinterpret_cast<Kiv_ClientData>(objProc), clientData,
            KivIntData(objc), const_cast<Kiv_Obj **>(objv));
    return KivNRRunCallbacks(interp, KIV_OK, rootPtr);
}

extern "C" int Kiv_EvalObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int flags) {
    Interp *iPtr = KivInterp(interp);
    KivEvalEntry entry(iPtr);
    NRE_callback *rootPtr = KivTopCallback(iPtr);
    int result = KivNREvalObjv(interp, objc, objv, flags, nullptr);
    return KivNRRunCallbacks(interp, result, rootPtr);
}

extern "C" int KivInterpReady(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    Kiv_ResetResult(interp);
    if (iPtr->interpFlags & KIV_INTERP_DELETED) {
        KivSetError(interp, {"attempt to call eval in deleted interpreter"},
                {"KIV", "IDELETE", "attempt to call eval in deleted interpreter"});
        return KIV_ERROR;
    }
    if (iPtr->execEnv->rewind) {
        return KIV_ERROR;
    }
    if (KivAsyncReady(iPtr)) {
        KivCancelEvalProc(iPtr, KIV_OK);
    }
    if (KivCancelPending(iPtr) && Kiv_Canceled(interp, KIV_LEAVE_ERR_MSG) == KIV_ERROR) {
        return KIV_ERROR;
    }
    if (iPtr->nestingLevel > iPtr->maxNesting) {
        KivSetError(interp, {"too many nested evaluations (infinite loop?)"},
                {"KIV", "LIMIT", "STACK"});
        return KIV_ERROR;
    }
    return KIV_OK;
}

extern "C" int KivObjInvoke(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int flags) {
    Interp *iPtr = KivInterp(interp);
    if (!(flags & 1)) {
        KivPanicNoReturn("KivObjInvoke: called without KIV_INVOKE_HIDDEN");
    }
    if (objc < 1) {
        KivSetError(interp, {"illegal argument vector"}, {});
        return KIV_ERROR;
    }
    const char *cmdName = Kiv_GetString(objv[0]);
    Kiv_HashEntry *hPtr = (iPtr->hiddenCommands != nullptr)
            ? Kiv_FindHashEntry(iPtr->hiddenCommands, cmdName) : nullptr;
    if (hPtr == nullptr) {
        KivSetError(interp, {"invalid hidden command name \"", cmdName, "\""},
                {"KIV", "LOOKUP", "HIDDENTOKEN", cmdName});
        return KIV_ERROR;
    }
    auto *cmdPtr = static_cast<Command *>(Kiv_GetHashValue(hPtr));
    KivEvalEntry entry(iPtr);
    NRE_callback *rootPtr = KivTopCallback(iPtr);
    int result = KivNREvalObjv(interp, objc, objv, (flags & ~1) | KIV_EVAL_INVOKE, cmdPtr);
    return KivNRRunCallbacks(interp, result, rootPtr);
}

