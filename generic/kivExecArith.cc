// Numeric operations of the engine and of the expression operators: operand
// classification, the 64-bit fast paths, big-integer and double arithmetic,
// exact mixed comparisons, text ordering, increments and the error reports
// of all of them.

#include "kivExecArith.h"

#include <cerrno>
#include <cfloat>
#include <cmath>

namespace {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

constexpr Kiv_WideInt kWideMin = INT64_MIN;
constexpr double kTwo63 = 9223372036854775808.0;

// Big exponents are refused before libtommath is asked for a power whose
// size is out of all proportion.
constexpr Kiv_WideInt kMaxBigExponent = Kiv_WideInt{1} << 28;

void CheckMp(mp_err err) {
    if (err != MP_OKAY) {
        KivPanicNoReturn("out of memory in big integer arithmetic");
    }
}

// ---------------------------------------------------------------------
// Operands
// ---------------------------------------------------------------------

enum class Kind { kInt, kBig, kDouble, kNaN, kNone };

// One operand as classified by the number parser; only the field that
// belongs to the kind is set.  A big integer is a view of the value's own
// digits: valid while the value keeps its internal form, never cleared
// here.  Operands are filled in place (never returned by value): copying
// the record costs more than the fast paths themselves.
struct Operand {
    Kind kind;
    Kiv_WideInt wide;
    double dbl;
    mp_int big;

    bool IsInteger() const { return kind == Kind::kInt || kind == Kind::kBig; }
    bool IsNumber() const { return kind != Kind::kNone && kind != Kind::kNaN; }
    bool IsNegative() const { return kind == Kind::kInt ? wide < 0 : mp_isneg(&big); }
};

void ClassifyOther(Kiv_Obj *objPtr, Operand *opPtr);

// Classifies silently (no message; a non-number is Kind::kNone).  Integers
// and doubles are read straight from the internal form.
inline void Classify(Kiv_Obj *objPtr, Operand *opPtr) {
    if (objPtr->objType == &kivIntType) {
        opPtr->kind = Kind::kInt;
        opPtr->wide = objPtr->intRep.wideValue;
    } else if (objPtr->objType == &kivDoubleType) {
        opPtr->dbl = objPtr->intRep.doubleValue;
        opPtr->kind = std::isnan(opPtr->dbl) ? Kind::kNaN : Kind::kDouble;
    } else {
        ClassifyOther(objPtr, opPtr);
    }
}

// The view of a big integer is copied out of the parser's per-thread
// scratch record at once, so that classifying the other operand cannot
// overwrite it.
void ClassifyOther(Kiv_Obj *objPtr, Operand *opPtr) {
    Kiv_ClientData data;
    int type;
    if (KivGetNumberFromObj(nullptr, objPtr, &data, &type) != KIV_OK) {
        opPtr->kind = Kind::kNone;
        return;
    }
    switch (type) {
    case KIV_NUMBER_INT:
        opPtr->kind = Kind::kInt;
        opPtr->wide = *static_cast<Kiv_WideInt *>(data);
        break;
    case KIV_NUMBER_BIG:
        opPtr->kind = Kind::kBig;
        opPtr->big = *static_cast<mp_int *>(data);
        break;
    case KIV_NUMBER_DOUBLE:
        opPtr->kind = Kind::kDouble;
        opPtr->dbl = *static_cast<double *>(data);
        break;
    default:
        opPtr->kind = Kind::kNaN;
        opPtr->dbl = *static_cast<double *>(data);
        break;
    }
}

double ToDouble(const Operand &op) {
    switch (op.kind) {
    case Kind::kInt:
        return static_cast<double>(op.wide);
    case Kind::kBig:
        return KivBignumToDouble(&op.big);
    default:
        return op.dbl;
    }
}

// An integer operand as a libtommath integer for the arbitrary-precision
// paths: a big integer is used in place, a 64-bit one copied.
class BigArg {
public:
    explicit BigArg(const Operand &op) : owned_(op.kind == Kind::kInt) {
        if (owned_) {
            CheckMp(mp_init_i64(&value_, op.wide));
        } else {
            value_ = op.big;
        }
    }
    ~BigArg() {
        if (owned_) {
            mp_clear(&value_);
        }
    }
    BigArg(const BigArg &) = delete;
    BigArg &operator=(const BigArg &) = delete;
    const mp_int *get() const { return &value_; }

private:
    mp_int value_;
    bool owned_;
};

// The exact integer v as a libtommath integer (initialised here).
void BigFromInt128(mp_int *bigPtr, Int128 v) {
    UInt128 magnitude = v < 0 ? UInt128{0} - static_cast<UInt128>(v) : static_cast<UInt128>(v);
    const uint64_t words[2] = {static_cast<uint64_t>(magnitude), static_cast<uint64_t>(magnitude >> 64)};
    CheckMp(mp_init(bigPtr));
    CheckMp(mp_unpack(bigPtr, 2, MP_LSB_FIRST, sizeof(uint64_t), MP_NATIVE_ENDIAN, 0, words));
    if (v < 0) {
        CheckMp(mp_neg(bigPtr, bigPtr));
    }
}

// ---------------------------------------------------------------------
// Results.  Each writes into the left operand when it is unshared and
// makes a new value otherwise.
// ---------------------------------------------------------------------

inline Kiv_Obj *StoreWide(Kiv_Obj *valuePtr, Kiv_WideInt wide) {
    if (valuePtr->refCount > 1) {
        return Kiv_NewWideIntObj(wide);
    }
    if (valuePtr->objType != &kivIntType) {
        KivFreeIntRep(valuePtr);
        valuePtr->objType = &kivIntType;
    }
    valuePtr->intRep.wideValue = wide;
    if (valuePtr->bytes != nullptr) {
        Kiv_InvalidateStringRep(valuePtr);
    }
    return valuePtr;
}

inline Kiv_Obj *StoreDouble(Kiv_Obj *valuePtr, double value) {
    if (valuePtr->refCount > 1) {
        return Kiv_NewDoubleObj(value);
    }
    if (valuePtr->objType != &kivDoubleType) {
        KivFreeIntRep(valuePtr);
        valuePtr->objType = &kivDoubleType;
    }
    valuePtr->intRep.doubleValue = value;
    if (valuePtr->bytes != nullptr) {
        Kiv_InvalidateStringRep(valuePtr);
    }
    return valuePtr;
}

// Takes over the digits of *bigPtr; the result is normalised to "int" when
// it fits.
Kiv_Obj *StoreBig(Kiv_Obj *valuePtr, mp_int *bigPtr) {
    if (valuePtr->refCount > 1) {
        return Kiv_NewBignumObj(bigPtr);
    }
    Kiv_SetBignumObj(valuePtr, bigPtr);
    return valuePtr;
}

Kiv_Obj *StoreInt128(Kiv_Obj *valuePtr, Int128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) {
        return StoreWide(valuePtr, static_cast<Kiv_WideInt>(v));
    }
    mp_int big;
    BigFromInt128(&big, v);
    return StoreBig(valuePtr, &big);
}

