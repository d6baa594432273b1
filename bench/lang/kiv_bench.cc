// The Kiv side of the cross-language benchmarks: runs one program through
// the public interface of the shared library and prints "seconds result"
// (processor time of the program alone).
// Usage: kiv_lang_bench PROGRAM [--form auto|standin|language]
//
// Each program exists in two forms.  The language form is what a user would
// write, with loops, conditionals and arithmetic expressions.  Until those
// commands exist, the stand-in form does the same work with what there is:
// loops are unrolled into procedure bodies of straight-line commands that
// this driver calls from C, additions use `expr` (`incr` where there is no
// `expr`), and Fibonacci's conditional is a driver-provided C command
// (`bench::ifless`).  With "auto" (the default) the language form runs when
// `if`, `expr`, `for` and `foreach` all exist.  bench/README.md lists the stand-ins.

#include "kiv.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ---------------------------------------------------------------------
// Stand-in for the conditional: bench::ifless a b thenScript elseScript
// evaluates thenScript when the integer a is less than b, else elseScript,
// without recursion on the C stack.  Temporary: `if` replaces it.
// ---------------------------------------------------------------------

int IfLessNR(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_WideInt a;
    Kiv_WideInt b;
    if (objc != 5) {
        Kiv_WrongNumArgs(interp, 1, objv, "a b thenScript elseScript");
        return KIV_ERROR;
    }
    if (Kiv_GetWideIntFromObj(interp, objv[1], &a) != KIV_OK
            || Kiv_GetWideIntFromObj(interp, objv[2], &b) != KIV_OK) {
        return KIV_ERROR;
    }
    return Kiv_NREvalObj(interp, objv[a < b ? 3 : 4], 0);
}

int IfLessCmd(Kiv_ClientData cd, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, IfLessNR, cd, objc, objv);
}

// ---------------------------------------------------------------------
// Programs
// ---------------------------------------------------------------------

// A stand-in program: `setup` defines procedures and variables, then the
// procedure `step` is called `calls` times in a row for each phase, and
// `result` is evaluated for the answer.  Up to two phases (fill, then read).
struct StandIn {
    std::string setup;
    const char *steps[2];
    long calls[2];
    const char *result;
};

// `count` copies of `line`, one per line.
std::string Repeat(const char *line, int count) {
    std::string text;
    for (int i = 0; i < count; i++) {
        text += line;
        text += '\n';
    }
    return text;
}

std::string Proc(const char *name, const char *args, const std::string &body) {
    return std::string("proc ") + name + " {" + args + "} {\n" + body + "}\n";
}

constexpr int kUnroll = 1000;

struct Program {
    const char *name;
    const char *expected;
    const char *language;      // the whole program, result as the script's result
    StandIn (*standIn)(bool withExpr);   // withExpr: `expr` exists
};

StandIn IncrStandIn(bool) {
    return {Proc("step", "", "global i\n" + Repeat("incr i", kUnroll)) + "set i 0\n",
            {"step", nullptr}, {10000000 / kUnroll, 0}, "set i"};
}

StandIn FibStandIn(bool withExpr) {
    // fib(n) = n below 2, else fib(n-1) + fib(n-2).
    if (withExpr) {
        return {Proc("fib", "n",
                    "bench::ifless $n 2 {set n} {\n"
                    "    expr {[fib [expr {$n - 1}]] + [fib [expr {$n - 2}]]}\n"
                    "}\n"),
                {nullptr, nullptr}, {0, 0}, "fib 27"};
    }
    return {Proc("fib", "n",
                "bench::ifless $n 2 {set n} {\n"
                "    set a [fib [incr n -1]]\n"
                "    incr a [fib [incr n -1]]\n"
                "}\n"),
            {nullptr, nullptr}, {0, 0}, "fib 27"};
}

StandIn CallsStandIn(bool withExpr) {
    return {Proc("add3", "a b c", withExpr ? "expr {$a + $b + $c}\n" : "incr a $b\nincr a $c\n")
                    + Proc("step", "", "global s\n" + Repeat("set s [add3 1 2 3]", kUnroll)),
            {"step", nullptr}, {1000000 / kUnroll, 0}, "set s"};
}

