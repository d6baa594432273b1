// Interpreter lifetime, associated data, the command table, namespaces as
// far as commands need them, and cancellation.

#include "kivInt.h"
#include "kivEvalInt.h"
#include "kivNsInt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace {

// Each test runs against its own new interpreter. A test that deletes the interpreter itself must
// set interp to null afterwards, because TearDown deletes whatever pointer is still there.
struct InterpFixture : ::testing::Test {
    Kiv_Interp *interp = nullptr;
    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override {
        if (interp != nullptr) {
            Kiv_DeleteInterp(interp);
        }
    }
    std::string Result() { return Kiv_GetStringResult(interp); }
    // Reads the internal errorCode field directly. The field can be null, and that case is
    // reported as an empty string.
    std::string ErrorCode() {
        Interp *iPtr = KivInterp(interp);
        return iPtr->errorCode ? Kiv_GetString(iPtr->errorCode) : "";
    }
};

// Returns its client data as the result, read as a C string up to its terminator (length -1).
// Commands registered with null or non-string client data are only created, looked up or deleted
// in these tests, never run.
int ReturnName(Kiv_ClientData clientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    Kiv_SetObjResult(interp, Kiv_NewStringObj(static_cast<const char *>(clientData), -1));
    return KIV_OK;
}

// Shared by all tests in the process, so a test that checks the count sets it to zero first.
int deleteCalls = 0;
void CountDelete(Kiv_ClientData) {
    deleteCalls++;
}

// Lifetime --

TEST_F(InterpFixture, CreatedReady) {
    Interp *iPtr = KivInterp(interp);
    EXPECT_EQ(iPtr->maxNesting, 1000);
    EXPECT_EQ(iPtr->pendingReturnLevel, 1);
    // With nothing running, the executing frame and the variable frame are both the root frame,
    // which is why the current namespace below is the global one.
    EXPECT_EQ(iPtr->frame, iPtr->rootFrame);
    EXPECT_EQ(iPtr->varFrame, iPtr->rootFrame);
    EXPECT_STREQ(Kiv_GetGlobalNamespace(interp)->fullName, "::");
    EXPECT_EQ(Kiv_GetCurrentNamespace(interp), Kiv_GetGlobalNamespace(interp));
    EXPECT_NE(Kiv_FindNamespace(interp, "::kiv::mathfunc", nullptr, 0), nullptr);
    EXPECT_NE(Kiv_FindCommand(interp, "rename", nullptr, 0), nullptr);
    EXPECT_FALSE(Kiv_InterpDeleted(interp));
    EXPECT_FALSE(Kiv_InterpActive(interp));
    // The call returns the previous limit. Passing 0 gives 1000, setting 50 still gives 1000 (so
    // the 0 changed nothing), and -1 gives 50.
    EXPECT_EQ(Kiv_SetRecursionLimit(interp, 0), 1000);
    EXPECT_EQ(Kiv_SetRecursionLimit(interp, 50), 1000);
    EXPECT_EQ(Kiv_SetRecursionLimit(interp, -1), 50);
}

TEST(PlatformVars, FollowTheHost) {
    int count;
    const KivPlatformVar *vars = KivGetPlatformVars(&count);
    std::map<std::string, std::string> byName;
    for (int i = 0; i < count; i++) {
        // Keys have the form name(element). A variable without an element gets empty parentheses,
        // as in kiv_version(). A name absent from the table reads as an empty string below, so its
        // check fails without a crash.
        byName[std::string(vars[i].name) + "(" + (vars[i].element ? vars[i].element : "") + ")"]
                = vars[i].value;
    }
    EXPECT_EQ(byName["kiv_platform(byteOrder)"], "littleEndian");
    EXPECT_EQ(byName["kiv_platform(wordSize)"], "8");
    EXPECT_EQ(byName["kiv_platform(pointerSize)"], "8");
    EXPECT_EQ(byName["kiv_patchLevel()"], "8.6.1");
    EXPECT_EQ(byName["kiv_version()"], "8.6");
    EXPECT_EQ(byName["kiv_platform(threaded)"], "1");
}

int assocDeleted = 0;
// Adds the client data value to a running sum instead of counting calls, so the total shows which
// registrations were called and not just how many.
void AssocDelete(Kiv_ClientData clientData, Kiv_Interp *) {
    assocDeleted += static_cast<int>(reinterpret_cast<long>(clientData));
}

