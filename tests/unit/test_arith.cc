// Unit tests of the numeric operations: every operator on tables of cases
// around the 32-, 64-bit and big-integer boundaries, doubles, NaN and
// infinities, the error messages and codes, in-place versus new results,
// the text ordering, increments, and a comparison with Python 3 on
// thousands of generated operand pairs.

#include "kivExecArith.h"
#include "valueFixture.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using kivtest::Ref;
using kivtest::Str;

// Copies by the reported length instead of stopping at a NUL. A value may have no text yet (bytes
// == nullptr) and get it generated by this call, so a test that inspects bytes has to do so first.
std::string Text(Kiv_Obj *objPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

uint64_t Bits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    return bits;
}

// Maps the operator names used in the case tables and the oracle file to opcodes. The table is
// built once, on the first call. The names "cmp" and "incr" are absent on purpose: they have no
// opcode, and Check sends them to their own functions.
const std::map<std::string, int> &Opcodes() {
    static const std::map<std::string, int> table = {
        {"add", INST_ADD}, {"sub", INST_SUB}, {"mult", INST_MULT}, {"div", INST_DIV},
        {"mod", INST_MOD}, {"expon", INST_EXPON}, {"bitor", INST_BITOR},
        {"bitxor", INST_BITXOR}, {"bitand", INST_BITAND}, {"lshift", INST_LSHIFT},
        {"rshift", INST_RSHIFT}, {"uplus", INST_UPLUS}, {"uminus", INST_UMINUS},
        {"bitnot", INST_BITNOT}, {"not", INST_NOT}, {"tryCvt", INST_TRY_CVT_TO_NUMERIC},
        {"eq", INST_EQ}, {"neq", INST_NEQ}, {"lt", INST_LT}, {"gt", INST_GT},
        {"le", INST_LE}, {"ge", INST_GE}, {"lor", INST_LOR}, {"land", INST_LAND},
    };
    return table;
}

// Decides in Check whether an opcode goes to KivExecUnary or to KivExecArith. A new one-operand
// opcode has to be listed here, or it would be run as a binary operator with a null right operand.
bool IsUnary(int opcode) {
    return opcode == INST_UPLUS || opcode == INST_UMINUS || opcode == INST_BITNOT
            || opcode == INST_NOT || opcode == INST_TRY_CVT_TO_NUMERIC;
}

// The range test relies on the opcodes from INST_EQ to INST_GE being numbered consecutively, with
// nothing but comparisons between them. Opcodes accepted here go to KivExecCompare, which stores a
// truth value instead of returning a result object.
bool IsComparison(int opcode) {
    return (opcode >= INST_EQ && opcode <= INST_GE) || opcode == INST_LOR || opcode == INST_LAND;
}

// How the operands are handed over.
enum class Mode {
    kFreshText,  // unparsed texts, the left one unshared: results in place
    kSharedNumbers,  // already classified, the left one shared: new results
};

// One case: operator, operand texts ("-" for none) and the expected outcome
// in the notation of arith_oracle.py (i:, d:, b:, c:, e:).
struct Case {
    std::string op;
    // Also the text that Check expects the left operand to still have afterwards, unless the
    // result was written into it.
    std::string left;
    std::string right;
    // The letter names the kind of outcome: i: integer, d: double, b: truth value, c: three-way
    // order, e: error message. The rest is compared as text, except that doubles are compared by
    // their bits.
    std::string expected;
};

// Lets Check stream a case into a failure message, so that a failing table row can be identified
// from the output alone.
std::ostream &operator<<(std::ostream &os, const Case &c) {
    return os << c.op << " [" << c.left << "] [" << c.right << "] -> " << c.expected;
}

// Check runs one case from operand creation to release, Describe turns a result object into the
// notation of Case, and CheckAll runs a table in both modes. The interpreter and the access to its
// result and error code come from the base fixture.
class ArithTest : public kivtest::InterpFixture {
protected:
    // Runs the case and checks the outcome, the result contract and that
    // the operands survive.
    ::testing::AssertionResult Check(const Case &c, Mode mode) {
        auto found = Opcodes().find(c.op);
        bool compareNumbers = c.op == "cmp";
        bool increment = c.op == "incr";  // KivIncrObj
        if (found == Opcodes().end() && !compareNumbers && !increment) {
            return ::testing::AssertionFailure() << "unknown operator " << c.op;
        }
        // For "cmp" and "incr" the opcode stays -1. The branches below therefore have to test
        // those two flags before they look at the opcode.
        int opcode = found == Opcodes().end() ? -1 : found->second;
        // An increment always works in place and panics on a shared value, so "incr" keeps its
        // left operand unshared in both modes.
        bool shareLeft = mode == Mode::kSharedNumbers && !increment;
        Kiv_Obj *left = Str(c.left);
        Kiv_Obj *right = c.right == "-" ? nullptr : Str(c.right);
        // One reference makes the operand unshared, which is what allows an in-place result. It
        // also keeps the operand alive until its text has been checked at the end.
        Kiv_IncrRefCount(left);
        if (right != nullptr) {
            Kiv_IncrRefCount(right);
        }
        // The calls are made for their side effect of classifying the operands beforehand, so the
        // outputs are ignored. Operands such as "abc" fail here, which is expected, and the null
        // interpreter keeps that failure from leaving a message.
        if (mode == Mode::kSharedNumbers) {
            Kiv_ClientData ignored;
            int type;
            KivGetNumberFromObj(nullptr, left, &ignored, &type);
            if (right != nullptr) {
                KivGetNumberFromObj(nullptr, right, &ignored, &type);
            }
        }
        // The second reference makes the left operand shared, so the operator has to leave its
        // value alone.
        if (shareLeft) {
            Kiv_IncrRefCount(left);
        }
        // The interpreter is used again from case to case, so an old message must not be taken for
        // the outcome of this one.
        Kiv_ResetResult(interp);
        std::string got;
        // Holds a breach of the result contract, as opposed to a wrong value. A later breach
        // overwrites an earlier one, so only the last is reported.
        std::string problem;
        Kiv_Obj *result = nullptr;
        if (compareNumbers) {
            // The return value is used as it is, so KivCompareTwoNumbers has to give exactly -1, 0
            // or 1 and not just the right sign. There is no error path here: both operands of a
            // "cmp" case must be numbers.
            got = "c:" + std::to_string(KivCompareTwoNumbers(left, right));
        } else if (increment) {
            // The sum is stored in the left operand itself. Setting result to left exempts it from
            // the check below that operands keep their text.
            if (KivIncrObj(interp, left, right) == KIV_OK) {
                result = left;
                got = Describe(left, c.expected, &problem);
            } else {
                got = "e:" + Result();
            }
        } else if (IsComparison(opcode)) {
            // If KivExecCompare reported success without storing a truth value, the outcome would
            // read "b:-1" and match no expected one.
            int truth = -1;
            got = KivExecCompare(interp, opcode, left, right, &truth) == KIV_OK
                    ? "b:" + std::to_string(truth)
                    : "e:" + Result();
        } else {
            result = IsUnary(opcode) ? KivExecUnary(interp, opcode, left)
                                     : KivExecArith(interp, opcode, left, right);
            // A null result means failure, and the reason is then in the interpreter's result.
            if (result == nullptr) {
                got = "e:" + Result();
            } else {
                // With a single reference on the left operand, the operator has to return that
                // same object. The numeric conversion is exempt: it may return its operand or
                // another object.
                if (mode == Mode::kFreshText && result != left && opcode != INST_TRY_CVT_TO_NUMERIC) {
                    problem = "an unshared left operand was not updated in place";
                }
                if (shareLeft && result == left && left->bytes != nullptr) {
                    problem = "a shared left operand was changed";
                }
                // A new object has to arrive without references, so that the first one taken makes
                // the caller its sole owner. A higher count would keep it alive after the caller
                // lets go.
                if (result != left && result->refCount != 0) {
                    problem = "a new result does not have refCount 0";
                }
                // Has to happen before the result is released further down, because Describe reads
                // its type and value.
                got = Describe(result, c.expected, &problem);
            }
        }
        // The operands keep their values (an in-place result excepted).
        if (result != left && Text(left) != c.left) {
            problem = "left operand changed to [" + Text(left) + "]";
        }
        if (right != nullptr && result != right && Text(right) != c.right) {
            problem = "right operand changed to [" + Text(right) + "]";
        }
        // Taking and dropping one reference disposes of a new result that nobody owns. Should the
        // result be the right operand, the pair changes nothing, because that operand still has
        // its own reference.
        if (result != nullptr && result != left) {
            Kiv_IncrRefCount(result);
            Kiv_DecrRefCount(result);
        }
        // The releases mirror the references taken above: the extra one of the shared mode first,
        // then the one held for the whole case.
        if (shareLeft) {
            Kiv_DecrRefCount(left);
        }
        Kiv_DecrRefCount(left);
        if (right != nullptr) {
            Kiv_DecrRefCount(right);
        }
        // Contract breaches are reported before wrong values, so a case can fail here even though
        // got equals the expected outcome.
        if (!problem.empty()) {
            return ::testing::AssertionFailure() << c << ": " << problem;
        }
        if (got != c.expected) {
            return ::testing::AssertionFailure() << c << ": got " << got;
        }
        return ::testing::AssertionSuccess();
    }

