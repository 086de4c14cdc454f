// A small two-stream file store for the file-store tests: "kv" with one 8-byte record a position
// and "ssm" with one 4-byte record every 4 positions, 4 records a block.
#pragma once

#include "platform/files/TemporaryFolder.hpp"
#include "storage/sequence_state/SequenceStateFileFormat.hpp"
#include "storage/sequence_state/SequenceStateFileStore.hpp"
#include "storage/sequence_state/SequenceStateFileStream.hpp"

#include "storage/tests/sequence_state_test_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace corvane::sequence_test {

class FileStoreTest : public ::testing::Test {
protected:
    using Store = SequenceStateFileStore;

    SequenceStoreConfiguration configuration{
        {{"model", "m1"}, {"revision", "7"}},
        {stream("kv", 1, 1, {component("k", "uint8", {8})}), stream("ssm", 4, 1, {component("s", "uint8", {4})})}};
    Store::Options options{4, 16, 64};
    TemporaryFolder folder;
    std::filesystem::path directory = std::filesystem::path(folder.path()) / "store";

    std::unique_ptr<Store> create() {
        return Store::create(directory, configuration, SequenceStateRegistry::standard(), options);
    }
    std::unique_ptr<Store> reopen(std::int64_t maximumReadBytes = 64) {
        return Store::open(directory, SequenceStateRegistry::standard(), configuration.binding(), maximumReadBytes);
    }

    std::filesystem::path file(const std::string& name) const { return directory / name; }
    std::string path(const std::string& name) const { return file(name).string(); }

    // Record `index` of a stream; `variant` gives other contents for the same index.
    static SequenceBytes record(const std::string& stream, std::int64_t index, int variant = 0) {
        const std::size_t bytes = stream == "kv" ? 8 : 4;
        SequenceBytes result(bytes);
        for (std::size_t k = 0; k < bytes; ++k) {
            result[k] = static_cast<std::uint8_t>(index * 13 + static_cast<std::int64_t>(k) + variant * 101 +
                                                  (stream == "kv" ? 0 : 50));
        }
        return result;
    }

    static SequenceBytes records(const std::string& stream, std::int64_t from, std::int64_t to, int variant = 0) {
        SequenceBytes result;
        for (std::int64_t i = from; i < to; ++i) {
            const auto one = record(stream, i, variant);
            result.insert(result.end(), one.begin(), one.end());
        }
        return result;
    }

    // Appends n positions with what they add to every stream.
    static void advance(Store& store, std::int64_t n, int variant = 0) {
        const std::int64_t before = store.positions();
        const std::int64_t after = before + n;
        std::map<std::string, SequenceBytes> values;
        for (const auto& descriptor : store.configuration().streams()) {
            const std::int64_t p = descriptor.geometry().positionsPerRecord();
            if (after / p > before / p)
                values[descriptor.name()] = records(descriptor.name(), before / p, after / p, variant);
        }
        store.append(n, values);
    }

    void flip(const std::string& name, std::int64_t offset, std::uint8_t mask = 0x01) {
        auto bytes = readFile(file(name));
        ASSERT_LT(offset, static_cast<std::int64_t>(bytes.size()));
        bytes[static_cast<std::size_t>(offset)] ^= mask;
        writeFile(file(name), bytes);
    }

    std::int64_t length(const std::string& name) const {
        return static_cast<std::int64_t>(std::filesystem::file_size(file(name)));
    }

    // Replaces one of a store's descriptors by a read-only one on the same file, so that writes
    // and cuts through it fail; the returned function puts a writable one back.
    static std::function<void()> makeReadOnly(int fd, const std::string& filePath) {
        const int readOnly = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(readOnly, 0);
        EXPECT_GE(::dup2(readOnly, fd), 0);
        ::close(readOnly);
        return [fd, filePath] {
            const int writable = ::open(filePath.c_str(), O_RDWR | O_CLOEXEC);
            EXPECT_GE(writable, 0);
            EXPECT_GE(::dup2(writable, fd), 0);
            ::close(writable);
        };
    }
};

}  // namespace corvane::sequence_test
