/*
 * Measures how fast a location can be read and turns the result to and from JSON. A run chooses
 * targets first, spends the sequential budget on them largest first, then reads blocks at seeded
 * pseudo-random offsets. Both phases share one aligned buffer and go through the same timed read,
 * which adds to a separate nanosecond total per phase, so walking, opening and progress callbacks
 * stay out of the rates. Trouble with the location, a target or a read, and cancellation, end the
 * run as a ReadSpotRefusal, with no partial result.
 */
#include "storage-locations/assessment/ReadSpotTest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/files/AnchoredWalk.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/UncachedFile.hpp"
#include "platform/json/StrictDates.hpp"
#include "platform/types/Overloaded.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// There is one lambda per alternative and no catch-all, so a new refusal case does not compile
// until it has a message here. Every lambda must return std::string, which is why the plain
// literal for Cancelled is wrapped.
std::string describe(const ReadSpotRefusal::Case& value) {
    using R = ReadSpotRefusal;
    return std::visit(
        Overloaded{
            [](const R::LocationUnreadable& c) { return "'" + c.path + "' could not be read: " + c.reason; },
            [](const R::NoTargets& c) {
                return "nothing under '" + c.path +
                       "' is large enough to measure a link with \u2014 the biggest file " + "found is " +
                       formatByteCount(c.largestFileBytes) + " and the test needs at least " +
                       formatByteCount(c.minimumTargetBytes) + ". Nothing was written to the volume to make one.";
            },
            [](const R::OpenFailed& c) {
                return "could not open '" + c.path + "' for reading: " + systemErrorText(c.code);
            },
            [](const R::ReadFailed& c) { return "a read of '" + c.path + "' failed: " + systemErrorText(c.code); },
            [](const R::Cancelled&) { return std::string("the spot test was stopped before it finished"); },
            [](const R::NotRegularFile& c) { return "'" + c.path + "' is no longer a regular file; it was not read"; },
        },
        value);
}

