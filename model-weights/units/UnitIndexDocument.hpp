// The keys of a unit bundle's "index.json" that every family decodes alike: the source repository
// and revision it repacks, their relationship, each unit with its file and byte counts, and the
// byte total. Decoding only; each family applies its own rules to what is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct UnitIndexEntry {
    std::string id;
    std::int64_t fileCount = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const UnitIndexEntry&, const UnitIndexEntry&) = default;
};

struct UnitIndexDocument {
    std::string sourceRepository;
    std::string sourceRevision;
    std::string relationship;
    std::vector<UnitIndexEntry> units;
    std::uint64_t totalBytes = 0;

    // Reads "source_repo", "source_revision", "relationship", "units" (each "unit", "files",
    // "bytes") and "total_bytes" in that order; throws StrictReadError at the first that fails.
    static UnitIndexDocument decode(const StrictReader& root);
};

}  // namespace corvane