    // The result in case notation.  A double matches the expected one bit
    // for bit; an integer must be "int" exactly when it fits 64 bits.
    static std::string Describe(Kiv_Obj *result, const std::string &expected, std::string *problem) {
        if (result->objType == &kivDoubleType) {
            // Read straight from the internal representation, so the comparison does not depend on
            // how doubles are printed.
            double value = result->intRep.doubleValue;
            // With a start position of 0, rfind can match only at the beginning, which makes this
            // a prefix test.
            if (expected.rfind("d:", 0) == 0) {
                double want = std::strtod(expected.c_str() + 2, nullptr);
                if (Bits(want) == Bits(value)) {
                    // Returning the expected text itself hides differences of spelling: 1e3
                    // matches "d:1000.0" although %.17g would print 1000. Only a value with other
                    // bits reaches the formatting below, and 17 significant digits are enough to
                    // tell any two doubles apart.
                    return expected;
                }
            }
            char buffer[64];
            std::snprintf(buffer, sizeof(buffer), "d:%.17g", value);
            return buffer;
        }
        if (result->objType == &kivIntType || result->objType == &kivBignumType) {
            std::string text = Text(result);
            // The digits are parsed again in a separate value, so the classification says which
            // type this number ought to have without touching the result. For 18446744073709551616
            // plus -18446744073709551616 the text is "0", which does not classify as big, so a
            // result still stored as a big integer is reported.
            Ref probe(Str(text));
            Kiv_ClientData ignored;
            int type = 0;
            KivGetNumberFromObj(nullptr, *probe, &ignored, &type);
            bool big = result->objType == &kivBignumType;
            if (big != (type == KIV_NUMBER_BIG)) {
                *problem = "integer result " + text + " is not normalised";
            }
            return "i:" + text;
        }
        // The tag s: is not part of the case notation, so a result that is no number shows up as a
        // mismatch with its text in the message.
        return "s:" + Text(result);
    }

    // Check creates new operands on each call, so the two modes do not influence each other.
    // EXPECT_TRUE lets the remaining cases run after a failure.
    void CheckAll(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            EXPECT_TRUE(Check(c, Mode::kFreshText));
            EXPECT_TRUE(Check(c, Mode::kSharedNumbers));
        }
    }

    // Error code of the last failure.
    std::string Code() { return ErrorCode(); }
};

// ---------------------------------------------------------------------
// Operators
// ---------------------------------------------------------------------

TEST_F(ArithTest, AddSubtractMultiply) {
    // The integer cases sit on both sides of the 64-bit limits. 3037000500 squared is
    // 9223372037000250000, just above 9223372036854775807, so it needs a big integer, while
    // 2147483647 squared still fits. The prefixes count as well: 017 is 15, so adding 1 gives 16.
    // With a double operand the integer is converted first: 9007199254740993 is 2^53 + 1 and
    // rounds to 9007199254740992. Overflow to infinity is a valid result, but a NaN made from
    // infinities is a domain error.
    CheckAll({
        {"add", "9223372036854775807", "1", "i:9223372036854775808"},
        {"add", "-9223372036854775808", "-1", "i:-9223372036854775809"},
        {"add", "9223372036854775808", "-1", "i:9223372036854775807"},
        {"add", "18446744073709551616", "-18446744073709551616", "i:0"},
        {"add", "2147483647", "1", "i:2147483648"},
        {"add", "0x10", "1", "i:17"},
        {"add", "017", "1", "i:16"},
        {"add", "0b101", "0o7", "i:12"},
        {"add", " 5 ", "1", "i:6"},
        {"add", "1", "2.5", "d:3.5"},
        {"add", "9007199254740993", "0.0", "d:9007199254740992.0"},
        {"add", "1e308", "1e308", "d:inf"},
        {"add", "Inf", "1", "d:inf"},
        {"add", "Inf", "-Inf", "e:domain error: argument not in valid range"},
        {"sub", "-9223372036854775808", "1", "i:-9223372036854775809"},
        {"sub", "0", "-9223372036854775808", "i:9223372036854775808"},
        {"sub", "9223372036854775808", "1", "i:9223372036854775807"},
        {"sub", "-0.0", "0.0", "d:-0.0"},
        {"mult", "4294967296", "4294967296", "i:18446744073709551616"},
        {"mult", "2147483647", "2147483647", "i:4611686014132420609"},
        {"mult", "-2147483648", "-2147483648", "i:4611686018427387904"},
        {"mult", "3037000500", "3037000500", "i:9223372037000250000"},
        {"mult", "-9223372036854775808", "-1", "i:9223372036854775808"},
        {"mult", "-9223372036854775808", "1", "i:-9223372036854775808"},
        {"mult", "18446744073709551616", "0", "i:0"},
        {"mult", "Inf", "0", "e:domain error: argument not in valid range"},
        {"mult", "-1.5", "2", "d:-3.0"},
    });
}

