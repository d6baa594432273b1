// Interpreter lifetime: creation (the record, the global namespace and
// root frame, the built-in command table, the platform variables),
// associated data and deletion callbacks, and deletion, deferred while
// evaluations are in progress.

#include "kivInt.h"
#include "kivCompCmds.h"
#include "kivCompile.h"
#include "kivCtrlInt.h"
#include "kivEvalInt.h"
#include "kivExprInt.h"
#include "kivListInt.h"
#include "kivNsInt.h"
#include "kivProcInt.h"
#include "kivStringInt.h"
#include "kivVarInt.h"

#include <cstdio>
#include <cstdlib>

// ---------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------

namespace {

// A command that only has a non-recursive implementation is still callable
// through its value interface: run the implementation to completion.
int NRObjProcWrapper(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    // clientData is the Command record itself, because CreateBuiltIn stores the record as objData
    // when it installs this wrapper. The same pointer is handed on, so nrProc also receives the
    // Command as its client data.
    auto *cmdPtr = static_cast<Command *>(clientData);
    return Kiv_NRCallObjProc(interp, cmdPtr->nrProc, clientData, objc, objv);
}

// The built-in command table, in creation order.  Each command of the
// language gets one row here as its module arrives.
struct CmdInfo {
    const char *name;
    // May be null when nreProc is given, as for "tailcall"; CreateBuiltIn then installs
    // NRObjProcWrapper in its place.
    Kiv_ObjCmdProc *objProc;
    // Null when the command has no compile procedure of its own, as for "rename" or "eval"; the
    // null is copied into the Command unchanged.
    KivCompileProc *compileProc;
    Kiv_ObjCmdProc *nreProc;
    int flags;                 // CMD_COMPILES_EXPANDED
    bool isSafe;               // stays visible in a safe interpreter
};

// Rows go straight into the global namespace's command table, so names here are unqualified. A
// repeated name would not replace the earlier row, because CreateBuiltIn returns when the entry
// already exists.
constexpr CmdInfo builtInCmds[] = {
    // ---- built-in commands (name, objProc, compileProc, nreProc, flags, safe) ----
    {"rename", KivRenameObjCmd, nullptr, nullptr, 0, true},
    {"append", Kiv_AppendObjCmd, KivCompileAppendCmd, nullptr, 0, true},
    {"apply", Kiv_ApplyObjCmd, nullptr, KivNRApplyObjCmd, 0, true},
    {"break", Kiv_BreakObjCmd, KivCompileBreakCmd, nullptr, 0, true},
    {"case", Kiv_CaseObjCmd, nullptr, KivNRCaseObjCmd, 0, true},
    {"catch", Kiv_CatchObjCmd, KivCompileCatchCmd, KivNRCatchObjCmd, 0, true},
    {"concat", KivConcatObjCmd, nullptr, nullptr, 0, true},
    {"continue", Kiv_ContinueObjCmd, KivCompileContinueCmd, nullptr, 0, true},
    {"error", Kiv_ErrorObjCmd, KivCompileErrorCmd, nullptr, 0, true},
    {"eval", Kiv_EvalObjCmd, nullptr, KivNREvalObjCmd, 0, true},
    {"expr", Kiv_ExprObjCmd, KivCompileExprCmd, KivNRExprObjCmd, 0, true},
    {"for", Kiv_ForObjCmd, KivCompileForCmd, KivNRForObjCmd, 0, true},
    {"format", KivFormatObjCmd, KivCompileFormatCmd, nullptr, 0, true},
    {"foreach", Kiv_ForeachObjCmd, KivCompileForeachCmd, KivNRForeachCmd, 0, true},
    {"global", Kiv_GlobalObjCmd, KivCompileGlobalCmd, nullptr, 0, true},
    {"if", Kiv_IfObjCmd, KivCompileIfCmd, KivNRIfObjCmd, 0, true},
    {"incr", Kiv_IncrObjCmd, KivCompileIncrCmd, nullptr, 0, true},
    {"join", KivJoinObjCmd, nullptr, nullptr, 0, true},
    {"lappend", Kiv_LappendObjCmd, KivCompileLappendCmd, nullptr, 0, true},
    {"lassign", KivLassignObjCmd, KivCompileLassignCmd, nullptr, 0, true},
    {"lindex", KivLindexObjCmd, KivCompileLindexCmd, nullptr, 0, true},
    {"linsert", KivLinsertObjCmd, nullptr, nullptr, 0, true},
    {"list", KivListObjCmd, KivCompileListCmd, nullptr, 0, true},
    {"llength", KivLlengthObjCmd, KivCompileLlengthCmd, nullptr, 0, true},
    {"lmap", Kiv_LmapObjCmd, KivCompileLmapCmd, KivNRLmapCmd, 0, true},
    {"lrange", KivLrangeObjCmd, KivCompileLrangeCmd, nullptr, 0, true},
    {"lrepeat", KivLrepeatObjCmd, nullptr, nullptr, 0, true},
    {"lreplace", KivLreplaceObjCmd, KivCompileLreplaceCmd, nullptr, 0, true},
    {"lreverse", KivLreverseObjCmd, nullptr, nullptr, 0, true},
    {"lset", KivLsetObjCmd, KivCompileLsetCmd, nullptr, 0, true},
    {"proc", Kiv_ProcObjCmd, nullptr, nullptr, 0, true},
    {"return", KivReturnObjCmd, KivCompileReturnCmd, nullptr, 0, true},
    {"scan", KivScanObjCmd, nullptr, nullptr, 0, true},
    {"set", Kiv_SetObjCmd, KivCompileSetCmd, nullptr, 0, true},
    {"split", KivSplitObjCmd, nullptr, nullptr, 0, true},
    {"subst", Kiv_SubstObjCmd, KivCompileSubstCmd, KivNRSubstObjCmd, 0, true},
    {"switch", Kiv_SwitchObjCmd, KivCompileSwitchCmd, KivNRSwitchObjCmd, 0, true},
    {"tailcall", nullptr, KivCompileTailcallCmd, KivNRTailcallObjCmd, 0, true},
    {"throw", Kiv_ThrowObjCmd, KivCompileThrowCmd, nullptr, 0, true},
    {"time", Kiv_TimeObjCmd, nullptr, KivNRTimeObjCmd, 0, true},
    {"try", Kiv_TryObjCmd, KivCompileTryCmd, KivNRTryObjCmd, 0, true},
    {"unset", Kiv_UnsetObjCmd, KivCompileUnsetCmd, nullptr, 0, true},
    {"uplevel", Kiv_UplevelObjCmd, nullptr, KivNRUplevelObjCmd, 0, true},
    {"upvar", Kiv_UpvarObjCmd, KivCompileUpvarCmd, nullptr, 0, true},
    {"variable", Kiv_VariableObjCmd, KivCompileVariableCmd, nullptr, 0, true},
    {"while", Kiv_WhileObjCmd, KivCompileWhileCmd, KivNRWhileObjCmd, 0, true},
    // ---- end of built-in commands ----
};

// Commands of other subsystems created after the built-ins, by their
// qualified names (ensembles, unsupported introspection commands).
constexpr CmdInfo extraCmds[] = {
    {"::kiv::unsupported::representation", KivRepresentationObjCmd, nullptr, nullptr, 0, true},
};

// Values the platform variables get at creation, waiting for variables to
// exist (then they are set in this order).
constexpr bool kLittleEndian = (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
// Two levels are needed because # does not expand its operand. Going through KIV_STRINGIFY expands
// the macro first, so a build with 8-byte longs gets "8" for wordSize; the inner macro alone would
// give "__SIZEOF_LONG__".
#define KIV_STRINGIFY2(x) #x
#define KIV_STRINGIFY(x) KIV_STRINGIFY2(x)
constexpr KivPlatformVar platformVars[] = {
    {"kiv_platform", "byteOrder", kLittleEndian ? "littleEndian" : "bigEndian"},
    {"kiv_platform", "wordSize", KIV_STRINGIFY(__SIZEOF_LONG__)},
    {"kiv_platform", "pointerSize", KIV_STRINGIFY(__SIZEOF_POINTER__)},
    {"kiv_patchLevel", nullptr, KIV_PATCH_LEVEL},
    {"kiv_version", nullptr, KIV_VERSION},
    {"kiv_platform", "platform", "unix"},
    {"kiv_platform", "threaded", "1"},
};

// Value stored under a key in the associatedData table, allocated separately from the entry.
// Whoever removes the entry must free this record too. proc may be null, in which case removal
// runs no callback.
struct AssocData {
    Kiv_InterpDeleteProc *proc;
    Kiv_ClientData clientData;
};

// Builds the Command record by hand instead of calling Kiv_CreateObjCommand, so iPtr->globalNs
// must already be set. The table entry and the record point at each other through hashEntry and
// the hash value.
void CreateBuiltIn(Interp *iPtr, const CmdInfo &info) {
    // A row passes this check with one non-null procedure out of the three; a row with none is a
    // table mistake and panics at start-up.
    if (info.objProc == nullptr && info.compileProc == nullptr && info.nreProc == nullptr) {
        KivPanicNoReturn("builtin command with NULL object command proc and a NULL compile proc");
    }
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&iPtr->globalNs->commands, info.name, &isNew);
    // The name is taken: the existing command stays as it is and nothing has been allocated yet,
    // so there is nothing to undo.
    if (!isNew) {
        return;
    }
    auto *cmdPtr = static_cast<Command *>(Kiv_Alloc(sizeof(Command)));
    // Fields not assigned below must start as null or zero; objData, for one, stays null when the
    // row has its own objProc.
    std::memset(static_cast<void *>(cmdPtr), 0, sizeof(Command));
    cmdPtr->hashEntry = hPtr;
    cmdPtr->ns = iPtr->globalNs;
    cmdPtr->refCount = 1;
    cmdPtr->compileProc = info.compileProc;
    // proc and clientData belong together: KivInvokeObjectCommand gets the Command record as its
    // client data and so can reach the object procedure from it.
    cmdPtr->proc = KivInvokeObjectCommand;
    cmdPtr->clientData = cmdPtr;
    cmdPtr->nrProc = info.nreProc;
    if (info.objProc != nullptr) {
        cmdPtr->objProc = info.objProc;
    } else {
        // Reached by "tailcall", whose objProc is null. Calls through objProc run the wrapper,
        // which needs the record in objData to find nrProc.
        cmdPtr->objProc = NRObjProcWrapper;
        cmdPtr->objData = cmdPtr;
    }
    cmdPtr->flags = info.flags;
    Kiv_SetHashValue(hPtr, cmdPtr);
}

}  // namespace

