// The variable core: the variable record and its tables, name parsing and
// lookup (compiled locals, frame locals, namespace variables), reading,
// writing, increment and unsetting, links, variable traces, array search
// records, and the public access calls.  The variable commands are in
// kivVarCmds.cc, the array ensemble in kivArrayCmd.cc, the built-in
// special variables in kivVarTrace.cc.

#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivNsInt.h"
#include "kivProcInt.h"
#include "kivVarInt.h"

#include <cstddef>
#include <cstdlib>
#include <initializer_list>

namespace {


// ------------------------------------------------------------------------
// Variable tables
// ------------------------------------------------------------------------

inline Var *VarFromEntry(Kiv_HashEntry *hPtr) {
    // The hash entry is a member of VarInHash, so stepping back by its offset gives the start of
    // the record. Reading that start as a Var relies on the var member coming first in VarInHash.
    // An entry from a table of another key type has no such record around it, so the pointer made
    // here would be meaningless.
    return reinterpret_cast<Var *>(reinterpret_cast<char *>(hPtr) - offsetof(VarInHash, entry));
}




// Called by the hash table when a new key is created. It allocates the variable together with its
// entry, so the address of the variable stays the same for as long as the record lives, and links
// and trace lists can refer to it.
Kiv_HashEntry *AllocVarEntry(Kiv_HashTable *, void *keyPtr) {
    Kiv_Obj *objPtr = static_cast<Kiv_Obj *>(keyPtr);
    auto *vPtr = static_cast<VarInHash *>(Kiv_Alloc(sizeof(VarInHash)));
    vPtr->var.varFlags = VAR_IN_HASHTABLE;
    vPtr->var.value.objPtr = nullptr;
    // The first count belongs to the table itself. Links and running operations add theirs on top,
    // so a live variable with a count of 1 is referred to by its table alone; KivCleanupVar tests
    // for exactly that.
    vPtr->refCount = 1;
    vPtr->entry.key.objPtr = objPtr;
    // The entry shares the caller's name object instead of copying its text. This reference is
    // given back at the end of FreeVarEntry.
    Kiv_IncrRefCount(objPtr);
    return &vPtr->entry;
}

// The table lets go of a variable: the record goes with it unless links
// or running operations still refer to it; then it stays, dead and
// undefined, until the last of them lets go.
void FreeVarEntry(Kiv_HashEntry *hPtr) {
    Var *varPtr = VarFromEntry(hPtr);
    // The key is fetched first because both branches below lose it: one frees the record that
    // holds the entry, the other clears the field.
    Kiv_Obj *keyPtr = hPtr->key.objPtr;
    if (KivIsVarUndefined(varPtr) && !(varPtr->varFlags & VAR_ALL_TRACES)
            && KivVarRefCount(varPtr) == 1) {
        Kiv_Free(KivVarInHash(varPtr));
    } else {
        // Just a scalar's value is released here. An array's element table or a link's target is
        // forgotten when the flag bits are cleared below, so whoever deletes an entry must have
        // released those before, as UnsetVarStruct does.
        if (KivIsVarScalar(varPtr) && varPtr->value.objPtr != nullptr) {
            Kiv_DecrRefCount(varPtr->value.objPtr);
        }
        varPtr->varFlags = (varPtr->varFlags & ~(VAR_ARRAY | VAR_LINK)) | VAR_DEAD_HASH;
        varPtr->value.objPtr = nullptr;
        // The table's own count goes. With two links on the variable the count drops from 3 to 2,
        // and the dead record is freed by KivCleanupVar once the links have let go and it reaches
        // 0.
        KivVarRefCount(varPtr)--;
        hPtr->key.objPtr = nullptr;
        hPtr->table = nullptr;
    }
    Kiv_DecrRefCount(keyPtr);
}

// Besides supplying the hash, compare, allocate and free procedures, the address of this record
// marks a table as a variable table. NsVarTable and KivDeleteVars compare keyTypeRec with it
// before they treat entries as variables.
const Kiv_HashKeyType varHashKeyType = {
    KIV_HASH_KEY_TYPE_VERSION, 0, KivHashObjKey, KivCompareObjKeys, AllocVarEntry, FreeVarEntry
};

// A namespace's table, set up here if its owner left it a plain table.
inline VarHashTable *NsVarTable(Namespace *nsPtr) {
    VarHashTable *tablePtr = &nsPtr->variables;
    if (__builtin_expect(tablePtr->keyTypeRec != &varHashKeyType, 0)) {
        // Only an empty plain table can be turned into a variable table. Entries already in it
        // would not be embedded in VarInHash records, and VarFromEntry would compute wrong
        // addresses for them, so a filled one stops the program.
        if (tablePtr->entryCount == 0) {
            KivInitVarHashTable(tablePtr, nsPtr);
        } else {
            KivPanicNoReturn("variable table of namespace \"%s\" is not a variable table",
                    nsPtr->qualifiedName);
        }
    }
    return tablePtr;
}



// Gives null for a frame without a name cache and for any index outside it. Callers rely on this
// when they pass -1 to say that no compiled slot is involved.
inline Kiv_Obj *LocalName(CallFrame *framePtr, int index) {
    if (framePtr->localCachePtr == nullptr || index < 0 || index >= framePtr->localCachePtr->numVars) {
        return nullptr;
    }
    return framePtr->localCachePtr->varNames[index];
}

// The name of a variable in error codes: namePtr, or the name of compiled
// slot index of the current frame.
const char *LookupName(Interp *iPtr, Kiv_Obj *namePtr, int index) {
    return Kiv_GetString(namePtr != nullptr ? namePtr : LocalName(iPtr->varFrame, index));
}




// ------------------------------------------------------------------------
// Cached name forms
// ------------------------------------------------------------------------

void FreeLocalVarName(Kiv_Obj *objPtr) {
    // A null pointer means that the value is itself the slot's name object. No reference is stored
    // in that case, as a value counting itself would never reach zero.
    auto *namePtr = static_cast<Kiv_Obj *>(objPtr->intRep.ptrAndLongRep.ptr);
    if (namePtr != nullptr) {
        Kiv_DecrRefCount(namePtr);
    }
    objPtr->objType = nullptr;
}

void DupLocalVarName(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr) {
    auto *namePtr = static_cast<Kiv_Obj *>(srcPtr->intRep.ptrAndLongRep.ptr);
    if (namePtr == nullptr) {
        // The source stands for its own name, but the duplicate is a different object. It has to
        // point at the source explicitly, since the lookup compares name objects by address and
        // not by text.
        namePtr = srcPtr;
    }
    dupPtr->intRep.ptrAndLongRep.ptr = namePtr;
    Kiv_IncrRefCount(namePtr);
    dupPtr->intRep.ptrAndLongRep.value = srcPtr->intRep.ptrAndLongRep.value;
    dupPtr->objType = srcPtr->objType;
}

void FreeParsedVarName(Kiv_Obj *objPtr) {
    auto *arrayPtr = static_cast<Kiv_Obj *>(objPtr->intRep.twoPtrValue.ptr1);
    auto *elemPtr = static_cast<Kiv_Obj *>(objPtr->intRep.twoPtrValue.ptr2);
    // The two pointers are either both set or both null. Null means that the name was examined and
    // has no element part, so there is nothing to release.
    if (arrayPtr != nullptr) {
        Kiv_DecrRefCount(arrayPtr);
        Kiv_DecrRefCount(elemPtr);
    }
    objPtr->objType = nullptr;
}

void DupParsedVarName(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr) {
    auto *arrayPtr = static_cast<Kiv_Obj *>(srcPtr->intRep.twoPtrValue.ptr1);
    auto *elemPtr = static_cast<Kiv_Obj *>(srcPtr->intRep.twoPtrValue.ptr2);
    if (arrayPtr != nullptr) {
        Kiv_IncrRefCount(arrayPtr);
        Kiv_IncrRefCount(elemPtr);
    }
    dupPtr->intRep.twoPtrValue.ptr1 = arrayPtr;
    dupPtr->intRep.twoPtrValue.ptr2 = elemPtr;
    dupPtr->objType = srcPtr->objType;
}

// Both setters below force the string form to exist before they install a cached form, so there
// should be no need to rebuild the text from it. A call here means that some code dropped the
// string of a name value.
void PanicUpdateString(Kiv_Obj *objPtr) {
    KivPanicNoReturn("%s of type %s should not be called", "updateStringProc",
            objPtr->objType->name);
}

int PanicSetFromAnyLocal(Kiv_Interp *, Kiv_Obj *) {
    KivPanicNoReturn("%s of type %s should not be called", "setFromAnyProc", "localVarName");
}

int PanicSetFromAnyParsed(Kiv_Interp *, Kiv_Obj *) {
    KivPanicNoReturn("%s of type %s should not be called", "setFromAnyProc", "parsedVarName");
}

// Never registered: only this module converts values to them.
const Kiv_ObjType localVarNameType = {
    "localVarName", FreeLocalVarName, DupLocalVarName, PanicUpdateString, PanicSetFromAnyLocal
};
const Kiv_ObjType parsedVarNameType = {
    "parsedVarName", FreeParsedVarName, DupParsedVarName, PanicUpdateString, PanicSetFromAnyParsed
};

// Name values always keep their string form; the cached forms only add
// to it.
void SetLocalVarName(Kiv_Obj *objPtr, Kiv_Obj *frameNamePtr, int index) {
    // The order matters: the text may have to be generated from the present internal form, so it
    // must exist before that form is freed on the next line.
    Kiv_GetString(objPtr);
    KivFreeIntRep(objPtr);
    // When the value is the frame's own name object, null is stored in place of a pointer to
    // itself. This avoids a reference cycle, and the lookup reads null as "this very object".
    Kiv_Obj *cached = (frameNamePtr == objPtr) ? nullptr : frameNamePtr;
    if (cached != nullptr) {
        Kiv_IncrRefCount(cached);
    }
    objPtr->intRep.ptrAndLongRep.ptr = cached;
    objPtr->intRep.ptrAndLongRep.value = static_cast<unsigned long>(index);
    objPtr->objType = &localVarNameType;
}

// With an array name and an element, the value takes a reference on both, so freshly made parts
// with a count of 0 become owned by the name. With two nulls it just records that the name needs
// no splitting.
void SetParsedVarName(Kiv_Obj *objPtr, Kiv_Obj *arrayNamePtr, Kiv_Obj *elemPtr) {
    Kiv_GetString(objPtr);
    KivFreeIntRep(objPtr);
    if (arrayNamePtr != nullptr) {
        Kiv_IncrRefCount(arrayNamePtr);
        Kiv_IncrRefCount(elemPtr);
    }
    objPtr->intRep.twoPtrValue.ptr1 = arrayNamePtr;
    objPtr->intRep.twoPtrValue.ptr2 = elemPtr;
    objPtr->objType = &parsedVarNameType;
}

// ------------------------------------------------------------------------
// Messages
// ------------------------------------------------------------------------

// "can't OPERATION "PART1(PART2)": REASON" as the error.
void VarErrMsgText(Kiv_Interp *interp, const char *part1, const char *part2,
        const char *operation, const char *reason, std::initializer_list<const char *> errorCode) {
    // The test is for null and not for empty text, because an empty element name is valid.
    // Operation "read" with parts "a" and "b" gives: can't read "a(b)", then the reason. With an
    // empty part2 the name is shown as "a()".
    bool element = (part2 != nullptr);
    KivSetError(interp, {"can't ", operation, " \"", part1, element ? "(" : "",
            element ? part2 : "", element ? ")" : "", "\": ", reason}, errorCode);
}


// ------------------------------------------------------------------------
// Saved interpreter state around trace calls
// ------------------------------------------------------------------------

struct SavedState {
    // These five pointers are references held by the record. Each SaveState must be matched by
    // exactly one DiscardState or RestoreState, as both release or hand over the references and
    // free the record.
    Kiv_Obj *result;
    Kiv_Obj *errorInfo;
    Kiv_Obj *errorCode;
    Kiv_Obj *returnOptions;
    Kiv_Obj *errorStack;
    int flags;
    int returnLevel;
    int returnCode;
    int errorLine;
    int errorStackNeedsReset;
};

// Only these bits of the interpreter flags are saved and put back. Other bits that change while
// traces run keep their new state.
constexpr int kSavedFlags = KIV_INTERP_ERR_ALREADY_LOGGED | KIV_INTERP_ERR_LEGACY_COPY;



// Captures the result and the error state, so that a trace procedure can evaluate scripts without
// disturbing what the traced command had built up so far. The interpreter's own fields are left as
// they are.
SavedState *SaveState(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    auto *statePtr = static_cast<SavedState *>(Kiv_Alloc(sizeof(SavedState)));
    statePtr->result = KivHeldObj(Kiv_GetObjResult(interp));
    statePtr->errorInfo = KivHeldObj(iPtr->errorInfo);
    statePtr->errorCode = KivHeldObj(iPtr->errorCode);
    statePtr->returnOptions = KivHeldObj(iPtr->pendingReturnOptions);
    statePtr->errorStack = KivHeldObj(iPtr->errorStack);
    statePtr->flags = iPtr->interpFlags & kSavedFlags;
    statePtr->returnLevel = iPtr->pendingReturnLevel;
    statePtr->returnCode = iPtr->pendingReturnCode;
    statePtr->errorLine = iPtr->errorLine;
    statePtr->errorStackNeedsReset = iPtr->errorStackNeedsReset;
    return statePtr;
}

// Used when a trace has failed and its error is to replace the earlier state. The references are
// dropped without touching the interpreter.
void DiscardState(SavedState *statePtr) {
    KivDropObj(statePtr->result);
    KivDropObj(statePtr->errorInfo);
    KivDropObj(statePtr->errorCode);
    KivDropObj(statePtr->returnOptions);
    KivDropObj(statePtr->errorStack);
    Kiv_Free(statePtr);
}

// Moves a held reference into a slot without counting it again. The new value is stored before the
// old one is released, so the slot does not point at a freed object at any moment.
inline void Replace(Kiv_Obj **slotPtr, Kiv_Obj *objPtr) {
    Kiv_Obj *oldPtr = *slotPtr;
    *slotPtr = objPtr;
    KivDropObj(oldPtr);
}

void RestoreState(Kiv_Interp *interp, SavedState *statePtr) {
    Interp *iPtr = KivInterp(interp);
    iPtr->interpFlags = (iPtr->interpFlags & ~kSavedFlags) | statePtr->flags;
    iPtr->pendingReturnLevel = statePtr->returnLevel;
    iPtr->pendingReturnCode = statePtr->returnCode;
    iPtr->errorLine = statePtr->errorLine;
    iPtr->errorStackNeedsReset = statePtr->errorStackNeedsReset;
    Replace(&iPtr->errorInfo, statePtr->errorInfo);
    Replace(&iPtr->errorCode, statePtr->errorCode);
    Replace(&iPtr->pendingReturnOptions, statePtr->returnOptions);
    // A state saved without an error stack leaves the present one in place instead of storing null
    // over it.
    if (statePtr->errorStack != nullptr) {
        Replace(&iPtr->errorStack, statePtr->errorStack);
    }
    // The result is installed while the saved reference still keeps it alive, and that reference
    // is dropped afterwards. The other saved values are moved by Replace and need no drop.
    Kiv_SetObjResult(interp, statePtr->result);
    KivDropObj(statePtr->result);
    Kiv_Free(statePtr);
}

// ------------------------------------------------------------------------
// Trace records
// ------------------------------------------------------------------------

// Releases every trace record of a variable (without calling them) and
// clears its trace bits; loops running over them stop.
void ReleaseTraces(Interp *iPtr, Var *varPtr, Var *listOwnerPtr) {
    // The records are looked up under listOwnerPtr while the bits are cleared on varPtr. Every
    // call in this module passes the same variable for both.
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&iPtr->variableTraces, listOwnerPtr);
    if (hPtr != nullptr) {
        auto *tracePtr = static_cast<VarTrace *>(Kiv_GetHashValue(hPtr));
        Kiv_DeleteHashEntry(hPtr);
        while (tracePtr != nullptr) {
            VarTrace *nextPtr = tracePtr->nextPtr;
            // A record may belong to a trace procedure that is running at this moment and is
            // protected by Kiv_Preserve, so it is freed through Kiv_EventuallyFree. The next
            // pointer is read first because the record may be gone right after this call.
            Kiv_EventuallyFree(tracePtr, KIV_DYNAMIC);
            tracePtr = nextPtr;
        }
    }
    for (ActiveVarTrace *activePtr = iPtr->runningVarTraces; activePtr != nullptr;
            activePtr = activePtr->nextPtr) {
        // KivCallVarTraces takes its next record from this field after each procedure returns.
        // Clearing it ends that loop before it can step onto a released record.
        if (activePtr->varPtr == varPtr || activePtr->varPtr == listOwnerPtr) {
            activePtr->nextTracePtr = nullptr;
        }
    }
    varPtr->varFlags &= ~VAR_ALL_TRACES;
}

