// What every opened unit keeps of the manifest it was admitted by: the unit's id, the checkpoint it
// was made from, the count and bytes of its payload files, and the file access those files are
// opened through. The families' unit classes derive from it and set it while opening.
#pragma once

#include <cstdint>
#include <string>

#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/units/UnitManifest.hpp"

namespace corvane {

class OpenedUnit {
public:
    const std::string& unitID() const { return unitID_; }
    const std::string& sourceRepository() const { return sourceRepository_; }
    const std::string& sourceRevision() const { return sourceRevision_; }
    std::int64_t manifestFileCount() const { return manifestFileCount_; }
    std::uint64_t manifestBytes() const { return manifestBytes_; }
    const ModelFileAccess& fileAccess() const { return fileAccess_; }

protected:
    OpenedUnit() = default;
    ~OpenedUnit() = default;
    OpenedUnit(const OpenedUnit&) = delete;
    OpenedUnit& operator=(const OpenedUnit&) = delete;

    // The manifest's unit id and source, its file count, and `payloadBytes` as its files' bytes.
    void admitManifest(const UnitManifest& manifest, std::uint64_t payloadBytes) {
        unitID_ = manifest.unit;
        sourceRepository_ = manifest.sourceRepository;
        sourceRevision_ = manifest.sourceRevision;
        manifestFileCount_ = static_cast<std::int64_t>(manifest.files.size());
        manifestBytes_ = payloadBytes;
    }

    std::string unitID_;
    std::string sourceRepository_;
    std::string sourceRevision_;
    std::int64_t manifestFileCount_ = 0;
    std::uint64_t manifestBytes_ = 0;
    ModelFileAccess fileAccess_;
};

}  // namespace corvane
