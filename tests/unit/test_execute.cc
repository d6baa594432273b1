// The bytecode engine from C: the evaluation-stack allocator, hand-made
// ByteCode run by the engine (calls out, exception ranges, expansion
// growth, stale inline code, error logging), deep non-recursive nesting and
// deletion of what running code refers to.

#include "kivExecInt.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------
// A tiny assembler for test ByteCode
// ---------------------------------------------------------------------

struct Asm {
    // The built ByteCode points to this string's characters, so the Asm has to outlive any run of
    // its code.
    std::string source;
    std::vector<unsigned char> code;
    // Holds one reference per entry, taken in Lit and dropped in the destructor. An entry's index
    // is the operand of the push instruction.
    std::vector<Kiv_Obj *> lits;
    std::vector<ExceptionRange> ranges;
    // Positions are absolute here; Build turns the offsets into differences from the previous
    // command.
    struct Cmd {
        int codeOffset, codeLen, srcOffset, srcLen;
    };
    std::vector<Cmd> cmds;
    // The encoded command map, in the order code offset differences, code lengths, source offset
    // differences, source lengths.
    std::vector<unsigned char> map[4];
    // Set by hand in each test to the deepest operand stack its code reaches before any expansion;
    // nothing here computes it from the instructions.
    int maxStack = 0;
    int maxExcept = 0;
    ByteCode *bc = nullptr;

    explicit Asm(std::string src = "") : source(std::move(src)) {}
    // Frees just the record itself. Its code, literals, ranges and maps belong to the members of
    // this struct, which are destroyed afterwards.
    ~Asm() {
        for (Kiv_Obj *objPtr : lits) {
            Kiv_DecrRefCount(objPtr);
        }
        if (bc != nullptr) {
            Kiv_Free(bc);
        }
    }

    int Here() const { return static_cast<int>(code.size()); }
    // Equal texts are not merged: pushing "k" twice creates two literals. Code that needs the same
    // object twice must reuse the returned index.
    int Lit(const std::string &text) {
        Kiv_Obj *objPtr = Kiv_NewStringObj(text.data(), static_cast<int>(text.size()));
        Kiv_IncrRefCount(objPtr);
        lits.push_back(objPtr);
        return static_cast<int>(lits.size()) - 1;
    }
    void Op(int op) { code.push_back(static_cast<unsigned char>(op)); }
    // The operand is cut to one byte, so a negative jump distance is stored in two's complement:
    // -1 becomes 0xFF.
    void Op1(int op, int a) {
        Op(op);
        code.push_back(static_cast<unsigned char>(a));
    }
    void Put4(int a) {
        unsigned char b[4];
        KivStoreInt4AtPtr(a, b);
        code.insert(code.end(), b, b + 4);
    }
    void Op4(int op, int a) {
        Op(op);
        Put4(a);
    }
    void Push(const std::string &text) { Op1(INST_PUSH_1, Lit(text)); }
    // Takes the offset of the operand, not of the instruction, and overwrites four bytes that must
    // already be there.
    void Patch4(int at, int value) { KivStoreInt4AtPtr(value, &code[static_cast<size_t>(at)]); }
    // A command spanning code [from, Here()) and the source text given.
    void Command(int from, const std::string &text) {
        // Finds the first occurrence, so a command text that appears twice in the source is mapped
        // to the earlier place both times.
        size_t at = source.find(text);
        cmds.push_back({from, Here() - from, static_cast<int>(at), static_cast<int>(text.size())});
    }
    // The three -1 fields are the break, continue and catch targets, meaning that none is set.
    // Callers fill in the ones they need once the offsets are known.
    int Range(ExceptionRangeType type, int from, int to) {
        ranges.push_back({type, 0, from, to - from, -1, -1, -1, 0});
        return static_cast<int>(ranges.size()) - 1;
    }

    // Writes one byte when the value fits, otherwise the marker 0xFF followed by four bytes. So 5
    // becomes the byte 05, while 200 takes five bytes.
    static void Item(std::vector<unsigned char> &out, int value, bool delta) {
        // Differences between source offsets may be negative. -1 is left out of the short form
        // because its single byte would be 0xFF, the same as the marker.
        bool fits = delta ? (value >= -127 && value <= 127 && value != -1)
                : (value >= 0 && value <= 127);
        if (fits) {
            out.push_back(static_cast<unsigned char>(value));
        } else {
            out.push_back(0xFF);
            unsigned char b[4];
            KivStoreInt4AtPtr(value, b);
            out.insert(out.end(), b, b + 4);
        }
    }

    // The record stores raw pointers into this object's vectors, so everything must be emitted
    // before this call; appending later could move the storage. Call it once, since the destructor
    // frees only the last record.
    ByteCode *Build() {
        int prevCode = 0, prevSrc = 0;
        for (const Cmd &c : cmds) {
            // For "t::cat a b; t::cat c" the commands start at code 0 and 9 and at source 0 and
            // 12. The maps receive the offset differences 0, 9 and 0, 12, the code lengths 8, 6
            // and the source lengths 10, 8.
            Item(map[0], c.codeOffset - prevCode, false);
            Item(map[1], c.codeLen, false);
            Item(map[2], c.srcOffset - prevSrc, true);
            Item(map[3], c.srcLen, false);
            prevCode = c.codeOffset;
            prevSrc = c.srcOffset;
        }
        bc = static_cast<ByteCode *>(Kiv_Alloc(sizeof(ByteCode)));
        // Fields not set below, such as the epochs, the namespace and the flags, start out as
        // zero. A test that depends on them fills them in after Build.
        std::memset(bc, 0, sizeof(ByteCode));
        // This reference stands for the Asm itself, so a run that balances its own references does
        // not bring the count to zero.
        bc->refCount = 1;
        bc->source = source.c_str();
        bc->numSrcBytes = static_cast<int>(source.size());
        bc->numCommands = static_cast<int>(cmds.size());
        bc->numCodeBytes = Here();
        bc->numLitObjects = static_cast<int>(lits.size());
        bc->numExceptRanges = static_cast<int>(ranges.size());
        bc->maxExceptDepth = maxExcept;
        bc->maxStackDepth = maxStack;
        bc->codeStart = code.data();
        bc->objArrayPtr = lits.data();
        bc->exceptArrayPtr = ranges.data();
        bc->codeDeltaStart = map[0].data();
        bc->codeLengthStart = map[1].data();
        bc->srcDeltaStart = map[2].data();
        bc->srcLengthStart = map[3].data();
        return bc;
    }
};

