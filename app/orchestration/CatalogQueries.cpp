/*
 * Answers catalog questions from the values passed in, without changing any shared state. The
 * fitness check runs from the coarsest obstacle to the finest: no runtime, wrong artifact layout,
 * too small a budget, then a platform caveat. The sorting functions take their list by value,
 * order that copy and return it, so the caller's list keeps its order.
 */
#include "app/orchestration/CatalogQueries.hpp"

#include <algorithm>
#include <limits>

#include "display-text/CVFormat.hpp"
#include "platform/text/TextOrder.hpp"

namespace corvane {

PlatformFitness runtimeFitness(const ModelDescriptor& descriptor, const RunnerCapabilities* capabilities,
                               const DeviceProfile& device) {
    PlatformFitness fitness;
    fitness.requiredFreeBytes = descriptor.totalBytes();
    if (!capabilities) {
        fitness.verdict = PlatformFitness::Verdict::noRunner;
        fitness.reason = "This version of Corvane can find, verify, and download " + descriptor.displayName +
                         ", but cannot run it yet.";
        return fitness;
    }
    // The layout is tested before the budget, so a device is not told about memory when the
    // runtime could not read the artifact anyway. Both noRunner exits leave headroomBytes at its
    // initial value.
    if (capabilities->layout != descriptor.layout) {
        fitness.verdict = PlatformFitness::Verdict::noRunner;
        fitness.reason = "The verified runtime does not support this catalog artifact layout.";
        return fitness;
    }
    const std::uint64_t budget = device.processMemoryBudgetBytes;
    const std::uint64_t minimum = capabilities->minimumBudgetBytes;
    constexpr auto signedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (budget < minimum) {
        // Unsigned subtraction cannot wrap here, because this branch has budget below minimum.
        const std::uint64_t shortfall = minimum - budget;
        fitness.verdict = PlatformFitness::Verdict::refused;
        fitness.reason = descriptor.displayName + " requires a verified runtime budget of " + CVFormat::bytes(minimum) +
                         "; this device offers " + CVFormat::bytes(budget) + ".";
        // Headroom is negative when the budget falls short: a 6 GB minimum on a 4 GB budget gives
        // -2 GB. A shortfall beyond the signed range saturates at the lowest value, since it could
        // not be cast and negated.
        fitness.headroomBytes = shortfall > signedMax ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(shortfall);
        return fitness;
    }
    // Budget is at least minimum from here on, so the difference is zero or more; it is capped so
    // that the cast stays in range.
    fitness.headroomBytes = static_cast<std::int64_t>(std::min(budget - minimum, signedMax));
    if (device.platform != Platform::iOS || device.hasIncreasedMemoryLimitEntitlement) {
        fitness.verdict = PlatformFitness::Verdict::runnable;
        fitness.reason = "A verified runtime is available and fits this device's reported budget.";
    } else {
        fitness.verdict = PlatformFitness::Verdict::runnableWithCaveats;
        fitness.reason = "The verified runtime fits the reported budget, but iOS may lower the available memory "
                         "without the increased-memory-limit entitlement.";
    }
    return fitness;
}

std::vector<CatalogEntry> entriesSortedByName(std::vector<CatalogEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        return textOrderCompare(a.descriptor.displayName, b.descriptor.displayName) < 0;
    });
    return entries;
}

std::vector<CatalogEntry> entriesSortedBySize(std::vector<CatalogEntry> entries) {
    // The comparison must stay strict: with >= two entries of equal size would each come before
    // the other, which std::stable_sort does not allow.
    std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        return a.descriptor.totalBytes() > b.descriptor.totalBytes();
    });
    return entries;
}

std::vector<PublishedModelReference> publishedModelsInDisplayOrder(std::vector<PublishedModelReference> published,
                                                                   ModelCatalogSnapshot::Origin origin,
                                                                   bool hasVisualReviewNotice) {
    if (origin == ModelCatalogSnapshot::Origin::bundled && !hasVisualReviewNotice) return {};
    std::stable_sort(published.begin(), published.end(),
                     [](const PublishedModelReference& a, const PublishedModelReference& b) {
                         // Natural order differs from the byte order of entriesSortedByName, so
                         // the two lists can place the same names differently.
                         return naturalCompare(a.displayName, b.displayName) < 0;
                     });
    return published;
}

// The result is the pointer passed in or null, so it lives exactly as long as the caller's entry.
const CatalogEntry* entryMatchingPublication(const CatalogEntry* entry, const PublishedModelReference& published) {
    if (!entry) return nullptr;
    const auto* hub = std::get_if<ModelSource::HuggingFaceRepo>(&entry->descriptor.source.value);
    if (!hub) return nullptr;
    if (hub->repo.repoID != published.repository.repoID || hub->repo.revision != published.repository.revision)
        return nullptr;
    return entry;
}

bool descriptorUnchanged(const ModelID& model, const ModelCatalogSnapshot& current, const ModelCatalogSnapshot& other) {
    return current.descriptor(model) == other.descriptor(model);
}

}  // namespace corvane
