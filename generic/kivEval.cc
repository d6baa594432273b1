// The direct evaluator: runs a script from its text, one command at a time,
// as steps of the non-recursive engine.  Top-level scripts, command
// substitutions and procedure bodies all go through it; it also keeps the
// per-value continuation-line records that make line numbers match the
// source.

#include "kivInt.h"
#include "kivCompile.h"
#include "kivEvalInt.h"
#include "kivListInt.h"
#include "kivParseInt.h"
#include "kivProcInt.h"

#include <cstdio>
#include <vector>

// ---------------------------------------------------------------------
// Continuation lines
// ---------------------------------------------------------------------

namespace {

// Each thread's records, keyed by value.  A plain thread_local: every value
// freed asks whether it has a record, so the common "none" answer must cost
// no more than a load (a zero table has no entries).
struct ContLineThreadData {
    bool initialized;
    Kiv_HashTable table;       // Kiv_Obj * -> ContLineLoc *
};
thread_local ContLineThreadData contLines = {};

ContLineThreadData *ContLineData() {
    if (!contLines.initialized) {
        Kiv_InitHashTable(&contLines.table, KIV_ONE_WORD_KEYS);
        contLines.initialized = true;
    }
    return &contLines;
}

}  // namespace

extern "C" ContLineLoc *KivContinuationsEnter(Kiv_Obj *objPtr, int num, const int *loc) {
    ContLineThreadData *tsdPtr = ContLineData();
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(&tsdPtr->table, objPtr, &isNew);
    if (!isNew) {
        Kiv_Free(Kiv_GetHashValue(hPtr));
    }
    auto *clLocPtr = static_cast<ContLineLoc *>(Kiv_Alloc(
            static_cast<unsigned>(sizeof(ContLineLoc) + static_cast<size_t>(num) * sizeof(int))));
    clLocPtr->num = num;
    std::memcpy(&clLocPtr->loc[0], loc, static_cast<size_t>(num) * sizeof(int));
    clLocPtr->loc[num] = -1;
    Kiv_SetHashValue(hPtr, clLocPtr);
    return clLocPtr;
}

extern "C" ContLineLoc *KivContinuationsGet(Kiv_Obj *objPtr) {
    ContLineThreadData *tsdPtr = &contLines;
    if (tsdPtr->table.entryCount == 0) {
        return nullptr;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&tsdPtr->table, objPtr);
    return hPtr ? static_cast<ContLineLoc *>(Kiv_GetHashValue(hPtr)) : nullptr;
}

