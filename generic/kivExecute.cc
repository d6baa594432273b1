// The bytecode engine: runs a ByteCode on an operand stack carved from the
// evaluation stack.  Every instruction that has to run a command, a nested
// script or another ByteCode pushes the engine itself (KEBCresume) as a
// completion callback, hands the work to the non-recursive evaluation
// machinery and returns; the callback picks the execution up where it left
// off.  So script recursion never deepens the machine stack.  Variable
// instructions live in kivExecVar.cc, error reporting in kivExecReport.cc.

#include "kivExecInt.h"
#include "kivExprInt.h"
#include "kivStringInt.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// ---------------------------------------------------------------------
// Helpers of the dispatch loop
// ---------------------------------------------------------------------

namespace {

// The words of a record hold two areas back to back: first maxExceptDepth cells for the catch
// stack, then the operand words. With maxExceptDepth 2, the operands start at words[2]. KEBCresume
// takes this address minus one as its empty-stack position.
inline Kiv_Obj **OperandBase(ExecRecord *rec) {
    return reinterpret_cast<Kiv_Obj **>(&rec->words[rec->codePtr->maxExceptDepth]);
}
// The catch stack shares the record with the operands, so it moves with them when the record is
// reallocated. Go through this accessor each time rather than keeping the pointer across a growth.
inline intptr_t *CatchStack(ExecRecord *rec) {
    return reinterpret_cast<intptr_t *>(&rec->words[0]);
}

// The innermost exception range covering pc, searching the ranges declared
// before index `before` (the last declared is the innermost); the range's
// index is stored in *indexPtr.  Catch ranges only with catchOnly.
ExceptionRange *FindExceptRange(const unsigned char *pc, ByteCode *codePtr, int before,
        bool catchOnly, int *indexPtr) {
    // Ranges are half open and measured in bytes from the start of the code: codeOffset 10 with
    // numCodeBytes 5 covers offsets 10 to 14. Searching downward from `before` lets a caller go on
    // outward by passing the index it was last given. When nothing matches, *indexPtr is left
    // unset.
    int offset = static_cast<int>(pc - codePtr->codeStart);
    ExceptionRange *ranges = codePtr->exceptArrayPtr;
    for (int i = before - 1; i >= 0; i--) {
        ExceptionRange *rangePtr = &ranges[i];
        if (offset >= rangePtr->codeOffset
                && offset < rangePtr->codeOffset + rangePtr->numCodeBytes
                && (!catchOnly || rangePtr->type == CATCH_EXCEPTION_RANGE)) {
            *indexPtr = i;
            return rangePtr;
        }
    }
    return nullptr;
}

// The variable-write flags of a store, append or lappend instruction.
inline int StoreFlags(int opcode) {
    switch (opcode) {
    case INST_APPEND_SCALAR_1: case INST_APPEND_SCALAR_4: case INST_APPEND_ARRAY_1:
    case INST_APPEND_ARRAY_4: case INST_APPEND_STK: case INST_APPEND_ARRAY_STK:
        return KIV_LEAVE_ERR_MSG | KIV_APPEND_VALUE | KIV_TRACE_READS;
    case INST_LAPPEND_SCALAR_1: case INST_LAPPEND_SCALAR_4: case INST_LAPPEND_ARRAY_1:
    case INST_LAPPEND_ARRAY_4: case INST_LAPPEND_STK: case INST_LAPPEND_ARRAY_STK:
        return KIV_LEAVE_ERR_MSG | KIV_APPEND_VALUE | KIV_LIST_ELEMENT;
    default:
        return KIV_LEAVE_ERR_MSG;
    }
}

// Gives a plain text that reads as an integer its integer form (anything
// else keeps its form; callers check the type afterwards).
inline void CacheInteger(Kiv_Obj *objPtr) {
    if (objPtr->objType == nullptr) {
        Kiv_WideInt ignored;
        Kiv_GetWideIntFromObj(nullptr, objPtr, &ignored);
    }
}

// Stores a new integer value into a plain local holding valuePtr: in place
// when only the variable holds it, else as a fresh value.  Returns the
// variable's value afterwards.
inline Kiv_Obj *StoreLocalInteger(Var *varPtr, Kiv_Obj *valuePtr, Kiv_WideInt sum) {
    // A count of one means the variable alone holds the value, so the change shows nowhere else;
    // the old text must then go because it spells the old number. If 41 is also a literal, adding
    // 1 gives the variable a new 42 and the literal stays 41. The returned value carries the
    // variable's reference and no extra one, so a caller that pushes it adds its own.
    if (valuePtr->refCount == 1) {
        valuePtr->intRep.wideValue = sum;
        if (valuePtr->bytes != nullptr) {
            Kiv_InvalidateStringRep(valuePtr);
        }
        return valuePtr;
    }
    Kiv_Obj *newPtr = Kiv_NewWideIntObj(sum);
    newPtr->refCount = 1;
    varPtr->value.objPtr = newPtr;
    Kiv_DecrRefCount(valuePtr);
    return newPtr;
}

// The boolean value of a jump or test operand.
inline int TestBoolean(Kiv_Interp *interp, Kiv_Obj *objPtr, int *boolPtr) {
    if (objPtr->objType == &kivIntType) {
        *boolPtr = objPtr->intRep.wideValue != 0;
        return KIV_OK;
    }
    return Kiv_GetBooleanFromObj(interp, objPtr, boolPtr);
}

// Length in bytes of a list or string index immediate (idx4) applied to a
// sequence of `length` items: absolute, "end" or "end-n".
inline int DecodeIndexImm(int encoded, int length) {
    // Values from -1 upward are absolute positions, -2 is the last item, and each step below -2 is
    // one item further from the end. With 5 items, -3 gives 5 - 1 - (3 - 2) = 3, which is end-1.
    // With 3 items, -9 works out to -5 and is clamped to -1, before the first item. Positions past
    // the end are returned as they are, so callers check the upper bound.
    if (encoded >= -1) {
        return encoded;
    }
    if (encoded == -2) {
        return length - 1;
    }
    // The sum is done in long so that negating the most negative operand cannot overflow an int.
    long index = static_cast<long>(length) - 1 - (-static_cast<long>(encoded) - 2);
    return index < -1 ? -1 : static_cast<int>(index);
}

inline int DecodeRangeEnd(int encoded, int length) {
    if (encoded >= -1) {
        return encoded;
    }
    return DecodeIndexImm(encoded, length);
}

// The string form of objc words joined together.  The first word is
// extended in place when nothing else holds it.  Null (message and error
// code set) past the largest value size.
Kiv_Obj *ConcatWords(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // The total is added up in 64 bits, since a few large words can pass INT_MAX before the check
    // below rejects them. This pass also gives each word its string form, which the in-place test
    // that follows looks for.
    int64_t total = 0;
    for (int i = 0; i < objc; i++) {
        int length;
        Kiv_GetStringFromObj(objv[i], &length);
        total += length;
    }
    if (total > INT_MAX) {
        KivSetError(interp, {"max size for a Kiv value (2147483647 bytes) exceeded"},
                {"KIV", "MEMORY"});
        return nullptr;
    }
    Kiv_Obj *resultPtr;
    int start;
    // A word that occurs twice among the operands has at least two references, so the value being
    // extended is not also one of the later sources. The caller recognises the in-place case by
    // getting objv[0] back; otherwise the result is a fresh value with no reference yet.
    if (!Kiv_IsShared(objv[0]) && objv[0]->bytes != nullptr) {
        resultPtr = objv[0];
        start = 1;
    } else {
        resultPtr = KivNewObj();
        start = 0;
    }
    // Copying starts after the text already there: 2 when "ab" is extended in place, 0 for a fresh
    // value. For "ab", "cd" and "e" the length is set to 5, then "cd" goes to offset 2 and "e" to
    // offset 4.
    int at = resultPtr->length;
    if (Kiv_AttemptSetObjLength(resultPtr, static_cast<int>(total)) == 0) {
        KivSetError(interp, {"max size for a Kiv value (2147483647 bytes) exceeded"},
                {"KIV", "MEMORY"});
        // A fresh result has no holder and is freed here. A first word being extended still
        // belongs to the stack, so it gets its former length back instead.
        if (resultPtr->refCount == 0) {
            Kiv_DecrRefCount(resultPtr);
        } else {
            Kiv_SetObjLength(resultPtr, at);
        }
        return nullptr;
    }
    // Any internal form of the first word described the shorter text, so it is dropped before the
    // new bytes are written.
    KivFreeIntRep(resultPtr);
    for (int i = start; i < objc; i++) {
        int length;
        const char *bytes = Kiv_GetStringFromObj(objv[i], &length);
        if (length > 0) {
            std::memcpy(resultPtr->bytes + at, bytes, static_cast<size_t>(length));
            at += length;
        }
    }
    return resultPtr;
}

// Membership of a value in a list by string equality.
int ListContains(Kiv_Interp *interp, Kiv_Obj *valuePtr, Kiv_Obj *listPtr, int *foundPtr) {
    int objc;
    Kiv_Obj **objv;
    // The list is parsed before anything is compared, so a malformed list is an error even if the
    // value would have matched an early element. The comparison is on bytes, not numbers: 1 is not
    // found in a list that holds 1.0.
    if (Kiv_ListObjGetElements(interp, listPtr, &objc, &objv) != KIV_OK) {
        return KIV_ERROR;
    }
    int length;
    const char *bytes = Kiv_GetStringFromObj(valuePtr, &length);
    *foundPtr = 0;
    for (int i = 0; i < objc; i++) {
        int elemLength;
        const char *elem = Kiv_GetStringFromObj(objv[i], &elemLength);
        if (elemLength == length && std::memcmp(elem, bytes, static_cast<size_t>(length)) == 0) {
            *foundPtr = 1;
            break;
        }
    }
    return KIV_OK;
}

// The variable frame of an "info level" argument.
int InfoLevelArgs(Kiv_Interp *interp, Kiv_Obj *levelPtr, Kiv_Obj **resultPtrPtr) {
    Interp *iPtr = KivInterp(interp);
    int level;
    if (Kiv_GetIntFromObj(interp, levelPtr, &level) != KIV_OK) {
        return KIV_ERROR;
    }
    int current = iPtr->varFrame->level;
    // Zero and negative levels count back from the current frame, positive ones are absolute. At
    // level 3, -1 asks for level 2 and 0 for level 3 itself. The sum is made in long so that a
    // very negative argument cannot wrap round to a valid level.
    long wanted = (level <= 0) ? static_cast<long>(current) + level : level;
    CallFrame *framePtr = iPtr->varFrame;
    // The walk follows the variable-frame chain, so levels are those that variable lookups see.
    // Ending on the root frame counts as a failure too: it has no command words to return.
    while (framePtr != nullptr && framePtr->level != wanted) {
        framePtr = framePtr->callerVarPtr;
    }
    if (framePtr == nullptr || framePtr == iPtr->rootFrame || wanted < 0) {
        const char *text = Kiv_GetString(levelPtr);
        KivSetError(interp, {"bad level \"", text, "\""}, {"KIV", "LOOKUP", "STACK_LEVEL", text});
        return KIV_ERROR;
    }
    *resultPtrPtr = Kiv_NewListObj(framePtr->objc, framePtr->objv);
    return KIV_OK;
}

// Names of the built-in functions that callBuiltinFunc1 invokes, with
// their argument counts (ORDER of the instruction's operand).
struct BuiltinFunc {
    const char *name;
    int numArgs;
};
// The operand of the instruction is a position in this table: 0 is acos with one argument, 3 is
// atan2 with two. Inserting or moving an entry changes what already emitted operands mean, and a
// wrong count would take the wrong number of words off the stack.
constexpr BuiltinFunc kBuiltinFuncs[] = {
    {"acos", 1}, {"asin", 1}, {"atan", 1}, {"atan2", 2}, {"ceil", 1}, {"cos", 1},
    {"cosh", 1}, {"exp", 1}, {"floor", 1}, {"fmod", 2}, {"hypot", 2}, {"log", 1},
    {"log10", 1}, {"pow", 2}, {"sin", 1}, {"sinh", 1}, {"sqrt", 1}, {"tan", 1},
    {"tanh", 1}, {"abs", 1}, {"double", 1}, {"int", 1}, {"rand", 0}, {"round", 1},
    {"srand", 1}, {"wide", 1}
};
constexpr int kNumBuiltinFuncs = static_cast<int>(sizeof kBuiltinFuncs / sizeof kBuiltinFuncs[0]);

// A length of -1 takes the name up to its terminating null. The new value has no reference yet;
// callers take one once it sits in their word array.
Kiv_Obj *MathFuncName(const char *name, int length) {
    Kiv_Obj *objPtr = Kiv_NewStringObj("::kiv::mathfunc::", -1);
    Kiv_AppendToObj(objPtr, name, length);
    return objPtr;
}

// Expansion markers: cells chained innermost first.  A marker packs the
// operand-stack depth when expandStart ran (low half) with the words its
// expansions have added beyond one per word so far (high half), so that
// the written position of a word can be told.
inline void PushExpandMark(ExecRecord *rec, long depth) {
    Kiv_Obj *markPtr = KivNewObj();
    markPtr->refCount = 1;
    markPtr->intRep.ptrAndLongRep.ptr = rec->expandMarks;
    markPtr->intRep.ptrAndLongRep.value = static_cast<unsigned long>(depth);
    rec->expandMarks = markPtr;
}
inline long ExpandMarkDepth(const Kiv_Obj *markPtr) {
    return static_cast<long>(markPtr->intRep.ptrAndLongRep.value & 0xFFFFFFFFul);
}
inline long ExpandMarkExtra(const Kiv_Obj *markPtr) {
    return static_cast<long>(markPtr->intRep.ptrAndLongRep.value >> 32);
}
inline void AddExpandMarkExtra(Kiv_Obj *markPtr, long extra) {
    markPtr->intRep.ptrAndLongRep.value += static_cast<unsigned long>(extra) << 32;
}
// The link and the depth are read before the cell is released, since both live inside it. There
// must be an open marker: the two instructions that close an expansion rely on an earlier
// expandStart, and the unwinding loops test for null first.
inline long PopExpandMark(ExecRecord *rec) {
    Kiv_Obj *markPtr = rec->expandMarks;
    long depth = ExpandMarkDepth(markPtr);
    rec->expandMarks = static_cast<Kiv_Obj *>(markPtr->intRep.ptrAndLongRep.ptr);
    Kiv_DecrRefCount(markPtr);
    return depth;
}

// Grows the operand stack of rec to hold `words` words; the record may
// move.  Returns the record's new address.
ExecRecord *GrowOperandStack(Interp *iPtr, ExecRecord *rec, long words) {
    // Capacity doubles until the request fits, so repeated expansions do not reallocate each time:
    // a need of 15 words with a capacity of 6 goes to 12 and then 24. The catch cells are added on
    // top of it for the byte size.
    long capacity = rec->capacity;
    while (capacity < words) {
        capacity *= 2;
    }
    size_t bytes = offsetof(ExecRecord, words)
            + static_cast<size_t>(rec->codePtr->maxExceptDepth + capacity) * sizeof(void *);
    if (bytes > static_cast<size_t>(INT_MAX)) {
        KivPanicNoReturn("evaluation stack overflow");
    }
    // The address of the embedded command frame is taken before the reallocation, because the
    // interpreter may hold a pointer to it. If that frame is the innermost one, the pointer is
    // redirected to the new record; otherwise it would be left pointing into the old one.
    CommandFrame *oldFramePtr = &rec->cmdFrame;
    auto *newRec = static_cast<ExecRecord *>(KivStackRealloc(
            reinterpret_cast<Kiv_Interp *>(iPtr), rec, static_cast<int>(bytes)));
    newRec->capacity = static_cast<int>(capacity);
    if (iPtr->innermostCommandFrame == oldFramePtr) {
        iPtr->innermostCommandFrame = &newRec->cmdFrame;
    }
    return newRec;
}

}  // namespace

