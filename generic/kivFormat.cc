/*
 * kivFormat.cc --
 *
 *	The formatting engine behind the format command and the library's
 *	printf-style message builders: conversion specifiers with flags,
 *	widths, precisions, size modifiers (16-bit, 64-bit and arbitrary-size
 *	integers) and positional arguments.  Also the format command and its
 *	compile operation.
 */

#include "kivInt.h"
#include "kivCompCmds.h"
#include "kivTomMath.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Lengths go to the Kiv_ calls as int, so no value may be longer than this. It is a long so that
// sums of lengths can be compared with it before they are narrowed.
constexpr long kMaxValueBytes = INT_MAX;

// Leaves the message as the result and KIV FORMAT plus word as the error code. A null interp only
// suppresses the report. The return value is KIV_ERROR either way, so callers can return the call
// directly.
int FormatError(Kiv_Interp *interp, const char *message, const char *word) {
    if (interp != nullptr) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj(message, -1));
        Kiv_SetErrorCode(interp, "KIV", "FORMAT", word, nullptr);
    }
    return KIV_ERROR;
}

int OverflowError(Kiv_Interp *interp) {
    return FormatError(interp, "max size for a Kiv value exceeded", "OVERFLOW");
}

// The integer value of an argument as 64 bits; a bigger integer is reduced
// modulo 2^64.
int GetWideBits(Kiv_Interp *interp, Kiv_Obj *objPtr, Kiv_WideInt *widePtr) {
    Kiv_ClientData data;
    int type;
    // The null interp keeps this first look silent. Doubles, NaN and non-numbers fall through to
    // the reader at the end, which reports in interp.
    if (KivGetNumberFromObj(nullptr, objPtr, &data, &type) == KIV_OK) {
        if (type == KIV_NUMBER_INT) {
            *widePtr = *static_cast<Kiv_WideInt *>(data);
            return KIV_OK;
        }
        // Only the low 64 bits survive: 2^64 + 5 gives 5. The 'll' size avoids this loss by going
        // through a bignum in FormatInteger.
        if (type == KIV_NUMBER_BIG) {
            *widePtr = static_cast<Kiv_WideInt>(mp_get_i64(static_cast<mp_int *>(data)));
            return KIV_OK;
        }
    }
    // Not an integer: the integer reader gives the message.
    return Kiv_GetWideIntFromObj(interp, objPtr, widePtr);
}

// Digits of an unsigned 64-bit magnitude in the base, lower case.
std::string UnsignedDigits(unsigned long long value, int base) {
    // Base 2 is the longest case, with 64 digits for a full 64-bit value.
    char buf[72];
    int n = 0;
    // Remainders come out lowest digit first, so they are reversed below: 10 in base 2 collects 0,
    // 1, 0, 1 and returns "1010". The test at the end of the loop makes 0 yield one digit rather
    // than an empty string.
    do {
        buf[n++] = "0123456789abcdef"[value % static_cast<unsigned>(base)];
        value /= static_cast<unsigned>(base);
    } while (value != 0);
    std::string digits(static_cast<size_t>(n), '0');
    for (int i = 0; i < n; i++) {
        digits[static_cast<size_t>(i)] = buf[n - 1 - i];
    }
    return digits;
}

// The parsed options of one conversion, built afresh for each specifier. The number formatters
// take it by reference and clear zero once they have dealt with zero padding, so that the caller's
// own padding uses spaces.
struct Spec {
    bool minus = false, sharp = false, zero = false, space = false, plus = false;
    long width = 0;
    long precision = -1;  // -1: none
    int size = 0;         // 0 default (64-bit), 1 'h', 2 'll'
};

