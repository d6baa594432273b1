// The string command: an ensemble of text operations (searching, mapping,
// matching, ranges, case conversion, trimming, word boundaries, character
// classes), with the algorithms the engine's string instructions share.

#include "kivStringInt.h"
#include "kivExecArith.h"
#include "kivUniData.h"
#include "kivListInt.h"
#include "kivNsInt.h"
#include "kivCompCmds.h"

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The default trim set (white space and the invisible separators) as
// internal UTF-8, U+0000 in its two-byte form.
constexpr char kDefaultTrimUtf[] =
        "\x09\x0A\x0B\x0C\x0D\x20\xC0\x80\xC2\x85\xC2\xA0\xE1\x9A\x80\xE1\xA0\x8E"
        "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85"
        "\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\x8B"
        "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE2\x81\xA0\xE3\x80\x80"
        "\xEF\xBB\xBF";

// Decodes one character at pos, stores it in *chPtr and returns how many bytes it took. Bytes
// below 0xC0, which covers ASCII and stray continuation bytes, stand for themselves with width 1;
// only bytes from 0xC0 up reach the full decoder, which is told how much text is left. The caller
// must keep pos below length, since text[pos] is read without a check.
inline int DecodeAt(const char *text, int length, int pos, Kiv_UniChar *chPtr) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0xC0) {
        *chPtr = b;
        return 1;
    }
    return KivUtfToUniCharN(text + pos, length - pos, chPtr);
}

// The characters of counted UTF-8 text.
std::vector<Kiv_UniChar> DecodeAll(const char *text, int length) {
    std::vector<Kiv_UniChar> chars;
    // Text holds no more characters than bytes, so reserving one slot per byte avoids regrowing
    // the vector in the loop.
    chars.reserve(static_cast<size_t>(length));
    int pos = 0;
    while (pos < length) {
        Kiv_UniChar ch;
        pos += DecodeAt(text, length, pos, &ch);
        chars.push_back(ch);
    }
    return chars;
}

// Linear scan, so a character outside the set costs a full pass over it; an empty set contains
// nothing.
bool InSet(Kiv_UniChar ch, const Kiv_UniChar *set, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (set[i] == ch) {
            return true;
        }
    }
    return false;
}

// True when word (at least two characters) abbreviates option.
bool IsOptionPrefix(Kiv_Obj *wordPtr, const char *option) {
    int length;
    const char *word = Kiv_GetStringFromObj(wordPtr, &length);
    // The lower bound of two rejects a lone "-", and the upper bound rejects words longer than the
    // option: "-n" and "-nocase" pass for "-nocase", while "-nocasex" does not.
    return length >= 2 && static_cast<size_t>(length) <= std::strlen(option)
            && std::strncmp(word, option, static_cast<size_t>(length)) == 0;
}

int BadOption(Kiv_Interp *interp, Kiv_Obj *wordPtr, const char *choices) {
    int length;
    const char *word = Kiv_GetStringFromObj(wordPtr, &length);
    KivSetError(interp, {"bad option \"", KivObjText(wordPtr), "\": must be ", choices},
            {"KIV", "LOOKUP", "INDEX", "OPTION", std::string(word, static_cast<size_t>(length)).c_str()});
    return KIV_ERROR;
}

// Hands back KIV_OK so that a command can set its result and return in a single statement.
int SetIntResult(Kiv_Interp *interp, long value) {
    Kiv_SetObjResult(interp, Kiv_NewWideIntObj(value));
    return KIV_OK;
}

// ------------------------------------------------------------------------
// Searching
// ------------------------------------------------------------------------

int FindBytes(const char *hay, int hayLen, const char *needle, int needleLen, int start) {
    // The last position where the needle still fits: with 5 bytes of text and a needle of 2, end
    // is hay + 3. Callers must have ruled out an empty needle and one longer than the rest of the
    // text, because needle[0] is read at once.
    const char *end = hay + hayLen - needleLen;
    for (const char *p = hay + start; p <= end; p++) {
        // memchr jumps straight to the next place where the first byte occurs; the count includes
        // end itself, hence the + 1. After a failed memcmp the search resumes one byte further on,
        // so overlapping candidates are not missed.
        p = static_cast<const char *>(std::memchr(p, needle[0], static_cast<size_t>(end - p + 1)));
        if (p == nullptr) {
            return -1;
        }
        if (std::memcmp(p, needle, static_cast<size_t>(needleLen)) == 0) {
            return static_cast<int>(p - hay);
        }
    }
    return -1;
}

}  // namespace

// Gives the character index of the first occurrence at or after start, or -1. The search runs on
// bytes when both values are one byte per character, and on the Unicode arrays otherwise.
extern "C" int KivStringFirst(Kiv_Obj *needlePtr, Kiv_Obj *haystackPtr, int start) {
    int needleLen, hayLen;
    bool oneByte = KivStringIsOneByte(needlePtr, &needleLen);
    // The call stands to the left of && so that it runs even when the needle has already failed
    // the test; otherwise hayLen would stay unset for the checks below.
    oneByte = KivStringIsOneByte(haystackPtr, &hayLen) && oneByte;
    if (start < 0) {
        start = 0;
    }
    // An empty needle is never found. The start >= hayLen test comes first, so the subtraction
    // after it yields a positive remainder and cannot overflow.
    if (start >= hayLen || needleLen == 0 || needleLen > hayLen - start) {
        return -1;
    }
    // With one byte per character a byte offset is also a character index, so the result of
    // FindBytes needs no conversion.
    if (oneByte) {
        return FindBytes(haystackPtr->bytes, hayLen, needlePtr->bytes, needleLen, start);
    }
    const Kiv_UniChar *needle = KivGetUnicodeRep(needlePtr, &needleLen);
    const Kiv_UniChar *hay = KivGetUnicodeRep(haystackPtr, &hayLen);
    // Comparing the first character before calling memcmp rejects most positions cheaply. The
    // memcmp size is in bytes, hence the factor of sizeof(Kiv_UniChar).
    for (int i = start; i <= hayLen - needleLen; i++) {
        if (hay[i] == needle[0] && std::memcmp(hay + i, needle,
                static_cast<size_t>(needleLen) * sizeof(Kiv_UniChar)) == 0) {
            return i;
        }
    }
    return -1;
}

// Searches backwards for an occurrence that lies wholly at or before index last; last bounds the
// end of the match, not its start. Returns the character index where the match starts, or -1.
extern "C" int KivStringLast(Kiv_Obj *needlePtr, Kiv_Obj *haystackPtr, int last) {
    int needleLen, hayLen;
    bool oneByte = KivStringIsOneByte(needlePtr, &needleLen);
    oneByte = KivStringIsOneByte(haystackPtr, &hayLen) && oneByte;
    if (last < 0 || needleLen == 0 || needleLen > hayLen) {
        return -1;
    }
    // The highest start whose match still ends by last. For 10 characters, last 6 and a needle of
    // 3 this is 7 - 3 = 4, covering 4 to 6. Comparing last with hayLen before adding 1 keeps a
    // huge last from overflowing. The value can be negative, as with last 0 and a needle of 2, and
    // then neither loop runs.
    int p = (last >= hayLen ? hayLen : last + 1) - needleLen;
    if (oneByte) {
        const char *hay = haystackPtr->bytes;
        const char *needle = needlePtr->bytes;
        for (; p >= 0; p--) {
            if (hay[p] == needle[0]
                    && std::memcmp(hay + p, needle, static_cast<size_t>(needleLen)) == 0) {
                return p;
            }
        }
        return -1;
    }
    const Kiv_UniChar *needle = KivGetUnicodeRep(needlePtr, &needleLen);
    const Kiv_UniChar *hay = KivGetUnicodeRep(haystackPtr, &hayLen);
    for (; p >= 0; p--) {
        if (hay[p] == needle[0] && std::memcmp(hay + p, needle,
                static_cast<size_t>(needleLen) * sizeof(Kiv_UniChar)) == 0) {
            return p;
        }
    }
    return -1;
}