// ---------------------------------------------------------------------
// Starting an execution
// ---------------------------------------------------------------------

extern "C" int KivNRExecuteByteCode(Kiv_Interp *interp, ByteCode *codePtr) {
    // Nothing is executed here. The function takes a reference on the code, builds the record and
    // its command frame, and pushes KEBCresume, which runs the code later from the callback queue.
    // The reference, the record and the frame are all given back at leaveExecution.
    Interp *iPtr = KivInterp(interp);
    // While the environment is being rewound no new execution starts. The test comes before
    // anything is taken, so this return has nothing to undo.
    if (iPtr->execEnv->rewind) {
        return KIV_ERROR;
    }
    codePtr->refCount++;
    // At least one operand word is reserved, which also keeps the doubling in GrowOperandStack
    // from looping forever on a capacity of zero.
    int capacity = codePtr->maxStackDepth > 0 ? codePtr->maxStackDepth : 1;
    size_t bytes = offsetof(ExecRecord, words)
            + static_cast<size_t>(codePtr->maxExceptDepth + capacity) * sizeof(void *);
    auto *rec = static_cast<ExecRecord *>(KivStackAlloc(interp, static_cast<int>(bytes)));
    rec->codePtr = codePtr;
    rec->resumePc = codePtr->codeStart;
    // An index of -1 means no catch is open; beginCatch4 increments it before storing, so the
    // first catch uses cell 0.
    rec->catchTop = -1;
    rec->cleanup = 0;
    rec->depth = 0;
    rec->capacity = capacity;
    rec->result = KIV_OK;
    rec->expandMarks = nullptr;
    rec->scratchWords = nullptr;
    rec->scratchCount = 0;
    CommandFrame *outerPtr = iPtr->innermostCommandFrame;
    CommandFrame *cfPtr = &rec->cmdFrame;
    cfPtr->type = (codePtr->flags & KIV_BYTECODE_PRECOMPILED) ? KIV_LOCATION_PREBC
            : KIV_LOCATION_BC;
    // The new frame is linked in front of the one current now and numbered one deeper. It becomes
    // the innermost frame at once, and leaveExecution puts nextPtr back, so executions have to end
    // in the reverse order of their start.
    cfPtr->level = (outerPtr != nullptr) ? outerPtr->level + 1 : 1;
    cfPtr->framePtr = iPtr->frame;
    cfPtr->nextPtr = outerPtr;
    cfPtr->path = nullptr;
    cfPtr->cmd = nullptr;
    cfPtr->len = 0;
    cfPtr->nline = 0;
    cfPtr->line = nullptr;
    cfPtr->cmdObj = nullptr;
    cfPtr->codePtr = codePtr;
    cfPtr->pc = nullptr;
    iPtr->innermostCommandFrame = cfPtr;
    KivPushCallback(iPtr, KEBCresume, rec, reinterpret_cast<Kiv_ClientData>(0), nullptr,
            nullptr);
    return KIV_OK;
}

// ---------------------------------------------------------------------
// The dispatch loop
// ---------------------------------------------------------------------

namespace {

// Kinds of entry into KEBCresume (its data[1]).
enum : long {
    ENTRY_START = 0,           // first run
    ENTRY_CALLOUT = 1          // back from a command or script with its result
};

// Schedules a call out: the engine's own callback first, so that it runs
// once the callee is done.
inline void PrepareCallout(Interp *iPtr, ExecRecord *rec, const unsigned char *pc,
        const unsigned char *nextPc, long depth, int cleanup) {
    // Two positions are kept: the instruction itself for failures and the following one for
    // success. For a two-byte invoke at offset 20, an error is matched against the exception
    // ranges at 20, while a normal return goes on at 22. Using 22 for both could miss a range that
    // ends with the invoke.
    rec->cmdFrame.pc = pc;
    rec->resumePc = nextPc;
    rec->depth = depth;
    rec->cleanup = cleanup;
    // Callbacks run last in, first out, so this one has to be pushed before the callee pushes its
    // own. The depth is stored as a count, not a pointer, and the stack position is worked out
    // from it on re-entry.
    KivPushCallback(iPtr, KEBCresume, rec, reinterpret_cast<Kiv_ClientData>(ENTRY_CALLOUT),
            nullptr, nullptr);
}

}  // namespace

// Both a first run and each return from a callee enter here; data[0] is the record and data[1] the
// kind of entry, and `result` is the callee's completion code. pc and tosPtr live in local
// variables while the loop runs, so a handler that returns to the evaluator must first store them
// with CALLOUT_SETUP. The other way out is leaveExecution, which dismantles the record.
extern "C" int KEBCresume(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    auto *rec = static_cast<ExecRecord *>(data[0]);
    long entry = reinterpret_cast<long>(data[1]);
    ByteCode *codePtr = rec->codePtr;
    // The stack pointer addresses the top word, so an empty stack is one word below the first
    // operand. A first run has depth 0 and starts there; a re-entry finds its words where the
    // callout left them.
    Kiv_Obj **initTosPtr = OperandBase(rec) - 1;
    Kiv_Obj **tosPtr = initTosPtr + rec->depth;
    const unsigned char *pc = rec->resumePc;
    unsigned int instCount = 0;
    int cleanup = 0;
    int testResult = 0;        // outcome of a test, for pushBooleanOrJump
    Kiv_Obj *objResultPtr;

    // One label per opcode in opcode order, then the bytes no instruction
    // has: the table covers every byte so that dispatch needs no check.
#define KIV_INSTRUCTION(enumName, name, bytes, stackEffect, numOperands, op1, op2) \
    &&op_##enumName,
#define BAD2 &&badOpcode, &&badOpcode
#define BAD10 BAD2, BAD2, BAD2, BAD2, BAD2
    static void *const dispatchTable[256] = {
#include "kivOpcodes.def"
        BAD10, BAD10, BAD10, BAD10, BAD10, BAD10, BAD10, BAD10, BAD10
    };
#undef BAD10
#undef BAD2
#undef KIV_INSTRUCTION
    // The nine BAD10 groups fill the 90 bytes after the last opcode. Adding an instruction to the
    // definition list makes this assertion fail until the filler is shortened by one entry.
    static_assert(KIV_LAST_INST_OPCODE + 1 + 90 == 256, "the table covers every byte");

#define TOS (*tosPtr)
#define NOS (tosPtr[-1])
#define DEPTH() (tosPtr - initTosPtr)
// The argument is evaluated before the pointer moves, so expressions such as TOS or tosPtr[-n]
// still refer to the stack as it was before the push.
#define PUSH_OBJECT(objPtr) do { Kiv_Obj *push_ = (objPtr); *++tosPtr = push_; \
        Kiv_IncrRefCount(push_); } while (0)
// The word is taken off the stack before its reference is released, so whatever the release sets
// off does not find the dying value on top.
#define POP_DROP() do { Kiv_Obj *dropPtr_ = *tosPtr--; Kiv_DecrRefCount(dropPtr_); } while (0)
// The count is evaluated once, before the first pop. That is what lets callers pass DEPTH() or a
// difference built from it, although each pop changes the depth.
#define DROP_WORDS(n) do { for (long n_ = (n); n_ > 0; n_--) POP_DROP(); } while (0)
// The operand is evaluated with pc still at the current instruction, so a displacement read from
// pc + 1 is the right one and jumps count from the start of their own instruction.
#define NEXT_INST(bytes) do { pc += (bytes); goto nextInstruction; } while (0)
    // Replaces the top `pops` words by resultPtr and goes to the next
    // instruction.
