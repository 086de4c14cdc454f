/*
 * Builds a seven-value reference vector in memory and checks how it is loaded, when a comparison
 * with it is refused, and how a device's logits are scored against it. The helpers turn floats
 * into bytes, hash them and wrap both in a lookup, so the loader runs on data the tests control.
 * Refusals are read as exception text through failureOf, which makes the exact wording part of
 * what is checked. Tests load their own copy of the reference and may alter it freely.
 */
#include "scenarios/reference/MacReferenceLogits.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

// Least significant byte first, whatever the host's order: 0.5f has the bits 0x3F000000 and
// becomes 00 00 00 3F.
std::string bytesOf(const std::vector<float>& values) {
    std::string bytes;
    for (const float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
    }
    return bytes;
}

std::string digestOf(const std::string& bytes) {
    const auto digest = SHA256::digest(std::string_view(bytes));
    return hexString(std::span<const std::uint8_t>(digest));
}

// The lambda holds copies, so the lookup stays valid after the caller's strings are gone. A digest
// that does not belong to the bytes stands for a changed resource.
MacReferenceLogits::Lookup carrying(const std::string& bytes, const std::string& digest) {
    return [=] { return std::optional<MacReferenceLogits::Resource>({bytes, digest}); };
}

// Other exception types escape and fail the test; an empty string means that nothing was thrown.
std::string failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const ScenarioError& error) {
        return error.what();
    }
    return "";
}

// The two 3.0 values tie for the largest, and the 0.0 at index 5 lets a test change nothing but
// the sign of a zero.
const std::vector<float> referenceValues{0.5f, -2.0f, 3.0f, 3.0f, 1.25f, 0.0f, -0.75f};

MacReferenceLogits::Reference loadedTestReference() {
    const std::string bytes = bytesOf(referenceValues);
    return MacReferenceLogits::load(carrying(bytes, digestOf(bytes)));
}

TEST(MacReferenceLogits, TheReferencesGreedyIdAndGapComeFromItsVector) {
    const MacReferenceLogits::Reference loaded = loadedTestReference();
    EXPECT_EQ(loaded.logits, referenceValues);
    EXPECT_EQ(loaded.greedyTokenId, 2);  // two equal largest values: the lower index
    EXPECT_EQ(loaded.top1Top2Gap, 0.0);
    // The NaN is neither winner nor runner-up, so the gap is 4.0 - 3.5.
    const auto [greedy, gap] = MacReferenceLogits::greedyAndGap({1.0f, std::nanf(""), 4.0f, 3.5f});
    EXPECT_EQ(greedy, 2);
    EXPECT_EQ(gap, 0.5);
}

TEST(MacReferenceLogits, LoadingRefusesAMissingChangedOrRaggedResource) {
    const std::string bytes = bytesOf(referenceValues);
    EXPECT_EQ(failureOf([] { (void)MacReferenceLogits::load(MacReferenceLogits::bundled()); }),
              "mac-reference-logits.bin is missing from the app bundle");
    std::string changed = bytes;
    // One flipped bit turns the top byte of the first float from 0x3F into 0x3E; the length stays
    // 28 bytes, so only the digest differs.
    changed[3] ^= 1;
    EXPECT_EQ(failureOf([&] { (void)MacReferenceLogits::load(carrying(changed, digestOf(bytes))); }),
              "the bundled Mac reference hashes to " + digestOf(changed) + ", expected " + digestOf(bytes));
    // The digest fits these 29 bytes, which leaves the length as the only thing wrong.
    const std::string ragged = bytes + "x";
    EXPECT_EQ(failureOf([&] { (void)MacReferenceLogits::load(carrying(ragged, digestOf(ragged))); }),
              "the Mac reference is 29 B, not a float32 vector");
}

