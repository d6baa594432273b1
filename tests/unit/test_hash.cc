// Hash tables: layout and growth, the four built-in key kinds, custom key
// types, deletion, iteration order and the statistics text.
#include "kivInt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bucket of a randomised index, computed independently of the table code.
int RandomBucket(const Kiv_HashTable &table, unsigned int hash) {
    // The product is taken in 64 bits, shifted, then masked to the bucket count. In the tables
    // checked here indexShift plus the number of mask bits is 30, so the index comes from the
    // product bits just below bit 30. For hash 16 in a 16-bucket table (shift 26, mask 15), 16 *
    // 1103515245 >> 26 is 263, and 263 & 15 gives bucket 7.
    return static_cast<int>((static_cast<std::uint64_t>(hash) * 1103515245u)
            >> table.indexShift) & table.indexMask;
}

// Walks one chain and compares entry addresses, not keys, so it proves where an entry is linked
// without going through the lookup code. The bucket must lie between 0 and indexMask.
bool InChain(const Kiv_HashTable &table, int bucket, const Kiv_HashEntry *h) {
    for (Kiv_HashEntry *e = table.bucketArray[bucket]; e != nullptr; e = e->next) {
        if (e == h) {
            return true;
        }
    }
    return false;
}

// Copies each key into a std::string in visiting order, so the result stays valid after the table
// is deleted. It suits only tables with string keys, because the key pointer is read as C text.
std::vector<std::string> IterateStringKeys(Kiv_HashTable *table) {
    std::vector<std::string> keys;
    Kiv_HashSearch search;
    for (Kiv_HashEntry *h = Kiv_FirstHashEntry(table, &search); h != nullptr;
            h = Kiv_NextHashEntry(&search)) {
        keys.emplace_back(static_cast<const char *>(Kiv_GetHashKey(table, h)));
    }
    return keys;
}

}  // namespace

// The threshold is three entries for each of the 4 buckets, hence 12. A lookup in the empty table
// has to return null rather than fail.
TEST(HashTable, FreshTableUsesInlineBuckets) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    EXPECT_EQ(table.bucketArray, table.inlineBuckets);
    EXPECT_EQ(table.bucketCount, 4);
    EXPECT_EQ(table.entryCount, 0);
    EXPECT_EQ(table.growThreshold, 12);
    EXPECT_EQ(table.indexShift, 28);
    EXPECT_EQ(table.indexMask, 3);
    EXPECT_EQ(Kiv_FindHashEntry(&table, "missing"), nullptr);
    Kiv_DeleteHashTable(&table);
}

// Fills one table in stages and compares its layout fields after each. The insertion that brings
// the count up to growThreshold is the one that rebuilds: 11 entries still sit in 4 buckets, the
// 12th moves them to 16. Each rebuild multiplies buckets and threshold by four and lowers the
// shift by two.
TEST(HashTable, GrowsByFourAtThreeEntriesPerBucket) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    struct Step { int entries, buckets, threshold, shift, mask; };
    // After the given number of insertions.
    const Step steps[] = {
        {11, 4, 12, 28, 3},
        {12, 16, 48, 26, 15},
        {47, 16, 48, 26, 15},
        {48, 64, 192, 24, 63},
        {192, 256, 768, 22, 255},
    };
    // Runs on across the steps, so a step adds only the difference: the second step inserts one
    // key, the fourth also one.
    int inserted = 0;
    for (const Step &s : steps) {
        while (inserted < s.entries) {
            int isNew = 0;
            // The increment happens while the key is built, so "key0" is stored with value 1,
            // "key1" with 2, and so on. No value is null, and the check further down expects i +
            // 1.
            std::string key = "key" + std::to_string(inserted++);
            Kiv_HashEntry *h = Kiv_CreateHashEntry(&table, key.c_str(), &isNew);
            ASSERT_EQ(isNew, 1);
            Kiv_SetHashValue(h, reinterpret_cast<void *>(static_cast<std::intptr_t>(inserted)));
        }
        EXPECT_EQ(table.entryCount, s.entries);
        EXPECT_EQ(table.bucketCount, s.buckets) << "after " << s.entries;
        EXPECT_EQ(table.growThreshold, s.threshold);
        EXPECT_EQ(table.indexShift, s.shift);
        EXPECT_EQ(table.indexMask, s.mask);
        // The built-in array is in use exactly while there are four buckets; after the first
        // growth the buckets live elsewhere.
        EXPECT_EQ(table.bucketArray == table.inlineBuckets, s.buckets == 4);
    }
    // Every entry is still reachable after the rebuilds, in its bucket.
    for (int i = 0; i < inserted; i++) {
        std::string key = "key" + std::to_string(i);
        Kiv_HashEntry *h = Kiv_FindHashEntry(&table, key.c_str());
        ASSERT_NE(h, nullptr) << key;
        EXPECT_EQ(Kiv_GetHashValue(h), reinterpret_cast<void *>(static_cast<std::intptr_t>(i + 1)));
        EXPECT_EQ(h->hashValue, KivHashStringKey(key.c_str(), -1));
        // String keys are placed by the plain low bits of the hash, without the multiplication
        // that RandomBucket performs.
        int bucket = static_cast<int>(KivHashStringKey(key.c_str(), -1) & table.indexMask);
        EXPECT_TRUE(InChain(table, bucket, h)) << key;
    }
    Kiv_DeleteHashTable(&table);
}

