// Math functions defined from C (Kiv_CreateMathFunc): a command in
// ::kiv::mathfunc that converts its arguments to the declared types, calls
// the function and reports floating-point failures as the expression
// engine does; and Kiv_GetMathFuncInfo.

#include "kivInt.h"
#include "kivExecArith.h"

#include <cerrno>
#include <cmath>

namespace {

struct OldMathFuncData {
    Kiv_MathProc *proc;
    int numArgs;
    Kiv_ValueType *argTypes;
    Kiv_ClientData clientData;
};

void OldMathFuncDeleteProc(Kiv_ClientData clientData) {
    auto *dataPtr = static_cast<OldMathFuncData *>(clientData);
    Kiv_Free(dataPtr->argTypes);
    Kiv_Free(dataPtr);
}

int OldMathFuncProc(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    auto *dataPtr = static_cast<OldMathFuncData *>(clientData);
    if (objc != dataPtr->numArgs + 1) {
        const char *name = Kiv_GetString(objv[0]);
        for (const char *p = name; *p != '\0'; p++) {
            if (p[0] == ':' && p[1] == ':') {
                name = p + 2;
            }
        }
        KivSetError(interp, {"too ", (objc < dataPtr->numArgs + 1) ? "few" : "many",
                " arguments for math function \"", name, "\""},
                {"KIV", "WRONGARGS"});
        return KIV_ERROR;
    }
    Kiv_Value args[64];
    Kiv_Value *argsPtr = (dataPtr->numArgs <= 64) ? args : static_cast<Kiv_Value *>(
            Kiv_Alloc(static_cast<unsigned>(static_cast<size_t>(dataPtr->numArgs) * sizeof(Kiv_Value))));
    int code = KIV_OK;
    for (int j = 1; j <= dataPtr->numArgs; j++) {
        Kiv_Value *argPtr = &argsPtr[j - 1];
        double d;
        if (Kiv_GetDoubleFromObj(nullptr, objv[j], &d) != KIV_OK) {
            KivSetError(interp, {"argument to math function didn't have numeric value",
                    KivBadOctalSuffix(Kiv_GetString(objv[j]))}, {"KIV", "VALUE", "NUMBER"});
            code = KIV_ERROR;
            break;
        }
        Kiv_WideInt w;
        bool isInteger = Kiv_GetWideIntFromObj(nullptr, objv[j], &w) == KIV_OK;
        // Doubles become integers by truncation where an integer is
        // wanted (the int and wide functions' rule for finite values).
        Kiv_WideInt truncated = isInteger ? w
                : (std::isfinite(d) && std::fabs(d) < 9.2233720368547758e18
                        ? static_cast<Kiv_WideInt>(d) : 0);
        switch (dataPtr->argTypes[j - 1]) {
        case KIV_INT:
            argPtr->type = KIV_INT;
            argPtr->intValue = static_cast<long>(truncated);
            break;
        case KIV_WIDE_INT:
            argPtr->type = KIV_WIDE_INT;
            argPtr->wideValue = truncated;
            break;
        case KIV_EITHER:
            if (isInteger) {
                argPtr->type = KIV_INT;
                argPtr->intValue = static_cast<long>(w);
            } else {
                argPtr->type = KIV_DOUBLE;
                argPtr->doubleValue = d;
            }
            break;
        case KIV_DOUBLE:
        default:
            argPtr->type = KIV_DOUBLE;
            argPtr->doubleValue = d;
            break;
        }
    }
    if (code == KIV_OK) {
        Kiv_Value funcResult;
        errno = 0;
        code = dataPtr->proc(dataPtr->clientData, interp, argsPtr, &funcResult);
        if (code == KIV_OK) {
            if (funcResult.type == KIV_INT) {
                Kiv_SetObjResult(interp, Kiv_NewLongObj(funcResult.intValue));
            } else if (funcResult.type == KIV_WIDE_INT) {
                Kiv_SetObjResult(interp, Kiv_NewWideIntObj(funcResult.wideValue));
            } else {
                double d = funcResult.doubleValue;
                bool rangeOk = (errno == ERANGE) && (d == 0.0 || std::isinf(d));
                if (std::isnan(d) || (errno != 0 && !rangeOk)) {
                    // Reported as the expression engine's floating-point
                    // error.
                    code = KivExprFloatError(interp, d, errno);
                } else {
                    Kiv_SetObjResult(interp, Kiv_NewDoubleObj(d));
                }
            }
        }
    }
    if (argsPtr != args) {
        Kiv_Free(argsPtr);
    }
    return code;
}

}  // namespace

extern "C" void Kiv_CreateMathFunc(Kiv_Interp *interp, const char *name, int numArgs,
        Kiv_ValueType *argTypes, Kiv_MathProc *proc, Kiv_ClientData clientData) {
    auto *dataPtr = static_cast<OldMathFuncData *>(Kiv_Alloc(sizeof(OldMathFuncData)));
    dataPtr->proc = proc;
    dataPtr->numArgs = numArgs;
    dataPtr->argTypes = static_cast<Kiv_ValueType *>(Kiv_Alloc(
            static_cast<unsigned>(static_cast<size_t>(numArgs > 0 ? numArgs : 1) * sizeof(Kiv_ValueType))));
    for (int i = 0; i < numArgs; i++) {
        dataPtr->argTypes[i] = argTypes[i];
    }
    dataPtr->clientData = clientData;
    Kiv_DString ds;
    Kiv_DStringInit(&ds);
    Kiv_DStringAppend(&ds, "::kiv::mathfunc::", -1);
    Kiv_DStringAppend(&ds, name, -1);
    if (Kiv_CreateObjCommand(interp, Kiv_DStringValue(&ds), OldMathFuncProc, dataPtr,
            OldMathFuncDeleteProc) == nullptr) {
        OldMathFuncDeleteProc(dataPtr);
    }
    Kiv_DStringFree(&ds);
}

extern "C" int Kiv_GetMathFuncInfo(Kiv_Interp *interp, const char *name, int *numArgsPtr,
        Kiv_ValueType **argTypesPtr, Kiv_MathProc **procPtr, Kiv_ClientData *clientDataPtr) {
    Kiv_DString ds;
    Kiv_DStringInit(&ds);
    Kiv_DStringAppend(&ds, "kiv::mathfunc::", -1);
    Kiv_DStringAppend(&ds, name, -1);
    auto *cmdPtr = reinterpret_cast<Command *>(
            Kiv_FindCommand(interp, Kiv_DStringValue(&ds), nullptr, 0));
    Kiv_DStringFree(&ds);
    if (cmdPtr == nullptr) {
        KivSetError(interp, {"unknown math function \"", name, "\""},
                {"KIV", "LOOKUP", "MATHFUNC", name});
        *numArgsPtr = -1;
        *argTypesPtr = nullptr;
        *procPtr = nullptr;
        *clientDataPtr = nullptr;
        return KIV_ERROR;
    }
    if (cmdPtr->objProc == OldMathFuncProc) {
        auto *dataPtr = static_cast<OldMathFuncData *>(cmdPtr->objData);
        *procPtr = dataPtr->proc;
        *numArgsPtr = dataPtr->numArgs;
        *argTypesPtr = dataPtr->argTypes;
        *clientDataPtr = dataPtr->clientData;
    } else {
        *procPtr = nullptr;
        *numArgsPtr = -1;
        *argTypesPtr = nullptr;
        *clientDataPtr = nullptr;
    }
    return KIV_OK;
}

