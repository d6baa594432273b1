// Interpreter results and error codes: the result value, the legacy string
// result kept for string-based callers, and the error code that scripts
// see in "errorCode".

#include "kivInt.h"
#include "kivListInt.h"
#include "kivVarInt.h"

namespace {

// Releases a pending legacy text and empties the legacy result.
void ResetLegacyResult(Interp *iPtr) {
    // A null free procedure means the text needs no release: it sits in the inline space, in the
    // append buffer, or is owned elsewhere. KIV_DYNAMIC and KIV_VOLATILE are markers to compare
    // against, so both are tested before the pointer is called as a function.
    if (iPtr->legacyFreeProc != nullptr) {
        if (iPtr->legacyFreeProc == KIV_DYNAMIC) {
            Kiv_Free(iPtr->legacyResult);
        } else if (iPtr->legacyFreeProc != KIV_VOLATILE) {
            iPtr->legacyFreeProc(iPtr->legacyResult);
        }
        iPtr->legacyFreeProc = nullptr;
    }
    // Pointing back at the emptied inline space keeps legacyResult non-null, so callers can test
    // its first byte without a null check.
    iPtr->legacyResultSpace[0] = '\0';
    iPtr->legacyResult = iPtr->legacyResultSpace;
}

// Gives the interpreter an unshared, empty result value.
void ResetObjResult(Interp *iPtr) {
    Kiv_Obj *objResultPtr = iPtr->resultObj;
    // Other holders of a shared result must keep the value they saw, so it is swapped for a new
    // one. An unshared value is emptied in place, which saves an allocation.
    if (Kiv_IsShared(objResultPtr)) {
        Kiv_DecrRefCount(objResultPtr);
        objResultPtr = Kiv_NewObj();
        Kiv_IncrRefCount(objResultPtr);
        iPtr->resultObj = objResultPtr;
    } else {
        // kivEmptyString is one static buffer used by empty values. It is recognised by address
        // and must not be passed to Kiv_Free.
        if (objResultPtr->bytes != kivEmptyString) {
            if (objResultPtr->bytes != nullptr) {
                Kiv_Free(objResultPtr->bytes);
            }
            objResultPtr->bytes = kivEmptyString;
            objResultPtr->length = 0;
        }
        // Without this the value would keep its old typed form beside the empty string, and the
        // two would disagree.
        KivFreeIntRep(objResultPtr);
    }
}

}  // namespace

// Installs objPtr as the result and takes a reference to it. Together with Kiv_SetResult this
// keeps one rule: at most one of resultObj and legacyResult carries text, because setting either
// empties the other.
extern "C" void Kiv_SetObjResult(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    Interp *iPtr = KivInterp(interp);
    Kiv_Obj *oldObjResult = iPtr->resultObj;
    iPtr->resultObj = objPtr;
    Kiv_IncrRefCount(objPtr);
    // Taking the reference first keeps the value alive when it is the old
    // result itself.
    Kiv_DecrRefCount(oldObjResult);
    // A legacy text left here would win over the new value, since Kiv_GetObjResult and
    // Kiv_GetStringResult look at legacyResult first.
    ResetLegacyResult(iPtr);
}

// Returns the result without adding a reference, so a caller that keeps it past the next change of
// the result must take its own.
extern "C" Kiv_Obj *Kiv_GetObjResult(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    // A non-empty legacy result is folded into the result value.
    if (iPtr->legacyResult[0] != '\0') {
        // Emptying first also guarantees an unshared value, which the string written next
        // requires. The legacy text is released only after it has been copied.
        ResetObjResult(iPtr);
        Kiv_Obj *objResultPtr = iPtr->resultObj;
        KivInitStringRep(objResultPtr, iPtr->legacyResult,
                static_cast<int>(std::strlen(iPtr->legacyResult)));
        ResetLegacyResult(iPtr);
    }
    return iPtr->resultObj;
}

// Unlike Kiv_GetObjResult this leaves a legacy text where it is. The pointer belongs to the
// interpreter and holds good only until the result changes.
extern "C" const char *Kiv_GetStringResult(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->legacyResult[0] != '\0') {
        return iPtr->legacyResult;
    }
    return Kiv_GetString(iPtr->resultObj);
}

// Sets the legacy text in one of three ways: null gives an empty result, KIV_VOLATILE copies the
// text, and anything else adopts the pointer and records freeProc for its later release. A null
// freeProc marks text that is not to be released.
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
        // A text of exactly KIV_RESULT_SIZE bytes still goes inline. One byte more gets its own
        // allocation, marked KIV_DYNAMIC so that Kiv_Free releases it later.
        if (length > KIV_RESULT_SIZE) {
            iPtr->legacyResult = static_cast<char *>(Kiv_Alloc(static_cast<unsigned>(length) + 1));
            iPtr->legacyFreeProc = KIV_DYNAMIC;
        } else {
            // The inline space has room for the terminator too.
            iPtr->legacyResult = iPtr->legacyResultSpace;
            iPtr->legacyFreeProc = nullptr;
        }
        // The source may already lie in the inline space, for instance when part of the current
        // result is set again, so the copy has to allow overlap.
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
    // This comes last because result may point into the string of resultObj, as it does when
    // SetupAppendBuffer calls here. Emptying the value earlier would destroy the text before it
    // was copied.
    ResetObjResult(iPtr);
}

