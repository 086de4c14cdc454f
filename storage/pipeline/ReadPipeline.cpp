/*
 * Schedules reads of registered files into one arena and hands them to a device, within the queue
 * depth and the arena's room. A submission makes one entry per request; collect moves entries from
 * the queue into flight under the lock, and run gives the batches to the devices once the lock is
 * free. Each completion comes back through complete, which ends or continues its read and collects
 * again. Tickets own their entries and give the room back when the last copy goes. A shutdown
 * closes the core first, then stops the devices, and only then closes the files.
 */
#include "storage/pipeline/ReadPipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "platform/files/PositionalIO.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/pipeline/ReadActivityMeter.hpp"
#include "storage/pipeline/ReadArena.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t largestRead = std::uint64_t{1} << 31;

// Both work for a unit that is no power of two. With a unit of 4096, 5000 goes down to 4096 and up
// to 8192, while 8192 stays as it is.
std::uint64_t pipelineAlignDown(std::uint64_t value, std::uint64_t unit) { return value / unit * unit; }
std::uint64_t pipelineAlignUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

ReadPipelineConfiguration ReadPipelineConfiguration::overArena(std::int64_t arenaBytes, std::uint64_t readAheadBytes,
                                                               std::int64_t granuleBytes, std::int64_t queueDepth,
                                                               bool noCache) {
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = arenaBytes;
    // The cap keeps the cast in range and the budget inside the arena: 10 GiB of read-ahead over a
    // 4 GiB arena becomes 4 GiB. A negative arena size gives a budget of 0 here and is left for
    // validate to refuse.
    configuration.readAheadBytes = static_cast<std::int64_t>(
        std::min(readAheadBytes, static_cast<std::uint64_t>(std::max<std::int64_t>(arenaBytes, 0))));
    configuration.granuleBytes = granuleBytes;
    configuration.queueDepth = std::clamp<std::int64_t>(queueDepth, 1, maximumQueueDepth);
    configuration.noCache = noCache;
    return configuration;
}

void ReadPipelineConfiguration::validate() const {
    if (arenaBytes < 1) {
        throw ReadPipelineError::configuration("arenaBytes " + std::to_string(arenaBytes) + " is below 1");
    }
    if (readAheadBytes < 0 || readAheadBytes > arenaBytes) {
        throw ReadPipelineError::configuration("readAheadBytes " + std::to_string(readAheadBytes) + " is outside 0..." +
                                               std::to_string(arenaBytes));
    }
    if (granuleBytes < 1) {
        throw ReadPipelineError::configuration("granuleBytes " + std::to_string(granuleBytes) + " is below 1");
    }
    if (queueDepth < 1 || queueDepth > maximumQueueDepth) {
        throw ReadPipelineError::configuration("queueDepth " + std::to_string(queueDepth) + " is outside 1..." +
                                               std::to_string(maximumQueueDepth));
    }
    // The negated comparison refuses a NaN as well as 0 and negative values.
    if (waitTimeoutSeconds && !(*waitTimeoutSeconds > 0)) {
        throw ReadPipelineError::configuration("waitTimeoutSeconds must be above 0");
    }
}

// ----------------------------------------------------------------------------------------------
// The shared state: files, entries, the queue, the arena and the counters, under one lock.

struct ReadPipeline::Core {
    // An entry goes from queued to inFlight to one of the last three. Landed read-ahead that is
    // evicted goes back to queued, and a read of a refused file fails without ever being queued.
    enum class State { queued, inFlight, landed, failed, cancelled };
    // Decoded reads go through the file's decoder, direct ones through the O_DIRECT twin. The
    // other two use the ordinary descriptor, and cacheDropped then asks the kernel to forget the
    // pages it read.
    enum class Route { decoded, direct, cacheDropped, cached };

    struct File {
        int descriptor = -1;
        std::string path;
        std::uint64_t bytes = 0;  // readable (decoded) bytes
        std::shared_ptr<DecodedRangeSource> decoded;
        std::optional<UncachedFile> uncached;  // the O_DIRECT twin, with noCache
        DirectIOAlignment alignment;
        bool directUsable = false;
        ReadFileCheck check;
        std::optional<std::uint64_t> checkedPass;        // the last pass its check passed in
        std::optional<ReadPipelineError::Case> refusal;  // its check's, for every later read
    };

    // One submitted read, changed under the core's lock. It holds an extent only while in flight
    // or landed; a queued, failed or cancelled entry holds none. The device range may be wider
    // than the request, because plan widens direct reads.
    struct Entry {
        ReadRequest request;
        std::uint64_t id = 0;
        State state = State::queued;
        // Set when a ticket is waited for on its own: the entry then goes before every priority
        // and may evict any read-ahead nobody took.
        bool urgent = false;
        // Set once a caller has been given the bytes. A claimed entry is never evicted, which
        // keeps the caller's span valid while its ticket lives.
        bool claimed = false;
        // The last ticket went while the device may still be writing, so the room is freed only
        // when the read ends.
        bool abandoned = false;
        bool cancelRequested = false;
        std::string cancelReason;
        bool countsAhead = false;  // its extent is counted in the read-ahead term
        std::optional<ReadExtent> extent;
        Route route = Route::cached;
        std::uint64_t deviceOffset = 0;  // where the device read starts (aligned for O_DIRECT)
        std::uint64_t deviceLength = 0;
        std::uint64_t transferred = 0;  // of the device read so far
        std::uint64_t landing = 0;      // landing sequence number
        std::uint64_t startedAt = 0;    // monotonic nanoseconds: first handed to the device
        std::uint64_t endedAt = 0;      // and ended
        std::optional<ReadPipelineError::Case> error;
        std::weak_ptr<Entry> self;  // the tickets own the entry; the core borrows it

        // Where the request's first byte lies in the device read: an offset of 5000 widened down
        // to 4096 gives 904.
        std::uint64_t viewOffset() const { return request.offset - deviceOffset; }
        bool ended() const { return state == State::landed || state == State::failed || state == State::cancelled; }
    };

    // A lower priority number is served first, and ids keep the order of submission among equals.
    // These fields are the set's keys, so an entry must be taken out of the queue before urgent or
    // priority changes and put back afterwards.
    struct QueueOrder {
        bool operator()(const Entry* a, const Entry* b) const {
            if (a->urgent != b->urgent) return a->urgent;
            if (a->request.priority != b->request.priority) return a->request.priority < b->request.priority;
            return a->id < b->id;
        }
    };
    // Landed read-ahead nobody has taken, latest need first: what a needed read may take room from.
    struct EvictionOrder {
        // Priorities change only while an entry is queued, so the keys of the landed entries in
        // this set stay fixed.
        bool operator()(const Entry* a, const Entry* b) const {
            if (a->request.priority != b->request.priority) return a->request.priority > b->request.priority;
            return a->id > b->id;
        }
    };

    // Reads to start once the lock is let go, per device.
    struct Starts {
        // Starting is put off until the lock is free because a device may report a completion
        // inside its start, and onCompletion takes the same non-recursive lock.
        std::vector<DeviceRead> primary;
        std::vector<DeviceRead> decoder;
        std::vector<std::pair<int, std::pair<std::uint64_t, std::uint64_t>>> drops;  // fd, offset, length
        bool empty() const { return primary.empty() && decoder.empty() && drops.empty(); }
    };

