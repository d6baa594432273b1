// Evaluating expressions: the "exprcode" value type that caches an
// expression's compiled form, the expr command and its compile operation,
// and the public evaluation calls (Kiv_ExprObj and its typed and string
// forms, Kiv_NRExprObj).

#include "kivExprInt.h"
#include "kivEvalInt.h"
#include "kivTomMath.h"

#include <cmath>
#include <cstring>
#include <mutex>

// ---------------------------------------------------------------------
// The "exprcode" type
// ---------------------------------------------------------------------

namespace {

void FreeExprCodeInternalRep(Kiv_Obj *objPtr) {
    auto *codePtr = static_cast<ByteCode *>(objPtr->intRep.twoPtrValue.ptr1);
    objPtr->objType = nullptr;
    KivReleaseByteCode(codePtr);
}

// A copy does not share the compiled form.
void DupExprCodeInternalRep(Kiv_Obj *, Kiv_Obj *copyPtr) {
    copyPtr->objType = nullptr;
}

}  // namespace

extern "C" const Kiv_ObjType kivExprCodeType = {
    "exprcode", FreeExprCodeInternalRep, DupExprCodeInternalRep, nullptr, nullptr
};

extern "C" ByteCode *KivCompileExprObj(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *varFramePtr = iPtr->varFrame;
    Namespace *nsPtr = (varFramePtr != nullptr) ? varFramePtr->nsPtr : iPtr->globalNs;
    LocalCache *cachePtr = (varFramePtr != nullptr) ? varFramePtr->localCachePtr : nullptr;

    if (objPtr->objType == &kivExprCodeType) {
        auto *codePtr = static_cast<ByteCode *>(objPtr->intRep.twoPtrValue.ptr1);
        if (static_cast<Interp *>(codePtr->interpHandle->ptr) == iPtr
                && codePtr->compileEpoch == iPtr->compiledCodeEpoch
                && codePtr->nsPtr == nsPtr && codePtr->nsEpoch == nsPtr->compileResolverEpoch
                && codePtr->localCachePtr == cachePtr
                && !(codePtr->flags & KIV_BYTECODE_RECOMPILE)) {
            return codePtr;
        }
    }

    int length;
    const char *string = Kiv_GetStringFromObj(objPtr, &length);
    CompileEnv compEnv;
    KivInitCompileEnv(interp, &compEnv, string, length, nullptr, 0);
    KivCompileExpr(interp, string, length, &compEnv, 0);
    if (compEnv.codeNext == compEnv.codeStart) {
        KivEmitPush(KivRegisterLiteral(&compEnv, const_cast<char *>("0"), 1, 0), &compEnv);
    }
    KivEmitOpcode(INST_DONE, &compEnv);
    // The same peephole rules as compiled scripts, so that an expression
    // behaves alike wherever it is compiled (a negation before a jump, for
    // one, is folded into the jump, which then reads the operand).
    KivOptimizeBytecode(&compEnv);
    KivInitByteCodeObj(objPtr, &kivExprCodeType, &compEnv);
    KivFreeCompileEnv(&compEnv);
    auto *codePtr = static_cast<ByteCode *>(objPtr->intRep.twoPtrValue.ptr1);
    if (cachePtr != nullptr) {
        codePtr->localCachePtr = cachePtr;
        cachePtr->refCount++;
    }
    return codePtr;
}

// ---------------------------------------------------------------------
// The expr command
// ---------------------------------------------------------------------

namespace {

// Releases the expression value once its evaluation is over.
int ExprCmdDone(Kiv_ClientData data[], Kiv_Interp *, int result) {
    Kiv_DecrRefCount(static_cast<Kiv_Obj *>(data[0]));
    return result;
}

}  // namespace

extern "C" int Kiv_ExprObjCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, KivNRExprObjCmd, clientData, objc, objv);
}

