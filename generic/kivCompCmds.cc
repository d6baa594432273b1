/*
 * kivCompCmds.cc --
 *
 *	Compile operations of the variable commands (set, incr, append,
 *	lappend, unset, global, variable, upvar and the array subcommands),
 *	of return and tailcall, of the namespace subcommands, the compiler of
 *	built-in ensemble calls, the argument-count family that compiles a
 *	subcommand as a plain invocation of its implementation, and the
 *	emission helpers shared by all command compilers.
 *
 *	Every compiled form behaves as the command invoked at run time would:
 *	where an inline sequence could give another outcome (a message, an
 *	error code, the order of side effects), the operation declines and
 *	the command is invoked instead.
 */

#include "kivCompCmds.h"
#include "kivEvalInt.h"

#include <cstdio>
#include <cstring>

// ------------------------------------------------------------------------
// Shared helpers
// ------------------------------------------------------------------------

extern "C" void KivPushLiteralBytes(CompileEnv *envPtr, const char *bytes, int length) {
    KivEmitPush(KivRegisterLiteral(envPtr, const_cast<char *>(bytes), length, 0), envPtr);
}

extern "C" void KivCompileWord(Kiv_Interp *interp, Kiv_Token *wordPtr, CompileEnv *envPtr) {
    if (wordPtr->kind == KIV_TOKEN_SIMPLE_WORD) {
        KivPushLiteralBytes(envPtr, wordPtr[1].start, wordPtr[1].size);
    } else {
        KivCompileTokens(interp, wordPtr + 1, wordPtr->componentCount, envPtr);
    }
}

extern "C" int KivCanonicalDigits(const char *text, int length, int maxDigits, int *valuePtr) {
    if (length < 1 || length > maxDigits || (length > 1 && text[0] == '0')) {
        return 0;
    }
    int value = 0;
    for (int i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        value = value * 10 + (text[i] - '0');
    }
    *valuePtr = value;
    return 1;
}

extern "C" void KivCompileWordsFrom(Kiv_Interp *interp, Kiv_Parse *parsePtr, int first,
        CompileEnv *envPtr) {
    Kiv_Token *tokenPtr = KivWordToken(parsePtr, first);
    for (int i = first; i < parsePtr->wordCount; i++, tokenPtr = KivTokenAfter(tokenPtr)) {
        KivCompileWord(interp, tokenPtr, envPtr);
    }
}

extern "C" void KivEmitInst2(int op, int a, int aBytes, int b, int bBytes, CompileEnv *envPtr) {
    KivEmitOpcodeWithOperand(op, a, envPtr);
    if (aBytes == 1) {
        KivEmitByte(a, envPtr);
    } else {
        KivEmitInt4(a, envPtr);
    }
    if (bBytes == 1) {
        KivEmitByte(b, envPtr);
    } else {
        KivEmitInt4(b, envPtr);
    }
}

extern "C" int KivLocalScalarWord(Kiv_Token *wordPtr, CompileEnv *envPtr, int *slotPtr) {
    *slotPtr = -1;
    if (wordPtr->kind != KIV_TOKEN_SIMPLE_WORD
            || !KivIsLocalScalar(wordPtr[1].start, wordPtr[1].size)) {
        return 0;
    }
    *slotPtr = KivFindCompiledLocal(wordPtr[1].start, wordPtr[1].size, 1, envPtr);
    return 1;
}

extern "C" void KivEmitVarInst(const int scalarOps[3], const int arrayOps[3], int slot,
        int isScalar, CompileEnv *envPtr) {
    const int *ops = isScalar ? scalarOps : arrayOps;
    if (slot >= 0) {
        KivEmitLocalInst(ops[0], ops[1], slot, envPtr);
    } else {
        KivEmitOpcode(ops[2], envPtr);
    }
}

extern "C" void KivEmitRaiseError(CompileEnv *envPtr, const char *message, int length,
        const char *errorCode) {
    KivPushLiteralBytes(envPtr, message, length);
    // The code and level lead the options, so that the return options of
    // the raise list their keys in the order a failing command's have.
    Kiv_Obj *words[6] = {Kiv_NewStringObj("-code", -1), Kiv_NewIntObj(KIV_ERROR),
            Kiv_NewStringObj("-level", -1), Kiv_NewIntObj(0),
            Kiv_NewStringObj("-errorcode", -1), Kiv_NewStringObj(errorCode, -1)};
    Kiv_Obj *optionsPtr = Kiv_NewListObj(6, words);
    Kiv_IncrRefCount(optionsPtr);
    int optionsLength;
    const char *options = Kiv_GetStringFromObj(optionsPtr, &optionsLength);
    KivPushLiteralBytes(envPtr, options, optionsLength);
    Kiv_DecrRefCount(optionsPtr);
    KivEmitInst2(INST_RETURN_IMM, KIV_ERROR, 4, 0, 4, envPtr);
}

namespace {

bool HasNamespaceSeparator(const char *name, int length) {
    for (int i = 0; i + 1 < length; i++) {
        if (name[i] == ':' && name[i + 1] == ':') {
            return true;
        }
    }
    return false;
}

// A name of the form a(b): looked up at run time as an array element, so
// it never gets a compiled-local slot of its own.
bool LooksLikeElement(const char *name, int length) {
    return length > 0 && name[length - 1] == ')'
            && std::memchr(name, '(', static_cast<size_t>(length)) != nullptr;
}

}  // namespace

