/*
 * kivListInt.h --
 *
 *	Internal declarations of the container values: lists, dictionaries,
 *	index notation and keyword lookup (kivListObj.cc, kivDictObj.cc,
 *	kivIndexObj.cc), and the list and dict commands (kivListCmd.cc,
 *	kivDictCmd.cc).
 */

#ifndef KIV_LIST_INT_H_INCLUDED
#define KIV_LIST_INT_H_INCLUDED

#include "kivInt.h"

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

/* ::kiv::prefix (kivIndexObj.cc). */
KIV_INTERNAL Kiv_Command KivInitPrefixCmd(Kiv_Interp *interp);

/* The keyword a word matched in Kiv_GetIndexFromObj, or null. */
KIV_INTERNAL const char *KivGetIndexKeyword(Kiv_Obj *objPtr);

#endif /* KIV_LIST_INT_H_INCLUDED */
