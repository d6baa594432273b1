/*
 * kivCompCmdsStr.cc --
 *
 *	Compile operations of the string subcommands that have inline forms:
 *	compare, equal, first, last, index, length, match, map and range.
 *	Each emits the string instruction whose engine code shares the
 *	subcommand's algorithm, and declines (or falls back to a plain
 *	invocation) whenever options or extra words are present.
 */

#include "kivCompCmds.h"
#include "kivStringInt.h"

#include <cstring>

namespace {

// "string sub a b": both words pushed, then the instruction.
int CompileTwoWords(Kiv_Interp *interp, Kiv_Parse *parsePtr, int op, CompileEnv *envPtr) {
    if (parsePtr->wordCount != 3) {
        return KIV_ERROR;
    }
    // Words from index 1 on are pushed in source order, so the second operand ends up on top of
    // the stack. Any extra word changes the count checked above, and the command is declined
    // before anything is emitted.
    KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
    KivEmitOpcode(op, envPtr);
    return KIV_OK;
}

// The literal text of a word known at compile time, in a fresh value held
// by the caller, or null.
Kiv_Obj *KnownWord(Kiv_Token *tokenPtr) {
    Kiv_Obj *valuePtr = Kiv_NewObj();
    Kiv_IncrRefCount(valuePtr);
    // The reference taken above keeps the value alive while it is filled and read. It is given up
    // here on failure, so a null return leaves the caller nothing to release, while a non-null one
    // needs exactly one Kiv_DecrRefCount.
    if (!KivWordKnownAtCompileTime(tokenPtr, valuePtr)) {
        Kiv_DecrRefCount(valuePtr);
        return nullptr;
    }
    return valuePtr;
}

}  // namespace

// Options are declined by the word count alone: "compare -nocase a b" has four words, not three.
extern "C" int KivCompileStringCmpCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileTwoWords(interp, parsePtr, INST_STRCMP, envPtr);
}

extern "C" int KivCompileStringEqualCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileTwoWords(interp, parsePtr, INST_STREQ, envPtr);
}

// A start index makes a fourth word, so "first a b 2" is declined and just the two-operand search
// is inlined.
extern "C" int KivCompileStringFirstCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileTwoWords(interp, parsePtr, INST_STRFIND, envPtr);
}

extern "C" int KivCompileStringLastCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileTwoWords(interp, parsePtr, INST_STRRFIND, envPtr);
}

extern "C" int KivCompileStringIndexCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    return CompileTwoWords(interp, parsePtr, INST_STRINDEX, envPtr);
}

