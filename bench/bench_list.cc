// List values against a vector of strings: appending one element at a
// time, and parsing then regenerating the string of a long list.
#include "kivInt.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Number of elements in the lists and vectors, and the items credited per pass.
constexpr int kCount = 1000000;

void BM_ListAppend(benchmark::State &state) {
    for (auto _ : state) {
        Kiv_Obj *list = Kiv_NewObj();
        // The one reference to the list, dropped at the end of the pass, so releasing the list is
        // timed too.
        Kiv_IncrRefCount(list);
        for (int i = 0; i < kCount; i++) {
            // A new value is made for each element, so the figure covers creating a million values
            // as well as growing the list.
            Kiv_ListObjAppendElement(nullptr, list, Kiv_NewStringObj("element", 7));
        }
        int len;
        Kiv_ListObjLength(nullptr, list, &len);
        benchmark::DoNotOptimize(len);
        Kiv_DecrRefCount(list);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ListAppend)->Unit(benchmark::kMillisecond);

void BM_VectorAppend(benchmark::State &state) {
    for (auto _ : state) {
        std::vector<std::string> v;
        for (int i = 0; i < kCount; i++) {
            // No reserve, so the vector also pays for its repeated growth.
            v.emplace_back("element", 7);
        }
        benchmark::DoNotOptimize(v.size());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_VectorAppend)->Unit(benchmark::kMillisecond);

std::string LongListText() {
    std::string text;
    for (int i = 0; i < kCount; i++) {
        if (i) {
            text += ' ';
        }
        // Every tenth element is the braced "{a b}", the rest run from elem1 to elem999: "{a b}
        // elem1 elem2" and so on. Single spaces between elements and none at the end are what
        // BM_VectorParseRegenerate relies on.
        text += (i % 10 == 0) ? "{a b}" : "elem" + std::to_string(i % 1000);
    }
    return text;
}

void BM_ListParseRegenerate(benchmark::State &state) {
    const std::string text = LongListText();
    for (auto _ : state) {
        Kiv_Obj *list = Kiv_NewStringObj(text.data(), static_cast<int>(text.size()));
        Kiv_IncrRefCount(list);
        int len;
        // The order of these calls matters: asking for the length makes the value parse its text
        // into a list, and only then can the text be dropped, so that the string request below has
        // to rebuild it from the elements.
        Kiv_ListObjLength(nullptr, list, &len);
        Kiv_InvalidateStringRep(list);
        int bytes;
        Kiv_GetStringFromObj(list, &bytes);
        benchmark::DoNotOptimize(bytes);
        Kiv_DecrRefCount(list);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ListParseRegenerate)->Unit(benchmark::kMillisecond);

// The same work on a vector: split at spaces (braces kept together) and
// join again with quoting of elements that hold a space.
void BM_VectorParseRegenerate(benchmark::State &state) {
    const std::string text = LongListText();
    for (auto _ : state) {
        std::vector<std::string> v;
        std::size_t i = 0;
        while (i < text.size()) {
            if (text[i] == '{') {
                // At index 0 of "{a b} elem1" the closing brace is at 4, so the element is the 3
                // characters from index 1, and close + 2 steps over the brace and the space to 6.
                // Nested braces aren't handled; LongListText produces none.
                std::size_t close = text.find('}', i);
                v.emplace_back(text, i + 1, close - i - 1);
                i = close + 2;
            } else {
                std::size_t sp = text.find(' ', i);
                // The last element has no space after it; taking the text's end instead makes i
                // pass the size and ends the loop.
                if (sp == std::string::npos) {
                    sp = text.size();
                }
                v.emplace_back(text, i, sp - i);
                i = sp + 1;
            }
        }
        std::string out;
        // The rejoined text is as long as the input, so the output never has to grow.
        out.reserve(text.size());
        for (std::size_t k = 0; k < v.size(); k++) {
            if (k) {
                out += ' ';
            }
            if (v[k].find(' ') != std::string::npos) {
                out += '{';
                out += v[k];
                out += '}';
            } else {
                out += v[k];
            }
        }
        benchmark::DoNotOptimize(out.size());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_VectorParseRegenerate)->Unit(benchmark::kMillisecond);

void BM_ListIndexConverted(benchmark::State &state) {
    const std::string text = LongListText();
    Kiv_Obj *list = Kiv_NewStringObj(text.data(), static_cast<int>(text.size()));
    Kiv_IncrRefCount(list);
    int len;
    // Forces the conversion to a list before the loop, so only indexing is timed. It also supplies
    // the length that the step below wraps on.
    Kiv_ListObjLength(nullptr, list, &len);
    int i = 0;
    for (auto _ : state) {
        Kiv_Obj *elem;
        Kiv_ListObjIndex(nullptr, list, i, &elem);
        benchmark::DoNotOptimize(elem);
        // Jumps through the list instead of walking it in order. The step shares no factor with
        // 1000000, so all indexes are visited before one repeats, and the remainder keeps i in
        // range: 997794 is followed by 5713.
        i = (i + 7919) % len;
    }
    Kiv_DecrRefCount(list);
}
BENCHMARK(BM_ListIndexConverted);

}  // namespace
