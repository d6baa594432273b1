// Dictionary values: the "dict" type (a hash table of value keys with an
// insertion-order chain), its string form and conversions, the public
// dictionary operations with key paths and searches.

#include "kivInt.h"
#include "kivListInt.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace {

// A hash entry extended with the insertion-order links.  The stored value
// (one reference held) lives in the entry's clientData; the key (one
// reference held) is the entry's key.
struct ChainEntry {
    // Must stay the first member: the lookup and create functions cast a Kiv_HashEntry pointer
    // straight to a ChainEntry pointer, and FreeChainEntry passes the entry's address to Kiv_Free
    // as the address of the whole block.
    Kiv_HashEntry entry;
    // Null on the head entry, just as nextPtr is null on the tail; DeleteChainEntry relies on this
    // to tell when the head or tail pointer has to move.
    ChainEntry *prevPtr;
    ChainEntry *nextPtr;
};

// Internal form of a dictionary value. The table finds entries by key, while the chain through the
// same entries gives the order for searches, copies and the string form, so both must change
// together.
struct DictRep {
    Kiv_HashTable table;
    // Head and tail are both null for an empty dictionary, and both point to the same entry when
    // there is just one.
    ChainEntry *entryChainHead;
    ChainEntry *entryChainTail;
    int epoch;               // changes with every change of keys or values
    int useCount;            // owner plus unfinished searches
    Kiv_Obj *chainParent;    // enclosing dictionary during a nested update
};

// Valid only while objPtr has the dict type, since nothing is checked here; callers convert first,
// usually through GetDictRep.
inline DictRep *DictRepOf(const Kiv_Obj *objPtr) {
    return static_cast<DictRep *>(objPtr->intRep.twoPtrValue.ptr1);
}

inline Kiv_Obj *KeyOf(const ChainEntry *cPtr) {
    return cPtr->entry.key.objPtr;
}

inline Kiv_Obj *ValueOf(const ChainEntry *cPtr) {
    return static_cast<Kiv_Obj *>(cPtr->entry.clientData);
}

// ------------------------------------------------------------------------
// The key type: value keys compared by their strings
// ------------------------------------------------------------------------

Kiv_HashEntry *AllocChainEntry(Kiv_HashTable *, void *keyPtr) {
    // Allocates a whole ChainEntry where the table expects a Kiv_HashEntry. It takes the reference
    // on the key but leaves the value null, so whoever creates an entry must fill clientData
    // before anything reads or releases the value.
    auto *cPtr = static_cast<ChainEntry *>(Kiv_Alloc(sizeof(ChainEntry)));
    Kiv_Obj *objPtr = static_cast<Kiv_Obj *>(keyPtr);
    cPtr->entry.key.objPtr = objPtr;
    Kiv_IncrRefCount(objPtr);
    cPtr->entry.clientData = nullptr;
    cPtr->prevPtr = nullptr;
    cPtr->nextPtr = nullptr;
    return &cPtr->entry;
}

// Drops the key reference and the memory, but not the value reference. Callers release the value
// themselves, as DeleteChainEntry and DeleteDict do.
void FreeChainEntry(Kiv_HashEntry *hPtr) {
    Kiv_DecrRefCount(hPtr->key.objPtr);
    Kiv_Free(hPtr);
}

// The string hash is a simple multiply-add, so the randomised index spreads
// similar keys (key1, key2, ...) over the buckets.
const Kiv_HashKeyType chainHashType = {
    KIV_HASH_KEY_TYPE_VERSION, KIV_HASH_KEY_RANDOMIZE_HASH,
    KivHashObjKey, KivCompareObjKeys, AllocChainEntry, FreeChainEntry
};

// ------------------------------------------------------------------------
// The record
// ------------------------------------------------------------------------

