// The bytecode compiler from C: the code it emits for plain commands and
// words, jump widening, the encoded command location map, literal sharing,
// compiled locals, the optimizer's passes and the reuse of cached code.

#include "kivCompile.h"
#include "kivProcInt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns emitted bytecode into a list of Inst records so tests can check opcodes, first operands
// and offsets without handling raw bytes. Scripts go through Script and Compile in the base
// fixture, then Code decodes the result and Names or Count summarises it. EnvTest instead drives
// the emission functions on its own CompileEnv, and InlineTest adds commands that have compile
// procedures. The fixture holds a reference to each script until teardown, since the ByteCode
// pointers that Compile returns are not counted for the caller.
struct Inst {
    int op;
    int operand;               // first operand, 0 when none
    int offset;
};

std::vector<Inst> Decode(const unsigned char *code, int numBytes) {
    const InstructionDesc *table = KivGetInstructionTable();
    std::vector<Inst> insts;
    // The table's numBytes covers the opcode and its operands, so adding it lands on the next
    // opcode; a wrong size there would misread the rest of the code.
    for (int pc = 0; pc < numBytes; pc += table[code[pc]].numBytes) {
        const InstructionDesc &desc = table[code[pc]];
        int operand = 0;
        if (desc.numOperands > 0) {
            switch (desc.opTypes[0]) {
            case OPERAND_INT1:
                operand = KivGetInt1AtPtr(code + pc + 1);
                break;
            case OPERAND_UINT1:
            case OPERAND_LVT1:
                // Unsigned reading matters from 128 up: the 255 words of an invokeStk1 would
                // otherwise decode as -1.
                operand = static_cast<int>(KivGetUInt1AtPtr(code + pc + 1));
                break;
            // The remaining operand types are read as four bytes. Later operands are not decoded,
            // so a test that needs one reads it from the code through offset.
            default:
                operand = KivGetInt4AtPtr(code + pc + 1);
                break;
            }
        }
        insts.push_back({code[pc], operand, pc});
    }
    return insts;
}

int Count(const std::vector<Inst> &insts, int op) {
    int n = 0;
    for (const Inst &inst : insts) {
        n += (inst.op == op);
    }
    return n;
}

std::string Names(const std::vector<Inst> &insts) {
    std::string out;
    for (const Inst &inst : insts) {
        if (!out.empty()) {
            out += ' ';
        }
        out += KivGetInstructionTable()[inst.op].name;
    }
    return out;
}

struct CompileTest : ::testing::Test {
    Kiv_Interp *interp = nullptr;
    // References owned by the fixture. They keep the scripts, and with them the code cached in
    // them, alive for the length of a test.
    std::vector<Kiv_Obj *> held;

    void SetUp() override {
        interp = Kiv_CreateInterp();
        KivInitCompileTypes();
    }
    void TearDown() override {
        // The values are released while the interpreter still exists, because their compiled code
        // was made for it.
        for (Kiv_Obj *o : held) {
            Kiv_DecrRefCount(o);
        }
        Kiv_DeleteInterp(interp);
    }
    Kiv_Obj *Script(const std::string &text) {
        Kiv_Obj *o = Kiv_NewStringObj(text.data(), static_cast<int>(text.size()));
        Kiv_IncrRefCount(o);
        held.push_back(o);
        return o;
    }
    // The result belongs to objPtr. Compiling the same value again may replace it, so a test that
    // needs the old code afterwards must raise its refCount first.
    ByteCode *Compile(Kiv_Obj *objPtr) { return KivCompileObj(interp, objPtr, nullptr, 0); }
    std::vector<Inst> Code(ByteCode *codePtr) {
        return Decode(codePtr->codeStart, codePtr->numCodeBytes);
    }
    std::string Literal(ByteCode *codePtr, int index) {
        return Kiv_GetString(codePtr->objArrayPtr[index]);
    }
};

TEST_F(CompileTest, EmptyAndCommentOnlyScriptsPushTheEmptyString) {
    for (const char *text : {"", "   \n\t", "# just a comment\n  # another"}) {
        ByteCode *codePtr = Compile(Script(text));
        std::vector<Inst> insts = Code(codePtr);
        // Even a script with no commands must leave one value for done to take, hence one push, a
        // stack depth of 1 and no command counted.
        EXPECT_EQ(Names(insts), "push1 done") << text;
        EXPECT_EQ(Literal(codePtr, insts[0].operand), "") << text;
        EXPECT_EQ(codePtr->numCommands, 0) << text;
        EXPECT_EQ(codePtr->maxStackDepth, 1) << text;
    }
}

