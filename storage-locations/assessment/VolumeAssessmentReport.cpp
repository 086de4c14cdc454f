/*
 * Produces the text lines for an assessment, converts reports to and from JSON, and implements the
 * two ledgers. The byte, rate and duration helpers feed the verdict, caution and spot test lines.
 * The defaults ledger writes through assessmentReportText and reads back through
 * VolumeAssessmentReport::decode, so the JSON keys here are also its storage format. The in-memory
 * ledger skips JSON and keeps report objects under a mutex.
 */
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"
#include "storage-locations/ledger/LedgerDocument.hpp"

#include <array>
#include <cmath>

#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"
#include "platform/text/NumberText.hpp"
#include "platform/types/Overloaded.hpp"

namespace corvane {
namespace {

// Pads but never shortens; the callers pass remainders of 60, so the result is two characters
// wide.
std::string twoDigits(std::int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); }

}  // namespace

std::string assessmentByteText(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " B";
    static constexpr std::array<const char*, 5> units{"kB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Stops at the last unit, so larger values simply grow in PB. For 2,500,000 bytes the value
    // starts at 2500 kB, is divided once and becomes 2.5 MB.
    while (value >= 1000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    // Keeps about three significant digits: 2.50, 25.0, 250.
    const int digits = value < 10 ? 2 : value < 100 ? 1 : 0;
    return fixedText(value, digits) + " " + units[unit];
}

std::string assessmentRateText(double bytesPerSecond) {
    if (!(bytesPerSecond > 0) || !std::isfinite(bytesPerSecond)) return "\u2014";
    if (bytesPerSecond >= 1e9) return fixedText(bytesPerSecond / 1e9, 2) + " GB/s";
    return fixedText(bytesPerSecond / 1e6, 0) + " MB/s";
}

std::string assessmentDurationText(double seconds) {
    if (seconds < 0 || !std::isfinite(seconds)) return "\u2014";
    // Rounding comes before the split into fields so that it carries over: 59.6 s becomes 60 and
    // prints as 1:00, not 0:60.
    const double rounded = std::round(seconds);
    // Converting a double outside the int64 range is undefined behaviour, and this bound lies just
    // under the largest int64 value, about 9.22e18.
    if (rounded >= 9.2e18) return "\u2014";
    const auto whole = static_cast<std::int64_t>(rounded);
    // 3725 s takes the longer form below: 1 hour, 62 % 60 = 2 minutes, 5 seconds, giving 1:02:05.
    if (whole < 3600) return std::to_string(whole / 60) + ":" + twoDigits(whole % 60);
    return std::to_string(whole / 3600) + ":" + twoDigits(whole / 60 % 60) + ":" + twoDigits(whole % 60);
}

std::string ModelVerdict::summary() const {
    std::string text = fit.displayName + ": ";
    // The visitor must accept every alternative of the verdict, so adding one there fails to
    // compile until it has its own line here.
    text += std::visit(
        Overloaded{
            [](const FitVerdict::AlreadyHere& c) { return assessmentByteText(c.bytesOnDisk) + " already here"; },
            [&](const FitVerdict::Fits& c) {
                // A negative spare count is raised to 0 before the unsigned cast; -1 would
                // otherwise wrap round and print as thousands of petabytes.
                return assessmentByteText(fit.requiredBytes) + " fits, " +
                       assessmentByteText(static_cast<std::uint64_t>(std::max<std::int64_t>(c.spareBytes, 0))) +
                       " to spare";
            },
            [&](const FitVerdict::Short& c) {
                return assessmentByteText(fit.requiredBytes) + " does not fit \u2014 " + assessmentByteText(c.byBytes) +
                       " short of the free space plus " + assessmentByteText(fit.marginBytes) + " margin";
            },
            [](const FitVerdict::Unknown& c) { return "fit unknown \u2014 " + c.reason; },
        },
        fit.verdict.value);
    if (!projection) {
        text += ". No rate was measured here, so no token time is projected";
    } else {
        // The range shows the low and high ends of the band; mid is not printed.
        text += ". \u2248 " + assessmentDurationText(projection->secondsPerTokenLow) + " \u2013 " +
                assessmentDurationText(projection->secondsPerTokenHigh) + " / token at " +
                assessmentRateText(projection->bytesPerSecond);
    }
    return text + ".";
}

bool VolumeAssessmentReport::isStale(SystemTime now) const {
    // The comparison is strict, so a report exactly seven days old is still fresh. One dated later
    // than now gives a negative age and is not stale either.
    return now - assessedAt > std::chrono::seconds(staleAfterSeconds);
}

std::optional<double> VolumeAssessmentReport::measuredSequentialBytesPerSecond() const {
    if (!spot) return std::nullopt;
    return spot->sequentialBytesPerSecond();
}

std::optional<std::string> VolumeAssessmentReport::linkCaution() const {
    // The two tier checks guard the dereferences below. measuredBytesPerSecond has no check of its
    // own, so this relies on isMeasuredAtMostUSB3Gen2 being true only when a measured rate is
    // present.
    if (!classification.isMeasuredAtMostUSB3Gen2() || !classification.fasterTierMultiple ||
        !classification.fasterTierName)
        return std::nullopt;
    const double measured = *classification.measuredBytesPerSecond;
    const double multiple = *classification.fasterTierMultiple;
    // The faster figure is the measured rate times the multiple: 400 MB/s with a multiple of 2.5
    // reads as 1.00 GB/s and 2.5× faster.
    return "This volume is reading at " + assessmentRateText(measured) + ". On this project's " +
           "own bench the same class of enclosure reached " + assessmentRateText(measured * multiple) + " over a " +
           *classification.fasterTierName + " \u2014 about " + fixedText(multiple, 1) +
           "\u00d7 faster. A token here costs that difference.";
}

std::string VolumeAssessmentReport::spotSummary() const {
    // When VolumeAssessor's spot test throws, the caution holds the exception's message, so that
    // message is what appears here.
    if (!spot) return caution.value_or("This location was not measured.");
    return assessmentRateText(spot->sequentialBytesPerSecond()) + " sequential, " +
           assessmentRateText(spot->scatteredBytesPerSecond()) + " scattered, over " +
           assessmentByteText(spot->totalBytesRead()) + " read.";
}

ModelVerdict ModelVerdict::decode(const StrictReader& reader) {
    ModelVerdict verdict{FitCheck::decode(reader.member("fit")), std::nullopt};
    // A missing projection leaves the field empty, which matches to_json leaving the key out when
    // there is none.
    if (const auto projection = reader.optionalMember("projection"))
        verdict.projection = ProjectedTokenTime::decode(*projection);
    return verdict;
}

VolumeAssessmentReport VolumeAssessmentReport::decode(const StrictReader& reader) {
    VolumeAssessmentReport report;
    report.locationPath = reader.string("locationPath");
    report.volumeName = reader.optionalString("volumeName");
    report.volumeMountPath = reader.optionalString("volumeMountPath");
    report.space = FreeSpace::decode(reader.member("space"));
    report.assessedAt = readWholeSecondDate(reader.member("assessedAt"));
    if (const auto spot = reader.optionalMember("spot")) report.spot = ReadSpotResult::decode(*spot);
    report.caution = reader.optionalString("caution");
    report.classification = LinkClassification::decode(reader.member("classification"));
    for (const auto& verdict : reader.member("verdicts").elements())
        report.verdicts.push_back(ModelVerdict::decode(verdict));
    return report;
}

void to_json(nlohmann::json& json, const ModelVerdict& value) {
    json = nlohmann::json{{"fit", value.fit}};
    if (value.projection) json["projection"] = *value.projection;
}

void to_json(nlohmann::json& json, const VolumeAssessmentReport& value) {
    // The time is written in whole seconds, so a report with a fraction of a second does not
    // compare equal to itself after a round trip through JSON.
    json = nlohmann::json{{"locationPath", value.locationPath},
                          {"space", value.space},
                          {"assessedAt", iso8601Text(value.assessedAt, DatePrecision::seconds)},
                          {"classification", value.classification},
                          {"verdicts", value.verdicts}};
    // Absent optionals get no key at all instead of a null, and decode reads these same four
    // through its optional accessors.
    if (value.volumeName) json["volumeName"] = *value.volumeName;
    if (value.volumeMountPath) json["volumeMountPath"] = *value.volumeMountPath;
    if (value.spot) json["spot"] = *value.spot;
    if (value.caution) json["caution"] = *value.caution;
}

std::string assessmentReportText(const VolumeAssessmentReport& report) {
    return jsonText(nlohmann::json(report), JSONTextStyle{.pretty = false, .escapeSlashes = false});
}

// Copies of this ledger share one box, and so the same defaults object. The pointer must not be
// null, as the methods use it unchecked.
UserDefaultsAssessmentLedger::UserDefaultsAssessmentLedger(std::shared_ptr<UserDefaults> defaults, std::string prefix)
    : box(std::make_shared<DefaultsBox>(DefaultsBox{std::move(defaults)})), prefix(std::move(prefix)) {}

void UserDefaultsAssessmentLedger::record(const VolumeAssessmentReport& report) {
    std::string text;
    // The text is complete before anything is written, which is why a failed encoding cannot
    // disturb the entry already stored. The write itself sits outside the try, so an exception
    // from it would reach the caller.
    try {
        text = assessmentReportText(report);
    } catch (const std::exception&) {
        return;
    }
    box->defaults->setData(prefix + report.locationPath, ledgerData(text));
}

std::optional<VolumeAssessmentReport> UserDefaultsAssessmentLedger::latestReport(const std::string& location) const {
    const auto data = box->defaults->data(prefix + location);
    if (!data) return std::nullopt;
    // An entry that cannot be decoded reads as no report, so callers cannot tell it from a missing
    // one. It is left in place until a later record or remove for that path.
    try {
        return VolumeAssessmentReport::decode(ledgerDocument(*data));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void UserDefaultsAssessmentLedger::remove(const std::string& location) { box->defaults->remove(prefix + location); }

void InMemoryAssessmentLedger::record(const VolumeAssessmentReport& report) {
    const std::lock_guard guard(lock);
    // Replaces an existing entry, where a plain insert would keep the older report.
    storage.insert_or_assign(report.locationPath, report);
}

std::optional<VolumeAssessmentReport> InMemoryAssessmentLedger::latestReport(const std::string& location) const {
    const std::lock_guard guard(lock);
    const auto found = storage.find(location);
    if (found == storage.end()) return std::nullopt;
    // The copy is made while the lock is still held, so a later record or remove cannot change
    // what the caller received.
    return found->second;
}

void InMemoryAssessmentLedger::remove(const std::string& location) {
    const std::lock_guard guard(lock);
    storage.erase(location);
}

}  // namespace corvane
