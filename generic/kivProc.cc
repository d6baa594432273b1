// Procedures and call frames: the proc, apply, uplevel and tailcall
// commands, the procedure record and its compiled locals, the binding of
// actual to formal arguments, the pushing and popping of call frames, level
// parsing for uplevel and upvar, and the scheduling of procedure bodies on
// the direct evaluator.  A call never recurses on the machine stack: the
// frame, its slot array and the body's evaluation state live on the
// evaluation stack, and each step of the body is a callback of the engine.

#include "kivInt.h"
#include "kivCompile.h"
#include "kivEvalInt.h"
#include "kivListInt.h"
#include "kivNsInt.h"
#include "kivParseInt.h"
#include "kivProcInt.h"
#include "kivVarInt.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// Runs procedures and lambda terms from a shared Proc record. KivCreateProc builds the record, and
// a bound command, a procbody value or a lambda value each count as a holder of it. A call
// compiles the body if needed, pushes a frame on the evaluation stack, binds the words to slots,
// queues a completion callback and then schedules the bytecode. Stack blocks must go back in
// reverse order of allocation, so frames, slot arrays and callbacks unwind strictly last in, first
// out. Level lookup walks the variable-frame chain that these calls build, and uplevel switches
// the interpreter to one of its frames.
static_assert(sizeof(Kiv_CallFrame) >= sizeof(CallFrame),
        "the public frame must hold the library's frame");

namespace {

// ---------------------------------------------------------------------
// Local caches
// ---------------------------------------------------------------------

// The block holds the header, the name of each compiled local and one
// pair per formal argument.
LocalCache *NewLocalCache(Proc *procPtr) {
    int numVars = procPtr->numCompiledLocals;
    size_t namesEnd = offsetof(LocalCache, varNames) + sizeof(Kiv_Obj *) * static_cast<size_t>(numVars);
    // The pairs start at the first multiple of their alignment past the names. With an alignment
    // of 8, an end of 20 becomes (20 + 7) & ~7 = 24, while 24 stays 24.
    namesEnd = (namesEnd + alignof(LocalCacheArg) - 1) & ~(alignof(LocalCacheArg) - 1);
    size_t size = namesEnd + sizeof(LocalCacheArg) * static_cast<size_t>(procPtr->numArgs);
    // With few or no locals the computed size can fall below the declared structure, so the block
    // is never smaller than that.
    if (size < sizeof(LocalCache)) {
        size = sizeof(LocalCache);
    }
    auto *cachePtr = static_cast<LocalCache *>(Kiv_Alloc(static_cast<unsigned>(size)));
    // This first count belongs to the ByteCode that will store the cache. Each frame using it adds
    // its own in InitArgsAndLocals, so recompiling the body cannot pull the names from under a
    // running call.
    cachePtr->refCount = 1;
    cachePtr->numVars = numVars;
    // KivLocalCacheArgs is given nothing but the cache, and the pairs lie after numVars names, so
    // numVars has to be stored before this call.
    LocalCacheArg *argPtr = KivLocalCacheArgs(cachePtr);
    int i = 0;
    for (CompiledLocal *localPtr = procPtr->firstLocalPtr; localPtr != nullptr;
            localPtr = localPtr->nextPtr, i++) {
        if (i >= numVars) {
            break;
        }
        // Temporaries have no name a script could use. The null entry marks them, and
        // KivReleaseLocalCache skips it.
        if (localPtr->flags & VAR_TEMPORARY) {
            cachePtr->varNames[i] = nullptr;
        } else {
            // The name is a shared literal of the interpreter, so it must be given back with
            // KivReleaseLiteral and not with a plain reference drop.
            cachePtr->varNames[i] = KivNewSharedLiteral(procPtr->iPtr, localPtr->name,
                    localPtr->nameLength);
        }
        // Formals are the first numArgs locals, so index i serves both arrays. The default value
        // is borrowed without a reference: it stays owned by the CompiledLocal, which
        // KivTruncateCompiledLocals keeps when it is called with numArgs.
        if (i < procPtr->numArgs) {
            argPtr[i].flags = localPtr->flags & VAR_IS_ARGS;
            argPtr[i].defValuePtr = localPtr->defValuePtr;
        }
    }
    // If the list of locals is shorter than numVars, the leftover names are cleared, because the
    // release loop reads every one of the numVars entries.
    for (; i < numVars; i++) {
        cachePtr->varNames[i] = nullptr;
    }
    return cachePtr;
}

}  // namespace

// Drops one holder's count, and the last one returns the names to the interpreter's literals. The
// default values in the argument pairs are not touched here, since the cache holds no reference to
// them.
extern "C" void KivReleaseLocalCache(Kiv_Interp *interp, LocalCache *cachePtr) {
    if (--cachePtr->refCount > 0) {
        return;
    }
    for (int i = 0; i < cachePtr->numVars; i++) {
        if (cachePtr->varNames[i] != nullptr) {
            KivReleaseLiteral(interp, cachePtr->varNames[i]);
        }
    }
    Kiv_Free(cachePtr);
}

namespace {

// The local cache of a procedure body's ByteCode, made on first use.
LocalCache *GetLocalCache(Proc *procPtr, ByteCode *codePtr) {
    // The cache hangs on the ByteCode and not on the Proc, because the compiler may give the body
    // different locals each time. New code therefore starts without a cache and gets one that
    // matches its own slot numbering.
    if (codePtr->localCachePtr == nullptr) {
        codePtr->localCachePtr = NewLocalCache(procPtr);
    }
    return codePtr->localCachePtr;
}

// Frees one local that has already been unlinked or whose list is being torn down; the caller must
// have read nextPtr first. Resolver data goes through its own deleteProc when it has one,
// otherwise it is treated as a plain Kiv_Alloc block.
void FreeCompiledLocal(CompiledLocal *localPtr) {
    if (localPtr->resolveInfo != nullptr) {
        ResolvedLocalInfo *infoPtr = localPtr->resolveInfo;
        if (infoPtr->deleteProc != nullptr) {
            infoPtr->deleteProc(infoPtr);
        } else {
            Kiv_Free(infoPtr);
        }
        localPtr->resolveInfo = nullptr;
    }
    if (localPtr->defValuePtr != nullptr) {
        Kiv_DecrRefCount(localPtr->defValuePtr);
    }
    Kiv_Free(localPtr);
}

// ---------------------------------------------------------------------
// Procedure body locations (for line numbers inside bodies)
// ---------------------------------------------------------------------

void FreeBodyLocation(CommandFrame *cfPtr) {
    // The path is a counted value and may be shared with the command frame it came from, so only a
    // reference is dropped. The line array belongs to this record alone.
    if (cfPtr->path != nullptr) {
        Kiv_DecrRefCount(cfPtr->path);
    }
    Kiv_Free(cfPtr->line);
    Kiv_Free(cfPtr);
}

// Records where the body of a procedure starts in a sourced file, when the
// defining command came from one and its body word is a literal.
void RecordBodyLocation(Interp *iPtr, Proc *procPtr, int bodyWord) {
    CommandFrame *outerPtr = iPtr->innermostCommandFrame;
    // Without a usable source position nothing is recorded and the procedure simply has no body
    // location. A negative line entry marks a word whose line is not known. The bound check on
    // bodyWord comes before the array is read with it.
    if (outerPtr == nullptr || outerPtr->type != KIV_LOCATION_SOURCE || outerPtr->path == nullptr
            || outerPtr->line == nullptr || bodyWord >= outerPtr->nline
            || outerPtr->line[bodyWord] < 0 || iPtr->lineProcBodies == nullptr) {
        return;
    }
    auto *cfPtr = static_cast<CommandFrame *>(Kiv_Alloc(sizeof(CommandFrame)));
    std::memset(static_cast<void *>(cfPtr), 0, sizeof(CommandFrame));
    cfPtr->type = KIV_LOCATION_SOURCE;
    // The record stands for no running command, so it carries level -1 and exactly one line, at
    // index 0. KivProcCompileProc relies on this when it sets invokeWord to 0.
    cfPtr->level = -1;
    cfPtr->nline = 1;
    cfPtr->line = static_cast<int *>(Kiv_Alloc(sizeof(int)));
    cfPtr->line[0] = outerPtr->line[bodyWord];
    cfPtr->path = outerPtr->path;
    Kiv_IncrRefCount(cfPtr->path);
    int isNew;
    Kiv_HashEntry *hPtr = Kiv_CreateHashEntry(iPtr->lineProcBodies, procPtr, &isNew);
    // The table is keyed by the record's address. A record shared through a procbody value can be
    // bound by several proc commands, so an earlier location may already be there and must be
    // freed before it is replaced.
    if (!isNew) {
        FreeBodyLocation(static_cast<CommandFrame *>(Kiv_GetHashValue(hPtr)));
    }
    Kiv_SetHashValue(hPtr, cfPtr);
    // This flag lets KivProcCleanupProc decide whether it has to look at the interpreter at all,
    // so it must be set whenever an entry is stored.
    procPtr->hasBodyLocation = 1;
}

CommandFrame *BodyLocation(Interp *iPtr, Proc *procPtr) {
    // The flag is tested first, so a record that never had a location costs no hash lookup. Null
    // means that the compiler gets no file position for the body.
    if (!procPtr->hasBodyLocation || iPtr->lineProcBodies == nullptr) {
        return nullptr;
    }
    Kiv_HashEntry *hPtr = Kiv_FindHashEntry(iPtr->lineProcBodies, procPtr);
    return (hPtr != nullptr) ? static_cast<CommandFrame *>(Kiv_GetHashValue(hPtr)) : nullptr;
}

// ---------------------------------------------------------------------
// The "procbody", "lambdaExpr" and "levelReference" types
// ---------------------------------------------------------------------

void ProcBodyFree(Kiv_Obj *objPtr) {
    // The value is one counted holder of the record. Commands and running calls have counts of
    // their own, so freeing the value destroys the procedure only when none of them remains.
    auto *procPtr = static_cast<Proc *>(objPtr->intRep.twoPtrValue.ptr1);
    if (--procPtr->refCount <= 0) {
        KivProcCleanupProc(procPtr);
    }
}

// A duplicate shares the same Proc and does not copy it, so the new holder must be counted.
// Otherwise freeing both values would drop the count twice for one reference.
void ProcBodyDup(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr) {
    auto *procPtr = static_cast<Proc *>(srcPtr->intRep.twoPtrValue.ptr1);
    dupPtr->intRep.twoPtrValue.ptr1 = procPtr;
    dupPtr->intRep.twoPtrValue.ptr2 = nullptr;
    dupPtr->objType = &kivProcBodyType;
    procPtr->refCount++;
}

// A compiled body has no source text to give back, so its string form is empty.
void ProcBodyUpdateString(Kiv_Obj *objPtr) {
    KivInitStringRep(objPtr, "", 0);
}

// A lambda value owns two references, one to the record and one to the namespace name. Both
// pointers are read before the cleanup, and both references are dropped.
void LambdaFree(Kiv_Obj *objPtr) {
    auto *procPtr = static_cast<Proc *>(objPtr->intRep.twoPtrValue.ptr1);
    auto *nsObjPtr = static_cast<Kiv_Obj *>(objPtr->intRep.twoPtrValue.ptr2);
    if (--procPtr->refCount <= 0) {
        KivProcCleanupProc(procPtr);
    }
    Kiv_DecrRefCount(nsObjPtr);
}

// The copy shares the record and the namespace name, so each gains a reference to balance what
// LambdaFree will drop.
void LambdaDup(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr) {
    auto *procPtr = static_cast<Proc *>(srcPtr->intRep.twoPtrValue.ptr1);
    auto *nsObjPtr = static_cast<Kiv_Obj *>(srcPtr->intRep.twoPtrValue.ptr2);
    procPtr->refCount++;
    Kiv_IncrRefCount(nsObjPtr);
    dupPtr->intRep.twoPtrValue.ptr1 = procPtr;
    dupPtr->intRep.twoPtrValue.ptr2 = nsObjPtr;
    dupPtr->objType = &kivLambdaType;
}

}  // namespace