// The operand's own number without its string form (which is then
// regenerated in canonical form).  With keepShared a shared value that has
// no string form is its own result.
Kiv_Obj *CanonicalNumber(Kiv_Obj *valuePtr, const Operand &op, bool keepShared) {
    if (valuePtr->refCount <= 1 || (keepShared && valuePtr->bytes == nullptr)) {
        if (valuePtr->bytes != nullptr) {
            Kiv_InvalidateStringRep(valuePtr);
        }
        return valuePtr;
    }
    switch (op.kind) {
    case Kind::kInt:
        return Kiv_NewWideIntObj(op.wide);
    case Kind::kBig: {
        mp_int copy;
        CheckMp(mp_init_copy(&copy, &op.big));
        return Kiv_NewBignumObj(&copy);
    }
    default:
        return Kiv_NewDoubleObj(op.dbl);
    }
}

// ---------------------------------------------------------------------
// Error reports
// ---------------------------------------------------------------------

const char *OperatorText(int opcode) {
    switch (opcode) {
    case INST_LOR: return "||";
    case INST_LAND: return "&&";
    case INST_BITOR: return "|";
    case INST_BITXOR: return "^";
    case INST_BITAND: return "&";
    case INST_EQ: return "==";
    case INST_NEQ: return "!=";
    case INST_LT: return "<";
    case INST_GT: return ">";
    case INST_LE: return "<=";
    case INST_GE: return ">=";
    case INST_LSHIFT: return "<<";
    case INST_RSHIFT: return ">>";
    case INST_ADD: return "+";
    case INST_SUB: return "-";
    case INST_MULT: return "*";
    case INST_DIV: return "/";
    case INST_MOD: return "%";
    case INST_UPLUS: return "+";
    case INST_UMINUS: return "-";
    case INST_BITNOT: return "~";
    case INST_NOT: return "!";
    case INST_EXPON: return "**";
    default: return "?";
    }
}

Kiv_Obj *DivideByZero(Kiv_Interp *interp) {
    KivSetError(interp, {"divide by zero"}, {"ARITH", "DIVZERO", "divide by zero"});
    return nullptr;
}

Kiv_Obj *ZeroToNegativePower(Kiv_Interp *interp) {
    const char *message = "exponentiation of zero by negative power";
    KivSetError(interp, {message}, {"ARITH", "DOMAIN", message});
    return nullptr;
}

// A failure reported by its message alone.
Kiv_Obj *PlainError(Kiv_Interp *interp, const char *message) {
    KivSetError(interp, {message}, {});
    return nullptr;
}

Kiv_Obj *OperandError(Kiv_Interp *interp, int opcode, Kiv_Obj *operand) {
    KivIllegalExprOperandType(interp, opcode, operand);
    return nullptr;
}

// ---------------------------------------------------------------------
// 64-bit integer helpers
// ---------------------------------------------------------------------

// Quotient rounded toward negative infinity; b != 0 and not (MIN / -1).
inline Kiv_WideInt FloorDiv(Kiv_WideInt a, Kiv_WideInt b) {
    Kiv_WideInt q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        q--;
    }
    return q;
}