// One integer conversion into field; KIV_ERROR on a bad argument.
int FormatInteger(Kiv_Interp *interp, Kiv_Obj *argPtr, int ch, Spec &spec, std::string &field) {
    // Works in three steps: get a sign and the digits of the magnitude, choose a prefix, then put
    // zeros between the two. Padding with spaces up to the width is left to Kiv_AppendFormatToObj.
    // A failure has already been reported in interp when this returns.
    int base = 10;
    switch (ch) {
    case 'o': base = 8; break;
    case 'x': case 'X': base = 16; break;
    case 'b': base = 2; break;
    default: break;
    }
    bool negative = false;
    bool isZero;
    std::string digits;
    bool signedForm = (ch == 'd');
    // Arbitrary-size integers have no fixed width to wrap around in, so 'u' is refused and the
    // other bases show a signed magnitude: -255 gives "-ff" with %llx, but "ffffffffffffff01" with
    // plain %x.
    if (spec.size == 2) {
        if (ch == 'u') {
            return FormatError(interp, "unsigned bignum format is invalid", "BADUNSIGNED");
        }
        mp_int big;
        if (Kiv_GetBignumFromObj(interp, argPtr, &big) != KIV_OK) {
            return KIV_ERROR;
        }
        negative = mp_isneg(&big);
        isZero = mp_iszero(&big);
        mp_int mag;
        int length = 0;
        bool ok = mp_init(&mag) == MP_OKAY && mp_abs(&big, &mag) == MP_OKAY
                && mp_radix_size(&mag, base, &length) == MP_OKAY;
        std::vector<char> buf(static_cast<size_t>(length) + 2, '\0');
        size_t written = 0;
        if (!ok || mp_to_radix(&mag, buf.data(), buf.size(), &written, base) != MP_OKAY) {
            mp_clear(&mag);
            mp_clear(&big);
            return FormatError(interp, "out of memory", "OVERFLOW");
        }
        digits.assign(buf.data());
        // mp_to_radix writes upper-case letters. Lowering them matches UnsignedDigits, and 'X'
        // raises the whole field again at the end.
        for (char &c : digits) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        mp_clear(&mag);
        mp_clear(&big);
        // Bignums carry a sign in every base, so the plus and space flags apply to them even in
        // hex, octal or binary.
        signedForm = true;
    } else {
        Kiv_WideInt w;
        if (GetWideBits(interp, argPtr, &w) != KIV_OK) {
            return KIV_ERROR;
        }
        unsigned long long mag;
        if (spec.size == 1) {
            if (ch == 'd') {
                // Keeps the low 16 bits and reads them as signed: 40000 becomes -25536 under %hd,
                // while %hu still shows 40000. The negation is done in long, so that -32768 has a
                // positive counterpart.
                auto h = static_cast<short>(static_cast<unsigned short>(w));
                negative = h < 0;
                mag = negative ? static_cast<unsigned long long>(-static_cast<long>(h))
                               : static_cast<unsigned long long>(h);
            } else {
                mag = static_cast<unsigned short>(w);
            }
        } else if (ch == 'd') {
            negative = w < 0;
            // Subtracting in unsigned arithmetic is defined for every input. Negating w itself
            // would overflow for the smallest 64-bit value, whose magnitude here comes out as
            // 9223372036854775808.
            mag = negative ? 0ULL - static_cast<unsigned long long>(w)
                           : static_cast<unsigned long long>(w);
        } else {
            mag = static_cast<unsigned long long>(w);
        }
        isZero = (mag == 0);
        digits = UnsignedDigits(mag, base);
    }

    std::string prefix;
    if (negative) {
        prefix = "-";
    } else if (signedForm && spec.plus) {
        prefix = "+";
    } else if (signedForm && spec.space) {
        prefix = " ";
    }
    // The base marker follows the sign, so -255 under %#llx gives "-0xff".
    if (spec.sharp) {
        if (base == 16) {
            prefix += "0x";
        } else if (base == 2) {
            prefix += "0b";
        } else if (base == 8) {
            prefix += "0";
            // The prefix is already a zero, so the digit is dropped to show 0 under %#o as "0" and
            // not "00".
            if (isZero) {
                digits.clear();
            }
        }
    }
    // Precision is a minimum count of digits that leaves out the prefix: 42 under %+.5d gives
    // "+00042". It also cancels the zero flag, so 5 under %08.3d is "005" with five spaces in
    // front.
    if (spec.precision >= 0) {
        if (static_cast<long>(digits.size()) < spec.precision) {
            if (spec.precision > kMaxValueBytes) {
                return OverflowError(interp);
            }
            digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
        }
        spec.zero = false;
    } else if (spec.zero) {
        // Zeros must go after the sign and base marker, which is why they are added here and not
        // by the caller: -42 under %06d has 3 characters, gets 3 zeros and becomes "-00042"
        // instead of "000-42".
        long have = static_cast<long>(prefix.size() + digits.size());
        if (have < spec.width) {
            digits.insert(0, static_cast<size_t>(spec.width - have), '0');
        }
        spec.zero = false;
    }
    field = prefix + digits;
    // Raises the prefix too, so 255 under %#X gives "0XFF".
    if (ch == 'X') {
        for (char &c : field) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return KIV_OK;
}

// A floating-point conversion through the C library, with the system's
// spelling of infinities and NaN.
int FormatDouble(Kiv_Interp *interp, Kiv_Obj *argPtr, int ch, Spec &spec, std::string &field) {
    double d;
    Kiv_ClientData data;
    int type;
    // A NaN is taken straight from the number and printed, without going through
    // Kiv_GetDoubleFromObj.
    if (KivGetNumberFromObj(nullptr, argPtr, &data, &type) == KIV_OK && type == KIV_NUMBER_NAN) {
        d = *static_cast<double *>(data);
    } else if (Kiv_GetDoubleFromObj(interp, argPtr, &d) != KIV_OK) {
        return KIV_ERROR;
    }
    // Width and precision are passed as "*" arguments, so the format stays short whatever their
    // size: at most 11 bytes with all five flags, a precision and the terminator.
    char fmt[16];
    int n = 0;
    fmt[n++] = '%';
    if (spec.minus) fmt[n++] = '-';
    if (spec.sharp) fmt[n++] = '#';
    if (spec.zero) fmt[n++] = '0';
    if (spec.space) fmt[n++] = ' ';
    if (spec.plus) fmt[n++] = '+';
    fmt[n++] = '*';
    if (spec.precision >= 0) {
        fmt[n++] = '.';
        fmt[n++] = '*';
    }
    // The lower-case form is used even for 'E' and 'G', so that infinities and NaN always come
    // back in the spelling searched for below. Upper case is restored afterwards.
    fmt[n++] = static_cast<char>(std::tolower(ch));
    fmt[n] = '\0';
    // The longest %f output without an explicit precision is a sign, 309 integer digits, a point
    // and 6 decimals, 317 in all, so 320 covers it. A larger width replaces that base, and a
    // requested precision is added on top.
    long room = (spec.width > 320 ? spec.width : 320) + (spec.precision > 0 ? spec.precision : 0);
    // Also guarantees that width and precision fit the int casts in the snprintf calls.
    if (room >= kMaxValueBytes - 16) {
        return OverflowError(interp);
    }
    std::vector<char> buf(static_cast<size_t>(room) + 16);
    int len;
    if (spec.precision >= 0) {
        len = std::snprintf(buf.data(), buf.size(), fmt, static_cast<int>(spec.width),
                static_cast<int>(spec.precision), d);
    } else {
        len = std::snprintf(buf.data(), buf.size(), fmt, static_cast<int>(spec.width), d);
    }
    if (len < 0) {
        return OverflowError(interp);
    }
    // snprintf returns the length it wanted to write, which may exceed what it stored, so the copy
    // is capped at the buffer less its terminator.
    field.assign(buf.data(), static_cast<size_t>(len) < buf.size() ? static_cast<size_t>(len)
                                                                    : buf.size() - 1);
    // The word may follow padding or a sign, hence the search. Three letters replace three, which
    // keeps the width right. Under 'E' and 'G' the loop below turns them into "INF" and "NAN".
    if (!std::isfinite(d)) {
        size_t pos = field.find(std::isnan(d) ? "nan" : "inf");
        if (pos != std::string::npos) {
            field.replace(pos, 3, std::isnan(d) ? "NaN" : "Inf");
        }
    }
    if (ch == 'E' || ch == 'G') {
        for (char &c : field) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    spec.zero = false;  // the C library did the padding
    return KIV_OK;
}

// Reads a decimal digit run; values beyond the size limit saturate.
long ReadDigits(const char *&p) {
    long value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value <= kMaxValueBytes) {
            value = value * 10 + (*p - '0');
        }
        p++;
    }
    return value;
}

}  // namespace

