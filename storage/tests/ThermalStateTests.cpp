/*
 * Checks that the raw thermal states 0 to 3 map to their names and other numbers to "unknown",
 * both directly and through a source.
 */
#include "storage/core/ThermalState.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

class FixedThermal final : public ThermalSource {
public:
    explicit FixedThermal(int state) : state_(state) {}
    int currentState() const override { return state_; }

private:
    int state_;
};

TEST(ThermalState, NamesByRawValue) {
    const std::pair<int, std::string_view> rows[] = {{0, "nominal"},  {1, "fair"},    {2, "serious"},
                                                     {3, "critical"}, {7, "unknown"}, {-1, "unknown"}};
    for (const auto& [raw, name] : rows) {
        EXPECT_EQ(ThermalState::name(raw), name);
        // The fixed source sends the same number through currentName, so both routes must agree.
        EXPECT_EQ(ThermalState::currentName(FixedThermal(raw)), name);
    }
}

TEST(ThermalState, CurrentNameIsAKnownState) {
    // Without an argument this asks the default source on the running machine. Any of the four
    // names is accepted, but "unknown" fails.
    const std::string_view name = ThermalState::currentName();
    EXPECT_TRUE(name == "nominal" || name == "fair" || name == "serious" || name == "critical") << name;
}

}  // namespace
}  // namespace corvane
