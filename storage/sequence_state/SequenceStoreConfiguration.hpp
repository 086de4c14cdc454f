// The validated description of a sequence-state store: the binding that ties the state to what
// produced it and the streams in their fixed order, with the comparison of two descriptions.
#pragma once

#include "storage/sequence_state/SequenceStateError.hpp"
#include "storage/sequence_state/SequenceStreamDescriptor.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

using SequenceBinding = std::map<std::string, std::string>;

class SequenceStoreConfiguration {
public:
    static constexpr std::size_t maximumStreams = 1024;

    // Checks 1 to 1,024 distinctly named streams, then every binding key against the name rule.
    SequenceStoreConfiguration(SequenceBinding binding, std::vector<SequenceStreamDescriptor> streams);

    const SequenceBinding& binding() const noexcept { return binding_; }
    const std::vector<SequenceStreamDescriptor>& streams() const noexcept { return streams_; }
    std::vector<std::string> streamNames() const;

    // The stream with that exact name; fails with invalidOperation when there is none.
    const SequenceStreamDescriptor& stream(const std::string& name) const;

    // The first difference of this (actual) configuration from `expected`, or nothing.
    std::optional<SequenceStateError> mismatch(const SequenceStoreConfiguration& expected) const;

    bool operator==(const SequenceStoreConfiguration&) const = default;

private:
    SequenceBinding binding_;
    std::vector<SequenceStreamDescriptor> streams_;
};

// The first binding key, in ascending order over both key sets, whose values differ, reported as
// bindingMismatch(key, found value or "absent", expected value or "absent").
std::optional<SequenceStateError> sequenceBindingMismatch(const SequenceBinding& found,
                                                          const SequenceBinding& expected);

// configurationMismatch("*", "streams", ...) when the two name lists differ.
std::optional<SequenceStateError> sequenceStreamNamesMismatch(const std::vector<std::string>& actual,
                                                              const std::vector<std::string>& expected);

}  // namespace corvane