TEST_F(InterpFixture, AssociatedData) {
    assocDeleted = 0;
    Kiv_SetAssocData(interp, "a", AssocDelete, reinterpret_cast<Kiv_ClientData>(1L));
    Kiv_SetAssocData(interp, "a", AssocDelete, reinterpret_cast<Kiv_ClientData>(2L));  // replaces silently
    Kiv_InterpDeleteProc *proc = nullptr;
    EXPECT_EQ(Kiv_GetAssocData(interp, "a", &proc), reinterpret_cast<Kiv_ClientData>(2L));
    EXPECT_EQ(proc, AssocDelete);
    // An unknown key gives null, and the out parameter for the procedure may be null when the
    // caller doesn't need it.
    EXPECT_EQ(Kiv_GetAssocData(interp, "b", nullptr), nullptr);
    Kiv_DeleteAssocData(interp, "a");
    // The sum is 2 and not 3: overwriting the key dropped the first entry without calling its
    // deleter.
    EXPECT_EQ(assocDeleted, 2);
    EXPECT_EQ(Kiv_GetAssocData(interp, "a", nullptr), nullptr);

    Kiv_CallWhenDeleted(interp, AssocDelete, reinterpret_cast<Kiv_ClientData>(10L));
    Kiv_CallWhenDeleted(interp, AssocDelete, reinterpret_cast<Kiv_ClientData>(100L));
    // Procedure and client data together select the registration to withdraw, so the entry with 10
    // stays although it uses the same procedure.
    Kiv_DontCallWhenDeleted(interp, AssocDelete, reinterpret_cast<Kiv_ClientData>(100L));
    Kiv_DeleteInterp(interp);
    interp = nullptr;
    // The 2 from the earlier explicit delete plus the 10 from teardown make 12. Had the withdrawn
    // callback run as well, the sum would be 112.
    EXPECT_EQ(assocDeleted, 12);
}

// A deleter that adds more associated data during teardown.
void AssocAddsMore(Kiv_ClientData, Kiv_Interp *interp) {
    Kiv_SetAssocData(interp, "late", AssocDelete, reinterpret_cast<Kiv_ClientData>(5L));
}

// Teardown has to keep going until no associated data is left. The sum of 5 can only come from the
// entry that the first deleter added while the table was being emptied.
TEST_F(InterpFixture, AssocDataAddedDuringTeardownIsDeletedToo) {
    assocDeleted = 0;
    Kiv_SetAssocData(interp, "first", AssocAddsMore, nullptr);
    Kiv_DeleteInterp(interp);
    interp = nullptr;
    EXPECT_EQ(assocDeleted, 5);
}

TEST_F(InterpFixture, DeletionWaitsForPreservation) {
    assocDeleted = 0;
    Kiv_CallWhenDeleted(interp, AssocDelete, reinterpret_cast<Kiv_ClientData>(1L));
    // While this hold lasts, deletion only marks the interpreter. It stays readable, but refuses
    // evaluation and new commands, and its deletion callbacks are put off until the matching
    // release.
    Kiv_Preserve(interp);
    Kiv_DeleteInterp(interp);
    EXPECT_TRUE(Kiv_InterpDeleted(interp));
    EXPECT_EQ(assocDeleted, 0);
    EXPECT_EQ(Kiv_Eval(interp, "rename a b"), KIV_ERROR);
    EXPECT_EQ(Result(), "attempt to call eval in deleted interpreter");
    EXPECT_EQ(ErrorCode(), "KIV IDELETE {attempt to call eval in deleted interpreter}");
    EXPECT_EQ(Kiv_CreateObjCommand(interp, "x", ReturnName, nullptr, nullptr), nullptr);
    // Dropping the last hold runs the postponed teardown, so the pointer must not be used after
    // this line. The fixture's copy is cleared for the same reason.
    Kiv_Release(interp);
    EXPECT_EQ(assocDeleted, 1);
    interp = nullptr;
}

// Goes on using the interpreter after deleting it. That works only because an evaluation in
// progress keeps the teardown from happening underneath the command.
int DeleteInterpCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    Kiv_DeleteInterp(interp);
    Kiv_SetObjResult(interp, Kiv_NewStringObj("still here", -1));
    return KIV_OK;
}

TEST_F(InterpFixture, DeletedWhileEvaluating) {
    assocDeleted = 0;
    Kiv_CallWhenDeleted(interp, AssocDelete, reinterpret_cast<Kiv_ClientData>(1L));
    Kiv_CreateObjCommand(interp, "suicide", DeleteInterpCmd, nullptr, nullptr);
    Kiv_CreateObjCommand(interp, "other", ReturnName, const_cast<char *>("other"), nullptr);
    // Needed so that Result() can still be read after the evaluation returns. Without the hold the
    // teardown would run at that point.
    Kiv_Preserve(interp);
    // The first command itself returns KIV_OK. The error comes from the attempt to start the
    // second one in an interpreter already marked as deleted.
    EXPECT_EQ(Kiv_Eval(interp, "suicide; other"), KIV_ERROR);
    EXPECT_EQ(Result(), "attempt to call eval in deleted interpreter");
    EXPECT_EQ(assocDeleted, 0);
    Kiv_Release(interp);
    EXPECT_EQ(assocDeleted, 1);
    interp = nullptr;
}

TEST_F(InterpFixture, DeletedWhileEvaluatingWithoutPreservation) {
    // The teardown waits for the outermost evaluation to return.
    Kiv_CreateObjCommand(interp, "suicide", DeleteInterpCmd, nullptr, nullptr);
    // Only the return code is checked here: nothing holds the interpreter once the outermost
    // evaluation is over, so its result can no longer be read.
    EXPECT_EQ(Kiv_Eval(interp, "suicide; suicide"), KIV_ERROR);
    interp = nullptr;
}

// The string-argument counterpart of DeleteInterpCmd, needed to reach the bridge in the opposite
// direction.
int DeleteInterpStrCmd(Kiv_ClientData, Kiv_Interp *interp, int, const char **) {
    Kiv_DeleteInterp(interp);
    Kiv_SetResult(interp, const_cast<char *>("still here"), KIV_STATIC);
    return KIV_OK;
}

