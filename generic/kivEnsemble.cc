// Ensembles: commands whose first argument selects a subcommand and that
// dispatch by rewriting their words into a call of the implementing
// command.  Holds the ensemble configuration, the subcommand table with
// unique-prefix matching, the unknown-subcommand protocol, the rewrite
// record that lets wrong-args messages show what the caller wrote, the
// built-in ensemble maker and the `namespace ensemble` command.

#include "kivCompCmds.h"
#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivNsInt.h"

#include <algorithm>
#include <string_view>

// The configuration of one ensemble; the client data of its command.  It
// lives (as a preserved block) until its command is deleted and nobody is
// using it any more.
struct EnsembleConfig {
    Namespace *nsPtr;          // the namespace it belongs to
    Kiv_Command token;         // the ensemble command; null once deleted
    // A mismatch with the namespace's current counter means the table is out of date;
    // EnsembleNRCmd compares the two on each call and rebuilds before looking anything up.
    int epoch;                 // nsPtr->exportEpoch when the table was built
    Kiv_HashTable subcommandTable;  // full name -> prefix list (one reference)
    // The strings belong to the hash table, so the array must not be used once the table is
    // deleted. The order must match the comparison used for the prefix search in LookupSubcommand.
    char **subcommandArrayPtr; // the names, sorted byte-wise; keys of the table
    int numSubcommands;
    int flags;                 // ENSEMBLE_DEAD, KIV_ENSEMBLE_PREFIX, ENSEMBLE_COMPILE
    Kiv_Obj *subcmdList;       // explicit subcommand list, or null
    Kiv_Obj *subcommandDict;   // mapping dictionary, or null
    Kiv_Obj *unknownHandler;   // prefix list, or null
    Kiv_Obj *parameterList;    // parameter names, or null
    // Equals the length of parameterList, or 0 when that is null. It fixes which word of a call is
    // the subcommand, so the two fields must change together.
    int numParameters;
    EnsembleConfig *next;      // chain in nsPtr->ensembleList
    bool linked;               // on that chain
    bool tableBuilt;
};

namespace {

// ------------------------------------------------------------------------
// Cached subcommand resolution on the subcommand word
// ------------------------------------------------------------------------

struct EnsembleCmdRep {
    // The namespace, epoch and token together identify the table the word was resolved against.
    // They are compared, not followed, so a word may outlive its ensemble.
    Namespace *nsPtr;
    int epoch;
    Kiv_Command token;
    // The unabbreviated name, as an allocated copy owned by this record, because the table's own
    // key strings go away at each rebuild.
    char *fullSubcmdName;
    // No reference to the prefix list is kept: the word may itself be an
    // element of that list (a target such as {::m a}), which would make a
    // reference cycle that is never freed.  A hit looks the name up again.
};

// Gives back the name copy as well as the record, then clears the type so that the word no longer
// claims to hold a cached form.
void FreeEnsembleCmdRep(Kiv_Obj *objPtr) {
    auto *repPtr = static_cast<EnsembleCmdRep *>(objPtr->intRep.twoPtrValue.ptr1);
    Kiv_Free(repPtr->fullSubcmdName);
    Kiv_Free(repPtr);
    objPtr->objType = nullptr;
}

// The length + 1 bytes include the terminating null, so the empty string still takes one byte.
char *CopyString(const char *text) {
    size_t length = std::strlen(text);
    char *copy = static_cast<char *>(Kiv_Alloc(static_cast<unsigned>(length) + 1));
    std::memcpy(copy, text, length + 1);
    return copy;
}

// The name needs its own copy in the duplicate. With the pointer merely shared, freeing both words
// would free the same string twice.
void DupEnsembleCmdRep(Kiv_Obj *srcPtr, Kiv_Obj *copyPtr) {
    auto *srcRep = static_cast<EnsembleCmdRep *>(srcPtr->intRep.twoPtrValue.ptr1);
    auto *repPtr = static_cast<EnsembleCmdRep *>(Kiv_Alloc(sizeof(EnsembleCmdRep)));
    *repPtr = *srcRep;
    repPtr->fullSubcmdName = CopyString(srcRep->fullSubcmdName);
    copyPtr->intRep.twoPtrValue.ptr1 = repPtr;
    copyPtr->objType = srcPtr->objType;
}

// Not registered: the form only ever comes from a lookup.
const Kiv_ObjType ensembleCmdType = {
    "ensembleCommand", FreeEnsembleCmdRep, DupEnsembleCmdRep, nullptr, nullptr
};

// Replaces whatever internal form the word had with the resolution just made. The string must
// exist before that, since ensembleCmdType has no function to regenerate it from the cached form.
void CacheSubcommand(EnsembleConfig *ensemblePtr, Kiv_Obj *wordPtr, const char *fullName) {
    // The word keeps its string; only its internal form changes.
    Kiv_GetString(wordPtr);
    // The record takes the epoch the table was built with, not the namespace's current counter,
    // because EnsembleNRCmd compares it with that same field.
    auto *repPtr = static_cast<EnsembleCmdRep *>(Kiv_Alloc(sizeof(EnsembleCmdRep)));
    repPtr->nsPtr = ensemblePtr->nsPtr;
    repPtr->epoch = ensemblePtr->epoch;
    repPtr->token = ensemblePtr->token;
    repPtr->fullSubcmdName = CopyString(fullName);
    KivFreeIntRep(wordPtr);
    wordPtr->intRep.twoPtrValue.ptr1 = repPtr;
    wordPtr->intRep.twoPtrValue.ptr2 = nullptr;
    wordPtr->objType = &ensembleCmdType;
}

// ------------------------------------------------------------------------
// Configuration records
// ------------------------------------------------------------------------

void ClearSubcommandTable(EnsembleConfig *ensemblePtr) {
    // Without this test a config whose table was not yet built would have an uninitialised hash
    // table walked and deleted. It also makes a second call harmless.
    if (!ensemblePtr->tableBuilt) {
        return;
    }
    Kiv_HashSearch search;
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&ensemblePtr->subcommandTable, &search);
            hPtr != nullptr; hPtr = Kiv_NextHashEntry(&search)) {
        // Gives back the reference AddSubcommand took for this entry.
        Kiv_DecrRefCount(static_cast<Kiv_Obj *>(Kiv_GetHashValue(hPtr)));
    }
    Kiv_DeleteHashTable(&ensemblePtr->subcommandTable);
    // The names were keys of the table and went with it, so just the pointer array remains to be
    // freed.
    Kiv_Free(ensemblePtr->subcommandArrayPtr);
    ensemblePtr->subcommandArrayPtr = nullptr;
    ensemblePtr->numSubcommands = 0;
    ensemblePtr->tableBuilt = false;
}

// Replaces one counted setting. The new value is counted before the old one is released, because
// both may be the same object, which would otherwise drop to zero and be freed while still wanted.
// A null value clears the slot.
void SetSetting(Kiv_Obj **slotPtr, Kiv_Obj *valuePtr) {
    if (valuePtr != nullptr) {
        Kiv_IncrRefCount(valuePtr);
    }
    if (*slotPtr != nullptr) {
        Kiv_DecrRefCount(*slotPtr);
    }
    *slotPtr = valuePtr;
}

// Frees just the block: DeleteEnsembleConfig has already released the table and the settings by
// the time this runs.
void FreeEnsembleConfig(char *blockPtr) {
    auto *ensemblePtr = reinterpret_cast<EnsembleConfig *>(blockPtr);
    Kiv_Free(ensemblePtr);
}

// Takes the config off its namespace's chain. The linked flag lets it be called twice, which
// happens when KivDeleteNamespaceEnsembles unlinks a config and the command's delete callback then
// does so again.
void UnlinkEnsemble(EnsembleConfig *ensemblePtr) {
    if (!ensemblePtr->linked) {
        return;
    }
    // Walks the links rather than the records, so removing the head of the chain needs no separate
    // case.
    EnsembleConfig **linkPtr = &ensemblePtr->nsPtr->ensembleList;
    while (*linkPtr != nullptr && *linkPtr != ensemblePtr) {
        linkPtr = &(*linkPtr)->next;
    }
    if (*linkPtr == ensemblePtr) {
        *linkPtr = ensemblePtr->next;
    }
    ensemblePtr->next = nullptr;
    ensemblePtr->linked = false;
}

// The delete callback of an ensemble command.
void DeleteEnsembleConfig(Kiv_ClientData clientData) {
    auto *ensemblePtr = static_cast<EnsembleConfig *>(clientData);
    UnlinkEnsemble(ensemblePtr);
    // The flag is what a dispatch still in progress sees: CallUnknownHandler tests it after the
    // handler returns, and EnsembleNRCmd refuses to run a dead ensemble.
    ensemblePtr->flags |= ENSEMBLE_DEAD;
    ensemblePtr->token = nullptr;
    ClearSubcommandTable(ensemblePtr);
    SetSetting(&ensemblePtr->subcmdList, nullptr);
    SetSetting(&ensemblePtr->subcommandDict, nullptr);
    SetSetting(&ensemblePtr->unknownHandler, nullptr);
    SetSetting(&ensemblePtr->parameterList, nullptr);
    ensemblePtr->numParameters = 0;
    // The block itself stays until the last Kiv_Preserve on it is released, so an unknown handler
    // may delete the ensemble that is calling it.
    Kiv_EventuallyFree(ensemblePtr, FreeEnsembleConfig);
}

