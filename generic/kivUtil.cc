// Text utilities shared by the whole library: dynamic strings, the quoting
// and splitting of list elements, and process-global values (process-wide
// text settings that every thread reads as a value of its own).

#include "kivInt.h"
#include "kivParseInt.h"

#include <utility>

#include <climits>

// Exit hooks of the event layer.  They are referenced weakly so that this
// module also works in programs that do not link the exit machinery; with
// no hook present the cleanup below simply does not run.
extern "C" {
void Kiv_CreateExitHandler(void (*proc)(Kiv_ClientData), Kiv_ClientData clientData)
        __attribute__((weak));
void Kiv_CreateThreadExitHandler(void (*proc)(Kiv_ClientData), Kiv_ClientData clientData)
        __attribute__((weak));
}

namespace {

// White space between list elements.
inline bool IsListSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[noreturn]] void PanicTooLarge() {
    KivPanicNoReturn("max size for a Kiv value (%d bytes) exceeded", INT_MAX);
}

// ------------------------------------------------------------------------
// Dynamic string storage
// ------------------------------------------------------------------------

inline void DStringReset(Kiv_DString *dsPtr) {
    dsPtr->text = dsPtr->inlineSpace;
    dsPtr->length = 0;
    dsPtr->capacity = KIV_DSTRING_STATIC_SIZE;
    dsPtr->inlineSpace[0] = '\0';
}

// Twice the size, clamped to what the length field can address.
inline int DoubledCapacity(long long size) {
    if (size >= INT_MAX) {
        PanicTooLarge();
    }
    long long doubled = 2 * size;
    return doubled > INT_MAX ? INT_MAX : static_cast<int>(doubled);
}

// Moves the text into a buffer of newCapacity bytes.  The first growth
// leaves the inline space; later ones reallocate the heap buffer.
void DStringGrow(Kiv_DString *dsPtr, int newCapacity) {
    if (dsPtr->text == dsPtr->inlineSpace) {
        char *newText = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(newCapacity)));
        std::memcpy(newText, dsPtr->text, static_cast<std::size_t>(dsPtr->length));
        dsPtr->text = newText;
    } else {
        dsPtr->text = static_cast<char *>(
                Kiv_Realloc(dsPtr->text, static_cast<unsigned int>(newCapacity)));
    }
    dsPtr->capacity = newCapacity;
}

// True when p points into the string's current buffer, so that a source
// inside it must be found again after the buffer moves.
inline bool PointsIntoBuffer(const Kiv_DString *dsPtr, const char *p) {
    auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto base = reinterpret_cast<std::uintptr_t>(dsPtr->text);
    return addr >= base && addr < base + static_cast<std::uintptr_t>(dsPtr->capacity);
}

}  // namespace

// ------------------------------------------------------------------------
// Dynamic strings
// ------------------------------------------------------------------------

extern "C" void Kiv_DStringInit(Kiv_DString *dsPtr) {
    DStringReset(dsPtr);
}

extern "C" char *Kiv_DStringAppend(Kiv_DString *dsPtr, const char *bytes, int length) {
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    const long long newSize = static_cast<long long>(dsPtr->length) + length;
    if (newSize >= dsPtr->capacity) {
        const bool inside = PointsIntoBuffer(dsPtr, bytes);
        const std::ptrdiff_t offset = bytes - dsPtr->text;
        DStringGrow(dsPtr, DoubledCapacity(newSize));
        if (inside) {
            bytes = dsPtr->text + offset;
        }
    }
    if (length > 0) {
        std::memmove(dsPtr->text + dsPtr->length, bytes, static_cast<std::size_t>(length));
    }
    dsPtr->length = static_cast<int>(newSize);
    dsPtr->text[newSize] = '\0';
    return dsPtr->text;
}

extern "C" void KivDStringAppendObj(Kiv_DString *dsPtr, Kiv_Obj *objPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    Kiv_DStringAppend(dsPtr, bytes, length);
}

