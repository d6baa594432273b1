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
#include <initializer_list>
#include <string_view>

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
KIV_INTERNAL int KivCheckBadOctal(Kiv_Interp *interp, const char *value);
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

/* Glob matching of a counted text against a counted pattern: "*", "?",
 * "[chars]" with ranges a-b in either order, "\\x" for a literal x;
 * characters compare exactly.  A trailing "\\" or a set cut short by the end
 * of the pattern matches nothing.  Returns 1 on a match. */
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
/* Makes room for `append` more tokens in the parse's token array (growth
 * policy and limit of the parser; panics past the limit).  For other
 * parsers that build tokens in a Kiv_Parse (expressions). */
KIV_INTERNAL void KivGrowParseTokenArray(Kiv_Parse *parsePtr, int append);

/* Evaluates count tokens (text, backslash, command and variable tokens)
 * and leaves the concatenated value in the result.  Stops at the first
 * non-zero code; *tokensLeftPtr (may be null) receives the number of
 * tokens not processed.  line is the line of the first token, for command
 * substitutions; clNextOuter and outerScript are the continuation lines
 * of the enclosing script (may be null). */
KIV_INTERNAL int KivSubstTokens(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count,
        int *tokensLeftPtr, int line, int *clNextOuter, const char *outerScript);
/* Parses a subst template with the given substitution flags.  Never
 * fails: on a syntax error the tokens cover the text in front of the
 * faulty spot (including the complete commands of an unclosed bracket),
 * errorKind keeps the error's kind and, with an interpreter, the state
 * holding the error message is saved in *statePtr (else *statePtr is
 * null), to be restored once those tokens are substituted.  The record
 * must be freed with Kiv_FreeParse. */
KIV_INTERNAL void KivSubstParse(Kiv_Interp *interp, const char *bytes, int numBytes,
        int flags, Kiv_Parse *parsePtr, Kiv_InterpState *statePtr);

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
 * kivListObj.cc, kivDictObj.cc, kivIndexObj.cc: lists, dictionaries,
 * index notation and keyword lookup
 * ------------------------------------------------------------------------ */

/* Largest element count of a list (its record size must fit 32 bits). */
#define KIV_LIST_MAX 536870909

extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivListType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivDictType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivEndOffsetType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivIndexType;

/* Registers "end-offset", "list", "dict" and "index" (start-up). */
KIV_INTERNAL void KivInitListTypes(void);

/* A new value sharing the list's record, without a string form; null
 * (message in interp) when the value is not a list. */
KIV_INTERNAL Kiv_Obj *KivListObjCopy(Kiv_Interp *interp, Kiv_Obj *listPtr);
/* Replaces one element of an unshared list; "list index out of range". */
KIV_INTERNAL int KivListObjSetElement(Kiv_Interp *interp, Kiv_Obj *listPtr, int index,
        Kiv_Obj *valuePtr);
/* True for a list whose string form is absent or was generated from it. */
KIV_INTERNAL int KivListIsCanonical(Kiv_Obj *objPtr);
/* True when the list value shares its record with another value. */
KIV_INTERNAL int KivListRepIsShared(Kiv_Obj *listPtr);
/* Keeps elements first..last (0 <= first <= last < length, or last < first
 * for none) of an unshared list with an unshared record, in place. */
KIV_INTERNAL int KivListObjTrim(Kiv_Obj *listPtr, int first, int last);
/* Reverses an unshared list with an unshared record in place. */
KIV_INTERNAL void KivListObjReverseInPlace(Kiv_Obj *listPtr);
/* An empty list with room for capacity elements (null and a message past
 * the maximum or when memory runs out), and appending within that room
 * taking `refs` references at once. */
KIV_INTERNAL Kiv_Obj *KivNewListObjOfCapacity(Kiv_Interp *interp, int capacity);
KIV_INTERNAL void KivListObjStoreNew(Kiv_Obj *listPtr, Kiv_Obj *elemPtr, int refs);
KIV_INTERNAL void KivListObjFill(Kiv_Obj *listPtr, Kiv_Obj *elemPtr, int count);
/* Generates, bottom-up and without native recursion, the string forms of
 * nested lists and dicts inside a container about to generate its own. */
KIV_INTERNAL void KivPrepareNestedStrings(Kiv_Obj *containerPtr);

/* Reads an index (integer, end, end-N, end+N, M+N, M-N); endValue is the
 * index that "end" denotes.  Values beyond the int range saturate, so an
 * out-of-range index never wraps onto a valid one. */
KIV_INTERNAL int KivGetIntForIndex(Kiv_Interp *interp, Kiv_Obj *objPtr, int endValue,
        int *indexPtr);

/* Nested index read and nested set; each result carries one reference for
 * the caller, or is null after an error. */
KIV_INTERNAL Kiv_Obj *KivLindexList(Kiv_Interp *interp, Kiv_Obj *listPtr, Kiv_Obj *argPtr);
KIV_INTERNAL Kiv_Obj *KivLindexFlat(Kiv_Interp *interp, Kiv_Obj *listPtr, int indexCount,
        Kiv_Obj *const indexArray[]);
