// Benchmarks of number conversion.
//
// Doubles: decimal text to double through the parser's conversion entry
// (MakeLowPrecisionDouble) against std::from_chars, and shortest digit
// generation (KivDoubleDigits) against std::to_chars, on the same inputs.

#include "kivInt.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ===========================================================================
// Doubles: parsing and shortest printing
// ===========================================================================

// What the number parser hands to the conversion: significant digits with
// trailing zeros removed and the exponent of the last digit.
struct ScannedDecimal {
    bool negative;
    // The magnitude is significand * 10^exponent, with the sign held apart: "-3.25" gives 325 and
    // -2.
    uint64_t significand;
    int numSigDigs;
    long exponent;
};

// A minimal scanner of "[-]digits[.digits][e[+-]digits]" with at most 19
// significant digits, standing in for the parser's own scan.
ScannedDecimal ScanDecimal(const char *p, const char *end) {
    ScannedDecimal d{false, 0, 0, 0};
    if (p < end && *p == '-') {
        d.negative = true;
        ++p;
    }
    uint64_t sig = 0;
    const char *start = p;
    // The unsigned cast checks both bounds with one comparison: a character below '0' wraps to a
    // huge number and fails the test.
    while (p < end && (unsigned) (*p - '0') < 10) {
        sig = sig * 10 + (uint64_t) (*p++ - '0');
    }
    int digits = (int) (p - start);
    long e = 0;
    if (p < end && *p == '.') {
        const char *frac = ++p;
        while (p < end && (unsigned) (*p - '0') < 10) {
            sig = sig * 10 + (uint64_t) (*p++ - '0');
        }
        digits += (int) (p - frac);
        // Fraction digits were added to the significand as if there were no point, so the exponent
        // makes up for them: "0.00125" gives 125 and -5.
        e = -(long) (p - frac);
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        // The sign is noted before the next line steps over it. A plus has to be skipped as well,
        // since to_chars writes exponents such as e+20.
        bool neg = p < end && *p == '-';
        p += (p < end && (*p == '-' || *p == '+'));
        long x = 0;
        while (p < end && (unsigned) (*p - '0') < 10) {
            x = x * 10 + (*p++ - '0');
        }
        // Adds to the shift from the fraction: "1.5e+3" has -1 from the point and 3 from the
        // exponent, so 15 with exponent 2.
        e += neg ? -x : x;
    }
    // Moves trailing zeros into the exponent, so 1500 becomes 15 with exponent 2. The test for
    // zero is needed because 0 is divisible by 10 without end.
    while (sig != 0 && sig % 10 == 0) {
        sig /= 10;
        ++e;
        --digits;
    }
    d.significand = sig;
    d.numSigDigs = digits;
    d.exponent = e;
    return d;
}

// Has to stay a power of two: the benchmarks wrap their index with & (kInputs - 1), so 4096 goes
// back to 0.
constexpr size_t kInputs = 4096;

// Parallel arrays: one index gives the same number as a double, as text and as scanned parts, so
// each benchmark picks the form it needs.
struct DoubleInputs {
    std::vector<double> values;
    std::vector<std::string> texts;
    std::vector<ScannedDecimal> scanned;
};

// "shortest": random bit patterns printed as their shortest form (mostly
// 15 to 17 digits, exponents over the whole range).  "short": values such
// as 3.25 or 0.00125 with up to 8 digits and exponents within 10.
const DoubleInputs &Inputs(bool shortValues) {
    // One set per kind, filled on first use and only read afterwards, so the returned reference
    // stays good and the Kiv and std benchmarks see the same numbers.
    static DoubleInputs sets[2];
    DoubleInputs &in = sets[shortValues];
    if (!in.values.empty()) {
        return in;
    }
    // Fixed seeds, different for the two sets, repeat the same inputs from run to run.
    std::mt19937_64 rng(shortValues ? 2 : 1);
    char buf[64];
    while (in.values.size() < kInputs) {
        double v;
        if (shortValues) {
            double digits = (double) (1 + rng() % 99999999);
            // An integer from 1 to 99999999 scaled by a power of ten between -17 and 10.
            v = digits * std::pow(10.0, (double) ((int) (rng() % 21) - 10 - (int) (rng() % 8)));
        } else {
            // Any 64 bits form a double, so this also yields infinities and NaNs; the check below
            // drops those and zero, and the loop draws again until the set is full.
            v = std::bit_cast<double>(rng());
        }
        if (!std::isfinite(v) || v == 0.0) {
            continue;
        }
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        in.values.push_back(v);
        in.texts.emplace_back(buf, res.ptr);
        // Scanned from the same characters that are stored in texts, so the two stay in step.
        in.scanned.push_back(ScanDecimal(buf, res.ptr));
    }
    return in;
}

