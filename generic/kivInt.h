/*
 * kivInt.h --
 *
 *	What every module of the core library shares and that is not part of
 *	the public interface: linkage macros, allocation and panics, values
 *	and the scalar types, hash tables and dynamic strings, UTF-8 helpers,
 *	handles, results and errors, and the records everything uses: the
 *	interpreter, namespaces, commands, call frames, variables.  Each
 *	subsystem's own internal declarations are in its header: kivParseInt.h,
 *	kivListInt.h, kivVarInt.h, kivEvalInt.h, kivNsInt.h, kivProcInt.h and
 *	kivCompile.h.  Everything declared here has hidden visibility in the
 *	shared library; unit tests reach it through the static archive.
 */

#ifndef KIV_INT_H_INCLUDED
#define KIV_INT_H_INCLUDED

#include "kiv.h"
#include "kivTomMath.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

/* Internal procedures keep C linkage so that the function tables handed to
 * packages can hold them and so that names match across modules. */
#define KIV_INTERNAL extern "C" __attribute__((visibility("hidden")))

/* Unreachable and fatal-path markers. */
#define KIV_UNUSED(x) ((void)(x))

/* KIV_ASSERT and the other debug switches. */
#include "kivDebug.h"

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
/* Usable size of a block from KivpAlloc/Kiv_Alloc (at least what was asked). */
KIV_INTERNAL size_t KivpBlockSize(void *ptr);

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
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivStringType;

/* Registers the built-in types and sets up the cell allocator. */
KIV_INTERNAL void KivInitObjSubsystem(void);
KIV_INTERNAL void KivFinalizeObjSubsystem(void);

/* Cell allocation from the per-thread cache.  A cell from KivAllocObjStorage
 * is uninitialised. */
KIV_INTERNAL Kiv_Obj *KivAllocObjStorage(void);
KIV_INTERNAL void KivFreeObjStorage(Kiv_Obj *objPtr);
/* Free cells on the calling thread's list and in the shared pool; returns 0
 * (and zeros) when cells are not cached (sanitizer builds). */
KIV_INTERNAL int KivGetObjCacheCounts(int *threadFreePtr, int *sharedFreePtr);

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
/* " (looks like invalid octal number)" when value would be an integer but
 * for its octal digits (a message piece for number errors), else "". */
KIV_INTERNAL const char *KivBadOctalSuffix(const char *value);
KIV_INTERNAL int KivSetBooleanFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr);

/* The calling thread's "kiv_precision" (0 to 17). */
KIV_INTERNAL int KivGetPrecision(void);
KIV_INTERNAL void KivSetPrecision(int precision);

/* The longest length up to limit at which text (numBytes long) does not
 * end inside a character; never more than numBytes.  A sequence that the
 * text itself ends inside counts as split, so handing over a text cut at
 * the limit already is safe too. */
KIV_INTERNAL int KivUtfCutLength(const char *text, int numBytes, int limit);

/* ------------------------------------------------------------------------
 * kivStrToD.cc: decimal/binary floating-point conversion
 * ------------------------------------------------------------------------ */

/* Computes the conversion constants.  Idempotent and thread-safe; the
 * conversions below also call it on first use, so nothing breaks if they
 * run before library start-up.  Finalize releases the big-integer
 * constants (a later conversion sets them up again). */
KIV_INTERNAL void KivInitDoubleConversion(void);
KIV_INTERNAL void KivFinalizeDoubleConversion(void);

/* Decimal to double, for the number parser.  The value is
 *     (negative ? -1 : 1) * significand * 10^exponent
 * correctly rounded to the nearest double, exact ties to the even one.
 * - significand: the significant digits as an integer.  The parser strips
 *   trailing zeros (adding their count to exponent); the result does not
 *   depend on it.  Zero gives +0.0 or -0.0 for every exponent.
 * - numSigDigs: the number of decimal digits of significand; informational
 *   only (the conversions derive their bounds from the integer itself).
 * - exponent: the power of ten of the LAST digit, i.e. the written
 *   exponent + stripped trailing zeros - digits after the point; any long
 *   (saturated values such as LONG_MAX are fine).
 * Overflow gives +-infinity, underflow +-0.0 or a correctly rounded
 * subnormal; errno is not touched and no error is reported.
 * MakeLowPrecisionDouble takes any 64-bit significand (also 20 digits);
 * MakeHighPrecisionDouble is for significands beyond 64 bits (any size
 * works; only the magnitude of the mp_int is used, it is not modified). */
