// One opened access to a folder: the folder, whether the coding granted scoped access, whether the
// bookmark that led here was stale, and the coding that ends the access. The access is ended at
// most once, by the first release or when the last reference goes away.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "model-folders/SecurityScopedURLCoding.hpp"

namespace corvane {

class StorageScope {
public:
    // Opens the scope: asks the coding to start access to the folder; its answer is isScoped().
    StorageScope(std::string url, std::shared_ptr<SecurityScopedURLCoding> coding, bool isStaleBookmark = false);
    ~StorageScope();
    StorageScope(const StorageScope&) = delete;
    StorageScope& operator=(const StorageScope&) = delete;

    const std::string& url() const noexcept { return url_; }
    bool isScoped() const noexcept { return isScoped_; }
    bool isStaleBookmark() const noexcept { return isStaleBookmark_; }
    const std::shared_ptr<SecurityScopedURLCoding>& coding() const noexcept { return coding_; }

    // Ends the access once: later calls, from any thread, do nothing. Stop-access is called
    // outside the lock, and only when access was granted.
    void release();
    bool isReleased() const;

    // Hands the folder to `work`; does not look at whether the scope was released.
    template <typename Work>
    auto withURL(Work&& work) const -> decltype(work(std::string())) {
        return std::forward<Work>(work)(url_);
    }

private:
    friend class StorageManager;
    // Marks the scope released without a stop-access call: for a scope whose access was never
    // granted and that an operation refuses.
    void markReleasedWithoutStop();

    const std::string url_;
    const std::shared_ptr<SecurityScopedURLCoding> coding_;
    const bool isStaleBookmark_;
    bool isScoped_ = false;
    mutable std::mutex lock;
    bool released = false;
};

}  // namespace corvane
