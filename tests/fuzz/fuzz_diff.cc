// Differential fuzz entry point: evaluates each input directly from its
// text (KIV_EVAL_DIRECT) in one fresh interpreter and compiled (plain
// Kiv_EvalObjEx) in another, twice on each side so the second compiled run
// reuses the bytecode cached in the script value, and aborts with a
// printout when the completion codes, results, error information, error
// codes or return options of the two sides differ.  A watchdog thread
// cancels (Kiv_CancelEval) any evaluation that exceeds a time or command
// budget; an input with a cancelled run is not compared.

#include "kiv.h"
#include "kivInt.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Budgets of one evaluation; KIV_FUZZ_DIFF_MS and KIV_FUZZ_DIFF_COMMANDS
// override them.  Inputs are at most kMaxInput bytes and run at most
// kRecursionLimit nested evaluations deep, which keeps the direct
// evaluator's native stack within bounds.
constexpr size_t kMaxInput = 4096;
constexpr int kRecursionLimit = 200;
constexpr long kDefaultBudgetMs = 200;
constexpr long kDefaultBudgetCommands = 200000;

long EnvLong(const char *name, long fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    long value = std::strtol(text, nullptr, 10);
    return value > 0 ? value : fallback;
}

// The watchdog: one thread for the process.  Arm() hands it the interpreter
// about to evaluate, Disarm() takes it back and tells whether it cancelled.
// The cancel is issued under the same lock as Disarm(), so it never reaches
// an interpreter that is no longer armed (and may be deleted); an
// evaluation that finishes before the budget runs out is never touched.
class Watchdog {
public:
    Watchdog()
        : budget_(std::chrono::milliseconds(EnvLong("KIV_FUZZ_DIFF_MS", kDefaultBudgetMs))),
          budgetCommands_(EnvLong("KIV_FUZZ_DIFF_COMMANDS", kDefaultBudgetCommands)),
          thread_([this] { Run(); }) {
        thread_.detach();
    }

    void Arm(Kiv_Interp *interp) {
        std::lock_guard<std::mutex> lock(mutex_);
        interp_ = interp;
        fired_ = false;
        start_ = std::chrono::steady_clock::now();
        startCommands_ = Commands(interp);
        wake_.notify_one();
    }

    bool Disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        interp_ = nullptr;
        return fired_;
    }

