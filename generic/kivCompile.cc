// The bytecode compiler's driver: walks a script command by command and
// emits either a command's inline compiled form or a generic invocation;
// words, substitutions and compiled locals; the command map under
// construction; exception ranges and jumps.

#include "kivCompile.h"
#include "kivEvalInt.h"
#include "kivExprInt.h"
#include "kivParseInt.h"
#include "kivProcInt.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

// ---------------------------------------------------------------------
// The instruction table
// ---------------------------------------------------------------------

namespace {

// Each row comes from one KIV_INSTRUCTION line of kivOpcodes.def, in the order of that list, so a
// row's position serves as its opcode: the code below indexes the table directly with INST_
// values. The row with a null name ends the table for readers that walk it without knowing its
// length.
const InstructionDesc instructionTable[] = {
#define KIV_INSTRUCTION(enumName, name, bytes, stackEffect, numOperands, op1, op2) \
    {name, bytes, stackEffect, numOperands, {op1, op2}},
#include "kivOpcodes.def"
#undef KIV_INSTRUCTION
    {nullptr, 0, 0, 0, {OPERAND_NONE, OPERAND_NONE}}
};

// Opcodes count from 0, so a last opcode of 9 would need 10 rows plus the terminator, 11 in all,
// which is 9 + 2. Adding a line to the list without moving KIV_LAST_INST_OPCODE stops the build
// here instead of shifting lookups at run time.
static_assert(sizeof(instructionTable) / sizeof(instructionTable[0]) == KIV_LAST_INST_OPCODE + 2,
        "one table entry per opcode plus the terminator");

}  // namespace

extern "C" const InstructionDesc *KivGetInstructionTable(void) {
    return instructionTable;
}

// Applies the stack effect of one emitted instruction to the depth kept in the environment. The
// operand i matters only for instructions marked KIV_VAR_STACK, whose effect depends on how many
// values they take.
extern "C" void KivUpdateStackReqs(int op, int i, CompileEnv *envPtr) {
    int delta = instructionTable[op].stackEffect;
    if (delta == KIV_VAR_STACK) {
        // Such an instruction takes i values and leaves one. Invoking a command of 3 words gives 1
        // - 3 = -2: three words go, one result stays.
        delta = 1 - i;
    }
    KivAdjustStackDepth(delta, envPtr);
}

// Doubles the code buffer. The first growth copies the bytes out of the environment's inline
// space, and later ones reallocate the heap block. The base address can change, so a raw pointer
// into the code does not survive a call that may emit; that is why positions in this compiler are
// kept as offsets from codeStart and turned into pointers only when a byte is patched.
extern "C" void KivExpandCodeArray(CompileEnv *envPtr) {
    size_t used = static_cast<size_t>(envPtr->codeNext - envPtr->codeStart);
    size_t newBytes = 2 * static_cast<size_t>(envPtr->codeEnd - envPtr->codeStart);
    // Offsets into the code are held as int, so a buffer larger than INT_MAX could not be
    // addressed. Reaching that size is a panic, not an error returned to the caller.
    if (newBytes > static_cast<size_t>(INT_MAX)) {
        Kiv_Panic("max code size for a compiled script exceeded");
    }
    unsigned char *newPtr;
    if (envPtr->mallocedCodeArray) {
        newPtr = static_cast<unsigned char *>(
                Kiv_Realloc(envPtr->codeStart, static_cast<unsigned>(newBytes)));
    } else {
        newPtr = static_cast<unsigned char *>(Kiv_Alloc(static_cast<unsigned>(newBytes)));
        std::memcpy(newPtr, envPtr->codeStart, used);
        envPtr->mallocedCodeArray = 1;
    }
    envPtr->codeStart = newPtr;
    // The write position is rebuilt from the saved offset, because the old codeNext points into
    // the former block.
    envPtr->codeNext = newPtr + used;
    envPtr->codeEnd = newPtr + newBytes;
}

// ---------------------------------------------------------------------
// Growable arrays of the environment: the first growth copies the inline
// storage to the heap, later ones double.
// ---------------------------------------------------------------------

namespace {

// Grows one array of the environment and updates its pointer, capacity and heap flag together. The
// elements are moved as raw bytes, so T has to be a type for which that is valid. The inline
// storage is part of the environment and is left alone after the copy; pointers to elements taken
// before the call are stale afterwards.
template <typename T>
void GrowArray(T **arrayPtrPtr, int used, int *endPtr, int *mallocedPtr, int minEnd) {
    int newEnd = *endPtr * 2;
    // Doubling may fall short of the slot about to be written, for instance when the capacity is
    // 0, so the caller states the least capacity it needs.
    if (newEnd < minEnd) {
        newEnd = minEnd;
    }
    size_t newBytes = sizeof(T) * static_cast<size_t>(newEnd);
    T *newPtr;
    if (*mallocedPtr) {
        newPtr = static_cast<T *>(Kiv_Realloc(*arrayPtrPtr, static_cast<unsigned>(newBytes)));
    } else {
        newPtr = static_cast<T *>(Kiv_Alloc(static_cast<unsigned>(newBytes)));
        std::memcpy(static_cast<void *>(newPtr), *arrayPtrPtr, sizeof(T) * static_cast<size_t>(used));
        *mallocedPtr = 1;
    }
    *arrayPtrPtr = newPtr;
    *endPtr = newEnd;
}

int CountNewlines(const char *start, const char *end) {
    int count = 0;
    for (const char *p = start; p < end; p++) {
        if (*p == '\n') {
            count++;
        }
    }
    return count;
}

// Moves the line over continuation lines recorded before source offset loc.
void AdvanceContinuations(CompileEnv *envPtr, int loc) {
    // clNext points into a list of source offsets in rising order that ends with a negative value.
    // Each offset passed counts as one more line. With offsets 10, 40, -1 and loc 25, the line
    // goes up by one and clNext is left at 40.
    while (envPtr->clNext != nullptr && *envPtr->clNext >= 0 && loc > *envPtr->clNext) {
        envPtr->line++;
        envPtr->clNext++;
    }
}

}  // namespace

// ---------------------------------------------------------------------
// Auxiliary data of the environment
// ---------------------------------------------------------------------

extern "C" int KivCreateAuxData(Kiv_ClientData clientData, const AuxDataType *typePtr,
        CompileEnv *envPtr) {
    // The array may move when it grows, so callers hold on to the returned index and not to an
    // address. From here on the environment looks after clientData: rolling back a failed compile
    // or freeing the environment hands it to the type's freeProc, if there is one.
    if (envPtr->auxDataArrayNext >= envPtr->auxDataArrayEnd) {
        GrowArray(&envPtr->auxDataArrayPtr, envPtr->auxDataArrayNext, &envPtr->auxDataArrayEnd,
                &envPtr->mallocedAuxDataArray, 1);
    }
    int index = envPtr->auxDataArrayNext++;
    envPtr->auxDataArrayPtr[index].type = typePtr;
    envPtr->auxDataArrayPtr[index].clientData = clientData;
    return index;
}

// ---------------------------------------------------------------------
// Word-line records
// ---------------------------------------------------------------------

namespace {

// Makes an empty record with no entry array; AddWordLines allocates that on first use. The record
// holds its own reference to path, which KivFreeExtCmdLoc gives back, and path may be null when
// the code has no source file.
ExtCmdLoc *NewExtCmdLoc(int type, int start, Kiv_Obj *path) {
    auto *eclPtr = static_cast<ExtCmdLoc *>(Kiv_Alloc(sizeof(ExtCmdLoc)));
    eclPtr->type = type;
    eclPtr->start = start;
    eclPtr->path = path;
    if (path != nullptr) {
        Kiv_IncrRefCount(path);
    }
    eclPtr->loc = nullptr;
    eclPtr->nloc = 0;
    eclPtr->nuloc = 0;
    return eclPtr;
}

// Drops the newest entries until nuloc remain, freeing the line array each one owns. The entry
// array keeps its capacity, so compilation can go on appending after a rollback. A count at or
// above the present one changes nothing.
void TrimExtCmdLoc(ExtCmdLoc *eclPtr, int nuloc) {
    while (eclPtr->nuloc > nuloc) {
        eclPtr->nuloc--;
        Kiv_Free(eclPtr->loc[eclPtr->nuloc].line);
    }
}

}  // namespace

// Frees a word-line record and everything it holds.
extern "C" void KivFreeExtCmdLoc(ExtCmdLoc *eclPtr) {
    TrimExtCmdLoc(eclPtr, 0);
    Kiv_Free(eclPtr->loc);
    if (eclPtr->path != nullptr) {
        Kiv_DecrRefCount(eclPtr->path);
    }
    Kiv_Free(eclPtr);
}