// The one-element prefix naming nsPtr's command name.
Kiv_Obj *QualifiedTarget(Namespace *nsPtr, const char *name) {
    // In namespace ::foo the name bar gives the list {::foo::bar}. The global namespace gets no
    // added separator, as its own qualified name serves as one. The returned list has no reference
    // yet.
    Kiv_Obj *nameObj = Kiv_NewStringObj(nsPtr->qualifiedName, -1);
    if (nsPtr != nsPtr->interp->globalNs) {
        Kiv_AppendToObj(nameObj, "::", 2);
    }
    Kiv_AppendToObj(nameObj, name, -1);
    return Kiv_NewListObj(1, &nameObj);
}

// Enters one name with its prefix list and takes a reference for the table. The first entry for a
// name wins.
void AddSubcommand(EnsembleConfig *ensemblePtr, const char *name, Kiv_Obj *fix) {
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&ensemblePtr->subcommandTable, name, &isNew);
    if (!isNew) {
        // Counting up and down again frees a prefix list that was made just for this call, while
        // one owned by the mapping dictionary survives unchanged.
        Kiv_IncrRefCount(fix);
        Kiv_DecrRefCount(fix);
        return;
    }
    Kiv_IncrRefCount(fix);
    Kiv_SetHashValue(hPtr, fix);
}

// One matching pattern is enough. A namespace without export patterns matches nothing, which
// leaves an ensemble that relies on exports with an empty table.
bool MatchesExport(Namespace *nsPtr, const char *name) {
    for (int i = 0; i < nsPtr->exportCount; i++) {
        if (KivNsPatternMatch(name, nsPtr->exportPatterns[i])) {
            return true;
        }
    }
    return false;
}

// Builds the subcommand table and the sorted name array from the
// settings (or the namespace's exports).
void BuildEnsembleConfig(EnsembleConfig *ensemblePtr) {
    // Names come from the explicit list if there is one, else from the mapping's keys, else from
    // the exported commands. Null interpreters are passed below because the setters have already
    // checked that the values parse.
    ClearSubcommandTable(ensemblePtr);
    Kiv_InitHashTable(&ensemblePtr->subcommandTable, KIV_STRING_KEYS);
    ensemblePtr->tableBuilt = true;
    Namespace *nsPtr = ensemblePtr->nsPtr;

    if (ensemblePtr->subcmdList != nullptr) {
        int subc;
        Kiv_Obj **subv;
        Kiv_ListObjGetElements(nullptr, ensemblePtr->subcmdList, &subc, &subv);
        for (int i = 0; i < subc; i++) {
            const char *name = Kiv_GetString(subv[i]);
            // A name listed twice is skipped before a target is made for it.
            if (Kiv_FindHashEntry(&ensemblePtr->subcommandTable, name) != nullptr) {
                continue;
            }
            Kiv_Obj *target = nullptr;
            // With both settings present the list chooses the names and the mapping supplies
            // targets. For the list {a b}, a mapping of just a to ::x::a and the namespace ::foo,
            // a runs ::x::a and b falls back to ::foo::b.
            if (ensemblePtr->subcommandDict != nullptr) {
                Kiv_DictObjGet(nullptr, ensemblePtr->subcommandDict, subv[i], &target);
            }
            AddSubcommand(ensemblePtr, name, target != nullptr ? target : QualifiedTarget(nsPtr, name));
        }
    } else if (ensemblePtr->subcommandDict != nullptr) {
        Kiv_DictSearch search;
        Kiv_Obj *keyPtr, *valuePtr;
        int done;
        Kiv_DictObjFirst(nullptr, ensemblePtr->subcommandDict, &search, &keyPtr, &valuePtr, &done);
        while (!done) {
            AddSubcommand(ensemblePtr, Kiv_GetString(keyPtr), valuePtr);
            Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
        }
        Kiv_DictObjDone(&search);
    } else {
        Kiv_HashSearch search;
        for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&nsPtr->commands, &search);
                hPtr != nullptr; hPtr = Kiv_NextHashEntry(&search)) {
            auto *cmdPtr = static_cast<Command *>(Kiv_GetHashValue(hPtr));
            // A command being deleted can still be in the namespace's table, and must not be
            // offered as a subcommand.
            if (cmdPtr->flags & CMD_IS_DELETED) {
                continue;
            }
            const char *name = static_cast<const char *>(Kiv_GetHashKey(&nsPtr->commands, hPtr));
            if (MatchesExport(nsPtr, name)) {
                AddSubcommand(ensemblePtr, name, QualifiedTarget(nsPtr, name));
            }
        }
    }

    int count = ensemblePtr->subcommandTable.entryCount;
    // Room for at least one pointer is requested, so an ensemble without subcommands does not ask
    // for a block of zero bytes.
    ensemblePtr->subcommandArrayPtr = static_cast<char **>(
            Kiv_Alloc(static_cast<unsigned>((count > 0 ? count : 1) * sizeof(char *))));
    int i = 0;
    Kiv_HashSearch search;
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&ensemblePtr->subcommandTable, &search);
            hPtr != nullptr; hPtr = Kiv_NextHashEntry(&search)) {
        // Borrowed key pointers: they hold because nothing is added to or removed from the table
        // between here and ClearSubcommandTable.
        ensemblePtr->subcommandArrayPtr[i++] = static_cast<char *>(
                Kiv_GetHashKey(&ensemblePtr->subcommandTable, hPtr));
    }
    // The hash table yields names in no useful order. Sorting puts names with a common beginning
    // next to each other, which the prefix search depends on, and orders the names in error
    // messages.
    std::sort(ensemblePtr->subcommandArrayPtr, ensemblePtr->subcommandArrayPtr + count,
            [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    ensemblePtr->numSubcommands = count;
    // Stamped last, from the counter as it stands now; a later increment of exportEpoch makes this
    // table stale.
    ensemblePtr->epoch = nsPtr->exportEpoch;
}

// A setting changed: the table is rebuilt and cached subcommand words go
// stale on the next call.
void SettingsChanged(EnsembleConfig *ensemblePtr) {
    // The counter belongs to the namespace, so changing one ensemble also makes the others in that
    // namespace rebuild their tables on their next call.
    ensemblePtr->nsPtr->exportEpoch++;
    // Calls compiled against the old table are stale.
    if (ensemblePtr->flags & ENSEMBLE_COMPILE) {
        ensemblePtr->nsPtr->interp->compiledCodeEpoch++;
    }
}

// Turns a command token into its config, or returns null for a null token or some other kind of
// command. A null interp suppresses the message. Import links are not followed here;
// Kiv_FindEnsemble does that.
EnsembleConfig *GetEnsemble(Kiv_Interp *interp, Kiv_Command token) {
    auto *cmdPtr = reinterpret_cast<Command *>(token);
    if (cmdPtr == nullptr || !KivIsEnsembleCmdProc(cmdPtr->objProc)) {
        if (interp != nullptr) {
            KivSetError(interp, {"command is not an ensemble"},
                    {"KIV", "ENSEMBLE", "NOT_ENSEMBLE"});
        }
        return nullptr;
    }
    return static_cast<EnsembleConfig *>(cmdPtr->objData);
}

// ------------------------------------------------------------------------
// Dispatch
// ------------------------------------------------------------------------

int EnsembleObjCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]);
int EnsembleNRCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]);

// Releases the rewritten word list; clears the rewrite record when this
// dispatch started it.
int EnsembleDispatchDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    // data[0] is the rewritten word list, which had to outlive the implementing command because
    // that command's objv pointed into it. data[1] is non-null just for the dispatch that started
    // the rewrite record; nested ones must leave the record to it.
    Kiv_DecrRefCount(static_cast<Kiv_Obj *>(data[0]));
    if (data[1] != nullptr) {
        KivResetRewriteEnsemble(interp, 1);
    }
    return result;
}

// Named codes return a literal, others the number written into the caller's buffer, so the buffer
// must live as long as the returned pointer is used.
const char *CodeName(int code, char *buffer) {
    switch (code) {
    case KIV_RETURN: return "return";
    case KIV_BREAK: return "break";
    case KIV_CONTINUE: return "continue";
    default:
        KivFormatInt(buffer, code);
        return buffer;
    }
}

