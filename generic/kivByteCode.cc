// Compiled code as values: building the ByteCode from a compilation (with
// its encoded command location map), the value types that cache it,
// compiling a value and deciding when cached code may be reused, finding
// the command at a program counter, and the auxiliary data types.

#include "kivCompile.h"
#include "kivEvalInt.h"
#include "kivProcInt.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// ---------------------------------------------------------------------
// Auxiliary data types
// ---------------------------------------------------------------------

namespace {

// Guards both the table and its ready flag, so registration and lookup may come from different
// threads.
Kiv_Mutex auxDataTypeMutex = nullptr;
Kiv_HashTable auxDataTypeTable;
bool auxDataTypeTableReady = false;

// Makes a deep copy. The record ends in an array of list pointers, so the size is the offset of
// that array plus one pointer per list: two lists need offsetof plus two pointers. At least one
// slot is counted even when numLists is 0.
Kiv_ClientData DupForeachInfo(Kiv_ClientData clientData) {
    auto *srcPtr = static_cast<ForeachInfo *>(clientData);
    size_t size = offsetof(ForeachInfo, varLists)
            + sizeof(ForeachVarList *) * static_cast<size_t>(srcPtr->numLists > 0 ? srcPtr->numLists : 1);
    auto *dupPtr = static_cast<ForeachInfo *>(Kiv_Alloc(static_cast<unsigned>(size)));
    dupPtr->numLists = srcPtr->numLists;
    dupPtr->firstValueTemp = srcPtr->firstValueTemp;
    dupPtr->loopCtTemp = srcPtr->loopCtTemp;
    dupPtr->collect = srcPtr->collect;
    for (int i = 0; i < srcPtr->numLists; i++) {
        ForeachVarList *srcListPtr = srcPtr->varLists[i];
        size_t listSize = offsetof(ForeachVarList, varIndexes)
                + sizeof(int) * static_cast<size_t>(srcListPtr->numVars > 0 ? srcListPtr->numVars : 1);
        auto *listPtr = static_cast<ForeachVarList *>(Kiv_Alloc(static_cast<unsigned>(listSize)));
        // A variable list holds only plain integers after its count, so one flat copy is enough.
        // The outer record can't be copied this way, because both copies would then free the same
        // lists in FreeForeachInfo.
        std::memcpy(listPtr, srcListPtr, listSize);
        dupPtr->varLists[i] = listPtr;
    }
    return dupPtr;
}

// The lists are separate allocations owned by the record, so they go first, while numLists and
// varLists can still be read.
void FreeForeachInfo(Kiv_ClientData clientData) {
    auto *infoPtr = static_cast<ForeachInfo *>(clientData);
    for (int i = 0; i < infoPtr->numLists; i++) {
        Kiv_Free(infoPtr->varLists[i]);
    }
    Kiv_Free(infoPtr);
}

// The format must take exactly one int. Callers write a doubled percent sign to get a literal one,
// so "%%v%d" with 3 appends "%v3". Text beyond 63 characters would be cut off by snprintf.
void AppendInt(Kiv_Obj *appendObj, const char *format, int value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    Kiv_AppendToObj(appendObj, buf, -1);
}

// The value temporaries are numbered consecutively, one per list. With firstValueTemp 5,
// loopCtTemp 7 and two lists, the output starts "data=[%v5, %v6], loop=%v7", followed by one line
// per list with the variables it assigns.
void PrintForeachInfo(Kiv_ClientData clientData, Kiv_Obj *appendObj, ByteCode *, unsigned int) {
    auto *infoPtr = static_cast<ForeachInfo *>(clientData);
    AppendInt(appendObj, "data=[%%v%d", infoPtr->firstValueTemp);
    for (int i = 1; i < infoPtr->numLists; i++) {
        AppendInt(appendObj, ", %%v%d", infoPtr->firstValueTemp + i);
    }
    AppendInt(appendObj, "], loop=%%v%d", infoPtr->loopCtTemp);
    for (int i = 0; i < infoPtr->numLists; i++) {
        AppendInt(appendObj, i == 0 ? "\n\t\t it%%v%d\t[" : ",\n\t\t it%%v%d\t[",
                infoPtr->firstValueTemp + i);
        ForeachVarList *listPtr = infoPtr->varLists[i];
        for (int j = 0; j < listPtr->numVars; j++) {
            AppendInt(appendObj, j == 0 ? "%%v%d" : ", %%v%d", listPtr->varIndexes[j]);
        }
        Kiv_AppendToObj(appendObj, "]", 1);
    }
}

// The indices sit inside the record itself, so unlike ForeachInfo one memcpy of the whole block
// gives an independent copy.
Kiv_ClientData DupDictUpdateInfo(Kiv_ClientData clientData) {
    auto *srcPtr = static_cast<DictUpdateInfo *>(clientData);
    size_t size = offsetof(DictUpdateInfo, varIndices)
            + sizeof(int) * static_cast<size_t>(srcPtr->length > 0 ? srcPtr->length : 1);
    auto *dupPtr = static_cast<DictUpdateInfo *>(Kiv_Alloc(static_cast<unsigned>(size)));
    std::memcpy(dupPtr, srcPtr, size);
    return dupPtr;
}

// Fits only records that live in a single block and own nothing else, as DictUpdateInfo does.
void FreePlainAuxData(Kiv_ClientData clientData) {
    Kiv_Free(clientData);
}

void PrintDictUpdateInfo(Kiv_ClientData clientData, Kiv_Obj *appendObj, ByteCode *, unsigned int) {
    auto *infoPtr = static_cast<DictUpdateInfo *>(clientData);
    for (int i = 0; i < infoPtr->length; i++) {
        AppendInt(appendObj, i == 0 ? "%%v%d" : ", %%v%d", infoPtr->varIndices[i]);
    }
}

// The table has to be rebuilt entry by entry, since copying the structure would leave two records
// sharing the same entries.
Kiv_ClientData DupJumptableInfo(Kiv_ClientData clientData) {
    auto *srcPtr = static_cast<JumptableInfo *>(clientData);
    auto *dupPtr = static_cast<JumptableInfo *>(Kiv_Alloc(sizeof(JumptableInfo)));
    Kiv_InitHashTable(&dupPtr->hashTable, KIV_STRING_KEYS);
    Kiv_HashSearch search;
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&srcPtr->hashTable, &search); hPtr != nullptr;
            hPtr = Kiv_NextHashEntry(&search)) {
        int isNew;
        Kiv_HashEntry *newPtr = Kiv_CreateHashEntry(&dupPtr->hashTable,
                Kiv_GetHashKey(&srcPtr->hashTable, hPtr), &isNew);
        // The value is a jump offset stored in the pointer itself, as PrintJumptableInfo shows, so
        // copying it needs no allocation and leaves nothing to free per entry.
        Kiv_SetHashValue(newPtr, Kiv_GetHashValue(hPtr));
    }
    return dupPtr;
}

