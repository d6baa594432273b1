// Chained hash tables: the one table implementation of the library, with
// string, one-word, word-array and value keys plus custom key types.
//
// A table lives inside its owner's record and uses its four inline buckets
// until it first grows, so small tables cost nothing beyond their entries.
// Every entry keeps the full hash of its key, so growth and deletion never
// hash a key again and a chain walk compares keys only when hashes match.

#include "kivInt.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Multiplier of the randomising index: spreads keys whose low bits are
// alike (aligned pointers, small integers) over the buckets.
constexpr std::uint64_t kRandomIndexMultiplier = 1103515245u;

// Size of an entry up to (not including) its key.
constexpr std::size_t kEntryHeaderSize = offsetof(Kiv_HashEntry, key);

// Tables grow when they hold this many entries per bucket on average.
constexpr int kRebuildMultiplier = 3;

unsigned int HashStringKeyProc(Kiv_HashTable *tablePtr, void *keyPtr);
int CompareStringKeysProc(void *keyPtr, Kiv_HashEntry *hPtr);
Kiv_HashEntry *AllocStringEntryProc(Kiv_HashTable *tablePtr, void *keyPtr);
unsigned int HashArrayKeyProc(Kiv_HashTable *tablePtr, void *keyPtr);
int CompareArrayKeysProc(void *keyPtr, Kiv_HashEntry *hPtr);
Kiv_HashEntry *AllocArrayEntryProc(Kiv_HashTable *tablePtr, void *keyPtr);
Kiv_HashEntry *AllocObjEntryProc(Kiv_HashTable *tablePtr, void *keyPtr);
void FreeObjEntryProc(Kiv_HashEntry *hPtr);

}  // namespace

extern "C" {

const Kiv_HashKeyType kivStringHashKeyType = {
    KIV_HASH_KEY_TYPE_VERSION, 0,
    HashStringKeyProc, CompareStringKeysProc, AllocStringEntryProc, nullptr
};

const Kiv_HashKeyType kivOneWordHashKeyType = {
    KIV_HASH_KEY_TYPE_VERSION, 0, nullptr, nullptr, nullptr, nullptr
};

const Kiv_HashKeyType kivArrayHashKeyType = {
    KIV_HASH_KEY_TYPE_VERSION, KIV_HASH_KEY_RANDOMIZE_HASH,
    HashArrayKeyProc, CompareArrayKeysProc, AllocArrayEntryProc, nullptr
};

const Kiv_HashKeyType kivObjHashKeyType = {
    KIV_HASH_KEY_TYPE_VERSION, 0,
    KivHashObjKey, KivCompareObjKeys, AllocObjEntryProc, FreeObjEntryProc
};

}  // extern "C"

namespace {

// The string hash is h = h * 9 + byte over the bytes, in unsigned 32-bit
// arithmetic.  Four steps of it fold into h * 9^4 + b0 * 9^3 + b1 * 9^2 +
// b2 * 9 + b3, whose products the processor evaluates in parallel instead
// of as one chain of dependent steps; unsigned wrap-around keeps the two
// forms exactly equal.
constexpr unsigned int kPow9_2 = 81, kPow9_3 = 729, kPow9_4 = 6561;

inline unsigned int HashBlock(unsigned int hash, const unsigned char *p) {
    return hash * kPow9_4 + p[0] * kPow9_3 + p[1] * kPow9_2 + p[2] * 9u + p[3];
}

// Hash of a zero-terminated string; its length through lengthPtr.  Bytes
// are read one at a time up to the terminator, never beyond it.
inline unsigned int HashTerminated(const char *bytes, std::size_t *lengthPtr) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
    unsigned int hash = 0;
    for (;;) {
        if (p[0] == 0) {
            break;
        }
        if (p[1] == 0) {
            hash = hash * 9u + p[0];
            p += 1;
            break;
        }
        if (p[2] == 0) {
            hash = hash * kPow9_2 + p[0] * 9u + p[1];
            p += 2;
            break;
        }
        if (p[3] == 0) {
            hash = hash * kPow9_3 + p[0] * kPow9_2 + p[1] * 9u + p[2];
            p += 3;
            break;
        }
        hash = HashBlock(hash, p);
        p += 4;
    }
    *lengthPtr = static_cast<std::size_t>(reinterpret_cast<const char *>(p) - bytes);
    return hash;
}

