/*
 * Starts folder access on construction and stops it at most once, a mutex-guarded flag deciding
 * which release() call does so.
 */
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {

StorageScope::StorageScope(std::string url, std::shared_ptr<SecurityScopedURLCoding> coding, bool isStaleBookmark)
    : url_(std::move(url)), coding_(std::move(coding)), isStaleBookmark_(isStaleBookmark) {
    isScoped_ = coding_->startAccessing(url_);
}

StorageScope::~StorageScope() { release(); }

void StorageScope::release() {
    {
        const std::lock_guard guard(lock);
        if (released) return;
        released = true;
    }
    // Only the call that flipped the flag gets here, with the mutex already free, so stopAccessing
    // may query isReleased() without deadlock.
    if (isScoped_) coding_->stopAccessing(url_);
}

bool StorageScope::isReleased() const {
    const std::lock_guard guard(lock);
    return released;
}

void StorageScope::markReleasedWithoutStop() {
    const std::lock_guard guard(lock);
    released = true;
}

}  // namespace corvane
