/*
 * Checks the configuration built into the program through two routes: the parsed result of
 * bundledK3FlagshipConfig, and the raw JSON bytes with their provenance lists. The failure tests
 * pass a lookup of their own in place of the embedded resources, so a missing or damaged resource
 * can be simulated without touching the build. The last tests pin the resource lookup's answer for
 * an absent name and the error texts that the failures rely on.
 */
#include "kimi-k3/admission/BundledK3FlagshipConfig.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/StrictReader.hpp"
#include "runners/harness/ScenarioError.hpp"

namespace corvane {
namespace {

TEST(BundledK3FlagshipConfig, TheEmbeddedConfigurationHoldsTheFlagshipFigures) {
    const TinyK3Config config = bundledK3FlagshipConfig();
    EXPECT_EQ(config.numHiddenLayers, 93);
    EXPECT_EQ(config.numExperts, 896);
    EXPECT_EQ(config.numExpertsPerToken, 16);
    EXPECT_EQ(config.vocabSize, 163'840);
    EXPECT_EQ(config.hiddenSize, 7'168);
    // A layer is listed either as KDA or as full attention, so the two lists together must account
    // for the 93 layers.
    EXPECT_EQ(config.kdaLayers.size() + config.fullAttentionLayers.size(), 93u);
}

TEST(BundledK3FlagshipConfig, NamesEveryFilledInFieldUnderItsProvenance) {
    const auto bytes = embeddedScenarioResource(k3FlagshipConfigResourceName);
    ASSERT_TRUE(bytes);
    const auto document = nlohmann::json::parse(*bytes);
    const auto& provenance = document.at("corvane_provenance");
    EXPECT_EQ(provenance.at("source"), "fixture");
    // Every configuration key is either one of the flagship's known figures or listed as filled in,
    // apart from the two fixed texts the reader demands.
    std::set<std::string> declared;
    for (const auto& key : provenance.at("known_fields")) declared.insert(key.get<std::string>());
    for (const auto& key : provenance.at("unknown_fields")) declared.insert(key.get<std::string>());
    for (const auto& [key, value] : document.at("text_config").items()) {
        if (key == "hidden_act" || key == "moe_router_activation_func") continue;
        // The nested block is checked by its inner keys: kda_layers must be declared as
        // "text_config.linear_attn_config.kda_layers", and the block's own name is not looked up.
        if (key == "linear_attn_config") {
            for (const auto& [inner, innerValue] : value.items()) {
                EXPECT_TRUE(declared.count("text_config.linear_attn_config." + inner)) << inner;
            }
            continue;
        }
        EXPECT_TRUE(declared.count("text_config." + key)) << key;
    }
}

TEST(BundledK3FlagshipConfig, AMissingResourceIsTheBundleMessage) {
    const ScenarioResourceLookup none = [](std::string_view) { return std::optional<std::string_view>(); };
    try {
        (void)bundledK3FlagshipConfig(none);
        FAIL() << "a missing resource was accepted";
    } catch (const ScenarioError& error) {
        EXPECT_EQ(error.errorCase(),
                  ScenarioError::Case(ScenarioError::Failed{"k3-flagship-config.json is missing from the app bundle"}));
        EXPECT_STREQ(error.what(), "k3-flagship-config.json is missing from the app bundle");
    }
}

TEST(BundledK3FlagshipConfig, AnInvalidResourcePassesTheReadersErrorOn) {
    // Truncated JSON fails in the parser, whereas the "{}" below parses and fails later for want
    // of the configuration's content, hence the two error types.
    const ScenarioResourceLookup broken = [](std::string_view) { return std::optional<std::string_view>("{\"a\":"); };
    EXPECT_THROW((void)bundledK3FlagshipConfig(broken), StrictReadError);
    const ScenarioResourceLookup noText = [](std::string_view) { return std::optional<std::string_view>("{}"); };
    EXPECT_THROW((void)bundledK3FlagshipConfig(noText), TinyK3Error);
}

TEST(ScenarioResources, ShipNoReferenceLogits) { EXPECT_FALSE(scenarioResources()("mac-reference-logits.bin")); }

TEST(ScenarioError, DescribesEachCase) {
    // Only notReady adds a prefix; failed keeps its text unchanged, which the missing-resource
    // test above depends on.
    EXPECT_STREQ(ScenarioError::notReady("defaults only").what(), "not ready: defaults only");
    EXPECT_STREQ(ScenarioError::failed("broken").what(), "broken");
    EXPECT_STREQ(ScenarioError::cancelled().what(), "cancelled");
}

}  // namespace
}  // namespace corvane