extern "C" const Kiv_ObjType kivProcBodyType = {
    "procbody",
    ProcBodyFree,
    ProcBodyDup,
    ProcBodyUpdateString,
    nullptr
};

// There is no procedure to rebuild the string here, so a lambda value has to keep the string it
// was made from. SetLambdaFromAny makes sure one exists before it changes the type.
extern "C" const Kiv_ObjType kivLambdaType = {
    "lambdaExpr",
    LambdaFree,
    LambdaDup,
    nullptr,
    nullptr
};

// ptrAndLongRep.ptr: 1 for a relative level, null for an absolute one;
// ptrAndLongRep.value: the level number.
extern "C" const Kiv_ObjType kivLevelReferenceType = {
    "levelReference",
    nullptr,
    nullptr,
    nullptr,
    nullptr
};

// Type registration is process-wide, while this may be called for several interpreters or threads,
// so it runs exactly once. Only the procbody type is registered by name.
extern "C" void KivInitProcTypes(void) {
    static std::once_flag once;
    std::call_once(once, [] { Kiv_RegisterObjType(&kivProcBodyType); });
}

// Wraps an existing record in a value and adds a count for it, so the caller keeps its own
// reference. The result has no references yet, and a null record gives a null result.
extern "C" Kiv_Obj *KivNewProcBodyObj(Proc *procPtr) {
    if (procPtr == nullptr) {
        return nullptr;
    }
    Kiv_Obj *objPtr = Kiv_NewObj();
    objPtr->intRep.twoPtrValue.ptr1 = procPtr;
    objPtr->intRep.twoPtrValue.ptr2 = nullptr;
    objPtr->objType = &kivProcBodyType;
    procPtr->refCount++;
    return objPtr;
}

// ---------------------------------------------------------------------
// Procedure records
// ---------------------------------------------------------------------

