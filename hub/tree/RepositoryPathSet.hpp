// A set of repository paths as the hub names them, ordered and compared the way the hub clients
// order paths: by the code points of their canonically composed (NFC) forms, so two spellings of
// one path (precomposed or decomposed accents) are the same member.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class RepositoryPathSet {
public:
    // Adds the path; false (and nothing changes) when an equivalent path is already a member.
    bool insert(std::string_view path);
    bool contains(std::string_view path) const;
    std::size_t size() const noexcept { return members_.size(); }
    bool empty() const noexcept { return members_.empty(); }

    // The members as first given, in ascending text order.
    std::vector<std::string> paths() const;
    // The members of this set that `other` lacks, in ascending text order.
    std::vector<std::string> missingFrom(const RepositoryPathSet& other) const;

    // Same members, whatever spelling each was given in.
    bool operator==(const RepositoryPathSet& other) const;

private:
    // Composed form -> the path as first given.
    std::map<std::string, std::string> members_;
};

// The path's composed form: the key by which paths are ordered and compared.
std::string repositoryPathKey(std::string_view path);

}  // namespace corvane
