/*
 * embed.c --
 *
 *	A small program that embeds Kiv through its public interface.  For
 *	each argument (or a built-in sample when there are none) it reports
 *	how Kiv reads the text as a value: integer, double, boolean, and the
 *	words the script parser finds in it.
 *
 *	Build: cc embed.c $(pkg-config --cflags --libs kiv)
 */

#include <kiv.h>
#include <stdio.h>

static void Describe(Kiv_Interp *interp, const char *text) {
    Kiv_Obj *objPtr = Kiv_NewStringObj(text, -1);
    Kiv_WideInt wide;
    double d;
    int b, i;
    char buf[32];
    Kiv_Parse parse;

    Kiv_IncrRefCount(objPtr);
    printf("%s\n", text);

    if (Kiv_GetWideIntFromObj(interp, objPtr, &wide) == KIV_OK) {
        printf("  integer: %lld\n", wide);
    } else {
        printf("  integer: error: %s\n", Kiv_GetStringResult(interp));
    }
    if (Kiv_GetDoubleFromObj(interp, objPtr, &d) == KIV_OK) {
        Kiv_PrintDouble(interp, d, buf);
        printf("  double:  %s\n", buf);
    } else {
        printf("  double:  error: %s\n", Kiv_GetStringResult(interp));
    }
    if (Kiv_GetBooleanFromObj(interp, objPtr, &b) == KIV_OK) {
        printf("  boolean: %s\n", b ? "true" : "false");
    } else {
        printf("  boolean: error: %s\n", Kiv_GetStringResult(interp));
    }

    if (Kiv_ParseCommand(interp, text, -1, 0, &parse) == KIV_OK) {
        const Kiv_Token *tokenPtr = parse.tokens;
        printf("  command: %d word%s", parse.wordCount, parse.wordCount == 1 ? "" : "s");
        for (i = 0; i < parse.wordCount; i++) {
            printf(" [%.*s]", tokenPtr->size, tokenPtr->start);
            tokenPtr += tokenPtr->componentCount + 1;
        }
        printf("\n");
        Kiv_FreeParse(&parse);
    } else {
        printf("  command: error: %s\n", Kiv_GetStringResult(interp));
    }
    Kiv_ResetResult(interp);
    Kiv_DecrRefCount(objPtr);
}

int main(int argc, char **argv) {
    static const char *const samples[] = {
        " 12 ", "0x1F", "08", "1e-5", "9223372036854775808", "0.1", "yes",
        "puts {a}b", "set a {b c}",
    };
    Kiv_Interp *interp = Kiv_CreateInterp();
    int i;

    if (argc > 1) {
        for (i = 1; i < argc; i++) {
            Describe(interp, argv[i]);
        }
    } else {
        for (i = 0; i < (int) (sizeof(samples) / sizeof(samples[0])); i++) {
            Describe(interp, samples[i]);
        }
    }
    Kiv_DeleteInterp(interp);
    return 0;
}