struct ExecFixture : ::testing::Test {
    Kiv_Interp *interp = nullptr;
    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override {
        // A test that deletes the interpreter itself sets the pointer to null, and then there is
        // nothing left to delete.
        if (interp != nullptr) {
            Kiv_DeleteInterp(interp);
        }
    }
    std::string Result() { return Kiv_GetString(Kiv_GetObjResult(interp)); }
    std::string ErrorInfo() {
        Interp *iPtr = KivInterp(interp);
        return iPtr->errorInfo ? Kiv_GetString(iPtr->errorInfo) : "";
    }
    // Remembers the current top of the callback stack, starts the code, then runs callbacks until
    // that mark is reached. The code returned by the last step is the final one; the one from
    // KivNRExecuteByteCode may still change.
    int Run(ByteCode *bc) {
        Interp *iPtr = KivInterp(interp);
        NRE_callback *rootPtr = iPtr->execEnv->callbackPtr;
        int code = KivNRExecuteByteCode(interp, bc);
        return KivNRRunCallbacks(interp, code, rootPtr);
    }
};

}  // namespace

namespace {

// ---------------------------------------------------------------------
// Test commands
// ---------------------------------------------------------------------

int CatCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_Obj *resultPtr = Kiv_NewObj();
    for (int i = 1; i < objc; i++) {
        if (i > 1) {
            Kiv_AppendToObj(resultPtr, " ", 1);
        }
        Kiv_AppendObjToObj(resultPtr, objv[i]);
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

int ErrCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_SetObjResult(interp, objc > 1 ? objv[1] : Kiv_NewStringObj("failed", -1));
    return KIV_ERROR;
}

// t::code n: completes with code n.
int CodeCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const objv[]) {
    int code;
    Kiv_GetIntFromObj(interp, objv[1], &code);
    // Clears the result so that just the code is left to observe, which is why the catch test
    // expects an empty first element, as in "{} 3".
    Kiv_ResetResult(interp);
    return code;
}

// The command name is not counted, so the number equals the words that followed it.
int CountCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const[]) {
    Kiv_SetObjResult(interp, Kiv_NewIntObj(objc - 1));
    return KIV_OK;
}

int calls = 0;
int CallsCmd(Kiv_ClientData, Kiv_Interp *, int, Kiv_Obj *const[]) {
    calls++;
    return KIV_OK;
}

// The names place these commands in the namespace t, which one of the deletion tests later removes
// as a whole.
void AddCommands(Kiv_Interp *interp) {
    Kiv_CreateObjCommand(interp, "t::cat", CatCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "t::err", ErrCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "t::code", CodeCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "t::count", CountCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "t::calls", CallsCmd, nullptr, nullptr);
}

struct EngineTest : ExecFixture {
    void SetUp() override {
        // The base version creates the interpreter, so it has to run before commands can be added.
        ExecFixture::SetUp();
        AddCommands(interp);
    }
};

// ---------------------------------------------------------------------
// The evaluation stack
// ---------------------------------------------------------------------