void DisposeTraceResult(int flags, char *result) {
    // A trace's flags say who owns the text it returned. A dynamic one is freed, and an object one
    // is really a Kiv_Obj cast to char * whose reference is dropped. With neither flag the text
    // still belongs to the trace procedure and is left alone.
    if (flags & KIV_TRACE_RESULT_DYNAMIC) {
        Kiv_Free(result);
    } else if (flags & KIV_TRACE_RESULT_OBJECT) {
        Kiv_DecrRefCount(reinterpret_cast<Kiv_Obj *>(result));
    }
}

// ------------------------------------------------------------------------
// Array searches
// ------------------------------------------------------------------------



void DeleteSearches(Interp *iPtr, Var *arrayVarPtr) {
    // The flag spares a hash lookup for arrays without searches. It has to stay in step with the
    // arraySearches table, which is why it is cleared at the end, after the entry has gone.
    if (!(arrayVarPtr->varFlags & VAR_SEARCH_ACTIVE)) {
        return;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&iPtr->arraySearches, arrayVarPtr);
    if (hPtr != nullptr) {
        auto *searchPtr = static_cast<KivArraySearch *>(Kiv_GetHashValue(hPtr));
        while (searchPtr != nullptr) {
            KivArraySearch *nextPtr = searchPtr->nextPtr;
            KivFreeArraySearch(searchPtr);
            searchPtr = nextPtr;
        }
        Kiv_DeleteHashEntry(hPtr);
    }
    arrayVarPtr->varFlags &= ~VAR_SEARCH_ACTIVE;
}

// ------------------------------------------------------------------------
// Lookup
// ------------------------------------------------------------------------

// The variable resolvers: the context namespace's, then the interpreter's
// schemes newest first; anything but KIV_CONTINUE is final (KIV_OK with
// the variable, else no variable).
int ResolveVar(Kiv_Interp *interp, const char *name, Namespace *cxtNsPtr, int flags,
        Var **varPtrPtr) {
    Interp *iPtr = KivInterp(interp);
    // The common case without resolvers returns before varPtrPtr is written. Callers may therefore
    // read the variable only when the result is something other than KIV_CONTINUE.
    if (cxtNsPtr->variableResolver == nullptr && iPtr->resolverPtr == nullptr) {
        return KIV_CONTINUE;
    }
    Kiv_Var var = nullptr;
    int result = KIV_CONTINUE;
    if (cxtNsPtr->variableResolver != nullptr) {
        result = cxtNsPtr->variableResolver(interp, name,
                reinterpret_cast<Kiv_Namespace *>(cxtNsPtr), flags, &var);
    }
    for (ResolverScheme *resPtr = iPtr->resolverPtr; result == KIV_CONTINUE && resPtr != nullptr;
            resPtr = resPtr->nextPtr) {
        if (resPtr->varResProc != nullptr) {
            result = resPtr->varResProc(interp, name,
                    reinterpret_cast<Kiv_Namespace *>(cxtNsPtr), flags, &var);
        }
    }
    *varPtrPtr = (result == KIV_OK) ? reinterpret_cast<Var *>(var) : nullptr;
    return result;
}

Var *ObjFindNamespaceVar(Kiv_Interp *interp, Kiv_Obj *namePtr, Namespace *cxtNsPtr, int flags) {
    Interp *iPtr = KivInterp(interp);
    // KIV_GLOBAL_ONLY overrides any context passed in, and a null context stands for the current
    // namespace.
    if (flags & KIV_GLOBAL_ONLY) {
        cxtNsPtr = iPtr->globalNs;
    } else if (cxtNsPtr == nullptr) {
        cxtNsPtr = KivGetCurrentNs(iPtr);
    }
    int length;
    const char *name = Kiv_GetStringFromObj(namePtr, &length);

    if (!(flags & KIV_AVOID_RESOLVERS)) {
        Var *resolvedPtr;
        // A resolver's final answer is returned as it is. When that is "no variable", the function
        // returns null without writing the message at the end, even with KIV_LEAVE_ERR_MSG.
        if (ResolveVar(interp, name, cxtNsPtr, flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY),
                &resolvedPtr) != KIV_CONTINUE) {
            return resolvedPtr;
        }
    }

    Var *varPtr = nullptr;
    // One colon is enough to leave the quick path. A name such as "a:b" is not qualified, but it
    // goes through the full parse as well, which finds the right tail for it.
    if (std::memchr(name, ':', static_cast<size_t>(length)) == nullptr) {
        // A simple name: the context, then the global namespace.
        varPtr = KivVarHashFindVar(NsVarTable(cxtNsPtr), namePtr);
        // The global namespace is the second choice. It is skipped when the caller restricts the
        // search to one namespace, or when the context was the global one already.
        if (varPtr == nullptr && !(flags & KIV_NAMESPACE_ONLY) && cxtNsPtr != iPtr->globalNs) {
            varPtr = KivVarHashFindVar(NsVarTable(iPtr->globalNs), namePtr);
        }
    } else {
        // The parse can give two candidate namespaces. They are searched in order below and the
        // first one that has the tail wins; either may be null.
        Namespace *nsPtr[2], *actualCxtPtr;
        const char *simpleName;
        KivGetNamespaceForQualName(interp, name, cxtNsPtr, flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY),
                &nsPtr[0], &nsPtr[1], &actualCxtPtr, &simpleName);
        if (simpleName != nullptr) {
            // The tail as a key without copying it: a value on the stack
            // whose string points into the name (lookups never keep it).
            Kiv_Obj tail;
            // The count of 1 keeps a balanced increment and decrement during the lookup from
            // reaching zero, which would try to free an object that lives on the stack. The null
            // type below says that there is no internal form to look at.
            tail.refCount = 1;
            tail.bytes = const_cast<char *>(simpleName);
            tail.length = static_cast<int>(std::strlen(simpleName));
            tail.objType = nullptr;
            // When the parse returned the whole name as its tail, the caller's own object serves
            // as the key.
            Kiv_Obj *simplePtr = (simpleName == name) ? namePtr : &tail;
            for (int search = 0; search < 2 && varPtr == nullptr; search++) {
                if (nsPtr[search] != nullptr) {
                    varPtr = KivVarHashFindVar(NsVarTable(nsPtr[search]), simplePtr);
                }
            }
        }
    }
    if (varPtr == nullptr && (flags & KIV_LEAVE_ERR_MSG)) {
        Kiv_ResetResult(interp);
        KivSetError(interp, {"unknown variable \"", name, "\""},
                {"KIV", "LOOKUP", "VARIABLE", name});
    }
    return varPtr;
}

// True when the counted name contains "::".
inline bool HasSeparator(const char *name, int length) {
    // Jumps from colon to colon instead of testing each byte. For "a:b::c" the first stop is index
    // 1, where "b" follows, so the scan goes on from index 2; it stops again at index 3, where a
    // colon follows, and the answer is true. A single colon at the very end does not count.
    const char *end = name + length;
    for (const char *p = name; p < end; p++) {
        p = static_cast<const char *>(std::memchr(p, ':', static_cast<size_t>(end - p)));
        if (p == nullptr) {
            return false;
        }
        if (p + 1 < end && p[1] == ':') {
            return true;
        }
    }
    return false;
}


}  // namespace

// ------------------------------------------------------------------------
// Helpers shared with the other variable modules
// ------------------------------------------------------------------------

extern "C" VarHashTable *KivNsVarTable(Namespace *nsPtr) {
    return NsVarTable(nsPtr);
}

// The namespace a table variable belongs to (null for procedure locals,
// compiled locals and dead variables).
extern "C" Namespace *KivVarNamespace(Var *varPtr) {
    // The table pointer of a dead variable is null, so the test for dead must come before the read
    // below. For an array element the result is the namespace of its array, because
    // KivLookupArrayElement passes that on to the element table.
    if (!KivIsVarInHash(varPtr) || KivVarIsDead(varPtr)) {
        return nullptr;
    }
    return static_cast<VarHashTable *>(KivVarInHash(varPtr)->entry.table)->nsPtr;
}

extern "C" Var *KivFirstVar(VarHashTable *tablePtr, Kiv_HashSearch *searchPtr) {
    Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(tablePtr, searchPtr);
    return hPtr ? VarFromEntry(hPtr) : nullptr;
}

extern "C" Var *KivNextVar(Kiv_HashSearch *searchPtr) {
    Kiv_HashEntry *hPtr = Kiv_NextHashEntry(searchPtr);
    return hPtr ? VarFromEntry(hPtr) : nullptr;
}

// The cleanup rule: an undefined, untraced table variable that nothing
// but its table refers to goes away; likewise its array.
extern "C" void KivCleanupVar(Var *varPtr, Var *arrayPtr) {
    // A live variable has one count from its table and a dead one has none, hence the expected 1
    // or 0. Compiled locals are left alone, since they are not in a hash table. After this call
    // varPtr may be freed, so callers must not use it unless they hold it or know that it is
    // defined.
    if (KivIsVarUndefined(varPtr) && KivIsVarInHash(varPtr)
            && !(varPtr->varFlags & VAR_ALL_TRACES)
            && KivVarRefCount(varPtr) == (KivVarIsDead(varPtr) ? 0 : 1)) {
        if (KivVarRefCount(varPtr) == 0) {
            Kiv_Free(KivVarInHash(varPtr));
        } else {
            // Deleting the entry runs FreeVarEntry, which frees the record because the same
            // conditions hold there. A dead variable has no entry any more and is freed directly
            // above.
            Kiv_DeleteHashEntry(&KivVarInHash(varPtr)->entry);
        }
    }
    if (arrayPtr != nullptr && KivIsVarUndefined(arrayPtr) && KivIsVarInHash(arrayPtr)
            && !(arrayPtr->varFlags & VAR_ALL_TRACES)
            && KivVarRefCount(arrayPtr) == (KivVarIsDead(arrayPtr) ? 0 : 1)) {
        if (KivVarRefCount(arrayPtr) == 0) {
            Kiv_Free(KivVarInHash(arrayPtr));
        } else {
            Kiv_DeleteHashEntry(&KivVarInHash(arrayPtr)->entry);
        }
    }
}

// Writes the standard "can't ..." error. A null part1Ptr means a compiled local, whose name is
// taken from slot index of the current frame; if there is no such name, empty text is shown.
void KivVarErrMsg(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        const char *operation, const char *reason, int index,
        std::initializer_list<const char *> errorCode) {
    if (part1Ptr == nullptr) {
        part1Ptr = LocalName(KivInterp(interp)->varFrame, index);
    }
    VarErrMsgText(interp, part1Ptr ? Kiv_GetString(part1Ptr) : "",
            part2Ptr ? Kiv_GetString(part2Ptr) : nullptr, operation, reason, errorCode);
}

