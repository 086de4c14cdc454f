/*
 * Stores one verification record per artifact root, in user defaults or in a map, and decides at
 * lookup whether that record may still be given out. A lookup copies the record under the lock,
 * lets go of the lock while it compares and checks the disk, then locks again and acts on the
 * record if the stored value is unchanged. Both stores share the comparison, whose four outcomes
 * separate a record to return, one to remove and two kinds to leave alone. Records are written
 * under the canonical root path. The adapter passes the verifier's calls on to whichever store it
 * holds.
 */
#include "storage-locations/verification-ledger/ArtifactVerificationLedger.hpp"
#include "storage-locations/ledger/LedgerDocument.hpp"

#include "catalog/publications/RetainedPublications.hpp"
#include "platform/types/Overloaded.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/EvidenceCheck.hpp"
#include "verification/paths/CanonicalRootPath.hpp"

namespace corvane {
namespace {

constexpr const char* reverifyDetail = "Previous verification predates the current evidence authority; verify again.";

// One lock for every user-defaults ledger of the process, whatever its prefix.
std::recursive_mutex& ledgerLock() {
    // Built on first use, and the language makes that initialisation thread-safe, so the lock
    // exists even for a caller that runs during static initialisation.
    static std::recursive_mutex lock;
    return lock;
}

// Turns an exception from either conversion into an empty result. Callers encode before they touch
// the store, so a record that fails here never displaces what is stored.
std::optional<DefaultsData> encoded(const ArtifactVerificationRecord& record) {
    try {
        const std::string text = verificationRecordText(record);
        return ledgerData(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Unreadable bytes come back as an empty result. Readers then answer as if there were no record,
// but leave the bytes in place until the next record or removal.
std::optional<ArtifactVerificationRecord> decoded(const DefaultsData& data) {
    try {
        return ArtifactVerificationRecord::decode(ledgerText(data));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A re-verification marker fails the second test because its state is unverified, so storedRecord
// never returns one.
bool isCurrentVerified(const ArtifactVerificationRecord& record) {
    return !record.predatesEvidenceAuthority() && record.state != ArtifactVerification::unverified &&
           record.evidence.has_value();
}

// Separates "the check could not be made" from "the files differ". The distinction matters because
// verification removes a stale record but keeps an undecided one.
VerificationRecordMatch outcomeOf(const ArtifactFilesystemEvidenceError& error) {
    using E = ArtifactFilesystemEvidenceError;
    using M = VerificationRecordMatch;
    // The three named cases win over the generic lambda, since a non-template overload is
    // preferred for an equal match. An error case added later falls into the generic one and so
    // counts as stale, which deletes the record.
    return std::visit(
        Overloaded{[](const E::CannotOpen&) { return M::undecided; }, [](const E::CannotStat&) { return M::undecided; },
                   [](const E::PersistentIDsUnavailable&) { return M::undecided; },
                   [](const auto&) { return M::stale; }},
        error.errorCase());
}

}  // namespace

// Order matters to storedData, which takes the first form that holds bytes. With a canonical path
// of /var/a, a standardised /private/var/a gives {/private/var/a, /var/a}, and a standardised
// /var/a gives {/var/a, /private/var/a}. For a root elsewhere the list has one entry.
std::vector<std::string> rootPathForms(std::string_view path) {
    std::vector<std::string> forms{standardisedFolderPath(std::string(path))};
    const std::string canonical = canonicalRootPath(path);
    // The slash in the prefix keeps a sibling such as /variant out, while the equality test still
    // admits /var itself.
    if (canonical == "/var" || canonical.starts_with("/var/")) {
        forms.push_back(forms.front().starts_with("/private") ? canonical : "/private" + canonical);
    }
    return forms;
}

EvidenceDiskCheck systemEvidenceDiskCheck() {
    return [](const ArtifactVerificationEvidence& evidence, const std::string& rootPath) {
        checkEvidenceOnDisk(evidence, rootPath);
    };
}

// Runs the cheap comparisons first and reaches the disk check last. Stale means the record no
// longer describes this root. Not applicable means the lookup asks about another model, repository
// or index, so the record may still be right for a different question.
VerificationRecordMatch matchVerificationRecord(const ArtifactVerificationRecord& record,
                                                const ArtifactVerificationLookup& lookup,
                                                const EvidenceDiskCheck& diskCheck) {
    using M = VerificationRecordMatch;
    if (canonicalRootPath(record.rootPath) != canonicalRootPath(lookup.rootPath)) return M::stale;
    // Must come before the evidence tests: an unverified record, such as a marker, carries no
    // evidence and would otherwise be stale and removed.
    if (record.state == ArtifactVerification::unverified) return M::accepted;
    if (!record.evidence) return M::stale;
    const ArtifactVerificationEvidence& evidence = *record.evidence;
    if (!evidence.isWellFormed(record.state)) return M::stale;
    // A lookup without a model or repository cannot confirm the claim, so it gets no record, yet
    // the stored one stays.
    if (!lookup.model || *lookup.model != evidence.model) return M::notApplicable;
    // Letter case is ignored for the repository ID but the revision must be equal: "Org/Model"
    // matches "org/model" at the same revision and not at another one.
    if (!lookup.repository || !equalIgnoringCase(lookup.repository->repoID, evidence.repository.repoID) ||
        lookup.repository->revision != evidence.repository.revision)
        return M::notApplicable;
    if (!(lookup.index == evidence.index)) return M::notApplicable;
    // This test is skipped when the lookup brings no tree identity; the disk check then has to
    // find any difference.
    if (lookup.currentTreeIdentity && *lookup.currentTreeIdentity != evidence.treeIdentity) return M::stale;
    try {
        diskCheck(evidence, lookup.rootPath);
        return M::accepted;
    } catch (const ArtifactFilesystemEvidenceError& error) {
        // Any other exception type says nothing about the files themselves, so the handler below
        // keeps the record by answering undecided.
        return outcomeOf(error);
    } catch (...) {
        return M::undecided;
    }
}

// Keeps the old check time, so the marker does not pass for a fresh verification.
ArtifactVerificationRecord reverificationMarker(const ArtifactVerificationRecord& outdated) {
    return ArtifactVerificationRecord::make(outdated.rootPath, ArtifactVerification::unverified, outdated.checkedAt,
                                            reverifyDetail, std::nullopt);
}

UserDefaultsVerificationLedger::UserDefaultsVerificationLedger(std::shared_ptr<UserDefaults> defaults,
                                                               std::string prefix,
                                                               UserDefaultsVerificationLedgerHooks hooks,
                                                               EvidenceDiskCheck diskCheck)
    : box(std::make_shared<DefaultsBox>(DefaultsBox{std::move(defaults)})),
      prefix(std::move(prefix)),
      hooks(std::move(hooks)),
      diskCheck(std::move(diskCheck)) {}

std::optional<std::pair<DefaultsData, std::string>> UserDefaultsVerificationLedger::storedData(
    const std::string& root) const {
    const std::lock_guard guard(ledgerLock());
    // The loop variable is a mutable reference so that the matching form can be moved into the
    // result. Callers need that exact suffix, because a later swap must hit the key the bytes came
    // from, which need not be the canonical one.
    for (auto& form : rootPathForms(root)) {
        if (auto data = box->defaults->data(prefix + form)) return std::make_pair(std::move(*data), std::move(form));
    }
    return std::nullopt;
}

// Encoding happens before the lock is taken. The write and the removal of other spellings share
// one lock, so no other ledger of the process sees the state between them.
void UserDefaultsVerificationLedger::record(const ArtifactVerificationRecord& record) {
    const auto data = encoded(record);
    if (!data) return;
    const std::string canonical = canonicalRootPath(record.rootPath);
    const std::lock_guard guard(ledgerLock());
    box->defaults->setData(prefix + canonical, *data);
    // Without this clean-up an older value under /private/var/a could be found before the new one
    // under /var/a, since storedData stops at the first hit.
    for (const auto& form : rootPathForms(record.rootPath))
        if (form != canonical) box->defaults->remove(prefix + form);
    box->defaults->synchronize();
}

bool UserDefaultsVerificationLedger::compareAndSwap(const std::string& keySuffix,
                                                    const std::optional<DefaultsData>& expected,
                                                    const std::optional<DefaultsData>& replacement) {
    // Runs outside the lock, so the hook can change the stored value, and the comparison below
    // will then see that change.
    if (hooks.beforeCompareAndSwap) hooks.beforeCompareAndSwap(keySuffix);
    const std::lock_guard guard(ledgerLock());
    // Comparison and write must stay under the same guard; otherwise a record written between them
    // would be overwritten unseen.
    if (box->defaults->data(prefix + keySuffix) != expected) return false;
    if (replacement)
        box->defaults->setData(prefix + keySuffix, *replacement);
    else
        box->defaults->remove(prefix + keySuffix);
    box->defaults->synchronize();
    return true;
}

bool UserDefaultsVerificationLedger::isStillStored(const std::string& keySuffix,
                                                   const std::optional<DefaultsData>& data) const {
    const std::lock_guard guard(ledgerLock());
    return box->defaults->data(prefix + keySuffix) == data;
}

// Holds no lock across the match, because the disk check may be slow. Each outcome that depends on
// the bytes read at the start therefore compares them with the store again.
std::optional<ArtifactVerificationRecord> UserDefaultsVerificationLedger::verification(
    const ArtifactVerificationLookup& lookup) {
    auto stored = storedData(lookup.rootPath);
    if (!stored) return std::nullopt;
    auto& [data, keySuffix] = *stored;
    auto record = decoded(data);
    if (!record) return std::nullopt;
    // Age is tested before matching, so an outdated record becomes a marker whatever model or
    // repository the lookup names, and without a disk check.
    if (record->predatesEvidenceAuthority()) {
        auto marker = reverificationMarker(*record);
        const auto replacement = encoded(marker);
        if (!replacement) return std::nullopt;
        // A lost swap means another writer changed the key meanwhile. The lookup then answers
        // nothing, since the marker describes a record that is gone.
        if (!compareAndSwap(keySuffix, data, replacement)) return std::nullopt;
        return marker;
    }
    switch (matchVerificationRecord(*record, lookup, diskCheck)) {
        case VerificationRecordMatch::accepted:
            // The accepted record may have been replaced or removed during the disk check;
            // returning it then would report a superseded verification.
            if (isStillStored(keySuffix, data)) return record;
            return std::nullopt;
        case VerificationRecordMatch::stale:
            // The result can be ignored: if the swap fails, a different value is stored now and
            // this verdict does not apply to it.
            compareAndSwap(keySuffix, data, std::nullopt);
            return std::nullopt;
        case VerificationRecordMatch::notApplicable:
        case VerificationRecordMatch::undecided:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ArtifactVerificationRecord> UserDefaultsVerificationLedger::storedRecord(
    const std::string& rootPath) const {
    const auto stored = storedData(rootPath);
    if (!stored) return std::nullopt;
    auto record = decoded(stored->first);
    if (!record || !isCurrentVerified(*record)) return std::nullopt;
    return record;
}

// Applies no isCurrentVerified filter, unlike storedRecord, so callers must be ready for markers
// and outdated records.
std::optional<ArtifactVerificationRecord> UserDefaultsVerificationLedger::carryForwardCandidate(
    const std::string& rootPath) const {
    const auto stored = storedData(rootPath);
    if (!stored) return std::nullopt;
    return decoded(stored->first);
}

// Clears the spellings under one lock; removing just one would let storedData fall back to a value
// under the other.
void UserDefaultsVerificationLedger::removeRecord(const std::string& rootPath) {
    const std::lock_guard guard(ledgerLock());
    for (const auto& form : rootPathForms(rootPath)) box->defaults->remove(prefix + form);
    box->defaults->synchronize();
}

InMemoryVerificationLedger::InMemoryVerificationLedger(EvidenceDiskCheck diskCheck) : diskCheck(std::move(diskCheck)) {}

void InMemoryVerificationLedger::record(const ArtifactVerificationRecord& record) {
    const std::lock_guard guard(lock);
    // Because the key is canonical, this store needs no clean-up of other spellings.
    storage.insert_or_assign(canonicalRootPath(record.rootPath), record);
}

// Same sequence as the user-defaults version, but it compares whole records instead of encoded
// bytes. The copy lets the disk check run with the mutex free.
std::optional<ArtifactVerificationRecord> InMemoryVerificationLedger::verification(
    const ArtifactVerificationLookup& lookup) {
    const std::string key = canonicalRootPath(lookup.rootPath);
    std::optional<ArtifactVerificationRecord> copy;
    {
        const std::lock_guard guard(lock);
        if (const auto found = storage.find(key); found != storage.end()) copy = found->second;
    }
    if (!copy) return std::nullopt;
    // Callers must already hold the lock. The lambda cannot take it itself, as std::mutex is not
    // recursive and a second lock from the same thread is undefined.
    const auto stillStored = [&] {
        const auto found = storage.find(key);
        return found != storage.end() && found->second == *copy;
    };
    if (copy->predatesEvidenceAuthority()) {
        auto marker = reverificationMarker(*copy);
        const std::lock_guard guard(lock);
        if (!stillStored()) return std::nullopt;
        storage.insert_or_assign(key, marker);
        return marker;
    }
    switch (matchVerificationRecord(*copy, lookup, diskCheck)) {
        case VerificationRecordMatch::accepted: {
            const std::lock_guard guard(lock);
            if (stillStored()) return copy;
            return std::nullopt;
        }
        case VerificationRecordMatch::stale: {
            const std::lock_guard guard(lock);
            // A record stored during the disk check was never matched, so it must survive this
            // verdict.
            if (stillStored()) storage.erase(key);
            return std::nullopt;
        }
        case VerificationRecordMatch::notApplicable:
        case VerificationRecordMatch::undecided:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ArtifactVerificationRecord> InMemoryVerificationLedger::storedRecord(const std::string& rootPath) const {
    const std::lock_guard guard(lock);
    const auto found = storage.find(canonicalRootPath(rootPath));
    if (found == storage.end() || !isCurrentVerified(found->second)) return std::nullopt;
    // The returned copy is made before the guard is released, so it cannot race with a writer.
    return found->second;
}

std::optional<ArtifactVerificationRecord> InMemoryVerificationLedger::carryForwardCandidate(
    const std::string& rootPath) const {
    const std::lock_guard guard(lock);
    const auto found = storage.find(canonicalRootPath(rootPath));
    if (found == storage.end()) return std::nullopt;
    return found->second;
}

void InMemoryVerificationLedger::removeRecord(const std::string& rootPath) {
    const std::lock_guard guard(lock);
    storage.erase(canonicalRootPath(rootPath));
}

VerifierLedgerAdapter::VerifierLedgerAdapter(std::shared_ptr<ArtifactVerificationLedger> ledger)
    : ledger(std::move(ledger)) {}

void VerifierLedgerAdapter::record(const ArtifactVerificationRecord& record) { ledger->record(record); }

// Despite sharing its name with the writing overload, this one performs a lookup. It can still
// change the store, since verification replaces outdated records and removes stale ones.
std::optional<ArtifactVerificationRecord> VerifierLedgerAdapter::record(const ArtifactVerificationLookup& lookup) {
    return ledger->verification(lookup);
}

std::optional<ArtifactVerificationRecord> VerifierLedgerAdapter::carryForwardCandidate(const std::string& rootPath) {
    return ledger->carryForwardCandidate(rootPath);
}

void VerifierLedgerAdapter::forget(const std::string& rootPath) { ledger->removeRecord(rootPath); }

}  // namespace corvane
