// The list commands: list, llength, lindex, lrange, linsert, lreplace,
// lrepeat, lreverse, lset, lassign, concat, join and split (lappend lives
// with the variable commands).

#include "kivInt.h"
#include "kivListInt.h"

#include <climits>

namespace {

// Reads first/last of a range against a list of length len.
int GetRange(Kiv_Interp *interp, Kiv_Obj *firstPtr, Kiv_Obj *lastPtr, int len,
        int *firstOut, int *lastOut) {
    // Passing len - 1 as the value of "end" makes "end" read as 4 and "end-1" as 3 for a list of
    // five; for an empty list "end" is -1. The two results are not clipped here, so they may be
    // negative or past the last element, and the callers bring them into range.
    if (KivGetIntForIndex(interp, firstPtr, len - 1, firstOut) != KIV_OK
            || KivGetIntForIndex(interp, lastPtr, len - 1, lastOut) != KIV_OK) {
        return KIV_ERROR;
    }
    return KIV_OK;
}

// The value itself when nothing else holds it or its record, else a copy
// sharing the record (modification then copies the record).
Kiv_Obj *UnsharedList(Kiv_Interp *interp, Kiv_Obj *listPtr) {
    // The test looks at the value's own reference count. An unshared value whose record has other
    // users is also returned as it is, and the append or replace that follows gives it a record of
    // its own when shareCount is above 1.
    if (!Kiv_IsShared(listPtr)) {
        return listPtr;
    }
    return KivListObjCopy(interp, listPtr);
}

// Sets the modified list as the result, or releases a copy made for a
// failed modification.
int FinishModified(Kiv_Interp *interp, Kiv_Obj *argPtr, Kiv_Obj *listPtr, int code) {
    // On failure a listPtr equal to argPtr belongs to the command's arguments and must be left
    // alone; a different pointer is the copy from UnsharedList, which has no other holder.
    if (code == KIV_OK) {
        Kiv_SetObjResult(interp, listPtr);
    } else if (listPtr != argPtr) {
        // The copy has no reference yet, so raising its count and dropping it again is what frees
        // it.
        Kiv_IncrRefCount(listPtr);
        Kiv_DecrRefCount(listPtr);
    }
    return code;
}

}  // namespace

extern "C" int KivListObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    // objc counts the command word, so "list a b" arrives with objc 3 and makes a list of two from
    // objv + 1.
    Kiv_SetObjResult(interp, objc > 1 ? Kiv_NewListObj(objc - 1, objv + 1) : Kiv_NewObj());
    return KIV_OK;
}

extern "C" int KivLlengthObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "list");
        return KIV_ERROR;
    }
    int len;
    // The conversion stays cached in the argument, so later list operations on the same value need
    // not parse its string again.
    if (Kiv_ListObjLength(interp, objv[1], &len) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewIntObj(len));
    return KIV_OK;
}

extern "C" int KivLindexObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "list ?index ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *elemPtr;
    // A single index word may itself be a list of indices, which KivLindexList sorts out. Several
    // words are taken as one index apiece; with no index word the count is 0 and KivLindexFlat
    // hands back the list itself.
    if (objc == 3) {
        elemPtr = KivLindexList(interp, objv[1], objv[2]);
    } else {
        elemPtr = KivLindexFlat(interp, objv[1], objc - 2, objv + 2);
    }
    if (elemPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, elemPtr);
    // Both lookups return the element with one reference for this caller. It is dropped after the
    // result has been set, since it may be what keeps the element alive.
    Kiv_DecrRefCount(elemPtr);
    return KIV_OK;
}

