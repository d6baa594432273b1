// Conversions between decimal numbers, big integers and IEEE binary doubles:
// correctly rounded decimal-to-double, big-integer/double conversions for
// arithmetic, and the digit generator behind the printing of doubles.
//
// Decimal to double takes a significand and a decimal exponent (the number
// parser does the scanning) and produces the nearest double, ties to even.
// Three methods, cheapest first:
//   1. exact operands: a significand of at most 53 bits times or divided by
//      an exactly representable power of ten is one correctly rounded
//      floating-point operation;
//   2. a 64x128-bit product with a truncated power of five, which decides
//      the rounding whenever the truncation error cannot reach a rounding
//      boundary (nearly always);
//   3. big integers: a first approximation in double arithmetic, then
//      exact correction against the rounding boundaries of the candidate.
//
// The digit generator produces the shortest digit string that reads back
// as the same double (nearest such string, ties to the even digit) or a
// fixed number of correctly rounded digits (ties to even).  The standard
// library's shortest and fixed-precision conversions give exactly those
// results and are used by default; an exact big-integer generator (the
// free-format method over the exact rational value) is selected by the
// no-quick flag, is used where the library has no equivalent mode, and is
// the reference the library results are checked against in the tests.

#include "kivInt.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// ---------------------------------------------------------------------------
// Static tables
// ---------------------------------------------------------------------------

using u128 = unsigned __int128;

constexpr int kMantBits = DBL_MANT_DIG;            // 53
constexpr uint64_t kHiddenBit = 1ULL << 52;
constexpr uint64_t kFractionMask = kHiddenBit - 1;

// 10^(2^i) for i = 1..8; entry 0 is 1.  Bits 4 to 8 of a decimal exponent
// are applied with entries 4 to 8.
constexpr double pow_10_2_n[] = {
    1.0, 1.0e2, 1.0e4, 1.0e8, 1.0e16, 1.0e32, 1.0e64, 1.0e128, 1.0e256
};

// Exactly representable powers of ten.
constexpr double tens[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22
};
constexpr int kMaxExactTen = 22;

constexpr auto MakeWidePowers(uint64_t base, int count) {
    struct Table { uint64_t v[27]; } t{};
    uint64_t p = 1;
    for (int i = 0; i < count; ++i) {
        t.v[i] = p;
        p *= base;
    }
    return t;
}

// 10^0 .. 10^19: every power of ten in an unsigned 64-bit word.
constexpr int maxpow10_wide = 19;
constexpr auto kPow10Wide = MakeWidePowers(10, maxpow10_wide + 1);
constexpr const uint64_t *pow10_wide = kPow10Wide.v;

// 5^0 .. 5^26 and their bit lengths.
constexpr auto kWuiPow5 = MakeWidePowers(5, 27);
constexpr const uint64_t *wuipow5 = kWuiPow5.v;
constexpr auto MakeLog2Pow5() {
    struct Table { int v[27]; } t{};
    for (int i = 0; i < 27; ++i) {
        t.v[i] = std::bit_width(kWuiPow5.v[i]);
    }
    return t;
}
constexpr auto log2pow5 = MakeLog2Pow5();
static_assert(log2pow5.v[0] == 1 && log2pow5.v[3] == 7 && log2pow5.v[26] == 61);

// 5^0 .. 5^12 fit 32 bits.
constexpr uint32_t dpow5[] = {
    1u, 5u, 25u, 125u, 625u, 3125u, 15625u, 78125u, 390625u, 1953125u,
    9765625u, 48828125u, 244140625u
};

// Largest power of five that one big-integer digit multiplier can hold
// (25 with 60-bit digits).
constexpr int kMaxDigitPow5 = [] {
    int n = 0;
    while (n + 1 < 27 && log2pow5.v[n + 1] <= MP_DIGIT_BIT) {
        ++n;
    }
    return n;
}();

// floor(2^53 / 10^k): the largest significand whose product with 10^k is
// still exact in a double.
constexpr auto kMaxExactScaled = [] {
    struct Table { uint64_t v[16]; } t{};
    for (int k = 0; k < 16; ++k) {
        t.v[k] = (1ULL << 53) / kPow10Wide.v[k];
    }
    return t;
}();

// Range of decimal exponents covered by the truncated powers of five: below
// it any 64-bit significand gives zero, above it infinity.
constexpr int kProductMinExp = -342;
constexpr int kProductMaxExp = 308;
constexpr int kProductCount = kProductMaxExp - kProductMinExp + 1;

// 5^q scaled into [2^127, 2^128): truncated for q >= 0, truncated plus one
// (so never below the true value) for q < 0.  value = (hi:lo) * 2^(binExp-127).
struct Pow5Approx {
    uint64_t hi;
    uint64_t lo;
    int binExp;      // floor(log2(5^q))
    bool exact;      // (hi:lo) is 5^q itself, shifted
};

// ---------------------------------------------------------------------------
// Constants computed at start-up
// ---------------------------------------------------------------------------

struct DoubleConversionConstants {
    int log2FLT_RADIX;        // log2 of the floating-point radix (1)
    int mantBits;             // significand bits of a double (53)
    int mmaxpow;              // largest n with 10^n exact in a double (22)
    double pow10vals[kMaxExactTen + 1];
    mp_int pow5[9];           // 5^(2^i)
    mp_int pow5_13[5];        // 5^(13 * 2^i)
    int maxDigits;            // decimal exponent above which a value is infinite
    int minDigits;            // decimal exponent below which a value is zero
    int log10_DIGIT_MAX;      // powers of ten that fit one big-integer digit
    double tiny;              // smallest positive double
    Pow5Approx pow5Approx[kProductCount];
};

