// A read device for tests that completes reads in a planted order: as started, reversed or
// interleaved within windows of reads, one read (or several) held back for a while, reads that
// fail with an errno, and a hook at every start (where a test may cancel). Until a read completes
// its buffer holds a poison byte; the file's real bytes are copied in only when it completes, so a
// consumer that uses a buffer early computes from poison. Records the order of starts and
// completions and the most reads it held at once.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/PositionalIO.hpp"
#include "storage/pipeline/ReadDevice.hpp"

namespace corvane::testing {

struct ReadScript {
    enum class Order { asStarted, reversed, interleaved };
    Order order = Order::asStarted;
    // Reads gathered before a window is reordered and completed; a partial window completes once no
    // read has started for `settle`.
    std::size_t window = 8;
    std::chrono::microseconds settle{1500};
    // Start indexes (0-based, in start order) completed only `lateBy` after they started, whatever
    // else completes meanwhile.
    std::set<std::uint64_t> late;
    std::chrono::milliseconds lateBy{40};
    // Start index -> errno it fails with.
    std::map<std::uint64_t, int> failures;
    // Called with each read's start index on the starting thread, before it is held.
    std::function<void(std::uint64_t startIndex)> onStart;
    // The byte every buffer holds until its read completes.
    std::byte poison{0xA5};

    std::string name() const {
        switch (order) {
            case Order::asStarted:
                return "asStarted";
            case Order::reversed:
                return "reversed";
            case Order::interleaved:
                return "interleaved";
        }
        return "asStarted";
    }
};

// A script completing the reads in `order`, `window` at a time, the reads started `late` (0-based
// start indexes) only `lateBy` after they started.
inline ReadScript plantedReadOrder(ReadScript::Order order, std::size_t window, std::set<std::uint64_t> late = {},
                                   std::chrono::milliseconds lateBy = std::chrono::milliseconds(80)) {
    ReadScript script;
    script.order = order;
    script.window = window;
    script.late = std::move(late);
    script.lateBy = lateBy;
    return script;
}

class ScriptedReadDevice final : public ReadDevice {
public:
    // What the device did, readable from any thread while it runs.
    class Record {
    public:
        // Device read ids, in start order and in completion order; the most reads held at once.
        std::vector<std::uint64_t> started() const {
            std::lock_guard guard(lock_);
            return started_;
        }
        std::vector<std::uint64_t> completed() const {
            std::lock_guard guard(lock_);
            return completed_;
        }
        std::size_t mostHeld() const {
            std::lock_guard guard(lock_);
            return mostHeld_;
        }

    private:
        friend class ScriptedReadDevice;
        mutable std::mutex lock_;
        std::vector<std::uint64_t> started_;
        std::vector<std::uint64_t> completed_;
        std::size_t mostHeld_ = 0;
    };

    explicit ScriptedReadDevice(ReadScript script, std::shared_ptr<Record> record = std::make_shared<Record>())
        : script_(std::move(script)), record_(std::move(record)) {}
    ~ScriptedReadDevice() override { stop(); }

    void open(CompletionSink sink) override {
        sink_ = std::move(sink);
        thread_ = std::thread([this] { run(); });
    }

    void start(std::vector<DeviceRead> reads) override {
        for (const DeviceRead& read : reads) {
            std::uint64_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = startCount_++;
                std::lock_guard recording(record_->lock_);
                record_->started_.push_back(read.id);
            }
            if (script_.onStart) script_.onStart(index);
            if (read.decoded == nullptr) std::memset(read.destination, static_cast<int>(script_.poison), read.length);
            std::lock_guard lock(mutex_);
            Held held{read, index, std::chrono::steady_clock::now()};
            if (script_.late.count(index) != 0) {
                late_.push_back(held);
            } else {
                window_.push_back(held);
            }
            lastStart_ = held.at;
            std::lock_guard recording(record_->lock_);
            record_->mostHeld_ = std::max(record_->mostHeld_, window_.size() + late_.size());
        }
        wake_.notify_all();
    }

    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::string name() const override { return "scripted " + script_.name(); }
    bool decodes() const override { return true; }
    const std::shared_ptr<Record>& record() const { return record_; }

private:
    struct Held {
        DeviceRead read;
        std::uint64_t index = 0;
        std::chrono::steady_clock::time_point at;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            std::vector<Held> due;
            // Late reads whose time has come.
            for (auto it = late_.begin(); it != late_.end();) {
                if (stopping_ || now - it->at >= script_.lateBy) {
                    due.push_back(*it);
                    it = late_.erase(it);
                } else {
                    ++it;
                }
            }
            const bool windowDue = !window_.empty() && (stopping_ || window_.size() >= script_.window ||
                                                        now - lastStart_ >= script_.settle);
            std::vector<Held> batch;
            if (windowDue) {
                batch.assign(window_.begin(), window_.end());
                window_.clear();
                reorder(batch);
            }
            batch.insert(batch.end(), due.begin(), due.end());
            if (!batch.empty()) {
                lock.unlock();
                for (const Held& held : batch) complete(held);
                lock.lock();
                continue;
            }
            if (stopping_ && window_.empty() && late_.empty()) return;
            wake_.wait_for(lock, std::chrono::microseconds(200));
        }
    }

    void reorder(std::vector<Held>& batch) const {
        if (script_.order == ReadScript::Order::reversed) {
            std::reverse(batch.begin(), batch.end());
        } else if (script_.order == ReadScript::Order::interleaved) {
            std::vector<Held> odd;
            std::vector<Held> even;
            for (std::size_t i = 0; i < batch.size(); ++i) (i % 2 == 1 ? odd : even).push_back(batch[i]);
            batch = odd;
            batch.insert(batch.end(), even.begin(), even.end());
        }
    }

    void complete(const Held& held) {
        DeviceCompletion completion{held.read.id, 0, std::nullopt};
        if (const auto failure = script_.failures.find(held.index); failure != script_.failures.end()) {
            completion.result = -failure->second;
        } else if (held.read.decoded != nullptr) {
            try {
                (void)held.read.decoded->readDecodedRange(held.read.descriptor, held.read.offset,
                                                          static_cast<std::int64_t>(held.read.length),
                                                          held.read.destination);
                completion.result = static_cast<std::int64_t>(held.read.length);
            } catch (const std::exception& error) {
                completion.failure = error.what();
            }
        } else {
            const PositionalTransfer transfer =
                preadFull(held.read.descriptor, held.read.destination, held.read.length, held.read.offset);
            completion.result =
                transfer.errorNumber != 0 ? -transfer.errorNumber : static_cast<std::int64_t>(transfer.bytes);
        }
        {
            std::lock_guard recording(record_->lock_);
            record_->completed_.push_back(held.read.id);
        }
        sink_(completion);
    }

    ReadScript script_;
    std::shared_ptr<Record> record_;
    CompletionSink sink_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Held> window_;
    std::vector<Held> late_;
    std::chrono::steady_clock::time_point lastStart_{};
    std::uint64_t startCount_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane::testing