// The hash starts at 0 and does h * 9 + byte for each character, so "ab" gives 97 * 9 + 98 = 971.
// A length of -1 means up to the terminating zero; with "abc" and length 2 the 'c' is not read and
// the result is 971 again.
TEST(HashTable, StringHash) {
    EXPECT_EQ(KivHashStringKey("", -1), 0u);
    EXPECT_EQ(KivHashStringKey("a", -1), 97u);
    EXPECT_EQ(KivHashStringKey("ab", -1), 97u * 9 + 98);
    EXPECT_EQ(KivHashStringKey("abc", 2), 97u * 9 + 98);
    // High bytes count as unsigned.
    EXPECT_EQ(KivHashStringKey("\xff", -1), 255u);
    // Wraps in 32 bits.
    std::string longKey(40, 'z');
    // Unsigned arithmetic drops the overflow modulo 2^32, which makes this loop a valid reference
    // for a key long enough to wrap.
    unsigned int h = 0;
    for (char c : longKey) {
        h = h * 9 + static_cast<unsigned char>(c);
    }
    EXPECT_EQ(KivHashStringKey(longKey.c_str(), -1), h);
}

// Checks lengths 0 to 39 against a plain loop, once with the length found from the terminator and
// once with it given. The text has exactly n characters at the top of pass n.
TEST(HashTable, StringHashMatchesTheDefinitionAtEveryLength) {
    std::string text;
    for (int n = 0; n < 40; n++) {
        unsigned int h = 0;
        for (char c : text) {
            h = h * 9 + static_cast<unsigned char>(c);
        }
        EXPECT_EQ(KivHashStringKey(text.c_str(), -1), h) << n;
        EXPECT_EQ(KivHashStringKey(text.data(), n), h) << n;
        // The multiplication and remainder come before the addition, so the byte lies between 0x80
        // and 0xFE. It is never zero, which would end the text early for the call with -1, and it
        // always has the high bit set, so a signed read would give a different hash.
        text.push_back(static_cast<char>(0x80 + n * 37 % 127));
    }
}

TEST(HashTable, EqualHashesOfDifferentLengths) {
    // "\x0a" + s and "\x01\x01" + s hash alike (10 = 9 * 1 + 1) but differ
    // in length: lookups must compare the keys in full, whichever is
    // stored first, and read no stored key beyond its end.
    for (std::size_t n = 0; n < 20; n++) {
        std::string suffix;
        for (std::size_t i = 0; i < n; i++) {
            suffix.push_back(static_cast<char>('a' + i));
        }
        const std::string shortKey = "\x0a" + suffix;
        const std::string longKey = "\x01\x01" + suffix;
        ASSERT_EQ(KivHashStringKey(shortKey.c_str(), -1), KivHashStringKey(longKey.c_str(), -1));
        // Each order gets a fresh table, so the other key is looked up while just one entry with
        // the same full hash is present.
        for (bool shortFirst : {true, false}) {
            const std::string &first = shortFirst ? shortKey : longKey;
            const std::string &second = shortFirst ? longKey : shortKey;
            Kiv_HashTable table;
            Kiv_InitHashTable(&table, KIV_STRING_KEYS);
            int isNew;
            Kiv_HashEntry *h1 = Kiv_CreateHashEntry(&table, first.c_str(), &isNew);
            // The stored hash matches here, so only the comparison of the key text can turn this
            // lookup into a miss.
            EXPECT_EQ(Kiv_FindHashEntry(&table, second.c_str()), nullptr) << n;
            Kiv_HashEntry *h2 = Kiv_CreateHashEntry(&table, second.c_str(), &isNew);
            EXPECT_EQ(isNew, 1);
            EXPECT_NE(h1, h2);
            EXPECT_EQ(Kiv_FindHashEntry(&table, first.c_str()), h1);
            EXPECT_EQ(Kiv_FindHashEntry(&table, second.c_str()), h2);
            // A key differing only in its last byte.
            std::string near = first;
            // Raising the last byte by one changes the hash by one as well, so this key has to
            // miss on its hash or its text.
            near.back() = static_cast<char>(near.back() + 1);
            EXPECT_EQ(Kiv_FindHashEntry(&table, near.c_str()), nullptr);
            Kiv_DeleteHashTable(&table);
        }
    }
}

