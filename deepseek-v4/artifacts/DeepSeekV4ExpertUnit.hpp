// The routed experts of one published V4 layer unit: the three MXFP4 expert containers (w1, w2, w3,
// one tile per expert) checked against the unit's manifest and headers without reading a tile, and
// handed over as the container set the expert backends are built from. Opening only requires that
// each container carries a digest table; the expert tiles' digests are not checked by the paged
// backend when it reads them (the layer unit's verifyEveryLoad covers its dense tensors only).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-weights/ModelFileAccess.hpp"

namespace corvane {

struct DeepSeekV4ExpertGeometry {
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t expertCount = 0;

    // Throw DeepSeekV4Error (experts) unless all three are positive.
    static DeepSeekV4ExpertGeometry make(std::int64_t hiddenSize, std::int64_t intermediateSize,
                                         std::int64_t expertCount);
    static DeepSeekV4ExpertGeometry fromConfig(const DeepSeekV4Config& config);
    friend bool operator==(const DeepSeekV4ExpertGeometry&, const DeepSeekV4ExpertGeometry&) = default;
};

class DeepSeekV4ExpertUnit {
public:
    // Opens the unit or throws DeepSeekV4Error (experts) naming the first failed rule; the opener's,
    // header reader's and container set's errors pass through. Without a unit folder the files are
    // "<unit id>/<name>" for the opener to resolve. No descriptor stays open.
    static std::shared_ptr<const DeepSeekV4ExpertUnit> open(std::string_view manifestBytes, const std::string& unitID,
                                                            const std::optional<std::string>& unitFolder,
                                                            ModelFileAccess fileAccess,
                                                            DeepSeekV4ExpertGeometry geometry,
                                                            const std::optional<std::string>& sourceRepository,
                                                            const std::optional<std::string>& sourceRevision);

    // "<unit id>-<projection>.mxfp4tile".
    static std::string containerName(const std::string& unitID, ExpertProjection projection);

    const std::string& unitID() const { return unitID_; }
    std::int64_t layer() const { return layer_; }
    const std::string& sourceRepository() const { return sourceRepository_; }
    const std::string& sourceRevision() const { return sourceRevision_; }
    const DeepSeekV4ExpertGeometry& geometry() const { return geometry_; }
    const std::shared_ptr<const RoutedExpertContainers>& containers() const { return containers_; }

private:
    DeepSeekV4ExpertUnit() = default;
    std::string unitID_;
    std::int64_t layer_ = 0;
    std::string sourceRepository_;
    std::string sourceRevision_;
    DeepSeekV4ExpertGeometry geometry_;
    std::shared_ptr<const RoutedExpertContainers> containers_;
};

}  // namespace corvane