TEST_F(CompileTest, PlainCommandsAreInvokedAndTheLastPopIsDropped) {
    // Between commands the unused result is popped; the last result stays as the script's own. The
    // nested t::c counts as a command, giving 3, and the depth is 3 both for t::a x y and for t::b
    // with its two arguments.
    ByteCode *codePtr = Compile(Script("t::a x y; t::b [t::c] $v"));
    EXPECT_EQ(Names(Code(codePtr)),
            "push1 push1 push1 invokeStk1 pop "
            "push1 push1 invokeStk1 push1 loadStk invokeStk1 done");
    EXPECT_EQ(codePtr->numCommands, 3);
    EXPECT_EQ(codePtr->maxStackDepth, 3);
    // The location of each command, including the nested one.
    std::vector<Inst> insts = Code(codePtr);
    int length;
    // Instruction 7 is the invocation of t::c, which lies inside the code of t::b as well; the
    // lookup must give the innermost command.
    const char *cmd = KivGetSrcInfoForCodePc(codePtr->codeStart + insts[7].offset, codePtr,
            &length, nullptr, nullptr);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(std::string(cmd, static_cast<size_t>(length)), "t::c");
    // Instruction 10 invokes t::b after its nested command has finished, so the lookup has to give
    // the outer command again.
    cmd = KivGetSrcInfoForCodePc(codePtr->codeStart + insts[10].offset, codePtr, &length,
            nullptr, nullptr);
    EXPECT_EQ(std::string(cmd, static_cast<size_t>(length)), "t::b [t::c] $v");
    cmd = KivGetSrcInfoForCodePc(codePtr->codeStart + insts[3].offset, codePtr, &length,
            nullptr, nullptr);
    EXPECT_EQ(std::string(cmd, static_cast<size_t>(length)), "t::a x y");

    // From the nested invocation outwards: the commands it sits in.
    std::vector<std::string> chain;
    // The walk starts from -1. Each call writes back the index of the command it found, which the
    // next call uses to go one level further out, until null ends the loop.
    int cmdIdx = -1;
    while ((cmd = KivGetEnclosingCmdForCodePc(codePtr->codeStart + insts[7].offset, codePtr,
                    cmdIdx, &length, &cmdIdx)) != nullptr) {
        chain.emplace_back(cmd, static_cast<size_t>(length));
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"t::c", "t::b [t::c] $v"}));
}

TEST_F(CompileTest, WordCountChoosesTheInvocationWidth) {
    struct {
        int words;
        int op;
    } cases[] = {{255, INST_INVOKE_STK_1}, {256, INST_INVOKE_STK_4}};
    for (const auto &c : cases) {
        std::string text = "t::cmd";
        // Counting starts at 1 because the command name is the first word, so the text has exactly
        // c.words words, each one different.
        for (int i = 1; i < c.words; i++) {
            text += " w" + std::to_string(i);
        }
        std::vector<Inst> insts = Code(Compile(Script(text)));
        ASSERT_GE(insts.size(), 2u);
        // The last instruction is done, so the invocation is the one before it.
        const Inst &invoke = insts[insts.size() - 2];
        EXPECT_EQ(invoke.op, c.op) << c.words;
        EXPECT_EQ(invoke.operand, c.words);
        // 256 distinct literals also need push4.
        EXPECT_EQ(Count(insts, INST_PUSH_4), c.words > 256 ? c.words - 256 : 0);
    }
}

TEST_F(CompileTest, ManyPiecesAreJoinedInBatches) {
    std::string word;
    // Each round adds two pieces, a literal and a variable, so the word has 300. The first concat1
    // takes 255, the limit of its one-byte operand; its result and the other 45 make the 46 of the
    // second.
    for (int i = 0; i < 150; i++) {
        word += "a${x}";
    }
    std::vector<Inst> insts = Code(Compile(Script("t::cmd " + word)));
    EXPECT_EQ(Count(insts, INST_CONCAT_1), 2);
    std::vector<int> sizes;
    for (const Inst &inst : insts) {
        if (inst.op == INST_CONCAT_1) {
            sizes.push_back(inst.operand);
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{255, 46}));
}

TEST_F(CompileTest, ThirdCommandWithUnbalancedBraceRaisesAtRunTime) {
    // Compiling does not fail on the open brace. The first two commands get normal code and can
    // run; the error is raised when the syntax instruction is reached.
    ByteCode *codePtr = Compile(Script("t::a 1\nt::b 2\nt::c {3\n"));
    EXPECT_EQ(Names(Code(codePtr)),
            "push1 push1 invokeStk1 pop push1 push1 invokeStk1 pop push1 push1 syntax done");
    // The compile must leave the interpreter's result empty, since the message belongs to the run
    // of the code.
    EXPECT_EQ(Kiv_GetString(Kiv_GetObjResult(interp)), std::string());
}

