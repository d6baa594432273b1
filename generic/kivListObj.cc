// List values: the "list" type (a shared, copy-on-write array of element
// references with a cached string form), the public list operations, nested
// index and set, concatenation, and the index notation (end, end-N, M+N)
// with its "end-offset" cache type.

#include "kivInt.h"
#include "kivListInt.h"

#include <climits>
#include <vector>

namespace {

// Largest element count whose record size still fits in 32 bits.
constexpr int kListMax = KIV_LIST_MAX;

// Elements of a list string are at most this many bytes apart when quoted;
// a total above it does not fit a value's length.
constexpr long long kMaxValueSize = INT_MAX;

// The record behind one or more list values. It owns one reference to each of the first count
// elements, and the slots from there to capacity hold no meaningful data. While shareCount is
// above 1 the elements must not be changed through one of the values; the modifying routines first
// give their value a record of its own.
struct ListRep {
    int shareCount;   // list values using this record
    int capacity;     // element slots allocated
    int count;        // slots in use
    int canonical;    // 1 when the owner's string was generated from here
    // Declared with one slot but allocated with capacity slots, so the array runs on past the
    // declared end of the struct.
    Kiv_Obj *elements[1];
};

// Counting from the start of the array keeps the one declared slot from being counted twice in the
// size.
constexpr std::size_t kListHeaderSize = offsetof(ListRep, elements);

// With 8-byte pointers and a 16-byte header, the limit of 536870909 elements takes 4294967288
// bytes. One more element would take 4294967296, which no longer fits the 32-bit size handed to
// the allocator.
inline std::size_t ListRepSize(long long capacity) {
    return kListHeaderSize + static_cast<std::size_t>(capacity) * sizeof(Kiv_Obj *);
}

// Meaningful just for a value whose type is kivListType; for another type these bits belong to
// something else, so callers check or convert first.
inline ListRep *ListRepOf(const Kiv_Obj *objPtr) {
    return static_cast<ListRep *>(objPtr->intRep.twoPtrValue.ptr1);
}

// Attaches the value as one more user of the record. The old internal form is overwritten without
// being released, so the caller must have freed it. The second pointer starts out null because
// KivLsetFlat uses it as a temporary link.
inline void ListSetIntRep(Kiv_Obj *objPtr, ListRep *repPtr) {
    objPtr->intRep.twoPtrValue.ptr1 = repPtr;
    objPtr->intRep.twoPtrValue.ptr2 = nullptr;
    repPtr->shareCount++;
    objPtr->objType = &kivListType;
}

// The empty string without internal form is the empty list; reading it
// needs no conversion.
inline bool IsPureEmpty(const Kiv_Obj *objPtr) {
    // The test is for the shared kivEmptyString pointer, not for a length of zero, and a value
    // that has an internal form does not qualify.
    return objPtr->bytes == kivEmptyString && objPtr->objType == nullptr;
}

// Changing a value that has other holders would alter it for them too, so the modifying operations
// treat this as a fatal caller error rather than a script error.
void PanicIfShared(Kiv_Obj *objPtr, const char *operation) {
    if (Kiv_IsShared(objPtr)) {
        KivPanicNoReturn("%s called with shared object", operation);
    }
}

void SetMaxLengthError(Kiv_Interp *interp) {
    KivSetError(interp, {"max length of a Kiv list (", KivDecimal(kListMax), " elements) exceeded"},
            {"KIV", "MEMORY"});
}

// Allocates a record of the given capacity holding objc new references to
// objv (objv may be null when objc is 0).  Reports through interp only
// when `report` is set; returns null on failure.
ListRep *AttemptNewListRep(Kiv_Interp *interp, long long capacity, int objc,
        Kiv_Obj *const *objv, bool report = true) {
    // The capacity arrives as a long long so that callers can ask for double the present size
    // without overflow; it is narrowed after this test.
    if (capacity > kListMax) {
        if (report) {
            SetMaxLengthError(interp);
        }
        return nullptr;
    }
    // There is at least one slot, even for a list that turns out to have no elements.
    if (capacity < 1) {
        capacity = 1;
    }
    const std::size_t size = ListRepSize(capacity);
    auto *repPtr = static_cast<ListRep *>(Kiv_AttemptAlloc(static_cast<unsigned int>(size)));
    if (repPtr == nullptr) {
        if (report) {
            KivSetError(interp, {"list creation failed: unable to alloc ",
                    KivDecimal(static_cast<long>(static_cast<unsigned int>(size))), " bytes"},
                    {"KIV", "MEMORY"});
        }
        return nullptr;
    }
    // A new record has no user until ListSetIntRep or the caller sets shareCount. If it is given
    // up before that, it has to be freed directly.
    repPtr->shareCount = 0;
    repPtr->capacity = static_cast<int>(capacity);
    repPtr->count = objc;
    repPtr->canonical = 0;
    for (int i = 0; i < objc; i++) {
        repPtr->elements[i] = objv[i];
        Kiv_IncrRefCount(objv[i]);
    }
    return repPtr;
}

// The same for creators that cannot fail: a failure is fatal.
ListRep *NewListIntRep(int objc, Kiv_Obj *const *objv) {
    // Empty lists get no record this way; Kiv_NewListObj and Kiv_SetListObj deal with a zero count
    // before calling.
    if (objc <= 0) {
        KivPanicNoReturn("NewListIntRep: expects postive element count");
    }
    if (objc > kListMax) {
        KivPanicNoReturn("max length of a Kiv list (%d elements) exceeded", kListMax);
    }
    ListRep *repPtr = AttemptNewListRep(nullptr, objc, objc, objv);
    if (repPtr == nullptr) {
        KivPanicNoReturn("list creation failed: unable to alloc %u bytes",
                static_cast<unsigned int>(ListRepSize(objc)));
    }
    return repPtr;
}

// Tries the capacities in order; only the last attempt reports.
ListRep *AttemptNewListRepGrowing(Kiv_Interp *interp, const long long *capacities, int n) {
    // Capacities are tried from the most generous to the bare minimum. One above the limit is
    // skipped unless it is the last, which goes through so that its failure leaves a message. The
    // record returned has a count of 0, and the caller fills it.
    for (int i = 0; i < n; i++) {
        if (i < n - 1 && capacities[i] > kListMax) {
            continue;
        }
        ListRep *repPtr = AttemptNewListRep(interp, capacities[i], 0, nullptr, i == n - 1);
        if (repPtr != nullptr) {
            return repPtr;
        }
    }
    return nullptr;
}

// Drops one user of the record; the last one releases the elements.
void ReleaseListRep(ListRep *repPtr) {
    // The elements are released before the block because the loop reads their pointers from it.
    // Releasing a nested list can in turn release that list's own record.
    if (--repPtr->shareCount <= 0) {
        for (int i = 0; i < repPtr->count; i++) {
            Kiv_DecrRefCount(repPtr->elements[i]);
        }
        Kiv_Free(repPtr);
    }
}

void FreeListInternalRep(Kiv_Obj *listPtr) {
    // This drops one share, so other lists using the record keep its elements. The string form is
    // not touched.
    ReleaseListRep(ListRepOf(listPtr));
    listPtr->intRep.twoPtrValue.ptr1 = nullptr;
    listPtr->intRep.twoPtrValue.ptr2 = nullptr;
    listPtr->objType = nullptr;
}

// A duplicate becomes another user of the same record, whatever the length of the list. The
// elements are copied later, when one of the two values is modified.
void DupListInternalRep(Kiv_Obj *srcPtr, Kiv_Obj *copyPtr) {
    ListSetIntRep(copyPtr, ListRepOf(srcPtr));
}

int SetListFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr);
void UpdateStringOfList(Kiv_Obj *listPtr);

// Gives the value's record, converting if needed.  A pure empty string
// gives null (and KIV_OK): the empty list without a record.
inline int GetListRep(Kiv_Interp *interp, Kiv_Obj *listPtr, ListRep **repPtrPtr) {
    if (listPtr->objType != &kivListType) {
        if (IsPureEmpty(listPtr)) {
            *repPtrPtr = nullptr;
            return KIV_OK;
        }
        // A failed parse leaves the value as it was, because SetListFromAny replaces the old
        // internal form after a complete parse.
        if (SetListFromAny(interp, listPtr) != KIV_OK) {
            return KIV_ERROR;
        }
    }
    *repPtrPtr = ListRepOf(listPtr);
    return KIV_OK;
}

