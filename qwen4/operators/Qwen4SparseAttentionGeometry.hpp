// Qwen4 sparse attention (QSA): its error, norm convention and tie rule, and the checked
// geometry with the quantities derived from it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "qwen4/conventions/Qwen4Conventions.hpp"

namespace corvane {

class Qwen4SparseAttentionError : public std::runtime_error {
public:
    static Qwen4SparseAttentionError configuration(std::string message);
    const std::string& message() const noexcept { return message_; }
    friend bool operator==(const Qwen4SparseAttentionError& a, const Qwen4SparseAttentionError& b) {
        return a.message_ == b.message_;
    }

private:
    explicit Qwen4SparseAttentionError(std::string message);
    std::string message_;
};

enum class Qwen4SparseAttentionNormConvention { offsetOne, folded };

std::string_view rawValue(Qwen4SparseAttentionNormConvention convention);

class Qwen4SparseAttentionGeometry {
public:
    // Throws Qwen4SparseAttentionError (configuration) on the first rule broken, or when a product
    // of the fields would overflow.
    Qwen4SparseAttentionGeometry(std::int64_t hiddenSize, std::int64_t heads, std::int64_t keyValueHeads,
                                 std::int64_t headDimension, std::int64_t rotaryDimension, double ropeTheta,
                                 std::int64_t indexerHeads, std::int64_t indexerHeadDimension,
                                 std::int64_t indexerBudget, std::int64_t compressRatio, float normEpsilon,
                                 Qwen4SparseAttentionNormConvention normConvention,
                                 Qwen4SparseAttentionTieRule tieRule);

    // The geometry a Qwen4 configuration gives the model's attention (its rotary dimension the
    // configuration's partial rotary factor of the head), checked as the constructor checks it; the
    // configuration's refusal of the rotary product passes through.
    static Qwen4SparseAttentionGeometry of(const Qwen4Config& config, Qwen4SparseAttentionNormConvention normConvention,
                                           Qwen4SparseAttentionTieRule tieRule);
    // The same geometry where the configuration forms one, for sizing what the attention holds
    // (the conventions change no size); absent where `of` refuses it.
    static std::optional<Qwen4SparseAttentionGeometry> sizedBy(const Qwen4Config& config);

    // The reference geometry (2048 hidden, 16 over 2 heads of 256, ...), unchecked.
    static Qwen4SparseAttentionGeometry reference(Qwen4SparseAttentionNormConvention normConvention,
                                                  Qwen4SparseAttentionTieRule tieRule);

    std::int64_t hiddenSize() const { return hiddenSize_; }
    std::int64_t heads() const { return heads_; }
    std::int64_t keyValueHeads() const { return keyValueHeads_; }
    std::int64_t headDimension() const { return headDimension_; }
    std::int64_t rotaryDimension() const { return rotaryDimension_; }
    double ropeTheta() const { return ropeTheta_; }
    std::int64_t indexerHeads() const { return indexerHeads_; }
    std::int64_t indexerHeadDimension() const { return indexerHeadDimension_; }
    std::int64_t indexerBudget() const { return indexerBudget_; }
    std::int64_t compressRatio() const { return compressRatio_; }
    float normEpsilon() const { return normEpsilon_; }
    Qwen4SparseAttentionNormConvention normConvention() const { return normConvention_; }
    Qwen4SparseAttentionTieRule tieRule() const { return tieRule_; }

    std::int64_t budgetGroups() const { return indexerBudget_ / compressRatio_; }
    std::int64_t completeGroups(std::int64_t position) const { return (position + 1) / compressRatio_; }
    bool isSparse(std::int64_t position) const { return budgetGroups() < completeGroups(position); }
    std::int64_t firstSparsePosition() const { return compressRatio_ * (budgetGroups() + 1) - 1; }
    float attentionScale() const;

    friend bool operator==(const Qwen4SparseAttentionGeometry&, const Qwen4SparseAttentionGeometry&) = default;

private:
    struct Unchecked {};
    Qwen4SparseAttentionGeometry(Unchecked, std::int64_t hiddenSize, std::int64_t heads, std::int64_t keyValueHeads,
                                 std::int64_t headDimension, std::int64_t rotaryDimension, double ropeTheta,
                                 std::int64_t indexerHeads, std::int64_t indexerHeadDimension,
                                 std::int64_t indexerBudget, std::int64_t compressRatio, float normEpsilon,
                                 Qwen4SparseAttentionNormConvention normConvention,
                                 Qwen4SparseAttentionTieRule tieRule);
    void check() const;

    std::int64_t hiddenSize_, heads_, keyValueHeads_, headDimension_, rotaryDimension_;
    double ropeTheta_;
    std::int64_t indexerHeads_, indexerHeadDimension_, indexerBudget_, compressRatio_;
    float normEpsilon_;
    Qwen4SparseAttentionNormConvention normConvention_;
    Qwen4SparseAttentionTieRule tieRule_;
};

}  // namespace corvane
