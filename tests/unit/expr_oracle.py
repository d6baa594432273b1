#!/usr/bin/env python3
"""Reference results of generated expressions, computed by Python 3.

Writes one line per expression: the expression text as the expression
language writes it (with only the parentheses its precedence rules need),
a tab, and the expected result: an integer, a double in the shortest form
that reads back (the language's layout), or "ERROR:" and the message.
The operators follow the language's rules, not Python's where they differ:
integer division and remainder round toward negative infinity, ** of
integers is exact (negative exponents give 0 except for the bases 0, 1 and
-1), unary minus binds tighter than **, & ^ | bind tighter than the
comparisons, round() rounds halves away from zero, int() wraps to 64 bits.
Expressions whose result Python cannot compute exactly (overflowing
doubles, huge integers) are left out.  The seed is fixed.
"""

import math
import random
import sys
from decimal import Decimal, ROUND_HALF_UP

# Precedence of the language's binary operators, and right association.
PREC = {'**': 17, '*': 16, '/': 16, '%': 16, '+': 15, '-': 15, '<<': 14, '>>': 14,
        '<': 13, '>': 13, '<=': 13, '>=': 13, '==': 12, '!=': 12, '&': 11, '^': 10,
        '|': 9, '&&': 8, '||': 7}
UNARY_PREC = 18


class Skip(Exception):
    """The expression cannot be checked exactly: leave it out."""


class ExprError(Exception):
    pass


def fmt_double(x):
    if math.isinf(x):
        return 'Inf' if x > 0 else '-Inf'
    if x == 0:
        return '-0.0' if math.copysign(1, x) < 0 else '0.0'
    sign = '-' if x < 0 else ''
    r = repr(abs(x))
    mant, _, exp = r.partition('e')
    exp = int(exp) if exp else 0
    intpart, _, frac = mant.partition('.')
    digits = (intpart + frac).lstrip('0')
    # Exponent of the first significant digit.
    if intpart != '0':
        e = len(intpart) - 1 + exp
    else:
        e = -(len(frac) - len(frac.lstrip('0'))) - 1 + exp
    digits = digits.rstrip('0') or '0'
    if -5 < e < 17:
        if e >= 0:
            whole = digits[:e + 1].ljust(e + 1, '0')
            rest = digits[e + 1:] or '0'
            return sign + whole + '.' + rest
        return sign + '0.' + '0' * (-e - 1) + digits
    m = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '')
    return sign + m + 'e' + ('+' if e > 0 else '-') + str(abs(e))


def fmt(v):
    if isinstance(v, bool):
        return '1' if v else '0'
    if isinstance(v, int):
        return str(v)
    return fmt_double(v)


def to_double(v):
    try:
        return float(v)
    except OverflowError:
        raise Skip()


def check_double(x):
    if math.isnan(x):
        raise ExprError('domain error: argument not in valid range')
    if math.isinf(x):
        raise Skip()
    return x


def need_int(v):
    if not isinstance(v, int):
        raise Skip()   # operand type errors are covered by the script tests
    return v


def big_ok(n):
    if isinstance(n, int) and n.bit_length() > 4000:
        raise Skip()
    return n


def binary(op, a, b):
    if op in ('&&', '||'):
        return int(bool(a) and bool(b)) if op == '&&' else int(bool(a) or bool(b))
    if op in ('<', '>', '<=', '>=', '==', '!='):
        return int({'<': a < b, '>': a > b, '<=': a <= b, '>=': a >= b,
                    '==': a == b, '!=': a != b}[op])
    if op in ('%', '<<', '>>', '&', '|', '^'):
        a, b = need_int(a), need_int(b)
        if op == '%':
            if b == 0:
                raise ExprError('divide by zero')
            return a % b
        if op in ('<<', '>>'):
            if b < 0:
                raise ExprError('negative shift argument')
            if op == '>>':
                return a >> b if b < 10000 else (0 if a >= 0 else -1)
            if b > 2000:
                raise Skip()
            return big_ok(a << b)
        return {'&': a & b, '|': a | b, '^': a ^ b}[op]
    if isinstance(a, float) or isinstance(b, float):
        x, y = to_double(a), to_double(b)
        if op == '+':
            return check_double(x + y)
        if op == '-':
            return check_double(x - y)
        if op == '*':
            return check_double(x * y)
        if op == '/':
            if y == 0:
                raise Skip()
            return check_double(x / y)
        if op == '**':
            if x == 0 and y < 0:
                raise ExprError('exponentiation of zero by negative power')
            if x < 0 and y != int(y):
                raise ExprError('domain error: argument not in valid range')
            try:
                return check_double(math.pow(x, y))
            except OverflowError:
                raise Skip()
    if op == '+':
        return big_ok(a + b)
    if op == '-':
        return big_ok(a - b)
    if op == '*':
        return big_ok(a * b)
    if op == '/':
        if b == 0:
            raise ExprError('divide by zero')
        return a // b
    if op == '**':
        if b == 0:
            return 1
        if b == 1:
            return a
        if b < 0:
            if a == 0:
                raise ExprError('exponentiation of zero by negative power')
            if a == 1:
                return 1
            if a == -1:
                return 1 if b % 2 == 0 else -1
            return 0
        if a in (0, 1):
            return a
        if a == -1:
            return 1 if b % 2 == 0 else -1
        if b * max(1, abs(a).bit_length()) > 4000:
            raise Skip()
        return a ** b
    raise AssertionError(op)


