// The seam between the read pipeline and whatever performs its reads: io_uring, one blocking
// thread per slot, or a scripted stand-in in tests. The pipeline hands a device batches of reads
// into buffers it owns; the device reports how each ended, exactly once, on any thread (also
// inside `start`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/QoS.hpp"
#include "storage/pipeline/DecodedRangeSource.hpp"

namespace corvane {

struct DeviceRead {
    std::uint64_t id = 0;  // the pipeline's name for the read, handed back with its completion
    int descriptor = -1;   // an O_DIRECT twin or the ordinary descriptor of the file
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::byte* destination = nullptr;
    // Set for files holding coded bytes: the read decodes `length` bytes at decoded `offset`
    // through it, reading `descriptor` (an ordinary one).
    DecodedRangeSource* decoded = nullptr;
};

struct DeviceCompletion {
    std::uint64_t id = 0;
    // Bytes transferred (a short count at the end of the file), or -errno.
    std::int64_t result = 0;
    // A failure that has no errno (a decoder's); `result` is then ignored.
    std::optional<std::string> failure;
};

class ReadDevice {
public:
    using CompletionSink = std::function<void(const DeviceCompletion&)>;

    virtual ~ReadDevice() = default;

    // Called once, before the first start, with where completions go.
    virtual void open(CompletionSink sink) = 0;
    // Begins every read of the batch. Never throws for a single read's failure: that read completes
    // with its errno instead.
    virtual void start(std::vector<DeviceRead> reads) = 0;
    // Returns once every read begun has completed and the device's threads have ended; nothing may
    // start afterwards. Idempotent.
    virtual void stop() = 0;
    // "io_uring", "threads", or a test device's name.
    virtual std::string name() const = 0;
    // Whether the device performs decoded reads itself; when not, the pipeline gives them to a
    // thread device of its own.
    virtual bool decodes() const = 0;
    // Offers the arena to the device once, before the first start, for devices that can register
    // it with the kernel; whether it was taken.
    virtual bool registerBuffer(std::byte* /*base*/, std::size_t /*bytes*/) { return false; }
    // Seconds the device's own threads (those that start its next reads) have waited for a core so
    // far, summed; 0 for a device without threads or where the kernel keeps no such figure.
    virtual double runQueueSeconds() const { return 0; }
};

// The class a device's own threads ask for: they hand the device its next reads as completions
// arrive, so a wait of theirs for a core is time the device runs short of reads.
inline constexpr QoSClass readerQoS = QoSClass::userInteractive;

// io_uring through liburing with `entries` submission slots, or nothing when no ring can be set up
// here (old kernel, sandbox, io_uring disabled): the caller then falls back to threads.
std::unique_ptr<ReadDevice> makeRingReadDevice(unsigned entries);
// `threads` blocking readers ("corvane.read.<i>"), each performing one read at a time; also
// decodes.
std::unique_ptr<ReadDevice> makeThreadReadDevice(std::int64_t threads);

}  // namespace corvane
