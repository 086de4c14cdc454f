/*
 * Builds the exception for the K3 family around one error case and turns that case into its
 * English sentence. The constructor sends the case through describe, which visits the variant with
 * one overload per alternative, so the stored case and the text behind what() come from the same
 * value.
 */
#include "model-config/k3/TinyK3Error.hpp"

#include "model-config/common/ConfigText.hpp"

namespace corvane {

namespace {

// std::visit needs an overload for each alternative of Case; a new alternative without one here
// stops the build.
struct Describe {
    std::string operator()(const TinyK3Error::MissingTensor& c) const {
        return "checkpoint has no tensor named '" + c.name + "'";
    }
    std::string operator()(const TinyK3Error::UnsupportedDType& c) const {
        return "tensor '" + c.name + "' has dtype " + c.dtype + ", which this reader does not decode";
    }
    std::string operator()(const TinyK3Error::MalformedSafetensors& c) const {
        return "safetensors file is malformed: " + c.detail;
    }
    std::string operator()(const TinyK3Error::Configuration& c) const {
        return "config.json cannot be used as a tiny-K3 configuration: " + c.detail;
    }
    std::string operator()(const TinyK3Error::UnsupportedArchitecture& c) const {
        return "this adapter does not implement: " + c.detail;
    }
    // Prints the actual shape before the expected one, the reverse of the field order.
    std::string operator()(const TinyK3Error::ShapeMismatch& c) const {
        return "tensor '" + c.name + "' has shape " + integerListText(c.actual) + ", expected " +
               integerListText(c.expected);
    }
    std::string operator()(const TinyK3Error::Tokenizer& c) const { return "tokenizer: " + c.detail; }
};

}  // namespace

// The base is initialised before errorCase_, so describe reads the case while it is still whole.
// Moving first would build the sentence from emptied strings.
TinyK3Error::TinyK3Error(Case errorCase) : std::runtime_error(describe(errorCase)), errorCase_(std::move(errorCase)) {}

std::string TinyK3Error::describe(const Case& errorCase) { return std::visit(Describe{}, errorCase); }

}  // namespace corvane
