// Deferred release: a block that may be asked to die while callers further
// up the stack still use it is pinned by its address (Kiv_Preserve) and
// freed only when the last pin goes (Kiv_Release).  Handles are the lighter
// variant: a holder keeps the handle and asks it whether the object lives.

#include "kivInt.h"

namespace {

// One pinned block.  Entries in use occupy the first positions of the
// array without gaps, so a removal moves the last entry into the hole.
struct Reference {
    void *block;
    int refCount;
    bool mustFree;
    Kiv_FreeProc *freeProc;
};

// The process-wide reference array; every field is guarded by preserveMutex.
Reference *refArray = nullptr;
int spaceAvl = 0;
int inUse = 0;
Kiv_Mutex preserveMutex = nullptr;

// Index of the entry for block, or -1.  Caller holds the mutex.
int FindReference(void *block) {
    for (int i = 0; i < inUse; i++) {
        if (refArray[i].block == block) {
            return i;
        }
    }
    return -1;
}

void FreeBlock(void *block, Kiv_FreeProc *freeProc) {
    if (freeProc == KIV_DYNAMIC) {
        Kiv_Free(block);
    } else if (freeProc != KIV_STATIC) {
        freeProc(static_cast<char *>(block));
    }
}

}  // namespace

extern "C" void Kiv_Preserve(Kiv_ClientData clientData) {
    Kiv_MutexLock(&preserveMutex);
    int i = FindReference(clientData);
    if (i >= 0) {
        refArray[i].refCount++;
        Kiv_MutexUnlock(&preserveMutex);
        return;
    }
    if (inUse == spaceAvl) {
        spaceAvl = spaceAvl ? 2 * spaceAvl : 2;
        refArray = static_cast<Reference *>(Kiv_Realloc(refArray,
                static_cast<unsigned>(spaceAvl * sizeof(Reference))));
    }
    Reference *refPtr = &refArray[inUse++];
    refPtr->block = clientData;
    refPtr->refCount = 1;
    refPtr->mustFree = false;
    refPtr->freeProc = KIV_STATIC;
    Kiv_MutexUnlock(&preserveMutex);
}

extern "C" void Kiv_Release(Kiv_ClientData clientData) {
    Kiv_MutexLock(&preserveMutex);
    int i = FindReference(clientData);
    if (i < 0) {
        Kiv_MutexUnlock(&preserveMutex);
        KivPanicNoReturn("Kiv_Release couldn't find reference for %p", clientData);
    }
    Reference *refPtr = &refArray[i];
    if (--refPtr->refCount > 0) {
        Kiv_MutexUnlock(&preserveMutex);
        return;
    }
    bool mustFree = refPtr->mustFree;
    Kiv_FreeProc *freeProc = refPtr->freeProc;
    *refPtr = refArray[--inUse];
    // The free procedure may preserve or release other blocks: run it
    // only after the mutex is released.
    Kiv_MutexUnlock(&preserveMutex);
    if (mustFree) {
        FreeBlock(clientData, freeProc);
    }
}

extern "C" void Kiv_EventuallyFree(Kiv_ClientData clientData, Kiv_FreeProc *freeProc) {
    Kiv_MutexLock(&preserveMutex);
    int i = FindReference(clientData);
    if (i >= 0) {
        if (refArray[i].mustFree) {
            Kiv_MutexUnlock(&preserveMutex);
            KivPanicNoReturn("Kiv_EventuallyFree called twice for %p", clientData);
        }
        refArray[i].mustFree = true;
        refArray[i].freeProc = freeProc;
        Kiv_MutexUnlock(&preserveMutex);
        return;
    }
    Kiv_MutexUnlock(&preserveMutex);
    FreeBlock(clientData, freeProc);
}

extern "C" void KivFinalizePreserve(void) {
    Kiv_MutexLock(&preserveMutex);
    if (spaceAvl != 0) {
        Kiv_Free(refArray);
        refArray = nullptr;
        inUse = 0;
        spaceAvl = 0;
    }
    Kiv_MutexUnlock(&preserveMutex);
}

// Handles --

extern "C" KivHandle KivHandleCreate(void *ptr) {
    auto *handlePtr = static_cast<KivHandleStruct *>(Kiv_Alloc(sizeof(KivHandleStruct)));
    handlePtr->ptr = ptr;
    handlePtr->refCount = 0;
    return handlePtr;
}

extern "C" void KivHandleFree(KivHandle handle) {
    handle->ptr = nullptr;
    if (handle->refCount == 0) {
        Kiv_Free(handle);
    }
}

extern "C" KivHandle KivHandlePreserve(KivHandle handle) {
    handle->refCount++;
    return handle;
}

extern "C" void KivHandleRelease(KivHandle handle) {
    if (--handle->refCount == 0 && handle->ptr == nullptr) {
        Kiv_Free(handle);
    }
}
