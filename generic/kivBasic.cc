// The interpreter: its record and lifetime, associated data, the command
// table operations (creation, renaming, deletion, command information and
// the string/value bridges), the "cmdName" value type, cancellation, and
// evaluation.  Evaluation is non-recursive: work that must happen after a
// nested evaluation is pushed as a callback on the interpreter's callback
// stack and a trampoline (KivNRRunCallbacks) runs the callbacks, so script
// recursion costs heap records rather than machine stack.

#include "kivInt.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// ---------------------------------------------------------------------
// Callback records and the evaluation stack
// ---------------------------------------------------------------------

namespace {

#define TOP_CB(iPtr) ((iPtr)->execEnv->callbackPtr)

// Callback records live in the value-cell cache: they have a cell's size.
inline NRE_callback *AllocCallback() {
    return reinterpret_cast<NRE_callback *>(KivAllocObjStorage());
}

inline void FreeCallback(NRE_callback *cbPtr) {
    KivFreeObjStorage(reinterpret_cast<Kiv_Obj *>(cbPtr));
}

inline void PushCallback(Interp *iPtr, Kiv_NRPostProc *procPtr, Kiv_ClientData data0,
        Kiv_ClientData data1, Kiv_ClientData data2, Kiv_ClientData data3) {
    NRE_callback *cbPtr = AllocCallback();
    cbPtr->procPtr = procPtr;
    cbPtr->data[0] = data0;
    cbPtr->data[1] = data1;
    cbPtr->data[2] = data2;
    cbPtr->data[3] = data3;
    cbPtr->nextPtr = TOP_CB(iPtr);
    TOP_CB(iPtr) = cbPtr;
}

inline Kiv_ClientData IntData(long value) {
    return reinterpret_cast<Kiv_ClientData>(value);
}

inline int DataInt(Kiv_ClientData data) {
    return static_cast<int>(reinterpret_cast<long>(data));
}

constexpr size_t kWordSize = sizeof(void *);

ExecStack *NewExecStack(ExecStack *prevPtr, size_t numWords) {
    size_t bytes = sizeof(ExecStack) + (numWords - 1) * kWordSize;
    auto *esPtr = static_cast<ExecStack *>(Kiv_Alloc(static_cast<unsigned>(bytes)));
    esPtr->prevPtr = prevPtr;
    esPtr->nextPtr = nullptr;
    esPtr->tosPtr = &esPtr->stackWords[0];
    esPtr->endPtr = &esPtr->stackWords[numWords];
    return esPtr;
}

}  // namespace

extern "C" ExecEnv *KivCreateExecEnv(Kiv_Interp *interp, int size) {
    auto *eePtr = static_cast<ExecEnv *>(Kiv_Alloc(sizeof(ExecEnv)));
    eePtr->execStackPtr = NewExecStack(nullptr, static_cast<size_t>(size));
    eePtr->callbackPtr = nullptr;
    eePtr->interp = interp;
    eePtr->rewind = 0;
    return eePtr;
}

extern "C" void KivDeleteExecEnv(ExecEnv *eePtr) {
    ExecStack *esPtr = eePtr->execStackPtr;
    while (esPtr->prevPtr != nullptr) {
        esPtr = esPtr->prevPtr;
    }
    while (esPtr != nullptr) {
        ExecStack *nextPtr = esPtr->nextPtr;
        Kiv_Free(esPtr);
        esPtr = nextPtr;
    }
    Kiv_Free(eePtr);
}

// Every block is preceded by one word holding the top of stack before it,
// so that freeing restores the exact previous state even across chunks.
// A chunk that is left empty is kept as a spare for the next growth.
extern "C" void *KivStackAlloc(Kiv_Interp *interp, int numBytes) {
    Interp *iPtr = KivInterp(interp);
    ExecStack *esPtr = iPtr->execEnv->execStackPtr;
    size_t numWords = (static_cast<size_t>(numBytes) + kWordSize - 1) / kWordSize + 1;
    void **oldTos = esPtr->tosPtr;
    if (esPtr->tosPtr + numWords > esPtr->endPtr) {
        ExecStack *nextPtr = esPtr->nextPtr;
        size_t capacity = static_cast<size_t>(esPtr->endPtr - &esPtr->stackWords[0]);
        if (nextPtr == nullptr ||
                static_cast<size_t>(nextPtr->endPtr - &nextPtr->stackWords[0]) < numWords) {
            // A spare chain too small for this block goes entirely.
            while (nextPtr != nullptr) {
                ExecStack *afterPtr = nextPtr->nextPtr;
                Kiv_Free(nextPtr);
                nextPtr = afterPtr;
            }
            size_t newSize = 2 * capacity;
            if (newSize < numWords) {
                newSize = numWords;
            }
            nextPtr = NewExecStack(esPtr, newSize);
            esPtr->nextPtr = nextPtr;
        }
        nextPtr->tosPtr = &nextPtr->stackWords[0];
        iPtr->execEnv->execStackPtr = nextPtr;
        esPtr = nextPtr;
    }
    void **blockPtr = esPtr->tosPtr;
    blockPtr[0] = oldTos;
    esPtr->tosPtr = blockPtr + numWords;
    return blockPtr + 1;
}

extern "C" void KivStackFree(Kiv_Interp *interp, void *freePtr) {
    Interp *iPtr = KivInterp(interp);
    if (freePtr == nullptr) {
        return;
    }
    void **blockPtr = static_cast<void **>(freePtr) - 1;
    auto **oldTos = static_cast<void **>(blockPtr[0]);
    ExecStack *esPtr = iPtr->execEnv->execStackPtr;
    if (blockPtr == &esPtr->stackWords[0] && esPtr->prevPtr != nullptr) {
        // The block opened this chunk: go back to the previous one.
        esPtr->tosPtr = &esPtr->stackWords[0];
        esPtr = esPtr->prevPtr;
        iPtr->execEnv->execStackPtr = esPtr;
    }
    esPtr->tosPtr = oldTos;
}

// ---------------------------------------------------------------------
// Continuation lines
// ---------------------------------------------------------------------

namespace {

// Each thread's records, keyed by value.  A plain thread_local: every value
// freed asks whether it has a record, so the common "none" answer must cost
// no more than a load (a zero table has no entries).
struct ContLineThreadData {
    bool initialized;
    Kiv_HashTable table;       // Kiv_Obj * -> ContLineLoc *
};
thread_local ContLineThreadData contLines = {};

ContLineThreadData *ContLineData() {
    if (!contLines.initialized) {
        Kiv_InitHashTable(&contLines.table, KIV_ONE_WORD_KEYS);
        contLines.initialized = true;
    }
    return &contLines;
}

}  // namespace

extern "C" ContLineLoc *KivContinuationsEnter(Kiv_Obj *objPtr, int num, const int *loc) {
    ContLineThreadData *tsdPtr = ContLineData();
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&tsdPtr->table, objPtr, &isNew);
    if (!isNew) {
        Kiv_Free(Kiv_GetHashValue(hPtr));
    }
    auto *clLocPtr = static_cast<ContLineLoc *>(Kiv_Alloc(
            static_cast<unsigned>(sizeof(ContLineLoc) + static_cast<size_t>(num) * sizeof(int))));
    clLocPtr->num = num;
    std::memcpy(&clLocPtr->loc[0], loc, static_cast<size_t>(num) * sizeof(int));
    clLocPtr->loc[num] = -1;
    Kiv_SetHashValue(hPtr, clLocPtr);
    return clLocPtr;
}

extern "C" ContLineLoc *KivContinuationsGet(Kiv_Obj *objPtr) {
    ContLineThreadData *tsdPtr = &contLines;
    if (tsdPtr->table.entryCount == 0) {
        return nullptr;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&tsdPtr->table, objPtr);
    return hPtr ? static_cast<ContLineLoc *>(Kiv_GetHashValue(hPtr)) : nullptr;
}

extern "C" void KivContinuationsForget(Kiv_Obj *objPtr) {
    ContLineThreadData *tsdPtr = &contLines;
    if (tsdPtr->table.entryCount == 0) {
        return;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&tsdPtr->table, objPtr);
    if (hPtr != nullptr) {
        Kiv_Free(Kiv_GetHashValue(hPtr));
        Kiv_DeleteHashEntry(hPtr);
    }
}

namespace {

// Advances *linePtr over the newlines in [start, end).
inline void AdvanceLines(int *linePtr, const char *start, const char *end) {
    for (const char *p = start; p < end; p++) {
        if (*p == '\n') {
            (*linePtr)++;
        }
    }
}

// Advances *linePtr over recorded continuation lines (positions relative
// to the outer script) that lie before loc.
inline void AdvanceContinuations(int *linePtr, int **clNextPtrPtr, int loc) {
    while (*clNextPtrPtr != nullptr && **clNextPtrPtr >= 0 && loc > **clNextPtrPtr) {
        (*linePtr)++;
        (*clNextPtrPtr)++;
    }
}

}  // namespace

// ---------------------------------------------------------------------
// The "cmdName" value type
// ---------------------------------------------------------------------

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

extern "C" void KivInvalidateCmdLiteral(Kiv_Interp *interp, const char *name, Namespace *nsPtr) {
    // Compiled code keeps command literals; there is none yet.
    KIV_UNUSED(interp);
    KIV_UNUSED(name);
    KIV_UNUSED(nsPtr);
}

// ---------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------

struct CancelInfo {
    Kiv_Interp *interp;
    char *result;              // message copied by Kiv_CancelEval, or null
    int length;
    Kiv_ClientData clientData;
    int flags;
    int asyncReady;            // set by any thread under cancelLock
};

namespace {

Kiv_Mutex cancelLock = nullptr;
Kiv_HashTable cancelTable;     // Kiv_Interp * -> CancelInfo *; under cancelLock
bool cancelTableInitialized = false;

// Delivers a pending cancellation into the interpreter (its own thread).
int CancelEvalProc(Interp *iPtr, int code) {
    Kiv_MutexLock(&cancelLock);
    CancelInfo *cancelInfo = iPtr->asyncCancel;
    if (cancelInfo != nullptr && __atomic_load_n(&cancelInfo->asyncReady, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&cancelInfo->asyncReady, 0, __ATOMIC_RELEASE);
        iPtr->interpFlags |= KIV_INTERP_CANCELED;
        if (cancelInfo->flags & KIV_CANCEL_UNWIND) {
            iPtr->interpFlags |= KIV_INTERP_CANCEL_UNWIND;
        }
        // Child interpreters receive the flags too once they exist.
        if (iPtr->asyncCancelMsg == nullptr || Kiv_IsShared(iPtr->asyncCancelMsg)) {
            if (iPtr->asyncCancelMsg != nullptr) {
                Kiv_DecrRefCount(iPtr->asyncCancelMsg);
            }
            iPtr->asyncCancelMsg = Kiv_NewObj();
            Kiv_IncrRefCount(iPtr->asyncCancelMsg);
        }
        if (cancelInfo->result != nullptr) {
            Kiv_SetStringObj(iPtr->asyncCancelMsg, cancelInfo->result, cancelInfo->length);
        } else {
            Kiv_SetStringObj(iPtr->asyncCancelMsg, nullptr, 0);
        }
    }
    Kiv_MutexUnlock(&cancelLock);
    return code;
}

inline bool AsyncReady(Interp *iPtr) {
    return iPtr->asyncReadyFlag != nullptr
            && __atomic_load_n(iPtr->asyncReadyFlag, __ATOMIC_ACQUIRE) != 0;
}

inline bool CancelPending(Interp *iPtr) {
    return (iPtr->interpFlags & (KIV_INTERP_CANCELED | KIV_INTERP_CANCEL_UNWIND)) != 0;
}

}  // namespace

