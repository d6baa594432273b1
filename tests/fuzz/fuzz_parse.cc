// Fuzz entry point for the script parser: parses arbitrary bytes command by
// command and checks the structural invariants of every parse, plus the
// error-tolerant parse of subst templates, the completeness test and
// backslash substitution on the same input.
//
// The input is copied into a heap block of exactly its size (no
// terminator), so a read past the end of the range is caught by the
// address sanitizer.

#include "kivInt.h"
#include "kivParseInt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#define FUZZ_CHECK(cond)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__,     \
                    __LINE__, #cond);                                           \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

constexpr int kWordKinds = KIV_TOKEN_WORD | KIV_TOKEN_SIMPLE_WORD | KIV_TOKEN_EXPAND_WORD;

// Checks token i and its components against the enclosing range
// [lo, hi) and the token limit; returns the index after its components.
int CheckToken(const Kiv_Parse &parse, int i, int limit, const char *lo, const char *hi) {
    FUZZ_CHECK(i < limit);
    const Kiv_Token &t = parse.tokens[i];
    FUZZ_CHECK(t.size >= 0);
    FUZZ_CHECK(t.start >= lo && t.start + t.size <= hi);
    FUZZ_CHECK(t.componentCount >= 0 && i + t.componentCount < limit);
    const int end = i + 1 + t.componentCount;
    switch (t.kind) {
    case KIV_TOKEN_TEXT:
    case KIV_TOKEN_BS:
    case KIV_TOKEN_COMMAND:
        FUZZ_CHECK(t.componentCount == 0);
        if (t.kind == KIV_TOKEN_COMMAND) {
            FUZZ_CHECK(t.size >= 2 && t.start[0] == '[' && t.start[t.size - 1] == ']');
        }
        if (t.kind == KIV_TOKEN_BS) {
            // One byte only for a backslash before a zero byte.
            FUZZ_CHECK(t.size >= 1 && t.start[0] == '\\');
            FUZZ_CHECK(t.size >= 2 || t.start + 1 >= hi || t.start[1] == '\0');
        }
        return end;
    case KIV_TOKEN_VARIABLE:
        FUZZ_CHECK(t.componentCount >= 1);
        FUZZ_CHECK(t.start[0] == '$');
        FUZZ_CHECK(parse.tokens[i + 1].kind == KIV_TOKEN_TEXT);
        break;
    case KIV_TOKEN_SIMPLE_WORD:
        FUZZ_CHECK(t.componentCount == 1);
        FUZZ_CHECK(parse.tokens[i + 1].kind == KIV_TOKEN_TEXT);
        break;
    case KIV_TOKEN_WORD:
    case KIV_TOKEN_EXPAND_WORD:
        FUZZ_CHECK(t.componentCount >= 1);
        break;
    default:
        FUZZ_CHECK(!"unknown token kind");
    }
    for (int j = i + 1; j < end;) {
        FUZZ_CHECK((parse.tokens[j].kind & kWordKinds) == 0);
        j = CheckToken(parse, j, end, t.start, t.start + t.size);
    }
    return end;
}