void FreeJumptableInfo(Kiv_ClientData clientData) {
    auto *infoPtr = static_cast<JumptableInfo *>(clientData);
    Kiv_DeleteHashTable(&infoPtr->hashTable);
    Kiv_Free(infoPtr);
}

// Offsets in the table are relative to the jump instruction, and pcOffset makes them absolute: an
// entry of 15 for key "a" at pcOffset 20 prints as "a"->pc 35. Entries come in hash order, not
// source order.
void PrintJumptableInfo(Kiv_ClientData clientData, Kiv_Obj *appendObj, ByteCode *,
        unsigned int pcOffset) {
    auto *infoPtr = static_cast<JumptableInfo *>(clientData);
    Kiv_HashSearch search;
    bool first = true;
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&infoPtr->hashTable, &search); hPtr != nullptr;
            hPtr = Kiv_NextHashEntry(&search)) {
        auto *key = static_cast<const char *>(Kiv_GetHashKey(&infoPtr->hashTable, hPtr));
        auto offset = static_cast<int>(reinterpret_cast<intptr_t>(Kiv_GetHashValue(hPtr)));
        Kiv_AppendToObj(appendObj, first ? "\"" : ", \"", -1);
        Kiv_AppendToObj(appendObj, key, -1);
        AppendInt(appendObj, "\"->pc %d", static_cast<int>(pcOffset) + offset);
        first = false;
    }
}

}  // namespace

extern "C" const AuxDataType kivForeachInfoType = {
    "ForeachInfo", DupForeachInfo, FreeForeachInfo, PrintForeachInfo
};
extern "C" const AuxDataType kivDictUpdateInfoType = {
    "DictUpdateInfo", DupDictUpdateInfo, FreePlainAuxData, PrintDictUpdateInfo
};
extern "C" const AuxDataType kivJumptableInfoType = {
    "JumptableInfo", DupJumptableInfo, FreeJumptableInfo, PrintJumptableInfo
};

// The table is created on the first registration, under the lock, so no separate setup call is
// needed. It keeps the pointer and not a copy, so the type must live as long as the table;
// registering a name again replaces the earlier type.
extern "C" void KivRegisterAuxDataType(const AuxDataType *typePtr) {
    Kiv_MutexLock(&auxDataTypeMutex);
    if (!auxDataTypeTableReady) {
        Kiv_InitHashTable(&auxDataTypeTable, KIV_STRING_KEYS);
        auxDataTypeTableReady = true;
    }
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&auxDataTypeTable, typePtr->name, &isNew);
    Kiv_SetHashValue(hPtr, const_cast<AuxDataType *>(typePtr));
    Kiv_MutexUnlock(&auxDataTypeMutex);
}

// Gives null for an unknown name, and also when nothing has been registered yet, since the table
// must not be searched before it is initialised.
extern "C" const AuxDataType *KivGetAuxDataType(const char *typeName) {
    const AuxDataType *typePtr = nullptr;
    Kiv_MutexLock(&auxDataTypeMutex);
    if (auxDataTypeTableReady) {
        Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&auxDataTypeTable, typeName);
        if (hPtr != nullptr) {
            typePtr = static_cast<const AuxDataType *>(Kiv_GetHashValue(hPtr));
        }
    }
    Kiv_MutexUnlock(&auxDataTypeMutex);
    return typePtr;
}

// ---------------------------------------------------------------------
// The command location map
// ---------------------------------------------------------------------