extern "C" int Kiv_CancelEval(Kiv_Interp *interp, Kiv_Obj *resultObjPtr,
        Kiv_ClientData clientData, int flags) {
    int code = KIV_ERROR;
    if (interp == nullptr) {
        return KIV_ERROR;
    }
    Kiv_MutexLock(&cancelLock);
    if (cancelTableInitialized) {
        Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&cancelTable, interp);
        if (hPtr != nullptr) {
            auto *cancelInfo = static_cast<CancelInfo *>(Kiv_GetHashValue(hPtr));
            if (resultObjPtr != nullptr) {
                int length;
                const char *text = Kiv_GetStringFromObj(resultObjPtr, &length);
                cancelInfo->result = static_cast<char *>(Kiv_Realloc(cancelInfo->result,
                        static_cast<unsigned>(length) + 1));
                std::memcpy(cancelInfo->result, text, static_cast<size_t>(length) + 1);
                cancelInfo->length = length;
            } else if (cancelInfo->result != nullptr) {
                Kiv_Free(cancelInfo->result);
                cancelInfo->result = nullptr;
                cancelInfo->length = 0;
            }
            cancelInfo->clientData = clientData;
            cancelInfo->flags = flags;
            __atomic_store_n(&cancelInfo->asyncReady, 1, __ATOMIC_RELEASE);
            code = KIV_OK;
        }
    }
    Kiv_MutexUnlock(&cancelLock);
    // The message value is consumed.
    if (resultObjPtr != nullptr) {
        Kiv_DecrRefCount(resultObjPtr);
    }
    return code;
}

extern "C" int Kiv_Canceled(Kiv_Interp *interp, int flags) {
    Interp *iPtr = KivInterp(interp);
    if (!CancelPending(iPtr)) {
        return KIV_OK;
    }
    iPtr->interpFlags &= ~KIV_INTERP_CANCELED;
    if ((flags & KIV_CANCEL_UNWIND) && !(iPtr->interpFlags & KIV_INTERP_CANCEL_UNWIND)) {
        return KIV_OK;
    }
    if (flags & KIV_LEAVE_ERR_MSG) {
        bool unwind = (iPtr->interpFlags & KIV_INTERP_CANCEL_UNWIND) != 0;
        const char *message;
        int length = 0;
        if (iPtr->asyncCancelMsg != nullptr) {
            message = Kiv_GetStringFromObj(iPtr->asyncCancelMsg, &length);
        }
        if (length == 0) {
            message = unwind ? "eval unwound" : "eval canceled";
            length = -1;
        }
        Kiv_Obj *msgObj = Kiv_NewStringObj(message, length);
        Kiv_SetObjResult(interp, msgObj);
        Kiv_SetErrorCode(interp, "KIV", "CANCEL", unwind ? "IUNWIND" : "ICANCEL",
                Kiv_GetString(msgObj), nullptr);
    }
    return KIV_ERROR;
}

extern "C" int KivResetCancellation(Kiv_Interp *interp, int force) {
    Interp *iPtr = KivInterp(interp);
    if (force || iPtr->nestingLevel == 0) {
        iPtr->interpFlags &= ~(KIV_INTERP_CANCELED | KIV_INTERP_CANCEL_UNWIND);
    }
    return KIV_OK;
}

// ---------------------------------------------------------------------
// Interpreter creation
// ---------------------------------------------------------------------

namespace {

int RenameObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "oldName newName");
        return KIV_ERROR;
    }
    return KivRenameCommand(interp, Kiv_GetString(objv[1]), Kiv_GetString(objv[2]));
}

// "::kiv::unsupported::representation value"
int RepresentationCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "value");
        return KIV_ERROR;
    }
    Kiv_Obj *valuePtr = objv[1];
    char buffer[256];
    // glibc's %p already writes "0x".
    std::snprintf(buffer, sizeof buffer, "value is a %s with a refcount of %d, object pointer at %p",
            valuePtr->objType ? valuePtr->objType->name : "pure string",
            valuePtr->refCount, static_cast<void *>(valuePtr));
    Kiv_Obj *descObj = Kiv_NewStringObj(buffer, -1);
    if (valuePtr->objType != nullptr) {
        std::snprintf(buffer, sizeof buffer, ", internal representation %p:%p",
                valuePtr->intRep.twoPtrValue.ptr1, valuePtr->intRep.twoPtrValue.ptr2);
        Kiv_AppendToObj(descObj, buffer, -1);
    }
    if (valuePtr->bytes != nullptr) {
        Kiv_AppendToObj(descObj, ", string representation \"", -1);
        int cut = KivUtfCutLength(valuePtr->bytes, valuePtr->length, 16);
        Kiv_AppendToObj(descObj, valuePtr->bytes, cut);
        if (cut < valuePtr->length) {
            Kiv_AppendToObj(descObj, "...", 3);
        }
        Kiv_AppendToObj(descObj, "\"", 1);
    } else {
        Kiv_AppendToObj(descObj, ", no string representation", -1);
    }
    Kiv_SetObjResult(interp, descObj);
    return KIV_OK;
}

// A command that only has a non-recursive implementation is still callable
// through its value interface: run the implementation to completion.
int NRObjProcWrapper(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    auto *cmdPtr = static_cast<Command *>(clientData);
    return Kiv_NRCallObjProc(interp, cmdPtr->nrProc, clientData, objc, objv);
}

// The built-in command table, in creation order.  Each command of the
// language gets one row here as its module arrives.
struct CmdInfo {
    const char *name;
    Kiv_ObjCmdProc *objProc;
    KivCompileProc *compileProc;
    Kiv_ObjCmdProc *nreProc;
    int flags;                 // CMD_COMPILES_EXPANDED
    bool isSafe;               // stays visible in a safe interpreter
};

constexpr CmdInfo builtInCmds[] = {
    // ---- built-in commands (name, objProc, compileProc, nreProc, flags, safe) ----
    {"rename", RenameObjCmd, nullptr, nullptr, 0, true},
    {"append", Kiv_AppendObjCmd, nullptr, nullptr, 0, true},
    {"apply", Kiv_ApplyObjCmd, nullptr, KivNRApplyObjCmd, 0, true},
    {"concat", KivConcatObjCmd, nullptr, nullptr, 0, true},
    {"global", Kiv_GlobalObjCmd, nullptr, nullptr, 0, true},
    {"incr", Kiv_IncrObjCmd, nullptr, nullptr, 0, true},
    {"join", KivJoinObjCmd, nullptr, nullptr, 0, true},
    {"lappend", Kiv_LappendObjCmd, nullptr, nullptr, 0, true},
    {"lassign", KivLassignObjCmd, nullptr, nullptr, 0, true},
    {"lindex", KivLindexObjCmd, nullptr, nullptr, 0, true},
    {"linsert", KivLinsertObjCmd, nullptr, nullptr, 0, true},
    {"list", KivListObjCmd, nullptr, nullptr, 0, true},
    {"llength", KivLlengthObjCmd, nullptr, nullptr, 0, true},
    {"lrange", KivLrangeObjCmd, nullptr, nullptr, 0, true},
    {"lrepeat", KivLrepeatObjCmd, nullptr, nullptr, 0, true},
    {"lreplace", KivLreplaceObjCmd, nullptr, nullptr, 0, true},
    {"lreverse", KivLreverseObjCmd, nullptr, nullptr, 0, true},
    {"lset", KivLsetObjCmd, nullptr, nullptr, 0, true},
    {"proc", Kiv_ProcObjCmd, nullptr, nullptr, 0, true},
    {"return", KivReturnObjCmd, nullptr, nullptr, 0, true},
    {"set", Kiv_SetObjCmd, nullptr, nullptr, 0, true},
    {"split", KivSplitObjCmd, nullptr, nullptr, 0, true},
    {"tailcall", nullptr, nullptr, KivNRTailcallObjCmd, 0, true},
    {"unset", Kiv_UnsetObjCmd, nullptr, nullptr, 0, true},
    {"uplevel", Kiv_UplevelObjCmd, nullptr, KivNRUplevelObjCmd, 0, true},
    {"upvar", Kiv_UpvarObjCmd, nullptr, nullptr, 0, true},
    {"variable", Kiv_VariableObjCmd, nullptr, nullptr, 0, true},
    // ---- end of built-in commands ----
};

// Commands of other subsystems created after the built-ins, by their
// qualified names (ensembles, unsupported introspection commands).
constexpr CmdInfo extraCmds[] = {
    {"::kiv::unsupported::representation", RepresentationCmd, nullptr, nullptr, 0, true},
};

// Values the platform variables get at creation, waiting for variables to
// exist (then they are set in this order).
constexpr bool kLittleEndian = (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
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

struct AssocData {
    Kiv_InterpDeleteProc *proc;
    Kiv_ClientData clientData;
};

void CreateBuiltIn(Interp *iPtr, const CmdInfo &info) {
    if (info.objProc == nullptr && info.compileProc == nullptr && info.nreProc == nullptr) {
        KivPanicNoReturn("builtin command with NULL object command proc and a NULL compile proc");
    }
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&iPtr->globalNs->commands, info.name, &isNew);
    if (!isNew) {
        return;
    }
    auto *cmdPtr = static_cast<Command *>(Kiv_Alloc(sizeof(Command)));
    std::memset(static_cast<void *>(cmdPtr), 0, sizeof(Command));
    cmdPtr->hashEntry = hPtr;
    cmdPtr->ns = iPtr->globalNs;
    cmdPtr->refCount = 1;
    cmdPtr->compileProc = info.compileProc;
    cmdPtr->proc = KivInvokeObjectCommand;
    cmdPtr->clientData = cmdPtr;
    cmdPtr->nrProc = info.nreProc;
    if (info.objProc != nullptr) {
        cmdPtr->objProc = info.objProc;
    } else {
        cmdPtr->objProc = NRObjProcWrapper;
        cmdPtr->objData = cmdPtr;
    }
    cmdPtr->flags = info.flags;
    Kiv_SetHashValue(hPtr, cmdPtr);
}

}  // namespace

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

extern "C" Kiv_Interp *Kiv_CreateInterp(void) {
    // 1. Process-wide start-up and the cancellation table.
    KivEnsureInitialized();
    KivInitInterpTypes();
    Kiv_MutexLock(&cancelLock);
    if (!cancelTableInitialized) {
        Kiv_InitHashTable(&cancelTable, KIV_ONE_WORD_KEYS);
        cancelTableInitialized = true;
    }
    Kiv_MutexUnlock(&cancelLock);

    // 2. The record.
    auto *iPtr = static_cast<Interp *>(Kiv_Alloc(sizeof(Interp)));
    std::memset(static_cast<void *>(iPtr), 0, sizeof(Interp));
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);
    iPtr->legacyResult = iPtr->legacyResultSpace;
    iPtr->legacyFreeProc = nullptr;
    iPtr->errorLine = 0;
    iPtr->resultObj = Kiv_NewObj();
    Kiv_IncrRefCount(iPtr->resultObj);
    iPtr->handle = KivHandleCreate(iPtr);
    iPtr->maxNesting = 1000;
    iPtr->nestingLevel = 0;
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
    auto *framePtr = static_cast<CallFrame *>(Kiv_Alloc(sizeof(CallFrame)));
    if (KivPushCallFrame(interp, framePtr, iPtr->globalNs, 0) != KIV_OK) {
        KivPanicNoReturn("Kiv_CreateInterp: failed to push the root stack frame");
    }
    iPtr->rootFrame = framePtr;

    // 4. The execution environment and the cancellation record.
    iPtr->execEnv = KivCreateExecEnv(interp, 2000);
    auto *cancelInfo = static_cast<CancelInfo *>(Kiv_Alloc(sizeof(CancelInfo)));
    std::memset(static_cast<void *>(cancelInfo), 0, sizeof(CancelInfo));
    cancelInfo->interp = interp;
    iPtr->asyncCancel = cancelInfo;
    iPtr->asyncReadyFlag = &cancelInfo->asyncReady;
    iPtr->asyncCancelMsg = Kiv_NewObj();
    Kiv_IncrRefCount(iPtr->asyncCancelMsg);
    Kiv_MutexLock(&cancelLock);
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&cancelTable, interp, &isNew);
    Kiv_SetHashValue(hPtr, cancelInfo);
    Kiv_MutexUnlock(&cancelLock);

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
    KivInitPrefixCmd(interp);

    // 7. Commands of other subsystems.
    for (const CmdInfo &info : extraCmds) {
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
    mathopNsPtr->exportPatterns = static_cast<char **>(Kiv_Alloc(5 * sizeof(char *)));
    mathopNsPtr->exportCapacity = 5;
    mathopNsPtr->exportPatterns[0] = static_cast<char *>(Kiv_Alloc(2));
    std::memcpy(mathopNsPtr->exportPatterns[0], "*", 2);
    mathopNsPtr->exportCount = 1;
    mathopNsPtr->exportEpoch++;

    // 10. Platform variables, the "kiv_precision" trace and the error
    // variables' traces.
    KivInitInterpVariables(interp);

    // 9, 11. The interp command, environment and packages arrive with
    // their subsystems.
    return interp;
}

