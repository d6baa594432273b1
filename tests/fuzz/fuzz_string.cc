// Fuzz entry point for string values and the string command on arbitrary
// bytes (malformed UTF-8, raw zero bytes, the two-byte NUL, surrogates,
// four-byte sequences): the input is split at 0xFF bytes into a selector
// and up to three argument values.  Every subcommand runs on them invoked;
// the subcommands with inline forms also run compiled inside a procedure,
// and both must agree.  The append family works on copies of the values,
// with counts checked against a fresh count of the resulting text.

#include "kivStringInt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Unlike assert, this check stays active when NDEBUG is defined, and the abort is what makes the
// fuzzer record the input as a crash. The do/while wrapper makes it one statement, usable under an
// unbraced if.
#define FUZZ_CHECK(cond)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__,     \
                    __LINE__, #cond);                                           \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

// Indexed by the selector byte modulo the table size, so inserting or reordering entries changes
// which subcommand a saved input runs.
const char *const kSubcommands[] = {
    "bytelength", "cat", "compare", "equal", "first", "index", "is", "last", "length", "map",
    "match", "range", "repeat", "replace", "reverse", "tolower", "totitle", "toupper", "trim",
    "trimleft", "trimright", "wordend", "wordstart"
};
// The index into this table is taken modulo a literal 21, which has to be kept equal to the number
// of entries.
const char *const kClasses[] = {
    "alnum", "alpha", "ascii", "control", "boolean", "digit", "double", "entier", "false",
    "graph", "integer", "list", "lower", "print", "punct", "space", "true", "upper",
    "wideinteger", "wordchar", "xdigit"
};

// Built on the first call and then reused for every input, so interpreter state carries over from
// one input to the next. The two procedures must list the same operations in the same order, since
// their results are compared as whole lists. In "invoked" the command name comes from the variable
// s, which keeps those calls from being recognised as the literal string command.
Kiv_Interp *SharedInterp() {
    static Kiv_Interp *interp = [] {
        Kiv_Interp *i = Kiv_CreateInterp();
        const char *procs =
            "proc inline {a b c} {list [string first $a $b] [string last $a $b] "
            "[string index $b $c] [string length $b] [string range $b $c end] "
            "[string range $b 1 end-1] [string compare $a $b] [string equal $a $b] "
            "[string match $a $b] [string match -nocase $a $b] [string map {a X} $b] "
            "[string index $b 0]}\n"
            "proc invoked {a b c} {set s string; list [$s first $a $b] [$s last $a $b] "
            "[$s index $b $c] [$s length $b] [$s range $b $c end] "
            "[$s range $b 1 end-1] [$s compare $a $b] [$s equal $a $b] "
            "[$s match $a $b] [$s match -nocase $a $b] [$s map {a X} $b] "
            "[$s index $b 0]}\n";
        if (Kiv_Eval(i, procs) != KIV_OK) {
            std::abort();
        }
        return i;
    }();
    return interp;
}

// The caller owns one reference and must drop it. The explicit length keeps zero bytes inside the
// value.
Kiv_Obj *Held(const std::string &text) {
    Kiv_Obj *o = Kiv_NewStringObj(text.data(), static_cast<int>(text.size()));
    Kiv_IncrRefCount(o);
    return o;
}

// Copies by length, so embedded zero bytes survive and the copy stays valid after the object
// changes or is freed.
std::string Text(Kiv_Obj *o) {
    int n;
    const char *b = Kiv_GetStringFromObj(o, &n);
    return std::string(b, static_cast<size_t>(n));
}

