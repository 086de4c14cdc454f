/*
 * Makes and resolves bookmarks through the platform functions, and models scoped access as a
 * permission check plus a count of open grants per path. Grants are keyed by the exact text, so a
 * stop must use the same string as its start. The mutex guards only the counts; file checks run
 * before it is taken.
 */
#include "model-folders/SecurityScopedURLCoding.hpp"

#include "platform/bookmarks/Bookmark.hpp"

namespace corvane {

SystemSecurityScopedURLCoding::SystemSecurityScopedURLCoding(const VolumeIdentityProbe& probe, const FileFacts& files)
    : probe(probe), files(files) {}

std::vector<std::uint8_t> SystemSecurityScopedURLCoding::bookmarkData(const std::string& url) {
    return encodeBookmark(makeBookmark(url, probe));
}

ResolvedBookmark SystemSecurityScopedURLCoding::resolve(const std::vector<std::uint8_t>& bookmark) {
    const auto resolution = resolveBookmark(decodeBookmark(bookmark), probe);
    return ResolvedBookmark{resolution.path, resolution.isStale};
}

bool SystemSecurityScopedURLCoding::startAccessing(const std::string& url) {
    const FileStatus status = files.status(url);
    if (!status.exists || !files.isReadable(url)) return false;
    // A directory also needs search permission, without which its entries cannot be reached.
    if (status.isDirectory && !files.isSearchable(url)) return false;
    std::lock_guard guard(lock);
    // Two starts make 2; the first stop leaves 1 and the second removes the entry.
    ++grants[url];
    return true;
}

void SystemSecurityScopedURLCoding::stopAccessing(const std::string& url) {
    std::lock_guard guard(lock);
    auto it = grants.find(url);
    // A stop without a matching start is ignored, so counts never go negative.
    if (it == grants.end()) return;
    if (--it->second == 0) grants.erase(it);
}

int SystemSecurityScopedURLCoding::openGrants(const std::string& url) const {
    std::lock_guard guard(lock);
    auto it = grants.find(url);
    return it == grants.end() ? 0 : it->second;
}

}  // namespace corvane