DoubleConversionConstants kivDC;
std::atomic<bool> kivDCReady{false};
std::mutex kivDCMutex;

void MpCheck(mp_err err) {
    if (err != MP_OKAY) {
        KivPanicNoReturn("double conversion: big-integer operation failed (%d)", (int) err);
    }
}

void EnsureDoubleConversion() {
    if (__builtin_expect(!kivDCReady.load(std::memory_order_acquire), 0)) {
        KivInitDoubleConversion();
    }
}

// An mp_int that is cleared when it goes out of scope.
class BigInt {
public:
    BigInt() { MpCheck(mp_init(&value)); }
    explicit BigInt(uint64_t v) { MpCheck(mp_init_u64(&value, v)); }
    BigInt(const BigInt &) = delete;
    BigInt &operator=(const BigInt &) = delete;
    ~BigInt() { mp_clear(&value); }
    mp_int *get() { return &value; }
    const mp_int *get() const { return &value; }
private:
    mp_int value;
};

// x *= 5^n.
void MulPow5(mp_int *x, long n) {
    if (n <= kMaxDigitPow5) {
        if (n > 0) {
            MpCheck(mp_mul_d(x, (mp_digit) wuipow5[n], x));
        }
        return;
    }
    long q = n / 13;
    int r = (int) (n % 13);
    if (r != 0) {
        MpCheck(mp_mul_d(x, dpow5[r], x));
    }
    for (int i = 0; i < 4; ++i) {
        if (q & (1L << i)) {
            MpCheck(mp_mul(x, &kivDC.pow5_13[i], x));
        }
    }
    for (long rest = q >> 4; rest > 0; --rest) {
        MpCheck(mp_mul(x, &kivDC.pow5_13[4], x));
    }
}

// x *= 10^n.
void MulPow10(mp_int *x, long n) {
    if (n <= 0) {
        return;
    }
    if (n <= kivDC.log10_DIGIT_MAX) {
        MpCheck(mp_mul_d(x, (mp_digit) pow10_wide[n], x));
        return;
    }
    MulPow5(x, n);
    MpCheck(mp_mul_2d(x, (int) n, x));
}

// The leading 64 bits of the magnitude of a (a != 0), whether any bit
// below them is set, and the bit length.
struct TopBits {
    uint64_t top;
    bool sticky;
    int bitLength;
};

TopBits GetTopBits(const mp_int *a) {
    TopBits t{0, false, mp_count_bits(a)};
    if (t.bitLength <= 64) {
        t.top = mp_get_mag_u64(a);
        return t;
    }
    int shift = t.bitLength - 64;
    int di = shift / MP_DIGIT_BIT;
    int off = shift % MP_DIGIT_BIT;
    for (int i = 0; i < di && !t.sticky; ++i) {
        t.sticky = a->dp[i] != 0;
    }
    if (off != 0 && (a->dp[di] & ((((mp_digit) 1) << off) - 1)) != 0) {
        t.sticky = true;
    }
    uint64_t v = (uint64_t) (a->dp[di] >> off);
    int got = MP_DIGIT_BIT - off;
    for (int i = di + 1; got < 64 && i < a->used; ++i) {
        v |= ((uint64_t) a->dp[i]) << got;
        got += MP_DIGIT_BIT;
    }
    t.top = v;
    return t;
}

// ---------------------------------------------------------------------------
// Decimal to double
// ---------------------------------------------------------------------------

// Method 1: significand and power of ten both exact.
inline bool ExactOperandsDouble(uint64_t sig, long exponent, double *out) {
    if (sig > (1ULL << 53)) {
        return false;
    }
    double s = (double) sig;
    if (exponent >= 0) {
        if (exponent <= kMaxExactTen) {
            *out = s * tens[exponent];
            return true;
        }
        long k = exponent - kMaxExactTen;
        if (k < 16 && sig <= kMaxExactScaled.v[k]) {
            // sig * 10^k is still an exact integer below 2^53.
            *out = (double) (sig * pow10_wide[k]) * tens[kMaxExactTen];
            return true;
        }
        return false;
    }
    if (exponent >= -kMaxExactTen) {
        *out = s / tens[-exponent];
        return true;
    }
    return false;
}

// Method 2: w * 2^extraBits * 10^q through a 192-bit product with the
// truncated power of five.  Returns false when the truncation leaves the
// rounding undecided or the result is subnormal.
bool ProductDouble(uint64_t w, int extraBits, long q, double *out) {
    if (q < kProductMinExp || q > kProductMaxExp) {
        if (extraBits != 0) {
            return false;
        }
        // w < 2^64: w * 10^-343 < 2^-1075 rounds to zero; w * 10^309 is
        // above every finite double.
        *out = (q < 0) ? 0.0 : HUGE_VAL;
        return true;
    }
    EnsureDoubleConversion();
    const Pow5Approx &t = kivDC.pow5Approx[q - kProductMinExp];
    int lz = __builtin_clzll(w);
    uint64_t wn = w << lz;
    u128 p1 = (u128) wn * t.hi;
    u128 p2 = (u128) wn * t.lo;
    uint64_t hi = (uint64_t) (p1 >> 64);
    uint64_t mid = (uint64_t) p1;
    uint64_t lo = (uint64_t) p2;
    uint64_t carryIn = (uint64_t) (p2 >> 64);
    mid += carryIn;
    hi += (mid < carryIn);

    // The product lies in [2^190, 2^192); keep 53 bits of it.
    int s = 10 + (int) (hi >> 63);
    uint64_t m = hi >> s;
    uint64_t rest = hi & ((1ULL << s) - 1);
    uint64_t half = 1ULL << (s - 1);
    bool up;
    if (t.exact) {
        if (rest != half) {
            up = rest > half;
        } else if ((mid | lo) != 0) {
            up = true;
        } else {
            up = (m & 1) != 0;      // exact tie: to even
        }
    } else {
        // The true product differs from this one by less than wn < 2^64:
        // undecided when the bits below the kept ones lie within 2^64 of
        // one half.
        if ((rest == half && mid == 0) || (rest == half - 1 && mid == ~0ULL)) {
            return false;
        }
        up = rest >= half;
    }
    long e2 = (long) s + 1 + t.binExp + q - lz + extraBits;
    if (e2 < -1074) {
        return false;
    }
    m += up;
    if (m >> kMantBits) {
        m >>= 1;
        ++e2;
    }
    if (e2 > 1023 - (kMantBits - 1)) {
        *out = HUGE_VAL;
        return true;
    }
    uint64_t bits = ((uint64_t) (e2 + 1075) << 52) | (m & kFractionMask);
    *out = std::bit_cast<double>(bits);
    return true;
}

