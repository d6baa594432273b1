// Error reporting of the bytecode engine: the inner context of a failing
// instruction (the "INNER" entry of the error stack), the logging of a
// failing command and the commands it is nested in, and the error lines of
// codes that leave compiled code.

#include "kivExecInt.h"

#include <cstring>
#include <string>
#include "kivCtrlInt.h"

#include <cstdio>

// ---------------------------------------------------------------------
// The inner context of a failing instruction ("instname" values)
// ---------------------------------------------------------------------

namespace {

void UpdateInstNameString(Kiv_Obj *objPtr) {
    auto opcode = static_cast<unsigned int>(objPtr->intRep.longValue);
    char buf[32];
    const char *name = buf;
    if (opcode <= KIV_LAST_INST_OPCODE) {
        name = KivGetInstructionTable()[opcode].name;
    } else {
        std::snprintf(buf, sizeof buf, "inst_%u", opcode);
    }
    KivInitStringRep(objPtr, name, static_cast<int>(std::strlen(name)));
}

}  // namespace

extern "C" const Kiv_ObjType kivInstNameType = {
    "instname",
    nullptr,
    nullptr,
    UpdateInstNameString,
    nullptr
};

namespace {

// Words of the operand stack that the inner context of opcode shows.
int InnerContextWords(const unsigned char *pc) {
    switch (*pc) {
    case INST_INVOKE_STK_1:
        return static_cast<int>(KivGetUInt1AtPtr(pc + 1));
    case INST_INVOKE_STK_4:
        return static_cast<int>(KivGetUInt4AtPtr(pc + 1));
    case INST_EXPR_STK: case INST_UPLUS: case INST_UMINUS: case INST_BITNOT: case INST_NOT:
    case INST_TRY_CVT_TO_NUMERIC: case INST_STRLEN: case INST_EXPAND_STK_TOP:
    case INST_RETURN_STK:
        return 1;
    case INST_STREQ: case INST_STRNEQ: case INST_STRCMP: case INST_STRINDEX:
    case INST_STRMATCH: case INST_RETURN_IMM: case INST_EXPON: case INST_LIST_IN:
    case INST_LIST_NOT_IN: case INST_SYNTAX: case INST_REGEXP:
        return 2;
    default:
        if (*pc >= INST_BITOR && *pc <= INST_MOD) {
            return 2;
        }
        return 0;
    }
}

}  // namespace

extern "C" Kiv_Obj *KivGetInnerContext(Kiv_Interp *interp, const unsigned char *pc,
        Kiv_Obj **tosPtr) {
    Interp *iPtr = KivInterp(interp);
    int objc = InnerContextWords(pc);
    Kiv_Obj *resultPtr = iPtr->innerContextList;
    if (Kiv_IsShared(resultPtr)) {
        Kiv_DecrRefCount(resultPtr);
        resultPtr = Kiv_NewListObj(0, nullptr);
        Kiv_IncrRefCount(resultPtr);
        iPtr->innerContextList = resultPtr;
    } else {
        Kiv_SetListObj(resultPtr, 0, nullptr);
    }
    Kiv_Obj *namePtr = KivNewObj();
    namePtr->bytes = nullptr;
    namePtr->intRep.longValue = *pc;
    namePtr->objType = &kivInstNameType;
    Kiv_ListObjAppendElement(nullptr, resultPtr, namePtr);
    for (int i = objc - 1; i >= 0; i--) {
        Kiv_Obj *objPtr = tosPtr[-i];
        if (objPtr == nullptr) {
            KivPanicNoReturn("InnerContext: bad tos -- appending null object");
        }
        if (objPtr->refCount <= 0 || KivObjBeingDeleted(objPtr)) {
            KivPanicNoReturn("InnerContext: bad tos -- appending freed object %p",
                    static_cast<void *>(objPtr));
        }
        Kiv_ListObjAppendElement(nullptr, resultPtr, objPtr);
    }
    return resultPtr;
}

// ---------------------------------------------------------------------
// Logging failures
// ---------------------------------------------------------------------

// The code offset of command cmdIdx (the code-delta column of the
// location map).
namespace {

int CommandCodeOffset(ByteCode *codePtr, int cmdIdx) {
    const unsigned char *p = codePtr->codeDeltaStart;
    int offset = 0;
    for (int i = 0; i <= cmdIdx; i++) {
        if (*p == 0xFF) {
            offset += KivGetInt4AtPtr(p + 1);
            p += 5;
        } else {
            offset += static_cast<signed char>(*p);
            p++;
        }
    }
    return offset;
}

// Whether the error information ends with the command as its log shows it.
bool EndsWithLogOf(Interp *iPtr, const char *cmd, int length) {
    if (iPtr->errorInfo == nullptr) {
        return false;
    }
    constexpr int kLimit = 150;
    bool overflow = length > kLimit;
    std::string shown = "\"" + std::string(cmd, static_cast<size_t>(overflow
            ? KivUtfCutLength(cmd, length, kLimit) : length)) + (overflow ? "...\"" : "\"");
    int infoLength;
    const char *info = Kiv_GetStringFromObj(iPtr->errorInfo, &infoLength);
    return static_cast<size_t>(infoLength) >= shown.size()
            && std::memcmp(info + infoLength - shown.size(), shown.data(), shown.size()) == 0;
}

}  // namespace