// Runs the unknown-subcommand handler once.  KIV_OK with *prefixObjPtr set
// (one reference) gives the prefix to use; KIV_OK with it null means look
// the word up again; KIV_ERROR is final.
int CallUnknownHandler(Kiv_Interp *interp, EnsembleConfig *ensemblePtr, int objc,
        Kiv_Obj *const objv[], Kiv_Obj **prefixObjPtr) {
    *prefixObjPtr = nullptr;
    // The call is the handler's words, the ensemble's full name, then the caller's words after the
    // ensemble name. With the handler {::h x}, calling foo bar 1 on ensemble ::foo evaluates ::h x
    // ::foo bar 1.
    int handlerc;
    Kiv_Obj **handlerv;
    Kiv_ListObjGetElements(nullptr, ensemblePtr->unknownHandler, &handlerc, &handlerv);
    Kiv_Obj *cmdObj = Kiv_NewListObj(handlerc, handlerv);
    Kiv_Obj *ensObj = Kiv_NewObj();
    Kiv_GetCommandFullName(interp, ensemblePtr->token, ensObj);
    Kiv_ListObjAppendElement(nullptr, cmdObj, ensObj);
    for (int i = 1; i < objc; i++) {
        Kiv_ListObjAppendElement(nullptr, cmdObj, objv[i]);
    }
    // The handler can change the unknownHandler setting while it runs, so the command words need a
    // reference of their own. The list is also quoted in the error trace afterwards.
    Kiv_IncrRefCount(cmdObj);
    int paramc;
    Kiv_Obj **paramv;
    // The element array is fetched after the last append, since appending may move it.
    Kiv_ListObjGetElements(nullptr, cmdObj, &paramc, &paramv);

    // The handler is an ordinary command evaluation, which starts a fresh
    // rewrite record; the one describing this dispatch comes back after.
    Interp *iPtr = KivInterp(interp);
    auto savedRewrite = iPtr->ensembleWordsConsumed;
    // The handler may delete this ensemble. Preserving the block keeps its flags readable after
    // the evaluation.
    Kiv_Preserve(ensemblePtr);
    int result = Kiv_EvalObjv(interp, paramc, paramv, 0);
    iPtr->ensembleWordsConsumed = savedRewrite;
    // Must be read before Kiv_Release, which may free the block.
    bool deleted = (ensemblePtr->flags & ENSEMBLE_DEAD) != 0;
    Kiv_Release(ensemblePtr);

    auto appendHandlerLine = [&]() {
        Kiv_AddErrorInfo(interp, "\n    result of ensemble unknown subcommand handler: ");
        Kiv_AppendObjToErrorInfo(interp, cmdObj);
    };
    // The handler's own error message is kept and just gains a trace line.
    if (result == KIV_ERROR) {
        Kiv_AddErrorInfo(interp, "\n    (ensemble unknown subcommand handler)");
        Kiv_DecrRefCount(cmdObj);
        return KIV_ERROR;
    }
    // A handler that ends with break, continue, return or another code has given no usable prefix,
    // so this becomes an error naming the code, such as "break" or the plain number.
    if (result != KIV_OK) {
        char buffer[24];
        KivSetError(interp, {"unknown subcommand handler returned bad code: ",
                CodeName(result, buffer)}, {"KIV", "ENSEMBLE", "UNKNOWN_RESULT"});
        appendHandlerLine();
        Kiv_DecrRefCount(cmdObj);
        return KIV_ERROR;
    }
    // Deletion has released the table and the settings, so there is nothing left to look the word
    // up in again. Even a non-empty prefix is refused in this case.
    if (deleted) {
        KivSetError(interp, {"unknown subcommand handler deleted its ensemble"},
                {"KIV", "ENSEMBLE", "UNKNOWN_DELETED"});
        appendHandlerLine();
        Kiv_DecrRefCount(cmdObj);
        return KIV_ERROR;
    }
    Kiv_DecrRefCount(cmdObj);
    // The handler's result is read as a command prefix. An empty list asks for a second lookup,
    // which helps when the handler has just added the subcommand.
    Kiv_Obj *resultObj = Kiv_GetObjResult(interp);
    int prefixc;
    if (Kiv_ListObjLength(interp, resultObj, &prefixc) != KIV_OK) {
        Kiv_AddErrorInfo(interp, "\n    while parsing result of ensemble unknown subcommand handler");
        return KIV_ERROR;
    }
    if (prefixc > 0) {
        *prefixObjPtr = resultObj;
        // This reference must be taken before Kiv_ResetResult, which lets go of the interpreter's
        // hold on the same object. The caller releases it once the words are copied.
        Kiv_IncrRefCount(resultObj);
    }
    Kiv_ResetResult(interp);
    return KIV_OK;
}