// Both bounds are inclusive and are clamped to the string. The result may be stringPtr itself when
// the range covers everything, so a caller must not assume that it owns a fresh object or may
// modify it.
extern "C" Kiv_Obj *KivStringRangeObj(Kiv_Obj *stringPtr, int first, int last) {
    int length = Kiv_GetCharLength(stringPtr);
    if (first < 0) {
        first = 0;
    }
    if (last >= length) {
        last = length - 1;
    }
    // Also catches the empty string: its length is 0, so last ends up below zero while first is at
    // least 0.
    if (last < first) {
        return Kiv_NewObj();
    }
    if (first == 0 && last == length - 1) {
        return stringPtr;
    }
    return Kiv_GetRange(stringPtr, first, last);
}

extern "C" Kiv_Obj *KivStringIndexObj(Kiv_Obj *stringPtr, int index) {
    int length = Kiv_GetCharLength(stringPtr);
    // An index outside the string yields an empty value, not an error.
    if (index < 0 || index >= length) {
        return Kiv_NewObj();
    }
    return Kiv_GetRange(stringPtr, index, index);
}

// ------------------------------------------------------------------------
// Comparison
// ------------------------------------------------------------------------

extern "C" int KivStringCompare(Kiv_Obj *value1Ptr, Kiv_Obj *value2Ptr, int checkEq, int nocase,
        int reqLength) {
    // A reqLength of 0 compares no characters, so any two values count as equal; a negative
    // reqLength means no limit.
    if (reqLength == 0 || value1Ptr == value2Ptr) {
        return 0;
    }
    // Without case folding or a limit the object comparison does the work, and its result is
    // reduced to -1, 0 or 1 so that every path returns the same range of values.
    if (!nocase && reqLength < 0) {
        int cmp = KivStringCompareObjs(value1Ptr, value2Ptr, checkEq);
        return cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
    }
    int len1, len2;
    const Kiv_UniChar *s1 = KivGetUnicodeRep(value1Ptr, &len1);
    const Kiv_UniChar *s2 = KivGetUnicodeRep(value2Ptr, &len2);
    // For an equality test, differing lengths settle the matter before any character is read. The
    // 1 only means "not equal" here and says nothing about order.
    if (checkEq && reqLength < 0 && len1 != len2) {
        return 1;
    }
    int k = len1 < len2 ? len1 : len2;
    bool limitReached = false;
    // The limit counts as reached only when both strings have at least reqLength characters. For
    // "abc" and "abcdef" a limit of 3 gives k = 3 and a result of 0. A limit of 5 leaves k at 3
    // with limitReached false, so the lengths decide and the result is -1.
    if (reqLength > 0 && reqLength <= k) {
        k = reqLength;
        limitReached = true;
    }
    for (int i = 0; i < k; i++) {
        Kiv_UniChar a = s1[i];
        Kiv_UniChar b = s2[i];
        // Lower-casing is done only for characters that differ, which saves the lookup on
        // identical text. When they still differ, the order is that of the lower-case forms.
        if (a != b && nocase) {
            a = KivUniCharLower(a);
            b = KivUniCharLower(b);
        }
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (limitReached || len1 == len2) {
        return 0;
    }
    return len1 < len2 ? -1 : 1;
}

namespace {

// Options of compare and equal; *firstArgPtr receives the position of
// string1.
int CompareOptions(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int *nocasePtr,
        int *lengthPtr) {
    *nocasePtr = 0;
    *lengthPtr = -1;
    // Shared by compare and equal. The outputs start as case-sensitive with no limit, and at least
    // the command word and two strings must be present.
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "?-nocase? ?-length int? string1 string2");
        return KIV_ERROR;
    }
    // The last two words are never examined as options, so strings that look like "-nocase" can
    // still be compared.
    for (int i = 1; i < objc - 2; i++) {
        if (IsOptionPrefix(objv[i], "-nocase")) {
            *nocasePtr = 1;
        } else if (IsOptionPrefix(objv[i], "-length")) {
            // The number after -length must also come before the two strings. In "compare -length
            // a b" the word after the option is already string1, so this is a usage error.
            if (i + 1 >= objc - 2) {
                Kiv_WrongNumArgs(interp, 1, objv, "?-nocase? ?-length int? string1 string2");
                return KIV_ERROR;
            }
            // Pre-increment consumes the number, so the loop does not read it as an option. A
            // negative number acts like the default, no limit.
            if (Kiv_GetIntFromObj(interp, objv[++i], lengthPtr) != KIV_OK) {
                return KIV_ERROR;
            }
        } else {
            return BadOption(interp, objv[i], "-nocase or -length");
        }
    }
    return KIV_OK;
}

int StringCompareCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    int nocase, reqLength;
    if (CompareOptions(interp, objc, objv, &nocase, &reqLength) != KIV_OK) {
        return KIV_ERROR;
    }
    return SetIntResult(interp,
            KivStringCompare(objv[objc - 2], objv[objc - 1], 0, nocase, reqLength));
}

int StringEqualCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    int nocase, reqLength;
    if (CompareOptions(interp, objc, objv, &nocase, &reqLength) != KIV_OK) {
        return KIV_ERROR;
    }
    // checkEq is 1 here, so a nonzero result only means unequal, and it is used for nothing more
    // than the test against 0.
    int cmp = KivStringCompare(objv[objc - 2], objv[objc - 1], 1, nocase, reqLength);
    Kiv_SetObjResult(interp, Kiv_NewBooleanObj(cmp == 0));
    return KIV_OK;
}

// ------------------------------------------------------------------------
// Simple readers
// ------------------------------------------------------------------------

int StringBytelengthCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "string");
        return KIV_ERROR;
    }
    // Only the length of the internal UTF-8 form is wanted, so characters outside ASCII count for
    // more than one; StringLengthCmd counts characters instead.
    int length;
    Kiv_GetStringFromObj(objv[1], &length);
    return SetIntResult(interp, length);
}

int StringLengthCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "string");
        return KIV_ERROR;
    }
    return SetIntResult(interp, Kiv_GetCharLength(objv[1]));
}

int StringCatCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // With nothing to join no result is set, and the interpreter's result is left as it stands.
    if (objc == 1) {
        return KIV_OK;
    }
    // A single argument becomes the result as the same object, without copying its text.
    if (objc == 2) {
        Kiv_SetObjResult(interp, objv[1]);
        return KIV_OK;
    }
    // The byte lengths are added up before anything is appended, so a result beyond INT_MAX is
    // reported as an error and no partly built value has to be released.
    long total = 0;
    for (int i = 1; i < objc; i++) {
        int length;
        Kiv_GetStringFromObj(objv[i], &length);
        total += length;
    }
    if (total > INT_MAX) {
        KivSetError(interp, {"max size for a Kiv value (", KivDecimal(INT_MAX), " bytes) exceeded"},
                {"KIV", "MEMORY"});
        return KIV_ERROR;
    }
    // Appending goes to a fresh object and never to objv[1], so none of the arguments is changed.
    Kiv_Obj *resultPtr = Kiv_NewObj();
    for (int i = 1; i < objc; i++) {
        Kiv_AppendObjToObj(resultPtr, objv[i]);
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

int StringIndexCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "string charIndex");
        return KIV_ERROR;
    }
    int index;
    // The index of the last character is passed as the end position for resolving the index word.
    // The resolved index may still lie outside the string, in which case KivStringIndexObj
    // supplies an empty value.
    if (KivGetIntForIndex(interp, objv[2], Kiv_GetCharLength(objv[1]) - 1, &index) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, KivStringIndexObj(objv[1], index));
    return KIV_OK;
}

int StringRangeCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "string first last");
        return KIV_ERROR;
    }
    int end = Kiv_GetCharLength(objv[1]) - 1;
    int first, last;
    // Both indexes resolve against the same end position. They are not checked here, because
    // KivStringRangeObj clamps them and handles a reversed range.
    if (KivGetIntForIndex(interp, objv[2], end, &first) != KIV_OK
            || KivGetIntForIndex(interp, objv[3], end, &last) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, KivStringRangeObj(objv[1], first, last));
    return KIV_OK;
}

// Common body of first and last. The optional index means different things: for a forward search
// it is the lowest start of a match, for a backward search the highest index a match may touch.
int FirstOrLast(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], bool last) {
    if (objc < 3 || objc > 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "needleString haystackString ?startIndex?");
        return KIV_ERROR;
    }
    int hayLen = Kiv_GetCharLength(objv[2]);
    // The backward default of hayLen is one past the last character, and KivStringLast treats any
    // such value as the whole string. It stays in force unless a fourth word overwrites it.
    int start = last ? hayLen : 0;
    if (objc == 4 && KivGetIntForIndex(interp, objv[3], hayLen - 1, &start) != KIV_OK) {
        return KIV_ERROR;
    }
    return SetIntResult(interp, last ? KivStringLast(objv[1], objv[2], start)
            : KivStringFirst(objv[1], objv[2], start));
}

int StringFirstCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return FirstOrLast(interp, objc, objv, false);
}

int StringLastCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return FirstOrLast(interp, objc, objv, true);
}

// ------------------------------------------------------------------------
// Building new strings
// ------------------------------------------------------------------------

int StringRepeatCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "string count");
        return KIV_ERROR;
    }
    int count;
    if (Kiv_GetIntFromObj(interp, objv[2], &count) != KIV_OK) {
        return KIV_ERROR;
    }
    // A count of 1 returns the argument object itself and skips the buffer work.
    if (count == 1) {
        Kiv_SetObjResult(interp, objv[1]);
        return KIV_OK;
    }
    int length;
    const char *bytes = Kiv_GetStringFromObj(objv[1], &length);
    // Handles zero and negative counts as well as empty text. After this both count and length are
    // positive, which the division below and the read of bytes[0] further down depend on.
    if (count <= 0 || length == 0) {
        Kiv_SetObjResult(interp, Kiv_NewObj());
        return KIV_OK;
    }
    // Dividing instead of multiplying keeps the check itself from overflowing: for length 3 and
    // count 1000000000, INT_MAX / count is 2, and 3 > 2 reports the error.
    if (length > INT_MAX / count) {
        KivSetError(interp, {"result exceeds max size for a Kiv value (", KivDecimal(INT_MAX),
                " bytes)"}, {"KIV", "MEMORY"});
        return KIV_ERROR;
    }
    int total = length * count;
    // total can equal INT_MAX, so the extra byte for the terminator is added in unsigned
    // arithmetic, where it cannot overflow. A failed allocation comes back as null and is turned
    // into an ordinary script error.
    auto *buf = static_cast<char *>(Kiv_AttemptAlloc(static_cast<unsigned>(total) + 1));
    if (buf == nullptr) {
        char number[16];
        std::snprintf(number, sizeof(number), "%u", static_cast<unsigned>(total) + 1);
        KivSetError(interp, {"string size overflow, out of memory allocating ", number, " bytes"},
                {"KIV", "MEMORY"});
        return KIV_ERROR;
    }
    // Copy the text once, then double what is there.
    std::memcpy(buf, bytes, static_cast<size_t>(length));
    int done = length;
    while (done < total) {
        // Each round copies everything written so far, cut to what is still needed. For length 3
        // and total 15, done goes 3, 6, 12 and then, with a chunk of 3, 15. A chunk is never
        // larger than done, so source and target do not overlap, as memcpy requires.
        int chunk = (done <= total - done) ? done : total - done;
        std::memcpy(buf + done, buf, static_cast<size_t>(chunk));
        done += chunk;
    }
    buf[total] = '\0';
    // -1 marks the character count as not known. It is replaced only when the source's own count
    // can simply be multiplied.
    int numChars = -1;
    if (objv[1]->objType == &kivStringType) {
        KivString *rep = KivGetStringRep(objv[1]);
        // A copy starting with a continuation byte may complete a
        // character the previous copy ends with: then recount later.
        bool mayJoin = (static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80;
        // The count carries over only if it is known, the source has no Unicode array, copies
        // cannot merge at their seams and the product fits an int.
        if (rep->numChars >= 0 && !rep->hasUnicode && !mayJoin
                && rep->numChars <= INT_MAX / count) {
            numChars = rep->numChars * count;
        }
    }
    // The buffer passes to the new object, so it must not be freed here. bytes and length have to
    // be set before KivSetStringFromAny, and the string representation must exist before numChars
    // can be stored in it.
    Kiv_Obj *resultPtr = KivNewObj();
    resultPtr->bytes = buf;
    resultPtr->length = total;
    KivSetStringFromAny(resultPtr);
    KivGetStringRep(resultPtr)->numChars = numChars;
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

int StringReplaceCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 4 || objc > 5) {
        Kiv_WrongNumArgs(interp, 1, objv, "string first last ?string?");
        return KIV_ERROR;
    }
    int length = Kiv_GetCharLength(objv[1]);
    int end = length - 1;
    int first, last;
    if (KivGetIntForIndex(interp, objv[2], end, &first) != KIV_OK
            || KivGetIntForIndex(interp, objv[3], end, &last) != KIV_OK) {
        return KIV_ERROR;
    }
    // A range that is reversed or lies wholly outside the string returns the original, and the
    // replacement text is not inserted.
    if (last < first || last < 0 || first > end) {
        Kiv_SetObjResult(interp, objv[1]);
        return KIV_OK;
    }
    if (first < 0) {
        first = 0;
    }
    // Builds the result as head, replacement, tail. For "abcdef" with first 1, last 3 and "X" the
    // head is "a", the tail is characters 4 to 5, and the result is "aXef". Without a fifth word
    // the range is simply removed.
    Kiv_Obj *resultPtr = (first > 0) ? Kiv_GetRange(objv[1], 0, first - 1) : Kiv_NewObj();
    if (objc == 5) {
        Kiv_AppendObjToObj(resultPtr, objv[4]);
    }
    // last needs no clamping: at or beyond end there is no tail, and this test skips it.
    if (last < end) {
        Kiv_Obj *tail = Kiv_GetRange(objv[1], last + 1, end);
        // The tail is a temporary. Taking a reference before the append lets the release
        // afterwards free it.
        Kiv_IncrRefCount(tail);
        Kiv_AppendObjToObj(resultPtr, tail);
        Kiv_DecrRefCount(tail);
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

int StringReverseCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "string");
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, KivStringObjReverse(objv[1]));
    return KIV_OK;
}

