// String values: creating values from text and appending to them.  (The
// character-indexed "string" type arrives with the string command; what is
// here works on the plain string form.)

#include "kivInt.h"

#include <cstdio>

namespace {

void PanicIfShared(Kiv_Obj *objPtr, const char *operation) {
    if (Kiv_IsShared(objPtr)) {
        KivPanicNoReturn("%s called with shared object", operation);
    }
}

// Makes sure the value has a heap string form of at least `needed` bytes
// plus the terminator, keeping its current text.  Returns the buffer.  When
// the buffer must move it is given room to spare (twice what is needed), so
// that repeated appends cost amortised constant time.
char *GrowStringRep(Kiv_Obj *objPtr, int needed, bool attempt) {
    size_t want = static_cast<size_t>(needed) + 1;
    if (objPtr->bytes != kivEmptyString && objPtr->bytes != nullptr
            && KivpBlockSize(objPtr->bytes) >= want) {
        return objPtr->bytes;
    }
    size_t roomy = want * 2;
    if (roomy > static_cast<size_t>(INT32_MAX)) {
        roomy = want;
    }
    char *oldBytes = objPtr->bytes == kivEmptyString ? nullptr : objPtr->bytes;
    char *buf = static_cast<char *>(Kiv_AttemptRealloc(oldBytes, static_cast<unsigned>(roomy)));
    if (buf == nullptr && roomy != want) {
        buf = static_cast<char *>(Kiv_AttemptRealloc(oldBytes, static_cast<unsigned>(want)));
    }
    if (buf == nullptr) {
        if (attempt) {
            return nullptr;
        }
        KivPanicNoReturn("unable to realloc %u bytes", static_cast<unsigned>(want));
    }
    if (oldBytes == nullptr) {
        buf[0] = '\0';
    }
    objPtr->bytes = buf;
    return buf;
}

}  // namespace

extern "C" Kiv_Obj *Kiv_NewStringObj(const char *bytes, int length) {
    KivEnsureInitialized();
    if (bytes == nullptr) {
        length = 0;
    } else if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    Kiv_Obj *objPtr = KivAllocObjStorage();
    objPtr->refCount = 0;
    objPtr->objType = nullptr;
    objPtr->bytes = nullptr;
    KivInitStringRep(objPtr, bytes, length);
    return objPtr;
}

extern "C" Kiv_Obj *Kiv_DbNewStringObj(const char *bytes, int length, const char *, int) {
    return Kiv_NewStringObj(bytes, length);
}

extern "C" void Kiv_SetStringObj(Kiv_Obj *objPtr, const char *bytes, int length) {
    PanicIfShared(objPtr, "Kiv_SetStringObj");
    if (bytes == nullptr) {
        length = 0;
    } else if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    KivFreeIntRep(objPtr);
    // The text may point into the value's own string form: copy first.
    char *oldBytes = objPtr->bytes;
    objPtr->bytes = nullptr;
    KivInitStringRep(objPtr, bytes, length);
    if (oldBytes != nullptr && oldBytes != kivEmptyString) {
        Kiv_Free(oldBytes);
    }
}

extern "C" int Kiv_AttemptSetObjLength(Kiv_Obj *objPtr, int length) {
    PanicIfShared(objPtr, "Kiv_AttemptSetObjLength");
    if (length < 0) {
        return 0;
    }
    Kiv_GetString(objPtr);
    if (length > objPtr->length || objPtr->bytes == kivEmptyString) {
        if (length == 0) {
            KivFreeIntRep(objPtr);
            return 1;
        }
        if (GrowStringRep(objPtr, length, true) == nullptr) {
            return 0;
        }
    }
    objPtr->bytes[length] = '\0';
    objPtr->length = length;
    KivFreeIntRep(objPtr);
    return 1;
}

extern "C" void Kiv_SetObjLength(Kiv_Obj *objPtr, int length) {
    PanicIfShared(objPtr, "Kiv_SetObjLength");
    if (length < 0) {
        KivPanicNoReturn("Kiv_SetObjLength: negative length requested: %d (integer overflow?)",
                length);
    }
    Kiv_GetString(objPtr);
    if (length > objPtr->length || objPtr->bytes == kivEmptyString) {
        if (length == 0) {
            KivFreeIntRep(objPtr);
            return;
        }
        GrowStringRep(objPtr, length, false);
    }
    objPtr->bytes[length] = '\0';
    objPtr->length = length;
    KivFreeIntRep(objPtr);
}

extern "C" void Kiv_AppendToObj(Kiv_Obj *objPtr, const char *bytes, int length) {
    PanicIfShared(objPtr, "Kiv_AppendToObj");
    if (bytes == nullptr) {
        return;
    }
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    Kiv_GetString(objPtr);
    if (length == 0) {
        return;
    }
    int oldLength = objPtr->length;
    if (length > INT32_MAX - oldLength - 1) {
        KivPanicNoReturn("max size for a Kiv value (%d bytes) exceeded", INT32_MAX);
    }
    // The appended text may live inside this value's own buffer.
    const char *base = objPtr->bytes;
    bool selfAppend = bytes >= base && bytes < base + oldLength + 1;
    ptrdiff_t offset = bytes - base;
    char *buf = GrowStringRep(objPtr, oldLength + length, false);
    if (selfAppend) {
        bytes = buf + offset;
    }
    std::memmove(buf + oldLength, bytes, static_cast<size_t>(length));
    objPtr->length = oldLength + length;
    buf[objPtr->length] = '\0';
    KivFreeIntRep(objPtr);
}

extern "C" void Kiv_AppendObjToObj(Kiv_Obj *objPtr, Kiv_Obj *appendObjPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(appendObjPtr, &length);
    Kiv_AppendToObj(objPtr, bytes, length);
}

extern "C" void Kiv_AppendStringsToObjVA(Kiv_Obj *objPtr, va_list argList) {
    PanicIfShared(objPtr, "Kiv_AppendStringsToObj");
    for (;;) {
        const char *bytes = va_arg(argList, const char *);
        if (bytes == nullptr) {
            break;
        }
        Kiv_AppendToObj(objPtr, bytes, -1);
    }
}

extern "C" void Kiv_AppendStringsToObj(Kiv_Obj *objPtr, ...) {
    va_list argList;
    va_start(argList, objPtr);
    Kiv_AppendStringsToObjVA(objPtr, argList);
    va_end(argList);
}