KIV_INTERNAL double MakeLowPrecisionDouble(int negative, Kiv_WideUInt significand,
        int numSigDigs, long exponent);
KIV_INTERNAL double MakeHighPrecisionDouble(int negative, const mp_int *significand,
        int numSigDigs, long exponent);

/* Nearest double, ties to even; beyond the finite range +-infinity with
 * errno set to ERANGE. */
KIV_INTERNAL double KivBignumToDouble(const mp_int *big);
/* Smallest double not below / largest double not above the integer; above
 * the finite range KivCeil gives +infinity and KivFloor the largest finite
 * double (mirrored for negative integers). */
KIV_INTERNAL double KivCeil(const mp_int *big);
KIV_INTERNAL double KivFloor(const mp_int *big);

/* Modes and flags of KivDoubleDigits. */
enum : int {
    KIV_DD_SHORTEST = 0,       /* shortest string that reads back (mode 1: same) */
    KIV_DD_E_FORMAT = 2,       /* ndigits significant digits (at least 1) */
    KIV_DD_F_FORMAT = 3,       /* ndigits digits after the point (may be < 0) */
    KIV_DD_CONVERSION_TYPE_MASK = 3,
    KIV_DD_SHORTEN_FLAG = 4,   /* modes 2/3: the shortest string instead when it
                                * needs no more digits than asked for */
    KIV_DD_NO_QUICK = 8        /* exact big-integer generator only (same results) */
};

/* Decimal digits of value.
 * Returns the digits as a string allocated with Kiv_Alloc (the caller
 * frees it with Kiv_Free): never empty, never ending in '0' (except "0"
 * itself), no sign, no point.
 * *decptPtr: the decimal exponent of the FIRST digit, so that
 *     |value| = d1.d2d3... x 10^(*decptPtr)
 * (0.1 gives "1" and -1; 100.0 gives "1" and 2).  This is NOT the
 * position of the decimal point counted from the left.
 * *signPtr: 1 when the sign bit is set (also -0.0 and negative NaNs).
 * *endPtr: the terminating zero of the string.  Each out-pointer may be null.
 * Zero gives "0" with exponent 0; infinities "Infinity" and NaNs "NaN",
 * both with exponent 9999.
 * Shortest mode (flags KIV_DD_SHORTEN_FLAG with mode 0, as the printing of
 * doubles with precision 0 uses): the shortest string that converts back
 * to value; among those the nearest to value, an exact tie going to the
 * even last digit; the rounding-interval ends count when the significand
 * is even.  Mode 2 (printing with precision P uses flags 2, ndigits P):
 * value correctly rounded to ndigits significant digits, ties to even.
 * Mode 3: correctly rounded at 10^-ndigits, ties to even; a result that
 * rounds to zero is "0" with exponent 0. */
KIV_INTERNAL char *KivDoubleDigits(double value, int ndigits, int flags,
        int *decptPtr, int *signPtr, char **endPtr);

/* "NaN", preceded by "-" when the sign bit is set, followed by "(%llx)"
 * of the low 51 payload bits when they are not all zero.  The buffer needs
 * 21 bytes (KIV_DOUBLE_SPACE is enough); returns the bytes written, the
 * terminator not counted (it is written). */
KIV_INTERNAL int KivFormatNaN(double value, char *buffer);

/* Longest text Kiv_PrintDouble writes, terminator included. */
#define KIV_DOUBLE_SPACE 32

/* ------------------------------------------------------------------------
 * kivHash.cc, kivUtil.cc: hash tables, dynamic strings, element quoting,
 * process-global values
 * ------------------------------------------------------------------------ */

/* The string hash: h = h * 9 + byte over the bytes, unsigned 32-bit. */
KIV_INTERNAL unsigned int KivHashStringKey(const char *bytes, int length);
/* Hash and comparison of value keys (the string form): the procedures of
 * the value key type, shared by every table keyed by values. */