KIV_INTERNAL Kiv_Obj *KivLsetList(Kiv_Interp *interp, Kiv_Obj *listPtr, Kiv_Obj *indexArgPtr,
        Kiv_Obj *valuePtr);
KIV_INTERNAL Kiv_Obj *KivLsetFlat(Kiv_Interp *interp, Kiv_Obj *listPtr, int indexCount,
        Kiv_Obj *const indexArray[], Kiv_Obj *valuePtr);

/* Key path modes of KivTraceDictPath. */
enum : int {
    KIV_DICT_PATH_READ = 0,
    KIV_DICT_PATH_UPDATE = 1,  /* unshare and link every dictionary on the path */
    KIV_DICT_PATH_EXISTS = 2,  /* a missing key gives the marker below */
    KIV_DICT_PATH_CREATE = 4   /* (with UPDATE) a missing key gets a new dictionary */
};
/* The "does not exist" marker result of KivTraceDictPath. */
extern "C" __attribute__((visibility("hidden"))) Kiv_Obj kivDictPathNonExistentCell;
#define KIV_DICT_PATH_NON_EXISTENT (&kivDictPathNonExistentCell)
KIV_INTERNAL Kiv_Obj *KivTraceDictPath(Kiv_Interp *interp, Kiv_Obj *dictPtr, int keyc,
        Kiv_Obj *const keyv[], int flags);
/* Discards string forms from a changed dictionary outward along the
 * chain left by a KIV_DICT_PATH_UPDATE walk. */
KIV_INTERNAL void KivInvalidateDictChain(Kiv_Obj *dictPtr);
/* Hash table statistics of a dictionary value (Kiv_Alloc'd text). */
KIV_INTERNAL char *KivDictHashStats(Kiv_Obj *dictPtr);

/* The list commands (kivListCmd.cc). */
KIV_INTERNAL Kiv_ObjCmdProc KivListObjCmd, KivLlengthObjCmd, KivLindexObjCmd,
        KivLrangeObjCmd, KivLinsertObjCmd, KivLreplaceObjCmd, KivLrepeatObjCmd,
        KivLreverseObjCmd, KivConcatObjCmd, KivJoinObjCmd, KivSplitObjCmd, KivLsetObjCmd,
        KivLassignObjCmd;
/* The dict ensemble (kivDictCmd.cc; subcommands in ::kiv::dict). */
KIV_INTERNAL Kiv_Command KivInitDictCmd(Kiv_Interp *interp);
/* The halves of `dict with`: Init sets a variable for every key of the
 * dictionary at the key path and returns the list of those keys (no
 * reference taken) or null; Finish stores the variables' values back into
 * the dictionary held by the variable varNamePtr (keys whose variable is
 * gone are removed). */
KIV_INTERNAL Kiv_Obj *KivDictWithInit(Kiv_Interp *interp, Kiv_Obj *dictPtr, int pathc,
        Kiv_Obj *const pathv[]);
KIV_INTERNAL int KivDictWithFinish(Kiv_Interp *interp, Kiv_Obj *varNamePtr, int pathc,
        Kiv_Obj *const pathv[], Kiv_Obj *keysPtr);

/* Return options (kivResult.cc, its section on return options). */
KIV_INTERNAL int KivMergeReturnOptions(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        Kiv_Obj **optionsPtrPtr, int *codePtr, int *levelPtr);
KIV_INTERNAL int KivProcessReturn(Kiv_Interp *interp, int code, int level,
        Kiv_Obj *returnOpts);
KIV_INTERNAL Kiv_Obj *KivNoErrorStack(Kiv_Interp *interp, Kiv_Obj *options);
KIV_INTERNAL Kiv_ObjCmdProc KivReturnObjCmd;
/* ::kiv::prefix (kivIndexObj.cc). */
KIV_INTERNAL Kiv_Command KivInitPrefixCmd(Kiv_Interp *interp);

/* interpFlags bit: the next Kiv_WrongNumArgs appends its usage to the
 * current result after " or " (commands offering two syntaxes). */
constexpr int KIV_INTERP_ALTERNATE_WRONG_ARGS = 0x4000;

/* The keyword a word matched in Kiv_GetIndexFromObj, or null. */
KIV_INTERNAL const char *KivGetIndexKeyword(Kiv_Obj *objPtr);
/* An integer, or exactly ok, error, return, break, continue. */
KIV_INTERNAL int KivGetCompletionCodeFromObj(Kiv_Interp *interp, Kiv_Obj *valuePtr,
        int *codePtr);

/* ------------------------------------------------------------------------
 * kivVar.cc: variables, variable tables, links, variable traces and the
 * variable commands
 * ------------------------------------------------------------------------ */

struct Interp;
struct Namespace;
struct CallFrame;
struct Var;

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
    void *resolveInfo;
    char name[1];
};

/* Names of a procedure's compiled locals, shared by its activations.
 * varNames[i] is the name value of slot i (null for temporaries). */