// Puts the record at the head of the variable's list, so the newest trace runs first. The list
// takes ownership: the record must come from Kiv_Alloc, because it is later released as dynamic
// memory.
extern "C" void KivAddVarTrace(Interp *iPtr, Var *varPtr, VarTrace *tracePtr) {
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&iPtr->variableTraces, varPtr, &isNew);
    tracePtr->nextPtr = isNew ? nullptr : static_cast<VarTrace *>(Kiv_GetHashValue(hPtr));
    Kiv_SetHashValue(hPtr, tracePtr);
    // The variable carries the union of the bits of its traces. Reads and writes test these bits
    // alone and look up the list only when one is set.
    varPtr->varFlags |= tracePtr->flags & VAR_ALL_TRACES;
}

// Links myName (in the current frame) to otherName looked up in framePtr
// (the global frame when null; the current context with
// KIV_NAMESPACE_ONLY in otherFlags).
extern "C" int KivObjMakeUpvar(Kiv_Interp *interp, CallFrame *framePtr, Kiv_Obj *otherP1Ptr,
        Kiv_Obj *otherP2Ptr, int otherFlags, Kiv_Obj *myNamePtr, int myFlags, int index) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *varFramePtr = iPtr->varFrame;
    if (framePtr == nullptr) {
        framePtr = iPtr->rootFrame;
    }
    // The lookup works on the current frame, so the target's frame is made current for its
    // duration. For a namespace lookup the frame stays, since its namespace is the context wanted.
    if (!(otherFlags & KIV_NAMESPACE_ONLY)) {
        iPtr->varFrame = framePtr;
    }
    Var *arrayPtr;
    Var *otherPtr = KivObjLookupVarEx(interp, otherP1Ptr, otherP2Ptr,
            otherFlags | KIV_LEAVE_ERR_MSG, "access", 1, 1, &arrayPtr);
    // Restored before the result is tested, so that the error return leaves the right frame
    // current too.
    iPtr->varFrame = varFramePtr;
    if (otherPtr == nullptr) {
        return KIV_ERROR;
    }
    if (index < 0) {
        // For an element the array decides, and for anything else the variable itself. A target
        // counts as lasting only if it sits in a namespace's table.
        const bool inNamespace = (arrayPtr != nullptr)
                ? (KivIsVarInHash(arrayPtr) && KivVarNamespace(arrayPtr) != nullptr)
                : (KivIsVarInHash(otherPtr) && KivVarNamespace(otherPtr) != nullptr);
        // The link would be a namespace variable if the flags ask for it, if the current frame has
        // no locals, or if the name contains "::". Such a variable outlives the procedure call, so
        // a link from it to a procedure local would be left pointing at storage that is gone.
        if (!inNamespace && ((myFlags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY))
                || !KivHasLocalVars(varFramePtr)
                || std::strstr(Kiv_GetString(myNamePtr), "::") != nullptr)) {
            KivSetError(interp, {"bad variable name \"", Kiv_GetString(myNamePtr),
                    "\": upvar won't create namespace variable that refers to procedure variable"},
                    {"KIV", "UPVAR", "INVERTED"});
            // The lookup above may have created the target just for this link. Without the link
            // nothing needs it, so an undefined one is removed again.
            if (KivIsVarUndefined(otherPtr)) {
                KivCleanupVar(otherPtr, arrayPtr);
            }
            return KIV_ERROR;
        }
    }
    int result = KivPtrObjMakeUpvar(interp, otherPtr, myNamePtr, myFlags, index);
    if (result != KIV_OK && KivIsVarUndefined(otherPtr)) {
        KivCleanupVar(otherPtr, arrayPtr);
    }
    return result;
}

// ------------------------------------------------------------------------
// Tables (shared)
// ------------------------------------------------------------------------

extern "C" void KivInitVarHashTable(VarHashTable *tablePtr, Namespace *nsPtr) {
    // A null nsPtr marks a table of procedure locals; KivVarNamespace returns it for each variable
    // in the table.
    Kiv_InitCustomHashTable(tablePtr, KIV_CUSTOM_TYPE_KEYS, &varHashKeyType);
    tablePtr->nsPtr = nsPtr;
}

// Returns the existing variable or a new, undefined one. The new entry takes its own reference on
// the key, so the caller may drop its reference afterwards.
extern "C" Var *KivVarHashCreateVar(VarHashTable *tablePtr, Kiv_Obj *keyPtr, int *newPtr) {
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(tablePtr, keyPtr, &isNew);
    if (newPtr != nullptr) {
        *newPtr = isNew;
    }
    return VarFromEntry(hPtr);
}

extern "C" Var *KivVarHashFindVar(VarHashTable *tablePtr, Kiv_Obj *keyPtr) {
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(tablePtr, keyPtr);
    return hPtr ? VarFromEntry(hPtr) : nullptr;
}

// ------------------------------------------------------------------------
// Lookup (shared)
// ------------------------------------------------------------------------

extern "C" Var *KivLookupSimpleVar(Kiv_Interp *interp, Kiv_Obj *varNamePtr, int flags,
        int create, const char **errMsgPtr, int *indexPtr) {
    // The index reports how the variable was found: 0 or more is a compiled slot, -1 a global or
    // "::" name, -2 another namespace name. It stays at -3 for a variable from a resolver or from
    // the frame's table, and KivObjLookupVarEx then caches nothing in the name.
    Interp *iPtr = KivInterp(interp);
    CallFrame *varFramePtr = iPtr->varFrame;
    Namespace *cxtNsPtr = (flags & KIV_GLOBAL_ONLY) ? iPtr->globalNs : varFramePtr->nsPtr;
    int varLength;
    const char *varName = Kiv_GetStringFromObj(varNamePtr, &varLength);
    *indexPtr = -3;

    if (!(flags & KIV_AVOID_RESOLVERS)) {
        Var *resolvedPtr;
        if (ResolveVar(interp, varName, cxtNsPtr, flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY),
                &resolvedPtr) != KIV_CONTINUE) {
            if (resolvedPtr == nullptr) {
                *errMsgPtr = kivMsgNoSuchVar;
            }
            return resolvedPtr;
        }
    }

    const bool qualified = HasSeparator(varName, varLength);
    // Any one of these makes the name a namespace variable. A qualified name inside a procedure
    // skips the locals altogether.
    if ((flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY)) || !KivHasLocalVars(varFramePtr) || qualified) {
        if ((flags & KIV_GLOBAL_ONLY) || cxtNsPtr == iPtr->globalNs
                || (varName[0] == ':' && varName[1] == ':')) {
            *indexPtr = -1;
        } else {
            *indexPtr = -2;
        }
        // The resolvers had their turn above and are not asked again. The message flag is removed
        // as well, because this function reports failures through errMsgPtr and the caller builds
        // the error.
        Var *varPtr = ObjFindNamespaceVar(interp, varNamePtr, cxtNsPtr,
                (flags | KIV_AVOID_RESOLVERS) & ~KIV_LEAVE_ERR_MSG);
        if (varPtr == nullptr) {
            if (!create) {
                *errMsgPtr = kivMsgNoSuchVar;
                return nullptr;
            }
            Namespace *varNsPtr, *dummy1Ptr, *dummy2Ptr;
            const char *tail;
            // Parsed once more to learn where the variable is to be created. For "n::v" this gives
            // the namespace n and the tail "v". Creation uses the first candidate namespace only,
            // without the fallback that the search allowed.
            KivGetNamespaceForQualName(interp, varName, cxtNsPtr,
                    flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY), &varNsPtr, &dummy1Ptr,
                    &dummy2Ptr, &tail);
            if (varNsPtr == nullptr) {
                *errMsgPtr = kivMsgBadNamespace;
                return nullptr;
            }
            // A qualified name that ends in "::" names no variable. An empty name without a
            // separator is accepted.
            if (tail == nullptr || (*tail == '\0' && qualified)) {
                *errMsgPtr = kivMsgMissingName;
                return nullptr;
            }
            Kiv_Obj *keyPtr = (tail == varName) ? varNamePtr : Kiv_NewStringObj(tail, -1);
            // Held during the creation, so that a temporary tail made on the line above is
            // released by the decrement below once the table has its own reference.
            Kiv_IncrRefCount(keyPtr);
            varPtr = KivVarHashCreateVar(NsVarTable(varNsPtr), keyPtr, nullptr);
            Kiv_DecrRefCount(keyPtr);
        }
        return varPtr;
    }

    // A procedure local: the compiled slots first, then the frame's table.
    LocalCache *cachePtr = varFramePtr->localCachePtr;
    if (cachePtr != nullptr) {
        int localCt = varFramePtr->numCompiledLocals;
        // Both limits matter, because the frame and its name cache each have a count of their own.
        // Slots without a name cannot be found by name and are skipped.
        for (int i = 0; i < localCt && i < cachePtr->numVars; i++) {
            Kiv_Obj *namePtr = cachePtr->varNames[i];
            if (namePtr == nullptr) {
                continue;
            }
            int localLength;
            const char *localName = Kiv_GetStringFromObj(namePtr, &localLength);
            if (localLength == varLength
                    && std::memcmp(localName, varName, static_cast<size_t>(varLength)) == 0) {
                *indexPtr = i;
                return &varFramePtr->compiledLocals[i];
            }
        }
    }
    VarHashTable *tablePtr = varFramePtr->varTablePtr;
    if (create) {
        // Most variables of a procedure have compiled slots, so the frame's table is made when the
        // first other name is created. KivDeleteFrameVars frees it with the frame.
        if (tablePtr == nullptr) {
            tablePtr = static_cast<VarHashTable *>(Kiv_Alloc(sizeof(VarHashTable)));
            KivInitVarHashTable(tablePtr, nullptr);
            varFramePtr->varTablePtr = tablePtr;
        }
        return KivVarHashCreateVar(tablePtr, varNamePtr, nullptr);
    }
    Var *varPtr = (tablePtr != nullptr) ? KivVarHashFindVar(tablePtr, varNamePtr) : nullptr;
    if (varPtr == nullptr) {
        *errMsgPtr = kivMsgNoSuchVar;
    }
    return varPtr;
}

// Finds or creates one element of arrayPtr, which must already be the end of any chain of links.
// An undefined variable can be turned into an array on the way, and this holds for it even if the
// element lookup that follows fails.
extern "C" Var *KivLookupArrayElement(Kiv_Interp *interp, Kiv_Obj *arrayNamePtr,
        Kiv_Obj *elNamePtr, int flags, const char *msg, int createArray, int createElem,
        Var *arrayPtr, int index) {
    Interp *iPtr = KivInterp(interp);
    if (!KivIsVarArray(arrayPtr)) {
        // A variable with a value cannot become an array, and neither can an array element, even
        // an undefined one: arrays do not nest.
        if (!KivIsVarUndefined(arrayPtr) || (arrayPtr->varFlags & VAR_ARRAY_ELEMENT)) {
            if (flags & KIV_LEAVE_ERR_MSG) {
                KivVarErrMsg(interp, arrayNamePtr, elNamePtr, msg, kivMsgNeedArray, index,
                        {"KIV", "LOOKUP", "VARNAME", LookupName(iPtr, arrayNamePtr, index)});
            }
            return nullptr;
        }
        // With KIV_LOOKUP_NO_NEW_ARRAY an untraced variable is not made an array merely to find
        // the element missing. A traced one still is, since a read trace may be about to supply
        // the element.
        if (!createArray || ((flags & KIV_LOOKUP_NO_NEW_ARRAY)
                && !(arrayPtr->varFlags & VAR_ALL_TRACES))) {
            if (flags & KIV_LEAVE_ERR_MSG) {
                KivVarErrMsg(interp, arrayNamePtr, elNamePtr, msg, kivMsgNoSuchVar, index,
                        {"KIV", "LOOKUP", "VARNAME", LookupName(iPtr, arrayNamePtr, index)});
            }
            return nullptr;
        }
        // A dead variable has no table left that could release an element table later, so it must
        // not become an array.
        if (KivVarIsDead(arrayPtr)) {
            if (flags & KIV_LEAVE_ERR_MSG) {
                KivVarErrMsg(interp, arrayNamePtr, elNamePtr, msg, kivMsgDanglingVar, index,
                        {"KIV", "LOOKUP", "VARNAME", LookupName(iPtr, arrayNamePtr, index)});
            }
            return nullptr;
        }
        auto *tablePtr = static_cast<VarHashTable *>(Kiv_Alloc(sizeof(VarHashTable)));
        // The element table inherits the array's namespace. KivVarNamespace can then answer for
        // elements, and Kiv_GetVariableFullName knows in which namespace to look for the array.
        KivInitVarHashTable(tablePtr, KivVarNamespace(arrayPtr));
        arrayPtr->varFlags = (arrayPtr->varFlags & ~VAR_LINK) | VAR_ARRAY;
        arrayPtr->value.tablePtr = tablePtr;
    }
    if (createElem) {
        int isNew;
        Var *varPtr = KivVarHashCreateVar(arrayPtr->value.tablePtr, elNamePtr, &isNew);
        if (isNew) {
            // A new entry can rearrange the table that the running searches walk, so they are
            // ended. Finding an element that exists leaves them alone.
            if (arrayPtr->varFlags & VAR_SEARCH_ACTIVE) {
                DeleteSearches(iPtr, arrayPtr);
            }
            varPtr->varFlags |= VAR_ARRAY_ELEMENT;
        }
        return varPtr;
    }
    Var *varPtr = KivVarHashFindVar(arrayPtr->value.tablePtr, elNamePtr);
    if (varPtr == nullptr && (flags & KIV_LEAVE_ERR_MSG)) {
        KivVarErrMsg(interp, arrayNamePtr, elNamePtr, msg, kivMsgNoSuchElement, index,
                {"KIV", "LOOKUP", "ELEMENT", Kiv_GetString(elNamePtr)});
    }
    return varPtr;
}

