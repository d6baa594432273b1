// Tests of the character-level routines of the internal UTF-8 form.

#include "kivInt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct DecodeCase {
    std::string bytes;
    int ch;
    int length;
};

const DecodeCase kDecodeCases[] = {
    {"A", 0x41, 1},
    {"\x7F", 0x7F, 1},
    // Stray continuation bytes stand for themselves, never sign-extended.
    {"\x80", 0x80, 1},
    {"\xBF", 0xBF, 1},
    {"\xC3\xA9", 0xE9, 2},
    {"\xC0\x80", 0x0, 2},          // the internal form of U+0000
    {"\xC1\xBF", 0x7F, 2},         // over-long forms are accepted
    {"\xDF\xBF", 0x7FF, 2},
    {"\xC3" "A", 0xC3, 1},         // lead byte without continuation
    {"\xE4\xB8\xAD", 0x4E2D, 3},
    {"\xE0\x80\x80", 0x0, 3},
    {"\xEF\xBF\xBF", 0xFFFF, 3},
    {"\xE4\xB8" "A", 0xE4, 1},     // only one continuation byte
    {"\xE4" "AB", 0xE4, 1},
    {"\xF0\x9F\x98\x80", 0xF0, 1}, // four-byte forms are not decoded
    {"\xFF", 0xFF, 1},
};

TEST(Utf, Decode) {
    for (const DecodeCase &c : kDecodeCases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        Kiv_UniChar ch = 0xAAAA;
        EXPECT_EQ(Kiv_UtfToUniChar(c.bytes.c_str(), &ch), c.length);
        EXPECT_EQ(ch, c.ch);
        ch = 0xAAAA;
        EXPECT_EQ(KivUtfToUniChar(c.bytes.c_str(), &ch), c.length);
        EXPECT_EQ(ch, c.ch);
        ch = 0xAAAA;
        EXPECT_EQ(KivUtfToUniCharN(c.bytes.data(), static_cast<int>(c.bytes.size()), &ch),
                c.length);
        EXPECT_EQ(ch, c.ch);
    }
}

TEST(Utf, DecodeCountedStopsAtEnd) {
    struct Case {
        const char *bytes;
        int numBytes;
        int ch;
        int length;
    } cases[] = {
        {"\xC3\xA9", 1, 0xC3, 1},
        {"\xC3\xA9", 2, 0xE9, 2},
        {"\xE4\xB8\xAD", 1, 0xE4, 1},
        {"\xE4\xB8\xAD", 2, 0xE4, 1},
        {"\xE4\xB8\xAD", 3, 0x4E2D, 3},
        {"A", 1, 0x41, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.numBytes);
        // An exactly sized copy, so that reading past it would be caught
        // by the address sanitizer.
        std::unique_ptr<char[]> copy(new char[static_cast<size_t>(c.numBytes)]);
        std::memcpy(copy.get(), c.bytes, static_cast<size_t>(c.numBytes));
        Kiv_UniChar ch = 0;
        EXPECT_EQ(KivUtfToUniCharN(copy.get(), c.numBytes, &ch), c.length);
        EXPECT_EQ(ch, c.ch);
    }
}

TEST(Utf, Encode) {
    struct Case {
        int ch;
        std::string bytes;
    } cases[] = {
        {0, "\xC0\x80"}, {0x41, "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
        // Outside 16 bits: the replacement character.
        {0x10000, "\xEF\xBF\xBD"}, {0x10FFFF, "\xEF\xBF\xBD"}, {-1, "\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ch);
        char buf[KIV_UTF_MAX] = {};
        int n = Kiv_UniCharToUtf(c.ch, buf);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.bytes);
    }
}

TEST(Utf, EncodeDecodeRoundTrip) {
    for (int ch = 0; ch <= 0xFFFF; ch++) {
        char buf[KIV_UTF_MAX + 1] = {};
        int n = Kiv_UniCharToUtf(ch, buf);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, KIV_UTF_MAX);
        ASSERT_NE(std::memchr(buf, 0, static_cast<size_t>(n)), buf) << ch;
        Kiv_UniChar back;
        ASSERT_EQ(Kiv_UtfToUniChar(buf, &back), n) << ch;
        ASSERT_EQ(back, ch);
        ASSERT_TRUE(Kiv_UtfCharComplete(buf, n)) << ch;
        ASSERT_EQ(Kiv_NumUtfChars(buf, n), 1) << ch;
    }
}