inline std::uint64_t Load64(const unsigned char *p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline std::uint32_t Load32(const unsigned char *p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

}  // namespace

extern "C" unsigned int KivHashStringKey(const char *bytes, int length) {
    if (length < 0) {
        std::size_t ignored;
        return HashTerminated(bytes, &ignored);
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *end = p + length;
    unsigned int hash = 0;
    for (; end - p >= 4; p += 4) {
        hash = HashBlock(hash, p);
    }
    for (; p < end; p++) {
        hash = hash * 9u + *p;
    }
    return hash;
}

namespace {

// ------------------------------------------------------------------------
// Index computation
// ------------------------------------------------------------------------

inline const Kiv_HashKeyType *KeyTypeOf(const Kiv_HashTable *tablePtr) {
    switch (tablePtr->keyKind) {
    case KIV_STRING_KEYS:
        return &kivStringHashKeyType;
    case KIV_ONE_WORD_KEYS:
        return &kivOneWordHashKeyType;
    case KIV_CUSTOM_TYPE_KEYS:
    case KIV_CUSTOM_PTR_KEYS:
        return tablePtr->keyTypeRec;
    default:
        return &kivArrayHashKeyType;
    }
}

inline bool UsesRandomIndex(const Kiv_HashKeyType *typePtr) {
    return typePtr->hashFn == nullptr || (typePtr->flags & KIV_HASH_KEY_RANDOMIZE_HASH);
}

inline int RandomIndex(const Kiv_HashTable *tablePtr, std::size_t hash) {
    std::uint64_t h = static_cast<std::uint32_t>(hash);
    return static_cast<int>((h * kRandomIndexMultiplier) >> tablePtr->indexShift)
            & tablePtr->indexMask;
}

inline int BucketIndex(const Kiv_HashTable *tablePtr, const Kiv_HashKeyType *typePtr,
        std::size_t hash) {
    if (UsesRandomIndex(typePtr)) {
        return RandomIndex(tablePtr, hash);
    }
    return static_cast<int>(hash & static_cast<unsigned int>(tablePtr->indexMask));
}

// ------------------------------------------------------------------------
// Growth
// ------------------------------------------------------------------------

// Multiplies the bucket count by four and redistributes the entries using
// their stored hashes.  Within a new chain, entries end up in reverse order
// of the old walk; lookups do not depend on chain order.
void RebuildTable(Kiv_HashTable *tablePtr) {
    const Kiv_HashKeyType *typePtr = KeyTypeOf(tablePtr);
    const bool systemAlloc = (typePtr->flags & KIV_HASH_KEY_SYSTEM_HASH) != 0;
    const int oldSize = tablePtr->bucketCount;
    Kiv_HashEntry **oldBuckets = tablePtr->bucketArray;

    if (static_cast<std::size_t>(oldSize) > UINT32_MAX / sizeof(Kiv_HashEntry *) / 4) {
        // The allocator cannot hand out a larger bucket array; let the
        // chains grow longer instead.
        tablePtr->growThreshold = INT32_MAX;
        return;
    }
    const int newSize = oldSize * 4;
    const unsigned int bytes = static_cast<unsigned int>(newSize) * sizeof(Kiv_HashEntry *);
    Kiv_HashEntry **newBuckets;
    if (systemAlloc) {
        newBuckets = static_cast<Kiv_HashEntry **>(KivpAlloc(bytes));
        if (newBuckets == nullptr) {
            KivPanicNoReturn("unable to alloc %u bytes", bytes);
        }
    } else {
        newBuckets = static_cast<Kiv_HashEntry **>(Kiv_Alloc(bytes));
    }
    std::memset(newBuckets, 0, bytes);

    tablePtr->bucketArray = newBuckets;
    tablePtr->bucketCount = newSize;
    tablePtr->growThreshold = (newSize <= INT32_MAX / kRebuildMultiplier)
            ? newSize * kRebuildMultiplier : INT32_MAX;
    tablePtr->indexShift -= 2;
    tablePtr->indexMask = tablePtr->indexMask * 4 + 3;

    const bool randomIndex = UsesRandomIndex(typePtr);
    for (int i = 0; i < oldSize; i++) {
        Kiv_HashEntry *hPtr = oldBuckets[i];
        while (hPtr != nullptr) {
            Kiv_HashEntry *next = hPtr->next;
            int index = randomIndex ? RandomIndex(tablePtr, hPtr->hashValue)
                    : static_cast<int>(hPtr->hashValue
                            & static_cast<unsigned int>(tablePtr->indexMask));
            hPtr->next = newBuckets[index];
            newBuckets[index] = hPtr;
            hPtr = next;
        }
    }

    if (oldBuckets != tablePtr->inlineBuckets) {
        if (systemAlloc) {
            KivpFree(oldBuckets);
        } else {
            Kiv_Free(oldBuckets);
        }
    }
}

// Links a freshly allocated entry at the head of its chain and grows the
// table when it has become too full.
inline void LinkNewEntry(Kiv_HashTable *tablePtr, Kiv_HashEntry *hPtr, std::size_t hash,
        int index) {
    hPtr->table = tablePtr;
    hPtr->hashValue = hash;
    hPtr->clientData = nullptr;
    hPtr->next = tablePtr->bucketArray[index];
    tablePtr->bucketArray[index] = hPtr;
    tablePtr->entryCount++;
    if (tablePtr->entryCount >= tablePtr->growThreshold) {
        RebuildTable(tablePtr);
    }
}

// ------------------------------------------------------------------------
// Lookup entry points.  Each createFn doubles as the findFn when called
// with a null new-flag pointer.
// ------------------------------------------------------------------------

// A string entry: its key is copied in place and padded with zeros to a
// whole number of 8-byte words, so that a comparison may read the stored
// key a word at a time without leaving the allocation.
Kiv_HashEntry *NewStringEntry(const char *key, std::size_t keyLength) {
    const std::size_t keyArea = (keyLength + 1 + 7) & ~std::size_t{7};
    std::size_t size = kEntryHeaderSize + keyArea;
    if (size < sizeof(Kiv_HashEntry)) {
        size = sizeof(Kiv_HashEntry);
    }
    auto *hPtr = static_cast<Kiv_HashEntry *>(Kiv_Alloc(static_cast<unsigned int>(size)));
    std::memset(hPtr->key.string + keyArea - 8, 0, 8);
    std::memcpy(hPtr->key.string, key, keyLength + 1);
    return hPtr;
}

// Compares a key of known length with the stored key of an entry made by
// NewStringEntry, terminators included (n = keyLength + 1 bytes).  The
// caller's key is read only within those n bytes.  Words of the stored key
// are read while the words before them are equal: the stored string then
// runs at least that far, so the padded area holds the next word.  A
// stored string that ends early shows a zero byte where the key has none.
// The final partial word is compared as the last eight bytes, overlapping
// bytes already compared; short keys use overlapping smaller loads, all
// within the eight bytes every entry has.
inline bool StringKeyEquals(const char *key, std::size_t keyLength, const Kiv_HashEntry *hPtr) {
    const auto *a = reinterpret_cast<const unsigned char *>(key);
    const auto *b = reinterpret_cast<const unsigned char *>(hPtr->key.string);
    const std::size_t n = keyLength + 1;
    if (n >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (Load64(a + i) != Load64(b + i)) {
                return false;
            }
        }
        return i == n || Load64(a + n - 8) == Load64(b + n - 8);
    }
    if (n >= 4) {
        return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
    }
    return a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1];
}

// The chain entry holding a string key, or null.
inline Kiv_HashEntry *SearchStringChain(Kiv_HashEntry *hPtr, const char *key,
        std::size_t keyLength, unsigned int hash) {
    for (; hPtr != nullptr; hPtr = hPtr->next) {
        if (hPtr->hashValue == hash && StringKeyEquals(key, keyLength, hPtr)) {
            return hPtr;
        }
    }
    return nullptr;
}

// String keys: the hot path of command and variable lookup, so the key
// type is not consulted, the hash and length come from one pass, and the
// lookup has an entry point of its own without the insertion code.
Kiv_HashEntry *FindStringEntry(Kiv_HashTable *tablePtr, const char *key) {
    std::size_t keyLength;
    const unsigned int hash = HashTerminated(key, &keyLength);
    const unsigned int index = hash & static_cast<unsigned int>(tablePtr->indexMask);
    return SearchStringChain(tablePtr->bucketArray[index], key, keyLength, hash);
}

Kiv_HashEntry *CreateStringEntry(Kiv_HashTable *tablePtr, const char *key, int *newPtr) {
    if (newPtr == nullptr) {
        return FindStringEntry(tablePtr, key);
    }
    std::size_t keyLength;
    const unsigned int hash = HashTerminated(key, &keyLength);
    const int index = static_cast<int>(hash & static_cast<unsigned int>(tablePtr->indexMask));
    Kiv_HashEntry *hPtr = SearchStringChain(tablePtr->bucketArray[index], key, keyLength, hash);
    if (hPtr != nullptr) {
        *newPtr = 0;
        return hPtr;
    }
    *newPtr = 1;
    hPtr = NewStringEntry(key, keyLength);
    LinkNewEntry(tablePtr, hPtr, hash, index);
    return hPtr;
}

// One-word keys: the key word is its own hash, so the index is randomised.
Kiv_HashEntry *CreateOneWordEntry(Kiv_HashTable *tablePtr, const char *key, int *newPtr) {
    const std::size_t hash = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key));
    const int index = RandomIndex(tablePtr, hash);

    for (Kiv_HashEntry *hPtr = tablePtr->bucketArray[index]; hPtr != nullptr;
            hPtr = hPtr->next) {
        if (hPtr->hashValue == hash && hPtr->key.oneWordValue == key) {
            if (newPtr != nullptr) {
                *newPtr = 0;
            }
            return hPtr;
        }
    }
    if (newPtr == nullptr) {
        return nullptr;
    }

    *newPtr = 1;
    Kiv_HashEntry *hPtr = static_cast<Kiv_HashEntry *>(Kiv_Alloc(sizeof(Kiv_HashEntry)));
    hPtr->key.oneWordValue = const_cast<char *>(key);
    LinkNewEntry(tablePtr, hPtr, hash, index);
    return hPtr;
}

