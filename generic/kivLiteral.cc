// Literal tables of compiled code: the interpreter-wide table that shares
// equal constant strings between all bytecode of an interpreter, and the
// per-compilation table that numbers the literals of one ByteCode.

#include "kivCompile.h"
#include "kivEvalInt.h"

#include <cstring>

namespace {

// 0 for the empty string; otherwise the first byte, then h * 9 + c for
// every further byte.
unsigned int HashLiteral(const char *bytes, int length) {
    if (length <= 0) {
        return 0;
    }
    auto hash = static_cast<unsigned int>(static_cast<unsigned char>(bytes[0]));
    for (int i = 1; i < length; i++) {
        hash = hash * 9 + static_cast<unsigned char>(bytes[i]);
    }
    return hash;
}

bool SameString(Kiv_Obj *objPtr, const char *bytes, int length) {
    int objLength;
    const char *objBytes = Kiv_GetStringFromObj(objPtr, &objLength);
    return objLength == length && (length == 0 || std::memcmp(objBytes, bytes, static_cast<size_t>(length)) == 0);
}

// Rehashes into four times as many buckets.
void GrowLiteralTable(LiteralTable *tablePtr) {
    int oldSize = tablePtr->numBuckets;
    LiteralEntry **oldBuckets = tablePtr->buckets;
    int newSize = oldSize * 4;
    auto **newBuckets = static_cast<LiteralEntry **>(
            Kiv_Alloc(static_cast<unsigned>(sizeof(LiteralEntry *) * static_cast<size_t>(newSize))));
    for (int i = 0; i < newSize; i++) {
        newBuckets[i] = nullptr;
    }
    tablePtr->buckets = newBuckets;
    tablePtr->numBuckets = newSize;
    tablePtr->rebuildSize = newSize * 3;
    tablePtr->mask = newSize - 1;
    for (int i = 0; i < oldSize; i++) {
        for (LiteralEntry *entryPtr = oldBuckets[i]; entryPtr != nullptr;) {
            LiteralEntry *nextPtr = entryPtr->nextPtr;
            int length;
            const char *bytes = Kiv_GetStringFromObj(entryPtr->objPtr, &length);
            unsigned int index = HashLiteral(bytes, length) & static_cast<unsigned>(tablePtr->mask);
            entryPtr->nextPtr = newBuckets[index];
            newBuckets[index] = entryPtr;
            entryPtr = nextPtr;
        }
    }
    if (oldBuckets != tablePtr->staticBuckets) {
        Kiv_Free(oldBuckets);
    }
}

// The interpreter's table.
inline LiteralTable *GlobalTable(Interp *iPtr) {
    return &iPtr->literals;
}

// The global entry holding objPtr, or null; *prevPtrPtr receives the link
// that points at it.
LiteralEntry *FindGlobalEntry(LiteralTable *tablePtr, Kiv_Obj *objPtr, LiteralEntry ***linkPtrPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    unsigned int index = HashLiteral(bytes, length) & static_cast<unsigned>(tablePtr->mask);
    for (LiteralEntry **linkPtr = &tablePtr->buckets[index]; *linkPtr != nullptr;
            linkPtr = &(*linkPtr)->nextPtr) {
        if ((*linkPtr)->objPtr == objPtr) {
            if (linkPtrPtr != nullptr) {
                *linkPtrPtr = linkPtr;
            }
            return *linkPtr;
        }
    }
    return nullptr;
}

// Rebuilds the local table's chains after its entry array moved.
void RebuildLocalTable(CompileEnv *envPtr) {
    LiteralTable *tablePtr = &envPtr->localLitTable;
    for (int i = 0; i < tablePtr->numBuckets; i++) {
        tablePtr->buckets[i] = nullptr;
    }
    for (int i = 0; i < envPtr->literalArrayNext; i++) {
        LiteralEntry *entryPtr = &envPtr->literalArrayPtr[i];
        if (entryPtr->refCount == -2) {
            continue;  // hidden: not shared
        }
        int length;
        const char *bytes = Kiv_GetStringFromObj(entryPtr->objPtr, &length);
        unsigned int index = HashLiteral(bytes, length) & static_cast<unsigned>(tablePtr->mask);
        entryPtr->nextPtr = tablePtr->buckets[index];
        tablePtr->buckets[index] = entryPtr;
    }
}

// A new slot at the end of the local literal array (not yet chained).
int AllocLocalSlot(CompileEnv *envPtr) {
    if (envPtr->literalArrayNext >= envPtr->literalArrayEnd) {
        int newEnd = envPtr->literalArrayEnd * 2;
        size_t newBytes = sizeof(LiteralEntry) * static_cast<size_t>(newEnd);
        LiteralEntry *newArray;
        if (envPtr->mallocedLiteralArray) {
            newArray = static_cast<LiteralEntry *>(
                    Kiv_Realloc(envPtr->literalArrayPtr, static_cast<unsigned>(newBytes)));
        } else {
            newArray = static_cast<LiteralEntry *>(Kiv_Alloc(static_cast<unsigned>(newBytes)));
            std::memcpy(newArray, envPtr->literalArrayPtr,
                    sizeof(LiteralEntry) * static_cast<size_t>(envPtr->literalArrayNext));
            envPtr->mallocedLiteralArray = 1;
        }
        envPtr->literalArrayPtr = newArray;
        envPtr->literalArrayEnd = newEnd;
        RebuildLocalTable(envPtr);
    }
    return envPtr->literalArrayNext++;
}

// Chains local entry `index` into the local table, growing it as needed.
void ChainLocal(CompileEnv *envPtr, int index, unsigned int hash) {
    LiteralTable *tablePtr = &envPtr->localLitTable;
    LiteralEntry *entryPtr = &envPtr->literalArrayPtr[index];
    unsigned int bucket = hash & static_cast<unsigned>(tablePtr->mask);
    entryPtr->nextPtr = tablePtr->buckets[bucket];
    tablePtr->buckets[bucket] = entryPtr;
    tablePtr->numEntries++;
    if (tablePtr->numEntries >= tablePtr->rebuildSize) {
        GrowLiteralTable(tablePtr);
    }
}

}  // namespace