// Follows one string entry through creation, repeated creation and lookup. The caller's buffer is
// needed only during the call, because the entry keeps its own text.
TEST(HashTable, StringKeysAreCopiedAndCompared) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    char buffer[] = "hello";
    int isNew = 0;
    Kiv_HashEntry *h = Kiv_CreateHashEntry(&table, buffer, &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(Kiv_GetHashValue(h), nullptr);
    EXPECT_EQ(Kiv_GetHashEntryTable(h), &table);
    // Turns the caller's buffer into "jello". If the entry pointed at the buffer, "hello" would no
    // longer be found and "jello" would.
    buffer[0] = 'j';
    EXPECT_EQ(Kiv_FindHashEntry(&table, "hello"), h);
    EXPECT_EQ(Kiv_FindHashEntry(&table, buffer), nullptr);
    EXPECT_STREQ(static_cast<const char *>(Kiv_GetHashKey(&table, h)), "hello");

    // Existing key: same entry, new-flag cleared.
    EXPECT_EQ(Kiv_CreateHashEntry(&table, "hello", &isNew), h);
    EXPECT_EQ(isNew, 0);
    // A null new-flag pointer makes create behave as find.
    EXPECT_EQ(Kiv_CreateHashEntry(&table, "absent", nullptr), nullptr);
    // Still one entry: neither the repeated "hello" nor the create call with a null flag added
    // anything.
    EXPECT_EQ(table.entryCount, 1);

    // Empty and long keys.
    std::string longKey(1000, 'q');
    // The empty string is an ordinary key with hash 0, distinct from a missing one.
    Kiv_HashEntry *empty = Kiv_CreateHashEntry(&table, "", &isNew);
    Kiv_HashEntry *big = Kiv_CreateHashEntry(&table, longKey.c_str(), &isNew);
    EXPECT_EQ(Kiv_FindHashEntry(&table, ""), empty);
    EXPECT_EQ(Kiv_FindHashEntry(&table, longKey.c_str()), big);
    Kiv_DeleteHashTable(&table);
}

// Separates two kinds of collision: keys that merely share a bucket and keys whose full hashes are
// equal. The second kind can be told apart only by comparing text.
TEST(HashTable, SameBucketAndSameHashDifferentKeys) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    int isNew;
    // "a" (97) and "e" (101) share bucket 1 of four; "ab" and "bY" have
    // the same full hash (971).
    ASSERT_EQ(KivHashStringKey("ab", -1), KivHashStringKey("bY", -1));
    Kiv_CreateHashEntry(&table, "a", &isNew);
    // The search reaches the chain holding "a" and must reject it, since 97 and 101 agree only in
    // their low two bits.
    EXPECT_EQ(Kiv_FindHashEntry(&table, "e"), nullptr);

    // 97 * 9 + 98 and 98 * 9 + 89 both make 971, and 971 & 3 puts both keys in bucket 3.
    Kiv_HashEntry *ab = Kiv_CreateHashEntry(&table, "ab", &isNew);
    EXPECT_EQ(Kiv_FindHashEntry(&table, "bY"), nullptr);
    Kiv_HashEntry *bY = Kiv_CreateHashEntry(&table, "bY", &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_NE(ab, bY);
    EXPECT_EQ(Kiv_FindHashEntry(&table, "ab"), ab);
    EXPECT_EQ(Kiv_FindHashEntry(&table, "bY"), bY);
    // "bY" was added last and so heads the chain. Removing it has to leave the bucket pointing at
    // "ab", which the last lookup confirms.
    Kiv_DeleteHashEntry(bY);
    EXPECT_EQ(Kiv_FindHashEntry(&table, "bY"), nullptr);
    EXPECT_EQ(Kiv_FindHashEntry(&table, "ab"), ab);
    Kiv_DeleteHashTable(&table);
}