namespace {

// Appends the word-line entry of a command; the record takes `lines`.
int AddWordLines(ExtCmdLoc *eclPtr, int srcOffset, int numWords, int *lines) {
    // Capacity runs 16, 32, 64 and so on. Reallocation moves the entries, so an ECL pointer must
    // be fetched again after anything that may compile a nested command; the line arrays the
    // entries point to do not move.
    if (eclPtr->nuloc >= eclPtr->nloc) {
        int newSize = eclPtr->nloc == 0 ? 16 : eclPtr->nloc * 2;
        eclPtr->loc = static_cast<ECL *>(Kiv_Realloc(eclPtr->loc,
                static_cast<unsigned>(sizeof(ECL) * static_cast<size_t>(newSize))));
        eclPtr->nloc = newSize;
    }
    ECL *entryPtr = &eclPtr->loc[eclPtr->nuloc];
    entryPtr->srcOffset = srcOffset;
    entryPtr->nline = numWords;
    entryPtr->line = lines;
    // The index returned stays valid across growth, and CompileCommandTokens uses it to find its
    // entry again.
    return eclPtr->nuloc++;
}

// ---------------------------------------------------------------------
// The command map
// ---------------------------------------------------------------------

void EnterCmdStartData(CompileEnv *envPtr, int cmdIdx, int srcOffset, int codeOffset) {
    // An index equal to numCommands appends a new entry, and a smaller one overwrites an entry in
    // place. Anything beyond would leave a gap in the map, so it panics.
    if (cmdIdx < 0 || cmdIdx > envPtr->numCommands) {
        Kiv_Panic("EnterCmdStartData: bad command index %d", cmdIdx);
    }
    if (cmdIdx >= envPtr->cmdMapEnd) {
        GrowArray(&envPtr->cmdMapPtr, envPtr->numCommands, &envPtr->cmdMapEnd,
                &envPtr->mallocedCmdMap, cmdIdx + 1);
    }
    // Entries must be in order of code offset. Equal offsets are allowed, since a nested command
    // may begin at the same byte as the command around it. An outer command enters itself before
    // its words are compiled, which keeps this order without sorting.
    if (cmdIdx > 0 && codeOffset < envPtr->cmdMapPtr[cmdIdx - 1].codeOffset) {
        Kiv_Panic("EnterCmdStartData: cmd map not sorted by code offset");
    }
    CmdLocation *locPtr = &envPtr->cmdMapPtr[cmdIdx];
    locPtr->codeOffset = codeOffset;
    locPtr->srcOffset = srcOffset;
    // Both lengths stay at -1 until EnterCmdExtentData fills them in, which can happen only once
    // the command's code is complete.
    locPtr->numSrcBytes = -1;
    locPtr->numCodeBytes = -1;
    if (cmdIdx == envPtr->numCommands) {
        envPtr->numCommands++;
    }
}

// Closes an entry opened by EnterCmdStartData. Nested commands may have been added in between, so
// the caller passes the index it kept and cannot rely on the newest entry being its own.
void EnterCmdExtentData(CompileEnv *envPtr, int cmdIdx, int numSrcBytes, int numCodeBytes) {
    if (cmdIdx < 0 || cmdIdx >= envPtr->numCommands) {
        Kiv_Panic("EnterCmdExtentData: bad command index %d", cmdIdx);
    }
    envPtr->cmdMapPtr[cmdIdx].numSrcBytes = numSrcBytes;
    envPtr->cmdMapPtr[cmdIdx].numCodeBytes = numCodeBytes;
}

// Releases the auxiliary items from index `from` on.
void FreeAuxDataFrom(CompileEnv *envPtr, int from) {
    for (int i = from; i < envPtr->auxDataArrayNext; i++) {
        AuxData *auxPtr = &envPtr->auxDataArrayPtr[i];
        // A type without a freeProc holds nothing that needs releasing, and its item is simply
        // dropped from the count.
        if (auxPtr->type != nullptr && auxPtr->type->freeProc != nullptr) {
            auxPtr->type->freeProc(auxPtr->clientData);
        }
    }
    // The count is only ever lowered here: if from lies past the end, the loop does nothing and
    // the count stays as it was.
    if (envPtr->auxDataArrayNext > from) {
        envPtr->auxDataArrayNext = from;
    }
}

// Releases the pending fixups of the exception ranges from index `from`.
void FreeExceptAuxFrom(CompileEnv *envPtr, int from) {
    // Both exception arrays share one count, so lowering exceptArrayNext removes a range and its
    // auxiliary entry together. Clearing the pointers keeps a dropped entry from referring to
    // freed lists; KivCreateExceptRange sets every field again when the slot is reused.
    for (int i = from; i < envPtr->exceptArrayNext; i++) {
        ExceptionAux *auxPtr = &envPtr->exceptAuxArrayPtr[i];
        Kiv_Free(auxPtr->breakTargets);
        Kiv_Free(auxPtr->continueTargets);
        auxPtr->breakTargets = nullptr;
        auxPtr->continueTargets = nullptr;
    }
    if (envPtr->exceptArrayNext > from) {
        envPtr->exceptArrayNext = from;
    }
}

}  // namespace

// ---------------------------------------------------------------------
// The compilation environment
// ---------------------------------------------------------------------

extern "C" void KivInitCompileEnv(Kiv_Interp *interp, CompileEnv *envPtr, const char *stringPtr,
        int numBytes, const CommandFrame *invoker, int word) {
    Interp *iPtr = KivInterp(interp);

    envPtr->iPtr = iPtr;
    envPtr->source = stringPtr;
    envPtr->numSrcBytes = numBytes;
    // The procedure being compiled is passed through the interpreter and taken exactly once.
    // Clearing the field stops an unrelated compilation started later from treating its variables
    // as locals of this procedure.
    envPtr->procPtr = iPtr->compiledProcPtr;
    iPtr->compiledProcPtr = nullptr;
    envPtr->numCommands = 0;
    envPtr->exceptDepth = 0;
    envPtr->maxExceptDepth = 0;
    envPtr->maxStackDepth = 0;
    envPtr->currStackDepth = 0;
    KivInitLiteralTable(&envPtr->localLitTable);

    envPtr->codeStart = envPtr->staticCodeSpace;
    envPtr->codeNext = envPtr->codeStart;
    envPtr->codeEnd = envPtr->codeStart + COMPILEENV_INIT_CODE_BYTES;
    envPtr->mallocedCodeArray = 0;

    envPtr->literalArrayPtr = envPtr->staticLiteralSpace;
    envPtr->literalArrayNext = 0;
    envPtr->literalArrayEnd = COMPILEENV_INIT_NUM_OBJECTS;
    envPtr->mallocedLiteralArray = 0;

    envPtr->exceptArrayPtr = envPtr->staticExceptArraySpace;
    envPtr->exceptAuxArrayPtr = envPtr->staticExAuxArraySpace;
    envPtr->exceptArrayNext = 0;
    envPtr->exceptArrayEnd = COMPILEENV_INIT_EXCEPT_RANGES;
    envPtr->mallocedExceptArray = 0;

    envPtr->cmdMapPtr = envPtr->staticCmdMapSpace;
    envPtr->cmdMapEnd = COMPILEENV_INIT_CMD_MAP_SIZE;
    envPtr->mallocedCmdMap = 0;

    envPtr->auxDataArrayPtr = envPtr->staticAuxDataArraySpace;
    envPtr->auxDataArrayNext = 0;
    envPtr->auxDataArrayEnd = COMPILEENV_INIT_AUX_DATA_SIZE;
    envPtr->mallocedAuxDataArray = 0;

    // Where the lines of this code come from.
    int type = (envPtr->procPtr != nullptr) ? KIV_LOCATION_PROC : KIV_LOCATION_BC;
    Kiv_Obj *path = nullptr;
    int start = 1;
    // The file flag is also meant for one compilation, so it is cleared as it is read. If no path
    // is recorded, the shared empty value stands in, so a source location still has a path object.
    if (iPtr->nextEvalFlags & KIV_EVAL_FILE) {
        iPtr->nextEvalFlags &= ~KIV_EVAL_FILE;
        type = KIV_LOCATION_SOURCE;
        path = (iPtr->sourcingPath != nullptr) ? iPtr->sourcingPath : iPtr->sharedEmptyValue;
    }
    if (invoker != nullptr) {
        // The work is done on a local copy, so looking up the source position leaves the invoker's
        // frame unchanged. A bytecode frame knows its place only by its program counter, and
        // KivGetSrcInfoForPc turns that into lines; the stale line fields are cleared first so
        // that a failed lookup shows as a null line.
        CommandFrame ctx = *invoker;
        if (ctx.type == KIV_LOCATION_BC || ctx.type == KIV_LOCATION_PREBC) {
            ctx.cmd = nullptr;
            ctx.line = nullptr;
            ctx.nline = 0;
            KivGetSrcInfoForPc(&ctx);
        }
        if (ctx.line != nullptr && word >= 0 && word < ctx.nline && ctx.line[word] >= 0) {
            start = ctx.line[word];
            type = ctx.type;
            path = (ctx.type == KIV_LOCATION_SOURCE) ? ctx.path : nullptr;
        }
    }
    envPtr->extCmdMapPtr = NewExtCmdLoc(type, start, path);
    envPtr->line = start;
    // No startCommand exists yet, although this state says the last instruction was one.
    // CompileCmdCompileProc therefore also tests that the code offset is above 0 before it looks
    // for an instruction to share.
    envPtr->atCmdStart = KIV_CMD_START_LAST;
    envPtr->expandCount = 0;
    envPtr->clNext = nullptr;
}

