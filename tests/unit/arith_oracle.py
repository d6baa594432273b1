#!/usr/bin/env python3
"""Writes the expected results of the numeric operators for random operands.

Python's integers are exact and its floats are IEEE doubles computed by the
same C library, so it serves as an independent reference for the engine's
arithmetic.  Each output line is

    operator <TAB> left <TAB> right <TAB> expected

where the operands are texts for the number parser ("-" for the missing
right operand of a unary operator) and the expected result is one of

    i:<decimal>   an integer
    d:<repr>      a double (compared bit for bit after conversion)
    b:0 | b:1     a comparison or logical result
    c:-1|0|1      the exact ordering of two numbers
    e:<message>   an error with that message

Usage: arith_oracle.py [--seed N] [--pairs N] [output-file]
"""

import argparse
import math
import random
import sys

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
INT32_MAX = (1 << 31) - 1

SYMBOL = {
    "add": "+", "sub": "-", "mult": "*", "div": "/", "mod": "%", "expon": "**",
    "bitor": "|", "bitxor": "^", "bitand": "&", "lshift": "<<", "rshift": ">>",
    "uminus": "-", "bitnot": "~",
}

DOMAIN = "domain error: argument not in valid range"
ZERO_POWER = "exponentiation of zero by negative power"


def type_error(op, value):
    if isinstance(value, float):
        what = "non-numeric floating-point value" if math.isnan(value) else "floating-point value"
    else:
        what = "(big) integer"
    return 'e:can\'t use %s as operand of "%s"' % (what, SYMBOL[op])


def fmt_int(n):
    return "i:%d" % n


def fmt_double(x):
    if math.isnan(x):
        return "e:" + DOMAIN
    return "d:" + repr(x)


def is_float(v):
    return isinstance(v, float)