extern "C" void KivPushVarName(Kiv_Interp *interp, Kiv_Token *varTokenPtr, CompileEnv *envPtr,
        int flags, int *localIndexPtr, int *isScalarPtr) {
    const char *name = nullptr;
    int nameLength = 0;
    bool literalName = false;
    bool hasElement = false;
    const char *elementText = nullptr;  // literal element text
    int elementLength = 0;
    Kiv_Token *elementTokens = nullptr; // element made of tokens (heap copy)
    int elementTokenCount = 0;

    if (varTokenPtr->kind == KIV_TOKEN_SIMPLE_WORD) {
        literalName = true;
        name = varTokenPtr[1].start;
        nameLength = varTokenPtr[1].size;
        if (varTokenPtr->start[0] != '{' && LooksLikeElement(name, nameLength)) {
            const char *open = static_cast<const char *>(
                    std::memchr(name, '(', static_cast<size_t>(nameLength)));
            hasElement = true;
            elementText = open + 1;
            elementLength = static_cast<int>(name + nameLength - 1 - elementText);
            nameLength = static_cast<int>(open - name);
        }
    } else if (varTokenPtr->kind == KIV_TOKEN_WORD && varTokenPtr->componentCount > 1) {
        // name(...) with substitutions inside the parentheses: the first
        // token is text holding "(", the last top-level token text ending
        // in ")".
        Kiv_Token *firstPtr = varTokenPtr + 1;
        Kiv_Token *endPtr = firstPtr + varTokenPtr->componentCount;
        Kiv_Token *lastPtr = firstPtr;
        for (Kiv_Token *p = firstPtr; p < endPtr; p = KivTokenAfter(p)) {
            lastPtr = p;
        }
        const char *open = (firstPtr->kind == KIV_TOKEN_TEXT)
                ? static_cast<const char *>(std::memchr(firstPtr->start, '(',
                        static_cast<size_t>(firstPtr->size)))
                : nullptr;
        if (open != nullptr && lastPtr != firstPtr && lastPtr->kind == KIV_TOKEN_TEXT
                && lastPtr->size > 0 && lastPtr->start[lastPtr->size - 1] == ')') {
            literalName = true;
            hasElement = true;
            name = firstPtr->start;
            nameLength = static_cast<int>(open - name);
            int count = varTokenPtr->componentCount;
            elementTokens = static_cast<Kiv_Token *>(
                    Kiv_Alloc(static_cast<unsigned int>(count) * sizeof(Kiv_Token)));
            std::memcpy(elementTokens, firstPtr, static_cast<size_t>(count) * sizeof(Kiv_Token));
            Kiv_Token *headPtr = elementTokens;
            headPtr->start = open + 1;
            headPtr->size = static_cast<int>(firstPtr->start + firstPtr->size - headPtr->start);
            elementTokens[lastPtr - firstPtr].size--;
            elementTokenCount = count;
            // Text pieces left empty by the split carry nothing.
            if (elementTokens[count - 1].size == 0) {
                elementTokenCount--;
            }
            if (headPtr->size == 0) {
                std::memmove(elementTokens, elementTokens + 1,
                        static_cast<size_t>(elementTokenCount - 1) * sizeof(Kiv_Token));
                elementTokenCount--;
            }
        }
    }

    int localIndex = -1;
    if (literalName) {
        if (!HasNamespaceSeparator(name, nameLength)
                && (hasElement || !LooksLikeElement(name, nameLength))) {
            localIndex = KivFindCompiledLocal(name, nameLength, 1, envPtr);
            if ((flags & KIV_NO_LARGE_INDEX) && localIndex > 255) {
                localIndex = -1;
            }
        }
        if (localIndex < 0) {
            KivPushLiteralBytes(envPtr, name, nameLength);
        }
        if (hasElement && !(flags & KIV_NO_ELEMENT)) {
            if (elementTokens != nullptr && elementTokenCount > 0) {
                KivCompileTokens(interp, elementTokens, elementTokenCount, envPtr);
            } else if (elementTokens != nullptr) {
                KivPushLiteralBytes(envPtr, "", 0);
            } else {
                KivPushLiteralBytes(envPtr, elementText, elementLength);
            }
        }
    } else {
        KivCompileTokens(interp, varTokenPtr + 1, varTokenPtr->componentCount, envPtr);
    }
    if (elementTokens != nullptr) {
        Kiv_Free(elementTokens);
    }
    *localIndexPtr = localIndex;
    *isScalarPtr = !hasElement;
}

// ------------------------------------------------------------------------
// The direct-invocation family
// ------------------------------------------------------------------------

namespace {

// Compiles the call as an invocation of the command's implementation under
// its fully qualified name (the words after the subcommand follow).
int CompileBasicInvocation(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    Kiv_Obj *nameObj = Kiv_NewObj();
    Kiv_IncrRefCount(nameObj);
    Kiv_GetCommandFullName(interp, reinterpret_cast<Kiv_Command>(cmdPtr), nameObj);
    KivCompileInvocation(interp, parsePtr->tokens, nameObj, parsePtr->wordCount, envPtr);
    Kiv_DecrRefCount(nameObj);
    return KIV_OK;
}

int CompileBasicArgs(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr, int minArgs, int maxArgs) {
    const int numArgs = parsePtr->wordCount - 1;
    if (numArgs < minArgs || (maxArgs >= 0 && numArgs > maxArgs)) {
        return KIV_ERROR;
    }
    return CompileBasicInvocation(interp, parsePtr, cmdPtr, envPtr);
}

}  // namespace

#define KIV_BASIC_ARG_CMD(name, minArgs, maxArgs)                                       \
    extern "C" int name(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,       \
            CompileEnv *envPtr) {                                                       \
        return CompileBasicArgs(interp, parsePtr, cmdPtr, envPtr, minArgs, maxArgs);    \
    }