// Releases what the environment still owns. The items inside the arrays go first, because freeing
// them reads the arrays. The heap flags decide which arrays are freed, since the inline ones
// belong to the structure. The array pointers themselves are not reset, so the environment needs
// KivInitCompileEnv before it is used again.
extern "C" void KivFreeCompileEnv(CompileEnv *envPtr) {
    KivFreeLocalLiterals(envPtr);
    FreeAuxDataFrom(envPtr, 0);
    FreeExceptAuxFrom(envPtr, 0);
    if (envPtr->mallocedCodeArray) {
        Kiv_Free(envPtr->codeStart);
    }
    if (envPtr->mallocedExceptArray) {
        Kiv_Free(envPtr->exceptArrayPtr);
        Kiv_Free(envPtr->exceptAuxArrayPtr);
    }
    if (envPtr->mallocedCmdMap) {
        Kiv_Free(envPtr->cmdMapPtr);
    }
    if (envPtr->mallocedAuxDataArray) {
        Kiv_Free(envPtr->auxDataArrayPtr);
    }
    // A null record is skipped, so clearing the field beforehand leaves a record that has passed
    // to another owner untouched.
    if (envPtr->extCmdMapPtr != nullptr) {
        KivFreeExtCmdLoc(envPtr->extCmdMapPtr);
        envPtr->extCmdMapPtr = nullptr;
    }
    envPtr->mallocedCodeArray = 0;
    envPtr->mallocedExceptArray = 0;
    envPtr->mallocedCmdMap = 0;
    envPtr->mallocedAuxDataArray = 0;
}

// ---------------------------------------------------------------------
// Compiled locals
// ---------------------------------------------------------------------

extern "C" int KivFindCompiledLocal(const char *name, int nameBytes, int create, CompileEnv *envPtr) {
    Proc *procPtr = envPtr->procPtr;
    if (procPtr == nullptr) {
        // Outside a procedure body only the slots of the frame the code
        // will run in can be used; none are made.
        LocalCache *cachePtr = envPtr->iPtr->varFrame->localCachePtr;
        if (name == nullptr || cachePtr == nullptr) {
            return -1;
        }
        for (int i = 0; i < cachePtr->numVars; i++) {
            Kiv_Obj *nameObj = cachePtr->varNames[i];
            // Slots without a name are temporaries, and no variable name may match them.
            if (nameObj == nullptr) {
                continue;
            }
            int length;
            const char *bytes = Kiv_GetStringFromObj(nameObj, &length);
            if (length == nameBytes && std::memcmp(bytes, name, static_cast<size_t>(length)) == 0) {
                return i;
            }
        }
        return -1;
    }

    if (name != nullptr) {
        for (CompiledLocal *localPtr = procPtr->firstLocalPtr; localPtr != nullptr;
                localPtr = localPtr->nextPtr) {
            // Temporaries are passed over by their flag. Without that test, an empty name would
            // match one, since temporaries are stored with length 0.
            if (!(localPtr->flags & VAR_TEMPORARY) && localPtr->nameLength == nameBytes
                    && std::memcmp(localPtr->name, name, static_cast<size_t>(nameBytes)) == 0) {
                return localPtr->frameIndex;
            }
        }
        if (!create) {
            return -1;
        }
    }

    // The name is stored at the end of the structure, so the size is the offset of that field plus
    // the bytes plus one for the zero. A 3-byte name takes offsetof + 4, and a temporary takes
    // offsetof + 1.
    size_t size = offsetof(CompiledLocal, name) + static_cast<size_t>(name != nullptr ? nameBytes : 0) + 1;
    auto *localPtr = static_cast<CompiledLocal *>(Kiv_Alloc(static_cast<unsigned>(size)));
    localPtr->nextPtr = nullptr;
    localPtr->nameLength = (name != nullptr) ? nameBytes : 0;
    // A new local takes the next free index and goes to the end of the list, so list order and
    // frame index agree. Existing indexes must not change, because code already emitted refers to
    // them by number.
    localPtr->frameIndex = procPtr->numCompiledLocals;
    localPtr->flags = (name != nullptr) ? 0 : VAR_TEMPORARY;
    localPtr->defValuePtr = nullptr;
    localPtr->resolveInfo = nullptr;
    if (name != nullptr) {
        std::memcpy(localPtr->name, name, static_cast<size_t>(nameBytes));
    }
    localPtr->name[localPtr->nameLength] = '\0';
    if (procPtr->firstLocalPtr == nullptr) {
        procPtr->firstLocalPtr = localPtr;
    } else {
        procPtr->lastLocalPtr->nextPtr = localPtr;
    }
    procPtr->lastLocalPtr = localPtr;
    return procPtr->numCompiledLocals++;
}


// ---------------------------------------------------------------------
// Words and substitutions
// ---------------------------------------------------------------------

extern "C" int KivWordKnownAtCompileTime(Kiv_Token *tokenPtr, Kiv_Obj *valuePtr) {
    if (tokenPtr->kind == KIV_TOKEN_SIMPLE_WORD) {
        if (valuePtr != nullptr) {
            Kiv_AppendToObj(valuePtr, tokenPtr[1].start, tokenPtr[1].size);
        }
        return 1;
    }
    if (tokenPtr->kind != KIV_TOKEN_WORD) {
        return 0;
    }
    // The text is gathered separately first, so that valuePtr is untouched if a later part turns
    // out not to be constant. For a$b the text part is collected, then the variable makes the
    // answer 0 and nothing is appended.
    std::string text;
    for (int i = 1; i <= tokenPtr->componentCount; i++) {
        Kiv_Token *partPtr = &tokenPtr[i];
        if (partPtr->kind == KIV_TOKEN_TEXT) {
            text.append(partPtr->start, static_cast<size_t>(partPtr->size));
        } else if (partPtr->kind == KIV_TOKEN_BS) {
            char buf[8];
            int n = KivParseBackslash(partPtr->start, partPtr->size, nullptr, buf);
            text.append(buf, static_cast<size_t>(n));
        } else {
            return 0;
        }
    }
    if (valuePtr != nullptr) {
        Kiv_AppendToObj(valuePtr, text.data(), static_cast<int>(text.size()));
    }
    return 1;
}

namespace {

void PushLiteralBytes(const char *bytes, size_t length, int flags, CompileEnv *envPtr) {
    KivEmitPush(KivRegisterLiteral(envPtr, const_cast<char *>(bytes), static_cast<int>(length), flags),
            envPtr);
}

// Joins the top numPieces words with concat1, in batches of at most 255.
void EmitConcat(int numPieces, CompileEnv *envPtr) {
    while (numPieces > 255) {
        KivEmitInstInt1(INST_CONCAT_1, 255, envPtr);
        // Each full batch replaces 255 values with one, a net loss of 254. For 600 pieces the
        // count goes 600, 346, 92, and a last concat of 92 leaves a single value. The batches take
        // the topmost pieces, so the text order is kept.
        numPieces -= 254;
    }
    // A single piece is already the finished word and needs no instruction.
    if (numPieces > 1) {
        KivEmitInstInt1(INST_CONCAT_1, numPieces, envPtr);
    }
}

}  // namespace

// Compiles the parts of one word into code that leaves exactly one value on the stack.
// Neighbouring text and backslash parts are merged in a buffer and become one literal; a
// substitution first flushes that buffer, so that pieces are pushed from left to right, and all
// pieces are joined at the end.
extern "C" void KivCompileTokens(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count,
        CompileEnv *envPtr) {
    std::string buffer;
    int numPieces = 0;
    bool onlyText = true;
    std::vector<int> clPositions;
    int line = envPtr->line;
    int *clNext = envPtr->clNext;
    Kiv_Obj *lastLiteral = nullptr;

    // Turns the collected text into one pushed literal. An empty buffer adds no piece, so the
    // piece count matches what is on the stack. The literal object is remembered for the
    // continuation positions entered below.
    auto flush = [&]() {
        if (!buffer.empty()) {
            int index = KivRegisterLiteral(envPtr, buffer.data(), static_cast<int>(buffer.size()), 0);
            lastLiteral = envPtr->literalArrayPtr[index].objPtr;
            KivEmitPush(index, envPtr);
            numPieces++;
            buffer.clear();
        }
    };

    for (int i = 0; i < count;) {
        Kiv_Token *partPtr = &tokenPtr[i];
        switch (partPtr->kind) {
        case KIV_TOKEN_TEXT:
            buffer.append(partPtr->start, static_cast<size_t>(partPtr->size));
            i++;
            break;
        case KIV_TOKEN_BS: {
            char buf[8];
            int n = KivParseBackslash(partPtr->start, partPtr->size, nullptr, buf);
            // A backslash before a newline hides a line break from the resulting text. Its
            // position in the buffer is noted before the replacement is appended, so that scripts
            // later compiled from this literal can still count their lines.
            if (partPtr->size >= 2 && partPtr->start[1] == '\n') {
                clPositions.push_back(static_cast<int>(buffer.size()));
            }
            buffer.append(buf, static_cast<size_t>(n));
            i++;
            break;
        }
        case KIV_TOKEN_COMMAND:
            flush();
            onlyText = false;
            // Line state is set just before the nested script, so its commands get the line on
            // which this part starts and not the line of the whole word.
            envPtr->line = line;
            envPtr->clNext = clNext;
            // The token covers the brackets too: for [foo] the size is 5, and the script passed on
            // starts one byte later and is 3 bytes long.
            KivCompileScript(interp, partPtr->start + 1, partPtr->size - 2, envPtr);
            numPieces++;
            i++;
            break;
        case KIV_TOKEN_VARIABLE:
            flush();
            onlyText = false;
            envPtr->line = line;
            KivCompileVarSubst(interp, partPtr, envPtr);
            numPieces++;
            // A variable token is followed by its components, such as the name and the parts of an
            // index. KivCompileVarSubst has handled them, so they are skipped here along with the
            // token itself.
            i += partPtr->componentCount + 1;
            break;
        default:
            Kiv_Panic("Unexpected token type in KivCompileTokens: %d; %.*s", partPtr->kind,
                    partPtr->size, partPtr->start);
        }
        line += CountNewlines(partPtr->start, partPtr->start + partPtr->size);
    }
    flush();

    // A word with no pieces still has to produce a value, because invocations count words and
    // expect one stack entry for each.
    if (numPieces == 0) {
        PushLiteralBytes("", 0, 0, envPtr);
    } else {
        EmitConcat(numPieces, envPtr);
    }
    // The noted positions are offsets into the buffer, so they fit the literal only if the buffer
    // was never flushed midway. One piece made purely of text guarantees that; with substitutions
    // the positions are not recorded.
    if (onlyText && !clPositions.empty() && numPieces == 1 && lastLiteral != nullptr) {
        KivContinuationsEnter(lastLiteral, static_cast<int>(clPositions.size()), clPositions.data());
    }
    envPtr->line = line;
    envPtr->clNext = clNext;
}

