// What a turn was admitted at when it was priced from the model folder's documents, before the
// folder is verified: the whole price, and the part of it that stands for what the process will
// hold when the runner prices the turn again (what it holds now and what the verification and the
// admission add). The verbose log shows it beside the runner's own price.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct DocumentPrice {
    std::uint64_t requiredBytes = 0;
    std::uint64_t residentBytes = 0;

    bool operator==(const DocumentPrice&) const = default;

    // "price from the documents: requires R B of B B with N B resident at admission"
    std::string line(std::uint64_t budgetBytes) const {
        return "price from the documents: requires " + std::to_string(requiredBytes) + " B of " +
               std::to_string(budgetBytes) + " B with " + std::to_string(residentBytes) + " B resident at admission";
    }
};

}  // namespace corvane