TEST_F(InterpFixture, BridgesCalledFromCHoldTheInterpreter) {
    // Each bridge called directly is the outermost entry: the teardown
    // waits until it has returned (the sanitizer build sees any use after
    // free).
    for (bool stringCommand : {false, true}) {
        SCOPED_TRACE(stringCommand ? "string command" : "value command");
        Kiv_Interp *victim = Kiv_CreateInterp();
        if (stringCommand) {
            Kiv_CreateCommand(victim, "suicide", DeleteInterpStrCmd, nullptr, nullptr);
        } else {
            Kiv_CreateObjCommand(victim, "suicide", DeleteInterpCmd, nullptr, nullptr);
        }
        Kiv_CmdInfo info;
        // The info is copied into a local before the call, so the procedure pointers and client
        // data are at hand without going back to the command, which is destroyed along with its
        // interpreter.
        ASSERT_TRUE(Kiv_GetCommandInfo(victim, "suicide", &info));
        // Each kind of command is called through the form it was not created with, because that
        // side holds the bridge. The command deletes the victim itself, so the loop has no cleanup
        // of its own.
        if (stringCommand) {
            Kiv_Obj *word = Kiv_NewStringObj("suicide", -1);
            Kiv_IncrRefCount(word);
            EXPECT_EQ(info.objProc(info.objClientData, victim, 1, &word), KIV_OK);
            Kiv_DecrRefCount(word);
        } else {
            // The array ends with a null entry that the argument count of 1 leaves out.
            const char *argv[] = {"suicide", nullptr};
            EXPECT_EQ(info.proc(info.clientData, victim, 1, argv), KIV_OK);
        }
    }
}

// Commands --

