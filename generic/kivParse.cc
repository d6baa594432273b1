// The script parser: splits source text into commands, each a sequence of
// words, each word a sequence of tokens (literal text, backslash sequences,
// variable references, command substitutions).  Parsing evaluates nothing;
// the substitution of a word's tokens into a value (KivSubstTokens), the
// error-tolerant parse of subst templates and Kiv_ParseVar live at the end
// of this file.
//
// The parser works on byte ranges and never needs (or looks for) a
// terminating zero: every scan is bounded by the end of its range, and a
// zero byte inside the range is ordinary text.  Tokens point into the
// source, so nothing is copied; a command of up to KIV_PARSE_INLINE_TOKENS
// tokens allocates nothing.
//
// Errors leave their message in the interpreter result (when there is an
// interpreter), their kind, position and the incomplete flag in the parse
// record, and free the record's tokens.  "incomplete" means that the text
// ended inside an unfinished construct, so that more input could fix it.

#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivParseInt.h"

namespace {

// The character class of each byte value; see KIV_CHAR_TYPE for the
// indexing.  Bytes 0x80..0xFF (indices 0..127 and 256..383) are ordinary.
constexpr unsigned char CharTypeOfIndex(int index) {
    switch (index - 128) {
    case '\t': case '\v': case '\f': case '\r': case ' ':
        return KIV_TYPE_SPACE;
    case '\n': case ';':
        return KIV_TYPE_COMMAND_END;
    case '\0': case '$': case '[': case '\\':
        return KIV_TYPE_SUBS;
    case '"':
        return KIV_TYPE_QUOTE;
    case ')':
        return KIV_TYPE_CLOSE_PAREN;
    case ']':
        return KIV_TYPE_CLOSE_BRACK;
    case '{': case '}':
        return KIV_TYPE_BRACE;
    default:
        return KIV_TYPE_NORMAL;
    }
}

}  // namespace

#define KIV_CT4(i) CharTypeOfIndex(i), CharTypeOfIndex((i) + 1), \
        CharTypeOfIndex((i) + 2), CharTypeOfIndex((i) + 3)
#define KIV_CT16(i) KIV_CT4(i), KIV_CT4((i) + 4), KIV_CT4((i) + 8), KIV_CT4((i) + 12)
#define KIV_CT64(i) KIV_CT16(i), KIV_CT16((i) + 16), KIV_CT16((i) + 32), KIV_CT16((i) + 48)

extern "C" const unsigned char kivCharTypeTable[384] = {
    KIV_CT64(0), KIV_CT64(64), KIV_CT64(128),
    KIV_CT64(192), KIV_CT64(256), KIV_CT64(320)
};

#undef KIV_CT4
#undef KIV_CT16
#undef KIV_CT64

