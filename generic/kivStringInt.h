/*
 * kivStringInt.h --
 *
 *	Internal declarations of string values (kivStringObj.cc), the
 *	character routines and matchers (kivUniChar.cc) and the string
 *	command (kivStringCmd.cc, kivCompCmdsStr.cc).
 */

#ifndef KIV_STRING_INT_H_INCLUDED
#define KIV_STRING_INT_H_INCLUDED

#include "kivInt.h"

/* Largest character count of a character array. */
#define KIV_STRING_MAXCHARS 2147483637

/* The internal form of type "string": one heap block.  With hasUnicode set
 * the array holds numChars characters and is authoritative (the string
 * form may be absent); otherwise the string form is authoritative and
 * numChars is -1 or its character count.  allocated is the usable size of
 * the value's own string buffer (terminator excluded), 0 when it has none. */
struct KivString {
    int numChars;
    int allocated;
    int maxChars;
    int hasUnicode;
    Kiv_UniChar unicode[1];
};

/* The block of a value of type "string". */
static inline KivString *KivGetStringRep(Kiv_Obj *objPtr) {
    return static_cast<KivString *>(objPtr->intRep.twoPtrValue.ptr1);
}

/* Makes the value's internal form type "string" (never fails). */
KIV_INTERNAL void KivSetStringFromAny(Kiv_Obj *objPtr);
/* The value's characters as a 16-bit array (filled if needed) and their
 * count; the array belongs to the value. */
KIV_INTERNAL Kiv_UniChar *KivGetUnicodeRep(Kiv_Obj *objPtr, int *lengthPtr);
/* True when every character of the value takes one byte (its character
 * count equals its byte count); *lengthPtr receives the count. */
KIV_INTERNAL int KivStringIsOneByte(Kiv_Obj *objPtr, int *lengthPtr);
/* The value with its characters in reverse order: the same value when
 * unshared, otherwise a new one. */
KIV_INTERNAL Kiv_Obj *KivStringObjReverse(Kiv_Obj *objPtr);

/* Glob matching (kivUniChar.cc) on counted 16-bit or UTF-8 texts, and on
 * values, using the 16-bit form when the value already has it. */
KIV_INTERNAL int KivUniCharMatch(const Kiv_UniChar *string, int strLen,
        const Kiv_UniChar *pattern, int ptnLen, int nocase);
KIV_INTERNAL int KivUtfMatch(const char *string, int strLen, const char *pattern, int ptnLen,
        int nocase);
KIV_INTERNAL int KivStringMatchObj(Kiv_Obj *stringObj, Kiv_Obj *patternObj, int nocase);

/* In-place case conversion of counted UTF-8 text (mode 0 lower, 1 upper,
 * 2 title); returns the new byte length, never more than length. */
KIV_INTERNAL int KivUtfConvertCase(char *text, int length, int mode);

/* Bytes to remove from the start (KivTrimLeft) or the end (KivTrimRight)
 * of the text: the leading or trailing characters found in trim. */
KIV_INTERNAL int KivTrimLeft(const char *bytes, int numBytes, const char *trim, int numTrim);
KIV_INTERNAL int KivTrimRight(const char *bytes, int numBytes, const char *trim, int numTrim);

/* Shared algorithms of the string subcommands, used by the engine's
 * string instructions so that compiled and invoked forms agree. */
KIV_INTERNAL int KivStringFirst(Kiv_Obj *needlePtr, Kiv_Obj *haystackPtr, int start);
KIV_INTERNAL int KivStringLast(Kiv_Obj *needlePtr, Kiv_Obj *haystackPtr, int last);
/* String map with a single key; returns a new value or stringPtr itself. */
KIV_INTERNAL Kiv_Obj *KivStringMapOne(Kiv_Obj *keyPtr, Kiv_Obj *valuePtr, Kiv_Obj *stringPtr,
        int nocase);
/* Characters first..last after clamping to the string (empty when none). */
KIV_INTERNAL Kiv_Obj *KivStringRangeObj(Kiv_Obj *stringPtr, int first, int last);
/* The character at index, or the empty string when out of range. */
KIV_INTERNAL Kiv_Obj *KivStringIndexObj(Kiv_Obj *stringPtr, int index);
/* string compare/equal on two values: -1, 0 or 1 (compare), or 0 when
 * equal (checkEq: only equality matters).  reqLength < 0: no limit. */
KIV_INTERNAL int KivStringCompare(Kiv_Obj *value1Ptr, Kiv_Obj *value2Ptr, int checkEq,
        int nocase, int reqLength);

/* The string ensemble (kivStringCmd.cc). */
KIV_INTERNAL Kiv_Command KivInitStringCmd(Kiv_Interp *interp);

#endif /* KIV_STRING_INT_H_INCLUDED */