// Logs the failing command with its text, then each command it is nested
// in up to the innermost catch (as the direct evaluator does when the
// error leaves each command), and puts the failing instruction's inner
// context after "INNER" when the trail starts here.  Only the first log
// adds the frame entries of the error stack.
extern "C" void KivExecLogFailure(Interp *iPtr, ByteCode *codePtr, const unsigned char *pc,
        Kiv_Obj **tosPtr, int from, bool alreadyLogged) {
    auto *interp = reinterpret_cast<Kiv_Interp *>(iPtr);
    int length = 0;
    int cmdIdx = -1;
    const char *cmd = KivGetEnclosingCmdForCodePc(pc, codePtr, -1, &length, &cmdIdx);
    const char *innerCmd = nullptr;
    bool innerLogged = true;
    bool first = true;
    // An error handed on as already logged (by a return with its options)
    // is still logged by the commands around the one that raised it.
    iPtr->interpFlags &= ~KIV_INTERP_ERR_ALREADY_LOGGED;
    while (cmd != nullptr) {
        if (from > 0 && CommandCodeOffset(codePtr, cmdIdx) < from) {
            // The command whose catch takes the error adds its context;
            // an error of its own code stays inside it.
            if (!first) {
                KivAddCompiledBodyContext(interp, cmd, length, innerCmd,
                        KIV_CONTEXT_AT_CATCH | (innerLogged ? 0 : KIV_CONTEXT_INNER_UNLOGGED));
            }
            break;
        }
        // A compiled control command adds the context line of the body
        // the error left, as the invoked command does.
        // A parse error was logged with its text when it was compiled.
        bool skip = first ? ((alreadyLogged && !KivCompiledRethrowIsLogged(cmd, length))
                                    || (*pc == INST_SYNTAX && EndsWithLogOf(iPtr, cmd, length)))
                : KivAddCompiledBodyContext(interp, cmd, length, innerCmd,
                        innerLogged ? 0 : KIV_CONTEXT_INNER_UNLOGGED) != 0;
        if (!skip) {
            int stackLength = 0;
            Kiv_ListObjLength(nullptr, iPtr->errorStack, &stackLength);
            bool trailStarts = iPtr->errorStackNeedsReset != 0;
            Kiv_LogCommandInfo(interp, codePtr->source, cmd, length);
            if (Kiv_IsShared(iPtr->errorStack)) {
                // Logging made the error stack unshared; nothing to adjust.
            } else if (first && trailStarts && !iPtr->errorStackNeedsReset) {
                Kiv_Obj *innerPtr = KivGetInnerContext(interp, pc, tosPtr);
                Kiv_ListObjReplace(nullptr, iPtr->errorStack, 1, 1, 1, &innerPtr);
            } else if (!first) {
                int newLength = 0;
                Kiv_ListObjLength(nullptr, iPtr->errorStack, &newLength);
                if (newLength > stackLength) {
                    Kiv_ListObjReplace(nullptr, iPtr->errorStack, stackLength,
                            newLength - stackLength, 0, nullptr);
                }
            }
        }
        first = false;
        innerCmd = cmd;
        innerLogged = !skip;
        cmd = KivGetEnclosingCmdForCodePc(pc, codePtr, cmdIdx, &length, &cmdIdx);
    }
}

// Makes the line of the command at pc the interpreter's error line.
extern "C" void KivExecSetErrorLine(Interp *iPtr, ByteCode *codePtr, const unsigned char *pc) {
    int length;
    const char *cmd = KivGetSrcInfoForCodePc(pc, codePtr, &length, nullptr, nullptr);
    if (cmd != nullptr) {
        int line = 1;
        for (const char *p = codePtr->source; p < cmd; p++) {
            line += (*p == '\n');
        }
        iPtr->errorLine = line;
    }
}

// True when the pending return options give the error line themselves.
extern "C" int KivExecReturnHasErrorLine(Interp *iPtr) {
    if (iPtr->pendingReturnOptions == nullptr) {
        return 0;
    }
    Kiv_Obj *keyPtr = Kiv_NewStringObj("-errorline", -1);
    Kiv_IncrRefCount(keyPtr);
    Kiv_Obj *valuePtr = nullptr;
    Kiv_DictObjGet(nullptr, iPtr->pendingReturnOptions, keyPtr, &valuePtr);
    Kiv_DecrRefCount(keyPtr);
    return valuePtr != nullptr;
}
