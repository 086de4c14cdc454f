// What a Qwen4 chat turn needs of a model: a fresh state, prefill and decode steps, the activation
// type its logits were computed in, and the running totals of the bytes it read. The chat session
// and the conversation drive a model through this seam; Qwen4ModelTurns puts a real model behind it
// and tests put a scripted one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/Qwen4Step.hpp"
#include "qwen4/runner/Qwen4StatedRunReads.hpp"
#include "qwen4/state/Qwen4ModelState.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

class Qwen4TurnModel {
public:
    virtual ~Qwen4TurnModel() = default;

    virtual Qwen4ModelState makeState() = 0;
    // The tokens in passes of `passTokens` (absent: one pass), the last one alone when asked.
    virtual Qwen4Step prefill(const std::vector<std::int64_t>& tokens, Qwen4ModelState& state,
                              std::optional<std::int64_t> passTokens, bool lastTokenAlone) = 0;
    virtual Qwen4Step decode(std::int64_t token, Qwen4ModelState& state) = 0;
    virtual tensor::Dtype activationDType() const = 0;
    // Bytes read since the model's container was opened, by weight kind (never falling).
    virtual Qwen4StatedRun::Reads readTotals() const = 0;
};

// A Qwen4Model behind the seam; the model must outlive this object.
class Qwen4ModelTurns final : public Qwen4TurnModel {
public:
    explicit Qwen4ModelTurns(Qwen4Model& model) : model_(model) {}

    Qwen4ModelState makeState() override { return model_.makeState(); }
    Qwen4Step prefill(const std::vector<std::int64_t>& tokens, Qwen4ModelState& state,
                      std::optional<std::int64_t> passTokens, bool lastTokenAlone) override {
        return model_.prefill(tokens, state, passTokens, lastTokenAlone);
    }
    Qwen4Step decode(std::int64_t token, Qwen4ModelState& state) override { return model_.decode(token, state); }
    tensor::Dtype activationDType() const override { return model_.options().activationDType; }
    Qwen4StatedRun::Reads readTotals() const override;

private:
    Qwen4Model& model_;
};

// `later` less `earlier`, field by field; Qwen4Error (operatorInput) when a field went backwards.
Qwen4StatedRun::Reads readsBetween(const Qwen4StatedRun::Reads& earlier, const Qwen4StatedRun::Reads& later);
// Each field divided (whole numbers) by max(1, count).
Qwen4StatedRun::Reads readsPer(const Qwen4StatedRun::Reads& reads, std::int64_t count);

}  // namespace corvane
