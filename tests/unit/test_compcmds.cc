// The instructions the command compilers choose: slot and stack forms of
// the variable commands, immediate operands, the decline paths that leave
// a command to be invoked, and the ensemble compiler's two invocation forms.
// What the code does when run is checked by tests/scripts/compcmds.test.

#include "kivCompile.h"
#include "kivProcInt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compiles short scripts and compares the chosen instructions as text. Listing compiles its
// argument either as a loose script or as the body of a procedure p, walks the resulting bytecode
// and prints opcode names with operands; the tests then match the whole text or search it for one
// instruction. The procedure form matters because variables get numbered slots there, while a
// loose script looks them up by name on the stack. The interpreter is new for each test, but
// Listing redefines p in it on each procedure call.
struct CompCmdsTest : ::testing::Test {
    Kiv_Interp *interp = nullptr;

    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override { Kiv_DeleteInterp(interp); }

    // The instructions of a script (or of the body of a procedure made from
    // it) as "name operand operand" texts joined by "; "; push operands are
    // shown as the literal's text.
    std::string Listing(const std::string &body, bool asProc) {
        Kiv_Obj *bodyPtr;
        if (asProc) {
            std::string script = "proc p {} {" + body + "}";
            EXPECT_EQ(Kiv_Eval(interp, script.c_str()), KIV_OK);
            Proc *procPtr = KivFindProc(KivInterp(interp), "p");
            // KivCompileObj is handed just the interpreter, so the procedure whose locals receive
            // slots has to be set here before the compile.
            KivInterp(interp)->compiledProcPtr = procPtr;
            bodyPtr = procPtr->bodyPtr;
        } else {
            bodyPtr = Kiv_NewStringObj(body.data(), static_cast<int>(body.size()));
        }
        // The code pointer is not counted here, so this reference must last until the final read
        // of codePtr; the matching release comes after the loop.
        Kiv_IncrRefCount(bodyPtr);
        ByteCode *codePtr = KivCompileObj(interp, bodyPtr, nullptr, 0);
        std::string out;
        const InstructionDesc *table = KivGetInstructionTable();
        for (int pc = 0; pc < codePtr->numCodeBytes; pc += table[codePtr->codeStart[pc]].numBytes) {
            const unsigned char *p = codePtr->codeStart + pc;
            const InstructionDesc &desc = table[*p];
            // Guards are left out of the text, so expectations do not depend on their operands;
            // continue still runs the loop step, which moves past the whole instruction.
            if (*p == INST_START_COMMAND) {
                continue;
            }
            if (!out.empty()) {
                out += "; ";
            }
            out += desc.name;
            int offset = 1;
            for (int k = 0; k < desc.numOperands; k++) {
                // One-byte operands need the right signedness: -127 is stored as byte 0x81, which
                // would print as 129 if read unsigned.
                bool narrow = desc.opTypes[k] == OPERAND_INT1 || desc.opTypes[k] == OPERAND_UINT1
                        || desc.opTypes[k] == OPERAND_LVT1;
                int value = narrow ? (desc.opTypes[k] == OPERAND_INT1 ? KivGetInt1AtPtr(p + offset)
                                                                      : static_cast<int>(p[offset]))
                                   : KivGetInt4AtPtr(p + offset);
                offset += narrow ? 1 : 4;
                out += ' ';
                // A push operand is an index into the literal array, which would tie the
                // expectations to the order of registration, so the text is printed instead.
                if (*p == INST_PUSH_1 || *p == INST_PUSH_4) {
                    out += '"';
                    out += Kiv_GetString(codePtr->objArrayPtr[value]);
                    out += '"';
                } else {
                    out += std::to_string(value);
                }
            }
        }
        Kiv_DecrRefCount(bodyPtr);
        return out;
    }
};

TEST_F(CompCmdsTest, SetChoosesSlotAndStackForms) {
    EXPECT_EQ(Listing("set a(x) 1", true), R"x(push1 "x"; push1 "1"; storeArray1 0; done)x");
    // A qualified name gets no slot even in a procedure, so array name and element both go on the
    // stack.
    EXPECT_EQ(Listing("set ::a(x) 1", true),
            R"x(push1 "::a"; push1 "x"; push1 "1"; storeArrayStk; done)x");
    // Slot 0 belongs to n, which holds the name; the variable being set is known at run time,
    // hence storeStk.
    EXPECT_EQ(Listing("set $n 1", true), R"x(loadScalar1 0; push1 "1"; storeStk; done)x");
    EXPECT_EQ(Listing("set {a(b)} 1", true), R"x(push1 "a(b)"; push1 "1"; storeStk; done)x");
    EXPECT_EQ(Listing("set v", false), R"x(push1 "v"; loadStk; done)x");
}

