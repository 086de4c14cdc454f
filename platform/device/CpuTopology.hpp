// Processor topology of this machine read from sysfs: logical, physical, performance
// and efficiency core counts. The sysfs root is injectable so tests can supply a tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane {

struct CpuTopology {
    std::optional<std::int64_t> logicalCpusConfigured;  // _SC_NPROCESSORS_CONF
    std::optional<std::int64_t> logicalCpusOnline;      // _SC_NPROCESSORS_ONLN
    // Distinct (package, core) pairs among the possible CPUs.
    std::optional<std::int64_t> physicalCores;
    // Logical CPUs of the performance and efficiency core types on hybrid CPUs
    // (cpu_core / cpu_atom PMUs); absent on CPUs with one core type.
    std::optional<std::int64_t> performanceLogicalCpus;
    std::optional<std::int64_t> efficiencyLogicalCpus;

    // Cores the system treats as performance cores when it sizes worker pools: the
    // performance-type logical CPUs on hybrid CPUs, else every physical core
    // (falling back to the online logical count, and at least 1).
    std::int64_t performanceCoresForWork() const;

    static CpuTopology read(const std::filesystem::path& sysfsRoot = "/sys");
};

// Counts the CPUs of a kernel cpu-list text such as "0-3,8,10-11"; absent when malformed.
std::optional<std::int64_t> countCpuList(std::string_view list);

}  // namespace corvane