#define FINISH(bytes, pops, resultPtr) do { \
        Kiv_Obj *res_ = (resultPtr); Kiv_IncrRefCount(res_); \
        DROP_WORDS(pops); *++tosPtr = res_; pc += (bytes); goto nextInstruction; } while (0)
// This stores pc, the address to resume at and the number of words to drop afterwards. The words
// themselves stay on the stack while the callee runs, which keeps the arguments alive for it.
#define CALLOUT_SETUP(bytes, words) \
        PrepareCallout(iPtr, rec, pc, pc + (bytes), DEPTH(), (words))
#define BOOL_OBJ(b) KivExecBoolean(iPtr, (b))

    if (entry == ENTRY_CALLOUT) {
        // Back from a callee: its code is ours.
        cleanup = rec->cleanup;
        // Word arrays built for a callout are released on success and failure alike, before the
        // result is looked at. They were taken from the evaluation stack after the record, so they
        // go back before the record can.
        if (rec->scratchWords != nullptr) {
            for (int i = 0; i < rec->scratchCount; i++) {
                Kiv_DecrRefCount(rec->scratchWords[i]);
            }
            KivStackFree(interp, rec->scratchWords);
            rec->scratchWords = nullptr;
            rec->scratchCount = 0;
        }
        // On failure pc moves back to the calling instruction, because exception ranges, error
        // lines and the source text are looked up from there.
        if (result != KIV_OK) {
            pc = rec->cmdFrame.pc;
            goto processException;
        }
        DROP_WORDS(cleanup);
        // At this point pc is the instruction after the call. Skipping its pop saves pushing a
        // result just to drop it, and the depth ends up the same.
        if (*pc == INST_POP) {
            // The result would be dropped at once: leave it where it is.
            pc++;
        } else {
            objResultPtr = (iPtr->legacyResult[0] == '\0') ? iPtr->resultObj
                    : Kiv_GetObjResult(interp);
            // The interpreter's reference to the result is handed to the stack instead of being
            // counted again, and the interpreter gets a new empty value in exchange. Because no
            // second holder remains, a later instruction may change the value in place.
            Kiv_Obj *freshPtr = KivNewObj();
            freshPtr->refCount = 1;
            iPtr->resultObj = freshPtr;
            *++tosPtr = objResultPtr;
        }
        // The callee may have redefined commands or changed how names resolve, so the next
        // startCommand has to compare the epochs again.
        rec->checkInterp = 1;
    } else {
        rec->checkInterp = 1;
    }

    // The periodic checks run at the start, after every re-entry and every
    // 64 instructions.
periodicChecks:
    if (KivAsyncReady(iPtr)) {
        result = KivCancelEvalProc(iPtr, rec->result);
        if (result == KIV_ERROR) {
            goto processException;
        }
    }
    if (iPtr->interpFlags & (KIV_INTERP_CANCELED | KIV_INTERP_CANCEL_UNWIND)) {
        result = Kiv_Canceled(interp, KIV_LEAVE_ERR_MSG);
        if (result == KIV_ERROR) {
            goto processException;
        }
    }
    // Resource limits are checked here once child interpreters exist.
    rec->checkInterp = 1;
    goto dispatch;

nextInstruction:
    // The low six bits of the counter are zero at every 64th instruction. Backward jumps also come
    // through here, so a loop that calls no command still notices cancellation and asynchronous
    // events.
    if (__builtin_expect((++instCount & 63) == 0, 0)) {
        goto periodicChecks;
    }
dispatch:
    goto *dispatchTable[*pc];

badOpcode:
    KivPanicNoReturn("KivNRExecuteByteCode: unrecognized opCode %u", *pc);

    // ---------------------------------------------------------------
    // Stack and literal instructions
    // ---------------------------------------------------------------

op_INST_PUSH_1:
    *++tosPtr = codePtr->objArrayPtr[pc[1]];
    (*tosPtr)->refCount++;
    pc += 2;
    // A run of literal pushes and local loads stays on this path.
    if (*pc == INST_PUSH_1) {
        goto op_INST_PUSH_1;
    }
    goto nextInstruction;

op_INST_PUSH_4:
    PUSH_OBJECT(codePtr->objArrayPtr[KivGetUInt4AtPtr(pc + 1)]);
    NEXT_INST(5);

op_INST_POP:
    POP_DROP();
    NEXT_INST(1);

op_INST_DUP:
    PUSH_OBJECT(TOS);
    NEXT_INST(1);

op_INST_OVER: {
    long n = static_cast<long>(KivGetUInt4AtPtr(pc + 1));
    PUSH_OBJECT(tosPtr[-n]);
    NEXT_INST(5);
}

// The two pointers swap words and meet in the middle: for 4 words a b c d the result is d c b a.
// The references just change places, so no count is touched, and a count of 0 or 1 does nothing.
op_INST_REVERSE: {
    long n = static_cast<long>(KivGetUInt4AtPtr(pc + 1));
    Kiv_Obj **lo = tosPtr - n + 1;
    Kiv_Obj **hi = tosPtr;
    while (lo < hi) {
        Kiv_Obj *tmp = *lo;
        *lo++ = *hi;
        *hi-- = tmp;
    }
    NEXT_INST(5);
}

op_INST_CONCAT_1: {
    int n = static_cast<int>(KivGetUInt1AtPtr(pc + 1));
    Kiv_Obj *resPtr = ConcatWords(interp, n, tosPtr - n + 1);
    if (resPtr == nullptr) {
        goto gotError;
    }
    // Going through FINISH here would also work on the counts of the value being returned;
    // dropping the n - 1 words above it is enough, since the first word already is the result in
    // its proper place.
    if (resPtr == tosPtr[1 - n]) {
        // The first word was extended in place: keep its stack reference.
        for (int i = 0; i < n - 1; i++) {
            POP_DROP();
        }
        NEXT_INST(2);
    }
    FINISH(2, n, resPtr);
}

op_INST_NOP:
    while (*++pc == INST_NOP) {
    }
    goto nextInstruction;

    // ---------------------------------------------------------------
    // Calling out
    // ---------------------------------------------------------------

op_INST_INVOKE_STK_1: {
    int objc = static_cast<int>(KivGetUInt1AtPtr(pc + 1));
    CALLOUT_SETUP(2, objc);
    return KivNRInvokeObjv(interp, objc, tosPtr - objc + 1, KIV_EVAL_NOERR);
}

op_INST_INVOKE_STK_4: {
    int objc = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    CALLOUT_SETUP(5, objc);
    return KivNRInvokeObjv(interp, objc, tosPtr - objc + 1, KIV_EVAL_NOERR);
}

// The stack holds the objc original words with the replacement on top, hence the cleanup of objc +
// 1. The first `removed` words give way to that one word. With objc 4 and removed 2, the command
// run is the replacement followed by original words 2 and 3, three words in all.
op_INST_INVOKE_REPLACE: {
    int objc = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    int removed = static_cast<int>(KivGetUInt1AtPtr(pc + 5));
    if (removed < 1 || removed > objc) {
        KivPanicNoReturn("invokeReplace: bad word counts %d %d", objc, removed);
    }
    Kiv_Obj **origWords = tosPtr - objc;
    int newObjc = objc - removed + 1;
    CALLOUT_SETUP(6, objc + 1);
    auto **words = static_cast<Kiv_Obj **>(KivStackAlloc(interp,
            static_cast<int>(sizeof(Kiv_Obj *) * static_cast<size_t>(newObjc))));
    words[0] = TOS;
    for (int i = 1; i < newObjc; i++) {
        words[i] = origWords[removed + i - 1];
    }
    // The array holds its own references beside those of the stack. They are released through
    // scratchWords on re-entry, so each array entry must have been counted by then.
    for (int i = 0; i < newObjc; i++) {
        Kiv_IncrRefCount(words[i]);
    }
    rec->scratchWords = words;
    rec->scratchCount = newObjc;
    // A fresh command: a rewrite recorded by a command still running
    // around this code is not this one's.
    iPtr->ensembleWordsConsumed.sourceObjs = nullptr;
    if (KivInitRewriteEnsemble(interp, removed, 1, origWords)) {
        // Pushed after the engine's own callback, this one runs before it, so the recorded rewrite
        // is gone by the time the bytecode goes on.
        KivNRAddCallback(interp, KivClearRootEnsemble, nullptr, nullptr, nullptr, nullptr);
    }
    return KivNREvalObjv(interp, newObjc, words, KIV_EVAL_INVOKE | KIV_EVAL_NOERR, nullptr);
}

op_INST_EVAL_STK: {
    CALLOUT_SETUP(1, 1);
    return KivNREvalObjEx(interp, TOS, 0, nullptr, 0);
}

op_INST_EXPR_STK: {
    // The expression is compiled before the callout is prepared; once that callback is pushed,
    // this handler can leave only by returning to the evaluator.
    ByteCode *exprCodePtr = KivCompileExprObj(interp, TOS);
    CALLOUT_SETUP(1, 1);
    return KivNRExecuteByteCode(interp, exprCodePtr);
}

op_INST_CALL_BUILTIN_FUNC_1: {
    int k = static_cast<int>(KivGetUInt1AtPtr(pc + 1));
    if (k < 0 || k >= kNumBuiltinFuncs) {
        KivPanicNoReturn("callBuiltinFunc1: unknown function %d", k);
    }
    int numArgs = kBuiltinFuncs[k].numArgs;
    // The arguments lie on the stack without a function name, so a separate array is needed to put
    // the qualified name in front. For atan2 it becomes the name, tosPtr[-1] and tosPtr[0], and
    // two stack words are dropped afterwards.
    CALLOUT_SETUP(2, numArgs);
    auto **words = static_cast<Kiv_Obj **>(KivStackAlloc(interp,
            static_cast<int>(sizeof(Kiv_Obj *) * static_cast<size_t>(numArgs + 1))));
    words[0] = MathFuncName(kBuiltinFuncs[k].name, -1);
    for (int i = 0; i < numArgs; i++) {
        words[i + 1] = tosPtr[i + 1 - numArgs];
    }
    for (int i = 0; i <= numArgs; i++) {
        Kiv_IncrRefCount(words[i]);
    }
    rec->scratchWords = words;
    rec->scratchCount = numArgs + 1;
    return KivNREvalObjv(interp, numArgs + 1, words, KIV_EVAL_NOERR, nullptr);
}

// Here the bare function name is the lowest of the objc words. The copy replaces it with the name
// qualified by the math function namespace and keeps the arguments in order, so the call has as
// many words as the stack part it stands for.
op_INST_CALL_FUNC_1: {
    int objc = static_cast<int>(KivGetUInt1AtPtr(pc + 1));
    CALLOUT_SETUP(2, objc);
    auto **words = static_cast<Kiv_Obj **>(KivStackAlloc(interp,
            static_cast<int>(sizeof(Kiv_Obj *) * static_cast<size_t>(objc))));
    int nameLength;
    const char *name = Kiv_GetStringFromObj(tosPtr[1 - objc], &nameLength);
    words[0] = MathFuncName(name, nameLength);
    for (int i = 1; i < objc; i++) {
        words[i] = tosPtr[i + 1 - objc];
    }
    for (int i = 0; i < objc; i++) {
        Kiv_IncrRefCount(words[i]);
    }
    rec->scratchWords = words;
    rec->scratchCount = objc;
    return KivNREvalObjv(interp, objc, words, KIV_EVAL_NOERR, nullptr);
}

