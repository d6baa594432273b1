// String values and the character routines at the C level: the "string"
// type's counts and character arrays, the append family with its
// self-append and ellipsis cases, length changes and their panics,
// reversal, glob matching, and every 16-bit character's case mappings and
// classes compared with Python's Unicode data.

#include "kivStringInt.h"
#include "kivUniData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Holds one reference for the life of the scope, so a value is released even when a failed ASSERT
// leaves the test early. Copying is disabled because a second destructor would drop a reference
// that was not taken.
struct Ref {
    Kiv_Obj *o;
    explicit Ref(Kiv_Obj *obj) : o(obj) { Kiv_IncrRefCount(o); }
    ~Ref() { Kiv_DecrRefCount(o); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    // Uses the stored length, so zero bytes inside the value survive. Asking for the text also
    // makes a value that has only a character array generate its bytes.
    std::string Text() const {
        int n;
        const char *b = Kiv_GetStringFromObj(o, &n);
        return std::string(b, static_cast<size_t>(n));
    }
    // Reads the internal representation without converting; the value must already have the
    // "string" type.
    KivString *Rep() const { return KivGetStringRep(o); }
};

TEST(StringObj, OneByteTextNeverBuildsAnArray) {
    Ref s(Kiv_NewStringObj("0123456789", -1));
    EXPECT_EQ(Kiv_GetCharLength(s.o), 10);
    EXPECT_EQ(Kiv_GetUniChar(s.o, 3), '3');
    Ref r(Kiv_GetRange(s.o, 2, 4));
    EXPECT_EQ(r.Text(), "234");
    EXPECT_EQ(s.o->objType, &kivStringType);
    // With one byte per character, an index is also a byte offset. Length, indexing and ranges can
    // all work on the bytes, and the array stays unallocated.
    EXPECT_FALSE(s.Rep()->hasUnicode);
    EXPECT_EQ(s.Rep()->maxChars, 0);
}

TEST(StringObj, MultiByteTextBuildsTheArrayOnFirstIndexing) {
    Ref s(Kiv_NewStringObj("a\xC3\xA9z\xE4\xB8\xAD", -1));
    // Seven bytes but four characters (1 + 2 + 1 + 3). Counting alone leaves the array unbuilt;
    // the first index builds it, since character 1 cannot be found by byte offset.
    EXPECT_EQ(Kiv_GetCharLength(s.o), 4);
    EXPECT_FALSE(s.Rep()->hasUnicode);
    EXPECT_EQ(Kiv_GetUniChar(s.o, 1), 0xE9);
    EXPECT_TRUE(s.Rep()->hasUnicode);
    EXPECT_EQ(Kiv_GetUniChar(s.o, 3), 0x4E2D);
    // Both ends of a range are inclusive, so 1 to 3 gives three characters.
    Ref r(Kiv_GetRange(s.o, 1, 3));
    EXPECT_EQ(r.Text(), "\xC3\xA9z\xE4\xB8\xAD");
    EXPECT_EQ(Kiv_GetCharLength(r.o), 3);
}

TEST(StringObj, MalformedBytesDecodeOneByOne) {
    // A lead byte without continuations, a stray continuation byte, 0xFF,
    // a four-byte sequence and the two-byte NUL.
    const char text[] = "\xE4\xB8" "x\x80\xFF\xF0\x9F\x98\x80\xC0\x80";
    // The length is passed because the text is raw bytes; `sizeof` minus one leaves out the
    // literal's own terminator.
    Ref s(Kiv_NewStringObj(text, static_cast<int>(sizeof(text) - 1)));
    int n;
    Kiv_UniChar *chars = Kiv_GetUnicodeFromObj(s.o, &n);
    // Eleven bytes give ten characters: each byte that does not belong to a valid sequence becomes
    // the character of its own value, and the closing pair C0 80 becomes character 0.
    const Kiv_UniChar want[] = {0xE4, 0xB8, 'x', 0x80, 0xFF, 0xF0, 0x9F, 0x98, 0x80, 0};
    ASSERT_EQ(n, 10);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(chars[i], want[i]) << i;
    }
    // An index past the end yields 0 instead of reading outside the array.
    EXPECT_EQ(Kiv_GetUniChar(s.o, 100), 0);
}

