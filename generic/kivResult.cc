// Interpreter results and error codes: the result value, the legacy string
// result kept for string-based callers, and the error code that scripts
// see in "errorCode".

#include "kivInt.h"

namespace {

// Releases a pending legacy text and empties the legacy result.
void ResetLegacyResult(Interp *iPtr) {
    if (iPtr->legacyFreeProc != nullptr) {
        if (iPtr->legacyFreeProc == KIV_DYNAMIC) {
            Kiv_Free(iPtr->legacyResult);
        } else if (iPtr->legacyFreeProc != KIV_VOLATILE) {
            iPtr->legacyFreeProc(iPtr->legacyResult);
        }
        iPtr->legacyFreeProc = nullptr;
    }
    iPtr->legacyResultSpace[0] = '\0';
    iPtr->legacyResult = iPtr->legacyResultSpace;
}

// Gives the interpreter an unshared, empty result value.
void ResetObjResult(Interp *iPtr) {
    Kiv_Obj *objResultPtr = iPtr->resultObj;
    if (Kiv_IsShared(objResultPtr)) {
        Kiv_DecrRefCount(objResultPtr);
        objResultPtr = Kiv_NewObj();
        Kiv_IncrRefCount(objResultPtr);
        iPtr->resultObj = objResultPtr;
    } else {
        if (objResultPtr->bytes != kivEmptyString) {
            if (objResultPtr->bytes != nullptr) {
                Kiv_Free(objResultPtr->bytes);
            }
            objResultPtr->bytes = kivEmptyString;
            objResultPtr->length = 0;
        }
        KivFreeIntRep(objResultPtr);
    }
}

}  // namespace

extern "C" void Kiv_SetObjResult(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    Interp *iPtr = KivInterp(interp);
    Kiv_Obj *oldObjResult = iPtr->resultObj;
    iPtr->resultObj = objPtr;
    Kiv_IncrRefCount(objPtr);
    // Taking the reference first keeps the value alive when it is the old
    // result itself.
    Kiv_DecrRefCount(oldObjResult);
    ResetLegacyResult(iPtr);
}

extern "C" Kiv_Obj *Kiv_GetObjResult(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    // A non-empty legacy result is folded into the result value.
    if (iPtr->legacyResult[0] != '\0') {
        ResetObjResult(iPtr);
        Kiv_Obj *objResultPtr = iPtr->resultObj;
        KivInitStringRep(objResultPtr, iPtr->legacyResult,
                static_cast<int>(std::strlen(iPtr->legacyResult)));
        ResetLegacyResult(iPtr);
    }
    return iPtr->resultObj;
}

extern "C" const char *Kiv_GetStringResult(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->legacyResult[0] != '\0') {
        return iPtr->legacyResult;
    }
    return Kiv_GetString(iPtr->resultObj);
}

extern "C" void Kiv_SetResult(Kiv_Interp *interp, char *result, Kiv_FreeProc *freeProc) {
    Interp *iPtr = KivInterp(interp);
    Kiv_FreeProc *oldFreeProc = iPtr->legacyFreeProc;
    char *oldResult = iPtr->legacyResult;

    if (result == nullptr) {
        iPtr->legacyResultSpace[0] = '\0';
        iPtr->legacyResult = iPtr->legacyResultSpace;
        iPtr->legacyFreeProc = nullptr;
    } else if (freeProc == KIV_VOLATILE) {
        size_t length = std::strlen(result);
        if (length > KIV_RESULT_SIZE) {
            iPtr->legacyResult = static_cast<char *>(Kiv_Alloc(static_cast<unsigned>(length) + 1));
            iPtr->legacyFreeProc = KIV_DYNAMIC;
        } else {
            // The inline space has room for the terminator too.
            iPtr->legacyResult = iPtr->legacyResultSpace;
            iPtr->legacyFreeProc = nullptr;
        }
        std::memmove(iPtr->legacyResult, result, length + 1);
    } else {
        iPtr->legacyResult = result;
        iPtr->legacyFreeProc = freeProc;
    }

    // Release the old text only now: the new one may have been copied out
    // of it.
    if (oldFreeProc != nullptr && oldResult != iPtr->legacyResult) {
        if (oldFreeProc == KIV_DYNAMIC) {
            Kiv_Free(oldResult);
        } else if (oldFreeProc != KIV_VOLATILE) {
            oldFreeProc(oldResult);
        }
    }
    ResetObjResult(iPtr);
}

extern "C" void Kiv_ResetResult(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    ResetObjResult(iPtr);
    ResetLegacyResult(iPtr);
    iPtr->interpFlags &= ~(KIV_INTERP_ERR_ALREADY_LOGGED | KIV_INTERP_ERR_LEGACY_COPY);
}

extern "C" void Kiv_AppendResultVA(Kiv_Interp *interp, va_list argList) {
    Kiv_Obj *objPtr = Kiv_GetObjResult(interp);
    if (Kiv_IsShared(objPtr)) {
        objPtr = Kiv_DuplicateObj(objPtr);
        Kiv_SetObjResult(interp, objPtr);
    }
    Kiv_AppendStringsToObjVA(objPtr, argList);
}

extern "C" void Kiv_AppendResult(Kiv_Interp *interp, ...) {
    va_list argList;
    va_start(argList, interp);
    Kiv_AppendResultVA(interp, argList);
    va_end(argList);
}

extern "C" void Kiv_SetObjErrorCode(Kiv_Interp *interp, Kiv_Obj *errorObjPtr) {
    Interp *iPtr = KivInterp(interp);
    Kiv_IncrRefCount(errorObjPtr);
    if (iPtr->errorCode != nullptr) {
        Kiv_DecrRefCount(iPtr->errorCode);
    }
    iPtr->errorCode = errorObjPtr;
}

extern "C" void Kiv_SetErrorCodeVA(Kiv_Interp *interp, va_list argList) {
    // The words form a list; quote each one as a list element.
    Kiv_DString ds;
    Kiv_DStringInit(&ds);
    for (;;) {
        const char *elem = va_arg(argList, const char *);
        if (elem == nullptr) {
            break;
        }
        Kiv_DStringAppendElement(&ds, elem);
    }
    Kiv_SetObjErrorCode(interp, KivDStringToObj(&ds));
}

extern "C" void Kiv_SetErrorCode(Kiv_Interp *interp, ...) {
    va_list argList;
    va_start(argList, interp);
    Kiv_SetErrorCodeVA(interp, argList);
    va_end(argList);
}

extern "C" void KivSetErrorMessage(Kiv_Interp *interp, const char *message, ...) {
    if (interp == nullptr) {
        return;
    }
    Kiv_SetObjResult(interp, Kiv_NewStringObj(message, -1));
    va_list argList;
    va_start(argList, message);
    Kiv_SetErrorCodeVA(interp, argList);
    va_end(argList);
}