// Remainder with the sign of the divisor; b != 0.
inline Kiv_WideInt FloorMod(Kiv_WideInt a, Kiv_WideInt b) {
    if (b == 1 || b == -1) {
        return 0;  // also keeps MIN % -1 away from the hardware
    }
    Kiv_WideInt r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) {
        r += b;
    }
    return r;
}

// base ** exponent in 64 bits (exponent >= 0), false on overflow.
bool PowerFits(Kiv_WideInt base, Kiv_WideInt exponent, Kiv_WideInt *resultPtr) {
    Kiv_WideInt result = 1;
    while (true) {
        if ((exponent & 1) && __builtin_mul_overflow(result, base, &result)) {
            return false;
        }
        exponent >>= 1;
        if (exponent == 0) {
            break;
        }
        // A further factor is still due, so an overflowing square means an
        // overflowing result.
        if (__builtin_mul_overflow(base, base, &base)) {
            return false;
        }
    }
    *resultPtr = result;
    return true;
}

// a << count for 0 <= count < 64 when no significant bit is lost.
inline bool LeftShiftFits(Kiv_WideInt a, Kiv_WideInt count, Kiv_WideInt *resultPtr) {
    Kiv_WideInt top = a >> (63 - count);
    if (top != 0 && top != -1) {
        return false;
    }
    *resultPtr = static_cast<Kiv_WideInt>(static_cast<uint64_t>(a) << count);
    return true;
}

// ---------------------------------------------------------------------
// The operators beyond the fast path
// ---------------------------------------------------------------------

// Floor division and remainder of big integers; either output may be null.
void BigFloorDivMod(const mp_int *a, const mp_int *b, mp_int *quotient, mp_int *remainder) {
    mp_int q, r;
    CheckMp(mp_init_multi(&q, &r, static_cast<mp_int *>(nullptr)));
    CheckMp(mp_div(a, b, &q, &r));
    if (!mp_iszero(&r) && mp_isneg(&r) != mp_isneg(b)) {
        CheckMp(mp_sub_d(&q, 1, &q));
        CheckMp(mp_add(&r, b, &r));
    }
    if (quotient != nullptr) {
        mp_exch(quotient, &q);
    }
    if (remainder != nullptr) {
        mp_exch(remainder, &r);
    }
    mp_clear_multi(&q, &r, static_cast<mp_int *>(nullptr));
}

bool IsZero(const Operand &op) {
    return op.kind == Kind::kInt && op.wide == 0;
}

// Integer operators computed exactly in arbitrary precision.  Division
// and remainder by zero were refused by the caller.
Kiv_Obj *BigArith(int opcode, Kiv_Obj *valuePtr, const Operand &a, const Operand &b) {
    BigArg x(a);
    BigArg y(b);
    mp_int r;
    CheckMp(mp_init(&r));
    switch (opcode) {
    case INST_ADD:
        CheckMp(mp_add(x.get(), y.get(), &r));
        break;
    case INST_SUB:
        CheckMp(mp_sub(x.get(), y.get(), &r));
        break;
    case INST_MULT:
        CheckMp(mp_mul(x.get(), y.get(), &r));
        break;
    case INST_DIV:
        BigFloorDivMod(x.get(), y.get(), &r, nullptr);
        break;
    case INST_MOD:
        BigFloorDivMod(x.get(), y.get(), nullptr, &r);
        break;
    case INST_BITOR:
        CheckMp(mp_or(x.get(), y.get(), &r));
        break;
    case INST_BITXOR:
        CheckMp(mp_xor(x.get(), y.get(), &r));
        break;
    case INST_BITAND:
        CheckMp(mp_and(x.get(), y.get(), &r));
        break;
    case INST_LSHIFT:
        CheckMp(mp_mul_2d(x.get(), static_cast<int>(b.wide), &r));
        break;
    case INST_RSHIFT:
        CheckMp(mp_signed_rsh(x.get(), static_cast<int>(b.wide), &r));
        break;
    default:
        KivPanicNoReturn("KivExecArith: opcode %d is no integer operator", opcode);
    }
    return StoreBig(valuePtr, &r);
}

// add, sub, mult, div on numbers that are not both 64-bit integers (or
// whose 64-bit result overflowed).
Kiv_Obj *Arith(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr, const Operand &a,
        const Operand &b) {
    if (a.kind == Kind::kDouble || b.kind == Kind::kDouble) {
        double x = ToDouble(a);
        double y = ToDouble(b);
        double r;
        switch (opcode) {
        case INST_ADD: r = x + y; break;
        case INST_SUB: r = x - y; break;
        case INST_MULT: r = x * y; break;
        default: r = x / y; break;
        }
        if (std::isnan(r)) {
            KivExprFloatError(interp, r, 0);
            return nullptr;
        }
        return StoreDouble(valuePtr, r);
    }
    if (opcode == INST_DIV && IsZero(b)) {
        return DivideByZero(interp);
    }
    if (a.kind == Kind::kInt && b.kind == Kind::kInt) {
        // Exact in 128 bits; only the overflowing cases get here.
        Int128 x = a.wide;
        Int128 y = b.wide;
        switch (opcode) {
        case INST_ADD: return StoreInt128(valuePtr, x + y);
        case INST_SUB: return StoreInt128(valuePtr, x - y);
        case INST_MULT: return StoreInt128(valuePtr, x * y);
        default:
            if (b.wide == -1) {
                return StoreInt128(valuePtr, -x);
            }
            return StoreWide(valuePtr, FloorDiv(a.wide, b.wide));
        }
    }
    return BigArith(opcode, valuePtr, a, b);
}

