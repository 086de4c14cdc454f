// The tree of a coded Kimi K3 container built on this machine and never published: every coded
// payload tied to a file of the raw repository that the hub does publish through the sizes and
// SHA-256 digests its index records, metadata the raw repository publishes taken from it, and the
// rest (index.json always) hashed from the local bytes. Named as the repository
// "unpublished/Kimi-K3-coded-corvane" at a revision computed from the tree itself.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/plans/RepoFile.hpp"

namespace corvane {

struct UnpublishedCodedK3Tree {
    struct Built {
        HuggingFaceRepoRef repository;
        // Sorted by path.
        std::vector<RepoFile> files;
        // The paths whose digest was computed from the local bytes, sorted.
        std::vector<std::string> selfAttested;
        bool operator==(const Built&) const = default;
    };

    // Why a folder cannot stand in for a publication; the text is the whole reason.
    class Refusal : public std::runtime_error {
    public:
        explicit Refusal(const std::string& description) : std::runtime_error(description) {}
        std::string description() const { return what(); }
        bool operator==(const Refusal& other) const { return description() == other.description(); }
    };

    // The largest metadata file (index.json included) read from the folder, inclusive.
    static constexpr std::uint64_t maximumMetadataBytes = 67'108'864;

    // Reads the folder at `root` (no payload bytes; index.json and unpublished metadata files of
    // at most 64 MiB each, through descriptors that follow no link). Throws Refusal, or the
    // FileError of reading a metadata file.
    static Built build(const std::string& root, const std::vector<RepoFile>& rawTree);

    // The first 40 lower-case hex digits of the SHA-256 of the tagged file lines.
    static std::string treeIdentity(const std::vector<RepoFile>& sortedFiles);
};

}  // namespace corvane