TEST(StringObj, UnicodeValuesRegenerateTheirText) {
    const Kiv_UniChar chars[] = {'a', 0, 0xE9, 0xFFFF, 0xD800, 0};
    Ref s(Kiv_NewUnicodeObj(chars, 5));
    // The value starts with the array alone; the text is produced when it is first asked for.
    // Character 0 is then written as C0 80, so the text holds no raw zero byte, and the lone
    // surrogate D800 gets its plain three-byte form.
    EXPECT_EQ(s.o->bytes, nullptr);
    EXPECT_EQ(s.Text(), std::string("a\xC0\x80\xC3\xA9\xEF\xBF\xBF\xED\xA0\x80"));
    // Length -1 means up to the terminating 0, which is the first element here, so the value is
    // empty.
    Ref empty(Kiv_NewUnicodeObj(chars + 5, -1));
    EXPECT_EQ(empty.Text(), "");
}

TEST(StringObj, AppendLimitedCutsAtACharacterAndAddsTheEllipsis) {
    std::string sixty(60, 'x');
    Ref s(Kiv_NewObj());
    Kiv_AppendLimitedToObj(s.o, sixty.c_str(), -1, 55, nullptr);
    // The limit includes the ellipsis: 55 minus the three dots leaves 52 characters of text.
    EXPECT_EQ(s.Text(), std::string(52, 'x') + "...");
    Ref t(Kiv_NewObj());
    // The cut would fall inside the two-byte character: it is left out.
    Kiv_AppendLimitedToObj(t.o, "abc\xC3\xA9xyz", -1, 5, "..");
    EXPECT_EQ(t.Text(), "abc..");
    Ref u(Kiv_NewObj());
    Kiv_AppendLimitedToObj(u.o, "abcdef", -1, 6, nullptr);
    // The first append fits its limit of 6 exactly and gets no ellipsis. In the second the limit
    // of 2 is shorter than the three dots: none of the text is taken, yet the ellipsis goes in
    // whole.
    Kiv_AppendLimitedToObj(u.o, "abcdef", -1, 2, nullptr);
    EXPECT_EQ(u.Text(), "abcdef...");
}

TEST(StringObj, AppendingAValueToItselfDoublesIt) {
    Ref s(Kiv_NewStringObj("ab\xC3\xA9", -1));
    for (int i = 0; i < 5; i++) {
        // Source and destination share one buffer, which may move when it grows, so the append
        // must not keep using a pointer to the old bytes. Five doublings turn 3 characters into 3
        // * 32 = 96.
        Kiv_AppendObjToObj(s.o, s.o);
    }
    EXPECT_EQ(Kiv_GetCharLength(s.o), 3 * 32);
    std::string want;
    for (int i = 0; i < 32; i++) {
        want += "ab\xC3\xA9";
    }
    EXPECT_EQ(s.Text(), want);
    // The same through the character array.
    Ref u(Kiv_NewStringObj("x\xC3\xA9", -1));
    // Builds the array first, so that the self-append runs on characters instead of bytes.
    Kiv_GetUnicode(u.o);
    Kiv_AppendObjToObj(u.o, u.o);
    Kiv_AppendToObj(u.o, "yz", 2);
    EXPECT_EQ(u.Text(), "x\xC3\xA9x\xC3\xA9yz");
    EXPECT_EQ(Kiv_GetCharLength(u.o), 6);
    // The source points into the value's own array. Growing the array may move it, so the two
    // characters have to be found again in the new block.
    Kiv_AppendUnicodeToObj(u.o, Kiv_GetUnicode(u.o), 2);
    EXPECT_EQ(u.Text(), "x\xC3\xA9x\xC3\xA9yzx\xC3\xA9");
}

