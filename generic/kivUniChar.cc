// Per-character properties over the generated tables: case mappings,
// character classes, case conversion of UTF-8 text in place, comparison of
// character sequences, and the glob-style matcher shared by every command
// that takes glob patterns.

#include "kivStringInt.h"
#include "kivUniData.h"

#include <cstdint>
#include <unordered_set>

namespace {

int TitleOf(int ch, int info) {
    int mode = info & 0xE0;
    if (mode & 0x20) {
        return (mode & 0x80) ? ch - 1 : ch + 1;
    }
    if (mode == 0x80) {
        return (ch - (info >> 8)) & 0xFFFF;
    }
    return ch;
}

inline int Category(int ch) {
    return KivUniCategory(KivUniInfoOf(ch));
}

// One character of counted UTF-8 text starting at pos (pos < length).
inline int DecodeAt(const char *text, int length, int pos, Kiv_UniChar *chPtr) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0xC0) {
        *chPtr = b;
        return 1;
    }
    return KivUtfToUniCharN(text + pos, length - pos, chPtr);
}

// The two text forms the matcher walks: 16-bit units and counted UTF-8.
struct UnitText {
    const Kiv_UniChar *chars;
    int length;
    bool AtEnd(int pos) const { return pos >= length; }
    Kiv_UniChar Get(int pos, int *nextPtr) const {
        *nextPtr = pos + 1;
        return chars[pos];
    }
};

struct Utf8Text {
    const char *bytes;
    int length;
    bool AtEnd(int pos) const { return pos >= length; }
    Kiv_UniChar Get(int pos, int *nextPtr) const {
        Kiv_UniChar ch;
        *nextPtr = pos + DecodeAt(bytes, length, pos, &ch);
        return ch;
    }
};

inline Kiv_UniChar Fold(Kiv_UniChar ch, bool nocase) {
    return nocase ? KivUniCharLower(ch) : ch;
}

// The bracket set whose contents start at *posPtr (just after "[") tested
// against ch (already folded).  On a match *posPtr moves past the closing
// "]" (or to the end of the pattern when there is none).
template <class Text>
bool MatchSet(const Text &pat, int *posPtr, Kiv_UniChar ch, bool nocase) {
    int p = *posPtr;
    int next;
    for (;;) {
        if (pat.AtEnd(p)) {
            return false;
        }
        Kiv_UniChar c = pat.Get(p, &next);
        if (c == ']') {
            return false;
        }
        Kiv_UniChar start = Fold(c, nocase);
        p = next;
        if (!pat.AtEnd(p) && pat.Get(p, &next) == '-') {
            p = next;
            if (pat.AtEnd(p)) {
                return false;
            }
            Kiv_UniChar end = Fold(pat.Get(p, &next), nocase);
            p = next;
            if ((start <= ch && ch <= end) || (end <= ch && ch <= start)) {
                break;
            }
        } else if (start == ch) {
            break;
        }
    }
    while (!pat.AtEnd(p)) {
        Kiv_UniChar c = pat.Get(p, &next);
        p = next;
        if (c == ']') {
            break;
        }
    }
    *posPtr = p;
    return true;
}