// C division truncates, so -7 / 2 would give -3, whereas -3.5 rounded down is -4. The correction
// applies only when the signs differ and a remainder is left: -6 / 2 stays -3. The smallest 64-bit
// integer divided by -1 is 2^63, which does not fit and would overflow in native arithmetic. An
// integer zero divisor is an error, but 1 / 0.0 follows floating-point rules and gives infinity,
// and 0.0 / 0.0 is a domain error.
TEST_F(ArithTest, DivideRoundsTowardNegativeInfinity) {
    CheckAll({
        {"div", "-7", "2", "i:-4"},
        {"div", "7", "-2", "i:-4"},
        {"div", "7", "2", "i:3"},
        {"div", "-7", "-2", "i:3"},
        {"div", "-6", "2", "i:-3"},
        {"div", "0", "-5", "i:0"},
        {"div", "-9223372036854775808", "-1", "i:9223372036854775808"},
        {"div", "-9223372036854775808", "1", "i:-9223372036854775808"},
        {"div", "-9223372036854775808", "2", "i:-4611686018427387904"},
        {"div", "-18446744073709551617", "2", "i:-9223372036854775809"},
        {"div", "18446744073709551617", "-18446744073709551616", "i:-2"},
        {"div", "5", "18446744073709551616", "i:0"},
        {"div", "-5", "18446744073709551616", "i:-1"},
        {"div", "1", "0", "e:divide by zero"},
        {"div", "18446744073709551616", "0", "e:divide by zero"},
        {"div", "1", "0.0", "d:inf"},
        {"div", "-1", "0.0", "d:-inf"},
        {"div", "1", "-0.0", "d:-inf"},
        {"div", "0.0", "0.0", "e:domain error: argument not in valid range"},
        {"div", "7.0", "2", "d:3.5"},
    });
}

// The remainder matches the floored quotient: -7 / 2 is -4, and -7 - (-4 * 2) is 1. Likewise 7
// with divisor -2 gives 7 - 8 = -1. The rule holds when only one operand is big: -5 modulo 2^64 is
// 2^64 - 5 = 18446744073709551611. Unlike division, the operator takes integers only, so 1.5 is
// refused.
TEST_F(ArithTest, RemainderHasTheSignOfTheDivisor) {
    CheckAll({
        {"mod", "-7", "2", "i:1"},
        {"mod", "7", "-2", "i:-1"},
        {"mod", "7", "2", "i:1"},
        {"mod", "-7", "-2", "i:-1"},
        {"mod", "-6", "3", "i:0"},
        {"mod", "1", "0", "e:divide by zero"},
        {"mod", "0", "0", "e:divide by zero"},
        {"mod", "-9223372036854775808", "-1", "i:0"},
        {"mod", "18446744073709551616", "-1", "i:0"},
        {"mod", "0", "18446744073709551616", "i:0"},
        {"mod", "-5", "18446744073709551616", "i:18446744073709551611"},
        {"mod", "5", "-18446744073709551616", "i:-18446744073709551611"},
        {"mod", "18446744073709551617", "2", "i:1"},
        {"mod", "-18446744073709551617", "18446744073709551616", "i:18446744073709551615"},
        {"mod", "-9223372036854775808", "9223372036854775807", "i:9223372036854775806"},
        {"mod", "1.5", "2", "e:can't use floating-point value as operand of \"%\""},
        {"mod", "5", "NaN", "e:can't use non-numeric floating-point value as operand of \"%\""},
        {"mod", "abc", "2", "e:can't use non-numeric string as operand of \"%\""},
        {"mod", "5", "", "e:can't use empty string as operand of \"%\""},
    });
}

// Negative integer powers are cut to integers: 2 ** -1 is 0, and only the bases 1 and -1 give
// anything else, with the parity of the exponent choosing the sign for -1. Zero to a negative
// power is an error for integers and doubles alike, whereas 0 ** 0 is 1.
TEST_F(ArithTest, Powers) {
    const char *zeroPower = "e:exponentiation of zero by negative power";
    // 3 ** 39 is the last power of 3 that fits 64 bits, and 3037000499 is the largest number whose
    // square does. -2 ** 63 fits while 2 ** 63 does not. An exponent of 268435456 is refused for
    // bases 2 and 3, but bases 0, 1 and -1 accept even 2^64, because their powers do not grow. If
    // one operand is a double, overflow gives an infinity instead of an error, negative for -10.0
    // ** 401 because the exponent is odd.
    CheckAll({
        {"expon", "0", "-1", zeroPower},
        {"expon", "0.0", "-1", zeroPower},
        {"expon", "0", "-0.5", zeroPower},
        {"expon", "0", "-18446744073709551616", zeroPower},
        {"expon", "2", "-1", "i:0"},
        {"expon", "18446744073709551616", "-1", "i:0"},
        {"expon", "-1", "-3", "i:-1"},
        {"expon", "-1", "-4", "i:1"},
        {"expon", "1", "-5", "i:1"},
        {"expon", "0", "0", "i:1"},
        {"expon", "18446744073709551616", "0", "i:1"},
        {"expon", "0", "5", "i:0"},
        {"expon", "0x10", "1", "i:16"},
        {"expon", "18446744073709551616", "1", "i:18446744073709551616"},
        {"expon", "2", "62", "i:4611686018427387904"},
        {"expon", "2", "63", "i:9223372036854775808"},
        {"expon", "-2", "63", "i:-9223372036854775808"},
        {"expon", "-2", "62", "i:4611686018427387904"},
        {"expon", "2", "64", "i:18446744073709551616"},
        {"expon", "2", "100", "i:1267650600228229401496703205376"},
        {"expon", "3", "39", "i:4052555153018976267"},
        {"expon", "3", "40", "i:12157665459056928801"},
        {"expon", "-3", "3", "i:-27"},
        {"expon", "3037000499", "2", "i:9223372030926249001"},
        {"expon", "3037000500", "2", "i:9223372037000250000"},
        {"expon", "18446744073709551616", "2", "i:340282366920938463463374607431768211456"},
        {"expon", "1", "18446744073709551616", "i:1"},
        {"expon", "-1", "18446744073709551617", "i:-1"},
        {"expon", "0", "18446744073709551616", "i:0"},
        {"expon", "2", "-18446744073709551616", "i:0"},
        {"expon", "2", "18446744073709551616", "e:exponent too large"},
        {"expon", "2", "268435456", "e:exponent too large"},
        {"expon", "3", "268435456", "e:exponent too large"},
        {"expon", "2.0", "0.5", "d:1.4142135623730951"},
        {"expon", "2", "0.5", "d:1.4142135623730951"},
        {"expon", "2.0", "0", "d:1.0"},
        {"expon", "-8.0", "0.5", "e:domain error: argument not in valid range"},
        {"expon", "10.0", "400", "d:inf"},
        {"expon", "-10.0", "401", "d:-inf"},
        {"expon", "NaN", "2", "e:can't use non-numeric floating-point value as operand of \"**\""},
        {"expon", "2", "x", "e:can't use non-numeric string as operand of \"**\""},
    });
}