extern "C" int Kiv_InterpDeleted(Kiv_Interp *interp) {
    return (KivInterp(interp)->interpFlags & KIV_INTERP_DELETED) != 0;
}

extern "C" int Kiv_InterpActive(Kiv_Interp *interp) {
    return KivInterp(interp)->nestingLevel > 0;
}

extern "C" int Kiv_SetRecursionLimit(Kiv_Interp *interp, int depth) {
    Interp *iPtr = KivInterp(interp);
    int old = iPtr->maxNesting;
    if (depth > 0) {
        iPtr->maxNesting = depth;
    }
    return old;
}

extern "C" void Kiv_AllowExceptions(Kiv_Interp *interp) {
    KivInterp(interp)->nextEvalFlags |= KIV_ALLOW_EXCEPTIONS;
}

// Associated data --

extern "C" void Kiv_SetAssocData(Kiv_Interp *interp, const char *name,
        Kiv_InterpDeleteProc *proc, Kiv_ClientData clientData) {
    Interp *iPtr = KivInterp(interp);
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
        dPtr = static_cast<AssocData *>(Kiv_GetHashValue(hPtr));
    }
    dPtr->proc = proc;
    dPtr->clientData = clientData;
}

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
    Kiv_DeleteHashEntry(hPtr);
    if (dPtr->proc != nullptr) {
        dPtr->proc(dPtr->clientData, interp);
    }
    Kiv_Free(dPtr);
}

extern "C" void Kiv_CallWhenDeleted(Kiv_Interp *interp, Kiv_InterpDeleteProc *proc,
        Kiv_ClientData clientData) {
    struct AssocThreadData {
        int assocDataCounter;
    };
    static Kiv_ThreadDataKey assocKey;
    auto *tsdPtr = static_cast<AssocThreadData *>(Kiv_GetThreadData(&assocKey, sizeof(AssocThreadData)));
    char buffer[32 + KIV_DOUBLE_SPACE];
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
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(iPtr->associatedData, &search);
            hPtr != nullptr; hPtr = Kiv_NextHashEntry(&search)) {
        auto *dPtr = static_cast<AssocData *>(Kiv_GetHashValue(hPtr));
        if (dPtr->proc == proc && dPtr->clientData == clientData) {
            Kiv_Free(dPtr);
            Kiv_DeleteHashEntry(hPtr);
            return;
        }
    }
}

// Deletion --

namespace {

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
    Kiv_MutexLock(&cancelLock);
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&cancelTable, interp);
    if (hPtr != nullptr) {
        Kiv_DeleteHashEntry(hPtr);
    }
    CancelInfo *cancelInfo = iPtr->asyncCancel;
    iPtr->asyncCancel = nullptr;
    iPtr->asyncReadyFlag = nullptr;
    Kiv_MutexUnlock(&cancelLock);
    if (cancelInfo != nullptr) {
        Kiv_Free(cancelInfo->result);
        Kiv_Free(cancelInfo);
    }

    KivHandleFree(iPtr->handle);
    iPtr->handle = nullptr;

    KivTeardownNamespace(iPtr->globalNs);

    if (iPtr->hiddenCommands != nullptr) {
        Kiv_HashSearch search;
        for (;;) {
            Kiv_HashEntry *entryPtr = Kiv_FirstHashEntry(iPtr->hiddenCommands, &search);
            if (entryPtr == nullptr) {
                break;
            }
            Kiv_DeleteCommandFromToken(interp, static_cast<Kiv_Command>(Kiv_GetHashValue(entryPtr)));
        }
        Kiv_DeleteHashTable(iPtr->hiddenCommands);
        Kiv_Free(iPtr->hiddenCommands);
        iPtr->hiddenCommands = nullptr;
    }

    // Deleters of associated data may add more: repeat until none is left.
    while (iPtr->associatedData != nullptr) {
        Kiv_HashTable *tablePtr = iPtr->associatedData;
        iPtr->associatedData = nullptr;
        Kiv_HashSearch search;
        for (Kiv_HashEntry *entryPtr = Kiv_FirstHashEntry(tablePtr, &search);
                entryPtr != nullptr; entryPtr = Kiv_FirstHashEntry(tablePtr, &search)) {
            auto *dPtr = static_cast<AssocData *>(Kiv_GetHashValue(entryPtr));
            Kiv_DeleteHashEntry(entryPtr);
            if (dPtr->proc != nullptr) {
                dPtr->proc(dPtr->clientData, interp);
            }
            Kiv_Free(dPtr);
        }
        Kiv_DeleteHashTable(tablePtr);
        Kiv_Free(tablePtr);
    }

    if (iPtr->frame != iPtr->rootFrame) {
        KivPanicNoReturn("DeleteInterpProc: popping rootCallFrame with other frames on top");
    }
    KivPopCallFrame(interp);
    Kiv_Free(iPtr->rootFrame);
    iPtr->rootFrame = nullptr;

    Kiv_DeleteNamespace(reinterpret_cast<Kiv_Namespace *>(iPtr->globalNs));
    iPtr->globalNs = nullptr;

    // Results and error information.
    Kiv_ResetResult(interp);
    Kiv_SetResult(interp, nullptr, KIV_STATIC);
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

    if (iPtr->lineLiteralArgs->entryCount != 0 || iPtr->lineLiteralArgsBC->entryCount != 0) {
        KivPanicNoReturn("Argument location tracking table not empty");
    }
    for (Kiv_HashTable *tablePtr : {iPtr->lineProcBodies, iPtr->lineByteCode,
            iPtr->lineLiteralArgs, iPtr->lineLiteralArgsBC}) {
        Kiv_DeleteHashTable(tablePtr);
        Kiv_Free(tablePtr);
    }
    Kiv_DeleteHashTable(&iPtr->variableTraces);
    Kiv_DeleteHashTable(&iPtr->arraySearches);
    KivFreeInterpResolvers(interp);
    Kiv_Free(iPtr);
}

// Outermost evaluation calls keep the record alive: a deletion requested
// while they run is carried out when the last of them returns.
struct EvalEntry {
    Interp *iPtr;
    explicit EvalEntry(Interp *i) : iPtr(i) { iPtr->evalEntries++; }
    ~EvalEntry() {
        if (--iPtr->evalEntries == 0 && iPtr->teardownPending) {
            iPtr->teardownPending = 0;
            Kiv_EventuallyFree(iPtr, DeleteInterpProc);
        }
    }
    EvalEntry(const EvalEntry &) = delete;
    EvalEntry &operator=(const EvalEntry &) = delete;
};

}  // namespace

extern "C" void Kiv_DeleteInterp(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->interpFlags & KIV_INTERP_DELETED) {
        return;
    }
    iPtr->interpFlags |= KIV_INTERP_DELETED;
    iPtr->compiledCodeEpoch++;
    if (iPtr->evalEntries > 0 || iPtr->nestingLevel > 0) {
        iPtr->teardownPending = 1;
        return;
    }
    Kiv_EventuallyFree(interp, DeleteInterpProc);
}

// ---------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------

namespace {

// Creates (or replaces) the command name with either implementation; the
// other side gets the bridge.
Command *CreateCommandRecord(Kiv_Interp *interp, const char *cmdName, Kiv_ObjCmdProc *objProc,
        Kiv_ClientData objData, Kiv_CmdProc *proc, Kiv_ClientData clientData,
        Kiv_CmdDeleteProc *deleteProc) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->interpFlags & KIV_INTERP_DELETED) {
        return nullptr;
    }
    Namespace *nsPtr;
    const char *tail;
    if (std::strstr(cmdName, "::") != nullptr) {
        Namespace *dummy1, *dummy2;
        KivGetNamespaceForQualName(interp, cmdName, nullptr, KIV_CREATE_NS_IF_UNKNOWN,
                &nsPtr, &dummy1, &dummy2, &tail);
        if (nsPtr == nullptr || tail == nullptr) {
            return nullptr;
        }
    } else {
        nsPtr = iPtr->globalNs;
        tail = cmdName;
    }

    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&nsPtr->commands, tail, &isNew);
    ImportRef *oldRefPtr = nullptr;
    if (!isNew) {
        auto *cmdPtr = static_cast<Command *>(Kiv_GetHashValue(hPtr));
        // Registering the value form of a string command made with the same
        // client data completes that command instead of replacing it.
        if (objProc != nullptr && proc == nullptr && cmdPtr->objProc == KivInvokeStringCommand
                && cmdPtr->clientData == objData && cmdPtr->onDeleteData == objData
                && cmdPtr->onDelete == deleteProc) {
            cmdPtr->objProc = objProc;
            cmdPtr->objData = objData;
            return cmdPtr;
        }
        // Imports of the old command go over to the new one.
        oldRefPtr = cmdPtr->importRefs;
        cmdPtr->importRefs = nullptr;
        Kiv_DeleteCommandFromToken(interp, reinterpret_cast<Kiv_Command>(cmdPtr));
        hPtr = Kiv_CreateHashEntry(&nsPtr->commands, tail, &isNew);
        if (!isNew) {
            // The delete callback made the command again: drop that record
            // (deleting it again could loop).
            auto *againPtr = static_cast<Command *>(Kiv_GetHashValue(hPtr));
            againPtr->hashEntry = nullptr;
            againPtr->flags |= CMD_IS_DELETED;
            againPtr->commandEpoch++;
            KivCleanupCommandMacro(againPtr);
        }
    } else {
        KivInvalidateCmdLiteral(interp, tail, nsPtr);
        KivInvalidateNsCmdLookup(nsPtr);
    }

    auto *cmdPtr = static_cast<Command *>(Kiv_Alloc(sizeof(Command)));
    std::memset(static_cast<void *>(cmdPtr), 0, sizeof(Command));
    Kiv_SetHashValue(hPtr, cmdPtr);
    cmdPtr->hashEntry = hPtr;
    cmdPtr->ns = nsPtr;
    cmdPtr->refCount = 1;
    cmdPtr->commandEpoch = 0;
    if (objProc != nullptr) {
        cmdPtr->objProc = objProc;
        cmdPtr->objData = objData;
        cmdPtr->proc = KivInvokeObjectCommand;
        cmdPtr->clientData = cmdPtr;
    } else {
        cmdPtr->objProc = KivInvokeStringCommand;
        cmdPtr->objData = cmdPtr;
        cmdPtr->proc = proc;
        cmdPtr->clientData = clientData;
    }
    cmdPtr->onDelete = deleteProc;
    cmdPtr->onDeleteData = (objProc != nullptr) ? objData : clientData;

    cmdPtr->importRefs = oldRefPtr;
    for (ImportRef *refPtr = oldRefPtr; refPtr != nullptr; refPtr = refPtr->nextPtr) {
        Command *importPtr = refPtr->importedCmdPtr;
        static_cast<ImportedCmdData *>(importPtr->objData)->realCmdPtr = cmdPtr;
    }
    KivResetShadowedCmdRefs(interp, cmdPtr);
    return cmdPtr;
}

}  // namespace

