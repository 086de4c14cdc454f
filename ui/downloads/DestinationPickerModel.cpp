/*
 * Turns each change of folder, volume or transfer setting into a new state and tells the view
 * through one callback. Changes that feed the facts go through refreshFacts, which copies the
 * state, computes on a worker and stores the result back on the main executor if its generation
 * number is still the latest. Start stays off while a computation is pending. The authorised
 * folder's access belongs to the selection until startPressed takes it out and passes it to the
 * download controller. shown must run before the facts mean anything, and closed ends any access
 * still held.
 */
#include "ui/downloads/DestinationPickerModel.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/paths/PathNormaliser.hpp"
#include "storage-locations/manager/StorageError.hpp"

namespace corvane {

namespace {

// Empty pieces are dropped, so "/Volumes/Data/" gives "Volumes" and "Data", while "/" gives no
// pieces at all.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto piece = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces;
}

// The folder as the file system resolves it (a link to another mount is followed), else lexically.
std::string resolvedFolder(const std::string& folder) {
    char resolved[PATH_MAX];
    // realpath fails when a part of the path does not exist, so a folder that has gone still gets
    // a lexical answer.
    if (::realpath(folder.c_str(), resolved)) return resolved;
    return normalisePathLexically(folder);
}

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool isDirectory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

std::shared_ptr<DestinationPickerModel> DestinationPickerModel::make(Setup setup) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is needed
    // because refreshFacts and startTask take weak and shared pointers to the model.
    return std::shared_ptr<DestinationPickerModel>(new DestinationPickerModel(std::move(setup)));
}

// questions_ reads the deadline from setup_, since the parameter has already been moved from;
// setup_ is declared first and so is ready. Facts are not computed here, because weak_from_this is
// still empty during construction.
DestinationPickerModel::DestinationPickerModel(Setup setup)
    : setup_(std::move(setup)), questions_(VolumeQuestions::make(setup_.volumeDeadline)) {
    readApplication();
}

void DestinationPickerModel::readApplication() {
    auto& services = *setup_.services;
    entry_ = services.catalogEntry(setup_.model);
    plan_ = services.plan(setup_.model);
    hasRuntime_ = services.hasRuntime(setup_.model);
    volumes_ = services.volumes();
    volumeError_ = services.volumeError();
}

void DestinationPickerModel::changed() const {
    if (onChange_) onChange_();
}

DestinationPickerInputs DestinationPickerModel::inputs() const {
    DestinationPickerInputs in;
    in.model = setup_.model;
    in.entry = entry_;
    in.plan = plan_;
    in.hasRuntime = hasRuntime_;
    in.volumes = volumes_;
    in.selected = selected_;
    if (const auto& destination = selection_.destination()) in.destination = destination->directory;
    in.options = options_;
    return in;
}

// The volumes are refreshed before they are read, so the preferred folder is matched against the
// new list. A preferred folder on no listed volume leaves nothing highlighted.
void DestinationPickerModel::shown() {
    setup_.services->refreshVolumes();
    readApplication();
    if (setup_.preferredStartingDirectory) selected_ = volumeContaining(*setup_.preferredStartingDirectory);
    refreshFacts();
}

void DestinationPickerModel::closed() {
    selection_.clear();
    // Raising the generation makes a computation still under way stale, so its result is dropped
    // on arrival.
    ++factsGeneration_;
}

void DestinationPickerModel::refreshFacts() {
    readApplication();
    const std::uint64_t generation = ++factsGeneration_;
    auto storage = setup_.services->storage();
    auto rule = setup_.services->indexVerdict();
    // Without both executors the facts are computed before this returns and without the volume
    // questions, so no deadline is passed on.
    if (!setup_.workers || !setup_.main) {
        facts_ =
            computeDestinationPickerFacts(std::make_shared<const DestinationPickerInputs>(inputs()), storage, rule);
        factsPending_ = false;
        changed();
        return;
    }
    // Pending is announced before the work is queued, so the view can disable Start while facts_
    // still describes the earlier inputs.
    factsPending_ = true;
    changed();
    std::weak_ptr<DestinationPickerModel> weak = weak_from_this();
    MainExecutor* main = setup_.main;
    auto in = std::make_shared<const DestinationPickerInputs>(inputs());
    // The worker sees only copies and shared services, not the model's members. It holds the model
    // weakly, so a slow volume does not keep a closed picker alive. The main executor is a plain
    // pointer and must outlive the queued work.
    setup_.workers->async([weak, main, generation, in, storage, rule, questions = questions_] {
        auto facts =
            std::make_shared<DestinationPickerFacts>(computeDestinationPickerFacts(in, storage, rule, questions));
        main->async([weak, generation, facts] {
            const auto self = weak.lock();
            // A newer computation (or a closed sheet) makes this one stale.
            if (!self || generation != self->factsGeneration_) return;
            self->facts_ = std::move(*facts);
            self->factsPending_ = false;
            self->changed();
        });
    });
}

std::string DestinationPickerModel::chooseFolderLabel() const {
    return selection_.destination() ? "Choose a different folder…" : "Choose destination folder…";
}

std::optional<std::string> DestinationPickerModel::chooseFolderStart() const {
    std::vector<std::string> candidates;
    if (const auto& destination = selection_.destination()) candidates.push_back(destination->directory);
    if (setup_.preferredStartingDirectory) candidates.push_back(*setup_.preferredStartingDirectory);
    if (selected_) candidates.push_back(selected_->mountPath);
    for (const auto& candidate : candidates)
        if (isDirectory(candidate)) return candidate;
    return std::nullopt;
}

