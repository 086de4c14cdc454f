/*
 * Starts a named POSIX thread with a chosen stack size and QoS, and joins it on destruction. The
 * constructor passes a heap-held Start to the trampoline, which names the thread, applies its QoS
 * and registers it before running the body. The running thread keeps no pointer to the
 * NamedThread, so the object can be moved meanwhile; started_ marks which object must join.
 */
#include "platform/concurrency/NamedThread.hpp"

#include <limits.h>
#include <unistd.h>
#include <exception>
#include <system_error>
#include <utility>

namespace corvane {

struct NamedThread::Start {
    ThreadOptions options;
    std::function<void()> body;
};

namespace {

std::size_t roundedStackSize(std::size_t requested) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t size = requested < minimum ? minimum : requested;
    // With 4096-byte pages, a request of 20000 above the minimum leaves a rest of 3616, so 480 is
    // added to give 20480.
    const std::size_t rest = size % pageSize;
    if (rest != 0) size += pageSize - rest;
    return size;
}

// Keeps the thread's registry entry for exactly the life of the body.
class Registration {
public:
    // tid_ is read in the initializer list, before the constructor body moves the record away.
    Registration(ThreadRegistry& registry, ThreadRecord record) : registry_(registry), tid_(record.tid) {
        registry_.add(std::move(record));
    }
    ~Registration() { registry_.remove(tid_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    ThreadRegistry& registry_;
    pid_t tid_;
};

}  // namespace

void* NamedThread::trampoline(void* raw) {
    // Takes over the pointer the constructor released. Declared first, it outlives the
    // registration below, whose registry may come from these options.
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    ThreadOptions& options = start->options;
    const pid_t tid = ::gettid();

    ThreadRecord record;
    record.label = options.label;
    record.kernelName = kernelThreadName(options.label);
    record.tid = tid;
    record.stackSize = options.stackSize;
    (void)::pthread_setname_np(::pthread_self(), record.kernelName.c_str());
    auto control = options.priority ? options.priority : systemThreadPriorityControl();
    // The record holds what applyQoS returned, not the class requested.
    record.qos = applyQoS(options.qos, tid, *control);

    ThreadRegistry& registry = options.registry ? *options.registry : ThreadRegistry::shared();
    Registration registration(registry, std::move(record));
    try {
        start->body();
    } catch (...) {
        std::terminate();
    }
    return nullptr;
}

NamedThread::NamedThread(ThreadOptions options, std::function<void()> body) : label_(options.label) {
    pthread_attr_t attributes;
    if (int rc = ::pthread_attr_init(&attributes); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
    }
    // Zero keeps the system's default stack size.
    if (options.stackSize != 0) {
        if (int rc = ::pthread_attr_setstacksize(&attributes, roundedStackSize(options.stackSize)); rc != 0) {
            ::pthread_attr_destroy(&attributes);
            throw std::system_error(rc, std::generic_category(), "pthread_attr_setstacksize");
        }
    }
    // The options are moved away here, so the error message below uses label_, which was copied
    // earlier.
    auto start = std::make_unique<Start>(Start{std::move(options), std::move(body)});
    const int rc = ::pthread_create(&handle_, &attributes, &NamedThread::trampoline, start.get());
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_create " + label_);
    }
    (void)start.release();  // owned by the new thread now
    started_ = true;
}

NamedThread::~NamedThread() {
    if (started_) join();
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)), label_(std::move(other.label_)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // The thread held so far must end first, as overwriting its handle would leave nothing to
        // join it with.
        if (started_) join();
        handle_ = other.handle_;
        started_ = std::exchange(other.started_, false);
        label_ = std::move(other.label_);
    }
    return *this;
}

void NamedThread::join() {
    if (!started_) throw std::system_error(EINVAL, std::generic_category(), "join: not joinable");
    if (isCurrent()) throw std::system_error(EDEADLK, std::generic_category(), "join: own thread");
    const int rc = ::pthread_join(handle_, nullptr);
    // Cleared even when the join fails, so that the destructor does not try again.
    started_ = false;
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_join");
}

// The handle has meaning only while started_ is set, so that is tested first.
bool NamedThread::isCurrent() const noexcept { return started_ && ::pthread_equal(handle_, ::pthread_self()) != 0; }

}  // namespace corvane