Kiv_HashEntry *FindOneWordEntry(Kiv_HashTable *tablePtr, const char *key) {
    return CreateOneWordEntry(tablePtr, key, nullptr);
}

// Every other kind goes through its key-type record.
Kiv_HashEntry *CreateTypedEntry(Kiv_HashTable *tablePtr, const char *key, int *newPtr) {
    const Kiv_HashKeyType *typePtr = KeyTypeOf(tablePtr);
    void *keyPtr = const_cast<char *>(key);
    std::size_t hash;
    int index;
    if (typePtr->hashFn != nullptr) {
        hash = typePtr->hashFn(tablePtr, keyPtr);
        index = (typePtr->flags & KIV_HASH_KEY_RANDOMIZE_HASH)
                ? RandomIndex(tablePtr, hash)
                : static_cast<int>(hash & static_cast<unsigned int>(tablePtr->indexMask));
    } else {
        hash = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key));
        index = RandomIndex(tablePtr, hash);
    }

    Kiv_CompareHashKeysProc *compareFn = typePtr->compareFn;
    for (Kiv_HashEntry *hPtr = tablePtr->bucketArray[index]; hPtr != nullptr;
            hPtr = hPtr->next) {
        if (hPtr->hashValue != hash) {
            continue;
        }
        if (compareFn != nullptr ? compareFn(keyPtr, hPtr) != 0
                : hPtr->key.oneWordValue == key) {
            if (newPtr != nullptr) {
                *newPtr = 0;
            }
            return hPtr;
        }
    }
    if (newPtr == nullptr) {
        return nullptr;
    }

    *newPtr = 1;
    Kiv_HashEntry *hPtr;
    if (typePtr->allocEntryFn != nullptr) {
        hPtr = typePtr->allocEntryFn(tablePtr, keyPtr);
    } else {
        hPtr = static_cast<Kiv_HashEntry *>(Kiv_Alloc(sizeof(Kiv_HashEntry)));
        hPtr->key.oneWordValue = const_cast<char *>(key);
    }
    LinkNewEntry(tablePtr, hPtr, hash, index);
    return hPtr;
}

