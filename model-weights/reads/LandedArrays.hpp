// Arrays over the bytes a model's reads landed: in place, the array holding a copy of the read's
// ticket so the read's room in the arena lives exactly as long as the array; or in host memory of
// the array's own (64-byte aligned, freed when the array library lets go of it), for weights that
// outlive the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "model-weights/units/PlainTensors.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// The array library's element type of a plain tensor's.
tensor::Dtype arrayDType(PlainDType dtype);

// A manifest shape as the array library takes it (every dimension already known to fit 32 bits).
tensor::Shape arrayShape(const std::vector<std::int64_t>& shape);

// An array over `bytes` of a landed read (waited for): no copy.
tensor::array ticketArray(const ReadTicket& ticket, std::span<std::byte> bytes, tensor::Shape shape,
                          tensor::Dtype dtype);

// Host memory of at least `bytes` (and at least 64) bytes, 64-byte aligned, for adoptedArray or
// std::free. Throws std::bad_alloc.
std::uint8_t* hostBytes(std::uint64_t bytes);

// An array over memory from hostBytes (or std::malloc), which the array frees: no copy. A refused
// shape frees it at once.
tensor::array adoptedArray(void* buffer, tensor::Shape shape, tensor::Dtype dtype);

// A copy of `bytes` in host memory of its own.
tensor::array copiedArray(std::span<const std::byte> bytes, tensor::Shape shape, tensor::Dtype dtype);

// Waits for the reads in the order they land, hands each one's index (in `tickets`) and bytes to
// `copy`, and lets the read go at once: its room is back in the arena before the next read is
// waited for, so the reads may together need more room than the arena has. The reads' failures and
// what `copy` throws pass through.
void copyAsLanded(std::vector<ReadTicket> tickets,
                  const std::function<void(std::size_t read, std::span<const std::byte> bytes)>& copy);

}  // namespace corvane