namespace {

// Bytes of one map item: one when it fits, else the escape and 4 bytes.
inline int ItemSize(int value, bool isSrcDelta) {
    // Source deltas may be negative, because a command can be recorded after one that starts later
    // in the text. The value -1 needs the long form: its single byte would be 0xFF, which is the
    // escape.
    if (isSrcDelta) {
        return (value >= -127 && value <= 127 && value != -1) ? 1 : 5;
    }
    // The limit is 127 and not 254 because DecodeItem reads short items as signed bytes, the same
    // way for all four sequences.
    return (value >= 0 && value <= 127) ? 1 : 5;
}

// Must write exactly as many bytes as ItemSize reports, because the map's room is reserved from
// that count. As a source delta, -5 becomes the single byte 0xFB, while 300 becomes 0xFF followed
// by four bytes.
unsigned char *EncodeItem(unsigned char *p, int value, bool isSrcDelta) {
    if (ItemSize(value, isSrcDelta) == 1) {
        *p++ = static_cast<unsigned char>(value);
    } else {
        *p++ = 0xFF;
        KivStoreInt4AtPtr(value, p);
        p += 4;
    }
    return p;
}

// Bytes the encoded map needs; also checks the map.
int CmdLocEncodingSize(CompileEnv *envPtr) {
    int size = 0;
    int prevCode = 0;
    int prevSrc = 0;
    for (int i = 0; i < envPtr->numCommands; i++) {
        CmdLocation *locPtr = &envPtr->cmdMapPtr[i];
        int codeDelta = locPtr->codeOffset - prevCode;
        // Commands must be ordered by code offset. The lookup by program counter stops at the
        // first command that starts beyond it, which would miss commands if offsets could go down.
        if (codeDelta < 0) {
            Kiv_Panic("EncodeCmdLocMap: bad code offset");
        }
        if (locPtr->numCodeBytes < 0) {
            Kiv_Panic("EncodeCmdLocMap: bad code length");
        }
        if (locPtr->numSrcBytes < 0) {
            Kiv_Panic("EncodeCmdLocMap: bad source length");
        }
        size += ItemSize(codeDelta, false) + ItemSize(locPtr->numCodeBytes, false)
                + ItemSize(locPtr->srcOffset - prevSrc, true) + ItemSize(locPtr->numSrcBytes, false);
        prevCode = locPtr->codeOffset;
        prevSrc = locPtr->srcOffset;
    }
    return size;
}

// Writes four sequences back to back: code deltas, code lengths, source deltas and source lengths.
// Items vary in size, so each start is saved in the ByteCode and a reader walks the four with
// separate cursors.
void EncodeCmdLocMap(CompileEnv *envPtr, ByteCode *codePtr, unsigned char *startPtr) {
    unsigned char *p = startPtr;
    int prev = 0;
    codePtr->codeDeltaStart = p;
    for (int i = 0; i < envPtr->numCommands; i++) {
        p = EncodeItem(p, envPtr->cmdMapPtr[i].codeOffset - prev, false);
        prev = envPtr->cmdMapPtr[i].codeOffset;
    }
    codePtr->codeLengthStart = p;
    for (int i = 0; i < envPtr->numCommands; i++) {
        p = EncodeItem(p, envPtr->cmdMapPtr[i].numCodeBytes, false);
    }
    codePtr->srcDeltaStart = p;
    // Source deltas count from 0 again; without the reset the first one would be taken relative to
    // the last code offset.
    prev = 0;
    for (int i = 0; i < envPtr->numCommands; i++) {
        p = EncodeItem(p, envPtr->cmdMapPtr[i].srcOffset - prev, true);
        prev = envPtr->cmdMapPtr[i].srcOffset;
    }
    codePtr->srcLengthStart = p;
    for (int i = 0; i < envPtr->numCommands; i++) {
        p = EncodeItem(p, envPtr->cmdMapPtr[i].numSrcBytes, false);
    }
}

// Reads one item and moves the caller's cursor past it, by 5 bytes after an escape and by 1
// otherwise. There is no end marker, so callers must stop after numCommands items.
inline int DecodeItem(const unsigned char **pPtr) {
    const unsigned char *p = *pPtr;
    if (*p == 0xFF) {
        *pPtr = p + 5;
        return KivGetInt4AtPtr(p + 1);
    }
    *pPtr = p + 1;
    return KivGetInt1AtPtr(p);
}

// Rounds up to a multiple of 8: 13 becomes 16, while 0 and 16 stay as they are.
inline size_t Align8(size_t n) {
    return (n + 7) & ~static_cast<size_t>(7);
}

}  // namespace

// ---------------------------------------------------------------------
// Building and releasing ByteCodes
// ---------------------------------------------------------------------

namespace {

// The word-line records of an interpreter's bytecode, keyed by ByteCode.
Kiv_HashTable *LineByteCodeTable(Interp *iPtr) {
    return iPtr->lineByteCode;
}

}  // namespace