DictRep *NewDictRep() {
    auto *dict = static_cast<DictRep *>(Kiv_Alloc(sizeof(DictRep)));
    Kiv_InitCustomHashTable(&dict->table, KIV_CUSTOM_PTR_KEYS, &chainHashType);
    dict->entryChainHead = nullptr;
    dict->entryChainTail = nullptr;
    dict->epoch = 0;
    // The initial count belongs to the creator, and passes to the value once InstallDictRep is
    // called.
    dict->useCount = 1;
    dict->chainParent = nullptr;
    return dict;
}

// Overwrites the internal form without releasing an earlier one, so the caller must have freed
// that already. The string form is left as it is.
void InstallDictRep(Kiv_Obj *objPtr, DictRep *dict) {
    objPtr->intRep.twoPtrValue.ptr1 = dict;
    objPtr->intRep.twoPtrValue.ptr2 = nullptr;
    objPtr->objType = &kivDictType;
}

// Finds or creates the entry for a key and links only a new one at the tail, so an existing key
// keeps its position. The caller must store a value when *newPtr is set, and must release the old
// value before replacing it when it is not.
ChainEntry *CreateChainEntry(DictRep *dict, Kiv_Obj *keyPtr, int *newPtr) {
    auto *cPtr = reinterpret_cast<ChainEntry *>(
            Kiv_CreateHashEntry(&dict->table, keyPtr, newPtr));
    if (*newPtr) {
        if (dict->entryChainTail == nullptr) {
            dict->entryChainHead = cPtr;
        } else {
            cPtr->prevPtr = dict->entryChainTail;
            dict->entryChainTail->nextPtr = cPtr;
        }
        cPtr->nextPtr = nullptr;
        dict->entryChainTail = cPtr;
    }
    return cPtr;
}

inline ChainEntry *FindChainEntry(DictRep *dict, Kiv_Obj *keyPtr) {
    return reinterpret_cast<ChainEntry *>(Kiv_FindHashEntry(&dict->table, keyPtr));
}

// Stores value under key: a new key goes to the tail of the chain, an
// existing one keeps its place.
void PutEntry(DictRep *dict, Kiv_Obj *keyPtr, Kiv_Obj *valuePtr) {
    int isNew;
    ChainEntry *cPtr = CreateChainEntry(dict, keyPtr, &isNew);
    // The new value is retained before the old one is released, because both may be the same
    // object; the other order could free it while it is being stored again.
    Kiv_IncrRefCount(valuePtr);
    if (!isNew) {
        Kiv_DecrRefCount(ValueOf(cPtr));
    }
    cPtr->entry.clientData = valuePtr;
}

// Unlinks the entry on both sides, moving head or tail when it stands at an end. For a chain a, b,
// c, removing c makes b the tail; removing a sole entry leaves both ends null.
void DeleteChainEntry(DictRep *dict, ChainEntry *cPtr) {
    // Read now because the entry's memory is gone after Kiv_DeleteHashEntry, while the value is
    // released only once the entry has left the dictionary.
    Kiv_Obj *valuePtr = ValueOf(cPtr);
    if (cPtr->prevPtr == nullptr) {
        dict->entryChainHead = cPtr->nextPtr;
    } else {
        cPtr->prevPtr->nextPtr = cPtr->nextPtr;
    }
    if (cPtr->nextPtr == nullptr) {
        dict->entryChainTail = cPtr->prevPtr;
    } else {
        cPtr->nextPtr->prevPtr = cPtr->prevPtr;
    }
    Kiv_DeleteHashEntry(&cPtr->entry);
    Kiv_DecrRefCount(valuePtr);
}

