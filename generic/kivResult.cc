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
    // The error code and information are copied into "::errorCode" and
    // "::errorInfo" here (while flag 0x800 is set) once variables exist;
    // then the interpreter's own copies go.
    if (iPtr->errorCode != nullptr) {
        Kiv_DecrRefCount(iPtr->errorCode);
        iPtr->errorCode = nullptr;
    }
    if (iPtr->errorInfo != nullptr) {
        Kiv_DecrRefCount(iPtr->errorInfo);
        iPtr->errorInfo = nullptr;
    }
    iPtr->errorStackNeedsReset = 1;
    iPtr->pendingReturnLevel = 1;
    iPtr->pendingReturnCode = KIV_OK;
    if (iPtr->pendingReturnOptions != nullptr) {
        Kiv_DecrRefCount(iPtr->pendingReturnOptions);
        iPtr->pendingReturnOptions = nullptr;
    }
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

// ---------------------------------------------------------------------
// Error information
// ---------------------------------------------------------------------

extern "C" void Kiv_AddObjErrorInfo(Kiv_Interp *interp, const char *message, int length) {
    Interp *iPtr = KivInterp(interp);
    iPtr->interpFlags |= KIV_INTERP_ERR_LEGACY_COPY;
    if (iPtr->errorInfo == nullptr) {
        // The trail starts with the error message itself.
        if (iPtr->legacyResult[0] != '\0') {
            iPtr->errorInfo = Kiv_NewStringObj(iPtr->legacyResult, -1);
        } else {
            iPtr->errorInfo = iPtr->resultObj;
        }
        Kiv_IncrRefCount(iPtr->errorInfo);
        if (iPtr->errorCode == nullptr) {
            Kiv_SetErrorCode(interp, "NONE", nullptr);
        }
    }
    if (length != 0) {
        if (Kiv_IsShared(iPtr->errorInfo)) {
            Kiv_DecrRefCount(iPtr->errorInfo);
            iPtr->errorInfo = Kiv_DuplicateObj(iPtr->errorInfo);
            Kiv_IncrRefCount(iPtr->errorInfo);
        }
        Kiv_AppendToObj(iPtr->errorInfo, message, length);
    }
}

extern "C" void Kiv_AddErrorInfo(Kiv_Interp *interp, const char *message) {
    Kiv_AddObjErrorInfo(interp, message, -1);
}

extern "C" void Kiv_AppendObjToErrorInfo(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    int length;
    Kiv_IncrRefCount(objPtr);
    const char *message = Kiv_GetStringFromObj(objPtr, &length);
    Kiv_AddObjErrorInfo(interp, message, length);
    Kiv_DecrRefCount(objPtr);
}

extern "C" void Kiv_LogCommandInfo(Kiv_Interp *interp, const char *script,
        const char *command, int length) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->interpFlags & KIV_INTERP_ERR_ALREADY_LOGGED) {
        return;
    }
    if (command != nullptr) {
        iPtr->errorLine = 1;
        for (const char *p = script; p != command; p++) {
            if (*p == '\n') {
                iPtr->errorLine++;
            }
        }
    }
    if (length < 0) {
        length = (command != nullptr) ? static_cast<int>(std::strlen(command)) : 0;
    }

    // The command text is cut to 150 bytes, back to a whole character.
    constexpr int kLimit = 150;
    bool overflow = length > kLimit;
    int shown = overflow ? KivUtfCutLength(command, length, kLimit) : length;
    Kiv_Obj *message = Kiv_NewStringObj(iPtr->errorInfo == nullptr
            ? "\n    while executing\n\"" : "\n    invoked from within\n\"", -1);
    Kiv_IncrRefCount(message);
    if (shown > 0) {
        Kiv_AppendToObj(message, command, shown);
    }
    Kiv_AppendToObj(message, overflow ? "...\"" : "\"", -1);
    Kiv_AppendObjToErrorInfo(interp, message);
    Kiv_DecrRefCount(message);
    // Traces on "::errorInfo" fire here once variables exist.

    // The error stack: "INNER" and the command, then the caller's frame.
    if (iPtr->errorStackNeedsReset) {
        iPtr->errorStackNeedsReset = 0;
        if (Kiv_IsShared(iPtr->errorStack)) {
            Kiv_DecrRefCount(iPtr->errorStack);
            iPtr->errorStack = Kiv_NewListObj(0, nullptr);
            Kiv_IncrRefCount(iPtr->errorStack);
        } else {
            Kiv_SetListObj(iPtr->errorStack, 0, nullptr);
        }
    } else if (Kiv_IsShared(iPtr->errorStack)) {
        Kiv_DecrRefCount(iPtr->errorStack);
        iPtr->errorStack = Kiv_DuplicateObj(iPtr->errorStack);
        Kiv_IncrRefCount(iPtr->errorStack);
    }
    Kiv_ListObjAppendElement(nullptr, iPtr->errorStack, iPtr->innerWord);
    Kiv_ListObjAppendElement(nullptr, iPtr->errorStack,
            Kiv_NewStringObj(command != nullptr ? command : "", command != nullptr ? length : 0));
    CallFrame *framePtr = iPtr->frame;
    if (framePtr != nullptr && framePtr->objc > 0) {
        if (iPtr->varFrame != framePtr) {
            Kiv_ListObjAppendElement(nullptr, iPtr->errorStack, iPtr->upWord);
            Kiv_ListObjAppendElement(nullptr, iPtr->errorStack,
                    Kiv_NewIntObj(framePtr->level - iPtr->varFrame->level));
        } else if (framePtr != iPtr->rootFrame) {
            Kiv_ListObjAppendElement(nullptr, iPtr->errorStack, iPtr->callWord);
            Kiv_ListObjAppendElement(nullptr, iPtr->errorStack,
                    Kiv_NewListObj(framePtr->objc, framePtr->objv));
        }
    }
}

extern "C" int Kiv_GetErrorLine(Kiv_Interp *interp) {
    return KivInterp(interp)->errorLine;
}

extern "C" void Kiv_SetErrorLine(Kiv_Interp *interp, int lineNum) {
    KivInterp(interp)->errorLine = lineNum;
}

extern "C" int KivUpdateReturnInfo(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    int code = KIV_RETURN;
    iPtr->pendingReturnLevel--;
    if (iPtr->pendingReturnLevel < 0) {
        KivPanicNoReturn("KivUpdateReturnInfo: negative return level");
    }
    if (iPtr->pendingReturnLevel == 0) {
        code = iPtr->pendingReturnCode;
        iPtr->pendingReturnLevel = 1;
        iPtr->pendingReturnCode = KIV_OK;
        if (code == KIV_ERROR) {
            iPtr->interpFlags |= KIV_INTERP_ERR_LEGACY_COPY;
        }
    }
    return code;
}