namespace {

// The most tokens one parse may hold: the largest count whose byte size
// still fits in 32 bits.
constexpr int kMaxTokens = 178956970;
static_assert(static_cast<unsigned long long>(kMaxTokens) * sizeof(Kiv_Token)
              <= 0xFFFFFFFFull, "token array size must fit in 32 bits");

// Command substitutions and array indices parse their contents by
// recursion; this bounds the depth so that no input can exhaust the
// machine stack.  Text nested this deep could not be evaluated anyway:
// the evaluator's default nesting limit is the same.
constexpr int kMaxNesting = 1000;

// How a word was written, for the message when another character follows
// it directly.
enum class WordForm { Bare, Braced, Quoted };

inline void EnsureTokens(Kiv_Parse *parsePtr, int append) {
    if (parsePtr->tokenCount + append > parsePtr->tokenCapacity) {
        KivGrowParseTokenArray(parsePtr, append);
    }
}

// Appends a token (capacity must already be there) and returns it.
inline Kiv_Token *AddToken(Kiv_Parse *parsePtr, int kind, const char *start, int size) {
    Kiv_Token *tokenPtr = &parsePtr->tokens[parsePtr->tokenCount++];
    tokenPtr->kind = kind;
    tokenPtr->start = start;
    tokenPtr->size = size;
    tokenPtr->componentCount = 0;
    return tokenPtr;
}

inline int Span(const char *from, const char *to) {
    return static_cast<int>(to - from);
}

// Records a parse error in the record and, with an interpreter, its
// message in the result.
void SetParseError(Kiv_Interp *interp, Kiv_Parse *parsePtr, const char *message,
        int kind, const char *termPtr, bool incomplete) {
    if (interp != nullptr) {
        KivSetError(interp, {message}, {});
    }
    parsePtr->errorKind = kind;
    parsePtr->termPtr = termPtr;
    if (incomplete) {
        parsePtr->incomplete = 1;
    }
}

// Skips space characters and backslash-newline pairs; returns where it
// stopped and stores the class of the byte there (KIV_TYPE_NORMAL at the
// end).  A backslash-newline that ends the range means more text is
// expected.
const char *ParseWhiteSpace(const char *src, const char *end, int *incompletePtr,
        unsigned char *typePtr) {
    unsigned char type = KIV_TYPE_NORMAL;
    while (src < end) {
        type = KIV_CHAR_TYPE(*src);
        if (type & KIV_TYPE_SPACE) {
            src++;
            continue;
        }
        if (*src == '\\' && end - src >= 2 && src[1] == '\n') {
            src += 2;
            if (src == end) {
                *incompletePtr = 1;
            }
            continue;
        }
        *typePtr = type;
        return src;
    }
    *typePtr = KIV_TYPE_NORMAL;
    return src;
}

// Skips white space, newlines and comments in front of a command, and
// records the range of the comments.  A comment runs to the first newline
// that is not escaped; backslash sequences inside it are stepped over as
// units, so a backslash-newline continues it on the next line.
const char *ParseComment(const char *src, const char *end, Kiv_Parse *parsePtr) {
    unsigned char type;
    while (src < end) {
        for (;;) {
            src = ParseWhiteSpace(src, end, &parsePtr->incomplete, &type);
            if (src < end && *src == '\n') {
                src++;
                continue;
            }
            break;
        }
        if (src == end || *src != '#') {
            break;
        }
        if (parsePtr->commentStart == nullptr) {
            parsePtr->commentStart = src;
        }
        while (src < end) {
            if (*src == '\\') {
                const char *after = ParseWhiteSpace(src, end, &parsePtr->incomplete, &type);
                if (after != src) {
                    src = after;
                } else {
                    int count;
                    KivParseBackslash(src, Span(src, end), &count, nullptr);
                    src += count;
                }
            } else if (*src++ == '\n') {
                break;
            }
        }
        parsePtr->commentSize = Span(parsePtr->commentStart, src);
    }
    return src;
}

int ParseTokens(const char *src, const char *end, unsigned char mask, int flags,
        Kiv_Parse *parsePtr, int depth);
int ParseCommand(Kiv_Interp *interp, const char *start, const char *end, int nested,
        Kiv_Parse *parsePtr, int depth);
int ParseVarName(Kiv_Interp *interp, const char *start, const char *end,
        Kiv_Parse *parsePtr, int depth);

// Parses "[...]" at src with the given record for the nested commands:
// the nested script, command by command, up to the command that ends at
// "]".  Adds one command token covering both brackets; only the extent
// matters, since the script is parsed again when it is evaluated.
int ParseBracketed(const char *src, const char *end, Kiv_Parse *parsePtr,
        Kiv_Parse *nestedPtr, int depth) {
    const char *p = src + 1;
    for (;;) {
        if (ParseCommand(parsePtr->interp, p, end, 1, nestedPtr, depth + 1) != KIV_OK) {
            parsePtr->errorKind = nestedPtr->errorKind;
            parsePtr->termPtr = nestedPtr->termPtr;
            parsePtr->incomplete = nestedPtr->incomplete;
            return KIV_ERROR;
        }
        p = nestedPtr->commandStart + nestedPtr->commandSize;
        Kiv_FreeParse(nestedPtr);
        if (nestedPtr->termPtr < end && *nestedPtr->termPtr == ']' && !nestedPtr->incomplete) {
            break;
        }
        if (p >= end) {
            SetParseError(parsePtr->interp, parsePtr, "missing close-bracket",
                    KIV_PARSE_MISSING_BRACKET, src, true);
            return KIV_ERROR;
        }
    }
    EnsureTokens(parsePtr, 1);
    AddToken(parsePtr, KIV_TOKEN_COMMAND, src, Span(src, p));
    return KIV_OK;
}

// The nested record lives on the machine stack for the first few levels
// (no allocation for ordinary scripts) and on the heap below them, so that
// deep nesting costs little stack per level.  Both are kept out of
// ParseTokens so that its own frame stays small.
constexpr int kStackNestedLevels = 8;

__attribute__((noinline)) int ParseBracketedOnStack(const char *src, const char *end,
        Kiv_Parse *parsePtr, int depth) {
    Kiv_Parse nested;
    return ParseBracketed(src, end, parsePtr, &nested, depth);
}

__attribute__((noinline)) int ParseBracketedOnHeap(const char *src, const char *end,
        Kiv_Parse *parsePtr, int depth) {
    auto *nestedPtr = static_cast<Kiv_Parse *>(Kiv_Alloc(sizeof(Kiv_Parse)));
    int code = ParseBracketed(src, end, parsePtr, nestedPtr, depth);
    Kiv_Free(nestedPtr);
    return code;
}

int ParseCommandSubst(const char *src, const char *end, Kiv_Parse *parsePtr, int depth) {
    if (depth >= kMaxNesting) {
        SetParseError(parsePtr->interp, parsePtr, "too many nested substitutions",
                KIV_PARSE_MISSING_BRACKET, src, false);
        return KIV_ERROR;
    }
    return depth < kStackNestedLevels ? ParseBracketedOnStack(src, end, parsePtr, depth)
                                      : ParseBracketedOnHeap(src, end, parsePtr, depth);
}

// The token scanner: adds tokens for the text from src up to the first
// byte whose class is in mask (or the end), performing the substitutions
// selected by flags.  parsePtr->termPtr receives the stop position.  At
// least one token is always added (an empty text token for empty text).
int ParseTokens(const char *src, const char *end, unsigned char mask, int flags,
        Kiv_Parse *parsePtr, int depth) {
    const int originalTokens = parsePtr->tokenCount;
    const unsigned char textStop = static_cast<unsigned char>(mask | KIV_TYPE_SUBS);

    while (src < end) {
        unsigned char type = KIV_CHAR_TYPE(*src);
        if (type & mask) {
            break;
        }
        EnsureTokens(parsePtr, 1);
        if ((type & KIV_TYPE_SUBS) == 0) {
            const char *runStart = src;
            while (++src < end && (KIV_CHAR_TYPE(*src) & textStop) == 0) {
            }
            AddToken(parsePtr, KIV_TOKEN_TEXT, runStart, Span(runStart, src));
            continue;
        }
        switch (*src) {
        case '$': {
            if ((flags & KIV_SUBST_VARIABLES) == 0) {
                break;  // one byte of text
            }
            const int varIndex = parsePtr->tokenCount;
            if (ParseVarName(parsePtr->interp, src, end, parsePtr, depth) != KIV_OK) {
                return KIV_ERROR;
            }
            src += parsePtr->tokens[varIndex].size;
            continue;
        }
        case '[': {
            if ((flags & KIV_SUBST_COMMANDS) == 0) {
                break;
            }
            const int cmdIndex = parsePtr->tokenCount;
            if (ParseCommandSubst(src, end, parsePtr, depth) != KIV_OK) {
                return KIV_ERROR;
            }
            src += parsePtr->tokens[cmdIndex].size;
            continue;
        }
        case '\\': {
            if ((flags & KIV_SUBST_BACKSLASHES) == 0 || end - src == 1) {
                break;  // not substituted, or a lone backslash at the end
            }
            int count;
            KivParseBackslash(src, Span(src, end), &count, nullptr);
            if (src[1] == '\n') {
                if (src + count == end) {
                    parsePtr->incomplete = 1;
                }
                if (mask & KIV_TYPE_SPACE) {
                    // In a bare word a backslash-newline separates words.
                    goto done;
                }
            }
            AddToken(parsePtr, KIV_TOKEN_BS, src, count);
            src += count;
            continue;
        }
        case '\0':
            break;
        default:
            KivPanicNoReturn("ParseTokens encountered unknown character");
        }
        // A substitution character that stands for itself.
        AddToken(parsePtr, KIV_TOKEN_TEXT, src, 1);
        src++;
    }
done:
    if (parsePtr->tokenCount == originalTokens) {
        EnsureTokens(parsePtr, 1);
        AddToken(parsePtr, KIV_TOKEN_TEXT, src, 0);
    }
    parsePtr->termPtr = src;
    return KIV_OK;
}

// True for the bytes of a plain variable name: ASCII letters, digits, "_".
constexpr bool IsNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_';
}