// Parses [src, end) command by command and checks every record.
void ParseScript(const char *src, const char *end, int nested) {
    const char *p = src;
    for (;;) {
        Kiv_Parse parse;
        int code = Kiv_ParseCommand(nullptr, p, static_cast<int>(end - p), nested, &parse);
        FUZZ_CHECK(parse.source == p && parse.sourceEnd == end);
        FUZZ_CHECK(parse.commandStart >= p && parse.commandStart <= end);
        FUZZ_CHECK(parse.commandSize >= 0 && parse.commandStart + parse.commandSize <= end);
        FUZZ_CHECK(parse.termPtr >= p && parse.termPtr <= end);
        if (code != KIV_OK) {
            FUZZ_CHECK(code == KIV_ERROR);
            FUZZ_CHECK(parse.errorKind >= KIV_PARSE_QUOTE_EXTRA
                    && parse.errorKind <= KIV_PARSE_MISSING_VAR_BRACE);
            FUZZ_CHECK(parse.tokens == parse.inlineTokens && parse.tokenCount == 0);
            FUZZ_CHECK(parse.commandStart + parse.commandSize == end);
            Kiv_FreeParse(&parse);
            return;
        }
        FUZZ_CHECK(parse.errorKind == KIV_PARSE_SUCCESS);
        FUZZ_CHECK(parse.tokenCount <= parse.tokenCapacity);
        FUZZ_CHECK(parse.tokenCapacity == KIV_PARSE_INLINE_TOKENS
                || parse.tokens != parse.inlineTokens);
        if (parse.commentStart != nullptr) {
            FUZZ_CHECK(parse.commentStart >= p);
            FUZZ_CHECK(parse.commentStart + parse.commentSize <= parse.commandStart);
            FUZZ_CHECK(parse.commentStart[0] == '#');
        } else {
            FUZZ_CHECK(parse.commentSize == 0);
        }
        // The command ends at its terminator (included) or at the end.
        const char *cmdEnd = parse.commandStart + parse.commandSize;
        if (parse.termPtr < end) {
            FUZZ_CHECK(cmdEnd == parse.termPtr + 1);
            char term = *parse.termPtr;
            FUZZ_CHECK(term == '\n' || term == ';' || (nested && term == ']'));
        } else {
            FUZZ_CHECK(cmdEnd == end);
        }
        // Words follow each other in order inside the command.
        int words = 0;
        const char *prevEnd = parse.commandStart;
        for (int i = 0; i < parse.tokenCount;) {
            const Kiv_Token &w = parse.tokens[i];
            FUZZ_CHECK(w.kind & kWordKinds);
            FUZZ_CHECK(w.start >= prevEnd);
            i = CheckToken(parse, i, parse.tokenCount, parse.commandStart, cmdEnd);
            prevEnd = w.start + w.size;
            words++;
        }
        FUZZ_CHECK(words == parse.wordCount);
        Kiv_FreeParse(&parse);
        FUZZ_CHECK(parse.tokens == parse.inlineTokens);
        // Every successful parse makes progress or reaches the end.
        FUZZ_CHECK(cmdEnd > p || cmdEnd == end);
        if (cmdEnd >= end || nested) {
            return;
        }
        p = cmdEnd;
    }
}

// Parses [src, end) as a subst template and checks that the tokens are
// contiguous from the start and stay inside the text, whatever error the
// recovery had to back out of.
void CheckSubstParse(const char *src, const char *end, int flags) {
    Kiv_Parse parse;
    Kiv_InterpState state;
    KivSubstParse(nullptr, src, static_cast<int>(end - src), flags, &parse, &state);
    FUZZ_CHECK(state == nullptr);
    FUZZ_CHECK(parse.errorKind >= KIV_PARSE_SUCCESS
            && parse.errorKind <= KIV_PARSE_MISSING_VAR_BRACE);
    FUZZ_CHECK(parse.tokenCount <= parse.tokenCapacity);
    const char *next = src;
    for (int i = 0; i < parse.tokenCount;) {
        const Kiv_Token &t = parse.tokens[i];
        FUZZ_CHECK((t.kind & kWordKinds) == 0);
        FUZZ_CHECK(t.start == next);
        const bool recovered = t.kind == KIV_TOKEN_COMMAND && i == parse.tokenCount - 1
                && parse.errorKind != KIV_PARSE_SUCCESS && t.size > 0
                && t.start[t.size - 1] != ']';
        if (recovered) {
            // The complete commands of an unclosed bracket: the token ends
            // with the last one's terminator.
            FUZZ_CHECK(t.size >= 2 && t.start[0] == '[' && t.start + t.size <= end);
            char last = t.start[t.size - 1];
            FUZZ_CHECK(last == ';' || last == '\n');
            i++;
        } else {
            i = CheckToken(parse, i, parse.tokenCount, src, end);
        }
        next = t.start + t.size;
    }
    if (parse.errorKind == KIV_PARSE_SUCCESS) {
        FUZZ_CHECK(next == end);
    }
    Kiv_FreeParse(&parse);
}