KIV_BASIC_ARG_CMD(KivCompileBasic0ArgCmd, 0, 0)
KIV_BASIC_ARG_CMD(KivCompileBasic1ArgCmd, 1, 1)
KIV_BASIC_ARG_CMD(KivCompileBasic2ArgCmd, 2, 2)
KIV_BASIC_ARG_CMD(KivCompileBasic3ArgCmd, 3, 3)
KIV_BASIC_ARG_CMD(KivCompileBasic0Or1ArgCmd, 0, 1)
KIV_BASIC_ARG_CMD(KivCompileBasic1Or2ArgCmd, 1, 2)
KIV_BASIC_ARG_CMD(KivCompileBasic2Or3ArgCmd, 2, 3)
KIV_BASIC_ARG_CMD(KivCompileBasic0To2ArgCmd, 0, 2)
KIV_BASIC_ARG_CMD(KivCompileBasic1To3ArgCmd, 1, 3)
KIV_BASIC_ARG_CMD(KivCompileBasicMin0ArgCmd, 0, -1)
KIV_BASIC_ARG_CMD(KivCompileBasicMin1ArgCmd, 1, -1)
KIV_BASIC_ARG_CMD(KivCompileBasicMin2ArgCmd, 2, -1)
#undef KIV_BASIC_ARG_CMD

// ------------------------------------------------------------------------
// Calls of built-in ensembles
// ------------------------------------------------------------------------

namespace {

// Deepest chain of nested ensembles resolved at compile time.
constexpr int kMaxEnsembleDepth = 250;


// The subcommand name the literal word selects in the ensemble (exact, or
// a unique prefix when prefixes are allowed), or null.
Kiv_Obj *ResolveSubcommand(Kiv_Interp *interp, Kiv_Command ensemble, const char *word,
        int wordLength, Kiv_Obj **targetPtr) {
    Kiv_Obj *mapDict = nullptr;
    Kiv_Obj *paramList = nullptr;
    Kiv_Obj *subcmdList = nullptr;
    int flags = 0;
    if (Kiv_GetEnsembleMappingDict(nullptr, ensemble, &mapDict) != KIV_OK || mapDict == nullptr
            || Kiv_GetEnsembleParameterList(nullptr, ensemble, &paramList) != KIV_OK
            || Kiv_GetEnsembleSubcommandList(nullptr, ensemble, &subcmdList) != KIV_OK
            || Kiv_GetEnsembleFlags(nullptr, ensemble, &flags) != KIV_OK) {
        return nullptr;
    }
    int numParams = 0;
    if (paramList != nullptr
            && (Kiv_ListObjLength(nullptr, paramList, &numParams) != KIV_OK || numParams > 0)) {
        return nullptr;
    }
    // The candidate names: the explicit list, else the map's keys.
    Kiv_Obj *namesPtr = subcmdList;
    if (namesPtr == nullptr) {
        namesPtr = Kiv_NewListObj(0, nullptr);
        Kiv_DictSearch search;
        Kiv_Obj *keyPtr, *valuePtr;
        int done;
        if (Kiv_DictObjFirst(nullptr, mapDict, &search, &keyPtr, &valuePtr, &done) != KIV_OK) {
            Kiv_DecrRefCount(namesPtr);
            return nullptr;
        }
        for (; !done; Kiv_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
            Kiv_ListObjAppendElement(nullptr, namesPtr, keyPtr);
        }
    }
    Kiv_IncrRefCount(namesPtr);
    int numNames;
    Kiv_Obj **names;
    Kiv_Obj *found = nullptr;
    if (Kiv_ListObjGetElements(nullptr, namesPtr, &numNames, &names) == KIV_OK) {
        int matches = 0;
        Kiv_Obj *prefixMatch = nullptr;
        for (int i = 0; i < numNames; i++) {
            int length;
            const char *candidate = Kiv_GetStringFromObj(names[i], &length);
            if (length == wordLength && std::memcmp(candidate, word, wordLength) == 0) {
                found = names[i];
                break;
            }
            if ((flags & KIV_ENSEMBLE_PREFIX) && wordLength > 0 && length > wordLength
                    && std::memcmp(candidate, word, wordLength) == 0) {
                // The same name listed twice is one match.
                if (prefixMatch == nullptr
                        || std::strcmp(Kiv_GetString(prefixMatch), candidate) != 0) {
                    matches++;
                }
                prefixMatch = names[i];
            }
        }
        if (found == nullptr && matches == 1) {
            found = prefixMatch;
        }
    }
    if (found != nullptr) {
        Kiv_Obj *targetList = nullptr;
        if (Kiv_DictObjGet(nullptr, mapDict, found, &targetList) != KIV_OK
                || targetList == nullptr) {
            found = nullptr;
        } else {
            *targetPtr = targetList;
            Kiv_IncrRefCount(found);
        }
    }
    Kiv_DecrRefCount(namesPtr);
    KIV_UNUSED(interp);
    return found;
}

// Compiles the call as a replacing invocation of the target: word 0, the
// full subcommand names in place of the words that named them, the rest
// of the words, then the target's qualified name.
void CompileToInvokedCommand(Kiv_Interp *interp, Kiv_Parse *parsePtr, Kiv_Obj *replacements,
        Command *targetPtr, CompileEnv *envPtr) {
    int numReplaced;
    Kiv_Obj **replaced;
    Kiv_ListObjGetElements(nullptr, replacements, &numReplaced, &replaced);
    Kiv_Token *tokenPtr = parsePtr->tokens;
    for (int i = 0; i < parsePtr->wordCount; i++, tokenPtr = KivTokenAfter(tokenPtr)) {
        if (i > 0 && i <= numReplaced) {
            int length;
            const char *bytes = Kiv_GetStringFromObj(replaced[i - 1], &length);
            KivPushLiteralBytes(envPtr, bytes, length);
        } else {
            KivCompileWord(interp, tokenPtr, envPtr);
        }
    }
    Kiv_Obj *nameObj = Kiv_NewObj();
    Kiv_IncrRefCount(nameObj);
    Kiv_GetCommandFullName(interp, reinterpret_cast<Kiv_Command>(targetPtr), nameObj);
    int length;
    char *bytes = Kiv_GetStringFromObj(nameObj, &length);
    int literal = KivRegisterLiteral(envPtr, bytes, length, LITERAL_CMD_NAME);
    KivSetCmdNameObj(interp, KivFetchLiteral(envPtr, literal), targetPtr);
    Kiv_DecrRefCount(nameObj);
    KivEmitPush(literal, envPtr);
    // The instruction consumes the words and the prefix and pushes the
    // result: one word more than its counted effect says.
    KivEmitInst2(INST_INVOKE_REPLACE, parsePtr->wordCount, 4, numReplaced + 1, 1, envPtr);
    KivAdjustStackDepth(-1, envPtr);
}

}  // namespace

