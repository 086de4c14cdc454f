// Every program that links the tensor library fixes the C library's heap mapping threshold at its
// start (glibc): heap blocks of 128 KiB and more get mappings of their own, returned to the system
// when freed. Left to itself the heap raises that threshold to each large block freed (up to
// 32 MiB), so prompt-sized host buffers (a prefill's results and input copies, the array library's
// blocks) come from the heap after the first and stay resident after their free, past a turn's
// stated price. Setting it also fixes the heap's trim threshold. Compiled into each program, so
// that it holds before the first large block whatever the program runs.
#include <malloc.h>

namespace {

constexpr int heapAtStartMappingThreshold = 128 * 1024;

[[gnu::constructor]] void fixHeapMappingThresholdAtStart() { ::mallopt(M_MMAP_THRESHOLD, heapAtStartMappingThreshold); }

}  // namespace
