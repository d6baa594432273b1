// List elements: quoting (scan and convert), finding elements in a list
// string, backslash collapsing, splitting and merging.
#include "kivInt.h"
#include "kivNsInt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the rules that turn any string into one element of a list and back again. Quoting scans
// an element for a mode and a size, then converts it with that mode; reading finds the bounds of
// an element and collapses its backslashes unless it is literal. Quote and ReadBack wrap these two
// halves, so that tables of cases can check the exact text as well as the return trip. Splitting
// and merging apply the same rules to whole lists, and glob matching has a table of its own.
// TestInterp supplies an interpreter where an error message or code is read.
struct TestInterp {
    Kiv_Interp *interp = Kiv_CreateInterp();
    ~TestInterp() { Kiv_DeleteInterp(interp); }
    std::string result() const { return Kiv_GetStringResult(interp); }
    std::string errorCode() const {
        Kiv_Obj *code = KivInterp(interp)->errorCode;
        return code != nullptr ? Kiv_GetString(code) : "";
    }
};

// Quotes one element with the internal two-step interface.
std::string Quote(const std::string &element, int inFlags, int *modePtr = nullptr,
        int *sizePtr = nullptr) {
    // The scan reads the caller's wishes from flags and overwrites them with the chosen mode, so
    // it works on a copy and inFlags stays intact for the conversion.
    int flags = inFlags;
    int size = KivScanElement(element.data(), static_cast<int>(element.size()), &flags);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    int mode = flags;
    int n = KivConvertElement(element.data(), static_cast<int>(element.size()), out.data(),
            mode | (inFlags & (ELEM_NO_HASH_QUOTE | ELEM_NO_BRACES)));
    EXPECT_LE(n, size) << '"' << element << '"';
    out.resize(static_cast<std::size_t>(n));
    if (modePtr != nullptr) {
        *modePtr = mode;
    }
    if (sizePtr != nullptr) {
        *sizePtr = size;
    }
    return out;
}

