/*
 * kivTomMath.h --
 *
 *	Public calls that exchange arbitrary-precision integers (libtommath's
 *	mp_int) with the library.  Include this header after, or instead of,
 *	kiv.h where big integers are needed.
 */

#ifndef KIV_TOMMATH_H_INCLUDED
#define KIV_TOMMATH_H_INCLUDED

#include "kiv.h"
#include <tommath.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_DECL(slot, ret, name, params)
#define KIV_BIGDECL(slot, ret, name, params) KIV_EXTERN ret name params;
#include "kivDecls.h"
#undef KIV_BIGDECL
#undef KIV_DECL

#ifdef __cplusplus
}
#endif

#endif /* KIV_TOMMATH_H_INCLUDED */