private:
    // Commands the interpreter has started so far.  The count is written
    // by the evaluating thread; this one only samples it.
    static long Commands(Kiv_Interp *interp) {
        return __atomic_load_n(&KivInterp(interp)->commandCount, __ATOMIC_RELAXED);
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (interp_ == nullptr || fired_) {
                wake_.wait(lock);
                continue;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(1));
            if (interp_ == nullptr || fired_) {
                continue;
            }
            bool overTime = std::chrono::steady_clock::now() - start_ > budget_;
            bool overCommands = Commands(interp_) - startCommands_ > budgetCommands_;
            if (overTime || overCommands) {
                // Unwinding: no script-level handler can stop it.
                Kiv_CancelEval(interp_, nullptr, nullptr, KIV_CANCEL_UNWIND);
                fired_ = true;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    Kiv_Interp *interp_ = nullptr;
    bool fired_ = false;
    std::chrono::steady_clock::time_point start_;
    long startCommands_ = 0;
    const std::chrono::steady_clock::duration budget_;
    const long budgetCommands_;
    std::thread thread_;
};

Watchdog &TheWatchdog() {
    // Never destroyed: the detached thread may outlive static destruction.
    static Watchdog *watchdog = new Watchdog;
    return *watchdog;
}

// What a caller sees after one evaluation.
struct Outcome {
    int code = 0;
    std::string result;
    std::string errorInfo;
    std::string errorCode;
    std::string options;
};

std::string GlobalValue(Kiv_Interp *interp, const char *name) {
    const char *value = Kiv_GetVar2(interp, name, nullptr, KIV_GLOBAL_ONLY);
    return value != nullptr ? value : "<unset>";
}

std::string StringOf(Kiv_Obj *objPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

Kiv_Interp *NewInterp() {
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_SetRecursionLimit(interp, kRecursionLimit);
    // Shows internal representations and addresses, which legitimately
    // differ between the two evaluators.
    Kiv_DeleteCommand(interp, "::kiv::unsupported::representation");
    return interp;
}

// Evaluates the script value; returns false if the watchdog cancelled it.
bool Evaluate(Kiv_Interp *interp, Kiv_Obj *scriptPtr, int flags, Outcome &out) {
    Watchdog &watchdog = TheWatchdog();
    watchdog.Arm(interp);
    out.code = Kiv_EvalObjEx(interp, scriptPtr, flags);
    if (watchdog.Disarm()) {
        return false;
    }
    out.result = StringOf(Kiv_GetObjResult(interp));
    Kiv_Obj *options = Kiv_GetReturnOptions(interp, out.code);
    Kiv_IncrRefCount(options);
    // The error stack differs by design: its innermost entry names the
    // failing instruction and its operands in compiled code.
    Kiv_Obj *stackKey = Kiv_NewStringObj("-errorstack", -1);
    Kiv_IncrRefCount(stackKey);
    Kiv_DictObjRemove(nullptr, options, stackKey);
    Kiv_DecrRefCount(stackKey);
    out.options = StringOf(options);
    Kiv_DecrRefCount(options);
    out.errorInfo = GlobalValue(interp, "errorInfo");
    out.errorCode = GlobalValue(interp, "errorCode");
    return true;
}

void PrintQuoted(const char *label, std::string_view text) {
    std::fprintf(stderr, "  %s: \"", label);
    for (unsigned char c : text) {
        if (c == '\n') {
            std::fputs("\\n", stderr);
        } else if (c == '"' || c == '\\') {
            std::fprintf(stderr, "\\%c", c);
        } else if (c < 0x20 || c >= 0x7f) {
            std::fprintf(stderr, "\\x%02x", c);
        } else {
            std::fputc(c, stderr);
        }
    }
    std::fputs("\"\n", stderr);
}

// Two differing texts: whole when short, else the stretch around the first
// difference (error information of deep recursion runs to megabytes).
void PrintDifference(const char *what, std::string_view direct, std::string_view compiled) {
    constexpr size_t kWhole = 400;
    constexpr size_t kBefore = 120;
    constexpr size_t kAfter = 280;
    size_t at = std::mismatch(direct.begin(), direct.begin() + std::min(direct.size(), compiled.size()),
            compiled.begin()).first - direct.begin();
    std::fprintf(stderr, "  %s differs at byte %zu (lengths: direct %zu, compiled %zu):\n", what, at,
            direct.size(), compiled.size());
    size_t from = 0;
    if (std::max(direct.size(), compiled.size()) > kWhole && at > kBefore) {
        from = at - kBefore;
        std::fprintf(stderr, "    (from byte %zu)\n", from);
    }
    auto window = [&](std::string_view text) {
        if (from >= text.size()) {
            return std::string_view();
        }
        return text.substr(from, std::max(direct.size(), compiled.size()) > kWhole ? kBefore + kAfter
                : std::string_view::npos);
    };
    PrintQuoted("  direct  ", window(direct));
    PrintQuoted("  compiled", window(compiled));
}

// With KIV_FUZZ_DIFF_VERBOSE set, one line per input: how it ended.
void Report(std::string_view input, const std::optional<Outcome> &outcome) {
    static const bool verbose = std::getenv("KIV_FUZZ_DIFF_VERBOSE") != nullptr;
    if (!verbose) {
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(std::min<size_t>(input.size(), 60)),
            input.data());
    if (outcome) {
        PrintQuoted(outcome->code == KIV_OK ? "ok" : std::to_string(outcome->code).c_str(),
                outcome->result.substr(0, 200));
    } else {
        std::fputs("  cancelled by the watchdog\n", stderr);
    }
}

// The nesting limit: the direct evaluator counts nested substitutions as
// levels and compiled code does not, so the limit strikes at different
// depths and the error information, which lists every level, differs in
// length.
bool HitNestingLimit(const Outcome &out) {
    return out.code == KIV_ERROR && out.errorCode == "KIV LIMIT STACK";
}

void Compare(std::string_view input, int run, const Outcome &direct, const Outcome &compiled) {
    bool atLimit = HitNestingLimit(direct) && HitNestingLimit(compiled);
    bool same = direct.code == compiled.code && direct.result == compiled.result
            && direct.errorCode == compiled.errorCode
            && (atLimit || (direct.errorInfo == compiled.errorInfo
                    && direct.options == compiled.options));
    if (same) {
        return;
    }
    std::fprintf(stderr, "\n==== fuzz_diff: direct and compiled evaluation differ (run %d)\n", run);
    PrintQuoted("script", input);
    const struct {
        const char *what;
        const std::string &direct;
        const std::string &compiled;
    } fields[] = {
        {"result", direct.result, compiled.result},
        {"errorInfo", direct.errorInfo, compiled.errorInfo},
        {"errorCode", direct.errorCode, compiled.errorCode},
        {"options", direct.options, compiled.options},
    };
    if (direct.code != compiled.code) {
        std::fprintf(stderr, "  code: direct %d, compiled %d\n", direct.code, compiled.code);
    }
    for (const auto &field : fields) {
        if (field.direct != field.compiled) {
            PrintDifference(field.what, field.direct, field.compiled);
        }
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    // The command count is the one thing the two evaluators count
    // differently by design.
    if (input.find("cmdcount") != std::string_view::npos) {
        return 0;
    }
    const int length = static_cast<int>(size);

    // Directly, twice in one interpreter; each run gets its own value, so
    // nothing is cached between them.
    Outcome direct[2];
    bool complete = true;
    Kiv_Interp *interp = NewInterp();
    for (Outcome &out : direct) {
        Kiv_Obj *scriptPtr = Kiv_NewStringObj(input.data(), length);
        Kiv_IncrRefCount(scriptPtr);
        complete = Evaluate(interp, scriptPtr, KIV_EVAL_DIRECT, out);
        Kiv_DecrRefCount(scriptPtr);
        if (!complete) {
            break;
        }
    }
    Kiv_DeleteInterp(interp);
    if (!complete) {
        Report(input, std::nullopt);
        return 0;
    }

    // Compiled, twice in another interpreter through the same value: the
    // second run executes the bytecode the first one left in it.
    Outcome compiled[2];
    interp = NewInterp();
    Kiv_Obj *scriptPtr = Kiv_NewStringObj(input.data(), length);
    Kiv_IncrRefCount(scriptPtr);
    for (Outcome &out : compiled) {
        complete = Evaluate(interp, scriptPtr, 0, out);
        if (!complete) {
            break;
        }
    }
    Kiv_DecrRefCount(scriptPtr);
    Kiv_DeleteInterp(interp);
    if (!complete) {
        return 0;
    }

    Report(input, compiled[1]);
    Compare(input, 1, direct[0], compiled[0]);
    Compare(input, 2, direct[1], compiled[1]);
    return 0;
}