// Reads one element back from a list string (first element only).
std::string ReadBack(const std::string &list, const char **restPtr = nullptr) {
    const char *element;
    const char *next;
    int size;
    int literal;
    EXPECT_EQ(KivFindElement(nullptr, list.data(), static_cast<int>(list.size()), &element,
            &next, &size, &literal), KIV_OK) << list;
    if (restPtr != nullptr) {
        *restPtr = next;
    }
    if (literal) {
        return std::string(element, static_cast<std::size_t>(size));
    }
    // The buffer relies on collapsed text being no longer than its source, as when the four
    // characters a\tb become three; the extra byte is for the terminator.
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    int n = KivCopyAndCollapse(size, element, out.data());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

TEST(Element, QuotingModes) {
    struct Case { const char *element; int flags; const char *expect; int mode; };
    // Braces keep their content as it stands, so they are ruled out by an unbalanced brace or a
    // trailing backslash, and special characters are then escaped one by one. An inner quote or a
    // "]" alone gets just a backslash, a"b giving a\"b, but a space beside it, as in a"b c, tips
    // the choice to braces.
    const Case cases[] = {
        {"", 0, "{}", ELEM_BRACED},
        {"abc", 0, "abc", ELEM_BARE},
        {"x{y}z", 0, "x{y}z", ELEM_BARE},            // balanced inner braces stay bare
        {"a b", 0, "{a b}", ELEM_BRACED},
        {"a\tb", 0, "{a\tb}", ELEM_BRACED},
        {"a$b", 0, "{a$b}", ELEM_BRACED},
        {"a;b", 0, "{a;b}", ELEM_BRACED},
        {"[x]", 0, "{[x]}", ELEM_BRACED},            // "[" prefers braces over "]"
        {"{a}", 0, "{{a}}", ELEM_BRACED},
        {"\"ab", 0, "{\"ab}", ELEM_BRACED},          // leading quote: braced
        {"a\"b", 0, "a\\\"b", ELEM_ESCAPED_KEEP_BRACES},
        {"a]", 0, "a\\]", ELEM_ESCAPED_KEEP_BRACES},
        {"a\"b]{c}", 0, "a\\\"b\\]{c}", ELEM_ESCAPED_KEEP_BRACES},
        {"a\"b c", 0, "{a\"b c}", ELEM_BRACED},
        {"a\\b", 0, "{a\\b}", ELEM_BRACED},
        {"a\\{", 0, "{a\\{}", ELEM_BRACED},          // escaped brace does not count
        {"{a", 0, "\\{a", ELEM_ESCAPED},             // unbalanced open brace
        {"a}", 0, "a\\}", ELEM_ESCAPED},
        {"}{", 0, "\\}\\{", ELEM_ESCAPED},
        {"a\\", 0, "a\\\\", ELEM_ESCAPED},           // trailing backslash doubled
        {"a\\\nb", 0, "a\\\\\\nb", ELEM_ESCAPED},    // backslash-newline fully escaped
        {"{a\n\"b\"$", 0, "\\{a\\n\\\"b\\\"\\$", ELEM_ESCAPED},
        {"#a", 0, "{#a}", ELEM_BARE},                // first element: "#" protected
        {"#a", ELEM_NO_HASH_QUOTE, "#a", ELEM_BARE}, // later element: bare
        {"#a b", 0, "{#a b}", ELEM_BRACED},
        {"#a\"b", 0, "{#a\"b}", ELEM_ESCAPED_KEEP_BRACES},
        {"#{", 0, "\\#\\{", ELEM_ESCAPED},
        {"#{", ELEM_NO_HASH_QUOTE, "#\\{", ELEM_ESCAPED},
        // Braces forbidden by the caller.
        {"a b", ELEM_NO_BRACES, "a\\ b", ELEM_BRACED},
        {"{a}", ELEM_NO_BRACES, "\\{a\\}", ELEM_BRACED},
        {"a\"b{c}", ELEM_NO_BRACES, "a\\\"b\\{c\\}", ELEM_ESCAPED_KEEP_BRACES},
        {"#a b", ELEM_NO_BRACES, "\\#a\\ b", ELEM_BRACED},
        {"#a", ELEM_NO_BRACES, "{#a}", ELEM_BARE},
    };
    for (const Case &c : cases) {
        int mode = -1;
        std::string quoted = Quote(c.element, c.flags, &mode);
        EXPECT_EQ(quoted, c.expect) << '"' << c.element << "\" flags " << c.flags;
        EXPECT_EQ(mode, c.mode) << '"' << c.element << '"';
        // The quoted form reads back as the element.
        EXPECT_EQ(ReadBack(quoted), c.element) << quoted;
    }
}

TEST(Element, ScanSizes) {
    struct Case { const char *element; int flags; int size; };
    // Sizes leave out the terminator. In a"b{} three characters could take a backslash, the quote
    // and both braces, which gives 5 + 3 = 8; leaving the balanced braces bare saves two, and 6 is
    // the length of a\"b{}.
    const Case cases[] = {
        {"", 0, 2},
        {"abc", 0, 3},
        {"#abc", 0, 6},
        {"#abc", ELEM_NO_HASH_QUOTE, 4},
        {"a b", 0, 5},
        {"a b", ELEM_NO_BRACES, 4},
        {"a\"b{}", 0, 5 + 3 - 2},         // keep braces: len + extra - braceCount
        {"a\"b{}", ELEM_NO_BRACES, 5 + 3},
        {"{a", 0, 3},
        {"abc", ELEM_ANY, 3},             // bare needs no room
        {"a b", ELEM_ANY, 5},             // room for "{a b}" and "a\ b"
    };
    for (const Case &c : cases) {
        int flags = c.flags;
        EXPECT_EQ(KivScanElement(c.element, -1, &flags), c.size) << '"' << c.element << '"';
        // Only the mode comes back.
        EXPECT_EQ(flags & (ELEM_NO_HASH_QUOTE | ELEM_ANY | ELEM_NO_BRACES), 0);
    }
    int flags = 0;
    EXPECT_EQ(KivScanElement(nullptr, 0, &flags), 2);
    EXPECT_EQ(flags, ELEM_BRACED);
    char buffer[4];
    // A null pointer with length 0 is quoted like the empty string. It has to become {}, since
    // writing nothing would make the element vanish from the list.
    EXPECT_EQ(KivConvertElement(nullptr, 0, buffer, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "{}");
}

TEST(Element, CountedElementsKeepZeroBytes) {
    const char data[] = {'a', '\0', 'b', ' ', 'c'};
    int flags = 0;
    int size = KivScanElement(data, 3, &flags);
    EXPECT_EQ(flags, ELEM_BARE);
    EXPECT_EQ(size, 3);
    char out[16];
    EXPECT_EQ(KivConvertElement(data, 3, out, flags), 3);
    EXPECT_EQ(std::string(out, 3), std::string(data, 3));
    size = KivScanElement(data, 5, &flags);
    EXPECT_EQ(flags, ELEM_BRACED);
    EXPECT_EQ(KivConvertElement(data, 5, out, flags), 7);
    // The expected string needs its explicit length, as the literal holds a zero byte and would
    // otherwise end after "{a". Five bytes plus two braces make 7.
    EXPECT_EQ(std::string(out, 7), std::string("{a\0b c}", 7));

    // The counted public forms terminate the output.
    size = Kiv_ScanCountedElement("x y", 1, &flags);
    EXPECT_EQ(Kiv_ConvertCountedElement("x y", 1, out, flags), 1);
    EXPECT_STREQ(out, "x");
}

TEST(Element, PublicFormsSizeForEitherConversion) {
    // The public scan sizes for any later conversion, with or without
    // braces, so both fit the reported size.
    const char *elements[] = {
        "", "a", "a b", "{a}", "a\"b", "a\"b{c}", "{a", "a}", "a\\", "a\\\nb", "#x",
        "#x y", "\"q\"", "[cmd] $v;", "tab\there", "x{y}z", "a\\{b",
    };
    for (const char *e : elements) {
        int flags = 0;
        int size = Kiv_ScanElement(e, &flags);
        for (int extra : {0, KIV_DONT_USE_BRACES, KIV_DONT_QUOTE_HASH,
                KIV_DONT_USE_BRACES | KIV_DONT_QUOTE_HASH}) {
            // The fill byte is not zero, so a terminator found at position n must have been
            // written by the conversion and not left over from the vector.
            std::vector<char> out(static_cast<std::size_t>(size) + 1, '\x7f');
            int n = Kiv_ConvertElement(e, out.data(), flags | extra);
            EXPECT_LE(n, size) << '"' << e << "\" extra " << extra;
            EXPECT_EQ(out[static_cast<std::size_t>(n)], '\0');
            EXPECT_EQ(ReadBack(std::string(out.data(), static_cast<std::size_t>(n))), e)
                    << out.data();
        }
    }
    char out[32];
    int flags;
    Kiv_ScanElement("a b", &flags);
    Kiv_ConvertElement("a b", out, flags | KIV_DONT_USE_BRACES);
    EXPECT_STREQ(out, "a\\ b");
    Kiv_ConvertElement("a b", out, flags);
    EXPECT_STREQ(out, "{a b}");
}

TEST(Element, FindElement) {
    // literal is 1 when the bytes found are already the element, and 0 when backslashes must still
    // be collapsed. Braced text is literal even with a backslash inside, so {a\nb} keeps both
    // characters, while the quoted "a\tb" yields a tab. rest is where the next element begins,
    // with the blanks before it skipped.
    struct Case { const char *list; const char *element; int literal; const char *rest; };
    const Case cases[] = {
        {"a b", "a", 1, "b"},
        {"  \t\na   b  ", "a", 1, "b  "},
        {"{a b} c", "a b", 1, "c"},
        {"{a {b} c}", "a {b} c", 1, ""},
        {"{a\\}b}", "a\\}b", 1, ""},         // escaped brace inside braces
        {"{a\\nb}", "a\\nb", 1, ""},         // braces keep backslashes
        {"{}", "", 1, ""},
        {"\"a b\" c", "a b", 1, "c"},
        {"\"a\\tb\"", "a\tb", 0, ""},
        {"\"a {b\"", "a {b", 1, ""},
        {"\"\"", "", 1, ""},
        {"a\\ b c", "a b", 0, "c"},           // escaped space stays in the word
        {"a\\\n   b c", "a b", 0, "c"},       // backslash-newline and its blanks
        {"a{b\"c d", "a{b\"c", 1, "d"},
        {"\\x41z", "Az", 0, ""},
    };
    for (const Case &c : cases) {
        const char *rest = nullptr;
        // This has to be a named string and not a temporary, because rest points into its buffer
        // and is read after ReadBack has returned.
        std::string list = c.list;
        EXPECT_EQ(ReadBack(list, &rest), c.element) << '"' << c.list << '"';
        EXPECT_STREQ(rest, c.rest) << '"' << c.list << '"';
        const char *element;
        const char *next;
        int size;
        int literal;
        // ReadBack uses literal without passing it on, so the element is found once more, this
        // time with -1 for text that runs to its terminator.
        KivFindElement(nullptr, c.list, -1, &element, &next, &size, &literal);
        EXPECT_EQ(literal, c.literal) << '"' << c.list << '"';
    }

    // Only white space: no element, start and next at the end.
    const char *blank = "   \n";
    const char *element;
    const char *next;
    int size = -1;
    int literal = -1;
    ASSERT_EQ(KivFindElement(nullptr, blank, 4, &element, &next, &size, &literal), KIV_OK);
    EXPECT_EQ(element, blank + 4);
    EXPECT_EQ(next, blank + 4);
    EXPECT_EQ(size, 0);

    // A counted list stops at its length, not at white space beyond it.
    const char *text = "{ab}cd";
    // With length 4 the list is just {ab}. Without that limit the c would follow the closing brace
    // directly, which is the junk error checked in FindElementErrors.
    ASSERT_EQ(KivFindElement(nullptr, text, 4, &element, &next, &size, &literal), KIV_OK);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(next, text + 4);
}

TEST(Element, FindElementErrors) {
    struct Case { const char *list; const char *message; const char *code; };
    // The text quoted in a junk message runs up to the next white space, bc for {a}bc d, and is
    // cut after 20 characters, so the row with 26 letters stops at t. In {a\} and "a\" the
    // backslash hides the closing character, which leaves the element open.
    const Case cases[] = {
        {"{a}b", "list element in braces followed by \"b\" instead of space",
                "KIV VALUE LIST JUNK"},
        {"{a}bc d", "list element in braces followed by \"bc\" instead of space",
                "KIV VALUE LIST JUNK"},
        {"{a}abcdefghijklmnopqrstuvwxyz",
                "list element in braces followed by \"abcdefghijklmnopqrst\" instead of space",
                "KIV VALUE LIST JUNK"},
        {"\"a\"b", "list element in quotes followed by \"b\" instead of space",
                "KIV VALUE LIST JUNK"},
        {"{a", "unmatched open brace in list", "KIV VALUE LIST BRACE"},
        {"{a {b}", "unmatched open brace in list", "KIV VALUE LIST BRACE"},
        {"{a\\}", "unmatched open brace in list", "KIV VALUE LIST BRACE"},
        {"\"a b", "unmatched open quote in list", "KIV VALUE LIST QUOTE"},
        {"\"a\\\"", "unmatched open quote in list", "KIV VALUE LIST QUOTE"},
    };
    for (const Case &c : cases) {
        // A new interpreter for each row, so that a message or code left by the row before cannot
        // make this one pass.
        TestInterp in;
        const char *element;
        const char *next;
        int size;
        int literal;
        EXPECT_EQ(KivFindElement(in.interp, c.list, -1, &element, &next, &size, &literal),
                KIV_ERROR) << c.list;
        EXPECT_EQ(in.result(), c.message);
        EXPECT_EQ(in.errorCode(), c.code);
        // Without an interpreter the failure is reported all the same.
        EXPECT_EQ(KivFindElement(nullptr, c.list, -1, &element, &next, &size, &literal),
                KIV_ERROR);
    }
}

TEST(Element, CopyAndCollapse) {
    struct Case { const char *src; const char *expect; };
    // A backslash at the very end has nothing to escape and is kept. A backslash-newline shrinks
    // to one space together with the blanks after it, so the last row gives "a b".
    const Case cases[] = {
        {"plain", "plain"},
        {"a\\nb", "a\nb"},
        {"\\x41\\u0042", "AB"},
        {"tab\\t", "tab\t"},
        {"\\{\\}", "{}"},
        {"end\\", "end\\"},
        {"a\\\n  b", "a b"},
    };
    for (const Case &c : cases) {
        char out[64];
        // Filling with x makes the string comparison depend on the terminator that the call
        // writes, not on a zero that happened to be in the array.
        std::memset(out, 'x', sizeof(out));
        int n = KivCopyAndCollapse(static_cast<int>(std::strlen(c.src)), c.src, out);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.expect))) << c.src;
        EXPECT_STREQ(out, c.expect);
    }
    // Only count bytes are read.
    char out[8];
    EXPECT_EQ(KivCopyAndCollapse(2, "ab\\n", out), 2);
    EXPECT_STREQ(out, "ab");
}