extern "C" int KivLrangeObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc != 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "list first last");
        return KIV_ERROR;
    }
    int len;
    // The length has to be known before the indices are read, because "end" is resolved against
    // it.
    if (Kiv_ListObjLength(interp, objv[1], &len) != KIV_OK) {
        return KIV_ERROR;
    }
    int first, last;
    if (GetRange(interp, objv[2], objv[3], len, &first, &last) != KIV_OK) {
        return KIV_ERROR;
    }
    // Out-of-range ends are clipped rather than refused: for five elements, -3 to 9 becomes 0 to
    // 4.
    if (first < 0) {
        first = 0;
    }
    if (last >= len) {
        last = len - 1;
    }
    // This also catches the empty list, where last has been clipped to -1 at most while first is
    // at least 0.
    if (first > last) {
        Kiv_SetObjResult(interp, Kiv_NewObj());
        return KIV_OK;
    }
    // Reading the indices may have shimmered the list (it can be one of
    // them): fetch the elements only now.
    int count;
    Kiv_Obj **elems;
    if (Kiv_ListObjGetElements(interp, objv[1], &count, &elems) != KIV_OK) {
        return KIV_ERROR;
    }
    // Trimming releases and moves elements inside the record, so neither the value nor its record
    // may have another user. Testing the value alone would let a second list that shares the
    // record lose its elements.
    if (!Kiv_IsShared(objv[1]) && !KivListRepIsShared(objv[1])) {
        KivListObjTrim(objv[1], first, last);
        Kiv_SetObjResult(interp, objv[1]);
    } else {
        // The new list takes its own references to the chosen elements: 1 to 3 copies three
        // pointers starting at elems + 1, and the source stays as it was.
        Kiv_SetObjResult(interp, Kiv_NewListObj(last - first + 1, elems + first));
    }
    return KIV_OK;
}

extern "C" int KivLinsertObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "list index ?element ...?");
        return KIV_ERROR;
    }
    int len;
    if (Kiv_ListObjLength(interp, objv[1], &len) != KIV_OK) {
        return KIV_ERROR;
    }
    int index;
    // Here "end" stands for len, not len - 1, so that inserting at "end" goes after the last
    // element: with three elements "end" is 3 and "end-1" is 2.
    if (KivGetIntForIndex(interp, objv[2], len, &index) != KIV_OK) {
        return KIV_ERROR;
    }
    // Clipping to len lets the test for an append below recognise positions beyond the end. A
    // negative index is passed on, and Kiv_ListObjReplace raises it to 0.
    if (index > len) {
        index = len;
    }
    Kiv_Obj *listPtr = UnsharedList(interp, objv[1]);
    if (listPtr == nullptr) {
        return KIV_ERROR;
    }
    int code;
    // One element at the end goes through the append routine, which asks for double the needed
    // room when it has to grow; other cases open a gap with a replace that deletes nothing.
    if (objc == 4 && index == len) {
        code = Kiv_ListObjAppendElement(interp, listPtr, objv[3]);
    } else {
        // The elements begin at objv[3]. Without element words objc - 3 is 0, and the call inserts
        // nothing.
        code = Kiv_ListObjReplace(interp, listPtr, index, 0, objc - 3, objv + 3);
    }
    return FinishModified(interp, objv[1], listPtr, code);
}

extern "C" int KivLreplaceObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "list first last ?element ...?");
        return KIV_ERROR;
    }
    int len;
    if (Kiv_ListObjLength(interp, objv[1], &len) != KIV_OK) {
        return KIV_ERROR;
    }
    int first, last;
    if (GetRange(interp, objv[2], objv[3], len, &first, &last) != KIV_OK) {
        return KIV_ERROR;
    }
    if (first < 0) {
        first = 0;
    }
    // A start past the last element is an error for a non-empty list: with three elements, index 3
    // is refused. An empty list accepts such a start, and Kiv_ListObjReplace then lowers it to 0.
    if (first >= len && len > 0) {
        KivSetError(interp, {"list doesn't contain element ", KivObjText(objv[2])},
                {"KIV", "OPERATION", "LREPLACE", "BADIDX"});
        return KIV_ERROR;
    }
    if (last >= len) {
        last = len - 1;
    }
    // A last before first deletes nothing and turns the command into an insertion before first: 1
    // to 3 gives a count of 3, while 2 to 1 gives 0.
    const int count = first <= last ? last - first + 1 : 0;
    Kiv_Obj *listPtr = UnsharedList(interp, objv[1]);
    if (listPtr == nullptr) {
        return KIV_ERROR;
    }
    int code = Kiv_ListObjReplace(interp, listPtr, first, count, objc - 4, objv + 4);
    return FinishModified(interp, objv[1], listPtr, code);
}

