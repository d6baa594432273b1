/*
 * kiv.h --
 *
 *	The public interface of the Kiv interpreter library.  Programs that
 *	embed Kiv include this header and link libkiv8.6 (see `pkg-config
 *	--cflags --libs kiv`).  It is plain C and compiles as C99 and as C++;
 *	every function has C linkage.
 *
 *	Conventions: operations return a completion code (KIV_OK, KIV_ERROR,
 *	...); a failing operation leaves its message in the interpreter result
 *	when an interpreter is given.  Values (Kiv_Obj) are reference counted:
 *	a holder increments the count when it stores a value and decrements it
 *	when done; a shared value (count above 1) must be duplicated before it
 *	is modified.
 */

#ifndef KIV_H_INCLUDED
#define KIV_H_INCLUDED

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_MAJOR_VERSION   8
#define KIV_MINOR_VERSION   6
#define KIV_RELEASE_SERIAL  1
#define KIV_VERSION         "8.6"
#define KIV_PATCH_LEVEL     "8.6.1"

/* Symbols of the library are exported from the shared object; everything
 * else in it is hidden. */
#if defined(BUILD_kiv)
#   define KIV_EXTERN extern __attribute__((visibility("default")))
#else
#   define KIV_EXTERN extern
#endif

/* Completion codes.  Any other integer is a user-defined code that passes
 * through unchanged. */
#define KIV_OK          0
#define KIV_ERROR       1
#define KIV_RETURN      2
#define KIV_BREAK       3
#define KIV_CONTINUE    4

/* ------------------------------------------------------------------------
 * Basic types
 * ------------------------------------------------------------------------ */

typedef void *Kiv_ClientData;
typedef long long Kiv_WideInt;           /* always 64 bits */
typedef unsigned long long Kiv_WideUInt; /* always 64 bits */
typedef unsigned short Kiv_UniChar;      /* characters are 16 bits wide */

/* Most bytes one character takes in the internal modified UTF-8. */
#define KIV_UTF_MAX 3

typedef void (Kiv_FreeProc)(char *blockPtr);
#define KIV_VOLATILE    ((Kiv_FreeProc *) 1)
#define KIV_STATIC      ((Kiv_FreeProc *) 0)
#define KIV_DYNAMIC     ((Kiv_FreeProc *) 3)

typedef void (Kiv_PanicProc)(const char *format, ...);

/*
 * The public header of an interpreter.  Packages read these fields
 * directly, so their order and types never change: the legacy string
 * result and its free procedure, the line of the command that failed and
 * the public function table.  Everything else of an interpreter is
 * private to the library.
 */
typedef struct Kiv_Interp {
    char *legacyResult;
    Kiv_FreeProc *legacyFreeProc;
    int errorLine;
    const void *functionTable;
} Kiv_Interp;

/* ------------------------------------------------------------------------
 * Values
 * ------------------------------------------------------------------------ */

typedef struct Kiv_Obj Kiv_Obj;

typedef void (Kiv_FreeInternalRepProc)(Kiv_Obj *objPtr);
typedef void (Kiv_DupInternalRepProc)(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr);
typedef void (Kiv_UpdateStringProc)(Kiv_Obj *objPtr);
typedef int  (Kiv_SetFromAnyProc)(Kiv_Interp *interp, Kiv_Obj *objPtr);

/*
 * A value type: a static record, one per type, never freed.  A null
 * procedure has the meaning given in each comment.
 */
typedef struct Kiv_ObjType {
    const char *name;                         /* registry key */
    Kiv_FreeInternalRepProc *freeIntRepProc;  /* null: owns nothing */
    Kiv_DupInternalRepProc *dupIntRepProc;    /* null: bitwise copy */
    Kiv_UpdateStringProc *updateStringProc;   /* null: string always kept */
    Kiv_SetFromAnyProc *setFromAnyProc;       /* null: not convertible */
} Kiv_ObjType;

/*
 * A value.  At least one of bytes and objType is non-null; a value whose
 * bytes is null has a type that can regenerate its string.
 */
struct Kiv_Obj {
    int refCount;              /* holders; freed when a decrement leaves <= 0 */
    char *bytes;               /* string form, zero-terminated, or null */
    int length;                /* bytes in the string form, -1 while freeing */
    const Kiv_ObjType *objType;/* type of the internal form, null for none */
    union {                    /* two machine words owned by the type */
        long longValue;
        double doubleValue;
        void *otherValuePtr;
        Kiv_WideInt wideValue;
        struct {
            void *ptr1;
            void *ptr2;
        } twoPtrValue;
        struct {
            void *ptr;
            unsigned long value;
        } ptrAndLongRep;
    } intRep;
};