TEST(Element, MaxListLength) {
    struct Case { const char *text; int bound; };
    // The bound counts runs between white space, so {a b} c gives 3 although it holds two
    // elements. It may be too high but must not be too low for a caller that sizes an array by it.
    const Case cases[] = {
        {"", 0},
        {"a", 1},
        {" a", 1},
        {"a ", 1},
        {" a ", 1},
        {"   ", 0},
        {"a b", 2},
        {"a \t\n b  c", 3},
        {"{a b} c", 3},   // an upper bound: braces are not parsed
    };
    for (const Case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(KivMaxListLength(c.text, -1, &end), c.bound) << '"' << c.text << '"';
        EXPECT_EQ(end, c.text + std::strlen(c.text));
    }
    EXPECT_EQ(KivMaxListLength("a b c", 3, nullptr), 2);
}

TEST(Element, SplitList) {
    int argc = -1;
    const char **argv = nullptr;
    ASSERT_EQ(Kiv_SplitList(nullptr, "a {b c} \"d e\" f\\ g {} \"\\x41\"", &argc, &argv), KIV_OK);
    ASSERT_EQ(argc, 6);
    EXPECT_STREQ(argv[0], "a");
    EXPECT_STREQ(argv[1], "b c");
    EXPECT_STREQ(argv[2], "d e");
    EXPECT_STREQ(argv[3], "f g");
    EXPECT_STREQ(argv[4], "");
    EXPECT_STREQ(argv[5], "A");
    // A null pointer follows the last element. For the empty list below it is argv[0], and there
    // is still a block to free.
    EXPECT_EQ(argv[6], nullptr);
    Kiv_Free(argv);  // one block holds everything

    ASSERT_EQ(Kiv_SplitList(nullptr, "", &argc, &argv), KIV_OK);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    Kiv_Free(argv);

    ASSERT_EQ(Kiv_SplitList(nullptr, "  x  ", &argc, &argv), KIV_OK);
    ASSERT_EQ(argc, 1);
    EXPECT_STREQ(argv[0], "x");
    Kiv_Free(argv);

    TestInterp in;
    // argv still holds the address of the block just freed. Clearing it lets the check below show
    // that a failed split stores nothing there.
    argv = nullptr;
    EXPECT_EQ(Kiv_SplitList(in.interp, "a {b", &argc, &argv), KIV_ERROR);
    EXPECT_EQ(argv, nullptr);
    EXPECT_EQ(in.result(), "unmatched open brace in list");
    EXPECT_EQ(in.errorCode(), "KIV VALUE LIST BRACE");
}

