// The refusals of block-FP8 weights: geometries that do not tile, byte counts that do not
// match, non-finite weight and scale codes, and activations the product cannot take.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class BlockFP8BridgeError : public std::runtime_error {
public:
    struct InvalidGeometry {
        std::string text;
        bool operator==(const InvalidGeometry&) const = default;
    };
    // `name` is "packed weights" or "compact scales".
    struct ByteCount {
        std::string name;
        std::int64_t given = 0;
        std::int64_t required = 0;
        bool operator==(const ByteCount&) const = default;
    };
    struct NonFiniteWeight {
        std::int64_t index = 0;
        std::uint8_t value = 0;
        bool operator==(const NonFiniteWeight&) const = default;
    };
    struct NonFiniteScale {
        std::int64_t index = 0;
        bool operator==(const NonFiniteScale&) const = default;
    };
    struct Activation {
        std::string text;
        bool operator==(const Activation&) const = default;
    };
    using Case = std::variant<InvalidGeometry, ByteCount, NonFiniteWeight, NonFiniteScale, Activation>;

    explicit BlockFP8BridgeError(Case errorCase);
    static BlockFP8BridgeError invalidGeometry(std::string text) {
        return BlockFP8BridgeError(InvalidGeometry{std::move(text)});
    }
    static BlockFP8BridgeError activation(std::string text) { return BlockFP8BridgeError(Activation{std::move(text)}); }

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const BlockFP8BridgeError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& errorCase);

private:
    Case case_;
};

}  // namespace corvane