/* ------------------------------------------------------------------------
 * Hash tables
 * ------------------------------------------------------------------------ */

typedef struct Kiv_HashKeyType Kiv_HashKeyType;
typedef struct Kiv_HashTable Kiv_HashTable;
typedef struct Kiv_HashEntry Kiv_HashEntry;

typedef unsigned int (Kiv_HashKeyProc)(Kiv_HashTable *tablePtr, void *keyPtr);
typedef int (Kiv_CompareHashKeysProc)(void *keyPtr, Kiv_HashEntry *hPtr);
typedef Kiv_HashEntry *(Kiv_AllocHashEntryProc)(Kiv_HashTable *tablePtr,
        void *keyPtr);
typedef void (Kiv_FreeHashEntryProc)(Kiv_HashEntry *hPtr);

#define KIV_HASH_KEY_TYPE_VERSION   1
#define KIV_HASH_KEY_RANDOMIZE_HASH 0x1  /* randomise the hash before indexing */
#define KIV_HASH_KEY_SYSTEM_HASH    0x2  /* bucket arrays from the system allocator */

struct Kiv_HashKeyType {
    int version;
    int flags;
    Kiv_HashKeyProc *hashFn;
    Kiv_CompareHashKeysProc *compareFn;
    Kiv_AllocHashEntryProc *allocEntryFn;
    Kiv_FreeHashEntryProc *freeEntryFn;
};

struct Kiv_HashEntry {
    Kiv_HashEntry *next;       /* next entry of the same bucket chain */
    Kiv_HashTable *table;      /* owning table */
    size_t hashValue;          /* full hash of the key */
    Kiv_ClientData clientData; /* caller's value, null at creation */
    union {                    /* the key; the string or words in place */
        char *oneWordValue;
        Kiv_Obj *objPtr;
        int words[1];
        char string[1];
    } key;
};

/* Key kinds of a table. */
#define KIV_STRING_KEYS       0
#define KIV_ONE_WORD_KEYS     1
#define KIV_CUSTOM_TYPE_KEYS  (-2)
#define KIV_CUSTOM_PTR_KEYS   (-1)

#define KIV_SMALL_HASH_TABLE 4

struct Kiv_HashTable {
    Kiv_HashEntry **bucketArray;
    Kiv_HashEntry *inlineBuckets[KIV_SMALL_HASH_TABLE];
    int bucketCount;
    int entryCount;
    int growThreshold;
    int indexShift;
    int indexMask;
    int keyKind;
    Kiv_HashEntry *(*findFn)(Kiv_HashTable *tablePtr, const char *key);
    Kiv_HashEntry *(*createFn)(Kiv_HashTable *tablePtr, const char *key,
            int *newPtr);
    const Kiv_HashKeyType *keyTypeRec;
};

typedef struct Kiv_HashSearch {
    Kiv_HashTable *table;
    int nextBucket;
    Kiv_HashEntry *nextEntry;
} Kiv_HashSearch;

#define Kiv_GetHashValue(h)     ((h)->clientData)
#define Kiv_SetHashValue(h, v)  ((h)->clientData = (Kiv_ClientData)(v))
#define Kiv_GetHashEntryTable(h) ((h)->table)
#define Kiv_GetHashKey(tablePtr, h) \
    ((void *) (((tablePtr)->keyKind == KIV_ONE_WORD_KEYS || \
                (tablePtr)->keyKind == KIV_CUSTOM_PTR_KEYS || \
                (tablePtr)->keyKind == KIV_CUSTOM_TYPE_KEYS) \
               ? (h)->key.oneWordValue : (h)->key.string))

/* The built-in key types: string, one-word, word-array and value keys. */
KIV_EXTERN const Kiv_HashKeyType kivStringHashKeyType;
KIV_EXTERN const Kiv_HashKeyType kivOneWordHashKeyType;
KIV_EXTERN const Kiv_HashKeyType kivArrayHashKeyType;
KIV_EXTERN const Kiv_HashKeyType kivObjHashKeyType;

/* ------------------------------------------------------------------------
 * Dynamic strings
 * ------------------------------------------------------------------------ */

#define KIV_DSTRING_STATIC_SIZE 200