// Negative numbers behave as if their sign bit were repeated without end. The low 64 bits of -2^64
// are zero, so masking it with 2^64 - 1 gives 0. Exclusive or with -1 is the complement, -x - 1,
// which turns -(2^64 + 1) into 2^64. In -2^63 the bits from 63 upwards are already set, so
// combining it with 2^63 by "|" changes nothing.
TEST_F(ArithTest, BitwiseOnInfiniteTwosComplement) {
    CheckAll({
        {"bitand", "5", "3", "i:1"},
        {"bitor", "5", "3", "i:7"},
        {"bitxor", "5", "3", "i:6"},
        {"bitand", "-1", "18446744073709551616", "i:18446744073709551616"},
        {"bitand", "-18446744073709551616", "18446744073709551615", "i:0"},
        {"bitor", "-18446744073709551616", "1", "i:-18446744073709551615"},
        {"bitxor", "-18446744073709551617", "-1", "i:18446744073709551616"},
        {"bitand", "-9223372036854775809", "-1", "i:-9223372036854775809"},
        {"bitor", "9223372036854775808", "-9223372036854775808", "i:-9223372036854775808"},
        {"bitand", "1.0", "1", "e:can't use floating-point value as operand of \"&\""},
        {"bitor", "1", "abc", "e:can't use non-numeric string as operand of \"|\""},
        {"bitxor", "09", "1", "e:can't use invalid octal number as operand of \"^\""},
    });
}

// 1 << 63 needs a big integer, while -1 << 63 is exactly the smallest 64-bit one. Right shifts
// round down: -5 >> 1 is -2.5 rounded to -3. Shifting out all bits leaves 0 or -1 according to the
// sign, so huge counts are fine to the right, while to the left only 0 can take them. A native
// shift by 64 or more is undefined in C++, hence the counts 64 and 100. A negative count is an
// error even when the value is 0.
TEST_F(ArithTest, Shifts) {
    CheckAll({
        {"lshift", "1", "63", "i:9223372036854775808"},
        {"lshift", "-1", "63", "i:-9223372036854775808"},
        {"lshift", "1", "62", "i:4611686018427387904"},
        {"lshift", "3", "64", "i:55340232221128654848"},
        {"lshift", "-3", "62", "i:-13835058055282163712"},
        {"lshift", "18446744073709551616", "1", "i:36893488147419103232"},
        {"lshift", "1", "-1", "e:negative shift argument"},
        {"lshift", "0", "-1", "e:negative shift argument"},
        {"lshift", "1", "-18446744073709551616", "e:negative shift argument"},
        {"lshift", "0", "18446744073709551616", "i:0"},
        {"lshift", "1", "18446744073709551616", "e:integer value too large to represent"},
        {"lshift", "1", "2147483648", "e:integer value too large to represent"},
        {"lshift", "1.0", "1", "e:can't use floating-point value as operand of \"<<\""},
        {"rshift", "-1", "100", "i:-1"},
        {"rshift", "1", "100", "i:0"},
        {"rshift", "-5", "1", "i:-3"},
        {"rshift", "-1", "64", "i:-1"},
        {"rshift", "1", "64", "i:0"},
        {"rshift", "-9223372036854775808", "63", "i:-1"},
        {"rshift", "18446744073709551616", "64", "i:1"},
        {"rshift", "-18446744073709551617", "1", "i:-9223372036854775809"},
        {"rshift", "-18446744073709551617", "200", "i:-1"},
        {"rshift", "5", "18446744073709551616", "i:0"},
        {"rshift", "-5", "2147483648", "i:-1"},
        {"rshift", "-18446744073709551616", "18446744073709551616", "i:-1"},
        {"rshift", "1", "-1", "e:negative shift argument"},
        {"rshift", "1", "2.0", "e:can't use floating-point value as operand of \">>\""},
    });
}

// Unary cases have "-" on the right, which Check turns into a null operand. Negation crosses the
// 64-bit limit both ways: -2^63 becomes big, and 2^63 becomes a plain integer. The complement is
// -x - 1, so 2^64 gives -18446744073709551617. Unary plus produces the number itself, so 0x10 and
// " 7 " come back as 16 and 7. Logical not also takes words such as "yes" and "off".
TEST_F(ArithTest, UnaryOperators) {
    CheckAll({
        {"uminus", "-9223372036854775808", "-", "i:9223372036854775808"},
        {"uminus", "9223372036854775808", "-", "i:-9223372036854775808"},
        {"uminus", "5", "-", "i:-5"},
        {"uminus", "1.5", "-", "d:-1.5"},
        {"uminus", "0.0", "-", "d:-0.0"},
        {"uminus", "abc", "-", "e:can't use non-numeric string as operand of \"-\""},
        {"uminus", "NaN", "-", "e:can't use non-numeric floating-point value as operand of \"-\""},
        {"uplus", "0x10", "-", "i:16"},
        {"uplus", " 7 ", "-", "i:7"},
        {"uplus", "1e3", "-", "d:1000.0"},
        {"uplus", "0x10000000000000000", "-", "i:18446744073709551616"},
        {"uplus", "abc", "-", "e:can't use non-numeric string as operand of \"+\""},
        {"uplus", "", "-", "e:can't use empty string as operand of \"+\""},
        {"uplus", "NaN", "-", "e:can't use non-numeric floating-point value as operand of \"+\""},
        {"bitnot", "0", "-", "i:-1"},
        {"bitnot", "9223372036854775807", "-", "i:-9223372036854775808"},
        {"bitnot", "-9223372036854775809", "-", "i:9223372036854775808"},
        {"bitnot", "18446744073709551616", "-", "i:-18446744073709551617"},
        {"bitnot", "1.5", "-", "e:can't use floating-point value as operand of \"~\""},
        {"not", "yes", "-", "i:0"},
        {"not", "off", "-", "i:1"},
        {"not", "0", "-", "i:1"},
        {"not", "0.0", "-", "i:1"},
        {"not", "2.5", "-", "i:0"},
        {"not", "18446744073709551616", "-", "i:0"},
        {"not", "abc", "-", "e:can't use non-numeric string as operand of \"!\""},
        {"not", "NaN", "-", "e:can't use non-numeric floating-point value as operand of \"!\""},
        {"tryCvt", "0x10", "-", "i:16"},
        {"tryCvt", "1e1000", "-", "d:inf"},
        {"tryCvt", "NaN", "-", "e:domain error: argument not in valid range"},
    });
}

