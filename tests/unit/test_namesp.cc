// Namespaces and ensembles through their C interface: creation and
// deletion with callbacks, export and import, resolvers, namespace-name
// values, and the ensemble configuration calls.

#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivNsInt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct NsFixture : ::testing::Test {
    Kiv_Interp *interp = nullptr;
    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override {
        if (interp != nullptr) {
            Kiv_DeleteInterp(interp);
        }
    }
    std::string Result() { return Kiv_GetString(Kiv_GetObjResult(interp)); }
    std::string ErrorCode() {
        Interp *iPtr = KivInterp(interp);
        return iPtr->errorCode ? Kiv_GetString(iPtr->errorCode) : "";
    }
    int Eval(const char *script) { return Kiv_Eval(interp, script); }
    std::string EvalOk(const char *script) {
        EXPECT_EQ(Eval(script), KIV_OK) << script << ": " << Result();
        return Result();
    }
};

// A command returning its client data text followed by its arguments.
int Echo(Kiv_ClientData clientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_Obj *resultPtr = Kiv_NewStringObj(static_cast<const char *>(clientData), -1);
    for (int i = 1; i < objc; i++) {
        Kiv_AppendToObj(resultPtr, " ", 1);
        Kiv_AppendObjToObj(resultPtr, objv[i]);
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

std::vector<std::string> events;
void RecordDelete(Kiv_ClientData clientData) {
    events.push_back(static_cast<const char *>(clientData));
}

// Creation and deletion --

TEST_F(NsFixture, CreateFindAndDeleteWithCallbacks) {
    events.clear();
    Kiv_Namespace *nsPtr = Kiv_CreateNamespace(interp, "::a::b", const_cast<char *>("b"), RecordDelete);
    ASSERT_NE(nsPtr, nullptr);
    EXPECT_STREQ(nsPtr->fullName, "::a::b");
    EXPECT_STREQ(nsPtr->name, "b");
    Kiv_Namespace *aPtr = Kiv_FindNamespace(interp, "a", nullptr, 0);
    ASSERT_NE(aPtr, nullptr);
    EXPECT_EQ(nsPtr->parentPtr, aPtr);
    EXPECT_EQ(Kiv_FindNamespace(interp, "b", aPtr, 0), nsPtr);

    // An existing name and the empty name fail.
    EXPECT_EQ(Kiv_CreateNamespace(interp, "::a::b", nullptr, nullptr), nullptr);
    EXPECT_EQ(Result(), "can't create namespace \"::a::b\": already exists");
    EXPECT_EQ(ErrorCode(), "KIV OPERATION NAMESPACE CREATEEXISTING");
    EXPECT_EQ(Kiv_CreateNamespace(interp, "", nullptr, nullptr), nullptr);
    EXPECT_EQ(ErrorCode(), "KIV OPERATION NAMESPACE CREATEGLOBAL");
    // A name ending in a separator gives the parent itself.
    EXPECT_EQ(Kiv_CreateNamespace(interp, "::a::b::", nullptr, nullptr), nsPtr);

    EXPECT_EQ(Kiv_FindNamespace(interp, "::nope", nullptr, KIV_LEAVE_ERR_MSG), nullptr);
    EXPECT_EQ(Result(), "unknown namespace \"::nope\"");
    EXPECT_EQ(ErrorCode(), "KIV LOOKUP NAMESPACE ::nope");

    Kiv_DeleteNamespace(aPtr);
    EXPECT_EQ(events, std::vector<std::string>{"b"});
    EXPECT_EQ(Kiv_FindNamespace(interp, "::a", nullptr, 0), nullptr);
}

TEST_F(NsFixture, DeletionOrderEnsemblesBeforeCommandsAndCallbacksLast) {
    events.clear();
    Kiv_Namespace *nsPtr = Kiv_CreateNamespace(interp, "::d", const_cast<char *>("ns"), RecordDelete);
    Kiv_CreateObjCommand(interp, "::d::cmd", Echo, const_cast<char *>("x"), RecordDelete);
    // The ensemble's command lives outside the namespace but goes with it.
    Kiv_Command ens = Kiv_CreateEnsemble(interp, "::ens", nsPtr, 0);
    ASSERT_NE(ens, nullptr);
    Kiv_Namespace *childPtr = Kiv_CreateNamespace(interp, "::d::child", const_cast<char *>("child"),
            RecordDelete);
    ASSERT_NE(childPtr, nullptr);
    Kiv_DeleteNamespace(nsPtr);
    EXPECT_EQ(Kiv_FindCommand(interp, "::ens", nullptr, 0), nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"x", "child", "ns"}));
}