extern "C" Kiv_Command Kiv_CreateObjCommand(Kiv_Interp *interp, const char *cmdName,
        Kiv_ObjCmdProc *proc, Kiv_ClientData clientData, Kiv_CmdDeleteProc *deleteProc) {
    return reinterpret_cast<Kiv_Command>(
            CreateCommandRecord(interp, cmdName, proc, clientData, nullptr, nullptr, deleteProc));
}

extern "C" Kiv_Command Kiv_CreateCommand(Kiv_Interp *interp, const char *cmdName,
        Kiv_CmdProc *proc, Kiv_ClientData clientData, Kiv_CmdDeleteProc *deleteProc) {
    return reinterpret_cast<Kiv_Command>(
            CreateCommandRecord(interp, cmdName, nullptr, nullptr, proc, clientData, deleteProc));
}

extern "C" Kiv_Command Kiv_NRCreateCommand(Kiv_Interp *interp, const char *cmdName,
        Kiv_ObjCmdProc *proc, Kiv_ObjCmdProc *nreProc, Kiv_ClientData clientData,
        Kiv_CmdDeleteProc *deleteProc) {
    Command *cmdPtr = CreateCommandRecord(interp, cmdName, proc, clientData, nullptr, nullptr,
            deleteProc);
    if (cmdPtr != nullptr) {
        cmdPtr->nrProc = nreProc;
    }
    return reinterpret_cast<Kiv_Command>(cmdPtr);
}

extern "C" int KivInvokeStringCommand(Kiv_ClientData clientData, Kiv_Interp *interp,
        int objc, Kiv_Obj *const objv[]) {
    auto *cmdPtr = static_cast<Command *>(clientData);
    // Called directly from C the bridge is an outermost entry: a command
    // that deletes the interpreter must not free it under our feet.
    EvalEntry entry(KivInterp(interp));
    auto **argv = static_cast<const char **>(
            KivStackAlloc(interp, static_cast<int>((static_cast<size_t>(objc) + 1) * sizeof(char *))));
    for (int i = 0; i < objc; i++) {
        argv[i] = Kiv_GetString(objv[i]);
    }
    argv[objc] = nullptr;
    // The string result stays in the legacy result; the engine folds it
    // into the result value.
    int result = cmdPtr->proc(cmdPtr->clientData, interp, objc, argv);
    KivStackFree(interp, argv);
    return result;
}

extern "C" int KivInvokeObjectCommand(Kiv_ClientData clientData, Kiv_Interp *interp,
        int argc, const char *argv[]) {
    auto *cmdPtr = static_cast<Command *>(clientData);
    EvalEntry entry(KivInterp(interp));  // as in KivInvokeStringCommand
    auto **objv = static_cast<Kiv_Obj **>(
            KivStackAlloc(interp, static_cast<int>(static_cast<size_t>(argc) * sizeof(Kiv_Obj *))));
    for (int i = 0; i < argc; i++) {
        objv[i] = Kiv_NewStringObj(argv[i], -1);
        Kiv_IncrRefCount(objv[i]);
    }
    int result;
    if (cmdPtr->nrProc != nullptr) {
        result = Kiv_NRCallObjProc(interp, cmdPtr->nrProc, cmdPtr->objData, argc, objv);
    } else {
        result = cmdPtr->objProc(cmdPtr->objData, interp, argc, objv);
    }
    Kiv_GetStringResult(interp);
    for (int i = 0; i < argc; i++) {
        Kiv_DecrRefCount(objv[i]);
    }
    KivStackFree(interp, objv);
    return result;
}

extern "C" int Kiv_DeleteCommand(Kiv_Interp *interp, const char *cmdName) {
    Kiv_Command cmd = Kiv_FindCommand(interp, cmdName, nullptr, 0);
    if (cmd == nullptr) {
        return -1;
    }
    return Kiv_DeleteCommandFromToken(interp, cmd);
}

extern "C" int Kiv_DeleteCommandFromToken(Kiv_Interp *interp, Kiv_Command command) {
    Interp *iPtr = KivInterp(interp);
    auto *cmdPtr = reinterpret_cast<Command *>(command);

    cmdPtr->commandEpoch++;
    if (cmdPtr->flags & CMD_IS_DELETED) {
        // Deletion is under way (a delete callback deletes it again): only
        // drop the table entry.
        if (cmdPtr->hashEntry != nullptr) {
            Kiv_DeleteHashEntry(cmdPtr->hashEntry);
            cmdPtr->hashEntry = nullptr;
        }
        return 0;
    }
    cmdPtr->flags |= CMD_IS_DELETED;
    // Delete traces run here once command traces exist.
    KivInvalidateNsCmdLookup(cmdPtr->ns);
    if (cmdPtr->compileProc != nullptr) {
        iPtr->compiledCodeEpoch++;
    }
    if (cmdPtr->onDelete != nullptr) {
        cmdPtr->onDelete(cmdPtr->onDeleteData);
    }
    // Each deletion of an import unlinks its reference from our list.
    for (ImportRef *refPtr = cmdPtr->importRefs; refPtr != nullptr;) {
        ImportRef *nextRefPtr = refPtr->nextPtr;
        Kiv_DeleteCommandFromToken(interp, reinterpret_cast<Kiv_Command>(refPtr->importedCmdPtr));
        refPtr = nextRefPtr;
    }
    // The delete callback may have renamed the command: use its current
    // entry.
    if (cmdPtr->hashEntry != nullptr) {
        Kiv_DeleteHashEntry(cmdPtr->hashEntry);
        cmdPtr->hashEntry = nullptr;
    }
    cmdPtr->objProc = nullptr;
    KivCleanupCommandMacro(cmdPtr);
    return 0;
}

extern "C" int KivRenameCommand(Kiv_Interp *interp, const char *oldName, const char *newName) {
    Interp *iPtr = KivInterp(interp);
    auto *cmdPtr = reinterpret_cast<Command *>(Kiv_FindCommand(interp, oldName, nullptr, 0));
    if (cmdPtr == nullptr) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("can't ", -1));
        Kiv_AppendResult(interp, (newName == nullptr || *newName == '\0') ? "delete" : "rename",
                " \"", oldName, "\": command doesn't exist", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "LOOKUP", "COMMAND", oldName, nullptr);
        return KIV_ERROR;
    }
    if (newName == nullptr || *newName == '\0') {
        Kiv_DeleteCommandFromToken(interp, reinterpret_cast<Kiv_Command>(cmdPtr));
        return KIV_OK;
    }

    Namespace *cmdNsPtr = cmdPtr->ns;
    Namespace *newNsPtr, *dummy1, *dummy2;
    const char *newTail;
    KivGetNamespaceForQualName(interp, newName, nullptr, KIV_CREATE_NS_IF_UNKNOWN,
            &newNsPtr, &dummy1, &dummy2, &newTail);
    if (newNsPtr == nullptr || newTail == nullptr || *newTail == '\0') {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("can't rename to \"", -1));
        Kiv_AppendResult(interp, newName, "\": bad command name", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "VALUE", "COMMAND", nullptr);
        return KIV_ERROR;
    }
    if (Kiv_FindHashEntry(&newNsPtr->commands, newTail) != nullptr) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("can't rename to \"", -1));
        Kiv_AppendResult(interp, newName, "\": command already exists", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "OPERATION", "RENAME", "TARGET_EXISTS", nullptr);
        return KIV_ERROR;
    }

    Kiv_HashEntry *oldHPtr = cmdPtr->hashEntry;
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&newNsPtr->commands, newTail, &isNew);
    Kiv_SetHashValue(hPtr, cmdPtr);
    cmdPtr->hashEntry = hPtr;
    cmdPtr->ns = newNsPtr;
    KivResetShadowedCmdRefs(interp, cmdPtr);
    // Alias loops are checked here once child interpreters exist.

    KivInvalidateNsCmdLookup(cmdNsPtr);
    KivInvalidateNsCmdLookup(newNsPtr);
    KivInvalidateCmdLiteral(interp, newTail, newNsPtr);
    // Rename traces run here (old and new full names) once command traces
    // exist.
    Kiv_DeleteHashEntry(oldHPtr);
    cmdPtr->commandEpoch++;
    if (cmdPtr->compileProc != nullptr) {
        iPtr->compiledCodeEpoch++;
    }
    return KIV_OK;
}

extern "C" int Kiv_GetCommandInfoFromToken(Kiv_Command cmd, Kiv_CmdInfo *infoPtr) {
    auto *cmdPtr = reinterpret_cast<Command *>(cmd);
    if (cmdPtr == nullptr) {
        return 0;
    }
    infoPtr->isNativeObjectProc = (cmdPtr->objProc != KivInvokeStringCommand) ? 1 : 0;
    infoPtr->objProc = cmdPtr->objProc;
    infoPtr->objClientData = cmdPtr->objData;
    infoPtr->proc = cmdPtr->proc;
    infoPtr->clientData = cmdPtr->clientData;
    infoPtr->deleteProc = cmdPtr->onDelete;
    infoPtr->deleteData = cmdPtr->onDeleteData;
    infoPtr->namespacePtr = reinterpret_cast<Kiv_Namespace *>(cmdPtr->ns);
    return 1;
}

extern "C" int Kiv_SetCommandInfoFromToken(Kiv_Command cmd, const Kiv_CmdInfo *infoPtr) {
    auto *cmdPtr = reinterpret_cast<Command *>(cmd);
    if (cmdPtr == nullptr) {
        return 0;
    }
    if (infoPtr->proc == nullptr) {
        cmdPtr->proc = KivInvokeObjectCommand;
        cmdPtr->clientData = cmdPtr;
    } else {
        cmdPtr->proc = infoPtr->proc;
        cmdPtr->clientData = infoPtr->clientData;
    }
    if (infoPtr->objProc == nullptr) {
        cmdPtr->objProc = KivInvokeStringCommand;
        cmdPtr->objData = cmdPtr;
        cmdPtr->nrProc = nullptr;
    } else {
        if (infoPtr->objProc != cmdPtr->objProc) {
            cmdPtr->nrProc = nullptr;
            cmdPtr->objProc = infoPtr->objProc;
        }
        cmdPtr->objData = infoPtr->objClientData;
    }
    cmdPtr->onDelete = infoPtr->deleteProc;
    cmdPtr->onDeleteData = infoPtr->deleteData;
    return 1;
}

extern "C" int Kiv_GetCommandInfo(Kiv_Interp *interp, const char *cmdName, Kiv_CmdInfo *infoPtr) {
    return Kiv_GetCommandInfoFromToken(Kiv_FindCommand(interp, cmdName, nullptr, 0), infoPtr);
}

extern "C" int Kiv_SetCommandInfo(Kiv_Interp *interp, const char *cmdName,
        const Kiv_CmdInfo *infoPtr) {
    return Kiv_SetCommandInfoFromToken(Kiv_FindCommand(interp, cmdName, nullptr, 0), infoPtr);
}

extern "C" const char *Kiv_GetCommandName(Kiv_Interp *interp, Kiv_Command command) {
    KIV_UNUSED(interp);
    auto *cmdPtr = reinterpret_cast<Command *>(command);
    if (cmdPtr == nullptr || cmdPtr->hashEntry == nullptr) {
        return "";
    }
    return static_cast<const char *>(Kiv_GetHashKey(cmdPtr->hashEntry->table, cmdPtr->hashEntry));
}

