// The dict command: an ensemble whose subcommands read, build and change
// dictionary values, update dictionaries held in variables and run scripts
// over their pairs; and the two halves of `dict with`.

#include "kivInt.h"
#include "kivCompCmds.h"
#include "kivEvalInt.h"
#include "kivListInt.h"
#include "kivNsInt.h"
#include "kivVarInt.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Both lengths are passed on with the text, so the match does not depend on finding a terminating
// null character.
bool Matches(Kiv_Obj *valuePtr, Kiv_Obj *patternPtr) {
    int slen, plen;
    const char *s = Kiv_GetStringFromObj(valuePtr, &slen);
    const char *p = Kiv_GetStringFromObj(patternPtr, &plen);
    return KivGlobMatch(s, slen, p, plen) != 0;
}

// A pattern without glob metacharacters can be looked up directly.
bool IsLiteralPattern(Kiv_Obj *patternPtr) {
    int len;
    const char *p = Kiv_GetStringFromObj(patternPtr, &len);
    for (int i = 0; i < len; i++) {
        // A backslash counts as well, because it quotes the next character and the pattern's text
        // then differs from the text it matches. A `]` needs no test: without a `[` before it, it
        // is ordinary, so `a]` is literal while `a[b]` is not.
        if (p[i] == '*' || p[i] == '[' || p[i] == '?' || p[i] == '\\') {
            return false;
        }
    }
    return true;
}

// The message quotes the key for a reader, and the error code repeats it as its last word so that
// a script can pick it out without parsing the message.
void SetKeyNotKnown(Kiv_Interp *interp, Kiv_Obj *keyPtr) {
    KivSetError(interp, {"key \"", KivObjText(keyPtr), "\" not known in dictionary"},
            {"KIV", "LOOKUP", "DICT", Kiv_GetString(keyPtr)});
}

// ------------------------------------------------------------------------
// Subcommands
// ------------------------------------------------------------------------

int DictCreateCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // objv[0] is the command word, so complete pairs make objc odd: `a 1 b 2` gives 5. An even
    // count means a key without its value.
    if ((objc & 1) == 0) {
        Kiv_WrongNumArgs(interp, 1, objv, "?key value ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *dictPtr = Kiv_NewDictObj();
    // Pairs go in from left to right, so for a repeated key the last value stands: `a 1 a 2` ends
    // as `a 2`.
    for (int i = 1; i < objc; i += 2) {
        Kiv_DictObjPut(nullptr, dictPtr, objv[i], objv[i + 1]);
    }
    Kiv_SetObjResult(interp, dictPtr);
    return KIV_OK;
}

// With no key the whole dictionary comes back as a flat list of keys and values. With keys, the
// words before the last one are a path through nested dictionaries and the last is looked up in
// the dictionary at its end.
int DictGetCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "dictionary ?key ...?");
        return KIV_ERROR;
    }
    if (objc == 2) {
        Kiv_DictSearch search;
        Kiv_Obj *keyPtr, *valuePtr;
        int done, size;
        // This call reports a value that is not a dictionary. The search below can then pass no
        // interpreter, since the conversion has already succeeded.
        if (Kiv_DictObjSize(interp, objv[1], &size) != KIV_OK) {
            return KIV_ERROR;
        }
        // Room for both halves of the pairs is reserved up front: 3 pairs need 6 elements. An
        // empty dictionary skips the reservation and yields a plain empty object.
        Kiv_Obj *listPtr = size > 0 ? KivNewListObjOfCapacity(interp, 2 * size) : Kiv_NewObj();
        if (listPtr == nullptr) {
            return KIV_ERROR;
        }
        Kiv_DictObjFirst(nullptr, objv[1], &search, &keyPtr, &valuePtr, &done);
        while (!done) {
            KivListObjStoreNew(listPtr, keyPtr, 1);
            KivListObjStoreNew(listPtr, valuePtr, 1);
            Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
        }
        Kiv_SetObjResult(interp, listPtr);
        return KIV_OK;
    }
    // For `dict get $d a b` objc is 4, so the path has 4 - 3 = 1 key, `a`, and `b` is left for the
    // final lookup. With a single key the path is empty.
    Kiv_Obj *dictPtr = KivTraceDictPath(interp, objv[1], objc - 3, objv + 2,
            KIV_DICT_PATH_READ);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_Obj *valuePtr;
    Kiv_DictObjGet(interp, dictPtr, objv[objc - 1], &valuePtr);
    // A key missing at the last level is an error here, whereas failures on the way down have been
    // reported by KivTraceDictPath.
    if (valuePtr == nullptr) {
        SetKeyNotKnown(interp, objv[objc - 1]);
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, valuePtr);
    return KIV_OK;
}

// Once the argument count is right this returns KIV_OK whatever the dictionary holds: a missing
// key, a missing path or a failed lookup gives false and not an error.
int DictExistsCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "dictionary key ?key ...?");
        return KIV_ERROR;
    }
    // No interpreter is passed, so that a failure along the path leaves no message behind.
    Kiv_Obj *dictPtr = KivTraceDictPath(nullptr, objv[1], objc - 3, objv + 2,
            KIV_DICT_PATH_EXISTS);
    Kiv_Obj *valuePtr = nullptr;
    // KIV_DICT_PATH_NON_EXISTENT is a marker for a missing path, not a dictionary, and must be
    // ruled out before the lookup. valuePtr starts as null, so skipping the lookup answers false.
    if (dictPtr != nullptr && dictPtr != KIV_DICT_PATH_NON_EXISTENT) {
        Kiv_DictObjGet(nullptr, dictPtr, objv[objc - 1], &valuePtr);
    }
    Kiv_SetObjResult(interp, Kiv_NewBooleanObj(valuePtr != nullptr));
    return KIV_OK;
}

int DictInfoCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "dictionary");
        return KIV_ERROR;
    }
    int size;
    // The size itself is not used. The call makes sure that the argument is a dictionary, and
    // reports it if not, before KivDictHashStats, which takes no interpreter and so cannot leave a
    // message.
    if (Kiv_DictObjSize(interp, objv[1], &size) != KIV_OK) {
        return KIV_ERROR;
    }
    // The text belongs to this function: it is copied into the result object and then freed.
    char *stats = KivDictHashStats(objv[1]);
    Kiv_SetObjResult(interp, Kiv_NewStringObj(stats, -1));
    Kiv_Free(stats);
    return KIV_OK;
}

// keys and values: everything in order, or what matches the pattern.
int DictKeysOrValues(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], bool keys) {
    if (objc != 2 && objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "dictionary ?pattern?");
        return KIV_ERROR;
    }
    int size;
    if (Kiv_DictObjSize(interp, objv[1], &size) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_Obj *pattern = objc == 3 ? objv[2] : nullptr;
    Kiv_Obj *listPtr = Kiv_NewObj();
    // The shortcut works for keys alone, because a dictionary is indexed by key. Values have to be
    // scanned even when the pattern is literal. A literal pattern gives a list of one key or an
    // empty list.
    if (keys && pattern != nullptr && IsLiteralPattern(pattern)) {
        Kiv_Obj *valuePtr;
        Kiv_DictObjGet(nullptr, objv[1], pattern, &valuePtr);
        if (valuePtr != nullptr) {
            // The pattern object stands in for the key, which has the same text.
            Kiv_ListObjAppendElement(nullptr, listPtr, pattern);
        }
        Kiv_SetObjResult(interp, listPtr);
        return KIV_OK;
    }
    Kiv_DictSearch search;
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    Kiv_DictObjFirst(nullptr, objv[1], &search, &keyPtr, &valuePtr, &done);
    while (!done) {
        // keyPtr and valuePtr are both fetched at each step, and the same loop serves both
        // subcommands by choosing which of them to test and collect.
        Kiv_Obj *itemPtr = keys ? keyPtr : valuePtr;
        if (pattern == nullptr || Matches(itemPtr, pattern)) {
            Kiv_ListObjAppendElement(nullptr, listPtr, itemPtr);
        }
        Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
    }
    Kiv_SetObjResult(interp, listPtr);
    return KIV_OK;
}

int DictSizeCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "dictionary");
        return KIV_ERROR;
    }
    int size;
    if (Kiv_DictObjSize(interp, objv[1], &size) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewIntObj(size));
    return KIV_OK;
}

// The dictionary argument itself when nothing else holds it, else a copy;
// null after a conversion error.
Kiv_Obj *UnsharedDict(Kiv_Interp *interp, Kiv_Obj *dictPtr) {
    int size;
    // The conversion comes before the test for sharing, so that a value that is not a dictionary
    // is reported without a copy being made.
    if (Kiv_DictObjSize(interp, dictPtr, &size) != KIV_OK) {
        return nullptr;
    }
    // A dictionary that a variable also holds is shared and gets copied, so the callers' changes
    // do not show through that variable. A copy has no reference yet; the caller must make it the
    // result or release it.
    return Kiv_IsShared(dictPtr) ? Kiv_DuplicateObj(dictPtr) : dictPtr;
}

// Removes the keys from an unshared dictionary and returns it; the variable that the argument may
// have come from keeps its value. With no keys the dictionary is returned with its contents as
// they were.
int DictRemoveCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "dictionary ?key ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *dictPtr = UnsharedDict(interp, objv[1]);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    for (int i = 2; i < objc; i++) {
        Kiv_DictObjRemove(nullptr, dictPtr, objv[i]);
    }
    Kiv_SetObjResult(interp, dictPtr);
    return KIV_OK;
}

int DictReplaceCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // The command word and the dictionary come before the pairs, so a valid objc is even, the
    // reverse of `dict create`: `$d a 1` gives 4.
    if (objc < 2 || (objc & 1) == 1) {
        Kiv_WrongNumArgs(interp, 1, objv, "dictionary ?key value ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *dictPtr = UnsharedDict(interp, objv[1]);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    // Existing keys get the new value and missing ones are added. As pairs are applied in order,
    // the last of several values for one key stands.
    for (int i = 2; i < objc; i += 2) {
        Kiv_DictObjPut(nullptr, dictPtr, objv[i], objv[i + 1]);
    }
    Kiv_SetObjResult(interp, dictPtr);
    return KIV_OK;
}

// Folds the later dictionaries into the first, so on a key held by several the last argument wins:
// `{a 1 b 2}` merged with `{b 3}` gives `a 1 b 3`. A single argument is still checked to be a
// dictionary.
int DictMergeCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc == 1) {
        Kiv_ResetResult(interp);
        return KIV_OK;
    }
    Kiv_Obj *targetPtr = UnsharedDict(interp, objv[1]);
    if (targetPtr == nullptr) {
        return KIV_ERROR;
    }
    for (int i = 2; i < objc; i++) {
        // Pairs are read from a copy's record: a later argument may be the
        // target itself, whose record the puts change.
        Kiv_Obj *sourcePtr = objv[i] == targetPtr ? Kiv_DuplicateObj(objv[i]) : objv[i];
        // This reference keeps the source alive during the search, and for a duplicate made just
        // above it is the one whose release frees it.
        Kiv_IncrRefCount(sourcePtr);
        Kiv_DictSearch search;
        Kiv_Obj *keyPtr, *valuePtr;
        int done;
        if (Kiv_DictObjFirst(interp, sourcePtr, &search, &keyPtr, &valuePtr, &done) != KIV_OK) {
            Kiv_DecrRefCount(sourcePtr);
            // A target that is a copy has no owner yet, so raising and dropping its count frees
            // it. When it is objv[1] itself, it belongs to the caller and must be left alone.
            if (targetPtr != objv[1]) {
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

// Declared ahead because the definition relies on helpers from the section on running scripts.
int DictFilterScript(Kiv_Interp *interp, Kiv_Obj *dictPtr, Kiv_Obj *varsPtr, Kiv_Obj *scriptPtr);

// Key and value filters are handled here by matching patterns, while a script filter goes to
// DictFilterScript. The dictionary is checked before the two ways part, so neither has to report a
// bad one.
int DictFilterCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    static const char *const filters[] = {"key", "script", "value", nullptr};
    // The order must follow the strings in filters, because the index found there is compared with
    // these constants.
    enum { FILTER_KEYS, FILTER_SCRIPT, FILTER_VALUES };
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "dictionary filterType ?arg ...?");
        return KIV_ERROR;
    }
    int index;
    if (Kiv_GetIndexFromObj(interp, objv[2], filters, "filterType", 0, &index) != KIV_OK) {
        return KIV_ERROR;
    }
    int size;
    if (Kiv_DictObjSize(interp, objv[1], &size) != KIV_OK) {
        return KIV_ERROR;
    }
    if (index == FILTER_SCRIPT) {
        if (objc != 5) {
            Kiv_WrongNumArgs(interp, 1, objv, "dictionary script {keyVar valueVar} filterScript");
            return KIV_ERROR;
        }
        return DictFilterScript(interp, objv[1], objv[3], objv[4]);
    }

    Kiv_Obj *resultPtr = Kiv_NewDictObj();
    // One literal key pattern needs a single lookup instead of a scan. Several patterns go through
    // the loop below even if they are literal.
    if (index == FILTER_KEYS && objc == 4 && IsLiteralPattern(objv[3])) {
        Kiv_Obj *valuePtr;
        Kiv_DictObjGet(nullptr, objv[1], objv[3], &valuePtr);
        if (valuePtr != nullptr) {
            Kiv_DictObjPut(nullptr, resultPtr, objv[3], valuePtr);
        }
        Kiv_SetObjResult(interp, resultPtr);
        return KIV_OK;
    }
    Kiv_DictSearch search;
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    Kiv_DictObjFirst(nullptr, objv[1], &search, &keyPtr, &valuePtr, &done);
    while (!done) {
        Kiv_Obj *itemPtr = index == FILTER_KEYS ? keyPtr : valuePtr;
        // A pair is kept when one of the patterns matches. With no patterns, objc is 3, this loop
        // does not run and the result is an empty dictionary.
        for (int i = 3; i < objc; i++) {
            if (Matches(itemPtr, objv[i])) {
                Kiv_DictObjPut(nullptr, resultPtr, keyPtr, valuePtr);
                // One match is enough; going on could put the same pair again.
                break;
            }
        }
        Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

// ------------------------------------------------------------------------
// Subcommands that update a dictionary held in a variable
// ------------------------------------------------------------------------

// The dictionary of a variable made ready for change: the variable's own
// value when nothing else holds it, else a copy; a new empty dictionary
// when the variable does not exist.  *createdPtr tells whether the result
// was made here (and must be released again if the command fails).
Kiv_Obj *DictForUpdate(Kiv_Interp *interp, Kiv_Obj *varNamePtr, bool *createdPtr) {
    // No error flag is given, since a missing variable is a normal case here: updating it creates
    // it.
    Kiv_Obj *dictPtr = Kiv_ObjGetVar2(interp, varNamePtr, nullptr, 0);
    *createdPtr = false;
    if (dictPtr == nullptr) {
        *createdPtr = true;
        return Kiv_NewDictObj();
    }
    // Changing a shared value in place would show through its other holders, so the update goes to
    // a copy, which StoreDict then puts in the variable.
    if (Kiv_IsShared(dictPtr)) {
        *createdPtr = true;
        return Kiv_DuplicateObj(dictPtr);
    }
    return dictPtr;
}

// Releases a dictionary made by DictForUpdate after a failure.
int DropCreated(Kiv_Obj *dictPtr, bool created) {
    if (created) {
        // A new object starts without references, so one has to be added for the drop to bring the
        // count to zero and free it.
        Kiv_IncrRefCount(dictPtr);
        Kiv_DecrRefCount(dictPtr);
    }
    // The error code is returned from here so that callers can release and fail in one statement.
    // A dictionary that is the variable's own value is left in place.
    return KIV_ERROR;
}

// Writes the changed dictionary back to its variable and makes the value
// the variable then holds the result.
int StoreDict(Kiv_Interp *interp, Kiv_Obj *varNamePtr, Kiv_Obj *dictPtr) {
    // The reference keeps the dictionary alive across the assignment and lets the release below
    // free a new one that the variable did not take.
    Kiv_IncrRefCount(dictPtr);
    Kiv_Obj *resultPtr = Kiv_ObjSetVar2(interp, varNamePtr, nullptr, dictPtr, KIV_LEAVE_ERR_MSG);
    Kiv_DecrRefCount(dictPtr);
    if (resultPtr == nullptr) {
        return KIV_ERROR;
    }
    // The result is what the assignment returned and not dictPtr, because the two can differ, for
    // instance after a write trace has changed the variable.
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

// A stored value made ready for change in place: a copy replaces it in
// the dictionary when something else holds it too.
Kiv_Obj *UnsharedEntry(Kiv_Obj *dictPtr, Kiv_Obj *keyPtr, Kiv_Obj *valuePtr) {
    // The copy has to go into the dictionary before it is changed, or the caller would alter an
    // object that the dictionary does not hold.
    if (Kiv_IsShared(valuePtr)) {
        valuePtr = Kiv_DuplicateObj(valuePtr);
        Kiv_DictObjPut(nullptr, dictPtr, keyPtr, valuePtr);
    }
    return valuePtr;
}

// Joins the words to the text stored under the key. The key is put back at the end in either case,
// so with no words a missing key is created with an empty value.
int DictAppendCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName key ?value ...?");
        return KIV_ERROR;
    }
    bool created;
    Kiv_Obj *dictPtr = DictForUpdate(interp, objv[1], &created);
    Kiv_Obj *valuePtr;
    // This lookup is also the check that the variable holds a dictionary, so nothing has been
    // changed when it fails.
    if (Kiv_DictObjGet(interp, dictPtr, objv[2], &valuePtr) != KIV_OK) {
        return DropCreated(dictPtr, created);
    }
    if (valuePtr == nullptr) {
        valuePtr = Kiv_NewObj();
    } else if (Kiv_IsShared(valuePtr)) {
        // Another holder of the value would otherwise see the appended text. The copy reaches the
        // dictionary with the put below.
        valuePtr = Kiv_DuplicateObj(valuePtr);
    }
    for (int i = 3; i < objc; i++) {
        Kiv_AppendObjToObj(valuePtr, objv[i]);
    }
    // Needed even when the value was extended in place, so that the dictionary learns of the
    // change and does not keep text made from the old value.
    Kiv_DictObjPut(nullptr, dictPtr, objv[2], valuePtr);
    return StoreDict(interp, objv[1], dictPtr);
}

// Appends the words as list elements to the value stored under the key. Unlike `dict append`, this
// can fail after the lookup, since the old value may not be a list.
int DictLappendCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName key ?value ...?");
        return KIV_ERROR;
    }
    bool created;
    Kiv_Obj *dictPtr = DictForUpdate(interp, objv[1], &created);
    Kiv_Obj *valuePtr;
    if (Kiv_DictObjGet(interp, dictPtr, objv[2], &valuePtr) != KIV_OK) {
        return DropCreated(dictPtr, created);
    }
    if (valuePtr == nullptr) {
        // For `dict lappend d k x y` objc is 5, so the new list takes 5 - 3 = 2 elements starting
        // at objv[3]. With no words the key gets an empty value.
        valuePtr = (objc > 3) ? Kiv_NewListObj(objc - 3, objv + 3) : Kiv_NewObj();
    } else if (objc > 3) {
        // With nothing to append the value is left as it is, list or not.
        bool copied = Kiv_IsShared(valuePtr);
        if (copied) {
            valuePtr = Kiv_DuplicateObj(valuePtr);
        }
        int length;
        // Replacing zero elements at index length inserts the words after the last one: a list of
        // 3 gets them from index 3 on.
        if (Kiv_ListObjLength(interp, valuePtr, &length) != KIV_OK
                || Kiv_ListObjReplace(interp, valuePtr, length, 0, objc - 3, objv + 3) != KIV_OK) {
            // The copy has not been put in the dictionary yet, so it has no owner and is freed
            // here. A value that was not copied still belongs to the dictionary.
            if (copied) {
                Kiv_IncrRefCount(valuePtr);
                Kiv_DecrRefCount(valuePtr);
            }
            return DropCreated(dictPtr, created);
        }
    }
    Kiv_DictObjPut(nullptr, dictPtr, objv[2], valuePtr);
    return StoreDict(interp, objv[1], dictPtr);
}

// Adds the integer incrPtr to the unshared integer valuePtr in place.
int IncrInPlace(Kiv_Interp *interp, Kiv_Obj *valuePtr, Kiv_Obj *incrPtr) {
    Kiv_WideInt a, b, sum;
    // The fast path passes no interpreter, so a number that does not fit leaves no message before
    // the bignum path tries again. With 64-bit wide integers, 9223372036854775807 plus 1
    // overflows, and the sum is then made below as 9223372036854775808.
    if (Kiv_GetWideIntFromObj(nullptr, valuePtr, &a) == KIV_OK
            && Kiv_GetWideIntFromObj(nullptr, incrPtr, &b) == KIV_OK
            && !__builtin_add_overflow(a, b, &sum)) {
        Kiv_SetWideIntObj(valuePtr, sum);
        return KIV_OK;
    }
    mp_int big1, big2;
    // Reached for numbers too large for the fast path and for text that is not an integer; the
    // latter fails here with its message in the interpreter.
    if (Kiv_GetBignumFromObj(interp, valuePtr, &big1) != KIV_OK) {
        return KIV_ERROR;
    }
    if (Kiv_GetBignumFromObj(interp, incrPtr, &big2) != KIV_OK) {
        // big1 already owns its digits and has to be released on this way out.
        mp_clear(&big1);
        Kiv_AddErrorInfo(interp, "\n    (reading increment)");
        return KIV_ERROR;
    }
    if (mp_add(&big1, &big2, &big1) != MP_OKAY) {
        mp_clear(&big1);
        mp_clear(&big2);
        Kiv_Panic("dict incr: out of memory in integer addition");
    }
    mp_clear(&big2);
    // big2 is finished with and cleared, but big1 is handed over to the value and so is not
    // cleared here.
    Kiv_SetBignumObj(valuePtr, &big1);
    return KIV_OK;
}