TEST_F(ArithTest, TryConvertLeavesNonNumbersAlone) {
    // "08" starts like an octal number but has an invalid digit, and "1 2" is two numbers, so
    // neither converts. Unlike NaN, which is an error for this opcode, these texts are handed back
    // as they are.
    for (const char *text : {"abc", "", "08", "1 2"}) {
        Ref value(Str(text));
        Kiv_IncrRefCount(*value);  // shared: the result must be the value itself
        // Compares object addresses: a copy with the same text would not do.
        EXPECT_EQ(KivExecUnary(interp, INST_TRY_CVT_TO_NUMERIC, *value), *value) << text;
        EXPECT_EQ(Text(*value), text);
        Kiv_DecrRefCount(*value);
    }
}

// Integers and doubles are compared exactly, without rounding the integer to a double. Rounded,
// 9007199254740993 would equal 9007199254740992.0. In the same way 9223372036854775807.0 is read
// as 2^63, so it is greater than the integer written with the same digits. NaN makes a comparison
// false, except for "neq".
TEST_F(ArithTest, Comparisons) {
    // Texts are compared as strings as soon as one side is not a number: 10 is not less than 9,
    // but "10" sorts before "9a" because '1' comes before '9'. In the "cmp" cases
    // 36893488147419103232 is 2^65, which a double holds exactly, so neighbouring big integers
    // have to be told apart from it.
    CheckAll({
        {"eq", "1", "1.0", "b:1"},
        {"eq", "9007199254740993", "9007199254740992.0", "b:0"},
        {"lt", "9007199254740992.0", "9007199254740993", "b:1"},
        {"eq", "NaN", "NaN", "b:0"},
        {"neq", "NaN", "NaN", "b:1"},
        {"lt", "NaN", "1", "b:0"},
        {"ge", "1", "NaN", "b:0"},
        {"neq", "1", "NaN", "b:1"},
        {"lt", "abc", "abd", "b:1"},
        {"lt", "10", "9", "b:0"},
        {"lt", "10", "9a", "b:1"},
        {"eq", "0x10", "16", "b:1"},
        {"eq", " 1", "1", "b:1"},
        {"eq", "1e2", "100", "b:1"},
        {"eq", "", "", "b:1"},
        {"eq", "a", "ab", "b:0"},
        {"lt", "ab", "abc", "b:1"},
        {"gt", "b", "abc", "b:1"},
        {"lt", "9223372036854775807", "9223372036854775808", "b:1"},
        {"lt", "-9223372036854775809", "-9223372036854775808", "b:1"},
        {"lt", "9223372036854775807", "9223372036854775808.0", "b:1"},
        {"eq", "9223372036854775807", "9223372036854775807.0", "b:0"},
        {"eq", "-9223372036854775808", "-9223372036854775808.0", "b:1"},
        {"gt", "-9223372036854775808", "-9223372036854777856.0", "b:1"},
        {"eq", "9223372036854775808", "9223372036854775808.0", "b:1"},
        {"lt", "-9223372036854775809", "-9223372036854775808.0", "b:1"},
        {"eq", "18446744073709551616", "1.8446744073709552e19", "b:1"},
        {"gt", "18446744073709551617", "1.8446744073709552e19", "b:1"},
        {"lt", "18446744073709551616", "Inf", "b:1"},
        {"gt", "-18446744073709551616", "-Inf", "b:1"},
        {"gt", "18446744073709551616", "9.2e18", "b:1"},
        {"lt", "-18446744073709551616", "1.5", "b:1"},
        {"le", "1.5", "1.5", "b:1"},
        {"ge", "2", "1.999999", "b:1"},
        {"eq", "0.0", "-0.0", "b:1"},
        {"cmp", "1", "1.0", "c:0"},
        {"cmp", "9007199254740993", "9007199254740992.0", "c:1"},
        {"cmp", "-9223372036854775809", "9223372036854775807", "c:-1"},
        {"cmp", "Inf", "18446744073709551616", "c:1"},
        {"cmp", "36893488147419103232.0", "36893488147419103231", "c:1"},
        {"cmp", "36893488147419103232.0", "36893488147419103232", "c:0"},
        {"cmp", "-36893488147419103232.0", "-36893488147419103233", "c:1"},
    });
}

// Neither operator skips its right operand: 0 && abc fails although the left side alone would
// settle the answer. Numbers count as true unless they are zero, including big integers and
// doubles such as 2.5.
TEST_F(ArithTest, LogicalOperatorsNeedBooleans) {
    CheckAll({
        {"lor", "yes", "0", "b:1"},
        {"lor", "0", "off", "b:0"},
        {"land", "2.5", "1", "b:1"},
        {"land", "18446744073709551616", "false", "b:0"},
        {"land", "0", "abc", "e:can't use non-numeric string as operand of \"&&\""},
        {"lor", "abc", "1", "e:can't use non-numeric string as operand of \"||\""},
        {"lor", "NaN", "1", "e:can't use non-numeric floating-point value as operand of \"||\""},
        {"land", "1", "", "e:can't use empty string as operand of \"&&\""},
    });
}

