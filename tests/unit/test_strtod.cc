// Tests of the floating-point conversions: decimal significand and
// exponent to the nearest double, big integers to and from doubles, and
// the digit generator (shortest and fixed-digit modes).

#include "kivInt.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

class Big {
public:
    Big() { EXPECT_EQ(mp_init(&v), MP_OKAY); }
    // Delegates to the default constructor, so the number is initialised before it is parsed and
    // the destructor has something valid to clear.
    explicit Big(const std::string &decimal) : Big() {
        EXPECT_EQ(mp_read_radix(&v, decimal.c_str(), 10), MP_OKAY);
    }
    Big(const Big &) = delete;
    Big &operator=(const Big &) = delete;
    ~Big() { mp_clear(&v); }
    mp_int *get() { return &v; }
    std::string str() const {
        // The longest values printed by these tests have a few hundred digits, well within the
        // buffer.
        char buf[4096];
        EXPECT_EQ(mp_to_radix(&v, buf, sizeof buf, nullptr, 10), MP_OKAY);
        return buf;
    }
    // 2^n + add (add may be negative).
    static void PowerOfTwoPlus(mp_int *out, int n, long add) {
        // The caller passes an initialised number, whose old value is overwritten.
        EXPECT_EQ(mp_2expt(out, n), MP_OKAY);
        Big a;
        mp_set_i64(a.get(), add);
        EXPECT_EQ(mp_add(out, a.get(), out), MP_OKAY);
    }
    mp_int v;
};

// Comparing bit patterns tells -0.0 from 0.0, which `==` treats as equal, and shows a difference
// in the last bit.
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

// What the number parser hands over: significant digits with trailing
// zeros removed and the exponent of the last digit.
struct Decimal {
    bool negative = false;
    std::string digits;     // no leading or trailing zeros; empty for zero
    // The value is `digits`, read as an integer, times 10 to this power.
    long exponent = 0;
};

// Example: "0.0120e5" collects the digits 120 with four fraction digits, so the exponent is 5 - 4
// = 1; dropping the trailing zero gives 12 with exponent 2, which is 1200. Expects well-formed
// text, since other characters would be taken as digits.
Decimal Scan(std::string_view text) {
    Decimal d;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        d.negative = text[i++] == '-';
    }
    long fracDigits = 0;
    bool inFraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            inFraction = true;
            continue;
        }
        // Leading zeros are not stored, but those after the point still count as fraction digits
        // below; otherwise 0.01 would come out as 1e-1.
        if (!(d.digits.empty() && text[i] == '0')) {
            d.digits += text[i];
        }
        fracDigits += inFraction;
    }
    long e = 0;
    if (i < text.size()) {
        // Copied into a string because `strtol` needs a terminator, which a view does not promise.
        std::string exp(text.substr(i + 1));
        e = std::strtol(exp.c_str(), nullptr, 10);
    }
    d.exponent = e - fracDigits;
    // Each zero removed raises the exponent by one, so the value stays the same. A zero input has
    // no stored digits and skips this loop.
    while (!d.digits.empty() && d.digits.back() == '0') {
        d.digits.pop_back();
        ++d.exponent;
    }
    return d;
}

// Converts through the entry point the parser would use: the 64-bit one
// while the significand fits, the big-integer one after.
double KivConvert(const Decimal &d) {
    if (d.digits.empty()) {
        // Zero has no digits to parse, so `from_chars` would report an error; the sign is passed
        // on so that -0 survives.
        return MakeLowPrecisionDouble(d.negative, 0, 0, d.exponent);
    }
    errno = 0;
    unsigned long long w = 0;
    auto [p, ec] = std::from_chars(d.digits.data(), d.digits.data() + d.digits.size(), w);
    // `from_chars` reports an error when the digits exceed 18446744073709551615, and such a
    // significand takes the big-integer route below.
    if (ec == std::errc()) {
        return MakeLowPrecisionDouble(d.negative, w, (int) d.digits.size(), d.exponent);
    }
    Big big(d.digits);
    return MakeHighPrecisionDouble(d.negative, big.get(), (int) d.digits.size(), d.exponent);
}

double KivConvert(std::string_view text) { return KivConvert(Scan(text)); }

// The C library's correctly rounded conversion as the reference.
double Reference(const std::string &text) { return std::strtod(text.c_str(), nullptr); }

// Writes the integer digits followed by the exponent, such as -12e5, so that the reference
// conversion gets exactly the same decimal value.
std::string ToText(const Decimal &d) {
    return (d.negative ? "-" : "") + (d.digits.empty() ? std::string("0") : d.digits)
           + "e" + std::to_string(d.exponent);
}

struct Digits {
    std::string digits;
    int exponent;
    int sign;
};

