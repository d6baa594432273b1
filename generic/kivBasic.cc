// Interpreter creation and deletion.

#include "kivInt.h"

extern "C" Kiv_Interp *Kiv_CreateInterp(void) {
    KivEnsureInitialized();
    auto *iPtr = static_cast<Interp *>(Kiv_Alloc(sizeof(Interp)));
    std::memset(static_cast<void *>(iPtr), 0, sizeof(Interp));
    iPtr->legacyResult = iPtr->legacyResultSpace;
    iPtr->legacyFreeProc = nullptr;
    iPtr->errorLine = 0;
    iPtr->functionTable = nullptr;
    iPtr->resultObj = Kiv_NewObj();
    Kiv_IncrRefCount(iPtr->resultObj);
    iPtr->threadId = Kiv_GetCurrentThread();
    return reinterpret_cast<Kiv_Interp *>(iPtr);
}

extern "C" int Kiv_InterpDeleted(Kiv_Interp *interp) {
    return (KivInterp(interp)->interpFlags & KIV_INTERP_DELETED) != 0;
}

extern "C" void Kiv_DeleteInterp(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->interpFlags & KIV_INTERP_DELETED) {
        return;
    }
    iPtr->interpFlags |= KIV_INTERP_DELETED;
    Kiv_ResetResult(interp);
    Kiv_DecrRefCount(iPtr->resultObj);
    if (iPtr->errorCode != nullptr) {
        Kiv_DecrRefCount(iPtr->errorCode);
    }
    if (iPtr->errorInfo != nullptr) {
        Kiv_DecrRefCount(iPtr->errorInfo);
    }
    Kiv_Free(iPtr);
}
