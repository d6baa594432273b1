// Memory allocation for the core and its packages.  Every allocation of
// the library goes through these entry points; the panicking forms are for
// callers that cannot recover from exhaustion.

#include "kivInt.h"

#include <cstdlib>
#include <malloc.h>

extern "C" void *KivpAlloc(unsigned int size) {
    // A zero-byte request still yields a distinct, freeable block.
    return std::malloc(size != 0 ? size : 1);
}

extern "C" void *KivpRealloc(void *ptr, unsigned int size) {
    return std::realloc(ptr, size != 0 ? size : 1);
}

extern "C" void KivpFree(void *ptr) {
    std::free(ptr);
}

extern "C" void *Kiv_Alloc(unsigned int size) {
    void *result = KivpAlloc(size);
    if (result == nullptr) {
        KivPanicNoReturn("unable to alloc %u bytes", size);
    }
    return result;
}

extern "C" void *Kiv_Realloc(void *ptr, unsigned int size) {
    void *result = KivpRealloc(ptr, size);
    if (result == nullptr) {
        KivPanicNoReturn("unable to realloc %u bytes", size);
    }
    return result;
}

extern "C" void *Kiv_AttemptAlloc(unsigned int size) {
    return KivpAlloc(size);
}

extern "C" void *Kiv_AttemptRealloc(void *ptr, unsigned int size) {
    return KivpRealloc(ptr, size);
}

extern "C" void Kiv_Free(void *ptr) {
    KivpFree(ptr);
}

extern "C" size_t KivpBlockSize(void *ptr) {
    // Usable bytes of a block from KivpAlloc; callers that grow buffers
    // geometrically use it to avoid a reallocation per append.
    return ptr != nullptr ? malloc_usable_size(ptr) : 0;
}
