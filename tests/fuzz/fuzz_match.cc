// Fuzz entry point for glob matching: the input is a pattern and a string
// (split at the first 0xFF byte; a leading byte chooses the case mode).
// The UTF-8 matcher, the 16-bit matcher, the zero-terminated public call,
// the value-level matcher and the string match command must agree with one
// another and with a memoised reference that follows the matching rules
// literally (recursion at every star).

#include "kivStringInt.h"
#include "kivUniData.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

#define FUZZ_CHECK(cond)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__,     \
                    __LINE__, #cond);                                           \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

// Each step advances by the byte count the decoder reports, with the remaining length passed in,
// so zero bytes in the text do not end the loop.
std::vector<Kiv_UniChar> Decode(const std::string &text) {
    std::vector<Kiv_UniChar> out;
    int pos = 0;
    int length = static_cast<int>(text.size());
    while (pos < length) {
        Kiv_UniChar ch;
        pos += KivUtfToUniCharN(text.data() + pos, length - pos, &ch);
        out.push_back(ch);
    }
    return out;
}

// The rules, read literally: a star tries every remaining suffix.
struct Reference {
    const std::vector<Kiv_UniChar> &s;
    const std::vector<Kiv_UniChar> &p;
    bool nocase;
    // One slot per (si, pi) pair: -1 is not yet computed, 0 no match, 1 match. The caller must
    // size and fill it before the first Match.
    std::vector<signed char> memo;

    Kiv_UniChar Fold(Kiv_UniChar c) const { return nocase ? KivUniCharLower(c) : c; }

    // Every nested call has a larger pi, so the recursion cannot cycle and its depth is bounded by
    // the pattern length. The memo is never resized meanwhile, which keeps the reference m valid
    // across Compute.
    bool Match(size_t si, size_t pi) {
        // Rows are p.size() + 1 wide to give the end position a slot: with a three-unit pattern,
        // si 2 and pi 1 land at 2 * 4 + 1 = 9.
        signed char &m = memo[si * (p.size() + 1) + pi];
        if (m < 0) {
            m = Compute(si, pi) ? 1 : 0;
        }
        return m == 1;
    }

    bool Compute(size_t si, size_t pi) {
        if (pi == p.size()) {
            return si == s.size();
        }
        if (p[pi] == '*') {
            while (pi < p.size() && p[pi] == '*') {
                pi++;
            }
            if (pi == p.size()) {
                return true;
            }
            for (size_t k = si; k <= s.size(); k++) {
                if (Match(k, pi)) {
                    return true;
                }
            }
            return false;
        }
        // This test must follow the star case, since a trailing star still matches when the string
        // is used up ("a*" against "a").
        if (si == s.size()) {
            return false;
        }
        Kiv_UniChar ch = Fold(s[si]);
        if (p[pi] == '?') {
            return Match(si + 1, pi + 1);
        }
        if (p[pi] == '[') {
            size_t q = pi + 1;
            for (;;) {
                // Reaching "]" or the pattern's end without a hit fails, so "[]" matches nothing.
                // A backslash is an ordinary member here.
                if (q == p.size() || p[q] == ']') {
                    return false;
                }
                Kiv_UniChar a = Fold(p[q++]);
                if (q < p.size() && p[q] == '-') {
                    q++;
                    if (q == p.size()) {
                        return false;
                    }
                    // The unit after the dash is taken as the bound even if it is "]", so "[a-]"
                    // spans "]" to "a" and accepts "_". The bounds may come in either order.
                    Kiv_UniChar b = Fold(p[q++]);
                    if ((a <= ch && ch <= b) || (b <= ch && ch <= a)) {
                        break;
                    }
                } else if (a == ch) {
                    break;
                }
            }
            // After a hit the rest of the set is skipped. A missing "]" is tolerated: "[ab"
            // matches "a", with q stopping at the pattern's end.
            while (q < p.size() && p[q] != ']') {
                q++;
            }
            if (q < p.size()) {
                q++;
            }
            return Match(si + 1, q);
        }
        if (p[pi] == '\\') {
            if (pi + 1 == p.size()) {
                return false;
            }
            return Fold(p[pi + 1]) == ch && Match(si + 1, pi + 2);
        }
        return Fold(p[pi]) == ch && Match(si + 1, pi + 1);
    }
};

