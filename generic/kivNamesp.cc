// Namespaces: the tree of command (and variable) tables rooted at the
// global namespace, splitting of qualified names, command lookup through
// namespace paths and resolvers, call frames as far as namespaces care,
// export and import of commands, shadowing of cached lookups, the
// per-namespace unknown-command handler, namespace-name values and the
// `namespace` command.

#include "kivInt.h"
#include "kivCompCmds.h"
#include "kivEvalInt.h"
#include "kivNsInt.h"
#include "kivVarInt.h"

#include <cstdio>
#include <string_view>

namespace {

// Keeps the namespace tree and answers which namespace or command a name means. Most public calls
// and subcommands pass names through KivGetNamespaceForQualName, which walks the children tables;
// command lookup adds resolvers and namespace paths on top. Cached lookups are guarded by epoch
// counters in each namespace, so code that changes what a name can resolve to must bump them.
// Deletion comes in stages: a namespace with running frames is marked dying and finished by
// KivPopCallFrame, teardown empties it, and the record outlives that while references remain.
// Imports are commands that forward to a real command and are recognised by their delete callback.
struct NsThreadData {
    long numNsCreated;         // source of uniqueId, per thread
};
Kiv_ThreadDataKey nsDataKey;

// The counter lives in thread data, so no lock is needed, but ids are unique within a thread and
// not across threads.
long NextUniqueId() {
    auto *tsdPtr = static_cast<NsThreadData *>(Kiv_GetThreadData(&nsDataKey, sizeof(NsThreadData)));
    return ++tsdPtr->numNsCreated;
}

// Adds the terminator itself, so text may be a slice of a longer string. The caller owns the copy
// and releases it with Kiv_Free.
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
    // Fields not assigned below, such as the counts, flags, path, export list and resolvers, rely
    // on starting as zero or null.
    std::memset(static_cast<void *>(nsPtr), 0, sizeof(Namespace));
    nsPtr->simpleName = CopyText(simpleName, std::strlen(simpleName));
    nsPtr->clientData = clientData;
    nsPtr->onDelete = deleteProc;
    nsPtr->parent = parentPtr;
    Kiv_InitHashTable(&nsPtr->children, KIV_STRING_KEYS);
    nsPtr->uniqueId = NextUniqueId();
    nsPtr->interp = iPtr;
    Kiv_InitHashTable(&nsPtr->commands, KIV_STRING_KEYS);
    KivInitVarHashTable(&nsPtr->variables, nsPtr);
    nsPtr->commandRefEpoch = 1;
    nsPtr->compileResolverEpoch = 1;

    if (parentPtr != nullptr) {
        int isNew;
        Kiv_HashEntry *entryPtr = Kiv_CreateHashEntry(&parentPtr->children, simpleName, &isNew);
        Kiv_SetHashValue(entryPtr, nsPtr);
        // A child made under a namespace that suppresses compilation inherits this, at creation
        // time only; the flag is not looked up through the parent later.
        if (parentPtr->nsFlags & NS_SUPPRESS_COMPILATION) {
            nsPtr->nsFlags |= NS_SUPPRESS_COMPILATION;
        }
    }

    // The qualified name joins the simple names of the ancestors below the
    // global namespace; the parent's name already holds all but the last.
    if (parentPtr == nullptr) {
        nsPtr->qualifiedName = CopyText("::", 2);
    } else {
        Kiv_DString buffer;
        Kiv_DStringInit(&buffer);
        // A parent being deleted has lost its own parent link already, so
        // only the global namespace itself is recognised as such.
        if (parentPtr != iPtr->globalNs) {
            Kiv_DStringAppend(&buffer, parentPtr->qualifiedName, -1);
        }
        // Under the global namespace "a" becomes "::a", because the global name "::" is left out;
        // under "::a" the child "b" becomes "::a::b". Appending the global name as well would give
        // "::::a".
        Kiv_DStringAppend(&buffer, "::", 2);
        Kiv_DStringAppend(&buffer, simpleName, -1);
        nsPtr->qualifiedName = CopyText(Kiv_DStringValue(&buffer),
                static_cast<size_t>(Kiv_DStringLength(&buffer)));
        Kiv_DStringFree(&buffer);
    }
    return nsPtr;
}

// Releases just the two names and the record. The tables, path and export list must have been
// released before, as Kiv_DeleteNamespace does.
void FreeNamespaceRecord(Namespace *nsPtr) {
    Kiv_Free(nsPtr->simpleName);
    Kiv_Free(nsPtr->qualifiedName);
    Kiv_Free(nsPtr);
}

// Takes nsPtr's path entries out of the pathUsers lists of the namespaces they point to, then
// frees the array. Those lists run through the array elements themselves, so freeing it without
// unlinking would leave dangling links.
void UnlinkNsPath(Namespace *nsPtr) {
    for (int i = 0; i < nsPtr->pathLength; i++) {
        NamespacePathEntry *entryPtr = &nsPtr->pathEntries[i];
        // The target of this entry was torn down earlier, which cleared the entry and dropped its
        // list, so there is nothing to unlink.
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
    // KivGetNamespaceForQualName reports a failed walk with null outputs, and callers pass these
    // on unchecked.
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

// Delete callback of an imported command: removes its record from the real command's list and
// frees the client data. The address of this function also marks a command as imported throughout
// the file, so imported commands must be created with it and others must not use it.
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
    // Each import has a matching ImportRef, added by KivCreateImportedCommand. Reaching this point
    // means the two sides no longer agree, so the program stops.
    KivPanicNoReturn("DeleteImportedCmd: did not find cmd in real cmd's list of import references");
}

// Entry point for callers that do not run on the non-recursive engine; it drives
// KivInvokeImportedCmd to completion.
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

    // The first namespace of an interpreter becomes the global one, whatever name was passed. The
    // record is returned without being stored in globalNs here, so the caller has to do that
    // before creating more.
    if (iPtr->globalNs == nullptr) {
        Namespace *nsPtr = NewNamespace(iPtr, nullptr, "", clientData, deleteProc);
        return reinterpret_cast<Kiv_Namespace *>(nsPtr);
    }
    if (*name == '\0') {
        KivSetError(interp, {
                "can't create namespace \"\": only global namespace can have empty name"},
                {"KIV", "OPERATION", "NAMESPACE", "CREATEGLOBAL"});
        return nullptr;
    }
    Namespace *dummy1, *dummy2;
    // Missing ancestors are created on the way: for "a::b::c" the namespaces a and b come into
    // being here, and c is left in simpleName for the code below.
    KivGetNamespaceForQualName(interp, name, nullptr, KIV_CREATE_NS_IF_UNKNOWN,
            &parentPtr, &dummy1, &dummy2, &simpleName);
    // The name ended in a separator. For "a::b::" the walk has already made or found b, so that
    // namespace is the answer.
    if (*simpleName == '\0') {
        return reinterpret_cast<Kiv_Namespace *>(parentPtr);
    }
    if (FindChild(parentPtr, simpleName) != nullptr) {
        KivSetError(interp, {"can't create namespace \"", name, "\": already exists"},
                {"KIV", "OPERATION", "NAMESPACE", "CREATEEXISTING"});
        return nullptr;
    }
    Namespace *nsPtr = NewNamespace(iPtr, parentPtr, simpleName, clientData, deleteProc);
    return reinterpret_cast<Kiv_Namespace *>(nsPtr);
}

