// The variable, dictionary and loop instructions of the bytecode engine
// that go beyond the dispatch loop's own fast paths: compiled-local slots
// with traces, links and arrays, variables by name, links made by upvar,
// namespace upvar and variable, dictionary updates in local slots,
// dictionary iteration and foreach steps.

#include <string>
#include "kivExecInt.h"

namespace {

// The variable in a compiled-local slot, links followed.
inline Var *LocalVar(Interp *iPtr, int slot) {
    // The slot counts from the start of compiledLocals in the current varFrame and is not range
    // checked here, so it must belong to the code that frame is running. While varFrame points at
    // another frame, the same number means a different variable.
    Var *varPtr = &iPtr->varFrame->compiledLocals[slot];
    // A link can lead to another link, so the loop goes on until it reaches a variable without
    // VAR_LINK. Callers then test and change the target, not the slot itself.
    while (varPtr->varFlags & VAR_LINK) {
        varPtr = varPtr->value.linkPtr;
    }
    return varPtr;
}

// A plain untraced scalar (or undefined) variable that may be read and
// written without the general operations.
inline bool IsDirect(const Var *varPtr) {
    // An undefined scalar passes too, with a null value.objPtr, so a caller that reads must test
    // for null itself. Traces, arrays and variables marked VAR_DEAD_HASH have to go through the
    // general KivPtr operations.
    return !(varPtr->varFlags & (VAR_ARRAY | VAR_LINK | VAR_ALL_TRACES | VAR_DEAD_HASH));
}

// Stores valuePtr directly into a plain variable.
inline void StoreDirect(Var *varPtr, Kiv_Obj *valuePtr) {
    Kiv_Obj *oldPtr = varPtr->value.objPtr;
    // Storing the value a variable already holds changes no count. Otherwise the new value gets
    // its reference and is in place before the old one is released, because that release may free
    // the old value and whatever only it kept alive. A fresh value without references becomes
    // owned by the variable here.
    if (oldPtr != valuePtr) {
        Kiv_IncrRefCount(valuePtr);
        varPtr->value.objPtr = valuePtr;
        if (oldPtr != nullptr) {
            Kiv_DecrRefCount(oldPtr);
        }
    }
}

// The element variable of the array in slot (created when create is set,
// else null when missing, with a message).
Var *LocalElement(Interp *iPtr, int slot, Kiv_Obj *elemPtr, const char *msg, int create,
        Var **arrayPtrPtr) {
    // The array variable is handed back even when the lookup fails. The caller needs it next to
    // the element, since traces set on the whole array also apply to access to an element.
    Var *arrayPtr = LocalVar(iPtr, slot);
    *arrayPtrPtr = arrayPtr;
    return KivLookupArrayElement(reinterpret_cast<Kiv_Interp *>(iPtr), nullptr, elemPtr,
            KIV_LEAVE_ERR_MSG, msg, create, 1, arrayPtr, slot);
}

inline Kiv_Interp *Public(Interp *iPtr) {
    return reinterpret_cast<Kiv_Interp *>(iPtr);
}

// A write; an append whose traces turned the variable into an array fails
// as the append commands do.
Kiv_Obj *CheckedStore(Interp *iPtr, Var *varPtr, Var *arrayPtr, Kiv_Obj *part1Ptr,
        Kiv_Obj *part2Ptr, Kiv_Obj *valuePtr, int flags, int slot) {
    // Instructions on slots pass a null part1Ptr and a real slot, while those on names pass the
    // name and slot -1. The error branch below relies on this to find a name to report.
    Kiv_Obj *resultPtr = KivPtrSetVar(Public(iPtr), varPtr, arrayPtr, part1Ptr, part2Ptr,
            valuePtr, flags, slot);
    // An append that ends with the shared empty value is ambiguous: it may be a genuine empty
    // result or a sign that the variable is no longer a scalar. Looking at the variable again
    // tells the two apart, and only the second becomes an error.
    if (resultPtr == iPtr->sharedEmptyValue && (flags & KIV_APPEND_VALUE)
            && !KivIsVarScalar(varPtr)) {
        Kiv_Obj *namePtr = part1Ptr != nullptr ? part1Ptr : KivExecLocalName(iPtr, slot);
        KivSetError(Public(iPtr), {"can't set \"",
                namePtr != nullptr ? Kiv_GetString(namePtr) : "", "\": variable is array"},
                {"KIV", "WRITE", "ARRAY"});
        return nullptr;
    }
    return resultPtr;
}

}  // namespace

// Gives null without a local cache, for a slot outside 0 to numVars - 1, or for an entry with no
// name. Callers building a message must allow for null; they put an empty string in its place. The
// name is returned without a new reference.
extern "C" Kiv_Obj *KivExecLocalName(Interp *iPtr, int slot) {
    LocalCache *cachePtr = iPtr->varFrame->localCachePtr;
    if (cachePtr == nullptr || slot < 0 || slot >= cachePtr->numVars) {
        return nullptr;
    }
    return cachePtr->varNames[slot];
}

// ---------------------------------------------------------------------
// Reading, writing and increments
// ---------------------------------------------------------------------

extern "C" Kiv_Obj *KivExecLoadLocal(Interp *iPtr, int slot) {
    Var *varPtr = LocalVar(iPtr, slot);
    // The fast path needs an actual value. An unset variable falls through to KivPtrGetVar, which
    // runs any read traces and leaves the error message when there is nothing to read.
    if (IsDirect(varPtr) && varPtr->value.objPtr != nullptr) {
        return varPtr->value.objPtr;
    }
    return KivPtrGetVar(Public(iPtr), varPtr, nullptr, nullptr, nullptr, KIV_LEAVE_ERR_MSG, slot);
}