def arith(op, a, b):
    """add, sub, mult, div: any numbers except NaN."""
    for v in (a, b):
        if is_float(v) and math.isnan(v):
            return type_error(op, v)
    if is_float(a) or is_float(b):
        x, y = float(a), float(b)
        if op == "add":
            return fmt_double(x + y)
        if op == "sub":
            return fmt_double(x - y)
        if op == "mult":
            return fmt_double(x * y)
        if y == 0.0:
            if x == 0.0 or math.isnan(x):
                return "e:" + DOMAIN
            sign = math.copysign(1.0, x) * math.copysign(1.0, y)
            return fmt_double(math.copysign(math.inf, sign))
        return fmt_double(x / y)
    if op == "add":
        return fmt_int(a + b)
    if op == "sub":
        return fmt_int(a - b)
    if op == "mult":
        return fmt_int(a * b)
    if b == 0:
        return "e:divide by zero"
    return fmt_int(a // b)


def integers_only(op, a, b):
    for v in (a, b):
        if is_float(v):
            return type_error(op, v)
    return None


def integer_op(op, a, b):
    err = integers_only(op, a, b)
    if err:
        return err
    if op == "mod":
        if b == 0:
            return "e:divide by zero"
        return fmt_int(a % b)
    if op == "bitor":
        return fmt_int(a | b)
    if op == "bitxor":
        return fmt_int(a ^ b)
    if op == "bitand":
        return fmt_int(a & b)
    if b < 0:
        return "e:negative shift argument"
    if a == 0:
        return fmt_int(0)
    if op == "lshift":
        if b > INT32_MAX:
            return "e:integer value too large to represent"
        return fmt_int(a << b)
    return fmt_int(a >> b)


def expon(a, b):
    for v in (a, b):
        if is_float(v) and math.isnan(v):
            return type_error("expon", v)
    if is_float(a) or is_float(b):
        x, y = float(a), float(b)
        if x == 0.0 and y < 0.0:
            return "e:" + ZERO_POWER
        try:
            return fmt_double(math.pow(x, y))
        except ValueError:
            return "e:" + DOMAIN
        except OverflowError:
            negative = x < 0 and y == math.floor(y) and math.fmod(y, 2.0) != 0.0
            return fmt_double(-math.inf if negative else math.inf)
    if b == 0:
        return fmt_int(1)
    if b < 0:
        if a == 0:
            return "e:" + ZERO_POWER
        if a == 1:
            return fmt_int(1)
        if a == -1:
            return fmt_int(-1 if b % 2 else 1)
        return fmt_int(0)
    return fmt_int(a ** b)


def compare(op, a, b):
    if op == "cmp":
        return "c:%d" % ((a > b) - (a < b))
    result = {
        "eq": a == b, "neq": a != b, "lt": a < b,
        "gt": a > b, "le": a <= b, "ge": a >= b,
    }[op]
    return "b:%d" % int(result)


def unary(op, a):
    if op == "uminus":
        if is_float(a):
            if math.isnan(a):
                return type_error(op, a)
            return fmt_double(-a)
        return fmt_int(-a)
    if is_float(a):
        return type_error(op, a)
    return fmt_int(~a)


# ---------------------------------------------------------------------
# Operands
# ---------------------------------------------------------------------

BOUNDARY_INTS = sorted({
    s * m + d
    for m in (1 << 31, 1 << 32, 1 << 53, 1 << 62, 1 << 63, 1 << 64, 1 << 127, 1 << 128)
    for s in (1, -1)
    for d in (-1, 0, 1)
} | set(range(-3, 4)))

SPECIAL_DOUBLES = [
    0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.5, 2.0, -2.5, 3.0, 1e-300, 5e-324,
    1.7976931348623157e308, -1.7976931348623157e308, math.inf, -math.inf, math.nan,
    2.0 ** 53, 2.0 ** 53 + 2, -(2.0 ** 53), 2.0 ** 63, -(2.0 ** 63), 2.0 ** 64,
    2.0 ** 63 - 1024, 2.0 ** 100, -(2.0 ** 100), 0.1, 123.25,
]


def random_int(rng):
    r = rng.random()
    if r < 0.25:
        return rng.randint(-20, 20)
    if r < 0.45:
        return rng.randint(-(1 << 31), 1 << 31)
    if r < 0.65:
        return rng.choice(BOUNDARY_INTS)
    if r < 0.80:
        return rng.randint(INT64_MIN, INT64_MAX)
    bits = rng.randint(64, 200)
    n = rng.getrandbits(bits) | (1 << (bits - 1))
    return -n if rng.random() < 0.5 else n


def random_double(rng):
    r = rng.random()
    if r < 0.3:
        return rng.choice(SPECIAL_DOUBLES)
    if r < 0.5:
        return float(rng.randint(-(1 << 70), 1 << 70))
    if r < 0.7:
        return rng.uniform(-1000.0, 1000.0)
    return math.ldexp(rng.random() * rng.choice((1, -1)), rng.randint(-60, 210))


def random_operand(rng, double_share):
    if rng.random() < double_share:
        return random_double(rng)
    return random_int(rng)


def text_of(v, rng):
    """A text form of the operand that the number parser reads back."""
    if is_float(v):
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "-Inf" if v < 0 else "Inf"
        return repr(v)
    r = rng.random()
    if r < 0.1:
        return ("-" if v < 0 else "") + "0x%x" % abs(v)
    if r < 0.15:
        return ("-" if v < 0 else "") + "0o%o" % abs(v)
    if r < 0.2:
        return " %d " % v
    return "%d" % v


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20261221)
    parser.add_argument("--pairs", type=int, default=3000)
    parser.add_argument("output", nargs="?")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    lines = []

    def emit(op, a, b, expected):
        lines.append("%s\t%s\t%s\t%s" % (op, text_of(a, rng), "-" if b is None else text_of(b, rng),
                                         expected))

    for _ in range(args.pairs):
        # Numbers of every kind for the operators that take doubles.
        a = random_operand(rng, 0.3)
        b = random_operand(rng, 0.3)
        for op in ("add", "sub", "mult", "div"):
            emit(op, a, b, arith(op, a, b))
        for op in ("eq", "neq", "lt", "gt", "le", "ge"):
            emit(op, a, b, compare(op, a, b))
        if not (is_float(a) and math.isnan(a)) and not (is_float(b) and math.isnan(b)):
            emit("cmp", a, b, compare("cmp", a, b))
        emit("uminus", a, None, unary("uminus", a))
        emit("bitnot", a, None, unary("bitnot", a))

        # Mostly integers for the integer operators.
        a = random_operand(rng, 0.05)
        b = random_operand(rng, 0.05)
        for op in ("mod", "bitor", "bitxor", "bitand"):
            emit(op, a, b, integer_op(op, a, b))
        if not is_float(a) and not is_float(b):
            emit("incr", a, b, fmt_int(a + b))
        count = b if rng.random() < 0.3 else rng.randint(-2, 200)
        for op in ("lshift", "rshift"):
            if op == "lshift" and not is_float(count) and 4096 < count <= INT32_MAX:
                continue  # a result of up to 2^31 bits: too big to be worth it
            emit(op, a, count, integer_op(op, a, count))

        # Powers: small exponents for integers, anything for doubles.
        base = random_operand(rng, 0.2)
        if is_float(base) or rng.random() < 0.3:
            exponent = random_operand(rng, 0.5) if is_float(base) else rng.uniform(-4.0, 4.0)
            if not is_float(exponent) and abs(exponent) > 100:
                exponent = rng.randint(-100, 100)
        else:
            exponent = rng.randint(-5, 70)
        if (is_float(base) or is_float(exponent)) and rng.random() < 0.7:
            base = abs(base)  # negative bases mostly give domain errors
        emit("expon", base, exponent, expon(base, exponent))

    out = open(args.output, "w") if args.output else sys.stdout
    with out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
