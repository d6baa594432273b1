/*
 * kivDecls.h --
 *
 *	The one list of the public calling interface.  Each entry gives the
 *	function's position in the public function table handed to loadable
 *	packages, its return type, its name and its parameters.  kiv.h turns the
 *	entries into prototypes; the function-table builder turns the same
 *	entries into table slots, so the two can never disagree.
 *
 *	Positions never change between compatible versions: add new entries
 *	at their own position, never renumber.  This file has no include
 *	guard on purpose; it is included once per expansion of KIV_DECL.
 *
 *	KIV_BIGDECL marks calls that take libtommath integers; they are only
 *	declared where <tommath.h> is available (kivTomMath.h).
 */

#ifndef KIV_DECL
#error "kivDecls.h is included only through kiv.h or kivTomMath.h"
#endif
#ifndef KIV_BIGDECL
/* An includer that defines only KIV_DECL gets this empty fallback, so an entry such as slot 555,
   Kiv_NewBignumObj, expands to nothing and mp_int need not be a known type. The
   KIV_BIGDECL_DEFAULTED_ marker records that the definition was made here. The end of the list
   then removes both macros, while an includer's own KIV_BIGDECL stays defined for the includer to
   remove. If the fallback were left behind, a later includer defining KIV_BIGDECL with a real body
   would redefine the macro incompatibly. KIV_DECL is not undefined here in either case, and the
   entries have no semicolons, so the expansion must supply any it needs. */
#define KIV_BIGDECL(slot, ret, name, params)
#define KIV_BIGDECL_DEFAULTED_
#endif

/* Memory and fatal errors */
KIV_DECL(2, void, Kiv_Panic, (const char *format, ...))
KIV_DECL(278, void, Kiv_PanicVA, (const char *format, va_list argList))
KIV_DECL(230, void, Kiv_SetPanicProc, (Kiv_PanicProc *panicProc))
KIV_DECL(3, void *, Kiv_Alloc, (unsigned int size))
KIV_DECL(4, void, Kiv_Free, (void *ptr))
KIV_DECL(5, void *, Kiv_Realloc, (void *ptr, unsigned int size))
KIV_DECL(428, void *, Kiv_AttemptAlloc, (unsigned int size))
KIV_DECL(430, void *, Kiv_AttemptRealloc, (void *ptr, unsigned int size))

