// Unit tests of the scalar types: the number grammar with every flag, the
// conversions to integers, doubles, big integers and booleans with their
// messages, normalisation of big integers, and the printing of doubles.

#include "kivInt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Checks the parsing, conversion and printing of scalar values against expected results, mostly
// tables of text, flags and outcome that a loop runs row by row. Small helpers turn values, error
// codes, big integers and doubles into strings or bit patterns that can be compared exactly. A
// holder struct keeps one reference per value, and a fixture gives each test a fresh interpreter.
// The print precision is set without an interpreter, so it outlives one; the fixture puts it back
// after each test. Big integers follow ownership rules: the tests clear the copies they are
// handed, but not the numbers they give away.
std::string Str(Kiv_Obj *objPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

// Reads the code straight from the internal interpreter record. A null code becomes an empty
// string, so a missing code shows up as a failed comparison and not as a crash.
std::string ErrorCodeOf(Kiv_Interp *interp) {
    Kiv_Obj *code = KivInterp(interp)->errorCode;
    return code == nullptr ? std::string() : Str(code);
}

// The size from libtommath leaves room for the sign and the closing zero byte, so the buffer is
// filled first and then cut at that zero byte. Without the cut, the string would carry extra zero
// bytes and never equal a literal. The caller keeps ownership of the number.
std::string Decimal(const mp_int *big) {
    int size;
    EXPECT_EQ(mp_radix_size(big, 10, &size), MP_OKAY);
    std::string text(static_cast<size_t>(size), '\0');
    EXPECT_EQ(mp_to_radix(big, text.data(), text.size(), nullptr, 10), MP_OKAY);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal, and lets a NaN match
// itself, which == never does. NaN payloads are compared this way too.
uint64_t Bits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    return bits;
}

// Builds doubles that have no literal, such as a NaN with a chosen sign and payload:
// 0x7FF80000000007FF is the quiet NaN with payload 7ff.
double FromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

// Holds one reference to a value for the scope of a test.
struct Value {
    explicit Value(Kiv_Obj *objPtr) : obj(objPtr) { Kiv_IncrRefCount(obj); }
    // The length is passed explicitly, so the value does not depend on a terminating zero byte.
    explicit Value(const std::string &text)
        : Value(Kiv_NewStringObj(text.data(), static_cast<int>(text.size()))) {}
    ~Value() { Kiv_DecrRefCount(obj); }
    // A copy would hold the same pointer without a reference of its own, and both destructors
    // would then drop the single reference taken.
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    Kiv_Obj *obj;
};

class NumberTest : public ::testing::Test {
protected:
    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override {
        // The setter takes no interpreter, so deleting the interpreter would not undo a test's
        // precision. Left in place, it would change the text of doubles in later tests of the same
        // process.
        KivSetPrecision(0);
        Kiv_DeleteInterp(interp);
    }
    std::string Result() { return Str(Kiv_GetObjResult(interp)); }
    Kiv_Interp *interp = nullptr;
};

// ---------------------------------------------------------------------
// The grammar
// ---------------------------------------------------------------------

enum class Kind { Int, Big, Double, Error };

// One row of the grammar table. Only the field that belongs to the kind is read; the rest keep
// their defaults. For an error row a null message means that only the failure and its error code
// are checked, not the wording.
struct NumCase {
    const char *text;
    int flags;
    Kind kind;
    long long wide = 0;       // Int
    double dbl = 0.0;         // Double (compared bit for bit)
    const char *big = nullptr;  // Big: decimal text; Error: the message
};

NumCase I(const char *text, long long value, int flags = 0) {
    return {text, flags, Kind::Int, value};
}
NumCase D(const char *text, double value, int flags = 0) {
    return {text, flags, Kind::Double, 0, value};
}
NumCase B(const char *text, const char *decimal, int flags = 0) {
    return {text, flags, Kind::Big, 0, 0.0, decimal};
}
NumCase E(const char *text, int flags = 0, const char *message = nullptr) {
    return {text, flags, Kind::Error, 0, 0.0, message};
}

// A leading zero has no octal meaning here: "017" is 17 and "08" is 8, while the prefix in "0x1"
// is refused.
constexpr int DEC = KIV_PARSE_DECIMAL_ONLY;
// Digits are octal without any prefix, so "17" is 15, and "0o17" is refused because the prefix
// itself is not accepted.
constexpr int OCT = KIV_PARSE_OCTAL_ONLY;
constexpr int HEX = KIV_PARSE_HEXADECIMAL_ONLY;
// Refuses fractions, exponents, infinities and NaNs. Prefixes and legacy octal still work, so
// "017" stays 15.
constexpr int INT = KIV_PARSE_INTEGER_ONLY;
// Turns off the "0b" and "0o" prefixes but keeps "0x" and the plain leading zero: "0o7" fails,
// "017" is 15 and "0x1f" is 31.
constexpr int SCAN = KIV_PARSE_SCAN_PREFIXES;
// Refuses white space on either side. With an end pointer, trailing space is left unread: "12  x"
// consumes 2 bytes and not 4.
constexpr int NOWS = KIV_PARSE_NO_WHITESPACE;
constexpr int BIN = KIV_PARSE_BINARY_ONLY;

const double inf = std::numeric_limits<double>::infinity();

// Many rows sit on a boundary. 0x8000000000000000 is 2^63, one above INT64_MAX, so it is big,
// while the same digits with a minus sign are exactly INT64_MIN and stay an integer.
// 9007199254740993.0 is 2^53 + 1, halfway between two doubles, and rounds to the even neighbour
// ending in 992. Thirteen hex digits fill the 52 bits a NaN payload may have; fourteen are
// refused.
const std::vector<NumCase> &GrammarCases() {
    static const std::vector<NumCase> cases = {
        // Not numbers at all.
        E("0x", 0, "expected number but got \"0x\""), E("1e"), E("1e+"), E("+"), E("-"),
        E("", 0, "expected number but got \"\""), E(" "), E("."), E(".e5"), E("abc"),
        E("- 1"), E("1 2"), E("++1"), E("0b"), E("0o"), E("0b2"), E("0o8"), E("1.5.5"),
        E("12abc"), E("inf x"),
        // Integers and white space.
        I("0", 0), I("-0", 0), I("+7", 7), I(" 12 ", 12), I("\t12\n", 12), I("0x1F", 31),
        I("0X1f", 31), I("-0x10", -16), I("0o17", 15), I("0O17", 15), I("017", 15),
        I("0b101", 5), I("+0B11", 3), I("00000000000000000000000000001", 1),
        I("0x0000000000000000000000000000ff", 255),
        // Legacy octal with 8 or 9: a number only with a fraction or exponent.
        E("08", 0, "expected number but got \"08\" (looks like invalid octal number)"),
        E("09x", 0, "expected number but got \"09x\" (looks like invalid octal number)"),
        E("0o9", 0, "expected number but got \"0o9\""),
        D("08.5", 8.5), D("09.5", 9.5), D("08e1", 80.0), D("017.5", 17.5), D("08.", 8.0),
        D("0e5", 0.0), D("0.", 0.0),
        // Doubles.
        D("1.", 1.0), D(".5", 0.5), D("-.5", -0.5), D("1.5e3", 1500.0), D("1E-2", 0.01),
        D("1.e5", 1e5), D("2e+2", 200.0), D(" 1.25 ", 1.25), D("-0.0", -0.0),
        D("0e400", 0.0), D("0.0e-999", 0.0), D("-0e400", -0.0), D("000.000e10", 0.0),
        D("1e309", inf), D("-1e309", -inf), D("1e-400", 0.0), D("-1e-400", -0.0),
        D("1e99999999999999999999999999", inf), D("1e-99999999999999999999999999", 0.0),
        D("0.000000000000000000000000000000000000000000001e99999999999999999999", inf),
        D("1000000000000000000000000000000e-99999999999999999999", 0.0),
        D("0.1", 0.1), D("123456789012345.0", 123456789012345.0), D("1e22", 1e22),
        D("1.5e-21", 1.5e-21), D("9007199254740993.0", 9007199254740992.0),
        D("4.9e-324", 4.9e-324), D("1.7976931348623157e308", 1.7976931348623157e308),
        D("100000000000000000000000000000.5", 1e29),
        // Infinities and NaNs.
        D("Inf", inf), D("inf", inf), D("-infinity", -inf), D("INFINITY", inf),
        E("infin"), E("infinityy"), E("in"),
        D("NaN", FromBits(0x7FF8000000000000ULL)), D("-nan", FromBits(0xFFF8000000000000ULL)),
        D("NaN(7ff)", FromBits(0x7FF80000000007FFULL)),
        D("nan( 7 f )", FromBits(0x7FF800000000007FULL)),
        D("nan(fffffffffffff)", FromBits(0x7FFFFFFFFFFFFFFFULL)),  // 52 bits, low 51 kept
        E("nan()"), E("nan(7ff"), E("nan(12345678901234)"), E("nan(x)"),
        // Range of the 64-bit integer type.
        I("9223372036854775807", INT64_MAX), B("9223372036854775808", "9223372036854775808"),
        I("-9223372036854775808", INT64_MIN), B("-9223372036854775809", "-9223372036854775809"),
        B("18446744073709551616", "18446744073709551616"),
        I("0x7fffffffffffffff", INT64_MAX), B("0x8000000000000000", "9223372036854775808"),
        I("-0x8000000000000000", INT64_MIN), B("0xffffffffffffffff", "18446744073709551615"),
        B("0x10000000000000000", "18446744073709551616"),
        B("1000000000000000000000000000000", "1000000000000000000000000000000"),
        B("-100000000000000000000000000000000000000000000000000000000000001",
          "-100000000000000000000000000000000000000000000000000000000000001"),
        B("0b1" "0000000000000000000000000000000000000000000000000000000000000000",
          "18446744073709551616"),
        B("0o2000000000000000000000", "18446744073709551616"),
        B("123456789012345678901234567890123456789", "123456789012345678901234567890123456789"),
        // Flags.
        I("017", 15, INT), E("1.5", INT), E("1e5", INT), E("inf", INT), E("nan", INT),
        E("08", INT, "expected number but got \"08\""), E(".5", INT),
        I("017", 17, DEC), I("08", 8, DEC), E("0x1", DEC), D("017.5", 17.5, DEC),
        I("17", 15, OCT), E("8", OCT), E("0o17", OCT), I("-17", -15, OCT), E("1.5", OCT),
        I("ff", 255, HEX), I("-FF", -255, HEX), E("0x1f", HEX), E("inf", HEX),
        B("ffffffffffffffffff", "4722366482869645213695", HEX),
        I("101", 5, BIN), E("2", BIN), E("0b1", BIN),
        E("0b1", SCAN), E("0o7", SCAN), I("017", 15, SCAN), I("0x1f", 31, SCAN),
        E(" 1", NOWS), E("1 ", NOWS), I("1", 1, NOWS),
        I(" 0x1F ", 31, INT | SCAN), E("08", INT | SCAN),
    };
    return cases;
}

TEST_F(NumberTest, Grammar) {
    for (const NumCase &c : GrammarCases()) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\" flags " << c.flags);
        Value v{std::string(c.text)};
        // Clears what the previous row left behind, so an old message cannot satisfy this row.
        Kiv_ResetResult(interp);
        // With a null text pointer the parser reads the value's own string and, on success, stores
        // the number in that value. The call after it passes the same text directly and must give
        // the same return code.
        int code = KivParseNumber(interp, v.obj, "number", nullptr, -1, nullptr, c.flags);
        // The same answer without an interpreter and without a value.
        EXPECT_EQ(KivParseNumber(nullptr, nullptr, nullptr, c.text, -1, nullptr, c.flags), code);
        if (c.kind == Kind::Error) {
            EXPECT_EQ(code, KIV_ERROR);
            // A failed parse must leave the value as it was: still without a type and with its
            // string unchanged.
            EXPECT_EQ(v.obj->objType, nullptr);
            EXPECT_EQ(Str(v.obj), c.text);
            if (c.big != nullptr) {
                EXPECT_EQ(Result(), c.big);
            }
            EXPECT_EQ(ErrorCodeOf(interp), "KIV VALUE NUMBER");
            continue;
        }
        // Stops the test here on failure, because the checks below read the internal
        // representation that only a successful parse fills in.
        ASSERT_EQ(code, KIV_OK) << Result();
        EXPECT_EQ(Str(v.obj), c.text);  // the string form stays
        switch (c.kind) {
        case Kind::Int:
            ASSERT_EQ(v.obj->objType, &kivIntType);
            EXPECT_EQ(v.obj->intRep.wideValue, c.wide);
            break;
        case Kind::Double:
            ASSERT_EQ(v.obj->objType, &kivDoubleType);
            // The comparison is by bits, so "-0e400" must give -0.0 and "-nan" must keep its sign
            // bit.
            EXPECT_EQ(Bits(v.obj->intRep.doubleValue), Bits(c.dbl))
                    << v.obj->intRep.doubleValue << " vs " << c.dbl;
            break;
        case Kind::Big: {
            ASSERT_EQ(v.obj->objType, &kivBignumType);
            mp_int big;
            // This hands out a separate copy of the digits, which the test has to clear itself;
            // the value keeps its own.
            ASSERT_EQ(Kiv_GetBignumFromObj(interp, v.obj, &big), KIV_OK);
            EXPECT_EQ(Decimal(&big), c.big);
            mp_clear(&big);
            break;
        }
        case Kind::Error:
            break;
        }
    }
}