KIV_INTERNAL unsigned int KivHashObjKey(Kiv_HashTable *tablePtr, void *keyPtr);
KIV_INTERNAL int KivCompareObjKeys(void *keyPtr, Kiv_HashEntry *hPtr);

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

/* Glob matching of a counted text against a counted pattern, case
 * sensitive, by the rules of string match (kivUniChar.cc): "*", "?",
 * "[chars]" with ranges a-b in either order, "\\x" for a literal x.
 * Returns 1 on a match. */
KIV_INTERNAL int KivGlobMatch(const char *str, int strLen, const char *pattern, int patLen);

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

/* Kiv_UtfToUniChar on a counted range (numBytes >= 1): never reads past
 * src[numBytes-1]; a sequence cut short by the end decodes as its first
 * byte alone. */
KIV_INTERNAL int KivUtfToUniCharN(const char *src, int numBytes, Kiv_UniChar *chPtr);

/* ------------------------------------------------------------------------
 * kivPreserve.cc: deferred release and handles
 * ------------------------------------------------------------------------ */

/* A handle lets holders find out whether the object it names still lives:
 * ptr is cleared when the object dies; the handle itself lives until the
 * last holder releases it. */
struct KivHandleStruct {
    void *ptr;
    int refCount;
};
typedef KivHandleStruct *KivHandle;

KIV_INTERNAL KivHandle KivHandleCreate(void *ptr);
KIV_INTERNAL void KivHandleFree(KivHandle handle);
KIV_INTERNAL KivHandle KivHandlePreserve(KivHandle handle);
KIV_INTERNAL void KivHandleRelease(KivHandle handle);
KIV_INTERNAL void KivFinalizePreserve(void);

/* ------------------------------------------------------------------------
 * kivResult.cc: results, errors and return options
 * ------------------------------------------------------------------------ */

/* Capacity of the inline legacy result; one more byte holds the
 * terminator of a text of exactly this length. */
#define KIV_RESULT_SIZE 200

/* C++-linkage declarations with hidden visibility: those whose types C
 * cannot express (string views, initializer lists). */
#define KIV_HIDDEN __attribute__((visibility("hidden")))

/* Sets an error in one call: the result to the concatenation of the
 * message pieces (byte ranges, so text with any bytes is reported
 * faithfully) and the error code to the list of the code words (quoted as
 * Kiv_SetErrorCode quotes them; a word may point into the result being
 * replaced).  With no code words the error code is left as it is.  interp
 * may be null; then nothing happens.  Every error message of the library
 * is set this way; Kiv_SetErrorCode alone only relabels a failure whose
 * message a callee already left (a trace's, a list element's). */
KIV_HIDDEN void KivSetError(Kiv_Interp *interp, std::initializer_list<std::string_view> message,
        std::initializer_list<const char *> errorCode);
/* The same with a message assembled beforehand in a fresh value (one whose
 * pieces are not known in advance, such as a list of alternatives); the
 * value becomes the result, or is freed when interp is null. */
KIV_HIDDEN void KivSetError(Kiv_Interp *interp, Kiv_Obj *message,
        std::initializer_list<const char *> errorCode);

/* The string form of a value as a message piece. */
static inline std::string_view KivObjText(Kiv_Obj *objPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(objPtr, &length);
    return {bytes, static_cast<size_t>(length)};
}

/* The decimal text of an integer, as a message piece or a code word:
 * KivSetError(interp, {"bad index ", KivDecimal(i)}, {"KIV", "VALUE",
 * KivDecimal(i).c_str()}). */
struct KivDecimal {
    char text[24];
    int length;
    explicit KivDecimal(long n) : length(KivFormatInt(text, n)) {}
    operator std::string_view() const { return {text, static_cast<size_t>(length)}; }
    const char *c_str() const { return text; }
};

/* Completes a return that reached a procedure boundary or the top level. */
KIV_INTERNAL int KivUpdateReturnInfo(Kiv_Interp *interp);

/* Return options (kivResult.cc, its section on return options). */
KIV_INTERNAL int KivMergeReturnOptions(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        Kiv_Obj **optionsPtrPtr, int *codePtr, int *levelPtr);
KIV_INTERNAL int KivProcessReturn(Kiv_Interp *interp, int code, int level,
        Kiv_Obj *returnOpts);
