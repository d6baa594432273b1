// Math functions: the built-in functions of expressions, each a command
// in ::kiv::mathfunc; functions defined from C (Kiv_CreateMathFunc: a
// command that converts its arguments to the declared types, calls the
// function and reports floating-point failures as the built-ins do); and
// Kiv_GetMathFuncInfo.

#include "kivExprInt.h"
#include "kivExecArith.h"
#include "kivTomMath.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// "too few/many arguments for math function" naming the function by its
// last name component.
int WrongMathArgs(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int wanted) {
    // Each "::" found moves name just past it, so the last one wins: "::kiv::mathfunc::sin" ends
    // as "sin", and a name without a qualifier stays whole.
    const char *name = Kiv_GetString(objv[0]);
    for (const char *p = name; *p != '\0'; p++) {
        if (p[0] == ':' && p[1] == ':') {
            name = p + 2;
        }
    }
    // objc also counts the command word, hence wanted + 1. Callers come here only on a mismatch,
    // so whatever is not too few is too many: for a one-argument function, objc 1 gives "few" and
    // objc 3 gives "many".
    KivSetError(interp, {"too ", (objc < wanted + 1) ? "few" : "many",
            " arguments for math function \"", name, "\""}, {"KIV", "WRONGARGS"});
    return KIV_ERROR;
}

// Reports a library result: a NaN is a domain error, a range error is
// accepted for a zero or infinite result, any other error goes through
// the floating-point error rules.
int LibraryResult(Kiv_Interp *interp, double value, int errnoValue) {
    // A NaN is reported as EDOM whatever errno says, so a function that returns NaN without
    // setting errno still fails.
    if (std::isnan(value)) {
        return KivExprFloatError(interp, value, EDOM);
    }
    // An overflow such as exp(1000), infinite with ERANGE, and an underflow to 0.0 such as
    // exp(-1000) are therefore ordinary results. ERANGE with a finite nonzero value is passed to
    // KivExprFloatError.
    if (errnoValue != 0 && !(errnoValue == ERANGE && (value == 0.0 || std::isinf(value)))) {
        return KivExprFloatError(interp, value, errnoValue);
    }
    Kiv_SetObjResult(interp, Kiv_NewDoubleObj(value));
    return KIV_OK;
}

// Client data of a command made by Kiv_CreateMathFunc. The command owns the block and its argTypes
// array until OldMathFuncDeleteProc runs.
struct OldMathFuncData {
    Kiv_MathProc *proc;
    int numArgs;
    // A private copy of the caller's array. Kiv_GetMathFuncInfo hands out this very pointer, so it
    // is valid only as long as the command exists.
    Kiv_ValueType *argTypes;
    Kiv_ClientData clientData;
};

// Runs when the command is deleted, and is called directly when the command could not be created.
// argTypes goes first because its pointer lives in the block freed next. The caller's own
// clientData is not freed.
void OldMathFuncDeleteProc(Kiv_ClientData clientData) {
    auto *dataPtr = static_cast<OldMathFuncData *>(clientData);
    Kiv_Free(dataPtr->argTypes);
    Kiv_Free(dataPtr);
}

