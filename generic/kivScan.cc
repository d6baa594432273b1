/*
 * kivScan.cc --
 *
 *	The scan command: parses a string by a template of conversion
 *	specifiers into variables or a list.  The template is checked as a
 *	whole before any input is read.
 */

#include "kivInt.h"
#include "kivTomMath.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Leaves the message as the interpreter result and a three-part error code ending in word, then
// returns KIV_ERROR so that the command can return the call directly. ParseSpec ignores that value
// and signals failure with null instead.
int ScanError(Kiv_Interp *interp, const std::string &message, const char *word) {
    Kiv_SetObjResult(interp, Kiv_NewStringObj(message.data(), static_cast<int>(message.size())));
    Kiv_SetErrorCode(interp, "KIV", "FORMAT", word, nullptr);
    return KIV_ERROR;
}

// One character of a counted text at p (p < end).
int NextChar(const char *p, const char *end, Kiv_UniChar *chPtr) {
    // Returns the number of bytes the character takes, which callers add to their position.
    // Passing the remaining length keeps a multi-byte sequence cut off by end from being read past
    // it.
    return KivUtfToUniCharN(p, static_cast<int>(end - p), chPtr);
}

// A parsed conversion specifier.
struct ScanSpec {
    bool suppress = false;
    long xpgIndex = -1;   // 1-based positional index, -1 none
    long width = 0;       // 0: unlimited
    int size = 0;         // 0 none, 1 'h', 2 'l'/'L', 3 'll'
    int conv = 0;
    const char *setStart = nullptr;  // "[...]": the set text (after '[')
    const char *setEnd = nullptr;    // the closing ']'
};

const char *const kMixMsg = "cannot mix \"%\" and \"%n$\" conversion specifiers";
const char *const kRangeMsg = "\"%n$\" argument index out of range";

// Parses the specifier after "%" at p; returns the position after it, or
// null with the error set.
const char *ParseSpec(Kiv_Interp *interp, const char *p, const char *end, ScanSpec &spec) {
    // A star and a positional index are alternatives here: digits after "%*" can only be a width.
    if (p < end && *p == '*') {
        spec.suppress = true;
        p++;
    } else if (p < end && *p >= '0' && *p <= '9') {
        const char *q = p;
        long n = 0;
        while (q < end && *q >= '0' && *q <= '9') {
            // Growth stops once the value has passed INT_MAX, so with a 64-bit long a digit run of
            // any length cannot overflow, and the oversized number is still there for the range
            // check to reject.
            n = n > INT_MAX ? n : n * 10 + (*q - '0');
            q++;
        }
        // Only a "$" turns the digits into an index. Without it p has not moved, so the loop below
        // reads the same digits again as the width: "%12s" gives width 12, while "%2$5s" gives
        // index 2 and width 5.
        if (q < end && *q == '$') {
            spec.xpgIndex = n;
            p = q + 1;
        }
    }
    while (p < end && *p >= '0' && *p <= '9') {
        spec.width = spec.width > INT_MAX ? spec.width : spec.width * 10 + (*p - '0');
        p++;
    }
    if (p < end && *p == 'h') {
        spec.size = 1;
        p++;
    } else if (p < end && (*p == 'l' || *p == 'L')) {
        spec.size = 2;
        p++;
        // Either "l" or "L" may be followed by a second "l" to reach size 3.
        if (p < end && *p == 'l') {
            spec.size = 3;
            p++;
        }
    }
    // Reached by a lone "%" at the end of the template, and also by one that stops after its width
    // or size, such as "%5l".
    if (p >= end) {
        ScanError(interp, "bad scan conversion character \"\"", "BADTYPE");
        return nullptr;
    }
    Kiv_UniChar ch;
    int chLen = NextChar(p, end, &ch);
    spec.conv = ch;
    switch (ch) {
    case 'c':
        // Tests the value rather than the presence of digits, so "%0c" passes because width 0
        // means no limit.
        if (spec.width != 0) {
            ScanError(interp, "field width may not be specified in %c conversion", "BADWIDTH");
            return nullptr;
        }
        // The size check below applies to "c" as well; a specifier with both faults reports the
        // width first.
        [[fallthrough]];
    case 's': case 'n': case '[':
        if (spec.size != 0) {
            ScanError(interp, std::string("field size modifier may not be specified in %")
                    + static_cast<char>(ch) + " conversion", "BADSIZE");
            return nullptr;
        }
        break;
    case 'u':
        // IntegerValue hands size 3 values back unchanged, before its unsigned step, so this
        // combination has to be refused here.
        if (spec.size == 3) {
            ScanError(interp, "unsigned bignum scans are invalid", "BADUNSIGNED");
            return nullptr;
        }
        break;
    case 'd': case 'o': case 'x': case 'X': case 'b': case 'i':
    case 'e': case 'f': case 'g': case 'E': case 'G':
        break;
    default:
        ScanError(interp, "bad scan conversion character \"" + std::string(p, static_cast<size_t>(chLen))
                + "\"", "BADTYPE");
        return nullptr;
    }
    p += chLen;
    if (ch == '[') {
        // A "]" directly after "[" or "[^" is a member of the set rather than its end. For "[^]a]"
        // the set text is "^]a" and the second "]" closes it. The text keeps its "^", which InSet
        // interprets.
        spec.setStart = p;
        if (p < end && *p == '^') {
            p++;
        }
        if (p < end && *p == ']') {
            p++;
        }
        // Stepping by bytes is enough because no byte of a multi-byte UTF-8 character equals "]".
        while (p < end && *p != ']') {
            p++;
        }
        if (p >= end) {
            ScanError(interp, "unmatched [ in format string", "BRACKET");
            return nullptr;
        }
        spec.setEnd = p;
        p++;
    }
    return p;
}

