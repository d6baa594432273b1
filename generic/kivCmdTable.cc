// The command table: creation and replacement of commands (value and
// string implementations with the bridges between them), deletion,
// renaming (and the rename command), and command information and names.

#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivNsInt.h"

namespace {

// Creates (or replaces) the command tail in the namespace itself with
// either implementation; the other side gets the bridge.
Command *CreateInNs(Kiv_Interp *interp, Namespace *nsPtr, const char *tail,
        Kiv_ObjCmdProc *objProc, Kiv_ClientData objData, Kiv_CmdProc *proc,
        Kiv_ClientData clientData, Kiv_CmdDeleteProc *deleteProc) {
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&nsPtr->commands, tail, &isNew);
    ImportRef *oldRefPtr = nullptr;
    if (!isNew) {
        // The name is taken: either the existing record is completed in place or it is deleted and
        // a new one is built below.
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
        // Detached before the deletion, which would otherwise delete each importing command along
        // with the old one.
        cmdPtr->importRefs = nullptr;
        Kiv_DeleteCommandFromToken(interp, reinterpret_cast<Kiv_Command>(cmdPtr));
        // The deletion removed the table entry, so hPtr is stale and the name has to be entered
        // again.
        hPtr = Kiv_CreateHashEntry(&nsPtr->commands, tail, &isNew);
        if (!isNew) {
            // The delete callback made the command again: drop that record
            // (deleting it again could loop).
            auto *againPtr = static_cast<Command *>(Kiv_GetHashValue(hPtr));
            // The entry now belongs to the command being built, so the dropped record must not
            // point at it: a later deletion through that record would remove the new command's
            // entry. The epoch change makes cached resolutions to it fail.
            againPtr->hashEntry = nullptr;
            againPtr->flags |= CMD_IS_DELETED;
            againPtr->commandEpoch++;
            KivCleanupCommandMacro(againPtr);
        }
    } else {
        // A new name can hide a command of the same name that was found elsewhere before, so
        // cached lookups are discarded. In the replacement branch the deletion does the namespace
        // part.
        KivInvalidateCmdLiteral(interp, tail, nsPtr);
        KivInvalidateNsCmdLookup(nsPtr);
    }

    auto *cmdPtr = static_cast<Command *>(Kiv_Alloc(sizeof(Command)));
    std::memset(static_cast<void *>(cmdPtr), 0, sizeof(Command));
    Kiv_SetHashValue(hPtr, cmdPtr);
    cmdPtr->hashEntry = hPtr;
    cmdPtr->ns = nsPtr;
    // This reference stands for the command's existence and is dropped by
    // Kiv_DeleteCommandFromToken.
    cmdPtr->refCount = 1;
    cmdPtr->commandEpoch = 0;
    if (objProc != nullptr) {
        cmdPtr->objProc = objProc;
        cmdPtr->objData = objData;
        // The bridge gets the Command itself as client data, because it needs the record to reach
        // objProc, objData and nrProc. The string case below mirrors this, so both proc and
        // objProc are callable whichever one was supplied.
        cmdPtr->proc = KivInvokeObjectCommand;
        cmdPtr->clientData = cmdPtr;
    } else {
        cmdPtr->objProc = KivInvokeStringCommand;
        cmdPtr->objData = cmdPtr;
        cmdPtr->proc = proc;
        cmdPtr->clientData = clientData;
    }
    cmdPtr->onDelete = deleteProc;
    // The delete callback receives the caller's own client data, not the record that was stored
    // for the bridge.
    cmdPtr->onDeleteData = (objProc != nullptr) ? objData : clientData;

    cmdPtr->importRefs = oldRefPtr;
    // Each importing command reaches its target through realCmdPtr, which still names the old
    // record until it is redirected here.
    for (ImportRef *refPtr = oldRefPtr; refPtr != nullptr; refPtr = refPtr->nextPtr) {
        Command *importPtr = refPtr->importedCmdPtr;
        static_cast<ImportedCmdData *>(importPtr->objData)->realCmdPtr = cmdPtr;
    }
    KivResetShadowedCmdRefs(interp, cmdPtr);
    return cmdPtr;
}