    Core(const ReadPipelineConfiguration& c, std::shared_ptr<ReadBufferMemory> memory)
        : configuration(c), arena(c.arenaBytes, c.granuleBytes, std::move(memory)) {
        // Rounded down to whole granules: 10 MiB of read-ahead over 4 MiB granules allows 2 of
        // them.
        readAheadGranules = c.readAheadBytes / arena.granuleBytes();
    }

    const ReadPipelineConfiguration configuration;
    mutable std::mutex lock;
    std::condition_variable changed;
    ReadArena arena;
    std::int64_t readAheadGranules = 0;
    // Granules held by entries with countsAhead set, whether in flight or landed. Each entry adds
    // its extent once in collect and takes it off once in dropAhead.
    std::int64_t aheadGranules = 0;
    std::vector<File> files;
    std::set<Entry*, QueueOrder> queue;
    // Holds only landed entries that still count as read-ahead and are unclaimed. Whoever claims,
    // needs or releases such an entry must erase it here, as the set keeps bare pointers.
    std::set<Entry*, EvictionOrder> evictable;
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> inFlight;
    // Extents of reads a broken device may still write into: given back when it has stopped.
    std::vector<ReadExtent> quarantined;
    std::uint64_t nextId = 1;
    std::uint64_t nextLanding = 1;
    std::uint64_t pass = 0;
    bool closed = false;
    // A shutdown is stopping the devices: a second one waits for it instead of stopping them too.
    bool stopping = false;
    // Batches being handed to a device outside the lock: shutdown stops (and drops) the devices
    // only once none is, so no start runs on a device stopped or gone.
    std::int64_t starting = 0;
    std::string closedReason;
    // The devices, owned here until shutdown stops and drops them; the raw pointers are what
    // the lock guards.
    std::unique_ptr<ReadDevice> primaryDevice;
    std::unique_ptr<ReadDevice> decoderDevice;
    ReadDevice* primary = nullptr;
    ReadDevice* decoder = nullptr;
    // Kept because collect may create the decoder device much later, and it must report to the
    // same place.
    ReadDevice::CompletionSink sink;
    ReadActivityMeter meter;
    ReadPipelineCounters counters;

    // ---- under the lock --------------------------------------------------------------------

    void countHeld() {
        counters.heldBytes = arena.heldBytes();
        counters.peakHeldBytes = std::max(counters.peakHeldBytes, counters.heldBytes);
    }

    // Must run while the extent is still set, since its size is what comes off the budget. The
    // flag makes a second call do nothing.
    void dropAhead(Entry& e) {
        if (!e.countsAhead) return;
        e.countsAhead = false;
        if (e.extent) aheadGranules -= e.extent->granules;
    }

    void releaseExtent(Entry& e) {
        dropAhead(e);
        if (e.extent) {
            arena.release(*e.extent);
            e.extent.reset();
        }
        // Erasing an entry that is not in the set does nothing, so the same path serves evicted,
        // failed and abandoned reads.
        evictable.erase(&e);
        countHeld();
    }

    // Runs at each attempt to start an entry, not at submission. A file that lost direct I/O while
    // the entry was queued is therefore planned for the cache-dropped route.
    void plan(Entry& e) {
        const File& f = files[static_cast<std::size_t>(e.request.file.index)];
        e.deviceOffset = e.request.offset;
        e.deviceLength = e.request.length;
        e.transferred = 0;
        if (f.decoded) {
            e.route = Route::decoded;
        } else if (!configuration.noCache) {
            e.route = Route::cached;
        } else if (f.directUsable) {
            // Widened to the file's direct-I/O alignment; a read past the end stops short there.
            const std::uint64_t unit = std::max<std::uint64_t>(f.alignment.offset, 1);
            e.deviceOffset = pipelineAlignDown(e.request.offset, unit);
            // With a unit of 4096, a request for 3000 bytes at 5000 ends at 8000, so the device
            // reads 4096 bytes from 4096 up to 8192.
            e.deviceLength = pipelineAlignUp(e.request.offset + e.request.length, unit) - e.deviceOffset;
            e.route = Route::direct;
        } else {
            e.route = Route::cacheDropped;
        }
    }

    DeviceRead deviceRead(const Entry& e) const {
        const File& f = files[static_cast<std::size_t>(e.request.file.index)];
        DeviceRead read;
        read.id = e.id;
        read.descriptor = e.route == Route::direct ? f.uncached->directDescriptor() : f.descriptor;
        // File offset, remaining length and destination all move by what has already arrived, so a
        // continuation lands directly behind the earlier bytes. On the first start transferred is
        // 0.
        read.offset = e.deviceOffset + e.transferred;
        read.length = static_cast<std::size_t>(e.deviceLength - e.transferred);
        read.destination = arena.address(*e.extent) + e.transferred;
        read.decoded = f.decoded.get();
        return read;
    }

    bool aheadFits(const Entry& e) const {
        // Uses the planned device length, so plan must have run. With a budget of 8 granules and 6
        // held, a read of 3 does not fit.
        return aheadGranules + arena.granulesFor(static_cast<std::int64_t>(e.deviceLength)) <= readAheadGranules;
    }

    // Room for `e`; for a needed read, taken from landed read-ahead nobody took yet when none is
    // free (only read-ahead needed later than `e`, unless `e` is waited for).
    std::optional<ReadExtent> allocateFor(const Entry& e, bool ahead) {
        const auto length = static_cast<std::int64_t>(e.deviceLength);
        // Routed reads from the top, the rest from the bottom: equal sizes stay together.
        const bool top = e.request.kind == ReadKind::expert;
        std::optional<ReadExtent> extent = arena.allocate(length, top);
        while (!extent && !ahead && !evictable.empty()) {
            Entry* victim = *evictable.begin();
            // The first victim is the one needed latest. If even that one is needed no later than
            // this read, no other qualifies, and the search ends without room.
            if (!e.urgent && victim->request.priority <= e.request.priority) break;
            // This also takes the victim out of the evictable set, so the loop ends at the latest
            // when the set is empty. Several victims may go before one run of free granules is
            // long enough.
            releaseExtent(*victim);
            // Landed no more: it counts again when it lands again.
            auto& k = counters.kind(victim->request.kind);
            --k.landed;
            k.bytesLanded -= victim->request.length;
            victim->state = State::queued;
            victim->transferred = 0;
            // The victim is still marked as read-ahead, so it must fit the budget again before it
            // restarts. It sorts behind the read that displaced it, and read-ahead itself evicts
            // nothing, so the two cannot push each other out in turn.
            queue.insert(victim);
            ++counters.evictions;
            extent = arena.allocate(length, top);
        }
        return extent;
    }

