// Deferred release: pinned blocks, delayed frees and handles.

#include "kivInt.h"

#include <gtest/gtest.h>

namespace {

int freedCount = 0;
void CountingFree(char *blockPtr) {
    freedCount++;
    Kiv_Free(blockPtr);
}

TEST(Preserve, FreeWaitsForLastRelease) {
    freedCount = 0;
    void *block = Kiv_Alloc(16);
    Kiv_Preserve(block);
    Kiv_Preserve(block);
    Kiv_EventuallyFree(block, CountingFree);
    EXPECT_EQ(freedCount, 0);
    Kiv_Release(block);
    EXPECT_EQ(freedCount, 0);
    static_cast<char *>(block)[0] = 'x';  // still valid (ASan checks)
    Kiv_Release(block);
    EXPECT_EQ(freedCount, 1);
}

TEST(Preserve, UnpreservedBlockIsFreedAtOnce) {
    freedCount = 0;
    Kiv_EventuallyFree(Kiv_Alloc(8), CountingFree);
    EXPECT_EQ(freedCount, 1);
    // The allocator's own free (the special value 3).
    Kiv_EventuallyFree(Kiv_Alloc(8), KIV_DYNAMIC);
}

TEST(Preserve, ReleaseWithoutFreeRequestKeepsBlock) {
    freedCount = 0;
    void *block = Kiv_Alloc(8);
    Kiv_Preserve(block);
    Kiv_Release(block);
    EXPECT_EQ(freedCount, 0);
    Kiv_Free(block);
}

TEST(Preserve, ManyBlocksGrowAndShrinkTheTable) {
    freedCount = 0;
    std::vector<void *> blocks;
    for (int i = 0; i < 100; i++) {
        blocks.push_back(Kiv_Alloc(4));
        Kiv_Preserve(blocks.back());
        Kiv_EventuallyFree(blocks.back(), CountingFree);
    }
    // Release in an order that moves entries around.
    for (int i = 0; i < 100; i += 2) {
        Kiv_Release(blocks[i]);
    }
    EXPECT_EQ(freedCount, 50);
    for (int i = 99; i > 0; i -= 2) {
        Kiv_Release(blocks[i]);
    }
    EXPECT_EQ(freedCount, 100);
}

using PreserveDeathTest = ::testing::Test;

TEST(PreserveDeathTest, ReleaseOfUnknownBlockPanics) {
    int dummy;
    EXPECT_DEATH(Kiv_Release(&dummy), "Kiv_Release couldn't find reference for 0x[1-9a-f][0-9a-f]*");
}

TEST(PreserveDeathTest, SecondEventuallyFreePanics) {
    EXPECT_DEATH({
        void *block = Kiv_Alloc(8);
        Kiv_Preserve(block);
        Kiv_EventuallyFree(block, KIV_DYNAMIC);
        Kiv_EventuallyFree(block, KIV_DYNAMIC);
    }, "Kiv_EventuallyFree called twice for 0x[1-9a-f][0-9a-f]*");
}

TEST(Handle, TellsWhetherTheObjectLives) {
    int object = 0;
    KivHandle handle = KivHandleCreate(&object);
    KivHandlePreserve(handle);
    EXPECT_EQ(handle->ptr, &object);
    KivHandleFree(handle);        // the object dies; the holder still has the handle
    EXPECT_EQ(handle->ptr, nullptr);
    KivHandleRelease(handle);     // frees it (ASan would flag a leak otherwise)

    KivHandle unheld = KivHandleCreate(&object);
    KivHandleFree(unheld);        // no holders: freed at once
}

}  // namespace