extern "C" void KivContinuationsForget(Kiv_Obj *objPtr) {
    ContLineThreadData *tsdPtr = &contLines;
    if (tsdPtr->table.entryCount == 0) {
        return;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(&tsdPtr->table, objPtr);
    if (hPtr != nullptr) {
        Kiv_Free(Kiv_GetHashValue(hPtr));
        Kiv_DeleteHashEntry(hPtr);
    }
}

// ---------------------------------------------------------------------
// The evaluator
// ---------------------------------------------------------------------

namespace {

// Advances *linePtr over the newlines in [start, end).
inline void AdvanceLines(int *linePtr, const char *start, const char *end) {
    for (const char *p = start; p < end; p++) {
        if (*p == '\n') {
            (*linePtr)++;
        }
    }
}

// Advances *linePtr over recorded continuation lines (positions relative
// to the outer script) that lie before loc.
inline void AdvanceContinuations(int *linePtr, int **clNextPtrPtr, int loc) {
    while (*clNextPtrPtr != nullptr && **clNextPtrPtr >= 0 && loc > **clNextPtrPtr) {
        (*linePtr)++;
        (*clNextPtrPtr)++;
    }
}

// Makes cfPtr the innermost command frame: a script of the given kind
// (path: its file, referenced here) or a list command (cmdObj).
void PushCommandFrame(Interp *iPtr, CommandFrame *cfPtr, int type, Kiv_Obj *path,
        Kiv_Obj *cmdObj) {
    CommandFrame *outerPtr = iPtr->innermostCommandFrame;
    cfPtr->type = type;
    cfPtr->level = (outerPtr != nullptr) ? outerPtr->level + 1 : 1;
    cfPtr->framePtr = iPtr->frame;
    cfPtr->nextPtr = outerPtr;
    cfPtr->path = path;
    if (path != nullptr) {
        Kiv_IncrRefCount(path);
    }
    cfPtr->cmd = nullptr;
    cfPtr->len = 0;
    cfPtr->nline = 0;
    cfPtr->line = nullptr;
    cfPtr->cmdObj = cmdObj;
    cfPtr->codePtr = nullptr;
    cfPtr->pc = nullptr;
    iPtr->innermostCommandFrame = cfPtr;
}

// Parse records are large; a few per thread are recycled so that a
// command does not allocate one.  A record is only needed while a command
// is parsed and its words substituted.
struct ParsePool {
    std::vector<Kiv_Parse *> free;
    ~ParsePool() {
        for (Kiv_Parse *p : free) {
            Kiv_Free(p);
        }
    }
};
thread_local ParsePool parsePool;

Kiv_Parse *GetParse() {
    if (!parsePool.free.empty()) {
        Kiv_Parse *parsePtr = parsePool.free.back();
        parsePool.free.pop_back();
        return parsePtr;
    }
    return static_cast<Kiv_Parse *>(Kiv_Alloc(sizeof(Kiv_Parse)));
}

void PutParse(Kiv_Parse *parsePtr) {
    if (parsePool.free.size() < 16) {
        parsePool.free.push_back(parsePtr);
    } else {
        Kiv_Free(parsePtr);
    }
}

// The state of one script evaluation, on the evaluation stack.  The words
// of the command being run sit in blocks above it.
struct TextEval {
    KivScriptText src;
    CallFrame *savedVarFrame;  // restored when the script ends
    int pos;                   // offset of the next command
    int line;                  // line number at pos
    int *clNext;               // next continuation line not yet passed
    int cmdStart, cmdLen;      // the running command's text
    int objc;
    Kiv_Obj **objv;
    void *wordBlock;           // words and their lines (eval stack)
    void *expandBlock;         // the words after {*} expansion, or null
    CommandFrame cmdFrame;
};

int NextCommand(Kiv_Interp *interp, TextEval *tePtr);

int Finish(Kiv_Interp *interp, TextEval *tePtr, int result) {
    Interp *iPtr = KivInterp(interp);
    iPtr->varFrame = tePtr->savedVarFrame;
    iPtr->innermostCommandFrame = tePtr->cmdFrame.nextPtr;
    if (tePtr->cmdFrame.path != nullptr) {
        Kiv_DecrRefCount(tePtr->cmdFrame.path);
    }
    if (tePtr->src.scriptObj != nullptr) {
        Kiv_DecrRefCount(tePtr->src.scriptObj);
    }
    KivStackFree(interp, tePtr);
    return result;
}

void ReleaseWords(Kiv_Interp *interp, TextEval *tePtr) {
    for (int i = 0; i < tePtr->objc; i++) {
        Kiv_DecrRefCount(tePtr->objv[i]);
    }
    tePtr->objc = 0;
    if (tePtr->expandBlock != nullptr) {
        KivStackFree(interp, tePtr->expandBlock);
        tePtr->expandBlock = nullptr;
    }
    if (tePtr->wordBlock != nullptr) {
        KivStackFree(interp, tePtr->wordBlock);
        tePtr->wordBlock = nullptr;
    }
    tePtr->cmdFrame.line = nullptr;
    tePtr->cmdFrame.nline = 0;
}

// A command ended with code (not KIV_OK), or one of its words failed:
// unexpected codes at the top level become errors, and an error gets the
// command's text in the error information.
int CommandFailed(Kiv_Interp *interp, TextEval *tePtr, int code) {
    Interp *iPtr = KivInterp(interp);
    if (iPtr->nestingLevel == 0) {
        // Top-level handling: cancellation ends here.
        KivResetCancellation(interp, 0);
        if (code == KIV_RETURN) {
            code = KivUpdateReturnInfo(interp);
        }
        if (code != KIV_OK && code != KIV_ERROR && !tePtr->src.allowExceptions) {
            KivProcessUnexpectedResult(interp, code);
            code = KIV_ERROR;
        }
    }
    const char *script = tePtr->src.script;
    if (code == KIV_ERROR && !(iPtr->interpFlags & KIV_INTERP_ERR_ALREADY_LOGGED)) {
        Kiv_LogCommandInfo(interp, script, script + tePtr->cmdStart, tePtr->cmdLen);
    }
    iPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
    return Finish(interp, tePtr, code);
}

// After each command: release its words, stop on any code other than
// KIV_OK, else go on with the next command.
int AfterCommand(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *tePtr = static_cast<TextEval *>(data[0]);
    ReleaseWords(interp, tePtr);
    if (result != KIV_OK) {
        return CommandFailed(interp, tePtr, result);
    }
    return NextCommand(interp, tePtr);
}

// Substitutes the words of the parsed command into tePtr->objv (their
// lines into lines[], -2 marking a word to expand).  Returns the code, the
// number of words after expansion and whether any word is to be expanded.
int SubstWords(Kiv_Interp *interp, TextEval *tePtr, Kiv_Parse *parsePtr, int *lines,
        int *objectsNeededPtr, bool *expandPtr) {
    Interp *iPtr = KivInterp(interp);
    int objectsNeeded = 0;
    *expandPtr = false;
    int wordLine = tePtr->line;
    int *wordCLNext = tePtr->clNext;
    const char *wordStart = parsePtr->commandStart;
    const char *outerScript = tePtr->src.outerScript;
    Kiv_Token *tokenPtr = parsePtr->tokens;
    for (int w = 0; w < parsePtr->wordCount; w++, tokenPtr += tokenPtr->componentCount + 1) {
        AdvanceLines(&wordLine, wordStart, tokenPtr->start);
        AdvanceContinuations(&wordLine, &wordCLNext,
                static_cast<int>(tokenPtr->start - outerScript));
        wordStart = tokenPtr->start;
        lines[w] = (tokenPtr->kind == KIV_TOKEN_SIMPLE_WORD) ? wordLine : -1;
        Kiv_Obj *wordPtr;
        if (tokenPtr->kind != KIV_TOKEN_EXPAND_WORD && tokenPtr->componentCount == 1
                && tokenPtr[1].kind == KIV_TOKEN_TEXT) {
            wordPtr = Kiv_NewStringObj(tokenPtr[1].start, tokenPtr[1].size);
        } else if (tokenPtr->kind == KIV_TOKEN_WORD && tokenPtr->componentCount == 2
                && tokenPtr[1].kind == KIV_TOKEN_VARIABLE && tokenPtr[1].componentCount == 1) {
            Kiv_Obj *namePtr = Kiv_NewStringObj(tokenPtr[2].start, tokenPtr[2].size);
            Kiv_IncrRefCount(namePtr);
            wordPtr = Kiv_ObjGetVar2(interp, namePtr, nullptr, KIV_LEAVE_ERR_MSG);
            Kiv_DecrRefCount(namePtr);
            if (wordPtr == nullptr) {
                return KIV_ERROR;
            }
        } else {
            if (tePtr->src.fromFile) {
                iPtr->nextEvalFlags |= KIV_EVAL_FILE;
            }
            int code = KivSubstTokens(interp, tokenPtr + 1, tokenPtr->componentCount, nullptr,
                    wordLine, wordCLNext, outerScript);
            iPtr->nextEvalFlags = 0;
            if (code != KIV_OK) {
                return code;
            }
            wordPtr = Kiv_GetObjResult(interp);
        }
        Kiv_IncrRefCount(wordPtr);
        tePtr->objv[w] = wordPtr;
        tePtr->objc = w + 1;
        if (tokenPtr->kind == KIV_TOKEN_EXPAND_WORD) {
            int numElements;
            if (Kiv_ListObjLength(interp, wordPtr, &numElements) != KIV_OK) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "\n    (expanding word %d)", w);
                Kiv_AddObjErrorInfo(interp, buf, -1);
                return KIV_ERROR;
            }
            lines[w] = -2;
            *expandPtr = true;
            objectsNeeded += numElements;
        } else {
            objectsNeeded++;
        }
    }
    *objectsNeededPtr = objectsNeeded;
    return KIV_OK;
}