struct LocalCache {
    int refCount;
    int numVars;
    Kiv_Obj *varNames[1];
};

/* A variable trace registered from C (newest first on the variable's list
 * in Interp.variableTraces). */
typedef struct VarTrace {
    Kiv_VarTraceProc *traceProc;
    Kiv_ClientData clientData;
    int flags;                 /* KIV_TRACE_* bits that select calls */
    struct VarTrace *nextPtr;
} VarTrace;

/* One running trace loop; lets untracing during the loop skip safely. */
typedef struct ActiveVarTrace {
    Var *varPtr;
    struct ActiveVarTrace *nextPtr;
    VarTrace *nextTracePtr;
} ActiveVarTrace;

/* Sets up an empty variable table belonging to nsPtr (may be null). */
KIV_INTERNAL void KivInitVarHashTable(VarHashTable *tablePtr, Namespace *nsPtr);
/* Unsets every variable of the table (running unset traces) and deletes
 * the table; the table must be set up again before reuse. */
KIV_INTERNAL void KivDeleteVars(Interp *iPtr, VarHashTable *tablePtr);
/* KivDeleteVars on a namespace's own table ("variables"); namespace
 * teardown calls it and then KivInitVarHashTable(&ns->variables, ns). */
KIV_INTERNAL void KivDeleteNamespaceVars(Namespace *nsPtr);
/* Unsets the compiled locals of a frame. */
KIV_INTERNAL void KivDeleteCompiledLocalVars(Interp *iPtr, CallFrame *framePtr);
/* Releases every variable a frame owns (its local table and compiled
 * locals); KivPopCallFrame calls it before the frame goes. */
KIV_INTERNAL void KivDeleteFrameVars(Kiv_Interp *interp, CallFrame *framePtr);
/* Installs the read traces of "::errorInfo" and "::errorCode" in the
 * global namespace (creation, and after "namespace delete ::").  Does
 * nothing when they are already there. */
KIV_INTERNAL void KivInitErrorVarTraces(Kiv_Interp *interp, Namespace *globalNsPtr);
/* Sets the variables of interpreter creation: kiv_platform, kiv_version,
 * kiv_patchLevel and the "kiv_precision" trace. */
KIV_INTERNAL void KivInitInterpVariables(Kiv_Interp *interp);
/* Copies the interpreter's error information into "::errorInfo" and
 * "::errorCode" (Kiv_ResetResult, while KIV_INTERP_ERR_LEGACY_COPY is set). */
KIV_INTERNAL void KivUpdateErrorVars(Kiv_Interp *interp);
/* True when "::errorInfo" has traces besides the built-in one; then
 * assigns the interpreter's error information to it so that they fire. */
KIV_INTERNAL void KivFireErrorInfoTraces(Kiv_Interp *interp);

/* Lookup.  msg is the operation word of messages ("read", "set", ...);
 * arrayPtrPtr receives the containing array for elements (else null). */
KIV_INTERNAL Var *KivObjLookupVarEx(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        int flags, const char *msg, int createPart1, int createPart2, Var **arrayPtrPtr);
KIV_INTERNAL Var *KivObjLookupVar(Kiv_Interp *interp, Kiv_Obj *part1Ptr, const char *part2,
        int flags, const char *msg, int createPart1, int createPart2, Var **arrayPtrPtr);
KIV_INTERNAL Var *KivLookupVar(Kiv_Interp *interp, const char *part1, const char *part2,
        int flags, const char *msg, int createPart1, int createPart2, Var **arrayPtrPtr);
KIV_INTERNAL Var *KivLookupSimpleVar(Kiv_Interp *interp, Kiv_Obj *varNamePtr, int flags,
        int create, const char **errMsgPtr, int *indexPtr);
KIV_INTERNAL Var *KivLookupArrayElement(Kiv_Interp *interp, Kiv_Obj *arrayNamePtr,
        Kiv_Obj *elNamePtr, int flags, const char *msg, int createArray, int createElem,
        Var *arrayPtr, int index);
/* A variable of a table by name, created (undefined) if missing when
 * create is set. */
KIV_INTERNAL Var *KivVarHashCreateVar(VarHashTable *tablePtr, Kiv_Obj *keyPtr, int *newPtr);
KIV_INTERNAL Var *KivVarHashFindVar(VarHashTable *tablePtr, Kiv_Obj *keyPtr);
/* Namespace variable lookup ("unknown variable" with KIV_LEAVE_ERR_MSG);
 * the result is a Var. */
KIV_INTERNAL Kiv_Var Kiv_FindNamespaceVar(Kiv_Interp *interp, const char *name,
        Kiv_Namespace *contextNsPtr, int flags);
/* Appends the qualified name of a namespace (or global) variable, an
 * element as "name(elem)". */
KIV_INTERNAL void Kiv_GetVariableFullName(Kiv_Interp *interp, Kiv_Var variable, Kiv_Obj *objPtr);