extern "C" int KivLrepeatObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "count ?value ...?");
        return KIV_ERROR;
    }
    int count;
    if (Kiv_GetIntFromObj(interp, objv[1], &count) != KIV_OK) {
        return KIV_ERROR;
    }
    // Zero is a valid count and leads to the empty result below.
    if (count < 0) {
        KivSetError(interp, {"bad count \"", KivDecimal(count), "\": must be integer >= 0"},
                {"KIV", "OPERATION", "LREPEAT", "NEGARG"});
        return KIV_ERROR;
    }
    const int numValues = objc - 2;
    // In 64 bits the product of two ints cannot overflow.
    const long long total = static_cast<long long>(count) * numValues;
    // The limit is tested on the 64-bit product, before it is narrowed to int for the allocation:
    // a count of 2000000000 with two values gives 4000000000, which an int cannot hold.
    if (total > KIV_LIST_MAX) {
        KivSetError(interp, {"max length of a Kiv list (", KivDecimal(KIV_LIST_MAX),
                " elements) exceeded"}, {"KIV", "MEMORY"});
        return KIV_ERROR;
    }
    // Either a zero count or an absence of values gets here, and both give an empty value without
    // a record.
    if (total == 0) {
        Kiv_SetObjResult(interp, Kiv_NewObj());
        return KIV_OK;
    }
    // Room for the whole product is reserved now because the fill and store routines below append
    // without checking the capacity.
    Kiv_Obj *listPtr = KivNewListObjOfCapacity(interp, static_cast<int>(total));
    if (listPtr == nullptr) {
        return KIV_ERROR;
    }
    // A single value has its reference count raised once by count instead of once per slot.
    if (numValues == 1) {
        KivListObjFill(listPtr, objv[2], count);
    } else {
        // The values are stored round by round to keep their order: a count of 2 with a and b
        // gives a b a b.
        for (int i = 0; i < count; i++) {
            for (int j = 0; j < numValues; j++) {
                KivListObjStoreNew(listPtr, objv[2 + j], 1);
            }
        }
    }
    Kiv_SetObjResult(interp, listPtr);
    return KIV_OK;
}

extern "C" int KivLreverseObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "list");
        return KIV_ERROR;
    }
    int len;
    Kiv_Obj **elems;
    if (Kiv_ListObjGetElements(interp, objv[1], &len, &elems) != KIV_OK) {
        return KIV_ERROR;
    }
    // Reversing zero or one element changes nothing, so the argument itself is the result and
    // keeps its string form.
    if (len <= 1) {
        Kiv_SetObjResult(interp, objv[1]);
        return KIV_OK;
    }
    // Swapping inside the record would be seen by another holder of the value or by another list
    // sharing the record, so both must be ruled out first.
    if (!Kiv_IsShared(objv[1]) && !KivListRepIsShared(objv[1])) {
        KivListObjReverseInPlace(objv[1]);
        Kiv_SetObjResult(interp, objv[1]);
        return KIV_OK;
    }
    Kiv_Obj *resultPtr = KivNewListObjOfCapacity(interp, len);
    if (resultPtr == nullptr) {
        return KIV_ERROR;
    }
    // The source is walked from the back while the new list is filled from the front. The source
    // keeps its references, so each stored element gets one more.
    for (int i = len - 1; i >= 0; i--) {
        KivListObjStoreNew(resultPtr, elems[i], 1);
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

extern "C" int KivLsetObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "listVar ?index? ?index ...? value");
        return KIV_ERROR;
    }
    Kiv_Obj *listPtr = Kiv_ObjGetVar2(interp, objv[1], nullptr, KIV_LEAVE_ERR_MSG);
    if (listPtr == nullptr) {
        return KIV_ERROR;
    }
    // The variable's own value is changed in place when nothing else holds
    // it; each form returns the new list with a reference for us.
    Kiv_Obj *finalValuePtr;
    // As with lindex, a lone index word may be a list of indices. Otherwise the words between the
    // variable name and the value are the path: "lset v 0 1 x" has objc 5 and two indices. With no
    // index, KivLsetFlat returns the value itself, which replaces the whole variable.
    if (objc == 4) {
        finalValuePtr = KivLsetList(interp, listPtr, objv[2], objv[3]);
    } else {
        finalValuePtr = KivLsetFlat(interp, listPtr, objc - 3, objv + 2, objv[objc - 1]);
    }
    if (finalValuePtr == nullptr) {
        return KIV_ERROR;
    }
    // The list is stored back even when it was changed in place, since a value shared with another
    // holder was duplicated and the variable still has the old one.
    Kiv_Obj *varValuePtr = Kiv_ObjSetVar2(interp, objv[1], nullptr, finalValuePtr,
            KIV_LEAVE_ERR_MSG);
    // Our reference is dropped before the failure test so that both outcomes release it. From here
    // on the value returned by the store is used, not finalValuePtr.
    Kiv_DecrRefCount(finalValuePtr);
    if (varValuePtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, varValuePtr);
    return KIV_OK;
}

