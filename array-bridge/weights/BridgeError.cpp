/*
 * Words the rank refusal once for the error families that share it.
 */
#include "array-bridge/weights/BridgeError.hpp"

#include "array-bridge/text/BridgeText.hpp"

namespace corvane {

std::string BridgeCases::describeShared(const WrongRank& c) { return BridgeText::rankMismatch(c.packed, c.scales); }

}  // namespace corvane
