/*
 * Divides a block's projections between a resident and a streamed source and forwards requests by
 * that division. The set of resident projections is fixed at construction, where both delegates
 * also receive their share as prefetch scope. Requests that name a projection go through route,
 * while prefetch names none and relies on those scopes to keep the delegates from fetching the
 * same matrices.
 */
#include "deepseek-v41/experts/DeepSeekV41SplitExpertSource.hpp"

#include "deepseek-v41/artifact/ArtifactErrors.hpp"

namespace corvane {

DeepSeekV41SplitExpertSource::DeepSeekV41SplitExpertSource(std::shared_ptr<DeepSeekV41SlabExpertSource> resident,
                                                           std::set<DeepSeekV41ExpertProjection> residentProjections,
                                                           std::shared_ptr<DeepSeekV41ProjectionScopedSource> streamed)
    : resident_(std::move(resident)),
      streamed_(std::move(streamed)),
      residentProjections_(std::move(residentProjections)) {
    // Checked before either delegate's scope is changed, so a refusal leaves both as they were.
    if (residentProjections_.empty()) {
        throw v41::expertsError("expert source: a split source needs at least one resident projection");
    }
    DeepSeekV41ProjectionScopedSource::Projections residentOrder;
    DeepSeekV41ProjectionScopedSource::Projections streamedOrder;
    // Walking the fixed projection list keeps its order in both shares: resident {up, gate} gives
    // the resident source gate, up and the streamed one down.
    for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
        (residentProjections_.contains(projection) ? residentOrder : streamedOrder).push_back(projection);
    }
    // The delegates are shared objects, so anyone else holding them sees the narrowed scopes too.
    resident_->setScopedProjections(std::move(residentOrder));
    streamed_->setScopedProjections(std::move(streamedOrder));
}

DeepSeekV41RoutedExpertSource& DeepSeekV41SplitExpertSource::route(DeepSeekV41ExpertProjection projection) const {
    if (residentProjections_.contains(projection)) return *resident_;
    return *streamed_;
}

MXFP4Weights DeepSeekV41SplitExpertSource::routedSetExpertStacks(const Experts& experts,
                                                                 DeepSeekV41ExpertProjection projection) {
    return route(projection).routedSetExpertStacks(experts, projection);
}

void DeepSeekV41SplitExpertSource::prefetch(const Experts& experts) {
    resident_->prefetch(experts);
    // With every projection resident the streamed scope is empty and that source is not called at
    // all.
    if (!streamed_->scopedProjections().empty()) streamed_->prefetch(experts);
}

DeepSeekV41RoutedExpertSource::Runs DeepSeekV41SplitExpertSource::expertMajorRuns(const RoutedSets& routedSets,
                                                                                  std::int64_t width) {
    // Runs name no projection, so gate decides; only one delegate is asked, which keeps a routed
    // set from being counted in both.
    return route(DeepSeekV41ExpertProjection::gate).expertMajorRuns(routedSets, width);
}

MXFP4Weights DeepSeekV41SplitExpertSource::expertStacks(const Experts& experts,
                                                        DeepSeekV41ExpertProjection projection) {
    return route(projection).expertStacks(experts, projection);
}

DeepSeekV41RoutedExpertSource::Operand DeepSeekV41SplitExpertSource::routedSetGatherOperand(
    const Experts& experts, DeepSeekV41ExpertProjection projection) {
    return route(projection).routedSetGatherOperand(experts, projection);
}

DeepSeekV41RoutedExpertSource::Operand DeepSeekV41SplitExpertSource::gatherOperand(
    const Experts& experts, DeepSeekV41ExpertProjection projection) {
    return route(projection).gatherOperand(experts, projection);
}

}  // namespace corvane
