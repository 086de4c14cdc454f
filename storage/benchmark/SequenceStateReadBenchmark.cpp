/*
 * Times many small scattered reads from a crew of threads against one large read on the calling
 * thread, over rounds that alternate which goes first. The offsets are all planned from the seed
 * before any file is touched; then the file, one descriptor and the buffers are prepared, and the
 * rounds run one after another. The crew's threads live through all rounds, so starting them is
 * not part of the timing. Medians over the rounds give the final ratio. A failed read throws out
 * of the run, so a returned Result covers every planned round.
 */
#include "storage/benchmark/SequenceStateReadBenchmark.hpp"

#include "platform/concurrency/NamedThread.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/content/FileGenerator.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvane::SequenceStateReadBenchmark {
namespace {

constexpr std::uint64_t kSlot = static_cast<std::uint64_t>(slotBytes);

// Returns a uniform number in [0, m) from the high 64 bits of a 64 by 64 bit product. A plain
// modulo would favour some values whenever m does not divide 2^64. The low half tells whether a
// draw falls into the uneven part, and such a draw is repeated.
std::uint64_t boundedDraw(SplitMix64& generator, std::uint64_t m) {
    unsigned __int128 product = static_cast<unsigned __int128>(generator.next()) * m;
    auto low = static_cast<std::uint64_t>(product);
    if (low < m) {
        // Equals 2^64 mod m, computed in unsigned arithmetic. For m = 3 it is 1, so only a low
        // half of exactly 0 is redrawn. The division is needed only when low < m, which is rare
        // for small m.
        const std::uint64_t t = (0 - m) % m;
        while (low < t) {
            product = static_cast<unsigned __int128>(generator.next()) * m;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// Fisher-Yates from the front: position i swaps with one of the elements from i to the end, and
// the last element has no choice left. The number and order of draws are part of the plan, so
// changing them gives other offsets for the same seed.
template <typename T>
void shuffle(std::vector<T>& list, SplitMix64& generator) {
    if (list.size() < 2) return;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        const auto k = boundedDraw(generator, list.size() - i);
        std::swap(list[i], list[i + k]);
    }
}

// A full positioned read with the benchmark's errors.
void readFully(int fd, void* buffer, std::size_t length, std::uint64_t offset, const std::string& path,
               bool dropPages) {
    const PositionalTransfer transfer = preadFull(fd, buffer, length, offset);
    if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", path, transfer.errorNumber);
    if (transfer.bytes < length)
        throw StorageCoreError::shortTransfer("pread", path, offset + transfer.bytes,
                                              static_cast<std::int64_t>(length - transfer.bytes), 0);
    // Runs before the caller takes its end time, so on this route dropping the pages is part of
    // the phase's measured time.
    if (dropPages) ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

// queueDepth dedicated threads that run one phase together when released, so every phase
// has exactly that many readers in flight.
class ReaderCrew {
public:
    explicit ReaderCrew(std::int64_t size) {
        threads.reserve(static_cast<std::size_t>(size));
        for (std::int64_t w = 0; w < size; ++w)
            threads.emplace_back(
                ThreadOptions("corvane.sequence-state.read." + std::to_string(w), 512 * 1024, QoSClass::userInitiated),
                [this, w] { serve(w); });
    }
    // `stopping` is set under the lock, so a worker that has just tested its wait condition cannot
    // miss the wake-up. The joins must finish before the mutex and the condition variables are
    // destroyed.
    ~ReaderCrew() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        changed.notify_all();
        for (auto& thread : threads) thread.join();
    }
    // Runs work(w) on every thread and returns when all have finished.
    void runPhase(const std::function<void(std::int64_t)>& work) {
        {
            // Work, count and generation change together under the lock, so a woken worker sees a
            // complete phase. Phases must be started one at a time, as a second call would
            // overwrite these fields.
            std::lock_guard guard(lock);
            // Only borrowed: the caller's function must live until the phase ends, which holds
            // because runPhase waits for the last worker.
            phaseWork = &work;
            remaining = static_cast<std::int64_t>(threads.size());
            // A counter lets each worker tell a new phase from the one it has just finished, so a
            // fast worker cannot run the same phase twice.
            ++generation;
        }
        changed.notify_all();
        std::unique_lock guard(lock);
        done.wait(guard, [this] { return remaining == 0; });
        phaseWork = nullptr;
    }
    std::int64_t size() const { return static_cast<std::int64_t>(threads.size()); }

private:
    // Loop of one crew thread: wait for a phase it has not seen, run it, and report back. `seen`
    // starts at 0 like `generation`, so a thread that comes up after the first release finds 1 and
    // still takes part.
    void serve(std::int64_t w) {
        std::uint64_t seen = 0;
        while (true) {
            const std::function<void(std::int64_t)>* work = nullptr;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return stopping || generation != seen; });
                if (stopping) return;
                seen = generation;
                work = phaseWork;
            }
            (*work)(w);
            // Taken only after the work is done; holding it during the work would make the readers
            // run one after another.
            std::lock_guard guard(lock);
            if (--remaining == 0) done.notify_one();
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    std::condition_variable done;
    const std::function<void(std::int64_t)>* phaseWork = nullptr;
    std::uint64_t generation = 0;
    std::int64_t remaining = 0;
    bool stopping = false;
    // Declared last so that the mutex, the condition variables and the counters exist before the
    // constructor starts a thread that uses them.
    std::vector<NamedThread> threads;
};

}  // namespace

// Checks the shape first and the capacity second, and the order matters: the divisions and
// unsigned casts further down rely on sizes and counts already known to be at least 1. Within the
// first test, `smallReadBytes >= 1` likewise comes before the modulo that divides by it.
void Configuration::validate() const {
    const bool shapeOk = smallReadBytes >= 1 && smallReadBytes <= slotBytes && slotBytes % smallReadBytes == 0 &&
                         largeReadBytes >= slotBytes && largeReadBytes % slotBytes == 0 && smallReads >= 1 &&
                         rounds >= 1 && queueDepth >= 1 && queueDepth <= 64 &&
                         fileBytes % static_cast<std::uint64_t>(largeReadBytes) == 0;
    if (!shapeOk)
        throw StorageCoreError::invalidArgument(
            "read benchmark: small reads must divide a 64 KiB slot, the large read must be whole slots, the file "
            "whole large reads, queue depth 1 to 64");
    // Each round uses up one region for its large read, and its small reads need slots of their
    // own in the regions left over. A 64 MiB file with 1 MiB large reads has 64 regions of 16
    // slots; 8 rounds leave 56 * 16 = 896 slots, enough for 112 small reads per round.
    const std::uint64_t regions = fileBytes / static_cast<std::uint64_t>(largeReadBytes);
    const auto roundCount = static_cast<std::uint64_t>(rounds);
    const std::uint64_t slotsPerRegion = static_cast<std::uint64_t>(largeReadBytes) / kSlot;
    std::uint64_t available = 0;
    std::uint64_t needed = 0;
    // `regions > roundCount` comes first so the subtraction cannot wrap, and an overflowing
    // product counts as not fitting. An empty file passes the shape test and is refused here.
    const bool fits =
        regions > roundCount && !__builtin_mul_overflow(regions - roundCount, slotsPerRegion, &available) &&
        !__builtin_mul_overflow(roundCount, static_cast<std::uint64_t>(smallReads), &needed) && available >= needed;
    if (!fits)
        throw StorageCoreError::invalidArgument(
            "read benchmark: a " + std::to_string(fileBytes) + "-byte file has too few untouched regions for " +
            std::to_string(rounds) + " rounds of " + std::to_string(smallReads) + " small reads and one large read");
}

std::string filePath(const Configuration& configuration) {
    if (!configuration.directory.empty() && configuration.directory.back() == '/')
        return configuration.directory + fileName;
    return configuration.directory + "/" + fileName;
}

// Lays out the rounds so that no read asks for bytes that another read of the same run covers. The
// first shuffled regions go to the large reads; the remaining ones are split into slots, shuffled
// again and dealt out to the small reads, each slot at most once. The generator's only input is
// the seed, so equal configurations give equal plans.
std::vector<RoundPlan> plan(const Configuration& configuration) {
    configuration.validate();
    SplitMix64 generator(configuration.seed);
    const std::uint64_t regionCount =
        configuration.fileBytes / static_cast<std::uint64_t>(configuration.largeReadBytes);
    std::vector<std::uint64_t> regions(regionCount);
    for (std::uint64_t i = 0; i < regionCount; ++i) regions[i] = i;
    shuffle(regions, generator);
    const auto roundCount = static_cast<std::size_t>(configuration.rounds);
    const std::uint64_t slotsPerRegion = static_cast<std::uint64_t>(configuration.largeReadBytes) / kSlot;
    std::vector<std::uint64_t> slots;
    // Cannot wrap, since validate() has made sure there are more regions than rounds.
    slots.reserve((regions.size() - roundCount) * slotsPerRegion);
    for (std::size_t r = roundCount; r < regions.size(); ++r)
        for (std::uint64_t j = 0; j < slotsPerRegion; ++j) slots.push_back(regions[r] * slotsPerRegion + j);
    shuffle(slots, generator);

    // The number of places a small read can take within a slot: 16 for reads of 4 KiB.
    const std::uint64_t positions = kSlot / static_cast<std::uint64_t>(configuration.smallReadBytes);
    const auto perRound = static_cast<std::size_t>(configuration.smallReads);
    std::vector<RoundPlan> plans(roundCount);
    for (std::size_t i = 0; i < roundCount; ++i) {
        RoundPlan& round = plans[i];
        round.smallOffsets.reserve(perRound);
        // Round i takes its own run of `perRound` slots; the capacity check in validate() keeps k
        // inside the list.
        for (std::size_t k = i * perRound; k < (i + 1) * perRound; ++k) {
            const std::uint64_t x = generator.next();
            // Slot 10 with 4 KiB reads and a remainder of 3 gives 10 * 65536 + 3 * 4096 = 667648.
            // The read stays inside its slot because the small size divides the slot size.
            round.smallOffsets.push_back(slots[k] * kSlot +
                                         (x % positions) * static_cast<std::uint64_t>(configuration.smallReadBytes));
        }
        round.largeOffset = regions[i] * static_cast<std::uint64_t>(configuration.largeReadBytes);
        // Even rounds start with the small reads and odd rounds with the large one, so an effect
        // of the order does not fall on the same side each time.
        round.smallFirst = i % 2 == 0;
    }
    return plans;
}

// Works on a copy because sorting would disturb the caller's order. An even count averages the two
// middle values, so 1, 2, 4 and 10 give 3; an empty list gives 0.
double median(std::vector<double> seconds) {
    if (seconds.empty()) return 0;
    std::sort(seconds.begin(), seconds.end());
    const std::size_t n = seconds.size();
    return n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
}

Result run(const Configuration& configuration) {
    // Comes first because plan() validates, so a bad configuration throws before a file is created
    // or opened.
    const auto plans = plan(configuration);
    const std::string path = filePath(configuration);
    Result result;
    result.configuration = configuration;
    result.gitRevision = std::string(BuildInfo::gitRevision());

    struct stat st {};
    // An existing file is accepted on its size alone. Its content is not compared, so a file made
    // with another seed is reused too. A missing file or one of another size is generated, and
    // only then is generationSeconds set.
    const bool reuse = ::stat(path.c_str(), &st) == 0 &&
                       static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0) == configuration.fileBytes;
    if (!reuse) {
        FileGenerationRequest request;
        request.path = path;
        request.sizeBytes = configuration.fileBytes;
        request.seed = configuration.seed;
        request.chunkBytes = generationChunkBytes;
        result.generationSeconds = FileGenerator::generate(request).elapsedSeconds;
        result.fileGenerated = true;
    }

