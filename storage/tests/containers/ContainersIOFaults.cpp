/*
 * Puts test versions of pread and pwrite in front of the C library's, so tests can inject
 * interruptions, short reads and failed writes and see which calls were made. An IOFaults object
 * resets and arms one shared state, its methods set faults or copy out the records, and its
 * destructor disarms it. The replaced functions consult that state under its mutex, then forward
 * to the real call. Because the state is shared, only one IOFaults object should be alive at a
 * time.
 */
#include "storage/tests/containers/ContainersIOFaults.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <unistd.h>

namespace corvane::containers_test {
namespace {

struct WriteFailure {
    std::size_t index = 0;
    int result = 0;
    int errorNumber = 0;
};

struct State {
    std::mutex mutex;
    bool armed = false;
    int pendingInterruptions = 0;
    int interruptions = 0;
    std::optional<std::size_t> nextLimit;
    std::vector<std::uint64_t> offsets;
    int pendingWriteInterruptions = 0;
    std::size_t writeCalls = 0;
    std::optional<WriteFailure> writeFailure;
    std::vector<RecordedWrite> writes;
};

State& state() {
    // A function-local static is built on first use, so the state is ready even if a read happens
    // during static initialization.
    static State shared;
    return shared;
}

template <typename Function>
Function realFunction(const char* name) {
    // RTLD_NEXT looks past this program's own definition. Calling pread by name from the
    // replacement would recurse.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using PreadFunction = ssize_t (*)(int, void*, std::size_t, off_t);
using PwriteFunction = ssize_t (*)(int, const void*, std::size_t, off_t);

}  // namespace

IOFaults::IOFaults() {
    std::lock_guard lock(state().mutex);
    State& s = state();
    s.pendingInterruptions = 0;
    s.interruptions = 0;
    s.nextLimit.reset();
    s.offsets.clear();
    s.pendingWriteInterruptions = 0;
    s.writeCalls = 0;
    s.writeFailure.reset();
    s.writes.clear();
    // Set in the same locked section as the resets, so no call can see old settings while armed.
    s.armed = true;
}

IOFaults::~IOFaults() {
    std::lock_guard lock(state().mutex);
    // Settings and records are left in place; the next constructor clears them.
    state().armed = false;
}

void IOFaults::interruptNext(int count) {
    std::lock_guard lock(state().mutex);
    state().pendingInterruptions = count;
}

void IOFaults::shortenNextTo(std::size_t bytes) {
    std::lock_guard lock(state().mutex);
    // Applies to one read. A limit of 0 makes the real call return 0, which looks like the end of
    // the file.
    state().nextLimit = bytes;
}

std::vector<std::uint64_t> IOFaults::offsets() const {
    std::lock_guard lock(state().mutex);
    return state().offsets;
}

int IOFaults::interruptions() const {
    std::lock_guard lock(state().mutex);
    return state().interruptions;
}

void IOFaults::interruptNextWrites(int count) {
    std::lock_guard lock(state().mutex);
    state().pendingWriteInterruptions = count;
}

void IOFaults::failWrite(std::size_t index, int result, int errorNumber) {
    std::lock_guard lock(state().mutex);
    state().writeFailure = WriteFailure{index, result, errorNumber};
}

std::vector<RecordedWrite> IOFaults::writes() const {
    std::lock_guard lock(state().mutex);
    return state().writes;
}

}  // namespace corvane::containers_test

// These replace the C library's pread and pwrite in this test program; they forward to the
// real ones unless an IOFaults object is alive.
extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
    using namespace corvane::containers_test;
    {
        std::lock_guard lock(state().mutex);
        State& s = state();
        if (s.armed) {
            if (s.pendingInterruptions > 0) {
                // Interruptions come first and return early, so they leave no offset and do not
                // use up a pending limit.
                --s.pendingInterruptions;
                ++s.interruptions;
                errno = EINTR;
                return -1;
            }
            s.offsets.push_back(static_cast<std::uint64_t>(offset));
            if (s.nextLimit) {
                count = std::min(count, *s.nextLimit);
                s.nextLimit.reset();
            }
        }
    }
    // Looked up once, on first use. The lock is already released, so real reads in several threads
    // do not wait for each other.
    static const auto real = realFunction<PreadFunction>("pread");
    return real(fd, buffer, count, offset);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
    using namespace corvane::containers_test;
    {
        std::lock_guard lock(state().mutex);
        State& s = state();
        if (s.armed) {
            if (s.pendingWriteInterruptions > 0) {
                --s.pendingWriteInterruptions;
                errno = EINTR;
                return -1;
            }
            // Counts calls that were not interrupted, starting at 0. With a failure at index 1,
            // the first write goes through, the second returns the chosen result without writing
            // or being recorded, and the third goes through, since the counter has passed the
            // index.
            const std::size_t call = s.writeCalls++;
            if (s.writeFailure && s.writeFailure->index == call) {
                errno = s.writeFailure->errorNumber;
                return s.writeFailure->result;
            }
            // Stored before the real call, so this is what was requested, not how much was
            // written.
            s.writes.push_back({static_cast<std::uint64_t>(offset), count});
        }
    }
    static const auto real = realFunction<PwriteFunction>("pwrite");
    return real(fd, buffer, count, offset);
}
