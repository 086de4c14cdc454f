/*
 * Turns catalog inputs and lookups into the texts, row values and body choices that the catalog
 * pages show. The functions keep no state; the source is asked only for what the inputs do not
 * carry, such as download state, fitness and catalog entries. Local rows start from `values` and
 * published ones from `row`, whose result derives its subtitle, status and size on request. Search
 * applies `caseFoldedText` to both the query and the searched fields.
 */
#include "ui/catalog/CatalogTexts.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "display-text/CVFormat.hpp"
#include "platform/text/Graphemes.hpp"
#include "platform/text/Utf8Repair.hpp"
#include "ui/model-page/KeptFilesSummary.hpp"
#include "ui/model-page/ModelReadiness.hpp"

namespace corvane {

namespace {

std::string countText(std::int64_t count, const char* one, const char* many) {
    return count == 1 ? std::string("1 ") + one : std::to_string(count) + " " + many;
}

}  // namespace

std::map<std::string, ModelRowLocation> CatalogModelRowContent::locationsByRoot(const DiscoveryReport& report) {
    std::map<std::string, ModelRowLocation> locations;
    // `try_emplace` leaves an existing key untouched, which is what keeps the first scan; plain
    // assignment would keep the last.
    for (const auto& scan : report.locations)
        locations.try_emplace(scan.rootPath, ModelRowLocation{scan.displayName, scan.isMounted});
    return locations;
}

ModelRowValues CatalogModelRowContent::values(const CatalogEntry& entry, const CatalogSource& source,
                                              const CatalogInputs& inputs) {
    const ModelID& id = entry.id();
    ModelRowValues values;
    values.entry = entry;
    values.state = source.downloadState(id);
    values.fitness = source.fitness(entry);
    // Needs the fitness set just above, whose verdict goes into the note together with the latest
    // seconds per token.
    values.note = ModelRow::fitnessText(values.fitness.verdict, source.latestSecondsPerToken(id));
    values.installations = inputs.report.artifactsFor(id);
    values.locations = locationsByRoot(inputs.report);
    values.hasStorageLocation = !inputs.registeredLocations.empty();
    return values;
}

std::string LocalCatalogTexts::localModelCountText(std::int64_t models, std::int64_t mounted, std::int64_t unmounted) {
    std::string text = countText(models, "local model", "local models") + ", " +
                       countText(mounted, "location mounted", "locations mounted");
    // Left out at zero. One model with two mounted locations and one unmounted reads "1 local
    // model, 2 locations mounted, 1 unavailable".
    if (unmounted > 0) text += ", " + countText(unmounted, "unavailable", "unavailable");
    return text;
}

std::string LocalCatalogTexts::statusText(const CatalogInputs& inputs) {
    // Without registered folders no counts are given, even if the report still holds scans.
    if (inputs.registeredLocations.empty()) return "No storage location added";
    std::int64_t mounted = 0, unmounted = 0;
    for (const auto& scan : inputs.report.locations) ++(scan.isMounted ? mounted : unmounted);
    return localModelCountText(static_cast<std::int64_t>(inputs.localModelEntries.size()), mounted, unmounted);
}

// A rescan with entries already listed stays on the rows instead of switching to the scanning
// page. With no folder and no entries the result is `rows`, an empty list under the no-folder
// note.
LocalCatalogTexts::Body LocalCatalogTexts::body(const CatalogInputs& inputs) {
    // Without an added folder there is nothing to scan: the no-folder note speaks alone.
    if (inputs.isScanning && inputs.localModelEntries.empty() && !inputs.registeredLocations.empty())
        return Body::scanning;
    if (!inputs.registeredLocations.empty() && inputs.localModelEntries.empty()) return Body::nothingFound;
    return Body::rows;
}

// The result is for comparing only: folding can change the length, so positions in it do not map
// back to `text`.
std::string caseFoldedText(std::string_view text) {
    const std::string repaired = repairedUtf8(text);
    auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    std::string folded;
    unicode.toUTF8String(folded);
    return folded;
}

std::string PublishedBrowserTexts::publishedModelCountText(std::size_t count) {
    return count == 1 ? std::string("1 published model") : std::to_string(count) + " published models";
}

std::string PublishedBrowserTexts::sourceLabel(const CatalogInputs& inputs) {
    using Origin = ModelCatalogSnapshot::Origin;
    // The order of the checks is the priority: a sample notice hides a running refresh, and a
    // refresh hides both the origin and an error.
    if (inputs.visualReviewNotice) return "Sample model list";
    if (inputs.isRefreshingPublishedModels) return "Updating the list";
    switch (inputs.publishedModelsOrigin) {
        case Origin::live:
            // A failed refresh keeps the list fetched earlier: it is no longer known to be current.
            return inputs.catalogError ? "Saved list, offline" : "Up to date";
        case Origin::cached:
            return inputs.catalogError ? "Saved list, offline" : "Saved model list";
        case Origin::bundled:
            return inputs.catalogError ? "Update unavailable" : "Loading…";
    }
    // Reached only by a value outside the enumerators.
    return "Loading…";
}

// Each condition is tested on its own, so up to three cards can appear, in this order.
std::vector<BrowserCard> PublishedBrowserTexts::cards(const CatalogInputs& inputs) {
    std::vector<BrowserCard> cards;
    if (inputs.catalogError)
        cards.push_back({"Hugging Face could not be reached.",
                         inputs.snapshotOrigin == ModelCatalogSnapshot::Origin::cached
                             ? "Showing the last saved model list."
                             : "No saved model list is available yet.",
                         *inputs.catalogError, StatusChipTone::caution});
    if (inputs.catalogCacheWarning)
        cards.push_back({"The latest models are shown.", "This list could not be saved for offline use.",
                         *inputs.catalogCacheWarning, StatusChipTone::caution});
    if (inputs.downloadSetupError)
        cards.push_back({"Downloads are unavailable.", "You can still inspect published and local model details.",
                         *inputs.downloadSetupError, StatusChipTone::refuse});
    return cards;
}

std::vector<PublishedModelReference> PublishedBrowserTexts::filteredModels(
    const std::vector<PublishedModelReference>& models, std::string_view query) {
    // A blank query means no filter. Otherwise "  ABC " becomes "abc" and keeps a model called
    // "xAbc". The match lies within one field, so a query cannot span name and repository.
    const std::string_view trimmed = trimmedUnicodeWhiteSpace(query);
    if (trimmed.empty()) return models;
    const std::string needle = caseFoldedText(trimmed);
    std::vector<PublishedModelReference> kept;
    for (const auto& model : models) {
        const auto contains = [&needle](std::string_view text) {
            return caseFoldedText(text).find(needle) != std::string::npos;
        };
        if (contains(model.displayName) || contains(model.id.description()) || contains(model.repository.repoID))
            kept.push_back(model);
    }
    return kept;
}

PublishedBrowserTexts::Body PublishedBrowserTexts::body(const CatalogInputs& inputs, std::size_t filteredCount) {
    // Tests the unfiltered list: a refresh with models in hand keeps the rows, and a search
    // without matches then gives `empty`, not `loading`. `isCatalogLoading` wins even over a
    // filled list.
    if (inputs.isCatalogLoading || (inputs.isRefreshingPublishedModels && inputs.sortedPublishedModels.empty()))
        return Body::loading;
    return filteredCount > 0 ? Body::rows : Body::empty;
}

std::pair<std::string, std::string> PublishedBrowserTexts::emptyTexts(std::string_view query) {
    // A query of spaces alone counts as none, in step with `filteredModels`.
    if (!trimmedUnicodeWhiteSpace(query).empty()) return {"No matching models", "Try a model name or repository name."};
    return {"No published models found", "Refresh when a connection is available."};
}

std::string PublishedBrowserTexts::declaredSizeText(const ModelDescriptor& descriptor) {
    return CVFormat::bytesOrNotPublished(descriptor.totalBytes());
}

PublishedRowValues PublishedBrowserTexts::row(const PublishedModelReference& published, const CatalogSource& source,
                                              const CatalogInputs& inputs) {
    PublishedRowValues row;
    row.published = published;
    row.hasLocalCopy = !inputs.report.artifactsFor(published.id).empty();
    // `localEntry` decides what the row opens, so it is looked up only when a copy exists.
    // `shownEntry` prefers the entry pinned to this repository and revision and falls back to the
    // local one. A pinned entry without a local copy therefore gives a subtitle and size, yet the
    // row opens the loader.
    if (row.hasLocalCopy) row.localEntry = source.catalogEntry(published.id);
    row.shownEntry = source.catalogEntry(published);
    if (!row.shownEntry) row.shownEntry = row.localEntry;
    return row;
}

std::optional<std::string> PublishedRowValues::subtitle() const {
    if (!shownEntry) return std::nullopt;
    return ModelReadinessTexts::kindLabel(shownEntry->descriptor);
}

// Follows the scanned copy, not `localEntry`: a copy without a catalog entry reads "On this
// device" although the row opens the loader.
ModelRowStatusText PublishedRowValues::status() const {
    return hasLocalCopy ? ModelRowStatusText{CVPageStatusTone::ready, "On this device"}
                        : ModelRowStatusText{CVPageStatusTone::idle, "Not on this device"};
}

std::optional<std::string> PublishedRowValues::declaredSizeText() const {
    if (!shownEntry) return std::nullopt;
    return PublishedBrowserTexts::declaredSizeText(shownEntry->descriptor);
}

// With neither a copy nor a shown entry this gives "Not on this device. Details load on open".
std::string PublishedRowValues::accessibilityValue() const {
    return status().sentence + ". " + declaredSizeText().value_or("Details load on open");
}

}  // namespace corvane