// Walks the format once, gathering output in a local string that is appended only when the whole
// format has succeeded, so a failure leaves appendObj with its old text. Arguments left over at
// the end are ignored. interp may be null, in which case errors show only in the return code. A
// shared appendObj panics.
extern "C" int Kiv_AppendFormatToObj(Kiv_Interp *interp, Kiv_Obj *appendObj, const char *format,
        int objc, Kiv_Obj *const objv[]) {
    if (Kiv_IsShared(appendObj)) {
        Kiv_Panic("%s called with shared object", "Kiv_AppendFormatToObj");
    }
    int originalLength;
    Kiv_GetStringFromObj(appendObj, &originalLength);
    // Text already in appendObj counts towards the size limit.
    long total = originalLength;
    std::string out;
    int objIndex = 0;
    // The first conversion decides whether a format is positional or sequential, and a later one
    // of the other kind is an error. "%%" sets neither flag and can appear in both.
    bool gotXpg = false, gotSequential = false;
    const char *p = format;
    const char *mixMsg = "cannot mix \"%\" and \"%n$\" conversion specifiers";
    const char *rangeMsg = "\"%n$\" argument index out of range";
    const char *badIndex = nullptr;
    const char *badWord = nullptr;

    // Only records the error, which is reported after the loop. A non-null badIndex also ends the
    // loop, so the first failure is the one the user sees.
    auto fail = [&](const char *msg, const char *word) {
        badIndex = msg;
        badWord = word;
    };

    // Set when the message is already in interp, so that the end of the function does not replace
    // it.
    bool argError = false;
    while (*p != '\0' && badIndex == nullptr) {
        if (*p != '%') {
            const char *start = p;
            while (*p != '\0' && *p != '%') {
                p++;
            }
            out.append(start, static_cast<size_t>(p - start));
            if (total + static_cast<long>(out.size()) > kMaxValueBytes) {
                fail("max size for a Kiv value exceeded", "OVERFLOW");
            }
            continue;
        }
        p++;
        if (*p == '%') {
            out.push_back('%');
            p++;
            continue;
        }
        // Positional index "n$".
        bool thisXpg = false;
        if (*p >= '0' && *p <= '9') {
            // Looks ahead with a copy of p, since digits without a "$" are not an index. In "%05d"
            // the copy is dropped and the same characters are read again as the zero flag and
            // width 5.
            const char *q = p;
            long n = ReadDigits(q);
            if (*q == '$') {
                if (gotSequential) {
                    fail(mixMsg, "MIXEDSPECTYPES");
                    break;
                }
                gotXpg = true;
                thisXpg = true;
                if (n < 1 || n > objc) {
                    fail(rangeMsg, "INDEXRANGE");
                    break;
                }
                // Positions count from 1, so "%2$s" reads objv[1].
                objIndex = static_cast<int>(n - 1);
                p = q + 1;
            }
        }
        if (!thisXpg) {
            if (gotXpg) {
                fail(mixMsg, "MIXEDSPECTYPES");
                break;
            }
            gotSequential = true;
        }
        // The next argument, or an error for a missing one.
        auto nextArg = [&](bool advance) -> Kiv_Obj * {
            if (objIndex >= objc) {
                if (gotXpg) {
                    fail(rangeMsg, "INDEXRANGE");
                } else {
                    fail("not enough arguments for all format specifiers", "FIELDVARMISMATCH");
                }
                return nullptr;
            }
            Kiv_Obj *argPtr = objv[objIndex];
            if (advance) {
                objIndex++;
            }
            return argPtr;
        };
        Spec spec;
        // Flags may come in any order and may repeat. A '0' counts as a flag only before the first
        // other character: in "%10d" the '1' ends this loop and the width is read as 10.
        for (;; p++) {
            if (*p == '-') spec.minus = true;
            else if (*p == '#') spec.sharp = true;
            else if (*p == '0') spec.zero = true;
            else if (*p == ' ') spec.space = true;
            else if (*p == '+') spec.plus = true;
            else break;
        }
        // A "*" value: the next argument as an int; false on failure.
        auto starArg = [&](int *valuePtr) -> bool {
            p++;
            Kiv_Obj *argPtr = nextArg(true);
            if (argPtr == nullptr) {
                return false;
            }
            if (Kiv_GetIntFromObj(interp, argPtr, valuePtr) != KIV_OK) {
                argError = true;
                return false;
            }
            return true;
        };
        if (*p >= '0' && *p <= '9') {
            spec.width = ReadDigits(p);
        } else if (*p == '*') {
            int w;
            if (!starArg(&w)) {
                break;
            }
            // A width of -8 means left-justified in 8 columns. Widening before the negation
            // matters because the smallest int has no positive int counterpart.
            if (w < 0) {
                spec.minus = true;
                spec.width = -static_cast<long>(w);
            } else {
                spec.width = w;
            }
        }
        if (spec.width > kMaxValueBytes) {
            fail("max size for a Kiv value exceeded", "OVERFLOW");
            break;
        }
        if (*p == '.') {
            p++;
            if (*p >= '0' && *p <= '9') {
                spec.precision = ReadDigits(p);
            } else if (*p == '*') {
                int prec;
                if (!starArg(&prec)) {
                    break;
                }
                // A negative "*" precision counts as 0, so %.*s then prints nothing.
                spec.precision = prec < 0 ? 0 : prec;
            } else {
                spec.precision = 0;
            }
            if (spec.precision > kMaxValueBytes) {
                fail("max size for a Kiv value exceeded", "OVERFLOW");
                break;
            }
        }
        if (*p == 'h') {
            spec.size = 1;
            p++;
        } else if (*p == 'l') {
            // A single 'l' is accepted and changes nothing, since the default size is already 64
            // bits. Only a second 'l' selects bignums.
            p++;
            if (*p == 'l') {
                spec.size = 2;
                p++;
            }
        }
        // Must come before the strchr test, because strchr also finds the terminating null and
        // would accept the end of the format as a specifier.
        if (*p == '\0') {
            fail("format string ended in middle of field specifier", "INCOMPLETE");
            break;
        }
        Kiv_UniChar uch;
        // Only the length is used: it lets the error message quote a whole multi-byte character
        // instead of its first byte.
        int chLen = KivUtfToUniCharN(p, static_cast<int>(std::strlen(p)), &uch);
        int ch = *p == 'i' ? 'd' : static_cast<unsigned char>(*p);
        if (std::strchr("scduoxXbeEfgG", ch) == nullptr || ch >= 0x80) {
            if (interp != nullptr) {
                std::string msg = "bad field specifier \"";
                msg.append(p, static_cast<size_t>(chLen));
                msg += "\"";
                Kiv_SetObjResult(interp, Kiv_NewStringObj(msg.c_str(), static_cast<int>(msg.size())));
                Kiv_SetErrorCode(interp, "KIV", "FORMAT", "BADTYPE", nullptr);
            }
            argError = true;
            break;
        }
        p += chLen;
        // A positional conversion leaves the index alone, because the next specifier sets its own.
        Kiv_Obj *argPtr = nextArg(!gotXpg);
        if (argPtr == nullptr) {
            break;
        }
        std::string field;
        long fieldChars;
        switch (ch) {
        case 's': {
            int length;
            const char *bytes = Kiv_GetStringFromObj(argPtr, &length);
            // Precision counts characters, not bytes: %.2s of "héllo" stops after 2 characters and
            // copies 3 bytes.
            if (spec.precision >= 0) {
                const char *q = bytes;
                const char *end = bytes + length;
                long count = 0;
                while (q < end && count < spec.precision) {
                    Kiv_UniChar c;
                    q += KivUtfToUniCharN(q, static_cast<int>(end - q), &c);
                    count++;
                }
                field.assign(bytes, static_cast<size_t>(q - bytes));
                fieldChars = count;
            } else {
                field.assign(bytes, static_cast<size_t>(length));
                // Padding is measured in characters, while the size check below uses the bytes of
                // field.
                fieldChars = Kiv_NumUtfChars(bytes, length);
            }
            break;
        }
        case 'c': {
            Kiv_WideInt w;
            if (GetWideBits(interp, argPtr, &w) != KIV_OK) {
                argError = true;
                break;
            }
            char buf[8];
            // Only the low 16 bits select the character, so 65601 (0x10041) prints "A".
            int n = Kiv_UniCharToUtf(static_cast<int>(w & 0xFFFF), buf);
            field.assign(buf, static_cast<size_t>(n));
            fieldChars = 1;
            break;
        }
        case 'e': case 'E': case 'f': case 'g': case 'G':
            if (FormatDouble(interp, argPtr, ch, spec, field) != KIV_OK) {
                argError = true;
                break;
            }
            fieldChars = static_cast<long>(field.size());
            break;
        default:
            if (FormatInteger(interp, argPtr, ch, spec, field) != KIV_OK) {
                argError = true;
                break;
            }
            fieldChars = static_cast<long>(field.size());
            break;
        }
        // The breaks above leave only the switch, so the loop is ended here. It also keeps
        // fieldChars from being read after a failure, when it has no value.
        if (argError) {
            break;
        }
        long pad = spec.width > fieldChars ? spec.width - fieldChars : 0;
        if (total + static_cast<long>(out.size()) + static_cast<long>(field.size()) + pad
                > kMaxValueBytes) {
            fail("max size for a Kiv value exceeded", "OVERFLOW");
            break;
        }
        // The number formatters have cleared zero by now, so zeros appear here only for 's' and
        // 'c': "ab" under %05s gives "000ab".
        char padChar = spec.zero ? '0' : ' ';
        if (!spec.minus) {
            out.append(static_cast<size_t>(pad), padChar);
        }
        out += field;
        if (spec.minus) {
            out.append(static_cast<size_t>(pad), padChar);
        }
        continue;
    }
    bool failed = badIndex != nullptr || argError;
    if (failed) {
        if (badIndex != nullptr) {
            FormatError(interp, badIndex, badWord);
        }
        Kiv_SetObjLength(appendObj, originalLength);
        return KIV_ERROR;
    }
    Kiv_AppendToObj(appendObj, out.data(), static_cast<int>(out.size()));
    return KIV_OK;
}