extern "C" int KivNRExprObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "arg ?arg ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *objPtr = (objc == 2) ? objv[1] : Kiv_ConcatObj(objc - 1, objv + 1);
    Kiv_IncrRefCount(objPtr);
    KivNRAddCallback(interp, ExprCmdDone, objPtr, nullptr, nullptr, nullptr);
    return KivNRExecuteByteCode(interp, KivCompileExprObj(interp, objPtr));
}

extern "C" int KivCompileExprCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    // Several words are joined as by concat when the command runs, which
    // trims each word; joining them in compiled code would keep the white
    // space at their ends (and show it in error messages): the command is
    // invoked instead.
    if (parsePtr->wordCount != 2) {
        return KIV_ERROR;
    }
    Kiv_Token *firstWord = parsePtr->tokens + parsePtr->tokens[0].componentCount + 1;
    KivCompileExprWords(interp, firstWord, 1, envPtr);
    return KIV_OK;
}

// ---------------------------------------------------------------------
// Public evaluation calls
// ---------------------------------------------------------------------

namespace {

// After the evaluation: on success the value goes into the caller's
// result value and the interpreter state saved before comes back.
int ExprObjDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto state = static_cast<Kiv_InterpState>(data[0]);
    auto *exprPtr = static_cast<Kiv_Obj *>(data[1]);
    auto *resultPtr = static_cast<Kiv_Obj *>(data[2]);
    if (result == KIV_OK) {
        KivSetDuplicateObj(resultPtr, Kiv_GetObjResult(interp));
        Kiv_RestoreInterpState(interp, state);
    } else {
        Kiv_DiscardInterpState(state);
    }
    Kiv_DecrRefCount(exprPtr);
    return result;
}

}  // namespace

extern "C" int Kiv_NRExprObj(Kiv_Interp *interp, Kiv_Obj *objPtr, Kiv_Obj *resultPtr) {
    Kiv_InterpState state = Kiv_SaveInterpState(interp, KIV_OK);
    Kiv_IncrRefCount(objPtr);
    KivNRAddCallback(interp, ExprObjDone, state, objPtr, resultPtr, nullptr);
    Kiv_ResetResult(interp);
    return KivNRExecuteByteCode(interp, KivCompileExprObj(interp, objPtr));
}

extern "C" int Kiv_ExprObj(Kiv_Interp *interp, Kiv_Obj *objPtr, Kiv_Obj **resultPtrPtr) {
    Interp *iPtr = KivInterp(interp);
    KivEvalEntry entry(iPtr);
    Kiv_Obj *resultPtr = Kiv_NewObj();
    Kiv_IncrRefCount(resultPtr);
    NRE_callback *rootPtr = KivTopCallback(iPtr);
    int code = KivNRRunCallbacks(interp, Kiv_NRExprObj(interp, objPtr, resultPtr), rootPtr);
    if (code != KIV_OK) {
        Kiv_DecrRefCount(resultPtr);
        return code;
    }
    *resultPtrPtr = resultPtr;
    return KIV_OK;
}