// Looks the subcommand word up in the (current) table: exactly, then as a
// unique prefix.  Returns the prefix (no new reference) or null;
// *ambiguousPtr tells a word that matched several names.
Kiv_Obj *LookupSubcommand(EnsembleConfig *ensemblePtr, Kiv_Obj *subObj, bool *ambiguousPtr) {
    *ambiguousPtr = false;
    // The table must be current when this is called, as it is neither checked nor rebuilt here. A
    // word that resolves, exactly or by prefix, also has the result cached on it.
    const char *subcmdName = Kiv_GetString(subObj);
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&ensemblePtr->subcommandTable, subcmdName);
    const char *fullName = subcmdName;
    // The empty word is kept out of prefix matching because it begins every name, and would select
    // the subcommand of an ensemble that has just one. An exact entry with an empty name is still
    // found above.
    if (hPtr == nullptr && (ensemblePtr->flags & KIV_ENSEMBLE_PREFIX) && *subcmdName != '\0') {
        std::string_view word(subcmdName, static_cast<size_t>(subObj->length));
        char **first = ensemblePtr->subcommandArrayPtr;
        char **last = first + ensemblePtr->numSubcommands;
        // Names that start with the word are contiguous from the first
        // name not sorting before it.
        char **pos = std::lower_bound(first, last, subcmdName,
                [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
        // The bounds test comes first because the search can end at last, where there is no name
        // to read.
        auto startsWith = [&](char **p) {
            return p < last && std::string_view(*p).substr(0, word.size()) == word;
        };
        // With the names delete, describe and list, the word des stops at describe, and list after
        // it does not match, so describe is chosen. The word de stops at delete and describe
        // matches too, so it is ambiguous.
        if (startsWith(pos)) {
            if (startsWith(pos + 1)) {
                *ambiguousPtr = true;
                return nullptr;
            }
            fullName = *pos;
            // The array holds the table's own keys, so a miss here means the two have gone out of
            // step, and continuing would dispatch from corrupt data.
            hPtr = Kiv_FindHashEntry(&ensemblePtr->subcommandTable, fullName);
            if (hPtr == nullptr) {
                KivPanicNoReturn("full name %s not found in supposedly synchronized hash", fullName);
            }
        }
    }
    if (hPtr == nullptr) {
        return nullptr;
    }
    auto *fix = static_cast<Kiv_Obj *>(Kiv_GetHashValue(hPtr));
    // The full name is stored rather than the abbreviation, so a later hit needs one exact hash
    // lookup. Failed and ambiguous words are not cached and are searched again each time.
    CacheSubcommand(ensemblePtr, subObj, fullName);
    return fix;
}

// Builds one message for both unknown and ambiguous words and leaves it as the interpreter's
// error, with the word as the last element of the error code.
void UnknownSubcommandError(Kiv_Interp *interp, EnsembleConfig *ensemblePtr, Kiv_Obj *subObj) {
    const char *word = Kiv_GetString(subObj);
    Kiv_Obj *msgPtr;
    // With no names to suggest, the usual "must be" list would be empty, so the message speaks of
    // the namespace's exports instead.
    if (ensemblePtr->numSubcommands == 0) {
        msgPtr = Kiv_NewStringObj("unknown subcommand \"", -1);
        Kiv_AppendStringsToObj(msgPtr, word, "\": namespace ", ensemblePtr->nsPtr->qualifiedName,
                " does not export any commands", nullptr);
    } else {
        msgPtr = Kiv_NewStringObj("unknown", -1);
        if (ensemblePtr->flags & KIV_ENSEMBLE_PREFIX) {
            Kiv_AppendToObj(msgPtr, " or ambiguous", -1);
        }
        Kiv_AppendStringsToObj(msgPtr, " subcommand \"", word, "\": must be ", nullptr);
        int n = ensemblePtr->numSubcommands;
        char **names = ensemblePtr->subcommandArrayPtr;
        // One name stands alone. Otherwise each name but the last is followed by a comma, so a, b
        // and c read "a, b, or c" and two names read "a, or b".
        if (n == 1) {
            Kiv_AppendToObj(msgPtr, names[0], -1);
        } else {
            for (int i = 0; i < n - 1; i++) {
                Kiv_AppendStringsToObj(msgPtr, names[i], ", ", nullptr);
            }
            Kiv_AppendStringsToObj(msgPtr, "or ", names[n - 1], nullptr);
        }
    }
    KivSetError(interp, msgPtr, {"KIV", "LOOKUP", "SUBCOMMAND", word});
}

// Finds the prefix list for the subcommand word, builds a new word list from it and hands that
// over for evaluation. The implementing command is scheduled rather than called to completion, so
// cleanup is left to EnsembleDispatchDone.
int EnsembleNRCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    auto *ensemblePtr = static_cast<EnsembleConfig *>(clientData);
    int numParams = ensemblePtr->numParameters;

    // A call needs the ensemble name, the parameters and the subcommand: at least 2 words without
    // parameters, 3 with one.
    if (objc < numParams + 2) {
        Kiv_Obj *usage = Kiv_NewObj();
        Kiv_IncrRefCount(usage);
        // The parameters come before the subcommand in a call, so the usage text shows them there
        // too. With the parameter list x it reads "x subcommand ?arg ...?".
        if (ensemblePtr->parameterList != nullptr) {
            Kiv_AppendObjToObj(usage, ensemblePtr->parameterList);
            Kiv_AppendToObj(usage, " ", 1);
        }
        Kiv_AppendToObj(usage, "subcommand ?arg ...?", -1);
        Kiv_WrongNumArgs(interp, 1, objv, Kiv_GetString(usage));
        Kiv_DecrRefCount(usage);
        return KIV_ERROR;
    }
    // The config can be reached after its command or namespace began to go away. In an interpreter
    // that is itself being deleted the error is returned without a message.
    if ((ensemblePtr->flags & ENSEMBLE_DEAD) || (ensemblePtr->nsPtr->nsFlags & NS_DYING)) {
        if (!(iPtr->interpFlags & KIV_INTERP_DELETED)) {
            KivSetError(interp, {"ensemble activated for deleted namespace"},
                    {"KIV", "ENSEMBLE", "DEAD"});
        }
        return KIV_ERROR;
    }

    // Parameters stand between the ensemble name and the subcommand. With one parameter, foo p bar
    // 1 has its subcommand at objv[2].
    Kiv_Obj *subObj = objv[1 + numParams];
    Kiv_Obj *prefixObj = nullptr;
    // The shortcut is tried just when the table is current. A stale table leaves prefixObj null,
    // and the loop below rebuilds it and resolves the word afresh.
    if (ensemblePtr->tableBuilt && ensemblePtr->epoch == ensemblePtr->nsPtr->exportEpoch
            && subObj->objType == &ensembleCmdType) {
        auto *repPtr = static_cast<EnsembleCmdRep *>(subObj->intRep.twoPtrValue.ptr1);
        // The epoch alone is not enough: two ensembles in one namespace share its counter, so the
        // token tells them apart, and the namespace keeps equal counts in different namespaces
        // from being confused.
        if (repPtr->epoch == ensemblePtr->epoch && repPtr->token == ensemblePtr->token
                && repPtr->nsPtr == ensemblePtr->nsPtr) {
            Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&ensemblePtr->subcommandTable,
                    repPtr->fullSubcmdName);
            if (hPtr != nullptr) {
                prefixObj = static_cast<Kiv_Obj *>(Kiv_GetHashValue(hPtr));
            }
        }
    }
    Kiv_Obj *ownedPrefix = nullptr;   // a prefix from the unknown handler
    if (prefixObj == nullptr) {
        // Limits the loop to two passes: a lookup, one call of the handler, and one more lookup. A
        // handler that keeps returning an empty list therefore cannot loop forever.
        bool handlerCalled = false;
        for (;;) {
            // This check sits inside the loop because the handler may have changed the settings or
            // the exports, and the second lookup has to see that.
            if (!ensemblePtr->tableBuilt || ensemblePtr->epoch != ensemblePtr->nsPtr->exportEpoch) {
                BuildEnsembleConfig(ensemblePtr);
            }
            bool ambiguous;
            prefixObj = LookupSubcommand(ensemblePtr, subObj, &ambiguous);
            if (prefixObj != nullptr || handlerCalled || ensemblePtr->unknownHandler == nullptr) {
                break;
            }
            handlerCalled = true;
            if (CallUnknownHandler(interp, ensemblePtr, objc, objv, &ownedPrefix) != KIV_OK) {
                return KIV_ERROR;
            }
            // A prefix supplied by the handler is used for this call alone. It enters neither the
            // table nor the word's cache, so the same word calls the handler again next time.
            if (ownedPrefix != nullptr) {
                prefixObj = ownedPrefix;
                break;
            }
            if (ensemblePtr->flags & ENSEMBLE_DEAD) {
                break;
            }
        }
        if (prefixObj == nullptr) {
            UnknownSubcommandError(interp, ensemblePtr, subObj);
            return KIV_ERROR;
        }
    }

    // The new words: the prefix, the parameters, the words after the
    // subcommand.
    int prefixc;
    Kiv_Obj **prefixv;
    // With the prefix {::m a}, one parameter and the call foo p bar 1 2, the new words are ::m a p
    // 1 2. They go into a fresh list, so the prefix in the table is not altered.
    Kiv_ListObjGetElements(nullptr, prefixObj, &prefixc, &prefixv);
    Kiv_Obj *copyObj = Kiv_NewListObj(prefixc, prefixv);
    for (int i = 1; i <= numParams; i++) {
        Kiv_ListObjAppendElement(nullptr, copyObj, objv[i]);
    }
    // Starts after the ensemble name (index 0), the parameters and the subcommand. With one
    // parameter the first word copied here is objv[3].
    for (int i = numParams + 2; i < objc; i++) {
        Kiv_ListObjAppendElement(nullptr, copyObj, objv[i]);
    }
    // This reference lasts until EnsembleDispatchDone drops it, after the implementing command has
    // finished.
    Kiv_IncrRefCount(copyObj);
    // The handler's prefix can go only after the copy is made, because prefixv points into it.
    if (ownedPrefix != nullptr) {
        Kiv_DecrRefCount(ownedPrefix);
    }
    // Removed are the ensemble name, the parameters and the subcommand; inserted are the prefix
    // and the parameters again. With one parameter and the prefix {::m a} that is 3 removed and 3
    // inserted.
    int isRoot = KivInitRewriteEnsemble(interp, numParams + 2, numParams + prefixc, objv);
    // Queued before the evaluation below so that it runs once that evaluation is complete, also
    // when it ends in an error. The 1 marks the dispatch that started the rewrite record.
    KivNRAddCallback(interp, EnsembleDispatchDone, copyObj,
            isRoot ? reinterpret_cast<Kiv_ClientData>(1) : nullptr, nullptr, nullptr);
    KivSkipTailcall(interp);
    int newc;
    Kiv_Obj **newv;
    Kiv_ListObjGetElements(nullptr, copyObj, &newc, &newv);
    return KivNREvalObjv(interp, newc, newv, KIV_EVAL_INVOKE, nullptr);
}

// The entry point for callers that want a plain call with a finished result; it runs EnsembleNRCmd
// through to its end. Its address is also how KivIsEnsembleCmdProc recognises an ensemble.
int EnsembleObjCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, EnsembleNRCmd, clientData, objc, objv);
}

}  // namespace

// ------------------------------------------------------------------------
// The rewrite record
// ------------------------------------------------------------------------

extern "C" int KivInitRewriteEnsemble(Kiv_Interp *interp, int numRemoved, int numInserted,
        Kiv_Obj *const *objv) {
    Interp *iPtr = KivInterp(interp);
    auto &rec = iPtr->ensembleWordsConsumed;
    // A null sourceObjs means no rewrite is in progress. The first dispatch records the caller's
    // words and returns 1, which makes it responsible for clearing the record. The word array is
    // kept by pointer, so it must stay valid until then.
    if (rec.sourceObjs == nullptr) {
        rec.sourceObjs = objv;
        rec.numRemovedObjs = numRemoved;
        rec.numInsertedObjs = numInserted;
        return 1;
    }
    // The current words start with the record's inserted words and go on
    // with the caller's words after the removed ones.  Consuming numRemoved
    // of them either stays within the inserted words or eats into the
    // caller's.
    int inserted = rec.numInsertedObjs;
    // Say 2 words were replaced by 3, and a nested ensemble now turns 2 of those into 1. It stays
    // within the inserted words: 3 - 2 + 1 = 2 are inserted, and still 2 of the caller's words are
    // removed.
    if (numRemoved <= inserted) {
        rec.numInsertedObjs = inserted - numRemoved + numInserted;
    } else {
        // Say 2 words were replaced by 1, and a nested ensemble takes 2 words and inserts 1. One
        // of the two comes from the caller, so 2 + (2 - 1) = 3 are now removed and 1 is inserted.
        rec.numRemovedObjs += numRemoved - inserted;
        rec.numInsertedObjs = numInserted;
    }
    return 0;
}

// Does nothing for a nested dispatch, because the record still describes the outermost call until
// that one ends.
extern "C" void KivResetRewriteEnsemble(Kiv_Interp *interp, int isRootEnsemble) {
    if (isRootEnsemble) {
        Interp *iPtr = KivInterp(interp);
        iPtr->ensembleWordsConsumed.sourceObjs = nullptr;
        iPtr->ensembleWordsConsumed.numRemovedObjs = 0;
        iPtr->ensembleWordsConsumed.numInsertedObjs = 0;
    }
}