KIV_INTERNAL Kiv_Obj *KivNoErrorStack(Kiv_Interp *interp, Kiv_Obj *options);
KIV_INTERNAL Kiv_ObjCmdProc KivReturnObjCmd;

/* format and scan (kivFormat.cc, kivScan.cc). */
KIV_INTERNAL Kiv_ObjCmdProc KivFormatObjCmd, KivScanObjCmd;

/* interpFlags bit: the next Kiv_WrongNumArgs appends its usage to the
 * current result after " or " (commands offering two syntaxes). */
constexpr int KIV_INTERP_ALTERNATE_WRONG_ARGS = 0x4000;

/* An integer, or exactly ok, error, return, break, continue. */
KIV_INTERNAL int KivGetCompletionCodeFromObj(Kiv_Interp *interp, Kiv_Obj *valuePtr,
        int *codePtr);

/* ------------------------------------------------------------------------
 * The shared records: variables, namespaces, commands, call frames,
 * the evaluation records and the interpreter
 * ------------------------------------------------------------------------ */

struct Interp;
struct Namespace;
struct Command;
struct CallFrame;
struct Var;
struct Proc;

/* Records of other subsystems that the shared records point to. */
struct ActiveVarTrace;         /* a running variable-trace loop (kivVarInt.h) */
struct ResolvedLocalInfo;      /* resolver data of a compiled local (kivProcInt.h) */
struct ByteCode;               /* compiled code (kivCompile.h) */
struct CommandTrace;           /* a trace on a command */
struct InterpTrace;            /* an interpreter-wide execution trace */
struct ActiveCommandTrace;     /* a running command-trace loop */
struct ActiveInterpTrace;      /* a running interpreter-trace loop */
struct InterpChildInfo;        /* child and alias bookkeeping of an interpreter */
struct InterpLimit;            /* command-count and time limits */
struct CoroutineData;          /* a coroutine and its execution environment */


/* A variable table: a hash table keyed by name values whose entries are
 * VarInHash records, plus the namespace it belongs to (null for the local
 * tables of procedure frames and the element tables of their arrays).
 * Always set up with KivInitVarHashTable, never with Kiv_InitHashTable. */
struct VarHashTable : Kiv_HashTable {
    Namespace *nsPtr;
};

/* A variable.  Undefined when it is neither array nor link and has no
 * value. */
struct Var {
    int varFlags;
    union {
        Kiv_Obj *objPtr;           /* scalar value, or null */
        VarHashTable *tablePtr;    /* element table of an array */
        Var *linkPtr;              /* target of a link */
    } value;
};

/* A variable that lives in a table: the record and its table entry are one
 * allocation.  refCount counts the table's own reference plus links and
 * operations in progress. */
struct VarInHash {
    Var var;
    int refCount;
    Kiv_HashEntry entry;
};

/* varFlags bits */
enum : int {
    VAR_ARRAY = 0x1,
    VAR_LINK = 0x2,
    VAR_IN_HASHTABLE = 0x4,
    VAR_DEAD_HASH = 0x8,
    VAR_TRACED_READ = 0x10,
    VAR_TRACED_WRITE = 0x20,
    VAR_TRACED_UNSET = 0x40,
    VAR_NAMESPACE_VAR = 0x80,
    VAR_ARGUMENT = 0x100,
    VAR_TEMPORARY = 0x200,
    VAR_IS_ARGS = 0x400,
    VAR_TRACED_ARRAY = 0x800,
    VAR_ARRAY_ELEMENT = 0x1000,
    VAR_TRACE_ACTIVE = 0x2000,
    VAR_SEARCH_ACTIVE = 0x4000,
    VAR_RESOLVED = 0x8000,
    VAR_ALL_TRACES = VAR_TRACED_READ | VAR_TRACED_WRITE | VAR_TRACED_UNSET | VAR_TRACED_ARRAY
};

/* Access flags beyond the public ones of kiv.h. */
enum : int {
    KIV_AVOID_RESOLVERS = 0x40000,
    /* lookup only: an element of an undefined, untraced array is not
     * created (reads report the array as missing) */
    KIV_LOOKUP_NO_NEW_ARRAY = 0x80000
};

