/*
 * Walks the expert containers and throws at the first whose tile geometry is not canonical MXFP4,
 * describing what it holds instead.
 */
#include "experts/backend/CanonicalMXFP4.hpp"

#include "model-config/k3/TinyK3Error.hpp"

namespace corvane {

void requireCanonicalMXFP4(const RoutedExpertContainers& containers) {
    for (const auto& [key, entry] : containers.entries()) {
        const TileGeometry& geometry = entry.layout().geometry;
        if (geometry.isCanonicalMXFP4()) continue;
        // The scale type and row block are spelled out too, since a container can match on 4 bits
        // and groups of 32 and still differ there.
        throw TinyK3Error::configuration(
            entry.path() + " does not hold MXFP4 experts (4 bits, groups of 32, E8M0 scales per row): it holds " +
            std::string(name(geometry.quantMode)) + " " + std::to_string(geometry.bits) + "-bit, groups of " +
            std::to_string(geometry.groupSize) + ", " + std::string(name(geometry.scaleDType)) + " scales over " +
            std::to_string(geometry.scaleBlockRows) + " rows");
    }
}

}  // namespace corvane