// Clears the result and also the error code, error trail, pending return and logging flags.
// Kiv_FreeResult clears the result alone.
extern "C" void Kiv_ResetResult(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    ResetObjResult(iPtr);
    ResetLegacyResult(iPtr);
    // The error code and information are copied into "::errorCode" and
    // "::errorInfo" (while flag 0x800 is set); then the interpreter's own
    // copies go.
    if ((iPtr->interpFlags & KIV_INTERP_ERR_LEGACY_COPY)
            && (iPtr->errorCode != nullptr || iPtr->errorInfo != nullptr)) {
        KivUpdateErrorVars(interp);
    }
    if (iPtr->errorCode != nullptr) {
        Kiv_DecrRefCount(iPtr->errorCode);
        iPtr->errorCode = nullptr;
    }
    if (iPtr->errorInfo != nullptr) {
        Kiv_DecrRefCount(iPtr->errorInfo);
        iPtr->errorInfo = nullptr;
    }
    // The next logged command starts a new error stack. The old list stays in place until then, so
    // it can still be read.
    iPtr->errorStackNeedsReset = 1;
    // Level 1 with KIV_OK describes a plain return, the state KivUpdateReturnInfo also goes back
    // to after it delivers a code.
    iPtr->pendingReturnLevel = 1;
    iPtr->pendingReturnCode = KIV_OK;
    if (iPtr->pendingReturnOptions != nullptr) {
        Kiv_DecrRefCount(iPtr->pendingReturnOptions);
        iPtr->pendingReturnOptions = nullptr;
    }
    // The flags go last because the copy into the error variables above depends on one of them.
    // Clearing the logged flag lets Kiv_LogCommandInfo record the next error.
    iPtr->interpFlags &= ~(KIV_INTERP_ERR_ALREADY_LOGGED | KIV_INTERP_ERR_LEGACY_COPY);
}