// ------------------------------------------------------------------------
// Case conversion
// ------------------------------------------------------------------------

int CaseCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int mode) {
    // Shared by the three case commands; mode is 0 for lower, 1 for upper and 2 for title case and
    // is passed on to KivUtfConvertCase unchanged.
    if (objc < 2 || objc > 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "string ?first? ?last?");
        return KIV_ERROR;
    }
    int length;
    const char *bytes = Kiv_GetStringFromObj(objv[1], &length);
    if (objc == 2) {
        Kiv_Obj *resultPtr = Kiv_NewStringObj(bytes, length);
        if (length > 0) {
            // The fresh copy is converted in place, and the converted length may differ from the
            // original, so length and terminator are both set again. This relies on the conversion
            // never producing more bytes than it was given.
            resultPtr->length = KivUtfConvertCase(resultPtr->bytes, length, mode);
            resultPtr->bytes[resultPtr->length] = '\0';
        }
        Kiv_SetObjResult(interp, resultPtr);
        return KIV_OK;
    }
    int numChars = Kiv_GetCharLength(objv[1]);
    // Fetched again after the character count, so that pointer and length describe the object as
    // it is now.
    bytes = Kiv_GetStringFromObj(objv[1], &length);
    int first, last;
    if (KivGetIntForIndex(interp, objv[2], numChars - 1, &first) != KIV_OK) {
        return KIV_ERROR;
    }
    // With only one index given, just that one character is converted.
    last = first;
    if (objc == 4 && KivGetIntForIndex(interp, objv[3], numChars - 1, &last) != KIV_OK) {
        return KIV_ERROR;
    }
    if (first < 0) {
        first = 0;
    }
    if (last >= numChars) {
        last = numChars - 1;
    }
    // After clamping, an empty range leaves the string alone and returns the same object.
    if (last < first) {
        Kiv_SetObjResult(interp, objv[1]);
        return KIV_OK;
    }
    // Byte offsets of characters first and last + 1.
    int pos = 0;
    int index = 0;
    int startByte = 0;
    // Walks the UTF-8 text to turn character indexes into byte offsets. For a two-byte character
    // followed by "ab", with first and last both 1, startByte becomes 2 and the loop stops with
    // pos at 3, so exactly the "a" is converted.
    while (pos < length && index <= last) {
        if (index == first) {
            startByte = pos;
        }
        Kiv_UniChar ch;
        pos += DecodeAt(bytes, length, pos, &ch);
        index++;
    }
    int endByte = pos;
    Kiv_Obj *resultPtr = Kiv_NewStringObj(bytes, startByte);
    // The conversion overwrites its buffer, so the range is copied out first to keep the
    // argument's own text intact. Only newLength bytes are appended afterwards, not the size of
    // the copy, since the two can differ.
    std::string middle(bytes + startByte, static_cast<size_t>(endByte - startByte));
    int newLength = KivUtfConvertCase(middle.data(), static_cast<int>(middle.size()), mode);
    Kiv_AppendToObj(resultPtr, middle.data(), newLength);
    Kiv_AppendToObj(resultPtr, bytes + endByte, length - endByte);
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

int StringToLowerCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return CaseCmd(interp, objc, objv, 0);
}

int StringToUpperCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return CaseCmd(interp, objc, objv, 1);
}

int StringToTitleCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return CaseCmd(interp, objc, objv, 2);
}

}  // namespace

// ------------------------------------------------------------------------
// Trimming
// ------------------------------------------------------------------------

extern "C" int KivTrimLeft(const char *bytes, int numBytes, const char *trim, int numTrim) {
    // Returns how many bytes, not characters, to drop from the start. Both texts must have a zero
    // byte at their given length; if either does not, the function panics.
    if (bytes[numBytes] != '\0' || trim[numTrim] != '\0') {
        KivPanicNoReturn("KivTrimLeft works only on null-terminated strings");
    }
    if (numBytes == 0 || numTrim == 0) {
        return 0;
    }
    // The trim set is decoded once up front, so the loop compares whole characters and never
    // matches just part of a multi-byte sequence.
    std::vector<Kiv_UniChar> set = DecodeAll(trim, numTrim);
    int pos = 0;
    while (pos < numBytes) {
        Kiv_UniChar ch;
        int width = DecodeAt(bytes, numBytes, pos, &ch);
        if (!InSet(ch, set.data(), set.size())) {
            break;
        }
        pos += width;
    }
    return pos;
}

// The counterpart of KivTrimLeft: walks back from the end and returns the number of bytes to drop
// there, with the same demand for terminated texts.
extern "C" int KivTrimRight(const char *bytes, int numBytes, const char *trim, int numTrim) {
    if (bytes[numBytes] != '\0' || trim[numTrim] != '\0') {
        KivPanicNoReturn("KivTrimRight works only on null-terminated strings");
    }
    if (numBytes == 0 || numTrim == 0) {
        return 0;
    }
    std::vector<Kiv_UniChar> set = DecodeAll(trim, numTrim);
    int end = numBytes;
    while (end > 0) {
        // The character ending at end: the one starting at the nearest lead
        // byte when it reaches exactly there, else the last byte alone
        // (which is how reading forward splits such bytes too).
        int start = static_cast<int>(Kiv_UtfPrev(bytes + end, bytes) - bytes);
        Kiv_UniChar ch;
        // end is passed as the length so that the decoder cannot look into text already trimmed
        // off.
        int width = DecodeAt(bytes, end, start, &ch);
        // For "a" followed by a stray byte 0x80, the nearest lead byte is the "a" at 0 with width
        // 1, which does not reach end 2. The stray byte is then taken alone as the character 0x80.
        if (start + width != end) {
            start = end - 1;
            ch = static_cast<unsigned char>(bytes[start]);
        }
        if (!InSet(ch, set.data(), set.size())) {
            break;
        }
        end = start;
    }
    return numBytes - end;
}

namespace {

// One body for trim, trimleft and trimright. It measures the bytes to drop at each chosen end and
// cuts once, leaving the argument unmodified.
int TrimCmd(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], bool left, bool right) {
    if (objc < 2 || objc > 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "string ?chars?");
        return KIV_ERROR;
    }
    const char *trim = kDefaultTrimUtf;
    // sizeof counts the literal's terminator, so one is taken off. The array form is needed for
    // this; sizeof on a pointer would give the pointer's size.
    int numTrim = static_cast<int>(sizeof(kDefaultTrimUtf) - 1);
    if (objc == 3) {
        // Given characters replace the default set and do not add to it. An empty set trims
        // nothing, because both trim functions return 0 for it.
        trim = Kiv_GetStringFromObj(objv[2], &numTrim);
    }
    int length;
    const char *bytes = Kiv_GetStringFromObj(objv[1], &length);
    int head = left ? KivTrimLeft(bytes, length, trim, numTrim) : 0;
    int tail = 0;
    // When the left side has already consumed everything, the right side is skipped, so the same
    // bytes are not subtracted twice.
    if (right && head < length) {
        // The right end is trimmed from a terminated copy of what is left.
        tail = KivTrimRight(bytes, length, trim, numTrim);
        // The right scan runs over the whole string and knows nothing of head. The cap keeps the
        // two cuts from overlapping, so the remaining length cannot go negative. For "  ab  ",
        // head and tail are both 2 and 2 of the 6 bytes remain.
        if (tail > length - head) {
            tail = length - head;
        }
    }
    // When nothing is trimmed the argument object itself becomes the result.
    if (head == 0 && tail == 0) {
        Kiv_SetObjResult(interp, objv[1]);
    } else {
        Kiv_SetObjResult(interp, Kiv_NewStringObj(bytes + head, length - head - tail));
    }
    return KIV_OK;
}

int StringTrimCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return TrimCmd(interp, objc, objv, true, true);
}

int StringTrimLeftCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return TrimCmd(interp, objc, objv, true, false);
}

int StringTrimRightCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return TrimCmd(interp, objc, objv, false, true);
}

// ------------------------------------------------------------------------
// Word boundaries
// ------------------------------------------------------------------------

int StringWordStartCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "string index");
        return KIV_ERROR;
    }
    int length;
    const Kiv_UniChar *chars = KivGetUnicodeRep(objv[1], &length);
    int index;
    if (KivGetIntForIndex(interp, objv[2], length - 1, &index) != KIV_OK) {
        return KIV_ERROR;
    }
    // Resolving the index word may change an object's representation, and that word can be the
    // same object as the string, so the array is fetched again before use.
    chars = KivGetUnicodeRep(objv[1], &length);
    // For an empty string this makes index -1, which the test below turns into the result 0.
    if (index >= length) {
        index = length - 1;
    }
    int cur = 0;
    if (index > 0) {
        cur = index;
        // Moves left while the characters belong to a word, ending one before its start or at -1.
        // In "foo bar" index 5 stops at the space, 3, and the step forward gives 4. If the
        // character at index is no word character, cur has not moved and the index itself is the
        // answer.
        while (cur >= 0 && KivUniIsWordChar(chars[cur])) {
            cur--;
        }
        if (cur != index) {
            cur++;
        }
    }
    return SetIntResult(interp, cur);
}

int StringWordEndCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "string index");
        return KIV_ERROR;
    }
    int length;
    const Kiv_UniChar *chars = KivGetUnicodeRep(objv[1], &length);
    int index;
    if (KivGetIntForIndex(interp, objv[2], length - 1, &index) != KIV_OK) {
        return KIV_ERROR;
    }
    // The array is fetched again after the index has been resolved, for the same reason as in
    // StringWordStartCmd.
    chars = KivGetUnicodeRep(objv[1], &length);
    if (index < 0) {
        index = 0;
    }
    // An index past the end gives the string's length. This also covers the empty string, so chars
    // is not read below.
    if (index >= length) {
        return SetIntResult(interp, length);
    }
    int cur = index;
    // The result is the index just after the word. In "foo bar" index 1 gives 3; index 3, the
    // space, does not move the loop and gives 4, so a character that is in no word counts as a
    // word of its own.
    while (cur < length && KivUniIsWordChar(chars[cur])) {
        cur++;
    }
    if (cur == index) {
        cur++;
    }
    return SetIntResult(interp, cur);
}

// ------------------------------------------------------------------------
// Mapping and matching
// ------------------------------------------------------------------------

// Appends length characters of chars to the result.
void AppendChars(Kiv_Obj *resultPtr, const Kiv_UniChar *chars, int length) {
    // Two adjacent matches, or a match at the very start, leave an empty run between replacements,
    // and such a run is skipped here.
    if (length > 0) {
        Kiv_AppendUnicodeToObj(resultPtr, chars, length);
    }
}

bool KeyMatches(const Kiv_UniChar *at, int left, const Kiv_UniChar *key, int keyLen,
        bool nocase) {
    // An empty key must never match: the caller advances by the key's length and would otherwise
    // stay at the same position forever. The second test keeps the comparison inside the remaining
    // text.
    if (keyLen == 0 || keyLen > left) {
        return false;
    }
    if (!nocase) {
        return at[0] == key[0] && std::memcmp(at, key,
                static_cast<size_t>(keyLen) * sizeof(Kiv_UniChar)) == 0;
    }
    // Compares the first characters, folded if necessary, before paying for the full
    // case-insensitive comparison.
    return (at[0] == key[0] || KivUniCharLower(at[0]) == KivUniCharLower(key[0]))
            && Kiv_UniCharNcasecmp(at, key, static_cast<unsigned long>(keyLen)) == 0;
}

// True for text of the characters 1..127 in their proper one-byte form
// (a raw zero byte stands for U+0000, whose form is C0 80).
bool IsAscii(const char *bytes, int length) {
    for (int i = 0; i < length; i++) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x80 || b == 0) {
            return false;
        }
    }
    return true;
}

// The mapping on ASCII text with ASCII keys and values, where characters
// are bytes: the same result as on the 16-bit form, without building it.
// Returns null when some text is not ASCII.
Kiv_Obj *MapAscii(Kiv_Obj *stringPtr, Kiv_Obj *const pairs[], int numPairs, bool nocase,
        bool *unchangedPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(stringPtr, &length);
    // The views point into the key objects' own text, so those objects must stay alive and keep
    // their strings while the mapping runs.
    std::vector<std::string_view> keys(static_cast<size_t>(numPairs));
    // Keys and values are all checked before any output is built, so returning null leaves nothing
    // to release. One non-ASCII value is enough to give up on this path, even if its key never
    // occurs.
    for (int k = 0; k < 2 * numPairs; k++) {
        int n;
        const char *b = Kiv_GetStringFromObj(pairs[k], &n);
        if (!IsAscii(b, n)) {
            return nullptr;
        }
        if (k % 2 == 0) {
            keys[static_cast<size_t>(k / 2)] = std::string_view(b, static_cast<size_t>(n));
        }
    }
    if (!IsAscii(bytes, length)) {
        return nullptr;
    }
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    // Bytes that start some key: every other position is skipped at once.
    bool starts[128] = {};
    for (const std::string_view &key : keys) {
        if (!key.empty()) {
            starts[static_cast<unsigned char>(key[0])] = true;
            // With nocase, both cases of the first letter are marked. Key "Ab" marks 'A' and 'a'
            // by these two lines, while key "ab" marks 'a' here and 'A' by the branch below.
            starts[static_cast<unsigned char>(nocase ? lower(key[0]) : key[0])] = true;
            if (nocase && key[0] >= 'a' && key[0] <= 'z') {
                starts[static_cast<unsigned char>(key[0] - 32)] = true;
            }
        }
    }
    Kiv_Obj *resultPtr = nullptr;
    int copied = 0;
    int pos = 0;
    while (pos < length) {
        // The index stays below 128 because the whole string has passed IsAscii.
        if (!starts[static_cast<unsigned char>(bytes[pos])]) {
            pos++;
            continue;
        }
        int k = 0;
        // Keys are tried in the order given and the first match wins, even over a longer one that
        // comes later: with a to 1 and ab to 2, "abc" becomes "1bc".
        for (; k < numPairs; k++) {
            const std::string_view &key = keys[static_cast<size_t>(k)];
            int keyLen = static_cast<int>(key.size());
            // Empty keys are skipped, as they would never advance pos, and so are keys longer than
            // the remaining text.
            if (keyLen == 0 || keyLen > length - pos) {
                continue;
            }
            if (!nocase) {
                if (bytes[pos] == key[0] && std::memcmp(bytes + pos, key.data(),
                        static_cast<size_t>(keyLen)) == 0) {
                    break;
                }
            } else {
                int j = 0;
                while (j < keyLen && lower(bytes[pos + j]) == lower(key[static_cast<size_t>(j)])) {
                    j++;
                }
                if (j == keyLen) {
                    break;
                }
            }
        }
        if (k == numPairs) {
            pos++;
            continue;
        }
        // The result object is created at the first replacement only, so a null result after the
        // loop means that nothing matched.
        if (resultPtr == nullptr) {
            resultPtr = Kiv_NewObj();
        }
        // First copies the unmatched run between copied and pos, then the value. For "banana" with
        // an to X: at pos 1 "b" and "X" are appended and both positions move to 3; at 3 another
        // "X" follows and they move to 5; the final append adds "a", giving "bXXa".
        Kiv_AppendToObj(resultPtr, bytes + copied, pos - copied);
        int valueLength;
        const char *value = Kiv_GetStringFromObj(pairs[2 * k + 1], &valueLength);
        Kiv_AppendToObj(resultPtr, value, valueLength);
        // Scanning continues after the matched key, and inserted values are not scanned again.
        pos += static_cast<int>(keys[static_cast<size_t>(k)].size());
        copied = pos;
    }
    if (resultPtr == nullptr) {
        *unchangedPtr = true;
        return stringPtr;
    }
    Kiv_AppendToObj(resultPtr, bytes + copied, length - copied);
    return resultPtr;
}