// ldexp that rounds only once when the result is subnormal: the first step
// stays in the normal range (exact), the final multiplication rounds.
double SafeLdExp(double fract, int expt) {
    constexpr int minexpt = DBL_MIN_EXP;       // -1021
    if (expt < minexpt) {
        return std::ldexp(fract, expt - minexpt - kMantBits) * 0x1p-968;
    }
    return std::ldexp(fract, expt);
}
static_assert(-(DBL_MIN_EXP) - kMantBits == 968, "SafeLdExp scale");

// big ~= fraction * 2^*machexp, fraction in [0.5, 1): the leading bits of
// the integer, correctly rounded to a double.
double BignumToBiasedFrExp(const mp_int *big, int *machexp) {
    TopBits t = GetTopBits(big);
    double f = (double) (t.top | (t.sticky ? 1u : 0u));
    int e;
    f = std::frexp(f, &e);
    *machexp = e + (t.bitLength > 64 ? t.bitLength - 64 : 0);
    return f;
}

// fraction * 2^*machexp * 10^exponent, renormalised after every step so
// that no intermediate overflows or underflows.
double Pow10TimesFrExp(long exponent, double fraction, int *machexp) {
    int expt = *machexp;
    double retval = fraction;
    int j;
    bool negative = exponent < 0;
    unsigned long n = negative ? 0UL - (unsigned long) exponent : (unsigned long) exponent;
    auto apply = [&](double factor) {
        retval = std::frexp(negative ? retval / factor : retval * factor, &j);
        expt += j;
    };
    if (n & 0xF) {
        apply(kivDC.pow10vals[n & 0xF]);
    }
    for (int i = 4; i <= 8; ++i) {
        if (n & (1UL << i)) {
            apply(pow_10_2_n[i]);
        }
    }
    for (unsigned long rest = n >> 9; rest > 0; --rest) {
        apply(pow_10_2_n[8]);
        apply(pow_10_2_n[8]);
    }
    *machexp = expt;
    return retval;
}

double NextUp(double x) { return std::nextafter(x, HUGE_VAL); }
double NextDown(double x) { return std::nextafter(x, 0.0); }

// Corrects approx (positive, finite, at least the smallest subnormal) to
// the double nearest to significand * 10^exponent, ties to even.  Each
// round compares the exact value with the two rounding boundaries of the
// candidate in big integers scaled by 2^s2 * 5^s5; outside them the
// candidate moves by the measured error, or by one step once three
// measured moves have not settled it (monotonic, so it ends).
double RefineApproximation(double approx, const mp_int *significand, long exponent) {
    if (std::isinf(approx)) {
        return approx;
    }
    const long s5 = exponent < 0 ? -exponent : 0;
    BigInt sv;          // significand * 5^max(exponent, 0)
    MpCheck(mp_copy(significand, sv.get()));
    MulPow5(sv.get(), exponent > 0 ? exponent : 0);
    BigInt p5(1);       // 5^s5
    MulPow5(p5.get(), s5);
    BigInt vs, as, halfUp, halfDown, diff, tmp;

    for (int round = 0;; ++round) {
        uint64_t bits = std::bit_cast<uint64_t>(approx);
        int biased = (int) (bits >> 52);
        uint64_t m = bits & kFractionMask;
        long k;
        if (biased == 0) {
            k = -1074;
        } else {
            m |= kHiddenBit;
            k = biased - 1075;
        }
        // Below a power of two the gap to the next lower double is half.
        bool unequal = (m == kHiddenBit && biased > 1);
        long s2 = std::max({0L, -exponent, 2 - k});

        MpCheck(mp_mul_2d(sv.get(), (int) (exponent + s2), vs.get()));
        mp_set_u64(tmp.get(), m);
        MpCheck(mp_mul(tmp.get(), p5.get(), as.get()));
        MpCheck(mp_mul_2d(as.get(), (int) (k + s2), as.get()));
        MpCheck(mp_mul_2d(p5.get(), (int) (k - 1 + s2), halfUp.get()));
        MpCheck(mp_sub(vs.get(), as.get(), diff.get()));

        bool goUp = !mp_isneg(diff.get());
        if (goUp) {
            mp_ord ord = mp_cmp_mag(diff.get(), halfUp.get());
            if (ord == MP_LT) {
                return approx;
            }
            if (ord == MP_EQ) {
                return (m & 1) ? NextUp(approx) : approx;
            }
            if (approx == DBL_MAX) {
                return HUGE_VAL;
            }
        } else {
            const mp_int *lowBound = halfUp.get();
            if (unequal) {
                MpCheck(mp_mul_2d(p5.get(), (int) (k - 2 + s2), halfDown.get()));
                lowBound = halfDown.get();
            }
            mp_ord ord = mp_cmp_mag(diff.get(), lowBound);
            if (ord == MP_LT) {
                return approx;
            }
            if (ord == MP_EQ) {
                return (m & 1) ? NextDown(approx) : approx;
            }
            if (approx == kivDC.tiny) {
                return 0.0;             // below half the smallest subnormal
            }
        }

        double next;
        if (round < 3) {
            // Error in units in the last place: diff / (2 * halfUp), taken
            // from the leading bits of both.
            MpCheck(mp_mul_2d(halfUp.get(), 1, tmp.get()));
            int nb = std::max(mp_count_bits(diff.get()), mp_count_bits(tmp.get()));
            int sh = nb > 62 ? nb - 62 : 0;
            MpCheck(mp_div_2d(diff.get(), sh, vs.get(), nullptr));
            MpCheck(mp_div_2d(tmp.get(), sh, as.get(), nullptr));
            double den = KivBignumToDouble(as.get());
            double steps = den > 0 ? std::round(KivBignumToDouble(vs.get()) / den) : 0x1p62;
            steps = std::clamp(steps, -0x1p62, 0x1p62);
            if (std::fabs(steps) <= 1.0) {
                next = goUp ? NextUp(approx) : NextDown(approx);
            } else {
                next = approx + std::ldexp(steps, (int) k);
            }
        } else {
            next = goUp ? NextUp(approx) : NextDown(approx);
        }
        if (!(next <= DBL_MAX)) {
            next = DBL_MAX;
        } else if (next < kivDC.tiny) {
            next = kivDC.tiny;
        }
        if (next == approx) {
            next = goUp ? NextUp(approx) : NextDown(approx);
        }
        approx = next;
    }
}

