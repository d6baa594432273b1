// Fatal internal errors: the panic procedure that reports misuse by an
// embedding program or a broken invariant, and then ends the process.

#include "kivInt.h"

#include <cstdio>
#include <cstdlib>

namespace {
// Installed by Kiv_SetPanicProc; null means "print to standard error".
Kiv_PanicProc *panicProc = nullptr;
}

extern "C" void Kiv_SetPanicProc(Kiv_PanicProc *proc) {
    panicProc = proc;
}

extern "C" void Kiv_PanicVA(const char *format, va_list argList) {
    if (panicProc != nullptr) {
        // The installed procedure takes a format and variadic arguments; the
        // message is formatted here so that it receives the finished text.
        char buffer[1024];
        std::vsnprintf(buffer, sizeof(buffer), format, argList);
        panicProc("%s", buffer);
    } else {
        std::vfprintf(stderr, format, argList);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    // A panic never returns: continuing after a broken invariant would only
    // corrupt more state.
    std::abort();
}

extern "C" void KivAssertFailed(const char *condition, const char *file, int line) {
    KivPanicNoReturn("%s:%d: assertion failed: %s", file, line, condition);
}

extern "C" void Kiv_Panic(const char *format, ...) {
    va_list argList;
    va_start(argList, format);
    Kiv_PanicVA(format, argList);
    va_end(argList);
}

extern "C" void KivPanicNoReturn(const char *format, ...) {
    va_list argList;
    va_start(argList, format);
    Kiv_PanicVA(format, argList);
    va_end(argList);
    std::abort();
}
