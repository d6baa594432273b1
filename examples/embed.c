/*
 * embed.c --
 *
 *	A small program that embeds Kiv through its public interface.  It
 *	creates an interpreter, adds a command written in C ("greet"), and
 *	evaluates each argument as a script (or a built-in sample when there
 *	are none), printing the result, or the error message with its error
 *	code and error information.
 *
 *	Build: cc embed.c $(pkg-config --cflags --libs kiv)
 */

#include <kiv.h>
#include <stdio.h>

/* greet name: returns "hello, NAME" */
static int GreetObjCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    Kiv_Obj *resultPtr;
    (void) clientData;
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "name");
        return KIV_ERROR;
    }
    resultPtr = Kiv_NewStringObj("hello, ", -1);
    Kiv_AppendObjToObj(resultPtr, objv[1]);
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

static void PrintOption(Kiv_Interp *interp, Kiv_Obj *optionsPtr, const char *key,
        const char *label) {
    Kiv_Obj *keyPtr = Kiv_NewStringObj(key, -1);
    Kiv_Obj *valuePtr = NULL;
    Kiv_IncrRefCount(keyPtr);
    if (Kiv_DictObjGet(interp, optionsPtr, keyPtr, &valuePtr) == KIV_OK && valuePtr != NULL) {
        printf("  %s: %s\n", label, Kiv_GetString(valuePtr));
    }
    Kiv_DecrRefCount(keyPtr);
}

static void Run(Kiv_Interp *interp, const char *script) {
    int code = Kiv_EvalEx(interp, script, -1, KIV_EVAL_GLOBAL);
    printf("%% %s\n", script);
    if (code == KIV_OK) {
        printf("  => %s\n", Kiv_GetStringResult(interp));
    } else {
        Kiv_Obj *optionsPtr = Kiv_GetReturnOptions(interp, code);
        Kiv_IncrRefCount(optionsPtr);
        printf("  error (code %d): %s\n", code, Kiv_GetStringResult(interp));
        PrintOption(interp, optionsPtr, "-errorcode", "errorCode");
        PrintOption(interp, optionsPtr, "-errorinfo", "errorInfo");
        Kiv_DecrRefCount(optionsPtr);
    }
    Kiv_ResetResult(interp);
}

int main(int argc, char **argv) {
    static const char *const samples[] = {
        "greet world",
        "set colours {red green blue}; lindex $colours end",
        "proc pair {a {b default}} {list $a $b}; pair x",
        "dict get {name Kiv version 8.6} version",
        "set d {}; dict set d answer 42; dict lappend d list a b; set d",
        "llength {a {b c}",
        "pair",
        "nosuchcommand 1 2",
    };
    Kiv_Interp *interp;
    int i;

    Kiv_FindExecutable(argv[0]);
    interp = Kiv_CreateInterp();
    Kiv_CreateObjCommand(interp, "greet", GreetObjCmd, NULL, NULL);

    if (argc > 1) {
        for (i = 1; i < argc; i++) {
            Run(interp, argv[i]);
        }
    } else {
        for (i = 0; i < (int) (sizeof(samples) / sizeof(samples[0])); i++) {
            Run(interp, samples[i]);
        }
    }
    Kiv_DeleteInterp(interp);
    return 0;
}
