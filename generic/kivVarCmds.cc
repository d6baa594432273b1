// The variable commands: set, unset, append, lappend, incr, global,
// variable and upvar.

#include "kivInt.h"
#include "kivProcInt.h"
#include "kivVarInt.h"

namespace {

// The part of a name after its last "::" separator.
Kiv_Obj *LocalTailOf(Kiv_Obj *namePtr) {
    // The scan runs backwards from the terminating null and stops on the second colon of the last
    // "::". For "a::b" it stops at offset 2, steps to 3 and yields "b"; "ns::" yields an empty
    // name.
    int length;
    const char *name = Kiv_GetStringFromObj(namePtr, &length);
    const char *tail = name + length;
    while (tail > name && !(tail[0] == ':' && tail > name && tail[-1] == ':')) {
        tail--;
    }
    // A lone leading colon, as in ":x", leaves tail at name, so this step is skipped and the whole
    // name counts as local.
    if (*tail == ':' && tail > name) {
        tail++;
    }
    // The result is either the caller's own object or a new one that nobody refers to yet, so
    // callers take a reference around its use and drop it afterwards.
    return (tail == name) ? namePtr : Kiv_NewStringObj(tail, -1);
}

}  // namespace

// ------------------------------------------------------------------------
// The variable commands
// ------------------------------------------------------------------------

extern "C" int Kiv_SetObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_Obj *varValuePtr;
    if (objc == 2) {
        varValuePtr = Kiv_ObjGetVar2(interp, objv[1], nullptr, KIV_LEAVE_ERR_MSG);
    } else if (objc == 3) {
        varValuePtr = Kiv_ObjSetVar2(interp, objv[1], nullptr, objv[2], KIV_LEAVE_ERR_MSG);
    } else {
        Kiv_WrongNumArgs(interp, 1, objv, "varName ?newValue?");
        return KIV_ERROR;
    }
    // Both branches asked for an error message, so a null value only needs passing on.
    if (varValuePtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, varValuePtr);
    return KIV_OK;
}

// Options are recognised only at the front: "-nocomplain" first, then "--", each at most once.
// Having no names left is not an error.
extern "C" int Kiv_UnsetObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc == 1) {
        return KIV_OK;
    }
    int i = 1;
    int flags = KIV_LEAVE_ERR_MSG;
    const char *name = Kiv_GetString(objv[i]);
    if (name[0] == '-') {
        if (std::strcmp("-nocomplain", name) == 0) {
            i++;
            if (i == objc) {
                return KIV_OK;
            }
            flags = 0;
            // Reread the word after "-nocomplain", so that "--" can follow it and protect a name
            // that begins with a dash.
            name = Kiv_GetString(objv[i]);
        }
        if (std::strcmp("--", name) == 0) {
            i++;
        }
    }
    for (; i < objc; i++) {
        // Without "-nocomplain" the first failure ends the command, and variables unset before it
        // stay unset. With it, flags is 0 and the loop goes on past failures.
        if (KivObjUnsetVar2(interp, objv[i], nullptr, flags) != KIV_OK && flags == KIV_LEAVE_ERR_MSG) {
            return KIV_ERROR;
        }
    }
    // Failures were passed over, so nothing they or a trace put in the result may remain.
    if (flags == 0) {
        Kiv_ResetResult(interp);
    }
    return KIV_OK;
}

namespace {

// append and lappend with values: one lookup, then one store per value.
// The variable is held meanwhile, so a trace that unsets it cannot pull
// it away under the loop.
int AppendValues(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int appendFlags) {
    Interp *iPtr = KivInterp(interp);
    Var *arrayPtr;
    Var *varPtr = KivObjLookupVarEx(interp, objv[1], nullptr, KIV_LEAVE_ERR_MSG, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return KIV_ERROR;
    }
    // The holds raise the counts of table variables only; for others, and for a null arrayPtr,
    // they do nothing. Each must be matched by a release on the way out, which is why the loop
    // breaks instead of returning.
    KivHoldVar(varPtr);
    KivHoldVar(arrayPtr);
    Kiv_Obj *valuePtr = nullptr;
    int result = KIV_OK;
    for (int i = 2; i < objc; i++) {
        // Each store appends to what the previous one left, so "append v a b" makes two stores,
        // with i at 2 and 3. Values stored before a failure are not rolled back.
        valuePtr = KivPtrSetVar(interp, varPtr, arrayPtr, objv[1], nullptr, objv[i],
                appendFlags | KIV_LEAVE_ERR_MSG, -1);
        if (valuePtr == nullptr) {
            result = KIV_ERROR;
            break;
        }
        if (valuePtr == iPtr->sharedEmptyValue && !KivIsVarScalar(varPtr)) {
            // A trace turned the variable into an array (or a link).
            KivVarErrMsg(interp, objv[1], nullptr, "set", kivMsgIsArray, -1,
                    {"KIV", "WRITE", "ARRAY"});
            result = KIV_ERROR;
            break;
        }
    }
    // Both callers pass at least one value, so after success valuePtr is the value returned by the
    // last store and not null.
    if (result == KIV_OK) {
        Kiv_SetObjResult(interp, valuePtr);
    }
    // The holds must go before the cleanup, which removes only variables that nothing but their
    // table refers to. Releasing just lowers the count, so varPtr can still be read below.
    KivReleaseVar(arrayPtr);
    KivReleaseVar(varPtr);
    // The variable may have been created by the lookup and never given a value, or unset by a
    // trace. If it does have a value, only its array is offered for cleanup.
    if (KivIsVarUndefined(varPtr)) {
        KivCleanupVar(varPtr, arrayPtr);
    } else if (arrayPtr != nullptr) {
        KivCleanupVar(arrayPtr, nullptr);
    }
    return result;
}

}  // namespace