TEST_F(NsFixture, DeletingTheGlobalNamespaceLeavesAUsableInterpreter) {
    Kiv_CreateNamespace(interp, "::a", nullptr, nullptr);
    EXPECT_EQ(Eval("namespace delete ::"), KIV_OK) << Result();
    EXPECT_EQ(Kiv_FindCommand(interp, "namespace", nullptr, 0), nullptr);
    EXPECT_EQ(Kiv_FindNamespace(interp, "::a", nullptr, 0), nullptr);
    EXPECT_EQ(KivInterp(interp)->globalNs->commands.entryCount, 0);
    Kiv_CreateObjCommand(interp, "again", Echo, const_cast<char *>("again"), nullptr);
    EXPECT_EQ(EvalOk("again 1"), "again 1");
    EXPECT_NE(Kiv_CreateNamespace(interp, "::fresh", nullptr, nullptr), nullptr);
}

TEST_F(NsFixture, InterpreterDeletionWithNamespacesInUse) {
    // Namespaces, imports, ensembles, paths and cached names all present at
    // deletion: the leak checker sees nothing left.
    EvalOk("namespace eval ::a::b { namespace export * }");
    Kiv_CreateObjCommand(interp, "::a::b::x", Echo, const_cast<char *>("x"), nullptr);
    EvalOk("namespace eval ::c { namespace import ::a::b::x; namespace path ::a }");
    EvalOk("namespace ensemble create -command ::e -map {x ::a::b::x}");
    EvalOk("e x; namespace eval ::a {namespace ensemble create -command ::f -unknown ::list}");
    EvalOk("namespace inscope ::c {namespace current}");
    Kiv_DeleteInterp(interp);
    interp = nullptr;
}

// Export and import --

TEST_F(NsFixture, ExportImportForget) {
    Kiv_Namespace *srcPtr = Kiv_CreateNamespace(interp, "::src", nullptr, nullptr);
    Kiv_Namespace *dstPtr = Kiv_CreateNamespace(interp, "::dst", nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "::src::xa", Echo, const_cast<char *>("xa"), nullptr);
    Kiv_CreateObjCommand(interp, "::src::xb", Echo, const_cast<char *>("xb"), nullptr);
    Kiv_CreateObjCommand(interp, "::src::ya", Echo, const_cast<char *>("ya"), nullptr);
    ASSERT_EQ(Kiv_Export(interp, srcPtr, "x*", 0), KIV_OK);
    ASSERT_EQ(Kiv_Export(interp, srcPtr, "x*", 0), KIV_OK);
    ASSERT_EQ(Kiv_Export(interp, srcPtr, "y?", 0), KIV_OK);
    Kiv_Obj *listPtr = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(listPtr);
    ASSERT_EQ(Kiv_AppendExportList(interp, srcPtr, listPtr), KIV_OK);
    EXPECT_STREQ(Kiv_GetString(listPtr), "x* y?");
    Kiv_DecrRefCount(listPtr);
    ASSERT_EQ(Kiv_Export(interp, srcPtr, "x*", 1), KIV_OK);   // reset first

    EXPECT_EQ(Kiv_Export(interp, srcPtr, "a::b", 0), KIV_ERROR);
    EXPECT_EQ(ErrorCode(), "KIV EXPORT INVALID");

    ASSERT_EQ(Kiv_Import(interp, dstPtr, "::src::*", 0), KIV_OK) << Result();
    auto *xaPtr = reinterpret_cast<Command *>(Kiv_FindCommand(interp, "::dst::xa", nullptr, 0));
    ASSERT_NE(xaPtr, nullptr);
    EXPECT_EQ(KivGetOriginalCommand(xaPtr),
            reinterpret_cast<Command *>(Kiv_FindCommand(interp, "::src::xa", nullptr, 0)));
    EXPECT_EQ(Kiv_FindCommand(interp, "::dst::ya", nullptr, 0), nullptr);  // no longer exported
    EXPECT_EQ(EvalOk("::dst::xb 1 2"), "xb 1 2");

    ASSERT_EQ(Kiv_ForgetImport(interp, dstPtr, "::src::xa"), KIV_OK);
    EXPECT_EQ(Kiv_FindCommand(interp, "::dst::xa", nullptr, 0), nullptr);
    EXPECT_NE(Kiv_FindCommand(interp, "::dst::xb", nullptr, 0), nullptr);
    EXPECT_EQ(Kiv_ForgetImport(interp, dstPtr, "::nope::x"), KIV_ERROR);
    EXPECT_EQ(ErrorCode(), "KIV LOOKUP NAMESPACE ::nope::x");

    // Replacing the origin command keeps the import pointing at the new one.
    Kiv_CreateObjCommand(interp, "::src::xb", Echo, const_cast<char *>("new-xb"), nullptr);
    EXPECT_EQ(EvalOk("::dst::xb"), "new-xb");
}