// The central lookup: it uses or fills the form cached in the name, splits "a(b)", finds the first
// part, follows links and then finds the element. arrayPtrPtr receives the array when an element
// is returned and null otherwise. No reference is taken on the variable, so callers that run
// traces must hold it.
extern "C" Var *KivObjLookupVarEx(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        int flags, const char *msg, int createPart1, int createPart2, Var **arrayPtrPtr) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *varFramePtr = iPtr->varFrame;
    const char *errMsg = nullptr;
    int index = -1;
    Var *varPtr;
    *arrayPtrPtr = nullptr;

    if (part1Ptr->objType == &localVarNameType) {
        if (KivHasLocalVars(varFramePtr) && !(flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY))) {
            int localIndex = static_cast<int>(part1Ptr->intRep.ptrAndLongRep.value);
            auto *cachedPtr = static_cast<Kiv_Obj *>(part1Ptr->intRep.ptrAndLongRep.ptr);
            if (cachedPtr == nullptr) {
                cachedPtr = part1Ptr;
            }
            // The cached slot was found in some earlier frame, and the same index in another
            // procedure may be a different variable. It is trusted only if this frame's slot has
            // the very same name object.
            if (localIndex < varFramePtr->numCompiledLocals
                    && LocalName(varFramePtr, localIndex) == cachedPtr) {
                varPtr = &varFramePtr->compiledLocals[localIndex];
                index = localIndex;
                goto donePart1;
            }
        }
        // The slot does not fit this frame, but a name that was once a compiled local has no
        // element part. It is looked up again without splitting.
        goto doneParsing;
    }
    if (part1Ptr->objType == &parsedVarNameType) {
        auto *arrayNamePtr = static_cast<Kiv_Obj *>(part1Ptr->intRep.twoPtrValue.ptr1);
        if (arrayNamePtr != nullptr) {
            // The name already contains an element, so a separate element name as well would ask
            // for an element of an element.
            if (part2Ptr != nullptr) {
                if (flags & KIV_LEAVE_ERR_MSG) {
                    KivVarErrMsg(interp, part1Ptr, part2Ptr, msg, kivMsgNoSuchVar, -1,
                            {"KIV", "VALUE", "VARNAME"});
                }
                return nullptr;
            }
            // From here on the two cached parts take the place of the caller's name. They belong
            // to the internal form of that name value.
            part2Ptr = static_cast<Kiv_Obj *>(part1Ptr->intRep.twoPtrValue.ptr2);
            part1Ptr = arrayNamePtr;
        }
        goto doneParsing;
    }
    {
        // Split "a(b)" at the first "(" when the name ends with ")".
        int len1;
        const char *part1 = Kiv_GetStringFromObj(part1Ptr, &len1);
        // For "a(b)" the length is 4 and the parenthesis is at 1, so the array name has 1 byte and
        // the element 4 - 1 - 2 = 1. The first parenthesis decides: "a(b(c))" is element "b(c)" of
        // array "a".
        if (len1 > 1 && part1[len1 - 1] == ')') {
            const char *open = static_cast<const char *>(std::memchr(part1, '(', static_cast<size_t>(len1)));
            if (open != nullptr) {
                if (part2Ptr != nullptr) {
                    if (flags & KIV_LEAVE_ERR_MSG) {
                        KivVarErrMsg(interp, part1Ptr, part2Ptr, msg, kivMsgNeedArray, -1,
                                {"KIV", "VALUE", "VARNAME"});
                    }
                    return nullptr;
                }
                int arrayLen = static_cast<int>(open - part1);
                Kiv_Obj *arrayNamePtr = Kiv_NewStringObj(part1, arrayLen);
                Kiv_Obj *elemPtr = Kiv_NewStringObj(open + 1, len1 - arrayLen - 2);
                // The two new parts have a count of 0 until this call makes the name value their
                // owner. They are used below without further references.
                SetParsedVarName(part1Ptr, arrayNamePtr, elemPtr);
                part1Ptr = arrayNamePtr;
                part2Ptr = elemPtr;
            }
        }
    }

doneParsing:
    varPtr = KivLookupSimpleVar(interp, part1Ptr, flags, createPart1, &errMsg, &index);
    if (varPtr == nullptr) {
        if (errMsg != nullptr && (flags & KIV_LEAVE_ERR_MSG)) {
            KivVarErrMsg(interp, part1Ptr, part2Ptr, msg, errMsg, -1,
                    {"KIV", "LOOKUP", "VARNAME", Kiv_GetString(part1Ptr)});
        }
        return nullptr;
    }
    // Remembers the outcome in the name for the next lookup. A name that already carries a slot
    // keeps it, so a value used in two procedures is not converted back and forth.
    if (index >= 0) {
        if (part1Ptr->objType != &localVarNameType) {
            SetLocalVarName(part1Ptr, LocalName(varFramePtr, index), index);
        }
    } else if (index > -3 && part1Ptr->objType != &parsedVarNameType
            && part1Ptr->objType != &localVarNameType) {
        // For a namespace variable just the fact that the name needs no splitting is cached. The
        // variable itself is not, because it can be deleted or replaced between two lookups.
        SetParsedVarName(part1Ptr, nullptr, nullptr);
    }

donePart1:
    // Operations on a link act on its target, and a target can be a link in turn, so the chain is
    // followed to its end. Unsetting a link by name therefore unsets the target.
    while (KivIsVarLink(varPtr)) {
        varPtr = varPtr->value.linkPtr;
    }
    if (part2Ptr != nullptr) {
        Var *elemPtr = KivLookupArrayElement(interp, part1Ptr, part2Ptr, flags, msg, createPart1,
                createPart2, varPtr, -1);
        if (elemPtr == nullptr) {
            // An array variable made undefined only for this lookup goes.
            KivCleanupVar(varPtr, nullptr);
            return nullptr;
        }
        *arrayPtrPtr = varPtr;
        return elemPtr;
    }
    return varPtr;
}

// The element name is wrapped in a temporary value. If the element is created, its table entry
// takes its own reference on that value, so dropping it here is right in either case.
extern "C" Var *KivObjLookupVar(Kiv_Interp *interp, Kiv_Obj *part1Ptr, const char *part2,
        int flags, const char *msg, int createPart1, int createPart2, Var **arrayPtrPtr) {
    Kiv_Obj *part2Ptr = nullptr;
    if (part2 != nullptr) {
        part2Ptr = Kiv_NewStringObj(part2, -1);
        Kiv_IncrRefCount(part2Ptr);
    }
    Var *varPtr = KivObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, msg, createPart1,
            createPart2, arrayPtrPtr);
    KivDropObj(part2Ptr);
    return varPtr;
}

extern "C" Var *KivLookupVar(Kiv_Interp *interp, const char *part1, const char *part2,
        int flags, const char *msg, int createPart1, int createPart2, Var **arrayPtrPtr) {
    Kiv_Obj *part1Ptr = Kiv_NewStringObj(part1, -1);
    Kiv_IncrRefCount(part1Ptr);
    Var *varPtr = KivObjLookupVar(interp, part1Ptr, part2, flags, msg, createPart1,
            createPart2, arrayPtrPtr);
    Kiv_DecrRefCount(part1Ptr);
    return varPtr;
}

// The name is held for the call because resolvers and the table lookup see it as a value. The
// variable returned is not held for the caller.
extern "C" Kiv_Var Kiv_FindNamespaceVar(Kiv_Interp *interp, const char *name,
        Kiv_Namespace *contextNsPtr, int flags) {
    Kiv_Obj *namePtr = Kiv_NewStringObj(name, -1);
    Kiv_IncrRefCount(namePtr);
    Var *varPtr = ObjFindNamespaceVar(interp, namePtr,
            reinterpret_cast<Namespace *>(contextNsPtr), flags);
    Kiv_DecrRefCount(namePtr);
    return reinterpret_cast<Kiv_Var>(varPtr);
}

// Appends the name to objPtr and leaves what is already there. A variable whose name cannot be
// determined appends nothing.
extern "C" void Kiv_GetVariableFullName(Kiv_Interp *interp, Kiv_Var variable, Kiv_Obj *objPtr) {
    Interp *iPtr = KivInterp(interp);
    auto *varPtr = reinterpret_cast<Var *>(variable);
    if (varPtr == nullptr) {
        return;
    }
    if (KivIsVarInHash(varPtr) && !KivVarIsDead(varPtr)) {
        Namespace *nsPtr = KivVarNamespace(varPtr);
        if (varPtr->varFlags & VAR_ARRAY_ELEMENT) {
            // Find the array whose element table holds it.
            if (nsPtr == nullptr) {
                return;
            }
            Kiv_HashTable *elemTablePtr = KivVarInHash(varPtr)->entry.table;
            Kiv_HashSearch search;
            // An element has no pointer back to its array, so the namespace's variables are
            // searched for the one that owns this element table. The cost grows with the number of
            // variables in the namespace.
            for (Var *arrayPtr = KivFirstVar(NsVarTable(nsPtr), &search); arrayPtr != nullptr;
                    arrayPtr = KivNextVar(&search)) {
                if (KivIsVarArray(arrayPtr) && arrayPtr->value.tablePtr == elemTablePtr) {
                    // The array's own full name comes from the same function. Element "k" of array
                    // "a" in a namespace with the qualified name "::n" becomes "::n::a(k)".
                    Kiv_GetVariableFullName(interp, reinterpret_cast<Kiv_Var>(arrayPtr), objPtr);
                    Kiv_AppendToObj(objPtr, "(", 1);
                    Kiv_AppendObjToObj(objPtr, KivVarHashGetKey(varPtr));
                    Kiv_AppendToObj(objPtr, ")", 1);
                    return;
                }
            }
            return;
        }
        if (nsPtr != nullptr) {
            Kiv_AppendToObj(objPtr, nsPtr->qualifiedName, -1);
            // The global namespace's name already ends in the separator, so a second one is not
            // added.
            if (nsPtr != iPtr->globalNs) {
                Kiv_AppendToObj(objPtr, "::", 2);
            }
        }
        Kiv_AppendObjToObj(objPtr, KivVarHashGetKey(varPtr));
    } else if (KivHasLocalVars(iPtr->varFrame)) {
        // A compiled local does not know its name. Its position in the frame's array is its slot
        // index, which is then used in the name cache.
        long index = varPtr - iPtr->varFrame->compiledLocals;
        if (index >= 0 && index < iPtr->varFrame->numCompiledLocals) {
            Kiv_Obj *namePtr = LocalName(iPtr->varFrame, static_cast<int>(index));
            if (namePtr != nullptr) {
                Kiv_AppendObjToObj(objPtr, namePtr);
            }
        }
    }
}

// ------------------------------------------------------------------------
// Traces
// ------------------------------------------------------------------------

extern "C" int KivObjCallVarTraces(Interp *iPtr, Var *arrayPtr, Var *varPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, int flags, int leaveErrMsg, int index) {
    if (part1Ptr == nullptr) {
        part1Ptr = LocalName(iPtr->varFrame, index);
    }
    // Trace procedures are given the name as text, so a variable without one cannot be traced.
    // Reaching this point is a programming error and not a script error.
    if (part1Ptr == nullptr) {
        KivPanicNoReturn("Cannot trace a variable with no name");
    }
    return KivCallVarTraces(iPtr, arrayPtr, varPtr, Kiv_GetString(part1Ptr),
            part2Ptr ? Kiv_GetString(part2Ptr) : nullptr, flags, leaveErrMsg);
}