TEST(Utf, CharComplete) {
    EXPECT_TRUE(Kiv_UtfCharComplete("A", 1));
    EXPECT_TRUE(Kiv_UtfCharComplete("\x80", 1));
    EXPECT_FALSE(Kiv_UtfCharComplete("\xC3", 1));
    EXPECT_TRUE(Kiv_UtfCharComplete("\xC3\xA9", 2));
    EXPECT_FALSE(Kiv_UtfCharComplete("\xE4\xB8", 2));
    EXPECT_TRUE(Kiv_UtfCharComplete("\xE4\xB8\xAD", 3));
    EXPECT_TRUE(Kiv_UtfCharComplete("\xF0", 1));
    EXPECT_FALSE(Kiv_UtfCharComplete("A", 0));
}

TEST(Utf, NumChars) {
    struct Case {
        std::string bytes;
        int length;  // -1: up to the zero byte
        int expected;
    } cases[] = {
        {"abc", -1, 3},
        {"a\xC3\xA9" "b", -1, 3},
        {"\xE4\xB8\xAD\xE4\xB8\xAD", -1, 2},
        {"", -1, 0},
        {"", 0, 0},
        {"\xC3\xA9", 1, 1},                   // cut short: the lead byte alone
        {"\xE4\xB8\xAD\xE4\xB8", 5, 3},       // 1 + two lone bytes
        {"\x80\x80", 2, 2},
        {std::string("a\0b", 3), 3, 3},       // a counted zero byte is a character
        {"abcdef", 3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        if (c.length < 0) {
            EXPECT_EQ(Kiv_NumUtfChars(c.bytes.c_str(), -1), c.expected);
        } else {
            std::unique_ptr<char[]> copy(new char[static_cast<size_t>(c.length) + 1]);
            std::memcpy(copy.get(), c.bytes.data(), static_cast<size_t>(c.length));
            EXPECT_EQ(Kiv_NumUtfChars(copy.get(), c.length), c.expected);
        }
    }
}

TEST(Utf, NextAndPrev) {
    const char *s = "a\xC3\xA9\xE4\xB8\xAD" "b";
    EXPECT_EQ(Kiv_UtfNext(s), s + 1);
    EXPECT_EQ(Kiv_UtfNext(s + 1), s + 3);
    EXPECT_EQ(Kiv_UtfNext(s + 3), s + 6);
    const char *lone = "\xC3" "x";
    EXPECT_EQ(Kiv_UtfNext(lone), lone + 1);

    EXPECT_EQ(Kiv_UtfPrev(s + 7, s), s + 6);
    EXPECT_EQ(Kiv_UtfPrev(s + 6, s), s + 3);
    EXPECT_EQ(Kiv_UtfPrev(s + 3, s), s + 1);
    EXPECT_EQ(Kiv_UtfPrev(s + 1, s), s);
    EXPECT_EQ(Kiv_UtfPrev(s, s), s);

    // An ASCII byte before continuation bytes: the previous character is
    // the single byte before the position.
    const char *stray = "a\x80\x80";
    EXPECT_EQ(Kiv_UtfPrev(stray + 3, stray), stray + 2);
    // No lead byte within three bytes.
    const char *conts = "\x80\x80\x80\x80";
    EXPECT_EQ(Kiv_UtfPrev(conts + 4, conts), conts + 3);
    // Never before start, even inside a character.
    const char *mid = "\xE4\xB8\xAD";
    EXPECT_EQ(Kiv_UtfPrev(mid + 3, mid + 1), mid + 2);
    EXPECT_EQ(Kiv_UtfPrev(mid + 3, mid + 2), mid + 2);
}

TEST(Utf, CutLength) {
    struct Case {
        std::string text;
        int limit;
        int expected;
    } cases[] = {
        {"abc", 2, 2},
        {"abc", 3, 3},
        {"abc", 10, 3},
        {"abc", 0, 0},
        {"abc", -1, 0},
        {"a\xC3\xA9", 2, 1},
        {"a\xC3\xA9", 3, 3},
        {"\xE4\xB8\xAD", 1, 0},
        {"\xE4\xB8\xAD", 2, 0},
        {"\xE4\xB8\xAD" "x", 3, 3},
        {"\xC3\xA9\xA9", 2, 2},   // the second A9 is a character of its own
        {"\xE4\xB8" "x", 1, 1},   // E4 without both continuation bytes
        {"\xE4\xB8" "x", 2, 2},
        {"\x80\x80\x80", 2, 2},
        {"a\xC3", 2, 1},         // the text ends inside the sequence
        {"\xE4\xB8", 2, 0},
        {"\xE4\xB8", 5, 0},
        {"\xE4" "x", 1, 1},      // a lead byte that stands alone
        {"\xC3\xA9" "b", 3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " limit " + std::to_string(c.limit));
        EXPECT_EQ(KivUtfCutLength(c.text.data(), static_cast<int>(c.text.size()), c.limit),
                c.expected);
    }
}

}  // namespace