TEST(StringObj, AppendKeepsCountsAndGrowsGeometrically) {
    Ref s(Kiv_NewObj());
    int reallocations = 0;
    char *last = nullptr;
    for (int i = 0; i < 10000; i++) {
        Kiv_AppendToObj(s.o, "\xC3\xA9", 2);
        // A changed address counts as one reallocation. Growth by a fixed small step would move
        // the buffer far more often than 40 times over 20000 bytes, while growth by a factor needs
        // a handful of moves.
        if (s.o->bytes != last) {
            reallocations++;
            last = s.o->bytes;
        }
    }
    EXPECT_LT(reallocations, 40);
    EXPECT_EQ(Kiv_GetCharLength(s.o), 10000);
    Ref t(Kiv_NewStringObj("ab", -1));
    // Counting both values beforehand lets the append add the known counts, 2 + 1 = 3. The field
    // is read directly below, because Kiv_GetCharLength could hide a lost count by recounting.
    Kiv_GetCharLength(t.o);
    Ref piece(Kiv_NewStringObj("\xC3\xA9", -1));
    Kiv_GetCharLength(piece.o);
    Kiv_AppendObjToObj(t.o, piece.o);
    EXPECT_EQ(t.Rep()->numChars, 3);
    const Kiv_UniChar more[] = {0x4E2D, 'q'};
    Kiv_AppendUnicodeToObj(t.o, more, 2);
    EXPECT_EQ(t.Text(), "ab\xC3\xA9\xE4\xB8\xADq");
    EXPECT_EQ(Kiv_GetCharLength(t.o), 5);
}

TEST(StringObj, DuplicatesKeepWhatIsWorthKeeping) {
    Ref counted(Kiv_NewStringObj("a\xC3\xA9", -1));
    Kiv_GetUnicode(counted.o);
    Ref copy(Kiv_DuplicateObj(counted.o));
    ASSERT_EQ(copy.o->objType, &kivStringType);
    // An array that was already built is copied along with its count, which saves decoding the
    // text again.
    EXPECT_TRUE(copy.Rep()->hasUnicode);
    EXPECT_EQ(copy.Rep()->numChars, 2);
    // Changing the copy must leave the source alone, so the two cannot share one array.
    Kiv_AppendToObj(copy.o, "b", 1);
    EXPECT_EQ(copy.Text(), "a\xC3\xA9" "b");
    EXPECT_EQ(counted.Text(), "a\xC3\xA9");
    Ref fresh(Kiv_NewStringObj("abc", -1));
    // The conversion sets the type but nothing has been counted or decoded yet. There is nothing
    // worth copying, so the duplicate is a plain untyped value.
    KivSetStringFromAny(fresh.o);
    Ref plain(Kiv_DuplicateObj(fresh.o));
    EXPECT_EQ(plain.o->objType, nullptr);
}

TEST(StringObj, SetObjLengthOnTextAndOnArrays) {
    Ref s(Kiv_NewStringObj("abcdef", -1));
    Kiv_SetObjLength(s.o, 3);
    EXPECT_EQ(s.Text(), "abc");
    // Lengthening reserves the room but leaves the new bytes for the caller to fill, as the next
    // step does before the text is read.
    Kiv_SetObjLength(s.o, 5);
    std::memcpy(s.o->bytes + 3, "XY", 2);
    EXPECT_EQ(s.Text(), "abcXY");
    EXPECT_EQ(Kiv_GetCharLength(s.o), 5);
    // The attempt variant reports a bad length by returning 0 and leaves the value as it was,
    // where Kiv_SetObjLength panics.
    EXPECT_EQ(Kiv_AttemptSetObjLength(s.o, -1), 0);
    EXPECT_EQ(s.Text(), "abcXY");
    const Kiv_UniChar chars[] = {0xE9, 0xE8, 0xE7};
    Ref u(Kiv_NewUnicodeObj(chars, 3));
    // On a value that has only an array the length counts characters: 2 keeps two characters,
    // which are four bytes of text.
    Kiv_SetObjLength(u.o, 2);
    EXPECT_EQ(u.Text(), "\xC3\xA9\xC3\xA8");
}

