// Values: the reference-counted cell with its string and internal forms,
// the per-thread cell cache, freeing without recursion, the process-wide
// type registry, and the scalar types "int", "double", "bignum", "boolean"
// and "booleanString" with the textual grammar of numbers and booleans.

#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivParseInt.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// AddressSanitizer builds give every cell its own heap block, so that
// use-after-free and leaked values are reported like any other memory
// fault; the recycling cache would hide both.
#if defined(__SANITIZE_ADDRESS__)
#define KIV_OBJ_CELL_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_OBJ_CELL_CACHE 0
#endif
#endif
#ifndef KIV_OBJ_CELL_CACHE
#define KIV_OBJ_CELL_CACHE 1
#endif

extern "C" {
char kivEmptyString[1] = {'\0'};
}

// Added to number errors whose text would be a number but for its octal
// digits.
constexpr const char *kBadOctalSuffix = " (looks like invalid octal number)";

namespace {

// ---------------------------------------------------------------------
// Small helpers shared by the whole file
// ---------------------------------------------------------------------

void PanicIfShared(const Kiv_Obj *objPtr, const char *operation) {
    if (Kiv_IsShared(objPtr)) {
        KivPanicNoReturn("%s called with shared object", operation);
    }
}

std::string_view StringOf(Kiv_Obj *objPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    return {bytes, static_cast<size_t>(length)};
}

// "expected integer but got "..."" with the value's whole string.
int ExpectedIntegerError(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    if (interp != nullptr) {
        KivSetError(interp, {"expected integer but got \"", StringOf(objPtr), "\""},
                {"KIV", "VALUE", "INTEGER"});
    }
    return KIV_ERROR;
}

int NotANumberError(Kiv_Interp *interp) {
    if (interp != nullptr) {
        KivSetError(interp, {"floating point value is Not a Number"},
                {"KIV", "VALUE", "DOUBLE", "NAN"});
    }
    return KIV_ERROR;
}

int IntegerOverflowError(Kiv_Interp *interp, const char *message) {
    if (interp != nullptr) {
        KivSetError(interp, {message}, {"ARITH", "IOVERFLOW", message});
    }
    return KIV_ERROR;
}

// ---------------------------------------------------------------------
// The cell cache.  Each thread keeps a free list of cells linked through
// the last word of the cell; surplus cells go to a shared pool in batches
// and are fetched back the same way, so the common paths take no lock.
// Cells are never returned to the system.
// ---------------------------------------------------------------------

#if KIV_OBJ_CELL_CACHE

constexpr int kCellBatch = 800;        // cells per block and per transfer
constexpr int kCellThreadLimit = 1200; // a thread list above this gives a batch back

struct CellCache {
    Kiv_Obj *head;   // free cells of this thread
    int count;       // cells on the list
    bool exiting;    // thread-exit cleanup has run: use the shared pool directly
};

struct CellBlock {
    CellBlock *next;
    Kiv_Obj cells[kCellBatch];
};

struct SharedCellPool {
    Kiv_Mutex mutex;
    Kiv_Obj *head;
    int count;
    CellBlock *blocks;  // every block ever allocated, kept reachable
};

// Trivially destructible and constant-initialised, so the hot paths reach
// it without a thread-local initialisation check.
thread_local CellCache cellCache = {nullptr, 0, false};
SharedCellPool sharedCells = {nullptr, nullptr, 0, nullptr};

inline Kiv_Obj *CellNext(const Kiv_Obj *cell) {
    return static_cast<Kiv_Obj *>(cell->intRep.twoPtrValue.ptr2);
}
inline void SetCellNext(Kiv_Obj *cell, Kiv_Obj *next) {
    cell->intRep.twoPtrValue.ptr2 = next;
}

// Returns a thread's cells to the shared pool when the thread ends.  It is
// armed on the first refill; values freed after it ran (from other
// thread-exit handlers) go straight to the shared pool.
struct CellCacheReaper {
    bool armed = false;
    ~CellCacheReaper() {
        CellCache &cache = cellCache;
        cache.exiting = true;
        if (cache.head == nullptr) {
            return;
        }
        Kiv_Obj *last = cache.head;
        while (CellNext(last) != nullptr) {
            last = CellNext(last);
        }
        Kiv_MutexLock(&sharedCells.mutex);
        SetCellNext(last, sharedCells.head);
        sharedCells.head = cache.head;
        sharedCells.count += cache.count;
        Kiv_MutexUnlock(&sharedCells.mutex);
        cache.head = nullptr;
        cache.count = 0;
    }
};
thread_local CellCacheReaper cellCacheReaper;

// Detaches up to n cells from the head of a list; returns the detached
// chain (null-terminated), advancing *headPtr and setting *takenPtr.
Kiv_Obj *DetachCells(Kiv_Obj **headPtr, int n, int *takenPtr) {
    Kiv_Obj *first = *headPtr;
    Kiv_Obj *last = nullptr;
    int taken = 0;
    for (Kiv_Obj *p = first; p != nullptr && taken < n; p = CellNext(p)) {
        last = p;
        taken++;
    }
    if (last != nullptr) {
        *headPtr = CellNext(last);
        SetCellNext(last, nullptr);
    }
    *takenPtr = taken;
    return taken > 0 ? first : nullptr;
}

// Allocates and chains a new block; returns its cells as a list.
Kiv_Obj *NewCellBlock() {
    auto *block = static_cast<CellBlock *>(Kiv_AttemptAlloc(sizeof(CellBlock)));
    if (block == nullptr) {
        KivPanicNoReturn("alloc: could not allocate %d new objects", kCellBatch);
    }
    for (int i = 0; i < kCellBatch - 1; i++) {
        SetCellNext(&block->cells[i], &block->cells[i + 1]);
    }
    SetCellNext(&block->cells[kCellBatch - 1], nullptr);
    Kiv_MutexLock(&sharedCells.mutex);
    block->next = sharedCells.blocks;
    sharedCells.blocks = block;
    Kiv_MutexUnlock(&sharedCells.mutex);
    return &block->cells[0];
}

// Called with an empty thread list.
__attribute__((noinline)) void RefillCellCache(CellCache &cache) {
    // The first value a thread creates may come before any interpreter.
    KivEnsureInitialized();
    if (!cache.exiting) {
        cellCacheReaper.armed = true;
    }
    int taken = 0;
    Kiv_MutexLock(&sharedCells.mutex);
    Kiv_Obj *cells = nullptr;
    if (sharedCells.count > 0) {
        // A thread that is ending takes one cell at a time, since its list
        // is no longer drained at its end.
        cells = DetachCells(&sharedCells.head, cache.exiting ? 1 : kCellBatch, &taken);
        sharedCells.count -= taken;
    }
    Kiv_MutexUnlock(&sharedCells.mutex);
    if (cells == nullptr) {
        cells = NewCellBlock();
        taken = kCellBatch;
        if (cache.exiting) {
            // Keep one cell; the rest would be stranded on this list.
            Kiv_Obj *rest = CellNext(cells);
            Kiv_Obj *last = rest;
            while (CellNext(last) != nullptr) {
                last = CellNext(last);
            }
            SetCellNext(cells, nullptr);
            Kiv_MutexLock(&sharedCells.mutex);
            SetCellNext(last, sharedCells.head);
            sharedCells.head = rest;
            sharedCells.count += kCellBatch - 1;
            Kiv_MutexUnlock(&sharedCells.mutex);
            taken = 1;
        }
    }
    cache.head = cells;
    cache.count = taken;
}

__attribute__((noinline)) void ReleaseCellBatch(CellCache &cache, Kiv_Obj *extra) {
    if (cache.exiting) {
        // Only the cell just freed is in hand: give it to the pool.
        cache.head = CellNext(extra);
        cache.count--;
        Kiv_MutexLock(&sharedCells.mutex);
        SetCellNext(extra, sharedCells.head);
        sharedCells.head = extra;
        sharedCells.count++;
        Kiv_MutexUnlock(&sharedCells.mutex);
        return;
    }
    int taken;
    Kiv_Obj *batch = DetachCells(&cache.head, kCellBatch, &taken);
    cache.count -= taken;
    Kiv_Obj *last = batch;
    while (CellNext(last) != nullptr) {
        last = CellNext(last);
    }
    Kiv_MutexLock(&sharedCells.mutex);
    SetCellNext(last, sharedCells.head);
    sharedCells.head = batch;
    sharedCells.count += taken;
    Kiv_MutexUnlock(&sharedCells.mutex);
}

#endif  // KIV_OBJ_CELL_CACHE

// ---------------------------------------------------------------------
// Freeing without recursion: a value whose internal form is released while
// another release is in progress on this thread waits on the pending list
// (linked through its bytes word) and is released by the outermost call.
// ---------------------------------------------------------------------

struct PendingFree {
    int depth;
    Kiv_Obj *pending;
};
thread_local PendingFree pendingFree = {0, nullptr};

// Continuation-line records (source positions of words in scripts) are
// kept per thread keyed by the value; a freed value's record goes with it,
// before its address can be reused by another value.
inline void ReleaseContinuationLines(Kiv_Obj *objPtr) {
    KivContinuationsForget(objPtr);
}

// ---------------------------------------------------------------------
// The type registry
// ---------------------------------------------------------------------

struct TypeRegistry {
    Kiv_Mutex mutex;
    bool initialized;
    Kiv_HashTable table;
};
TypeRegistry registry = {};

// ORDER REGISTRY: the built-in types in the order they enter the registry.
// Types of other modules take their place in this list as they are added:
// "bytearray", "double", "end-offset", "int", "string", "list", "dict",
// "bytecode", "array search", "cmdName", "regexp", "procbody", "boolean".
// "bignum" and "booleanString" exist but are never registered.
const Kiv_ObjType *const registeredBuiltinTypes[] = {
    &kivDoubleType,
    &kivIntType,
    &kivStringType,
    &kivBooleanType,
};

// Caller holds the registry mutex.
void RegistryEnsureLocked() {
    if (registry.initialized) {
        return;
    }
    Kiv_InitHashTable(&registry.table, KIV_STRING_KEYS);
    registry.initialized = true;
    for (const Kiv_ObjType *typePtr : registeredBuiltinTypes) {
        int isNew;
        Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&registry.table, typePtr->name, &isNew);
        Kiv_SetHashValue(hPtr, const_cast<Kiv_ObjType *>(typePtr));
    }
}