static inline int KivIsVarArray(const Var *varPtr) { return varPtr->varFlags & VAR_ARRAY; }
static inline int KivIsVarLink(const Var *varPtr) { return varPtr->varFlags & VAR_LINK; }
static inline int KivIsVarInHash(const Var *varPtr) { return varPtr->varFlags & VAR_IN_HASHTABLE; }
static inline int KivIsVarUndefined(const Var *varPtr) {
    return !(varPtr->varFlags & (VAR_ARRAY | VAR_LINK)) && varPtr->value.objPtr == nullptr;
}
static inline int KivIsVarScalar(const Var *varPtr) {
    return !(varPtr->varFlags & (VAR_ARRAY | VAR_LINK));
}
static inline VarInHash *KivVarInHash(Var *varPtr) {
    return reinterpret_cast<VarInHash *>(varPtr);
}
/* The name value of a table variable. */
static inline Kiv_Obj *KivVarHashGetKey(Var *varPtr) {
    return KivVarInHash(varPtr)->entry.key.objPtr;
}

/* A compiled local of a procedure (one per slot; name stored inline). */
struct CompiledLocal {
    CompiledLocal *nextPtr;
    int nameLength;
    int frameIndex;
    int flags;                 /* VAR_ARGUMENT, VAR_TEMPORARY, VAR_IS_ARGS, VAR_RESOLVED */
    Kiv_Obj *defValuePtr;
    ResolvedLocalInfo *resolveInfo;  /* from a compiled-variable resolver, or null */
    char name[1];
};

/* Names of a procedure's compiled locals, shared by its activations.
 * varNames[i] is the name value of slot i (null for temporaries). */
struct LocalCache {
    int refCount;
    int numVars;
    Kiv_Obj *varNames[1];
};

/* Name resolvers of a namespace or an interpreter scheme. */
typedef int (KivResolveCmdProc)(Kiv_Interp *interp, const char *name,
        Kiv_Namespace *context, int flags, Kiv_Command *rPtr);
typedef int (KivResolveVarProc)(Kiv_Interp *interp, const char *name,
        Kiv_Namespace *context, int flags, Kiv_Var *rPtr);
typedef int (KivResolveCompiledVarProc)(Kiv_Interp *interp, const char *name,
        int length, Kiv_Namespace *context, ResolvedLocalInfo **rPtr);

/* Compile operation of a command (Command.compileProc, kivCompile.h).
 * Emits code with a net stack effect of +1 and returns KIV_OK, or declines
 * with KIV_ERROR (the caller discards what was emitted and compiles an
 * ordinary invocation). */
struct CompileEnv;
typedef int (KivCompileProc)(Kiv_Interp *interp, Kiv_Parse *parsePtr,
        Command *cmdPtr, CompileEnv *envPtr);

/* One entry of a namespace path, linked into the path namespace's list of
 * users so that its deletion can clear the entry. */
struct NamespacePathEntry {
    Namespace *nsPtr;          /* the path namespace; null once deleted */
    Namespace *creatorNsPtr;   /* the namespace whose path this is */
    NamespacePathEntry *prevPtr, *nextPtr;  /* users of nsPtr */
};

/* A namespace.  The first five fields are the public Kiv_Namespace. */
struct Namespace {
    char *simpleName;
    char *qualifiedName;
    Kiv_ClientData clientData;
    Kiv_NamespaceDeleteProc *onDelete;
    Namespace *parent;
    Kiv_HashTable children;    /* simple name -> Namespace */
    long uniqueId;             /* 0 after teardown */
    Interp *interp;
    int nsFlags;
    int frameCount;            /* call frames running in it */
    int refCount;              /* namespace-name values and other holders */
    Kiv_HashTable commands;    /* simple name -> Command */
    VarHashTable variables;    /* variables of the namespace: set up with
                                * KivInitVarHashTable, emptied with
                                * KivDeleteNamespaceVars (kivVar.cc) */
    char **exportPatterns;
    int exportCount;
    int exportCapacity;
    int commandRefEpoch;
    int compileResolverEpoch;
    KivResolveCmdProc *commandResolver;
    KivResolveVarProc *variableResolver;
    KivResolveCompiledVarProc *compiledVariableResolver;
    int exportEpoch;
    struct EnsembleConfig *ensembleList;  /* ensembles of this namespace (chained) */
    Kiv_Obj *unknownHandler;   /* list value, or null */
    int pathLength;
    NamespacePathEntry *pathEntries;
    NamespacePathEntry *pathUsers;
    Kiv_NamespaceDeleteProc *onEarlyDelete;
};