extern "C" void KivDStringAppendDString(Kiv_DString *dsPtr, Kiv_DString *toAppendPtr) {
    Kiv_DStringAppend(dsPtr, toAppendPtr->text, toAppendPtr->length);
}

extern "C" int KivNeedSpace(const char *start, const char *end) {
    // An empty text needs no separator.
    if (end == start) {
        return 0;
    }
    const char *p = end - 1;
    if (*p == '{') {
        // A run of open braces: no space if it reaches back to the start
        // (the text opens sublists) or follows a separating space.
        while (*p == '{') {
            if (p == start) {
                return 0;
            }
            p--;
        }
    }
    // White space ends the text already, unless a backslash makes it part
    // of the last element.
    if (IsListSpace(*p) && (p == start || p[-1] != '\\')) {
        return 0;
    }
    return 1;
}

extern "C" char *Kiv_DStringAppendElement(Kiv_DString *dsPtr, const char *element) {
    // An element taken from this string itself is quoted from a copy: the
    // separator and the conversion write over the bytes it ends with, and
    // growing may move them.
    char *copy = nullptr;
    if (PointsIntoBuffer(dsPtr, element)) {
        const std::size_t length = std::strlen(element);
        copy = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(length + 1)));
        std::memcpy(copy, element, length + 1);
        element = copy;
    }

    const int needSpace = KivNeedSpace(dsPtr->text, dsPtr->text + dsPtr->length);

    // After a separator the element is not at the start of a list, so a
    // leading "#" cannot be taken for a comment.
    int flags = needSpace ? ELEM_NO_HASH_QUOTE : 0;
    const long long newSize = static_cast<long long>(dsPtr->length) + needSpace
            + KivScanElement(element, -1, &flags);
    if (needSpace) {
        flags |= ELEM_NO_HASH_QUOTE;
    }
    if (newSize >= dsPtr->capacity) {
        DStringGrow(dsPtr, DoubledCapacity(newSize));
    }

    char *dst = dsPtr->text + dsPtr->length;
    if (needSpace) {
        *dst++ = ' ';
    }
    dst += KivConvertElement(element, -1, dst, flags);
    *dst = '\0';
    dsPtr->length = static_cast<int>(dst - dsPtr->text);
    if (copy != nullptr) {
        Kiv_Free(copy);
    }
    return dsPtr->text;
}

extern "C" void Kiv_DStringStartSublist(Kiv_DString *dsPtr) {
    if (KivNeedSpace(dsPtr->text, dsPtr->text + dsPtr->length)) {
        Kiv_DStringAppend(dsPtr, " {", 2);
    } else {
        Kiv_DStringAppend(dsPtr, "{", 1);
    }
}

extern "C" void Kiv_DStringEndSublist(Kiv_DString *dsPtr) {
    Kiv_DStringAppend(dsPtr, "}", 1);
}

extern "C" void Kiv_DStringSetLength(Kiv_DString *dsPtr, int length) {
    if (length < 0) {
        length = 0;
    }
    if (length >= dsPtr->capacity) {
        long long newCapacity = 2LL * dsPtr->capacity;
        if (newCapacity <= length) {
            newCapacity = static_cast<long long>(length) + 1;
        }
        if (newCapacity > INT_MAX) {
            newCapacity = INT_MAX;
            if (newCapacity <= length) {
                PanicTooLarge();
            }
        }
        DStringGrow(dsPtr, static_cast<int>(newCapacity));
    }
    dsPtr->length = length;
    dsPtr->text[length] = '\0';
}

extern "C" void Kiv_DStringFree(Kiv_DString *dsPtr) {
    if (dsPtr->text != dsPtr->inlineSpace) {
        Kiv_Free(dsPtr->text);
    }
    DStringReset(dsPtr);
}