extern "C" int KivCallVarTraces(Interp *iPtr, Var *arrayPtr, Var *varPtr,
        const char *part1, const char *part2, int flags, int leaveErrMsg) {
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);
    // A trace procedure that reads or writes its own variable comes back here. Returning success
    // at once lets the access go through without calling the traces again.
    if (varPtr->varFlags & VAR_TRACE_ACTIVE) {
        return KIV_OK;
    }
    varPtr->varFlags |= VAR_TRACE_ACTIVE;
    // The trace procedures may unset the variable or its array. The holds keep both records in
    // memory until the bookkeeping at the end is done.
    KivHoldVar(varPtr);
    KivHoldVar(arrayPtr);

    // Trace procedures see "a(b)" split.
    Kiv_DString nameCopy;
    Kiv_DStringInit(&nameCopy);
    if (part2 == nullptr) {
        size_t len = std::strlen(part1);
        // In "a(b)" the bytes at 1 and 3 are overwritten with zeros, which leaves "a" and "b" in
        // one buffer. A copy is used because part1 belongs to the caller. It has to live until the
        // end of the function, since the error message uses both parts too.
        if (len > 1 && part1[len - 1] == ')') {
            const char *open = std::strchr(part1, '(');
            if (open != nullptr) {
                Kiv_DStringAppend(&nameCopy, part1, static_cast<int>(len));
                char *copy = Kiv_DStringValue(&nameCopy);
                size_t offset = static_cast<size_t>(open - part1);
                copy[offset] = '\0';
                copy[len - 1] = '\0';
                part1 = copy;
                part2 = copy + offset + 1;
            }
        }
    }

    ActiveVarTrace active;
    // This record on the stack tells other code which trace comes next. Nested trace calls push
    // their own record on top, and Kiv_UntraceVar2, ReleaseTraces and UnsetVarStruct walk all of
    // them when they remove records.
    active.nextPtr = iPtr->runningVarTraces;
    active.varPtr = nullptr;
    active.nextTracePtr = nullptr;
    iPtr->runningVarTraces = &active;
    // A trace procedure can delete the interpreter. This keeps its structure valid for the steps
    // after the call.
    Kiv_Preserve(iPtr);

    SavedState *statePtr = nullptr;
    char *errResult = nullptr;
    int errFlags = 0;
    int code = KIV_OK;

    auto runList = [&](Var *ownerPtr) {
        active.varPtr = ownerPtr;
        active.nextTracePtr = KivVarTraceList(iPtr, ownerPtr);
        for (VarTrace *tracePtr = active.nextTracePtr; tracePtr != nullptr;
                tracePtr = active.nextTracePtr) {
            // The next record is noted before the call, because the procedure may remove its own
            // trace. If it removes the next one instead, Kiv_UntraceVar2 corrects this field, and
            // so the loop reads it again rather than following tracePtr.
            active.nextTracePtr = tracePtr->nextPtr;
            if (!(tracePtr->flags & flags)) {
                continue;
            }
            // Keeps the record readable after the procedure returns, even if the procedure removed
            // its own trace: its flags are still needed to tell what kind of text came back.
            Kiv_Preserve(tracePtr);
            // The state is saved once, before the first trace that really runs. When no trace
            // matches the operation nothing is saved or restored.
            if (statePtr == nullptr) {
                statePtr = SaveState(interp);
            }
            if (Kiv_InterpDeleted(interp)) {
                flags |= KIV_INTERP_DESTROYED;
            }
            char *result = tracePtr->traceProc(tracePtr->clientData, interp, part1, part2, flags);
            if (result != nullptr) {
                // An unset cannot be refused, so its error texts are released and the remaining
                // traces still run. For the other operations the first error ends the run.
                if (flags & KIV_TRACE_UNSETS) {
                    DisposeTraceResult(tracePtr->flags, result);
                } else {
                    errResult = result;
                    errFlags = tracePtr->flags;
                    code = KIV_ERROR;
                }
            }
            Kiv_Release(tracePtr);
            if (code == KIV_ERROR) {
                return;
            }
        }
    };

    // The array's traces go first, and if one of them fails the variable's own do not run. The
    // active bit is set on the array for this part only, and an array whose traces are running
    // already is skipped.
    if (arrayPtr != nullptr && !(arrayPtr->varFlags & VAR_TRACE_ACTIVE)
            && (arrayPtr->varFlags & flags & VAR_ALL_TRACES)) {
        arrayPtr->varFlags |= VAR_TRACE_ACTIVE;
        runList(arrayPtr);
        arrayPtr->varFlags &= ~VAR_TRACE_ACTIVE;
    }
    if (code == KIV_OK) {
        if (flags & KIV_TRACE_UNSETS) {
            // Added after the array's traces have run: they outlive the unset of one element,
            // while the traces of the variable itself are about to disappear.
            flags |= KIV_TRACE_DESTROYED;
        }
        if (varPtr->varFlags & VAR_ALL_TRACES) {
            runList(varPtr);
        }
    }

    if (code == KIV_ERROR) {
        if (leaveErrMsg) {
            const char *verb = "set";
            const char *type = "write";
            if (flags & KIV_TRACE_ARRAY) {
                verb = "trace array";
                type = "array";
            } else if (flags & KIV_TRACE_READS) {
                verb = "read";
                type = "read";
            }
            // A result of the object kind is used as the message directly, and any other text is
            // copied into a new value. The extra reference keeps the message alive until it has
            // been built into the error below.
            Kiv_Obj *msgPtr = (errFlags & KIV_TRACE_RESULT_OBJECT)
                    ? reinterpret_cast<Kiv_Obj *>(errResult) : Kiv_NewStringObj(errResult, -1);
            Kiv_IncrRefCount(msgPtr);
            if (statePtr != nullptr) {
                DiscardState(statePtr);
                statePtr = nullptr;
            }
            Kiv_SetObjResult(interp, msgPtr);
            // Adds a line to the error trace such as: (read trace on "a(b)"). The final result,
            // set by VarErrMsgText, has the form: can't read "a(b)", followed by the text of the
            // trace.
            Kiv_Obj *infoPtr = Kiv_NewStringObj("\n    (", -1);
            Kiv_IncrRefCount(infoPtr);
            Kiv_AppendStringsToObj(infoPtr, type, " trace on \"", part1, static_cast<char *>(nullptr));
            if (part2 != nullptr) {
                Kiv_AppendStringsToObj(infoPtr, "(", part2, ")", static_cast<char *>(nullptr));
            }
            Kiv_AppendToObj(infoPtr, "\")", 2);
            Kiv_AppendObjToErrorInfo(interp, infoPtr);
            Kiv_DecrRefCount(infoPtr);
            VarErrMsgText(interp, part1, part2, verb, Kiv_GetString(msgPtr), {});
            iPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
            Kiv_DecrRefCount(msgPtr);
        } else if (statePtr != nullptr) {
            // The caller wants no message, so the state from before the traces comes back. The
            // failure is still reported through the return code.
            RestoreState(interp, statePtr);
            statePtr = nullptr;
        }
        DisposeTraceResult(errFlags, errResult);
    } else if (statePtr != nullptr) {
        RestoreState(interp, statePtr);
    }

    Kiv_DStringFree(&nameCopy);
    iPtr->runningVarTraces = active.nextPtr;
    Kiv_Release(iPtr);
    // The bit is cleared while the hold still protects the record. Releasing comes last.
    varPtr->varFlags &= ~VAR_TRACE_ACTIVE;
    KivReleaseVar(arrayPtr);
    KivReleaseVar(varPtr);
    return code;
}

extern "C" int Kiv_TraceVar2(Kiv_Interp *interp, const char *part1, const char *part2,
        int flags, Kiv_VarTraceProc *proc, Kiv_ClientData clientData) {
    // The two flags give different owners to the returned text, and DisposeTraceResult would
    // follow the first and ignore the second.
    if ((flags & KIV_TRACE_RESULT_DYNAMIC) && (flags & KIV_TRACE_RESULT_OBJECT)) {
        KivPanicNoReturn("bad result flag combination");
    }
    Var *arrayPtr;
    // The variable is created if it does not exist. It may stay undefined: the trace bit set by
    // KivAddVarTrace protects it from KivCleanupVar.
    Var *varPtr = KivLookupVar(interp, part1, part2,
            (flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY)) | KIV_LEAVE_ERR_MSG, "trace", 1, 1,
            &arrayPtr);
    if (varPtr == nullptr) {
        return KIV_ERROR;
    }
    auto *tracePtr = static_cast<VarTrace *>(Kiv_Alloc(sizeof(VarTrace)));
    tracePtr->traceProc = proc;
    tracePtr->clientData = clientData;
    tracePtr->flags = flags & kivVarTraceFlagMask;
    KivAddVarTrace(KivInterp(interp), varPtr, tracePtr);
    return KIV_OK;
}

extern "C" int Kiv_TraceVar(Kiv_Interp *interp, const char *varName, int flags,
        Kiv_VarTraceProc *proc, Kiv_ClientData clientData) {
    return Kiv_TraceVar2(interp, varName, nullptr, flags, proc, clientData);
}

extern "C" void Kiv_UntraceVar2(Kiv_Interp *interp, const char *part1, const char *part2,
        int flags, Kiv_VarTraceProc *proc, Kiv_ClientData clientData) {
    Interp *iPtr = KivInterp(interp);
    Var *arrayPtr;
    // Nothing is created just to remove a trace from it, and a missing variable is not an error.
    Var *varPtr = KivLookupVar(interp, part1, part2, flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY),
            nullptr, 0, 0, &arrayPtr);
    if (varPtr == nullptr) {
        return;
    }
    flags &= kivVarTraceFlagMask;
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&iPtr->variableTraces, varPtr);
    if (hPtr == nullptr) {
        return;
    }
    VarTrace *prevPtr = nullptr;
    VarTrace *tracePtr = static_cast<VarTrace *>(Kiv_GetHashValue(hPtr));
    for (; tracePtr != nullptr; prevPtr = tracePtr, tracePtr = tracePtr->nextPtr) {
        // Procedure, client data and the masked flags must all match, so a trace has to be removed
        // with the flags it was set with. If several records match, the one added last goes, as it
        // is nearest to the head.
        if (tracePtr->traceProc == proc && (tracePtr->flags & kivVarTraceFlagMask) == flags
                && tracePtr->clientData == clientData) {
            break;
        }
    }
    if (tracePtr == nullptr) {
        return;
    }
    for (ActiveVarTrace *activePtr = iPtr->runningVarTraces; activePtr != nullptr;
            activePtr = activePtr->nextPtr) {
        // A trace run that was about to call this record goes on with the one after it.
        if (activePtr->nextTracePtr == tracePtr) {
            activePtr->nextTracePtr = tracePtr->nextPtr;
        }
    }
    if (prevPtr == nullptr) {
        if (tracePtr->nextPtr != nullptr) {
            Kiv_SetHashValue(hPtr, tracePtr->nextPtr);
        } else {
            // The last record takes the table entry with it, so an entry in variableTraces has at
            // least one record.
            Kiv_DeleteHashEntry(hPtr);
            hPtr = nullptr;
        }
    } else {
        prevPtr->nextPtr = tracePtr->nextPtr;
    }
    // The record may be the one whose procedure is calling this function, so it is released for
    // good when Kiv_Release ends that use.
    Kiv_EventuallyFree(tracePtr, KIV_DYNAMIC);

    // The trace bits follow the records left.
    varPtr->varFlags &= ~VAR_ALL_TRACES;
    // Another trace may still need a bit that the removed one had too. The bits are therefore
    // rebuilt from the remaining records and not just subtracted.
    if (hPtr != nullptr) {
        for (VarTrace *t = static_cast<VarTrace *>(Kiv_GetHashValue(hPtr)); t != nullptr; t = t->nextPtr) {
            varPtr->varFlags |= t->flags & VAR_ALL_TRACES;
        }
    }
    if (KivIsVarUndefined(varPtr)) {
        KivCleanupVar(varPtr, nullptr);
    }
}

extern "C" void Kiv_UntraceVar(Kiv_Interp *interp, const char *varName, int flags,
        Kiv_VarTraceProc *proc, Kiv_ClientData clientData) {
    Kiv_UntraceVar2(interp, varName, nullptr, flags, proc, clientData);
}

// Walks the traces of one procedure from call to call. With null it returns the client data of the
// first match; given the value from the last call, it goes on after that record. If that record is
// no longer in the list, the result is null.
extern "C" Kiv_ClientData Kiv_VarTraceInfo2(Kiv_Interp *interp, const char *part1,
        const char *part2, int flags, Kiv_VarTraceProc *proc, Kiv_ClientData prevClientData) {
    Interp *iPtr = KivInterp(interp);
    Var *arrayPtr;
    Var *varPtr = KivLookupVar(interp, part1, part2, flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY),
            nullptr, 0, 0, &arrayPtr);
    if (varPtr == nullptr) {
        return nullptr;
    }
    VarTrace *tracePtr = KivVarTraceList(iPtr, varPtr);
    if (prevClientData != nullptr) {
        for (; tracePtr != nullptr; tracePtr = tracePtr->nextPtr) {
            if (tracePtr->clientData == prevClientData && tracePtr->traceProc == proc) {
                tracePtr = tracePtr->nextPtr;
                break;
            }
        }
    }
    for (; tracePtr != nullptr; tracePtr = tracePtr->nextPtr) {
        if (tracePtr->traceProc == proc) {
            return tracePtr->clientData;
        }
    }
    return nullptr;
}

extern "C" Kiv_ClientData Kiv_VarTraceInfo(Kiv_Interp *interp, const char *varName, int flags,
        Kiv_VarTraceProc *proc, Kiv_ClientData prevClientData) {
    return Kiv_VarTraceInfo2(interp, varName, nullptr, flags, proc, prevClientData);
}

// ------------------------------------------------------------------------
// Reading, writing, increment
// ------------------------------------------------------------------------

extern "C" Kiv_Obj *KivPtrGetVar(Kiv_Interp *interp, Var *varPtr, Var *arrayPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, int flags, int index) {
    Interp *iPtr = KivInterp(interp);
    // Read traces run before the value is looked at, because they may store or change it. A trace
    // on the array covers reads of each of its elements.
    if ((varPtr->varFlags & VAR_TRACED_READ)
            || (arrayPtr != nullptr && (arrayPtr->varFlags & VAR_TRACED_READ))) {
        if (KivObjCallVarTraces(iPtr, arrayPtr, varPtr, part1Ptr, part2Ptr,
                (flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY)) | KIV_TRACE_READS,
                flags & KIV_LEAVE_ERR_MSG, index) != KIV_OK) {
            goto errorReturn;
        }
    }
    if (KivIsVarScalar(varPtr) && !KivIsVarUndefined(varPtr)) {
        // The value still belongs to the variable. A caller that wants to keep it past the next
        // change has to take a reference.
        return varPtr->value.objPtr;
    }
    if (flags & KIV_LEAVE_ERR_MSG) {
        const char *reason;
        // An undefined variable inside a defined array is a missing element. Otherwise the
        // variable is either an array read as a scalar or does not exist.
        if (KivIsVarUndefined(varPtr) && arrayPtr != nullptr && !KivIsVarUndefined(arrayPtr)) {
            reason = kivMsgNoSuchElement;
        } else if (KivIsVarArray(varPtr)) {
            reason = kivMsgIsArray;
        } else {
            reason = kivMsgNoSuchVar;
        }
        KivVarErrMsg(interp, part1Ptr, part2Ptr, "read", reason, index,
                {"KIV", "READ", "VARNAME"});
    }