/* nsFlags bits */
enum : int {
    NS_DYING = 0x1,
    NS_DEAD = 0x2,
    NS_TEARDOWN = 0x4,
    NS_SUPPRESS_COMPILATION = 0x8
};

/* Flags of the lookup functions (besides KIV_GLOBAL_ONLY,
 * KIV_NAMESPACE_ONLY and KIV_LEAVE_ERR_MSG of kiv.h). */
enum : int {
    KIV_CREATE_NS_IF_UNKNOWN = 0x800,
    KIV_FIND_ONLY_NS = 0x1000
};

/* A command imported into another namespace, listed in its origin. */
struct ImportRef {
    Command *importedCmdPtr;
    ImportRef *nextPtr;
};


/* A command.  The record lives until its last reference goes; the epoch
 * and the deleted flag let cached references notice that it is gone. */
struct Command {
    Kiv_HashEntry *hashEntry;  /* entry in ns->commands; null once removed */
    Namespace *ns;
    int refCount;
    int commandEpoch;
    KivCompileProc *compileProc;
    Kiv_ObjCmdProc *objProc;
    Kiv_ClientData objData;
    Kiv_CmdProc *proc;
    Kiv_ClientData clientData;
    Kiv_CmdDeleteProc *onDelete;
    Kiv_ClientData onDeleteData;
    int flags;
    ImportRef *importRefs;
    CommandTrace *traces;      /* command traces, newest first (none yet) */
    Kiv_ObjCmdProc *nrProc;    /* dispatched instead of objProc when set */
};

/* Command flags */
enum : int {
    CMD_IS_DELETED = 0x1,
    CMD_TRACE_ACTIVE = 0x2,
    CMD_HAS_EXEC_TRACES = 0x4,
    CMD_COMPILES_EXPANDED = 0x8,
    CMD_REDEF_IN_PROGRESS = 0x10,
    CMD_VIA_RESOLVER = 0x20,
    CMD_DEAD = 0x40,
    KIV_TRACE_RENAME = 0x2000,
    KIV_TRACE_DELETE = 0x4000
};

/* Releases one reference to a command record, freeing it at zero. */
static inline void KivCleanupCommandMacro(Command *cmdPtr) {
    KIV_ASSERT(cmdPtr->refCount > 0);
    if (cmdPtr->refCount-- <= 1) {
        Kiv_Free(cmdPtr);
    }
}

/* A call frame: where variables are looked up and which namespace names
 * resolve from.  Only the part needed so far is used; procedures extend
 * its use. */
struct CallFrame {
    Namespace *nsPtr;
    int isProcCallFrame;       /* frameFlags: 1 proc, 2 lambda, ... */
    int objc;
    Kiv_Obj *const *objv;
    CallFrame *callerPtr;
    CallFrame *callerVarPtr;
    int level;
    struct Proc *procPtr;      /* procedure being run, or null (kivProc.cc) */
    VarHashTable *varTablePtr; /* locals without a compiled slot, or null */
    int numCompiledLocals;
    Var *compiledLocals;       /* slot array (numCompiledLocals) */
    Kiv_ClientData clientData;
    LocalCache *localCachePtr; /* names of the compiled locals, or null */
    Kiv_Obj *tailcallPtr;
};

/* CallFrame.isProcCallFrame bits (0: a plain namespace frame). */
enum : int {
    FRAME_IS_PROC = 0x1,
    FRAME_IS_LAMBDA = 0x2,     /* always together with FRAME_IS_PROC */
    FRAME_IS_METHOD = 0x4,
    FRAME_IS_OO_DEFINE = 0x8
};

/* A callback of the non-recursive engine.  Allocated from the value-cell
 * cache, so it has exactly the size of a value cell. */
