/*
 * kivProcInt.h --
 */
#ifndef KIV_PROC_INT_H_INCLUDED
#define KIV_PROC_INT_H_INCLUDED
#include "kivInt.h"
#endif