// Pins the visiting order: buckets in ascending order and, within a bucket, the latest insertion
// first, since new entries go to the head of the chain.
TEST(HashTable, IterationIsByBucketNewestFirst) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    int isNew;
    // Buckets: "a"=1, "e"=1, "b"=2, "d"=0 (hash & 3).
    for (const char *k : {"a", "b", "e", "d"}) {
        Kiv_CreateHashEntry(&table, k, &isNew);
    }
    // Bucket 0 yields "d", bucket 1 yields "e" before the older "a", and bucket 2 yields "b". Four
    // entries stay below the threshold of 12, so no rebuild can reorder them.
    EXPECT_EQ(IterateStringKeys(&table), (std::vector<std::string>{"d", "e", "a", "b"}));
    Kiv_DeleteHashTable(&table);
}

// Empties a table from inside its own iteration loop. Kiv_NextHashEntry gets only the search
// record and runs after the current entry has been deleted, so the record must be able to go on
// without that entry.
TEST(HashTable, DeletingDuringIterationIsSafe) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    int isNew;
    for (int i = 0; i < 100; i++) {
        Kiv_CreateHashEntry(&table, std::to_string(i).c_str(), &isNew);
    }
    // 100 insertions pass the thresholds 12 and 48 but not 192, so the table has 64 buckets here.
    const int buckets = table.bucketCount;
    Kiv_HashSearch search;
    int seen = 0;
    for (Kiv_HashEntry *h = Kiv_FirstHashEntry(&table, &search); h != nullptr;
            h = Kiv_NextHashEntry(&search)) {
        seen++;
        Kiv_DeleteHashEntry(h);
    }
    EXPECT_EQ(seen, 100);
    EXPECT_EQ(table.entryCount, 0);
    EXPECT_EQ(table.bucketCount, buckets);  // tables never shrink
    // A search over the emptied but still large table has to pass all its buckets and end with
    // null.
    EXPECT_EQ(Kiv_FirstHashEntry(&table, &search), nullptr);
    // Still usable afterwards.
    Kiv_CreateHashEntry(&table, "again", &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_NE(Kiv_FindHashEntry(&table, "again"), nullptr);
    Kiv_DeleteHashTable(&table);
}

// Puts 20000 keys through repeated rebuilds, then removes every second one, to show that unlinking
// entries does not lose their neighbours in a chain.
TEST(HashTable, ManyStringKeysSurviveInsertAndDelete) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    constexpr int kCount = 20000;
    int isNew;
    for (int i = 0; i < kCount; i++) {
        Kiv_HashEntry *h = Kiv_CreateHashEntry(&table, ("k" + std::to_string(i)).c_str(), &isNew);
        ASSERT_EQ(isNew, 1);
        // The value is the index itself, so only "k0" stores null. That key is even and gets
        // deleted; the odd keys checked at the end all have non-null values.
        Kiv_SetHashValue(h, reinterpret_cast<void *>(static_cast<std::intptr_t>(i)));
    }
    for (int i = 0; i < kCount; i += 2) {
        Kiv_HashEntry *h = Kiv_FindHashEntry(&table, ("k" + std::to_string(i)).c_str());
        ASSERT_NE(h, nullptr);
        Kiv_DeleteHashEntry(h);
    }
    EXPECT_EQ(table.entryCount, kCount / 2);
    for (int i = 0; i < kCount; i++) {
        Kiv_HashEntry *h = Kiv_FindHashEntry(&table, ("k" + std::to_string(i)).c_str());
        if (i % 2 == 0) {
            EXPECT_EQ(h, nullptr);
        } else {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(Kiv_GetHashValue(h), reinterpret_cast<void *>(static_cast<std::intptr_t>(i)));
        }
    }
    Kiv_DeleteHashTable(&table);
}