Kiv_HashEntry *FindTypedEntry(Kiv_HashTable *tablePtr, const char *key) {
    return CreateTypedEntry(tablePtr, key, nullptr);
}

// Installed by Kiv_DeleteHashTable: a deleted table may only be initialised
// again, and any other use is a programming error worth stopping at.
Kiv_HashEntry *BogusFind(Kiv_HashTable *, const char *) {
    KivPanicNoReturn("called %s on deleted table", "Kiv_FindHashEntry");
}

Kiv_HashEntry *BogusCreate(Kiv_HashTable *, const char *, int *) {
    KivPanicNoReturn("called %s on deleted table", "Kiv_CreateHashEntry");
}

inline void FreeEntry(const Kiv_HashKeyType *typePtr, Kiv_HashEntry *hPtr) {
    if (typePtr->freeEntryFn != nullptr) {
        typePtr->freeEntryFn(hPtr);
    } else {
        Kiv_Free(hPtr);
    }
}

// ------------------------------------------------------------------------
// Built-in key types
// ------------------------------------------------------------------------

unsigned int HashStringKeyProc(Kiv_HashTable *, void *keyPtr) {
    return KivHashStringKey(static_cast<const char *>(keyPtr), -1);
}

int CompareStringKeysProc(void *keyPtr, Kiv_HashEntry *hPtr) {
    return std::strcmp(static_cast<const char *>(keyPtr), hPtr->key.string) == 0;
}

