// Scripted services for the destination picker's tests: a storage service whose volumes report
// the free space a test states (and count how often they are asked), scopes that count the ends
// of their access, an application answering catalog, plan, volume and start questions, and a
// controller whose start the test finishes.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths/PathNormaliser.hpp"
#include "storage-locations/manager/StorageError.hpp"
#include "ui/downloads/DestinationPickerServices.hpp"

namespace corvane {

// Starts are granted; every stop is counted per folder.
class DownloadPickerCountingCoding final : public SecurityScopedURLCoding {
public:
    // The bookmark is simply the bytes of the folder's path, so resolve gives back the same path
    // without any stored state.
    std::vector<std::uint8_t> bookmarkData(const std::string& url) override { return {url.begin(), url.end()}; }
    ResolvedBookmark resolve(const std::vector<std::uint8_t>& bookmark) override {
        return {std::string(bookmark.begin(), bookmark.end()), false};
    }
    bool startAccessing(const std::string& url) override {
        ++starts[url];
        return true;
    }
    void stopAccessing(const std::string& url) override { ++stops[url]; }

    std::map<std::string, int> starts;
    std::map<std::string, int> stops;
};

// Answers from the values a test sets. The gate guards the set of hung mounts and the count of
// blocked questions, which the asking thread and the test's thread may both touch.
class DownloadPickerStorage final : public StorageManaging {
public:
    std::shared_ptr<DownloadPickerCountingCoding> coding = std::make_shared<DownloadPickerCountingCoding>();
    // Free space by mount point; a path takes that of the longest mount point holding it.
    std::map<std::string, FreeSpace> spaces;
    // Thrown by openScopeForURL when set.
    std::optional<std::string> scopeFailure;
    // Counts freeSpace only, not spaceVerdict, and a question that hangs is counted once it has
    // been answered.
    mutable int freeSpaceQuestions = 0;

    // Questions about paths under `mount` block until answerHungVolumes().
    void hang(const std::string& mount) {
        std::lock_guard guard(gate_);
        hung_.insert(mount);
    }
    // Releases all hung mounts at once; each blocked question wakes, finds its mount gone from the
    // set and goes on to its answer.
    void answerHungVolumes() {
        std::lock_guard guard(gate_);
        hung_.clear();
        opened_.notify_all();
    }
    // The number of questions that have ever blocked; it does not fall when they are answered. A
    // test can wait for it to rise to know that a question is really hanging.
    int hungQuestions() const {
        std::lock_guard guard(gate_);
        return hungQuestions_;
    }

    std::vector<VolumeDescriptor> mountedVolumes() const override { return {}; }
    StorageInfo storageInfo(const std::string&) const override { return {}; }
    FreeSpace freeSpace(const std::string& url) const override {
        waitIfHung(url);
        ++freeSpaceQuestions;
        return spaceOf(url);
    }
    SpaceVerdict spaceVerdict(std::uint64_t requiredBytes, const std::string& url,
                              std::uint64_t headroomBytes) const override {
        waitIfHung(url);
        const FreeSpace space = spaceOf(url);
        // A read-only volume is refused before any sizes are compared, so the refusal names the
        // volume's state and not a lack of space.
        if (space.isReadOnly)
            return {SpaceVerdict::Refused{DownloadError(DownloadError::DestinationIsReadOnlyVolume{url})}};
        return SpaceVerdict::make(requiredBytes, headroomBytes, space, url);
    }
    std::shared_ptr<StorageScope> openScopeForURL(const std::string& url) override {
        if (scopeFailure) throw std::runtime_error(*scopeFailure);
        // Each call makes a new scope, and all of them share one coding, where their starts and
        // stops add up. The list below keeps a reference too, so a scope is not destroyed merely
        // because the picker lets go of it.
        auto scope = std::make_shared<StorageScope>(url, coding);
        opened.push_back(scope);
        return scope;
    }
    // The operations that would have to produce a bookmark or a scope throw, so an unexpected call
    // shows up; the lookups beside them answer as if no folder were remembered.
    StorageBookmark rememberLocation(const std::string&, const StorageKey&) override {
        throw std::logic_error("not used by the picker");
    }
    std::shared_ptr<StorageScope> resolveBookmark(const StorageKey&) override {
        throw std::logic_error("not used by the picker");
    }
    std::optional<StorageBookmark> bookmark(const StorageKey&) const override { return std::nullopt; }
    void forgetLocation(const StorageKey&) override {}
    std::vector<StorageKey> rememberedKeys() const override { return {}; }
    std::vector<std::uint8_t> makeBookmarkData(const std::string&) override {
        throw std::logic_error("not used by the picker");
    }

