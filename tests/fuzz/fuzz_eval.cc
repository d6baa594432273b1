// Fuzz entry point for whole-script evaluation: runs arbitrary bytes as a
// script in a fresh interpreter, once from text and once through a value,
// reading the result and the return options each time.  Script errors of
// any kind must come back as completion codes, never as faults or leaks.
//
// An input whose first byte is 0x01 runs the rest in the callback mode: the
// interpreter gets the commands of the namespace fz, which attach variable
// traces running scripts, register callbacks that run when associated data,
// a command or a namespace goes (interpreter deletion included), delete the
// interpreter in mid-script and use one value in two roles through the C
// interface.  Those callbacks create
// traced variables, read variables and look up namespaces while the
// interpreter is torn down.

#include "kiv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Read everything a caller would look at after an evaluation, so that the
// result and the options dictionary are built (and their strings formed).
void FuzzEvalInspect(Kiv_Interp *interp, int code) {
    int len;
    (void) Kiv_GetStringFromObj(Kiv_GetObjResult(interp), &len);
    Kiv_Obj *options = Kiv_GetReturnOptions(interp, code);
    Kiv_IncrRefCount(options);
    (void) Kiv_GetStringFromObj(options, &len);
    Kiv_DecrRefCount(options);
}

// ------------------------------------------------------------------------
// Callback mode
// ------------------------------------------------------------------------

// What a trace or a deletion callback works with: a script and a value
// used as a variable name (and as data).  Records live until the run ends,
// after the interpreter is gone, so callbacks never see a freed one.
struct FuzzRecord {
    Kiv_Interp *interp;
    Kiv_Obj *scriptPtr;
    Kiv_Obj *namePtr;
};

struct FuzzRun {
    std::vector<FuzzRecord *> records;
    int depth = 0;             // callbacks running inside each other
    int scriptRuns = 0;        // scripts run by callbacks so far
    int assocCount = 0;        // source of associated-data keys
};

FuzzRun *fuzzRun = nullptr;

constexpr int kMaxDepth = 3;
constexpr size_t kMaxRecords = 64;
// Scripts run by callbacks multiply what the input's own commands do (a
// trace that doubles a value, set off by every write): a budget keeps the
// growth in the range of what the input could do by itself.
constexpr int kMaxScriptRuns = 16;

FuzzRecord *NewRecord(Kiv_Interp *interp, Kiv_Obj *scriptPtr, Kiv_Obj *namePtr) {
    if (fuzzRun->records.size() >= kMaxRecords) {
        return nullptr;
    }
    auto *recPtr = new FuzzRecord{interp, scriptPtr, namePtr};
    Kiv_IncrRefCount(scriptPtr);
    Kiv_IncrRefCount(namePtr);
    fuzzRun->records.push_back(recPtr);
    return recPtr;
}

// Runs the record's script with the interpreter's state kept, so a
// callback leaves no trace in the result of what it interrupted.
void RunScript(FuzzRecord *recPtr) {
    if (fuzzRun->scriptRuns++ >= kMaxScriptRuns) {
        return;
    }
    Kiv_InterpState state = Kiv_SaveInterpState(recPtr->interp, KIV_OK);
    (void) Kiv_EvalObjEx(recPtr->interp, recPtr->scriptPtr, 0);
    Kiv_RestoreInterpState(recPtr->interp, state);
}

// A read, write and unset trace: runs its script and touches variables
// and namespaces from C, the traced name serving as name and as value.
char *FuzzTrace(Kiv_ClientData clientData, Kiv_Interp *interp, const char *part1,
        const char *part2, int flags) {
    auto *recPtr = static_cast<FuzzRecord *>(clientData);
    if (fuzzRun->depth >= kMaxDepth) {
        return nullptr;
    }
    fuzzRun->depth++;
    RunScript(recPtr);
    (void) Kiv_GetVar2(interp, part1, part2, 0);
    (void) Kiv_ObjGetVar2(interp, recPtr->namePtr, recPtr->namePtr, 0);
    (void) Kiv_GetVar(interp, "::fz_other", 0);
    if (flags & KIV_TRACE_UNSETS) {
        Kiv_SetVar(interp, "::fz_other", part1, KIV_GLOBAL_ONLY);
    }
    (void) Kiv_FindNamespace(interp, Kiv_GetString(recPtr->namePtr), nullptr, 0);
    (void) Kiv_GetCurrentNamespace(interp);
    fuzzRun->depth--;
    return nullptr;
}