extern "C" int KivCreateProc(Kiv_Interp *interp, Kiv_Namespace *nsPtr, const char *procName,
        Kiv_Obj *argsPtr, Kiv_Obj *bodyPtr, Proc **procPtrPtr) {
    KIV_UNUSED(nsPtr);
    Interp *iPtr = KivInterp(interp);
    Proc *procPtr;
    // A procbody value already carries a finished record. In that case the argument list is only
    // checked against it, and no new locals are made.
    bool precompiled = (bodyPtr->objType == &kivProcBodyType);

    if (precompiled) {
        procPtr = static_cast<Proc *>(bodyPtr->intRep.twoPtrValue.ptr1);
        procPtr->iPtr = iPtr;
        // This count belongs to the new holder, the command or lambda being made. The error path
        // takes back just this count and leaves the record to its other holders.
        procPtr->refCount++;
    } else {
        if (Kiv_IsShared(bodyPtr)) {
            // A private copy: the procedure's cached forms must not be
            // disturbed by other holders of the value.
            int length;
            const char *bytes = Kiv_GetStringFromObj(bodyPtr, &length);
            Kiv_Obj *copyPtr = Kiv_NewStringObj(bytes, length);
            if (ContLineLoc *clPtr = KivContinuationsGet(bodyPtr); clPtr != nullptr) {
                KivContinuationsEnter(copyPtr, clPtr->num, clPtr->loc);
            }
            bodyPtr = copyPtr;
        }
        // The record keeps the body alive from here on. A private copy starts with no references,
        // so this is also what makes it owned, and KivProcCleanupProc drops it on every error path
        // below.
        Kiv_IncrRefCount(bodyPtr);
        procPtr = static_cast<Proc *>(Kiv_Alloc(sizeof(Proc)));
        std::memset(static_cast<void *>(procPtr), 0, sizeof(Proc));
        procPtr->iPtr = iPtr;
        procPtr->refCount = 1;
        procPtr->bodyPtr = bodyPtr;
    }

    // The formal arguments.  A private copy of the list keeps the elements
    // alive whatever happens to the caller's value.
    Kiv_Obj *argsCopy = KivListObjCopy(interp, argsPtr);
    int numArgs = 0;
    Kiv_Obj **argArray = nullptr;
    CompiledLocal *localPtr = nullptr;
    // A null copy means argsPtr is not a valid list. The list call has the interpreter, so the
    // message is its own, and the cleanup below knows that there is no copy to release.
    if (argsCopy == nullptr) {
        goto procError;
    }
    Kiv_IncrRefCount(argsCopy);
    Kiv_ListObjGetElements(nullptr, argsCopy, &numArgs, &argArray);

    if (!precompiled) {
        procPtr->numArgs = numArgs;
        // At this point the formals are the only locals. The compiler adds further ones behind
        // them later, and KivTruncateCompiledLocals goes back to this number before each compile.
        procPtr->numCompiledLocals = numArgs;
    } else if (numArgs > procPtr->numArgs) {
        KivSetError(interp, {"procedure \"", procName, "\": arg list contains ",
                KivDecimal(numArgs), " entries, precompiled header expects ",
                KivDecimal(procPtr->numArgs)},
                {"KIV", "OPERATION", "PROC", "BYTECODELIES"});
        goto procError;
    } else {
        // The walk over the existing formals advances in step with i. The check above guarantees
        // that there are at least numArgs of them.
        localPtr = procPtr->firstLocalPtr;
    }

    for (int i = 0; i < numArgs; i++) {
        int fieldCount;
        Kiv_Obj **fieldValues;
        // Each entry is itself a list: "x" has one field and "{x 5}" has two, a name and a
        // default. An entry that is not a valid list fails here.
        if (Kiv_ListObjGetElements(interp, argArray[i], &fieldCount, &fieldValues) != KIV_OK) {
            goto procError;
        }
        if (fieldCount > 2) {
            KivSetError(interp, {"too many fields in argument specifier \"",
                    Kiv_GetString(argArray[i]), "\""},
                    {"KIV", "OPERATION", "PROC", "FORMALARGUMENTFORMAT"});
            goto procError;
        }
        int nameLength = 0;
        const char *argName = (fieldCount > 0)
                ? Kiv_GetStringFromObj(fieldValues[0], &nameLength) : "";
        if (fieldCount == 0 || nameLength == 0) {
            KivSetError(interp, {"argument with no name"},
                    {"KIV", "OPERATION", "PROC", "FORMALARGUMENTFORMAT"});
            goto procError;
        }
        // Two forms are refused because the name must denote a plain local variable. "a(b)" would
        // be an array element and "a::b" a namespace variable. A lone "(" as in "a(b" and a single
        // colon as in "a:b" are accepted.
        for (int k = 0; k < nameLength; k++) {
            if (argName[k] == '(') {
                if (argName[nameLength - 1] == ')' && k < nameLength - 1) {
                    KivSetError(interp, {"formal parameter \"", Kiv_GetString(argArray[i]),
                            "\" is an array element"},
                            {"KIV", "OPERATION", "PROC", "FORMALARGUMENTFORMAT"});
                    goto procError;
                }
            } else if (argName[k] == ':' && k + 1 < nameLength && argName[k + 1] == ':') {
                KivSetError(interp, {"formal parameter \"", Kiv_GetString(argArray[i]),
                        "\" is not a simple name"},
                        {"KIV", "OPERATION", "PROC", "FORMALARGUMENTFORMAT"});
                goto procError;
            }
        }
        // The name "args" collects the remaining words only in last position. In the list "args x"
        // it is an ordinary formal that takes one word.
        bool isArgs = (i == numArgs - 1) && nameLength == 4 && std::memcmp(argName, "args", 4) == 0;

        if (precompiled) {
            bool hasDefault = (fieldCount == 2);
            // The compiled code addresses formals by slot number, so name, position and presence
            // of a default must all agree with the record. The length is compared first, which
            // keeps memcmp inside both names.
            if (localPtr->nameLength != nameLength
                    || std::memcmp(localPtr->name, argName, static_cast<size_t>(nameLength)) != 0
                    || localPtr->frameIndex != i || !(localPtr->flags & VAR_ARGUMENT)
                    || (localPtr->defValuePtr == nullptr && hasDefault)
                    || (localPtr->defValuePtr != nullptr && !hasDefault)) {
                KivSetError(interp, {"procedure \"", procName, "\": formal parameter ",
                        KivDecimal(i), " is inconsistent with precompiled body"},
                        {"KIV", "OPERATION", "PROC", "BYTECODELIES"});
                goto procError;
            }
            if (hasDefault) {
                int tmpLength, valueLength;
                const char *tmpPtr = Kiv_GetStringFromObj(localPtr->defValuePtr, &tmpLength);
                const char *value = Kiv_GetStringFromObj(fieldValues[1], &valueLength);
                if (valueLength != tmpLength
                        || std::memcmp(value, tmpPtr, static_cast<size_t>(tmpLength)) != 0) {
                    KivSetError(interp, {"procedure \"", procName, "\": formal parameter \"",
                            argName, "\" has default value inconsistent with precompiled body"},
                            {"KIV", "OPERATION", "PROC", "BYTECODELIES"});
                    goto procError;
                }
            }
            // The record may come without this mark, and InitArgsAndLocals depends on it to gather
            // the trailing words into a list.
            if (isArgs) {
                localPtr->flags |= VAR_IS_ARGS;
            }
            localPtr = localPtr->nextPtr;
        } else {
            // The name is stored inline at the end of the structure. A three-letter name takes
            // four bytes past the offset, including the terminating null that the memcpy below
            // copies along.
            size_t size = offsetof(CompiledLocal, name) + static_cast<size_t>(nameLength) + 1;
            auto *newPtr = static_cast<CompiledLocal *>(Kiv_Alloc(static_cast<unsigned>(size)));
            newPtr->nextPtr = nullptr;
            newPtr->nameLength = nameLength;
            newPtr->frameIndex = i;
            newPtr->flags = VAR_ARGUMENT | (isArgs ? VAR_IS_ARGS : 0);
            newPtr->resolveInfo = nullptr;
            if (fieldCount == 2) {
                int valueLength;
                const char *value = Kiv_GetStringFromObj(fieldValues[1], &valueLength);
                // The default is copied into a fresh value, so it does not depend on the argument
                // list, and a change of type in the caller's value cannot affect it.
                newPtr->defValuePtr = Kiv_NewStringObj(value, valueLength);
                Kiv_IncrRefCount(newPtr->defValuePtr);
            } else {
                newPtr->defValuePtr = nullptr;
            }
            std::memcpy(newPtr->name, argName, static_cast<size_t>(nameLength) + 1);
            // Appending at the tail keeps list order equal to slot order. The binding code and the
            // local cache both count along this list to find slot i.
            if (procPtr->firstLocalPtr == nullptr) {
                procPtr->firstLocalPtr = procPtr->lastLocalPtr = newPtr;
            } else {
                procPtr->lastLocalPtr->nextPtr = newPtr;
                procPtr->lastLocalPtr = newPtr;
            }
        }
    }
    // Names and defaults were copied in the loop, so nothing in the record points into the list
    // any more.
    Kiv_DecrRefCount(argsCopy);
    *procPtrPtr = procPtr;
    return KIV_OK;

procError:
    if (argsCopy != nullptr) {
        Kiv_DecrRefCount(argsCopy);
    }
    if (precompiled) {
        // The record existed before this call and others still hold it, so only the count taken
        // above is returned. A freshly made record is destroyed together with the formals added so
        // far.
        procPtr->refCount--;
    } else {
        KivProcCleanupProc(procPtr);
    }
    return KIV_ERROR;
}

// Frees the record and all it owns. Call it only when the last count is gone or, as in
// KivCreateProc, for a new record that nobody else has seen. It also has to cope with a partly
// built record, which is why the zeroed fields matter.
extern "C" void KivProcCleanupProc(Proc *procPtr) {
    Interp *iPtr = procPtr->iPtr;
    if (procPtr->bodyPtr != nullptr) {
        // The body's code refers to this record: it may not outlive it in
        // a value that others still hold.
        ByteCode *codePtr = KivFetchByteCode(procPtr->bodyPtr, &kivByteCodeType);
        if (codePtr != nullptr && codePtr->procPtr == procPtr) {
            KivFreeIntRep(procPtr->bodyPtr);
        }
        Kiv_DecrRefCount(procPtr->bodyPtr);
    }
    // The successor is read before the free, because FreeCompiledLocal releases the node that
    // holds the link.
    for (CompiledLocal *localPtr = procPtr->firstLocalPtr; localPtr != nullptr;) {
        CompiledLocal *nextPtr = localPtr->nextPtr;
        FreeCompiledLocal(localPtr);
        localPtr = nextPtr;
    }
    while (ProcCmdLink *linkPtr = procPtr->cmdLinks) {
        procPtr->cmdLinks = linkPtr->nextPtr;
        Kiv_Free(linkPtr);
    }
    // Only a procedure with a recorded location touches its interpreter:
    // lambda values may outlive theirs.
    if (procPtr->hasBodyLocation && iPtr != nullptr && iPtr->lineProcBodies != nullptr) {
        // The table is keyed by address. An entry left behind would be found by a later record
        // that happens to be allocated at the same place and would give it wrong line numbers.
        Kiv_HashEntry *hPtr = Kiv_FindHashEntry(iPtr->lineProcBodies, procPtr);
        if (hPtr != nullptr) {
            FreeBodyLocation(static_cast<CommandFrame *>(Kiv_GetHashValue(hPtr)));
            Kiv_DeleteHashEntry(hPtr);
        }
    }
    Kiv_Free(procPtr);
}

// Delete operation of the bound command, which drops that command's share of the record.
// Kiv_ProcObjCmd also calls it when the command could not be made; no link exists for it then, so
// the search finds nothing and just the count goes.
extern "C" void KivProcDeleteProc(Kiv_ClientData clientData) {
    auto *procPtr = static_cast<Proc *>(clientData);
    // The command being deleted is the one bound command that carries the
    // deleted flag (it is set just before the delete operation runs).
    for (ProcCmdLink **linkPtrPtr = &procPtr->cmdLinks; *linkPtrPtr != nullptr;
            linkPtrPtr = &(*linkPtrPtr)->nextPtr) {
        ProcCmdLink *linkPtr = *linkPtrPtr;
        if (linkPtr->cmdPtr->flags & CMD_IS_DELETED) {
            *linkPtrPtr = linkPtr->nextPtr;
            Kiv_Free(linkPtr);
            // Another command bound to the same record takes over as its current one, so cmdPtr
            // does not keep pointing at the deleted command. With no links left it becomes null.
            procPtr->cmdPtr = (procPtr->cmdLinks != nullptr) ? procPtr->cmdLinks->cmdPtr : nullptr;
            break;
        }
    }
    // A call in progress holds its own count, so a procedure may delete or redefine itself while
    // running. Its record then goes in InterpProcNR2.
    if (--procPtr->refCount <= 0) {
        KivProcCleanupProc(procPtr);
    }
}

// An imported command is followed to its original first. The delete operation then serves as the
// type mark: only commands made with KivProcDeleteProc carry a Proc as their data. Returns null
// for anything else, a null command included.
extern "C" Proc *KivIsProc(Command *cmdPtr) {
    if (cmdPtr == nullptr) {
        return nullptr;
    }
    Command *origCmdPtr = KivGetOriginalCommand(cmdPtr);
    if (origCmdPtr != nullptr) {
        cmdPtr = origCmdPtr;
    }
    if (cmdPtr->onDelete == KivProcDeleteProc) {
        return static_cast<Proc *>(cmdPtr->objData);
    }
    return nullptr;
}

extern "C" Proc *KivFindProc(Interp *iPtr, const char *procName) {
    auto *cmdPtr = reinterpret_cast<Command *>(
            Kiv_FindCommand(reinterpret_cast<Kiv_Interp *>(iPtr), procName, nullptr, 0));
    return KivIsProc(cmdPtr);
}

