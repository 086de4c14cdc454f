// A real artifact folder under a temporary registered location, with fully verified evidence
// read from the disk, and filesystem probes whose volume answers the tests choose.
#pragma once

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "hub/digests/FileDigestComputer.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/evidence/PlanIdentity.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"
#include "verification/ledger/ArtifactVerifierLedger.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"

namespace corvane::testing_support {

// The probes, the verifier hooks and the recorded evidence all take this one value, so they agree
// on which volume the folder is on. A test that wants a volume mismatch sets its own value in
// `TestProbes::uuid`.
inline const std::string testVolumeUUID = "0f1e2d3c-4b5a-4968-8776-655443322110";

// Persistent identifiers supported and a fixed volume UUID, whatever the test machine's volume.
struct TestProbes : ArtifactFilesystemProbes {
    // Both answers are read on each call, so a test can change them between two checks. An empty
    // optional is passed on as it stands, and the path and descriptor are ignored.
    std::optional<bool> persistentIDs = true;
    std::optional<std::string> uuid = testVolumeUUID;
    // Runs from `afterFileChecks`, which lets a test alter the folder at that moment of a check.
    // Left empty, it does nothing.
    std::function<void()> between;
    std::optional<bool> descriptorSupportsPersistentIDs(int, const std::string&) const override {
        return persistentIDs;
    }
    std::optional<std::string> descriptorPersistentVolumeIdentity(int, const std::string&) const override {
        return uuid;
    }
    void afterFileChecks() const override {
        if (between) between();
    }
};

// A verifier ledger kept in memory, keyed by the path as given; a lookup finds a record with
// evidence of the lookup's tree.
class MemoryLedger final : public ArtifactVerifierLedger {
public:
    // A second record for the same path replaces the first, but `writes` counts both, so it tells
    // how often the ledger was written and not how many records it holds.
    void record(const ArtifactVerificationRecord& record) override {
        std::lock_guard guard(lock);
        records[record.rootPath] = record;
        ++writes;
    }
    // Stricter than `carryForwardCandidate`: a record without evidence, or with evidence of
    // another tree, is not found here, while the candidate lookup returns whatever is stored under
    // the path.
    std::optional<ArtifactVerificationRecord> record(const ArtifactVerificationLookup& lookup) override {
        std::lock_guard guard(lock);
        const auto found = records.find(lookup.rootPath);
        if (found == records.end() || !found->second.evidence) return std::nullopt;
        if (found->second.evidence->treeIdentity != lookup.currentTreeIdentity) return std::nullopt;
        return found->second;
    }
    std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string& rootPath) override {
        std::lock_guard guard(lock);
        const auto found = records.find(rootPath);
        if (found == records.end()) return std::nullopt;
        return found->second;
    }
    void forget(const std::string& rootPath) override {
        std::lock_guard guard(lock);
        records.erase(rootPath);
    }
    // The methods hold this lock while they touch `records` and `writes`. Reading those fields
    // directly does not take it, so do that only when no verifier is still using the ledger.
    std::mutex lock;
    std::map<std::string, ArtifactVerificationRecord> records;
    int writes = 0;
};

// Verifier hooks of a volume with persistent identifiers and the test volume's UUID, whose closing
// evidence check uses `probes`.
inline ArtifactVerifierHooks testVolumeHooks(const ArtifactFilesystemProbes& probes) {
    ArtifactVerifierHooks h = ArtifactVerifierHooks::defaults();
    h.volumeSupportsPersistentIDs = [](const std::string&) { return std::optional<bool>(true); };
    h.descriptorSupportsPersistentIDs = [](int, const std::string&) { return std::optional<bool>(true); };
    h.descriptorPersistentVolumeIdentity = [](int, const std::string&) {
        return std::optional(ArtifactPersistentVolumeIdentity{testVolumeUUID});
    };
    h.evidenceProbes = &probes;
    return h;
}

inline void writeFile(const std::string& path, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a caller can take its size or identity.
    std::ofstream(path, std::ios::binary) << content;
}

// <location>/models/K3 holding "index.json" and "layers/0.bin", "layers/1.bin".
class ArtifactFolder {
public:
    // The declaration order matters: `models` is built from `location` and `folder` from `models`,
    // and members are initialized in the order they are declared.
    TemporaryFolder location{"corvane-artifact-"};
    std::string models = location.path() + "/models";
    std::string folder = models + "/K3";
    std::vector<std::pair<std::string, std::string>> contents{{"index.json", R"({"source_repo":"moonshotai/Kimi-K3"})"},
                                                              {"layers/0.bin", std::string(300, 'w')},
                                                              {"layers/1.bin", std::string(200, 'v')}};

    ArtifactFolder() {
        ::mkdir(models.c_str(), 0755);
        ::mkdir(folder.c_str(), 0755);
        ::mkdir((folder + "/layers").c_str(), 0755);
        // The output stream creates no folders, so "layers" must already exist when the files are
        // written.
        for (const auto& [path, content] : contents) writeFile(folder + "/" + path, content);
    }

    std::string path(const std::string& repositoryPath) const { return folder + "/" + repositoryPath; }

    // Fully verified evidence of the folder as it is now.
    ArtifactVerificationEvidence evidence() const {
        ArtifactVerificationEvidence e;
        e.model = ModelID::kimiK3;
        e.repository = {"selvarek/Kimi-K3-corvane", std::string(40, '0')};
        // Each file is opened relative to this descriptor, so its identity is that of the object
        // reached right now. With something mounted over "layers", the mounted copies are what
        // gets recorded.
        const OwnedDescriptor root = openDirectoryNoFollow(folder);
        e.root = filesystemIdentity(root.get(), folder, true);
        std::vector<RepoFile> tree;
        for (const auto& [path, content] : contents) {
            const OwnedDescriptor fd = openAnchoredRegularFile(path, root.get());
            const bool payload = RepoFile::isPayloadPath(path);
            // The digest comes from the bytes in `contents`, not from the disk. A file rewritten
            // on disk alone would get its new identity paired with its old size and digest.
            const auto digest = FileDigest::sha256(sha256Hex(std::string_view(content)));
            e.files.push_back({path, content.size(), digest, payload, filesystemIdentity(fd.get(), path, false)});
            tree.push_back({path, content.size(), digest, payload});
            (payload ? e.treePayloadFileCount : e.treeMetadataFileCount) += 1;
            (payload ? e.treePayloadBytes : e.treeMetadataBytes) += content.size();
        }
        // The three files count 36, 300 and 200 bytes, so `treeBytes` is 536. The selection is the
        // whole tree, hence the shared byte total and plan identity.
        e.treeFileCount = static_cast<std::int64_t>(tree.size());
        e.treeBytes = e.selectedBytes = e.treePayloadBytes + e.treeMetadataBytes;
        e.treeIdentity = e.selectedPlanIdentity = planIdentity(tree);
        e.completenessAuthorityIdentity = std::string(64, 'c');
        e.persistentVolume = ArtifactPersistentVolumeIdentity{testVolumeUUID};
        return e;
    }
};

}  // namespace corvane::testing_support