// The entries are released in one walk along the chain (their order of
// creation, mostly their order in memory) rather than through the buckets;
// the emptied buckets then go with the table.
void DeleteDict(DictRep *dict) {
    ChainEntry *cPtr = dict->entryChainHead;
    while (cPtr != nullptr) {
        // The successor must be saved before FreeChainEntry releases the memory that holds the
        // link.
        ChainEntry *nextPtr = cPtr->nextPtr;
        Kiv_DecrRefCount(ValueOf(cPtr));
        FreeChainEntry(&cPtr->entry);
        cPtr = nextPtr;
    }
    Kiv_HashTable *tablePtr = &dict->table;
    // The buckets still point to entries freed in the walk above; clearing them keeps
    // Kiv_DeleteHashTable from visiting and freeing those entries again.
    std::fill_n(tablePtr->bucketArray, tablePtr->bucketCount, nullptr);
    Kiv_DeleteHashTable(tablePtr);
    Kiv_Free(dict);
}

// Drops one use. The record goes away with the last one, so a search begun by Kiv_DictObjFirst can
// continue after the value itself has been freed or has changed type.
void ReleaseDictRep(DictRep *dict) {
    if (--dict->useCount <= 0) {
        DeleteDict(dict);
    }
}

void FreeDictInternalRep(Kiv_Obj *dictPtr) {
    ReleaseDictRep(DictRepOf(dictPtr));
    dictPtr->intRep.twoPtrValue.ptr1 = nullptr;
    dictPtr->objType = nullptr;
}

// Makes a shallow copy: keys and values are shared with the source and gain a reference each.
// Following the chain rather than the buckets preserves the order, and the copy starts with its
// own epoch, use count and empty chainParent.
void DupDictInternalRep(Kiv_Obj *srcPtr, Kiv_Obj *copyPtr) {
    DictRep *oldDict = DictRepOf(srcPtr);
    DictRep *newDict = NewDictRep();
    for (ChainEntry *cPtr = oldDict->entryChainHead; cPtr != nullptr; cPtr = cPtr->nextPtr) {
        int isNew;
        ChainEntry *newPtr = CreateChainEntry(newDict, KeyOf(cPtr), &isNew);
        newPtr->entry.clientData = ValueOf(cPtr);
        Kiv_IncrRefCount(ValueOf(cPtr));
    }
    InstallDictRep(copyPtr, newDict);
}

// Builds the string in two passes over the chain. The first scans each key and value to choose its
// quoting flags and add up the space, and the second writes them using the same flags, so both
// passes must visit elements in the same order.
void UpdateStringOfDict(Kiv_Obj *dictPtr) {
    constexpr int kLocalPairs = 10;
    DictRep *dict = DictRepOf(dictPtr);
    const int numElems = dict->table.entryCount * 2;
    if (numElems == 0) {
        dictPtr->bytes = kivEmptyString;
        dictPtr->length = 0;
        return;
    }
    KivPrepareNestedStrings(dictPtr);

    int localFlags[2 * kLocalPairs];
    std::vector<int> heapFlags;
    int *flagPtr = localFlags;
    // Up to 10 pairs fit in the 20 local flags; with 11 pairs, 22 flags are needed and the vector
    // supplies them.
    if (numElems > 2 * kLocalPairs) {
        heapFlags.resize(static_cast<std::size_t>(numElems));
        flagPtr = heapFlags.data();
    }

    // One byte per element covers the space after it, and the last space becomes the terminator.
    // For "a 1 b 2", with each element scanned as one byte, this gives 4 + 4 = 8: seven characters
    // and the final null.
    long long bytesNeeded = numElems;  // separators and the terminator
    int i = 0;
    for (ChainEntry *cPtr = dict->entryChainHead; cPtr != nullptr; cPtr = cPtr->nextPtr) {
        int length;
        const char *elem = Kiv_GetStringFromObj(KeyOf(cPtr), &length);
        // Index 0, the first key, is the only element scanned without ELEM_NO_HASH_QUOTE, because
        // only it stands at the start of the resulting string.
        flagPtr[i] = (i ? ELEM_NO_HASH_QUOTE : 0);
        bytesNeeded += KivScanElement(elem, length, &flagPtr[i]);
        i++;
        elem = Kiv_GetStringFromObj(ValueOf(cPtr), &length);
        flagPtr[i] = ELEM_NO_HASH_QUOTE;
        bytesNeeded += KivScanElement(elem, length, &flagPtr[i]);
        i++;
        // The sum is a long long, so passing INT_MAX is noticed here instead of wrapping around.
        // The terminator is subtracted because the limit applies to the length alone.
        if (bytesNeeded - 1 > INT_MAX) {
            KivPanicNoReturn("max size for a Kiv value (%d bytes) exceeded", INT_MAX);
        }
    }

    char *start = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(bytesNeeded)));
    char *dst = start;
    i = 0;
    for (ChainEntry *cPtr = dict->entryChainHead; cPtr != nullptr; cPtr = cPtr->nextPtr) {
        int length;
        const char *elem = Kiv_GetStringFromObj(KeyOf(cPtr), &length);
        dst += KivConvertElement(elem, length, dst, flagPtr[i] | (i ? ELEM_NO_HASH_QUOTE : 0));
        *dst++ = ' ';
        i++;
        elem = Kiv_GetStringFromObj(ValueOf(cPtr), &length);
        dst += KivConvertElement(elem, length, dst, flagPtr[i] | ELEM_NO_HASH_QUOTE);
        *dst++ = ' ';
        i++;
    }
    // Replaces the space written after the last value. At least one pair exists here, since the
    // empty dictionary returned earlier.
    dst[-1] = '\0';
    dictPtr->bytes = start;
    dictPtr->length = static_cast<int>(dst - 1 - start);
}