Digits GetDigits(double v, int ndigits, int flags) {
    Digits r;
    char *end = nullptr;
    // The generator returns an allocated string that the caller frees, and sets `end` to just
    // after the last digit. The text is copied before it is released.
    char *s = KivDoubleDigits(v, ndigits, flags, &r.exponent, &r.sign, &end);
    r.digits.assign(s, end);
    EXPECT_EQ(*end, '\0');
    Kiv_Free(s);
    return r;
}

// Reads digits back: the value d1.d2d3... x 10^exponent.
double ReadBack(const Digits &d) {
    Decimal dec;
    dec.negative = d.sign;
    dec.digits = d.digits == "0" ? "" : d.digits;
    // Moves the point behind the last digit: "15" with exponent 300 means 1.5e300, which is 15
    // with exponent 300 - 2 + 1 = 299.
    dec.exponent = d.exponent - (long) d.digits.size() + 1;
    return KivConvert(dec);
}

// Random doubles, uniformly over bit patterns, finite only.
double RandomFinite(std::mt19937_64 &rng) {
    for (;;) {
        // Patterns for infinities and NaNs, one in 2048, are drawn again. Uniform bits spread the
        // values over all binary exponents, so very large and very small ones are common.
        double d = std::bit_cast<double>(rng());
        if (std::isfinite(d)) {
            return d;
        }
    }
}

// The exact midpoint between the finite positive double x and the next
// one up, as significand * 10^exponent.
void Midpoint(double x, mp_int *significand, long *exponent) {
    // x must be positive, because a sign bit would end up in `biased`. The function returns
    // nothing since the ASSERT macros need a void function.
    uint64_t b = Bits(x);
    int biased = (int) (b >> 52);
    uint64_t m = b & ((1ULL << 52) - 1);
    // x equals m * 2^k. Subnormals have a fixed k of -1074 and no hidden bit; a normal number gets
    // the hidden bit, and the smallest biased exponent, 1, also gives 1 - 1075 = -1074.
    long k = -1074;
    if (biased != 0) {
        m |= 1ULL << 52;
        k = biased - 1075;
    }
    // The next double up is (m+1) * 2^k, so the midpoint is (2m+1) * 2^(k-1).
    mp_set_u64(significand, 2 * m + 1);       // (2m+1) * 2^(k-1)
    if (k - 1 >= 0) {
        ASSERT_EQ(mp_mul_2d(significand, (int) (k - 1), significand), MP_OKAY);
        *exponent = 0;
    } else {
        Big five;
        mp_set_u64(five.get(), 5);
        // A negative power of two is turned into a decimal one: 2^-n = 5^n * 10^-n with n = 1 - k.
        // For x = 1.0, k is -52, so the odd significand is multiplied by 5^53 and the exponent is
        // -53.
        ASSERT_EQ(mp_expt_u32(five.get(), (uint32_t) (1 - k), five.get()), MP_OKAY);
        ASSERT_EQ(mp_mul(significand, five.get(), significand), MP_OKAY);
        *exponent = k - 1;
    }
}

class StrToD : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share the prepared conversion
    // state. A test that finalizes it has to prepare it again.
    static void SetUpTestSuite() { KivInitDoubleConversion(); }
};

// ---------------------------------------------------------------------------
// Decimal to double
// ---------------------------------------------------------------------------

TEST_F(StrToD, DecimalEdgeCases) {
    const double inf = HUGE_VAL;
    // The groups move from easy operands to hard ones. 12345e30 can still be exact until the last
    // step, as 12345 * 10^8 is below 2^53 and 10^22 is a double. 9007199254740993 is 2^53 + 1,
    // halfway between two doubles. The pair ending in 328e-324 and 327e-324 lies on either side of
    // half the smallest subnormal.
    struct Case {
        std::string text;
        double expected;
    } cases[] = {
        // One floating-point operation.
        {"0.1", 0.1},
        {"123456789012345", 123456789012345.0},
        {"1e22", 1e22},
        {"1.5e-21", 1.5e-21},
        {"12345e30", 12345e30},                 // short significand beyond 10^22
        // Beyond the exact operands.
        {"1.5e-22", 1.5e-22},
        {"9007199254740993", 9007199254740992.0},     // halfway: to even
        {"9007199254740995", 9007199254740996.0},
        {"1e23", 1e23},
        {"1e309", inf},
        {"1e-325", 0.0},
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
        {"2.4703282292062327e-324", 0.0},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
        {"2.2250738585072012e-308", DBL_MIN},
        {"1.7976931348623157e308", DBL_MAX},
        {"1.7976931348623158e308", DBL_MAX},          // below the halfway point
        {"1.7976931348623159e308", inf},
        {"-1e309", -inf},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
        {"1" + std::string(400, '0') + "e-400", 1.0},
        {"0." + std::string(400, '0') + "1e400", 0.1},
    };
    for (const Case &c : cases) {
        double got = KivConvert(c.text);
        // Checked against both the compiler's reading of the literal and the C library, so a wrong
        // table entry is not mistaken for a conversion error.
        EXPECT_EQ(Bits(got), Bits(c.expected)) << c.text << " gave " << got;
        EXPECT_EQ(Bits(got), Bits(Reference(c.text))) << c.text;
    }
}