// Stores the number of rows, 7 for the table above, and returns a pointer to static storage that
// the caller must not free or modify.
extern "C" const KivPlatformVar *KivGetPlatformVars(int *countPtr) {
    *countPtr = static_cast<int>(sizeof(platformVars) / sizeof(platformVars[0]));
    return platformVars;
}

extern "C" void Kiv_FindExecutable(const char *argv0) {
    KivEnsureInitialized();
    KivInitInterpTypes();
    // The executable name and the system encoding are recorded by the
    // platform start-up once it exists.
    KIV_UNUSED(argv0);
}

// The steps depend on each other: commands need the global namespace, and code that looks up
// variables needs the root frame. Failures tested here panic instead of returning null, so callers
// never receive a partly built interpreter from those checks.
extern "C" Kiv_Interp *Kiv_CreateInterp(void) {
    // 1. Process-wide start-up.
    KivEnsureInitialized();
    KivInitInterpTypes();
    KivInitCompileTypes();

    // 2. The record.
    auto *iPtr = static_cast<Interp *>(Kiv_Alloc(sizeof(Interp)));
    // Zeroing is part of the set-up, not just tidiness. associatedData and hiddenCommands rely on
    // null meaning "no table yet", and interpFlags, evalEntries and teardownPending must start at
    // zero for Kiv_DeleteInterp to decide correctly.
    std::memset(static_cast<void *>(iPtr), 0, sizeof(Interp));
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);
    // Points into the record itself, so the record must not be moved or copied bytewise after
    // this.
    iPtr->legacyResult = iPtr->legacyResultSpace;
    iPtr->legacyFreeProc = nullptr;
    iPtr->errorLine = 0;
    iPtr->resultObj = Kiv_NewObj();
    // The interpreter takes its own reference to each object it keeps in a field. DeleteInterpProc
    // drops these references in one loop, so a new field of this kind must be added to that list
    // as well.
    Kiv_IncrRefCount(iPtr->resultObj);
    iPtr->handle = KivHandleCreate(iPtr);
    iPtr->maxNesting = 1000;
    iPtr->nestingLevel = 0;
    KivInitLiteralTable(&iPtr->literals);
    // These four tables are allocated separately and held by pointer, so DeleteInterpProc has to
    // both delete each table and free its block. The tables embedded in the record, such as
    // packages, only need deleting.
    for (Kiv_HashTable **tablePtrPtr : {&iPtr->lineProcBodies, &iPtr->lineByteCode,
            &iPtr->lineLiteralArgs, &iPtr->lineLiteralArgsBC}) {
        *tablePtrPtr = static_cast<Kiv_HashTable *>(Kiv_Alloc(sizeof(Kiv_HashTable)));
        Kiv_InitHashTable(*tablePtrPtr, KIV_ONE_WORD_KEYS);
    }
    iPtr->errorInfoVarName = Kiv_NewStringObj("::errorInfo", -1);
    Kiv_IncrRefCount(iPtr->errorInfoVarName);
    iPtr->errorCodeVarName = Kiv_NewStringObj("::errorCode", -1);
    Kiv_IncrRefCount(iPtr->errorCodeVarName);
    iPtr->errorStack = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(iPtr->errorStack);
    iPtr->errorStackNeedsReset = 1;
    iPtr->upWord = Kiv_NewStringObj("UP", -1);
    Kiv_IncrRefCount(iPtr->upWord);
    iPtr->callWord = Kiv_NewStringObj("CALL", -1);
    Kiv_IncrRefCount(iPtr->callWord);
    iPtr->innerWord = Kiv_NewStringObj("INNER", -1);
    Kiv_IncrRefCount(iPtr->innerWord);
    iPtr->innerContextList = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(iPtr->innerContextList);
    iPtr->pendingReturnLevel = 1;
    Kiv_InitHashTable(&iPtr->packages, KIV_STRING_KEYS);
    // Only the presence of the environment variable counts: setting it to "0" or to an empty
    // string still gives 1.
    iPtr->packagePreference = (std::getenv("KIV_PKG_PREFER_LATEST") != nullptr) ? 1 : 0;
    iPtr->sharedEmptyValue = Kiv_NewObj();
    Kiv_IncrRefCount(iPtr->sharedEmptyValue);
    iPtr->threadId = Kiv_GetCurrentThread();
    if (std::getenv("KIV_INTERP_DEBUG_FRAME") != nullptr) {
        iPtr->interpFlags |= KIV_INTERP_DEBUG_FRAME;
    }
    Kiv_InitHashTable(&iPtr->variableTraces, KIV_ONE_WORD_KEYS);
    Kiv_InitHashTable(&iPtr->arraySearches, KIV_ONE_WORD_KEYS);

    // 3. The global namespace and the root call frame.
    iPtr->globalNs = reinterpret_cast<Namespace *>(Kiv_CreateNamespace(interp, "", nullptr, nullptr));
    if (iPtr->globalNs == nullptr) {
        KivPanicNoReturn("Kiv_CreateInterp: can't create global namespace");
    }
    // Allocated on the heap because the root frame has to outlive this function; it stays at the
    // bottom of the frame stack until DeleteInterpProc pops and frees it.
    auto *framePtr = static_cast<CallFrame *>(Kiv_Alloc(sizeof(CallFrame)));
    if (KivPushCallFrame(interp, framePtr, iPtr->globalNs, 0) != KIV_OK) {
        KivPanicNoReturn("Kiv_CreateInterp: failed to push the root stack frame");
    }
    // Remembered so that teardown can check that the current frame is this one before popping it.
    iPtr->rootFrame = framePtr;

    // 4. The execution environment and the cancellation record.
    iPtr->execEnv = KivCreateExecEnv(interp, 2000);
    KivCancelRegister(iPtr);

    // 5. The function table is set by the package table builder; limits
    // are initialised with child interpreters.
    iPtr->functionTable = nullptr;

    // 6. Built-in commands.
    for (const CmdInfo &info : builtInCmds) {
        CreateBuiltIn(iPtr, info);
    }

    // The ensembles of the core (their subcommands live in ::kiv::<name>).
    KivInitNamespaceCmd(interp);
    KivInitDictCmd(interp);
    KivInitStringCmd(interp);
    KivInitPrefixCmd(interp);

    // 7. Commands of other subsystems.
    for (const CmdInfo &info : extraCmds) {
        // A row with an nreProc is created with both implementations, one without it with objProc
        // alone. Neither creation call takes a compile procedure, so it is stored in the Command
        // afterwards through the returned token.
        Kiv_Command token = (info.nreProc != nullptr)
                ? Kiv_NRCreateCommand(interp, info.name, info.objProc, info.nreProc, nullptr, nullptr)
                : Kiv_CreateObjCommand(interp, info.name, info.objProc, nullptr, nullptr);
        reinterpret_cast<Command *>(token)->compileProc = info.compileProc;
    }
    KivInitArrayCmd(interp);

    // 8. The math function and operator namespaces (their commands come
    // with the expression engine).
    if (Kiv_CreateNamespace(interp, "::kiv::mathfunc", nullptr, nullptr) == nullptr) {
        KivPanicNoReturn("Can't create math function namespace");
    }
    auto *mathopNsPtr = reinterpret_cast<Namespace *>(
            Kiv_CreateNamespace(interp, "::kiv::mathop", nullptr, nullptr));
    if (mathopNsPtr == nullptr) {
        KivPanicNoReturn("can't create math operator namespace");
    }
    // The export list is filled in directly: room for 5 pointers, one of them used. The pattern
    // gets its own 2-byte block holding "*" and its terminator, and exportCount tells readers to
    // ignore the four uninitialised slots.
    mathopNsPtr->exportPatterns = static_cast<char **>(Kiv_Alloc(5 * sizeof(char *)));
    mathopNsPtr->exportCapacity = 5;
    mathopNsPtr->exportPatterns[0] = static_cast<char *>(Kiv_Alloc(2));
    std::memcpy(mathopNsPtr->exportPatterns[0], "*", 2);
    mathopNsPtr->exportCount = 1;
    // The list was written without going through an export call, so the epoch is advanced by hand
    // to mark the change.
    mathopNsPtr->exportEpoch++;
    // Both initialisers come after the two namespaces have been created, since that is where their
    // commands go.
    KivInitMathFuncs(interp);
    KivInitMathOps(interp);

    // 10. Platform variables, the "kiv_precision" trace and the error
    // variables' traces.
    KivInitInterpVariables(interp);

    // 9, 11. The interp command, environment and packages arrive with
    // their subsystems.
    return interp;
}