extern "C" int KivCompileStringLenCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 2) {
        return KIV_ERROR;
    }
    Kiv_Token *wordPtr = KivTokenAfter(parsePtr->tokens);
    Kiv_Obj *known = KnownWord(wordPtr);
    if (known != nullptr) {
        // The length is taken before the value is released. A known word such as abc costs no
        // run-time work: the literal 3 is pushed and no INST_STRLEN is emitted.
        KivDecimal count(Kiv_GetCharLength(known));
        Kiv_DecrRefCount(known);
        KivPushLiteralBytes(envPtr, count.c_str(), count.length);
        return KIV_OK;
    }
    KivCompileWord(interp, wordPtr, envPtr);
    KivEmitOpcode(INST_STRLEN, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileStringMatchCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    int numWords = parsePtr->wordCount;
    if (numWords != 3 && numWords != 4) {
        return KIV_ERROR;
    }
    Kiv_Token *wordPtr = KivTokenAfter(parsePtr->tokens);
    int nocase = 0;
    if (numWords == 4) {
        const char *option = "-nocase";
        // Abbreviations of two characters or more are accepted: "-n" passes, "-" is too short and
        // "-nocases" is longer than the option. Anything else goes to the plain invocation, which
        // deals with the bad option itself.
        if (wordPtr->kind != KIV_TOKEN_SIMPLE_WORD || wordPtr[1].size < 2
                || wordPtr[1].size > static_cast<int>(std::strlen(option))
                || std::strncmp(wordPtr[1].start, option, static_cast<size_t>(wordPtr[1].size)) != 0) {
            return KivCompileBasic3ArgCmd(interp, parsePtr, cmdPtr, envPtr);
        }
        nocase = 1;
        wordPtr = KivTokenAfter(wordPtr);
    }
    bool exact = false;
    // A known pattern without special characters matches nothing but itself, so a plain equality
    // test can replace the matcher. With -nocase that would be wrong, so the check is skipped.
    if (!nocase) {
        Kiv_Obj *known = KnownWord(wordPtr);
        if (known != nullptr) {
            int length;
            const char *text = Kiv_GetStringFromObj(known, &length);
            exact = true;
            for (int i = 0; i < length; i++) {
                if (std::strchr("*[?\\", text[i]) != nullptr) {
                    exact = false;
                    break;
                }
            }
            Kiv_DecrRefCount(known);
        }
    }
    KivCompileWord(interp, wordPtr, envPtr);
    KivCompileWord(interp, KivTokenAfter(wordPtr), envPtr);
    if (exact) {
        KivEmitOpcode(INST_STREQ, envPtr);
    } else {
        KivEmitInstInt1(INST_STRMATCH, nocase, envPtr);
    }
    return KIV_OK;
}

extern "C" int KivCompileStringMapCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 3) {
        return KIV_ERROR;
    }
    Kiv_Token *mapPtr = KivTokenAfter(parsePtr->tokens);
    Kiv_Obj *known = KnownWord(mapPtr);
    int count = 0;
    Kiv_Obj **pairs = nullptr;
    // The list call is reached with a known map only, and the null interpreter keeps a malformed
    // one from leaving a message. A map {a b} has count 2 and is inlined; {a b c d} has count 4
    // and is invoked.
    if (known == nullptr || Kiv_ListObjGetElements(nullptr, known, &count, &pairs) != KIV_OK
            || count != 2) {
        if (known != nullptr) {
            Kiv_DecrRefCount(known);
        }
        return KivCompileBasic2ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    int keyLength, valueLength;
    const char *key = Kiv_GetStringFromObj(pairs[0], &keyLength);
    const char *value = Kiv_GetStringFromObj(pairs[1], &valueLength);
    // An empty key replaces nothing, so the string itself is the result. Its word is still
    // compiled below, which keeps its substitutions and their side effects.
    if (keyLength > 0) {
        KivPushLiteralBytes(envPtr, key, keyLength);
        KivPushLiteralBytes(envPtr, value, valueLength);
    }
    KivCompileWord(interp, KivTokenAfter(mapPtr), envPtr);
    if (keyLength > 0) {
        KivEmitOpcode(INST_STRMAP, envPtr);
    }
    // key and value point into the elements of this list, so it is released after their last use.
    Kiv_DecrRefCount(known);
    return KIV_OK;
}

extern "C" int KivCompileStringRangeCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 4) {
        return KIV_ERROR;
    }
    Kiv_Token *stringPtr = KivTokenAfter(parsePtr->tokens);
    Kiv_Token *firstPtr = KivTokenAfter(stringPtr);
    int first, last;
    // With "1 end-1" the operands are 1 and -3, since end is -2 and end-k is -2-k. If either index
    // is not immediate, all three words are pushed and the general instruction is used.
    if (KivImmediateIndex(firstPtr, &first) && KivImmediateIndex(KivTokenAfter(firstPtr), &last)) {
        KivCompileWord(interp, stringPtr, envPtr);
        KivEmitInst2(INST_STRRANGE_IMM, first, 4, last, 4, envPtr);
        return KIV_OK;
    }
    KivCompileWordsFrom(interp, parsePtr, 1, envPtr);
    KivEmitOpcode(INST_STRRANGE, envPtr);
    return KIV_OK;
}