extern "C" void Kiv_GetCommandFullName(Kiv_Interp *interp, Kiv_Command command, Kiv_Obj *objPtr) {
    Interp *iPtr = KivInterp(interp);
    auto *cmdPtr = reinterpret_cast<Command *>(command);
    if (cmdPtr == nullptr || cmdPtr->hashEntry == nullptr) {
        return;
    }
    if (cmdPtr->ns != nullptr) {
        Kiv_AppendToObj(objPtr, cmdPtr->ns->qualifiedName, -1);
        if (cmdPtr->ns != iPtr->globalNs) {
            Kiv_AppendToObj(objPtr, "::", 2);
        }
    }
    Kiv_AppendToObj(objPtr, Kiv_GetCommandName(interp, command), -1);
}

// ---------------------------------------------------------------------
// Math functions defined from C
// ---------------------------------------------------------------------

namespace {

struct OldMathFuncData {
    Kiv_MathProc *proc;
    int numArgs;
    Kiv_ValueType *argTypes;
    Kiv_ClientData clientData;
};

void OldMathFuncDeleteProc(Kiv_ClientData clientData) {
    auto *dataPtr = static_cast<OldMathFuncData *>(clientData);
    Kiv_Free(dataPtr->argTypes);
    Kiv_Free(dataPtr);
}

int OldMathFuncProc(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    auto *dataPtr = static_cast<OldMathFuncData *>(clientData);
    if (objc != dataPtr->numArgs + 1) {
        const char *name = Kiv_GetString(objv[0]);
        for (const char *p = name; *p != '\0'; p++) {
            if (p[0] == ':' && p[1] == ':') {
                name = p + 2;
            }
        }
        Kiv_SetObjResult(interp, Kiv_NewStringObj("too ", -1));
        Kiv_AppendResult(interp, (objc < dataPtr->numArgs + 1) ? "few" : "many",
                " arguments for math function \"", name, "\"", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "WRONGARGS", nullptr);
        return KIV_ERROR;
    }
    Kiv_Value args[64];
    Kiv_Value *argsPtr = (dataPtr->numArgs <= 64) ? args : static_cast<Kiv_Value *>(
            Kiv_Alloc(static_cast<unsigned>(static_cast<size_t>(dataPtr->numArgs) * sizeof(Kiv_Value))));
    int code = KIV_OK;
    for (int j = 1; j <= dataPtr->numArgs; j++) {
        Kiv_Value *argPtr = &argsPtr[j - 1];
        double d;
        if (Kiv_GetDoubleFromObj(nullptr, objv[j], &d) != KIV_OK) {
            Kiv_SetObjResult(interp, Kiv_NewStringObj(
                    "argument to math function didn't have numeric value", -1));
            KivCheckBadOctal(interp, Kiv_GetString(objv[j]));
            Kiv_SetErrorCode(interp, "KIV", "VALUE", "NUMBER", nullptr);
            code = KIV_ERROR;
            break;
        }
        Kiv_WideInt w;
        bool isInteger = Kiv_GetWideIntFromObj(nullptr, objv[j], &w) == KIV_OK;
        // Doubles become integers by truncation where an integer is
        // wanted (the int and wide functions' rule for finite values).
        Kiv_WideInt truncated = isInteger ? w
                : (std::isfinite(d) && std::fabs(d) < 9.2233720368547758e18
                        ? static_cast<Kiv_WideInt>(d) : 0);
        switch (dataPtr->argTypes[j - 1]) {
        case KIV_INT:
            argPtr->type = KIV_INT;
            argPtr->intValue = static_cast<long>(truncated);
            break;
        case KIV_WIDE_INT:
            argPtr->type = KIV_WIDE_INT;
            argPtr->wideValue = truncated;
            break;
        case KIV_EITHER:
            if (isInteger) {
                argPtr->type = KIV_INT;
                argPtr->intValue = static_cast<long>(w);
            } else {
                argPtr->type = KIV_DOUBLE;
                argPtr->doubleValue = d;
            }
            break;
        case KIV_DOUBLE:
        default:
            argPtr->type = KIV_DOUBLE;
            argPtr->doubleValue = d;
            break;
        }
    }
    if (code == KIV_OK) {
        Kiv_Value funcResult;
        errno = 0;
        code = dataPtr->proc(dataPtr->clientData, interp, argsPtr, &funcResult);
        if (code == KIV_OK) {
            if (funcResult.type == KIV_INT) {
                Kiv_SetObjResult(interp, Kiv_NewLongObj(funcResult.intValue));
            } else if (funcResult.type == KIV_WIDE_INT) {
                Kiv_SetObjResult(interp, Kiv_NewWideIntObj(funcResult.wideValue));
            } else {
                double d = funcResult.doubleValue;
                bool rangeOk = (errno == ERANGE) && (d == 0.0 || std::isinf(d));
                if (std::isnan(d) || (errno != 0 && !rangeOk)) {
                    // Reported as the expression engine's floating-point
                    // error.
                    const char *msg;
                    const char *kind;
                    if (errno == EDOM || std::isnan(d)) {
                        msg = "domain error: argument not in valid range";
                        kind = "DOMAIN";
                    } else if (errno == ERANGE || std::isinf(d)) {
                        msg = (d == 0.0) ? "floating-point value too small to represent"
                                         : "floating-point value too large to represent";
                        kind = (d == 0.0) ? "UNDERFLOW" : "OVERFLOW";
                    } else {
                        char buf[64];
                        std::snprintf(buf, sizeof buf, "unknown floating-point error, errno = %d", errno);
                        Kiv_SetObjResult(interp, Kiv_NewStringObj(buf, -1));
                        Kiv_SetErrorCode(interp, "ARITH", "UNKNOWN", buf, nullptr);
                        msg = nullptr;
                        kind = nullptr;
                    }
                    if (msg != nullptr) {
                        Kiv_SetObjResult(interp, Kiv_NewStringObj(msg, -1));
                        Kiv_SetErrorCode(interp, "ARITH", kind, msg, nullptr);
                    }
                    code = KIV_ERROR;
                } else {
                    Kiv_SetObjResult(interp, Kiv_NewDoubleObj(d));
                }
            }
        }
    }
    if (argsPtr != args) {
        Kiv_Free(argsPtr);
    }
    return code;
}

}  // namespace

extern "C" void Kiv_CreateMathFunc(Kiv_Interp *interp, const char *name, int numArgs,
        Kiv_ValueType *argTypes, Kiv_MathProc *proc, Kiv_ClientData clientData) {
    auto *dataPtr = static_cast<OldMathFuncData *>(Kiv_Alloc(sizeof(OldMathFuncData)));
    dataPtr->proc = proc;
    dataPtr->numArgs = numArgs;
    dataPtr->argTypes = static_cast<Kiv_ValueType *>(Kiv_Alloc(
            static_cast<unsigned>(static_cast<size_t>(numArgs > 0 ? numArgs : 1) * sizeof(Kiv_ValueType))));
    for (int i = 0; i < numArgs; i++) {
        dataPtr->argTypes[i] = argTypes[i];
    }
    dataPtr->clientData = clientData;
    Kiv_DString ds;
    Kiv_DStringInit(&ds);
    Kiv_DStringAppend(&ds, "::kiv::mathfunc::", -1);
    Kiv_DStringAppend(&ds, name, -1);
    if (Kiv_CreateObjCommand(interp, Kiv_DStringValue(&ds), OldMathFuncProc, dataPtr,
            OldMathFuncDeleteProc) == nullptr) {
        OldMathFuncDeleteProc(dataPtr);
    }
    Kiv_DStringFree(&ds);
}

extern "C" int Kiv_GetMathFuncInfo(Kiv_Interp *interp, const char *name, int *numArgsPtr,
        Kiv_ValueType **argTypesPtr, Kiv_MathProc **procPtr, Kiv_ClientData *clientDataPtr) {
    Kiv_DString ds;
    Kiv_DStringInit(&ds);
    Kiv_DStringAppend(&ds, "kiv::mathfunc::", -1);
    Kiv_DStringAppend(&ds, name, -1);
    auto *cmdPtr = reinterpret_cast<Command *>(
            Kiv_FindCommand(interp, Kiv_DStringValue(&ds), nullptr, 0));
    Kiv_DStringFree(&ds);
    if (cmdPtr == nullptr) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("unknown math function \"", -1));
        Kiv_AppendResult(interp, name, "\"", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "LOOKUP", "MATHFUNC", name, nullptr);
        *numArgsPtr = -1;
        *argTypesPtr = nullptr;
        *procPtr = nullptr;
        *clientDataPtr = nullptr;
        return KIV_ERROR;
    }
    if (cmdPtr->objProc == OldMathFuncProc) {
        auto *dataPtr = static_cast<OldMathFuncData *>(cmdPtr->objData);
        *procPtr = dataPtr->proc;
        *numArgsPtr = dataPtr->numArgs;
        *argTypesPtr = dataPtr->argTypes;
        *clientDataPtr = dataPtr->clientData;
    } else {
        *procPtr = nullptr;
        *numArgsPtr = -1;
        *argTypesPtr = nullptr;
        *clientDataPtr = nullptr;
    }
    return KIV_OK;
}

// ---------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------

namespace {

// Marker in a command record's tailcall slot: tailcalls pass it by.
Kiv_Obj *const kSkipTailcall = reinterpret_cast<Kiv_Obj *>(1);

int NRCommand(Kiv_ClientData data[], Kiv_Interp *interp, int result);

// Turns an exceptional code that reached the top level into an error.
void ProcessUnexpectedResult(Kiv_Interp *interp, int returnCode) {
    char buf[32];
    Kiv_ResetResult(interp);
    if (returnCode == KIV_BREAK) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("invoked \"break\" outside of a loop", -1));
    } else if (returnCode == KIV_CONTINUE) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("invoked \"continue\" outside of a loop", -1));
    } else {
        std::snprintf(buf, sizeof buf, "command returned bad code: %d", returnCode);
        Kiv_SetObjResult(interp, Kiv_NewStringObj(buf, -1));
    }
    std::snprintf(buf, sizeof buf, "%d", returnCode);
    Kiv_SetErrorCode(interp, "KIV", "UNEXPECTED_RESULT_CODE", buf, nullptr);
}

int Dispatch(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    KIV_UNUSED(result);
    auto *objProc = reinterpret_cast<Kiv_ObjCmdProc *>(data[0]);
    Kiv_ClientData clientData = data[1];
    int objc = DataInt(data[2]);
    auto *objv = static_cast<Kiv_Obj **>(data[3]);
    KivInterp(interp)->commandCount++;
    return objProc(clientData, interp, objc, objv);
}

// The error logger: adds "while executing"/"invoked from within" with the
// words of a failed command.
int EvalErrorLogger(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    if (result == KIV_ERROR && !(iPtr->interpFlags & KIV_INTERP_ERR_ALREADY_LOGGED)) {
        int objc = DataInt(data[0]);
        auto *objv = static_cast<Kiv_Obj **>(data[1]);
        Kiv_Obj *listPtr = Kiv_NewListObj(objc, objv);
        Kiv_IncrRefCount(listPtr);
        int length;
        const char *cmdString = Kiv_GetStringFromObj(listPtr, &length);
        Kiv_LogCommandInfo(interp, cmdString, cmdString, length);
        Kiv_DecrRefCount(listPtr);
    }
    iPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
    return result;
}