Kiv_HashEntry *AllocStringEntryProc(Kiv_HashTable *, void *keyPtr) {
    const char *string = static_cast<const char *>(keyPtr);
    return NewStringEntry(string, std::strlen(string));
}

unsigned int HashArrayKeyProc(Kiv_HashTable *tablePtr, void *keyPtr) {
    const unsigned int *words = static_cast<const unsigned int *>(keyPtr);
    unsigned int sum = 0;
    for (int i = 0; i < tablePtr->keyKind; i++) {
        sum += words[i];
    }
    return sum;
}

int CompareArrayKeysProc(void *keyPtr, Kiv_HashEntry *hPtr) {
    const int count = hPtr->table->keyKind;
    return std::memcmp(keyPtr, hPtr->key.words,
            static_cast<std::size_t>(count) * sizeof(int)) == 0;
}

Kiv_HashEntry *AllocArrayEntryProc(Kiv_HashTable *tablePtr, void *keyPtr) {
    const std::size_t keyBytes = static_cast<std::size_t>(tablePtr->keyKind) * sizeof(int);
    std::size_t size = kEntryHeaderSize + keyBytes;
    if (size < sizeof(Kiv_HashEntry)) {
        size = sizeof(Kiv_HashEntry);
    }
    auto *hPtr = static_cast<Kiv_HashEntry *>(Kiv_Alloc(static_cast<unsigned int>(size)));
    std::memcpy(hPtr->key.words, keyPtr, keyBytes);
    return hPtr;
}

}  // namespace

extern "C" unsigned int KivHashObjKey(Kiv_HashTable *, void *keyPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(static_cast<Kiv_Obj *>(keyPtr), &length);
    return KivHashStringKey(bytes, length);
}

extern "C" int KivCompareObjKeys(void *keyPtr, Kiv_HashEntry *hPtr) {
    Kiv_Obj *objPtr1 = static_cast<Kiv_Obj *>(keyPtr);
    Kiv_Obj *objPtr2 = hPtr->key.objPtr;
    if (objPtr1 == objPtr2) {
        return 1;
    }
    int length1, length2;
    const char *p1 = Kiv_GetStringFromObj(objPtr1, &length1);
    const char *p2 = Kiv_GetStringFromObj(objPtr2, &length2);
    return length1 == length2
            && std::memcmp(p1, p2, static_cast<std::size_t>(length1)) == 0;
}

