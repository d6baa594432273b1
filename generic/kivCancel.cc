// Cancellation of evaluations: the process-wide table through which any
// thread may ask an interpreter to stop (Kiv_CancelEval), the delivery of
// such a request in the interpreter's own thread, and the checks the
// engine makes (Kiv_Canceled, KivResetCancellation).

#include "kivInt.h"
#include "kivEvalInt.h"

// Lets one thread ask an interpreter running in another to stop. A CancelInfo is the mailbox of
// one interpreter: Kiv_CancelEval finds it through cancelTable, fills it from whatever thread it
// is called in and sets asyncReady last. KivCancelEvalProc then turns the request into flags and a
// message in the Interp, and Kiv_Canceled turns those into an error. cancelLock covers the table
// and the mailbox contents, and an interpreter can be reached only between KivCancelRegister and
// KivCancelUnregister.
struct CancelInfo {
    Kiv_Interp *interp;
    char *result;              // message copied by Kiv_CancelEval, or null
    int length;
    Kiv_ClientData clientData;
    int flags;
    int asyncReady;            // set by any thread under cancelLock
};

namespace {

Kiv_Mutex cancelLock = nullptr;
Kiv_HashTable cancelTable;     // Kiv_Interp * -> CancelInfo *; under cancelLock
bool cancelTableInitialized = false;

}  // namespace

extern "C" void KivCancelRegister(Interp *iPtr) {
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);
    auto *cancelInfo = static_cast<CancelInfo *>(Kiv_Alloc(sizeof(CancelInfo)));
    std::memset(static_cast<void *>(cancelInfo), 0, sizeof(CancelInfo));
    cancelInfo->interp = interp;
    iPtr->asyncCancel = cancelInfo;
    // The interpreter holds a pointer into the record itself, which is why KivCancelUnregister
    // clears it before freeing the record.
    iPtr->asyncReadyFlag = &cancelInfo->asyncReady;
    iPtr->asyncCancelMsg = Kiv_NewObj();
    Kiv_IncrRefCount(iPtr->asyncCancelMsg);
    Kiv_MutexLock(&cancelLock);
    if (!cancelTableInitialized) {
        Kiv_InitHashTable(&cancelTable, KIV_ONE_WORD_KEYS);
        cancelTableInitialized = true;
    }
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&cancelTable, interp, &isNew);
    // The entry goes in after the record is filled, so a thread that finds it sees a zeroed
    // mailbox with no request pending.
    Kiv_SetHashValue(hPtr, cancelInfo);
    Kiv_MutexUnlock(&cancelLock);
}

// After this, Kiv_CancelEval no longer finds the interpreter.
extern "C" void KivCancelUnregister(Interp *iPtr) {
    Kiv_MutexLock(&cancelLock);
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&cancelTable, iPtr);
    if (hPtr != nullptr) {
        Kiv_DeleteHashEntry(hPtr);
    }
    CancelInfo *cancelInfo = iPtr->asyncCancel;
    iPtr->asyncCancel = nullptr;
    iPtr->asyncReadyFlag = nullptr;
    Kiv_MutexUnlock(&cancelLock);
    // Freeing outside the lock works because the entry is gone and Kiv_CancelEval uses a record
    // only while it holds cancelLock.
    if (cancelInfo != nullptr) {
        Kiv_Free(cancelInfo->result);
        Kiv_Free(cancelInfo);
    }
}

// Moves a pending request into the interpreter's own flags and message. The code argument is
// handed back unchanged, so the delivery itself does not alter the result of whatever was running.
extern "C" int KivCancelEvalProc(Interp *iPtr, int code) {
    Kiv_MutexLock(&cancelLock);
    CancelInfo *cancelInfo = iPtr->asyncCancel;
    if (cancelInfo != nullptr && __atomic_load_n(&cancelInfo->asyncReady, __ATOMIC_ACQUIRE)) {
        // Cleared under the lock, so a later Kiv_CancelEval raises it again and is delivered as a
        // new request.
        __atomic_store_n(&cancelInfo->asyncReady, 0, __ATOMIC_RELEASE);
        iPtr->interpFlags |= KIV_INTERP_CANCELED;
        if (cancelInfo->flags & KIV_CANCEL_UNWIND) {
            iPtr->interpFlags |= KIV_INTERP_CANCEL_UNWIND;
        }
        // Child interpreters receive the flags too once they exist.
        if (iPtr->asyncCancelMsg == nullptr || Kiv_IsShared(iPtr->asyncCancelMsg)) {
            // A shared value must not be modified, so its other holders keep the old text and a
            // fresh value takes this request's message.
            if (iPtr->asyncCancelMsg != nullptr) {
                Kiv_DecrRefCount(iPtr->asyncCancelMsg);
            }
            iPtr->asyncCancelMsg = Kiv_NewObj();
            Kiv_IncrRefCount(iPtr->asyncCancelMsg);
        }
        if (cancelInfo->result != nullptr) {
            Kiv_SetStringObj(iPtr->asyncCancelMsg, cancelInfo->result, cancelInfo->length);
        } else {
            // An empty message makes Kiv_Canceled fall back to its default text.
            Kiv_SetStringObj(iPtr->asyncCancelMsg, nullptr, 0);
        }
    }
    Kiv_MutexUnlock(&cancelLock);
    return code;
}