// Unlike the scalar load this has no fast path: the element is looked up first, and the read then
// gets both element and array so that traces on either are seen. A null from the lookup already
// has its message set.
extern "C" Kiv_Obj *KivExecLoadArrayLocal(Interp *iPtr, int slot, Kiv_Obj *elemPtr) {
    Var *arrayPtr;
    Var *varPtr = LocalElement(iPtr, slot, elemPtr, "read", 0, &arrayPtr);
    if (varPtr == nullptr) {
        return nullptr;
    }
    return KivPtrGetVar(Public(iPtr), varPtr, arrayPtr, nullptr, elemPtr, KIV_LEAVE_ERR_MSG, slot);
}

// Plain assignment to an untraced scalar replaces the value directly and returns valuePtr itself.
// Appends, traced variables and array elements take CheckedStore, whose result can differ from
// valuePtr, so the caller must go on with the returned value.
extern "C" Kiv_Obj *KivExecStoreLocal(Interp *iPtr, int slot, Kiv_Obj *elemPtr,
        Kiv_Obj *valuePtr, int flags) {
    Var *arrayPtr = nullptr;
    Var *varPtr;
    if (elemPtr == nullptr) {
        varPtr = LocalVar(iPtr, slot);
        // An append has to combine with the old value, so it cannot use StoreDirect even on a
        // plain variable.
        if (IsDirect(varPtr) && !(flags & KIV_APPEND_VALUE)) {
            StoreDirect(varPtr, valuePtr);
            return valuePtr;
        }
    } else {
        varPtr = LocalElement(iPtr, slot, elemPtr, "set", 1, &arrayPtr);
        if (varPtr == nullptr) {
            return nullptr;
        }
    }
    return CheckedStore(iPtr, varPtr, arrayPtr, nullptr, elemPtr, valuePtr, flags, slot);
}

// The counterpart of KivExecStoreLocal for a variable known only by name. The lookup creates what
// is missing, and slot -1 tells CheckedStore to take the name from part1Ptr.
extern "C" Kiv_Obj *KivExecStoreName(Interp *iPtr, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        Kiv_Obj *valuePtr, int flags) {
    Var *arrayPtr;
    Var *varPtr = KivObjLookupVarEx(Public(iPtr), part1Ptr, part2Ptr, KIV_LEAVE_ERR_MSG, "set",
            1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return nullptr;
    }
    return CheckedStore(iPtr, varPtr, arrayPtr, part1Ptr, part2Ptr, valuePtr, flags, -1);
}

extern "C" Kiv_Obj *KivExecIncrLocal(Interp *iPtr, int slot, Kiv_Obj *elemPtr,
        Kiv_Obj *incrPtr) {
    // The caller may pass an increment with no reference. Taking one here and dropping it at the
    // end frees it on the failure path as well, unless something else has kept it by then.
    Kiv_IncrRefCount(incrPtr);
    Kiv_Obj *resultPtr = nullptr;
    Var *arrayPtr = nullptr;
    Var *varPtr;
    if (elemPtr == nullptr) {
        varPtr = LocalVar(iPtr, slot);
    } else {
        // The lookup is asked to create, so incrementing a missing element is not refused at this
        // point, although the message speaks of reading.
        varPtr = LocalElement(iPtr, slot, elemPtr, "read", 1, &arrayPtr);
    }
    if (varPtr == nullptr) {
        // Only a failed element lookup gets this context line here; LocalVar does not return null,
        // so a plain slot cannot reach it. Failures inside KivPtrIncrObjVar report themselves.
        Kiv_AddErrorInfo(Public(iPtr), "\n    (reading value of variable to increment)");
    } else {
        resultPtr = KivPtrIncrObjVar(Public(iPtr), varPtr, arrayPtr, nullptr, elemPtr, incrPtr,
                KIV_LEAVE_ERR_MSG, slot);
    }
    Kiv_DecrRefCount(incrPtr);
    return resultPtr;
}

extern "C" Kiv_Obj *KivExecIncrName(Interp *iPtr, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        Kiv_Obj *incrPtr) {
    Kiv_IncrRefCount(incrPtr);
    Kiv_Obj *resultPtr = KivIncrObjVar2(Public(iPtr), part1Ptr, part2Ptr, incrPtr,
            KIV_LEAVE_ERR_MSG);
    Kiv_DecrRefCount(incrPtr);
    return resultPtr;
}

// ---------------------------------------------------------------------
// Existence and unsetting
// ---------------------------------------------------------------------

namespace {

// Runs the read traces (without messages) and tells whether the variable
// then has a value or is an array.
int ExistsAfterTraces(Interp *iPtr, Var *varPtr, Var *arrayPtr, Kiv_Obj *part1Ptr,
        Kiv_Obj *part2Ptr, int index) {
    // A trace on the array counts for each of its elements, so both flags are tested. The traces
    // run before the final test because they may set or unset the variable, and the answer must
    // describe the state they leave.
    if ((varPtr->varFlags & VAR_TRACED_READ)
            || (arrayPtr != nullptr && (arrayPtr->varFlags & VAR_TRACED_READ))) {
        KivObjCallVarTraces(iPtr, arrayPtr, varPtr, part1Ptr, part2Ptr, KIV_TRACE_READS, 0,
                index);
    }
    return !KivIsVarUndefined(varPtr);
}

}  // namespace