// Replaces each word marked for expansion by its elements (their lines
// unknown); returns the new lines array.
int *ExpandWords(Kiv_Interp *interp, TextEval *tePtr, int numWords, int *lines,
        int objectsNeeded) {
    size_t need = static_cast<size_t>(objectsNeeded > 0 ? objectsNeeded : 1);
    tePtr->expandBlock = KivStackAlloc(interp,
            static_cast<int>(need * (sizeof(Kiv_Obj *) + sizeof(int))));
    auto **newObjv = static_cast<Kiv_Obj **>(tePtr->expandBlock);
    auto *newLines = reinterpret_cast<int *>(newObjv + need);
    Kiv_Obj **objv = tePtr->objv;
    int n = 0;
    for (int w = 0; w < numWords; w++) {
        if (lines[w] == -2) {
            int numElements;
            Kiv_Obj **elements;
            Kiv_ListObjGetElements(nullptr, objv[w], &numElements, &elements);
            for (int e = 0; e < numElements; e++) {
                newObjv[n] = elements[e];
                Kiv_IncrRefCount(elements[e]);
                newLines[n++] = -1;
            }
            Kiv_DecrRefCount(objv[w]);
        } else {
            newObjv[n] = objv[w];
            newLines[n++] = lines[w];
        }
    }
    tePtr->objv = newObjv;
    tePtr->objc = n;
    return newLines;
}

