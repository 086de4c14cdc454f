// The hyper-connection weights load from a generated block unit with the generator's bytes, read
// in field order (each file opened once), and the first failing read or cancellation ends the load
// with its error, leaving no file open once the unit is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/block-weights/DeepSeekV41HyperWeights.hpp"

namespace corvane {
namespace {

using namespace v41testing;
using DeepSeekV41DenseBlock::HyperWeights;

struct Field {
    const char* tensor;  // name without the block prefix
    DeepSeekV41BlockVector vector;
    const tensor::array HyperWeights::*member;
};

const std::vector<Field>& fieldsInOrder() {
    using V = DeepSeekV41BlockVector;
    static const std::vector<Field> fields{
        {"hc_attn_fn", V::hyperAttentionFunction, &HyperWeights::attentionFunction},
        {"hc_attn_base", V::hyperAttentionBase, &HyperWeights::attentionBase},
        {"hc_attn_scale", V::hyperAttentionScale, &HyperWeights::attentionScale},
        {"hc_ffn_fn", V::hyperFeedForwardFunction, &HyperWeights::feedForwardFunction},
        {"hc_ffn_base", V::hyperFeedForwardBase, &HyperWeights::feedForwardBase},
        {"hc_ffn_scale", V::hyperFeedForwardScale, &HyperWeights::feedForwardScale},
        {"attn_norm.weight", V::attentionNorm, &HyperWeights::attentionNorm},
        {"ffn_norm.weight", V::feedForwardNorm, &HyperWeights::feedForwardNorm},
    };
    return fields;
}

TEST(V41HyperWeights, LoadedTensorsEqualTheGeneratedBytes) {
    for (const char* id : {"layers00", "layers03", "mtp00"}) {
        SCOPED_TRACE(id);
        const auto unit = openBlock(goodArtifact(), id);
        const auto& planned = goodPlan().unit(id);
        const HyperWeights weights = HyperWeights::load(*unit);
        for (const Field& field : fieldsInOrder()) {
            const auto* expected = planned.plain(unit->tensorPrefix() + field.tensor);
            ASSERT_NE(expected, nullptr) << field.tensor;
            const tensor::array& loaded = weights.*field.member;
            EXPECT_EQ(arrayBytes(loaded), expected->bytes) << field.tensor;
            EXPECT_EQ(std::vector<std::int64_t>(loaded.shape().begin(), loaded.shape().end()), expected->shape)
                << field.tensor;
            const bool isFloat32 = expected->dtype == DeepSeekV41PlainDType::float32;
            EXPECT_EQ(loaded.dtype(), isFloat32 ? tensor::float32 : tensor::bfloat16) << field.tensor;
        }
    }
}

// Records the file opens of the loads once armed; fails the k-th open, or cancels during the k-th read.
struct FaultPlan {
    bool armed = false;
    int opens = 0;
    int failingOpen = 0;      // 0: none
    int cancelledAtRead = 0;  // the check cancels once this many files were opened; 0: never
    std::vector<std::string> opened;
};

// Each file is opened once, when its first field is read, and stays open with the unit's reads; a
// fresh unit per case, so every case opens its files anew.
TEST(V41HyperWeights, TheKthFailingReadOrCheckEndsTheLoadAfterReadingInFieldOrder) {
    const auto plan = std::make_shared<FaultPlan>();
    ModelFileAccess access = rootedAccess(goodArtifact());
    const auto open = access.opener;
    access.opener = [plan, open](const std::string& reference) {
        if (plan->armed) {
            plan->opened.push_back(reference);
            if (++plan->opens == plan->failingOpen) throw StorageCoreError::posix("open", reference, EIO);
        }
        return open(reference);
    };
    const auto openUnit = [&] {
        return DeepSeekV41BlockArtifact::openManifestData(manifestText(goodArtifact(), "layers02"), "layers02", access,
                                                          goodPlan().sourceRepository, goodPlan().sourceRevision);
    };
    // The files in the order their fields are read, each once.
    std::vector<std::string> filesInOrder;
    {
        const auto unit = openUnit();
        for (const Field& field : fieldsInOrder()) {
            const std::string& reference = unit->plainRecord(field.vector).reference;
            if (std::find(filesInOrder.begin(), filesInOrder.end(), reference) == filesInOrder.end())
                filesInOrder.push_back(reference);
        }
    }
    const std::function<void()> check = [plan] {
        if (plan->cancelledAtRead != 0 && plan->opens == plan->cancelledAtRead) {
            throw DeepSeekV41Error::configuration("cancelled");
        }
    };

    struct Case {
        const char* name;
        bool failOpen;
    };
    for (const Case& fault : {Case{"open fails", true}, Case{"check cancels", false}}) {
        for (int k = 1; k <= static_cast<int>(filesInOrder.size()); ++k) {
            SCOPED_TRACE(std::string(fault.name) + " at read " + std::to_string(k));
            *plan = FaultPlan{};
            const int before = openDescriptorCount();
            auto unit = openUnit();
            plan->armed = true;
            (fault.failOpen ? plan->failingOpen : plan->cancelledAtRead) = k;
            const std::string refusal = v41Refusal([&] { (void)HyperWeights::load(*unit, &check); });
            const std::string openRefusal =
                std::string("other: ") + StorageCoreError::posix("open", filesInOrder[k - 1], EIO).what();
            EXPECT_EQ(refusal, fault.failOpen ? openRefusal : std::string("configuration: cancelled"));
            EXPECT_EQ(plan->opened, std::vector<std::string>(filesInOrder.begin(), filesInOrder.begin() + k));
            unit.reset();
            EXPECT_EQ(openDescriptorCount(), before);
        }
    }
}

}  // namespace
}  // namespace corvane