    // Picks the reads the device can take now, in queue order.
    void collect(Starts& starts) {
        // The primary device is null until the constructor has opened it and again after a
        // shutdown has dropped it. Nothing may leave the queue in either state.
        if (closed || primary == nullptr) return;
        const auto depth = static_cast<std::size_t>(configuration.queueDepth);
        // Evictions insert into this set during the walk. That is sound because std::set keeps its
        // iterators valid on insertion, and erasing hands back the next one.
        for (auto it = queue.begin(); it != queue.end() && inFlight.size() < depth;) {
            Entry* e = *it;
            plan(*e);
            const bool ahead = e->request.ahead && !e->urgent;
            if (ahead && !aheadFits(*e)) {
                // Read-ahead that does not fit is passed over instead of ending the walk, so
                // smaller read-ahead and needed reads behind it can still start.
                ++it;
                continue;
            }
            const std::optional<ReadExtent> extent = allocateFor(*e, ahead);
            if (!extent) {
                if (ahead) {
                    ++it;
                    continue;
                }
                break;  // a needed read waits for room; nothing behind it overtakes it
            }
            // Only now, with room in hand, does the entry leave the queue. Up to here a read that
            // could not start has changed nothing but its plan.
            it = queue.erase(it);
            e->extent = extent;
            if (ahead) {
                e->countsAhead = true;
                aheadGranules += extent->granules;
                counters.peakReadAheadHeldBytes =
                    std::max(counters.peakReadAheadHeldBytes, aheadGranules * arena.granuleBytes());
            }
            countHeld();
            e->state = State::inFlight;
            // An evicted read that starts again keeps its first start, so its times cover both
            // attempts.
            if (e->startedAt == 0) e->startedAt = MonotonicClock::nowNanoseconds();
            // The map shares ownership while the device works, so the entry and its extent outlive
            // a ticket dropped meanwhile. A queued entry still has an owner, because abandon
            // removes it from the queue before its ticket lets go.
            inFlight.emplace(e->id, e->self.lock());
            counters.peakInFlight = std::max(counters.peakInFlight, static_cast<std::int64_t>(inFlight.size()));
            meter.readStarted();
            if (e->route == Route::decoded && !primary->decodes()) {
                // Made on first need and under the lock, so two threads cannot each make one. It
                // is opened before its pointer is set, because reads may be started on it as soon
                // as the lock is free.
                if (decoder == nullptr) {
                    decoderDevice = makeThreadReadDevice(configuration.queueDepth);
                    decoderDevice->open(sink);
                    decoder = decoderDevice.get();
                }
                starts.decoder.push_back(deviceRead(*e));
            } else {
                starts.primary.push_back(deviceRead(*e));
            }
        }
    }

    // Gives an entry its final state with the lock held; the caller sees to its place in the queue
    // or the in-flight map. Only a landed read that still has a ticket keeps its extent, every
    // other outcome gives it back here.
    void end(Entry& e, State state, std::optional<ReadPipelineError::Case> error) {
        e.state = state;
        e.endedAt = MonotonicClock::nowNanoseconds();
        e.error = std::move(error);
        if (state == State::failed) ++counters.failed;
        if (state == State::cancelled) ++counters.cancelled;
        if (state != State::landed || e.abandoned) {
            releaseExtent(e);
        } else {
            // Numbers rise in the order in which reads land, which is what ReadCompletions::next
            // sorts by. An evicted read gets a new number when it lands again.
            e.landing = nextLanding++;
            auto& k = counters.kind(e.request.kind);
            ++k.landed;
            k.bytesLanded += e.request.length;
            // A read that was made needed in flight no longer counts as ahead, so it lands without
            // becoming evictable.
            if (e.countsAhead && !e.claimed) evictable.insert(&e);
        }
    }

    // A device's report of one read.
    void complete(const DeviceCompletion& completion, Starts& starts) {
        const auto found = inFlight.find(completion.id);
        if (found == inFlight.end()) return;  // a read already failed when its device broke
        // Holds the entry past the erase below, which may otherwise let go of its last owner.
        const std::shared_ptr<Entry> owner = found->second;
        Entry& e = *owner;
        File& f = files[static_cast<std::size_t>(e.request.file.index)];
        std::optional<ReadPipelineError::Case> error;
        bool landed = false;
        if (completion.failure) {
            error = ReadPipelineError::DecodeFailed{f.path, e.request.offset, e.request.length, *completion.failure};
        } else if (completion.result < 0) {
            const int number = static_cast<int>(-completion.result);
            // Only a refusal of the first transfer leads to the fallback. Once bytes have arrived,
            // the same error fails the read like any other.
            if (e.route == Route::direct && number == EINVAL && e.transferred == 0) {
                // The filesystem refused direct I/O after all: this file reads through the cache now.
                f.directUsable = false;
                e.route = Route::cacheDropped;
                // Goes back to the request's own range, which fits in the extent taken for the
                // widened one. The entry stays in flight, so it keeps its slot and the meter goes
                // on counting one read.
                e.deviceOffset = e.request.offset;
                e.deviceLength = e.request.length;
                starts.primary.push_back(deviceRead(e));
                return;
            }
            error = ReadPipelineError::ReadFailed{"read", f.path, e.deviceOffset + e.transferred,
                                                  e.deviceLength - e.transferred, number};
        } else {
            const auto got = static_cast<std::uint64_t>(completion.result);
            e.transferred += got;
            // Counts transfers and not requests: a read that needs two continuations adds three
            // here and three under its routes.
            ++counters.deviceReads;
            counters.deviceBytes += got;
            countRoute(e.route, e.request.kind, got);
            // The request is served once its own last byte is in, even if the widened tail is
            // missing. For 3000 bytes at 5000 read from 4096, 904 + 3000 = 3904 bytes are enough
            // out of 4096.
            const std::uint64_t needed = e.viewOffset() + e.request.length;
            if (e.transferred >= needed) {
                landed = true;
            } else if (got == 0 || e.transferred >= e.deviceLength) {
                // A transfer of nothing means the end of the file, so continuing would never
                // finish. The reported count leaves out the bytes before the request: with a view
                // offset of 904, 1000 transferred bytes count as 96, and 500 count as 0 instead of
                // wrapping below zero.
                error =
                    ReadPipelineError::ShortRead{f.path, e.request.offset, e.request.length,
                                                 e.transferred > e.viewOffset() ? e.transferred - e.viewOffset() : 0};
            } else {
                // A short transfer: the rest continues where it stopped, through the cache when it
                // no longer meets the direct-I/O alignment.
                if (e.route == Route::direct && (e.transferred % std::max<std::uint64_t>(f.alignment.offset, 1)) != 0) {
                    // Testing the transferred count is enough, since the device offset is aligned
                    // already. With a unit of 512 a stop after 4608 bytes goes on directly, while
                    // one after 4700 ends up here.
                    e.route = Route::cacheDropped;
                }
                (e.route == Route::decoded && !primary->decodes() ? starts.decoder : starts.primary)
                    .push_back(deviceRead(e));
                // The read is still one read in flight: it keeps its slot and its extent, and no
                // waiter is woken.
                return;
            }
        }
        if (e.route == Route::cacheDropped && e.transferred > 0) {
            // Reached by failed and short reads too, so whatever they brought into the page cache
            // is dropped as well. The range starts at the device offset and so covers all
            // continuations.
            starts.drops.push_back({f.descriptor, {e.deviceOffset, e.transferred}});
        }
        inFlight.erase(found);
        meter.readEnded();
        // A cancel asked for in flight wins over the result, even when all the bytes arrived. The
        // room then goes back, as end keeps it for landed reads only.
        if (e.cancelRequested) {
            end(e, State::cancelled, ReadPipelineError::Cancelled{e.cancelReason});
        } else if (landed) {
            end(e, State::landed, std::nullopt);
        } else {
            end(e, State::failed, std::move(error));
        }
        changed.notify_all();
        // Ending a read frees a slot and perhaps room, so the next queued reads are picked in the
        // same hold of the lock.
        collect(starts);
    }