TEST_F(StrToD, ZeroSignificandIsSignedZero) {
    // Whatever the exponent, a zero significand is zero with its sign.
    Big zero;
    // The extreme exponents would overflow as soon as a digit count were added to them, so a zero
    // significand has to be settled before any exponent arithmetic.
    for (long e : {0L, 400L, -999L, 100000L, LONG_MAX, LONG_MIN}) {
        for (int neg : {0, 1}) {
            double lo = MakeLowPrecisionDouble(neg, 0, 1, e);
            double hi = MakeHighPrecisionDouble(neg, zero.get(), 1, e);
            EXPECT_EQ(Bits(lo), Bits(neg ? -0.0 : 0.0)) << e;
            EXPECT_EQ(Bits(hi), Bits(neg ? -0.0 : 0.0)) << e;
        }
    }
    EXPECT_EQ(Bits(KivConvert("0e400")), Bits(0.0));
    EXPECT_EQ(Bits(KivConvert("-0.0e-999")), Bits(-0.0));
}

TEST_F(StrToD, BigSignificandSignComesFromTheFlag) {
    // Only the magnitude of the big significand counts.
    Big big("-123456789012345678901234567890");
    // The big number is negative in both calls, yet the result takes its sign from the first
    // argument: 0 gives a positive value and 1 a negative one.
    EXPECT_EQ(MakeHighPrecisionDouble(0, big.get(), 30, -10), 12345678901234567890.0);
    EXPECT_EQ(MakeHighPrecisionDouble(1, big.get(), 30, -10), -12345678901234567890.0);
}

TEST_F(StrToD, ReinitialisationAfterFinalize) {
    KivFinalizeDoubleConversion();
    KivFinalizeDoubleConversion();      // harmless twice
    // Converts between finalizing and initialising, so the result has to be right even though the
    // caller has not prepared the state again.
    EXPECT_EQ(KivConvert("1.2345678901234567e-300"), 1.2345678901234567e-300);
    KivInitDoubleConversion();
    // A second initialisation must be as harmless as the second finalization. The checks after it
    // cover the big-integer entry (30 digits, beyond 64 bits) and the digit generator.
    KivInitDoubleConversion();
    EXPECT_EQ(KivConvert("123456789012345678901234567890e-329"), 1.2345678901234568e-300);
    EXPECT_EQ(GetDigits(0.1, 17, KIV_DD_E_FORMAT | KIV_DD_NO_QUICK).digits, "10000000000000001");
}

TEST_F(StrToD, SaturatedExponents) {
    Big big("123456789012345678901234567890");
    // An exponent at the limit of `long` must not wrap around when it is combined with the digit
    // count. The outcome is a signed infinity at the top and a signed zero at the bottom.
    EXPECT_EQ(MakeLowPrecisionDouble(0, 7, 1, LONG_MAX), HUGE_VAL);
    EXPECT_EQ(Bits(MakeLowPrecisionDouble(1, 7, 1, LONG_MIN)), Bits(-0.0));
    EXPECT_EQ(MakeHighPrecisionDouble(1, big.get(), 30, LONG_MAX), -HUGE_VAL);
    EXPECT_EQ(Bits(MakeHighPrecisionDouble(0, big.get(), 30, LONG_MIN)), Bits(0.0));
}