// The new scope is opened before the old folder is given up, so a refusal leaves the earlier
// choice in place and only sets the error.
void DestinationPickerModel::authorize(const std::string& folder) {
    std::shared_ptr<StorageScope> scope;
    try {
        scope = setup_.services->storage()->openScopeForURL(folder);
    } catch (const std::exception& error) {
        pickError_ = error.what();
        changed();
        return;
    }
    selection_.replace({folder, std::move(scope)});
    selected_ = volumeContaining(folder);
    pickError_.reset();
    refreshFacts();
}

std::optional<VolumeDescriptor> DestinationPickerModel::volumeContaining(const std::string& folder) const {
    const auto pieces = pathComponents(resolvedFolder(folder));
    std::optional<VolumeDescriptor> best;
    std::size_t bestLength = 0;
    for (const auto& volume : volumes_) {
        const auto mount = pathComponents(normalisePathLexically(volume.mountPath));
        // Whole components are compared, so "/Volumes/Data2/x" does not fall under
        // "/Volumes/Data". A root mount has no components and matches every folder.
        if (mount.size() > pieces.size() || !std::equal(mount.begin(), mount.end(), pieces.begin())) continue;
        // The test on best lets a root mount of length 0 be taken first; a longer mount then
        // replaces it. Between equal lengths the volume listed first stays.
        if (!best || mount.size() > bestLength) {
            best = volume;
            bestLength = mount.size();
        }
    }
    return best;
}

// Only the highlight moves; a folder already authorised stays chosen, even on another volume.
void DestinationPickerModel::pressVolume(const VolumeDescriptor& volume) {
    if (volume.writeRefusal) return;
    selected_ = volume;
    refreshFacts();
}

void DestinationPickerModel::setAdvancedOptionsExpanded(bool expanded) {
    advancedOptionsExpanded_ = expanded;
    changed();
}

void DestinationPickerModel::doubleChunkSize() {
    const auto upper = DownloadOptions::allowedChunkBytes.upperBound;
    // Comparing with half the bound keeps the doubling from passing it or overflowing. With an
    // upper bound of 64, 20 becomes 40, and 40 becomes 64.
    options_.chunkBytes = options_.chunkBytes >= upper / 2 ? upper : options_.chunkBytes * 2;
    refreshFacts();
}

void DestinationPickerModel::halveChunkSize() {
    const auto lower = DownloadOptions::allowedChunkBytes.lowerBound;
    // The mirror of doubling: with a lower bound of 4, 20 becomes 10, and 7 becomes 4 rather than
    // 3.
    options_.chunkBytes = options_.chunkBytes <= lower * 2 ? lower : options_.chunkBytes / 2;
    refreshFacts();
}

void DestinationPickerModel::setMaximumConcurrentFiles(std::int64_t files) {
    const auto range = DownloadOptions::allowedConcurrentFiles;
    options_.maximumConcurrentFiles = std::clamp(files, range.lowerBound, range.upperBound);
    changed();
}

void DestinationPickerModel::setVerifyAfterEachFile(bool verify) {
    options_.verifyAfterEachFile = verify;
    changed();
}

// The options are stored as given, without the clamping of the single setters; optionsProblem is
// what judges them.
void DestinationPickerModel::setOptions(DownloadOptions options) {
    options_ = std::move(options);
    refreshFacts();
}

std::optional<std::string> DestinationPickerModel::optionsProblem() const {
    try {
        validateDownloadOptions(options_);
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

// Pending facts block the start because the layout and capacity verdict may still belong to
// another folder.
bool DestinationPickerModel::canStart() const {
    if (!selection_.destination() || optionsProblem() || factsPending_) return false;
    const auto& layout = facts_.layout;
    if (!layout || !layout->state.allowsDownload()) return false;
    return facts_.capacityVerdict.isFit();
}

void DestinationPickerModel::startPressed() {
    if (!startEnabled()) return;
    // From here the scope is out of the selection, so this method must release it or hand it on.
    auto destination = selection_.take();
    if (!destination) return;
    auto controller = setup_.services->preparedDownloadController(setup_.model);
    if (!controller) {
        if (destination->scope) destination->scope->release();
        pickError_ = setup_.services->downloadStartBlocker(setup_.model).value_or(std::string(noCatalogEntryText));
        refreshFacts();
        return;
    }
    pickError_.reset();
    // Set before the refresh, whose change callback then already finds Start and Cancel disabled.
    isStarting_ = true;
    refreshFacts();
    startTask(std::move(controller), std::move(*destination));
}

void DestinationPickerModel::startTask(std::shared_ptr<DownloadStarting> controller,
                                       AuthorizedDownloadDestination destination) {
    // The task holds the model, so it finishes its writes even when the sheet has gone.
    auto self = shared_from_this();
    auto* starter = controller.get();
    starter->start(destination.directory, destination.scope, options_, [self, controller](bool started) {
        self->isStarting_ = false;
        if (started) {
            self->changed();
            if (self->setup_.onStarted)
                self->setup_.onStarted();
            else if (self->dismiss_)
                self->dismiss_();
            return;
        }
        // The controller answers for the scope by now, so it is not released here. The selection
        // is empty, so another try needs a folder chosen again.
        self->pickError_ = controller->operationError().value_or(std::string(startFailedText));
        self->changed();
    });
}

}  // namespace corvane