// An existing value is increased in place. For a missing key the increment itself becomes the
// value, or 1 when none is given, as if the count had started at zero.
int DictIncrCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3 || objc > 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName key ?increment?");
        return KIV_ERROR;
    }
    bool created;
    Kiv_Obj *dictPtr = DictForUpdate(interp, objv[1], &created);
    Kiv_Obj *valuePtr;
    if (Kiv_DictObjGet(interp, dictPtr, objv[2], &valuePtr) != KIV_OK) {
        return DropCreated(dictPtr, created);
    }
    if (valuePtr != nullptr) {
        // IncrInPlace writes into the object it is given, so the entry must be unshared first. If
        // the addition then fails, the dictionary holds an equal copy and its contents are the
        // same as before.
        valuePtr = UnsharedEntry(dictPtr, objv[2], valuePtr);
        Kiv_Obj *incrPtr = (objc == 4) ? objv[3] : Kiv_NewIntObj(1);
        // The reference lets the release after the addition free a default increment made just
        // above, while an increment from objv is merely held and let go.
        Kiv_IncrRefCount(incrPtr);
        int code = IncrInPlace(interp, valuePtr, incrPtr);
        Kiv_DecrRefCount(incrPtr);
        if (code != KIV_OK) {
            return DropCreated(dictPtr, created);
        }
        // The stored value changed in place: put it again so that the
        // dictionary's text and epoch follow.
        Kiv_DictObjPut(nullptr, dictPtr, objv[2], valuePtr);
    } else if (objc == 4) {
        // The number is parsed just to reject an increment that is not an integer. The parsed form
        // is dropped and the argument object itself is passed on to be stored.
        mp_int big;
        if (Kiv_GetBignumFromObj(interp, objv[3], &big) != KIV_OK) {
            Kiv_AddErrorInfo(interp, "\n    (reading increment)");
            return DropCreated(dictPtr, created);
        }
        mp_clear(&big);
        Kiv_DictObjPut(nullptr, dictPtr, objv[2], objv[3]);
    } else {
        Kiv_DictObjPut(nullptr, dictPtr, objv[2], Kiv_NewIntObj(1));
    }
    return StoreDict(interp, objv[1], dictPtr);
}

// For `dict set d a b c 5` objc is 6: the path has 6 - 3 = 3 keys from objv[2], and the last word
// is the value.
int DictSetCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName key ?key ...? value");
        return KIV_ERROR;
    }
    bool created;
    Kiv_Obj *dictPtr = DictForUpdate(interp, objv[1], &created);
    if (Kiv_DictObjPutKeyList(interp, dictPtr, objc - 3, objv + 2, objv[objc - 1]) != KIV_OK) {
        return DropCreated(dictPtr, created);
    }
    return StoreDict(interp, objv[1], dictPtr);
}

// For `dict unset d a b` objc is 4, so the path has 4 - 2 = 2 keys. A missing variable is treated
// as an empty dictionary, which is stored when the removal succeeds.
int DictUnsetCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName key ?key ...?");
        return KIV_ERROR;
    }
    bool created;
    Kiv_Obj *dictPtr = DictForUpdate(interp, objv[1], &created);
    if (Kiv_DictObjRemoveKeyList(interp, dictPtr, objc - 2, objv + 2) != KIV_OK) {
        return DropCreated(dictPtr, created);
    }
    return StoreDict(interp, objv[1], dictPtr);
}

// ------------------------------------------------------------------------
// Subcommands that run scripts
// ------------------------------------------------------------------------

// Reads the {keyVar valueVar} list of for, map and filter.
int GetTwoVarNames(Kiv_Interp *interp, Kiv_Obj *varsPtr, Kiv_Obj **keyVarPtr,
        Kiv_Obj **valueVarPtr) {
    int varc;
    Kiv_Obj **varv;
    if (Kiv_ListObjGetElements(interp, varsPtr, &varc, &varv) != KIV_OK) {
        return KIV_ERROR;
    }
    // The names are the list's own elements, and no reference is added to them here.
    if (varc != 2) {
        KivSetError(interp, {"must have exactly two variable names"}, {});
        return KIV_ERROR;
    }
    *keyVarPtr = varv[0];
    *valueVarPtr = varv[1];
    return KIV_OK;
}

// The word of the caller's command that holds the script at objv[index],
// for source locations: ensemble dispatch removed and inserted words.
int ScriptWord(Kiv_Interp *interp, int index) {
    // For `dict for {k v} $d body` the body is objv[3] here but word 4 of the caller's command:
    // with two words removed and one inserted, 3 + 2 - 1 = 4. Without ensemble dispatch the index
    // is already right.
    Interp *iPtr = KivInterp(interp);
    if (iPtr->ensembleWordsConsumed.sourceObjs != nullptr) {
        return index + iPtr->ensembleWordsConsumed.numRemovedObjs
                - iPtr->ensembleWordsConsumed.numInsertedObjs;
    }
    return index;
}

// Adds "\n    (<what> line N)" with the script's error line.
void AddLineInfo(Kiv_Interp *interp, const char *what) {
    char buffer[96];
    // snprintf cuts the text to the buffer instead of writing past its end, so a long label would
    // lose its tail.
    std::snprintf(buffer, sizeof buffer, "\n    (%s line %d)", what, Kiv_GetErrorLine(interp));
    Kiv_AddErrorInfo(interp, buffer);
}

// The state of a running `dict for` or `dict map`, kept across the
// evaluations of its body.  The search holds the dictionary's record, so
// the body may change or drop the variable the dictionary came from.
struct DictLoop {
    Kiv_DictSearch search;
    Kiv_Obj *keyVarPtr;
    Kiv_Obj *valueVarPtr;
    Kiv_Obj *scriptPtr;
    Kiv_Obj *resultPtr;        // map: the dictionary being built; for: null
    int word;                  // the caller's word holding the script
};

// The single way to end a loop whose references have been taken. It must run once on each way out
// and nothing may use loopPtr afterwards. The search may have run to its end or been left early.
void FreeDictLoop(DictLoop *loopPtr) {
    Kiv_DictObjDone(&loopPtr->search);
    Kiv_DecrRefCount(loopPtr->keyVarPtr);
    Kiv_DecrRefCount(loopPtr->valueVarPtr);
    Kiv_DecrRefCount(loopPtr->scriptPtr);
    if (loopPtr->resultPtr != nullptr) {
        Kiv_DecrRefCount(loopPtr->resultPtr);
    }
    Kiv_Free(loopPtr);
}

// Declared ahead because the loop is made of two functions that refer to each other: DictLoopStep
// queues the callback, and the callback calls DictLoopStep for the next pair.
int DictLoopCallback(Kiv_ClientData data[], Kiv_Interp *interp, int result);

