/*
 * kivVarInt.h --
 *
 *	Internal declarations of variables: lookup, access, links, traces,
 *	the error and precision variables, and the variable commands and the
 *	array ensemble (kivVar.cc).
 */

#ifndef KIV_VAR_INT_H_INCLUDED
#define KIV_VAR_INT_H_INCLUDED

#include "kivInt.h"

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


/* The variable commands. */
KIV_INTERNAL Kiv_ObjCmdProc Kiv_SetObjCmd, Kiv_UnsetObjCmd, Kiv_AppendObjCmd,
        Kiv_LappendObjCmd, Kiv_IncrObjCmd, Kiv_GlobalObjCmd, Kiv_VariableObjCmd,
        Kiv_UpvarObjCmd, KivArrayObjCmd;
/* Creates the array command (an ensemble when ensembles exist). */
KIV_INTERNAL Kiv_Command KivInitArrayCmd(Kiv_Interp *interp);

/* ------------------------------------------------------------------------
 * Shared by the variable modules (kivVar.cc, kivVarCmds.cc, kivArrayCmd.cc,
 * kivVarTrace.cc)
 * ------------------------------------------------------------------------ */

/* Reasons used in lookup and access messages. */
constexpr const char *kivMsgNoSuchVar = "no such variable";
constexpr const char *kivMsgIsArray = "variable is array";
constexpr const char *kivMsgNeedArray = "variable isn't array";
constexpr const char *kivMsgNoSuchElement = "no such element in array";
constexpr const char *kivMsgDanglingElement = "upvar refers to element in deleted array";
constexpr const char *kivMsgDanglingVar = "upvar refers to variable in deleted namespace";
constexpr const char *kivMsgBadNamespace = "parent namespace doesn't exist";
constexpr const char *kivMsgMissingName = "missing variable name";
constexpr const char *kivMsgIsArrayElement = "name refers to an element in an array";

/* The flags a trace record keeps of those given when it is made. */
constexpr int kivVarTraceFlagMask = KIV_TRACE_READS | KIV_TRACE_WRITES | KIV_TRACE_UNSETS
        | KIV_TRACE_ARRAY | KIV_TRACE_OLD_STYLE | KIV_TRACE_RESULT_DYNAMIC | KIV_TRACE_RESULT_OBJECT;

/* An array search.  It walks the element names the array had when it
 * started (a list value with a reference), in table order.  Holding names
 * rather than table entries keeps it safe when an undefined element leaves
 * the table without ending the searches (a trace removed, a link let go):
 * such an element is simply skipped.  The searches of an array hang in
 * Interp.arraySearches, newest first. */
struct KivArraySearch {
    int id;
    Var *varPtr;
    Kiv_Obj *names;
    int nextIndex;
    KivArraySearch *nextPtr;
};

static inline void KivFreeArraySearch(KivArraySearch *searchPtr) {
    Kiv_DecrRefCount(searchPtr->names);
    Kiv_Free(searchPtr);
}

static inline bool KivVarIsDead(const Var *varPtr) {
    return varPtr->varFlags & VAR_DEAD_HASH;
}

static inline int &KivVarRefCount(Var *varPtr) {
    KIV_ASSERT(KivIsVarInHash(varPtr));
    return KivVarInHash(varPtr)->refCount;
}

/* True for a frame with local variables (a procedure's). */
static inline bool KivHasLocalVars(CallFrame *framePtr) {
    return framePtr != nullptr && (framePtr->isProcCallFrame & 1);
}

/* A reference held on a table variable for the length of an operation
 * that may run traces, and its release. */
static inline void KivHoldVar(Var *varPtr) {
    if (varPtr != nullptr && KivIsVarInHash(varPtr)) {
        KivVarRefCount(varPtr)++;
    }
}
static inline void KivReleaseVar(Var *varPtr) {
    if (varPtr != nullptr && KivIsVarInHash(varPtr)) {
        KIV_ASSERT(KivVarRefCount(varPtr) > 0);
        KivVarRefCount(varPtr)--;
    }
}

/* A reference taken on a value that may be null, and its release. */
static inline Kiv_Obj *KivHeldObj(Kiv_Obj *objPtr) {
    if (objPtr != nullptr) {
        Kiv_IncrRefCount(objPtr);
    }
    return objPtr;
}
static inline void KivDropObj(Kiv_Obj *objPtr) {
    if (objPtr != nullptr) {
        Kiv_DecrRefCount(objPtr);
    }
}

/* The trace records of a variable, newest first, or null. */
static inline VarTrace *KivVarTraceList(Interp *iPtr, Var *varPtr) {
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&iPtr->variableTraces, varPtr);
    return hPtr ? static_cast<VarTrace *>(Kiv_GetHashValue(hPtr)) : nullptr;
}

/* The namespace a table variable belongs to (null for procedure locals,
 * compiled locals and dead variables). */
KIV_INTERNAL Namespace *KivVarNamespace(Var *varPtr);
/* A namespace's variable table, set up if its owner left it a plain one. */
KIV_INTERNAL VarHashTable *KivNsVarTable(Namespace *nsPtr);
/* Iteration over the variables of a table. */
KIV_INTERNAL Var *KivFirstVar(VarHashTable *tablePtr, Kiv_HashSearch *searchPtr);
KIV_INTERNAL Var *KivNextVar(Kiv_HashSearch *searchPtr);
/* The cleanup rule: an undefined, untraced table variable that nothing
 * but its table refers to goes away; likewise its array. */
KIV_INTERNAL void KivCleanupVar(Var *varPtr, Var *arrayPtr);
/* "can't OPERATION "PART1(PART2)": REASON" as the error, with the error
 * code words; part1Ptr null: the name of compiled slot index of the
 * current frame. */
KIV_HIDDEN void KivVarErrMsg(Kiv_Interp *interp, Kiv_Obj *part1Ptr, Kiv_Obj *part2Ptr,
        const char *operation, const char *reason, int index,
        std::initializer_list<const char *> errorCode);
/* Puts a trace record first on the variable's list. */
KIV_INTERNAL void KivAddVarTrace(Interp *iPtr, Var *varPtr, VarTrace *tracePtr);
/* Links myName (in the current frame) to otherName looked up in framePtr
 * (the global frame when null; the current context with
 * KIV_NAMESPACE_ONLY in otherFlags). */
KIV_INTERNAL int KivObjMakeUpvar(Kiv_Interp *interp, CallFrame *framePtr, Kiv_Obj *otherP1Ptr,
        Kiv_Obj *otherP2Ptr, int otherFlags, Kiv_Obj *myNamePtr, int myFlags, int index);

#endif /* KIV_VAR_INT_H_INCLUDED */
