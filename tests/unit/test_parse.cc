// Tests of the script parser: commands, words and tokens, backslash
// sequences, error reports, completeness and the helpers around them.

#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivParseInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One letter per token kind, for compact expected dumps.
char KindLetter(int kind) {
    // The switch compares the whole value, so a kind that is none of these, or a combination of
    // two, prints as '?' and shows up as a mismatch in the expected dump.
    switch (kind) {
    case KIV_TOKEN_WORD: return 'W';
    case KIV_TOKEN_SIMPLE_WORD: return 'S';
    case KIV_TOKEN_EXPAND_WORD: return 'E';
    case KIV_TOKEN_TEXT: return 'T';
    case KIV_TOKEN_BS: return 'B';
    case KIV_TOKEN_COMMAND: return 'C';
    case KIV_TOKEN_VARIABLE: return 'V';
    default: return '?';
    }
}

// Renders the tokens of one parsed command as "S1<set> T<set> ...": the
// kind letter, the component count for words and variables, and the
// covered text.  Also checks that every token lies inside the source.
std::string Dump(const Kiv_Parse &parse, std::string_view src) {
    // Tokens are stored flat, a parent directly before its components, and a component count
    // covers nested descendants too. For "$a(b$c)" the word counts 5: the variable, "a", "b", the
    // inner variable and "c". The outer variable counts the last four and the inner one just its
    // name.
    std::string out;
    const char *base = src.data();
    for (int i = 0; i < parse.tokenCount; i++) {
        const Kiv_Token &t = parse.tokens[i];
        // These checks use EXPECT because the ASSERT macros need a function returning void. A
        // token outside the text is therefore reported, but the dump goes on.
        EXPECT_GE(t.start, base) << "token " << i;
        EXPECT_LE(t.start + t.size, base + src.size()) << "token " << i;
        if (!out.empty()) {
            out += ' ';
        }
        out += KindLetter(t.kind);
        // Token kinds are distinct bits, so one mask picks out the kinds that own components and
        // whose count belongs in the dump.
        if (t.kind & (KIV_TOKEN_WORD | KIV_TOKEN_SIMPLE_WORD | KIV_TOKEN_EXPAND_WORD
                | KIV_TOKEN_VARIABLE)) {
            out += std::to_string(t.componentCount);
        } else {
            // Text, backslash and command tokens are leaves. A command substitution is kept as one
            // unparsed range, so its inner words add no components here.
            EXPECT_EQ(t.componentCount, 0) << "token " << i;
        }
        out += '<';
        // Appending by size rather than up to a zero byte keeps embedded zeros and lets an empty
        // token show as "T<>".
        out.append(t.start, static_cast<size_t>(t.size));
        out += '>';
    }
    return out;
}

// Gives each test its own interpreter, so a result or command left by one test cannot influence
// the next. SubstTest builds on this fixture.
class ParseTest : public ::testing::Test {
protected:
    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override { Kiv_DeleteInterp(interp); }
    // Reads the interpreter result with its length, so a message is compared whole even if it held
    // a zero byte.
    std::string Result() {
        int length;
        const char *s = Kiv_GetStringFromObj(Kiv_GetObjResult(interp), &length);
        return std::string(s, static_cast<size_t>(length));
    }
    Kiv_Interp *interp = nullptr;
};

// ---------------------------------------------------------------------------
// Words and tokens of a single command.
// ---------------------------------------------------------------------------

struct WordCase {
    // A std::string rather than a char pointer, because one row contains a zero byte that would
    // otherwise end the script early.
    std::string script;
    std::string dump;
    // Counts words after a literal {*} list has been split. "cmd {*}{a {b c} d}" has 4 words,
    // while "cmd {*}{}" has 1 because the empty list contributes none.
    int wordCount;
};

// S marks a word made of exactly one text token, W any other unexpanded word, and E an expansion
// left for run time. A word token covers its delimiters while the text token inside does not: "{b
// c}" gives S1<{b c}> followed by T<b c>. Even a braced word turns into W when it holds a
// backslash-newline, since that sequence needs a token of its own.
const std::vector<WordCase> kWordCases = {
    // Plain, braced and quoted words.
    {"set a {b c}", "S1<set> T<set> S1<a> T<a> S1<{b c}> T<b c>", 3},
    {"x {}", "S1<x> T<x> S1<{}> T<>", 2},
    {"x \"\"", "S1<x> T<x> S1<\"\"> T<>", 2},
    {"x {a {b} c}", "S1<x> T<x> S1<{a {b} c}> T<a {b} c>", 2},
    {"x {a\\{b}", "S1<x> T<x> S1<{a\\{b}> T<a\\{b>", 2},
    {"x {a $b [c] \\n}", "S1<x> T<x> S1<{a $b [c] \\n}> T<a $b [c] \\n>", 2},
    {"x {a\\\n  b}", "S1<x> T<x> W3<{a\\\n  b}> T<a> B<\\\n  > T<b>", 2},
    {"x {\\\n}", "S1<x> T<x> W1<{\\\n}> B<\\\n>", 2},
    {"a#b c", "S1<a#b> T<a#b> S1<c> T<c>", 2},
    {"a #b", "S1<a> T<a> S1<#b> T<#b>", 2},
    {"a]", "S1<a]> T<a]>", 1},
    {"a\"b\"", "S1<a\"b\"> T<a\"b\">", 1},
    {"  \t a", "S1<a> T<a>", 1},
    {"", "", 0},
    {"   ", "", 0},
    {"a;b", "S1<a> T<a>", 1},
    // Quoted words with substitutions.
    {"puts \"a $b [c d] \\n\"",
     "S1<puts> T<puts> W7<\"a $b [c d] \\n\"> T<a > V1<$b> T<b> T< > C<[c d]> T< > B<\\n>", 2},
    {"x \"a\\\nb\"", "S1<x> T<x> W3<\"a\\\nb\"> T<a> B<\\\n> T<b>", 2},
    {"x \"a;b\nc\"", "S1<x> T<x> S1<\"a;b\nc\"> T<a;b\nc>", 2},
    // Variables.
    {"$a::b", "W2<$a::b> V1<$a::b> T<a::b>", 1},
    {"$a:::b", "W2<$a:::b> V1<$a:::b> T<a:::b>", 1},
    {"$a:b", "W3<$a:b> V1<$a> T<a> T<:b>", 1},
    {"$", "S1<$> T<$>", 1},
    {"$ x", "S1<$> T<$> S1<x> T<x>", 2},
    {"a$", "W2<a$> T<a> T<$>", 1},
    {"$-x", "W2<$-x> T<$> T<-x>", 1},
    {"${a b}c", "W3<${a b}c> V1<${a b}> T<a b> T<c>", 1},
    {"${}", "W2<${}> V1<${}> T<>", 1},
    {"${a{b}", "W2<${a{b}> V1<${a{b}> T<a{b>", 1},
    {"$(x)", "W3<$(x)> V2<$(x)> T<> T<x>", 1},
    {"$a()", "W3<$a()> V2<$a()> T<a> T<>", 1},
    {"$a(b$c)", "W5<$a(b$c)> V4<$a(b$c)> T<a> T<b> V1<$c> T<c>", 1},
    {"$a([b] x)", "W4<$a([b] x)> V3<$a([b] x)> T<a> C<[b]> T< x>", 1},
    {"$a_1B.c", "W3<$a_1B.c> V1<$a_1B> T<a_1B> T<.c>", 1},
    // A character counts by the low byte of its code: U+0141 ends in 0x41.
    {"$a\xC5\x81z", "W2<$a\xC5\x81z> V1<$a\xC5\x81z> T<a\xC5\x81z>", 1},
    {"$a\xC3\xA9", "W3<$a\xC3\xA9> V1<$a> T<a> T<\xC3\xA9>", 1},
    // Backslash sequences in bare words.
    {"a\\x41b", "W3<a\\x41b> T<a> B<\\x41> T<b>", 1},
    {"a\\ b", "W3<a\\ b> T<a> B<\\ > T<b>", 1},
    {"a b\\\nc", "S1<a> T<a> S1<b> T<b> S1<c> T<c>", 3},
    {"a \\\n  b", "S1<a> T<a> S1<b> T<b>", 2},
    {"a\\", "W2<a\\> T<a> T<\\>", 1},
    {std::string("a\0b", 3), std::string("W3<a\0b> T<a> T<\0> T<b>", 22), 1},
    // Command substitution.
    {"x [a {]} [b]]", "S1<x> T<x> W1<[a {]} [b]]> C<[a {]} [b]]>", 2},
    {"x [a\nb;c]d", "S1<x> T<x> W2<[a\nb;c]d> C<[a\nb;c]> T<d>", 2},
    {"x [# c ]\n]", "S1<x> T<x> W1<[# c ]\n]> C<[# c ]\n]>", 2},
    {"x []", "S1<x> T<x> W1<[]> C<[]>", 2},
    {"x \"[a \"b\"]\"", "S1<x> T<x> W1<\"[a \"b\"]\"> C<[a \"b\"]>", 2},
    // Expansion.
    {"cmd {*}{a {b c} d}",
     "S1<cmd> T<cmd> S1<a> T<a> S1<{b c}> T<b c> S1<d> T<d>", 4},
    {"cmd {*}{}", "S1<cmd> T<cmd>", 1},
    {"cmd {*}{ \n }", "S1<cmd> T<cmd>", 1},
    {"cmd {*}{} x", "S1<cmd> T<cmd> S1<x> T<x>", 2},
    {"cmd {*}$x", "S1<cmd> T<cmd> E2<{*}$x> V1<$x> T<x>", 2},
    {"cmd {*}[x]", "S1<cmd> T<cmd> E1<{*}[x]> C<[x]>", 2},
    {"cmd {*}", "S1<cmd> T<cmd> S1<{*}> T<*>", 2},
    {"cmd {*};", "S1<cmd> T<cmd> S1<{*}> T<*>", 2},
    {"cmd {*} x", "S1<cmd> T<cmd> S1<{*}> T<*> S1<x> T<x>", 3},
    {"cmd {*}abc", "S1<cmd> T<cmd> S1<abc> T<abc>", 2},
    {"cmd {*}\"a  b\"", "S1<cmd> T<cmd> S1<a> T<a> S1<b> T<b>", 3},
    {"cmd {*}{\"a b\" {c} {}}",
     "S1<cmd> T<cmd> S1<\"a b\"> T<a b> S1<{c}> T<c> S1<{}> T<>", 4},
    // Not split at parse time: needs backslash substitution, is not a
    // valid list, or has a backslash-newline token.
    {"cmd {*}{a\\ b}", "S1<cmd> T<cmd> E1<{*}{a\\ b}> T<a\\ b>", 2},
    {"cmd {*}{a \"b}", "S1<cmd> T<cmd> E1<{*}{a \"b}> T<a \"b>", 2},
    {"cmd {*}{a\\\nb}", "S1<cmd> T<cmd> E3<{*}{a\\\nb}> T<a> B<\\\n> T<b>", 2},
    {"cmd {*}a\\x41", "S1<cmd> T<cmd> E2<{*}a\\x41> T<a> B<\\x41>", 2},
};