// Glob matching without recursion.  Every pattern element other than "*"
// consumes exactly one character, so on a mismatch it is enough to retry
// from the most recent star with the string advanced by one character:
// the cost is bounded by the product of the two lengths however many stars
// the pattern holds.  That holds while the pattern position after a set
// does not depend on the character it matched, which fails only for a set
// holding a range that ends in "]" (the text after a match resumes at the
// next "]", which is that range's end for items before it); such patterns
// go to StarMatch.
template <class Text>
int GlobMatch(const Text &str, const Text &pat, bool nocase) {
    int s = 0;
    int p = 0;
    int starP = -1;
    int starS = 0;
    for (;;) {
        bool ok = false;
        if (pat.AtEnd(p)) {
            if (str.AtEnd(s)) {
                return 1;
            }
        } else {
            int pn;
            Kiv_UniChar pc = pat.Get(p, &pn);
            if (pc == '*') {
                do {
                    p = pn;
                    if (pat.AtEnd(p)) {
                        return 1;
                    }
                    pc = pat.Get(p, &pn);
                } while (pc == '*');
                starP = p;
                starS = s;
                continue;
            }
            if (str.AtEnd(s)) {
                // What is left needs characters, and retrying from an
                // earlier star only leaves fewer.
                return 0;
            }
            int sn;
            Kiv_UniChar sc = Fold(str.Get(s, &sn), nocase);
            if (pc == '?') {
                ok = true;
                p = pn;
            } else if (pc == '[') {
                p = pn;
                ok = MatchSet(pat, &p, sc, nocase);
            } else if (pc == '\\') {
                if (!pat.AtEnd(pn)) {
                    ok = Fold(pat.Get(pn, &p), nocase) == sc;
                }
            } else {
                ok = Fold(pc, nocase) == sc;
                p = pn;
            }
            if (ok) {
                s = sn;
                continue;
            }
        }
        if (starP < 0 || str.AtEnd(starS)) {
            return 0;
        }
        int next;
        str.Get(starS, &next);
        starS = next;
        s = starS;
        p = starP;
    }
}

// The general matcher: each star tries every later string position in
// turn (recursing once per star of the pattern), remembering the pairs of
// positions that failed so that no pair is tried twice.
template <class Text>
struct StarMatch {
    const Text &str;
    const Text &pat;
    bool nocase;
    std::unordered_set<uint64_t> failed;

    bool Match(int s, int p) {
        for (;;) {
            if (pat.AtEnd(p)) {
                return str.AtEnd(s);
            }
            int pn;
            Kiv_UniChar pc = pat.Get(p, &pn);
            if (pc == '*') {
                do {
                    p = pn;
                    if (pat.AtEnd(p)) {
                        return true;
                    }
                    pc = pat.Get(p, &pn);
                } while (pc == '*');
                for (;;) {
                    uint64_t key = (static_cast<uint64_t>(static_cast<unsigned>(s)) << 32)
                            | static_cast<unsigned>(p);
                    if (failed.count(key) == 0) {
                        if (Match(s, p)) {
                            return true;
                        }
                        failed.insert(key);
                    }
                    if (str.AtEnd(s)) {
                        return false;
                    }
                    int next;
                    str.Get(s, &next);
                    s = next;
                }
            }
            if (str.AtEnd(s)) {
                return false;
            }
            int sn;
            Kiv_UniChar sc = Fold(str.Get(s, &sn), nocase);
            bool ok = false;
            if (pc == '?') {
                ok = true;
                p = pn;
            } else if (pc == '[') {
                p = pn;
                ok = MatchSet(pat, &p, sc, nocase);
            } else if (pc == '\\') {
                if (!pat.AtEnd(pn)) {
                    ok = Fold(pat.Get(pn, &p), nocase) == sc;
                }
            } else {
                ok = Fold(pc, nocase) == sc;
                p = pn;
            }
            if (!ok) {
                return false;
            }
            s = sn;
        }
    }
};

// True when the pattern holds "-]" (a set range that may end in "]").
template <class Text>
bool MayBranch(const Text &pat) {
    int p = 0;
    bool dash = false;
    while (!pat.AtEnd(p)) {
        Kiv_UniChar c = pat.Get(p, &p);
        if (dash && c == ']') {
            return true;
        }
        dash = (c == '-');
    }
    return false;
}

template <class Text>
int Match(const Text &str, const Text &pat, bool nocase) {
    if (MayBranch(pat)) {
        StarMatch<Text> matcher{str, pat, nocase, {}};
        return matcher.Match(0, 0) ? 1 : 0;
    }
    return GlobMatch(str, pat, nocase);
}