// Packs the whole compilation into one block: header, instructions, literals, exception ranges,
// auxiliary data, then the location map. One Kiv_Free therefore releases it all. Literals,
// auxiliary data and the word-line record pass from the environment to the code, so the
// environment can't be used to build a second ByteCode.
extern "C" void KivInitByteCodeObj(Kiv_Obj *objPtr, const Kiv_ObjType *typePtr, CompileEnv *envPtr) {
    Interp *iPtr = envPtr->iPtr;
    if (iPtr == nullptr) {
        Kiv_Panic("KivInitByteCodeObj() called on uninitialized CompileEnv");
    }
    int codeBytes = KivCurrCodeOffset(envPtr);
    int numLits = envPtr->literalArrayNext;
    int numRanges = envPtr->exceptArrayNext;
    int numAux = envPtr->auxDataArrayNext;
    int cmdLocBytes = CmdLocEncodingSize(envPtr);

    // Each size is added to the block in the order the pieces are laid out below. The map comes
    // last and is not rounded, since it is read byte by byte.
    size_t headerSize = Align8(sizeof(ByteCode));
    size_t codeSize = Align8(static_cast<size_t>(codeBytes));
    size_t litSize = sizeof(Kiv_Obj *) * static_cast<size_t>(numLits);
    size_t rangeSize = Align8(sizeof(ExceptionRange) * static_cast<size_t>(numRanges));
    size_t auxSize = sizeof(AuxData) * static_cast<size_t>(numAux);
    size_t total = headerSize + codeSize + litSize + rangeSize + auxSize + static_cast<size_t>(cmdLocBytes);
    // Kiv_Alloc is given an unsigned int, so a larger total would be cut down by the cast and the
    // copies below would run past the block.
    if (total > static_cast<size_t>(UINT_MAX)) {
        Kiv_Panic("max size for a compiled script exceeded");
    }

    auto *block = static_cast<unsigned char *>(Kiv_Alloc(static_cast<unsigned>(total)));
    auto *codePtr = reinterpret_cast<ByteCode *>(block);
    Namespace *nsPtr = (iPtr->varFrame != nullptr) ? iPtr->varFrame->nsPtr : iPtr->globalNs;

    // The handle outlives the interpreter, which lets KivCleanupByteCode find out later whether
    // the interpreter still exists.
    codePtr->interpHandle = KivHandlePreserve(iPtr->handle);
    // This epoch, the namespace and the namespace's resolver epoch are a snapshot that
    // KivCompileObj compares with the current state. A change in any of them makes the cached code
    // stale.
    codePtr->compileEpoch = iPtr->compiledCodeEpoch;
    codePtr->nsPtr = nsPtr;
    codePtr->nsEpoch = nsPtr->compileResolverEpoch;
    // This first reference belongs to the value that receives the code at the end, and is given up
    // in FreeByteCodeInternalRep.
    codePtr->refCount = 1;
    codePtr->flags = 0;
    if (nsPtr->compiledVariableResolver != nullptr || iPtr->resolverPtr != nullptr) {
        codePtr->flags |= KIV_BYTECODE_RESOLVE_VARS;
    }
    // Only the pointer is stored. Command lookups return addresses inside this text, so it has to
    // stay in place while they are used.
    codePtr->source = envPtr->source;
    codePtr->procPtr = envPtr->procPtr;
    codePtr->numCommands = envPtr->numCommands;
    codePtr->numSrcBytes = envPtr->numSrcBytes;
    codePtr->numCodeBytes = codeBytes;
    codePtr->numLitObjects = numLits;
    codePtr->numExceptRanges = numRanges;
    codePtr->numAuxDataItems = numAux;
    codePtr->numCmdLocBytes = cmdLocBytes;
    codePtr->maxExceptDepth = envPtr->maxExceptDepth;
    codePtr->maxStackDepth = envPtr->maxStackDepth;
    codePtr->localCachePtr = nullptr;

    unsigned char *p = block + headerSize;
    codePtr->codeStart = p;
    std::memcpy(p, envPtr->codeStart, static_cast<size_t>(codeBytes));
    p += codeSize;

    codePtr->objArrayPtr = reinterpret_cast<Kiv_Obj **>(p);
    for (int i = 0; i < numLits; i++) {
        Kiv_Obj *litPtr = envPtr->literalArrayPtr[i].objPtr;
        if (litPtr == objPtr) {
            // The value holding this code must not be one of its literals.
            int length;
            // Otherwise the value would hold the code and the code would hold the value, and
            // neither count could reach zero. The copy has the same text and its own reference,
            // and the reference to the original literal is given back.
            const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
            Kiv_Obj *copyPtr = Kiv_NewStringObj(bytes, length);
            Kiv_IncrRefCount(copyPtr);
            KivReleaseLiteral(reinterpret_cast<Kiv_Interp *>(iPtr), litPtr);
            litPtr = copyPtr;
        }
        codePtr->objArrayPtr[i] = litPtr;
    }
    // The references now belong to objArrayPtr. With a count of zero the environment no longer
    // claims them when it is freed.
    envPtr->literalArrayNext = 0;  // moved
    p += litSize;

    codePtr->exceptArrayPtr = (numRanges > 0) ? reinterpret_cast<ExceptionRange *>(p) : nullptr;
    if (numRanges > 0) {
        std::memcpy(p, envPtr->exceptArrayPtr, sizeof(ExceptionRange) * static_cast<size_t>(numRanges));
    }
    p += rangeSize;

    codePtr->auxDataArrayPtr = (numAux > 0) ? reinterpret_cast<AuxData *>(p) : nullptr;
    if (numAux > 0) {
        std::memcpy(p, envPtr->auxDataArrayPtr, auxSize);
    }
    // As with the literals, the client data now belongs to the code, and KivCleanupByteCode calls
    // the freeProc of each item.
    envPtr->auxDataArrayNext = 0;  // moved
    p += auxSize;

    EncodeCmdLocMap(envPtr, codePtr, p);

    // The word-line record goes to the interpreter.
    Kiv_HashTable *tablePtr = LineByteCodeTable(iPtr);
    // If the interpreter keeps no table, the record stays with the environment.
    if (tablePtr != nullptr && envPtr->extCmdMapPtr != nullptr) {
        int isNew;
        Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(tablePtr, codePtr, &isNew);
        if (!isNew) {
            KivFreeExtCmdLoc(static_cast<ExtCmdLoc *>(Kiv_GetHashValue(hPtr)));
        }
        Kiv_SetHashValue(hPtr, envPtr->extCmdMapPtr);
        envPtr->extCmdMapPtr = nullptr;
    }

    // The old internal form must go before the fields are overwritten, because its release routine
    // may still read them, as FreeByteCodeInternalRep does with ptr1.
    KivFreeIntRep(objPtr);
    objPtr->intRep.twoPtrValue.ptr1 = codePtr;
    objPtr->intRep.twoPtrValue.ptr2 = nullptr;
    objPtr->objType = typePtr;
}

namespace {

// The interpreter that compiled the code, or null once it is gone.
Interp *CodeInterp(ByteCode *codePtr) {
    return static_cast<Interp *>(codePtr->interpHandle->ptr);
}

}  // namespace

