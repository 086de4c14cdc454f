// Trace folder layout, per-pass records and tensor dumps.
#include "deepseek-v41/trace/testing/DeepSeekV41TraceWriter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <span>

#include "array-bridge/operators/RankedByScore.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "platform/files/FileError.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/numbers/Float32LittleEndian.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

namespace {

using nlohmann::json;

// The trace refuses to write NaN or infinity rather than let them pass as null.
std::vector<std::uint8_t> encoded(const json& document) {
    // The check comes before dump because the JSON library would print such a number as null
    // without an error. endPass catches the throw for each file, so one bad number costs only the
    // file that holds it.
    if (!firstNonFiniteNumber(document).empty()) throw std::invalid_argument("a number is not finite");
    const std::string text = document.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A double holds each float exactly, so the numbers keep their value. Row order and row lengths
// stay as they are, and an empty row stays an empty row.
std::vector<std::vector<double>> widened(const std::vector<std::vector<float>>& rows) {
    std::vector<std::vector<double>> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.emplace_back(row.begin(), row.end());
    return out;
}

}  // namespace

DeepSeekV41TraceWriter DeepSeekV41TraceWriter::open(Options options) {
    // The clamp runs before the header is built, so trace.json and the writer's own limit agree:
    // -2 is stored and written as 0.
    options.tensorPasses = std::max<std::int64_t>(options.tensorPasses, 0);
    AnchoredOutputFolder root = AnchoredOutputFolder::openEmptyRoot(
        options.directory, "the trace folder already holds files; a trace starts in an empty folder");
    // The header copies out of options, so it must be built before options is moved into the
    // writer below.
    const json header{{"format", formatName},         {"version", formatVersion},
                      {"producer", options.producer}, {"tensor_passes", options.tensorPasses},
                      {"routing_top", routingTop},    {"metadata", options.metadata}};
    // There is no writer yet to keep a failure, so an error here reaches the caller instead of
    // being recorded.
    root.writeFile("trace.json", encoded(header));
    return DeepSeekV41TraceWriter(std::move(options), std::move(root));
}

// Three digits are a minimum, not a limit: 0 gives "pass-000" and 1000 gives "pass-1000", so
// sorting by name follows pass order only up to pass 999. The buffer holds the longest 64-bit
// number with its sign.
std::string DeepSeekV41TraceWriter::passDirectoryName(std::int64_t pass) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "pass-%03lld", static_cast<long long>(pass));
    return buffer;
}

// Block 7 of "stream" gives "stream-07" and block 100 gives "stream-100". writeTensor uses the
// stem with ".bin" both as the file name and as the key in the catalogue, so the two must stay the
// same.
std::string DeepSeekV41TraceWriter::tensorFileStem(const std::string& quantity, std::int64_t block) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "-%02lld", static_cast<long long>(block));
    return quantity + buffer;
}

void DeepSeekV41TraceWriter::recordFailure(std::string message) {
    ++failureCount_;
    if (failures_.size() >= keptFailures) {
        // The count was raised above, so this equality holds once, on failure 1,001. The notice is
        // therefore printed a single time, and later failures only raise the count.
        if (failureCount_ == keptFailures + 1 && options_.echoFailures) {
            std::cerr << "v41 trace: more failures follow; they are counted, not kept\n";
        }
        return;
    }
    // The echo must come before the move below, which leaves message without a dependable value.
    if (options_.echoFailures) std::cerr << "v41 trace: " << message << '\n';
    failures_.push_back(std::move(message));
}

// Starts a pass by moving to the next index and emptying what the record methods collect until
// endPass writes it. The index starts at -1, so the first call makes pass 0. A folder that cannot
// be made is recorded as a failure, and the pass goes on without files.
void DeepSeekV41TraceWriter::beginPass(std::int64_t startPosition, const std::vector<std::int64_t>& tokenIDs) {
    ++passIndex_;
    startPosition_ = startPosition;
    tokenIDs_ = tokenIDs;
    routing_ = json::object();
    index_ = json::object();
    engram_ = json::object();
    tensors_ = json::object();
    // If makeFolder throws, emplace is never reached. Without this reset the previous pass's
    // folder would stay open and receive this pass's files.
    passFolder_.reset();
    try {
        passFolder_.emplace(root_.makeFolder(passDirectoryName(passIndex_)));
    } catch (const std::exception& error) {
        recordFailure("pass " + std::to_string(passIndex_) + ": " + error.what());
    }
}

