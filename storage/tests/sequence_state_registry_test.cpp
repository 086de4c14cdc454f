/*
 * Checks how codec and policy identities resolve to definitions, and how the raw codec, the
 * keep-all policy and the terms types behave. Registry tests take a stream descriptor, whose
 * identities carry an id, a version and parameters, and expect a specific error when one of these
 * has no match. The standard registry serves most of them, and one test builds its own to supply a
 * codec with an unusable size. The terms tests cover request checks and the JSON form, and need no
 * registry.
 */
#include "platform/json/StrictReader.hpp"
#include "storage/sequence_state/SequenceByteCodec.hpp"
#include "storage/sequence_state/SequenceStateRegistry.hpp"
#include "storage/sequence_state/SequenceStateTerms.hpp"

#include "storage/tests/sequence_state_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using E = SequenceStateError;
using namespace sequence_test;

// Fixes the geometry at one default component and varies only the identities, so an error in the
// lookup tests comes from the codec or the policy.
SequenceStreamDescriptor withIdentities(const std::string& name, SequenceCodecIdentity codec,
                                        SequencePolicyIdentity policy) {
    return SequenceStreamDescriptor(name, SequenceStreamGeometry(1, 1, {component()}), std::move(codec),
                                    std::move(policy));
}

TEST(SequenceStateRegistryTest, LooksUpByIdAndVersion) {
    const auto& registry = SequenceStateRegistry::standard();
    const auto kv = stream("kv", 1, 2, {component("k", "float32", {8})});
    // Two rows of eight 4-byte floats make 64 bytes, and the raw codec stores a record at its
    // unencoded size.
    EXPECT_EQ(registry.encodedRecordBytes(kv), 64);
    EXPECT_TRUE(registry.codecDefinition(kv).isLossless);
    EXPECT_TRUE(registry.makePolicy(kv)->keepsEveryRecord());

    // The id exists but version 2 does not, and the version must match too. Version 0 of the
    // policy fails in the same way below.
    EXPECT_SEQUENCE_ERROR(registry.encodedRecordBytes(withIdentities("kv", {"raw", 2, {}}, {"keep-all", 1, {}})),
                          E::unknownCodec("kv", "raw", 2));
    EXPECT_SEQUENCE_ERROR(registry.makePolicy(withIdentities("kv", {"raw", 1, {}}, {"keep-all", 0, {}})),
                          E::unknownPolicy("kv", "keep-all", 0));
    // The names are given as b, a and reported as a, b, so the message does not depend on the
    // order in which parameters were written.
    EXPECT_SEQUENCE_ERROR(
        registry.encodedRecordBytes(withIdentities("kv", {"raw", 1, {{"b", "1"}, {"a", "2"}}}, {"keep-all", 1, {}})),
        E::unsupportedParameters("kv", "codec", "raw", "takes no parameters; given [\"a\", \"b\"]"));
    EXPECT_SEQUENCE_ERROR(registry.makePolicy(withIdentities("kv", {"raw", 1, {}}, {"keep-all", 1, {{"n", "3"}}})),
                          E::unsupportedParameters("kv", "policy", "keep-all", "takes no parameters; given [\"n\"]"));
}

TEST(SequenceStateRegistryTest, ValidateReportsTheFirstProblemInOrder) {
    const auto& registry = SequenceStateRegistry::standard();
    // Both identities of stream a are wrong and so is the policy of stream b. Streams are checked
    // in order and the codec before the policy, so the codec of a is reported first.
    const auto bothBad = withIdentities("a", {"raw", 2, {}}, {"keep-all", 9, {}});
    const auto policyBad = withIdentities("b", {"raw", 1, {}}, {"keep-all", 9, {}});
    EXPECT_SEQUENCE_ERROR(registry.validate(SequenceStoreConfiguration({}, {bothBad, policyBad})),
                          E::unknownCodec("a", "raw", 2));
    // With stream a valid, validation must go on to the second stream and past its valid codec to
    // find the unknown policy.
    EXPECT_SEQUENCE_ERROR(registry.validate(SequenceStoreConfiguration({}, {stream("a"), policyBad})),
                          E::unknownPolicy("b", "keep-all", 9));
    EXPECT_NO_THROW(registry.validate(SequenceStoreConfiguration({}, {stream("a"), stream("b")})));
}

