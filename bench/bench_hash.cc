// String-key hash table throughput: insertion and lookup in a Kiv table,
// side by side with std::unordered_map<std::string, void *> on the same
// keys.
#include "kivInt.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Identifier-like keys of varying length, as command and variable tables
// hold them.
const std::vector<std::string> &Keys(std::size_t n) {
    // Keys are built once per size and then reused, so the Kiv and std benchmarks of one size run
    // on identical texts. Adding another size leaves earlier returned references valid, because
    // unordered_map doesn't move its elements when it rehashes.
    static std::unordered_map<std::size_t, std::vector<std::string>> cache;
    auto &keys = cache[n];
    if (keys.empty()) {
        keys.reserve(n);
        // A fixed seed gives the same keys in each run. It has to be nonzero: the shift and xor
        // steps below would turn 0 into 0 forever.
        std::uint64_t x = 88172645463325252ull;
        for (std::size_t i = 0; i < n; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::string key = "var";
            // Between 0 and 12 extra letters, which varies the key length.
            std::size_t extra = x % 13;
            for (std::size_t j = 0; j < extra; j++) {
                // Each letter comes from x shifted four bits further; the largest shift is 44,
                // within the 64 bits.
                key.push_back(static_cast<char>('a' + (x >> (j * 4)) % 26));
            }
            // The index makes the keys distinct whatever the letters are, since the digits at the
            // end spell i alone. With no extra letters, index 7 gives "var7".
            key += std::to_string(i);
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

void BM_KivHashInsert(benchmark::State &state) {
    const auto &keys = Keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Kiv_HashTable table;
        Kiv_InitHashTable(&table, KIV_STRING_KEYS);
        int isNew;
        for (const std::string &k : keys) {
            Kiv_HashEntry *h = Kiv_CreateHashEntry(&table, k.c_str(), &isNew);
            // Stores the table's own address, as the std version does with its map, so neither
            // side spends time or memory on creating values.
            Kiv_SetHashValue(h, &table);
        }
        benchmark::DoNotOptimize(table.entryCount);
        // Inside the timed loop, like the destruction of the std map, so both insert benchmarks
        // include teardown.
        Kiv_DeleteHashTable(&table);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMapInsert(benchmark::State &state) {
    const auto &keys = Keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::unordered_map<std::string, void *> map;
        for (const std::string &k : keys) {
            // emplace leaves an existing entry alone, but the keys are distinct, so each call
            // inserts.
            map.emplace(k, &map);
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_KivHashLookup(benchmark::State &state) {
    const auto &keys = Keys(static_cast<std::size_t>(state.range(0)));
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    int isNew;
    for (const std::string &k : keys) {
        // The table is filled before the timed loop, so only the searches are measured.
        Kiv_SetHashValue(Kiv_CreateHashEntry(&table, k.c_str(), &isNew), &table);
    }
    for (auto _ : state) {
        for (const std::string &k : keys) {
            // The table receives a bare character pointer, whereas the std map's find gets a
            // string that knows its length.
            benchmark::DoNotOptimize(Kiv_FindHashEntry(&table, k.c_str()));
        }
    }
    // Deleted after the loop, so teardown doesn't count here.
    Kiv_DeleteHashTable(&table);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMapLookup(benchmark::State &state) {
    const auto &keys = Keys(static_cast<std::size_t>(state.range(0)));
    std::unordered_map<std::string, void *> map;
    for (const std::string &k : keys) {
        map.emplace(k, &map);
    }
    for (auto _ : state) {
        for (const std::string &k : keys) {
            benchmark::DoNotOptimize(map.find(k));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Lookups of keys that are absent: the chain walk compares hashes only.
void BM_KivHashMiss(benchmark::State &state) {
    const auto &keys = Keys(static_cast<std::size_t>(state.range(0)));
    Kiv_HashTable table;
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    int isNew;
    for (const std::string &k : keys) {
        // The values are left unset, because the probes look only for keys that are absent.
        Kiv_CreateHashEntry(&table, k.c_str(), &isNew);
    }
    std::vector<std::string> probes;
    for (const std::string &k : keys) {
        // Keys end in a digit and probes in an underscore ("var7" becomes "var7_"), so no probe
        // can match. They are built up front to keep the string concatenation out of the timing.
        probes.push_back(k + "_");
    }
    for (auto _ : state) {
        for (const std::string &k : probes) {
            benchmark::DoNotOptimize(Kiv_FindHashEntry(&table, k.c_str()));
        }
    }
    Kiv_DeleteHashTable(&table);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMapMiss(benchmark::State &state) {
    const auto &keys = Keys(static_cast<std::size_t>(state.range(0)));
    std::unordered_map<std::string, void *> map;
    for (const std::string &k : keys) {
        map.emplace(k, &map);
    }
    std::vector<std::string> probes;
    for (const std::string &k : keys) {
        probes.push_back(k + "_");
    }
    for (auto _ : state) {
        for (const std::string &k : probes) {
            benchmark::DoNotOptimize(map.find(k));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_KivHashInsert)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapInsert)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_KivHashLookup)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapLookup)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_KivHashMiss)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapMiss)->Arg(1000)->Arg(100000);