// The mapping applied to the string: keys and values alternate in pairs.
Kiv_Obj *MapString(Kiv_Obj *stringPtr, Kiv_Obj *const pairs[], int numPairs, bool nocase) {
    bool unchanged = false;
    // The byte version is tried first unless the string already has its Unicode array. A null from
    // it means non-ASCII text was found, and the general version below takes over.
    if (stringPtr->objType != &kivStringType || !KivGetStringRep(stringPtr)->hasUnicode) {
        Kiv_Obj *resultPtr = MapAscii(stringPtr, pairs, numPairs, nocase, &unchanged);
        if (resultPtr != nullptr) {
            return resultPtr;
        }
    }
    int length;
    KivGetUnicodeRep(stringPtr, &length);
    std::vector<const Kiv_UniChar *> keys(static_cast<size_t>(numPairs));
    std::vector<int> keyLengths(static_cast<size_t>(numPairs));
    for (int k = 0; k < numPairs; k++) {
        // Keys are converted once, before the scan, and then used through plain pointers at every
        // position.
        keys[k] = KivGetUnicodeRep(pairs[2 * k], &keyLengths[k]);
    }
    // Converting the keys may have rebuilt the string's array (a key can
    // be the string's own value): fetch it again.
    const Kiv_UniChar *chars = KivGetUnicodeRep(stringPtr, &length);
    Kiv_Obj *resultPtr = nullptr;
    int copied = 0;
    int pos = 0;
    while (pos < length) {
        int k = 0;
        for (; k < numPairs; k++) {
            if (KeyMatches(chars + pos, length - pos, keys[k], keyLengths[k], nocase)) {
                break;
            }
        }
        if (k == numPairs) {
            pos++;
            continue;
        }
        if (resultPtr == nullptr) {
            // Creates an empty object from zero characters, so chars serves only as a valid
            // pointer here.
            resultPtr = Kiv_NewUnicodeObj(chars, 0);
        }
        AppendChars(resultPtr, chars + copied, pos - copied);
        int valueLength;
        const Kiv_UniChar *value = KivGetUnicodeRep(pairs[2 * k + 1], &valueLength);
        // The value can be the same object as the string, and converting it may have moved the
        // array, so chars is refreshed before its next use.
        chars = KivGetUnicodeRep(stringPtr, &length);
        AppendChars(resultPtr, value, valueLength);
        pos += keyLengths[k];
        copied = pos;
    }
    // Returning stringPtr itself tells callers that nothing was replaced. They must allow for a
    // result that is the input and not a new object.
    if (resultPtr == nullptr) {
        return stringPtr;
    }
    AppendChars(resultPtr, chars + copied, length - copied);
    return resultPtr;
}

}  // namespace

// Maps a single key to a single value. The result can be stringPtr itself when nothing changes.
extern "C" Kiv_Obj *KivStringMapOne(Kiv_Obj *keyPtr, Kiv_Obj *valuePtr, Kiv_Obj *stringPtr,
        int nocase) {
    Kiv_Obj *pairs[2] = {keyPtr, valuePtr};
    Kiv_Obj *copy = nullptr;
    // If the string is also the key or the value, a private copy is mapped, so that converting one
    // role of the object cannot disturb pointers held for the other.
    if (stringPtr == keyPtr || stringPtr == valuePtr) {
        copy = Kiv_DuplicateObj(stringPtr);
        Kiv_IncrRefCount(copy);
        stringPtr = copy;
    }
    int keyLen = Kiv_GetCharLength(keyPtr);
    Kiv_Obj *resultPtr = stringPtr;
    // An empty key, or one longer than the string, cannot match, so the mapping is skipped and the
    // string is returned.
    if (keyLen > 0 && keyLen <= Kiv_GetCharLength(stringPtr)) {
        resultPtr = MapString(stringPtr, pairs, 1, nocase != 0);
    }
    if (copy != nullptr) {
        // The copy is about to be released. If the mapping handed it back unchanged, a further
        // duplicate is returned so that the caller does not receive a freed object.
        if (resultPtr == copy) {
            resultPtr = Kiv_DuplicateObj(copy);
        }
        Kiv_DecrRefCount(copy);
    }
    return resultPtr;
}

namespace {

int StringMapCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3 || objc > 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "?-nocase? charMap string");
        return KIV_ERROR;
    }
    bool nocase = false;
    // With four words the first argument can only be the option, so anything else there is an
    // error and is not taken as a map.
    if (objc == 4) {
        if (!IsOptionPrefix(objv[1], "-nocase")) {
            return BadOption(interp, objv[1], "-nocase");
        }
        nocase = true;
    }
    Kiv_Obj *mapPtr = objv[objc - 2];
    Kiv_Obj *stringPtr = objv[objc - 1];
    std::vector<Kiv_Obj *> dictPairs;
    Kiv_Obj **pairs;
    int count;
    // A dictionary that has no text yet is read directly, which avoids generating a string and
    // parsing it as a list. One that already has text goes through the list branch. dictPairs must
    // outlive pairs, which points into it.
    if (mapPtr->objType == &kivDictType && mapPtr->bytes == nullptr) {
        Kiv_DictSearch search;
        Kiv_Obj *keyPtr, *valuePtr;
        int done;
        Kiv_DictObjFirst(nullptr, mapPtr, &search, &keyPtr, &valuePtr, &done);
        while (!done) {
            dictPairs.push_back(keyPtr);
            dictPairs.push_back(valuePtr);
            Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done);
        }
        Kiv_DictObjDone(&search);
        pairs = dictPairs.data();
        count = static_cast<int>(dictPairs.size());
    } else {
        if (Kiv_ListObjGetElements(interp, mapPtr, &count, &pairs) != KIV_OK) {
            return KIV_ERROR;
        }
        // Only a list can have a key without a value; the dictionary branch pushes keys and values
        // together.
        if (count % 2 != 0) {
            KivSetError(interp, {"char map list unbalanced"},
                    {"KIV", "OPERATION", "MAP", "UNBALANCED"});
            return KIV_ERROR;
        }
    }
    if (count == 0) {
        Kiv_SetObjResult(interp, stringPtr);
        return KIV_OK;
    }
    // The mapping's elements are held while the string (perhaps the same
    // value) changes representation.
    Kiv_Obj *holdMap = mapPtr;
    Kiv_IncrRefCount(holdMap);
    // The pointer array is copied as well, because the list's own array could disappear if the map
    // object changes representation; the references then keep the elements themselves alive.
    std::vector<Kiv_Obj *> held(pairs, pairs + count);
    for (Kiv_Obj *p : held) {
        Kiv_IncrRefCount(p);
    }
    Kiv_Obj *copy = nullptr;
    // When map and string are the same object, the string is duplicated so that converting it does
    // not rebuild the object that is serving as the map.
    if (stringPtr == mapPtr) {
        copy = Kiv_DuplicateObj(stringPtr);
        Kiv_IncrRefCount(copy);
        stringPtr = copy;
    }
    Kiv_Obj *resultPtr = MapString(stringPtr, held.data(), count / 2, nocase);
    // The result is stored before any reference is dropped. It may be the copy itself when nothing
    // matched, and releasing the copy first would free it.
    Kiv_SetObjResult(interp, resultPtr);
    if (copy != nullptr) {
        Kiv_DecrRefCount(copy);
    }
    for (Kiv_Obj *p : held) {
        Kiv_DecrRefCount(p);
    }
    Kiv_DecrRefCount(holdMap);
    return KIV_OK;
}

}  // namespace