extern "C" int KivLassignObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "list ?varName ...?");
        return KIV_ERROR;
    }
    // A private copy keeps the element array stable while variable traces
    // run during the assignments.
    Kiv_Obj *copyPtr = KivListObjCopy(interp, objv[1]);
    if (copyPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_IncrRefCount(copyPtr);
    int listc;
    Kiv_Obj **listv;
    // The copy is already a list or a pure empty value, so this cannot fail and needs no
    // interpreter for a message.
    Kiv_ListObjGetElements(nullptr, copyPtr, &listc, &listv);
    int varc = objc - 2;
    for (int i = 0; i < varc; i++) {
        // Variables beyond the end of the list are set to a new empty value.
        Kiv_Obj *valuePtr = (i < listc) ? listv[i] : Kiv_NewObj();
        // A failure stops the loop at once; variables assigned before it keep their new values.
        if (Kiv_ObjSetVar2(interp, objv[i + 2], nullptr, valuePtr, KIV_LEAVE_ERR_MSG) == nullptr) {
            Kiv_DecrRefCount(copyPtr);
            return KIV_ERROR;
        }
    }
    // Elements without a variable become the result: five elements and two variables return the
    // last three, from listv + 2.
    if (listc > varc) {
        Kiv_SetObjResult(interp, Kiv_NewListObj(listc - varc, listv + varc));
    } else {
        Kiv_ResetResult(interp);
    }
    Kiv_DecrRefCount(copyPtr);
    return KIV_OK;
}

extern "C" int KivConcatObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    // With no arguments the count is 0 and Kiv_ConcatObj returns an empty value.
    Kiv_SetObjResult(interp, Kiv_ConcatObj(objc - 1, objv + 1));
    return KIV_OK;
}

extern "C" int KivJoinObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2 || objc > 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "list ?joinString?");
        return KIV_ERROR;
    }
    int len;
    Kiv_Obj **elems;
    if (Kiv_ListObjGetElements(interp, objv[1], &len, &elems) != KIV_OK) {
        return KIV_ERROR;
    }
    // A lone element is returned as the value itself, so it keeps its internal form, and the join
    // string is not looked at.
    if (len == 1) {
        Kiv_SetObjResult(interp, elems[0]);
        return KIV_OK;
    }
    // Hold the elements: the join string may be the list itself.
    Kiv_Obj *holder = KivListObjCopy(nullptr, objv[1]);
    Kiv_IncrRefCount(holder);
    // The array is fetched again through the holder, whose reference keeps the record alive even
    // if reading the join string gives the argument another internal form.
    Kiv_ListObjGetElements(nullptr, holder, &len, &elems);
    int joinLength = 1;
    const char *joinString = " ";
    if (objc == 3) {
        joinString = Kiv_GetStringFromObj(objv[2], &joinLength);
    }
    Kiv_Obj *resultPtr = Kiv_NewObj();
    for (int i = 0; i < len; i++) {
        // The separator goes before every element except the first, so a, b and c joined with ","
        // give a,b,c with nothing at the end. An empty join string adds nothing.
        if (i > 0 && joinLength > 0) {
            Kiv_AppendToObj(resultPtr, joinString, joinLength);
        }
        Kiv_AppendObjToObj(resultPtr, elems[i]);
    }
    // The holder is released after the loop because elems points into its record.
    Kiv_DecrRefCount(holder);
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