// The top-level converter: return processing and unexpected codes.
int EvalExceptionConverter(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    int allowExceptions = DataInt(data[0]) & KIV_ALLOW_EXCEPTIONS;
    if (result != KIV_OK) {
        if (result == KIV_RETURN) {
            result = KivUpdateReturnInfo(interp);
        }
        if (result != KIV_OK && result != KIV_ERROR && !allowExceptions) {
            ProcessUnexpectedResult(interp, result);
            result = KIV_ERROR;
        }
    }
    // A cancel that arrived while the command completed with another code
    // (a return, a tailcall) is still to be reported by the command record
    // that follows: only a failing command has ended the unwinding.
    if (result != KIV_OK) {
        iPtr->interpFlags &= ~(KIV_INTERP_CANCELED | KIV_INTERP_CANCEL_UNWIND);
    }
    return result;
}

int RestoreVarFrame(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    KivInterp(interp)->varFrame = static_cast<CallFrame *>(data[0]);
    return result;
}

int UnknownCleanup(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    int objc = DataInt(data[0]);
    auto **objv = static_cast<Kiv_Obj **>(data[1]);
    auto *savedNsPtr = static_cast<Namespace *>(data[2]);
    if (savedNsPtr != nullptr) {
        iPtr->varFrame->nsPtr = savedNsPtr;
    }
    for (int i = 0; i < objc; i++) {
        Kiv_DecrRefCount(objv[i]);
    }
    KivStackFree(interp, objv);
    return result;
}

// No command has the first word's name: hand the words to the unknown
// handler.
int EvalUnknown(Interp *iPtr, int objc, Kiv_Obj *const objv[], Namespace *lookupNsPtr) {
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);
    Namespace *currNsPtr = KivGetCurrentNs(iPtr);
    Kiv_Obj *handlerPtr = currNsPtr->unknownHandler;
    if (handlerPtr == nullptr) {
        handlerPtr = Kiv_GetNamespaceUnknownHandler(interp,
                reinterpret_cast<Kiv_Namespace *>(iPtr->globalNs));
    }
    int handlerObjc = 0;
    Kiv_Obj **handlerObjv = nullptr;
    if (handlerPtr != nullptr) {
        Kiv_IncrRefCount(handlerPtr);
        if (Kiv_ListObjGetElements(nullptr, handlerPtr, &handlerObjc, &handlerObjv) != KIV_OK) {
            handlerObjc = 0;
        }
    }
    int newObjc = handlerObjc + objc;
    auto **newObjv = static_cast<Kiv_Obj **>(KivStackAlloc(interp,
            static_cast<int>(static_cast<size_t>(newObjc) * sizeof(Kiv_Obj *))));
    for (int i = 0; i < handlerObjc; i++) {
        newObjv[i] = handlerObjv[i];
        Kiv_IncrRefCount(newObjv[i]);
    }
    if (handlerPtr != nullptr) {
        Kiv_DecrRefCount(handlerPtr);
    }
    for (int i = 0; i < objc; i++) {
        newObjv[handlerObjc + i] = objv[i];
        Kiv_IncrRefCount(objv[i]);
    }

    Command *cmdPtr = nullptr;
    if (handlerObjc > 0) {
        Namespace *savedNsPtr = iPtr->varFrame->nsPtr;
        if (lookupNsPtr != nullptr) {
            iPtr->varFrame->nsPtr = lookupNsPtr;
        }
        cmdPtr = reinterpret_cast<Command *>(Kiv_GetCommandFromObj(interp, newObjv[0]));
        iPtr->varFrame->nsPtr = savedNsPtr;
    }
    if (cmdPtr == nullptr) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("invalid command name \"", -1));
        Kiv_AppendResult(interp, Kiv_GetString(objv[0]), "\"", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "LOOKUP", "COMMAND", Kiv_GetString(objv[0]), nullptr);
        for (int i = 0; i < newObjc; i++) {
            Kiv_DecrRefCount(newObjv[i]);
        }
        KivStackFree(interp, newObjv);
        return KIV_ERROR;
    }

    KivSkipTailcall(interp);
    Namespace *savedNsPtr = nullptr;
    if (lookupNsPtr != nullptr) {
        savedNsPtr = iPtr->varFrame->nsPtr;
        iPtr->varFrame->nsPtr = lookupNsPtr;
    }
    PushCallback(iPtr, UnknownCleanup, IntData(newObjc), newObjv, savedNsPtr, nullptr);
    return KivNREvalObjv(interp, newObjc, newObjv, KIV_EVAL_NOERR, nullptr);
}

// The core step of a command evaluation: exception handlers, readiness,
// resolution, then the dispatch.  data: command (or null), flags, objc,
// objv.
int EvalObjvCore(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    KIV_UNUSED(result);
    Interp *iPtr = KivInterp(interp);
    auto *cmdPtr = static_cast<Command *>(data[0]);
    int flags = DataInt(data[1]);
    int objc = DataInt(data[2]);
    auto *objv = static_cast<Kiv_Obj **>(data[3]);
    Namespace *lookupNsPtr = nullptr;

    if (!(flags & KIV_EVAL_NOERR)) {
        if (!(flags & KIV_EVAL_INVOKE)) {
            PushCallback(iPtr, EvalErrorLogger, IntData(objc), objv, nullptr, nullptr);
        }
        if (iPtr->nestingLevel == 1) {
            PushCallback(iPtr, EvalExceptionConverter, IntData(iPtr->nextEvalFlags),
                    nullptr, nullptr, nullptr);
            iPtr->nextEvalFlags &= ~KIV_ALLOW_EXCEPTIONS;
        }
    }
    if (KivInterpReady(interp) == KIV_ERROR) {
        return KIV_ERROR;
    }
    if (objc == 0) {
        return KIV_OK;
    }
    // Resource limits are checked here once child interpreters exist.

    if (iPtr->nextLookupNs != nullptr) {
        lookupNsPtr = iPtr->nextLookupNs;
        iPtr->nextLookupNs = nullptr;
    } else if (flags & KIV_EVAL_INVOKE) {
        lookupNsPtr = iPtr->globalNs;
    } else {
        iPtr->ensembleWordsConsumed.sourceObjs = nullptr;
        if (flags & KIV_EVAL_GLOBAL) {
            PushCallback(iPtr, RestoreVarFrame, iPtr->varFrame, nullptr, nullptr, nullptr);
            iPtr->varFrame = iPtr->rootFrame;
            lookupNsPtr = iPtr->globalNs;
        }
    }

    if (cmdPtr != nullptr && !(cmdPtr->flags & CMD_IS_DELETED)) {
        // The given command is used as is.
    } else if (cmdPtr != nullptr && (flags & KIV_EVAL_NORESOLVE)) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("attempt to invoke a deleted command", -1));
        Kiv_SetErrorCode(interp, "KIV", "EVAL", "DELETEDCOMMAND", nullptr);
        return KIV_ERROR;
    } else {
        CallFrame *varFramePtr = iPtr->varFrame;
        Namespace *savedNsPtr = varFramePtr->nsPtr;
        if (lookupNsPtr != nullptr) {
            varFramePtr->nsPtr = lookupNsPtr;
        }
        Kiv_Obj *namePtr = objv[0];
        if (namePtr->objType != &kivCmdNameType && namePtr->refCount <= 1) {
            // A word about to die (direct evaluation): caching the
            // resolution in it would only cost an allocation.
            cmdPtr = reinterpret_cast<Command *>(
                    Kiv_FindCommand(interp, Kiv_GetString(namePtr), nullptr, 0));
        } else {
            cmdPtr = reinterpret_cast<Command *>(Kiv_GetCommandFromObj(interp, namePtr));
        }
        varFramePtr->nsPtr = savedNsPtr;
        if (cmdPtr == nullptr) {
            return EvalUnknown(iPtr, objc, objv, lookupNsPtr);
        }
    }
    // Enter and leave traces run here once command traces exist.

    Kiv_ObjCmdProc *procPtr = (cmdPtr->nrProc != nullptr) ? cmdPtr->nrProc : cmdPtr->objProc;
    PushCallback(iPtr, Dispatch, reinterpret_cast<Kiv_ClientData>(procPtr), cmdPtr->objData,
            IntData(objc), objv);
    return KIV_OK;
}

// The command record, popped after the command and all it scheduled.
// data[1]: an attached tailcall list, the skip marker, or null.
int NRCommand(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    iPtr->nestingLevel--;
    auto *tailcallPtr = static_cast<Kiv_Obj *>(data[1]);
    if (tailcallPtr != nullptr && tailcallPtr != kSkipTailcall) {
        PushCallback(iPtr, KivNRTailcallEval, tailcallPtr, nullptr, nullptr, nullptr);
    }
    if (AsyncReady(iPtr)) {
        result = CancelEvalProc(iPtr, result);
    }
    if (result != KIV_OK) {
        return result;
    }
    if (CancelPending(iPtr)) {
        return Kiv_Canceled(interp, KIV_LEAVE_ERR_MSG);
    }
    return result;
}

int TailcallCleanup(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    KIV_UNUSED(interp);
    Kiv_DecrRefCount(static_cast<Kiv_Obj *>(data[0]));
    return result;
}

int EvalObjListCleanup(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    auto *objPtr = static_cast<Kiv_Obj *>(data[0]);
    auto *copyPtr = static_cast<Kiv_Obj *>(data[1]);
    auto *eoFramePtr = static_cast<CommandFrame *>(data[2]);
    if (eoFramePtr != nullptr) {
        iPtr->innermostCommandFrame = eoFramePtr->nextPtr;
        KivStackFree(interp, eoFramePtr);
    }
    Kiv_DecrRefCount(copyPtr);
    Kiv_DecrRefCount(objPtr);
    return result;
}

}  // namespace

extern "C" void Kiv_NRAddCallback(Kiv_Interp *interp, Kiv_NRPostProc *postProcPtr,
        Kiv_ClientData data0, Kiv_ClientData data1, Kiv_ClientData data2,
        Kiv_ClientData data3) {
    if (postProcPtr == nullptr) {
        KivPanicNoReturn("Adding a callback without an objProc?!");
    }
    PushCallback(KivInterp(interp), postProcPtr, data0, data1, data2, data3);
}

extern "C" void KivNRAddCallback(Kiv_Interp *interp, Kiv_NRPostProc *procPtr,
        Kiv_ClientData data0, Kiv_ClientData data1, Kiv_ClientData data2,
        Kiv_ClientData data3) {
    PushCallback(KivInterp(interp), procPtr, data0, data1, data2, data3);
}

extern "C" int KivNRRunCallbacks(Kiv_Interp *interp, int result, NRE_callback *rootPtr) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->legacyResult[0] != '\0') {
        Kiv_GetObjResult(interp);
    }
    ExecEnv *eePtr = iPtr->execEnv;
    while (eePtr->callbackPtr != rootPtr) {
        NRE_callback *cbPtr = eePtr->callbackPtr;
        eePtr->callbackPtr = cbPtr->nextPtr;
        result = cbPtr->procPtr(cbPtr->data, interp, result);
        FreeCallback(cbPtr);
    }
    return result;
}

extern "C" int KivNREvalObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        int flags, Command *cmdPtr) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->reservedCommandRecord != nullptr) {
        iPtr->reservedCommandRecord = nullptr;
    } else {
        PushCallback(iPtr, NRCommand, nullptr, nullptr, nullptr, nullptr);
    }
    iPtr->nestingLevel++;
    PushCallback(iPtr, EvalObjvCore, cmdPtr, IntData(flags), IntData(objc),
            const_cast<Kiv_Obj **>(objv));
    return KIV_OK;
}

extern "C" void KivNRReserveTailcallSpot(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    PushCallback(iPtr, NRCommand, nullptr, nullptr, nullptr, nullptr);
    iPtr->reservedCommandRecord = TOP_CB(iPtr);
}