int autoImportCalls = 0;
int AutoImport(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    autoImportCalls++;
    EXPECT_EQ(objc, 2);
    if (objc == 2 && std::strcmp(Kiv_GetString(objv[1]), "::fail::*") == 0) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("auto_import failed", -1));
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewStringObj("leftover", -1));
    return KIV_OK;
}

TEST_F(NsFixture, ImportRunsAutoImportFirst) {
    autoImportCalls = 0;
    Kiv_CreateObjCommand(interp, "::auto_import", AutoImport, nullptr, nullptr);
    Kiv_CreateNamespace(interp, "::src", nullptr, nullptr);
    EXPECT_EQ(Kiv_Import(interp, nullptr, "::src::*", 0), KIV_OK);
    EXPECT_EQ(Result(), "");
    EXPECT_EQ(Kiv_Import(interp, nullptr, "::fail::*", 0), KIV_ERROR);
    EXPECT_EQ(Result(), "auto_import failed");
    EXPECT_EQ(autoImportCalls, 2);
}

// Resolvers --

Kiv_Command resolvedTarget = nullptr;
int ResolveMagic(Kiv_Interp *, const char *name, Kiv_Namespace *, int, Kiv_Command *rPtr) {
    if (std::strcmp(name, "magic") == 0) {
        *rPtr = resolvedTarget;
        return KIV_OK;
    }
    if (std::strcmp(name, "forbidden") == 0) {
        return KIV_ERROR;
    }
    return KIV_CONTINUE;
}

