// Fuzz entry point for expressions: the input is an expression text.  It
// is evaluated in fresh interpreters as an expression value (compiled
// without folding), as an expr command compiled inline (constant parts
// folded) and as an expr command evaluated directly from the text, both
// at top level and inside a procedure (whose variables are compiled
// locals).  Compiled and direct commands must agree on the completion
// code, the result, the error code and the error information; the value
// evaluation must agree with the top-level command on the code and the
// result.  Nothing may fault, leak or recurse without bound.

#include "kiv.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Outcome {
    int code;
    std::string result;
    std::string errorCode;
    std::string errorInfo;
};

// An interpreter with a few variables and a script-defined function for
// the expressions to use.
Kiv_Interp *NewInterp() {
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_SetRecursionLimit(interp, 200);
    Kiv_Eval(interp, "set x 5; set y 2.5; set s abc; set l {1 2 3}; set n {}; set h 0x1F;"
            "set a(1) 7; proc ::kiv::mathfunc::twice {v} {expr {2 * $v}}");
    Kiv_ResetResult(interp);
    return interp;
}

Outcome Finish(Kiv_Interp *interp, int code, Kiv_Obj *resultPtr) {
    Outcome out;
    out.code = code;
    out.result = Kiv_GetString(resultPtr);
    if (code == KIV_ERROR) {
        const char *ec = Kiv_GetVar(interp, "errorCode", KIV_GLOBAL_ONLY);
        const char *ei = Kiv_GetVar(interp, "errorInfo", KIV_GLOBAL_ONLY);
        out.errorCode = ec ? ec : "";
        out.errorInfo = ei ? ei : "";
    }
    return out;
}

Outcome AsValue(const std::string &text) {
    Kiv_Interp *interp = NewInterp();
    Kiv_Obj *exprObj = Kiv_NewStringObj(text.data(), static_cast<int>(text.size()));
    Kiv_IncrRefCount(exprObj);
    Kiv_Obj *resultPtr = nullptr;
    int code = Kiv_ExprObj(interp, exprObj, &resultPtr);
    Outcome out = Finish(interp, code, code == KIV_OK ? resultPtr : Kiv_GetObjResult(interp));
    if (code == KIV_OK) {
        Kiv_DecrRefCount(resultPtr);
    }
    Kiv_DecrRefCount(exprObj);
    Kiv_DeleteInterp(interp);
    return out;
}

Outcome AsCommand(Kiv_Obj *scriptObj, int flags) {
    Kiv_Interp *interp = NewInterp();
    // A copy, so that neither run sees the other's compiled form.
    Kiv_Obj *copy = Kiv_NewStringObj(Kiv_GetString(scriptObj), -1);
    Kiv_IncrRefCount(copy);
    int code = Kiv_EvalObjEx(interp, copy, flags);
    Outcome out = Finish(interp, code, Kiv_GetObjResult(interp));
    Kiv_DecrRefCount(copy);
    Kiv_DeleteInterp(interp);
    return out;
}

[[noreturn]] void Differ(const char *what, const std::string &text, const Outcome &a,
        const Outcome &b) {
    std::fprintf(stderr, "%s differ for expression: %s\n--- %d %s\n%s\n%s\n--- %d %s\n%s\n%s\n",
            what, text.c_str(), a.code, a.result.c_str(), a.errorCode.c_str(),
            a.errorInfo.c_str(), b.code, b.result.c_str(), b.errorCode.c_str(),
            b.errorInfo.c_str());
    std::abort();
}

// Inputs whose cost is the arithmetic the text asks for (powers and
// shifts of large numbers), or that build huge values or loop through
// commands, say nothing about the expression engine: they are skipped.
bool Skipped(std::string_view input) {
    static const char *const words[] = {"lrepeat", "tailcall", "proc", "rename", "namespace",
            "uplevel", "apply", "rand", "unset", "append", "lappend", "variable", "upvar",
            "global", "lset", "dict", "array", "incr", "join", "split", "concat", "linsert"};
    for (const char *w : words) {
        if (input.find(w) != std::string_view::npos) {
            return true;
        }
    }
    // Powers of powers (2 ** 4 ** 12 has five million decimal digits) and
    // powers or shifts by counts of four digits or more.
    size_t powers = 0;
    for (size_t at = 0; (at = input.find("**", at)) != std::string_view::npos; at += 2) {
        powers++;
    }
    if (input.find("<<") != std::string_view::npos || input.find("pow") != std::string_view::npos) {
        powers++;
    }
    if (powers >= 2) {
        return true;
    }
    // With a power or a shift, counts made by multiplying small numbers
    // (9 << 13 * 810 * 89) count too: at most eight digits in all.
    int digits = 0;
    int allDigits = 0;
    for (char c : input) {
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        allDigits += (c >= '0' && c <= '9');
        if (powers > 0 && (digits >= 4 || allDigits > 8)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 300) {
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos || Skipped(text)) {
        return 0;
    }

    Outcome value = AsValue(text);

    Kiv_Obj *words[2] = {Kiv_NewStringObj("expr", -1),
            Kiv_NewStringObj(text.data(), static_cast<int>(text.size()))};
    Kiv_Obj *scriptObj = Kiv_NewListObj(2, words);
    Kiv_IncrRefCount(scriptObj);
    Outcome compiled = AsCommand(scriptObj, 0);
    Outcome direct = AsCommand(scriptObj, KIV_EVAL_DIRECT);
    // The same inside a procedure with local copies of the variables.
    std::string body = "set x 5; set y 2.5; set s abc; set l {1 2 3}; set n {}; set h 0x1F; "
            "set a(1) 7; " + std::string(Kiv_GetString(scriptObj));
    Kiv_DecrRefCount(scriptObj);
    Kiv_Obj *procWords[4] = {Kiv_NewStringObj("proc", -1), Kiv_NewStringObj("p", -1),
            Kiv_NewObj(), Kiv_NewStringObj(body.data(), static_cast<int>(body.size()))};
    Kiv_Obj *procObj = Kiv_NewListObj(4, procWords);
    Kiv_AppendToObj(procObj, "; p", -1);
    Kiv_IncrRefCount(procObj);
    Outcome inProc = AsCommand(procObj, 0);
    Outcome inProcDirect = AsCommand(procObj, KIV_EVAL_DIRECT);
    Kiv_DecrRefCount(procObj);
    if (inProc.code != inProcDirect.code || inProc.result != inProcDirect.result
            || inProc.errorCode != inProcDirect.errorCode
            || inProc.errorInfo != inProcDirect.errorInfo) {
        Differ("compiled and direct procedure bodies", text, inProc, inProcDirect);
    }

    if (compiled.code != direct.code || compiled.result != direct.result
            || compiled.errorCode != direct.errorCode || compiled.errorInfo != direct.errorInfo) {
        Differ("compiled and direct", text, compiled, direct);
    }
    if (value.code != compiled.code || value.result != compiled.result) {
        Differ("value and command", text, value, compiled);
    }
    return 0;
}
