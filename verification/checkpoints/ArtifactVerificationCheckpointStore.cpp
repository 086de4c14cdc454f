/*
 * Keeps checkpoints in slots addressed by canonical root and request kind, either as JSON in user
 * defaults or as objects in a map. Recording overwrites a slot, and lookup finds the slot first
 * and then asks matches about the rest of the key. A slot can therefore hold a checkpoint that
 * lookup reports as absent; it stays until it is recorded over or discarded. Decoding and matching
 * run outside the locks.
 */
#include "verification/checkpoints/ArtifactVerificationCheckpointStore.hpp"

#include "verification/paths/CanonicalRootPath.hpp"

namespace corvane {
namespace {

// Shared by every user-defaults store in the process: reads, saves and removals of checkpoints
// never interleave with one another.
std::recursive_mutex& checkpointDefaultsLock() {
    // Built on first use, which C++ makes thread-safe, and the same object is returned to every
    // caller.
    static std::recursive_mutex lock;
    return lock;
}

// discard walks this list, so a new kind has to be added here or its slots would survive a discard
// that names no kind.
constexpr ArtifactVerificationRequestKind bothKinds[] = {ArtifactVerificationRequestKind::full,
                                                         ArtifactVerificationRequestKind::spotCheck};

}  // namespace

UserDefaultsVerificationCheckpointStore::UserDefaultsVerificationCheckpointStore(std::shared_ptr<UserDefaults> defaults,
                                                                                 std::string prefix)
    : defaults_(std::move(defaults)), prefix_(std::move(prefix)) {}

std::string UserDefaultsVerificationCheckpointStore::defaultsKey(ArtifactVerificationRequestKind kind,
                                                                 const std::string& rootPath) const {
    // With prefix "p.", kind full and canonical root "/models/a" the key is "p.full./models/a".
    // Changing this layout orphans checkpoints already saved.
    return prefix_ + std::string(rawValue(kind)) + "." + canonicalRootPath(rootPath);
}

std::optional<ArtifactVerificationCheckpoint> UserDefaultsVerificationCheckpointStore::checkpoint(
    const ArtifactVerificationCheckpointKey& key) const {
    const std::string slot = defaultsKey(key.requestKind, key.rootPath);
    std::optional<DefaultsData> data;
    {
        // Only the fetch is locked; the bytes land in a local, so parsing does not hold up other
        // stores.
        std::lock_guard guard(checkpointDefaultsLock());
        data = defaults_->data(slot);
    }
    if (!data) return std::nullopt;
    auto decoded = ArtifactVerificationCheckpoint::decode(
        std::string_view(reinterpret_cast<const char*>(data->data()),
                         data->size()));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (!decoded || !decoded->matches(key)) return std::nullopt;
    return decoded;
}

void UserDefaultsVerificationCheckpointStore::record(const ArtifactVerificationCheckpoint& checkpoint) {
    std::string text;
    try {
        text = checkpoint.jsonText();
    } catch (const std::exception&) {
        // A checkpoint that cannot be turned into text is dropped, and the slot keeps its earlier
        // content.
        return;
    }
    DefaultsData data(text.begin(), text.end());
    const std::string slot = defaultsKey(checkpoint.requestKind, checkpoint.rootPath);
    std::lock_guard guard(checkpointDefaultsLock());
    defaults_->setData(slot, std::move(data));
}

void UserDefaultsVerificationCheckpointStore::discard(const std::string& rootPath,
                                                      std::optional<ArtifactVerificationRequestKind> kind) {
    std::lock_guard guard(checkpointDefaultsLock());
    for (const ArtifactVerificationRequestKind each : bothKinds) {
        if (kind && *kind != each) continue;
        defaults_->remove(defaultsKey(each, rootPath));
    }
    // Still under the lock, so no save from another store falls between the removals and this
    // write.
    defaults_->synchronize();
}

std::optional<ArtifactVerificationCheckpoint> InMemoryVerificationCheckpointStore::checkpoint(
    const ArtifactVerificationCheckpointKey& key) const {
    std::optional<ArtifactVerificationCheckpoint> stored;
    {
        std::lock_guard guard(lock_);
        const auto found = storage_.find(Slot{canonicalRootPath(key.rootPath), key.requestKind});
        // Copied while locked, since a concurrent discard could invalidate the iterator
        // afterwards.
        if (found != storage_.end()) stored = found->second;
    }
    if (!stored || !stored->matches(key)) return std::nullopt;
    return stored;
}

void InMemoryVerificationCheckpointStore::record(const ArtifactVerificationCheckpoint& checkpoint) {
    Slot slot{canonicalRootPath(checkpoint.rootPath), checkpoint.requestKind};
    std::lock_guard guard(lock_);
    storage_.insert_or_assign(std::move(slot), checkpoint);
}

void InMemoryVerificationCheckpointStore::discard(const std::string& rootPath,
                                                  std::optional<ArtifactVerificationRequestKind> kind) {
    // One canonical path serves both kinds, so it is worked out once, before the lock is taken.
    const std::string path = canonicalRootPath(rootPath);
    std::lock_guard guard(lock_);
    for (const ArtifactVerificationRequestKind each : bothKinds) {
        if (kind && *kind != each) continue;
        storage_.erase(Slot{path, each});
    }
}

}  // namespace corvane
