// The "cmdName" value type: a command name that remembers the command it
// resolved to, from which namespace and at which epochs, so that a later
// lookup from the same place is one comparison; and the interpreter's
// value-type registration.

#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivProcInt.h"

#include <mutex>

namespace {

// The internal form of a command-name value.  Shared between duplicates;
// holds one reference on the command.
struct ResolvedCmdName {
    Command *cmdPtr;
    Namespace *refNsPtr;       // null when the name began with "::"
    long refNsId;
    int refNsCmdEpoch;
    int cmdEpoch;
    int refCount;
};

void FreeCmdNameInternalRep(Kiv_Obj *objPtr) {
    auto *resPtr = static_cast<ResolvedCmdName *>(objPtr->intRep.twoPtrValue.ptr1);
    if (resPtr != nullptr && --resPtr->refCount <= 0) {
        KivCleanupCommandMacro(resPtr->cmdPtr);
        Kiv_Free(resPtr);
    }
    objPtr->objType = nullptr;
}

void DupCmdNameInternalRep(Kiv_Obj *srcPtr, Kiv_Obj *copyPtr) {
    auto *resPtr = static_cast<ResolvedCmdName *>(srcPtr->intRep.twoPtrValue.ptr1);
    copyPtr->intRep.twoPtrValue.ptr1 = resPtr;
    copyPtr->intRep.twoPtrValue.ptr2 = nullptr;
    if (resPtr != nullptr) {
        resPtr->refCount++;
    }
    copyPtr->objType = &kivCmdNameType;
}

// Records cmdPtr (or null) as the value's resolution from the current
// namespace.  The string form must be present.
void SetCmdNameObj(Interp *iPtr, Kiv_Obj *objPtr, Command *cmdPtr) {
    ResolvedCmdName *resPtr = nullptr;
    if (cmdPtr != nullptr) {
        resPtr = static_cast<ResolvedCmdName *>(Kiv_Alloc(sizeof(ResolvedCmdName)));
        cmdPtr->refCount++;
        resPtr->cmdPtr = cmdPtr;
        resPtr->cmdEpoch = cmdPtr->commandEpoch;
        resPtr->refCount = 1;
        const char *name = objPtr->bytes;
        if (name[0] == ':' && name[1] == ':') {
            resPtr->refNsPtr = nullptr;
            resPtr->refNsId = 0;
            resPtr->refNsCmdEpoch = 0;
        } else {
            Namespace *currNsPtr = KivGetCurrentNs(iPtr);
            resPtr->refNsPtr = currNsPtr;
            resPtr->refNsId = currNsPtr->uniqueId;
            resPtr->refNsCmdEpoch = currNsPtr->commandRefEpoch;
        }
    }
    KivFreeIntRep(objPtr);
    objPtr->intRep.twoPtrValue.ptr1 = resPtr;
    objPtr->intRep.twoPtrValue.ptr2 = nullptr;
    objPtr->objType = &kivCmdNameType;
}

int SetCmdNameFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    if (interp == nullptr) {
        return KIV_ERROR;
    }
    const char *name = Kiv_GetString(objPtr);
    auto *cmdPtr = reinterpret_cast<Command *>(Kiv_FindCommand(interp, name, nullptr, 0));
    SetCmdNameObj(KivInterp(interp), objPtr, cmdPtr);
    return KIV_OK;
}

}  // namespace

extern "C" const Kiv_ObjType kivCmdNameType = {
    "cmdName",
    FreeCmdNameInternalRep,
    DupCmdNameInternalRep,
    nullptr,
    SetCmdNameFromAny
};

extern "C" void KivInitInterpTypes(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        Kiv_RegisterObjType(&kivCmdNameType);
        KivInitProcTypes();
    });
}

extern "C" Kiv_Command Kiv_GetCommandFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    Interp *iPtr = KivInterp(interp);
    if (objPtr->objType == &kivCmdNameType) {
        auto *resPtr = static_cast<ResolvedCmdName *>(objPtr->intRep.twoPtrValue.ptr1);
        if (resPtr != nullptr) {
            Command *cmdPtr = resPtr->cmdPtr;
            // The order matters: a deleted command's namespace may be gone.
            if (cmdPtr->commandEpoch == resPtr->cmdEpoch && !(cmdPtr->flags & CMD_IS_DELETED)
                    && cmdPtr->ns->interp == iPtr && !(cmdPtr->ns->nsFlags & NS_DYING)) {
                Namespace *refNsPtr = resPtr->refNsPtr;
                if (refNsPtr == nullptr || (refNsPtr == KivGetCurrentNs(iPtr)
                        && refNsPtr->uniqueId == resPtr->refNsId
                        && refNsPtr->commandRefEpoch == resPtr->refNsCmdEpoch)) {
                    return reinterpret_cast<Kiv_Command>(cmdPtr);
                }
            }
        }
    }
    const char *name = Kiv_GetString(objPtr);
    auto *cmdPtr = reinterpret_cast<Command *>(Kiv_FindCommand(interp, name, nullptr, 0));
    SetCmdNameObj(iPtr, objPtr, cmdPtr);
    return reinterpret_cast<Kiv_Command>(cmdPtr);
}

extern "C" void KivSetCmdNameObj(Kiv_Interp *interp, Kiv_Obj *objPtr, Command *cmdPtr) {
    if (objPtr->objType == &kivCmdNameType) {
        return;
    }
    Kiv_GetString(objPtr);
    SetCmdNameObj(KivInterp(interp), objPtr, cmdPtr);
}