Kiv_Obj *Modulo(Kiv_Interp *interp, Kiv_Obj *valuePtr, const Operand &a, const Operand &b) {
    if (IsZero(b)) {
        return DivideByZero(interp);
    }
    if (a.kind == Kind::kInt && b.kind == Kind::kInt) {
        return StoreWide(valuePtr, FloorMod(a.wide, b.wide));
    }
    if (IsZero(a) || (b.kind == Kind::kInt && (b.wide == 1 || b.wide == -1))) {
        return StoreWide(valuePtr, 0);
    }
    return BigArith(INST_MOD, valuePtr, a, b);
}

Kiv_Obj *Bitwise(int opcode, Kiv_Obj *valuePtr, const Operand &a, const Operand &b) {
    if (a.kind == Kind::kInt && b.kind == Kind::kInt) {
        switch (opcode) {
        case INST_BITOR: return StoreWide(valuePtr, a.wide | b.wide);
        case INST_BITXOR: return StoreWide(valuePtr, a.wide ^ b.wide);
        default: return StoreWide(valuePtr, a.wide & b.wide);
        }
    }
    // libtommath's bitwise operations act on infinite two's-complement
    // forms, as the language wants.
    return BigArith(opcode, valuePtr, a, b);
}

Kiv_Obj *Shift(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr, const Operand &a,
        const Operand &b) {
    if (b.IsNegative()) {
        return PlainError(interp, "negative shift argument");
    }
    if (IsZero(a)) {
        return StoreWide(valuePtr, 0);
    }
    bool hugeCount = b.kind == Kind::kBig || b.wide > INT32_MAX;
    if (opcode == INST_LSHIFT) {
        if (hugeCount) {
            return PlainError(interp, "integer value too large to represent");
        }
        Kiv_WideInt r;
        if (a.kind == Kind::kInt && b.wide < 64 && LeftShiftFits(a.wide, b.wide, &r)) {
            return StoreWide(valuePtr, r);
        }
        return BigArith(INST_LSHIFT, valuePtr, a, b);
    }
    if (hugeCount || (a.kind == Kind::kInt && b.wide >= 64)) {
        return StoreWide(valuePtr, a.IsNegative() ? -1 : 0);
    }
    if (a.kind == Kind::kInt) {
        return StoreWide(valuePtr, a.wide >> b.wide);
    }
    return BigArith(INST_RSHIFT, valuePtr, a, b);
}

Kiv_Obj *Power(Kiv_Interp *interp, Kiv_Obj *valuePtr, const Operand &a, const Operand &b) {
    if (a.kind == Kind::kDouble || b.kind == Kind::kDouble) {
        double x = ToDouble(a);
        double y = ToDouble(b);
        if (x == 0.0 && y < 0.0) {
            return ZeroToNegativePower(interp);
        }
        double r = std::pow(x, y);
        if (std::isnan(r)) {
            KivExprFloatError(interp, r, 0);
            return nullptr;
        }
        return StoreDouble(valuePtr, r);
    }
    if (b.kind == Kind::kInt && b.wide == 0) {
        return StoreWide(valuePtr, 1);
    }
    if (b.kind == Kind::kInt && b.wide == 1) {
        return CanonicalNumber(valuePtr, a, false);
    }
    bool negativeExponent = b.IsNegative();
    bool oddExponent = b.kind == Kind::kInt ? (b.wide & 1) != 0 : mp_isodd(&b.big) == MP_YES;
    if (a.kind == Kind::kInt && a.wide >= -1 && a.wide <= 1) {
        if (a.wide == 0) {
            return negativeExponent ? ZeroToNegativePower(interp) : StoreWide(valuePtr, 0);
        }
        return StoreWide(valuePtr, a.wide == -1 && oddExponent ? -1 : 1);
    }
    if (negativeExponent) {
        return StoreWide(valuePtr, 0);
    }
    if (b.kind == Kind::kBig) {
        return PlainError(interp, "exponent too large");
    }
    Kiv_WideInt exponent = b.wide;
    if (a.kind == Kind::kInt) {
        if ((a.wide == 2 || a.wide == -2) && exponent < 63) {
            Kiv_WideInt r = Kiv_WideInt{1} << exponent;
            return StoreWide(valuePtr, a.wide < 0 && oddExponent ? -r : r);
        }
        Kiv_WideInt r;
        if (PowerFits(a.wide, exponent, &r)) {
            return StoreWide(valuePtr, r);
        }
    }
    if (exponent >= kMaxBigExponent) {
        return PlainError(interp, "exponent too large");
    }
    BigArg x(a);
    mp_int r;
    CheckMp(mp_init(&r));
    CheckMp(mp_expt_u32(x.get(), static_cast<uint32_t>(exponent), &r));
    return StoreBig(valuePtr, &r);
}