// Creates (or replaces) the command name; a name with "::" makes missing
// namespaces, one without goes into the global namespace.
Command *CreateCommandRecord(Kiv_Interp *interp, const char *cmdName, Kiv_ObjCmdProc *objProc,
        Kiv_ClientData objData, Kiv_CmdProc *proc, Kiv_ClientData clientData,
        Kiv_CmdDeleteProc *deleteProc) {
    Interp *iPtr = KivInterp(interp);
    // An interpreter being deleted takes no new commands; callers get null and have to allow for
    // it.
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

    return CreateInNs(interp, nsPtr, tail, objProc, objData, proc, clientData, deleteProc);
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
    // The record is null when the interpreter is being deleted or the name gives no namespace or
    // tail.
    if (cmdPtr != nullptr) {
        cmdPtr->nrProc = nreProc;
    }
    return reinterpret_cast<Kiv_Command>(cmdPtr);
}

// Takes simpleName as the table key exactly as given, without splitting it at "::". CreateInNs
// returns a record on every path, so once the deleted-interpreter test has passed, nrProc can be
// set without a null check.
extern "C" Kiv_Command KivNRCreateCommandInNs(Kiv_Interp *interp, Namespace *nsPtr,
        const char *simpleName, Kiv_ObjCmdProc *proc, Kiv_ObjCmdProc *nreProc,
        Kiv_ClientData clientData, Kiv_CmdDeleteProc *deleteProc) {
    if (KivInterp(interp)->interpFlags & KIV_INTERP_DELETED) {
        return nullptr;
    }
    Command *cmdPtr = CreateInNs(interp, nsPtr, simpleName, proc, clientData, nullptr, nullptr,
            deleteProc);
    cmdPtr->nrProc = nreProc;
    return reinterpret_cast<Kiv_Command>(cmdPtr);
}

// Lets a string implementation be called with value arguments. The argv strings belong to the
// values in objv, so they are borrowed for the call and not freed here.
extern "C" int KivInvokeStringCommand(Kiv_ClientData clientData, Kiv_Interp *interp,
        int objc, Kiv_Obj *const objv[]) {
    auto *cmdPtr = static_cast<Command *>(clientData);
    // Called directly from C the bridge is an outermost entry: a command
    // that deletes the interpreter must not free it under our feet.
    KivEvalEntry entry(KivInterp(interp));
    // One slot more than objc for the closing null pointer: three words take four slots.
    auto **argv = static_cast<const char **>(
            KivStackAlloc(interp, static_cast<int>((static_cast<size_t>(objc) + 1) * sizeof(char *))));
    for (int i = 0; i < objc; i++) {
        argv[i] = Kiv_GetString(objv[i]);
    }
    argv[objc] = nullptr;
    // The string result stays in the legacy result; the engine folds it
    // into the result value.
    int result = cmdPtr->proc(cmdPtr->clientData, interp, objc, argv);
    // The command may have deleted itself during the call, so cmdPtr is not used past this point.
    KivStackFree(interp, argv);
    return result;
}

// The opposite bridge: wraps each string in a new value, calls the value implementation and
// releases the values afterwards.
extern "C" int KivInvokeObjectCommand(Kiv_ClientData clientData, Kiv_Interp *interp,
        int argc, const char *argv[]) {
    auto *cmdPtr = static_cast<Command *>(clientData);
    KivEvalEntry entry(KivInterp(interp));  // as in KivInvokeStringCommand
    auto **objv = static_cast<Kiv_Obj **>(
            KivStackAlloc(interp, static_cast<int>(static_cast<size_t>(argc) * sizeof(Kiv_Obj *))));
    for (int i = 0; i < argc; i++) {
        objv[i] = Kiv_NewStringObj(argv[i], -1);
        // The reference held here keeps each argument alive for the whole call, even if the
        // command takes and releases references of its own.
        Kiv_IncrRefCount(objv[i]);
    }
    int result;
    // A command with an nrProc is run through it in preference to objProc;
    // Kiv_SetCommandInfoFromToken therefore has to clear nrProc when it changes objProc.
    if (cmdPtr->nrProc != nullptr) {
        result = Kiv_NRCallObjProc(interp, cmdPtr->nrProc, cmdPtr->objData, argc, objv);
    } else {
        result = cmdPtr->objProc(cmdPtr->objData, interp, argc, objv);
    }
    // Callers of the string interface read the string result, so the value result is converted
    // before returning.
    Kiv_GetStringResult(interp);
    for (int i = 0; i < argc; i++) {
        Kiv_DecrRefCount(objv[i]);
    }
    KivStackFree(interp, objv);
    return result;
}

