/*
 * kivInt.h --
 *
 *	Declarations shared by the modules of the core library and not part of
 *	the public interface.  Everything declared here has hidden visibility
 *	in the shared library; unit tests reach it through the static archive.
 *
 *	Sections are grouped by the module that defines them.
 */

#ifndef KIV_INT_H_INCLUDED
#define KIV_INT_H_INCLUDED

#include "kiv.h"
#include "kivTomMath.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

/* Internal procedures keep C linkage so that the function tables handed to
 * packages can hold them and so that names match across modules. */
#define KIV_INTERNAL extern "C" __attribute__((visibility("hidden")))

/* Unreachable and fatal-path markers. */
#define KIV_UNUSED(x) ((void)(x))

/* ------------------------------------------------------------------------
 * kivPanic.cc, kivAlloc.cc
 * ------------------------------------------------------------------------ */

/* Kiv_Panic never returns to its caller: after an installed panic
 * procedure returns, the process aborts anyway. */
KIV_INTERNAL void KivPanicNoReturn(const char *format, ...)
        __attribute__((noreturn, format(printf, 1, 2)));

KIV_INTERNAL void *KivpAlloc(unsigned int size);
KIV_INTERNAL void *KivpRealloc(void *ptr, unsigned int size);
KIV_INTERNAL void KivpFree(void *ptr);

/* ------------------------------------------------------------------------
 * unix/kivUnixThrd.cc
 * ------------------------------------------------------------------------ */

/* The calling thread's block for key, or null; never creates one. */
KIV_INTERNAL void *KivThreadDataKeyGet(Kiv_ThreadDataKey *keyPtr);
/* Frees the calling thread's data table and blocks (thread exit). */
KIV_INTERNAL void KivFinalizeThreadData(void);
KIV_INTERNAL void KivpInitLock(void);
KIV_INTERNAL void KivpInitUnlock(void);

/* ------------------------------------------------------------------------
 * kivEvent.cc: process start-up
 * ------------------------------------------------------------------------ */

/* Runs the once-per-process start-up (value types, double-conversion
 * constants, ...).  Cheap after the first call; every entry point that can
 * be reached first (value creation, interpreter creation) calls it. */
KIV_INTERNAL void KivInitSubsystems(void);
extern "C" __attribute__((visibility("hidden"))) int kivSubsystemsInitialized;
static inline void KivEnsureInitialized(void) {
    if (__builtin_expect(!kivSubsystemsInitialized, 0)) {
        KivInitSubsystems();
    }
}

/* ------------------------------------------------------------------------
 * kivObj.cc: values and the scalar types
 * ------------------------------------------------------------------------ */

/* The shared empty string form.  Never freed, never written. */
extern "C" __attribute__((visibility("hidden"))) char kivEmptyString[1];

extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivIntType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivDoubleType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivBignumType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivBooleanType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivBooleanStringType;

/* Registers the built-in types and sets up the cell allocator. */
KIV_INTERNAL void KivInitObjSubsystem(void);
KIV_INTERNAL void KivFinalizeObjSubsystem(void);

/* Cell allocation from the per-thread cache.  A cell from KivAllocObjStorage
 * is uninitialised. */
KIV_INTERNAL Kiv_Obj *KivAllocObjStorage(void);
KIV_INTERNAL void KivFreeObjStorage(Kiv_Obj *objPtr);

/* A fresh value: refCount 0, the shared empty string, no type. */
static inline Kiv_Obj *KivNewObj(void) {
    Kiv_Obj *objPtr = KivAllocObjStorage();
    objPtr->refCount = 0;
    objPtr->bytes = kivEmptyString;
    objPtr->length = 0;
    objPtr->objType = nullptr;
    return objPtr;
}

/* Sets the string form of a value that has none to a copy of the bytes
 * (length bytes, no terminator needed); an empty text gets the shared
 * empty string. */
KIV_INTERNAL void KivInitStringRep(Kiv_Obj *objPtr, const char *bytes, int length);

/* Frees the internal form (if any) and clears objType. */
static inline void KivFreeIntRep(Kiv_Obj *objPtr) {
    if (objPtr->objType != nullptr && objPtr->objType->freeIntRepProc != nullptr) {
        objPtr->objType->freeIntRepProc(objPtr);
    }
    objPtr->objType = nullptr;
}

/* True while the value is being freed. */
static inline int KivObjBeingDeleted(const Kiv_Obj *objPtr) {
    return objPtr->length == -1;
}

KIV_INTERNAL void KivSetDuplicateObj(Kiv_Obj *targetPtr, Kiv_Obj *sourcePtr);

/* Decimal text of a 64-bit integer into buffer (at least 21 bytes);
 * returns the number of bytes written (terminator excluded). */
KIV_INTERNAL int KivFormatInt(char *buffer, long n);

