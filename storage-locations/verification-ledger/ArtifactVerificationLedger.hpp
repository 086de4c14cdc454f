// Keeps the last verification of each artifact root and answers whether it still holds for the
// artifact as it is now: a record counts only while the root, the repository it claims, the
// evidence rules and the files on disk are those it was reached with. Outdated records are
// replaced by a re-verification marker, stale ones removed; every write after an unlocked decision
// is a compare-and-swap on exactly what was read, so a concurrent record or removal always wins.
// An adapter hands the ledger to the verifier.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/defaults/UserDefaults.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/ledger/ArtifactVerifierLedger.hpp"
#include "verification/records/ArtifactVerificationRecord.hpp"

namespace corvane {

// The standardized path of a root and, for a root under /var or /private/var, its other spelling.
std::vector<std::string> rootPathForms(std::string_view path);

enum class VerificationRecordMatch { accepted, notApplicable, stale, undecided };

// Checks evidence against the artifact folder on disk; throws ArtifactFilesystemEvidenceError (or
// anything else) when the folder is not the one the evidence describes.
using EvidenceDiskCheck = std::function<void(const ArtifactVerificationEvidence&, const std::string& rootPath)>;
// The system's own check, with the production file probes.
EvidenceDiskCheck systemEvidenceDiskCheck();

// How a stored record answers a lookup; only the disk check touches the file system.
VerificationRecordMatch matchVerificationRecord(const ArtifactVerificationRecord& record,
                                                const ArtifactVerificationLookup& lookup,
                                                const EvidenceDiskCheck& diskCheck);

// The marker that replaces an outdated record: unverified, same root and time, no evidence.
ArtifactVerificationRecord reverificationMarker(const ArtifactVerificationRecord& outdated);

class ArtifactVerificationLedger {
public:
    virtual ~ArtifactVerificationLedger() = default;
    // Replaces the root's record; a record that cannot be encoded leaves the earlier one.
    virtual void record(const ArtifactVerificationRecord& record) = 0;
    // The record that holds for the artifact as it is now, if any.
    virtual std::optional<ArtifactVerificationRecord> verification(const ArtifactVerificationLookup& lookup) = 0;
    // The root's current verified record (not outdated, not unverified, with evidence); never writes.
    virtual std::optional<ArtifactVerificationRecord> storedRecord(const std::string& rootPath) const = 0;
    // The record stored for the root as it is, whatever its state or age: the source of files a
    // pass carries forward and of the revision a retained publication was verified at. Never writes.
    virtual std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string& rootPath) const = 0;
    // Under every path form of the root.
    virtual void removeRecord(const std::string& rootPath) = 0;
};

// The ledger as the verifier records through it.
class VerifierLedgerAdapter final : public ArtifactVerifierLedger {
public:
    explicit VerifierLedgerAdapter(std::shared_ptr<ArtifactVerificationLedger> ledger);

    void record(const ArtifactVerificationRecord& record) override;
    std::optional<ArtifactVerificationRecord> record(const ArtifactVerificationLookup& lookup) override;
    std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string& rootPath) override;
    void forget(const std::string& rootPath) override;

private:
    std::shared_ptr<ArtifactVerificationLedger> ledger;
};

struct UserDefaultsVerificationLedgerHooks {
    // Called with the key suffix before a compare-and-swap takes the lock; any thread.
    std::function<void(const std::string& keySuffix)> beforeCompareAndSwap;
};

// One compact JSON document per root, as a data value under prefix + canonical root path. All
// instances share one process-wide recursive lock, held only around the reads and writes.
class UserDefaultsVerificationLedger final : public ArtifactVerificationLedger {
public:
    static constexpr const char* applicationPrefix = "corvane.kit.verified.";

    UserDefaultsVerificationLedger(std::shared_ptr<UserDefaults> defaults, std::string prefix,
                                   UserDefaultsVerificationLedgerHooks hooks = {},
                                   EvidenceDiskCheck diskCheck = systemEvidenceDiskCheck());

    void record(const ArtifactVerificationRecord& record) override;
    std::optional<ArtifactVerificationRecord> verification(const ArtifactVerificationLookup& lookup) override;
    std::optional<ArtifactVerificationRecord> storedRecord(const std::string& rootPath) const override;
    std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string& rootPath) const override;
    void removeRecord(const std::string& rootPath) override;

    // The first path form of the root that holds bytes, with the key suffix it was found under.
    std::optional<std::pair<DefaultsData, std::string>> storedData(const std::string& root) const;
    // Swaps only when the stored bytes equal `expected` (absent equals absent); no replacement
    // removes the key. Answers whether it swapped.
    bool compareAndSwap(const std::string& keySuffix, const std::optional<DefaultsData>& expected,
                        const std::optional<DefaultsData>& replacement);
    bool isStillStored(const std::string& keySuffix, const std::optional<DefaultsData>& data) const;

private:
    struct DefaultsBox {
        std::shared_ptr<UserDefaults> defaults;
    };
    std::shared_ptr<DefaultsBox> box;
    std::string prefix;
    UserDefaultsVerificationLedgerHooks hooks;
    EvidenceDiskCheck diskCheck;
};

class InMemoryVerificationLedger final : public ArtifactVerificationLedger {
public:
    explicit InMemoryVerificationLedger(EvidenceDiskCheck diskCheck = systemEvidenceDiskCheck());

    void record(const ArtifactVerificationRecord& record) override;
    std::optional<ArtifactVerificationRecord> verification(const ArtifactVerificationLookup& lookup) override;
    std::optional<ArtifactVerificationRecord> storedRecord(const std::string& rootPath) const override;
    std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string& rootPath) const override;
    void removeRecord(const std::string& rootPath) override;

private:
    EvidenceDiskCheck diskCheck;
    mutable std::mutex lock;
    std::map<std::string, ArtifactVerificationRecord> storage;  // by canonical root path
};

}  // namespace corvane
