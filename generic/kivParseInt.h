/*
 * kivParseInt.h --
 *
 *	Internal declarations of the script parser (kivParse.cc): the
 *	character classes, parse helpers and the substitution of tokens.
 */

#ifndef KIV_PARSE_INT_H_INCLUDED
#define KIV_PARSE_INT_H_INCLUDED

#include "kivInt.h"

enum : unsigned char {
    KIV_TYPE_NORMAL = 0,
    KIV_TYPE_SPACE = 0x1,
    KIV_TYPE_COMMAND_END = 0x2,
    KIV_TYPE_SUBS = 0x4,
    KIV_TYPE_QUOTE = 0x8,
    KIV_TYPE_CLOSE_PAREN = 0x10,
    KIV_TYPE_CLOSE_BRACK = 0x20,
    KIV_TYPE_BRACE = 0x40
};

/* Indexed by (signed char) byte + 128. */
extern "C" __attribute__((visibility("hidden"))) const unsigned char kivCharTypeTable[384];
#define KIV_CHAR_TYPE(c) (kivCharTypeTable[(int)(signed char)(c) + 128])

KIV_INTERNAL int KivIsSpaceProc(int byte);
KIV_INTERNAL void KivParseInit(Kiv_Interp *interp, const char *start, int numBytes,
        Kiv_Parse *parsePtr);
KIV_INTERNAL int KivParseBackslash(const char *src, int numBytes, int *readPtr, char *dst);
KIV_INTERNAL int KivParseHex(const char *src, int numBytes, int *resultPtr);
KIV_INTERNAL int KivParseAllWhiteSpace(const char *src, int numBytes);
KIV_INTERNAL int KivObjCommandComplete(Kiv_Obj *objPtr);
KIV_INTERNAL int KivIsLocalScalar(const char *src, int length);
/* Makes room for `append` more tokens in the parse's token array (growth
 * policy and limit of the parser; panics past the limit).  For other
 * parsers that build tokens in a Kiv_Parse (expressions). */
KIV_INTERNAL void KivGrowParseTokenArray(Kiv_Parse *parsePtr, int append);

/* Evaluates count tokens (text, backslash, command and variable tokens)
 * and leaves the concatenated value in the result.  Stops at the first
 * non-zero code; *tokensLeftPtr (may be null) receives the number of
 * tokens not processed.  line is the line of the first token, for command
 * substitutions; clNextOuter and outerScript are the continuation lines
 * of the enclosing script (may be null). */
KIV_INTERNAL int KivSubstTokens(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count,
        int *tokensLeftPtr, int line, int *clNextOuter, const char *outerScript);
/* Parses a subst template with the given substitution flags.  Never
 * fails: on a syntax error the tokens cover the text in front of the
 * faulty spot (including the complete commands of an unclosed bracket),
 * errorKind keeps the error's kind and, with an interpreter, the state
 * holding the error message is saved in *statePtr (else *statePtr is
 * null), to be restored once those tokens are substituted.  The record
 * must be freed with Kiv_FreeParse. */
KIV_INTERNAL void KivSubstParse(Kiv_Interp *interp, const char *bytes, int numBytes,
        int flags, Kiv_Parse *parsePtr, Kiv_InterpState *statePtr);

#endif /* KIV_PARSE_INT_H_INCLUDED */
