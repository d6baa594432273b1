#!/usr/bin/env python3
"""Writes expected results of printf-style conversions computed by Python's
% operator, for random values, flags, widths and precisions.

Only combinations where Python's % and the format engine follow the same
rules are generated: integers through "ll" (sign and magnitude, as Python
prints them) and non-negative 64-bit values for the unsigned radixes,
strings without the "0" flag, and finite doubles with every flag.  Each
output line is

    template <TAB> argument <TAB> expected

Usage: format_oracle.py [--seed N] [--count N] [output-file]
"""

import argparse
import random
import sys


def flags(rng, allowed):
    return "".join(f for f in allowed if rng.random() < 0.3)


def width(rng):
    return str(rng.randint(1, 30)) if rng.random() < 0.5 else ""


def precision(rng, top):
    return "." + str(rng.randint(0, top)) if rng.random() < 0.5 else ""


def rand_int(rng):
    kind = rng.random()
    if kind < 0.3:
        return rng.randint(-1000, 1000)
    if kind < 0.6:
        return rng.randint(-(1 << 63), (1 << 63) - 1)
    return rng.randint(-(1 << 200), 1 << 200)


def rand_double(rng):
    kind = rng.random()
    if kind < 0.3:
        return rng.uniform(-1000, 1000)
    if kind < 0.6:
        return rng.choice([0.0, -0.0, 0.5, 1.5, 2.5, 1e-5, 123456789.0, 1e22, 5e-324])
    return rng.uniform(-1, 1) * 10.0 ** rng.randint(-300, 300)


def rand_string(rng):
    alphabet = "abcXYZ019 -_\u00e9\u4e2d"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=20261221)
    ap.add_argument("--count", type=int, default=6000)
    ap.add_argument("output", nargs="?")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    out = open(args.output, "w", encoding="utf-8") if args.output else sys.stdout
    for i in range(args.count):
        choice = i % 4
        if choice == 0:
            # Signed decimal of any size; "-" and "0" together, and "0"
            # with a precision, are left out (Python lets "-" win).
            conv = "d"
            value = rand_int(rng)
            fl = flags(rng, "-+ ")
            prec = precision(rng, 40)
            if "-" not in fl and not prec and rng.random() < 0.3:
                fl += "0"
            spec = "%" + fl + width(rng) + prec
            out.write("%sll%s\t%d\t%s\n" % (spec, conv, value, (spec + conv) % value))
            if -(1 << 63) <= value < (1 << 63):
                out.write("%s%s\t%d\t%s\n" % (spec, conv, value, (spec + conv) % value))
        elif choice == 1:
            conv = rng.choice("xXo")
            value = rng.randint(0, (1 << 64) - 1) if rng.random() < 0.7 else rng.randint(0, 4096)
            fl = flags(rng, "-") + ("#" if conv != "o" and rng.random() < 0.4 else "")
            prec = precision(rng, 30)
            if "-" not in fl and not prec and rng.random() < 0.3:
                fl += "0"
            spec = "%" + fl + width(rng) + prec
            out.write("%s%s\t%d\t%s\n" % (spec, conv, value, (spec + conv) % value))
        elif choice == 2:
            value = rand_string(rng)
            spec = "%" + flags(rng, "-") + width(rng) + precision(rng, 10)
            out.write("%ss\t%s\t%s\n" % (spec, value, (spec + "s") % value))
        else:
            conv = rng.choice("eEfgG")
            value = rand_double(rng)
            if conv == "f" and abs(value) > 1e30:
                value = rng.uniform(-1e6, 1e6)
            spec = "%" + flags(rng, "-#0 +") + width(rng) + precision(rng, 20)
            out.write("%s%s\t%r\t%s\n" % (spec, conv, value, (spec + conv) % value))
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
