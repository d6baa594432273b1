// Process-wide start-up of the library: the one-time initialisation that
// every entry point reachable first (value creation, interpreter creation)
// triggers.

#include "kivInt.h"
#include "kivListInt.h"

extern "C" {
int kivSubsystemsInitialized = 0;
}

namespace {
// Start-up itself creates values; those calls must not re-enter start-up.
thread_local bool initializingHere = false;
}

extern "C" void KivInitSubsystems(void) {
    if (__atomic_load_n(&kivSubsystemsInitialized, __ATOMIC_ACQUIRE) || initializingHere) {
        return;
    }
    KivpInitLock();
    if (!kivSubsystemsInitialized) {
        initializingHere = true;
        KivInitDoubleConversion();
        KivInitObjSubsystem();
        KivInitListTypes();
        initializingHere = false;
        __atomic_store_n(&kivSubsystemsInitialized, 1, __ATOMIC_RELEASE);
    }
    KivpInitUnlock();
}