// The same reset in the form of an evaluation callback. It hands the result code on unchanged.
extern "C" int KivClearRootEnsemble(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    KIV_UNUSED(data);
    KivResetRewriteEnsemble(interp, 1);
    return result;
}

// Returns null for a word that does not carry a cached resolution. The string belongs to the
// word's internal form and is lost when that form changes. It is the name the word last resolved
// to, with no check against the current table.
extern "C" const char *KivEnsembleSubcommandName(Kiv_Obj *objPtr) {
    if (objPtr->objType != &ensembleCmdType) {
        return nullptr;
    }
    return static_cast<EnsembleCmdRep *>(objPtr->intRep.twoPtrValue.ptr1)->fullSubcmdName;
}

extern "C" void KivDeleteNamespaceEnsembles(Kiv_Interp *interp, Namespace *nsPtr) {
    while (nsPtr->ensembleList != nullptr) {
        EnsembleConfig *headPtr = nsPtr->ensembleList;
        // Off the list first, so that the loop advances even when the
        // command is already on its way out.
        UnlinkEnsemble(headPtr);
        // Deleting the command runs DeleteEnsembleConfig, which releases the settings and finds
        // the config already unlinked. A null token means that callback has run before.
        if (headPtr->token != nullptr) {
            Kiv_DeleteCommandFromToken(interp, headPtr->token);
        }
    }
}

extern "C" int KivIsEnsembleCmdProc(Kiv_ObjCmdProc *proc) {
    return proc == EnsembleObjCmd;
}

// ------------------------------------------------------------------------
// The public calls
// ------------------------------------------------------------------------

extern "C" Kiv_Command Kiv_CreateEnsemble(Kiv_Interp *interp, const char *name,
        Kiv_Namespace *namespacePtr, int flags) {
    Interp *iPtr = KivInterp(interp);
    auto *nsPtr = reinterpret_cast<Namespace *>(namespacePtr);
    // A null namespace argument stands for the current namespace.
    if (nsPtr == nullptr) {
        nsPtr = KivGetCurrentNs(iPtr);
    }
    Kiv_DString buffer;
    Kiv_DStringInit(&buffer);
    // A relative name is placed in the ensemble's namespace: bar with ::foo creates ::foo::bar,
    // while ::bar is taken as it is.
    if (!(name[0] == ':' && name[1] == ':')) {
        Kiv_DStringAppend(&buffer, nsPtr->qualifiedName, -1);
        if (nsPtr != nsPtr->interp->globalNs) {
            Kiv_DStringAppend(&buffer, "::", 2);
        }
    }
    Kiv_DStringAppend(&buffer, name, -1);

    auto *ensemblePtr = static_cast<EnsembleConfig *>(Kiv_Alloc(sizeof(EnsembleConfig)));
    // The zeroed state is relied on elsewhere: no table built, not linked, and every setting null.
    std::memset(static_cast<void *>(ensemblePtr), 0, sizeof(EnsembleConfig));
    ensemblePtr->nsPtr = nsPtr;
    // A caller must not be able to set the dead flag, as dispatch would then refuse every call.
    ensemblePtr->flags = flags & ~ENSEMBLE_DEAD;
    Kiv_Command token = Kiv_NRCreateCommand(interp, Kiv_DStringValue(&buffer), EnsembleObjCmd,
            EnsembleNRCmd, ensemblePtr, DeleteEnsembleConfig);
    Kiv_DStringFree(&buffer);
    // No command took over the config, and it was not yet on the namespace's chain, so it is freed
    // directly.
    if (token == nullptr) {
        Kiv_Free(ensemblePtr);
        return nullptr;
    }
    // The token exists only after the command has been created, so it is filled in and the config
    // linked at this point.
    ensemblePtr->token = token;
    ensemblePtr->next = nsPtr->ensembleList;
    ensemblePtr->linked = true;
    nsPtr->ensembleList = ensemblePtr;
    // Raising the epoch also covers words cached for an earlier ensemble of this namespace whose
    // token happened to have the same address: their recorded epoch is older, so they cannot
    // match.
    SettingsChanged(ensemblePtr);
    return token;
}

// Tests the command itself and does not follow imports, unlike Kiv_FindEnsemble.
extern "C" int Kiv_IsEnsemble(Kiv_Command token) {
    auto *cmdPtr = reinterpret_cast<Command *>(token);
    return cmdPtr != nullptr && KivIsEnsembleCmdProc(cmdPtr->objProc);
}

// Resolves a name to an ensemble's token. Messages are set here just when KIV_LEAVE_ERR_MSG is
// given, so a caller can use it as a quiet test.
extern "C" Kiv_Command Kiv_FindEnsemble(Kiv_Interp *interp, Kiv_Obj *cmdNameObj, int flags) {
    auto *cmdPtr = reinterpret_cast<Command *>(Kiv_GetCommandFromObj(interp, cmdNameObj));
    if (cmdPtr == nullptr) {
        if (flags & KIV_LEAVE_ERR_MSG) {
            const char *name = Kiv_GetString(cmdNameObj);
            KivSetError(interp, {"unknown command \"", name, "\""},
                    {"KIV", "LOOKUP", "COMMAND", name});
        }
        return nullptr;
    }
    if (!KivIsEnsembleCmdProc(cmdPtr->objProc)) {
        // An imported ensemble is an ensemble too.
        cmdPtr = KivGetOriginalCommand(cmdPtr);
        // For an import, the token returned is that of the original command, so settings read or
        // changed through it are those of the original ensemble.
        if (cmdPtr == nullptr || !KivIsEnsembleCmdProc(cmdPtr->objProc)) {
            if (flags & KIV_LEAVE_ERR_MSG) {
                const char *name = Kiv_GetString(cmdNameObj);
                KivSetError(interp, {"\"", name, "\" is not an ensemble command"},
                        {"KIV", "LOOKUP", "ENSEMBLE", name});
            }
            return nullptr;
        }
    }
    return reinterpret_cast<Kiv_Command>(cmdPtr);
}

// The value is checked before anything is replaced, so a failure leaves the old setting in force.
// Null removes the list. An empty list is stored as it is and yields no subcommands; ListSetting
// turns it into null for the script commands.
extern "C" int Kiv_SetEnsembleSubcommandList(Kiv_Interp *interp, Kiv_Command token,
        Kiv_Obj *subcmdList) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    int length;
    if (subcmdList != nullptr && Kiv_ListObjLength(interp, subcmdList, &length) != KIV_OK) {
        return KIV_ERROR;
    }
    SetSetting(&ensemblePtr->subcmdList, subcmdList);
    SettingsChanged(ensemblePtr);
    return KIV_OK;
}

extern "C" int Kiv_SetEnsembleParameterList(Kiv_Interp *interp, Kiv_Command token,
        Kiv_Obj *paramList) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    int length = 0;
    if (paramList != nullptr && Kiv_ListObjLength(interp, paramList, &length) != KIV_OK) {
        return KIV_ERROR;
    }
    // An empty list and null both mean that the subcommand directly follows the ensemble name, so
    // they are stored alike.
    if (length == 0) {
        paramList = nullptr;
    }
    SetSetting(&ensemblePtr->parameterList, paramList);
    // Length is 0 here when the list was dropped, which keeps the count in step with the setting.
    ensemblePtr->numParameters = length;
    SettingsChanged(ensemblePtr);
    return KIV_OK;
}

extern "C" int Kiv_SetEnsembleMappingDict(Kiv_Interp *interp, Kiv_Command token,
        Kiv_Obj *mapDict) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    // Every target is checked before the mapping is stored, so one bad entry leaves the previous
    // mapping untouched.
    if (mapDict != nullptr) {
        int size;
        if (Kiv_DictObjSize(interp, mapDict, &size) != KIV_OK) {
            return KIV_ERROR;
        }
        Kiv_DictSearch search;
        Kiv_Obj *keyPtr, *valuePtr;
        int done;
        Kiv_DictObjFirst(nullptr, mapDict, &search, &keyPtr, &valuePtr, &done);
        for (; !done; Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
            Kiv_Obj *cmdObj;
            if (Kiv_ListObjIndex(interp, valuePtr, 0, &cmdObj) != KIV_OK) {
                // An iteration left early must be closed explicitly, as on the other exit paths of
                // this loop.
                Kiv_DictObjDone(&search);
                return KIV_ERROR;
            }
            // An empty target list has no first word. It is read as an empty string, which fails
            // the check for a leading :: and is reported like a relative name.
            const char *cmd = (cmdObj != nullptr) ? Kiv_GetString(cmdObj) : "";
            if (!(cmd[0] == ':' && cmd[1] == ':')) {
                KivSetError(interp, {"ensemble target is not a fully-qualified command"},
                        {"KIV", "ENSEMBLE", "UNQUALIFIED_TARGET"});
                Kiv_DictObjDone(&search);
                return KIV_ERROR;
            }
        }
        Kiv_DictObjDone(&search);
        // An empty mapping counts as none, so the names come from the subcommand list or the
        // exports instead of leaving the ensemble empty.
        if (size == 0) {
            mapDict = nullptr;
        }
    }
    SetSetting(&ensemblePtr->subcommandDict, mapDict);
    SettingsChanged(ensemblePtr);
    return KIV_OK;
}

