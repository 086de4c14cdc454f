// Keeps access to user-chosen folders across launches: remembers a folder's bookmark under
// a name, resolves it later (renewing a stale one), and runs work inside balanced
// start/stop access pairs.
#pragma once

#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedBookmarkError.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"

#include <memory>
#include <string>
#include <utility>

namespace corvane {

class SecurityScopedLocationStore {
public:
    SecurityScopedLocationStore(std::shared_ptr<SecurityScopedURLCoding> coding,
                                std::shared_ptr<BookmarkPersistence> persistence);

    // Makes and saves the bookmark, replacing an earlier one under the name; a failure saves
    // nothing and throws bookmarkCreationFailed.
    std::vector<std::uint8_t> remember(const std::string& url, const std::string& name);
    bool hasBookmark(const std::string& name) const;
    // Throws noStoredBookmark or resolutionFailed; leaves no access open.
    ResolvedBookmark resolve(const std::string& name);
    void forget(const std::string& name);

    // Runs the operation inside one start/stop pair; throws accessRefused without running it.
    template <typename Operation>
    auto withAccess(const std::string& url, Operation&& operation) -> decltype(operation(url)) {
        if (!coding->startAccessing(url)) throw SecurityScopedBookmarkError::accessRefused(url);
        struct Stop {
            SecurityScopedURLCoding& coding;
            const std::string& url;
            ~Stop() { coding.stopAccessing(url); }
        } stop{*coding, url};
        return std::forward<Operation>(operation)(url);
    }

    template <typename Operation>
    auto withResolvedAccess(const std::string& name, Operation&& operation) -> decltype(operation(std::string())) {
        const ResolvedBookmark resolved = resolve(name);
        return withAccess(resolved.url, std::forward<Operation>(operation));
    }

    const std::shared_ptr<SecurityScopedURLCoding>& urlCoding() const { return coding; }
    const std::shared_ptr<BookmarkPersistence>& bookmarkPersistence() const { return persistence; }

private:
    std::shared_ptr<SecurityScopedURLCoding> coding;
    std::shared_ptr<BookmarkPersistence> persistence;
};

}  // namespace corvane