std::string Escaped(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

void CheckCount(Kiv_Obj *o) {
    std::string text = Text(o);
    FUZZ_CHECK(Kiv_GetCharLength(o) == Kiv_NumUtfChars(text.data(), static_cast<int>(text.size())));
}

// Holding every word across the call lets callers pass newly made objects: the release afterwards
// frees those nobody else kept, while words the caller holds survive.
int Eval(Kiv_Interp *interp, std::vector<Kiv_Obj *> words) {
    for (Kiv_Obj *w : words) {
        Kiv_IncrRefCount(w);
    }
    int code = Kiv_EvalObjv(interp, static_cast<int>(words.size()), words.data(), 0);
    for (Kiv_Obj *w : words) {
        Kiv_DecrRefCount(w);
    }
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte is needed as the selector. The upper bound limits the work per input.
    if (size < 1 || size > 4096) {
        return 0;
    }
    unsigned selector = data[0];
    std::vector<std::string> pieces;
    std::string current;
    for (size_t i = 1; i < size; i++) {
        // Only the first two 0xFF bytes split; later ones stay in the third value. After the
        // selector, 61 FF 62 FF 63 FF 64 gives "a", "b" and the three bytes 63 FF 64.
        if (data[i] == 0xFF && pieces.size() < 2) {
            pieces.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    pieces.push_back(current);
    while (pieces.size() < 3) {
        pieces.emplace_back();
    }
    Kiv_Interp *interp = SharedInterp();
    Kiv_Obj *args[3];
    for (int i = 0; i < 3; i++) {
        args[i] = Held(pieces[static_cast<size_t>(i)]);
        CheckCount(args[i]);
    }

    // One subcommand invoked, on values that are fresh text or that carry
    // their character arrays already.
    if (selector & 0x80) {
        Kiv_GetUnicode(args[0]);
        Kiv_GetUnicode(args[1]);
    }
    const char *sub = kSubcommands[selector % (sizeof(kSubcommands) / sizeof(kSubcommands[0]))];
    std::vector<Kiv_Obj *> words = {Kiv_NewStringObj("string", -1), Kiv_NewStringObj(sub, -1)};
    if (std::strcmp(sub, "is") == 0) {
        // Selector 29 picks "is" (29 % 23 = 6) and then class 14, "punct".
        words.push_back(Kiv_NewStringObj(kClasses[(selector >> 1) % 21], -1));
        words.push_back(Kiv_NewStringObj("-failindex", -1));
        words.push_back(Kiv_NewStringObj("fail", -1));
        words.push_back(args[0]);
    } else if (std::strcmp(sub, "repeat") == 0) {
        words.push_back(args[0]);
        // A count of 0 to 6 keeps the result small, where a count taken from the input could ask
        // for a huge string.
        words.push_back(Kiv_NewIntObj(static_cast<int>(selector % 7)));
    } else {
        // Passes one to three values whatever the subcommand expects, so argument count errors are
        // exercised too.
        int count = 1 + static_cast<int>((selector >> 5) % 3);
        for (int i = 0; i < count; i++) {
            words.push_back(args[i]);
        }
    }
    // The completion code is ignored because failing is legitimate here; the result, even an error
    // message, must still have a consistent count.
    Eval(interp, words);
    Kiv_Obj *resultPtr = Kiv_GetObjResult(interp);
    CheckCount(resultPtr);

    // Inline and invoked forms agree.
    Kiv_Obj *inlineResult = nullptr;
    std::vector<Kiv_Obj *> call = {Kiv_NewStringObj("inline", -1), args[0], args[1], args[2]};
    int code1 = Eval(interp, call);
    inlineResult = Kiv_GetObjResult(interp);
    // The next evaluation replaces the interpreter's result, so this one needs its own reference
    // to survive until the comparison.
    Kiv_IncrRefCount(inlineResult);
    // Eval released the reference it took on the first name object, so the slot gets a new one
    // before the vector is used again.
    call[0] = Kiv_NewStringObj("invoked", -1);
    int code2 = Eval(interp, call);
    // Errors must agree as well, in both code and message.
    if (code1 != code2 || Text(inlineResult) != Text(Kiv_GetObjResult(interp))) {
        std::fprintf(stderr, "inline:  %d %s\ninvoked: %d %s\n", code1,
                Escaped(Text(inlineResult)).c_str(), code2,
                Escaped(Text(Kiv_GetObjResult(interp))).c_str());
        std::abort();
    }
    Kiv_DecrRefCount(inlineResult);

    // The append family on unshared copies.
    Kiv_Obj *target = Kiv_DuplicateObj(args[0]);
    Kiv_IncrRefCount(target);
    Kiv_AppendObjToObj(target, args[1]);
    CheckCount(target);
    // Appending a value to itself makes source and destination the same buffer, which may move as
    // it grows.
    Kiv_AppendObjToObj(target, target);
    CheckCount(target);
    int n;
    Kiv_UniChar *chars = Kiv_GetUnicodeFromObj(args[2], &n);
    Kiv_AppendUnicodeToObj(target, chars, n);
    Kiv_AppendLimitedToObj(target, pieces[1].data(), static_cast<int>(pieces[1].size()),
            static_cast<int>(selector % 9), nullptr);
    CheckCount(target);
    Kiv_Obj *reversed = KivStringObjReverse(target);
    // With a single reference the reversal has to happen in place, so target still owns the
    // result.
    FUZZ_CHECK(reversed == target);
    CheckCount(target);
    int length = Kiv_GetCharLength(target);
    if (length > 0) {
        // Both ends are inclusive: length 7 takes 2 to 6, which is 7 - 2 = 5 characters. An empty
        // value is skipped because its last index would be -1.
        Kiv_Obj *range = Kiv_GetRange(target, length / 3, length - 1);
        Kiv_IncrRefCount(range);
        FUZZ_CHECK(Kiv_GetCharLength(range) == length - length / 3);
        Kiv_DecrRefCount(range);
    }
    Kiv_SetObjLength(target, static_cast<int>(selector % 5));
    CheckCount(target);
    Kiv_DecrRefCount(target);

    // Drops the interpreter's hold on the last result, so that it doesn't linger in the shared
    // interpreter until the next input.
    Kiv_ResetResult(interp);
    for (Kiv_Obj *a : args) {
        Kiv_DecrRefCount(a);
    }
    return 0;
}