// Emits the load of a variable, using a frame slot if it has one and looking it up by name
// otherwise. Component 1 is the name; further components form an array index, which is compiled as
// a word of its own.
extern "C" void KivCompileVarSubst(Kiv_Interp *interp, Kiv_Token *tokenPtr, CompileEnv *envPtr) {
    const char *name = tokenPtr[1].start;
    int nameBytes = tokenPtr[1].size;
    bool isScalar = (tokenPtr->componentCount == 1);

    bool mayBeLocal = true;
    // A name containing :: refers to a namespace variable and cannot live in a frame slot. The
    // bound i + 1 < nameBytes keeps the pair test inside the name and covers names of 0 or 1 byte.
    for (int i = 0; i + 1 < nameBytes; i++) {
        if (name[i] == ':' && name[i + 1] == ':') {
            mayBeLocal = false;
            break;
        }
    }
    int localIndex = -1;
    if (mayBeLocal) {
        // A braced name like ${a(b)} is a scalar name that looks like an
        // element: use a slot of that name if there is one, make none.
        bool elementLike = isScalar && nameBytes > 0 && name[nameBytes - 1] == ')'
                && std::memchr(name, '(', static_cast<size_t>(nameBytes)) != nullptr;
        localIndex = KivFindCompiledLocal(name, nameBytes, elementLike ? 0 : 1, envPtr);
    }

    // The by-name loads find the name below the index on the stack, so the name has to be pushed
    // before the index is compiled. With a slot, the name is part of the instruction and only the
    // index goes on the stack.
    if (localIndex < 0) {
        PushLiteralBytes(name, static_cast<size_t>(nameBytes), 0, envPtr);
    }
    if (!isScalar) {
        KivCompileTokens(interp, tokenPtr + 2, tokenPtr->componentCount - 1, envPtr);
    }
    if (localIndex < 0) {
        // Slot numbers up to 255 fit the short instruction with a 1-byte operand; slot 256 is the
        // first to need the 4-byte form.
        KivEmitOpcode(isScalar ? INST_LOAD_STK : INST_LOAD_ARRAY_STK, envPtr);
    } else if (localIndex <= 255) {
        KivEmitInstInt1(isScalar ? INST_LOAD_SCALAR_1 : INST_LOAD_ARRAY_1, localIndex, envPtr);
    } else {
        KivEmitInstInt4(isScalar ? INST_LOAD_SCALAR_4 : INST_LOAD_ARRAY_4, localIndex, envPtr);
    }
}

// Compiles a word that is itself a script, such as a body. A single text token is known now and
// becomes inline code; in other cases the word's value is built at run time and evaluated from the
// stack. Both ways leave one result.
extern "C" void KivCompileCmdWord(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count,
        CompileEnv *envPtr) {
    if (count == 1 && tokenPtr->kind == KIV_TOKEN_TEXT) {
        KivCompileScript(interp, tokenPtr->start, tokenPtr->size, envPtr);
        return;
    }
    KivCompileTokens(interp, tokenPtr, count, envPtr);
    KivEmitOpcode(INST_EVAL_STK, envPtr);
}

extern "C" void KivCompileExprWords(Kiv_Interp *interp, Kiv_Token *tokenPtr, int numWords,
        CompileEnv *envPtr) {
    if (numWords == 1 && tokenPtr->kind == KIV_TOKEN_SIMPLE_WORD) {
        // One literal word: the expression is compiled inline, folded.
        // (Only a word whose text is the source itself: the commands in
        // the expression are located by their place in the source.)
        KivCompileExpr(interp, tokenPtr[1].start, tokenPtr[1].size, envPtr, 1);
        return;
    }
    Kiv_Token *wordPtr = tokenPtr;
    for (int i = 0; i < numWords; i++) {
        if (i > 0) {
            PushLiteralBytes(" ", 1, 0, envPtr);
        }
        KivCompileTokens(interp, wordPtr + 1, wordPtr->componentCount, envPtr);
        wordPtr += wordPtr->componentCount + 1;
    }
    // With n words there are n values and n - 1 spaces between them: 3 words give 5 pieces, which
    // is 2 * 3 - 1.
    if (numWords > 1) {
        EmitConcat(2 * numWords - 1, envPtr);
    }
    KivEmitOpcode(INST_EXPR_STK, envPtr);
}

// Compiles a command that does nothing with its arguments. Substitutions in them may still have
// side effects, so those words are evaluated and their values popped; literal words cannot have
// any and produce no code. One literal is pushed as the result, because a compile operation has to
// leave one value.
extern "C" int KivCompileNoOp(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    KIV_UNUSED(cmdPtr);
    Kiv_Token *tokenPtr = parsePtr->tokens;
    for (int i = 1; i < parsePtr->wordCount; i++) {
        // Stepping before the test skips word 0, the command name, on the first pass.
        tokenPtr += tokenPtr->componentCount + 1;
        if (tokenPtr->kind != KIV_TOKEN_SIMPLE_WORD) {
            KivCompileTokens(interp, tokenPtr + 1, tokenPtr->componentCount, envPtr);
            KivEmitOpcode(INST_POP, envPtr);
        }
    }
    PushLiteralBytes("", 0, 0, envPtr);
    return KIV_OK;
}

// Emits code that raises the error now held in the interpreter once execution gets there. The
// message and the return options become two literals for the syntax instruction, and the
// interpreter's result is then reset so that compiling itself does not look like a failure.
extern "C" void KivCompileSyntaxError(Kiv_Interp *interp, CompileEnv *envPtr) {
    Kiv_Obj *msg = Kiv_GetObjResult(interp);
    int numBytes;
    const char *bytes = Kiv_GetStringFromObj(msg, &numBytes);
    PushLiteralBytes(bytes, static_cast<size_t>(numBytes), 0, envPtr);

    Kiv_Obj *options = Kiv_GetReturnOptions(interp, KIV_ERROR);
    Kiv_IncrRefCount(options);
    // The dictionary is about to be edited, which must not show through to other holders. A shared
    // one is duplicated, and the reference held here moves from the original to the copy.
    if (Kiv_IsShared(options)) {
        Kiv_Obj *copyPtr = Kiv_DuplicateObj(options);
        Kiv_IncrRefCount(copyPtr);
        Kiv_DecrRefCount(options);
        options = copyPtr;
    }
    // The error stack is made when the error is raised.  (An error code
    // "NONE" lets the syntax instruction keep one already set then, as
    // direct evaluation does.)
    Kiv_Obj *keyPtr = Kiv_NewStringObj("-errorstack", -1);
    Kiv_IncrRefCount(keyPtr);
    Kiv_DictObjRemove(nullptr, options, keyPtr);
    Kiv_DecrRefCount(keyPtr);
    const char *optBytes = Kiv_GetStringFromObj(options, &numBytes);
    PushLiteralBytes(optBytes, static_cast<size_t>(numBytes), 0, envPtr);
    Kiv_DecrRefCount(options);

    KivEmitInstInt4(INST_SYNTAX, KIV_ERROR, envPtr);
    // The instruction has two 4-byte operands, the return code and then a level of 0.
    // KivEmitInstInt4 writes the opcode with the first, so the second must follow directly.
    KivEmitInt4(0, envPtr);
    // The error is the code's to raise: nothing of it goes to the error
    // variables now.
    envPtr->iPtr->interpFlags &= ~KIV_INTERP_ERR_LEGACY_COPY;
    Kiv_ResetResult(interp);
}

// ---------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------