// True from the moment Kiv_DeleteInterp is called, which can be well before the record is torn
// down when evaluations are still running.
extern "C" int Kiv_InterpDeleted(Kiv_Interp *interp) {
    return (KivInterp(interp)->interpFlags & KIV_INTERP_DELETED) != 0;
}

// Looks at nestingLevel alone, whereas Kiv_DeleteInterp also tests evalEntries. A false result
// therefore does not mean that deletion would start at once.
extern "C" int Kiv_InterpActive(Kiv_Interp *interp) {
    return KivInterp(interp)->nestingLevel > 0;
}

// Returns the previous limit. A zero or negative depth leaves the limit alone, so passing 0 is a
// way to read it: on a new interpreter that returns 1000.
extern "C" int Kiv_SetRecursionLimit(Kiv_Interp *interp, int depth) {
    Interp *iPtr = KivInterp(interp);
    int old = iPtr->maxNesting;
    if (depth > 0) {
        iPtr->maxNesting = depth;
    }
    return old;
}

extern "C" void Kiv_AllowExceptions(Kiv_Interp *interp) {
    // The flag is added to those already waiting in nextEvalFlags, so earlier requests are kept.
    KivInterp(interp)->nextEvalFlags |= KIV_ALLOW_EXCEPTIONS;
}