// Returns a new value on which no reference has been taken, or null on failure with the error in
// interp. A caller must hand the value on or release it.
extern "C" Kiv_Obj *Kiv_Format(Kiv_Interp *interp, const char *format, int objc,
        Kiv_Obj *const objv[]) {
    Kiv_Obj *objPtr = Kiv_NewObj();
    if (Kiv_AppendFormatToObj(interp, objPtr, format, objc, objv) != KIV_OK) {
        Kiv_DecrRefCount(objPtr);
        return nullptr;
    }
    return objPtr;
}

namespace {

// Turns native printf arguments into values following the directives of
// the format, then formats them with the engine.
void AppendPrintfVA(Kiv_Obj *objPtr, const char *format, va_list args) {
    std::vector<Kiv_Obj *> values;
    const char *p = format;
    while (*p != '\0') {
        if (*p++ != '%') {
            continue;
        }
        if (*p == '%') {
            p++;
            continue;
        }
        bool seenDot = false;
        long precision = -1;
        int size = 0;
        bool done = false;
        while (!done && *p != '\0') {
            char c = *p++;
            switch (c) {
            case '*':
                // Queued ahead of the converted value, which is the order in which the engine
                // takes them.
                values.push_back(Kiv_NewWideIntObj(va_arg(args, int)));
                break;
            case '.':
                seenDot = true;
                break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                // Steps back so that ReadDigits sees the whole number. Digits before a dot are
                // dropped here, as the engine reads the width itself.
                p--;
                long n = ReadDigits(p);
                if (seenDot) {
                    precision = n;
                }
                break;
            }
            case 'h':
                size = 1;
                break;
            case 'l':
                size = 2;
                break;
            case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
                // Arguments narrower than int arrive promoted to int, so 'h' needs no case of its
                // own here.
                values.push_back(Kiv_NewWideIntObj(size == 2 ? va_arg(args, long)
                                                             : va_arg(args, int)));
                done = true;
                break;
            case 'e': case 'E': case 'f': case 'g': case 'G':
                values.push_back(Kiv_NewDoubleObj(va_arg(args, double)));
                done = true;
                break;
            case 's': {
                const char *text = va_arg(args, const char *);
                int length = 0;
                // With a precision given in digits, no byte past it is read, so the text need not
                // be null-terminated. The limit here is in bytes: %.3s of "ééé" reads one and a
                // half characters and keeps "é".
                while ((precision < 0 || length < precision) && text[length] != '\0') {
                    length++;
                }
                // Leading stray continuation bytes and a split final
                // character are dropped.
                int skip = 0;
                while (skip < 3 && skip < length && (text[skip] & 0xC0) == 0x80) {
                    skip++;
                }
                int keep = KivUtfCutLength(text + skip, length - skip, length - skip);
                values.push_back(Kiv_NewStringObj(text + skip, keep));
                done = true;
                break;
            }
            case '-': case '#': case ' ': case '+': case '$':
                break;
            default:
                done = true;
                break;
            }
        }
    }
    int n = static_cast<int>(values.size());
    // The values start without references. Holding one on each keeps them alive when the list
    // built for the error message is released.
    for (Kiv_Obj *v : values) {
        Kiv_IncrRefCount(v);
    }
    // Callers get no status back, so a failure is written into the text itself. The engine has
    // left objPtr as it was, and the message follows whatever it already held.
    if (Kiv_AppendFormatToObj(nullptr, objPtr, format, n, values.data()) != KIV_OK) {
        Kiv_Obj *list = Kiv_NewListObj(n, values.data());
        Kiv_IncrRefCount(list);
        std::string msg = "Unable to format \"";
        msg += format;
        msg += "\" with supplied arguments: ";
        msg += Kiv_GetString(list);
        Kiv_AppendToObj(objPtr, msg.data(), static_cast<int>(msg.size()));
        Kiv_DecrRefCount(list);
    }
    for (Kiv_Obj *v : values) {
        Kiv_DecrRefCount(v);
    }
}

}  // namespace