namespace {

// Marks the open ranges whose first expansion is the one about to start.
void NoteExpansionStart(CompileEnv *envPtr) {
    // A range still open has numCodeBytes of -1. It qualifies if no expansion has begun since it
    // was created, meaning its saved count equals the current one. This has to run before
    // expandCount is raised. KivCleanupStackForBreakContinue later uses the depth stored here as
    // the level to which dropping the expansion returns the stack.
    for (int i = 0; i < envPtr->exceptArrayNext; i++) {
        if (envPtr->exceptArrayPtr[i].numCodeBytes == -1
                && envPtr->exceptAuxArrayPtr[i].expandTarget == envPtr->expandCount) {
            envPtr->exceptAuxArrayPtr[i].expandTargetDepth = envPtr->currStackDepth;
        }
    }
}

// Pushes the words of a command and invokes it.  cmdName (may be null) is
// the known text of the first word, registered as a command-name literal
// that caches cmdPtr.  lines/clNexts (may be null) give each word's line.
void CompileInvocation(Kiv_Interp *interp, Kiv_Token *tokenPtr, const char *cmdName,
        int cmdNameBytes, Command *cmdPtr, int numWords, const int *lines, int *const *clNexts,
        CompileEnv *envPtr) {
    // An expanded word yields a number of values known only at run time. One such word anywhere
    // changes the whole invocation, and the marker instruction has to come before the first word,
    // so the words are scanned in advance.
    bool expand = false;
    Kiv_Token *wordPtr = tokenPtr;
    for (int i = 0; i < numWords; i++, wordPtr += wordPtr->componentCount + 1) {
        if (wordPtr->kind == KIV_TOKEN_EXPAND_WORD) {
            expand = true;
            break;
        }
    }
    // The depth without any word of this command, needed after an expanded call to work out the
    // true depth again.
    int depthBefore = envPtr->currStackDepth;
    if (expand) {
        NoteExpansionStart(envPtr);
        KivEmitOpcode(INST_EXPAND_START, envPtr);
        envPtr->expandCount++;
    }

    wordPtr = tokenPtr;
    for (int i = 0; i < numWords; i++, wordPtr += wordPtr->componentCount + 1) {
        if (lines != nullptr) {
            envPtr->line = lines[i];
            envPtr->clNext = clNexts[i];
        }
        // The first word may contain backslash sequences and still be known, so the resolved text
        // is pushed in place of the token's raw source.
        if (i == 0 && cmdName != nullptr) {
            int index = KivRegisterLiteral(envPtr, const_cast<char *>(cmdName), cmdNameBytes,
                    LITERAL_CMD_NAME);
            if (cmdPtr != nullptr) {
                KivSetCmdNameObj(interp, envPtr->literalArrayPtr[index].objPtr, cmdPtr);
            }
            KivEmitPush(index, envPtr);
        } else if (wordPtr->kind == KIV_TOKEN_SIMPLE_WORD) {
            PushLiteralBytes(wordPtr[1].start, static_cast<size_t>(wordPtr[1].size), 0, envPtr);
        } else {
            KivCompileTokens(interp, wordPtr + 1, wordPtr->componentCount, envPtr);
        }
        if (wordPtr->kind == KIV_TOKEN_EXPAND_WORD) {
            // The operand is the compile-time depth with the expanded word on top.
            KivEmitInstInt4(INST_EXPAND_STK_TOP, envPtr->currStackDepth, envPtr);
        }
    }

    if (expand) {
        KivEmitOpcode(INST_INVOKE_EXPANDED, envPtr);
        envPtr->expandCount--;
        // The recorded depth counts each expanded word as one value, which need not match what the
        // call consumes. The net effect is one result on top of the earlier depth, so the
        // difference is applied directly: with 2 values before the command, the depth is set to 3.
        KivAdjustStackDepth(depthBefore + 1 - envPtr->currStackDepth, envPtr);
    } else if (numWords <= 255) {
        KivEmitInstInt1(INST_INVOKE_STK_1, numWords, envPtr);
    } else {
        KivEmitInstInt4(INST_INVOKE_STK_4, numWords, envPtr);
    }
}

// Tries the command's compile operation, guarded by a startCommand that
// lets the engine notice a stale inline form.  False when it declined.
bool CompileCmdCompileProc(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    // The startCommand instruction holds its opcode, a 4-byte distance at byte 1 and a 4-byte
    // command count at byte 5. A separate one is emitted if other code came last. If the last
    // instruction is already a startCommand, this command begins at the same place and is added to
    // that one's count. At offset 0, or in any other state, no guard is made.
    int savedAtCmdStart = envPtr->atCmdStart;
    int codeOffset = KivCurrCodeOffset(envPtr);
    int startOffset = -1;
    bool shared = false;

    if (codeOffset > 0 && savedAtCmdStart == KIV_CMD_START_OTHER) {
        startOffset = codeOffset;
        KivEmitInstInt4(INST_START_COMMAND, 0, envPtr);
        KivEmitInt4(1, envPtr);
    } else if (codeOffset > 0 && savedAtCmdStart == KIV_CMD_START_LAST) {
        // The instruction to share ends exactly at the current offset, so its start is found by
        // going back over its length.
        startOffset = codeOffset - instructionTable[INST_START_COMMAND].numBytes;
        shared = true;
    }

    if (KivAttemptCompileProc(interp, parsePtr, 1, cmdPtr, envPtr) == KIV_OK) {
        if (startOffset >= 0) {
            // The address is worked out only now, because compiling the command may have moved the
            // code buffer.
            unsigned char *startPc = envPtr->codeStart + startOffset;
            if (shared) {
                KivStoreInt4AtPtr(KivGetInt4AtPtr(startPc + 5) + 1, startPc + 5);
            } else {
                // The distance runs from the startCommand itself to the end of the inline code, so
                // the engine can pass over all of it. A shared instruction gets its distance from
                // the outer command that emitted it, once that command is complete.
                KivStoreInt4AtPtr(KivCurrCodeOffset(envPtr) - startOffset, startPc + 1);
            }
        }
        return true;
    }

    // KivAttemptCompileProc has already gone back to the state it found, which includes the new
    // startCommand. That instruction is removed here as well, so the generic invocation starts at
    // the original offset. A shared one belongs to an outer command and stays.
    if (startOffset >= 0 && !shared) {
        envPtr->codeNext = envPtr->codeStart + startOffset;
    }
    envPtr->atCmdStart = savedAtCmdStart;
    return false;
}

// The command the first word names now, when it may be compiled inline.
Command *InlineCandidate(Kiv_Interp *interp, Kiv_Parse *parsePtr, const char *name) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->interpFlags & KIV_INTERP_DONT_COMPILE_CMDS_INLINE) {
        return nullptr;
    }
    // Resolving must not consume a one-shot lookup namespace meant for the
    // command about to run.
    Namespace *savedLookupNs = iPtr->nextLookupNs;
    iPtr->nextLookupNs = nullptr;
    auto *cmdPtr = reinterpret_cast<Command *>(Kiv_FindCommand(interp, name, nullptr, 0));
    iPtr->nextLookupNs = savedLookupNs;
    if (cmdPtr == nullptr || cmdPtr->compileProc == nullptr
            || (cmdPtr->ns->nsFlags & NS_SUPPRESS_COMPILATION)
            || (cmdPtr->flags & CMD_HAS_EXEC_TRACES)) {
        return nullptr;
    }
    // Expanded words make the argument count unknown at compile time, so only commands flagged as
    // able to handle that are offered a parse containing one.
    if (!(cmdPtr->flags & CMD_COMPILES_EXPANDED)) {
        Kiv_Token *tokenPtr = parsePtr->tokens;
        for (int i = 0; i < parsePtr->wordCount; i++, tokenPtr += tokenPtr->componentCount + 1) {
            if (tokenPtr->kind == KIV_TOKEN_EXPAND_WORD) {
                return nullptr;
            }
        }
    }
    return cmdPtr;
}

// The command found now for the name, without consuming a one-shot lookup
// namespace.
Command *FindCommandNow(Kiv_Interp *interp, const char *name) {
    Interp *iPtr = KivInterp(interp);
    Namespace *savedLookupNs = iPtr->nextLookupNs;
    iPtr->nextLookupNs = nullptr;
    auto *cmdPtr = reinterpret_cast<Command *>(Kiv_FindCommand(interp, name, nullptr, 0));
    iPtr->nextLookupNs = savedLookupNs;
    return cmdPtr;
}