// Appends strings to the current result. Fetching it through Kiv_GetObjResult first folds in a
// legacy text, so the new strings land after it.
extern "C" void Kiv_AppendResultVA(Kiv_Interp *interp, va_list argList) {
    Kiv_Obj *objPtr = Kiv_GetObjResult(interp);
    // Appending in place would change the value for its other holders, so a shared result is
    // replaced by a copy.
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

// The new code is held before the old one is dropped, so passing the code already installed does
// not free it.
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
        // The argument list must end with a null pointer, which is the only thing that stops this
        // loop.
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

// Sets message as the result and the words as the error code. It consumes a message that nobody
// else holds, with or without an interpreter.
void KivSetError(Kiv_Interp *interp, Kiv_Obj *message,
        std::initializer_list<const char *> errorCode) {
    if (interp == nullptr) {
        // Taking and dropping a reference frees a message created just for this call, and leaves
        // one held elsewhere untouched.
        Kiv_IncrRefCount(message);
        Kiv_DecrRefCount(message);
        return;
    }
    // An empty word list means the present error code is left as it is, not replaced by an empty
    // one.
    if (errorCode.size() == 0) {
        Kiv_SetObjResult(interp, message);
        return;
    }
    // The words form a list, each quoted as a list element (the same text
    // Kiv_SetErrorCode makes).  It is made first: a word may point into
    // the result being replaced.
    Kiv_DString ds;
    Kiv_DStringInit(&ds);
    for (const char *word : errorCode) {
        Kiv_DStringAppendElement(&ds, word);
    }
    Kiv_Obj *codePtr = KivDStringToObj(&ds);
    Kiv_SetObjResult(interp, message);
    Kiv_SetObjErrorCode(interp, codePtr);
}

void KivSetError(Kiv_Interp *interp, std::initializer_list<std::string_view> message,
        std::initializer_list<const char *> errorCode) {
    if (interp == nullptr) {
        return;
    }
    // The pieces are joined into a new value before the result is touched, so a piece may point
    // into the current result.
    Kiv_Obj *msgPtr = Kiv_NewObj();
    for (std::string_view piece : message) {
        Kiv_AppendToObj(msgPtr, piece.data(), static_cast<int>(piece.size()));
    }
    KivSetError(interp, msgPtr, errorCode);
}

// ---------------------------------------------------------------------
// Error information
// ---------------------------------------------------------------------

extern "C" void Kiv_AddObjErrorInfo(Kiv_Interp *interp, const char *message, int length) {
    // Starts the error trail if there is none, then appends message to it. A negative length means
    // the text runs to its terminator, as Kiv_AddErrorInfo uses it. Length 0 only starts the
    // trail, which is how Kiv_GetReturnOptions makes sure that one exists.
    Interp *iPtr = KivInterp(interp);
    // With this flag set, the next Kiv_ResetResult copies the trail and code into the script
    // variables before dropping them.
    iPtr->interpFlags |= KIV_INTERP_ERR_LEGACY_COPY;
    if (iPtr->errorInfo == nullptr) {
        // The trail starts with the error message itself.
        if (iPtr->legacyResult[0] != '\0') {
            iPtr->errorInfo = Kiv_NewStringObj(iPtr->legacyResult, -1);
        } else {
            // The trail shares the result value at first. The sharing test below then makes a copy
            // before anything is appended, so the error message itself does not grow.
            iPtr->errorInfo = iPtr->resultObj;
        }
        Kiv_IncrRefCount(iPtr->errorInfo);
        // A trail started without a code gets "NONE", so an error under way has a code to report.
        if (iPtr->errorCode == nullptr) {
            Kiv_SetErrorCode(interp, "NONE", nullptr);
        }
    }
    if (length != 0) {
        if (Kiv_IsShared(iPtr->errorInfo)) {
            // Dropping the reference before duplicating works because the value is shared: another
            // holder keeps it alive.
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
    // The text points into objPtr, so the value is held while it is appended. A value passed in
    // without references is freed at the end.
    Kiv_IncrRefCount(objPtr);
    const char *message = Kiv_GetStringFromObj(objPtr, &length);
    Kiv_AddObjErrorInfo(interp, message, length);
    Kiv_DecrRefCount(objPtr);
}

// Adds one level to the error trail and the error stack while an error unwinds. The trail gets the
// command text, and the stack gets the frame the command ran in.
extern "C" void Kiv_LogCommandInfo(Kiv_Interp *interp, const char *script,
        const char *command, int length) {
    Interp *iPtr = KivInterp(interp);
    // Set when the trail already covers this command, for example after a return that supplied its
    // own "-errorinfo".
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
    // A negative length asks for the whole command. With no command it becomes 0, and the message
    // shows empty quotes.
    if (length < 0) {
        length = (command != nullptr) ? static_cast<int>(std::strlen(command)) : 0;
    }

    // The command text is cut to 150 bytes, back to a whole character.
    constexpr int kLimit = 150;
    bool overflow = length > kLimit;
    int shown = overflow ? KivUtfCutLength(command, length, kLimit) : length;
    // The heading is chosen before the append below, which creates errorInfo. The innermost
    // command therefore reads "while executing", and the levels outside it "invoked from within".
    Kiv_Obj *message = Kiv_NewStringObj(iPtr->errorInfo == nullptr
            ? "\n    while executing\n\"" : "\n    invoked from within\n\"", -1);
    Kiv_IncrRefCount(message);
    if (shown > 0) {
        Kiv_AppendToObj(message, command, shown);
    }
    Kiv_AppendToObj(message, overflow ? "...\"" : "\"", -1);
    Kiv_AppendObjToErrorInfo(interp, message);
    Kiv_DecrRefCount(message);
    // Traces on "::errorInfo" (other than the built-in one) fire now.
    KivFireErrorInfoTraces(interp);

    // The error stack: the innermost failing command ("INNER" and its
    // text) once, when the trail starts; then, at every level, the frame
    // the command ran in.
    if (iPtr->errorStackNeedsReset) {
        iPtr->errorStackNeedsReset = 0;
        // Both branches leave an empty list that the interpreter alone may modify. A copy of the
        // stack handed out in return options keeps its old contents.
        if (Kiv_IsShared(iPtr->errorStack)) {
            Kiv_DecrRefCount(iPtr->errorStack);
            iPtr->errorStack = Kiv_NewListObj(0, nullptr);
            Kiv_IncrRefCount(iPtr->errorStack);
        } else {
            Kiv_SetListObj(iPtr->errorStack, 0, nullptr);
        }
        Kiv_ListObjAppendElement(nullptr, iPtr->errorStack, iPtr->innerWord);
        // The stack gets the command at its full length; the 150-byte cut applies to the trail
        // alone.
        Kiv_ListObjAppendElement(nullptr, iPtr->errorStack,
                Kiv_NewStringObj(command != nullptr ? command : "", command != nullptr ? length : 0));
    } else if (Kiv_IsShared(iPtr->errorStack)) {
        Kiv_DecrRefCount(iPtr->errorStack);
        iPtr->errorStack = Kiv_DuplicateObj(iPtr->errorStack);
        Kiv_IncrRefCount(iPtr->errorStack);
    }
    CallFrame *framePtr = iPtr->frame;
    // A frame without words has no call to show, so it adds nothing to the stack.
    if (framePtr != nullptr && framePtr->objc > 0) {
        // The variable frame differs from the running frame when code runs in another level, as
        // with uplevel. The distance is stored: a frame at level 3 working on variables of level 2
        // adds upWord and 1.
        if (iPtr->varFrame != framePtr) {
            Kiv_ListObjAppendElement(nullptr, iPtr->errorStack, iPtr->upWord);
            Kiv_ListObjAppendElement(nullptr, iPtr->errorStack,
                    Kiv_NewIntObj(framePtr->level - iPtr->varFrame->level));
        } else if (framePtr != iPtr->rootFrame) {
            // In its own frame a command is described by the words of the call that made the
            // frame. The root frame was made by no call, so it adds nothing.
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

// Called as a KIV_RETURN passes outward, to count one level down and learn what the caller should
// see. With level 2 pending, the first call leaves 1 and answers KIV_RETURN; the second reaches 0
// and answers the stored code.
extern "C" int KivUpdateReturnInfo(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    int code = KIV_RETURN;
    iPtr->pendingReturnLevel--;
    // The pending level is at least 1 between returns, so going below zero means the counting has
    // been broken, and going on would deliver a wrong code.
    if (iPtr->pendingReturnLevel < 0) {
        KivPanicNoReturn("KivUpdateReturnInfo: negative return level");
    }
    if (iPtr->pendingReturnLevel == 0) {
        code = iPtr->pendingReturnCode;
        // Back to the plain-return defaults, so a later KIV_RETURN with no options of its own ends
        // after one level with KIV_OK.
        iPtr->pendingReturnLevel = 1;
        iPtr->pendingReturnCode = KIV_OK;
        if (code == KIV_ERROR) {
            // The code becomes a real error only here, so this is where its trail is marked for
            // copying into the script variables.
            iPtr->interpFlags |= KIV_INTERP_ERR_LEGACY_COPY;
        }
    }
    return code;
}

// =====================================================================
// Return options, saved interpreter state, result transfer and the
// return command
// =====================================================================

namespace {

// Saved state of an interpreter (Kiv_SaveInterpState); each value held.
struct InterpState {
    // The completion code given to Kiv_SaveInterpState. It is not applied to the interpreter but
    // handed back by Kiv_RestoreInterpState.
    int status;
    // Holds the already-logged flag alone; the other interpreter flags are not saved.
    int flags;
    int returnLevel;
    int returnCode;
    // This, the error code and the return options may be null, which records that the interpreter
    // had none.
    Kiv_Obj *errorInfo;
    Kiv_Obj *errorCode;
    Kiv_Obj *returnOpts;
    Kiv_Obj *objResult;
    Kiv_Obj *errorStack;
    int resetErrorStack;
};

inline void HoldValue(Kiv_Obj *objPtr) {
    if (objPtr != nullptr) {
        Kiv_IncrRefCount(objPtr);
    }
}

inline void DropValue(Kiv_Obj *objPtr) {
    if (objPtr != nullptr) {
        Kiv_DecrRefCount(objPtr);
    }
}

// Replaces a held interpreter field with another value (or null).
inline void ReplaceHeld(Kiv_Obj **fieldPtr, Kiv_Obj *objPtr) {
    // Holding the new value first keeps it alive when it is the one already in the field.
    HoldValue(objPtr);
    DropValue(*fieldPtr);
    *fieldPtr = objPtr;
}

Kiv_Obj *OptionKey(const char *name) {
    return Kiv_NewStringObj(name, -1);
}

// Looks up one option of a return-options dictionary (null if absent).
Kiv_Obj *GetOption(Kiv_Obj *optionsPtr, const char *name) {
    Kiv_Obj *keyPtr = OptionKey(name);
    // The lookup key is a temporary. Holding it across the call and dropping it afterwards frees
    // it.
    Kiv_IncrRefCount(keyPtr);
    Kiv_Obj *valuePtr = nullptr;
    Kiv_DictObjGet(nullptr, optionsPtr, keyPtr, &valuePtr);
    Kiv_DecrRefCount(keyPtr);
    // The reference is borrowed from the dictionary. It has to be used, or held, before the option
    // is removed or overwritten.
    return valuePtr;
}

void PutOption(Kiv_Obj *optionsPtr, const char *name, Kiv_Obj *valuePtr) {
    Kiv_Obj *keyPtr = OptionKey(name);
    Kiv_IncrRefCount(keyPtr);
    // An existing entry of the same name is replaced. The dictionary must be unshared, because it
    // is changed in place.
    Kiv_DictObjPut(nullptr, optionsPtr, keyPtr, valuePtr);
    Kiv_DecrRefCount(keyPtr);
}

void RemoveOption(Kiv_Obj *optionsPtr, const char *name) {
    Kiv_Obj *keyPtr = OptionKey(name);
    Kiv_IncrRefCount(keyPtr);
    Kiv_DictObjRemove(nullptr, optionsPtr, keyPtr);
    Kiv_DecrRefCount(keyPtr);
}

void SetBadOptionValue(Kiv_Interp *interp, const char *prefix, Kiv_Obj *valuePtr,
        const char *suffix, const char *code) {
    KivSetError(interp, {prefix, KivObjText(valuePtr), suffix}, {"KIV", "RESULT", code});
}

// Merges the entries of a dictionary of options into optionsPtr.
void MergeEntries(Kiv_Obj *optionsPtr, Kiv_Obj *dictPtr) {
    Kiv_DictSearch search;
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    // The status is not checked, so dictPtr must already be known to be a dictionary; the caller
    // tests it with IsDictionary. On equal keys the merged entry wins.
    Kiv_DictObjFirst(nullptr, dictPtr, &search, &keyPtr, &valuePtr, &done);
    while (!done) {
        Kiv_DictObjPut(nullptr, optionsPtr, keyPtr, valuePtr);
        Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
    }
}

bool IsDictionary(Kiv_Obj *objPtr) {
    int size;
    // No interpreter is passed, so a failure leaves no message and the caller can set its own.
    return Kiv_DictObjSize(nullptr, objPtr, &size) == KIV_OK;
}

}  // namespace

// Turns option words into a dictionary plus a code and a level, validating as it goes. "-code" and
// "-level" are taken out of the dictionary and returned as numbers, while the error options stay
// in it for KivProcessReturn. The outputs are written only on success; on failure the result of
// interp explains why.
extern "C" int KivMergeReturnOptions(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        Kiv_Obj **optionsPtrPtr, int *codePtr, int *levelPtr) {
    int code = KIV_OK;
    int level = 1;
    Kiv_Obj *returnOpts = Kiv_NewDictObj();
    Kiv_IncrRefCount(returnOpts);

    auto fail = [&]() {
        Kiv_DecrRefCount(returnOpts);
        return KIV_ERROR;
    };

    // Words are taken in pairs and later pairs override earlier ones. A last word without a
    // partner is ignored.
    for (int i = 0; i + 1 < objc; i += 2) {
        if (std::strcmp(Kiv_GetString(objv[i]), "-options") != 0) {
            Kiv_DictObjPut(nullptr, returnOpts, objv[i], objv[i + 1]);
            continue;
        }
        // The value's entries are merged in; an "-options" among them is
        // expanded in turn.
        Kiv_Obj *nestedPtr = objv[i + 1];
        Kiv_IncrRefCount(nestedPtr);
        while (nestedPtr != nullptr) {
            if (!IsDictionary(nestedPtr)) {
                SetBadOptionValue(interp, "bad -options value: expected dictionary but got \"",
                        nestedPtr, "\"", "ILLEGAL_OPTIONS");
                Kiv_DecrRefCount(nestedPtr);
                return fail();
            }
            MergeEntries(returnOpts, nestedPtr);
            Kiv_DecrRefCount(nestedPtr);
            nestedPtr = GetOption(returnOpts, "-options");
            if (nestedPtr != nullptr) {
                // The dictionary may hold the last reference to the nested value, so it is held
                // before its entry is removed. Removing the entry also lets the loop end once no
                // further "-options" is merged in.
                Kiv_IncrRefCount(nestedPtr);
                RemoveOption(returnOpts, "-options");
            }
        }
    }

    Kiv_Obj *valuePtr = GetOption(returnOpts, "-code");
    if (valuePtr != nullptr) {
        if (KivGetCompletionCodeFromObj(interp, valuePtr, &code) != KIV_OK) {
            return fail();
        }
        RemoveOption(returnOpts, "-code");
    }

    valuePtr = GetOption(returnOpts, "-level");
    if (valuePtr != nullptr) {
        if (Kiv_GetIntFromObj(nullptr, valuePtr, &level) != KIV_OK || level < 0) {
            SetBadOptionValue(interp,
                    "bad -level value: expected non-negative integer but got \"", valuePtr,
                    "\"", "ILLEGAL_LEVEL");
            return fail();
        }
        RemoveOption(returnOpts, "-level");
    }

    // This value is only checked here, so that KivProcessReturn can install it later without
    // having to report a malformed one.
    valuePtr = GetOption(returnOpts, "-errorcode");
    int length;
    if (valuePtr != nullptr && Kiv_ListObjLength(nullptr, valuePtr, &length) != KIV_OK) {
        SetBadOptionValue(interp, "bad -errorcode value: expected a list but got \"", valuePtr,
                "\"", "ILLEGAL_ERRORCODE");
        return fail();
    }

    valuePtr = GetOption(returnOpts, "-errorstack");
    if (valuePtr != nullptr) {
        if (Kiv_ListObjLength(nullptr, valuePtr, &length) != KIV_OK) {
            SetBadOptionValue(interp, "bad -errorstack value: expected a list but got \"",
                    valuePtr, "\"", "NONLIST_ERRORSTACK");
            return fail();
        }
        // The error stack is made of pairs of a word and its detail, as Kiv_LogCommandInfo appends
        // them, so an odd length cannot be valid.
        if (length % 2) {
            SetBadOptionValue(interp, "forbidden odd-sized list for -errorstack: \"",
                    valuePtr, "\"", "ODDSIZEDLIST_ERRORSTACK");
            return fail();
        }
    }

    // A return of a return is a return one level further out.
    if (code == KIV_RETURN) {
        // For example "-code return" with the default level 1 becomes KIV_OK at level 2, and with
        // "-level 0" it becomes KIV_OK at level 1, a plain return.
        code = KIV_OK;
        level++;
    }

    *codePtr = code;
    *levelPtr = level;
    if (optionsPtrPtr != nullptr) {
        *optionsPtrPtr = returnOpts;  // the caller takes our reference
    } else {
        Kiv_DecrRefCount(returnOpts);
    }
    return KIV_OK;
}

// Installs merged options in the interpreter and gives the completion code to return now. The
// error fields are filled in even when the level is above 0, so they are in place when the error
// finally surfaces.
extern "C" int KivProcessReturn(Kiv_Interp *interp, int code, int level,
        Kiv_Obj *returnOpts) {
    Interp *iPtr = KivInterp(interp);
    ReplaceHeld(&iPtr->pendingReturnOptions, returnOpts);

    if (code == KIV_ERROR) {
        // The old trail goes even if no new one is supplied; otherwise a later error would be
        // appended to an unrelated trail.
        DropValue(iPtr->errorInfo);
        iPtr->errorInfo = nullptr;
        Kiv_Obj *valuePtr = GetOption(returnOpts, "-errorinfo");
        if (valuePtr != nullptr) {
            int infoLen;
            Kiv_GetStringFromObj(valuePtr, &infoLen);
            // A supplied trail already describes the failing command, so it is marked as logged.
            // An empty one counts as absent, and a new trail starts when the error is logged.
            if (infoLen > 0) {
                ReplaceHeld(&iPtr->errorInfo, valuePtr);
                iPtr->interpFlags |= KIV_INTERP_ERR_ALREADY_LOGGED;
            }
        }

        valuePtr = GetOption(returnOpts, "-errorstack");
        if (valuePtr != nullptr) {
            int valueObjc;
            Kiv_Obj **valueObjv;
            Kiv_Obj *copyPtr = KivListObjCopy(interp, valuePtr);
            if (copyPtr == nullptr) {
                return KIV_ERROR;
            }
            // The element array belongs to this copy, so it is held until the elements have been
            // put into the stack.
            Kiv_IncrRefCount(copyPtr);
            Kiv_ListObjGetElements(nullptr, copyPtr, &valueObjc, &valueObjv);
            // The value may be the interpreter's own stack, because Kiv_GetReturnOptions puts that
            // very value into the options. It is shared in that case, and a duplicate is modified
            // instead.
            if (Kiv_IsShared(iPtr->errorStack)) {
                Kiv_Obj *newObj = Kiv_DuplicateObj(iPtr->errorStack);
                ReplaceHeld(&iPtr->errorStack, newObj);
            }
            int stackLen;
            Kiv_ListObjLength(nullptr, iPtr->errorStack, &stackLen);
            Kiv_ListObjReplace(nullptr, iPtr->errorStack, 0, stackLen, valueObjc, valueObjv);
            Kiv_DecrRefCount(copyPtr);
            // Without this the next logged command would throw away the stack just installed.
            iPtr->errorStackNeedsReset = 0;
        }

        valuePtr = GetOption(returnOpts, "-errorcode");
        if (valuePtr != nullptr) {
            Kiv_SetObjErrorCode(interp, valuePtr);
        } else {
            Kiv_SetErrorCode(interp, "NONE", nullptr);
        }

        valuePtr = GetOption(returnOpts, "-errorline");
        int line;
        // A line that is not an integer is ignored without an error, and the previous line number
        // stays.
        if (valuePtr != nullptr && Kiv_GetIntFromObj(nullptr, valuePtr, &line) == KIV_OK) {
            iPtr->errorLine = line;
        }
    }

    // Level 0 takes effect at once: "-level 0 -code error" makes the command itself fail. With a
    // higher level the code is stored, and KIV_RETURN travels outward until KivUpdateReturnInfo
    // has counted the level down.
    if (level == 0) {
        if (code == KIV_ERROR) {
            iPtr->interpFlags |= KIV_INTERP_ERR_LEGACY_COPY;
        }
        return code;
    }
    iPtr->pendingReturnLevel = level;
    iPtr->pendingReturnCode = code;
    return KIV_RETURN;
}

// Builds the dictionary that describes how a command ended, the counterpart of
// Kiv_SetReturnOptions. It takes no reference on the caller's behalf. The pending options are
// duplicated, so changes made here do not reach them.
extern "C" Kiv_Obj *Kiv_GetReturnOptions(Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    Kiv_Obj *options = iPtr->pendingReturnOptions != nullptr
            ? Kiv_DuplicateObj(iPtr->pendingReturnOptions) : Kiv_NewDictObj();
    if (result == KIV_RETURN) {
        // A return still under way reports its pending code and level. Other results have already
        // happened, so they are reported with level 0.
        PutOption(options, "-code", Kiv_NewIntObj(iPtr->pendingReturnCode));
        PutOption(options, "-level", Kiv_NewIntObj(iPtr->pendingReturnLevel));
    } else {
        PutOption(options, "-code", Kiv_NewIntObj(result));
        PutOption(options, "-level", Kiv_NewIntObj(0));
    }
    if (result == KIV_ERROR) {
        // Nothing is appended; the call makes sure that errorInfo and errorCode exist before they
        // are read below.
        Kiv_AddObjErrorInfo(interp, "", 0);
        PutOption(options, "-errorstack", iPtr->errorStack);
    }
    if (iPtr->errorCode != nullptr) {
        PutOption(options, "-errorcode", iPtr->errorCode);
    }
    if (iPtr->errorInfo != nullptr) {
        PutOption(options, "-errorinfo", iPtr->errorInfo);
        PutOption(options, "-errorline", Kiv_NewIntObj(iPtr->errorLine));
    }
    return options;
}

extern "C" int Kiv_SetReturnOptions(Kiv_Interp *interp, Kiv_Obj *options) {
    Kiv_IncrRefCount(options);
    // The options are read as a flat list of keys and values. objv points into the copy, which is
    // therefore held until merging and processing are done.
    Kiv_Obj *copyPtr = KivListObjCopy(nullptr, options);
    int objc = 0;
    Kiv_Obj **objv = nullptr;
    if (copyPtr != nullptr) {
        Kiv_IncrRefCount(copyPtr);
        Kiv_ListObjGetElements(nullptr, copyPtr, &objc, &objv);
    }
    // A value that is no list and a list with a key left over, such as "a b c", get the same
    // message.
    if (copyPtr == nullptr || (objc % 2)) {
        SetBadOptionValue(interp, "expected dict but got \"", options, "\"", "ILLEGAL_OPTIONS");
        if (copyPtr != nullptr) {
            Kiv_DecrRefCount(copyPtr);
        }
        Kiv_DecrRefCount(options);
        return KIV_ERROR;
    }
    Kiv_Obj *mergedOpts;
    int code, level;
    if (KivMergeReturnOptions(interp, objc, objv, &mergedOpts, &code, &level) != KIV_OK) {
        Kiv_DecrRefCount(copyPtr);
        Kiv_DecrRefCount(options);
        return KIV_ERROR;
    }
    // On success this is the completion code the options ask for, so KIV_ERROR may come from valid
    // options as well as from bad ones.
    code = KivProcessReturn(interp, code, level, mergedOpts);
    Kiv_DecrRefCount(mergedOpts);
    Kiv_DecrRefCount(copyPtr);
    Kiv_DecrRefCount(options);
    return code;
}

extern "C" Kiv_Obj *KivNoErrorStack(Kiv_Interp *, Kiv_Obj *options) {
    // Other holders of a shared dictionary keep their "-errorstack", so the caller must go on with
    // the returned pointer, which may differ from the one passed in.
    if (Kiv_IsShared(options)) {
        options = Kiv_DuplicateObj(options);
    }
    RemoveOption(options, "-errorstack");
    return options;
}

// Captures result, error state and pending return without changing them, apart from folding a
// legacy text into the result value. The state must go to exactly one of Kiv_RestoreInterpState
// and Kiv_DiscardInterpState, since both free it.
extern "C" Kiv_InterpState Kiv_SaveInterpState(Kiv_Interp *interp, int status) {
    Interp *iPtr = KivInterp(interp);
    auto *statePtr = static_cast<InterpState *>(Kiv_Alloc(sizeof(InterpState)));
    statePtr->status = status;
    statePtr->flags = iPtr->interpFlags & KIV_INTERP_ERR_ALREADY_LOGGED;
    statePtr->returnLevel = iPtr->pendingReturnLevel;
    statePtr->returnCode = iPtr->pendingReturnCode;
    statePtr->errorInfo = iPtr->errorInfo;
    statePtr->errorCode = iPtr->errorCode;
    statePtr->returnOpts = iPtr->pendingReturnOptions;
    statePtr->errorStack = iPtr->errorStack;
    statePtr->resetErrorStack = iPtr->errorStackNeedsReset;
    statePtr->objResult = Kiv_GetObjResult(interp);
    HoldValue(statePtr->errorInfo);
    HoldValue(statePtr->errorCode);
    HoldValue(statePtr->returnOpts);
    HoldValue(statePtr->errorStack);
    HoldValue(statePtr->objResult);
    return reinterpret_cast<Kiv_InterpState>(statePtr);
}

extern "C" void Kiv_DiscardInterpState(Kiv_InterpState state) {
    auto *statePtr = reinterpret_cast<InterpState *>(state);
    DropValue(statePtr->errorInfo);
    DropValue(statePtr->errorCode);
    DropValue(statePtr->returnOpts);
    DropValue(statePtr->errorStack);
    DropValue(statePtr->objResult);
    Kiv_Free(statePtr);
}

extern "C" int Kiv_RestoreInterpState(Kiv_Interp *interp, Kiv_InterpState state) {
    Interp *iPtr = KivInterp(interp);
    auto *statePtr = reinterpret_cast<InterpState *>(state);
    const int status = statePtr->status;

    // The reset comes first: it clears what ran since the save, and would wipe the restored fields
    // if it came later.
    Kiv_ResetResult(interp);
    iPtr->interpFlags |= statePtr->flags & KIV_INTERP_ERR_ALREADY_LOGGED;
    iPtr->pendingReturnLevel = statePtr->returnLevel;
    iPtr->pendingReturnCode = statePtr->returnCode;
    iPtr->errorStackNeedsReset = statePtr->resetErrorStack;
    ReplaceHeld(&iPtr->errorInfo, statePtr->errorInfo);
    ReplaceHeld(&iPtr->errorCode, statePtr->errorCode);
    ReplaceHeld(&iPtr->pendingReturnOptions, statePtr->returnOpts);
    if (statePtr->errorStack != nullptr) {
        ReplaceHeld(&iPtr->errorStack, statePtr->errorStack);
    }
    Kiv_SetObjResult(interp, statePtr->objResult);
    // The interpreter now has its own references, so dropping those of the saved state leaves the
    // values alive.
    Kiv_DiscardInterpState(state);
    return status;
}

// ---------------------------------------------------------------------
// Saved results and list elements appended to the legacy result
// ---------------------------------------------------------------------

namespace {

// Releases a legacy text according to its free procedure.
void ReleaseLegacyText(char *text, Kiv_FreeProc *freeProc) {
    if (freeProc == nullptr || freeProc == KIV_VOLATILE) {
        return;
    }
    if (freeProc == KIV_DYNAMIC) {
        Kiv_Free(text);
    } else {
        freeProc(text);
    }
}

// Makes the legacy result live in the append buffer with room for
// newSpace more bytes.  A result held only as a value is first copied
// into the legacy text.
void SetupAppendBuffer(Interp *iPtr, int newSpace) {
    if (iPtr->legacyResult[0] == '\0') {
        int length;
        const char *text = Kiv_GetStringFromObj(iPtr->resultObj, &length);
        if (length > 0) {
            // KIV_VOLATILE makes Kiv_SetResult copy the text before it empties the value that owns
            // it.
            Kiv_SetResult(reinterpret_cast<Kiv_Interp *>(iPtr), const_cast<char *>(text),
                    KIV_VOLATILE);
        }
    }
    if (iPtr->legacyResult != iPtr->appendResult) {
        // An idle buffer that grew large is given back before reuse.
        if (iPtr->appendAvl > 500) {
            Kiv_Free(iPtr->appendResult);
            iPtr->appendResult = nullptr;
            iPtr->appendAvl = 0;
        }
        iPtr->appendUsed = static_cast<int>(std::strlen(iPtr->legacyResult));
    } else if (iPtr->appendResult[iPtr->appendUsed] != '\0') {
        // The text was changed behind the buffer's back.
        iPtr->appendUsed = static_cast<int>(std::strlen(iPtr->appendResult));
    }
    int totalSpace = newSpace + iPtr->appendUsed;
    // Reaching the capacity already counts as too small, which leaves a byte for the terminator. A
    // need of 40 bytes gives a buffer of 200, and a need of 150 gives 300; doubling keeps repeated
    // appends from copying the text each time.
    if (totalSpace >= iPtr->appendAvl) {
        int size = (totalSpace < 100) ? 200 : 2 * totalSpace;
        char *newBuffer = static_cast<char *>(Kiv_Alloc(static_cast<unsigned>(size)));
        std::memcpy(newBuffer, iPtr->legacyResult, static_cast<size_t>(iPtr->appendUsed) + 1);
        // When the result lives in the old buffer its pointer has to follow the move before that
        // buffer is freed. It also keeps the release further down from freeing the same memory
        // twice.
        if (iPtr->legacyResult == iPtr->appendResult) {
            iPtr->legacyResult = newBuffer;
        }
        Kiv_Free(iPtr->appendResult);
        iPtr->appendResult = newBuffer;
        iPtr->appendAvl = size;
    } else if (iPtr->legacyResult != iPtr->appendResult) {
        std::memcpy(iPtr->appendResult, iPtr->legacyResult,
                static_cast<size_t>(iPtr->appendUsed) + 1);
    }
    // A result that came from elsewhere has now been copied into the buffer, so its old text can
    // go.
    if (iPtr->legacyResult != iPtr->appendResult) {
        ReleaseLegacyText(iPtr->legacyResult, iPtr->legacyFreeProc);
    }
    iPtr->legacyResult = iPtr->appendResult;
    iPtr->legacyFreeProc = nullptr;
    // The text now lives in the append buffer alone. A value left in resultObj would be a second
    // result that no longer matches it.
    if (iPtr->resultObj->bytes != kivEmptyString || iPtr->resultObj->objType != nullptr) {
        Kiv_Obj *emptyPtr = Kiv_NewObj();
        Kiv_IncrRefCount(emptyPtr);
        Kiv_DecrRefCount(iPtr->resultObj);
        iPtr->resultObj = emptyPtr;
    }
}

}  // namespace

extern "C" void Kiv_AppendElement(Kiv_Interp *interp, const char *element) {
    Interp *iPtr = KivInterp(interp);
    int flags;
    // The extra byte is for the separating space. If "c d" scans as 5 bytes for "{c d}", 6 are
    // asked for; after "a b" that makes 3 + 6 = 9 bytes, plus the terminator that
    // SetupAppendBuffer leaves room for.
    int size = Kiv_ScanElement(element, &flags) + 1;
    SetupAppendBuffer(iPtr, size);
    // The position is worked out after the setup, which may have moved the buffer.
    char *dst = iPtr->appendResult + iPtr->appendUsed;
    if (KivNeedSpace(iPtr->appendResult, dst)) {
        iPtr->appendUsed++;
        *dst++ = ' ';
        // After a separator a leading "#" is no comment.
        flags |= KIV_DONT_QUOTE_HASH;
    }
    iPtr->appendUsed += Kiv_ConvertElement(element, dst, flags);
}

// Moves the result out of the interpreter into a record owned by the caller. It must be given to
// Kiv_RestoreResult or Kiv_DiscardResult, or the value and text in it leak. The error code, trail
// and return options are not part of the record.
extern "C" void Kiv_SaveResult(Kiv_Interp *interp, Kiv_SavedResult *statePtr) {
    Interp *iPtr = KivInterp(interp);
    // The result value moves into the record; the interpreter gets a new
    // empty one.
    statePtr->objResultPtr = iPtr->resultObj;
    iPtr->resultObj = Kiv_NewObj();
    Kiv_IncrRefCount(iPtr->resultObj);

    statePtr->freeProc = iPtr->legacyFreeProc;
    statePtr->appendResult = nullptr;
    statePtr->appendAvl = 0;
    statePtr->appendUsed = 0;
    if (iPtr->legacyResult == iPtr->legacyResultSpace) {
        statePtr->result = statePtr->resultSpace;
        // The inline text has to be copied, because the interpreter's space is reused by the next
        // result.
        std::memcpy(statePtr->resultSpace, iPtr->legacyResultSpace, sizeof statePtr->resultSpace);
    } else if (iPtr->legacyResult == iPtr->appendResult) {
        // The append buffer is taken over whole.
        statePtr->appendResult = iPtr->appendResult;
        statePtr->appendAvl = iPtr->appendAvl;
        statePtr->appendUsed = iPtr->appendUsed;
        statePtr->result = statePtr->appendResult;
        iPtr->appendResult = nullptr;
        iPtr->appendAvl = 0;
        iPtr->appendUsed = 0;
    } else {
        statePtr->result = iPtr->legacyResult;
    }
    // The fields are set directly: ResetLegacyResult would release the text that the record has
    // just taken over.
    iPtr->legacyResultSpace[0] = '\0';
    iPtr->legacyResult = iPtr->legacyResultSpace;
    iPtr->legacyFreeProc = nullptr;
}

extern "C" void Kiv_RestoreResult(Kiv_Interp *interp, Kiv_SavedResult *statePtr) {
    Interp *iPtr = KivInterp(interp);
    // This releases the present result before its pointers are overwritten. It also clears the
    // error state, which the record cannot bring back.
    Kiv_ResetResult(interp);
    if (statePtr->result == statePtr->resultSpace) {
        std::memcpy(iPtr->legacyResultSpace, statePtr->resultSpace, sizeof statePtr->resultSpace);
        iPtr->legacyResult = iPtr->legacyResultSpace;
    } else if (statePtr->appendResult != nullptr && statePtr->result == statePtr->appendResult) {
        Kiv_Free(iPtr->appendResult);
        // The saved buffer goes back whole with its size and fill, so later appends continue where
        // they stopped.
        iPtr->appendResult = statePtr->appendResult;
        iPtr->appendAvl = statePtr->appendAvl;
        iPtr->appendUsed = statePtr->appendUsed;
        iPtr->legacyResult = iPtr->appendResult;
        statePtr->appendResult = nullptr;
    } else {
        iPtr->legacyResult = statePtr->result;
    }
    iPtr->legacyFreeProc = statePtr->freeProc;
    // The reference held by the record passes to the interpreter, so no new one is taken.
    Kiv_DecrRefCount(iPtr->resultObj);
    iPtr->resultObj = statePtr->objResultPtr;
    statePtr->objResultPtr = nullptr;
}

extern "C" void Kiv_DiscardResult(Kiv_SavedResult *statePtr) {
    Kiv_DecrRefCount(statePtr->objResultPtr);
    statePtr->objResultPtr = nullptr;
    if (statePtr->appendResult != nullptr && statePtr->result == statePtr->appendResult) {
        Kiv_Free(statePtr->appendResult);
    } else if (statePtr->result != statePtr->resultSpace) {
        // An adopted text is released by the free procedure saved with it; the copy inside the
        // record needs no release.
        ReleaseLegacyText(statePtr->result, statePtr->freeProc);
    }
    statePtr->appendResult = nullptr;
}

extern "C" void Kiv_FreeResult(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    ResetLegacyResult(iPtr);
    ResetObjResult(iPtr);
}

// Moves the result and return options from one interpreter to another and resets the source. With
// the same interpreter on both sides nothing may happen, since the final reset would wipe the
// result.
extern "C" void Kiv_TransferResult(Kiv_Interp *sourceInterp, int code,
        Kiv_Interp *targetInterp) {
    if (sourceInterp == targetInterp) {
        return;
    }
    Interp *sourcePtr = KivInterp(sourceInterp);
    Interp *targetPtr = KivInterp(targetInterp);
    if (code != KIV_OK || sourcePtr->pendingReturnOptions != nullptr) {
        Kiv_Obj *options = Kiv_GetReturnOptions(sourceInterp, code);
        Kiv_IncrRefCount(options);
        Kiv_SetReturnOptions(targetInterp, options);
        Kiv_DecrRefCount(options);
        // The transferred trail marked the error as logged. Clearing the flag lets the target add
        // its own levels to it.
        targetPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
    } else if (targetPtr->pendingReturnOptions != nullptr) {
        // A plain success carries no options, so old ones in the target must not be mistaken for
        // its own.
        Kiv_DecrRefCount(targetPtr->pendingReturnOptions);
        targetPtr->pendingReturnOptions = nullptr;
    }
    // The target takes its reference before the source is reset, so the source sees a shared value
    // and replaces it instead of emptying it.
    Kiv_SetObjResult(targetInterp, Kiv_GetObjResult(sourceInterp));
    Kiv_ResetResult(sourceInterp);
}

extern "C" int KivReturnObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    // With an even number of words in all, the last one is the result.
    const int explicitResult = (objc % 2 == 0);
    // The command word and an explicit result are left out, so the count is even. "return -code
    // error msg" has 4 words, giving 2 option words and a result; "return -code error" has 3,
    // giving 2 and no result.
    const int numOptions = objc - 1 - explicitResult;
    Kiv_Obj *returnOpts;
    int code, level;
    if (KivMergeReturnOptions(interp, numOptions, objv + 1, &returnOpts, &code, &level)
            != KIV_OK) {
        return KIV_ERROR;
    }
    code = KivProcessReturn(interp, code, level, returnOpts);
    Kiv_DecrRefCount(returnOpts);
    if (explicitResult) {
        // The result is set without a reset, which would erase the pending return and error fields
        // that KivProcessReturn has just stored.
        Kiv_SetObjResult(interp, objv[objc - 1]);
    }
    return code;
}