extern "C" int KivCompileEnsemble(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    Interp *iPtr = KivInterp(interp);
    if (parsePtr->wordCount < 2 || (iPtr->interpFlags & KIV_INTERP_SAFE)) {
        return KIV_ERROR;
    }
    Kiv_Obj *replacements = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(replacements);
    Kiv_Command ensemble = reinterpret_cast<Kiv_Command>(cmdPtr);
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    int depth = 0;
    int result = KIV_ERROR;
    while (true) {
        if (tokenPtr->kind != KIV_TOKEN_SIMPLE_WORD || depth >= kMaxEnsembleDepth) {
            break;  // the ensemble itself is invoked with the words as written
        }
        Kiv_Obj *targetList = nullptr;
        Kiv_Obj *subcmdName = ResolveSubcommand(interp, ensemble, tokenPtr[1].start,
                tokenPtr[1].size, &targetList);
        if (subcmdName == nullptr) {
            break;
        }
        Kiv_ListObjAppendElement(nullptr, replacements, subcmdName);
        Kiv_DecrRefCount(subcmdName);
        depth++;
        int targetc;
        Kiv_Obj **targetv;
        if (Kiv_ListObjGetElements(nullptr, targetList, &targetc, &targetv) != KIV_OK
                || targetc != 1) {
            break;
        }
        auto *targetPtr = reinterpret_cast<Command *>(
                Kiv_FindCommand(interp, Kiv_GetString(targetv[0]), nullptr, KIV_GLOBAL_ONLY));
        if (targetPtr == nullptr || (targetPtr->flags & CMD_HAS_EXEC_TRACES)
                || (targetPtr->ns->nsFlags & NS_SUPPRESS_COMPILATION)
                || (iPtr->interpFlags & KIV_INTERP_DONT_COMPILE_CMDS_INLINE)) {
            break;
        }
        if (targetPtr->compileProc == KivCompileEnsemble) {
            // A nested ensemble: its subcommand is the next word.
            if (depth + 1 >= parsePtr->wordCount) {
                break;
            }
            ensemble = reinterpret_cast<Kiv_Command>(targetPtr);
            tokenPtr = KivTokenAfter(tokenPtr);
            continue;
        }
        if (targetPtr->compileProc != nullptr
                && KivAttemptCompileProc(interp, parsePtr, depth + 1, targetPtr, envPtr)
                        == KIV_OK) {
            result = KIV_OK;
            break;
        }
        CompileToInvokedCommand(interp, parsePtr, replacements, targetPtr, envPtr);
        result = KIV_OK;
        break;
    }
    Kiv_DecrRefCount(replacements);
    return result;
}

// ------------------------------------------------------------------------
// Variable commands
// ------------------------------------------------------------------------

