/* Compiled as strict C99 with -pedantic to keep the public headers plain C. */
#include "kiv.h"
#include "kivTomMath.h"

int kivCCompatProbe(void);

int kivCCompatProbe(void) {
    Kiv_Obj *objPtr = Kiv_NewIntObj(42);
    Kiv_HashTable table;
    Kiv_DString ds;
    Kiv_Parse parse;
    (void) parse;
    Kiv_IncrRefCount(objPtr);
    Kiv_InitHashTable(&table, KIV_STRING_KEYS);
    Kiv_DeleteHashTable(&table);
    Kiv_DStringInit(&ds);
    Kiv_DStringFree(&ds);
    Kiv_DecrRefCount(objPtr);
    return KIV_OK;
}