extern "C" void KivSkipTailcall(Kiv_Interp *interp) {
    for (NRE_callback *cbPtr = TOP_CB(KivInterp(interp)); cbPtr != nullptr; cbPtr = cbPtr->nextPtr) {
        if (cbPtr->procPtr == NRCommand && cbPtr->data[1] == nullptr) {
            cbPtr->data[1] = kSkipTailcall;
            return;
        }
    }
}

extern "C" void KivSpliceTailcall(Kiv_Interp *interp, Kiv_Obj *listPtr) {
    for (NRE_callback *cbPtr = TOP_CB(KivInterp(interp)); cbPtr != nullptr; cbPtr = cbPtr->nextPtr) {
        if (cbPtr->procPtr == NRCommand && cbPtr->data[1] == nullptr) {
            cbPtr->data[1] = listPtr;
            return;
        }
    }
    KivPanicNoReturn("tailcall cannot find the right splicing spot: should not happen!");
}

// data[0]: the list (namespace, command, args...) with one reference.
extern "C" int KivNRTailcallEval(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    auto *listPtr = static_cast<Kiv_Obj *>(data[0]);
    if (result != KIV_OK) {
        Kiv_DecrRefCount(listPtr);
        return result;
    }
    int objc;
    Kiv_Obj **objv;
    if (Kiv_ListObjGetElements(interp, listPtr, &objc, &objv) != KIV_OK || objc < 2) {
        Kiv_DecrRefCount(listPtr);
        return KIV_ERROR;
    }
    auto *nsPtr = reinterpret_cast<Namespace *>(
            Kiv_FindNamespace(interp, Kiv_GetString(objv[0]), nullptr, KIV_LEAVE_ERR_MSG));
    if (nsPtr == nullptr) {
        Kiv_DecrRefCount(listPtr);
        return KIV_ERROR;
    }
    KivNRReserveTailcallSpot(interp);
    PushCallback(iPtr, TailcallCleanup, listPtr, nullptr, nullptr, nullptr);
    iPtr->nextLookupNs = nsPtr;
    return KivNREvalObjv(interp, objc - 1, objv + 1, 0, nullptr);
}

extern "C" int Kiv_NREvalObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int flags) {
    return KivNREvalObjv(interp, objc, objv, flags, nullptr);
}

extern "C" int Kiv_NRCmdSwap(Kiv_Interp *interp, Kiv_Command cmd, int objc,
        Kiv_Obj *const objv[], int flags) {
    return KivNREvalObjv(interp, objc, objv, flags | KIV_EVAL_NOERR,
            reinterpret_cast<Command *>(cmd));
}

extern "C" int Kiv_NRCallObjProc(Kiv_Interp *interp, Kiv_ObjCmdProc *objProc,
        Kiv_ClientData clientData, int objc, Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    EvalEntry entry(iPtr);
    NRE_callback *rootPtr = TOP_CB(iPtr);
    PushCallback(iPtr, Dispatch, reinterpret_cast<Kiv_ClientData>(objProc), clientData,
            IntData(objc), const_cast<Kiv_Obj **>(objv));
    return KivNRRunCallbacks(interp, KIV_OK, rootPtr);
}

extern "C" int Kiv_EvalObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int flags) {
    Interp *iPtr = KivInterp(interp);
    EvalEntry entry(iPtr);
    NRE_callback *rootPtr = TOP_CB(iPtr);
    int result = KivNREvalObjv(interp, objc, objv, flags, nullptr);
    return KivNRRunCallbacks(interp, result, rootPtr);
}

extern "C" int KivInterpReady(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    Kiv_ResetResult(interp);
    if (iPtr->interpFlags & KIV_INTERP_DELETED) {
        KivSetErrorMessage(interp, "attempt to call eval in deleted interpreter",
                "KIV", "IDELETE", "attempt to call eval in deleted interpreter", nullptr);
        return KIV_ERROR;
    }
    if (iPtr->execEnv->rewind) {
        return KIV_ERROR;
    }
    if (AsyncReady(iPtr)) {
        CancelEvalProc(iPtr, KIV_OK);
    }
    if (CancelPending(iPtr) && Kiv_Canceled(interp, KIV_LEAVE_ERR_MSG) == KIV_ERROR) {
        return KIV_ERROR;
    }
    if (iPtr->nestingLevel > iPtr->maxNesting) {
        KivSetErrorMessage(interp, "too many nested evaluations (infinite loop?)",
                "KIV", "LIMIT", "STACK", nullptr);
        return KIV_ERROR;
    }
    return KIV_OK;
}

extern "C" int KivObjInvoke(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int flags) {
    Interp *iPtr = KivInterp(interp);
    if (!(flags & 1)) {
        KivPanicNoReturn("KivObjInvoke: called without KIV_INVOKE_HIDDEN");
    }
    if (objc < 1) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("illegal argument vector", -1));
        return KIV_ERROR;
    }
    const char *cmdName = Kiv_GetString(objv[0]);
    Kiv_HashEntry *hPtr = (iPtr->hiddenCommands != nullptr)
            ? Kiv_FindHashEntry(iPtr->hiddenCommands, cmdName) : nullptr;
    if (hPtr == nullptr) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("invalid hidden command name \"", -1));
        Kiv_AppendResult(interp, cmdName, "\"", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "LOOKUP", "HIDDENTOKEN", cmdName, nullptr);
        return KIV_ERROR;
    }
    auto *cmdPtr = static_cast<Command *>(Kiv_GetHashValue(hPtr));
    EvalEntry entry(iPtr);
    NRE_callback *rootPtr = TOP_CB(iPtr);
    int result = KivNREvalObjv(interp, objc, objv, (flags & ~1) | KIV_EVAL_INVOKE, cmdPtr);
    return KivNRRunCallbacks(interp, result, rootPtr);
}

// ---------------------------------------------------------------------
// Direct evaluation of text
// ---------------------------------------------------------------------

namespace {

constexpr int kNumStaticObjs = 20;

// A word of a command to be split into several at run time ({*}).
int ExpandWord(Kiv_Interp *interp, Kiv_Obj *wordPtr, int *countPtr) {
    return Kiv_ListObjLength(interp, wordPtr, countPtr);
}

}  // namespace

