// Fuzz entry point for list and dictionary values: parses arbitrary bytes
// as a list and as a dictionary, regenerates their canonical strings and
// checks that those parse back to the same elements; builds a list from
// pieces of the input to check element quoting the other way round; reads
// the input as an index.

#include "kivInt.h"
#include "kivListInt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

#define FUZZ_CHECK(cond)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__,     \
                    __LINE__, #cond);                                           \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

std::string Text(Kiv_Obj *objPtr) {
    int len;
    const char *p = Kiv_GetStringFromObj(objPtr, &len);
    return std::string(p, static_cast<size_t>(len));
}

std::vector<std::string> Elements(Kiv_Obj *listPtr) {
    int objc;
    Kiv_Obj **objv;
    FUZZ_CHECK(Kiv_ListObjGetElements(nullptr, listPtr, &objc, &objv) == KIV_OK);
    std::vector<std::string> out;
    for (int i = 0; i < objc; i++) {
        out.push_back(Text(objv[i]));
    }
    return out;
}

// The canonical string of a list value parses back to its elements.
void CheckRoundTrip(Kiv_Obj *listPtr) {
    std::vector<std::string> elems = Elements(listPtr);
    Kiv_Obj *fresh = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(fresh);
    for (const std::string &e : elems) {
        Kiv_ListObjAppendElement(nullptr, fresh,
                Kiv_NewStringObj(e.data(), static_cast<int>(e.size())));
    }
    std::string canonical = Text(fresh);
    Kiv_Obj *back = Kiv_NewStringObj(canonical.data(), static_cast<int>(canonical.size()));
    Kiv_IncrRefCount(back);
    FUZZ_CHECK(Elements(back) == elems);
    // Canonical text is a fixed point.
    Kiv_Obj *again = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(again);
    Kiv_ListObjAppendList(nullptr, again, back);
    FUZZ_CHECK(Text(again) == canonical);
    Kiv_DecrRefCount(again);
    Kiv_DecrRefCount(back);
    Kiv_DecrRefCount(fresh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    static Kiv_Interp *interp = Kiv_CreateInterp();
    const std::string input(reinterpret_cast<const char *>(data), size);

    // As a list.
    Kiv_Obj *listPtr = Kiv_NewStringObj(input.data(), static_cast<int>(input.size()));
    Kiv_IncrRefCount(listPtr);
    int count;
    if (Kiv_ListObjLength(interp, listPtr, &count) == KIV_OK) {
        FUZZ_CHECK(count >= 0);
        FUZZ_CHECK(Text(listPtr) == input);  // parsing keeps the text
        CheckRoundTrip(listPtr);
        // The element count bound holds.
        FUZZ_CHECK(count <= KivMaxListLength(input.data(), static_cast<int>(input.size()),
                nullptr));
    } else {
        FUZZ_CHECK(listPtr->objType == nullptr);
        FUZZ_CHECK(Kiv_GetString(Kiv_GetObjResult(interp))[0] != '\0');
    }
    Kiv_DecrRefCount(listPtr);

    // As a dictionary: its canonical text holds each key once and parses
    // back to the same pairs.
    Kiv_Obj *dictPtr = Kiv_NewStringObj(input.data(), static_cast<int>(input.size()));
    Kiv_IncrRefCount(dictPtr);
    int dictSize;
    if (Kiv_DictObjSize(interp, dictPtr, &dictSize) == KIV_OK) {
        Kiv_Obj *copy = Kiv_DuplicateObj(dictPtr);
        Kiv_IncrRefCount(copy);
        Kiv_InvalidateStringRep(copy);
        std::string canonical = Text(copy);
        Kiv_Obj *back = Kiv_NewStringObj(canonical.data(), static_cast<int>(canonical.size()));
        Kiv_IncrRefCount(back);
        int backSize;
        FUZZ_CHECK(Kiv_DictObjSize(nullptr, back, &backSize) == KIV_OK);
        FUZZ_CHECK(backSize == dictSize);
        std::vector<std::string> e1 = Elements(copy), e2 = Elements(back);
        FUZZ_CHECK(e1 == e2);
        FUZZ_CHECK(static_cast<int>(e1.size()) == 2 * dictSize);
        Kiv_DecrRefCount(back);
        Kiv_DecrRefCount(copy);
    } else {
        Kiv_Obj *codePtr = KivInterp(interp)->errorCode;
        FUZZ_CHECK(codePtr != nullptr);
        FUZZ_CHECK(std::strncmp(Kiv_GetString(codePtr), "KIV VALUE DICTIONARY", 20) == 0);
    }
    Kiv_DecrRefCount(dictPtr);

    // Pieces of the input (cut at 0xff bytes) as elements: quoting must
    // bring every one of them back.
    {
        std::vector<std::string> pieces;
        std::string cur;
        for (char c : input) {
            if (static_cast<unsigned char>(c) == 0xff) {
                pieces.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        pieces.push_back(cur);
        Kiv_Obj *built = Kiv_NewObj();
        Kiv_IncrRefCount(built);
        for (const std::string &p : pieces) {
            Kiv_ListObjAppendElement(nullptr, built,
                    Kiv_NewStringObj(p.data(), static_cast<int>(p.size())));
        }
        std::string text = Text(built);
        Kiv_Obj *back = Kiv_NewStringObj(text.data(), static_cast<int>(text.size()));
        Kiv_IncrRefCount(back);
        FUZZ_CHECK(Elements(back) == pieces);
        Kiv_DecrRefCount(back);
        Kiv_DecrRefCount(built);
    }

    // As an index: never crashes; an accepted index is in the int range.
    if (size <= 64) {
        Kiv_Obj *idx = Kiv_NewStringObj(input.data(), static_cast<int>(input.size()));
        Kiv_IncrRefCount(idx);
        int index;
        (void) KivGetIntForIndex(interp, idx, 10, &index);
        Kiv_DecrRefCount(idx);
    }
    Kiv_ResetResult(interp);
    return 0;
}
