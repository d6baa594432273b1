// The array ensemble: array exists, get, set, names, size, unset,
// statistics, and the element searches (startsearch, nextelement,
// anymore, donesearch).

#include "kivInt.h"
#include "kivCompCmds.h"
#include "kivListInt.h"
#include "kivNsInt.h"
#include "kivVarInt.h"

#include <cstdio>
#include <cstdlib>

// ------------------------------------------------------------------------
// The array command
// ------------------------------------------------------------------------

namespace {

// Looks the array up without creating it and runs its array traces;
// *isArrayPtr tells whether the name is an array variable afterwards.
int LocateArray(Kiv_Interp *interp, Kiv_Obj *namePtr, Var **varPtrPtr, int *isArrayPtr) {
    Var *arrayPtr;
    Var *varPtr = KivObjLookupVarEx(interp, namePtr, nullptr, 0, nullptr, 0, 0, &arrayPtr);
    // Undefined variables qualify too, because an array trace can be set on a name before it has
    // any elements, and the trace may be what fills it. Scalars with a value skip the traces.
    if (varPtr != nullptr && (varPtr->varFlags & VAR_TRACED_ARRAY)
            && (KivIsVarArray(varPtr) || KivIsVarUndefined(varPtr))) {
        // The hold brackets the traces because a trace script may unset this very variable while
        // its record is still in use here.
        KivHoldVar(varPtr);
        int code = KivObjCallVarTraces(KivInterp(interp), arrayPtr, varPtr, namePtr, nullptr,
                KIV_LEAVE_ERR_MSG | KIV_NAMESPACE_ONLY | KIV_GLOBAL_ONLY | KIV_TRACE_ARRAY, 1, -1);
        KivReleaseVar(varPtr);
        if (code == KIV_ERROR) {
            return KIV_ERROR;
        }
        // The traces may have changed anything: look again.
        varPtr = KivObjLookupVarEx(interp, namePtr, nullptr, 0, nullptr, 0, 0, &arrayPtr);
    }
    // Either output may be null: array exists asks only for the flag, and array set passes neither
    // because it wants just the traces to run. A missing variable or a scalar is still KIV_OK, so
    // each caller decides whether a non-array is an error, an empty answer or zero.
    if (varPtrPtr != nullptr) {
        *varPtrPtr = varPtr;
    }
    if (isArrayPtr != nullptr) {
        *isArrayPtr = varPtr != nullptr && KivIsVarArray(varPtr);
    }
    return KIV_OK;
}

// Returns KIV_ERROR in all cases so that callers can return the call itself.
int NotArrayError(Kiv_Interp *interp, Kiv_Obj *namePtr) {
    const char *name = Kiv_GetString(namePtr);
    KivSetError(interp, {"\"", name, "\" isn't an array"}, {"KIV", "LOOKUP", "ARRAY", name});
    return KIV_ERROR;
}

// The search named by handleObj ("s-<id>-<arrayName>") of the array.
KivArraySearch *ParseSearchId(Kiv_Interp *interp, Var *varPtr, Kiv_Obj *varNamePtr, Kiv_Obj *handleObj) {
    Interp *iPtr = KivInterp(interp);
    const char *handle = Kiv_GetString(handleObj);
    const char *varName = Kiv_GetString(varNamePtr);
    // The tests run in order, so an empty handle or a lone "s" stops at its terminator and nothing
    // beyond it is read.
    if (handle[0] != 's' || handle[1] != '-') {
        KivSetError(interp, {"illegal search identifier \"", handle, "\""},
                {"KIV", "LOOKUP", "ARRAYSEARCH", handle});
        return nullptr;
    }
    char *end;
    unsigned long id = std::strtoul(handle + 2, &end, 10);
    // With "s-3-colours", id becomes 3 and end stops at the dash before "colours". The digit test
    // is needed besides the end checks because strtoul also accepts leading blanks and a sign,
    // which would let "s- 3-colours" or "s-+3-colours" through.
    if (end == handle + 2 || *end != '-' || !(handle[2] >= '0' && handle[2] <= '9')) {
        KivSetError(interp, {"illegal search identifier \"", handle, "\""},
                {"KIV", "LOOKUP", "ARRAYSEARCH", handle});
        return nullptr;
    }
    // The name is compared as text, not by variable. A search started as "a" is therefore refused
    // when it is continued as "::a", even if both names reach the same array.
    if (std::strcmp(end + 1, varName) != 0) {
        KivSetError(interp, {"search identifier \"", handle, "\" isn't for variable \"", varName,
                "\""}, {"KIV", "LOOKUP", "ARRAYSEARCH", handle});
        return nullptr;
    }
    // The searches of an array hang in a chain from iPtr->arraySearches, keyed by the address of
    // its Var. The flag marks variables that have an entry there, which spares the hash lookup for
    // the others.
    if (varPtr->varFlags & VAR_SEARCH_ACTIVE) {
        Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&iPtr->arraySearches, varPtr);
        for (auto *searchPtr = hPtr ? static_cast<KivArraySearch *>(Kiv_GetHashValue(hPtr)) : nullptr;
                searchPtr != nullptr; searchPtr = searchPtr->nextPtr) {
            if (static_cast<unsigned long>(searchPtr->id) == id) {
                return searchPtr;
            }
        }
    }
    KivSetError(interp, {"couldn't find search \"", handle, "\""},
            {"KIV", "LOOKUP", "ARRAYSEARCH", handle});
    return nullptr;
}

