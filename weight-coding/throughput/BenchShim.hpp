// The measuring shim: plain functions with C linkage that run the plain-thread decode arm on
// the platform's thread library, keeping each thread's results in a fixed 64-byte record of
// counters, and that tell whether the program was built with coverage counters.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One thread's results; zeroed by the caller and written only by its thread. Times in
// nanoseconds. `decoded_bytes` counts only chunks that decoded; `entropy_min_ns` is 0 when the
// thread decoded nothing.
struct corvane_zstd_bench_worker {
    std::uint64_t chunks;
    std::uint64_t decoded_bytes;
    std::uint64_t entropy_ns;
    std::uint64_t entropy_min_ns;
    std::uint64_t copy_ns;
    std::uint64_t cpu_ns;
    std::uint64_t wall_ns;
    std::uint32_t qos_class;
    std::uint32_t failures;
};

// 1 when the running program carries coverage counters (GCC --coverage or clang's profile
// runtime), else 0.
int corvane_coverage_instrumented(void);

// Starts `workers` threads (1 to 64) at quality-of-service class `qosClass`; after a common
// start line each decodes every chunk of its own copy of `input`, in order, pass after pass,
// until `seconds` have passed, then writes results[i]. Chunk i's frame starts at offsets[i];
// with `highPlane` it holds decodedSizes[i] / 2 high bytes and the raw low plane follows it.
// Returns 0, or -1 when the arguments are refused (no chunks, a worker count outside 1...64,
// missing arrays, seconds negative or NaN, a chunk outside the input or larger than 131,072
// decoded bytes) or a thread could not be created (the threads already started are joined).
int corvane_zstd_bench_run(const void* input, std::size_t inputBytes, const std::int64_t* offsets,
                           const std::uint32_t* frameSizes, const std::uint32_t* decodedSizes, std::size_t chunkCount,
                           int highPlane, int workers, double seconds, std::uint32_t qosClass,
                           corvane_zstd_bench_worker* results);

// The body of one benchmark thread; `argument` is the block corvane_zstd_bench_run made for it.
void* corvane_zstd_bench_thread(void* argument);

}  // extern "C"

static_assert(sizeof(corvane_zstd_bench_worker) == 64, "the shim's per-thread record is 64 bytes");
