// The operator commands of ::kiv::mathop: each expression operator as a
// command over its argument values (identities for no or one argument,
// left-to-right chains, chained comparisons), evaluated by the engine's
// own numeric operations, and their compile operations, which emit the
// operator's instruction inline.

#include "kivExprInt.h"
#include "kivCompCmds.h"
#include "kivExecArith.h"

#include <string>

namespace {

// Runs each operator either as a command or as inline instructions, both driven by one static
// table whose rows pair an operator name with its opcode and argument rule. KivInitMathOps
// registers a command per row, picks the handler from the row's kind and passes the row as client
// data, so handler and CompileMathOp read the same entry. Binary handlers fold their arguments
// through CombineArg and Combine, which manage references around KivExprBinaryOp, and Finish turns
// the last value into the interpreter result. Identities and grouping are spelled out in both the
// handlers and CompileMathOp, so a change to one needs the other.
enum OpKind : int {
    OP_SINGLE,                 // a fixed number of arguments
    OP_VARIADIC,               // any number, with an identity
    OP_NO_IDENT,               // at least one argument (- and /)
    OP_SORTING                 // comparisons over adjacent pairs
};

// Commands keep the address of a row as their client data, so rows must stay in place for as long
// as the commands exist.
struct MathOp {
    const char *name;
    unsigned char opcode;
    OpKind kind;
    int numArgs;               // OP_SINGLE: the argument count
    const char *text;          // argument text of the wrong-args message; identity otherwise
};

}  // namespace

// Comparison, string and list opcodes yield a fresh integer value; everything else goes to
// KivExecArith, whose result may be leftPtr itself. A null return means the error is in interp.
// Callers have to settle leftPtr's references with that reuse in mind, which is what Combine does.
extern "C" Kiv_Obj *KivExprBinaryOp(Kiv_Interp *interp, int opcode, Kiv_Obj *leftPtr,
        Kiv_Obj *rightPtr) {
    switch (opcode) {
    case INST_EQ: case INST_NEQ: case INST_LT: case INST_GT: case INST_LE: case INST_GE: {
        int b;
        if (KivExecCompare(interp, opcode, leftPtr, rightPtr, &b) != KIV_OK) {
            return nullptr;
        }
        return Kiv_NewIntObj(b);
    }
    case INST_STREQ: case INST_STRNEQ: {
        bool equal = KivStringCompareObjs(leftPtr, rightPtr, 1) == 0;
        // One equality test serves both opcodes: for INST_STRNEQ on equal strings the left side is
        // false and equal is true, so the result is 0.
        return Kiv_NewIntObj((opcode == INST_STREQ) == equal);
    }
    case INST_LIST_IN: case INST_LIST_NOT_IN: {
        int objc;
        Kiv_Obj **objv;
        if (Kiv_ListObjGetElements(interp, rightPtr, &objc, &objv) != KIV_OK) {
            return nullptr;
        }
        bool found = false;
        for (int i = 0; i < objc && !found; i++) {
            found = KivStringCompareObjs(leftPtr, objv[i], 1) == 0;
        }
        // An empty list leaves found false, so INST_LIST_IN gives 0 and INST_LIST_NOT_IN gives 1.
        return Kiv_NewIntObj((opcode == INST_LIST_IN) == found);
    }
    default:
        return KivExecArith(interp, opcode, leftPtr, rightPtr);
    }
}

namespace {

// KivExprBinaryOp on a left operand whose reference the caller holds and
// hands over: the result holds a reference (null: error in interp).
Kiv_Obj *Combine(Kiv_Interp *interp, int opcode, Kiv_Obj *leftPtr, Kiv_Obj *rightPtr) {
    Kiv_Obj *resPtr = KivExprBinaryOp(interp, opcode, leftPtr, rightPtr);
    // The result reused the left operand, so the reference handed over simply becomes the result's
    // reference. Releasing and retaining here could free the value in between.
    if (resPtr == leftPtr) {
        return resPtr;
    }
    Kiv_DecrRefCount(leftPtr);
    if (resPtr != nullptr) {
        Kiv_IncrRefCount(resPtr);
    }
    return resPtr;
}

// Sets the result from a value holding a reference (null: error).
int Finish(Kiv_Interp *interp, Kiv_Obj *resPtr) {
    if (resPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, resPtr);
    Kiv_DecrRefCount(resPtr);
    return KIV_OK;
}

// An argument as a left operand: the caller's value must never receive a
// result in place, so it is combined while an extra reference keeps it
// shared.
Kiv_Obj *CombineArg(Kiv_Interp *interp, int opcode, Kiv_Obj *argPtr, Kiv_Obj *rightPtr) {
    // One reference is handed over to Combine, the other stays here until the operation is done.
    // With a count of at least two the engine sees a shared value, even if the caller held none.
    Kiv_IncrRefCount(argPtr);
    Kiv_IncrRefCount(argPtr);
    Kiv_Obj *resPtr = Combine(interp, opcode, argPtr, rightPtr);
    Kiv_DecrRefCount(argPtr);
    return resPtr;
}

// objv[1] op objv[2] op ... from left to right (at least two arguments).
Kiv_Obj *ChainLeft(Kiv_Interp *interp, int opcode, int objc, Kiv_Obj *const objv[]) {
    // The first step protects the caller's objv[1]; later steps use plain Combine because the
    // accumulator is owned here and may be updated in place. A null accumulator ends the loop with
    // the error already set.
    Kiv_Obj *accPtr = CombineArg(interp, opcode, objv[1], objv[2]);
    for (int i = 3; i < objc && accPtr != nullptr; i++) {
        accPtr = Combine(interp, opcode, accPtr, objv[i]);
    }
    return accPtr;
}

}  // namespace

