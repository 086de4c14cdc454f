/*
 * Drives a single file from partial bytes on disk to a verified, renamed artifact. transferFile()
 * builds a Transfer on the stack, and run() loops: open and lock the part file, take its length as
 * the resume offset, fetch one range, look at the file again, record the new length. Once the
 * length reaches the planned size, complete() syncs, hashes, renames and persists. Both share the
 * job view, the resolved paths and a running digest that grows with the ranges, so complete()
 * depends on run() having filled them. Cancel and pause flags are polled between steps, and most
 * failures leave through failFile().
 */
#include "downloads/transfer/FileTransfer.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "downloads/transfer/RangeFetch.hpp"
#include "downloads/transfer/RunningDigest.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"

namespace corvane {

namespace {

// Appended to the file's own path, so the part file sits in the same folder as the final name and
// promotion needs a single parent folder. Changing it would leave existing part files unfound, and
// their downloads would start again from zero.
const char* const kPartSuffix = ".corvane-part";

// An open descriptor closed on every exit.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Closes what this object holds, then takes over the other's descriptor and leaves -1 there,
    // so one object closes it. Declaring this operator also suppresses the implicit move
    // constructor; objects are default-constructed first and assigned later.
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() {
        // Zero is a valid descriptor, so only negative values count as empty. Resetting to -1
        // makes a second reset(), or the destructor after it, do nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

DownloadError notWritable(const std::string& path, std::string reason) {
    return DownloadError(DownloadError::DestinationNotWritable{path, std::move(reason)});
}

// Decides whether a DownloadError uses up an attempt or ends the file at once. A 503 or 429 is
// tried again; a 404, a full set of permissions problems reported as DestinationNotWritable, or
// another case returns false.
bool retryable(const DownloadError& error) {
    if (std::holds_alternative<DownloadError::Interrupted>(error.errorCase())) return true;
    if (const auto* transport = std::get_if<DownloadError::Transport>(&error.errorCase())) {
        return transport->status == 408 || transport->status == 429 ||
               (transport->status >= 500 && transport->status <= 599);
    }
    return false;
}

// Holds references to the arguments of transferFile(), so it must not outlive that call. The view
// and paths start empty: run() fills the view first, since the root and control flags come from
// it, and then calls resolve().
struct Transfer {
    DownloadManager& manager;
    const DownloadJobID& job;
    const RepoFile& file;
    const CancellationToken& task;
    const FileTransferSeams& seams;
    DownloadJobView view;
    ArtifactPaths paths;
    // This initializer and the digest's read the file reference, which works because members are
    // initialized in declaration order. Keep both below it.
    std::string partName = file.path + kPartSuffix;
    RunningDigest digest{file.digest.algorithm(), file.sizeBytes};

    // Pausing is left out because it ends differently: a stop returns Cancelled, a pause returns
    // nothing and keeps a resume point. Callers test this first, so a job both cancelled and
    // paused ends as cancelled.
    bool stopped() const {
        return view.control->cancelled() || view.control->persistenceAborted() || task.isCancelled();
    }

    // A failure that is not a DownloadError names the part file.
    DownloadError wrapped(std::exception_ptr error) const {
        try {
            std::rethrow_exception(error);
        } catch (const DownloadError& download) {
            return download;
        } catch (const std::exception& other) {
            // The paths are empty until the first resolve() succeeds, so an earlier failure names
            // the planned file path instead.
            return notWritable(paths.part.empty() ? file.path : paths.part, other.what());
        }
    }

    // The reason replaces only the text stored in the file state; the event and the returned value
    // carry the full error. With "wrong size", the state shows those words while the event still
    // holds both sizes. An attempt count of 0 means the file failed without a failed request
    // counted against it.
    DownloadError failFile(const DownloadError& error, std::int64_t attempts, std::string reason = {}) {
        manager.setFileState(
            FileState{FileState::Failed{reason.empty() ? std::string(error.what()) : reason, attempts}}, file.path,
            job);
        manager.publish(DownloadEvent{DownloadEvent::FileFailed{file.path, error}}, job);
        return error;
    }

    // Repeated before steps that use the paths instead of trusting an earlier answer. The part
    // file itself is opened through partName under the anchored root; these paths serve messages,
    // identity reads and the digest.
    void resolve() { paths = manager.resolveArtifactPaths(file.path, job); }

    // Opens (creating when absent) the part file and holds an exclusive lock on it for as long as
    // it stays open, so that a second writer of the same folder is refused instead of interleaving.
    OpenedArtifactLeaf openPart() {
        // The caller owns the returned raw descriptor and must close it; on a failed lock it is
        // closed here, since nobody else holds it yet.
        OpenedArtifactLeaf opened;
        withAnchoredParent(partName, view.artifactRoot, view.artifactRootIdentity, true,
                           [&](const AnchoredParent& parent) { opened = openPartFile(parent); });
        if (::flock(opened.descriptor, LOCK_EX | LOCK_NB) != 0) {
            // Saved before close(), which may overwrite errno.
            const int error = errno;
            ::close(opened.descriptor);
            if (error == EWOULDBLOCK)
                throw notWritable(paths.part, "the part file is being written by another process");
            throw notWritable(paths.part, errorText(error));
        }
        return opened;
    }

    // The part file opened read-only by name and left open; absent when it or a folder is gone.
    std::optional<OpenedArtifactLeaf> lookAtPartOpen() {
        std::optional<OpenedArtifactLeaf> opened;
        try {
            withAnchoredParent(partName, view.artifactRoot, view.artifactRootIdentity, false,
                               [&](const AnchoredParent& parent) { opened = openArtifactLeaf(parent, true); });
        } catch (const AnchoredPathError&) {
            return std::nullopt;
        }
        return opened;
    }

    // The part file opened by name and closed again; absent when it or a folder is gone.
    std::optional<OpenedArtifactLeaf> lookAtPart() {
        // This takes no lock, so it works while run() holds one, and closing it does not release
        // that lock because flock belongs to the open file description. The returned descriptor
        // number is already closed; only the identity and size are usable.
        auto opened = lookAtPartOpen();
        if (opened) ::close(opened->descriptor);
        return opened;
    }

    // Path errors from the anchored lookup are ignored, so an absent folder does not fail the
    // caller. Other exceptions pass through.
    void removePart(const std::optional<ArtifactLeafIdentity>& expected) {
        try {
            withAnchoredParent(partName, view.artifactRoot, view.artifactRootIdentity, false,
                               [&](const AnchoredParent& parent) { removeArtifactLeaf(parent, true, expected); });
        } catch (const AnchoredPathError&) {}
    }

    void stepDone(std::string_view step) const {
        // Calling an empty std::function would throw std::bad_function_call, so an unset hook is
        // skipped.
        if (seams.persistenceStep) seams.persistenceStep(step, file.path);
    }

    std::optional<DownloadError> run();
    std::optional<DownloadError> complete(std::int64_t attempt);
};

std::optional<DownloadError> Transfer::run() {
    auto found = manager.jobView(job);
    if (!found) return DownloadError(DownloadError::UnknownJob{job});
    view = std::move(*found);
    if (stopped()) return DownloadError(DownloadError::Cancelled{});
    if (view.control->paused()) return std::nullopt;
    const DownloadOptions& options = view.state.options;
    const HuggingFaceRepoRef repo = view.state.plan.repo;

    std::uint64_t start = 0;
    try {
        resolve();
        // Opened here only to measure it, and closed before the loop opens it again: a second open
        // in the same process would be refused by the lock of the first.
        auto opened = openPart();
        const std::uint64_t length = opened.sizeBytes;
        ::close(opened.descriptor);
        // A part longer than the plan cannot be a prefix of the file. For a 100-byte file with a
        // 120-byte part, the mismatch is published, the part removed, 120 bytes counted as wasted,
        // and the transfer goes on from offset 0 without marking the file failed.
        if (length > file.sizeBytes) {
            manager.publish(
                DownloadEvent{DownloadEvent::FileFailed{
                    file.path, DownloadError(DownloadError::SizeMismatchCase{{file.path, file.sizeBytes, length}})}},
                job);
            resolve();
            removePart(std::nullopt);
            view.counters->addWasted(length);
        } else {
            start = length;
        }
    } catch (...) {
        return failFile(wrapped(std::current_exception()), 0);
    }
    manager.publish(DownloadEvent{DownloadEvent::FileStarted{file.path, file.sizeBytes, start}}, job);
    std::optional<DownloadError> lastError;
    try {
        resolve();
    } catch (...) {
        return failFile(wrapped(std::current_exception()), 0);
    }

    // Counts attempts in a row that failed or added nothing; a range that grows the file sets it
    // back to 0.
    std::int64_t attempt = 0;
    // Each round reopens the part file and takes the offset from its length on disk, so bytes kept
    // from a request that broke off are not fetched again.
    for (;;) {
        Descriptor part;
        ArtifactLeafIdentity before;
        try {
            auto opened = openPart();
            part = Descriptor(opened.descriptor);
            before = opened.identity;
            start = opened.sizeBytes;
            digest.checkUnchanged(filesystemIdentity(part.get(), paths.part, false));
        } catch (...) {
            return failFile(wrapped(std::current_exception()), attempt);
        }
        // Also covers an empty file, where 0 >= 0 skips the network, and a part already complete
        // from an earlier run. Leaving the loop closes the descriptor and drops the lock.
        if (start >= file.sizeBytes) break;
        if (stopped()) return DownloadError(DownloadError::Cancelled{});
        if (view.control->paused()) {
            manager.setFileState(FileState{FileState::Partial{start}}, file.path, job);
            return std::nullopt;
        }
        const std::int64_t n = attempt + 1;
        // With a maximum of 3, failures set attempt to 1, 2 and 3, and the next round has n = 4
        // and gives up with the last error. The fallback text serves when no error was recorded,
        // as when requests ended normally but added no bytes.
        if (n > options.retry.maximumAttempts) {
            auto error = lastError.value_or(DownloadError(DownloadError::Interrupted{
                file.path, start, "gave up after " + std::to_string(options.retry.maximumAttempts) + " attempts"}));
            return failFile(error, attempt);
        }
        if (n >= 2) {
            const double delay = options.retry.retryDelay(n);
            if (delay > 0) {
                // The cap, about 292 years in seconds, keeps the product within a signed 64-bit
                // count of nanoseconds; converting a larger double would be undefined behaviour.
                const auto nanoseconds =
                    std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(delay, 9223372036.854775) * 1e9));
                if (seams.sleep) {
                    seams.sleep(nanoseconds, *view.control, task);
                } else {
                    view.control->sleep(nanoseconds, task);
                }
            }
        }
        // Checked again because the wait may have ended early on a cancel or pause.
        if (stopped()) return DownloadError(DownloadError::Cancelled{});
        if (view.control->paused()) {
            manager.setFileState(FileState{FileState::Partial{start}}, file.path, job);
            return std::nullopt;
        }
        // The break above guarantees start is below the size, so the unsigned subtraction cannot
        // wrap. The range end is inclusive: size 10 with chunks of 4 gives 0-3, 4-7 and then
        // min(2, 4) = 2 bytes, 8-9.
        const std::uint64_t length = std::min(file.sizeBytes - start, options.chunkBytes);
        try {
            // The request's error is held back until the part file has been inspected, because a
            // removed or replaced file must end the transfer even when the request itself failed
            // in a retryable way.
            std::exception_ptr requestError;
            try {
                resolve();
                const auto& services = manager.services();
                fetchRange({*services.transport, services.endpoint, services.token},
                           {file.path, file.sizeBytes, {start, start + length - 1}, repo, part.get()}, *view.counters,
                           *view.control, task);
            } catch (...) {
                requestError = std::current_exception();
            }
            resolve();
            const auto after = lookAtPart();
            if (!after) throw notWritable(paths.part, "the transport removed its part file");
            if (after->identity != before) {
                throw notWritable(paths.part, "the transport part file was replaced while the request ran");
            }
            if (requestError) {
                try {
                    std::rethrow_exception(requestError);
                } catch (const HTTPTransportError& error) {
                    if (std::holds_alternative<HTTPTransportError::DiscardFailed>(error.errorCase())) {
                        // A throw inside a handler is not caught by the catch (...) beside it, so
                        // this reaches the outer DownloadError handler, where it is not retryable
                        // and ends the file.
                        removePart(before);
                        throw notWritable(paths.part, error.what());
                    }
                } catch (...) {}
            }
            // Tested before the request error is rethrown, so a request broken off by a cancel or
            // pause is not counted as a failed attempt.
            if (stopped()) return DownloadError(DownloadError::Cancelled{});
            if (view.control->paused()) {
                // The request stopped for the pause; what it admitted stays as the resume point.
                manager.setFileState(FileState{FileState::Partial{after->sizeBytes}}, file.path, job);
                return std::nullopt;
            }
            if (requestError) std::rethrow_exception(requestError);
            // The range is read back while it is in the page cache; a failure here only leaves the
            // digest to the pass over the completed file.
            try {
                digest.advance(part.get(), paths.part, [this] { return stopped(); });
            } catch (const std::exception&) {}
            stepDone("rangeWritten");
            // A request that returned normally without adding bytes counts as a failed attempt;
            // otherwise a server sending nothing would keep the loop running forever.
            attempt = start < after->sizeBytes ? 0 : n;
            manager.setFileState(FileState{FileState::Partial{after->sizeBytes}}, file.path, job);
            manager.sampleRate(job);
            manager.publish(DownloadEvent{DownloadEvent::Progress{manager.progress(job)}}, job);
            part.reset();
            try {
                resolve();
            } catch (...) {
                return failFile(wrapped(std::current_exception()), attempt);
            }
            continue;
        } catch (const DownloadError& thrown) {
            // The request cannot know which attempt it was; the transport error says it here.
            DownloadError error = thrown;
            if (const auto* transport = std::get_if<DownloadError::Transport>(&thrown.errorCase())) {
                error = DownloadError(DownloadError::Transport{transport->status, transport->path, n});
            }
            lastError = error;
            if (!retryable(error)) return failFile(error, n);
        } catch (const std::exception& error) {
            // Errors of other types become Interrupted and are retried without asking retryable(),
            // until the attempts run out.
            lastError = DownloadError(DownloadError::Interrupted{file.path, start, error.what()});
        }
        part.reset();
        try {
            resolve();
        } catch (...) {
            return failFile(wrapped(std::current_exception()), n);
        }
        attempt = n;
    }
    return complete(attempt);
}

std::optional<DownloadError> Transfer::complete(std::int64_t attempt) {
    // Stays open to the end of the function, so the sync, the hash and the final identity all
    // concern one file object, even after its name changes.
    Descriptor completed;
    OpenedArtifactLeaf opened;
    try {
        resolve();
        auto found = lookAtPartOpen();
        if (!found) return failFile(notWritable(paths.part, "the completed part file disappeared"), attempt);
        opened = *found;
        completed = Descriptor(opened.descriptor);
    } catch (...) {
        return failFile(wrapped(std::current_exception()), attempt);
    }
    // The loop also ends on a part that is too long, such as 12 bytes for a planned 10, so
    // equality is checked here. The part stays on disk; the next run measures it and removes it if
    // it is oversized.
    if (opened.sizeBytes != file.sizeBytes) {
        return failFile(DownloadError(DownloadError::SizeMismatchCase{{file.path, file.sizeBytes, opened.sizeBytes}}),
                        attempt, "wrong size");
    }
    // Every file is hashed before it takes its final name, whatever the options say: a file that
    // reaches its name unchecked could pass as complete with wrong bytes.
    if (stopped()) return DownloadError(DownloadError::Cancelled{});
    std::string computed;
    try {
        // The bytes must reach the disk before the rename, or a crash could leave the final name
        // pointing at incomplete data. A signal can interrupt the call, hence the repeat on EINTR.
        while (::fdatasync(completed.get()) != 0) {
            if (errno != EINTR) throw notWritable(paths.part, errorText(errno));
        }
        stepDone("partSynced");
        auto cancelled = [this] { return stopped(); };
        // The digest kept up range by range counts only for the very file it was taken of, as it
        // was left; otherwise the completed file is read whole.
        if (auto running = digest.finish(filesystemIdentity(completed.get(), paths.part, false))) {
            computed = *running;
        } else {
            computed = file.digest.algorithm() == DigestAlgorithm::gitBlobSHA1
                           ? FileDigestComputer::gitBlobSHA1Hex(completed.get(), cancelled)
                           : FileDigestComputer::sha256Hex(completed.get(), cancelled);
        }
    } catch (const CancellationError&) {
        return DownloadError(DownloadError::Cancelled{});
    } catch (const std::exception& error) {
        // An error raised while the job was being stopped is reported as a cancel, not as a failed
        // file.
        if (stopped()) return DownloadError(DownloadError::Cancelled{});
        return failFile(DownloadError(DownloadError::Interrupted{file.path, file.sizeBytes, error.what()}), attempt);
    }
    if (!file.digest.matches(computed)) {
        try {
            resolve();
            // A full-length part with wrong bytes would otherwise skip the loop on the next run
            // and fail the same way again. Removing it makes that run start from zero, and the
            // whole size counts as wasted.
            removePart(std::nullopt);
        } catch (...) {
            return failFile(wrapped(std::current_exception()), attempt);
        }
        view.counters->addWasted(file.sizeBytes);
        manager.publish(DownloadEvent{DownloadEvent::Progress{manager.progress(job)}}, job);
        return failFile(DownloadError(DownloadError::DigestMismatchCase{
                            {file.path, file.digest.algorithm(), lowercasedASCII(file.digest.hex()), computed}}),
                        attempt, "digest mismatch");
    }
    if (stopped()) return DownloadError(DownloadError::Cancelled{});
    ArtifactFilesystemIdentity identity;
    try {
        resolve();
        withAnchoredParent(file.path, view.artifactRoot, view.artifactRootIdentity, true,
                           [&](const AnchoredParent& parent) {
                               // Passes the identity taken when the part was opened for hashing,
                               // tying the promotion to that file and not just to its name.
                               promotePartFile(parent, opened.identity);
                               stepDone("renamed");
                               // The rename is an entry in the folder, so the folder needs its own
                               // sync. Verified is recorded only after this succeeds.
                               while (::fsync(parent.descriptor) != 0) {
                                   if (errno != EINTR) throw notWritable(paths.final, errorText(errno));
                               }
                               stepDone("folderSynced");
                           });
        // The identity of the very object that was hashed, read after its rename.
        identity = filesystemIdentity(completed.get(), paths.final, false);
    } catch (...) {
        return failFile(wrapped(std::current_exception()), attempt);
    }
    manager.setFileState(FileState{FileState::Verified{file.sizeBytes, std::chrono::system_clock::now(), identity}},
                         file.path, job);
    manager.publish(DownloadEvent{DownloadEvent::FileVerified{file.path, file.digest, file.sizeBytes}}, job);
    manager.sampleRate(job);
    manager.publish(DownloadEvent{DownloadEvent::Progress{manager.progress(job)}}, job);
    // The file already has its final name and Verified state here; only the saving of the job is
    // skipped.
    if (view.control->persistenceAborted()) return DownloadError(DownloadError::Cancelled{});
    try {
        manager.persistJob(job);
    } catch (...) {
        auto error = manager.persistenceFailure(std::current_exception(), job);
        // stopped() reads this control, so other transfers holding the same one end as cancelled
        // instead of working on for a job that cannot be saved.
        view.control->abortPersistence();
        return error;
    }
    return std::nullopt;
}

}  // namespace

std::optional<DownloadError> transferFile(DownloadManager& manager, const DownloadJobID& job, const RepoFile& file,
                                          const CancellationToken& task, const FileTransferSeams& seams) {
    // Values are matched by position, so the member order of Transfer matters. The two empty
    // braces are the view and paths; partName and digest use their own initializers.
    Transfer transfer{manager, job, file, task, seams, {}, {}};
    return transfer.run();
}

}  // namespace corvane
