/*
 * Recomputes a routed-expert projection in double arithmetic straight from the bytes of its tiles.
 * readHostTile reads one tile stride and splits it into codes and scales. referenceProjection gets
 * such tiles through its tileBytes callback, decodes each nibble with e2m1Value and adds up one
 * dot product per output row. No state is kept between calls, so the callback decides whether a
 * tile is read again or reused.
 */
#include "experts/testing/ExpertReference.hpp"

#include <cmath>
#include <stdexcept>

#include "platform/files/PositionalIO.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane::testing {

HostTile readHostTile(const RoutedExpertContainers::Entry& entry, std::int64_t tile) {
    const auto& layout = entry.layout();
    const sequence_file_io::FileDescriptor descriptor(entry.fileAccess().open(entry.path()));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(layout.tileStride));
    // A short read would leave the buffer's initial zeros in place, and those decode as valid
    // codes, so less than a full stride is an error.
    const auto transfer = preadFull(descriptor.get(), bytes.data(), bytes.size(), layout.tileOffset(tile));
    if (transfer.bytes != bytes.size()) throw std::runtime_error("short tile read in the reference");
    const auto packedBytes = static_cast<std::size_t>(layout.geometry.packedBytesPerTile());
    const auto scaleOffset = static_cast<std::size_t>(layout.scaleOffsetInTile);
    const auto scaleBytes = static_cast<std::size_t>(layout.geometry.scaleBytesPerTile());
    return {std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(packedBytes)),
            std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(scaleOffset),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(scaleOffset + scaleBytes))};
}

double e2m1Value(std::uint8_t code) {
    // The low three bits pick the magnitude and bit 3 negates it: code 13 is index 5 with the sign
    // set, so -3.
    static constexpr double magnitudes[8] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};
    const double magnitude = magnitudes[code & 7u];
    return (code & 8u) != 0 ? -magnitude : magnitude;
}

ReferenceProjection referenceProjection(const std::vector<double>& input, const RoutedExpertContainers::Entry& entry,
                                        const ExpertSelection& selection,
                                        const std::function<HostTile(std::int64_t tile)>& tileBytes) {
    const auto in = static_cast<std::size_t>(entry.inFeatures());
    const auto rows = static_cast<std::size_t>(entry.rowsPerExpert());
    ReferenceProjection result;
    for (std::size_t t = 0; t < selection.size(); ++t) {
        for (const std::int64_t expert : selection[t]) {
            const auto placement = entry.placement(expert);
            if (!placement) throw std::runtime_error("reference: expert in no tile");
            // Asked for once per selected expert of each token, so a repeated id calls tileBytes
            // again.
            const HostTile tile = tileBytes(placement->tile);
            const auto firstRow = static_cast<std::size_t>(placement->localIndex) * rows;
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t row = firstRow + r;
                double sum = 0.0;
                double magnitude = 0.0;
                for (std::size_t c = 0; c < in; ++c) {
                    // Two codes share a byte and 32 columns share a scale: column 37 is the high
                    // nibble of the row's byte 18, under the row's scale 1.
                    const std::uint8_t byte = tile.packed[row * (in / 2) + c / 2];
                    const auto code = static_cast<std::uint8_t>(c % 2 == 0 ? byte & 0x0Fu : byte >> 4);
                    const int exponent = static_cast<int>(tile.scales[row * (in / 32) + c / 32]) - 127;
                    const double term = input[t * in + c] * e2m1Value(code) * std::ldexp(1.0, exponent);
                    sum += term;
                    // Terms of opposite sign can cancel in sum but not here, so a tolerance taken
                    // from magnitude stays meaningful when the result is near zero.
                    magnitude += std::fabs(term);
                }
                result.values.push_back(sum);
                result.magnitudes.push_back(magnitude);
            }
        }
    }
    return result;
}

}  // namespace corvane::testing