op_INST_START_COMMAND: {
    // The second operand is the number of commands that begin at this point; it is counted even
    // when the test below is skipped. The first operand is the distance to the end of the inline
    // code.
    iPtr->commandCount += static_cast<int>(KivGetUInt4AtPtr(pc + 5));
    // The epochs are compared once after each re-entry or periodic check. In between no other code
    // has run that calls for a new comparison, so the flag saves the work for the commands that
    // follow directly.
    if (rec->checkInterp) {
        rec->checkInterp = 0;
        if (!(codePtr->flags & KIV_BYTECODE_PRECOMPILED)
                && (codePtr->compileEpoch != iPtr->compiledCodeEpoch
                    || codePtr->nsEpoch != KivGetCurrentNs(iPtr)->compileResolverEpoch)) {
            // The inline code is stale: run the command from its text.
            if (KivInterpReady(interp) != KIV_OK) {
                goto gotError;
            }
            codePtr->flags |= KIV_BYTECODE_RECOMPILE;
            int length = 0;
            const char *cmd = KivGetSrcInfoForCodePc(pc, codePtr, &length, nullptr, nullptr);
            if (cmd != nullptr) {
                Kiv_Obj *scriptPtr = Kiv_NewStringObj(cmd, length);
                // A stale command resumes after its inline code, with nothing to drop. Its result
                // is pushed on re-entry just as the inline code would have left its own, so the
                // stack depth agrees for what follows. If no source text is found, the inline code
                // is run after all.
                CALLOUT_SETUP(KivGetInt4AtPtr(pc + 1), 0);
                // Its codes come back here as the inline code's would.
                return KivNREvalObjEx(interp, scriptPtr, KIV_EVAL_NOERR, nullptr, 0);
            }
        }
    }
    NEXT_INST(9);
}

op_INST_TAILCALL: {
    int objc = static_cast<int>(KivGetUInt1AtPtr(pc + 1));
    CallFrame *framePtr = iPtr->varFrame;
    if (!(framePtr->isProcCallFrame & FRAME_IS_PROC)) {
        KivSetError(interp, {"tailcall can only be called from a proc or lambda"},
                {"KIV", "TAILCALL", "ILLEGAL"});
        goto gotError;
    }
    // The command to run later is kept as a list on the procedure's frame. Word 0, the tailcall
    // word itself, is overwritten with the name of the namespace, so whoever takes the list finds
    // the context first and the command from word 1 on.
    Kiv_Obj *listPtr = Kiv_NewListObj(objc, tosPtr - objc + 1);
    Kiv_Obj *nsNamePtr = Kiv_NewStringObj(framePtr->nsPtr->qualifiedName, -1);
    KivListObjSetElement(nullptr, listPtr, 0, nsNamePtr);
    Kiv_IncrRefCount(listPtr);
    // A second tailcall in the same frame replaces the first, whose list is released here.
    // Completing with KIV_RETURN then makes the code leave the procedure, unless an enclosing
    // catch takes it.
    if (framePtr->tailcallPtr != nullptr) {
        Kiv_DecrRefCount(framePtr->tailcallPtr);
    }
    framePtr->tailcallPtr = listPtr;
    Kiv_ResetResult(interp);
    result = KIV_RETURN;
    cleanup = objc;
    goto processException;
}

op_INST_YIELD:
    KivSetError(interp, {"yield can only be called in a coroutine"},
            {"KIV", "COROUTINE", "ILLEGAL_YIELD"});
    goto gotError;

op_INST_CORO_NAME:
    PUSH_OBJECT(KivNewObj());
    NEXT_INST(1);

    // ---------------------------------------------------------------
    // Expansion
    // ---------------------------------------------------------------

op_INST_EXPAND_START:
    PushExpandMark(rec, DEPTH());
    NEXT_INST(1);

op_INST_EXPAND_STK_TOP: {
    int objc;
    Kiv_Obj **objv;
    if (Kiv_ListObjGetElements(interp, TOS, &objc, &objv) != KIV_OK) {
        Kiv_Obj *markPtr = rec->expandMarks;
        char buf[64];
        std::snprintf(buf, sizeof buf, "\n    (expanding word %ld)",
                DEPTH() - 1 - ExpandMarkDepth(markPtr) - ExpandMarkExtra(markPtr));
        Kiv_AddErrorInfo(interp, buf);
        goto gotError;
    }
    AddExpandMarkExtra(rec->expandMarks, objc - 1);
    long compileDepth = static_cast<long>(KivGetUInt4AtPtr(pc + 1));
    // The room needed is the depth without the list, plus its elements, plus what the code may
    // still push according to the compiler. At depth 4 with 10 elements, a maximum of 6 and a
    // compile-time depth of 4, that is 3 + 10 + 2 = 15 words.
    long needed = DEPTH() - 1 + objc + (codePtr->maxStackDepth - compileDepth);
    if (needed > rec->capacity) {
        long depth = DEPTH();
        // The record may have moved, so every pointer into it is rebuilt: rec, the stack base, and
        // the top from the depth saved beforehand. The element array belongs to the list and is
        // not affected.
        rec = GrowOperandStack(iPtr, rec, needed);
        initTosPtr = OperandBase(rec) - 1;
        tosPtr = initTosPtr + depth;
    }
    Kiv_Obj *listPtr = TOS;
    tosPtr--;
    for (int i = 0; i < objc; i++) {
        PUSH_OBJECT(objv[i]);
    }
    // The stack's reference to the list is held until all elements are pushed. Releasing it
    // earlier could free the list and with it the array being read.
    Kiv_DecrRefCount(listPtr);
    NEXT_INST(5);
}

op_INST_INVOKE_EXPANDED: {
    // Every word above the depth noted by expandStart belongs to the command, so the word count is
    // known only now. If all expanded words were empty lists there is no command to run, and an
    // empty result is pushed to keep the depth the code expects.
    long depth = PopExpandMark(rec);
    int objc = static_cast<int>(DEPTH() - depth);
    if (objc == 0) {
        PUSH_OBJECT(KivNewObj());
        NEXT_INST(1);
    }
    CALLOUT_SETUP(1, objc);
    return KivNREvalObjv(interp, objc, tosPtr - objc + 1, KIV_EVAL_NOERR, nullptr);
}

op_INST_EXPAND_DROP: {
    long depth = PopExpandMark(rec);
    DROP_WORDS(DEPTH() - depth);
    NEXT_INST(1);
}

    // ---------------------------------------------------------------
    // Variables: compiled-local slots and names
    // ---------------------------------------------------------------

op_INST_LOAD_SCALAR_1: {
    Var *varPtr = &iPtr->varFrame->compiledLocals[pc[1]];
    // Variables linked to another frame hold a pointer to the real variable, and a link may lead
    // to a further link, so the chain is followed to its end before the flags are tested.
    while (varPtr->varFlags & VAR_LINK) {
        varPtr = varPtr->value.linkPtr;
    }
    // Arrays, read-traced variables and unset ones take the general call below, which fires traces
    // and sets the error message. All others are pushed directly with one more reference.
    if (!(varPtr->varFlags & (VAR_ARRAY | VAR_TRACED_READ)) && varPtr->value.objPtr != nullptr) {
        *++tosPtr = varPtr->value.objPtr;
        (*tosPtr)->refCount++;
        pc += 2;
        if (*pc == INST_LOAD_SCALAR_1) {
            goto op_INST_LOAD_SCALAR_1;
        }
        goto nextInstruction;
    }
    objResultPtr = KivPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, KIV_LEAVE_ERR_MSG,
            pc[1]);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(2, 0, objResultPtr);
}

op_INST_LOAD_SCALAR_4: {
    int slot = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    objResultPtr = KivExecLoadLocal(iPtr, slot);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(5, 0, objResultPtr);
}

op_INST_LOAD_ARRAY_1:
op_INST_LOAD_ARRAY_4: {
    int bytes = (*pc == INST_LOAD_ARRAY_1) ? 2 : 5;
    int slot = (bytes == 2) ? static_cast<int>(pc[1]) : static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    objResultPtr = KivExecLoadArrayLocal(iPtr, slot, TOS);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(bytes, 1, objResultPtr);
}

op_INST_LOAD_SCALAR_STK:
op_INST_LOAD_STK:
    objResultPtr = Kiv_ObjGetVar2(interp, TOS, nullptr, KIV_LEAVE_ERR_MSG);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(1, 1, objResultPtr);

op_INST_LOAD_ARRAY_STK:
    objResultPtr = Kiv_ObjGetVar2(interp, NOS, TOS, KIV_LEAVE_ERR_MSG);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(1, 2, objResultPtr);

op_INST_STORE_SCALAR_1: {
    Var *varPtr = &iPtr->varFrame->compiledLocals[pc[1]];
    while (varPtr->varFlags & VAR_LINK) {
        varPtr = varPtr->value.linkPtr;
    }
    if (!(varPtr->varFlags & (VAR_ARRAY | VAR_ALL_TRACES | VAR_DEAD_HASH))) {
        Kiv_Obj *valuePtr = TOS;
        Kiv_Obj *oldPtr = varPtr->value.objPtr;
        // Storing the value the variable already holds changes nothing. Otherwise the new
        // reference is counted and stored before the old value is released, so the variable does
        // not point at a freed value at any time.
        if (oldPtr != valuePtr) {
            valuePtr->refCount++;
            varPtr->value.objPtr = valuePtr;
            if (oldPtr != nullptr) {
                Kiv_DecrRefCount(oldPtr);
            }
        }
        // When the result would be popped next, both instructions are done in one step: the
        // operand is dropped and 3 bytes are skipped, two for the store and one for the pop.
        if (pc[2] == INST_POP) {
            POP_DROP();
            NEXT_INST(3);
        }
        NEXT_INST(2);
    }
    objResultPtr = KivPtrSetVar(interp, varPtr, nullptr, nullptr, nullptr, TOS,
            KIV_LEAVE_ERR_MSG, pc[1]);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(2, 1, objResultPtr);
}

op_INST_LAPPEND_SCALAR_1: {
    // A plain local holding an unshared list (or nothing): append in place.
    Var *varPtr = &iPtr->varFrame->compiledLocals[pc[1]];
    while (varPtr->varFlags & VAR_LINK) {
        varPtr = varPtr->value.linkPtr;
    }
    Kiv_Obj *listPtr = varPtr->value.objPtr;
    if (!(varPtr->varFlags & (VAR_ARRAY | VAR_ALL_TRACES | VAR_DEAD_HASH))) {
        if (listPtr == nullptr) {
            listPtr = Kiv_NewListObj(1, tosPtr);
            listPtr->refCount = 1;
            varPtr->value.objPtr = listPtr;
            goto lappendDone;
        }
        // The count of one also covers appending a list to itself: the operand on the stack is
        // then the same value, the count is at least two, and the general path is taken. Otherwise
        // the list would be modified while it is its own new element.
        if (listPtr->refCount == 1 && listPtr->objType == &kivListType
                && Kiv_ListObjAppendElement(nullptr, listPtr, TOS) == KIV_OK) {
            goto lappendDone;
        }
    }
    goto lappendGeneral;
lappendDone:
    if (pc[2] == INST_POP) {
        POP_DROP();
        NEXT_INST(3);
    }
    FINISH(2, 1, listPtr);
}
lappendGeneral:
op_INST_STORE_SCALAR_4:
op_INST_APPEND_SCALAR_1:
op_INST_APPEND_SCALAR_4:
op_INST_LAPPEND_SCALAR_4: {
    int op = *pc;
    bool wide = (op == INST_STORE_SCALAR_4 || op == INST_APPEND_SCALAR_4
            || op == INST_LAPPEND_SCALAR_4);
    int bytes = wide ? 5 : 2;
    int slot = wide ? static_cast<int>(KivGetUInt4AtPtr(pc + 1)) : static_cast<int>(pc[1]);
    int flags = StoreFlags(op);
    objResultPtr = KivExecStoreLocal(iPtr, slot, nullptr, TOS, flags);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    if (pc[bytes] == INST_POP) {
        POP_DROP();
        NEXT_INST(bytes + 1);
    }
    FINISH(bytes, 1, objResultPtr);
}