/* Access to a looked-up variable. */
KIV_INTERNAL Kiv_Obj *KivPtrGetVar(Kiv_Interp *interp, Var *varPtr, Var *arrayPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, int flags, int index);
KIV_INTERNAL Kiv_Obj *KivPtrSetVar(Kiv_Interp *interp, Var *varPtr, Var *arrayPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, Kiv_Obj *newValuePtr, int flags, int index);
KIV_INTERNAL Kiv_Obj *KivIncrObjVar2(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        Kiv_Obj *incrPtr, int flags);
KIV_INTERNAL Kiv_Obj *KivPtrIncrObjVar(Kiv_Interp *interp, Var *varPtr, Var *arrayPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, Kiv_Obj *incrPtr, int flags, int index);
KIV_INTERNAL int KivObjUnsetVar2(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        int flags);
KIV_INTERNAL int KivPtrUnsetVar(Kiv_Interp *interp, Var *varPtr, Var *arrayPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, int flags, int index);
/* Looks the variable up without creating it, runs its read traces and
 * returns it when it then has a value (info exists). */
KIV_INTERNAL Var *KivVarTraceExists(Kiv_Interp *interp, Kiv_Obj *varNamePtr);

/* Links.  index -1: the local is found by name (myNamePtr); otherwise it
 * is that compiled slot of the current procedure frame. */
KIV_INTERNAL int KivPtrMakeUpvar(Kiv_Interp *interp, Var *otherPtr, const char *myName,
        int myFlags, int index);
KIV_INTERNAL int KivPtrObjMakeUpvar(Kiv_Interp *interp, Var *otherPtr, Kiv_Obj *myNamePtr,
        int myFlags, int index);
/* namespace upvar: links local myName to variable otherName of nsPtr
 * (looked up in nsPtr only, created if missing, "access" in messages). */
KIV_INTERNAL int KivNamespaceUpvar(Kiv_Interp *interp, Namespace *nsPtr, Kiv_Obj *otherNamePtr,
        Kiv_Obj *myNamePtr);

/* Trace calls. */
KIV_INTERNAL int KivObjCallVarTraces(Interp *iPtr, Var *arrayPtr, Var *varPtr,
        Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr, int flags, int leaveErrMsg, int index);
KIV_INTERNAL int KivCallVarTraces(Interp *iPtr, Var *arrayPtr, Var *varPtr,
        const char *part1, const char *part2, int flags, int leaveErrMsg);

/* Level words of upvar and uplevel (kivProc.cc): 1 when the word was a
 * level, 0 when the default (one up) was used, -1 on error ("bad level"). */
KIV_INTERNAL int KivObjGetFrame(Kiv_Interp *interp, Kiv_Obj *objPtr, CallFrame **framePtrPtr);
KIV_INTERNAL int KivGetFrame(Kiv_Interp *interp, const char *name, CallFrame **framePtrPtr);

/* The variable commands. */
KIV_INTERNAL Kiv_ObjCmdProc Kiv_SetObjCmd, Kiv_UnsetObjCmd, Kiv_AppendObjCmd,
        Kiv_LappendObjCmd, Kiv_IncrObjCmd, Kiv_GlobalObjCmd, Kiv_VariableObjCmd,
        Kiv_UpvarObjCmd, KivArrayObjCmd;
/* Creates the array command (an ensemble when ensembles exist). */
KIV_INTERNAL Kiv_Command KivInitArrayCmd(Kiv_Interp *interp);

/* ------------------------------------------------------------------------
 * kivBasic.cc, kivNamesp.cc, kivResult.cc: the interpreter record,
 * commands, namespaces, the non-recursive evaluation engine and results
 * ------------------------------------------------------------------------ */

/* Capacity of the inline legacy result; one more byte holds the
 * terminator of a text of exactly this length. */
#define KIV_RESULT_SIZE 200

struct Interp;
struct Namespace;
struct Command;
struct CallFrame;

/* Name resolvers of a namespace or an interpreter scheme. */
typedef int (KivResolveCmdProc)(Kiv_Interp *interp, const char *name,
        Kiv_Namespace *context, int flags, Kiv_Command *rPtr);
typedef int (KivResolveVarProc)(Kiv_Interp *interp, const char *name,
        Kiv_Namespace *context, int flags, void *rPtr);
typedef int (KivResolveCompiledVarProc)(Kiv_Interp *interp, const char *name,
        int length, Kiv_Namespace *context, void *rPtr);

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