TEST_F(InterpFixture, CreateInNamespacesMakesThem) {
    // The name is relative and neither namespace exists yet. Creating the command must make ::a
    // and then ::a::b on the way.
    Kiv_Command token = Kiv_CreateObjCommand(interp, "a::b::c", ReturnName,
            const_cast<char *>("abc"), nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_NE(Kiv_FindNamespace(interp, "::a", nullptr, 0), nullptr);
    EXPECT_NE(Kiv_FindNamespace(interp, "::a::b", nullptr, 0), nullptr);
    Kiv_Obj *nameObj = Kiv_NewObj();
    // The test takes its own reference before handing the object out, and the matching decrement
    // below frees it.
    Kiv_IncrRefCount(nameObj);
    Kiv_GetCommandFullName(interp, token, nameObj);
    EXPECT_STREQ(Kiv_GetString(nameObj), "::a::b::c");
    Kiv_DecrRefCount(nameObj);
    EXPECT_STREQ(Kiv_GetCommandName(interp, token), "c");
    EXPECT_EQ(Kiv_Eval(interp, "a::b::c"), KIV_OK);
    EXPECT_EQ(Result(), "abc");

    // A name without "::" goes into the global namespace.
    Kiv_Command global = Kiv_CreateObjCommand(interp, "g", ReturnName, nullptr, nullptr);
    nameObj = Kiv_NewObj();
    Kiv_IncrRefCount(nameObj);
    Kiv_GetCommandFullName(interp, global, nameObj);
    EXPECT_STREQ(Kiv_GetString(nameObj), "::g");
    Kiv_DecrRefCount(nameObj);
}

TEST_F(InterpFixture, RedefinitionReplacesAndCallsDelete) {
    deleteCalls = 0;
    Kiv_CreateObjCommand(interp, "x", ReturnName, const_cast<char *>("one"), CountDelete);
    // Creating a command under a taken name deletes the old one first, which accounts for the one
    // delete call. The explicit delete below brings the count to 2.
    Kiv_CreateObjCommand(interp, "x", ReturnName, const_cast<char *>("two"), CountDelete);
    EXPECT_EQ(deleteCalls, 1);
    EXPECT_EQ(Kiv_Eval(interp, "x"), KIV_OK);
    EXPECT_EQ(Result(), "two");
    EXPECT_EQ(Kiv_DeleteCommand(interp, "x"), 0);
    EXPECT_EQ(deleteCalls, 2);
    // Deleting a name that doesn't exist reports -1 and runs no callback.
    EXPECT_EQ(Kiv_DeleteCommand(interp, "x"), -1);
}

// Returns its last argument, so "x a last" gives argc 3 and the result "last". KIV_VOLATILE is
// needed because the argument strings belong to the caller and may not outlive the call.
int StrProc(Kiv_ClientData, Kiv_Interp *interp, int argc, const char *argv[]) {
    Kiv_SetResult(interp, const_cast<char *>(argv[argc - 1]), KIV_VOLATILE);
    return KIV_OK;
}

TEST_F(InterpFixture, StringCommandGetsItsValueFormCompleted) {
    int data = 0;
    Kiv_Command strCmd = Kiv_CreateCommand(interp, "s", StrProc, &data, CountDelete);
    Kiv_CmdInfo info;
    ASSERT_TRUE(Kiv_GetCommandInfoFromToken(strCmd, &info));
    // Zero means that the command was registered in string form and its value form is only a
    // bridge.
    EXPECT_EQ(info.isNativeObjectProc, 0);
    EXPECT_EQ(info.proc, StrProc);
    // The same client data and delete procedure: only the value form is set.
    deleteCalls = 0;
    Kiv_Command objCmd = Kiv_CreateObjCommand(interp, "s", ReturnName, &data, CountDelete);
    // The same token and a delete count of zero show that the existing command was updated in
    // place. With different client data or a different delete procedure this would be an ordinary
    // redefinition.
    EXPECT_EQ(objCmd, strCmd);
    EXPECT_EQ(deleteCalls, 0);
    ASSERT_TRUE(Kiv_GetCommandInfo(interp, "s", &info));
    EXPECT_EQ(info.isNativeObjectProc, 1);
    EXPECT_EQ(info.proc, StrProc);
    EXPECT_EQ(info.objProc, ReturnName);
}

TEST_F(InterpFixture, SetCommandInfoBridgesTheMissingSide) {
    Kiv_CreateObjCommand(interp, "x", ReturnName, const_cast<char *>("obj"), nullptr);
    Kiv_CmdInfo info;
    ASSERT_TRUE(Kiv_GetCommandInfo(interp, "x", &info));
    // Clearing the value form while supplying a string form forces the interpreter to put a bridge
    // in its place. The evaluation below calls through that bridge to StrProc.
    info.objProc = nullptr;
    info.proc = StrProc;
    ASSERT_TRUE(Kiv_SetCommandInfo(interp, "x", &info));
    EXPECT_EQ(Kiv_Eval(interp, "x a last"), KIV_OK);
    EXPECT_EQ(Result(), "last");
    EXPECT_FALSE(Kiv_SetCommandInfo(interp, "nosuch", &info));
    EXPECT_FALSE(Kiv_GetCommandInfo(interp, "nosuch", &info));
}

TEST_F(InterpFixture, CachedCommandNameFollowsRenameAndRedefinition) {
    Kiv_CreateObjCommand(interp, "x", ReturnName, const_cast<char *>("one"), nullptr);
    Kiv_Obj *word = Kiv_NewStringObj("x", -1);
    Kiv_IncrRefCount(word);
    Kiv_Command first = Kiv_GetCommandFromObj(interp, word);
    ASSERT_NE(first, nullptr);
    // The lookup stores what it found inside the word itself. The rest of the test checks that
    // this cached command is dropped whenever the name stops referring to it.
    EXPECT_EQ(word->objType, &kivCmdNameType);
    EXPECT_EQ(Kiv_GetCommandFromObj(interp, word), first);
    ASSERT_EQ(KivRenameCommand(interp, "x", "y"), KIV_OK);
    // The command lives on under the name y, so its token is still valid. The word says "x",
    // however, and must not find it any more.
    EXPECT_EQ(Kiv_GetCommandFromObj(interp, word), nullptr);
    Kiv_CreateObjCommand(interp, "x", ReturnName, const_cast<char *>("two"), nullptr);
    Kiv_Command second = Kiv_GetCommandFromObj(interp, word);
    EXPECT_NE(second, nullptr);
    // Evaluates with the very word that once cached the first command, so a stale cache entry
    // would show up as the result "one".
    EXPECT_EQ(Kiv_EvalObjv(interp, 1, &word, 0), KIV_OK);
    EXPECT_EQ(Result(), "two");
    Kiv_DeleteCommandFromToken(interp, second);
    EXPECT_EQ(Kiv_GetCommandFromObj(interp, word), nullptr);
    Kiv_DecrRefCount(word);
}

TEST_F(InterpFixture, RelativeNamesResolveFromCurrentThenGlobal) {
    Kiv_CreateObjCommand(interp, "::b::c", ReturnName, const_cast<char *>("global b::c"), nullptr);
    Kiv_Namespace *aNs = Kiv_CreateNamespace(interp, "::a", nullptr, nullptr);
    ASSERT_NE(aNs, nullptr);
    CallFrame frame;
    // Makes ::a the current namespace. The relative name b::c is now tried as ::a::b::c first and
    // as ::b::c after that.
    KivPushCallFrame(interp, &frame, reinterpret_cast<Namespace *>(aNs), 0);
    EXPECT_EQ(Kiv_Eval(interp, "b::c"), KIV_OK);
    EXPECT_EQ(Result(), "global b::c");
    // A command in ::a::b shadows the global one from ::a.
    Kiv_CreateObjCommand(interp, "::a::b::c", ReturnName, const_cast<char *>("a::b::c"), nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "b::c"), KIV_OK);
    EXPECT_EQ(Result(), "a::b::c");
    // The frame is a local variable that the interpreter points to, so it must be popped before
    // the function ends. With it gone, ::a is no longer searched.
    KivPopCallFrame(interp);
    EXPECT_EQ(Kiv_Eval(interp, "b::c"), KIV_OK);
    EXPECT_EQ(Result(), "global b::c");
}