void CheckBackslashes(const char *src, const char *end) {
    for (const char *p = src; p < end; p++) {
        if (*p != '\\') {
            continue;
        }
        char dst[KIV_UTF_MAX];
        int read = -1;
        int written = KivParseBackslash(p, static_cast<int>(end - p), &read, dst);
        FUZZ_CHECK(read >= 1 && read <= end - p);
        FUZZ_CHECK(written >= 1 && written <= KIV_UTF_MAX);
        Kiv_UniChar ch;
        FUZZ_CHECK(KivUtfToUniCharN(dst, written, &ch) == written);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    if (size == 0) {
        return 0;
    }
    char *exact = static_cast<char *>(std::malloc(size));
    std::memcpy(exact, data, size);
    const char *end = exact + size;

    ParseScript(exact, end, 0);
    ParseScript(exact, end, 1);

    // The separate entry points on the whole range.
    {
        Kiv_Parse parse;
        const char *term = nullptr;
        int n = static_cast<int>(size);
        if (exact[0] == '$') {
            if (Kiv_ParseVarName(nullptr, exact, n, &parse, 0) == KIV_OK) {
                FUZZ_CHECK(parse.tokenCount >= 1);
                FUZZ_CHECK(parse.tokens[0].size >= 1 && parse.tokens[0].size <= n);
            }
            Kiv_FreeParse(&parse);
        } else if (exact[0] == '{') {
            if (Kiv_ParseBraces(nullptr, exact, n, &parse, 0, &term) == KIV_OK) {
                FUZZ_CHECK(term > exact && term <= end && term[-1] == '}');
            }
            Kiv_FreeParse(&parse);
        } else if (exact[0] == '"') {
            if (Kiv_ParseQuotedString(nullptr, exact, n, &parse, 0, &term) == KIV_OK) {
                FUZZ_CHECK(term > exact && term <= end && term[-1] == '"');
            }
            Kiv_FreeParse(&parse);
        }
    }

    CheckSubstParse(exact, end, KIV_SUBST_ALL);
    CheckSubstParse(exact, end, static_cast<unsigned char>(exact[0]) & KIV_SUBST_ALL);
    CheckBackslashes(exact, end);
    int white = KivParseAllWhiteSpace(exact, static_cast<int>(size));
    FUZZ_CHECK(white >= 0 && static_cast<size_t>(white) <= size);
    int chars = Kiv_NumUtfChars(exact, static_cast<int>(size));
    FUZZ_CHECK(chars >= 0 && static_cast<size_t>(chars) <= size);
    int cut = KivUtfCutLength(exact, static_cast<int>(size), static_cast<int>(size / 2));
    FUZZ_CHECK(cut >= 0 && static_cast<size_t>(cut) <= size / 2);
    std::free(exact);

    // The zero-terminated forms see the text up to its first zero byte.
    char *terminated = static_cast<char *>(std::malloc(size + 1));
    std::memcpy(terminated, data, size);
    terminated[size] = '\0';
    int complete = Kiv_CommandComplete(terminated);
    FUZZ_CHECK(complete == 0 || complete == 1);
    const size_t length = std::strlen(terminated);
    for (size_t i = 0; i < length; i++) {
        if (terminated[i] == '\\') {
            char dst[KIV_UTF_MAX];
            int read = -1;
            Kiv_UtfBackslash(terminated + i, &read, dst);
            FUZZ_CHECK(read >= 1 && static_cast<size_t>(read) <= length - i);
            (void) Kiv_Backslash(terminated + i, &read);
        }
    }
    std::free(terminated);
    return 0;
}