extern "C" int KivSplitObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2 || objc > 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "string ?splitChars?");
        return KIV_ERROR;
    }
    // The length must match the four default characters below; being above 1, it sends the default
    // case to the general loop at the end.
    int splitCharLen = 4;
    const char *splitChars = " \n\t\r";
    if (objc == 3) {
        splitChars = Kiv_GetStringFromObj(objv[2], &splitCharLen);
    }
    int stringLen;
    const char *string = Kiv_GetStringFromObj(objv[1], &stringLen);
    const char *end = string + stringLen;
    Kiv_Obj *listPtr = Kiv_NewObj();
    Kiv_IncrRefCount(listPtr);

    if (stringLen == 0) {
        // Nothing to split: the empty list.
    } else if (splitCharLen == 0) {
        // Every character is an element; equal characters share a value.
        Kiv_HashTable charReuseTable;
        // The character code itself, cast to a pointer, is the key; no memory stands behind it.
        Kiv_InitHashTable(&charReuseTable, KIV_ONE_WORD_KEYS);
        for (const char *p = string; p < end;) {
            Kiv_UniChar ch;
            int len = KivUtfToUniChar(p, &ch);
            // A sequence cut short by the end of the string is limited to the bytes that remain,
            // so p cannot step past end.
            if (p + len > end) {
                len = static_cast<int>(end - p);
            }
            int isNew;
            Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&charReuseTable,
                    reinterpret_cast<const void *>(static_cast<std::uintptr_t>(ch)), &isNew);
            Kiv_Obj *elemPtr;
            // The table stores the pointer without taking a reference; the append just below lets
            // the list keep the value alive. Splitting "aba" gives three elements but creates two
            // values.
            if (isNew) {
                elemPtr = Kiv_NewStringObj(p, len);
                Kiv_SetHashValue(hPtr, elemPtr);
            } else {
                elemPtr = static_cast<Kiv_Obj *>(Kiv_GetHashValue(hPtr));
            }
            Kiv_ListObjAppendElement(nullptr, listPtr, elemPtr);
            p += len;
        }
        Kiv_DeleteHashTable(&charReuseTable);
    } else if (splitCharLen == 1) {
        // One split byte: a plain byte search.
        const char ch = splitChars[0];
        const char *elemStart = string;
        // The bytes between two matches form an element, and adjacent matches give an empty one:
        // "a,b,,c" split at "," gives a, b, an empty element and c. A lone byte can be searched
        // for directly, since in UTF-8 an ASCII byte does not occur inside a longer sequence.
        for (const char *p; (p = static_cast<const char *>(
                std::memchr(elemStart, ch, static_cast<std::size_t>(end - elemStart))))
                != nullptr;) {
            Kiv_ListObjAppendElement(nullptr, listPtr,
                    Kiv_NewStringObj(elemStart, static_cast<int>(p - elemStart)));
            elemStart = p + 1;
        }
        // The rest after the last match is added even when it is empty, so "a," gives two
        // elements.
        Kiv_ListObjAppendElement(nullptr, listPtr,
                Kiv_NewStringObj(elemStart, static_cast<int>(end - elemStart)));
    } else {
        const char *splitEnd = splitChars + splitCharLen;
        const char *elemStart = string;
        for (const char *p = string; p < end;) {
            Kiv_UniChar ch;
            int len = KivUtfToUniChar(p, &ch);
            if (p + len > end) {
                len = static_cast<int>(end - p);
            }
            bool isSplit = false;
            // Split characters are compared as decoded characters, so one that takes several bytes
            // matches as a whole and not byte by byte.
            for (const char *q = splitChars; q < splitEnd;) {
                Kiv_UniChar splitChar;
                q += KivUtfToUniChar(q, &splitChar);
                if (splitChar == ch) {
                    isSplit = true;
                    break;
                }
            }
            if (isSplit) {
                Kiv_ListObjAppendElement(nullptr, listPtr,
                        Kiv_NewStringObj(elemStart, static_cast<int>(p - elemStart)));
                // The next element starts after the full width of the separator, which may be more
                // than one byte.
                elemStart = p + len;
            }
            p += len;
        }
        Kiv_ListObjAppendElement(nullptr, listPtr,
                Kiv_NewStringObj(elemStart, static_cast<int>(end - elemStart)));
    }
    Kiv_SetObjResult(interp, listPtr);
    // The list was held by our own reference while it was built; it goes once the result has been
    // set.
    Kiv_DecrRefCount(listPtr);
    return KIV_OK;
}