// Starts a search by taking a snapshot of the element names and linking a new record at the head
// of the array's chain. The result is the handle that ParseSearchId later takes apart.
int ArrayStartSearchCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "arrayName");
        return KIV_ERROR;
    }
    Var *varPtr;
    int isArr;
    if (LocateArray(interp, objv[1], &varPtr, &isArr) != KIV_OK) {
        return KIV_ERROR;
    }
    if (!isArr) {
        return NotArrayError(interp, objv[1]);
    }
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&iPtr->arraySearches, varPtr, &isNew);
    auto *searchPtr = static_cast<KivArraySearch *>(Kiv_Alloc(sizeof(KivArraySearch)));
    // The chain runs from the highest id to the lowest, so the head's id plus one is unique among
    // the live searches. With 3, 2, 1 in the chain, ending 2 makes the next id 4, while ending 3
    // makes the next one 3 again.
    if (isNew) {
        searchPtr->id = 1;
        searchPtr->nextPtr = nullptr;
        varPtr->varFlags |= VAR_SEARCH_ACTIVE;
    } else {
        auto *headPtr = static_cast<KivArraySearch *>(Kiv_GetHashValue(hPtr));
        searchPtr->id = headPtr->id + 1;
        searchPtr->nextPtr = headPtr;
    }
    searchPtr->varPtr = varPtr;
    // The search walks this list and not the table, so elements may come and go between calls
    // without upsetting a table walk. Names added later are not visited. Names without a value are
    // stored as well, since SkipToDefined judges them at the time of each step.
    searchPtr->names = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(searchPtr->names);
    Kiv_HashSearch walk;
    for (Var *elemPtr = KivFirstVar(varPtr->value.tablePtr, &walk); elemPtr != nullptr;
            elemPtr = KivNextVar(&walk)) {
        Kiv_ListObjAppendElement(nullptr, searchPtr->names, KivVarHashGetKey(elemPtr));
    }
    searchPtr->nextIndex = 0;
    Kiv_SetHashValue(hPtr, searchPtr);
    char idText[32];
    // The longest positive id has 10 digits, so the prefix takes at most 14 bytes with its
    // terminator. The array name, which has no such limit, is appended to the value and not to
    // this buffer.
    std::snprintf(idText, sizeof idText, "s-%d-", searchPtr->id);
    Kiv_Obj *resultPtr = Kiv_NewStringObj(idText, -1);
    Kiv_AppendObjToObj(resultPtr, objv[1]);
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