// Gives the value (known to be a list) a record of its own, copying the
// element references if the record is shared.
int MakeRepUnshared(Kiv_Interp *interp, Kiv_Obj *listPtr) {
    ListRep *repPtr = ListRepOf(listPtr);
    // A sole user already owns the record and nothing is copied. The caller must have made sure
    // that the value is a list, as its pointer is used unchecked.
    if (repPtr->shareCount <= 1) {
        return KIV_OK;
    }
    // The copy takes its own reference to every element, while the old record keeps its references
    // for the remaining users.
    ListRep *newPtr = AttemptNewListRep(interp, repPtr->capacity, repPtr->count,
            repPtr->elements);
    if (newPtr == nullptr) {
        return KIV_ERROR;
    }
    newPtr->canonical = repPtr->canonical;
    // A plain decrement is enough: shareCount was at least 2, so a user remains and the record
    // need not be released.
    repPtr->shareCount--;
    newPtr->shareCount = 1;
    listPtr->intRep.twoPtrValue.ptr1 = newPtr;
    return KIV_OK;
}

// ------------------------------------------------------------------------
// Parsing a string into elements
// ------------------------------------------------------------------------

// A new value holding one element's text: verbatim, or with its backslash
// sequences substituted.
Kiv_Obj *NewElementObj(const char *start, int size, int literal) {
    // The fields are filled in by hand and the count starts at 0; the caller takes the first
    // reference.
    Kiv_Obj *elemPtr = KivAllocObjStorage();
    elemPtr->refCount = 0;
    elemPtr->objType = nullptr;
    // Empty text uses the shared kivEmptyString with no type, so the element counts as a pure
    // empty list and can be read as one without parsing.
    if (size == 0) {
        elemPtr->bytes = kivEmptyString;
        elemPtr->length = 0;
    } else if (literal) {
        elemPtr->bytes = nullptr;
        KivInitStringRep(elemPtr, start, size);
    } else {
        char *buf = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(size) + 1));
        int length = KivCopyAndCollapse(size, start, buf);
        // Should substitution leave nothing, the buffer is given back and kivEmptyString is used,
        // so that both routes represent an empty element in the same way.
        if (length == 0) {
            Kiv_Free(buf);
            elemPtr->bytes = kivEmptyString;
            elemPtr->length = 0;
        } else {
            elemPtr->bytes = buf;
            elemPtr->length = length;
        }
    }
    return elemPtr;
}

// A dictionary without a string form becomes key, value, key, value ...
// straight from its chain, without generating a string.
int SetListFromDict(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    int size = 0;
    Kiv_DictObjSize(nullptr, objPtr, &size);
    // Three pairs need six slots. The doubling is done in long long so that it cannot overflow an
    // int.
    ListRep *repPtr = AttemptNewListRep(interp, size > 0 ? 2LL * size : 1, 0, nullptr);
    if (repPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_DictSearch search;
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    Kiv_DictObjFirst(nullptr, objPtr, &search, &keyPtr, &valuePtr, &done);
    while (!done) {
        repPtr->elements[repPtr->count++] = keyPtr;
        Kiv_IncrRefCount(keyPtr);
        repPtr->elements[repPtr->count++] = valuePtr;
        Kiv_IncrRefCount(valuePtr);
        Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
    }
    // By now the record has its own references to the keys and values; without them, freeing the
    // dictionary form could destroy values that it alone was holding.
    KivFreeIntRep(objPtr);
    ListSetIntRep(objPtr, repPtr);
    return KIV_OK;
}

// The record is built on the side and attached when the whole string has been read, so text that
// is not a list leaves the value unchanged. The string form stays, and canonical remains 0 because
// the string was not generated from the record.
int SetListFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    if (objPtr->objType == &kivDictType && objPtr->bytes == nullptr) {
        return SetListFromDict(interp, objPtr);
    }

    int length;
    const char *string = Kiv_GetStringFromObj(objPtr, &length);
    const char *limit = string + length;
    // KivMaxListLength gives an upper limit on the element count, so one allocation is enough and
    // the loop does not have to grow the record.
    const int bound = KivMaxListLength(string, length, nullptr);
    ListRep *repPtr = AttemptNewListRep(interp, bound > 0 ? bound : 1, 0, nullptr);
    if (repPtr == nullptr) {
        return KIV_ERROR;
    }

    const char *next = string;
    while (next < limit) {
        const char *elemStart;
        int elemSize, literal;
        // On success next has moved past the element, and elemStart with elemSize marks its text.
        // literal tells whether the text can be taken verbatim or has backslash sequences to
        // substitute.
        if (KivFindElement(interp, next, static_cast<int>(limit - next), &elemStart, &next,
                &elemSize, &literal) != KIV_OK) {
            // The record has no user yet, so its elements are released here by hand and the block
            // is freed directly.
            for (int i = 0; i < repPtr->count; i++) {
                Kiv_DecrRefCount(repPtr->elements[i]);
            }
            Kiv_Free(repPtr);
            return KIV_ERROR;
        }
        // An element that starts at the limit means that nothing but trailing space was left, so
        // no element is added.
        if (elemStart == limit) {
            break;
        }
        if (repPtr->count >= repPtr->capacity) {
            // The bound is an upper limit by construction.
            KivPanicNoReturn("SetListFromAny: element count above its bound");
        }
        Kiv_Obj *elemPtr = NewElementObj(elemStart, elemSize, literal);
        Kiv_IncrRefCount(elemPtr);
        repPtr->elements[repPtr->count++] = elemPtr;
    }

    // The old form is freed as late as possible, after the last point where the conversion could
    // fail.
    KivFreeIntRep(objPtr);
    ListSetIntRep(objPtr, repPtr);
    return KIV_OK;
}

// ------------------------------------------------------------------------
// The canonical string
// ------------------------------------------------------------------------

// Container values (lists, dicts) without a string form whose elements are
// containers without a string form would regenerate their strings
// recursively, one native frame per level.  This walks such elements
// depth-first with an explicit stack and generates their strings bottom-up,
// so that the caller's own generation never nests more than one level.
struct PendingNode {
    Kiv_Obj *objPtr;
    std::vector<Kiv_Obj *> children;   // still needing a string, in reverse
    std::vector<Kiv_Obj *> generated;  // children whose string was made here
};

inline bool NeedsNestedString(const Kiv_Obj *objPtr) {
    return objPtr->bytes == nullptr
            && (objPtr->objType == &kivListType || objPtr->objType == &kivDictType);
}

// Gathers the direct children that still need a string, last one first, because the walk takes
// them from the back of the vector and so handles them in list order. A container that is not a
// list is read as a dictionary.
void CollectNeedy(Kiv_Obj *objPtr, std::vector<Kiv_Obj *> &out) {
    if (objPtr->objType == &kivListType) {
        ListRep *repPtr = ListRepOf(objPtr);
        for (int i = repPtr->count - 1; i >= 0; i--) {
            if (NeedsNestedString(repPtr->elements[i])) {
                out.push_back(repPtr->elements[i]);
            }
        }
    } else {
        Kiv_DictSearch search;
        Kiv_Obj *keyPtr, *valuePtr;
        int done;
        std::vector<Kiv_Obj *> forward;
        Kiv_DictObjFirst(nullptr, objPtr, &search, &keyPtr, &valuePtr, &done);
        while (!done) {
            if (NeedsNestedString(keyPtr)) {
                forward.push_back(keyPtr);
            }
            if (NeedsNestedString(valuePtr)) {
                forward.push_back(valuePtr);
            }
            Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
        }
        // A dictionary can be walked forward only, so its children are gathered first and then
        // reversed. The assignment replaces the contents of out, so callers pass in an empty
        // vector.
        out.assign(forward.rbegin(), forward.rend());
    }
}

}  // namespace