// Parses and substitutes the next command and schedules it; finishes the
// script after the last one.
int NextCommand(Kiv_Interp *interp, TextEval *tePtr) {
    const char *script = tePtr->src.script;
    const char *end = script + tePtr->src.numBytes;

    while (tePtr->pos < tePtr->src.numBytes) {
        const char *p = script + tePtr->pos;
        Kiv_Parse *parsePtr = GetParse();
        if (Kiv_ParseCommand(interp, p, static_cast<int>(end - p), 0, parsePtr) != KIV_OK) {
            const char *errEnd = parsePtr->termPtr + 1;
            if (errEnd > end) {
                errEnd = end;
            }
            // A new error: an error code that an earlier command left
            // behind without failing (a quiet failed read) is not its own.
            Interp *iPtr = KivInterp(interp);
            if (iPtr->errorInfo == nullptr && iPtr->errorCode != nullptr) {
                Kiv_DecrRefCount(iPtr->errorCode);
                iPtr->errorCode = nullptr;
            }
            Kiv_LogCommandInfo(interp, script, parsePtr->commandStart,
                    static_cast<int>(errEnd - parsePtr->commandStart));
            PutParse(parsePtr);
            return Finish(interp, tePtr, KIV_ERROR);
        }

        // Line of the command: newlines up to its start, plus continuation
        // lines substituted away earlier.
        AdvanceLines(&tePtr->line, p, parsePtr->commandStart);
        AdvanceContinuations(&tePtr->line, &tePtr->clNext,
                static_cast<int>(parsePtr->commandStart - tePtr->src.outerScript));
        const char *next = parsePtr->commandStart + parsePtr->commandSize;
        int numWords = parsePtr->wordCount;
        if (numWords == 0) {
            // Literal words that all expanded to nothing ("{*}{}") when the
            // command was parsed: an empty result, unlike a blank command.
            if (parsePtr->termPtr > parsePtr->commandStart) {
                Kiv_ResetResult(interp);
            }
            AdvanceLines(&tePtr->line, parsePtr->commandStart, next);
            tePtr->pos = static_cast<int>(next - script);
            Kiv_FreeParse(parsePtr);
            PutParse(parsePtr);
            continue;
        }

        // The command text without its terminator.
        tePtr->cmdStart = static_cast<int>(parsePtr->commandStart - script);
        tePtr->cmdLen = parsePtr->commandSize;
        if (parsePtr->termPtr == parsePtr->commandStart + parsePtr->commandSize - 1) {
            tePtr->cmdLen--;
        }

        size_t numW = static_cast<size_t>(numWords);
        tePtr->wordBlock = KivStackAlloc(interp,
                static_cast<int>(numW * (sizeof(Kiv_Obj *) + sizeof(int))));
        tePtr->objv = static_cast<Kiv_Obj **>(tePtr->wordBlock);
        tePtr->objc = 0;
        auto *lines = reinterpret_cast<int *>(tePtr->objv + numW);
        int objectsNeeded = 0;
        bool expandRequested;
        int code = SubstWords(interp, tePtr, parsePtr, lines, &objectsNeeded, &expandRequested);
        AdvanceLines(&tePtr->line, parsePtr->commandStart, next);
        tePtr->pos = static_cast<int>(next - script);
        Kiv_FreeParse(parsePtr);
        PutParse(parsePtr);

        if (code != KIV_OK) {
            ReleaseWords(interp, tePtr);
            return CommandFailed(interp, tePtr, code);
        }
        if (expandRequested) {
            lines = ExpandWords(interp, tePtr, numWords, lines, objectsNeeded);
            if (tePtr->objc == 0) {
                // Words that all expanded to nothing still make a command:
                // its result is empty.
                ReleaseWords(interp, tePtr);
                Kiv_ResetResult(interp);
                continue;
            }
        }

        tePtr->cmdFrame.cmd = script + tePtr->cmdStart;
        tePtr->cmdFrame.len = tePtr->cmdLen;
        tePtr->cmdFrame.nline = tePtr->objc;
        tePtr->cmdFrame.line = lines;
        KivNRAddCallback(interp, AfterCommand, tePtr, nullptr, nullptr, nullptr);
        return KivNREvalObjv(interp, tePtr->objc, tePtr->objv,
                KIV_EVAL_NOERR | KIV_EVAL_SOURCE_IN_FRAME, nullptr);
    }
    return Finish(interp, tePtr, KIV_OK);
}

}  // namespace