// Sets the loop variables to one pair and schedules the body.
int DictLoopStep(Kiv_Interp *interp, DictLoop *loopPtr, Kiv_Obj *keyPtr, Kiv_Obj *valuePtr) {
    // When a variable cannot be set, no callback has been queued yet, so the loop state has to be
    // freed here.
    if (Kiv_ObjSetVar2(interp, loopPtr->keyVarPtr, nullptr, keyPtr, KIV_LEAVE_ERR_MSG) == nullptr
            || Kiv_ObjSetVar2(interp, loopPtr->valueVarPtr, nullptr, valuePtr,
                    KIV_LEAVE_ERR_MSG) == nullptr) {
        FreeDictLoop(loopPtr);
        return KIV_ERROR;
    }
    Interp *iPtr = KivInterp(interp);
    // The callback must be queued before the body: callbacks run last in, first out, so those of
    // the body finish first and this one then receives its result code. No C++ frame of the loop
    // stays on the stack meanwhile.
    KivNRAddCallback(interp, DictLoopCallback, loopPtr, nullptr, nullptr, nullptr);
    return KivNREvalObjEx(interp, loopPtr->scriptPtr, 0, iPtr->innermostCommandFrame,
            loopPtr->word);
}

// Runs after each evaluation of the body, acts on its result code and either ends the loop or
// moves on to the next pair.
int DictLoopCallback(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *loopPtr = static_cast<DictLoop *>(data[0]);
    const bool isMap = loopPtr->resultPtr != nullptr;
    switch (result) {
    case KIV_OK:
        if (isMap) {
            // The key is read back from the variable, so a body that assigns to it chooses the key
            // of the new entry. If two pairs end with the same key, the later one replaces the
            // earlier.
            Kiv_Obj *keyPtr = Kiv_ObjGetVar2(interp, loopPtr->keyVarPtr, nullptr,
                    KIV_LEAVE_ERR_MSG);
            if (keyPtr == nullptr) {
                FreeDictLoop(loopPtr);
                return KIV_ERROR;
            }
            Kiv_DictObjPut(nullptr, loopPtr->resultPtr, keyPtr, Kiv_GetObjResult(interp));
        }
        break;
    case KIV_CONTINUE:
        // The body's result is not collected, so `continue` in a map leaves that pair out.
        break;
    case KIV_BREAK:
        // The result is emptied for a map too: the entries built so far are dropped with the loop
        // state.
        Kiv_ResetResult(interp);
        FreeDictLoop(loopPtr);
        return KIV_OK;
    case KIV_ERROR:
        AddLineInfo(interp, isMap ? "\"dict map\" body" : "\"dict for\" body");
        FreeDictLoop(loopPtr);
        return KIV_ERROR;
    default:
        // Other codes, such as a return from the enclosing procedure, end the loop and are passed
        // on with the interpreter's result as it is.
        FreeDictLoop(loopPtr);
        return result;
    }
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    Kiv_DictObjNext(&loopPtr->search, &keyPtr, &valuePtr, &done);
    if (done) {
        if (isMap) {
            // The result must be set before the loop state is freed, because freeing drops the
            // loop's own reference on the dictionary.
            Kiv_SetObjResult(interp, loopPtr->resultPtr);
        } else {
            Kiv_ResetResult(interp);
        }
        FreeDictLoop(loopPtr);
        return KIV_OK;
    }
    return DictLoopStep(interp, loopPtr, keyPtr, valuePtr);
}

// Starts both loops: takes the first pair, fills in the loop state and schedules the first body.
// isMap decides whether resultPtr is set, which is how the callback later tells the two apart.
int DictForOrMapNR(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], bool isMap) {
    if (objc != 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "{keyVar valueVar} dictionary script");
        return KIV_ERROR;
    }
    Kiv_Obj *keyVarPtr, *valueVarPtr;
    if (GetTwoVarNames(interp, objv[1], &keyVarPtr, &valueVarPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    auto *loopPtr = static_cast<DictLoop *>(Kiv_Alloc(sizeof(DictLoop)));
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    if (Kiv_DictObjFirst(interp, objv[2], &loopPtr->search, &keyPtr, &valuePtr, &done)
            != KIV_OK) {
        // The other fields have not been filled in yet, so FreeDictLoop cannot be used here and
        // the bare memory is released.
        Kiv_Free(loopPtr);
        return KIV_ERROR;
    }
    // An empty dictionary ends at once, with the body not run and the loop variables not set. A
    // map returns an empty dictionary and `for` an empty result.
    if (done) {
        Kiv_Free(loopPtr);
        Kiv_SetObjResult(interp, isMap ? Kiv_NewDictObj() : Kiv_NewObj());
        return KIV_OK;
    }
    // The names are held themselves: the body may turn the list they came
    // from into another type, which releases its elements.
    loopPtr->keyVarPtr = keyVarPtr;
    Kiv_IncrRefCount(keyVarPtr);
    loopPtr->valueVarPtr = valueVarPtr;
    Kiv_IncrRefCount(valueVarPtr);
    loopPtr->scriptPtr = objv[3];
    Kiv_IncrRefCount(loopPtr->scriptPtr);
    loopPtr->resultPtr = nullptr;
    if (isMap) {
        loopPtr->resultPtr = Kiv_NewDictObj();
        Kiv_IncrRefCount(loopPtr->resultPtr);
    }
    // Worked out now and kept, because the interpreter's ensemble record describes the command
    // being dispatched and commands in the body may change it.
    loopPtr->word = ScriptWord(interp, 3);
    return DictLoopStep(interp, loopPtr, keyPtr, valuePtr);
}

int DictForNRCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return DictForOrMapNR(interp, objc, objv, false);
}

// Entry for callers that are not part of the callback-driven evaluation: Kiv_NRCallObjProc runs
// the NR form and the callbacks it queues to completion. `map`, `update` and `with` have the same
// pair of entries.
int DictForCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, DictForNRCmd, clientData, objc, objv);
}

int DictMapNRCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return DictForOrMapNR(interp, objc, objv, true);
}

int DictMapCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, DictMapNRCmd, clientData, objc, objv);
}

