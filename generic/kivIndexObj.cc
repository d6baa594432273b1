// Keyword lookup: matching a word against a table of keywords with unique
// abbreviations, caching the match in the word ("index" type), the
// standard "bad"/"ambiguous" and wrong-argument messages, completion
// code words, option-and-value argument tables and the ::kiv::prefix
// ensemble that gives scripts the same matching.

#include "kivInt.h"
#include "kivCompCmds.h"
#include "kivListInt.h"
#include "kivNsInt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Internal form of a word that was looked up: which table, how its
// records are spaced, and where the word matched.
struct IndexRep {
    // Only the address is kept, so the table has to outlive the word's cached form. Callers with a
    // short-lived table pass KIV_INDEX_TEMP_TABLE to stop this record from being made.
    const void *tablePtr;
    // Bytes from one record to the next, stored after Kiv_GetIndexFromObjStruct has raised it to
    // at least the size of a pointer.
    int offset;
    int index;
};

// Valid only while objType is &kivIndexType. Nothing is checked here, so callers outside the
// type's own procedures test the type first.
inline IndexRep *IndexRepOf(const Kiv_Obj *objPtr) {
    return static_cast<IndexRep *>(objPtr->intRep.twoPtrValue.ptr1);
}

// Each record must begin with its keyword pointer; whatever follows it in the record is skipped by
// the spacing. With offset 24, index 2 reads the pointer at byte 48. There is no bounds check:
// loops over a table must stop at the record whose pointer is null.
inline const char *KeywordAt(const void *tablePtr, int offset, int index) {
    return *reinterpret_cast<const char *const *>(
            static_cast<const char *>(tablePtr) + static_cast<std::ptrdiff_t>(offset) * index);
}

// Frees the record but not the table, which the word does not own.
void FreeIndexRep(Kiv_Obj *objPtr) {
    Kiv_Free(IndexRepOf(objPtr));
    objPtr->objType = nullptr;
}

void DupIndexRep(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr) {
    // The duplicate needs a record of its own, because FreeIndexRep runs for each word separately
    // and a shared record would be freed twice. The table address inside is shared.
    auto *copy = static_cast<IndexRep *>(Kiv_Alloc(sizeof(IndexRep)));
    *copy = *IndexRepOf(srcPtr);
    dupPtr->intRep.twoPtrValue.ptr1 = copy;
    dupPtr->objType = &kivIndexType;
}

// The new text is the full keyword, not an abbreviation the word may once have held. The bytes are
// a private copy with the closing null, independent of the table's storage.
void UpdateStringOfIndex(Kiv_Obj *objPtr) {
    const IndexRep *ind = IndexRepOf(objPtr);
    const char *keyword = KeywordAt(ind->tablePtr, ind->offset, ind->index);
    const std::size_t length = std::strlen(keyword);
    objPtr->bytes = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(length) + 1));
    std::memcpy(objPtr->bytes, keyword, length + 1);
    objPtr->length = static_cast<int>(length);
}

// Finding an index needs a table, and this signature has no way to supply one, so a generic
// conversion to this type fails with an error.
int SetIndexFromAny(Kiv_Interp *interp, Kiv_Obj *) {
    KivSetError(interp, {"can't convert value to index except via Kiv_GetIndexFromObj API"},
            {"KIV", "API_ABUSE"});
    return KIV_ERROR;
}