/* Client data of an imported command. */
struct ImportedCmdData {
    Command *realCmdPtr;       /* the origin command */
    Command *selfPtr;          /* the imported command itself */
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
    void *traces;              /* command traces (none yet) */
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

KIV_INTERNAL int KivPushCallFrame(Kiv_Interp *interp, CallFrame *framePtr,
        Namespace *nsPtr, int isProcCallFrame);
KIV_INTERNAL void KivPopCallFrame(Kiv_Interp *interp);

/* A callback of the non-recursive engine.  Allocated from the value-cell
 * cache, so it has exactly the size of a value cell. */
struct NRE_callback {
    Kiv_NRPostProc *procPtr;
    Kiv_ClientData data[4];
    NRE_callback *nextPtr;
};
static_assert(sizeof(NRE_callback) == sizeof(Kiv_Obj),
        "callbacks share the value-cell cache");

/* One chunk of the evaluation stack.  Allocations are strictly LIFO. */
struct ExecStack {
    ExecStack *prevPtr;
    ExecStack *nextPtr;        /* a spare chunk kept for reuse, or null */
    void **tosPtr;             /* first free word */
    void **endPtr;             /* one past the last word */
    void *stackWords[1];
};

/* The execution environment: the evaluation stack and the callback stack.
 * Coroutines get their own. */
struct ExecEnv {
    ExecStack *execStackPtr;
    NRE_callback *callbackPtr;
    Kiv_Interp *interp;
    int rewind;                /* unwinding a deleted coroutine */
};

KIV_INTERNAL ExecEnv *KivCreateExecEnv(Kiv_Interp *interp, int size);
KIV_INTERNAL void KivDeleteExecEnv(ExecEnv *eePtr);
/* numBytes of scratch memory on the evaluation stack, word aligned; freed
 * in reverse order with KivStackFree. */
KIV_INTERNAL void *KivStackAlloc(Kiv_Interp *interp, int numBytes);
KIV_INTERNAL void KivStackFree(Kiv_Interp *interp, void *freePtr);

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
    void *codePtr;             /* bytecode kinds */
    const unsigned char *pc;
};

/* Positions (byte offsets in the value's string) of backslash-newlines
 * that were substituted away, ending with -1.  Kept per thread, keyed by
 * the value. */
struct ContLineLoc {
    int num;
    int loc[1];
};

KIV_INTERNAL ContLineLoc *KivContinuationsEnter(Kiv_Obj *objPtr, int num, const int *loc);
KIV_INTERNAL ContLineLoc *KivContinuationsGet(Kiv_Obj *objPtr);
/* Forgets the data of a value being freed (cheap when there is none). */
KIV_INTERNAL void KivContinuationsForget(Kiv_Obj *objPtr);

/* The cancellation record of an interpreter (Kiv_CancelEval). */
struct CancelInfo;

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
    void *childInfo;
    int nestingLevel;
    int maxNesting;
    CallFrame *frame;
    CallFrame *varFrame;
    CallFrame *rootFrame;
    void *runningVarTraces;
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
    int nextEvalFlags;
    unsigned int compiledCodeEpoch;
    void *literals;
    Kiv_Obj *sourcingPath;
    void *traces;
    Kiv_HashTable *associatedData;
    ExecEnv *execEnv;
    Kiv_Obj *sharedEmptyValue;
    void *runningCmdTraces;
    void *runningInterpTraces;
    int inlineBlockingTraces;
    Kiv_Obj *errorInfoVarName;
    Kiv_Obj *errorCodeVarName;
    void *limit;               /* resource limits (none yet) */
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

/* Sets the result to the concatenation of the pieces (byte ranges, so text
 * with any bytes is reported faithfully). */
__attribute__((visibility("hidden"))) void KivSetResultPieces(Kiv_Interp *interp,
        std::initializer_list<std::string_view> pieces);

/* Sets the result to a copy of the message and the error code to the
 * given words (a null-terminated list), as one call.  interp may be null. */
KIV_INTERNAL void KivSetErrorMessage(Kiv_Interp *interp, const char *message, ...);

/* Completes a return that reached a procedure boundary or the top level. */
KIV_INTERNAL int KivUpdateReturnInfo(Kiv_Interp *interp);

/* The engine. */
KIV_INTERNAL int KivNRRunCallbacks(Kiv_Interp *interp, int result, NRE_callback *rootPtr);
KIV_INTERNAL int KivNREvalObjv(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        int flags, Command *cmdPtr);
KIV_INTERNAL int KivNREvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags,
        const CommandFrame *invoker, int word);
KIV_INTERNAL int KivEvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags,
        const CommandFrame *invoker, int word);
KIV_INTERNAL int KivEvalEx(Kiv_Interp *interp, const char *script, int numBytes,
        int flags, int line, int *clNextOuter, const char *outerScript);
KIV_INTERNAL int KivInterpReady(Kiv_Interp *interp);
KIV_INTERNAL int KivResetCancellation(Kiv_Interp *interp, int force);
KIV_INTERNAL int KivObjInvoke(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[], int flags);
KIV_INTERNAL int KivRenameCommand(Kiv_Interp *interp, const char *oldName, const char *newName);
KIV_INTERNAL void KivNRAddCallback(Kiv_Interp *interp, Kiv_NRPostProc *procPtr,
        Kiv_ClientData data0, Kiv_ClientData data1, Kiv_ClientData data2,
        Kiv_ClientData data3);
/* Pushes a command record in advance for the next dispatch (tailcalls). */
KIV_INTERNAL void KivNRReserveTailcallSpot(Kiv_Interp *interp);
/* Marks the innermost command record so that tailcalls pass it by. */
KIV_INTERNAL void KivSkipTailcall(Kiv_Interp *interp);
/* Attaches a tailcall list to the nearest command record without one. */
KIV_INTERNAL void KivSpliceTailcall(Kiv_Interp *interp, Kiv_Obj *listPtr);
KIV_INTERNAL int KivNRTailcallEval(Kiv_ClientData data[], Kiv_Interp *interp, int result);

