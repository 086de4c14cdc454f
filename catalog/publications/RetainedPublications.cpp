/*
 * Holds the built-in list of retained publications and answers whether a repository belongs to it.
 * Each entry checks its own pins while it is constructed, so a wrong constant shows up as an
 * exception on first use rather than as a later mismatch.
 */
#include "catalog/publications/RetainedPublications.hpp"

#include <stdexcept>

#include "catalog/identity/HubReferenceRules.hpp"

namespace corvane {

namespace {

// Shifts only A to Z, so 'Q' becomes 'q' while digits, "-" and bytes outside ASCII stay as they
// are, whatever the locale.
char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

HuggingFaceRepoRef pinnedSource(const ModelDescriptor& descriptor) {
    const auto ref = descriptor.source.repoRef();
    // The presence test comes first because a locally built source has no reference to look into.
    if (!ref || !isFortyHexCommit(ref->revision)) {
        throw std::logic_error("a retained publication must be published at a 40-hex commit: " +
                               descriptor.id.rawValue);
    }
    return *ref;
}

ModelDescriptor originalV41FlashDescriptor() {
    ModelDescriptor d;
    d.id = ModelID::deepseekV41Flash;
    d.displayName = "DeepSeek V4.1 Flash (original release)";
    d.architecture = ModelArchitecture::deepseekV41FlashMoE;
    d.layout = ArtifactLayout::v41FlashUnitBundle;
    d.source = ModelSource::huggingFaceRepo(
        {"selvarek/DeepSeek-V4.1-Flash-corvane", "fbf8d74eae864a622d2773d62085b4a0bc99344e"});
    // The sizes and counts belong to the revision pinned above; a different commit needs its own
    // figures.
    d.payloadBytes = 517'260'264'264ULL;
    d.metadataBytes = 8'854'542ULL;
    d.payloadFileCount = 557;
    d.metadataFileCount = 67;
    d.largestFileBytes = 8'192'016'384ULL;
    d.minimumBudgetBytes = 3'410'000'000ULL;
    d.runner = RunnerAvailability::decodeRunner;
    d.licenseName = "MIT (repository tag license:mit)";
    d.licenseAcknowledgementRequired = true;
    d.notes = {
        "DeepSeek's original release of V4.1 Flash, the container this build listed before the 1017 release "
        "replaced it. A copy already on a drive is verified against its own publication and chats as before."};
    return d;
}

}  // namespace

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // Equal lengths are also what keeps the index within the second text.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowered(a[i]) != lowered(b[i])) return false;
    }
    return true;
}

// Members are initialised in the order the class declares them. The published reference is
// declared last and read from the descriptor member, because the parameter has been moved from by
// then; declaring it earlier would read an unbuilt descriptor.
RetainedPublication::RetainedPublication(ModelDescriptor descriptor, std::string sourceRepository,
                                         std::string sourceRevision)
    : descriptor_(std::move(descriptor)),
      sourceRepository_(std::move(sourceRepository)),
      sourceRevision_(std::move(sourceRevision)),
      published_(pinnedSource(descriptor_)) {
    if (!isFortyHexCommit(sourceRevision_)) {
        throw std::logic_error("a retained publication's source revision must be a 40-hex commit: " + sourceRevision_);
    }
}

bool RetainedPublication::publishes(std::string_view repository) const {
    return equalIgnoringCase(repository, publishedRepository());
}

const RetainedPublication& RetainedPublications::deepseekV41FlashOriginal() {
    // If the constructor throws, the static stays unbuilt and the next call tries again.
    static const RetainedPublication publication(originalV41FlashDescriptor(), "deepseek-ai/DeepSeek-V4.1-Flash",
                                                 "df42c109f1defefcbfcedbe7d905718a12266e40");
    return publication;
}

const std::vector<RetainedPublication>& RetainedPublications::all() {
    // The list holds copies. A further retained publication is added here, and the repository test
    // below then covers it too.
    static const std::vector<RetainedPublication> list{deepseekV41FlashOriginal()};
    return list;
}

bool RetainedPublications::isRetainedRepository(std::string_view repository) {
    for (const auto& publication : all()) {
        if (publication.publishes(repository)) return true;
    }
    return false;
}

}  // namespace corvane
