/*
 * Gives fuzz targets scratch folders, cuts one input into several documents, and caps the size of
 * a single allocation while an input runs. Folder paths combine the process id with an atomic
 * counter. The cap is one process-wide value: AllocationBound sets and clears it, and the
 * allocation hook reads it. writeFolderFiles relies on splitInput for the parts and on
 * isPlainFileName to keep names taken from the input inside the folder.
 */
#include "fuzz/support/FuzzSupport.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Set by the libFuzzer build, whose sanitizer allocator calls these hooks.
#ifdef CORVANE_FUZZ_ALLOCATION_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace corvane::fuzz {

const std::filesystem::path& processScratchRoot() {
    static const std::filesystem::path root = [] {
        auto path = std::filesystem::temp_directory_path() / ("corvane-fuzz-" + std::to_string(::getpid()));
        // Process ids get reused, so a folder left by an earlier process may already be here.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }();
    return root;
}

namespace {
std::atomic<std::uint64_t> nextScratch{0};
}

ScratchFolder::ScratchFolder() : path_(processScratchRoot() / std::to_string(nextScratch++)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::write(const std::string& name, std::string_view bytes) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("fuzz scratch: cannot write " + file.string());
    return file.string();
}

std::string ScratchFolder::write(const std::string& name, std::span<const std::uint8_t> bytes) const {
    return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string_view> splitInput(std::string_view input, std::string_view separator, std::size_t maximumParts) {
    std::vector<std::string_view> parts;
    // One place is held back for the rest: "a|b|c" cut at "|" with a maximum of 2 gives "a" and
    // "b|c". The result has at least one part, even for empty input, so callers may read parts[0].
    // The parts are views into the input's buffer and must not outlive it.
    while (parts.size() + 1 < maximumParts) {
        const auto at = input.find(separator);
        if (at == std::string_view::npos) break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + separator.size());
    }
    parts.push_back(input);
    return parts;
}

std::size_t allocationBound(std::size_t inputSize) {
    constexpr std::size_t floor = std::size_t{64} << 20;
    constexpr std::size_t perByte = 4096;
    // Dividing the floor puts the switch at 16,384 bytes, where both rules give 64 MiB; an input
    // of 20,000 bytes gets 81,920,000.
    return inputSize > floor / perByte ? inputSize * perByte : floor;
}

namespace {

// The bound of the input being run; 0 when none is. Read by the allocation hook, which must not
// allocate or lock.
std::atomic<std::size_t> activeBound{0};

#ifdef CORVANE_FUZZ_ALLOCATION_HOOKS
void onAllocation(const volatile void*, std::size_t size) {
    const std::size_t bound = activeBound.load(std::memory_order_relaxed);
    if (bound == 0 || size <= bound) return;
    // Cleared before reporting, so an allocation made while formatting or aborting cannot enter
    // the report again.
    activeBound.store(0, std::memory_order_relaxed);
    char text[160];
    const int length = std::snprintf(
        text, sizeof text, "fuzz: one allocation of %zu bytes exceeds the input's bound of %zu bytes\n", size, bound);
    // Written straight to the descriptor from a stack buffer, which avoids stdio's buffers and
    // locks.
    if (length > 0) (void)!::write(2, text, static_cast<std::size_t>(length));
    std::abort();
}
// Hooks are installed as a pair. Frees need no work because single sizes are judged, not a running
// total.
void onFree(const volatile void*) {}
#endif

}  // namespace

AllocationBound::AllocationBound(std::size_t inputSize) {
#ifdef CORVANE_FUZZ_ALLOCATION_HOOKS
    // The static initializer runs once per process; installing for every input would keep adding
    // hooks.
    static const bool installed = [] { return __sanitizer_install_malloc_and_free_hooks(onAllocation, onFree) != 0; }();
    (void)installed;
#endif
    activeBound.store(allocationBound(inputSize), std::memory_order_relaxed);
}

// Resets to 0 and does not restore an earlier bound, so with nested objects the inner one's end
// would also lift the outer cap.
AllocationBound::~AllocationBound() { activeBound.store(0, std::memory_order_relaxed); }

bool isPlainFileName(std::string_view name) {
    // "." and ".." would pass the character test below, so they are refused by name. A slash fails
    // that test, which keeps an accepted name to a single path component.
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

namespace {
void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

std::vector<std::string_view> writeFolderFiles(const std::filesystem::path& folder, std::string_view firstName,
                                               std::string_view input, std::size_t maximumFiles) {
    std::filesystem::create_directories(folder);
    const auto parts = splitInput(input, fileSeparator, 1 + 2 * maximumFiles);
    writeBytes(folder / std::string(firstName), parts[0]);
    // A trailing name without content is dropped: with four parts, i = 1 writes a pair and i = 3
    // ends the loop.
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
        // A pair may not replace the first document. Among pairs sharing a name, the later one
        // overwrites the earlier.
        if (!isPlainFileName(parts[i]) || parts[i] == firstName) continue;
        writeBytes(folder / std::string(parts[i]), parts[i + 1]);
    }
    // Skipped pairs are still in the answer, so it can list names that were not written.
    return parts;
}

}  // namespace corvane::fuzz
