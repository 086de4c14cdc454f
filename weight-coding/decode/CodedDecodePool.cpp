#include "weight-coding/decode/CodedDecodePool.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane {

std::int64_t CodedDecodePool::maximumWorkers() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return maximumWorkers(online > 0 ? online : 1);
}

std::int64_t CodedDecodePool::maximumWorkers(std::int64_t activeProcessors) {
  return std::max<std::int64_t>(8, activeProcessors);
}

CodedDecodePool::CodedDecodePool(std::int64_t workerCount, QoSClass qualityOfService)
    : qualityOfService_(qualityOfService) {
  const std::int64_t maximum = maximumWorkers();
  if (workerCount < 1 || workerCount > maximum) {
    throw CodedDecodeError::configuration("decode workers " + std::to_string(workerCount) + " is outside 1..." +
                                          std::to_string(maximum));
  }
  decoders_.reserve(static_cast<std::size_t>(workerCount));
  for (std::int64_t i = 0; i < workerCount; ++i) decoders_.push_back(std::make_unique<ZstdFrameDecoder>(i));

  threads_.reserve(decoders_.size());
  try {
    for (auto& decoder : decoders_) {
      {
        std::lock_guard lock(monitor_);
        ++liveThreads_;
      }
      ZstdFrameDecoder* own = decoder.get();
      try {
        threads_.emplace_back(
            ThreadOptions{"corvane.coded.decode." + std::to_string(own->workerIndex()), workerStackBytes,
                          qualityOfService_},
            [this, own] { workerLoop(*own); });
      } catch (...) {
        std::lock_guard lock(monitor_);
        --liveThreads_;
        throw;
      }
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

CodedDecodePool::~CodedDecodePool() { shutdown(); }

std::uint64_t CodedDecodePool::workingBytes() const {
  return decoders_.size() * (corvane_zstd_dctx_size() + ZstdFrameDecoder::scratchBytes);
}

void CodedDecodePool::workerLoop(ZstdFrameDecoder& decoder) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(monitor_);
      while (head_ == queue_.size()) {
        if (finished_) {
          --liveThreads_;
          changed_.notify_all();
          return;
        }
        changed_.wait(lock);
      }
      job = std::move(queue_[head_]);
      ++head_;
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
    }
    std::exception_ptr error;
    try {
      job.work(decoder);
    } catch (...) {
      error = std::current_exception();
    }
    job.work = nullptr;  // drop what the job captured before the caller may leave run()
    std::lock_guard lock(monitor_);
    // The error moves into the batch (or, a later one, is dropped) while the monitor is held, so
    // this thread keeps no reference that outlives the caller's handling of it.
    if (error && !job.batch->firstError) job.batch->firstError = std::move(error);
    error = nullptr;
    if (--job.batch->remaining == 0) changed_.notify_all();
  }
}

void CodedDecodePool::run(std::vector<Work> jobs) {
  Batch batch;
  batch.remaining = jobs.size();
  std::unique_lock lock(monitor_);
  if (finished_) throw CodedDecodeError::configuration("the decode pool has been shut down");
  if (jobs.empty()) return;
  for (auto& work : jobs) queue_.push_back(Job{std::move(work), &batch});
  changed_.notify_all();
  changed_.wait(lock, [&batch] { return batch.remaining == 0; });
  if (batch.firstError) std::rethrow_exception(batch.firstError);
}

void CodedDecodePool::shutdown() {
  {
    std::unique_lock lock(monitor_);
    if (!finished_) {
      finished_ = true;
      for (std::size_t i = head_; i < queue_.size(); ++i) {
        Batch* batch = queue_[i].batch;
        --batch->remaining;
        if (!batch->firstError) {
          batch->firstError = std::make_exception_ptr(
              CodedDecodeError::configuration("the decode pool was shut down with this read queued"));
        }
      }
      queue_.clear();
      head_ = 0;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return liveThreads_ == 0; });
  }
  std::lock_guard join(joinMutex_);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace corvane