// Compiles one parsed command: it opens a command-map entry, records the line of each word, tries
// the inline form, falls back to a generic invocation, discards the result and closes the entry.
// KivCompileScript later takes back the discard of the last command. The line state is restored at
// the end, since the caller advances it over the whole command itself.
void CompileCommandTokens(Kiv_Interp *interp, Kiv_Parse *parsePtr, CompileEnv *envPtr) {
    int numWords = parsePtr->wordCount;
    // Kept because nested commands add entries of their own before this one can be closed.
    int cmdIdx = envPtr->numCommands;
    int startCodeOffset = KivCurrCodeOffset(envPtr);
    auto srcOffset = static_cast<int>(parsePtr->commandStart - envPtr->source);
    int savedLine = envPtr->line;
    int *savedClNext = envPtr->clNext;

    EnterCmdStartData(envPtr, cmdIdx, srcOffset, startCodeOffset);

    // The line of every word (and the continuation-line position there).
    auto *lines = static_cast<int *>(Kiv_Alloc(static_cast<unsigned>(sizeof(int) * static_cast<size_t>(numWords))));
    int *clNextStatic[20];
    int **clNexts = clNextStatic;
    if (numWords > 20) {
        clNexts = static_cast<int **>(Kiv_Alloc(static_cast<unsigned>(sizeof(int *) * static_cast<size_t>(numWords))));
    }
    {
        const char *wordStart = parsePtr->commandStart;
        Kiv_Token *tokenPtr = parsePtr->tokens;
        for (int i = 0; i < numWords; i++, tokenPtr += tokenPtr->componentCount + 1) {
            envPtr->line += CountNewlines(wordStart, tokenPtr->start);
            AdvanceContinuations(envPtr, static_cast<int>(tokenPtr->start - envPtr->source));
            wordStart = tokenPtr->start;
            lines[i] = envPtr->line;
            clNexts[i] = envPtr->clNext;
        }
    }
    // The record now owns the lines array, which is why it is not freed below. The entry is added
    // before any compile attempt, so a rolled-back attempt trims only entries of nested commands
    // and keeps this one.
    int eclIndex = AddWordLines(envPtr->extCmdMapPtr, srcOffset, numWords, lines);

    // A first word known now may name a command to compile inline.
    Kiv_Obj *nameObj = Kiv_NewObj();
    Kiv_IncrRefCount(nameObj);
    bool known = KivWordKnownAtCompileTime(parsePtr->tokens, nameObj) != 0;
    Command *cmdPtr = nullptr;
    bool compiled = false;
    // A first word with substitutions leaves cmdPtr null and the name unset; the command is then
    // looked up when the code runs.
    if (known) {
        const char *name = Kiv_GetString(nameObj);
        Command *inlinePtr = InlineCandidate(interp, parsePtr, name);
        if (inlinePtr != nullptr) {
            envPtr->line = lines[0];
            envPtr->clNext = clNexts[0];
            compiled = CompileCmdCompileProc(interp, parsePtr, inlinePtr, envPtr);
        }
        if (!compiled) {
            // The command found for inlining is reused if its compile operation declined;
            // otherwise the name is looked up without the inline conditions. A null result is
            // allowed and only means that the literal starts without a cached command.
            cmdPtr = (inlinePtr != nullptr) ? inlinePtr : FindCommandNow(interp, name);
        }
    }
    if (!compiled) {
        int nameBytes = 0;
        const char *name = known ? Kiv_GetStringFromObj(nameObj, &nameBytes) : nullptr;
        CompileInvocation(interp, parsePtr->tokens, name, nameBytes, cmdPtr, numWords,
                envPtr->extCmdMapPtr->loc[eclIndex].line, clNexts, envPtr);
    }
    Kiv_DecrRefCount(nameObj);

    // Both forms leave one result, which is dropped so that the next command starts at the same
    // stack depth.
    KivEmitOpcode(INST_POP, envPtr);
    int numSrcBytes = parsePtr->commandSize;
    // commandSize includes the terminator if there is one. For a command of 7 bytes followed by a
    // semicolon the size is 8 and termPtr is at start + 7, so the recorded length becomes 7.
    if (parsePtr->termPtr == parsePtr->commandStart + numSrcBytes - 1) {
        numSrcBytes--;
    }
    EnterCmdExtentData(envPtr, cmdIdx, numSrcBytes, KivCurrCodeOffset(envPtr) - startCodeOffset);

    envPtr->line = savedLine;
    envPtr->clNext = savedClNext;
    // Only literal words keep their line.
    ECL *eclPtr = &envPtr->extCmdMapPtr->loc[eclIndex];
    Kiv_Token *tokenPtr = parsePtr->tokens;
    for (int i = 0; i < numWords; i++, tokenPtr += tokenPtr->componentCount + 1) {
        if (tokenPtr->kind != KIV_TOKEN_SIMPLE_WORD) {
            // The line of a computed word would not be the line of its text, so it is marked
            // unknown. KivInitCompileEnv takes a negative line as no start line. This is done
            // last, because the invocation above still read the real lines from the same array.
            eclPtr->line[i] = -1;
        }
    }
    if (clNexts != clNextStatic) {
        Kiv_Free(clNexts);
    }
}

}  // namespace

// Lets a compile operation emit an ordinary call. With no line arrays passed on, the words are
// compiled at whatever line the environment holds. A null cmdObj means the first word is compiled
// like the others, with no command cached for it.
extern "C" void KivCompileInvocation(Kiv_Interp *interp, Kiv_Token *tokenPtr, Kiv_Obj *cmdObj,
        int numWords, CompileEnv *envPtr) {
    const char *name = nullptr;
    int nameBytes = 0;
    Command *cmdPtr = nullptr;
    if (cmdObj != nullptr) {
        name = Kiv_GetStringFromObj(cmdObj, &nameBytes);
        cmdPtr = FindCommandNow(interp, name);
    }
    CompileInvocation(interp, tokenPtr, name, nameBytes, cmdPtr, numWords, nullptr, nullptr, envPtr);
}

// Runs a command's compile operation as a trial: on any code other than KIV_OK the environment is
// taken back to where it stood, so the caller can emit another form. Literals and compiled locals
// made during the trial are not undone. The parse is restored in both cases.
extern "C" int KivAttemptCompileProc(Kiv_Interp *interp, Kiv_Parse *parsePtr, int depth,
        Command *cmdPtr, CompileEnv *envPtr) {
    if (cmdPtr->compileProc == nullptr) {
        return KIV_ERROR;
    }
    int savedCodeOffset = KivCurrCodeOffset(envPtr);
    int savedStackDepth = envPtr->currStackDepth;
    int savedNumCommands = envPtr->numCommands;
    int savedExceptNext = envPtr->exceptArrayNext;
    int savedExceptDepth = envPtr->exceptDepth;
    int savedAuxNext = envPtr->auxDataArrayNext;
    int savedExpandCount = envPtr->expandCount;
    int savedAtCmdStart = envPtr->atCmdStart;
    int savedLine = envPtr->line;
    int *savedClNext = envPtr->clNext;
    int savedNuloc = envPtr->extCmdMapPtr->nuloc;

    Kiv_Token *savedTokens = parsePtr->tokens;
    int savedWordCount = parsePtr->wordCount;
    int savedTokenCount = parsePtr->tokenCount;
    // With depth above 1 the leading words are hidden, so that the operation sees its own name as
    // word 0. A depth of 3 skips two words with all their components. Only the view is shifted;
    // the tokens themselves are not moved.
    for (int i = 1; i < depth; i++) {
        int skip = parsePtr->tokens->componentCount + 1;
        parsePtr->tokens += skip;
        parsePtr->tokenCount -= skip;
        parsePtr->wordCount--;
    }

    int code = cmdPtr->compileProc(interp, parsePtr, cmdPtr, envPtr);

    parsePtr->tokens = savedTokens;
    parsePtr->wordCount = savedWordCount;
    parsePtr->tokenCount = savedTokenCount;

    // Entries past the saved counts are dropped and any memory they hold is freed. Moving codeNext
    // back is enough for the code, and the buffer keeps any growth, so the code start is read
    // afresh.
    if (code != KIV_OK) {
        envPtr->codeNext = envPtr->codeStart + savedCodeOffset;
        envPtr->currStackDepth = savedStackDepth;
        envPtr->numCommands = savedNumCommands;
        FreeExceptAuxFrom(envPtr, savedExceptNext);
        envPtr->exceptDepth = savedExceptDepth;
        FreeAuxDataFrom(envPtr, savedAuxNext);
        envPtr->expandCount = savedExpandCount;
        envPtr->atCmdStart = savedAtCmdStart;
        envPtr->line = savedLine;
        envPtr->clNext = savedClNext;
        TrimExtCmdLoc(envPtr->extCmdMapPtr, savedNuloc);
    }
    return code;
}

// Compiles a whole script so that its code leaves one value, the result of the last command. A
// negative numBytes means the script ends with a zero byte. It is also called for nested scripts,
// whose code goes into the same environment right after what is already there.
extern "C" void KivCompileScript(Kiv_Interp *interp, const char *script, int numBytes,
        CompileEnv *envPtr) {
    if (envPtr->iPtr == nullptr) {
        Kiv_Panic("KivCompileScript() called on uninitialized CompileEnv");
    }
    if (numBytes < 0) {
        numBytes = static_cast<int>(std::strlen(script));
    }
    auto *parsePtr = static_cast<Kiv_Parse *>(KivStackAlloc(interp, sizeof(Kiv_Parse)));
    int numCompiled = 0;
    int lastPopOffset = -1;
    int lastCmdIdx = -1;
    bool syntaxError = false;
    const char *p = script;
    int bytesLeft = numBytes;

    while (bytesLeft > 0) {
        if (Kiv_ParseCommand(interp, p, bytesLeft, 0, parsePtr) != KIV_OK) {
            // Earlier commands run; the error is raised when this point is
            // reached.
            const char *end = script + numBytes;
            // termPtr marks where parsing stopped, and that character belongs to the reported
            // text. At the end of the script there is none, so the end is capped.
            const char *errEnd = parsePtr->termPtr + 1;
            if (errEnd > end) {
                errEnd = end;
            }
            // The error information is made as direct evaluation makes it,
            // into the code's return options only: the interpreter's error
            // state and line are as before once the code is built.
            Interp *iPtr = envPtr->iPtr;
            int savedErrorLine = iPtr->errorLine;
            Kiv_Obj *msgPtr = Kiv_GetObjResult(interp);
            // Own references keep the message and the error code alive while the interpreter is
            // reset; both are then put back, so that the logging below starts from a fresh error
            // state.
            Kiv_IncrRefCount(msgPtr);
            Kiv_Obj *parseCodePtr = iPtr->errorCode;
            if (parseCodePtr != nullptr) {
                Kiv_IncrRefCount(parseCodePtr);
            }
            Kiv_ResetResult(interp);
            Kiv_SetObjResult(interp, msgPtr);
            Kiv_DecrRefCount(msgPtr);
            if (parseCodePtr != nullptr) {
                Kiv_SetObjErrorCode(interp, parseCodePtr);
                Kiv_DecrRefCount(parseCodePtr);
            }
            Kiv_LogCommandInfo(interp, script, parsePtr->commandStart,
                    static_cast<int>(errEnd - parsePtr->commandStart));
            // The raise is mapped to the faulty text, so that the commands
            // around it know which of their words it came from.
            int errCmdIdx = envPtr->numCommands;
            int errCodeOffset = KivCurrCodeOffset(envPtr);
            EnterCmdStartData(envPtr, errCmdIdx,
                    static_cast<int>(parsePtr->commandStart - envPtr->source), errCodeOffset);
            KivCompileSyntaxError(interp, envPtr);
            EnterCmdExtentData(envPtr, errCmdIdx, static_cast<int>(errEnd - parsePtr->commandStart),
                    KivCurrCodeOffset(envPtr) - errCodeOffset);
            iPtr->errorLine = savedErrorLine;
            syntaxError = true;
            break;
        }
        // Blank space and comments before the command can hold newlines too, so the line is first
        // brought to the command's start. After the command, the lines up to the next parse
        // position are added.
        envPtr->line += CountNewlines(p, parsePtr->commandStart);
        AdvanceContinuations(envPtr, static_cast<int>(parsePtr->commandStart - envPtr->source));
        if (parsePtr->wordCount > 0) {
            lastCmdIdx = envPtr->numCommands;
            CompileCommandTokens(interp, parsePtr, envPtr);
            // A pop is a single byte, so the one just emitted lies directly before the current
            // offset.
            lastPopOffset = KivCurrCodeOffset(envPtr) - 1;
            numCompiled++;
        } else if (parsePtr->termPtr > parsePtr->commandStart) {
            // Literal words that all expanded to nothing when parsed
            // ("{*}{}"): a command with an empty result.
            lastCmdIdx = envPtr->numCommands;
            int codeOffset = KivCurrCodeOffset(envPtr);
            EnterCmdStartData(envPtr, lastCmdIdx,
                    static_cast<int>(parsePtr->commandStart - envPtr->source), codeOffset);
            PushLiteralBytes("", 0, 0, envPtr);
            KivEmitOpcode(INST_POP, envPtr);
            EnterCmdExtentData(envPtr, lastCmdIdx,
                    static_cast<int>(parsePtr->termPtr - parsePtr->commandStart),
                    KivCurrCodeOffset(envPtr) - codeOffset);
            lastPopOffset = KivCurrCodeOffset(envPtr) - 1;
            numCompiled++;
        }
        const char *next = parsePtr->commandStart + parsePtr->commandSize;
        bytesLeft -= static_cast<int>(next - p);
        envPtr->line += CountNewlines(parsePtr->commandStart, next);
        p = next;
        Kiv_FreeParse(parsePtr);
    }

    if (!syntaxError) {
        if (numCompiled == 0) {
            // A script with no commands still owes its caller a value.
            PushLiteralBytes("", 0, 0, envPtr);
        } else if (lastPopOffset == KivCurrCodeOffset(envPtr) - 1
                && envPtr->codeStart[lastPopOffset] == INST_POP) {
            // The last command's result is the script's.
            envPtr->codeNext--;
            envPtr->cmdMapPtr[lastCmdIdx].numCodeBytes--;
            envPtr->currStackDepth++;
            // The state describes the last instruction, and that has just changed. Marking it as
            // other code prevents the next command from sharing a startCommand that is not
            // directly in front of it; the state that forbids such instructions is kept.
            if (envPtr->atCmdStart != KIV_CMD_START_NEVER) {
                envPtr->atCmdStart = KIV_CMD_START_OTHER;
            }
        }
    }
    KivStackFree(interp, parsePtr);
}