extern "C" void KivPrepareNestedStrings(Kiv_Obj *containerPtr) {
    std::vector<Kiv_Obj *> top;
    CollectNeedy(containerPtr, top);
    // Only a child that is itself a container of needy values leads deeper;
    // a single level is done by the ordinary generation below.
    bool deep = false;
    // The search for a second level stops at the first child that has one; how deep it goes does
    // not matter yet.
    for (Kiv_Obj *childPtr : top) {
        std::vector<Kiv_Obj *> grand;
        CollectNeedy(childPtr, grand);
        if (!grand.empty()) {
            deep = true;
            break;
        }
    }
    if (!deep) {
        return;
    }
    // Each level's string contains the strings of all levels below it, so
    // keeping every intermediate string would cost memory quadratic in
    // the depth.  A string made here only to build its parent's is
    // dropped again once the parent has its own (it can be regenerated).
    std::vector<PendingNode> stack;
    // The container is the bottom node of the stack. It stays there to the end, and its own string
    // is left to the caller.
    stack.push_back(PendingNode{containerPtr, std::move(top), {}});
    while (!stack.empty()) {
        PendingNode &node = stack.back();
        if (node.children.empty()) {
            if (stack.size() == 1) {
                break;  // the container itself: its caller generates it
            }
            // The node is a reference into the stack, so what is still needed from it is taken out
            // before pop_back destroys it.
            Kiv_Obj *doneObj = node.objPtr;
            std::vector<Kiv_Obj *> generated = std::move(node.generated);
            stack.pop_back();
            // Every needy element below is done, so this generation does
            // not descend.
            Kiv_GetString(doneObj);
            // Take A holding B, B holding C and C holding D. D gets its string first, C's is built
            // from it and D's is dropped, then B's is built and C's is dropped. When the walk ends
            // B still has its string, ready for A.
            for (Kiv_Obj *childPtr : generated) {
                Kiv_InvalidateStringRep(childPtr);
            }
            // Children of the bottom container are not recorded, so their strings remain for the
            // generation that the caller is about to do.
            if (stack.size() > 1) {
                stack.back().generated.push_back(doneObj);
            }
            continue;
        }
        Kiv_Obj *childPtr = node.children.back();
        node.children.pop_back();
        if (!NeedsNestedString(childPtr)) {
            continue;  // reached twice (the same value held twice)
        }
        PendingNode childNode{childPtr, {}, {}};
        // The child's own needy children are collected before it is pushed, so a node with an
        // empty list has nothing left to wait for.
        CollectNeedy(childPtr, childNode.children);
        stack.push_back(std::move(childNode));
    }
}

namespace {

// Works in two passes over the elements: the first measures them and chooses the quoting, the
// second writes into a buffer of exactly that reserve. The flags carry the quoting choice from one
// pass to the other.
void UpdateStringOfList(Kiv_Obj *listPtr) {
    constexpr int kLocalSize = 20;
    ListRep *repPtr = ListRepOf(listPtr);
    const int numElems = repPtr->count;
    // From here on the string is derived from the record, which lets KivListIsCanonical accept the
    // list even though it has a string.
    repPtr->canonical = 1;
    if (numElems == 0) {
        listPtr->bytes = kivEmptyString;
        listPtr->length = 0;
        return;
    }
    // Without this, reading the strings of deeply nested elements below would recurse once per
    // level of nesting.
    KivPrepareNestedStrings(listPtr);

    int localFlags[kLocalSize];
    std::vector<int> heapFlags;
    int *flagPtr = localFlags;
    // Up to 20 elements use the array on the stack; longer lists get their flags from the heap.
    if (numElems > kLocalSize) {
        heapFlags.resize(static_cast<std::size_t>(numElems));
        flagPtr = heapFlags.data();
    }

    // The sum is kept in 64 bits and checked after every element, so it cannot wrap around before
    // the limit is noticed.
    long long bytesNeeded = 0;
    for (int i = 0; i < numElems; i++) {
        int length;
        const char *elem = Kiv_GetStringFromObj(repPtr->elements[i], &length);
        // A leading # matters just at the start of the list, so elements after the first are told
        // not to quote it.
        flagPtr[i] = (i ? ELEM_NO_HASH_QUOTE : 0);
        bytesNeeded += KivScanElement(elem, length, &flagPtr[i]);
        if (bytesNeeded > kMaxValueSize) {
            KivPanicNoReturn("max size for a Kiv value (%d bytes) exceeded", INT_MAX);
        }
    }
    // One separator per element; the last slot holds the terminator.
    bytesNeeded += numElems;
    // The terminator is not part of the value's length, hence the 1 taken off. For a and bcd the
    // sum is 1 + 3 + 2 = 6 bytes: five characters of text and the terminator.
    if (bytesNeeded - 1 > kMaxValueSize) {
        KivPanicNoReturn("max size for a Kiv value (%d bytes) exceeded", INT_MAX);
    }

    char *start = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(bytesNeeded)));
    char *dst = start;
    for (int i = 0; i < numElems; i++) {
        int length;
        const char *elem = Kiv_GetStringFromObj(repPtr->elements[i], &length);
        // The flag is set again in case the scan replaced the contents of the flag word; both
        // passes must agree on the treatment of #.
        flagPtr[i] |= (i ? ELEM_NO_HASH_QUOTE : 0);
        dst += KivConvertElement(elem, length, dst, flagPtr[i]);
        *dst++ = ' ';
    }
    // The loop leaves a space after every element, and the one after the last is overwritten by
    // the terminator. Zero elements were dealt with above, so that space exists.
    dst[-1] = '\0';
    listPtr->bytes = start;
    listPtr->length = static_cast<int>(dst - 1 - start);
}

}  // namespace

extern "C" {

const Kiv_ObjType kivListType = {
    "list", FreeListInternalRep, DupListInternalRep, UpdateStringOfList, SetListFromAny
};

}  // extern "C"

// ------------------------------------------------------------------------
// Public list operations
// ------------------------------------------------------------------------

extern "C" Kiv_Obj *Kiv_NewListObj(int objc, Kiv_Obj *const objv[]) {
    Kiv_Obj *listPtr = Kiv_NewObj();
    // An empty list stays the plain empty value without a record, which the readers accept through
    // GetListRep.
    if (objc <= 0) {
        return listPtr;
    }
    ListRep *repPtr = NewListIntRep(objc, objv);
    // The empty string of the new value must go, otherwise it would be taken for the list's text
    // in place of the record.
    Kiv_InvalidateStringRep(listPtr);
    ListSetIntRep(listPtr, repPtr);
    return listPtr;
}

// The last two arguments are ignored, so this behaves exactly like Kiv_NewListObj.
extern "C" Kiv_Obj *Kiv_DbNewListObj(int objc, Kiv_Obj *const objv[], const char *, int) {
    return Kiv_NewListObj(objc, objv);
}

extern "C" void Kiv_SetListObj(Kiv_Obj *objPtr, int objc, Kiv_Obj *const objv[]) {
    PanicIfShared(objPtr, "Kiv_SetListObj");
    // The new elements may be held only through the old form: take the new
    // record before releasing it.
    ListRep *repPtr = objc > 0 ? NewListIntRep(objc, objv) : nullptr;
    KivFreeIntRep(objPtr);
    Kiv_InvalidateStringRep(objPtr);
    if (repPtr != nullptr) {
        ListSetIntRep(objPtr, repPtr);
    } else {
        // For no elements the value becomes the pure empty string; its type is expected to be
        // cleared by KivFreeIntRep above.
        objPtr->bytes = kivEmptyString;
        objPtr->length = 0;
    }
}

extern "C" Kiv_Obj *KivListObjCopy(Kiv_Interp *interp, Kiv_Obj *listPtr) {
    ListRep *repPtr;
    if (GetListRep(interp, listPtr, &repPtr) != KIV_OK) {
        return nullptr;
    }
    Kiv_Obj *copyPtr = Kiv_NewObj();
    // A null record means the source is a pure empty value, and the fresh empty value is already a
    // correct copy of it.
    if (repPtr != nullptr) {
        Kiv_InvalidateStringRep(copyPtr);
        ListSetIntRep(copyPtr, repPtr);
    }
    return copyPtr;
}