// Runs in stages and may be entered more than once for the same namespace. Depending on running
// frames and outstanding references it marks the namespace as dying, or empties it and keeps or
// frees the record. After the call, nsPtr is usable only by someone who holds a reference or a
// frame.
extern "C" void Kiv_DeleteNamespace(Kiv_Namespace *namespacePtr) {
    auto *nsPtr = reinterpret_cast<Namespace *>(namespacePtr);
    Interp *iPtr = nsPtr->interp;
    Namespace *globalNsPtr = iPtr->globalNs;
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);

    if (nsPtr->onEarlyDelete != nullptr) {
        Kiv_NamespaceDeleteProc *earlyProc = nsPtr->onEarlyDelete;
        // Clearing the field first makes the callback run once. The raised frameCount sends a
        // nested delete of the same namespace into the branch for running frames, so the record is
        // still there when the callback returns.
        nsPtr->onEarlyDelete = nullptr;
        nsPtr->frameCount++;
        earlyProc(nsPtr->clientData);
        nsPtr->frameCount--;
    }
    // Coroutine commands go first once coroutines exist; then the
    // ensembles of the namespace (their commands may live elsewhere).  The
    // delete callback of an ensemble command unlinks it from the list.
    KivDeleteNamespaceEnsembles(interp, nsPtr);
    if (nsPtr->unknownHandler != nullptr) {
        Kiv_DecrRefCount(nsPtr->unknownHandler);
        nsPtr->unknownHandler = nullptr;
    }

    // The global namespace has the root frame on it, so its count is 1 when nothing else runs;
    // others fall to 0. Hence the two thresholds, which KivPopCallFrame mirrors.
    if ((nsPtr == globalNsPtr && nsPtr->frameCount > 1) ||
            (nsPtr != globalNsPtr && nsPtr->frameCount > 0)) {
        // Frames still run in it: it becomes unreachable now and goes when
        // the last of them is popped.
        nsPtr->nsFlags |= NS_DYING;
        // Leaving the parent's table frees the name at once: a new namespace of the same name can
        // be created while the old one is still running.
        if (nsPtr->parent != nullptr) {
            Kiv_HashEntry *entryPtr = Kiv_FindHashEntry(&nsPtr->parent->children, nsPtr->simpleName);
            if (entryPtr != nullptr) {
                Kiv_DeleteHashEntry(entryPtr);
            }
        }
        nsPtr->parent = nullptr;
        return;
    }
    // A callback run during teardown asked for the same deletion again. The outer call finishes
    // the work.
    if (nsPtr->nsFlags & NS_TEARDOWN) {
        return;
    }
    // Both flags go up before teardown starts, since the callbacks it runs can look the namespace
    // up or try to delete it.
    nsPtr->nsFlags |= NS_DYING | NS_TEARDOWN;
    KivTeardownNamespace(nsPtr);

    if (nsPtr != globalNsPtr || (iPtr->interpFlags & KIV_INTERP_DELETED)) {
        // Teardown left fresh, empty tables behind so that callbacks had something valid to work
        // on. Variables made by those callbacks go here, and then the tables themselves.
        KivDeleteNamespaceVars(nsPtr);
        Kiv_DeleteHashTable(&nsPtr->children);
        Kiv_DeleteHashTable(&nsPtr->commands);
        // Cached namespace names may still point at the record. NS_DEAD passes the job of freeing
        // it to KivNsDecrRefCount.
        if (nsPtr->refCount > 0) {
            nsPtr->nsFlags |= NS_DEAD;
        } else {
            FreeNamespaceRecord(nsPtr);
        }
    } else {
        // The global namespace of a live interpreter stays, empty but
        // usable.
        KivInitErrorVarTraces(interp, nsPtr);
        // With the flags cleared, lookups find the global namespace again and a later deletion can
        // run in full.
        nsPtr->nsFlags &= ~(NS_DYING | NS_TEARDOWN);
    }
}

// Empties a namespace but leaves the record and valid empty tables. The order matters: variables
// and commands go while the parent link still exists, then the parent and path links are cut, then
// children are deleted, and the namespace's own delete callback comes last.
extern "C" void KivTeardownNamespace(Namespace *nsPtr) {
    Interp *iPtr = nsPtr->interp;

    KivDeleteNamespaceVars(nsPtr);
    // Commands deleted next can have callbacks that set variables here, so the table must be
    // usable again at once.
    KivInitVarHashTable(&nsPtr->variables, nsPtr);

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

    // The namespace's own path is released before its users are visited. If the path names the
    // namespace itself, those entries must be off pathUsers before the loop, as their array is
    // freed here.
    UnlinkNsPath(nsPtr);
    for (NamespacePathEntry *entryPtr = nsPtr->pathUsers; entryPtr != nullptr;) {
        NamespacePathEntry *nextPtr = entryPtr->nextPtr;
        // The entry is part of another namespace's array and cannot be removed, so it is blanked.
        // Lookups skip blank entries, and the epoch bump drops what the owner had cached through
        // it.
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
        // Cleared before the call, so a second teardown reached from the callback does not run it
        // again.
        nsPtr->onDelete = nullptr;
        deleteProc(nsPtr->clientData);
    }
    nsPtr->clientData = nullptr;
    nsPtr->uniqueId = 0;
}