extern "C" void KivInitLiteralTable(LiteralTable *tablePtr) {
    tablePtr->buckets = tablePtr->staticBuckets;
    for (auto &bucket : tablePtr->staticBuckets) {
        bucket = nullptr;
    }
    tablePtr->numBuckets = KIV_LITERAL_SMALL_HASH_TABLE;
    tablePtr->numEntries = 0;
    tablePtr->rebuildSize = KIV_LITERAL_SMALL_HASH_TABLE * 3;
    tablePtr->mask = KIV_LITERAL_SMALL_HASH_TABLE - 1;
}

// Frees a global table: every entry's reference to its value goes.  Local
// tables own no entries (they live in the environment's literal array).
extern "C" void KivDeleteLiteralTable(Kiv_Interp *interp, LiteralTable *tablePtr) {
    KIV_UNUSED(interp);
    for (int i = 0; i < tablePtr->numBuckets; i++) {
        for (LiteralEntry *entryPtr = tablePtr->buckets[i]; entryPtr != nullptr;) {
            LiteralEntry *nextPtr = entryPtr->nextPtr;
            Kiv_DecrRefCount(entryPtr->objPtr);
            Kiv_Free(entryPtr);
            entryPtr = nextPtr;
        }
    }
    if (tablePtr->buckets != tablePtr->staticBuckets) {
        Kiv_Free(tablePtr->buckets);
    }
    KivInitLiteralTable(tablePtr);
}

