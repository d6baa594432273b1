#!/usr/bin/env python3
"""Writes the expected case mappings and character classes of every 16-bit
character, computed with Python's unicodedata.

Each output line is

    code upper lower title classes

with the code points in hexadecimal and classes a string of 0/1 flags in
the order alnum alpha control digit graph lower print punct space upper
wordchar.  Only single-character mappings count: a mapping that Python
gives as several characters leaves the character unchanged, except that a
character whose upper case takes several characters but whose title case is
one other character has that as its upper case (the single-character upper
case of, for example, U+1F80).  Surrogates have no mappings.  The first
line is "version <Unicode version>".

Usage: unicode_oracle.py [output-file]
"""

import sys
import unicodedata

SPACE_EXTRA = {0x85, 0x180E, 0x200B, 0x202F, 0x2060, 0xFEFF}


def single(ch, mapped):
    if len(mapped) == 1 and ord(mapped) <= 0xFFFF:
        return ord(mapped)
    return ord(ch)


def line(code):
    ch = chr(code)
    cat = unicodedata.category(ch)
    if 0xD800 <= code <= 0xDFFF:
        upper = lower = title = code
    else:
        upper = single(ch, ch.upper())
        lower = single(ch, ch.lower())
        title = single(ch, ch.title())
        if len(ch.upper()) > 1 and title != code:
            upper = title
    letter = cat in ("Lu", "Ll", "Lt", "Lm", "Lo")
    digit = cat == "Nd"
    graph = cat[0] in "LMNPS"
    if code < 0x80:
        space = ch in " \t\n\v\f\r"
    else:
        space = code in SPACE_EXTRA or cat in ("Zs", "Zl", "Zp")
    flags = [letter or digit, letter, cat in ("Cc", "Cf", "Co"), digit, graph, cat == "Ll",
             graph or cat in ("Zs", "Zl", "Zp"), cat[0] == "P", space, cat == "Lu",
             letter or digit or cat == "Pc"]
    return "%04X %04X %04X %04X %s" % (code, upper, lower, title,
                                       "".join("1" if f else "0" for f in flags))


def main():
    out = open(sys.argv[1], "w") if len(sys.argv) > 1 else sys.stdout
    out.write("version %s\n" % unicodedata.unidata_version)
    for code in range(0x10000):
        out.write(line(code) + "\n")


if __name__ == "__main__":
    main()