// Returns 0 when the command was found and deleted, or -1 when no such command exists.
extern "C" int Kiv_DeleteCommand(Kiv_Interp *interp, const char *cmdName) {
    Kiv_Command cmd = Kiv_FindCommand(interp, cmdName, nullptr, 0);
    if (cmd == nullptr) {
        return -1;
    }
    return Kiv_DeleteCommandFromToken(interp, cmd);
}

// Runs the delete callback, deletes the imports, removes the table entry and drops the creation
// reference, in that order. The callback may run scripts that delete, rename or recreate this same
// command, so the deleted flag is set before it and the entry is read again after it.
extern "C" int Kiv_DeleteCommandFromToken(Kiv_Interp *interp, Kiv_Command command) {
    Interp *iPtr = KivInterp(interp);
    auto *cmdPtr = reinterpret_cast<Command *>(command);
    KIV_ASSERT(cmdPtr != nullptr && cmdPtr->refCount > 0);

    // Cached command names compare this epoch with the one they stored, so raising it first makes
    // them resolve again from here on.
    cmdPtr->commandEpoch++;
    if (cmdPtr->flags & CMD_IS_DELETED) {
        // Deletion is under way (a delete callback deletes it again): only
        // drop the table entry.
        if (cmdPtr->hashEntry != nullptr) {
            // Clearing hashEntry matters as much as removing the entry: if the callback recreates
            // the name, the outer deletion finds null here and leaves the new command's entry
            // alone.
            Kiv_DeleteHashEntry(cmdPtr->hashEntry);
            cmdPtr->hashEntry = nullptr;
        }
        return 0;
    }
    cmdPtr->flags |= CMD_IS_DELETED;
    // Delete traces run here once command traces exist.
    KivInvalidateNsCmdLookup(cmdPtr->ns);
    if (cmdPtr->compileProc != nullptr) {
        // Bytecode may contain this command compiled inline, so all compiled code of the
        // interpreter is made out of date.
        iPtr->compiledCodeEpoch++;
    }
    if (cmdPtr->onDelete != nullptr) {
        cmdPtr->onDelete(cmdPtr->onDeleteData);
    }
    // Each deletion of an import unlinks its reference from our list.
    for (ImportRef *refPtr = cmdPtr->importRefs; refPtr != nullptr;) {
        // Read before the deletion, which unlinks the current reference.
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
    // Memory is released only when the last reference goes; a cached command name may still hold
    // one and recognises the dead command by its epoch and flag.
    KivCleanupCommandMacro(cmdPtr);
    return 0;
}

// Moves the command to a new name, or deletes it when newName is null or empty. The record itself
// stays the same, so tokens and imports that point at it remain valid.
extern "C" int KivRenameCommand(Kiv_Interp *interp, const char *oldName, const char *newName) {
    Interp *iPtr = KivInterp(interp);
    auto *cmdPtr = reinterpret_cast<Command *>(Kiv_FindCommand(interp, oldName, nullptr, 0));
    if (cmdPtr == nullptr) {
        // The wording follows the intent: removing a missing x reports can't delete "x": command
        // doesn't exist.
        KivSetError(interp, {"can't ",
                (newName == nullptr || *newName == '\0') ? "delete" : "rename", " \"", oldName,
                "\": command doesn't exist"},
                {"KIV", "LOOKUP", "COMMAND", oldName});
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
        KivSetError(interp, {"can't rename to \"", newName, "\": bad command name"},
                {"KIV", "VALUE", "COMMAND"});
        return KIV_ERROR;
    }
    // An existing target is refused, not replaced. This includes the command's own current name,
    // since its entry is still in the table.
    if (Kiv_FindHashEntry(&newNsPtr->commands, newTail) != nullptr) {
        KivSetError(interp, {"can't rename to \"", newName, "\": command already exists"},
                {"KIV", "OPERATION", "RENAME", "TARGET_EXISTS"});
        return KIV_ERROR;
    }

    // Saved because hashEntry is about to be overwritten, and the old entry is removed only after
    // the new one is in place.
    Kiv_HashEntry *oldHPtr = cmdPtr->hashEntry;
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&newNsPtr->commands, newTail, &isNew);
    Kiv_SetHashValue(hPtr, cmdPtr);
    cmdPtr->hashEntry = hPtr;
    cmdPtr->ns = newNsPtr;
    KivResetShadowedCmdRefs(interp, cmdPtr);
    // Alias loops are checked here once child interpreters exist.

    KivInvalidateNsCmdLookup(cmdNsPtr);
    // Both namespaces are affected: the old name may now resolve elsewhere, and the new one may
    // hide a command found before.
    KivInvalidateNsCmdLookup(newNsPtr);
    KivInvalidateCmdLiteral(interp, newTail, newNsPtr);
    // Rename traces run here (old and new full names) once command traces
    // exist.
    Kiv_DeleteHashEntry(oldHPtr);
    // Values that cached this command under the old name fail their epoch check and look the name
    // up again.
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
    // 1 when the command has its own value implementation, 0 when objProc is just the bridge to a
    // string one.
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

// Rewrites both implementations and the delete callback in place; a null proc or objProc is
// replaced by the matching bridge. The namespacePtr and isNativeObjectProc fields are ignored, so
// this cannot move a command. Returns 0 for a null token.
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
            // nrProc belonged to the previous objProc and would still be preferred by
            // KivInvokeObjectCommand. When objProc is unchanged it is kept, so reading the info,
            // altering only the delete callback and writing it back loses nothing.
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
    // An unknown name gives a null token, which the token form reports as 0.
    return Kiv_GetCommandInfoFromToken(Kiv_FindCommand(interp, cmdName, nullptr, 0), infoPtr);
}