TEST_F(CompCmdsTest, IncrImmediateRange) {
    // The immediate form takes -127 to 127. -128 would fit a signed byte but is still pushed as a
    // literal, and a missing amount becomes 1.
    struct {
        const char *amount;
        const char *code;
    } cases[] = {
        {"127", "incrScalar1Imm 0 127; done"},
        {"-127", "incrScalar1Imm 0 -127; done"},
        {"128", R"x(push1 "128"; incrScalar1 0; done)x"},
        {"-128", R"x(push1 "-128"; incrScalar1 0; done)x"},
        {"", "incrScalar1Imm 0 1; done"},
    };
    for (const auto &c : cases) {
        std::string body = std::string("incr i ") + c.amount;
        EXPECT_EQ(Listing(body, true), c.code) << body;
    }
}

TEST_F(CompCmdsTest, ListIndicesAreImmediateOnlyInSimpleForms) {
    // end-1 is encoded -3.
    EXPECT_EQ(Listing("lrange $l 1 end-1", false),
            R"x(push1 "l"; loadStk; listRangeImm 1 -3; done)x");
    EXPECT_NE(Listing("lrange $l -1 end", false).find("invokeStk1 4"), std::string::npos);
    // Dropping element 0 keeps 1 through end, and end is encoded -2.
    EXPECT_EQ(Listing("lreplace $l 0 0", false),
            R"x(push1 "l"; loadStk; listRangeImm 1 -2; done)x");
    // Cutting from 2 to end keeps 0 through 1, hence listRangeImm 0 1; the code also carries a
    // returnImm 1 0 path.
    std::string rangeCheck = Listing("lreplace $l 2 end", false);
    EXPECT_NE(rangeCheck.find("returnImm 1 0"), std::string::npos) << rangeCheck;
    EXPECT_NE(rangeCheck.find("listRangeImm 0 1"), std::string::npos) << rangeCheck;
    // Removing 1 to 3 can leave elements on both sides, which one range cannot express, so the
    // four words are invoked.
    EXPECT_NE(Listing("lreplace $l 1 3", false).find("invokeStk1 4"), std::string::npos);
    EXPECT_EQ(Listing("lindex $l end", false), R"x(push1 "l"; loadStk; listIndexImm -2; done)x");
}

TEST_F(CompCmdsTest, LappendCompilesOnlyInProcedureBodies) {
    EXPECT_EQ(Listing("lappend x a", true), R"x(push1 "a"; lappendScalar1 0; done)x");
    EXPECT_NE(Listing("lappend x a", false).find("invokeStk1 3"), std::string::npos);
}

TEST_F(CompCmdsTest, UnsetTakesItsOptionsAtCompileTime) {
    EXPECT_EQ(Listing("unset -nocomplain -- x", true),
            R"x(unsetScalar 0 0; push1 ""; done)x");
    // The first operand is 1 without -nocomplain and 0 with it; the second is the slot. The empty
    // string pushed afterwards is the command's result.
    EXPECT_EQ(Listing("unset x", true), R"x(unsetScalar 1 0; push1 ""; done)x");
    EXPECT_NE(Listing("unset $x", true).find("invokeStk1"), std::string::npos);
}

TEST_F(CompCmdsTest, EnsembleCallsCompileThroughTheSubcommand) {
    // A dedicated compiler, the argument-count family, and a count that
    // does not fit (a replacing invocation showing the caller's words).
    EXPECT_EQ(Listing("dict get $d a b", false),
            R"x(push1 "d"; loadStk; push1 "a"; push1 "b"; dictGet 3; done)x");
    EXPECT_EQ(Listing("dict keys $d", false),
            R"x(push1 "::kiv::dict::keys"; push1 "d"; loadStk; invokeStk1 2; done)x");
    // The abbreviation ke is already resolved to keys. Five words are pushed, then the
    // implementation's name, which stands in for the first two.
    EXPECT_EQ(Listing("dict ke $d a b", false),
            R"x(push1 "dict"; push1 "keys"; push1 "d"; loadStk; push1 "a"; push1 "b"; )x"
            R"x(push1 "::kiv::dict::keys"; invokeReplace 5 2; done)x");
}

TEST_F(CompCmdsTest, ReturnInAProcedureEndsTheBody) {
    EXPECT_EQ(Listing("return x", true), R"x(push1 "x"; done)x");
    // The code and level become the operands 1 1, so just -errorcode stays in the pushed options.
    EXPECT_EQ(Listing("return -code error -errorcode {A B} m", true),
            R"x(push1 "m"; push1 "-errorcode {A B}"; returnImm 1 1; done)x");
    EXPECT_EQ(Listing("namespace current", false), "currentNamespace; done");
}

TEST_F(CompCmdsTest, SlotsAbove255UseTheWideForms) {
    std::string body;
    // Slots are handed out in order of first use, so v299 gets slot 299, past what one byte holds.
    for (int i = 0; i < 300; i++) {
        body += "set v" + std::to_string(i) + " 1\n";
    }
    body += "set v299";
    std::string code = Listing(body, true);
    EXPECT_NE(code.find("storeScalar4 299"), std::string::npos);
    EXPECT_NE(code.find("loadScalar4 299"), std::string::npos);
    // incr has no wide slot form: the name goes on the stack.
    std::string incr = Listing(body + "\nincr v299", true);
    EXPECT_NE(incr.find(R"x(push1 "v299"; incrStkImm 1)x"), std::string::npos);
}

}  // namespace
