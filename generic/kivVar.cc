// Variables.  For now only reading exists, and the only variables are the
// global "errorInfo" and "errorCode", which mirror the interpreter's error
// information as their read traces will; every other name is reported as
// missing.  The variable tables replace this.

#include "kivInt.h"

namespace {

// Name of a global variable: "::name" from anywhere, "name" at global
// level or with KIV_GLOBAL_ONLY.
bool IsGlobalName(Interp *iPtr, const char *name, const char *simple, int flags) {
    size_t n = std::strlen(simple);
    if (name[0] == ':' && name[1] == ':') {
        const char *p = name;
        while (*p == ':') {
            p++;
        }
        return std::strcmp(p, simple) == 0;
    }
    return std::strncmp(name, simple, n) == 0 && name[n] == '\0'
            && ((flags & KIV_GLOBAL_ONLY) || iPtr->varFrame == iPtr->rootFrame);
}

}  // namespace

extern "C" Kiv_Obj *Kiv_ObjGetVar2(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        int flags) {
    Interp *iPtr = KivInterp(interp);
    const char *part1 = Kiv_GetString(part1Ptr);
    if (part2Ptr == nullptr) {
        if (IsGlobalName(iPtr, part1, "errorInfo", flags)) {
            return (iPtr->errorInfo != nullptr) ? iPtr->errorInfo : iPtr->sharedEmptyValue;
        }
        if (IsGlobalName(iPtr, part1, "errorCode", flags)) {
            return (iPtr->errorCode != nullptr) ? iPtr->errorCode : iPtr->sharedEmptyValue;
        }
    }
    if (flags & KIV_LEAVE_ERR_MSG) {
        Kiv_Obj *msgPtr = Kiv_NewStringObj("can't read \"", -1);
        Kiv_AppendToObj(msgPtr, part1, -1);
        if (part2Ptr != nullptr) {
            Kiv_AppendToObj(msgPtr, "(", 1);
            Kiv_AppendObjToObj(msgPtr, part2Ptr);
            Kiv_AppendToObj(msgPtr, ")", 1);
        }
        Kiv_AppendToObj(msgPtr, "\": no such variable", -1);
        Kiv_SetObjResult(interp, msgPtr);
        Kiv_SetErrorCode(interp, "KIV", "LOOKUP", "VARNAME", part1, nullptr);
    }
    return nullptr;
}
