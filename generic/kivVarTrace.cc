// The special variables: the read and unset traces that tie "::errorInfo"
// and "::errorCode" to the interpreter's error information, the
// "kiv_precision" trace, and the platform variables set at creation.

#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivVarInt.h"

// ------------------------------------------------------------------------
// Built-in variables: "::errorInfo", "::errorCode", "kiv_precision" and
// the platform variables
// ------------------------------------------------------------------------

namespace {

// Keeps script variables in step with state held in C. A read trace stores the interpreter's error
// values into their variables while KIV_INTERP_ERR_LEGACY_COPY is set. KivUpdateErrorVars stores
// them at once and clears that flag, and KivFireErrorInfoTraces stores the error information early
// when another trace is watching. The precision trace copies in both directions. The unset
// handlers add their trace again unless this check finds the global namespace missing or dying, or
// the interpreter deleted.
bool GlobalNsTornDown(Interp *iPtr) {
    return iPtr->globalNs == nullptr || (iPtr->globalNs->nsFlags & (NS_DYING | NS_TEARDOWN))
            || (iPtr->interpFlags & KIV_INTERP_DELETED);
}

constexpr int kErrorVarTraceFlags = KIV_GLOBAL_ONLY | KIV_TRACE_READS | KIV_TRACE_UNSETS;

// Read trace of "::errorInfo" (clientData 0) and "::errorCode" (1): the
// variable takes the interpreter's copy while it has not been handed over
// yet; a variable that has no value reads as empty.  Unsetting puts the
// trace back.
char *ErrorVarRead(Kiv_ClientData clientData, Kiv_Interp *interp, const char *part1,
        const char *part2, int flags) {
    Interp *iPtr = KivInterp(interp);
    if (flags & KIV_INTERP_DESTROYED) {
        return nullptr;
    }
    if (flags & KIV_TRACE_UNSETS) {
        // The trace is added again with the same clientData, so the variable stays tied to the
        // same error value; during teardown the unset is left to stand.
        if (!GlobalNsTornDown(iPtr)) {
            Kiv_TraceVar2(interp, part1, part2, kErrorVarTraceFlags, ErrorVarRead, clientData);
        }
        return nullptr;
    }
    // The clientData is an index, not a pointer: 0 arrives as null and selects the error
    // information.
    const bool isCode = clientData != nullptr;
    Kiv_Obj *namePtr = isCode ? iPtr->errorCodeVarName : iPtr->errorInfoVarName;
    Kiv_Obj *valuePtr = isCode ? iPtr->errorCode : iPtr->errorInfo;
    // The flag is tested but not cleared here, so each read repeats the store until
    // KivUpdateErrorVars clears it. After that a value written by a script is kept, and a missing
    // one is filled from the interpreter's copy if there is one.
    if (valuePtr != nullptr && (iPtr->interpFlags & KIV_INTERP_ERR_LEGACY_COPY)) {
        Kiv_ObjSetVar2(interp, namePtr, nullptr, valuePtr, KIV_GLOBAL_ONLY);
    } else if (Kiv_ObjGetVar2(interp, namePtr, nullptr, KIV_GLOBAL_ONLY) == nullptr) {
        Kiv_ObjSetVar2(interp, namePtr, nullptr, valuePtr ? valuePtr : Kiv_NewObj(), KIV_GLOBAL_ONLY);
    }
    return nullptr;
}

constexpr int kPrecTraceFlags = KIV_GLOBAL_ONLY | KIV_TRACE_READS | KIV_TRACE_WRITES | KIV_TRACE_UNSETS;

// "kiv_precision" reads as the thread's precision and sets it.
char *PrecTraceProc(Kiv_ClientData clientData, Kiv_Interp *interp, const char *part1,
        const char *part2, int flags) {
    Interp *iPtr = KivInterp(interp);
    if (flags & KIV_TRACE_UNSETS) {
        if (!(flags & KIV_INTERP_DESTROYED) && !GlobalNsTornDown(iPtr)) {
            Kiv_TraceVar2(interp, part1, part2, kPrecTraceFlags, PrecTraceProc, clientData);
        }
        return nullptr;
    }
    if (flags & KIV_TRACE_READS) {
        // Refreshed before the reader sees it, so text left behind by a refused write is replaced
        // at the next read.
        Kiv_SetVar2Ex(interp, part1, part2, Kiv_NewIntObj(KivGetPrecision()),
                flags & KIV_GLOBAL_ONLY);
        return nullptr;
    }
    // The precision belongs to the thread, not to one interpreter, so a safe interpreter may read
    // it but not change it.
    if (iPtr->interpFlags & KIV_INTERP_SAFE) {
        return const_cast<char *>("can't modify precision from a safe interpreter");
    }
    Kiv_Obj *valuePtr = Kiv_GetVar2Ex(interp, part1, part2, flags & KIV_GLOBAL_ONLY);
    int precision;
    // The variable already holds the new text here. 0 and 17 pass, while -1, 18 and non-integers
    // are refused and leave the old precision in force.
    if (valuePtr == nullptr || Kiv_GetIntFromObj(nullptr, valuePtr, &precision) != KIV_OK
            || precision < 0 || precision > 17) {
        return const_cast<char *>("improper value for precision");
    }
    KivSetPrecision(precision);
    return nullptr;
}

// With other false, looks for a trace that uses proc; with other true, for one that uses a
// different procedure. If ErrorVarRead is the sole trace, the answers are true and false.
bool HasTrace(Interp *iPtr, Var *varPtr, Kiv_VarTraceProc *proc, bool other) {
    for (VarTrace *tracePtr = KivVarTraceList(iPtr, varPtr); tracePtr != nullptr;
            tracePtr = tracePtr->nextPtr) {
        if ((tracePtr->traceProc == proc) != other) {
            return true;
        }
    }
    return false;
}

// The "::errorInfo" (which 0) or "::errorCode" variable, created if needed.
Var *ErrorVar(Interp *iPtr, Namespace *globalNsPtr, int which, bool create) {
    // The name goes straight into the global namespace's table, so it has no leading colons.
    Kiv_Obj *namePtr = Kiv_NewStringObj(which ? "errorCode" : "errorInfo", -1);
    Kiv_IncrRefCount(namePtr);
    Var *varPtr = create ? KivVarHashCreateVar(KivNsVarTable(globalNsPtr), namePtr, nullptr)
                         : KivVarHashFindVar(KivNsVarTable(globalNsPtr), namePtr);
    Kiv_DecrRefCount(namePtr);
    KIV_UNUSED(iPtr);
    return varPtr;
}

}  // namespace