// Undoes KivInitByteCodeObj once the code is no longer needed. It also has to work after the
// interpreter is gone, in which case iPtr is null and the steps that need its tables are skipped.
extern "C" void KivCleanupByteCode(ByteCode *codePtr) {
    Interp *iPtr = CodeInterp(codePtr);
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);
    // Literals normally go back through KivReleaseLiteral, which needs the interpreter.
    // Precompiled code and code whose interpreter is gone just drop a plain reference.
    bool direct = (codePtr->flags & KIV_BYTECODE_PRECOMPILED) || iPtr == nullptr;
    for (int i = 0; i < codePtr->numLitObjects; i++) {
        Kiv_Obj *litPtr = codePtr->objArrayPtr[i];
        if (litPtr == nullptr) {
            continue;
        }
        if (direct) {
            Kiv_DecrRefCount(litPtr);
        } else {
            KivReleaseLiteral(interp, litPtr);
        }
    }
    for (int i = 0; i < codePtr->numAuxDataItems; i++) {
        AuxData *auxPtr = &codePtr->auxDataArrayPtr[i];
        if (auxPtr->type != nullptr && auxPtr->type->freeProc != nullptr) {
            auxPtr->type->freeProc(auxPtr->clientData);
        }
    }
    // The table is keyed by the address of the code. An entry left behind would be found again by
    // a later ByteCode allocated at the same address, and would give it wrong lines.
    if (iPtr != nullptr && LineByteCodeTable(iPtr) != nullptr) {
        Kiv_HashEntry *hPtr = Kiv_FindHashEntry(LineByteCodeTable(iPtr), codePtr);
        if (hPtr != nullptr) {
            KivFreeExtCmdLoc(static_cast<ExtCmdLoc *>(Kiv_GetHashValue(hPtr)));
            Kiv_DeleteHashEntry(hPtr);
        }
    }
    if (codePtr->localCachePtr != nullptr) {
        KivReleaseLocalCache(interp, codePtr->localCachePtr);
    }
    KivHandleRelease(codePtr->interpHandle);
    Kiv_Free(codePtr);
}

// Compares the exact type, so script code and substitution code are not mistaken for each other.
// The result is borrowed: no reference is added for the caller.
extern "C" ByteCode *KivFetchByteCode(Kiv_Obj *objPtr, const Kiv_ObjType *typePtr) {
    if (objPtr->objType != typePtr) {
        return nullptr;
    }
    return static_cast<ByteCode *>(objPtr->intRep.twoPtrValue.ptr1);
}

namespace {

// Gives up only the value's own reference, so code that has another holder can outlive the value's
// change of type.
void FreeByteCodeInternalRep(Kiv_Obj *objPtr) {
    auto *codePtr = static_cast<ByteCode *>(objPtr->intRep.twoPtrValue.ptr1);
    objPtr->objType = nullptr;
    KivReleaseByteCode(codePtr);
}

// A copy of a script value does not share its compiled form.
void DupByteCodeInternalRep(Kiv_Obj *, Kiv_Obj *copyPtr) {
    copyPtr->objType = nullptr;
}

// Compilation needs an interpreter for its namespace, epochs and literals, so without one the
// conversion fails and leaves the value unchanged.
int SetByteCodeFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    if (interp == nullptr) {
        return KIV_ERROR;
    }
    return KivSetByteCodeFromAny(interp, objPtr, nullptr, nullptr);
}

}  // namespace

extern "C" const Kiv_ObjType kivByteCodeType = {
    "bytecode", FreeByteCodeInternalRep, DupByteCodeInternalRep, nullptr, SetByteCodeFromAny
};

// Same storage and release as script code, but a separate type, so KivCompileObj never takes it
// for a runnable script. It has no conversion routine, so it can't be made by a plain type
// conversion.
extern "C" const Kiv_ObjType kivSubstCodeType = {
    "substcode", FreeByteCodeInternalRep, DupByteCodeInternalRep, nullptr, nullptr
};

// ---------------------------------------------------------------------
// Compiling values
// ---------------------------------------------------------------------

namespace {

// Whether a second compilation without startCommand guards is wanted:
// the code has guards, and either belongs to the library's own namespace
// or holds no instruction that may run arbitrary code (which alone could
// make inline code stale while it runs).
bool WantsUnguardedCode(CompileEnv *envPtr, bool libraryCode) {
    bool hasStartCommand = false;
    bool runsArbitraryCode = false;
    // Moves by whole instructions, so that an operand byte that happens to equal an opcode is not
    // counted as one.
    for (unsigned char *pc = envPtr->codeStart; pc < envPtr->codeNext;
            pc += KivGetInstructionTable()[*pc].numBytes) {
        switch (*pc) {
        case INST_INVOKE_STK_1:
        case INST_INVOKE_STK_4:
        case INST_EVAL_STK:
        case INST_EXPR_STK:
        case INST_INVOKE_EXPANDED:
        case INST_UPVAR:
        case INST_NSUPVAR:
        case INST_VARIABLE:
        case INST_YIELD:
        case INST_INVOKE_REPLACE:
            runsArbitraryCode = true;
            break;
        case INST_START_COMMAND:
            hasStartCommand = true;
            break;
        default:
            break;
        }
    }
    // Guarded library code qualifies even if it invokes commands; other code qualifies only
    // without such instructions. Code with no guards never does, since a second pass would gain
    // nothing.
    return hasStartCommand && (libraryCode || !runsArbitraryCode);
}

// Matches the namespace itself or anything below it. The trailing colons in the 7-character prefix
// matter: "::kiv::a" matches, while "::kivother" does not.
bool InLibraryNamespace(Proc *procPtr) {
    if (procPtr == nullptr || procPtr->cmdPtr == nullptr || procPtr->cmdPtr->ns == nullptr) {
        return false;
    }
    const char *name = procPtr->cmdPtr->ns->qualifiedName;
    return std::strcmp(name, "::kiv") == 0 || std::strncmp(name, "::kiv::", 7) == 0;
}

}  // namespace