// Parses the "$" reference at start into a variable token (its name as one
// text token, then the index tokens of an array element), or a one-byte
// text token for a "$" that starts no reference.
int ParseVarName(Kiv_Interp *interp, const char *start, const char *end,
        Kiv_Parse *parsePtr, int depth) {
    EnsureTokens(parsePtr, 2);
    const int varIndex = parsePtr->tokenCount;
    AddToken(parsePtr, KIV_TOKEN_VARIABLE, start, 0);
    const char *src = start + 1;
    if (src >= end) {
        goto justADollarSign;
    }
    if (*src == '{') {
        // "${name}": every byte up to the first "}", no substitution.
        src++;
        const void *close = std::memchr(src, '}', static_cast<std::size_t>(end - src));
        if (close == nullptr) {
            SetParseError(interp, parsePtr, "missing close-brace for variable name",
                    KIV_PARSE_MISSING_VAR_BRACE, start + 1, true);
            goto error;
        }
        auto closePtr = static_cast<const char *>(close);
        AddToken(parsePtr, KIV_TOKEN_TEXT, src, Span(src, closePtr));
        src = closePtr + 1;
    } else {
        const char *nameStart = src;
        while (src < end) {
            auto c = static_cast<unsigned char>(*src);
            if (c < 0x80) {
                if (IsNameByte(c)) {
                    src++;
                    continue;
                }
                if (c == ':' && end - src >= 2 && src[1] == ':') {
                    // A run of two or more colons is a namespace separator;
                    // a single colon ends the name.
                    src += 2;
                    while (src < end && *src == ':') {
                        src++;
                    }
                    continue;
                }
                break;
            }
            // A character counts by the low byte of its code.
            Kiv_UniChar ch;
            int len = KivUtfToUniCharN(src, Span(src, end), &ch);
            if (!IsNameByte(static_cast<unsigned char>(ch & 0xFF))) {
                break;
            }
            src += len;
        }
        const int nameSize = Span(nameStart, src);
        AddToken(parsePtr, KIV_TOKEN_TEXT, nameStart, nameSize);
        if (src < end && *src == '(') {
            // An array element; the name may be empty ("$(x)").
            const char *open = src;
            if (depth >= kMaxNesting) {
                SetParseError(interp, parsePtr, "too many nested substitutions",
                        KIV_PARSE_MISSING_PAREN, open, false);
                goto error;
            }
            if (ParseTokens(src + 1, end, KIV_TYPE_CLOSE_PAREN, KIV_SUBST_ALL, parsePtr,
                    depth + 1) != KIV_OK) {
                goto error;
            }
            if (parsePtr->termPtr >= end || *parsePtr->termPtr != ')') {
                SetParseError(interp, parsePtr, "missing )", KIV_PARSE_MISSING_PAREN,
                        open, true);
                goto error;
            }
            src = parsePtr->termPtr + 1;
        } else if (nameSize == 0) {
            goto justADollarSign;
        }
    }
    {
        Kiv_Token *varPtr = &parsePtr->tokens[varIndex];
        varPtr->size = Span(start, src);
        varPtr->componentCount = parsePtr->tokenCount - varIndex - 1;
    }
    return KIV_OK;

justADollarSign:
    parsePtr->tokenCount = varIndex;
    AddToken(parsePtr, KIV_TOKEN_TEXT, start, 1);
    return KIV_OK;

error:
    Kiv_FreeParse(parsePtr);
    return KIV_ERROR;
}

