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

#endif /* KIV_VAR_INT_H_INCLUDED */