TEST_F(ExecFixture, StackBlocksAreLifoAcrossSegments) {
    // Blocks larger than the first segment force new segments; every block
    // keeps its contents until freed, and freeing in reverse returns to the
    // first segment.
    Interp *iPtr = KivInterp(interp);
    // Remembers the segment in use at the start, to show at the end that freeing the blocks came
    // back to it.
    ExecStack *firstPtr = iPtr->execEnv->execStackPtr;
    std::vector<unsigned char *> blocks;
    for (int i = 0; i < 12; i++) {
        // Sizes run from 8000 to 96000 bytes, 624000 in total.
        int size = 1000 * (i + 1) * 8;
        auto *p = static_cast<unsigned char *>(KivStackAlloc(interp, size));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        std::memset(p, i + 1, static_cast<size_t>(size));
        blocks.push_back(p);
    }
    for (int i = 11; i >= 0; i--) {
        int size = 1000 * (i + 1) * 8;
        // Samples a byte every 997 bytes across the block instead of checking them all.
        for (int j = 0; j < size; j += 997) {
            ASSERT_EQ(blocks[static_cast<size_t>(i)][j], i + 1) << "block " << i;
        }
        KivStackFree(interp, blocks[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(iPtr->execEnv->execStackPtr, firstPtr);
}

TEST_F(ExecFixture, StackReallocKeepsContentsWhenMoving) {
    auto *a = static_cast<int *>(KivStackAlloc(interp, 64));
    // b lies on top of a, which is what allows it to be resized; a stays untouched below it. Its
    // 40 bytes hold the ten integers written next.
    auto *b = static_cast<int *>(KivStackAlloc(interp, 40));
    for (int i = 0; i < 10; i++) {
        b[i] = i * 7;
    }
    // Growing in place, then far beyond the segment.
    b = static_cast<int *>(KivStackRealloc(interp, b, 80));
    b = static_cast<int *>(KivStackRealloc(interp, b, 400000));
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(b[i], i * 7);
    }
    // 400000 bytes hold 100000 integers, so this writes the last one of the enlarged block.
    b[99999] = 1;
    KivStackFree(interp, b);
    KivStackFree(interp, a);
    // The stack is usable as before.
    auto *c = static_cast<int *>(KivStackAlloc(interp, 16));
    // Getting a's old address again shows that the top of the stack returned to where it began,
    // even though b had moved elsewhere.
    EXPECT_EQ(static_cast<void *>(c), static_cast<void *>(a));
    KivStackFree(interp, c);
}

TEST_F(ExecFixture, StackMisuseIsFatal) {
    void *a = KivStackAlloc(interp, 24);
    void *b = KivStackAlloc(interp, 8);
    // a lies under b, so it may be neither freed nor resized yet. Death tests run their statement
    // in a child process, so this process's stack is unchanged and the two frees below are still
    // in order.
    EXPECT_DEATH(KivStackFree(interp, a), "KivStackFree: incorrect freePtr");
    EXPECT_DEATH(KivStackRealloc(interp, a, 100), "KivStackRealloc: incorrect ptr");
    KivStackFree(interp, b);
    KivStackFree(interp, a);
}

// ---------------------------------------------------------------------
// Running code
// ---------------------------------------------------------------------

TEST_F(EngineTest, InvokesCommandsInOrder) {
    Asm a("t::cat a b; t::cat c");
    a.maxStack = 3;
    a.Push("t::cat");
    a.Push("a");
    a.Push("b");
    // The operand counts the command name too: "t::cat", "a" and "b" make 3.
    a.Op1(INST_INVOKE_STK_1, 3);
    a.Command(0, "t::cat a b");
    // Discards the first command's result, so that the second one is what INST_DONE returns.
    a.Op(INST_POP);
    int second = a.Here();
    a.Push("t::cat");
    a.Push("c");
    a.Op1(INST_INVOKE_STK_1, 2);
    a.Command(second, "t::cat c");
    a.Op(INST_DONE);
    ASSERT_EQ(Run(a.Build()), KIV_OK);
    EXPECT_EQ(Result(), "c");
    // The count is back to the one reference Build set, so the run released any it took.
    EXPECT_EQ(a.bc->refCount, 1);
}

TEST_F(EngineTest, ErrorIsLoggedWithCommandTextAndInnerContext) {
    Asm a("t::cat a\nt::err boom");
    a.maxStack = 2;
    a.Push("t::cat");
    a.Push("a");
    a.Op1(INST_INVOKE_STK_1, 2);
    a.Command(0, "t::cat a");
    a.Op(INST_POP);
    int second = a.Here();
    a.Push("t::err");
    a.Push("boom");
    a.Op1(INST_INVOKE_STK_1, 2);
    a.Command(second, "t::err boom");
    a.Op(INST_DONE);
    ASSERT_EQ(Run(a.Build()), KIV_ERROR);
    EXPECT_EQ(Result(), "boom");
    EXPECT_EQ(ErrorInfo(), "boom\n    while executing\n\"t::err boom\"");
    EXPECT_EQ(Kiv_GetErrorLine(interp), 2);
    Kiv_Obj *optionsPtr = Kiv_GetReturnOptions(interp, KIV_ERROR);
    Kiv_IncrRefCount(optionsPtr);
    Kiv_Obj *keyPtr = Kiv_NewStringObj("-errorstack", -1);
    Kiv_Obj *stackPtr = nullptr;
    Kiv_DictObjGet(interp, optionsPtr, keyPtr, &stackPtr);
    ASSERT_NE(stackPtr, nullptr);
    // The trace above quotes the source text, whereas the inner context is made from the failing
    // instruction's name and its operands.
    EXPECT_STREQ(Kiv_GetString(stackPtr), "INNER {invokeStk1 t::err boom}");
    Kiv_DecrRefCount(keyPtr);
    Kiv_DecrRefCount(optionsPtr);
}

// The inner context of the first error stays held (saved interpreter
// state, as a callback that runs a script keeps it); a second error in
// compiled code must then build a new inner context, not reuse that one.
TEST_F(EngineTest, InnerContextStillHeldByASavedStateIsReplaced) {
    // These scripts are compiled by the engine from plain values, unlike the hand-made code in the
    // neighbouring tests.
    Kiv_Obj *firstPtr = Kiv_NewStringObj("t::err first", -1);
    Kiv_Obj *secondPtr = Kiv_NewStringObj("t::err second", -1);
    Kiv_IncrRefCount(firstPtr);
    Kiv_IncrRefCount(secondPtr);
    ASSERT_EQ(Kiv_EvalObjEx(interp, firstPtr, 0), KIV_ERROR);
    // From here until the restore, the saved state keeps the first error's data alive while the
    // second error is raised.
    Kiv_InterpState state = Kiv_SaveInterpState(interp, KIV_ERROR);
    ASSERT_EQ(Kiv_EvalObjEx(interp, secondPtr, 0), KIV_ERROR);
    Kiv_Obj *optionsPtr = Kiv_GetReturnOptions(interp, KIV_ERROR);
    Kiv_IncrRefCount(optionsPtr);
    Kiv_Obj *keyPtr = Kiv_NewStringObj("-errorstack", -1);
    Kiv_Obj *stackPtr = nullptr;
    Kiv_DictObjGet(interp, optionsPtr, keyPtr, &stackPtr);
    ASSERT_NE(stackPtr, nullptr);
    EXPECT_STREQ(Kiv_GetString(stackPtr), "INNER {invokeStk1 t::err second}");
    Kiv_DecrRefCount(keyPtr);
    Kiv_DecrRefCount(optionsPtr);
    // Restoring returns the code that was saved and brings back the first result, which the second
    // error must not have altered.
    EXPECT_EQ(Kiv_RestoreInterpState(interp, state), KIV_ERROR);
    EXPECT_EQ(Result(), "first");
    Kiv_DecrRefCount(firstPtr);
    Kiv_DecrRefCount(secondPtr);
}

// catch: the error path pushes the result and the code.
void EmitCatch(Asm &a, const char *cmd, const char *arg) {
    a.maxStack = 3;
    a.maxExcept = 1;
    // The bounds are placeholders. The range is needed now because INST_BEGIN_CATCH_4 takes its
    // index, but the length of the body is known only further down.
    int range = a.Range(CATCH_EXCEPTION_RANGE, 0, 0);
    a.Op4(INST_BEGIN_CATCH_4, range);
    int body = a.Here();
    a.Push(cmd);
    a.Push(arg);
    a.Op1(INST_INVOKE_STK_1, 2);
    // The range covers just the pushes and the call, not the instructions that open and close the
    // catch.
    a.ranges[0].codeOffset = body;
    a.ranges[0].numCodeBytes = a.Here() - body;
    a.Command(body, std::string(cmd) + " " + arg);
    a.Op(INST_END_CATCH);
    int jumpAt = a.Here();
    // Carries the normal result past the handler. The distance is unknown until the handler has
    // been emitted, so 0 is stored for now.
    a.Op4(INST_JUMP_4, 0);
    a.ranges[0].catchOffset = a.Here();
    // An error enters here. The result and then the code are pushed and joined, so "t::err boom"
    // leaves "boom 1".
    a.Op(INST_PUSH_RESULT);
    a.Op(INST_PUSH_RETURN_CODE);
    a.Op(INST_END_CATCH);
    a.Op4(INST_LIST, 2);
    // The distance counts from the jump's opcode, while the operand starts one byte later. With
    // the jump at 12 and the end at 25, the value stored is 13.
    a.Patch4(jumpAt + 1, a.Here() - jumpAt);
    a.Op(INST_DONE);
}

TEST_F(EngineTest, CatchRangeTakesErrorsAndOtherCodes) {
    struct Case {
        const char *cmd, *arg, *result;
    } cases[] = {
        {"t::err", "boom", "boom 1"},
        {"t::code", "3", "{} 3"},
        {"t::code", "4", "{} 4"},
        {"t::code", "6", "{} 6"},
        {"t::cat", "fine", "fine"},
    };
    for (const Case &c : cases) {
        Asm a(std::string(c.cmd) + " " + c.arg);
        EmitCatch(a, c.cmd, c.arg);
        ASSERT_EQ(Run(a.Build()), KIV_OK) << c.cmd << " " << c.arg;
        EXPECT_EQ(Result(), c.result) << c.cmd << " " << c.arg;
    }
}

// A loop range around a call of t::code n; break goes to "broke",
// continue to "continued" (or the enclosing range when the inner loop has
// no continue target).
struct LoopCase {
    int code;
    bool innerContinues;
    const char *result;
    int completion;
};

void EmitLoops(Asm &a, int code, bool innerContinues) {
    a.maxStack = 2;
    // Reserves both entries so that their indexes are known; the full records are assigned below,
    // once the targets have offsets.
    int outer = a.Range(LOOP_EXCEPTION_RANGE, 0, 0);
    int inner = a.Range(LOOP_EXCEPTION_RANGE, 0, 0);
    int start = a.Here();
    a.Push("t::code");
    a.Push(std::to_string(code));
    a.Op1(INST_INVOKE_STK_1, 2);
    a.Command(start, "t::code " + std::to_string(code));
    int end = a.Here();
    a.Op(INST_DONE);
    // The continue target lies 3 bytes after the break target, because the push takes two bytes
    // and INST_DONE one. Changing the code emitted between them means changing this number.
    a.ranges[static_cast<size_t>(outer)] = {LOOP_EXCEPTION_RANGE, 0, start, end - start,
        a.Here(), a.Here() + 3, -1, 0};
    a.Push("outer broke");
    a.Op(INST_DONE);
    a.Push("outer continued");
    a.Op(INST_DONE);
    int innerBreak = a.Here();
    a.Push("broke");
    a.Op(INST_DONE);
    // Both ranges cover the same call, and the nesting level of 1 marks this one as the inner. A
    // continue target of -1 makes it pass a continue on to the outer range, while break still
    // stops here.
    a.ranges[static_cast<size_t>(inner)] = {LOOP_EXCEPTION_RANGE, 1, start, end - start,
        innerBreak, innerContinues ? a.Here() : -1, -1, 0};
    a.Push("continued");
    a.Op(INST_DONE);
}

TEST_F(EngineTest, BreakAndContinueFindTheirLoop) {
    const LoopCase cases[] = {
        {3, true, "broke", KIV_OK},
        {4, true, "continued", KIV_OK},
        // No continue target here: the enclosing loop takes it.
        {4, false, "outer continued", KIV_OK},
        {3, false, "broke", KIV_OK},
    };
    for (const LoopCase &c : cases) {
        Asm a("t::code " + std::to_string(c.code));
        EmitLoops(a, c.code, c.innerContinues);
        ASSERT_EQ(Run(a.Build()), c.completion) << c.code;
        EXPECT_EQ(Result(), c.result) << c.code << " " << c.innerContinues;
    }
}

TEST_F(EngineTest, ContinueWithoutTargetReachesEnclosingCatch) {
    Asm a("t::code 4");
    a.maxStack = 3;
    a.maxExcept = 1;
    int catchRange = a.Range(CATCH_EXCEPTION_RANGE, 0, 0);
    a.Op4(INST_BEGIN_CATCH_4, catchRange);
    int start = a.Here();
    a.Push("t::code");
    a.Push("4");
    a.Op1(INST_INVOKE_STK_1, 2);
    a.Command(start, "t::code 4");
    int end = a.Here();
    // Sets up a loop range over the same call as the catch. Just its break target gets filled in,
    // so the code 4 finds no continue target and goes on to the catch.
    a.Range(LOOP_EXCEPTION_RANGE, start, end);
    a.ranges[1].breakOffset = end;
    a.ranges[0].codeOffset = start;
    a.ranges[0].numCodeBytes = end - start;
    a.Op(INST_END_CATCH);
    a.Op(INST_DONE);
    // The handler pushes the return code alone, so the final result is "4" with no message beside
    // it.
    a.ranges[0].catchOffset = a.Here();
    a.Op(INST_PUSH_RETURN_CODE);
    a.Op(INST_END_CATCH);
    a.Op(INST_DONE);
    ASSERT_EQ(Run(a.Build()), KIV_OK);
    EXPECT_EQ(Result(), "4");
}

TEST_F(EngineTest, BreakOutsideAnyLoopLeavesWithTheCode) {
    Asm a("break");
    a.maxStack = 1;
    a.Op(INST_BREAK);
    a.Command(0, "break");
    a.Op(INST_DONE);
    // The code has no ranges, and Run calls the engine directly, so the break comes back as it is
    // instead of being turned into an error.
    EXPECT_EQ(Run(a.Build()), KIV_BREAK);
}

TEST_F(EngineTest, ExpansionGrowsTheStackWithoutCorruptingTheRecord) {
    // A catch entry lies below the expanded words; after the operand stack
    // grew (the record moved), an error must still restore the catch depth.
    std::string list;
    for (int i = 0; i < 5000; i++) {
        list += std::to_string(i) + " ";
    }
    // One command returns normally and the other fails, so both ways out are tried after the stack
    // has grown.
    for (const char *cmd : {"t::count", "t::err"}) {
        Asm a(std::string(cmd) + " {*}$l x");
        // Enough for "below", the command name, the list and "x" before expansion. The 5000
        // expanded words do not fit, which forces the stack to grow during the run.
        a.maxStack = 4;
        a.maxExcept = 1;
        a.Range(CATCH_EXCEPTION_RANGE, 0, 0);
        a.Push("below");
        a.Op4(INST_BEGIN_CATCH_4, 0);
        int start = a.Here();
        a.Op(INST_EXPAND_START);
        a.Push(cmd);
        a.Push(list);
        // The operand matches the stack depth at this point: "below", the command name and the
        // list make 3. In the empty expansion test the list is alone and the operand is 1.
        a.Op4(INST_EXPAND_STK_TOP, 3);
        a.Push("x");
        a.Op(INST_INVOKE_EXPANDED);
        a.Command(start, std::string(cmd) + " {*}$l x");
        a.ranges[0].codeOffset = start;
        a.ranges[0].numCodeBytes = a.Here() - start;
        a.Op(INST_END_CATCH);
        // Joins the value pushed before the catch with the outcome, so the result also shows that
        // "below" survived the move.
        a.Op4(INST_LIST, 2);
        a.Op(INST_DONE);
        a.ranges[0].catchOffset = a.Here();
        a.Op(INST_PUSH_RETURN_CODE);
        a.Op(INST_END_CATCH);
        a.Op4(INST_LIST, 2);
        a.Op(INST_DONE);
        ASSERT_EQ(Run(a.Build()), KIV_OK) << cmd;
        // The list gives 5000 arguments and "x" one more, hence 5001. The failing command leaves
        // the handler's code 1 instead.
        EXPECT_EQ(Result(), std::string(cmd) == "t::count" ? "below 5001" : "below 1") << cmd;
    }
}

TEST_F(EngineTest, EmptyExpansionInvokesNothing) {
    Asm a("{*}{}");
    a.maxStack = 1;
    a.Op(INST_EXPAND_START);
    a.Push("");
    a.Op4(INST_EXPAND_STK_TOP, 1);
    // The empty list adds no words, so there is not even a command name to look up, and the run
    // succeeds with an empty result.
    a.Op(INST_INVOKE_EXPANDED);
    a.Command(0, "{*}{}");
    a.Op(INST_DONE);
    ASSERT_EQ(Run(a.Build()), KIV_OK);
    EXPECT_EQ(Result(), "");
}

TEST_F(EngineTest, StaleInlineCodeRunsFromItsText) {
    Interp *iPtr = KivInterp(interp);
    Asm a("t::cat fresh");
    a.maxStack = 1;
    a.Op4(INST_START_COMMAND, 0);
    a.Put4(1);
    a.Push("inline");
    // Fills in the length of the inline code. The instruction starts at offset 0, so the current
    // offset is also the distance: 9 bytes for the instruction and 2 for the push, 11 in total.
    a.Patch4(1, a.Here());
    a.Command(0, "t::cat fresh");
    a.Op(INST_DONE);
    ByteCode *bc = a.Build();
    // Build leaves these three fields at zero. They must match the interpreter's present state for
    // the inline code to be accepted in the first run.
    bc->compileEpoch = iPtr->compiledCodeEpoch;
    bc->nsPtr = iPtr->globalNs;
    bc->nsEpoch = iPtr->globalNs->compileResolverEpoch;
    ASSERT_EQ(Run(bc), KIV_OK);
    EXPECT_EQ(Result(), "inline");
    EXPECT_FALSE(bc->flags & KIV_BYTECODE_RECOMPILE);
    // Redefinitions bump the epoch: the inline code no longer applies.
    iPtr->compiledCodeEpoch++;
    // The same record runs again, now with an outdated epoch. The command is evaluated from its
    // source text, giving "fresh", and the flag checked below marks the record for recompiling.
    ASSERT_EQ(Run(bc), KIV_OK);
    EXPECT_EQ(Result(), "fresh");
    EXPECT_TRUE(bc->flags & KIV_BYTECODE_RECOMPILE);
}

// lor and land on two integers test truth, whatever the order of the
// operands; the comparisons of the same operands keep their own sense.
TEST_F(EngineTest, LogicalInstructionsOnIntegersTestTruth) {
    struct Case { unsigned char op; const char *left, *right, *expect; };
    const Case cases[] = {
        {INST_LOR, "0", "5", "1"}, {INST_LOR, "0", "0", "0"}, {INST_LOR, "3", "0", "1"},
        {INST_LAND, "5", "0", "0"}, {INST_LAND, "2", "7", "1"}, {INST_LAND, "-1", "-2", "1"},
        {INST_LOR, "-4", "-2", "1"}, {INST_LAND, "0", "-3", "0"},
        {INST_GE, "5", "0", "1"}, {INST_LT, "5", "0", "0"},
    };
    for (const Case &c : cases) {
        Asm a("ops");
        a.maxStack = 2;
        a.Push(c.left);
        // Literals are created as strings. Converting both operands first makes sure the tested
        // instruction receives two integers.
        a.Op(INST_TRY_CVT_TO_NUMERIC);
        a.Push(c.right);
        a.Op(INST_TRY_CVT_TO_NUMERIC);
        a.Op(c.op);
        a.Op(INST_DONE);
        ASSERT_EQ(Run(a.Build()), KIV_OK) << int(c.op) << " " << c.left << " " << c.right;
        EXPECT_EQ(Result(), c.expect) << int(c.op) << " " << c.left << " " << c.right;
    }
}

TEST_F(EngineTest, ConcatOverTheValueSizeLimitFails) {
    Asm a("big");
    a.maxStack = 9;
    int lit = a.Lit("");
    Kiv_Obj *bigPtr = a.lits[static_cast<size_t>(lit)];
    // Each operand is 268435456 bytes long, so nine of them would make 2415919104, beyond the
    // limit of 2147483647. Pushing one literal nine times keeps the memory needed to a single
    // copy.
    Kiv_SetObjLength(bigPtr, 256 << 20);
    std::memset(bigPtr->bytes, 'x', static_cast<size_t>(256) << 20);
    for (int i = 0; i < 9; i++) {
        a.Op1(INST_PUSH_1, lit);
    }
    a.Op1(INST_CONCAT_1, 9);
    a.Command(0, "big");
    a.Op(INST_DONE);
    ASSERT_EQ(Run(a.Build()), KIV_ERROR);
    EXPECT_EQ(Result(), "max size for a Kiv value (2147483647 bytes) exceeded");
    EXPECT_STREQ(Kiv_GetString(KivInterp(interp)->errorCode), "KIV MEMORY");
}

TEST_F(EngineTest, ConcatExtendsAnUnsharedFirstWord) {
    Asm a("x");
    a.maxStack = 3;
    a.Push("ab");
    a.Push("cd");
    // The first concatenation must build a new value, because the literal table also holds "ab".
    // Its result "abcd" is held by the stack alone, so the second one may extend it in place.
    a.Op1(INST_CONCAT_1, 2);
    a.Push("ef");
    a.Op1(INST_CONCAT_1, 2);
    a.Command(0, "x");
    a.Op(INST_DONE);
    ASSERT_EQ(Run(a.Build()), KIV_OK);
    EXPECT_EQ(Result(), "abcdef");
    // Had the literal itself been extended, a second run of the same code would start from the
    // wrong text.
    EXPECT_STREQ(Kiv_GetString(a.lits[0]), "ab");
}

// ---------------------------------------------------------------------
// Depth
// ---------------------------------------------------------------------

// t::down: runs the code again, one level deeper, until the count is used
// up; every level is a command calling back into the engine.
struct Recursion {
    ByteCode *bc;
    // Shared by all levels through the client data and counted down by one per call, so a start
    // value of 100000 makes the last call the 100000th.
    int remaining;
};
// Returns what KivNRExecuteByteCode gives it instead of running the callbacks here. The next level
// is thus carried on by the loop that called this command, and no native frame stays behind.
int DownCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    auto *r = static_cast<Recursion *>(clientData);
    if (--r->remaining <= 0) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("bottom", -1));
        return KIV_OK;
    }
    return KivNRExecuteByteCode(interp, r->bc);
}