// Takes the string first and the pattern second, the reverse of the order in which the match
// command receives them.
extern "C" int KivStringMatchObj(Kiv_Obj *stringObj, Kiv_Obj *patternObj, int nocase) {
    int strLen, ptnLen;
    bool oneByte = KivStringIsOneByte(stringObj, &strLen);
    // Both calls must run, since each fills in a length that the byte matcher needs.
    oneByte = KivStringIsOneByte(patternObj, &ptnLen) && oneByte;
    if (oneByte) {
        return KivUtfMatch(stringObj->bytes, strLen, patternObj->bytes, ptnLen, nocase);
    }
    const Kiv_UniChar *pattern = KivGetUnicodeRep(patternObj, &ptnLen);
    const Kiv_UniChar *string = KivGetUnicodeRep(stringObj, &strLen);
    // The pattern's array is fetched again because converting the string may have rebuilt it when
    // both arguments are the same object.
    pattern = KivGetUnicodeRep(patternObj, &ptnLen);
    return KivUniCharMatch(string, strLen, pattern, ptnLen, nocase);
}

namespace {

int StringMatchCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3 || objc > 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "?-nocase? pattern string");
        return KIV_ERROR;
    }
    int nocase = 0;
    if (objc == 4) {
        if (!IsOptionPrefix(objv[1], "-nocase")) {
            return BadOption(interp, objv[1], "-nocase");
        }
        nocase = 1;
    }
    // The script passes the pattern before the string, so the last word goes in as the first
    // argument here.
    Kiv_SetObjResult(interp, Kiv_NewBooleanObj(
            KivStringMatchObj(objv[objc - 1], objv[objc - 2], nocase)));
    return KIV_OK;
}

// ------------------------------------------------------------------------
// string is
// ------------------------------------------------------------------------

enum IsClass {
    // These values are the indexes that Kiv_GetIndexFromObj finds in isClasses, so both lists must
    // keep the same order: IS_BOOLEAN is 4, and "boolean" is entry 4. A new class has to be
    // inserted at the same place in each.
    IS_ALNUM, IS_ALPHA, IS_ASCII, IS_CONTROL, IS_BOOLEAN, IS_DIGIT, IS_DOUBLE, IS_ENTIER,
    IS_FALSE, IS_GRAPH, IS_INTEGER, IS_LIST, IS_LOWER, IS_PRINT, IS_PUNCT, IS_SPACE, IS_TRUE,
    IS_UPPER, IS_WIDE, IS_WORD, IS_XDIGIT
};

const char *const isClasses[] = {
    "alnum", "alpha", "ascii", "control", "boolean", "digit", "double", "entier", "false",
    "graph", "integer", "list", "lower", "print", "punct", "space", "true", "upper",
    "wideinteger", "wordchar", "xdigit", nullptr
};

// Decides the classes that are judged one character at a time. Classes that concern the value as a
// whole, such as IS_LIST or IS_DOUBLE, would fall to the default, but StringIsCmd handles them
// before it gets here.
bool InClass(int cls, Kiv_UniChar ch) {
    switch (cls) {
    case IS_ALNUM: return Kiv_UniCharIsAlnum(ch);
    case IS_ALPHA: return Kiv_UniCharIsAlpha(ch);
    case IS_ASCII: return ch < 0x80;
    case IS_CONTROL: return Kiv_UniCharIsControl(ch);
    case IS_DIGIT: return Kiv_UniCharIsDigit(ch);
    case IS_GRAPH: return Kiv_UniCharIsGraph(ch);
    case IS_LOWER: return Kiv_UniCharIsLower(ch);
    case IS_PRINT: return Kiv_UniCharIsPrint(ch);
    case IS_PUNCT: return Kiv_UniCharIsPunct(ch);
    case IS_SPACE: return KivUniIsSpace(ch);
    case IS_UPPER: return Kiv_UniCharIsUpper(ch);
    case IS_WORD: return KivUniIsWordChar(ch);
    case IS_XDIGIT:
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    default: return false;
    }
}

// The fail index of a number parse: -1 when the whole text parses (it is
// then too large), the stopping position when only a part does, 0 when
// nothing does.
int NumberFailIndex(Kiv_Obj *objPtr, int flags, bool *completePtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    // Passing &stop lets the parser accept a leading part of the text and report where it ended.
    // For "12xy" it stops after two bytes and the index is 2; for "xy" nothing parses and the
    // index is 0.
    const char *stop = bytes;
    *completePtr = false;
    if (KivParseNumber(nullptr, nullptr, nullptr, bytes, length, &stop, flags) != KIV_OK) {
        return 0;
    }
    if (stop == bytes + length) {
        *completePtr = true;
        return -1;
    }
    return static_cast<int>(stop - bytes);
}

// The character index where the malformed element of a text that is no
// list starts.
int ListFailIndex(Kiv_Obj *objPtr) {
    // Called once a list conversion has failed. It parses the elements again one by one, with no
    // interpreter to receive messages, until one is refused.
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    const char *p = bytes;
    const char *end = bytes + length;
    while (p < end) {
        const char *element;
        const char *next;
        int size, literal;
        const char *start = p;
        // Leading white space is skipped separately so that the reported index points at the
        // element and not at the gap before it. If the second element of "ab {c" is refused, the
        // index is 3.
        while (start < end && (*start == ' ' || (*start >= '\t' && *start <= '\r'))) {
            start++;
        }
        if (KivFindElement(nullptr, p, static_cast<int>(end - p), &element, &next, &size,
                &literal) != KIV_OK) {
            // The position is found in bytes but reported in characters, so the bytes before it
            // are counted as UTF-8.
            return Kiv_NumUtfChars(bytes, static_cast<int>(start - bytes));
        }
        p = next;
    }
    return 0;
}

int StringIsCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 3 || objc > 6) {
        Kiv_WrongNumArgs(interp, 1, objv, "class ?-strict? ?-failindex var? str");
        return KIV_ERROR;
    }
    int cls;
    if (Kiv_GetIndexFromObj(interp, objv[1], isClasses, "class", 0, &cls) != KIV_OK) {
        return KIV_ERROR;
    }
    static const char *const isOptions[] = {"-strict", "-failindex", nullptr};
    bool strict = false;
    Kiv_Obj *failVar = nullptr;
    // The last word is the text to test and is never read as an option.
    for (int i = 2; i < objc - 1; i++) {
        int option;
        if (Kiv_GetIndexFromObj(interp, objv[i], isOptions, "option", 0, &option) != KIV_OK) {
            return KIV_ERROR;
        }
        if (option == 0) {
            strict = true;
        } else {
            // The variable name must come before the tested text; without it, -failindex would
            // take that text as its name.
            if (i + 1 >= objc - 1) {
                Kiv_WrongNumArgs(interp, 2, objv, "?-strict? ?-failindex var? str");
                return KIV_ERROR;
            }
            failVar = objv[++i];
        }
    }
    Kiv_Obj *objPtr = objv[objc - 1];
    int result = 1;
    int failAt = 0;
    int length;
    Kiv_GetStringFromObj(objPtr, &length);
    // Empty text belongs to every class unless -strict is given, and then it fails at index 0.
    // Lists are excepted because an empty text is a valid list with or without -strict.
    if (length == 0 && cls != IS_LIST) {
        result = strict ? 0 : 1;
    } else {
        switch (cls) {
        case IS_BOOLEAN:
        case IS_TRUE:
        case IS_FALSE: {
            int b;
            if (KivSetBooleanFromAny(nullptr, objPtr) != KIV_OK
                    || Kiv_GetBooleanFromObj(nullptr, objPtr, &b) != KIV_OK) {
                result = 0;
            } else if (cls == IS_TRUE) {
                result = b;
            } else if (cls == IS_FALSE) {
                result = !b;
            }
            break;
        }
        case IS_DOUBLE:
        case IS_ENTIER: {
            const Kiv_ObjType *t = objPtr->objType;
            // A value that already holds a suitable number passes without its text being parsed. A
            // stored double qualifies only for IS_DOUBLE; for IS_ENTIER its text still has to
            // parse as an integer.
            if (t == &kivIntType || t == &kivBignumType || (cls == IS_DOUBLE && t == &kivDoubleType)) {
                break;
            }
            bool complete;
            failAt = NumberFailIndex(objPtr, cls == IS_ENTIER ? KIV_PARSE_INTEGER_ONLY : 0,
                    &complete);
            // Only a parse that reaches the end of the text counts. When it does, failAt is -1,
            // but that is not used because result stays 1.
            if (!complete) {
                result = 0;
            }
            break;
        }
        case IS_INTEGER:
        case IS_WIDE: {
            int ok;
            // Range matters for these two classes, so the conversion itself is the test; its value
            // is thrown away, and the null interpreter suppresses the error message.
            if (cls == IS_INTEGER) {
                int ignored;
                ok = Kiv_GetIntFromObj(nullptr, objPtr, &ignored) == KIV_OK;
            } else {
                Kiv_WideInt ignored;
                ok = Kiv_GetWideIntFromObj(nullptr, objPtr, &ignored) == KIV_OK;
            }
            if (!ok) {
                result = 0;
                if (failVar != nullptr) {
                    bool complete;
                    // Worked out only when a variable wants it. The index is -1 when all the text
                    // is an integer but too large for the type, and otherwise the place where the
                    // number stops, 2 for "12x".
                    failAt = NumberFailIndex(objPtr, KIV_PARSE_INTEGER_ONLY, &complete);
                }
            }
            break;
        }
        case IS_LIST: {
            int ignored;
            if (Kiv_ListObjLength(nullptr, objPtr, &ignored) != KIV_OK) {
                result = 0;
                if (failVar != nullptr) {
                    failAt = ListFailIndex(objPtr);
                }
            }
            break;
        }
        default: {
            int numChars;
            // The remaining classes are tested per character. The first one outside the class ends
            // the loop, and its character index is reported.
            const Kiv_UniChar *chars = KivGetUnicodeRep(objPtr, &numChars);
            for (int i = 0; i < numChars; i++) {
                if (!InClass(cls, chars[i])) {
                    result = 0;
                    failAt = i;
                    break;
                }
            }
            break;
        }
        }
    }
    // The variable is written on failure only; when the text belongs to the class it keeps its
    // former value or stays unset. If it cannot be set, the whole command fails.
    if (result == 0 && failVar != nullptr) {
        if (Kiv_ObjSetVar2(interp, failVar, nullptr, Kiv_NewIntObj(failAt),
                KIV_LEAVE_ERR_MSG) == nullptr) {
            return KIV_ERROR;
        }
    }
    Kiv_SetObjResult(interp, Kiv_NewBooleanObj(result));
    return KIV_OK;
}

// The subcommands; each is the command ::kiv::string::<name>.
constexpr EnsembleImplMap stringImplMap[] = {
    {"bytelength", StringBytelengthCmd, KivCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"cat", StringCatCmd, nullptr, nullptr, nullptr, 0},
    {"compare", StringCompareCmd, KivCompileStringCmpCmd, nullptr, nullptr, 0},
    {"equal", StringEqualCmd, KivCompileStringEqualCmd, nullptr, nullptr, 0},
    {"first", StringFirstCmd, KivCompileStringFirstCmd, nullptr, nullptr, 0},
    {"index", StringIndexCmd, KivCompileStringIndexCmd, nullptr, nullptr, 0},
    {"is", StringIsCmd, nullptr, nullptr, nullptr, 0},
    {"last", StringLastCmd, KivCompileStringLastCmd, nullptr, nullptr, 0},
    {"length", StringLengthCmd, KivCompileStringLenCmd, nullptr, nullptr, 0},
    {"map", StringMapCmd, KivCompileStringMapCmd, nullptr, nullptr, 0},
    {"match", StringMatchCmd, KivCompileStringMatchCmd, nullptr, nullptr, 0},
    {"range", StringRangeCmd, KivCompileStringRangeCmd, nullptr, nullptr, 0},
    {"repeat", StringRepeatCmd, KivCompileBasic2ArgCmd, nullptr, nullptr, 0},
    {"replace", StringReplaceCmd, nullptr, nullptr, nullptr, 0},
    {"reverse", StringReverseCmd, KivCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"tolower", StringToLowerCmd, KivCompileBasic1To3ArgCmd, nullptr, nullptr, 0},
    {"totitle", StringToTitleCmd, KivCompileBasic1To3ArgCmd, nullptr, nullptr, 0},
    {"toupper", StringToUpperCmd, KivCompileBasic1To3ArgCmd, nullptr, nullptr, 0},
    {"trim", StringTrimCmd, KivCompileBasic1Or2ArgCmd, nullptr, nullptr, 0},
    {"trimleft", StringTrimLeftCmd, KivCompileBasic1Or2ArgCmd, nullptr, nullptr, 0},
    {"trimright", StringTrimRightCmd, KivCompileBasic1Or2ArgCmd, nullptr, nullptr, 0},
    {"wordend", StringWordEndCmd, KivCompileBasic2ArgCmd, nullptr, nullptr, 0},
    {"wordstart", StringWordStartCmd, KivCompileBasic2ArgCmd, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0}
};

}  // namespace

// Registers the string ensemble from stringImplMap, whose all-null row marks the end of the table,
// and returns the command that KivMakeEnsemble created.
extern "C" Kiv_Command KivInitStringCmd(Kiv_Interp *interp) {
    return KivMakeEnsemble(interp, "string", stringImplMap);
}
