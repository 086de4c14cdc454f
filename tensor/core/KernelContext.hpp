// Whether the current thread is running a kernel (a stream worker inside
// Primitive::eval_cpu, or a pool thread working for one): kernels may read the
// data of arrays that are scheduled but not yet published.
#pragma once

namespace tensor::detail {

inline thread_local bool runningKernel = false;

// Sets runningKernel for the lifetime of the scope.
class KernelScope {
public:
    explicit KernelScope(bool running = true) : saved_(runningKernel) { runningKernel = running; }
    ~KernelScope() { runningKernel = saved_; }
    KernelScope(const KernelScope&) = delete;
    KernelScope& operator=(const KernelScope&) = delete;

private:
    bool saved_;
};

}  // namespace tensor::detail