    const sequence_file_io::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw StorageCoreError::posix("open", path, errno);
    std::optional<UncachedFile> uncached;
    try {
        uncached.emplace(UncachedFile::overDescriptor(file.get(), path));
    } catch (const std::exception&) {
        throw StorageCoreError::posix("fcntl(F_NOCACHE)", path, errno ? errno : EINVAL);
    }
    // Direct I/O serves the reads when both read sizes meet the file's granule (offsets are
    // multiples of the small read size); otherwise pages are dropped after every read.
    const DirectIOAlignment alignment = uncached->alignment();
    // One decision covers both phases, so small and large reads are compared over the same route.
    // With a granule of 4096, small reads of 512 bytes rule out direct I/O for the large read as
    // well. The last test checks that page-aligned buffers also meet the memory alignment.
    const bool direct = uncached->directDescriptor() >= 0 && alignment.supported() &&
                        configuration.smallReadBytes % alignment.offset == 0 &&
                        configuration.largeReadBytes % alignment.offset == 0 &&
                        systemPageSize() % alignment.memory == 0;
    const int fd = direct ? uncached->directDescriptor() : file.get();
    result.cacheRoute = direct ? "O_DIRECT" : "POSIX_FADV_DONTNEED";

    // Buffers and threads are made before the first clock reading, so their cost is not timed.
    // Each worker needs a small buffer of its own because the reads overlap in time.
    AlignedBuffer large(configuration.largeReadBytes, systemPageSize());
    std::vector<AlignedBuffer> small;
    small.reserve(static_cast<std::size_t>(configuration.queueDepth));
    for (std::int64_t w = 0; w < configuration.queueDepth; ++w)
        small.emplace_back(configuration.smallReadBytes, systemPageSize());
    // Declared after the buffers and the descriptor, so it is destroyed before them: the threads
    // are joined while everything they read into still exists, even when a phase throws.
    ReaderCrew crew(configuration.queueDepth);
    result.achievedQueueDepth = crew.size();