extern "C" int Kiv_AppendObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName ?value ...?");
        return KIV_ERROR;
    }
    // With only a name this is a plain read, so a missing variable is an error here, whereas
    // lappend creates it.
    if (objc == 2) {
        Kiv_Obj *valuePtr = Kiv_ObjGetVar2(interp, objv[1], nullptr, KIV_LEAVE_ERR_MSG);
        if (valuePtr == nullptr) {
            return KIV_ERROR;
        }
        Kiv_SetObjResult(interp, valuePtr);
        return KIV_OK;
    }
    return AppendValues(interp, objc, objv, KIV_APPEND_VALUE | KIV_TRACE_READS);
}

extern "C" int Kiv_LappendObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName ?value ...?");
        return KIV_ERROR;
    }
    if (objc > 2) {
        return AppendValues(interp, objc, objv, KIV_APPEND_VALUE | KIV_LIST_ELEMENT);
    }
    // Only the name: an existing value must be a list (and is kept as it
    // is when it is not); a missing one becomes empty.
    Kiv_Obj *valuePtr = Kiv_ObjGetVar2(interp, objv[1], nullptr, 0);
    // The length itself is not used; asking for it is the list check. The read above leaves no
    // message, so when it fails the store in the other branch reports what is wrong, if anything.
    if (valuePtr != nullptr) {
        int length;
        if (Kiv_ListObjLength(interp, valuePtr, &length) != KIV_OK) {
            return KIV_ERROR;
        }
    } else {
        valuePtr = Kiv_ObjSetVar2(interp, objv[1], nullptr, Kiv_NewObj(), KIV_LEAVE_ERR_MSG);
        if (valuePtr == nullptr) {
            return KIV_ERROR;
        }
    }
    Kiv_SetObjResult(interp, valuePtr);
    return KIV_OK;
}

extern "C" int Kiv_IncrObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2 && objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName ?increment?");
        return KIV_ERROR;
    }
    Kiv_Obj *incrPtr = (objc == 3) ? objv[2] : Kiv_NewIntObj(1);
    // The reference keeps the increment alive across the call, and dropping it frees the default 1
    // when nothing else refers to it. A given objv[2] ends with the count it had.
    Kiv_IncrRefCount(incrPtr);
    Kiv_Obj *newValuePtr = KivIncrObjVar2(interp, objv[1], nullptr, incrPtr, KIV_LEAVE_ERR_MSG);
    Kiv_DecrRefCount(incrPtr);
    if (newValuePtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, newValuePtr);
    return KIV_OK;
}

extern "C" int Kiv_GlobalObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    // Outside a procedure there are no locals to link, so the command does nothing, whatever its
    // arguments.
    if (!KivHasLocalVars(iPtr->varFrame)) {
        return KIV_OK;
    }
    for (int i = 1; i < objc; i++) {
        Kiv_Obj *objPtr = objv[i];
        Kiv_Obj *tailPtr = LocalTailOf(objPtr);
        Kiv_IncrRefCount(tailPtr);
        // The null frame together with KIV_GLOBAL_ONLY finds the other variable globally, and -1
        // has the local found by name: "global a::b" links local "b" to "a::b". A failure leaves
        // earlier links in place.
        int result = KivObjMakeUpvar(interp, nullptr, objPtr, nullptr, KIV_GLOBAL_ONLY, tailPtr, 0, -1);
        Kiv_DecrRefCount(tailPtr);
        if (result != KIV_OK) {
            return result;
        }
    }
    return KIV_OK;
}

