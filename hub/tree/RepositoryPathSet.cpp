/*
 * Keeps paths in a map from composed key to the spelling first given. Insertion, lookup,
 * difference and equality go through that key, so they agree on what one path is, while the
 * listings return the stored spelling.
 */
#include "hub/tree/RepositoryPathSet.hpp"

#include <algorithm>

#include "platform/text/TextOrder.hpp"

namespace corvane {

// Casting to unsigned char matters where char is signed: a byte such as 0xC3 would otherwise be
// negative and pass for ASCII.
std::string repositoryPathKey(std::string_view path) {
    // ASCII is its own composed form; only other text goes through the normaliser.
    const bool ascii =
        std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? std::string(path) : composedText(path);
}

bool RepositoryPathSet::insert(std::string_view path) {
    // try_emplace leaves an existing entry alone, so the first spelling stays.
    return members_.try_emplace(repositoryPathKey(path), std::string(path)).second;
}

bool RepositoryPathSet::contains(std::string_view path) const { return members_.contains(repositoryPathKey(path)); }

std::vector<std::string> RepositoryPathSet::paths() const {
    std::vector<std::string> result;
    result.reserve(members_.size());
    for (const auto& [key, path] : members_) result.push_back(path);
    return result;
}

std::vector<std::string> RepositoryPathSet::missingFrom(const RepositoryPathSet& other) const {
    std::vector<std::string> result;
    for (const auto& [key, path] : members_) {
        if (!other.members_.contains(key)) result.push_back(path);
    }
    return result;
}

// The size test comes first because std::equal reads as many entries from the other map as this
// one has.
bool RepositoryPathSet::operator==(const RepositoryPathSet& other) const {
    return members_.size() == other.members_.size() &&
           std::equal(members_.begin(), members_.end(), other.members_.begin(),
                      [](const auto& a, const auto& b) { return a.first == b.first; });
}

}  // namespace corvane