extern "C" int KivEvalEx(Kiv_Interp *interp, const char *script, int numBytes, int flags,
        int line, int *clNextOuter, const char *outerScript) {
    Interp *iPtr = KivInterp(interp);
    EvalEntry entry(iPtr);
    int allowExceptions = iPtr->nextEvalFlags & KIV_ALLOW_EXCEPTIONS;
    int code = KIV_OK;
    bool gotParse = false;

    auto *parsePtr = static_cast<Kiv_Parse *>(KivStackAlloc(interp, sizeof(Kiv_Parse)));
    auto *eeFramePtr = static_cast<CommandFrame *>(KivStackAlloc(interp, sizeof(CommandFrame)));
    auto **stackObjArray = static_cast<Kiv_Obj **>(
            KivStackAlloc(interp, kNumStaticObjs * sizeof(Kiv_Obj *)));
    auto *expandStack = static_cast<int *>(KivStackAlloc(interp, kNumStaticObjs * sizeof(int)));
    auto *linesStack = static_cast<int *>(KivStackAlloc(interp, kNumStaticObjs * sizeof(int)));

    Kiv_Obj **objv = stackObjArray;
    int *expand = expandStack;
    int *lines = linesStack;
    int objectsUsed = 0;
    int *clNext = nullptr;

    if (numBytes < 0) {
        numBytes = static_cast<int>(std::strlen(script));
    }
    Kiv_ResetResult(interp);
    CallFrame *savedVarFramePtr = iPtr->varFrame;
    if (flags & KIV_EVAL_GLOBAL) {
        iPtr->varFrame = iPtr->rootFrame;
    }

    // Continuation lines of the outer script, or of the value whose
    // string this is.
    if (clNextOuter != nullptr) {
        clNext = clNextOuter;
    } else if (iPtr->scriptContinuationLines != nullptr) {
        clNext = &iPtr->scriptContinuationLines->loc[0];
    }
    if (outerScript == nullptr) {
        outerScript = script;
    }

    CommandFrame *outerFramePtr = iPtr->innermostCommandFrame;
    eeFramePtr->level = (outerFramePtr != nullptr) ? outerFramePtr->level + 1 : 1;
    eeFramePtr->framePtr = iPtr->frame;
    eeFramePtr->nextPtr = outerFramePtr;
    eeFramePtr->nline = 0;
    eeFramePtr->line = nullptr;
    eeFramePtr->cmdObj = nullptr;
    eeFramePtr->cmd = nullptr;
    eeFramePtr->len = 0;
    eeFramePtr->codePtr = nullptr;
    eeFramePtr->pc = nullptr;
    if (iPtr->nextEvalFlags & KIV_EVAL_FILE) {
        // File paths are normalised by the filesystem layer once it exists.
        eeFramePtr->type = KIV_LOCATION_SOURCE;
        eeFramePtr->path = (iPtr->sourcingPath != nullptr) ? iPtr->sourcingPath : Kiv_NewObj();
        Kiv_IncrRefCount(eeFramePtr->path);
    } else {
        eeFramePtr->type = KIV_LOCATION_EVAL;
        eeFramePtr->path = nullptr;
    }
    iPtr->nextEvalFlags = 0;
    iPtr->innermostCommandFrame = eeFramePtr;

    const char *p = script;
    int bytesLeft = numBytes;
    do {
        if (Kiv_ParseCommand(interp, p, bytesLeft, 0, parsePtr) != KIV_OK) {
            code = KIV_ERROR;
            const char *end = script + numBytes;
            const char *errEnd = parsePtr->termPtr + 1;
            if (errEnd > end) {
                errEnd = end;
            }
            Kiv_LogCommandInfo(interp, script, parsePtr->commandStart,
                    static_cast<int>(errEnd - parsePtr->commandStart));
            goto posterror;
        }
        gotParse = true;

        // Line of the command: newlines up to its start, plus continuation
        // lines substituted away earlier.
        AdvanceLines(&line, p, parsePtr->commandStart);
        AdvanceContinuations(&line, &clNext, static_cast<int>(parsePtr->commandStart - outerScript));

        if (parsePtr->wordCount > 0) {
            int numWords = parsePtr->wordCount;
            int wordLine = line;
            const char *wordStart = parsePtr->commandStart;
            int *wordCLNext = clNext;
            bool expandRequested = false;
            int objectsNeeded = 0;

            if (numWords > kNumStaticObjs) {
                objv = static_cast<Kiv_Obj **>(Kiv_Alloc(
                        static_cast<unsigned>(static_cast<size_t>(numWords) * sizeof(Kiv_Obj *))));
                expand = static_cast<int *>(Kiv_Alloc(
                        static_cast<unsigned>(static_cast<size_t>(numWords) * sizeof(int))));
                lines = static_cast<int *>(Kiv_Alloc(
                        static_cast<unsigned>(static_cast<size_t>(numWords) * sizeof(int))));
            }

            Kiv_Token *tokenPtr = parsePtr->tokens;
            for (objectsUsed = 0; objectsUsed < numWords;
                    objectsUsed++, tokenPtr += tokenPtr->componentCount + 1) {
                AdvanceLines(&wordLine, wordStart, tokenPtr->start);
                AdvanceContinuations(&wordLine, &wordCLNext,
                        static_cast<int>(tokenPtr->start - outerScript));
                wordStart = tokenPtr->start;
                lines[objectsUsed] = (tokenPtr->kind == KIV_TOKEN_SIMPLE_WORD) ? wordLine : -1;

                if (eeFramePtr->type == KIV_LOCATION_SOURCE) {
                    iPtr->nextEvalFlags |= KIV_EVAL_FILE;
                }
                code = KivSubstTokens(interp, tokenPtr + 1, tokenPtr->componentCount, nullptr,
                        wordLine, wordCLNext, outerScript);
                iPtr->nextEvalFlags = 0;
                if (code != KIV_OK) {
                    break;
                }
                objv[objectsUsed] = Kiv_GetObjResult(interp);
                Kiv_IncrRefCount(objv[objectsUsed]);
                if (tokenPtr->kind == KIV_TOKEN_EXPAND_WORD) {
                    int numElements;
                    code = ExpandWord(interp, objv[objectsUsed], &numElements);
                    if (code == KIV_ERROR) {
                        char buf[64];
                        std::snprintf(buf, sizeof buf, "\n    (expanding word %d)", objectsUsed);
                        Kiv_AddObjErrorInfo(interp, buf, -1);
                        Kiv_DecrRefCount(objv[objectsUsed]);
                        break;
                    }
                    expandRequested = true;
                    expand[objectsUsed] = 1;
                    objectsNeeded += numElements;
                } else {
                    expand[objectsUsed] = 0;
                    objectsNeeded++;
                }
            }
            if (code != KIV_OK) {
                goto error;
            }

            if (expandRequested) {
                // Replace each expanded word by its elements.
                int allocCount = (objectsNeeded > 0) ? objectsNeeded : 1;
                auto **newObjv = static_cast<Kiv_Obj **>(Kiv_Alloc(
                        static_cast<unsigned>(static_cast<size_t>(allocCount) * sizeof(Kiv_Obj *))));
                auto *newLines = static_cast<int *>(Kiv_Alloc(
                        static_cast<unsigned>(static_cast<size_t>(allocCount) * sizeof(int))));
                int n = 0;
                for (int w = 0; w < numWords; w++) {
                    if (expand[w]) {
                        int numElements;
                        Kiv_Obj **elements;
                        Kiv_ListObjGetElements(nullptr, objv[w], &numElements, &elements);
                        for (int e = 0; e < numElements; e++) {
                            newObjv[n] = elements[e];
                            Kiv_IncrRefCount(elements[e]);
                            newLines[n++] = -1;
                        }
                        Kiv_DecrRefCount(objv[w]);
                    } else {
                        newObjv[n] = objv[w];
                        newLines[n++] = lines[w];
                    }
                }
                if (objv != stackObjArray) {
                    Kiv_Free(objv);
                }
                if (lines != linesStack) {
                    Kiv_Free(lines);
                }
                objv = newObjv;
                lines = newLines;
                objectsUsed = n;
            }

            // The command text without its terminator.
            eeFramePtr->cmd = parsePtr->commandStart;
            eeFramePtr->len = parsePtr->commandSize;
            if (parsePtr->termPtr == parsePtr->commandStart + parsePtr->commandSize - 1) {
                eeFramePtr->len--;
            }
            eeFramePtr->nline = objectsUsed;
            eeFramePtr->line = lines;

            code = Kiv_EvalObjv(interp, objectsUsed, objv, KIV_EVAL_NOERR | KIV_EVAL_SOURCE_IN_FRAME);

            eeFramePtr->line = nullptr;
            eeFramePtr->nline = 0;
            if (code != KIV_OK) {
                goto error;
            }
            for (int i = 0; i < objectsUsed; i++) {
                Kiv_DecrRefCount(objv[i]);
            }
            objectsUsed = 0;
            if (objv != stackObjArray) {
                Kiv_Free(objv);
            }
            if (lines != linesStack) {
                Kiv_Free(lines);
            }
            if (expand != expandStack) {
                Kiv_Free(expand);
            }
            objv = stackObjArray;
            lines = linesStack;
            expand = expandStack;
        }

        // Advance to the next command.
        {
            const char *next = parsePtr->commandStart + parsePtr->commandSize;
            bytesLeft -= static_cast<int>(next - p);
            AdvanceLines(&line, parsePtr->commandStart, next);
            p = next;
        }
        Kiv_FreeParse(parsePtr);
        gotParse = false;
    } while (bytesLeft > 0);
    iPtr->varFrame = savedVarFramePtr;
    code = KIV_OK;
    goto cleanup;

error:
    if (iPtr->nestingLevel == 0) {
        // Top-level handling: cancellation ends here.
        KivResetCancellation(interp, 0);
        if (code == KIV_RETURN) {
            code = KivUpdateReturnInfo(interp);
        }
        if (code != KIV_OK && code != KIV_ERROR && !allowExceptions) {
            ProcessUnexpectedResult(interp, code);
            code = KIV_ERROR;
        }
    }
    if (code == KIV_ERROR && !(iPtr->interpFlags & KIV_INTERP_ERR_ALREADY_LOGGED)) {
        int commandLength = parsePtr->commandSize;
        if (parsePtr->termPtr == parsePtr->commandStart + commandLength - 1) {
            commandLength--;
        }
        Kiv_LogCommandInfo(interp, script, parsePtr->commandStart, commandLength);
    }
    iPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
    for (int i = 0; i < objectsUsed; i++) {
        Kiv_DecrRefCount(objv[i]);
    }
    if (gotParse) {
        Kiv_FreeParse(parsePtr);
    }
    if (objv != stackObjArray) {
        Kiv_Free(objv);
    }
    if (lines != linesStack) {
        Kiv_Free(lines);
    }
    if (expand != expandStack) {
        Kiv_Free(expand);
    }
posterror:
    iPtr->varFrame = savedVarFramePtr;

cleanup:
    iPtr->innermostCommandFrame = eeFramePtr->nextPtr;
    if (eeFramePtr->path != nullptr) {
        Kiv_DecrRefCount(eeFramePtr->path);
    }
    KivStackFree(interp, linesStack);
    KivStackFree(interp, expandStack);
    KivStackFree(interp, stackObjArray);
    KivStackFree(interp, eeFramePtr);
    KivStackFree(interp, parsePtr);
    return code;
}

extern "C" int Kiv_EvalEx(Kiv_Interp *interp, const char *script, int numBytes, int flags) {
    return KivEvalEx(interp, script, numBytes, flags, 1, nullptr, script);
}

extern "C" int Kiv_Eval(Kiv_Interp *interp, const char *script) {
    return Kiv_EvalEx(interp, script, -1, 0);
}

extern "C" int Kiv_GlobalEval(Kiv_Interp *interp, const char *command) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *savedVarFramePtr = iPtr->varFrame;
    iPtr->varFrame = iPtr->rootFrame;
    int result = Kiv_Eval(interp, command);
    iPtr->varFrame = savedVarFramePtr;
    return result;
}

extern "C" int Kiv_VarEvalVA(Kiv_Interp *interp, va_list argList) {
    Kiv_DString buf;
    Kiv_DStringInit(&buf);
    for (;;) {
        const char *string = va_arg(argList, const char *);
        if (string == nullptr) {
            break;
        }
        Kiv_DStringAppend(&buf, string, -1);
    }
    int result = Kiv_Eval(interp, Kiv_DStringValue(&buf));
    Kiv_DStringFree(&buf);
    return result;
}

extern "C" int Kiv_VarEval(Kiv_Interp *interp, ...) {
    va_list argList;
    va_start(argList, interp);
    int result = Kiv_VarEvalVA(interp, argList);
    va_end(argList);
    return result;
}

// ---------------------------------------------------------------------
// Evaluation of script values
// ---------------------------------------------------------------------

extern "C" int KivNREvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags,
        const CommandFrame *invoker, int word) {
    Interp *iPtr = KivInterp(interp);

    // A list without a string form (or with one generated from it) is
    // already a command: no parsing.  The private copy keeps the words
    // stable while they run.
    if (KivListIsCanonical(objPtr)) {
        Kiv_IncrRefCount(objPtr);
        Kiv_Obj *copyPtr = KivListObjCopy(interp, objPtr);
        Kiv_IncrRefCount(copyPtr);
        int objc;
        Kiv_Obj **objv;
        Kiv_ListObjGetElements(nullptr, copyPtr, &objc, &objv);
        CommandFrame *eoFramePtr = nullptr;
        if (word != KIV_NO_WORD_LOCATION) {
            eoFramePtr = static_cast<CommandFrame *>(KivStackAlloc(interp, sizeof(CommandFrame)));
            CommandFrame *outerPtr = iPtr->innermostCommandFrame;
            eoFramePtr->type = KIV_LOCATION_EVAL_LIST;
            eoFramePtr->level = (outerPtr != nullptr) ? outerPtr->level + 1 : 1;
            eoFramePtr->framePtr = iPtr->frame;
            eoFramePtr->nextPtr = outerPtr;
            eoFramePtr->path = nullptr;
            eoFramePtr->cmd = nullptr;
            eoFramePtr->len = 0;
            eoFramePtr->nline = 0;
            eoFramePtr->line = nullptr;
            eoFramePtr->cmdObj = objPtr;
            eoFramePtr->codePtr = nullptr;
            eoFramePtr->pc = nullptr;
            iPtr->innermostCommandFrame = eoFramePtr;
            flags |= KIV_EVAL_SOURCE_IN_FRAME;
        }
        KivNRReserveTailcallSpot(interp);
        PushCallback(iPtr, EvalObjListCleanup, objPtr, copyPtr, eoFramePtr, nullptr);
        return KivNREvalObjv(interp, objc, objv, flags, nullptr);
    }

    if (!(flags & KIV_EVAL_DIRECT)) {
        // Compiled execution slots in here: compile the value to bytecode
        // (cached in the value) and execute it.  Until the compiler
        // exists, scripts are evaluated from their text below.
    }

    ContLineLoc *saveCLLocPtr = iPtr->scriptContinuationLines;
    iPtr->scriptContinuationLines = KivContinuationsGet(objPtr);
    Kiv_IncrRefCount(objPtr);
    int numSrcBytes;
    const char *script = Kiv_GetStringFromObj(objPtr, &numSrcBytes);
    int line = 1;
    if (invoker != nullptr && word >= 0 && word < invoker->nline && invoker->line != nullptr
            && invoker->line[word] >= 0) {
        line = invoker->line[word];
    }
    int result = KivEvalEx(interp, script, numSrcBytes, flags, line, nullptr, script);
    Kiv_DecrRefCount(objPtr);
    iPtr->scriptContinuationLines = saveCLLocPtr;
    return result;
}

extern "C" int KivEvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags,
        const CommandFrame *invoker, int word) {
    Interp *iPtr = KivInterp(interp);
    EvalEntry entry(iPtr);
    NRE_callback *rootPtr = TOP_CB(iPtr);
    int result = KivNREvalObjEx(interp, objPtr, flags, invoker, word);
    return KivNRRunCallbacks(interp, result, rootPtr);
}

extern "C" int Kiv_EvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags) {
    return KivEvalObjEx(interp, objPtr, flags, nullptr, 0);
}

extern "C" int Kiv_EvalObj(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    return Kiv_EvalObjEx(interp, objPtr, 0);
}

extern "C" int Kiv_GlobalEvalObj(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    return Kiv_EvalObjEx(interp, objPtr, KIV_EVAL_GLOBAL);
}

extern "C" int Kiv_NREvalObj(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags) {
    return KivNREvalObjEx(interp, objPtr, flags, nullptr, KIV_NO_WORD_LOCATION);
}

extern "C" int Kiv_EvalTokensStandard(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count) {
    return KivSubstTokens(interp, tokenPtr, count, nullptr, 1, nullptr, nullptr);
}

extern "C" Kiv_Obj *Kiv_EvalTokens(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count) {
    if (Kiv_EvalTokensStandard(interp, tokenPtr, count) != KIV_OK) {
        return nullptr;
    }
    Kiv_Obj *resPtr = Kiv_GetObjResult(interp);
    Kiv_IncrRefCount(resPtr);
    Kiv_ResetResult(interp);
    return resPtr;
}