// Finds or makes the global literal for the string (keyed with nsPtr for
// command names).  A found entry gains a user; a new one starts with one
// user and holds one reference to its value.  With LITERAL_ON_HEAP the
// table takes the bytes over.
extern "C" Kiv_Obj *KivCreateLiteral(Interp *iPtr, const char *bytes, int length, unsigned int hash,
        int *newPtr, Namespace *nsPtr, int flags, LiteralEntry **globalPtrPtr) {
    LiteralTable *tablePtr = GlobalTable(iPtr);
    unsigned int index = hash & static_cast<unsigned>(tablePtr->mask);
    for (LiteralEntry *entryPtr = tablePtr->buckets[index]; entryPtr != nullptr;
            entryPtr = entryPtr->nextPtr) {
        if (entryPtr->nsPtr == nsPtr && SameString(entryPtr->objPtr, bytes, length)) {
            if (flags & LITERAL_ON_HEAP) {
                Kiv_Free(const_cast<char *>(bytes));
            }
            if (newPtr != nullptr) {
                *newPtr = 0;
            }
            if (globalPtrPtr != nullptr) {
                *globalPtrPtr = entryPtr;
            }
            entryPtr->refCount++;
            return entryPtr->objPtr;
        }
    }

    Kiv_Obj *objPtr;
    if (flags & LITERAL_ON_HEAP) {
        objPtr = Kiv_NewObj();
        objPtr->bytes = const_cast<char *>(bytes);
        objPtr->length = length;
    } else {
        objPtr = Kiv_NewStringObj(bytes, length);
    }
    Kiv_IncrRefCount(objPtr);
    auto *entryPtr = static_cast<LiteralEntry *>(Kiv_Alloc(sizeof(LiteralEntry)));
    entryPtr->objPtr = objPtr;
    entryPtr->refCount = 1;
    entryPtr->nsPtr = nsPtr;
    entryPtr->nextPtr = tablePtr->buckets[index];
    tablePtr->buckets[index] = entryPtr;
    tablePtr->numEntries++;
    if (tablePtr->numEntries >= tablePtr->rebuildSize) {
        GrowLiteralTable(tablePtr);
    }
    if (newPtr != nullptr) {
        *newPtr = 1;
    }
    if (globalPtrPtr != nullptr) {
        *globalPtrPtr = entryPtr;
    }
    return objPtr;
}

extern "C" int KivRegisterLiteral(CompileEnv *envPtr, char *bytes, int length, int flags) {
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    unsigned int hash = HashLiteral(bytes, length);

    LiteralTable *localPtr = &envPtr->localLitTable;
    for (LiteralEntry *entryPtr = localPtr->buckets[hash & static_cast<unsigned>(localPtr->mask)];
            entryPtr != nullptr; entryPtr = entryPtr->nextPtr) {
        if (SameString(entryPtr->objPtr, bytes, length)) {
            if (flags & LITERAL_ON_HEAP) {
                Kiv_Free(bytes);
            }
            return static_cast<int>(entryPtr - envPtr->literalArrayPtr);
        }
    }

    Interp *iPtr = envPtr->iPtr;
    Namespace *nsPtr = nullptr;
    if (flags & LITERAL_CMD_NAME) {
        if (length >= 2 && bytes[0] == ':' && bytes[1] == ':') {
            nsPtr = iPtr->globalNs;
        } else {
            nsPtr = KivGetCurrentNs(iPtr);
        }
    }
    Kiv_Obj *objPtr = KivCreateLiteral(iPtr, bytes, length, hash, nullptr, nsPtr, flags, nullptr);
    int index = AllocLocalSlot(envPtr);
    LiteralEntry *entryPtr = &envPtr->literalArrayPtr[index];
    entryPtr->objPtr = objPtr;
    Kiv_IncrRefCount(objPtr);
    entryPtr->refCount = -1;
    entryPtr->nsPtr = nullptr;
    ChainLocal(envPtr, index, hash);
    return index;
}

// Appends a value to the literal array without sharing it (it is not
// entered in the local table).  A value that happens to be a global
// literal counts as one more user of it, so that releasing the ByteCode's
// literals stays balanced.
extern "C" int KivAddLiteralObj(CompileEnv *envPtr, Kiv_Obj *objPtr, LiteralEntry **litPtrPtr) {
    LiteralEntry *globalPtr = FindGlobalEntry(GlobalTable(envPtr->iPtr), objPtr, nullptr);
    if (globalPtr != nullptr) {
        globalPtr->refCount++;
    }
    int index = AllocLocalSlot(envPtr);
    LiteralEntry *entryPtr = &envPtr->literalArrayPtr[index];
    entryPtr->objPtr = objPtr;
    Kiv_IncrRefCount(objPtr);
    entryPtr->refCount = -2;
    entryPtr->nsPtr = nullptr;
    entryPtr->nextPtr = nullptr;
    if (litPtrPtr != nullptr) {
        *litPtrPtr = entryPtr;
    }
    return index;
}