TEST_F(InterpFixture, NamespaceCreationErrors) {
    EXPECT_EQ(Kiv_CreateNamespace(interp, "", nullptr, nullptr), nullptr);
    EXPECT_EQ(Result(), "can't create namespace \"\": only global namespace can have empty name");
    EXPECT_EQ(ErrorCode(), "KIV OPERATION NAMESPACE CREATEGLOBAL");
    ASSERT_NE(Kiv_CreateNamespace(interp, "::n", nullptr, nullptr), nullptr);
    EXPECT_EQ(Kiv_CreateNamespace(interp, "::n", nullptr, nullptr), nullptr);
    EXPECT_EQ(Result(), "can't create namespace \"::n\": already exists");
    EXPECT_EQ(ErrorCode(), "KIV OPERATION NAMESPACE CREATEEXISTING");
    // The lookup leaves a message only when this flag is passed. With flags of 0 it just returns
    // null.
    EXPECT_EQ(Kiv_FindNamespace(interp, "::zz", nullptr, KIV_LEAVE_ERR_MSG), nullptr);
    EXPECT_EQ(Result(), "unknown namespace \"::zz\"");
    EXPECT_EQ(Kiv_FindCommand(interp, "zz", nullptr, KIV_LEAVE_ERR_MSG), nullptr);
    EXPECT_EQ(Result(), "unknown command \"zz\"");
    EXPECT_EQ(ErrorCode(), "KIV LOOKUP COMMAND zz");
}

int nsDeleted = 0;
void NsDelete(Kiv_ClientData) {
    nsDeleted++;
}

TEST_F(InterpFixture, NamespaceDeletionDeletesCommandsAndChildren) {
    nsDeleted = 0;
    deleteCalls = 0;
    Kiv_Namespace *ns = Kiv_CreateNamespace(interp, "::p", nullptr, NsDelete);
    Kiv_CreateNamespace(interp, "::p::q", nullptr, NsDelete);
    Kiv_CreateObjCommand(interp, "::p::q::cmd", ReturnName, nullptr, CountDelete);
    Kiv_CreateObjCommand(interp, "::p::cmd", ReturnName, nullptr, CountDelete);
    // Deletes the whole subtree. The two namespaces account for two namespace callbacks and their
    // one command each for two command callbacks. The ns pointer must not be used afterwards.
    Kiv_DeleteNamespace(ns);
    EXPECT_EQ(nsDeleted, 2);
    EXPECT_EQ(deleteCalls, 2);
    EXPECT_EQ(Kiv_FindNamespace(interp, "::p", nullptr, 0), nullptr);
    EXPECT_EQ(Kiv_FindCommand(interp, "::p::cmd", nullptr, 0), nullptr);
}

TEST_F(InterpFixture, NamespaceDeletedWhileAFrameRunsInIt) {
    Kiv_Namespace *ns = Kiv_CreateNamespace(interp, "::busy", nullptr, nullptr);
    CallFrame frame;
    KivPushCallFrame(interp, &frame, reinterpret_cast<Namespace *>(ns), 0);
    // The pushed frame still refers to the namespace, so it can't be freed yet, but it must
    // disappear from lookup by name at once.
    Kiv_DeleteNamespace(ns);
    EXPECT_EQ(Kiv_FindNamespace(interp, "::busy", nullptr, 0), nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "rename"), KIV_ERROR);  // evaluation still works in it
    KivPopCallFrame(interp);                          // completes the deletion
}

TEST_F(InterpFixture, UnknownHandlerDefaultsAndResets) {
    Kiv_Obj *handler = Kiv_GetNamespaceUnknownHandler(interp, nullptr);
    ASSERT_NE(handler, nullptr);
    EXPECT_STREQ(Kiv_GetString(handler), "::unknown");
    Kiv_Obj *custom = Kiv_NewStringObj("myhandler extra", -1);
    EXPECT_EQ(Kiv_SetNamespaceUnknownHandler(interp, Kiv_GetGlobalNamespace(interp), custom), KIV_OK);
    Kiv_CreateObjCommand(interp, "myhandler", ReturnName, const_cast<char *>("handled"), nullptr);
    // No such command exists, so the handler list is run in its place. ReturnName ignores its
    // arguments, so this checks only that the handler was called.
    EXPECT_EQ(Kiv_Eval(interp, "nosuch 1"), KIV_OK);
    EXPECT_EQ(Result(), "handled");
    Kiv_Obj *bad = Kiv_NewStringObj("{bad", -1);
    // The call below is expected to reject this value, so the test keeps a reference of its own
    // and releases it afterwards.
    Kiv_IncrRefCount(bad);
    EXPECT_EQ(Kiv_SetNamespaceUnknownHandler(interp, Kiv_GetGlobalNamespace(interp), bad), KIV_ERROR);
    EXPECT_EQ(Result(), "unmatched open brace in list");
    Kiv_DecrRefCount(bad);
    // A null handler restores the default and doesn't leave the namespace without one.
    EXPECT_EQ(Kiv_SetNamespaceUnknownHandler(interp, Kiv_GetGlobalNamespace(interp), nullptr), KIV_OK);
    EXPECT_STREQ(Kiv_GetString(Kiv_GetNamespaceUnknownHandler(interp, nullptr)), "::unknown");
}

