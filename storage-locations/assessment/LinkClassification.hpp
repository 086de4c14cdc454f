// The class of link a location is attached through: a bandwidth class set by the measured read
// rate alone, with the hardware facts the system reports carried beside it, and how many times
// faster the known USB4 reference link is when the measured rate is of the USB3 Gen2 class or below.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

enum class LinkClass { belowUSB3Gen2, usb3Gen2, ambiguous, usb4OrThunderbolt, internalNVMe };
std::string_view rawValue(LinkClass value);
std::string_view label(LinkClass value);
bool isAtMostUSB3Gen2(LinkClass value);

enum class LinkProvenance { measurement, hardware, both, undetermined };
std::string_view rawValue(LinkProvenance value);

struct HardwareLinkFacts {
    std::string interconnect;
    std::optional<std::string> location;
    std::optional<std::string> bsdName;

    // The location is "Internal", in any case.
    bool isInternal() const;
    bool operator==(const HardwareLinkFacts&) const = default;
    static HardwareLinkFacts decode(const StrictReader& reader);
};

struct LinkReference {
    LinkClass linkClass = LinkClass::ambiguous;
    double bytesPerSecond = 0;
    std::string name;
    std::string source;

    bool operator==(const LinkReference&) const = default;
    static LinkReference decode(const StrictReader& reader);
};

struct LinkClassification {
    LinkClass linkClass = LinkClass::ambiguous;
    std::optional<double> measuredBytesPerSecond;
    LinkProvenance provenance = LinkProvenance::undetermined;
    std::optional<HardwareLinkFacts> hardware;
    std::optional<double> fasterTierMultiple;
    std::optional<std::string> fasterTierName;

    bool isMeasuredAtMostUSB3Gen2() const;
    std::string explanation() const;

    bool operator==(const LinkClassification&) const = default;
    static LinkClassification decode(const StrictReader& reader);
};

struct LinkClassifier {
    static constexpr double usb3Gen2Ceiling = 1'150'000'000;
    static constexpr double usb3Gen2Floor = 600'000'000;
    static constexpr double usb4Floor = 2'300'000'000;
    static constexpr double internalNVMeFloor = 4'000'000'000;

    static const std::array<LinkReference, 3>& references();
    static const LinkReference& iPhoneUSBCReference();

    static LinkClass linkClass(double bytesPerSecond);
    // A rate counts only when present, above 0 and finite.
    static LinkClassification classify(std::optional<double> measuredBytesPerSecond,
                                       std::optional<HardwareLinkFacts> hardware);
};

void to_json(nlohmann::json& json, LinkClass value);
void to_json(nlohmann::json& json, LinkProvenance value);
void to_json(nlohmann::json& json, const HardwareLinkFacts& value);
void to_json(nlohmann::json& json, const LinkReference& value);
// Throws JSONEncodingError-free: non-finite optionals must not be stored (callers check).
void to_json(nlohmann::json& json, const LinkClassification& value);

// The facts of the device behind a path's volume; never fails (nothing when unknown).
class HardwareLinkProbing {
public:
    virtual ~HardwareLinkProbing() = default;
    virtual std::optional<HardwareLinkFacts> probeLink(const std::string& path) const = 0;
};

// From sysfs: the block device behind the path's mount (dm and md followed to a disk), its
// interconnect from the device path ("PCI-Express", "SATA", "USB", "Thunderbolt", "Virtio") and
// "Internal" or "External" from the removable flag and any USB or Thunderbolt ancestor. Mounts
// whose source is not under /dev/ give nothing.
class SysfsHardwareProbe final : public HardwareLinkProbing {
public:
    explicit SysfsHardwareProbe(std::string sysfsRoot = "/sys", std::string mountInfoPath = "/proc/self/mountinfo");
    std::optional<HardwareLinkFacts> probeLink(const std::string& path) const override;

private:
    std::string sysfsRoot;
    std::string mountInfoPath;
};

class UndeterminedHardwareProbe final : public HardwareLinkProbing {
public:
    std::optional<HardwareLinkFacts> probeLink(const std::string&) const override { return std::nullopt; }
};

}  // namespace corvane
