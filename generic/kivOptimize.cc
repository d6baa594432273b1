// The peephole optimizer of compiled code: removes instruction pairs that
// cancel out, threads jumps through jumps and no-ops, and blanks code that
// cannot be reached after a "done".

#include "kivCompile.h"

#include <vector>

namespace {

// Rewrites the finished bytecode of a CompileEnv in place, in three passes that each walk the code
// instruction by instruction with the lengths from the instruction table. Removed instructions are
// overwritten with one-byte no-ops instead of being closed up, so jump distances, command offsets
// and exception ranges stay valid; the code gets shorter only when a dead tail is cut off by
// moving codeNext back. The first and last passes consult a map of target offsets, because an
// instruction that control can reach from elsewhere must not be merged with or removed along with
// what precedes it.
inline int InstLength(const unsigned char *pc) {
    return KivGetInstructionTable()[*pc].numBytes;
}

bool IsShortJump(int op) {
    return op == INST_JUMP_1 || op == INST_JUMP_TRUE_1 || op == INST_JUMP_FALSE_1;
}

bool IsJump(int op) {
    return IsShortJump(op) || op == INST_JUMP_4 || op == INST_JUMP_TRUE_4 || op == INST_JUMP_FALSE_4;
}

// The distance is signed and counts from the jump's own opcode byte, not from the instruction
// after it.
int JumpDistance(const unsigned char *pc) {
    return IsShortJump(*pc) ? KivGetInt1AtPtr(pc + 1) : KivGetInt4AtPtr(pc + 1);
}

void MarkTarget(std::vector<char> &targets, int offset) {
    // Offsets outside the code are dropped silently, so callers need not check what they computed.
    if (offset >= 0 && offset < static_cast<int>(targets.size())) {
        targets[static_cast<size_t>(offset)] = 1;
    }
}

// Every offset control may reach other than by falling through, plus every
// command start and the end of the code.
std::vector<char> FindTargets(CompileEnv *envPtr) {
    int numBytes = KivCurrCodeOffset(envPtr);
    // The extra element makes the offset just past the last instruction a valid index, since a
    // jump may lead there.
    std::vector<char> targets(static_cast<size_t>(numBytes) + 1, 0);
    targets[static_cast<size_t>(numBytes)] = 1;
    unsigned char *start = envPtr->codeStart;
    for (unsigned char *pc = start; pc < envPtr->codeNext; pc += InstLength(pc)) {
        auto offset = static_cast<int>(pc - start);
        if (IsJump(*pc)) {
            MarkTarget(targets, offset + JumpDistance(pc));
        } else if (*pc == INST_START_COMMAND) {
            MarkTarget(targets, offset + KivGetInt4AtPtr(pc + 1));
        } else if (*pc == INST_JUMP_TABLE) {
            auto *infoPtr = static_cast<JumptableInfo *>(
                    envPtr->auxDataArrayPtr[KivGetUInt4AtPtr(pc + 1)].clientData);
            Kiv_HashSearch search;
            for (Kiv_HashEntry *hPtr = Kiv_FirstHashEntry(&infoPtr->hashTable, &search);
                    hPtr != nullptr; hPtr = Kiv_NextHashEntry(&search)) {
                // The table's values are distances from the jump table instruction, stored
                // directly in the hash value pointer.
                MarkTarget(targets, offset
                        + static_cast<int>(reinterpret_cast<intptr_t>(Kiv_GetHashValue(hPtr))));
            }
        } else if (*pc == INST_RETURN_CODE_BRANCH) {
            // Marks the offsets 1, 3, 5 and 7 bytes after this opcode as places where control can
            // resume.
            for (int i = 1; i < 9; i += 2) {
                MarkTarget(targets, offset + i);
            }
        }
    }
    // Marking command starts keeps a rewrite from spanning two commands, whose code ranges are
    // recorded separately.
    for (int i = 0; i < envPtr->numCommands; i++) {
        MarkTarget(targets, envPtr->cmdMapPtr[i].codeOffset);
    }
    for (int i = 0; i < envPtr->exceptArrayNext; i++) {
        ExceptionRange *rangePtr = &envPtr->exceptArrayPtr[i];
        if (rangePtr->type == CATCH_EXCEPTION_RANGE) {
            MarkTarget(targets, rangePtr->catchOffset);
        } else {
            MarkTarget(targets, rangePtr->breakOffset);
            MarkTarget(targets, rangePtr->continueOffset);
        }
    }
    return targets;
}

inline bool IsTarget(const std::vector<char> &targets, const unsigned char *start,
        const unsigned char *pc) {
    return targets[static_cast<size_t>(pc - start)] != 0;
}

// The range is half open, and it must cover whole instructions, or leftover operand bytes would be
// read as opcodes.
void Blank(unsigned char *from, unsigned char *to) {
    for (unsigned char *p = from; p < to; p++) {
        *p = INST_NOP;
    }
}

// Opcodes that convert their operands to numbers themselves.
bool ConvertsNumbers(int op) {
    // The range tests depend on the opcode order in kivOpcodes.def; an instruction moved or
    // inserted there can change what they match.
    return (op >= INST_INCR_SCALAR_1 && op <= INST_INCR_STK)
            || (op >= INST_JUMP_TRUE_1 && op <= INST_NOT) || op == INST_TRY_CVT_TO_NUMERIC
            || op == INST_EXPON;
}

bool IsEmptyLiteral(CompileEnv *envPtr, const unsigned char *pc) {
    unsigned int index = (*pc == INST_PUSH_1) ? KivGetUInt1AtPtr(pc + 1) : KivGetUInt4AtPtr(pc + 1);
    int length;
    Kiv_GetStringFromObj(KivFetchLiteral(envPtr, index), &length);
    return length == 0;
}

// Pass 1: pairs of instructions whose effects cancel.
void RemoveZeroEffects(CompileEnv *envPtr) {
    std::vector<char> targets = FindTargets(envPtr);
    unsigned char *start = envPtr->codeStart;
    unsigned char *end = envPtr->codeNext;
    for (unsigned char *pc = start; pc < end; pc += InstLength(pc)) {
        unsigned char *next = pc + InstLength(pc);
        // No-ops between the two instructions do not matter unless one is a target, where another
        // path could join.
        while (next < end && *next == INST_NOP && !IsTarget(targets, start, next)) {
            next++;
        }
        // A path that jumps to the second instruction never ran the first, so changing the pair
        // would alter that path.
        if (next >= end || IsTarget(targets, start, next)) {
            continue;
        }
        switch (*pc) {
        case INST_PUSH_1:
        case INST_PUSH_4:
            if (*next == INST_POP) {
                // For a two-byte push followed directly by a pop, this leaves three no-ops.
                Blank(pc, next + 1);
            } else if (*next == INST_CONCAT_1 && KivGetUInt1AtPtr(next + 1) == 2
                    && IsEmptyLiteral(envPtr, pc)) {
                // Joining the value below with an empty string gives that value's text again; with
                // a count other than 2 the concatenation would still have work to do. The range
                // takes in the count byte.
                Blank(pc, next + 2);
            }
            break;
        case INST_NOT: {
            static const unsigned char inverse[][2] = {
                {INST_JUMP_TRUE_1, INST_JUMP_FALSE_1}, {INST_JUMP_FALSE_1, INST_JUMP_TRUE_1},
                {INST_JUMP_TRUE_4, INST_JUMP_FALSE_4}, {INST_JUMP_FALSE_4, INST_JUMP_TRUE_4}
            };
            for (const auto &pair : inverse) {
                if (*next == pair[0]) {
                    *next = pair[1];
                    *pc = INST_NOP;
                    // Without leaving the loop here, the next pair would turn the jump back: true
                    // becomes false, then false becomes true.
                    break;
                }
            }
            break;
        }
        case INST_TRY_CVT_TO_NUMERIC:
            if (ConvertsNumbers(*next)) {
                *pc = INST_NOP;
            }
            break;
        default:
            break;
        }
    }
}

// Pass 2: jumps go straight to where their chain of jumps and no-ops ends.
void ThreadJumps(CompileEnv *envPtr) {
    unsigned char *start = envPtr->codeStart;
    unsigned char *end = envPtr->codeNext;
    // Each step follows one no-op or jump, so the code size bounds the walk even when jumps form a
    // cycle.
    int limit = KivCurrCodeOffset(envPtr);
    for (unsigned char *pc = start; pc < end; pc += InstLength(pc)) {
        if (!IsJump(*pc)) {
            continue;
        }
        int dist = JumpDistance(pc);
        for (int steps = 0; steps < limit; steps++) {
            unsigned char *dest = pc + dist;
            if (dest < start || dest >= end) {
                break;
            }
            int newDist;
            if (*dest == INST_NOP) {
                // Distances stay relative to pc throughout, so stepping over a no-op adds one and
                // following a jump adds that jump's distance.
                newDist = dist + 1;
            } else if (*dest == INST_JUMP_1 || *dest == INST_JUMP_4) {
                newDist = dist + JumpDistance(dest);
            } else {
                break;
            }
            // A short jump keeps its one-byte operand, so the walk stops at the last distance that
            // fits: with distance 10 to a jump of 200, the sum 210 exceeds 127 and 10 stays.
            if (newDist == 0 || (IsShortJump(*pc) && (newDist < -128 || newDist > 127))) {
                break;
            }
            dist = newDist;
        }
        if (IsShortJump(*pc)) {
            KivStoreInt1AtPtr(dist, pc + 1);
        } else {
            KivStoreInt4AtPtr(dist, pc + 1);
        }
    }
}

// Pass 3: what follows a "done" up to the next target cannot run.
void RemoveUnreachable(CompileEnv *envPtr) {
    // The map is built afresh because threading may have left some old destinations without any
    // jump to them.
    std::vector<char> targets = FindTargets(envPtr);
    unsigned char *start = envPtr->codeStart;
    unsigned char *end = envPtr->codeNext;
    for (unsigned char *pc = start; pc < end; pc += InstLength(pc)) {
        if (*pc != INST_DONE) {
            continue;
        }
        unsigned char *p = pc + 1;
        while (p < end && !IsTarget(targets, start, p)) {
            p += InstLength(p);
        }
        if (p >= end) {
            // Cut off the tail; commands may not reach past the new end.
            envPtr->codeNext = pc + 1;
            auto newEnd = static_cast<int>(pc + 1 - start);
            for (int i = 0; i < envPtr->numCommands; i++) {
                CmdLocation *locPtr = &envPtr->cmdMapPtr[i];
                // With a new end of 20, a command at 12 of 15 bytes is cut to 8; one starting past
                // the end gets length 0.
                if (locPtr->codeOffset + locPtr->numCodeBytes > newEnd) {
                    locPtr->numCodeBytes = newEnd - locPtr->codeOffset;
                    if (locPtr->numCodeBytes < 0) {
                        locPtr->numCodeBytes = 0;
                    }
                }
            }
            return;
        }
        // With "done" at 10 and the next target at 15, bytes 11 to 14 become no-ops.
        Blank(pc + 1, p);
        pc = p - 1;  // a one-byte instruction: the loop steps to p
    }
}

}  // namespace

// The order matters: threading skips the no-ops left by the first pass, and by bypassing
// intermediate jumps it can expose more code after a "done" as unreachable.
extern "C" void KivOptimizeBytecode(CompileEnv *envPtr) {
    RemoveZeroEffects(envPtr);
    ThreadJumps(envPtr);
    RemoveUnreachable(envPtr);
}