constexpr int kTraceFlags = KIV_TRACE_READS | KIV_TRACE_WRITES | KIV_TRACE_UNSETS;

// What every deletion callback does: run its script (refused once the
// interpreter is being deleted), store its name as a global variable whose
// value is the name itself, put a trace on it and read it as an array
// element named by itself.
void DeletionAction(FuzzRecord *recPtr) {
    if (fuzzRun->depth >= kMaxDepth) {
        return;
    }
    fuzzRun->depth++;
    Kiv_Interp *interp = recPtr->interp;
    RunScript(recPtr);
    if (Kiv_ObjSetVar2(interp, recPtr->namePtr, nullptr, recPtr->namePtr, KIV_GLOBAL_ONLY)
            != nullptr) {
        if (FuzzRecord *tracePtr = NewRecord(interp, recPtr->scriptPtr, recPtr->namePtr)) {
            Kiv_TraceVar2(interp, Kiv_GetString(recPtr->namePtr), nullptr,
                    kTraceFlags | KIV_GLOBAL_ONLY, FuzzTrace, tracePtr);
        }
    }
    (void) Kiv_ObjGetVar2(interp, recPtr->namePtr, recPtr->namePtr, 0);
    (void) Kiv_FindNamespace(interp, Kiv_GetString(recPtr->namePtr), nullptr, 0);
    fuzzRun->depth--;
}

void AssocDeleted(Kiv_ClientData clientData, Kiv_Interp *) {
    DeletionAction(static_cast<FuzzRecord *>(clientData));
}

void CommandDeleted(Kiv_ClientData clientData) {
    DeletionAction(static_cast<FuzzRecord *>(clientData));
}

void NamespaceDeleted(Kiv_ClientData clientData) {
    DeletionAction(static_cast<FuzzRecord *>(clientData));
}

// A command made by "fz::atexit cmd": runs its script.
int RecordCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    auto *recPtr = static_cast<FuzzRecord *>(clientData);
    return Kiv_EvalObjEx(interp, recPtr->scriptPtr, 0);
}

// fz::trace varName ?script?
int FzTraceCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 2 || objc > 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName ?script?");
        return KIV_ERROR;
    }
    FuzzRecord *recPtr = NewRecord(interp, objc == 3 ? objv[2] : objv[1], objv[1]);
    if (recPtr == nullptr) {
        return KIV_OK;
    }
    return Kiv_TraceVar2(interp, Kiv_GetString(objv[1]), nullptr, kTraceFlags, FuzzTrace,
            recPtr);
}

// fz::atexit assoc|cmd|ns name ?script?: a callback for when associated
// data, the command name or the namespace name is deleted.
int FzAtExitCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3 || objc > 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "assoc|cmd|ns name ?script?");
        return KIV_ERROR;
    }
    FuzzRecord *recPtr = NewRecord(interp, objc == 4 ? objv[3] : objv[2], objv[2]);
    if (recPtr == nullptr) {
        return KIV_OK;
    }
    const std::string_view kind = Kiv_GetString(objv[1]);
    const char *name = Kiv_GetString(objv[2]);
    if (kind == "assoc") {
        std::string key = "fz" + std::to_string(fuzzRun->assocCount++);
        Kiv_SetAssocData(interp, key.c_str(), AssocDeleted, recPtr);
    } else if (kind == "cmd") {
        if (Kiv_CreateObjCommand(interp, name, RecordCmd, recPtr, CommandDeleted) == nullptr) {
            Kiv_SetObjResult(interp, Kiv_NewStringObj("cannot create", -1));
            return KIV_ERROR;
        }
    } else if (kind == "ns") {
        if (Kiv_CreateNamespace(interp, name, recPtr, NamespaceDeleted) == nullptr) {
            return KIV_ERROR;
        }
    } else {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("bad kind", -1));
        return KIV_ERROR;
    }
    return KIV_OK;
}

// A copy of v changed by change becomes the result.
template <typename Change>
int ChangedCopy(Kiv_Interp *interp, Kiv_Obj *v, Change change) {
    Kiv_Obj *copyPtr = Kiv_DuplicateObj(v);
    Kiv_IncrRefCount(copyPtr);
    int code = change(interp, copyPtr);
    if (code == KIV_OK) {
        Kiv_SetObjResult(interp, copyPtr);
    }
    Kiv_DecrRefCount(copyPtr);
    return code;
}