// Membership of a character in a "[...]" set.
bool InSet(const ScanSpec &spec, Kiv_UniChar ch) {
    const char *p = spec.setStart;
    const char *end = spec.setEnd;
    bool negate = false;
    if (p < end && *p == '^') {
        negate = true;
        p++;
    }
    bool found = false;
    while (p < end) {
        Kiv_UniChar a;
        p += NextChar(p, end, &a);
        // A "-" forms a range only when another character follows it inside the set, so in "a-" it
        // is a literal member. A leading "-" is literal too, since it has already been taken as a.
        if (p + 1 < end && *p == '-') {
            Kiv_UniChar b;
            int bl = NextChar(p + 1, end, &b);
            // The ends may come in either order: "z-a" covers the same characters as "a-z".
            Kiv_UniChar lo = a < b ? a : b, hi = a < b ? b : a;
            if (ch >= lo && ch <= hi) {
                found = true;
            }
            p += 1 + bl;
            continue;
        }
        if (ch == a) {
            found = true;
        }
    }
    return found != negate;
}

// The value of a parsed integer for the size modifier.
Kiv_Obj *IntegerValue(Kiv_Obj *valuePtr, const ScanSpec &spec) {
    // Takes over the caller's reference to valuePtr and returns a value that again carries one
    // reference, either the same object or a replacement. Size 3 keeps the full big integer; the
    // other sizes, "h" included, are all reduced to a wide integer below.
    if (spec.size == 3) {
        return valuePtr;
    }
    Kiv_WideInt w;
    if (Kiv_GetWideIntFromObj(nullptr, valuePtr, &w) != KIV_OK) {
        mp_int big;
        Kiv_GetBignumFromObj(nullptr, valuePtr, &big);
        // A value too large for a wide integer is clamped to the limit on its own side of zero
        // instead of wrapping.
        w = mp_isneg(&big) ? LONG_MIN : LONG_MAX;
        mp_clear(&big);
    }
    Kiv_DecrRefCount(valuePtr);
    // A negative value is reinterpreted as unsigned 64-bit, so -1 becomes 18446744073709551615.
    // That no longer fits a signed wide integer, hence the string object.
    if (spec.conv == 'u' && w < 0) {
        std::string digits = std::to_string(static_cast<unsigned long long>(w));
        valuePtr = Kiv_NewStringObj(digits.data(), static_cast<int>(digits.size()));
    } else {
        valuePtr = Kiv_NewWideIntObj(w);
    }
    Kiv_IncrRefCount(valuePtr);
    return valuePtr;
}

}  // namespace

