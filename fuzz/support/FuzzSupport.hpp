// What every fuzz target shares: the input as text, scratch files and folders for the entry
// points that take a path, and the rule for refusals (a typed error is the expected answer to a
// hostile input; anything else escapes and is a finding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process under the temporary folder, created on first use and emptied by each
// ScratchFolder; one per process, so parallel fuzzing jobs never share files.
const std::filesystem::path& processScratchRoot();

// A fresh empty folder, removed with everything in it when the object goes away.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Writes `bytes` to `name` inside the folder (subfolders created) and returns its path.
    std::string write(const std::string& name, std::string_view bytes) const;
    std::string write(const std::string& name, std::span<const std::uint8_t> bytes) const;

private:
    std::filesystem::path path_;
};

// The input cut into parts at each occurrence of `separator`, at most `maximumParts` (the last
// part keeps the rest). Lets one input carry several documents.
std::vector<std::string_view> splitInput(std::string_view input, std::string_view separator, std::size_t maximumParts);

// A folder's files carried by one input: the first document, then file name and content pairs,
// every part ending at a line "##file##". The first document is written as `firstName`, each
// pair with a plain name (letters, digits, ".", "-", "_"; others skipped) below `folder`. Answers
// the parts, the first document first.
inline constexpr std::string_view fileSeparator = "\n##file##\n";
std::vector<std::string_view> writeFolderFiles(const std::filesystem::path& folder, std::string_view firstName,
                                               std::string_view input, std::size_t maximumFiles = 4);
bool isPlainFileName(std::string_view name);

// While it lives, one allocation larger than allocationBound(inputSize) stops the process with a
// report: a parser that asks for far more memory than its input could describe is a finding, not
// noise. Every target holds one for the length of an input. Needs the sanitizer allocator (the
// libFuzzer build); elsewhere it does nothing.
class AllocationBound {
public:
    explicit AllocationBound(std::size_t inputSize);
    ~AllocationBound();
    AllocationBound(const AllocationBound&) = delete;
    AllocationBound& operator=(const AllocationBound&) = delete;
};
// 64 MiB, or 4096 bytes per input byte when that is more.
std::size_t allocationBound(std::size_t inputSize);

// Runs `body`; an exception derived from std::exception is the parser's refusal and is swallowed,
// except those no parser throws on purpose, which escape as findings: std::bad_alloc and
// std::length_error (an allocation the input should never have asked for), std::bad_variant_access,
// std::bad_optional_access and std::out_of_range (an unchecked access to a value the input
// shaped).
template <class Body>
void refusalsAllowed(Body&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error&) {
        throw;
    } catch (const std::out_of_range&) {
        throw;
    } catch (const std::bad_variant_access&) {
        throw;
    } catch (const std::bad_optional_access&) {
        throw;
    } catch (const std::exception&) {}
}

}  // namespace corvane::fuzz