extern "C" int Kiv_SetCommandInfo(Kiv_Interp *interp, const char *cmdName,
        const Kiv_CmdInfo *infoPtr) {
    return Kiv_SetCommandInfoFromToken(Kiv_FindCommand(interp, cmdName, nullptr, 0), infoPtr);
}

// Gives the name without its namespace, or "" for a null token or a command that has left its
// table. The text is the table's own key, so it must be copied if it has to outlive a rename or
// deletion.
extern "C" const char *Kiv_GetCommandName(Kiv_Interp *interp, Kiv_Command command) {
    KIV_UNUSED(interp);
    auto *cmdPtr = reinterpret_cast<Command *>(command);
    if (cmdPtr == nullptr || cmdPtr->hashEntry == nullptr) {
        return "";
    }
    return static_cast<const char *>(Kiv_GetHashKey(cmdPtr->hashEntry->table, cmdPtr->hashEntry));
}

// Appends to objPtr, keeping what it already holds, and leaves it untouched when the command has
// no table entry.
extern "C" void Kiv_GetCommandFullName(Kiv_Interp *interp, Kiv_Command command, Kiv_Obj *objPtr) {
    Interp *iPtr = KivInterp(interp);
    auto *cmdPtr = reinterpret_cast<Command *>(command);
    if (cmdPtr == nullptr || cmdPtr->hashEntry == nullptr) {
        return;
    }
    if (cmdPtr->ns != nullptr) {
        Kiv_AppendToObj(objPtr, cmdPtr->ns->qualifiedName, -1);
        // The global namespace's name is already "::", so a second separator would be wrong: set
        // becomes ::set, while b in ::a becomes ::a::b.
        if (cmdPtr->ns != iPtr->globalNs) {
            Kiv_AppendToObj(objPtr, "::", 2);
        }
    }
    Kiv_AppendToObj(objPtr, Kiv_GetCommandName(interp, command), -1);
}

extern "C" int KivRenameObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "oldName newName");
        return KIV_ERROR;
    }
    // An empty second argument deletes the command, as KivRenameCommand treats it.
    return KivRenameCommand(interp, Kiv_GetString(objv[1]), Kiv_GetString(objv[2]));
}
