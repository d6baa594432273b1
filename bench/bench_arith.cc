// Numeric operations as the engine calls them: 64-bit integers updated in
// place and into new values, doubles, comparisons, increments, big-integer
// products and text ordering, each reporting heap allocations per
// operation; a plain C++ checked addition for reference.
#include "kivExecArith.h"
#include "allocCount.h"

#include <benchmark/benchmark.h>

namespace {

// Reports heap allocations per iteration since `before`.
void ReportAllocs(benchmark::State &state, unsigned long before) {
    // The count covers the whole process, so `before` has to be read after the operands are built
    // and right before the loop. Dividing as doubles keeps rare allocations visible: 5 allocations
    // over 1000 iterations report 0.005 instead of 0.
    state.counters["allocs/op"] = benchmark::Counter(
            static_cast<double>(KivBenchHeapAllocs() - before) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

// Takes one reference and hands the same pointer back, so calls can be nested: Held(Held(x))
// leaves two references, which makes the value shared. Each Held has to be matched by one
// Kiv_DecrRefCount.
Kiv_Obj *Held(Kiv_Obj *objPtr) {
    Kiv_IncrRefCount(objPtr);
    return objPtr;
}

// An unshared integer operand: the result is written into it.
void BM_AddIntInPlace(benchmark::State &state) {
    // Initialization comes before the values are created and before the counter is read, so its
    // allocations stay out of the result.
    KivEnsureInitialized();
    Kiv_Obj *left = Held(Kiv_NewWideIntObj(0));
    Kiv_Obj *right = Held(Kiv_NewWideIntObj(3));
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        // The left operand accumulates: 0, 3, 6 and so on. It would take about 3e18 passes to
        // leave the 64-bit range, so the integer path is measured throughout. No new value is
        // returned here, hence no release in the loop.
        benchmark::DoNotOptimize(KivExecArith(nullptr, INST_ADD, left, right));
    }
    ReportAllocs(state, before);
    Kiv_DecrRefCount(left);
    Kiv_DecrRefCount(right);
}
BENCHMARK(BM_AddIntInPlace);

// A shared left operand: every result is a new value (from the cell cache).
void BM_AddIntShared(benchmark::State &state) {
    KivEnsureInitialized();
    // The second reference is what makes the operand shared: it stays 40, and each pass computes
    // 42 afresh.
    Kiv_Obj *left = Held(Held(Kiv_NewWideIntObj(40)));
    Kiv_Obj *right = Held(Kiv_NewWideIntObj(2));
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        Kiv_Obj *result = KivExecArith(nullptr, INST_ADD, left, right);
        // Taking and dropping a reference releases the result within the pass, so results don't
        // pile up and the next pass can reuse the cell.
        Kiv_IncrRefCount(result);
        Kiv_DecrRefCount(result);
    }
    ReportAllocs(state, before);
    // Two releases, one for each nested Held above.
    Kiv_DecrRefCount(left);
    Kiv_DecrRefCount(left);
    Kiv_DecrRefCount(right);
}
BENCHMARK(BM_AddIntShared);

void BM_MultDoubleInPlace(benchmark::State &state) {
    KivEnsureInitialized();
    Kiv_Obj *left = Held(Kiv_NewDoubleObj(1.0));
    // A factor barely above 1 keeps the growing product finite: ten million passes bring it to
    // about 2.718, and overflow to infinity would need some seven billion.
    Kiv_Obj *right = Held(Kiv_NewDoubleObj(1.0000001));
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(KivExecArith(nullptr, INST_MULT, left, right));
    }
    ReportAllocs(state, before);
    Kiv_DecrRefCount(left);
    Kiv_DecrRefCount(right);
}
BENCHMARK(BM_MultDoubleInPlace);