// In-place case conversion of counted UTF-8 text; mode 0 lower, 1 upper,
// 2 title (first character title case, the rest lower case).  A character
// whose converted form needs more bytes keeps its own.
int ConvertCase(char *text, int length, int mode) {
    char *dst = text;
    int pos = 0;
    bool first = true;
    while (pos < length) {
        if (!(mode == 2 && first) && pos + 8 <= length) {
            // Eight ASCII bytes at a time: the letters of the other case
            // are found by adding to each byte without carries.
            uint64_t w;
            std::memcpy(&w, text + pos, sizeof(w));
            constexpr uint64_t kHigh = 0x8080808080808080ull;
            constexpr uint64_t kOnes = 0x0101010101010101ull;
            if ((w & kHigh) == 0) {
                uint64_t from = (mode == 1) ? 'a' : 'A';
                uint64_t above = w + (0x80 - from) * kOnes;         // >= from
                uint64_t beyond = w + (0x80 - (from + 26)) * kOnes;  // >= from + 26
                uint64_t letters = (above & ~beyond) & kHigh;
                uint64_t flip = letters >> 2;                       // 0x20 per letter
                w = (mode == 1) ? w - flip : w + flip;
                std::memcpy(dst, &w, sizeof(w));
                dst += 8;
                pos += 8;
                first = false;
                continue;
            }
        }
        auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80 && !(mode == 2 && first)) {
            // ASCII: mapped in place of the table lookup.
            if (mode == 1 && b >= 'a' && b <= 'z') {
                b = static_cast<unsigned char>(b - 32);
            } else if (mode != 1 && b >= 'A' && b <= 'Z') {
                b = static_cast<unsigned char>(b + 32);
            }
            *dst++ = static_cast<char>(b);
            pos++;
            first = false;
            continue;
        }
        Kiv_UniChar ch;
        int width = DecodeAt(text, length, pos, &ch);
        int info = KivUniInfo(ch);
        int mapped;
        if (mode == 2 && first) {
            mapped = TitleOf(ch, info);
        } else if (mode == 1) {
            mapped = KivUniUpper(ch, info);
        } else {
            mapped = KivUniLower(ch, info);
        }
        first = false;
        char buf[KIV_UTF_MAX];
        int newWidth = (mapped == ch) ? width : Kiv_UniCharToUtf(mapped, buf);
        if (mapped == ch || newWidth > width) {
            std::memmove(dst, text + pos, static_cast<size_t>(width));
            dst += width;
        } else {
            std::memcpy(dst, buf, static_cast<size_t>(newWidth));
            dst += newWidth;
        }
        pos += width;
    }
    return static_cast<int>(dst - text);
}

}  // namespace

// ------------------------------------------------------------------------
// Case mappings and classes
// ------------------------------------------------------------------------

extern "C" int Kiv_UniCharToUpper(int ch) {
    return (ch < 0 || ch > 0xFFFF) ? ch : KivUniUpper(ch, KivUniInfo(static_cast<unsigned>(ch)));
}

extern "C" int Kiv_UniCharToLower(int ch) {
    return (ch < 0 || ch > 0xFFFF) ? ch : KivUniLower(ch, KivUniInfo(static_cast<unsigned>(ch)));
}

extern "C" int Kiv_UniCharToTitle(int ch) {
    return (ch < 0 || ch > 0xFFFF) ? ch : TitleOf(ch, KivUniInfo(static_cast<unsigned>(ch)));
}

extern "C" int Kiv_UniCharIsAlnum(int ch) {
    int cat = Category(ch);
    return (cat >= KIV_UNI_LU && cat <= KIV_UNI_LO) || cat == KIV_UNI_ND;
}

extern "C" int Kiv_UniCharIsAlpha(int ch) {
    int cat = Category(ch);
    return cat >= KIV_UNI_LU && cat <= KIV_UNI_LO;
}

extern "C" int Kiv_UniCharIsControl(int ch) {
    int cat = Category(ch);
    return cat >= KIV_UNI_CC && cat <= KIV_UNI_CO;
}

extern "C" int Kiv_UniCharIsDigit(int ch) {
    return Category(ch) == KIV_UNI_ND;
}

extern "C" int Kiv_UniCharIsGraph(int ch) {
    int cat = Category(ch);
    return (cat >= KIV_UNI_LU && cat <= KIV_UNI_NO) || (cat >= KIV_UNI_PC && cat <= KIV_UNI_SO);
}

extern "C" int Kiv_UniCharIsLower(int ch) {
    return Category(ch) == KIV_UNI_LL;
}

