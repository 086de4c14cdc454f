/*
 * Keeps a table from reference to shared open container, filled on first use and emptied by forget
 * or clear. Callers hold a shared pointer, so removing an entry never closes a descriptor under a
 * running read. Wherever an entry is dropped, its holder is declared before the lock, so the lock
 * is released first and a close happens outside the mutex.
 */
#include "experts/tile-pool/ExpertContainerFiles.hpp"

namespace corvane {

std::shared_ptr<const ExpertContainerFiles::Opened> ExpertContainerFiles::opened(const std::string& reference) {
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = files_.find(reference); found != files_.end()) return found->second;
    }
    ModelFileAccess access;
    access.opener = open_;
    auto made = std::make_shared<Opened>();
    made->file = sequence_file_io::FileDescriptor(access.open(reference));
    made->layout = QuantizedTileContainer::readDescriptorLayout(made->file.get(), reference);
    std::shared_ptr<const Opened> kept = std::move(made);
    // Two first reads of one container may both open it: the first one kept is used by both, the
    // other descriptor closes when its read ends.
    std::shared_ptr<const Opened> dropped;
    const std::lock_guard lock(mutex_);
    // After clear, a late open still serves its caller but is not stored, so the table stays
    // empty.
    if (cleared_) return kept;
    const auto [position, inserted] = files_.emplace(reference, kept);
    if (!inserted) dropped = std::exchange(kept, position->second);
    return kept;
}

void ExpertContainerFiles::forget(const std::string& reference, const std::shared_ptr<const Opened>& which) {
    std::shared_ptr<const Opened> dropped;
    const std::lock_guard lock(mutex_);
    const auto found = files_.find(reference);
    // Pointer identity decides: if another thread has already reopened the reference, its newer
    // entry stays.
    if (found == files_.end() || found->second != which) return;
    dropped = std::move(found->second);
    files_.erase(found);
}

void ExpertContainerFiles::clear() {
    std::map<std::string, std::shared_ptr<const Opened>> dropped;
    const std::lock_guard lock(mutex_);
    cleared_ = true;
    dropped.swap(files_);
}

std::int64_t ExpertContainerFiles::openCount() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(files_.size());
}

}  // namespace corvane
