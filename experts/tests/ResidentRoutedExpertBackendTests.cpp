/*
 * Checks the backend that runs routed expert projections on tiles from container files, comparing
 * its output with a reference worked out on the host from double inputs. The tests write a small
 * synthetic unit into a temporary folder, load it as RoutedExpertContainers and hand that set to
 * the backend, whose constructor opens the files. Construction therefore carries the file-related
 * cases: a cut file, a foreign tile format, and descriptors that must be closed again. Projection
 * calls follow and are refused for an absent layer or an unknown expert id.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <unistd.h>

#include "experts/testing/ArrayValues.hpp"
#include "experts/testing/ExpertReference.hpp"
#include "experts/testing/ResidentRoutedExpertBackend.hpp"
#include "experts/testing/SyntheticExpertUnit.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/containers/TileContainerError.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

// Counts through Linux's /proc, so the descriptor that the directory iterator itself holds is
// included. That extra one is present in every call, so two results can be compared but neither is
// an exact total.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Member order matters: folder exists before the constructor body writes into it, and containers
// is destroyed before the folder goes away.
struct ResidentUnit {
    TemporaryFolder folder{"corvane-resident-"};
    std::shared_ptr<const RoutedExpertContainers> containers;
    explicit ResidentUnit(std::vector<std::int64_t> layers = {0, 1}) {
        testing::SyntheticExpertUnitOptions options;
        options.layers = std::move(layers);
        options.experts = 6;
        options.repeatedSlots = 2;
        (void)testing::writeSyntheticExpertUnit(folder.path(), options);
        containers = std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(folder.path()));
    }
};

// Returns the values widened to double, which is exact, and leaves the same values in floats, so
// reference and backend start from identical numbers. The fixed seed makes runs repeatable.
std::vector<double> randomInput(std::int64_t tokens, std::int64_t in, std::vector<float>& floats) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    floats.resize(static_cast<std::size_t>(tokens * in));
    for (float& value : floats) value = uniform(random);
    return {floats.begin(), floats.end()};
}

TEST(ResidentRoutedExpertBackend, EveryProjectionMatchesTheReferenceAtEveryDispatchSize) {
    ResidentUnit unit;
    // Three tokens with three slots each. Together the rows name all six experts, the second row
    // names expert 2 twice, and experts 0 and 3 occur in two rows, so repeats within and across
    // tokens are covered.
    const ExpertSelection selection{{0, 5, 3}, {2, 2, 4}, {1, 3, 0}};
    std::vector<float> floats;
    const auto values = randomInput(3, 4096, floats);
    const tensor::array input(floats.data(), {3, 4096});
    // The dispatch size may change only how tiles are batched, so each size is held to the same
    // reference.
    for (const std::int64_t perDispatch : {1, 2, 8}) {
        ResidentRoutedExpertBackend backend(unit.containers, perDispatch);
        for (const std::int64_t layer : {0, 1}) {
            for (const ExpertProjection projection : allExpertProjections) {
                const auto& entry = unit.containers->container(layer, projection);
                // The reference reads its tiles through readHostTile from the same entry, so both
                // sides work from the same stored bytes.
                const auto reference = testing::referenceProjection(
                    values, entry, selection, [&](std::int64_t tile) { return testing::readHostTile(entry, tile); });
                const tensor::array y = backend.runProjection(input, layer, projection, selection);
                // Three tokens, three slots and 64 output rows give 576 elements. Fixing the shape
                // first ties the flat index below to the reference's order.
                ASSERT_EQ(y.shape(), (tensor::Shape{3, 3, 64}));
                ASSERT_EQ(y.dtype(), tensor::float32);
                const auto actual = testing::floatValues(y);
                for (std::size_t i = 0; i < actual.size(); ++i) {
                    // The error bound for a float32 sum of 4096 products: 2^-24 is the unit
                    // roundoff, so the first factor is 2^-12, about 0.00024, times the element's
                    // magnitude. The second term covers rounding of the result itself, and 1e-30
                    // keeps the bound above zero when both are zero.
                    const double tolerance = 4096 * std::ldexp(1.0, -24) * reference.magnitudes[i] +
                                             std::ldexp(1.0, -24) * std::fabs(reference.values[i]) + 1e-30;
                    ASSERT_NEAR(actual[i], reference.values[i], tolerance)
                        << "layer " << layer << " " << text(projection) << " element " << i;
                }
            }
        }
    }
}

TEST(ResidentRoutedExpertBackend, ReadsThroughTheEntriesAccessAndClosesEveryDescriptor) {
    TemporaryFolder folder;
    testing::SyntheticExpertUnitOptions options;
    options.projections = {ExpertProjection::w1, ExpertProjection::w2};
    (void)testing::writeSyntheticExpertUnit(folder.path(), options);
    std::vector<std::string> opened;
    ModelFileAccess access = ModelFileAccess::defaultAccess();
    // Copied before the opener is replaced, since a wrapper that called access.opener would call
    // itself.
    const auto inner = access.opener;
    access.opener = [&opened, inner](const std::string& path) {
        opened.push_back(path);
        return inner(path);
    };
    const auto containers =
        std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(folder.path(), access));
    // Loading also goes through the opener, so its paths are dropped here and only those opened by
    // the backend's constructor remain.
    opened.clear();
    const std::size_t before = openDescriptors();
    const ResidentRoutedExpertBackend backend(containers, 0);
    // A request for 0 tiles per dispatch is raised to 1.
    EXPECT_EQ(backend.tilesPerDispatch(), 1);
    // Taken while the backend is still alive, so the descriptors must be closed by the end of
    // construction and not merely by the destructor.
    EXPECT_EQ(openDescriptors(), before);
    // Sorting leaves the order of opening free, while comparing whole vectors still requires that
    // each container is opened exactly once.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{folder.file("layer0-w1.tile"), folder.file("layer0-w2.tile")}));
}

TEST(ResidentRoutedExpertBackend, AContainerEndingInsideItsLastTileIsATruncationError) {
    ResidentUnit unit({0});
    const auto& entry = unit.containers->container(0, ExpertProjection::w2);
    const auto& layout = entry.layout();
    const std::uint64_t lastTile = layout.tileOffset(layout.tileCount - 1);
    // The file is cut after loading, so the layout still describes the full length and the
    // shortage can only surface when the backend reads. Half a stride past lastTile leaves the
    // final tile started but incomplete.
    std::filesystem::resize_file(entry.path(), lastTile + static_cast<std::uint64_t>(layout.tileStride) / 2);
    const std::size_t before = openDescriptors();
    try {
        ResidentRoutedExpertBackend backend(unit.containers, 2);
        FAIL() << "built over a truncated container";
    } catch (const TileContainerError& error) {
        // The error carries the path, the length the layout calls for and the offset of the tile
        // that could not be read whole, not the file's present length.
        EXPECT_EQ(error.errorCase(),
                  TileContainerError::Case(TileContainerError::Truncated{entry.path(), layout.fileBytes(), lastTile}));
    }
    // The constructor threw midway, so this shows that the failing path closes what it had opened.
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ResidentRoutedExpertBackend, RefusesContainersThatAreNotCanonicalMXFP4) {
    const auto affine =
        QuantizedTileContainer::validateGeometry(TileGeometry(128, 4096, 32, 4, TileQuantMode::affine), 1, 1,
                                                 TileContentKind::syntheticDeterministic, std::nullopt);
    // The format must be refused from the layout alone. The opener both sets this flag and throws,
    // so an attempt to open would show even if the exception were translated on the way.
    bool opened = false;
    const ModelFileAccess access{ModelFileAccess::IdentityAssurance::pathReopen, [&opened](const std::string&) -> int {
                                     opened = true;
                                     throw std::runtime_error("not to be opened");
                                 }};
    const auto containers = std::make_shared<const RoutedExpertContainers>(
        "/unit", std::vector<RoutedExpertContainers::Entry>{
                     {0, ExpertProjection::w1, "/unit/affine.tile", affine, 2, 64, 4096, {{0, 1}}, access}});
    try {
        ResidentRoutedExpertBackend backend(containers, 1);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::get<TinyK3Error::Configuration>(error.errorCase()).detail,
                  "/unit/affine.tile does not hold MXFP4 experts (4 bits, groups of 32, E8M0 scales per row): it "
                  "holds affine 4-bit, groups of 32, bfloat16 scales over 1 rows");
    }
    EXPECT_FALSE(opened);
}

TEST(ResidentRoutedExpertBackend, ProjectionRefusalsAndNoOpPrefetch) {
    ResidentUnit unit({0});
    ResidentRoutedExpertBackend backend(unit.containers, 2);
    // Passes by not throwing, and the calls below do not depend on it.
    backend.prefetch(0, {ExpertProjection::w1}, {{0, 1}});
    const tensor::array input = tensor::zeros({1, 4096});
    // The unit holds layer 0 and six experts, so layer 3 and expert 99 are each refused while the
    // other arguments are valid.
    EXPECT_THROW((void)backend.runProjection(input, 3, ExpertProjection::w1, {{0}}), TinyK3Error);
    EXPECT_THROW((void)backend.runProjection(input, 0, ExpertProjection::w1, {{99}}), TinyK3Error);
    // With no tokens there is no selection row to give a slot count, so the second dimension is 0
    // too, while the output width stays 64.
    const tensor::array none = backend.runProjection(tensor::zeros({0, 4096}), 0, ExpertProjection::w1, {});
    EXPECT_EQ(none.shape(), (tensor::Shape{0, 0, 64}));
}

}  // namespace
}  // namespace corvane