typedef struct Kiv_DString {
    char *text;                /* current buffer; text[length] is 0 */
    int length;                /* bytes in use, terminator excluded */
    int capacity;              /* capacity of the buffer */
    char inlineSpace[KIV_DSTRING_STATIC_SIZE];
} Kiv_DString;

#define Kiv_DStringLength(dsPtr) ((dsPtr)->length)
#define Kiv_DStringValue(dsPtr)  ((dsPtr)->text)

/* Element quoting flags accepted by Kiv_ConvertElement and friends. */
#define KIV_DONT_USE_BRACES  1
#define KIV_DONT_QUOTE_HASH  8

/* ------------------------------------------------------------------------
 * Parsing
 * ------------------------------------------------------------------------ */

#define KIV_TOKEN_WORD         1
#define KIV_TOKEN_SIMPLE_WORD  2
#define KIV_TOKEN_TEXT         4
#define KIV_TOKEN_BS           8
#define KIV_TOKEN_COMMAND      16
#define KIV_TOKEN_VARIABLE     32
#define KIV_TOKEN_SUB_EXPR     64
#define KIV_TOKEN_OPERATOR     128
#define KIV_TOKEN_EXPAND_WORD  256

/* Parse error kinds (Kiv_Parse.errorKind). */
#define KIV_PARSE_SUCCESS            0
#define KIV_PARSE_QUOTE_EXTRA        1
#define KIV_PARSE_BRACE_EXTRA        2
#define KIV_PARSE_MISSING_BRACE      3
#define KIV_PARSE_MISSING_BRACKET    4
#define KIV_PARSE_MISSING_PAREN      5
#define KIV_PARSE_MISSING_QUOTE      6
#define KIV_PARSE_MISSING_VAR_BRACE  7

/* Substitution flags. */
#define KIV_SUBST_COMMANDS    1
#define KIV_SUBST_VARIABLES   2
#define KIV_SUBST_BACKSLASHES 4
#define KIV_SUBST_ALL         7

typedef struct Kiv_Token {
    int kind;                  /* KIV_TOKEN_* */
    const char *start;         /* first byte in the source */
    int size;                  /* bytes covered */
    int componentCount;        /* following tokens that belong to this one */
} Kiv_Token;

#define KIV_PARSE_INLINE_TOKENS 20

typedef struct Kiv_Parse {
    const char *commentStart;
    int commentSize;
    const char *commandStart;
    int commandSize;
    int wordCount;
    Kiv_Token *tokens;
    int tokenCount;
    int tokenCapacity;
    int errorKind;
    const char *source;
    const char *sourceEnd;
    Kiv_Interp *interp;
    const char *termPtr;
    int incomplete;
    Kiv_Token inlineTokens[KIV_PARSE_INLINE_TOKENS];
} Kiv_Parse;

/* ------------------------------------------------------------------------
 * Threads
 * ------------------------------------------------------------------------ */

typedef struct Kiv_ThreadId_ *Kiv_ThreadId;
typedef struct Kiv_Mutex_ *Kiv_Mutex;
typedef struct Kiv_Condition_ *Kiv_Condition;
typedef int Kiv_ThreadDataKey;

typedef struct Kiv_Time {
    long sec;
    long usec;
} Kiv_Time;

/* ------------------------------------------------------------------------
 * Commands
 * ------------------------------------------------------------------------ */

typedef struct Kiv_Command_ *Kiv_Command;
typedef int (Kiv_ObjCmdProc)(Kiv_ClientData clientData, Kiv_Interp *interp,
        int objc, Kiv_Obj *const objv[]);
typedef int (Kiv_CmdProc)(Kiv_ClientData clientData, Kiv_Interp *interp,
        int argc, const char *argv[]);
typedef void (Kiv_CmdDeleteProc)(Kiv_ClientData clientData);

/* ------------------------------------------------------------------------
 * Interpreters, evaluation and namespaces
 * ------------------------------------------------------------------------ */

/* Flags of the evaluation calls (Kiv_EvalEx, Kiv_EvalObjEx, Kiv_EvalObjv). */
#define KIV_NO_EVAL        0x010000   /* (reserved) */
#define KIV_EVAL_GLOBAL    0x020000   /* at global level */
#define KIV_EVAL_DIRECT    0x040000   /* from the text, never compiled */
#define KIV_EVAL_INVOKE    0x080000   /* resolve globally, do not log */
#define KIV_CANCEL_UNWIND  0x100000   /* Kiv_CancelEval: unwind all levels */
#define KIV_EVAL_NOERR     0x200000   /* no error logging or exception handling */