/* Values and their types */
KIV_DECL(14, void, Kiv_AppendAllObjTypes, (Kiv_Interp *interp, Kiv_Obj *objPtr))
KIV_DECL(18, int, Kiv_ConvertToType, (Kiv_Interp *interp, Kiv_Obj *objPtr, const Kiv_ObjType *typePtr))
KIV_DECL(19, void, Kiv_DbDecrRefCount, (Kiv_Obj *objPtr, const char *file, int line))
KIV_DECL(20, void, Kiv_DbIncrRefCount, (Kiv_Obj *objPtr, const char *file, int line))
KIV_DECL(21, int, Kiv_DbIsShared, (Kiv_Obj *objPtr, const char *file, int line))
KIV_DECL(22, Kiv_Obj *, Kiv_DbNewBooleanObj, (int boolValue, const char *file, int line))
KIV_DECL(24, Kiv_Obj *, Kiv_DbNewDoubleObj, (double doubleValue, const char *file, int line))
KIV_DECL(26, Kiv_Obj *, Kiv_DbNewLongObj, (long longValue, const char *file, int line))
KIV_DECL(27, Kiv_Obj *, Kiv_DbNewObj, (const char *file, int line))
KIV_DECL(28, Kiv_Obj *, Kiv_DbNewStringObj, (const char *bytes, int length, const char *file, int line))
KIV_DECL(29, Kiv_Obj *, Kiv_DuplicateObj, (Kiv_Obj *objPtr))
KIV_DECL(30, void, KivFreeObj, (Kiv_Obj *objPtr))
KIV_DECL(31, int, Kiv_GetBoolean, (Kiv_Interp *interp, const char *src, int *boolPtr))
KIV_DECL(32, int, Kiv_GetBooleanFromObj, (Kiv_Interp *interp, Kiv_Obj *objPtr, int *boolPtr))
KIV_DECL(34, int, Kiv_GetDouble, (Kiv_Interp *interp, const char *src, double *doublePtr))
KIV_DECL(35, int, Kiv_GetDoubleFromObj, (Kiv_Interp *interp, Kiv_Obj *objPtr, double *doublePtr))
KIV_DECL(37, int, Kiv_GetInt, (Kiv_Interp *interp, const char *src, int *intPtr))
KIV_DECL(38, int, Kiv_GetIntFromObj, (Kiv_Interp *interp, Kiv_Obj *objPtr, int *intPtr))
KIV_DECL(39, int, Kiv_GetLongFromObj, (Kiv_Interp *interp, Kiv_Obj *objPtr, long *longPtr))
KIV_DECL(40, const Kiv_ObjType *, Kiv_GetObjType, (const char *typeName))
KIV_DECL(41, char *, Kiv_GetStringFromObj, (Kiv_Obj *objPtr, int *lengthPtr))
KIV_DECL(42, void, Kiv_InvalidateStringRep, (Kiv_Obj *objPtr))
KIV_DECL(49, Kiv_Obj *, Kiv_NewBooleanObj, (int boolValue))
KIV_DECL(51, Kiv_Obj *, Kiv_NewDoubleObj, (double doubleValue))
KIV_DECL(52, Kiv_Obj *, Kiv_NewIntObj, (int intValue))
KIV_DECL(54, Kiv_Obj *, Kiv_NewLongObj, (long longValue))
KIV_DECL(55, Kiv_Obj *, Kiv_NewObj, (void))
KIV_DECL(56, Kiv_Obj *, Kiv_NewStringObj, (const char *bytes, int length))
KIV_DECL(57, void, Kiv_SetBooleanObj, (Kiv_Obj *objPtr, int boolValue))
KIV_DECL(60, void, Kiv_SetDoubleObj, (Kiv_Obj *objPtr, double doubleValue))
KIV_DECL(61, void, Kiv_SetIntObj, (Kiv_Obj *objPtr, int intValue))
KIV_DECL(63, void, Kiv_SetLongObj, (Kiv_Obj *objPtr, long longValue))
KIV_DECL(64, void, Kiv_SetObjLength, (Kiv_Obj *objPtr, int length))
KIV_DECL(65, void, Kiv_SetStringObj, (Kiv_Obj *objPtr, const char *bytes, int length))
KIV_DECL(16, void, Kiv_AppendToObj, (Kiv_Obj *objPtr, const char *bytes, int length))
KIV_DECL(15, void, Kiv_AppendStringsToObj, (Kiv_Obj *objPtr, ...))
KIV_DECL(268, void, Kiv_AppendStringsToObjVA, (Kiv_Obj *objPtr, va_list argList))
KIV_DECL(286, void, Kiv_AppendObjToObj, (Kiv_Obj *objPtr, Kiv_Obj *appendObjPtr))
KIV_DECL(432, int, Kiv_AttemptSetObjLength, (Kiv_Obj *objPtr, int length))
KIV_DECL(340, char *, Kiv_GetString, (Kiv_Obj *objPtr))
KIV_DECL(211, void, Kiv_RegisterObjType, (const Kiv_ObjType *typePtr))
KIV_DECL(202, void, Kiv_PrintDouble, (Kiv_Interp *interp, double value, char *dst))
KIV_DECL(486, Kiv_Obj *, Kiv_DbNewWideIntObj, (Kiv_WideInt wideValue, const char *file, int line))
KIV_DECL(487, int, Kiv_GetWideIntFromObj, (Kiv_Interp *interp, Kiv_Obj *objPtr, Kiv_WideInt *widePtr))
KIV_DECL(488, Kiv_Obj *, Kiv_NewWideIntObj, (Kiv_WideInt wideValue))
KIV_DECL(489, void, Kiv_SetWideIntObj, (Kiv_Obj *objPtr, Kiv_WideInt wideValue))