// Associated data --

extern "C" void Kiv_SetAssocData(Kiv_Interp *interp, const char *name,
        Kiv_InterpDeleteProc *proc, Kiv_ClientData clientData) {
    Interp *iPtr = KivInterp(interp);
    // The table is made on first use. DeleteInterpProc treats a non-null pointer as work left to
    // do, so data added by a callback during teardown brings a fresh table and another round.
    if (iPtr->associatedData == nullptr) {
        iPtr->associatedData = static_cast<Kiv_HashTable *>(Kiv_Alloc(sizeof(Kiv_HashTable)));
        Kiv_InitHashTable(iPtr->associatedData, KIV_STRING_KEYS);
    }
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(iPtr->associatedData, name, &isNew);
    AssocData *dPtr;
    if (isNew) {
        dPtr = static_cast<AssocData *>(Kiv_Alloc(sizeof(AssocData)));
        Kiv_SetHashValue(hPtr, dPtr);
    } else {
        // Setting an existing key reuses its record and overwrites both fields. The old deletion
        // procedure is not called, so a caller replacing data must release the old value itself.
        dPtr = static_cast<AssocData *>(Kiv_GetHashValue(hPtr));
    }
    dPtr->proc = proc;
    dPtr->clientData = clientData;
}

// Null means either that the key is missing or that null was stored. *procPtr is written only when
// the key is found, so a caller can tell the cases apart by presetting it.
extern "C" Kiv_ClientData Kiv_GetAssocData(Kiv_Interp *interp, const char *name,
        Kiv_InterpDeleteProc **procPtr) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->associatedData == nullptr) {
        return nullptr;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(iPtr->associatedData, name);
    if (hPtr == nullptr) {
        return nullptr;
    }
    auto *dPtr = static_cast<AssocData *>(Kiv_GetHashValue(hPtr));
    if (procPtr != nullptr) {
        *procPtr = dPtr->proc;
    }
    return dPtr->clientData;
}

