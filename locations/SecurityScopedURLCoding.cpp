/*
 * Turns paths into bookmark bytes and back, and counts the access grants held on each path.
 * Encoding and resolving go through the same volume probe and leave the counts alone. Starting
 * access adds a grant once the path proves readable, stopping gives one back, and both work on one
 * map under a mutex.
 */
#include "locations/SecurityScopedURLCoding.hpp"

#include "platform/bookmarks/Bookmark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

SystemSecurityScopedURLCoding::SystemSecurityScopedURLCoding(const VolumeIdentityProbe& probe) : probe(probe) {}

std::vector<std::uint8_t> SystemSecurityScopedURLCoding::bookmarkData(const std::string& url) {
    return encodeBookmark(makeBookmark(url, probe));
}

ResolvedBookmark SystemSecurityScopedURLCoding::resolve(const std::vector<std::uint8_t>& bookmark) {
    const auto resolution = resolveBookmark(decodeBookmark(bookmark), probe);
    return ResolvedBookmark{resolution.path, resolution.isStale};
}

bool SystemSecurityScopedURLCoding::startAccessing(const std::string& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return false;
    // Listing a directory takes read permission, reaching its entries takes search permission too,
    // so directories need both bits.
    const int mode = S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK;
    // AT_EACCESS tests the effective user and group, the ones a later open is judged by.
    if (::faccessat(AT_FDCWD, url.c_str(), mode, AT_EACCESS) != 0) return false;
    std::lock_guard guard(lock);
    ++grants[url];
    return true;
}

void SystemSecurityScopedURLCoding::stopAccessing(const std::string& url) {
    std::lock_guard guard(lock);
    auto it = grants.find(url);
    if (it == grants.end()) return;
    // Erasing at zero keeps every stored count at least 1: two starts and one stop leave 1.
    if (--it->second == 0) grants.erase(it);
}

int SystemSecurityScopedURLCoding::openGrants(const std::string& url) const {
    std::lock_guard guard(lock);
    auto it = grants.find(url);
    return it == grants.end() ? 0 : it->second;
}

}  // namespace corvane