// With an end pointer the parser stops at the end of the number (after
// trailing white space) and leaves the rest to the caller.
TEST_F(NumberTest, EndPointerAndByteRanges) {
    struct EndCase {
        const char *text;
        int flags;
        int code;
        int consumed;
    };
    // When a longer reading breaks off, the parser falls back to the last complete number. In
    // "1.5e+" no digit follows the exponent sign, so only "1.5" counts and 3 bytes are consumed.
    // "08" stops after the zero, "infin" after "inf" and "nan(7ff" after "nan".
    const EndCase cases[] = {
        {"12abc", 0, KIV_OK, 2},     {"12  x", 0, KIV_OK, 4},     {"12  x", NOWS, KIV_OK, 2},
        {"1e", 0, KIV_OK, 1},        {"1e+", 0, KIV_OK, 1},       {"1.5e+", 0, KIV_OK, 3},
        {"08", 0, KIV_OK, 1},        {"0b1", SCAN, KIV_OK, 1},    {"infin", 0, KIV_OK, 3},
        {"nan(7ff", 0, KIV_OK, 3},   {"0x", 0, KIV_OK, 1},        {"1.5", INT, KIV_OK, 1},
        {"abc", 0, KIV_ERROR, 0},    {"", 0, KIV_ERROR, 0},       {"  ", 0, KIV_ERROR, 0},
        {"-", 0, KIV_ERROR, 0},      {" 7 ", 0, KIV_OK, 3},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\" flags " << c.flags);
        const char *end = nullptr;
        EXPECT_EQ(KivParseNumber(nullptr, nullptr, nullptr, c.text, -1, &end, c.flags), c.code);
        // This subtraction is also done for the failing rows, so the parser has to set the end
        // pointer on an error as well, back to the start of the text. That is why "  " consumes 0
        // bytes even though white space may be skipped.
        EXPECT_EQ(end - c.text, c.consumed);
    }

    // A byte range is parsed exactly: nothing beyond it is looked at.
    Value v{std::string("")};
    // Text and value are both given: the text is what gets parsed, and the value only receives the
    // result. The length 3 limits "123456" to 123.
    EXPECT_EQ(KivParseNumber(nullptr, v.obj, nullptr, "123456", 3, nullptr, 0), KIV_OK);
    EXPECT_EQ(v.obj->objType, &kivIntType);
    EXPECT_EQ(v.obj->intRep.wideValue, 123);
    // A zero byte inside the range is an ordinary, non-numeric byte.
    EXPECT_EQ(KivParseNumber(nullptr, nullptr, nullptr, "1\0", 2, nullptr, 0), KIV_ERROR);
    // A length of 0 means an empty range, unlike -1, which reads up to the terminator; the digit
    // in the buffer must not be seen.
    EXPECT_EQ(KivParseNumber(nullptr, nullptr, nullptr, "1x", 0, nullptr, 0), KIV_ERROR);
    // An exactly sized heap buffer, no terminator.
    std::unique_ptr<char[]> exact(new char[4]);
    // All four bytes belong to the number, so a parser that looks for a terminator would read
    // outside the allocation, which a memory checker can report.
    std::memcpy(exact.get(), "0x1f", 4);
    // The value still holds the integer 123 from above, so this also checks that a new parse
    // replaces an earlier number.
    EXPECT_EQ(KivParseNumber(nullptr, v.obj, nullptr, exact.get(), 4, nullptr, 0), KIV_OK);
    EXPECT_EQ(v.obj->intRep.wideValue, 31);
}