// Reaching zero frees the record only if deletion has already marked it NS_DEAD. A live namespace
// can have a count of zero, because its place in the tree is not counted as a reference.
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
        // Extra colons count as part of the separator, so ":::a" means the same as "::a".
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
    // The second walk from the global namespace is dropped when it would repeat the first, or when
    // the caller wants no fallback. KIV_FIND_ONLY_NS also switches it off, so relative namespace
    // names are not retried from the global namespace.
    if (altNsPtr == nsPtr || (flags & (KIV_NAMESPACE_ONLY | KIV_FIND_ONLY_NS))) {
        altNsPtr = nullptr;
    }

    Kiv_DString buffer;
    Kiv_DStringInit(&buffer);
    const char *simpleName = nullptr;
    for (;;) {
        // The component runs to the next separator: two or more colons.
        const char *end = start;
        // A single colon does not end a component: "a:b" is one name, while "a::b" is two.
        while (*end != '\0' && !(end[0] == ':' && end[1] == ':')) {
            end++;
        }
        bool last = (*end == '\0');
        // For commands and patterns the last component is not a namespace and is returned as text.
        // It may be empty, as in "a::".
        if (last && !(flags & KIV_FIND_ONLY_NS)) {
            simpleName = start;
            break;
        }
        if (last && *start == '\0') {
            break;   // a trailing separator of a namespace name
        }
        // Children are looked up by terminated strings, and the component is a slice of qualName,
        // so it is copied into a buffer reused for each component.
        Kiv_DStringSetLength(&buffer, 0);
        Kiv_DStringAppend(&buffer, start, static_cast<int>(end - start));
        const char *component = Kiv_DStringValue(&buffer);

        if (nsPtr != nullptr) {
            Namespace *childPtr = FindChild(nsPtr, component);
            if (childPtr == nullptr && (flags & KIV_CREATE_NS_IF_UNKNOWN)) {
                // Creation applies to the main walk alone; the alternative walk just follows what
                // exists.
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
        // One walk may fail while the other goes on, so the search ends only when both are lost.
        // The context output was set earlier and stays valid.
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
        // "a:::b" therefore yields a and b, just like "a::b".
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

// Treats all components as namespaces. A dying namespace counts as unknown even though frames may
// still run in it. The message is written just when KIV_LEAVE_ERR_MSG is given; without it the
// interpreter result is left alone.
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
        KivSetError(interp, {"unknown namespace \"", name, "\""},
                {"KIV", "LOOKUP", "NAMESPACE", name});
    }
    return nullptr;
}

// Asks the resolvers first, then searches the tables. With a path the order is the context
// namespace, the path entries in order, then the global namespace; without one it is the context
// followed by the alternative walk. Absolute names skip the path.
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

    // A resolver decides by its return code: KIV_OK makes its answer final, KIV_CONTINUE passes
    // the question on, and anything else ends the search with null. In that last case no message
    // is added here, even with KIV_LEAVE_ERR_MSG.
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
    // The schemes are asked in list order, which puts the one added last first. They follow the
    // same return code rule as the namespace's resolver.
    for (ResolverScheme *resPtr = iPtr->resolverPtr; resPtr != nullptr; resPtr = resPtr->nextPtr) {
        if (resPtr->cmdResProc == nullptr) {
            continue;
        }
        Kiv_Command cmd = nullptr;
        int result = resPtr->cmdResProc(interp, name,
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
        // KIV_NAMESPACE_ONLY keeps the global fallback out of this step and the loop. Otherwise a
        // global command could win over one on the path.
        KivGetNamespaceForQualName(interp, name, cxtNsPtr, KIV_NAMESPACE_ONLY,
                &realNsPtr, &altNsPtr, &dummyNsPtr, &simpleName);
        cmdPtr = FindInNs(realNsPtr, simpleName);
        for (int i = 0; cmdPtr == nullptr && i < cxtNsPtr->pathLength; i++) {
            Namespace *pathNsPtr = cxtNsPtr->pathEntries[i].nsPtr;
            // Blank entries belong to namespaces already torn down, and dying ones must not supply
            // commands any more.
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
        KivSetError(interp, {"unknown command \"", name, "\""}, {"KIV", "LOOKUP", "COMMAND", name});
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

// Moves the epochs that depend on nsPtr's set of commands: the export epoch if it exports
// anything, and its lookup epoch if it takes part in paths on either side. With neither, nothing
// changes.
extern "C" void KivInvalidateNsCmdLookup(Namespace *nsPtr) {
    if (nsPtr->exportCount > 0) {
        nsPtr->exportEpoch++;
    }
    if (nsPtr->pathLength > 0 || nsPtr->pathUsers != nullptr) {
        nsPtr->commandRefEpoch++;
    }
}

// A new command can hide a global-side one that scripts had already resolved. For a new
// "::a::b::foo", code in "::a::b" may have cached "::foo", and code in "::a" may have cached
// "::b::foo" under the name "b::foo". The loop checks one such pair per ancestor and moves the
// epoch of each ancestor affected.
extern "C" void KivResetShadowedCmdRefs(Kiv_Interp *interp, Command *newCmdPtr) {
    Interp *iPtr = KivInterp(interp);
    Namespace *globalNsPtr = iPtr->globalNs;
    Namespace *nsPtr = newCmdPtr->ns;
    // Without a table entry the command has no name to compare, so it cannot hide anything.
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
        // Slot 0 holds nsPtr and the outermost name so far is at trailFront, so counting down
        // follows the path from the outside in, starting at the global namespace. On the first
        // round the trail is empty and the global namespace itself is searched.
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
                // The hidden command may have been compiled to inline instructions. Moving the
                // lookup epoch does not reach those, so the compile epoch moves too.
                if (shadowCmdPtr->compileProc != nullptr) {
                    ancestorPtr->compileResolverEpoch++;
                }
            }
        }
        // Insert ancestorPtr at the innermost end of the trail for the
        // next (outer) ancestor.
        trailFront++;
        // Five levels fit in the stack array. Deeper nesting moves to heap arrays of 10, 20 and so
        // on, and the stack array must never be passed to Kiv_Free.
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
        // A null namespace means the current one; the very first frame has no current one and
        // falls back to global.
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
    // The variable frame is saved apart from the call frame because the two can differ, and the
    // pop has to restore both.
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
    KIV_ASSERT(framePtr != nullptr && framePtr->nsPtr != nullptr
            && framePtr->nsPtr->frameCount > 0);
    if (framePtr->callerPtr != nullptr) {
        // The frame is unlinked before any deletion below, so delete callbacks run in the caller's
        // context and not in the frame that is going away.
        iPtr->frame = framePtr->callerPtr;
        iPtr->varFrame = framePtr->callerVarPtr;
    } else {
        iPtr->frame = iPtr->varFrame = nullptr;
    }
    Namespace *nsPtr = framePtr->nsPtr;
    nsPtr->frameCount--;
    // The root frame keeps the global namespace's count at 1.
    int floor = (nsPtr == iPtr->globalNs) ? 1 : 0;
    // This finishes a deletion that Kiv_DeleteNamespace put off because frames were running. Past
    // this line nsPtr may already be freed.
    if (nsPtr->frameCount <= floor && (nsPtr->nsFlags & NS_DYING)) {
        Kiv_DeleteNamespace(reinterpret_cast<Kiv_Namespace *>(nsPtr));
    }
    framePtr->nsPtr = nullptr;
    // Done last, when the frame is off the stack and its namespace is settled.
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
    // Only the global namespace gets a default handler, created on first request and kept. For
    // other namespaces null means that none was set. The returned value still belongs to the
    // namespace.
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
    // The handler must be a valid list; this is checked before anything changes, so a bad value
    // leaves the old handler in place. Null or an empty list removes the handler.
    if (handlerPtr != nullptr && Kiv_ListObjLength(interp, handlerPtr, &lstlen) != KIV_OK) {
        return KIV_ERROR;
    }
    if (lstlen > 0) {
        // The new value is retained before the old one is released, so setting the same value
        // again does not free it.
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
    // The real command is passed directly, so the words are not looked up again and the caller's
    // name for the command stays in objv[0].
    return KivNREvalObjv(interp, objc, objv, KIV_EVAL_NOERR, dataPtr->realCmdPtr);
}

// Creates the forwarding command and ties both ends together: its client data points to the real
// command, and the real command's importRefs points back. DeleteImportedCmd depends on both links.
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
    // The client data can be completed only now, because selfPtr needs the command that creation
    // returned.
    dataPtr->realCmdPtr = realCmdPtr;
    dataPtr->selfPtr = cmdPtr;
    // The import takes over the compile operation as it is at this moment; a later change on the
    // real command is not copied.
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

// Glob matching of command and namespace names --

extern "C" int KivHasGlobChars(const char *pattern) {
    return std::strpbrk(pattern, "*?[\\") != nullptr;
}

extern "C" int KivNsPatternMatch(const char *str, const char *pattern) {
    return KivGlobMatch(str, static_cast<int>(std::strlen(str)), pattern,
            static_cast<int>(std::strlen(pattern)));
}

// Namespace-name values --

namespace {

// Shared by every value that is a copy of the resolving one.
struct ResolvedNsName {
    Namespace *nsPtr;          // holds one namespace reference
    Namespace *refNsPtr;       // current namespace at resolution; null when absolute
    int refCount;
};

// The last value to let go returns the namespace reference, which may free a dead record. Clearing
// objType marks the value as having no representation.
void FreeNsNameInternalRep(Kiv_Obj *objPtr) {
    auto *resPtr = static_cast<ResolvedNsName *>(objPtr->intRep.twoPtrValue.ptr1);
    if (--resPtr->refCount <= 0) {
        KivNsDecrRefCount(resPtr->nsPtr);
        Kiv_Free(resPtr);
    }
    objPtr->objType = nullptr;
}

void DupNsNameInternalRep(Kiv_Obj *srcPtr, Kiv_Obj *copyPtr) {
    auto *resPtr = static_cast<ResolvedNsName *>(srcPtr->intRep.twoPtrValue.ptr1);
    // Copies share one resolution record, so the namespace's own count stays at one for the whole
    // group.
    resPtr->refCount++;
    copyPtr->intRep.twoPtrValue.ptr1 = resPtr;
    copyPtr->intRep.twoPtrValue.ptr2 = nullptr;
    copyPtr->objType = &kivNsNameType;
}

}  // namespace

extern "C" const Kiv_ObjType kivNsNameType = {
    "nsName", FreeNsNameInternalRep, DupNsNameInternalRep, nullptr, nullptr
};

// Finds the namespace a value names and remembers it in the value. Returns null without leaving a
// message, so it also serves as a plain existence test; KivGetNamespaceFromObj adds the error.
extern "C" Namespace *KivFindNamespaceFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    Interp *iPtr = KivInterp(interp);
    Namespace *currNsPtr = KivGetCurrentNs(iPtr);
    if (objPtr->objType == &kivNsNameType) {
        auto *resPtr = static_cast<ResolvedNsName *>(objPtr->intRep.twoPtrValue.ptr1);
        Namespace *nsPtr = resPtr->nsPtr;
        // The cached answer holds if the namespace is alive, belongs to this interpreter, and was
        // named absolutely or from the same current namespace. A relative "b" resolved in "::a"
        // says nothing about "b" seen from "::c".
        if (!(nsPtr->nsFlags & NS_DYING) && nsPtr->interp == iPtr
                && (resPtr->refNsPtr == nullptr || resPtr->refNsPtr == currNsPtr)) {
            return nsPtr;
        }
    }
    const char *name = Kiv_GetString(objPtr);
    auto *nsPtr = reinterpret_cast<Namespace *>(Kiv_FindNamespace(interp, name, nullptr, 0));
    if (nsPtr == nullptr) {
        return nullptr;
    }
    auto *resPtr = static_cast<ResolvedNsName *>(Kiv_Alloc(sizeof(ResolvedNsName)));
    resPtr->nsPtr = nsPtr;
    nsPtr->refCount++;
    resPtr->refNsPtr = (name[0] == ':' && name[1] == ':') ? nullptr : currNsPtr;
    resPtr->refCount = 1;
    // The string was fetched above, before the old representation goes, and so the value can still
    // be shown after the type changes.
    KivFreeIntRep(objPtr);
    objPtr->intRep.twoPtrValue.ptr1 = resPtr;
    objPtr->intRep.twoPtrValue.ptr2 = nullptr;
    objPtr->objType = &kivNsNameType;
    return nsPtr;
}

extern "C" int KivGetNamespaceFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr,
        Kiv_Namespace **nsPtrPtr) {
    Namespace *nsPtr = KivFindNamespaceFromObj(interp, objPtr);
    *nsPtrPtr = reinterpret_cast<Kiv_Namespace *>(nsPtr);
    if (nsPtr != nullptr) {
        return KIV_OK;
    }
    const char *name = Kiv_GetString(objPtr);
    bool qualified = (name[0] == ':' && name[1] == ':');
    // A relative name also reports where it was looked for, as in: namespace "b" not found in
    // "::a". An absolute name has no such context, so those parts are empty.
    KivSetError(interp, {"namespace \"", name, qualified ? "\" not found" : "\" not found in \"",
            qualified ? "" : KivGetCurrentNs(KivInterp(interp))->qualifiedName,
            qualified ? "" : "\""}, {"KIV", "LOOKUP", "NAMESPACE", name});
    return KIV_ERROR;
}

// Namespace paths --

extern "C" void KivSetNsPath(Namespace *nsPtr, int pathLength, Kiv_Namespace *pathAry[]) {
    NamespacePathEntry *entries = nullptr;
    if (pathLength > 0) {
        entries = static_cast<NamespacePathEntry *>(
                Kiv_Alloc(static_cast<unsigned>(sizeof(NamespacePathEntry) * pathLength)));
        for (int i = 0; i < pathLength; i++) {
            auto *pathNsPtr = reinterpret_cast<Namespace *>(pathAry[i]);
            NamespacePathEntry *entryPtr = &entries[i];
            entryPtr->nsPtr = pathNsPtr;
            entryPtr->creatorNsPtr = nsPtr;
            entryPtr->prevPtr = nullptr;
            // Each entry goes to the front of its target's list of users. A namespace listed twice
            // simply gets two entries.
            entryPtr->nextPtr = pathNsPtr->pathUsers;
            if (entryPtr->nextPtr != nullptr) {
                entryPtr->nextPtr->prevPtr = entryPtr;
            }
            pathNsPtr->pathUsers = entryPtr;
        }
    }
    UnlinkNsPath(nsPtr);
    nsPtr->pathEntries = entries;
    nsPtr->pathLength = pathLength;
    // Both epochs move, since the new path can change which command a name finds and also which
    // one was compiled inline.
    nsPtr->commandRefEpoch++;
    nsPtr->compileResolverEpoch++;
}

// Resolver schemes --

namespace {

// Covers nsPtr, the namespaces that use it on their path, and then all namespaces below it. Called
// on the global namespace it reaches the whole tree.
void BumpAllCommandEpochs(Namespace *nsPtr) {
    nsPtr->commandRefEpoch++;
    KivInvalidateNsPath(nsPtr);
    Kiv_HashSearch search;
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&nsPtr->children, &search); hPtr != nullptr;
            hPtr = Kiv_NextHashEntry(&search)) {
        BumpAllCommandEpochs(static_cast<Namespace *>(Kiv_GetHashValue(hPtr)));
    }
}

