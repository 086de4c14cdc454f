// The compact input of the container targets (tile and engram containers). Their files are a
// 16 KiB header whose fields fill only its first bytes, then pages or tiles sized by those fields;
// a whole file as input spends nearly every mutation on bytes no check reads. So an input is a
// control byte, the header's first `headerPrefix` bytes (the rest of the 16 KiB zero) and the
// bytes that fill the body. When the header parses, the file is cut to the length it describes,
// one byte short or one byte over, as the control byte says, so inputs get past the length check.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::fuzz {

// How the file's length follows the header (control bits 0-1).
enum class ContainerLength : std::uint8_t { described = 0, oneShort = 1, oneOver = 2, asGiven = 3 };

struct ContainerInput {
    std::uint8_t control = 0;
    std::vector<std::uint8_t> header;  // always headerBytes long
    std::span<const std::uint8_t> body;

    ContainerLength length() const { return static_cast<ContainerLength>(control & 3); }
};

inline ContainerInput splitContainerInput(std::span<const std::uint8_t> input, std::size_t headerBytes,
                                          std::size_t headerPrefix) {
    ContainerInput parts;
    parts.header.assign(headerBytes, 0);
    if (input.empty()) return parts;
    parts.control = input[0];
    input = input.subspan(1);
    const std::size_t prefix = std::min({input.size(), headerPrefix, headerBytes});
    std::copy_n(input.begin(), prefix, parts.header.begin());
    parts.body = input.subspan(prefix);
    return parts;
}

// The file: the header, then the body repeated (zeros for an empty body) up to `described` bytes
// adjusted as the control byte says; `described` is 0 when the header did not parse, or when it
// describes more than `limit` bytes, and then the body follows the header once.
inline std::vector<std::uint8_t> containerFile(const ContainerInput& input, std::uint64_t described,
                                               std::uint64_t limit) {
    std::vector<std::uint8_t> file = input.header;
    if (described == 0 || described > limit || input.length() == ContainerLength::asGiven) {
        file.insert(file.end(), input.body.begin(), input.body.end());
        return file;
    }
    std::uint64_t length = described;
    if (input.length() == ContainerLength::oneShort) --length;
    if (input.length() == ContainerLength::oneOver) ++length;
    const std::size_t start = file.size();
    file.resize(static_cast<std::size_t>(length), 0);
    if (!input.body.empty()) {
        for (std::size_t at = start; at < file.size(); ++at) file[at] = input.body[(at - start) % input.body.size()];
    }
    return file;
}

// The compact input of a whole container file (the seeds' form): its body follows unchanged.
inline std::vector<std::uint8_t> containerInput(std::uint8_t control, std::span<const std::uint8_t> file,
                                                std::size_t headerBytes, std::size_t headerPrefix,
                                                std::size_t bodyLimit) {
    std::vector<std::uint8_t> input{control};
    const std::size_t prefix = std::min({file.size(), headerPrefix, headerBytes});
    input.insert(input.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(prefix));
    if (file.size() > headerBytes) {
        const std::size_t body = std::min(file.size() - headerBytes, bodyLimit);
        input.insert(input.end(), file.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                     file.begin() + static_cast<std::ptrdiff_t>(headerBytes + body));
    }
    return input;
}

}  // namespace corvane::fuzz
