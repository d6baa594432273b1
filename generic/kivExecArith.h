/*
 * kivExecArith.h --
 *
 *	The numeric operations of the bytecode engine and of the expression
 *	operator commands: arithmetic, bitwise, shift, unary, comparison and
 *	logical operators on integers, big integers and doubles, the string
 *	ordering used when operands are not numbers, increments, and the error
 *	reports those operations share.
 *
 *	Operands are classified by KivGetNumberFromObj; values that already
 *	hold an "int" or "double" internal form are never parsed, and two
 *	"int" operands take paths that neither allocate nor touch big integers.
 */

#ifndef KIV_EXEC_ARITH_H_INCLUDED
#define KIV_EXEC_ARITH_H_INCLUDED

#include "kivInt.h"
#include "kivOpcodes.h"

/*
 * KivExecArith --
 *	Applies the binary operator opcode (INST_ADD, INST_SUB, INST_MULT,
 *	INST_DIV, INST_MOD, INST_EXPON, INST_BITOR, INST_BITXOR, INST_BITAND,
 *	INST_LSHIFT or INST_RSHIFT) to the left operand valuePtr and the right
 *	operand value2Ptr.
 *
 *	Success: when valuePtr is unshared (refCount <= 1) the result is
 *	written into valuePtr itself (its string form discarded) and valuePtr
 *	is returned; otherwise a new value with refCount 0 is returned.
 *	Failure: returns nullptr and leaves the message and error code in
 *	interp (nothing is reported when interp is null).  The operands' values
 *	are never changed on failure (their internal forms may have been
 *	converted to numbers).  valuePtr and value2Ptr may be the same value.
 */
KIV_INTERNAL Kiv_Obj *KivExecArith(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr,
        Kiv_Obj *value2Ptr);

/*
 * KivExecUnary --
 *	Applies INST_UPLUS, INST_UMINUS, INST_BITNOT, INST_NOT or
 *	INST_TRY_CVT_TO_NUMERIC to valuePtr, with the result contract of
 *	KivExecArith.  Two exceptions, both leaving the value as it is:
 *	INST_TRY_CVT_TO_NUMERIC returns a non-numeric operand unchanged (no
 *	error), and INST_UPLUS / INST_TRY_CVT_TO_NUMERIC return a number that
 *	already has no string form unchanged even when it is shared.  Callers
 *	therefore treat a result equal to valuePtr as "the operand is the
 *	result".
 */
KIV_INTERNAL Kiv_Obj *KivExecUnary(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr);

/*
 * KivExecCompare --
 *	Evaluates INST_EQ, INST_NEQ, INST_LT, INST_GT, INST_LE, INST_GE,
 *	INST_LOR or INST_LAND on the two operands and stores 0 or 1 in
 *	*resultPtr.  Numbers compare numerically (a NaN makes every comparison
 *	false except INST_NEQ), anything else by KivStringCompareObjs.
 *	Returns KIV_OK, or KIV_ERROR (message and error code in interp, when
 *	not null) when an operand of INST_LOR / INST_LAND is not a boolean.
 */
KIV_INTERNAL int KivExecCompare(Kiv_Interp *interp, int opcode, Kiv_Obj *valuePtr,
        Kiv_Obj *value2Ptr, int *resultPtr);

/*
 * KivCompareTwoNumbers --
 *	Exact ordering of two numeric values (integers, big integers, doubles;
 *	no rounding in mixed comparisons): -1, 0 or 1.  Both values must be
 *	numbers (callers test that first).  NaN is not ordered; should one
 *	reach here it counts as equal to another NaN and above every number.
 */
KIV_INTERNAL int KivCompareTwoNumbers(Kiv_Obj *valuePtr, Kiv_Obj *value2Ptr);

/*
 * KivStringCompareObjs --
 *	Compares the texts of two values: <0, 0 or >0.  The same value is equal
 *	to itself.  With checkEq non-zero only equality matters: values of
 *	different lengths are unequal without looking at their content, and
 *	texts are compared bytewise.  Otherwise texts are ordered by character
 *	code (a text that is a prefix of another is smaller).
 */
KIV_INTERNAL int KivStringCompareObjs(Kiv_Obj *valuePtr, Kiv_Obj *value2Ptr, int checkEq);

/*
 * KivIncrObj --
 *	Adds the integer incrPtr to the integer valuePtr, in place.  valuePtr
 *	must be unshared (panics "KivIncrObj called with shared object"
 *	otherwise).  Either value not an integer (or big integer): KIV_ERROR
 *	with the integer parser's message; for the increment
 *	"\n    (reading increment)" is also added to the error information.
 *	interp may be null.  The sum is exact (a big integer when it leaves
 *	the 64-bit range).
 */
KIV_INTERNAL int KivIncrObj(Kiv_Interp *interp, Kiv_Obj *valuePtr, Kiv_Obj *incrPtr);

/*
 * KivIllegalExprOperandType --
 *	Reports that operand is not acceptable to the operator opcode:
 *	"can't use <description> as operand of \"<operator>\"" with error code
 *	{ARITH DOMAIN <description>}, the description saying what the operand
 *	is ("non-numeric string", "floating-point value", ...).  Returns
 *	KIV_ERROR; interp may be null.
 */
KIV_INTERNAL int KivIllegalExprOperandType(Kiv_Interp *interp, int opcode, Kiv_Obj *operand);

/*
 * KivExprFloatError --
 *	Reports a failed floating-point computation whose result is value and
 *	after which errno was errnoValue: a domain error (EDOM or a NaN), an
 *	overflow or underflow (ERANGE or an infinite value; underflow when the
 *	value is zero), or an unknown error naming errno.  Returns KIV_ERROR;
 *	interp may be null.
 */
KIV_INTERNAL int KivExprFloatError(Kiv_Interp *interp, double value, int errnoValue);

#endif /* KIV_EXEC_ARITH_H_INCLUDED */