namespace {

// A value key is held: the table keeps it alive until the entry goes.
Kiv_HashEntry *AllocObjEntryProc(Kiv_HashTable *, void *keyPtr) {
    Kiv_Obj *objPtr = static_cast<Kiv_Obj *>(keyPtr);
    auto *hPtr = static_cast<Kiv_HashEntry *>(Kiv_Alloc(sizeof(Kiv_HashEntry)));
    hPtr->key.objPtr = objPtr;
    Kiv_IncrRefCount(objPtr);
    return hPtr;
}

void FreeObjEntryProc(Kiv_HashEntry *hPtr) {
    Kiv_Obj *objPtr = hPtr->key.objPtr;
    Kiv_DecrRefCount(objPtr);
    Kiv_Free(hPtr);
}

}  // namespace

// ------------------------------------------------------------------------
// Public interface
// ------------------------------------------------------------------------

extern "C" void Kiv_InitHashTable(Kiv_HashTable *tablePtr, int keyKind) {
    Kiv_InitCustomHashTable(tablePtr, keyKind, nullptr);
}

extern "C" void Kiv_InitCustomHashTable(Kiv_HashTable *tablePtr, int keyKind,
        const Kiv_HashKeyType *typePtr) {
    tablePtr->bucketArray = tablePtr->inlineBuckets;
    for (Kiv_HashEntry *&bucket : tablePtr->inlineBuckets) {
        bucket = nullptr;
    }
    tablePtr->bucketCount = KIV_SMALL_HASH_TABLE;
    tablePtr->entryCount = 0;
    tablePtr->growThreshold = KIV_SMALL_HASH_TABLE * kRebuildMultiplier;
    tablePtr->indexShift = 28;
    tablePtr->indexMask = 3;
    tablePtr->keyKind = keyKind;
    // (Kiv_HashKeyType *) -1 asks to keep whatever key type is recorded.
    if (typePtr != reinterpret_cast<const Kiv_HashKeyType *>(-1)) {
        tablePtr->keyTypeRec = typePtr;
    }

    switch (keyKind) {
    case KIV_STRING_KEYS:
        tablePtr->findFn = FindStringEntry;
        tablePtr->createFn = CreateStringEntry;
        break;
    case KIV_ONE_WORD_KEYS:
        tablePtr->findFn = FindOneWordEntry;
        tablePtr->createFn = CreateOneWordEntry;
        break;
    default:
        if ((keyKind == KIV_CUSTOM_TYPE_KEYS || keyKind == KIV_CUSTOM_PTR_KEYS)
                && tablePtr->keyTypeRec == nullptr) {
            KivPanicNoReturn("no key type given for a custom hash table");
        }
        tablePtr->findFn = FindTypedEntry;
        tablePtr->createFn = CreateTypedEntry;
        break;
    }
}

extern "C" void Kiv_InitObjHashTable(Kiv_HashTable *tablePtr) {
    Kiv_InitCustomHashTable(tablePtr, KIV_CUSTOM_TYPE_KEYS, &kivObjHashKeyType);
}

extern "C" Kiv_HashEntry *Kiv_FindHashEntry(Kiv_HashTable *tablePtr, const void *key) {
    return tablePtr->findFn(tablePtr, static_cast<const char *>(key));
}

extern "C" Kiv_HashEntry *Kiv_CreateHashEntry(Kiv_HashTable *tablePtr, const void *key,
        int *newPtr) {
    return tablePtr->createFn(tablePtr, static_cast<const char *>(key), newPtr);
}

extern "C" void Kiv_DeleteHashEntry(Kiv_HashEntry *entryPtr) {
    Kiv_HashTable *tablePtr = entryPtr->table;
    const Kiv_HashKeyType *typePtr = KeyTypeOf(tablePtr);
    const int index = BucketIndex(tablePtr, typePtr, entryPtr->hashValue);

    Kiv_HashEntry **linkPtr = &tablePtr->bucketArray[index];
    while (*linkPtr != entryPtr) {
        if (*linkPtr == nullptr) {
            KivPanicNoReturn("malformed bucket chain in Kiv_DeleteHashEntry");
        }
        linkPtr = &(*linkPtr)->next;
    }
    *linkPtr = entryPtr->next;
    tablePtr->entryCount--;
    FreeEntry(typePtr, entryPtr);
}

