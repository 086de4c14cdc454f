// Devices and streams: where an operation runs and in which order. The CPU is the
// only computing device; the default device and an optional default stream are
// scoped per thread.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <variant>

namespace tensor {

struct Device {
    enum class DeviceType { cpu = 0, gpu = 1 };
    static constexpr DeviceType cpu = DeviceType::cpu;
    static constexpr DeviceType gpu = DeviceType::gpu;

    DeviceType type = DeviceType::cpu;
    int index = 0;

    constexpr Device() = default;
    constexpr Device(DeviceType t, int i = 0) : type(t), index(i) {}
    friend constexpr bool operator==(const Device& a, const Device& b) {
        return a.type == b.type && a.index == b.index;
    }
};

// Whether the device can run work (only the CPU can).
bool is_available(const Device& d);
// The calling thread's default device (the CPU unless set on this thread).
Device default_device();
// Sets the calling thread's default device; fails for a device that is not available.
void set_default_device(const Device& d);

struct Stream {
    int index = 0;
    Device device;

    constexpr Stream() = default;
    constexpr Stream(int i, Device d) : index(i), device(d) {}
    friend constexpr bool operator==(const Stream& a, const Stream& b) {
        return a.index == b.index && a.device == b.device;
    }
};

// The calling thread's default stream for the device: the one set with
// set_default_stream on this thread, else the device's own default stream (index 0
// for the CPU).
Stream default_stream(Device d);
// Sets the calling thread's default stream (and makes its device the default device).
void set_default_stream(Stream s);
// A new stream with its own worker; streams are numbered in creation order.
Stream new_stream(Device d);
// Blocks until everything submitted to the stream so far has finished.
void synchronize(Stream s);
// synchronize(default_stream(default_device())).
void synchronize();

// Operations take a stream, a device (its default stream) or nothing (the default).
using StreamOrDevice = std::variant<std::monostate, Stream, Device>;
Stream to_stream(const StreamOrDevice& s);

// Restores the thread's default stream when it goes out of scope.
class StreamContext {
public:
    explicit StreamContext(StreamOrDevice s);
    ~StreamContext();
    StreamContext(const StreamContext&) = delete;
    StreamContext& operator=(const StreamContext&) = delete;

private:
    Device savedDevice_;
    bool hadStream_;
    Stream savedStream_;
};

// What a device offers for residency planning, in bytes.
struct DeviceInfo {
    size_t memorySize = 0;                    // physical memory
    size_t recommendedMaxWorkingSetSize = 0;  // cgroup limit when set, else 75% of memory
    size_t maxBufferLength = 0;               // largest single buffer the allocator hands out
    std::string architecture;
};

// Figures of the device (read once per process).
const DeviceInfo& device_info(const Device& d = Device{Device::cpu});
// The same figures under the keys "memory_size", "max_recommended_working_set_size",
// "max_buffer_length" and "architecture".
std::unordered_map<std::string, std::variant<std::string, size_t>> device_info_map(const Device& d = Device{
                                                                                       Device::cpu});

}  // namespace tensor