extern "C" Kiv_Obj *KivDStringToObj(Kiv_DString *dsPtr) {
    Kiv_Obj *result;
    if (dsPtr->length == 0) {
        result = Kiv_NewObj();
        Kiv_DStringFree(dsPtr);
        return result;
    }
    if (dsPtr->text == dsPtr->inlineSpace) {
        result = Kiv_NewStringObj(dsPtr->text, dsPtr->length);
    } else {
        // The heap buffer came from Kiv_Alloc and holds the terminator, so
        // it can become the value's string form as it is.
        result = Kiv_NewObj();
        result->bytes = dsPtr->text;
        result->length = dsPtr->length;
    }
    DStringReset(dsPtr);
    return result;
}

extern "C" void Kiv_DStringResult(Kiv_Interp *interp, Kiv_DString *dsPtr) {
    Kiv_ResetResult(interp);
    Kiv_SetObjResult(interp, KivDStringToObj(dsPtr));
}

extern "C" void Kiv_DStringGetResult(Kiv_Interp *interp, Kiv_DString *dsPtr) {
    Kiv_DStringFree(dsPtr);
    Kiv_Obj *objPtr = Kiv_GetObjResult(interp);
    int length;
    char *bytes = Kiv_GetStringFromObj(objPtr, &length);

    if (Kiv_IsShared(objPtr)) {
        Kiv_DStringAppend(dsPtr, bytes, length);
    } else {
        // Nobody else sees the value: take its buffer instead of copying.
        if (length > 0 && bytes != kivEmptyString) {
            dsPtr->text = bytes;
            dsPtr->length = length;
            dsPtr->capacity = length + 1;
            objPtr->bytes = kivEmptyString;
            objPtr->length = 0;
        }
        KivFreeIntRep(objPtr);
    }
    Kiv_ResetResult(interp);
}

// ------------------------------------------------------------------------
// List elements: scanning, quoting and splitting
// ------------------------------------------------------------------------

extern "C" int KivScanElement(const char *src, int length, int *flagPtr) {
    // An empty element is written as "{}".
    if (src == nullptr || length == 0 || (length < 0 && *src == '\0')) {
        *flagPtr = ELEM_BRACED;
        return 2;
    }

    bool forbidBare = (*src == '{' || *src == '"');
    bool preferBrace = forbidBare;
    bool preferEscape = false;
    bool requireEscape = false;
    long long extra = 0;
    long long braceCount = 0;
    int nesting = 0;

    const char *p = src;
    const char *end = (length < 0) ? nullptr : src + length;
    // Inside a counted element a zero byte is ordinary.
    auto atEnd = [&](const char *q) { return end == nullptr ? *q == '\0' : q >= end; };

    for (; !atEnd(p); p++) {
        switch (*p) {
        case '{':
            extra++;
            braceCount++;
            nesting++;
            break;
        case '}':
            extra++;
            braceCount++;
            nesting--;
            if (nesting < 0) {
                // A close brace without its open brace cannot be braced.
                requireEscape = true;
            }
            break;
        case '"':
        case ']':
            extra++;
            forbidBare = true;
            preferEscape = true;
            break;
        case '[':
        case '$':
        case ';':
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            extra++;
            forbidBare = true;
            preferBrace = true;
            break;
        case '\\':
            extra++;
            if (atEnd(p + 1)) {
                // A final backslash would escape the closing brace.
                requireEscape = true;
            } else if (p[1] == '\n') {
                // Inside braces a backslash-newline would still be
                // substituted, so only escaping keeps it.
                extra++;
                requireEscape = true;
                p++;
            } else if (p[1] == '{' || p[1] == '}' || p[1] == '\\') {
                extra++;
                forbidBare = true;
                preferBrace = true;
                p++;
            } else {
                forbidBare = true;
                preferBrace = true;
            }
            break;
        default:
            break;
        }
    }
    if (nesting != 0) {
        requireEscape = true;
    }

    const long long len = p - src;
    const int flags = *flagPtr;
    const long long hash = (*src == '#' && !(flags & ELEM_NO_HASH_QUOTE)) ? 1 : 0;
    bool noBraces = (flags & ELEM_NO_BRACES) != 0;
    long long bytesNeeded;
    int mode;

    if (requireEscape) {
        mode = ELEM_ESCAPED;
        bytesNeeded = len + extra + hash;
    } else {
        if (flags & ELEM_ANY) {
            // Size for whichever mode the caller will ask for later.
            if (extra < 2) {
                extra = 2;
            }
            noBraces = true;
        }
        if (!forbidBare) {
            // A bare "#" element is braced by the conversion.
            mode = ELEM_BARE;
            bytesNeeded = len + 2 * hash;
        } else if (preferEscape && !preferBrace) {
            mode = ELEM_ESCAPED_KEEP_BRACES;
            bytesNeeded = len + extra + hash - braceCount;
            if (noBraces) {
                bytesNeeded += braceCount;
            }
        } else {
            mode = ELEM_BRACED;
            bytesNeeded = noBraces ? len + extra + hash : len + 2;
        }
    }

    if (bytesNeeded > INT_MAX) {
        KivPanicNoReturn("KivScanElement: string length overflow");
    }
    *flagPtr = mode;
    return static_cast<int>(bytesNeeded);
}