int OldMathFuncProc(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    auto *dataPtr = static_cast<OldMathFuncData *>(clientData);
    if (objc != dataPtr->numArgs + 1) {
        return WrongMathArgs(interp, objc, objv, dataPtr->numArgs);
    }
    // Up to 64 arguments fit on the stack; more go into a heap array. From here on errors must set
    // code and reach the end instead of returning, or that array would leak.
    Kiv_Value args[64];
    Kiv_Value *argsPtr = (dataPtr->numArgs <= 64) ? args : static_cast<Kiv_Value *>(
            Kiv_Alloc(static_cast<unsigned>(static_cast<size_t>(dataPtr->numArgs) * sizeof(Kiv_Value))));
    int code = KIV_OK;
    for (int j = 1; j <= dataPtr->numArgs; j++) {
        Kiv_Value *argPtr = &argsPtr[j - 1];
        double d;
        // Every argument has to convert to a double, even where an integer type is declared,
        // because d is also the source of the truncated value below.
        if (Kiv_GetDoubleFromObj(nullptr, objv[j], &d) != KIV_OK) {
            KivSetError(interp, {"argument to math function didn't have numeric value",
                    KivBadOctalSuffix(Kiv_GetString(objv[j]))}, {"KIV", "VALUE", "NUMBER"});
            code = KIV_ERROR;
            break;
        }
        Kiv_WideInt w;
        // The integer reading is kept beside the double because a double cannot hold every 64-bit
        // integer: 9007199254740993 would come back from d as 9007199254740992.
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
            // The type tag tells the function which field was filled: an integer argument 3
            // arrives as KIV_INT with intValue, 3.5 as KIV_DOUBLE with doubleValue.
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
        // C library functions set errno on failure but do not reset it on success, so an old value
        // would be taken for a failure of this call.
        errno = 0;
        code = dataPtr->proc(dataPtr->clientData, interp, argsPtr, &funcResult);
        if (code == KIV_OK) {
            // The function must set funcResult.type, since it alone decides which field is read.
            // Integer results are stored directly; any other type is read as a double and gets the
            // NaN and errno checks.
            if (funcResult.type == KIV_INT) {
                Kiv_SetObjResult(interp, Kiv_NewLongObj(funcResult.intValue));
            } else if (funcResult.type == KIV_WIDE_INT) {
                Kiv_SetObjResult(interp, Kiv_NewWideIntObj(funcResult.wideValue));
            } else {
                code = LibraryResult(interp, funcResult.doubleValue, errno);
            }
        }
    }
    if (argsPtr != args) {
        Kiv_Free(argsPtr);
    }
    return code;
}

}  // namespace

// The new command runs OldMathFuncProc with a heap block that describes the C function. The
// argument types are copied, so the caller's array need not outlive this call.
extern "C" void Kiv_CreateMathFunc(Kiv_Interp *interp, const char *name, int numArgs,
        Kiv_ValueType *argTypes, Kiv_MathProc *proc, Kiv_ClientData clientData) {
    auto *dataPtr = static_cast<OldMathFuncData *>(Kiv_Alloc(sizeof(OldMathFuncData)));
    dataPtr->proc = proc;
    dataPtr->numArgs = numArgs;
    // At least one element is requested, so a function without arguments does not ask for zero
    // bytes.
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
    // Without a command nothing would ever run the delete callback, so the block is released here.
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
        // An unknown name still fills all four outputs, so the caller never reads unset variables
        // after the error.
        KivSetError(interp, {"unknown math function \"", name, "\""},
                {"KIV", "LOOKUP", "MATHFUNC", name});
        *numArgsPtr = -1;
        *argTypesPtr = nullptr;
        *procPtr = nullptr;
        *clientDataPtr = nullptr;
        return KIV_ERROR;
    }
    // The procedure pointer identifies commands made by Kiv_CreateMathFunc; only their objData may
    // be read as OldMathFuncData. Other commands, the built-ins among them, give numArgs -1 with
    // KIV_OK, so the return code, not -1, tells an unknown function from one without this
    // description.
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


// ---------------------------------------------------------------------
// The built-in math functions: commands of ::kiv::mathfunc
// ---------------------------------------------------------------------

namespace {

// Returns from the enclosing function and uses its interp, objc and objv by name, so it fits only
// procedures with those parameters. n excludes the command word.
#define CHECK_ARGS(n) \
    if (objc != (n) + 1) { \
        return WrongMathArgs(interp, objc, objv, (n)); \
    }

// The one argument as a number: its kind and where its value is.
#define ONE_NUMBER_ARG(data, type) \
    CHECK_ARGS(1); \
    Kiv_ClientData data; \
    int type; \
    if (KivGetNumberFromObj(interp, objv[1], &data, &type) != KIV_OK) { \
        return KIV_ERROR; \
    }

typedef double (UnaryLibFunc)(double);
typedef double (BinaryLibFunc)(double, double);

// Shared body of the one-argument library functions: it checks the count, converts the argument,
// calls func and leaves the judgement of the value to LibraryResult.
int UnaryLibCall(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], UnaryLibFunc *func) {
    CHECK_ARGS(1);
    double d;
    if (Kiv_GetDoubleFromObj(interp, objv[1], &d) != KIV_OK) {
        return KIV_ERROR;
    }
    // Cleared after the conversion, which may itself change errno, and directly before the call
    // whose errno is wanted.
    errno = 0;
    double r = func(d);
    return LibraryResult(interp, r, errno);
}