TEST_F(CompileTest, ExpandedWordsUseTheExpansionInstructions) {
    ByteCode *codePtr = Compile(Script("t::cmd a {*}$l b"));
    EXPECT_EQ(Names(Code(codePtr)),
            "expandStart push1 push1 push1 loadStk expandStkTop push1 invokeExpanded done");
    // Instruction 5 is expandStkTop; its operand counts the words up to and including the expanded
    // one: t::cmd, a and $l.
    EXPECT_EQ(Code(codePtr)[5].operand, 3);
}

TEST_F(CompileTest, EqualLiteralsAreOneValueAcrossScripts) {
    ByteCode *first = Compile(Script("t::a hello"));
    ByteCode *second = Compile(Script("t::b hello hello"));
    EXPECT_EQ(first->numLitObjects, 2);
    // The repeated hello takes one entry within a script too, so there are two literals for three
    // words.
    EXPECT_EQ(second->numLitObjects, 2);
    EXPECT_EQ(first->objArrayPtr[1], second->objArrayPtr[1]);
    // Shared by the table and two ByteCodes: a change must copy it.
    EXPECT_GE(first->objArrayPtr[1]->refCount, 3);
    // A command name is keyed with its namespace: not the plain literal.
    ByteCode *third = Compile(Script("t::b t::a"));
    EXPECT_EQ(Literal(third, 1), "t::a");
    EXPECT_NE(third->objArrayPtr[1], first->objArrayPtr[0]);
    // Used as a command name in both scripts, t::b is found under the same key and is one value.
    EXPECT_EQ(third->objArrayPtr[0], second->objArrayPtr[0]);
}

TEST_F(CompileTest, ScriptThatIsItsOwnLiteralGetsACopy) {
    Kiv_Obj *scriptPtr = Script("t::x");
    Compile(scriptPtr);
    // "t::x" is both the script and its command-name literal.
    ByteCode *codePtr = Compile(scriptPtr);
    // The value owns its code, and the code holds references to its literals. If one literal were
    // the value itself, the two would keep each other alive and neither could be freed.
    for (int i = 0; i < codePtr->numLitObjects; i++) {
        EXPECT_NE(codePtr->objArrayPtr[i], scriptPtr);
    }
}

TEST_F(CompileTest, CachedCodeIsReusedUntilStale) {
    Interp *iPtr = KivInterp(interp);
    Kiv_Obj *scriptPtr = Script("t::a b");
    ByteCode *codePtr = Compile(scriptPtr);
    // With no epoch changed, the cached code comes back as the same pointer.
    EXPECT_EQ(Compile(scriptPtr), codePtr);

    // Each reason for staleness gives new code; the old one stays valid
    // for whoever holds it.
    codePtr->refCount++;
    iPtr->compiledCodeEpoch++;
    ByteCode *newPtr = Compile(scriptPtr);
    EXPECT_NE(newPtr, codePtr);
    EXPECT_EQ(newPtr->compileEpoch, iPtr->compiledCodeEpoch);
    KivReleaseByteCode(codePtr);

    newPtr->refCount++;
    // Staleness has a second source besides the interpreter's epoch: a change in how the namespace
    // resolves names.
    iPtr->globalNs->compileResolverEpoch++;
    ByteCode *thirdPtr = Compile(scriptPtr);
    EXPECT_NE(thirdPtr, newPtr);
    KivReleaseByteCode(newPtr);

    // Precompiled code is never compiled again: it takes the epoch.
    thirdPtr->flags |= KIV_BYTECODE_PRECOMPILED;
    iPtr->compiledCodeEpoch++;
    EXPECT_EQ(Compile(scriptPtr), thirdPtr);
    EXPECT_EQ(thirdPtr->compileEpoch, iPtr->compiledCodeEpoch);
    thirdPtr->flags &= ~KIV_BYTECODE_PRECOMPILED;

    // A copy of the value does not share the compiled form.
    Kiv_Obj *dupPtr = Kiv_DuplicateObj(scriptPtr);
    // The duplicate starts with no type, so it would be compiled afresh instead of pointing at
    // code owned by another value.
    EXPECT_EQ(dupPtr->objType, nullptr);
    // Raising and dropping the count frees the duplicate, which nothing else holds.
    Kiv_IncrRefCount(dupPtr);
    Kiv_DecrRefCount(dupPtr);
}

