// Helpers for the sequence-state tests: expected errors, small descriptions and temporary folders.
#pragma once

#include "storage/core/StorageCoreError.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sequence_test {

// The SequenceStateError that `action` throws, or nothing (with a test failure) when it throws
// none or another type.
inline std::optional<SequenceStateError> errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SequenceStateError& error) {
        // Returned by value, so the error outlives the handler and can be inspected by the caller.
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected a SequenceStateError, got: " << other.what();
        return std::nullopt;
    }
    // Reached only when the action returned normally, because both handlers leave the function.
    ADD_FAILURE() << "expected a SequenceStateError, nothing was thrown";
    return std::nullopt;
}

// The statement runs inside a lambda that captures by reference, so it can use the test's locals.
// When nothing suitable was caught, errorOf has already recorded the failure and the comparisons
// are skipped. Text is compared first for a readable report, then the whole error, since equal
// text need not mean an equal error. The expected expression is evaluated twice and should have no
// side effects. The do-while makes the macro act as one statement, also in an if without braces.
#define EXPECT_SEQUENCE_ERROR(statement, expected)                                               \
    do {                                                                                         \
        const auto sequenceErrorCaught = ::corvane::sequence_test::errorOf([&] { statement; });  \
        if (sequenceErrorCaught) {                                                               \
            EXPECT_EQ(std::string(sequenceErrorCaught->what()), std::string((expected).what())); \
            EXPECT_TRUE(*sequenceErrorCaught == (expected));                                     \
        }                                                                                        \
    } while (false)

// The defaults describe a valid row of four 1-byte elements, so a test needs to name only the part
// it is about.
inline SequenceComponent component(const std::string& name = "k", const std::string& dtype = "uint8",
                                   std::vector<std::int64_t> shape = {4}) {
    return SequenceComponent(name, dtype, std::move(shape));
}

// With the defaults a record holds one position and one row of 4 bytes. The real constructors run
// here, so a bad name or geometry throws out of this helper.
inline SequenceStreamDescriptor stream(const std::string& name, std::int64_t positionsPerRecord = 1,
                                       std::int64_t rowsPerRecord = 1,
                                       std::vector<SequenceComponent> components = {component()}) {
    return SequenceStreamDescriptor(name,
                                    SequenceStreamGeometry(positionsPerRecord, rowsPerRecord, std::move(components)),
                                    SequenceCodecIdentity::raw(), SequencePolicyIdentity::keepAll());
}

// The StorageCoreError that `action` throws, or nothing (with a test failure) otherwise.
inline std::optional<StorageCoreError> storageErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const StorageCoreError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected a StorageCoreError, got: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "expected a StorageCoreError, nothing was thrown";
    return std::nullopt;
}

// The failed system call of a StorageCoreError, or nullptr.
inline const StorageCoreError::Posix* posixCase(const std::optional<StorageCoreError>& error) {
    // Null covers two cases: no error was caught, or the error holds another alternative. The
    // result is a pointer and not a copy, so the caller must keep the error alive while using it.
    return error ? std::get_if<StorageCoreError::Posix>(&error->errorCase()) : nullptr;
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces form the end-of-stream iterator, so reading runs to the end of the file. A
    // file that cannot be opened gives an empty vector, just as an empty file does.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // Existing content is replaced, not extended. The parent folder must already exist, as opening
    // a stream does not create one. Binary mode keeps newline bytes unchanged on every platform.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    // Writes exactly the characters of the text, with no terminator or added newline, so readText
    // gives back an equal string.
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::string readText(const std::filesystem::path& path) {
    const auto bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace corvane::sequence_test