extern "C" int KivSingleOpCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    const auto *opPtr = static_cast<const MathOp *>(clientData);
    if (objc != opPtr->numArgs + 1) {
        Kiv_WrongNumArgs(interp, 1, objv, opPtr->text);
        return KIV_ERROR;
    }
    // A unary operator takes the same two extra references as CombineArg. The result is stored
    // before they are dropped, so a result that is the argument itself survives.
    if (opPtr->numArgs == 1) {
        Kiv_Obj *argPtr = objv[1];
        Kiv_IncrRefCount(argPtr);
        Kiv_IncrRefCount(argPtr);
        Kiv_Obj *resPtr = KivExecUnary(interp, opPtr->opcode, argPtr);
        if (resPtr != nullptr) {
            Kiv_SetObjResult(interp, resPtr);
        }
        Kiv_DecrRefCount(argPtr);
        Kiv_DecrRefCount(argPtr);
        return resPtr != nullptr ? KIV_OK : KIV_ERROR;
    }
    return Finish(interp, ChainLeft(interp, opPtr->opcode, objc, objv));
}

// With no argument the identity text is the result. A single argument is still run through the
// operator instead of being returned as given, so it meets the operator's own operand checks.
extern "C" int KivVariadicOpCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    const auto *opPtr = static_cast<const MathOp *>(clientData);
    if (objc == 1) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj(opPtr->text, -1));
        return KIV_OK;
    }
    if (opPtr->opcode != INST_EXPON) {
        if (objc > 2) {
            return Finish(interp, ChainLeft(interp, opPtr->opcode, objc, objv));
        }
        // identity op x
        Kiv_Obj *identity = Kiv_NewStringObj(opPtr->text, -1);
        Kiv_IncrRefCount(identity);
        return Finish(interp, Combine(interp, opPtr->opcode, identity, objv[1]));
    }
    if (objc == 2) {
        // x ** 1
        Kiv_Obj *one = Kiv_NewStringObj(opPtr->text, -1);
        Kiv_IncrRefCount(one);
        Kiv_Obj *resPtr = CombineArg(interp, INST_EXPON, objv[1], one);
        Kiv_DecrRefCount(one);
        return Finish(interp, resPtr);
    }
    // Right-associative: from the last argument backwards.
    Kiv_Obj *accPtr = objv[objc - 1];
    // The accumulator is the right operand here, so it needs its own reference across each step.
    // For 2 3 2 the loop computes 3**2 = 9, then 2**9 = 512.
    Kiv_IncrRefCount(accPtr);
    for (int i = objc - 2; i >= 1; i--) {
        Kiv_Obj *resPtr = CombineArg(interp, INST_EXPON, objv[i], accPtr);
        Kiv_DecrRefCount(accPtr);
        accPtr = resPtr;
        if (accPtr == nullptr) {
            break;
        }
    }
    return Finish(interp, accPtr);
}

// Subtraction and division have no result for zero arguments, so that is a usage error. One
// argument gets a supplied left operand, and more are folded from the left: 10 3 2 under - gives
// (10-3)-2 = 5.
extern "C" int KivNoIdentOpCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    const auto *opPtr = static_cast<const MathOp *>(clientData);
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "value ?value ...?");
        return KIV_ERROR;
    }
    if (objc == 2) {
        // 0 - x, or 1.0 / x.
        Kiv_Obj *leftPtr = Kiv_NewStringObj(opPtr->opcode == INST_DIV ? "1.0" : "0", -1);
        Kiv_IncrRefCount(leftPtr);
        return Finish(interp, Combine(interp, opPtr->opcode, leftPtr, objv[1]));
    }
    return Finish(interp, ChainLeft(interp, opPtr->opcode, objc, objv));
}