extern "C" void KivInitErrorVarTraces(Kiv_Interp *interp, Namespace *globalNsPtr) {
    Interp *iPtr = KivInterp(interp);
    for (int which = 0; which < 2; which++) {
        Var *varPtr = ErrorVar(iPtr, globalNsPtr, which, true);
        // A repeated call adds no second trace to a variable that still has one.
        if (HasTrace(iPtr, varPtr, ErrorVarRead, false)) {
            continue;
        }
        auto *tracePtr = static_cast<VarTrace *>(Kiv_Alloc(sizeof(VarTrace)));
        tracePtr->traceProc = ErrorVarRead;
        tracePtr->clientData = reinterpret_cast<Kiv_ClientData>(static_cast<intptr_t>(which));
        tracePtr->flags = kErrorVarTraceFlags & kivVarTraceFlagMask;
        KivAddVarTrace(iPtr, varPtr, tracePtr);
    }
}

extern "C" void KivUpdateErrorVars(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    if (GlobalNsTornDown(iPtr) || iPtr->varFrame == nullptr) {
        return;
    }
    // The hand-over happens once; nested resets inside traces see it done.
    iPtr->interpFlags &= ~KIV_INTERP_ERR_LEGACY_COPY;
    // Both values are held before the first store, since write traces set off by it can run
    // scripts that replace the interpreter's copies.
    Kiv_Obj *errorCode = KivHeldObj(iPtr->errorCode);
    Kiv_Obj *errorInfo = KivHeldObj(iPtr->errorInfo);
    if (errorCode != nullptr) {
        Kiv_ObjSetVar2(interp, iPtr->errorCodeVarName, nullptr, errorCode, KIV_GLOBAL_ONLY);
    }
    if (errorInfo != nullptr) {
        Kiv_ObjSetVar2(interp, iPtr->errorInfoVarName, nullptr, errorInfo, KIV_GLOBAL_ONLY);
    }
    KivDropObj(errorCode);
    KivDropObj(errorInfo);
}

extern "C" void KivFireErrorInfoTraces(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    if (GlobalNsTornDown(iPtr) || iPtr->errorInfo == nullptr || iPtr->varFrame == nullptr) {
        return;
    }
    Var *varPtr = ErrorVar(iPtr, iPtr->globalNs, 0, false);
    // With just the built-in trace there is nobody to notify, so nothing is stored. The lookup
    // above does not create the variable, and the legacy flag is left as it was.
    if (varPtr == nullptr || !HasTrace(iPtr, varPtr, ErrorVarRead, true)) {
        return;
    }
    Kiv_Obj *errorInfo = KivHeldObj(iPtr->errorInfo);
    Kiv_ObjSetVar2(interp, iPtr->errorInfoVarName, nullptr, errorInfo, KIV_GLOBAL_ONLY);
    KivDropObj(errorInfo);
}

extern "C" void KivInitInterpVariables(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    KivInitErrorVarTraces(interp, iPtr->globalNs);
    int count;
    const KivPlatformVar *varsPtr = KivGetPlatformVars(&count);
    bool precisionDone = false;
    for (int i = 0; i < count; i++) {
        Kiv_SetVar2(interp, varsPtr[i].name, varsPtr[i].element, varsPtr[i].value, KIV_GLOBAL_ONLY);
        // The precision trace goes in right after the first kiv_version entry, or after the loop
        // if there is none; precisionDone keeps a repeated entry from adding another.
        if (!precisionDone && std::strcmp(varsPtr[i].name, "kiv_version") == 0) {
            Kiv_TraceVar2(interp, "kiv_precision", nullptr, kPrecTraceFlags, PrecTraceProc, nullptr);
            precisionDone = true;
        }
    }
    if (!precisionDone) {
        Kiv_TraceVar2(interp, "kiv_precision", nullptr, kPrecTraceFlags, PrecTraceProc, nullptr);
    }
}