    for (std::size_t index = 0; index < plans.size(); ++index) {
        const RoundPlan& round = plans[index];
        std::mutex phaseLock;
        std::optional<StorageCoreError> phaseError;
        std::uint64_t smallTotal = 0;
        const std::function<void(std::int64_t)> smallWorker = [&](std::int64_t w) {
            std::uint64_t mine = 0;
            // Worker w takes every queueDepth-th offset starting at w, which needs no shared
            // counter. Ten reads at depth 4 give workers 0 and 1 three reads each and workers 2
            // and 3 two each. With fewer reads than workers some have nothing to do.
            for (std::size_t k = static_cast<std::size_t>(w); k < round.smallOffsets.size();
                 k += static_cast<std::size_t>(configuration.queueDepth)) {
                try {
                    readFully(fd, small[static_cast<std::size_t>(w)].pointer(),
                              static_cast<std::size_t>(configuration.smallReadBytes), round.smallOffsets[k], path,
                              !direct);
                } catch (const StorageCoreError& error) {
                    // The error is kept instead of leaving the thread, where it could not reach
                    // the caller and the worker would not report its phase as done. The first one
                    // is kept, and the other workers carry on with their own share.
                    std::lock_guard guard(phaseLock);
                    if (!phaseError) phaseError = error;
                    break;
                }
                mine += static_cast<std::uint64_t>(configuration.smallReadBytes);
            }
            std::lock_guard guard(phaseLock);
            smallTotal += mine;
        };
        auto smallPhase = [&] {
            crew.runPhase(smallWorker);
            // Needs no lock: runPhase has returned, so no worker touches phaseError any more.
            // Rethrowing here moves the error to the calling thread.
            if (phaseError) throw *phaseError;
        };
        // Runs on the calling thread while the crew sits idle, so nothing in this benchmark
        // competes with it.
        auto largePhase = [&] {
            readFully(fd, large.pointer(), static_cast<std::size_t>(configuration.largeReadBytes), round.largeOffset,
                      path, !direct);
        };
        Round measured;
        measured.index = static_cast<std::int64_t>(index);
        measured.smallFirst = round.smallFirst;
        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        // Both branches do the same work in opposite order. Each phase has its own start and end
        // stamps, so neither time includes the other phase.
        if (round.smallFirst) {
            smallPhase();
            const std::uint64_t smallEnd = MonotonicClock::nowNanoseconds();
            const std::uint64_t largeStart = MonotonicClock::nowNanoseconds();
            largePhase();
            const std::uint64_t largeEnd = MonotonicClock::nowNanoseconds();
            measured.smallSeconds = MonotonicClock::secondsBetween(start, smallEnd);
            measured.largeSeconds = MonotonicClock::secondsBetween(largeStart, largeEnd);
        } else {
            largePhase();
            const std::uint64_t largeEnd = MonotonicClock::nowNanoseconds();
            const std::uint64_t smallStart = MonotonicClock::nowNanoseconds();
            smallPhase();
            const std::uint64_t smallEnd = MonotonicClock::nowNanoseconds();
            measured.largeSeconds = MonotonicClock::secondsBetween(start, largeEnd);
            measured.smallSeconds = MonotonicClock::secondsBetween(smallStart, smallEnd);
        }
        // Reached only when both phases succeeded, so this equals the number of small reads times
        // their size.
        measured.smallBytesRead = smallTotal;
        measured.largeBytesRead = static_cast<std::uint64_t>(configuration.largeReadBytes);
        result.rounds.push_back(measured);
    }