// Characters, not bytes, decide the order: U+0000 is stored as C0 80 and
// still sorts first; U+4E00 (3 bytes) after U+00E9 (2 bytes).
TEST_F(ArithTest, TextOrderIsByCharacter) {
    struct {
        const char *a;
        const char *b;
        // Sign of the expected comparison of a with b.
        int order;
    } cases[] = {
        {"a\xC0\x80", "a\x01", -1},
        {"\xE4\xB8\x80", "\xC3\xA9", 1},
        {"x\xC3\xA9", "x\xC3\xA8", 1},
        {"\xC3\xA9z", "\xC3\xA9", 1},
        {"abc", "abc", 0},
        {"", "a", -1},
    };
    for (const auto &c : cases) {
        Ref a(Str(c.a));
        Ref b(Str(c.b));
        int order = KivStringCompareObjs(*a, *b, 0);
        // Only the sign of the returned order matters, so it is reduced to -1, 0 or 1 before
        // comparing.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
        // Swapping the operands has to reverse the order, which catches a comparison that treats
        // its two sides differently.
        order = KivStringCompareObjs(*b, *a, 0);
        EXPECT_EQ((order > 0) - (order < 0), -c.order) << c.b << " vs " << c.a;
        // With 1 as last argument the tests look only at whether the outcome is zero, that is, at
        // equality and not at the order.
        EXPECT_EQ(KivStringCompareObjs(*a, *b, 1) == 0, c.order == 0);
    }
    Ref same(Kiv_NewIntObj(5));
    EXPECT_EQ(KivStringCompareObjs(*same, *same, 1), 0);
}

// The ordering agrees with decoding both texts completely and comparing
// the characters, on texts mixing ASCII, two- and three-byte characters,
// the two-byte NUL and stray bytes, with long common prefixes.
TEST_F(ArithTest, TextOrderMatchesFullDecoding) {
    // Some pieces are incomplete characters on purpose, and joining can complete them: "\xC3"
    // followed by "\x80" is a valid two-byte sequence. Character boundaries therefore do not
    // always fall between pieces. The calls next(12) below have to match the number of entries.
    const char *pieces[] = {"a", "b", "\xC0\x80", "\xC3\xA9", "\xC3\xA8", "\xE4\xB8\x80",
            "\x80", "\xBF", "\xC3", "\xE4\xB8", "\x7F", "zzzzzzzz"};
    auto decode = [](const std::string &text) {
        std::vector<Kiv_UniChar> chars;
        // The loop moves on by the number of bytes the decoder consumed. Passing the bytes that
        // are left keeps a character cut off at the end from being read past the text.
        for (size_t i = 0; i < text.size();) {
            Kiv_UniChar ch;
            i += static_cast<size_t>(KivUtfToUniCharN(text.data() + i,
                    static_cast<int>(text.size() - i), &ch));
            chars.push_back(ch);
        }
        return chars;
    };
    // A fixed seed makes the 5000 rounds repeatable, so a failing pair turns up again on the next
    // run.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // The upper half of the state is used because the low bits of such a generator repeat
        // after short periods. The multiplication is unsigned, so it wraps around in a defined
        // way.
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 5000; round++) {
        std::string prefix;
        // Up to three common pieces, then up to two more for each side. If both tails draw none,
        // the texts are identical, so equality is exercised too.
        for (uint32_t n = next(4); n > 0; n--) {
            prefix += pieces[next(12)];
        }
        std::string a = prefix;
        std::string b = prefix;
        for (uint32_t n = next(3); n > 0; n--) {
            a += pieces[next(12)];
        }
        for (uint32_t n = next(3); n > 0; n--) {
            b += pieces[next(12)];
        }
        std::vector<Kiv_UniChar> ca = decode(a);
        std::vector<Kiv_UniChar> cb = decode(b);
        // Vectors compare lexicographically, and a vector that is a prefix of the other comes
        // first, which is the rule required for texts.
        int want = ca < cb ? -1 : cb < ca ? 1 : 0;
        Ref va(Str(a));
        Ref vb(Str(b));
        int got = KivStringCompareObjs(*va, *vb, 0);
        ASSERT_EQ((got > 0) - (got < 0), want) << "[" << a << "] vs [" << b << "]";
        got = KivStringCompareObjs(*va, *vb, 1);
        // For equality the standard is the raw bytes of the two strings, not the decoded
        // characters used for want.
        ASSERT_EQ(got == 0, a == b);
    }
}

// A value compared with itself: equal, unless it is a NaN.
TEST_F(ArithTest, SameValueOnBothSides) {
    int truth;
    Ref text(Str("abc"));
    ASSERT_EQ(KivExecCompare(interp, INST_EQ, *text, *text, &truth), KIV_OK);
    EXPECT_EQ(truth, 1);
    Ref big(Str("18446744073709551616"));
    ASSERT_EQ(KivExecCompare(interp, INST_LE, *big, *big, &truth), KIV_OK);
    EXPECT_EQ(truth, 1);
    // Recognising that both operands are the same object is not enough to call them equal: for a
    // NaN, "eq" has to give 0 and "neq" 1.
    Ref nan(Str("NaN"));
    ASSERT_EQ(KivExecCompare(interp, INST_EQ, *nan, *nan, &truth), KIV_OK);
    EXPECT_EQ(truth, 0);
    ASSERT_EQ(KivExecCompare(interp, INST_NEQ, *nan, *nan, &truth), KIV_OK);
    EXPECT_EQ(truth, 1);

    // An unshared value as both operands is updated in place correctly.
    Kiv_Obj *twice = Str("18446744073709551616");
    Kiv_IncrRefCount(twice);
    // The result overwrites an object that is also the right operand, so both operands have to be
    // read before anything is stored. The sum 2^64 + 2^64 is 2^65, and its square below is 2^130.
    EXPECT_EQ(KivExecArith(interp, INST_ADD, twice, twice), twice);
    EXPECT_EQ(Text(twice), "36893488147419103232");
    EXPECT_EQ(KivExecArith(interp, INST_MULT, twice, twice), twice);
    EXPECT_EQ(Text(twice), "1361129467683753853853498429727072845824");
    Kiv_DecrRefCount(twice);
}

// ---------------------------------------------------------------------
// The result contract
// ---------------------------------------------------------------------