/* Hash tables and dynamic strings */
KIV_DECL(108, void, Kiv_DeleteHashEntry, (Kiv_HashEntry *entryPtr))
KIV_DECL(109, void, Kiv_DeleteHashTable, (Kiv_HashTable *tablePtr))
KIV_DECL(145, Kiv_HashEntry *, Kiv_FirstHashEntry, (Kiv_HashTable *tablePtr, Kiv_HashSearch *searchPtr))
KIV_DECL(193, Kiv_HashEntry *, Kiv_NextHashEntry, (Kiv_HashSearch *searchPtr))
KIV_DECL(181, void, Kiv_InitHashTable, (Kiv_HashTable *tablePtr, int keyKind))
KIV_DECL(269, char *, Kiv_HashStats, (Kiv_HashTable *tablePtr))
KIV_DECL(421, Kiv_HashEntry *, Kiv_FindHashEntry, (Kiv_HashTable *tablePtr, const void *key))
KIV_DECL(422, Kiv_HashEntry *, Kiv_CreateHashEntry, (Kiv_HashTable *tablePtr, const void *key, int *newPtr))
KIV_DECL(423, void, Kiv_InitCustomHashTable, (Kiv_HashTable *tablePtr, int keyKind, const Kiv_HashKeyType *typePtr))
KIV_DECL(424, void, Kiv_InitObjHashTable, (Kiv_HashTable *tablePtr))
KIV_DECL(117, char *, Kiv_DStringAppend, (Kiv_DString *dsPtr, const char *bytes, int length))
KIV_DECL(118, char *, Kiv_DStringAppendElement, (Kiv_DString *dsPtr, const char *element))
KIV_DECL(119, void, Kiv_DStringEndSublist, (Kiv_DString *dsPtr))
KIV_DECL(120, void, Kiv_DStringFree, (Kiv_DString *dsPtr))
KIV_DECL(121, void, Kiv_DStringGetResult, (Kiv_Interp *interp, Kiv_DString *dsPtr))
KIV_DECL(122, void, Kiv_DStringInit, (Kiv_DString *dsPtr))
KIV_DECL(123, void, Kiv_DStringResult, (Kiv_Interp *interp, Kiv_DString *dsPtr))
KIV_DECL(124, void, Kiv_DStringSetLength, (Kiv_DString *dsPtr, int length))
KIV_DECL(125, void, Kiv_DStringStartSublist, (Kiv_DString *dsPtr))

/* List element quoting and splitting */
KIV_DECL(218, int, Kiv_ScanElement, (const char *src, int *flagPtr))
KIV_DECL(219, int, Kiv_ScanCountedElement, (const char *src, int length, int *flagPtr))
KIV_DECL(84, int, Kiv_ConvertElement, (const char *src, char *dst, int flags))
KIV_DECL(85, int, Kiv_ConvertCountedElement, (const char *src, int length, char *dst, int flags))
KIV_DECL(242, int, Kiv_SplitList, (Kiv_Interp *interp, const char *listStr, int *argcPtr, const char ***argvPtr))
KIV_DECL(192, char *, Kiv_Merge, (int argc, const char *const *argv))

/* Interpreters and results */
KIV_DECL(94, Kiv_Interp *, Kiv_CreateInterp, (void))
KIV_DECL(110, void, Kiv_DeleteInterp, (Kiv_Interp *interp))
KIV_DECL(184, int, Kiv_InterpDeleted, (Kiv_Interp *interp))
KIV_DECL(166, Kiv_Obj *, Kiv_GetObjResult, (Kiv_Interp *interp))
KIV_DECL(174, const char *, Kiv_GetStringResult, (Kiv_Interp *interp))
KIV_DECL(235, void, Kiv_SetObjResult, (Kiv_Interp *interp, Kiv_Obj *resultObjPtr))
KIV_DECL(217, void, Kiv_ResetResult, (Kiv_Interp *interp))
KIV_DECL(70, void, Kiv_AppendResult, (Kiv_Interp *interp, ...))
KIV_DECL(267, void, Kiv_AppendResultVA, (Kiv_Interp *interp, va_list argList))
KIV_DECL(232, void, Kiv_SetResult, (Kiv_Interp *interp, char *result, Kiv_FreeProc *freeProc))
KIV_DECL(228, void, Kiv_SetErrorCode, (Kiv_Interp *interp, ...))
KIV_DECL(275, void, Kiv_SetErrorCodeVA, (Kiv_Interp *interp, va_list argList))
KIV_DECL(234, void, Kiv_SetObjErrorCode, (Kiv_Interp *interp, Kiv_Obj *errorObjPtr))

