// Where resumable verification checkpoints are kept: one per (canonical root, kind). Stores never
// throw; what cannot be read or belongs to other circumstances reads as no checkpoint.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/defaults/UserDefaults.hpp"
#include "verification/checkpoints/ArtifactVerificationCheckpoint.hpp"

namespace corvane {

class ArtifactVerificationCheckpointStore {
public:
    virtual ~ArtifactVerificationCheckpointStore() = default;

    // The stored checkpoint of the key's slot when it is readable and matches the key; never
    // removes anything.
    virtual std::optional<ArtifactVerificationCheckpoint> checkpoint(
        const ArtifactVerificationCheckpointKey& key) const = 0;
    // Replaces the checkpoint of its own slot.
    virtual void record(const ArtifactVerificationCheckpoint& checkpoint) = 0;
    // Removes the slot of the root for one kind, or for both kinds when none is given.
    virtual void discard(const std::string& rootPath, std::optional<ArtifactVerificationRequestKind> kind) = 0;
};

// Checkpoints as JSON data values under prefix + kind + "." + canonical root. Saves are left to the
// defaults' own buffered writing; a removal asks the defaults to write at once. All instances share
// one lock.
class UserDefaultsVerificationCheckpointStore final : public ArtifactVerificationCheckpointStore {
public:
    UserDefaultsVerificationCheckpointStore(std::shared_ptr<UserDefaults> defaults, std::string prefix);

    std::optional<ArtifactVerificationCheckpoint> checkpoint(
        const ArtifactVerificationCheckpointKey& key) const override;
    void record(const ArtifactVerificationCheckpoint& checkpoint) override;
    void discard(const std::string& rootPath, std::optional<ArtifactVerificationRequestKind> kind) override;

    std::string defaultsKey(ArtifactVerificationRequestKind kind, const std::string& rootPath) const;

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string prefix_;
};

class InMemoryVerificationCheckpointStore final : public ArtifactVerificationCheckpointStore {
public:
    std::optional<ArtifactVerificationCheckpoint> checkpoint(
        const ArtifactVerificationCheckpointKey& key) const override;
    void record(const ArtifactVerificationCheckpoint& checkpoint) override;
    void discard(const std::string& rootPath, std::optional<ArtifactVerificationRequestKind> kind) override;

private:
    using Slot = std::pair<std::string, ArtifactVerificationRequestKind>;
    mutable std::mutex lock_;
    std::map<Slot, ArtifactVerificationCheckpoint> storage_;
};

}  // namespace corvane