TEST_F(CompileTest, CodeForAFileIsRecompiledWhenItsLinesMove) {
    Kiv_Obj *path = Script("/x/y.kiv");
    int lines[2] = {5, 9};
    CommandFrame invoker = {};
    invoker.type = KIV_LOCATION_SOURCE;
    invoker.path = path;
    invoker.nline = 2;
    invoker.line = lines;
    Kiv_Obj *scriptPtr = Script("t::a\nt::b");
    ByteCode *codePtr = KivCompileObj(interp, scriptPtr, &invoker, 1);
    Interp *iPtr = KivInterp(interp);
    // Line information is kept in a table of the interpreter, keyed by the address of the
    // ByteCode.
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(iPtr->lineByteCode, codePtr);
    ASSERT_NE(hPtr, nullptr);
    auto *eclPtr = static_cast<ExtCmdLoc *>(Kiv_GetHashValue(hPtr));
    EXPECT_EQ(eclPtr->type, KIV_LOCATION_SOURCE);
    EXPECT_EQ(eclPtr->start, 9);
    ASSERT_EQ(eclPtr->nuloc, 2);
    // The second command sits one newline below the first, so its line is 9 + 1 = 10.
    EXPECT_EQ(eclPtr->loc[1].line[0], 10);
    // Same place: reused.  The word moved: compiled again.
    EXPECT_EQ(KivCompileObj(interp, scriptPtr, &invoker, 1), codePtr);
    codePtr->refCount++;
    // The script text and the epochs stay the same; moving the word from 9 to 12 is enough to make
    // the recorded lines wrong and force a new compile.
    lines[1] = 12;
    ByteCode *movedPtr = KivCompileObj(interp, scriptPtr, &invoker, 1);
    EXPECT_NE(movedPtr, codePtr);
    KivReleaseByteCode(codePtr);
    // Code compiled without a file, then run from one, is compiled again.
    Kiv_Obj *otherPtr = Script("t::c");
    ByteCode *plainPtr = Compile(otherPtr);
    plainPtr->refCount++;
    // The plain code has no file lines recorded, so running the value as word 0 of the invoker
    // cannot reuse it.
    EXPECT_NE(KivCompileObj(interp, otherPtr, &invoker, 0), plainPtr);
    KivReleaseByteCode(plainPtr);
}

// An environment of our own, to drive the emission interfaces directly.
struct EnvTest : CompileTest {
    CompileEnv env;
    void SetUp() override {
        CompileTest::SetUp();
        // The environment keeps the pointer to source rather than owning the text, so source must
        // outlive it and must be set again in env if the string changes.
        KivInitCompileEnv(interp, &env, source.c_str(), static_cast<int>(source.size()), nullptr, 0);
    }
    void TearDown() override {
        KivFreeCompileEnv(&env);
        CompileTest::TearDown();
    }
    // Blank text that gives made-up command locations somewhere to point; the largest used below
    // ends at 300 + 200 = 500, inside the 600.
    std::string source = std::string(600, ' ');
};

