/*
 * Judges the selected files one at a time and sorts them into ok, missing, wrong size, wrong
 * digest or unreadable. The cheap tests come first: open, identity, size, volume and aliasing,
 * then a search for an earlier proof, and hashing only when none fits. A listed coded payload goes
 * through the decoder and any other file through a plain digest, and both paths hand back one
 * result that the loop compares with the published digest. A fault of a single file is noted and
 * the loop goes on, while a sign that the folder itself is not stable throws and drops the saved
 * proofs for that root.
 */
#include "verification/verifier/SelectedFileChecks.hpp"

#include <cerrno>
#include <chrono>

#include "hub/digests/FileDigestComputer.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/volumes/MountPlace.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"

namespace corvane {
namespace {

using Error = ArtifactVerificationError;

// The device number is left out because it can change when the same volume is mounted again, which
// would otherwise throw away every earlier proof. The status-change time is kept because it moves
// even when a program sets the modification time back.
bool sameIdentityButDevice(const ArtifactFilesystemIdentity& a, const ArtifactFilesystemIdentity& b) {
    return a.inode == b.inode && a.sizeBytes == b.sizeBytes && a.modificationSeconds == b.modificationSeconds &&
           a.modificationNanoseconds == b.modificationNanoseconds && a.statusChangeSeconds == b.statusChangeSeconds &&
           a.statusChangeNanoseconds == b.statusChangeNanoseconds;
}

// The algorithm has to agree as well as the text, and the text is compared as carried, without
// folding case.
bool sameDigestExactly(const FileDigest& a, const FileDigest& b) {
    return a.algorithm() == b.algorithm() && a.carriedText() == b.carriedText();
}

// Takes the published values from the selection and the identity from the current look at the
// file, so a record reused from an earlier pass leaves with today's device number.
ArtifactVerifiedFile freshRecord(const RepoFile& file, const ArtifactFilesystemIdentity& identity) {
    return {file.path, file.sizeBytes, file.digest, file.isPayload, identity};
}

// Runs one file's hashing between the digestStarted and digestFinished hooks (the latter on every
// exit), handing it the stop test that reports each chunk to digestCheckpoint.
template <class Work>
auto underDigestHooks(const RepoFile& file, const ArtifactVerifierHooks& hooks, const CancellationToken& cancellation,
                      Work&& work) {
    hooks.digestStarted(file.path);
    // The destructor reports the end on a normal return and on an exception alike. Destructors are
    // noexcept by default, so an exception escaping digestFinished here would terminate the
    // process.
    struct Finished {
        const ArtifactVerifierHooks& hooks;
        const std::string& path;
        ~Finished() { hooks.digestFinished(path); }
    } finished{hooks, file.path};
    // The checkpoint hook runs before the token is read, so a cancellation requested inside the
    // hook is seen by the same test.
    const CancellationTest shouldStop = [&] {
        hooks.digestCheckpoint(file.path);
        return cancellation.isCancelled();
    };
    return work(shouldStop);
}

// The digest of the open file in the published digest's algorithm.
FileDigest plainDigest(int descriptor, const RepoFile& file, const CancellationTest& shouldStop) {
    // Git hashes a blob with a header in front of its content, so this digest cannot be compared
    // with a plain SHA-1 of the file. Every other algorithm value takes the SHA-256 path below.
    if (file.digest.algorithm() == DigestAlgorithm::gitBlobSHA1) {
        return FileDigest::gitBlobSHA1(FileDigestComputer::gitBlobSHA1Hex(descriptor, shouldStop));
    }
    return FileDigest::sha256(FileDigestComputer::sha256Hex(descriptor, shouldStop));
}

// What a hashing step found: a digest to compare with the published one, or the reason a coded
// payload is unreadable.
struct HashedFile {
    // Empty means that no comparison is possible, and the text in `unreadable` then says why.
    std::optional<FileDigest> digest;
    std::string unreadable;
};

HashedFile hashed(int descriptor, const RepoFile& file, const SelectedFileCheckInputs& in) {
    const CodedPublicationTable::Entry* entry = nullptr;
    // Both the table and the decode resources must be present. With either one absent, even a
    // listed payload is judged by its plain digest.
    if (in.codedEntries && in.decodeResources) {
        if (const auto found = in.codedEntries->find(file.path); found != in.codedEntries->end()) {
            entry = &found->second;
        }
    }
    if (!entry) {
        return {underDigestHooks(
                    file, in.hooks, in.cancellation,
                    [&](const CancellationTest& shouldStop) { return plainDigest(descriptor, file, shouldStop); }),
                {}};
    }
    using Outcome = CodedPayloadOutcome;
    const Outcome outcome = underDigestHooks(file, in.hooks, in.cancellation, [&](const CancellationTest& shouldStop) {
        return CodedPublicationTable::matchPayload(descriptor, file, *entry, *in.decodeResources, shouldStop);
    });
    // A matching and a wrong transport digest are both returned as plain findings, because the
    // caller makes the comparison and files the result under ok or wrong digest.
    if (const auto* matched = std::get_if<Outcome::Matched>(&outcome.value)) return {matched->transport, {}};
    if (const auto* wrong = std::get_if<Outcome::WrongTransport>(&outcome.value)) return {wrong->found, {}};
    // Wrong decoded content is reported as unreadable and not as a digest mismatch, since the
    // digest that differs is the uncoded file's and not the one published for this file.
    if (const auto* decoded = std::get_if<Outcome::WrongDecoded>(&outcome.value)) {
        return {std::nullopt,
                "decodes to SHA-256 " + decoded->found + ", the uncoded file's digest is " + decoded->expected};
    }
    return {std::nullopt, "does not decode: " + std::get<Outcome::Undecodable>(outcome.value).reason};
}

}  // namespace

std::optional<ReuseCandidate> reusableVerifiedFile(const std::vector<ReuseCandidate>& candidates,
                                                   const RepoFile& selected,
                                                   const ArtifactFilesystemIdentity& identity) {
    // The first match wins, so the order of the candidates decides which source gets the credit.
    // One differing field is enough to reject a candidate.
    for (const ReuseCandidate& candidate : candidates) {
        const ArtifactVerifiedFile& recorded = candidate.file;
        if (recorded.expectedSizeBytes == selected.sizeBytes && sameDigestExactly(recorded.digest, selected.digest) &&
            recorded.isPayload == selected.isPayload && sameIdentityButDevice(recorded.filesystem, identity)) {
            return candidate;
        }
    }
    return std::nullopt;
}

SelectedFileCheckResults checkSelectedFiles(const SelectedFileCheckInputs& in) {
    SelectedFileCheckResults out;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> seenObjects;
    // Used for faults that cast doubt on the whole folder: earlier proofs for this root are
    // dropped before the error is thrown. Cancellation and byte overflow do not pass through here,
    // so they leave saved checkpoints in place.
    const auto failFilesystem = [&](Error error) -> Error {
        in.ledger.forget(in.checkpointValues.rootPath);
        if (in.checkpoints) in.checkpoints->discard(in.checkpointValues.rootPath, std::nullopt);
        return error;
    };
    // Adds what was found for a wrong size and the published size otherwise: a file published with
    // 100 bytes but holding 40 adds 40. Files that are missing or cannot be opened or identified
    // add nothing, so the sum may end below bytesToCheck.
    const auto count = [&](const std::string& path, std::uint64_t size) {
        const auto sum = checkedAdd(out.bytesChecked, size);
        if (!sum) throw Error(Error::ArithmeticOverflow{"bytes checked after '" + path + "'"});
        out.bytesChecked = *sum;
    };
    const auto total = static_cast<std::int64_t>(in.selection.size());
    for (std::int64_t i = 0; i < total; ++i) {
        const RepoFile& file = in.selection[static_cast<std::size_t>(i)];
        in.cancellation.checkCancellation();
        // Reported before the file is handled, so the first call carries index 0 and no bytes, and
        // no call here announces completion.
        if (in.progress) in.progress({i, total, out.bytesChecked, in.bytesToCheck, file.path});

        // The same descriptor serves the identity, the hashing and the second identity, so all
        // three concern one object even if the path is replaced meanwhile.
        OwnedDescriptor descriptor;
        try {
            descriptor = openAnchoredRegularFile(file.path, in.directory);
        } catch (const ArtifactFilesystemEvidenceError& error) {
            const auto* cannotOpen = std::get_if<ArtifactFilesystemEvidenceError::CannotOpen>(&error.errorCase());
            // Only ENOENT counts as missing. Any other failure to open, such as a permission
            // error, means that something is there but cannot be judged.
            if (cannotOpen && cannotOpen->errorNumber == ENOENT) {
                out.missing.push_back(file.path);
            } else {
                out.unreadable[file.path] = error.what();
            }
            continue;
        }
        ArtifactFilesystemIdentity identity;
        try {
            identity = filesystemIdentity(descriptor.get(), file.path, false);
        } catch (const std::exception& error) {
            out.unreadable[file.path] = error.what();
            continue;
        }
        // Tested ahead of the volume and alias checks, so a file of the wrong size is collected as
        // a mismatch and never enters seenObjects.
        if (identity.sizeBytes != file.sizeBytes) {
            out.wrongSize.push_back({file.path, file.sizeBytes, identity.sizeBytes});
            count(file.path, identity.sizeBytes);
            continue;
        }
        // A bind mount has the device of the folder it shows but a mount of its own.
        if (identity.device != in.device || !descriptorsOnSameMount(descriptor.get(), in.directory)) {
            throw failFilesystem(Error(Error::FilesystemChanged{
                file.path, "the file is mounted from a different volume than the artifact root"}));
        }
        // Two hard links share device and inode. If a.bin and b.bin are both inode 7, the second
        // emplace inserts nothing and `seen` still names a.bin for the message. A path selected
        // twice is refused in the same way.
        const auto [seen, inserted] = seenObjects.emplace(std::pair{identity.device, identity.inode}, file.path);
        if (!inserted) {
            throw failFilesystem(Error(Error::FilesystemUnavailable{
                file.path, "'" + file.path + "' aliases the same filesystem object as '" + seen->second + "'"}));
        }

        std::vector<ReuseCandidate> candidates;
        // Resumed records go in first, so a file known from both sources is not counted as carried
        // forward.
        if (const auto resumed = in.resumedFiles.find(file.path); resumed != in.resumedFiles.end()) {
            candidates.push_back({resumed->second, false});
        }
        if (in.carryForwardFiles) {
            if (const auto carried = in.carryForwardFiles->find(file.path); carried != in.carryForwardFiles->end()) {
                candidates.push_back({carried->second, true});
            }
        }
        // A reused file skips hashing and saves no checkpoint of its own. It is included in the
        // next one saved, because that takes the whole verifiedFiles list.
        if (const auto reused = reusableVerifiedFile(candidates, file, identity)) {
            out.ok.push_back(file.path);
            out.verifiedFiles.push_back(freshRecord(file, identity));
            if (reused->fromCarryForward) ++out.filesCarriedForward;
            count(file.path, file.sizeBytes);
            continue;
        }

        // Counts attempts, so files whose hashing fails below are included.
        ++out.filesHashed;
        HashedFile result;
        try {
            // The handlers run from specific to general: cancellation and verification errors end
            // the pass, while any other exception counts against this file alone.
            result = hashed(descriptor.get(), file, in);
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (const ArtifactVerificationError&) {
            throw;
        } catch (const std::exception& error) {
            out.unreadable[file.path] = error.what();
            count(file.path, file.sizeBytes);
            continue;
        }
        if (!result.digest) {
            out.unreadable[file.path] = result.unreadable;
            count(file.path, file.sizeBytes);
            continue;
        }
        const FileDigest& found = *result.digest;
        ArtifactFilesystemIdentity after;
        try {
            after = filesystemIdentity(descriptor.get(), file.path, false);
        } catch (const std::exception& error) {
            out.unreadable[file.path] = error.what();
            count(file.path, file.sizeBytes);
            continue;
        }
        // Checked before the digests are compared, because a digest taken over bytes that changed
        // midway proves neither a match nor a mismatch.
        if (!(after == identity)) {
            throw failFilesystem(Error(Error::FilesystemChanged{
                file.path, "device, inode, size, modification time or status-change time moved during hashing"}));
        }
        if (sameDigestExactly(found, file.digest)) {
            out.ok.push_back(file.path);
            out.verifiedFiles.push_back(freshRecord(file, identity));
            if (in.checkpoints) {
                // The shared values are copied and the full list of files proven so far is put in,
                // so each save stands alone and an interrupted pass can resume from the latest
                // one.
                ArtifactVerificationCheckpoint checkpoint = in.checkpointValues;
                checkpoint.updatedAt = std::chrono::system_clock::now();
                checkpoint.files = out.verifiedFiles;
                in.checkpoints->record(checkpoint);
            }
        } else {
            out.wrongDigest.push_back({file.path, file.digest.algorithm(), asciiLowercased(file.digest.carriedText()),
                                       asciiLowercased(found.carriedText())});
        }
        count(file.path, file.sizeBytes);
    }
    // Catches a cancellation that arrived during the last file, which no further loop turn would
    // notice.
    in.cancellation.checkCancellation();
    return out;
}

}  // namespace corvane