/* Parsing */
KIV_DECL(77, char, Kiv_Backslash, (const char *src, int *readPtr))
KIV_DECL(82, int, Kiv_CommandComplete, (const char *cmd))
KIV_DECL(327, int, Kiv_UtfBackslash, (const char *src, int *readPtr, char *dst))
KIV_DECL(358, void, Kiv_FreeParse, (Kiv_Parse *parsePtr))
KIV_DECL(360, int, Kiv_ParseBraces, (Kiv_Interp *interp, const char *start, int numBytes, Kiv_Parse *parsePtr, int append, const char **termPtr))
KIV_DECL(361, int, Kiv_ParseCommand, (Kiv_Interp *interp, const char *start, int numBytes, int nested, Kiv_Parse *parsePtr))
KIV_DECL(363, int, Kiv_ParseQuotedString, (Kiv_Interp *interp, const char *start, int numBytes, Kiv_Parse *parsePtr, int append, const char **termPtr))
KIV_DECL(364, int, Kiv_ParseVarName, (Kiv_Interp *interp, const char *start, int numBytes, Kiv_Parse *parsePtr, int append))

/* UTF-8 */
KIV_DECL(312, int, Kiv_NumUtfChars, (const char *src, int length))
KIV_DECL(324, int, Kiv_UniCharToUtf, (int ch, char *buf))
KIV_DECL(326, int, Kiv_UtfCharComplete, (const char *src, int length))
KIV_DECL(330, const char *, Kiv_UtfNext, (const char *src))
KIV_DECL(331, const char *, Kiv_UtfPrev, (const char *src, const char *start))
KIV_DECL(336, int, Kiv_UtfToUniChar, (const char *src, Kiv_UniChar *chPtr))

/* Threads and thread data */
KIV_DECL(300, Kiv_ThreadId, Kiv_GetCurrentThread, (void))
KIV_DECL(305, void *, Kiv_GetThreadData, (Kiv_ThreadDataKey *keyPtr, int size))
KIV_DECL(308, void, Kiv_MutexLock, (Kiv_Mutex *mutexPtr))
KIV_DECL(309, void, Kiv_MutexUnlock, (Kiv_Mutex *mutexPtr))
KIV_DECL(392, void, Kiv_MutexFinalize, (Kiv_Mutex *mutexPtr))
KIV_DECL(310, void, Kiv_ConditionNotify, (Kiv_Condition *condPtr))
KIV_DECL(311, void, Kiv_ConditionWait, (Kiv_Condition *condPtr, Kiv_Mutex *mutexPtr, const Kiv_Time *timePtr))
KIV_DECL(391, void, Kiv_ConditionFinalize, (Kiv_Condition *condPtr))
KIV_DECL(387, Kiv_Mutex *, Kiv_GetAllocMutex, (void))

/* Big integers (declared only where <tommath.h> is available: see kivTomMath.h) */
KIV_BIGDECL(555, Kiv_Obj *, Kiv_NewBignumObj, (mp_int *value))
KIV_BIGDECL(556, Kiv_Obj *, Kiv_DbNewBignumObj, (mp_int *value, const char *file, int line))
KIV_BIGDECL(557, void, Kiv_SetBignumObj, (Kiv_Obj *objPtr, mp_int *value))
KIV_BIGDECL(558, int, Kiv_GetBignumFromObj, (Kiv_Interp *interp, Kiv_Obj *objPtr, mp_int *value))
KIV_BIGDECL(559, int, Kiv_TakeBignumFromObj, (Kiv_Interp *interp, Kiv_Obj *objPtr, mp_int *value))
KIV_BIGDECL(566, int, Kiv_InitBignumFromDouble, (Kiv_Interp *interp, double initval, mp_int *toInit))

#ifdef KIV_BIGDECL_DEFAULTED_
#undef KIV_BIGDECL
#undef KIV_BIGDECL_DEFAULTED_
#endif
