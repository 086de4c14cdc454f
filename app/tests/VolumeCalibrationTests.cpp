/*
 * Pins the JSON form, the strict decoding and the equality of VolumeCalibration, and the equality
 * of WorkloadTerms. One sample value feeds the calibration tests: it is encoded and decoded again,
 * its document is damaged one key at a time, and its copies are changed one field at a time. The
 * tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "app/volumes/VolumeCalibration.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

// 2.5e9 and 12.5 are exact in binary, so a decoded copy can be compared with plain equality. The
// time is a whole number of seconds, 2027-01-15T08:00:00Z, because the reader refuses fractional
// seconds.
VolumeCalibration volumeCalibrationSample() {
    VolumeCalibration value;
    value.volumeMountPath = "/media/models";
    value.volumeName = "Models";
    value.bytesPerSecond = 2.5e9;
    value.busDescription = "PCI-Express";
    value.measuredAt = SystemTime(std::chrono::seconds(1'800'000'000));
    value.sampleSeconds = 12.5;
    return value;
}

TEST(VolumeCalibration, DocumentRoundTripsAndOmitsAnAbsentName) {
    const VolumeCalibration named = volumeCalibrationSample();
    EXPECT_EQ(VolumeCalibration::decode(StrictReader::parse(volumeCalibrationText(named))), named);
    // Keys come out in alphabetical order, and the rate keeps its ".0" although it is a whole
    // number. A change to either breaks this exact text.
    EXPECT_EQ(volumeCalibrationText(named),
              "{\"busDescription\":\"PCI-Express\",\"bytesPerSecond\":2500000000.0,\"measuredAt\":"
              "\"2027-01-15T08:00:00Z\",\"sampleSeconds\":12.5,\"volumeMountPath\":\"/media/models\","
              "\"volumeName\":\"Models\"}");

    // An absent name is left out of the text altogether, and decoding turns the missing key back
    // into an empty optional.
    VolumeCalibration unnamed = named;
    unnamed.volumeName.reset();
    const std::string text = volumeCalibrationText(unnamed);
    EXPECT_EQ(text.find("volumeName"), std::string::npos);
    EXPECT_EQ(VolumeCalibration::decode(StrictReader::parse(text)), unnamed);
}

TEST(VolumeCalibration, ReaderRefusesMissingOrMistypedKeysAndIgnoresUnknownOnes) {
    const nlohmann::json document = volumeCalibrationSample();
    // Each case damages one key. volumeName has no removal case because its absence is legal.
    // Missing keys are matched by their full path message, mistyped ones only by the key name,
    // which leaves the rest of that wording free.
    const struct {
        const char* name;
        const char* key;
        bool remove;  // else the key gets a value of the wrong type
        const char* expected;
    } cases[] = {
        {"no mount path", "volumeMountPath", true, "$.volumeMountPath: missing"},
        {"no rate", "bytesPerSecond", true, "$.bytesPerSecond: missing"},
        {"no bus", "busDescription", true, "$.busDescription: missing"},
        {"no date", "measuredAt", true, "$.measuredAt: missing"},
        {"no sample length", "sampleSeconds", true, "$.sampleSeconds: missing"},
        {"rate as text", "bytesPerSecond", false, "bytesPerSecond"},
        {"name as a number", "volumeName", false, "volumeName"},
        {"date as a number", "measuredAt", false, "measuredAt"},
    };
    for (const auto& c : cases) {
        nlohmann::json broken = document;
        if (c.remove) {
            broken.erase(c.key);
        } else {
            // The rate is the one number among the mistyped keys, so it gets text. The name and
            // the date are strings in the document, so they get 7.
            broken[c.key] = std::string(c.key) == "bytesPerSecond" ? nlohmann::json("fast") : nlohmann::json(7);
        }
        // Decoding must throw StrictReadError; any other exception type leaves the loop and fails
        // the test. ADD_FAILURE doesn't stop it, so the later cases still run.
        try {
            VolumeCalibration::decode(StrictReader(broken));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const StrictReadError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << c.name << ": " << error.what();
        }
    }

    nlohmann::json extra = document;
    extra["comment"] = "kept by an older build";
    EXPECT_EQ(VolumeCalibration::decode(StrictReader(extra)), volumeCalibrationSample());
    nlohmann::json fractional = document;
    fractional["measuredAt"] = "2027-01-15T08:00:00.250Z";
    EXPECT_THROW(VolumeCalibration::decode(StrictReader(fractional)), StrictReadError);
}

TEST(VolumeCalibration, EqualityTakesEveryField) {
    const VolumeCalibration base = volumeCalibrationSample();
    // A field missing from the comparison would make its changed copy equal to the base and fail
    // under that case's name. A new field needs a case here.
    const struct {
        const char* name;
        std::function<void(VolumeCalibration&)> change;
    } cases[] = {
        {"sample length", [](VolumeCalibration& c) { c.sampleSeconds = 12.75; }},
        {"rate", [](VolumeCalibration& c) { c.bytesPerSecond = 2.4e9; }},
        {"name absent", [](VolumeCalibration& c) { c.volumeName.reset(); }},
        {"bus", [](VolumeCalibration& c) { c.busDescription = "USB"; }},
        {"date", [](VolumeCalibration& c) { c.measuredAt += std::chrono::seconds(1); }},
        {"mount path", [](VolumeCalibration& c) { c.volumeMountPath = "/media/other"; }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps an earlier change from hiding a field that equality
        // ignores.
        VolumeCalibration changed = base;
        c.change(changed);
        EXPECT_NE(changed, base) << c.name;
    }
    EXPECT_EQ(base.id(), "/media/models");
}

TEST(VolumeCalibration, WorkloadTermsCompareEveryField) {
    const WorkloadTerms base{1000, 2000, 0.5, true};
    EXPECT_EQ(base, (WorkloadTerms{1000, 2000, 0.5, true}));
    EXPECT_NE(base, (WorkloadTerms{1001, 2000, 0.5, true}));
    EXPECT_NE(base, (WorkloadTerms{1000, 2001, 0.5, true}));
    EXPECT_NE(base, (WorkloadTerms{1000, 2000, 0.25, true}));
    EXPECT_NE(base, (WorkloadTerms{1000, 2000, 0.5, false}));
    EXPECT_EQ(WorkloadTerms{}, (WorkloadTerms{0, 0, 0.0, false}));
}

}  // namespace
}  // namespace corvane
