/*
 * kivOpcodes.h --
 *
 *	The opcodes of the bytecode engine as an enumeration, generated from
 *	the instruction list in kivOpcodes.def (the order there is the opcode).
 */

#ifndef KIV_OPCODES_H_INCLUDED
#define KIV_OPCODES_H_INCLUDED

enum KivOpcode : unsigned char {
#define KIV_INSTRUCTION(enumName, name, bytes, stackEffect, numOperands, op1, op2) enumName,
#include "kivOpcodes.def"
#undef KIV_INSTRUCTION
    KIV_LAST_INST_OPCODE = INST_EXPAND_DROP
};

#endif /* KIV_OPCODES_H_INCLUDED */