TEST_F(InterpFixture, ImportFollowsRedefinitionOfItsOrigin) {
    Kiv_CreateObjCommand(interp, "::lib::f", ReturnName, const_cast<char *>("v1"), nullptr);
    auto *libNs = reinterpret_cast<Namespace *>(Kiv_FindNamespace(interp, "::lib", nullptr, 0));
    auto *realCmd = reinterpret_cast<Command *>(Kiv_FindCommand(interp, "::lib::f", nullptr, 0));
    // Makes ::f an import that forwards to the command in ::lib.
    KivCreateImportedCommand(interp, KivInterp(interp)->globalNs, realCmd, "f");
    ASSERT_NE(libNs, nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "f"), KIV_OK);
    EXPECT_EQ(Result(), "v1");
    // Redefinition replaces the command that the import points to. The import must be moved to the
    // replacement, or the next call would reach a deleted command.
    Kiv_CreateObjCommand(interp, "::lib::f", ReturnName, const_cast<char *>("v2"), nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "f"), KIV_OK);
    EXPECT_EQ(Result(), "v2");
    auto *imported = reinterpret_cast<Command *>(Kiv_FindCommand(interp, "::f", nullptr, 0));
    EXPECT_EQ(KivGetOriginalCommand(imported),
            reinterpret_cast<Command *>(Kiv_FindCommand(interp, "::lib::f", nullptr, 0)));
    // Deleting the origin deletes the import.
    Kiv_DeleteCommand(interp, "::lib::f");
    EXPECT_EQ(Kiv_FindCommand(interp, "::f", nullptr, 0), nullptr);
}

// A command whose delete callback deletes and re-creates commands.
Kiv_Interp *reentrantInterp = nullptr;
// Delete procedures receive only their client data, so the interpreter has to come from
// reentrantInterp. The new command has no delete procedure, which keeps this from recursing
// without end.
void RecreatingDelete(Kiv_ClientData) {
    Kiv_DeleteCommand(reentrantInterp, "victim");
    Kiv_CreateObjCommand(reentrantInterp, "victim", ReturnName, const_cast<char *>("again"), nullptr);
}

TEST_F(InterpFixture, DeleteCallbackThatRecreatesTheCommand) {
    reentrantInterp = interp;
    Kiv_CreateObjCommand(interp, "victim", ReturnName, const_cast<char *>("first"), RecreatingDelete);
    // Replacing the first command runs the callback, which puts its own "victim" under the same
    // name before this call has finished. The outer creation must still win, so the result is
    // "final" and not "again".
    Kiv_CreateObjCommand(interp, "victim", ReturnName, const_cast<char *>("final"), nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "victim"), KIV_OK);
    EXPECT_EQ(Result(), "final");
}

// Teardown callbacks that leave variables behind --

// Callbacks run while the interpreter is torn down create variables whose
// unset traces read variables, look up namespaces, make more variables and
// try to run scripts.  Teardown must survive all of it and still run every
// trace once.
Kiv_Interp *dyingInterp = nullptr;
// lateTraces counts traces that ran, and lateVars goes up once for every trace registered. The two
// are equal at the end exactly when no trace was lost or run twice.
int lateTraces = 0;
int lateVars = 0;

// Runs while variables are being torn down. The return values of the calls below are ignored on
// purpose: some may fail at this stage, and all that matters is that they do no harm.
char *LateUnsetTrace(Kiv_ClientData clientData, Kiv_Interp *interp, const char *, const char *,
        int) {
    lateTraces++;
    Kiv_GetVar(interp, "::other", 0);
    Kiv_GetVar(interp, "local", 0);
    Kiv_SetVar(interp, "::other", "2", KIV_GLOBAL_ONLY);
    Kiv_FindNamespace(interp, "::kiv", nullptr, 0);
    Kiv_FindNamespace(interp, "gone", nullptr, 0);
    Kiv_GetCurrentNamespace(interp);
    Kiv_CreateNamespace(interp, "::afterwards", nullptr, nullptr);
    Kiv_Eval(interp, "set ::fromScript 1");
    // The first traces leave one more traced variable behind each.
    if (reinterpret_cast<intptr_t>(clientData) < 3) {
        // The client data is a generation number starting at 0. Generations 0, 1 and 2 each create
        // a successor and generation 3 doesn't, so one starting variable leads to four traces. The
        // counter in the name keeps each new variable distinct.
        std::string name = "::again" + std::to_string(lateVars);
        lateVars++;
        Kiv_SetVar(interp, name.c_str(), "1", KIV_GLOBAL_ONLY);
        Kiv_TraceVar(interp, name.c_str(), KIV_TRACE_UNSETS, LateUnsetTrace,
                reinterpret_cast<Kiv_ClientData>(reinterpret_cast<intptr_t>(clientData) + 1));
    }
    return nullptr;
}

// Creates the variable first and then attaches its trace, starting at generation 0. The count is
// per registration, so calling this twice with one name still adds two.
void MakeLateVar(Kiv_Interp *interp, const char *name) {
    lateVars++;
    Kiv_SetVar(interp, name, "1", KIV_GLOBAL_ONLY);
    Kiv_TraceVar(interp, name, KIV_TRACE_UNSETS, LateUnsetTrace, nullptr);
}

void LateAssocDelete(Kiv_ClientData, Kiv_Interp *interp) {
    MakeLateVar(interp, "::fromAssoc");
}

void LateCommandDelete(Kiv_ClientData) {
    MakeLateVar(dyingInterp, "::fromCommand");
    // Adds associated data from within a command deletion, so teardown has to look at that table
    // again even if it was already emptied.
    Kiv_SetAssocData(dyingInterp, "fromCommand", LateAssocDelete, nullptr);
}

