/*
 * Decodes one set of chunks on plain pthreads and reports each thread's counts and times through a
 * C interface. The run function checks its arguments, starts the workers and joins them. A worker
 * prepares its own memory, applies its class, meets the others at a barrier and then repeats whole
 * passes over the chunks until its deadline. Workers share the barrier and the read-only input,
 * and each writes only its own result slot, so the results need no lock and are complete after the
 * join. A separate function tells whether a coverage runtime is linked in.
 */
#include "weight-coding/throughput/BenchShim.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "platform/concurrency/ThreadRegistry.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "weight-coding/throughput/ChunkDecode.hpp"
#include "weight-coding/throughput/QualityOfServiceClass.hpp"
#include "weight-coding/throughput/StartBarrier.hpp"
#include "weight-coding/throughput/ThreadClock.hpp"

// Coverage runtimes, when linked in: GCC's gcov and clang's profile runtime. Weak references
// resolve to null in a program built without them.
// NOLINTBEGIN(bugprone-reserved-identifier): the runtimes define these names.
extern "C" void __gcov_dump(void) __attribute__((weak));
extern "C" void __gcov_init(void*) __attribute__((weak));
extern "C" int __llvm_profile_runtime __attribute__((weak));
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using namespace corvane;
using namespace corvane::CodedDecodeThroughput;

constexpr std::int64_t memoryAlignment = 16384;
// Inclusive: 64 workers run, 65 are refused with -1.
constexpr int maximumBenchWorkers = 64;

// All pointers are borrowed and have to outlive the thread, which the join in the run function
// ensures. The three arrays run in parallel with chunkCount entries each.
struct BenchArguments {
    StartBarrier* barrier;
    const std::uint8_t* input;
    std::size_t inputBytes;
    const std::int64_t* offsets;
    const std::uint32_t* frameSizes;
    const std::uint32_t* decodedSizes;
    std::size_t chunkCount;
    bool highPlane;
    double seconds;
    std::uint32_t qosClass;
    corvane_zstd_bench_worker* result;
};

// Searches by converting each class to its number. A number that matches none gives an empty
// result, and the thread's class is then left as it is.
std::optional<QoSClass> qosClassNumbered(std::uint32_t number) {
    for (QoSClass qos : {QoSClass::userInteractive, QoSClass::userInitiated, QoSClass::defaultClass, QoSClass::utility,
                         QoSClass::background}) {
        if (qualityOfServiceClass(qos) == number) return qos;
    }
    return std::nullopt;
}

// Applies the class as our threads do (a nice level, best effort) and keeps the outcome in the
// thread registry for the thread's life, unnamed, so the thread's class reads back like any other.
class RegisteredClass {
public:
    // Has to be constructed on the thread it describes, since both the thread id and the class are
    // those of the calling thread.
    explicit RegisteredClass(std::uint32_t qosClass) : tid_(::gettid()) {
        const std::optional<QoSClass> qos = qosClassNumbered(qosClass);
        if (!qos) return;
        ThreadRecord record;
        record.tid = tid_;
        record.qos = applyQoSToCurrentThread(*qos);
        ThreadRegistry::shared().add(std::move(record));
        registered_ = true;
    }
    // An unknown class added no entry, so there is none to remove.
    ~RegisteredClass() {
        if (registered_) ThreadRegistry::shared().remove(tid_);
    }
    // A copy would remove the same registry entry a second time.
    RegisteredClass(const RegisteredClass&) = delete;
    RegisteredClass& operator=(const RegisteredClass&) = delete;

private:
    pid_t tid_;
    bool registered_ = false;
};

// The memory one thread decodes with; absent members mean the set-up failed.
struct ThreadMemory {
    std::optional<AlignedBuffer> input;
    std::optional<AlignedBuffer> workspace;
    std::optional<AlignedBuffer> scratch;
    std::optional<AlignedBuffer> output;
    ZstdDecodingContext* context = nullptr;

    // The workspace needs no check of its own: a context is only ever set after the workspace
    // exists.
    bool ready() const { return context != nullptr && input && scratch && output; }
};