// A new value holding one element's text, verbatim or with its backslash
// sequences substituted.
Kiv_Obj *NewElementObj(const char *start, int size, int literal) {
    if (literal || size == 0) {
        return Kiv_NewStringObj(start, size);
    }
    Kiv_Obj *objPtr = KivNewObj();
    char *buf = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(size) + 1));
    // Substitution can make the text shorter than size, so the length comes from the result, not
    // from the source.
    int length = KivCopyAndCollapse(size, start, buf);
    if (length == 0) {
        Kiv_Free(buf);
    } else {
        objPtr->bytes = buf;
        objPtr->length = length;
    }
    return objPtr;
}

void SetMissingValueError(Kiv_Interp *interp) {
    KivSetError(interp, {"missing value to go with key"}, {"KIV", "VALUE", "DICTIONARY"});
}

// Converts a list or string to a dictionary. The new record is built on the side and installed
// only when all pairs have been read, so on failure objPtr keeps its earlier internal form. For "a
// 1 a 2" the result is one entry, a with value 2, while the existing string remains until a change
// discards it.
int SetDictFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    DictRep *dict = NewDictRep();

    if (objPtr->objType == &kivListType) {
        int objc;
        Kiv_Obj **objv;
        Kiv_ListObjGetElements(nullptr, objPtr, &objc, &objv);
        // Keys and values alternate, so an odd number of elements leaves the last key without a
        // value.
        if (objc & 1) {
            SetMissingValueError(interp);
            DeleteDict(dict);
            return KIV_ERROR;
        }
        for (int i = 0; i < objc; i += 2) {
            int isNew;
            ChainEntry *cPtr = CreateChainEntry(dict, objv[i], &isNew);
            if (!isNew) {
                // The list text must keep showing every pair after the
                // earlier value is replaced.
                Kiv_GetString(objPtr);
                Kiv_DecrRefCount(ValueOf(cPtr));
            }
            cPtr->entry.clientData = objv[i + 1];
            // The dictionary needs references of its own, since those held by the list go when its
            // internal form is freed below.
            Kiv_IncrRefCount(objv[i + 1]);
        }
    } else {
        int length;
        const char *string = Kiv_GetStringFromObj(objPtr, &length);
        const char *limit = string + length;
        const char *next = string;
        while (next < limit) {
            const char *elemStart;
            int elemSize, literal;
            Kiv_Obj *keyPtr = nullptr;
            if (KivFindElement(interp, next, static_cast<int>(limit - next), &elemStart, &next,
                    &elemSize, &literal) != KIV_OK) {
                goto failed;
            }
            // No further element was found, only the end of the text, so the loop ends normally
            // with the pairs read so far.
            if (elemStart == limit) {
                break;
            }
            // A key was read but nothing follows it; "a 1 b" ends here when b is reached.
            if (next == limit) {
                SetMissingValueError(interp);
                goto failed;
            }
            keyPtr = NewElementObj(elemStart, elemSize, literal);
            // This temporary reference keeps the key alive until PutEntry has run. A new entry
            // takes its own reference; for a repeated key the entry keeps its first key object,
            // and this one is freed by the decrement after the call.
            Kiv_IncrRefCount(keyPtr);

            if (KivFindElement(interp, next, static_cast<int>(limit - next), &elemStart, &next,
                    &elemSize, &literal) != KIV_OK) {
                Kiv_DecrRefCount(keyPtr);
                goto failed;
            }
            PutEntry(dict, keyPtr, NewElementObj(elemStart, elemSize, literal));
            Kiv_DecrRefCount(keyPtr);
        }
    }

    // Done last, because the list branch reads its elements from this internal form, and PutEntry
    // or CreateChainEntry must have taken their references first.
    KivFreeIntRep(objPtr);
    InstallDictRep(objPtr, dict);
    return KIV_OK;