// ---------------------------------------------------------------------
// Exception ranges and jumps
// ---------------------------------------------------------------------

extern "C" int KivCreateExceptRange(ExceptionRangeType type, CompileEnv *envPtr) {
    if (envPtr->exceptArrayNext >= envPtr->exceptArrayEnd) {
        // The two arrays run in parallel but share one capacity and one heap flag, and GrowArray
        // updates both of those. Each call therefore works on copies of the old values. Passing
        // the real fields would make the second call double the capacity again and reallocate
        // storage that is still inline.
        int end = envPtr->exceptArrayEnd;
        int malloced = envPtr->mallocedExceptArray;
        GrowArray(&envPtr->exceptArrayPtr, envPtr->exceptArrayNext, &end, &malloced, 1);
        end = envPtr->exceptArrayEnd;
        malloced = envPtr->mallocedExceptArray;
        GrowArray(&envPtr->exceptAuxArrayPtr, envPtr->exceptArrayNext, &end, &malloced, 1);
        envPtr->exceptArrayEnd = end;
        envPtr->mallocedExceptArray = 1;
    }
    int index = envPtr->exceptArrayNext++;
    ExceptionRange *rangePtr = &envPtr->exceptArrayPtr[index];
    rangePtr->type = type;
    rangePtr->nestingLevel = envPtr->exceptDepth;
    rangePtr->codeOffset = -1;
    rangePtr->numCodeBytes = -1;
    rangePtr->breakOffset = -1;
    rangePtr->continueOffset = -1;
    rangePtr->catchOffset = -1;
    rangePtr->stackDepth = envPtr->currStackDepth;
    ExceptionAux *auxPtr = &envPtr->exceptAuxArrayPtr[index];
    auxPtr->supportsContinue = 1;
    auxPtr->stackDepth = envPtr->currStackDepth;
    auxPtr->expandTarget = envPtr->expandCount;
    auxPtr->expandTargetDepth = -1;
    auxPtr->numBreakTargets = 0;
    auxPtr->allocBreakTargets = 0;
    auxPtr->breakTargets = nullptr;
    auxPtr->numContinueTargets = 0;
    auxPtr->allocContinueTargets = 0;
    auxPtr->continueTargets = nullptr;
    return index;
}

// Finds the range covering the next instruction to be emitted. Ranges are searched from the
// newest, because an inner one is created after the one around it. Returns null if there is none,
// and then leaves the auxiliary pointer unset. Both results point into arrays that move when
// another range is created.
extern "C" ExceptionRange *KivGetInnermostExceptionRange(CompileEnv *envPtr, int returnCode,
        ExceptionAux **auxPtrPtr) {
    int offset = KivCurrCodeOffset(envPtr);
    for (int i = envPtr->exceptArrayNext - 1; i >= 0; i--) {
        ExceptionRange *rangePtr = &envPtr->exceptArrayPtr[i];
        if (rangePtr->codeOffset < 0 || offset < rangePtr->codeOffset) {
            continue;
        }
        // A length of -1 means the range is still open and covers everything from its start. A
        // closed one starting at 10 with 20 bytes covers offsets 10 to 29.
        if (rangePtr->numCodeBytes != -1 && offset >= rangePtr->codeOffset + rangePtr->numCodeBytes) {
            continue;
        }
        // A continue passes over ranges that cannot handle it and looks further out.
        if (returnCode == KIV_CONTINUE && !envPtr->exceptAuxArrayPtr[i].supportsContinue) {
            continue;
        }
        if (auxPtrPtr != nullptr) {
            *auxPtrPtr = &envPtr->exceptAuxArrayPtr[i];
        }
        return rangePtr;
    }
    return nullptr;
}

namespace {

// Appends one code offset to a list that starts out null and grows 4, 8, 16. Offsets are stored
// rather than addresses, because the code buffer may move before they are patched.
void AddFixup(unsigned int **arrayPtr, int *numPtr, int *allocPtr, unsigned int offset) {
    if (*numPtr >= *allocPtr) {
        int newAlloc = (*allocPtr == 0) ? 4 : *allocPtr * 2;
        *arrayPtr = static_cast<unsigned int *>(Kiv_Realloc(*arrayPtr,
                static_cast<unsigned>(sizeof(unsigned int) * static_cast<size_t>(newAlloc))));
        *allocPtr = newAlloc;
    }
    (*arrayPtr)[(*numPtr)++] = offset;
}

ExceptionRange *RangeOfAux(CompileEnv *envPtr, ExceptionAux *auxPtr) {
    // The two exception arrays use the same index for the same range, so the position in one gives
    // the entry in the other. The pointer must lie in the current auxiliary array.
    return &envPtr->exceptArrayPtr[auxPtr - envPtr->exceptAuxArrayPtr];
}

}  // namespace

namespace {

// Records a pending break or continue jump of a loop range and emits it.
void AddLoopFixup(CompileEnv *envPtr, ExceptionAux *auxPtr, bool isBreak) {
    if (RangeOfAux(envPtr, auxPtr)->type != LOOP_EXCEPTION_RANGE) {
        Kiv_Panic(isBreak ? "trying to add 'break' fixup to full exception range"
                : "trying to add 'continue' fixup to full exception range");
    }
    // The offset is read before the jump is emitted and so names its opcode byte. The operand of 0
    // is a placeholder until KivFinalizeLoopExceptionRange fills it in.
    auto offset = static_cast<unsigned>(KivCurrCodeOffset(envPtr));
    if (isBreak) {
        AddFixup(&auxPtr->breakTargets, &auxPtr->numBreakTargets, &auxPtr->allocBreakTargets, offset);
    } else {
        AddFixup(&auxPtr->continueTargets, &auxPtr->numContinueTargets,
                &auxPtr->allocContinueTargets, offset);
    }
    KivEmitInstInt4(INST_JUMP_4, 0, envPtr);
}

}  // namespace

extern "C" void KivAddLoopBreakFixup(CompileEnv *envPtr, ExceptionAux *auxPtr) {
    AddLoopFixup(envPtr, auxPtr, true);
}

extern "C" void KivAddLoopContinueFixup(CompileEnv *envPtr, ExceptionAux *auxPtr) {
    AddLoopFixup(envPtr, auxPtr, false);
}

// Emits the code that brings the stack back to the level of the range before a break or continue
// jumps there. If the range was opened at depth 3, an expansion began at depth 5 and a break comes
// inside it, one drop returns to 5 and two pops return to 3.
extern "C" void KivCleanupStackForBreakContinue(CompileEnv *envPtr, ExceptionAux *auxPtr) {
    int savedStackDepth = envPtr->currStackDepth;
    int toDrop = envPtr->expandCount - auxPtr->expandTarget;
    if (toDrop > 0) {
        for (int i = 0; i < toDrop; i++) {
            KivEmitOpcode(INST_EXPAND_DROP, envPtr);
        }
        // A drop removes however many values the expansion gathered, so the depth is set from the
        // level noted by NoteExpansionStart and not counted down.
        KivAdjustStackDepth(auxPtr->expandTargetDepth - envPtr->currStackDepth, envPtr);
    }
    int toPop = envPtr->currStackDepth - auxPtr->stackDepth;
    for (int i = 0; i < toPop; i++) {
        KivEmitOpcode(INST_POP, envPtr);
    }
    // These pops run only on the path that jumps away. Code emitted next is compiled for the path
    // on which they did not happen, so the earlier depth is put back.
    envPtr->currStackDepth = savedStackDepth;
}