// Compiles the value's text once or twice and stores the result in the value. The second pass
// happens when WantsUnguardedCode accepts the first result, and it leaves out the startCommand
// guards. The hook, if given, sees the finished environment before it becomes a ByteCode.
extern "C" int KivSetByteCodeFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr,
        CompileHookProc *hookProc, Kiv_ClientData clientData) {
    Interp *iPtr = KivInterp(interp);
    int length;
    const char *stringPtr = Kiv_GetStringFromObj(objPtr, &length);
    Proc *procPtr = iPtr->compiledProcPtr;
    const CommandFrame *invoker = iPtr->invokeCmdFramePtr;
    int word = iPtr->invokeWord;
    ContLineLoc *clLocPtr = KivContinuationsGet(objPtr);
    // Saved before the loop, along with the procedure, so that both passes start from the same
    // state whatever the first one does to the interpreter's fields.
    int fileFlag = iPtr->nextEvalFlags & KIV_EVAL_FILE;
    int numLocalsBefore = (procPtr != nullptr) ? procPtr->numCompiledLocals : 0;
    // With a limit set on the interpreter, the guarded code from the first pass is kept.
    bool limitsOrParent = (iPtr->limit != nullptr);

    CompileEnv compEnv;
    for (int pass = 0;; pass++) {
        iPtr->nextEvalFlags |= fileFlag;
        iPtr->compiledProcPtr = procPtr;
        KivInitCompileEnv(interp, &compEnv, stringPtr, length, invoker, word);
        if (clLocPtr != nullptr) {
            compEnv.clNext = &clLocPtr->loc[0];
        }
        if (pass > 0) {
            compEnv.atCmdStart = KIV_CMD_START_NEVER;
        }
        KivCompileScript(interp, stringPtr, length, &compEnv);
        KivEmitOpcode(INST_DONE, &compEnv);
        // Only pass 0 can ask for another round, so the loop ends after two passes at the latest.
        if (pass == 0 && !limitsOrParent
                && WantsUnguardedCode(&compEnv, InLibraryNamespace(procPtr))) {
            KivFreeCompileEnv(&compEnv);
            if (procPtr != nullptr) {
                // Drops the locals that the discarded pass added to the procedure. If there were 3
                // before and the pass made 5, the count goes back to 3 and the second pass numbers
                // its slots from there.
                KivTruncateCompiledLocals(procPtr, numLocalsBefore);
            }
            continue;
        }
        break;
    }

    KivOptimizeBytecode(&compEnv);
    if (hookProc != nullptr) {
        int code = hookProc(interp, &compEnv, clientData);
        // On failure the value has not been touched yet and keeps its earlier internal form; only
        // the environment needs freeing.
        if (code != KIV_OK) {
            KivFreeCompileEnv(&compEnv);
            return code;
        }
    }
    KivInitByteCodeObj(objPtr, &kivByteCodeType, &compEnv);
    // Must come after KivInitByteCodeObj, which has by now taken over the literals and auxiliary
    // data and left their counts at zero.
    KivFreeCompileEnv(&compEnv);
    return KIV_OK;
}

namespace {

// Whether the word-line record of the code disagrees with the invoker's
// location for the word (the code must then be compiled again).
bool LinesDisagree(Interp *iPtr, ByteCode *codePtr, const CommandFrame *invoker, int word) {
    // Without an invoker, a word or a record there is nothing to compare, and the cached code
    // counts as agreeing.
    if (invoker == nullptr || word < 0 || iPtr->lineByteCode == nullptr) {
        return false;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(iPtr->lineByteCode, codePtr);
    if (hPtr == nullptr) {
        return false;
    }
    auto *eclPtr = static_cast<ExtCmdLoc *>(Kiv_GetHashValue(hPtr));
    bool invokerIsCode = invoker->type == KIV_LOCATION_BC || invoker->type == KIV_LOCATION_PREBC;
    if (eclPtr->type == KIV_LOCATION_SOURCE) {
        // Compiled for a file: its lines must start where the word is now.
        CommandFrame ctx = *invoker;
        // Works on a copy, so the invoker's frame stays as it was. Clearing cmd makes
        // KivGetSrcInfoForPc look up the command again from the program counter, and clearing the
        // lines prevents old ones from being used if that finds no record.
        if (invokerIsCode) {
            ctx.cmd = nullptr;
            ctx.line = nullptr;
            ctx.nline = 0;
            KivGetSrcInfoForPc(&ctx);
        }
        int line = (ctx.line != nullptr && word >= 0 && word < ctx.nline) ? ctx.line[word] : -1;
        return eclPtr->start != line;
    }
    if (eclPtr->type != KIV_LOCATION_BC) {
        return false;
    }
    // Compiled without file lines, now invoked from a file: only the
    // invoker's kind matters (bytecode of a file reads as a file location).
    if (!invokerIsCode) {
        return invoker->type == KIV_LOCATION_SOURCE;
    }
    // For a bytecode invoker, its own record tells whether it came from a file.
    auto *invokerCodePtr = static_cast<ByteCode *>(invoker->codePtr);
    Kiv_HashEntry *invokerPtr = (invokerCodePtr != nullptr)
            ? Kiv_FindHashEntry(iPtr->lineByteCode, invokerCodePtr) : nullptr;
    return invokerPtr != nullptr
            && static_cast<ExtCmdLoc *>(Kiv_GetHashValue(invokerPtr))->type == KIV_LOCATION_SOURCE;
}

}  // namespace

// Returns the value's code, compiling only when the cached form can't be used in the current
// frame. The result is owned by the value, with no reference added for the caller.
extern "C" ByteCode *KivCompileObj(Kiv_Interp *interp, Kiv_Obj *objPtr, const CommandFrame *invoker,
        int word) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *varFramePtr = iPtr->varFrame;
    Namespace *nsPtr = (varFramePtr != nullptr) ? varFramePtr->nsPtr : iPtr->globalNs;