TEST_F(ArithTest, InPlaceWhenUnsharedNewWhenShared) {
    // Held by hand instead of through Ref, because the test raises and lowers the count to switch
    // between unshared and shared.
    Kiv_Obj *left = Str("40");
    Kiv_IncrRefCount(left);
    Ref two(Kiv_NewIntObj(2));
    // Unshared: the same value, its old text gone.
    EXPECT_EQ(KivExecArith(interp, INST_ADD, left, *two), left);
    EXPECT_EQ(left->objType, &kivIntType);
    // Has to come before Text, which gives the value a text again. A leftover "40" here would
    // contradict the new number.
    EXPECT_EQ(left->bytes, nullptr);
    EXPECT_EQ(Text(left), "42");
    // Shared: a fresh value with refCount 0; the operand is untouched.
    Kiv_IncrRefCount(left);
    Kiv_Obj *result = KivExecArith(interp, INST_MULT, left, *two);
    ASSERT_NE(result, left);
    EXPECT_EQ(result->refCount, 0);
    EXPECT_EQ(Text(result), "84");
    EXPECT_EQ(Text(left), "42");
    // This pair disposes of the unowned result. The release after it takes left back to one
    // reference, which is given up at the end of the test.
    Kiv_IncrRefCount(result);
    Kiv_DecrRefCount(result);
    Kiv_DecrRefCount(left);
    // An unshared big integer becomes an "int" in place, and back.
    Ref big(Str("18446744073709551616"));
    Ref minus(Str("-18446744073709551615"));
    // 2^64 minus (2^64 - 1) is 1, so the object has to change to the small type. Subtracting the
    // same negative number below adds 2^64 - 1 again and brings the big integer back.
    EXPECT_EQ(KivExecArith(interp, INST_ADD, *big, *minus), *big);
    EXPECT_EQ((*big)->objType, &kivIntType);
    EXPECT_EQ(KivExecArith(interp, INST_SUB, *big, *minus), *big);
    EXPECT_EQ((*big)->objType, &kivBignumType);
    EXPECT_EQ(Text(*big), "18446744073709551616");
    Kiv_DecrRefCount(left);
}

TEST_F(ArithTest, FailuresReportNothingWithoutAnInterpreter) {
    Ref text(Str("abc"));
    Ref zero(Kiv_NewIntObj(0));
    // The failure has to show in the return value alone: nullptr where an object is expected,
    // KIV_ERROR where a status is.
    EXPECT_EQ(KivExecArith(nullptr, INST_ADD, *text, *zero), nullptr);
    EXPECT_EQ(KivExecArith(nullptr, INST_DIV, *zero, *zero), nullptr);
    EXPECT_EQ(KivExecUnary(nullptr, INST_NOT, *text), nullptr);
    int truth;
    EXPECT_EQ(KivExecCompare(nullptr, INST_LOR, *text, *zero, &truth), KIV_ERROR);
    EXPECT_EQ(KivIncrObj(nullptr, *text, *zero), KIV_ERROR);
    EXPECT_EQ(KivExprFloatError(nullptr, NAN, 0), KIV_ERROR);
    EXPECT_EQ(KivIllegalExprOperandType(nullptr, INST_ADD, *text), KIV_ERROR);
    // The failed increment had an unshared value it could have written to, so this shows that it
    // left the text alone.
    EXPECT_EQ(Text(*text), "abc");
}

// ---------------------------------------------------------------------
// Error codes
// ---------------------------------------------------------------------

TEST_F(ArithTest, ErrorCodes) {
    // A code is a list of three words, with braces around the last because it contains spaces. For
    // a refused operand that word is only its description, such as "non-numeric string", and not
    // the whole message. "-0o9" shows that a sign does not hide an invalid octal number.
    struct {
        const char *op;
        const char *left;
        const char *right;
        const char *code;
    } cases[] = {
        {"add", "abc", "1", "ARITH DOMAIN {non-numeric string}"},
        {"add", "", "1", "ARITH DOMAIN {empty string}"},
        {"add", "1", "08", "ARITH DOMAIN {invalid octal number}"},
        {"add", "1", "-0o9", "ARITH DOMAIN {invalid octal number}"},
        {"mod", "1.5", "1", "ARITH DOMAIN {floating-point value}"},
        {"sub", "NaN", "1", "ARITH DOMAIN {non-numeric floating-point value}"},
        {"div", "1", "0", "ARITH DIVZERO {divide by zero}"},
        {"mod", "18446744073709551616", "0", "ARITH DIVZERO {divide by zero}"},
        {"div", "0.0", "0", "ARITH DOMAIN {domain error: argument not in valid range}"},
        {"expon", "0", "-2", "ARITH DOMAIN {exponentiation of zero by negative power}"},
        {"expon", "-1.0", "0.5", "ARITH DOMAIN {domain error: argument not in valid range}"},
    };
    for (const auto &c : cases) {
        Ref left(Str(c.left));
        Ref right(Str(c.right));
        Kiv_ResetResult(interp);
        // The table is const, so at() is used: a mistyped operator name throws instead of adding
        // an entry.
        EXPECT_EQ(KivExecArith(interp, Opcodes().at(c.op), *left, *right), nullptr) << c.op;
        EXPECT_EQ(Code(), c.code) << c.op << " " << c.left << " " << c.right;
    }
}