/* Flags of KivParseNumber. */
enum : int {
    KIV_PARSE_DECIMAL_ONLY = 1,
    KIV_PARSE_OCTAL_ONLY = 2,
    KIV_PARSE_HEXADECIMAL_ONLY = 4,
    KIV_PARSE_INTEGER_ONLY = 8,
    KIV_PARSE_SCAN_PREFIXES = 16,
    KIV_PARSE_NO_WHITESPACE = 32,
    KIV_PARSE_BINARY_ONLY = 64
};

KIV_INTERNAL int KivParseNumber(Kiv_Interp *interp, Kiv_Obj *objPtr,
        const char *expected, const char *bytes, int numBytes,
        const char **endPtrPtr, int flags);

/* Type codes of KivGetNumberFromObj. */
enum : int {
    KIV_NUMBER_INT = 1,
    KIV_NUMBER_WIDE = 2,  /* never produced: wide and long are one width */
    KIV_NUMBER_BIG = 3,
    KIV_NUMBER_DOUBLE = 4,
    KIV_NUMBER_NAN = 5
};

KIV_INTERNAL int KivGetNumberFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr,
        Kiv_ClientData *clientDataPtr, int *typePtr);
KIV_INTERNAL int KivCheckBadOctal(Kiv_Interp *interp, const char *value);
KIV_INTERNAL int KivSetBooleanFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr);

/* The calling thread's "kiv_precision" (0 to 17). */
KIV_INTERNAL int KivGetPrecision(void);
KIV_INTERNAL void KivSetPrecision(int precision);

/* Cuts a byte count back so that text[0..result) ends on a whole
 * character (never splits a UTF-8 sequence). */
KIV_INTERNAL int KivUtfCutLength(const char *text, int numBytes, int limit);

/* ------------------------------------------------------------------------
 * kivStrToD.cc: decimal/binary floating-point conversion
 * ------------------------------------------------------------------------ */

KIV_INTERNAL void KivInitDoubleConversion(void);
KIV_INTERNAL void KivFinalizeDoubleConversion(void);

/* significand x 10^exponent, correctly rounded; numSigDigs is the number
 * of significant decimal digits of the significand. */
KIV_INTERNAL double MakeLowPrecisionDouble(int negative, Kiv_WideUInt significand,
        int numSigDigs, long exponent);
KIV_INTERNAL double MakeHighPrecisionDouble(int negative, const mp_int *significand,
        int numSigDigs, long exponent);

KIV_INTERNAL double KivBignumToDouble(const mp_int *big);
KIV_INTERNAL double KivCeil(const mp_int *big);
KIV_INTERNAL double KivFloor(const mp_int *big);

/* Modes and flags of KivDoubleDigits. */
enum : int {
    KIV_DD_SHORTEST = 0,
    KIV_DD_E_FORMAT = 2,       /* ndigits significant digits */
    KIV_DD_F_FORMAT = 3,       /* ndigits digits after the point */
    KIV_DD_CONVERSION_TYPE_MASK = 3,
    KIV_DD_SHORTEN_FLAG = 4,   /* a shorter string is fine if lossless */
    KIV_DD_NO_QUICK = 8        /* no fast floating-point path */
};

/* Digits of value (see the modes above) as a string allocated with
 * Kiv_Alloc (the caller frees it with Kiv_Free); decimal exponent of the
 * first digit, sign and end of the string through the out-parameters. */
KIV_INTERNAL char *KivDoubleDigits(double value, int ndigits, int flags,
        int *decptPtr, int *signPtr, char **endPtr);

/* "NaN" with sign and payload; returns bytes written (no terminator
 * counted; the buffer is terminated). */
KIV_INTERNAL int KivFormatNaN(double value, char *buffer);

/* Longest text Kiv_PrintDouble writes, terminator included. */
#define KIV_DOUBLE_SPACE 32

/* ------------------------------------------------------------------------
 * kivHash.cc, kivUtil.cc: hash tables, dynamic strings, element quoting,
 * process-global values
 * ------------------------------------------------------------------------ */

/* The string hash: h = h * 9 + byte over the bytes, unsigned 32-bit. */
KIV_INTERNAL unsigned int KivHashStringKey(const char *bytes, int length);

KIV_INTERNAL void KivDStringAppendObj(Kiv_DString *dsPtr, Kiv_Obj *objPtr);
KIV_INTERNAL void KivDStringAppendDString(Kiv_DString *dsPtr, Kiv_DString *toAppendPtr);
KIV_INTERNAL Kiv_Obj *KivDStringToObj(Kiv_DString *dsPtr);
KIV_INTERNAL int KivNeedSpace(const char *start, const char *end);

/* Element quoting modes and input bits. */
enum : int {
    ELEM_BARE = 0,
    ELEM_NO_BRACES = 1,
    ELEM_BRACED = 2,
    ELEM_ESCAPED = 4,
    ELEM_ESCAPED_KEEP_BRACES = 6,
    ELEM_NO_HASH_QUOTE = 8,
    ELEM_ANY = 16
};

KIV_INTERNAL int KivScanElement(const char *src, int length, int *flagPtr);
KIV_INTERNAL int KivConvertElement(const char *src, int length, char *dst, int flags);
KIV_INTERNAL int KivFindElement(Kiv_Interp *interp, const char *list, int listLength,
        const char **elementPtr, const char **nextPtr, int *sizePtr, int *literalPtr);