op_INST_STORE_ARRAY_1:
op_INST_STORE_ARRAY_4:
op_INST_APPEND_ARRAY_1:
op_INST_APPEND_ARRAY_4:
op_INST_LAPPEND_ARRAY_1:
op_INST_LAPPEND_ARRAY_4: {
    int op = *pc;
    bool wide = (op == INST_STORE_ARRAY_4 || op == INST_APPEND_ARRAY_4
            || op == INST_LAPPEND_ARRAY_4);
    int bytes = wide ? 5 : 2;
    int slot = wide ? static_cast<int>(KivGetUInt4AtPtr(pc + 1)) : static_cast<int>(pc[1]);
    int flags = StoreFlags(op);
    objResultPtr = KivExecStoreLocal(iPtr, slot, NOS, TOS, flags);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(bytes, 2, objResultPtr);
}

op_INST_STORE_SCALAR_STK:
op_INST_STORE_STK:
op_INST_APPEND_STK:
op_INST_LAPPEND_STK: {
    int flags = StoreFlags(*pc);
    objResultPtr = KivExecStoreName(iPtr, NOS, nullptr, TOS, flags);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(1, 2, objResultPtr);
}

op_INST_STORE_ARRAY_STK:
op_INST_APPEND_ARRAY_STK:
op_INST_LAPPEND_ARRAY_STK: {
    int flags = StoreFlags(*pc);
    objResultPtr = KivExecStoreName(iPtr, tosPtr[-2], NOS, TOS, flags);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(1, 3, objResultPtr);
}

op_INST_INCR_SCALAR1_IMM: {
    Var *varPtr = &iPtr->varFrame->compiledLocals[pc[1]];
    int incr = KivGetInt1AtPtr(pc + 2);
    while (varPtr->varFlags & VAR_LINK) {
        varPtr = varPtr->value.linkPtr;
    }
    Kiv_Obj *valuePtr = varPtr->value.objPtr;
    // The flags are tested before the value is looked into, because for an array the pointer does
    // not lead to a plain value. Integer overflow falls through to the general call instead of
    // wrapping round.
    if (!(varPtr->varFlags & (VAR_ARRAY | VAR_ALL_TRACES | VAR_DEAD_HASH)) && valuePtr != nullptr
            && valuePtr->objType == &kivIntType) {
        Kiv_WideInt sum;
        if (!__builtin_add_overflow(valuePtr->intRep.wideValue, static_cast<Kiv_WideInt>(incr),
                &sum)) {
            valuePtr = StoreLocalInteger(varPtr, valuePtr, sum);
            // The variable is updated already and nothing has been pushed, so a following pop is
            // skipped without touching the stack.
            if (pc[3] == INST_POP) {
                NEXT_INST(4);
            }
            PUSH_OBJECT(valuePtr);
            NEXT_INST(3);
        }
    }
    objResultPtr = KivExecIncrLocal(iPtr, pc[1], nullptr, Kiv_NewIntObj(incr));
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(3, 0, objResultPtr);
}

op_INST_INCR_SCALAR_1: {
    // Two plain integers without overflow: no general call.
    Var *varPtr = &iPtr->varFrame->compiledLocals[pc[1]];
    while (varPtr->varFlags & VAR_LINK) {
        varPtr = varPtr->value.linkPtr;
    }
    Kiv_Obj *valuePtr = varPtr->value.objPtr;
    Kiv_Obj *incrPtr = TOS;
    Kiv_WideInt sum;
    // Texts that read as integers (arguments, literals) take their
    // integer form once.
    if (valuePtr != nullptr) {
        CacheInteger(valuePtr);
    }
    CacheInteger(incrPtr);
    if (!(varPtr->varFlags & (VAR_ARRAY | VAR_ALL_TRACES | VAR_DEAD_HASH)) && valuePtr != nullptr
            && valuePtr->objType == &kivIntType && incrPtr->objType == &kivIntType
            && !__builtin_add_overflow(valuePtr->intRep.wideValue, incrPtr->intRep.wideValue,
                    &sum)) {
        valuePtr = StoreLocalInteger(varPtr, valuePtr, sum);
        if (pc[2] == INST_POP) {
            POP_DROP();
            NEXT_INST(3);
        }
        FINISH(2, 1, valuePtr);
    }
}
    objResultPtr = KivExecIncrLocal(iPtr, pc[1], nullptr, TOS);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(2, 1, objResultPtr);

op_INST_INCR_ARRAY_1:
    objResultPtr = KivExecIncrLocal(iPtr, pc[1], NOS, TOS);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(2, 2, objResultPtr);

op_INST_INCR_ARRAY1_IMM:
    objResultPtr = KivExecIncrLocal(iPtr, pc[1], TOS, Kiv_NewIntObj(KivGetInt1AtPtr(pc + 2)));
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(3, 1, objResultPtr);

op_INST_INCR_SCALAR_STK:
op_INST_INCR_STK:
    objResultPtr = KivExecIncrName(iPtr, NOS, nullptr, TOS);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(1, 2, objResultPtr);

op_INST_INCR_ARRAY_STK:
    objResultPtr = KivExecIncrName(iPtr, tosPtr[-2], NOS, TOS);
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(1, 3, objResultPtr);

op_INST_INCR_SCALAR_STK_IMM:
op_INST_INCR_STK_IMM:
    objResultPtr = KivExecIncrName(iPtr, TOS, nullptr, Kiv_NewIntObj(KivGetInt1AtPtr(pc + 1)));
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(2, 1, objResultPtr);

op_INST_INCR_ARRAY_STK_IMM:
    objResultPtr = KivExecIncrName(iPtr, NOS, TOS, Kiv_NewIntObj(KivGetInt1AtPtr(pc + 1)));
    if (objResultPtr == nullptr) {
        goto gotError;
    }
    FINISH(2, 2, objResultPtr);

op_INST_EXIST_SCALAR:
    FINISH(5, 0, BOOL_OBJ(KivExecLocalExists(iPtr,
            static_cast<int>(KivGetUInt4AtPtr(pc + 1)), nullptr)));

op_INST_EXIST_ARRAY:
    FINISH(5, 1, BOOL_OBJ(KivExecLocalExists(iPtr,
            static_cast<int>(KivGetUInt4AtPtr(pc + 1)), TOS)));

op_INST_EXIST_STK:
    FINISH(1, 1, BOOL_OBJ(KivExecNameExists(iPtr, TOS, nullptr)));

op_INST_EXIST_ARRAY_STK:
    FINISH(1, 2, BOOL_OBJ(KivExecNameExists(iPtr, NOS, TOS)));

op_INST_UNSET_SCALAR:
    if (KivExecUnsetLocal(iPtr, static_cast<int>(KivGetUInt4AtPtr(pc + 2)), nullptr,
            pc[1]) != KIV_OK) {
        goto gotError;
    }
    NEXT_INST(6);

op_INST_UNSET_ARRAY:
    if (KivExecUnsetLocal(iPtr, static_cast<int>(KivGetUInt4AtPtr(pc + 2)), TOS,
            pc[1]) != KIV_OK) {
        goto gotError;
    }
    POP_DROP();
    NEXT_INST(6);

op_INST_UNSET_STK:
    // The first operand tells whether a failure matters. With 0 no message is asked for and a
    // failing unset is ignored; the name is popped and the code goes on.
    if (KivObjUnsetVar2(interp, TOS, nullptr, pc[1] ? KIV_LEAVE_ERR_MSG : 0) != KIV_OK
            && pc[1]) {
        goto gotError;
    }
    POP_DROP();
    NEXT_INST(2);

op_INST_UNSET_ARRAY_STK:
    if (KivObjUnsetVar2(interp, NOS, TOS, pc[1] ? KIV_LEAVE_ERR_MSG : 0) != KIV_OK
            && pc[1]) {
        goto gotError;
    }
    POP_DROP();
    POP_DROP();
    NEXT_INST(2);

// Just the name is popped. The word below it stays, so that several variables can be linked with
// the same one; it has to be dropped by a later instruction.
op_INST_UPVAR:
    if (KivExecUpvar(iPtr, static_cast<int>(KivGetUInt4AtPtr(pc + 1)), NOS, TOS) != KIV_OK) {
        goto gotError;
    }
    POP_DROP();
    NEXT_INST(5);

op_INST_NSUPVAR:
    if (KivExecNsUpvar(iPtr, static_cast<int>(KivGetUInt4AtPtr(pc + 1)), NOS, TOS) != KIV_OK) {
        goto gotError;
    }
    POP_DROP();
    NEXT_INST(5);

op_INST_VARIABLE:
    if (KivExecVariable(iPtr, static_cast<int>(KivGetUInt4AtPtr(pc + 1)), TOS) != KIV_OK) {
        goto gotError;
    }
    POP_DROP();
    NEXT_INST(5);

op_INST_ARRAY_EXISTS_IMM: {
    int exists;
    if (KivExecArrayExists(iPtr, static_cast<int>(KivGetUInt4AtPtr(pc + 1)), nullptr,
            &exists) != KIV_OK) {
        goto gotError;
    }
    FINISH(5, 0, BOOL_OBJ(exists));
}

op_INST_ARRAY_EXISTS_STK: {
    int exists;
    // A slot of -1 tells the helper that the array is given by name in the last operand rather
    // than by a compiled local.
    if (KivExecArrayExists(iPtr, -1, TOS, &exists) != KIV_OK) {
        goto gotError;
    }
    FINISH(1, 1, BOOL_OBJ(exists));
}

op_INST_ARRAY_MAKE_IMM:
    if (KivExecArrayMake(iPtr, static_cast<int>(KivGetUInt4AtPtr(pc + 1)), nullptr) != KIV_OK) {
        goto gotError;
    }
    NEXT_INST(5);

op_INST_ARRAY_MAKE_STK:
    if (KivExecArrayMake(iPtr, -1, TOS) != KIV_OK) {
        goto gotError;
    }
    POP_DROP();
    NEXT_INST(1);

    // ---------------------------------------------------------------
    // Jumps and branches
    // ---------------------------------------------------------------

op_INST_JUMP_1:
    NEXT_INST(KivGetInt1AtPtr(pc + 1));

op_INST_JUMP_4:
    NEXT_INST(KivGetInt4AtPtr(pc + 1));

op_INST_JUMP_TRUE_1:
op_INST_JUMP_TRUE_4:
op_INST_JUMP_FALSE_1:
op_INST_JUMP_FALSE_4: {
    int b;
    if (TestBoolean(interp, TOS, &b) != KIV_OK) {
        goto gotError;
    }
    POP_DROP();
    // The opcode is read after the operand is gone, which is fine because pc has not moved. If the
    // operand has no boolean value, the error path finds it still on the stack and drops it when
    // unwinding.
    int op = *pc;
    bool takeOnTrue = (op == INST_JUMP_TRUE_1 || op == INST_JUMP_TRUE_4);
    bool one = (op == INST_JUMP_TRUE_1 || op == INST_JUMP_FALSE_1);
    if ((b != 0) == takeOnTrue) {
        NEXT_INST(one ? KivGetInt1AtPtr(pc + 1) : KivGetInt4AtPtr(pc + 1));
    }
    NEXT_INST(one ? 2 : 5);
}

op_INST_JUMP_TABLE: {
    auto *jtPtr = static_cast<JumptableInfo *>(
            codePtr->auxDataArrayPtr[KivGetUInt4AtPtr(pc + 1)].clientData);
    // The lookup uses the string owned by the top word, so it must come before the pop. A hit
    // gives a displacement from this instruction; a miss goes on behind its 5 bytes, where the
    // default case begins.
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&jtPtr->hashTable, Kiv_GetString(TOS));
    POP_DROP();
    if (hPtr != nullptr) {
        NEXT_INST(static_cast<int>(reinterpret_cast<intptr_t>(Kiv_GetHashValue(hPtr))));
    }
    NEXT_INST(5);
}

