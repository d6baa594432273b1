// The dict command: one command that dispatches on its subcommand word the
// way an ensemble does (unique abbreviations, the ensemble's messages), to
// the subcommands that work on dictionary values.

#include "kivInt.h"

#include <utility>

namespace {

// ------------------------------------------------------------------------
// Glob matching of keys and values (*, ?, [chars], \x), by characters
// ------------------------------------------------------------------------

bool GlobMatch(const char *str, const char *strEnd, const char *pat, const char *patEnd) {
    while (pat < patEnd) {
        char p = *pat;
        if (p == '*') {
            while (pat < patEnd && *pat == '*') {
                pat++;
            }
            if (pat == patEnd) {
                return true;
            }
            for (const char *s = str;; ) {
                if (GlobMatch(s, strEnd, pat, patEnd)) {
                    return true;
                }
                if (s >= strEnd) {
                    return false;
                }
                Kiv_UniChar ch;
                s += KivUtfToUniChar(s, &ch);
            }
        }
        if (str >= strEnd) {
            return false;
        }
        Kiv_UniChar sch;
        int slen = KivUtfToUniChar(str, &sch);
        if (p == '?') {
            pat++;
            str += slen;
            continue;
        }
        if (p == '[') {
            pat++;
            bool matched = false;
            while (pat < patEnd && *pat != ']') {
                Kiv_UniChar lo, hi;
                pat += KivUtfToUniChar(pat, &lo);
                hi = lo;
                if (pat + 1 < patEnd && *pat == '-' && pat[1] != ']') {
                    pat++;
                    pat += KivUtfToUniChar(pat, &hi);
                }
                if (lo > hi) {
                    std::swap(lo, hi);
                }
                if (sch >= lo && sch <= hi) {
                    matched = true;
                }
            }
            if (pat < patEnd) {
                pat++;  // the closing bracket
            }
            if (!matched) {
                return false;
            }
            str += slen;
            continue;
        }
        if (p == '\\' && pat + 1 < patEnd) {
            pat++;
        }
        Kiv_UniChar pch;
        int plen = KivUtfToUniChar(pat, &pch);
        if (pch != sch) {
            return false;
        }
        pat += plen;
        str += slen;
    }
    return str == strEnd;
}

bool Matches(Kiv_Obj *valuePtr, Kiv_Obj *patternPtr) {
    int slen, plen;
    const char *s = Kiv_GetStringFromObj(valuePtr, &slen);
    const char *p = Kiv_GetStringFromObj(patternPtr, &plen);
    return GlobMatch(s, s + slen, p, p + plen);
}

// A pattern without glob metacharacters can be looked up directly.
bool IsLiteralPattern(Kiv_Obj *patternPtr) {
    int len;
    const char *p = Kiv_GetStringFromObj(patternPtr, &len);
    for (int i = 0; i < len; i++) {
        if (p[i] == '*' || p[i] == '[' || p[i] == '?' || p[i] == '\\') {
            return false;
        }
    }
    return true;
}

void SetKeyNotKnown(Kiv_Interp *interp, Kiv_Obj *keyPtr) {
    Kiv_Obj *msg = Kiv_NewStringObj("key \"", -1);
    Kiv_AppendObjToObj(msg, keyPtr);
    Kiv_AppendToObj(msg, "\" not known in dictionary", -1);
    Kiv_SetObjResult(interp, msg);
    Kiv_SetErrorCode(interp, "KIV", "LOOKUP", "DICT", Kiv_GetString(keyPtr), nullptr);
}

// ------------------------------------------------------------------------
// Subcommands
// ------------------------------------------------------------------------

int DictCreateCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if ((objc & 1) == 1) {
        Kiv_WrongNumArgs(interp, 2, objv, "?key value ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *dictPtr = Kiv_NewDictObj();
    for (int i = 2; i < objc; i += 2) {
        Kiv_DictObjPut(nullptr, dictPtr, objv[i], objv[i + 1]);
    }
    Kiv_SetObjResult(interp, dictPtr);
    return KIV_OK;
}

int DictGetCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 2, objv, "dictionary ?key ...?");
        return KIV_ERROR;
    }
    if (objc == 3) {
        Kiv_DictSearch search;
        Kiv_Obj *keyPtr, *valuePtr;
        int done, size;
        if (Kiv_DictObjSize(interp, objv[2], &size) != KIV_OK) {
            return KIV_ERROR;
        }
        Kiv_Obj *listPtr = size > 0 ? KivNewListObjOfCapacity(interp, 2 * size) : Kiv_NewObj();
        if (listPtr == nullptr) {
            return KIV_ERROR;
        }
        Kiv_DictObjFirst(nullptr, objv[2], &search, &keyPtr, &valuePtr, &done);
        while (!done) {
            KivListObjStoreNew(listPtr, keyPtr, 1);
            KivListObjStoreNew(listPtr, valuePtr, 1);
            Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
        }
        Kiv_SetObjResult(interp, listPtr);
        return KIV_OK;
    }
    Kiv_Obj *dictPtr = KivTraceDictPath(interp, objv[2], objc - 4, objv + 3,
            KIV_DICT_PATH_READ);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_Obj *valuePtr;
    Kiv_DictObjGet(interp, dictPtr, objv[objc - 1], &valuePtr);
    if (valuePtr == nullptr) {
        SetKeyNotKnown(interp, objv[objc - 1]);
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, valuePtr);
    return KIV_OK;
}

int DictExistsCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 4) {
        Kiv_WrongNumArgs(interp, 2, objv, "dictionary key ?key ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *dictPtr = KivTraceDictPath(nullptr, objv[2], objc - 4, objv + 3,
            KIV_DICT_PATH_EXISTS);
    Kiv_Obj *valuePtr = nullptr;
    if (dictPtr != nullptr && dictPtr != KIV_DICT_PATH_NON_EXISTENT) {
        Kiv_DictObjGet(nullptr, dictPtr, objv[objc - 1], &valuePtr);
    }
    Kiv_SetObjResult(interp, Kiv_NewBooleanObj(valuePtr != nullptr));
    return KIV_OK;
}

int DictInfoCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 2, objv, "dictionary");
        return KIV_ERROR;
    }
    int size;
    if (Kiv_DictObjSize(interp, objv[2], &size) != KIV_OK) {
        return KIV_ERROR;
    }
    char *stats = KivDictHashStats(objv[2]);
    Kiv_SetObjResult(interp, Kiv_NewStringObj(stats, -1));
    Kiv_Free(stats);
    return KIV_OK;
}

// keys and values: everything in order, or what matches the pattern.
int DictKeysOrValues(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], bool keys) {
    if (objc != 3 && objc != 4) {
        Kiv_WrongNumArgs(interp, 2, objv, "dictionary ?pattern?");
        return KIV_ERROR;
    }
    int size;
    if (Kiv_DictObjSize(interp, objv[2], &size) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_Obj *pattern = objc == 4 ? objv[3] : nullptr;
    Kiv_Obj *listPtr = Kiv_NewObj();
    if (keys && pattern != nullptr && IsLiteralPattern(pattern)) {
        Kiv_Obj *valuePtr;
        Kiv_DictObjGet(nullptr, objv[2], pattern, &valuePtr);
        if (valuePtr != nullptr) {
            Kiv_ListObjAppendElement(nullptr, listPtr, pattern);
        }
        Kiv_SetObjResult(interp, listPtr);
        return KIV_OK;
    }
    Kiv_DictSearch search;
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    Kiv_DictObjFirst(nullptr, objv[2], &search, &keyPtr, &valuePtr, &done);
    while (!done) {
        Kiv_Obj *itemPtr = keys ? keyPtr : valuePtr;
        if (pattern == nullptr || Matches(itemPtr, pattern)) {
            Kiv_ListObjAppendElement(nullptr, listPtr, itemPtr);
        }
        Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
    }
    Kiv_SetObjResult(interp, listPtr);
    return KIV_OK;
}

int DictSizeCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 2, objv, "dictionary");
        return KIV_ERROR;
    }
    int size;
    if (Kiv_DictObjSize(interp, objv[2], &size) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewIntObj(size));
    return KIV_OK;
}

// The dictionary argument itself when nothing else holds it, else a copy;
// null after a conversion error.
Kiv_Obj *UnsharedDict(Kiv_Interp *interp, Kiv_Obj *dictPtr) {
    int size;
    if (Kiv_DictObjSize(interp, dictPtr, &size) != KIV_OK) {
        return nullptr;
    }
    return Kiv_IsShared(dictPtr) ? Kiv_DuplicateObj(dictPtr) : dictPtr;
}

int DictRemoveCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 2, objv, "dictionary ?key ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *dictPtr = UnsharedDict(interp, objv[2]);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    for (int i = 3; i < objc; i++) {
        Kiv_DictObjRemove(nullptr, dictPtr, objv[i]);
    }
    Kiv_SetObjResult(interp, dictPtr);
    return KIV_OK;
}

int DictReplaceCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3 || (objc & 1) == 0) {
        Kiv_WrongNumArgs(interp, 2, objv, "dictionary ?key value ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *dictPtr = UnsharedDict(interp, objv[2]);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    for (int i = 3; i < objc; i += 2) {
        Kiv_DictObjPut(nullptr, dictPtr, objv[i], objv[i + 1]);
    }
    Kiv_SetObjResult(interp, dictPtr);
    return KIV_OK;
}

int DictMergeCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc == 2) {
        Kiv_ResetResult(interp);
        return KIV_OK;
    }
    Kiv_Obj *targetPtr = UnsharedDict(interp, objv[2]);
    if (targetPtr == nullptr) {
        return KIV_ERROR;
    }
    for (int i = 3; i < objc; i++) {
        // Pairs are read from a copy's record: a later argument may be the
        // target itself, whose record the puts change.
        Kiv_Obj *sourcePtr = objv[i] == targetPtr ? Kiv_DuplicateObj(objv[i]) : objv[i];
        Kiv_IncrRefCount(sourcePtr);
        Kiv_DictSearch search;
        Kiv_Obj *keyPtr, *valuePtr;
        int done;
        if (Kiv_DictObjFirst(interp, sourcePtr, &search, &keyPtr, &valuePtr, &done) != KIV_OK) {
            Kiv_DecrRefCount(sourcePtr);
            if (targetPtr != objv[2]) {
                Kiv_IncrRefCount(targetPtr);
                Kiv_DecrRefCount(targetPtr);
            }
            return KIV_ERROR;
        }
        while (!done) {
            Kiv_DictObjPut(nullptr, targetPtr, keyPtr, valuePtr);
            Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
        }
        Kiv_DecrRefCount(sourcePtr);
    }
    Kiv_SetObjResult(interp, targetPtr);
    return KIV_OK;
}

int DictFilterScript(Kiv_Interp *interp, Kiv_Obj *dictPtr, Kiv_Obj *varsPtr, Kiv_Obj *scriptPtr);

int DictFilterCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    static const char *const filters[] = {"key", "script", "value", nullptr};
    enum { FILTER_KEYS, FILTER_SCRIPT, FILTER_VALUES };
    if (objc < 4) {
        Kiv_WrongNumArgs(interp, 2, objv, "dictionary filterType ?arg ...?");
        return KIV_ERROR;
    }
    int index;
    if (Kiv_GetIndexFromObj(interp, objv[3], filters, "filterType", 0, &index) != KIV_OK) {
        return KIV_ERROR;
    }
    int size;
    if (Kiv_DictObjSize(interp, objv[2], &size) != KIV_OK) {
        return KIV_ERROR;
    }
    if (index == FILTER_SCRIPT) {
        if (objc != 6) {
            Kiv_WrongNumArgs(interp, 2, objv, "dictionary script {keyVar valueVar} filterScript");
            return KIV_ERROR;
        }
        return DictFilterScript(interp, objv[2], objv[4], objv[5]);
    }

    Kiv_Obj *resultPtr = Kiv_NewDictObj();
    if (index == FILTER_KEYS && objc == 5 && IsLiteralPattern(objv[4])) {
        Kiv_Obj *valuePtr;
        Kiv_DictObjGet(nullptr, objv[2], objv[4], &valuePtr);
        if (valuePtr != nullptr) {
            Kiv_DictObjPut(nullptr, resultPtr, objv[4], valuePtr);
        }
        Kiv_SetObjResult(interp, resultPtr);
        return KIV_OK;
    }
    Kiv_DictSearch search;
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    Kiv_DictObjFirst(nullptr, objv[2], &search, &keyPtr, &valuePtr, &done);
    while (!done) {
        Kiv_Obj *itemPtr = index == FILTER_KEYS ? keyPtr : valuePtr;
        for (int i = 4; i < objc; i++) {
            if (Matches(itemPtr, objv[i])) {
                Kiv_DictObjPut(nullptr, resultPtr, keyPtr, valuePtr);
                break;
            }
        }
        Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

using SubcommandProc = int (Kiv_Interp *, int, Kiv_Obj *const[]);

// ------------------------------------------------------------------------
// Subcommands that read and write variables or run scripts with loop
// variables.  Their argument checks are in place; the bodies wait for the
// variable interface (writing and unsetting variables), so for now they
// fail after the checks.
// ------------------------------------------------------------------------

int VariablesUnavailable(Kiv_Interp *interp, const char *subcommand) {
    Kiv_Obj *msg = Kiv_NewStringObj("dict ", -1);
    Kiv_AppendToObj(msg, subcommand, -1);
    Kiv_AppendToObj(msg, ": variables cannot be written yet", -1);
    Kiv_SetObjResult(interp, msg);
    Kiv_SetErrorCode(interp, "KIV", "UNSUPPORTED", nullptr);
    return KIV_ERROR;
}

// Checks {keyVar valueVar} of for, map and filter.
int CheckTwoVarNames(Kiv_Interp *interp, Kiv_Obj *varsPtr) {
    int varc;
    if (Kiv_ListObjLength(interp, varsPtr, &varc) != KIV_OK) {
        return KIV_ERROR;
    }
    if (varc != 2) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("must have exactly two variable names", -1));
        return KIV_ERROR;
    }
    return KIV_OK;
}

int DictAppendCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 4) {
        Kiv_WrongNumArgs(interp, 2, objv, "varName key ?value ...?");
        return KIV_ERROR;
    }
    return VariablesUnavailable(interp, "append");
}

int DictLappendCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 4) {
        Kiv_WrongNumArgs(interp, 2, objv, "varName key ?value ...?");
        return KIV_ERROR;
    }
    return VariablesUnavailable(interp, "lappend");
}

int DictIncrCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 4 || objc > 5) {
        Kiv_WrongNumArgs(interp, 2, objv, "varName key ?increment?");
        return KIV_ERROR;
    }
    return VariablesUnavailable(interp, "incr");
}

int DictSetCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 5) {
        Kiv_WrongNumArgs(interp, 2, objv, "varName key ?key ...? value");
        return KIV_ERROR;
    }
    return VariablesUnavailable(interp, "set");
}

int DictUnsetCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 4) {
        Kiv_WrongNumArgs(interp, 2, objv, "varName key ?key ...?");
        return KIV_ERROR;
    }
    return VariablesUnavailable(interp, "unset");
}

int DictUpdateCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 6 || (objc & 1)) {
        Kiv_WrongNumArgs(interp, 2, objv, "varName key varName ?key varName ...? script");
        return KIV_ERROR;
    }
    return VariablesUnavailable(interp, "update");
}

int DictWithCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 4) {
        Kiv_WrongNumArgs(interp, 2, objv, "dictVar ?key ...? script");
        return KIV_ERROR;
    }
    return VariablesUnavailable(interp, "with");
}

int DictForOrMap(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], const char *name) {
    if (objc != 5) {
        Kiv_WrongNumArgs(interp, 2, objv, "{keyVar valueVar} dictionary script");
        return KIV_ERROR;
    }
    if (CheckTwoVarNames(interp, objv[2]) != KIV_OK) {
        return KIV_ERROR;
    }
    int size;
    if (Kiv_DictObjSize(interp, objv[3], &size) != KIV_OK) {
        return KIV_ERROR;
    }
    return VariablesUnavailable(interp, name);
}

int DictForCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return DictForOrMap(interp, objc, objv, "for");
}

int DictMapCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return DictForOrMap(interp, objc, objv, "map");
}

int DictFilterScript(Kiv_Interp *interp, Kiv_Obj *, Kiv_Obj *varsPtr, Kiv_Obj *) {
    if (CheckTwoVarNames(interp, varsPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    return VariablesUnavailable(interp, "filter");
}

int DictKeysCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return DictKeysOrValues(interp, objc, objv, true);
}

int DictValuesCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return DictKeysOrValues(interp, objc, objv, false);
}

// The subcommands in byte order, as an ensemble lists them.
const char *const dictSubcommandNames[] = {
    "append", "create", "exists", "filter", "for", "get", "incr", "info", "keys",
    "lappend", "map", "merge", "remove", "replace", "set", "size", "unset", "update",
    "values", "with", nullptr
};

SubcommandProc *const dictSubcommandProcs[] = {
    DictAppendCmd, DictCreateCmd, DictExistsCmd, DictFilterCmd, DictForCmd,
    DictGetCmd, DictIncrCmd, DictInfoCmd, DictKeysCmd, DictLappendCmd, DictMapCmd,
    DictMergeCmd, DictRemoveCmd, DictReplaceCmd, DictSetCmd, DictSizeCmd, DictUnsetCmd,
    DictUpdateCmd, DictValuesCmd, DictWithCmd
};

}  // namespace

extern "C" int KivDictObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return KIV_ERROR;
    }
    int index;
    if (Kiv_GetIndexFromObj(nullptr, objv[1], dictSubcommandNames, "subcommand", 0, &index)
            != KIV_OK) {
        Kiv_Obj *msg = Kiv_NewStringObj("unknown or ambiguous subcommand \"", -1);
        Kiv_AppendObjToObj(msg, objv[1]);
        Kiv_AppendToObj(msg, "\": must be ", -1);
        for (int i = 0; dictSubcommandNames[i] != nullptr; i++) {
            if (dictSubcommandNames[i + 1] == nullptr) {
                Kiv_AppendToObj(msg, "or ", -1);
            }
            Kiv_AppendToObj(msg, dictSubcommandNames[i], -1);
            if (dictSubcommandNames[i + 1] != nullptr) {
                Kiv_AppendToObj(msg, ", ", -1);
            }
        }
        Kiv_SetObjResult(interp, msg);
        Kiv_SetErrorCode(interp, "KIV", "LOOKUP", "SUBCOMMAND", Kiv_GetString(objv[1]),
                nullptr);
        return KIV_ERROR;
    }
    return dictSubcommandProcs[index](interp, objc, objv);
}
