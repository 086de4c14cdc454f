/*
 * Sorts a storage link into a speed class from a measured rate, adds what the system says about
 * the hardware, and words the result for people. Only a measurement can choose a class; hardware
 * facts alone leave it ambiguous, because an interconnect name does not give a speed. The
 * provenance value records which of the two inputs were present, and the explanation text follows
 * it. The probe at the end supplies the hardware facts on systems with sysfs, and the JSON
 * functions store the results under names taken from the tables below.
 */
#include "storage-locations/assessment/LinkClassification.hpp"

#include <cmath>

#include "platform/text/NumberText.hpp"
#include "platform/volumes/MountTable.hpp"
#include "platform/volumes/VolumeProbe.hpp"

namespace corvane {
namespace {

// The order must match the enum's values, because rawValue indexes these tables and enumFrom casts
// the index back. Swapping two entries would silently change the meaning of stored JSON.
constexpr std::array<std::string_view, 5> linkClassNames{"belowUSB3Gen2", "usb3Gen2", "ambiguous", "usb4OrThunderbolt",
                                                         "internalNVMe"};
constexpr std::array<std::string_view, 4> provenanceNames{"measurement", "hardware", "both", "undetermined"};

// The match is exact, including case. The failure call has to throw, since there is no value to
// return after it.
template <typename Enum, std::size_t N>
Enum enumFrom(const StrictReader& reader, const std::array<std::string_view, N>& names) {
    const std::string text = reader.string();
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<Enum>(i);
    reader.fail("one of the known raw values");
}

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters pass
// through untouched.
std::string lowercased(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Leaves off the final full stop because one caller carries on with a clause. A USB link with
// location External gives "The system reports a USB interconnect (external)".
std::string interconnectSentence(const HardwareLinkFacts& facts) {
    std::string text = "The system reports a " + facts.interconnect + " interconnect";
    if (facts.location) text += " (" + lowercased(*facts.location) + ")";
    return text;
}

// NaN fails the comparison with 0, and infinity needs the separate test. Whatever passes can be
// divided by.
bool usable(std::optional<double> rate) { return rate && *rate > 0 && std::isfinite(*rate); }

}  // namespace

std::string_view rawValue(LinkClass value) { return linkClassNames[static_cast<std::size_t>(value)]; }
std::string_view rawValue(LinkProvenance value) { return provenanceNames[static_cast<std::size_t>(value)]; }

std::string_view label(LinkClass value) {
    switch (value) {
        case LinkClass::belowUSB3Gen2:
            return "slower than USB3 Gen2";
        case LinkClass::usb3Gen2:
            return "USB3 Gen2 class";
        case LinkClass::ambiguous:
            return "between the known ceilings";
        case LinkClass::usb4OrThunderbolt:
            return "USB4 / Thunderbolt class";
        case LinkClass::internalNVMe:
            return "internal NVMe class";
    }
    // Reached only by a value outside the named cases.
    return "";
}

// The ambiguous class is left out although it lies just above these two: such a rate is already
// over the USB3 Gen2 ceiling.
bool isAtMostUSB3Gen2(LinkClass value) { return value == LinkClass::belowUSB3Gen2 || value == LinkClass::usb3Gen2; }

// An absent location counts as not internal. Case is ignored, so the probe's "Internal" matches.
bool HardwareLinkFacts::isInternal() const { return location && lowercased(*location) == "internal"; }

// Built once and valid until the program ends, so callers may keep references to it. The
// classifier looks up the USB4 entry by its class; without that entry no faster tier would be
// reported.
const std::array<LinkReference, 3>& LinkClassifier::references() {
    static const std::array<LinkReference, 3> table{
        LinkReference{LinkClass::usb3Gen2, 950'000'000, "USB3 Gen2, 10 Gb/s",
                      "docs/experiments/2026-08-11-readahead-mac.md"},
        LinkReference{LinkClass::usb4OrThunderbolt, 2'840'000'000, "USB4 tunnel, 40 Gb/s",
                      "docs/experiments/2026-08-11-readahead-mac.md"},
        LinkReference{LinkClass::internalNVMe, 6'900'000'000, "internal Apple SSD",
                      "docs/experiments/2026-08-08-mac-internal-storage-curves.md"}};
    return table;
}

// Kept out of the table above, so loops over the references do not see a second USB3 Gen2 entry.
const LinkReference& LinkClassifier::iPhoneUSBCReference() {
    static const LinkReference reference{LinkClass::usb3Gen2, 923'000'000, "iPhone USB-C port",
                                         "docs/experiments/2026-08-10-m10-k3-iphone.md"};
    return reference;
}

// Tests run from fastest to slowest and the first match wins, so their order matters. Floors
// belong to their class, and a rate exactly at the USB3 Gen2 ceiling is still USB3 Gen2, because
// that test is strict.
LinkClass LinkClassifier::linkClass(double rate) {
    if (rate >= internalNVMeFloor) return LinkClass::internalNVMe;
    if (rate >= usb4Floor) return LinkClass::usb4OrThunderbolt;
    if (rate > usb3Gen2Ceiling) return LinkClass::ambiguous;
    if (rate >= usb3Gen2Floor) return LinkClass::usb3Gen2;
    return LinkClass::belowUSB3Gen2;
}

LinkClassification LinkClassifier::classify(std::optional<double> measured, std::optional<HardwareLinkFacts> hardware) {
    LinkClassification result;
    result.hardware = std::move(hardware);
    // An unusable rate is dropped and not stored, so the result looks the same as if nothing had
    // been measured.
    if (!usable(measured)) {
        result.linkClass = LinkClass::ambiguous;
        result.provenance = result.hardware ? LinkProvenance::hardware : LinkProvenance::undetermined;
        return result;
    }
    result.linkClass = linkClass(*measured);
    result.measuredBytesPerSecond = measured;
    result.provenance = result.hardware ? LinkProvenance::both : LinkProvenance::measurement;
    // Only the two slow classes are told what a faster link would bring; an ambiguous result gets
    // no such comparison.
    if (isAtMostUSB3Gen2(result.linkClass)) {
        for (const auto& reference : references())
            if (reference.linkClass == LinkClass::usb4OrThunderbolt) {
                // The measured rate was checked to be positive and finite, so the division is
                // sound. A measured 710'000'000 B/s gives a multiple of 4.0.
                result.fasterTierMultiple = reference.bytesPerSecond / *measured;
                result.fasterTierName = reference.name;
                break;
            }
    }
    return result;
}

// The rate is tested as well as the class, because a decoded value may name a slow class without
// carrying a measurement.
bool LinkClassification::isMeasuredAtMostUSB3Gen2() const {
    return isAtMostUSB3Gen2(linkClass) && measuredBytesPerSecond.has_value();
}

std::string LinkClassification::explanation() const {
    switch (provenance) {
        case LinkProvenance::hardware:
            // The classifier does not produce this combination, but decoding can, since it does
            // not compare the fields with one another.
            if (!hardware) return "The link is undetermined.";
            return interconnectSentence(*hardware) +
                   ", which names a family and not a speed. Nothing has been measured here, so no rate is claimed.";
        case LinkProvenance::undetermined:
            return "Nothing was measured and the system did not say what this volume is attached to, so its link is "
                   "undetermined.";
        case LinkProvenance::measurement:
        case LinkProvenance::both: {
            // Decimal gigabytes with two places: 923'000'000 B/s reads "0.92 GB/s measured". A
            // decoded value without a rate would read 0.00.
            std::string text = fixedText(measuredBytesPerSecond.value_or(0) / 1e9, 2) + " GB/s measured \u2014 " +
                               std::string(label(linkClass)) + ".";
            if (provenance == LinkProvenance::both && hardware) text += " " + interconnectSentence(*hardware) + ".";
            return text;
        }
    }
    return "";
}

HardwareLinkFacts HardwareLinkFacts::decode(const StrictReader& reader) {
    return HardwareLinkFacts{reader.string("interconnect"), reader.optionalString("location"),
                             reader.optionalString("bsdName")};
}

LinkReference LinkReference::decode(const StrictReader& reader) {
    return LinkReference{enumFrom<LinkClass>(reader.member("linkClass"), linkClassNames),
                         reader.number("bytesPerSecond"), reader.string("name"), reader.string("source")};
}

// Fields are taken as stored. Neither the class nor the faster tier is worked out again from the
// rate, so old results keep their classification if the thresholds change.
LinkClassification LinkClassification::decode(const StrictReader& reader) {
    LinkClassification value;
    value.linkClass = enumFrom<LinkClass>(reader.member("linkClass"), linkClassNames);
    value.measuredBytesPerSecond = reader.optionalNumber("measuredBytesPerSecond");
    value.provenance = enumFrom<LinkProvenance>(reader.member("provenance"), provenanceNames);
    if (const auto hardware = reader.optionalMember("hardware")) value.hardware = HardwareLinkFacts::decode(*hardware);
    value.fasterTierMultiple = reader.optionalNumber("fasterTierMultiple");
    value.fasterTierName = reader.optionalString("fasterTierName");
    return value;
}

// With these two overloads the enums are written as names in the objects below, not as numbers.
void to_json(nlohmann::json& json, LinkClass value) { json = std::string(rawValue(value)); }
void to_json(nlohmann::json& json, LinkProvenance value) { json = std::string(rawValue(value)); }

void to_json(nlohmann::json& json, const HardwareLinkFacts& value) {
    json = nlohmann::json{{"interconnect", value.interconnect}};
    if (value.location) json["location"] = *value.location;
    if (value.bsdName) json["bsdName"] = *value.bsdName;
}

void to_json(nlohmann::json& json, const LinkReference& value) {
    json = nlohmann::json{{"linkClass", value.linkClass},
                          {"bytesPerSecond", value.bytesPerSecond},
                          {"name", value.name},
                          {"source", value.source}};
}

// Empty fields are left out instead of written as null, and the decoder reads the same fields as
// optional.
void to_json(nlohmann::json& json, const LinkClassification& value) {
    json = nlohmann::json{{"linkClass", value.linkClass}, {"provenance", value.provenance}};
    if (value.measuredBytesPerSecond) json["measuredBytesPerSecond"] = *value.measuredBytesPerSecond;
    if (value.hardware) json["hardware"] = *value.hardware;
    if (value.fasterTierMultiple) json["fasterTierMultiple"] = *value.fasterTierMultiple;
    if (value.fasterTierName) json["fasterTierName"] = *value.fasterTierName;
}

// Both locations are parameters, so the probe can be pointed at a prepared directory tree and
// mount list.
SysfsHardwareProbe::SysfsHardwareProbe(std::string sysfsRoot, std::string mountInfoPath)
    : sysfsRoot(std::move(sysfsRoot)), mountInfoPath(std::move(mountInfoPath)) {}

// Goes from the path to the mount that contains it, and from that mount's device numbers to the
// block device facts. Mounts whose source is not under /dev/, such as tmpfs, give no answer.
std::optional<HardwareLinkFacts> SysfsHardwareProbe::probeLink(const std::string& path) const {
    const auto mount = mountContaining(path, readMountTable(mountInfoPath));
    if (!mount || !mount->source.starts_with("/dev/")) return std::nullopt;
    const auto facts = blockDeviceFacts(mount->major, mount->minor, sysfsRoot);
    // Without an interconnect name there is nothing to report, even if other facts were found.
    if (!facts || !facts->interconnect) return std::nullopt;
    HardwareLinkFacts link;
    link.interconnect = *facts->interconnect;
    // Either sign is enough for External; a device with neither is called Internal.
    link.location = facts->external || facts->removable == true ? "External" : "Internal";
    // Drops the five characters of "/dev/", so "/dev/sda1" becomes "sda1". The prefix test above
    // makes sure they are there.
    link.bsdName = mount->source.substr(5);
    return link;
}

}  // namespace corvane