// Common part of anymore, nextelement and donesearch.
KivArraySearch *SearchOf(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], Var **varPtrPtr, int *codePtr) {
    *codePtr = KIV_ERROR;
    // The code is already KIV_ERROR at this point, so each early exit needs only to return null
    // with its message left in the interpreter. Callers test the pointer first and then return the
    // code.
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "arrayName searchId");
        return nullptr;
    }
    int isArr;
    if (LocateArray(interp, objv[1], varPtrPtr, &isArr) != KIV_OK) {
        return nullptr;
    }
    if (!isArr) {
        NotArrayError(interp, objv[1]);
        return nullptr;
    }
    // The isArr test above ensures that *varPtrPtr is not null, which ParseSearchId relies on when
    // it reads the variable's flags.
    KivArraySearch *searchPtr = ParseSearchId(interp, *varPtrPtr, objv[1], objv[2]);
    if (searchPtr != nullptr) {
        *codePtr = KIV_OK;
    }
    return searchPtr;
}

// Moves the search past names whose elements are gone or have no value;
// the name of the next element with a value, or null at the end.
Kiv_Obj *SkipToDefined(Var *arrayPtr, KivArraySearch *searchPtr) {
    int count;
    Kiv_Obj **names;
    Kiv_ListObjGetElements(nullptr, searchPtr->names, &count, &names);
    // The index stays on the name that is returned, so asking again gives the same answer until
    // the caller steps past it. With names a, b, c and b unset after a was delivered, the index
    // moves from 1 to 2 and c is returned. At the end it rests at count.
    for (; searchPtr->nextIndex < count; searchPtr->nextIndex++) {
        Var *elemPtr = KivVarHashFindVar(arrayPtr->value.tablePtr, names[searchPtr->nextIndex]);
        if (elemPtr != nullptr && !KivIsVarUndefined(elemPtr)) {
            return names[searchPtr->nextIndex];
        }
    }
    return nullptr;
}

// Asks without consuming: the index may move past vanished elements, but the element found is
// still the next one that nextelement delivers.
int ArrayAnyMoreCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Var *varPtr;
    int code;
    KivArraySearch *searchPtr = SearchOf(interp, objc, objv, &varPtr, &code);
    if (searchPtr == nullptr) {
        return code;
    }
    Kiv_SetObjResult(interp, Kiv_NewBooleanObj(SkipToDefined(varPtr, searchPtr) != nullptr));
    return KIV_OK;
}

int ArrayNextElementCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Var *varPtr;
    int code;
    KivArraySearch *searchPtr = SearchOf(interp, objc, objv, &varPtr, &code);
    if (searchPtr == nullptr) {
        return code;
    }
    Kiv_Obj *namePtr = SkipToDefined(varPtr, searchPtr);
    // At the end of the search the command still succeeds and sets no result. Only a delivered
    // name advances the index, so that the next call starts behind it.
    if (namePtr != nullptr) {
        searchPtr->nextIndex++;
        Kiv_SetObjResult(interp, namePtr);
    }
    return KIV_OK;
}

// Ends a search by unlinking its record from the array's chain and then freeing it. The hash entry
// and VAR_SEARCH_ACTIVE go away together with the last search.
int ArrayDoneSearchCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    Var *varPtr;
    int code;
    KivArraySearch *searchPtr = SearchOf(interp, objc, objv, &varPtr, &code);
    if (searchPtr == nullptr) {
        return code;
    }
    // No null check is needed, because SearchOf has just found the search through this same entry.
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&iPtr->arraySearches, varPtr);
    auto *headPtr = static_cast<KivArraySearch *>(Kiv_GetHashValue(hPtr));
    // The hash value points at the head, so removing the head means storing its successor there,
    // or dropping the entry when there is none. Freeing the record without this would leave the
    // table pointing at released memory.
    if (headPtr == searchPtr) {
        if (searchPtr->nextPtr == nullptr) {
            Kiv_DeleteHashEntry(hPtr);
            varPtr->varFlags &= ~VAR_SEARCH_ACTIVE;
        } else {
            Kiv_SetHashValue(hPtr, searchPtr->nextPtr);
        }
    } else {
        KivArraySearch *prevPtr = headPtr;
        // The loop has no end test because the search is known to be in this chain and is not its
        // head, so a predecessor exists.
        while (prevPtr->nextPtr != searchPtr) {
            prevPtr = prevPtr->nextPtr;
        }
        prevPtr->nextPtr = searchPtr->nextPtr;
    }
    KivFreeArraySearch(searchPtr);
    return KIV_OK;
}

int ArrayExistsCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "arrayName");
        return KIV_ERROR;
    }
    int isArr;
    // The array traces run before the answer is formed, so a trace that creates or removes the
    // array affects it. A missing variable gives 0, not an error.
    if (LocateArray(interp, objv[1], nullptr, &isArr) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewBooleanObj(isArr));
    return KIV_OK;
}

// Element names of an array with values, filtered by a glob pattern (a
// pattern without glob characters selects one element by lookup); each
// name carries a reference in the list.
Kiv_Obj *MatchingNames(Var *varPtr, Kiv_Obj *patternPtr, bool exact) {
    // The list is returned without a reference of its own. ArrayGetCmd and ArrayUnsetCmd take one
    // before they use it, and ArrayNamesCmd hands it straight to the interpreter result.
    Kiv_Obj *listPtr = Kiv_NewListObj(0, nullptr);
    const char *pattern = patternPtr ? Kiv_GetString(patternPtr) : nullptr;
    // A plain name such as "red" costs one lookup and no walk over the table. With exact set, a
    // pattern such as "a*" is also looked up literally and selects only the element of that name.
    if (pattern != nullptr && (exact || !KivHasGlobChars(pattern))) {
        Var *elemPtr = KivVarHashFindVar(varPtr->value.tablePtr, patternPtr);
        if (elemPtr != nullptr && !KivIsVarUndefined(elemPtr)) {
            Kiv_ListObjAppendElement(nullptr, listPtr, KivVarHashGetKey(elemPtr));
        }
        return listPtr;
    }
    Kiv_HashSearch search;
    for (Var *elemPtr = KivFirstVar(varPtr->value.tablePtr, &search); elemPtr != nullptr;
            elemPtr = KivNextVar(&search)) {
        // The table can hold elements that have no value, which must not show up as names.
        if (KivIsVarUndefined(elemPtr)) {
            continue;
        }
        Kiv_Obj *namePtr = KivVarHashGetKey(elemPtr);
        if (pattern == nullptr || KivNsPatternMatch(Kiv_GetString(namePtr), pattern)) {
            Kiv_ListObjAppendElement(nullptr, listPtr, namePtr);
        }
    }
    return listPtr;
}

// Collects the matching names first and then reads each element by name, because read traces may
// change the table in between. A name that is not an array gives success with no result set.
int ArrayGetCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2 && objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "arrayName ?pattern?");
        return KIV_ERROR;
    }
    Var *varPtr;
    int isArr;
    if (LocateArray(interp, objv[1], &varPtr, &isArr) != KIV_OK) {
        return KIV_ERROR;
    }
    if (!isArr) {
        return KIV_OK;
    }
    Kiv_Obj *namesPtr = MatchingNames(varPtr, (objc == 3) ? objv[2] : nullptr, false);
    // The names array points into this list, so the reference must last until the loop is done.
    Kiv_IncrRefCount(namesPtr);
    int count;
    Kiv_Obj **names;
    Kiv_ListObjGetElements(nullptr, namesPtr, &count, &names);
    Kiv_Obj *resultPtr = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(resultPtr);
    int code = KIV_OK;
    KivHoldVar(varPtr);
    for (int i = 0; i < count; i++) {
        Kiv_Obj *valuePtr = Kiv_ObjGetVar2(interp, objv[1], names[i], KIV_LEAVE_ERR_MSG);
        if (valuePtr == nullptr) {
            // A read trace unset the element (skip it) or did worse.
            if (KivIsVarArray(varPtr)) {
                // The variable is still an array, so only this element is left out and the
                // remaining names are tried.
                continue;
            }
            code = KIV_ERROR;
            break;
        }
        Kiv_ListObjAppendElement(nullptr, resultPtr, names[i]);
        Kiv_ListObjAppendElement(nullptr, resultPtr, valuePtr);
    }
    KivReleaseVar(varPtr);
    KivCleanupVar(varPtr, nullptr);
    // Pairs gathered before a failure are dropped, and the error message stays as the result. On
    // success, setting the list here also replaces any message left by a read that was skipped.
    if (code == KIV_OK) {
        Kiv_SetObjResult(interp, resultPtr);
    }
    Kiv_DecrRefCount(resultPtr);
    Kiv_DecrRefCount(namesPtr);
    return code;
}

int ArrayNamesCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    static const char *const options[] = {"-exact", "-glob", "-regexp", nullptr};
    enum { OPT_EXACT, OPT_GLOB, OPT_REGEXP };
    if (objc < 2 || objc > 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "arrayName ?mode? ?pattern?");
        return KIV_ERROR;
    }
    Var *varPtr;
    int isArr;
    if (LocateArray(interp, objv[1], &varPtr, &isArr) != KIV_OK) {
        return KIV_ERROR;
    }
    // The option strings and the enum must keep the same order, since the index found in the table
    // is compared with the enum values.
    int mode = OPT_GLOB;
    // A mode is recognised only when all four words are present. With three words the last is a
    // pattern, even if it reads "-exact". A bad mode is reported before the array test, so it
    // fails for missing arrays too.
    if (objc == 4 && Kiv_GetIndexFromObj(interp, objv[2], options, "option", 0, &mode) != KIV_OK) {
        return KIV_ERROR;
    }
    if (!isArr) {
        return KIV_OK;
    }
    if (mode == OPT_REGEXP) {
        KivSetError(interp, {"regular expression matching is not available"},
                {"KIV", "UNSUPPORTED", "REGEXP"});
        return KIV_ERROR;
    }
    // The pattern is the last word in both forms: objv[2] without a mode, objv[3] with one. With
    // two words there is none and all names are returned.
    Kiv_SetObjResult(interp, MatchingNames(varPtr, (objc > 2) ? objv[objc - 1] : nullptr,
            mode == OPT_EXACT));
    return KIV_OK;
}

// True when the name has the "a(b)" form that lookups split.
bool LooksLikeElement(Kiv_Obj *namePtr) {
    int length;
    const char *name = Kiv_GetStringFromObj(namePtr, &length);
    // "a(b)" passes, while ")" is too short and "a)" has no opening parenthesis.
    return length > 1 && name[length - 1] == ')'
            && std::memchr(name, '(', static_cast<size_t>(length)) != nullptr;
}