// Compares neighbours and stops at the first false pair, so later pairs are not compared. With
// zero or one argument the loop never runs and the result is 1. For < with 1 3 2, 1<3 holds, 3<2
// fails, and the result is 0.
extern "C" int KivSortingOpCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    const auto *opPtr = static_cast<const MathOp *>(clientData);
    int result = 1;
    for (int i = 1; i + 1 < objc && result; i++) {
        Kiv_Obj *resPtr = CombineArg(interp, opPtr->opcode, objv[i], objv[i + 1]);
        if (resPtr == nullptr) {
            return KIV_ERROR;
        }
        Kiv_GetBooleanFromObj(nullptr, resPtr, &result);
        Kiv_DecrRefCount(resPtr);
    }
    Kiv_SetObjResult(interp, Kiv_NewIntObj(result));
    return KIV_OK;
}

// ---------------------------------------------------------------------
// Compile operations
// ---------------------------------------------------------------------

namespace {

void PushText(CompileEnv *envPtr, const char *text) {
    KivPushLiteralBytes(envPtr, text, -1);
}

// Combines the n pushed words left to right: first word leftmost.
void EmitLeftChain(int opcode, int n, CompileEnv *envPtr) {
    // Reversing all n words puts the first on top. Each round swaps the top two so the accumulator
    // lies below the next word: a b c becomes c b a, then c a b, then c (a-b), then (a-b) c, then
    // (a-b)-c.
    KivEmitInstInt4(INST_REVERSE, n, envPtr);
    for (int i = 1; i < n; i++) {
        KivEmitInstInt4(INST_REVERSE, 2, envPtr);
        KivEmitOpcode(opcode, envPtr);
    }
}

// Emits code matching the command handlers. KIV_ERROR sets no message; it declines inline code,
// also for valid calls such as a chain outside a procedure. Each such return comes before the
// first instruction is emitted, and new cases must keep to that.
int CompileMathOp(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    const auto *opPtr = static_cast<const MathOp *>(cmdPtr->objData);
    int numArgs = parsePtr->wordCount - 1;
    int opcode = opPtr->opcode;
    switch (opPtr->kind) {
    case OP_SINGLE:
        if (numArgs != opPtr->numArgs) {
            return KIV_ERROR;
        }
        KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
        KivEmitOpcode(opcode, envPtr);
        return KIV_OK;
    case OP_VARIADIC:
        if (numArgs == 0) {
            PushText(envPtr, opPtr->text);
        } else if (numArgs == 1) {
            if (opcode == INST_EXPON) {
                KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
                PushText(envPtr, opPtr->text);
            } else {
                PushText(envPtr, opPtr->text);
                KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
            }
            KivEmitOpcode(opcode, envPtr);
        } else if (opcode == INST_EXPON) {
            // With all words pushed, each instruction takes the top two, so a b c becomes a (b**c)
            // and then a**(b**c). That is the right-to-left grouping, without any reversal.
            KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
            for (int i = 1; i < numArgs; i++) {
                KivEmitOpcode(opcode, envPtr);
            }
        } else {
            KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
            EmitLeftChain(opcode, numArgs, envPtr);
        }
        return KIV_OK;
    case OP_NO_IDENT:
        if (numArgs == 0) {
            return KIV_ERROR;
        }
        if (numArgs == 1) {
            PushText(envPtr, opcode == INST_DIV ? "1.0" : "0");
            KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
            KivEmitOpcode(opcode, envPtr);
        } else {
            KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
            EmitLeftChain(opcode, numArgs, envPtr);
        }
        return KIV_OK;
    case OP_SORTING:
    default:
        break;
    }
    if (numArgs < 2) {
        // Every argument is still evaluated, as the command does.
        for (int i = 1; i <= numArgs; i++) {
            KivCompileWord(interp, KivWordToken(parsePtr, i), envPtr);
            KivEmitOpcode(INST_POP, envPtr);
        }
        PushText(envPtr, "1");
        return KIV_OK;
    }
    if (numArgs == 2) {
        KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
        KivEmitOpcode(opcode, envPtr);
        return KIV_OK;
    }
    // The chain needs a compiled local variable slot as its temporary, and those belong to a
    // procedure.
    if (envPtr->procPtr == nullptr) {
        return KIV_ERROR;
    }
    // A chain: every argument once, the right one of each pair kept in a
    // temporary for the next pair.
    int tmp = KivFindCompiledLocal(nullptr, 0, 1, envPtr);
    if (tmp < 0) {
        return KIV_ERROR;
    }
    // Slots up to 255 fit the one-byte operand; larger ones need the four-byte form. The load
    // below makes the same choice.
    auto store = [&] {
        if (tmp <= 255) {
            KivEmitInstInt1(INST_STORE_SCALAR_1, tmp, envPtr);
        } else {
            KivEmitInstInt4(INST_STORE_SCALAR_4, tmp, envPtr);
        }
    };
    KivCompileWord(interp, KivWordToken(parsePtr, 1), envPtr);
    KivCompileWord(interp, KivWordToken(parsePtr, 2), envPtr);
    // The store leaves its value on the stack, so the second word is both saved for the next pair
    // and used by this comparison.
    store();
    KivEmitOpcode(opcode, envPtr);
    for (int i = 3; i <= numArgs; i++) {
        if (tmp <= 255) {
            KivEmitInstInt1(INST_LOAD_SCALAR_1, tmp, envPtr);
        } else {
            KivEmitInstInt4(INST_LOAD_SCALAR_4, tmp, envPtr);
        }
        KivCompileWord(interp, KivWordToken(parsePtr, i), envPtr);
        store();
        KivEmitOpcode(opcode, envPtr);
        // Joins the new 0 or 1 with the result so far. Unlike the command's loop, this evaluates
        // all pairs, with no jump out on a false one.
        KivEmitOpcode(INST_BITAND, envPtr);
    }
    // The temporary is cleared so that it does not hold the last argument beyond the chain. The
    // operands are one flag byte, then the four-byte slot.
    KivEmitOpcode(INST_UNSET_SCALAR, envPtr);
    KivEmitByte(0, envPtr);
    KivEmitInt4(tmp, envPtr);
    return KIV_OK;
}

// The text column is usage text for OP_SINGLE rows and the identity for OP_VARIADIC rows; -1 for &
// has all bits set, so it leaves the other operand's bits alone. The other kinds never read it,
// hence null.
constexpr MathOp kMathOps[] = {
    {"~", INST_BITNOT, OP_SINGLE, 1, "integer"},
    {"!", INST_NOT, OP_SINGLE, 1, "boolean"},
    {"<<", INST_LSHIFT, OP_SINGLE, 2, "integer shift"},
    {">>", INST_RSHIFT, OP_SINGLE, 2, "integer shift"},
    {"%", INST_MOD, OP_SINGLE, 2, "integer integer"},
    {"!=", INST_NEQ, OP_SINGLE, 2, "value value"},
    {"ne", INST_STRNEQ, OP_SINGLE, 2, "value value"},
    {"in", INST_LIST_IN, OP_SINGLE, 2, "value list"},
    {"ni", INST_LIST_NOT_IN, OP_SINGLE, 2, "value list"},
    {"+", INST_ADD, OP_VARIADIC, 0, "0"},
    {"*", INST_MULT, OP_VARIADIC, 0, "1"},
    {"&", INST_BITAND, OP_VARIADIC, 0, "-1"},
    {"|", INST_BITOR, OP_VARIADIC, 0, "0"},
    {"^", INST_BITXOR, OP_VARIADIC, 0, "0"},
    {"**", INST_EXPON, OP_VARIADIC, 0, "1"},
    {"-", INST_SUB, OP_NO_IDENT, 0, nullptr},
    {"/", INST_DIV, OP_NO_IDENT, 0, nullptr},
    {"<", INST_LT, OP_SORTING, 0, nullptr},
    {"<=", INST_LE, OP_SORTING, 0, nullptr},
    {">", INST_GT, OP_SORTING, 0, nullptr},
    {">=", INST_GE, OP_SORTING, 0, nullptr},
    {"==", INST_EQ, OP_SORTING, 0, nullptr},
    {"eq", INST_STREQ, OP_SORTING, 0, nullptr},
};

}  // namespace

extern "C" void KivInitMathOps(Kiv_Interp *interp) {
    std::string name = "::kiv::mathop::";
    for (const MathOp &op : kMathOps) {
        // Cuts the string back to the 15 characters of "::kiv::mathop::" so the previous
        // operator's name is gone. Changing the prefix means changing this number.
        name.resize(15);
        name += op.name;
        Kiv_ObjCmdProc *proc = (op.kind == OP_SINGLE) ? KivSingleOpCmd
                : (op.kind == OP_VARIADIC) ? KivVariadicOpCmd
                : (op.kind == OP_NO_IDENT) ? KivNoIdentOpCmd : KivSortingOpCmd;
        Kiv_Command token = Kiv_CreateObjCommand(interp, name.c_str(), proc,
                const_cast<MathOp *>(&op), nullptr);
        // The compile operation is set on the command record after creation; it finds its row
        // again through the record's objData.
        reinterpret_cast<Command *>(token)->compileProc = CompileMathOp;
    }
}
