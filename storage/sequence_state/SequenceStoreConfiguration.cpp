/*
 * Builds a store description that is valid from construction on, and explains how two such
 * descriptions differ. mismatch goes from the broad to the narrow: binding, then stream names,
 * then each stream's codec, policy and geometry, stopping at the first difference. The two free
 * functions make the first two steps, and can be called with a bare binding or name list where no
 * whole configuration is at hand.
 */
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"

#include "storage/sequence_state/SequenceNames.hpp"

#include <set>
#include <utility>

namespace corvane {

SequenceStoreConfiguration::SequenceStoreConfiguration(SequenceBinding binding,
                                                       std::vector<SequenceStreamDescriptor> streams)
    : binding_(std::move(binding)), streams_(std::move(streams)) {
    // The set drops repeated names, so a smaller set than the stream list means a duplicate:
    // streams a, b, a give 2 names for 3 streams.
    std::set<std::string> names;
    for (const auto& stream : streams_) names.insert(stream.name());
    if (streams_.empty() || streams_.size() > maximumStreams || names.size() != streams_.size()) {
        throw SequenceStateError::malformed("configuration", "a store needs 1 to 1,024 distinctly named streams");
    }
    // An empty binding passes, since there is no key to check.
    for (const auto& entry : binding_) checkSequenceName(entry.first, "binding field", "configuration");
}

std::vector<std::string> SequenceStoreConfiguration::streamNames() const {
    std::vector<std::string> names;
    names.reserve(streams_.size());
    for (const auto& stream : streams_) names.push_back(stream.name());
    return names;
}

// The returned reference points into streams_, so it is valid only while this configuration lives
// and is not assigned to.
const SequenceStreamDescriptor& SequenceStoreConfiguration::stream(const std::string& name) const {
    for (const auto& stream : streams_) {
        if (stream.name() == name) return stream;
    }
    throw SequenceStateError::invalidOperation("the store has no stream " + name);
}

std::optional<SequenceStateError> SequenceStoreConfiguration::mismatch(
    const SequenceStoreConfiguration& expected) const {
    if (auto difference = sequenceBindingMismatch(binding_, expected.binding_)) return difference;
    // Must come before the loop: equal name lists mean equal lengths and the same name at each
    // index, which is what lets the loop index expected.streams_ with i.
    if (auto difference = sequenceStreamNamesMismatch(streamNames(), expected.streamNames())) return difference;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        const auto& actual = streams_[i];
        const auto& wanted = expected.streams_[i];
        if (actual == wanted) continue;
        if (actual.codec() != wanted.codec()) {
            return SequenceStateError::configurationMismatch(
                actual.name(), "codec", "is " + actual.codec().textForm() + ", expected " + wanted.codec().textForm());
        }
        if (actual.policy() != wanted.policy()) {
            return SequenceStateError::configurationMismatch(
                actual.name(), "policy",
                "is " + actual.policy().textForm() + ", expected " + wanted.policy().textForm());
        }
        // Equality covers name, geometry, codec and policy; the other three are known to be equal
        // here, so geometry is what differs.
        return SequenceStateError::configurationMismatch(actual.name(), "geometry", "differs");
    }
    return std::nullopt;
}

std::optional<SequenceStateError> sequenceBindingMismatch(const SequenceBinding& found,
                                                          const SequenceBinding& expected) {
    std::set<std::string> keys;
    for (const auto& entry : found) keys.insert(entry.first);
    for (const auto& entry : expected) keys.insert(entry.first);
    // The set walks the keys in ascending order. With found {a:1, c:3} and expected {a:1, b:2,
    // c:4}, a matches and b is reported as "absent" against "2"; c is not reached.
    for (const auto& key : keys) {
        const auto f = found.find(key);
        const auto e = expected.find(key);
        const bool hasF = f != found.end();
        const bool hasE = e != expected.end();
        if (hasF && hasE && f->second == e->second) continue;
        return SequenceStateError::bindingMismatch(key, hasF ? f->second : "absent", hasE ? e->second : "absent");
    }
    return std::nullopt;
}

std::optional<SequenceStateError> sequenceStreamNamesMismatch(const std::vector<std::string>& actual,
                                                              const std::vector<std::string>& expected) {
    // Order counts: the same names in another sequence are a mismatch.
    if (actual == expected) return std::nullopt;
    return SequenceStateError::configurationMismatch(
        "*", "streams", "are " + sequenceNameList(actual) + ", expected " + sequenceNameList(expected));
}

}  // namespace corvane
