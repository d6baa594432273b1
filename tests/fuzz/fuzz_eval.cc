// Fuzz entry point for whole-script evaluation: runs arbitrary bytes as a
// script in a fresh interpreter, once from text and once through a value,
// reading the result and the return options each time.  Script errors of
// any kind must come back as completion codes, never as faults or leaks.

#include "kiv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Read everything a caller would look at after an evaluation, so that the
// result and the options dictionary are built (and their strings formed).
void FuzzEvalInspect(Kiv_Interp *interp, int code) {
    int len;
    (void) Kiv_GetStringFromObj(Kiv_GetObjResult(interp), &len);
    Kiv_Obj *options = Kiv_GetReturnOptions(interp, code);
    Kiv_IncrRefCount(options);
    (void) Kiv_GetStringFromObj(options, &len);
    Kiv_DecrRefCount(options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    // Tail calls can loop forever without growing the stack; nothing else
    // here is unbounded once recursion is limited.
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    if (input.find("tailcall") != std::string_view::npos) {
        return 0;
    }

    // An exactly sized copy, so a read past the end is caught.
    char *script = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
    if (size > 0) {
        std::memcpy(script, data, size);
    }

    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_SetRecursionLimit(interp, 200);

    int code = Kiv_EvalEx(interp, script, static_cast<int>(size), 0);
    FuzzEvalInspect(interp, code);

    // The same script again through a value, in the interpreter as the
    // first run left it.
    Kiv_Obj *scriptObj = Kiv_NewStringObj(script, static_cast<int>(size));
    Kiv_IncrRefCount(scriptObj);
    code = Kiv_EvalObjEx(interp, scriptObj, 0);
    FuzzEvalInspect(interp, code);
    Kiv_DecrRefCount(scriptObj);

    Kiv_DeleteInterp(interp);
    std::free(script);
    return 0;
}