op_INST_RETURN_CODE_BRANCH: {
    int code;
    if (Kiv_GetIntFromObj(nullptr, TOS, &code) != KIV_OK || code == 0) {
        KivPanicNoReturn("returnCodeBranch: no completion code");
    }
    POP_DROP();
    if (code >= 1 && code <= 4) {
        // The instruction is one byte long and followed by two-byte slots, one for each code from
        // 1 to 4. Code 1 goes to pc + 1, code 2 to pc + 3 and code 4 to pc + 7; every other code
        // goes to pc + 9, behind the slots. Code 0 has no slot, so it counts as an internal error.
        NEXT_INST(2 * code - 1);
    }
    NEXT_INST(9);
}

    // ---------------------------------------------------------------
    // Arithmetic and comparison
    // ---------------------------------------------------------------

op_INST_EQ:
op_INST_NEQ:
op_INST_LT:
op_INST_GT:
op_INST_LE:
op_INST_GE:
op_INST_LOR:
op_INST_LAND: {
    int op = *pc;
    int &b = testResult;
    Kiv_Obj *v1 = NOS;
    Kiv_Obj *v2 = TOS;
    // The integer fast path covers the six comparisons only: lor and land
    // test truth, not order.
    if (v1->objType == &kivIntType && v2->objType == &kivIntType
            && op >= INST_EQ && op <= INST_GE) {
        Kiv_WideInt a = v1->intRep.wideValue, c = v2->intRep.wideValue;
        switch (op) {
        case INST_EQ: b = a == c; break;
        case INST_NEQ: b = a != c; break;
        case INST_LT: b = a < c; break;
        case INST_GT: b = a > c; break;
        case INST_LE: b = a <= c; break;
        default: b = a >= c; break;
        }
    } else if (KivExecCompare(interp, op, v1, v2, &b) != KIV_OK) {
        goto gotError;
    }
    goto pushBooleanOrJump;
}

pushBooleanOrJump: {
    // A test followed by a conditional jump takes the jump at once.
    int b = testResult;
    // Tests that come here must be one byte long and have two operands, as the offsets depend on
    // it: the jump is at pc + 1 and its displacement counts from there. For a jumpFalse1 with
    // displacement 10, a false test goes to pc + 11 and a true one to pc + 3. The boolean is never
    // pushed in that case.
    switch (pc[1]) {
    case INST_JUMP_FALSE_1:
        POP_DROP();
        POP_DROP();
        NEXT_INST(b ? 3 : 1 + KivGetInt1AtPtr(pc + 2));
    case INST_JUMP_TRUE_1:
        POP_DROP();
        POP_DROP();
        NEXT_INST(b ? 1 + KivGetInt1AtPtr(pc + 2) : 3);
    case INST_JUMP_FALSE_4:
        POP_DROP();
        POP_DROP();
        NEXT_INST(b ? 6 : 1 + KivGetInt4AtPtr(pc + 2));
    case INST_JUMP_TRUE_4:
        POP_DROP();
        POP_DROP();
        NEXT_INST(b ? 1 + KivGetInt4AtPtr(pc + 2) : 6);
    default:
        FINISH(1, 2, BOOL_OBJ(b));
    }
}

op_INST_STREQ:
op_INST_STRNEQ: {
    int cmp = KivStringCompareObjs(NOS, TOS, 1);
    testResult = (*pc == INST_STREQ) ? (cmp == 0) : (cmp != 0);
    goto pushBooleanOrJump;
}

op_INST_STRCMP: {
    int cmp = KivStringCompareObjs(NOS, TOS, 0);
    // The comparison may return any negative or positive number; scripts see just -1, 0 or 1.
    FINISH(1, 2, Kiv_NewIntObj(cmp < 0 ? -1 : (cmp > 0 ? 1 : 0)));
}

op_INST_ADD:
op_INST_SUB:
op_INST_MULT:
op_INST_DIV:
op_INST_MOD:
op_INST_EXPON:
op_INST_BITOR:
op_INST_BITXOR:
op_INST_BITAND:
op_INST_LSHIFT:
op_INST_RSHIFT: {
    Kiv_Obj *v1 = NOS;
    Kiv_Obj *v2 = TOS;
    int op = *pc;
    if ((op == INST_ADD || op == INST_SUB) && v1->objType == &kivIntType
            && v2->objType == &kivIntType) {
        Kiv_WideInt r;
        bool overflow = (op == INST_ADD)
                ? __builtin_add_overflow(v1->intRep.wideValue, v2->intRep.wideValue, &r)
                : __builtin_sub_overflow(v1->intRep.wideValue, v2->intRep.wideValue, &r);
        if (!overflow) {
            // An unshared left operand is overwritten and stays on the stack as the result, so one
            // pop is enough. If both operands are the same value it has two references, counts as
            // shared and gets a new result. Overflow leaves both operands as they were for the
            // general call.
            if (!Kiv_IsShared(v1)) {
                v1->intRep.wideValue = r;
                if (v1->bytes != nullptr) {
                    Kiv_InvalidateStringRep(v1);
                }
                POP_DROP();
                NEXT_INST(1);
            }
            FINISH(1, 2, Kiv_NewWideIntObj(r));
        }
    }
    Kiv_Obj *resPtr = KivExecArith(interp, op, v1, v2);
    if (resPtr == nullptr) {
        goto gotError;
    }
    // Getting the left operand back means it was changed in place and its stack reference is still
    // the right one. Any other result replaces both operands.
    if (resPtr == v1) {
        POP_DROP();
        NEXT_INST(1);
    }
    FINISH(1, 2, resPtr);
}

op_INST_UPLUS:
op_INST_UMINUS:
op_INST_BITNOT:
op_INST_NOT:
op_INST_TRY_CVT_TO_NUMERIC: {
    Kiv_Obj *resPtr = KivExecUnary(interp, *pc, TOS);
    if (resPtr == nullptr) {
        goto gotError;
    }
    if (resPtr == TOS) {
        NEXT_INST(1);
    }
    FINISH(1, 1, resPtr);
}

    // ---------------------------------------------------------------
    // Strings
    // ---------------------------------------------------------------

op_INST_STRLEN:
    FINISH(1, 1, Kiv_NewIntObj(Kiv_GetCharLength(TOS)));

op_INST_STRINDEX: {
    int index;
    if (KivGetIntForIndex(interp, TOS, Kiv_GetCharLength(NOS) - 1, &index) != KIV_OK) {
        goto gotError;
    }
    // The result is made and referenced before the operands are dropped, which matters when it
    // shares anything with them.
    FINISH(1, 2, KivStringIndexObj(NOS, index));
}

op_INST_STRMATCH: {
    int b = KivStringMatchObj(TOS, NOS, KivGetInt1AtPtr(pc + 1));
    FINISH(2, 2, BOOL_OBJ(b));
}

op_INST_STRMAP:
    FINISH(1, 3, KivStringMapOne(tosPtr[-2], NOS, TOS, 0));

op_INST_STRFIND:
    FINISH(1, 2, Kiv_NewIntObj(KivStringFirst(NOS, TOS, 0)));

op_INST_STRRFIND:
    FINISH(1, 2, Kiv_NewIntObj(KivStringLast(NOS, TOS, INT_MAX)));

op_INST_STRRANGE_IMM: {
    int numChars = Kiv_GetCharLength(TOS);
    int first = DecodeIndexImm(KivGetInt4AtPtr(pc + 1), numChars);
    int last = DecodeRangeEnd(KivGetInt4AtPtr(pc + 5), numChars);
    FINISH(9, 1, KivStringRangeObj(TOS, first, last));
}

op_INST_STRRANGE: {
    int end = Kiv_GetCharLength(tosPtr[-2]) - 1;
    int first, last;
    // Both indices are read against the position of the last character, so "end" means the same
    // for each. The range call then deals with positions outside the string.
    if (KivGetIntForIndex(interp, NOS, end, &first) != KIV_OK
            || KivGetIntForIndex(interp, TOS, end, &last) != KIV_OK) {
        goto gotError;
    }
    FINISH(1, 3, KivStringRangeObj(tosPtr[-2], first, last));
}

op_INST_REGEXP:
    KivSetError(interp, {"regular expressions cannot be matched: the regular expression "
            "engine is not built in"}, {"KIV", "REGEXP", "UNAVAILABLE"});
    goto gotError;

    // ---------------------------------------------------------------
    // Lists
    // ---------------------------------------------------------------

op_INST_LIST: {
    int n = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    FINISH(5, n, Kiv_NewListObj(n, tosPtr - n + 1));
}

op_INST_LIST_LENGTH: {
    int length;
    if (Kiv_ListObjLength(interp, TOS, &length) != KIV_OK) {
        goto gotError;
    }
    FINISH(1, 1, Kiv_NewIntObj(length));
}

op_INST_LIST_INDEX: {
    // An integer index into a list: the element, or the empty string.
    if (TOS->objType == &kivIntType && NOS->objType == &kivListType) {
        int objc;
        Kiv_Obj **objv;
        Kiv_ListObjGetElements(nullptr, NOS, &objc, &objv);
        Kiv_WideInt index = TOS->intRep.wideValue;
        // The element takes its new reference before the list is released. The list may be the
        // element's last other holder, and dropping it first would free the value about to be
        // pushed.
        FINISH(1, 2, (index >= 0 && index < objc) ? objv[index] : KivNewObj());
    }
    Kiv_Obj *resPtr = KivLindexList(interp, NOS, TOS);
    if (resPtr == nullptr) {
        goto gotError;
    }
    DROP_WORDS(2);
    *++tosPtr = resPtr;
    NEXT_INST(1);
}

op_INST_LINDEX_MULTI: {
    int n = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    // The n words are the list followed by n - 1 indices. With n = 3 the list is tosPtr[-2] and
    // the indices start at tosPtr[-1].
    Kiv_Obj *resPtr = KivLindexFlat(interp, tosPtr[1 - n], n - 1, tosPtr - n + 2);
    if (resPtr == nullptr) {
        goto gotError;
    }
    DROP_WORDS(n);
    *++tosPtr = resPtr;
    NEXT_INST(5);
}

op_INST_LIST_INDEX_IMM: {
    int objc;
    Kiv_Obj **objv;
    if (Kiv_ListObjGetElements(interp, TOS, &objc, &objv) != KIV_OK) {
        goto gotError;
    }
    int index = DecodeIndexImm(KivGetInt4AtPtr(pc + 1), objc);
    FINISH(5, 1, (index >= 0 && index < objc) ? objv[index] : KivNewObj());
}

op_INST_LIST_RANGE_IMM: {
    int objc;
    Kiv_Obj **objv;
    if (Kiv_ListObjGetElements(interp, TOS, &objc, &objv) != KIV_OK) {
        goto gotError;
    }
    int first = DecodeIndexImm(KivGetInt4AtPtr(pc + 1), objc);
    int last = DecodeRangeEnd(KivGetInt4AtPtr(pc + 5), objc);
    if (first < 0) {
        first = 0;
    }
    if (last >= objc) {
        last = objc - 1;
    }
    // When the clamped range covers the whole list, the operand itself is the answer and stays on
    // the stack. That includes an empty list, where last becomes -1 and equals objc - 1.
    if (first == 0 && last == objc - 1) {
        NEXT_INST(9);
    }
    FINISH(9, 1, (first > last) ? KivNewObj() : Kiv_NewListObj(last - first + 1, objv + first));
}