// ---------------------------------------------------------------------
// Big integers in the internal form.  Word 1 is the digit array and word 2
// packs used count (bits 0-14), allocated count (bits 15-29) and sign (bit
// 30 up) when the counts fit; otherwise word 1 points at a separately
// allocated mp_int and word 2 is all ones.
// ---------------------------------------------------------------------

constexpr unsigned long kBignumRecord = ~0UL;

void UnpackBignum(const Kiv_Obj *objPtr, mp_int *bigPtr) {
    unsigned long packed = objPtr->intRep.ptrAndLongRep.value;
    if (packed == kBignumRecord) {
        *bigPtr = *static_cast<const mp_int *>(objPtr->intRep.ptrAndLongRep.ptr);
        return;
    }
    bigPtr->dp = static_cast<mp_digit *>(objPtr->intRep.ptrAndLongRep.ptr);
    bigPtr->used = static_cast<int>(packed & 0x7FFF);
    bigPtr->alloc = static_cast<int>((packed >> 15) & 0x7FFF);
    bigPtr->sign = static_cast<mp_sign>(packed >> 30);
}

// Stores the integer (whose digits the value takes over) as the internal
// form; the caller sets objType.
void PackBignum(Kiv_Obj *objPtr, mp_int *bigPtr) {
    if (bigPtr->used < 0x8000) {
        if (bigPtr->alloc > 0x7FFF && mp_shrink(bigPtr) != MP_OKAY) {
            KivPanicNoReturn("unable to shrink a big integer");
        }
        objPtr->intRep.ptrAndLongRep.ptr = bigPtr->dp;
        objPtr->intRep.ptrAndLongRep.value = static_cast<unsigned long>(bigPtr->used)
                | (static_cast<unsigned long>(bigPtr->alloc) << 15)
                | (static_cast<unsigned long>(bigPtr->sign) << 30);
    } else {
        auto *record = static_cast<mp_int *>(Kiv_Alloc(sizeof(mp_int)));
        *record = *bigPtr;
        objPtr->intRep.ptrAndLongRep.ptr = record;
        objPtr->intRep.ptrAndLongRep.value = kBignumRecord;
    }
    // The value owns the digits now.
    bigPtr->dp = nullptr;
    bigPtr->used = 0;
    bigPtr->alloc = 0;
    bigPtr->sign = MP_ZPOS;
}

// Magnitude when it fits 64 bits.  With 60-bit digits that is at most two
// digits, the second holding at most 4 bits.
bool BignumMagnitudeU64(const mp_int *bigPtr, uint64_t *magPtr) {
    if (bigPtr->used > 2 || mp_count_bits(bigPtr) > 64) {
        return false;
    }
    *magPtr = mp_get_mag_u64(bigPtr);
    return true;
}

// Installs a big integer as the value's internal form (the value's old
// internal form is already gone), normalising to "int" when it fits the
// signed 64-bit range.  Takes ownership of the integer.
void InstallBignum(Kiv_Obj *objPtr, mp_int *bigPtr) {
    uint64_t magnitude;
    if (BignumMagnitudeU64(bigPtr, &magnitude)) {
        bool negative = mp_isneg(bigPtr);
        if (negative ? magnitude <= (uint64_t{1} << 63) : magnitude < (uint64_t{1} << 63)) {
            objPtr->intRep.wideValue = static_cast<Kiv_WideInt>(negative ? 0 - magnitude : magnitude);
            objPtr->objType = &kivIntType;
            mp_clear(bigPtr);
            return;
        }
    }
    PackBignum(objPtr, bigPtr);
    objPtr->objType = &kivBignumType;
}

void FreeBignum(Kiv_Obj *objPtr) {
    mp_int big;
    UnpackBignum(objPtr, &big);
    mp_clear(&big);
    if (objPtr->intRep.ptrAndLongRep.value == kBignumRecord) {
        Kiv_Free(objPtr->intRep.ptrAndLongRep.ptr);
    }
}

void DupBignum(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr) {
    mp_int src;
    mp_int copy;
    UnpackBignum(srcPtr, &src);
    if (mp_init_copy(&copy, &src) != MP_OKAY) {
        KivPanicNoReturn("initialization failure in DupBignum");
    }
    PackBignum(dupPtr, &copy);
    dupPtr->objType = &kivBignumType;
}

void UpdateStringOfBignum(Kiv_Obj *objPtr) {
    mp_int big;
    UnpackBignum(objPtr, &big);
    int size;
    if (mp_radix_size(&big, 10, &size) != MP_OKAY) {
        KivPanicNoReturn("radix size failure in UpdateStringOfBignum");
    }
    if (size == 3) {
        // No value outside the 64-bit range is that short: the size
        // computation signals its own overflow this way.
        KivPanicNoReturn("UpdateStringOfBignum: string length limit exceeded");
    }
    auto *text = static_cast<char *>(Kiv_Alloc(static_cast<unsigned>(size)));
    if (mp_to_radix(&big, text, static_cast<size_t>(size), nullptr, 10) != MP_OKAY) {
        Kiv_Free(text);
        KivPanicNoReturn("conversion failure in UpdateStringOfBignum");
    }
    objPtr->bytes = text;
    objPtr->length = static_cast<int>(std::strlen(text));
}

// ---------------------------------------------------------------------
// "int" and "double"
// ---------------------------------------------------------------------

void UpdateStringOfInt(Kiv_Obj *objPtr) {
    char buffer[32];
    int length = KivFormatInt(buffer, objPtr->intRep.longValue);
    KivInitStringRep(objPtr, buffer, length);
}

int SetIntFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    Kiv_WideInt ignored;
    return Kiv_GetWideIntFromObj(interp, objPtr, &ignored);
}

void UpdateStringOfDouble(Kiv_Obj *objPtr) {
    char buffer[KIV_DOUBLE_SPACE];
    Kiv_PrintDouble(nullptr, objPtr->intRep.doubleValue, buffer);
    KivInitStringRep(objPtr, buffer, static_cast<int>(std::strlen(buffer)));
}

int SetDoubleFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    return KivParseNumber(interp, objPtr, "floating-point number", nullptr, -1, nullptr, 0);
}

// ---------------------------------------------------------------------
// Per-thread state of the numeric types
// ---------------------------------------------------------------------

thread_local int doublePrecision = 0;  // "kiv_precision"
thread_local mp_int bignumScratch;     // handed out by KivGetNumberFromObj

}  // namespace

// The type records.

extern "C" {
const Kiv_ObjType kivIntType = {"int", nullptr, nullptr, UpdateStringOfInt, SetIntFromAny};
const Kiv_ObjType kivDoubleType = {
    "double", nullptr, nullptr, UpdateStringOfDouble, SetDoubleFromAny};
const Kiv_ObjType kivBignumType = {
    "bignum", FreeBignum, DupBignum, UpdateStringOfBignum, nullptr};
const Kiv_ObjType kivBooleanType = {"boolean", nullptr, nullptr, nullptr, KivSetBooleanFromAny};
const Kiv_ObjType kivBooleanStringType = {
    "booleanString", nullptr, nullptr, nullptr, KivSetBooleanFromAny};
}

// =====================================================================
// Subsystem start-up and cell storage
// =====================================================================

extern "C" void KivInitObjSubsystem(void) {
    Kiv_MutexLock(&registry.mutex);
    RegistryEnsureLocked();
    Kiv_MutexUnlock(&registry.mutex);
}

extern "C" void KivFinalizeObjSubsystem(void) {
    Kiv_MutexLock(&registry.mutex);
    if (registry.initialized) {
        Kiv_DeleteHashTable(&registry.table);
        registry.initialized = false;
    }
    Kiv_MutexUnlock(&registry.mutex);
    // Cached cells stay: values created before finalisation may still be
    // released afterwards, and their cells must remain valid memory.
}

extern "C" Kiv_Obj *KivAllocObjStorage(void) {
#if KIV_OBJ_CELL_CACHE
    CellCache &cache = cellCache;
    if (__builtin_expect(cache.head == nullptr, 0)) {
        RefillCellCache(cache);
    }
    Kiv_Obj *cell = cache.head;
    cache.head = CellNext(cell);
    cache.count--;
    return cell;
#else
    KivEnsureInitialized();
    return static_cast<Kiv_Obj *>(Kiv_Alloc(sizeof(Kiv_Obj)));
#endif
}