extern "C" void Kiv_DeleteAssocData(Kiv_Interp *interp, const char *name) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->associatedData == nullptr) {
        return;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(iPtr->associatedData, name);
    if (hPtr == nullptr) {
        return;
    }
    auto *dPtr = static_cast<AssocData *>(Kiv_GetHashValue(hPtr));
    // The entry goes before the callback runs, so a callback that looks up the same name finds
    // nothing, and one that sets it again gets a new record. dPtr is already detached by then and
    // can be freed afterwards.
    Kiv_DeleteHashEntry(hPtr);
    if (dPtr->proc != nullptr) {
        dPtr->proc(dPtr->clientData, interp);
    }
    Kiv_Free(dPtr);
}

extern "C" void Kiv_CallWhenDeleted(Kiv_Interp *interp, Kiv_InterpDeleteProc *proc,
        Kiv_ClientData clientData) {
    struct AssocThreadData {
        // Kept per thread, so no lock is needed to number the keys. It is shared by the
        // interpreters a thread registers callbacks on, which means the numbers within one
        // interpreter may have gaps.
        int assocDataCounter;
    };
    static Kiv_ThreadDataKey assocKey;
    auto *tsdPtr = static_cast<AssocThreadData *>(Kiv_GetThreadData(&assocKey, sizeof(AssocThreadData)));
    char buffer[32 + KIV_DOUBLE_SPACE];
    // Each call makes a new key, so registering the same pair twice gives two entries and two
    // callbacks. With the counter at 4 the key is "Assoc Data Key #4" and the counter becomes 5.
    // The prefix has 16 characters, so a 32-bit number fits in the first 32 bytes.
    std::snprintf(buffer, sizeof buffer, "Assoc Data Key #%d", tsdPtr->assocDataCounter++);
    Kiv_SetAssocData(interp, buffer, proc, clientData);
}