TEST(Element, MergeAndSplitRoundTrip) {
    struct Case { std::vector<const char *> elements; const char *expect; };
    const Case cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"a", "b c", "", "#x"}, "a {b c} {} #x"},
        {{"#x", "y"}, "{#x} y"},
        {{"a\"b", "{", "x\\"}, "a\\\"b \\{ x\\\\"},
    };
    for (const Case &c : cases) {
        // The first row passes a count of 0, where data() may be null; the result is still an
        // empty string that has to be freed.
        char *merged = Kiv_Merge(static_cast<int>(c.elements.size()), c.elements.data());
        EXPECT_STREQ(merged, c.expect);
        int argc;
        const char **argv;
        ASSERT_EQ(Kiv_SplitList(nullptr, merged, &argc, &argv), KIV_OK);
        ASSERT_EQ(argc, static_cast<int>(c.elements.size()));
        for (int i = 0; i < argc; i++) {
            EXPECT_STREQ(argv[i], c.elements[static_cast<std::size_t>(i)]);
        }
        Kiv_Free(argv);
        Kiv_Free(merged);
    }

    // More elements than the inline mode array holds.
    std::vector<std::string> strings;
    std::vector<const char *> pointers;
    for (int i = 0; i < 60; i++) {
        // Mixes elements that need braces for their space, such as "el 0", with ones like "#1"
        // that stay bare after the first position, so the modes differ along the list.
        strings.push_back(i % 3 == 0 ? "el " + std::to_string(i) : "#" + std::to_string(i));
    }
    // The pointers are collected only once strings is complete. Growing the vector moves its
    // strings, and short ones keep their text inside the object, so a c_str() taken earlier could
    // dangle.
    for (const std::string &s : strings) {
        pointers.push_back(s.c_str());
    }
    char *merged = Kiv_Merge(60, pointers.data());
    int argc;
    const char **argv;
    ASSERT_EQ(Kiv_SplitList(nullptr, merged, &argc, &argv), KIV_OK);
    ASSERT_EQ(argc, 60);
    for (int i = 0; i < 60; i++) {
        EXPECT_EQ(argv[i], strings[static_cast<std::size_t>(i)]);
    }
    Kiv_Free(argv);
    Kiv_Free(merged);
}

