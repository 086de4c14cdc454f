// The interfaces through which the model asks for a pass's Engram rows, and the published source:
// it checks the checkpoint's Engram configuration against the constants it was given, then owns
// one hasher for the sequence. One source per sequence, used from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramHasher.hpp"

namespace corvane {

struct DeepSeekV41Config;

class DeepSeekV41RestorableEngramIndexSource;

class DeepSeekV41EngramIndexSource {
public:
    virtual ~DeepSeekV41EngramIndexSource() = default;
    virtual DeepSeekV41EngramIndices indices(std::span<const std::int64_t> tokens) = 0;
    // This source as one whose state a session can carry and restore; none where it cannot.
    virtual DeepSeekV41RestorableEngramIndexSource* restorable() noexcept { return nullptr; }
    virtual const DeepSeekV41RestorableEngramIndexSource* restorable() const noexcept { return nullptr; }
};

class DeepSeekV41RestorableEngramIndexSource : public DeepSeekV41EngramIndexSource {
public:
    virtual std::vector<std::int64_t> restorableState() const = 0;
    virtual void restore(std::span<const std::int64_t> words) = 0;
    DeepSeekV41RestorableEngramIndexSource* restorable() noexcept final { return this; }
    const DeepSeekV41RestorableEngramIndexSource* restorable() const noexcept final { return this; }
};

class DeepSeekV41PublishedEngramIndexSource final : public DeepSeekV41RestorableEngramIndexSource {
public:
    // Checks the configuration (DeepSeekV41Error, engram), then builds the hasher (DeepSeekV4Error).
    DeepSeekV41PublishedEngramIndexSource(std::shared_ptr<const std::vector<std::int32_t>> classes,
                                          std::int64_t classCount, const DeepSeekV41Config& config,
                                          const DeepSeekV41EngramConstants& constants);

    // Refuses a configuration whose Engram classes, layers or table rows differ from the constants.
    static void checkConstants(const DeepSeekV41Config& config, const DeepSeekV41EngramConstants& constants);

    DeepSeekV41EngramIndices indices(std::span<const std::int64_t> tokens) override;
    std::vector<std::int64_t> restorableState() const override;
    void restore(std::span<const std::int64_t> words) override;

    const DeepSeekV41EngramHasher& hasher() const noexcept { return hasher_; }

private:
    DeepSeekV41EngramHasher hasher_;
};

}  // namespace corvane