// Replaces local literal `index` by a private copy that nothing else
// shares (for compilers that modify a literal's value).
extern "C" void KivHideLiteral(Kiv_Interp *interp, CompileEnv *envPtr, int index) {
    LiteralEntry *entryPtr = &envPtr->literalArrayPtr[index];
    if (entryPtr->refCount != -2) {
        LiteralTable *localPtr = &envPtr->localLitTable;
        for (int b = 0; b < localPtr->numBuckets; b++) {
            for (LiteralEntry **linkPtr = &localPtr->buckets[b]; *linkPtr != nullptr;
                    linkPtr = &(*linkPtr)->nextPtr) {
                if (*linkPtr == entryPtr) {
                    *linkPtr = entryPtr->nextPtr;
                    localPtr->numEntries--;
                    goto unlinked;
                }
            }
        }
    }
unlinked:
    Kiv_Obj *oldPtr = entryPtr->objPtr;
    int length;
    const char *bytes = Kiv_GetStringFromObj(oldPtr, &length);
    Kiv_Obj *newPtr = Kiv_NewStringObj(bytes, length);
    Kiv_IncrRefCount(newPtr);
    entryPtr->objPtr = newPtr;
    entryPtr->refCount = -2;
    entryPtr->nextPtr = nullptr;
    KivReleaseLiteral(interp, oldPtr);
}

// Drops one user of a literal: the global entry's count (the entry goes
// at zero, with its own reference), then the user's reference.  A value
// that is not in the table (private or precompiled literals) just loses
// the reference.
extern "C" void KivReleaseLiteral(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    if (interp != nullptr) {
        LiteralTable *tablePtr = GlobalTable(KivInterp(interp));
        LiteralEntry **linkPtr;
        LiteralEntry *entryPtr = FindGlobalEntry(tablePtr, objPtr, &linkPtr);
        if (entryPtr != nullptr && --entryPtr->refCount <= 0) {
            *linkPtr = entryPtr->nextPtr;
            tablePtr->numEntries--;
            Kiv_Free(entryPtr);
            Kiv_DecrRefCount(objPtr);
        }
    }
    Kiv_DecrRefCount(objPtr);
}

// Drops the command cached in the command-name literal `name` compiled in
// nsPtr (commands of that name changed there).
extern "C" void KivInvalidateCmdLiteral(Kiv_Interp *interp, const char *name, Namespace *nsPtr) {
    Interp *iPtr = KivInterp(interp);
    auto length = static_cast<int>(std::strlen(name));
    LiteralTable *tablePtr = GlobalTable(iPtr);
    unsigned int index = HashLiteral(name, length) & static_cast<unsigned>(tablePtr->mask);
    for (LiteralEntry *entryPtr = tablePtr->buckets[index]; entryPtr != nullptr;
            entryPtr = entryPtr->nextPtr) {
        if (entryPtr->nsPtr == nsPtr && SameString(entryPtr->objPtr, name, length)) {
            if (entryPtr->objPtr->objType == &kivCmdNameType) {
                KivFreeIntRep(entryPtr->objPtr);
            }
            return;
        }
    }
}

// The shared literal value of a string for a holder outside compiled code
// (the names of a LocalCache): one more user of the global entry, and one
// reference for the caller; given back with KivReleaseLiteral.
extern "C" Kiv_Obj *KivNewSharedLiteral(Interp *iPtr, const char *bytes, int length) {
    Kiv_Obj *objPtr = KivCreateLiteral(iPtr, bytes, length, HashLiteral(bytes, length), nullptr,
            nullptr, 0, nullptr);
    Kiv_IncrRefCount(objPtr);
    return objPtr;
}

// Releases the literals still held by an environment (those not moved
// into a ByteCode) and the local table's buckets.
extern "C" void KivFreeLocalLiterals(CompileEnv *envPtr) {
    for (int i = 0; i < envPtr->literalArrayNext; i++) {
        KivReleaseLiteral(reinterpret_cast<Kiv_Interp *>(envPtr->iPtr),
                envPtr->literalArrayPtr[i].objPtr);
    }
    envPtr->literalArrayNext = 0;
    if (envPtr->localLitTable.buckets != envPtr->localLitTable.staticBuckets) {
        Kiv_Free(envPtr->localLitTable.buckets);
    }
    KivInitLiteralTable(&envPtr->localLitTable);
    if (envPtr->mallocedLiteralArray) {
        Kiv_Free(envPtr->literalArrayPtr);
        envPtr->literalArrayPtr = envPtr->staticLiteralSpace;
        envPtr->mallocedLiteralArray = 0;
    }
}