Kiv_Interp *SharedInterp() {
    static Kiv_Interp *interp = Kiv_CreateInterp();
    return interp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte is read below, so empty input is rejected; the upper limit bounds the memo
    // table and the recursion depth.
    if (size == 0 || size > 2048) {
        return 0;
    }
    bool nocase = (data[0] & 1) != 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t cut = rest.find('\xFF');
    std::string pattern = rest.substr(0, cut);
    // Without a 0xFF byte the whole rest is the pattern and the string is empty. Bytes 01 61 2A FF
    // 41 62 give pattern "a*" and string "Ab" without regard to case, so 1 is expected.
    std::string str = (cut == std::string::npos) ? std::string() : rest.substr(cut + 1);

    std::vector<Kiv_UniChar> p16 = Decode(pattern);
    std::vector<Kiv_UniChar> s16 = Decode(str);
    // The reference matcher keeps references to both arrays, so they must outlive it.
    Reference ref{s16, p16, nocase, {}};
    ref.memo.assign((s16.size() + 1) * (p16.size() + 1), -1);
    int expected = ref.Match(0, 0) ? 1 : 0;

    int utf = KivUtfMatch(str.data(), static_cast<int>(str.size()), pattern.data(),
            static_cast<int>(pattern.size()), nocase);
    FUZZ_CHECK(utf == expected);
    int uni = KivUniCharMatch(s16.data(), static_cast<int>(s16.size()), p16.data(),
            static_cast<int>(p16.size()), nocase);
    FUZZ_CHECK(uni == expected);
    // Zero-terminated arguments would be cut at an embedded zero byte and no longer be the texts
    // the reference saw.
    if (pattern.find('\0') == std::string::npos && str.find('\0') == std::string::npos) {
        FUZZ_CHECK(Kiv_StringCaseMatch(str.c_str(), pattern.c_str(), nocase) == expected);
    }

    // Values: once as fresh text, once after the character arrays exist.
    Kiv_Obj *strObj = Kiv_NewStringObj(str.data(), static_cast<int>(str.size()));
    Kiv_Obj *patObj = Kiv_NewStringObj(pattern.data(), static_cast<int>(pattern.size()));
    Kiv_IncrRefCount(strObj);
    Kiv_IncrRefCount(patObj);
    FUZZ_CHECK(KivStringMatchObj(strObj, patObj, nocase) == expected);
    Kiv_GetUnicode(strObj);
    Kiv_GetUnicode(patObj);
    FUZZ_CHECK(KivStringMatchObj(strObj, patObj, nocase) == expected);

    Kiv_Interp *interp = SharedInterp();
    std::vector<Kiv_Obj *> words = {Kiv_NewStringObj("string", -1), Kiv_NewStringObj("match", -1)};
    if (nocase) {
        words.push_back(Kiv_NewStringObj("-nocase", -1));
    }
    // The command takes the pattern first, the reverse of KivStringMatchObj.
    words.push_back(patObj);
    words.push_back(strObj);
    // The pattern and string values gain a second reference here, so the release loop below leaves
    // them alive for their own final releases.
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    int code = Kiv_EvalObjv(interp, static_cast<int>(words.size()), words.data(), 0);
    // Even a malformed pattern, such as an unclosed set, must give a plain 0 or 1 and not an
    // error.
    FUZZ_CHECK(code == KIV_OK);
    FUZZ_CHECK(std::strcmp(Kiv_GetStringResult(interp), expected ? "1" : "0") == 0);
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
    Kiv_ResetResult(interp);
    Kiv_DecrRefCount(strObj);
    Kiv_DecrRefCount(patObj);
    return 0;
}
