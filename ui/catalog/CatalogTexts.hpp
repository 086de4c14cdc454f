// The pure rules of the catalog pages: a local row's values and its locations by root path, the
// local catalog's count and status texts and which body it shows, the published browser's search,
// count, source label, cards, body and row values, the refresh button's label and the published
// model loader's state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/catalog/CatalogSource.hpp"
#include "ui/catalog/ModelRowValues.hpp"
#include "ui/kit/StatusChip.hpp"

namespace corvane {

struct CatalogModelRowContent {
    // One location per root path, the first scan in report order winning.
    static std::map<std::string, ModelRowLocation> locationsByRoot(const DiscoveryReport& report);
    // The seven values of a local catalog row.
    static ModelRowValues values(const CatalogEntry& entry, const CatalogSource& source, const CatalogInputs& inputs);
};

// The local model catalog.
struct LocalCatalogTexts {
    enum class Body { scanning, nothingFound, rows };

    static std::string localModelCountText(std::int64_t models, std::int64_t mounted, std::int64_t unmounted);
    static std::string statusText(const CatalogInputs& inputs);
    static bool showsNoFolderNote(const CatalogInputs& inputs) { return inputs.registeredLocations.empty(); }
    static Body body(const CatalogInputs& inputs);
    static std::string rowIdentifier(const ModelID& model) { return "model-row-" + model.description(); }
    static std::string_view sortTitle(CatalogSortOrder sort) {
        return sort == CatalogSortOrder::size ? "Size" : "Name";
    }
};

// A card of the published browser: a named error without figures or actions.
struct BrowserCard {
    std::string headline;
    std::string message;
    std::string namedError;
    StatusChipTone tone = StatusChipTone::caution;
    bool operator==(const BrowserCard&) const = default;
};

// One row of the published list.
struct PublishedRowValues {
    PublishedModelReference published;
    bool hasLocalCopy = false;
    std::optional<CatalogEntry> localEntry;
    std::optional<CatalogEntry> shownEntry;

    // The model page with a local entry, else the loader.
    bool opensModelPage() const { return localEntry.has_value(); }
    std::optional<std::string> subtitle() const;
    ModelRowStatusText status() const;
    // The shown entry's declared size; none without a shown entry ("Details load on open").
    std::optional<std::string> declaredSizeText() const;
    std::string accessibilityValue() const;
};

struct PublishedBrowserTexts {
    enum class Body { loading, rows, empty };

    static std::string publishedModelCountText(std::size_t count);
    static std::string sourceLabel(const CatalogInputs& inputs);
    static std::vector<BrowserCard> cards(const CatalogInputs& inputs);
    // The models whose name, id or repository contains the trimmed query, without regard to case
    // (full case folding); the order kept. The revision is not searched.
    static std::vector<PublishedModelReference> filteredModels(const std::vector<PublishedModelReference>& models,
                                                               std::string_view query);
    static Body body(const CatalogInputs& inputs, std::size_t filteredCount);
    // The empty body's headline and message.
    static std::pair<std::string, std::string> emptyTexts(std::string_view query);
    // "not published" for 0; the sum saturates.
    static std::string declaredSizeText(const ModelDescriptor& descriptor);
    static PublishedRowValues row(const PublishedModelReference& published, const CatalogSource& source,
                                  const CatalogInputs& inputs);
};

// The text without regard to case: ICU full case folding ("Straße" and "STRASSE" both give
// "strasse"); invalid UTF-8 is repaired first.
std::string caseFoldedText(std::string_view text);

struct RefreshButtonTexts {
    static std::string label(bool isRefreshing) { return isRefreshing ? "Updating…" : "Refresh"; }
    static bool isEnabled(bool isRefreshing, bool allowsLiveCatalogRefresh) {
        return !isRefreshing && allowsLiveCatalogRefresh;
    }
};

struct PublishedLoaderState {
    enum class Content { modelPage, failed, loading };
    static Content choose(bool hasEntry, const std::optional<std::string>& failure) {
        if (hasEntry) return Content::modelPage;
        return failure ? Content::failed : Content::loading;
    }
    static std::string loadingText(const std::string& displayName) { return "Loading " + displayName + " details…"; }
};

}  // namespace corvane
