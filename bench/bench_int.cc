// Integer parsing: the number grammar on raw text, the full conversion of
// fresh string values (creation, parse, cached internal form, release), and
// the repeated use of one value, with std::from_chars on the same texts for
// reference.
#include "kivInt.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

// Indexed by the benchmark argument.
const char *const kTexts[] = {
    "7",
    "12345",
    "-987654321",
    "9223372036854775807",
};

const char *TextArg(benchmark::State &state) {
    const char *text = kTexts[state.range(0)];
    state.SetLabel(text);
    return text;
}

void TextArgs(benchmark::internal::Benchmark *b) {
    for (int i = 0; i < static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0])); i++) {
        b->Arg(i);
    }
}

// The recogniser and accumulation alone: no value is created or filled.
void BM_ParseNumberText(benchmark::State &state) {
    KivEnsureInitialized();
    const char *text = TextArg(state);
    const int length = static_cast<int>(std::strlen(text));
    for (auto _ : state) {
        int code = KivParseNumber(nullptr, nullptr, nullptr, text, length, nullptr,
                KIV_PARSE_INTEGER_ONLY);
        benchmark::DoNotOptimize(code);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseNumberText)->Apply(TextArgs);

// Parse into a value that keeps the integer as its internal form.
void BM_ParseNumberIntoValue(benchmark::State &state) {
    KivEnsureInitialized();
    const char *text = TextArg(state);
    const int length = static_cast<int>(std::strlen(text));
    Kiv_Obj *objPtr = Kiv_NewObj();
    Kiv_IncrRefCount(objPtr);
    for (auto _ : state) {
        int code = KivParseNumber(nullptr, objPtr, nullptr, text, length, nullptr,
                KIV_PARSE_INTEGER_ONLY);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(objPtr->intRep.wideValue);
    }
    Kiv_DecrRefCount(objPtr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseNumberIntoValue)->Apply(TextArgs);

// What a command pays for an integer argument it sees once: a fresh string
// value, its conversion, and its release.
void BM_GetWideIntFreshValue(benchmark::State &state) {
    KivEnsureInitialized();
    const char *text = TextArg(state);
    const int length = static_cast<int>(std::strlen(text));
    for (auto _ : state) {
        Kiv_Obj *objPtr = Kiv_NewStringObj(text, length);
        Kiv_IncrRefCount(objPtr);
        Kiv_WideInt value = 0;
        int code = Kiv_GetWideIntFromObj(nullptr, objPtr, &value);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(value);
        Kiv_DecrRefCount(objPtr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetWideIntFreshValue)->Apply(TextArgs);

// The cached case: the second and later reads of the same value.
void BM_GetWideIntCached(benchmark::State &state) {
    KivEnsureInitialized();
    const char *text = TextArg(state);
    Kiv_Obj *objPtr = Kiv_NewStringObj(text, -1);
    Kiv_IncrRefCount(objPtr);
    for (auto _ : state) {
        Kiv_WideInt value = 0;
        int code = Kiv_GetWideIntFromObj(nullptr, objPtr, &value);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(value);
    }
    Kiv_DecrRefCount(objPtr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetWideIntCached)->Apply(TextArgs);

// Reference: the C++ library's integer parser on the same bytes.
void BM_FromChars(benchmark::State &state) {
    const char *text = TextArg(state);
    const size_t length = std::strlen(text);
    for (auto _ : state) {
        int64_t value = 0;
        auto result = std::from_chars(text, text + length, value);
        benchmark::DoNotOptimize(result.ptr);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromChars)->Apply(TextArgs);

// Cell recycling on its own: create and release an integer value.
void BM_NewAndFreeIntValue(benchmark::State &state) {
    KivEnsureInitialized();
    for (auto _ : state) {
        Kiv_Obj *objPtr = Kiv_NewWideIntObj(42);
        Kiv_IncrRefCount(objPtr);
        benchmark::DoNotOptimize(objPtr);
        Kiv_DecrRefCount(objPtr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewAndFreeIntValue);

}  // namespace