extern "C" Kiv_ObjCmdProc *KivGetObjInterpProc(void) {
    return KivObjInterpProc;
}

// ---------------------------------------------------------------------
// proc
// ---------------------------------------------------------------------

namespace {

// An argument list that is exactly "args", with spaces around it only.
bool IsArgsOnly(Kiv_Obj *argsPtr) {
    const char *p = Kiv_GetString(argsPtr);
    while (*p == ' ') {
        p++;
    }
    // The comparison is on text and not on the list, so "  args " matches while "args x" and
    // "{args}" do not. A miss costs nothing but the shortcut, since the procedure still works as
    // usual.
    if (std::strncmp(p, "args", 4) != 0) {
        return false;
    }
    for (p += 4; *p == ' '; p++) {
    }
    return *p == '\0';
}

bool IsBlank(Kiv_Obj *bodyPtr) {
    int length;
    const char *body = Kiv_GetStringFromObj(bodyPtr, &length);
    // The body is blank when the leading white space covers its whole length. An empty body gives
    // 0 == 0 and counts as blank, but one that holds only a comment does not.
    return KivParseAllWhiteSpace(body, length) == length;
}

}  // namespace

// Checks the name, makes the record, then makes the command and links the two. The record is
// complete before the command exists, so a bad argument list or body leaves a procedure of the
// same name untouched.
extern "C" int Kiv_ProcObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    if (objc != 4) {
        Kiv_WrongNumArgs(interp, 1, objv, "name args body");
        return KIV_ERROR;
    }

    const char *fullName = Kiv_GetString(objv[1]);
    Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
    const char *procName;
    KivGetNamespaceForQualName(interp, fullName, nullptr, 0, &nsPtr, &altNsPtr, &cxtNsPtr,
            &procName);
    if (nsPtr == nullptr) {
        KivSetError(interp, {"can't create procedure \"", fullName, "\": unknown namespace"},
                {"KIV", "VALUE", "COMMAND"});
        return KIV_ERROR;
    }
    if (procName == nullptr) {
        KivSetError(interp, {"can't create procedure \"", fullName, "\": bad procedure name"},
                {"KIV", "VALUE", "COMMAND"});
        return KIV_ERROR;
    }
    // Outside the global namespace a simple name with a leading colon would be ambiguous once
    // joined to the namespace name: "::ns" and ":p" would read as "::ns:::p".
    if (nsPtr != iPtr->globalNs && procName[0] == ':') {
        KivSetError(interp, {"can't create procedure \"", procName,
                "\" in non-global namespace with name starting with \":\""},
                {"KIV", "VALUE", "COMMAND"});
        return KIV_ERROR;
    }

    // The simple name is copied: creating the procedure may shimmer the
    // name value.
    std::string simpleName(procName);
    Proc *procPtr;
    if (KivCreateProc(interp, reinterpret_cast<Kiv_Namespace *>(nsPtr), simpleName.c_str(),
            objv[2], objv[3], &procPtr) != KIV_OK) {
        std::string info = "\n    (creating proc \"" + simpleName + "\")";
        Kiv_AddObjErrorInfo(interp, info.data(), static_cast<int>(info.size()));
        return KIV_ERROR;
    }

    // Made in the namespace itself rather than by its full name: one that
    // is being deleted is no longer found by name.
    Kiv_Command cmd = KivNRCreateCommandInNs(interp, nsPtr, simpleName.c_str(), KivObjInterpProc,
            KivNRInterpProc, procPtr, KivProcDeleteProc);
    if (cmd == nullptr) {
        // The record already has the count meant for the command. The delete operation gives it
        // back, and frees the record if nobody else holds it.
        KivProcDeleteProc(procPtr);
        KivSetError(interp, {"can't create procedure \"", fullName, "\": unknown namespace"},
                {"KIV", "VALUE", "COMMAND"});
        return KIV_ERROR;
    }
    auto *linkPtr = static_cast<ProcCmdLink *>(Kiv_Alloc(sizeof(ProcCmdLink)));
    linkPtr->cmdPtr = reinterpret_cast<Command *>(cmd);
    // The newest binding goes to the front, and cmdPtr follows it. One record can have several
    // links when the same procbody value is used by more than one proc command.
    linkPtr->nextPtr = procPtr->cmdLinks;
    procPtr->cmdLinks = linkPtr;
    procPtr->cmdPtr = linkPtr->cmdPtr;
    RecordBodyLocation(iPtr, procPtr, 3);
    // A procedure that takes anything and does nothing: compiled calls
    // only evaluate their words.
    if (objv[3]->objType != &kivProcBodyType && IsArgsOnly(objv[2]) && IsBlank(objv[3])) {
        reinterpret_cast<Command *>(cmd)->compileProc = KivCompileNoOp;
    }
    Kiv_ResetResult(interp);
    return KIV_OK;
}

// ---------------------------------------------------------------------
// Call frames
// ---------------------------------------------------------------------

extern "C" int Kiv_PushCallFrame(Kiv_Interp *interp, Kiv_CallFrame *framePtr,
        Kiv_Namespace *nsPtr, int isProcCallFrame) {
    return KivPushCallFrame(interp, reinterpret_cast<CallFrame *>(framePtr),
            reinterpret_cast<Namespace *>(nsPtr), isProcCallFrame);
}

// Tears down the current frame: variables first, then the name cache, then the frame itself. It
// does not free the memory of the frame or its slots; KivPopStackFrame and PopProcFrame do that
// for frames on the evaluation stack.
extern "C" void Kiv_PopCallFrame(Kiv_Interp *interp) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *framePtr = iPtr->frame;
    if (framePtr->varTablePtr != nullptr || framePtr->numCompiledLocals > 0) {
        // The frame's variables go as seen from its caller, so that unset
        // traces run there.
        CallFrame *savedFramePtr = iPtr->frame;
        CallFrame *savedVarFramePtr = iPtr->varFrame;
        // The outermost frame has no caller to switch to, so its variables are deleted with the
        // frame still current.
        if (framePtr->callerPtr != nullptr) {
            iPtr->frame = framePtr->callerPtr;
            iPtr->varFrame = framePtr->callerVarPtr;
        }
        KivDeleteFrameVars(interp, framePtr);
        // The popped frame has to be current again, since KivPopCallFrame is given no frame and
        // takes the interpreter's own.
        iPtr->frame = savedFramePtr;
        iPtr->varFrame = savedVarFramePtr;
    }
    framePtr->numCompiledLocals = 0;
    // The frame's count on the cache is dropped only after its variables are gone. The pointer is
    // cleared so that the same count cannot be dropped twice.
    if (framePtr->localCachePtr != nullptr) {
        KivReleaseLocalCache(interp, framePtr->localCachePtr);
        framePtr->localCachePtr = nullptr;
    }
    KivPopCallFrame(interp);
}

extern "C" int KivPushStackFrame(Kiv_Interp *interp, Kiv_CallFrame **framePtrPtr,
        Kiv_Namespace *nsPtr, int isProcCallFrame) {
    // The block comes from the evaluation stack, so anything allocated there after it must be
    // freed before KivPopStackFrame is called.
    auto *framePtr = static_cast<Kiv_CallFrame *>(KivStackAlloc(interp, sizeof(CallFrame)));
    *framePtrPtr = framePtr;
    return Kiv_PushCallFrame(interp, framePtr, nsPtr, isProcCallFrame);
}

extern "C" void KivPopStackFrame(Kiv_Interp *interp) {
    // The frame pointer is saved first, because after the pop the interpreter's current frame is
    // already the caller's.
    CallFrame *framePtr = KivInterp(interp)->frame;
    Kiv_PopCallFrame(interp);
    KivStackFree(interp, framePtr);
}

namespace {

// Pops a procedure frame made by PushProcCallFrame and returns its slot
// array and the frame to the evaluation stack (slot array first).
void PopProcFrame(Kiv_Interp *interp, CallFrame *framePtr) {
    // The slot array was allocated after the frame and so lies above it. Its address is read while
    // the frame is still whole.
    Var *localsPtr = framePtr->compiledLocals;
    Kiv_PopCallFrame(interp);
    KivStackFree(interp, localsPtr);
    KivStackFree(interp, framePtr);
}

// Schedules the body's ByteCode against the frame just set up; the
// completion code arrives in the callback pushed before.
int EvalBodyNR(Kiv_Interp *interp, Proc *procPtr) {
    // The fetch relies on PushProcCallFrame having run KivProcCompileProc on this body just
    // before, so usable code is present.
    ByteCode *codePtr = KivFetchByteCode(procPtr->bodyPtr, &kivByteCodeType);
    return KivNRExecuteByteCode(interp, codePtr);
}

// ---------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------

// The wrong-number-of-arguments message of a call: the callee's word (the
// word "lambdaExpr" for a lambda) and the formals.
void ProcWrongNumArgs(Kiv_Interp *interp, int skip) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *framePtr = iPtr->varFrame;
    Proc *procPtr = framePtr->procPtr;
    int numArgs = procPtr->numArgs;
    LocalCache *cachePtr = framePtr->localCachePtr;
    LocalCacheArg *argsPtr = KivLocalCacheArgs(cachePtr);