// With no element the slot's variable is tested as it is, and an array counts as existing. With an
// element, a variable that isn't an array answers 0 at once. The lookup gets no message flag, so
// asking leaves no error behind.
extern "C" int KivExecLocalExists(Interp *iPtr, int slot, Kiv_Obj *elemPtr) {
    Var *varPtr = LocalVar(iPtr, slot);
    if (elemPtr == nullptr) {
        return ExistsAfterTraces(iPtr, varPtr, nullptr, nullptr, nullptr, slot);
    }
    if (!KivIsVarArray(varPtr)) {
        return 0;
    }
    Var *elemVarPtr = KivLookupArrayElement(Public(iPtr), nullptr, elemPtr, 0, "access", 0, 0,
            varPtr, slot);
    if (elemVarPtr == nullptr) {
        return 0;
    }
    return ExistsAfterTraces(iPtr, elemVarPtr, varPtr, nullptr, elemPtr, slot);
}

// A single name goes to KivVarTraceExists, which handles the traces itself. With two parts, the
// array and element are found without creating them and then follow the same path as a local.
extern "C" int KivExecNameExists(Interp *iPtr, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr) {
    if (part2Ptr == nullptr) {
        return KivVarTraceExists(Public(iPtr), part1Ptr) != nullptr;
    }
    Var *arrayPtr;
    Var *varPtr = KivObjLookupVarEx(Public(iPtr), part1Ptr, part2Ptr, 0, "access", 0, 0,
            &arrayPtr);
    if (varPtr == nullptr) {
        return 0;
    }
    return ExistsAfterTraces(iPtr, varPtr, arrayPtr, part1Ptr, part2Ptr, -1);
}

// The complain flag decides two things: whether messages are left, and whether a failure is
// returned at all. With complain 0 the result is KIV_OK even if there was nothing to unset.
extern "C" int KivExecUnsetLocal(Interp *iPtr, int slot, Kiv_Obj *elemPtr, int complain) {
    int flags = complain ? KIV_LEAVE_ERR_MSG : 0;
    Var *arrayPtr = nullptr;
    Var *varPtr = LocalVar(iPtr, slot);
    if (elemPtr != nullptr) {
        arrayPtr = varPtr;
        // For a variable that isn't an array, the lookup is made only for the sake of its message.
        // Without complain it is skipped, and the null varPtr leads straight to the quiet return.
        if (!KivIsVarArray(arrayPtr)) {
            varPtr = nullptr;
            if (complain) {
                // The lookup reports a missing or non-array variable.
                varPtr = KivLookupArrayElement(Public(iPtr), nullptr, elemPtr, flags, "unset", 0,
                        0, arrayPtr, slot);
            }
        } else {
            varPtr = KivLookupArrayElement(Public(iPtr), nullptr, elemPtr, flags, "unset", 0, 0,
                    arrayPtr, slot);
        }
        if (varPtr == nullptr) {
            // The lookup left its message and error code, as the unset
            // command reports them.
            return complain ? KIV_ERROR : KIV_OK;
        }
    }
    int code = KivPtrUnsetVar(Public(iPtr), varPtr, arrayPtr, nullptr, elemPtr, flags, slot);
    return complain ? code : KIV_OK;
}

// ---------------------------------------------------------------------
// Links
// ---------------------------------------------------------------------

extern "C" int KivExecUpvar(Interp *iPtr, int slot, Kiv_Obj *levelPtr, Kiv_Obj *namePtr) {
    Kiv_Interp *interp = Public(iPtr);
    CallFrame *framePtr;
    if (KivObjGetFrame(interp, levelPtr, &framePtr) == -1) {
        return KIV_ERROR;
    }
    // The name must be resolved in the other frame, and the lookup works on iPtr->varFrame, so
    // that field is switched for just this call. It is put back before the result is tested, so
    // the error return leaves the current frame in place too. The link made afterwards needs the
    // current frame, since slot counts in its locals.
    CallFrame *savedFramePtr = iPtr->varFrame;
    iPtr->varFrame = framePtr;
    Var *arrayPtr;
    Var *otherPtr = KivObjLookupVarEx(interp, namePtr, nullptr, KIV_LEAVE_ERR_MSG, "access", 1,
            1, &arrayPtr);
    iPtr->varFrame = savedFramePtr;
    if (otherPtr == nullptr) {
        return KIV_ERROR;
    }
    return KivPtrObjMakeUpvar(interp, otherPtr, nullptr, 0, slot);
}