// Method 3: magnitude of significand (non-zero) * 10^exponent.
double BigDecimalToDouble(const mp_int *significand, long exponent) {
    EnsureDoubleConversion();
    int bits = mp_count_bits(significand);

    // Bounds on the decimal exponent of the leading digit; one extra
    // decade of margin against rounding of the logarithms, the exact
    // correction handles everything in between.
    constexpr double log10of2 = 0.30102999566398120;
    double dlo = std::floor((bits - 1) * log10of2) + (double) exponent;
    double dhi = std::ceil(bits * log10of2) + (double) exponent - 1;
    if (dlo > kivDC.maxDigits + 1) {
        return HUGE_VAL;
    }
    if (dhi < kivDC.minDigits - 1) {
        return 0.0;
    }

    // The 64-bit product method on the leading bits: when the value
    // truncated to them and the value with them raised by one round to the
    // same double, so does everything in between.
    TopBits t = GetTopBits(significand);
    int extra = t.bitLength > 64 ? t.bitLength - 64 : 0;
    double r1, r2;
    if (ProductDouble(t.top, extra, exponent, &r1)) {
        if (!t.sticky) {
            return r1;
        }
        if (t.top != ~0ULL && ProductDouble(t.top + 1, extra, exponent, &r2) && r1 == r2) {
            return r1;
        }
    }

    int machexp;
    double fraction = BignumToBiasedFrExp(significand, &machexp);
    fraction = Pow10TimesFrExp(exponent, fraction, &machexp);
    double approx;
    if (machexp > DBL_MAX_EXP) {
        approx = DBL_MAX;           // the correction decides between it and infinity
    } else {
        approx = SafeLdExp(fraction, machexp);
        if (!(approx <= DBL_MAX)) {
            approx = DBL_MAX;
        } else if (approx < kivDC.tiny) {
            approx = kivDC.tiny;
        }
    }
    return RefineApproximation(approx, significand, exponent);
}

// ---------------------------------------------------------------------------
// Big integer to double
// ---------------------------------------------------------------------------

// Magnitude of big (non-zero) cut to its leading 53 bits: value = t * 2^shift
// with t < 2^53 and whether anything was cut off.
struct Top53 {
    uint64_t t;
    int shift;
    bool inexact;
};

