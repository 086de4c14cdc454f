// The coded K3 development binding: registering an unpublished tree (the prefix in any letter
// case), the transport's and the catalog's refusals leaving the binding as it was, rebinding, and
// the snapshot rewrite.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog/snapshot/BundledCatalog.hpp"
#include "hub/digests/FileDigest.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "run-control/runtimes/K3CodedDevelopmentBinding.hpp"

namespace corvane {
namespace {

// Binds small in-memory trees through a rig that joins the transport and the binding, then reads
// the binding's fields back. A successful bind returns the descriptor, stores it with the root
// path and the self-attested paths, and drops an earlier refusal. A bind that throws leaves those
// fields alone. Once bound, applying() adds the descriptor to snapshots that lack the coded model.
// The revision is shared by the trees and the fetch, which has to ask for the one that was
// registered.
const std::string codedBindingRevision = "0123456789abcdef0123456789abcdef01234567";

// The entries share one digest, so they differ in path, size and payload flag.
RepoFile codedBindingFile(std::string path, std::uint64_t size, bool payload) {
    return RepoFile{std::move(path), size, FileDigest::sha256(std::string(64, 'a')), payload};
}

// The smallest tree these tests bind: an index that is not payload and one coded payload file.
// Tests that need another payload change files[1], so the order of the two entries matters.
UnpublishedCodedK3Tree::Built codedBindingTree(std::string repository, std::vector<std::string> selfAttested = {}) {
    return {{std::move(repository), codedBindingRevision},
            {codedBindingFile("index.json", 3, false), codedBindingFile("layer00/layer00.coded", 10, true)},
            std::move(selfAttested)};
}

// The transport must stay declared above the binding. Members are initialised in declaration
// order, and the binding's initialiser reads the transport.
struct CodedBindingRig {
    std::shared_ptr<UnpublishedTreeTransport> transport =
        std::make_shared<UnpublishedTreeTransport>(std::make_shared<URLSessionTransport>());
    K3CodedDevelopmentBinding binding{transport};
};

TEST(K3CodedDevelopmentBinding, ATreeUnderTheUnpublishedPrefixInAnyCaseIsBoundAndServed) {
    CodedBindingRig rig;
    const ModelDescriptor descriptor =
        rig.binding.bind(codedBindingTree("UNPUBLISHED/Kimi-K3-coded-corvane", {"index.json"}), "/models/coded",
                         bundledCatalogSnapshot());
    EXPECT_EQ(descriptor.id, ModelID::kimiK3Coded);
    EXPECT_EQ(rig.binding.descriptor(), descriptor);
    EXPECT_EQ(rig.binding.boundRootPath(), "/models/coded");
    EXPECT_EQ(rig.binding.selfAttested(), (std::vector<std::string>{"index.json"}));
    // The transport answers the tree from memory under the lower-cased id.
    const RepositoryTree tree =
        rig.binding.treeClient().fetchTree("unpublished/kimi-k3-coded-corvane", codedBindingRevision);
    EXPECT_EQ(tree.files.size(), 2u);
}

TEST(K3CodedDevelopmentBinding, RefusalsChangeNoField) {
    CodedBindingRig rig;
    // Set beforehand so that the last check can tell a refusal left alone from one that was
    // cleared or overwritten.
    rig.binding.setRefusal("earlier");
    try {
        rig.binding.bind(codedBindingTree("selvarek/Kimi-K3-coded-corvane"), "/a", bundledCatalogSnapshot());
        FAIL();
    } catch (const UnpublishedCodedK3Tree::Refusal& refusal) {
        EXPECT_EQ(refusal.description(),
                  "selvarek/Kimi-K3-coded-corvane is not an unpublished stand-in and is fetched from the Hub");
    }
    // The prefix is accepted this time, but the payload is no longer a coded file, so bind() fails
    // for a different reason than above.
    UnpublishedCodedK3Tree::Built notCoded = codedBindingTree("unpublished/Kimi-K3-coded-corvane");
    notCoded.files[1] = codedBindingFile("layer00/weights.safetensors", 10, true);
    EXPECT_ANY_THROW(rig.binding.bind(notCoded, "/b", bundledCatalogSnapshot()));
    // Read after both failures, so bind() may store its fields only once nothing can throw any
    // more.
    EXPECT_FALSE(rig.binding.descriptor());
    EXPECT_FALSE(rig.binding.boundRootPath());
    EXPECT_TRUE(rig.binding.selfAttested().empty());
    EXPECT_EQ(rig.binding.refusal(), "earlier");
}

TEST(K3CodedDevelopmentBinding, BindingAgainReplacesTheBindingAndClearsTheRefusal) {
    CodedBindingRig rig;
    rig.binding.bind(codedBindingTree("unpublished/Kimi-K3-coded-corvane", {"a"}), "/first", bundledCatalogSnapshot());
    rig.binding.setRefusal("failed in between");
    UnpublishedCodedK3Tree::Built second = codedBindingTree("unpublished/Kimi-K3-coded-corvane", {"b"});
    // The payload grows from 10 to 20 bytes while repository and revision stay the same, so the
    // second tree replaces the first under an identical key.
    second.files[1].sizeBytes = 20;
    const ModelDescriptor descriptor = rig.binding.bind(second, "/second", bundledCatalogSnapshot());
    EXPECT_EQ(rig.binding.descriptor(), descriptor);
    EXPECT_EQ(rig.binding.boundRootPath(), "/second");
    EXPECT_EQ(rig.binding.selfAttested(), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(rig.binding.refusal());
}

// Covers three states in turn: nothing bound, bound with the model absent, and bound with the
// model already present.
TEST(K3CodedDevelopmentBinding, SnapshotsGainTheDescriptorOnlyWhenTheyLackTheCodedModel) {
    CodedBindingRig rig;
    ModelCatalogSnapshot snapshot = bundledCatalogSnapshot();
    // Removes the coded model should the bundled catalog list it; otherwise applying() would have
    // nothing to add.
    snapshot.models.erase(std::remove_if(snapshot.models.begin(), snapshot.models.end(),
                                         [](const ModelDescriptor& m) { return m.id == ModelID::kimiK3Coded; }),
                          snapshot.models.end());
    // Set explicitly so that the later comparison shows the origin being carried over from the
    // snapshot passed in.
    snapshot.origin = ModelCatalogSnapshot::Origin::cached;
    // With no descriptor bound, the snapshot comes back equal to the one given.
    EXPECT_EQ(rig.binding.applying(snapshot), snapshot);

    const ModelDescriptor descriptor =
        rig.binding.bind(codedBindingTree("unpublished/Kimi-K3-coded-corvane"), "/c", bundledCatalogSnapshot());
    const ModelCatalogSnapshot applied = rig.binding.applying(snapshot);
    ASSERT_EQ(applied.models.size(), snapshot.models.size() + 1);
    // The descriptor goes at the end, so the models already listed keep their positions.
    EXPECT_EQ(applied.models.back(), descriptor);
    EXPECT_EQ(applied.generatedAt, snapshot.generatedAt);
    EXPECT_EQ(applied.origin, snapshot.origin);
    EXPECT_EQ(applied.retained, snapshot.retained);

    // Applying a second time adds no duplicate, since the snapshot now holds the coded model.
    EXPECT_EQ(rig.binding.applying(applied), applied);
}

}  // namespace
}  // namespace corvane