extern "C" Kiv_Obj *Kiv_ObjPrintf(const char *format, ...) {
    Kiv_Obj *objPtr = Kiv_NewObj();
    va_list args;
    va_start(args, format);
    AppendPrintfVA(objPtr, format, args);
    va_end(args);
    return objPtr;
}

// objPtr must be unshared, or the engine panics.
extern "C" void Kiv_AppendPrintfToObj(Kiv_Obj *objPtr, const char *format, ...) {
    va_list args;
    va_start(args, format);
    AppendPrintfVA(objPtr, format, args);
    va_end(args);
}

extern "C" int KivFormatObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "formatString ?arg ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *resultPtr = Kiv_Format(interp, Kiv_GetString(objv[1]), objc - 2, objv + 2);
    if (resultPtr == nullptr) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

/*
 * Compile operation: a known format with known arguments becomes its
 * result (or the raise of its error); a format of only "%s" and "%%" with
 * one argument per "%s" becomes a concatenation of the pieces.
 */
extern "C" int KivCompileFormatCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    int numWords = parsePtr->wordCount;
    // KIV_ERROR from this function declines to compile, and the command is then invoked at run
    // time. Each such return comes before any code is emitted, so envPtr is left without half a
    // command.
    if (numWords < 2) {
        return KIV_ERROR;
    }
    Kiv_Token *formatTok = KivTokenAfter(parsePtr->tokens);
    Kiv_Obj *formatObj = Kiv_NewObj();
    Kiv_IncrRefCount(formatObj);
    if (!KivWordKnownAtCompileTime(formatTok, formatObj)) {
        Kiv_DecrRefCount(formatObj);
        return KIV_ERROR;
    }
    int numArgs = numWords - 2;
    std::vector<Kiv_Obj *> args;
    bool allKnown = true;
    Kiv_Token *tokenPtr = KivTokenAfter(formatTok);
    for (int i = 0; i < numArgs; i++, tokenPtr = KivTokenAfter(tokenPtr)) {
        Kiv_Obj *argObj = Kiv_NewObj();
        Kiv_IncrRefCount(argObj);
        // Stored before the test, so that release also covers the word that turns out to be
        // unknown.
        args.push_back(argObj);
        if (!KivWordKnownAtCompileTime(tokenPtr, argObj)) {
            allKnown = false;
            break;
        }
    }
    auto release = [&]() {
        for (Kiv_Obj *a : args) {
            Kiv_DecrRefCount(a);
        }
        Kiv_DecrRefCount(formatObj);
    };
    int formatLen;
    const char *formatText = Kiv_GetStringFromObj(formatObj, &formatLen);
    if (allKnown) {
        // Formatting at compile time may leave an error message as the interpreter's result. The
        // earlier result is held with its own reference and put back once the code is emitted.
        Kiv_Obj *saved = Kiv_GetObjResult(interp);
        Kiv_IncrRefCount(saved);
        Kiv_Obj *resultPtr = Kiv_Format(interp, formatText, numArgs, args.data());
        if (resultPtr == nullptr) {
            KivCompileSyntaxError(interp, envPtr);
        } else {
            int length;
            const char *bytes = Kiv_GetStringFromObj(resultPtr, &length);
            KivPushLiteralBytes(envPtr, bytes, length);
            Kiv_DecrRefCount(resultPtr);
        }
        Kiv_ResetResult(interp);
        Kiv_SetObjResult(interp, saved);
        Kiv_DecrRefCount(saved);
        // formatText points into formatObj, so the references go only after its last use. The path
        // below likewise copies the text into pieces first.
        release();
        return KIV_OK;
    }
    // Only "%s" and "%%": the pieces between conversions.
    std::vector<std::string> pieces(1);
    int numS = 0;
    for (int i = 0; i < formatLen; i++) {
        if (formatText[i] != '%') {
            pieces.back().push_back(formatText[i]);
            continue;
        }
        if (i + 1 < formatLen && formatText[i + 1] == '%') {
            pieces.back().push_back('%');
            i++;
        } else if (i + 1 < formatLen && formatText[i + 1] == 's') {
            numS++;
            pieces.emplace_back();
            i++;
        } else {
            release();
            return KIV_ERROR;
        }
    }
    release();
    // With too few arguments the command has to raise its error when run, and surplus ones are
    // left to it as well. The cap bounds the operand count at 125 words plus 126 pieces, 251,
    // which fits the one-byte operand of INST_CONCAT_1.
    if (numS != numArgs || numS > 125) {
        return KIV_ERROR;
    }
    int count = 0;
    tokenPtr = KivTokenAfter(formatTok);
    // Pieces and argument words are pushed alternately, in output order. Empty pieces are skipped,
    // and count tracks what is on the stack: "x=%s" pushes "x=" and the word, then joins 2.
    for (int i = 0; i <= numS; i++) {
        if (!pieces[static_cast<size_t>(i)].empty()) {
            KivPushLiteralBytes(envPtr, pieces[static_cast<size_t>(i)].data(),
                    static_cast<int>(pieces[static_cast<size_t>(i)].size()));
            count++;
        }
        if (i < numS) {
            KivCompileWord(interp, tokenPtr, envPtr);
            tokenPtr = KivTokenAfter(tokenPtr);
            count++;
        }
    }
    // Reached for a format of just "%s". The empty literal gives the concatenation a second
    // operand, so the word's value goes through the same join as in longer formats.
    if (count == 1) {
        KivPushLiteralBytes(envPtr, "", 0);
        count++;
    }
    if (count > 1) {
        KivEmitInstInt1(INST_CONCAT_1, count, envPtr);
    } else {
        KivPushLiteralBytes(envPtr, "", 0);
    }
    return KIV_OK;
}