Top53 GetTop53(const mp_int *big) {
    TopBits tb = GetTopBits(big);
    Top53 r{tb.top, 0, tb.sticky};
    if (tb.bitLength > kMantBits) {
        int cut = std::min(tb.bitLength, 64) - kMantBits;
        r.inexact = r.inexact || (tb.top & ((1ULL << cut) - 1)) != 0;
        r.t = tb.top >> cut;
        r.shift = tb.bitLength - kMantBits;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Digit generation
// ---------------------------------------------------------------------------

constexpr int kShortestSpace = 32;      // "d.ddddddddddddddddde-308" and more
constexpr int kMaxSigDigits = 800;       // beyond every double's exact expansion
constexpr int kMaxFracDigits = 1100;     // beyond the smallest subnormal's
constexpr int kMinFracDigits = -400;     // rounds every double to zero

// Increments a digit string at its last digit, carrying; all nines become
// "1" and raise the exponent.
void RoundUpDigits(char *buf, int *lenPtr, int *expPtr) {
    int i = *lenPtr - 1;
    while (i >= 0 && buf[i] == '9') {
        --i;
    }
    if (i < 0) {
        buf[0] = '1';
        *lenPtr = 1;
        ++*expPtr;
        return;
    }
    ++buf[i];
    *lenPtr = i + 1;
}

int StripTrailingZeros(const char *buf, int len) {
    while (len > 1 && buf[len - 1] == '0') {
        --len;
    }
    return len;
}

// 2r compared with s, the rounding decision of the exact generators.
mp_ord CompareTwice(const mp_int *r, const mp_int *s, mp_int *scratch, const char *where) {
    MpCheck(mp_mul_2d(r, 1, scratch));
    mp_ord ord = mp_cmp(scratch, s);
    if (ord != MP_LT && ord != MP_EQ && ord != MP_GT) {
        KivPanicNoReturn("in %s, trichotomy fails!", where);
    }
    return ord;
}

// Exact digit generation over the rational value v = r / s.  Writes the
// digits (no trailing zeros, at least one) to buf, which holds at least
// max(18, ndigits + 2) bytes in mode 2 and 320 + ndigits in mode 3, and
// returns their count; *expPtr receives the decimal exponent of the first.
// mode: 0 shortest, 2 ndigits significant, 3 ndigits after the point.
int ExactDigits(double mag, int mode, int ndigits, char *buf, int *expPtr) {
    EnsureDoubleConversion();
    uint64_t bits = std::bit_cast<uint64_t>(mag);
    int biased = (int) (bits >> 52);
    uint64_t m = bits & kFractionMask;
    long k;
    if (biased == 0) {
        k = -1074;
    } else {
        m |= kHiddenBit;
        k = biased - 1075;
    }
    const bool even = (m & 1) == 0;
    const bool unequal = (m == kHiddenBit && biased > 1);

    // v = r/s; mplus/s and mminus/s are half the gaps to the neighbours.
    BigInt r(m), s(1), mplus(1), mminus(1), q, scratch;
    int lowShift = unequal ? 2 : 1;
    if (k >= 0) {
        MpCheck(mp_mul_2d(r.get(), (int) k + lowShift, r.get()));
        MpCheck(mp_mul_2d(s.get(), lowShift, s.get()));
        MpCheck(mp_mul_2d(mplus.get(), (int) k + lowShift - 1, mplus.get()));
        MpCheck(mp_mul_2d(mminus.get(), (int) k, mminus.get()));
    } else {
        MpCheck(mp_mul_2d(r.get(), lowShift, r.get()));
        MpCheck(mp_mul_2d(s.get(), lowShift - (int) k, s.get()));
        MpCheck(mp_mul_2d(mplus.get(), lowShift - 1, mplus.get()));
    }

    // Estimate the decimal exponent from mag = f * 2^x, f in [1, 2), then
    // correct it exactly so that s <= r < 10 s.
    int x;
    double f = 2.0 * std::frexp(mag, &x);
    --x;
    int E = (int) std::floor((f - 1.5) * 0.28952965460216784 + 0.1760912590558
                             + x * 0.3010299956639812);
    if (E >= 0) {
        MulPow10(s.get(), E);
    } else {
        MulPow10(r.get(), -E);
        MulPow10(mplus.get(), -E);
        MulPow10(mminus.get(), -E);
    }
    for (;;) {
        MpCheck(mp_mul_d(s.get(), 10, scratch.get()));
        if (mp_cmp(r.get(), scratch.get()) == MP_LT) {
            break;
        }
        mp_exch(s.get(), scratch.get());
        ++E;
    }
    while (mp_cmp(r.get(), s.get()) == MP_LT) {
        MpCheck(mp_mul_d(r.get(), 10, r.get()));
        MpCheck(mp_mul_d(mplus.get(), 10, mplus.get()));
        MpCheck(mp_mul_d(mminus.get(), 10, mminus.get()));
        --E;
    }

    auto nextDigit = [&]() -> int {
        MpCheck(mp_div(r.get(), s.get(), q.get(), r.get()));
        uint64_t d = mp_get_mag_u64(q.get());
        if (d > 9 || q.get()->used > 1) {
            KivPanicNoReturn("wrong digit!");
        }
        return (int) d;
    };

    int len = 0;
    if (mode < 2) {
        // Shortest: stop as soon as the digits so far, or those with the
        // last raised by one, lie within the rounding interval.
        for (;;) {
            int d = nextDigit();
            mp_ord lowOrd = mp_cmp(r.get(), mminus.get());
            bool low = even ? lowOrd != MP_GT : lowOrd == MP_LT;
            MpCheck(mp_add(r.get(), mplus.get(), scratch.get()));
            mp_ord highOrd = mp_cmp(scratch.get(), s.get());
            bool high = even ? highOrd != MP_LT : highOrd == MP_GT;
            if (!low && !high) {
                buf[len++] = (char) ('0' + d);
                MpCheck(mp_mul_d(r.get(), 10, r.get()));
                MpCheck(mp_mul_d(mplus.get(), 10, mplus.get()));
                MpCheck(mp_mul_d(mminus.get(), 10, mminus.get()));
                continue;
            }
            bool up;
            if (low && high) {
                mp_ord ord = CompareTwice(r.get(), s.get(), scratch.get(),
                                          "ShouldBankerRoundUpToNext");
                up = ord == MP_GT || (ord == MP_EQ && (d & 1));
            } else {
                up = high;
            }
            buf[len++] = (char) ('0' + d);
            if (up) {
                RoundUpDigits(buf, &len, &E);
            }
            break;
        }
    } else {
        int n = (mode == 2) ? ndigits : E + 1 + ndigits;
        if (n <= 0) {
            // Every digit is below the last one kept: the result is zero
            // or, when n is 0 and v is above half a unit of the digit
            // before the first, one unit of it.
            bool one = false;
            if (n == 0) {
                MpCheck(mp_mul_d(s.get(), 10, scratch.get()));
                BigInt twice;
                mp_ord ord = CompareTwice(r.get(), scratch.get(), twice.get(), "ShouldBankerRoundUp");
                one = ord == MP_GT;     // a tie goes to the even 0
            }
            if (!one) {
                buf[0] = '0';
                *expPtr = 0;
                return 1;
            }
            buf[0] = '1';
            *expPtr = E + 1;
            return 1;
        }
        for (;;) {
            buf[len++] = (char) ('0' + nextDigit());
            if (len == n || mp_iszero(r.get())) {
                break;
            }
            MpCheck(mp_mul_d(r.get(), 10, r.get()));
        }
        if (len == n && !mp_iszero(r.get())) {
            mp_ord ord = CompareTwice(r.get(), s.get(), scratch.get(), "ShouldBankerRoundUp");
            if (ord == MP_GT || (ord == MP_EQ && ((buf[len - 1] - '0') & 1))) {
                RoundUpDigits(buf, &len, &E);
            }
        }
    }
    *expPtr = E;
    return StripTrailingZeros(buf, len);
}

// Reads the standard library's scientific form "d[.ddd]e[+-]xx" back into
// digits (compacted in place at buf) and the exponent.
int CompactScientific(char *buf, const char *end, int *expPtr) {
    const char *ePos = static_cast<const char *>(std::memchr(buf, 'e', (size_t) (end - buf)));
    if (ePos == nullptr) {
        ePos = end;
    }
    int len = (int) (ePos - buf);
    if (len > 2) {
        // "d.ddd": the digits after the point move left over it.
        std::memmove(buf + 1, buf + 2, (size_t) len - 2);
        --len;
    }
    int e = 0;
    if (ePos + 2 < end) {
        for (const char *p = ePos + 2; p < end; ++p) {
            e = e * 10 + (*p - '0');
        }
        if (ePos[1] == '-') {
            e = -e;
        }
    }
    *expPtr = e;
    return StripTrailingZeros(buf, len);
}

// Reads the standard library's fixed form "iii[.fff]" back into
// significant digits (compacted in place at buf) and the exponent of the
// first; zero gives "0" with exponent 0.
int CompactFixed(char *buf, const char *end, int *expPtr) {
    const char *point = std::find(static_cast<const char *>(buf), end, '.');
    const char *p = buf;
    while (p < end && (*p == '0' || *p == '.')) {
        ++p;
    }
    if (p == end) {
        buf[0] = '0';
        *expPtr = 0;
        return 1;
    }
    *expPtr = (p < point) ? (int) (point - p) - 1 : -(int) (p - point);
    int len = 0;
    for (; p < end; ++p) {
        if (*p != '.') {
            buf[len++] = *p;
        }
    }
    return StripTrailingZeros(buf, len);
}

char *NewDigitString(const char *text, int length) {
    char *s = static_cast<char *>(Kiv_Alloc((unsigned) length + 1));
    std::memcpy(s, text, (size_t) length);
    s[length] = '\0';
    return s;
}

// Shortest digits of mag (positive, finite) into buf (kShortestSpace bytes),
// terminated.
int ShortestDigits(double mag, bool exact, char *buf, int *expPtr) {
    int len;
    if (exact) {
        len = ExactDigits(mag, 0, 0, buf, expPtr);
    } else {
        // "d[.ddd]e[+-]xx[x]": at most 17 digits; the exponent part is the
        // last 4 or 5 bytes.
        char text[kShortestSpace];
        auto res = std::to_chars(text, text + kShortestSpace, mag, std::chars_format::scientific);
        const char *ePos = res.ptr - 4;
        if (*ePos != 'e') {
            --ePos;
        }
        int e = 0;
        for (const char *p = ePos + 2; p < res.ptr; ++p) {
            e = e * 10 + (*p - '0');
        }
        *expPtr = (ePos[1] == '-') ? -e : e;
        buf[0] = text[0];
        len = (int) (ePos - text);
        if (len > 1) {
            // Fixed-size copy of the digits after the point (at most 16).
            std::memcpy(buf + 1, text + 2, 16);
            --len;
        }
    }
    buf[len] = '\0';
    return len;
}
static_assert(kShortestSpace >= 2 + 16 + 5 + 1, "shortest scratch space");

} // namespace

// ---------------------------------------------------------------------------
// Start-up and shut-down
// ---------------------------------------------------------------------------

extern "C" void KivInitDoubleConversion(void) {
    std::lock_guard<std::mutex> lock(kivDCMutex);
    if (kivDCReady.load(std::memory_order_relaxed)) {
        return;
    }
    DoubleConversionConstants &c = kivDC;

    int x;
    if (std::frexp((double) FLT_RADIX, &x) != 0.5) {
        KivPanicNoReturn("This code doesn't work on a decimal machine!");
    }
    c.log2FLT_RADIX = x - 1;
    if (c.log2FLT_RADIX != 1) {
        KivPanicNoReturn("This code doesn't work on a decimal machine!");
    }
    c.mantBits = DBL_MANT_DIG;
    c.mmaxpow = std::min((int) std::floor(c.mantBits * std::log(2.0) / std::log(5.0)),
                         kMaxExactTen);
    double d = 1.0;
    for (int i = 0; i <= c.mmaxpow; ++i) {
        c.pow10vals[i] = d;
        d *= 10.0;
    }
    c.maxDigits = (int) std::floor((DBL_MAX_EXP * std::log(2.0) + 0.5 * std::log(10.0))
                                   / std::log(10.0));
    c.minDigits = (int) std::floor((DBL_MIN_EXP - DBL_MANT_DIG) * std::log(2.0)
                                   / std::log(10.0));
    c.log10_DIGIT_MAX = (int) std::floor(MP_DIGIT_BIT * std::log(2.0) / std::log(10.0));
    c.tiny = SafeLdExp(1.0, DBL_MIN_EXP * c.log2FLT_RADIX - c.mantBits);

    MpCheck(mp_init_u64(&c.pow5[0], 5));
    for (int i = 1; i < 9; ++i) {
        MpCheck(mp_init(&c.pow5[i]));
        MpCheck(mp_sqr(&c.pow5[i - 1], &c.pow5[i]));
    }
    // 5^13 = 5^8 * 5^4 * 5^1, then squares.
    MpCheck(mp_init(&c.pow5_13[0]));
    MpCheck(mp_mul(&c.pow5[3], &c.pow5[2], &c.pow5_13[0]));
    MpCheck(mp_mul(&c.pow5_13[0], &c.pow5[0], &c.pow5_13[0]));
    for (int i = 1; i < 5; ++i) {
        MpCheck(mp_init(&c.pow5_13[i]));
        MpCheck(mp_sqr(&c.pow5_13[i - 1], &c.pow5_13[i]));
    }

    // Truncated powers of five for the product method.
    BigInt p(1), t, quotient;
    auto store = [&](int q, const mp_int *value, int binExp, bool exact) {
        Pow5Approx &e = c.pow5Approx[q - kProductMinExp];
        MpCheck(mp_div_2d(value, 64, t.get(), nullptr));
        e.hi = mp_get_mag_u64(t.get());
        e.lo = mp_get_mag_u64(value);
        e.binExp = binExp;
        e.exact = exact;
        if (mp_count_bits(value) != 128) {
            KivPanicNoReturn("double conversion: bad power-of-five table entry %d", q);
        }
    };
    for (int q = 0; q <= kProductMaxExp; ++q) {
        int n = mp_count_bits(p.get());
        if (n <= 128) {
            MpCheck(mp_mul_2d(p.get(), 128 - n, t.get()));
        } else {
            MpCheck(mp_div_2d(p.get(), n - 128, t.get(), nullptr));
        }
        MpCheck(mp_copy(t.get(), quotient.get()));
        store(q, quotient.get(), n - 1, n <= 128);
        MpCheck(mp_mul_d(p.get(), 5, p.get()));
    }
    mp_set_u64(p.get(), 5);
    for (int q = -1; q >= kProductMinExp; --q) {
        // 2^(127 + n) / 5^-q lies in (2^127, 2^128) for n the bit length of
        // 5^-q; rounded up so that it is never below the true value.
        int n = mp_count_bits(p.get());
        MpCheck(mp_2expt(t.get(), 127 + n));
        MpCheck(mp_div(t.get(), p.get(), quotient.get(), nullptr));
        MpCheck(mp_add_d(quotient.get(), 1, quotient.get()));
        store(q, quotient.get(), -n, false);
        MpCheck(mp_mul_d(p.get(), 5, p.get()));
    }

    kivDCReady.store(true, std::memory_order_release);
}

extern "C" void KivFinalizeDoubleConversion(void) {
    std::lock_guard<std::mutex> lock(kivDCMutex);
    if (!kivDCReady.load(std::memory_order_relaxed)) {
        return;
    }
    for (mp_int &v : kivDC.pow5) {
        mp_clear(&v);
    }
    for (mp_int &v : kivDC.pow5_13) {
        mp_clear(&v);
    }
    kivDCReady.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Decimal to double: entry points
// ---------------------------------------------------------------------------

extern "C" double MakeLowPrecisionDouble(int negative, Kiv_WideUInt significand,
        int numSigDigs, long exponent) {
    KIV_UNUSED(numSigDigs);
    double r;
    if (significand == 0) {
        r = 0.0;
    } else if (!ExactOperandsDouble(significand, exponent, &r)
               && !ProductDouble(significand, 0, exponent, &r)) {
        BigInt big(significand);
        r = BigDecimalToDouble(big.get(), exponent);
    }
    return negative ? -r : r;
}

extern "C" double MakeHighPrecisionDouble(int negative, const mp_int *significand,
        int numSigDigs, long exponent) {
    KIV_UNUSED(numSigDigs);
    double r;
    if (mp_iszero(significand)) {
        r = 0.0;
    } else if (mp_isneg(significand)) {
        BigInt magnitude;
        MpCheck(mp_abs(significand, magnitude.get()));
        r = BigDecimalToDouble(magnitude.get(), exponent);
    } else {
        r = BigDecimalToDouble(significand, exponent);
    }
    return negative ? -r : r;
}

// ---------------------------------------------------------------------------
// Big integers and doubles
// ---------------------------------------------------------------------------

extern "C" double KivBignumToDouble(const mp_int *big) {
    if (mp_iszero(big)) {
        return 0.0;
    }
    TopBits t = GetTopBits(big);
    double r;
    if (t.bitLength > DBL_MAX_EXP) {
        errno = ERANGE;
        r = HUGE_VAL;
    } else {
        // 64 leading bits with the cut-off ones folded into the lowest:
        // the hardware conversion then rounds exactly as the whole would.
        r = (double) (t.top | (t.sticky ? 1u : 0u));
        if (t.bitLength > 64) {
            r = std::ldexp(r, t.bitLength - 64);
        }
        if (std::isinf(r)) {
            errno = ERANGE;
        }
    }
    return mp_isneg(big) ? -r : r;
}

namespace {

// Smallest double not below (roundUp) or largest not above the magnitude.
double MagnitudeToDouble(const mp_int *big, bool roundUp) {
    if (mp_iszero(big)) {
        return 0.0;
    }
    Top53 t = GetTop53(big);
    if (t.shift + kMantBits > DBL_MAX_EXP) {
        return roundUp ? HUGE_VAL : DBL_MAX;
    }
    uint64_t v = t.t + ((roundUp && t.inexact) ? 1 : 0);
    return std::ldexp((double) v, t.shift);
}

} // namespace

extern "C" double KivCeil(const mp_int *big) {
    return mp_isneg(big) ? -MagnitudeToDouble(big, false) : MagnitudeToDouble(big, true);
}

extern "C" double KivFloor(const mp_int *big) {
    return mp_isneg(big) ? -MagnitudeToDouble(big, true) : MagnitudeToDouble(big, false);
}

extern "C" int Kiv_InitBignumFromDouble(Kiv_Interp *interp, double value, mp_int *toInit) {
    if (std::isnan(value)) {
        if (interp != nullptr) {
            const char *msg = "floating point value is Not a Number";
            KivSetError(interp, {msg}, {"KIV", "VALUE", "DOUBLE", "NAN"});
        }
        return KIV_ERROR;
    }
    if (std::fabs(value) > DBL_MAX) {
        if (interp != nullptr) {
            const char *msg = "integer value too large to represent";
            KivSetError(interp, {msg}, {"ARITH", "IOVERFLOW", msg});
        }
        return KIV_ERROR;
    }
    int p;
    double fract = std::frexp(value, &p);
    MpCheck(mp_init(toInit));
    if (p <= 0) {
        return KIV_OK;
    }
    // |fract| * 2^53 is an integer below 2^53.
    uint64_t bits = (uint64_t) std::ldexp(std::fabs(fract), kMantBits);
    if (p < kMantBits) {
        mp_set_u64(toInit, bits >> (kMantBits - p));
    } else {
        mp_set_u64(toInit, bits);
        MpCheck(mp_mul_2d(toInit, p - kMantBits, toInit));
    }
    if (value < 0) {
        MpCheck(mp_neg(toInit, toInit));
    }
    return KIV_OK;
}

// ---------------------------------------------------------------------------
// Digit generation: entry points
// ---------------------------------------------------------------------------

namespace {

// Digits of mag (positive, finite) in one of the modes; the string comes
// from Kiv_Alloc.
char *FiniteDigits(double mag, int mode, int ndigits, int flags, int *lengthPtr, int *expPtr) {
    const bool exact = (flags & KIV_DD_NO_QUICK) != 0;
    if (mode < KIV_DD_E_FORMAT) {
        char *result = static_cast<char *>(Kiv_Alloc(kShortestSpace));
        *lengthPtr = ShortestDigits(mag, exact, result, expPtr);
        return result;
    }
    char shortBuf[kShortestSpace];
    if (mode == KIV_DD_E_FORMAT) {
        ndigits = std::clamp(ndigits, 1, kMaxSigDigits);
    } else {
        ndigits = std::clamp(ndigits, kMinFracDigits, kMaxFracDigits);
    }
    if (flags & KIV_DD_SHORTEN_FLAG) {
        // The shortest string will do when it needs no more digits than
        // were asked for.
        int e;
        int length = ShortestDigits(mag, exact, shortBuf, &e);
        int needed = (mode == KIV_DD_E_FORMAT) ? length : length - 1 - e;
        if (needed <= ndigits) {
            *lengthPtr = length;
            *expPtr = e;
            return NewDigitString(shortBuf, length);
        }
    }
    int length;
    char *result;
    if (mode == KIV_DD_E_FORMAT) {
        // "d.ddd...e+xxx" needs ndigits plus at most 7 bytes.
        unsigned size = (unsigned) ndigits + 16;
        result = static_cast<char *>(Kiv_Alloc(size));
        if (exact) {
            length = ExactDigits(mag, mode, ndigits, result, expPtr);
        } else {
            auto res = std::to_chars(result, result + size, mag,
                                     std::chars_format::scientific, ndigits - 1);
            length = CompactScientific(result, res.ptr, expPtr);
        }
    } else {
        // At most 309 integer digits, the point and ndigits more.
        unsigned size = (unsigned) std::max(ndigits, 0) + 340;
        result = static_cast<char *>(Kiv_Alloc(size));
        if (exact || ndigits < 0) {
            length = ExactDigits(mag, mode, ndigits, result, expPtr);
        } else {
            auto res = std::to_chars(result, result + size, mag,
                                     std::chars_format::fixed, ndigits);
            length = CompactFixed(result, res.ptr, expPtr);
        }
    }
    result[length] = '\0';
    *lengthPtr = length;
    return result;
}

} // namespace

extern "C" char *KivDoubleDigits(double value, int ndigits, int flags,
        int *decptPtr, int *signPtr, char **endPtr) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    char *result;
    int length;
    int e;
    if (!std::isfinite(value)) {
        const char *text = std::isnan(value) ? "NaN" : "Infinity";
        length = (int) std::strlen(text);
        result = NewDigitString(text, length);
        e = 9999;
    } else if (value == 0.0) {
        length = 1;
        result = NewDigitString("0", length);
        e = 0;
    } else {
        result = FiniteDigits(std::fabs(value), flags & KIV_DD_CONVERSION_TYPE_MASK,
                              ndigits, flags, &length, &e);
    }
    if (decptPtr != nullptr) {
        *decptPtr = e;
    }
    if (signPtr != nullptr) {
        *signPtr = (int) (bits >> 63);
    }
    if (endPtr != nullptr) {
        *endPtr = result + length;
    }
    return result;
}

extern "C" int KivFormatNaN(double value, char *buffer) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    char *p = buffer;
    if (bits >> 63) {
        *p++ = '-';
    }
    std::memcpy(p, "NaN", 3);
    p += 3;
    uint64_t payload = bits & ((1ULL << 51) - 1);
    if (payload != 0) {
        p += std::snprintf(p, 20, "(%llx)", (unsigned long long) payload);
    } else {
        *p = '\0';
    }
    return (int) (p - buffer);
}
