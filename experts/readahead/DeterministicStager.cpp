#include "experts/readahead/DeterministicStager.hpp"

#include <utility>

#include "experts/common/StickyByteCounters.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

DeterministicStager::DeterministicStager(std::shared_ptr<const DeterministicTensorReader> reader,
                                         ThreadRegistry* registry, std::shared_ptr<ReadActivityMeter> activity)
    : reader_(std::move(reader)), activity_(std::move(activity)) {
    {
        std::lock_guard lock(monitor_);
        threadLive_ = true;
    }
    ThreadOptions options(threadLabel, threadStackBytes, QoSClass::userInitiated);
    options.registry = registry;
    thread_ = NamedThread(std::move(options), [this] { run(); });
}

DeterministicStager::~DeterministicStager() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void DeterministicStager::addBytes(std::uint64_t& counter, std::uint64_t amount) {
    stickyBytes::add(counter, amount, accountingOverflowed_);
}

bool DeterministicStager::finishedNow() const {
    std::lock_guard lock(monitor_);
    return finished_;
}

std::exception_ptr DeterministicStager::readLayer(const Request& request,
                                                  std::map<std::string, RawTensor>& tensors) const {
    const ReadActivityMeter::Read marked(activity_.get());
    for (const std::string& name : request.tensors) {
        // A stop asked for while a layer is read ends the read at the next tensor.
        if (finishedNow()) return nullptr;
        try {
            tensors.insert_or_assign(name, reader_->readTensor(name, *request.blob));
        } catch (...) {
            return std::current_exception();
        }
    }
    return nullptr;
}

void DeterministicStager::run() {
    std::unique_lock lock(monitor_);
    while (!finished_) {
        if (!queued_) {
            changed_.wait(lock);
            continue;
        }
        Request request = std::move(*queued_);
        queued_.reset();
        activeLayer_ = request.layer;
        lock.unlock();

        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        std::map<std::string, RawTensor> tensors;
        request.blob->resetByteAccounting();
        std::exception_ptr error = readLayer(request, tensors);
        const std::uint64_t blobBytes = request.blob->bytesRead();
        const bool blobOverflowed = request.blob->byteAccountingOverflowed();
        const double seconds = MonotonicClock::secondsSince(start);
        SaturatingSum layerBytes;
        for (const auto& [name, tensor] : tensors) layerBytes.add(static_cast<std::uint64_t>(tensor.byteCount()));

        lock.lock();
        if (blobOverflowed || layerBytes.didOverflow) accountingOverflowed_ = true;
        stageReadSeconds_ += seconds;
        const std::uint64_t staged = layerBytes.effectiveValue();
        addBytes(stagedBytes_, staged);
        peakStagedBytes_ = std::max(peakStagedBytes_, staged);
        activeLayer_.reset();
        if (error) {
            tensors.clear();
            addBytes(discardedBytes_, staged);
            ++errorCount_;
            if (!firstError_) firstError_ = describe(error);
            failureLayer_ = request.layer;
            failure_ = error;
        } else if (finished_) {
            tensors.clear();
            addBytes(discardedBytes_, staged);
        } else {
            if (completed_) addBytes(discardedBytes_, completed_->release());
            completed_ = std::make_unique<StagedLayer>(
                StagedLayer{request.layer, blobBytes, blobOverflowed, std::move(tensors)});
        }
        changed_.notify_all();
        // Let a waiting caller in between two stagings.
        lock.unlock();
        lock.lock();
    }
    threadLive_ = false;
    changed_.notify_all();
}

void DeterministicStager::enqueue(std::int64_t layer, std::shared_ptr<DeterministicBlob> blob,
                                  std::vector<std::string> tensors) {
    std::lock_guard lock(monitor_);
    if (finished_) return;
    if (completed_) {
        addBytes(discardedBytes_, completed_->release());
        completed_.reset();
    }
    queued_ = Request{layer, std::move(blob), std::move(tensors)};
    changed_.notify_all();
}

DeterministicStager::Collected DeterministicStager::waitFor(std::int64_t layer) {
    std::unique_lock lock(monitor_);
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    Collected collected;
    const auto pending = [&] { return activeLayer_ == layer || (queued_ && queued_->layer == layer); };
    if (!finished_ && pending()) {
        changed_.wait(lock, [&] { return finished_ || !pending(); });
        collected.waitSeconds = MonotonicClock::secondsSince(start);
    }
    if (failureLayer_ == layer) {
        std::exception_ptr error = std::exchange(failure_, nullptr);
        failureLayer_.reset();
        lock.unlock();
        std::rethrow_exception(error);
    }
    if (completed_) {
        std::unique_ptr<StagedLayer> staged = std::move(completed_);
        if (staged->layer == layer) {
            collected.layer = std::move(staged);
        } else {
            collected.discardedBytes = staged->release();
            addBytes(discardedBytes_, collected.discardedBytes);
        }
    }
    return collected;
}

void DeterministicStager::stop() {
    std::unique_lock lock(monitor_);
    if (!threadLive_ && !queued_ && !completed_) return;
    finished_ = true;
    queued_.reset();
    changed_.notify_all();
    changed_.wait(lock, [&] { return !threadLive_; });
    if (completed_) {
        addBytes(discardedBytes_, completed_->release());
        completed_.reset();
    }
    failureLayer_.reset();
    failure_ = nullptr;
}

DeterministicStager::Counters DeterministicStager::counters() const {
    std::lock_guard lock(monitor_);
    Counters counters;
    counters.stagedBytes = stagedBytes_;
    counters.peakStagedBytes = peakStagedBytes_;
    counters.discardedBytes = discardedBytes_;
    counters.completedBytes = completed_ ? completed_->ownedBytes() : 0;
    counters.stageReadSeconds = stageReadSeconds_;
    counters.errorCount = errorCount_;
    counters.firstError = firstError_;
    counters.accountingOverflowed = accountingOverflowed_;
    return counters;
}

}  // namespace corvane
