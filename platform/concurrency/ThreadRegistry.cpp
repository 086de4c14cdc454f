/*
 * Keeps one record per thread id in a mutex-guarded vector and derives the short name given to the
 * kernel. Lookups return copies, so callers hold nothing that a later add or remove could
 * invalidate.
 */
#include "platform/concurrency/ThreadRegistry.hpp"

#include <unistd.h>
#include <algorithm>

namespace corvane {

namespace {
constexpr std::string_view kLabelPrefix = "corvane.";
constexpr std::size_t kKernelNameBytes = 15;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }
}  // namespace

std::string kernelThreadName(std::string_view label) {
    if (label.starts_with(kLabelPrefix)) label.remove_prefix(kLabelPrefix.size());
    if (label.size() <= kKernelNameBytes) return std::string(label);
    // The label is longer than 15 bytes here, so label[cut] is in range. With 14 ASCII bytes
    // followed by a two-byte character, byte 15 is a continuation byte, so the cut moves back to
    // 14 and drops the whole character.
    std::size_t cut = kKernelNameBytes;
    // Back off to the start of a character rather than leave half of one.
    while (cut > 0 && isContinuationByte(label[cut])) --cut;
    return std::string(label.substr(0, cut));
}

ThreadRegistry& ThreadRegistry::shared() {
    // Never destroyed: threads still ending during process exit may deregister.
    static ThreadRegistry* registry = new ThreadRegistry;
    return *registry;
}

void ThreadRegistry::add(ThreadRecord record) {
    std::lock_guard lock(mutex_);
    auto found =
        std::find_if(records_.begin(), records_.end(), [&](const ThreadRecord& r) { return r.tid == record.tid; });
    // The replacement keeps the old record's position in the vector.
    if (found != records_.end()) {
        *found = std::move(record);  // a reused thread id replaces a stale record
    } else {
        records_.push_back(std::move(record));
    }
}

void ThreadRegistry::remove(pid_t tid) {
    std::lock_guard lock(mutex_);
    std::erase_if(records_, [&](const ThreadRecord& r) { return r.tid == tid; });
}

std::optional<ThreadRecord> ThreadRegistry::record(pid_t tid) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if (r.tid == tid) return r;
    }
    return std::nullopt;
}

std::optional<std::string> ThreadRegistry::label(pid_t tid) const {
    // record() takes the mutex, which is not recursive, so this method must not hold it. The label
    // is moved out of the returned copy, leaving the registry's own record intact.
    auto r = record(tid);
    if (!r) return std::nullopt;
    return std::move(r->label);
}

std::optional<std::string> ThreadRegistry::currentLabel() const { return label(::gettid()); }

std::vector<ThreadRecord> ThreadRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
}

}  // namespace corvane