// KivNamespaceUpvar takes the local variable by name rather than by slot, so the slot must have
// one. Temporaries have none, and an instruction naming such a slot stops the process.
extern "C" int KivExecNsUpvar(Interp *iPtr, int slot, Kiv_Obj *nsNamePtr, Kiv_Obj *namePtr) {
    Kiv_Interp *interp = Public(iPtr);
    Kiv_Namespace *nsPtr;
    if (KivGetNamespaceFromObj(interp, nsNamePtr, &nsPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_Obj *localNamePtr = KivExecLocalName(iPtr, slot);
    if (localNamePtr == nullptr) {
        KivPanicNoReturn("nsupvar: compiled local %d has no name", slot);
    }
    return KivNamespaceUpvar(interp, reinterpret_cast<Namespace *>(nsPtr), namePtr, localNamePtr);
}

// The lookup is confined to the namespace and creates the variable if needed, so the slot can be
// linked to it before it has a value.
extern "C" int KivExecVariable(Interp *iPtr, int slot, Kiv_Obj *namePtr) {
    Kiv_Interp *interp = Public(iPtr);
    Var *arrayPtr;
    Var *otherPtr = KivObjLookupVarEx(interp, namePtr, nullptr,
            KIV_NAMESPACE_ONLY | KIV_LEAVE_ERR_MSG, "access", 1, 1, &arrayPtr);
    if (otherPtr == nullptr) {
        return KIV_ERROR;
    }
    // Declared as a namespace variable: it keeps one extra reference.
    if (KivIsVarInHash(otherPtr) && !(otherPtr->varFlags & VAR_NAMESPACE_VAR)) {
        // The flag doubles as the record that the extra reference was taken. Running the
        // instruction again for the same variable finds it set and doesn't count twice.
        otherPtr->varFlags |= VAR_NAMESPACE_VAR;
        KivVarInHash(otherPtr)->refCount++;
    }
    return KivPtrObjMakeUpvar(interp, otherPtr, nullptr, 0, slot);
}

// ---------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------

namespace {

// The variable of an array instruction: a slot or a name (not created).
Var *ArrayVar(Interp *iPtr, int slot, Kiv_Obj *namePtr, int create) {
    // A slot wins over namePtr and cannot fail. By name, the create flag also switches on the
    // error message: a missing variable is a plain null for the existence test but a reported
    // error when an array is to be made.
    if (slot >= 0) {
        return LocalVar(iPtr, slot);
    }
    Var *arrayPtr;
    return KivObjLookupVarEx(Public(iPtr), namePtr, nullptr,
            create ? KIV_LEAVE_ERR_MSG : 0, create ? "set" : "access", create, create, &arrayPtr);
}

// Runs the array traces of a variable about to be examined as an array.
int RunArrayTraces(Interp *iPtr, Var *varPtr, int slot, Kiv_Obj *namePtr) {
    // Array traces are of interest only where the variable is an array or could still become one;
    // a variable with a scalar value skips them. An error raised by a trace ends the instruction.
    if ((varPtr->varFlags & VAR_TRACED_ARRAY)
            && (KivIsVarArray(varPtr) || KivIsVarUndefined(varPtr))) {
        return KivObjCallVarTraces(iPtr, nullptr, varPtr, namePtr, nullptr,
                KIV_LEAVE_ERR_MSG | KIV_NAMESPACE_ONLY | KIV_GLOBAL_ONLY | KIV_TRACE_ARRAY, 1,
                slot);
    }
    return KIV_OK;
}

}  // namespace

// The answer goes through existsPtr, and the return code is kept for errors raised by traces. A
// missing variable is therefore KIV_OK with 0. The type is tested after the traces, which may have
// created or removed the array.
extern "C" int KivExecArrayExists(Interp *iPtr, int slot, Kiv_Obj *namePtr, int *existsPtr) {
    Var *varPtr = ArrayVar(iPtr, slot, namePtr, 0);
    *existsPtr = 0;
    if (varPtr == nullptr) {
        return KIV_OK;
    }
    if (RunArrayTraces(iPtr, varPtr, slot, namePtr) != KIV_OK) {
        return KIV_ERROR;
    }
    *existsPtr = KivIsVarArray(varPtr) && !KivIsVarUndefined(varPtr);
    return KIV_OK;
}

// Turns an undefined variable into an empty array and leaves an existing array alone, so repeating
// it is harmless. A variable with a scalar value, or one that is itself an array element, is
// refused, since arrays do not nest.
extern "C" int KivExecArrayMake(Interp *iPtr, int slot, Kiv_Obj *namePtr) {
    Var *varPtr = ArrayVar(iPtr, slot, namePtr, 1);
    if (varPtr == nullptr) {
        return KIV_ERROR;
    }
    if (RunArrayTraces(iPtr, varPtr, slot, namePtr) != KIV_OK) {
        return KIV_ERROR;
    }
    // The traces that just ran may have made the array already. Building a new table over it would
    // lose its elements.
    if (KivIsVarArray(varPtr)) {
        return KIV_OK;
    }
    if (!KivIsVarUndefined(varPtr) || (varPtr->varFlags & VAR_ARRAY_ELEMENT)) {
        Kiv_Obj *nameObj = (slot >= 0) ? KivExecLocalName(iPtr, slot) : namePtr;
        KivSetError(Public(iPtr), {"can't array set \"",
                nameObj != nullptr ? Kiv_GetString(nameObj) : "", "\": variable isn't array"},
                {"KIV", "WRITE", "ARRAY"});
        return KIV_ERROR;
    }
    Namespace *nsPtr = nullptr;
    // A variable stored in a live hash table passes that table's namespace on to its new element
    // table. For a compiled local, or a variable whose table is gone, nsPtr stays null.
    if (KivIsVarInHash(varPtr) && !(varPtr->varFlags & VAR_DEAD_HASH)) {
        nsPtr = static_cast<VarHashTable *>(KivVarInHash(varPtr)->entry.table)->nsPtr;
    }
    auto *tablePtr = static_cast<VarHashTable *>(Kiv_Alloc(sizeof(VarHashTable)));
    KivInitVarHashTable(tablePtr, nsPtr);
    varPtr->varFlags |= VAR_ARRAY;
    varPtr->value.tablePtr = tablePtr;
    return KIV_OK;
}

// ---------------------------------------------------------------------
// Dictionaries
// ---------------------------------------------------------------------

extern "C" Kiv_Obj *KivExecDictGet(Interp *iPtr, int numKeys, Kiv_Obj *const words[]) {
    Kiv_Interp *interp = Public(iPtr);
    // The words are the dictionary, then numKeys keys. All but the last key are walked here and
    // the last is looked up below: with numKeys 3, words[1] and words[2] lead to the inner
    // dictionary and words[3] is read from it. With numKeys 1 there is no path to walk.
    Kiv_Obj *dictPtr = KivTraceDictPath(interp, words[0], numKeys - 1, words + 1,
            KIV_DICT_PATH_READ);
    if (dictPtr == nullptr) {
        return nullptr;
    }
    Kiv_Obj *valuePtr;
    if (Kiv_DictObjGet(interp, dictPtr, words[numKeys], &valuePtr) != KIV_OK) {
        return nullptr;
    }
    // A lookup that succeeds with a null value means the dictionary is valid but lacks the key, so
    // the message has to be made here.
    if (valuePtr == nullptr) {
        const char *key = Kiv_GetString(words[numKeys]);
        KivSetError(interp, {"key \"", key, "\" not known in dictionary"},
                {"KIV", "LOOKUP", "DICT", key});
        return nullptr;
    }
    return valuePtr;
}

// Uses the same word layout as KivExecDictGet but passes no interpreter, so a malformed dictionary
// or a missing key simply gives 0 without a message.
extern "C" int KivExecDictExists(int numKeys, Kiv_Obj *const words[]) {
    Kiv_Obj *dictPtr = KivTraceDictPath(nullptr, words[0], numKeys - 1, words + 1,
            KIV_DICT_PATH_EXISTS);
    // KIV_DICT_PATH_NON_EXISTENT is a marker and not a value, so it must be caught before dictPtr
    // is used as a dictionary.
    if (dictPtr == nullptr || dictPtr == KIV_DICT_PATH_NON_EXISTENT) {
        return 0;
    }
    Kiv_Obj *valuePtr;
    if (Kiv_DictObjGet(nullptr, dictPtr, words[numKeys], &valuePtr) != KIV_OK) {
        return 0;
    }
    return valuePtr != nullptr;
}

namespace {

// The dictionary value of a slot made ready for change: the variable's
// own when nothing else shares it, else a copy; a new dictionary when the
// variable is unset.  *ownedPtr tells whether the value is a new one.
Kiv_Obj *DictForUpdate(Interp *iPtr, Var *varPtr, int slot, bool *ownedPtr) {
    Kiv_Obj *dictPtr;
    if (IsDirect(varPtr)) {
        dictPtr = varPtr->value.objPtr;
    } else {
        // The flags are 0 because an unset variable is no error here: the update starts from an
        // empty dictionary instead.
        dictPtr = KivPtrGetVar(Public(iPtr), varPtr, nullptr, nullptr, nullptr, 0, slot);
    }
    *ownedPtr = false;
    if (dictPtr == nullptr) {
        *ownedPtr = true;
        return Kiv_NewDictObj();
    }
    // A dictionary that something else also holds must not change under that holder, so the update
    // goes to a copy. New dictionaries and copies have no reference yet, and the caller must
    // either store them or drop them with DropIfOwned.
    if (Kiv_IsShared(dictPtr)) {
        *ownedPtr = true;
        return Kiv_DuplicateObj(dictPtr);
    }
    return dictPtr;
}

// Stores an updated dictionary back into its slot; returns the variable's
// new value or null.
Kiv_Obj *StoreDict(Interp *iPtr, Var *varPtr, int slot, Kiv_Obj *dictPtr, bool owned) {
    // For a plain variable, an unshared dictionary was changed where it lies and there is nothing
    // to store. Other variables are always set through KivPtrSetVar, even with the same value, so
    // that write traces run.
    if (IsDirect(varPtr)) {
        if (owned) {
            StoreDirect(varPtr, dictPtr);
        }
        return dictPtr;
    }
    // This reference keeps the dictionary alive while traces run, and dropping it frees a new
    // dictionary that was not stored. Traces may change the variable, so the result returned is
    // the one KivPtrSetVar gives.
    Kiv_IncrRefCount(dictPtr);
    Kiv_Obj *resultPtr = KivPtrSetVar(Public(iPtr), varPtr, nullptr, nullptr, nullptr, dictPtr,
            KIV_LEAVE_ERR_MSG, slot);
    Kiv_DecrRefCount(dictPtr);
    return resultPtr;
}

// An entry value ready for change in place: itself when only the
// dictionary holds it, else a copy (no reference yet).
inline Kiv_Obj *UnsharedEntry(Kiv_Obj *valuePtr) {
    return Kiv_IsShared(valuePtr) ? Kiv_DuplicateObj(valuePtr) : valuePtr;
}

// Records an entry changed by an operation that ended with code: a copy
// goes into the dictionary (or is freed after a failure), a value changed
// in place only invalidates the dictionary's string.
int FinishEntry(Kiv_Interp *interp, Kiv_Obj *dictPtr, Kiv_Obj *keyPtr, Kiv_Obj *oldPtr,
        Kiv_Obj *newPtr, int code) {
    // Differing pointers mean newPtr is a copy or a first value for the key, as oldPtr is null for
    // a missing key. It has no reference yet, so after a failure the increment and decrement pair
    // is what frees it.
    if (newPtr != oldPtr) {
        if (code == KIV_OK) {
            return Kiv_DictObjPut(interp, dictPtr, keyPtr, newPtr);
        }
        Kiv_IncrRefCount(newPtr);
        Kiv_DecrRefCount(newPtr);
        return code;
    }
    if (code == KIV_OK) {
        // The entry changed behind the dictionary's back, so a cached string would still show the
        // old entry. Putting a value through Kiv_DictObjPut isn't needed, as the dictionary
        // already holds this one.
        Kiv_InvalidateStringRep(dictPtr);
    }
    return code;
}

// A new value starts with a count of zero, so it takes one reference and gives it up again to be
// freed. A dictionary still held by its variable must not be passed as owned.
inline void DropIfOwned(Kiv_Obj *objPtr, bool owned) {
    if (owned) {
        Kiv_IncrRefCount(objPtr);
        Kiv_DecrRefCount(objPtr);
    }
}

}  // namespace

// Each operation runs in three steps: DictForUpdate supplies a dictionary that may be changed, the
// switch changes it, and StoreDict puts it back. On failure a new or copied dictionary is dropped
// and the variable is not written. The result has no reference added for the caller.
extern "C" Kiv_Obj *KivExecDictUpdate(Interp *iPtr, int opcode, int slot, long n,
        Kiv_Obj *const words[]) {
    Kiv_Interp *interp = Public(iPtr);
    Var *varPtr = LocalVar(iPtr, slot);
    bool owned;
    Kiv_Obj *dictPtr = DictForUpdate(iPtr, varPtr, slot, &owned);
    int code = KIV_OK;
    switch (opcode) {
    case INST_DICT_SET:
        // The value follows the keys: with n equal to 2, words[0] and words[1] are the key path
        // and words[2] is the value.
        code = Kiv_DictObjPutKeyList(interp, dictPtr, static_cast<int>(n), words, words[n]);
        break;
    case INST_DICT_UNSET:
        code = Kiv_DictObjRemoveKeyList(interp, dictPtr, static_cast<int>(n), words);
        break;
    case INST_DICT_INCR_IMM: {
        Kiv_Obj *valuePtr;
        code = Kiv_DictObjGet(interp, dictPtr, words[0], &valuePtr);
        if (code != KIV_OK) {
            break;
        }
        Kiv_Obj *incrPtr = Kiv_NewWideIntObj(n);
        Kiv_IncrRefCount(incrPtr);
        // A missing key counts as zero, so the increment itself becomes the value: with n equal to
        // 5, a missing key ends as 5 and an entry of 3 becomes 8. The reference held on incrPtr
        // keeps it alive through either path until the release below.
        if (valuePtr == nullptr) {
            code = Kiv_DictObjPut(interp, dictPtr, words[0], incrPtr);
        } else {
            Kiv_Obj *newPtr = UnsharedEntry(valuePtr);
            code = KivIncrObj(interp, newPtr, incrPtr);
            code = FinishEntry(interp, dictPtr, words[0], valuePtr, newPtr, code);
        }
        Kiv_DecrRefCount(incrPtr);
        break;
    }
    default: {
        // dictAppend and dictLappend: key, then the value.
        Kiv_Obj *valuePtr;
        code = Kiv_DictObjGet(interp, dictPtr, words[0], &valuePtr);
        if (code != KIV_OK) {
            break;
        }
        Kiv_Obj *newPtr;
        if (opcode == INST_DICT_LAPPEND) {
            // The entry is copied when shared, because the words being executed or another
            // variable may hold the same list. A missing key starts from an empty list, or from an
            // empty string in the append case below.
            newPtr = (valuePtr == nullptr) ? Kiv_NewListObj(0, nullptr) : UnsharedEntry(valuePtr);
            code = Kiv_ListObjAppendElement(interp, newPtr, words[1]);
        } else {
            newPtr = (valuePtr == nullptr) ? Kiv_NewObj() : UnsharedEntry(valuePtr);
            Kiv_AppendObjToObj(newPtr, words[1]);
        }
        code = FinishEntry(interp, dictPtr, words[0], valuePtr, newPtr, code);
        break;
    }
    }
    if (code != KIV_OK) {
        DropIfOwned(dictPtr, owned);
        return nullptr;
    }
    Kiv_Obj *resultPtr = StoreDict(iPtr, varPtr, slot, dictPtr, owned);
    if (resultPtr == nullptr) {
        return nullptr;
    }
    return resultPtr;
}

// ---------------------------------------------------------------------
// Dictionary iteration: the search lives in a value held by the slot
// ---------------------------------------------------------------------

namespace {

// Runs when the last reference to the iterator value goes, so clearing or overwriting the slot is
// enough to end a search. The search is closed before the dictionary reference in ptr2 is
// released, since it still works on that dictionary.
void FreeDictIterator(Kiv_Obj *objPtr) {
    auto *searchPtr = static_cast<Kiv_DictSearch *>(objPtr->intRep.twoPtrValue.ptr1);
    Kiv_DictObjDone(searchPtr);
    Kiv_Free(searchPtr);
    Kiv_DecrRefCount(static_cast<Kiv_Obj *>(objPtr->intRep.twoPtrValue.ptr2));
    objPtr->objType = nullptr;
}

// The address of this type is how SlotSearch recognises an iterator. It has no function to make a
// string, so the value must stay in its slot and not reach code that asks for its text.
const Kiv_ObjType dictIteratorType = {
    "dictIterator",
    FreeDictIterator,
    nullptr,
    nullptr,
    nullptr
};

// Reads the slot itself without following links, as the iterator is placed directly in a
// temporary. Null means no search is there, which KivExecDictNext treats as fatal and
// KivExecDictDone as nothing to do.
Kiv_DictSearch *SlotSearch(Interp *iPtr, int slot) {
    Var *varPtr = &iPtr->varFrame->compiledLocals[slot];
    Kiv_Obj *objPtr = varPtr->value.objPtr;
    if ((varPtr->varFlags & (VAR_ARRAY | VAR_LINK)) || objPtr == nullptr
            || objPtr->objType != &dictIteratorType) {
        return nullptr;
    }
    return static_cast<Kiv_DictSearch *>(objPtr->intRep.twoPtrValue.ptr1);
}

}  // namespace

// Starts a search and parks it in the slot, where KivExecDictNext advances it and KivExecDictDone
// ends it. The iterator is stored even when the dictionary is empty and *donePtr is set. On error
// the slot keeps its former value.
extern "C" int KivExecDictFirst(Interp *iPtr, int slot, Kiv_Obj *dictPtr,
        Kiv_Obj **keyPtrPtr, Kiv_Obj **valuePtrPtr, int *donePtr) {
    Var *varPtr = &iPtr->varFrame->compiledLocals[slot];
    if (varPtr->varFlags & (VAR_ARRAY | VAR_LINK)) {
        KivPanicNoReturn("mis-issued dictFirst!");
    }
    auto *searchPtr = static_cast<Kiv_DictSearch *>(Kiv_Alloc(sizeof(Kiv_DictSearch)));
    if (Kiv_DictObjFirst(Public(iPtr), dictPtr, searchPtr, keyPtrPtr, valuePtrPtr, donePtr)
            != KIV_OK) {
        Kiv_Free(searchPtr);
        return KIV_ERROR;
    }
    Kiv_Obj *iterPtr = KivNewObj();
    iterPtr->intRep.twoPtrValue.ptr1 = searchPtr;
    iterPtr->intRep.twoPtrValue.ptr2 = dictPtr;
    // The iterator holds its own reference, so the dictionary outlives the variable or expression
    // it came from for as long as the search is open.
    Kiv_IncrRefCount(dictPtr);
    iterPtr->objType = &dictIteratorType;
    // The slot takes the only reference to the iterator. An iterator left there by an earlier loop
    // is released by this store, which closes its search.
    StoreDirect(varPtr, iterPtr);
    return KIV_OK;
}

extern "C" void KivExecDictNext(Interp *iPtr, int slot, Kiv_Obj **keyPtrPtr,
        Kiv_Obj **valuePtrPtr, int *donePtr) {
    Kiv_DictSearch *searchPtr = SlotSearch(iPtr, slot);
    if (searchPtr == nullptr) {
        KivPanicNoReturn("mis-issued dictNext!");
    }
    Kiv_DictObjNext(searchPtr, keyPtrPtr, valuePtrPtr, donePtr);
}

extern "C" void KivExecDictDone(Interp *iPtr, int slot) {
    Var *varPtr = &iPtr->varFrame->compiledLocals[slot];
    if (SlotSearch(iPtr, slot) != nullptr) {
        Kiv_Obj *iterPtr = varPtr->value.objPtr;
        // The slot is emptied before the release, so it doesn't point at a freed value and a
        // second call finds nothing to end.
        varPtr->value.objPtr = nullptr;
        Kiv_DecrRefCount(iterPtr);
    }
}

// Copies the entries named by the key list into local variables before the body runs;
// KivExecDictUpdateEnd writes them back. Key i belongs to varIndices[i], which is why differing
// lengths are fatal. The dictionary variable must be set.
extern "C" int KivExecDictUpdateStart(Interp *iPtr, int slot, DictUpdateInfo *infoPtr,
        Kiv_Obj *keyListPtr) {
    Kiv_Interp *interp = Public(iPtr);
    int keyc;
    Kiv_Obj **keyv;
    if (Kiv_ListObjGetElements(interp, keyListPtr, &keyc, &keyv) != KIV_OK) {
        return KIV_ERROR;
    }
    if (keyc != infoPtr->length) {
        KivPanicNoReturn("dictUpdateStart argument length mismatch");
    }
    Var *varPtr = LocalVar(iPtr, slot);
    Kiv_Obj *dictPtr = IsDirect(varPtr) ? varPtr->value.objPtr
            : KivPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, KIV_LEAVE_ERR_MSG, slot);
    if (dictPtr == nullptr) {
        if (IsDirect(varPtr)) {
            // The direct path found no value but left no message, so the general read is made just
            // to report the unset variable.
            KivPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, KIV_LEAVE_ERR_MSG, slot);
        }
        return KIV_ERROR;
    }
    // Setting a target may replace the dictionary's variable, either because it is the same
    // variable or through a trace. This reference keeps the dictionary readable until the last key
    // is done.
    Kiv_IncrRefCount(dictPtr);
    int code = KIV_OK;
    for (int i = 0; i < keyc && code == KIV_OK; i++) {
        Kiv_Obj *valuePtr;
        code = Kiv_DictObjGet(interp, dictPtr, keyv[i], &valuePtr);
        if (code != KIV_OK) {
            break;
        }
        int target = infoPtr->varIndices[i];
        Var *targetPtr = LocalVar(iPtr, target);
        // A key the dictionary lacks leaves its variable unset, without complaint if it was unset
        // already. The body can thus tell a missing key from an empty value.
        if (valuePtr == nullptr) {
            KivPtrUnsetVar(interp, targetPtr, nullptr, nullptr, nullptr, 0, target);
        } else if (KivPtrSetVar(interp, targetPtr, nullptr, nullptr, nullptr, valuePtr,
                KIV_LEAVE_ERR_MSG, target) == nullptr) {
            code = KIV_ERROR;
        }
    }
    Kiv_DecrRefCount(dictPtr);
    return code;
}

