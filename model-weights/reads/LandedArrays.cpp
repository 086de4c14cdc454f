/*
 * Builds arrays that differ in who owns their bytes. A ticket array borrows the room of a landed
 * read, while a copied array takes a buffer from hostBytes, fills it and passes it to
 * adoptedArray. The copying loop at the end instead hands out borrowed bytes that are good just
 * for the length of one callback.
 */
#include "model-weights/reads/LandedArrays.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace corvane {

tensor::Dtype arrayDType(PlainDType dtype) {
    switch (dtype) {
        case PlainDType::bfloat16:
            return tensor::bfloat16;
        case PlainDType::float32:
            return tensor::float32;
        case PlainDType::int64:
            return tensor::int64;
    }
    return tensor::bfloat16;
}

tensor::Shape arrayShape(const std::vector<std::int64_t>& shape) {
    tensor::Shape out;
    for (const std::int64_t d : shape) out.push_back(static_cast<std::int32_t>(d));
    return out;
}

tensor::array ticketArray(const ReadTicket& ticket, std::span<std::byte> bytes, tensor::Shape shape,
                          tensor::Dtype dtype) {
    // The deleter frees nothing; the ticket it captures is what keeps the bytes in place until the
    // deleter itself is destroyed.
    return tensor::array(bytes.data(), std::move(shape), dtype, [held = ticket](void*) { (void)held; });
}

std::uint8_t* hostBytes(std::uint64_t bytes) {
    constexpr std::uint64_t alignment = 64;
    // Checked before rounding up, so that adding alignment - 1 cannot wrap.
    if (bytes > std::numeric_limits<std::size_t>::max() - alignment) throw std::bad_alloc();
    // std::aligned_alloc wants a multiple of the alignment: 0 and 1 give 64, 65 gives 128.
    const std::uint64_t rounded = std::max(alignment, (bytes + alignment - 1) / alignment * alignment);
    void* memory = std::aligned_alloc(alignment, static_cast<std::size_t>(rounded));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(memory);
}

tensor::array adoptedArray(void* buffer, tensor::Shape shape, tensor::Dtype dtype) {
    return tensor::array(buffer, std::move(shape), dtype, [](void* memory) { std::free(memory); });
}

tensor::array copiedArray(std::span<const std::byte> bytes, tensor::Shape shape, tensor::Dtype dtype) {
    std::uint8_t* buffer = hostBytes(bytes.size());
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return adoptedArray(buffer, std::move(shape), dtype);
}

void copyAsLanded(std::vector<ReadTicket> tickets,
                  const std::function<void(std::size_t read, std::span<const std::byte> bytes)>& copy) {
    ReadCompletions completions(std::move(tickets));
    while (!completions.done()) {
        for (const std::size_t read : completions.next()) {
            copy(read, completions.ticket(read).bytes());
            // Released after the copy, since the span points into the read's room.
            completions.release(read);
        }
    }
}

}  // namespace corvane