// ---------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------

template <typename T>
inline int Order(T a, T b) {
    return (a > b) - (a < b);
}

// Sign of a non-zero big integer as an ordering against something of
// smaller magnitude.
inline int BigSign(const mp_int *big) {
    return mp_isneg(big) ? -1 : 1;
}

int CompareIntDouble(Kiv_WideInt i, double d) {
    if (!(d >= -kTwo63 && d < kTwo63)) {
        // Beyond the 64-bit range (2^63 itself included), where the
        // double's sign decides; or NaN.
        if (std::isnan(d)) {
            return -1;
        }
        return d < 0 ? 1 : -1;
    }
    Kiv_WideInt truncated = static_cast<Kiv_WideInt>(d);
    if (static_cast<double>(truncated) == d) {
        return Order(i, truncated);  // integral: exact in 64 bits
    }
    // A fractional double is below 2^52 in magnitude, so rounding the
    // integer to a double cannot change the ordering (nor make it equal).
    return Order(static_cast<double>(i), d);
}

int CompareDoubleBig(double d, const mp_int *big) {
    if (std::isnan(d)) {
        return 1;
    }
    if (std::isinf(d)) {
        return d < 0 ? -1 : 1;
    }
    if (std::fabs(d) < kTwo63) {
        return -BigSign(big);
    }
    // Integral at this magnitude, hence exactly convertible.
    mp_int converted;
    CheckMp(mp_init(&converted));
    CheckMp(mp_set_double(&converted, d));
    int order = mp_cmp(&converted, big);
    mp_clear(&converted);
    return order == MP_LT ? -1 : order == MP_GT ? 1 : 0;
}

int CompareOperands(const Operand &a, const Operand &b) {
    switch (a.kind) {
    case Kind::kInt:
        switch (b.kind) {
        case Kind::kInt: return Order(a.wide, b.wide);
        case Kind::kBig: return -BigSign(&b.big);
        default: return CompareIntDouble(a.wide, b.dbl);
        }
    case Kind::kBig:
        switch (b.kind) {
        case Kind::kInt: return BigSign(&a.big);
        case Kind::kBig: {
            mp_ord order = mp_cmp(&a.big, &b.big);
            return order == MP_LT ? -1 : order == MP_GT ? 1 : 0;
        }
        default: return -CompareDoubleBig(b.dbl, &a.big);
        }
    default:
        switch (b.kind) {
        case Kind::kInt: return -CompareIntDouble(b.wide, a.dbl);
        case Kind::kBig: return CompareDoubleBig(a.dbl, &b.big);
        default:
            if (std::isnan(a.dbl) || std::isnan(b.dbl)) {
                return Order(std::isnan(a.dbl), std::isnan(b.dbl));
            }
            return Order(a.dbl, b.dbl);
        }
    }
}

inline int ApplyComparison(int opcode, int order) {
    switch (opcode) {
    case INST_EQ: return order == 0;
    case INST_NEQ: return order != 0;
    case INST_LT: return order < 0;
    case INST_GT: return order > 0;
    case INST_LE: return order <= 0;
    default: return order >= 0;
    }
}

