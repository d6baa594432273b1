// Cost of procedure calls, driven from C: one million calls of a
// two-argument procedure through Kiv_EvalObjv, and a 10000-deep recursive
// procedure chain.  A counting allocator (the process's malloc family,
// interposed here; Kiv_Alloc is malloc-based) reports heap allocations per
// call ("allocs/call"): frames, slot arrays and the body's evaluation state
// live on the evaluation stack, so a call whose body creates no new values
// allocates nothing.
#include "kivInt.h"

#include <benchmark/benchmark.h>

#include "allocCount.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

constexpr int kCalls = 1000000;

// One million calls of "p x y" where p is defined with the given body.
void RunTwoArgCalls(benchmark::State &state, const char *body) {
    Kiv_Interp *interp = Kiv_CreateInterp();
    std::string def = std::string("proc p {a b} {") + body + "}";
    Kiv_Eval(interp, def.c_str());
    Kiv_Obj *words[3] = {Kiv_NewStringObj("p", -1), Kiv_NewStringObj("x", -1),
            Kiv_NewStringObj("y", -1)};
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    Kiv_EvalObjv(interp, 3, words, 0);   // resolves the command, fills the caches
    unsigned long allocs = 0;
    for (auto _ : state) {
        unsigned long before = KivBenchHeapAllocs();
        for (int i = 0; i < kCalls; i++) {
            int code = Kiv_EvalObjv(interp, 3, words, 0);
            benchmark::DoNotOptimize(code);
        }
        allocs += KivBenchHeapAllocs() - before;
    }
    double calls = static_cast<double>(state.iterations()) * kCalls;
    state.counters["ns/call"] = benchmark::Counter(calls,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/call"] = static_cast<double>(allocs) / calls;
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
    Kiv_DeleteInterp(interp);
}

// The body reads a formal: no new value.
void BM_MillionCallsReadArg(benchmark::State &state) {
    RunTwoArgCalls(state, "set b");
}
BENCHMARK(BM_MillionCallsReadArg)->Unit(benchmark::kMillisecond);

// The body builds a list of both formals (one new value per call).
void BM_MillionCallsListArgs(benchmark::State &state) {
    RunTwoArgCalls(state, "list $a $b");
}
BENCHMARK(BM_MillionCallsListArgs)->Unit(benchmark::kMillisecond);

// An empty body: the cost of the call itself.
void BM_MillionCallsEmptyBody(benchmark::State &state) {
    RunTwoArgCalls(state, "");
}
BENCHMARK(BM_MillionCallsEmptyBody)->Unit(benchmark::kMillisecond);

// "next n cmd": the words "cmd n-1" while n > 0, else "list done"; the
// body "{*}[next $n p]" recurses without a conditional command.
int NextCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const objv[]) {
    long n;
    if (Kiv_GetLongFromObj(interp, objv[1], &n) != KIV_OK) {
        return KIV_ERROR;
    }
    Kiv_Obj *words[2];
    if (n > 0) {
        words[0] = objv[2];
        words[1] = Kiv_NewLongObj(n - 1);
    } else {
        words[0] = Kiv_NewStringObj("list", -1);
        words[1] = Kiv_NewStringObj("done", -1);
    }
    Kiv_SetObjResult(interp, Kiv_NewListObj(2, words));
    return KIV_OK;
}

void BM_RecursiveChain10000(benchmark::State &state) {
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_CreateObjCommand(interp, "next", NextCmd, nullptr, nullptr);
    Kiv_SetRecursionLimit(interp, 20000);
    Kiv_Eval(interp, "proc p {n} {{*}[next $n p]}");
    Kiv_Obj *words[2] = {Kiv_NewStringObj("p", -1), Kiv_NewIntObj(10000)};
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    Kiv_EvalObjv(interp, 2, words, 0);   // grows the evaluation stack once
    for (auto _ : state) {
        int code = Kiv_EvalObjv(interp, 2, words, 0);
        benchmark::DoNotOptimize(code);
    }
    state.counters["ns/level"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * 10001,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
    Kiv_DeleteInterp(interp);
}
BENCHMARK(BM_RecursiveChain10000)->Unit(benchmark::kMillisecond);

// The same depth through a tail call: constant depth, one frame at a time.
void BM_TailcallChain10000(benchmark::State &state) {
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_CreateObjCommand(interp, "next", NextCmd, nullptr, nullptr);
    Kiv_Eval(interp, "proc p {n} {tailcall {*}[next $n p]}");
    Kiv_Obj *words[2] = {Kiv_NewStringObj("p", -1), Kiv_NewIntObj(10000)};
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    Kiv_EvalObjv(interp, 2, words, 0);
    for (auto _ : state) {
        int code = Kiv_EvalObjv(interp, 2, words, 0);
        benchmark::DoNotOptimize(code);
    }
    state.counters["ns/level"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * 10001,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
    Kiv_DeleteInterp(interp);
}
BENCHMARK(BM_TailcallChain10000)->Unit(benchmark::kMillisecond);

}  // namespace
