// The size of the computation graph a function builds: the function is exported once,
// traced with concrete inputs, to a function-export file, which is read back. The fields
// before the tape are parsed one by one; primitives are counted by scanning the tape's
// bytes for the length-prefixed names of known primitives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "array-bridge/census/MLXGraphCensusError.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

struct MLXGraphCensus {
    using Function = std::function<std::vector<tensor::array>(const std::vector<tensor::array>&)>;
    using SingleInputFunction = std::function<tensor::array(const tensor::array&)>;

    std::int64_t tapeNodes = 0;                      // the tape length the file records
    std::map<std::string, std::int64_t> primitives;  // known names found in the tape, with counts

    // The census of one trace of `function` with these inputs (1 to 8), exported into a fresh
    // folder under the system's temporary directory that is removed again on every outcome.
    // Throws MLXGraphCensusError (unsupportedArity, or any refusal of read), FileError when
    // the folder or file cannot be made or read, and the array library's export errors.
    static MLXGraphCensus record(const std::vector<tensor::array>& inputs, const Function& function);
    // The same for a function of one array.
    static MLXGraphCensus record(const tensor::array& input, const SingleInputFunction& function);

    // The census of an existing export file. Throws FileError, MLXGraphCensusError.
    static MLXGraphCensus read(const std::string& exportFile);
    // The census of export-file bytes held in memory. Throws MLXGraphCensusError.
    static MLXGraphCensus parse(std::span<const std::uint8_t> bytes);
    // Counts every known name that a length field of 3 to 32 introduces, from `start` on.
    static std::map<std::string, std::int64_t> countPrimitives(std::span<const std::uint8_t> bytes, std::size_t start);

    // The primitive names exporters write, matched exactly; built once, shared.
    static const std::unordered_set<std::string_view>& knownPrimitiveNames();

    // The sum of all counts.
    std::int64_t primitiveCount() const;
    // tapeNodes - primitiveCount: inputs and constants (negative when the scan found more).
    std::int64_t leaves() const { return tapeNodes - primitiveCount(); }
    bool isConsistent() const { return tapeNodes > 0 && tapeNodes >= primitiveCount(); }
    // Largest count first; equal counts by name.
    std::vector<std::pair<std::string, std::int64_t>> sortedPrimitives() const;
    // "5 primitives, 2 leaves, 7 tape nodes; Add 3, Multiply 2"
    std::string summary() const;

    bool operator==(const MLXGraphCensus&) const = default;
};

}  // namespace corvane