extern "C" void KivFreeObjStorage(Kiv_Obj *objPtr) {
#if KIV_OBJ_CELL_CACHE
    CellCache &cache = cellCache;
    SetCellNext(objPtr, cache.head);
    cache.head = objPtr;
    if (__builtin_expect(++cache.count > kCellThreadLimit || cache.exiting, 0)) {
        ReleaseCellBatch(cache, objPtr);
    }
#else
    Kiv_Free(objPtr);
#endif
}

extern "C" int KivGetObjCacheCounts(int *threadFreePtr, int *sharedFreePtr) {
#if KIV_OBJ_CELL_CACHE
    *threadFreePtr = cellCache.count;
    Kiv_MutexLock(&sharedCells.mutex);
    *sharedFreePtr = sharedCells.count;
    Kiv_MutexUnlock(&sharedCells.mutex);
    return 1;
#else
    *threadFreePtr = 0;
    *sharedFreePtr = 0;
    return 0;
#endif
}

// =====================================================================
// Creation, duplication, freeing
// =====================================================================

extern "C" Kiv_Obj *Kiv_NewObj(void) {
    return KivNewObj();
}

extern "C" Kiv_Obj *Kiv_DbNewObj(const char *, int) {
    return KivNewObj();
}

extern "C" void KivInitStringRep(Kiv_Obj *objPtr, const char *bytes, int length) {
    if (length <= 0) {
        objPtr->bytes = kivEmptyString;
        objPtr->length = 0;
        return;
    }
    auto *text = static_cast<char *>(Kiv_Alloc(static_cast<unsigned>(length) + 1));
    if (bytes != nullptr) {
        std::memcpy(text, bytes, static_cast<size_t>(length));
    }
    text[length] = '\0';
    objPtr->bytes = text;
    objPtr->length = length;
}

namespace {

// Copies the string and internal forms of source into target, which has
// neither.
void CopyObjInto(Kiv_Obj *targetPtr, Kiv_Obj *sourcePtr) {
    if (sourcePtr->bytes == nullptr) {
        targetPtr->bytes = nullptr;
    } else {
        KivInitStringRep(targetPtr, sourcePtr->bytes, sourcePtr->length);
    }
    const Kiv_ObjType *typePtr = sourcePtr->objType;
    if (typePtr != nullptr && typePtr->dupIntRepProc != nullptr) {
        typePtr->dupIntRepProc(sourcePtr, targetPtr);
    } else {
        targetPtr->intRep = sourcePtr->intRep;
        targetPtr->objType = typePtr;
    }
}

}  // namespace

extern "C" Kiv_Obj *Kiv_DuplicateObj(Kiv_Obj *objPtr) {
    Kiv_Obj *dupPtr = KivAllocObjStorage();
    dupPtr->refCount = 0;
    dupPtr->objType = nullptr;
    CopyObjInto(dupPtr, objPtr);
    return dupPtr;
}

extern "C" void KivSetDuplicateObj(Kiv_Obj *targetPtr, Kiv_Obj *sourcePtr) {
    PanicIfShared(targetPtr, "KivSetDuplicateObj");
    if (targetPtr == sourcePtr) {
        return;
    }
    Kiv_InvalidateStringRep(targetPtr);
    KivFreeIntRep(targetPtr);
    CopyObjInto(targetPtr, sourcePtr);
}

extern "C" void KivFreeObj(Kiv_Obj *objPtr) {
    if (objPtr->bytes != nullptr && objPtr->bytes != kivEmptyString) {
        Kiv_Free(objPtr->bytes);
    }
    objPtr->length = -1;

    const Kiv_ObjType *typePtr = objPtr->objType;
    if (typePtr == nullptr || typePtr->freeIntRepProc == nullptr) {
        ReleaseContinuationLines(objPtr);
        KivFreeObjStorage(objPtr);
        return;
    }

    PendingFree &state = pendingFree;
    if (state.depth > 0) {
        // Inside another release: queue it; the outermost call finishes it.
        objPtr->bytes = reinterpret_cast<char *>(state.pending);
        state.pending = objPtr;
        return;
    }

    state.depth++;
    typePtr->freeIntRepProc(objPtr);
    ReleaseContinuationLines(objPtr);
    KivFreeObjStorage(objPtr);
    // Every release below may queue more values; drain until none is left.
    while (state.pending != nullptr) {
        Kiv_Obj *nextPtr = state.pending;
        state.pending = reinterpret_cast<Kiv_Obj *>(nextPtr->bytes);
        nextPtr->bytes = nullptr;
        nextPtr->objType->freeIntRepProc(nextPtr);
        ReleaseContinuationLines(nextPtr);
        KivFreeObjStorage(nextPtr);
    }
    state.depth--;
}

extern "C" void Kiv_DbIncrRefCount(Kiv_Obj *objPtr, const char *, int) {
    Kiv_IncrRefCount(objPtr);
}

extern "C" void Kiv_DbDecrRefCount(Kiv_Obj *objPtr, const char *, int) {
    Kiv_DecrRefCount(objPtr);
}

extern "C" int Kiv_DbIsShared(Kiv_Obj *objPtr, const char *, int) {
    return Kiv_IsShared(objPtr);
}

// =====================================================================
// String access
// =====================================================================

extern "C" char *Kiv_GetString(Kiv_Obj *objPtr) {
    if (objPtr->bytes != nullptr) {
        return objPtr->bytes;
    }
    const Kiv_ObjType *typePtr = objPtr->objType;
    const char *typeName = typePtr != nullptr ? typePtr->name : "(none)";
    if (typePtr == nullptr || typePtr->updateStringProc == nullptr) {
        KivPanicNoReturn("UpdateStringProc should not be invoked for type %s", typeName);
    }
    typePtr->updateStringProc(objPtr);
    if (objPtr->bytes == nullptr || objPtr->length < 0 || objPtr->bytes[objPtr->length] != '\0') {
        KivPanicNoReturn("UpdateStringProc for type '%s' failed to create a valid string rep",
                typeName);
    }
    return objPtr->bytes;
}

extern "C" char *Kiv_GetStringFromObj(Kiv_Obj *objPtr, int *lengthPtr) {
    char *bytes = Kiv_GetString(objPtr);
    if (lengthPtr != nullptr) {
        *lengthPtr = objPtr->length;
    }
    return bytes;
}

extern "C" void Kiv_InvalidateStringRep(Kiv_Obj *objPtr) {
    if (objPtr->bytes != nullptr && objPtr->bytes != kivEmptyString) {
        Kiv_Free(objPtr->bytes);
    }
    objPtr->bytes = nullptr;
}

// =====================================================================
// The type registry
// =====================================================================

extern "C" void Kiv_RegisterObjType(const Kiv_ObjType *typePtr) {
    Kiv_MutexLock(&registry.mutex);
    RegistryEnsureLocked();
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&registry.table, typePtr->name, &isNew);
    Kiv_SetHashValue(hPtr, const_cast<Kiv_ObjType *>(typePtr));
    Kiv_MutexUnlock(&registry.mutex);
}

extern "C" const Kiv_ObjType *Kiv_GetObjType(const char *typeName) {
    const Kiv_ObjType *typePtr = nullptr;
    Kiv_MutexLock(&registry.mutex);
    RegistryEnsureLocked();
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&registry.table, typeName);
    if (hPtr != nullptr) {
        typePtr = static_cast<const Kiv_ObjType *>(Kiv_GetHashValue(hPtr));
    }
    Kiv_MutexUnlock(&registry.mutex);
    return typePtr;
}

// The list type does not exist yet: the names are appended to the value's
// string form as properly quoted list elements, after checking that the
// string is a well-formed list.
extern "C" int Kiv_AppendAllObjTypes(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    PanicIfShared(objPtr, "Kiv_AppendAllObjTypes");
    int length;
    if (Kiv_ListObjLength(interp, objPtr, &length) != KIV_OK) {
        return KIV_ERROR;
    }

    // Type records are static: the names stay valid after the lock is gone.
    std::vector<const char *> names;
    Kiv_MutexLock(&registry.mutex);
    RegistryEnsureLocked();
    Kiv_HashSearch search;
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&registry.table, &search); hPtr != nullptr;
            hPtr = Kiv_NextHashEntry(&search)) {
        names.push_back(static_cast<const Kiv_ObjType *>(Kiv_GetHashValue(hPtr))->name);
    }
    Kiv_MutexUnlock(&registry.mutex);

    for (const char *name : names) {
        Kiv_ListObjAppendElement(nullptr, objPtr, Kiv_NewStringObj(name, -1));
    }
    return KIV_OK;
}

extern "C" int Kiv_ConvertToType(Kiv_Interp *interp, Kiv_Obj *objPtr, const Kiv_ObjType *typePtr) {
    if (objPtr->objType == typePtr) {
        return KIV_OK;
    }
    if (typePtr->setFromAnyProc == nullptr) {
        if (interp != nullptr) {
            KivSetError(interp, {"can't convert value to type ", typePtr->name},
                    {"KIV", "API_ABUSE"});
        }
        return KIV_ERROR;
    }
    return typePtr->setFromAnyProc(interp, objPtr);
}