TEST_F(NumberTest, MessageCutsLongTextAtACharacterBoundary) {
    std::string longText(60, 'a');
    EXPECT_EQ(KivParseNumber(interp, nullptr, "integer", longText.c_str(), -1, nullptr, 0),
            KIV_ERROR);
    // Ten of the sixty characters are dropped, and the closing quote follows directly with no mark
    // for the cut.
    EXPECT_EQ(Result(), "expected integer but got \"" + std::string(50, 'a') + "\"");

    // A two-byte character at bytes 49 and 50 does not fit in 50 bytes.
    std::string utf = std::string(49, 'b') + "\xC3\xA9" + "ccc";
    // Cutting at 50 bytes would keep only the first half of the two-byte character, so the cut
    // moves back to 49 and the message remains valid UTF-8.
    EXPECT_EQ(KivParseNumber(interp, nullptr, "number", utf.c_str(), -1, nullptr, 0), KIV_ERROR);
    EXPECT_EQ(Result(), "expected number but got \"" + std::string(49, 'b') + "\"");

    // The invalid-octal suffix follows the cut text.
    std::string octal = "0" + std::string(59, '9');
    EXPECT_EQ(KivParseNumber(interp, nullptr, "number", octal.c_str(), -1, nullptr, 0), KIV_ERROR);
    EXPECT_EQ(Result(), "expected number but got \"" + octal.substr(0, 50)
                    + "\" (looks like invalid octal number)");
}