extern "C" int Kiv_SetEnsembleUnknownHandler(Kiv_Interp *interp, Kiv_Command token,
        Kiv_Obj *unknownList) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    int length = 0;
    if (unknownList != nullptr && Kiv_ListObjLength(interp, unknownList, &length) != KIV_OK) {
        return KIV_ERROR;
    }
    // An empty list removes the handler, after which unknown words go straight to the error.
    SetSetting(&ensemblePtr->unknownHandler, length > 0 ? unknownList : nullptr);
    SettingsChanged(ensemblePtr);
    return KIV_OK;
}

extern "C" int Kiv_SetEnsembleFlags(Kiv_Interp *interp, Kiv_Command token, int flags) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    // The differing bits, leaving out the dead flag. The next line keeps that flag as it was, so a
    // caller can neither revive nor kill an ensemble through here.
    int changed = (ensemblePtr->flags ^ flags) & ~ENSEMBLE_DEAD;
    ensemblePtr->flags = (ensemblePtr->flags & ENSEMBLE_DEAD) | (flags & ~ENSEMBLE_DEAD);
    if (changed & ENSEMBLE_COMPILE) {
        // Bytecode compiled with (or without) the inline form is stale.
        reinterpret_cast<Command *>(token)->compileProc =
                (flags & ENSEMBLE_COMPILE) ? KivCompileEnsemble : nullptr;
        // Needed in particular when inlining is switched off: SettingsChanged raises this counter
        // only while ENSEMBLE_COMPILE is set, and by now it is cleared.
        KivInterp(interp)->compiledCodeEpoch++;
    }
    SettingsChanged(ensemblePtr);
    return KIV_OK;
}

// The getters for the object settings hand out the stored pointer without adding a reference, and
// null when the setting is absent. A caller that keeps the value across a settings change needs
// its own reference.
extern "C" int Kiv_GetEnsembleSubcommandList(Kiv_Interp *interp, Kiv_Command token,
        Kiv_Obj **subcmdListPtr) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    *subcmdListPtr = ensemblePtr->subcmdList;
    return KIV_OK;
}

extern "C" int Kiv_GetEnsembleParameterList(Kiv_Interp *interp, Kiv_Command token,
        Kiv_Obj **paramListPtr) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    *paramListPtr = ensemblePtr->parameterList;
    return KIV_OK;
}

extern "C" int Kiv_GetEnsembleMappingDict(Kiv_Interp *interp, Kiv_Command token,
        Kiv_Obj **mapDictPtr) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    *mapDictPtr = ensemblePtr->subcommandDict;
    return KIV_OK;
}

extern "C" int Kiv_GetEnsembleUnknownHandler(Kiv_Interp *interp, Kiv_Command token,
        Kiv_Obj **unknownListPtr) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    *unknownListPtr = ensemblePtr->unknownHandler;
    return KIV_OK;
}

// The word includes internal bits such as ENSEMBLE_COMPILE. A caller changing one flag should
// start from this value, since Kiv_SetEnsembleFlags replaces all the others too.
extern "C" int Kiv_GetEnsembleFlags(Kiv_Interp *interp, Kiv_Command token, int *flagsPtr) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    *flagsPtr = ensemblePtr->flags;
    return KIV_OK;
}

extern "C" int Kiv_GetEnsembleNamespace(Kiv_Interp *interp, Kiv_Command token,
        Kiv_Namespace **namespacePtrPtr) {
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    if (ensemblePtr == nullptr) {
        return KIV_ERROR;
    }
    *namespacePtrPtr = reinterpret_cast<Kiv_Namespace *>(ensemblePtr->nsPtr);
    return KIV_OK;
}

// ------------------------------------------------------------------------
// Built-in ensembles
// ------------------------------------------------------------------------

extern "C" Kiv_Command KivMakeEnsemble(Kiv_Interp *interp, const char *name,
        const EnsembleImplMap map[]) {
    Interp *iPtr = KivInterp(interp);
    int nameParts;
    Kiv_Obj **nameVec;
    Kiv_Obj *nameObj = Kiv_NewStringObj(name, -1);
    Kiv_IncrRefCount(nameObj);
    // The name is a list of words. A malformed or empty one is a mistake in the built-in tables,
    // not user input, so it ends in a panic.
    if (Kiv_ListObjGetElements(nullptr, nameObj, &nameParts, &nameVec) != KIV_OK || nameParts < 1) {
        KivPanicNoReturn("invalid ensemble name '%s'", name);
    }

    // The implementing namespace: ::kiv::word1::word2...
    Kiv_DString buffer;
    Kiv_DStringInit(&buffer);
    // The name string gives ::kiv::string and the two words a b give ::kiv::a::b. A name that
    // already starts with :: is not placed under ::kiv.
    if (!(name[0] == ':' && name[1] == ':')) {
        Kiv_DStringAppend(&buffer, "::kiv", -1);
    }
    for (int i = 0; i < nameParts; i++) {
        const char *part = Kiv_GetString(nameVec[i]);
        if (!(part[0] == ':' && part[1] == ':')) {
            Kiv_DStringAppend(&buffer, "::", 2);
        }
        Kiv_DStringAppend(&buffer, part, -1);
    }
    // The namespace may exist already, for instance when a nested ensemble was made before its
    // parent, so it is looked up before it is created.
    auto *nsPtr = reinterpret_cast<Namespace *>(Kiv_FindNamespace(interp,
            Kiv_DStringValue(&buffer), nullptr, 0));
    if (nsPtr == nullptr) {
        nsPtr = reinterpret_cast<Namespace *>(Kiv_CreateNamespace(interp,
                Kiv_DStringValue(&buffer), nullptr, nullptr));
        if (nsPtr == nullptr) {
            KivPanicNoReturn("unable to find or create %s namespace!", Kiv_DStringValue(&buffer));
        }
    }

    // A one-word name is a global command; a longer one lives in the
    // parent ensemble's namespace under its last word.
    Kiv_Command token;
    if (nameParts == 1) {
        const char *cmdName = Kiv_GetString(nameVec[0]);
        Kiv_DString cmdBuffer;
        Kiv_DStringInit(&cmdBuffer);
        if (!(cmdName[0] == ':' && cmdName[1] == ':')) {
            Kiv_DStringAppend(&cmdBuffer, "::", 2);
        }
        Kiv_DStringAppend(&cmdBuffer, cmdName, -1);
        token = Kiv_CreateEnsemble(interp, Kiv_DStringValue(&cmdBuffer),
                reinterpret_cast<Kiv_Namespace *>(nsPtr), KIV_ENSEMBLE_PREFIX);
        Kiv_DStringFree(&cmdBuffer);
    } else {
        // For the name a b this creates the command b in ::kiv::a, that is ::kiv::a::b. That is
        // the target the parent ensemble a gives to its own row named b.
        token = Kiv_CreateEnsemble(interp, Kiv_GetString(nameVec[nameParts - 1]),
                reinterpret_cast<Kiv_Namespace *>(nsPtr->parent), KIV_ENSEMBLE_PREFIX);
    }

    Kiv_Obj *mapDict = Kiv_NewDictObj();
    Kiv_IncrRefCount(mapDict);
    // Remembered so that each round of the loop can cut the buffer back to the namespace name
    // before adding the next subcommand.
    size_t nsLength = static_cast<size_t>(Kiv_DStringLength(&buffer));
    for (int i = 0; map[i].name != nullptr; i++) {
        Kiv_DStringSetLength(&buffer, static_cast<int>(nsLength));
        Kiv_DStringAppend(&buffer, "::", 2);
        Kiv_DStringAppend(&buffer, map[i].name, -1);
        Kiv_Obj *fromObj = Kiv_NewStringObj(map[i].name, -1);
        Kiv_Obj *toObj = Kiv_NewStringObj(Kiv_DStringValue(&buffer), -1);
        Kiv_Obj *targetObj = Kiv_NewListObj(1, &toObj);
        // The mapping entry is made before the tests below, so a row without procedures still has
        // a target. The command behind it can then come from elsewhere, such as a nested ensemble
        // of that name.
        Kiv_DictObjPut(nullptr, mapDict, fromObj, targetObj);
        if (map[i].proc == nullptr && map[i].nreProc == nullptr) {
            continue;
        }
        bool hide = map[i].unsafe && (iPtr->interpFlags & KIV_INTERP_SAFE);
        // A hidden subcommand stays callable by the parent under
        // "kiv:<ensemble>:<subcommand>"; hiding arrives with child
        // interpreters, until then the unsafe row is simply not created.
        if (hide) {
            continue;
        }
        Kiv_Command cmd = (map[i].nreProc != nullptr)
                ? Kiv_NRCreateCommand(interp, Kiv_DStringValue(&buffer), map[i].proc,
                        map[i].nreProc, map[i].clientData, nullptr)
                : Kiv_CreateObjCommand(interp, Kiv_DStringValue(&buffer), map[i].proc,
                        map[i].clientData, nullptr);
        // Assigned on the command record itself because the create calls take no compile
        // procedure. A null entry leaves the command without an inline form.
        reinterpret_cast<Command *>(cmd)->compileProc = map[i].compileProc;
    }
    Kiv_SetEnsembleMappingDict(interp, token, mapDict);
    // The ensemble holds its own reference by now, so the one taken while filling the dictionary
    // is given back.
    Kiv_DecrRefCount(mapDict);
    Kiv_DStringFree(&buffer);
    Kiv_DecrRefCount(nameObj);
    // Calls to built-in ensembles are compiled inline.
    EnsembleConfig *ensemblePtr = GetEnsemble(nullptr, token);
    // Set after the mapping, so the changes made while building did not raise compiledCodeEpoch.
    // From here on SettingsChanged raises it for this ensemble.
    ensemblePtr->flags |= ENSEMBLE_COMPILE;
    reinterpret_cast<Command *>(token)->compileProc = KivCompileEnsemble;
    return token;
}