TEST(StringObjDeath, LengthChangesAndAppendsPanicOnMisuse) {
    // The "threadsafe" style runs each death statement in a freshly started process instead of a
    // bare fork. The expected messages are regular expressions, hence the escaped parentheses and
    // question mark. In the shared cases two references are taken because one holder alone does
    // not make a value shared.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        Kiv_Obj *o = Kiv_NewStringObj("x", -1);
        Kiv_IncrRefCount(o);
        Kiv_IncrRefCount(o);
        Kiv_SetObjLength(o, 0);
    }, "Kiv_SetObjLength called with shared object");
    EXPECT_DEATH({
        Kiv_Obj *o = Kiv_NewStringObj("x", -1);
        Kiv_SetObjLength(o, -4);
    }, "Kiv_SetObjLength: negative length requested: -4 \\(integer overflow\\?\\)");
    EXPECT_DEATH({
        Kiv_Obj *o = Kiv_NewStringObj("x", -1);
        Kiv_IncrRefCount(o);
        Kiv_IncrRefCount(o);
        Kiv_AppendUnicodeToObj(o, nullptr, 0);
    }, "Kiv_AppendUnicodeToObj called with shared object");
}

TEST(StringObj, ReversalKeepsCharactersWhole) {
    // The literal is split before the b, which would otherwise be read as another hex digit of the
    // escape. With a single reference the reversal happens in place and returns the same object.
    Ref s(Kiv_NewStringObj("a\xC3\xA9\xE4\xB8\xAD" "b", -1));
    Kiv_Obj *same = KivStringObjReverse(s.o);
    EXPECT_EQ(same, s.o);
    EXPECT_EQ(s.Text(), "b\xE4\xB8\xAD\xC3\xA9" "a");
    Ref shared(Kiv_NewStringObj("xy\xC3\xA9", -1));
    // The second reference makes the value shared, so the reversal must build a new object and
    // leave this one unchanged.
    Kiv_IncrRefCount(shared.o);
    Ref rev(KivStringObjReverse(shared.o));
    Kiv_DecrRefCount(shared.o);
    EXPECT_EQ(rev.Text(), "\xC3\xA9yx");
    EXPECT_EQ(shared.Text(), "xy\xC3\xA9");
    Ref arr(Kiv_NewStringObj("1\xC3\xA9" "2", -1));
    Kiv_GetUnicode(arr.o);
    KivStringObjReverse(arr.o);
    EXPECT_EQ(arr.Text(), "2\xC3\xA9" "1");
    // Stray bytes may pair up once reversed; the count follows the text.
    Ref stray(Kiv_NewStringObj("\x80\xC3", -1));
    KivStringObjReverse(stray.o);
    // The bytes 80 C3 count as two characters, but reversed they read C3 80, one valid two-byte
    // character. Carrying over the old count would give 2.
    EXPECT_EQ(Kiv_GetCharLength(stray.o), 1);
}

TEST(StringMatch, PublicMatchers) {
    // Notable cases: a range may be written backwards, a backslash at the end of a pattern matches
    // nothing, and an unclosed bracket fails. In `x[a-]]y` the first `]` is the end of the range
    // and the second closes the set, so a single `]` between x and y matches.
    struct Case { const char *str, *pattern; int nocase, want; };
    const Case cases[] = {
        {"bxx", "[a-c]*", 0, 1}, {"b", "[c-a]", 0, 1}, {"a*", "a\\*", 0, 1}, {"a", "a\\", 0, 0},
        {"abcd", "ABC*", 1, 1}, {"abcd", "ABC*", 0, 0}, {"", "*", 0, 1}, {"x", "", 0, 0},
        {"\xC3\xA9t\xC3\xA9", "?t?", 0, 1}, {"\xC3\x89T\xC3\x89", "\xC3\xA9*", 1, 1},
        {"x]y", "x[a-]]y", 0, 1}, {"ab", "a[", 0, 0}, {"abc", "a[b", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Kiv_StringCaseMatch(c.str, c.pattern, c.nocase), c.want) << c.str << " " << c.pattern;
        // Runs the same case through the 16-bit matcher, so both matchers have to agree with the
        // table and with each other.
        Kiv_DString s, p;
        Kiv_DStringInit(&s);
        Kiv_DStringInit(&p);
        Kiv_UniChar *us = Kiv_UtfToUniCharDString(c.str, -1, &s);
        Kiv_UniChar *up = Kiv_UtfToUniCharDString(c.pattern, -1, &p);
        EXPECT_EQ(Kiv_UniCharCaseMatch(us, up, c.nocase), c.want) << c.str << " " << c.pattern;
        Kiv_DStringFree(&s);
        Kiv_DStringFree(&p);
    }
    EXPECT_EQ(Kiv_StringMatch("abc", "a*"), 1);
}