TEST_F(NsFixture, CommandResolvers) {
    resolvedTarget = Kiv_CreateObjCommand(interp, "::hidden::target", Echo,
            const_cast<char *>("resolved"), nullptr);
    Kiv_CreateObjCommand(interp, "::forbidden", Echo, const_cast<char *>("f"), nullptr);
    Kiv_Namespace *nsPtr = Kiv_CreateNamespace(interp, "::r", nullptr, nullptr);
    Kiv_SetNamespaceResolvers(nsPtr, ResolveMagic, nullptr, nullptr);
    Kiv_ResolverInfo info;
    EXPECT_TRUE(Kiv_GetNamespaceResolvers(nsPtr, &info));
    EXPECT_EQ(info.cmdResProc, ResolveMagic);
    EXPECT_EQ(Kiv_FindCommand(interp, "magic", nsPtr, 0), resolvedTarget);
    EXPECT_EQ(Kiv_FindCommand(interp, "forbidden", nsPtr, 0), nullptr);
    EXPECT_NE(Kiv_FindCommand(interp, "forbidden", nullptr, 0), nullptr);
    EXPECT_EQ(EvalOk("namespace eval ::r {magic 1}"), "resolved 1");
    Kiv_SetNamespaceResolvers(nsPtr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(Kiv_GetNamespaceResolvers(nsPtr, &info));

    // Interpreter schemes apply everywhere; removing one stops it.
    Kiv_AddInterpResolvers(interp, "scheme", ResolveMagic, nullptr, nullptr);
    EXPECT_TRUE(Kiv_GetInterpResolvers(interp, "scheme", &info));
    EXPECT_FALSE(Kiv_GetInterpResolvers(interp, "other", &info));
    EXPECT_EQ(EvalOk("magic 2"), "resolved 2");
    EXPECT_TRUE(Kiv_RemoveInterpResolvers(interp, "scheme"));
    EXPECT_FALSE(Kiv_RemoveInterpResolvers(interp, "scheme"));
    EXPECT_EQ(Eval("magic 3"), KIV_ERROR);
    Kiv_AddInterpResolvers(interp, "kept", ResolveMagic, nullptr, nullptr);  // freed with the interp
}

// Namespace-name values --

TEST_F(NsFixture, NamespaceNameValuesFollowDeletionAndContext) {
    Kiv_Namespace *aPtr = Kiv_CreateNamespace(interp, "::a", nullptr, nullptr);
    Kiv_Namespace *abPtr = Kiv_CreateNamespace(interp, "::a::b", nullptr, nullptr);
    Kiv_Namespace *bPtr = Kiv_CreateNamespace(interp, "::b", nullptr, nullptr);
    Kiv_Obj *nameObj = Kiv_NewStringObj("b", -1);
    Kiv_IncrRefCount(nameObj);
    Kiv_Namespace *found;
    ASSERT_EQ(KivGetNamespaceFromObj(interp, nameObj, &found), KIV_OK);
    EXPECT_EQ(found, bPtr);
    EXPECT_EQ(nameObj->objType, &kivNsNameType);
    // From ::a the same relative name means ::a::b.
    CallFrame frame;
    KivPushCallFrame(interp, &frame, reinterpret_cast<Namespace *>(aPtr), 0);
    ASSERT_EQ(KivGetNamespaceFromObj(interp, nameObj, &found), KIV_OK);
    EXPECT_EQ(found, abPtr);
    KivPopCallFrame(interp);
    // The cached namespace is deleted (the record stays while referenced);
    // namespace names have no global fallback.
    Kiv_DeleteNamespace(abPtr);
    KivPushCallFrame(interp, &frame, reinterpret_cast<Namespace *>(aPtr), 0);
    EXPECT_EQ(KivGetNamespaceFromObj(interp, nameObj, &found), KIV_ERROR);
    EXPECT_EQ(Result(), "namespace \"b\" not found in \"::a\"");
    KivPopCallFrame(interp);
    ASSERT_EQ(KivGetNamespaceFromObj(interp, nameObj, &found), KIV_OK);
    EXPECT_EQ(found, bPtr);
    Kiv_DeleteNamespace(bPtr);
    EXPECT_EQ(KivGetNamespaceFromObj(interp, nameObj, &found), KIV_ERROR);
    EXPECT_EQ(Result(), "namespace \"b\" not found in \"::\"");
    Kiv_DecrRefCount(nameObj);
}

// Ensembles --

TEST_F(NsFixture, EnsembleSettersAndGetters) {
    Kiv_Namespace *nsPtr = Kiv_CreateNamespace(interp, "::ens", nullptr, nullptr);
    Kiv_Command token = Kiv_CreateEnsemble(interp, "tool", nsPtr, KIV_ENSEMBLE_PREFIX);
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(Kiv_IsEnsemble(token));
    Kiv_Obj *nameObj = Kiv_NewStringObj("::ens::tool", -1);
    Kiv_IncrRefCount(nameObj);
    EXPECT_EQ(Kiv_FindEnsemble(interp, nameObj, 0), token);
    Kiv_DecrRefCount(nameObj);

    Kiv_CreateObjCommand(interp, "::ens::impl", Echo, const_cast<char *>("impl"), nullptr);
    Kiv_Obj *mapObj = Kiv_NewDictObj();
    Kiv_IncrRefCount(mapObj);
    Kiv_Obj *target = Kiv_NewStringObj("::ens::impl fixed", -1);
    Kiv_DictObjPut(nullptr, mapObj, Kiv_NewStringObj("run", -1), target);
    ASSERT_EQ(Kiv_SetEnsembleMappingDict(interp, token, mapObj), KIV_OK);
    Kiv_Obj *got;
    ASSERT_EQ(Kiv_GetEnsembleMappingDict(interp, token, &got), KIV_OK);
    EXPECT_EQ(got, mapObj);
    EXPECT_EQ(EvalOk("::ens::tool ru x"), "impl fixed x");

    Kiv_Obj *params = Kiv_NewStringObj("p", -1);
    Kiv_IncrRefCount(params);
    ASSERT_EQ(Kiv_SetEnsembleParameterList(interp, token, params), KIV_OK);
    ASSERT_EQ(Kiv_GetEnsembleParameterList(interp, token, &got), KIV_OK);
    EXPECT_EQ(got, params);
    EXPECT_EQ(EvalOk("::ens::tool P run x"), "impl fixed P x");
    Kiv_DecrRefCount(params);

    ASSERT_EQ(Kiv_SetEnsembleFlags(interp, token, 0), KIV_OK);
    int flags;
    ASSERT_EQ(Kiv_GetEnsembleFlags(interp, token, &flags), KIV_OK);
    EXPECT_EQ(flags & KIV_ENSEMBLE_PREFIX, 0);
    EXPECT_EQ(Eval("::ens::tool P ru x"), KIV_ERROR);
    EXPECT_EQ(Result(), "unknown subcommand \"ru\": must be run");

    Kiv_Namespace *gotNs;
    ASSERT_EQ(Kiv_GetEnsembleNamespace(interp, token, &gotNs), KIV_OK);
    EXPECT_EQ(gotNs, nsPtr);

    // A relative target is refused by the C call.
    Kiv_Obj *badMap = Kiv_NewDictObj();
    Kiv_IncrRefCount(badMap);
    Kiv_DictObjPut(nullptr, badMap, Kiv_NewStringObj("run", -1), Kiv_NewStringObj("impl", -1));
    EXPECT_EQ(Kiv_SetEnsembleMappingDict(interp, token, badMap), KIV_ERROR);
    EXPECT_EQ(Result(), "ensemble target is not a fully-qualified command");
    EXPECT_EQ(ErrorCode(), "KIV ENSEMBLE UNQUALIFIED_TARGET");
    Kiv_DecrRefCount(badMap);
    Kiv_DecrRefCount(mapObj);

    // The setters refuse other commands.
    Kiv_Command plain = Kiv_CreateObjCommand(interp, "::plain", Echo, const_cast<char *>("p"), nullptr);
    EXPECT_FALSE(Kiv_IsEnsemble(plain));
    EXPECT_EQ(Kiv_SetEnsembleFlags(interp, plain, 0), KIV_ERROR);
    EXPECT_EQ(Result(), "command is not an ensemble");
    EXPECT_EQ(ErrorCode(), "KIV ENSEMBLE NOT_ENSEMBLE");
    EXPECT_EQ(Kiv_GetEnsembleSubcommandList(interp, plain, &got), KIV_ERROR);
}

// An unknown-subcommand handler that defines the missing subcommand as an
// exported command and asks for the lookup to be repeated.
int DefineOnDemand(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    // The handler, the ensemble's full name, then the caller's words.
    EXPECT_EQ(objc, 4);
    EXPECT_STREQ(Kiv_GetString(objv[1]), "::od");
    Kiv_CreateObjCommand(interp, "::od::late", Echo, const_cast<char *>("late"), nullptr);
    Kiv_ResetResult(interp);
    return KIV_OK;
}

TEST_F(NsFixture, UnknownHandlerThatDefinesTheSubcommand) {
    Kiv_CreateObjCommand(interp, "::definer", DefineOnDemand, nullptr, nullptr);
    EvalOk("namespace eval ::od { namespace export *; namespace ensemble create -unknown ::definer }");
    EXPECT_EQ(EvalOk("od late 1"), "late 1");
    EXPECT_EQ(EvalOk("od late 2"), "late 2");
}

TEST_F(NsFixture, SubcommandResolutionIsCachedOnTheWord) {
    EvalOk("namespace ensemble create -command ::e -map {cat ::concat}");
    Kiv_Obj *script = Kiv_NewStringObj("e ca a b", -1);
    Kiv_IncrRefCount(script);
    // Evaluated as a list, the words are kept and the subcommand word
    // carries its resolution.
    Kiv_Obj *words[3] = {Kiv_NewStringObj("e", -1), Kiv_NewStringObj("ca", -1),
            Kiv_NewStringObj("x", -1)};
    Kiv_Obj *listObj = Kiv_NewListObj(3, words);
    Kiv_IncrRefCount(listObj);
    ASSERT_EQ(Kiv_EvalObjv(interp, 3, words, 0), KIV_OK) << Result();
    EXPECT_STREQ(KivEnsembleSubcommandName(words[1]), "cat");
    // Reconfiguring makes the cached resolution stale.
    EvalOk("namespace ensemble configure e -map {cat ::list}");
    ASSERT_EQ(Kiv_EvalObjv(interp, 3, words, 0), KIV_OK);
    EXPECT_EQ(Result(), "x");
    Kiv_DecrRefCount(listObj);
    Kiv_DecrRefCount(script);
}

TEST_F(NsFixture, WrongArgsThroughNestedEnsembles) {
    EvalOk("namespace ensemble create -command ::inner -map {deep {::namespace eval}}");
    EvalOk("namespace ensemble create -command ::outer -map {in ::inner}");
    EXPECT_EQ(Eval("outer in deep"), KIV_ERROR);
    EXPECT_EQ(Result(), "wrong # args: should be \"outer in deep name arg ?arg...?\"");
    // Parameter words come after the target prefix, so here the parameter
    // is the inner ensemble's subcommand.
    EvalOk("namespace ensemble create -command ::pe -parameters p -map {in ::inner}");
    EXPECT_EQ(Eval("pe deep in x"), KIV_ERROR);
    EXPECT_EQ(Result(), "wrong # args: should be \"pe deep in name arg ?arg...?\"");
    // The record is cleared once the dispatch is over.
    EXPECT_EQ(KivInterp(interp)->ensembleWordsConsumed.sourceObjs, nullptr);
}

}  // namespace