// True when word is a proper, non-empty prefix of keyword or equal to it.
inline bool IsPrefixOrEqual(const char *word, const char *keyword) {
    // A keyword shorter than the word fails at its closing null, so nothing past its end is read.
    // An empty word skips the loop and yields true, which is why the table search tests for an
    // empty key itself.
    for (; *word != '\0'; word++, keyword++) {
        if (*word != *keyword) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

// The address of this record is the mark of a cached match: the lookups and KivGetIndexKeyword
// compare objType with it before they read an IndexRep.
const Kiv_ObjType kivIndexType = {
    "index", FreeIndexRep, DupIndexRep, UpdateStringOfIndex, SetIndexFromAny
};

}  // extern "C"

// Scans the table up to its null keyword. An exact match wins wherever it stands; otherwise,
// unless KIV_EXACT is set, a word that abbreviates one single keyword matches. Against -error,
// -exact, -message, the word "-er" gives 0 and "-m" gives 2, while "-e" fits two keywords and
// fails as ambiguous. On failure *indexPtr is left untouched.
extern "C" int Kiv_GetIndexFromObjStruct(Kiv_Interp *interp, Kiv_Obj *objPtr,
        const void *tablePtr, int offset, const char *msg, int flags, int *indexPtr) {
    // A smaller spacing, such as 0, means a plain array of pointers. Raising it before the cache
    // test matters, since the cached record holds the raised value.
    if (offset < static_cast<int>(sizeof(char *))) {
        offset = static_cast<int>(sizeof(char *));
    }
    const bool exact = (flags & KIV_EXACT) != 0;
    const bool cache = (flags & KIV_INDEX_TEMP_TABLE) == 0;

    // A cached match is trusted only for the same table and spacing, and
    // only while the word still fits the keyword it names.
    if (cache && objPtr->objType == &kivIndexType) {
        const IndexRep *ind = IndexRepOf(objPtr);
        // The same address with another spacing would make the stored index name a different
        // record, so both have to agree.
        if (ind->tablePtr == tablePtr && ind->offset == offset) {
            const char *keyword = KeywordAt(tablePtr, offset, ind->index);
            // A word without a string would be written out as the keyword itself, so it fits even
            // under KIV_EXACT. With a string, the exact case must compare again, because the
            // cached match may have come from an abbreviation.
            if (objPtr->bytes == nullptr
                    || (exact ? std::strcmp(objPtr->bytes, keyword) == 0
                              : IsPrefixOrEqual(objPtr->bytes, keyword))) {
                *indexPtr = ind->index;
                return KIV_OK;
            }
        }
    }

    // Fetching the string here also makes sure the word has one before its old internal form is
    // discarded below. The messages at the end quote the same text.
    const char *key = Kiv_GetString(objPtr);
    int index = -1;
    int numAbbrev = 0;
    bool found = false;
    for (int i = 0;; i++) {
        const char *keyword = KeywordAt(tablePtr, offset, i);
        if (keyword == nullptr) {
            break;
        }
        // An exact match ends the scan even after abbreviations were counted, so a keyword that is
        // also the start of others can still be chosen by its full name.
        if (std::strcmp(key, keyword) == 0) {
            index = i;
            found = true;
            break;
        }
        // Without the test for an empty key, an empty word would count as an abbreviation of every
        // keyword. As it is, it can match only an empty keyword, by the exact comparison above.
        if (*key != '\0' && IsPrefixOrEqual(key, keyword)) {
            numAbbrev++;
            // Later candidates overwrite earlier ones. The value is used only when a single
            // abbreviation was counted, and then it names that one.
            index = i;
        }
    }
    if (!found && !exact && numAbbrev == 1) {
        found = true;
    }

    if (found) {
        if (cache) {
            IndexRep *ind;
            // A word that already has the index type keeps its record, which is simply pointed at
            // the new match. Any other internal form is released first, or it would leak when ptr1
            // is overwritten.
            if (objPtr->objType == &kivIndexType) {
                ind = IndexRepOf(objPtr);
            } else {
                KivFreeIntRep(objPtr);
                ind = static_cast<IndexRep *>(Kiv_Alloc(sizeof(IndexRep)));
                objPtr->intRep.twoPtrValue.ptr1 = ind;
                objPtr->objType = &kivIndexType;
            }
            ind->tablePtr = tablePtr;
            ind->offset = offset;
            ind->index = index;
        }
        *indexPtr = index;
        return KIV_OK;
    }

    // A null interp asks for the status alone, as KivGetCompletionCodeFromObj does; in that case
    // msg is not read and may be null too.
    if (interp != nullptr) {
        Kiv_Obj *resultPtr = Kiv_NewObj();
        Kiv_AppendStringsToObj(resultPtr, (numAbbrev > 1 && !exact) ? "ambiguous " : "bad ",
                msg, " \"", key, nullptr);
        // Collect the non-empty keywords for the list of choices.
        int count = 0;
        const char *first = nullptr;
        for (int i = 0; KeywordAt(tablePtr, offset, i) != nullptr; i++) {
            const char *keyword = KeywordAt(tablePtr, offset, i);
            if (*keyword == '\0') {
                continue;
            }
            if (first == nullptr) {
                first = keyword;
            }
            count++;
        }
        // The count must be known before the list is written, because the last choice is joined
        // differently from the ones before it.
        if (count == 0) {
            Kiv_AppendStringsToObj(resultPtr, "\": no valid options", nullptr);
        } else {
            Kiv_AppendStringsToObj(resultPtr, "\": must be ", first, nullptr);
            // The first choice is already in the message, so counting starts at 1. With a, b and
            // c, b makes listed 2, below count 3, and adds ", b"; c makes it 3 and adds ", or c".
            // With only a and b the result is "a or b".
            int listed = 1;
            bool pastFirst = false;
            for (int i = 0; KeywordAt(tablePtr, offset, i) != nullptr; i++) {
                const char *keyword = KeywordAt(tablePtr, offset, i);
                if (*keyword == '\0') {
                    continue;
                }
                // Skips the first non-empty keyword, which was appended above. An index test would
                // not do, since empty keywords may stand before it.
                if (!pastFirst) {
                    pastFirst = true;
                    continue;
                }
                listed++;
                if (listed < count) {
                    Kiv_AppendStringsToObj(resultPtr, ", ", keyword, nullptr);
                } else {
                    Kiv_AppendStringsToObj(resultPtr, count > 2 ? ", or " : " or ", keyword,
                            nullptr);
                }
            }
        }
        KivSetError(interp, resultPtr, {"KIV", "LOOKUP", "INDEX", msg, key});
    }
    return KIV_ERROR;
}

extern "C" int Kiv_GetIndexFromObj(Kiv_Interp *interp, Kiv_Obj *objPtr,
        const char *const *tablePtr, const char *msg, int flags, int *indexPtr) {
    // The fast path: the word already matched in this very table.
    if ((flags & KIV_INDEX_TEMP_TABLE) == 0 && objPtr->objType == &kivIndexType) {
        // The plain array access below is right only when the cached spacing is the size of a
        // pointer. A match cached from a table of larger records falls through to the general
        // lookup.
        const IndexRep *ind = IndexRepOf(objPtr);
        if (ind->tablePtr == static_cast<const void *>(tablePtr)
                && ind->offset == static_cast<int>(sizeof(char *))
                && (objPtr->bytes == nullptr
                        || ((flags & KIV_EXACT) ? std::strcmp(objPtr->bytes,
                                tablePtr[ind->index]) == 0
                                : IsPrefixOrEqual(objPtr->bytes, tablePtr[ind->index])))) {
            *indexPtr = ind->index;
            return KIV_OK;
        }
    }
    return Kiv_GetIndexFromObjStruct(interp, objPtr, tablePtr,
            static_cast<int>(sizeof(char *)), msg, flags, indexPtr);
}

// Gives the full keyword for a word that was matched by abbreviation. The text belongs to the
// table, so the caller must not free it.
extern "C" const char *KivGetIndexKeyword(Kiv_Obj *objPtr) {
    if (objPtr->objType != &kivIndexType) {
        return nullptr;
    }
    const IndexRep *ind = IndexRepOf(objPtr);
    return KeywordAt(ind->tablePtr, ind->offset, ind->index);
}

extern "C" int KivGetCompletionCodeFromObj(Kiv_Interp *interp, Kiv_Obj *valuePtr,
        int *codePtr) {
    // The position in this table is the completion code itself: ok is 0, error 1, return 2, break
    // 3 and continue 4. Reordering the names would change the codes that are returned.
    static const char *const returnCodes[] = {
        "ok", "error", "return", "break", "continue", nullptr
    };
    if (Kiv_GetIntFromObj(nullptr, valuePtr, codePtr) == KIV_OK) {
        return KIV_OK;
    }
    // A word held as a number that did not fit an int cannot spell one of the names, so the lookup
    // is skipped for it. The names must be given in full, because of KIV_EXACT.
    if (valuePtr->objType != &kivIntType && valuePtr->objType != &kivBignumType
            && Kiv_GetIndexFromObj(nullptr, valuePtr, returnCodes, nullptr, KIV_EXACT,
                    codePtr) == KIV_OK) {
        return KIV_OK;
    }
    KivSetError(interp, {"bad completion code \"", KivObjText(valuePtr),
            "\": must be ok, error, return, break, continue, or an integer"},
            {"KIV", "RESULT", "ILLEGAL_CODE"});
    return KIV_ERROR;
}

// ------------------------------------------------------------------------
// The wrong-number-of-arguments message
// ------------------------------------------------------------------------

namespace {

// Commands offering two syntaxes set this flag so that the second usage
// follows the first; taking it clears it.
bool TakeAlternateWrongArgs(Kiv_Interp *interp) {
    // Clearing the flag as it is read makes it good for one message only; otherwise a later,
    // unrelated usage error would also be appended to whatever result is present.
    Interp *iPtr = KivInterp(interp);
    if (iPtr->interpFlags & KIV_INTERP_ALTERNATE_WRONG_ARGS) {
        iPtr->interpFlags &= ~KIV_INTERP_ALTERNATE_WRONG_ARGS;
        return true;
    }
    return false;
}

// The words as the caller wrote them while an ensemble has rewritten the
// command, with how many were removed and inserted; null otherwise.
Kiv_Obj *const *EnsembleRewrite(Kiv_Interp *interp, int *removedPtr, int *insertedPtr) {
    Interp *iPtr = KivInterp(interp);
    *removedPtr = iPtr->ensembleWordsConsumed.numRemovedObjs;
    *insertedPtr = iPtr->ensembleWordsConsumed.numInsertedObjs;
    return iPtr->ensembleWordsConsumed.sourceObjs;
}

// The full subcommand name of a word resolved as an ensemble subcommand.
const char *EnsembleSubcommandName(Kiv_Obj *wordPtr) {
    return KivEnsembleSubcommandName(wordPtr);
}

// Appends one word of the usage: its full keyword when it was matched as
// an abbreviation, quoted as a list element unless it comes first.
void AppendUsageWord(Kiv_Obj *msgPtr, Kiv_Obj *wordPtr, bool first) {
    // The order of sources matters: the keyword cached in the word, then the ensemble's subcommand
    // name, and only then the text as written. An abbreviated subcommand is thus shown in full.
    const char *elementStr = KivGetIndexKeyword(wordPtr);
    int elemLen;
    if (elementStr == nullptr) {
        elementStr = EnsembleSubcommandName(wordPtr);
    }
    if (elementStr != nullptr) {
        elemLen = static_cast<int>(std::strlen(elementStr));
    } else {
        elementStr = Kiv_GetStringFromObj(wordPtr, &elemLen);
    }
    if (first) {
        Kiv_AppendToObj(msgPtr, elementStr, elemLen);
        return;
    }
    // A usage word after the first does not start the list, so a leading hash sign in it needs no
    // quoting.
    int flags = ELEM_NO_HASH_QUOTE;
    // The scan returns the space the quoted form needs and sets flags to the quoting style. A word
    // that needs none is appended directly, which saves the temporary buffer.
    const int len = KivScanElement(elementStr, elemLen, &flags);
    if (len == elemLen && flags == ELEM_BARE) {
        Kiv_AppendToObj(msgPtr, elementStr, elemLen);
        return;
    }
    char *quoted = static_cast<char *>(Kiv_Alloc(static_cast<unsigned int>(len) + 1));
    const int quotedLen = KivConvertElement(elementStr, elemLen, quoted,
            flags | ELEM_NO_HASH_QUOTE);
    Kiv_AppendToObj(msgPtr, quoted, quotedLen);
    Kiv_Free(quoted);
}

}  // namespace

extern "C" void Kiv_WrongNumArgs(Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        const char *message) {
    Kiv_Obj *msgPtr;
    if (TakeAlternateWrongArgs(interp)) {
        // The earlier usage is in the interpreter's result. Appending to a duplicate leaves that
        // value unchanged for other holders, and the message grows to the form: should be "a b" or
        // "c d".
        msgPtr = Kiv_DuplicateObj(Kiv_GetObjResult(interp));
        Kiv_AppendToObj(msgPtr, " or \"", -1);
    } else {
        msgPtr = Kiv_NewStringObj("wrong # args: should be \"", -1);
    }

    bool first = true;
    // Under an ensemble rewrite the caller's own words stand in for the
    // words the ensemble inserted.
    int removed = 0, inserted = 0;
    Kiv_Obj *const *sourceObjs = EnsembleRewrite(interp, &removed, &inserted);
    // Should the caller pass fewer words than the ensemble inserted, objc would go negative below,
    // so such a call lists its words as they stand. With removed 2, inserted 1 and objc 1, the two
    // source words are shown and none from objv.
    if (sourceObjs != nullptr && objc >= inserted) {
        for (int i = 0; i < removed; i++) {
            if (!first) {
                Kiv_AppendToObj(msgPtr, " ", 1);
            }
            AppendUsageWord(msgPtr, sourceObjs[i], first);
            first = false;
        }
        objv += inserted;
        objc -= inserted;
    }
    for (int i = 0; i < objc; i++) {
        if (!first) {
            Kiv_AppendToObj(msgPtr, " ", 1);
        }
        AppendUsageWord(msgPtr, objv[i], first);
        first = false;
    }
    // A null message means that the words alone are the whole usage. The text is appended without
    // quoting, since it holds several words and marks such as "?options?".
    if (message != nullptr) {
        if (!first) {
            Kiv_AppendToObj(msgPtr, " ", 1);
        }
        Kiv_AppendToObj(msgPtr, message, -1);
    }
    Kiv_AppendToObj(msgPtr, "\"", 1);
    KivSetError(interp, msgPtr, {"KIV", "WRONGARGS"});
}

// ------------------------------------------------------------------------
// Option-and-value argument tables (Kiv_ParseArgsObjv)
// ------------------------------------------------------------------------

namespace {

// Builds the message from up to five pieces. A string_view must not be built from a null pointer,
// so the loop stops there and the remaining pieces stay empty.
void SetArgMessage(Kiv_Interp *interp, const char *before, const char *word,
        const char *middle = nullptr, const char *value = nullptr, const char *after = nullptr) {
    // The texts after before end at the first null one.
    const char *rest[] = {word, middle, value, after};
    std::string_view pieces[4];
    for (int i = 0; i < 4 && rest[i] != nullptr; i++) {
        pieces[i] = rest[i];
    }
    KivSetError(interp, {before, pieces[0], pieces[1], pieces[2], pieces[3]}, {});
}

// The usage text of a table: every entry with its help text and, for the
// value-taking types, the value its destination holds now.
void PrintArgUsage(Kiv_Interp *interp, const Kiv_ArgvInfo *argTable) {
    // The first pass finds the longest key so that the help texts line up. With keys "-a" and
    // "-count" the width is 6, which puts five spaces after "-a:" and one after "-count:".
    int width = 0;
    for (const Kiv_ArgvInfo *infoPtr = argTable; infoPtr->type != KIV_ARGV_END; infoPtr++) {
        if (infoPtr->keyStr != nullptr) {
            width = std::max(width, static_cast<int>(std::strlen(infoPtr->keyStr)));
        }
    }
    Kiv_Obj *msgPtr = Kiv_NewStringObj("Command-specific options:", -1);
    for (const Kiv_ArgvInfo *infoPtr = argTable; infoPtr->type != KIV_ARGV_END; infoPtr++) {
        const char *help = infoPtr->helpStr != nullptr ? infoPtr->helpStr : "";
        // An entry without a key is printed as a line of plain text, so a table can carry
        // headings; MatchArgKey skips it.
        if (infoPtr->keyStr == nullptr) {
            Kiv_AppendStringsToObj(msgPtr, "\n", help, nullptr);
            continue;
        }
        Kiv_AppendStringsToObj(msgPtr, "\n ", infoPtr->keyStr, ":", nullptr);
        for (int n = width + 1 - static_cast<int>(std::strlen(infoPtr->keyStr)); n > 0; n--) {
            Kiv_AppendToObj(msgPtr, " ", 1);
        }
        Kiv_AppendToObj(msgPtr, help, -1);
        char buffer[64];
        // The destinations are read at this moment, so an option parsed earlier in the same call
        // shows its new value. Their pointers must therefore be valid even for options that were
        // not given.
        switch (infoPtr->type) {
        case KIV_ARGV_INT:
            std::snprintf(buffer, sizeof buffer, "\n\t\tDefault value: %d",
                    *static_cast<int *>(infoPtr->dstPtr));
            Kiv_AppendToObj(msgPtr, buffer, -1);
            break;
        case KIV_ARGV_FLOAT:
            std::snprintf(buffer, sizeof buffer, "\n\t\tDefault value: %g",
                    *static_cast<double *>(infoPtr->dstPtr));
            Kiv_AppendToObj(msgPtr, buffer, -1);
            break;
        case KIV_ARGV_STRING: {
            const char *value = *static_cast<const char **>(infoPtr->dstPtr);
            if (value != nullptr) {
                Kiv_AppendStringsToObj(msgPtr, "\n\t\tDefault value: \"", value, "\"", nullptr);
            }
            break;
        }
        default:
            break;
        }
    }
    KivSetError(interp, msgPtr, {});
}

// The table entry a word names: an exact key at once, else the one key the
// word abbreviates.  Null with found = 0 for no match, found = 2 when the
// word is ambiguous.
const Kiv_ArgvInfo *MatchArgKey(const Kiv_ArgvInfo *argTable, const char *word, int *foundPtr) {
    size_t length = std::strlen(word);
    // Comparing the second character first is a cheap filter, as keys commonly share a leading
    // dash. For a one-character word it is the closing null, so a lone "-" does not abbreviate
    // "-count".
    char second = (length > 0) ? word[1] : '\0';
    const Kiv_ArgvInfo *matchPtr = nullptr;
    int found = 0;
    for (const Kiv_ArgvInfo *infoPtr = argTable; infoPtr->type != KIV_ARGV_END; infoPtr++) {
        const char *key = infoPtr->keyStr;
        if (key == nullptr || key[0] == '\0' || key[1] != second
                || std::strncmp(key, word, length) != 0) {
            continue;
        }
        if (key[length] == '\0') {
            *foundPtr = 1;
            return infoPtr;
        }
        // A second abbreviation ends the search with no entry, so the caller has to look at found
        // before it treats null as an unknown word.
        if (++found > 1) {
            *foundPtr = 2;
            return nullptr;
        }
        matchPtr = infoPtr;
    }
    *foundPtr = found;
    return matchPtr;
}

}  // namespace

extern "C" int Kiv_ParseArgsObjv(Kiv_Interp *interp, const Kiv_ArgvInfo *argTable,
        int *objcPtr, Kiv_Obj *const *objv, Kiv_Obj ***remObjv) {
    // Writes destinations as it goes and does not undo them: after an error, options handled
    // earlier keep their new values. *objcPtr and *remObjv change only on success, and only when
    // remObjv is not null.
    const int objc = *objcPtr;
    // The words left over, starting with the command name; room for every
    // word and the terminating null.
    Kiv_Obj **leftovers = nullptr;
    int nrem = 0;
    if (remObjv != nullptr) {
        leftovers = static_cast<Kiv_Obj **>(
                Kiv_Alloc(static_cast<unsigned>(objc + 1) * sizeof(Kiv_Obj *)));
        leftovers[nrem++] = (objc > 0) ? objv[0] : nullptr;
    }
    auto fail = [&]() {
        Kiv_Free(leftovers);
        return KIV_ERROR;
    };

    int i = 1;
    while (i < objc) {
        const char *word = Kiv_GetString(objv[i]);
        int found;
        const Kiv_ArgvInfo *infoPtr = MatchArgKey(argTable, word, &found);
        if (found == 2) {
            SetArgMessage(interp, "ambiguous option \"", word, "\"");
            return fail();
        }
        // Unknown words are an error only when the caller gave no place to return them. Otherwise
        // they are kept in their original order and parsing goes on after them.
        if (infoPtr == nullptr) {
            if (remObjv == nullptr) {
                SetArgMessage(interp, "unrecognized argument \"", word, "\"");
                return fail();
            }
            leftovers[nrem++] = objv[i++];
            continue;
        }
        // From here i names the word after the key, which is the option's value if there is one.
        // Types that take a value must step past it themselves, or it would be parsed as an
        // option.
        i++;
        const bool haveValue = i < objc;
        auto needValue = [&]() {
            if (!haveValue) {
                SetArgMessage(interp, word, " option requires an additional argument");
                return false;
            }
            return true;
        };
        switch (infoPtr->type) {
        // The value is stored in the srcPtr field itself, as an integer cast to a pointer; srcPtr
        // is not dereferenced.
        case KIV_ARGV_CONSTANT:
            *static_cast<int *>(infoPtr->dstPtr) =
                    static_cast<int>(reinterpret_cast<intptr_t>(infoPtr->srcPtr));
            break;
        case KIV_ARGV_INT:
            if (!needValue()) {
                return fail();
            }
            if (Kiv_GetIntFromObj(nullptr, objv[i], static_cast<int *>(infoPtr->dstPtr))
                    != KIV_OK) {
                SetArgMessage(interp, "expected integer argument for \"", word, "\" but got \"",
                        Kiv_GetString(objv[i]), "\"");
                return fail();
            }
            i++;
            break;
        // No copy of the text is made here, so the destination depends on the word keeping its
        // string.
        case KIV_ARGV_STRING:
            if (!needValue()) {
                return fail();
            }
            *static_cast<const char **>(infoPtr->dstPtr) = Kiv_GetString(objv[i]);
            i++;
            break;
        // The destination receives the position in the original objv of the first word after the
        // key, or objc when none follow. When leftovers are collected, these words go there as
        // well, without being matched against the table.
        case KIV_ARGV_REST:
            // The rest of the words belong to the caller.
            *static_cast<int *>(infoPtr->dstPtr) = i;
            if (remObjv != nullptr) {
                while (i < objc) {
                    leftovers[nrem++] = objv[i++];
                }
            }
            i = objc;
            break;
        case KIV_ARGV_FLOAT:
            if (!needValue()) {
                return fail();
            }
            if (Kiv_GetDoubleFromObj(nullptr, objv[i], static_cast<double *>(infoPtr->dstPtr))
                    != KIV_OK) {
                SetArgMessage(interp, "expected floating-point argument for \"", word,
                        "\" but got \"", Kiv_GetString(objv[i]), "\"");
                return fail();
            }
            i++;
            break;
        // The handler sees the next word, or null at the end, and a nonzero return says that it
        // used that word. Without a next word the return value is ignored, so i cannot pass objc.
        case KIV_ARGV_FUNC: {
            auto *handler = reinterpret_cast<Kiv_ArgvFuncProc *>(infoPtr->srcPtr);
            if (handler(infoPtr->clientData, haveValue ? objv[i] : nullptr, infoPtr->dstPtr)
                    && haveValue) {
                i++;
            }
            break;
        }
        case KIV_ARGV_GENFUNC: {
            auto *handler = reinterpret_cast<Kiv_ArgvGenFuncProc *>(infoPtr->srcPtr);
            // The handler gets all words after the key and returns how many it leaves. With objc 6
            // and i 3 it sees three words; a return of 1 resumes at word 5.
            int remaining = handler(infoPtr->clientData, interp, objc - i, objv + i,
                    infoPtr->dstPtr);
            // No message is set here, so a failing handler has to leave its own in the
            // interpreter.
            if (remaining < 0) {
                return fail();
            }
            // The cap keeps i from moving backwards when the handler reports more words than it
            // was given, which could otherwise parse the same words again without end.
            i = objc - std::min(remaining, objc - i);
            break;
        }
        // Help ends the parse as an error, with the usage text as the result, so the caller does
        // not go on to run the command.
        case KIV_ARGV_HELP:
            PrintArgUsage(interp, argTable);
            return fail();
        default: {
            KivSetError(interp, {"bad argument type ", KivDecimal(infoPtr->type),
                    " in Kiv_ArgvInfo"}, {});
            return fail();
        }
        }
    }
    // Ownership of the array passes to the caller, who must free it. The new count includes the
    // command name but not the closing null.
    if (remObjv != nullptr) {
        leftovers[nrem] = nullptr;
        *objcPtr = nrem;
        *remObjv = leftovers;
    }
    return KIV_OK;
}

// ------------------------------------------------------------------------
// ::kiv::prefix: the keyword matching for scripts
// ------------------------------------------------------------------------

namespace {

// True when elem starts with the first length bytes of str (a byte
// prefix of valid text is a character prefix).
inline bool StartsWith(const char *elem, int elemLen, const char *str, int length) {
    // The length test comes first so that memcmp does not read past a short element. A length of 0
    // accepts every element.
    return elemLen >= length && std::memcmp(elem, str, static_cast<std::size_t>(length)) == 0;
}

int PrefixAllCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        // Passing a count of 1 shows only the command's own name, followed by the placeholders
        // instead of the words that were given.
        Kiv_WrongNumArgs(interp, 1, objv, "table string");
        return KIV_ERROR;
    }
    Kiv_Obj *tableCopy = KivListObjCopy(interp, objv[1]);
    if (tableCopy == nullptr) {
        return KIV_ERROR;
    }
    // The reference keeps the copy, and with it the element array and strings read below, alive
    // until the matching release.
    Kiv_IncrRefCount(tableCopy);
    int tableObjc;
    Kiv_Obj **tableObjv;
    Kiv_ListObjGetElements(nullptr, tableCopy, &tableObjc, &tableObjv);
    int length;
    const char *string = Kiv_GetStringFromObj(objv[2], &length);
    Kiv_Obj *resultPtr = Kiv_NewObj();
    for (int i = 0; i < tableObjc; i++) {
        int elemLen;
        const char *elem = Kiv_GetStringFromObj(tableObjv[i], &elemLen);
        if (StartsWith(elem, elemLen, string, length)) {
            // The element object itself goes into the result, in table order, and duplicates are
            // kept.
            Kiv_ListObjAppendElement(nullptr, resultPtr, tableObjv[i]);
        }
    }
    Kiv_DecrRefCount(tableCopy);
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

// Starts from the first matching element and shortens it against each further match. For the
// string "app", apple gives 5 bytes and application cuts that to 4, so the result is "appl". No
// match gives an empty result, not an error.
int PrefixLongestCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "table string");
        return KIV_ERROR;
    }
    Kiv_Obj *tableCopy = KivListObjCopy(interp, objv[1]);
    if (tableCopy == nullptr) {
        return KIV_ERROR;
    }
    Kiv_IncrRefCount(tableCopy);
    int tableObjc;
    Kiv_Obj **tableObjv;
    Kiv_ListObjGetElements(nullptr, tableCopy, &tableObjc, &tableObjv);
    int length;
    const char *string = Kiv_GetStringFromObj(objv[2], &length);
    const char *resultString = nullptr;
    int resultLength = 0;
    int resultTextLength = 0;  // length of the whole element the result comes from
    for (int i = 0; i < tableObjc; i++) {
        int elemLen;
        const char *elem = Kiv_GetStringFromObj(tableObjv[i], &elemLen);
        if (!StartsWith(elem, elemLen, string, length)) {
            continue;
        }
        if (resultString == nullptr) {
            resultString = elem;
            resultLength = resultTextLength = elemLen;
            continue;
        }
        int common = 0;
        while (common < resultLength && common < elemLen && resultString[common] == elem[common]) {
            common++;
        }
        resultLength = common;
    }
    // Never end inside a character.
    if (resultString != nullptr) {
        // The comparison above works on bytes, so two characters that share a lead byte would
        // leave half a character at the end. The full element length is passed along with the
        // shortened one.
        resultLength = KivUtfCutLength(resultString, resultTextLength, resultLength);
    }
    Kiv_SetObjResult(interp, Kiv_NewStringObj(resultString, resultString ? resultLength : 0));
    // The copy is released only after the result string is made, because resultString points into
    // one of its elements.
    Kiv_DecrRefCount(tableCopy);
    return KIV_OK;
}

int PrefixMatchCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    static const char *const matchOptions[] = {"-error", "-exact", "-message", nullptr};
    enum { PRFMATCH_ERROR, PRFMATCH_EXACT, PRFMATCH_MESSAGE };
    if (objc < 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "?options? table string");
        return KIV_ERROR;
    }
    int flags = 0;
    Kiv_Obj *errorPtr = nullptr;
    const char *message = "option";
    // The last two words are always the table and the string, so options stop before them. A
    // repeated option replaces its earlier value.
    for (int i = 1; i < objc - 2; i++) {
        int index;
        if (Kiv_GetIndexFromObj(interp, objv[i], matchOptions, "option", 0, &index)
                != KIV_OK) {
            return KIV_ERROR;
        }
        switch (index) {
        case PRFMATCH_EXACT:
            flags |= KIV_EXACT;
            break;
        case PRFMATCH_MESSAGE:
            // The value must lie before the table. In "match -message table string" objc is 4 and
            // i is 1, above 0, so the value is missing; with one more word the limit is 1 and the
            // value is word 2.
            if (i > objc - 4) {
                KivSetError(interp, {"missing value for -message"}, {"KIV", "OPERATION", "NOARG"});
                return KIV_ERROR;
            }
            message = Kiv_GetString(objv[++i]);
            break;
        case PRFMATCH_ERROR: {
            if (i > objc - 4) {
                KivSetError(interp, {"missing value for -error"}, {"KIV", "OPERATION", "NOARG"});
                return KIV_ERROR;
            }
            int errorLength;
            // Checking the list here reports a bad -error value even when the string would match,
            // and lets the later length call pass a null interp.
            if (Kiv_ListObjLength(interp, objv[i + 1], &errorLength) != KIV_OK) {
                return KIV_ERROR;
            }
            if (errorLength % 2) {
                KivSetError(interp, {"error options must have an even number of elements"},
                        {"KIV", "VALUE", "DICTIONARY"});
                return KIV_ERROR;
            }
            errorPtr = objv[++i];
            break;
        }
        default:
            break;
        }
    }

    Kiv_Obj *tablePtr = objv[objc - 2];
    Kiv_Obj *stringPtr = objv[objc - 1];
    Kiv_Obj *tableCopy = KivListObjCopy(interp, tablePtr);
    if (tableCopy == nullptr) {
        return KIV_ERROR;
    }
    Kiv_IncrRefCount(tableCopy);
    int tableObjc;
    Kiv_Obj **tableObjv;
    Kiv_ListObjGetElements(nullptr, tableCopy, &tableObjc, &tableObjv);

    // The string is the very table element: a match at once.
    int index = -1;
    // Compares object addresses, not text, so no strings are needed. Equal text in another object
    // is left to the lookup below.
    for (int i = 0; i < tableObjc; i++) {
        if (tableObjv[i] == stringPtr) {
            index = i;
            break;
        }
    }
    int result = KIV_OK;
    if (index < 0) {
        // The table lives only for this call, so the word must not cache
        // its address.
        std::vector<const char *> table(static_cast<std::size_t>(tableObjc) + 1, nullptr);
        for (int i = 0; i < tableObjc; i++) {
            // The pointers refer to strings of the copied list's elements, so that list has to
            // stay held during the lookup. The extra last slot stays null and ends the table.
            table[static_cast<std::size_t>(i)] = Kiv_GetString(tableObjv[i]);
        }
        result = Kiv_GetIndexFromObjStruct(interp, stringPtr, table.data(),
                static_cast<int>(sizeof(char *)), message, flags | KIV_INDEX_TEMP_TABLE, &index);
    }
    if (result == KIV_OK) {
        // The result is the full table element, not the abbreviation. It is set before the
        // release, since the element may be held by the copy alone.
        Kiv_SetObjResult(interp, tableObjv[index]);
        Kiv_DecrRefCount(tableCopy);
        return KIV_OK;
    }
    Kiv_DecrRefCount(tableCopy);
    // Without -error, the message left by the lookup is the result and its error status is
    // returned.
    if (errorPtr == nullptr) {
        return result;
    }
    int errorLength;
    Kiv_ListObjLength(nullptr, errorPtr, &errorLength);
    // An empty -error list turns a failed match into success with an empty result, so the lookup's
    // message has to be cleared.
    if (errorLength == 0) {
        Kiv_ResetResult(interp);
        return KIV_OK;
    }
    // The -code pair is appended to a duplicate, so the list the script passed in stays as it was.
    // The even length checked earlier keeps the options in pairs.
    Kiv_Obj *optionsPtr = Kiv_DuplicateObj(errorPtr);
    Kiv_IncrRefCount(optionsPtr);
    Kiv_ListObjAppendElement(nullptr, optionsPtr, Kiv_NewStringObj("-code", -1));
    Kiv_ListObjAppendElement(nullptr, optionsPtr, Kiv_NewIntObj(result));
    // The status comes from the merged options, so what the command finally returns is decided by
    // that call, not by the failed lookup alone.
    result = Kiv_SetReturnOptions(interp, optionsPtr);
    Kiv_DecrRefCount(optionsPtr);
    return result;
}

// The subcommands; each is the command ::kiv::prefix::<name>.
constexpr EnsembleImplMap prefixImplMap[] = {
    {"all", PrefixAllCmd, KivCompileBasic2ArgCmd, nullptr, nullptr, 0},
    {"longest", PrefixLongestCmd, KivCompileBasic2ArgCmd, nullptr, nullptr, 0},
    {"match", PrefixMatchCmd, KivCompileBasicMin2ArgCmd, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0}
};

}  // namespace

// The ::kiv::prefix ensemble, exported from ::kiv.
extern "C" Kiv_Command KivInitPrefixCmd(Kiv_Interp *interp) {
    Kiv_Command token = KivMakeEnsemble(interp, "::kiv::prefix", prefixImplMap);
    Kiv_Namespace *kivNs = Kiv_FindNamespace(interp, "::kiv", nullptr, 0);
    // If the namespace is not found, only the export is left out; the ensemble's token is returned
    // either way.
    if (kivNs != nullptr) {
        Kiv_Export(interp, kivNs, "prefix", 0);
    }
    return token;
}
