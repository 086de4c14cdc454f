/*
 * Maps four enums to their display texts and back, each through one constexpr table that holds the
 * pairs. The three templates scan such a table: text to value, value to text, and the list of
 * values in row order. The public functions only pick the table, so a new enum value needs a row
 * and a larger array count, and without a row it reads as an empty text and is missing from the
 * list. The last two functions are separate helpers: one reads the conversation out of a
 * destination, the other orders published model references.
 */
#include "app/state/AppModel.hpp"

#include <array>
#include <tuple>

namespace corvane {
namespace {

// The match is exact and case-sensitive: "Dark" gives the dark value, while "dark" gives nullopt.
// Callers that want looser matching must fold the case of both sides themselves.
template <class Enum, std::size_t N>
std::optional<Enum> appStateEnumFromRaw(const std::array<std::pair<Enum, std::string_view>, N>& table,
                                        std::string_view raw) {
    for (const auto& [value, text] : table) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

// The returned view points into a string literal, so it stays valid for the whole run. A value
// without a row yields an empty view, not an error.
template <class Enum, std::size_t N>
std::string_view appStateEnumRaw(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [candidate, text] : table) {
        if (candidate == value) return text;
    }
    return {};
}

template <class Enum, std::size_t N>
std::vector<Enum> appStateEnumCases(const std::array<std::pair<Enum, std::string_view>, N>& table) {
    std::vector<Enum> cases;
    for (const auto& entry : table) cases.push_back(entry.first);
    return cases;
}

// The count must equal the number of rows. Too small does not compile; too large leaves a
// zero-initialized pair with an empty text, which a lookup of "" would then match.
constexpr std::array<std::pair<AppAppearance, std::string_view>, 3> appearanceTexts{{
    {AppAppearance::system, "System"},
    {AppAppearance::light, "Light"},
    {AppAppearance::dark, "Dark"},
}};
// The -CorvaneStart launch argument is compared with these texts in lower case, so renaming one
// also changes the argument that opens that section.
constexpr std::array<std::pair<AppModel::SettingsSection, std::string_view>, 5> sectionTexts{{
    {AppModel::SettingsSection::general, "General"},
    {AppModel::SettingsSection::storage, "Storage"},
    {AppModel::SettingsSection::models, "Models"},
    {AppModel::SettingsSection::downloads, "Downloads"},
    {AppModel::SettingsSection::about, "About"},
}};
constexpr std::array<std::pair<AppModel::ConversationPanel, std::string_view>, 2> panelTexts{{
    {AppModel::ConversationPanel::chatSettings, "Chat settings"},
    {AppModel::ConversationPanel::instruments, "Instruments"},
}};
constexpr std::array<std::pair<AppModel::CatalogSort, std::string_view>, 2> sortTexts{{
    {AppModel::CatalogSort::size, "Size"},
    {AppModel::CatalogSort::name, "Name"},
}};

}  // namespace

std::string_view rawValue(AppAppearance value) { return appStateEnumRaw(appearanceTexts, value); }
std::optional<AppAppearance> appAppearanceFromRaw(std::string_view raw) {
    return appStateEnumFromRaw(appearanceTexts, raw);
}
// The list is built on the first call and kept, so the reference stays valid and later calls cost
// nothing.
const std::vector<AppAppearance>& allAppAppearances() {
    static const std::vector<AppAppearance> cases = appStateEnumCases(appearanceTexts);
    return cases;
}

std::string_view AppModel::rawValue(SettingsSection value) { return appStateEnumRaw(sectionTexts, value); }
std::optional<AppModel::SettingsSection> AppModel::settingsSectionFromRaw(std::string_view raw) {
    return appStateEnumFromRaw(sectionTexts, raw);
}
const std::vector<AppModel::SettingsSection>& AppModel::allSettingsSections() {
    static const std::vector<SettingsSection> cases = appStateEnumCases(sectionTexts);
    return cases;
}
std::string_view AppModel::rawValue(ConversationPanel value) { return appStateEnumRaw(panelTexts, value); }
std::optional<AppModel::ConversationPanel> AppModel::conversationPanelFromRaw(std::string_view raw) {
    return appStateEnumFromRaw(panelTexts, raw);
}
const std::vector<AppModel::ConversationPanel>& AppModel::allConversationPanels() {
    static const std::vector<ConversationPanel> cases = appStateEnumCases(panelTexts);
    return cases;
}
std::string_view AppModel::rawValue(CatalogSort value) { return appStateEnumRaw(sortTexts, value); }
std::optional<AppModel::CatalogSort> AppModel::catalogSortFromRaw(std::string_view raw) {
    return appStateEnumFromRaw(sortTexts, raw);
}
const std::vector<AppModel::CatalogSort>& AppModel::allCatalogSorts() {
    static const std::vector<CatalogSort> cases = appStateEnumCases(sortTexts);
    return cases;
}

std::optional<Uuid> AppModel::Destination::conversationID() const {
    // get_if gives null when the destination holds another alternative, so settings or the chat
    // list end in nullopt.
    if (const auto* shown = std::get_if<Conversation>(&value)) return shown->id;
    return std::nullopt;
}

bool PublishedModelReferenceOrder::operator()(const PublishedModelReference& left,
                                              const PublishedModelReference& right) const {
    // Compares field by field and goes on only while the earlier fields are equal. Two references
    // that differ in revision alone are therefore still distinct keys in an ordered container, and
    // only equality in all four fields makes them equivalent.
    return std::tie(left.id, left.displayName, left.repository.repoID, left.repository.revision) <
           std::tie(right.id, right.displayName, right.repository.repoID, right.repository.revision);
}

}  // namespace corvane