/* Command bookkeeping. */
KIV_INTERNAL void KivSetCmdNameObj(Kiv_Interp *interp, Kiv_Obj *objPtr, Command *cmdPtr);
KIV_INTERNAL void KivInvalidateCmdLiteral(Kiv_Interp *interp, const char *name, Namespace *nsPtr);
KIV_INTERNAL void KivResetShadowedCmdRefs(Kiv_Interp *interp, Command *newCmdPtr);
KIV_INTERNAL Command *KivGetOriginalCommand(Command *cmdPtr);
/* Kiv_NRCreateCommand for the simple name in the namespace itself, which
 * need not be reachable by name (one being deleted). */
KIV_INTERNAL Kiv_Command KivNRCreateCommandInNs(Kiv_Interp *interp, Namespace *nsPtr,
        const char *simpleName, Kiv_ObjCmdProc *proc, Kiv_ObjCmdProc *nreProc,
        Kiv_ClientData clientData, Kiv_CmdDeleteProc *deleteProc);
KIV_INTERNAL int KivInvokeImportedCmd(Kiv_ClientData clientData, Kiv_Interp *interp,
        int objc, Kiv_Obj *const objv[]);
KIV_INTERNAL int KivInvokeStringCommand(Kiv_ClientData clientData, Kiv_Interp *interp,
        int objc, Kiv_Obj *const objv[]);
KIV_INTERNAL int KivInvokeObjectCommand(Kiv_ClientData clientData, Kiv_Interp *interp,
        int argc, const char *argv[]);
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivCmdNameType;
/* Registers the interpreter's value types (cmdName). */
KIV_INTERNAL void KivInitInterpTypes(void);

/* Namespaces. */
KIV_INTERNAL int KivGetNamespaceForQualName(Kiv_Interp *interp, const char *qualName,
        Namespace *cxtNsPtr, int flags, Namespace **nsPtrPtr, Namespace **altNsPtrPtr,
        Namespace **actualCxtPtrPtr, const char **simpleNamePtr);
KIV_INTERNAL void KivTeardownNamespace(Namespace *nsPtr);
KIV_INTERNAL void KivNsDecrRefCount(Namespace *nsPtr);
KIV_INTERNAL void KivInvalidateNsPath(Namespace *nsPtr);
KIV_INTERNAL void KivInvalidateNsCmdLookup(Namespace *nsPtr);
KIV_INTERNAL Command *KivCreateImportedCommand(Kiv_Interp *interp, Namespace *nsPtr,
        Command *realCmdPtr, const char *simpleName);
KIV_INTERNAL int KivIsImportedCmdDeleteProc(Kiv_CmdDeleteProc *proc);


static inline Namespace *KivGetCurrentNs(Interp *iPtr) {
    return iPtr->varFrame->nsPtr;
}

/* Values of the "kiv_platform" array and the other platform variables,
 * kept until variables exist to receive them. */
struct KivPlatformVar {
    const char *name;          /* variable (array) name */
    const char *element;       /* element, or null for a scalar */
    const char *value;
};
KIV_INTERNAL const KivPlatformVar *KivGetPlatformVars(int *countPtr);



/* ------------------------------------------------------------------------
 * kivNamesp.cc, kivEnsemble.cc: namespace values, export and import,
 * namespace paths, resolver schemes, the namespace command and ensembles
 * ------------------------------------------------------------------------ */

/* The three resolvers of a namespace or of an interpreter scheme. */
struct Kiv_ResolverInfo {
    KivResolveCmdProc *cmdResProc;
    KivResolveVarProc *varResProc;
    KivResolveCompiledVarProc *compiledVarResProc;
};

/* A named resolver scheme of an interpreter (Interp.resolverPtr). */
struct ResolverScheme {
    char *name;
    KivResolveCmdProc *cmdResProc;
    KivResolveVarProc *varResProc;
    KivResolveCompiledVarProc *compiledVarResProc;
    ResolverScheme *nextPtr;
};

KIV_INTERNAL void Kiv_AddInterpResolvers(Kiv_Interp *interp, const char *name,
        KivResolveCmdProc *cmdProc, KivResolveVarProc *varProc,
        KivResolveCompiledVarProc *compiledVarProc);
KIV_INTERNAL int Kiv_GetInterpResolvers(Kiv_Interp *interp, const char *name,
        Kiv_ResolverInfo *resInfo);
KIV_INTERNAL int Kiv_RemoveInterpResolvers(Kiv_Interp *interp, const char *name);
KIV_INTERNAL void Kiv_SetNamespaceResolvers(Kiv_Namespace *namespacePtr,
        KivResolveCmdProc *cmdProc, KivResolveVarProc *varProc,
        KivResolveCompiledVarProc *compiledVarProc);
KIV_INTERNAL int Kiv_GetNamespaceResolvers(Kiv_Namespace *namespacePtr,
        Kiv_ResolverInfo *resInfo);