extern "C" int KivConvertElement(const char *src, int length, char *dst, int flags) {
    if (src == nullptr || length == 0 || (length < 0 && *src == '\0')) {
        dst[0] = '{';
        dst[1] = '}';
        return 2;
    }

    int mode = ((flags & ELEM_NO_BRACES) && (flags & ELEM_BRACED))
            ? ELEM_ESCAPED : (flags & ELEM_ESCAPED_KEEP_BRACES);
    char *out = dst;
    const char *p = src;
    const char *end = (length < 0) ? nullptr : src + length;
    auto atEnd = [&](const char *q) { return end == nullptr ? *q == '\0' : q >= end; };

    // A leading "#" of a first element would read back as a comment.
    if (*src == '#' && !(flags & ELEM_NO_HASH_QUOTE)) {
        if (mode == ELEM_ESCAPED) {
            *out++ = '\\';
            *out++ = '#';
            p++;
        } else {
            mode = ELEM_BRACED;
        }
    }

    switch (mode) {
    case ELEM_BARE:
        for (; !atEnd(p); p++) {
            *out++ = *p;
        }
        return static_cast<int>(out - dst);
    case ELEM_BRACED:
        *out++ = '{';
        for (; !atEnd(p); p++) {
            *out++ = *p;
        }
        *out++ = '}';
        return static_cast<int>(out - dst);
    default:
        break;
    }

    const bool escapeBraces = (mode == ELEM_ESCAPED);
    for (; !atEnd(p); p++) {
        char c = *p;
        switch (c) {
        case '\t': *out++ = '\\'; *out++ = 't'; break;
        case '\n': *out++ = '\\'; *out++ = 'n'; break;
        case '\v': *out++ = '\\'; *out++ = 'v'; break;
        case '\f': *out++ = '\\'; *out++ = 'f'; break;
        case '\r': *out++ = '\\'; *out++ = 'r'; break;
        case ' ':
        case '"':
        case '$':
        case ';':
        case '[':
        case '\\':
        case ']':
            *out++ = '\\';
            *out++ = c;
            break;
        case '{':
        case '}':
            if (escapeBraces) {
                *out++ = '\\';
            }
            *out++ = c;
            break;
        default:
            *out++ = c;
            break;
        }
    }
    return static_cast<int>(out - dst);
}

extern "C" int Kiv_ScanCountedElement(const char *src, int length, int *flagPtr) {
    // The caller may convert later with or without braces: size for both.
    int flags = ELEM_ANY;
    int bytes = KivScanElement(src, length, &flags);
    *flagPtr = flags;
    return bytes;
}

extern "C" int Kiv_ScanElement(const char *src, int *flagPtr) {
    return Kiv_ScanCountedElement(src, -1, flagPtr);
}

