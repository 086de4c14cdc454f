/*
 * Checks the description of the machine and its operating system. Hardware values come through a
 * SysctlSource, so a fake one can leave out or spoil single values and show how capture falls
 * back. Other tests compare a real capture with sysconf and uname, and turn the records into JSON
 * and back.
 */
#include "storage/environment/DeviceInfo.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace corvane {
namespace {

// Answers from a map and logs the names asked for, so a test can see which queries were made as
// well as what came of them.
class FakeSysctl : public SysctlSource {
public:
    std::map<std::string, std::vector<std::uint8_t>> values;
    // Mutable because read is const in the interface but still has to log.
    mutable std::vector<std::string> asked;
    std::optional<std::vector<std::uint8_t>> read(const std::string& name) const override {
        // Logged before the lookup, so a query for an absent name is recorded too; the rows
        // without hw.ncpu rely on that.
        asked.push_back(name);
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void setInt(const std::string& name, std::int64_t value) {
        // Values are stored as the eight raw bytes of the integer in the machine's own byte order,
        // as a sysctl would return them.
        std::vector<std::uint8_t> bytes(8);
        std::memcpy(bytes.data(), &value, 8);
        values[name] = bytes;
    }
};

TEST(DeviceInfoTest, CoreCountsFallBackAndRefuseNegatives) {
    struct Case {
        std::optional<std::int64_t> logicalMax, ncpu;
        std::optional<std::int64_t> expected;
        bool asksFallback;
    };
    // A negative count is treated like a missing one: -1 leads to the second name, and -2 there
    // leaves no count at all. A usable first value must end the search.
    const Case cases[] = {
        {8, 4, 8, false},
        {std::nullopt, 4, 4, true},
        {-1, 6, 6, true},
        {std::nullopt, std::nullopt, std::nullopt, true},
        {-1, -2, std::nullopt, true},
    };
    for (const auto& c : cases) {
        FakeSysctl source;
        if (c.logicalMax) source.setInt("hw.logicalcpu_max", *c.logicalMax);
        if (c.ncpu) source.setInt("hw.ncpu", *c.ncpu);
        auto info = DeviceInfo::capture(source);
        EXPECT_EQ(info.cpuCoreCount, c.expected);
        const bool asked = std::find(source.asked.begin(), source.asked.end(), "hw.ncpu") != source.asked.end();
        EXPECT_EQ(asked, c.asksFallback);
    }
}

TEST(DeviceInfoTest, JsonWritesAllNineKeysWithNulls) {
    FakeSysctl source;
    auto info = DeviceInfo::capture(source);
    nlohmann::json json = info;
    EXPECT_EQ(json.size(), 9u);
    EXPECT_TRUE(json["modelIdentifier"].is_null());
    EXPECT_TRUE(json["performanceCoreCount"].is_null());
    // The page size is present even with an empty source, so it does not depend on the sysctl
    // values.
    EXPECT_EQ(json["pageSizeBytes"], ::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(json.get<DeviceInfo>(), info);
}

TEST(DeviceInfoTest, ThisMachine) {
    auto info = DeviceInfo::capture();
    EXPECT_EQ(info.activeProcessorCount, ::sysconf(_SC_NPROCESSORS_ONLN));
    // Configured processors include those that are offline, so this number may exceed the active
    // count above.
    EXPECT_EQ(info.cpuCoreCount, ::sysconf(_SC_NPROCESSORS_CONF));
    ASSERT_TRUE(info.physicalCoreCount.has_value());
    EXPECT_LE(*info.physicalCoreCount, *info.cpuCoreCount);
    EXPECT_GT(info.physicalMemoryBytes, 0u);
    EXPECT_TRUE(info.cpuBrand.has_value());
}

TEST(OSInfoTest, VersionTriples) {
    struct Case {
        const char* release;
        const char* version;
    };
    // Takes up to three leading numbers, fills the absent ones with 0 and drops leading zeros:
    // "6.8" becomes 6.8.0 and "4.19.007" becomes 4.19.7. Text after the numbers is ignored.
    const Case cases[] = {
        {"6.1.0-18-amd64", "6.1.0"},
        {"6.18.44-fc-v2633", "6.18.44"},
        {"6.8", "6.8.0"},
        {"5", "5.0.0"},
        {"", "0.0.0"},
        {"4.19.007", "4.19.7"},
        {"x", "0.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(versionTriple(c.release), c.version) << c.release;
}

TEST(OSInfoTest, ThisSystemAndJson) {
    struct utsname uts {};
    ASSERT_EQ(::uname(&uts), 0);
    auto info = OSInfo::current();
    EXPECT_EQ(info.name, "Linux");
    EXPECT_EQ(info.kernelVersion, std::string(uts.release));
    EXPECT_EQ(info.kernelType, "Linux");
    // uname's "version" is the kernel's build text, whereas its "release" holds the version
    // number.
    EXPECT_EQ(info.build, std::string(uts.version));
    EXPECT_EQ(info.version, versionTriple(uts.release));
    OSInfo bare{"Linux", "6.1.0", std::nullopt, std::nullopt, std::nullopt};
    nlohmann::json json = bare;
    // Absent values are written as null and their keys kept, so a reader finds the same five keys
    // in every record.
    EXPECT_EQ(json.dump(), R"({"build":null,"kernelType":null,"kernelVersion":null,"name":"Linux","version":"6.1.0"})");
    EXPECT_EQ(json.get<OSInfo>(), bare);
}

}  // namespace
}  // namespace corvane