// Exact halfway points between neighbouring doubles go to the even one;
// one unit more or less in a further digit decides the direction.
TEST_F(StrToD, ExactHalfwayPointsRoundToEven) {
    // Covers the places where the spacing of doubles changes: around the smallest normal number,
    // at powers of two and just below them, and at both ends of the range.
    std::vector<double> lows = {
        std::numeric_limits<double>::denorm_min(), 0x0.fffffffffffffp-1022, DBL_MIN,
        std::nextafter(DBL_MIN, 0.0), 1.0, std::nextafter(1.0, 0.0), 0.1, 1e22, 1e23,
        9007199254740992.0, std::nextafter(DBL_MAX, 0.0), std::nextafter(0x1p-1000, 0.0),
        std::nextafter(0x1p900, 0.0), 5e-320,
    };
    // A fixed seed makes a failing value come back on each run.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 300; ++i) {
        lows.push_back(std::fabs(RandomFinite(rng)));
    }
    // The largest double has no finite upper neighbour, so it is left out here and checked
    // separately after the loop.
    lows.erase(std::remove(lows.begin(), lows.end(), DBL_MAX), lows.end());
    Big s, s10;
    for (double x : lows) {
        if (x == 0.0) {
            continue;
        }
        double up = std::nextafter(x, HUGE_VAL);
        // Neighbouring doubles have consecutive bit patterns, so exactly one of the two has a zero
        // low bit, and that one is even. This holds across a power of two as well.
        double even = (Bits(x) & 1) ? up : x;
        long e;
        Midpoint(x, s.get(), &e);
        // The digit count is passed as 0, so the right result has to come from the significand and
        // exponent alone.
        EXPECT_EQ(Bits(MakeHighPrecisionDouble(0, s.get(), 0, e)), Bits(even)) << x;
        EXPECT_EQ(Bits(MakeHighPrecisionDouble(1, s.get(), 0, e)), Bits(-even)) << x;
        // Most of the powers of five make the midpoint too long for 64 bits; the few that fit are
        // also sent through the other entry point.
        if (mp_count_bits(s.get()) <= 64) {
            EXPECT_EQ(Bits(MakeLowPrecisionDouble(0, mp_get_mag_u64(s.get()), 0, e)), Bits(even))
                << x;
        }
        // Ten times the significand with the exponent lowered by one is the same midpoint with one
        // more digit. Adding 1 lands just above it and must give the upper neighbour.
        ASSERT_EQ(mp_mul_d(s.get(), 10, s10.get()), MP_OKAY);
        ASSERT_EQ(mp_add_d(s10.get(), 1, s10.get()), MP_OKAY);
        EXPECT_EQ(Bits(MakeHighPrecisionDouble(0, s10.get(), 0, e - 1)), Bits(up)) << x;
        // Taking 2 from midpoint + 1 gives midpoint - 1, just below the tie, which must round
        // down.
        ASSERT_EQ(mp_sub_d(s10.get(), 2, s10.get()), MP_OKAY);
        EXPECT_EQ(Bits(MakeHighPrecisionDouble(0, s10.get(), 0, e - 1)), Bits(x)) << x;
    }
    // Halfway between the largest double and 2^1024: infinity; between 0
    // and the smallest subnormal: zero.
    long e;
    // Here the midpoint is an integer with exponent 0. Of the two neighbours the largest double is
    // odd, so the tie goes up and overflows.
    Midpoint(DBL_MAX, s.get(), &e);
    EXPECT_EQ(MakeHighPrecisionDouble(0, s.get(), 0, e), HUGE_VAL);
    ASSERT_EQ(mp_mul_d(s.get(), 10, s10.get()), MP_OKAY);
    ASSERT_EQ(mp_add_d(s10.get(), 1, s10.get()), MP_OKAY);
    EXPECT_EQ(MakeHighPrecisionDouble(0, s10.get(), 0, e - 1), HUGE_VAL);
    ASSERT_EQ(mp_sub_d(s10.get(), 2, s10.get()), MP_OKAY);
    EXPECT_EQ(MakeHighPrecisionDouble(0, s10.get(), 0, e - 1), DBL_MAX);
    ASSERT_EQ(mp_sub_d(s.get(), 1, s.get()), MP_OKAY);
    EXPECT_EQ(MakeHighPrecisionDouble(0, s.get(), 0, e), DBL_MAX);
    mp_set_u64(s.get(), 5);
    ASSERT_EQ(mp_expt_u32(s.get(), 1075, s.get()), MP_OKAY);    // 2^-1075 = 5^1075 e-1075
    EXPECT_EQ(Bits(MakeHighPrecisionDouble(0, s.get(), 0, -1075)), Bits(0.0));
    // One unit above the tie between 0 and the smallest subnormal must round away from zero.
    ASSERT_EQ(mp_mul_d(s.get(), 10, s.get()), MP_OKAY);
    ASSERT_EQ(mp_add_d(s.get(), 1, s.get()), MP_OKAY);
    EXPECT_EQ(MakeHighPrecisionDouble(0, s.get(), 0, -1076),
              std::numeric_limits<double>::denorm_min());
}

// Random 1- to 19-digit significands over the whole exponent range, and
// longer ones through the big-integer entry, against the C library.
TEST_F(StrToD, RandomDecimalsMatchReference) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        Decimal d;
        d.negative = rng() & 1;
        int nd = 1 + (int) (rng() % 19);
        // Stays below 10^19, which fits in 64 bits, so these values go through the 64-bit entry.
        uint64_t w = rng() % 10000000000000000000ULL;
        d.digits = std::to_string(w).substr(0, (size_t) nd);
        // Trailing zeros are removed as in `Scan`, without adjusting the exponent, which is drawn
        // only afterwards. A significand that vanishes becomes 1.
        while (!d.digits.empty() && d.digits.back() == '0') {
            d.digits.pop_back();
        }
        if (d.digits.empty()) {
            d.digits = "1";
        }
        // Exponents run from -360 to 319, so the samples also underflow to zero and overflow to
        // infinity.
        d.exponent = (long) (rng() % 680) - 360;
        std::string text = ToText(d);
        ASSERT_EQ(Bits(KivConvert(d)), Bits(Reference(text))) << text;
    }
    for (int i = 0; i < 20000; ++i) {
        Decimal d;
        int nd = 20 + (int) (rng() % 60);
        for (int j = 0; j < nd; ++j) {
            // The first digit is 1 to 9, so the number really has the 20 to 79 digits chosen. A
            // 20-digit one that is small enough still fits the 64-bit entry.
            d.digits += (char) ('0' + (j == 0 ? 1 + rng() % 9 : rng() % 10));
        }
        d.exponent = (long) (rng() % 700) - 390;
        std::string text = ToText(d);
        ASSERT_EQ(Bits(KivConvert(d)), Bits(Reference(text))) << text;
    }
}