extern "C" int Kiv_ConvertCountedElement(const char *src, int length, char *dst, int flags) {
    int written = KivConvertElement(src, length, dst, flags);
    dst[written] = '\0';
    return written;
}

extern "C" int Kiv_ConvertElement(const char *src, char *dst, int flags) {
    return Kiv_ConvertCountedElement(src, -1, dst, flags);
}

namespace {

// Leaves a list parse error in the interpreter, quoting the bytes that
// follow a closing brace or quote (up to white space, the end or 20 bytes).
void ListJunkError(Kiv_Interp *interp, const char *what, const char *p, const char *limit) {
    if (interp == nullptr) {
        return;
    }
    const char *q = p;
    while (q < limit && !IsListSpace(*q) && (q - p) < 20) {
        q++;
    }
    KivSetError(interp, {"list element in ", what, " followed by \"",
            std::string_view(p, static_cast<size_t>(q - p)), "\" instead of space"},
            {"KIV", "VALUE", "LIST", "JUNK"});
}

// Length of the backslash sequence at p (never past limit).
inline int BackslashLength(const char *p, const char *limit) {
    int numRead;
    KivParseBackslash(p, static_cast<int>(limit - p), &numRead, nullptr);
    return numRead > 0 ? numRead : 1;
}

}  // namespace

extern "C" int KivFindElement(Kiv_Interp *interp, const char *list, int listLength,
        const char **elementPtr, const char **nextPtr, int *sizePtr, int *literalPtr) {
    if (listLength < 0) {
        listLength = static_cast<int>(std::strlen(list));
    }
    const char *p = list;
    const char *limit = list + listLength;
    int literal = 1;

    while (p < limit && IsListSpace(*p)) {
        p++;
    }
    if (p == limit) {
        *elementPtr = limit;
        *nextPtr = limit;
        if (sizePtr != nullptr) {
            *sizePtr = 0;
        }
        if (literalPtr != nullptr) {
            *literalPtr = 1;
        }
        return KIV_OK;
    }

    const char *elemStart;
    const char *elemEnd;
    if (*p == '{') {
        // Braced: literal up to the matching close brace.
        int openBraces = 1;
        p++;
        elemStart = p;
        for (;;) {
            if (p >= limit) {
                if (interp != nullptr) {
                    KivSetError(interp, {"unmatched open brace in list"},
                            {"KIV", "VALUE", "LIST", "BRACE"});
                }
                return KIV_ERROR;
            }
            if (*p == '{') {
                openBraces++;
            } else if (*p == '}') {
                if (--openBraces == 0) {
                    break;
                }
            } else if (*p == '\\') {
                // An escaped brace does not count.
                p += BackslashLength(p, limit);
                continue;
            }
            p++;
        }
        elemEnd = p;
        p++;
        if (p < limit && !IsListSpace(*p)) {
            ListJunkError(interp, "braces", p, limit);
            return KIV_ERROR;
        }
    } else if (*p == '"') {
        // Quoted: up to the next double quote, with backslash sequences.
        p++;
        elemStart = p;
        for (;;) {
            if (p >= limit) {
                if (interp != nullptr) {
                    KivSetError(interp, {"unmatched open quote in list"},
                            {"KIV", "VALUE", "LIST", "QUOTE"});
                }
                return KIV_ERROR;
            }
            if (*p == '"') {
                break;
            }
            if (*p == '\\') {
                literal = 0;
                p += BackslashLength(p, limit);
                continue;
            }
            p++;
        }
        elemEnd = p;
        p++;
        if (p < limit && !IsListSpace(*p)) {
            ListJunkError(interp, "quotes", p, limit);
            return KIV_ERROR;
        }
    } else {
        // Bare word up to white space; an escaped space stays in the word.
        elemStart = p;
        while (p < limit && !IsListSpace(*p)) {
            if (*p == '\\') {
                literal = 0;
                p += BackslashLength(p, limit);
            } else {
                p++;
            }
        }
        elemEnd = p;
    }

    while (p < limit && IsListSpace(*p)) {
        p++;
    }
    *elementPtr = elemStart;
    *nextPtr = p;
    if (sizePtr != nullptr) {
        *sizePtr = static_cast<int>(elemEnd - elemStart);
    }
    if (literalPtr != nullptr) {
        *literalPtr = literal;
    }
    return KIV_OK;
}