TEST(MacReferenceLogits, RefusalsComeInTheirOrder) {
    const MacReferenceLogits::Reference r = loadedTestReference();
    std::vector<float> same = referenceValues;
    struct Case {
        const char* name;
        std::function<void()> work;
        std::string message;
    };
    MacReferenceLogits::Reference nanReference = r;
    nanReference.logits[5] = std::nanf("");
    std::vector<float> infiniteDevice = same;
    infiniteDevice[2] = INFINITY;
    MacReferenceLogits::Reference zero = r;
    std::fill(zero.logits.begin(), zero.logits.end(), 0.0f);
    // Several cases break more than one rule to pin the order: the first has a wrong count, a zero
    // reduction length and a NaN gap, and only the count is reported.
    const std::vector<Case> cases{
        {"counts first", [&] { (void)MacReferenceLogits::compare({1.0f}, r, 0, 0, NAN); },
         "the Mac reference has 7 logits, this run produced 1"},
        {"reduction length", [&] { (void)MacReferenceLogits::compare(same, r, 0, 0, 0); },
         "the logits comparison reduction length must be positive, got 0"},
        {"gap", [&] { (void)MacReferenceLogits::compare(same, r, 0, 1, INFINITY); },
         "the device top-1/top-2 gap is not finite"},
        {"reference before device", [&] { (void)MacReferenceLogits::compare(infiniteDevice, nanReference, 0, 1, 0); },
         "the Mac reference contains a non-finite logit at index 5"},
        {"device", [&] { (void)MacReferenceLogits::compare(infiniteDevice, r, 0, 1, 0); },
         "the device output contains a non-finite logit at index 2"},
        {"zero magnitude", [&] { (void)MacReferenceLogits::compare(zero.logits, zero, 0, 1, 0); },
         "the Mac reference has zero magnitude, so output-scale relative error is undefined"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.work), c.message) << c.name;
}

TEST(MacReferenceLogits, IdenticalLogitsHaveAnInfiniteMarginAndSignedZerosDiffer) {
    const MacReferenceLogits::Reference r = loadedTestReference();
    const auto identical = MacReferenceLogits::compare(referenceValues, r, 2, 4096, 0);
    EXPECT_TRUE(identical.bitIdentical);
    EXPECT_EQ(identical.differingElements, 0);
    EXPECT_EQ(identical.relative, 0);
    EXPECT_TRUE(std::isinf(identical.margin));
    EXPECT_TRUE(identical.withinTolerance);
    EXPECT_TRUE(identical.greedyTokensAgree);
    EXPECT_EQ(identical.referenceSHA256, r.sha256);

    std::vector<float> negativeZero = referenceValues;
    // -0.0f equals 0.0f as a number but not in its bits, so one element differs while the relative
    // error stays 0.
    negativeZero[5] = -0.0f;
    const auto signedZero = MacReferenceLogits::compare(negativeZero, r, 3, 4096, 0);
    EXPECT_EQ(signedZero.differingElements, 1);
    EXPECT_FALSE(signedZero.bitIdentical);
    EXPECT_EQ(signedZero.relative, 0);
    EXPECT_FALSE(signedZero.greedyTokensAgree);

    std::vector<float> off = referenceValues;
    // The error is scaled by the largest reference magnitude: 0.003 / 3.0 is 0.001, well above the
    // tolerance of about 4.04e-5 at length 7168.
    off[0] += 0.003f;
    const auto near = MacReferenceLogits::compare(off, r, 2, 7168, 0.5);
    EXPECT_NEAR(near.relative, 0.001, 1e-6);
    EXPECT_FALSE(near.withinTolerance);
    EXPECT_EQ(near.deviceTop1Top2Gap, 0.5);
}

TEST(MacReferenceLogits, TheToleranceGrowsWithTheSquareRootOfTheLength) {
    // The values fit sqrt(length) * 2^-21 with a floor of 1e-5: length 4096 gives 64 * 2^-21 =
    // 2^-15, and the root first passes the floor between 439 and 440.
    EXPECT_EQ(MacReferenceLogits::tolerance(1), 1e-5);
    EXPECT_EQ(MacReferenceLogits::tolerance(439), 1e-5);
    EXPECT_GT(MacReferenceLogits::tolerance(440), 1e-5);
    EXPECT_EQ(MacReferenceLogits::tolerance(4096), 3.0517578125e-5);
    EXPECT_NEAR(MacReferenceLogits::tolerance(7168), 4.037e-5, 1e-8);
}

}  // namespace
}  // namespace corvane
