/*
 * Reads one tile per listed tensor on a background thread, in list order, and hands each to the
 * caller that asks for it by name. Item statuses, the held byte count and the totals are shared
 * under one lock, and a condition variable wakes either side when they change. A tile moves from
 * planned to reading and then to ready or failed, and a ready one becomes taken; a caller who asks
 * too early drops it instead. Stopping joins the thread, frees what is left and posts the totals
 * to the ledger.
 */
#include "deepseek-v4/artifacts/DeepSeekV4DenseReadAhead.hpp"

#include <algorithm>
#include <cstdint>

#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

namespace {

// Thrown inside a read the read-ahead was told to stop; never leaves the thread.
struct Stopped {};

void addSaturating(std::uint64_t& sum, std::uint64_t value) {
    // Clamps at the maximum instead of wrapping: a sum 3 below it plus 5 gives UINT64_MAX.
    sum = value > UINT64_MAX - sum ? UINT64_MAX : sum + value;
}

}  // namespace

void DeepSeekV4DenseReadAhead::Ledger::add(const Totals& t) {
    const std::lock_guard lock(lock_);
    addSaturating(totals_.bytesRead, t.bytesRead);
    addSaturating(totals_.readNanoseconds, t.readNanoseconds);
    addSaturating(totals_.waitNanoseconds, t.waitNanoseconds);
    // Peaks are compared, not added: runs that peaked at 40 and 60 bytes give 60.
    totals_.peakHeldBytes = std::max(totals_.peakHeldBytes, t.peakHeldBytes);
    totals_.tilesRead += t.tilesRead;
    totals_.tilesTaken += t.tilesTaken;
    totals_.tilesUnused += t.tilesUnused;
    totals_.readFailures += t.readFailures;
}

DeepSeekV4DenseReadAhead::Totals DeepSeekV4DenseReadAhead::Ledger::totals() const {
    const std::lock_guard lock(lock_);
    return totals_;
}

DeepSeekV4DenseReadAhead::DeepSeekV4DenseReadAhead(const DeepSeekV4LayerArtifact& unit,
                                                   const std::vector<std::string>& tensors, std::uint64_t bytesAhead,
                                                   std::shared_ptr<Ledger> ledger)
    : unit_(unit), bytesAhead_(bytesAhead), ledger_(std::move(ledger)) {
    for (const std::string& tensor : tensors) {
        const auto found = unit.matrices().find(tensor);
        if (found == unit.matrices().end()) continue;
        const DeepSeekV4LayerArtifact::MatrixRecord& record = found->second;
        // A record that fails these checks gets no item, so take returns nothing for that tensor.
        // The offset bound keeps the signed cast below from overflowing.
        if (record.layout.tileStride < 1 || record.bytes != record.layout.fileBytes() ||
            record.layout.firstTileOffset > static_cast<std::uint64_t>(INT64_MAX)) {
            continue;
        }
        Item item;
        item.tensor = tensor;
        item.reference = record.reference;
        item.fileBytes = record.bytes;
        item.offset = static_cast<std::int64_t>(record.layout.firstTileOffset);
        item.stride = record.layout.tileStride;
        items_.push_back(std::move(item));
    }
    // Started last, once items_ is complete. The list keeps its size until stop has joined the
    // thread, so indexes and references to items stay valid on both sides.
    thread_ = std::thread([this] { run(); });
}

DeepSeekV4DenseReadAhead::~DeepSeekV4DenseReadAhead() { stop(); }

// Runs without lock_ held, so callers can take other tiles during the disk access. It throws if
// the file's length differs from the recorded one, and otherwise returns one stride of bytes from
// the first tile's offset.
deepseek_v4::ReadBuffer DeepSeekV4DenseReadAhead::read(const Item& item) {
    const sequence_file_io::FileDescriptor descriptor(unit_.fileAccess().open(item.reference));
    const std::uint64_t size = deepseek_v4::descriptorLength(descriptor.get(), item.reference);
    if (size != item.fileBytes) {
        throw DeepSeekV4Error(DeepSeekV4Error::Artifact{item.reference + " changed length"});
    }
    deepseek_v4::ReadBuffer buffer(unit_.readBuffers(), static_cast<std::uint64_t>(item.stride));
    // Bytes are booked as deterministic reads; the time is this thread's own, kept in the totals.
    deepseek_v4::readRange(
        descriptor.get(), item.reference, item.offset, item.stride, buffer.get(),
        [this] {
            if (stopping_) throw Stopped{};
        },
        deepseek_v4::RangeReadContext{.readAccounting = unit_.readAccounting().get(),
                                      .phaseAccounting = nullptr,
                                      .uncached = unit_.usesUncachedReads()});
    return buffer;
}