TEST(StringMatch, ManyStarsCostLittle) {
    std::string text(20000, 'a');
    std::string pattern;
    for (int i = 0; i < 30; i++) {
        pattern += "*a";
    }
    // The text holds no b, so the match must fail. A matcher that retried every earlier star would
    // try a huge number of ways to place 31 stars in 20000 characters; going back to the latest
    // star is enough.
    pattern += "*b";
    EXPECT_EQ(Kiv_StringMatch(text.c_str(), pattern.c_str()), 0);
}

TEST(UniChar, TextCaseConversionInPlace) {
    char text[] = "h\xC3\x89LLO w\xC3\xB6rld \xC4\xB1";
    // The conversions work in the caller's buffer and return the new byte length, which can
    // shrink: the dotless i drops from two bytes to one. Title case raises the first character of
    // the whole text, so the w stays small.
    int n = Kiv_UtfToTitle(text);
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "H\xC3\xA9llo w\xC3\xB6rld \xC4\xB1");
    char upper[] = "\xC4\xB1\xC8\xBA";  // dotless i (to one byte), U+023A stays
    n = Kiv_UtfToUpper(upper);
    EXPECT_EQ(std::string(upper, static_cast<size_t>(n)), "I\xC8\xBA");
    char lower[] = "\xC8\xBA";  // its lower case needs three bytes: kept
    EXPECT_EQ(Kiv_UtfToLower(lower), 2);
    // The count is in characters, not bytes: four characters end just before the x.
    EXPECT_EQ(Kiv_UtfNcasecmp("ABC\xC3\x89", "abc\xC3\xA9x", 4), 0);
    // A string that ends first sorts before a longer one with the same beginning.
    EXPECT_LT(Kiv_UtfNcmp("ab", "abc", 3), 0);
}

TEST(UniChar, MatchesPythonOverTheWholeRange) {
#ifndef KIV_UNICODE_ORACLE_FILE
    GTEST_SKIP() << "python3 was not found at configuration time: no reference data";
#else
    std::ifstream in(KIV_UNICODE_ORACLE_FILE);
    ASSERT_TRUE(in) << "missing " << KIV_UNICODE_ORACLE_FILE;
    std::string line;
    std::getline(in, line);
    // The first line of the reference file names its Unicode version. If it differs, later
    // mismatches may come from the data and not from the code.
    EXPECT_EQ(line, std::string("version ") + kivUniDataVersion)
            << "the tables and the oracle come from different Unicode versions";
    int count = 0;
    int failures = 0;
    int titleKeptAsUpper = 0;
    // The order must match the columns of the flag string: entry k is compared with `flags[k]`.
    int (*const classes[])(int) = {Kiv_UniCharIsAlnum, Kiv_UniCharIsAlpha, Kiv_UniCharIsControl,
            Kiv_UniCharIsDigit, Kiv_UniCharIsGraph, Kiv_UniCharIsLower, Kiv_UniCharIsPrint,
            Kiv_UniCharIsPunct, Kiv_UniCharIsSpace, Kiv_UniCharIsUpper, Kiv_UniCharIsWordChar};
    while (std::getline(in, line)) {
        unsigned code, upper, lower, title;
        char flags[16] = {};
        // The width 15 leaves room for the terminator in the 16-byte buffer.
        if (std::sscanf(line.c_str(), "%x %x %x %x %15s", &code, &upper, &lower, &title,
                flags) != 5) {
            ADD_FAILURE() << "malformed line: " << line;
            continue;
        }
        count++;
        int ch = static_cast<int>(code);
        bool ok = Kiv_UniCharToUpper(ch) == static_cast<int>(upper)
                && Kiv_UniCharToLower(ch) == static_cast<int>(lower);
        if (Kiv_UniCharToTitle(ch) != static_cast<int>(title)) {
            // A title case the tables cannot express follows the upper case.
            if (title == code && Kiv_UniCharToTitle(ch) == static_cast<int>(upper)) {
                // Counted instead of ignored: the exact total is checked at the end, so a change
                // in the number of such exceptions shows up.
                titleKeptAsUpper++;
            } else {
                ok = false;
            }
        }
        for (int k = 0; k < 11; k++) {
            if ((classes[k](ch) != 0) != (flags[k] == '1')) {
                ok = false;
            }
        }
        // Each failure is counted but at most 20 are printed, so a broken table does not flood the
        // log.
        if (!ok && ++failures <= 20) {
            ADD_FAILURE() << "U+" << std::hex << code << ": upper " << Kiv_UniCharToUpper(ch)
                          << " lower " << Kiv_UniCharToLower(ch) << " title "
                          << Kiv_UniCharToTitle(ch) << " want " << line;
        }
    }
    // Guards against a truncated reference file, which would otherwise pass with fewer characters
    // compared.
    EXPECT_EQ(count, 0x10000);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(titleKeptAsUpper, 46);
#endif
}

}  // namespace