// The glob matcher behind every pattern argument (dict, array, namespace).
TEST(GlobMatch, PatternTable) {
    struct Case {
        const char *str;
        const char *pattern;
        int expected;
    };
    // A pattern has to cover the whole string: a*b fails on abc because c is left over. The ends
    // of a range may come in either order, so [c-a] still matches b.
    const Case cases[] = {
        {"abc", "abc", 1}, {"abc", "ab", 0}, {"", "", 1}, {"", "*", 1},
        {"abc", "a*", 1}, {"abc", "*c", 1}, {"abc", "a*b", 0}, {"abc", "a?c", 1},
        {"b", "[a-c]", 1}, {"b", "[c-a]", 1}, {"d", "[a-c]", 0}, {"x", "[xyz]", 1},
        {"a", "[a-", 0},            // a set cut short by the end matches nothing
        {"]", "[a-]]", 1},          // "-" always starts a range, here a-]
        {"*", "\\*", 1}, {"a", "\\*", 0},
        {"a\\", "a\\", 0},          // a trailing backslash matches nothing
        {"\xc3\xa9", "?", 1},       // one character, two bytes
        {"::ns::cmd", "::ns::*", 1}, {"::ns::cmd", "::other::*", 0},
    };
    for (const Case &c : cases) {
        // Lengths are counted in bytes, 2 for the accented letter, yet one ? must take the whole
        // character. The call below runs the same row without lengths and has to agree.
        EXPECT_EQ(KivGlobMatch(c.str, static_cast<int>(std::strlen(c.str)), c.pattern,
                          static_cast<int>(std::strlen(c.pattern))),
                c.expected)
                << c.str << " ~ " << c.pattern;
        EXPECT_EQ(KivNsPatternMatch(c.str, c.pattern), c.expected) << c.str << " ~ " << c.pattern;
    }
}
