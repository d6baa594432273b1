/*
 * kivOpcodes.h --
 *
 *	The opcode numbers of the bytecode engine as an enumeration, generated
 *	from the instruction table kivOpcodes.def (ORDER OP: the enumerators
 *	follow the table's lines).  Shared by the compiler, the engine, the
 *	listing and the numeric operations.
 */

#ifndef KIV_OPCODES_H_INCLUDED
#define KIV_OPCODES_H_INCLUDED

enum KivOpcode : unsigned char {
#define KIV_INSTRUCTION(enumName, ...) enumName,
#include "kivOpcodes.def"
#undef KIV_INSTRUCTION
    KIV_LAST_INSTRUCTION
};

#endif /* KIV_OPCODES_H_INCLUDED */