errorReturn:
    // (A failed trace left its message; the code says what failed.)
    Kiv_SetErrorCode(interp, "KIV", "READ", "VARNAME", static_cast<char *>(nullptr));
    // Kiv_ObjGetVar2 creates the variable for the read, so that traces could fill it. If it is
    // still undefined it is taken away again.
    if (KivIsVarUndefined(varPtr)) {
        KivCleanupVar(varPtr, arrayPtr);
    }
    return nullptr;
}

// Stores, appends or appends as a list element. A newValuePtr with a count of 0 is handed over:
// the variable keeps it on success and it is freed on failure. The return value is the variable's
// value after the write traces, which need not be newValuePtr, or null on failure.
extern "C" Kiv_Obj *KivPtrSetVar(Kiv_Interp *interp, Var *varPtr, Var *arrayPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, Kiv_Obj *newValuePtr, int flags, int index) {
    Interp *iPtr = KivInterp(interp);
    Kiv_Obj *resultPtr = nullptr;
    Kiv_Obj *oldValuePtr;
    const int nsFlags = flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY);

    // A dead variable can still be reached through a link. A value stored in it would belong to no
    // table, so the write is refused.
    if (KivVarIsDead(varPtr)) {
        if (flags & KIV_LEAVE_ERR_MSG) {
            if (varPtr->varFlags & VAR_ARRAY_ELEMENT) {
                KivVarErrMsg(interp, part1Ptr, part2Ptr, "set", kivMsgDanglingElement, index,
                        {"KIV", "LOOKUP", "ELEMENT"});
            } else {
                KivVarErrMsg(interp, part1Ptr, part2Ptr, "set", kivMsgDanglingVar, index,
                        {"KIV", "LOOKUP", "VARNAME"});
            }
        }
        goto earlyError;
    }
    if (KivIsVarArray(varPtr)) {
        if (flags & KIV_LEAVE_ERR_MSG) {
            KivVarErrMsg(interp, part1Ptr, part2Ptr, "set", kivMsgIsArray, index,
                    {"KIV", "WRITE", "ARRAY"});
        }
        goto earlyError;
    }
    // A caller passes KIV_TRACE_READS when the write depends on the old value, so that read traces
    // can refresh it first.
    if ((flags & KIV_TRACE_READS) && ((varPtr->varFlags & VAR_TRACED_READ)
            || (arrayPtr != nullptr && (arrayPtr->varFlags & VAR_TRACED_READ)))) {
        if (KivObjCallVarTraces(iPtr, arrayPtr, varPtr, part1Ptr, part2Ptr,
                nsFlags | KIV_TRACE_READS, flags & KIV_LEAVE_ERR_MSG, index) != KIV_OK) {
            goto traceError;
        }
        if (!KivIsVarScalar(varPtr)) {
            // The trace made it an array or a link.
            if (flags & KIV_LEAVE_ERR_MSG) {
                KivVarErrMsg(interp, part1Ptr, part2Ptr, "set", kivMsgIsArray, index,
                        {"KIV", "WRITE", "ARRAY"});
            }
            goto earlyError;
        }
    }

    // Taken after the read traces, as they may have replaced the value.
    oldValuePtr = varPtr->value.objPtr;
    if (flags & (KIV_APPEND_VALUE | KIV_LIST_ELEMENT)) {
        if (flags & KIV_LIST_ELEMENT) {
            if (oldValuePtr == nullptr) {
                oldValuePtr = Kiv_NewListObj(0, nullptr);
                varPtr->value.objPtr = oldValuePtr;
                Kiv_IncrRefCount(oldValuePtr);
            } else if (Kiv_IsShared(oldValuePtr)) {
                // The append below changes the object in place, so a value that others share is
                // duplicated first. The variable's reference moves from the old object to the
                // copy.
                varPtr->value.objPtr = Kiv_DuplicateObj(oldValuePtr);
                Kiv_DecrRefCount(oldValuePtr);
                oldValuePtr = varPtr->value.objPtr;
                Kiv_IncrRefCount(oldValuePtr);
            }
            if (Kiv_ListObjAppendElement(interp, oldValuePtr, newValuePtr) != KIV_OK) {
                goto earlyErrorWrite;
            }
        } else if (oldValuePtr == nullptr) {
            varPtr->value.objPtr = newValuePtr;
            Kiv_IncrRefCount(newValuePtr);
        } else {
            if (Kiv_IsShared(oldValuePtr)) {
                // The continuation line data is looked up by object, so a duplicate does not have
                // it by itself. It is fetched from the original and entered for the copy.
                ContLineLoc *clPtr = KivContinuationsGet(oldValuePtr);
                varPtr->value.objPtr = Kiv_DuplicateObj(oldValuePtr);
                if (clPtr != nullptr) {
                    KivContinuationsEnter(varPtr->value.objPtr, clPtr->num, clPtr->loc);
                }
                Kiv_DecrRefCount(oldValuePtr);
                oldValuePtr = varPtr->value.objPtr;
                Kiv_IncrRefCount(oldValuePtr);
            }
            Kiv_AppendObjToObj(oldValuePtr, newValuePtr);
            // The text has been copied into the variable's value, so a temporary that nobody holds
            // is used up here. In the list case the list keeps the element itself.
            if (newValuePtr->refCount == 0) {
                Kiv_DecrRefCount(newValuePtr);
            }
        }
    } else if (newValuePtr != oldValuePtr) {
        varPtr->value.objPtr = newValuePtr;
        // The new value is counted before the old one is released. Releasing first could free the
        // new value if the old one held the last reference to it.
        Kiv_IncrRefCount(newValuePtr);
        KivDropObj(oldValuePtr);
    }

    if ((varPtr->varFlags & VAR_TRACED_WRITE)
            || (arrayPtr != nullptr && (arrayPtr->varFlags & VAR_TRACED_WRITE))) {
        if (KivObjCallVarTraces(iPtr, arrayPtr, varPtr, part1Ptr, part2Ptr,
                nsFlags | KIV_TRACE_WRITES, flags & KIV_LEAVE_ERR_MSG, index) != KIV_OK) {
            // The value was stored (the variable, or whatever the traces
            // did with it, owns it now).
            goto writeTraceError;
        }
    }
    if (KivIsVarScalar(varPtr) && !KivIsVarUndefined(varPtr)) {
        return varPtr->value.objPtr;
    }
    // A write trace unset the variable or made it something other than a scalar. The write itself
    // succeeded, so an empty value is returned; null would mean failure.
    resultPtr = iPtr->sharedEmptyValue;
    goto cleanup;

earlyErrorWrite:
    if (flags & KIV_LEAVE_ERR_MSG) {
        Kiv_SetErrorCode(interp, "KIV", "WRITE", "VARNAME", static_cast<char *>(nullptr));
    }
earlyError:
    // The value was not stored, so an unheld one is freed here to keep the promise that the caller
    // may forget it.
    if (newValuePtr->refCount == 0) {
        Kiv_DecrRefCount(newValuePtr);
    }
    goto cleanup;

traceError:
    if (flags & KIV_LEAVE_ERR_MSG) {
        Kiv_SetErrorCode(interp, "KIV", "WRITE", "VARNAME", static_cast<char *>(nullptr));
    }
    if (newValuePtr->refCount == 0) {
        Kiv_DecrRefCount(newValuePtr);
    }
    goto cleanup;

writeTraceError:
    if (flags & KIV_LEAVE_ERR_MSG) {
        Kiv_SetErrorCode(interp, "KIV", "WRITE", "VARNAME", static_cast<char *>(nullptr));
    }

cleanup:
    // Removes a variable that was created for a write that then failed, or that a trace unset.
    if (KivIsVarUndefined(varPtr)) {
        KivCleanupVar(varPtr, arrayPtr);
    }
    return resultPtr;
}

namespace {

// Parses an integer text into its "int" or "bignum" form (silently: the
// bignum reading below reports failures).
inline void ParseInteger(Kiv_Obj *objPtr) {
    // Values that are integers already keep their form. Other values are parsed without an error
    // message; if that fails, the type stays as it was and IncrObj goes on to the bignum reading.
    if (objPtr->objType != &kivIntType && objPtr->objType != &kivBignumType) {
        KivParseNumber(nullptr, objPtr, "integer", nullptr, -1, nullptr, KIV_PARSE_INTEGER_ONLY);
    }
}

// Adds incrPtr to the unshared integer valuePtr in place.  Only two
// "int" values take the 64-bit path: the 64-bit reading of a bignum wraps
// magnitudes up to 2^64-1, which would lose the exact sum.
int IncrObj(Kiv_Interp *interp, Kiv_Obj *valuePtr, Kiv_Obj *incrPtr) {
    ParseInteger(valuePtr);
    ParseInteger(incrPtr);
    if (valuePtr->objType == &kivIntType && incrPtr->objType == &kivIntType) {
        Kiv_WideInt sum;
        // When the sum does not fit, as for 9223372036854775807 + 1, nothing is stored and the
        // addition is repeated below with big integers, which gives 9223372036854775808.
        if (!__builtin_add_overflow(valuePtr->intRep.wideValue, incrPtr->intRep.wideValue, &sum)) {
            Kiv_SetWideIntObj(valuePtr, sum);
            return KIV_OK;
        }
    }
    mp_int big1, big2;
    if (Kiv_GetBignumFromObj(interp, valuePtr, &big1) != KIV_OK) {
        return KIV_ERROR;
    }
    // The first number is already allocated at this point and must be cleared before returning.
    // The added line tells the user that the increment was at fault and not the variable.
    if (Kiv_GetBignumFromObj(interp, incrPtr, &big2) != KIV_OK) {
        mp_clear(&big1);
        Kiv_AddErrorInfo(interp, "\n    (reading increment)");
        return KIV_ERROR;
    }
    mp_err err = mp_add(&big1, &big2, &big1);
    mp_clear(&big2);
    if (err != MP_OKAY) {
        mp_clear(&big1);
        KivPanicNoReturn("out of memory adding integers");
    }
    // The value takes over the digits of big1, so it is not cleared here, unlike big2.
    Kiv_SetBignumObj(valuePtr, &big1);
    return KIV_OK;
}

}  // namespace

extern "C" Kiv_Obj *KivPtrIncrObjVar(Kiv_Interp *interp, Var *varPtr, Var *arrayPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, Kiv_Obj *incrPtr, int flags, int index) {
    // An undefined variable counts as 0; read traces still run first and
    // may fail the increment, as does reading an array.
    Interp *iPtr = KivInterp(interp);
    if ((varPtr->varFlags & VAR_TRACED_READ)
            || (arrayPtr != nullptr && (arrayPtr->varFlags & VAR_TRACED_READ))) {
        // The variable is examined again after the traces, so it must not be freed while they run,
        // even if they unset it.
        KivHoldVar(varPtr);
        int code = KivObjCallVarTraces(iPtr, arrayPtr, varPtr, part1Ptr, part2Ptr,
                (flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY)) | KIV_TRACE_READS,
                flags & KIV_LEAVE_ERR_MSG, index);
        KivReleaseVar(varPtr);
        if (code != KIV_OK) {
            Kiv_SetErrorCode(interp, "KIV", "READ", "VARNAME", static_cast<char *>(nullptr));
            if (KivIsVarUndefined(varPtr)) {
                KivCleanupVar(varPtr, arrayPtr);
            }
            return nullptr;
        }
    }
    if (!KivIsVarScalar(varPtr)) {
        if (flags & KIV_LEAVE_ERR_MSG) {
            KivVarErrMsg(interp, part1Ptr, part2Ptr, "read", kivMsgIsArray, index,
                    {"KIV", "READ", "VARNAME"});
        } else {
            Kiv_SetErrorCode(interp, "KIV", "READ", "VARNAME", static_cast<char *>(nullptr));
        }
        return nullptr;
    }
    Kiv_Obj *varValuePtr = varPtr->value.objPtr;
    if (varValuePtr == nullptr) {
        // The new zero has a count of 0. It becomes the variable's value through KivPtrSetVar or
        // is freed below when the increment is not a valid integer.
        varValuePtr = Kiv_NewIntObj(0);
    } else if (Kiv_IsShared(varValuePtr)) {
        // Others see the shared object, so the sum goes into a copy. An unshared value is changed
        // in place.
        varValuePtr = Kiv_DuplicateObj(varValuePtr);
    }
    if (IncrObj(interp, varValuePtr, incrPtr) == KIV_OK) {
        // With an unshared 5 and an increment of 3 the variable's own object becomes 8, and
        // KivPtrSetVar gets the object it already holds. It then has nothing to store but still
        // runs the write traces.
        return KivPtrSetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, varValuePtr, flags, index);
    }
    // Frees the new zero or the duplicate. The variable's own object has a count of at least 1 and
    // is not affected.
    if (varValuePtr->refCount == 0) {
        Kiv_DecrRefCount(varValuePtr);
    }
    if (KivIsVarUndefined(varPtr)) {
        KivCleanupVar(varPtr, arrayPtr);
    }
    return nullptr;
}

extern "C" Kiv_Obj *KivIncrObjVar2(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        Kiv_Obj *incrPtr, int flags) {
    Var *arrayPtr;
    Var *varPtr = KivObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, "read", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        Kiv_AddErrorInfo(interp, "\n    (reading value of variable to increment)");
        return nullptr;
    }
    return KivPtrIncrObjVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, incrPtr, flags, -1);
}

// ------------------------------------------------------------------------
// Unsetting
// ------------------------------------------------------------------------

