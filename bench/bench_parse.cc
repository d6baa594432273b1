// Parser throughput: a generated script of about 1 MB, parsed command by
// command as the evaluator and the compiler walk a script.

#include "kivInt.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A script mixing the constructs real code is made of: plain commands,
// procedure bodies in braces, quoted strings with variable and command
// substitutions, array elements, comments and backslash sequences.
const std::string &Script() {
    static const std::string script = [] {
        std::string s;
        int i = 0;
        while (s.size() < (1u << 20)) {
            std::string n = std::to_string(i++);
            s += "# comment number " + n + " with {braces} and \"quotes\"\n";
            s += "set var" + n + " [expr {$x * " + n + " + 1}]\n";
            s += "proc helper" + n + " {a {b 2}} {\n"
                 "    if {$a > $b} {\n"
                 "        return [list $a $b]\n"
                 "    }\n"
                 "    set result \"value: $a, [format %d $b]\\n\"\n"
                 "    return $result\n"
                 "}\n";
            s += "puts stdout \"line " + n + ": $arr(key" + n + ") ${name} \\t done\"; incr count\n";
            s += "lappend items {*}$more alpha beta gamma delta epsilon\n";
        }
        return s;
    }();
    return script;
}

void BM_ParseScript(benchmark::State &state) {
    const std::string &script = Script();
    const char *end = script.data() + script.size();
    long long commands = 0;
    for (auto _ : state) {
        const char *p = script.data();
        Kiv_Parse parse;
        while (p < end) {
            if (Kiv_ParseCommand(nullptr, p, static_cast<int>(end - p), 0, &parse) != KIV_OK) {
                state.SkipWithError("parse error in generated script");
                return;
            }
            benchmark::DoNotOptimize(parse.tokens);
            p = parse.commandStart + parse.commandSize;
            Kiv_FreeParse(&parse);
            commands++;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
            * static_cast<int64_t>(script.size()));
    state.counters["commands"] = benchmark::Counter(static_cast<double>(commands),
            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseScript)->Unit(benchmark::kMillisecond);

// The completeness test the interactive shell runs on its buffer.
void BM_CommandComplete(benchmark::State &state) {
    const std::string &script = Script();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kiv_CommandComplete(script.c_str()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
            * static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_CommandComplete)->Unit(benchmark::kMillisecond);

}  // namespace
