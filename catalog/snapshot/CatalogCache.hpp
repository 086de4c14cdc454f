// Where the catalog service keeps the last live snapshot: a seam, and its implementation in one
// JSON file under the user's caches folder.
#pragma once

#include <optional>
#include <string>

#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/paths/ApplicationData.hpp"

namespace corvane {

class CatalogCache {
public:
    virtual ~CatalogCache() = default;
    // The stored snapshot, or nothing when none is stored. May throw.
    virtual std::optional<ModelCatalogSnapshot> load() = 0;
    // Replaces the stored snapshot. May throw.
    virtual void store(const ModelCatalogSnapshot& snapshot) = 0;
};

// The cache in one file. Used from one serial context (the catalog service's); takes no lock.
class FileCatalogCache final : public CatalogCache {
public:
    explicit FileCatalogCache(std::string path) : path_(std::move(path)) {}

    // The cache file is read whole: a catalog of every listed model is well under a megabyte.
    static constexpr FileReadCap fileCap{"catalog cache file", 64ull << 20};

    // "$XDG_CACHE_HOME/corvane/model-catalog.json" ($HOME/.cache when XDG_CACHE_HOME is unset or
    // not absolute); the temporary folder's "corvane" when neither names a folder.
    static std::string defaultURL();
    // The same, reading the variables from `environment`.
    static std::string defaultURL(const EnvironmentLookup& environment);

    const std::string& url() const noexcept { return path_; }

    // Missing file: nothing. A read failure throws FileError. A file that does not decode is
    // moved aside to undecodablePath() (so the next launch starts clean and the bytes are kept
    // for inspection) and the decoding error (StrictReadError) is thrown.
    std::optional<ModelCatalogSnapshot> load() override;
    // Creates the folder, then writes atomically; throws FileError (the old file stays) or
    // JSONEncodingError.
    void store(const ModelCatalogSnapshot& snapshot) override;

    std::string undecodablePath() const { return path_ + ".undecodable"; }

private:
    std::string path_;
};

}  // namespace corvane