// Works in two passes over the template. The first runs ParseSpec on each specifier and settles
// how many slots are needed, so a bad template fails before any variable changes. The second walks
// template and input together, storing each converted value in its slot, and stops at the first
// mismatch or at the end of the input. Only then are the slots copied to the variables, with a
// count as the result, or gathered into a list. Each filled slot owns one reference until the
// final loop.
extern "C" int KivScanObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "string format ?varName ...?");
        return KIV_ERROR;
    }
    int formatLen;
    const char *format = Kiv_GetStringFromObj(objv[2], &formatLen);
    const char *fend = format + formatLen;
    int numVars = objc - 3;

    // Validation pass.
    bool gotXpg = false, gotSequential = false;
    long numConversions = 0;   // non-suppressed sequential ones
    long maxIndex = 0;
    // One mark per variable, used only to catch a positional index that appears twice.
    std::vector<unsigned char> assigned(static_cast<size_t>(numVars), 0);
    for (const char *p = format; p < fend;) {
        if (*p != '%') {
            Kiv_UniChar ch;
            p += NextChar(p, fend, &ch);
            continue;
        }
        p++;
        if (p < fend && *p == '%') {
            p++;
            continue;
        }
        ScanSpec spec;
        p = ParseSpec(interp, p, fend, spec);
        if (p == nullptr) {
            return KIV_ERROR;
        }
        // Suppressed specifiers produce no value, so they neither count towards the variables nor
        // take part in the check against mixing the two styles.
        if (spec.suppress) {
            continue;
        }
        // Positional conversions are counted here as well; the index check after the loop relies
        // on that.
        numConversions++;
        if (spec.xpgIndex >= 0) {
            if (gotSequential) {
                return ScanError(interp, kMixMsg, "MIXEDSPECTYPES");
            }
            gotXpg = true;
        } else {
            if (gotXpg) {
                return ScanError(interp, kMixMsg, "MIXEDSPECTYPES");
            }
            gotSequential = true;
        }
        if (spec.xpgIndex >= 0) {
            // Without variables the slots may not outnumber the template's
            // conversions, so a huge index cannot size the result.
            if (spec.xpgIndex < 1 || (numVars > 0 && spec.xpgIndex > numVars)) {
                return ScanError(interp, kRangeMsg, "INDEXRANGE");
            }
            if (numVars > 0) {
                unsigned char &mark = assigned[static_cast<size_t>(spec.xpgIndex - 1)];
                if (mark) {
                    return ScanError(interp,
                            "variable is assigned by multiple \"%n$\" conversion specifiers",
                            "POLYASSIGNED");
                }
                mark = 1;
            }
            maxIndex = spec.xpgIndex > maxIndex ? spec.xpgIndex : maxIndex;
        } else if (numVars > 0 && numConversions > numVars) {
            return ScanError(interp, "different numbers of variable names and field specifiers",
                    "FIELDVARMISMATCH");
        }
    }
    // "%2$d %1$d" has largest index 2 and two conversions and passes; "%3$d" alone has index 3
    // with one conversion and is refused.
    if (numVars == 0 && maxIndex > numConversions) {
        return ScanError(interp, kRangeMsg, "INDEXRANGE");
    }
    // Applies to sequential templates only. With positional specifiers a variable may go
    // unmentioned; its slot stays null and the variable is left alone.
    if (numVars > 0 && !gotXpg && numConversions < numVars) {
        return ScanError(interp, "variable is not assigned by any conversion specifiers",
                "UNASSIGNED");
    }
    // With variables there is one slot for each. Without them the highest index decides, or the
    // number of conversions in a sequential template.
    long numSlots = numVars > 0 ? numVars : (gotXpg ? maxIndex : numConversions);
    std::vector<Kiv_Obj *> slots(static_cast<size_t>(numSlots), nullptr);

    // Matching pass.
    int inputLen;
    const char *input = Kiv_GetStringFromObj(objv[1], &inputLen);
    const char *s = input;
    const char *send = input + inputLen;
    bool underflow = false;
    long done = 0;         // conversions completed (suppressed included)
    long seqIndex = 0;
    auto skipSpace = [&]() {
        while (s < send) {
            Kiv_UniChar ch;
            int len = NextChar(s, send, &ch);
            if (!Kiv_UniCharIsSpace(ch)) {
                break;
            }
            s += len;
        }
    };
    const char *p = format;
    while (p < fend) {
        Kiv_UniChar fch;
        int flen = NextChar(p, fend, &fch);
        // White space in the template matches any amount of it in the input, including none, so
        // running out of input here is not an underflow.
        if (Kiv_UniCharIsSpace(fch)) {
            p += flen;
            skipSpace();
            continue;
        }
        // Specifiers start at a "%" byte only (an overlong form of "%"
        // is a literal character, as the checking pass took it).
        bool isPercent = (*p == '%');
        if (!isPercent || (p + 1 < fend && p[1] == '%')) {
            // "%%" stands for one literal percent sign: two template bytes are consumed against a
            // single input character.
            if (isPercent) {
                flen = 2;
                fch = '%';
            }
            if (s >= send) {
                underflow = true;
                break;
            }
            Kiv_UniChar ich;
            int ilen = NextChar(s, send, &ich);
            if (ich != fch) {
                break;
            }
            s += ilen;
            p += flen;
            continue;
        }
        ScanSpec spec;
        // The result needs no null check, since the first pass has already accepted this same
        // specifier.
        p = ParseSpec(interp, p + 1, fend, spec);
        long slot = -1;
        if (!spec.suppress) {
            slot = spec.xpgIndex >= 0 ? spec.xpgIndex - 1 : seqIndex++;
        }
        Kiv_Obj *valuePtr = nullptr;
        // Handled before the end-of-input test because it consumes nothing and must still succeed
        // when the input is used up. The value is the byte offset reached so far.
        if (spec.conv == 'n') {
            valuePtr = Kiv_NewWideIntObj(s - input);
            Kiv_IncrRefCount(valuePtr);
        } else {
            // "%c" and "%[" take blanks as data, so leading white space is left for them.
            if (spec.conv != 'c' && spec.conv != '[') {
                skipSpace();
            }
            if (s >= send) {
                underflow = true;
                break;
            }
            // The input limited to the width (in characters).
            const char *lim = send;
            if (spec.width > 0) {
                const char *q = s;
                for (long i = 0; i < spec.width && q < send; i++) {
                    Kiv_UniChar ch;
                    q += NextChar(q, send, &ch);
                }
                lim = q;
            }
            switch (spec.conv) {
            case 's': {
                const char *q = s;
                while (q < lim) {
                    Kiv_UniChar ch;
                    int len = NextChar(q, lim, &ch);
                    if (Kiv_UniCharIsSpace(ch)) {
                        break;
                    }
                    q += len;
                }
                // Never empty: skipSpace stopped at a character that is not a space, and lim
                // leaves room for at least one.
                valuePtr = Kiv_NewStringObj(s, static_cast<int>(q - s));
                Kiv_IncrRefCount(valuePtr);
                s = q;
                break;
            }
            case 'c': {
                Kiv_UniChar ch;
                s += NextChar(s, send, &ch);
                // The result is the character's numeric code, not a one-character string.
                valuePtr = Kiv_NewWideIntObj(ch);
                Kiv_IncrRefCount(valuePtr);
                break;
            }
            case '[': {
                const char *q = s;
                while (q < lim) {
                    Kiv_UniChar ch;
                    int len = NextChar(q, lim, &ch);
                    if (!InSet(spec, ch)) {
                        break;
                    }
                    q += len;
                }
                // An empty match is a mismatch, not an underflow. No value exists yet, so nothing
                // has to be released.
                if (q == s) {
                    goto finished;
                }
                valuePtr = Kiv_NewStringObj(s, static_cast<int>(q - s));
                Kiv_IncrRefCount(valuePtr);
                s = q;
                break;
            }
            default: {
                // The flags restrict what the parser accepts for each conversion. The
                // floating-point ones add none, so a plain integer is accepted there too and
                // turned into a double further down.
                int flags = KIV_PARSE_NO_WHITESPACE;
                switch (spec.conv) {
                case 'd': case 'u': flags |= KIV_PARSE_DECIMAL_ONLY | KIV_PARSE_INTEGER_ONLY; break;
                case 'o': flags |= KIV_PARSE_OCTAL_ONLY | KIV_PARSE_INTEGER_ONLY; break;
                case 'x': case 'X': flags |= KIV_PARSE_HEXADECIMAL_ONLY | KIV_PARSE_INTEGER_ONLY; break;
                case 'b': flags |= KIV_PARSE_BINARY_ONLY | KIV_PARSE_INTEGER_ONLY; break;
                case 'i': flags |= KIV_PARSE_SCAN_PREFIXES | KIV_PARSE_INTEGER_ONLY; break;
                default: break;
                }
                valuePtr = Kiv_NewObj();
                Kiv_IncrRefCount(valuePtr);
                const char *numEnd;
                if (KivParseNumber(nullptr, valuePtr, nullptr, s, static_cast<int>(lim - s),
                        &numEnd, flags) != KIV_OK || numEnd == s) {
                    Kiv_DecrRefCount(valuePtr);
                    // Only a sign or a radix prefix before the end: the
                    // number was cut short rather than malformed.
                    underflow = lim - s <= 2 && (lim == send || spec.width > 0)
                            && std::strspn(s, "+-0xXoObB.") >= static_cast<size_t>(lim - s);
                    // With input "-" for "%d" the sign is all there is, so this counts as
                    // underflow; with "-a" the "a" makes it a mismatch. If nothing was converted
                    // before, the command returns -1 for the first and 0 for the second.
                    goto finished;
                }
                Kiv_InvalidateStringRep(valuePtr);
                // Parsing may stop before lim; whatever the number did not use stays for the rest
                // of the template.
                s = numEnd;
                if (std::strchr("eEfgG", spec.conv) != nullptr) {
                    double d;
                    Kiv_GetDoubleFromObj(nullptr, valuePtr, &d);
                    Kiv_DecrRefCount(valuePtr);
                    valuePtr = Kiv_NewDoubleObj(d);
                    Kiv_IncrRefCount(valuePtr);
                } else {
                    valuePtr = IntegerValue(valuePtr, spec);
                }
                break;
            }
            }
        }
        // Suppressed conversions count too, so "%*d %d" on the input "5" reports 0 variables set
        // rather than -1.
        done++;
        // The slot takes over the reference held here.
        if (slot >= 0 && slot < numSlots) {
            // Without variables an index may be repeated, as in "%1$d %1$d"; the later value then
            // replaces the earlier one, whose reference is dropped here.
            if (slots[static_cast<size_t>(slot)] != nullptr) {
                Kiv_DecrRefCount(slots[static_cast<size_t>(slot)]);
            }
            slots[static_cast<size_t>(slot)] = valuePtr;
        } else {
            // A suppressed conversion has slot -1, so its value is released at once.
            Kiv_DecrRefCount(valuePtr);
        }
    }