// The array handed out is the record's own, not a copy, and carries no references for the caller.
// It can go stale as soon as the list is modified or converted to another type, so callers that
// run other code in between hold a copy from KivListObjCopy and read through that.
extern "C" int Kiv_ListObjGetElements(Kiv_Interp *interp, Kiv_Obj *listPtr, int *objcPtr,
        Kiv_Obj ***objvPtr) {
    ListRep *repPtr;
    if (GetListRep(interp, listPtr, &repPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    if (repPtr == nullptr) {
        *objcPtr = 0;
        *objvPtr = nullptr;
    } else {
        *objcPtr = repPtr->count;
        *objvPtr = repPtr->elements;
    }
    return KIV_OK;
}

extern "C" int Kiv_ListObjLength(Kiv_Interp *interp, Kiv_Obj *listPtr, int *lengthPtr) {
    ListRep *repPtr;
    if (GetListRep(interp, listPtr, &repPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    *lengthPtr = repPtr == nullptr ? 0 : repPtr->count;
    return KIV_OK;
}

extern "C" int Kiv_ListObjIndex(Kiv_Interp *interp, Kiv_Obj *listPtr, int index,
        Kiv_Obj **objPtrPtr) {
    ListRep *repPtr;
    if (GetListRep(interp, listPtr, &repPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    // An index out of range is not an error here: the call succeeds with a null pointer, and the
    // caller has to test for it. An element that is found comes without a reference.
    if (repPtr == nullptr || index < 0 || index >= repPtr->count) {
        *objPtrPtr = nullptr;
    } else {
        *objPtrPtr = repPtr->elements[index];
    }
    return KIV_OK;
}

extern "C" int Kiv_ListObjAppendElement(Kiv_Interp *interp, Kiv_Obj *listPtr,
        Kiv_Obj *objPtr) {
    PanicIfShared(listPtr, "Kiv_ListObjAppendElement");
    if (listPtr->objType != &kivListType) {
        // The empty string is handled directly, whatever other internal form it has; there is
        // nothing to parse.
        if (listPtr->bytes == kivEmptyString) {
            Kiv_SetListObj(listPtr, 1, &objPtr);
            return KIV_OK;
        }
        if (SetListFromAny(interp, listPtr) != KIV_OK) {
            return KIV_ERROR;
        }
    }

    ListRep *repPtr = ListRepOf(listPtr);
    const long long needed = static_cast<long long>(repPtr->count) + 1;
    // A full list is refused before anything is touched, so the caller's list is still intact
    // after the error.
    if (needed > kListMax) {
        SetMaxLengthError(interp);
        return KIV_ERROR;
    }

    if (repPtr->shareCount > 1 || repPtr->capacity < needed) {
        // Doubling keeps repeated appends cheap, and the smaller sizes are fallbacks for when
        // memory or the limit forbids it. A full record of 10 elements needs 11 slots and tries
        // 22, then 140, then 11.
        const long long attempts[3] = {
            2 * needed, std::min(needed + 129, static_cast<long long>(kListMax)), needed
        };
        ListRep *newPtr = nullptr;
        // A shared record may not be resized, since the other values point at the same block.
        if (repPtr->shareCount <= 1) {
            // Grow in place, keeping the element pointers where they are.
            for (long long capacity : attempts) {
                if (capacity > kListMax) {
                    continue;
                }
                newPtr = static_cast<ListRep *>(Kiv_AttemptRealloc(repPtr,
                        static_cast<unsigned int>(ListRepSize(capacity))));
                if (newPtr != nullptr) {
                    newPtr->capacity = static_cast<int>(capacity);
                    break;
                }
            }
        }
        if (newPtr == nullptr) {
            // Reached when the record is shared or when no resize succeeded. The old record is
            // still in place, so a failure here loses nothing.
            newPtr = AttemptNewListRepGrowing(interp, attempts, 3);
            if (newPtr == nullptr) {
                return KIV_ERROR;
            }
            newPtr->count = repPtr->count;
            newPtr->canonical = repPtr->canonical;
            std::memcpy(newPtr->elements, repPtr->elements,
                    static_cast<std::size_t>(repPtr->count) * sizeof(Kiv_Obj *));
            // With other users left, the elements are now held by two records and need one more
            // reference each. For a sole user the references move over with the pointers, and just
            // the old block is freed.
            if (repPtr->shareCount > 1) {
                for (int i = 0; i < newPtr->count; i++) {
                    Kiv_IncrRefCount(newPtr->elements[i]);
                }
                repPtr->shareCount--;
            } else {
                Kiv_Free(repPtr);
            }
            newPtr->shareCount = 1;
        }
        listPtr->intRep.twoPtrValue.ptr1 = newPtr;
        repPtr = newPtr;
    }

    // The string form is dropped after the element is stored, because it describes the list
    // without it.
    repPtr->elements[repPtr->count++] = objPtr;
    Kiv_IncrRefCount(objPtr);
    Kiv_InvalidateStringRep(listPtr);
    return KIV_OK;
}

// Deletes count elements from first on and puts objc new ones in their place. Appending, inserting
// and deleting are all special cases of it. Positions outside the list are clipped, and after an
// error the elements are unchanged.
extern "C" int Kiv_ListObjReplace(Kiv_Interp *interp, Kiv_Obj *listPtr, int first,
        int count, int objc, Kiv_Obj *const objv[]) {
    PanicIfShared(listPtr, "Kiv_ListObjReplace");
    if (objc < 0) {
        objc = 0;
    }
    if (listPtr->objType != &kivListType) {
        if (listPtr->bytes == kivEmptyString) {
            // Inserting nothing into an empty list is finished at once, and no record is created.
            if (objc == 0) {
                return KIV_OK;
            }
            // An empty record with enough room is attached, and the general path below then
            // inserts into it as into other lists. The allocation comes first so that a failure
            // leaves the value alone.
            ListRep *repPtr = AttemptNewListRep(interp, objc, 0, nullptr);
            if (repPtr == nullptr) {
                return KIV_ERROR;
            }
            KivFreeIntRep(listPtr);
            Kiv_InvalidateStringRep(listPtr);
            ListSetIntRep(listPtr, repPtr);
        } else if (SetListFromAny(interp, listPtr) != KIV_OK) {
            return KIV_ERROR;
        }
    }

    ListRep *repPtr = ListRepOf(listPtr);
    const int numElems = repPtr->count;
    if (first < 0) {
        first = 0;
    }
    if (first > numElems) {
        first = numElems;
    }
    if (count < 0) {
        // The count is clipped to what follows first: for five elements, 10 from position 3
        // becomes 2. The sum is formed in long long because two large ints could overflow.
        count = 0;
    } else if (static_cast<long long>(first) + count > numElems) {
        count = numElems - first;
    }

    // Five elements less two deleted plus three inserted need six slots.
    const long long needed = static_cast<long long>(numElems) - count + objc;
    if (needed > kListMax) {
        SetMaxLengthError(interp);
        return KIV_ERROR;
    }

    // References on the inserted values first: an element that is both
    // deleted and inserted must survive.
    for (int i = 0; i < objc; i++) {
        Kiv_IncrRefCount(objv[i]);
    }

    const bool shared = repPtr->shareCount > 1;
    if (needed > repPtr->capacity || shared) {
        ListRep *newPtr;
        // Growing prefers double the need, then the need plus the net increase and 128 spare
        // slots, then the bare need. A full list of 10 that swaps 2 elements for 5 needs 13 and
        // tries 26, 144 and 13.
        if (needed > repPtr->capacity) {
            const long long attempts[3] = {
                2 * needed,
                needed + std::min(static_cast<long long>(kListMax) - needed,
                        static_cast<long long>(objc) - count + 128),
                needed
            };
            newPtr = AttemptNewListRepGrowing(interp, attempts, 3);
        } else {
            // The record is big enough but shared, so the copy first asks for the same capacity
            // and settles for less if memory is short.
            const long long attempts[3] = {repPtr->capacity, needed + 128, needed};
            newPtr = AttemptNewListRepGrowing(interp, attempts, 3);
        }
        // The references taken above are given back, and the old record is still attached and
        // unchanged.
        if (newPtr == nullptr) {
            for (int i = 0; i < objc; i++) {
                Kiv_DecrRefCount(objv[i]);
            }
            return KIV_ERROR;
        }
        Kiv_Obj **src = repPtr->elements;
        Kiv_Obj **dst = newPtr->elements;
        std::memcpy(dst, src, static_cast<std::size_t>(first) * sizeof(Kiv_Obj *));
        const int tail = numElems - first - count;
        // The tail is copied to its final position, leaving a gap of objc slots that the last loop
        // fills.
        std::memcpy(dst + first + objc, src + first + count,
                static_cast<std::size_t>(tail) * sizeof(Kiv_Obj *));
        // The old record lives on for its other users and keeps its references, including those to
        // the deleted elements. Just the elements copied into the new record, head and tail, need
        // another one.
        if (shared) {
            for (int i = 0; i < first; i++) {
                Kiv_IncrRefCount(dst[i]);
            }
            for (int i = first + objc; i < first + objc + tail; i++) {
                Kiv_IncrRefCount(dst[i]);
            }
            repPtr->shareCount--;
        } else {
            // As the sole user, the kept elements pass their references on to the new record. The
            // deleted ones are released, and the block is freed without touching the rest.
            for (int i = first; i < first + count; i++) {
                Kiv_DecrRefCount(src[i]);
            }
            Kiv_Free(repPtr);
        }
        newPtr->shareCount = 1;
        listPtr->intRep.twoPtrValue.ptr1 = newPtr;
        repPtr = newPtr;
    } else {
        Kiv_Obj **elems = repPtr->elements;
        for (int i = first; i < first + count; i++) {
            Kiv_DecrRefCount(elems[i]);
        }
        const int tail = numElems - first - count;
        // The tail moves when the numbers deleted and inserted differ. With five elements,
        // replacing the one at position 1 by two shifts three pointers from slot 2 to slot 3;
        // source and target overlap, hence memmove.
        if (objc != count && tail > 0) {
            std::memmove(elems + first + objc, elems + first + count,
                    static_cast<std::size_t>(tail) * sizeof(Kiv_Obj *));
        }
    }

    // The references were taken before anything was released, so the pointers are just stored
    // here.
    for (int i = 0; i < objc; i++) {
        repPtr->elements[first + i] = objv[i];
    }
    repPtr->count = static_cast<int>(needed);
    Kiv_InvalidateStringRep(listPtr);
    return KIV_OK;
}

extern "C" int Kiv_ListObjAppendList(Kiv_Interp *interp, Kiv_Obj *listPtr,
        Kiv_Obj *elemListPtr) {
    PanicIfShared(listPtr, "Kiv_ListObjAppendList");
    int listLen;
    // The length is taken before the other list is looked at; it marks the place where the new
    // elements go.
    if (Kiv_ListObjLength(interp, listPtr, &listLen) != KIV_OK) {
        return KIV_ERROR;
    }
    // Hold the other list's record: it may be this very value.
    Kiv_Obj *copyPtr = KivListObjCopy(interp, elemListPtr);
    if (copyPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_IncrRefCount(copyPtr);
    int objc;
    Kiv_Obj **objv;
    Kiv_ListObjGetElements(nullptr, copyPtr, &objc, &objv);
    // Deleting 0 elements at position listLen makes this an append. If both arguments are the same
    // value, the copy shares its record, so the replace builds a new record while objv still
    // points into the old one.
    int code = Kiv_ListObjReplace(interp, listPtr, listLen, 0, objc, objv);
    Kiv_DecrRefCount(copyPtr);
    return code;
}

extern "C" int KivListObjSetElement(Kiv_Interp *interp, Kiv_Obj *listPtr, int index,
        Kiv_Obj *valuePtr) {
    PanicIfShared(listPtr, "KivListObjSetElement");
    ListRep *repPtr;
    if (GetListRep(interp, listPtr, &repPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    // The position after the last element is refused here; KivLsetFlat handles that case itself
    // with an append.
    if (repPtr == nullptr || index < 0 || index >= repPtr->count) {
        KivSetError(interp, {"list index out of range"}, {"KIV", "OPERATION", "LSET", "BADINDEX"});
        return KIV_ERROR;
    }
    // Other values sharing the record must not see the change, so the list gets its own record
    // before the write.
    if (MakeRepUnshared(interp, listPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    // The pointer is read again because the step above may have attached a different record.
    repPtr = ListRepOf(listPtr);
    // The new value is held before the old one is released: they may be the same value, with this
    // slot as its sole holder.
    Kiv_IncrRefCount(valuePtr);
    Kiv_DecrRefCount(repPtr->elements[index]);
    repPtr->elements[index] = valuePtr;
    Kiv_InvalidateStringRep(listPtr);
    return KIV_OK;
}

// For such a list the elements fully determine the text, so Kiv_ConcatObj may join elements
// instead of strings.
extern "C" int KivListIsCanonical(Kiv_Obj *objPtr) {
    return objPtr->objType == &kivListType
            && (objPtr->bytes == nullptr || ListRepOf(objPtr)->canonical);
}

extern "C" int KivListRepIsShared(Kiv_Obj *listPtr) {
    return listPtr->objType == &kivListType && ListRepOf(listPtr)->shareCount > 1;
}

extern "C" int KivListObjTrim(Kiv_Obj *listPtr, int first, int last) {
    // Called only on an unshared list value with an unshared record.
    ListRep *repPtr = ListRepOf(listPtr);
    Kiv_Obj **elems = repPtr->elements;
    // Elements on both sides of the kept range are released first, then the range slides to the
    // front. Keeping 2 to 4 of six elements releases 5, 0 and 1, moves three pointers and sets the
    // count to 3.
    for (int i = last + 1; i < repPtr->count; i++) {
        Kiv_DecrRefCount(elems[i]);
    }
    for (int i = 0; i < first; i++) {
        Kiv_DecrRefCount(elems[i]);
    }
    const int kept = last - first + 1;
    if (first > 0 && kept > 0) {
        std::memmove(elems, elems + first, static_cast<std::size_t>(kept) * sizeof(Kiv_Obj *));
    }
    // The capacity is left as it is, so the freed slots remain available for later appends.
    repPtr->count = kept > 0 ? kept : 0;
    Kiv_InvalidateStringRep(listPtr);
    return KIV_OK;
}

extern "C" void KivListObjReverseInPlace(Kiv_Obj *listPtr) {
    ListRep *repPtr = ListRepOf(listPtr);
    // Pointers trade places and no reference counts change. For five elements slots 0 and 4 swap,
    // then 1 and 3, and the middle one stays.
    for (int i = 0, j = repPtr->count - 1; i < j; i++, j--) {
        std::swap(repPtr->elements[i], repPtr->elements[j]);
    }
    Kiv_InvalidateStringRep(listPtr);
}

extern "C" Kiv_Obj *KivNewListObjOfCapacity(Kiv_Interp *interp, int capacity) {
    ListRep *repPtr = AttemptNewListRep(interp, capacity, 0, nullptr);
    if (repPtr == nullptr) {
        return nullptr;
    }
    Kiv_Obj *listPtr = Kiv_NewObj();
    // With the string gone the record is the sole content of the value, and it can be filled
    // before a string is first generated.
    Kiv_InvalidateStringRep(listPtr);
    ListSetIntRep(listPtr, repPtr);
    return listPtr;
}

extern "C" void KivListObjFill(Kiv_Obj *listPtr, Kiv_Obj *elemPtr, int count) {
    // count copies of one element, its reference count raised in one step.
    ListRep *repPtr = ListRepOf(listPtr);
    // Filling starts after the elements already present. Neither the capacity nor the string form
    // is looked at, so the caller must have reserved the room and no string may have been
    // generated yet.
    Kiv_Obj **dst = repPtr->elements + repPtr->count;
    for (int i = 0; i < count; i++) {
        dst[i] = elemPtr;
    }
    repPtr->count += count;
    elemPtr->refCount += count;
}

extern "C" void KivListObjStoreNew(Kiv_Obj *listPtr, Kiv_Obj *elemPtr, int refs) {
    // Appends within the capacity of a record made by
    // KivNewListObjOfCapacity, taking `refs` references at once.
    ListRep *repPtr = ListRepOf(listPtr);
    // There is no check for room and no discarding of a string form; a list of limited capacity
    // must be filled before it is handed out.
    repPtr->elements[repPtr->count++] = elemPtr;
    elemPtr->refCount += refs;
}

// ------------------------------------------------------------------------
// Index notation
// ------------------------------------------------------------------------

namespace {

inline int ClampToInt(long long value) {
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

inline long long SaturatingAdd(long long a, long long b) {
    long long r;
    // Addition overflows just when both operands have the same sign, so the sign of b alone tells
    // which end of the range was passed.
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? LLONG_MAX : LLONG_MIN;
    }
    return r;
}

// Reads a value as an integer of any size without leaving a message;
// values beyond 64 bits saturate (so they never land on a valid index).
bool ReadIndexInteger(Kiv_Obj *objPtr, long long *valuePtr) {
    // A value already known to be an integer is read from its internal form without looking at its
    // text.
    if (objPtr->objType == &kivIntType) {
        *valuePtr = objPtr->intRep.wideValue;
        return true;
    }
    // These two types are known not to be integers, so the general number lookup is skipped.
    if (objPtr->objType == &kivEndOffsetType || objPtr->objType == &kivDoubleType) {
        return false;
    }
    Kiv_ClientData data;
    int type;
    if (KivGetNumberFromObj(nullptr, objPtr, &data, &type) != KIV_OK) {
        return false;
    }
    if (type == KIV_NUMBER_INT) {
        *valuePtr = *static_cast<const Kiv_WideInt *>(data);
        return true;
    }
    if (type == KIV_NUMBER_BIG) {
        // Just the sign of a big integer matters: it is beyond every possible index, and
        // saturating keeps it on the correct side.
        const mp_int *big = static_cast<const mp_int *>(data);
        *valuePtr = big->sign == MP_NEG ? LLONG_MIN : LLONG_MAX;
        return true;
    }
    // Other kinds of number, such as a text that reads as a floating-point value, are not accepted
    // as an index.
    return false;
}

// The same on a range of text (the operands of M+N).
bool ReadIndexIntegerText(const char *start, int length, long long *valuePtr) {
    // A temporary value receives the parsed number, so the same lookup as above can read it. It is
    // released on success and on failure alike.
    Kiv_Obj *tmp = Kiv_NewStringObj(start, length);
    Kiv_IncrRefCount(tmp);
    bool ok = false;
    Kiv_ClientData data;
    int type;
    if (KivParseNumber(nullptr, tmp, nullptr, start, length, nullptr,
            KIV_PARSE_INTEGER_ONLY) == KIV_OK
            && KivGetNumberFromObj(nullptr, tmp, &data, &type) == KIV_OK) {
        if (type == KIV_NUMBER_INT) {
            *valuePtr = *static_cast<const Kiv_WideInt *>(data);
            ok = true;
        } else if (type == KIV_NUMBER_BIG) {
            *valuePtr = static_cast<const mp_int *>(data)->sign == MP_NEG
                    ? LLONG_MIN : LLONG_MAX;
            ok = true;
        }
    }
    Kiv_DecrRefCount(tmp);
    return ok;
}

// Used to refuse white space straight after the sign, as in "end- 1", which a number parser might
// otherwise skip.
inline bool IsListSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void UpdateStringOfEndOffset(Kiv_Obj *objPtr) {
    char buffer[32] = "end";
    int len = 3;
    // The offset is kept with its sign, so "end-2" is stored as -2 and printed as a minus followed
    // by 2. A zero offset prints as plain "end".
    const long offset = objPtr->intRep.longValue;
    if (offset != 0) {
        buffer[len++] = '-';
        len += KivFormatInt(buffer + len, -offset);
    }
    objPtr->bytes = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(len) + 1));
    std::memcpy(objPtr->bytes, buffer, static_cast<std::size_t>(len) + 1);
    objPtr->length = len;
}

// Accepts "end" optionally followed by a sign and an integer, and caches the offset in the value.
// KivGetIntForIndex calls it without an interpreter, simply to find out whether the text has this
// form.
int SetEndOffsetFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    if (objPtr->objType == &kivEndOffsetType) {
        return KIV_OK;
    }
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    long long offset = 0;
    // Comparing at most the first three bytes, and no more than the text has, also accepts "e" and
    // "en" as "end".
    bool ok = length > 0 && bytes[0] == 'e'
            && std::strncmp(bytes, "end", static_cast<std::size_t>(std::min(length, 3))) == 0;
    // Anything after "end" must be a sign and at least one more character, which makes five the
    // shortest length.
    if (ok && length > 3) {
        ok = length >= 5 && (bytes[3] == '+' || bytes[3] == '-') && !IsListSpace(bytes[4])
                && ReadIndexIntegerText(bytes + 4, length - 4, &offset);
        // "end-2" reads 2 and stores -2. The smallest 64-bit value has no positive counterpart, so
        // its negation saturates instead.
        if (ok && bytes[3] == '-') {
            offset = offset == LLONG_MIN ? LLONG_MAX : -offset;
        }
    }
    if (!ok) {
        KivSetError(interp, {"bad index \"", std::string_view(bytes, static_cast<size_t>(length)),
                "\": must be end?[+-]integer?"}, {"KIV", "VALUE", "INDEX"});
        return KIV_ERROR;
    }
    // Keep the offset printable as end-N (its negation must exist).
    if (offset == LLONG_MIN) {
        offset = -LLONG_MAX;
    }
    // The value's former internal form, possibly a list, is lost here. That is why the list
    // routines hold a copy or fetch the elements again after reading an index.
    KivFreeIntRep(objPtr);
    objPtr->intRep.longValue = static_cast<long>(offset);
    objPtr->objType = &kivEndOffsetType;
    return KIV_OK;
}

}  // namespace

extern "C" {

const Kiv_ObjType kivEndOffsetType = {
    "end-offset", nullptr, nullptr, UpdateStringOfEndOffset, SetEndOffsetFromAny
};

}  // extern "C"

// Tries the forms in turn: a plain integer, then the "end" form, then M+N or M-N. The first two
// can be served from a cached internal form; a sum is parsed again on every call.
extern "C" int KivGetIntForIndex(Kiv_Interp *interp, Kiv_Obj *objPtr, int endValue,
        int *indexPtr) {
    long long value;
    if (ReadIndexInteger(objPtr, &value)) {
        *indexPtr = ClampToInt(value);
        return KIV_OK;
    }
    // With an endValue of 4, "end-1" gives 4 + -1 = 3. The value now carries the end-offset type,
    // so the next read skips the parse.
    if (SetEndOffsetFromAny(nullptr, objPtr) == KIV_OK) {
        *indexPtr = ClampToInt(SaturatingAdd(endValue, objPtr->intRep.longValue));
        return KIV_OK;
    }

    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    const char *end = nullptr;
    // The parse stops behind the first integer and end shows where; for "2+3" that is the plus
    // sign.
    if (KivParseNumber(nullptr, nullptr, nullptr, bytes, length, &end,
            KIV_PARSE_INTEGER_ONLY) == KIV_OK && end != nullptr) {
        const char *limit = bytes + length;
        // The sign needs at least one character after it that is not white space. "2+3" then reads
        // 2 and 3 and gives 5.
        if (end < limit - 1 && (*end == '+' || *end == '-') && !IsListSpace(end[1])) {
            long long first, second;
            if (ReadIndexIntegerText(bytes, static_cast<int>(end - bytes), &first)
                    && ReadIndexIntegerText(end + 1, static_cast<int>(limit - end - 1),
                            &second)) {
                long long sum;
                if (*end == '+') {
                    sum = SaturatingAdd(first, second);
                } else {
                    // The smallest 64-bit value cannot be negated, so subtracting it is done as
                    // adding the largest value and then 1.
                    sum = second == LLONG_MIN ? SaturatingAdd(SaturatingAdd(first, LLONG_MAX), 1)
                            : SaturatingAdd(first, -second);
                }
                *indexPtr = ClampToInt(sum);
                return KIV_OK;
            }
        }
    }

    // A caller that passes no interpreter is probing whether the value is an index at all, as
    // KivLindexList does, and gets no message.
    if (interp != nullptr) {
        const char *octal = bytes;
        // The hint about bad octal digits has to look at the number, so a leading "end-" is
        // skipped.
        if (std::strncmp(bytes, "end-", 4) == 0) {
            octal += 4;
        }
        KivSetError(interp, {"bad index \"", std::string_view(bytes, static_cast<size_t>(length)),
                "\": must be integer?[+-]integer? or end?[+-]integer?", KivBadOctalSuffix(octal)},
                {"KIV", "VALUE", "INDEX"});
    }
    return KIV_ERROR;
}

// ------------------------------------------------------------------------
// Nested index and nested set
// ------------------------------------------------------------------------

extern "C" Kiv_Obj *KivLindexFlat(Kiv_Interp *interp, Kiv_Obj *listPtr, int indexCount,
        Kiv_Obj *const indexArray[]) {
    // This reference belongs to the current sublist and moves inward with every step; whatever is
    // current at the end is returned with it. Without indices that is the list itself. For {a {b
    // c}} and the indices 1 and 0, the first step selects {b c} and the second b.
    Kiv_IncrRefCount(listPtr);
    for (int i = 0; i < indexCount; i++) {
        // Work on a copy: reading the index may shimmer the list itself.
        Kiv_Obj *sublistCopy = KivListObjCopy(interp, listPtr);
        // The copy has its own share of the record, so the outer list can be let go before the
        // index is read.
        Kiv_DecrRefCount(listPtr);
        if (sublistCopy == nullptr) {
            return nullptr;
        }
        Kiv_IncrRefCount(sublistCopy);
        int listLen;
        Kiv_Obj **elemPtrs;
        Kiv_ListObjGetElements(nullptr, sublistCopy, &listLen, &elemPtrs);
        int index;
        if (KivGetIntForIndex(interp, indexArray[i], listLen - 1, &index) != KIV_OK) {
            Kiv_DecrRefCount(sublistCopy);
            return nullptr;
        }
        if (index < 0 || index >= listLen) {
            // Out of range: the result is empty, but every later index must
            // still be well formed.
            for (int j = i + 1; j < indexCount; j++) {
                int dummy;
                // Just the form of the remaining indices is checked; the number read is thrown
                // away, so the -1 passed for "end" has no influence.
                if (KivGetIntForIndex(interp, indexArray[j], -1, &dummy) != KIV_OK) {
                    Kiv_DecrRefCount(sublistCopy);
                    return nullptr;
                }
            }
            Kiv_DecrRefCount(sublistCopy);
            listPtr = Kiv_NewObj();
            Kiv_IncrRefCount(listPtr);
            return listPtr;
        }
        // The element gets its reference before the copy is released, because the copy may be the
        // last holder of the record that contains it.
        listPtr = elemPtrs[index];
        Kiv_IncrRefCount(listPtr);
        Kiv_DecrRefCount(sublistCopy);
    }
    return listPtr;
}

extern "C" Kiv_Obj *KivLindexList(Kiv_Interp *interp, Kiv_Obj *listPtr, Kiv_Obj *argPtr) {
    int index;
    // The type is tested first so that a value already in list form is not turned into an index
    // and parsed again. The number read here is not used, so 0 will do for "end", and no message
    // is left if the probe fails.
    if (argPtr->objType != &kivListType
            && KivGetIntForIndex(nullptr, argPtr, 0, &index) == KIV_OK) {
        return KivLindexFlat(interp, listPtr, 1, &argPtr);
    }
    // A list of indices; hold a copy, since the indices may be the list.
    Kiv_Obj *indexListCopy = KivListObjCopy(nullptr, argPtr);
    if (indexListCopy == nullptr) {
        // Not a list either: report it as a bad single index.
        return KivLindexFlat(interp, listPtr, 1, &argPtr);
    }
    Kiv_IncrRefCount(indexListCopy);
    int indexCount;
    Kiv_Obj **indices;
    Kiv_ListObjGetElements(nullptr, indexListCopy, &indexCount, &indices);
    // An empty index list gives a count of 0 and so returns the whole list.
    Kiv_Obj *resultPtr = KivLindexFlat(interp, listPtr, indexCount, indices);
    Kiv_DecrRefCount(indexListCopy);
    return resultPtr;
}

namespace {

// Clears the links of a nested-set chain, discarding every member's string
// form when `invalidate` is set.
void UnwindLsetChain(Kiv_Obj *chainPtr, bool invalidate) {
    // The chain runs from the innermost linked list outward. The next link is read before it is
    // cleared; leaving one behind would put a stale pointer in a list value that outlives the
    // call.
    while (chainPtr != nullptr) {
        Kiv_Obj *nextPtr = static_cast<Kiv_Obj *>(chainPtr->intRep.twoPtrValue.ptr2);
        chainPtr->intRep.twoPtrValue.ptr2 = nullptr;
        if (invalidate) {
            Kiv_InvalidateStringRep(chainPtr);
        }
        chainPtr = nextPtr;
    }
}

}  // namespace

extern "C" Kiv_Obj *KivLsetFlat(Kiv_Interp *interp, Kiv_Obj *listPtr, int indexCount,
        Kiv_Obj *const indexArray[], Kiv_Obj *valuePtr) {
    // Without indices the new value takes the place of the whole list.
    if (indexCount == 0) {
        Kiv_IncrRefCount(valuePtr);
        return valuePtr;
    }
    // A list with no other holder is changed in place; a shared one is
    // duplicated (the duplicate shares the record until it is modified).
    const bool duplicated = Kiv_IsShared(listPtr);
    // A duplicate has no reference yet, so each way out must either return it with one or free it.
    Kiv_Obj *retValuePtr = duplicated ? Kiv_DuplicateObj(listPtr) : listPtr;

    // Empty elements appended on the way down; a later failure takes them
    // out again so that a failed set changes nothing.
    std::vector<Kiv_Obj *> appendedTo;
    Kiv_Obj *subListPtr = retValuePtr;
    Kiv_Obj *chainPtr = nullptr;
    // Shared exit for failures: it clears the links, removes the appended elements from the
    // deepest list outward and frees the duplicate if there is one. Links go without discarding
    // strings.
    auto fail = [&]() -> Kiv_Obj * {
        UnwindLsetChain(chainPtr, false);
        for (auto it = appendedTo.rbegin(); it != appendedTo.rend(); ++it) {
            int len;
            Kiv_ListObjLength(nullptr, *it, &len);
            Kiv_ListObjReplace(nullptr, *it, len - 1, 1, 0, nullptr);
        }
        if (duplicated) {
            Kiv_IncrRefCount(retValuePtr);
            Kiv_DecrRefCount(retValuePtr);
        }
        return nullptr;
    };

    // One round per index. The loop has no condition of its own; it ends by returning, either at
    // the last index or through fail.
    for (int i = 0;; i++) {
        int elemCount;
        Kiv_Obj **elemPtrs;
        int index;
        if (Kiv_ListObjGetElements(interp, subListPtr, &elemCount, &elemPtrs) != KIV_OK
                || KivGetIntForIndex(interp, indexArray[i], elemCount - 1, &index) != KIV_OK) {
            return fail();
        }
        // An index equal to the element count is allowed and means appending, so a list of three
        // accepts 0 to 3.
        if (index < 0 || index > elemCount) {
            KivSetError(interp, {"list index out of range"},
                    {"KIV", "OPERATION", "LSET", "BADINDEX"});
            return fail();
        }
        // Reading the index may have shimmered the list: make it one again.
        if (subListPtr->objType != &kivListType && !IsPureEmpty(subListPtr)
                && SetListFromAny(interp, subListPtr) != KIV_OK) {
            return fail();
        }

        // At the last index the value is stored. Setting 1 0 to x in {a {b c}} first descends into
        // {b c}, replaces b there, and then discards the outer list's string, giving a {x c}.
        if (i == indexCount - 1) {
            int code = index == elemCount
                    ? Kiv_ListObjAppendElement(interp, subListPtr, valuePtr)
                    : KivListObjSetElement(interp, subListPtr, index, valuePtr);
            if (code != KIV_OK) {
                return fail();
            }
            // Every enclosing list regenerates its string.
            UnwindLsetChain(chainPtr, true);
            // The caller gets one reference in both cases: the first one of a duplicate, or an
            // additional one on the list changed in place.
            Kiv_IncrRefCount(retValuePtr);
            return retValuePtr;
        }

        // Descend: the element becomes an unshared value of its own.  With
        // the record made private first, the element's reference count
        // tells exactly who else holds it.
        Kiv_Obj *childPtr;
        // One past the end in the middle of a path creates an empty element and continues inside
        // it, so the next index has to be 0 there, whether written as a number or not.
        if (index == elemCount) {
            childPtr = Kiv_NewObj();
            if (Kiv_ListObjAppendElement(interp, subListPtr, childPtr) != KIV_OK) {
                // The append failed, so the new child has no holder and is freed here before the
                // general clean-up.
                Kiv_IncrRefCount(childPtr);
                Kiv_DecrRefCount(childPtr);
                return fail();
            }
            appendedTo.push_back(subListPtr);
        } else {
            // While the record is shared, an element could have a reference count of 1 and still
            // be visible through two lists. With a private record, a count above 1 does mean
            // another holder.
            if (MakeRepUnshared(interp, subListPtr) != KIV_OK) {
                return fail();
            }
            childPtr = ListRepOf(subListPtr)->elements[index];
            if (Kiv_IsShared(childPtr)) {
                // The duplicate replaces the shared child in this list, and the other holders keep
                // the original unchanged.
                childPtr = Kiv_DuplicateObj(childPtr);
                KivListObjSetElement(nullptr, subListPtr, index, childPtr);
            }
        }
        // The link is set after the changes to this list are done, and it points to the enclosing
        // list, so the unwinding runs from the inside out.
        subListPtr->intRep.twoPtrValue.ptr2 = chainPtr;
        chainPtr = subListPtr;
        subListPtr = childPtr;
    }
}

extern "C" Kiv_Obj *KivLsetList(Kiv_Interp *interp, Kiv_Obj *listPtr, Kiv_Obj *indexArgPtr,
        Kiv_Obj *valuePtr) {
    int index;
    // The same decision as in KivLindexList: a value not yet in list form that reads as a single
    // index is used directly, otherwise it is taken as a list of indices.
    if (indexArgPtr->objType != &kivListType
            && KivGetIntForIndex(nullptr, indexArgPtr, 0, &index) == KIV_OK) {
        return KivLsetFlat(interp, listPtr, 1, &indexArgPtr, valuePtr);
    }
    Kiv_Obj *indexListCopy = KivListObjCopy(nullptr, indexArgPtr);
    if (indexListCopy == nullptr) {
        // If it is not a list either, the call with it as a lone index produces the error message.
        return KivLsetFlat(interp, listPtr, 1, &indexArgPtr, valuePtr);
    }
    // The copy keeps the index values alive and in place even if the index argument gets another
    // internal form during the set.
    Kiv_IncrRefCount(indexListCopy);
    int indexCount;
    Kiv_Obj **indices;
    Kiv_ListObjGetElements(nullptr, indexListCopy, &indexCount, &indices);
    Kiv_Obj *resultPtr = KivLsetFlat(interp, listPtr, indexCount, indices, valuePtr);
    Kiv_DecrRefCount(indexListCopy);
    return resultPtr;
}

// ------------------------------------------------------------------------
// Concatenation
// ------------------------------------------------------------------------

namespace {

inline bool IsConcatSpace(char c) {
    return c == ' ' || c == '\f' || c == '\v' || c == '\r' || c == '\t' || c == '\n';
}

// Trims the text in place (as a view); a trailing space escaped by a
// backslash stays.
void TrimForConcat(const char *&start, int &length) {
    // Just the pointer and the length change, not the text, so the result has no terminator of its
    // own and callers must go by the length.
    while (length > 0 && IsConcatSpace(*start)) {
        start++;
        length--;
    }
    // The space in a trailing backslash-space pair belongs to an element; cutting it would leave a
    // bare backslash that affects whatever is joined on next.
    while (length > 0 && IsConcatSpace(start[length - 1])
            && !(length >= 2 && start[length - 2] == '\\')) {
        length--;
    }
}

}  // namespace

extern "C" Kiv_Obj *Kiv_ConcatObj(int objc, Kiv_Obj *const objv[]) {
    bool allLists = true;
    for (int i = 0; i < objc; i++) {
        Kiv_Obj *objPtr = objv[i];
        // Arguments with an empty string add nothing and do not count against the list route. A
        // value without a string is not skipped here but judged as a list below.
        if (objPtr->bytes != nullptr && objPtr->length == 0) {
            continue;
        }
        // One argument whose text was not generated from its list form sends them all through the
        // text route, which preserves that text.
        if (!KivListIsCanonical(objPtr)) {
            allLists = false;
            break;
        }
    }

    if (allLists) {
        Kiv_Obj *resPtr = nullptr;
        for (int i = 0; i < objc; i++) {
            Kiv_Obj *objPtr = objv[i];
            if (objPtr->bytes != nullptr && objPtr->length == 0) {
                continue;
            }
            if (resPtr == nullptr) {
                // The result starts as a copy sharing the first list's record. The first append
                // with elements then gives it a record of its own, so the argument is not changed.
                resPtr = KivListObjCopy(nullptr, objPtr);
            } else {
                Kiv_ListObjAppendList(nullptr, resPtr, objPtr);
            }
        }
        // With no arguments, or just empty ones, there is no result list yet and an empty value is
        // returned.
        return resPtr != nullptr ? resPtr : Kiv_NewObj();
    }

    // The text route joins the trimmed strings with single spaces. Pieces that are empty after
    // trimming add no space either: " a ", "" and "b" give "a b".
    Kiv_Obj *resPtr = Kiv_NewObj();
    bool first = true;
    for (int i = 0; i < objc; i++) {
        int length;
        const char *start = Kiv_GetStringFromObj(objv[i], &length);
        TrimForConcat(start, length);
        if (length == 0) {
            continue;
        }
        if (!first) {
            Kiv_AppendToObj(resPtr, " ", 1);
        }
        Kiv_AppendToObj(resPtr, start, length);
        first = false;
    }
    return resPtr;
}

extern "C" char *Kiv_Concat(int argc, const char *const *argv) {
    // The total starts with the terminator and adds one separator per string. It uses the lengths
    // before trimming, so the buffer may be larger than needed but not smaller: "a" and "b"
    // reserve 5 bytes and use 4.
    long long total = 1;
    for (int i = 0; i < argc; i++) {
        total += static_cast<long long>(std::strlen(argv[i])) + 1;
        if (total > kMaxValueSize) {
            KivPanicNoReturn("Kiv_Concat: max size of Kiv value exceeded");
        }
    }
    char *result = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(total)));
    char *dst = result;
    for (int i = 0; i < argc; i++) {
        const char *start = argv[i];
        int length = static_cast<int>(std::strlen(start));
        TrimForConcat(start, length);
        if (length == 0) {
            continue;
        }
        // A separator is written when something already stands before it, so skipped pieces leave
        // no stray spaces.
        if (dst != result) {
            *dst++ = ' ';
        }
        std::memcpy(dst, start, static_cast<std::size_t>(length));
        dst += length;
    }
    *dst = '\0';
    // The buffer comes from Kiv_Alloc and passes to the caller, who has to free it.
    return result;
}

// ------------------------------------------------------------------------
// Registration
// ------------------------------------------------------------------------

extern "C" void KivInitListTypes(void) {
    Kiv_RegisterObjType(&kivEndOffsetType);
    Kiv_RegisterObjType(&kivListType);
    Kiv_RegisterObjType(&kivDictType);
    Kiv_RegisterObjType(&kivIndexType);
}