extern "C" void Kiv_DontCallWhenDeleted(Kiv_Interp *interp, Kiv_InterpDeleteProc *proc,
        Kiv_ClientData clientData) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->associatedData == nullptr) {
        return;
    }
    Kiv_HashSearch search;
    // The generated key is never given to the caller, so the entry is found by comparing procedure
    // and client data. The scan also covers entries made by Kiv_SetAssocData with a matching pair.
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(iPtr->associatedData, &search);
            hPtr != nullptr; hPtr = Kiv_NextHashEntry(&search)) {
        auto *dPtr = static_cast<AssocData *>(Kiv_GetHashValue(hPtr));
        if (dPtr->proc == proc && dPtr->clientData == clientData) {
            Kiv_Free(dPtr);
            Kiv_DeleteHashEntry(hPtr);
            // Stops after one match: a pair registered twice needs two calls. Leaving here also
            // avoids continuing the search after its current entry was deleted. The callback
            // itself is not run.
            return;
        }
    }
}

// Deletion --

namespace {

void DeleteHiddenCommands(Interp *iPtr) {
    if (iPtr->hiddenCommands == nullptr) {
        return;
    }
    for (;;) {
        Kiv_HashSearch search;
        // The search restarts from the first entry in each pass because deleting a command changes
        // the table and may run callbacks that change it further. The loop ends only if each
        // deletion takes its entry out of this table.
        Kiv_HashEntry *entryPtr = Kiv_FirstHashEntry(iPtr->hiddenCommands, &search);
        if (entryPtr == nullptr) {
            break;
        }
        Kiv_DeleteCommandFromToken(reinterpret_cast<Kiv_Interp *>(iPtr),
                static_cast<Kiv_Command>(Kiv_GetHashValue(entryPtr)));
    }
    Kiv_DeleteHashTable(iPtr->hiddenCommands);
    Kiv_Free(iPtr->hiddenCommands);
    // DeleteInterpProc tests this pointer to see whether a round left hidden commands behind.
    iPtr->hiddenCommands = nullptr;
}

// Deleters of associated data may add more: repeat until none is left.
void DeleteAssocData(Interp *iPtr) {
    while (iPtr->associatedData != nullptr) {
        Kiv_HashTable *tablePtr = iPtr->associatedData;
        // The table is detached before the callbacks run. Data they add goes into a new table,
        // which the outer loop picks up, and lookups they make no longer see the entries still
        // waiting here.
        iPtr->associatedData = nullptr;
        Kiv_HashSearch search;
        for (Kiv_HashEntry *entryPtr = Kiv_FirstHashEntry(tablePtr, &search);
                entryPtr != nullptr; entryPtr = Kiv_FirstHashEntry(tablePtr, &search)) {
            auto *dPtr = static_cast<AssocData *>(Kiv_GetHashValue(entryPtr));
            Kiv_DeleteHashEntry(entryPtr);
            if (dPtr->proc != nullptr) {
                dPtr->proc(dPtr->clientData, reinterpret_cast<Kiv_Interp *>(iPtr));
            }
            Kiv_Free(dPtr);
        }
        Kiv_DeleteHashTable(tablePtr);
        Kiv_Free(tablePtr);
    }
}

// Final teardown, run through Kiv_EventuallyFree. It requires that no evaluation is active and
// that Kiv_DeleteInterp has set the deleted flag; breaking either rule panics. The order below
// matters because callbacks still use the interpreter during the first steps.
void DeleteInterpProc(char *blockPtr) {
    auto *iPtr = reinterpret_cast<Interp *>(blockPtr);
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);