TEST_F(ParseTest, WordsAndTokens) {
    for (const WordCase &c : kWordCases) {
        // The trace names the failing row's script, without which a failure inside the loop would
        // show just the shared source line.
        SCOPED_TRACE(c.script);
        Kiv_Parse parse;
        // The explicit byte count makes the parser read past an embedded zero. The result text is
        // appended to the failure output to show why a row did not parse.
        ASSERT_EQ(Kiv_ParseCommand(interp, c.script.data(), static_cast<int>(c.script.size()),
                0, &parse), KIV_OK) << Result();
        EXPECT_EQ(Dump(parse, c.script), c.dump);
        EXPECT_EQ(parse.wordCount, c.wordCount);
        int words = 0;
        // Stepping over a word and its components lands on the next word. "set a {b c}" has six
        // tokens, visited at 0, 2 and 4, which makes 3 words. A wrong component count would derail
        // this walk even if wordCount itself were right.
        for (int i = 0; i < parse.tokenCount; i += 1 + parse.tokens[i].componentCount) {
            words++;
        }
        EXPECT_EQ(words, parse.wordCount) << "word tokens and wordCount disagree";
        EXPECT_EQ(parse.errorKind, KIV_PARSE_SUCCESS);
        // The token array may have moved out of the record while parsing, so each record is freed
        // before the next row declares a new one.
        Kiv_FreeParse(&parse);
    }
}

// ---------------------------------------------------------------------------
// Splitting a script into commands: positions, comments, terminators.
// ---------------------------------------------------------------------------

struct CommandInfo {
    // Positions are kept as offsets from the start of the whole script, so rows can be checked
    // against plain numbers even though each command is parsed from its own starting pointer.
    int commentStart;  // offset, -1 for none
    int commentSize;
    int commandStart;
    int commandSize;
    int termOffset;
    std::string dump;
};

// Walks a script one command at a time, restarting the parser where the last command ended, and
// collects what each record said. In nested mode it stops after one command. Even an empty script
// yields one entry, because the end test comes after the parse.
std::vector<CommandInfo> ParseAll(const std::string &script, int nested = 0) {
    std::vector<CommandInfo> out;
    const char *base = script.data();
    const char *p = base;
    const char *end = base + script.size();
    for (;;) {
        Kiv_Parse parse;
        // No interpreter is passed, so a failure is visible just in the return code. It is
        // recorded as a test failure and the commands gathered so far are returned.
        if (Kiv_ParseCommand(nullptr, p, static_cast<int>(end - p), nested, &parse) != KIV_OK) {
            ADD_FAILURE() << "parse error at offset " << (p - base);
            break;
        }
        // Everything is copied out here because Dump reads the token array, which Kiv_FreeParse
        // releases a few lines below. A null commentStart becomes -1, since 0 is a valid offset.
        out.push_back({parse.commentStart ? static_cast<int>(parse.commentStart - base) : -1,
                parse.commentSize, static_cast<int>(parse.commandStart - base),
                parse.commandSize, static_cast<int>(parse.termPtr - base),
                Dump(parse, script)});
        // The size includes the terminator, so this is the first byte after it. In "set a 1; set b
        // 2" the first step gives 0 + 8 = 8, the blank, and the next parse skips it and reports
        // commandStart 9.
        p = parse.commandStart + parse.commandSize;
        Kiv_FreeParse(&parse);
        if (p >= end || nested) {
            break;
        }
    }
    return out;
}

TEST(ParseCommands, PositionsAndComments) {
    {
        auto cmds = ParseAll("set a 1; set b 2\nputs x");
        ASSERT_EQ(cmds.size(), 3u);
        EXPECT_EQ(cmds[0].commandStart, 0);
        EXPECT_EQ(cmds[0].commandSize, 8);  // includes the ";"
        // termPtr points at the terminator itself, so with one present the size is termOffset -
        // commandStart + 1, here 7 - 0 + 1 = 8.
        EXPECT_EQ(cmds[0].termOffset, 7);
        EXPECT_EQ(cmds[1].commandStart, 9);
        EXPECT_EQ(cmds[1].commandSize, 8);  // includes the newline
        EXPECT_EQ(cmds[1].termOffset, 16);
        EXPECT_EQ(cmds[2].commandStart, 17);
        EXPECT_EQ(cmds[2].commandSize, 6);  // the end of the text
        // With no terminator left, termPtr is the end of the text, and the size is 23 - 17 = 6
        // with nothing added.
        EXPECT_EQ(cmds[2].termOffset, 23);
        EXPECT_EQ(cmds[2].dump, "S1<puts> T<puts> S1<x> T<x>");
    }
    {
        // Consecutive comments form one range; the command follows them.
        auto cmds = ParseAll("# c1\n  # c2\nset x");
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].commentStart, 0);
        // The range runs from the first "#" through the newline of the last comment, including the
        // blanks between them: 5 bytes for "# c1" and its newline, then 7 for the indented second
        // line.
        EXPECT_EQ(cmds[0].commentSize, 12);
        EXPECT_EQ(cmds[0].commandStart, 12);
        EXPECT_EQ(cmds[0].dump, "S1<set> T<set> S1<x> T<x>");
    }
    {
        // A backslash-newline continues a comment; other backslash
        // sequences are stepped over, so "\\" does not escape the newline.
        auto cmds = ParseAll("# a \\\n b\n# c \\\\\nset x");
        // A single command shows that both comments were skipped in one parse and that "set x" was
        // not swallowed by the second of them.
        ASSERT_EQ(cmds.size(), 1u);
        // The first comment spans two lines and takes 9 bytes. The second takes 7, counting its
        // two backslashes and the newline that really ends it.
        EXPECT_EQ(cmds[0].commentSize, 16);
        EXPECT_EQ(cmds[0].dump, "S1<set> T<set> S1<x> T<x>");
    }
    {
        // "#" after ";" starts a comment; the second command has no words.
        auto cmds = ParseAll("set x 1 ;# c");
        // The ";" ends the first command after 9 bytes, and text remains, so the comment is parsed
        // as a command of its own that has a range but no tokens.
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0].dump, "S1<set> T<set> S1<x> T<x> S1<1> T<1>");
        EXPECT_EQ(cmds[0].commentStart, -1);
        EXPECT_EQ(cmds[1].commentStart, 9);
        EXPECT_EQ(cmds[1].commentSize, 3);
        EXPECT_EQ(cmds[1].dump, "");
    }
    {
        // Nested mode: "]" ends the command and is included in its size.
        auto cmds = ParseAll("a b] c", 1);
        ASSERT_EQ(cmds.size(), 1u);
        // The "]" sits at offset 3 and the size of 4 takes it in. The " c" after it belongs to the
        // enclosing text and is left unread.
        EXPECT_EQ(cmds[0].termOffset, 3);
        EXPECT_EQ(cmds[0].commandSize, 4);
        EXPECT_EQ(cmds[0].dump, "S1<a> T<a> S1<b> T<b>");
    }
}

