/*
 * An outside C program: it includes only the public header and links only
 * the shared library, and checks a few calls of each kind end to end.
 */
#include <kiv.h>
#include <stdio.h>
#include <string.h>

/* Exercises the library from plain C: value conversions, hash tables, dynamic strings and the
   parser, with one interpreter created at the start and deleted at the end. Check counts failures
   here instead of stopping, so one run can report several broken calls, and main turns the count
   into the exit status. */
static int failures = 0;

static void Check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

int main(void) {
    Kiv_Interp *interp = Kiv_CreateInterp();
    Kiv_Obj *objPtr;
    Kiv_WideInt wide;
    double d;
    int b, isNew;
    char buf[32];
    Kiv_HashTable table;
    Kiv_HashEntry *entry;
    Kiv_DString ds;
    Kiv_Parse parse;
    const char *script = "set a {b c}; puts \"x $y\"\n";

    /* Values and conversions. */
    objPtr = Kiv_NewStringObj(" 0x1F ", -1);
    Kiv_IncrRefCount(objPtr);
    /* The blanks around the number are skipped, and 0x1F is 1 * 16 + 15 = 31. */
    Check(Kiv_GetWideIntFromObj(interp, objPtr, &wide) == KIV_OK && wide == 31, "hex integer");
    Kiv_DecrRefCount(objPtr);

    objPtr = Kiv_NewStringObj("1.5e300", -1);
    Kiv_IncrRefCount(objPtr);
    Check(Kiv_GetDoubleFromObj(interp, objPtr, &d) == KIV_OK && d == 1.5e300, "double");
    Kiv_DecrRefCount(objPtr);
    Kiv_PrintDouble(interp, 100.0, buf);
    Check(strcmp(buf, "100.0") == 0, "print 100.0");

    objPtr = Kiv_NewStringObj("08", -1);
    Kiv_IncrRefCount(objPtr);
    /* The leading 0 makes this octal, where 8 is not a digit. The message is left in the
       interpreter's result, so it is compared before the next conversion replaces it. */
    Check(Kiv_GetWideIntFromObj(interp, objPtr, &wide) == KIV_ERROR, "08 is not an integer");
    Check(strcmp(Kiv_GetString(Kiv_GetObjResult(interp)),
                 "expected integer but got \"08\"") == 0, "integer message");
    Check(Kiv_GetDoubleFromObj(interp, objPtr, &d) == KIV_ERROR, "08 is not a double");
    Check(strcmp(Kiv_GetString(Kiv_GetObjResult(interp)),
                 "expected floating-point number but got \"08\" (looks like invalid octal number)")
          == 0, "octal message");
    Kiv_DecrRefCount(objPtr);

    Check(Kiv_GetBoolean(interp, "oFf", &b) == KIV_OK && b == 0, "boolean off");

    /* Hash tables. */
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    entry = Kiv_CreateHashEntry(&table, "alpha", &isNew);
    Check(isNew == 1, "new entry");
    /* The table's address serves just as a known pointer to compare with. */
    Kiv_SetHashValue(entry, (Kiv_ClientData) &table);
    entry = Kiv_FindHashEntry(&table, "alpha");
    Check(entry != NULL && Kiv_GetHashValue(entry) == (Kiv_ClientData) &table, "find entry");
    Check(Kiv_FindHashEntry(&table, "beta") == NULL, "missing entry");
    Kiv_DeleteHashTable(&table);

    /* Dynamic strings with list quoting. */
    Kiv_DStringInit(&ds);
    Kiv_DStringAppendElement(&ds, "a b");
    Kiv_DStringAppendElement(&ds, "");
    Kiv_DStringAppendElement(&ds, "c");
    /* Braces keep the blank inside the first element and make the empty one visible; c needs none. */
    Check(strcmp(Kiv_DStringValue(&ds), "{a b} {} c") == 0, "element quoting");
    Kiv_DStringFree(&ds);

    /* The parser. */
    Check(Kiv_ParseCommand(interp, script, -1, 0, &parse) == KIV_OK, "parse");
    /* Parsing stops at the semicolon, so the words are set, a and {b c}; puts belongs to the next
       command. */
    Check(parse.wordCount == 3, "three words");
    Kiv_FreeParse(&parse);
    Check(Kiv_CommandComplete("set a {") == 0, "incomplete");

    Kiv_DeleteInterp(interp);
    if (failures == 0) {
        printf("embedding checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}