/* Frees the interpreter's resolver schemes (interpreter deletion). */
KIV_INTERNAL void KivFreeInterpResolvers(Kiv_Interp *interp);

/* The namespace a value names, resolved from the current namespace and
 * cached in the value ("nsName").  KivGetNamespaceFromObj leaves "namespace
 * \"%s\" not found..." on failure; KivFindNamespaceFromObj leaves nothing. */
KIV_INTERNAL int KivGetNamespaceFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr,
        Kiv_Namespace **nsPtrPtr);
KIV_INTERNAL Namespace *KivFindNamespaceFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr);
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivNsNameType;

/* Replaces the namespace's path by the given namespaces. */
KIV_INTERNAL void KivSetNsPath(Namespace *nsPtr, int pathLength, Kiv_Namespace *pathAry[]);

/* KivGlobMatch on zero-terminated texts (namespace and variable names). */
KIV_INTERNAL int KivNsPatternMatch(const char *str, const char *pattern);
/* True when the pattern contains a glob character (* ? [ \\). */
KIV_INTERNAL int KivHasGlobChars(const char *pattern);

/* The namespace ensemble: subcommands in ::kiv::namespace (interpreter
 * creation). */
KIV_INTERNAL Kiv_Command KivInitNamespaceCmd(Kiv_Interp *interp);

/* One row of a built-in ensemble (KivMakeEnsemble). */
struct EnsembleImplMap {
    const char *name;
    Kiv_ObjCmdProc *proc;
    KivCompileProc *compileProc;
    Kiv_ObjCmdProc *nreProc;
    Kiv_ClientData clientData;
    int unsafe;
};

/* ensemble flags beyond KIV_ENSEMBLE_PREFIX */
enum : int {
    ENSEMBLE_DEAD = 0x1,
    ENSEMBLE_COMPILE = 0x4
};

/* Creates the built-in ensemble name (words: "namespace", "string is")
 * implemented in ::kiv::<words>; map ends with a row whose name is null. */
KIV_INTERNAL Kiv_Command KivMakeEnsemble(Kiv_Interp *interp, const char *name,
        const EnsembleImplMap map[]);
/* The `namespace ensemble` subcommand. */
KIV_INTERNAL Kiv_ObjCmdProc KivNamespaceEnsembleCmd;
/* Deletes the commands of the ensembles made in nsPtr (namespace
 * deletion). */
KIV_INTERNAL void KivDeleteNamespaceEnsembles(Kiv_Interp *interp, Namespace *nsPtr);
/* The dispatcher: true for the objProc of ensemble commands. */
KIV_INTERNAL int KivIsEnsembleCmdProc(Kiv_ObjCmdProc *proc);

/* Ensemble-rewrite bookkeeping (Interp.ensembleWordsConsumed).
 * KivInitRewriteEnsemble records objv (the caller's words) with the counts
 * when no rewrite is in progress and returns 1 (the caller then clears it
 * with KivResetRewriteEnsemble(interp, 1) or the KivClearRootEnsemble
 * callback when it is done), or folds the counts into the record in
 * progress and returns 0. */
KIV_INTERNAL int KivInitRewriteEnsemble(Kiv_Interp *interp, int numRemoved, int numInserted,
        Kiv_Obj *const *objv);
KIV_INTERNAL void KivResetRewriteEnsemble(Kiv_Interp *interp, int isRootEnsemble);
KIV_INTERNAL int KivClearRootEnsemble(Kiv_ClientData data[], Kiv_Interp *interp, int result);
/* The full subcommand name a word was resolved to by an ensemble (its
 * cached "ensembleCommand" form), or null; for wrong-args messages. */
KIV_INTERNAL const char *KivEnsembleSubcommandName(Kiv_Obj *objPtr);


/* ------------------------------------------------------------------------
 * kivProc.cc: procedures, lambdas, call frames and levels
 * ------------------------------------------------------------------------ */

/* CallFrame.isProcCallFrame bits (0: a plain namespace frame). */
enum : int {
    FRAME_IS_PROC = 0x1,
    FRAME_IS_LAMBDA = 0x2,     /* always together with FRAME_IS_PROC */
    FRAME_IS_METHOD = 0x4,
    FRAME_IS_OO_DEFINE = 0x8
};

/* One cached word of a procedure body run from its text: a literal word or
 * the name of a scalar variable word, found again by its position in the
 * body.  Stands in for the literals of compiled code. */
struct ProcBodyLiteral {
    int offset;                /* byte offset of the word in the body */
    int isVarName;             /* 1: objPtr names the variable of "$name" */
    Kiv_Obj *objPtr;           /* one reference */
};

/* One command bound to a procedure record (see Proc.cmdLinks). */
struct ProcCmdLink {
    Command *cmdPtr;
    ProcCmdLink *nextPtr;
};

/* A procedure: shared by its command, each running activation, lambda
 * values and "procbody" values (refCount). */
