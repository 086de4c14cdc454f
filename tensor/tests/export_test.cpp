/*
 * Exports functions to temporary files and checks the bytes that arrive. Census reads such a file
 * from beginning to end without using the exporter's code, and the tests compare the primitives
 * and constants it counts for each trace. One test instead pins single fields at fixed offsets.
 * The fields have no markers between them, so a reader must consume each one with its exact size
 * to find the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/export/Export.hpp"
#include "tensor/fast/FastOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/tensor.hpp"

namespace tensor {
namespace {

// The process id keeps test processes running at the same time apart, and the name keeps the tests
// within one process apart.
std::filesystem::path tempPath(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("corvane_export_test_" + std::to_string(::getpid()) + "_" + name);
}

// A file that cannot be opened yields an empty vector, which Census then rejects as truncated.
std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A reader of export files that counts primitive names per trace, skipping parameter
// bytes by each primitive's layout.
class Census {
public:
    // Parsing in the constructor means a Census exists only for bytes that were read completely; a
    // short or overlong file throws instead.
    explicit Census(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) { parse(); }

    std::string version;
    int32_t traceCount = 0;
    struct TraceInfo {
        uint64_t tapeLength = 0;
        std::map<std::string, int> primitives;
        std::vector<uint64_t> inputIds, outputIds;
        // Counts every constant entry on this trace's tape, while constantPayloads counts only
        // those followed by their element bytes. The two differ when an earlier trace already
        // stored the constant.
        int constants = 0;
        int constantPayloads = 0;
    };
    std::vector<TraceInfo> traces;

private:
    // Fields are packed without padding (a 32-bit count sits at offset 14), so the value is copied
    // out and not read through a cast pointer. Bytes are taken in host order.
    template <typename T>
    T read() {
        if (at_ + sizeof(T) > bytes_.size()) throw std::runtime_error("truncated");
        T v;
        std::memcpy(&v, bytes_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    std::string text() {
        const uint64_t n = read<uint64_t>();
        if (at_ + n > bytes_.size()) throw std::runtime_error("truncated");
        std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
        at_ += n;
        return s;
    }
    std::vector<int32_t> shape() {
        std::vector<int32_t> s(read<uint64_t>());
        for (auto& d : s) d = read<int32_t>();
        return s;
    }
    // A dtype is a 32-bit code followed by one byte with the element size. Only the size is
    // returned, because it is what is needed to skip a constant's data.
    uint8_t dtype() {
        read<int32_t>();
        return read<uint8_t>();
    }
    std::vector<uint64_t> ids() {
        std::vector<uint64_t> v(read<uint64_t>());
        for (auto& id : v) id = read<uint64_t>();
        return v;
    }
    void skipParameters(const std::string& name) {
        // Each letter stands for one field that the switch below reads, so "iiib" skips 3 * 4 + 1
        // = 13 bytes. A primitive that has parameters must be listed: its name would otherwise be
        // taken as having none, and everything after it would be read from the wrong position.
        static const std::map<std::string, std::string> layouts = {
            {"Broadcast", "s"},      {"Reshape", "s"},     {"AsType", "d"},  {"QuantizedMatmul", "iiib"},
            {"GatherQMM", "iiibbb"}, {"Quantize", "iiib"}, {"RMSNorm", "f"}, {"RoPE", "ibffb"},
            {"Arange", "DDD"},       {"ExpandDims", "s"},  {"Squeeze", "s"}, {"Transpose", "s"},
            {"Hadamard", "f"}};
        const auto it = layouts.find(name);
        if (it == layouts.end()) return;  // no parameters
        for (char c : it->second) {
            switch (c) {
                case 's':
                    shape();
                    break;
                case 'd':
                    dtype();
                    break;
                case 'i':
                    read<int32_t>();
                    break;
                case 'b':
                    read<uint8_t>();
                    break;
                case 'f':
                    read<float>();
                    break;
                case 'D':
                    read<double>();
                    break;
            }
        }
    }
    void parse() {
        version = text();
        traceCount = read<int32_t>();
        read<uint8_t>();
        for (int32_t t = 0; t < traceCount; ++t) {
            TraceInfo info;
            const uint64_t keys = read<uint64_t>();
            // Keyword names are read only to move past them.
            for (uint64_t k = 0; k < keys; ++k) text();
            info.inputIds = ids();
            const uint64_t descriptors = read<uint64_t>();
            for (uint64_t d = 0; d < descriptors; ++d) {
                shape();
                dtype();
            }
            info.outputIds = ids();
            info.tapeLength = read<uint64_t>();
            for (uint64_t e = 0; e < info.tapeLength; ++e) {
                const uint64_t id = read<uint64_t>();
                // The first flag marks an operation. If it is not 1, a second flag tells a
                // constant from an input, so an input entry is only 8 + 1 + 1 = 10 bytes long.
                if (read<uint8_t>() == 1) {
                    ids();
                    read<int32_t>();
                    read<int32_t>();
                    read<int32_t>();
                    const std::string name = text();
                    ++info.primitives[name];
                    skipParameters(name);
                    // A zero here means a single output, stored as one shape and one dtype.
                    // Otherwise lists of ids, shapes and dtypes follow, each with its own count.
                    const uint64_t siblings = read<uint64_t>();
                    if (siblings == 0) {
                        shape();
                        dtype();
                    } else {
                        ids();
                        const uint64_t shapes = read<uint64_t>();
                        for (uint64_t s = 0; s < shapes; ++s) shape();
                        const uint64_t dtypes = read<uint64_t>();
                        for (uint64_t s = 0; s < dtypes; ++s) dtype();
                    }
                } else if (read<uint8_t>() == 1) {
                    ++info.constants;
                    // The element bytes follow only where the constant first appears in the file.
                    if (seenConstants_.insert(id).second) {
                        const auto s = shape();
                        const uint8_t size = dtype();
                        // Starting from 1 gives a 0-D constant, whose shape list is empty, exactly
                        // one element.
                        uint64_t count = 1;
                        for (int32_t d : s) count *= static_cast<uint64_t>(d);
                        if (at_ + count * size > bytes_.size()) throw std::runtime_error("truncated");
                        at_ += count * size;
                        ++info.constantPayloads;
                    }
                }
            }
            traces.push_back(info);
        }
        // Leftover bytes mean that some field was read with the wrong size or that the file holds
        // more than it declares.
        if (at_ != bytes_.size()) throw std::runtime_error("trailing bytes");
    }

    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
    // Kept for the whole file and not for each trace, because a later trace can refer to a
    // constant by id alone.
    std::set<uint64_t> seenConstants_;
};

TEST(Export, WorkedExampleBytes) {
    const auto path = tempPath("times_two");
    export_function(path, [](const std::vector<array>& in) { return std::vector<array>{in[0] * 2.0f}; },
                    {array({1.0f, 2.0f})});
    const std::vector<uint8_t> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 306u);
    auto u64At = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    auto i32At = [&](size_t at) {
        int32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    // The offsets add up from field sizes: an 8-byte length and 6 characters put the trace count
    // at 14, one byte follows at 18, and 8-byte counts stand at 19 and 27. The input's id is then
    // at 35.
    EXPECT_EQ(u64At(0), 6u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 14), "0.31.1");
    EXPECT_EQ(i32At(14), 1);
    EXPECT_EQ(bytes[18], 0);
    EXPECT_EQ(u64At(19), 0u);  // no keywords
    EXPECT_EQ(u64At(27), 1u);  // one input
    EXPECT_EQ(u64At(43), 1u);  // one descriptor
    EXPECT_EQ(i32At(59), 2);   // shape (2)
    EXPECT_EQ(i32At(63), 10);  // float32
    EXPECT_EQ(bytes[67], 4);
    EXPECT_EQ(u64At(84), 4u);         // tape length
    EXPECT_EQ(u64At(92), u64At(35));  // the tape starts with x
    // Both flags are 0, so this entry is the input. It ends at 102, where the constant's id
    // begins.
    EXPECT_EQ(bytes[100], 0);
    EXPECT_EQ(bytes[101], 0);
    EXPECT_EQ(bytes[110], 0);           // constant: no primitive
    EXPECT_EQ(bytes[111], 1);           // constant flag
    // The constant's flags end at 112; an 8-byte zero dimension count and a 5-byte dtype bring the
    // value to 125.
    EXPECT_EQ(i32At(125), 0x40000000);  // 2.0f
    // The Broadcast entry starts at 129. Its id (8), flag (1), one-element id list (16), three
    // 32-bit fields (12) and name length (8) come before the nine letters.
    EXPECT_EQ(std::string(bytes.begin() + 129 + 8 + 1 + 16 + 12 + 8, bytes.begin() + 129 + 8 + 1 + 16 + 12 + 17),
              "Broadcast");
    // After the name, at 183, come the target shape (12), the sibling count (8), the output shape
    // (12) and the dtype (5), which puts the next entry's id at 220.
    EXPECT_EQ(u64At(76), u64At(220));  // output is the Multiply entry
    Census census(bytes);
    ASSERT_EQ(census.traces.size(), 1u);
    EXPECT_EQ(census.traces[0].tapeLength, 4u);
    EXPECT_EQ(census.traces[0].primitives, (std::map<std::string, int>{{"Broadcast", 1}, {"Multiply", 1}}));
    std::filesystem::remove(path);
}

TEST(Export, DecoderBlockCountsEveryRecordedNode) {
    const auto w = quantize(zeros({8, 64}), 64, 4);
    const array norm = ones({64});
    eval({w[0], w[1], w[2], norm});  // evaluated arrays are constants, not traced graphs
    const auto path = tempPath("block");
    export_function(path,
                    [&](const std::vector<array>& in) {
                        // The norm's [2, 64] result is reshaped to four axes for the rotation and
                        // back for the product, hence two Reshape nodes. The product is [2, 8],
                        // the same shape as the second input, so the addition needs no Broadcast.
                        const array h = fast::rms_norm(in[0], norm, 1e-5f);
                        const array r = fast::rope(reshape(h, {1, 1, 2, 64}), 64, false, 1e4f, 1.0f, 0);
                        const array q = quantized_matmul(reshape(r, {2, 64}), w[0], w[1], w[2]);
                        return std::vector<array>{q + in[1]};
                    },
                    {zeros({2, 64}), zeros({2, 8})});
    Census census(readFile(path));
    // The whole map is compared, so an extra node fails the test as much as a missing one.
    const std::map<std::string, int> expected = {
        {"RMSNorm", 1}, {"Reshape", 2}, {"RoPE", 1}, {"QuantizedMatmul", 1}, {"Add", 1}};
    EXPECT_EQ(census.traces.at(0).primitives, expected);
    std::filesystem::remove(path);
}

TEST(Export, DuplicateNodesMergeAndCopiesVanish) {
    const auto path = tempPath("dups");
    export_function(
        path, [](const std::vector<array>& in) { return std::vector<array>{copy(in[0] + 1.0f) * copy(in[0] + 1.0f)}; },
        {array({1.0f, 2.0f})});
    Census census(readFile(path));
    // Without merging, Broadcast and Add would each appear twice; the copies must leave no entry
    // at all.
    EXPECT_EQ(census.traces.at(0).primitives,
              (std::map<std::string, int>{{"Broadcast", 1}, {"Add", 1}, {"Multiply", 1}}));
    std::filesystem::remove(path);
}

TEST(Export, UnserializablePrimitiveFailsWithoutWritingTheTrace) {
    const auto path = tempPath("contiguous");
    try {
        export_function(path,
                        [](const std::vector<array>& in) { return std::vector<array>{contiguous(transpose(in[0]))}; },
                        {zeros({2, 3})});
        ADD_FAILURE() << "exported a Contiguous node";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "[export_function] Unable to serialize primitive Contiguous");
    }
    // Census also checks that nothing follows the last declared trace, so bytes left from the
    // failed one would make it throw.
    Census census(readFile(path));  // a complete file with no trace
    EXPECT_EQ(census.traceCount, 0);
    std::filesystem::remove(path);
}

TEST(Export, SeveralTracesShareTheFile) {
    const auto path = tempPath("traces");
    {
        const array captured({5.0f, 6.0f});
        // The surrounding block ends the exporter's life before the file is read back.
        FunctionExporter exporter(path,
                                  [&](const std::vector<array>& in) { return std::vector<array>{in[0] + captured}; });
        exporter({zeros({2})});
        // Adding the two captured values to shape (3,2) needs a Broadcast, while the first call's
        // shape (2) already matched.
        exporter({zeros({3, 2})});
    }
    Census census(readFile(path));
    EXPECT_EQ(census.traceCount, 2);
    EXPECT_EQ(census.traces.at(0).primitives, (std::map<std::string, int>{{"Add", 1}}));
    EXPECT_EQ(census.traces.at(1).primitives, (std::map<std::string, int>{{"Broadcast", 1}, {"Add", 1}}));
    // The captured constant's bytes are written once, in the first trace.
    EXPECT_EQ(census.traces.at(0).constantPayloads, 1);
    // The second trace still lists the constant on its tape, but only by id and without its bytes.
    EXPECT_EQ(census.traces.at(1).constants, 1);
    EXPECT_EQ(census.traces.at(1).constantPayloads, 0);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace tensor