// KIV_OK means only that the request was recorded, not that anything has stopped. A second request
// made before delivery overwrites the first, message and flags included.
extern "C" int Kiv_CancelEval(Kiv_Interp *interp, Kiv_Obj *resultObjPtr,
        Kiv_ClientData clientData, int flags) {
    int code = KIV_ERROR;
    if (interp == nullptr) {
        return KIV_ERROR;
    }
    Kiv_MutexLock(&cancelLock);
    if (cancelTableInitialized) {
        Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&cancelTable, interp);
        if (hPtr != nullptr) {
            auto *cancelInfo = static_cast<CancelInfo *>(Kiv_GetHashValue(hPtr));
            if (resultObjPtr != nullptr) {
                int length;
                const char *text = Kiv_GetStringFromObj(resultObjPtr, &length);
                // The extra byte holds the terminator: "stop" has length 4 and takes 5 bytes.
                cancelInfo->result = static_cast<char *>(Kiv_Realloc(cancelInfo->result,
                        static_cast<unsigned>(length) + 1));
                std::memcpy(cancelInfo->result, text, static_cast<size_t>(length) + 1);
                cancelInfo->length = length;
            } else if (cancelInfo->result != nullptr) {
                Kiv_Free(cancelInfo->result);
                cancelInfo->result = nullptr;
                cancelInfo->length = 0;
            }
            cancelInfo->clientData = clientData;
            cancelInfo->flags = flags;
            // Stored last with release order, so a reader that sees 1 with an acquire load also
            // sees the message and flags written above.
            __atomic_store_n(&cancelInfo->asyncReady, 1, __ATOMIC_RELEASE);
            code = KIV_OK;
        }
    }
    Kiv_MutexUnlock(&cancelLock);
    // The message value is consumed.
    if (resultObjPtr != nullptr) {
        Kiv_DecrRefCount(resultObjPtr);
    }
    return code;
}

extern "C" int Kiv_Canceled(Kiv_Interp *interp, int flags) {
    Interp *iPtr = KivInterp(interp);
    if (!KivCancelPending(iPtr)) {
        return KIV_OK;
    }
    // Only this flag is consumed; KIV_INTERP_CANCEL_UNWIND stays set until KivResetCancellation,
    // and the tests below rely on it.
    iPtr->interpFlags &= ~KIV_INTERP_CANCELED;
    if ((flags & KIV_CANCEL_UNWIND) && !(iPtr->interpFlags & KIV_INTERP_CANCEL_UNWIND)) {
        return KIV_OK;
    }
    if (flags & KIV_LEAVE_ERR_MSG) {
        bool unwind = (iPtr->interpFlags & KIV_INTERP_CANCEL_UNWIND) != 0;
        // The message given to Kiv_CancelEval, or the default one.  Both
        // texts end with a terminator, so the code word can be the same.
        std::string_view message;
        if (iPtr->asyncCancelMsg != nullptr) {
            message = KivObjText(iPtr->asyncCancelMsg);
        }
        if (message.empty()) {
            message = unwind ? "eval unwound" : "eval canceled";
        }
        // With no message and no unwinding, the result is "eval canceled" and the error code is
        // KIV CANCEL ICANCEL {eval canceled}.
        KivSetError(interp, {message},
                {"KIV", "CANCEL", unwind ? "IUNWIND" : "ICANCEL", message.data()});
    }
    return KIV_ERROR;
}

extern "C" int KivResetCancellation(Kiv_Interp *interp, int force) {
    Interp *iPtr = KivInterp(interp);
    // Without force, the flags are kept while evaluations are still nested, so the outer levels
    // can see the cancellation too.
    if (force || iPtr->nestingLevel == 0) {
        iPtr->interpFlags &= ~(KIV_INTERP_CANCELED | KIV_INTERP_CANCEL_UNWIND);
    }
    return KIV_OK;
}

