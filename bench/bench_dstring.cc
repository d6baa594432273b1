// Dynamic string appends: short pieces, one large text, and list elements,
// with std::string appends of the same pieces for reference.
#include "kivInt.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The argument is the number of appends per pass; at 1000000 the string reaches 8000000 bytes.
void BM_DStringAppendShort(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Kiv_DString ds;
        // Each pass starts from an empty string, so the cost of growing the buffer is measured
        // again every time, as is freeing it.
        Kiv_DStringInit(&ds);
        for (int i = 0; i < n; i++) {
            Kiv_DStringAppend(&ds, "piece-12", 8);
        }
        // Has to come before the free, while the text is still there to be observed.
        benchmark::DoNotOptimize(ds.text);
        Kiv_DStringFree(&ds);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * 8);
}

void BM_StdStringAppendShort(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Constructed and destroyed within the pass, to match the init and free of the Kiv
        // version.
        std::string s;
        for (int i = 0; i < n; i++) {
            s.append("piece-12", 8);
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * 8);
}

void BM_DStringAppendElement(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    // A plain word next to elements that are empty or hold characters with a meaning in list
    // syntax, so both simple and quoted appends occur. The modulus in the loop has to equal the
    // number of entries here.
    const char *elements[] = {"plain", "with space", "", "#hash", "a\"quote", "{brace"};
    for (auto _ : state) {
        Kiv_DString ds;
        Kiv_DStringInit(&ds);
        for (int i = 0; i < n; i++) {
            Kiv_DStringAppendElement(&ds, elements[i % 6]);
        }
        benchmark::DoNotOptimize(ds.text);
        Kiv_DStringFree(&ds);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Time per append must not grow with the length of the string.
void BM_DStringAppendPerByte(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Kiv_DString ds;
        Kiv_DStringInit(&ds);
        for (int i = 0; i < n; i++) {
            // One byte per call makes the fixed cost of a call and the buffer growth dominate over
            // copying.
            Kiv_DStringAppend(&ds, "x", 1);
        }
        benchmark::DoNotOptimize(ds.text);
        Kiv_DStringFree(&ds);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_DStringAppendShort)->Arg(16)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_StdStringAppendShort)->Arg(16)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_DStringAppendElement)->Arg(1000)->Arg(100000);
// The sizes rise a hundredfold each step: with constant cost per append, items per second stays
// level across the three.
BENCHMARK(BM_DStringAppendPerByte)->Arg(1000)->Arg(100000)->Arg(10000000);