    std::vector<std::shared_ptr<StorageScope>> opened;

private:
    void waitIfHung(const std::string& url) const {
        std::unique_lock guard(gate_);
        auto isHung = [&] {
            for (const auto& mount : hung_)
                if (url == mount || url.rfind(mount + "/", 0) == 0) return true;
            return false;
        };
        if (!isHung()) return;
        ++hungQuestions_;
        // Waiting gives up the gate, without which answerHungVolumes could never take it to clear
        // the set. The condition is tested again at each wake, so a wake without a cleared mount
        // keeps waiting.
        opened_.wait(guard, [&] { return !isHung(); });
    }

    mutable std::mutex gate_;
    mutable std::condition_variable opened_;
    std::set<std::string> hung_;
    mutable int hungQuestions_ = 0;

    FreeSpace spaceOf(const std::string& url) const {
        const std::string path = normalisePathLexically(url);
        std::optional<FreeSpace> best;
        std::size_t bestLength = 0;
        for (const auto& [mount, space] : spaces) {
            // The root needs its own case, because adding a slash to it would give "//", which
            // "/media/a" does not begin with.
            const bool holds = mount == "/" || path == mount || path.rfind(mount + "/", 0) == 0;
            // With "/" and "/media/a" listed, "/media/a/b" is held by both, and the longer mount
            // wins with 8 characters against 1. "/media/ab" is held by the root alone.
            if (holds && (!best || mount.size() > bestLength)) {
                best = space;
                bestLength = mount.size();
            }
        }
        // A path that no listed mount holds gets a default FreeSpace, not an error.
        return best.value_or(FreeSpace{});
    }
};

// The test finishes each start with finish(true/false).
class DownloadPickerStarter final : public DownloadStarting {
public:
    struct Call {
        std::string folder;
        std::shared_ptr<StorageScope> scope;
        DownloadOptions options;
    };
    // Only records the call and keeps the callback, so the start counts as running until the test
    // calls finish. A further start before that replaces the kept callback.
    void start(std::string folder, std::shared_ptr<StorageScope> scope, DownloadOptions options,
               std::function<void(bool)> done) override {
        calls.push_back({std::move(folder), std::move(scope), std::move(options)});
        pending = std::move(done);
    }
    std::optional<std::string> operationError() const override { return error; }
    // Ends the running start; a refused start releases the scope, as the controller does.
    void finish(bool started) {
        // The scope is released before the callback runs, so the callback already sees the access
        // ended. Only the latest call's scope is concerned, and it may be null.
        if (!started && !calls.empty() && calls.back().scope) calls.back().scope->release();
        // The callback is taken out before it is called, so one that starts another download from
        // inside has its new callback kept. Finishing again with none pending calls nothing.
        auto done = std::exchange(pending, nullptr);
        if (done) done(started);
    }

    std::vector<Call> calls;
    std::function<void(bool)> pending;
    std::optional<std::string> error;
};

// Hands the picker whatever the test has put in the fields; the model asked about makes no
// difference to the answers.
class DownloadPickerApplication final : public DestinationPickerServices {
public:
    std::optional<CatalogEntry> entry;
    std::optional<DownloadPlan> currentPlan;
    bool runtime = true;
    std::vector<VolumeDescriptor> listed;
    std::optional<std::string> listError;
    int volumeRefreshes = 0;
    std::shared_ptr<DownloadPickerStorage> storageService = std::make_shared<DownloadPickerStorage>();
    std::optional<std::string> blocker;
    std::shared_ptr<DownloadPickerStarter> starter = std::make_shared<DownloadPickerStarter>();
    bool hasController = true;

    std::optional<CatalogEntry> catalogEntry(const ModelID&) const override { return entry; }
    std::optional<DownloadPlan> plan(const ModelID&) const override { return currentPlan; }
    bool hasRuntime(const ModelID&) const override { return runtime; }
    // Only counts the request. The listed volumes stay as they are until the test changes them.
    void refreshVolumes() override { ++volumeRefreshes; }
    std::vector<VolumeDescriptor> volumes() const override { return listed; }
    std::optional<std::string> volumeError() const override { return listError; }
    std::shared_ptr<StorageManaging> storage() const override { return storageService; }
    IndexVerdictRule indexVerdict() const override {
        // Every index gets the verdict that it makes no claim, whatever the arguments.
        return [](std::string_view, std::string_view, const std::optional<ModelID>&) {
            return IndexVerdict{IndexVerdict::NoClaim{}};
        };
    }
    std::optional<std::string> downloadStartBlocker(const ModelID&) const override { return blocker; }
    std::shared_ptr<DownloadStarting> preparedDownloadController(const ModelID&) override {
        // Each call hands out the same starter, so starts of different models collect in one list;
        // without a controller the picker gets null.
        return hasController ? starter : nullptr;
    }
};

}  // namespace corvane