// =====================================================================
// Integers
// =====================================================================

namespace {

inline Kiv_Obj *NewWide(Kiv_WideInt value) {
    Kiv_Obj *objPtr = KivNewObj();
    objPtr->bytes = nullptr;
    objPtr->objType = &kivIntType;
    objPtr->intRep.wideValue = value;
    return objPtr;
}

inline void SetWide(Kiv_Obj *objPtr, Kiv_WideInt value, const char *operation) {
    PanicIfShared(objPtr, operation);
    KivFreeIntRep(objPtr);
    Kiv_InvalidateStringRep(objPtr);
    objPtr->objType = &kivIntType;
    objPtr->intRep.wideValue = value;
}

}  // namespace

extern "C" Kiv_Obj *Kiv_NewIntObj(int intValue) {
    return NewWide(intValue);
}

extern "C" Kiv_Obj *Kiv_NewLongObj(long longValue) {
    return NewWide(longValue);
}

extern "C" Kiv_Obj *Kiv_DbNewLongObj(long longValue, const char *, int) {
    return NewWide(longValue);
}

extern "C" Kiv_Obj *Kiv_NewWideIntObj(Kiv_WideInt wideValue) {
    return NewWide(wideValue);
}

extern "C" Kiv_Obj *Kiv_DbNewWideIntObj(Kiv_WideInt wideValue, const char *, int) {
    return NewWide(wideValue);
}

extern "C" void Kiv_SetIntObj(Kiv_Obj *objPtr, int intValue) {
    SetWide(objPtr, intValue, "Kiv_SetIntObj");
}

extern "C" void Kiv_SetLongObj(Kiv_Obj *objPtr, long longValue) {
    SetWide(objPtr, longValue, "Kiv_SetLongObj");
}

extern "C" void Kiv_SetWideIntObj(Kiv_Obj *objPtr, Kiv_WideInt wideValue) {
    SetWide(objPtr, wideValue, "Kiv_SetWideIntObj");
}

extern "C" int Kiv_GetWideIntFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr, Kiv_WideInt *widePtr) {
    for (;;) {
        const Kiv_ObjType *typePtr = objPtr->objType;
        if (typePtr == &kivIntType) {
            *widePtr = objPtr->intRep.wideValue;
            return KIV_OK;
        }
        if (typePtr == &kivDoubleType) {
            return ExpectedIntegerError(interp, objPtr);
        }
        if (typePtr == &kivBignumType) {
            // A magnitude that fits 64 unsigned bits reads as its 64-bit
            // two's complement (so 2^64-1 reads as -1).
            mp_int big;
            UnpackBignum(objPtr, &big);
            uint64_t magnitude;
            if (BignumMagnitudeU64(&big, &magnitude)) {
                *widePtr = static_cast<Kiv_WideInt>(mp_isneg(&big) ? 0 - magnitude : magnitude);
                return KIV_OK;
            }
            return IntegerOverflowError(interp, "integer value too large to represent");
        }
        if (KivParseNumber(interp, objPtr, "integer", nullptr, -1, nullptr,
                    KIV_PARSE_INTEGER_ONLY) != KIV_OK) {
            return KIV_ERROR;
        }
    }
}

extern "C" int Kiv_GetLongFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr, long *longPtr) {
    static_assert(sizeof(long) == sizeof(Kiv_WideInt), "long is 64 bits on this platform");
    Kiv_WideInt wide;
    if (Kiv_GetWideIntFromObj(interp, objPtr, &wide) != KIV_OK) {
        return KIV_ERROR;
    }
    *longPtr = wide;
    return KIV_OK;
}

extern "C" int Kiv_GetIntFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr, int *intPtr) {
    Kiv_WideInt wide;
    if (Kiv_GetWideIntFromObj(interp, objPtr, &wide) != KIV_OK) {
        return KIV_ERROR;
    }
    // Both signed and unsigned 32-bit readings are accepted.
    constexpr Kiv_WideInt limit = UINT32_MAX;
    if (wide < -limit || wide > limit) {
        return IntegerOverflowError(interp, "integer value too large to represent as non-long integer");
    }
    *intPtr = static_cast<int>(static_cast<uint32_t>(wide));
    return KIV_OK;
}

extern "C" int KivFormatInt(char *buffer, long n) {
    if (n == LONG_MIN) {
        return std::snprintf(buffer, 24, "%ld", n);
    }
    char digits[24];
    int count = 0;
    unsigned long magnitude = n < 0 ? static_cast<unsigned long>(-n) : static_cast<unsigned long>(n);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int length = 0;
    if (n < 0) {
        buffer[length++] = '-';
    }
    while (count > 0) {
        buffer[length++] = digits[--count];
    }
    buffer[length] = '\0';
    return length;
}

// =====================================================================
// Doubles
// =====================================================================

extern "C" Kiv_Obj *Kiv_NewDoubleObj(double doubleValue) {
    Kiv_Obj *objPtr = KivNewObj();
    objPtr->bytes = nullptr;
    objPtr->objType = &kivDoubleType;
    objPtr->intRep.doubleValue = doubleValue;
    return objPtr;
}

extern "C" Kiv_Obj *Kiv_DbNewDoubleObj(double doubleValue, const char *, int) {
    return Kiv_NewDoubleObj(doubleValue);
}

extern "C" void Kiv_SetDoubleObj(Kiv_Obj *objPtr, double doubleValue) {
    PanicIfShared(objPtr, "Kiv_SetDoubleObj");
    KivFreeIntRep(objPtr);
    Kiv_InvalidateStringRep(objPtr);
    objPtr->objType = &kivDoubleType;
    objPtr->intRep.doubleValue = doubleValue;
}

extern "C" int Kiv_GetDoubleFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr, double *doublePtr) {
    for (;;) {
        const Kiv_ObjType *typePtr = objPtr->objType;
        if (typePtr == &kivDoubleType) {
            if (std::isnan(objPtr->intRep.doubleValue)) {
                return NotANumberError(interp);
            }
            *doublePtr = objPtr->intRep.doubleValue;
            return KIV_OK;
        }
        if (typePtr == &kivIntType) {
            *doublePtr = static_cast<double>(objPtr->intRep.wideValue);
            return KIV_OK;
        }
        if (typePtr == &kivBignumType) {
            mp_int big;
            UnpackBignum(objPtr, &big);
            *doublePtr = KivBignumToDouble(&big);
            return KIV_OK;
        }
        if (KivParseNumber(interp, objPtr, "floating-point number", nullptr, -1, nullptr, 0)
                != KIV_OK) {
            return KIV_ERROR;
        }
    }
}

extern "C" int KivGetNumberFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr,
        Kiv_ClientData *clientDataPtr, int *typePtr) {
    for (;;) {
        const Kiv_ObjType *objType = objPtr->objType;
        if (objType == &kivDoubleType) {
            *clientDataPtr = &objPtr->intRep.doubleValue;
            *typePtr = std::isnan(objPtr->intRep.doubleValue) ? KIV_NUMBER_NAN : KIV_NUMBER_DOUBLE;
            return KIV_OK;
        }
        if (objType == &kivIntType) {
            *clientDataPtr = &objPtr->intRep.wideValue;
            *typePtr = KIV_NUMBER_INT;
            return KIV_OK;
        }
        if (objType == &kivBignumType) {
            // A view of the value's digits, valid while the value keeps them.
            mp_int *scratch = &bignumScratch;
            UnpackBignum(objPtr, scratch);
            *clientDataPtr = scratch;
            *typePtr = KIV_NUMBER_BIG;
            return KIV_OK;
        }
        if (KivParseNumber(interp, objPtr, "number", nullptr, -1, nullptr, 0) != KIV_OK) {
            return KIV_ERROR;
        }
    }
}

extern "C" int KivGetPrecision(void) {
    return doublePrecision;
}

extern "C" void KivSetPrecision(int precision) {
    // The variable trace validates; out-of-range requests never land.
    if (precision >= 0 && precision <= 17) {
        doublePrecision = precision;
    }
}

extern "C" void Kiv_PrintDouble(Kiv_Interp *interp, double value, char *dst) {
    KIV_UNUSED(interp);
    if (std::isnan(value)) {
        KivFormatNaN(value, dst);
        return;
    }
    if (std::isinf(value)) {
        std::strcpy(dst, value < 0 ? "-Inf" : "Inf");
        return;
    }

    const int precision = doublePrecision;
    int exponent;
    int negative;
    char *end;
    char *digits = precision == 0
            ? KivDoubleDigits(value, 0, KIV_DD_SHORTEST | KIV_DD_SHORTEN_FLAG, &exponent, &negative, &end)
            : KivDoubleDigits(value, precision, KIV_DD_E_FORMAT, &exponent, &negative, &end);
    const char *p = digits;
    char *out = dst;
    if (negative) {
        *out++ = '-';
    }
    if (exponent < -4 || exponent > 16) {
        *out++ = *p++;
        if (*p != '\0') {
            *out++ = '.';
            while (*p != '\0') {
                *out++ = *p++;
            }
        }
        std::snprintf(out, 8, precision == 0 ? "e%+d" : "e%+03d", exponent);
    } else {
        if (exponent < 0) {
            *out++ = '0';
        }
        for (int i = 0; i <= exponent; i++) {
            *out++ = *p != '\0' ? *p++ : '0';
        }
        *out++ = '.';
        if (*p == '\0') {
            *out++ = '0';
        } else {
            for (int i = 0; i < -exponent - 1; i++) {
                *out++ = '0';
            }
            while (*p != '\0') {
                *out++ = *p++;
            }
        }
        *out = '\0';
    }
    Kiv_Free(digits);
}