namespace {

TEST(StringObj, CountsStayRightWhenMalformedTextJoins) {
    Ref s(Kiv_NewStringObj("ab\xC3", -1));
    EXPECT_EQ(Kiv_GetCharLength(s.o), 3);
    Ref tail(Kiv_NewStringObj("\xA9", -1));
    EXPECT_EQ(Kiv_GetCharLength(tail.o), 1);
    // The stray C3 and the stray A9 join into one character. Adding the known counts would give 3
    // + 1 = 4, but the right answer is 3.
    Kiv_AppendObjToObj(s.o, tail.o);
    EXPECT_EQ(s.Text(), "ab\xC3\xA9");
    EXPECT_EQ(Kiv_GetCharLength(s.o), 3);
    EXPECT_EQ(Kiv_GetUniChar(s.o, 2), 0xE9);

    // The same joins through the string command.
    Kiv_Interp *interp = Kiv_CreateInterp();
    Ref text(Kiv_NewStringObj("\xA9\xC3", -1));
    EXPECT_EQ(Kiv_GetCharLength(text.o), 2);
    const char *subcommands[] = {"repeat", "reverse", "cat"};
    // Repeating A9 C3 three times gives A9, C3 A9, C3 A9, C3: four characters. Reversed, it is the
    // single character C3 A9. Joined with itself it is A9, C3 A9, C3: three.
    const int want[] = {4, 1, 3};
    for (int i = 0; i < 3; i++) {
        // The fourth word exists in each round so that the reference loops stay uniform, but
        // "reverse" passes a word count of 3 and leaves it out.
        Kiv_Obj *words[4] = {Kiv_NewStringObj("string", -1),
                Kiv_NewStringObj(subcommands[i], -1), text.o,
                i == 0 ? Kiv_NewStringObj("3", -1) : text.o};
        for (Kiv_Obj *w : words) {
            Kiv_IncrRefCount(w);
        }
        ASSERT_EQ(Kiv_EvalObjv(interp, i == 1 ? 3 : 4, words, 0), KIV_OK);
        EXPECT_EQ(Kiv_GetCharLength(Kiv_GetObjResult(interp)), want[i]) << subcommands[i];
        for (Kiv_Obj *w : words) {
            Kiv_DecrRefCount(w);
        }
    }
    Kiv_DeleteInterp(interp);
}

}  // namespace

namespace {

TEST(StringObj, RangesDoNotDependOnTheForm) {
    // A stray high byte and a raw zero byte: one byte each, two bytes in
    // their proper encoding.
    const char text[] = "\xE9" "a\0b";
    // The explicit length 4 is needed, because -1 would end the value at the zero byte.
    Ref plain(Kiv_NewStringObj(text, 4));
    Ref withArray(Kiv_NewStringObj(text, 4));
    // One value now has an array and the other does not. Cutting raw bytes from the first and
    // encoding characters from the second would give different texts, so the ranges are compared
    // from each starting point.
    Kiv_GetUnicode(withArray.o);
    for (int first = 0; first < 4; first++) {
        Ref a(Kiv_GetRange(plain.o, first, 3));
        Ref b(Kiv_GetRange(withArray.o, first, 3));
        EXPECT_EQ(a.Text(), b.Text()) << first;
    }
    Ref one(Kiv_GetRange(plain.o, 0, 0));
    // The stray byte E9 comes out as the proper two-byte encoding of its character, even when the
    // source had no array.
    EXPECT_EQ(one.Text(), "\xC3\xA9");
}

}  // namespace