op_INST_LSET_LIST: {
    // The list comes from a variable that will take the result: drop the
    // stack's reference first so that it can be changed in place.
    Kiv_Obj *listPtr = TOS;
    tosPtr--;
    // If the stack holds the last reference, giving it up now would free the list before the call
    // could use it. In that case the reference is kept until afterwards; otherwise it is given up
    // first, which leaves a count of one when only the variable holds the list.
    bool held = listPtr->refCount <= 1;
    if (!held) {
        listPtr->refCount--;
    }
    Kiv_Obj *resPtr = KivLsetList(interp, listPtr, NOS, TOS);
    if (held) {
        Kiv_DecrRefCount(listPtr);
    }
    // The list word left the stack earlier, so on failure the error path sees just the index and
    // the value. Both are dropped during unwinding, and the list is not released twice.
    if (resPtr == nullptr) {
        goto gotError;
    }
    DROP_WORDS(2);
    *++tosPtr = resPtr;
    NEXT_INST(1);
}

op_INST_LSET_FLAT: {
    int n = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    Kiv_Obj *listPtr = TOS;
    tosPtr--;
    bool held = listPtr->refCount <= 1;
    if (!held) {
        listPtr->refCount--;
    }
    // The n words are the n - 2 indices, then the value, then the list on top. With n = 4, once
    // the list is off, the indices start at tosPtr[-2] and the value is tosPtr[0]; the 3 remaining
    // words are dropped at the end.
    Kiv_Obj *resPtr = KivLsetFlat(interp, listPtr, n - 2, tosPtr - n + 2, TOS);
    if (held) {
        Kiv_DecrRefCount(listPtr);
    }
    if (resPtr == nullptr) {
        goto gotError;
    }
    DROP_WORDS(n - 1);
    *++tosPtr = resPtr;
    NEXT_INST(5);
}

op_INST_LIST_IN:
op_INST_LIST_NOT_IN: {
    int found;
    if (ListContains(interp, NOS, TOS, &found) != KIV_OK) {
        goto gotError;
    }
    testResult = (*pc == INST_LIST_IN) ? found : !found;
    goto pushBooleanOrJump;
}

op_INST_LIST_CONCAT: {
    Kiv_Obj *v1 = NOS;
    Kiv_Obj *v2 = TOS;
    int length1, length2;
    if (Kiv_ListObjLength(interp, v1, &length1) != KIV_OK
            || Kiv_ListObjLength(interp, v2, &length2) != KIV_OK) {
        goto gotError;
    }
    if (length2 == 0) {
        POP_DROP();
        NEXT_INST(1);
    }
    // An empty left list allows the right operand to be the result, but only if its text is
    // already in list form. Otherwise the general path builds a proper list, so that the result's
    // text is that of a list.
    if (length1 == 0 && KivListIsCanonical(v2)) {
        FINISH(1, 2, v2);
    }
    // Joining a list with itself means two references, so it counts as shared and a copy is
    // extended instead. That way the elements being read are not in the list being changed.
    if (!Kiv_IsShared(v1)) {
        if (Kiv_ListObjAppendList(interp, v1, v2) != KIV_OK) {
            goto gotError;
        }
        POP_DROP();
        NEXT_INST(1);
    }
    Kiv_Obj *resPtr = Kiv_DuplicateObj(v1);
    if (Kiv_ListObjAppendList(interp, resPtr, v2) != KIV_OK) {
        Kiv_DecrRefCount(resPtr);
        goto gotError;
    }
    FINISH(1, 2, resPtr);
}

    // ---------------------------------------------------------------
    // Dictionaries
    // ---------------------------------------------------------------

op_INST_DICT_GET: {
    int n = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    Kiv_Obj *resPtr = KivExecDictGet(iPtr, n - 1, tosPtr - n + 1);
    if (resPtr == nullptr) {
        goto gotError;
    }
    FINISH(5, n, resPtr);
}

op_INST_DICT_EXISTS: {
    int n = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    int b = KivExecDictExists(n - 1, tosPtr - n + 1);
    FINISH(5, n, BOOL_OBJ(b));
}

op_INST_VERIFY_DICT: {
    int size;
    if (Kiv_DictObjSize(interp, TOS, &size) != KIV_OK) {
        goto gotError;
    }
    POP_DROP();
    NEXT_INST(1);
}

op_INST_DICT_SET:
op_INST_DICT_UNSET:
op_INST_DICT_INCR_IMM:
op_INST_DICT_APPEND:
op_INST_DICT_LAPPEND: {
    int op = *pc;
    int bytes, slot, pops;
    long n = 0;
    switch (op) {
    // The meaning of the first operand differs by instruction. For dictSet it counts the keys,
    // with the value on top: setting 5 under keys a and b has n = 2 and takes 3 words. For
    // dictUnset it counts the keys alone, for dictIncrImm it is the signed increment with a single
    // key on the stack. The append forms have no such operand and take a key and a value.
    case INST_DICT_SET:
        n = static_cast<long>(KivGetUInt4AtPtr(pc + 1));
        slot = static_cast<int>(KivGetUInt4AtPtr(pc + 5));
        bytes = 9;
        pops = static_cast<int>(n + 1);
        break;
    case INST_DICT_UNSET:
        n = static_cast<long>(KivGetUInt4AtPtr(pc + 1));
        slot = static_cast<int>(KivGetUInt4AtPtr(pc + 5));
        bytes = 9;
        pops = static_cast<int>(n);
        break;
    case INST_DICT_INCR_IMM:
        n = KivGetInt4AtPtr(pc + 1);
        slot = static_cast<int>(KivGetUInt4AtPtr(pc + 5));
        bytes = 9;
        pops = 1;
        break;
    default:
        slot = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
        bytes = 5;
        pops = 2;
        break;
    }
    // The helper gets the address of the lowest of the words, so it finds the first key at index 0
    // whichever form runs.
    Kiv_Obj *resPtr = KivExecDictUpdate(iPtr, op, slot, n, tosPtr - pops + 1);
    if (resPtr == nullptr) {
        goto gotError;
    }
    if (pc[bytes] == INST_POP) {
        DROP_WORDS(pops);
        NEXT_INST(bytes + 1);
    }
    FINISH(bytes, pops, resPtr);
}

op_INST_DICT_FIRST:
op_INST_DICT_NEXT: {
    int slot = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    Kiv_Obj *keyPtr, *valuePtr;
    int done;
    if (*pc == INST_DICT_FIRST) {
        if (KivExecDictFirst(iPtr, slot, TOS, &keyPtr, &valuePtr, &done) != KIV_OK) {
            goto gotError;
        }
        POP_DROP();
    } else {
        KivExecDictNext(iPtr, slot, &keyPtr, &valuePtr, &done);
    }
    // Three words are pushed in either case: value, key and the done flag on top. At the end of
    // the dictionary, empty values stand in for the first two, so the code after the branch on the
    // flag finds the same depth on both paths.
    if (done) {
        PUSH_OBJECT(KivNewObj());
        PUSH_OBJECT(KivNewObj());
    } else {
        PUSH_OBJECT(valuePtr);
        PUSH_OBJECT(keyPtr);
    }
    PUSH_OBJECT(BOOL_OBJ(done));
    NEXT_INST(5);
}

op_INST_DICT_DONE:
    KivExecDictDone(iPtr, static_cast<int>(KivGetUInt4AtPtr(pc + 1)));
    NEXT_INST(5);

op_INST_DICT_UPDATE_START:
op_INST_DICT_UPDATE_END: {
    int slot = static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    auto *infoPtr = static_cast<DictUpdateInfo *>(
            codePtr->auxDataArrayPtr[KivGetUInt4AtPtr(pc + 5)].clientData);
    if (*pc == INST_DICT_UPDATE_START) {
        if (KivExecDictUpdateStart(iPtr, slot, infoPtr, TOS) != KIV_OK) {
            goto gotError;
        }
        // The top word stays on the stack, because the matching update-end instruction needs the
        // same operand and pops it.
        NEXT_INST(9);
    }
    if (KivExecDictUpdateEnd(iPtr, slot, infoPtr, TOS) != KIV_OK) {
        goto gotError;
    }
    POP_DROP();
    NEXT_INST(9);
}

op_INST_DICT_EXPAND: {
    int pathc;
    Kiv_Obj **pathv;
    if (Kiv_ListObjGetElements(interp, TOS, &pathc, &pathv) != KIV_OK) {
        goto gotError;
    }
    // The path and the dictionary are replaced by the list of keys. That list is what the
    // recombine instructions later take as their top word to know which variables to write back.
    Kiv_Obj *keysPtr = KivDictWithInit(interp, NOS, pathc, pathv);
    if (keysPtr == nullptr) {
        goto gotError;
    }
    FINISH(1, 2, keysPtr);
}

op_INST_DICT_RECOMBINE_STK:
op_INST_DICT_RECOMBINE_IMM: {
    bool stk = (*pc == INST_DICT_RECOMBINE_STK);
    int pathc;
    Kiv_Obj **pathv;
    if (Kiv_ListObjGetElements(interp, NOS, &pathc, &pathv) != KIV_OK) {
        goto gotError;
    }
    // The stack form has the variable name below the path and the keys and so drops 3 words; the
    // other form gets the name from a local slot and drops 2.
    Kiv_Obj *varNamePtr = stk ? tosPtr[-2]
            : KivExecLocalName(iPtr, static_cast<int>(KivGetUInt4AtPtr(pc + 1)));
    if (varNamePtr == nullptr || KivDictWithFinish(interp, varNamePtr, pathc, pathv, TOS)
            != KIV_OK) {
        goto gotError;
    }
    DROP_WORDS(stk ? 3 : 2);
    NEXT_INST(stk ? 1 : 5);
}

    // ---------------------------------------------------------------
    // Loops
    // ---------------------------------------------------------------

op_INST_FOREACH_START_4: {
    auto *infoPtr = static_cast<ForeachInfo *>(
            codePtr->auxDataArrayPtr[KivGetUInt4AtPtr(pc + 1)].clientData);
    KivExecForeachReset(iPtr, infoPtr);
    NEXT_INST(5);
}

op_INST_FOREACH_STEP_4: {
    auto *infoPtr = static_cast<ForeachInfo *>(
            codePtr->auxDataArrayPtr[KivGetUInt4AtPtr(pc + 1)].clientData);
    int more;
    if (KivExecForeachStep(iPtr, infoPtr, &more) != KIV_OK) {
        goto gotError;
    }
    // The step pushes no flag and reads the conditional jump behind it directly, so a jumpFalse
    // must come next. If there is more to do, that jump is stepped over by 2 or 5 bytes; if not,
    // its displacement is applied from the jump's own address.
    const unsigned char *jumpPc = pc + 5;
    bool one = (*jumpPc == INST_JUMP_FALSE_1);
    if (more) {
        pc = jumpPc + (one ? 2 : 5);
        goto nextInstruction;
    }
    pc = jumpPc + (one ? KivGetInt1AtPtr(jumpPc + 1) : KivGetInt4AtPtr(jumpPc + 1));
    goto nextInstruction;
}

op_INST_BREAK:
    result = KIV_BREAK;
    cleanup = 0;
    goto processException;

op_INST_CONTINUE:
    result = KIV_CONTINUE;
    cleanup = 0;
    goto processException;

    // ---------------------------------------------------------------
    // Catch and return
    // ---------------------------------------------------------------

op_INST_BEGIN_CATCH_4:
    // The depth on entering the catch is saved, and processCatch cuts the stack back to it. The
    // operand is not read here. The cell stays in use until endCatch, which has to run on the
    // normal and the caught path alike to keep catchTop balanced.
    CatchStack(rec)[++rec->catchTop] = DEPTH();
    NEXT_INST(5);

op_INST_END_CATCH:
    rec->catchTop--;
    Kiv_ResetResult(interp);
    // The code recorded by processException is cleared here, so a later done instruction, which
    // returns rec->result, does not report an exception that was already caught.
    rec->result = KIV_OK;
    NEXT_INST(1);