// The keys are multiples of 16, so their low four bits are zero. With a plain hash & 15 all of
// them would land in bucket 0 of the 16; RandomBucket gives the place where each must be instead.
TEST(HashTable, OneWordKeysUseTheRandomisedIndex) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_ONE_WORD_KEYS);
    int isNew;
    std::vector<Kiv_HashEntry *> entries;
    for (std::uintptr_t k = 1; k <= 40; k++) {
        entries.push_back(Kiv_CreateHashEntry(&table, reinterpret_cast<void *>(k * 16), &isNew));
        ASSERT_EQ(isNew, 1);
    }
    // 40 entries are past the threshold of 12 and below 48. The bucket check in the next loop
    // depends on the final mask and shift, so it runs only after all insertions.
    ASSERT_EQ(table.bucketCount, 16);
    for (std::uintptr_t k = 1; k <= 40; k++) {
        void *key = reinterpret_cast<void *>(k * 16);
        Kiv_HashEntry *h = Kiv_FindHashEntry(&table, key);
        ASSERT_EQ(h, entries[k - 1]);
        EXPECT_EQ(Kiv_GetHashKey(&table, h), key);
        EXPECT_EQ(h->hashValue, k * 16);
        EXPECT_TRUE(InChain(table, RandomBucket(table, static_cast<unsigned int>(k * 16)), h)) << k;
    }
    // Keys that differ only above bit 31 share a hash but not a key.
    void *low = reinterpret_cast<void *>(std::uintptr_t{0x10});
    // Cut to 32 bits this key is 0x10, the same hash as the first key stored, so the lookup has to
    // compare the whole pointer. The value needs pointers wider than 40 bits.
    void *high = reinterpret_cast<void *>((std::uintptr_t{1} << 40) | 0x10);
    Kiv_HashEntry *lowEntry = Kiv_FindHashEntry(&table, low);
    EXPECT_EQ(Kiv_FindHashEntry(&table, high), nullptr);
    Kiv_HashEntry *highEntry = Kiv_CreateHashEntry(&table, high, &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_NE(highEntry, lowEntry);
    // Both entries share a bucket because their hashes are equal; removing one must leave the
    // other linked.
    Kiv_DeleteHashEntry(lowEntry);
    EXPECT_EQ(Kiv_FindHashEntry(&table, high), highEntry);
    Kiv_DeleteHashTable(&table);
}

// Here the key type argument is the number of ints in a key. The hash is the sum of those ints, so
// the order of the ints does not affect it and equal sums have to be settled by comparing all
// three.
TEST(HashTable, ArrayKeys) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, 3);
    int isNew;
    int key1[3] = {1, 2, 3};
    int key2[3] = {3, 2, 1};  // same sum, different key
    Kiv_HashEntry *h1 = Kiv_CreateHashEntry(&table, key1, &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(h1->hashValue, 6u);
    EXPECT_EQ(Kiv_FindHashEntry(&table, key2), nullptr);
    Kiv_HashEntry *h2 = Kiv_CreateHashEntry(&table, key2, &isNew);
    EXPECT_NE(h1, h2);

    int copy[3] = {1, 2, 3};
    key1[0] = 99;  // the table has its own copy
    EXPECT_EQ(Kiv_FindHashEntry(&table, copy), h1);
    // The returned pointer leads to the table's own copy, which still begins with 1 although key1
    // now begins with 99.
    const int *stored = static_cast<const int *>(Kiv_GetHashKey(&table, h1));
    EXPECT_EQ(stored[0], 1);
    EXPECT_EQ(stored[2], 3);

    // Sum wraps as unsigned 32-bit.
    int wrap[3] = {-1, 1, 5};
    // As unsigned, -1 is 4294967295; adding 1 wraps to 0, and 5 remains.
    Kiv_HashEntry *h3 = Kiv_CreateHashEntry(&table, wrap, &isNew);
    EXPECT_EQ(h3->hashValue, 5u);

    // Many keys: growth uses the stored hashes and the randomised index.
    for (int i = 0; i < 200; i++) {
        // The sum is i + 7i - i = 7i, so the hashes of these 200 keys are all different. None
        // equals one of the three keys already stored, so isNew must be 1 each time. The total of
        // 203 passes 192 and makes the table grow to 256 buckets.
        int k[3] = {i, i * 7, -i};
        Kiv_CreateHashEntry(&table, k, &isNew);
        ASSERT_EQ(isNew, 1);
    }
    for (int i = 0; i < 200; i++) {
        int k[3] = {i, i * 7, -i};
        Kiv_HashEntry *h = Kiv_FindHashEntry(&table, k);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(InChain(table, RandomBucket(table, static_cast<unsigned int>(h->hashValue)), h));
    }
    Kiv_DeleteHashTable(&table);
}