extern "C" int KivCopyAndCollapse(int count, const char *src, char *dst) {
    int newCount = 0;
    while (count > 0) {
        char c = *src;
        if (c == '\\') {
            int numRead;
            int backslashCount = KivParseBackslash(src, count, &numRead, dst);
            dst += backslashCount;
            newCount += backslashCount;
            src += numRead;
            count -= numRead;
        } else {
            *dst++ = c;
            newCount++;
            src++;
            count--;
        }
    }
    *dst = '\0';
    return newCount;
}

extern "C" int KivMaxListLength(const char *bytes, int numBytes, const char **endPtr) {
    if (numBytes < 0) {
        numBytes = (bytes == nullptr) ? 0 : static_cast<int>(std::strlen(bytes));
    }
    const char *end = bytes + numBytes;
    if (endPtr != nullptr) {
        *endPtr = end;
    }
    if (numBytes == 0) {
        return 0;
    }
    // Every element after the first starts after a run of white space, so
    // counting the runs bounds the count from above.
    int count = IsListSpace(bytes[0]) ? 0 : 1;
    const char *p = bytes;
    while (p < end) {
        if (IsListSpace(*p)) {
            count++;
            do {
                p++;
            } while (p < end && IsListSpace(*p));
        } else {
            p++;
        }
    }
    if (IsListSpace(end[-1])) {
        count--;
    }
    return count;
}

extern "C" int Kiv_SplitList(Kiv_Interp *interp, const char *listStr, int *argcPtr,
        const char ***argvPtr) {
    const int length = static_cast<int>(std::strlen(listStr));
    const char *end;
    const int bound = KivMaxListLength(listStr, length, &end);

    // One block: the pointer array (with its null terminator), then the
    // element strings.  Elements never take more bytes than their source
    // plus the separator or delimiter that follows them.
    const std::size_t arrayBytes = (static_cast<std::size_t>(bound) + 1) * sizeof(char *);
    const std::size_t totalBytes = arrayBytes + static_cast<std::size_t>(length) + 1;
    if (totalBytes > UINT_MAX) {
        PanicTooLarge();
    }
    auto argv = static_cast<const char **>(Kiv_Alloc(static_cast<unsigned int>(totalBytes)));
    char *p = reinterpret_cast<char *>(argv) + arrayBytes;

    int i = 0;
    const char *l = listStr;
    while (l < end) {
        const char *element;
        const char *next;
        int elSize;
        int literal;
        if (KivFindElement(interp, l, static_cast<int>(end - l), &element, &next,
                &elSize, &literal) != KIV_OK) {
            Kiv_Free(argv);
            return KIV_ERROR;
        }
        if (element == end) {
            break;  // only white space was left
        }
        if (i >= bound) {
            Kiv_Free(argv);
            KivSetError(interp, {"internal error in Kiv_SplitList"},
                    {"KIV", "INTERNAL", "Kiv_SplitList"});
            return KIV_ERROR;
        }
        argv[i++] = p;
        if (literal) {
            std::memcpy(p, element, static_cast<std::size_t>(elSize));
            p[elSize] = '\0';
            p += elSize + 1;
        } else {
            p += KivCopyAndCollapse(elSize, element, p) + 1;
        }
        l = next;
    }
    argv[i] = nullptr;
    *argcPtr = i;
    *argvPtr = argv;
    return KIV_OK;
}