// ---------------------------------------------------------------------------
// Big integers and doubles
// ---------------------------------------------------------------------------

TEST_F(StrToD, BignumToDoubleRounding) {
    // Doubles above 2^53 are 2 apart. 2^53 + 1 is a tie that goes down to 2^53, while 2^53 + 3 is
    // a tie between +2 and +4 that goes up, since +4 has the even significand.
    struct Case {
        int power;
        long add;
        double expected;
        bool range;
    } cases[] = {
        {53, 1, 0x1p53, false},                  // tie: to even
        {53, 3, 0x1p53 + 4, false},
        {53, -1, 0x1p53 - 1, false},
        {64, -1, 0x1p64, false},
        {100, 0, 0x1p100, false},
        {1024, 0, HUGE_VAL, true},
        {2000, 12345, HUGE_VAL, true},
    };
    Big b;
    for (const Case &c : cases) {
        Big::PowerOfTwoPlus(b.get(), c.power, c.add);
        // Success does not clear `errno`, so an earlier ERANGE would be mistaken for one from this
        // call.
        errno = 0;
        EXPECT_EQ(KivBignumToDouble(b.get()), c.expected) << c.power << " " << c.add;
        EXPECT_EQ(errno == ERANGE, c.range) << c.power;
        // The same magnitude with the other sign must round symmetrically.
        ASSERT_EQ(mp_neg(b.get(), b.get()), MP_OKAY);
        EXPECT_EQ(KivBignumToDouble(b.get()), -c.expected);
    }
    // 2^1024 - 2^970 is halfway between the largest double and 2^1024.
    Big half, one;
    Big::PowerOfTwoPlus(half.get(), 1024, 0);
    Big::PowerOfTwoPlus(one.get(), 970, 0);
    ASSERT_EQ(mp_sub(half.get(), one.get(), half.get()), MP_OKAY);
    errno = 0;
    // The tie goes to the even side, which is 2^1024 and out of range, so it counts as overflow.
    // One less, below, is nearer to the largest double.
    EXPECT_EQ(KivBignumToDouble(half.get()), HUGE_VAL);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(mp_sub_d(half.get(), 1, half.get()), MP_OKAY);
    EXPECT_EQ(KivBignumToDouble(half.get()), DBL_MAX);
    mp_zero(b.get());
    EXPECT_EQ(Bits(KivBignumToDouble(b.get())), Bits(0.0));

    // Random sizes against the C library reading the decimal form.
    std::mt19937_64 rng(99);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(mp_rand(b.get(), 1 + (int) (rng() % 18)), MP_OKAY);
        // `mp_rand` fills whole internal digits; the shift by 0 to 59 bits varies the bit length
        // so the rounding position moves. The largest numbers can pass 2^1024, where both sides
        // must give infinity.
        ASSERT_EQ(mp_div_2d(b.get(), (int) (rng() % 60), b.get(), nullptr), MP_OKAY);
        std::string text = b.str();
        ASSERT_EQ(Bits(KivBignumToDouble(b.get())), Bits(Reference(text))) << text;
    }
}

TEST_F(StrToD, CeilAndFloor) {
    // 2^53 + 1 lies between two doubles, so floor and ceiling differ; an exact value gives the
    // same for both. Just below 2^60 doubles are 128 apart, which explains 2^60 - 128. Beyond the
    // range the floor stops at the largest double while the ceiling becomes infinite.
    struct Case {
        int power;
        long add;
        double floorValue;
        double ceilValue;
    } cases[] = {
        {53, 1, 0x1p53, 0x1p53 + 2},
        {53, 0, 0x1p53, 0x1p53},
        {10, 0, 1024.0, 1024.0},
        {60, -1, 0x1p60 - 128, 0x1p60},
        {1024, -1, DBL_MAX, HUGE_VAL},
        {2000, 0, DBL_MAX, HUGE_VAL},
    };
    Big b;
    for (const Case &c : cases) {
        Big::PowerOfTwoPlus(b.get(), c.power, c.add);
        EXPECT_EQ(KivFloor(b.get()), c.floorValue) << c.power << " " << c.add;
        EXPECT_EQ(KivCeil(b.get()), c.ceilValue) << c.power << " " << c.add;
        ASSERT_EQ(mp_neg(b.get(), b.get()), MP_OKAY);
        // Negation swaps the two directions: the floor of -n is minus the ceiling of n.
        EXPECT_EQ(KivFloor(b.get()), -c.ceilValue) << "-2^" << c.power;
        EXPECT_EQ(KivCeil(b.get()), -c.floorValue) << "-2^" << c.power;
    }
    mp_zero(b.get());
    EXPECT_EQ(KivFloor(b.get()), 0.0);
    EXPECT_EQ(KivCeil(b.get()), 0.0);
}