TEST_F(NumberTest, BadOctalSuffix) {
    struct OctalCase {
        const char *text;
        int looksOctal;
    };
    // The check looks at the shape of the text, not at whether the digits are valid: "007" counts
    // although it is proper octal. It needs a zero followed by at least one more digit, with
    // optional sign, "o" and outer white space. Anything else after the digits, as in "08x", rules
    // it out.
    const OctalCase cases[] = {
        {"08", 1}, {" -0o19 ", 1}, {"+0999", 1}, {"007", 1}, {"0", 0}, {"0o", 0},
        {"08x", 0}, {"8", 0}, {"0x8", 0}, {"0 8", 0}, {"", 0},
    };
    for (const OctalCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(KivBadOctalSuffix(c.text),
                c.looksOctal ? " (looks like invalid octal number)" : "");
    }
}

// ---------------------------------------------------------------------
// Integer conversions
// ---------------------------------------------------------------------

TEST_F(NumberTest, GetIntAcceptsBothSignedAndUnsigned32BitReadings) {
    struct IntCase {
        const char *text;
        int code;
        int value;
    };
    // Magnitudes up to 2^32 - 1 are accepted, and the low 32 bits are then read as signed.
    // 4294967295 has all 32 bits set and gives -1; -4294967295 leaves only the lowest bit set and
    // gives 1. 2^32 needs a 33rd bit and fails with either sign.
    const IntCase cases[] = {
        {"4294967295", KIV_OK, -1},          {"-4294967295", KIV_OK, 1},
        {"2147483648", KIV_OK, INT32_MIN},   {"-2147483648", KIV_OK, INT32_MIN},
        {"0xffffffff", KIV_OK, -1},          {"12", KIV_OK, 12},
        {"4294967296", KIV_ERROR, 0},        {"-4294967296", KIV_ERROR, 0},
        {"99999999999999999999", KIV_ERROR, 0},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        Value v{std::string(c.text)};
        // No row expects 12345, so a call that reports success without storing a result is
        // noticed.
        int value = 12345;
        EXPECT_EQ(Kiv_GetIntFromObj(interp, v.obj, &value), c.code);
        if (c.code == KIV_OK) {
            EXPECT_EQ(value, c.value);
        }
    }
    Value v{std::string("4294967296")};
    int value;
    ASSERT_EQ(Kiv_GetIntFromObj(interp, v.obj, &value), KIV_ERROR);
    EXPECT_EQ(Result(), "integer value too large to represent as non-long integer");
    // The message is the third element of a list and contains spaces, hence the braces around it.
    EXPECT_EQ(ErrorCodeOf(interp),
            "ARITH IOVERFLOW {integer value too large to represent as non-long integer}");
}

TEST_F(NumberTest, GetWideInt) {
    Kiv_WideInt w;
    {
        // A bignum whose magnitude fits 64 bits reads as two's complement.
        Value v{std::string("18446744073709551615")};
        // 18446744073709551615 is 2^64 - 1, all 64 bits set, which reads as -1. Its negative,
        // taken modulo 2^64, is 1.
        ASSERT_EQ(Kiv_GetWideIntFromObj(interp, v.obj, &w), KIV_OK);
        EXPECT_EQ(w, -1);
        // Reading the wide value must not convert the number: it stays a big integer and keeps its
        // full magnitude.
        EXPECT_EQ(v.obj->objType, &kivBignumType);
        Value n{std::string("-18446744073709551615")};
        ASSERT_EQ(Kiv_GetWideIntFromObj(interp, n.obj, &w), KIV_OK);
        EXPECT_EQ(w, 1);
    }
    {
        Value v{std::string("18446744073709551616")};
        // 2^64 is the first magnitude that needs 65 bits, so it fails where the value one below it
        // passed.
        EXPECT_EQ(Kiv_GetWideIntFromObj(interp, v.obj, &w), KIV_ERROR);
        EXPECT_EQ(Result(), "integer value too large to represent");
        EXPECT_EQ(ErrorCodeOf(interp), "ARITH IOVERFLOW {integer value too large to represent}");
    }
    {
        Value v{Kiv_NewDoubleObj(2.0)};
        // A double is refused even when it has no fraction. The error code ends in INTEGER here,
        // while the text "1.5" further down ends in NUMBER, the code that failed parses leave.
        EXPECT_EQ(Kiv_GetWideIntFromObj(interp, v.obj, &w), KIV_ERROR);
        EXPECT_EQ(Result(), "expected integer but got \"2.0\"");
        EXPECT_EQ(ErrorCodeOf(interp), "KIV VALUE INTEGER");
    }
    {
        Value v{std::string("1.5")};
        EXPECT_EQ(Kiv_GetWideIntFromObj(interp, v.obj, &w), KIV_ERROR);
        EXPECT_EQ(Result(), "expected integer but got \"1.5\"");
        EXPECT_EQ(ErrorCodeOf(interp), "KIV VALUE NUMBER");
    }
    {
        Value v{std::string(" -0x7fffffffffffffff ")};
        ASSERT_EQ(Kiv_GetWideIntFromObj(nullptr, v.obj, &w), KIV_OK);
        EXPECT_EQ(w, -INT64_MAX);
        long l;
        ASSERT_EQ(Kiv_GetLongFromObj(nullptr, v.obj, &l), KIV_OK);
        EXPECT_EQ(l, -INT64_MAX);
    }
}