inline bool IsContinuationByte(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Orders two texts by character code.  Identical leading bytes are skipped
// at once; decoding resumes at the last position, up to the first
// difference, that starts a character in both texts (every byte but a
// continuation byte starts one, since the decoder only ever takes
// continuation bytes into a character).
int CompareByCharacter(const char *s1, int len1, const char *s2, int len2) {
    int common = len1 < len2 ? len1 : len2;
    int i = 0;
    while (i + 8 <= common) {
        uint64_t w1;
        uint64_t w2;
        std::memcpy(&w1, s1 + i, sizeof(w1));
        std::memcpy(&w2, s2 + i, sizeof(w2));
        if (w1 != w2) {
            break;
        }
        i += 8;
    }
    while (i < common && s1[i] == s2[i]) {
        i++;
    }
    auto startsCharacter = [](const char *text, int length, int at) {
        return at >= length || !IsContinuationByte(static_cast<unsigned char>(text[at]));
    };
    if (i == common) {
        // A prefix is smaller, unless the longer text goes on with
        // continuation bytes that complete a character differently.
        if (startsCharacter(s1, len1, i) && startsCharacter(s2, len2, i)) {
            return Order(len1, len2);
        }
    } else {
        auto b1 = static_cast<unsigned char>(s1[i]);
        auto b2 = static_cast<unsigned char>(s2[i]);
        if (b1 < 0x80 && b2 < 0x80) {
            return b1 < b2 ? -1 : 1;  // two ASCII characters
        }
    }
    // Back to a character start in both texts: the character holding the
    // first difference may begin earlier in either of them.
    while (i > 0 && !(startsCharacter(s1, len1, i) && startsCharacter(s2, len2, i))) {
        i--;
    }
    int p1 = i;
    int p2 = i;
    while (p1 < len1 && p2 < len2) {
        Kiv_UniChar c1;
        Kiv_UniChar c2;
        p1 += KivUtfToUniCharN(s1 + p1, len1 - p1, &c1);
        p2 += KivUtfToUniCharN(s2 + p2, len2 - p2, &c2);
        if (c1 != c2) {
            return c1 < c2 ? -1 : 1;
        }
    }
    return Order(len1 - p1, len2 - p2);
}

// True when the value is a boolean; its truth in *boolPtr.
inline bool GetBoolean(Kiv_Obj *objPtr, int *boolPtr) {
    if (objPtr->objType == &kivIntType) {
        *boolPtr = objPtr->intRep.wideValue != 0;
        return true;
    }
    return Kiv_GetBooleanFromObj(nullptr, objPtr, boolPtr) == KIV_OK;
}

// An integer operand (64-bit or big) for increments, parsed silently.
bool ReadInteger(Kiv_Obj *objPtr, Operand *opPtr) {
    if (objPtr->objType != &kivIntType && objPtr->objType != &kivBignumType) {
        KivParseNumber(nullptr, objPtr, "integer", nullptr, -1, nullptr, KIV_PARSE_INTEGER_ONLY);
    }
    if (objPtr->objType != &kivIntType && objPtr->objType != &kivBignumType) {
        return false;
    }
    Classify(objPtr, opPtr);
    return true;
}

// ---------------------------------------------------------------------
// The general paths of the entry points
// ---------------------------------------------------------------------

// Everything beyond two 64-bit integers with an in-range result.  Kept out
// of line so that the fast paths need no stack frame.
__attribute__((noinline)) Kiv_Obj *ArithGeneral(Kiv_Interp *interp, int opcode,
        Kiv_Obj *valuePtr, Kiv_Obj *value2Ptr) {
    Operand a;
    Operand b;
    Classify(valuePtr, &a);
    Classify(value2Ptr, &b);
    switch (opcode) {
    case INST_ADD:
    case INST_SUB:
    case INST_MULT:
    case INST_DIV:
    case INST_EXPON:
        if (!a.IsNumber()) {
            return OperandError(interp, opcode, valuePtr);
        }
        if (!b.IsNumber()) {
            return OperandError(interp, opcode, value2Ptr);
        }
        return opcode == INST_EXPON ? Power(interp, valuePtr, a, b)
                                    : Arith(interp, opcode, valuePtr, a, b);
    case INST_MOD:
    case INST_BITOR:
    case INST_BITXOR:
    case INST_BITAND:
    case INST_LSHIFT:
    case INST_RSHIFT:
        if (!a.IsInteger()) {
            return OperandError(interp, opcode, valuePtr);
        }
        if (!b.IsInteger()) {
            return OperandError(interp, opcode, value2Ptr);
        }
        if (opcode == INST_MOD) {
            return Modulo(interp, valuePtr, a, b);
        }
        if (opcode == INST_LSHIFT || opcode == INST_RSHIFT) {
            return Shift(interp, opcode, valuePtr, a, b);
        }
        return Bitwise(opcode, valuePtr, a, b);
    default:
        KivPanicNoReturn("KivExecArith: opcode %d is no binary arithmetic operator", opcode);
    }
}

__attribute__((noinline)) Kiv_Obj *UnaryGeneral(Kiv_Interp *interp, int opcode,
        Kiv_Obj *valuePtr) {
    Operand a;
    Classify(valuePtr, &a);
    switch (opcode) {
    case INST_UMINUS:
        if (!a.IsNumber()) {
            return OperandError(interp, opcode, valuePtr);
        }
        if (a.kind == Kind::kDouble) {
            return StoreDouble(valuePtr, -a.dbl);
        }
        if (a.kind == Kind::kInt) {
            return StoreInt128(valuePtr, -Int128{a.wide});
        }
        {
            mp_int r;
            CheckMp(mp_init(&r));
            CheckMp(mp_neg(&a.big, &r));
            return StoreBig(valuePtr, &r);
        }
    case INST_BITNOT:
        if (!a.IsInteger()) {
            return OperandError(interp, opcode, valuePtr);
        }
        if (a.kind == Kind::kInt) {
            return StoreWide(valuePtr, ~a.wide);
        }
        {
            // ~x is -x-1 for every integer.
            mp_int r;
            CheckMp(mp_init(&r));
            CheckMp(mp_complement(&a.big, &r));
            return StoreBig(valuePtr, &r);
        }
    case INST_UPLUS:
        if (!a.IsNumber()) {
            return OperandError(interp, opcode, valuePtr);
        }
        return CanonicalNumber(valuePtr, a, true);
    case INST_TRY_CVT_TO_NUMERIC:
        if (a.kind == Kind::kNone) {
            return valuePtr;
        }
        if (a.kind == Kind::kNaN) {
            KivExprFloatError(interp, a.dbl, 0);
            return nullptr;
        }
        return CanonicalNumber(valuePtr, a, true);
    default:
        KivPanicNoReturn("KivExecUnary: opcode %d is no unary operator", opcode);
    }
}

// "||" and "&&" on two evaluated operands, both of which must be booleans.
__attribute__((noinline)) int Logical(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr,
        Kiv_Obj *value2Ptr, int *resultPtr) {
    int truth1;
    int truth2;
    if (!GetBoolean(valuePtr, &truth1)) {
        return KivIllegalExprOperandType(interp, opcode, valuePtr);
    }
    if (!GetBoolean(value2Ptr, &truth2)) {
        return KivIllegalExprOperandType(interp, opcode, value2Ptr);
    }
    *resultPtr = opcode == INST_LOR ? (truth1 || truth2) : (truth1 && truth2);
    return KIV_OK;
}

// The comparison of anything but two 64-bit integers: 0 or 1.
__attribute__((noinline)) int CompareGeneral(int opcode, Kiv_Obj *valuePtr, Kiv_Obj *value2Ptr) {
    Operand a;
    Operand b;
    Classify(valuePtr, &a);
    if (a.kind == Kind::kNone || (Classify(value2Ptr, &b), b.kind == Kind::kNone)) {
        return ApplyComparison(opcode,
                KivStringCompareObjs(valuePtr, value2Ptr, opcode == INST_EQ || opcode == INST_NEQ));
    }
    if (a.kind == Kind::kNaN || b.kind == Kind::kNaN) {
        return opcode == INST_NEQ;  // unordered, even against itself
    }
    return ApplyComparison(opcode, valuePtr == value2Ptr ? 0 : CompareOperands(a, b));
}

__attribute__((noinline)) int IncrGeneral(Kiv_Interp *interp, Kiv_Obj *valuePtr,
        Kiv_Obj *incrPtr) {
    Operand a;
    Operand b;
    Kiv_WideInt ignored;
    if (!ReadInteger(valuePtr, &a)) {
        // Let the integer reader say what is wrong with the value.
        Kiv_GetWideIntFromObj(interp, valuePtr, &ignored);
        return KIV_ERROR;
    }
    if (!ReadInteger(incrPtr, &b)) {
        Kiv_GetWideIntFromObj(interp, incrPtr, &ignored);
        if (interp != nullptr) {
            Kiv_AddErrorInfo(interp, "\n    (reading increment)");
        }
        return KIV_ERROR;
    }
    if (a.kind == Kind::kInt && b.kind == Kind::kInt) {
        StoreInt128(valuePtr, Int128{a.wide} + b.wide);
    } else {
        BigArith(INST_ADD, valuePtr, a, b);
    }
    return KIV_OK;
}

}  // namespace