extern "C" char *Kiv_Merge(int argc, const char *const *argv) {
    if (argc <= 0) {
        char *result = static_cast<char *>(Kiv_Alloc(1));
        result[0] = '\0';
        return result;
    }

    // Two passes: size every element (keeping its mode), then convert into
    // one allocation of exactly that size.
    constexpr int kLocalFlags = 20;
    int localFlags[kLocalFlags];
    int *flagPtr = (argc > kLocalFlags)
            ? static_cast<int *>(Kiv_Alloc(static_cast<unsigned int>(argc) * sizeof(int)))
            : localFlags;

    long long bytesNeeded = 0;
    for (int i = 0; i < argc; i++) {
        flagPtr[i] = (i ? ELEM_NO_HASH_QUOTE : 0);
        bytesNeeded += KivScanElement(argv[i], -1, &flagPtr[i]);
        if (bytesNeeded > INT_MAX) {
            PanicTooLarge();
        }
    }
    bytesNeeded += argc;  // separators and the terminator
    if (bytesNeeded > INT_MAX) {
        PanicTooLarge();
    }

    char *result = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(bytesNeeded)));
    char *dst = result;
    for (int i = 0; i < argc; i++) {
        flagPtr[i] |= (i ? ELEM_NO_HASH_QUOTE : 0);
        dst += KivConvertElement(argv[i], -1, dst, flagPtr[i]);
        *dst++ = ' ';
    }
    dst[-1] = '\0';

    if (flagPtr != localFlags) {
        Kiv_Free(flagPtr);
    }
    return result;
}

// ------------------------------------------------------------------------
// Process-global values
//
// The text is shared by the process and guarded by the record's mutex;
// each thread keeps its own value made from it, cached under the epoch at
// which it was made, so a change reaches a thread at its next read.
// ------------------------------------------------------------------------

namespace {

// Each thread's cache of one process-global value is its thread-data block
// itself: a one-word-key table from epoch to a value holding one
// reference.  The block starts zeroed, so a null bucket array means the
// table is not initialised yet.
void ClearCache(Kiv_HashTable *tablePtr) {
    Kiv_HashSearch search;
    for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(tablePtr, &search); hPtr != nullptr;
            hPtr = Kiv_NextHashEntry(&search)) {
        Kiv_Obj *valuePtr = static_cast<Kiv_Obj *>(Kiv_GetHashValue(hPtr));
        Kiv_DecrRefCount(valuePtr);
        Kiv_DeleteHashEntry(hPtr);
    }
}

void FreeThreadCache(Kiv_ClientData clientData) {
    auto *pgvPtr = static_cast<ProcessGlobalValue *>(clientData);
    auto *cachePtr = static_cast<Kiv_HashTable *>(KivThreadDataKeyGet(&pgvPtr->key));
    if (cachePtr == nullptr || cachePtr->bucketArray == nullptr) {
        return;
    }
    ClearCache(cachePtr);
    Kiv_DeleteHashTable(cachePtr);
    cachePtr->bucketArray = nullptr;
}

Kiv_HashTable *GetThreadCache(ProcessGlobalValue *pgvPtr) {
    auto *cachePtr = static_cast<Kiv_HashTable *>(
            Kiv_GetThreadData(&pgvPtr->key, sizeof(Kiv_HashTable)));
    if (cachePtr->bucketArray == nullptr) {
        Kiv_InitHashTable(cachePtr, KIV_ONE_WORD_KEYS);
        if (Kiv_CreateThreadExitHandler != nullptr) {
            Kiv_CreateThreadExitHandler(FreeThreadCache, pgvPtr);
        }
    }
    return cachePtr;
}

// Process exit: the text goes, and the epoch moves so that no cached value
// is taken as current afterwards.
void FreeProcessGlobalValue(Kiv_ClientData clientData) {
    auto *pgvPtr = static_cast<ProcessGlobalValue *>(clientData);
    pgvPtr->epoch++;
    pgvPtr->numBytes = 0;
    Kiv_Free(pgvPtr->value);
    pgvPtr->value = nullptr;
    // Encodings are opaque here; releasing the recorded one is the
    // encoding layer's business once it keeps counts.
    pgvPtr->encoding = nullptr;
    Kiv_MutexFinalize(&pgvPtr->mutex);
}