void BM_LessThanInt(benchmark::State &state) {
    KivEnsureInitialized();
    Kiv_Obj *left = Held(Kiv_NewWideIntObj(5));
    Kiv_Obj *right = Held(Kiv_NewWideIntObj(7));
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        int truth;
        // Neither operand changes, so each pass repeats the same 5 < 7 test and `truth` is its
        // only output.
        KivExecCompare(nullptr, INST_LT, left, right, &truth);
        benchmark::DoNotOptimize(truth);
    }
    ReportAllocs(state, before);
    Kiv_DecrRefCount(left);
    Kiv_DecrRefCount(right);
}
BENCHMARK(BM_LessThanInt);

void BM_LessThanIntDouble(benchmark::State &state) {
    KivEnsureInitialized();
    Kiv_Obj *left = Held(Kiv_NewWideIntObj(5));
    // The operands differ in type, so the comparison has to reconcile an integer with a double,
    // unlike BM_LessThanInt.
    Kiv_Obj *right = Held(Kiv_NewDoubleObj(7.5));
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        int truth;
        KivExecCompare(nullptr, INST_LT, left, right, &truth);
        benchmark::DoNotOptimize(truth);
    }
    ReportAllocs(state, before);
    Kiv_DecrRefCount(left);
    Kiv_DecrRefCount(right);
}
BENCHMARK(BM_LessThanIntDouble);

void BM_IncrObj(benchmark::State &state) {
    KivEnsureInitialized();
    // Held once only: a second reference would make the value shared and measure a different case.
    Kiv_Obj *value = Held(Kiv_NewWideIntObj(0));
    Kiv_Obj *incr = Held(Kiv_NewWideIntObj(1));
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(KivIncrObj(nullptr, value, incr));
    }
    ReportAllocs(state, before);
    Kiv_DecrRefCount(value);
    Kiv_DecrRefCount(incr);
}
BENCHMARK(BM_IncrObj);

// 2^64 * 3: arbitrary precision, a new big integer each time.
void BM_MultBig(benchmark::State &state) {
    KivEnsureInitialized();
    // The text is one more than the largest unsigned 64-bit integer, so it can't be held as a wide
    // integer. The double Held keeps the operand shared, so the product, 55340232221128654848,
    // can't replace it and each pass multiplies the same numbers.
    Kiv_Obj *left = Held(Held(Kiv_NewStringObj("18446744073709551616", -1)));
    Kiv_Obj *right = Held(Kiv_NewWideIntObj(3));
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        Kiv_Obj *result = KivExecArith(nullptr, INST_MULT, left, right);
        Kiv_IncrRefCount(result);
        Kiv_DecrRefCount(result);
    }
    ReportAllocs(state, before);
    Kiv_DecrRefCount(left);
    Kiv_DecrRefCount(left);
    Kiv_DecrRefCount(right);
}
BENCHMARK(BM_MultBig);

// Two 40-byte texts differing in the last character.
void BM_StringLessThan(benchmark::State &state) {
    KivEnsureInitialized();
    // Neither text reads as a number, so the operands are ordered as text; 39 equal characters
    // precede the deciding 'd' and 'e'.
    Kiv_Obj *left = Held(Kiv_NewStringObj("abcdefghijklmnopqrstuvwxyz0123456789abcd", -1));
    Kiv_Obj *right = Held(Kiv_NewStringObj("abcdefghijklmnopqrstuvwxyz0123456789abce", -1));
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        int truth;
        KivExecCompare(nullptr, INST_LT, left, right, &truth);
        benchmark::DoNotOptimize(truth);
    }
    ReportAllocs(state, before);
    Kiv_DecrRefCount(left);
    Kiv_DecrRefCount(right);
}
BENCHMARK(BM_StringLessThan);

// Reference: a checked 64-bit addition in C++.
void BM_CxxCheckedAdd(benchmark::State &state) {
    int64_t x = 0;
    int64_t y = 3;
    for (auto _ : state) {
        // Makes the compiler treat y as possibly changed, so it can't fold the additions into a
        // precomputed result.
        benchmark::DoNotOptimize(y);
        // The builtin stores the wrapped sum and returns true on overflow; restarting from 0 keeps
        // x in range however long the loop runs.
        if (__builtin_add_overflow(x, y, &x)) {
            x = 0;
        }
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CxxCheckedAdd);

}  // namespace
