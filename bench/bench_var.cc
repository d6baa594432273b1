// Cost of variable access from C through the public interface: one
// million writes and increments of a namespace variable and of an array
// element.  Writes use Kiv_ObjSetVar2 with name values that keep their
// cached split; increments dispatch the incr command with Kiv_EvalObjv.
#include "kiv.h"

#include <benchmark/benchmark.h>

namespace {

// Operations in one benchmark iteration. The loops and the ns/op counters must both use it, or the
// reported cost is wrong.
constexpr int kCount = 1000000;

// Owns a fresh interpreter and the command words. words[1] is the same object as name and takes no
// reference of its own, so name's single reference covers both and the destructor releases it
// once.
struct Setup {
    Kiv_Interp *interp;
    Kiv_Obj *name;
    Kiv_Obj *words[2];
    Setup(const char *varName) {
        interp = Kiv_CreateInterp();
        Kiv_Eval(interp, "namespace eval ns {variable v 0; variable arr; set arr(k) 0}");
        name = Kiv_NewStringObj(varName, -1);
        Kiv_IncrRefCount(name);
        words[0] = Kiv_NewStringObj("incr", -1);
        words[1] = name;
        Kiv_IncrRefCount(words[0]);
    }
    ~Setup() {
        // The words are released while the interpreter still exists.
        Kiv_DecrRefCount(words[0]);
        Kiv_DecrRefCount(name);
        Kiv_DeleteInterp(interp);
    }
};

// The extra reference on value lets the same object be stored a million times and released after
// the loop.
void RunSet(benchmark::State &state, const char *varName) {
    Setup s(varName);
    Kiv_Obj *value = Kiv_NewIntObj(1);
    Kiv_IncrRefCount(value);
    for (auto _ : state) {
        for (int i = 0; i < kCount; i++) {
            benchmark::DoNotOptimize(Kiv_ObjSetVar2(s.interp, s.name, nullptr, value, 0));
        }
    }
    Kiv_DecrRefCount(value);
    // The count is multiplied by the iterations, divided by the measured time, then inverted into
    // seconds per operation: 1000000 writes in 50 ms show as 50n.
    state.counters["ns/op"] = benchmark::Counter(static_cast<double>(kCount),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Setup stays outside the timed loop, so the variable keeps growing from one iteration to the
// next.
void RunIncr(benchmark::State &state, const char *varName) {
    Setup s(varName);
    for (auto _ : state) {
        for (int i = 0; i < kCount; i++) {
            if (Kiv_EvalObjv(s.interp, 2, s.words, 0) != KIV_OK) {
                // The message is read from the interpreter before the return destroys s and
                // deletes it.
                state.SkipWithError(Kiv_GetString(Kiv_GetObjResult(s.interp)));
                return;
            }
        }
    }
    state.counters["ns/op"] = benchmark::Counter(static_cast<double>(kCount),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Names are fully qualified because Setup creates the variables inside ns while these calls run
// outside it.
void BM_SetNamespaceVar(benchmark::State &state) { RunSet(state, "::ns::v"); }
void BM_SetArrayElement(benchmark::State &state) { RunSet(state, "::ns::arr(k)"); }
void BM_IncrNamespaceVar(benchmark::State &state) { RunIncr(state, "::ns::v"); }
void BM_IncrArrayElement(benchmark::State &state) { RunIncr(state, "::ns::arr(k)"); }

// Reads of a simple global name, the path of "$name" in scripts.
void BM_GetGlobalVar(benchmark::State &state) {
    Setup s("g");
    Kiv_Obj *value = Kiv_NewIntObj(1);
    // Setup's script does not create g, so it must be written before the timed reads.
    Kiv_ObjSetVar2(s.interp, s.name, nullptr, value, 0);
    for (auto _ : state) {
        for (int i = 0; i < kCount; i++) {
            benchmark::DoNotOptimize(Kiv_ObjGetVar2(s.interp, s.name, nullptr, 0));
        }
    }
    state.counters["ns/op"] = benchmark::Counter(static_cast<double>(kCount),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_SetNamespaceVar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetArrayElement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncrNamespaceVar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncrArrayElement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetGlobalVar)->Unit(benchmark::kMillisecond);