// =====================================================================
// Big integers
// =====================================================================

extern "C" Kiv_Obj *Kiv_NewBignumObj(mp_int *value) {
    Kiv_Obj *objPtr = KivNewObj();
    objPtr->bytes = nullptr;
    InstallBignum(objPtr, value);
    return objPtr;
}

extern "C" Kiv_Obj *Kiv_DbNewBignumObj(mp_int *value, const char *, int) {
    return Kiv_NewBignumObj(value);
}

extern "C" void Kiv_SetBignumObj(Kiv_Obj *objPtr, mp_int *value) {
    PanicIfShared(objPtr, "Kiv_SetBignumObj");
    KivFreeIntRep(objPtr);
    Kiv_InvalidateStringRep(objPtr);
    InstallBignum(objPtr, value);
}

namespace {

int GetBignumFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr, bool take, mp_int *bigPtr) {
    for (;;) {
        const Kiv_ObjType *typePtr = objPtr->objType;
        if (typePtr == &kivBignumType) {
            mp_int held;
            UnpackBignum(objPtr, &held);
            if (take && !Kiv_IsShared(objPtr)) {
                // Move the digits out; the value keeps only its string.
                *bigPtr = held;
                if (objPtr->intRep.ptrAndLongRep.value == kBignumRecord) {
                    Kiv_Free(objPtr->intRep.ptrAndLongRep.ptr);
                }
                objPtr->objType = nullptr;
                if (objPtr->bytes == nullptr) {
                    objPtr->bytes = kivEmptyString;
                    objPtr->length = 0;
                }
                return KIV_OK;
            }
            if (mp_init_copy(bigPtr, &held) != MP_OKAY) {
                KivPanicNoReturn("initialization failure in DupBignum");
            }
            return KIV_OK;
        }
        if (typePtr == &kivIntType) {
            if (mp_init_i64(bigPtr, objPtr->intRep.wideValue) != MP_OKAY) {
                KivPanicNoReturn("initialization failure in DupBignum");
            }
            return KIV_OK;
        }
        if (typePtr == &kivDoubleType) {
            return ExpectedIntegerError(interp, objPtr);
        }
        if (KivParseNumber(interp, objPtr, "integer", nullptr, -1, nullptr,
                    KIV_PARSE_INTEGER_ONLY) != KIV_OK) {
            return KIV_ERROR;
        }
    }
}

}  // namespace

extern "C" int Kiv_GetBignumFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr, mp_int *value) {
    return GetBignumFromObj(interp, objPtr, false, value);
}

extern "C" int Kiv_TakeBignumFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr, mp_int *value) {
    return GetBignumFromObj(interp, objPtr, true, value);
}

// =====================================================================
// Booleans
// =====================================================================

extern "C" Kiv_Obj *Kiv_NewBooleanObj(int boolValue) {
    return NewWide(boolValue != 0);
}

extern "C" Kiv_Obj *Kiv_DbNewBooleanObj(int boolValue, const char *, int) {
    return NewWide(boolValue != 0);
}

extern "C" void Kiv_SetBooleanObj(Kiv_Obj *objPtr, int boolValue) {
    SetWide(objPtr, boolValue != 0, "Kiv_SetBooleanObj");
}

namespace {

// Recognises the boolean words in the value's string form.  On success the
// value becomes "int" (for "0" and "1") or "booleanString"; the string form
// stays.
bool ParseBoolean(Kiv_Obj *objPtr) {
    std::string_view text = StringOf(objPtr);
    if (text.empty() || text.size() > 5) {
        return false;
    }
    if (text[0] == '0' || text[0] == '1') {
        if (text.size() != 1) {
            return false;
        }
        KivFreeIntRep(objPtr);
        objPtr->objType = &kivIntType;
        objPtr->intRep.wideValue = text[0] - '0';
        return true;
    }
    char word[5];
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        switch (c) {
        case 'A': case 'E': case 'F': case 'L': case 'N': case 'O':
        case 'R': case 'S': case 'T': case 'U': case 'Y':
            c = static_cast<char>(c - 'A' + 'a');
            break;
        case 'a': case 'e': case 'f': case 'l': case 'n': case 'o':
        case 'r': case 's': case 't': case 'u': case 'y':
            break;
        default:
            return false;
        }
        word[i] = c;
    }
    std::string_view lower(word, text.size());
    auto prefixOf = [&lower](std::string_view full) {
        return lower.size() <= full.size() && full.compare(0, lower.size(), lower) == 0;
    };
    int value;
    switch (lower[0]) {
    case 'f':
        if (!prefixOf("false")) {
            return false;
        }
        value = 0;
        break;
    case 'n':
        if (!prefixOf("no")) {
            return false;
        }
        value = 0;
        break;
    case 't':
        if (!prefixOf("true")) {
            return false;
        }
        value = 1;
        break;
    case 'y':
        if (!prefixOf("yes")) {
            return false;
        }
        value = 1;
        break;
    case 'o':
        // "o" alone could be either word.
        if (lower.size() < 2) {
            return false;
        }
        if (prefixOf("on")) {
            value = 1;
        } else if (prefixOf("off")) {
            value = 0;
        } else {
            return false;
        }
        break;
    default:
        return false;
    }
    KivFreeIntRep(objPtr);
    objPtr->objType = &kivBooleanStringType;
    objPtr->intRep.longValue = value;
    return true;
}

}  // namespace

extern "C" int KivSetBooleanFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    if (objPtr->bytes == nullptr) {
        // Without a string form only the integers 0 and 1 qualify; other
        // numbers are not boolean words.
        if (objPtr->objType == &kivIntType
                && (objPtr->intRep.wideValue == 0 || objPtr->intRep.wideValue == 1)) {
            return KIV_OK;
        }
    } else if (ParseBoolean(objPtr)) {
        return KIV_OK;
    }
    if (interp != nullptr) {
        std::string_view text = StringOf(objPtr);
        int cut = KivUtfCutLength(text.data(), static_cast<int>(text.size()), 50);
        KivSetError(interp, {"expected boolean value but got \"",
                text.substr(0, static_cast<size_t>(cut)), "\""},
                {"KIV", "VALUE", "BOOLEAN"});
    }
    return KIV_ERROR;
}

extern "C" int Kiv_GetBooleanFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr, int *boolPtr) {
    for (;;) {
        const Kiv_ObjType *typePtr = objPtr->objType;
        if (typePtr == &kivIntType) {
            *boolPtr = objPtr->intRep.wideValue != 0;
            return KIV_OK;
        }
        if (typePtr == &kivBooleanStringType) {
            *boolPtr = static_cast<int>(objPtr->intRep.longValue);
            return KIV_OK;
        }
        if (typePtr == &kivDoubleType) {
            double value = objPtr->intRep.doubleValue;
            if (std::isnan(value)) {
                return NotANumberError(interp);
            }
            *boolPtr = value != 0.0;
            return KIV_OK;
        }
        if (typePtr == &kivBignumType) {
            // Only values outside the 64-bit range are bignums: never zero.
            *boolPtr = 1;
            return KIV_OK;
        }
        if (ParseBoolean(objPtr)) {
            continue;
        }
        if (KivParseNumber(interp, objPtr, "boolean value", nullptr, -1, nullptr, 0) != KIV_OK) {
            return KIV_ERROR;
        }
    }
}

// =====================================================================
// Conversions of plain text through a temporary value on the C stack
// =====================================================================

namespace {

template <typename Convert>
int ConvertText(const char *src, Convert convert) {
    Kiv_Obj temp;
    temp.refCount = 1;
    temp.bytes = const_cast<char *>(src);
    temp.length = static_cast<int>(std::strlen(src));
    temp.objType = nullptr;
    int code = convert(&temp);
    KivFreeIntRep(&temp);
    if (temp.refCount > 1) {
        KivPanicNoReturn("invalid sharing of Kiv_Obj on C stack");
    }
    return code;
}

}  // namespace

extern "C" int Kiv_GetInt(Kiv_Interp *interp, const char *src, int *intPtr) {
    return ConvertText(src, [&](Kiv_Obj *objPtr) {
        return Kiv_GetIntFromObj(interp, objPtr, intPtr);
    });
}

extern "C" int Kiv_GetDouble(Kiv_Interp *interp, const char *src, double *doublePtr) {
    return ConvertText(src, [&](Kiv_Obj *objPtr) {
        return Kiv_GetDoubleFromObj(interp, objPtr, doublePtr);
    });
}