TEST_F(EnvTest, LongForwardJumpIsWidenedAndLaterCommandsMove) {
    KivEmitPush(KivRegisterLiteral(&env, const_cast<char *>("1"), 1, 0), &env);
    JumpFixup fixup;
    // The jump is emitted in its two-byte form with the target open; fixup records where it sits
    // so that it can be patched once the distance is known.
    KivEmitForwardJump(&env, KIV_FALSE_JUMP, &fixup);
    // 40 commands of 5 bytes follow the jump, then one more range.
    std::string body;
    for (int i = 0; i < 40; i++) {
        body += "t::c" + std::to_string(i % 10) + ";";
    }
    source = body;
    // Assigning to source may move its buffer, and command locations are offsets from the text env
    // points to, so the pointer has to be refreshed before compiling.
    env.source = source.c_str();
    // The range lies wholly after the jump and its break target is the end of the code, so
    // widening has to move both its start and its target.
    int range = KivCreateExceptRange(LOOP_EXCEPTION_RANGE, &env);
    KivExceptionRangeStarts(&env, range);
    KivCompileScript(interp, source.c_str(), static_cast<int>(source.size()), &env);
    KivExceptionRangeTarget(&env, range, INST_BREAK);
    KivExceptionRangeEnds(&env, range);
    std::vector<int> before;
    for (int i = 0; i < env.numCommands; i++) {
        before.push_back(env.cmdMapPtr[i].codeOffset);
    }
    int rangeStart = env.exceptArrayPtr[range].codeOffset;
    int breakOffset = env.exceptArrayPtr[range].breakOffset;
    // Distances are measured from the jump's own opcode, not from the instruction after it.
    int dist = KivCurrCodeOffset(&env) - static_cast<int>(fixup.codeOffset);
    ASSERT_GT(dist, 127);

    // A return of 1 reports that the code moved. Offsets saved earlier are then 3 too small,
    // because a two-byte jump became a five-byte one.
    EXPECT_EQ(KivFixupForwardJump(&env, &fixup, dist, 127), 1);
    unsigned char *jumpPc = env.codeStart + fixup.codeOffset;
    EXPECT_EQ(*jumpPc, INST_JUMP_FALSE_4);
    // The three inserted bytes lie between the jump and its target, so the stored distance grows
    // by 3 as well and still reaches the end of the code.
    EXPECT_EQ(KivGetInt4AtPtr(jumpPc + 1), dist + 3);
    EXPECT_EQ(jumpPc + dist + 3, env.codeNext);
    for (int i = 0; i < env.numCommands; i++) {
        EXPECT_EQ(env.cmdMapPtr[i].codeOffset, before[static_cast<size_t>(i)] + 3) << i;
    }
    EXPECT_EQ(env.exceptArrayPtr[range].codeOffset, rangeStart + 3);
    EXPECT_EQ(env.exceptArrayPtr[range].breakOffset, breakOffset + 3);
    // The first command still starts right after the widened jump.
    EXPECT_EQ(env.cmdMapPtr[0].codeOffset, static_cast<int>(fixup.codeOffset) + 5);

    // A short one is patched in place.
    JumpFixup shortFixup;
    KivEmitForwardJump(&env, KIV_UNCONDITIONAL_JUMP, &shortFixup);
    KivEmitOpcode(INST_NOP, &env);
    // Two bytes of jump and one nop make a distance of 3, within the limit of 127: the return is 0
    // and nothing moves.
    EXPECT_EQ(KivFixupForwardJump(&env, &shortFixup, 3, 127), 0);
    EXPECT_EQ(env.codeStart[shortFixup.codeOffset], INST_JUMP_1);
    EXPECT_EQ(KivGetInt1AtPtr(env.codeStart + shortFixup.codeOffset + 1), 3);
}

TEST_F(EnvTest, LocationMapEscapesWhatDoesNotFitOneByte) {
    // Source deltas 10, -1, -127, 127, -128, 0 and a long code length.
    struct {
        int srcOffset;
        int numSrcBytes;
        int numCodeBytes;
    } cmds[] = {{10, 3, 2}, {9, 1, 1}, {300, 5, 200}, {173, 2, 1}, {300, 200, 1}, {172, 1, 1},
        {172, 1, 1}};
    // Running code offset. The made-up commands follow one another without gaps, so each one
    // starts where the previous one ended.
    int offset = 0;
    int cmdIdx = 0;
    for (const auto &c : cmds) {
        for (int i = 0; i < c.numCodeBytes; i++) {
            KivEmitOpcode(INST_NOP, &env);
        }
        env.numCommands = cmdIdx + 1;
        // The map is filled by hand and not grown, so a table that outgrew its initial capacity
        // has to stop the test before the write below.
        if (env.numCommands > env.cmdMapEnd) {
            FAIL();
        }
        env.cmdMapPtr[cmdIdx] = {offset, c.numCodeBytes, c.srcOffset, c.numSrcBytes};
        offset += c.numCodeBytes;
        cmdIdx++;
    }
    KivEmitOpcode(INST_DONE, &env);
    Kiv_Obj *holder = Script("");
    // Building the ByteCode is the step that encodes cmdMapPtr into the byte streams read below;
    // until then the locations are plain structs.
    KivInitByteCodeObj(holder, &kivByteCodeType, &env);
    ByteCode *codePtr = KivFetchByteCode(holder, &kivByteCodeType);
    ASSERT_NE(codePtr, nullptr);

    unsigned char *src = codePtr->srcDeltaStart;
    // The streams lie one behind the other, so the start of the source lengths ends the source
    // deltas. A delta of -1 would be the byte 0xFF, which marks an escape, so it takes the
    // five-byte form; 291 is 0x123 and is written 0xFF 0 0 1 0x23.
    std::vector<int> srcBytes(src, codePtr->srcLengthStart);
    // 10 | -1 escaped | 291 escaped | -127 | 127 | -128 escaped | 0
    EXPECT_EQ(srcBytes, (std::vector<int>{10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x23,
        0x81, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0}));
    // Code lengths use the same escape: 200 is above 127 and takes five bytes, while 2 and 1 take
    // one each.
    std::vector<int> codeLengths(codePtr->codeLengthStart, codePtr->srcDeltaStart);
    EXPECT_EQ(codeLengths, (std::vector<int>{2, 1, 0xFF, 0, 0, 0, 200, 1, 1, 1, 1}));

    // Every command is found again from a program counter inside it.
    offset = 0;
    for (const auto &c : cmds) {
        // The first code byte of each command is looked up. Finding the right text there means
        // that escaped and plain entries were both stepped over by their proper sizes.
        int length;
        const char *cmd = KivGetSrcInfoForCodePc(codePtr->codeStart + offset, codePtr, &length,
                nullptr, nullptr);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd - codePtr->source, c.srcOffset);
        EXPECT_EQ(length, c.numSrcBytes);
        offset += c.numCodeBytes;
    }
}