failed:
    if (interp != nullptr) {
        Kiv_SetErrorCode(interp, "KIV", "VALUE", "DICTIONARY", nullptr);
    }
    DeleteDict(dict);
    return KIV_ERROR;
}

// Gives the record, converting the value in place if needed. Even read-only operations may
// therefore change the internal form of the value passed in, while *dictOut stays unset on error.
inline int GetDictRep(Kiv_Interp *interp, Kiv_Obj *dictPtr, DictRep **dictOut) {
    if (dictPtr->objType != &kivDictType && SetDictFromAny(interp, dictPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    *dictOut = DictRepOf(dictPtr);
    return KIV_OK;
}

void PanicIfShared(Kiv_Obj *objPtr, const char *operation) {
    if (Kiv_IsShared(objPtr)) {
        KivPanicNoReturn("%s called with shared object", operation);
    }
}

// Discards the string forms from the changed dictionary outwards along
// the chain of a nested update, bumping each epoch.
void InvalidateDictChain(Kiv_Obj *dictObj) {
    // Each value's chainParent is read and then cleared, so a finished update leaves no links for
    // a later one to follow. After a change at path a, b, the walk visits the dictionary under b,
    // the one under a, then the outermost. All must lose their strings, because each outer string
    // contains the inner one.
    do {
        DictRep *dict = DictRepOf(dictObj);
        Kiv_InvalidateStringRep(dictObj);
        dict->epoch++;
        dictObj = dict->chainParent;
        dict->chainParent = nullptr;
    } while (dictObj != nullptr);
}

}  // namespace

extern "C" {

const Kiv_ObjType kivDictType = {
    "dict", FreeDictInternalRep, DupDictInternalRep, UpdateStringOfDict, SetDictFromAny
};

// The marker result of a key path walk in PATH_EXISTS mode: a cell that
// is never handed out as a value.
Kiv_Obj kivDictPathNonExistentCell;

}  // extern "C"

// ------------------------------------------------------------------------
// Public operations
// ------------------------------------------------------------------------

extern "C" Kiv_Obj *Kiv_NewDictObj(void) {
    Kiv_Obj *dictPtr = Kiv_NewObj();
    // With no string present, the text is produced by UpdateStringOfDict when it is asked for.
    Kiv_InvalidateStringRep(dictPtr);
    InstallDictRep(dictPtr, NewDictRep());
    return dictPtr;
}

extern "C" Kiv_Obj *Kiv_DbNewDictObj(const char *, int) {
    return Kiv_NewDictObj();
}

// Stores one pair, converting dictPtr first if it is not a dictionary. The value must be unshared,
// as other holders would otherwise see the change. Replacing a value also bumps the epoch, so a
// running search notices it at its next step.
extern "C" int Kiv_DictObjPut(Kiv_Interp *interp, Kiv_Obj *dictPtr, Kiv_Obj *keyPtr,
        Kiv_Obj *valuePtr) {
    PanicIfShared(dictPtr, "Kiv_DictObjPut");
    DictRep *dict;
    if (GetDictRep(interp, dictPtr, &dict) != KIV_OK) {
        return KIV_ERROR;
    }
    // Must follow the conversion, which may need the string to read the pairs from.
    Kiv_InvalidateStringRep(dictPtr);
    PutEntry(dict, keyPtr, valuePtr);
    dict->epoch++;
    return KIV_OK;
}

// A missing key is not an error: the result is KIV_OK with a null value, and KIV_ERROR means that
// dictPtr could not be converted. The value comes without an added reference, so a caller who
// keeps it beyond the entry's life must retain it.
extern "C" int Kiv_DictObjGet(Kiv_Interp *interp, Kiv_Obj *dictPtr, Kiv_Obj *keyPtr,
        Kiv_Obj **valuePtrPtr) {
    DictRep *dict;
    if (GetDictRep(interp, dictPtr, &dict) != KIV_OK) {
        *valuePtrPtr = nullptr;
        return KIV_ERROR;
    }
    ChainEntry *cPtr = FindChainEntry(dict, keyPtr);
    *valuePtrPtr = cPtr == nullptr ? nullptr : ValueOf(cPtr);
    return KIV_OK;
}

// Removing an absent key succeeds and leaves the epoch alone, so running searches stay valid,
// though the string form is still discarded.
extern "C" int Kiv_DictObjRemove(Kiv_Interp *interp, Kiv_Obj *dictPtr, Kiv_Obj *keyPtr) {
    PanicIfShared(dictPtr, "Kiv_DictObjRemove");
    DictRep *dict;
    if (GetDictRep(interp, dictPtr, &dict) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_InvalidateStringRep(dictPtr);
    ChainEntry *cPtr = FindChainEntry(dict, keyPtr);
    if (cPtr != nullptr) {
        DeleteChainEntry(dict, cPtr);
        dict->epoch++;
    }
    return KIV_OK;
}

extern "C" int Kiv_DictObjSize(Kiv_Interp *interp, Kiv_Obj *dictPtr, int *sizePtr) {
    DictRep *dict;
    if (GetDictRep(interp, dictPtr, &dict) != KIV_OK) {
        return KIV_ERROR;
    }
    *sizePtr = dict->table.entryCount;
    return KIV_OK;
}

// Starts a search and delivers the first pair. Unless the dictionary is empty or conversion fails,
// it takes a use of the record, which the caller must give back through Kiv_DictObjDone or by
// running Kiv_DictObjNext until it reports the end.
extern "C" int Kiv_DictObjFirst(Kiv_Interp *interp, Kiv_Obj *dictPtr,
        Kiv_DictSearch *searchPtr, Kiv_Obj **keyPtrPtr, Kiv_Obj **valuePtrPtr, int *donePtr) {
    DictRep *dict;
    if (GetDictRep(interp, dictPtr, &dict) != KIV_OK) {
        return KIV_ERROR;
    }
    ChainEntry *cPtr = dict->entryChainHead;
    if (cPtr == nullptr) {
        // The value -1 marks a finished search. An empty dictionary takes no use, so later calls
        // to Next or Done have nothing to release.
        searchPtr->epoch = -1;
        *donePtr = 1;
        return KIV_OK;
    }
    *donePtr = 0;
    searchPtr->dictionaryPtr = dict;
    searchPtr->epoch = dict->epoch;
    // The search stores the following entry, not the current one; Kiv_DictObjNext checks the epoch
    // before touching it, since a removal could have freed it.
    searchPtr->next = cPtr->nextPtr;
    dict->useCount++;
    if (keyPtrPtr != nullptr) {
        *keyPtrPtr = KeyOf(cPtr);
    }
    if (valuePtrPtr != nullptr) {
        *valuePtrPtr = ValueOf(cPtr);
    }
    return KIV_OK;
}

extern "C" void Kiv_DictObjNext(Kiv_DictSearch *searchPtr, Kiv_Obj **keyPtrPtr,
        Kiv_Obj **valuePtrPtr, int *donePtr) {
    if (searchPtr->epoch == -1) {
        *donePtr = 1;
        return;
    }
    auto *dict = static_cast<DictRep *>(searchPtr->dictionaryPtr);
    if (dict->epoch != searchPtr->epoch) {
        KivPanicNoReturn("concurrent dictionary modification and search");
    }
    auto *cPtr = static_cast<ChainEntry *>(searchPtr->next);
    if (cPtr == nullptr) {
        // Reaching the end releases the use taken by Kiv_DictObjFirst. A further Done by the
        // caller does no harm, because the epoch is then -1.
        Kiv_DictObjDone(searchPtr);
        *donePtr = 1;
        return;
    }
    searchPtr->next = cPtr->nextPtr;
    *donePtr = 0;
    if (keyPtrPtr != nullptr) {
        *keyPtrPtr = KeyOf(cPtr);
    }
    if (valuePtrPtr != nullptr) {
        *valuePtrPtr = ValueOf(cPtr);
    }
}

extern "C" void Kiv_DictObjDone(Kiv_DictSearch *searchPtr) {
    if (searchPtr->epoch != -1) {
        // Marked finished before the release, so a repeated call cannot drop the same use twice.
        searchPtr->epoch = -1;
        ReleaseDictRep(static_cast<DictRep *>(searchPtr->dictionaryPtr));
    }
}

// Walks keyv from dictPtr and returns the dictionary reached, or dictPtr itself when keyc is 0.
// Null means an error, while the exists mode reports a missing key through the marker cell. In
// update mode each dictionary on the path is made unshared and linked to its parent, and the
// caller is expected to finish with InvalidateDictChain; the outermost value must already be
// unshared.
extern "C" Kiv_Obj *KivTraceDictPath(Kiv_Interp *interp, Kiv_Obj *dictPtr, int keyc,
        Kiv_Obj *const keyv[], int flags) {
    DictRep *dict;
    if (GetDictRep(interp, dictPtr, &dict) != KIV_OK) {
        return nullptr;
    }
    if (flags & KIV_DICT_PATH_UPDATE) {
        // The outermost dictionary ends the chain, so a link left from an earlier walk must not
        // lead InvalidateDictChain beyond it.
        dict->chainParent = nullptr;
    }
    for (int i = 0; i < keyc; i++) {
        ChainEntry *cPtr = FindChainEntry(dict, keyv[i]);
        Kiv_Obj *tmpObj;
        if (cPtr == nullptr) {
            if (flags & KIV_DICT_PATH_EXISTS) {
                return &kivDictPathNonExistentCell;
            }
            if ((flags & KIV_DICT_PATH_CREATE) == 0) {
                KivSetError(interp, {"key \"", KivObjText(keyv[i]), "\" not known in dictionary"},
                        {"KIV", "LOOKUP", "DICT", Kiv_GetString(keyv[i])});
                return nullptr;
            }
            // Only reached in update mode: the new dictionary is linked
            // into the chain like any other on the path.
            int isNew;
            cPtr = CreateChainEntry(dict, keyv[i], &isNew);
            tmpObj = Kiv_NewDictObj();
            Kiv_IncrRefCount(tmpObj);
            cPtr->entry.clientData = tmpObj;
        } else {
            tmpObj = ValueOf(cPtr);
            // Values on the path may still be plain strings or lists; they are converted in place
            // and fail the walk if they are not dictionaries.
            if (tmpObj->objType != &kivDictType
                    && SetDictFromAny(interp, tmpObj) != KIV_OK) {
                return nullptr;
            }
        }

        DictRep *newDict = DictRepOf(tmpObj);
        if (flags & KIV_DICT_PATH_UPDATE) {
            // Another holder must not see the coming change, so the entry gets a private copy.
            // Releasing first is possible because a shared value has at least one more reference
            // to keep it alive for the duplication.
            if (Kiv_IsShared(tmpObj)) {
                Kiv_DecrRefCount(tmpObj);
                tmpObj = Kiv_DuplicateObj(tmpObj);
                Kiv_IncrRefCount(tmpObj);
                cPtr->entry.clientData = tmpObj;
                // The entry now holds a different object, so a search over this dictionary must
                // not go on as if nothing had changed.
                dict->epoch++;
                newDict = DictRepOf(tmpObj);
            }
            newDict->chainParent = dictPtr;
        }
        dict = newDict;
        dictPtr = tmpObj;
    }
    return dictPtr;
}

extern "C" int Kiv_DictObjPutKeyList(Kiv_Interp *interp, Kiv_Obj *dictPtr, int keyc,
        Kiv_Obj *const keyv[], Kiv_Obj *valuePtr) {
    PanicIfShared(dictPtr, "Kiv_DictObjPutKeyList");
    if (keyc < 1) {
        KivPanicNoReturn("%s called with empty key list", "Kiv_DictObjPutKeyList");
    }
    // The last key is left out of the walk, as it names the entry to store rather than a
    // dictionary to enter. With keys a, b, c the walk enters a and b, creating them if absent, and
    // c is then set in the inner dictionary.
    dictPtr = KivTraceDictPath(interp, dictPtr, keyc - 1, keyv,
            KIV_DICT_PATH_UPDATE | KIV_DICT_PATH_CREATE);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    PutEntry(DictRepOf(dictPtr), keyv[keyc - 1], valuePtr);
    // Bumps the epochs and drops the strings for the whole path, which is why neither PutEntry nor
    // the creation of dictionaries on the way does so.
    InvalidateDictChain(dictPtr);
    return KIV_OK;
}

// Removes the last key from the dictionary reached by the keys before it. If that last key is
// absent the call still succeeds, and the chain is invalidated all the same, which also clears the
// parent links set by the walk.
extern "C" int Kiv_DictObjRemoveKeyList(Kiv_Interp *interp, Kiv_Obj *dictPtr, int keyc,
        Kiv_Obj *const keyv[]) {
    PanicIfShared(dictPtr, "Kiv_DictObjRemoveKeyList");
    if (keyc < 1) {
        KivPanicNoReturn("%s called with empty key list", "Kiv_DictObjRemoveKeyList");
    }
    dictPtr = KivTraceDictPath(interp, dictPtr, keyc - 1, keyv, KIV_DICT_PATH_UPDATE);
    if (dictPtr == nullptr) {
        return KIV_ERROR;
    }
    DictRep *dict = DictRepOf(dictPtr);
    ChainEntry *cPtr = FindChainEntry(dict, keyv[keyc - 1]);
    if (cPtr != nullptr) {
        DeleteChainEntry(dict, cPtr);
    }
    InvalidateDictChain(dictPtr);
    return KIV_OK;
}

// Lets code that called KivTraceDictPath in update mode complete its change; dictPtr must be the
// innermost dictionary that the walk returned.
extern "C" void KivInvalidateDictChain(Kiv_Obj *dictPtr) {
    InvalidateDictChain(dictPtr);
}

// Reads the record directly without converting, so dictPtr must already have the dict type.
extern "C" char *KivDictHashStats(Kiv_Obj *dictPtr) {
    return Kiv_HashStats(&DictRepOf(dictPtr)->table);
}