struct NRE_callback {
    Kiv_NRPostProc *procPtr;
    Kiv_ClientData data[4];
    NRE_callback *nextPtr;
};
static_assert(sizeof(NRE_callback) == sizeof(Kiv_Obj),
        "callbacks share the value-cell cache");

/* One segment of the evaluation stack.  Allocations are strictly LIFO;
 * the segments form a doubly linked list, the current one being the last
 * in use (at most one empty spare follows it). */
struct ExecStack {
    ExecStack *prevPtr;
    ExecStack *nextPtr;
    void **markerPtr;          /* marker word of the most recent block, or null */
    void **endPtr;             /* one past the last word */
    void **tosPtr;             /* last word in use */
    void *stackWords[1];
};

/* The execution environment: the evaluation stack, the callback stack, the
 * shared boolean results and the current coroutine.  Coroutines get their
 * own. */
struct ExecEnv {
    ExecStack *execStackPtr;
    Kiv_Obj *constants[2];     /* the integers 0 and 1 (one reference each) */
    Kiv_Interp *interp;
    NRE_callback *callbackPtr;
    CoroutineData *corPtr;     /* the coroutine running here, or null */
    int rewind;                /* unwinding a deleted coroutine */
    /* The command that a top-level execution left with a code other than
     * KIV_OK and KIV_ERROR (its source text), for the error report of
     * that code; null when none. */
    const char *leaveCmd;
    int leaveCmdLength;
};

/* Kinds of command-frame records. */
enum : int {
    KIV_LOCATION_EVAL = 0,
    KIV_LOCATION_EVAL_LIST = 1,
    KIV_LOCATION_BC = 2,
    KIV_LOCATION_PREBC = 3,
    KIV_LOCATION_SOURCE = 4,
    KIV_LOCATION_PROC = 5
};

/* Source location of the command being run; the chain from
 * innermostCommandFrame is what "info frame" reads. */
struct CommandFrame {
    int type;
    int level;
    CallFrame *framePtr;
    CommandFrame *nextPtr;
    Kiv_Obj *path;             /* file path for KIV_LOCATION_SOURCE */
    const char *cmd;           /* text of the command being run */
    int len;
    int nline;                 /* words */
    int *line;                 /* line of each word, -1 when not literal */
    Kiv_Obj *cmdObj;           /* the command for list evaluation */
    ByteCode *codePtr;         /* bytecode kinds */
    const unsigned char *pc;
};

/* Positions (byte offsets in the value's string) of backslash-newlines
 * that were substituted away, ending with -1.  Kept per thread, keyed by
 * the value. */
struct ContLineLoc {
    int num;
    int loc[1];
};

/* The cancellation record of an interpreter (Kiv_CancelEval). */
struct CancelInfo;

/* Literal tables of compiled code (kivLiteral.cc).  Global entries count
 * their users (ByteCodes and compile environments) and, for command
 * names, carry the namespace they were compiled in; entries of the local
 * table of a compile environment have refCount -1. */
struct LiteralEntry {
    LiteralEntry *nextPtr;     /* next in the bucket */
    Kiv_Obj *objPtr;
    int refCount;              /* global: users; local entries: -1 */
    Namespace *nsPtr;          /* global command-name literals only */
};

