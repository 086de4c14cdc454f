/*
 * Checks how verification records are stored, matched against lookups and discarded, for the
 * ledger over user defaults, the in-memory ledger and the verifier's adapter. Many tests start
 * from a well-formed record and a lookup that agrees with it, then change one thing. DiskAnswer
 * stands in for the disk check, so a test decides whether the files seem intact, changed or
 * unreadable. An accepted record is returned, a stale one is deleted, and an inapplicable or
 * undecided one is withheld but kept.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/verification-ledger/ArtifactVerificationLedger.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/evidence/PlanIdentity.hpp"

namespace corvane {
namespace {

using V = ArtifactVerification;
using E = ArtifactFilesystemEvidenceError;
using M = VerificationRecordMatch;

// The digest is one letter repeated 64 times, and the remainder by 6 keeps it a hex digit: inode
// 11 gives 'f', 12 gives 'a' and 13 gives 'b'. The size goes into both the expected size and the
// file identity, so the two agree.
ArtifactVerifiedFile verified(std::string path, std::uint64_t size, bool payload, std::uint64_t inode) {
    return {std::move(path), size, FileDigest::sha256(std::string(64, static_cast<char>('a' + inode % 6))), payload,
            ArtifactFilesystemIdentity{7, inode, size, 100, 1, 200, 2}};
}

// A well-formed full verification of a two-payload, one-metadata tree.
ArtifactVerificationEvidence fullEvidence() {
    ArtifactVerificationEvidence e;
    e.model = ModelID::kimiK3;
    e.repository = {"selvarek/Kimi-K3-corvane", std::string(40, '0')};
    e.files = {verified("index.json", 10, false, 11), verified("layers/0.bin", 300, true, 12),
               verified("layers/1.bin", 200, true, 13)};
    std::vector<RepoFile> entries;
    for (const auto& file : e.files)
        entries.push_back({file.path, file.expectedSizeBytes, file.digest, file.isPayload});
    // Both identities come from the same entries, so the selected plan is the whole tree. The
    // totals below must add up with the files above: 300 + 200 payload bytes plus 10 metadata
    // bytes give 510. Evidence with a wrong treeBytes matches as stale.
    e.selectedPlanIdentity = e.treeIdentity = planIdentity(entries);
    e.completenessAuthorityIdentity = std::string(64, 'c');
    e.treeFileCount = 3;
    e.treePayloadFileCount = 2;
    e.treeMetadataFileCount = 1;
    e.treeBytes = 510;
    e.treePayloadBytes = 500;
    e.treeMetadataBytes = 10;
    e.selectedBytes = 510;
    e.root = {7, 10, 0, 1, 0, 1, 0};
    return e;
}

// Seconds count from the Unix epoch: 1'740'816'930 is the 2025-03-01T08:15:30Z seen in the stored
// JSON.
SystemTime ledgerAt(std::int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

ArtifactVerificationRecord verifiedRecord(std::string root) {
    return ArtifactVerificationRecord::make(std::move(root), V::fullyVerified, ledgerAt(1'740'816'930),
                                            "Every file was checked.", fullEvidence());
}

// Takes model, repository and index from the same evidence as verifiedRecord, so with an equal
// root the pair is accepted. No current tree identity is given, and its absence does not count
// against the record.
ArtifactVerificationLookup lookupFor(std::string root) {
    const auto evidence = fullEvidence();
    return ArtifactVerificationLookup{std::move(root), evidence.model, evidence.repository, evidence.index,
                                      std::nullopt};
}

// A disk check whose answer the test sets; counts its calls.
struct DiskAnswer {
    std::function<void()> answer = [] {};
    int calls = 0;
    // The returned function points to this object and reads answer at call time, so a test can
    // change answer after building the ledger, but the object must outlive those calls. Returning
    // normally means the files still match; throwing reports a failure.
    EvidenceDiskCheck check() {
        return [this](const ArtifactVerificationEvidence&, const std::string&) {
            ++calls;
            answer();
        };
    }
};

DefaultsData bytesOf(std::string_view text) { return DefaultsData(text.begin(), text.end()); }
std::string textOf(const DefaultsData& data) { return std::string(data.begin(), data.end()); }

// The spelling passed in comes first, with '.' parts removed, and the alternative second.
// /private/tmp has no second form here.
TEST(RootPathForms, VarHasTwoSpellings) {
    EXPECT_EQ(rootPathForms("/private/var"), (std::vector<std::string>{"/private/var", "/var"}));
    EXPECT_EQ(rootPathForms("/var/folders/x/A"),
              (std::vector<std::string>{"/var/folders/x/A", "/private/var/folders/x/A"}));
    EXPECT_EQ(rootPathForms("/private/var/folders/x/./A"),
              (std::vector<std::string>{"/private/var/folders/x/A", "/var/folders/x/A"}));
    EXPECT_EQ(rootPathForms("/Volumes/M/A"), std::vector<std::string>{"/Volumes/M/A"});
    EXPECT_EQ(rootPathForms("/private/tmp/A"), std::vector<std::string>{"/private/tmp/A"});
}

struct MatchCase {
    std::string name;
    std::function<void(ArtifactVerificationRecord&, ArtifactVerificationLookup&)> change;
    std::function<void()> disk;
    M expected;
};
// GoogleTest prints parameters through this operator, so a failing case shows its name rather than
// raw bytes.
std::ostream& operator<<(std::ostream& out, const MatchCase& c) { return out << c.name; }

class Matching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matching, DecidesInOrder) {
    auto record = verifiedRecord("/data/A");
    auto lookup = lookupFor("/data/A");
    GetParam().change(record, lookup);
    DiskAnswer disk;
    // Calling an empty std::function throws, and an unknown exception from the disk check reads as
    // undecided, so a null disk must not replace the passing default.
    if (GetParam().disk) disk.answer = GetParam().disk;
    EXPECT_EQ(matchVerificationRecord(record, lookup, disk.check()), GetParam().expected);
}

auto unchanged = [](ArtifactVerificationRecord&, ArtifactVerificationLookup&) {};
auto failing(E::Case failure) {
    return [failure] { throw E(failure); };
}

// A different root, unusable evidence, a moved tree or changed files make a record stale. Another
// model, revision or index makes it inapplicable, and failing to inspect the disk leaves it
// undecided. Case names become test names, so they must be unique and valid as such.
INSTANTIATE_TEST_SUITE_P(
    Ledger, Matching,
    ::testing::Values(
        MatchCase{"Accepted", unchanged, nullptr, M::accepted},
        MatchCase{"OtherRoot", [](auto&, auto& l) { l.rootPath = "/data/B"; }, nullptr, M::stale},
        MatchCase{"UnverifiedAnswersEveryLookup",
                  [](auto& r, auto& l) {
                      // Three obstacles are set at once: no evidence, no model in the lookup and a
                      // disk check that would throw Changed. The record is still accepted, so the
                      // unverified state is decided before any of them counts.
                      r.state = V::unverified;
                      r.evidence.reset();
                      l.model.reset();
                  },
                  failing(E::Changed{"/data/A"}), M::accepted},
        MatchCase{"NoEvidence", [](auto& r, auto&) { r.evidence.reset(); }, nullptr, M::stale},
        MatchCase{"MalformedEvidence", [](auto& r, auto&) { r.evidence->treeBytes = 1; }, nullptr, M::stale},
        MatchCase{"NoModelInTheLookup", [](auto&, auto& l) { l.model.reset(); }, nullptr, M::notApplicable},
        MatchCase{"OtherModel", [](auto&, auto& l) { l.model = ModelID{"other"}; }, nullptr, M::notApplicable},
        MatchCase{"OtherRevision", [](auto&, auto& l) { l.repository->revision = std::string(40, '1'); }, nullptr,
                  M::notApplicable},
        MatchCase{"RepositoryIdInAnotherCaseIsTheSame",
                  [](auto&, auto& l) { l.repository->repoID = "SELVAREK/kimi-k3-corvane"; }, nullptr, M::accepted},
        MatchCase{"OtherIndex",
                  [](auto&, auto& l) {
                      l.index.repositories.push_back({"x/y", std::nullopt, std::nullopt});
                  },
                  nullptr, M::notApplicable},
        MatchCase{"TreeMovedOn", [](auto&, auto& l) { l.currentTreeIdentity = std::string(64, 'f'); }, nullptr,
                  M::stale},
        MatchCase{"CannotOpen", unchanged, failing(E::CannotOpen{"/data/A", ENOENT}), M::undecided},
        MatchCase{"CannotStat", unchanged, failing(E::CannotStat{"/data/A", EACCES}), M::undecided},
        MatchCase{"NoPersistentIds", unchanged, failing(E::PersistentIDsUnavailable{"/data/A"}), M::undecided},
        MatchCase{"Changed", unchanged, failing(E::Changed{"/data/A"}), M::stale},
        MatchCase{"Aliased", unchanged, failing(E::Aliased{"/data/A/x", "/data/A/y"}), M::stale},
        MatchCase{"MultipleLinks", unchanged, failing(E::MultipleLinks{"/data/A/x", 2}), M::stale},
        MatchCase{"InvalidPath", unchanged, failing(E::InvalidPath{"../x"}), M::stale},
        MatchCase{"OtherFailure", unchanged, [] { throw std::runtime_error("io"); }, M::undecided}),
    [](const auto& info) { return info.param.name; });

struct VerificationDefaultsLedger : ::testing::Test {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    DiskAnswer disk;
    UserDefaultsVerificationLedgerHooks hooks;
    UserDefaultsVerificationLedger ledger() {
        return UserDefaultsVerificationLedger(defaults, UserDefaultsVerificationLedger::applicationPrefix, hooks,
                                              disk.check());
    }
    // A stored key is this prefix followed directly by the root path; compareAndSwap and the hook
    // deal in the path part alone.
    const std::string key = std::string(UserDefaultsVerificationLedger::applicationPrefix);
};

// A record for /private/var/... is filed under the /var spelling, and the value seeded under the
// other spelling is cleared, which leaves one entry for the root. The record's own rootPath keeps
// the spelling it was given.
TEST_F(VerificationDefaultsLedger, RecordsUnderTheCanonicalRootAndFindsEitherSpelling) {
    defaults->setData(key + "/private/var/folders/x/A", bytesOf("old"));
    auto store = ledger();
    store.record(verifiedRecord("/private/var/folders/x/A"));
    EXPECT_EQ(defaults->keys(), std::vector<std::string>{key + "/var/folders/x/A"});
    EXPECT_EQ(store.storedRecord("/private/var/folders/x/A"), verifiedRecord("/private/var/folders/x/A"));
    EXPECT_EQ(store.verification(lookupFor("/var/folders/x/A")), verifiedRecord("/private/var/folders/x/A"));
    EXPECT_EQ(disk.calls, 1);

    defaults->setData(key + "/private/var/folders/x/A", bytesOf("other"));
    store.removeRecord("/var/folders/x/A");
    EXPECT_TRUE(defaults->keys().empty());
}

TEST_F(VerificationDefaultsLedger, TheStoredDocumentIsCompactAndSorted) {
    ledger().record(ArtifactVerificationRecord::make("/Volumes/Models/M", V::unverified, ledgerAt(1'740'816'930),
                                                     "Not verified.", std::nullopt));
    // Keys are in alphabetical order without spaces, and absent evidence is left out rather than
    // written as null. Swaps compare exact bytes, so a stable text form matters.
    EXPECT_EQ(textOf(*defaults->data(key + "/Volumes/Models/M")),
              R"({"checkedAt":"2025-03-01T08:15:30Z","detail":"Not verified.","rootPath":"/Volumes/Models/M",)"
              R"("schemaVersion":2,"state":"unverified"})");
}

TEST_F(VerificationDefaultsLedger, AnOutdatedRecordBecomesAReverificationMarkerWhereItWasFound) {
    // This JSON has no schemaVersion, which is read as version 1 and so counts as outdated even
    // though its state is fullyVerified.
    defaults->setData(key + "/private/var/M",
                      bytesOf(R"({"checkedAt":"2025-03-01T08:15:30Z","detail":"ok","rootPath":"/private/var/M",)"
                              R"("state":"fullyVerified"})"));
    auto store = ledger();
    EXPECT_FALSE(store.storedRecord("/var/M"));
    const auto marker = store.verification(lookupFor("/var/M"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, V::unverified);
    EXPECT_EQ(marker->detail, "Previous verification predates the current evidence authority; verify again.");
    // The marker keeps the old check time and root path and replaces state and detail. It is
    // written under the /private/var key where the old value lay, not moved to the /var key.
    EXPECT_EQ(marker->checkedAt, ledgerAt(1'740'816'930));
    EXPECT_EQ(textOf(*defaults->data(key + "/private/var/M")),
              R"({"checkedAt":"2025-03-01T08:15:30Z","detail":"Previous verification predates the current evidence )"
              R"(authority; verify again.","rootPath":"/private/var/M","schemaVersion":2,"state":"unverified"})");
    // The marker has the current schema version, yet storedRecord still returns nothing because
    // its state is unverified. verification does return it, after resolving the '..' parts to
    // /var/M, and without a disk check.
    EXPECT_FALSE(store.storedRecord("/var/M"));
    EXPECT_EQ(store.verification(lookupFor("/somewhere/else/../../var/M")), marker);
    EXPECT_EQ(disk.calls, 0);
}

TEST_F(VerificationDefaultsLedger, OldEvidenceIsOutdatedToo) {
    auto record = verifiedRecord("/data/A");
    // Only the evidence version is lowered; the record's own version stays current. Old evidence
    // alone is enough to turn the answer into an unverified marker.
    record.evidence->schemaVersion = 2;
    auto store = ledger();
    store.record(record);
    EXPECT_EQ(store.verification(lookupFor("/data/A"))->state, V::unverified);
}

TEST_F(VerificationDefaultsLedger, StaleRecordsGoUndecidedAndInapplicableOnesStay) {
    auto store = ledger();
    store.record(verifiedRecord("/data/A"));
    auto otherModel = lookupFor("/data/A");
    otherModel.model = ModelID{"other"};
    // A lookup for another model says nothing against the record, so it gets no answer and the
    // record stays for the lookups below.
    EXPECT_FALSE(store.verification(otherModel));
    // Failing to open the root does not disprove the record: the answer is withheld, but the
    // record remains for a later try.
    disk.answer = failing(E::CannotOpen{"/data/A", ENOENT});
    EXPECT_FALSE(store.verification(lookupFor("/data/A")));
    EXPECT_TRUE(store.storedRecord("/data/A"));
    // Changed does disprove it, so the same lookup now deletes the record as a side effect.
    disk.answer = failing(E::Changed{"/data/A"});
    EXPECT_FALSE(store.verification(lookupFor("/data/A")));
    EXPECT_FALSE(store.storedRecord("/data/A"));
    EXPECT_TRUE(defaults->keys().empty());

    store.record(verifiedRecord("/data/A"));
    auto moved = lookupFor("/data/A");
    moved.currentTreeIdentity = std::string(64, 'f');
    EXPECT_FALSE(store.verification(moved));
    EXPECT_TRUE(defaults->keys().empty());
}

TEST_F(VerificationDefaultsLedger, DamagedValuesAnswerNothingAndStay) {
    // The JSON parses, but "verified" is not a state the ledger reads. Unlike an outdated record,
    // which is rewritten as a marker, this value keeps its exact bytes.
    const auto foreign = bytesOf(R"({"checkedAt":"2025-03-01T08:15:30Z","detail":"d","rootPath":"/data/A",)"
                                 R"("schemaVersion":2,"state":"verified"})");
    defaults->setData(key + "/data/A", foreign);
    auto store = ledger();
    EXPECT_FALSE(store.verification(lookupFor("/data/A")));
    EXPECT_FALSE(store.storedRecord("/data/A"));
    EXPECT_EQ(defaults->data(key + "/data/A"), foreign);
}

TEST_F(VerificationDefaultsLedger, AWriterBetweenTheReadAndTheSwapWins) {
    auto store = ledger();
    store.record(verifiedRecord("/data/A"));
    const auto fresh =
        ArtifactVerificationRecord::make("/data/A", V::spotChecked, ledgerAt(1'750'000'000), "newer", fullEvidence());
    // The hook runs after racing has read the old bytes and before it swaps. The disk says
    // Changed, so racing tries to delete the old record, but fresh is stored by then, the bytes
    // differ and the deletion fails. Without that comparison the newer result would be lost.
    hooks.beforeCompareAndSwap = [&](const std::string& suffix) {
        EXPECT_EQ(suffix, "/data/A");
        ledger().record(fresh);  // the other writer; the lock is recursive and not yet held
    };
    auto racing = ledger();
    disk.answer = failing(E::Changed{"/data/A"});
    EXPECT_FALSE(racing.verification(lookupFor("/data/A")));
    // The hook captures locals of this test by reference, and the fixture outlives them.
    hooks.beforeCompareAndSwap = nullptr;
    EXPECT_EQ(textOf(*defaults->data(key + "/data/A")), verificationRecordText(fresh));
}

TEST_F(VerificationDefaultsLedger, CompareAndSwapOnExactBytes) {
    auto store = ledger();
    // An empty expected value means nothing is stored, and an empty replacement deletes. So the
    // first call creates "a", the second fails because the key exists, the third fails because "b"
    // is not what is stored, and the last swap removes the key.
    EXPECT_TRUE(store.compareAndSwap("/x", std::nullopt, bytesOf("a")));
    EXPECT_FALSE(store.compareAndSwap("/x", std::nullopt, bytesOf("b")));
    EXPECT_FALSE(store.compareAndSwap("/x", bytesOf("b"), std::nullopt));
    EXPECT_TRUE(store.isStillStored("/x", bytesOf("a")));
    EXPECT_TRUE(store.compareAndSwap("/x", bytesOf("a"), std::nullopt));
    EXPECT_TRUE(store.isStillStored("/x", std::nullopt));
}

TEST(InMemoryVerificationLedger, FollowsTheSameRules) {
    DiskAnswer disk;
    InMemoryVerificationLedger ledger(disk.check());
    ledger.record(verifiedRecord("/private/var/A"));
    EXPECT_EQ(ledger.storedRecord("/var/A"), verifiedRecord("/private/var/A"));
    EXPECT_EQ(ledger.verification(lookupFor("/var/A")), verifiedRecord("/private/var/A"));
    disk.answer = failing(E::Changed{"/var/A"});
    EXPECT_FALSE(ledger.verification(lookupFor("/var/A")));
    EXPECT_FALSE(ledger.storedRecord("/var/A"));

    auto old = verifiedRecord("/data/B");
    // The disk still answers Changed, which would make a current record stale. Getting the marker
    // back shows that an old version is handled before the disk is asked.
    old.schemaVersion = 1;
    ledger.record(old);
    EXPECT_EQ(ledger.verification(lookupFor("/data/B")), reverificationMarker(old));
    EXPECT_FALSE(ledger.storedRecord("/data/B"));
    ledger.removeRecord("/data/B");
    EXPECT_FALSE(ledger.verification(lookupFor("/data/B")));
}

// The verifier sees every stored record as a carry-forward candidate, whatever its state or age,
// while lookups keep the ledger's own acceptance rules.
TEST(VerifierLedgerAdapter, CandidatesAreUnfilteredLookupsFollowTheLedger) {
    DiskAnswer disk;
    auto ledger = std::make_shared<InMemoryVerificationLedger>(disk.check());
    VerifierLedgerAdapter adapter(ledger);
    const auto unverified = ArtifactVerificationRecord::make("/data/A", V::unverified, ledgerAt(1'740'816'930),
                                                             "Not verified.", std::nullopt);
    // The adapter's record is overloaded: given a record it stores it, given a lookup it returns
    // the ledger's answer.
    adapter.record(unverified);
    EXPECT_FALSE(ledger->storedRecord("/data/A"));
    EXPECT_EQ(adapter.carryForwardCandidate("/data/./A"), unverified);

    auto old = verifiedRecord("/data/B");
    old.evidence->schemaVersion = 2;
    adapter.record(old);
    // The candidate is read first because a lookup may replace an outdated record with its marker.
    EXPECT_EQ(adapter.carryForwardCandidate("/data/B"), old);
    EXPECT_EQ(adapter.record(lookupFor("/data/B")), reverificationMarker(old));

    adapter.record(verifiedRecord("/private/var/C"));
    EXPECT_EQ(adapter.record(lookupFor("/var/C")), verifiedRecord("/private/var/C"));
    adapter.forget("/var/C");
    EXPECT_FALSE(adapter.carryForwardCandidate("/private/var/C"));
    EXPECT_FALSE(adapter.carryForwardCandidate("/data/none"));
}

TEST_F(VerificationDefaultsLedger, CarryForwardCandidatesAreReadAsStoredWithoutWriting) {
    defaults->setData(key + "/private/var/M",
                      bytesOf(R"({"checkedAt":"2025-03-01T08:15:30Z","detail":"ok","rootPath":"/private/var/M",)"
                              R"("state":"fullyVerified"})"));
    auto store = ledger();
    // The old document comes back as version 1 with its fullyVerified state, where verification
    // would give a marker. The key and text are then checked to show that reading wrote nothing.
    const auto candidate = store.carryForwardCandidate("/var/M");
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->schemaVersion, 1);
    EXPECT_EQ(candidate->state, V::fullyVerified);
    EXPECT_EQ(defaults->keys(), std::vector<std::string>{key + "/private/var/M"});
    EXPECT_EQ(textOf(*defaults->data(key + "/private/var/M")).find("unverified"), std::string::npos);
    defaults->setData(key + "/data/D", bytesOf("damaged"));
    EXPECT_FALSE(store.carryForwardCandidate("/data/D"));
}

}  // namespace
}  // namespace corvane