op_INST_PUSH_RESULT: {
    Kiv_Obj *resPtr = Kiv_GetObjResult(interp);
    // The reference moves from the interpreter to the stack, so the value is not counted again,
    // and a fresh empty value takes its place as the interpreter's result.
    Kiv_Obj *freshPtr = KivNewObj();
    freshPtr->refCount = 1;
    iPtr->resultObj = freshPtr;
    *++tosPtr = resPtr;
    NEXT_INST(1);
}

op_INST_PUSH_RETURN_CODE:
    // rec->result was set when the exception was taken, or is still KIV_OK if the catch body ended
    // normally. It has to be read before endCatch resets it.
    PUSH_OBJECT(Kiv_NewIntObj(rec->result));
    NEXT_INST(1);

op_INST_PUSH_RETURN_OPTS:
    PUSH_OBJECT(Kiv_GetReturnOptions(interp, rec->result));
    NEXT_INST(1);

op_INST_SYNTAX:
    iPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
op_INST_RETURN_IMM: {
    // The stack holds the result value with the return options above it. If the code and level
    // amount to a normal completion, the options are dropped and the value stays as the result of
    // the command. Otherwise the value becomes the interpreter's result and both words are left to
    // the exception path.
    int code = KivGetInt4AtPtr(pc + 1);
    int level = static_cast<int>(KivGetUInt4AtPtr(pc + 5));
    result = KivProcessReturn(interp, code, level, TOS);
    if (result == KIV_OK) {
        POP_DROP();
        NEXT_INST(9);
    }
    if (*pc == INST_SYNTAX) {
        iPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
    }
    Kiv_SetObjResult(interp, NOS);
    cleanup = 2;
    goto processException;
}

op_INST_RETURN_STK: {
    Kiv_Obj *optionsPtr = TOS;
    // The options dictionary decides the completion code. When that code is KIV_OK the command
    // ends normally: the options are dropped and the value under them is its result.
    result = Kiv_SetReturnOptions(interp, optionsPtr);
    if (result == KIV_OK) {
        POP_DROP();
        NEXT_INST(1);
    }
    Kiv_SetObjResult(interp, NOS);
    if (result == KIV_ERROR) {
        Kiv_SetReturnOptions(interp, optionsPtr);
    }
    cleanup = 2;
    goto processException;
}

op_INST_DONE:
    // Code that leaves nothing on the stack keeps the interpreter's current result. Otherwise the
    // top word becomes the result, and any further words are dropped at leaveExecution.
    if (tosPtr > initTosPtr) {
        Kiv_SetObjResult(interp, TOS);
        POP_DROP();
    }
    result = rec->result;
    goto leaveExecution;

    // ---------------------------------------------------------------
    // Introspection and the object system
    // ---------------------------------------------------------------

op_INST_CURRENT_NAMESPACE: {
    Namespace *nsPtr = KivGetCurrentNs(iPtr);
    PUSH_OBJECT(Kiv_NewStringObj(nsPtr == iPtr->globalNs ? "::" : nsPtr->qualifiedName, -1));
    NEXT_INST(1);
}

op_INST_INFO_LEVEL_NUMBER:
    PUSH_OBJECT(Kiv_NewIntObj(iPtr->varFrame->level));
    NEXT_INST(1);

op_INST_INFO_LEVEL_ARGS: {
    Kiv_Obj *resPtr;
    if (InfoLevelArgs(interp, TOS, &resPtr) != KIV_OK) {
        goto gotError;
    }
    FINISH(1, 1, resPtr);
}

op_INST_RESOLVE_CMD: {
    Kiv_Command cmd = Kiv_GetCommandFromObj(interp, TOS);
    Kiv_Obj *resPtr = KivNewObj();
    // A name that finds no command is no error: the result is then the empty string.
    if (cmd != nullptr) {
        Kiv_GetCommandFullName(interp, cmd, resPtr);
    }
    FINISH(1, 1, resPtr);
}

op_INST_KIVOO_SELF:
    KivSetError(interp, {"self may only be called from inside a method"},
            {"KIV", "OO", "CONTEXT_REQUIRED"});
    goto gotError;

op_INST_KIVOO_IS_OBJECT:
    // No value names an object until the object system exists.
    FINISH(1, 1, BOOL_OBJ(0));

op_INST_KIVOO_CLASS:
op_INST_KIVOO_NAMESPACE: {
    const char *name = Kiv_GetString(TOS);
    KivSetError(interp, {name, " does not refer to an object"}, {"KIV", "LOOKUP", "OBJECT", name});
    goto gotError;
}

    // ---------------------------------------------------------------
    // Exception processing
    // ---------------------------------------------------------------

gotError:
    // The operands of the failing instruction may still be on the stack. No cleanup count is
    // needed, since a catch cuts the stack to its saved depth and leaving drops everything.
    result = KIV_ERROR;
    cleanup = 0;

// pc must still be at the instruction that raised the condition, since the ranges, the error line
// and the logged command are all found from it. The stack may hold any number of words above the
// depth that the handler expects.
processException: {
    rec->result = result;
    int before = codePtr->numExceptRanges;
    if (result == KIV_BREAK || result == KIV_CONTINUE) {
        // A loop range takes it; a loop without a continue target passes
        // a continue on to the enclosing range.
        int index;
        ExceptionRange *rangePtr;
        // Ranges are tried from the innermost outward. A catch inside the loop takes a break
        // before the loop does. For a continue without a target, `before` moves to the range just
        // seen, so the next search starts outside it.
        while ((rangePtr = FindExceptRange(pc, codePtr, before, false, &index)) != nullptr) {
            if (rangePtr->type == CATCH_EXCEPTION_RANGE) {
                goto processCatch;
            }
            int target = (result == KIV_BREAK) ? rangePtr->breakOffset : rangePtr->continueOffset;
            if (target != -1) {
                DROP_WORDS(cleanup);
                // Words of the commands the exception cut short go too:
                // the loop goes on at the depth it started with.
                while (rec->expandMarks != nullptr
                        && ExpandMarkDepth(rec->expandMarks) >= rangePtr->stackDepth) {
                    PopExpandMark(rec);
                }
                while (DEPTH() > rangePtr->stackDepth) {
                    POP_DROP();
                }
                // The loop has dealt with the exception, so both the local code and the recorded
                // one return to normal before execution goes on at the break or continue target.
                result = KIV_OK;
                rec->result = KIV_OK;
                pc = codePtr->codeStart + target;
                goto nextInstruction;
            }
            if (result == KIV_BREAK) {
                break;
            }
            before = index;
        }
        if (rangePtr == nullptr && before == codePtr->numExceptRanges) {
            // No loop here: the procedure that turns this into an error
            // reports the line of this command.
            KivExecSetErrorLine(iPtr, codePtr, pc);
            goto leaveExecution;
        }
    }

    if (result == KIV_ERROR) {
        // Commands around an enclosing catch never see the error.
        int index, from = 0;
        // The start of the innermost catch range limits the log: commands that begin before it
        // will see the catch succeed, so they do not belong in the error trace. Without an open
        // catch the limit is 0 and all enclosing commands are logged.
        ExceptionRange *catchPtr = (rec->catchTop >= 0)
                ? FindExceptRange(pc, codePtr, codePtr->numExceptRanges, true, &index) : nullptr;
        if (catchPtr != nullptr) {
            from = catchPtr->codeOffset;
        }
        // A stale command run from its text was logged by that evaluation;
        // its line is the one in this code.
        bool rerun = (*pc == INST_START_COMMAND);
        if (rerun) {
            KivExecSetErrorLine(iPtr, codePtr, pc);
        }
        KivExecLogFailure(iPtr, codePtr, pc, tosPtr, from,
                rerun || (iPtr->interpFlags & KIV_INTERP_ERR_ALREADY_LOGGED) != 0);
    }
    iPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
    // A cancelled or rewound evaluation leaves even if a catch is open, so a script cannot stop
    // its own cancellation by catching it.
    if ((iPtr->interpFlags & (KIV_INTERP_CANCELED | KIV_INTERP_CANCEL_UNWIND))
            || iPtr->execEnv->rewind || rec->catchTop < 0) {
        goto leaveExecution;
    }
    {
        int index;
        // An open catch does not have to cover pc: the code of its handler, for example, runs
        // before endCatch but may lie outside the range. The exception then leaves this execution
        // instead of entering the same handler again.
        if (FindExceptRange(pc, codePtr, codePtr->numExceptRanges, true, &index) == nullptr) {
            goto leaveExecution;
        }
        before = index + 1;
    }

processCatch: {
        int index;
        ExceptionRange *rangePtr = FindExceptRange(pc, codePtr, before, true, &index);
        // The saved depth is read but not popped; the handler's endCatch does that. The handler
        // starts with the stack as it was at beginCatch4 and asks for the result, code and options
        // by separate instructions.
        long depth = CatchStack(rec)[rec->catchTop];
        // Expansions opened inside the catch are abandoned with their words.
        while (rec->expandMarks != nullptr && ExpandMarkDepth(rec->expandMarks) >= depth) {
            PopExpandMark(rec);
        }
        DROP_WORDS(DEPTH() - depth);
        pc = codePtr->codeStart + rangePtr->catchOffset;
        goto nextInstruction;
    }
}

leaveExecution: {
    if (result != KIV_OK && result != KIV_ERROR && iPtr->nestingLevel == 0) {
        // The outermost command holding pc: a break in a compiled body or
        // a substitution is reported with the command it leaves.
        int length = 0, cmdIdx = -1;
        const char *cmd = KivGetEnclosingCmdForCodePc(pc, codePtr, -1, &length, &cmdIdx);
        iPtr->execEnv->leaveCmd = cmd;
        iPtr->execEnv->leaveCmdLength = length;
        // The search starts at the innermost command and is given the index of the last one found
        // each time. leaveCmd is overwritten at each step, so what remains after the loop is the
        // outermost command.
        while (cmd != nullptr) {
            iPtr->execEnv->leaveCmd = cmd;
            iPtr->execEnv->leaveCmdLength = length;
            cmd = KivGetEnclosingCmdForCodePc(pc, codePtr, cmdIdx, &length, &cmdIdx);
        }
    }
    if (result == KIV_RETURN && iPtr->pendingReturnCode == KIV_ERROR
            && iPtr->pendingReturnLevel == 1 && !KivExecReturnHasErrorLine(iPtr)) {
        // The procedure this leaves fails: its error line is this command's.
        KivExecSetErrorLine(iPtr, codePtr, pc);
    }
    // Markers are values with references of their own and do not lie on the operand stack, so
    // dropping the words below would not free them.
    while (rec->expandMarks != nullptr) {
        PopExpandMark(rec);
    }
    if (tosPtr < initTosPtr) {
        std::fprintf(stderr,
                "\nKivNRExecuteByteCode: abnormal return at pc %u: stack top %d < entry stack top %d\n",
                static_cast<unsigned>(pc - codePtr->codeStart),
                static_cast<int>(DEPTH()), 0);
        KivPanicNoReturn("KivNRExecuteByteCode execution failure: end stack top < start stack top");
    }
    DROP_WORDS(DEPTH());
    // The order matters: the next frame is read from the record, so the record is freed last,
    // after the frame chain is restored and the reference taken at the start is given back. From
    // then on neither the record nor the code may be used.
    iPtr->innermostCommandFrame = rec->cmdFrame.nextPtr;
    KivReleaseByteCode(codePtr);
    KivStackFree(interp, rec);
    return result;
}

#undef TOS
#undef NOS
#undef DEPTH
#undef PUSH_OBJECT
#undef POP_DROP
#undef DROP_WORDS
#undef NEXT_INST
#undef FINISH
#undef CALLOUT_SETUP
#undef BOOL_OBJ
}

extern "C" void KivFinalizeExecution(void) {
    // Nothing process-wide is held: the instruction table is constant and
    // execution environments belong to their interpreters.
}
