// Namespaces: the tree of command (and variable) tables rooted at the
// global namespace, splitting of qualified names, command lookup through
// namespace paths and resolvers, call frames as far as namespaces care,
// imported commands, shadowing of cached lookups and the per-namespace
// unknown-command handler.

#include "kivInt.h"

#include <string_view>

namespace {

struct NsThreadData {
    long numNsCreated;         // source of uniqueId, per thread
};
Kiv_ThreadDataKey nsDataKey;

long NextUniqueId() {
    auto *tsdPtr = static_cast<NsThreadData *>(Kiv_GetThreadData(&nsDataKey, sizeof(NsThreadData)));
    return ++tsdPtr->numNsCreated;
}

char *CopyText(const char *text, size_t length) {
    char *copy = static_cast<char *>(Kiv_Alloc(static_cast<unsigned>(length) + 1));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

Namespace *FindChild(Namespace *nsPtr, const char *name) {
    Kiv_HashEntry *entryPtr = Kiv_FindHashEntry(&nsPtr->children, name);
    return entryPtr ? static_cast<Namespace *>(Kiv_GetHashValue(entryPtr)) : nullptr;
}

// Makes a namespace record named simpleName under parentPtr (null for the
// global namespace).  The caller has checked that the name is free.
Namespace *NewNamespace(Interp *iPtr, Namespace *parentPtr, const char *simpleName,
        Kiv_ClientData clientData, Kiv_NamespaceDeleteProc *deleteProc) {
    auto *nsPtr = static_cast<Namespace *>(Kiv_Alloc(sizeof(Namespace)));
    std::memset(static_cast<void *>(nsPtr), 0, sizeof(Namespace));
    nsPtr->simpleName = CopyText(simpleName, std::strlen(simpleName));
    nsPtr->clientData = clientData;
    nsPtr->onDelete = deleteProc;
    nsPtr->parent = parentPtr;
    Kiv_InitHashTable(&nsPtr->children, KIV_STRING_KEYS);
    nsPtr->uniqueId = NextUniqueId();
    nsPtr->interp = iPtr;
    Kiv_InitHashTable(&nsPtr->commands, KIV_STRING_KEYS);
    Kiv_InitHashTable(&nsPtr->variables, KIV_STRING_KEYS);
    nsPtr->commandRefEpoch = 1;
    nsPtr->compileResolverEpoch = 1;

    if (parentPtr != nullptr) {
        int isNew;
        Kiv_HashEntry *entryPtr = Kiv_CreateHashEntry(&parentPtr->children, simpleName, &isNew);
        Kiv_SetHashValue(entryPtr, nsPtr);
        if (parentPtr->nsFlags & NS_SUPPRESS_COMPILATION) {
            nsPtr->nsFlags |= NS_SUPPRESS_COMPILATION;
        }
    }
    // The "::errorInfo" and "::errorCode" read traces of the global
    // namespace are installed here once variables exist.

    // The qualified name joins the simple names of the ancestors below the
    // global namespace; the parent's name already holds all but the last.
    if (parentPtr == nullptr) {
        nsPtr->qualifiedName = CopyText("::", 2);
    } else {
        Kiv_DString buffer;
        Kiv_DStringInit(&buffer);
        if (parentPtr->parent != nullptr) {
            Kiv_DStringAppend(&buffer, parentPtr->qualifiedName, -1);
        }
        Kiv_DStringAppend(&buffer, "::", 2);
        Kiv_DStringAppend(&buffer, simpleName, -1);
        nsPtr->qualifiedName = CopyText(Kiv_DStringValue(&buffer),
                static_cast<size_t>(Kiv_DStringLength(&buffer)));
        Kiv_DStringFree(&buffer);
    }
    return nsPtr;
}

void FreeNamespaceRecord(Namespace *nsPtr) {
    Kiv_Free(nsPtr->simpleName);
    Kiv_Free(nsPtr->qualifiedName);
    Kiv_Free(nsPtr);
}

void UnlinkNsPath(Namespace *nsPtr) {
    for (int i = 0; i < nsPtr->pathLength; i++) {
        NamespacePathEntry *entryPtr = &nsPtr->pathEntries[i];
        if (entryPtr->nsPtr == nullptr) {
            continue;
        }
        if (entryPtr->prevPtr == nullptr) {
            entryPtr->nsPtr->pathUsers = entryPtr->nextPtr;
        } else {
            entryPtr->prevPtr->nextPtr = entryPtr->nextPtr;
        }
        if (entryPtr->nextPtr != nullptr) {
            entryPtr->nextPtr->prevPtr = entryPtr->prevPtr;
        }
    }
    Kiv_Free(nsPtr->pathEntries);
    nsPtr->pathEntries = nullptr;
    nsPtr->pathLength = 0;
}

// The command named simpleName in nsPtr, or null.  Commands being deleted
// are still in the table while their delete callbacks run; they are not
// found.
Command *FindInNs(Namespace *nsPtr, const char *simpleName) {
    if (nsPtr == nullptr || simpleName == nullptr) {
        return nullptr;
    }
    Kiv_HashEntry *entryPtr = Kiv_FindHashEntry(&nsPtr->commands, simpleName);
    if (entryPtr == nullptr) {
        return nullptr;
    }
    auto *cmdPtr = static_cast<Command *>(Kiv_GetHashValue(entryPtr));
    return (cmdPtr->flags & CMD_IS_DELETED) ? nullptr : cmdPtr;
}

void DeleteImportedCmd(Kiv_ClientData clientData) {
    auto *dataPtr = static_cast<ImportedCmdData *>(clientData);
    Command *realCmdPtr = dataPtr->realCmdPtr;
    Command *selfPtr = dataPtr->selfPtr;
    ImportRef *prevPtr = nullptr;
    for (ImportRef *refPtr = realCmdPtr->importRefs; refPtr != nullptr;
            refPtr = refPtr->nextPtr) {
        if (refPtr->importedCmdPtr == selfPtr) {
            if (prevPtr == nullptr) {
                realCmdPtr->importRefs = refPtr->nextPtr;
            } else {
                prevPtr->nextPtr = refPtr->nextPtr;
            }
            Kiv_Free(refPtr);
            Kiv_Free(dataPtr);
            return;
        }
        prevPtr = refPtr;
    }
    KivPanicNoReturn("DeleteImportedCmd: did not find cmd in real cmd's list of import references");
}

int InvokeImportedCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, KivInvokeImportedCmd, clientData, objc, objv);
}

}  // namespace