// fz::same var|elem|dict|list value: the value in two roles through the C
// interface.  "var" stores it in the variable it names, "elem" in the
// element of that name of the array of that name, "dict" looks it up in
// itself and adds it to a copy of itself under itself, "list" stores it
// in the variable named by its first element and appends it to a copy of
// itself.
int FzSameCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "var|elem|dict|list value");
        return KIV_ERROR;
    }
    const std::string_view op = Kiv_GetString(objv[1]);
    Kiv_Obj *v = objv[2];
    Kiv_Obj *resultPtr = nullptr;
    if (op == "var") {
        resultPtr = Kiv_ObjSetVar2(interp, v, nullptr, v, KIV_LEAVE_ERR_MSG);
    } else if (op == "elem") {
        resultPtr = Kiv_ObjSetVar2(interp, v, v, v, KIV_LEAVE_ERR_MSG);
    } else if (op == "dict") {
        Kiv_Obj *valuePtr;
        if (Kiv_DictObjGet(interp, v, v, &valuePtr) != KIV_OK) {
            return KIV_ERROR;
        }
        return ChangedCopy(interp, v, [v](Kiv_Interp *ip, Kiv_Obj *copyPtr) {
            return Kiv_DictObjPut(ip, copyPtr, v, v);
        });
    } else if (op == "list") {
        Kiv_Obj *firstPtr;
        if (Kiv_ListObjIndex(interp, v, 0, &firstPtr) != KIV_OK) {
            return KIV_ERROR;
        }
        if (firstPtr != nullptr
                && Kiv_ObjSetVar2(interp, firstPtr, nullptr, v, KIV_LEAVE_ERR_MSG) == nullptr) {
            return KIV_ERROR;
        }
        return ChangedCopy(interp, v, [v](Kiv_Interp *ip, Kiv_Obj *copyPtr) {
            return Kiv_ListObjAppendElement(ip, copyPtr, v);
        });
    } else {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("bad role", -1));
        return KIV_ERROR;
    }
    if (resultPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

// fz::delete: deletes the interpreter while the script runs; teardown
// waits for the evaluation to end.
int FzDeleteCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    Kiv_DeleteInterp(interp);
    return KIV_OK;
}

void AddFuzzCommands(Kiv_Interp *interp) {
    Kiv_CreateObjCommand(interp, "::fz::delete", FzDeleteCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "::fz::trace", FzTraceCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "::fz::atexit", FzAtExitCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "::fz::same", FzSameCmd, nullptr, nullptr);
}

void FreeRun(FuzzRun *runPtr) {
    for (FuzzRecord *recPtr : runPtr->records) {
        Kiv_DecrRefCount(recPtr->scriptPtr);
        Kiv_DecrRefCount(recPtr->namePtr);
        delete recPtr;
    }
    delete runPtr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    // Tail calls can loop forever without growing the stack; nothing else
    // here is unbounded once recursion is limited (below).
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    if (input.find("tailcall") != std::string_view::npos) {
        return 0;
    }
    const bool callbackMode = size > 0 && data[0] == 0x01;
    if (callbackMode) {
        data++;
        size--;
    }

    // An exactly sized copy, so a read past the end is caught.
    char *script = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
    if (size > 0) {
        std::memcpy(script, data, size);
    }

    Kiv_Interp *interp = Kiv_CreateInterp();
    // Held, so that a script that deletes its interpreter leaves a record
    // the second run can still be refused by.
    Kiv_Preserve(interp);
    // A procedure that passes its own words on to itself can double a
    // value per level (every quoting level doubles the backslashes), so the
    // depth is kept where even that growth stays small.
    Kiv_SetRecursionLimit(interp, 16);
    if (callbackMode) {
        fuzzRun = new FuzzRun;
        AddFuzzCommands(interp);
    }

    int code = Kiv_EvalEx(interp, script, static_cast<int>(size), 0);
    FuzzEvalInspect(interp, code);

    // The same script again through a value, in the interpreter as the
    // first run left it.
    Kiv_Obj *scriptObj = Kiv_NewStringObj(script, static_cast<int>(size));
    Kiv_IncrRefCount(scriptObj);
    code = Kiv_EvalObjEx(interp, scriptObj, 0);
    FuzzEvalInspect(interp, code);
    Kiv_DecrRefCount(scriptObj);

    Kiv_DeleteInterp(interp);
    Kiv_Release(interp);
    if (callbackMode) {
        FreeRun(fuzzRun);
        fuzzRun = nullptr;
    }
    std::free(script);
    return 0;
}