ThreadMemory prepare(const BenchArguments& arguments) {
    ThreadMemory memory;
    try {
        // An empty input still asks for one byte, so the buffer size is never zero.
        memory.input.emplace(static_cast<std::int64_t>(std::max<std::size_t>(arguments.inputBytes, 1)),
                             memoryAlignment);
        const std::size_t contextBytes = corvane_zstd_dctx_size();
        memory.workspace.emplace(static_cast<std::int64_t>(std::max<std::size_t>(contextBytes, 1)), memoryAlignment);
        memory.scratch.emplace(static_cast<std::int64_t>(highPlaneScratchBytes), memoryAlignment);
        memory.output.emplace(static_cast<std::int64_t>(chunkOutputBytes), memoryAlignment);
        memory.context =
            corvane_zstd_init_dctx(memory.workspace->pointer(), static_cast<std::size_t>(memory.workspace->count()));
        // Each thread decodes from its own copy of the input, made before the barrier and so
        // outside the timed loop.
        std::memcpy(memory.input->pointer(), arguments.input, arguments.inputBytes);
        // Touched now so that no page is first faulted in inside the timed loop.
        std::memset(memory.scratch->pointer(), 0, highPlaneScratchBytes);
        std::memset(memory.output->pointer(), 0, chunkOutputBytes);
    } catch (const std::exception&) {
        // Failure is passed on through ready() instead of an exception, which must not leave the
        // thread function. The thread also still has to reach the barrier, where the others wait
        // for it.
        memory.context = nullptr;
    }
    return memory;
}

void decodePasses(const BenchArguments& arguments, ThreadMemory& memory, corvane_zstd_bench_worker& result) {
    const auto* input = reinterpret_cast<const std::uint8_t*>(memory.input->pointer());
    auto* scratch = reinterpret_cast<std::uint8_t*>(memory.scratch->pointer());
    auto* output = reinterpret_cast<std::uint8_t*>(memory.output->pointer());
    const CodedTransform transform = arguments.highPlane ? CodedTransform::bf16HighPlane : CodedTransform::bytes;

    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const std::uint64_t cpuStart = threadProcessorNanoseconds();
    const double span = std::trunc(arguments.seconds * 1e9);
    // Converting a double that does not fit 64 bits is undefined, so a span that would pass the
    // end of the clock becomes the latest possible deadline. 0.5 seconds gives start + 500000000;
    // 1e11 seconds would be 1e20 ns, beyond 2^64, and gives UINT64_MAX.
    const std::uint64_t deadline = span >= 18446744073709551616.0 - static_cast<double>(start)
                                       ? UINT64_MAX
                                       : start + static_cast<std::uint64_t>(span);
    // The clock is checked only between passes, so every pass is finished and each chunk is
    // decoded equally often. Zero seconds still gives one full pass.
    do {
        for (std::size_t i = 0; i < arguments.chunkCount; ++i) {
            const ChunkDecodeResult decoded =
                decodeChunk(memory.context, scratch, transform, input + arguments.offsets[i], arguments.frameSizes[i],
                            arguments.decodedSizes[i], output);
            result.chunks += 1;
            // A chunk that did not decode delivered no bytes: it counts as a failure only.
            if (decoded.status == zstdDecoded) {
                result.decoded_bytes += arguments.decodedSizes[i];
            } else {
                result.failures += 1;
            }
            result.entropy_ns += decoded.entropyNanoseconds;
            // Times of failed chunks count here as well. The minimum relies on the thread function
            // having set it to UINT64_MAX beforehand.
            result.entropy_min_ns = std::min(result.entropy_min_ns, decoded.entropyNanoseconds);
            result.copy_ns += decoded.copyOutNanoseconds;
        }
    } while (MonotonicClock::nowNanoseconds() < deadline);
    result.wall_ns = MonotonicClock::nowNanoseconds() - start;
    result.cpu_ns = threadProcessorNanoseconds() - cpuStart;
}

// Every chunk lies inside the input and decodes into one output buffer.
bool chunksFit(const std::uint8_t* input, std::size_t inputBytes, const std::int64_t* offsets,
               const std::uint32_t* frameSizes, const std::uint32_t* decodedSizes, std::size_t chunkCount,
               bool highPlane) {
    if (input == nullptr || offsets == nullptr || frameSizes == nullptr || decodedSizes == nullptr) return false;
    for (std::size_t i = 0; i < chunkCount; ++i) {
        // A negative offset has to be refused before the cast below, which would turn it into a
        // huge positive one. The high plane needs an even decoded size, because half of it is the
        // length of the low plane.
        if (offsets[i] < 0 || decodedSizes[i] > chunkOutputBytes || (highPlane && decodedSizes[i] % 2 != 0))
            return false;
        // Summed in 64 bits, where a non-negative offset plus two 32-bit sizes cannot wrap. Offset
        // 1000, frame 100 and 4000 decoded bytes end at 3100 with the high plane and at 1100
        // without.
        const std::uint64_t end =
            static_cast<std::uint64_t>(offsets[i]) + frameSizes[i] + (highPlane ? decodedSizes[i] / 2 : 0);
        if (end > inputBytes) return false;
    }
    return true;
}

}  // namespace