// Appends ": possible unbalanced brace in comment" when, scanning back from
// the end towards the unmatched brace at start, a line holds a "#" after
// white space and then an open brace: the likely culprit is a brace in a
// comment, which counts for brace matching.
bool BraceInCommentLikely(const char *start, const char *end) {
    bool openBrace = false;
    for (const char *p = end - 1; p > start; p--) {
        switch (*p) {
        case '{':
            openBrace = true;
            break;
        case '\n':
            openBrace = false;
            break;
        case '#':
            if (openBrace && KivIsSpaceProc(p[-1])) {
                return true;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

// Parses the braced word at start ("{" there).  The text between the
// braces stays literal; only a backslash-newline (with the white space
// after it) becomes a backslash token, splitting the text.
int ParseBraces(Kiv_Interp *interp, const char *start, const char *end,
        Kiv_Parse *parsePtr, const char **termPtr) {
    const int startIndex = parsePtr->tokenCount;
    // The text token being built always sits, uncounted, at
    // tokens[tokenCount]; capacity for it is kept in advance.
    EnsureTokens(parsePtr, 1);
    parsePtr->tokens[startIndex].kind = KIV_TOKEN_TEXT;
    parsePtr->tokens[startIndex].start = start + 1;
    parsePtr->tokens[startIndex].componentCount = 0;

    const char *src = start;
    int level = 1;
    for (;;) {
        // Only bytes of a non-zero class can matter.
        while (++src < end && KIV_CHAR_TYPE(*src) == KIV_TYPE_NORMAL) {
        }
        if (src >= end) {
            break;
        }
        switch (*src) {
        case '{':
            level++;
            break;
        case '}':
            if (--level == 0) {
                Kiv_Token *textPtr = &parsePtr->tokens[parsePtr->tokenCount];
                if (src != textPtr->start || parsePtr->tokenCount == startIndex) {
                    textPtr->size = Span(textPtr->start, src);
                    parsePtr->tokenCount++;
                }
                *termPtr = src + 1;
                return KIV_OK;
            }
            break;
        case '\\': {
            int count;
            KivParseBackslash(src, Span(src, end), &count, nullptr);
            if (count > 1 && src[1] == '\n') {
                if (src + count == end) {
                    parsePtr->incomplete = 1;
                }
                Kiv_Token *textPtr = &parsePtr->tokens[parsePtr->tokenCount];
                if (src != textPtr->start) {
                    textPtr->size = Span(textPtr->start, src);
                    parsePtr->tokenCount++;
                }
                EnsureTokens(parsePtr, 2);
                AddToken(parsePtr, KIV_TOKEN_BS, src, count);
                textPtr = &parsePtr->tokens[parsePtr->tokenCount];
                textPtr->kind = KIV_TOKEN_TEXT;
                textPtr->start = src + count;
                textPtr->componentCount = 0;
            }
            // Step over the whole sequence, so "\{" and "\}" do not count.
            src += count - 1;
            break;
        }
        default:
            break;
        }
    }

    KivSetError(interp, {"missing close-brace", (interp != nullptr && end > start
            && BraceInCommentLikely(start, end)) ? ": possible unbalanced brace in comment" : ""},
            {});
    SetParseError(nullptr, parsePtr, nullptr, KIV_PARSE_MISSING_BRACE, start, true);
    Kiv_FreeParse(parsePtr);
    return KIV_ERROR;
}

// Parses the quoted word at start ('"' there) with all substitutions.
int ParseQuotedString(Kiv_Interp *interp, const char *start, const char *end,
        Kiv_Parse *parsePtr, const char **termPtr, int depth) {
    if (ParseTokens(start + 1, end, KIV_TYPE_QUOTE, KIV_SUBST_ALL, parsePtr, depth) != KIV_OK) {
        Kiv_FreeParse(parsePtr);
        return KIV_ERROR;
    }
    if (parsePtr->termPtr >= end || *parsePtr->termPtr != '"') {
        SetParseError(interp, parsePtr, "missing \"", KIV_PARSE_MISSING_QUOTE, start, true);
        Kiv_FreeParse(parsePtr);
        return KIV_ERROR;
    }
    *termPtr = parsePtr->termPtr + 1;
    return KIV_OK;
}

// An expand word whose components are all literal text is split into its
// list elements now, each becoming a simple word.  The word stays an
// expand word (split at run time) when it has substitutions, is not a
// valid list, or has an element that needs backslash substitution (a text
// token cannot carry the substituted value).
void ExpandLiteralWord(Kiv_Parse *parsePtr, int wordIndex) {
    const Kiv_Token *wordPtr = &parsePtr->tokens[wordIndex];
    const int components = wordPtr->componentCount;
    const char *listStart = wordPtr[1].start;
    const char *listEnd = listStart;
    for (int i = 1; i <= components; i++) {
        if (wordPtr[i].kind != KIV_TOKEN_TEXT || wordPtr[i].start != listEnd) {
            return;
        }
        listEnd += wordPtr[i].size;
    }

    int count = 0;
    for (const char *p = listStart; p < listEnd;) {
        const char *elemStart;
        const char *next;
        int size;
        int literal;
        if (KivFindElement(nullptr, p, Span(p, listEnd), &elemStart, &next, &size,
                &literal) != KIV_OK || !literal) {
            return;
        }
        if (elemStart >= listEnd) {
            break;  // only white space was left
        }
        count++;
        p = next;
    }

    // The word and its components are replaced by one simple word and one
    // text token per element; their positions come from the source, so the
    // old tokens can be overwritten.
    parsePtr->tokenCount = wordIndex;
    parsePtr->wordCount += count - 1;
    EnsureTokens(parsePtr, 2 * count);
    const char *p = listStart;
    for (int i = 0; i < count; i++) {
        const char *elemStart;
        const char *next;
        int size;
        int literal;
        KivFindElement(nullptr, p, Span(p, listEnd), &elemStart, &next, &size, &literal);
        // A braced or quoted element's word covers its delimiters.
        bool delimited = elemStart > p && (elemStart[-1] == '{' || elemStart[-1] == '"');
        Kiv_Token *simplePtr = delimited
                ? AddToken(parsePtr, KIV_TOKEN_SIMPLE_WORD, elemStart - 1, size + 2)
                : AddToken(parsePtr, KIV_TOKEN_SIMPLE_WORD, elemStart, size);
        simplePtr->componentCount = 1;
        AddToken(parsePtr, KIV_TOKEN_TEXT, elemStart, size);
        p = next;
    }
}

int ParseCommand(Kiv_Interp *interp, const char *start, const char *end, int nested,
        Kiv_Parse *parsePtr, int depth) {
    KivParseInit(interp, start, Span(start, end), parsePtr);
    const unsigned char terminators = nested
            ? static_cast<unsigned char>(KIV_TYPE_COMMAND_END | KIV_TYPE_CLOSE_BRACK)
            : static_cast<unsigned char>(KIV_TYPE_COMMAND_END);

    const char *src = ParseComment(start, end, parsePtr);
    parsePtr->commandStart = src;
    if (src == end && nested) {
        // A command substitution cannot end here: its "]" is missing.
        parsePtr->incomplete = nested;
    }

    unsigned char type;
    for (;;) {
        src = ParseWhiteSpace(src, end, &parsePtr->incomplete, &type);
        if (src == end) {
            parsePtr->termPtr = src;
            break;
        }
        if (type & terminators) {
            parsePtr->termPtr = src;
            src++;
            break;
        }

        EnsureTokens(parsePtr, 1);
        const int wordIndex = parsePtr->tokenCount;
        AddToken(parsePtr, KIV_TOKEN_WORD, src, 0);
        parsePtr->wordCount++;

        bool expand = false;
        WordForm form = WordForm::Bare;
        const char *termPtr = src;
        if (*src == '{') {
            const int textIndex = parsePtr->tokenCount;
            if (ParseBraces(interp, src, end, parsePtr, &termPtr) != KIV_OK) {
                goto error;
            }
            form = WordForm::Braced;
            // "{*}" directly followed by more of the word is the expansion
            // prefix: drop its text and parse the rest as the word.
            if (termPtr - src == 3 && src[1] == '*' && termPtr < end) {
                const char *after = ParseWhiteSpace(termPtr, end, &parsePtr->incomplete, &type);
                if (after == termPtr && (type & KIV_TYPE_COMMAND_END) == 0) {
                    expand = true;
                    parsePtr->tokenCount = textIndex;
                }
            }
            src = termPtr;
        }
        if (expand || form == WordForm::Bare) {
            if (*src == '"') {
                if (ParseQuotedString(interp, src, end, parsePtr, &termPtr, depth) != KIV_OK) {
                    goto error;
                }
                form = WordForm::Quoted;
                src = termPtr;
            } else if (*src == '{') {
                if (ParseBraces(interp, src, end, parsePtr, &termPtr) != KIV_OK) {
                    goto error;
                }
                form = WordForm::Braced;
                src = termPtr;
            } else {
                if (ParseTokens(src, end, static_cast<unsigned char>(KIV_TYPE_SPACE | terminators),
                        KIV_SUBST_ALL, parsePtr, depth) != KIV_OK) {
                    goto error;
                }
                form = WordForm::Bare;
                src = parsePtr->termPtr;
            }
        }

        {
            Kiv_Token *wordPtr = &parsePtr->tokens[wordIndex];
            wordPtr->size = Span(wordPtr->start, src);
            wordPtr->componentCount = parsePtr->tokenCount - wordIndex - 1;
            if (expand) {
                wordPtr->kind = KIV_TOKEN_EXPAND_WORD;
                ExpandLiteralWord(parsePtr, wordIndex);
            } else if (wordPtr->componentCount == 1 && wordPtr[1].kind == KIV_TOKEN_TEXT) {
                wordPtr->kind = KIV_TOKEN_SIMPLE_WORD;
            }
        }

        // The word must be followed by white space or the end of the
        // command.
        const char *after = ParseWhiteSpace(src, end, &parsePtr->incomplete, &type);
        if (after != src) {
            src = after;
            continue;
        }
        if (src == end) {
            parsePtr->termPtr = src;
            break;
        }
        if (type & terminators) {
            parsePtr->termPtr = src;
            src++;
            break;
        }
        SetParseError(interp, parsePtr,
                form == WordForm::Quoted ? "extra characters after close-quote"
                                         : "extra characters after close-brace",
                form == WordForm::Quoted ? KIV_PARSE_QUOTE_EXTRA : KIV_PARSE_BRACE_EXTRA,
                src, false);
        goto error;
    }
    parsePtr->commandSize = Span(parsePtr->commandStart, src);
    return KIV_OK;

error:
    Kiv_FreeParse(parsePtr);
    parsePtr->commandSize = Span(parsePtr->commandStart, end);
    return KIV_ERROR;
}

// Whether the text is complete: every command parses, or the last parse
// failed for a reason more text would not cure.
int CommandComplete(const char *script, int numBytes) {
    const char *p = script;
    const char *end = script + numBytes;
    Kiv_Parse parse;
    for (;;) {
        if (ParseCommand(nullptr, p, end, 0, &parse, 0) != KIV_OK) {
            break;
        }
        p = parse.commandStart + parse.commandSize;
        Kiv_FreeParse(&parse);
        if (p >= end) {
            break;
        }
    }
    int complete = !parse.incomplete;
    Kiv_FreeParse(&parse);
    return complete;
}

// Length of a counted argument: -1 means "up to the terminating zero".
inline int ArgLength(const char *start, int numBytes) {
    if (numBytes < 0) {
        return start != nullptr ? static_cast<int>(std::strlen(start)) : 0;
    }
    return numBytes;
}

}  // namespace

extern "C" void KivGrowParseTokenArray(Kiv_Parse *parsePtr, int append) {
    long long needed = static_cast<long long>(parsePtr->tokenCount) + append;
    if (needed > kMaxTokens) {
        KivPanicNoReturn("max # of tokens for a Kiv parse (%d) exceeded", kMaxTokens);
    }
    if (needed <= parsePtr->tokenCapacity) {
        return;
    }
    const bool wasInline = parsePtr->tokens == parsePtr->inlineTokens;
    Kiv_Token *oldPtr = wasInline ? nullptr : parsePtr->tokens;
    long long capacity = 2 * needed;
    if (capacity > kMaxTokens) {
        capacity = kMaxTokens;
    }
    auto *newPtr = static_cast<Kiv_Token *>(Kiv_AttemptRealloc(oldPtr,
            static_cast<unsigned int>(capacity * sizeof(Kiv_Token))));
    if (newPtr == nullptr) {
        capacity = needed + 43;
        if (capacity > kMaxTokens) {
            capacity = kMaxTokens;
        }
        newPtr = static_cast<Kiv_Token *>(Kiv_Realloc(oldPtr,
                static_cast<unsigned int>(capacity * sizeof(Kiv_Token))));
    }
    if (wasInline) {
        std::memcpy(newPtr, parsePtr->inlineTokens,
                static_cast<std::size_t>(parsePtr->tokenCount) * sizeof(Kiv_Token));
    }
    parsePtr->tokens = newPtr;
    parsePtr->tokenCapacity = static_cast<int>(capacity);
}

extern "C" int KivIsSpaceProc(int byte) {
    return (KIV_CHAR_TYPE(byte) & KIV_TYPE_SPACE) != 0 || static_cast<char>(byte) == '\n';
}

extern "C" void KivParseInit(Kiv_Interp *interp, const char *start, int numBytes,
        Kiv_Parse *parsePtr) {
    parsePtr->commentStart = nullptr;
    parsePtr->commentSize = 0;
    parsePtr->commandStart = nullptr;
    parsePtr->commandSize = 0;
    parsePtr->wordCount = 0;
    parsePtr->tokens = parsePtr->inlineTokens;
    parsePtr->tokenCount = 0;
    parsePtr->tokenCapacity = KIV_PARSE_INLINE_TOKENS;
    parsePtr->errorKind = KIV_PARSE_SUCCESS;
    parsePtr->source = start;
    parsePtr->sourceEnd = start + numBytes;
    parsePtr->interp = interp;
    parsePtr->termPtr = start;
    parsePtr->incomplete = 0;
}

extern "C" void Kiv_FreeParse(Kiv_Parse *parsePtr) {
    if (parsePtr->tokens != parsePtr->inlineTokens) {
        Kiv_Free(parsePtr->tokens);
        parsePtr->tokens = parsePtr->inlineTokens;
    }
    parsePtr->tokenCapacity = KIV_PARSE_INLINE_TOKENS;
    // The tokens are gone; a count left behind could index past the inline
    // array.
    parsePtr->tokenCount = 0;
}

extern "C" int Kiv_ParseCommand(Kiv_Interp *interp, const char *start, int numBytes,
        int nested, Kiv_Parse *parsePtr) {
    if (start == nullptr && numBytes != 0) {
        // Leave the record consistent, so that freeing it is harmless.
        KivParseInit(interp, nullptr, 0, parsePtr);
        KivSetError(interp, {"can't parse a NULL pointer"}, {});
        return KIV_ERROR;
    }
    numBytes = ArgLength(start, numBytes);
    return ParseCommand(interp, start, start + numBytes, nested, parsePtr, 0);
}

extern "C" int Kiv_ParseVarName(Kiv_Interp *interp, const char *start, int numBytes,
        Kiv_Parse *parsePtr, int append) {
    numBytes = ArgLength(start, numBytes);
    if (!append) {
        KivParseInit(interp, start, numBytes, parsePtr);
    }
    if (start == nullptr || numBytes == 0) {
        return KIV_ERROR;
    }
    return ParseVarName(interp, start, start + numBytes, parsePtr, 0);
}

extern "C" int Kiv_ParseBraces(Kiv_Interp *interp, const char *start, int numBytes,
        Kiv_Parse *parsePtr, int append, const char **termPtr) {
    numBytes = ArgLength(start, numBytes);
    if (!append) {
        KivParseInit(interp, start, numBytes, parsePtr);
    }
    if (start == nullptr || numBytes == 0) {
        KivSetError(interp, {"missing close-brace"}, {});
        SetParseError(nullptr, parsePtr, nullptr, KIV_PARSE_MISSING_BRACE, start, true);
        Kiv_FreeParse(parsePtr);
        return KIV_ERROR;
    }
    return ParseBraces(interp, start, start + numBytes, parsePtr, termPtr);
}

extern "C" int Kiv_ParseQuotedString(Kiv_Interp *interp, const char *start, int numBytes,
        Kiv_Parse *parsePtr, int append, const char **termPtr) {
    numBytes = ArgLength(start, numBytes);
    if (!append) {
        KivParseInit(interp, start, numBytes, parsePtr);
    }
    if (start == nullptr || numBytes == 0) {
        KivSetError(interp, {"missing \""}, {});
        SetParseError(nullptr, parsePtr, nullptr, KIV_PARSE_MISSING_QUOTE, start, true);
        Kiv_FreeParse(parsePtr);
        return KIV_ERROR;
    }
    return ParseQuotedString(interp, start, start + numBytes, parsePtr, termPtr, 0);
}

extern "C" int KivParseHex(const char *src, int numBytes, int *resultPtr) {
    int result = 0;
    const char *p = src;
    for (; numBytes > 0; numBytes--, p++) {
        auto c = static_cast<unsigned char>(*p);
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            break;
        }
        // One more digit after this would pass U+10FFFF.
        if (result > 0x10FFF) {
            break;
        }
        result = (result << 4) | digit;
    }
    *resultPtr = result;
    return Span(src, p);
}

extern "C" int KivParseBackslash(const char *src, int numBytes, int *readPtr, char *dst) {
    char scratch[KIV_UTF_MAX];
    if (dst == nullptr) {
        dst = scratch;
    }
    int count = 2;
    int result;
    if (numBytes <= 0) {
        if (readPtr != nullptr) {
            *readPtr = 0;
        }
        return 0;
    }
    if (numBytes == 1 || src[1] == '\0') {
        // A backslash with nothing to escape stands for itself.
        dst[0] = '\\';
        if (readPtr != nullptr) {
            *readPtr = 1;
        }
        return 1;
    }
    const char *p = src + 1;
    switch (*p) {
    case 'a': result = 0x7; break;
    case 'b': result = 0x8; break;
    case 'f': result = 0xC; break;
    case 'n': result = 0xA; break;
    case 'r': result = 0xD; break;
    case 't': result = 0x9; break;
    case 'v': result = 0xB; break;
    case 'x':
    case 'u':
    case 'U': {
        int maxDigits = (*p == 'x') ? 2 : (*p == 'u') ? 4 : 8;
        int available = numBytes - 2;
        int digits = KivParseHex(p + 1, available < maxDigits ? available : maxDigits, &result);
        if (digits == 0) {
            result = static_cast<unsigned char>(*p);
        } else {
            count += digits;
        }
        break;
    }
    case '\n':
        // The newline and the indentation of the next line become one space.
        while (count < numBytes && (src[count] == ' ' || src[count] == '\t')) {
            count++;
        }
        result = ' ';
        break;
    case '0': case '1': case '2': case '3':
    case '4': case '5': case '6': case '7':
        result = *p - '0';
        if (numBytes > 2 && src[2] >= '0' && src[2] <= '7') {
            result = result * 8 + (src[2] - '0');
            count = 3;
            // A third digit only while the value stays below 256.
            if (result < 32 && numBytes > 3 && src[3] >= '0' && src[3] <= '7') {
                result = result * 8 + (src[3] - '0');
                count = 4;
            }
        }
        break;
    default: {
        Kiv_UniChar ch;
        count = 1 + KivUtfToUniCharN(p, numBytes - 1, &ch);
        result = ch;
        break;
    }
    }
    if (readPtr != nullptr) {
        *readPtr = count;
    }
    return Kiv_UniCharToUtf(result, dst);
}

extern "C" int Kiv_UtfBackslash(const char *src, int *readPtr, char *dst) {
    // Every sequence stops at the terminating zero, so a bounded first try
    // is safe; only a backslash-newline followed by a long run of blanks
    // can use up the whole limit.
    constexpr int kFirstLimit = 128;
    int numRead;
    int result = KivParseBackslash(src, kFirstLimit, &numRead, dst);
    if (numRead == kFirstLimit) {
        result = KivParseBackslash(src, static_cast<int>(std::strlen(src)), &numRead, dst);
    }
    if (readPtr != nullptr) {
        *readPtr = numRead;
    }
    return result;
}

extern "C" char Kiv_Backslash(const char *src, int *readPtr) {
    char buf[KIV_UTF_MAX];
    Kiv_UniChar ch;
    Kiv_UtfBackslash(src, readPtr, buf);
    KivUtfToUniChar(buf, &ch);
    return static_cast<char>(ch & 0xFF);
}

extern "C" int KivParseAllWhiteSpace(const char *src, int numBytes) {
    numBytes = ArgLength(src, numBytes);
    const char *end = src + numBytes;
    const char *p = src;
    int incomplete = 0;
    unsigned char type;
    for (;;) {
        p = ParseWhiteSpace(p, end, &incomplete, &type);
        if (p < end && *p == '\n') {
            p++;
            continue;
        }
        return Span(src, p);
    }
}

extern "C" int Kiv_CommandComplete(const char *script) {
    return CommandComplete(script, static_cast<int>(std::strlen(script)));
}

extern "C" int KivObjCommandComplete(Kiv_Obj *objPtr) {
    int length;
    const char *script = Kiv_GetStringFromObj(objPtr, &length);
    return CommandComplete(script, length);
}

extern "C" int KivIsLocalScalar(const char *src, int length) {
    if (length <= 0) {
        return 1;
    }
    const char lastChar = src[length - 1];
    for (int i = 0; i < length; i++) {
        unsigned char type = KIV_CHAR_TYPE(src[i]);
        if (type != KIV_TYPE_NORMAL && type != KIV_TYPE_COMMAND_END) {
            return 0;
        }
        if (src[i] == ':' && i + 1 < length && src[i + 1] == ':') {
            return 0;  // a namespace-qualified name
        }
        if (src[i] == '(' && lastChar == ')') {
            return 0;  // an array element
        }
    }
    return 1;
}

// ---------------------------------------------------------------------
// Token substitution
// ---------------------------------------------------------------------

namespace {

// Advances *linePtr over the newlines in [from, to).
inline void CountLines(int *linePtr, const char *from, const char *to) {
    for (const char *p = from; p < to; p++) {
        if (*p == '\n') {
            (*linePtr)++;
        }
    }
}

// Positions (in the value being built) where backslash-newlines were
// replaced by a space; a few fit inline, more go to the heap.
class ContinuationPositions {
public:
    ContinuationPositions() = default;
    ContinuationPositions(const ContinuationPositions &) = delete;
    ContinuationPositions &operator=(const ContinuationPositions &) = delete;
    ~ContinuationPositions() {
        if (positions_ != inline_) {
            Kiv_Free(positions_);
        }
    }
    void Add(int position) {
        if (count_ == capacity_) {
            const int newCapacity = 2 * capacity_;
            auto *newPtr = static_cast<int *>(Kiv_Alloc(
                    static_cast<unsigned>(static_cast<std::size_t>(newCapacity) * sizeof(int))));
            std::memcpy(newPtr, positions_, static_cast<std::size_t>(count_) * sizeof(int));
            if (positions_ != inline_) {
                Kiv_Free(positions_);
            }
            positions_ = newPtr;
            capacity_ = newCapacity;
        }
        positions_[count_++] = position;
    }
    int Count() const { return count_; }
    const int *Data() const { return positions_; }

private:
    int inline_[8];
    int *positions_ = inline_;
    int count_ = 0;
    int capacity_ = 8;
};

}  // namespace

extern "C" int KivSubstTokens(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count,
        int *tokensLeftPtr, int line, int *clNextOuter, const char *outerScript) {
    Interp *iPtr = KivInterp(interp);
    Kiv_Obj *result = nullptr;
    int code = KIV_OK;

    // Only a word of text and backslashes records where backslash-newlines
    // were substituted away: such a value may later be evaluated as a
    // script whose line numbers must match the source.
    bool isLiteral = true;
    for (int i = 0; i < count; i++) {
        if (tokenPtr[i].kind != KIV_TOKEN_TEXT && tokenPtr[i].kind != KIV_TOKEN_BS) {
            isLiteral = false;
            break;
        }
    }
    ContinuationPositions continuations;

    // Line of the next command substitution, counted from the first token.
    const char *linePos = (count > 0) ? tokenPtr->start : nullptr;
    int curLine = line;

    for (; count > 0 && code == KIV_OK; count--, tokenPtr++) {
        Kiv_Obj *appendObj = nullptr;
        const char *append = nullptr;
        int appendByteLength = 0;
        char utfCharBytes[KIV_UTF_MAX + 1];

        switch (tokenPtr->kind) {
        case KIV_TOKEN_TEXT:
            append = tokenPtr->start;
            appendByteLength = tokenPtr->size;
            break;

        case KIV_TOKEN_BS: {
            int read;
            appendByteLength = KivParseBackslash(tokenPtr->start, tokenPtr->size, &read,
                    utfCharBytes);
            append = utfCharBytes;
            if (isLiteral && tokenPtr->size > 1 && tokenPtr->start[1] == '\n') {
                continuations.Add((result != nullptr) ? result->length : 0);
            }
            break;
        }

        case KIV_TOKEN_COMMAND: {
            CountLines(&curLine, linePos, tokenPtr->start);
            linePos = tokenPtr->start;
            iPtr->nestingLevel++;
            code = KivInterpReady(interp);
            if (code == KIV_OK) {
                // The nested evaluation clears the file flag; substitutions
                // later in the same word still belong to the file.
                const int savedFileFlag = iPtr->nextEvalFlags & KIV_EVAL_FILE;
                code = KivEvalEx(interp, tokenPtr->start + 1, tokenPtr->size - 2, 0, curLine,
                        clNextOuter, outerScript);
                iPtr->nextEvalFlags |= savedFileFlag;
            }
            iPtr->nestingLevel--;
            KivResetCancellation(interp, 0);
            appendObj = Kiv_GetObjResult(interp);
            break;
        }

        case KIV_TOKEN_VARIABLE: {
            Kiv_Obj *arrayIndex = nullptr;
            if (tokenPtr->componentCount > 1) {
                code = KivSubstTokens(interp, tokenPtr + 2, tokenPtr->componentCount - 1,
                        nullptr, curLine, nullptr, nullptr);
                arrayIndex = Kiv_GetObjResult(interp);
                Kiv_IncrRefCount(arrayIndex);
            }
            if (code == KIV_OK) {
                Kiv_Obj *varName = Kiv_NewStringObj(tokenPtr[1].start, tokenPtr[1].size);
                Kiv_IncrRefCount(varName);
                appendObj = Kiv_ObjGetVar2(interp, varName, arrayIndex, KIV_LEAVE_ERR_MSG);
                Kiv_DecrRefCount(varName);
                if (appendObj == nullptr) {
                    code = KIV_ERROR;
                }
            }
            if (arrayIndex != nullptr) {
                Kiv_DecrRefCount(arrayIndex);
            }
            count -= tokenPtr->componentCount;
            tokenPtr += tokenPtr->componentCount;
            break;
        }

        default:
            KivPanicNoReturn("unexpected token type in KivSubstTokens: %d", tokenPtr->kind);
        }

        if (code == KIV_BREAK || code == KIV_CONTINUE || code == KIV_ERROR) {
            // The piece contributes nothing (an error leaves its message).
            continue;
        }
        if (result == nullptr) {
            // A word that is a single substitution keeps that very value,
            // internal form included.
            result = (appendObj != nullptr) ? appendObj
                                            : Kiv_NewStringObj(append, appendByteLength);
            Kiv_IncrRefCount(result);
        } else {
            if (Kiv_IsShared(result)) {
                Kiv_DecrRefCount(result);
                result = Kiv_DuplicateObj(result);
                Kiv_IncrRefCount(result);
            }
            if (appendObj != nullptr) {
                Kiv_AppendObjToObj(result, appendObj);
            } else {
                Kiv_AppendToObj(result, append, appendByteLength);
            }
        }
    }

    if (code != KIV_ERROR) {
        if (result != nullptr) {
            Kiv_SetObjResult(interp, result);
            if (continuations.Count() > 0) {
                KivContinuationsEnter(result, continuations.Count(), continuations.Data());
            }
        } else {
            Kiv_ResetResult(interp);
        }
    }
    if (result != nullptr) {
        Kiv_DecrRefCount(result);
    }
    if (tokensLeftPtr != nullptr) {
        *tokensLeftPtr = count;
    }
    return code;
}

extern "C" const char *Kiv_ParseVar(Kiv_Interp *interp, const char *start,
        const char **termPtr) {
    Kiv_Parse parse;
    if (Kiv_ParseVarName(interp, start, -1, &parse, 0) != KIV_OK) {
        Kiv_FreeParse(&parse);
        return nullptr;
    }
    const Kiv_Token *varPtr = &parse.tokens[0];
    if (termPtr != nullptr) {
        *termPtr = start + varPtr->size;
    }
    if (varPtr->kind == KIV_TOKEN_TEXT) {
        // A "$" that starts no reference stands for itself.
        Kiv_FreeParse(&parse);
        return "$";
    }
    const int code = KivSubstTokens(interp, parse.tokens, parse.tokenCount, nullptr, 1,
            nullptr, nullptr);
    Kiv_FreeParse(&parse);
    if (code != KIV_OK) {
        return nullptr;
    }
    // The value stays alive in the interpreter result.
    return Kiv_GetString(Kiv_GetObjResult(interp));
}

// ---------------------------------------------------------------------
// Parsing for subst
// ---------------------------------------------------------------------

namespace {

// After a template failed to parse at errPtr (an unclosed "[" in the text
// [bytes, rangeEnd)), the complete commands in front of the failing one
// still run: returns the end of the last command inside the bracket that
// ended at its own terminator, or null when there is none.
const char *LastCompleteCommand(const char *errPtr, const char *rangeEnd) {
    const char *lastEnd = nullptr;
    const char *p = errPtr + 1;
    Kiv_Parse nested;
    KivParseInit(nullptr, p, Span(p, rangeEnd), &nested);
    while (p < rangeEnd) {
        if (ParseCommand(nullptr, p, rangeEnd, 1, &nested, 1) != KIV_OK) {
            break;
        }
        Kiv_FreeParse(&nested);
        // A command that ran to the end of the text, or (after a nesting
        // limit) one closed by "]", is the failing one.
        if (nested.termPtr >= rangeEnd || *nested.termPtr == ']') {
            break;
        }
        p = nested.commandStart + nested.commandSize;
        lastEnd = p;
    }
    Kiv_FreeParse(&nested);
    return lastEnd;
}

}  // namespace

extern "C" void KivSubstParse(Kiv_Interp *interp, const char *bytes, int numBytes, int flags,
        Kiv_Parse *parsePtr, Kiv_InterpState *statePtr) {
    numBytes = ArgLength(bytes, numBytes);
    const char *end = bytes + numBytes;
    if (statePtr != nullptr) {
        *statePtr = nullptr;
    }
    KivParseInit(interp, bytes, numBytes, parsePtr);
    if (ParseTokens(bytes, end, KIV_TYPE_NORMAL, flags, parsePtr, 0) == KIV_OK) {
        return;
    }

    // Keep the error for the caller, who reports it after substituting
    // everything in front of the faulty spot.
    const int errorKind = parsePtr->errorKind;
    if (interp != nullptr && statePtr != nullptr) {
        *statePtr = Kiv_SaveInterpState(interp, KIV_ERROR);
    }

    // Scan the text in front of the error until a scan succeeds.  Every
    // failing construct encloses the next one's position, so this repeats
    // at most once per nesting level.
    const char *errPtr = parsePtr->termPtr;
    const char *rangeEnd = end;
    for (;;) {
        if (errPtr < bytes || errPtr >= rangeEnd) {
            KivPanicNoReturn("KivSubstParse: programming error");
        }
        Kiv_FreeParse(parsePtr);
        KivParseInit(nullptr, bytes, numBytes, parsePtr);
        if (ParseTokens(bytes, errPtr, KIV_TYPE_NORMAL, flags, parsePtr, 0) == KIV_OK) {
            break;
        }
        rangeEnd = errPtr;
        errPtr = parsePtr->termPtr;
    }
    parsePtr->interp = interp;
    parsePtr->errorKind = errorKind;

    switch (*errPtr) {
    case '(':
        // "$name(" without its ")": the reference is unfinished, so its
        // variable token and name go.  After a bare "$" the "$" was
        // already taken as text.
        if (errPtr > bytes && errPtr[-1] == '$') {
            break;
        }
        if (parsePtr->tokenCount < 2
                || parsePtr->tokens[parsePtr->tokenCount - 2].kind != KIV_TOKEN_VARIABLE) {
            KivPanicNoReturn("KivSubstParse: programming error");
        }
        parsePtr->tokenCount -= 2;
        break;
    case '{':
        // "${name" without its "}": the "$" was taken as text.
        break;
    case '[': {
        const char *lastEnd = LastCompleteCommand(errPtr, rangeEnd);
        if (lastEnd != nullptr) {
            // The token ends with the last command's terminator, which
            // takes the place of the "]" when it is evaluated.
            EnsureTokens(parsePtr, 1);
            AddToken(parsePtr, KIV_TOKEN_COMMAND, errPtr, Span(errPtr, lastEnd));
        }
        break;
    }
    default:
        KivPanicNoReturn("bad parse in KivSubstParse: %c", *errPtr);
    }
}