    if (iPtr->nestingLevel > 0) {
        KivPanicNoReturn("DeleteInterpProc called with active evals");
    }
    if (!(iPtr->interpFlags & KIV_INTERP_DELETED)) {
        KivPanicNoReturn("DeleteInterpProc called on interpreter not marked deleted");
    }

    // Cancellation: after this, Kiv_CancelEval no longer finds us.
    KivCancelUnregister(iPtr);

    KivHandleFree(iPtr->handle);
    iPtr->handle = nullptr;

    // Deleting commands, variables and associated data runs callbacks that
    // may make new ones (variables with unset traces among them).  The
    // steps repeat, with the root frame still in place for whatever those
    // callbacks and traces look up, until a round leaves nothing behind;
    // only then is the frame popped.
    Namespace *globalNsPtr = iPtr->globalNs;
    // For example, an unset trace that creates a global variable in the first round can leave
    // variables.entryCount at 1, which forces a second round. A callback that recreates something
    // each time would keep this loop going.
    do {
        KivTeardownNamespace(globalNsPtr);
        DeleteHiddenCommands(iPtr);
        DeleteAssocData(iPtr);
    } while (globalNsPtr->variables.entryCount != 0 || globalNsPtr->commands.entryCount != 0
            || globalNsPtr->children.entryCount != 0 || iPtr->hiddenCommands != nullptr
            || iPtr->associatedData != nullptr);

    if (iPtr->frame != iPtr->rootFrame) {
        KivPanicNoReturn("DeleteInterpProc: popping rootCallFrame with other frames on top");
    }
    // The frame is popped before its memory is freed, and both happen before the global namespace
    // it refers to is deleted.
    KivPopCallFrame(interp);
    Kiv_Free(iPtr->rootFrame);
    iPtr->rootFrame = nullptr;