KIV_INTERNAL int KivCopyAndCollapse(int count, const char *src, char *dst);
KIV_INTERNAL int KivMaxListLength(const char *bytes, int numBytes, const char **endPtr);

/* A process-wide text setting that every thread sees as its own value. */
typedef void (KivInitProcessGlobalValueProc)(char **valuePtr, unsigned int *lengthPtr,
        void **encodingPtr);
struct ProcessGlobalValue {
    unsigned int epoch;        /* incremented on every change */
    unsigned int numBytes;
    char *value;               /* heap text, null until set */
    void *encoding;            /* encoding the text was obtained in, or null */
    KivInitProcessGlobalValueProc *initializer;
    Kiv_Mutex mutex;
    Kiv_ThreadDataKey key;     /* each thread's cache: epoch -> value */
};

KIV_INTERNAL unsigned int KivSetProcessGlobalValue(ProcessGlobalValue *pgvPtr,
        Kiv_Obj *newValue, void *encoding);
KIV_INTERNAL Kiv_Obj *KivGetProcessGlobalValue(ProcessGlobalValue *pgvPtr);

/* ------------------------------------------------------------------------
 * kivUtf.cc
 * ------------------------------------------------------------------------ */

/* Decodes one character; *chPtr receives it; returns the bytes used. */
static inline int KivUtfToUniChar(const char *src, Kiv_UniChar *chPtr) {
    unsigned char b = (unsigned char) *src;
    if (b < 0xC0) {
        *chPtr = b;
        return 1;
    }
    return Kiv_UtfToUniChar(src, chPtr);
}

/* ------------------------------------------------------------------------
 * kivParse.cc
 * ------------------------------------------------------------------------ */

enum : unsigned char {
    KIV_TYPE_NORMAL = 0,
    KIV_TYPE_SPACE = 0x1,
    KIV_TYPE_COMMAND_END = 0x2,
    KIV_TYPE_SUBS = 0x4,
    KIV_TYPE_QUOTE = 0x8,
    KIV_TYPE_CLOSE_PAREN = 0x10,
    KIV_TYPE_CLOSE_BRACK = 0x20,
    KIV_TYPE_BRACE = 0x40
};

/* Indexed by (signed char) byte + 128. */
extern "C" __attribute__((visibility("hidden"))) const unsigned char kivCharTypeTable[384];
#define KIV_CHAR_TYPE(c) (kivCharTypeTable[(int)(signed char)(c) + 128])

KIV_INTERNAL int KivIsSpaceProc(int byte);
KIV_INTERNAL void KivParseInit(Kiv_Interp *interp, const char *start, int numBytes,
        Kiv_Parse *parsePtr);
KIV_INTERNAL int KivParseBackslash(const char *src, int numBytes, int *readPtr, char *dst);
KIV_INTERNAL int KivParseHex(const char *src, int numBytes, int *resultPtr);
KIV_INTERNAL int KivParseAllWhiteSpace(const char *src, int numBytes);
KIV_INTERNAL int KivObjCommandComplete(Kiv_Obj *objPtr);
KIV_INTERNAL int KivIsLocalScalar(const char *src, int length);

/* ------------------------------------------------------------------------
 * kivBasic.cc, kivResult.cc: the interpreter record (the part that exists
 * so far) and results
 * ------------------------------------------------------------------------ */

/* Capacity of the inline legacy result; one more byte holds the
 * terminator of a text of exactly this length. */
#define KIV_RESULT_SIZE 200

struct Interp {
    /* The public header (Kiv_Interp); order fixed. */
    char *legacyResult;
    Kiv_FreeProc *legacyFreeProc;
    int errorLine;
    const void *functionTable;

    char legacyResultSpace[KIV_RESULT_SIZE + 1];
    int interpFlags;
    Kiv_Obj *resultObj;        /* never null */
    Kiv_Obj *errorCode;        /* last error code set, or null */
    Kiv_Obj *errorInfo;        /* accumulated error information, or null */
    Kiv_ThreadId threadId;
};

/* interpFlags bits */
enum : int {
    KIV_INTERP_DELETED = 0x1,
    KIV_INTERP_ERR_ALREADY_LOGGED = 0x4,
    KIV_INTERP_DEBUG_FRAME = 0x10,
    KIV_INTERP_SAFE = 0x80,
    KIV_INTERP_ERR_LEGACY_COPY = 0x800,
    KIV_INTERP_CANCELED = 0x1000,
    KIV_INTERP_CANCEL_UNWIND = 0x100000
};

static inline Interp *KivInterp(Kiv_Interp *interp) {
    return reinterpret_cast<Interp *>(interp);
}

/* Sets the result to a copy of the message and the error code to the
 * given words (a null-terminated list), as one call.  interp may be null. */
KIV_INTERNAL void KivSetErrorMessage(Kiv_Interp *interp, const char *message, ...);

#endif /* KIV_INT_H_INCLUDED */