// Namespace records --

extern "C" Kiv_Namespace *Kiv_CreateNamespace(Kiv_Interp *interp, const char *name,
        Kiv_ClientData clientData, Kiv_NamespaceDeleteProc *deleteProc) {
    Interp *iPtr = KivInterp(interp);
    Namespace *parentPtr;
    const char *simpleName;

    if (iPtr->globalNs == nullptr) {
        Namespace *nsPtr = NewNamespace(iPtr, nullptr, "", clientData, deleteProc);
        return reinterpret_cast<Kiv_Namespace *>(nsPtr);
    }
    if (*name == '\0') {
        KivSetErrorMessage(interp, "can't create namespace \"\": only global namespace can have empty name",
                "KIV", "OPERATION", "NAMESPACE", "CREATEGLOBAL", nullptr);
        return nullptr;
    }
    Namespace *dummy1, *dummy2;
    KivGetNamespaceForQualName(interp, name, nullptr, KIV_CREATE_NS_IF_UNKNOWN,
            &parentPtr, &dummy1, &dummy2, &simpleName);
    if (*simpleName == '\0') {
        return reinterpret_cast<Kiv_Namespace *>(parentPtr);
    }
    if (FindChild(parentPtr, simpleName) != nullptr) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("can't create namespace \"", -1));
        Kiv_AppendResult(interp, name, "\": already exists", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "OPERATION", "NAMESPACE", "CREATEEXISTING", name, nullptr);
        return nullptr;
    }
    Namespace *nsPtr = NewNamespace(iPtr, parentPtr, simpleName, clientData, deleteProc);
    return reinterpret_cast<Kiv_Namespace *>(nsPtr);
}