def round_half_away(x):
    return int(Decimal(x).to_integral_value(rounding=ROUND_HALF_UP))


def call(name, args):
    (a,) = args if len(args) == 1 else (None,)
    if name == 'abs':
        return abs(a)
    if name == 'double':
        return to_double(a)
    if name == 'int':
        n = a if isinstance(a, int) else int(a)
        n &= (1 << 64) - 1
        return n - (1 << 64) if n >= 1 << 63 else n
    if name == 'entier':
        return a if isinstance(a, int) else int(a)
    if name == 'round':
        return a if isinstance(a, int) else round_half_away(a)
    if name == 'isqrt':
        if a < 0:
            raise ExprError('square root of negative argument')
        return math.isqrt(a if isinstance(a, int) else int(a))
    if name == 'floor':
        if isinstance(a, int) and abs(a) > 2 ** 53:
            raise Skip()
        return float(math.floor(a))
    if name == 'ceil':
        if isinstance(a, int) and abs(a) > 2 ** 53:
            raise Skip()
        return float(math.ceil(a))
    if name == 'hypot':
        return check_double(math.hypot(to_double(args[0]), to_double(args[1])))
    raise AssertionError(name)


class Gen:
    def __init__(self, rng):
        self.rng = rng

    def literal(self):
        r = self.rng
        k = r.randrange(10)
        if k < 3:
            v = r.randrange(-20, 21)
        elif k < 5:
            v = r.choice([2 ** 63 - 1, -2 ** 63, 2 ** 62, 2 ** 31, -2 ** 31 - 1, 4294967296,
                          9007199254740993, 2 ** 53])
            v += r.randrange(-2, 3)
        elif k < 6:
            v = r.choice([1, -1]) * (2 ** r.randrange(64, 200) + r.randrange(-5, 6))
        elif k < 8:
            v = r.choice([0.5, 1.25, -2.5, 3.0, 1e10, 1e-3, 0.1, 2.0 ** 60, -7.75, 1e300,
                          1e-300, 123456.789])
        else:
            v = r.randrange(1, 10)
        return v

    def literal_text(self, v):
        if isinstance(v, float):
            return repr(v)
        if v >= 0 and self.rng.randrange(6) == 0:
            return hex(v)
        return str(v)

    # A tree: ('lit', value) | ('un', op, t) | ('bin', op, l, r) | ('fn', name, [args])
    def tree(self, depth):
        r = self.rng
        if depth == 0 or r.randrange(4) == 0:
            return ('lit', self.literal())
        k = r.randrange(12)
        if k < 8:
            op = r.choice(list(PREC))
            return ('bin', op, self.tree(depth - 1), self.tree(depth - 1))
        if k < 10:
            return ('un', r.choice(['-', '~', '!', '+']), self.tree(depth - 1))
        name = r.choice(['abs', 'double', 'int', 'entier', 'round', 'isqrt', 'floor', 'ceil',
                         'hypot'])
        n = 2 if name == 'hypot' else 1
        return ('fn', name, [self.tree(depth - 1) for _ in range(n)])


def evaluate(t):
    kind = t[0]
    if kind == 'lit':
        return t[1]
    if kind == 'un':
        v = evaluate(t[2])
        op = t[1]
        if op == '-':
            return -v
        if op == '+':
            return v
        if op == '~':
            return ~need_int(v)
        return int(not v)
    if kind == 'fn':
        return call(t[1], [evaluate(a) for a in t[2]])
    op = t[1]
    a = evaluate(t[2])
    if op == '&&' and not a:
        return 0
    if op == '||' and a:
        return 1
    return binary(op, a, evaluate(t[3]))


def text(gen, t, parent_prec=0, side=None):
    """The language's text of t, parenthesised only where its rules need."""
    kind = t[0]
    if kind == 'lit':
        s = gen.literal_text(t[1])
        # A negative literal is a unary minus applied to a number.
        if s.startswith('-') and parent_prec >= UNARY_PREC - 1:
            return '(' + s + ')'
        return s
    if kind == 'fn':
        return t[1] + '(' + ', '.join(text(gen, a) for a in t[2]) + ')'
    if kind == 'un':
        inner = text(gen, t[2], UNARY_PREC)
        if inner.startswith(t[1]) or inner.startswith(('-', '+')):
            inner = ' ' + inner
        s = t[1] + inner
        return s
    op = t[1]
    p = PREC[op]
    left = text(gen, t[2], p, 'l')
    right = text(gen, t[3], p, 'r')
    s = left + ' ' + op + ' ' + right
    needs = p < parent_prec or (p == parent_prec and (
        (side == 'r' and op != '**') or (side == 'l' and op == '**')))
    return '(' + s + ')' if needs else s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else '-'
    rng = random.Random(20261221)
    gen = Gen(rng)
    lines = []
    while len(lines) < 4000:
        t = gen.tree(rng.randrange(1, 5))
        try:
            v = evaluate(t)
            expected = fmt(v)
        except ExprError as e:
            expected = 'ERROR:' + str(e)
        except (Skip, OverflowError, ValueError):
            continue
        s = text(gen, t)
        lines.append(s + '\t' + expected)
    data = '\n'.join(lines) + '\n'
    if out == '-':
        sys.stdout.write(data)
    else:
        with open(out, 'w') as f:
            f.write(data)


if __name__ == '__main__':
    main()
