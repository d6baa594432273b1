// Counting allocator for the benchmarks: the process's malloc family is
// interposed (Kiv_Alloc is malloc-based) so a benchmark can report heap
// allocations per operation.
#ifndef KIV_BENCH_ALLOC_COUNT_H
#define KIV_BENCH_ALLOC_COUNT_H

// Number of malloc/realloc/calloc calls made by the process so far.
unsigned long KivBenchHeapAllocs();

#endif