    if (objPtr->objType == &kivByteCodeType) {
        auto *codePtr = static_cast<ByteCode *>(objPtr->intRep.twoPtrValue.ptr1);
        // Precompiled code skips the freshness checks and is never compiled again here. Its epoch
        // is simply brought up to date, but it must stay in the interpreter it was made for.
        if (codePtr->flags & KIV_BYTECODE_PRECOMPILED) {
            if (CodeInterp(codePtr) != iPtr) {
                Kiv_Panic("Kiv_EvalObj: compiled script jumped interps");
            }
            codePtr->compileEpoch = iPtr->compiledCodeEpoch;
            return codePtr;
        }
        // Cached code counts as fresh only for the same interpreter and namespace with both epochs
        // unchanged, because commands and variables may have been resolved at compile time.
        bool fresh = CodeInterp(codePtr) == iPtr && codePtr->compileEpoch == iPtr->compiledCodeEpoch
                && codePtr->nsPtr == nsPtr && codePtr->nsEpoch == nsPtr->compileResolverEpoch
                && !(codePtr->flags & KIV_BYTECODE_RECOMPILE);
        // Procedure bodies address the slots of their own frames only.
        if (fresh) {
            if (codePtr->procPtr != nullptr) {
                fresh = varFramePtr->procPtr == codePtr->procPtr
                        && varFramePtr->localCachePtr == codePtr->localCachePtr;
            } else {
                // Code outside a procedure body may still use the local slots of the frame it was
                // compiled in, so it is reused only with the same local cache.
                fresh = codePtr->localCachePtr == varFramePtr->localCachePtr;
            }
        }
        if (fresh && !LinesDisagree(iPtr, codePtr, invoker, word)) {
            return codePtr;
        }
    }

    iPtr->errorLine = 1;
    // The invoker and word reach KivSetByteCodeFromAny through these interpreter fields, and are
    // cleared afterwards so that an unrelated compilation does not inherit them.
    iPtr->invokeCmdFramePtr = invoker;
    iPtr->invokeWord = word;
    KivSetByteCodeFromAny(interp, objPtr, nullptr, nullptr);
    iPtr->invokeCmdFramePtr = nullptr;
    iPtr->invokeWord = 0;
    auto *codePtr = static_cast<ByteCode *>(objPtr->intRep.twoPtrValue.ptr1);
    // Remembers the frame's local cache, which the freshness test above compares next time. The
    // extra reference keeps it alive and is given back in KivCleanupByteCode.
    if (varFramePtr->localCachePtr != nullptr) {
        codePtr->localCachePtr = varFramePtr->localCachePtr;
        codePtr->localCachePtr->refCount++;
    }
    return codePtr;
}

// ---------------------------------------------------------------------
// From a program counter to the command
// ---------------------------------------------------------------------

extern "C" const char *KivGetSrcInfoForCodePc(const unsigned char *pc, ByteCode *codePtr,
        int *lengthPtr, const unsigned char **pcBegPtr, int *cmdIdxPtr) {
    // Finds the innermost command whose code covers pc. All positions in the map are offsets from
    // the start of the code, so pc is converted first.
    auto pcOffset = static_cast<int>(pc - codePtr->codeStart);
    const unsigned char *codeDeltaNext = codePtr->codeDeltaStart;
    const unsigned char *codeLengthNext = codePtr->codeLengthStart;
    const unsigned char *srcDeltaNext = codePtr->srcDeltaStart;
    const unsigned char *srcLengthNext = codePtr->srcLengthStart;
    int codeOffset = 0;
    int srcOffset = 0;
    int bestDist = INT_MAX;
    int bestSrcOffset = -1;
    int bestSrcLength = -1;
    int bestCmdIdx = -1;

    for (int i = 0; i < codePtr->numCommands; i++) {
        // Offsets are stored as differences and must be summed from the first command on, so no
        // entry can be read without decoding those before it.
        codeOffset += DecodeItem(&codeDeltaNext);
        int codeLen = DecodeItem(&codeLengthNext);
        srcOffset += DecodeItem(&srcDeltaNext);
        int srcLen = DecodeItem(&srcLengthNext);
        // Code offsets never go down, so no later command can cover pc.
        if (codeOffset > pcOffset) {
            break;
        }
        if (pcOffset < codeOffset + codeLen) {
            int dist = pcOffset - codeOffset;
            // The closest start is the innermost command. If command 0 covers 0 to 30 and command
            // 1 covers 10 to 20, offset 15 gives distances 15 and 5, so command 1 wins, while
            // offset 25 falls back to command 0. With equal starts the later, nested command wins,
            // hence the <= test.
            if (dist <= bestDist) {
                bestDist = dist;
                bestSrcOffset = srcOffset;
                bestSrcLength = srcLen;
                bestCmdIdx = i;
            }
        }
    }

    // Instructions differ in length and can't be walked backwards, so the start of the one holding
    // pc is found by stepping from the beginning. If pc points into an operand, the result is the
    // opcode before it.
    if (pcBegPtr != nullptr) {
        const unsigned char *p = codePtr->codeStart;
        const unsigned char *beg = p;
        const unsigned char *end = codePtr->codeStart + codePtr->numCodeBytes;
        while (p <= pc && p < end) {
            beg = p;
            // A byte beyond the last opcode has no table entry and is stepped over as one byte.
            int n = (*p <= KIV_LAST_INST_OPCODE) ? KivGetInstructionTable()[*p].numBytes : 1;
            p += n;
        }
        *pcBegPtr = beg;
    }
    if (cmdIdxPtr != nullptr) {
        *cmdIdxPtr = bestCmdIdx;
    }
    // No command covers pc. The index has been reported as -1 by now, but the caller's length is
    // left unchanged.
    if (bestCmdIdx < 0) {
        return nullptr;
    }
    if (lengthPtr != nullptr) {
        *lengthPtr = bestSrcLength;
    }
    return codePtr->source + bestSrcOffset;
}