void DeepSeekV4DenseReadAhead::run() {
    for (std::size_t i = 0;; ++i) {
        {
            std::unique_lock lock(lock_);
            if (i >= items_.size()) return;
            const auto stride = static_cast<std::uint64_t>(items_[i].stride);
            // A tile a projection waits for is read whatever is held: the projection will not
            // take the held ones before it.
            changed_.wait(lock, [&] {
                return stopping_ || items_[i].status != Status::planned || wanted_ == i || held_ == 0 ||
                       (held_ <= bytesAhead_ && stride <= bytesAhead_ - held_);
            });
            if (stopping_) return;
            // take may have dropped this tile before the thread got to it.
            if (items_[i].status != Status::planned) continue;
            // Set under the same lock as the check, so that take waits for this read instead of
            // dropping the tile.
            items_[i].status = Status::reading;
        }
        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        std::optional<deepseek_v4::ReadBuffer> buffer;
        bool interrupted = false;
        try {
            buffer.emplace(read(items_[i]));
        } catch (const Stopped&) {
            interrupted = true;
        } catch (...) {
            buffer.reset();
        }
        const std::uint64_t elapsed = MonotonicClock::nowNanoseconds() - start;
        {
            const std::lock_guard lock(lock_);
            Item& item = items_[i];
            // Time spent on failed and interrupted reads counts too.
            addSaturating(totals_.readNanoseconds, elapsed);
            if (buffer) {
                item.buffer = std::move(*buffer);
                item.status = Status::ready;
                held_ += static_cast<std::uint64_t>(item.stride);
                totals_.peakHeldBytes = std::max(totals_.peakHeldBytes, held_);
                addSaturating(totals_.bytesRead, static_cast<std::uint64_t>(item.stride));
                ++totals_.tilesRead;
            } else {
                item.status = Status::failed;
                if (!interrupted) ++totals_.readFailures;
            }
        }
        changed_.notify_all();
    }
}

// Returns the tile's buffer and the time spent waiting for it, or nothing if the tensor is unknown
// or its tile was dropped, failed or already taken. A buffer is handed out once.
std::optional<DeepSeekV4DenseReadAhead::Taken> DeepSeekV4DenseReadAhead::take(const std::string& tensor) {
    std::unique_lock lock(lock_);
    const auto found =
        std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.tensor == tensor; });
    if (found == items_.end()) return std::nullopt;
    Item& item = *found;
    const auto index = static_cast<std::size_t>(found - items_.begin());
    // The thread takes the items in order, so it reads this one next when none before it waits.
    const bool readNext =
        std::none_of(items_.begin(), found, [](const Item& i) { return i.status == Status::planned; });
    if (item.status == Status::planned && !readNext) {
        // Tiles before it are still to be read: reading it here is quicker than waiting.
        item.status = Status::dropped;
        lock.unlock();
        changed_.notify_all();
        return std::nullopt;
    }
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    if (item.status == Status::planned) {
        // The next tile to read: the thread reads it at once, whatever is held.
        wanted_ = index;
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return item.status != Status::reading && item.status != Status::planned; });
    const std::uint64_t waited = MonotonicClock::nowNanoseconds() - start;
    addSaturating(totals_.waitNanoseconds, waited);
    if (item.status != Status::ready) return std::nullopt;
    item.status = Status::taken;
    // Frees room under the limit; the notification below lets the thread check again whether its
    // next tile fits.
    held_ -= static_cast<std::uint64_t>(item.stride);
    ++totals_.tilesTaken;
    Taken taken{std::move(item.buffer), waited};
    lock.unlock();
    changed_.notify_all();
    return taken;
}

// Only the first call does the work, so an explicit stop followed by the destructor posts the
// totals once.
void DeepSeekV4DenseReadAhead::stop() {
    {
        const std::lock_guard lock(lock_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
    }
    // Wakes a thread asleep in its wait so that it sees the flag. The join happens without the
    // lock, because the thread needs it to record its last read and would otherwise never finish.
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::vector<Item> left;
    Totals totals;
    {
        const std::lock_guard lock(lock_);
        for (Item& item : items_) {
            // Counts tiles that were read but that no caller took.
            if (item.status == Status::ready) ++totals_.tilesUnused;
        }
        // Swapped out so that the remaining buffers are released after the lock is given up.
        left.swap(items_);
        held_ = 0;
        totals = totals_;
    }
    left.clear();
    if (ledger_) ledger_->add(totals);
}

std::uint64_t DeepSeekV4DenseReadAhead::heldBytes() const {
    const std::lock_guard lock(lock_);
    return held_;
}

}  // namespace corvane