extern "C" int Kiv_GetBoolean(Kiv_Interp *interp, const char *src, int *boolPtr) {
    return ConvertText(src, [&](Kiv_Obj *objPtr) {
        int code = KivSetBooleanFromAny(interp, objPtr);
        if (code == KIV_OK) {
            *boolPtr = objPtr->objType == &kivIntType ? objPtr->intRep.wideValue != 0
                                                      : static_cast<int>(objPtr->intRep.longValue);
        }
        return code;
    });
}

// =====================================================================
// The number grammar
// =====================================================================

namespace {

// States of the recogniser.  A state marked "accepts" ends a complete
// number; the recogniser remembers the last one it passed and backs up to
// it when the text cannot go on.
enum class NumState : unsigned char {
    Initial,         // leading white space
    Signum,          // after "+" or "-"
    Zero,            // "0": accepts; legacy octal or a radix prefix next
    ZeroX,           // "0x" or hexadecimal-only: a digit must follow
    ZeroO,           // "0o" or octal-only
    ZeroB,           // "0b" or binary-only
    Hexadecimal,     // accepts
    Octal,           // accepts
    Binary,          // accepts
    BadOctal,        // legacy octal with an 8 or 9: only a fraction or exponent saves it
    Decimal,         // accepts
    LeadingPoint,    // "." with no digits before it
    Fraction,        // accepts (so does "1.")
    ExponentStart,   // after "e"
    ExponentSignum,  // after "e+" or "e-"
    Exponent,        // accepts
    I, In, Inf, Infi, Infin, Infini, Infinit, Infinity,  // Inf and Infinity accept
    N, Na, Nan,      // Nan accepts
    NanParen,        // "nan(": a hexadecimal digit must follow
    NanHex,          // payload digits
    NanDone          // accepts
};

inline bool IsDigit(int c) {
    return c >= '0' && c <= '9';
}

inline int HexValue(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

inline bool IsSpace(int c) {
    return c >= 0 && KivIsSpaceProc(c);
}

constexpr uint64_t kPow10[20] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
    100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
    10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
    100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL};

// word * 10^n + d (d < 10) fits 64 bits exactly when word is below
// kMaxBefore[n], or equal to it with d at most kMaxDigitAt[n].
constexpr auto kMaxBefore = [] {
    std::array<uint64_t, 20> t{};
    for (int n = 1; n < 20; n++) {
        t[n] = UINT64_MAX / kPow10[n];
    }
    return t;
}();
constexpr auto kMaxDigitAt = [] {
    std::array<uint64_t, 20> t{};
    for (int n = 1; n < 20; n++) {
        t[n] = UINT64_MAX - kMaxBefore[n] * kPow10[n];
    }
    return t;
}();

void CheckMp(mp_err err) {
    if (err != MP_OKAY) {
        KivPanicNoReturn("unable to alloc a big integer");
    }
}

// Builds an integer from its digits, most significant first.  Digits
// accumulate in a 64-bit word; runs of zeros are only counted and applied
// when a non-zero digit or the end arrives, and accumulation switches to a
// big integer once a step would overflow the word.  In the big-integer
// phase digits are gathered in word-sized chunks, so each big-integer step
// consumes many digits.
class DigitAccumulator {
public:
    explicit DigitAccumulator(int radix) : radix_(radix) {
        switch (radix) {
        case 2: bitsPerDigit_ = 1; chunkMax_ = 59; break;
        case 8: bitsPerDigit_ = 3; chunkMax_ = 19; break;
        case 16: bitsPerDigit_ = 4; chunkMax_ = 14; break;
        default: bitsPerDigit_ = 0; chunkMax_ = 18; break;  // 10^18 fits one 60-bit digit
        }
    }
    ~DigitAccumulator() {
        if (isBig_) {
            mp_clear(&big_);
        }
    }
    DigitAccumulator(const DigitAccumulator &) = delete;
    DigitAccumulator &operator=(const DigitAccumulator &) = delete;

    void Digit(unsigned d) {
        if (d == 0) {
            pendingZeros_++;
            return;
        }
        uint64_t zeros = pendingZeros_;
        pendingZeros_ = 0;
        if (!isBig_) {
            uint64_t result;
            if (MulPowAdd(word_, zeros + 1, d, &result)) {
                word_ = result;
                return;
            }
            Promote();
        }
        // Big phase: the chunk holds the lowest chunkLen_ digits.
        if (chunkLen_ + zeros + 1 <= static_cast<uint64_t>(chunkMax_)) {
            for (uint64_t i = 0; i <= zeros; i++) {
                chunk_ *= static_cast<uint64_t>(radix_);
            }
            chunk_ += d;
            chunkLen_ += static_cast<int>(zeros) + 1;
            return;
        }
        Flush();
        MulPowBig(zeros);
        chunk_ = d;
        chunkLen_ = 1;
    }

    // Ends the digits; trailing zeros are applied unless the caller
    // dropped them (a decimal significand keeps them in its exponent).
    void Finish(bool applyTrailingZeros) {
        uint64_t zeros = applyTrailingZeros ? pendingZeros_ : 0;
        pendingZeros_ = 0;
        if (!isBig_) {
            uint64_t result;
            if (zeros == 0 || MulPowAdd(word_, zeros, 0, &result)) {
                if (zeros != 0) {
                    word_ = result;
                }
                return;
            }
            Promote();
        }
        Flush();
        MulPowBig(zeros);
    }

    uint64_t PendingZeros() const { return pendingZeros_; }
    bool IsBig() const { return isBig_; }
    uint64_t Word() const { return word_; }
    // Hands the big integer to the caller (who then owns it).
    void TakeBig(mp_int *out) {
        *out = big_;
        isBig_ = false;
    }

private:
    // word * radix^n + d without overflow?
    bool MulPowAdd(uint64_t word, uint64_t n, unsigned d, uint64_t *resultPtr) const {
        if (word == 0) {
            *resultPtr = d;
            return true;
        }
        if (bitsPerDigit_ != 0) {
            uint64_t bits = n * static_cast<uint64_t>(bitsPerDigit_);
            if (n >= 64 || bits >= 64 || (word >> (64 - bits)) != 0) {
                return false;
            }
            *resultPtr = (word << bits) | d;
            return true;
        }
        if (n > 19 || word > kMaxBefore[n] || (word == kMaxBefore[n] && d > kMaxDigitAt[n])) {
            return false;
        }
        *resultPtr = word * kPow10[n] + d;
        return true;
    }

    void Promote() {
        CheckMp(mp_init_u64(&big_, word_));
        isBig_ = true;
        chunk_ = 0;
        chunkLen_ = 0;
    }

    void Flush() {
        if (chunkLen_ == 0) {
            return;
        }
        MulPowBig(static_cast<uint64_t>(chunkLen_));
        CheckMp(mp_add_d(&big_, static_cast<mp_digit>(chunk_), &big_));
        chunk_ = 0;
        chunkLen_ = 0;
    }

    // big *= radix^n
    void MulPowBig(uint64_t n) {
        if (n == 0 || mp_iszero(&big_)) {
            return;
        }
        if (bitsPerDigit_ != 0) {
            uint64_t bits = n * static_cast<uint64_t>(bitsPerDigit_);
            while (bits > 0) {
                int step = bits > (1u << 30) ? (1 << 30) : static_cast<int>(bits);
                CheckMp(mp_mul_2d(&big_, step, &big_));
                bits -= static_cast<uint64_t>(step);
            }
            return;
        }
        if (n <= 18) {
            CheckMp(mp_mul_d(&big_, static_cast<mp_digit>(kPow10[n]), &big_));
            return;
        }
        mp_int ten;
        mp_int power;
        CheckMp(mp_init_u64(&ten, 10));
        CheckMp(mp_init(&power));
        CheckMp(mp_expt_u32(&ten, static_cast<uint32_t>(n), &power));
        CheckMp(mp_mul(&big_, &power, &big_));
        mp_clear(&power);
        mp_clear(&ten);
    }

