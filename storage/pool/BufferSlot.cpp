/*
 * Gives out checked sub-ranges of a slot's memory as views that own nothing.
 */
#include "storage/pool/BufferSlot.hpp"

#include <stdexcept>
#include <string>

namespace corvane {

std::span<std::byte> BufferSlot::bytes(std::int64_t offset, std::int64_t count) const {
    // Subtracting offset from the capacity avoids the overflow that offset + count could hit. An
    // offset equal to the capacity passes with count 0.
    if (offset < 0 || count < 0 || offset > capacity_ || count > capacity_ - offset) {
        throw std::out_of_range("slot " + std::to_string(index_) + ": bytes " + std::to_string(offset) + " +" +
                                std::to_string(count) + " lie outside its " + std::to_string(capacity_) +
                                "-byte capacity");
    }
    return {base_ + offset, static_cast<std::size_t>(count)};
}

}  // namespace corvane
