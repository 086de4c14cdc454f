/*
 * Hashes bytes with SHA-256 by picking a block-compression kernel at run time and handing it whole
 * 64-byte blocks. Updates pass through absorb, which keeps any partial block in the hasher, and
 * finalizing passes through pad, which compresses that remainder with the padding and writes out
 * the digest. The calls that name an implementation take the same path with a kernel looked up per
 * call, while the others share one cached choice. Between updates blockFill stays from 0 to 63.
 */
#include "storage/hashing/SHA256.hpp"

#include <algorithm>
#include <cstring>

#include "storage/hashing/SHA256Kernels.hpp"

namespace corvane {

namespace SHA256 {

namespace {

using Kernel = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t) noexcept;

// Every implementation, slowest first.
constexpr Implementation allImplementations[] = {Implementation::portable, Implementation::x86SSSE3,
                                                 Implementation::x86AVX2, Implementation::x86SHA,
                                                 Implementation::armv8Crypto};

bool isAvailable(Implementation implementation) noexcept {
    switch (implementation) {
        case Implementation::portable:
            return true;
        case Implementation::x86SSSE3:
            return kernels::x86SSSE3Available();
        case Implementation::x86AVX2:
            return kernels::x86AVX2Available();
        case Implementation::x86SHA:
            return kernels::x86SHAAvailable();
        case Implementation::armv8Crypto:
            return kernels::armv8CryptoAvailable();
    }
    // Reached only by a value outside the enumeration, which counts as unavailable and so leads
    // availableKernel to the portable kernel.
    return false;
}

// Makes no check of the CPU, so the caller must pass an implementation that isAvailable accepts;
// running another could hit an illegal instruction.
Kernel kernelFor(Implementation implementation) noexcept {
    switch (implementation) {
        case Implementation::x86SSSE3:
            return kernels::compressX86SSSE3;
        case Implementation::x86AVX2:
            return kernels::compressX86AVX2;
        case Implementation::x86SHA:
            return kernels::compressX86SHA;
        case Implementation::armv8Crypto:
            return kernels::compressArmv8Crypto;
        case Implementation::portable:
            break;
    }
    return kernels::compressPortable;
}

// The kernel of `implementation`, or the portable one where this CPU cannot run it.
Kernel availableKernel(Implementation implementation) noexcept {
    return kernelFor(isAvailable(implementation) ? implementation : Implementation::portable);
}

Implementation chooseImplementation() noexcept {
    Implementation chosen = Implementation::portable;
    for (auto candidate : allImplementations) {
        // The last available candidate wins, so the order of the array is the preference. A CPU
        // with SSSE3 and AVX2 but no SHA extensions ends on x86AVX2.
        if (isAvailable(candidate)) chosen = candidate;
    }
    return chosen;
}

// Chosen once, on first use; the CPU does not change under a running process.
Kernel activeKernel() noexcept {
    static const Kernel kernel = kernelFor(chooseImplementation());
    return kernel;
}

// The hasher's fields do not depend on the kernel, so calls with different implementations can be
// mixed on one message.
void absorb(Hasher& hasher, const void* data, std::size_t count, Kernel compress) noexcept {
    if (data == nullptr || count == 0) return;
    const auto* input = static_cast<const std::uint8_t*>(data);
    hasher.messageBytes += static_cast<std::uint64_t>(count);
    // A started block is topped up first, since blocks must be compressed in message order. With
    // 60 bytes held and 100 arriving, 4 complete the block, 64 are compressed straight from the
    // input and 32 are kept.
    if (hasher.blockFill > 0) {
        const std::size_t fill = static_cast<std::size_t>(hasher.blockFill);
        const std::size_t take = std::min(count, hasher.block.size() - fill);
        std::memcpy(hasher.block.data() + fill, input, take);
        input += take;
        count -= take;
        // Still short of a block: returning here keeps the final copy from overwriting the start
        // of the buffer.
        if (fill + take < hasher.block.size()) {
            hasher.blockFill = static_cast<std::int64_t>(fill + take);
            return;
        }
        compress(hasher.state.data(), hasher.block.data(), 1);
        hasher.blockFill = 0;
    }
    const std::size_t whole = count / 64;
    if (whole > 0) compress(hasher.state.data(), input, whole);
    input += whole * 64;
    count -= whole * 64;
    // At most 63 bytes are left. Older bytes may remain behind them in the buffer, and blockFill
    // marks where the valid ones end.
    std::memcpy(hasher.block.data(), input, count);
    hasher.blockFill = static_cast<std::int64_t>(count);
}

Digest pad(Hasher& hasher, Kernel compress) noexcept {
    const auto fill = static_cast<std::size_t>(hasher.blockFill);
    std::uint8_t tail[128] = {};
    std::memcpy(tail, hasher.block.data(), fill);
    tail[fill] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes, so 55 held bytes still fit one block,
    // while 56 need a second. The zeroed tail supplies the padding between.
    const std::size_t total = fill < 56 ? 64 : 128;
    const std::uint64_t bits = hasher.messageBytes * 8;  // modulo 2^64
    // Stores the length big-endian in the last 8 bytes; a 3-byte message gives 24 bits, so
    // tail[63] is 24 and the seven before it 0.
    for (int i = 0; i < 8; ++i) tail[total - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(hasher.state.data(), tail, total / 64);

    Digest out;
    for (std::size_t i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(hasher.state[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(hasher.state[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(hasher.state[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(hasher.state[i]);
    }
    return out;
}

}  // namespace

std::string_view implementationName(Implementation implementation) {
    switch (implementation) {
        case Implementation::portable:
            return "portable";
        case Implementation::x86SSSE3:
            return "x86-ssse3";
        case Implementation::x86AVX2:
            return "x86-avx2";
        case Implementation::x86SHA:
            return "x86-sha";
        case Implementation::armv8Crypto:
            return "armv8-crypto";
    }
    return "unknown";
}

std::vector<Implementation> availableImplementations() {
    std::vector<Implementation> out;
    for (auto candidate : allImplementations) {
        if (isAvailable(candidate)) out.push_back(candidate);
    }
    return out;
}

Implementation activeImplementation() {
    // Cached apart from the kernel in activeKernel, but both come from chooseImplementation, so
    // they stand for the same code.
    static const Implementation chosen = chooseImplementation();
    return chosen;
}

void compressBlocksWith(Implementation implementation, State& state, const std::uint8_t* data,
                        std::size_t blockCount) noexcept {
    if (blockCount > 0) availableKernel(implementation)(state.data(), data, blockCount);
}

void compressBlocks(State& state, const std::uint8_t* data, std::size_t blockCount) noexcept {
    if (blockCount > 0) activeKernel()(state.data(), data, blockCount);
}

void compressBlock(State& state, const std::uint8_t* block) noexcept { compressBlocks(state, block, 1); }

void Hasher::update(const void* data, std::size_t count) noexcept { absorb(*this, data, count, activeKernel()); }

Digest Hasher::finalize() noexcept { return pad(*this, activeKernel()); }

void Hasher::updateWith(Implementation implementation, const void* data, std::size_t count) noexcept {
    absorb(*this, data, count, availableKernel(implementation));
}

Digest Hasher::finalizeWith(Implementation implementation) noexcept {
    return pad(*this, availableKernel(implementation));
}

Digest digest(const void* data, std::size_t count) noexcept {
    Hasher hasher;
    hasher.update(data, count);
    return hasher.finalize();
}

Digest digestWith(Implementation implementation, const void* data, std::size_t count) noexcept {
    Hasher hasher;
    hasher.updateWith(implementation, data, count);
    return hasher.finalizeWith(implementation);
}

}  // namespace SHA256

std::string hexString(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first, so 0x0a becomes "0a".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace corvane