// Invalidates what a scheme could have influenced: compiled code if it resolves compiled
// variables, and command lookups throughout the tree if it resolves commands.
void SchemeChanged(Interp *iPtr, const ResolverScheme *resPtr) {
    if (resPtr->compiledVarResProc != nullptr) {
        iPtr->compiledCodeEpoch++;
    }
    if (resPtr->cmdResProc != nullptr) {
        BumpAllCommandEpochs(iPtr->globalNs);
    }
}

}  // namespace

extern "C" void Kiv_AddInterpResolvers(Kiv_Interp *interp, const char *name,
        KivResolveCmdProc *cmdProc, KivResolveVarProc *varProc,
        KivResolveCompiledVarProc *compiledVarProc) {
    Interp *iPtr = KivInterp(interp);
    for (ResolverScheme *resPtr = iPtr->resolverPtr; resPtr != nullptr; resPtr = resPtr->nextPtr) {
        if (std::strcmp(name, resPtr->name) == 0) {
            // Called before and after the procedures are replaced. The first call covers lookups
            // made through the old ones, the second those the new ones can now change; either side
            // may be null where the other is not.
            SchemeChanged(iPtr, resPtr);
            resPtr->cmdResProc = cmdProc;
            resPtr->varResProc = varProc;
            resPtr->compiledVarResProc = compiledVarProc;
            SchemeChanged(iPtr, resPtr);
            return;
        }
    }
    auto *resPtr = static_cast<ResolverScheme *>(Kiv_Alloc(sizeof(ResolverScheme)));
    resPtr->name = CopyText(name, std::strlen(name));
    resPtr->cmdResProc = cmdProc;
    resPtr->varResProc = varProc;
    resPtr->compiledVarResProc = compiledVarProc;
    // New schemes go to the front and so are consulted before older ones. Re-registering an
    // existing name, as above, keeps its place.
    resPtr->nextPtr = iPtr->resolverPtr;
    iPtr->resolverPtr = resPtr;
    SchemeChanged(iPtr, resPtr);
}

extern "C" int Kiv_GetInterpResolvers(Kiv_Interp *interp, const char *name,
        Kiv_ResolverInfo *resInfoPtr) {
    for (ResolverScheme *resPtr = KivInterp(interp)->resolverPtr; resPtr != nullptr;
            resPtr = resPtr->nextPtr) {
        if (std::strcmp(name, resPtr->name) == 0) {
            resInfoPtr->cmdResProc = resPtr->cmdResProc;
            resInfoPtr->varResProc = resPtr->varResProc;
            resInfoPtr->compiledVarResProc = resPtr->compiledVarResProc;
            return 1;
        }
    }
    return 0;
}

extern "C" int Kiv_RemoveInterpResolvers(Kiv_Interp *interp, const char *name) {
    Interp *iPtr = KivInterp(interp);
    // Walking by the address of the link lets the first scheme and later ones be removed in the
    // same way.
    for (ResolverScheme **linkPtr = &iPtr->resolverPtr; *linkPtr != nullptr;
            linkPtr = &(*linkPtr)->nextPtr) {
        ResolverScheme *resPtr = *linkPtr;
        if (std::strcmp(name, resPtr->name) == 0) {
            *linkPtr = resPtr->nextPtr;
            // The scheme's procedures decide which epochs move, so this has to come before the
            // record is freed.
            SchemeChanged(iPtr, resPtr);
            Kiv_Free(resPtr->name);
            Kiv_Free(resPtr);
            return 1;
        }
    }
    return 0;
}

// Frees the schemes without moving any epoch, unlike Kiv_RemoveInterpResolvers, so it does not
// suit an interpreter that goes on resolving names.
extern "C" void KivFreeInterpResolvers(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    while (iPtr->resolverPtr != nullptr) {
        ResolverScheme *resPtr = iPtr->resolverPtr;
        iPtr->resolverPtr = resPtr->nextPtr;
        Kiv_Free(resPtr->name);
        Kiv_Free(resPtr);
    }
}

// Sets all three resolvers at once; passing null removes one. The epochs of the namespace and of
// its path users move, since their cached answers came from the earlier resolvers.
extern "C" void Kiv_SetNamespaceResolvers(Kiv_Namespace *namespacePtr,
        KivResolveCmdProc *cmdProc, KivResolveVarProc *varProc,
        KivResolveCompiledVarProc *compiledVarProc) {
    auto *nsPtr = reinterpret_cast<Namespace *>(namespacePtr);
    nsPtr->commandRefEpoch++;
    nsPtr->compileResolverEpoch++;
    KivInvalidateNsPath(nsPtr);
    nsPtr->commandResolver = cmdProc;
    nsPtr->variableResolver = varProc;
    nsPtr->compiledVariableResolver = compiledVarProc;
}

// Fills in all three fields and returns nonzero if at least one resolver is set.
extern "C" int Kiv_GetNamespaceResolvers(Kiv_Namespace *namespacePtr,
        Kiv_ResolverInfo *resInfoPtr) {
    auto *nsPtr = reinterpret_cast<Namespace *>(namespacePtr);
    resInfoPtr->cmdResProc = nsPtr->commandResolver;
    resInfoPtr->varResProc = nsPtr->variableResolver;
    resInfoPtr->compiledVarResProc = nsPtr->compiledVariableResolver;
    return nsPtr->commandResolver != nullptr || nsPtr->variableResolver != nullptr
            || nsPtr->compiledVariableResolver != nullptr;
}

// Export --