// =====================================================================
// Binary arithmetic
// =====================================================================

extern "C" Kiv_Obj *KivExecArith(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr,
        Kiv_Obj *value2Ptr) {
    if (valuePtr->objType == &kivIntType && value2Ptr->objType == &kivIntType) {
        Kiv_WideInt a = valuePtr->intRep.wideValue;
        Kiv_WideInt b = value2Ptr->intRep.wideValue;
        Kiv_WideInt r;
        switch (opcode) {
        case INST_ADD:
            if (!__builtin_add_overflow(a, b, &r)) {
                return StoreWide(valuePtr, r);
            }
            break;
        case INST_SUB:
            if (!__builtin_sub_overflow(a, b, &r)) {
                return StoreWide(valuePtr, r);
            }
            break;
        case INST_MULT:
            if (!__builtin_mul_overflow(a, b, &r)) {
                return StoreWide(valuePtr, r);
            }
            break;
        case INST_DIV:
            if (b != 0 && !(a == kWideMin && b == -1)) {
                return StoreWide(valuePtr, FloorDiv(a, b));
            }
            break;
        case INST_MOD:
            if (b != 0) {
                return StoreWide(valuePtr, FloorMod(a, b));
            }
            break;
        case INST_BITOR:
            return StoreWide(valuePtr, a | b);
        case INST_BITXOR:
            return StoreWide(valuePtr, a ^ b);
        case INST_BITAND:
            return StoreWide(valuePtr, a & b);
        case INST_LSHIFT:
            if (b >= 0 && b < 64 && LeftShiftFits(a, b, &r)) {
                return StoreWide(valuePtr, r);
            }
            break;
        case INST_RSHIFT:
            if (b >= 0) {
                return StoreWide(valuePtr, a >> (b < 63 ? b : 63));
            }
            break;
        default:
            break;
        }
    }

    return ArithGeneral(interp, opcode, valuePtr, value2Ptr);
}

// =====================================================================
// Unary operators
// =====================================================================