// Dumps one tensor as float32 and adds it to the pass's catalogue. Any exception from the
// conversion, the space query or the write ends as a recorded failure, so the caller's decoding
// goes on.
void DeepSeekV41TraceWriter::writeTensor(const std::string& quantity, std::int64_t block, const tensor::array& tensor) {
    // Passes count from 0, so a limit of 3 dumps passes 0, 1 and 2. The other two tests cover a
    // call before the first beginPass and a pass whose folder could not be made.
    if (passIndex_ < 0 || passIndex_ >= options_.tensorPasses || !passFolder_) return;
    const std::string stem = tensorFileStem(quantity, block);
    try {
        const std::vector<std::byte> bytes = float32LittleEndianData(deepseekV4::hostFloats(tensor));
        const std::uint64_t free = passFolder_->freeBytes();
        // The first test keeps the unsigned subtraction in the second from wrapping round to a
        // huge number. With 100 bytes free and a reserve of 60, a tensor of 40 bytes is written
        // and one of 41 is skipped.
        if (free < options_.freeReserve || free - options_.freeReserve < bytes.size()) {
            recordFailure(stem + ": skipped; " + std::to_string(bytes.size()) + " bytes would leave less than " +
                          std::to_string(options_.freeReserve) + " bytes free");
            return;
        }
        passFolder_->writeFile(stem + ".bin", std::span<const std::uint8_t>(
                                                  reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        std::vector<std::int64_t> shape(tensor.shape().begin(), tensor.shape().end());
        // The entry is added only after writeFile returns, so tensors.json names no skipped or
        // failed file. byte_count is the size of the float32 dump, while source_dtype keeps the
        // type the tensor had before conversion.
        tensors_[stem + ".bin"] = json{{"quantity", quantity},
                                       {"pass", passIndex_},
                                       {"block", block},
                                       {"shape", shape},
                                       {"dtype", "float32"},
                                       {"byte_order", "little"},
                                       {"byte_count", bytes.size()},
                                       {"source_dtype", std::string(tensor::dtype_name(tensor.dtype()))}};
    } catch (const std::exception& error) {
        recordFailure(stem + ": " + error.what());
    }
}

void DeepSeekV41TraceWriter::recordStream(std::int64_t block, const tensor::array& stream,
                                          const tensor::array& premix) {
    writeTensor("stream", block, stream);
    writeTensor("premix", block, premix);
}

void DeepSeekV41TraceWriter::recordAttention(std::int64_t block, const tensor::array& output) {
    writeTensor("attn", block, output);
}

void DeepSeekV41TraceWriter::recordFeedForward(std::int64_t block, const tensor::array& output) {
    writeTensor("ffn", block, output);
}

// Keeps the router's own selection and, for each row, the experts ranked highest. It does not look
// at tensorPasses, so routing is collected in passes without tensor dumps too.
void DeepSeekV41TraceWriter::recordRouting(std::int64_t block, const DeepSeekV41Router::Selection& selection) {
    const std::string prefix = "pass " + std::to_string(passIndex_) + " block " + std::to_string(block) + ": ";
    try {
        const tensor::Shape& shape = selection.ranked.shape();
        // Both arrays must be [rows, experts] with equal sizes, because one flat offset indexes
        // the two of them below.
        if (shape.size() != 2 || selection.scores.shape() != shape) {
            recordFailure(prefix + "routing scores are " + deepseekV4::shapeText(shape));
            return;
        }
        const auto rows = static_cast<std::int64_t>(shape[0]);
        const auto experts = static_cast<std::int64_t>(shape[1]);
        const std::vector<float> ranked = deepseekV4::hostFloats(selection.ranked);
        const std::vector<float> scores = deepseekV4::hostFloats(selection.scores);
        // A model with 4 experts gives lists of 4, one with 10 gives lists of 8. The bound also
        // keeps the copy of the first ids inside order.
        const std::int64_t top = std::min(experts, routingTop);
        std::vector<std::vector<std::int64_t>> topIDs;
        std::vector<std::vector<double>> topRanked;
        std::vector<std::vector<double>> topScores;
        std::vector<std::int64_t> order(static_cast<std::size_t>(experts));
        for (std::int64_t r = 0; r < rows; ++r) {
            // The previous row left order permuted, so it is refilled with 0, 1, 2 and so on. The
            // stable partition relies on this to leave the NaN entries in index order.
            std::iota(order.begin(), order.end(), 0);
            // The values lie row after row: with 4 experts, expert 2 of row 1 is at 4 + 2 = 6.
            const std::int64_t offset = r * experts;
            // NaN scores rank after every number, by index, so the comparator sees a strict order.
            const auto numbers = std::stable_partition(order.begin(), order.end(), [&](std::int64_t id) {
                return !std::isnan(ranked[static_cast<std::size_t>(offset + id)]);
            });
            // Only the part before numbers is sorted. A NaN compares false with everything and
            // would break the strict ordering that std::sort requires.
            std::sort(order.begin(), numbers,
                      [&](std::int64_t a, std::int64_t b) { return rankedByScoreDescending(a, b, ranked, offset); });
            std::vector<std::int64_t> ids(order.begin(), order.begin() + top);
            std::vector<double> rankedValues;
            std::vector<double> scoreValues;
            // Both value lists follow the order of ids, which comes from ranked alone, so
            // top_scores need not be descending.
            for (const std::int64_t id : ids) {
                rankedValues.push_back(ranked[static_cast<std::size_t>(offset + id)]);
                scoreValues.push_back(scores[static_cast<std::size_t>(offset + id)]);
            }
            topIDs.push_back(std::move(ids));
            topRanked.push_back(std::move(rankedValues));
            topScores.push_back(std::move(scoreValues));
        }
        // The key is the block number as text, so a second call for the same block in one pass
        // replaces the first.
        routing_[std::to_string(block)] = json{{"selected", selection.ids},
                                               {"weights", widened(selection.weightValues)},
                                               {"top_ids", topIDs},
                                               {"top_ranked", topRanked},
                                               {"top_scores", topScores}};
    } catch (const std::exception& error) {
        recordFailure(prefix + error.what());
    }
}

// Stores a block's index selection, turning each candidate mask into the list of its set
// positions.
void DeepSeekV41TraceWriter::recordIndex(std::int64_t block, const std::vector<std::vector<std::int64_t>>& indices,
                                         std::int64_t offset,
                                         const std::optional<std::vector<std::vector<bool>>>& candidates) {
    json record{{"indices", indices}, {"offset", offset}};
    // No candidates leaves the key out, while an empty list of rows writes an empty array, so a
    // reader can tell the two apart.
    if (candidates) {
        std::vector<std::vector<std::int64_t>> positions;
        for (const auto& row : *candidates) {
            std::vector<std::int64_t> set;
            for (std::size_t i = 0; i < row.size(); ++i) {
                // The row {false, true, true} becomes [1, 2], and a row with nothing set becomes
                // an empty list rather than being dropped.
                if (row[i]) set.push_back(static_cast<std::int64_t>(i));
            }
            positions.push_back(std::move(set));
        }
        record["candidates"] = positions;
    }
    index_[std::to_string(block)] = std::move(record);
}

void DeepSeekV41TraceWriter::recordEngram(std::int64_t block, const std::vector<std::vector<std::int64_t>>& rows,
                                          const tensor::array& output) {
    // The rows are kept in any pass; only the output tensor below depends on the tensor limit.
    engram_[std::to_string(block)] = json{{"rows", rows}};
    writeTensor("engram", block, output);
}

// Writes what the pass collected and then counts the pass. Call it after the pass's record
// methods, since what they add later is not written unless endPass runs again.
void DeepSeekV41TraceWriter::endPass(std::int64_t greedyTokenID) {
    if (passIndex_ < 0) return;
    if (passFolder_) {
        // "tensors" says whether the pass lies within the dump limit, not that each dump
        // succeeded; tensors.json lists the files that were written.
        const std::pair<const char*, json> files[] = {
            {"pass.json", json{{"pass", passIndex_},
                               {"start_position", startPosition_},
                               {"token_ids", tokenIDs_},
                               {"greedy_token_id", greedyTokenID},
                               {"tensors", passIndex_ < options_.tensorPasses}}},
            {"routing.json", json{{"top", routingTop}, {"blocks", routing_}}},
            {"index.json", json{{"blocks", index_}}},
            {"engram.json", json{{"blocks", engram_}}},
            {"tensors.json", tensors_},
        };
        for (const auto& [name, document] : files) {
            // Each file has its own try block, so a failure in one does not stop those after it.
            try {
                passFolder_->writeFile(name, encoded(document));
            } catch (const std::exception& error) {
                recordFailure(std::string(name) + ": " + error.what());
            }
        }
    }
    // This also runs when the pass had no folder, so a failed pass still counts. Being set from
    // the index, it does not grow if endPass is called twice for one pass.
    passCount_ = passIndex_ + 1;
}

}  // namespace corvane