TEST_F(NumberTest, IntegersHaveNoStringUntilAsked) {
    struct Case {
        Kiv_WideInt value;
        const char *text;
    };
    // INT64_MIN is the hard row: its magnitude does not fit in a signed 64-bit integer, so
    // formatting cannot simply negate the value first.
    const Case cases[] = {
        {0, "0"}, {-1, "-1"}, {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"}, {1000000, "1000000"},
    };
    for (const Case &c : cases) {
        Value v{Kiv_NewWideIntObj(c.value)};
        // This has to come before the string is asked for, because that request creates and stores
        // the text.
        EXPECT_EQ(v.obj->bytes, nullptr);
        EXPECT_EQ(Str(v.obj), c.text);
        char buffer[32];
        // The returned length leaves out the terminating zero byte, although one is written, as
        // the string comparison below needs it.
        EXPECT_EQ(KivFormatInt(buffer, c.value), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buffer, c.text);
    }
    Value i{Kiv_NewIntObj(-5)};
    EXPECT_EQ(i.obj->intRep.wideValue, -5);
    Value l{Kiv_NewLongObj(-6)};
    EXPECT_EQ(l.obj->intRep.wideValue, -6);
}

TEST_F(NumberTest, TextConversions) {
    int i = 0;
    EXPECT_EQ(Kiv_GetInt(interp, " 0x10 ", &i), KIV_OK);
    EXPECT_EQ(i, 16);
    EXPECT_EQ(Kiv_GetInt(interp, "08", &i), KIV_ERROR);
    // The integer conversion gives no hint about invalid octal, unlike the plain number parse of
    // the same text.
    EXPECT_EQ(Result(), "expected integer but got \"08\"");
    // A big integer built for the temporary is released again.
    EXPECT_EQ(Kiv_GetInt(interp, "123456789012345678901234567890", &i), KIV_ERROR);
    EXPECT_EQ(Result(), "integer value too large to represent");

    double d = 0;
    EXPECT_EQ(Kiv_GetDouble(interp, "2.5e1", &d), KIV_OK);
    EXPECT_EQ(d, 25.0);
    // Overflow is not an error for doubles: an exponent that is too large yields infinity and a
    // success code.
    EXPECT_EQ(Kiv_GetDouble(interp, "1e400000", &d), KIV_OK);
    EXPECT_EQ(d, inf);
    // The text parses as a number, but the conversion to a double refuses NaN with a message and
    // error code of its own.
    EXPECT_EQ(Kiv_GetDouble(interp, "nan", &d), KIV_ERROR);
    EXPECT_EQ(Result(), "floating point value is Not a Number");
    EXPECT_EQ(ErrorCodeOf(interp), "KIV VALUE DOUBLE NAN");
    EXPECT_EQ(Kiv_GetDouble(interp, "x1", &d), KIV_ERROR);
    EXPECT_EQ(Result(), "expected floating-point number but got \"x1\"");

    // Only the boolean words: numbers other than 0 and 1 are refused.
    int b = -1;
    EXPECT_EQ(Kiv_GetBoolean(interp, "Yes", &b), KIV_OK);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(Kiv_GetBoolean(interp, "0", &b), KIV_OK);
    EXPECT_EQ(b, 0);
    // Stricter than the conversion from a value, which accepts any number and reads "2" as true.
    EXPECT_EQ(Kiv_GetBoolean(interp, "2", &b), KIV_ERROR);
    EXPECT_EQ(Result(), "expected boolean value but got \"2\"");
    EXPECT_EQ(ErrorCodeOf(interp), "KIV VALUE BOOLEAN");
}

TEST_F(NumberTest, GetDouble) {
    double d;
    Value i{Kiv_NewWideIntObj(INT64_MAX)};
    ASSERT_EQ(Kiv_GetDoubleFromObj(interp, i.obj, &d), KIV_OK);
    // INT64_MAX is 2^63 - 1, which has more significant bits than a double can hold, so it rounds
    // up to 2^63.
    EXPECT_EQ(d, 9223372036854775808.0);
    Value big{std::string("100000000000000000000000")};
    ASSERT_EQ(Kiv_GetDoubleFromObj(interp, big.obj, &d), KIV_OK);
    EXPECT_EQ(d, 1e23);
    EXPECT_EQ(big.obj->objType, &kivBignumType);
    Value nan{Kiv_NewDoubleObj(std::nan(""))};
    // A NaN can be stored in a value without complaint; the refusal comes only when it is read as
    // a double.
    EXPECT_EQ(Kiv_GetDoubleFromObj(interp, nan.obj, &d), KIV_ERROR);
    EXPECT_EQ(Result(), "floating point value is Not a Number");
}

TEST_F(NumberTest, GetNumberClassifies) {
    struct Case {
        const char *text;
        int type;
    };
    // An infinity is classed as an ordinary double, while NaN has a class of its own, so callers
    // can tell it apart without testing the number.
    const Case cases[] = {
        {"12", KIV_NUMBER_INT}, {"1.5", KIV_NUMBER_DOUBLE}, {"-nan", KIV_NUMBER_NAN},
        {"99999999999999999999", KIV_NUMBER_BIG}, {"inf", KIV_NUMBER_DOUBLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Value v{std::string(c.text)};
        Kiv_ClientData data = nullptr;
        int type = 0;
        ASSERT_EQ(KivGetNumberFromObj(interp, v.obj, &data, &type), KIV_OK);
        EXPECT_EQ(type, c.type);
        if (type == KIV_NUMBER_BIG) {
            // What the pointer refers to depends on the type: an mp_int for a big integer, a wide
            // integer for an integer. The number is only borrowed, so the test does not clear it.
            EXPECT_EQ(Decimal(static_cast<mp_int *>(data)), c.text);
        } else if (type == KIV_NUMBER_INT) {
            // The 12 is fixed because the table has a single integer row; another one would need
            // its own expected value.
            EXPECT_EQ(*static_cast<Kiv_WideInt *>(data), 12);
        }
    }
    Value bad{std::string("1,5")};
    Kiv_ClientData data;
    int type;
    EXPECT_EQ(KivGetNumberFromObj(interp, bad.obj, &data, &type), KIV_ERROR);
    EXPECT_EQ(Result(), "expected number but got \"1,5\"");
}

// ---------------------------------------------------------------------
// Big integers
// ---------------------------------------------------------------------

mp_int PowerOfTwo(int bits, bool negative, int add = 0) {
    // Computes 2^bits + add and negates that sum at the end, so add changes the magnitude. With 63
    // bits, negative and add 1, the result is -(2^63 + 1) = -9223372036854775809.
    mp_int big;
    EXPECT_EQ(mp_init_u64(&big, 1), MP_OKAY);
    EXPECT_EQ(mp_mul_2d(&big, bits, &big), MP_OKAY);
    if (add > 0) {
        EXPECT_EQ(mp_add_d(&big, static_cast<mp_digit>(add), &big), MP_OKAY);
    } else if (add < 0) {
        // The single-digit functions of libtommath take an unsigned digit, so a negative add
        // becomes a subtraction of its magnitude.
        EXPECT_EQ(mp_sub_d(&big, static_cast<mp_digit>(-add), &big), MP_OKAY);
    }
    if (negative) {
        EXPECT_EQ(mp_neg(&big, &big), MP_OKAY);
    }
    // Returning the struct passes on the pointer to the digits without copying them, so the caller
    // now owns them and must clear them or give them away.
    return big;
}

TEST_F(NumberTest, BignumsNormaliseToIntInTheSigned64BitRange) {
    struct Case {
        int bits;
        bool negative;
        int add;
        bool isInt;
        const char *text;
    };
    // The signed 64-bit range is lopsided, so the rows differ by sign: 2^63 stays big when
    // positive but becomes an integer when negative. The row with 0 bits is 2^0 = 1, negated to
    // -1.
    const Case cases[] = {
        {63, false, -1, true, "9223372036854775807"},
        {63, false, 0, false, "9223372036854775808"},
        {63, true, 0, true, "-9223372036854775808"},
        {63, true, 1, false, "-9223372036854775809"},
        {64, false, -1, false, "18446744073709551615"},
        {64, false, 0, false, "18446744073709551616"},
        {0, true, 0, true, "-1"},
        {120, false, 0, false, "1329227995784915872903807060280344576"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        mp_int big = PowerOfTwo(c.bits, c.negative, c.add);
        Value v{Kiv_NewBignumObj(&big)};
        EXPECT_EQ(big.dp, nullptr);  // ownership taken
        EXPECT_EQ(v.obj->objType, c.isInt ? &kivIntType : &kivBignumType);
        EXPECT_EQ(v.obj->bytes, nullptr);
        EXPECT_EQ(Str(v.obj), c.text);

        // The first number was handed over above and is empty now, so a fresh one is built to
        // check that replacing an existing value normalises in the same way.
        mp_int again = PowerOfTwo(c.bits, c.negative, c.add);
        Value s{std::string("x")};
        Kiv_SetBignumObj(s.obj, &again);
        EXPECT_EQ(Str(s.obj), c.text);
    }
}

TEST_F(NumberTest, BignumCopiesMovesAndLargeValues) {
    // Past 0x7FFF digits the integer lives in a separate record.
    for (int bits : {200, 60 * 0x8000 + 7}) {
        SCOPED_TRACE(bits);
        // With 60-bit digits, 200 bits take four digits, while 60 * 0x8000 + 7 bits take 0x8001,
        // just past the limit of 0x7FFF. Both storage forms thus go through the same checks.
        mp_int big = PowerOfTwo(bits, true, 3);
        mp_int expected;
        // The copy has to be made first, because creating the value takes the digits out of big.
        ASSERT_EQ(mp_init_copy(&expected, &big), MP_OKAY);
        Value v{Kiv_NewBignumObj(&big)};
        ASSERT_EQ(v.obj->objType, &kivBignumType);

        mp_int copy;
        ASSERT_EQ(Kiv_GetBignumFromObj(interp, v.obj, &copy), KIV_OK);
        EXPECT_EQ(mp_cmp(&copy, &expected), MP_EQ);
        EXPECT_EQ(v.obj->objType, &kivBignumType);
        mp_clear(&copy);

        // Duplicates are deep copies and print the same text.
        Value dup{Kiv_DuplicateObj(v.obj)};
        ASSERT_EQ(Kiv_GetBignumFromObj(interp, dup.obj, &copy), KIV_OK);
        EXPECT_EQ(mp_cmp(&copy, &expected), MP_EQ);
        mp_clear(&copy);
        // The larger number would have about 592,000 decimal digits, so its text is not compared.
        if (bits == 200) {
            EXPECT_EQ(Str(dup.obj), Decimal(&expected));
        }

        // A shared value is copied, an unshared one gives its digits away.
        Kiv_IncrRefCount(v.obj);
        // The extra reference makes the value count as shared, so taking must leave its number
        // intact. Dropping that reference afterwards lets the next call move the digits out.
        ASSERT_EQ(Kiv_TakeBignumFromObj(interp, v.obj, &copy), KIV_OK);
        EXPECT_EQ(v.obj->objType, &kivBignumType);
        mp_clear(&copy);
        Kiv_DecrRefCount(v.obj);
        ASSERT_EQ(Kiv_TakeBignumFromObj(interp, v.obj, &copy), KIV_OK);
        EXPECT_EQ(mp_cmp(&copy, &expected), MP_EQ);
        // After its digits are taken, the value has no type and falls back to the empty string, so
        // it is still a valid value for its holder to release.
        EXPECT_EQ(v.obj->objType, nullptr);
        EXPECT_EQ(v.obj->bytes, kivEmptyString);
        mp_clear(&copy);
        mp_clear(&expected);
    }
}

TEST_F(NumberTest, BignumFromOtherTypes) {
    mp_int big;
    Value i{Kiv_NewWideIntObj(INT64_MIN)};
    ASSERT_EQ(Kiv_GetBignumFromObj(interp, i.obj, &big), KIV_OK);
    EXPECT_EQ(Decimal(&big), "-9223372036854775808");
    mp_clear(&big);
    Value text{std::string("0x1")};
    ASSERT_EQ(Kiv_TakeBignumFromObj(interp, text.obj, &big), KIV_OK);
    EXPECT_EQ(Decimal(&big), "1");
    mp_clear(&big);
    Value d{Kiv_NewDoubleObj(0.5)};
    // A failed call hands over no number, so big is not cleared here or after the next failure.
    EXPECT_EQ(Kiv_GetBignumFromObj(interp, d.obj, &big), KIV_ERROR);
    EXPECT_EQ(Result(), "expected integer but got \"0.5\"");
    EXPECT_EQ(ErrorCodeOf(interp), "KIV VALUE INTEGER");
    Value bad{std::string("12x")};
    EXPECT_EQ(Kiv_GetBignumFromObj(interp, bad.obj, &big), KIV_ERROR);
    EXPECT_EQ(Result(), "expected integer but got \"12x\"");
}

TEST_F(NumberTest, BignumStringIsRegenerated) {
    const std::string text = "-123456789012345678901234567890123456789012345678901234567890";
    Value v{text};
    // The string may only be dropped once this parse has stored the number; before that, the text
    // is all the value has and nothing could rebuild it.
    ASSERT_EQ(KivParseNumber(nullptr, v.obj, nullptr, nullptr, -1, nullptr, 0), KIV_OK);
    ASSERT_EQ(v.obj->objType, &kivBignumType);
    Kiv_InvalidateStringRep(v.obj);
    EXPECT_EQ(Str(v.obj), text);
}

// ---------------------------------------------------------------------
// Booleans
// ---------------------------------------------------------------------

TEST_F(NumberTest, Booleans) {
    struct BoolCase {
        const char *text;
        int code;
        int value;
        const Kiv_ObjType *type;
    };
    // Words may be shortened as long as they stay unambiguous: "of" can only be off, but "o" could
    // also be on. Words allow no surrounding space, so " true" fails. "-1e400" overflows to minus
    // infinity, which is not zero and therefore true.
    const BoolCase cases[] = {
        {"yes", KIV_OK, 1, &kivBooleanStringType}, {"Y", KIV_OK, 1, &kivBooleanStringType},
        {"oFf", KIV_OK, 0, &kivBooleanStringType}, {"of", KIV_OK, 0, &kivBooleanStringType},
        {"on", KIV_OK, 1, &kivBooleanStringType},  {"tru", KIV_OK, 1, &kivBooleanStringType},
        {"TRUE", KIV_OK, 1, &kivBooleanStringType}, {"f", KIV_OK, 0, &kivBooleanStringType},
        {"fAlSe", KIV_OK, 0, &kivBooleanStringType}, {"n", KIV_OK, 0, &kivBooleanStringType},
        {"no", KIV_OK, 0, &kivBooleanStringType},
        {"1", KIV_OK, 1, &kivIntType},             {"0", KIV_OK, 0, &kivIntType},
        // Any number is a boolean: zero is false.
        {"2", KIV_OK, 1, &kivIntType},             {"0.0", KIV_OK, 0, &kivDoubleType},
        {"01", KIV_OK, 1, &kivIntType},  // octal 1, not a word
        {"0x0", KIV_OK, 0, &kivIntType},           {"0b10", KIV_OK, 1, &kivIntType},
        {"-1e400", KIV_OK, 1, &kivDoubleType},
        {"99999999999999999999", KIV_OK, 1, &kivBignumType},
        {"o", KIV_ERROR, 0, nullptr},              {"onn", KIV_ERROR, 0, nullptr},
        {"truex", KIV_ERROR, 0, nullptr},          {"yess", KIV_ERROR, 0, nullptr},
        {"", KIV_ERROR, 0, nullptr},               {" true", KIV_ERROR, 0, nullptr},
        {"nope", KIV_ERROR, 0, nullptr},
    };
    for (const BoolCase &c : cases) {
        SCOPED_TRACE(c.text);
        Value v{std::string(c.text)};
        int value = -1;
        ASSERT_EQ(Kiv_GetBooleanFromObj(interp, v.obj, &value), c.code) << Result();
        if (c.code == KIV_OK) {
            EXPECT_EQ(value, c.value);
            // The type shows which route was taken: words get the boolean string type, while
            // numbers, 0 and 1 included, keep their numeric type.
            EXPECT_EQ(v.obj->objType, c.type);
            EXPECT_EQ(Str(v.obj), c.text);
        } else {
            EXPECT_EQ(Result(), std::string("expected boolean value but got \"") + c.text + "\"");
            EXPECT_EQ(ErrorCodeOf(interp), "KIV VALUE NUMBER");
        }
    }
    Value nan{std::string("nan")};
    int value;
    // NaN parses as a number but counts as neither true nor false, so the message is about NaN and
    // not about an expected boolean.
    EXPECT_EQ(Kiv_GetBooleanFromObj(interp, nan.obj, &value), KIV_ERROR);
    EXPECT_EQ(Result(), "floating point value is Not a Number");
}

TEST_F(NumberTest, BooleanConversionOfValuesWithoutString) {
    // Only the integers 0 and 1 qualify when there is no string form.
    Value one{Kiv_NewWideIntObj(1)};
    EXPECT_EQ(Kiv_ConvertToType(interp, one.obj, &kivBooleanType), KIV_OK);
    // Success does not mean a change of type here: the integer 1 already serves as a boolean and
    // stays an integer.
    EXPECT_EQ(one.obj->objType, &kivIntType);
    Value two{Kiv_NewWideIntObj(2)};
    // Converting to the boolean type is stricter than reading a boolean, which would accept 2 as
    // true.
    EXPECT_EQ(Kiv_ConvertToType(interp, two.obj, &kivBooleanType), KIV_ERROR);
    EXPECT_EQ(Result(), "expected boolean value but got \"2\"");
    EXPECT_EQ(ErrorCodeOf(interp), "KIV VALUE BOOLEAN");
    Value dbl{Kiv_NewDoubleObj(1.0)};
    EXPECT_EQ(KivSetBooleanFromAny(interp, dbl.obj), KIV_ERROR);
    Value word{std::string("off")};
    EXPECT_EQ(Kiv_ConvertToType(interp, word.obj, &kivBooleanStringType), KIV_OK);
    EXPECT_EQ(word.obj->objType, &kivBooleanStringType);
    EXPECT_EQ(word.obj->intRep.longValue, 0);

    std::string longWord = std::string(55, 'x') + "\xE2\x82\xAC";
    Value lw{longWord};
    EXPECT_EQ(KivSetBooleanFromAny(interp, lw.obj), KIV_ERROR);
    // The cut at 50 bytes falls inside the run of x, well before the three-byte character that
    // starts at byte 55.
    EXPECT_EQ(Result(), "expected boolean value but got \"" + std::string(50, 'x') + "\"");

    Value nb{Kiv_NewBooleanObj(-3)};
    EXPECT_EQ(nb.obj->objType, &kivIntType);
    // Any nonzero argument is stored as 1, so -3 does not survive as an integer.
    EXPECT_EQ(nb.obj->intRep.wideValue, 1);
}

// ---------------------------------------------------------------------
// Printing doubles
// ---------------------------------------------------------------------

TEST_F(NumberTest, PrintDouble) {
    struct PrintCase {
        int precision;
        double value;
        const char *text;
    };
    // Precision 0 prints the shortest text that reads back as the same double; 1 to 17 give the
    // number of significant digits. The exponent styles differ as well: "1e-5" at precision 0 but
    // "1e-05" otherwise. As a carry example, 96e16 is 9.6e17, which rounds to ten at one digit and
    // so becomes 1e+18. 99950.0 at three digits is a tie between 999 and 1000 hundreds and goes to
    // the even 1000.
    const PrintCase cases[] = {
        {0, 1.0, "1.0"}, {0, 0.1, "0.1"}, {0, 1e16, "10000000000000000.0"},
        {0, 1e17, "1e+17"}, {0, 0.0001, "0.0001"}, {0, 0.00001, "1e-5"}, {0, -0.0, "-0.0"},
        {0, 0.0, "0.0"}, {0, 100.0, "100.0"}, {0, 1.5e300, "1.5e+300"}, {0, -123.456, "-123.456"},
        {0, 5e-324, "5e-324"}, {0, 1.7976931348623157e308, "1.7976931348623157e+308"},
        {0, 123456789012345678.0, "1.2345678901234568e+17"}, {0, 0.000123, "0.000123"},
        {0, 1.0 / 3.0, "0.3333333333333333"}, {0, 2.5e-5, "2.5e-5"},
        {0, inf, "Inf"}, {0, -inf, "-Inf"},
        {0, FromBits(0x7FF8000000000000ULL), "NaN"}, {0, FromBits(0xFFF8000000000000ULL), "-NaN"},
        {0, FromBits(0x7FF80000000007FFULL), "NaN(7ff)"},
        {12, 0.00001, "1e-05"}, {12, 0.1, "0.1"}, {12, 1.0 / 3.0, "0.333333333333"},
        {12, 1e100, "1e+100"}, {12, 123456789012345678.0, "1.23456789012e+17"},
        {12, 1.0, "1.0"}, {12, -2.5e-300, "-2.5e-300"},
        // Few digits: correctly rounded, an exact tie going to the even digit,
        // and the carry of a rounding into a new leading digit.
        {1, 123456.0, "100000.0"}, {1, 2.5, "2.0"}, {1, 3.5, "4.0"}, {1, 9.5, "10.0"},
        {1, 0.5, "0.5"}, {1, 0.00001, "1e-05"}, {1, 1e17, "1e+17"}, {1, 96e16, "1e+18"},
        {2, 0.125, "0.12"}, {3, 99950.0, "100000.0"}, {5, 123.456, "123.46"},
        {16, 0.1, "0.1"}, {16, 1e16, "10000000000000000.0"}, {16, 0.00012345, "0.00012345"},
        {17, 0.1, "0.10000000000000001"}, {17, 1.0, "1.0"}, {17, 1e17, "1e+17"},
        {17, -1.7976931348623157e308, "-1.7976931348623157e+308"},
        {17, 2.2250738585072014e-308, "2.2250738585072014e-308"},
    };
    for (const PrintCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "precision " << c.precision << " value " << c.value);
        // Set before either text is made, because the string form of a double is created on
        // request and uses the precision of that moment.
        KivSetPrecision(c.precision);
        EXPECT_EQ(KivGetPrecision(), c.precision);
        char buffer[KIV_DOUBLE_SPACE];
        // The filling leaves no stray zero bytes, so a printer that forgot the terminator would
        // produce text with trailing Z characters and fail.
        std::memset(buffer, 'Z', sizeof(buffer));
        Kiv_PrintDouble(interp, c.value, buffer);
        EXPECT_STREQ(buffer, c.text);
        // The string form of a double is the same text.
        Value v{Kiv_NewDoubleObj(c.value)};
        EXPECT_EQ(Str(v.obj), c.text);
    }
    // Out-of-range precisions never take effect.
    KivSetPrecision(5);
    KivSetPrecision(18);
    KivSetPrecision(-1);
    // Both refused calls must leave the 5 in place, neither clamping to the nearest limit nor
    // falling back to a default.
    EXPECT_EQ(KivGetPrecision(), 5);
}

TEST_F(NumberTest, ShortestPrintingRoundTrips) {
    // These values strain shortest printing: 5e-324 is the smallest positive double,
    // 2.2250738585072009e-308 is the largest subnormal one, and 1e23 has no exact double. The test
    // depends on precision 0, since fewer digits could read back as a neighbouring double.
    const double values[] = {0.1, 0.2, 0.3, 1e23, 5e-324, 2.2250738585072009e-308,
        9007199254740993.0, 1.0 / 3.0, 123.456e-200, 4.35, 0.0001234};
    for (double d : values) {
        char buffer[KIV_DOUBLE_SPACE];
        Kiv_PrintDouble(nullptr, d, buffer);
        double back;
        ASSERT_EQ(Kiv_GetDouble(nullptr, buffer, &back), KIV_OK) << buffer;
        EXPECT_EQ(Bits(back), Bits(d)) << buffer;
    }
}

}  // namespace