extern "C" int Kiv_UniCharIsPrint(int ch) {
    int cat = Category(ch);
    return Kiv_UniCharIsGraph(ch) || (cat >= KIV_UNI_ZS && cat <= KIV_UNI_ZP);
}

extern "C" int Kiv_UniCharIsPunct(int ch) {
    int cat = Category(ch);
    return cat >= KIV_UNI_PC && cat <= KIV_UNI_PO;
}

extern "C" int Kiv_UniCharIsSpace(int ch) {
    return ch >= 0 && ch <= 0xFFFF && KivUniIsSpace(static_cast<Kiv_UniChar>(ch));
}

extern "C" int Kiv_UniCharIsUpper(int ch) {
    return Category(ch) == KIV_UNI_LU;
}

extern "C" int Kiv_UniCharIsWordChar(int ch) {
    return ch >= 0 && ch <= 0xFFFF && KivUniIsWordChar(static_cast<Kiv_UniChar>(ch));
}

// ------------------------------------------------------------------------
// Case conversion of text
// ------------------------------------------------------------------------

extern "C" int KivUtfConvertCase(char *text, int length, int mode) {
    return ConvertCase(text, length, mode);
}

namespace {

int ConvertTerminated(char *str, int mode) {
    int length = ConvertCase(str, static_cast<int>(std::strlen(str)), mode);
    str[length] = '\0';
    return length;
}

}  // namespace

extern "C" int Kiv_UtfToUpper(char *str) {
    return ConvertTerminated(str, 1);
}

extern "C" int Kiv_UtfToLower(char *str) {
    return ConvertTerminated(str, 0);
}

extern "C" int Kiv_UtfToTitle(char *str) {
    return ConvertTerminated(str, 2);
}

// ------------------------------------------------------------------------
// Character sequences
// ------------------------------------------------------------------------

extern "C" int Kiv_UniCharLen(const Kiv_UniChar *uniStr) {
    int length = 0;
    while (uniStr[length] != 0) {
        length++;
    }
    return length;
}

extern "C" int Kiv_UniCharNcmp(const Kiv_UniChar *ucs, const Kiv_UniChar *uct,
        unsigned long numChars) {
    for (unsigned long i = 0; i < numChars; i++) {
        if (ucs[i] != uct[i]) {
            return ucs[i] - uct[i];
        }
    }
    return 0;
}

extern "C" int Kiv_UniCharNcasecmp(const Kiv_UniChar *ucs, const Kiv_UniChar *uct,
        unsigned long numChars) {
    for (unsigned long i = 0; i < numChars; i++) {
        if (ucs[i] != uct[i]) {
            Kiv_UniChar a = KivUniCharLower(ucs[i]);
            Kiv_UniChar b = KivUniCharLower(uct[i]);
            if (a != b) {
                return a - b;
            }
        }
    }
    return 0;
}

namespace {

int UtfCompare(const char *cs, const char *ct, unsigned long numChars, bool nocase) {
    for (unsigned long i = 0; i < numChars; i++) {
        // Both texts are terminated: a shorter one ends with its zero,
        // which compares below every character.
        if (*cs == '\0' || *ct == '\0') {
            return static_cast<unsigned char>(*cs) - static_cast<unsigned char>(*ct);
        }
        Kiv_UniChar a, b;
        cs += KivUtfToUniChar(cs, &a);
        ct += KivUtfToUniChar(ct, &b);
        if (a != b && nocase) {
            a = KivUniCharLower(a);
            b = KivUniCharLower(b);
        }
        if (a != b) {
            return a - b;
        }
    }
    return 0;
}

}  // namespace

extern "C" int Kiv_UtfNcmp(const char *cs, const char *ct, unsigned long numChars) {
    return UtfCompare(cs, ct, numChars, false);
}

extern "C" int Kiv_UtfNcasecmp(const char *cs, const char *ct, unsigned long numChars) {
    return UtfCompare(cs, ct, numChars, true);
}

extern "C" const char *Kiv_UtfAtIndex(const char *src, int index) {
    Kiv_UniChar ch;
    while (index-- > 0) {
        src += KivUtfToUniChar(src, &ch);
    }
    return src;
}

