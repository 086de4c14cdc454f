/*
 * Keeps the calling thread's default device and optional default stream in two thread-locals, and
 * resolves stream-or-device arguments against them. Creating, finding and waiting for streams is
 * passed on to the scheduler singleton. A stored stream counts only when its device is the one
 * asked for; otherwise the scheduler's default for that device is used.
 */
#include "tensor/core/Device.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "platform/device/CgroupMemory.hpp"
#include "tensor/core/Scheduler.hpp"

namespace tensor {
namespace {

thread_local Device threadDevice{Device::cpu};
thread_local std::optional<Stream> threadStream;

DeviceInfo readCpuInfo() {
    DeviceInfo info;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which gives a memory size of 0 here, and then a working set
    // of 0 too.
    info.memorySize = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
    // Dividing before multiplying keeps the product from overflowing. With 16 GiB of memory and no
    // lower limit this gives 12 GiB; a cgroup limit of 14 GiB is taken as it is.
    const size_t threeQuarters = info.memorySize / 4 * 3;
    const std::optional<uint64_t> limit = corvane::cgroupMemoryLimit();
    // A cgroup "limit" at or above physical memory is no limit.
    info.recommendedMaxWorkingSetSize = limit && *limit < info.memorySize ? static_cast<size_t>(*limit) : threeQuarters;
    info.maxBufferLength = info.recommendedMaxWorkingSetSize;
#if defined(__x86_64__)
    info.architecture = "x86_64";
#elif defined(__aarch64__)
    info.architecture = "arm64";
#else
    info.architecture = "cpu";
#endif
    return info;
}

}  // namespace

bool is_available(const Device& d) { return d.type == Device::cpu && d.index == 0; }

Device default_device() { return threadDevice; }

void set_default_device(const Device& d) {
    if (!is_available(d)) {
        throw std::invalid_argument("[set_default_device] Device is not available.");
    }
    // A stored stream belongs to the old device, so a real switch drops it; setting the same
    // device again keeps it.
    if (!(d == threadDevice)) threadStream.reset();
    threadDevice = d;
}

Stream default_stream(Device d) {
    if (threadStream && threadStream->device == d) return *threadStream;
    return detail::Scheduler::instance().defaultStream(d);
}

void set_default_stream(Stream s) {
    // Must come first: it throws before the stream changes, and its reset would otherwise wipe the
    // new stream.
    set_default_device(s.device);
    threadStream = s;
}

Stream new_stream(Device d) { return detail::Scheduler::instance().newStream(d); }

void synchronize(Stream s) { detail::Scheduler::instance().synchronize(s); }

void synchronize() { synchronize(default_stream(default_device())); }

Stream to_stream(const StreamOrDevice& s) {
    if (const Stream* stream = std::get_if<Stream>(&s)) return *stream;
    if (const Device* device = std::get_if<Device>(&s)) return default_stream(*device);
    return default_stream(default_device());
}

StreamContext::StreamContext(StreamOrDevice s)
    : savedDevice_(threadDevice), hadStream_(threadStream.has_value()), savedStream_(threadStream.value_or(Stream{})) {
    if (const Device* device = std::get_if<Device>(&s)) {
        set_default_device(*device);
    } else if (std::holds_alternative<Stream>(s)) {
        set_default_stream(std::get<Stream>(s));
    }
}

StreamContext::~StreamContext() {
    // Written directly, because set_default_device could throw or drop the stream.
    threadDevice = savedDevice_;
    if (hadStream_) {
        threadStream = savedStream_;
    } else {
        threadStream.reset();
    }
}

const DeviceInfo& device_info(const Device& d) {
    if (d.type != Device::cpu) {
        throw std::invalid_argument("[device_info] Only the cpu device is available.");
    }
    static const DeviceInfo info = readCpuInfo();
    return info;
}

std::unordered_map<std::string, std::variant<std::string, size_t>> device_info_map(const Device& d) {
    const DeviceInfo& info = device_info(d);
    return {{"memory_size", info.memorySize},
            {"max_recommended_working_set_size", info.recommendedMaxWorkingSetSize},
            {"max_buffer_length", info.maxBufferLength},
            {"architecture", info.architecture}};
}

}  // namespace tensor