extern "C" int Kiv_ExprLongObj(Kiv_Interp *interp, Kiv_Obj *objPtr, long *ptr) {
    Kiv_Obj *resultPtr;
    if (Kiv_ExprObj(interp, objPtr, &resultPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_ClientData data;
    int type;
    int code;
    if (KivGetNumberFromObj(nullptr, resultPtr, &data, &type) == KIV_OK
            && (type == KIV_NUMBER_DOUBLE || type == KIV_NUMBER_NAN)) {
        double d = *static_cast<double *>(data);
        mp_int big;
        if (std::isnan(d)) {
            Kiv_SetObjResult(interp, Kiv_NewStringObj("floating point value is Not a Number", -1));
            Kiv_SetErrorCode(interp, "KIV", "VALUE", "DOUBLE", "NAN", nullptr);
            code = KIV_ERROR;
        } else if (Kiv_InitBignumFromDouble(interp, d, &big) != KIV_OK) {
            code = KIV_ERROR;
        } else {
            Kiv_Obj *bigObj = Kiv_NewBignumObj(&big);
            Kiv_IncrRefCount(bigObj);
            code = Kiv_GetLongFromObj(interp, bigObj, ptr);
            Kiv_DecrRefCount(bigObj);
        }
    } else {
        code = Kiv_GetLongFromObj(interp, resultPtr, ptr);
    }
    Kiv_DecrRefCount(resultPtr);
    return code;
}

extern "C" int Kiv_ExprDoubleObj(Kiv_Interp *interp, Kiv_Obj *objPtr, double *ptr) {
    Kiv_Obj *resultPtr;
    if (Kiv_ExprObj(interp, objPtr, &resultPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    int code;
    if (resultPtr->objType == &kivDoubleType) {
        *ptr = resultPtr->intRep.doubleValue;
        code = KIV_OK;
    } else {
        code = Kiv_GetDoubleFromObj(interp, resultPtr, ptr);
    }
    Kiv_DecrRefCount(resultPtr);
    return code;
}

extern "C" int Kiv_ExprBooleanObj(Kiv_Interp *interp, Kiv_Obj *objPtr, int *ptr) {
    Kiv_Obj *resultPtr;
    if (Kiv_ExprObj(interp, objPtr, &resultPtr) != KIV_OK) {
        return KIV_ERROR;
    }
    int code = Kiv_GetBooleanFromObj(interp, resultPtr, ptr);
    Kiv_DecrRefCount(resultPtr);
    return code;
}

namespace {

// The string forms: an empty text is 0 without evaluating anything;
// otherwise the value form runs on the text, and a failure brings the
// legacy string result up to date.
template <typename T, typename F>
int ExprFromString(Kiv_Interp *interp, const char *expr, T *ptr, F valueForm) {
    if (*expr == '\0') {
        *ptr = 0;
        return KIV_OK;
    }
    Kiv_Obj *objPtr = Kiv_NewStringObj(expr, -1);
    Kiv_IncrRefCount(objPtr);
    int code = valueForm(interp, objPtr, ptr);
    Kiv_DecrRefCount(objPtr);
    if (code != KIV_OK) {
        (void) Kiv_GetStringResult(interp);
    }
    return code;
}

}  // namespace

extern "C" int Kiv_ExprLong(Kiv_Interp *interp, const char *expr, long *ptr) {
    return ExprFromString(interp, expr, ptr, Kiv_ExprLongObj);
}

extern "C" int Kiv_ExprDouble(Kiv_Interp *interp, const char *expr, double *ptr) {
    return ExprFromString(interp, expr, ptr, Kiv_ExprDoubleObj);
}

extern "C" int Kiv_ExprBoolean(Kiv_Interp *interp, const char *expr, int *ptr) {
    return ExprFromString(interp, expr, ptr, Kiv_ExprBooleanObj);
}

extern "C" int Kiv_ExprString(Kiv_Interp *interp, const char *expr) {
    int code = KIV_OK;
    if (*expr == '\0') {
        Kiv_SetObjResult(interp, Kiv_NewIntObj(0));
    } else {
        Kiv_Obj *objPtr = Kiv_NewStringObj(expr, -1);
        Kiv_IncrRefCount(objPtr);
        Kiv_Obj *resultPtr;
        code = Kiv_ExprObj(interp, objPtr, &resultPtr);
        Kiv_DecrRefCount(objPtr);
        if (code == KIV_OK) {
            Kiv_SetObjResult(interp, resultPtr);
            Kiv_DecrRefCount(resultPtr);
        }
    }
    (void) Kiv_GetStringResult(interp);
    return code;
}

extern "C" void KivInitExprTypes(void) {
    static std::once_flag once;
    std::call_once(once, [] { Kiv_RegisterObjType(&kivExprCodeType); });
}