    std::vector<double> smallSeconds;
    std::vector<double> largeSeconds;
    for (const auto& round : result.rounds) {
        smallSeconds.push_back(round.smallSeconds);
        largeSeconds.push_back(round.largeSeconds);
    }
    result.smallMedianSeconds = median(smallSeconds);
    result.largeMedianSeconds = median(largeSeconds);
    // Above 1 means the small reads took longer. This compares times and not rates, so it reflects
    // equal amounts of data only when smallReads * smallReadBytes equals largeReadBytes. A large
    // median of 0 gives 0 instead of a division by zero.
    result.smallOverLarge = result.largeMedianSeconds > 0 ? result.smallMedianSeconds / result.largeMedianSeconds : 0;
    // Captured after the last round, so gathering it cannot disturb the timings.
    result.environment = EnvironmentReport::capture(path);
    const std::uint64_t memory = result.environment.device.physicalMemoryBytes;
    std::uint64_t twice = 0;
    // Follows the same rule as CacheConfounding::isAtRisk but with the factor written out, so a
    // change to riskFactor does not reach this place. The product is pinned at the maximum on
    // overflow, and a memory size of 0 reports no risk.
    if (__builtin_mul_overflow(memory, std::uint64_t{2}, &twice)) twice = UINT64_MAX;
    result.cacheAtRisk = memory != 0 && configuration.fileBytes < twice;
    return result;
}