int KivNREvalScriptText(Kiv_Interp *interp, const KivScriptText &src, int flags) {
    Interp *iPtr = KivInterp(interp);
    auto *tePtr = static_cast<TextEval *>(KivStackAlloc(interp, sizeof(TextEval)));
    tePtr->src = src;
    if (src.scriptObj != nullptr) {
        Kiv_IncrRefCount(src.scriptObj);
    }
    tePtr->savedVarFrame = iPtr->varFrame;
    if (flags & KIV_EVAL_GLOBAL) {
        iPtr->varFrame = iPtr->rootFrame;
    }
    tePtr->pos = 0;
    tePtr->line = src.line;
    tePtr->clNext = src.clNext;
    tePtr->cmdStart = tePtr->cmdLen = 0;
    tePtr->objc = 0;
    tePtr->objv = nullptr;
    tePtr->wordBlock = tePtr->expandBlock = nullptr;

    PushCommandFrame(iPtr, &tePtr->cmdFrame, src.locationType, src.path, nullptr);
    Kiv_ResetResult(interp);
    return NextCommand(interp, tePtr);
}

extern "C" int KivEvalEx(Kiv_Interp *interp, const char *script, int numBytes, int flags,
        int line, int *clNextOuter, const char *outerScript) {
    Interp *iPtr = KivInterp(interp);
    KivEvalEntry entry(iPtr);
    KivScriptText src = {};
    src.script = script;
    src.numBytes = (numBytes < 0) ? static_cast<int>(std::strlen(script)) : numBytes;
    src.line = line;
    // Continuation lines of the outer script, or of the value whose
    // string this is.
    if (clNextOuter != nullptr) {
        src.clNext = clNextOuter;
    } else if (iPtr->scriptContinuationLines != nullptr) {
        src.clNext = &iPtr->scriptContinuationLines->loc[0];
    }
    src.outerScript = (outerScript != nullptr) ? outerScript : script;
    src.allowExceptions = (iPtr->nextEvalFlags & KIV_ALLOW_EXCEPTIONS) != 0;
    if (iPtr->nextEvalFlags & KIV_EVAL_FILE) {
        // File paths are normalised by the filesystem layer once it exists.
        src.fromFile = true;
        src.locationType = KIV_LOCATION_SOURCE;
        src.path = (iPtr->sourcingPath != nullptr) ? iPtr->sourcingPath : Kiv_NewObj();
    } else {
        src.locationType = KIV_LOCATION_EVAL;
    }
    iPtr->nextEvalFlags = 0;
    NRE_callback *rootPtr = KivTopCallback(iPtr);
    int code = KivNREvalScriptText(interp, src, flags);
    return KivNRRunCallbacks(interp, code, rootPtr);
}

extern "C" int Kiv_EvalEx(Kiv_Interp *interp, const char *script, int numBytes, int flags) {
    return KivEvalEx(interp, script, numBytes, flags, 1, nullptr, script);
}

extern "C" int Kiv_Eval(Kiv_Interp *interp, const char *script) {
    return Kiv_EvalEx(interp, script, -1, 0);
}