extern "C" {

int corvane_coverage_instrumented(void) {
    // Only the addresses are tested and nothing is called; one symbol present is enough.
    const bool gcov = &__gcov_dump != nullptr || &__gcov_init != nullptr;
    const bool llvm = &__llvm_profile_runtime != nullptr || &__llvm_profile_write_file != nullptr;
    return gcov || llvm ? 1 : 0;
}

void* corvane_zstd_bench_thread(void* argument) {
    const auto& arguments = *static_cast<const BenchArguments*>(argument);
    corvane_zstd_bench_worker& result = *arguments.result;
    // Clears whatever the caller's slot held. The minimum starts at the largest value so that the
    // first chunk replaces it.
    result = corvane_zstd_bench_worker{};
    result.entropy_min_ns = UINT64_MAX;

    ThreadMemory memory = prepare(arguments);
    // Declared outside the try block so that the registry entry lasts until the thread function
    // returns.
    std::optional<RegisteredClass> registered;
    try {
        registered.emplace(arguments.qosClass);
    } catch (const std::exception&) {
        // Without a registry entry the thread reads back as unspecified; it still runs.
    }
    // Reached even when the set-up failed; a thread that stayed away would leave the others
    // waiting.
    arguments.barrier->arriveAndWait();
    // Read back from the running thread instead of copied from the arguments, so it shows the
    // class actually in effect.
    result.qos_class = currentQualityOfServiceClass();

    if (!memory.ready()) {
        // One failure with zero chunks marks a thread that never began decoding.
        result.failures = 1;
    } else {
        decodePasses(arguments, memory, result);
    }
    // No chunk was timed, so the starting value must not be reported as a time.
    if (result.entropy_min_ns == UINT64_MAX) result.entropy_min_ns = 0;
    return nullptr;
}

int corvane_zstd_bench_run(const void* input, std::size_t inputBytes, const std::int64_t* offsets,
                           const std::uint32_t* frameSizes, const std::uint32_t* decodedSizes, std::size_t chunkCount,
                           int highPlane, int workers, double seconds, std::uint32_t qosClass,
                           corvane_zstd_bench_worker* results) {
    const auto* bytes = static_cast<const std::uint8_t*>(input);
    // Written as a negated comparison so that NaN is refused too; `seconds < 0` would let it
    // through.
    if (chunkCount == 0 || workers < 1 || workers > maximumBenchWorkers || results == nullptr || !(seconds >= 0) ||
        !chunksFit(bytes, inputBytes, offsets, frameSizes, decodedSizes, chunkCount, highPlane != 0)) {
        return -1;
    }
    try {
        StartBarrier barrier(workers);
        std::vector<BenchArguments> blocks;
        // Threads keep pointers into this vector while later blocks are added. Without the
        // reservation, growth would move the blocks away under running threads.
        blocks.reserve(static_cast<std::size_t>(workers));
        std::vector<pthread_t> threads;
        // With the room reserved, adding a started thread cannot throw and skip the join.
        threads.reserve(static_cast<std::size_t>(workers));
        bool creationFailed = false;
        for (int i = 0; i < workers; ++i) {
            blocks.push_back(BenchArguments{&barrier, bytes, inputBytes, offsets, frameSizes, decodedSizes, chunkCount,
                                            highPlane != 0, seconds, qosClass, &results[i]});
            // The class is applied by each thread itself at its start (a nice level); the
            // attributes keep the default stack.
            pthread_attr_t attributes;
            pthread_t thread;
            int rc = ::pthread_attr_init(&attributes);
            if (rc == 0) {
                rc = ::pthread_create(&thread, &attributes, &corvane_zstd_bench_thread, &blocks.back());
                ::pthread_attr_destroy(&attributes);
            }
            if (rc != 0) {
                // The barrier was set up for all workers, but only i were started. If the sixth of
                // eight fails (i = 5), the five running threads would wait for good unless the
                // count is lowered.
                barrier.expectOnly(i);
                creationFailed = true;
                break;
            }
            threads.push_back(thread);
        }
        // The barrier and the argument blocks are locals that the threads still use, so none of
        // them may go before every started thread has ended.
        for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
        // After a failed creation the started threads have still run and filled their slots, but
        // the run as a whole reports -1.
        return creationFailed ? -1 : 0;
    } catch (const std::exception&) {
        // Exceptions stop here and become -1, because callers use this function through a C
        // interface.
        return -1;
    }
}

}  // extern "C"