// Carries data both ways: depth and raiseLimit go into the thread, code and result come out and
// are read after the join.
struct DeepRun {
    int depth;
    bool raiseLimit;
    int code;
    std::string result;
};

void *DeepThread(void *arg) {
    auto *run = static_cast<DeepRun *>(arg);
    Kiv_Interp *interp = Kiv_CreateInterp();
    Asm a("t::down");
    a.maxStack = 1;
    a.Push("t::down");
    a.Op1(INST_INVOKE_STK_1, 1);
    a.Command(0, "t::down");
    a.Op(INST_DONE);
    Recursion r{a.Build(), run->depth};
    // DownCmd sits in the non-recursive slot and CatCmd in the direct one. If the engine took the
    // direct one, the result would be empty instead of "bottom".
    Kiv_NRCreateCommand(interp, "t::down", CatCmd, DownCmd, &r, nullptr);
    if (run->raiseLimit) {
        // Allows two levels of nesting for each step, since a step is a command and a run of code,
        // with ten to spare: 200010 for a depth of 100000.
        Kiv_SetRecursionLimit(interp, run->depth * 2 + 10);
    }
    Interp *iPtr = KivInterp(interp);
    NRE_callback *rootPtr = iPtr->execEnv->callbackPtr;
    int code = KivNRExecuteByteCode(interp, r.bc);
    run->code = KivNRRunCallbacks(interp, code, rootPtr);
    // Copies the text into the run record, because the interpreter that owns it is deleted next.
    run->result = Kiv_GetString(Kiv_GetObjResult(interp));
    Kiv_DeleteInterp(interp);
    return nullptr;
}