    void countRoute(Route route, ReadKind kind, std::uint64_t bytes) {
        switch (route) {
            case Route::direct:
                ++counters.directReads;
                counters.directBytes += bytes;
                ++counters.kind(kind).directReads;
                counters.kind(kind).directBytes += bytes;
                break;
            case Route::cacheDropped:
                ++counters.cacheDroppedReads;
                counters.cacheDroppedBytes += bytes;
                ++counters.kind(kind).cacheDroppedReads;
                counters.kind(kind).cacheDroppedBytes += bytes;
                break;
            // Decoded reads go through the ordinary descriptor and are counted with the cached
            // ones. Neither adds to the direct or cache-dropped figures kept per kind.
            case Route::cached:
            case Route::decoded:
                ++counters.cachedReads;
                counters.cachedBytes += bytes;
                break;
        }
    }

    // A device refused a batch: its reads fail, and their room waits until the device stopped.
    void refused(const std::vector<DeviceRead>& reads, int errorNumber, Starts& starts) {
        for (const DeviceRead& read : reads) {
            const auto found = inFlight.find(read.id);
            // A read of the batch that completed before the device threw is in flight no more and
            // keeps its result.
            if (found == inFlight.end()) continue;
            const std::shared_ptr<Entry> owner = found->second;
            Entry& e = *owner;
            inFlight.erase(found);
            meter.readEnded();
            // The order matters: dropAhead needs the extent's size, the quarantine takes the
            // extent over, and the emptied field then keeps end from handing that memory back to
            // the arena.
            dropAhead(e);
            if (e.extent) quarantined.push_back(*e.extent);
            e.extent.reset();
            const File& f = files[static_cast<std::size_t>(e.request.file.index)];
            end(e, State::failed,
                ReadPipelineError::ReadFailed{"submission", f.path, e.deviceOffset, e.deviceLength, errorNumber});
        }
        changed.notify_all();
        collect(starts);
    }

    // Makes the landed bytes the caller's. Their granules leave the read-ahead budget here
    // although the arena still holds them, so the next collect may start more read-ahead.
    void claim(Entry& e) {
        if (e.claimed) return;
        e.claimed = true;
        evictable.erase(&e);
        dropAhead(e);
    }

    // Turns read-ahead into a needed read. With jump it also goes before all priorities; without
    // it, it keeps its place by priority and id.
    void makeNeeded(Entry& e, bool jump) {
        if (e.state == State::queued) {
            queue.erase(&e);
            e.request.ahead = false;
            if (jump) e.urgent = true;
            queue.insert(&e);
        } else {
            // In flight or landed, the read keeps its room and only stops counting against the
            // read-ahead budget. Leaving the evictable set protects its bytes before anyone has
            // claimed them.
            e.request.ahead = false;
            if (e.state == State::landed) evictable.erase(&e);
            dropAhead(e);
        }
    }

    void abandon(Entry& e, Starts& starts) {
        e.abandoned = true;
        if (e.state == State::queued) {
            // The queue holds a bare pointer, and the caller is about to let the entry go. Nobody
            // can ask for the outcome any more, so the state is set here without an error.
            queue.erase(&e);
            e.state = State::cancelled;
            ++counters.cancelled;
        } else if (e.state == State::landed) {
            releaseExtent(e);
            // Giving back landed bytes may be what a needed read at the head of the queue is
            // waiting for.
            collect(starts);
        }
        // In flight: its room is given back when it ends. Ended otherwise: nothing held.
    }

    void cancelEntry(Entry& e, const std::string& reason) {
        if (e.state == State::queued) {
            queue.erase(&e);
            end(e, State::cancelled, ReadPipelineError::Cancelled{reason});
        } else if (e.state == State::inFlight) {
            // The device may still write into the extent, so the read is only marked and complete
            // ends it as cancelled. Reads that have already ended are left as they are, and landed
            // bytes stay usable.
            e.cancelRequested = true;
            e.cancelReason = reason;
        }
    }

    ReadPipelineError::Case timedOut(double seconds) const {
        return ReadPipelineError::TimedOut{seconds, static_cast<std::uint64_t>(arena.heldBytes()),
                                           static_cast<std::uint64_t>(arena.capacityBytes())};
    }

    // Reckoned from the moment of the call on the steady clock, so a change of the system time
    // does not stretch or cut a wait. None means waiting without a limit.
    std::optional<std::chrono::steady_clock::time_point> deadline() const {
        if (!configuration.waitTimeoutSeconds) return std::nullopt;
        return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(*configuration.waitTimeoutSeconds));
    }

    // ---- outside the lock ------------------------------------------------------------------

    void run(Starts& starts) {
        // A refused batch frees slots, and collect may fill them with further reads. Those come
        // back in next and are started by another round instead of by recursion. The lock must not
        // be held here, since startOn takes it.
        while (!starts.empty()) {
            Starts next;
            for (const auto& [fd, range] : starts.drops) {
                // The kernel drops whole pages only: the range is widened to the pages it touches.
                const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
                // With pages of 4096 bytes, 3000 bytes read at 5000 drop the range from 4096 to
                // 8192. Neighbouring data on those pages goes too, which costs at most another
                // read.
                const std::uint64_t begin = pipelineAlignDown(range.first, page);
                const std::uint64_t end = pipelineAlignUp(range.first + range.second, page);
                ::posix_fadvise(fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin), POSIX_FADV_DONTNEED);
            }
            startOn(false, starts.primary, next);
            startOn(true, starts.decoder, next);
            starts = std::move(next);
        }
    }

    // Reads collected before a shutdown closed the core: they never reach the device and end
    // cancelled, as those it had queued did.
    void cancelUnstarted(const std::vector<DeviceRead>& reads) {
        for (const DeviceRead& read : reads) {
            const auto found = inFlight.find(read.id);
            if (found == inFlight.end()) continue;
            const std::shared_ptr<Entry> owner = found->second;
            inFlight.erase(found);
            meter.readEnded();
            // The device never saw these reads, so their extents can go straight back to the arena
            // and need no quarantine.
            end(*owner, State::cancelled,
                ReadPipelineError::Cancelled{owner->cancelRequested ? owner->cancelReason : closedReason});
        }
        changed.notify_all();
    }

    void startOn(bool onDecoder, std::vector<DeviceRead>& reads, Starts& next) {
        if (reads.empty()) return;
        ReadDevice* device = nullptr;
        {
            std::lock_guard guard(lock);
            // The lock was free between collect and this point, so a shutdown may have closed the
            // core meanwhile.
            if (closed) {
                cancelUnstarted(reads);
                return;
            }
            device = onDecoder ? decoder : primary;
            if (device == nullptr) {
                refused(reads, ESHUTDOWN, next);
                return;
            }
            // Raised in the same hold of the lock that read the device pointer. A shutdown waits
            // for this count to reach 0, so the device outlives the unlocked start below.
            ++starting;
        }
        std::optional<int> refusal;
        try {
            // The batch is passed as a copy, because refused still needs the list when the device
            // throws.
            device->start(reads);
        } catch (const std::system_error& error) {
            refusal = error.code().value();
        } catch (const std::exception&) {
            refusal = EIO;
        }
        std::lock_guard guard(lock);
        if (refusal) refused(reads, *refusal, next);
        if (--starting == 0) changed.notify_all();
    }

    void onCompletion(const DeviceCompletion& completion) {
        // Runs on whatever thread the device reports from. The reads collected under the lock are
        // started only after it is released.
        Starts starts;
        {
            std::lock_guard guard(lock);
            complete(completion, starts);
        }
        run(starts);
    }
};