// Rounds up to a multiple of the unit: 5000 with unit 4096 gives 8192, and 8192 stays 8192. A unit
// of 0 leaves the value alone instead of dividing by zero.
std::uint64_t roundUp(std::uint64_t value, std::uint64_t unit) {
    return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

// A descriptor closed when the target goes away.
class TargetDescriptor {
public:
    explicit TargetDescriptor(int fd) noexcept : fd_(fd) {}
    // The moved-from object is left holding -1, so its destructor closes nothing and the
    // descriptor is closed exactly once.
    TargetDescriptor(TargetDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TargetDescriptor& operator=(TargetDescriptor&&) = delete;
    TargetDescriptor(const TargetDescriptor&) = delete;
    ~TargetDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// One opened target: uncached reads, direct where its alignment allows. The descriptor outlives
// the file that reads through it.
struct OpenTarget {
    SpotTestTarget target;
    TargetDescriptor descriptor;
    // Declared after the descriptor because members are destroyed in reverse order: the file goes
    // first, while its descriptor is still open.
    UncachedFile file;
};

// Where targets are opened: below the walked folder's descriptor, or the single file named.
struct TargetSource {
    std::string location;
    // Empty when the location is a single file, which is then opened by its own path.
    std::optional<AnchoredFolder> root;
};

// The target's descriptor, opened without waiting on a pipe or device; -1 with errno set.
int openTargetDescriptor(const SpotTestTarget& target, const TargetSource& source) {
    if (!source.root) return ::open(target.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // Built the same way as the prefix in chooseTargets, so stripping it gives back the path
    // relative to the walked folder. The two must change together.
    const std::string prefix = source.location.ends_with('/') ? source.location : source.location + "/";
    if (!target.path.starts_with(prefix)) {
        // The caller reads errno whenever the result is -1, so failures found without a system
        // call have to set it themselves.
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> folders = relativePathPieces(target.path.substr(prefix.size()));
    if (folders.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::string name = folders.back();
    // The last piece is the file name; what remains are the folders to step through below the
    // root. For "a/b/c.bin" the folders are "a" and "b".
    folders.pop_back();
    try {
        const AnchoredFolder folder = source.root->folderBelow(folders);
        return folder.openFile(name, O_RDONLY | O_NONBLOCK);
    } catch (const FileError& error) {
        // Turns the exception back into the -1 and errno convention, with EIO standing in when the
        // error carries no number.
        errno = error.errorNumber().value_or(EIO);
        return -1;
    }
}

// Takes ownership of the descriptor before any check, so each throw below also closes it.
OpenTarget openTarget(const SpotTestTarget& target, const TargetSource& source) {
    using R = ReadSpotRefusal;
    TargetDescriptor descriptor(openTargetDescriptor(target, source));
    if (descriptor.get() < 0) throw R(R::OpenFailed{target.path, errno});
    // Examines the open descriptor, not the path, so the file checked here is the very one that
    // will be read even if the path is replaced meanwhile.
    struct stat facts {};
    if (::fstat(descriptor.get(), &facts) != 0) throw R(R::OpenFailed{target.path, errno});
    if (!S_ISREG(facts.st_mode)) throw R(R::NotRegularFile{target.path});
    try {
        UncachedFile file = UncachedFile::overDescriptor(descriptor.get(), target.path);
        return OpenTarget{target, std::move(descriptor), std::move(file)};
    } catch (const FileError& error) {
        throw R(R::OpenFailed{target.path, error.errorNumber().value_or(EIO)});
    }
}

// Times one read of `request` bytes (its length rounded up to the direct-I/O alignment while it
// fits the buffer); answers the bytes counted, at most the request.
struct ReadOutcome {
    std::uint64_t bytes = 0;
    bool bypassed = false;
};

// Adds the elapsed time to the caller's running total and does not reset it. The buffer's contents
// are overwritten by each call and never looked at.
ReadOutcome timedRead(const OpenTarget& open, const AlignedBuffer& buffer, std::uint64_t request, std::uint64_t offset,
                      std::uint64_t& nanoseconds) {
    // Example with a 4096-byte alignment: the standard budget of 2,000,000,000 bytes ends, after
    // 476 full reads, with a request of 3,511,296, which is read as 3,514,368.
    std::uint64_t length = roundUp(request, open.file.alignment().offset);
    // The rounded length must not run past the buffer, so in that case the exact request is used.
    if (length > static_cast<std::uint64_t>(buffer.count())) length = request;
    const std::uint64_t before = MonotonicClock::nowNanoseconds();
    UncachedTransfer result;
    try {
        result = open.file.read(buffer.pointer(), static_cast<std::size_t>(length), offset);
    } catch (const FileError& error) {
        nanoseconds += MonotonicClock::nowNanoseconds() - before;
        throw ReadSpotRefusal(ReadSpotRefusal::ReadFailed{open.target.path, error.errorNumber().value_or(EIO)});
    }
    nanoseconds += MonotonicClock::nowNanoseconds() - before;
    // A failure can also come back inside the result without an exception; both ways end in the
    // same refusal.
    if (result.transfer.errorNumber != 0)
        throw ReadSpotRefusal(ReadSpotRefusal::ReadFailed{open.target.path, result.transfer.errorNumber});
    // Rounding can bring in more bytes than were asked for. Capping at the request keeps the
    // budget and the byte totals exact.
    return ReadOutcome{std::min<std::uint64_t>(result.transfer.bytes, request), result.route == UncachedRoute::direct};
}

// An empty function means the test cannot be cancelled. The check sits between reads, so a read
// already under way finishes first.
void checkCancelled(const ReadSpotTest::IsCancelled& isCancelled) {
    if (isCancelled && isCancelled()) throw ReadSpotRefusal(ReadSpotRefusal::Cancelled{});
}

}  // namespace

// The base class is built before the member, so the message is made from the value before it is
// moved away.
ReadSpotRefusal::ReadSpotRefusal(Case value) : std::runtime_error(describe(value)), case_(std::move(value)) {}

// The values are positional and follow the field order of Configuration; inserting or moving a
// field means changing both presets and decode.
const ReadSpotTest::Configuration ReadSpotTest::Configuration::standard{
    2'000'000'000, 4'194'304, 256, 4'194'304, 67'108'864, 16, 0x53706F7454657374ULL};
const ReadSpotTest::Configuration ReadSpotTest::Configuration::quick{
    384'000'000, 4'194'304, 32, 4'194'304, 16'777'216, 8, 0x53706F7454657374ULL};

// For the standard preset this is 2,000,000,000 + 256 * 4,194,304 = 3,073,741,824 bytes. It is an
// upper goal: small targets can run out before the budget is spent.
std::uint64_t ReadSpotTest::Configuration::plannedBytes() const noexcept {
    return sequentialBytes +
           static_cast<std::uint64_t>(scatteredReadCount) * static_cast<std::uint64_t>(scatteredReadBytes);
}

// The sequence depends on the seed alone, so equal seeds repeat the same draws.
std::uint64_t SplitMix64::next() noexcept {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double ReadSpotProgress::fraction() const {
    // Nothing planned reads as 0, avoiding a division by zero. Otherwise 768,435,456 of
    // 3,073,741,824 bytes gives 0.25, and the cap holds the answer at 1.
    if (plannedBytes == 0) return 0;
    return std::min(1.0, static_cast<double>(bytesRead) / static_cast<double>(plannedBytes));
}

std::string_view rawValue(ReadSpotProgress::Phase phase) {
    switch (phase) {
        case ReadSpotProgress::Phase::choosingTargets:
            return "choosingTargets";
        case ReadSpotProgress::Phase::sequential:
            return "sequential";
        case ReadSpotProgress::Phase::scattered:
            return "scattered";
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new phase is not handled.
    return "";
}

double ReadSpotResult::sequentialBytesPerSecond() const {
    // A phase that read nothing has zero seconds and answers a rate of 0, not a NaN or infinity.
    // 2,000,000,000 bytes in 0.8 seconds gives 2.5e9.
    return sequentialSeconds > 0 ? static_cast<double>(sequentialBytesRead) / sequentialSeconds : 0;
}

double ReadSpotResult::scatteredBytesPerSecond() const {
    return scatteredSeconds > 0 ? static_cast<double>(scatteredBytesRead) / scatteredSeconds : 0;
}

std::vector<SpotTestTarget> ReadSpotTest::chooseTargets(const std::string& location) const {
    using R = ReadSpotRefusal;
    std::error_code error;
    const auto status = fs::status(location, error);
    if (error || !fs::exists(status)) throw R(R::LocationUnreadable{location, "the path does not exist"});
    // A single file is taken as it is: neither the minimum size nor the hidden-name rule applies
    // to it.
    if (!fs::is_directory(status)) {
        const auto size = fs::file_size(location, error);
        if (error) throw R(R::LocationUnreadable{location, "its size could not be read"});
        return {SpotTestTarget{location, size}};
    }
    std::optional<AnchoredFolder> root;
    try {
        root.emplace(AnchoredFolder::openRoot(location));
    } catch (const FileError&) {
        throw R(R::LocationUnreadable{location, "the directory could not be enumerated"});
    }
    // Tracks regular files below the minimum too, so that the NoTargets message can say how close
    // the biggest one came.
    std::uint64_t largest = 0;
    std::vector<SpotTestTarget> candidates;
    std::optional<R::LocationUnreadable> firstUnreadable;
    const std::string prefix = location.ends_with('/') ? location : location + "/";
    walkAnchored(*root, [&](const AnchoredWalkEntry& entry) {
        using Kind = AnchoredWalkEntry::Kind;
        // Comes before the unreadable check, so a hidden entry that cannot be read is never the
        // one reported.
        if (entry.name.starts_with('.')) return AnchoredWalkStep::skip;
        if (entry.kind == Kind::unreadable && !firstUnreadable) {
            // An empty relative path stands for the walked folder itself, so the location is named
            // without a trailing slash.
            const std::string path = entry.relativePath.empty() ? location : prefix + entry.relativePath;
            firstUnreadable = R::LocationUnreadable{path, anchoredEntryProblem(entry)};
        }
        if (entry.kind != Kind::regularFile) return AnchoredWalkStep::descend;
        largest = std::max<std::uint64_t>(largest, entry.sizeBytes);
        if (entry.sizeBytes >= configuration_.minimumTargetBytes)
            candidates.push_back({prefix + entry.relativePath, entry.sizeBytes});
        return AnchoredWalkStep::descend;
    });
    // Must precede the NoTargets check: with something unreadable, a large enough file may exist
    // unseen, so claiming there is none would mislead.
    if (candidates.empty() && firstUnreadable) throw R(std::move(*firstUnreadable));
    if (candidates.empty()) throw R(R::NoTargets{location, largest, configuration_.minimumTargetBytes});
    // Largest first, with ties broken by path. The fixed order matters because scattered reads
    // pick targets by index, and a repeat with the same seed should pick the same files.
    std::sort(candidates.begin(), candidates.end(), [](const SpotTestTarget& a, const SpotTestTarget& b) {
        return a.sizeBytes != b.sizeBytes ? a.sizeBytes > b.sizeBytes : a.path < b.path;
    });
    // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge count.
    // With 20 candidates and a limit of 16, the 16 largest stay.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(configuration_.maximumTargets, 0));
    if (candidates.size() > keep) candidates.resize(keep);
    return candidates;
}

ReadSpotResult ReadSpotTest::run(const std::string& location, const IsCancelled& isCancelled,
                                 const Progress& progress) const {
    const Configuration& c = configuration_;
    ReadSpotResult result;
    result.locationPath = location;
    result.startedAt = std::chrono::system_clock::now();
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const std::uint64_t planned = c.plannedBytes();
    const auto report = [&](ReadSpotProgress::Phase phase, std::uint64_t bytes) {
        if (progress) progress(ReadSpotProgress{phase, bytes, planned});
    };
    report(ReadSpotProgress::Phase::choosingTargets, 0);
    result.targets = chooseTargets(location);
    checkCancelled(isCancelled);
    TargetSource source{location, std::nullopt};
    std::error_code error;
    // The folder opened inside chooseTargets is gone by now, so it is opened again here to anchor
    // the targets.
    if (fs::is_directory(location, error)) {
        try {
            source.root.emplace(AnchoredFolder::openRoot(location));
        } catch (const FileError& failure) {
            throw ReadSpotRefusal(ReadSpotRefusal::OpenFailed{location, failure.errorNumber().value_or(EIO)});
        }
    }

    // The page size serves as both the buffer's alignment and its size unit, and is never below
    // 4096. The buffer is sized for the larger of the two read sizes, so both phases can use it.
    const auto pageSize = static_cast<std::uint64_t>(std::max<std::int64_t>(systemPageSize(), 4096));
    const auto largestRead = static_cast<std::uint64_t>(std::max(c.sequentialReadBytes, c.scatteredReadBytes));
    const AlignedBuffer buffer(static_cast<std::int64_t>(roundUp(largestRead, pageSize)),
                               static_cast<std::int64_t>(pageSize));

    std::uint64_t sequentialNs = 0;
    std::uint64_t remaining = c.sequentialBytes;
    for (const auto& target : result.targets) {
        // Once the budget is spent, the targets left over are not even opened in this phase.
        if (remaining == 0) continue;
        const OpenTarget open = openTarget(target, source);
        std::uint64_t offset = 0;
        // The bound is the size recorded when the target was chosen, so a file that has grown
        // since is not followed further.
        while (remaining > 0 && offset < target.sizeBytes) {
            checkCancelled(isCancelled);
            const std::uint64_t request = std::min(remaining, static_cast<std::uint64_t>(c.sequentialReadBytes));
            const ReadOutcome read = timedRead(open, buffer, request, offset, sequentialNs);
            // One read that missed the direct route makes the flag false for the whole result, and
            // it cannot become true again.
            result.cacheBypassed &= read.bypassed;
            // The file ended earlier than its recorded size. Without this the offset would never
            // advance; the unspent budget passes to the next target.
            if (read.bytes == 0) break;
            // Requests are not trimmed to the file's end, so a tail counts as short: a
            // 10,000,000-byte file read in 4,194,304-byte steps ends with 1,611,392 bytes.
            if (read.bytes < request) ++result.shortReadCount;
            result.sequentialBytesRead += read.bytes;
            offset += read.bytes;
            remaining -= std::min(remaining, read.bytes);
            report(ReadSpotProgress::Phase::sequential, result.sequentialBytesRead);
        }
    }

    std::vector<OpenTarget> eligible;
    for (const auto& target : result.targets)
        if (target.sizeBytes > static_cast<std::uint64_t>(c.scatteredReadBytes))
            eligible.push_back(openTarget(target, source));
    std::uint64_t scatteredNs = 0;
    if (!eligible.empty() && c.scatteredReadCount > 0) {
        SplitMix64 generator(c.seed);
        const auto readBytes = static_cast<std::uint64_t>(c.scatteredReadBytes);
        for (std::int64_t slot = 0; slot < c.scatteredReadCount; ++slot) {
            checkCancelled(isCancelled);
            // Each slot takes two draws, first the target and then the offset. Changing that order
            // or number changes which blocks a given seed reads.
            const OpenTarget& open = eligible[generator.next() % eligible.size()];
            const std::uint64_t span = open.target.sizeBytes - readBytes + 1;
            // Clearing the low 12 bits only moves the offset down, so the block still ends inside
            // the recorded size. For a 10,000,000-byte file and 4,194,304-byte blocks the span is
            // 5,805,697; a draw of 5,000,000 becomes 4,997,120.
            const std::uint64_t offset = (generator.next() % span) & ~std::uint64_t{4095};
            const ReadOutcome read = timedRead(open, buffer, readBytes, offset, scatteredNs);
            result.cacheBypassed &= read.bypassed;
            if (read.bytes < readBytes) ++result.shortReadCount;
            // Counts reads made, including short and empty ones, unlike the sequential loop, which
            // stops on an empty read.
            ++result.scatteredReadCount;
            result.scatteredBytesRead += read.bytes;
            // Adds the sequential total so that progress carries on from the first phase instead
            // of starting again at 0.
            report(ReadSpotProgress::Phase::scattered, result.sequentialBytesRead + result.scatteredBytesRead);
        }
    }
    result.sequentialSeconds = static_cast<double>(sequentialNs) / 1e9;
    result.scatteredSeconds = static_cast<double>(scatteredNs) / 1e9;
    result.scatteredReadBytes = c.scatteredReadBytes;
    // Wall time for the whole run, including the folder walk, opening and callbacks, so it
    // normally exceeds the two phase times together.
    result.durationSeconds = MonotonicClock::secondsSince(start);
    return result;
}

SpotTestTarget SpotTestTarget::decode(const StrictReader& reader) {
    return SpotTestTarget{reader.string("path"), reader.uint64("sizeBytes")};
}

// The keys must match those in to_json below. The rates are not stored, since they are computed
// from bytes and seconds on demand.
ReadSpotResult ReadSpotResult::decode(const StrictReader& reader) {
    ReadSpotResult value;
    value.locationPath = reader.string("locationPath");
    for (const auto& target : reader.member("targets").elements())
        value.targets.push_back(SpotTestTarget::decode(target));
    value.sequentialBytesRead = reader.uint64("sequentialBytesRead");
    value.sequentialSeconds = reader.number("sequentialSeconds");
    value.scatteredBytesRead = reader.uint64("scatteredBytesRead");
    value.scatteredSeconds = reader.number("scatteredSeconds");
    value.scatteredReadCount = reader.int64("scatteredReadCount");
    value.scatteredReadBytes = reader.int64("scatteredReadBytes");
    value.shortReadCount = reader.int64("shortReadCount");
    value.cacheBypassed = reader.boolean("cacheBypassed");
    value.startedAt = readWholeSecondDate(reader.member("startedAt"));
    value.durationSeconds = reader.number("durationSeconds");
    return value;
}

void to_json(nlohmann::json& json, const SpotTestTarget& value) {
    json = nlohmann::json{{"path", value.path}, {"sizeBytes", value.sizeBytes}};
}

void to_json(nlohmann::json& json, const ReadSpotResult& value) {
    json = nlohmann::json{{"locationPath", value.locationPath},
                          {"targets", value.targets},
                          {"sequentialBytesRead", value.sequentialBytesRead},
                          {"sequentialSeconds", value.sequentialSeconds},
                          {"scatteredBytesRead", value.scatteredBytesRead},
                          {"scatteredSeconds", value.scatteredSeconds},
                          {"scatteredReadCount", value.scatteredReadCount},
                          {"scatteredReadBytes", value.scatteredReadBytes},
                          {"shortReadCount", value.shortReadCount},
                          {"cacheBypassed", value.cacheBypassed},
                          {"startedAt", iso8601Text(value.startedAt, DatePrecision::seconds)},
                          {"durationSeconds", value.durationSeconds}};
}

ReadSpotTest::Configuration ReadSpotTest::Configuration::decode(const StrictReader& reader) {
    // Filled by position: each line must stay in the order in which Configuration declares its
    // fields, since several share a type and a swap would still compile.
    return Configuration{reader.uint64("sequentialBytes"),
                         reader.int64("sequentialReadBytes"),
                         reader.int64("scatteredReadCount"),
                         reader.int64("scatteredReadBytes"),
                         reader.uint64("minimumTargetBytes"),
                         reader.int64("maximumTargets"),
                         reader.uint64("seed")};
}

void to_json(nlohmann::json& json, const ReadSpotTest::Configuration& value) {
    json = nlohmann::json{{"sequentialBytes", value.sequentialBytes},
                          {"sequentialReadBytes", value.sequentialReadBytes},
                          {"scatteredReadCount", value.scatteredReadCount},
                          {"scatteredReadBytes", value.scatteredReadBytes},
                          {"minimumTargetBytes", value.minimumTargetBytes},
                          {"maximumTargets", value.maximumTargets},
                          {"seed", value.seed}};
}

}  // namespace corvane