struct Proc {
    Interp *iPtr;
    int refCount;
    Command *cmdPtr;           /* null for lambdas outside apply */
    Kiv_Obj *bodyPtr;          /* one reference */
    int numArgs;
    int numCompiledLocals;     /* formals first, then compiler-found locals */
    CompiledLocal *firstLocalPtr;
    CompiledLocal *lastLocalPtr;
    /* Until bodies are compiled, the local cache and the body's literal
     * words hang here instead of on the body's ByteCode. */
    LocalCache *localCachePtr;
    ProcBodyLiteral *literals;
    int numLiterals;
    int literalCapacity;
    int hasBodyLocation;       /* an entry in iPtr->lineProcBodies exists */
    /* Every live command bound to this record, newest first (cmdPtr is
     * the head's).  Several only when "procbody" values share the record;
     * deleting one command hands cmdPtr to the next. */
    ProcCmdLink *cmdLinks;
};

/* The per-formal pair of a LocalCache, stored after its varNames[numVars]. */
struct LocalCacheArg {
    int flags;                 /* VAR_IS_ARGS only */
    Kiv_Obj *defValuePtr;      /* not separately referenced */
};
static inline LocalCacheArg *KivLocalCacheArgs(LocalCache *cachePtr) {
    auto addr = reinterpret_cast<uintptr_t>(&cachePtr->varNames[cachePtr->numVars]);
    addr = (addr + alignof(LocalCacheArg) - 1) & ~(uintptr_t)(alignof(LocalCacheArg) - 1);
    return reinterpret_cast<LocalCacheArg *>(addr);
}

/* Resolver data of a compiled local (CompiledLocal.resolveInfo). */
struct ResolvedLocalInfo;
typedef Var *(KivResolvedVarFetchProc)(Kiv_Interp *interp, ResolvedLocalInfo *infoPtr);
typedef void (KivResolvedVarDeleteProc)(ResolvedLocalInfo *infoPtr);
struct ResolvedLocalInfo {
    KivResolvedVarFetchProc *fetchProc;
    KivResolvedVarDeleteProc *deleteProc;
};

extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivProcBodyType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivLambdaType;
extern "C" __attribute__((visibility("hidden"))) const Kiv_ObjType kivLevelReferenceType;
/* Registers "procbody" (interpreter start-up). */
KIV_INTERNAL void KivInitProcTypes(void);

KIV_INTERNAL int KivCreateProc(Kiv_Interp *interp, Kiv_Namespace *nsPtr, const char *procName,
        Kiv_Obj *argsPtr, Kiv_Obj *bodyPtr, Proc **procPtrPtr);
KIV_INTERNAL void KivProcDeleteProc(Kiv_ClientData clientData);
KIV_INTERNAL void KivProcCleanupProc(Proc *procPtr);
KIV_INTERNAL Kiv_Obj *KivNewProcBodyObj(Proc *procPtr);
KIV_INTERNAL Proc *KivIsProc(Command *cmdPtr);
KIV_INTERNAL Proc *KivFindProc(Interp *iPtr, const char *procName);
KIV_INTERNAL Kiv_ObjCmdProc *KivGetObjInterpProc(void);
KIV_INTERNAL Kiv_ObjCmdProc KivObjInterpProc, KivNRInterpProc;
/* Binds the arguments of the frame just pushed and schedules the body.
 * skip: words naming the callee; errorProc adds the "(procedure ...)"
 * line on errors. */
typedef void (ProcErrorProc)(Kiv_Interp *interp, Kiv_Obj *procNameObj);
KIV_INTERNAL int KivNRInterpProcCore(Kiv_Interp *interp, Kiv_Obj *procNameObj, int skip,
        ProcErrorProc *errorProc);
KIV_INTERNAL int KivProcCompileProc(Kiv_Interp *interp, Proc *procPtr, Kiv_Obj *bodyPtr,
        Namespace *nsPtr, const char *description, const char *procName);
KIV_INTERNAL void KivInitCompiledLocals(Kiv_Interp *interp, CallFrame *framePtr,
        Namespace *nsPtr);

/* Frames.  Kiv_PopCallFrame releases what the frame owns (its variables
 * and local cache) and then pops it; the Stack forms allocate the frame
 * on the evaluation stack and free it. */
KIV_INTERNAL int Kiv_PushCallFrame(Kiv_Interp *interp, Kiv_CallFrame *framePtr,
        Kiv_Namespace *nsPtr, int isProcCallFrame);
KIV_INTERNAL void Kiv_PopCallFrame(Kiv_Interp *interp);
KIV_INTERNAL int KivPushStackFrame(Kiv_Interp *interp, Kiv_CallFrame **framePtrPtr,
        Kiv_Namespace *nsPtr, int isProcCallFrame);
KIV_INTERNAL void KivPopStackFrame(Kiv_Interp *interp);

/* The procedure commands. */
KIV_INTERNAL Kiv_ObjCmdProc Kiv_ApplyObjCmd, KivNRApplyObjCmd, Kiv_UplevelObjCmd,
        KivNRUplevelObjCmd, KivNRTailcallObjCmd;


#endif /* KIV_INT_H_INCLUDED */