    auto **desiredObjs = static_cast<Kiv_Obj **>(KivStackAlloc(interp,
            static_cast<int>(sizeof(Kiv_Obj *) * static_cast<size_t>(numArgs + 1))));
    if (framePtr->isProcCallFrame & FRAME_IS_LAMBDA) {
        desiredObjs[0] = Kiv_NewStringObj("lambdaExpr", -1);
    } else {
        // skip counts the words before the first actual argument. It is 1 for a procedure, so this
        // is objv[0], the name it was called by.
        desiredObjs[0] = framePtr->objv[skip - 1];
    }
    Kiv_IncrRefCount(desiredObjs[0]);
    int count = 1;
    const char *tail = nullptr;
    for (int i = 0; i < numArgs; i++) {
        Kiv_Obj *namePtr = cachePtr->varNames[i];
        Kiv_Obj *argObj;
        // For formals "a {b 2} args" the words become the callee, "a" and "?b?", and the tail
        // "?arg ...?" completes the message.
        if (argsPtr[i].defValuePtr != nullptr) {
            argObj = Kiv_NewStringObj("?", 1);
            Kiv_AppendObjToObj(argObj, namePtr);
            Kiv_AppendToObj(argObj, "?", 1);
        } else if (i == numArgs - 1 && (argsPtr[i].flags & VAR_IS_ARGS)) {
            tail = "?arg ...?";
            break;
        } else {
            argObj = namePtr;
        }
        // The reference is taken for new values and cached names alike, so one loop can release
        // them all. The cached names survive it because the cache still holds them.
        Kiv_IncrRefCount(argObj);
        desiredObjs[count++] = argObj;
    }
    Kiv_ResetResult(interp);
    Kiv_WrongNumArgs(interp, count, desiredObjs, tail);
    for (int i = 0; i < count; i++) {
        Kiv_DecrRefCount(desiredObjs[i]);
    }
    KivStackFree(interp, desiredObjs);
}

// Slots after the formals: empty, or linked where a compiled-variable
// resolver supplies the variable.
void InitResolvedLocals(Kiv_Interp *interp, Var *varPtr, CompiledLocal *localPtr, int numLocals) {
    for (int i = 0; i < numLocals; i++, varPtr++) {
        varPtr->varFlags = 0;
        varPtr->value.objPtr = nullptr;
        // When the list of locals runs out the remaining slots are still emptied, because the
        // frame's teardown goes by the slot count and not by the list.
        if (localPtr == nullptr) {
            continue;
        }
        ResolvedLocalInfo *infoPtr = localPtr->resolveInfo;
        if (infoPtr != nullptr && infoPtr->fetchProc != nullptr) {
            Var *targetPtr = infoPtr->fetchProc(interp, infoPtr);
            if (targetPtr != nullptr) {
                // A variable living in a hash table can be unset while this frame links to it. The
                // extra count keeps its storage valid for as long as the link exists.
                if (KivIsVarInHash(targetPtr)) {
                    KivVarInHash(targetPtr)->refCount++;
                }
                varPtr->varFlags = VAR_LINK;
                varPtr->value.linkPtr = targetPtr;
            }
        }
        localPtr = localPtr->nextPtr;
    }
}

// Asks the resolvers again for the non-argument locals of a procedure
// (after its namespace's resolver changed).
void ResolveCompiledLocals(Kiv_Interp *interp, Proc *procPtr, Namespace *nsPtr) {
    Interp *iPtr = KivInterp(interp);
    CompiledLocal *localPtr = procPtr->firstLocalPtr;
    for (int i = 0; localPtr != nullptr; localPtr = localPtr->nextPtr, i++) {
        // Formals always live in the frame and temporaries have no name, so neither is offered to
        // a resolver.
        if (localPtr->flags & (VAR_ARGUMENT | VAR_TEMPORARY)) {
            continue;
        }
        if (localPtr->resolveInfo != nullptr) {
            ResolvedLocalInfo *infoPtr = localPtr->resolveInfo;
            if (infoPtr->deleteProc != nullptr) {
                infoPtr->deleteProc(infoPtr);
            } else {
                Kiv_Free(infoPtr);
            }
            localPtr->resolveInfo = nullptr;
        }
        localPtr->flags &= ~VAR_RESOLVED;
        ResolvedLocalInfo *infoPtr = nullptr;
        // KIV_CONTINUE means that a resolver has no opinion. The namespace's own resolver is asked
        // first, then the interpreter's in list order, and the first other answer ends the search.
        // With any result but KIV_OK and a record, the local stays an ordinary slot.
        int code = KIV_CONTINUE;
        if (nsPtr->compiledVariableResolver != nullptr) {
            code = nsPtr->compiledVariableResolver(interp, localPtr->name, localPtr->nameLength,
                    reinterpret_cast<Kiv_Namespace *>(nsPtr), &infoPtr);
        }
        for (ResolverScheme *resPtr = iPtr->resolverPtr; code == KIV_CONTINUE && resPtr != nullptr;
                resPtr = resPtr->nextPtr) {
            if (resPtr->compiledVarResProc != nullptr) {
                code = resPtr->compiledVarResProc(interp, localPtr->name, localPtr->nameLength,
                        reinterpret_cast<Kiv_Namespace *>(nsPtr), &infoPtr);
            }
        }
        if (code == KIV_OK && infoPtr != nullptr) {
            localPtr->resolveInfo = infoPtr;
            localPtr->flags |= VAR_RESOLVED;
        }
    }
}

// Binds the actual arguments of the frame just pushed to the formals and
// initialises the other slots.
int InitArgsAndLocals(Kiv_Interp *interp, int skip) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *framePtr = iPtr->varFrame;
    Proc *procPtr = framePtr->procPtr;
    ByteCode *codePtr = KivFetchByteCode(procPtr->bodyPtr, &kivByteCodeType);
    LocalCache *cachePtr = GetLocalCache(procPtr, codePtr);
    framePtr->localCachePtr = cachePtr;
    // The frame's own count. Kiv_PopCallFrame drops it, so the names stay valid even if the body
    // is recompiled during the call.
    cachePtr->refCount++;

    int localCt = procPtr->numCompiledLocals;
    auto *varPtr = static_cast<Var *>(KivStackAlloc(interp,
            static_cast<int>(sizeof(Var) * static_cast<size_t>(localCt))));
    framePtr->compiledLocals = varPtr;
    framePtr->numCompiledLocals = localCt;

    int numArgs = procPtr->numArgs;
    // skip leaves out the words before the actual arguments. For "apply $f 1 2" there are 4 words
    // and skip is 2, so argCt is 2.
    int argCt = framePtr->objc - skip;
    Kiv_Obj *const *argObjs = framePtr->objv + skip;
    LocalCacheArg *defPtr = KivLocalCacheArgs(cachePtr);
    int i = 0;
    bool correct = true;

    if (numArgs == 0) {
        correct = (argCt == 0);
    } else {
        // All formals but the last are bound from the words as far as these go. With formals "a {b
        // 2} args" and one word, numArgs is 3 and imax is min(1, 2) = 1, so only "a" comes from
        // the call.
        int imax = (argCt < numArgs - 1) ? argCt : numArgs - 1;
        for (; i < imax; i++, varPtr++) {
            varPtr->varFlags = 0;
            varPtr->value.objPtr = argObjs[i];
            Kiv_IncrRefCount(argObjs[i]);
        }
        // The formals still open before the last need defaults. In the example "b" gets 2. One
        // without a default ends the binding, and i then tells how many slots are filled.
        for (; i < numArgs - 1; i++, varPtr++) {
            Kiv_Obj *objPtr = defPtr[i].defValuePtr;
            if (objPtr == nullptr) {
                correct = false;
                break;
            }
            varPtr->varFlags = 0;
            varPtr->value.objPtr = objPtr;
            Kiv_IncrRefCount(objPtr);
        }
        if (correct) {
            Kiv_Obj *objPtr = nullptr;
            if (defPtr[i].flags & VAR_IS_ARGS) {
                // The rest of the words, if any. With formals "a {b 2} args", five words leave 5 -
                // 2 = 3 for the list, while one word gives 1 - 2 = -1, which becomes an empty list
                // and not an error.
                int n = argCt - i;
                objPtr = (n > 0) ? Kiv_NewListObj(n, argObjs + i) : Kiv_NewListObj(0, nullptr);
            } else if (argCt == numArgs) {
                objPtr = argObjs[i];
            } else if (argCt < numArgs && defPtr[i].defValuePtr != nullptr) {
                objPtr = defPtr[i].defValuePtr;
            }
            if (objPtr == nullptr) {
                correct = false;
            } else {
                varPtr->varFlags = 0;
                varPtr->value.objPtr = objPtr;
                // Each filled slot owns a reference to its value, whether it came from the call, a
                // default or a new list. Deleting the frame's variables gives it back.
                Kiv_IncrRefCount(objPtr);
                varPtr++;
                i++;
            }
        }
    }

    // The remaining slots start empty (or resolved) in every case, so that
    // the frame can be popped safely.
    CompiledLocal *localPtr = procPtr->firstLocalPtr;
    // localPtr is moved past the filled slots so that it matches varPtr, which the binding has
    // already advanced i places.
    for (int k = 0; k < i && localPtr != nullptr; k++) {
        localPtr = localPtr->nextPtr;
    }
    Namespace *nsPtr = framePtr->nsPtr;
    if (correct && localCt > numArgs
            && (nsPtr->compiledVariableResolver != nullptr || iPtr->resolverPtr != nullptr)) {
        // KivProcCompileProc sets this flag for precompiled code whose namespace resolver changed,
        // since such code cannot be compiled again. Clearing it makes the new lookup happen once
        // and not on every call.
        if (codePtr->flags & KIV_BYTECODE_RESOLVE_VARS) {
            ResolveCompiledLocals(interp, procPtr, nsPtr);
            codePtr->flags &= ~KIV_BYTECODE_RESOLVE_VARS;
        }
        InitResolvedLocals(interp, varPtr, localPtr, localCt - i);
    } else {
        for (int k = i; k < localCt; k++, varPtr++) {
            varPtr->varFlags = 0;
            varPtr->value.objPtr = nullptr;
        }
    }
    if (!correct) {
        // The message is built from the frame and its cache, so this must run before the caller
        // pops the frame.
        ProcWrongNumArgs(interp, skip);
        return KIV_ERROR;
    }
    return KIV_OK;
}