void BM_StrToD_Kiv_ScanAndConvert(benchmark::State &state) {
    const DoubleInputs &in = Inputs(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &t = in.texts[i++ & (kInputs - 1)];
        // Scanning is timed here, which makes this the counterpart of from_chars, as that reads
        // text too. BM_StrToD_Kiv_ConvertOnly leaves the scan out.
        ScannedDecimal d = ScanDecimal(t.data(), t.data() + t.size());
        double v = MakeLowPrecisionDouble(d.negative, d.significand, d.numSigDigs, d.exponent);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StrToD_Kiv_ConvertOnly(benchmark::State &state) {
    const DoubleInputs &in = Inputs(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        const ScannedDecimal &d = in.scanned[i++ & (kInputs - 1)];
        double v = MakeLowPrecisionDouble(d.negative, d.significand, d.numSigDigs, d.exponent);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StrToD_StdFromChars(benchmark::State &state) {
    const DoubleInputs &in = Inputs(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &t = in.texts[i++ & (kInputs - 1)];
        double v;
        std::from_chars(t.data(), t.data() + t.size(), v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

// Numbers with more than 19 significant digits (the big-integer entry).
void BM_StrToD_Kiv_LongSignificand(benchmark::State &state) {
    mp_int big;
    if (mp_init(&big) != MP_OKAY
        || mp_read_radix(&big, "1234567890123456789012345678901234567890", 10) != MP_OKAY) {
        // Reports the failure and returns before the loop, so no conversion runs on an unset big
        // integer.
        state.SkipWithError("big-integer set-up failed");
        return;
    }
    // The same powers of ten, in the same order, as the texts of the std version below. They
    // spread the results widely: 0 gives about 1.23e39, 100 about 1.23e139 and -300 about
    // 1.23e-261.
    long exponents[] = {-60, -20, 0, 25, 100, -300};
    size_t i = 0;
    for (auto _ : state) {
        // 40 is the number of digits in the text read above and has to change along with it.
        double v = MakeHighPrecisionDouble(0, &big, 40, exponents[i++ % 6]);
        benchmark::DoNotOptimize(v);
    }
    mp_clear(&big);
    state.SetItemsProcessed(state.iterations());
}

void BM_StrToD_StdFromChars_LongSignificand(benchmark::State &state) {
    const char *texts[] = {
        "1234567890123456789012345678901234567890e-60",
        "1234567890123456789012345678901234567890e-20",
        "1234567890123456789012345678901234567890e0",
        "1234567890123456789012345678901234567890e25",
        "1234567890123456789012345678901234567890e100",
        "1234567890123456789012345678901234567890e-300",
    };
    size_t i = 0;
    for (auto _ : state) {
        const char *t = texts[i++ % 6];
        double v;
        // The strlen is timed as well, a small addition to the parse.
        std::from_chars(t, t + std::strlen(t), v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DoubleDigits_Kiv_Shortest(benchmark::State &state) {
    const DoubleInputs &in = Inputs(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        int decpt, sign;
        char *end;
        char *digits = KivDoubleDigits(in.values[i++ & (kInputs - 1)], 0,
                                       KIV_DD_SHORTEST | KIV_DD_SHORTEN_FLAG,
                                       &decpt, &sign, &end);
        // The const form: the read-write one may clobber the pointer.
        const char *const seen = digits;
        benchmark::DoNotOptimize(seen);
        // Each call hands back a buffer that the caller has to free, so the Kiv figures include
        // that release, while the to_chars versions reuse one buffer on the stack.
        Kiv_Free(digits);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DoubleDigits_StdToChars_Shortest(benchmark::State &state) {
    const DoubleInputs &in = Inputs(state.range(0) != 0);
    size_t i = 0;
    char buf[64];
    for (auto _ : state) {
        auto res = std::to_chars(buf, buf + sizeof buf, in.values[i++ & (kInputs - 1)],
                                 std::chars_format::scientific);
        benchmark::DoNotOptimize(res.ptr);
        // res.ptr only marks the end of the text; this makes the compiler assume the buffer is
        // read, so the writes to it can't be dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DoubleDigits_Kiv_17Digits(benchmark::State &state) {
    // Takes the full-range set only, so these two benchmarks are registered without an argument.
    const DoubleInputs &in = Inputs(false);
    size_t i = 0;
    for (auto _ : state) {
        int decpt, sign;
        char *end;
        char *digits = KivDoubleDigits(in.values[i++ & (kInputs - 1)], 17, KIV_DD_E_FORMAT,
                                       &decpt, &sign, &end);
        // The const form: the read-write one may clobber the pointer.
        const char *const seen = digits;
        benchmark::DoNotOptimize(seen);
        Kiv_Free(digits);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DoubleDigits_StdToChars_17Digits(benchmark::State &state) {
    const DoubleInputs &in = Inputs(false);
    size_t i = 0;
    char buf[64];
    for (auto _ : state) {
        auto res = std::to_chars(buf, buf + sizeof buf, in.values[i++ & (kInputs - 1)],
                                 std::chars_format::scientific, 16);
        benchmark::DoNotOptimize(res.ptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Argument: 0 for the "shortest" input set, 1 for the "short" one.
BENCHMARK(BM_StrToD_Kiv_ScanAndConvert)->Arg(0)->Arg(1);
BENCHMARK(BM_StrToD_Kiv_ConvertOnly)->Arg(0)->Arg(1);
BENCHMARK(BM_StrToD_StdFromChars)->Arg(0)->Arg(1);
BENCHMARK(BM_StrToD_Kiv_LongSignificand);
BENCHMARK(BM_StrToD_StdFromChars_LongSignificand);
BENCHMARK(BM_DoubleDigits_Kiv_Shortest)->Arg(0)->Arg(1);
BENCHMARK(BM_DoubleDigits_StdToChars_Shortest)->Arg(0)->Arg(1);
BENCHMARK(BM_DoubleDigits_Kiv_17Digits);
BENCHMARK(BM_DoubleDigits_StdToChars_17Digits);

} // namespace