/* Name lookup flags (namespaces, commands, variables). */
#define KIV_GLOBAL_ONLY     1
#define KIV_NAMESPACE_ONLY  2
#define KIV_LEAVE_ERR_MSG   0x200

typedef void (Kiv_InterpDeleteProc)(Kiv_ClientData clientData, Kiv_Interp *interp);
typedef void (Kiv_NamespaceDeleteProc)(Kiv_ClientData clientData);

/* A continuation of the non-recursive engine: receives the four data
 * words given to Kiv_NRAddCallback and the completion code so far; its
 * return value is the new completion code. */
typedef int (Kiv_NRPostProc)(Kiv_ClientData data[], Kiv_Interp *interp, int result);

/* The public head of a namespace; the library's record continues after it. */
typedef struct Kiv_Namespace {
    char *name;                     /* simple name, "" for the global one */
    char *fullName;                 /* "::" or "::a::b" */
    Kiv_ClientData clientData;
    Kiv_NamespaceDeleteProc *deleteProc;
    struct Kiv_Namespace *parentPtr; /* null for the global namespace */
} Kiv_Namespace;

/* A call frame as allocated by callers of Kiv_PushCallFrame; opaque, at
 * least as large as the library's own frame record. */
typedef struct Kiv_CallFrame {
    Kiv_Namespace *nsPtr;
    int dummy1;
    int dummy2;
    void *dummy3;
    void *dummy4;
    void *dummy5;
    int dummy6;
    void *dummy7;
    void *dummy8;
    int dummy9;
    void *dummy10;
    void *dummy11;
    void *dummy12;
    void *dummy13;
} Kiv_CallFrame;

/* The implementation of a command, as read and written by
 * Kiv_GetCommandInfo and Kiv_SetCommandInfo. */
typedef struct Kiv_CmdInfo {
    int isNativeObjectProc;         /* 1: objProc is the command's own */
    Kiv_ObjCmdProc *objProc;
    Kiv_ClientData objClientData;
    Kiv_CmdProc *proc;
    Kiv_ClientData clientData;
    Kiv_CmdDeleteProc *deleteProc;
    Kiv_ClientData deleteData;
    Kiv_Namespace *namespacePtr;
} Kiv_CmdInfo;

/* Math functions defined from C (Kiv_CreateMathFunc). */
typedef enum {
    KIV_INT, KIV_DOUBLE, KIV_EITHER, KIV_WIDE_INT
} Kiv_ValueType;

typedef struct Kiv_Value {
    Kiv_ValueType type;
    long intValue;
    double doubleValue;
    Kiv_WideInt wideValue;
} Kiv_Value;

typedef int (Kiv_MathProc)(Kiv_ClientData clientData, Kiv_Interp *interp,
        Kiv_Value *args, Kiv_Value *resultPtr);

/* ------------------------------------------------------------------------
 * Lists, dictionaries, keyword lookup, results
 * ------------------------------------------------------------------------ */

/* The iteration state of Kiv_DictObjFirst/Next/Done; owned by the caller
 * (typically on its stack), opaque to it. */
typedef struct Kiv_DictSearch {
    void *next;                /* next entry to deliver */
    int epoch;                 /* dictionary epoch at the start; -1 when done */
    void *dictionaryPtr;       /* the dictionary record held by the search */
} Kiv_DictSearch;

/* Flags of Kiv_GetIndexFromObj and Kiv_GetIndexFromObjStruct. */
#define KIV_EXACT             1  /* no abbreviations */
#define KIV_INDEX_TEMP_TABLE  2  /* the table lives only for this call: never cache it */

/* Argument tables of Kiv_ParseArgsObjv: entry types, the entry record and
 * the handler procedures of the FUNC and GENFUNC types.  A table ends with
 * an entry of type KIV_ARGV_END. */
#define KIV_ARGV_END       0
#define KIV_ARGV_CONSTANT  1  /* store (int) srcPtr into *(int *) dstPtr */
#define KIV_ARGV_INT       2  /* next word as an int into *(int *) dstPtr */
#define KIV_ARGV_STRING    3  /* next word's text into *(const char **) dstPtr */
#define KIV_ARGV_REST      4  /* position of the next word into *(int *) dstPtr; stop */
#define KIV_ARGV_FLOAT     5  /* next word as a double into *(double *) dstPtr */
#define KIV_ARGV_FUNC      6  /* call srcPtr, a Kiv_ArgvFuncProc */
#define KIV_ARGV_GENFUNC   7  /* call srcPtr, a Kiv_ArgvGenFuncProc */
#define KIV_ARGV_HELP      8  /* leave the usage text and fail */