// Runs DeepThread on a thread whose machine stack is far too small for
// one native frame per level.
DeepRun RunDeep(int depth, bool raiseLimit) {
    DeepRun run{depth, raiseLimit, 0, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 1 << 20 is one mebibyte. Spread over 100000 levels this leaves about 10 bytes per level, far
    // less than a native call frame.
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t thread;
    pthread_create(&thread, &attr, DeepThread, &run);
    // run lives in this function's frame and the thread writes to it, so the thread has to end
    // before the function returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return run;
}

TEST(ExecDepth, HundredThousandLevelsLeaveTheMachineStackAlone) {
    DeepRun run = RunDeep(100000, true);
    EXPECT_EQ(run.code, KIV_OK);
    EXPECT_EQ(run.result, "bottom");
}

TEST(ExecDepth, DefaultLimitStopsRunawayNesting) {
    DeepRun run = RunDeep(5000, false);
    EXPECT_EQ(run.code, KIV_ERROR);
    EXPECT_EQ(run.result, "too many nested evaluations (infinite loop?)");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------
// Deletion of what running code refers to
// ---------------------------------------------------------------------

int DeleteInterpCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    // Runs while the calling code is still active, so the caller must hold the interpreter with
    // Kiv_Preserve for as long as it is used afterwards.
    Kiv_DeleteInterp(interp);
    return KIV_OK;
}

int DeleteCmdCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const objv[]) {
    Kiv_DeleteCommand(interp, Kiv_GetString(objv[1]));
    return KIV_OK;
}

int DeleteNsCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const objv[]) {
    Kiv_Namespace *nsPtr = Kiv_FindNamespace(interp, Kiv_GetString(objv[1]), nullptr, 0);
    // An unknown namespace is ignored and the command still succeeds.
    if (nsPtr != nullptr) {
        Kiv_DeleteNamespace(nsPtr);
    }
    return KIV_OK;
}

// Code that calls `first word` twice (the literal caches the command in
// between), with `killer arg` in the middle.
void EmitTwice(Asm &a, const char *word, const char *killer, const char *arg) {
    a.maxStack = 2;
    for (int i = 0; i < 3; i++) {
        int start = a.Here();
        if (i == 1) {
            a.Push(killer);
            a.Push(arg);
            a.Op1(INST_INVOKE_STK_1, 2);
            a.Command(start, std::string(killer) + " " + arg);
        } else {
            // The third command pushes literal 0 again, the object that the first call already
            // used, so a cached command must be noticed as outdated. This needs the Asm to be
            // empty at the start, so that the word gets index 0.
            a.Op1(INST_PUSH_1, i == 0 ? a.Lit(word) : 0);
            a.Push("x");
            a.Op1(INST_INVOKE_STK_1, 2);
            a.Command(start, std::string(word) + " x");
        }
        a.Op(i == 2 ? INST_DONE : INST_POP);
    }
}