extern "C" Kiv_Obj *KivExecUnary(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr) {
    if (opcode == INST_NOT) {
        int truth;
        if (!GetBoolean(valuePtr, &truth)) {
            return OperandError(interp, opcode, valuePtr);
        }
        return StoreWide(valuePtr, !truth);
    }
    if (valuePtr->objType == &kivIntType) {
        Kiv_WideInt a = valuePtr->intRep.wideValue;
        if (opcode == INST_UMINUS && a != kWideMin) {
            return StoreWide(valuePtr, -a);
        }
        if (opcode == INST_BITNOT) {
            return StoreWide(valuePtr, ~a);
        }
    }
    return UnaryGeneral(interp, opcode, valuePtr);
}

// =====================================================================
// Comparisons and logical operators
// =====================================================================

extern "C" int KivExecCompare(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr,
        Kiv_Obj *value2Ptr, int *resultPtr) {
    if (opcode == INST_LOR || opcode == INST_LAND) {
        return Logical(interp, opcode, valuePtr, value2Ptr, resultPtr);
    }
    if (valuePtr->objType == &kivIntType && value2Ptr->objType == &kivIntType) {
        *resultPtr = ApplyComparison(opcode,
                Order(valuePtr->intRep.wideValue, value2Ptr->intRep.wideValue));
    } else {
        *resultPtr = CompareGeneral(opcode, valuePtr, value2Ptr);
    }
    return KIV_OK;
}

extern "C" int KivCompareTwoNumbers(Kiv_Obj *valuePtr, Kiv_Obj *value2Ptr) {
    Operand a;
    Operand b;
    Classify(valuePtr, &a);
    Classify(value2Ptr, &b);
    return CompareOperands(a, b);
}

extern "C" int KivStringCompareObjs(Kiv_Obj *valuePtr, Kiv_Obj *value2Ptr, int checkEq) {
    if (valuePtr == value2Ptr) {
        return 0;
    }
    int len1;
    int len2;
    const char *s1 = Kiv_GetStringFromObj(valuePtr, &len1);
    const char *s2 = Kiv_GetStringFromObj(value2Ptr, &len2);
    if (checkEq) {
        if (len1 != len2) {
            return len1 < len2 ? -1 : 1;
        }
        return std::memcmp(s1, s2, static_cast<size_t>(len1));
    }
    return CompareByCharacter(s1, len1, s2, len2);
}

// =====================================================================
// Increments
// =====================================================================

extern "C" int KivIncrObj(Kiv_Interp *interp, Kiv_Obj *valuePtr, Kiv_Obj *incrPtr) {
    if (Kiv_IsShared(valuePtr)) {
        KivPanicNoReturn("%s called with shared object", "KivIncrObj");
    }
    Kiv_WideInt sum;
    if (valuePtr->objType == &kivIntType && incrPtr->objType == &kivIntType
            && !__builtin_add_overflow(valuePtr->intRep.wideValue, incrPtr->intRep.wideValue, &sum)) {
        StoreWide(valuePtr, sum);
        return KIV_OK;
    }
    return IncrGeneral(interp, valuePtr, incrPtr);
}

// =====================================================================
// Error reports
// =====================================================================

extern "C" int KivIllegalExprOperandType(Kiv_Interp *interp, int opcode, Kiv_Obj *operand) {
    if (interp == nullptr) {
        return KIV_ERROR;
    }
    const char *description;
    Operand op;
    Classify(operand, &op);
    switch (op.kind) {
    case Kind::kNone: {
        int length;
        const char *text = Kiv_GetStringFromObj(operand, &length);
        description = length == 0 ? "empty string"
                : *KivBadOctalSuffix(text) != '\0' ? "invalid octal number"
                : "non-numeric string";
        break;
    }
    case Kind::kNaN:
        description = "non-numeric floating-point value";
        break;
    case Kind::kDouble:
        description = "floating-point value";
        break;
    default:
        description = "(big) integer";
        break;
    }
    KivSetError(interp, {"can't use ", description, " as operand of \"", OperatorText(opcode), "\""},
            {"ARITH", "DOMAIN", description});
    return KIV_ERROR;
}

extern "C" int KivExprFloatError(Kiv_Interp *interp, double value, int errnoValue) {
    if (errnoValue == EDOM || std::isnan(value)) {
        const char *message = "domain error: argument not in valid range";
        KivSetError(interp, {message}, {"ARITH", "DOMAIN", message});
    } else if (errnoValue == ERANGE || std::fabs(value) > DBL_MAX) {
        if (value == 0.0) {
            const char *message = "floating-point value too small to represent";
            KivSetError(interp, {message}, {"ARITH", "UNDERFLOW", message});
        } else {
            const char *message = "floating-point value too large to represent";
            KivSetError(interp, {message}, {"ARITH", "OVERFLOW", message});
        }
    } else {
        // The message is also the last code word.
        KivDecimal errnoText(errnoValue);
        Kiv_Obj *msgPtr = Kiv_NewStringObj("unknown floating-point error, errno = ", -1);
        Kiv_AppendToObj(msgPtr, errnoText.text, errnoText.length);
        KivSetError(interp, msgPtr, {"ARITH", "UNKNOWN", Kiv_GetString(msgPtr)});
    }
    return KIV_ERROR;
}