// ---------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------

// Adds the procedure's line to the error information.  The name is cut to
// 60 bytes, back to a whole character.
void AppendProcErrorLine(Kiv_Interp *interp, const char *kind, Kiv_Obj *nameObj) {
    constexpr int kLimit = 60;
    int nameLen;
    const char *name = Kiv_GetStringFromObj(nameObj, &nameLen);
    bool overflow = nameLen > kLimit;
    int shown = overflow ? KivUtfCutLength(name, nameLen, kLimit) : nameLen;
    char buf[160];
    // With at most 60 bytes of name, the text reaches about 101 bytes even with "lambda term", the
    // dots and an 11-character line number, so it fits the buffer and n is its true length.
    int n = std::snprintf(buf, sizeof buf, "\n    (%s \"%.*s%s\" line %d)", kind, shown, name,
            overflow ? "..." : "", KivInterp(interp)->errorLine);
    Kiv_AddObjErrorInfo(interp, buf, n);
}

void MakeProcError(Kiv_Interp *interp, Kiv_Obj *procNameObj) {
    AppendProcErrorLine(interp, "procedure", procNameObj);
}

void MakeLambdaError(Kiv_Interp *interp, Kiv_Obj *procNameObj) {
    AppendProcErrorLine(interp, "lambda term", procNameObj);
}

// Ensures the body is ready to run and pushes the procedure's frame on the
// evaluation stack.
int PushProcCallFrame(Proc *procPtr, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[],
        bool isLambda) {
    // cmdPtr must be set before the call gets here. KivNRInterpProc takes it from the bound
    // commands, and KivNRApplyObjCmd lends a temporary one.
    Namespace *nsPtr = procPtr->cmdPtr->ns;
    // Compiling comes before anything is allocated, so a failure leaves no frame to undo.
    if (KivProcCompileProc(interp, procPtr, procPtr->bodyPtr, nsPtr,
            isLambda ? "body of lambda term" : "body of proc",
            Kiv_GetString(objv[isLambda ? 1 : 0])) != KIV_OK) {
        return KIV_ERROR;
    }
    auto *framePtr = static_cast<CallFrame *>(KivStackAlloc(interp, sizeof(CallFrame)));
    KivPushCallFrame(interp, framePtr, nsPtr,
            isLambda ? (FRAME_IS_PROC | FRAME_IS_LAMBDA) : FRAME_IS_PROC);
    framePtr->objc = objc;
    // The words are not copied, so the caller's array must stay valid until the call has finished.
    framePtr->objv = objv;
    framePtr->procPtr = procPtr;
    return KIV_OK;
}

// The completion of a procedure call.  data: the name word, the error
// operation, the frame.
int InterpProcNR2(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *procNameObj = static_cast<Kiv_Obj *>(data[0]);
    auto *errorProc = reinterpret_cast<ProcErrorProc *>(data[1]);
    auto *framePtr = static_cast<CallFrame *>(data[2]);
    Proc *procPtr = framePtr->procPtr;

    // Returns the count taken in KivNRInterpProcCore. This may free the record, so procPtr is not
    // used after this point; the rest works from the frame, which holds its own count on the name
    // cache.
    if (--procPtr->refCount <= 0) {
        KivProcCleanupProc(procPtr);
    }
    switch (result) {
    case KIV_RETURN:
        // A return ends here: the return information decides what code the caller sees. Other
        // codes not listed pass through unchanged.
        result = KivUpdateReturnInfo(interp);
        break;
    // Loops do not reach across a procedure call, so a break or continue that arrives here found
    // no loop in the body and becomes an error.
    case KIV_BREAK:
    case KIV_CONTINUE:
        KivSetError(interp, {
                result == KIV_BREAK
                ? "invoked \"break\" outside of a loop"
                : "invoked \"continue\" outside of a loop"},
                {"KIV", "RESULT", "UNEXPECTED"});
        result = KIV_ERROR;
        break;
    default:
        break;
    }
    if (result == KIV_ERROR) {
        errorProc(interp, procNameObj);
    }
    PopProcFrame(interp, framePtr);
    return result;
}

}  // namespace

// Makes sure that the body has code valid for this record, namespace and interpreter, and compiles
// it only when the cached code fails a check. Precompiled code has no source to compile from, so
// it is updated in place or refused.
extern "C" int KivProcCompileProc(Kiv_Interp *interp, Proc *procPtr, Kiv_Obj *bodyPtr,
        Namespace *nsPtr, const char *description, const char *procName) {
    KIV_UNUSED(description);
    KIV_UNUSED(procName);
    Interp *iPtr = KivInterp(interp);
    ByteCode *codePtr = KivFetchByteCode(bodyPtr, &kivByteCodeType);
    if (codePtr != nullptr) {
        Interp *codeIPtr = static_cast<Interp *>(codePtr->interpHandle->ptr);
        bool precompiled = (codePtr->flags & KIV_BYTECODE_PRECOMPILED) != 0;
        // Code is tied to the interpreter that compiled it. Ordinary code is dropped and compiled
        // afresh here, but precompiled code cannot be, so the call fails.
        if (codeIPtr != iPtr) {
            if (precompiled) {
                KivSetError(interp, {"a precompiled script jumped interps"},
                        {"KIV", "OPERATION", "PROC", "CROSSINTERPBYTECODE"});
                return KIV_ERROR;
            }
            codePtr = nullptr;
        } else if (codePtr->compileEpoch != iPtr->compiledCodeEpoch || codePtr->nsPtr != nsPtr) {
            if (precompiled) {
                codePtr->compileEpoch = iPtr->compiledCodeEpoch;
                codePtr->nsPtr = nsPtr;
            } else {
                codePtr = nullptr;
            }
        }
        // This test is separate because precompiled code that was just given a new namespace must
        // still be matched against that namespace's resolver epoch.
        if (codePtr != nullptr && codePtr->nsEpoch != nsPtr->compileResolverEpoch) {
            if (precompiled) {
                codePtr->nsEpoch = nsPtr->compileResolverEpoch;
                codePtr->flags |= KIV_BYTECODE_RESOLVE_VARS;
            } else {
                codePtr = nullptr;
            }
        }
        // Code made for another procedure (or as a plain script), or found
        // stale while running, is compiled again.
        if (codePtr != nullptr && !precompiled
                && (codePtr->procPtr != procPtr || (codePtr->flags & KIV_BYTECODE_RECOMPILE))) {
            codePtr = nullptr;
        }
    }
    if (codePtr != nullptr) {
        return KIV_OK;
    }

    // The compiler rebuilds the locals beyond the formals.
    KivTruncateCompiledLocals(procPtr, procPtr->numArgs);
    // The compiler reads the current procedure from the interpreter and adds new locals to it. It
    // is reset below whether or not the compile succeeds, so that later scripts are not taken for
    // this body.
    iPtr->compiledProcPtr = procPtr;
    CallFrame *framePtr;
    // A plain namespace frame, not a procedure frame, makes names resolve in the procedure's
    // namespace while compiling and not in the caller's. It is popped on success and failure
    // alike.
    KivPushStackFrame(interp, reinterpret_cast<Kiv_CallFrame **>(&framePtr),
            reinterpret_cast<Kiv_Namespace *>(nsPtr), 0);
    iPtr->invokeCmdFramePtr = BodyLocation(iPtr, procPtr);
    iPtr->invokeWord = 0;
    int code = KivSetByteCodeFromAny(interp, bodyPtr, nullptr, nullptr);
    iPtr->invokeCmdFramePtr = nullptr;
    iPtr->compiledProcPtr = nullptr;
    KivPopStackFrame(interp);
    return code;
}

// Keeps the first locals and frees the rest, repairing the tail pointer so that later appends go
// to the right place. Keeping 0 empties the list. The caller should not ask for more than exist,
// since the count is set to keep without a check.
extern "C" void KivTruncateCompiledLocals(Proc *procPtr, int keep) {
    CompiledLocal *lastKept = nullptr;
    CompiledLocal *localPtr = procPtr->firstLocalPtr;
    for (int i = 0; i < keep && localPtr != nullptr; i++) {
        lastKept = localPtr;
        localPtr = localPtr->nextPtr;
    }
    while (localPtr != nullptr) {
        CompiledLocal *nextPtr = localPtr->nextPtr;
        FreeCompiledLocal(localPtr);
        localPtr = nextPtr;
    }
    if (lastKept == nullptr) {
        procPtr->firstLocalPtr = nullptr;
        procPtr->lastLocalPtr = nullptr;
    } else {
        lastKept->nextPtr = nullptr;
        procPtr->lastLocalPtr = lastKept;
    }
    procPtr->numCompiledLocals = keep;
}