typedef struct Kiv_ArgvInfo {
    int type;
    const char *keyStr;        /* "-name"; null only for END and keyless HELP */
    void *srcPtr;
    void *dstPtr;
    const char *helpStr;
    Kiv_ClientData clientData;
} Kiv_ArgvInfo;

/* Gets the next word (null when there is none); a non-zero result means
 * the word was consumed. */
typedef int (Kiv_ArgvFuncProc)(Kiv_ClientData clientData, Kiv_Obj *objPtr, void *dstPtr);
/* Gets the words after the key; returns how many of them remain, or -1
 * after an error. */
typedef int (Kiv_ArgvGenFuncProc)(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const *objv, void *dstPtr);

/* Saved interpreter state (Kiv_SaveInterpState). */
typedef struct Kiv_InterpState_ *Kiv_InterpState;

/* A result saved by Kiv_SaveResult, to be given back to Kiv_RestoreResult
 * or Kiv_DiscardResult exactly once.  It must stay where it was saved
 * (the text may live in its own resultSpace). */
typedef struct Kiv_SavedResult {
    char *result;              /* the legacy result text */
    Kiv_FreeProc *freeProc;    /* how that text is released */
    Kiv_Obj *objResultPtr;     /* the result value (one reference) */
    char *appendResult;        /* an append buffer taken over, or null */
    int appendAvl;
    int appendUsed;
    char resultSpace[200 + 1]; /* copy of a text that was inline */
} Kiv_SavedResult;

/* ------------------------------------------------------------------------
 * Variables
 * ------------------------------------------------------------------------ */

/* Access flags of the variable calls (besides KIV_GLOBAL_ONLY,
 * KIV_NAMESPACE_ONLY and KIV_LEAVE_ERR_MSG above). */
#define KIV_APPEND_VALUE        4
#define KIV_LIST_ELEMENT        8
/* Trace flags (Kiv_TraceVar2); KIV_TRACE_READS also asks a write to run
 * read traces first. */
#define KIV_TRACE_READS         0x10
#define KIV_TRACE_WRITES        0x20
#define KIV_TRACE_UNSETS        0x40
#define KIV_TRACE_DESTROYED     0x80
#define KIV_INTERP_DESTROYED    0x100
#define KIV_TRACE_ARRAY         0x800
#define KIV_TRACE_OLD_STYLE     0x1000
#define KIV_TRACE_RESULT_DYNAMIC 0x8000
#define KIV_TRACE_RESULT_OBJECT 0x10000

/* An opaque variable token (Kiv_FindNamespaceVar). */
typedef struct Kiv_Var_ *Kiv_Var;

/* A variable trace: returns null for success, or the error message (a
 * static text, a Kiv_Alloc'd text with KIV_TRACE_RESULT_DYNAMIC, or a
 * Kiv_Obj with KIV_TRACE_RESULT_OBJECT). */
typedef char *(Kiv_VarTraceProc)(Kiv_ClientData clientData, Kiv_Interp *interp,
        const char *part1, const char *part2, int flags);

/* ------------------------------------------------------------------------
 * Namespaces and ensembles
 * ------------------------------------------------------------------------ */

/* Flags of Kiv_CreateEnsemble and Kiv_SetEnsembleFlags: subcommands may be
 * abbreviated to unique prefixes. */
#define KIV_ENSEMBLE_PREFIX 0x02

/* ------------------------------------------------------------------------
 * Functions
 * ------------------------------------------------------------------------ */

#define KIV_DECL(slot, ret, name, params) KIV_EXTERN ret name params;
#include "kivDecls.h"
#undef KIV_DECL

/* Reference counting.  The exported Kiv_Db* forms behave the same and take
 * a source position for debugging builds. */
static inline void Kiv_IncrRefCount(Kiv_Obj *objPtr) {
    ++objPtr->refCount;
}
static inline void Kiv_DecrRefCount(Kiv_Obj *objPtr) {
    if (objPtr->refCount-- <= 1) {
        KivFreeObj(objPtr);
    }
}
static inline int Kiv_IsShared(const Kiv_Obj *objPtr) {
    return objPtr->refCount > 1;
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_H_INCLUDED */