extern "C" int Kiv_GlobalEval(Kiv_Interp *interp, const char *command) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *savedVarFramePtr = iPtr->varFrame;
    iPtr->varFrame = iPtr->rootFrame;
    int result = Kiv_Eval(interp, command);
    iPtr->varFrame = savedVarFramePtr;
    return result;
}

extern "C" int Kiv_VarEvalVA(Kiv_Interp *interp, va_list argList) {
    Kiv_DString buf;
    Kiv_DStringInit(&buf);
    for (;;) {
        const char *string = va_arg(argList, const char *);
        if (string == nullptr) {
            break;
        }
        Kiv_DStringAppend(&buf, string, -1);
    }
    int result = Kiv_Eval(interp, Kiv_DStringValue(&buf));
    Kiv_DStringFree(&buf);
    return result;
}

extern "C" int Kiv_VarEval(Kiv_Interp *interp, ...) {
    va_list argList;
    va_start(argList, interp);
    int result = Kiv_VarEvalVA(interp, argList);
    va_end(argList);
    return result;
}

// ---------------------------------------------------------------------
// Evaluation of script values
// ---------------------------------------------------------------------

namespace {

int EvalObjListCleanup(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    auto *objPtr = static_cast<Kiv_Obj *>(data[0]);
    auto *copyPtr = static_cast<Kiv_Obj *>(data[1]);
    auto *eoFramePtr = static_cast<CommandFrame *>(data[2]);
    if (eoFramePtr != nullptr) {
        iPtr->innermostCommandFrame = eoFramePtr->nextPtr;
        KivStackFree(interp, eoFramePtr);
    }
    Kiv_DecrRefCount(copyPtr);
    Kiv_DecrRefCount(objPtr);
    return result;
}

// The end of a compiled script value's evaluation.  data: the saved
// variable frame, the value, whether exceptions may leave the top level,
// whether the caller handles the codes itself (KIV_EVAL_NOERR: compiled
// code running one of its commands from the text, whose return or break
// belongs to that code, not to the top level).
int EvalObjExCompiledDone(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    auto *savedVarFramePtr = static_cast<CallFrame *>(data[0]);
    auto *objPtr = static_cast<Kiv_Obj *>(data[1]);
    int allowExceptions = KivDataInt(data[2]);
    bool callerHandles = KivDataInt(data[3]) != 0;
    if (iPtr->nestingLevel == 0 && !callerHandles) {
        // Logs the command the code left with, as the direct evaluator
        // reports it; else the whole script.
        auto logLeavingCommand = [&]() {
            int numBytes;
            const char *script = Kiv_GetStringFromObj(objPtr, &numBytes);
            const char *cmd = iPtr->execEnv->leaveCmd;
            int length = iPtr->execEnv->leaveCmdLength;
            if (cmd == nullptr || cmd < script || cmd + length > script + numBytes) {
                cmd = script;
                length = numBytes;
            }
            Kiv_LogCommandInfo(interp, script, cmd, length);
        };
        if (result == KIV_RETURN) {
            result = KivUpdateReturnInfo(interp);
            if (result == KIV_ERROR && iPtr->errorInfo == nullptr) {
                // A return that completes as an error here fails the
                // command it left, unless it brought its own information
                // (its -errorinfo is all the error information there is).
                logLeavingCommand();
            }
        }
        if (result != KIV_OK && result != KIV_ERROR && !allowExceptions) {
            KivProcessUnexpectedResult(interp, result);
            result = KIV_ERROR;
            logLeavingCommand();
        }
        iPtr->execEnv->leaveCmd = nullptr;
        KivResetCancellation(interp, 0);
    }
    iPtr->nextEvalFlags = 0;
    iPtr->varFrame = savedVarFramePtr;
    Kiv_DecrRefCount(objPtr);
    return result;
}

}  // namespace