// Fills only the slots past the formals, which must already be bound. Existing contents of the
// later slots are overwritten without being released, so this suits a fresh slot array only.
extern "C" void KivInitCompiledLocals(Kiv_Interp *interp, CallFrame *framePtr, Namespace *nsPtr) {
    KIV_UNUSED(nsPtr);
    Proc *procPtr = framePtr->procPtr;
    int numArgs = procPtr->numArgs;
    CompiledLocal *localPtr = procPtr->firstLocalPtr;
    for (int k = 0; k < numArgs && localPtr != nullptr; k++) {
        localPtr = localPtr->nextPtr;
    }
    int count = framePtr->numCompiledLocals - numArgs;
    if (count > 0) {
        InitResolvedLocals(interp, framePtr->compiledLocals + numArgs, localPtr, count);
    }
}

// Runs the call whose frame PushProcCallFrame has just pushed. On a binding error the frame is
// popped here, since no completion callback has been queued yet. Afterwards InterpProcNR2 does the
// popping.
extern "C" int KivNRInterpProcCore(Kiv_Interp *interp, Kiv_Obj *procNameObj, int skip,
        ProcErrorProc *errorProc) {
    Interp *iPtr = KivInterp(interp);
    CallFrame *framePtr = iPtr->varFrame;
    if (InitArgsAndLocals(interp, skip) != KIV_OK) {
        PopProcFrame(interp, framePtr);
        return KIV_ERROR;
    }
    Proc *procPtr = framePtr->procPtr;
    // Keeps the record alive until InterpProcNR2, even if the body deletes or redefines its own
    // procedure.
    procPtr->refCount++;
    // The callback is queued before the body is scheduled. Callbacks run last in, first out, so it
    // comes after everything the body queues and sees the body's final code.
    KivNRAddCallback(interp, InterpProcNR2, procNameObj, reinterpret_cast<Kiv_ClientData>(errorProc),
            framePtr, nullptr);
    return EvalBodyNR(interp, procPtr);
}

extern "C" int KivNRInterpProc(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    auto *procPtr = static_cast<Proc *>(clientData);
    // An apply of the same record (through a shared body) may have lent it
    // a temporary command since: run in the bound command's namespace.
    if (procPtr->cmdLinks != nullptr) {
        procPtr->cmdPtr = procPtr->cmdLinks->cmdPtr;
    }
    if (PushProcCallFrame(procPtr, interp, objc, objv, false) != KIV_OK) {
        return KIV_ERROR;
    }
    return KivNRInterpProcCore(interp, objv[0], 1, MakeProcError);
}

// Entry for callers that need the result at once: it runs the scheduled form to completion before
// returning.
extern "C" int KivObjInterpProc(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, KivNRInterpProc, clientData, objc, objv);
}

// ---------------------------------------------------------------------
// apply
// ---------------------------------------------------------------------

namespace {

// Converts a value to a lambda term of this interpreter.
int SetLambdaFromAny(Kiv_Interp *interp, Kiv_Obj *objPtr) {
    int objc;
    Kiv_Obj **objv;
    // Asking for the string first makes sure that one exists. The lambda type cannot rebuild it
    // later.
    const char *name = Kiv_GetString(objPtr);
    if (Kiv_ListObjGetElements(nullptr, objPtr, &objc, &objv) != KIV_OK
            || (objc != 2 && objc != 3)) {
        KivSetError(interp, {"can't interpret \"", name, "\" as a lambda expression"},
                {"KIV", "VALUE", "LAMBDA"});
        return KIV_ERROR;
    }
    // The elements stay alive through a private copy of the list while
    // the value changes type.
    Kiv_Obj *copyPtr = KivListObjCopy(nullptr, objPtr);
    Kiv_IncrRefCount(copyPtr);
    Kiv_ListObjGetElements(nullptr, copyPtr, &objc, &objv);

    Proc *procPtr;
    if (KivCreateProc(interp, nullptr, name, objv[0], objv[1], &procPtr) != KIV_OK) {
        std::string info = "\n    (parsing lambda expression \"";
        info += name;
        info += "\")";
        Kiv_AddObjErrorInfo(interp, info.data(), static_cast<int>(info.size()));
        Kiv_DecrRefCount(copyPtr);
        return KIV_ERROR;
    }
    // A lambda has no command of its own. Each apply call sets this pointer before the record is
    // used.
    procPtr->cmdPtr = nullptr;

    Kiv_Obj *nsObjPtr;
    if (objc == 2) {
        nsObjPtr = Kiv_NewStringObj("::", 2);
    } else {
        nsObjPtr = objv[2];
        const char *nsName = Kiv_GetString(nsObjPtr);
        // The namespace is taken from the global one: "foo" becomes "::foo", while "::foo" is kept
        // as it is. An empty name fails the first comparison and becomes "::".
        if (nsName[0] != ':' || nsName[1] != ':') {
            nsObjPtr = Kiv_NewStringObj("::", 2);
            Kiv_AppendObjToObj(nsObjPtr, objv[2]);
        }
    }
    Kiv_IncrRefCount(nsObjPtr);
    Kiv_DecrRefCount(copyPtr);

    // Only now is the old form dropped, when nothing can fail any more. On the earlier errors the
    // value keeps the type it had.
    KivFreeIntRep(objPtr);
    objPtr->intRep.twoPtrValue.ptr1 = procPtr;
    objPtr->intRep.twoPtrValue.ptr2 = nsObjPtr;
    objPtr->objType = &kivLambdaType;
    return KIV_OK;
}

// The temporary command record an apply call lends its lambda.
struct ApplyExtra {
    Command cmd;
};

// data: the ApplyExtra, whether this call started the ensemble rewrite.
int ApplyNR2(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    auto *extraPtr = static_cast<ApplyExtra *>(data[0]);
    // Only the call that started the rewrite may reset it; for nested ones the outer call still
    // needs it.
    if (KivDataInt(data[1])) {
        KivResetRewriteEnsemble(interp, 1);
    }
    KivStackFree(interp, extraPtr);
    return result;
}

}  // namespace

extern "C" int KivNRApplyObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "lambdaExpr ?arg ...?");
        return KIV_ERROR;
    }
    Kiv_Obj *lambdaPtr = objv[1];
    // A cached lambda from another interpreter refers to that interpreter's record, so the value
    // is converted again for this one.
    if (lambdaPtr->objType != &kivLambdaType
            || static_cast<Proc *>(lambdaPtr->intRep.twoPtrValue.ptr1)->iPtr != iPtr) {
        if (SetLambdaFromAny(interp, lambdaPtr) != KIV_OK) {
            return KIV_ERROR;
        }
    }
    auto *procPtr = static_cast<Proc *>(lambdaPtr->intRep.twoPtrValue.ptr1);
    auto *nsObjPtr = static_cast<Kiv_Obj *>(lambdaPtr->intRep.twoPtrValue.ptr2);

    Kiv_Namespace *nsPtr;
    if (KivGetNamespaceFromObj(interp, nsObjPtr, &nsPtr) != KIV_OK) {
        return KIV_ERROR;
    }

    auto *extraPtr = static_cast<ApplyExtra *>(KivStackAlloc(interp, sizeof(ApplyExtra)));
    // Only the namespace and the count are filled in, which is what a call needs from its command.
    // The zeroed rest marks every other operation as absent.
    std::memset(static_cast<void *>(&extraPtr->cmd), 0, sizeof(Command));
    extraPtr->cmd.ns = reinterpret_cast<Namespace *>(nsPtr);
    extraPtr->cmd.refCount = 1;
    procPtr->cmdPtr = &extraPtr->cmd;

    int isRoot = KivInitRewriteEnsemble(interp, 1, 0, objv);
    if (PushProcCallFrame(procPtr, interp, objc, objv, true) != KIV_OK) {
        KivResetRewriteEnsemble(interp, isRoot);
        KivStackFree(interp, extraPtr);
        return KIV_ERROR;
    }
    // Queued before InterpProcNR2, so it runs after it. The frame and its slots, allocated later,
    // are thus off the evaluation stack before the command record is freed. It also cleans up when
    // the binding of arguments fails.
    KivNRAddCallback(interp, ApplyNR2, extraPtr, KivIntData(isRoot), nullptr, nullptr);
    return KivNRInterpProcCore(interp, lambdaPtr, 2, MakeLambdaError);
}

extern "C" int Kiv_ApplyObjCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, KivNRApplyObjCmd, clientData, objc, objv);
}

// ---------------------------------------------------------------------
// Levels
// ---------------------------------------------------------------------