extern "C" void Kiv_DeleteNamespace(Kiv_Namespace *namespacePtr) {
    auto *nsPtr = reinterpret_cast<Namespace *>(namespacePtr);
    Interp *iPtr = nsPtr->interp;
    Namespace *globalNsPtr = iPtr->globalNs;

    if (nsPtr->onEarlyDelete != nullptr) {
        Kiv_NamespaceDeleteProc *earlyProc = nsPtr->onEarlyDelete;
        nsPtr->onEarlyDelete = nullptr;
        nsPtr->frameCount++;
        earlyProc(nsPtr->clientData);
        nsPtr->frameCount--;
    }
    // Coroutine and ensemble commands are deleted first once they exist.
    if (nsPtr->unknownHandler != nullptr) {
        Kiv_DecrRefCount(nsPtr->unknownHandler);
        nsPtr->unknownHandler = nullptr;
    }

    if ((nsPtr == globalNsPtr && nsPtr->frameCount > 1) ||
            (nsPtr != globalNsPtr && nsPtr->frameCount > 0)) {
        // Frames still run in it: it becomes unreachable now and goes when
        // the last of them is popped.
        nsPtr->nsFlags |= NS_DYING;
        if (nsPtr->parent != nullptr) {
            Kiv_HashEntry *entryPtr = Kiv_FindHashEntry(&nsPtr->parent->children, nsPtr->simpleName);
            if (entryPtr != nullptr) {
                Kiv_DeleteHashEntry(entryPtr);
            }
        }
        nsPtr->parent = nullptr;
        return;
    }
    if (nsPtr->nsFlags & NS_TEARDOWN) {
        return;
    }
    nsPtr->nsFlags |= NS_DYING | NS_TEARDOWN;
    KivTeardownNamespace(nsPtr);

    if (nsPtr != globalNsPtr || (iPtr->interpFlags & KIV_INTERP_DELETED)) {
        Kiv_DeleteHashTable(&nsPtr->variables);
        Kiv_DeleteHashTable(&nsPtr->children);
        Kiv_DeleteHashTable(&nsPtr->commands);
        if (nsPtr->refCount > 0) {
            nsPtr->nsFlags |= NS_DEAD;
        } else {
            FreeNamespaceRecord(nsPtr);
        }
    } else {
        // The global namespace of a live interpreter stays, empty but
        // usable (its error-variable traces are re-established here once
        // variables exist).
        nsPtr->nsFlags &= ~(NS_DYING | NS_TEARDOWN);
    }
}