finished:
    int code = KIV_OK;
    Kiv_Obj *resultPtr = nullptr;
    if (numVars > 0) {
        long count = 0;
        for (long i = 0; i < numSlots; i++) {
            Kiv_Obj *v = slots[static_cast<size_t>(i)];
            if (v == nullptr) {
                continue;
            }
            // A failed assignment does not stop the loop: the remaining variables are still set,
            // and only the first error is kept.
            if (Kiv_ObjSetVar2(interp, objv[3 + i], nullptr, v, KIV_LEAVE_ERR_MSG) == nullptr) {
                if (code == KIV_OK) {
                    code = KIV_ERROR;
                    resultPtr = Kiv_GetObjResult(interp);
                    // Held because a later failing assignment may replace the interpreter result.
                    Kiv_IncrRefCount(resultPtr);
                }
                continue;
            }
            count++;
        }
        if (code == KIV_OK) {
            // -1 means the input ended before any conversion was completed; a mismatch on the
            // first one gives 0.
            resultPtr = Kiv_NewWideIntObj(underflow && done == 0 ? -1 : count);
        } else {
            Kiv_Obj *err = resultPtr;
            Kiv_SetObjResult(interp, err);
            Kiv_DecrRefCount(err);
            // The error is already in place, so the common step at the end must not set a result
            // again.
            resultPtr = nullptr;
        }
    } else {
        resultPtr = Kiv_NewListObj(0, nullptr);
        // Input that ends before any conversion gives an empty list. Otherwise each slot has an
        // element, empty where no value was reached: "%d %d" on "1" gives 1 and an empty string.
        if (!(underflow && done == 0)) {
            for (long i = 0; i < numSlots; i++) {
                Kiv_Obj *v = slots[static_cast<size_t>(i)];
                Kiv_ListObjAppendElement(nullptr, resultPtr, v != nullptr ? v : Kiv_NewObj());
            }
        }
    }
    // Drops the slots' own references on success and failure alike.
    for (Kiv_Obj *v : slots) {
        if (v != nullptr) {
            Kiv_DecrRefCount(v);
        }
    }
    if (resultPtr != nullptr) {
        Kiv_SetObjResult(interp, resultPtr);
    }
    return code;
}
