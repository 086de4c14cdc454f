/*
 * Runs an indexed loop over a fixed group of threads that sleep between loops. A call publishes
 * its task and count under a mutex, wakes the workers, claims indices alongside them, and then
 * waits until every worker has checked out. A loop started from inside a pooled task, or while
 * another thread's loop holds the workers, runs serially on its own caller, so callers never queue
 * for the pool.
 */
#include "tensor/quantized/detail/ParallelFor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tensor::detail {
namespace {

thread_local bool insideLoop = false;

// The registry of loop workers: created on first use, lives until process exit.
class WorkerSet {
 public:
  WorkerSet() {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    // Starting at 1 leaves a place for the calling thread: 8 hardware threads give 7 workers.
    for (unsigned i = 1; i < hardware; ++i) workers_.emplace_back([this] { workerMain(); });
  }
  ~WorkerSet() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Returns false when another loop is running (the caller then runs its loop alone).
  bool run(int64_t count, const std::function<void(int64_t)>& task) {
    std::unique_lock runLock(runMutex_, std::try_to_lock);
    if (!runLock.owns_lock()) return false;
    {
      std::lock_guard lock(mutex_);
      task_ = &task;
      count_ = count;
      next_.store(0);
      failure_ = nullptr;
      // Every worker must check out, even one that finds no index left, so none can still be using
      // task_ when run() returns.
      active_ = static_cast<int>(workers_.size());
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return active_ == 0; });
    task_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
    return true;
  }

 private:
  void work() {
    const bool wasInside = insideLoop;
    insideLoop = true;
    for (;;) {
      const int64_t i = next_.fetch_add(1);
      if (i >= count_) break;
      try {
        (*task_)(i);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        // Stops further indices from being claimed; items already started still finish.
        next_.store(count_);
      }
    }
    insideLoop = wasInside;
  }

  void workerMain() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Comparing generations lets a worker that wakes late or spuriously join each loop exactly
        // once.
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      work();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) done_.notify_all();
    }
  }

  std::mutex runMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  const std::function<void(int64_t)>* task_ = nullptr;
  int64_t count_ = 0;
  std::atomic<int64_t> next_{0};
  std::exception_ptr failure_;
  int active_ = 0;
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

WorkerSet& workerSet() {
  static WorkerSet set;
  return set;
}

void runInline(int64_t count, const std::function<void(int64_t)>& task) {
  for (int64_t i = 0; i < count; ++i) task(i);
}

}  // namespace

void parallelFor(int64_t count, const std::function<void(int64_t)>& task) {
  if (count <= 0) return;
  // Without the insideLoop test, a nested call on the thread inside run() would try to lock a
  // mutex it already owns, which is undefined.
  if (count == 1 || insideLoop) return runInline(count, task);
  if (!workerSet().run(count, task)) runInline(count, task);
}

int parallelism() { return workerSet().size(); }

}  // namespace tensor::detail