int BinaryLibCall(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], BinaryLibFunc *func) {
    CHECK_ARGS(2);
    double a, b;
    // The arguments convert from left to right and stop at the first failure, so the error left in
    // the interpreter is about the first bad argument.
    if (Kiv_GetDoubleFromObj(interp, objv[1], &a) != KIV_OK
            || Kiv_GetDoubleFromObj(interp, objv[2], &b) != KIV_OK) {
        return KIV_ERROR;
    }
    errno = 0;
    double r = func(a, b);
    return LibraryResult(interp, r, errno);
}

// The lambda picks the double overload of func, which is overloaded in the standard library, and
// having no captures it converts to the plain function pointer that UnaryLibCall takes.
#define UNARY_LIB(Name, func) \
    int Name(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) { \
        return UnaryLibCall(interp, objc, objv, [](double x) { return func(x); }); \
    }
#define BINARY_LIB(Name, func) \
    int Name(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) { \
        return BinaryLibCall(interp, objc, objv, [](double x, double y) { return func(x, y); }); \
    }

UNARY_LIB(ExprAcosFunc, std::acos)
UNARY_LIB(ExprAsinFunc, std::asin)
UNARY_LIB(ExprAtanFunc, std::atan)
UNARY_LIB(ExprCosFunc, std::cos)
UNARY_LIB(ExprCoshFunc, std::cosh)
UNARY_LIB(ExprExpFunc, std::exp)
UNARY_LIB(ExprLogFunc, std::log)
UNARY_LIB(ExprLog10Func, std::log10)
UNARY_LIB(ExprSinFunc, std::sin)
UNARY_LIB(ExprSinhFunc, std::sinh)
UNARY_LIB(ExprTanFunc, std::tan)
UNARY_LIB(ExprTanhFunc, std::tanh)
BINARY_LIB(ExprAtan2Func, std::atan2)
BINARY_LIB(ExprFmodFunc, std::fmod)
BINARY_LIB(ExprHypotFunc, std::hypot)
BINARY_LIB(ExprPowFunc, std::pow)

// A NaN argument: the double conversion's own refusal.
int RefuseNaN(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    // The conversion is called only for the error it leaves in the interpreter; d is not used, and
    // KIV_ERROR is returned whatever it reports.
    double d;
    Kiv_GetDoubleFromObj(interp, objPtr, &d);
    return KIV_ERROR;
}

void SetBignumResult(Kiv_Interp *interp, mp_int *big) {
    Kiv_SetObjResult(interp, Kiv_NewBignumObj(big));
}

// Cases that need a new value set the result and return. Leaving the switch by break means the
// argument is already its own absolute value, and the object itself becomes the result.
int ExprAbsFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    ONE_NUMBER_ARG(data, type);
    switch (type) {
    case KIV_NUMBER_INT: {
        Kiv_WideInt w = *static_cast<Kiv_WideInt *>(data);
        if (w > 0) {
            break;
        }
        if (w == 0) {
            // "-0" and the like: a new plain zero.
            const char *text = Kiv_GetString(objv[1]);
            const char *zero = std::strchr(text, '0');
            const char *minus = std::strchr(text, '-');
            // The value alone cannot show the sign of an integer zero, so the text is searched: in
            // "-0" the minus stands before the zero and a new 0 replaces it, while "0" is passed
            // on as it is.
            if (minus != nullptr && zero != nullptr && minus < zero) {
                Kiv_SetObjResult(interp, Kiv_NewWideIntObj(0));
                return KIV_OK;
            }
            break;
        }
        // The magnitude of INT64_MIN, 9223372036854775808, is one more than the largest 64-bit
        // signed integer, so -w would overflow. It is built as a bignum with only bit 63 set.
        if (w == INT64_MIN) {
            mp_int big;
            if (mp_init_u64(&big, static_cast<uint64_t>(1) << 63) != MP_OKAY) {
                Kiv_Panic("out of memory");
            }
            SetBignumResult(interp, &big);
            return KIV_OK;
        }
        Kiv_SetObjResult(interp, Kiv_NewWideIntObj(-w));
        return KIV_OK;
    }
    case KIV_NUMBER_DOUBLE: {
        double d = *static_cast<double *>(data);
        if (d < 0.0) {
            Kiv_SetObjResult(interp, Kiv_NewDoubleObj(-d));
            return KIV_OK;
        }
        // -0.0 is not below 0.0 and compares equal to it, so only the sign bit tells it apart.
        if (d == 0.0 && std::signbit(d)) {
            Kiv_SetObjResult(interp, Kiv_NewDoubleObj(0.0));
            return KIV_OK;
        }
        break;
    }
    case KIV_NUMBER_BIG: {
        auto *bigPtr = static_cast<mp_int *>(data);
        // The bignum still belongs to the argument object, so the negated value goes into a fresh
        // one.
        if (mp_isneg(bigPtr)) {
            mp_int big;
            if (mp_init(&big) != MP_OKAY || mp_neg(bigPtr, &big) != MP_OKAY) {
                Kiv_Panic("out of memory");
            }
            SetBignumResult(interp, &big);
            return KIV_OK;
        }
        break;
    }
    default:
        return RefuseNaN(interp, objv[1]);
    }
    Kiv_SetObjResult(interp, objv[1]);
    return KIV_OK;
}

int ExprBoolFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    CHECK_ARGS(1);
    int b;
    if (Kiv_GetBooleanFromObj(interp, objv[1], &b) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewIntObj(b));
    return KIV_OK;
}

// ceil and floor: doubles; integers too wide for an exact double are
// rounded from their exact value.
int CeilFloor(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], bool ceil) {
    ONE_NUMBER_ARG(data, type);
    double r;
    if (type == KIV_NUMBER_DOUBLE) {
        double d = *static_cast<double *>(data);
        r = ceil ? std::ceil(d) : std::floor(d);
    } else if (type == KIV_NUMBER_NAN) {
        return RefuseNaN(interp, objv[1]);
    } else {
        mp_int big;
        if (Kiv_GetBignumFromObj(interp, objv[1], &big) != KIV_OK) {
            return KIV_ERROR;
        }
        r = ceil ? KivCeil(&big) : KivFloor(&big);
        // The bignum was filled for this function alone, so it is cleared as soon as r is known.
        mp_clear(&big);
    }
    Kiv_SetObjResult(interp, Kiv_NewDoubleObj(r));
    return KIV_OK;
}

int ExprCeilFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return CeilFloor(interp, objc, objv, true);
}

int ExprFloorFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return CeilFloor(interp, objc, objv, false);
}

int ExprDoubleFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    CHECK_ARGS(1);
    double d;
    if (Kiv_GetDoubleFromObj(interp, objv[1], &d) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewDoubleObj(d));
    return KIV_OK;
}

// The first double above the 64-bit signed range. The largest such integer, 2^63 - 1, has no exact
// double, so range tests compare with this bound exclusively.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The integer part of a number value, exactly: integers as they are (the
// value itself in *sameAsArgPtr), doubles truncated toward zero.
Kiv_Obj *Truncated(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    // Returns the argument object itself or a new object without a reference; the caller must
    // store it or take a reference. Null means the error is already in the interpreter.
    Kiv_ClientData data;
    int type;
    if (KivGetNumberFromObj(interp, objPtr, &data, &type) != KIV_OK) {
        return nullptr;
    }
    if (type == KIV_NUMBER_INT || type == KIV_NUMBER_BIG) {
        return objPtr;
    }
    if (type == KIV_NUMBER_NAN) {
        RefuseNaN(interp, objPtr);
        return nullptr;
    }
    double d = *static_cast<double *>(data);
    // Casting a double outside the 64-bit range is undefined, so only values strictly inside are
    // cast: 3.7 gives 3 and -3.7 gives -3. Infinities fail this test and go on to the bignum
    // conversion.
    if (d > -kTwoTo63 && d < kTwoTo63) {
        return Kiv_NewWideIntObj(static_cast<Kiv_WideInt>(d));
    }
    mp_int big;
    if (Kiv_InitBignumFromDouble(interp, d, &big) != KIV_OK) {
        return nullptr;
    }
    return Kiv_NewBignumObj(&big);
}

int ExprEntierFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    CHECK_ARGS(1);
    Kiv_Obj *resPtr = Truncated(interp, objv[1]);
    if (resPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, resPtr);
    return KIV_OK;
}