namespace {

constexpr int kAppendScalarOps[3] = {INST_APPEND_SCALAR_1, INST_APPEND_SCALAR_4,
        INST_APPEND_STK};
constexpr int kAppendArrayOps[3] = {INST_APPEND_ARRAY_1, INST_APPEND_ARRAY_4,
        INST_APPEND_ARRAY_STK};
constexpr int kLappendScalarOps[3] = {INST_LAPPEND_SCALAR_1, INST_LAPPEND_SCALAR_4,
        INST_LAPPEND_STK};
constexpr int kLappendArrayOps[3] = {INST_LAPPEND_ARRAY_1, INST_LAPPEND_ARRAY_4,
        INST_LAPPEND_ARRAY_STK};

// The slot of the local that global or variable links for the name word:
// the part after the last "::".  -1 when the word is not known now or
// names an element.
int IndexTailVarIfKnown(Kiv_Token *wordPtr, CompileEnv *envPtr) {
    Kiv_Obj *namePtr = Kiv_NewObj();
    Kiv_IncrRefCount(namePtr);
    int slot = -1;
    if (KivWordKnownAtCompileTime(wordPtr, namePtr)) {
        int length;
        const char *name = Kiv_GetStringFromObj(namePtr, &length);
        if (length == 0 || name[length - 1] != ')') {
            const char *tail = name + length;
            while (tail > name && !(tail[0] == ':' && tail[-1] == ':')) {
                tail--;
            }
            if (*tail == ':' && tail > name) {
                tail++;
            }
            // An empty tail would ask for a temporary: left to the command.
            if (tail < name + length) {
                slot = KivFindCompiledLocal(tail, static_cast<int>(name + length - tail), 1,
                        envPtr);
            }
        }
    }
    Kiv_DecrRefCount(namePtr);
    return slot;
}

// Whether the text reads as a level of upvar: "#n" or n, n a decimal
// number of at most 9 digits.
bool IsLevelText(const char *text, int length) {
    int start = (length > 0 && text[0] == '#') ? 1 : 0;
    if (length - start < 1 || length - start > 9) {
        return false;
    }
    for (int i = start; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// The increment of a literal word written as a plain decimal number of at
// most three digits with an optional sign (no leading zeros), when it lies
// in [minValue, maxValue].  Other spellings are left to the run time, which
// reads them exactly as the command does.
bool LiteralInt(Kiv_Token *wordPtr, int minValue, int maxValue, int *valuePtr) {
    if (wordPtr->kind != KIV_TOKEN_SIMPLE_WORD) {
        return false;
    }
    const char *text = wordPtr[1].start;
    int length = wordPtr[1].size;
    int sign = 1;
    if (length > 0 && (text[0] == '-' || text[0] == '+')) {
        sign = (text[0] == '-') ? -1 : 1;
        text++;
        length--;
    }
    int value;
    if (!KivCanonicalDigits(text, length, 3, &value)) {
        return false;
    }
    value *= sign;
    if (value < minValue || value > maxValue) {
        return false;
    }
    *valuePtr = value;
    return true;
}

}  // namespace

extern "C" int KivCompileSetCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (numWords != 2 && numWords != 3) {
        return KIV_ERROR;
    }
    Kiv_Token *varTokenPtr = KivWordToken(parsePtr, 1);
    int slot, isScalar;
    KivPushVarName(interp, varTokenPtr, envPtr, 0, &slot, &isScalar);
    if (numWords == 3) {
        KivCompileWord(interp, KivTokenAfter(varTokenPtr), envPtr);
        KivEmitVarInst(kivStoreScalarOps, kivStoreArrayOps, slot, isScalar, envPtr);
    } else {
        KivEmitVarInst(kivLoadScalarOps, kivLoadArrayOps, slot, isScalar, envPtr);
    }
    return KIV_OK;
}

extern "C" int KivCompileIncrCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (numWords != 2 && numWords != 3) {
        return KIV_ERROR;
    }
    Kiv_Token *varTokenPtr = KivWordToken(parsePtr, 1);
    int slot, isScalar;
    KivPushVarName(interp, varTokenPtr, envPtr, KIV_NO_LARGE_INDEX, &slot, &isScalar);
    int amount = 1;
    bool immediate = true;
    if (numWords == 3) {
        Kiv_Token *incrTokenPtr = KivTokenAfter(varTokenPtr);
        immediate = LiteralInt(incrTokenPtr, -127, 127, &amount);
        if (!immediate) {
            KivCompileWord(interp, incrTokenPtr, envPtr);
        }
    }
    if (immediate) {
        if (slot >= 0) {
            KivEmitInst2(isScalar ? INST_INCR_SCALAR1_IMM : INST_INCR_ARRAY1_IMM, slot, 1,
                    amount, 1, envPtr);
        } else {
            KivEmitInstInt1(isScalar ? INST_INCR_STK_IMM : INST_INCR_ARRAY_STK_IMM, amount, envPtr);
        }
    } else if (slot >= 0) {
        KivEmitInstInt1(isScalar ? INST_INCR_SCALAR_1 : INST_INCR_ARRAY_1, slot, envPtr);
    } else {
        KivEmitOpcode(isScalar ? INST_INCR_STK : INST_INCR_ARRAY_STK, envPtr);
    }
    return KIV_OK;
}

namespace {

// Appends the values of words first..wordCount-1 one after the other to
// the local scalar in slot, as the command does with one store each (so
// traces see every step).  Used by append and lappend with several values.
void AppendEachToLocal(Kiv_Interp *interp, Kiv_Parse *parsePtr, int first, int slot, int op1,
        int op4, CompileEnv *envPtr) {
    const int numValues = parsePtr->wordCount - first;
    KivCompileWordsFrom(interp, parsePtr, first, envPtr);
    KivEmitInstInt4(INST_REVERSE, numValues, envPtr);
    for (int i = 0; i < numValues; i++) {
        if (i > 0) {
            KivEmitOpcode(INST_POP, envPtr);
        }
        KivEmitLocalInst(op1, op4, slot, envPtr);
    }
}

}  // namespace

namespace {

// append and lappend with at least one value.  One value: the store-like
// instruction on any variable form.  Several: one instruction per value
// on a local scalar, as the command does, so that write traces fire once
// per value and no read trace fires; other variables decline.
int CompileAppending(Kiv_Interp *interp, Kiv_Parse *parsePtr, CompileEnv *envPtr,
        const int scalarOps[3], const int arrayOps[3]) {
    Kiv_Token *varTokenPtr = KivWordToken(parsePtr, 1);
    int slot, isScalar;
    if (parsePtr->wordCount == 3) {
        KivPushVarName(interp, varTokenPtr, envPtr, 0, &slot, &isScalar);
        KivCompileWord(interp, KivTokenAfter(varTokenPtr), envPtr);
        KivEmitVarInst(scalarOps, arrayOps, slot, isScalar, envPtr);
        return KIV_OK;
    }
    KivPushVarName(interp, varTokenPtr, envPtr, KIV_NO_ELEMENT, &slot, &isScalar);
    if (!isScalar || slot < 0) {
        return KIV_ERROR;
    }
    AppendEachToLocal(interp, parsePtr, 2, slot, scalarOps[0], scalarOps[1], envPtr);
    return KIV_OK;
}

}  // namespace

extern "C" int KivCompileAppendCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount < 2) {
        return KIV_ERROR;
    }
    if (parsePtr->wordCount == 2) {
        return KivCompileSetCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    return CompileAppending(interp, parsePtr, envPtr, kAppendScalarOps, kAppendArrayOps);
}

extern "C" int KivCompileLappendCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (envPtr->procPtr == nullptr || parsePtr->wordCount < 3) {
        return KIV_ERROR;
    }
    return CompileAppending(interp, parsePtr, envPtr, kLappendScalarOps, kLappendArrayOps);
}