namespace {

// Discards the export patterns; the epochs note that the exported set
// (and path lookups through it) may have changed.
void ResetExports(Namespace *nsPtr) {
    if (nsPtr->exportCount > 0) {
        for (int i = 0; i < nsPtr->exportCount; i++) {
            Kiv_Free(nsPtr->exportPatterns[i]);
        }
        // The array and its capacity are kept for the patterns that usually follow; teardown frees
        // it.
        nsPtr->exportCount = 0;
        nsPtr->exportEpoch++;
        if (nsPtr->pathLength > 0) {
            nsPtr->commandRefEpoch++;
        }
    }
}

// Patterns are matched when asked, so a command created after its pattern was exported counts as
// exported too.
bool IsExported(Namespace *nsPtr, const char *cmdName) {
    for (int i = 0; i < nsPtr->exportCount; i++) {
        if (KivNsPatternMatch(cmdName, nsPtr->exportPatterns[i])) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int Kiv_Export(Kiv_Interp *interp, Kiv_Namespace *namespacePtr, const char *pattern,
        int resetListFirst) {
    Interp *iPtr = KivInterp(interp);
    auto *nsPtr = reinterpret_cast<Namespace *>(namespacePtr);
    if (nsPtr == nullptr) {
        nsPtr = KivGetCurrentNs(iPtr);
    }
    // The reset comes before the pattern is checked, so an invalid pattern still leaves the list
    // cleared.
    if (resetListFirst) {
        ResetExports(nsPtr);
    }

    Namespace *exportNsPtr, *dummy1, *dummy2;
    const char *simplePattern;
    KivGetNamespaceForQualName(interp, pattern, nsPtr, KIV_NAMESPACE_ONLY,
            &exportNsPtr, &dummy1, &dummy2, &simplePattern);
    // The pattern must be a plain name: the parsed last part has to equal the whole text. Even
    // "::f" in the global namespace is refused, as its last part is just "f".
    if (exportNsPtr != nsPtr || simplePattern == nullptr || std::strcmp(pattern, simplePattern) != 0) {
        KivSetError(interp, {"invalid export pattern \"", pattern,
                "\": pattern can't specify a namespace"},
                {"KIV", "EXPORT", "INVALID"});
        return KIV_ERROR;
    }
    // Exporting the same pattern again succeeds without adding it or moving an epoch.
    for (int i = 0; i < nsPtr->exportCount; i++) {
        if (std::strcmp(pattern, nsPtr->exportPatterns[i]) == 0) {
            return KIV_OK;
        }
    }
    if (nsPtr->exportCount == nsPtr->exportCapacity) {
        // Capacity runs 5, 10, 20 and so on.
        int newCapacity = (nsPtr->exportCapacity == 0) ? 5 : 2 * nsPtr->exportCapacity;
        nsPtr->exportPatterns = static_cast<char **>(Kiv_Realloc(nsPtr->exportPatterns,
                static_cast<unsigned>(sizeof(char *) * newCapacity)));
        nsPtr->exportCapacity = newCapacity;
    }
    nsPtr->exportPatterns[nsPtr->exportCount++] = CopyText(pattern, std::strlen(pattern));
    nsPtr->exportEpoch++;
    if (nsPtr->pathLength > 0) {
        nsPtr->commandRefEpoch++;
    }
    return KIV_OK;
}

extern "C" int Kiv_AppendExportList(Kiv_Interp *interp, Kiv_Namespace *namespacePtr,
        Kiv_Obj *objPtr) {
    auto *nsPtr = reinterpret_cast<Namespace *>(namespacePtr);
    if (nsPtr == nullptr) {
        nsPtr = KivGetCurrentNs(KivInterp(interp));
    }
    // Adds copies of the patterns to a list supplied by the caller, in the order they were
    // exported.
    for (int i = 0; i < nsPtr->exportCount; i++) {
        if (Kiv_ListObjAppendElement(interp, objPtr,
                Kiv_NewStringObj(nsPtr->exportPatterns[i], -1)) != KIV_OK) {
            return KIV_ERROR;
        }
    }
    return KIV_OK;
}

// Import and forget --

namespace {

// Imports the command cmdName of importNsPtr into nsPtr when it is
// exported.
int DoImport(Kiv_Interp *interp, Namespace *nsPtr, Command *cmdPtr, const char *cmdName,
        const char *pattern, Namespace *importNsPtr, int allowOverwrite) {
    // A command that is not exported is passed over without an error, so a glob import takes just
    // the exported part.
    if (!IsExported(importNsPtr, cmdName)) {
        return KIV_OK;
    }
    Command *existingPtr = FindInNs(nsPtr, cmdName);
    if (existingPtr != nullptr && !allowOverwrite) {
        if (existingPtr->onDelete == DeleteImportedCmd
                && static_cast<ImportedCmdData *>(existingPtr->objData)->realCmdPtr == cmdPtr) {
            return KIV_OK;   // already imported from this very command
        }
        KivSetError(interp, {"can't import command \"", cmdName, "\": already exists"},
                {"KIV", "IMPORT", "OVERWRITE"});
        return KIV_ERROR;
    }
    if (existingPtr != nullptr) {
        // Overwriting the end of the chain the new import leads to would
        // make the chain a loop.
        for (Command *linkPtr = cmdPtr; linkPtr->onDelete == DeleteImportedCmd;) {
            linkPtr = static_cast<ImportedCmdData *>(linkPtr->objData)->realCmdPtr;
            if (linkPtr == existingPtr) {
                Kiv_Obj *nameObj = Kiv_NewObj();
                Kiv_IncrRefCount(nameObj);
                Kiv_GetCommandFullName(interp, reinterpret_cast<Kiv_Command>(linkPtr), nameObj);
                KivSetError(interp, {"import pattern \"", pattern,
                        "\" would create a loop containing command \"", Kiv_GetString(nameObj),
                        "\""}, {"KIV", "IMPORT", "LOOP"});
                Kiv_DecrRefCount(nameObj);
                return KIV_ERROR;
            }
        }
    }
    KivCreateImportedCommand(interp, nsPtr, cmdPtr, cmdName);
    return KIV_OK;
}

bool IsImported(const Command *cmdPtr) {
    return cmdPtr->onDelete == DeleteImportedCmd;
}

// The names of nsPtr's commands that satisfy keep, collected before any is
// deleted (deletion changes the table).
template <typename Pred>
Kiv_Obj *CollectCommands(Namespace *nsPtr, Pred keep) {
    Kiv_Obj *listPtr = Kiv_NewListObj(0, nullptr);
    // The list is returned with one reference, which the caller has to release.
    Kiv_IncrRefCount(listPtr);
    Kiv_HashSearch search;
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&nsPtr->commands, &search); hPtr != nullptr;
            hPtr = Kiv_NextHashEntry(&search)) {
        auto *cmdPtr = static_cast<Command *>(Kiv_GetHashValue(hPtr));
        const char *name = static_cast<const char *>(Kiv_GetHashKey(&nsPtr->commands, hPtr));
        // The table can still contain commands whose delete callbacks are running; they are left
        // out, as in FindInNs.
        if (!(cmdPtr->flags & CMD_IS_DELETED) && keep(cmdPtr, name)) {
            Kiv_ListObjAppendElement(nullptr, listPtr, Kiv_NewStringObj(name, -1));
        }
    }
    return listPtr;
}

}  // namespace

extern "C" int Kiv_Import(Kiv_Interp *interp, Kiv_Namespace *namespacePtr, const char *pattern,
        int allowOverwrite) {
    Interp *iPtr = KivInterp(interp);
    auto *nsPtr = reinterpret_cast<Namespace *>(namespacePtr);
    if (nsPtr == nullptr) {
        nsPtr = KivGetCurrentNs(iPtr);
    }

    // Packages can be loaded on demand before the pattern is looked at.
    if (FindInNs(iPtr->globalNs, "auto_import") != nullptr) {
        Kiv_Obj *objv[2] = {Kiv_NewStringObj("auto_import", -1), Kiv_NewStringObj(pattern, -1)};
        Kiv_IncrRefCount(objv[0]);
        Kiv_IncrRefCount(objv[1]);
        int result = Kiv_EvalObjv(interp, 2, objv, KIV_EVAL_GLOBAL);
        Kiv_DecrRefCount(objv[0]);
        Kiv_DecrRefCount(objv[1]);
        if (result != KIV_OK) {
            return KIV_ERROR;
        }
        Kiv_ResetResult(interp);
    }

    if (*pattern == '\0') {
        KivSetError(interp, {"empty import pattern"}, {"KIV", "IMPORT", "EMPTY"});
        return KIV_ERROR;
    }
    Namespace *importNsPtr, *dummy1, *dummy2;
    const char *simplePattern;
    KivGetNamespaceForQualName(interp, pattern, nsPtr, KIV_NAMESPACE_ONLY,
            &importNsPtr, &dummy1, &dummy2, &simplePattern);
    if (importNsPtr == nullptr) {
        KivSetError(interp, {"unknown namespace in import pattern \"", pattern, "\""},
                {"KIV", "LOOKUP", "NAMESPACE", pattern});
        return KIV_ERROR;
    }
    if (importNsPtr == nsPtr) {
        // Comparing pointers is enough: the simple pattern points into pattern, and both are equal
        // exactly when there was no qualifier to skip.
        if (pattern == simplePattern) {
            KivSetError(interp, {"no namespace specified in import pattern \"", pattern, "\""},
                    {"KIV", "IMPORT", "ORIGIN"});
        } else {
            KivSetError(interp, {"import pattern \"", pattern,
                    "\" tries to import from namespace \"", importNsPtr->simpleName,
                    "\" into itself"},
                    {"KIV", "IMPORT", "SELF"});
        }
        return KIV_ERROR;
    }

    if (!KivHasGlobChars(simplePattern)) {
        Command *cmdPtr = FindInNs(importNsPtr, simplePattern);
        // An exact name that does not exist is no error, in line with a glob that matches nothing.
        if (cmdPtr == nullptr) {
            return KIV_OK;
        }
        return DoImport(interp, nsPtr, cmdPtr, simplePattern, pattern, importNsPtr, allowOverwrite);
    }
    // Names are collected first and looked up again one by one, since an import that replaces a
    // command can run delete callbacks that change the source table.
    Kiv_Obj *namesPtr = CollectCommands(importNsPtr, [&](Command *, const char *name) {
        return KivNsPatternMatch(name, simplePattern) != 0;
    });
    int count;
    Kiv_Obj **names;
    Kiv_ListObjGetElements(nullptr, namesPtr, &count, &names);
    int result = KIV_OK;
    // Stops at the first failure; commands imported before it stay imported.
    for (int i = 0; i < count && result == KIV_OK; i++) {
        const char *name = Kiv_GetString(names[i]);
        Command *cmdPtr = FindInNs(importNsPtr, name);
        if (cmdPtr != nullptr) {
            result = DoImport(interp, nsPtr, cmdPtr, name, pattern, importNsPtr, allowOverwrite);
        }
    }
    Kiv_DecrRefCount(namesPtr);
    return result;
}

// Deletes imports from nsPtr and never original commands. An unqualified pattern is matched
// against the local names, a qualified one against where the imports come from.
extern "C" int Kiv_ForgetImport(Kiv_Interp *interp, Kiv_Namespace *namespacePtr,
        const char *pattern) {
    Interp *iPtr = KivInterp(interp);
    auto *nsPtr = reinterpret_cast<Namespace *>(namespacePtr);
    if (nsPtr == nullptr) {
        nsPtr = KivGetCurrentNs(iPtr);
    }
    Namespace *sourceNsPtr, *dummy1, *dummy2;
    const char *simplePattern;
    KivGetNamespaceForQualName(interp, pattern, nsPtr, KIV_NAMESPACE_ONLY,
            &sourceNsPtr, &dummy1, &dummy2, &simplePattern);
    if (sourceNsPtr == nullptr) {
        KivSetError(interp, {"unknown namespace in namespace forget pattern \"", pattern, "\""},
                {"KIV", "LOOKUP", "NAMESPACE", pattern});
        return KIV_ERROR;
    }

    Kiv_Obj *namesPtr;
    if (std::strcmp(pattern, simplePattern) == 0) {
        // Unqualified: the imported commands of nsPtr itself.
        if (!KivHasGlobChars(simplePattern)) {
            Command *cmdPtr = FindInNs(nsPtr, simplePattern);
            if (cmdPtr != nullptr && IsImported(cmdPtr)) {
                Kiv_DeleteCommandFromToken(interp, reinterpret_cast<Kiv_Command>(cmdPtr));
            }
            return KIV_OK;
        }
        namesPtr = CollectCommands(nsPtr, [&](Command *cmdPtr, const char *name) {
            return IsImported(cmdPtr) && KivNsPatternMatch(name, simplePattern);
        });
    } else {
        // Qualified: imports whose origin (final, else immediate) lives in
        // the pattern's namespace under a matching name.
        namesPtr = CollectCommands(nsPtr, [&](Command *cmdPtr, const char *) {
            if (!IsImported(cmdPtr)) {
                return false;
            }
            // With c::f importing b::f, which imports a::f, both "a::f" and "b::f" forget it.
            // Links between the first and the last of a longer chain are not considered.
            Command *originPtr = KivGetOriginalCommand(cmdPtr);
            if (originPtr->ns != sourceNsPtr) {
                originPtr = static_cast<ImportedCmdData *>(cmdPtr->objData)->realCmdPtr;
                if (originPtr->ns != sourceNsPtr) {
                    return false;
                }
            }
            const char *originName = Kiv_GetCommandName(interp,
                    reinterpret_cast<Kiv_Command>(originPtr));
            return KivNsPatternMatch(originName, simplePattern) != 0;
        });
    }
    int count;
    Kiv_Obj **names;
    Kiv_ListObjGetElements(nullptr, namesPtr, &count, &names);
    for (int i = 0; i < count; i++) {
        // Deleting one import can take others from the list along, so each name is looked up again
        // and its import mark checked again.
        Command *cmdPtr = FindInNs(nsPtr, Kiv_GetString(names[i]));
        if (cmdPtr != nullptr && IsImported(cmdPtr)) {
            Kiv_DeleteCommandFromToken(interp, reinterpret_cast<Kiv_Command>(cmdPtr));
        }
    }
    Kiv_DecrRefCount(namesPtr);
    return KIV_OK;
}

// The namespace command --

namespace {

Kiv_Obj *NsNameObj(Namespace *nsPtr) {
    return Kiv_NewStringObj(nsPtr->qualifiedName, -1);
}

int NamespaceChildrenCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    Namespace *nsPtr;
    if (objc > 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "?name? ?pattern?");
        return KIV_ERROR;
    }
    if (objc >= 2) {
        Kiv_Namespace *found;
        if (KivGetNamespaceFromObj(interp, objv[1], &found) != KIV_OK) {
            return KIV_ERROR;
        }
        nsPtr = reinterpret_cast<Namespace *>(found);
    } else {
        nsPtr = KivGetCurrentNs(iPtr);
    }