// Checks the list and the name before the variable is created, then writes the pairs in list
// order. An empty list takes a separate path that only makes sure the array exists.
int ArraySetCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "arrayName list");
        return KIV_ERROR;
    }
    Kiv_Obj *arrayNamePtr = objv[1];
    // Called only to run the array traces; the variable is looked up afresh further down, after
    // the traces have had their effect.
    if (LocateArray(interp, arrayNamePtr, nullptr, nullptr) != KIV_OK) {
        return KIV_ERROR;
    }
    int elemLen;
    Kiv_Obj **elemPtrs;
    if (Kiv_ListObjGetElements(interp, objv[2], &elemLen, &elemPtrs) != KIV_OK) {
        return KIV_ERROR;
    }
    // An odd count such as {a 1 b} is refused as a whole, before the first pair is stored.
    if (elemLen & 1) {
        KivSetError(interp, {"list must have an even number of elements"},
                {"KIV", "ARGUMENT", "FORMAT"});
        return KIV_ERROR;
    }
    // An element reference is refused before the lookup, which would
    // otherwise create its array.
    if (LooksLikeElement(arrayNamePtr)) {
        KivVarErrMsg(interp, arrayNamePtr, nullptr, "set", kivMsgNeedArray, -1,
                {"KIV", "LOOKUP", "VARNAME", Kiv_GetString(arrayNamePtr)});
        return KIV_ERROR;
    }
    Var *arrayPtr;
    // Unlike the lookup in LocateArray, this one may create the variable, so the failure paths
    // below have to clean up one that is left undefined.
    Var *varPtr = KivObjLookupVarEx(interp, arrayNamePtr, nullptr, KIV_LEAVE_ERR_MSG, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return KIV_ERROR;
    }
    if (elemLen > 0) {
        // A copy of the list keeps the elements alive whatever the traces do.
        Kiv_Obj *copyPtr = KivListObjCopy(nullptr, objv[2]);
        Kiv_IncrRefCount(copyPtr);
        // The pointers fetched earlier belong to objv[2], so they are fetched again from the copy
        // that the reference protects.
        Kiv_ListObjGetElements(nullptr, copyPtr, &elemLen, &elemPtrs);
        int code = KIV_OK;
        KivHoldVar(varPtr);
        // For {a 1 b 2} the rounds are i = 0, which sets a to 1, and i = 2, which sets b to 2. The
        // first failure stops the loop, and pairs already written stay in the array.
        for (int i = 0; i < elemLen; i += 2) {
            Var *elemVarPtr = KivLookupArrayElement(interp, arrayNamePtr, elemPtrs[i],
                    KIV_LEAVE_ERR_MSG, "set", 1, 1, varPtr, -1);
            if (elemVarPtr == nullptr || KivPtrSetVar(interp, elemVarPtr, varPtr, arrayNamePtr,
                    elemPtrs[i], elemPtrs[i + 1], KIV_LEAVE_ERR_MSG, -1) == nullptr) {
                code = KIV_ERROR;
                break;
            }
        }
        KivReleaseVar(varPtr);
        KivCleanupVar(varPtr, arrayPtr);
        Kiv_DecrRefCount(copyPtr);
        return code;
    }
    // With an empty list an existing array keeps its elements; array set never clears.
    if (KivIsVarArray(varPtr)) {
        return KIV_OK;
    }
    // An array can be made only from an undefined variable that is not itself an element. The
    // spelling test above does not catch all elements, because a plain name may be linked to one.
    if ((varPtr->varFlags & VAR_ARRAY_ELEMENT) || !KivIsVarUndefined(varPtr)) {
        KivVarErrMsg(interp, arrayNamePtr, nullptr, "array set", kivMsgNeedArray, -1,
                {"KIV", "WRITE", "ARRAY"});
        if (KivIsVarUndefined(varPtr)) {
            KivCleanupVar(varPtr, arrayPtr);
        }
        return KIV_ERROR;
    }
    if (KivVarIsDead(varPtr)) {
        KivVarErrMsg(interp, arrayNamePtr, nullptr, "array set", kivMsgDanglingVar, -1,
                {"KIV", "LOOKUP", "VARNAME", Kiv_GetString(arrayNamePtr)});
        return KIV_ERROR;
    }
    auto *tablePtr = static_cast<VarHashTable *>(Kiv_Alloc(sizeof(VarHashTable)));
    KivInitVarHashTable(tablePtr, KivVarNamespace(varPtr));
    // The flag and the table pointer belong together: code that sees an array goes straight to
    // value.tablePtr, so the table is initialised before either is set.
    varPtr->varFlags |= VAR_ARRAY;
    varPtr->value.tablePtr = tablePtr;
    return KIV_OK;
}

int ArraySizeCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "arrayName");
        return KIV_ERROR;
    }
    Var *varPtr;
    int isArr;
    if (LocateArray(interp, objv[1], &varPtr, &isArr) != KIV_OK) {
        return KIV_ERROR;
    }
    // Counted by walking, since the table's own entry count would include elements without a
    // value. A missing variable or a scalar has size 0.
    int size = 0;
    if (isArr) {
        Kiv_HashSearch search;
        for (Var *elemPtr = KivFirstVar(varPtr->value.tablePtr, &search); elemPtr != nullptr;
                elemPtr = KivNextVar(&search)) {
            if (!KivIsVarUndefined(elemPtr)) {
                size++;
            }
        }
    }
    Kiv_SetObjResult(interp, Kiv_NewIntObj(size));
    return KIV_OK;
}

int ArrayStatsCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "arrayName");
        return KIV_ERROR;
    }
    Var *varPtr;
    int isArr;
    if (LocateArray(interp, objv[1], &varPtr, &isArr) != KIV_OK) {
        return KIV_ERROR;
    }
    if (!isArr) {
        return NotArrayError(interp, objv[1]);
    }
    char *stats = Kiv_HashStats(varPtr->value.tablePtr);
    if (stats == nullptr) {
        KivSetError(interp, {"error reading array statistics"}, {});
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewStringObj(stats, -1));
    // The text belongs to the caller and can go once the string value has been made from it.
    Kiv_Free(stats);
    return KIV_OK;
}

int ArrayUnsetCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2 && objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "arrayName ?pattern?");
        return KIV_ERROR;
    }
    Var *varPtr;
    int isArr;
    if (LocateArray(interp, objv[1], &varPtr, &isArr) != KIV_OK) {
        return KIV_ERROR;
    }
    if (!isArr) {
        return KIV_OK;
    }
    // Without a pattern the whole variable is unset in one call, and its completion code is passed
    // on.
    if (objc == 2) {
        return KivObjUnsetVar2(interp, objv[1], nullptr, 0);
    }
    // Names first, then each element by lookup: unset traces may change
    // the table under a walk.
    Kiv_Obj *namesPtr = MatchingNames(varPtr, objv[2], false);
    Kiv_IncrRefCount(namesPtr);
    int count;
    Kiv_Obj **names;
    Kiv_ListObjGetElements(nullptr, namesPtr, &count, &names);
    KivHoldVar(varPtr);
    // The array test is repeated in each round because an unset trace may remove the whole array,
    // after which value.tablePtr must no longer be followed. Names whose elements have vanished
    // meanwhile are skipped.
    for (int i = 0; i < count && KivIsVarArray(varPtr); i++) {
        Var *elemPtr = KivVarHashFindVar(varPtr->value.tablePtr, names[i]);
        if (elemPtr != nullptr && !KivIsVarUndefined(elemPtr)) {
            KivPtrUnsetVar(interp, elemPtr, varPtr, objv[1], names[i], 0, -1);
        }
    }
    KivReleaseVar(varPtr);
    KivCleanupVar(varPtr, nullptr);
    Kiv_DecrRefCount(namesPtr);
    return KIV_OK;
}

// Each row gives the subcommand name, its procedure and its compile procedure. The name has to
// lead the record and the null row has to end the table, because KivArrayObjCmd searches it as an
// array of strings with the record size as stride.
const EnsembleImplMap arrayImplMap[] = {
    {"anymore", ArrayAnyMoreCmd, KivCompileBasic2ArgCmd, nullptr, nullptr, 0},
    {"donesearch", ArrayDoneSearchCmd, KivCompileBasic2ArgCmd, nullptr, nullptr, 0},
    {"exists", ArrayExistsCmd, KivCompileArrayExistsCmd, nullptr, nullptr, 0},
    {"get", ArrayGetCmd, KivCompileBasic1Or2ArgCmd, nullptr, nullptr, 0},
    {"names", ArrayNamesCmd, KivCompileBasic1To3ArgCmd, nullptr, nullptr, 0},
    {"nextelement", ArrayNextElementCmd, KivCompileBasic2ArgCmd, nullptr, nullptr, 0},
    {"set", ArraySetCmd, KivCompileArraySetCmd, nullptr, nullptr, 0},
    {"size", ArraySizeCmd, KivCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"startsearch", ArrayStartSearchCmd, KivCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"statistics", ArrayStatsCmd, KivCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"unset", ArrayUnsetCmd, KivCompileArrayUnsetCmd, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0}
};

}  // namespace

extern "C" Kiv_Command KivInitArrayCmd(Kiv_Interp *interp) {
    return KivMakeEnsemble(interp, "array", arrayImplMap);
}

// The array command as one procedure (for callers that want it without
// the ensemble): dispatches on the subcommand word.
extern "C" int KivArrayObjCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return KIV_ERROR;
    }
    int index;
    // Flags of 0 allow unique abbreviations: "si" selects size, while "s" fits several subcommands
    // and fails. The table is static, so it meets the lookup's need for one that outlives the
    // call.
    if (Kiv_GetIndexFromObjStruct(interp, objv[1], arrayImplMap, sizeof(EnsembleImplMap),
            "subcommand", 0, &index) != KIV_OK) {
        return KIV_ERROR;
    }
    // Shifting by one word makes the subcommand objv[0], the layout the procedures count on.
    // "array size a" arrives in ArraySizeCmd with objc 2 and "a" in objv[1].
    return arrayImplMap[index].proc(clientData, interp, objc - 1, objv + 1);
}
