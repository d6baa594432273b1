// The formatting engine from C: the printf-style builders, target
// restoration on error, and a comparison with Python's % operator over
// generated templates and values.
#include "valueFixture.h"

#include <fstream>
#include <sstream>

namespace {

using kivtest::InterpFixture;

// Adds nothing to InterpFixture; the name of its own only groups these tests under one suite.
struct FormatTest : InterpFixture {};

TEST_F(FormatTest, PrintfBuildersTakeNativeArguments) {
    // Width 5 pads "3.14" to " 3.14", hence the two spaces after 42, and "%-3c" pads 'z' on the
    // right. The 7 needs its L suffix because "%ld" reads a long from the varargs.
    Kiv_Obj *o = Kiv_ObjPrintf("%s=%d %5.2f|%-3c|%ld %x %%", "key", 42, 3.14159, 'z', -7L, 255);
    Kiv_IncrRefCount(o);
    EXPECT_STREQ(Kiv_GetString(o), "key=42  3.14|z  |-7 ff %");
    // Each "*" takes an int ahead of its value: 2 cuts "abcdef" to "ab", and 4 pads 9 to "   9".
    Kiv_AppendPrintfToObj(o, " %.*s+%*d", 2, "abcdef", 4, 9);
    EXPECT_STREQ(Kiv_GetString(o), "key=42  3.14|z  |-7 ff % ab+   9");
    Kiv_DecrRefCount(o);
}

TEST_F(FormatTest, PrintfTextIsCutOnCharacterBoundaries) {
    // A precision of 2 bytes ending inside "é" keeps only the first byte;
    // stray continuation bytes at the start are skipped.
    Kiv_Obj *o = Kiv_ObjPrintf("[%.2s][%s]", "a\xc3\xa9", "\xa9\xa9z");
    Kiv_IncrRefCount(o);
    EXPECT_STREQ(Kiv_GetString(o), "[a][z]");
    Kiv_DecrRefCount(o);
}

TEST_F(FormatTest, PrintfFailureIsDescribedInTheText) {
    Kiv_Obj *o = Kiv_ObjPrintf("%q", 1);
    Kiv_IncrRefCount(o);
    EXPECT_STREQ(Kiv_GetString(o), "Unable to format \"%q\" with supplied arguments: ");
    Kiv_DecrRefCount(o);
}

TEST_F(FormatTest, ErrorRestoresTheTargetLength) {
    Kiv_Obj *target = Kiv_NewStringObj("keep", -1);
    Kiv_IncrRefCount(target);
    // "1" converts before "x" fails, so the error comes when part of the output has already been
    // produced.
    Kiv_Obj *args[] = {T("1"), T("x")};
    EXPECT_EQ(Kiv_AppendFormatToObj(interp, target, "%d %d", 2, args), KIV_ERROR);
    EXPECT_STREQ(Kiv_GetString(target), "keep");
    EXPECT_EQ(Result(), "expected integer but got \"x\"");
    // Without an interpreter only the target is restored.
    EXPECT_EQ(Kiv_AppendFormatToObj(nullptr, target, "%s %s", 1, args), KIV_ERROR);
    EXPECT_STREQ(Kiv_GetString(target), "keep");
    EXPECT_EQ(Kiv_AppendFormatToObj(interp, target, "-%s", 1, args), KIV_OK);
    EXPECT_STREQ(Kiv_GetString(target), "keep-1");
    Kiv_DecrRefCount(target);
    EXPECT_EQ(Kiv_Format(interp, "%s", 0, nullptr), nullptr);
    EXPECT_EQ(ErrorCode(), "KIV FORMAT FIELDVARMISMATCH");
}

TEST_F(FormatTest, AgreesWithPythonPercentOperator) {
#ifndef KIV_FORMAT_ORACLE_FILE
    GTEST_SKIP() << "python3 was not found at configuration time: no reference data";
#else
    std::ifstream in(KIV_FORMAT_ORACLE_FILE);
    ASSERT_TRUE(in) << "missing " << KIV_FORMAT_ORACLE_FILE;
    std::string line;
    int count = 0;
    int failures = 0;
    while (std::getline(in, line)) {
        size_t t1 = line.find('\t');
        // With no tab at all, t1 is npos and t1 + 1 wraps to 0; this search then fails too, so the
        // one assertion covers either missing tab. For "%d<tab>5<tab>5", t1 is 2 and t2 is 4.
        size_t t2 = line.find('\t', t1 + 1);
        ASSERT_NE(t2, std::string::npos) << line;
        std::string format = line.substr(0, t1);
        std::string arg = line.substr(t1 + 1, t2 - t1 - 1);
        std::string want = line.substr(t2 + 1);
        Kiv_Obj *argObj = Kiv_NewStringObj(arg.data(), static_cast<int>(arg.size()));
        Kiv_IncrRefCount(argObj);
        Kiv_Obj *got = Kiv_Format(interp, format.c_str(), 1, &argObj);
        std::string text = got ? Kiv_GetString(got) : "error: " + Result();
        if (got) {
            Kiv_DecrRefCount(got);
        }
        Kiv_DecrRefCount(argObj);
        count++;
        // The && counts mismatches only, and just the first 20 are printed; the total is checked
        // after the loop.
        if (text != want && ++failures <= 20) {
            ADD_FAILURE() << "format " << format << " {" << arg << "}: want \"" << want
                          << "\" got \"" << text << "\"";
        }
    }
    EXPECT_EQ(failures, 0) << "of " << count;
    // An empty or truncated data file would otherwise pass with no failures.
    EXPECT_GT(count, 1000);
#endif
}

}  // namespace