void LateNamespaceDelete(Kiv_ClientData) {
    MakeLateVar(dyingInterp, "::fromNamespace");
    // Together with LateCommandDelete and LateAssocDelete this forms a chain: the deleted
    // namespace leaves a command, the command leaves associated data, and that leaves another
    // traced variable.
    Kiv_CreateObjCommand(dyingInterp, "::lateCmd", ReturnName, const_cast<char *>("x"),
            LateCommandDelete);
}

TEST_F(InterpFixture, TeardownCallbacksWithTracedVariables) {
    // Must be set before deletion starts, because the command and namespace callbacks get no
    // interpreter argument.
    dyingInterp = interp;
    lateTraces = lateVars = 0;
    Kiv_SetAssocData(interp, "first", LateAssocDelete, nullptr);
    Kiv_CreateObjCommand(interp, "::ns::cmd", ReturnName, const_cast<char *>("x"),
            LateCommandDelete);
    Kiv_CreateNamespace(interp, "::other::ns", nullptr, LateNamespaceDelete);
    Kiv_DeleteInterp(interp);
    interp = nullptr;
    // One starting variable accounts for at most four registrations, so more than four proves that
    // at least two of the teardown callbacks created variables.
    EXPECT_GT(lateVars, 4);
    EXPECT_EQ(lateTraces, lateVars);
}

// Callbacks that recreate what teardown removes, on every round and
// forever: deletion must still finish, running the last ones without the
// root frame.
int endlessRounds = 0;

// Every unset brings the variable back with the same trace, so clearing variables until none are
// left would never finish.
char *EndlessUnsetTrace(Kiv_ClientData, Kiv_Interp *interp, const char *, const char *, int) {
    Kiv_GetVar(interp, "::endless", 0);
    Kiv_SetVar(interp, "::endless", "1", KIV_GLOBAL_ONLY);
    Kiv_TraceVar(interp, "::endless", KIV_TRACE_UNSETS, EndlessUnsetTrace, nullptr);
    return nullptr;
}

void EndlessAssocDelete(Kiv_ClientData, Kiv_Interp *interp) {
    endlessRounds++;
    // Registers itself again under the same key, so the associated data table is never empty after
    // a round either.
    Kiv_SetAssocData(interp, "endless", EndlessAssocDelete, nullptr);
    Kiv_SetVar(interp, "::endless", "1", KIV_GLOBAL_ONLY);
    Kiv_TraceVar(interp, "::endless", KIV_TRACE_UNSETS, EndlessUnsetTrace, nullptr);
}

TEST_F(InterpFixture, TeardownEndsWhenCallbacksNeverStop) {
    endlessRounds = 0;
    Kiv_SetAssocData(interp, "endless", EndlessAssocDelete, nullptr);
    Kiv_SetVar(interp, "::endless", "1", KIV_GLOBAL_ONLY);
    Kiv_TraceVar(interp, "::endless", KIV_TRACE_UNSETS, EndlessUnsetTrace, nullptr);
    Kiv_DeleteInterp(interp);
    interp = nullptr;
    // More than one round shows that re-registered callbacks are still honored for a while. That
    // the deletion above returned at all shows that the rounds are bounded.
    EXPECT_GT(endlessRounds, 1);
}

// Cancellation --

std::atomic<int> spinCount{0};

int SpinStep(Kiv_ClientData data[], Kiv_Interp *interp, int result);
// Starts the loop by calling its step directly with KIV_OK, as though an earlier command had just
// succeeded.
int SpinNR(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    return SpinStep(nullptr, interp, KIV_OK);
}

int NoopCmd(Kiv_ClientData, Kiv_Interp *, int, Kiv_Obj *const[]) {
    return KIV_OK;
}

// SpinStep evaluates this word on every turn, so it must be set, with a reference held, before
// "spin" runs and until it has ended.
Kiv_Obj *noopWord = nullptr;

// One turn of an endless loop. It queues itself and then schedules the no-op command, whose result
// is passed to the next turn. Only a result other than KIV_OK ends the loop, which is how a
// cancellation gets out.
int SpinStep(Kiv_ClientData[], Kiv_Interp *interp, int result) {
    if (result != KIV_OK) {
        return result;
    }
    spinCount++;
    // Must be queued before the command is scheduled, so that it runs once the command has
    // finished.
    Kiv_NRAddCallback(interp, SpinStep, nullptr, nullptr, nullptr, nullptr);
    return Kiv_NREvalObjv(interp, 1, &noopWord, 0);
}

// The entry for callers that need an ordinary procedure. It runs SpinNR to completion, while the
// evaluator can use SpinNR directly.
int SpinCmd(Kiv_ClientData cd, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, SpinNR, cd, objc, objv);
}