TEST_F(StrToD, InitBignumFromDoubleTruncates) {
    // The C library prints integral doubles exactly.
    auto exact = [](double v) {
        // Room for the 309 digits of the largest double and a sign. Negative zero prints as "-0",
        // but a big integer has no such value, hence the replacement.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
        return std::string(buf) == "-0" ? std::string("0") : std::string(buf);
    };
    for (double v : {0.0, -0.0, 0.5, -3.7, 4503599627370497.5, 0x1p53, 1e23, -1e300,
                     DBL_MAX, -DBL_MAX, DBL_MIN, 0x1p63, -0x1p64}) {
        Big b;
        // The conversion initialises its target itself, so the storage from the constructor is
        // released first. The destructor then clears what the conversion allocated.
        mp_clear(b.get());
        ASSERT_EQ(Kiv_InitBignumFromDouble(nullptr, v, b.get()), KIV_OK) << v;
        EXPECT_EQ(b.str(), exact(v)) << v;
    }
    Big b;
    mp_clear(b.get());
    ASSERT_EQ(Kiv_InitBignumFromDouble(nullptr, 1e23, b.get()), KIV_OK);
    // The double nearest to 1e23 is not 10^23 itself; the conversion must show its exact value and
    // not the short decimal form.
    EXPECT_EQ(b.str(), "99999999999999991611392");
    // Round trip of random integral values.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 2000; ++i) {
        double v = std::trunc(RandomFinite(rng));
        Big r;
        mp_clear(r.get());
        ASSERT_EQ(Kiv_InitBignumFromDouble(nullptr, v, r.get()), KIV_OK);
        // An integral double is represented exactly, so rounding to nearest, floor and ceiling all
        // have to return it unchanged.
        EXPECT_EQ(KivBignumToDouble(r.get()), v);
        EXPECT_EQ(KivFloor(r.get()), v);
        EXPECT_EQ(KivCeil(r.get()), v);
    }
}

TEST_F(StrToD, InitBignumFromDoubleRefusesNonFinite) {
    mp_int b;
    // A null interpreter is allowed; the refusal is then reported by the status alone.
    EXPECT_EQ(Kiv_InitBignumFromDouble(nullptr, HUGE_VAL, &b), KIV_ERROR);
    EXPECT_EQ(Kiv_InitBignumFromDouble(nullptr, std::nan(""), &b), KIV_ERROR);

    struct Case {
        double value;
        const char *message;
        const char *errorCode;
    } cases[] = {
        {-HUGE_VAL, "integer value too large to represent",
         "ARITH IOVERFLOW {integer value too large to represent}"},
        {std::nan(""), "floating point value is Not a Number", "KIV VALUE DOUBLE NAN"},
    };
    for (const Case &c : cases) {
        // A fresh interpreter for each case, so a message or code left by the previous one cannot
        // satisfy the checks.
        Kiv_Interp *interp = Kiv_CreateInterp();
        EXPECT_EQ(Kiv_InitBignumFromDouble(interp, c.value, &b), KIV_ERROR);
        EXPECT_STREQ(Kiv_GetString(Kiv_GetObjResult(interp)), c.message);
        Kiv_Obj *code = KivInterp(interp)->errorCode;
        ASSERT_NE(code, nullptr);
        EXPECT_STREQ(Kiv_GetString(code), c.errorCode);
        Kiv_DeleteInterp(interp);
    }
}

// ---------------------------------------------------------------------------
// Digit generation
// ---------------------------------------------------------------------------

struct DigitCase {
    // The expected result reads as d.ddd times 10^`exponent`. `ndigits` depends on the flags:
    // significant digits in E format, digits after the point in F format, where a negative count
    // rounds to the left of the point. The shortest mode cases pass 0.
    double value;
    int ndigits;
    int flags;
    const char *digits;
    int exponent;
};

void CheckDigitCases(const std::vector<DigitCase> &cases) {
    for (const DigitCase &c : cases) {
        // Each case runs twice, with and without the quick path, so both ways of generating digits
        // must produce the same table.
        for (int extra : {0, (int) KIV_DD_NO_QUICK}) {
            Digits d = GetDigits(c.value, c.ndigits, c.flags | extra);
            EXPECT_EQ(d.digits, c.digits)
                << c.value << " ndigits " << c.ndigits << " flags " << (c.flags | extra);
            EXPECT_EQ(d.exponent, c.exponent)
                << c.value << " ndigits " << c.ndigits << " flags " << (c.flags | extra);
            // `signbit` is used instead of a comparison with zero so that -0.0 is expected to
            // report its sign.
            EXPECT_EQ(d.sign, std::signbit(c.value) ? 1 : 0) << c.value;
        }
    }
}