TEST_F(EnvTest, OptimizerPasses) {
    // The length -1 asks for the whole zero-terminated string.
    auto lit = [&](const char *s) {
        return KivRegisterLiteral(&env, const_cast<char *>(s), -1, 0);
    };
    // push/pop and push ""/concat1 2 vanish; "not" before a jump flips it;
    // a numeric conversion before an arithmetic instruction goes.
    KivEmitPush(lit("a"), &env);
    KivEmitOpcode(INST_POP, &env);
    KivEmitPush(lit("b"), &env);
    KivEmitPush(lit(""), &env);
    KivEmitInstInt1(INST_CONCAT_1, 2, &env);
    KivEmitOpcode(INST_NOT, &env);
    // This jump sits at offset 10, so its operand 4 leads to offset 14, the first of the two
    // chained jumps below.
    KivEmitInstInt1(INST_JUMP_FALSE_1, 4, &env);
    KivEmitOpcode(INST_TRY_CVT_TO_NUMERIC, &env);
    KivEmitOpcode(INST_UMINUS, &env);
    // A jump to a jump goes straight to the end of the chain.
    KivEmitInstInt1(INST_JUMP_1, 2, &env);
    KivEmitInstInt1(INST_JUMP_1, 2, &env);
    KivEmitOpcode(INST_DONE, &env);
    // Unreachable after "done", then cut at the end.
    KivEmitPush(lit("c"), &env);
    KivEmitOpcode(INST_DONE, &env);
    // Removed instructions inside the code are overwritten with one-byte nops, which keeps jump
    // distances valid; only the unreachable tail is cut off, by moving the end of the code.
    KivOptimizeBytecode(&env);
    EXPECT_EQ(Names(Decode(env.codeStart, KivCurrCodeOffset(&env))),
            "nop nop nop push1 nop nop nop nop nop jumpTrue1 nop uminus jump1 jump1 done");
    std::vector<Inst> insts = Decode(env.codeStart, KivCurrCodeOffset(&env));
    // The conditional jump at 10 went to 14, from there to 16 and then to 18. Pointing it straight
    // at done gives 18 - 10 = 8, and the jump at 14 likewise gets 4.
    EXPECT_EQ(insts[9].operand, 8);
    EXPECT_EQ(insts[12].operand, 4);
    EXPECT_EQ(insts[13].operand, 2);
}

TEST_F(CompileTest, ProcedureBodyLocalsGetSlots) {
    ASSERT_EQ(Kiv_Eval(interp, "proc p {a} {t::x $a $b [t::y $b] ${c(d)} $e(f) $::g}"), KIV_OK);
    Proc *procPtr = KivFindProc(KivInterp(interp), "p");
    ASSERT_NE(procPtr, nullptr);
    // Slots are added to the procedure set here; without it the body would compile like a loose
    // script and load variables by name.
    KivInterp(interp)->compiledProcPtr = procPtr;
    // A new value with the body's text is compiled, so the procedure's own body value is left
    // alone.
    Kiv_Obj *bodyPtr = Script(Kiv_GetString(procPtr->bodyPtr));
    ASSERT_EQ(KivSetByteCodeFromAny(interp, bodyPtr, nullptr, nullptr), KIV_OK);
    ByteCode *codePtr = KivFetchByteCode(bodyPtr, &kivByteCodeType);
    ASSERT_NE(codePtr, nullptr);
    EXPECT_EQ(codePtr->procPtr, procPtr);
    // a (formal), b and e get slots; c(d) and ::g are looked up by name.
    std::vector<std::string> names;
    // The list runs in slot order: formals first, then the other locals as the compiler first
    // meets them. b appears once although it is used twice.
    for (CompiledLocal *l = procPtr->firstLocalPtr; l != nullptr; l = l->nextPtr) {
        names.push_back(std::string(l->name) + "/" + std::to_string(l->frameIndex));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a/0", "b/1", "e/2"}));
    EXPECT_EQ(procPtr->numCompiledLocals, 3);
    EXPECT_EQ(Names(Code(codePtr)),
            "push1 loadScalar1 loadScalar1 push1 loadScalar1 invokeStk1 push1 loadStk "
            "push1 loadArray1 push1 loadStk invokeStk1 done");
}

}  // namespace