extern "C" void Kiv_DeleteHashTable(Kiv_HashTable *tablePtr) {
    const Kiv_HashKeyType *typePtr = KeyTypeOf(tablePtr);
    for (int i = 0; i < tablePtr->bucketCount; i++) {
        Kiv_HashEntry *hPtr = tablePtr->bucketArray[i];
        while (hPtr != nullptr) {
            Kiv_HashEntry *next = hPtr->next;
            FreeEntry(typePtr, hPtr);
            hPtr = next;
        }
    }
    if (tablePtr->bucketArray != tablePtr->inlineBuckets) {
        if (typePtr->flags & KIV_HASH_KEY_SYSTEM_HASH) {
            KivpFree(tablePtr->bucketArray);
        } else {
            Kiv_Free(tablePtr->bucketArray);
        }
    }

    // Leave an empty, iterable shape behind so that a stray walk finds
    // nothing, and make lookups and insertions fail loudly.
    tablePtr->bucketArray = tablePtr->inlineBuckets;
    for (Kiv_HashEntry *&bucket : tablePtr->inlineBuckets) {
        bucket = nullptr;
    }
    tablePtr->bucketCount = KIV_SMALL_HASH_TABLE;
    tablePtr->entryCount = 0;
    tablePtr->findFn = BogusFind;
    tablePtr->createFn = BogusCreate;
}

extern "C" Kiv_HashEntry *Kiv_FirstHashEntry(Kiv_HashTable *tablePtr,
        Kiv_HashSearch *searchPtr) {
    searchPtr->table = tablePtr;
    searchPtr->nextBucket = 0;
    searchPtr->nextEntry = nullptr;
    return Kiv_NextHashEntry(searchPtr);
}

extern "C" Kiv_HashEntry *Kiv_NextHashEntry(Kiv_HashSearch *searchPtr) {
    Kiv_HashTable *tablePtr = searchPtr->table;
    while (searchPtr->nextEntry == nullptr) {
        if (searchPtr->nextBucket >= tablePtr->bucketCount) {
            return nullptr;
        }
        searchPtr->nextEntry = tablePtr->bucketArray[searchPtr->nextBucket];
        searchPtr->nextBucket++;
    }
    // The successor is remembered now so that the caller may delete the
    // entry it is given.
    Kiv_HashEntry *hPtr = searchPtr->nextEntry;
    searchPtr->nextEntry = hPtr->next;
    return hPtr;
}

extern "C" char *Kiv_HashStats(Kiv_HashTable *tablePtr) {
    constexpr int kNumCounters = 10;
    int count[kNumCounters] = {};
    int overflow = 0;
    double average = 0.0;

    for (int i = 0; i < tablePtr->bucketCount; i++) {
        int j = 0;
        for (Kiv_HashEntry *hPtr = tablePtr->bucketArray[i]; hPtr != nullptr;
                hPtr = hPtr->next) {
            j++;
        }
        if (j < kNumCounters) {
            count[j]++;
        } else {
            overflow++;
        }
        if (tablePtr->entryCount > 0) {
            average += (j + 1.0) * j / (2.0 * tablePtr->entryCount);
        }
    }

    constexpr std::size_t kBufferSize = 900;
    char *result = static_cast<char *>(Kiv_Alloc(kBufferSize));
    std::size_t used = 0;
    auto append = [&](const char *format, auto... args) {
        int n = std::snprintf(result + used, kBufferSize - used, format, args...);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
            if (used >= kBufferSize) {
                used = kBufferSize - 1;
            }
        }
    };
    append("%d entries in table, %d buckets\n", tablePtr->entryCount,
            tablePtr->bucketCount);
    for (int i = 0; i < kNumCounters; i++) {
        append("number of buckets with %d entries: %d\n", i, count[i]);
    }
    append("number of buckets with %d or more entries: %d\n", kNumCounters, overflow);
    append("average search distance for entry: %.1f", average);
    return result;
}