constexpr int kShortest = KIV_DD_SHORTEST | KIV_DD_SHORTEN_FLAG;

TEST_F(StrToD, ShortestDigits) {
    // In the tie cases 562949953421312.25 is 2^49 + 0.25, where doubles are 0.125 apart. Both .2
    // and .3 are 0.05 away and so within half a step of 0.0625: either would read back correctly,
    // and the even digit 2 wins. With .75 the choice is between 7 and 8.
    CheckDigitCases({
        {0.1, 0, kShortest, "1", -1},
        {5e-324, 0, kShortest, "5", -324},
        {1e23, 0, kShortest, "1", 23},              // the boundary counts (even)
        {100.0, 0, kShortest, "1", 2},
        {1.5e300, 0, kShortest, "15", 300},
        {-2.5, 0, kShortest, "25", 0},
        {1e16, 0, kShortest, "1", 16},
        {0.00001, 0, kShortest, "1", -5},
        {2.0 / 3.0, 0, kShortest, "6666666666666666", -1},
        {DBL_MAX, 0, kShortest, "17976931348623157", 308},
        {DBL_MIN, 0, kShortest, "22250738585072014", -308},
        {0x0.fffffffffffffp-1022, 0, kShortest, "2225073858507201", -308},
        {9007199254740993.0, 0, kShortest, "9007199254740992", 15},
        // Two shortest candidates at exactly the same distance: the even.
        {562949953421312.25, 0, kShortest, "5629499534213122", 14},
        {562949953421312.75, 0, kShortest, "5629499534213128", 14},
        {1125899906842624.25, 0, kShortest, "11258999068426242", 15},
        {1125899906842624.75, 0, kShortest, "11258999068426248", 15},
        // Plain mode 0 is shortest as well.
        {0.3, 0, KIV_DD_SHORTEST, "3", -1},
    });
}

TEST_F(StrToD, SpecialValues) {
    struct Case {
        double value;
        const char *digits;
        int exponent;
        int sign;
    } cases[] = {
        {0.0, "0", 0, 0},
        {-0.0, "0", 0, 1},
        {HUGE_VAL, "Infinity", 9999, 0},
        {-HUGE_VAL, "Infinity", 9999, 1},
        {std::nan(""), "NaN", 9999, 0},
        {-std::nan(""), "NaN", 9999, 1},
    };
    for (const Case &c : cases) {
        // The requested 5 digits and the format must make no difference: special values give their
        // name, or a single 0, with the exponent from the table.
        for (int flags : {kShortest, (int) KIV_DD_E_FORMAT, (int) KIV_DD_F_FORMAT}) {
            Digits d = GetDigits(c.value, 5, flags);
            EXPECT_EQ(d.digits, c.digits) << c.value;
            EXPECT_EQ(d.exponent, c.exponent) << c.value;
            EXPECT_EQ(d.sign, c.sign) << c.value;
        }
    }
}

TEST_F(StrToD, FixedDigitRounding) {
    const int E = KIV_DD_E_FORMAT, F = KIV_DD_F_FORMAT, S = KIV_DD_SHORTEN_FLAG;
    // The value is rounded from its exact binary expansion, not from its short decimal form. 0.125
    // is exact, so two digits are a true tie and give 12, while 0.005 is slightly above its
    // decimal form and rounds up. In F format 1250 with -2 is 12.5 hundreds, a tie that gives 12;
    // a result that rounds to nothing is "0" with exponent 0. The shorten flag lets 0.3 stop at
    // "3" although 17 digits were requested.
    CheckDigitCases({
        // Significant digits; exact decimal ties go to the even digit.
        {0.125, 2, E, "12", -1},
        {0.375, 2, E, "38", -1},
        {2.5, 1, E, "2", 0},
        {3.5, 1, E, "4", 0},
        {-8.5, 1, E, "8", 0},
        {9.5, 1, E, "1", 1},                        // carry out of the first digit
        {0.5, 1, E, "5", -1},
        {1.0 / 3.0, 5, E, "33333", -1},
        {0.1, 17, E, "10000000000000001", -1},
        {0.1, 16, E, "1", -1},                      // trailing zeros removed
        {1e23, 17, E, "99999999999999992", 22},
        {5e-324, 3, E, "494", -324},
        {DBL_MAX, 1, E, "2", 308},
        {99.95, 3, E, "1", 2},                      // 99.9500000000000028...
        {0.3, 0, E, "3", -1},                       // at least one digit
        // Digits after the point.
        {0.125, 2, F, "12", -1},
        {0.375, 2, F, "38", -1},
        {1234.5678, 2, F, "123457", 3},
        {0.0001, 2, F, "0", 0},
        {0.005, 2, F, "1", -2},                     // 0.005000000000000000104...
        {2.5, 0, F, "2", 0},
        {0.5, 0, F, "0", 0},
        {1.5, 0, F, "2", 0},
        {1250.0, -2, F, "12", 3},
        {1350.0, -2, F, "14", 3},
        {950.0, -3, F, "1", 3},
        {500.0, -3, F, "0", 0},
        {499.0, -3, F, "0", 0},
        {1e300, -400, F, "0", 0},
        // A shorter string when it is enough.
        {0.3, 17, E | S, "3", -1},
        {2.0 / 3.0, 5, E | S, "66667", -1},
        {0.3, 5, F | S, "3", -1},
        {123.456, 2, F | S, "12346", 2},
    });
}