extern "C" void KivTeardownNamespace(Namespace *nsPtr) {
    Interp *iPtr = nsPtr->interp;

    Kiv_DeleteHashTable(&nsPtr->variables);
    Kiv_InitHashTable(&nsPtr->variables, KIV_STRING_KEYS);

    // Delete callbacks may create or delete other commands: always take
    // the first entry afresh.
    for (;;) {
        Kiv_HashSearch search;
        Kiv_HashEntry *entryPtr = Kiv_FirstHashEntry(&nsPtr->commands, &search);
        if (entryPtr == nullptr) {
            break;
        }
        Kiv_DeleteCommandFromToken(reinterpret_cast<Kiv_Interp *>(iPtr),
                static_cast<Kiv_Command>(Kiv_GetHashValue(entryPtr)));
    }
    Kiv_DeleteHashTable(&nsPtr->commands);
    Kiv_InitHashTable(&nsPtr->commands, KIV_STRING_KEYS);

    if (nsPtr->parent != nullptr) {
        Kiv_HashEntry *entryPtr = Kiv_FindHashEntry(&nsPtr->parent->children, nsPtr->simpleName);
        if (entryPtr != nullptr) {
            Kiv_DeleteHashEntry(entryPtr);
        }
    }
    nsPtr->parent = nullptr;

    UnlinkNsPath(nsPtr);
    for (NamespacePathEntry *entryPtr = nsPtr->pathUsers; entryPtr != nullptr;) {
        NamespacePathEntry *nextPtr = entryPtr->nextPtr;
        entryPtr->nsPtr = nullptr;
        entryPtr->creatorNsPtr->commandRefEpoch++;
        entryPtr->prevPtr = entryPtr->nextPtr = nullptr;
        entryPtr = nextPtr;
    }
    nsPtr->pathUsers = nullptr;

    for (;;) {
        Kiv_HashSearch search;
        Kiv_HashEntry *entryPtr = Kiv_FirstHashEntry(&nsPtr->children, &search);
        if (entryPtr == nullptr) {
            break;
        }
        // The child leaves the table first, so the loop always advances
        // (even for a child that cannot go yet because frames run in it).
        auto *childPtr = static_cast<Namespace *>(Kiv_GetHashValue(entryPtr));
        Kiv_DeleteHashEntry(entryPtr);
        childPtr->parent = nullptr;
        Kiv_DeleteNamespace(reinterpret_cast<Kiv_Namespace *>(childPtr));
    }

    for (int i = 0; i < nsPtr->exportCount; i++) {
        Kiv_Free(nsPtr->exportPatterns[i]);
    }
    Kiv_Free(nsPtr->exportPatterns);
    nsPtr->exportPatterns = nullptr;
    nsPtr->exportCount = nsPtr->exportCapacity = 0;

    if (nsPtr->onDelete != nullptr) {
        Kiv_NamespaceDeleteProc *deleteProc = nsPtr->onDelete;
        nsPtr->onDelete = nullptr;
        deleteProc(nsPtr->clientData);
    }
    nsPtr->clientData = nullptr;
    nsPtr->uniqueId = 0;
}

extern "C" void KivNsDecrRefCount(Namespace *nsPtr) {
    nsPtr->refCount--;
    if (nsPtr->refCount <= 0 && (nsPtr->nsFlags & NS_DEAD)) {
        FreeNamespaceRecord(nsPtr);
    }
}

extern "C" Kiv_Namespace *Kiv_GetCurrentNamespace(Kiv_Interp *interp) {
    return reinterpret_cast<Kiv_Namespace *>(KivGetCurrentNs(KivInterp(interp)));
}

extern "C" Kiv_Namespace *Kiv_GetGlobalNamespace(Kiv_Interp *interp) {
    return reinterpret_cast<Kiv_Namespace *>(KivInterp(interp)->globalNs);
}

// Names --

