// Dictionary values against an unordered map of strings: building a
// dictionary of one million keys and looking each one up.
#include "kivInt.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Used both for the number of keys and for the item counts, so the reported rate is per key.
constexpr int kCount = 1000000;

std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    keys.reserve(kCount);
    for (int i = 0; i < kCount; i++) {
        // key0 to key999999: all distinct, so no insertion replaces an earlier entry.
        keys.push_back("key" + std::to_string(i));
    }
    return keys;
}

void BM_DictBuildAndLookup(benchmark::State &state) {
    // Built before the timed loop, so formatting the key texts isn't measured.
    const std::vector<std::string> keys = Keys();
    for (auto _ : state) {
        Kiv_Obj *dict = Kiv_NewDictObj();
        Kiv_IncrRefCount(dict);
        // Keeps the very key values that were inserted, so the lookups below can profit from
        // whatever those values have cached. BM_DictLookupFreshKeys measures the opposite case.
        std::vector<Kiv_Obj *> keyObjs;
        keyObjs.reserve(kCount);
        for (const std::string &k : keys) {
            Kiv_Obj *keyObj = Kiv_NewStringObj(k.data(), static_cast<int>(k.size()));
            // This reference keeps the key usable after the insertion, whatever the dictionary
            // does with it; the loop after the lookups drops it.
            Kiv_IncrRefCount(keyObj);
            keyObjs.push_back(keyObj);
            Kiv_DictObjPut(nullptr, dict, keyObj, Kiv_NewStringObj("value", 5));
        }
        long found = 0;
        for (Kiv_Obj *keyObj : keyObjs) {
            Kiv_Obj *value;
            Kiv_DictObjGet(nullptr, dict, keyObj, &value);
            // Counts the keys that yield a value, 1000000 when all are present, and gives the
            // lookups a visible result.
            found += value != nullptr;
        }
        benchmark::DoNotOptimize(found);
        // Releasing the keys and the dictionary happens inside the timed loop, so teardown is part
        // of the figure.
        for (Kiv_Obj *keyObj : keyObjs) {
            Kiv_DecrRefCount(keyObj);
        }
        Kiv_DecrRefCount(dict);
    }
    // One item is one key both inserted and looked up, not two operations.
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_DictBuildAndLookup)->Unit(benchmark::kMillisecond);

// Lookups with fresh key values (no cached hash or pointer identity), as a
// script's dict get sees them.
void BM_DictLookupFreshKeys(benchmark::State &state) {
    const std::vector<std::string> keys = Keys();
    Kiv_Obj *dict = Kiv_NewDictObj();
    Kiv_IncrRefCount(dict);
    for (const std::string &k : keys) {
        // The key pointer isn't kept, so the lookups below have to make key values of their own.
        Kiv_DictObjPut(nullptr, dict, Kiv_NewStringObj(k.data(), static_cast<int>(k.size())),
                Kiv_NewStringObj("value", 5));
    }
    for (auto _ : state) {
        long found = 0;
        for (const std::string &k : keys) {
            // Creating and releasing the key is timed along with the lookup, since a new value per
            // lookup is the case being measured.
            Kiv_Obj *keyObj = Kiv_NewStringObj(k.data(), static_cast<int>(k.size()));
            Kiv_IncrRefCount(keyObj);
            Kiv_Obj *value;
            Kiv_DictObjGet(nullptr, dict, keyObj, &value);
            found += value != nullptr;
            Kiv_DecrRefCount(keyObj);
        }
        benchmark::DoNotOptimize(found);
    }
    Kiv_DecrRefCount(dict);
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_DictLookupFreshKeys)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapBuildAndLookup(benchmark::State &state) {
    const std::vector<std::string> keys = Keys();
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> map;
        for (const std::string &k : keys) {
            // Copies the key and builds a string for the value. The map is local to the pass, so
            // its destruction is timed as the dictionary's is.
            map[k] = "value";
        }
        long found = 0;
        for (const std::string &k : keys) {
            found += map.find(k) != map.end();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_UnorderedMapBuildAndLookup)->Unit(benchmark::kMillisecond);

}  // namespace