namespace {

void DeleteArray(Interp *iPtr, Kiv_Obj *arrayNamePtr, Var *varPtr, int flags, int index);

// Makes the variable undefined and releases its old contents, running
// unset traces on a detached copy (so that traces set during them land on
// the variable itself).
void UnsetVarStruct(Var *varPtr, Var *arrayPtr, Interp *iPtr, Kiv_Obj *part1Ptr,
        Kiv_Obj *part2Ptr, int flags, int index) {
    // Worked out before the flags are cleared below. Any trace bit on the variable counts, because
    // its records must be released even if none of them is an unset trace.
    const bool traced = (varPtr->varFlags & VAR_ALL_TRACES)
            || (arrayPtr != nullptr && (arrayPtr->varFlags & VAR_TRACED_UNSET));
    // Unsetting an element ends the searches of its array, and unsetting an array ends its own.
    if (arrayPtr != nullptr && (arrayPtr->varFlags & VAR_SEARCH_ACTIVE)) {
        DeleteSearches(iPtr, arrayPtr);
    } else if (varPtr->varFlags & VAR_SEARCH_ACTIVE) {
        DeleteSearches(iPtr, varPtr);
    }

    Var dummyVar;
    // The copy lives on the stack with no VarInHash around it. The table bit must go, or code that
    // reads the reference count would look beyond the variable.
    dummyVar.varFlags = varPtr->varFlags & ~(VAR_IN_HASHTABLE | VAR_SEARCH_ACTIVE);
    dummyVar.value = varPtr->value;
    // The variable is undefined before any trace runs. A trace that sets it again stores into a
    // clean variable, and the cleanup of the old contents below does not touch that new value.
    varPtr->varFlags &= ~(VAR_ARRAY | VAR_LINK | VAR_ALL_TRACES);
    varPtr->value.objPtr = nullptr;

    if (traced) {
        bool ownTraces = false;
        if (dummyVar.varFlags & VAR_ALL_TRACES) {
            // Trace lists are keyed by the variable's address, so the list is moved to the address
            // of the copy. A trace added to the variable during the calls then starts a new list
            // of its own.
            Kiv_HashEntry *tPtr = Kiv_FindHashEntry(&iPtr->variableTraces, varPtr);
            if (tPtr != nullptr) {
                VarTrace *tracePtr = static_cast<VarTrace *>(Kiv_GetHashValue(tPtr));
                Kiv_DeleteHashEntry(tPtr);
                int isNew;
                tPtr = Kiv_CreateHashEntry(&iPtr->variableTraces, &dummyVar, &isNew);
                Kiv_SetHashValue(tPtr, tracePtr);
                ownTraces = true;
                for (ActiveVarTrace *activePtr = iPtr->runningVarTraces; activePtr != nullptr;
                        activePtr = activePtr->nextPtr) {
                    // Trace runs already under way for this variable stop here, as their records
                    // are released a few lines further on.
                    if (activePtr->varPtr == varPtr) {
                        activePtr->nextTracePtr = nullptr;
                    }
                }
            }
        }
        // The array's unset traces run along with the variable's own. Errors are dropped, since an
        // unset cannot be refused.
        KivObjCallVarTraces(iPtr, arrayPtr, &dummyVar, part1Ptr, part2Ptr,
                (flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY)) | KIV_TRACE_UNSETS, 0, index);
        // The entry must not outlast this function, because its key is the address of a local
        // variable.
        if (ownTraces) {
            ReleaseTraces(iPtr, &dummyVar, &dummyVar);
        }
        dummyVar.varFlags &= ~VAR_ALL_TRACES;
    }

    // The old contents are released after the traces, and by kind: a scalar drops its value, an
    // array its elements, a link its count on the target. Just one of the three applies.
    if (KivIsVarScalar(&dummyVar) && dummyVar.value.objPtr != nullptr) {
        Kiv_DecrRefCount(dummyVar.value.objPtr);
    } else if (KivIsVarArray(&dummyVar)) {
        DeleteArray(iPtr, part1Ptr, &dummyVar,
                (flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY)) | KIV_TRACE_UNSETS, index);
    } else if (KivIsVarLink(&dummyVar)) {
        // Lookups by name follow links, so a link itself gets here when its table or frame is
        // deleted. Its target may have been kept for this link alone and is removed if it is
        // undefined. Targets outside a hash table have no count.
        Var *linkPtr = dummyVar.value.linkPtr;
        if (KivIsVarInHash(linkPtr)) {
            KivVarRefCount(linkPtr)--;
            KivCleanupVar(linkPtr, nullptr);
        }
    }

    // The flag stands for one extra hold on the variable. It is cleared together with the release,
    // so that the hold is given back once.
    if (varPtr->varFlags & VAR_NAMESPACE_VAR) {
        varPtr->varFlags &= ~VAR_NAMESPACE_VAR;
        KivReleaseVar(varPtr);
    }
}

// Releases the elements of an array being unset (unset traces of each
// element run first) and its element table.
void DeleteArray(Interp *iPtr, Kiv_Obj *arrayNamePtr, Var *varPtr, int flags, int index) {
    VarHashTable *tablePtr = varPtr->value.tablePtr;
    DeleteSearches(iPtr, varPtr);
    Kiv_HashSearch search;
    for (Var *elPtr = KivFirstVar(tablePtr, &search); elPtr != nullptr; elPtr = KivNextVar(&search)) {
        // The value goes before the traces run, so an unset trace finds the element without a
        // value.
        if (KivIsVarScalar(elPtr) && elPtr->value.objPtr != nullptr) {
            Kiv_DecrRefCount(elPtr->value.objPtr);
            elPtr->value.objPtr = nullptr;
        }
        if (elPtr->varFlags & VAR_ALL_TRACES) {
            if (elPtr->varFlags & VAR_TRACED_UNSET) {
                // The trace may remove the element from its table, which would drop the element
                // and its name. Both are held for the call.
                KivHoldVar(elPtr);
                Kiv_Obj *elNamePtr = KivVarHashGetKey(elPtr);
                Kiv_IncrRefCount(elNamePtr);
                // The array is passed as null because its own traces ran once for the whole array
                // in UnsetVarStruct and are not repeated for each element.
                KivObjCallVarTraces(iPtr, nullptr, elPtr, arrayNamePtr, elNamePtr, flags, 0, index);
                Kiv_DecrRefCount(elNamePtr);
                KivReleaseVar(elPtr);
            }
            ReleaseTraces(iPtr, elPtr, elPtr);
        }
        if (KivIsVarScalar(elPtr) && elPtr->value.objPtr != nullptr) {
            // An unset trace stored a value again.
            Kiv_DecrRefCount(elPtr->value.objPtr);
            elPtr->value.objPtr = nullptr;
        }
        elPtr->varFlags &= ~(VAR_ARRAY | VAR_LINK);
        if (elPtr->varFlags & VAR_NAMESPACE_VAR) {
            elPtr->varFlags &= ~VAR_NAMESPACE_VAR;
            KivReleaseVar(elPtr);
        }
    }
    // Each element goes through FreeVarEntry here. By now they have no values or trace records;
    // one that a link still refers to stays behind as a dead variable.
    Kiv_DeleteHashTable(tablePtr);
    Kiv_Free(tablePtr);
}

}  // namespace

extern "C" int KivPtrUnsetVar(Kiv_Interp *interp, Var *varPtr, Var *arrayPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, int flags, int index) {
    Interp *iPtr = KivInterp(interp);
    // Decided before anything is changed, since the variable is undefined afterwards in any case.
    // Unsetting an undefined variable is an error, but its traces are still run and released.
    int result = KivIsVarUndefined(varPtr) ? KIV_ERROR : KIV_OK;
    KivHoldVar(varPtr);
    UnsetVarStruct(varPtr, arrayPtr, iPtr, part1Ptr, part2Ptr, flags, index);
    if (result != KIV_OK && (flags & KIV_LEAVE_ERR_MSG)) {
        KivVarErrMsg(interp, part1Ptr, part2Ptr, "unset",
                (arrayPtr == nullptr) ? kivMsgNoSuchVar : kivMsgNoSuchElement, index,
                {"KIV", "UNSET", "VARNAME"});
    }
    // The hold has to go before the cleanup: KivCleanupVar removes a live variable only when its
    // count is exactly 1.
    KivReleaseVar(varPtr);
    KivCleanupVar(varPtr, arrayPtr);
    return result;
}

extern "C" int KivObjUnsetVar2(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        int flags) {
    Var *arrayPtr;
    // Nothing is created for an unset, so a name that does not exist fails in the lookup, which
    // leaves the message if the flags ask for one.
    Var *varPtr = KivObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, "unset", 0, 0, &arrayPtr);
    if (varPtr == nullptr) {
        return KIV_ERROR;
    }
    return KivPtrUnsetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, flags, -1);
}

// Answers whether a variable exists. Read traces run first, as they may create the value or unset
// the variable. An error in them is ignored and the interpreter state is put back.
extern "C" Var *KivVarTraceExists(Kiv_Interp *interp, Kiv_Obj *varNamePtr) {
    Var *arrayPtr;
    Var *varPtr = KivObjLookupVarEx(interp, varNamePtr, nullptr, 0, "access", 0, 0, &arrayPtr);
    if (varPtr == nullptr) {
        return nullptr;
    }
    if ((varPtr->varFlags & VAR_TRACED_READ)
            || (arrayPtr != nullptr && (arrayPtr->varFlags & VAR_TRACED_READ))) {
        KivHoldVar(varPtr);
        KivHoldVar(arrayPtr);
        KivObjCallVarTraces(KivInterp(interp), arrayPtr, varPtr, varNamePtr, nullptr,
                KIV_TRACE_READS, 0, -1);
        KivReleaseVar(arrayPtr);
        KivReleaseVar(varPtr);
    }
    // The traces may have left the variable undefined, and it may also have existed just for its
    // traces or links. Either way it counts as missing.
    if (KivIsVarUndefined(varPtr)) {
        KivCleanupVar(varPtr, arrayPtr);
        return nullptr;
    }
    return varPtr;
}

// ------------------------------------------------------------------------
// Deletion of whole tables
// ------------------------------------------------------------------------

extern "C" void KivDeleteVars(Interp *iPtr, VarHashTable *tablePtr) {
    // Unset traces are told how to reach the variable by name: globally, in the current namespace,
    // or with neither flag for procedure locals.
    int flags = KIV_TRACE_UNSETS;
    if (iPtr->globalNs != nullptr && tablePtr == &iPtr->globalNs->variables) {
        flags |= KIV_GLOBAL_ONLY;
    } else if (iPtr->varFrame != nullptr && tablePtr == &KivGetCurrentNs(iPtr)->variables) {
        flags |= KIV_NAMESPACE_ONLY;
    }
    // A table that was never set up for variables holds no VarInHash records, so it is deleted
    // without looking at its entries.
    if (tablePtr->keyTypeRec != &varHashKeyType) {
        Kiv_DeleteHashTable(tablePtr);
        return;
    }
    Kiv_HashSearch search;
    // Each round starts again from the first entry, because unset traces can add or remove
    // variables and upset a running walk. The loop ends because every round takes its variable out
    // of the table.
    for (Var *varPtr = KivFirstVar(tablePtr, &search); varPtr != nullptr;
            varPtr = KivFirstVar(tablePtr, &search)) {
        // The name is held too: traces may remove the table entry (and
        // with it the table's reference to the name) while they run.
        KivHoldVar(varPtr);
        Kiv_Obj *keyPtr = KivVarHashGetKey(varPtr);
        Kiv_IncrRefCount(keyPtr);
        UnsetVarStruct(varPtr, nullptr, iPtr, keyPtr, nullptr, flags, -1);
        // Whatever unset traces left behind goes with the table.
        if (varPtr->varFlags & VAR_ALL_TRACES) {
            ReleaseTraces(iPtr, varPtr, varPtr);
        }
        if (varPtr->varFlags & VAR_NAMESPACE_VAR) {
            varPtr->varFlags &= ~VAR_NAMESPACE_VAR;
            KivReleaseVar(varPtr);
        }
        KivReleaseVar(varPtr);
        // If a trace removed the entry, the variable is dead and its table count is gone already.
        // It is freed here unless a link still refers to it; otherwise its entry is deleted in the
        // normal way.
        if (KivVarIsDead(varPtr)) {
            if (KivVarRefCount(varPtr) == 0) {
                Kiv_Free(KivVarInHash(varPtr));
            }
        } else {
            Kiv_DeleteHashEntry(&KivVarInHash(varPtr)->entry);
        }
        Kiv_DecrRefCount(keyPtr);
    }
    Kiv_DeleteHashTable(tablePtr);
}

extern "C" void KivDeleteNamespaceVars(Namespace *nsPtr) {
    // The table structure is part of the namespace, so only its contents are released.
    KivDeleteVars(nsPtr->interp, &nsPtr->variables);
}

extern "C" void KivDeleteCompiledLocalVars(Interp *iPtr, CallFrame *framePtr) {
    int numLocals = framePtr->numCompiledLocals;
    Var *varPtr = framePtr->compiledLocals;
    // A plain scalar (no traces, links, searches or namespace hold) only
    // drops its value: most locals of most calls.
    constexpr int kNeedsFullUnset = VAR_ARRAY | VAR_LINK | VAR_ALL_TRACES | VAR_SEARCH_ACTIVE
            | VAR_NAMESPACE_VAR;
    for (int i = 0; i < numLocals; i++, varPtr++) {
        if ((varPtr->varFlags & kNeedsFullUnset) == 0) {
            if (Kiv_Obj *objPtr = varPtr->value.objPtr; objPtr != nullptr) {
                // The slot is emptied before the value is released, so nothing that runs during
                // the release can find the freed object through it.
                varPtr->value.objPtr = nullptr;
                Kiv_DecrRefCount(objPtr);
            }
            continue;
        }
        UnsetVarStruct(varPtr, nullptr, iPtr, LocalName(framePtr, i), nullptr,
                KIV_TRACE_UNSETS, i);
        if (varPtr->varFlags & VAR_ALL_TRACES) {
            ReleaseTraces(iPtr, varPtr, varPtr);
        }
        // A trace may have stored a new value while the slot was being unset. The slot has no
        // table entry that would release it later.
        if (KivIsVarScalar(varPtr) && varPtr->value.objPtr != nullptr) {
            Kiv_DecrRefCount(varPtr->value.objPtr);
            varPtr->value.objPtr = nullptr;
        }
    }
    // The frame now has no compiled locals. A second call does nothing, and a cached slot index no
    // longer passes the range test in KivObjLookupVarEx.
    framePtr->numCompiledLocals = 0;
}