extern "C" int KivGetNamespaceForQualName(Kiv_Interp *interp, const char *qualName,
        Namespace *cxtNsPtr, int flags, Namespace **nsPtrPtr, Namespace **altNsPtrPtr,
        Namespace **actualCxtPtrPtr, const char **simpleNamePtr) {
    Interp *iPtr = KivInterp(interp);
    Namespace *globalNsPtr = iPtr->globalNs;
    Namespace *nsPtr = cxtNsPtr;
    const char *start = qualName;

    if (flags & KIV_GLOBAL_ONLY) {
        nsPtr = globalNsPtr;
    } else if (nsPtr == nullptr) {
        nsPtr = KivGetCurrentNs(iPtr);
    }
    Namespace *altNsPtr = globalNsPtr;

    if (start[0] == ':' && start[1] == ':') {
        nsPtr = globalNsPtr;
        altNsPtr = nullptr;
        for (start += 2; *start == ':'; start++) {
        }
        if (*start == '\0') {
            *nsPtrPtr = globalNsPtr;
            *altNsPtrPtr = nullptr;
            *actualCxtPtrPtr = globalNsPtr;
            *simpleNamePtr = start;
            return KIV_OK;
        }
    }
    *actualCxtPtrPtr = nsPtr;
    if (altNsPtr == nsPtr || (flags & (KIV_NAMESPACE_ONLY | KIV_FIND_ONLY_NS))) {
        altNsPtr = nullptr;
    }

    Kiv_DString buffer;
    Kiv_DStringInit(&buffer);
    const char *simpleName = nullptr;
    for (;;) {
        // The component runs to the next separator: two or more colons.
        const char *end = start;
        while (*end != '\0' && !(end[0] == ':' && end[1] == ':')) {
            end++;
        }
        bool last = (*end == '\0');
        if (last && !(flags & KIV_FIND_ONLY_NS)) {
            simpleName = start;
            break;
        }
        if (last && *start == '\0') {
            break;   // a trailing separator of a namespace name
        }
        Kiv_DStringSetLength(&buffer, 0);
        Kiv_DStringAppend(&buffer, start, static_cast<int>(end - start));
        const char *component = Kiv_DStringValue(&buffer);

        if (nsPtr != nullptr) {
            Namespace *childPtr = FindChild(nsPtr, component);
            if (childPtr == nullptr && (flags & KIV_CREATE_NS_IF_UNKNOWN)) {
                childPtr = NewNamespace(iPtr, nsPtr, component, nullptr, nullptr);
                if (childPtr == nullptr) {
                    KivPanicNoReturn("Could not create namespace '%s'", component);
                }
            }
            nsPtr = childPtr;
        }
        if (altNsPtr != nullptr) {
            altNsPtr = FindChild(altNsPtr, component);
        }
        if (nsPtr == nullptr && altNsPtr == nullptr) {
            Kiv_DStringFree(&buffer);
            *nsPtrPtr = nullptr;
            *altNsPtrPtr = nullptr;
            *simpleNamePtr = nullptr;
            return KIV_OK;
        }
        if (last) {
            break;
        }
        for (start = end + 2; *start == ':'; start++) {
        }
    }
    Kiv_DStringFree(&buffer);

    // "" names the global namespace only when that is the context.
    if ((flags & KIV_FIND_ONLY_NS) && *qualName == '\0' && nsPtr != globalNsPtr) {
        nsPtr = nullptr;
    }
    *nsPtrPtr = nsPtr;
    *altNsPtrPtr = altNsPtr;
    *simpleNamePtr = simpleName;
    return KIV_OK;
}

extern "C" Kiv_Namespace *Kiv_FindNamespace(Kiv_Interp *interp, const char *name,
        Kiv_Namespace *contextNsPtr, int flags) {
    Namespace *nsPtr, *dummy1, *dummy2;
    const char *dummy;
    KivGetNamespaceForQualName(interp, name, reinterpret_cast<Namespace *>(contextNsPtr),
            flags | KIV_FIND_ONLY_NS, &nsPtr, &dummy1, &dummy2, &dummy);
    if (nsPtr != nullptr && !(nsPtr->nsFlags & NS_DYING)) {
        return reinterpret_cast<Kiv_Namespace *>(nsPtr);
    }
    if (flags & KIV_LEAVE_ERR_MSG) {
        Kiv_ResetResult(interp);
        Kiv_AppendResult(interp, "unknown namespace \"", name, "\"", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "LOOKUP", "NAMESPACE", name, nullptr);
    }
    return nullptr;
}