namespace {

// Compile operations of test commands: "inl" pushes the literal "x" and
// declines with any argument; "wrap" compiles its one braced word inline
// as a script.
int CompileInl(Kiv_Interp *, Kiv_Parse *parsePtr, Command *, CompileEnv *envPtr) {
    // KIV_ERROR from a compile procedure is not a script error here: it declines, and the command
    // is compiled as an ordinary invocation.
    if (parsePtr->wordCount != 1) {
        return KIV_ERROR;
    }
    KivEmitPush(KivRegisterLiteral(envPtr, const_cast<char *>("x"), 1, 0), envPtr);
    return KIV_OK;
}

int CompileWrap(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *, CompileEnv *envPtr) {
    if (parsePtr->wordCount != 2) {
        return KIV_ERROR;
    }
    // A word's token is followed by its component tokens, so skipping componentCount + 1 from the
    // first token reaches the second word.
    Kiv_Token *wordPtr = parsePtr->tokens + parsePtr->tokens->componentCount + 1;
    // Only a word without substitutions has its text known while compiling. Its single component,
    // wordPtr[1], covers that text without the braces.
    if (wordPtr->kind != KIV_TOKEN_SIMPLE_WORD) {
        return KIV_ERROR;
    }
    // A compiled script leaves exactly one value on the stack, which serves as the result of wrap.
    KivCompileScript(interp, wordPtr[1].start, wordPtr[1].size, envPtr);
    return KIV_OK;
}

int NoopCmd(Kiv_ClientData, Kiv_Interp *, int, Kiv_Obj *const[]) {
    return KIV_OK;
}

struct InlineTest : CompileTest {
    Command *inlPtr = nullptr;
    void SetUp() override {
        CompileTest::SetUp();
        // The returned command token is cast to Command to reach compileProc. The pointer is kept
        // because tests switch flags on the command and its namespace.
        inlPtr = reinterpret_cast<Command *>(Kiv_CreateObjCommand(interp, "inl", NoopCmd, nullptr, nullptr));
        inlPtr->compileProc = CompileInl;
        auto *wrapPtr = reinterpret_cast<Command *>(
                Kiv_CreateObjCommand(interp, "wrap", NoopCmd, nullptr, nullptr));
        wrapPtr->compileProc = CompileWrap;
    }
    // The code with each startCommand shown with its two operands.
    std::string Listing(const std::string &text) {
        ByteCode *codePtr = Compile(Script(text));
        std::string out;
        for (const Inst &inst : Code(codePtr)) {
            if (!out.empty()) {
                out += ' ';
            }
            out += KivGetInstructionTable()[inst.op].name;
            if (inst.op == INST_START_COMMAND) {
                // A startCommand is nine bytes: the opcode, a four-byte length at 1 and a
                // four-byte command count at 5. Decode gives just the first, so both are read from
                // the code.
                const unsigned char *pc = codePtr->codeStart + inst.offset;
                out += "(" + std::to_string(KivGetInt4AtPtr(pc + 1)) + ","
                        + std::to_string(KivGetUInt4AtPtr(pc + 5)) + ")";
            }
        }
        return out;
    }
};

TEST_F(InlineTest, StartCommandGuardsInlineCodeAfterOtherCode) {
    // The length counts the guard itself: 9 bytes plus a two-byte push1 is 11. In the wrap case it
    // is 9 + 3 nops + 2 + 2 + 1 + an inner guarded command of 11 = 28, and the count 2 covers wrap
    // and the first inl, which start at the same place.
    const struct {
        const char *script;
        const char *code;
    } cases[] = {
        // Code that runs nothing else needs no guards: compiled again
        // without them (the optimizer blanks a literal that is popped).
        {"inl", "push1 done"},
        {"inl; inl", "nop nop nop push1 done"},
        // After an invocation each inline command is guarded; the first
        // command of a script never is.
        {"inl; t::a; inl", "nop nop nop push1 invokeStk1 pop startCommand(11,1) push1 done"},
        // A declined compile leaves an invocation and no guard.
        {"t::a; inl y", "push1 invokeStk1 pop push1 push1 invokeStk1 done"},
        // A command compiled at the start of another's inline code shares
        // its guard.
        {"t::a; wrap {inl; t::b; inl}",
                "push1 invokeStk1 pop startCommand(28,2) nop nop nop push1 invokeStk1 pop "
                "startCommand(11,1) push1 done"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Listing(c.script), c.code) << c.script;
    }
}

TEST_F(InlineTest, WhatForbidsInlineCompilation) {
    Interp *iPtr = KivInterp(interp);
    // Baseline for the checks below. Each sets one condition and clears it again, so that a later
    // result cannot come from an earlier one; Listing makes a new script value per call, so no
    // cached code is reused.
    EXPECT_EQ(Listing("inl"), "push1 done");
    iPtr->interpFlags |= KIV_INTERP_DONT_COMPILE_CMDS_INLINE;
    EXPECT_EQ(Listing("inl"), "push1 invokeStk1 done");
    iPtr->interpFlags &= ~KIV_INTERP_DONT_COMPILE_CMDS_INLINE;

    inlPtr->flags |= CMD_HAS_EXEC_TRACES;
    EXPECT_EQ(Listing("inl"), "push1 invokeStk1 done");
    inlPtr->flags &= ~CMD_HAS_EXEC_TRACES;

    // This flag is on the namespace that holds the command, so it stops inline compilation without
    // any change to the command itself.
    inlPtr->ns->nsFlags |= NS_SUPPRESS_COMPILATION;
    EXPECT_EQ(Listing("inl"), "push1 invokeStk1 done");
    inlPtr->ns->nsFlags &= ~NS_SUPPRESS_COMPILATION;

    // Expanded words only for commands that compile them (a literal
    // expansion is done by the parser).
    EXPECT_EQ(Listing("wrap {*}{a}"), "push1 invokeStk1 done");
    // The number of words is unknown until $l is expanded at run time, so wrap's compile procedure
    // cannot be used and the command is invoked.
    EXPECT_EQ(Listing("wrap {*}$l"), "expandStart push1 push1 loadStk expandStkTop invokeExpanded done");
}

TEST_F(InlineTest, ProceduresThatDoNothingCompileToTheirWords) {
    // p and q take any arguments and have nothing in their bodies, the spaces in q's definition
    // making no difference. r also has a required argument, so its calls stay invocations.
    ASSERT_EQ(Kiv_Eval(interp, "proc p args {}; proc q {args } {  \n }; proc r {a args} {}"),
            KIV_OK);
    // The literal a has no effect and leaves no code. The command and the variable read may have
    // side effects or fail, so they still run and are popped before the empty result is pushed.
    EXPECT_EQ(Listing("p a [t::x] $v"),
            "push1 invokeStk1 pop push1 loadStk pop push1 done");
    EXPECT_EQ(Listing("q"), "push1 done");
    EXPECT_EQ(Listing("r a"), "push1 push1 invokeStk1 done");
}

// Compiled code that deletes its own interpreter, namespace or procedure
// while it runs stops cleanly (the sanitizer builds check the memory).
TEST(CompiledCodeSurvives, DeletionsWhileRunning) {
    // Each script reaches del at a different depth: directly in a body, before an invocation,
    // inside a namespace being deleted, in a renamed procedure, and in a nested call with words
    // already on the stack.
    const char *scripts[] = {
        "proc p {} {set a 1; del; set b 2; incr b; list $a $b}; p",
        "proc p {} {set a 1; del; t::x}; p",
        "namespace eval ns {proc p {} {namespace delete ::ns; del; set x 1}}; ns::p",
        "proc p {} {rename p {}; del; p}; p",
        "proc q {} {del}; proc p {} {list [q] [q] [set x 3]}; p",
    };
    for (const char *script : scripts) {
        Kiv_Interp *interp = Kiv_CreateInterp();
        // del deletes the interpreter in the middle of the run; this hold keeps its memory until
        // Kiv_Release, so the result can still be read afterwards.
        Kiv_Preserve(interp);
        Kiv_CreateObjCommand(interp, "del", [](Kiv_ClientData, Kiv_Interp *ip, int,
                Kiv_Obj *const[]) {
            Kiv_DeleteInterp(ip);
            // del itself reports success, so the error expected below has to come from the
            // surrounding code noticing that its interpreter is gone.
            return KIV_OK;
        }, nullptr, nullptr);
        Kiv_Obj *scriptPtr = Kiv_NewStringObj(script, -1);
        Kiv_IncrRefCount(scriptPtr);
        EXPECT_EQ(Kiv_EvalObjEx(interp, scriptPtr, 0), KIV_ERROR) << script;
        EXPECT_STREQ(Kiv_GetString(Kiv_GetObjResult(interp)),
                "attempt to call eval in deleted interpreter") << script;
        Kiv_DecrRefCount(scriptPtr);
        // This drops the last hold. There is no Kiv_DeleteInterp here because del has already
        // called it.
        Kiv_Release(interp);
    }
}

}  // namespace