extern "C" int KivNREvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags,
        const CommandFrame *invoker, int word) {
    Interp *iPtr = KivInterp(interp);

    // A list without a string form (or with one generated from it) is
    // already a command: no parsing.  The private copy keeps the words
    // stable while they run.
    if (KivListIsCanonical(objPtr)) {
        Kiv_IncrRefCount(objPtr);
        Kiv_Obj *copyPtr = KivListObjCopy(interp, objPtr);
        Kiv_IncrRefCount(copyPtr);
        int objc;
        Kiv_Obj **objv;
        Kiv_ListObjGetElements(nullptr, copyPtr, &objc, &objv);
        CommandFrame *eoFramePtr = nullptr;
        if (word != KIV_NO_WORD_LOCATION) {
            eoFramePtr = static_cast<CommandFrame *>(KivStackAlloc(interp, sizeof(CommandFrame)));
            PushCommandFrame(iPtr, eoFramePtr, KIV_LOCATION_EVAL_LIST, nullptr, objPtr);
            flags |= KIV_EVAL_SOURCE_IN_FRAME;
        }
        KivNRReserveTailcallSpot(interp);
        KivPushCallback(iPtr, EvalObjListCleanup, objPtr, copyPtr, eoFramePtr, nullptr);
        return KivNREvalObjv(interp, objc, objv, flags, nullptr);
    }

    if (!(flags & KIV_EVAL_DIRECT)) {
        // Compile the value (the code is cached in it) and run the code.
        int allowExceptions = iPtr->nextEvalFlags & KIV_ALLOW_EXCEPTIONS;
        if (KivInterpReady(interp) != KIV_OK) {
            return KIV_ERROR;
        }
        CallFrame *savedVarFramePtr = iPtr->varFrame;
        if (flags & KIV_EVAL_GLOBAL) {
            iPtr->varFrame = iPtr->rootFrame;
        }
        Kiv_IncrRefCount(objPtr);
        ByteCode *codePtr = KivCompileObj(interp, objPtr, invoker, word);
        KivPushCallback(iPtr, EvalObjExCompiledDone, savedVarFramePtr, objPtr,
                KivIntData(allowExceptions), KivIntData((flags & KIV_EVAL_NOERR) != 0));
        return KivNRExecuteByteCode(interp, codePtr);
    }

    ContLineLoc *saveCLLocPtr = iPtr->scriptContinuationLines;
    iPtr->scriptContinuationLines = KivContinuationsGet(objPtr);
    Kiv_IncrRefCount(objPtr);
    int numSrcBytes;
    const char *script = Kiv_GetStringFromObj(objPtr, &numSrcBytes);
    int line = 1;
    if (invoker != nullptr && word >= 0 && word < invoker->nline && invoker->line != nullptr
            && invoker->line[word] >= 0) {
        line = invoker->line[word];
    }
    int result = KivEvalEx(interp, script, numSrcBytes, flags, line, nullptr, script);
    Kiv_DecrRefCount(objPtr);
    iPtr->scriptContinuationLines = saveCLLocPtr;
    return result;
}

extern "C" int KivEvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags,
        const CommandFrame *invoker, int word) {
    Interp *iPtr = KivInterp(interp);
    KivEvalEntry entry(iPtr);
    NRE_callback *rootPtr = KivTopCallback(iPtr);
    int result = KivNREvalObjEx(interp, objPtr, flags, invoker, word);
    return KivNRRunCallbacks(interp, result, rootPtr);
}

extern "C" int Kiv_EvalObjEx(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags) {
    return KivEvalObjEx(interp, objPtr, flags, nullptr, 0);
}

extern "C" int Kiv_EvalObj(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    return Kiv_EvalObjEx(interp, objPtr, 0);
}

extern "C" int Kiv_GlobalEvalObj(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    return Kiv_EvalObjEx(interp, objPtr, KIV_EVAL_GLOBAL);
}

extern "C" int Kiv_NREvalObj(Kiv_Interp *interp, Kiv_Obj *objPtr, int flags) {
    return KivNREvalObjEx(interp, objPtr, flags, nullptr, KIV_NO_WORD_LOCATION);
}

extern "C" int Kiv_EvalTokensStandard(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count) {
    return KivSubstTokens(interp, tokenPtr, count, nullptr, 1, nullptr, nullptr);
}

extern "C" Kiv_Obj *Kiv_EvalTokens(Kiv_Interp *interp, Kiv_Token *tokenPtr, int count) {
    if (Kiv_EvalTokensStandard(interp, tokenPtr, count) != KIV_OK) {
        return nullptr;
    }
    Kiv_Obj *resPtr = Kiv_GetObjResult(interp);
    Kiv_IncrRefCount(resPtr);
    Kiv_ResetResult(interp);
    return resPtr;
}