namespace {

void BadLevel(Kiv_Interp *interp, const char *name) {
    KivSetError(interp, {"bad level \"", name, "\""}, {"KIV", "VALUE", "STACKLEVEL"});
}

// The frame of a level on the variable-frame chain, or null.
CallFrame *FindLevel(Interp *iPtr, long level) {
    if (level < 0) {
        return nullptr;
    }
    for (CallFrame *framePtr = iPtr->varFrame; framePtr != nullptr;
            framePtr = framePtr->callerVarPtr) {
        if (framePtr->level == level) {
            return framePtr;
        }
        // Levels fall along the chain, so once a frame lies below the wanted level it cannot
        // follow. From level 3, a search for 5 stops at the first frame.
        if (framePtr->level < level) {
            break;
        }
    }
    return nullptr;
}

// Reads an unsigned decimal integer (after an optional '#'): true and the
// value when the whole text is one.
bool ParseLevelNumber(const char *text, long *valuePtr) {
    // At least one digit is required, which rules out an empty text and signs. Trailing characters
    // are refused further down, so "12x" is no level.
    if (*text < '0' || *text > '9') {
        return false;
    }
    long value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        if (value > 0x7fffffff) {
            return false;
        }
    }
    if (*text != '\0') {
        return false;
    }
    *valuePtr = value;
    return true;
}

// Caches the parsed level in the value. Callers fetch the string first, because the old form is
// freed here and this type cannot rebuild a string.
void SetLevelReference(Kiv_Obj *objPtr, bool relative, long level) {
    KivFreeIntRep(objPtr);
    objPtr->intRep.ptrAndLongRep.ptr = relative ? reinterpret_cast<void *>(1) : nullptr;
    objPtr->intRep.ptrAndLongRep.value = static_cast<unsigned long>(level);
    objPtr->objType = &kivLevelReferenceType;
}

}  // namespace

// Returns 1 when the value named a level, 0 when it did not and the caller's level was used, and
// -1 with a message on error. The first two let uplevel tell whether its first word was used up.
extern "C" int KivObjGetFrame(Kiv_Interp *interp, Kiv_Obj *objPtr, CallFrame **framePtrPtr) {
    Interp *iPtr = KivInterp(interp);
    long curLevel = iPtr->varFrame->level;
    long level;
    int result = 1;

    if (objPtr == nullptr) {
        level = curLevel - 1;
        result = 0;
    } else if (objPtr->objType == &kivLevelReferenceType) {
        long n = static_cast<long>(objPtr->intRep.ptrAndLongRep.value);
        // The cache stores the number as written and not the resulting level, so one value works
        // at any depth. A relative 1 gives level 2 when used at level 3 and level 4 at level 5.
        level = (objPtr->intRep.ptrAndLongRep.ptr != nullptr) ? curLevel - n : n;
    } else if (objPtr->objType == &kivIntType) {
        long n = objPtr->intRep.longValue;
        if (n < 0) {
            BadLevel(interp, Kiv_GetString(objPtr));
            return -1;
        }
        level = curLevel - n;
    } else {
        const char *name = Kiv_GetString(objPtr);
        long n;
        if (name[0] == '#') {
            if (!ParseLevelNumber(name + 1, &n)) {
                BadLevel(interp, name);
                return -1;
            }
            SetLevelReference(objPtr, false, n);
            level = n;
        } else if (name[0] >= '0' && name[0] <= '9') {
            int value;
            if (Kiv_GetInt(interp, name, &value) != KIV_OK) {
                return -1;
            }
            if (value < 0) {
                BadLevel(interp, name);
                return -1;
            }
            SetLevelReference(objPtr, true, value);
            level = curLevel - value;
        } else {
            level = curLevel - 1;
            result = 0;
        }
    }

    CallFrame *framePtr = FindLevel(iPtr, level);
    if (framePtr == nullptr) {
        // When no level was given, the one that failed is the implied "1", so the message names
        // that and not the command word.
        BadLevel(interp, (objPtr != nullptr && result != 0) ? Kiv_GetString(objPtr) : "1");
        return -1;
    }
    *framePtrPtr = framePtr;
    return result;
}

// The same rules as KivObjGetFrame for a plain string, with nothing cached. A name that starts
// with neither "#" nor a digit means one level up and returns 0.
extern "C" int KivGetFrame(Kiv_Interp *interp, const char *name, CallFrame **framePtrPtr) {
    Interp *iPtr = KivInterp(interp);
    long curLevel = iPtr->varFrame->level;
    long level;
    int result = 1;
    long n;
    if (name == nullptr) {
        level = curLevel - 1;
        result = 0;
        name = "1";
    } else if (name[0] == '#') {
        if (!ParseLevelNumber(name + 1, &n)) {
            BadLevel(interp, name);
            return -1;
        }
        level = n;
    } else if (name[0] >= '0' && name[0] <= '9') {
        if (!ParseLevelNumber(name, &n)) {
            BadLevel(interp, name);
            return -1;
        }
        level = curLevel - n;
    } else {
        level = curLevel - 1;
        result = 0;
        name = "1";
    }
    CallFrame *framePtr = FindLevel(iPtr, level);
    if (framePtr == nullptr) {
        BadLevel(interp, name);
        return -1;
    }
    *framePtrPtr = framePtr;
    return result;
}

// ---------------------------------------------------------------------
// uplevel
// ---------------------------------------------------------------------

namespace {

// data: the variable frame to restore.
int UplevelCallback(Kiv_ClientData data[], Kiv_Interp *interp, int result) {
    Interp *iPtr = KivInterp(interp);
    // Restored for every result code, before anything else runs, so that an error or a return
    // inside the script cannot leave the caller in the wrong variable frame.
    iPtr->varFrame = static_cast<CallFrame *>(data[0]);
    if (result == KIV_ERROR) {
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, "\n    (\"uplevel\" body line %d)", iPtr->errorLine);
        Kiv_AddObjErrorInfo(interp, buf, n);
    }
    return result;
}

}  // namespace

extern "C" int KivNRUplevelObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    if (objc < 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "?level? command ?arg ...?");
        return KIV_ERROR;
    }
    CallFrame *framePtr;
    int result = KivObjGetFrame(interp, objv[1], &framePtr);
    if (result == -1) {
        return KIV_ERROR;
    }
    // result is 1 if a level word was used and 0 if not, so the script starts at word 2 or word 1.
    // "uplevel 1" alone gives first = 2 with objc = 2 and is refused for want of a script.
    int first = 1 + result;
    if (first >= objc) {
        Kiv_WrongNumArgs(interp, 1, objv, "?level? command ?arg ...?");
        return KIV_ERROR;
    }
    Kiv_ResetResult(interp);

    CallFrame *savedVarFramePtr = iPtr->varFrame;
    // Only the variable frame changes, while the frame chain itself stays as it is. The restoring
    // callback is queued before the script, so it runs after it.
    iPtr->varFrame = framePtr;
    KivNRAddCallback(interp, UplevelCallback, savedVarFramePtr, nullptr, nullptr, nullptr);
    // A single word is evaluated as it stands, which keeps its cached code and its source
    // position. Several words are joined into a new script that has no position of its own.
    if (first == objc - 1) {
        return KivNREvalObjEx(interp, objv[first], 0, iPtr->innermostCommandFrame, first);
    }
    Kiv_Obj *objPtr = Kiv_ConcatObj(objc - first, objv + first);
    return KivNREvalObjEx(interp, objPtr, 0, nullptr, 0);
}

extern "C" int Kiv_UplevelObjCmd(Kiv_ClientData clientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, KivNRUplevelObjCmd, clientData, objc, objv);
}

// ---------------------------------------------------------------------
// tailcall
// ---------------------------------------------------------------------

extern "C" int KivNRTailcallObjCmd(Kiv_ClientData, Kiv_Interp *interp, int objc,
        Kiv_Obj *const objv[]) {
    Interp *iPtr = KivInterp(interp);
    if (objc < 1) {
        Kiv_WrongNumArgs(interp, 1, objv, "?command? ?arg ...?");
        return KIV_ERROR;
    }
    // The variable frame is tested, so inside an uplevel it is the target frame that must belong
    // to a procedure and that receives the tail call.
    CallFrame *framePtr = iPtr->varFrame;
    if (!(framePtr->isProcCallFrame & FRAME_IS_PROC)) {
        KivSetError(interp, {"tailcall can only be called from a proc or lambda"},
                {"KIV", "TAILCALL", "ILLEGAL"});
        return KIV_ERROR;
    }
    // A later tailcall in the same frame replaces a pending one. With no command words it just
    // cancels it, and the procedure returns normally.
    if (framePtr->tailcallPtr != nullptr) {
        Kiv_DecrRefCount(framePtr->tailcallPtr);
        framePtr->tailcallPtr = nullptr;
    }
    if (objc > 1) {
        Kiv_Obj *listPtr = Kiv_NewListObj(0, nullptr);
        // The namespace name goes first, so the command can later be looked up where the procedure
        // ran, although its frame will be gone by then. The words follow unchanged.
        Kiv_ListObjAppendElement(nullptr, listPtr,
                Kiv_NewStringObj(framePtr->nsPtr->qualifiedName, -1));
        for (int i = 1; i < objc; i++) {
            Kiv_ListObjAppendElement(nullptr, listPtr, objv[i]);
        }
        Kiv_IncrRefCount(listPtr);
        framePtr->tailcallPtr = listPtr;
    }
    Kiv_ResetResult(interp);
    // The return code ends the body at once, with the command stored in the frame and not run
    // here.
    return KIV_RETURN;
}