extern "C" Kiv_Command Kiv_FindCommand(Kiv_Interp *interp, const char *name,
        Kiv_Namespace *contextNsPtr, int flags) {
    Interp *iPtr = KivInterp(interp);
    Namespace *cxtNsPtr;
    bool absolute = (name[0] == ':' && name[1] == ':');

    if ((flags & KIV_GLOBAL_ONLY) || absolute) {
        cxtNsPtr = iPtr->globalNs;
    } else if (contextNsPtr != nullptr) {
        cxtNsPtr = reinterpret_cast<Namespace *>(contextNsPtr);
    } else {
        cxtNsPtr = KivGetCurrentNs(iPtr);
    }

    if (cxtNsPtr->commandResolver != nullptr) {
        Kiv_Command cmd = nullptr;
        int result = cxtNsPtr->commandResolver(interp, name,
                reinterpret_cast<Kiv_Namespace *>(cxtNsPtr), flags, &cmd);
        if (result == KIV_OK) {
            return cmd;
        }
        if (result != KIV_CONTINUE) {
            return nullptr;
        }
    }

    Command *cmdPtr = nullptr;
    Namespace *realNsPtr, *altNsPtr, *dummyNsPtr;
    const char *simpleName;
    if (cxtNsPtr->pathLength > 0 && !absolute && !(flags & KIV_NAMESPACE_ONLY)) {
        KivGetNamespaceForQualName(interp, name, cxtNsPtr, KIV_NAMESPACE_ONLY,
                &realNsPtr, &altNsPtr, &dummyNsPtr, &simpleName);
        cmdPtr = FindInNs(realNsPtr, simpleName);
        for (int i = 0; cmdPtr == nullptr && i < cxtNsPtr->pathLength; i++) {
            Namespace *pathNsPtr = cxtNsPtr->pathEntries[i].nsPtr;
            if (pathNsPtr == nullptr || (pathNsPtr->nsFlags & NS_DYING)) {
                continue;
            }
            KivGetNamespaceForQualName(interp, name, pathNsPtr, KIV_NAMESPACE_ONLY,
                    &realNsPtr, &altNsPtr, &dummyNsPtr, &simpleName);
            cmdPtr = FindInNs(realNsPtr, simpleName);
        }
        if (cmdPtr == nullptr) {
            KivGetNamespaceForQualName(interp, name, iPtr->globalNs, KIV_NAMESPACE_ONLY,
                    &realNsPtr, &altNsPtr, &dummyNsPtr, &simpleName);
            cmdPtr = FindInNs(realNsPtr, simpleName);
        }
    } else {
        KivGetNamespaceForQualName(interp, name, cxtNsPtr, flags,
                &realNsPtr, &altNsPtr, &dummyNsPtr, &simpleName);
        cmdPtr = FindInNs(realNsPtr, simpleName);
        if (cmdPtr == nullptr) {
            cmdPtr = FindInNs(altNsPtr, simpleName);
        }
    }
    if (cmdPtr == nullptr && (flags & KIV_LEAVE_ERR_MSG)) {
        Kiv_ResetResult(interp);
        Kiv_AppendResult(interp, "unknown command \"", name, "\"", nullptr);
        Kiv_SetErrorCode(interp, "KIV", "LOOKUP", "COMMAND", name, nullptr);
    }
    return reinterpret_cast<Kiv_Command>(cmdPtr);
}

// Cached lookups --

extern "C" void KivInvalidateNsPath(Namespace *nsPtr) {
    for (NamespacePathEntry *entryPtr = nsPtr->pathUsers; entryPtr != nullptr;
            entryPtr = entryPtr->nextPtr) {
        entryPtr->creatorNsPtr->commandRefEpoch++;
    }
}

extern "C" void KivInvalidateNsCmdLookup(Namespace *nsPtr) {
    if (nsPtr->exportCount > 0) {
        nsPtr->exportEpoch++;
    }
    if (nsPtr->pathLength > 0 || nsPtr->pathUsers != nullptr) {
        nsPtr->commandRefEpoch++;
    }
}