extern "C" int Kiv_VariableObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "?name value ...? name ?value?");
        return KIV_ERROR;
    }
    // Words are taken in pairs and only the last value may be absent. In "variable a 1 b", objc is
    // 4: a is set at i = 1, and at i = 3 b is declared without a value.
    for (int i = 1; i < objc; i += 2) {
        Kiv_Obj *varNamePtr = objv[i];
        int length;
        const char *varName = Kiv_GetStringFromObj(varNamePtr, &length);
        // Names shaped like "a(1)" are refused before the lookup, which could otherwise create
        // variables.
        if (length > 1 && varName[length - 1] == ')' && std::strchr(varName, '(') != nullptr) {
            KivVarErrMsg(interp, varNamePtr, nullptr, "define", kivMsgIsArrayElement, -1,
                    {"KIV", "UPVAR", "LOCAL_ELEMENT"});
            return KIV_ERROR;
        }
        Var *arrayPtr;
        Var *varPtr = KivObjLookupVarEx(interp, varNamePtr, nullptr,
                KIV_NAMESPACE_ONLY | KIV_LEAVE_ERR_MSG, "define", 1, 0, &arrayPtr);
        if (varPtr == nullptr) {
            return KIV_ERROR;
        }
        // A containing array means that the lookup ended at an element even though the name did
        // not look like one.
        if (arrayPtr != nullptr) {
            KivVarErrMsg(interp, varNamePtr, nullptr, "define", kivMsgIsArrayElement, -1,
                    {"KIV", "UPVAR", "LOCAL_ELEMENT"});
            return KIV_ERROR;
        }
        // The flag records that the declaration already holds its reference, so repeating the
        // command does not count twice. The reference is not released here; it keeps a variable
        // declared without a value from being cleaned out of its table.
        if (!(varPtr->varFlags & VAR_NAMESPACE_VAR)) {
            varPtr->varFlags |= VAR_NAMESPACE_VAR;
            KivHoldVar(varPtr);
        }
        if (i + 1 < objc) {
            if (KivPtrSetVar(interp, varPtr, arrayPtr, varNamePtr, nullptr, objv[i + 1],
                    KIV_NAMESPACE_ONLY | KIV_LEAVE_ERR_MSG, -1) == nullptr) {
                return KIV_ERROR;
            }
        }
        // Inside a procedure the namespace variable also gets a local link under its tail name.
        // The value was stored through varPtr beforehand, so it does not depend on the link.
        if (KivHasLocalVars(iPtr->varFrame)) {
            Kiv_Obj *tailPtr = LocalTailOf(varNamePtr);
            Kiv_IncrRefCount(tailPtr);
            int result = KivObjMakeUpvar(interp, nullptr, varNamePtr, nullptr, KIV_NAMESPACE_ONLY,
                    tailPtr, 0, -1);
            Kiv_DecrRefCount(tailPtr);
            if (result != KIV_OK) {
                return result;
            }
        }
    }
    return KIV_OK;
}

extern "C" int Kiv_UpvarObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "?level? otherVar localVar ?otherVar localVar ...?");
        return KIV_ERROR;
    }
    // An even word count means that a level is given.
    CallFrame *framePtr;
    int result;
    // The count alone decides: "upvar 1 a b" has four words and so a level, while "upvar 1 x" has
    // three and links x to a variable named "1".
    if (objc % 2 == 0) {
        const char *level = Kiv_GetString(objv[1]);
        // Only an integer object, or a word starting with "#" or a digit, is tried as a level.
        // Others give 0, which becomes the "bad level" error, since the word count leaves no other
        // reading.
        result = (objv[1]->objType == &kivIntType || level[0] == '#'
                || (level[0] >= '0' && level[0] <= '9'))
                ? KivObjGetFrame(interp, objv[1], &framePtr) : 0;
        if (result == -1) {
            return KIV_ERROR;
        }
        if (result == 0) {
            KivSetError(interp, {"bad level \"", Kiv_GetString(objv[1]), "\""},
                    {"KIV", "VALUE", "LEVEL"});
            return KIV_ERROR;
        }
    } else {
        result = KivObjGetFrame(interp, nullptr, &framePtr);
        if (result == -1) {
            return KIV_ERROR;
        }
    }
    // A result of 1 means that a level word was used, 0 that none was. Skipping it and the command
    // name leaves whole pairs: for "upvar 1 a b", objc drops from 4 to 2 and objv starts at a.
    objc -= result + 1;
    objv += result + 1;
    for (; objc > 0; objc -= 2, objv += 2) {
        // Pairs are linked in order, and those made before a failing one stay.
        if (KivObjMakeUpvar(interp, framePtr, objv[0], nullptr, 0, objv[1], 0, -1) != KIV_OK) {
            return KIV_ERROR;
        }
    }
    return KIV_OK;
}