// ------------------------------------------------------------------------
// namespace ensemble
// ------------------------------------------------------------------------

namespace {

// Makes the map's targets absolute (relative first words are prefixed with
// the current namespace).  Returns a new dictionary (no reference) or null
// with a message.
Kiv_Obj *QualifyMap(Kiv_Interp *interp, Namespace *nsPtr, Kiv_Obj *mapObj) {
    int size;
    if (Kiv_DictObjSize(interp, mapObj, &size) != KIV_OK) {
        return nullptr;
    }
    // Targets are written to a new dictionary, so the value the caller passed in stays as it was
    // even when a later entry is refused.
    Kiv_Obj *patchedDict = Kiv_NewDictObj();
    Kiv_DictSearch search;
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    Kiv_DictObjFirst(nullptr, mapObj, &search, &keyPtr, &valuePtr, &done);
    for (; !done; Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
        int listc;
        Kiv_Obj **listv;
        if (Kiv_ListObjGetElements(interp, valuePtr, &listc, &listv) != KIV_OK) {
            Kiv_DictObjDone(&search);
            // Counting up and down frees the dictionary, which has had no reference so far.
            // Returning alone would leak it.
            Kiv_IncrRefCount(patchedDict);
            Kiv_DecrRefCount(patchedDict);
            return nullptr;
        }
        // A target needs at least the command word, since the dispatcher evaluates its words as
        // the start of a command.
        if (listc < 1) {
            KivSetError(interp, {"ensemble subcommand implementations must be non-empty lists"},
                    {"KIV", "ENSEMBLE", "EMPTY_TARGET"});
            Kiv_DictObjDone(&search);
            Kiv_IncrRefCount(patchedDict);
            Kiv_DecrRefCount(patchedDict);
            return nullptr;
        }
        const char *cmd = Kiv_GetString(listv[0]);
        if (cmd[0] == ':' && cmd[1] == ':') {
            Kiv_DictObjPut(nullptr, patchedDict, keyPtr, valuePtr);
        } else {
            // In namespace ::foo the target {bar x} becomes {::foo::bar x}. The list is copied
            // first because the original may be shared with other values.
            Kiv_Obj *newList = Kiv_NewListObj(listc, listv);
            Kiv_Obj *newCmd = Kiv_NewStringObj(nsPtr->qualifiedName, -1);
            if (nsPtr != nsPtr->interp->globalNs) {
                Kiv_AppendToObj(newCmd, "::", 2);
            }
            Kiv_AppendObjToObj(newCmd, listv[0]);
            Kiv_ListObjReplace(nullptr, newList, 0, 1, 1, &newCmd);
            Kiv_DictObjPut(nullptr, patchedDict, keyPtr, newList);
        }
    }
    Kiv_DictObjDone(&search);
    return patchedDict;
}

// A list setting: an empty list means none.  Returns KIV_ERROR for a
// value that is not a list.
int ListSetting(Kiv_Interp *interp, Kiv_Obj *valueObj, Kiv_Obj **resultPtr) {
    // The value handed back is the argument itself, without a new reference. On an error
    // *resultPtr keeps what it had.
    int length;
    if (Kiv_ListObjLength(interp, valueObj, &length) != KIV_OK) {
        return KIV_ERROR;
    }
    *resultPtr = (length > 0) ? valueObj : nullptr;
    return KIV_OK;
}

int EnsembleCreate(Kiv_Interp *interp, Namespace *nsPtr, int objc, Kiv_Obj *const objv[]) {
    static const char *const createOptions[] = {
        "-command", "-map", "-parameters", "-prefixes", "-subcommands", "-unknown", nullptr
    };
    enum { CRT_CMD, CRT_MAP, CRT_PARAM, CRT_PREFIX, CRT_SUBCMDS, CRT_UNKNOWN };

    // The words create and the one before it are followed by option and value pairs, so a complete
    // call has an even count.
    if (objc & 1) {
        Kiv_WrongNumArgs(interp, 2, objv, "?option value ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *nameObj = nullptr;
    Kiv_Obj *subcmdObj = nullptr, *mapObj = nullptr, *paramObj = nullptr, *unknownObj = nullptr;
    int permitPrefix = 1;
    int result = KIV_ERROR;
    // An option given twice takes its last value. No command exists yet, so an error in any option
    // leaves nothing behind.
    for (int i = 2; i < objc; i += 2) {
        int index;
        if (Kiv_GetIndexFromObj(interp, objv[i], createOptions, "option", 0, &index) != KIV_OK) {
            goto done;
        }
        switch (index) {
        case CRT_CMD:
            nameObj = objv[i + 1];
            break;
        case CRT_SUBCMDS:
            if (ListSetting(interp, objv[i + 1], &subcmdObj) != KIV_OK) {
                goto done;
            }
            break;
        case CRT_PARAM:
            if (ListSetting(interp, objv[i + 1], &paramObj) != KIV_OK) {
                goto done;
            }
            break;
        case CRT_UNKNOWN:
            if (ListSetting(interp, objv[i + 1], &unknownObj) != KIV_OK) {
                goto done;
            }
            break;
        case CRT_PREFIX:
            if (Kiv_GetBooleanFromObj(interp, objv[i + 1], &permitPrefix) != KIV_OK) {
                goto done;
            }
            break;
        case CRT_MAP: {
            Kiv_Obj *patched = QualifyMap(interp, nsPtr, objv[i + 1]);
            if (patched == nullptr) {
                goto done;
            }
            Kiv_IncrRefCount(patched);
            // Unlike the other values, which are borrowed from objv, the map is a new object owned
            // here. A repeated -map must release the earlier one.
            if (mapObj != nullptr) {
                Kiv_DecrRefCount(mapObj);
            }
            mapObj = patched;
            break;
        }
        default:
            KivPanicNoReturn("unexpected ensemble command");
        }
    }
    {
        // Without -command the ensemble gets the name of the current namespace. The enclosing
        // braces keep the goto statements above from jumping over these initialisations, which C++
        // does not allow.
        Kiv_Command token = Kiv_CreateEnsemble(interp,
                nameObj != nullptr ? Kiv_GetString(nameObj) : nsPtr->qualifiedName,
                reinterpret_cast<Kiv_Namespace *>(nsPtr),
                permitPrefix ? KIV_ENSEMBLE_PREFIX : 0);
        if (token == nullptr) {
            goto done;
        }
        // The list values were checked and the map targets made absolute while the options were
        // read, so the setters are called here without testing their results.
        Kiv_SetEnsembleSubcommandList(interp, token, subcmdObj);
        Kiv_SetEnsembleMappingDict(interp, token, mapObj);
        Kiv_SetEnsembleUnknownHandler(interp, token, unknownObj);
        Kiv_SetEnsembleParameterList(interp, token, paramObj);
        Kiv_Obj *fullName = Kiv_NewObj();
        Kiv_GetCommandFullName(interp, token, fullName);
        Kiv_SetObjResult(interp, fullName);
        result = KIV_OK;
    }
done:
    // Reached on success and failure alike. After success the ensemble holds its own reference to
    // a non-empty map.
    if (mapObj != nullptr) {
        Kiv_DecrRefCount(mapObj);
    }
    return result;
}

// The result may be a stored setting or a brand-new empty object without a reference, so it has to
// go to something that takes one, such as a list or the interpreter's result.
Kiv_Obj *SettingOrEmpty(Kiv_Obj *valuePtr) {
    return valuePtr != nullptr ? valuePtr : Kiv_NewObj();
}

int EnsembleConfigure(Kiv_Interp *interp, Namespace *nsPtr, int objc, Kiv_Obj *const objv[]) {
    static const char *const configOptions[] = {
        "-map", "-namespace", "-parameters", "-prefixes", "-subcommands", "-unknown", nullptr
    };
    enum { CONF_MAP, CONF_NAMESPACE, CONF_PARAM, CONF_PREFIX, CONF_SUBCMDS, CONF_UNKNOWN };

    // Three words ask for all options and four for one. Setting takes pairs after the first three
    // words, so 5, 7 and so on; 6 is refused.
    if (objc < 3 || (objc != 4 && !(objc & 1))) {
        Kiv_WrongNumArgs(interp, 2, objv, "cmdname ?-option value ...? ?arg ...?");
        return KIV_ERROR;
    }
    Kiv_Command token = Kiv_FindEnsemble(interp, objv[2], KIV_LEAVE_ERR_MSG);
    if (token == nullptr) {
        return KIV_ERROR;
    }
    EnsembleConfig *ensemblePtr = GetEnsemble(interp, token);
    // Reads one option by its position in configOptions. The enumeration must keep the order of
    // that array, because both queries below pass array positions.
    auto value = [&](int index) -> Kiv_Obj * {
        switch (index) {
        case CONF_MAP: return SettingOrEmpty(ensemblePtr->subcommandDict);
        case CONF_NAMESPACE: return Kiv_NewStringObj(ensemblePtr->nsPtr->qualifiedName, -1);
        case CONF_PARAM: return SettingOrEmpty(ensemblePtr->parameterList);
        case CONF_PREFIX: return Kiv_NewBooleanObj((ensemblePtr->flags & KIV_ENSEMBLE_PREFIX) != 0);
        case CONF_SUBCMDS: return SettingOrEmpty(ensemblePtr->subcmdList);
        case CONF_UNKNOWN: return SettingOrEmpty(ensemblePtr->unknownHandler);
        default: KivPanicNoReturn("unexpected ensemble command");
        }
    };

    if (objc == 3) {
        Kiv_Obj *resultObj = Kiv_NewListObj(0, nullptr);
        for (int i = 0; configOptions[i] != nullptr; i++) {
            // Options and values alternate in the result, so it can be read as a dictionary.
            Kiv_ListObjAppendElement(nullptr, resultObj, Kiv_NewStringObj(configOptions[i], -1));
            Kiv_ListObjAppendElement(nullptr, resultObj, value(i));
        }
        Kiv_SetObjResult(interp, resultObj);
        return KIV_OK;
    }
    if (objc == 4) {
        int index;
        if (Kiv_GetIndexFromObj(interp, objv[3], configOptions, "option", 0, &index) != KIV_OK) {
            return KIV_ERROR;
        }
        Kiv_SetObjResult(interp, value(index));
        return KIV_OK;
    }

    // Check every option and value first, then apply them together.
    Kiv_Obj *subcmdObj = ensemblePtr->subcmdList;
    // Each variable starts with the current setting, so an option that is not mentioned is written
    // back unchanged.
    Kiv_Obj *mapObj = ensemblePtr->subcommandDict;
    Kiv_Obj *paramObj = ensemblePtr->parameterList;
    Kiv_Obj *unknownObj = ensemblePtr->unknownHandler;
    int permitPrefix = (ensemblePtr->flags & KIV_ENSEMBLE_PREFIX) != 0;
    Kiv_Obj *patchedMap = nullptr;
    int result = KIV_ERROR;
    for (int i = 3; i < objc; i += 2) {
        int index;
        if (Kiv_GetIndexFromObj(interp, objv[i], configOptions, "option", 0, &index) != KIV_OK) {
            goto done;
        }
        switch (index) {
        case CONF_SUBCMDS:
            if (ListSetting(interp, objv[i + 1], &subcmdObj) != KIV_OK) {
                goto done;
            }
            break;
        case CONF_PARAM:
            if (ListSetting(interp, objv[i + 1], &paramObj) != KIV_OK) {
                goto done;
            }
            break;
        case CONF_UNKNOWN:
            if (ListSetting(interp, objv[i + 1], &unknownObj) != KIV_OK) {
                goto done;
            }
            break;
        case CONF_PREFIX:
            if (Kiv_GetBooleanFromObj(interp, objv[i + 1], &permitPrefix) != KIV_OK) {
                goto done;
            }
            break;
        case CONF_MAP: {
            int size;
            if (Kiv_DictObjSize(interp, objv[i + 1], &size) != KIV_OK) {
                goto done;
            }
            Kiv_Obj *patched = nullptr;
            // An empty map means removing the mapping, so it becomes null directly instead of
            // passing through QualifyMap.
            if (size > 0) {
                // Relative targets are completed with the namespace that is current during this
                // call, which need not be the ensemble's own.
                patched = QualifyMap(interp, nsPtr, objv[i + 1]);
                if (patched == nullptr) {
                    goto done;
                }
                Kiv_IncrRefCount(patched);
            }
            // A second -map replaces the first, whose reference must be dropped. mapObj borrows
            // from patchedMap and is updated along with it.
            if (patchedMap != nullptr) {
                Kiv_DecrRefCount(patchedMap);
            }
            patchedMap = patched;
            mapObj = patched;
            break;
        }
        // The option exists for queries alone. Since nothing has been applied yet, options given
        // before it have no effect either.
        case CONF_NAMESPACE:
            KivSetError(interp, {"option -namespace is read-only"},
                    {"KIV", "ENSEMBLE", "READ_ONLY"});
            goto done;
        default:
            KivPanicNoReturn("unexpected ensemble command");
        }
    }
    // The old settings may be the very values given back: hold them while
    // they are replaced.
    for (Kiv_Obj *objPtr : {subcmdObj, mapObj, paramObj, unknownObj}) {
        if (objPtr != nullptr) {
            Kiv_IncrRefCount(objPtr);
        }
    }
    Kiv_SetEnsembleSubcommandList(interp, token, subcmdObj);
    Kiv_SetEnsembleMappingDict(interp, token, mapObj);
    Kiv_SetEnsembleParameterList(interp, token, paramObj);
    Kiv_SetEnsembleUnknownHandler(interp, token, unknownObj);
    // The flags are taken from the config and only the prefix bit is altered, so ENSEMBLE_COMPILE
    // survives and built-in ensembles stay compiled inline.
    Kiv_SetEnsembleFlags(interp, token, permitPrefix
            ? (ensemblePtr->flags | KIV_ENSEMBLE_PREFIX) : (ensemblePtr->flags & ~KIV_ENSEMBLE_PREFIX));
    for (Kiv_Obj *objPtr : {subcmdObj, mapObj, paramObj, unknownObj}) {
        if (objPtr != nullptr) {
            Kiv_DecrRefCount(objPtr);
        }
    }
    Kiv_ResetResult(interp);
    result = KIV_OK;
done:
    // patchedMap has a separate reference from the temporary holds above, taken when the map was
    // made, so it is released on failure as well.
    if (patchedMap != nullptr) {
        Kiv_DecrRefCount(patchedMap);
    }
    return result;
}

}  // namespace

// Entry for the script-level command. It works out the current namespace once and passes it on, as
// create uses it for the new ensemble and both create and configure use it to complete relative
// map targets.
extern "C" int KivNamespaceEnsembleCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    static const char *const ensembleSubcommands[] = {"configure", "create", "exists", nullptr};
    enum { ENS_CONFIG, ENS_CREATE, ENS_EXISTS };

    Namespace *nsPtr = KivGetCurrentNs(KivInterp(interp));
    // An ensemble attached to a namespace that is going away could not be used, so the request is
    // refused. A deleted interpreter gets the error code without a message.
    if (nsPtr == nullptr || (nsPtr->nsFlags & NS_DYING)) {
        if (!Kiv_InterpDeleted(interp)) {
            KivSetError(interp, {"tried to manipulate ensemble of deleted namespace"},
                    {"KIV", "ENSEMBLE", "DEAD"});
        }
        return KIV_ERROR;
    }
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return KIV_ERROR;
    }
    int index;
    if (Kiv_GetIndexFromObj(interp, objv[1], ensembleSubcommands, "subcommand", 0, &index) != KIV_OK) {
        return KIV_ERROR;
    }
    switch (index) {
    case ENS_CREATE:
        return EnsembleCreate(interp, nsPtr, objc, objv);
    case ENS_EXISTS:
        if (objc != 3) {
            Kiv_WrongNumArgs(interp, 2, objv, "cmdname");
            return KIV_ERROR;
        }
        // Passing 0 for the flags asks for no message, because a missing command or one that is
        // not an ensemble is an ordinary false answer here. An imported ensemble counts as true.
        Kiv_SetObjResult(interp, Kiv_NewBooleanObj(Kiv_FindEnsemble(interp, objv[2], 0) != nullptr));
        return KIV_OK;
    case ENS_CONFIG:
        return EnsembleConfigure(interp, nsPtr, objc, objv);
    default:
        KivPanicNoReturn("unexpected ensemble command");
    }
}