StandIn LappendStandIn(bool) {
    return {Proc("fill", "", "global l i\n" + Repeat("lappend l [incr i]", kUnroll))
                    + Proc("sum", "", "global l s j\n" + Repeat("incr s [lindex $l [incr j]]", kUnroll))
                    + "set l {}; set i 0; set s 0; set j -1\n",
            {"fill", "sum"}, {1000000 / kUnroll, 1000000 / kUnroll}, "set s"};
}

StandIn DictStandIn(bool) {
    return {Proc("fill", "", "global d i\n" + Repeat("dict set d [incr i] $i", kUnroll))
                    + Proc("sum", "", "global d s j\n" + Repeat("incr s [dict get $d [incr j]]", kUnroll))
                    + "set d {}; set i 0; set s 0; set j 0\n",
            {"fill", "sum"}, {300000 / kUnroll, 300000 / kUnroll}, "set s"};
}

const Program programs[] = {
    {"incr", "10000000",
        "proc run {} {for {set i 0} {$i < 10000000} {incr i} {}; return $i}\nrun",
        IncrStandIn},
    {"fib", "196418",
        "proc fib {n} {if {$n < 2} {return $n}; expr {[fib [expr {$n - 1}]] + [fib [expr {$n - 2}]]}}\n"
        "fib 27",
        FibStandIn},
    {"calls", "6",
        "proc add3 {a b c} {expr {$a + $b + $c}}\n"
        "proc run {} {for {set i 0} {$i < 1000000} {incr i} {set s [add3 1 2 3]}; return $s}\nrun",
        CallsStandIn},
    {"lappend", "500000500000",
        "proc run {} {\n"
        "    set l {}\n"
        "    for {set i 1} {$i <= 1000000} {incr i} {lappend l $i}\n"
        "    set s 0\n"
        "    foreach x $l {incr s $x}\n"
        "    return $s\n"
        "}\nrun",
        LappendStandIn},
    {"dict", "45000150000",
        "proc run {} {\n"
        "    set d {}\n"
        "    for {set i 1} {$i <= 300000} {incr i} {dict set d $i $i}\n"
        "    set s 0\n"
        "    for {set i 1} {$i <= 300000} {incr i} {incr s [dict get $d $i]}\n"
        "    return $s\n"
        "}\nrun",
        DictStandIn},
    {"text", "2200058",
        "proc run {} {\n"
        "    set text [string repeat \"the quick brown fox jumps over the lazy dog 0123456789\\n\" 19000]\n"
        "    set n 0\n"
        "    for {set i [string first fox $text]} {$i >= 0} {set i [string first fox $text [expr {$i + 1}]]} {\n"
        "        incr n\n"
        "    }\n"
        "    for {set i [string last dog $text]} {$i >= 0} {set i [string last dog $text [expr {$i - 1}]]} {\n"
        "        incr n\n"
        "    }\n"
        "    incr n [string length [string map {fox cat dog wolf} $text]]\n"
        "    set upper [string toupper $text]\n"
        "    incr n [expr {[string length $upper] + ([string index $upper 4] eq \"Q\")}]\n"
        "    for {set k 0} {$k < 100000} {incr k} {\n"
        "        set p [expr {$k * 7 % 1000000}]\n"
        "        set q [expr {$k * 11 % 1000000}]\n"
        "        if {[string compare [string range $text $p [expr {$p + 19}]] [string range $text $q [expr {$q + 19}]]] < 0} {\n"
        "            incr n\n"
        "        }\n"
        "    }\n"
        "    return $n\n"
        "}\nrun",
        nullptr},
    {"words", "5000040",
        "proc run {} {\n"
        "    set l {}\n"
        "    for {set i 0} {$i < 200000} {incr i} {lappend l w[expr {$i * 7919 % 5000}]}\n"
        "    set text [join $l \" \"]\n"
        "    set counts {}\n"
        "    foreach w [split $text \" \"] {dict incr counts $w}\n"
        "    return [expr {[dict size $counts] * 1000 + [dict get $counts w42]}]\n"
        "}\nrun",
        nullptr},
    {"append", "5888896",
        "proc run {} {\n"
        "    set s {}\n"
        "    for {set i 1} {$i <= 1000000} {incr i} {append s $i}\n"
        "    return [string length $s]\n"
        "}\nrun",
        nullptr},
};

