/*
 * kivUniData.h --
 *
 *	The generated character property tables (kivUniData.cc) and the
 *	inline lookups the character, case and class routines share
 *	(kivUniChar.cc, kivStringObj.cc, kivStringCmd.cc).
 */

#ifndef KIV_UNI_DATA_H_INCLUDED
#define KIV_UNI_DATA_H_INCLUDED

#include "kivInt.h"

extern "C" __attribute__((visibility("hidden"))) const char kivUniDataVersion[];
extern "C" __attribute__((visibility("hidden"))) const unsigned short kivUniPageMap[2048];
extern "C" __attribute__((visibility("hidden"))) const unsigned char kivUniGroupMap[];
extern "C" __attribute__((visibility("hidden"))) const int kivUniGroups[];

/* General category numbers of group entries (bits 0-4). */
enum : int {
    KIV_UNI_UNASSIGNED = 0, KIV_UNI_LU = 1, KIV_UNI_LL = 2, KIV_UNI_LT = 3, KIV_UNI_LM = 4,
    KIV_UNI_LO = 5, KIV_UNI_MN = 6, KIV_UNI_ME = 7, KIV_UNI_MC = 8, KIV_UNI_ND = 9,
    KIV_UNI_NL = 10, KIV_UNI_NO = 11, KIV_UNI_ZS = 12, KIV_UNI_ZL = 13, KIV_UNI_ZP = 14,
    KIV_UNI_CC = 15, KIV_UNI_CF = 16, KIV_UNI_CO = 17, KIV_UNI_CS = 18, KIV_UNI_PC = 19,
    KIV_UNI_PD = 20, KIV_UNI_PS = 21, KIV_UNI_PE = 22, KIV_UNI_PI = 23, KIV_UNI_PF = 24,
    KIV_UNI_PO = 25, KIV_UNI_SM = 26, KIV_UNI_SC = 27, KIV_UNI_SK = 28, KIV_UNI_SO = 29
};

/* The group entry of a 16-bit character. */
static inline int KivUniInfo(unsigned ch) {
    return kivUniGroups[kivUniGroupMap[kivUniPageMap[(ch & 0xFFFF) >> 5] + (ch & 31)]];
}

/* The group entry of any int: values outside 0..0xFFFF are unassigned. */
static inline int KivUniInfoOf(int ch) {
    return (ch < 0 || ch > 0xFFFF) ? 0 : KivUniInfo(static_cast<unsigned>(ch));
}

static inline int KivUniCategory(int info) {
    return info & 0x1F;
}

/* Case mappings from a group entry (results are 16-bit characters). */
static inline int KivUniLower(int ch, int info) {
    return (info & 0x40) ? ((ch + (info >> 8)) & 0xFFFF) : ch;
}
static inline int KivUniUpper(int ch, int info) {
    return (info & 0x80) ? ((ch - (info >> 8)) & 0xFFFF) : ch;
}

/* Kiv_UniCharToLower without the call: ASCII answered at once. */
static inline Kiv_UniChar KivUniCharLower(Kiv_UniChar ch) {
    if (ch < 0x80) {
        return (ch >= 'A' && ch <= 'Z') ? static_cast<Kiv_UniChar>(ch + 32) : ch;
    }
    return static_cast<Kiv_UniChar>(KivUniLower(ch, KivUniInfo(ch)));
}

/* Class tests on 16-bit characters (the same as the Kiv_UniCharIs calls). */
static inline bool KivUniIsWordChar(Kiv_UniChar ch) {
    int cat = KivUniCategory(KivUniInfo(ch));
    return (cat >= KIV_UNI_LU && cat <= KIV_UNI_LO) || cat == KIV_UNI_ND || cat == KIV_UNI_PC;
}
static inline bool KivUniIsSpace(Kiv_UniChar ch) {
    if (ch < 0x80) {
        return ch == ' ' || (ch >= '\t' && ch <= '\r');
    }
    if (ch == 0x85 || ch == 0x180E || ch == 0x200B || ch == 0x202F || ch == 0x2060
            || ch == 0xFEFF) {
        return true;
    }
    int cat = KivUniCategory(KivUniInfo(ch));
    return cat >= KIV_UNI_ZS && cat <= KIV_UNI_ZP;
}

#endif /* KIV_UNI_DATA_H_INCLUDED */
