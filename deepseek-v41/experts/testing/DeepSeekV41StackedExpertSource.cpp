#include "deepseek-v41/experts/testing/DeepSeekV41StackedExpertSource.hpp"

#include <string>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"

namespace corvane {

namespace {

// Every expert of the fetch, handed out at the first call.
class AllThere final : public DeepSeekV41RoutedExpertSource::Arrivals {
public:
    explicit AllThere(std::vector<DeepSeekV41RoutedExpertSource::Arrived> experts) : experts_(std::move(experts)) {}
    std::vector<DeepSeekV41RoutedExpertSource::Arrived> next() override { return std::exchange(experts_, {}); }

private:
    std::vector<DeepSeekV41RoutedExpertSource::Arrived> experts_;
};

}  // namespace

DeepSeekV41StackedExpertSource::DeepSeekV41StackedExpertSource(
    std::map<DeepSeekV41ExpertProjection, MXFP4Weights> stacks)
    : stacks_(std::move(stacks)) {
    bool first = true;
    for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
        const auto found = stacks_.find(projection);
        if (found == stacks_.end() || !found->second.experts()) {
            throw v41::expertsError("stacked expert source: no stack of " + std::string(rawValue(projection)) +
                                    " experts");
        }
        const std::int64_t count = *found->second.experts();
        if (!first && count != experts_) {
            throw v41::expertsError("stacked expert source: the projections' stacks hold different expert counts");
        }
        experts_ = count;
        first = false;
    }
}

std::unique_ptr<DeepSeekV41RoutedExpertSource::Arrivals> DeepSeekV41StackedExpertSource::fetch(const Experts& experts,
                                                                                               bool ahead) {
    (void)ahead;
    fetches_.push_back(experts);
    std::vector<Arrived> arrived;
    arrived.reserve(experts.size());
    for (const std::int64_t expert : experts) {
        if (expert < 0 || expert >= experts_) {
            throw v41::expertsError("stacked expert source: expert " + std::to_string(expert) + " is outside 0..<" +
                                    std::to_string(experts_));
        }
        arrived.push_back({expert, stacks_.at(DeepSeekV41ExpertProjection::gate).expert(expert),
                           stacks_.at(DeepSeekV41ExpertProjection::down).expert(expert),
                           stacks_.at(DeepSeekV41ExpertProjection::up).expert(expert)});
    }
    return std::make_unique<AllThere>(std::move(arrived));
}

DeepSeekV41RoutedExpertSource::Runs DeepSeekV41StackedExpertSource::expertMajorRuns(const RoutedSets& routedSets,
                                                                                    std::int64_t width) {
    Experts flat;
    for (const Experts& set : routedSets) flat.insert(flat.end(), set.begin(), set.end());
    return DeepSeekV41ExpertStaging::expertMajorRuns(flat, width, &DeepSeekV41ExpertStaging::identityKey);
}

}  // namespace corvane