    int radix_;
    int bitsPerDigit_;
    int chunkMax_;
    uint64_t word_ = 0;
    uint64_t pendingZeros_ = 0;
    bool isBig_ = false;
    mp_int big_{};
    uint64_t chunk_ = 0;
    int chunkLen_ = 0;
};

// a + b, saturating at the 64-bit limits.
inline long SatAdd(long a, long b) {
    long result;
    if (__builtin_add_overflow(a, b, &result)) {
        return b > 0 ? LONG_MAX : LONG_MIN;
    }
    return result;
}

// The recogniser's findings for the accepted prefix.
struct NumScan {
    NumState acceptState = NumState::Initial;  // Initial: nothing accepted
    const char *acceptEnd = nullptr;
    bool negative = false;
    const char *digits = nullptr;    // first digit of the integer part (or of a radix number)
    const char *point = nullptr;     // the "." if any
    const char *expMark = nullptr;   // the "e" if any
    const char *expDigits = nullptr; // first exponent digit
    bool expNegative = false;
    uint64_t nanPayload = 0;
};

// Runs the state machine over [start, end); returns the state it stopped in.
NumState ScanNumber(const char *start, const char *end, int flags, NumScan *scan) {
    const bool integerOnly = (flags & KIV_PARSE_INTEGER_ONLY) != 0;
    NumState state = NumState::Initial;
    bool explicitOctal = false;
    int nanDigits = 0;
    const char *p = start;

    auto accept = [&]() {
        scan->acceptState = state;
        scan->acceptEnd = p;
    };

    for (;;) {
        const int c = p < end ? static_cast<unsigned char>(*p) : -1;
        switch (state) {
        case NumState::Initial:
            if (!(flags & KIV_PARSE_NO_WHITESPACE) && IsSpace(c)) {
                p++;
                continue;
            }
            if (c == '+' || c == '-') {
                scan->negative = c == '-';
                state = NumState::Signum;
                p++;
                continue;
            }
            [[fallthrough]];
        case NumState::Signum:
            // The first character of the number proper.
            if (flags & KIV_PARSE_HEXADECIMAL_ONLY) {
                state = NumState::ZeroX;
                continue;
            }
            if (flags & KIV_PARSE_OCTAL_ONLY) {
                state = NumState::ZeroO;
                explicitOctal = true;
                continue;
            }
            if (flags & KIV_PARSE_BINARY_ONLY) {
                state = NumState::ZeroB;
                continue;
            }
            if (c == '0') {
                scan->digits = p++;
                state = (flags & KIV_PARSE_DECIMAL_ONLY) ? NumState::Decimal : NumState::Zero;
                accept();
                continue;
            }
            if (c >= '1' && c <= '9') {
                scan->digits = p++;
                state = NumState::Decimal;
                accept();
                continue;
            }
            if (integerOnly) {
                return state;
            }
            if (c == '.') {
                scan->digits = p;
                scan->point = p++;
                state = NumState::LeadingPoint;
                continue;
            }
            if (c == 'i' || c == 'I') {
                p++;
                state = NumState::I;
                continue;
            }
            if (c == 'n' || c == 'N') {
                p++;
                state = NumState::N;
                continue;
            }
            return state;

        case NumState::Zero:
            if (c == 'x' || c == 'X') {
                p++;
                state = NumState::ZeroX;
                continue;
            }
            if (!(flags & KIV_PARSE_SCAN_PREFIXES)) {
                if (c == 'o' || c == 'O') {
                    p++;
                    explicitOctal = true;
                    state = NumState::ZeroO;
                    continue;
                }
                if (c == 'b' || c == 'B') {
                    p++;
                    state = NumState::ZeroB;
                    continue;
                }
            }
            [[fallthrough]];
        case NumState::Octal:
            if (c >= '0' && c <= '7') {
                p++;
                while (p < end && *p >= '0' && *p <= '7') {
                    p++;
                }
                state = NumState::Octal;
                accept();
                continue;
            }
            if (explicitOctal || integerOnly) {
                return state;
            }
            // The legacy octal form may still turn out to be a decimal
            // floating-point number.
            if (c == '8' || c == '9') {
                p++;
                state = NumState::BadOctal;
                continue;
            }
            if (c == '.') {
                scan->point = p++;
                state = NumState::Fraction;
                accept();
                continue;
            }
            if (c == 'e' || c == 'E') {
                scan->expMark = p++;
                state = NumState::ExponentStart;
                continue;
            }
            return state;

        case NumState::ZeroO:
            if (c >= '0' && c <= '7') {
                scan->digits = p++;
                state = NumState::Octal;
                accept();
                continue;
            }
            return state;

        case NumState::ZeroX:
        case NumState::Hexadecimal:
            if (HexValue(c) >= 0) {
                if (state == NumState::ZeroX) {
                    scan->digits = p;
                }
                p++;
                while (p < end && HexValue(static_cast<unsigned char>(*p)) >= 0) {
                    p++;
                }
                state = NumState::Hexadecimal;
                accept();
                continue;
            }
            return state;

        case NumState::ZeroB:
        case NumState::Binary:
            if (c == '0' || c == '1') {
                if (state == NumState::ZeroB) {
                    scan->digits = p;
                }
                p++;
                while (p < end && (*p == '0' || *p == '1')) {
                    p++;
                }
                state = NumState::Binary;
                accept();
                continue;
            }
            return state;

        case NumState::BadOctal:
            if (IsDigit(c)) {
                p++;
                continue;
            }
            if (c == '.') {
                scan->point = p++;
                state = NumState::Fraction;
                accept();
                continue;
            }
            if (c == 'e' || c == 'E') {
                scan->expMark = p++;
                state = NumState::ExponentStart;
                continue;
            }
            return state;

        case NumState::Decimal:
            if (IsDigit(c)) {
                p++;
                while (p < end && IsDigit(static_cast<unsigned char>(*p))) {
                    p++;
                }
                accept();
                continue;
            }
            if (integerOnly) {
                return state;
            }
            if (c == '.') {
                scan->point = p++;
                state = NumState::Fraction;
                accept();
                continue;
            }
            if (c == 'e' || c == 'E') {
                scan->expMark = p++;
                state = NumState::ExponentStart;
                continue;
            }
            return state;

        case NumState::LeadingPoint:
            if (IsDigit(c)) {
                p++;
                state = NumState::Fraction;
                accept();
                continue;
            }
            return state;

        case NumState::Fraction:
            if (IsDigit(c)) {
                p++;
                while (p < end && IsDigit(static_cast<unsigned char>(*p))) {
                    p++;
                }
                accept();
                continue;
            }
            if (c == 'e' || c == 'E') {
                scan->expMark = p++;
                state = NumState::ExponentStart;
                continue;
            }
            return state;

        case NumState::ExponentStart:
            if (c == '+' || c == '-') {
                scan->expNegative = c == '-';
                p++;
                state = NumState::ExponentSignum;
                continue;
            }
            [[fallthrough]];
        case NumState::ExponentSignum:
            if (IsDigit(c)) {
                scan->expDigits = p++;
                state = NumState::Exponent;
                accept();
                continue;
            }
            return state;

        case NumState::Exponent:
            if (IsDigit(c)) {
                p++;
                while (p < end && IsDigit(static_cast<unsigned char>(*p))) {
                    p++;
                }
                accept();
                continue;
            }
            return state;

        // "inf" and "infinity" in any letter case.
        case NumState::I:
            if (c == 'n' || c == 'N') { p++; state = NumState::In; continue; }
            return state;
        case NumState::In:
            if (c == 'f' || c == 'F') { p++; state = NumState::Inf; accept(); continue; }
            return state;
        case NumState::Inf:
            if (c == 'i' || c == 'I') { p++; state = NumState::Infi; continue; }
            return state;
        case NumState::Infi:
            if (c == 'n' || c == 'N') { p++; state = NumState::Infin; continue; }
            return state;
        case NumState::Infin:
            if (c == 'i' || c == 'I') { p++; state = NumState::Infini; continue; }
            return state;
        case NumState::Infini:
            if (c == 't' || c == 'T') { p++; state = NumState::Infinit; continue; }
            return state;
        case NumState::Infinit:
            if (c == 'y' || c == 'Y') { p++; state = NumState::Infinity; accept(); continue; }
            return state;
        case NumState::Infinity:
            return state;

        // "nan", optionally with a parenthesised hexadecimal payload.
        case NumState::N:
            if (c == 'a' || c == 'A') { p++; state = NumState::Na; continue; }
            return state;
        case NumState::Na:
            if (c == 'n' || c == 'N') { p++; state = NumState::Nan; accept(); continue; }
            return state;
        case NumState::Nan:
            if (c == '(') { p++; state = NumState::NanParen; continue; }
            return state;
        case NumState::NanParen:
        case NumState::NanHex:
            if (IsSpace(c)) {
                p++;
                continue;
            }
            if (state == NumState::NanHex && c == ')') {
                p++;
                state = NumState::NanDone;
                accept();
                continue;
            }
            if (HexValue(c) >= 0 && nanDigits < 13) {
                scan->nanPayload = (scan->nanPayload << 4) | static_cast<uint64_t>(HexValue(c));
                nanDigits++;
                p++;
                state = NumState::NanHex;
                continue;
            }
            return state;
        case NumState::NanDone:
            return state;
        }
    }
}

// The value of an accepted decimal floating-point text.
double DecimalToDouble(const NumScan &scan) {
    const char *intEnd;
    const char *fracStart = nullptr;
    const char *fracEnd = nullptr;
    const char *mantissaEnd =
            scan.acceptState == NumState::Exponent ? scan.expMark : scan.acceptEnd;
    if (scan.point != nullptr && scan.point < mantissaEnd) {
        intEnd = scan.point;
        fracStart = scan.point + 1;
        fracEnd = mantissaEnd;
    } else {
        intEnd = mantissaEnd;
    }

    DigitAccumulator significand(10);
    long numSigDigs = 0;
    auto feed = [&](const char *from, const char *to) {
        for (const char *q = from; q < to; q++) {
            unsigned d = static_cast<unsigned>(*q - '0');
            if (numSigDigs == 0 && d == 0) {
                continue;  // leading zeros are not significant
            }
            if (d != 0) {
                numSigDigs += static_cast<long>(significand.PendingZeros()) + 1;
            }
            significand.Digit(d);
        }
    };
    feed(scan.digits, intEnd);
    if (fracStart != nullptr) {
        feed(fracStart, fracEnd);
    }
    if (numSigDigs == 0) {
        return scan.negative ? -0.0 : 0.0;
    }
    const long trailingZeros = static_cast<long>(significand.PendingZeros());
    significand.Finish(false);

    long written = 0;
    if (scan.acceptState == NumState::Exponent) {
        for (const char *q = scan.expDigits; q < scan.acceptEnd; q++) {
            long d = *q - '0';
            written = written > (LONG_MAX - d) / 10 ? LONG_MAX : written * 10 + d;
        }
        if (scan.expNegative) {
            written = -written;
        }
    }
    const long fracDigits = fracStart != nullptr ? static_cast<long>(fracEnd - fracStart) : 0;
    const long exponent = SatAdd(SatAdd(written, trailingZeros), -fracDigits);

    // Beyond these the value is certainly infinite or zero; deciding here
    // keeps absurd exponents away from the conversion arithmetic.
    const long leadExponent = SatAdd(SatAdd(exponent, numSigDigs), -1);
    if (leadExponent > 308) {
        return scan.negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (leadExponent < -324) {
        return scan.negative ? -0.0 : 0.0;
    }

    // The conversion constants are set up by library start-up.
    KivEnsureInitialized();
    const int negative = scan.negative ? 1 : 0;
    if (!significand.IsBig()) {
        return MakeLowPrecisionDouble(negative, significand.Word(), static_cast<int>(numSigDigs),
                exponent);
    }
    mp_int big;
    significand.TakeBig(&big);
    double value = MakeHighPrecisionDouble(negative, &big, static_cast<int>(numSigDigs), exponent);
    mp_clear(&big);
    return value;
}

// Installs the accepted integer into the value.
void InstallInteger(Kiv_Obj *objPtr, const NumScan &scan) {
    int radix;
    switch (scan.acceptState) {
    case NumState::Hexadecimal: radix = 16; break;
    case NumState::Binary: radix = 2; break;
    case NumState::Decimal: radix = 10; break;
    default: radix = 8; break;  // Zero, Octal
    }
    DigitAccumulator acc(radix);
    for (const char *q = scan.digits; q < scan.acceptEnd; q++) {
        acc.Digit(static_cast<unsigned>(HexValue(static_cast<unsigned char>(*q))));
    }
    acc.Finish(true);

    KivFreeIntRep(objPtr);
    if (!acc.IsBig()) {
        uint64_t magnitude = acc.Word();
        if (scan.negative ? magnitude <= (uint64_t{1} << 63) : magnitude < (uint64_t{1} << 63)) {
            objPtr->intRep.wideValue =
                    static_cast<Kiv_WideInt>(scan.negative ? 0 - magnitude : magnitude);
            objPtr->objType = &kivIntType;
            return;
        }
    }
    mp_int big;
    if (acc.IsBig()) {
        acc.TakeBig(&big);
    } else {
        CheckMp(mp_init_u64(&big, acc.Word()));
    }
    if (scan.negative) {
        CheckMp(mp_neg(&big, &big));
    }
    InstallBignum(objPtr, &big);
}

void InstallNumber(Kiv_Obj *objPtr, const NumScan &scan) {
    double value;
    switch (scan.acceptState) {
    case NumState::Zero: case NumState::Octal: case NumState::Hexadecimal:
    case NumState::Binary: case NumState::Decimal:
        InstallInteger(objPtr, scan);
        return;
    case NumState::Inf: case NumState::Infinity:
        value = scan.negative ? -HUGE_VAL : HUGE_VAL;
        break;
    case NumState::Nan: case NumState::NanDone: {
        uint64_t bits = 0x7FF8000000000000ULL;
        if (scan.acceptState == NumState::NanDone) {
            bits |= scan.nanPayload & ((uint64_t{1} << 51) - 1);
        }
        if (scan.negative) {
            bits |= uint64_t{1} << 63;
        }
        std::memcpy(&value, &bits, sizeof(value));
        break;
    }
    default:  // Fraction, Exponent
        value = DecimalToDouble(scan);
        break;
    }
    KivFreeIntRep(objPtr);
    objPtr->objType = &kivDoubleType;
    objPtr->intRep.doubleValue = value;
}

}  // namespace

extern "C" int KivParseNumber(Kiv_Interp *interp, Kiv_Obj *objPtr, const char *expected,
        const char *bytes, int numBytes, const char **endPtrPtr, int flags) {
    if (bytes == nullptr) {
        if (objPtr == nullptr) {
            bytes = kivEmptyString;
            numBytes = 0;
        } else {
            bytes = Kiv_GetStringFromObj(objPtr, &numBytes);
        }
    } else if (numBytes < 0) {
        numBytes = static_cast<int>(std::strlen(bytes));
    }
    const char *end = bytes + numBytes;

    // Plain decimal integers filling the whole range are by far the most
    // common input.  Up to 19 digits cannot overflow the unsigned word;
    // the state machine would accept them unchanged, and takes over for
    // anything else (including magnitudes beyond the signed range).
    if (!(flags & (KIV_PARSE_OCTAL_ONLY | KIV_PARSE_HEXADECIMAL_ONLY | KIV_PARSE_BINARY_ONLY))) {
        const char *q = bytes;
        const bool negative = q < end && *q == '-';
        if (q < end && (*q == '-' || *q == '+')) {
            q++;
        }
        if (q < end && *q >= '1' && *q <= '9' && end - q <= 19) {
            uint64_t magnitude = 0;
            const char *r = q;
            while (r < end && IsDigit(static_cast<unsigned char>(*r))) {
                magnitude = magnitude * 10 + static_cast<uint64_t>(*r - '0');
                r++;
            }
            constexpr uint64_t signBit = uint64_t{1} << 63;
            if (r == end && (negative ? magnitude <= signBit : magnitude < signBit)) {
                if (endPtrPtr != nullptr) {
                    *endPtrPtr = end;
                }
                if (objPtr != nullptr) {
                    KivFreeIntRep(objPtr);
                    objPtr->objType = &kivIntType;
                    objPtr->intRep.wideValue =
                            static_cast<Kiv_WideInt>(negative ? 0 - magnitude : magnitude);
                }
                return KIV_OK;
            }
        }
    }

    NumScan scan;
    const NumState stopState = ScanNumber(bytes, end, flags, &scan);
    bool ok = scan.acceptState != NumState::Initial;
    const char *p = bytes;
    if (ok) {
        p = scan.acceptEnd;
        if (!(flags & KIV_PARSE_NO_WHITESPACE)) {
            while (p < end && IsSpace(static_cast<unsigned char>(*p))) {
                p++;
            }
        }
        if (endPtrPtr == nullptr && p < end) {
            ok = false;
        }
    }
    if (endPtrPtr != nullptr) {
        // With nothing accepted, nothing is consumed.
        *endPtrPtr = ok ? p : bytes;
    }

    if (!ok) {
        if (interp != nullptr) {
            int cut = KivUtfCutLength(bytes, numBytes, 50);
            KivSetError(interp, {"expected ", expected != nullptr ? expected : "number",
                    " but got \"", std::string_view(bytes, static_cast<size_t>(cut)), "\"",
                    stopState == NumState::BadOctal ? kBadOctalSuffix : ""},
                    {"KIV", "VALUE", "NUMBER"});
        }
        return KIV_ERROR;
    }
    if (objPtr != nullptr) {
        InstallNumber(objPtr, scan);
    }
    return KIV_OK;
}

extern "C" const char *KivBadOctalSuffix(const char *value) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(value);
    while (IsSpace(*p)) {
        p++;
    }
    if (*p == '+' || *p == '-') {
        p++;
    }
    if (*p != '0') {
        return "";
    }
    p++;
    if (*p == 'o' || *p == 'O') {
        p++;
    }
    if (!IsDigit(*p)) {
        return "";
    }
    while (IsDigit(*p)) {
        p++;
    }
    while (IsSpace(*p)) {
        p++;
    }
    if (*p != '\0') {
        return "";
    }
    return kBadOctalSuffix;
}