extern "C" const char *KivGetEnclosingCmdForCodePc(const unsigned char *pc, ByteCode *codePtr,
        int cmdIdx, int *lengthPtr, int *cmdIdxPtr) {
    // With no inner command given, the search starts with the innermost one at pc. Passing the
    // returned index back in then climbs one level per call, until null says that no command
    // encloses the last one.
    if (cmdIdx < 0) {
        return KivGetSrcInfoForCodePc(pc, codePtr, lengthPtr, nullptr, cmdIdxPtr);
    }
    // Decode up to the inner command; the enclosing one is the closest
    // earlier command whose code range holds the inner command's.
    const unsigned char *codeDeltaNext = codePtr->codeDeltaStart;
    const unsigned char *codeLengthNext = codePtr->codeLengthStart;
    const unsigned char *srcDeltaNext = codePtr->srcDeltaStart;
    const unsigned char *srcLengthNext = codePtr->srcLengthStart;
    // The map can only be read forwards, but the search goes backwards, so the entries up to
    // cmdIdx are decoded into a list first.
    std::vector<CmdLocation> locs(static_cast<size_t>(cmdIdx) + 1);
    int codeOffset = 0;
    int srcOffset = 0;
    for (int i = 0; i <= cmdIdx && i < codePtr->numCommands; i++) {
        codeOffset += DecodeItem(&codeDeltaNext);
        srcOffset += DecodeItem(&srcDeltaNext);
        locs[static_cast<size_t>(i)] = {codeOffset, DecodeItem(&codeLengthNext), srcOffset,
            DecodeItem(&srcLengthNext)};
    }
    if (cmdIdx >= codePtr->numCommands) {
        return nullptr;
    }
    const CmdLocation &inner = locs[static_cast<size_t>(cmdIdx)];
    auto pcOffset = static_cast<int>(pc - codePtr->codeStart);
    // The nearest match is the direct parent. For an inner command at 20 to 30, an earlier one at
    // 5 to 15 ends too soon and is passed over, and one at 0 to 50 is chosen.
    for (int i = cmdIdx - 1; i >= 0; i--) {
        const CmdLocation &loc = locs[static_cast<size_t>(i)];
        if (loc.codeOffset <= inner.codeOffset
                && inner.codeOffset + inner.numCodeBytes <= loc.codeOffset + loc.numCodeBytes
                && pcOffset < loc.codeOffset + loc.numCodeBytes) {
            if (lengthPtr != nullptr) {
                *lengthPtr = loc.numSrcBytes;
            }
            if (cmdIdxPtr != nullptr) {
                *cmdIdxPtr = i;
            }
            return codePtr->source + loc.srcOffset;
        }
    }
    return nullptr;
}

// Completes a bytecode frame with its command text and, when a record exists, its word lines.
// Frames without code are left alone, and line fields that can't be found keep their old values.
extern "C" void KivGetSrcInfoForPc(CommandFrame *cfPtr) {
    auto *codePtr = static_cast<ByteCode *>(cfPtr->codePtr);
    if (codePtr == nullptr) {
        return;
    }
    // A command that is already set is trusted and not looked up again; a caller that has moved pc
    // must clear it first, as LinesDisagree does.
    if (cfPtr->cmd == nullptr) {
        int length = 0;
        cfPtr->cmd = KivGetSrcInfoForCodePc(cfPtr->pc, codePtr, &length, nullptr, nullptr);
        cfPtr->len = length;
    }
    Interp *iPtr = CodeInterp(codePtr);
    if (cfPtr->cmd == nullptr || iPtr == nullptr || iPtr->lineByteCode == nullptr) {
        return;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(iPtr->lineByteCode, codePtr);
    if (hPtr == nullptr) {
        return;
    }
    auto *eclPtr = static_cast<ExtCmdLoc *>(Kiv_GetHashValue(hPtr));
    // The record identifies commands by where they start in the source, so the text pointer is
    // turned back into an offset.
    auto srcOffset = static_cast<int>(cfPtr->cmd - codePtr->source);
    for (int i = 0; i < eclPtr->nuloc; i++) {
        if (eclPtr->loc[i].srcOffset == srcOffset) {
            // The line array still belongs to the record and is valid only while the code's entry
            // stays in the table.
            cfPtr->line = eclPtr->loc[i].line;
            cfPtr->nline = eclPtr->loc[i].nline;
            // Only code compiled from a file has a path to report; other frames keep their type
            // and just gain line numbers.
            if (eclPtr->type == KIV_LOCATION_SOURCE) {
                cfPtr->type = KIV_LOCATION_SOURCE;
                cfPtr->path = eclPtr->path;
            }
            return;
        }
    }
}

// May be called repeatedly and from several threads: the first call registers the types, and a
// concurrent caller waits until that is done.
extern "C" void KivInitCompileTypes(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        Kiv_RegisterObjType(&kivByteCodeType);
        Kiv_RegisterObjType(&kivSubstCodeType);
        KivRegisterAuxDataType(&kivForeachInfoType);
        KivRegisterAuxDataType(&kivDictUpdateInfoType);
        KivRegisterAuxDataType(&kivJumptableInfoType);
    });
}