[[noreturn]] void Fail(Kiv_Interp *interp, const char *what) {
    std::fprintf(stderr, "kiv_lang_bench: %s: %s\n", what, Kiv_GetStringResult(interp));
    std::exit(1);
}

Kiv_Obj *Retained(const std::string &text) {
    Kiv_Obj *objPtr = Kiv_NewStringObj(text.data(), static_cast<int>(text.size()));
    Kiv_IncrRefCount(objPtr);
    return objPtr;
}

bool HasCommand(Kiv_Interp *interp, const char *name) {
    Kiv_CmdInfo info;
    return Kiv_GetCommandInfo(interp, name, &info) != 0;
}

bool HasLanguageForms(Kiv_Interp *interp) {
    for (const char *name : {"if", "expr", "for", "foreach"}) {
        if (!HasCommand(interp, name)) {
            return false;
        }
    }
    return true;
}

// Processor time of this process, in seconds: on a loaded machine it
// counts only the time the program ran.
double CpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs one program; returns the seconds it took, leaves the answer as the
// interpreter's result.
double Run(Kiv_Interp *interp, const Program &program, bool language) {
    if (language) {
        Kiv_Obj *script = Retained(program.language);
        double start = CpuSeconds();
        if (Kiv_EvalObjEx(interp, script, 0) != KIV_OK) {
            Fail(interp, program.name);
        }
        double elapsed = CpuSeconds() - start;
        Kiv_DecrRefCount(script);
        return elapsed;
    }
    if (program.standIn == nullptr) {
        std::fprintf(stderr, "kiv_lang_bench: %s has only the language form\n", program.name);
        std::exit(1);
    }
    StandIn standIn = program.standIn(HasCommand(interp, "expr"));
    Kiv_Obj *setup = Retained(standIn.setup);
    Kiv_Obj *result = Retained(standIn.result);
    if (Kiv_EvalObjEx(interp, setup, 0) != KIV_OK) {
        Fail(interp, "setup");
    }
    double start = CpuSeconds();
    for (int phase = 0; phase < 2; phase++) {
        if (standIn.steps[phase] == nullptr) {
            continue;
        }
        Kiv_Obj *word = Retained(standIn.steps[phase]);
        for (long i = 0; i < standIn.calls[phase]; i++) {
            if (Kiv_EvalObjv(interp, 1, &word, 0) != KIV_OK) {
                Fail(interp, standIn.steps[phase]);
            }
        }
        Kiv_DecrRefCount(word);
    }
    if (Kiv_EvalObjEx(interp, result, 0) != KIV_OK) {
        Fail(interp, "result");
    }
    double elapsed = CpuSeconds() - start;
    Kiv_DecrRefCount(setup);
    Kiv_DecrRefCount(result);
    return elapsed;
}

}  // namespace

int main(int argc, char **argv) {
    const char *form = "auto";
    if (argc == 4 && std::strcmp(argv[2], "--form") == 0) {
        form = argv[3];
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [--form auto|standin|language]\n", argv[0]);
        return 2;
    }
    const Program *program = nullptr;
    for (const Program &p : programs) {
        if (std::strcmp(p.name, argv[1]) == 0) {
            program = &p;
        }
    }
    if (program == nullptr) {
        std::fprintf(stderr, "%s: unknown program \"%s\"\n", argv[0], argv[1]);
        return 2;
    }

    Kiv_FindExecutable(argv[0]);
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_NRCreateCommand(interp, "bench::ifless", IfLessCmd, IfLessNR, nullptr, nullptr);
    bool language = std::strcmp(form, "language") == 0
            || (std::strcmp(form, "auto") == 0 && HasLanguageForms(interp));
    double seconds = Run(interp, *program, language);
    std::string answer = Kiv_GetStringResult(interp);
    if (answer != program->expected) {
        std::fprintf(stderr, "%s: %s gave %s, expected %s\n", argv[0], program->name,
                answer.c_str(), program->expected);
        return 1;
    }
    // The form is reported so the table can say which one ran.
    std::printf("%.6f %s %s\n", seconds, answer.c_str(), language ? "language" : "stand-in");
    Kiv_DeleteInterp(interp);
    return 0;
}
