// Cost of command dispatch: direct evaluation of a script of one million
// trivial commands registered from C, and Kiv_EvalObjv on a registered
// no-op command.  A counting allocator (the process's malloc family,
// interposed here; Kiv_Alloc is malloc-based) reports heap allocations per
// dispatch in the counters "allocs/cmd" and "allocs/call": in the steady
// state the engine itself allocates nothing, since callbacks come from the
// value-cell cache and word arrays from the evaluation stack.
#include "kivInt.h"

#include <benchmark/benchmark.h>

#include "allocCount.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

int NoopCmd(Kiv_ClientData, Kiv_Interp *, int, Kiv_Obj *const[]) {
    return KIV_OK;
}

const std::string &MillionCommands() {
    static std::string script;
    if (script.empty()) {
        script.reserve(6u * 1000000u);
        for (int i = 0; i < 1000000; i++) {
            script += (i % 2) ? "noop;" : "noop\n";
        }
    }
    return script;
}

void BM_DirectEvalMillionCommands(benchmark::State &state) {
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_CreateObjCommand(interp, "noop", NoopCmd, nullptr, nullptr);
    const std::string &script = MillionCommands();
    Kiv_Eval(interp, script.c_str());   // warm the caches
    unsigned long allocs = 0;
    for (auto _ : state) {
        unsigned long before = KivBenchHeapAllocs();
        int code = Kiv_EvalEx(interp, script.data(), static_cast<int>(script.size()), 0);
        allocs += KivBenchHeapAllocs() - before;
        benchmark::DoNotOptimize(code);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
    state.counters["ns/cmd"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * 1e6,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/cmd"] = static_cast<double>(allocs)
            / (static_cast<double>(state.iterations()) * 1e6);
    Kiv_DeleteInterp(interp);
}
BENCHMARK(BM_DirectEvalMillionCommands)->Unit(benchmark::kMillisecond);

void BM_EvalObjvNoop(benchmark::State &state) {
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_CreateObjCommand(interp, "noop", NoopCmd, nullptr, nullptr);
    Kiv_Obj *word = Kiv_NewStringObj("noop", -1);
    Kiv_IncrRefCount(word);
    Kiv_EvalObjv(interp, 1, &word, 0);  // resolves and caches the command
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        int code = Kiv_EvalObjv(interp, 1, &word, 0);
        benchmark::DoNotOptimize(code);
    }
    unsigned long allocs = KivBenchHeapAllocs() - before;
    state.counters["allocs/call"] = static_cast<double>(allocs)
            / static_cast<double>(state.iterations());
    Kiv_DecrRefCount(word);
    Kiv_DeleteInterp(interp);
}
BENCHMARK(BM_EvalObjvNoop);

// The non-recursive path of a command that evaluates one more command
// (what every script-running command does).
int EvalOneNR(Kiv_ClientData clientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    return Kiv_NREvalObjv(interp, 1, static_cast<Kiv_Obj **>(clientData), 0);
}
int EvalOneCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, EvalOneNR, clientData, objc, objv);
}

void BM_EvalObjvNested(benchmark::State &state) {
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_Obj *inner = Kiv_NewStringObj("noop", -1);
    Kiv_IncrRefCount(inner);
    Kiv_CreateObjCommand(interp, "noop", NoopCmd, nullptr, nullptr);
    Kiv_NRCreateCommand(interp, "outer", EvalOneCmd, EvalOneNR, &inner, nullptr);
    Kiv_Obj *word = Kiv_NewStringObj("outer", -1);
    Kiv_IncrRefCount(word);
    Kiv_EvalObjv(interp, 1, &word, 0);
    unsigned long before = KivBenchHeapAllocs();
    for (auto _ : state) {
        int code = Kiv_EvalObjv(interp, 1, &word, 0);
        benchmark::DoNotOptimize(code);
    }
    unsigned long allocs = KivBenchHeapAllocs() - before;
    state.counters["allocs/call"] = static_cast<double>(allocs)
            / static_cast<double>(state.iterations());
    Kiv_DecrRefCount(word);
    Kiv_DecrRefCount(inner);
    Kiv_DeleteInterp(interp);
}
BENCHMARK(BM_EvalObjvNested);

}  // namespace