    // A relative pattern is taken inside the namespace.
    Kiv_DString buffer;
    Kiv_DStringInit(&buffer);
    const char *pattern = nullptr;
    if (objc == 3) {
        const char *name = Kiv_GetString(objv[2]);
        // Inside "::a" the pattern "b*" becomes "::a::b*", because children are compared by their
        // full names. For the global namespace the name already ends in the separator, so none is
        // added.
        if (!(name[0] == ':' && name[1] == ':')) {
            Kiv_DStringAppend(&buffer, nsPtr->qualifiedName, -1);
            if (nsPtr != iPtr->globalNs) {
                Kiv_DStringAppend(&buffer, "::", 2);
            }
        }
        Kiv_DStringAppend(&buffer, name, -1);
        pattern = Kiv_DStringValue(&buffer);
    }
    Kiv_Obj *listPtr = Kiv_NewListObj(0, nullptr);
    bool glob = pattern != nullptr && KivHasGlobChars(pattern);
    Kiv_HashSearch search;
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&nsPtr->children, &search); hPtr != nullptr;
            hPtr = Kiv_NextHashEntry(&search)) {
        auto *childPtr = static_cast<Namespace *>(Kiv_GetHashValue(hPtr));
        if (pattern == nullptr || (glob ? KivNsPatternMatch(childPtr->qualifiedName, pattern)
                                        : std::strcmp(childPtr->qualifiedName, pattern) == 0)) {
            Kiv_ListObjAppendElement(nullptr, listPtr, NsNameObj(childPtr));
        }
    }
    // pattern points into this buffer, so it is released only after the loop.
    Kiv_DStringFree(&buffer);
    Kiv_SetObjResult(interp, listPtr);
    return KIV_OK;
}

int NamespaceCodeCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "arg");
        return KIV_ERROR;
    }
    // Already wrapped: unchanged, so that wrapping is idempotent.
    int length;
    const char *arg = Kiv_GetStringFromObj(objv[1], &length);
    static constexpr std::string_view kPrefix = "::namespace inscope ";
    // The length must exceed the prefix, so the bare prefix with nothing behind it is wrapped like
    // any other script. The test also keeps the comparison within the string.
    if (static_cast<size_t>(length) > kPrefix.size()
            && std::string_view(arg, kPrefix.size()) == kPrefix) {
        Kiv_SetObjResult(interp, objv[1]);
        return KIV_OK;
    }
    Kiv_Obj *words[4] = {
        Kiv_NewStringObj("::namespace", -1), Kiv_NewStringObj("inscope", -1),
        NsNameObj(KivGetCurrentNs(KivInterp(interp))), objv[1]
    };
    // Building a list quotes the script as one word. In "::a" the script "f x" becomes
    // "::namespace inscope ::a {f x}".
    Kiv_SetObjResult(interp, Kiv_NewListObj(4, words));
    return KIV_OK;
}

int NamespaceCurrentCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 1) {
        Kiv_WrongNumArgs(interp, 1, objv, nullptr);
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, NsNameObj(KivGetCurrentNs(KivInterp(interp))));
    return KIV_OK;
}

int NamespaceDeleteCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // Every name is checked before anything is deleted.
    for (int i = 1; i < objc; i++) {
        const char *name = Kiv_GetString(objv[i]);
        auto *nsPtr = reinterpret_cast<Namespace *>(Kiv_FindNamespace(interp, name, nullptr, 0));
        if (nsPtr == nullptr || (nsPtr->nsFlags & NS_TEARDOWN)) {
            KivSetError(interp, {"unknown namespace \"", name, "\" in namespace delete command"},
                    {"KIV", "LOOKUP", "NAMESPACE", name});
            return KIV_ERROR;
        }
    }
    // An earlier deletion may have taken a later name along.
    for (int i = 1; i < objc; i++) {
        Kiv_Namespace *nsPtr = Kiv_FindNamespace(interp, Kiv_GetString(objv[i]), nullptr, 0);
        if (nsPtr != nullptr) {
            Kiv_DeleteNamespace(nsPtr);
        }
    }
    return KIV_OK;
}