// With value cells as keys the table stores the caller's cell itself and holds one reference to
// it. Lookup goes by the text of the cell, so another cell with the same text finds the entry.
TEST(HashTable, ValueKeysHoldAReference) {
    Kiv_HashTable table;
    Kiv_InitObjHashTable(&table);
    int isNew;

    Kiv_Obj *key = Kiv_NewStringObj("shared key", -1);
    Kiv_IncrRefCount(key);
    Kiv_HashEntry *h = Kiv_CreateHashEntry(&table, key, &isNew);
    EXPECT_EQ(isNew, 1);
    // One reference belongs to the test and one to the table.
    EXPECT_EQ(key->refCount, 2);
    EXPECT_EQ(Kiv_GetHashKey(&table, h), key);
    EXPECT_EQ(h->hashValue, KivHashStringKey("shared key", -1));
    // The creator lets go; the table keeps the key alive.
    Kiv_DecrRefCount(key);
    EXPECT_EQ(key->refCount, 1);
    EXPECT_STREQ(Kiv_GetString(key), "shared key");

    // A different cell with equal text finds the same entry; different
    // text of the same length does not.
    Kiv_Obj *probe = Kiv_NewStringObj("shared key", -1);
    Kiv_IncrRefCount(probe);
    EXPECT_EQ(Kiv_FindHashEntry(&table, probe), h);
    // The entry exists already, so the table keeps its original key cell and takes no reference to
    // the probe.
    EXPECT_EQ(Kiv_CreateHashEntry(&table, probe, &isNew), h);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(probe->refCount, 1);  // no reference for a lookup
    Kiv_SetStringObj(probe, "shared kex", -1);
    EXPECT_EQ(Kiv_FindHashEntry(&table, probe), nullptr);
    Kiv_DecrRefCount(probe);

    // Deleting the entry drops the last reference (the leak checker of the
    // sanitizer build sees it freed).
    Kiv_DeleteHashEntry(h);
    EXPECT_EQ(table.entryCount, 0);

    // Deleting the table drops every key.
    for (int i = 0; i < 30; i++) {
        Kiv_Obj *k = Kiv_NewStringObj(std::to_string(i).c_str(), -1);
        // The new cell has no reference of the test's own. The table takes the first one, which
        // makes the count 1 and leaves Kiv_DeleteHashTable to release the cell.
        Kiv_CreateHashEntry(&table, k, &isNew);
        ASSERT_EQ(isNew, 1);
        EXPECT_EQ(k->refCount, 1);
    }
    Kiv_DeleteHashTable(&table);
}

namespace {

// A custom key type that records its calls: keys are ints compared by
// value, hashed by themselves, randomised, with system-allocated buckets.
int customFrees = 0;

// Receives a pointer to the int, not the int itself. Negative values convert to large unsigned
// ones without loss.
unsigned int HashIntKey(Kiv_HashTable *, void *keyPtr) {
    return static_cast<unsigned int>(*static_cast<int *>(keyPtr));
}
// Returns nonzero for equal keys, the opposite sense to strcmp. The first argument is the caller's
// key; the stored one is reached through the pointer kept in the entry.
int CompareIntKeys(void *keyPtr, Kiv_HashEntry *h) {
    return *static_cast<int *>(keyPtr) == *static_cast<int *>(static_cast<void *>(h->key.oneWordValue));
}
// Makes two allocations, the entry and a private copy of the int, because the caller's key may be
// gone after the call. It fills in only the key; FreeIntEntry is its counterpart and must release
// both blocks.
Kiv_HashEntry *AllocIntEntry(Kiv_HashTable *, void *keyPtr) {
    auto *h = static_cast<Kiv_HashEntry *>(Kiv_Alloc(sizeof(Kiv_HashEntry)));
    int *copy = static_cast<int *>(Kiv_Alloc(sizeof(int)));
    *copy = *static_cast<int *>(keyPtr);
    h->key.oneWordValue = reinterpret_cast<char *>(copy);
    return h;
}
// The copy goes first, since the pointer to it is stored inside the entry. The counter lets the
// test see how often the table called this hook.
void FreeIntEntry(Kiv_HashEntry *h) {
    customFrees++;
    Kiv_Free(h->key.oneWordValue);
    Kiv_Free(h);
}

// The entries are version, flags, then the hash, compare, allocate and free hooks, in that order.
// The randomise flag makes the bucket come from the multiplied hash although a hash hook is
// supplied.
const Kiv_HashKeyType intKeyType = {
    KIV_HASH_KEY_TYPE_VERSION, KIV_HASH_KEY_RANDOMIZE_HASH | KIV_HASH_KEY_SYSTEM_HASH,
    HashIntKey, CompareIntKeys, AllocIntEntry, FreeIntEntry
};

// All hooks null: key words, randomised, default entries.
const Kiv_HashKeyType plainKeyType = {
    KIV_HASH_KEY_TYPE_VERSION, 0, nullptr, nullptr, nullptr, nullptr
};

// Unrandomised custom hash: the index is hash & mask.
unsigned int ConstantHash(Kiv_HashTable *, void *) { return 6; }
// Without the randomise flag the hash of 6 is masked directly, so in a four-bucket table every key
// falls in bucket 2. The null compare hook leaves keys to be compared as pointers.
const Kiv_HashKeyType constantKeyType = {
    KIV_HASH_KEY_TYPE_VERSION, 0, ConstantHash, nullptr, nullptr, nullptr
};

}  // namespace