// Releases both kinds of locals of a frame. The table's structure was allocated by
// KivLookupSimpleVar, so in contrast to a namespace's table it is freed here as well.
extern "C" void KivDeleteFrameVars(Kiv_Interp *interp, CallFrame *framePtr) {
    Interp *iPtr = KivInterp(interp);
    if (framePtr->varTablePtr != nullptr) {
        VarHashTable *tablePtr = framePtr->varTablePtr;
        KivDeleteVars(iPtr, tablePtr);
        Kiv_Free(tablePtr);
        framePtr->varTablePtr = nullptr;
    }
    if (framePtr->numCompiledLocals > 0) {
        KivDeleteCompiledLocalVars(iPtr, framePtr);
    }
}

// ------------------------------------------------------------------------
// Public access calls
// ------------------------------------------------------------------------

extern "C" Kiv_Obj *Kiv_ObjGetVar2(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        int flags) {
    // Other bits are dropped, so a caller cannot pass lookup or trace flags through this public
    // call.
    flags &= KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY | KIV_LEAVE_ERR_MSG;
    // Variables are created for the read so that read traces can supply a
    // value; an array is not made just to find an element missing.
    Var *arrayPtr;
    Var *varPtr = KivObjLookupVarEx(interp, part1Ptr, part2Ptr, flags | KIV_LOOKUP_NO_NEW_ARRAY,
            "read", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return nullptr;
    }
    return KivPtrGetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, flags, -1);
}

// The names are wrapped in temporary values that are held during the call, since the lookup stores
// cached forms in them. The result belongs to the variable and not to these temporaries, so it
// survives their release.
extern "C" Kiv_Obj *Kiv_GetVar2Ex(Kiv_Interp *interp, const char *part1, const char *part2,
        int flags) {
    Kiv_Obj *part1Ptr = Kiv_NewStringObj(part1, -1);
    Kiv_IncrRefCount(part1Ptr);
    Kiv_Obj *part2Ptr = nullptr;
    if (part2 != nullptr) {
        part2Ptr = Kiv_NewStringObj(part2, -1);
        Kiv_IncrRefCount(part2Ptr);
    }
    Kiv_Obj *resultPtr = Kiv_ObjGetVar2(interp, part1Ptr, part2Ptr, flags);
    KivDropObj(part2Ptr);
    Kiv_DecrRefCount(part1Ptr);
    return resultPtr;
}

extern "C" const char *Kiv_GetVar2(Kiv_Interp *interp, const char *part1, const char *part2,
        int flags) {
    // The text belongs to the variable's value. It is valid until the variable is next changed or
    // unset.
    Kiv_Obj *objPtr = Kiv_GetVar2Ex(interp, part1, part2, flags);
    return (objPtr != nullptr) ? Kiv_GetString(objPtr) : nullptr;
}

extern "C" const char *Kiv_GetVar(Kiv_Interp *interp, const char *varName, int flags) {
    return Kiv_GetVar2(interp, varName, nullptr, flags);
}

extern "C" Kiv_Obj *Kiv_ObjSetVar2(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        Kiv_Obj *newValuePtr, int flags) {
    Var *arrayPtr;
    Var *varPtr = KivObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        // The lookup failed, so KivPtrSetVar is not reached. A value with a count of 0 is freed
        // here to give the same promise as that function.
        if (newValuePtr->refCount == 0) {
            Kiv_DecrRefCount(newValuePtr);
        }
        return nullptr;
    }
    return KivPtrSetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, newValuePtr, flags, -1);
}

extern "C" Kiv_Obj *Kiv_SetVar2Ex(Kiv_Interp *interp, const char *part1, const char *part2,
        Kiv_Obj *newValuePtr, int flags) {
    Kiv_Obj *part1Ptr = Kiv_NewStringObj(part1, -1);
    Kiv_IncrRefCount(part1Ptr);
    Kiv_Obj *part2Ptr = nullptr;
    if (part2 != nullptr) {
        part2Ptr = Kiv_NewStringObj(part2, -1);
        Kiv_IncrRefCount(part2Ptr);
    }
    Kiv_Obj *resultPtr = Kiv_ObjSetVar2(interp, part1Ptr, part2Ptr, newValuePtr, flags);
    KivDropObj(part2Ptr);
    Kiv_DecrRefCount(part1Ptr);
    return resultPtr;
}

extern "C" const char *Kiv_SetVar2(Kiv_Interp *interp, const char *part1, const char *part2,
        const char *newValue, int flags) {
    Kiv_Obj *valuePtr = Kiv_NewStringObj(newValue, -1);
    // With this reference KivPtrSetVar does not free the value on failure, and the decrement below
    // is correct in both cases. After a successful write the variable has its own reference.
    Kiv_IncrRefCount(valuePtr);
    Kiv_Obj *resultPtr = Kiv_SetVar2Ex(interp, part1, part2, valuePtr, flags);
    Kiv_DecrRefCount(valuePtr);
    return (resultPtr != nullptr) ? Kiv_GetString(resultPtr) : nullptr;
}

extern "C" const char *Kiv_SetVar(Kiv_Interp *interp, const char *varName, const char *newValue,
        int flags) {
    return Kiv_SetVar2(interp, varName, nullptr, newValue, flags);
}

extern "C" int Kiv_UnsetVar2(Kiv_Interp *interp, const char *part1, const char *part2, int flags) {
    Kiv_Obj *part1Ptr = Kiv_NewStringObj(part1, -1);
    Kiv_IncrRefCount(part1Ptr);
    Kiv_Obj *part2Ptr = nullptr;
    if (part2 != nullptr) {
        part2Ptr = Kiv_NewStringObj(part2, -1);
        Kiv_IncrRefCount(part2Ptr);
    }
    // Only the scope and message flags are passed on to the lookup and the unset.
    int result = KivObjUnsetVar2(interp, part1Ptr, part2Ptr,
            flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY | KIV_LEAVE_ERR_MSG));
    KivDropObj(part2Ptr);
    Kiv_DecrRefCount(part1Ptr);
    return result;
}

extern "C" int Kiv_UnsetVar(Kiv_Interp *interp, const char *varName, int flags) {
    return Kiv_UnsetVar2(interp, varName, nullptr, flags);
}

// ------------------------------------------------------------------------
// Links
// ------------------------------------------------------------------------

extern "C" int KivPtrObjMakeUpvar(Kiv_Interp *interp, Var *otherPtr, Kiv_Obj *myNamePtr,
        int myFlags, int index) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *varFramePtr = iPtr->varFrame;
    Var *varPtr;
    const char *myName;
    if (index >= 0) {
        // An index refers to the compiled locals of the current frame, so it makes no sense
        // outside a procedure.
        if (!KivHasLocalVars(varFramePtr)) {
            KivPanicNoReturn("KivObjMakeUpvar called with an index outside from a proc");
        }
        varPtr = &varFramePtr->compiledLocals[index];
        myNamePtr = LocalName(varFramePtr, index);
        myName = myNamePtr ? Kiv_GetString(myNamePtr) : nullptr;
    } else {
        myName = Kiv_GetString(myNamePtr);
        const char *open = std::strchr(myName, '(');
        // Such a link would be a scalar whose name reads as an element, and a later lookup would
        // split the name and not find it.
        if (open != nullptr && myName[std::strlen(myName) - 1] == ')') {
            KivSetError(interp, {"bad variable name \"", myName,
                    "\": upvar won't create a scalar variable that looks like an array element"},
                    {"KIV", "UPVAR", "LOCAL_ELEMENT"});
            return KIV_ERROR;
        }
        const char *errMsg = nullptr;
        // Resolvers are skipped so that the link is made under this very name in the current
        // context. The variable is created if needed, and its index is not used afterwards.
        varPtr = KivLookupSimpleVar(interp, myNamePtr, myFlags | KIV_AVOID_RESOLVERS, 1,
                &errMsg, &index);
        if (varPtr == nullptr) {
            KivVarErrMsg(interp, myNamePtr, nullptr, "create", errMsg ? errMsg : kivMsgNoSuchVar,
                    -1, {"KIV", "LOOKUP", "VARNAME", Kiv_GetString(myNamePtr)});
            return KIV_ERROR;
        }
    }
    // Following such a link in KivObjLookupVarEx would not end.
    if (varPtr == otherPtr) {
        KivSetError(interp, {"can't upvar from variable to itself"}, {"KIV", "UPVAR", "SELF"});
        return KIV_ERROR;
    }
    // Once the variable is a link, lookups pass on to the target and its own traces would not be
    // reached.
    if (varPtr->varFlags & VAR_ALL_TRACES) {
        KivSetError(interp, {"variable \"", myName ? myName : "",
                "\" has traces: can't use for upvar"},
                {"KIV", "UPVAR", "TRACED"});
        return KIV_ERROR;
    }
    if (!KivIsVarUndefined(varPtr)) {
        // An existing link may be pointed at another target, while a variable with a value is not
        // overwritten.
        if (!KivIsVarLink(varPtr)) {
            KivSetError(interp, {"variable \"", myName ? myName : "", "\" already exists"},
                    {"KIV", "UPVAR", "EXISTS"});
            return KIV_ERROR;
        }
        Var *linkPtr = varPtr->value.linkPtr;
        if (linkPtr == otherPtr) {
            return KIV_OK;
        }
        // The old target loses the count that this link had on it. If it is undefined, the link
        // may have been all that kept it.
        if (KivIsVarInHash(linkPtr)) {
            KivVarRefCount(linkPtr)--;
            if (KivIsVarUndefined(linkPtr)) {
                KivCleanupVar(linkPtr, nullptr);
            }
        }
    }
    varPtr->varFlags = (varPtr->varFlags & ~VAR_ARRAY) | VAR_LINK;
    varPtr->value.linkPtr = otherPtr;
    // The hold keeps the target's record in memory even if the target is unset or its table goes
    // away. It is given back when this link is redirected or removed.
    KivHoldVar(otherPtr);
    return KIV_OK;
}

// myName may be null when index names a compiled slot, because the name then comes from the frame.
extern "C" int KivPtrMakeUpvar(Kiv_Interp *interp, Var *otherPtr, const char *myName,
        int myFlags, int index) {
    Kiv_Obj *myNamePtr = nullptr;
    if (myName != nullptr) {
        myNamePtr = Kiv_NewStringObj(myName, -1);
        Kiv_IncrRefCount(myNamePtr);
    }
    int result = KivPtrObjMakeUpvar(interp, otherPtr, myNamePtr, myFlags, index);
    KivDropObj(myNamePtr);
    return result;
}

extern "C" int Kiv_UpVar2(Kiv_Interp *interp, const char *frameName, const char *part1,
        const char *part2, const char *localName, int flags) {
    CallFrame *framePtr;
    if (KivGetFrame(interp, frameName, &framePtr) == -1) {
        return KIV_ERROR;
    }
    Kiv_Obj *part1Ptr = Kiv_NewStringObj(part1, -1);
    Kiv_IncrRefCount(part1Ptr);
    Kiv_Obj *part2Ptr = nullptr;
    if (part2 != nullptr) {
        part2Ptr = Kiv_NewStringObj(part2, -1);
        Kiv_IncrRefCount(part2Ptr);
    }
    Kiv_Obj *localNamePtr = Kiv_NewStringObj(localName, -1);
    Kiv_IncrRefCount(localNamePtr);
    // The flags apply to the new local name. The other variable is looked up with plain rules in
    // the chosen frame.
    int result = KivObjMakeUpvar(interp, framePtr, part1Ptr, part2Ptr, 0, localNamePtr,
            flags & (KIV_GLOBAL_ONLY | KIV_NAMESPACE_ONLY), -1);
    Kiv_DecrRefCount(localNamePtr);
    KivDropObj(part2Ptr);
    Kiv_DecrRefCount(part1Ptr);
    return result;
}

extern "C" int Kiv_UpVar(Kiv_Interp *interp, const char *frameName, const char *varName,
        const char *localName, int flags) {
    return Kiv_UpVar2(interp, frameName, varName, nullptr, localName, flags);
}

extern "C" int KivNamespaceUpvar(Kiv_Interp *interp, Namespace *nsPtr, Kiv_Obj *otherNamePtr,
        Kiv_Obj *myNamePtr) {
    Interp *iPtr = KivInterp(interp);
    Namespace *savedNsPtr = iPtr->varFrame->nsPtr;
    // A namespace lookup starts from the frame's namespace, so nsPtr is put there for the duration
    // of the lookup. It is restored before any return, and before the link is made in the original
    // context.
    iPtr->varFrame->nsPtr = nsPtr;
    Var *arrayPtr;
    Var *otherPtr = KivObjLookupVarEx(interp, otherNamePtr, nullptr,
            KIV_NAMESPACE_ONLY | KIV_LEAVE_ERR_MSG | KIV_AVOID_RESOLVERS, "access", 1, 1, &arrayPtr);
    iPtr->varFrame->nsPtr = savedNsPtr;
    if (otherPtr == nullptr) {
        return KIV_ERROR;
    }
    int result = KivPtrObjMakeUpvar(interp, otherPtr, myNamePtr, 0, -1);
    // A target that was created for this link and is still undefined is removed when the link
    // cannot be made.
    if (result != KIV_OK && KivIsVarUndefined(otherPtr)) {
        KivCleanupVar(otherPtr, arrayPtr);
    }
    return result;
}