// Completes namespace eval and inscope: error information, then the frame
// goes.  data: frame, "eval"/"inscope", the script value (one reference).
int NsEvalCallback(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *framePtr = static_cast<CallFrame *>(data[0]);
    auto *cmd = static_cast<const char *>(data[1]);
    auto *scriptPtr = static_cast<Kiv_Obj *>(data[2]);
    if (result == KIV_ERROR) {
        // The message is built before the frame is popped, because the pop may finish a pending
        // deletion and free this name.
        const char *name = framePtr->nsPtr->qualifiedName;
        int length = static_cast<int>(std::strlen(name));
        constexpr int kLimit = 200;
        bool overflow = length > kLimit;
        // Names above 200 bytes are shortened by KivUtfCutLength and shown with "..." after them.
        int shown = overflow ? KivUtfCutLength(name, length, kLimit) : length;
        char lineBuf[32];
        std::snprintf(lineBuf, sizeof lineBuf, "%d", Kiv_GetErrorLine(interp));
        Kiv_Obj *msgPtr = Kiv_NewStringObj("\n    (in namespace ", -1);
        Kiv_IncrRefCount(msgPtr);
        Kiv_AppendStringsToObj(msgPtr, cmd, " \"", nullptr);
        Kiv_AppendToObj(msgPtr, name, shown);
        Kiv_AppendStringsToObj(msgPtr, overflow ? "..." : "", "\" script line ", lineBuf, ")",
                nullptr);
        Kiv_AppendObjToErrorInfo(interp, msgPtr);
        Kiv_DecrRefCount(msgPtr);
    }
    KivPopCallFrame(interp);
    // The frame was allocated by NsEvalScript and is freed once it is off the stack; the script
    // value's reference is given back at the same point on success and on failure.
    Kiv_Free(framePtr);
    Kiv_DecrRefCount(scriptPtr);
    return result;
}

// Pushes the namespace frame (showing the caller's words when reached
// through an ensemble) and schedules the script.
int NsEvalScript(Kiv_Interp *interp, Namespace *nsPtr, int objc, Kiv_Obj *const objv[],
        Kiv_Obj *scriptPtr, bool keepLocation, const char *cmd) {
    Interp *iPtr = KivInterp(interp);
    // The frame lives on the heap because the script runs after this function has returned;
    // NsEvalCallback releases it.
    auto *framePtr = static_cast<CallFrame *>(Kiv_Alloc(sizeof(CallFrame)));
    KivPushCallFrame(interp, framePtr, nsPtr, 0);
    int shift = 0;
    if (iPtr->ensembleWordsConsumed.sourceObjs != nullptr) {
        // If the ensemble took away 2 words and put in 1, shift is 1: three words here stand for
        // the four the caller wrote, and the script at index 2 here is word 3 there.
        shift = iPtr->ensembleWordsConsumed.numRemovedObjs - iPtr->ensembleWordsConsumed.numInsertedObjs;
        framePtr->objc = objc + shift;
        framePtr->objv = iPtr->ensembleWordsConsumed.sourceObjs;
    } else {
        framePtr->objc = objc;
        framePtr->objv = objv;
    }
    // Keeps a script built by concatenation alive until the callback, which drops this reference.
    Kiv_IncrRefCount(scriptPtr);
    KivNRAddCallback(interp, NsEvalCallback, framePtr, const_cast<char *>(cmd), scriptPtr, nullptr);
    // Source positions make sense only when the script is a single word of the command. A script
    // joined from several words has no one place to refer to.
    if (keepLocation) {
        return KivNREvalObjEx(interp, scriptPtr, 0, iPtr->innermostCommandFrame, 2 + shift);
    }
    return KivNREvalObjEx(interp, scriptPtr, 0, nullptr, 0);
}

int NRNamespaceEvalCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "name arg ?arg...?");
        return KIV_ERROR;
    }
    Namespace *nsPtr = KivFindNamespaceFromObj(interp, objv[1]);
    // Unlike inscope, eval creates a missing namespace, including missing ancestors. The failed
    // lookup left no message behind.
    if (nsPtr == nullptr) {
        nsPtr = reinterpret_cast<Namespace *>(Kiv_CreateNamespace(interp,
                Kiv_GetString(objv[1]), nullptr, nullptr));
        if (nsPtr == nullptr) {
            return KIV_ERROR;
        }
    }
    if (objc == 3) {
        return NsEvalScript(interp, nsPtr, objc, objv, objv[2], true, "eval");
    }
    // The words are joined with spaces as plain text, so word boundaries inside an argument are
    // lost; inscope keeps them.
    return NsEvalScript(interp, nsPtr, objc, objv, Kiv_ConcatObj(objc - 2, objv + 2), false, "eval");
}

int NamespaceEvalCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, NRNamespaceEvalCmd, clientData, objc, objv);
}

int NRNamespaceInscopeCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "name arg ?arg...?");
        return KIV_ERROR;
    }
    Kiv_Namespace *nsPtr;
    if (KivGetNamespaceFromObj(interp, objv[1], &nsPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    if (objc == 3) {
        return NsEvalScript(interp, reinterpret_cast<Namespace *>(nsPtr), objc, objv, objv[2],
                true, "inscope");
    }
    // The extra words are appended as properly quoted list elements.
    Kiv_Obj *parts[2] = {objv[2], Kiv_NewListObj(objc - 3, objv + 3)};
    Kiv_IncrRefCount(parts[1]);
    Kiv_Obj *scriptPtr = Kiv_ConcatObj(2, parts);
    Kiv_DecrRefCount(parts[1]);
    return NsEvalScript(interp, reinterpret_cast<Namespace *>(nsPtr), objc, objv, scriptPtr,
            false, "inscope");
}

int NamespaceInscopeCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, NRNamespaceInscopeCmd, clientData, objc, objv);
}

int NamespaceExistsCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "name");
        return KIV_ERROR;
    }
    // An unknown name is an ordinary answer here: the lookup reports null without an error.
    Kiv_SetObjResult(interp, Kiv_NewBooleanObj(KivFindNamespaceFromObj(interp, objv[1]) != nullptr));
    return KIV_OK;
}

int NamespaceExportCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Namespace *nsPtr = KivGetCurrentNs(KivInterp(interp));
    if (objc == 1) {
        Kiv_Obj *listPtr = Kiv_NewListObj(0, nullptr);
        Kiv_AppendExportList(interp, reinterpret_cast<Kiv_Namespace *>(nsPtr), listPtr);
        Kiv_SetObjResult(interp, listPtr);
        return KIV_OK;
    }
    int first = 1;
    // Recognised as the first word only. With no patterns after it, the call just empties the
    // export list.
    if (std::strcmp(Kiv_GetString(objv[1]), "-clear") == 0) {
        ResetExports(nsPtr);
        first = 2;
    }
    // Patterns are added one at a time, so those before an invalid one stay exported.
    for (int i = first; i < objc; i++) {
        if (Kiv_Export(interp, reinterpret_cast<Kiv_Namespace *>(nsPtr),
                Kiv_GetString(objv[i]), 0) != KIV_OK) {
            return KIV_ERROR;
        }
    }
    return KIV_OK;
}

int NamespaceForgetCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    for (int i = 1; i < objc; i++) {
        if (Kiv_ForgetImport(interp, nullptr, Kiv_GetString(objv[i])) != KIV_OK) {
            return KIV_ERROR;
        }
    }
    return KIV_OK;
}

int NamespaceImportCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // Without arguments this lists the imported commands of the current namespace instead of
    // importing.
    if (objc == 1) {
        Namespace *nsPtr = KivGetCurrentNs(KivInterp(interp));
        Kiv_Obj *listPtr = CollectCommands(nsPtr, [](Command *cmdPtr, const char *) {
            return IsImported(cmdPtr);
        });
        Kiv_SetObjResult(interp, listPtr);
        Kiv_DecrRefCount(listPtr);
        return KIV_OK;
    }
    int first = 1;
    int allowOverwrite = 0;
    // Applies to all patterns that follow it; elsewhere in the words "-force" is taken as a
    // pattern.
    if (std::strcmp(Kiv_GetString(objv[1]), "-force") == 0) {
        allowOverwrite = 1;
        first = 2;
    }
    for (int i = first; i < objc; i++) {
        if (Kiv_Import(interp, nullptr, Kiv_GetString(objv[i]), allowOverwrite) != KIV_OK) {
            return KIV_ERROR;
        }
    }
    return KIV_OK;
}

int NamespaceOriginCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "name");
        return KIV_ERROR;
    }
    auto *cmdPtr = reinterpret_cast<Command *>(Kiv_GetCommandFromObj(interp, objv[1]));
    if (cmdPtr == nullptr) {
        const char *name = Kiv_GetString(objv[1]);
        KivSetError(interp, {"invalid command name \"", name, "\""},
                {"KIV", "LOOKUP", "COMMAND", name});
        return KIV_ERROR;
    }
    Command *originPtr = KivGetOriginalCommand(cmdPtr);
    // A command that was not imported is its own origin.
    if (originPtr == nullptr) {
        originPtr = cmdPtr;
    }
    Kiv_Obj *resultPtr = Kiv_NewObj();
    Kiv_GetCommandFullName(interp, reinterpret_cast<Kiv_Command>(originPtr), resultPtr);
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

int NamespaceParentCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Namespace *nsPtr;
    if (objc == 1) {
        nsPtr = KivGetCurrentNs(KivInterp(interp));
    } else if (objc == 2) {
        Kiv_Namespace *found;
        if (KivGetNamespaceFromObj(interp, objv[1], &found) != KIV_OK) {
            return KIV_ERROR;
        }
        nsPtr = reinterpret_cast<Namespace *>(found);
    } else {
        Kiv_WrongNumArgs(interp, 1, objv, "?name?");
        return KIV_ERROR;
    }
    // The global namespace has no parent, so its answer is the empty result set here. That also
    // holds for a namespace unlinked by deletion while its frames still run.
    Kiv_ResetResult(interp);
    if (nsPtr->parent != nullptr) {
        Kiv_SetObjResult(interp, NsNameObj(nsPtr->parent));
    }
    return KIV_OK;
}

int NamespacePathCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Namespace *nsPtr = KivGetCurrentNs(KivInterp(interp));
    if (objc > 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "?pathList?");
        return KIV_ERROR;
    }
    if (objc == 1) {
        Kiv_Obj *listPtr = Kiv_NewListObj(0, nullptr);
        for (int i = 0; i < nsPtr->pathLength; i++) {
            // Entries whose namespace has been deleted stay in the array but are not shown.
            if (nsPtr->pathEntries[i].nsPtr != nullptr) {
                Kiv_ListObjAppendElement(nullptr, listPtr, NsNameObj(nsPtr->pathEntries[i].nsPtr));
            }
        }
        Kiv_SetObjResult(interp, listPtr);
        return KIV_OK;
    }
    int count;
    Kiv_Obj **elems;
    if (Kiv_ListObjGetElements(interp, objv[1], &count, &elems) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_Namespace **pathAry = nullptr;
    if (count > 0) {
        pathAry = static_cast<Kiv_Namespace **>(
                Kiv_Alloc(static_cast<unsigned>(sizeof(Kiv_Namespace *) * count)));
        for (int i = 0; i < count; i++) {
            // All names are resolved before the path is touched, so one bad name leaves the old
            // path in force.
            if (KivGetNamespaceFromObj(interp, elems[i], &pathAry[i]) != KIV_OK) {
                Kiv_Free(pathAry);
                return KIV_ERROR;
            }
        }
    }
    KivSetNsPath(nsPtr, count, pathAry);
    Kiv_Free(pathAry);
    Kiv_ResetResult(interp);
    return KIV_OK;
}

int NamespaceQualifiersCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "string");
        return KIV_ERROR;
    }
    int length;
    const char *name = Kiv_GetStringFromObj(objv[1], &length);
    // The last separator, then the colons of its whole run.
    int p = length - 1;
    // For "a::b::c" this stops at index 5, the second colon of the last separator. The loop after
    // it steps back to index 3, and the first four characters, "a::b", are the result. "::a" runs
    // down to -1 and gives an empty result, as does a name without a separator.
    while (p >= 0 && !(name[p] == ':' && p > 0 && name[p - 1] == ':')) {
        p--;
    }
    Kiv_ResetResult(interp);
    if (p < 0) {
        return KIV_OK;
    }
    while (p >= 0 && name[p] == ':') {
        p--;
    }
    if (p >= 0) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj(name, p + 1));
    }
    return KIV_OK;
}

int NamespaceTailCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "string");
        return KIV_ERROR;
    }
    int length;
    const char *name = Kiv_GetStringFromObj(objv[1], &length);
    int start = 0;
    // Scans back for the last pair of colons: in "a::b::c" it is found at 5, so the tail starts at
    // 6 and is "c". A trailing separator gives an empty tail, and a name without one is returned
    // whole.
    for (int p = length - 1; p > 0; p--) {
        if (name[p] == ':' && name[p - 1] == ':') {
            start = p + 1;
            break;
        }
    }
    Kiv_SetObjResult(interp, Kiv_NewStringObj(name + start, length - start));
    return KIV_OK;
}

int NamespaceUnknownCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_Namespace *currNsPtr = Kiv_GetCurrentNamespace(interp);
    if (objc > 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "?script?");
        return KIV_ERROR;
    }
    if (objc == 1) {
        Kiv_Obj *handlerPtr = Kiv_GetNamespaceUnknownHandler(interp, currNsPtr);
        // A namespace without a handler answers with an empty value, which is also what can be
        // passed in to remove one.
        Kiv_SetObjResult(interp, handlerPtr != nullptr ? handlerPtr : Kiv_NewObj());
        return KIV_OK;
    }
    if (Kiv_SetNamespaceUnknownHandler(interp, currNsPtr, objv[1]) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, objv[1]);
    return KIV_OK;
}

int NamespaceUpvarCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // The namespace name and the variable pairs make the word count even: 2 with no pair, 4 with
    // one.
    if (objc < 2 || (objc & 1)) {
        Kiv_WrongNumArgs(interp, 1, objv, "ns ?otherVar myVar ...?");
        return KIV_ERROR;
    }
    Kiv_Namespace *nsPtr;
    if (KivGetNamespaceFromObj(interp, objv[1], &nsPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    // Links are made pair by pair, so those before a failing pair remain.
    for (int i = 2; i < objc; i += 2) {
        if (KivNamespaceUpvar(interp, reinterpret_cast<Namespace *>(nsPtr), objv[i],
                objv[i + 1]) != KIV_OK) {
            return KIV_ERROR;
        }
    }
    Kiv_ResetResult(interp);
    return KIV_OK;
}

int NamespaceWhichCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    static const char *const opts[] = {"-command", "-variable", nullptr};
    // Index 0 is "-command", so a call with just a name looks for a command.
    int lookupType = 0;
    if (objc < 2 || objc > 3
            || (objc == 3 && Kiv_GetIndexFromObj(nullptr, objv[1], opts, "option", 0,
                    &lookupType) != KIV_OK)) {
        Kiv_WrongNumArgs(interp, 1, objv, "?-command? ?-variable? name");
        return KIV_ERROR;
    }
    Kiv_Obj *resultPtr = Kiv_NewObj();
    Kiv_IncrRefCount(resultPtr);
    if (lookupType == 0) {
        Kiv_Command cmd = Kiv_GetCommandFromObj(interp, objv[objc - 1]);
        // A name that is not found leaves the result empty and is not an error.
        if (cmd != nullptr) {
            Kiv_GetCommandFullName(interp, cmd, resultPtr);
        }
    } else {
        Kiv_Var var = Kiv_FindNamespaceVar(interp, Kiv_GetString(objv[objc - 1]), nullptr, 0);
        if (var != nullptr) {
            Kiv_GetVariableFullName(interp, var, resultPtr);
        }
    }
    Kiv_SetObjResult(interp, resultPtr);
    Kiv_DecrRefCount(resultPtr);
    return KIV_OK;
}

// Subcommands of the namespace ensemble (all safe).
constexpr EnsembleImplMap namespaceMap[] = {
    {"children", NamespaceChildrenCmd, KivCompileBasic0To2ArgCmd, nullptr, nullptr, 0},
    {"code", NamespaceCodeCmd, KivCompileNamespaceCodeCmd, nullptr, nullptr, 0},
    {"current", NamespaceCurrentCmd, KivCompileNamespaceCurrentCmd, nullptr, nullptr, 0},
    {"delete", NamespaceDeleteCmd, KivCompileBasicMin0ArgCmd, nullptr, nullptr, 0},
    {"ensemble", KivNamespaceEnsembleCmd, nullptr, nullptr, nullptr, 0},
    {"eval", NamespaceEvalCmd, nullptr, NRNamespaceEvalCmd, nullptr, 0},
    {"exists", NamespaceExistsCmd, KivCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"export", NamespaceExportCmd, KivCompileBasicMin0ArgCmd, nullptr, nullptr, 0},
    {"forget", NamespaceForgetCmd, KivCompileBasicMin0ArgCmd, nullptr, nullptr, 0},
    {"import", NamespaceImportCmd, KivCompileBasicMin0ArgCmd, nullptr, nullptr, 0},
    {"inscope", NamespaceInscopeCmd, nullptr, NRNamespaceInscopeCmd, nullptr, 0},
    {"origin", NamespaceOriginCmd, KivCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"parent", NamespaceParentCmd, KivCompileBasic0Or1ArgCmd, nullptr, nullptr, 0},
    {"path", NamespacePathCmd, KivCompileBasic0Or1ArgCmd, nullptr, nullptr, 0},
    {"qualifiers", NamespaceQualifiersCmd, KivCompileNamespaceQualifiersCmd, nullptr, nullptr, 0},
    {"tail", NamespaceTailCmd, KivCompileNamespaceTailCmd, nullptr, nullptr, 0},
    {"unknown", NamespaceUnknownCmd, KivCompileBasic0Or1ArgCmd, nullptr, nullptr, 0},
    {"upvar", NamespaceUpvarCmd, KivCompileNamespaceUpvarCmd, nullptr, nullptr, 0},
    {"which", NamespaceWhichCmd, KivCompileNamespaceWhichCmd, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0}
};

}  // namespace

// The subcommands are not registered here one by one: the null-named row at the end of
// namespaceMap marks where the table stops.
extern "C" Kiv_Command KivInitNamespaceCmd(Kiv_Interp *interp) {
    return KivMakeEnsemble(interp, "namespace", namespaceMap);
}