// "::kiv::unsupported::representation value"
extern "C" int KivRepresentationObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "value");
        return KIV_ERROR;
    }
    Kiv_Obj *valuePtr = objv[1];
    char buffer[256];
    // glibc's %p already writes "0x".
    std::snprintf(buffer, sizeof buffer, "value is a %s with a refcount of %d, object pointer at %p",
            valuePtr->objType ? valuePtr->objType->name : "pure string",
            valuePtr->refCount, static_cast<void *>(valuePtr));
    Kiv_Obj *descObj = Kiv_NewStringObj(buffer, -1);
    if (valuePtr->objType != nullptr) {
        std::snprintf(buffer, sizeof buffer, ", internal representation %p:%p",
                valuePtr->intRep.twoPtrValue.ptr1, valuePtr->intRep.twoPtrValue.ptr2);
        Kiv_AppendToObj(descObj, buffer, -1);
    }
    if (valuePtr->bytes != nullptr) {
        Kiv_AppendToObj(descObj, ", string representation \"", -1);
        int cut = KivUtfCutLength(valuePtr->bytes, valuePtr->length, 16);
        Kiv_AppendToObj(descObj, valuePtr->bytes, cut);
        if (cut < valuePtr->length) {
            Kiv_AppendToObj(descObj, "...", 3);
        }
        Kiv_AppendToObj(descObj, "\"", 1);
    } else {
        Kiv_AppendToObj(descObj, ", no string representation", -1);
    }
    Kiv_SetObjResult(interp, descObj);
    return KIV_OK;
}