extern "C" void KivResetShadowedCmdRefs(Kiv_Interp *interp, Command *newCmdPtr) {
    Interp *iPtr = KivInterp(interp);
    Namespace *globalNsPtr = iPtr->globalNs;
    Namespace *nsPtr = newCmdPtr->ns;
    if (newCmdPtr->hashEntry == nullptr) {
        return;
    }
    const char *cmdName = static_cast<const char *>(
            Kiv_GetHashKey(&nsPtr->commands, newCmdPtr->hashEntry));

    // trail[0..trailFront) holds the names from the ancestor's child down
    // to nsPtr, innermost last.
    Namespace *trailStorage[5];
    Namespace **trailPtr = trailStorage;
    int trailSize = 5;
    int trailFront = -1;
    for (Namespace *ancestorPtr = nsPtr; ancestorPtr != nullptr && ancestorPtr != globalNsPtr;
            ancestorPtr = ancestorPtr->parent) {
        Namespace *shadowNsPtr = globalNsPtr;
        bool found = true;
        for (int i = trailFront; i >= 0; i--) {
            shadowNsPtr = FindChild(shadowNsPtr, trailPtr[i]->simpleName);
            if (shadowNsPtr == nullptr) {
                found = false;
                break;
            }
        }
        if (found) {
            Kiv_HashEntry *entryPtr = Kiv_FindHashEntry(&shadowNsPtr->commands, cmdName);
            if (entryPtr != nullptr) {
                ancestorPtr->commandRefEpoch++;
                KivInvalidateNsPath(ancestorPtr);
                auto *shadowCmdPtr = static_cast<Command *>(Kiv_GetHashValue(entryPtr));
                if (shadowCmdPtr->compileProc != nullptr) {
                    ancestorPtr->compileResolverEpoch++;
                }
            }
        }
        // Insert ancestorPtr at the innermost end of the trail for the
        // next (outer) ancestor.
        trailFront++;
        if (trailFront == trailSize) {
            int newSize = 2 * trailSize;
            auto **newPtr = static_cast<Namespace **>(
                    Kiv_Alloc(static_cast<unsigned>(newSize * sizeof(Namespace *))));
            std::memcpy(newPtr, trailPtr, static_cast<size_t>(trailSize) * sizeof(Namespace *));
            if (trailPtr != trailStorage) {
                Kiv_Free(trailPtr);
            }
            trailPtr = newPtr;
            trailSize = newSize;
        }
        trailPtr[trailFront] = ancestorPtr;
    }
    if (trailPtr != trailStorage) {
        Kiv_Free(trailPtr);
    }
}

// Call frames (the namespace side) --

extern "C" int KivPushCallFrame(Kiv_Interp *interp, CallFrame *framePtr,
        Namespace *nsPtr, int isProcCallFrame) {
    Interp *iPtr = KivInterp(interp);
    if (nsPtr == nullptr) {
        nsPtr = (iPtr->varFrame != nullptr) ? KivGetCurrentNs(iPtr) : iPtr->globalNs;
    } else if (nsPtr->nsFlags & NS_DEAD) {
        KivPanicNoReturn("Trying to push call frame for dead namespace");
    }
    nsPtr->frameCount++;
    framePtr->nsPtr = nsPtr;
    framePtr->isProcCallFrame = isProcCallFrame;
    framePtr->objc = 0;
    framePtr->objv = nullptr;
    framePtr->callerPtr = iPtr->frame;
    framePtr->callerVarPtr = iPtr->varFrame;
    framePtr->level = (iPtr->varFrame != nullptr) ? iPtr->varFrame->level + 1 : 0;
    framePtr->procPtr = nullptr;
    framePtr->varTablePtr = nullptr;
    framePtr->numCompiledLocals = 0;
    framePtr->compiledLocals = nullptr;
    framePtr->clientData = nullptr;
    framePtr->localCachePtr = nullptr;
    framePtr->tailcallPtr = nullptr;
    iPtr->frame = framePtr;
    iPtr->varFrame = framePtr;
    return KIV_OK;
}

extern "C" void KivPopCallFrame(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *framePtr = iPtr->frame;
    if (framePtr->callerPtr != nullptr) {
        iPtr->frame = framePtr->callerPtr;
        iPtr->varFrame = framePtr->callerVarPtr;
    } else {
        iPtr->frame = iPtr->varFrame = nullptr;
    }
    Namespace *nsPtr = framePtr->nsPtr;
    nsPtr->frameCount--;
    if (nsPtr->frameCount <= 0 && (nsPtr->nsFlags & NS_DYING)) {
        Kiv_DeleteNamespace(reinterpret_cast<Kiv_Namespace *>(nsPtr));
    }
    framePtr->nsPtr = nullptr;
    if (framePtr->tailcallPtr != nullptr) {
        KivSpliceTailcall(interp, framePtr->tailcallPtr);
        framePtr->tailcallPtr = nullptr;
    }
}

// Unknown-command handler --

