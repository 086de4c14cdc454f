// Named system facts ("hw.model", "hw.ncpu", "kern.osrelease", ...) read by name, as the
// reports ask for them. On Linux each name maps to sysfs, /proc or uname; the source is an
// injectable seam, and the decoding of raw values is the same for every source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// A source of raw fact values by name: text values as their bytes, integers as 8-byte
// (signed) or 4-byte (unsigned) native-endian values. Absent when the fact is unknown.
class SysctlSource {
public:
    virtual ~SysctlSource() = default;
    virtual std::optional<std::vector<std::uint8_t>> read(const std::string& name) const = 0;
};

// This machine's facts: hw.model (DMI product name), machdep.cpu.brand_string (/proc/cpuinfo),
// hw.logicalcpu_max and hw.ncpu (configured CPUs), hw.physicalcpu_max and hw.physicalcpu
// (sysfs topology), hw.perflevel0.logicalcpu and hw.perflevel1.logicalcpu (hybrid CPUs only),
// kern.osversion, kern.osrelease and kern.ostype (uname version, release and system name).
class LinuxSysctlSource final : public SysctlSource {
public:
    explicit LinuxSysctlSource(std::string sysfsRoot = "/sys", std::string procRoot = "/proc");
    std::optional<std::vector<std::uint8_t>> read(const std::string& name) const override;

private:
    std::string sysfsRoot;
    std::string procRoot;
};

const SysctlSource& systemSysctlSource();

namespace Sysctl {
// The text value: bytes up to the first zero byte, invalid UTF-8 replaced; empty is absent.
std::optional<std::string> string(const std::string& name, const SysctlSource& source = systemSysctlSource());
// 8-byte values as signed 64-bit, 4-byte values widened without sign; other sizes absent.
std::optional<std::int64_t> integer(const std::string& name, const SysctlSource& source = systemSysctlSource());
// The integer value, with absent or negative turned into 0.
std::int64_t integerOrZero(const std::string& name, const SysctlSource& source = systemSysctlSource());
}  // namespace Sysctl

}  // namespace corvane