// Runs 100 int keys through the hooks and counts the frees, so that every entry made by
// AllocIntEntry is seen to go back through FreeIntEntry.
TEST(HashTable, CustomKeyTypeHooks) {
    Kiv_HashTable table;
    Kiv_InitCustomHashTable(&table, KIV_CUSTOM_TYPE_KEYS, &intKeyType);
    EXPECT_EQ(table.keyTypeRec, &intKeyType);
    // The counter is a global and would keep its value if the test ran more than once in a
    // process.
    customFrees = 0;
    int isNew;
    for (int i = 0; i < 100; i++) {
        // This variable lives for one pass only, so entries stay findable only because the
        // allocation hook copies the value.
        int key = i * 1000;
        Kiv_HashEntry *h = Kiv_CreateHashEntry(&table, &key, &isNew);
        ASSERT_EQ(isNew, 1);
        Kiv_SetHashValue(h, &table);
    }
    EXPECT_EQ(table.bucketCount, 64);
    // Equal in value to the key stored for i = 42 but held at another address, so the compare hook
    // must look at the int.
    int probe = 42000;
    Kiv_HashEntry *h = Kiv_FindHashEntry(&table, &probe);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(InChain(table, RandomBucket(table, 42000), h));
    Kiv_DeleteHashEntry(h);
    EXPECT_EQ(customFrees, 1);
    EXPECT_EQ(Kiv_FindHashEntry(&table, &probe), nullptr);
    Kiv_DeleteHashTable(&table);
    // One free from the explicit deletion plus 99 from deleting the table.
    EXPECT_EQ(customFrees, 100);
}

// Shows what takes the place of null hooks: the key word itself is compared and its low 32 bits
// serve as hash. The addresses of a and b are the keys; their contents are never read.
TEST(HashTable, CustomKeyTypeDefaults) {
    Kiv_HashTable table;
    Kiv_InitCustomHashTable(&table, KIV_CUSTOM_PTR_KEYS, &plainKeyType);
    int isNew;
    int a, b;
    Kiv_HashEntry *ha = Kiv_CreateHashEntry(&table, &a, &isNew);
    EXPECT_EQ(Kiv_GetHashKey(&table, ha), &a);
    EXPECT_EQ(ha->hashValue, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&a)));
    EXPECT_EQ(Kiv_FindHashEntry(&table, &b), nullptr);
    EXPECT_TRUE(InChain(table, RandomBucket(table, static_cast<unsigned int>(ha->hashValue)), ha));
    Kiv_DeleteHashTable(&table);

    // Re-initialising with (Kiv_HashKeyType *) -1 keeps the recorded type.
    Kiv_InitCustomHashTable(&table, KIV_CUSTOM_TYPE_KEYS, &constantKeyType);
    // Done while the table is still empty, so no entry or separate bucket array is dropped by
    // initialising twice.
    Kiv_InitCustomHashTable(&table, KIV_CUSTOM_TYPE_KEYS,
            reinterpret_cast<const Kiv_HashKeyType *>(-1));
    EXPECT_EQ(table.keyTypeRec, &constantKeyType);
    Kiv_HashEntry *h1 = Kiv_CreateHashEntry(&table, &a, &isNew);
    Kiv_HashEntry *h2 = Kiv_CreateHashEntry(&table, &b, &isNew);
    // Both keys hash to 6, so this bucket holds the whole table and its order is visible directly:
    // b's entry first, linked to a's. Finding a must step past b's entry.
    EXPECT_EQ(table.bucketArray[6 & 3], h2);  // newest first in bucket 2
    EXPECT_EQ(h2->next, h1);
    EXPECT_EQ(Kiv_FindHashEntry(&table, &a), h1);
    Kiv_DeleteHashTable(&table);
}

// With no entries there is no distance to average, and the text reports 0.0. The returned string
// belongs to the caller and is released with Kiv_Free.
TEST(HashStats, EmptyTable) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    char *stats = Kiv_HashStats(&table);
    EXPECT_STREQ(stats,
            "0 entries in table, 4 buckets\n"
            "number of buckets with 0 entries: 4\n"
            "number of buckets with 1 entries: 0\n"
            "number of buckets with 2 entries: 0\n"
            "number of buckets with 3 entries: 0\n"
            "number of buckets with 4 entries: 0\n"
            "number of buckets with 5 entries: 0\n"
            "number of buckets with 6 entries: 0\n"
            "number of buckets with 7 entries: 0\n"
            "number of buckets with 8 entries: 0\n"
            "number of buckets with 9 entries: 0\n"
            "number of buckets with 10 or more entries: 0\n"
            "average search distance for entry: 0.0");
    Kiv_Free(stats);
    Kiv_DeleteHashTable(&table);
}