extern "C" Kiv_Obj *Kiv_GetNamespaceUnknownHandler(Kiv_Interp *interp, Kiv_Namespace *nsPtr) {
    Interp *iPtr = KivInterp(interp);
    Namespace *currNsPtr = reinterpret_cast<Namespace *>(nsPtr);
    if (currNsPtr == nullptr) {
        currNsPtr = KivGetCurrentNs(iPtr);
    }
    if (currNsPtr == iPtr->globalNs && currNsPtr->unknownHandler == nullptr) {
        // A one-element list whose string needs no quoting.
        currNsPtr->unknownHandler = Kiv_NewStringObj("::unknown", -1);
        Kiv_IncrRefCount(currNsPtr->unknownHandler);
    }
    return currNsPtr->unknownHandler;
}

extern "C" int Kiv_SetNamespaceUnknownHandler(Kiv_Interp *interp, Kiv_Namespace *nsPtr,
        Kiv_Obj *handlerPtr) {
    auto *currNsPtr = reinterpret_cast<Namespace *>(nsPtr);
    int lstlen = 0;
    if (handlerPtr != nullptr && Kiv_ListObjLength(interp, handlerPtr, &lstlen) != KIV_OK) {
        return KIV_ERROR;
    }
    if (lstlen > 0) {
        Kiv_IncrRefCount(handlerPtr);
    }
    if (currNsPtr->unknownHandler != nullptr) {
        Kiv_DecrRefCount(currNsPtr->unknownHandler);
    }
    currNsPtr->unknownHandler = (lstlen > 0) ? handlerPtr : nullptr;
    return KIV_OK;
}

// Imported commands --

extern "C" Command *KivGetOriginalCommand(Command *cmdPtr) {
    if (cmdPtr == nullptr || cmdPtr->onDelete != DeleteImportedCmd) {
        return nullptr;
    }
    while (cmdPtr->onDelete == DeleteImportedCmd) {
        cmdPtr = static_cast<ImportedCmdData *>(cmdPtr->objData)->realCmdPtr;
    }
    return cmdPtr;
}

extern "C" int KivInvokeImportedCmd(Kiv_ClientData clientData, Kiv_Interp *interp,
        int objc, Kiv_Obj *const objv[]) {
    auto *dataPtr = static_cast<ImportedCmdData *>(clientData);
    KivSkipTailcall(interp);
    return KivNREvalObjv(interp, objc, objv, KIV_EVAL_NOERR, dataPtr->realCmdPtr);
}

extern "C" Command *KivCreateImportedCommand(Kiv_Interp *interp, Namespace *nsPtr,
        Command *realCmdPtr, const char *simpleName) {
    Kiv_DString ds;
    Kiv_DStringInit(&ds);
    Kiv_DStringAppend(&ds, nsPtr->qualifiedName, -1);
    if (nsPtr != KivInterp(interp)->globalNs) {
        Kiv_DStringAppend(&ds, "::", 2);
    }
    Kiv_DStringAppend(&ds, simpleName, -1);

    auto *dataPtr = static_cast<ImportedCmdData *>(Kiv_Alloc(sizeof(ImportedCmdData)));
    auto *cmdPtr = reinterpret_cast<Command *>(Kiv_NRCreateCommand(interp,
            Kiv_DStringValue(&ds), InvokeImportedCmd, KivInvokeImportedCmd, dataPtr,
            DeleteImportedCmd));
    Kiv_DStringFree(&ds);
    dataPtr->realCmdPtr = realCmdPtr;
    dataPtr->selfPtr = cmdPtr;
    cmdPtr->compileProc = realCmdPtr->compileProc;

    auto *refPtr = static_cast<ImportRef *>(Kiv_Alloc(sizeof(ImportRef)));
    refPtr->importedCmdPtr = cmdPtr;
    refPtr->nextPtr = realCmdPtr->importRefs;
    realCmdPtr->importRefs = refPtr;
    return cmdPtr;
}

extern "C" int KivIsImportedCmdDeleteProc(Kiv_CmdDeleteProc *proc) {
    return proc == DeleteImportedCmd;
}