// Writes the variables back under their keys. An unset variable, or one that became an array,
// removes its key. For keys a and b, unsetting a and setting b to 2 in the body leaves b as 2 and
// no a, with the other keys untouched.
extern "C" int KivExecDictUpdateEnd(Interp *iPtr, int slot, DictUpdateInfo *infoPtr,
        Kiv_Obj *keyListPtr) {
    Kiv_Interp *interp = Public(iPtr);
    int keyc;
    Kiv_Obj **keyv;
    if (Kiv_ListObjGetElements(interp, keyListPtr, &keyc, &keyv) != KIV_OK) {
        return KIV_ERROR;
    }
    Var *varPtr = LocalVar(iPtr, slot);
    Kiv_Obj *dictPtr = IsDirect(varPtr) ? varPtr->value.objPtr
            : KivPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, 0, slot);
    if (dictPtr == nullptr) {
        // The dictionary went away during the body: nothing to write back.
        return KIV_OK;
    }
    int size;
    // The size isn't used afterwards; the call checks that the body left a valid dictionary,
    // before anything is copied or changed.
    if (Kiv_DictObjSize(interp, dictPtr, &size) != KIV_OK) {
        return KIV_ERROR;
    }
    bool owned = Kiv_IsShared(dictPtr);
    if (owned) {
        dictPtr = Kiv_DuplicateObj(dictPtr);
    }
    for (int i = 0; i < keyc && i < infoPtr->length; i++) {
        Var *targetPtr = LocalVar(iPtr, infoPtr->varIndices[i]);
        Kiv_Obj *valuePtr = (KivIsVarScalar(targetPtr) && !KivIsVarUndefined(targetPtr))
                ? targetPtr->value.objPtr : nullptr;
        if (valuePtr == nullptr) {
            Kiv_DictObjRemove(interp, dictPtr, keyv[i]);
        } else if (valuePtr == dictPtr) {
            // A key whose variable holds the dictionary itself.
            Kiv_DictObjPut(interp, dictPtr, keyv[i], Kiv_DuplicateObj(valuePtr));
        } else {
            Kiv_DictObjPut(interp, dictPtr, keyv[i], valuePtr);
        }
    }
    if (StoreDict(iPtr, varPtr, slot, dictPtr, owned) == nullptr) {
        return KIV_ERROR;
    }
    return KIV_OK;
}

