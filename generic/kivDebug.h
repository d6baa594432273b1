/*
 * kivDebug.h --
 *
 *	The debug switches of the core library, in one place.  KIV_DEBUG is 1
 *	in Debug builds (NDEBUG not defined) and in the sanitizer builds (the
 *	build defines KIV_DEBUG_CHECKS), else 0.  It turns on KIV_ASSERT: the
 *	checks of invariants the code relies on (a current call frame exists,
 *	reference counts do not drop below zero, the callback stack still
 *	holds the trampoline's root).  A failed check is a panic naming the
 *	condition and where it is.  In release builds the checks compile to
 *	nothing and their conditions are not evaluated, so a condition must
 *	not have effects the code needs.
 */

#ifndef KIV_DEBUG_H_INCLUDED
#define KIV_DEBUG_H_INCLUDED

#if !defined(NDEBUG) || defined(KIV_DEBUG_CHECKS)
#define KIV_DEBUG 1
#else
#define KIV_DEBUG 0
#endif

/* Reports a failed KIV_ASSERT through the panic procedure; never returns. */
extern "C" __attribute__((visibility("hidden"), noreturn)) void KivAssertFailed(
        const char *condition, const char *file, int line);

#if KIV_DEBUG
#define KIV_ASSERT(cond) \
    (__builtin_expect(!!(cond), 1) ? (void)0 : KivAssertFailed(#cond, __FILE__, __LINE__))
#else
#define KIV_ASSERT(cond) ((void)sizeof((cond) ? 1 : 0))
#endif

#endif /* KIV_DEBUG_H_INCLUDED */