TEST_F(ArithTest, OperandDescriptions) {
    // The reporting function is called directly, without running the operator. It therefore also
    // has to describe operands that are valid numbers, as "(big) integer". Blanks alone count as a
    // non-numeric string, and only "" counts as empty.
    struct {
        const char *operand;
        int opcode;
        const char *message;
    } cases[] = {
        {"12", INST_BITNOT, "can't use (big) integer as operand of \"~\""},
        {"18446744073709551616", INST_NOT, "can't use (big) integer as operand of \"!\""},
        {"2.5", INST_LSHIFT, "can't use floating-point value as operand of \"<<\""},
        {"NaN", INST_GE, "can't use non-numeric floating-point value as operand of \">=\""},
        {"", INST_LT, "can't use empty string as operand of \"<\""},
        {"  ", INST_GT, "can't use non-numeric string as operand of \">\""},
        {"0o8", INST_LE, "can't use invalid octal number as operand of \"<=\""},
        {"x", INST_EQ, "can't use non-numeric string as operand of \"==\""},
        {"x", INST_NEQ, "can't use non-numeric string as operand of \"!=\""},
        {"x", INST_EXPON, "can't use non-numeric string as operand of \"**\""},
        {"x", INST_UPLUS, "can't use non-numeric string as operand of \"+\""},
        {"x", INST_UMINUS, "can't use non-numeric string as operand of \"-\""},
        {"x", INST_RSHIFT, "can't use non-numeric string as operand of \">>\""},
    };
    for (const auto &c : cases) {
        Ref operand(Str(c.operand));
        EXPECT_EQ(KivIllegalExprOperandType(interp, c.opcode, *operand), KIV_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(Text(*operand), c.operand);
    }
}

TEST_F(ArithTest, FloatErrors) {
    // Value and errno decide together. NaN or EDOM means a domain error, and an infinity is an
    // overflow even with errno 0. With ERANGE the value settles it: 1e300 is too large, 0.0 too
    // small. Another errno is reported by number, with 22 standing for EINVAL.
    struct {
        double value;
        int errnoValue;
        const char *message;
        const char *code;
    } cases[] = {
        {NAN, 0, "domain error: argument not in valid range",
                "ARITH DOMAIN {domain error: argument not in valid range}"},
        {1.0, EDOM, "domain error: argument not in valid range",
                "ARITH DOMAIN {domain error: argument not in valid range}"},
        {HUGE_VAL, 0, "floating-point value too large to represent",
                "ARITH OVERFLOW {floating-point value too large to represent}"},
        {-HUGE_VAL, ERANGE, "floating-point value too large to represent",
                "ARITH OVERFLOW {floating-point value too large to represent}"},
        {1e300, ERANGE, "floating-point value too large to represent",
                "ARITH OVERFLOW {floating-point value too large to represent}"},
        {0.0, ERANGE, "floating-point value too small to represent",
                "ARITH UNDERFLOW {floating-point value too small to represent}"},
        {1.0, EINVAL, "unknown floating-point error, errno = 22",
                "ARITH UNKNOWN {unknown floating-point error, errno = 22}"},
    };
    for (const auto &c : cases) {
        // Nothing is reset between the cases, so each call has to replace the message and code of
        // the one before.
        EXPECT_EQ(KivExprFloatError(interp, c.value, c.errnoValue), KIV_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(Code(), c.code);
    }
}

// ---------------------------------------------------------------------
// Increments
// ---------------------------------------------------------------------

TEST_F(ArithTest, IncrementsAreExact) {
    struct {
        const char *value;
        const char *incr;
        const char *sum;
        // Expected representation of the sum, which has to follow its size: the big 2^64 plus
        // -2^64 is 0 and must return to the small type, while two times -2^63 must become big.
        const Kiv_ObjType *type;
    } cases[] = {
        {"5", "3", "8", &kivIntType},
        {"0x10", "-1", "15", &kivIntType},
        {"9223372036854775807", "1", "9223372036854775808", &kivBignumType},
        {"-9223372036854775808", "-9223372036854775808", "-18446744073709551616", &kivBignumType},
        {"18446744073709551616", "-18446744073709551616", "0", &kivIntType},
        {"18446744073709551615", "1", "18446744073709551616", &kivBignumType},
    };
    for (const auto &c : cases) {
        Ref value(Str(c.value));
        Ref incr(Str(c.incr));
        ASSERT_EQ(KivIncrObj(interp, *value, *incr), KIV_OK) << c.value;
        // The sum is always written in decimal, so 0x10 plus -1 reads 15 and the old spelling is
        // gone.
        EXPECT_EQ(Text(*value), c.sum);
        EXPECT_EQ((*value)->objType, c.type) << c.sum;
        EXPECT_EQ(Text(*incr), c.incr);
    }
}

TEST_F(ArithTest, IncrementErrors) {
    struct {
        Kiv_Obj *value;
        Kiv_Obj *incr;
        const char *message;
        // Tells which operand was at fault: an unusable increment adds a "(reading increment)"
        // line to the error trace, and an unusable value must not.
        bool readingIncrement;
    } cases[] = {
        {Str("abc"), Str("1"), "expected integer but got \"abc\"", false},
        {Str("1.5"), Str("1"), "expected integer but got \"1.5\"", false},
        {Kiv_NewDoubleObj(2.0), Str("1"), "expected integer but got \"2.0\"", false},
        {Str("08"), Str("1"), "expected integer but got \"08\"", false},
        {Str("1"), Str("1.5"), "expected integer but got \"1.5\"", true},
        {Str("1"), Str(""), "expected integer but got \"\"", true},
    };
    for (const auto &c : cases) {
        // The objects were created in the table without an owner, so the Ref made here takes
        // charge of them for this round.
        Ref value(c.value);
        Ref incr(c.incr);
        std::string before = Text(*value);
        Kiv_ResetResult(interp);
        ASSERT_EQ(KivIncrObj(interp, *value, *incr), KIV_ERROR) << c.message;
        EXPECT_EQ(Result(), c.message);
        Interp *iPtr = KivInterp(interp);
        // There may be no trace at all, in which case an empty string stands for it and the search
        // below finds nothing.
        std::string info = iPtr->errorInfo ? Text(iPtr->errorInfo) : "";
        EXPECT_EQ(info.find("\n    (reading increment)") != std::string::npos, c.readingIncrement)
                << info;
        EXPECT_EQ(Text(*value), before);
    }
}

TEST_F(ArithTest, IncrementOfASharedValuePanics) {
    Ref value(Kiv_NewIntObj(1));
    // A second Ref on the same object raises its count to 2, which is what makes it shared.
    Ref again(*value);
    Ref one(Kiv_NewIntObj(1));
    EXPECT_DEATH(KivIncrObj(interp, *value, *one), "KivIncrObj called with shared object");
}

// ---------------------------------------------------------------------
// Python 3 as the reference
// ---------------------------------------------------------------------

TEST_F(ArithTest, AgreesWithPython) {
#ifndef KIV_ARITH_ORACLE_FILE
    GTEST_SKIP() << "python3 was not found at configuration time: no reference data";
#else
    std::ifstream in(KIV_ARITH_ORACLE_FILE);
    ASSERT_TRUE(in) << "missing " << KIV_ARITH_ORACLE_FILE;
    std::string line;
    int count = 0;
    int failures = 0;
    std::map<std::string, int> perOperator;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Case c;
        // The first three fields end at a tab and the last takes the rest of the line, so messages
        // may contain spaces. An empty operand between two tabs is read correctly as "". A
        // malformed line is reported and skipped, and reading goes on.
        if (!std::getline(fields, c.op, '\t') || !std::getline(fields, c.left, '\t')
                || !std::getline(fields, c.right, '\t') || !std::getline(fields, c.expected)) {
            ADD_FAILURE() << "malformed line: " << line;
            continue;
        }
        for (Mode mode : {Mode::kFreshText, Mode::kSharedNumbers}) {
            ::testing::AssertionResult outcome = Check(c, mode);
            // The counter rises on failures only, and the first 40 are printed. The total is still
            // checked after the loop, so none gets lost.
            if (!outcome && ++failures <= 40) {
                ADD_FAILURE() << outcome.message();
            }
        }
        // Counts lines and not runs: a line checked in both modes adds one.
        perOperator[c.op]++;
        count++;
    }
    EXPECT_EQ(failures, 0);
    // An empty or truncated file would produce no failures, so the number of cases needs a lower
    // bound too.
    EXPECT_GT(count, 10000);
    for (const char *op : {"add", "sub", "mult", "div", "mod", "expon", "bitor", "bitxor",
                 "bitand", "lshift", "rshift", "eq", "neq", "lt", "gt", "le", "ge", "cmp",
                 "uminus", "bitnot", "incr"}) {
        // Looking up an operator that never occurred yields 0 and so fails. The list leaves out
        // uplus, not, tryCvt, lor and land, for which no minimum is demanded.
        EXPECT_GT(perOperator[op], 1000) << op;
    }
#endif
}

}  // namespace