// The library-backed generator against the exact big-integer one, and
// every shortest string read back, over random bit patterns.
TEST_F(StrToD, RandomShortestRoundTrip) {
    std::mt19937_64 rng(2024);
    char buf[64];
    for (int i = 0; i < 200000; ++i) {
        double v = RandomFinite(rng);
        Digits d = GetDigits(v, 0, kShortest);
        // The digits must lead back to the same bits, including the sign of zero.
        ASSERT_EQ(Bits(ReadBack(d)), Bits(v)) << v;
        auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
        // Only the length is compared with the standard library: "1.5e+300" has three characters
        // before the e, minus the point makes two digits. A longer result would not be the
        // shortest one.
        size_t libLength = (size_t) (std::find(buf, res.ptr, 'e') - buf);
        if (libLength > 1) {
            --libLength;                            // the point
        }
        ASSERT_EQ(d.digits.size(), v == 0.0 ? 1 : libLength) << v;
        // The exact generator is run on one value in four.
        if (i % 4 == 0) {
            Digits x = GetDigits(v, 0, kShortest | KIV_DD_NO_QUICK);
            ASSERT_EQ(x.digits, d.digits) << v;
            ASSERT_EQ(x.exponent, d.exponent) << v;
        }
    }
}

TEST_F(StrToD, RandomFixedDigitsAgreeWithExact) {
    std::mt19937_64 rng(77);
    // A failed ASSERT leaves just this lambda, so the loops below go on to the next value.
    auto check = [](double v, int nd, int flags) {
        Digits d = GetDigits(v, nd, flags);
        Digits x = GetDigits(v, nd, flags | KIV_DD_NO_QUICK);
        ASSERT_EQ(x.digits, d.digits) << v << " ndigits " << nd << " flags " << flags;
        ASSERT_EQ(x.exponent, d.exponent) << v << " ndigits " << nd << " flags " << flags;
    };
    for (int i = 0; i < 20000; ++i) {
        double v = RandomFinite(rng);
        check(v, 1 + (int) (rng() % 17), KIV_DD_E_FORMAT);
        if (i % 10 == 0) {
            // Requests 18 to 57 digits, more than a double needs to be identified, so the digits
            // have to come from the exact binary value.
            check(v, 18 + (int) (rng() % 40), KIV_DD_E_FORMAT);
        }
        // Rescales v to a binary exponent between -40 and 39 while keeping its significand.
        // Unscaled values would mostly be huge or round to zero with a fixed number of decimals.
        // Zero has no exponent to rescale and is skipped.
        double w = v == 0.0 ? 0.0 : std::ldexp(v, -std::ilogb(v) + (int) (rng() % 80) - 40);
        if (w != 0.0) {
            check(w, (int) (rng() % 25), KIV_DD_F_FORMAT);
        }
    }
    // Values with short exact expansions put exact ties at many positions.
    for (int i = 0; i < 20000; ++i) {
        // An integer below 2^40 divided by up to 2^11 is exact and has at most 11 decimals, the
        // last one a 5 whenever there is a fraction. Rounding just before that 5 is an exact tie.
        double v = std::ldexp((double) (rng() % (1ULL << 40)), -(int) (rng() % 12));
        for (int nd = 1; nd <= 16; ++nd) {
            check(v, nd, KIV_DD_E_FORMAT);
        }
        check(v, (int) (rng() % 12), KIV_DD_F_FORMAT);
    }
}

TEST_F(StrToD, FormatNaN) {
    // The hex digits in parentheses are the low 52 bits without the top one, the quiet bit; they
    // are left out when nothing remains. For the fourth case c000000000001 minus 8000000000000
    // gives 4000000000001. The last case has the quiet bit clear and still prints its payload.
    struct Case {
        uint64_t bits;
        const char *text;
    } cases[] = {
        {0x7ff8000000000000ULL, "NaN"},
        {0xfff8000000000000ULL, "-NaN"},
        {0x7ff80000000007ffULL, "NaN(7ff)"},
        {0xfffc000000000001ULL, "-NaN(4000000000001)"},
        {0x7ff0000000000001ULL, "NaN(1)"},
    };
    for (const Case &c : cases) {
        char buf[KIV_DOUBLE_SPACE];
        int n = KivFormatNaN(std::bit_cast<double>(c.bits), buf);
        EXPECT_STREQ(buf, c.text);
        // The returned length does not count the terminator.
        EXPECT_EQ(n, (int) std::strlen(c.text));
    }
}

} // namespace
