// The threading layer on POSIX threads: lazily created mutexes and
// condition variables, per-thread data blocks found by process-wide keys,
// and the registries that let the process finalise every lazily created
// synchronisation object.

#include "kivInt.h"

#include <cerrno>
#include <pthread.h>
#include <sys/time.h>
#include <cstdlib>

namespace {

// Guards lazy creation of mutexes and conditions and the registries.
pthread_mutex_t masterLock = PTHREAD_MUTEX_INITIALIZER;
// Taken around process-wide start-up and finalisation.
pthread_mutex_t initLock = PTHREAD_MUTEX_INITIALIZER;
// Handed to the memory allocator; created on first request.
Kiv_Mutex allocLock = nullptr;

// Addresses of initialised handles, so finalisation can destroy them all.
// Empty slots (left by finalised objects) are reused first.
struct Registry {
    void ***slots = nullptr;
    // High-water mark of the slots in use. Forgetting a handle leaves an empty slot below it, so
    // the count does not drop.
    int num = 0;
    int capacity = 0;
};
Registry mutexRegistry;
Registry condRegistry;

// Takes no lock itself, so the caller must hold masterLock. The slot stores the address of the
// caller's handle variable, not the object behind it, so that variable must stay where it is until
// it is forgotten.
void RegisterHandle(Registry &reg, void **handlePtr) {
    for (int i = 0; i < reg.num; i++) {
        if (reg.slots[i] == nullptr) {
            reg.slots[i] = handlePtr;
            return;
        }
    }
    // The first registration finds 0 == 0 and allocates 8 slots. With all 8 taken, a ninth handle
    // raises the capacity to 16 and lands in slot 8.
    if (reg.num == reg.capacity) {
        // Grow by 8, compacting away empty slots.
        int newCapacity = reg.capacity + 8;
        void ***newSlots = static_cast<void ***>(std::calloc(newCapacity, sizeof(void **)));
        if (newSlots == nullptr) {
            KivPanicNoReturn("unable to grow the synchronisation registry");
        }
        int n = 0;
        for (int i = 0; i < reg.num; i++) {
            if (reg.slots[i] != nullptr) {
                newSlots[n++] = reg.slots[i];
            }
        }
        std::free(reg.slots);
        reg.slots = newSlots;
        reg.num = n;
        reg.capacity = newCapacity;
    }
    reg.slots[reg.num++] = handlePtr;
}

// Also called with masterLock held. A handle that was never registered matches no slot, and the
// call then changes nothing.
void ForgetHandle(Registry &reg, void **handlePtr) {
    for (int i = 0; i < reg.num; i++) {
        if (reg.slots[i] == handlePtr) {
            reg.slots[i] = nullptr;
            return;
        }
    }
}

// Returns the pthread mutex behind a handle, creating it on first use. The common case costs one
// atomic load; masterLock is taken only while the handle still reads as null.
pthread_mutex_t *GetMutex(Kiv_Mutex *mutexPtr) {
    auto *m = reinterpret_cast<pthread_mutex_t *>(
            __atomic_load_n(reinterpret_cast<void **>(mutexPtr), __ATOMIC_ACQUIRE));
    if (m != nullptr) {
        return m;
    }
    pthread_mutex_lock(&masterLock);
    // Another thread may have created the mutex between the unlocked load and this point, so the
    // handle is read again to avoid creating a second one.
    m = reinterpret_cast<pthread_mutex_t *>(*mutexPtr);
    if (m == nullptr) {
        m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
        if (m == nullptr) {
            KivPanicNoReturn("could not allocate lock");
        }
        pthread_mutex_init(m, nullptr);
        RegisterHandle(mutexRegistry, reinterpret_cast<void **>(mutexPtr));
        // Published last: the release store pairs with the acquire load above, so a thread that
        // sees the pointer also sees an initialised mutex.
        __atomic_store_n(reinterpret_cast<void **>(mutexPtr), static_cast<void *>(m),
                __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&masterLock);
    return m;
}

// ---------------------------------------------------------------------
// Thread data: each thread has a table of block pointers indexed by key.
// ---------------------------------------------------------------------

struct TSDTable {
    int capacity;
    void **blocks;
};

pthread_key_t tsdKey;
pthread_once_t tsdOnce = PTHREAD_ONCE_INIT;
int nextKeyIndex = 0;  // last index handed out; guarded by masterLock

// Runs as the pthread key destructor at thread exit and is also called directly by
// KivFinalizeThreadData. Blocks came from Kiv_Alloc and go back through Kiv_Free, while the table
// and its array came from the C library.
void FreeTSDTable(void *data) {
    auto *table = static_cast<TSDTable *>(data);
    if (table == nullptr) {
        return;
    }
    for (int i = 0; i < table->capacity; i++) {
        if (table->blocks[i] != nullptr) {
            Kiv_Free(table->blocks[i]);
        }
    }
    std::free(table->blocks);
    std::free(table);
}

void CreateTSDKey() {
    if (pthread_key_create(&tsdKey, FreeTSDTable) != 0) {
        KivPanicNoReturn("unable to create pthread key!");
    }
}

// With create false, a thread that has no table gets null, so a lookup allocates nothing.
TSDTable *GetTSDTable(bool create) {
    // The key must exist before pthread_getspecific can use it; pthread_once makes exactly one
    // thread create it.
    pthread_once(&tsdOnce, CreateTSDKey);
    auto *table = static_cast<TSDTable *>(pthread_getspecific(tsdKey));
    if (table == nullptr && create) {
        table = static_cast<TSDTable *>(std::malloc(sizeof(TSDTable)));
        if (table == nullptr) {
            KivPanicNoReturn("unable to allocate TSDTable");
        }
        table->capacity = 8;
        table->blocks = static_cast<void **>(std::calloc(8, sizeof(void *)));
        if (table->blocks == nullptr) {
            KivPanicNoReturn("unable to allocate TSDTable");
        }
        if (pthread_setspecific(tsdKey, table) != 0) {
            KivPanicNoReturn("unable to set master TSD value");
        }
    }
    return table;
}

}  // namespace

extern "C" Kiv_ThreadId Kiv_GetCurrentThread(void) {
    return reinterpret_cast<Kiv_ThreadId>(pthread_self());
}

extern "C" void Kiv_MutexLock(Kiv_Mutex *mutexPtr) {
    pthread_mutex_lock(GetMutex(mutexPtr));
}

// A handle that is still null was never locked, so there is nothing to release.
extern "C" void Kiv_MutexUnlock(Kiv_Mutex *mutexPtr) {
    auto *m = reinterpret_cast<pthread_mutex_t *>(*mutexPtr);
    if (m != nullptr) {
        pthread_mutex_unlock(m);
    }
}

// No thread may hold or be waiting for the mutex at this point. The handle is reset to null, so a
// later lock would create and register a new mutex.
extern "C" void Kiv_MutexFinalize(Kiv_Mutex *mutexPtr) {
    pthread_mutex_lock(&masterLock);
    auto *m = reinterpret_cast<pthread_mutex_t *>(*mutexPtr);
    if (m != nullptr) {
        pthread_mutex_destroy(m);
        std::free(m);
        *mutexPtr = nullptr;
    }
    ForgetHandle(mutexRegistry, reinterpret_cast<void **>(mutexPtr));
    pthread_mutex_unlock(&masterLock);
}

// The caller must hold the mutex, which is released during the wait and held again on return.
// Nothing reports whether a notification, a timeout or a spurious wakeup ended the wait, so
// callers must recheck their condition.
extern "C" void Kiv_ConditionWait(Kiv_Condition *condPtr, Kiv_Mutex *mutexPtr,
        const Kiv_Time *timePtr) {
    auto *c = reinterpret_cast<pthread_cond_t *>(
            __atomic_load_n(reinterpret_cast<void **>(condPtr), __ATOMIC_ACQUIRE));
    if (c == nullptr) {
        pthread_mutex_lock(&masterLock);
        c = reinterpret_cast<pthread_cond_t *>(*condPtr);
        if (c == nullptr) {
            c = static_cast<pthread_cond_t *>(std::malloc(sizeof(pthread_cond_t)));
            if (c == nullptr) {
                KivPanicNoReturn("could not allocate condition");
            }
            pthread_cond_init(c, nullptr);
            RegisterHandle(condRegistry, reinterpret_cast<void **>(condPtr));
            __atomic_store_n(reinterpret_cast<void **>(condPtr), static_cast<void *>(c),
                    __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&masterLock);
    }
    pthread_mutex_t *m = GetMutex(mutexPtr);
    if (timePtr == nullptr) {
        pthread_cond_wait(c, m);
    } else {
        // timePtr is a relative interval, but pthread_cond_timedwait takes an absolute time. At
        // 100 s 900000 us, a wait of 2 s 300000 us sums to 102 s 1200000 us, which carries to 103
        // s 200000 us. Without the carry tv_nsec could reach a full second, which the call
        // rejects.
        struct timeval now;
        gettimeofday(&now, nullptr);
        long sec = now.tv_sec + timePtr->sec;
        long usec = now.tv_usec + timePtr->usec;
        sec += usec / 1000000;
        usec %= 1000000;
        struct timespec deadline;
        deadline.tv_sec = sec;
        deadline.tv_nsec = usec * 1000;
        pthread_cond_timedwait(c, m, &deadline);
    }
}

extern "C" void Kiv_ConditionNotify(Kiv_Condition *condPtr) {
    auto *c = reinterpret_cast<pthread_cond_t *>(
            __atomic_load_n(reinterpret_cast<void **>(condPtr), __ATOMIC_ACQUIRE));
    // The condition is created by the first wait, so null means there is no waiter to wake.
    if (c != nullptr) {
        pthread_cond_broadcast(c);
    }
}

extern "C" void Kiv_ConditionFinalize(Kiv_Condition *condPtr) {
    pthread_mutex_lock(&masterLock);
    auto *c = reinterpret_cast<pthread_cond_t *>(*condPtr);
    if (c != nullptr) {
        pthread_cond_destroy(c);
        std::free(c);
        *condPtr = nullptr;
    }
    ForgetHandle(condRegistry, reinterpret_cast<void **>(condPtr));
    pthread_mutex_unlock(&masterLock);
}

extern "C" Kiv_Mutex *Kiv_GetAllocMutex(void) {
    GetMutex(&allocLock);
    return &allocLock;
}

// Not recursive: a thread must not call this again before KivpInitUnlock. Being separate from
// masterLock, it can be held while mutexes and conditions are created lazily.
extern "C" void KivpInitLock(void) {
    pthread_mutex_lock(&initLock);
}

extern "C" void KivpInitUnlock(void) {
    pthread_mutex_unlock(&initLock);
}

// Returns the calling thread's block for this key, zero-filled on first use. The size counts only
// when the block is allocated; later calls in that thread ignore it. Growing the table moves just
// the pointer array, so block addresses already handed out stay valid.
extern "C" void *Kiv_GetThreadData(Kiv_ThreadDataKey *keyPtr, int size) {
    int index = __atomic_load_n(keyPtr, __ATOMIC_ACQUIRE);
    if (index == 0) {
        pthread_mutex_lock(&masterLock);
        index = *keyPtr;
        if (index == 0) {
            // Indexes start at 1 because 0 in a key means none has been assigned; slot 0 of each
            // table therefore stays empty.
            index = ++nextKeyIndex;
            __atomic_store_n(keyPtr, index, __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&masterLock);
    }
    TSDTable *table = GetTSDTable(true);
    if (index >= table->capacity) {
        // From capacity 8, index 8 doubles the table to 16. Index 20 would not fit in 16, so the
        // capacity becomes 30.
        int newCapacity = 2 * table->capacity;
        if (newCapacity <= index) {
            newCapacity = index + 10;
        }
        void **blocks = static_cast<void **>(
                std::realloc(table->blocks, sizeof(void *) * newCapacity));
        if (blocks == nullptr) {
            KivPanicNoReturn("unable to reallocate TSDTable");
        }
        // realloc leaves the added slots uninitialised, and null is what marks a block as not yet
        // allocated.
        for (int i = table->capacity; i < newCapacity; i++) {
            blocks[i] = nullptr;
        }
        table->blocks = blocks;
        table->capacity = newCapacity;
    }
    void *block = table->blocks[index];
    if (block == nullptr) {
        block = Kiv_Alloc(static_cast<unsigned int>(size));
        std::memset(block, 0, static_cast<size_t>(size));
        table->blocks[index] = block;
    }
    return block;
}

// Looks up without creating: null means this thread has no block for the key yet.
extern "C" void *KivThreadDataKeyGet(Kiv_ThreadDataKey *keyPtr) {
    int index = __atomic_load_n(keyPtr, __ATOMIC_ACQUIRE);
    if (index == 0) {
        return nullptr;
    }
    TSDTable *table = GetTSDTable(false);
    if (table == nullptr || index >= table->capacity) {
        return nullptr;
    }
    return table->blocks[index];
}

extern "C" void KivFinalizeThreadData(void) {
    TSDTable *table = GetTSDTable(false);
    if (table != nullptr) {
        // Cleared before the free so that the key destructor does not free the same table again at
        // thread exit. Keys keep their indexes, so a later Kiv_GetThreadData call starts over with
        // a new table and zeroed blocks.
        pthread_setspecific(tsdKey, nullptr);
        FreeTSDTable(table);
    }
}