extern "C" int KivCompileUnsetCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    for (int i = 1; i < numWords; i++, tokenPtr = KivTokenAfter(tokenPtr)) {
        if (!KivWordKnownAtCompileTime(tokenPtr, nullptr)) {
            return KIV_ERROR;
        }
    }
    // Options as the command takes them: "-nocomplain", optionally
    // followed by "--", or "--" alone.
    int first = 1;
    int complain = 1;
    for (int pass = 0; pass < 2 && first < numWords; pass++) {
        Kiv_Obj *wordPtr = Kiv_NewObj();
        Kiv_IncrRefCount(wordPtr);
        KivWordKnownAtCompileTime(KivWordToken(parsePtr, first), wordPtr);
        const char *word = Kiv_GetString(wordPtr);
        bool consumed = false;
        if (pass == 0 && std::strcmp(word, "-nocomplain") == 0) {
            complain = 0;
            consumed = true;
        } else if (std::strcmp(word, "--") == 0) {
            consumed = true;
            pass = 2;
        }
        Kiv_DecrRefCount(wordPtr);
        if (!consumed) {
            break;
        }
        first++;
    }
    tokenPtr = KivWordToken(parsePtr, first);
    for (int i = first; i < numWords; i++, tokenPtr = KivTokenAfter(tokenPtr)) {
        int slot, isScalar;
        KivPushVarName(interp, tokenPtr, envPtr, 0, &slot, &isScalar);
        if (slot >= 0) {
            KivEmitInst2(isScalar ? INST_UNSET_SCALAR : INST_UNSET_ARRAY, complain, 1, slot, 4,
                    envPtr);
        } else {
            KivEmitInstInt1(isScalar ? INST_UNSET_STK : INST_UNSET_ARRAY_STK, complain, envPtr);
        }
    }
    KivPushLiteralBytes(envPtr, "", 0);
    return KIV_OK;
}

extern "C" int KivCompileGlobalCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (envPtr->procPtr == nullptr || numWords < 2) {
        return KIV_ERROR;
    }
    KivPushLiteralBytes(envPtr, "::", 2);
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    for (int i = 1; i < numWords; i++, tokenPtr = KivTokenAfter(tokenPtr)) {
        int slot = IndexTailVarIfKnown(tokenPtr, envPtr);
        if (slot < 0) {
            return KIV_ERROR;
        }
        KivCompileWord(interp, tokenPtr, envPtr);
        KivEmitInstInt4(INST_NSUPVAR, slot, envPtr);
    }
    KivEmitOpcode(INST_POP, envPtr);
    KivPushLiteralBytes(envPtr, "", 0);
    return KIV_OK;
}

extern "C" int KivCompileVariableCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (envPtr->procPtr == nullptr || numWords < 2) {
        return KIV_ERROR;
    }
    // The command evaluates all its words before it links anything: a
    // value is pushed before its link is made, and the values of later
    // pairs (evaluated after earlier links) must have no substitutions.
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    for (int i = 1; i < numWords; i += 2) {
        Kiv_Token *valueTokenPtr = KivTokenAfter(tokenPtr);
        int slot = IndexTailVarIfKnown(tokenPtr, envPtr);
        if (slot < 0 || (i > 1 && i + 1 < numWords
                && !KivWordKnownAtCompileTime(valueTokenPtr, nullptr))) {
            return KIV_ERROR;
        }
        KivCompileWord(interp, tokenPtr, envPtr);
        if (i + 1 < numWords) {
            KivCompileWord(interp, valueTokenPtr, envPtr);
            KivEmitInstInt4(INST_REVERSE, 2, envPtr);
            KivEmitInstInt4(INST_VARIABLE, slot, envPtr);
            KivEmitLocalInst(INST_STORE_SCALAR_1, INST_STORE_SCALAR_4, slot, envPtr);
            KivEmitOpcode(INST_POP, envPtr);
            tokenPtr = KivTokenAfter(valueTokenPtr);
        } else {
            KivEmitInstInt4(INST_VARIABLE, slot, envPtr);
        }
    }
    KivPushLiteralBytes(envPtr, "", 0);
    return KIV_OK;
}

namespace {

// Links the local of each (other, local) word pair from word first on to
// the other variable: the level or namespace is on the stack and stays
// there until the end.  False when a local word has no plain slot, or when
// an other-name word after the first pair has substitutions (the command
// evaluates every word before it links anything).
bool CompileLinkPairs(Kiv_Interp *interp, Kiv_Parse *parsePtr, int first, int linkOp,
        CompileEnv *envPtr) {
    Kiv_Token *tokenPtr = KivWordToken(parsePtr, first);
    for (int i = first; i + 1 < parsePtr->wordCount; i += 2) {
        Kiv_Token *localTokenPtr = KivTokenAfter(tokenPtr);
        if (i > first && !KivWordKnownAtCompileTime(tokenPtr, nullptr)) {
            return false;
        }
        KivCompileWord(interp, tokenPtr, envPtr);
        int slot, isScalar;
        KivPushVarName(interp, localTokenPtr, envPtr, 0, &slot, &isScalar);
        if (slot < 0 || !isScalar) {
            return false;
        }
        KivEmitInstInt4(linkOp, slot, envPtr);
        tokenPtr = KivTokenAfter(localTokenPtr);
    }
    KivEmitOpcode(INST_POP, envPtr);
    KivPushLiteralBytes(envPtr, "", 0);
    return true;
}

}  // namespace

extern "C" int KivCompileUpvarCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (envPtr->procPtr == nullptr || numWords < 3) {
        return KIV_ERROR;
    }
    Kiv_Token *firstPtr = KivTokenAfter(parsePtr->tokens);
    Kiv_Obj *levelPtr = Kiv_NewObj();
    Kiv_IncrRefCount(levelPtr);
    bool known = KivWordKnownAtCompileTime(firstPtr, levelPtr);
    int length;
    const char *level = Kiv_GetStringFromObj(levelPtr, &length);
    bool isLevel = known && IsLevelText(level, length);
    Kiv_DecrRefCount(levelPtr);
    if (!known || (numWords % 2 == 0) != isLevel) {
        return KIV_ERROR;
    }
    if (isLevel) {
        KivCompileWord(interp, firstPtr, envPtr);
    } else {
        KivPushLiteralBytes(envPtr, "1", 1);
    }
    return CompileLinkPairs(interp, parsePtr, isLevel ? 2 : 1, INST_UPVAR, envPtr)
            ? KIV_OK : KIV_ERROR;
}

extern "C" int KivCompileNamespaceUpvarCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (envPtr->procPtr == nullptr || numWords < 4 || (numWords % 2) != 0) {
        return KIV_ERROR;
    }
    KivCompileWord(interp, KivTokenAfter(parsePtr->tokens), envPtr);
    return CompileLinkPairs(interp, parsePtr, 2, INST_NSUPVAR, envPtr) ? KIV_OK : KIV_ERROR;
}

namespace {

// The one argument of array exists and array unset: the array's name (an
// element form declines).
bool PushArrayName(Kiv_Interp *interp, Kiv_Parse *parsePtr, CompileEnv *envPtr, int *slotPtr) {
    if (parsePtr->wordCount != 2) {
        return false;
    }
    int isScalar;
    KivPushVarName(interp, KivTokenAfter(parsePtr->tokens), envPtr, 0, slotPtr, &isScalar);
    return isScalar != 0;
}

}  // namespace

extern "C" int KivCompileArrayExistsCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    int slot;
    if (!PushArrayName(interp, parsePtr, envPtr, &slot)) {
        return KIV_ERROR;
    }
    if (slot >= 0) {
        KivEmitInstInt4(INST_ARRAY_EXISTS_IMM, slot, envPtr);
    } else {
        KivEmitOpcode(INST_ARRAY_EXISTS_STK, envPtr);
    }
    return KIV_OK;
}

extern "C" int KivCompileArrayUnsetCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount == 3) {
        return KivCompileBasic2ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    int slot;
    if (!PushArrayName(interp, parsePtr, envPtr, &slot)) {
        return KIV_ERROR;
    }
    if (slot >= 0) {
        // arrayExistsImm; jumpFalse1 over the unset.
        KivEmitInstInt4(INST_ARRAY_EXISTS_IMM, slot, envPtr);
        KivEmitInstInt1(INST_JUMP_FALSE_1, 8, envPtr);
        KivEmitInst2(INST_UNSET_SCALAR, 1, 1, slot, 4, envPtr);
    } else {
        // The name stays on the stack until the array is known to exist.
        KivEmitOpcode(INST_DUP, envPtr);
        KivEmitOpcode(INST_ARRAY_EXISTS_STK, envPtr);
        KivEmitInstInt1(INST_JUMP_FALSE_1, 6, envPtr);
        KivEmitInstInt1(INST_UNSET_STK, 1, envPtr);
        KivEmitInstInt1(INST_JUMP_1, 3, envPtr);
        KivAdjustStackDepth(1, envPtr);  // the name, on the path that skipped the unset
        KivEmitOpcode(INST_POP, envPtr);
    }
    KivPushLiteralBytes(envPtr, "", 0);
    return KIV_OK;
}

extern "C" int KivCompileArraySetCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *cmdPtr,
        CompileEnv *envPtr) {
    // The command itself checks the list and sets the elements in order.
    return KivCompileBasic2ArgCmd(interp, parsePtr, cmdPtr, envPtr);
}

// ------------------------------------------------------------------------
// return and tailcall
// ------------------------------------------------------------------------