// Patches the pending jumps of a loop once its targets are known, then releases the lists. The
// break offset has to be set beforehand, and the continue offset too if the loop has one.
extern "C" void KivFinalizeLoopExceptionRange(CompileEnv *envPtr, int range) {
    ExceptionRange *rangePtr = &envPtr->exceptArrayPtr[range];
    ExceptionAux *auxPtr = &envPtr->exceptAuxArrayPtr[range];
    if (rangePtr->type != LOOP_EXCEPTION_RANGE) {
        Kiv_Panic("trying to finalize a loop exception range");
    }
    for (int i = 0; i < auxPtr->numBreakTargets; i++) {
        unsigned char *site = envPtr->codeStart + auxPtr->breakTargets[i];
        // Distances are relative to the jump's own opcode. A jump at 40 with the break target at
        // 100 gets 60, stored in the four bytes from 41.
        KivStoreInt4AtPtr(rangePtr->breakOffset - static_cast<int>(auxPtr->breakTargets[i]), site + 1);
    }
    for (int i = 0; i < auxPtr->numContinueTargets; i++) {
        unsigned char *site = envPtr->codeStart + auxPtr->continueTargets[i];
        if (rangePtr->continueOffset == -1) {
            // No continue target here: raise it for an enclosing handler.
            site[0] = INST_CONTINUE;
            // The replacement must fill the same 5 bytes as the jump, so that no later offset
            // changes; the one-byte continue is padded with four no-ops.
            for (int k = 1; k <= 4; k++) {
                site[k] = INST_NOP;
            }
        } else {
            KivStoreInt4AtPtr(rangePtr->continueOffset - static_cast<int>(auxPtr->continueTargets[i]),
                    site + 1);
        }
    }
    Kiv_Free(auxPtr->breakTargets);
    Kiv_Free(auxPtr->continueTargets);
    auxPtr->breakTargets = nullptr;
    auxPtr->continueTargets = nullptr;
    auxPtr->numBreakTargets = 0;
    auxPtr->numContinueTargets = 0;
    auxPtr->allocBreakTargets = 0;
    auxPtr->allocContinueTargets = 0;
}

// Emits the 2-byte form of a jump whose target is not known yet and notes where it is. The command
// and range counts are noted too: entries from those indexes on belong to code after the jump and
// have to move if it is widened.
extern "C" void KivEmitForwardJump(CompileEnv *envPtr, JumpType jumpType, JumpFixup *jumpFixupPtr) {
    jumpFixupPtr->jumpType = jumpType;
    jumpFixupPtr->codeOffset = static_cast<unsigned>(KivCurrCodeOffset(envPtr));
    jumpFixupPtr->cmdIndex = envPtr->numCommands;
    jumpFixupPtr->exceptIndex = envPtr->exceptArrayNext;
    switch (jumpType) {
    case KIV_UNCONDITIONAL_JUMP:
        KivEmitInstInt1(INST_JUMP_1, 0, envPtr);
        break;
    case KIV_TRUE_JUMP:
        KivEmitInstInt1(INST_JUMP_TRUE_1, 0, envPtr);
        break;
    default:
        KivEmitInstInt1(INST_JUMP_FALSE_1, 0, envPtr);
        break;
    }
}

// Sets the distance of a jump made by KivEmitForwardJump, widening it if the distance exceeds the
// threshold. Returns 1 if the code moved, and the caller must then add 3 to any offset it holds
// beyond the jump. Jumps already patched to cross this place are not adjusted, so inner jumps have
// to be settled before outer ones.
extern "C" int KivFixupForwardJump(CompileEnv *envPtr, JumpFixup *jumpFixupPtr, int jumpDist,
        int distThreshold) {
    unsigned int jumpOffset = jumpFixupPtr->codeOffset;
    if (jumpDist <= distThreshold) {
        KivStoreInt1AtPtr(jumpDist, envPtr->codeStart + jumpOffset + 1);
        return 0;
    }

    // Widen to the 4-byte form: everything after the jump moves 3 up.
    if (envPtr->codeNext + 3 > envPtr->codeEnd) {
        KivExpandCodeArray(envPtr);
    }
    // Computed after the possible growth, which can replace the buffer.
    unsigned char *jumpPc = envPtr->codeStart + jumpOffset;
    std::memmove(jumpPc + 5, jumpPc + 2, static_cast<size_t>(envPtr->codeNext - (jumpPc + 2)));
    envPtr->codeNext += 3;
    // The target lies behind the jump and has moved with the rest. With a threshold of 127, a jump
    // at 20 with distance 130 gets the operand 133, and the code that began at 22 now begins at
    // 25.
    jumpDist += 3;
    switch (jumpFixupPtr->jumpType) {
    case KIV_UNCONDITIONAL_JUMP:
        *jumpPc = INST_JUMP_4;
        break;
    case KIV_TRUE_JUMP:
        *jumpPc = INST_JUMP_TRUE_4;
        break;
    default:
        *jumpPc = INST_JUMP_FALSE_4;
        break;
    }
    KivStoreInt4AtPtr(jumpDist, jumpPc + 1);

    for (int k = jumpFixupPtr->cmdIndex; k < envPtr->numCommands; k++) {
        envPtr->cmdMapPtr[k].codeOffset += 3;
    }
    for (int k = jumpFixupPtr->exceptIndex; k < envPtr->exceptArrayNext; k++) {
        ExceptionRange *rangePtr = &envPtr->exceptArrayPtr[k];
        switch (rangePtr->type) {
        case LOOP_EXCEPTION_RANGE:
            // Offsets still at -1 are unknown, and adding to them would turn the marker into a
            // false position.
            if (rangePtr->breakOffset != -1) {
                rangePtr->breakOffset += 3;
            }
            if (rangePtr->continueOffset != -1) {
                rangePtr->continueOffset += 3;
            }
            break;
        case CATCH_EXCEPTION_RANGE:
            if (rangePtr->catchOffset != -1) {
                rangePtr->catchOffset += 3;
            }
            break;
        default:
            Kiv_Panic("KivFixupForwardJump: bad ExceptionRange type %d", rangePtr->type);
        }
        if (rangePtr->codeOffset != -1) {
            rangePtr->codeOffset += 3;
        }
    }
    // All ranges are searched here, since a range opened before the jump can have pending break or
    // continue jumps after it. Comparing offsets picks out exactly those that moved.
    for (int k = 0; k < envPtr->exceptArrayNext; k++) {
        ExceptionAux *auxPtr = &envPtr->exceptAuxArrayPtr[k];
        for (int i = 0; i < auxPtr->numBreakTargets; i++) {
            if (auxPtr->breakTargets[i] > jumpOffset) {
                auxPtr->breakTargets[i] += 3;
            }
        }
        for (int i = 0; i < auxPtr->numContinueTargets; i++) {
            if (auxPtr->continueTargets[i] > jumpOffset) {
                auxPtr->continueTargets[i] += 3;
            }
        }
    }
    return 1;
}

// The list starts in space inside the structure, so the structure must not be copied as bytes
// while in use. Each array has to be initialized here before entries are added.
extern "C" void KivInitJumpFixupArray(JumpFixupArray *fixupArrayPtr) {
    fixupArrayPtr->fixup = fixupArrayPtr->staticFixupSpace;
    fixupArrayPtr->next = 0;
    fixupArrayPtr->end = JUMPFIXUP_INIT_ENTRIES;
    fixupArrayPtr->mallocedArray = 0;
}

extern "C" void KivExpandJumpFixupArray(JumpFixupArray *fixupArrayPtr) {
    // The extra 2 makes the list grow even from a capacity of 0; a capacity of 10 becomes 22.
    // Pointers to single fixups are stale after this call.
    int newEnd = 2 * fixupArrayPtr->end + 2;
    size_t newBytes = sizeof(JumpFixup) * static_cast<size_t>(newEnd);
    if (fixupArrayPtr->mallocedArray) {
        fixupArrayPtr->fixup = static_cast<JumpFixup *>(
                Kiv_Realloc(fixupArrayPtr->fixup, static_cast<unsigned>(newBytes)));
    } else {
        auto *newPtr = static_cast<JumpFixup *>(Kiv_Alloc(static_cast<unsigned>(newBytes)));
        std::memcpy(newPtr, fixupArrayPtr->fixup,
                sizeof(JumpFixup) * static_cast<size_t>(fixupArrayPtr->next));
        fixupArrayPtr->fixup = newPtr;
        fixupArrayPtr->mallocedArray = 1;
    }
    fixupArrayPtr->end = newEnd;
}

// Frees the list if it went to the heap and then initializes it again, so the structure can be
// reused or freed a second time without harm.
extern "C" void KivFreeJumpFixupArray(JumpFixupArray *fixupArrayPtr) {
    if (fixupArrayPtr->mallocedArray) {
        Kiv_Free(fixupArrayPtr->fixup);
    }
    KivInitJumpFixupArray(fixupArrayPtr);
}