TEST(ParseCommands, IncompleteButSuccessful) {
    // A parse may return KIV_OK and still set incomplete, which says that further text could
    // continue the command. Callers that read input line by line have to look at both.
    struct Case {
        std::string script;
        int nested;
        int incomplete;
    } cases[] = {
        {"set a \\\n", 0, 1},     // backslash-newline ends the text
        {"set a b\\\n", 0, 1},
        {"# c \\\n", 0, 1},       // a comment continued past the end
        {"set a b", 0, 0},
        {"", 1, 1},               // nested: nothing left before the "]"
        {"  # c\n", 1, 1},
        {"a]", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Kiv_Parse parse;
        ASSERT_EQ(Kiv_ParseCommand(nullptr, c.script.data(), static_cast<int>(c.script.size()),
                c.nested, &parse), KIV_OK);
        // The nested rows differ in what ends them: "a]" reaches its bracket and is complete,
        // while an empty text or a lone comment runs out before one.
        EXPECT_EQ(parse.incomplete, c.incomplete);
        Kiv_FreeParse(&parse);
    }
}

TEST(ParseCommands, TerminatingZeroLength) {
    // numBytes -1 parses up to the terminating zero.
    Kiv_Parse parse;
    const char *script = "a b";
    ASSERT_EQ(Kiv_ParseCommand(nullptr, script, -1, 0, &parse), KIV_OK);
    // The length of -1 is resolved to 3 during the parse, so size and sourceEnd below are ordinary
    // values and not derived from -1.
    EXPECT_EQ(parse.wordCount, 2);
    EXPECT_EQ(parse.commandSize, 3);
    // The pointers are compared, not the characters: the record refers to the caller's text
    // instead of copying it, so the text has to outlive the record and its tokens.
    EXPECT_EQ(parse.source, script);
    EXPECT_EQ(parse.sourceEnd, script + 3);
    Kiv_FreeParse(&parse);
}

// ---------------------------------------------------------------------------
// Errors.
// ---------------------------------------------------------------------------

struct ErrorCase {
    std::string script;
    std::string message;
    int errorKind;
    // For an unfinished construct this is its opening character, for extra characters the first of
    // them. "set a {b {c}" gives 6, the outer brace, and "puts {a}b" gives 8, the "b".
    int termOffset;
    // 1 where more text could still supply the missing closer, 0 where no continuation can repair
    // the command, as after a closed brace followed by "b".
    int incomplete;
};

// In the nested rows the closers pair up from the inside. In "x $a($b(c)" the one ")" closes the
// inner index, so the error points at offset 4, the outer "(". In the "proc" rows the final "}" is
// likewise used up by the brace opened later, which leaves the body brace at offset 10 unclosed.
const std::vector<ErrorCase> kErrorCases = {
    {"puts {a}b", "extra characters after close-brace", KIV_PARSE_BRACE_EXTRA, 8, 0},
    {"puts \"a\"b", "extra characters after close-quote", KIV_PARSE_QUOTE_EXTRA, 8, 0},
    {"x {*}{a}{b}", "extra characters after close-brace", KIV_PARSE_BRACE_EXTRA, 8, 0},
    {"x {*}{*}y", "extra characters after close-brace", KIV_PARSE_BRACE_EXTRA, 8, 0},
    {"x {*}\"a\"b", "extra characters after close-quote", KIV_PARSE_QUOTE_EXTRA, 8, 0},
    {"set a {", "missing close-brace", KIV_PARSE_MISSING_BRACE, 6, 1},
    {"set a {b {c}", "missing close-brace", KIV_PARSE_MISSING_BRACE, 6, 1},
    {"set a {\\}", "missing close-brace", KIV_PARSE_MISSING_BRACE, 6, 1},
    {"set a \"b", "missing \"", KIV_PARSE_MISSING_QUOTE, 6, 1},
    {"set a \"b\\\"", "missing \"", KIV_PARSE_MISSING_QUOTE, 6, 1},
    {"set a [b", "missing close-bracket", KIV_PARSE_MISSING_BRACKET, 6, 1},
    {"set a [b;c\n", "missing close-bracket", KIV_PARSE_MISSING_BRACKET, 6, 1},
    {"set a [b [c]", "missing close-bracket", KIV_PARSE_MISSING_BRACKET, 6, 1},
    {"set a \"[b\"", "missing close-bracket", KIV_PARSE_MISSING_BRACKET, 7, 1},
    // Errors inside a command substitution propagate.
    {"set a [b {]", "missing close-brace", KIV_PARSE_MISSING_BRACE, 9, 1},
    {"x [a {b}c]", "extra characters after close-brace", KIV_PARSE_BRACE_EXTRA, 8, 0},
    {"$a(b", "missing )", KIV_PARSE_MISSING_PAREN, 2, 1},
    {"x $a(b]", "missing )", KIV_PARSE_MISSING_PAREN, 4, 1},
    {"x $a($b(c)", "missing )", KIV_PARSE_MISSING_PAREN, 4, 1},
    {"${a", "missing close-brace for variable name", KIV_PARSE_MISSING_VAR_BRACE, 1, 1},
    {"x \"${a\"", "missing close-brace for variable name", KIV_PARSE_MISSING_VAR_BRACE, 4, 1},
    // A brace opened in a comment is the likely cause.
    {"proc p {} {\n  # not closed {\n  puts x\n}\n",
     "missing close-brace: possible unbalanced brace in comment", KIV_PARSE_MISSING_BRACE, 10, 1},
    {"proc p {} {\n  #{\n}", "missing close-brace: possible unbalanced brace in comment",
     KIV_PARSE_MISSING_BRACE, 10, 1},
    // ... but only for a "#" after white space and before a "{".
    {"proc p {} {\n  a#{\n}", "missing close-brace", KIV_PARSE_MISSING_BRACE, 10, 1},
    {"proc p {} {\n  # {\n  {\n}", "missing close-brace: possible unbalanced brace in comment",
     KIV_PARSE_MISSING_BRACE, 10, 1},
    {"proc p {} {\n  {\n  #\n}", "missing close-brace", KIV_PARSE_MISSING_BRACE, 10, 1},
};

TEST_F(ParseTest, Errors) {
    for (const ErrorCase &c : kErrorCases) {
        SCOPED_TRACE(c.script);
        // Clears the message of the previous row, which could otherwise satisfy the comparison
        // below if this parse left no message.
        Kiv_ResetResult(interp);
        Kiv_Parse parse;
        ASSERT_EQ(Kiv_ParseCommand(interp, c.script.data(), static_cast<int>(c.script.size()),
                0, &parse), KIV_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(parse.errorKind, c.errorKind);
        EXPECT_EQ(parse.termPtr - c.script.data(), c.termOffset);
        EXPECT_EQ(parse.incomplete, c.incomplete);
        // The tokens are freed; the command runs to the end of the text.
        EXPECT_EQ(parse.tokens, parse.inlineTokens);
        EXPECT_EQ(parse.tokenCount, 0);
        // The command extends past the error position to the end, so a caller that continues from
        // commandStart + commandSize finds nothing more to parse.
        EXPECT_EQ(parse.commandStart + parse.commandSize, c.script.data() + c.script.size());
        // Freeing after a failed parse is allowed and harmless, as tokens already points at the
        // inline array again.
        Kiv_FreeParse(&parse);

        // Without an interpreter only the record reports the error.
        ASSERT_EQ(Kiv_ParseCommand(nullptr, c.script.data(), static_cast<int>(c.script.size()),
                0, &parse), KIV_ERROR);
        // Kind and position have to match those of the first run, since with a null interpreter
        // they are all a caller has to go on.
        EXPECT_EQ(parse.errorKind, c.errorKind);
        EXPECT_EQ(parse.termPtr - c.script.data(), c.termOffset);
        Kiv_FreeParse(&parse);
    }
}

// A null text is refused just when a nonzero length says there are bytes to read. With length 0 it
// counts as an empty script and gives no words.
TEST_F(ParseTest, NullPointer) {
    Kiv_Parse parse;
    EXPECT_EQ(Kiv_ParseCommand(interp, nullptr, 5, 0, &parse), KIV_ERROR);
    EXPECT_EQ(Result(), "can't parse a NULL pointer");
    // The record is freed even after the refusal, which works because the parser sets it up on
    // this path as well.
    Kiv_FreeParse(&parse);
    EXPECT_EQ(Kiv_ParseCommand(interp, nullptr, 0, 0, &parse), KIV_OK);
    EXPECT_EQ(parse.wordCount, 0);
    Kiv_FreeParse(&parse);
}

TEST_F(ParseTest, NestingIsBounded) {
    // Deeply nested substitutions fail cleanly instead of exhausting the
    // machine stack.
    for (const char *open : {"[", "$a("}) {
        SCOPED_TRACE(open);
        std::string script;
        // A hundred thousand levels for each opener. Brackets recurse through commands and "$a("
        // through array indices, so the limit has to hold on both paths.
        for (int i = 0; i < 100000; i++) {
            script += open;
        }
        Kiv_Parse parse;
        ASSERT_EQ(Kiv_ParseCommand(interp, script.data(), static_cast<int>(script.size()), 0,
                &parse), KIV_ERROR);
        EXPECT_EQ(Result(), "too many nested substitutions");
        // Although every bracket is open, incomplete stays 0: adding closers would not bring the
        // text below the limit, so asking for more input would be pointless.
        EXPECT_EQ(parse.incomplete, 0);
        Kiv_FreeParse(&parse);
    }
    // Moderate nesting is fine.
    std::string script = "x ";
    // Builds "x [a [a ... ]]" with 200 levels, each closed below. This fixes a depth the limit
    // must still let through.
    for (int i = 0; i < 200; i++) {
        script += "[a ";
    }
    for (int i = 0; i < 200; i++) {
        script += "]";
    }
    Kiv_Parse parse;
    ASSERT_EQ(Kiv_ParseCommand(interp, script.data(), static_cast<int>(script.size()), 0,
            &parse), KIV_OK) << Result();
    // The whole nest is the second word of the outer command. Words of the inner commands are not
    // counted in the outer record.
    EXPECT_EQ(parse.wordCount, 2);
    Kiv_FreeParse(&parse);

    // An error deep inside still reaches the outermost record.
    script = std::string(30, '[') + "a {";
    ASSERT_EQ(Kiv_ParseCommand(interp, script.data(), static_cast<int>(script.size()), 0,
            &parse), KIV_ERROR);
    EXPECT_EQ(Result(), "missing close-brace");
    EXPECT_EQ(parse.errorKind, KIV_PARSE_MISSING_BRACE);
    // Thirty brackets fill 0 to 29, "a" is at 30, the blank at 31 and the brace at 32. The
    // position survives being passed out through thirty levels because it is a pointer into the
    // one shared text.
    EXPECT_EQ(parse.termPtr - script.data(), 32);
    EXPECT_EQ(parse.incomplete, 1);
    Kiv_FreeParse(&parse);
}

// ---------------------------------------------------------------------------
// Token array growth.
// ---------------------------------------------------------------------------

TEST(ParseTokens, GrowBeyondInlineArray) {
    // Each short word takes two tokens, the word and its text, so fifty words need 100 and the
    // array has to leave the record.
    std::string script;
    for (int i = 0; i < 50; i++) {
        script += "w" + std::to_string(i) + " ";
    }
    Kiv_Parse parse;
    ASSERT_EQ(Kiv_ParseCommand(nullptr, script.data(), static_cast<int>(script.size()), 0,
            &parse), KIV_OK);
    EXPECT_EQ(parse.wordCount, 50);
    EXPECT_EQ(parse.tokenCount, 100);
    EXPECT_NE(parse.tokens, parse.inlineTokens);
    EXPECT_GE(parse.tokenCapacity, 100);
    // Tokens made while still inline were carried over.
    EXPECT_EQ(std::string(parse.tokens[1].start, 2), "w0");
    // The text token of word n sits at 2n + 1, so word 49 is at 99. Together with the check at
    // index 1 this covers both ends of the array after it was moved.
    EXPECT_EQ(std::string(parse.tokens[99].start, 3), "w49");
    Kiv_FreeParse(&parse);
    // Freeing points the record back at its inline array with the inline capacity, so the same
    // variable can be parsed into again below.
    EXPECT_EQ(parse.tokens, parse.inlineTokens);
    EXPECT_EQ(parse.tokenCapacity, KIV_PARSE_INLINE_TOKENS);

    // Needing 21 tokens doubles the request.
    Kiv_Parse grow;
    // An empty record is filled by hand, setting just the count, to reach the growth step directly
    // without parsing a text of the right size.
    KivParseInit(nullptr, nullptr, 0, &grow);
    grow.tokenCount = KIV_PARSE_INLINE_TOKENS;
    KivGrowParseTokenArray(&grow, 1);
    // The new capacity is twice the number needed, not twice the old capacity: with 20 inline
    // tokens and one more that is 2 * 21 = 42.
    EXPECT_EQ(grow.tokenCapacity, 2 * (KIV_PARSE_INLINE_TOKENS + 1));
    Kiv_FreeParse(&grow);

    // Twenty tokens fit inline.
    ASSERT_EQ(Kiv_ParseCommand(nullptr, "a b c d e f g h i j", -1, 0, &parse), KIV_OK);
    // Ten words of two tokens fill the inline array exactly. Growing at this point would be one
    // token too early, which the pointer check below would catch.
    EXPECT_EQ(parse.tokenCount, 20);
    EXPECT_EQ(parse.tokens, parse.inlineTokens);
    Kiv_FreeParse(&parse);
}

TEST(ParseTokens, LiteralExpansionGrowsArray) {
    // Builds a braced list of forty elements "e0" to "e39" that is split while parsing, so one
    // source word turns into forty word tokens.
    std::string script = "cmd {*}{";
    for (int i = 0; i < 40; i++) {
        script += "e" + std::to_string(i) + " ";
    }
    script += "} tail";
    Kiv_Parse parse;
    ASSERT_EQ(Kiv_ParseCommand(nullptr, script.data(), static_cast<int>(script.size()), 0,
            &parse), KIV_OK);
    // One word for "cmd", forty from the list and one for "tail". The {*} word itself leaves no
    // token behind.
    EXPECT_EQ(parse.wordCount, 42);
    EXPECT_EQ(parse.tokenCount, 84);
    // Element n is word n + 1, so "e39" is word 40 with its text at 2 * 40 + 1 = 81. "tail"
    // follows at 83, which shows that parsing resumed in the right place after the array grew.
    EXPECT_EQ(std::string(parse.tokens[81].start, 3), "e39");
    EXPECT_EQ(std::string(parse.tokens[83].start, 4), "tail");
    Kiv_FreeParse(&parse);
}

// ---------------------------------------------------------------------------
// The separate entry points.
// ---------------------------------------------------------------------------

TEST_F(ParseTest, ParseVarNameEntry) {
    // The last argument of Kiv_ParseVarName chooses between starting the record afresh, 0, and
    // adding to its tokens, 1.
    Kiv_Parse parse;
    const char *text = "$abc(1)xyz";
    ASSERT_EQ(Kiv_ParseVarName(interp, text, -1, &parse, 0), KIV_OK);
    EXPECT_EQ(Dump(parse, text), "V2<$abc(1)> T<abc> T<1>");
    // Appending keeps what was there.
    ASSERT_EQ(Kiv_ParseVarName(interp, "$q", 2, &parse, 1), KIV_OK);
    // Three tokens from "$abc(1)" plus the variable and name of "$q". The new ones are checked by
    // index because they point into a different string, and Dump requires all tokens to lie in one
    // source.
    EXPECT_EQ(parse.tokenCount, 5);
    EXPECT_EQ(parse.tokens[3].kind, KIV_TOKEN_VARIABLE);
    Kiv_FreeParse(&parse);

    // A dollar sign without a name is a success that yields one text token, so callers have to
    // check the kind before treating the first token as a variable.
    ASSERT_EQ(Kiv_ParseVarName(interp, "$", 1, &parse, 0), KIV_OK);
    EXPECT_EQ(parse.tokenCount, 1);
    EXPECT_EQ(parse.tokens[0].kind, KIV_TOKEN_TEXT);
    EXPECT_EQ(parse.tokens[0].size, 1);
    Kiv_FreeParse(&parse);

    // The counted length bounds the name.
    ASSERT_EQ(Kiv_ParseVarName(interp, "$abcdef", 3, &parse, 0), KIV_OK);
    // With three bytes allowed the variable is "$ab". The letters after that are valid name
    // characters, so the count alone stops the scan.
    EXPECT_EQ(parse.tokens[0].size, 3);
    Kiv_FreeParse(&parse);
}

TEST_F(ParseTest, ParseBracesAndQuotedEntries) {
    Kiv_Parse parse;
    // Receives the position just after the closing character, which is where a caller goes on
    // reading.
    const char *term = nullptr;
    const char *text = "{a {b}} rest";
    ASSERT_EQ(Kiv_ParseBraces(interp, text, -1, &parse, 0, &term), KIV_OK);
    // The inner pair is balanced within the text, so the brace that closes the word is at offset 6
    // and the position after it is 7.
    EXPECT_EQ(term, text + 7);
    EXPECT_EQ(Dump(parse, text), "T<a {b}>");
    Kiv_FreeParse(&parse);

    const char *quoted = "\"a$b\"x";
    ASSERT_EQ(Kiv_ParseQuotedString(interp, quoted, -1, &parse, 0, &term), KIV_OK);
    EXPECT_EQ(term, quoted + 5);
    // These entry points add the contents without an enclosing word token, so the dump starts with
    // the text and not with S or W.
    EXPECT_EQ(Dump(parse, quoted), "T<a> V1<$b> T<b>");
    Kiv_FreeParse(&parse);

    // The closing brace beyond the counted length does not count.
    ASSERT_EQ(Kiv_ParseBraces(interp, text, 6, &parse, 0, &term), KIV_ERROR);
    EXPECT_EQ(Result(), "missing close-brace");
    // Six bytes cover "{a {b}", so the brace that would finish the word lies outside. The error
    // points back at the opening brace at the start.
    EXPECT_EQ(parse.termPtr, text);
    Kiv_FreeParse(&parse);
    // Four bytes end right after "$b". The variable is complete there and the quote is what is
    // missing.
    ASSERT_EQ(Kiv_ParseQuotedString(interp, quoted, 4, &parse, 0, &term), KIV_ERROR);
    EXPECT_EQ(Result(), "missing \"");
    EXPECT_EQ(parse.errorKind, KIV_PARSE_MISSING_QUOTE);
    Kiv_FreeParse(&parse);
}

// ---------------------------------------------------------------------------
// Completeness.
// ---------------------------------------------------------------------------

TEST(ParseComplete, CommandComplete) {
    // The check goes through the script command by command. "a; b {" is incomplete because of its
    // second command, whereas "puts {a}b; c {" counts as complete: the scan ends at the real
    // syntax error and does not reach the open brace.
    struct Case {
        const char *script;
        int complete;
    } cases[] = {
        {"", 1},
        {"set a b", 1},
        {"set a {", 0},
        {"set a {\n b\n", 0},
        {"set a \\\n", 0},
        {"set a }", 1},
        {"set a \"b", 0},
        {"set a [b", 0},
        {"set a $b(c", 0},
        {"set a ${b", 0},
        {"# c \\\n", 0},
        {"a; b {", 0},
        {"a {\n}; b", 1},
        // A syntax error other than an unfinished construct is complete.
        {"puts {a}b", 1},
        {"puts {a}b; c {", 1},
        {"puts \"a\"b", 1},
        {"a [b {c}d", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(Kiv_CommandComplete(c.script), c.complete);
    }
    Kiv_Obj *obj = Kiv_NewStringObj("set a {", -1);
    // The test's own reference keeps the value alive across both checks and the change between
    // them, until it is released at the end.
    Kiv_IncrRefCount(obj);
    EXPECT_EQ(KivObjCommandComplete(obj), 0);
    // The same value gets a new string, and the answer has to follow it instead of staying with
    // what was found for the old one.
    Kiv_SetStringObj(obj, "set a {}", -1);
    EXPECT_EQ(KivObjCommandComplete(obj), 1);
    Kiv_DecrRefCount(obj);
}

// ---------------------------------------------------------------------------
// Backslash sequences.
// ---------------------------------------------------------------------------

struct BackslashCase {
    std::string src;
    std::string expected;  // UTF-8 written
    // Number of source bytes used, the backslash included. A caller advances by this amount, so it
    // matters as much as the output.
    int read;
};

// Limits show in the read count. "\x414" takes two hex digits and leaves the "4". "\400" stops
// after "40", octal for a blank, because a third digit would exceed 0xFF. "\UFFFFFFFF" stops after
// five digits, as 0xFFFFF is past the bound, and so reads 7. A zero character is written as the
// two bytes C0 80, which keeps zero bytes out of the output.
const std::vector<BackslashCase> kBackslashCases = {
    {"\\a", "\x07", 2}, {"\\b", "\x08", 2}, {"\\f", "\x0C", 2}, {"\\n", "\n", 2},
    {"\\r", "\r", 2}, {"\\t", "\t", 2}, {"\\v", "\x0B", 2},
    {"\\", "\\", 1},
    {std::string("\\\0x", 3), "\\", 1},
    {"\\\n  \tx", " ", 5},
    {"\\\n", " ", 2},
    {"\\x41", "A", 4}, {"\\x414", "A", 4}, {"\\x4", "\x04", 3}, {"\\xg", "x", 2},
    {"\\xFF", "\xC3\xBF", 4}, {"\\x0", "\xC0\x80", 3}, {"\\x", "x", 2},
    {"\\u00e9", "\xC3\xA9", 6}, {"\\u12345", "\xE1\x88\xB4", 6}, {"\\u", "u", 2},
    {"\\uD", "\r", 3},
    {"\\U41", "A", 4}, {"\\U00000041", "A", 10}, {"\\U00000041F", "A", 10},
    {"\\UFFFF", "\xEF\xBF\xBF", 6},
    // Beyond 16 bits: the replacement character.
    {"\\U10FFFF", "\xEF\xBF\xBD", 8}, {"\\U0001F600", "\xEF\xBF\xBD", 10},
    // Digits stop once the value passes 0x10FFF.
    {"\\U110000", "\xEF\xBF\xBD", 7}, {"\\UFFFFFFFF", "\xEF\xBF\xBD", 7},
    {"\\U", "U", 2},
    {"\\101", "A", 4}, {"\\377", "\xC3\xBF", 4}, {"\\400", " ", 3}, {"\\18", "\x01", 2}, {"\\17x", "\x0F", 3},
    {"\\0", "\xC0\x80", 2}, {"\\8", "8", 2}, {"\\0001", "\xC0\x80", 4},
    {"\\q", "q", 2}, {"\\\\", "\\", 2}, {"\\{", "{", 2},
    {"\\\xC3\xA9z", "\xC3\xA9", 3}, {"\\\xE4\xB8\xAD", "\xE4\xB8\xAD", 4},
    // Sequences cut short by the end are their lead byte alone.
    {"\\\xC3", "\xC3\x83", 2}, {"\\\xE4\xB8", "\xC3\xA4", 2},
    {"\\\x80", "\xC2\x80", 2},
};

TEST(ParseBackslash, Table) {
    for (const BackslashCase &c : kBackslashCases) {
        SCOPED_TRACE(c.src);
        char dst[KIV_UTF_MAX + 1] = {};
        // Starts at a value no sequence can produce, so a call that failed to store the count
        // would be noticed.
        int read = -1;
        int written = KivParseBackslash(c.src.data(), static_cast<int>(c.src.size()), &read, dst);
        // The returned length decides how many bytes are compared, so the test does not depend on
        // the buffer being terminated.
        EXPECT_EQ(std::string(dst, static_cast<size_t>(written)), c.expected);
        EXPECT_EQ(read, c.read);
        // A null destination measures the same.
        int read2 = -1;
        EXPECT_EQ(KivParseBackslash(c.src.data(), static_cast<int>(c.src.size()), &read2,
                nullptr), written);
        // Measuring with a null destination must agree in both the written length and the count
        // read, so that callers can size a buffer first and convert afterwards.
        EXPECT_EQ(read2, read);
    }
}

TEST(ParseBackslash, TerminatedForms) {
    char dst[KIV_UTF_MAX + 1] = {};
    int read;
    // This variant takes a terminated string and no length. It still stops after two hex digits,
    // leaving "rest" untouched.
    EXPECT_EQ(Kiv_UtfBackslash("\\x41rest", &read, dst), 1);
    EXPECT_EQ(dst[0], 'A');
    EXPECT_EQ(read, 4);
    EXPECT_EQ(Kiv_UtfBackslash("\\", &read, dst), 1);
    EXPECT_EQ(read, 1);
    // A blank run longer than the first try's limit is still consumed.
    std::string longRun = "\\\n" + std::string(300, ' ') + "x";
    EXPECT_EQ(Kiv_UtfBackslash(longRun.c_str(), &read, dst), 1);
    EXPECT_EQ(dst[0], ' ');
    // Backslash, newline and 300 blanks make 302 bytes, all replaced by the single blank checked
    // above. Stopping early would leave the remaining blanks in the value.
    EXPECT_EQ(read, 302);

    EXPECT_EQ(Kiv_Backslash("\\n", &read), '\n');
    EXPECT_EQ(read, 2);
    // Characters above 0xFF keep their low byte.
    EXPECT_EQ(Kiv_Backslash("\\u0141", &read), 'A');
    // U+0141 has the low byte 0x41, which is "A", yet the whole six-byte sequence is consumed.
    EXPECT_EQ(read, 6);
    // The function returns a plain char, which may be signed. Without the cast 0xE9 could turn
    // into a negative number and the comparison would fail.
    EXPECT_EQ(static_cast<unsigned char>(Kiv_Backslash("\\xe9", &read)), 0xE9);
}

TEST(ParseBackslash, Hex) {
    struct Case {
        const char *src;
        int numBytes;
        int consumed;
        // Another digit is taken while the value so far is at most 0x10FFF. "110000" therefore
        // stops after five digits at 0x11000, while "10FFFF" is at 0x10FFF after five and still
        // gets its sixth. Leading zeros do not count against this, as the ten-digit row shows.
        int value;
    } cases[] = {
        {"1234", 4, 4, 0x1234}, {"1234", 2, 2, 0x12}, {"aBcD", 4, 4, 0xABCD},
        {"fg", 2, 1, 0xF}, {"g", 1, 0, 0}, {"", 0, 0, 0},
        {"10FFFF", 8, 6, 0x10FFFF}, {"10FFFF0", 8, 6, 0x10FFFF},
        {"110000", 8, 5, 0x11000}, {"0000000041", 10, 10, 0x41},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        // With no hex digit the function has to store 0 as well as return 0, and starting from -1
        // tells the two situations apart.
        int value = -1;
        EXPECT_EQ(KivParseHex(c.src, c.numBytes, &value), c.consumed);
        EXPECT_EQ(value, c.value);
    }
}

// ---------------------------------------------------------------------------
// Character classes and small helpers.
// ---------------------------------------------------------------------------

TEST(ParseHelpers, CharTypeTable) {
    // The expected class of every byte is spelled out here independently of the table, and a byte
    // not listed must be ordinary. A special character added to the parser's table needs a
    // matching case in this switch.
    for (int b = 0; b < 256; b++) {
        unsigned char expected = KIV_TYPE_NORMAL;
        switch (b) {
        case '\t': case '\v': case '\f': case '\r': case ' ': expected = KIV_TYPE_SPACE; break;
        case '\n': case ';': expected = KIV_TYPE_COMMAND_END; break;
        case 0: case '$': case '[': case '\\': expected = KIV_TYPE_SUBS; break;
        case '"': expected = KIV_TYPE_QUOTE; break;
        case ')': expected = KIV_TYPE_CLOSE_PAREN; break;
        case ']': expected = KIV_TYPE_CLOSE_BRACK; break;
        case '{': case '}': expected = KIV_TYPE_BRACE; break;
        default: break;
        }
        // The cast to char makes bytes from 128 up negative where char is signed, so this also
        // checks that the lookup copes with negative values.
        EXPECT_EQ(KIV_CHAR_TYPE(static_cast<char>(b)), expected) << "byte " << b;
    }
    // Indices reached by unsigned byte values above 127 are ordinary too.
    for (int i = 256; i < 384; i++) {
        // Indices 256 to 383 are where the values 128 to 255 land when shifted by 128, so a caller
        // that passes unsigned bytes finds the same class as one that passes char.
        EXPECT_EQ(kivCharTypeTable[i], KIV_TYPE_NORMAL) << "index " << i;
    }
}

TEST(ParseHelpers, SpaceAndWhiteSpaceRuns) {
    EXPECT_TRUE(KivIsSpaceProc(' '));
    EXPECT_TRUE(KivIsSpaceProc('\t'));
    // A newline is white space to this helper although the character table classes it as a command
    // end, so the two tests are not interchangeable.
    EXPECT_TRUE(KivIsSpaceProc('\n'));
    EXPECT_TRUE(KivIsSpaceProc('\r'));
    EXPECT_FALSE(KivIsSpaceProc(';'));
    EXPECT_FALSE(KivIsSpaceProc('a'));
    // White space here means ASCII characters. 0xA0, a no-break space in Latin-1, does not count,
    // and neither does the zero byte.
    EXPECT_FALSE(KivIsSpaceProc(0xA0));
    EXPECT_FALSE(KivIsSpaceProc(0));

    // The run is blank, tab, backslash-newline as two bytes, blank, newline and blank, 7 in all,
    // and "x" ends it. Newlines do not stop this scan, unlike the blanks between the words of a
    // command.
    EXPECT_EQ(KivParseAllWhiteSpace(" \t\\\n \n x", 9), 7);
    // A backslash belongs to white space just in front of a newline, so here nothing is skipped.
    EXPECT_EQ(KivParseAllWhiteSpace("\\x", 2), 0);
    EXPECT_EQ(KivParseAllWhiteSpace("  ", 1), 1);
    EXPECT_EQ(KivParseAllWhiteSpace("\n\n", -1), 2);
}

TEST(ParseHelpers, IsLocalScalar) {
    // A name is refused if it has a "::" qualifier, the form of an array element, or a character
    // such as a blank, "$" or "[" that is special in a word. "a(b" is accepted because an element
    // also needs the closing parenthesis, and a ";" or newline does no harm here.
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"abc", 1}, {"a:b", 1}, {"a;b", 1}, {"a\nb", 1}, {"a(b", 1}, {"\xC3\xA9", 1},
        {"a::b", 0}, {"::a", 0}, {"a(b)", 0}, {"a b", 0}, {"$a", 0}, {"a{", 0},
        {"a[b]", 0}, {"a\"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KivIsLocalScalar(c.name, static_cast<int>(std::strlen(c.name))), c.expected);
    }
}


// ---------------------------------------------------------------------------
// Parsing subst templates: the tokens in front of a syntax error survive.
// ---------------------------------------------------------------------------

struct SubstParseCase {
    std::string text;
    // Selects which of the variable, command and backslash substitutions are recognised at the top
    // level of the template.
    int flags;
    std::string dump;          // tokens after recovery
    int errorKind;             // 0: the whole text parsed
    std::string message;       // the saved error message
};

// After an error inside a bracket, the command token is cut back to its last terminated command.
// "x [cmd1; cmd2 [" keeps "[cmd1;", whereas "x [cmd1" has no finished command and loses the token
// entirely. An array index gets no such treatment: "k $a([x;y]" drops the whole reference, because
// a variable cannot be read with half an index.
const std::vector<SubstParseCase> kSubstParseCases = {
    // Whole templates.
    {"", KIV_SUBST_ALL, "T<>", 0, ""},
    {"abc $x [cmd] \\n", KIV_SUBST_ALL,
     "T<abc > V1<$x> T<x> T< > C<[cmd]> T< > B<\\n>", 0, ""},
    {"a \"b\" {c} ;\nd", KIV_SUBST_ALL, "T<a \"b\" {c} ;\nd>", 0, ""},
    {"a\\\n  b", KIV_SUBST_ALL, "T<a> B<\\\n  > T<b>", 0, ""},
    {"a\\", KIV_SUBST_ALL, "T<a> T<\\>", 0, ""},
    // Disabled substitutions leave their characters as text, so the
    // constructs that would be unfinished are no errors at all.
    // An array index is always scanned with every substitution.
    {"a[b]$c([d])\\n", KIV_SUBST_VARIABLES,
     "T<a> T<[> T<b]> V2<$c([d])> T<c> C<[d]> T<\\> T<n>", 0, ""},
    {"[a $b( \\", KIV_SUBST_BACKSLASHES, "T<[> T<a > T<$> T<b( > T<\\>", 0, ""},
    {"$a(x) [b", KIV_SUBST_VARIABLES | KIV_SUBST_BACKSLASHES,
     "V2<$a(x)> T<a> T<x> T< > T<[> T<b>", 0, ""},

    // An unfinished array element: its variable token and name go.
    {"x $a(", KIV_SUBST_ALL, "T<x >", KIV_PARSE_MISSING_PAREN, "missing )"},
    {"[c]$a::b(y", KIV_SUBST_ALL, "C<[c]>", KIV_PARSE_MISSING_PAREN, "missing )"},
    {"$a(", KIV_SUBST_ALL, "", KIV_PARSE_MISSING_PAREN, "missing )"},
    // After a bare "$" the "$" is already plain text.
    {"x $(", KIV_SUBST_ALL, "T<x > T<$>", KIV_PARSE_MISSING_PAREN, "missing )"},
    {"x ${a", KIV_SUBST_ALL, "T<x > T<$>", KIV_PARSE_MISSING_VAR_BRACE,
     "missing close-brace for variable name"},
    // An unclosed bracket: the complete commands inside it still run.
    {"x [cmd1; cmd2 [", KIV_SUBST_ALL, "T<x > C<[cmd1;>", KIV_PARSE_MISSING_BRACKET,
     "missing close-bracket"},
    {"a[b;c\nd", KIV_SUBST_ALL, "T<a> C<[b;c\n>", KIV_PARSE_MISSING_BRACKET,
     "missing close-bracket"},
    {"x [cmd1", KIV_SUBST_ALL, "T<x >", KIV_PARSE_MISSING_BRACKET, "missing close-bracket"},
    {"x [cmd1;", KIV_SUBST_ALL, "T<x > C<[cmd1;>", KIV_PARSE_MISSING_BRACKET,
     "missing close-bracket"},
    // An error inside a bracket or an index: the first error is the one
    // reported, while the recovery backs out to the outermost construct.
    {"[a; b {", KIV_SUBST_ALL, "T<> C<[a;>", KIV_PARSE_MISSING_BRACE, "missing close-brace"},
    {"pre [a \"b] post", KIV_SUBST_ALL, "T<pre >", KIV_PARSE_MISSING_QUOTE, "missing \""},
    {"p [a {b}c]", KIV_SUBST_ALL, "T<p >", KIV_PARSE_BRACE_EXTRA,
     "extra characters after close-brace"},
    {"k $a([x", KIV_SUBST_ALL, "T<k >", KIV_PARSE_MISSING_BRACKET, "missing close-bracket"},
    {"k $a([x;y]", KIV_SUBST_ALL, "T<k >", KIV_PARSE_MISSING_PAREN, "missing )"},
    {"[a;[b;[c", KIV_SUBST_ALL, "T<> C<[a;>", KIV_PARSE_MISSING_BRACKET,
     "missing close-bracket"},
};

TEST_F(ParseTest, SubstParseRecovery) {
    for (const SubstParseCase &c : kSubstParseCases) {
        SCOPED_TRACE(c.text);
        // Puts a known result in place, so the success branch can show that parsing a valid
        // template leaves the interpreter's result alone.
        Kiv_SetObjResult(interp, Kiv_NewStringObj("before", -1));
        Kiv_Parse parse;
        // The handle starts as some non-null address, which is not used as a state. Finding null
        // afterwards then proves that the function stored it.
        Kiv_InterpState state = reinterpret_cast<Kiv_InterpState>(&parse);
        KivSubstParse(interp, c.text.data(), static_cast<int>(c.text.size()), c.flags, &parse,
                &state);
        EXPECT_EQ(Dump(parse, c.text), c.dump);
        EXPECT_EQ(parse.errorKind, c.errorKind);
        // The recovery parses again into the same record, and the interpreter has to be still set
        // in it when that is done.
        EXPECT_EQ(parse.interp, interp);
        Kiv_FreeParse(&parse);
        if (c.errorKind == 0) {
            EXPECT_EQ(state, nullptr);
            EXPECT_EQ(Result(), "before");
        } else {
            ASSERT_NE(state, nullptr);
            // Clearing the result first ensures that the message compared below comes out of the
            // saved state and not from something left by the parse.
            Kiv_ResetResult(interp);
            // Restoring brings back the saved code along with the message. A saved state is either
            // restored like this or discarded, as the tests below do when they do not want the
            // message.
            EXPECT_EQ(Kiv_RestoreInterpState(interp, state), KIV_ERROR);
            EXPECT_EQ(Result(), c.message);
        }

        // Without an interpreter the tokens are the same and only the
        // record tells of the error.
        KivSubstParse(nullptr, c.text.data(), static_cast<int>(c.text.size()), c.flags, &parse,
                &state);
        // After a failing row the variable still holds the handle used above, so null here means
        // that this call cleared it.
        EXPECT_EQ(state, nullptr);
        EXPECT_EQ(Dump(parse, c.text), c.dump);
        EXPECT_EQ(parse.errorKind, c.errorKind);
        Kiv_FreeParse(&parse);
    }
}

TEST_F(ParseTest, SubstParseDeepNestingRecovers) {
    // Past the nesting limit every level fails in turn; the recovery still
    // ends with the text in front of the first bracket.
    std::string text = "lead " + std::string(1500, '[');
    Kiv_Parse parse;
    Kiv_InterpState state;
    KivSubstParse(interp, text.data(), static_cast<int>(text.size()), KIV_SUBST_ALL, &parse,
            &state);
    // Recovery backs out through all the levels, and none of the brackets holds a finished
    // command, so no command token is left, not even an empty one.
    EXPECT_EQ(Dump(parse, text), "T<lead >");
    Kiv_FreeParse(&parse);
    ASSERT_NE(state, nullptr);
    Kiv_DiscardInterpState(state);

    // A template with more tokens than the inline array keeps them all.
    std::string many;
    // Each round adds a text token and a backslash token, 80 in total, which is more than the
    // inline array holds when the error in "$b(" is met.
    for (int i = 0; i < 40; i++) {
        many += "a\\n";
    }
    many += "$b(";
    KivSubstParse(interp, many.data(), static_cast<int>(many.size()), KIV_SUBST_ALL, &parse,
            &state);
    EXPECT_EQ(parse.tokenCount, 80);
    // The last token is the final "\n" sequence, so the tokens of the unfinished variable were
    // removed and nothing in front of them was.
    EXPECT_EQ(parse.tokens[79].kind, KIV_TOKEN_BS);
    Kiv_FreeParse(&parse);
    ASSERT_NE(state, nullptr);
    Kiv_DiscardInterpState(state);
}

// ---------------------------------------------------------------------------
// Substituting tokens.
// ---------------------------------------------------------------------------

std::vector<std::string> calls;

// Records its words and returns them joined; "code n" completes with n.
int RecordCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    std::string joined;
    // Starts at 1 to leave out the command's own name: "r a b" records "a b".
    for (int i = 1; i < objc; i++) {
        if (i > 1) {
            joined += ' ';
        }
        joined += Kiv_GetString(objv[i]);
    }
    // Recorded before the completion code is chosen, so a call that ends in break or an error code
    // still appears in the list.
    calls.push_back(joined);
    Kiv_SetObjResult(interp, Kiv_NewStringObj(joined.data(), static_cast<int>(joined.size())));
    // The result has already been set at this point, so "r code 2" completes with 2 and also
    // leaves the value "code 2", which some rows expect to find in the output.
    if (objc == 3 && std::string(Kiv_GetString(objv[1])) == "code") {
        return std::atoi(Kiv_GetString(objv[2]));
    }
    return KIV_OK;
}

class SubstTest : public ParseTest {
protected:
    void SetUp() override {
        ParseTest::SetUp();
        // The list is a global that outlives the fixture, so without this the calls of an earlier
        // test would show up in the next.
        calls.clear();
        Kiv_CreateObjCommand(interp, "r", RecordCmd, nullptr, nullptr);
    }

    // Parses the template as subst does and substitutes the tokens; a
    // saved parse error is reported after them.  Returns the code.
    int Subst(const std::string &text, int *tokensLeft = nullptr) {
        Kiv_Parse parse;
        Kiv_InterpState state;
        KivSubstParse(interp, text.data(), static_cast<int>(text.size()), KIV_SUBST_ALL, &parse,
                &state);
        int left = -1;
        // The number of unprocessed tokens is stored in left, which starts at -1 so that a missing
        // store is visible.
        int code = KivSubstTokens(interp, parse.tokens, parse.tokenCount, &left, 1, nullptr,
                nullptr);
        // The tokens are no longer needed once substituted. The saved error is separate from the
        // record and can be restored after it is freed.
        Kiv_FreeParse(&parse);
        if (tokensLeft != nullptr) {
            *tokensLeft = left;
        }
        if (state != nullptr) {
            // The parse error lies behind the tokens just run, so it is reported just if they all
            // went well. Any other code came first and wins, and the saved state is then discarded
            // to release it.
            if (code == KIV_OK) {
                // Copied before the restore, which replaces the interpreter's result with the
                // error message.
                substituted = Result();
                return Kiv_RestoreInterpState(interp, state);
            }
            Kiv_DiscardInterpState(state);
        }
        return code;
    }
    // What the tokens in front of a parse error produced. It is written just on that path and
    // keeps its old value otherwise.
    std::string substituted;
};

TEST_F(SubstTest, WhatPrecedesAParseErrorRunsFirst) {
    // The "[r y]" is closed but the bracket around it is not. The token is cut back to "[r cmd1;",
    // so "r cmd1" runs while neither "r y" nor "r cmd2" does.
    EXPECT_EQ(Subst("x [r cmd1; r cmd2 [r y]"), KIV_ERROR);
    EXPECT_EQ(Result(), "missing close-bracket");
    EXPECT_EQ(substituted, "x cmd1");
    EXPECT_EQ(calls, (std::vector<std::string>{"cmd1"}));

    calls.clear();
    EXPECT_EQ(Subst("[r a]\\t$v(x"), KIV_ERROR);
    EXPECT_EQ(Result(), "missing )");
    // The command and the tab come before the unfinished "$v(x" and are both substituted. The
    // variable contributes nothing, not even its "$".
    EXPECT_EQ(substituted, "a\t");
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
}

TEST_F(SubstTest, CodesOfCommandSubstitutions) {
    struct Case {
        std::string text;
        int code;
        std::string result;
        // Tokens not yet processed when substitution stopped. "a[r code 3]c[r d]" has four; the
        // second one breaks, which leaves 2. A caller can resume from there.
        int tokensLeft;
    } cases[] = {
        {"a[r b]c", KIV_OK, "abc", 0},
        // break: the piece adds nothing and nothing after it runs.
        {"a[r code 3]c[r d]", KIV_BREAK, "a", 2},
        // continue likewise stops here; the caller decides how to go on.
        {"a[r code 4]c", KIV_CONTINUE, "a", 1},
        // return and other codes keep the piece's value.
        {"a[r code 2]c", KIV_RETURN, "acode 2", 1},
        {"[r code 7]c", 7, "code 7", 1},
        {"[r code 3]", KIV_BREAK, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int left = -1;
        EXPECT_EQ(Subst(c.text, &left), c.code);
        // The result holds the text built so far even when the code is not KIV_OK, so a caller
        // handling break or continue can use it.
        EXPECT_EQ(Result(), c.result);
        EXPECT_EQ(left, c.tokensLeft);
    }
}

TEST_F(SubstTest, ErrorsLeaveTheirMessage) {
    EXPECT_EQ(Subst("a[nosuch]b"), KIV_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"nosuch\"");
    EXPECT_EQ(Subst("a$nosuch"), KIV_ERROR);
    // On an error the message takes the place of the "a" that had already been collected.
    EXPECT_EQ(Result(), "can't read \"nosuch\": no such variable");
    // The index is substituted before the variable is read.
    EXPECT_EQ(Subst("$nosuch([r i]j)"), KIV_ERROR);
    // The message names the element with its index already substituted: "i" from the command
    // joined with "j".
    EXPECT_EQ(Result(), "can't read \"nosuch(ij)\": no such variable");
    EXPECT_EQ(calls, (std::vector<std::string>{"i"}));
}

Kiv_Obj *lastInt = nullptr;
int IntCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    // The pointer is remembered so that the test can check identity, not just an equal string.
    lastInt = Kiv_NewIntObj(42);
    Kiv_SetObjResult(interp, lastInt);
    return KIV_OK;
}

TEST_F(SubstTest, SingleSubstitutionKeepsItsValue) {
    Kiv_CreateObjCommand(interp, "int", IntCmd, nullptr, nullptr);
    EXPECT_EQ(Subst("[int]"), KIV_OK);
    // A template that is one substitution hands over the command's own value object. The type
    // check below shows that it was not rebuilt from its string.
    EXPECT_EQ(Kiv_GetObjResult(interp), lastInt);
    EXPECT_EQ(lastInt->objType, &kivIntType);
    // Appending to it makes a new value and leaves the piece alone.
    EXPECT_EQ(Subst("[int][int]x"), KIV_OK);
    EXPECT_EQ(Result(), "4242x");
    EXPECT_NE(Kiv_GetObjResult(interp), lastInt);
}

// Substitutes the tokens of the second word of a command and returns the
// value (with a reference).
Kiv_Obj *SecondWord(Kiv_Interp *interp, const char *script) {
    Kiv_Parse parse;
    EXPECT_EQ(Kiv_ParseCommand(interp, script, -1, 0, &parse), KIV_OK);
    // Skips the first word token and its components. For "x {...}" the first word has one
    // component, so the second word is at index 2.
    const Kiv_Token *second = &parse.tokens[0] + parse.tokens[0].componentCount + 1;
    Kiv_Obj *value = nullptr;
    // Passes the components, starting one after the word token, because the word token itself is
    // no piece of the value.
    if (KivSubstTokens(interp, const_cast<Kiv_Token *>(second) + 1, second->componentCount,
            nullptr, 1, nullptr, nullptr) == KIV_OK) {
        value = Kiv_GetObjResult(interp);
        // The value belongs to the interpreter result, which the next command or reset replaces.
        // The added reference keeps it alive for the caller, who has to release it. On failure
        // null is returned and there is nothing to release.
        Kiv_IncrRefCount(value);
    }
    Kiv_FreeParse(&parse);
    return value;
}

std::vector<int> ContinuationPositionsOf(Kiv_Obj *value) {
    std::vector<int> out;
    ContLineLoc *clPtr = KivContinuationsGet(value);
    // No record means that the value has no known continuation lines, which is reported as an
    // empty list.
    if (clPtr != nullptr) {
        // The positions are followed by -1 as an end mark, at an index equal to their count, so
        // readers may go by either.
        EXPECT_EQ(clPtr->loc[clPtr->num], -1);
        out.assign(clPtr->loc, clPtr->loc + clPtr->num);
    }
    return out;
}

TEST_F(SubstTest, ContinuationLinesOfLiteralWords) {
    struct Case {
        const char *script;
        const char *value;
        // Offsets into the finished value, not the script: each is the blank that replaced a
        // backslash-newline and its indentation. In the value of the first row, "a b c", those are
        // at 1 and 3.
        std::vector<int> positions;
    } cases[] = {
        {"x {a\\\n   b\\\nc}", "a b c", {1, 3}},
        {"x \"\\\nab\\t\\\n\"", " ab\t ", {0, 4}},
        {"x a\\tb", "a\tb", {}},
        // A word with a substitution keeps no positions.
        {"x \"a\\\nb[r c]\"", "a bc", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Kiv_Obj *value = SecondWord(interp, c.script);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(Kiv_GetString(value), c.value);
        EXPECT_EQ(ContinuationPositionsOf(value), c.positions);
        Kiv_DecrRefCount(value);
    }

    // More positions than fit inline.
    std::string script = "x {";
    std::vector<int> expected;
    for (int i = 0; i < 12; i++) {
        script += "ab\\\n";
        // Every round adds "ab" and the blank that replaces the backslash-newline, three
        // characters, so the blank of round i is at 3 * i + 2: 2, 5, and so on up to 35.
        expected.push_back(3 * i + 2);
    }
    script += "}";
    Kiv_Obj *value = SecondWord(interp, script.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(ContinuationPositionsOf(value), expected);

    // Freeing the value drops its record (the address is only a key).
    Kiv_ResetResult(interp);
    const Kiv_Obj *freed = value;
    // The reset above dropped the interpreter's reference, so this one is the last and releasing
    // it frees the value together with its entry.
    Kiv_DecrRefCount(value);
    EXPECT_EQ(KivContinuationsGet(const_cast<Kiv_Obj *>(freed)), nullptr);
}

// ---------------------------------------------------------------------------
// Kiv_ParseVar
// ---------------------------------------------------------------------------

TEST_F(SubstTest, ParseVar) {
    Kiv_SetVar2(interp, "x", nullptr, "A B", 0);
    Kiv_SetVar2(interp, "arr", "k1", "elem", 0);
    const char *text = "$x.rest";
    const char *term = nullptr;
    // The name ends at the ".", as that is no name character, and term is left pointing at it. The
    // blank in the variable's value has no effect, since the value is not parsed again.
    const char *value = Kiv_ParseVar(interp, text, &term);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "A B");
    EXPECT_STREQ(term, ".rest");
    // The index is substituted first.
    text = "$arr([r k]1)+";
    // The command yields "k" and the text "1" is appended, which makes the index "k1" set above.
    value = Kiv_ParseVar(interp, text, &term);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "elem");
    EXPECT_STREQ(term, "+");
    EXPECT_EQ(calls, (std::vector<std::string>{"k"}));

    // A dollar sign that starts no reference is itself.
    for (const char *lone : {"$", "$ x", "$-"}) {
        SCOPED_TRACE(lone);
        // Cleared for each round so that the position found for the previous string cannot be
        // mistaken for this one.
        term = nullptr;
        EXPECT_STREQ(Kiv_ParseVar(interp, lone, &term), "$");
        // Just the dollar sign is consumed. What follows it, a blank or "-", is left for the
        // caller.
        EXPECT_EQ(term, lone + 1);
    }

    // Syntax errors and errors while substituting are reported the same way, by a null return and
    // a message in the interpreter. For "$a([nosuch])" the failing command is named, because the
    // index is evaluated before the array is looked up.
    struct ErrorCase {
        const char *text;
        const char *message;
    } errors[] = {
        {"${a", "missing close-brace for variable name"},
        {"$a(b", "missing )"},
        {"$nosuch", "can't read \"nosuch\": no such variable"},
        {"$a([nosuch])", "invalid command name \"nosuch\""},
    };
    for (const ErrorCase &c : errors) {
        SCOPED_TRACE(c.text);
        term = nullptr;
        EXPECT_EQ(Kiv_ParseVar(interp, c.text, &term), nullptr);
        EXPECT_EQ(Result(), c.message);
    }
    // The end position is optional.
    EXPECT_STREQ(Kiv_ParseVar(interp, "${::x}", nullptr), "A B");
}

}  // namespace