// The average counts the entries visited to reach each stored key: the first in a chain costs 1,
// the second 2, and so on.
TEST(HashStats, CountsChainsAndSearchDistance) {
    Kiv_HashTable table;
    Kiv_InitCustomHashTable(&table, KIV_CUSTOM_TYPE_KEYS, &constantKeyType);
    int isNew;
    // Eleven keys all in one bucket (no growth before 12).
    int keys[11];
    // The addresses of the array elements serve as keys, so the ints need no values. All eleven
    // share bucket 2, at distances 1 to 11, which add up to 66.
    for (int &k : keys) {
        Kiv_CreateHashEntry(&table, &k, &isNew);
    }
    char *stats = Kiv_HashStats(&table);
    // (11 + 1) * 11 / (2 * 11) = 6.0
    EXPECT_STREQ(stats,
            "11 entries in table, 4 buckets\n"
            "number of buckets with 0 entries: 3\n"
            "number of buckets with 1 entries: 0\n"
            "number of buckets with 2 entries: 0\n"
            "number of buckets with 3 entries: 0\n"
            "number of buckets with 4 entries: 0\n"
            "number of buckets with 5 entries: 0\n"
            "number of buckets with 6 entries: 0\n"
            "number of buckets with 7 entries: 0\n"
            "number of buckets with 8 entries: 0\n"
            "number of buckets with 9 entries: 0\n"
            "number of buckets with 10 or more entries: 1\n"
            "average search distance for entry: 6.0");
    Kiv_Free(stats);
    Kiv_DeleteHashTable(&table);

    // Buckets of 2 and 1 entries: (3*2 + 2*1) / (2*3) = 1.33...
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    // "a" and "e" share bucket 1 and "b" sits in bucket 2, so the distances are 1, 2 and 1, and 4
    // / 3 is 1.33.
    for (const char *k : {"a", "e", "b"}) {
        Kiv_CreateHashEntry(&table, k, &isNew);
    }
    stats = Kiv_HashStats(&table);
    EXPECT_NE(std::strstr(stats, "3 entries in table, 4 buckets\n"), nullptr);
    EXPECT_NE(std::strstr(stats, "with 0 entries: 2\n"), nullptr);
    EXPECT_NE(std::strstr(stats, "with 1 entries: 1\n"), nullptr);
    EXPECT_NE(std::strstr(stats, "with 2 entries: 1\n"), nullptr);
    // Matches only up to the first decimal, so further digits in the output would not matter.
    EXPECT_NE(std::strstr(stats, "average search distance for entry: 1.3"), nullptr);
    Kiv_Free(stats);
    Kiv_DeleteHashTable(&table);
}

using HashTableDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process, so a panic there leaves this process and its
// table as they were. That lets two calls in a row be tried on the same deleted table.
TEST_F(HashTableDeathTest, UseAfterDeletePanics) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    Kiv_DeleteHashTable(&table);
    EXPECT_DEATH(Kiv_FindHashEntry(&table, "x"), "called Kiv_FindHashEntry on deleted table");
    int isNew;
    EXPECT_DEATH(Kiv_CreateHashEntry(&table, "x", &isNew),
            "called Kiv_CreateHashEntry on deleted table");
    // Initialising again makes it usable.
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    Kiv_CreateHashEntry(&table, "x", &isNew);
    EXPECT_EQ(isNew, 1);
    Kiv_DeleteHashTable(&table);
}

// Deletion has to find the entry in its bucket's chain in order to unlink it; an entry that is not
// there makes it panic instead of carrying on.
TEST_F(HashTableDeathTest, MalformedChainPanics) {
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    int isNew;
    Kiv_HashEntry *h = Kiv_CreateHashEntry(&table, "a", &isNew);
    // Unlink the entry behind the table's back.
    table.bucketArray[KivHashStringKey("a", -1) & 3] = nullptr;
    EXPECT_DEATH(Kiv_DeleteHashEntry(h), "malformed bucket chain in Kiv_DeleteHashEntry");
    // Puts the chain back in this process, where the entry was never freed. Without this the table
    // could not reach the entry and it would leak.
    table.bucketArray[KivHashStringKey("a", -1) & 3] = h;
    Kiv_DeleteHashTable(&table);
}