// ---------------------------------------------------------------------
// foreach
// ---------------------------------------------------------------------

extern "C" void KivExecForeachReset(Interp *iPtr, ForeachInfo *infoPtr) {
    // The counter starts at -1 because KivExecForeachStep adds one before use, making the first
    // iteration 0.
    Var *varPtr = &iPtr->varFrame->compiledLocals[infoPtr->loopCtTemp];
    Kiv_Obj *counterPtr = Kiv_NewWideIntObj(-1);
    StoreDirect(varPtr, counterPtr);
}

extern "C" int KivExecForeachStep(Interp *iPtr, ForeachInfo *infoPtr, int *morePtr) {
    Kiv_Interp *interp = Public(iPtr);
    Var *locals = iPtr->varFrame->compiledLocals;
    Var *counterVarPtr = &locals[infoPtr->loopCtTemp];
    Kiv_Obj *counterPtr = counterVarPtr->value.objPtr;
    Kiv_WideInt iteration = counterPtr->intRep.wideValue + 1;
    // A counter held only by its slot is bumped in place, which spares an allocation on each
    // iteration. Its cached string, if there is one, must go, as it would show the old number.
    // Otherwise a new value replaces it and other holders keep theirs.
    if (counterPtr->refCount == 1 && counterPtr->objType == &kivIntType) {
        counterPtr->intRep.wideValue = iteration;
        if (counterPtr->bytes != nullptr) {
            Kiv_InvalidateStringRep(counterPtr);
        }
    } else {
        StoreDirect(counterVarPtr, Kiv_NewWideIntObj(iteration));
    }

    bool more = false;
    for (int l = 0; l < infoPtr->numLists && !more; l++) {
        Kiv_Obj *listPtr = locals[infoPtr->firstValueTemp + l].value.objPtr;
        int length;
        if (Kiv_ListObjLength(interp, listPtr, &length) != KIV_OK) {
            return KIV_ERROR;
        }
        // The loop goes on while one list still has an unused element. With 2 variables and 5
        // elements, iterations 0, 1 and 2 start at 0, 2 and 4, all below 5; iteration 3 would
        // start at 6, so this list asks for no more.
        if (iteration * infoPtr->varLists[l]->numVars < length) {
            more = true;
        }
    }
    *morePtr = more;
    if (!more) {
        return KIV_OK;
    }

    for (int l = 0; l < infoPtr->numLists; l++) {
        ForeachVarList *varListPtr = infoPtr->varLists[l];
        Var *listVarPtr = &locals[infoPtr->firstValueTemp + l];
        // A private copy keeps the elements in place whatever the loop
        // variables' traces do to the original value.
        Kiv_Obj *listPtr = KivListObjCopy(nullptr, listVarPtr->value.objPtr);
        // This reference is released both after the variables are set and on the error return, so
        // a new exit from the inner loop must release it too.
        Kiv_IncrRefCount(listPtr);
        int objc;
        Kiv_Obj **objv;
        Kiv_ListObjGetElements(nullptr, listPtr, &objc, &objv);
        Kiv_WideInt index = iteration * varListPtr->numVars;
        for (int j = 0; j < varListPtr->numVars; j++, index++) {
            // Lists that run out before the others give empty values. In the case of 5 elements
            // and 2 variables, the last iteration reads index 4 and finds 5 past the end.
            Kiv_Obj *valuePtr = (index < objc) ? objv[index] : iPtr->sharedEmptyValue;
            int slot = varListPtr->varIndexes[j];
            Var *varPtr = LocalVar(iPtr, slot);
            // Plain variables take the value without running anything. Traced ones, and ones that
            // are arrays, go through KivPtrSetVar, which can fail and end the loop.
            if (IsDirect(varPtr)) {
                StoreDirect(varPtr, valuePtr);
            } else if (KivPtrSetVar(interp, varPtr, nullptr, nullptr, nullptr, valuePtr,
                    KIV_LEAVE_ERR_MSG, slot) == nullptr) {
                // Same error-information line as the uncompiled command.
                Kiv_Obj *namePtr = KivExecLocalName(iPtr, slot);
                std::string text = std::string("\n    (setting ")
                        + (infoPtr->collect ? "lmap" : "foreach") + " loop variable \""
                        + (namePtr != nullptr ? Kiv_GetString(namePtr) : "") + "\")";
                Kiv_AddObjErrorInfo(interp, text.data(), static_cast<int>(text.size()));
                Kiv_DecrRefCount(listPtr);
                return KIV_ERROR;
            }
        }
        Kiv_DecrRefCount(listPtr);
    }
    return KIV_OK;
}