extern "C" int Kiv_UniCharAtIndex(const char *src, int index) {
    Kiv_UniChar ch = 0;
    KivUtfToUniChar(Kiv_UtfAtIndex(src, index), &ch);
    return ch;
}

extern "C" const char *Kiv_UtfFindFirst(const char *src, int ch) {
    for (;;) {
        Kiv_UniChar found;
        int width = KivUtfToUniChar(src, &found);
        if (found == ch) {
            return src;
        }
        if (*src == '\0') {
            return nullptr;
        }
        src += width;
    }
}

extern "C" const char *Kiv_UtfFindLast(const char *src, int ch) {
    const char *last = nullptr;
    for (;;) {
        Kiv_UniChar found;
        int width = KivUtfToUniChar(src, &found);
        if (found == ch) {
            last = src;
        }
        if (*src == '\0') {
            return last;
        }
        src += width;
    }
}

extern "C" char *Kiv_UniCharToUtfDString(const Kiv_UniChar *uniStr, int uniLength,
        Kiv_DString *dsPtr) {
    if (uniLength < 0) {
        uniLength = Kiv_UniCharLen(uniStr);
    }
    int oldLength = Kiv_DStringLength(dsPtr);
    Kiv_DStringSetLength(dsPtr, oldLength + (uniLength + 1) * KIV_UTF_MAX);
    char *start = Kiv_DStringValue(dsPtr) + oldLength;
    char *p = start;
    for (int i = 0; i < uniLength; i++) {
        p += Kiv_UniCharToUtf(uniStr[i], p);
    }
    Kiv_DStringSetLength(dsPtr, static_cast<int>(p - Kiv_DStringValue(dsPtr)));
    return start;
}

extern "C" Kiv_UniChar *Kiv_UtfToUniCharDString(const char *src, int length,
        Kiv_DString *dsPtr) {
    if (length < 0) {
        length = static_cast<int>(std::strlen(src));
    }
    // Characters never outnumber bytes; the array is aligned by the
    // dynamic string's buffer, which starts on an allocation boundary.
    int oldLength = Kiv_DStringLength(dsPtr);
    int start = (oldLength + 1) & ~1;
    Kiv_DStringSetLength(dsPtr, start + (length + 1) * static_cast<int>(sizeof(Kiv_UniChar)));
    auto *w = reinterpret_cast<Kiv_UniChar *>(Kiv_DStringValue(dsPtr) + start);
    Kiv_UniChar *out = w;
    int pos = 0;
    while (pos < length) {
        pos += DecodeAt(src, length, pos, out++);
    }
    *out = 0;
    Kiv_DStringSetLength(dsPtr, start + static_cast<int>((out - w) * 2));
    return w;
}

// ------------------------------------------------------------------------
// Glob matching
// ------------------------------------------------------------------------

extern "C" int KivUniCharMatch(const Kiv_UniChar *string, int strLen,
        const Kiv_UniChar *pattern, int ptnLen, int nocase) {
    return Match(UnitText{string, strLen}, UnitText{pattern, ptnLen}, nocase != 0);
}

extern "C" int KivUtfMatch(const char *string, int strLen, const char *pattern, int ptnLen,
        int nocase) {
    return Match(Utf8Text{string, strLen}, Utf8Text{pattern, ptnLen}, nocase != 0);
}

extern "C" int KivGlobMatch(const char *str, int strLen, const char *pattern, int patLen) {
    return KivUtfMatch(str, strLen, pattern, patLen, 0);
}

extern "C" int Kiv_StringCaseMatch(const char *str, const char *pattern, int nocase) {
    return KivUtfMatch(str, static_cast<int>(std::strlen(str)), pattern,
            static_cast<int>(std::strlen(pattern)), nocase);
}

extern "C" int Kiv_StringMatch(const char *str, const char *pattern) {
    return Kiv_StringCaseMatch(str, pattern, 0);
}

extern "C" int Kiv_UniCharCaseMatch(const Kiv_UniChar *uniStr, const Kiv_UniChar *uniPattern,
        int nocase) {
    return KivUniCharMatch(uniStr, Kiv_UniCharLen(uniStr), uniPattern,
            Kiv_UniCharLen(uniPattern), nocase);
}
