// Fuzz entry point for the number grammar: every input is parsed as a byte
// range under several flag combinations, with and without an end pointer,
// from an exactly sized heap copy (so any read past the range is caught),
// and every accepted number must survive a round trip through its text.

#include "kivInt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kFlagSets[] = {
    0,
    KIV_PARSE_INTEGER_ONLY,
    KIV_PARSE_DECIMAL_ONLY,
    KIV_PARSE_OCTAL_ONLY,
    KIV_PARSE_HEXADECIMAL_ONLY,
    KIV_PARSE_BINARY_ONLY,
    KIV_PARSE_SCAN_PREFIXES,
    KIV_PARSE_NO_WHITESPACE,
    KIV_PARSE_INTEGER_ONLY | KIV_PARSE_SCAN_PREFIXES | KIV_PARSE_NO_WHITESPACE,
    KIV_PARSE_DECIMAL_ONLY | KIV_PARSE_NO_WHITESPACE,
    KIV_PARSE_HEXADECIMAL_ONLY | KIV_PARSE_INTEGER_ONLY,
};

[[noreturn]] void Fail(const char *what, const char *text, int length) {
    std::fprintf(stderr, "fuzz_number: %s for input \"%.*s\"\n", what, length, text);
    std::abort();
}

struct Held {
    explicit Held(Kiv_Obj *o) : obj(o) { Kiv_IncrRefCount(obj); }
    ~Held() { Kiv_DecrRefCount(obj); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    Kiv_Obj *obj;
};

uint64_t Bits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    return bits;
}

// The canonical text of the value's internal form, reparsed, must give the
// same number.
void CheckRoundTrip(Kiv_Obj *parsed, const char *text, int length) {
    Held canonical(Kiv_DuplicateObj(parsed));
    Kiv_InvalidateStringRep(canonical.obj);
    int canonicalLength;
    const char *canonicalText = Kiv_GetStringFromObj(canonical.obj, &canonicalLength);
    Held again(Kiv_NewStringObj(canonicalText, canonicalLength));
    if (KivParseNumber(nullptr, again.obj, nullptr, nullptr, -1, nullptr, 0) != KIV_OK) {
        Fail("canonical text does not reparse", text, length);
    }
    const Kiv_ObjType *type = parsed->objType;
    if (again.obj->objType != type) {
        Fail("canonical text reparses to another type", text, length);
    }
    if (type == &kivIntType) {
        if (again.obj->intRep.wideValue != parsed->intRep.wideValue) {
            Fail("integer changed in a round trip", text, length);
        }
    } else if (type == &kivDoubleType) {
        if (Bits(again.obj->intRep.doubleValue) != Bits(parsed->intRep.doubleValue)) {
            Fail("double changed in a round trip", text, length);
        }
    } else if (type == &kivBignumType) {
        mp_int a;
        mp_int b;
        if (Kiv_GetBignumFromObj(nullptr, parsed, &a) != KIV_OK
                || Kiv_GetBignumFromObj(nullptr, again.obj, &b) != KIV_OK) {
            Fail("bignum unreadable", text, length);
        }
        if (mp_cmp(&a, &b) != MP_EQ) {
            Fail("bignum changed in a round trip", text, length);
        }
        // Normalisation: a bignum is never inside the signed 64-bit range.
        if (mp_count_bits(&a) < 63) {
            Fail("small integer stored as bignum", text, length);
        }
        mp_clear(&a);
        mp_clear(&b);
    } else {
        Fail("parse left an unexpected type", text, length);
    }
}

Kiv_Interp *FuzzInterp() {
    static Kiv_Interp *interp = Kiv_CreateInterp();
    return interp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) {
        return 0;  // big-integer conversions of huge inputs only cost time
    }
    const int length = static_cast<int>(size);
    // Exactly sized: no terminator after the bytes.
    std::unique_ptr<char[]> exact(new char[size > 0 ? size : 1]);
    if (size > 0) {
        std::memcpy(exact.get(), data, size);
    }
    const char *text = exact.get();
    const bool hasZero = std::memchr(data, 0, size) != nullptr;

    for (int flags : kFlagSets) {
        // Whole range, result installed in a value, messages left in an
        // interpreter (the 50-byte cut runs over arbitrary bytes).
        Held whole(Kiv_NewObj());
        int code = KivParseNumber(FuzzInterp(), whole.obj, "number", text, length, nullptr, flags);
        if (code == KIV_OK) {
            CheckRoundTrip(whole.obj, text, length);
        }
        // Same answer through a zero-terminated copy with numBytes -1.
        if (!hasZero) {
            std::unique_ptr<char[]> terminated(new char[size + 1]);
            std::memcpy(terminated.get(), data, size);
            terminated[size] = '\0';
            if (KivParseNumber(nullptr, nullptr, nullptr, terminated.get(), -1, nullptr, flags)
                    != code) {
                Fail("terminated text parses differently", text, length);
            }
        }

        // With an end pointer: the end lies within the range, and the
        // consumed prefix alone is the same number.
        const char *end = nullptr;
        Held prefix(Kiv_NewObj());
        code = KivParseNumber(nullptr, prefix.obj, nullptr, text, length, &end, flags);
        if (end < text || end > text + size) {
            Fail("end pointer outside the range", text, length);
        }
        if (code == KIV_OK) {
            if (end == text) {
                Fail("success without consuming anything", text, length);
            }
            CheckRoundTrip(prefix.obj, text, length);
            const int consumed = static_cast<int>(end - text);
            std::unique_ptr<char[]> head(new char[static_cast<size_t>(consumed)]);
            std::memcpy(head.get(), text, static_cast<size_t>(consumed));
            Held alone(Kiv_NewObj());
            if (KivParseNumber(nullptr, alone.obj, nullptr, head.get(), consumed, nullptr, flags)
                    != KIV_OK) {
                Fail("consumed prefix does not parse alone", text, length);
            }
            if (alone.obj->objType != prefix.obj->objType) {
                Fail("consumed prefix parses to another type", text, length);
            }
            if (alone.obj->objType == &kivIntType
                    && alone.obj->intRep.wideValue != prefix.obj->intRep.wideValue) {
                Fail("consumed prefix parses to another integer", text, length);
            }
            if (alone.obj->objType == &kivDoubleType
                    && Bits(alone.obj->intRep.doubleValue) != Bits(prefix.obj->intRep.doubleValue)) {
                Fail("consumed prefix parses to another double", text, length);
            }
        }
    }

    // The conversions that read a value's string form.
    Held value(Kiv_NewStringObj(text, length));
    int boolValue;
    (void) Kiv_GetBooleanFromObj(FuzzInterp(), value.obj, &boolValue);
    Kiv_WideInt wide;
    (void) Kiv_GetWideIntFromObj(FuzzInterp(), value.obj, &wide);
    double d;
    (void) Kiv_GetDoubleFromObj(FuzzInterp(), value.obj, &d);
    if (!hasZero) {
        (void) KivBadOctalSuffix(Kiv_GetString(value.obj));
    }
    Kiv_ResetResult(FuzzInterp());
    return 0;
}