// `dict filter dictionary script {k v} body`: the body runs directly for
// each pair; a true result keeps the pair.
int DictFilterScript(Kiv_Interp *interp, Kiv_Obj *dictPtr, Kiv_Obj *varsPtr, Kiv_Obj *scriptPtr) {
    Kiv_Obj *keyVarPtr, *valueVarPtr;
    if (GetTwoVarNames(interp, varsPtr, &keyVarPtr, &valueVarPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    // The names are held themselves (the script may change the type of the
    // list they came from).
    Kiv_IncrRefCount(keyVarPtr);
    Kiv_IncrRefCount(valueVarPtr);
    Kiv_IncrRefCount(scriptPtr);
    Kiv_Obj *resultPtr = Kiv_NewDictObj();
    // Held so that the release at the end frees the dictionary after a failure and leaves it to
    // the interpreter after a success.
    Kiv_IncrRefCount(resultPtr);
    Kiv_DictSearch search;
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    int code = KIV_OK;
    // The caller has already checked that this is a dictionary, so no interpreter is passed.
    Kiv_DictObjFirst(nullptr, dictPtr, &search, &keyPtr, &valuePtr, &done);
    while (!done) {
        // The pair is held: the script may drop the dictionary's last
        // other holder.
        Kiv_IncrRefCount(keyPtr);
        Kiv_IncrRefCount(valuePtr);
        const char *failure = nullptr;
        Kiv_Obj *failedVar = nullptr;
        if (Kiv_ObjSetVar2(interp, keyVarPtr, nullptr, keyPtr, KIV_LEAVE_ERR_MSG) == nullptr) {
            failure = "couldn't set key variable: \"";
            failedVar = keyVarPtr;
        } else if (Kiv_ObjSetVar2(interp, valueVarPtr, nullptr, valuePtr, KIV_LEAVE_ERR_MSG)
                == nullptr) {
            failure = "couldn't set value variable: \"";
            failedVar = valueVarPtr;
        }
        if (failure != nullptr) {
            // Replaces the message left by the failed assignment with one that names the loop
            // variable.
            KivSetError(interp, {failure, KivObjText(failedVar), "\""}, {});
            code = KIV_ERROR;
        } else {
            code = Kiv_EvalObjEx(interp, scriptPtr, 0);
            if (code == KIV_OK) {
                int satisfied;
                // The script's result has to be a boolean. Anything else ends the filter with the
                // conversion's message.
                if (Kiv_GetBooleanFromObj(interp, Kiv_GetObjResult(interp), &satisfied) != KIV_OK) {
                    code = KIV_ERROR;
                } else if (satisfied) {
                    Kiv_DictObjPut(nullptr, resultPtr, keyPtr, valuePtr);
                }
            } else if (code == KIV_CONTINUE) {
                // `continue` skips the pair and is turned into success so that the loop goes on.
                code = KIV_OK;
            } else if (code == KIV_ERROR) {
                AddLineInfo(interp, "\"dict filter\" script");
            }
        }
        Kiv_DecrRefCount(keyPtr);
        Kiv_DecrRefCount(valuePtr);
        // Leaving before the search has run out means it has to be closed by hand. This covers
        // `break`, errors and other codes alike.
        if (code != KIV_OK) {
            Kiv_DictObjDone(&search);
            break;
        }
        Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
    }
    // `break` stops early but counts as success, so the pairs kept so far are returned, unlike in
    // `dict map`.
    if (code == KIV_BREAK) {
        code = KIV_OK;
    }
    // After an error or another code the interpreter's result belongs to that code and must not be
    // overwritten.
    if (code == KIV_OK) {
        Kiv_SetObjResult(interp, resultPtr);
    }
    Kiv_DecrRefCount(resultPtr);
    Kiv_DecrRefCount(scriptPtr);
    Kiv_DecrRefCount(keyVarPtr);
    Kiv_DecrRefCount(valueVarPtr);
    return code;
}

// Folding variables back into the dictionary held in a variable (after
// the script of `dict update` or `dict with`).  Reading the variables may
// run traces, which may replace or unset the dictionary variable: the
// dictionary is held while they run, and made ready for change only
// afterwards, when no more scripts can run.
struct FoldBack {
    // The dictionary to be changed. ReadVars may swap in a copy, so callers have to take it from
    // here afterwards and not from the pointer they passed in.
    Kiv_Obj *dictPtr;
    bool held = true;                 // our own reference on dictPtr
    std::vector<Kiv_Obj *> values;    // each held, null for no variable

    explicit FoldBack(Kiv_Obj *d) : dictPtr(d) { Kiv_IncrRefCount(dictPtr); }
    FoldBack(const FoldBack &) = delete;
    FoldBack &operator=(const FoldBack &) = delete;
    ~FoldBack() {
        for (Kiv_Obj *valuePtr : values) {
            if (valuePtr != nullptr) {
                Kiv_DecrRefCount(valuePtr);
            }
        }
        // Once ReadVars has given up the reference, dropping it again would release someone
        // else's, which is why held is tracked.
        if (held) {
            Kiv_DecrRefCount(dictPtr);
        }
    }

    // The values of the variables names[0], names[stride], ...; then the
    // dictionary is made unshared: still the variable's own value when
    // nothing else holds it (or only we do), else a copy.
    void ReadVars(Kiv_Interp *interp, int count, Kiv_Obj *const *names, int stride) {
        for (int i = 0; i < count; i++) {
            // Any read trace runs here. A missing variable is kept as null, so that positions in
            // values match those of the keys in PutAll.
            Kiv_Obj *valuePtr = Kiv_ObjGetVar2(interp, names[i * stride], nullptr, 0);
            if (valuePtr != nullptr) {
                Kiv_IncrRefCount(valuePtr);
            }
            values.push_back(valuePtr);
        }
        // When the variable and this object are the two holders, the count is 2; dropping ours
        // leaves 1, and the dictionary can be changed in place. With a count of 1 a trace has let
        // go of the variable's reference, and ours must stay or the dictionary would be freed.
        if (dictPtr->refCount > 1) {
            Kiv_DecrRefCount(dictPtr);
            held = false;
        }
        // A third holder leaves the count at 2 or more, so a copy is made. It has no reference
        // until Store, so a caller that stops before that must release it.
        if (Kiv_IsShared(dictPtr)) {
            dictPtr = Kiv_DuplicateObj(dictPtr);
        }
    }

    // Stores each value read under keys[i * stride] of targetPtr (dictPtr
    // or a dictionary inside it), or removes the key for a missing one.
    void PutAll(Kiv_Obj *targetPtr, int count, Kiv_Obj *const *keys, int stride) {
        // Position i pairs values[i] with keys[i * stride], so count must not exceed the number of
        // variables read by ReadVars.
        for (int i = 0; i < count; i++) {
            Kiv_Obj *keyPtr = keys[i * stride];
            Kiv_Obj *valuePtr = values[static_cast<size_t>(i)];
            if (valuePtr == nullptr) {
                Kiv_DictObjRemove(nullptr, targetPtr, keyPtr);
            } else if (valuePtr == dictPtr || valuePtr == targetPtr) {
                // The dictionary cannot hold itself.
                Kiv_DictObjPut(nullptr, targetPtr, keyPtr, Kiv_DuplicateObj(valuePtr));
            } else {
                Kiv_DictObjPut(nullptr, targetPtr, keyPtr, valuePtr);
            }
        }
    }

    // The temporary reference frees a copy that the variable did not take. Null means that the
    // assignment failed and left its message.
    Kiv_Obj *Store(Kiv_Interp *interp, Kiv_Obj *varNamePtr) {
        Kiv_IncrRefCount(dictPtr);
        Kiv_Obj *storedPtr = Kiv_ObjSetVar2(interp, varNamePtr, nullptr, dictPtr,
                KIV_LEAVE_ERR_MSG);
        Kiv_DecrRefCount(dictPtr);
        return storedPtr;
    }
};

// After the body of `dict update`: the variables' values go back under
// their keys.  data[0] is the list {dictVar key var ?key var ...?}.
int FinalizeDictUpdate(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *argsPtr = static_cast<Kiv_Obj *>(data[0]);
    // Added before the interpreter state is saved below, so that the note is part of what gets
    // restored.
    if (result == KIV_ERROR) {
        Kiv_AddErrorInfo(interp, "\n    (body of \"dict update\")");
    }
    int argc;
    Kiv_Obj **argv;
    Kiv_ListObjGetElements(nullptr, argsPtr, &argc, &argv);
    Kiv_Obj *dictPtr = Kiv_ObjGetVar2(interp, argv[0], nullptr, 0);
    // The body has unset the dictionary variable. There is nothing to fold into, and the body's
    // own result stands.
    if (dictPtr == nullptr) {
        Kiv_DecrRefCount(argsPtr);
        return result;
    }
    // Traces and assignments during the folding can overwrite the result, so the body's outcome is
    // put aside. It comes back when the folding succeeds; otherwise it is discarded and the
    // folding's error takes its place.
    Kiv_InterpState state = Kiv_SaveInterpState(interp, result);
    int size;
    if (Kiv_DictObjSize(interp, dictPtr, &size) != KIV_OK) {
        Kiv_DiscardInterpState(state);
        Kiv_DecrRefCount(argsPtr);
        return KIV_ERROR;
    }
    // argv[1..]: key, variable name, key, variable name, ...
    int pairs = (argc - 1) / 2;
    FoldBack fold(dictPtr);
    fold.ReadVars(interp, pairs, argv + 2, 2);
    fold.PutAll(fold.dictPtr, pairs, argv + 1, 2);
    Kiv_Obj *storedPtr = fold.Store(interp, argv[0]);
    // argv points into this list, so it may be released no earlier than after the last use of
    // argv[0] in Store.
    Kiv_DecrRefCount(argsPtr);
    if (storedPtr == nullptr) {
        Kiv_DiscardInterpState(state);
        return KIV_ERROR;
    }
    return Kiv_RestoreInterpState(interp, state);
}

int DictUpdateNRCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // The command word, the variable, the pairs and the script add up to an odd count, at least 5
    // with one pair.
    if (objc < 5 || (objc & 1) == 0) {
        Kiv_WrongNumArgs(interp, 1, objv, "varName key varName ?key varName ...? script");
        return KIV_ERROR;
    }
    // Unlike `dict set`, this needs an existing variable: a missing one is an error with a
    // message.
    Kiv_Obj *dictPtr = Kiv_ObjGetVar2(interp, objv[1], nullptr, KIV_LEAVE_ERR_MSG);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    int size;
    if (Kiv_DictObjSize(interp, dictPtr, &size) != KIV_OK) {
        return KIV_ERROR;
    }
    // Held: one of the variables set below may be the dictionary's own.
    Kiv_IncrRefCount(dictPtr);
    // The last word is the script and is kept out of the pairs: with objc 7 the loop takes i = 2
    // and i = 4 and stops at 6.
    for (int i = 2; i + 1 < objc - 1; i += 2) {
        Kiv_Obj *valuePtr;
        if (Kiv_DictObjGet(interp, dictPtr, objv[i], &valuePtr) != KIV_OK) {
            Kiv_DecrRefCount(dictPtr);
            return KIV_ERROR;
        }
        if (valuePtr == nullptr) {
            // The variable is unset so that an old value is not taken for the entry. If the body
            // leaves it unset, the key stays out of the dictionary. No message is asked for, as
            // the variable may not exist.
            KivObjUnsetVar2(interp, objv[i + 1], nullptr, 0);
            continue;
        }
        // The value is held while the name is read: the name may be the
        // dictionary itself, whose entries go when it becomes a name.
        Kiv_IncrRefCount(valuePtr);
        Kiv_Obj *storedPtr = Kiv_ObjSetVar2(interp, objv[i + 1], nullptr, valuePtr,
                KIV_LEAVE_ERR_MSG);
        Kiv_DecrRefCount(valuePtr);
        if (storedPtr == nullptr) {
            Kiv_DecrRefCount(dictPtr);
            return KIV_ERROR;
        }
    }
    // Let go before the body runs, so that this reference does not make the dictionary look shared
    // and force copies while the body changes it.
    Kiv_DecrRefCount(dictPtr);
    // Takes objv[1] up to the word before the script, so the callback has its own list of names
    // and keys and does not rely on objv, which may be gone by then.
    Kiv_Obj *argsPtr = Kiv_NewListObj(objc - 2, objv + 1);
    Kiv_IncrRefCount(argsPtr);
    Interp *iPtr = KivInterp(interp);
    KivNRAddCallback(interp, FinalizeDictUpdate, argsPtr, nullptr, nullptr, nullptr);
    return KivNREvalObjEx(interp, objv[objc - 1], 0, iPtr->innermostCommandFrame,
            ScriptWord(interp, objc - 1));
}

int DictUpdateCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, DictUpdateNRCmd, clientData, objc, objv);
}