TEST_F(EngineTest, DeletingTheInterpreterWhileRunning) {
    Kiv_CreateObjCommand(interp, "t::kill", DeleteInterpCmd, nullptr, nullptr);
    Asm a("t::cat x; t::kill now; t::cat x");
    EmitTwice(a, "t::cat", "t::kill", "now");
    // Keeps the interpreter's memory valid after the deletion, since Run and Result still read
    // from it.
    Kiv_Preserve(interp);
    EXPECT_EQ(Run(a.Build()), KIV_ERROR);
    EXPECT_EQ(Result(), "attempt to call eval in deleted interpreter");
    Kiv_Release(interp);
    // Tells TearDown that the interpreter has already been deleted.
    interp = nullptr;
}

TEST_F(EngineTest, DeletingCommandsAndNamespacesWhileRunning) {
    Kiv_CreateObjCommand(interp, "t::delcmd", DeleteCmdCmd, nullptr, nullptr);
    // Registered outside the namespace t, so that the command is not part of what it deletes.
    Kiv_CreateObjCommand(interp, "::delns", DeleteNsCmd, nullptr, nullptr);
    {
        Asm a("t::cat x; t::delcmd t::cat; t::cat x");
        EmitTwice(a, "t::cat", "t::delcmd", "t::cat");
        EXPECT_EQ(Run(a.Build()), KIV_ERROR);
        EXPECT_EQ(Result(), "invalid command name \"t::cat\"");
    }
    {
        // The namespace of the running code's commands goes.
        Asm a("t::count x; ::delns ::t; t::count x");
        // The block above removed just t::cat, so t::count still works on its first call and
        // disappears together with its namespace before the second.
        EmitTwice(a, "t::count", "::delns", "::t");
        EXPECT_EQ(Run(a.Build()), KIV_ERROR);
        EXPECT_EQ(Result(), "invalid command name \"t::count\"");
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------
// Compiled locals
// ---------------------------------------------------------------------

// A procedure-like frame with named compiled locals, for the slot
// instructions.
struct LocalFrame {
    Kiv_Interp *interp;
    CallFrame *framePtr = nullptr;
    Var *locals = nullptr;
    LocalCache *cachePtr = nullptr;
    // The frame is pushed first and the locals are then taken from the same evaluation stack, so
    // the destructor has to release them in the opposite order. A local's position in names is the
    // slot number the instructions use.
    LocalFrame(Kiv_Interp *ip, std::initializer_list<const char *> names) : interp(ip) {
        Interp *iPtr = KivInterp(interp);
        KivPushStackFrame(interp, reinterpret_cast<Kiv_CallFrame **>(&framePtr),
                reinterpret_cast<Kiv_Namespace *>(iPtr->globalNs), FRAME_IS_PROC);
        int n = static_cast<int>(names.size());
        locals = static_cast<Var *>(KivStackAlloc(interp, n * static_cast<int>(sizeof(Var))));
        std::memset(static_cast<void *>(locals), 0, sizeof(Var) * static_cast<size_t>(n));
        cachePtr = static_cast<LocalCache *>(Kiv_Alloc(static_cast<unsigned>(
                sizeof(LocalCache) + sizeof(Kiv_Obj *) * static_cast<size_t>(n))));
        // The second reference keeps the cache alive when the frame is popped; the destructor
        // still needs it to release the names.
        cachePtr->refCount = 2;
        cachePtr->numVars = n;
        int i = 0;
        for (const char *name : names) {
            cachePtr->varNames[i] = Kiv_NewStringObj(name, -1);
            Kiv_IncrRefCount(cachePtr->varNames[i]);
            i++;
        }
        framePtr->compiledLocals = locals;
        framePtr->numCompiledLocals = n;
        framePtr->localCachePtr = cachePtr;
    }
    // The frame is popped while the storage of its locals still exists. After that the locals are
    // freed before the frame, as the evaluation stack takes blocks back in reverse order.
    ~LocalFrame() {
        Kiv_PopCallFrame(interp);
        KivStackFree(interp, locals);
        KivStackFree(interp, framePtr);
        for (int i = 0; i < cachePtr->numVars; i++) {
            Kiv_DecrRefCount(cachePtr->varNames[i]);
        }
        Kiv_Free(cachePtr);
    }
};

int traceCount = 0;
// Returning null reports no error, so the traced access goes ahead.
char *CountTrace(Kiv_ClientData, Kiv_Interp *, const char *, const char *, int) {
    traceCount++;
    return nullptr;
}

TEST_F(EngineTest, SlotInstructionsWithLinksAndTraces) {
    for (bool traced : {false, true}) {
        // Slots 0 to 3 are x, l, a and g. A new frame for each pass keeps values and traces from
        // carrying over.
        LocalFrame frame(interp, {"x", "l", "a", "g"});
        traceCount = 0;
        if (traced) {
            // Traces move every access of x off the fast paths.
            ASSERT_EQ(Kiv_TraceVar2(interp, "x", nullptr, KIV_TRACE_READS | KIV_TRACE_WRITES,
                    CountTrace, nullptr), KIV_OK);
        }
        Asm a("body");
        a.maxStack = 4;
        a.Push("5");
        a.Op1(INST_STORE_SCALAR_1, 0);
        a.Op(INST_POP);
        // The slot number comes first and then the amount as a single byte: 5 plus 3 gives 8, and
        // the append below turns that into "8a".
        a.Op1(INST_INCR_SCALAR1_IMM, 0);
        a.code.push_back(3);
        a.Op(INST_POP);
        a.Push("a");
        a.Op1(INST_APPEND_SCALAR_1, 0);
        a.Op(INST_POP);
        for (const char *e : {"e1", "e 2"}) {
            a.Push(e);
            a.Op1(INST_LAPPEND_SCALAR_1, 1);
            a.Op(INST_POP);
        }
        a.Push("k");
        a.Push("v");
        a.Op1(INST_STORE_ARRAY_1, 2);
        a.Op(INST_POP);
        a.Push("#0");
        a.Push("gvar");
        // Links slot 3 to the global variable gvar, so the store that follows writes "G" to
        // ::gvar.
        a.Op4(INST_UPVAR, 3);
        a.Op(INST_POP);
        a.Push("G");
        a.Op1(INST_STORE_SCALAR_1, 3);
        a.Op(INST_POP);
        // Collects the values of x, l and a(k) into one list, then pairs it with the existence
        // test of g, which gives 1 through the link.
        a.Op1(INST_LOAD_SCALAR_1, 0);
        a.Op1(INST_LOAD_SCALAR_1, 1);
        a.Push("k");
        a.Op1(INST_LOAD_ARRAY_1, 2);
        a.Op4(INST_LIST, 3);
        a.Op4(INST_EXIST_SCALAR, 3);
        a.Op4(INST_LIST, 2);
        a.Command(0, "body");
        a.Op(INST_DONE);
        ASSERT_EQ(Run(a.Build()), KIV_OK) << Result();
        EXPECT_EQ(Result(), "{8a {e1 {e 2}} v} 1");
        EXPECT_STREQ(Kiv_GetVar(interp, "::gvar", 0), "G");
        // The store, increment, append and load of x add up to 6 trace calls. The other slots have
        // no trace and do not count.
        EXPECT_EQ(traceCount, traced ? 6 : 0);
    }
}

TEST_F(EngineTest, SlotErrorsNameTheLocal) {
    LocalFrame frame(interp, {"x", "arr"});
    Asm a("body");
    a.maxStack = 2;
    a.Push("1");
    a.Op1(INST_STORE_SCALAR_1, 0);
    a.Op(INST_POP);
    // This instruction takes a flag byte first and then a four-byte slot number, so the operands
    // are appended by hand.
    a.Op(INST_UNSET_SCALAR);
    a.code.push_back(1);
    a.Put4(0);
    a.Op1(INST_LOAD_SCALAR_1, 0);
    a.Command(0, "body");
    a.Op(INST_DONE);
    ASSERT_EQ(Run(a.Build()), KIV_ERROR);
    // The code contains just slot numbers, so the "x" in the message must come from the frame's
    // name cache.
    EXPECT_EQ(Result(), "can't read \"x\": no such variable");

    Asm b("body");
    b.maxStack = 2;
    b.Push("1");
    // Makes slot 1 an ordinary variable, so that the array store below has to fail on it.
    b.Op1(INST_STORE_SCALAR_1, 1);
    b.Op(INST_POP);
    b.Push("k");
    b.Push("v");
    b.Op1(INST_STORE_ARRAY_1, 1);
    b.Command(0, "body");
    b.Op(INST_DONE);
    ASSERT_EQ(Run(b.Build()), KIV_ERROR);
    EXPECT_EQ(Result(), "can't set \"arr(k)\": variable isn't array");

    Asm c("body");
    c.maxStack = 2;
    c.Push("abc");
    // The frame is shared by the three pieces of code. The first one unset x, and this store gives
    // it a value again.
    c.Op1(INST_STORE_SCALAR_1, 0);
    c.Op(INST_POP);
    c.Op1(INST_INCR_SCALAR1_IMM, 0);
    c.code.push_back(1);
    c.Command(0, "body");
    c.Op(INST_DONE);
    ASSERT_EQ(Run(c.Build()), KIV_ERROR);
    EXPECT_EQ(Result(), "expected integer but got \"abc\"");
}

}  // namespace

namespace {

// Requests the cancellation but returns success, so the error must come from the code that runs
// afterwards.
int CancelSelfCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    Kiv_CancelEval(interp, nullptr, nullptr, 0);
    return KIV_OK;
}

// A cancellation arriving while code loops without calling out is seen by
// the periodic checks.
TEST_F(EngineTest, CancellationStopsCodeThatNeverCallsOut) {
    Kiv_CreateObjCommand(interp, "t::cancel", CancelSelfCmd, nullptr, nullptr);
    Asm a("t::cancel; spin");
    a.maxStack = 1;
    a.Push("t::cancel");
    a.Op1(INST_INVOKE_STK_1, 1);
    a.Command(0, "t::cancel");
    a.Op(INST_POP);
    int loop = a.Here();
    a.Op(INST_NOP);
    // Here() is read before the jump is emitted, so the distance is -1, back to the INST_NOP just
    // before it. Nothing in the loop can end it, and without the engine's own checks the test
    // would hang.
    a.Op1(INST_JUMP_1, loop - a.Here());
    a.Command(loop, "spin");
    a.Op(INST_DONE);
    EXPECT_EQ(Run(a.Build()), KIV_ERROR);
    EXPECT_EQ(Result(), "eval canceled");
}

}  // namespace
