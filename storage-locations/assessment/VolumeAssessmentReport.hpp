// The outcome of assessing one storage location: its volume and free space, the read spot test's
// result (or why there is none), the link class, and for every catalog model whether it fits and
// how long a token would take; the ready-made lines shown beside it; and the ledgers that keep the
// newest report of each location.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/UserDefaults.hpp"
#include "storage-locations/assessment/FitCheck.hpp"
#include "storage-locations/assessment/LinkClassification.hpp"
#include "storage-locations/assessment/ReadSpotTest.hpp"
#include "storage-locations/assessment/TokenTimeProjection.hpp"
#include "storage-locations/space/FreeSpace.hpp"

namespace corvane {

struct ModelVerdict {
    FitCheck fit;
    std::optional<ProjectedTokenTime> projection;

    // "<name>: <fit>. <token time or why none>."
    std::string summary() const;

    bool operator==(const ModelVerdict&) const = default;
    static ModelVerdict decode(const StrictReader& reader);
};

struct VolumeAssessmentReport {
    static constexpr std::int64_t staleAfterSeconds = 604'800;

    std::string locationPath;
    std::optional<std::string> volumeName;
    std::optional<std::string> volumeMountPath;
    FreeSpace space;
    SystemTime assessedAt;
    std::optional<ReadSpotResult> spot;
    std::optional<std::string> caution;
    LinkClassification classification;
    std::vector<ModelVerdict> verdicts;

    // More than seven days after the assessment.
    bool isStale(SystemTime now) const;
    std::optional<double> measuredSequentialBytesPerSecond() const;
    std::optional<std::string> linkCaution() const;
    std::string spotSummary() const;

    bool operator==(const VolumeAssessmentReport&) const = default;
    static VolumeAssessmentReport decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const ModelVerdict& value);
void to_json(nlohmann::json& json, const VolumeAssessmentReport& value);
// Compact, keys sorted, "/" unescaped, dates in whole seconds. Throws JSONEncodingError for a
// number JSON cannot carry.
std::string assessmentReportText(const VolumeAssessmentReport& report);

// Powers of 1000 up to PB: "999 B", "1.00 kB", "150 GB".
std::string assessmentByteText(std::uint64_t bytes);
// "1.00 GB/s", "950 MB/s", "—" for a rate that is not positive and finite.
std::string assessmentRateText(double bytesPerSecond);
// "m:ss" or "h:mm:ss" of the nearest whole second; "—" when negative or not finite.
std::string assessmentDurationText(double seconds);

class AssessmentLedger {
public:
    virtual ~AssessmentLedger() = default;
    virtual void record(const VolumeAssessmentReport& report) = 0;
    // The report kept for exactly this path (no normalisation).
    virtual std::optional<VolumeAssessmentReport> latestReport(const std::string& location) const = 0;
    virtual void remove(const std::string& location) = 0;
};

// Reports as compact JSON data values under prefix + location path. A report that cannot be
// encoded (a non-finite number) is not stored and the earlier one stays.
class UserDefaultsAssessmentLedger final : public AssessmentLedger {
public:
    static constexpr const char* applicationPrefix = "corvane.kit.assessment.";

    UserDefaultsAssessmentLedger(std::shared_ptr<UserDefaults> defaults, std::string prefix);
    void record(const VolumeAssessmentReport& report) override;
    std::optional<VolumeAssessmentReport> latestReport(const std::string& location) const override;
    void remove(const std::string& location) override;

private:
    struct DefaultsBox {
        std::shared_ptr<UserDefaults> defaults;
    };
    std::shared_ptr<DefaultsBox> box;
    std::string prefix;
};

class InMemoryAssessmentLedger final : public AssessmentLedger {
public:
    void record(const VolumeAssessmentReport& report) override;
    std::optional<VolumeAssessmentReport> latestReport(const std::string& location) const override;
    void remove(const std::string& location) override;

private:
    mutable std::mutex lock;
    std::map<std::string, VolumeAssessmentReport> storage;
};

}  // namespace corvane
