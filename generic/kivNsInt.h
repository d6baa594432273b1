/*
 * kivNsInt.h --
 *
 *	Internal declarations of namespaces and ensembles: name resolution,
 *	imports, paths, resolver schemes, the namespace command and ensembles
 *	(kivNamesp.cc, kivEnsemble.cc), and the pushing and popping of call
 *	frames.
 */

#ifndef KIV_NS_INT_H_INCLUDED
#define KIV_NS_INT_H_INCLUDED

#include "kivInt.h"

/* Client data of an imported command. */
struct ImportedCmdData {
    Command *realCmdPtr;       /* the origin command */
    Command *selfPtr;          /* the imported command itself */
};

KIV_INTERNAL int KivPushCallFrame(Kiv_Interp *interp, CallFrame *framePtr,
        Namespace *nsPtr, int isProcCallFrame);
KIV_INTERNAL void KivPopCallFrame(Kiv_Interp *interp);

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

#endif /* KIV_NS_INT_H_INCLUDED */