inline void RegisterExitHandler(ProcessGlobalValue *pgvPtr) {
    if (Kiv_CreateExitHandler != nullptr) {
        Kiv_CreateExitHandler(FreeProcessGlobalValue, pgvPtr);
    }
}

inline void CacheValue(Kiv_HashTable *cachePtr, unsigned int epoch, Kiv_Obj *valuePtr) {
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(cachePtr,
            reinterpret_cast<const void *>(static_cast<std::uintptr_t>(epoch)), &isNew);
    Kiv_SetHashValue(hPtr, valuePtr);
    Kiv_IncrRefCount(valuePtr);
}

}  // namespace

extern "C" unsigned int KivSetProcessGlobalValue(ProcessGlobalValue *pgvPtr,
        Kiv_Obj *newValue, void *encoding) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(newValue, &length);

    Kiv_MutexLock(&pgvPtr->mutex);
    const unsigned int epoch = ++pgvPtr->epoch;
    if (pgvPtr->value != nullptr) {
        Kiv_Free(pgvPtr->value);
    } else {
        RegisterExitHandler(pgvPtr);
    }
    pgvPtr->value = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(length) + 1));
    std::memcpy(pgvPtr->value, bytes, static_cast<std::size_t>(length));
    pgvPtr->value[length] = '\0';
    pgvPtr->numBytes = static_cast<unsigned int>(length);
    pgvPtr->encoding = encoding;
    Kiv_MutexUnlock(&pgvPtr->mutex);

    // The setting thread sees the new value at once, as the very value it
    // passed in.  The reference is taken before the cache is cleared: the
    // value may be the one cached so far.
    Kiv_IncrRefCount(newValue);
    Kiv_HashTable *cachePtr = GetThreadCache(pgvPtr);
    ClearCache(cachePtr);
    CacheValue(cachePtr, epoch, newValue);
    Kiv_DecrRefCount(newValue);
    return epoch;
}

extern "C" Kiv_Obj *KivGetProcessGlobalValue(ProcessGlobalValue *pgvPtr) {
    // A text obtained in one encoding would be re-converted here when the
    // system encoding has changed since; until the encoding layer exists
    // the text is taken as it is.

    Kiv_HashTable *cachePtr = GetThreadCache(pgvPtr);

    Kiv_MutexLock(&pgvPtr->mutex);
    unsigned int epoch = pgvPtr->epoch;
    Kiv_MutexUnlock(&pgvPtr->mutex);

    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(cachePtr,
            reinterpret_cast<const void *>(static_cast<std::uintptr_t>(epoch)));
    if (hPtr != nullptr) {
        return static_cast<Kiv_Obj *>(Kiv_GetHashValue(hPtr));
    }

    ClearCache(cachePtr);
    Kiv_MutexLock(&pgvPtr->mutex);
    if (pgvPtr->value == nullptr && pgvPtr->initializer != nullptr) {
        pgvPtr->epoch++;
        pgvPtr->initializer(&pgvPtr->value, &pgvPtr->numBytes, &pgvPtr->encoding);
        if (pgvPtr->value == nullptr) {
            KivPanicNoReturn("PGV Initializer did not initialize");
        }
        RegisterExitHandler(pgvPtr);
    }
    Kiv_Obj *valuePtr = (pgvPtr->value != nullptr)
            ? Kiv_NewStringObj(pgvPtr->value, static_cast<int>(pgvPtr->numBytes))
            : Kiv_NewObj();
    epoch = pgvPtr->epoch;
    Kiv_MutexUnlock(&pgvPtr->mutex);

    CacheValue(cachePtr, epoch, valuePtr);
    return valuePtr;
}