TEST_F(InterpFixture, CancelFromAnotherThread) {
    Kiv_CreateObjCommand(interp, "noop", NoopCmd, nullptr, nullptr);
    Kiv_NRCreateCommand(interp, "spin", SpinCmd, SpinNR, nullptr, nullptr);
    noopWord = Kiv_NewStringObj("noop", -1);
    Kiv_IncrRefCount(noopWord);
    spinCount = 0;
    std::thread canceller([this] {
        // Waits until the loop has made 1000 turns, so the cancel reaches an evaluation that is
        // certainly running. The counter is atomic because the two threads share it.
        while (spinCount < 1000) {
            std::this_thread::yield();
        }
        EXPECT_EQ(Kiv_CancelEval(interp, Kiv_NewStringObj("stop now", -1), nullptr, 0), KIV_OK);
    });
    int code = Kiv_Eval(interp, "spin");
    canceller.join();
    EXPECT_EQ(code, KIV_ERROR);
    EXPECT_EQ(Result(), "stop now");
    EXPECT_EQ(ErrorCode(), "KIV CANCEL ICANCEL {stop now}");
    // The flags are cleared at the top level: the next evaluation runs.
    EXPECT_EQ(Kiv_Eval(interp, "noop"), KIV_OK);
    Kiv_DecrRefCount(noopWord);
}

TEST_F(InterpFixture, CancelWithoutMessageAndUnwind) {
    // Nothing is running yet, so the request stays pending and stops the next evaluation. That one
    // consumes it, and the evaluation after it succeeds.
    EXPECT_EQ(Kiv_CancelEval(interp, nullptr, nullptr, KIV_CANCEL_UNWIND), KIV_OK);
    Kiv_CreateObjCommand(interp, "noop", NoopCmd, nullptr, nullptr);
    EXPECT_EQ(Kiv_Eval(interp, "noop"), KIV_ERROR);
    EXPECT_EQ(Result(), "eval unwound");
    EXPECT_EQ(ErrorCode(), "KIV CANCEL IUNWIND {eval unwound}");
    EXPECT_EQ(Kiv_Eval(interp, "noop"), KIV_OK);
}

// A tailcall loop never ends by itself; a cancel that lands while one of
// its procedures returns must still stop it.  Where the cancel lands is a
// matter of timing, so it is tried at several delays.
TEST_F(InterpFixture, CancelStopsTailcallLoop) {
    // The procedure replaces itself with a new call to itself, so it loops without the nesting
    // depth ever growing to the recursion limit.
    ASSERT_EQ(Kiv_Eval(interp, "proc u {} {tailcall u}"), KIV_OK);
    for (int attempt = 0; attempt < 20; attempt++) {
        std::atomic<bool> done{false};
        bool stoppedByFirst = true;
        std::thread canceller([&] {
            // The delays run from 500 microseconds in the first attempt to 5250 in the last (500 +
            // 250 * 19).
            std::this_thread::sleep_for(std::chrono::microseconds(500 + 250 * attempt));
            Kiv_CancelEval(interp, nullptr, nullptr, KIV_CANCEL_UNWIND);
            // Gives the first cancel about two seconds (2000 waits of a millisecond) to take
            // effect before it is considered lost.
            for (int waited = 0; waited < 2000 && !done; waited++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Lost: cancel again so the loop ends and the test can fail.
            while (!done) {
                stoppedByFirst = false;
                Kiv_CancelEval(interp, nullptr, nullptr, KIV_CANCEL_UNWIND);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        int code = Kiv_Eval(interp, "u");
        // Must come before the join, since the canceller keeps looping until it sees this flag.
        // Only after the join may stoppedByFirst be read, as it is a plain bool written by the
        // other thread.
        done = true;
        canceller.join();
        ASSERT_TRUE(stoppedByFirst) << "cancel lost in attempt " << attempt;
        EXPECT_EQ(code, KIV_ERROR);
        EXPECT_EQ(Result(), "eval unwound");
    }
    // Checks that no cancel request is left over from the attempts to stop this unrelated script.
    EXPECT_EQ(Kiv_Eval(interp, "set after 1"), KIV_OK);
}

TEST(Cancel, UnknownInterpreterIsAnError) {
    EXPECT_EQ(Kiv_CancelEval(nullptr, nullptr, nullptr, 0), KIV_ERROR);
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_DeleteInterp(interp);
    // The pointer no longer names an interpreter (it is never dereferenced).
    EXPECT_EQ(Kiv_CancelEval(interp, nullptr, nullptr, 0), KIV_ERROR);
}

}  // namespace

namespace {

// Invariant checks are on in debug and sanitizer builds and cost nothing
// in release builds, where their conditions are not evaluated.
TEST(DebugChecks, OnlyDebugBuildsEvaluateAndEnforce) {
    int evaluated = 0;
    // The condition has a side effect on purpose: the counter shows whether the macro evaluated
    // its argument at all.
    KIV_ASSERT(++evaluated > 0);
    EXPECT_EQ(evaluated, KIV_DEBUG ? 1 : 0);
#if KIV_DEBUG
    EXPECT_DEATH(KIV_ASSERT(evaluated == 42), "assertion failed: evaluated == 42");
#endif
}

#if KIV_DEBUG
// Name resolution relies on a current call frame.
TEST_F(InterpFixture, NoCurrentFrameIsCaught) {
    Interp *iPtr = KivInterp(interp);
    // The statement runs in a child process, so clearing the frame pointer there leaves this
    // process's interpreter intact for TearDown.
    EXPECT_DEATH({
        iPtr->varFrame = nullptr;
        KivGetCurrentNs(iPtr);
    }, "assertion failed: iPtr->varFrame != nullptr");
}
#endif

}  // namespace