namespace {

// True while code is being emitted inside a catch range that is still open.
bool InsideOpenCatch(const CompileEnv *envPtr) {
    for (int i = envPtr->exceptArrayNext - 1; i >= 0; i--) {
        const ExceptionRange &range = envPtr->exceptArrayPtr[i];
        if (range.type == CATCH_EXCEPTION_RANGE && range.numCodeBytes < 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int KivCompileReturnCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    const bool explicitResult = (numWords % 2) == 0;
    const int numOptionWords = numWords - 1 - (explicitResult ? 1 : 0);
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    Kiv_Obj *optionWords = Kiv_NewListObj(0, nullptr);
    Kiv_IncrRefCount(optionWords);
    for (int i = 0; i < numOptionWords; i++, tokenPtr = KivTokenAfter(tokenPtr)) {
        Kiv_Obj *wordPtr = Kiv_NewObj();
        if (!KivWordKnownAtCompileTime(tokenPtr, wordPtr)) {
            Kiv_DecrRefCount(wordPtr);
            Kiv_DecrRefCount(optionWords);
            return KIV_ERROR;
        }
        Kiv_ListObjAppendElement(nullptr, optionWords, wordPtr);
    }
    Kiv_Token *resultTokenPtr = explicitResult ? tokenPtr : nullptr;

    int objc;
    Kiv_Obj **objv;
    Kiv_ListObjGetElements(nullptr, optionWords, &objc, &objv);
    Kiv_InterpState state = Kiv_SaveInterpState(interp, KIV_OK);
    Kiv_Obj *returnOpts = nullptr;
    int code, level;
    if (KivMergeReturnOptions(interp, objc, objv, &returnOpts, &code, &level) != KIV_OK) {
        // Raised when the command runs, after its result word has been
        // evaluated as the invoked command's words would be, as an error
        // of this command (logged with its text).
        Kiv_Obj *messagePtr = Kiv_GetObjResult(interp);
        Kiv_IncrRefCount(messagePtr);
        Interp *iPtr = KivInterp(interp);
        Kiv_Obj *errorCodePtr = iPtr->errorCode != nullptr ? iPtr->errorCode : Kiv_NewObj();
        Kiv_IncrRefCount(errorCodePtr);
        if (resultTokenPtr != nullptr && resultTokenPtr->kind != KIV_TOKEN_SIMPLE_WORD) {
            KivCompileWord(interp, resultTokenPtr, envPtr);
            KivEmitOpcode(INST_POP, envPtr);
        }
        int length;
        const char *message = Kiv_GetStringFromObj(messagePtr, &length);
        KivEmitRaiseError(envPtr, message, length, Kiv_GetString(errorCodePtr));
        Kiv_DecrRefCount(errorCodePtr);
        Kiv_DecrRefCount(messagePtr);
        Kiv_RestoreInterpState(interp, state);
        Kiv_DecrRefCount(optionWords);
        return KIV_OK;
    }
    Kiv_DiscardInterpState(state);
    Kiv_DecrRefCount(optionWords);

    if (resultTokenPtr != nullptr) {
        KivCompileWord(interp, resultTokenPtr, envPtr);
    } else {
        KivPushLiteralBytes(envPtr, "", 0);
    }
    int numOptions = 0;
    Kiv_DictObjSize(nullptr, returnOpts, &numOptions);
    if (code == KIV_OK && level == 1 && numOptions == 0 && envPtr->procPtr != nullptr
            && !InsideOpenCatch(envPtr)) {
        // A plain return from a procedure body: the value ends the body.
        KivEmitOpcode(INST_DONE, envPtr);
        KivAdjustStackDepth(1, envPtr);
    } else {
        int length;
        const char *options = Kiv_GetStringFromObj(returnOpts, &length);
        KivPushLiteralBytes(envPtr, options, length);
        KivEmitInst2(INST_RETURN_IMM, code, 4, level, 4, envPtr);
    }
    Kiv_DecrRefCount(returnOpts);
    return KIV_OK;
}

extern "C" int KivCompileTailcallCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    if (envPtr->procPtr == nullptr || numWords < 2 || numWords > 255) {
        return KIV_ERROR;
    }
    KivCompileWordsFrom(interp, parsePtr, 0, envPtr);
    KivEmitInstInt1(INST_TAILCALL, numWords, envPtr);
    return KIV_OK;
}

// ------------------------------------------------------------------------
// namespace subcommands
// ------------------------------------------------------------------------

extern "C" int KivCompileNamespaceCurrentCmd(Kiv_Interp *, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 1) {
        return KIV_ERROR;
    }
    KivEmitOpcode(INST_CURRENT_NAMESPACE, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileNamespaceCodeCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 2) {
        return KIV_ERROR;
    }
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    static constexpr char kPrefix[] = "::namespace inscope ";
    constexpr int kPrefixLength = sizeof(kPrefix) - 1;
    // A script that is already wrapped is returned unchanged by the command.
    if (tokenPtr->kind != KIV_TOKEN_SIMPLE_WORD
            || (tokenPtr[1].size >= kPrefixLength
                    && std::memcmp(tokenPtr[1].start, kPrefix, kPrefixLength) == 0)) {
        return KIV_ERROR;
    }
    KivPushLiteralBytes(envPtr, "::namespace", 11);
    KivPushLiteralBytes(envPtr, "inscope", 7);
    KivEmitOpcode(INST_CURRENT_NAMESPACE, envPtr);
    KivCompileWord(interp, tokenPtr, envPtr);
    KivEmitInstInt4(INST_LIST, 4, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileNamespaceQualifiersCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr,
        Command *cmdPtr, CompileEnv *envPtr) {
    // The command's trimming of the separator run is subtle enough that
    // the implementation is invoked.
    return KivCompileBasic1ArgCmd(interp, parsePtr, cmdPtr, envPtr);
}

extern "C" int KivCompileNamespaceTailCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    if (parsePtr->wordCount != 2) {
        return KIV_ERROR;
    }
    // name "::" name strrfind -> name index; the tail starts 2 after the
    // last separator, or at 0 when there is none.
    KivCompileWord(interp, KivTokenAfter(parsePtr->tokens), envPtr);
    KivPushLiteralBytes(envPtr, "::", 2);
    KivEmitInstInt4(INST_OVER, 1, envPtr);
    KivEmitOpcode(INST_STRRFIND, envPtr);
    KivEmitOpcode(INST_DUP, envPtr);
    KivPushLiteralBytes(envPtr, "0", 1);
    KivEmitOpcode(INST_GE, envPtr);
    JumpFixup notFound, done;
    KivEmitForwardJump(envPtr, KIV_FALSE_JUMP, &notFound);
    KivPushLiteralBytes(envPtr, "2", 1);
    KivEmitOpcode(INST_ADD, envPtr);
    KivEmitForwardJump(envPtr, KIV_UNCONDITIONAL_JUMP, &done);
    if (KivFixupJumpToHere(envPtr, &notFound)) {
        done.codeOffset += 3;
    }
    KivEmitOpcode(INST_POP, envPtr);
    KivPushLiteralBytes(envPtr, "0", 1);
    KivFixupJumpToHere(envPtr, &done);
    KivPushLiteralBytes(envPtr, "end", 3);
    KivEmitOpcode(INST_STRRANGE, envPtr);
    return KIV_OK;
}

extern "C" int KivCompileNamespaceWhichCmd(Kiv_Interp *interp, Kiv_Parse *parsePtr, Command *,
        CompileEnv *envPtr) {
    const int numWords = parsePtr->wordCount;
    Kiv_Token *tokenPtr = KivTokenAfter(parsePtr->tokens);
    if (numWords == 3) {
        // Only "-command" (or a prefix of at least 2 characters) compiles.
        static constexpr char kOption[] = "-command";
        if (tokenPtr->kind != KIV_TOKEN_SIMPLE_WORD || tokenPtr[1].size < 2
                || tokenPtr[1].size > 8
                || std::memcmp(tokenPtr[1].start, kOption,
                        static_cast<size_t>(tokenPtr[1].size)) != 0) {
            return KIV_ERROR;
        }
        tokenPtr = KivTokenAfter(tokenPtr);
    } else if (numWords != 2) {
        return KIV_ERROR;
    }
    KivCompileWord(interp, tokenPtr, envPtr);
    KivEmitOpcode(INST_RESOLVE_CMD, envPtr);
    return KIV_OK;
}