    Kiv_DeleteNamespace(reinterpret_cast<Kiv_Namespace *>(iPtr->globalNs));
    iPtr->globalNs = nullptr;

    // Results and error information.
    Kiv_ResetResult(interp);
    Kiv_SetResult(interp, nullptr, KIV_STATIC);
    // Fields that may never have been set, such as asyncCancelMsg or packageUnknownHandler, are
    // still null and are skipped. Clearing each pointer after the release keeps later teardown
    // steps from using a dropped object.
    for (Kiv_Obj **objPtrPtr : {&iPtr->resultObj, &iPtr->errorInfo, &iPtr->errorCode,
            &iPtr->errorStack, &iPtr->upWord, &iPtr->callWord, &iPtr->innerWord,
            &iPtr->innerContextList, &iPtr->errorInfoVarName, &iPtr->errorCodeVarName,
            &iPtr->pendingReturnOptions, &iPtr->asyncCancelMsg, &iPtr->sharedEmptyValue,
            &iPtr->sourcingPath, &iPtr->packageUnknownHandler}) {
        if (*objPtrPtr != nullptr) {
            Kiv_DecrRefCount(*objPtrPtr);
            *objPtrPtr = nullptr;
        }
    }
    Kiv_Free(iPtr->appendResult);
    Kiv_DeleteHashTable(&iPtr->packages);

    KivDeleteExecEnv(iPtr->execEnv);
    iPtr->execEnv = nullptr;

    // Checked after the execution environment is gone: by then the argument location entries must
    // have been removed by the code that added them, so a leftover means unbalanced bookkeeping.
    if (iPtr->lineLiteralArgs->entryCount != 0 || iPtr->lineLiteralArgsBC->entryCount != 0) {
        KivPanicNoReturn("Argument location tracking table not empty");
    }
    // Word-line records of bytecode that outlives the interpreter.
    Kiv_HashSearch search;
    // Frees the values only. The entries keep stale pointers until the table is deleted further
    // down, so nothing in between may read them.
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(iPtr->lineByteCode, &search); hPtr != nullptr;
            hPtr = Kiv_NextHashEntry(&search)) {
        KivFreeExtCmdLoc(static_cast<ExtCmdLoc *>(Kiv_GetHashValue(hPtr)));
    }
    KivDeleteLiteralTable(interp, &iPtr->literals);
    KivFreeLoopRecords(iPtr);
    for (Kiv_HashTable *tablePtr : {iPtr->lineProcBodies, iPtr->lineByteCode,
            iPtr->lineLiteralArgs, iPtr->lineLiteralArgsBC}) {
        Kiv_DeleteHashTable(tablePtr);
        Kiv_Free(tablePtr);
    }
    Kiv_DeleteHashTable(&iPtr->variableTraces);
    Kiv_DeleteHashTable(&iPtr->arraySearches);
    KivFreeInterpResolvers(interp);
    // The record goes last, since the calls above still take interp or use tables embedded in it.
    Kiv_Free(iPtr);
}

}  // namespace

// Second half of a postponed deletion, for use once the evaluations that held it up have finished.
// Clearing teardownPending first keeps the same request from being scheduled again.
extern "C" void KivDeleteInterpDeferred(Interp *iPtr) {
    iPtr->teardownPending = 0;
    Kiv_EventuallyFree(iPtr, DeleteInterpProc);
}

extern "C" void Kiv_DeleteInterp(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    // Repeated calls do nothing, so a callback may delete an interpreter that is already going
    // away without scheduling DeleteInterpProc twice.
    if (iPtr->interpFlags & KIV_INTERP_DELETED) {
        return;
    }
    iPtr->interpFlags |= KIV_INTERP_DELETED;
    // Advanced even when the teardown has to wait, so that code compiled under the earlier epoch
    // no longer counts as current.
    iPtr->compiledCodeEpoch++;
    // A script that deletes its own interpreter arrives here with evaluations in progress. Freeing
    // the record now would pull it from under them, so only teardownPending is set, and
    // KivDeleteInterpDeferred finishes the job later.
    if (iPtr->evalEntries > 0 || iPtr->nestingLevel > 0) {
        iPtr->teardownPending = 1;
        return;
    }
    Kiv_EventuallyFree(interp, DeleteInterpProc);
}