#define KIV_LITERAL_SMALL_HASH_TABLE 4
struct LiteralTable {
    LiteralEntry **buckets;
    LiteralEntry *staticBuckets[KIV_LITERAL_SMALL_HASH_TABLE];
    int numBuckets;
    int numEntries;
    int rebuildSize;           /* grow by 4 when numEntries reaches this */
    int mask;                  /* numBuckets - 1 */
};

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

    KivHandle handle;
    Namespace *globalNs;
    Kiv_HashTable *hiddenCommands;
    InterpChildInfo *childInfo;
    int nestingLevel;
    int maxNesting;
    CallFrame *frame;
    CallFrame *varFrame;
    CallFrame *rootFrame;
    ActiveVarTrace *runningVarTraces;  /* innermost running loop first */
    int pendingReturnCode;
    int pendingReturnLevel;
    Kiv_Obj *pendingReturnOptions;
    Namespace *nextLookupNs;
    char *appendResult;
    int appendAvl;
    int appendUsed;
    Kiv_HashTable packages;
    Kiv_Obj *packageUnknownHandler;
    int packagePreference;     /* 0 stable, 1 latest */
    int commandCount;
    long randSeed;             /* state of the expressions' rand(), 31 bits */
    int randSeeded;            /* randSeed was set (by srand or first use) */
    int nextEvalFlags;
    unsigned int compiledCodeEpoch;
    LiteralTable literals;     /* shared literals of compiled code */
    Kiv_Obj *sourcingPath;
    InterpTrace *traces;
    Kiv_HashTable *associatedData;
    ExecEnv *execEnv;
    Kiv_Obj *sharedEmptyValue;
    ActiveCommandTrace *runningCmdTraces;
    ActiveInterpTrace *runningInterpTraces;
    int inlineBlockingTraces;
    Kiv_Obj *errorInfoVarName;
    Kiv_Obj *errorCodeVarName;
    InterpLimit *limit;        /* resource limits (none yet) */
    struct {
        Kiv_Obj *const *sourceObjs;
        int numRemovedObjs;
        int numInsertedObjs;
    } ensembleWordsConsumed;
    CommandFrame *innermostCommandFrame;
    Kiv_HashTable *lineProcBodies;
    Kiv_HashTable *lineByteCode;
    Kiv_HashTable *lineLiteralArgs;
    Kiv_HashTable *lineLiteralArgsBC;
    ContLineLoc *scriptContinuationLines;
    Kiv_HashTable variableTraces;
    Kiv_HashTable arraySearches;
    void *valueCache;
    void *pendingFrees;
    int *asyncReadyFlag;       /* read with __atomic_load_n */
    int evalEntries;           /* outermost evaluation calls in progress */
    int teardownPending;       /* deleted while evaluations were active */
    NRE_callback *reservedCommandRecord;
    CancelInfo *asyncCancel;
    Kiv_Obj *asyncCancelMsg;
    Kiv_Obj *errorStack;
    int errorStackNeedsReset;
    Kiv_Obj *upWord;
    Kiv_Obj *callWord;
    Kiv_Obj *innerWord;
    Kiv_Obj *innerContextList;
    struct ResolverScheme *resolverPtr;  /* named resolver schemes, newest first */
    /* Handed by the caller of a compilation to the compiler, which takes
     * them: the procedure whose body is compiled, and the location (and
     * word of it) the compiled code's lines start from. */
    struct Proc *compiledProcPtr;
    const CommandFrame *invokeCmdFramePtr;
    int invokeWord;
    /* Recycled iteration records of the while and for commands. */
    void *freeLoopRecords;
    int numFreeLoopRecords;
};

/* interpFlags bits */
enum : int {
    KIV_INTERP_DELETED = 0x1,
    KIV_INTERP_ERR_ALREADY_LOGGED = 0x4,
    KIV_INTERP_DEBUG_FRAME = 0x10,
    KIV_INTERP_DONT_COMPILE_CMDS_INLINE = 0x20,  /* a trace forbids inline compilation */
    KIV_INTERP_SAFE = 0x80,
    KIV_INTERP_ERR_LEGACY_COPY = 0x800,
    KIV_INTERP_CANCELED = 0x1000,
    KIV_INTERP_CANCEL_UNWIND = 0x100000
};

/* Evaluation flags beyond the public ones of kiv.h, and nextEvalFlags. */
enum : int {
    KIV_EVAL_SOURCE_IN_FRAME = 0x10,
    KIV_EVAL_NORESOLVE = 0x20,
    KIV_EVAL_FILE = 2,         /* nextEvalFlags: the script comes from a file */
    KIV_ALLOW_EXCEPTIONS = 4   /* nextEvalFlags: exceptions at top level */
};

/* The smallest 32-bit integer as the "word" argument of KivNREvalObjEx:
 * no source location record is wanted. */
#define KIV_NO_WORD_LOCATION (-2147483647 - 1)

static inline Interp *KivInterp(Kiv_Interp *interp) {
    return reinterpret_cast<Interp *>(interp);
}

static inline Namespace *KivGetCurrentNs(Interp *iPtr) {
    KIV_ASSERT(iPtr->varFrame != nullptr);
    return iPtr->varFrame->nsPtr;
}

#endif /* KIV_INT_H_INCLUDED */
