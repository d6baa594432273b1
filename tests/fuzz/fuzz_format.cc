// Fuzz entry point for the formatting engine and the scan command: the
// input is split at 0xFF bytes into a template and up to four argument
// values.  The template formats the arguments into a target that already
// holds text (an error must leave that text exactly as it was), and scans
// the first argument, into a list and into two variables.  Digit runs
// longer than four are cut, and "*" widths from large arguments skipped,
// so that huge widths do not just exhaust memory.

#include "kivInt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

#define FUZZ_CHECK(cond)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__,     \
                    __LINE__, #cond);                                           \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

Kiv_Interp *SharedInterp() {
    static Kiv_Interp *interp = Kiv_CreateInterp();
    return interp;
}

// The text with every run of digits cut to at most four.
std::string CutDigitRuns(const std::string &text) {
    std::string out;
    int run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run <= 4) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xFF) {
            if (parts.size() == 5) {
                break;
            }
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    Kiv_Interp *interp = SharedInterp();
    std::string tmpl = CutDigitRuns(parts[0]);
    std::vector<Kiv_Obj *> args;
    for (size_t i = 1; i < parts.size(); i++) {
        Kiv_Obj *o = Kiv_NewStringObj(parts[i].data(), static_cast<int>(parts[i].size()));
        Kiv_IncrRefCount(o);
        args.push_back(o);
    }
    int numArgs = static_cast<int>(args.size());

    // A "*" width taken from a large argument would only exhaust memory.
    bool hugeStar = false;
    if (tmpl.find('*') != std::string::npos) {
        for (Kiv_Obj *o : args) {
            Kiv_WideInt w;
            if (Kiv_GetWideIntFromObj(nullptr, o, &w) == KIV_OK && (w > 10000 || w < -10000)) {
                hugeStar = true;
            }
        }
    }
    Kiv_Obj *target = Kiv_NewStringObj("prefix:", -1);
    Kiv_IncrRefCount(target);
    if (hugeStar) {
        // skipped
    } else if (Kiv_AppendFormatToObj(interp, target, tmpl.c_str(), numArgs, args.data()) != KIV_OK) {
        FUZZ_CHECK(std::strcmp(Kiv_GetString(target), "prefix:") == 0);
        FUZZ_CHECK(Kiv_GetString(Kiv_GetObjResult(interp))[0] != '\0');
    } else {
        int length;
        const char *bytes = Kiv_GetStringFromObj(target, &length);
        FUZZ_CHECK(length >= 7 && std::memcmp(bytes, "prefix:", 7) == 0);
    }
    Kiv_DecrRefCount(target);

    // scan, into a list and into two variables.
    Kiv_Obj *input = numArgs > 0 ? args[0] : Kiv_NewObj();
    Kiv_IncrRefCount(input);
    Kiv_Obj *tmplObj = Kiv_NewStringObj(tmpl.data(), static_cast<int>(tmpl.size()));
    Kiv_IncrRefCount(tmplObj);
    Kiv_Obj *words[] = {Kiv_NewStringObj("scan", -1), input, tmplObj,
            Kiv_NewStringObj("v1", -1), Kiv_NewStringObj("v2", -1)};
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    Kiv_EvalObjv(interp, 3, words, 0);
    Kiv_EvalObjv(interp, 5, words, 0);
    Kiv_EvalObjv(interp, 4, words, 0);
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
    Kiv_DecrRefCount(tmplObj);
    Kiv_DecrRefCount(input);
    for (Kiv_Obj *o : args) {
        Kiv_DecrRefCount(o);
    }
    Kiv_ResetResult(interp);
    return 0;
}