// ----------------------------------------------------------------------------------------------
// Tickets.

struct ReadTicket::Holder {
    Holder(std::shared_ptr<ReadPipeline::Core> c, std::shared_ptr<ReadPipeline::Core::Entry> e)
        : core(std::move(c)), entry(std::move(e)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Keeps the core alive after the pipeline object is gone, and with it the arena's mapping, so
    // a landed ticket's bytes stay readable.
    std::shared_ptr<ReadPipeline::Core> core;
    std::shared_ptr<ReadPipeline::Core::Entry> entry;
    // Runs when the last copy of a ticket goes, and takes the core's lock. Code that holds that
    // lock must therefore not let go of a last ticket.
    ~Holder() {
        ReadPipeline::Core::Starts starts;
        {
            std::lock_guard guard(core->lock);
            core->abandon(*entry, starts);
        }
        core->run(starts);
    }
};

namespace {

using Core = ReadPipeline::Core;

[[noreturn]] void throwEntryError(const Core::Entry& e) {
    throw ReadPipelineError(e.error.value_or(ReadPipelineError::Cancelled{"the read ended without its bytes"}));
}

// Throws the failure of a read that ended without its bytes. A short read of a file with a check
// means the file shrank after the check last passed (a read submitted ahead, in the pass before
// its own, may reach the device after the file changed): the check runs again, outside the lock,
// and its refusal is the read's failure and every later read's, as at a pass's first read.
[[noreturn]] void throwEntryError(Core& core, std::unique_lock<std::mutex>& guard, const Core::Entry& e) {
    const bool shortRead = e.error && std::holds_alternative<ReadPipelineError::ShortRead>(*e.error);
    const std::size_t index = static_cast<std::size_t>(e.request.file.index);
    if (!shortRead || index >= core.files.size() || !core.files[index].check) throwEntryError(e);
    // A refusal already on record is thrown without running the check again.
    if (const auto& refusal = core.files[index].refusal) throw ReadPipelineError(*refusal);
    // Copied out, because another thread may register a file while the lock is free and the vector
    // may then move its elements.
    const ReadFileCheck check = core.files[index].check;
    const int descriptor = core.files[index].descriptor;
    guard.unlock();
    std::optional<std::string> refused;
    try {
        check(descriptor);
    } catch (const std::exception& error) {
        refused = error.what();
    }
    guard.lock();
    // The check passed, so the short read itself is the failure to report.
    if (!refused) throwEntryError(e);
    Core::File& file = core.files[index];
    // Another thread may have recorded a refusal while the lock was free. The first one stays, so
    // all later reads of the file report the same reason.
    if (!file.refusal) file.refusal = ReadPipelineError::FileRefused{file.path, *refused};
    throw ReadPipelineError(*file.refusal);
}

std::span<std::byte> entryBytes(const Core& core, const Core::Entry& e) {
    // Needs an entry that still has its extent. The span covers the request alone: the bytes that
    // widening added before and after it stay outside.
    return {core.arena.address(*e.extent) + e.viewOffset(), static_cast<std::size_t>(e.request.length)};
}

// Waits (metered) until `ready` holds, under the lock `guard`; false when the deadline passed.
template <typename Ready>
bool waitMetered(Core& core, std::unique_lock<std::mutex>& guard, ReadKind kind, Ready ready) {
    // A condition that holds already returns before the meter starts, so it adds no wait time.
    if (ready()) return true;
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    core.meter.waitStarted(start);
    const auto deadline = core.deadline();
    bool met = true;
    if (deadline) {
        // The condition is tested again after each wake, because the one condition variable also
        // signals other reads' ends and the steps of a shutdown. The lock is free while asleep and
        // held again on return, also after a timeout.
        met = core.changed.wait_until(guard, *deadline, ready);
    } else {
        core.changed.wait(guard, ready);
    }
    const std::uint64_t end = MonotonicClock::nowNanoseconds();
    core.meter.waitEnded(end);
    // The same two instants feed the meter and the per-kind figure. A wait that timed out is
    // counted like any other.
    core.counters.kind(kind).waitSeconds += static_cast<double>(end - start) / 1e9;
    return met;
}

}  // namespace

bool ReadTicket::ready() const {
    if (!holder_) return false;
    std::lock_guard guard(holder_->core->lock);
    // Failed and cancelled reads are ready too. For read-ahead nobody has taken, the answer can
    // turn false again when its room is given to a needed read.
    return holder_->entry->ended();
}

bool ReadTicket::landed() const {
    if (!holder_) return false;
    std::lock_guard guard(holder_->core->lock);
    return holder_->entry->state == Core::State::landed;
}

std::span<std::byte> ReadTicket::wait() const {
    if (!holder_) throw std::logic_error("waiting on an empty read ticket");
    Core& core = *holder_->core;
    Core::Entry& e = *holder_->entry;
    Core::Starts starts;
    std::unique_lock guard(core.lock);
    if (!e.ended()) {
        // Puts a queued read at the front and makes one in flight safe from eviction once it
        // lands. Without this a wait could depend on a read-ahead budget that has no room.
        core.makeNeeded(e, true);
        core.collect(starts);
        // The lock is let go because run hands reads to the device and takes the lock itself.
        guard.unlock();
        core.run(starts);
        guard.lock();
    }
    if (!waitMetered(core, guard, e.request.kind, [&] { return e.ended(); })) {
        throw ReadPipelineError(core.timedOut(*core.configuration.waitTimeoutSeconds));
    }
    if (e.state != Core::State::landed) throwEntryError(core, guard, e);
    // The lock has been held since the read was seen to have ended, so nothing can evict the bytes
    // before this claim. A second wait on the same ticket finds the claim made and returns the
    // same span.
    core.claim(e);
    return entryBytes(core, e);
}

std::span<std::byte> ReadTicket::bytes() const {
    if (!holder_) throw std::logic_error("reading an empty read ticket");
    Core& core = *holder_->core;
    std::lock_guard guard(core.lock);
    const Core::Entry& e = *holder_->entry;
    // Landing alone is not enough: unclaimed read-ahead may still lose its room, so its address is
    // not given out.
    if (!e.claimed || e.state != Core::State::landed) {
        throw std::logic_error("the bytes of a read are there only once it was waited for");
    }
    return entryBytes(core, e);
}

ReadTicket::Times ReadTicket::times() const {
    if (!holder_) return {};
    std::lock_guard guard(holder_->core->lock);
    // A start of 0 means that the read was never handed to a device, an end of 0 that it has not
    // ended yet.
    return {holder_->entry->startedAt, holder_->entry->endedAt};
}

const ReadRequest& ReadTicket::request() const {
    if (!holder_) throw std::logic_error("an empty read ticket has no request");
    return holder_->entry->request;
}

ReadCompletions::ReadCompletions(std::vector<ReadTicket> tickets)
    : tickets_(std::move(tickets)), taken_(tickets_.size(), false), remaining_(tickets_.size()) {
    for (const ReadTicket& ticket : tickets_) {
        // Refused here so that next can follow every ticket's holder without testing it.
        if (!ticket.valid()) throw std::logic_error("a set of completions holds an empty ticket");
    }
}

std::vector<ReadTicket> ReadCompletions::held() const {
    std::vector<ReadTicket> tickets;
    for (const ReadTicket& ticket : tickets_) {
        if (ticket.valid()) tickets.push_back(ticket);
    }
    return tickets;
}

std::vector<std::size_t> ReadCompletions::next() {
    std::vector<std::size_t> landed;
    // An empty result tells a caller's loop that all reads are taken. It also ensures that the
    // search below finds an untaken ticket.
    if (remaining_ == 0) return landed;
    std::size_t first = 0;
    while (taken_[first]) ++first;
    // One core's lock guards the whole call, so all tickets of a set must come from the same
    // pipeline.
    Core& core = *tickets_[first].holder_->core;
    Core::Starts starts;
    std::unique_lock guard(core.lock);
    // Every read of the set is needed now: none of it counts as read-ahead any more.
    bool changedQueue = false;
    ReadKind kind = ReadKind::other;
    bool kindSet = false;
    for (std::size_t i = 0; i < tickets_.size(); ++i) {
        if (taken_[i]) continue;
        Core::Entry& e = *tickets_[i].holder_->entry;
        if (!kindSet) {
            // The whole wait is booked under the kind of the first untaken read, even when the set
            // mixes kinds.
            kind = e.request.kind;
            kindSet = true;
        }
        if (e.request.ahead && !e.ended()) {
            // No jump to the front here: the reads of the set keep their order by priority, while
            // a wait on a single ticket goes before them.
            core.makeNeeded(e, false);
            changedQueue = true;
        }
    }
    if (changedQueue) {
        core.collect(starts);
        guard.unlock();
        core.run(starts);
        guard.lock();
    }
    const auto anyEnded = [&] {
        for (std::size_t i = 0; i < tickets_.size(); ++i) {
            // A failed or cancelled read ends the wait as well, so an error is reported without
            // waiting for the rest of the set.
            if (!taken_[i] && tickets_[i].holder_->entry->ended()) return true;
        }
        return false;
    };
    if (!waitMetered(core, guard, kind, anyEnded)) {
        throw ReadPipelineError(core.timedOut(*core.configuration.waitTimeoutSeconds));
    }
    for (std::size_t i = 0; i < tickets_.size(); ++i) {
        if (taken_[i]) continue;
        const Core::Entry& e = *tickets_[i].holder_->entry;
        // Thrown before any read is marked as taken, so reads that landed in the same round are
        // not lost to the caller. The failed one stays untaken, and every later call throws for it
        // again.
        if (e.state == Core::State::failed || e.state == Core::State::cancelled) throwEntryError(core, guard, e);
        if (e.state == Core::State::landed) landed.push_back(i);
    }
    std::sort(landed.begin(), landed.end(), [&](std::size_t a, std::size_t b) {
        return tickets_[a].holder_->entry->landing < tickets_[b].holder_->entry->landing;
    });
    for (const std::size_t i : landed) {
        // Claimed in the same hold of the lock that saw them landed, so none can be evicted before
        // the caller uses its bytes.
        core.claim(*tickets_[i].holder_->entry);
        taken_[i] = true;
        --remaining_;
    }
    return landed;
}

// ----------------------------------------------------------------------------------------------
// The pipeline.

namespace {

std::unique_ptr<ReadDevice> defaultDevice(const ReadPipelineConfiguration& c) {
    if (c.engine == ReadEngine::ring) {
        // Room for every read in flight plus the continuations of short ones.
        if (auto ring = makeRingReadDevice(static_cast<unsigned>(std::max<std::int64_t>(2, 2 * c.queueDepth)))) {
            return ring;
        }
    }
    // Serves the other engine choice as well as a ring that could not be set up. A blocking thread
    // performs one read at a time, so there is one for each read the depth allows.
    return makeThreadReadDevice(c.queueDepth);
}

}  // namespace

ReadPipeline::ReadPipeline(ReadPipelineConfiguration configuration, std::unique_ptr<ReadDevice> device,
                           std::shared_ptr<ReadBufferMemory> memory)
    : configuration_(configuration) {
    // Comes before the core is made, so a bad configuration throws before any memory is mapped or
    // any device opened.
    configuration_.validate();
    core_ = std::make_shared<Core>(configuration_, std::move(memory));
    Core* core = core_.get();
    // The sink is stored in the core itself, so a shared pointer in it would keep the core alive
    // for good. The bare pointer holds because a shutdown stops and drops the devices before the
    // pipeline lets the core go.
    core_->sink = [core](const DeviceCompletion& completion) { core->onCompletion(completion); };
    core_->primaryDevice = device ? std::move(device) : defaultDevice(configuration_);
    core_->primaryDevice->open(core_->sink);
    const bool registered = core_->primaryDevice->registerBuffer(
        core_->arena.base(), static_cast<std::size_t>(core_->arena.capacityBytes()));
    std::lock_guard guard(core_->lock);
    // From here on collect may pick reads. Opening the device and offering it the arena had to
    // come first, as both must precede its first start.
    core_->primary = core_->primaryDevice.get();
    core_->counters.engine = core_->primary->name();
    core_->counters.registeredArena = registered;
    core_->counters.queueDepth = configuration_.queueDepth;
    core_->counters.arenaBytes = core_->arena.capacityBytes();
    // Reports the budget in whole granules, so it can be lower than the configured value.
    core_->counters.readAheadBytes = core_->readAheadGranules * core_->arena.granuleBytes();
}

// The devices report into the core through a bare pointer, so they must have stopped before it can
// go. After an explicit shutdown the second call returns at once.
ReadPipeline::~ReadPipeline() { shutdown(); }

ReadFileId ReadPipeline::openPath(const std::string& path, std::shared_ptr<DecodedRangeSource> decoded) {
    const int descriptor = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw StorageCoreError::posix("open", path, errno);
    // Hands the descriptor over: openFile closes it on failure, so nothing is left to close here.
    return openFile(descriptor, path, std::move(decoded));
}

// Takes over the descriptor: it is closed if registration fails and by the shutdown otherwise. All
// the system calls work on a local File with the lock free, so reads in flight go on completing.
ReadFileId ReadPipeline::openFile(int descriptor, std::string path, std::shared_ptr<DecodedRangeSource> decoded,
                                  ReadFileCheck check) {
    Core::File file;
    file.descriptor = descriptor;
    file.path = std::move(path);
    file.check = std::move(check);
    try {
        struct stat facts {};
        if (::fstat(descriptor, &facts) != 0) throw StorageCoreError::posix("fstat", file.path, errno);
        const auto stored = static_cast<std::uint64_t>(std::max<off_t>(facts.st_size, 0));
        if (decoded) {
            // Only coded content that is cut short is refused; a file may be longer than its coded
            // bytes. From here on the file's size is the decoded one, and requests are checked
            // against that.
            if (stored < decoded->storedBytes()) {
                throw ReadPipelineError(ReadPipelineError::InvalidRequest{
                    file.path, 0, decoded->storedBytes(), stored, "the file is shorter than its coded content"});
            }
            file.bytes = decoded->decodedBytes();
            file.decoded = std::move(decoded);
        } else {
            file.bytes = stored;
            if (configuration_.noCache) {
                file.uncached.emplace(UncachedFile::overDescriptor(descriptor, file.path));
                file.alignment = file.uncached->alignment();
                // Arena granules start on page boundaries: alignments above a page are not met.
                file.directUsable = file.uncached->hasDirectTwin() &&
                                    file.alignment.memory <= static_cast<std::uint32_t>(systemPageSize()) &&
                                    file.alignment.offset <= static_cast<std::uint32_t>(core_->arena.granuleBytes());
            }
        }
        std::lock_guard guard(core_->lock);
        // The core may have been closed during the calls above. The throw lands in the handler
        // below, which closes the descriptor.
        if (core_->closed) throw ReadPipelineError::cancelled(core_->closedReason);
        core_->files.push_back(std::move(file));
        // The id is the index. Entries of this vector are never removed, so an id stays good for
        // the pipeline's life.
        return ReadFileId{static_cast<std::int64_t>(core_->files.size() - 1)};
    } catch (...) {
        // The twin goes before the descriptor it was made over, in the same order as at shutdown.
        file.uncached.reset();
        ::close(descriptor);
        throw;
    }
}

std::uint64_t ReadPipeline::fileBytes(ReadFileId file) const {
    std::lock_guard guard(core_->lock);
    // An unknown id gives 0, which a caller cannot tell from an empty file.
    if (file.index < 0 || file.index >= static_cast<std::int64_t>(core_->files.size())) return 0;
    return core_->files[static_cast<std::size_t>(file.index)].bytes;
}

namespace {

// A file check due at a submission, run outside the lock.
struct DueFileCheck {
    std::int64_t file = -1;
    int descriptor = -1;
    ReadFileCheck check;
    // The pass in which the check became due, not the one in which it finished. If beginPass runs
    // in between, the file is due again at its next submission.
    std::uint64_t pass = 0;
    std::optional<std::string> refusal;
};

}  // namespace

std::vector<ReadTicket> ReadPipeline::submit(const std::vector<ReadRequest>& requests) {
    std::vector<ReadTicket> tickets;
    tickets.reserve(requests.size());
    Core::Starts starts;
    std::vector<DueFileCheck> due;
    {
        // All requests are validated before the first entry is made, so one bad request refuses
        // the whole batch and leaves nothing queued.
        std::lock_guard guard(core_->lock);
        if (core_->closed) throw ReadPipelineError::cancelled(core_->closedReason);
        for (const ReadRequest& r : requests) {
            const bool known = r.file.index >= 0 && r.file.index < static_cast<std::int64_t>(core_->files.size());
            const Core::File* f = known ? &core_->files[static_cast<std::size_t>(r.file.index)] : nullptr;
            const auto refuse = [&](const std::string& reason) {
                throw ReadPipelineError(ReadPipelineError::InvalidRequest{f ? f->path : "<no file>", r.offset, r.length,
                                                                          f ? f->bytes : 0, reason});
            };
            if (!f) refuse("the file is not registered with this pipeline");
            if (r.length == 0) refuse("the read is empty");
            if (r.length >= largestRead) refuse("a read is at most 2^31 - 1 bytes");
            // Written as a subtraction so that offset plus length cannot wrap around. The offset
            // is tested first, which keeps the subtraction from going below zero.
            if (r.offset > f->bytes || r.length > f->bytes - r.offset) refuse("the read runs past the file's end");
            // The device read, widened to the direct-I/O alignment where it bypasses the cache.
            std::uint64_t widened = r.length;
            if (configuration_.noCache && f->directUsable) {
                const std::uint64_t unit = std::max<std::uint64_t>(f->alignment.offset, 1);
                // Widening can cost far more than the request: with a unit of 4096, 2 bytes at
                // offset 4095 touch two units and need 8192 bytes.
                widened = pipelineAlignUp(r.offset + r.length, unit) - pipelineAlignDown(r.offset, unit);
            }
            // A needed read larger than the arena would never find room, and collect lets nothing
            // behind it overtake. It is refused here instead of blocking the queue.
            if (widened > static_cast<std::uint64_t>(core_->arena.capacityBytes())) {
                throw ReadPipelineError(ReadPipelineError::ArenaTooSmall{
                    r.length, static_cast<std::uint64_t>(core_->arena.capacityBytes())});
            }
            // A batch with many reads of one file runs its check once.
            const bool listed =
                std::any_of(due.begin(), due.end(), [&](const DueFileCheck& d) { return d.file == r.file.index; });
            // A file that was never checked has no checkedPass, which compares unequal to any
            // pass, so its first submission is always due.
            if (f->check && !f->refusal && f->checkedPass != core_->pass && !listed) {
                due.push_back(DueFileCheck{r.file.index, f->descriptor, f->check, core_->pass, std::nullopt});
            }
        }
    }
    // A few system calls per file and pass: outside the lock, so that reads in flight complete meanwhile.
    for (DueFileCheck& d : due) {
        try {
            d.check(d.descriptor);
        } catch (const std::exception& error) {
            d.refusal = error.what();
        }
    }
    {
        std::lock_guard guard(core_->lock);
        // Tested again, since a shutdown may have come while the checks ran without the lock.
        if (core_->closed) throw ReadPipelineError::cancelled(core_->closedReason);
        for (const DueFileCheck& d : due) {
            // Looked up by index again, because files registered meanwhile may have moved the
            // vector's elements.
            Core::File& f = core_->files[static_cast<std::size_t>(d.file)];
            if (d.refusal) {
                if (!f.refusal) f.refusal = ReadPipelineError::FileRefused{f.path, *d.refusal};
            } else if (!f.checkedPass || *f.checkedPass < d.pass) {
                // Two submissions may finish their checks out of order; the comparison keeps an
                // older pass from replacing a newer one.
                f.checkedPass = d.pass;
            }
        }
        for (const ReadRequest& r : requests) {
            auto entry = std::make_shared<Core::Entry>();
            entry->request = r;
            entry->id = core_->nextId++;
            entry->self = entry;
            auto& k = core_->counters.kind(r.kind);
            ++k.requests;
            k.bytesRequested += r.length;
            const Core::File& f = core_->files[static_cast<std::size_t>(r.file.index)];
            if (f.refusal) {
                // The submission itself succeeds. The refusal reaches the caller through the
                // ticket, when it is waited for.
                core_->end(*entry, Core::State::failed, f.refusal);
            } else {
                core_->queue.insert(entry.get());
            }
            tickets.push_back(ReadTicket(std::make_shared<ReadTicket::Holder>(core_, entry)));
        }
        // One pass after the whole batch is queued, so the reads start by priority and not by
        // their place in the request list.
        core_->collect(starts);
    }
    core_->run(starts);
    return tickets;
}

ReadTicket ReadPipeline::submit(const ReadRequest& request) {
    return submit(std::vector<ReadRequest>{request}).front();
}

void ReadPipeline::beginPass() {
    std::lock_guard guard(core_->lock);
    // Makes every file with a check due again at its next submission. A refusal on record stays,
    // as submit does not check a refused file anew.
    ++core_->pass;
}

void ReadPipeline::reprioritize(const std::vector<ReadTicket>& tickets, std::int64_t priority) {
    Core::Starts starts;
    {
        std::lock_guard guard(core_->lock);
        for (const ReadTicket& ticket : tickets) {
            if (!ticket.valid()) continue;
            Core::Entry& e = *ticket.holder_->entry;
            if (e.state == Core::State::queued) {
                // Taken out and put back around the change, because the priority is part of the
                // queue's order.
                core_->queue.erase(&e);
                e.request.priority = priority;
                e.request.ahead = false;
                core_->queue.insert(&e);
            } else {
                // Past the queue the priority is left alone; the read only stops being read-ahead
                // and can no longer be evicted.
                core_->makeNeeded(e, false);
            }
        }
        // One pass after all the changes, so the new order holds as a whole before any read
        // starts.
        core_->collect(starts);
    }
    core_->run(starts);
}

void ReadPipeline::cancel(const std::vector<ReadTicket>& tickets, const std::string& reason) {
    std::unique_lock guard(core_->lock);
    for (const ReadTicket& ticket : tickets) {
        if (ticket.valid()) core_->cancelEntry(*ticket.holder_->entry, reason);
    }
    // Wakes those waiting on reads that were cancelled straight from the queue, as no completion
    // will do it for them.
    core_->changed.notify_all();
    // Returns only when none of these reads is in flight, so no device still writes for them.
    // Those still queued were cancelled in this same hold of the lock and cannot start while it
    // waits.
    core_->changed.wait(guard, [&] {
        for (const ReadTicket& ticket : tickets) {
            if (ticket.valid() && ticket.holder_->entry->state == Core::State::inFlight) return false;
        }
        return true;
    });
}

void ReadPipeline::shutdown(const std::string& reason) {
    if (!core_) return;
    ReadDevice* primary = nullptr;
    ReadDevice* decoder = nullptr;
    {
        std::unique_lock guard(core_->lock);
        if (core_->stopping) {
            // Another thread is shutting down: this one returns once the devices have stopped.
            core_->changed.wait(guard, [&] { return !core_->stopping; });
            return;
        }
        // An earlier shutdown has done all the work, so a repeated call has no effect.
        if (core_->closed && core_->primary == nullptr) return;
        core_->stopping = true;
        if (!core_->closed) {
            // From here submit refuses, collect picks nothing and startOn cancels the batches it
            // has not yet handed over. The first reason given is the one later calls report.
            core_->closed = true;
            core_->closedReason = reason;
        }
        while (!core_->queue.empty()) {
            Core::Entry* e = *core_->queue.begin();
            // Removed before its state changes, and always from the front, so the loop needs no
            // iterator that could go stale.
            core_->queue.erase(core_->queue.begin());
            core_->end(*e, Core::State::cancelled, ReadPipelineError::Cancelled{reason});
        }
        for (auto& [id, entry] : core_->inFlight) {
            // The device still owns these buffers, so the reads are only marked. Its completions
            // end them as cancelled while it stops.
            entry->cancelRequested = true;
            entry->cancelReason = reason;
        }
        core_->changed.notify_all();
        // A start begun before the core closed finishes first (none begins after).
        core_->changed.wait(guard, [&] { return core_->starting == 0; });
        primary = core_->primary;
        decoder = core_->decoder;
    }
    // The devices' threads' waits for a core, taken while they still run: kept once they are gone.
    const double runQueueSeconds =
        (primary ? primary->runQueueSeconds() : 0.0) + (decoder ? decoder->runQueueSeconds() : 0.0);
    // Every read begun ends before the devices' threads do; no new one starts (the core is closed).
    if (primary) primary->stop();
    // Both devices are stopped with the lock free: their last completions arrive through
    // onCompletion, which needs it.
    if (decoder) decoder->stop();
    std::unique_ptr<ReadDevice> primaryDevice;
    std::unique_ptr<ReadDevice> decoderDevice;
    {
        std::lock_guard guard(core_->lock);
        // The waits are added in the same hold of the lock that clears the device pointers. The
        // counters method adds the figures of live devices itself, so it sees each wait exactly
        // once.
        core_->counters.readerRunQueueSeconds += runQueueSeconds;
        core_->primary = nullptr;
        core_->decoder = nullptr;
        primaryDevice = std::move(core_->primaryDevice);
        decoderDevice = std::move(core_->decoderDevice);
    }
    // Destroyed outside the lock, so that nothing a device does while it goes can meet a lock held
    // by its own caller.
    primaryDevice.reset();
    decoderDevice.reset();
    std::lock_guard guard(core_->lock);
    // Reads a broken device never reported: it is gone, so their room is free again.
    for (auto& [id, entry] : core_->inFlight) {
        core_->meter.readEnded();
        core_->end(*entry, Core::State::cancelled, ReadPipelineError::Cancelled{reason});
    }
    core_->inFlight.clear();
    // The devices are gone and nothing can write into these extents any more, so they return to
    // the arena.
    for (const ReadExtent& extent : core_->quarantined) core_->arena.release(extent);
    core_->quarantined.clear();
    core_->countHeld();
    // Descriptors are closed last, since the devices read through them until they stopped. The
    // value -1 keeps a closed one from being used or closed again.
    for (Core::File& file : core_->files) {
        file.uncached.reset();
        if (file.descriptor >= 0) ::close(file.descriptor);
        file.descriptor = -1;
    }
    // Lets go the callers that found a shutdown under way. They return only now, with the devices
    // gone and the files closed.
    core_->stopping = false;
    core_->changed.notify_all();
}

ReadPipelineCounters ReadPipeline::counters() const {
    std::lock_guard guard(core_->lock);
    ReadPipelineCounters c = core_->counters;
    // One instant for every time, so that the integral and the busy time cover the same stretch.
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    const ReadActivityMeter::Totals totals = core_->meter.totals(now);
    c.busySeconds = totals.readBusySeconds;
    c.overlapSeconds = totals.overlapSeconds;
    c.waitSeconds = totals.waitSeconds;
    c.inFlightSeconds = core_->meter.inFlightSeconds(now);
    // Added to the copy and not to the stored counters, so asking repeatedly does not count the
    // same wait twice.
    if (core_->primary) c.readerRunQueueSeconds += core_->primary->runQueueSeconds();
    if (core_->decoder) c.readerRunQueueSeconds += core_->decoder->runQueueSeconds();
    // Comes after the times are filled in, as it works on the copy's own figures.
    c.deriveWhileBusy();
    c.heldBytes = core_->arena.heldBytes();
    return c;
}

std::string ReadPipeline::engineName() const {
    std::lock_guard guard(core_->lock);
    // Taken from the counters and not from the device, which no longer exists after a shutdown.
    return core_->counters.engine;
}

ReadBufferPages ReadPipeline::arenaPages() const { return core_->arena.pages(); }

}  // namespace corvane
