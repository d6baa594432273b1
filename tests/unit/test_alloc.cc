// Allocation entry points and the panic procedure.
#include "kivInt.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

TEST(Alloc, ZeroByteRequestGivesAFreeableBlock) {
    void *p = Kiv_Alloc(0);
    ASSERT_NE(p, nullptr);
    Kiv_Free(p);
    void *q = Kiv_AttemptAlloc(0);
    ASSERT_NE(q, nullptr);
    Kiv_Free(q);
    Kiv_Free(nullptr);  // ignored
}

TEST(Alloc, ReallocKeepsContentsAndNullActsAsAlloc) {
    char *p = static_cast<char *>(Kiv_Realloc(nullptr, 4));
    // The count of 4 copies the terminating NUL too, which EXPECT_STREQ needs once the block has
    // grown.
    std::memcpy(p, "abc", 4);
    p = static_cast<char *>(Kiv_Realloc(p, 100000));
    EXPECT_STREQ(p, "abc");
    // Shrinking to 2 bytes cuts off the terminator, so from here on only single characters may be
    // compared.
    p = static_cast<char *>(Kiv_AttemptRealloc(p, 2));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 'a');
    Kiv_Free(p);
}

namespace {
void CustomPanic(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputs(" <custom>\n", stderr);
}
}  // namespace

TEST(PanicDeathTest, DefaultProcPrintsMessageAndAborts) {
    EXPECT_DEATH(Kiv_Panic("broken %s %d", "invariant", 7), "broken invariant 7");
}

TEST(PanicDeathTest, InstalledProcReceivesTheFormattedMessage) {
    // The statement runs in the death test's child process, so the installed procedure does not
    // leak into other tests. CustomPanic returns normally, so the test also requires the process
    // to die afterwards.
    EXPECT_DEATH(
        {
            Kiv_SetPanicProc(CustomPanic);
            Kiv_Panic("value %d", 42);
        },
        "value 42 <custom>");
}
