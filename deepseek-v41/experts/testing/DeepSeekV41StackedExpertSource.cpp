#include "deepseek-v41/experts/testing/DeepSeekV41StackedExpertSource.hpp"

#include <string>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"

namespace corvane {

namespace {

// Every matrix of the fetch, handed out at the first call.
class AllThere final : public DeepSeekV41RoutedExpertSource::MatrixArrivals {
public:
    explicit AllThere(std::vector<DeepSeekV41RoutedExpertSource::ArrivedMatrix> matrices)
        : matrices_(std::move(matrices)) {}
    std::vector<DeepSeekV41RoutedExpertSource::ArrivedMatrix> next() override { return std::exchange(matrices_, {}); }

private:
    std::vector<DeepSeekV41RoutedExpertSource::ArrivedMatrix> matrices_;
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

std::unique_ptr<DeepSeekV41RoutedExpertSource::MatrixArrivals> DeepSeekV41StackedExpertSource::fetchMatrices(
    const Experts& experts, bool ahead) {
    (void)ahead;
    fetches_.push_back(experts);
    for (const std::int64_t expert : experts) {
        if (expert < 0 || expert >= experts_) {
            throw v41::expertsError("stacked expert source: expert " + std::to_string(expert) + " is outside 0..<" +
                                    std::to_string(experts_));
        }
    }
    std::vector<ArrivedMatrix> arrived;
    arrived.reserve(experts.size() * allDeepSeekV41ExpertProjections.size());
    for (const DeepSeekV41ExpertProjection projection :
         {DeepSeekV41ExpertProjection::gate, DeepSeekV41ExpertProjection::up, DeepSeekV41ExpertProjection::down}) {
        for (std::size_t position = 0; position < experts.size(); ++position) {
            arrived.push_back({position, projection, stacks_.at(projection).expert(experts[position])});
        }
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