// entier reduced to 64 bits two's complement.
int ExprIntFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    CHECK_ARGS(1);
    Kiv_Obj *resPtr = Truncated(interp, objv[1]);
    if (resPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_ClientData data;
    int type;
    // resPtr may be a new object or objv[1]. The reference keeps it alive while data points into
    // it; dropping it later frees a new object and leaves the argument as it was.
    Kiv_IncrRefCount(resPtr);
    KivGetNumberFromObj(nullptr, resPtr, &data, &type);
    Kiv_WideInt w;
    if (type == KIV_NUMBER_INT) {
        w = *static_cast<Kiv_WideInt *>(data);
    } else {
        auto *bigPtr = static_cast<mp_int *>(data);
        // The low 64 bits of the magnitude are negated modulo 2^64 for negative values: 2^64 + 5
        // gives 5, -(2^64 + 5) gives -5, and 2^63 wraps to the smallest 64-bit integer.
        uint64_t low = mp_get_mag_u64(bigPtr);
        w = static_cast<Kiv_WideInt>(mp_isneg(bigPtr) ? 0 - low : low);
    }
    Kiv_DecrRefCount(resPtr);
    Kiv_SetObjResult(interp, Kiv_NewWideIntObj(w));
    return KIV_OK;
}

int NegativeSqrt(Kiv_Interp *interp) {
    Kiv_SetObjResult(interp, Kiv_NewStringObj("square root of negative argument", -1));
    Kiv_SetErrorCode(interp, "ARITH", "DOMAIN", "domain error: argument not in valid range",
            nullptr);
    return KIV_ERROR;
}

// Integer square root of a non-negative 64-bit integer, exact: the
// floating-point root is only a first guess, corrected with integer
// arithmetic (near perfect squares above 2^52 the double may be one off).
uint64_t ISqrt64(uint64_t n) {
    // For n = 2^54 - 1 the conversion to double rounds up to 2^54, so the guess is 134217728. Its
    // square exceeds n, and the first loop steps down to 134217727.
    auto r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
    // The product is formed in 128 bits because for n near 2^64 the guess can be 2^32, whose
    // square would wrap to 0 in 64 bits.
    while (r > 0 && static_cast<unsigned __int128>(r) * r > n) {
        r--;
    }
    // Afterwards r * r <= n < (r + 1) * (r + 1), which is what makes the root exact.
    while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= n) {
        r++;
    }
    return r;
}

// Integers and doubles below 2^53 are solved with ISqrt64; larger doubles and bignums leave the
// switch for the bignum square root. Negative values are refused before either.
int ExprIsqrtFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    ONE_NUMBER_ARG(data, type);
    switch (type) {
    case KIV_NUMBER_NAN:
        return RefuseNaN(interp, objv[1]);
    case KIV_NUMBER_INT: {
        Kiv_WideInt w = *static_cast<Kiv_WideInt *>(data);
        if (w < 0) {
            return NegativeSqrt(interp);
        }
        Kiv_SetObjResult(interp, Kiv_NewWideIntObj(
                static_cast<Kiv_WideInt>(ISqrt64(static_cast<uint64_t>(w)))));
        return KIV_OK;
    }
    case KIV_NUMBER_DOUBLE: {
        double d = *static_cast<double *>(data);
        if (d < 0.0) {
            return NegativeSqrt(interp);
        }
        // The bound is 2^53. Below it, dropping the fraction does not change the integer root:
        // 15.9 becomes 15, whose root is 3. From it on, doubles have no fraction to lose.
        if (d < 9007199254740992.0) {
            auto n = static_cast<uint64_t>(d);
            Kiv_SetObjResult(interp, Kiv_NewWideIntObj(static_cast<Kiv_WideInt>(ISqrt64(n))));
            return KIV_OK;
        }
        break;
    }
    default:
        // NaN has its own case above, so data points at a bignum here and the cast holds.
        if (mp_isneg(static_cast<mp_int *>(data))) {
            return NegativeSqrt(interp);
        }
        break;
    }
    // Larger values: arbitrary precision (a large double is an integer).
    mp_int big;
    if (type == KIV_NUMBER_DOUBLE) {
        if (Kiv_InitBignumFromDouble(interp, *static_cast<double *>(data), &big) != KIV_OK) {
            return KIV_ERROR;
        }
    } else if (Kiv_GetBignumFromObj(interp, objv[1], &big) != KIV_OK) {
        return KIV_ERROR;
    }
    // The root overwrites the local copy, not the argument's value. The sign was checked earlier,
    // so a failure is treated as lack of memory.
    if (mp_sqrt(&big, &big) != MP_OKAY) {
        Kiv_Panic("out of memory");
    }
    SetBignumResult(interp, &big);
    return KIV_OK;
}

int ExprSqrtFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    CHECK_ARGS(1);
    Kiv_ClientData data;
    int type;
    // This first look only singles out bignums. Other kinds, and values that are not numbers, fall
    // through to the double conversion, which reports the error.
    if (KivGetNumberFromObj(nullptr, objv[1], &data, &type) == KIV_OK
            && type == KIV_NUMBER_BIG) {
        auto *bigPtr = static_cast<mp_int *>(data);
        double d = KivBignumToDouble(bigPtr);
        // 10^400 is beyond the largest double, about 1.8e308, but its root 10^200 is not, so the
        // root is taken on the bignum first. Bignums that fit a double use the ordinary path
        // below.
        if (std::isinf(d) && !mp_isneg(bigPtr)) {
            // Too large for a double: the root is not.
            mp_int root;
            if (mp_init(&root) != MP_OKAY || mp_sqrt(bigPtr, &root) != MP_OKAY) {
                Kiv_Panic("out of memory");
            }
            d = KivBignumToDouble(&root);
            mp_clear(&root);
            Kiv_SetObjResult(interp, Kiv_NewDoubleObj(d));
            return KIV_OK;
        }
    }
    double d;
    if (Kiv_GetDoubleFromObj(interp, objv[1], &d) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewDoubleObj(std::sqrt(d)));
    return KIV_OK;
}

int ExprRoundFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    ONE_NUMBER_ARG(data, type);
    if (type == KIV_NUMBER_INT || type == KIV_NUMBER_BIG) {
        Kiv_SetObjResult(interp, objv[1]);
        return KIV_OK;
    }
    if (type == KIV_NUMBER_NAN) {
        return RefuseNaN(interp, objv[1]);
    }
    // std::round rounds halves away from zero and is exact.
    double r = std::round(*static_cast<double *>(data));
    // Same exclusive bounds as in Truncated: 2.5 gives 3 and -2.5 gives -3 as 64-bit integers,
    // while larger results become bignums.
    if (r > -kTwoTo63 && r < kTwoTo63) {
        Kiv_SetObjResult(interp, Kiv_NewWideIntObj(static_cast<Kiv_WideInt>(r)));
        return KIV_OK;
    }
    mp_int big;
    if (Kiv_InitBignumFromDouble(interp, r, &big) != KIV_OK) {
        return KIV_ERROR;
    }
    SetBignumResult(interp, &big);
    return KIV_OK;
}

// The random generator: a 31-bit multiplicative congruential generator
// whose state lives in the interpreter.
constexpr long kRandModulus = 2147483647;   // 2^31 - 1
// The next two constants are derived from this one and the modulus: 16807 * 127773 + 2836 =
// 2147483647. All four must change together.
constexpr long kRandMultiplier = 16807;
constexpr long kRandQuotient = 127773;      // kRandModulus / kRandMultiplier
constexpr long kRandRemainder = 2836;       // kRandModulus % kRandMultiplier

// A seed kept to 31 bits, never 0 or the modulus (both fixed points).
long NormalizeSeed(uint64_t seed) {
    // A state of 0 would produce 0 forever, and the modulus turns into 0 after one step. Seed 0
    // therefore becomes 123459876, and seed -1, whose low 31 bits equal the modulus, becomes
    // 2024023771.
    auto state = static_cast<long>(seed & 0x7FFFFFFF);
    if (state == 0 || state == kRandModulus) {
        state ^= 123459876;
    }
    return state;
}

// Computes state * 16807 mod 2^31 - 1 without forming the full product, so each intermediate fits
// in 32 bits. The state must have come from NormalizeSeed or an earlier step.
double NextRandom(Interp *iPtr) {
    long state = iPtr->randSeed;
    long quotient = state / kRandQuotient;
    // From 282475249 the quotient is 2210 and the rest 96919, so the new state is 16807 * 96919 -
    // 2836 * 2210 = 1622650073.
    state = kRandMultiplier * (state - quotient * kRandQuotient) - kRandRemainder * quotient;
    // One addition is enough to bring a negative difference back into 1 to 2^31 - 2, so the
    // returned fraction is strictly between 0 and 1.
    if (state < 0) {
        state += kRandModulus;
    }
    iPtr->randSeed = state;
    return static_cast<double>(state) / static_cast<double>(kRandModulus);
}

int ExprRandFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    CHECK_ARGS(0);
    Interp *iPtr = KivInterp(interp);
    // The state is seeded on first use, unless srand has set it; later calls continue the same
    // sequence.
    if (!iPtr->randSeeded) {
        auto clicks = static_cast<uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count());
        auto thread = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Kiv_GetCurrentThread()));
        // The low 20 bits of the thread id are shifted to bits 12 to 31, so threads that seed at
        // the same clock reading tend to start from different states.
        iPtr->randSeed = NormalizeSeed(clicks + ((thread & 0xFFFFF) << 12));
        iPtr->randSeeded = 1;
    }
    Kiv_SetObjResult(interp, Kiv_NewDoubleObj(NextRandom(iPtr)));
    return KIV_OK;
}

int ExprSrandFunc(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    CHECK_ARGS(1);
    Kiv_ClientData data;
    int type;
    uint64_t seed;
    if (KivGetNumberFromObj(nullptr, objv[1], &data, &type) == KIV_OK
            && type == KIV_NUMBER_BIG) {
        // Reduced modulo 2^64.
        auto *bigPtr = static_cast<mp_int *>(data);
        uint64_t low = mp_get_mag_u64(bigPtr);
        // Negative bignums are reduced in two's complement, as in ExprIntFunc, before
        // NormalizeSeed keeps 31 bits.
        seed = mp_isneg(bigPtr) ? 0 - low : low;
    } else {
        Kiv_WideInt w;
        if (Kiv_GetWideIntFromObj(interp, objv[1], &w) != KIV_OK) {
            Kiv_AddErrorInfo(interp, "\n    (argument to \"srand()\")");
            return KIV_ERROR;
        }
        seed = static_cast<uint64_t>(w);
    }
    Interp *iPtr = KivInterp(interp);
    iPtr->randSeed = NormalizeSeed(seed);
    // Marks the state as set, so a following rand continues from this seed instead of drawing one
    // from the clock. The same seed repeats the same sequence; srand(1) returns 16807 /
    // 2147483647.
    iPtr->randSeeded = 1;
    Kiv_SetObjResult(interp, Kiv_NewDoubleObj(NextRandom(iPtr)));
    return KIV_OK;
}

struct BuiltinMathFunc {
    const char *name;
    Kiv_ObjCmdProc *proc;
};

// KivInitMathFuncs makes one command for each row, so a further built-in needs only its procedure
// and a row here. "int" and "wide" share ExprIntFunc and so give the same 64-bit result.
constexpr BuiltinMathFunc kBuiltinMathFuncs[] = {
    {"abs", ExprAbsFunc}, {"acos", ExprAcosFunc}, {"asin", ExprAsinFunc},
    {"atan", ExprAtanFunc}, {"atan2", ExprAtan2Func}, {"bool", ExprBoolFunc},
    {"ceil", ExprCeilFunc}, {"cos", ExprCosFunc}, {"cosh", ExprCoshFunc},
    {"double", ExprDoubleFunc}, {"entier", ExprEntierFunc}, {"exp", ExprExpFunc},
    {"floor", ExprFloorFunc}, {"fmod", ExprFmodFunc}, {"hypot", ExprHypotFunc},
    {"int", ExprIntFunc}, {"isqrt", ExprIsqrtFunc}, {"log", ExprLogFunc},
    {"log10", ExprLog10Func}, {"pow", ExprPowFunc}, {"rand", ExprRandFunc},
    {"round", ExprRoundFunc}, {"sin", ExprSinFunc}, {"sinh", ExprSinhFunc},
    {"sqrt", ExprSqrtFunc}, {"srand", ExprSrandFunc}, {"tan", ExprTanFunc},
    {"tanh", ExprTanhFunc}, {"wide", ExprIntFunc},
};

}  // namespace

extern "C" void KivInitMathFuncs(Kiv_Interp *interp) {
    KivInitExprTypes();
    std::string name = "::kiv::mathfunc::";
    for (const BuiltinMathFunc &func : kBuiltinMathFuncs) {
        // 17 is the length of "::kiv::mathfunc::". Cutting back to it removes the previous
        // function's name before the next is appended, so the number must follow any change of the
        // prefix.
        name.resize(17);
        name += func.name;
        Kiv_CreateObjCommand(interp, name.c_str(), func.proc, nullptr, nullptr);
    }
}