void to_json(nlohmann::json& json, const Result& v) {
    json = {{"configuration", v.configuration},
            {"gitRevision", v.gitRevision},
            {"fileGenerated", v.fileGenerated},
            {"cacheAtRisk", v.cacheAtRisk},
            {"rounds", v.rounds},
            {"smallMedianSeconds", v.smallMedianSeconds},
            {"largeMedianSeconds", v.largeMedianSeconds},
            {"smallOverLarge", v.smallOverLarge},
            {"environment", v.environment},
            {"cacheRoute", v.cacheRoute},
            {"achievedQueueDepth", v.achievedQueueDepth}};
    // Left out entirely when the file was reused, rather than written as null.
    if (v.generationSeconds) json["generationSeconds"] = *v.generationSeconds;
}

// Keys read with at() are required and throw when missing. An exception part of the way through
// leaves `v` partly filled.
void from_json(const nlohmann::json& json, Result& v) {
    json.at("configuration").get_to(v.configuration);
    json.at("gitRevision").get_to(v.gitRevision);
    json.at("fileGenerated").get_to(v.fileGenerated);
    auto generation = json.find("generationSeconds");
    // A missing key and a null are treated alike. The reset matters because `v` may already hold a
    // value from earlier use.
    if (generation == json.end() || generation->is_null())
        v.generationSeconds.reset();
    else
        v.generationSeconds = generation->get<double>();
    json.at("cacheAtRisk").get_to(v.cacheAtRisk);
    json.at("rounds").get_to(v.rounds);
    json.at("smallMedianSeconds").get_to(v.smallMedianSeconds);
    json.at("largeMedianSeconds").get_to(v.largeMedianSeconds);
    json.at("smallOverLarge").get_to(v.smallOverLarge);
    json.at("environment").get_to(v.environment);
    // This key and the next fall back to an empty string and 0, so JSON without them still loads.
    v.cacheRoute = json.value("cacheRoute", std::string());
    v.achievedQueueDepth = json.value("achievedQueueDepth", std::int64_t{0});
}

}  // namespace corvane::SequenceStateReadBenchmark