TEST(SequenceStateRegistryTest, RefusesAStoredRecordSizeOutOfRange) {
    // A codec whose size function returns 0. The registry must check the result of that function,
    // since the descriptor itself is valid and the lookup succeeds.
    SequenceCodecDefinition empty{"empty", 1, false, [](const SequenceStreamDescriptor&) -> std::int64_t { return 0; }};
    const SequenceStateRegistry registry({empty}, {SequencePolicyDefinition::keepAll()});
    EXPECT_SEQUENCE_ERROR(registry.encodedRecordBytes(withIdentities("kv", {"empty", 1, {}}, {"keep-all", 1, {}})),
                          E::malformed("configuration", "stream kv: codec empty v1 gives 0 B a record"));
}

// The codec leaves the bytes unchanged, so its work is the length check: 2 records of 10 bytes
// need exactly 20, and 19 are refused. Zero records with no bytes are valid, while a negative
// count is an error even with an empty buffer.
TEST(SequenceStateRegistryTest, RawCodecCopiesWholeRecords) {
    const RawSequenceByteCodec codec;
    const SequenceStreamGeometry geometry(1, 1, {component("k", "uint8", {10})});
    EXPECT_TRUE(codec.encode({}, 0, geometry).empty());
    const SequenceBytes twenty(20, 7);
    EXPECT_EQ(codec.encode(twenty, 2, geometry), twenty);
    EXPECT_EQ(codec.decode(twenty, 2, geometry), twenty);
    EXPECT_SEQUENCE_ERROR(codec.encode(SequenceBytes(19), 2, geometry),
                          E::invalidOperation("raw codec: 19 B are not 2 records of 10 B"));
    EXPECT_SEQUENCE_ERROR(codec.decode({}, -1, geometry), E::arithmeticOverflow("-1 raw records"));
}

TEST(SequenceStateRegistryTest, KeepAllCandidates) {
    const KeepAllSequencePolicy policy;
    // No records give an empty set of ranges, and five give the single half-open range {0, 5},
    // which covers records 0 to 4.
    EXPECT_TRUE(policy.candidateRanges(0).isEmpty());
    EXPECT_EQ(policy.candidateRanges(5).ranges(), (std::vector<SequenceRecordRange>{{0, 5}}));
    EXPECT_EQ(policy.identity().textForm(), "keep-all v1");
}

// Zero is allowed for the first two values. Each refused case has one negative value, yet the
// message repeats all three, and an absent third value reads as "every record a token".
TEST(SequenceStateTermsTest, RequestChecks) {
    EXPECT_NO_THROW(SequenceStateTermsRequest(0, 0, std::nullopt));
    EXPECT_SEQUENCE_ERROR(SequenceStateTermsRequest(-1, 2, std::nullopt),
                          E::invalidOperation("terms asked for -1 positions, 2 a pass and every record a token"));
    EXPECT_SEQUENCE_ERROR(SequenceStateTermsRequest(1, -2, 3),
                          E::invalidOperation("terms asked for 1 positions, -2 a pass and 3 record a token"));
    EXPECT_SEQUENCE_ERROR(SequenceStateTermsRequest(1, 2, -3),
                          E::invalidOperation("terms asked for 1 positions, 2 a pass and -3 record a token"));
}

TEST(SequenceStateTermsTest, CodedFormRoundTrips) {
    // Different small numbers reveal swapped fields. UINT64_MAX does not fit a signed 64-bit
    // integer and is not exact as a double, so the round trip also proves that the value stays
    // unsigned.
    const SequenceStateTerms terms{SequencePlacementKind::paged, 1, 2, 3, 4, 5, UINT64_MAX};
    const nlohmann::json coded = terms;
    EXPECT_EQ(coded.dump(), R"({"placement":"paged","readBytesPerToken":3,"readsPerToken":4,"residentBytes":1,)"
                            R"("storedBytes":2,"transientBytes":18446744073709551615,)"
                            R"("writeBytesPerCommittedPosition":5})");
    EXPECT_EQ(coded.get<SequenceStateTerms>(), terms);

    // The edits are made on copies so that each case starts from a valid form. An unknown
    // placement and an absent field must both throw and not fall back to a default.
    nlohmann::json unknownPlacement = coded;
    unknownPlacement["placement"] = "remote";
    EXPECT_THROW(unknownPlacement.get<SequenceStateTerms>(), StrictReadError);
    nlohmann::json missing = coded;
    missing.erase("transientBytes");
    EXPECT_THROW(missing.get<SequenceStateTerms>(), StrictReadError);
    // Covers the placements that the struct test above does not use, so a name that is written in
    // one way and read in another would show up here.
    for (auto kind : {SequencePlacementKind::resident, SequencePlacementKind::paged, SequencePlacementKind::tiered}) {
        EXPECT_EQ(nlohmann::json(kind).get<SequencePlacementKind>(), kind);
    }
}

}  // namespace
}  // namespace corvane