// After the body of `dict with`: data[0] the variable name, data[1] the
// keys whose variables were set, data[2] the key path or null.
int FinalizeDictWith(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *varNamePtr = static_cast<Kiv_Obj *>(data[0]);
    auto *keysPtr = static_cast<Kiv_Obj *>(data[1]);
    auto *pathPtr = static_cast<Kiv_Obj *>(data[2]);
    if (result == KIV_ERROR) {
        Kiv_AddErrorInfo(interp, "\n    (body of \"dict with\")");
    }
    // Without a path the count stays zero and the variables go back into the outermost dictionary.
    int pathc = 0;
    Kiv_Obj **pathv = nullptr;
    if (pathPtr != nullptr) {
        Kiv_ListObjGetElements(nullptr, pathPtr, &pathc, &pathv);
    }
    Kiv_InterpState state = Kiv_SaveInterpState(interp, result);
    // The folding can run traces and change the result, so the body's outcome is saved first. It
    // is restored after success and gives way to the folding's error after a failure.
    if (KivDictWithFinish(interp, varNamePtr, pathc, pathv, keysPtr) != KIV_OK) {
        Kiv_DiscardInterpState(state);
        result = KIV_ERROR;
    } else {
        result = Kiv_RestoreInterpState(interp, state);
    }
    Kiv_DecrRefCount(varNamePtr);
    Kiv_DecrRefCount(keysPtr);
    if (pathPtr != nullptr) {
        Kiv_DecrRefCount(pathPtr);
    }
    return result;
}

int DictWithNRCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "dictVar ?key ...? script");
        return KIV_ERROR;
    }
    Kiv_Obj *dictPtr = Kiv_ObjGetVar2(interp, objv[1], nullptr, KIV_LEAVE_ERR_MSG);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    // For `dict with d a b script` objc is 5, so the path has 5 - 3 = 2 keys, `a` and `b`. After
    // this call the variables are set and keysPtr names them.
    Kiv_Obj *keysPtr = KivDictWithInit(interp, dictPtr, objc - 3, objv + 2);
    if (keysPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_IncrRefCount(keysPtr);
    Kiv_Obj *pathPtr = nullptr;
    // pathPtr stays null when there is no path, and the callback tests for that both when reading
    // and when releasing it.
    if (objc > 3) {
        pathPtr = Kiv_NewListObj(objc - 3, objv + 2);
        Kiv_IncrRefCount(pathPtr);
    }
    // The callback runs after this function has returned, so the variable name needs its own
    // reference, like the two lists. FinalizeDictWith releases the three.
    Kiv_IncrRefCount(objv[1]);
    Interp *iPtr = KivInterp(interp);
    KivNRAddCallback(interp, FinalizeDictWith, objv[1], keysPtr, pathPtr, nullptr);
    return KivNREvalObjEx(interp, objv[objc - 1], 0, iPtr->innermostCommandFrame,
            ScriptWord(interp, objc - 1));
}

int DictWithCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, DictWithNRCmd, clientData, objc, objv);
}

int DictKeysCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return DictKeysOrValues(interp, objc, objv, true);
}

int DictValuesCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return DictKeysOrValues(interp, objc, objv, false);
}

// The subcommands; each is the command ::kiv::dict::<name>.
constexpr EnsembleImplMap dictImplMap[] = {
    {"append", DictAppendCmd, KivCompileDictAppendCmd, nullptr, nullptr, 0},
    {"create", DictCreateCmd, KivCompileDictCreateCmd, nullptr, nullptr, 0},
    {"exists", DictExistsCmd, KivCompileDictExistsCmd, nullptr, nullptr, 0},
    {"filter", DictFilterCmd, nullptr, nullptr, nullptr, 0},
    {"for", DictForCmd, KivCompileDictForCmd, DictForNRCmd, nullptr, 0},
    {"get", DictGetCmd, KivCompileDictGetCmd, nullptr, nullptr, 0},
    {"incr", DictIncrCmd, KivCompileDictIncrCmd, nullptr, nullptr, 0},
    {"info", DictInfoCmd, KivCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"keys", DictKeysCmd, KivCompileBasic1Or2ArgCmd, nullptr, nullptr, 0},
    {"lappend", DictLappendCmd, KivCompileDictLappendCmd, nullptr, nullptr, 0},
    {"map", DictMapCmd, KivCompileDictMapCmd, DictMapNRCmd, nullptr, 0},
    {"merge", DictMergeCmd, KivCompileDictMergeCmd, nullptr, nullptr, 0},
    {"remove", DictRemoveCmd, KivCompileBasicMin1ArgCmd, nullptr, nullptr, 0},
    {"replace", DictReplaceCmd, nullptr, nullptr, nullptr, 0},
    {"set", DictSetCmd, KivCompileDictSetCmd, nullptr, nullptr, 0},
    {"size", DictSizeCmd, KivCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"unset", DictUnsetCmd, KivCompileDictUnsetCmd, nullptr, nullptr, 0},
    {"update", DictUpdateCmd, nullptr, DictUpdateNRCmd, nullptr, 0},
    {"values", DictValuesCmd, KivCompileBasic1Or2ArgCmd, nullptr, nullptr, 0},
    {"with", DictWithCmd, nullptr, DictWithNRCmd, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0}
};

}  // namespace

// ------------------------------------------------------------------------
// The two halves of `dict with`, shared with compiled code
// ------------------------------------------------------------------------

extern "C" Kiv_Obj *KivDictWithInit(Kiv_Interp *interp, Kiv_Obj *dictPtr, int pathc,
        Kiv_Obj *const pathv[]) {
    // Held: setting a variable below may replace the one the dictionary
    // came from.
    Kiv_IncrRefCount(dictPtr);
    Kiv_Obj *leafPtr = KivTraceDictPath(interp, dictPtr, pathc, pathv, KIV_DICT_PATH_READ);
    if (leafPtr == nullptr) {
        Kiv_DecrRefCount(dictPtr);
        return nullptr;
    }
    // Setting variables can run traces, so the inner dictionary is held as well while its pairs
    // are walked.
    Kiv_IncrRefCount(leafPtr);
    Kiv_Obj *keysPtr = Kiv_NewObj();
    Kiv_DictSearch search;
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    Kiv_DictObjFirst(nullptr, leafPtr, &search, &keyPtr, &valuePtr, &done);
    Kiv_Obj *failed = nullptr;
    while (!done) {
        // Each key is both the name of a variable and the key to store it under later, so one list
        // serves both purposes. `{a 1 b 2}` sets a to 1 and b to 2 and returns `a b`.
        Kiv_ListObjAppendElement(nullptr, keysPtr, keyPtr);
        if (Kiv_ObjSetVar2(interp, keyPtr, nullptr, valuePtr, KIV_LEAVE_ERR_MSG) == nullptr) {
            failed = keysPtr;
            // The search is left before its end and has to be closed. Variables set for earlier
            // pairs keep their new values.
            Kiv_DictObjDone(&search);
            break;
        }
        Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
    }
    Kiv_DecrRefCount(leafPtr);
    Kiv_DecrRefCount(dictPtr);
    if (failed != nullptr) {
        // The list has no references yet, so one is added and dropped to free it. After a success
        // it is returned in that state, and the caller has to hold it.
        Kiv_IncrRefCount(keysPtr);
        Kiv_DecrRefCount(keysPtr);
        return nullptr;
    }
    return keysPtr;
}

// Folds the variables named in keysPtr back into the dictionary, at the end of the path. Keys
// outside that list are left as they are, so a new variable made by the body is not added.
extern "C" int KivDictWithFinish(Kiv_Interp *interp, Kiv_Obj *varNamePtr, int pathc,
        Kiv_Obj *const pathv[], Kiv_Obj *keysPtr) {
    Kiv_Obj *dictPtr = Kiv_ObjGetVar2(interp, varNamePtr, nullptr, 0);
    if (dictPtr == nullptr) {
        // The dictionary variable is gone, which counts as success with nothing to store.
        return KIV_OK;
    }
    int size;
    if (Kiv_DictObjSize(interp, dictPtr, &size) != KIV_OK) {
        return KIV_ERROR;
    }
    int keyc;
    Kiv_Obj **keyv;
    Kiv_ListObjGetElements(nullptr, keysPtr, &keyc, &keyv);
    FoldBack fold(dictPtr);
    // A stride of 1 is used here and in PutAll, because the names and the keys are the same list.
    fold.ReadVars(interp, keyc, keyv, 1);
    Kiv_Obj *leafPtr = fold.dictPtr;
    if (pathc > 0) {
        // Traced after the variables have been read, as their traces may still change the
        // dictionary. The path is opened for update because PutAll writes into the dictionary at
        // its end. The added flag turns a path that the body has removed into a marker instead of
        // an error.
        leafPtr = KivTraceDictPath(interp, fold.dictPtr, pathc, pathv,
                KIV_DICT_PATH_UPDATE | KIV_DICT_PATH_EXISTS);
        if (leafPtr == nullptr || leafPtr == KIV_DICT_PATH_NON_EXISTENT) {
            // A copy made by ReadVars has no owner and is freed here, since Store will not run. If
            // no copy was made, the destructor does what is left to do. A vanished path is success
            // and the variable is not written.
            if (fold.dictPtr != dictPtr) {
                DropCreated(fold.dictPtr, true);
            }
            return leafPtr == nullptr ? KIV_ERROR : KIV_OK;
        }
    }
    fold.PutAll(leafPtr, keyc, keyv, 1);
    // PutAll changed the inner dictionary alone. The dictionaries around it must also drop what
    // they derived from its old contents, such as their text, before the outermost is stored.
    if (pathc > 0) {
        KivInvalidateDictChain(leafPtr);
    }
    return fold.Store(interp, varNamePtr) == nullptr ? KIV_ERROR : KIV_OK;
}

// Builds the ensemble from the table of subcommands, whose row of nulls marks the end. A new
// subcommand therefore has to go before that row.
extern "C" Kiv_Command KivInitDictCmd(Kiv_Interp *interp) {
    return KivMakeEnsemble(interp, "dict", dictImplMap);
}
