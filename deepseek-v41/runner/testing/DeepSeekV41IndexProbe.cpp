/*
 * Follows the indexer's Top-K steps pass by pass, dumps chosen rows as float files with a JSON
 * description, and can swap in a reference's selections. A change of start position marks a new
 * pass; observe then clears the key counts, which forcedSelection later reads as the upper bound
 * for mapped indices, so that bound applies only to a block observed earlier in the same pass. The
 * constructor maps each reference pass's start position to its folder, and forcedSelection finds
 * passes by that position, keeping one index document loaded at a time. The counts of forced and
 * differing rows build up over the run and leave through record.
 */
#include "deepseek-v41/runner/testing/DeepSeekV41IndexProbe.hpp"

#include <algorithm>
#include <cstdio>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/operators/DeepSeekV41Indexer.hpp"
#include "deepseek-v41/runner/testing/DeepSeekV41TraceSwitch.hpp"
#include "deepseek-v41/trace/testing/DeepSeekV41TraceWriter.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/numbers/Float32LittleEndian.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuseIndexProbe(const std::string& text) { throw DeepSeekV41Error::configuration(text); }

const std::string forcing = "CORVANE_V41_FORCE_SELECTIONS: ";

// A reference document read whole under its cap; a larger one is refused by name.
StrictReader readDocument(const fs::path& path, const std::string& name, std::uint64_t limit) {
    try {
        return StrictReader::parse(readWholeFile(path.string(), FileReadCap{"reference document", limit}));
    } catch (const FileError& error) {
        // Only the over-limit failure is reworded, with the document's short name and its cap;
        // other file errors are rethrown as they are, and parse errors are not caught here.
        if (error.kind() == FileError::Kind::tooLarge) {
            refuseIndexProbe(name + " is larger than " + std::to_string(limit) + " bytes");
        }
        throw;
    }
}

// Gives nothing on overflow, as for INT64_MAX minus -1, so the caller can hand the result straight
// to checkedAdd and test once for both steps.
std::optional<std::int64_t> difference(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
    return result;
}

// Row `row` of a row-major tensor whose first dimension is the rows.
std::vector<float> rowOf(const std::vector<float>& values, const tensor::array& shapeOf, std::int64_t row) {
    // A scalar counts as one row, and the dimensions after the first are flattened: shape {4, 8,
    // 16} holds 512 values, so the width is 128 and row 2 covers values 256 to 383. With zero rows
    // the width is 0, which avoids the division. Precondition: the row is below the first
    // dimension.
    const std::size_t rows = shapeOf.ndim() == 0 ? 1 : static_cast<std::size_t>(shapeOf.shape(0));
    const std::size_t width = rows == 0 ? 0 : values.size() / rows;
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(width * static_cast<std::size_t>(row));
    return {begin, begin + static_cast<std::ptrdiff_t>(width)};
}

// The output is bare little-endian float32 without header or shape; the heads, head_dim and keys
// entries of meta.json are what let a reader reshape it.
void writeFloats(const fs::path& path, const std::vector<float>& values) {
    const std::vector<std::byte> bytes = float32LittleEndianData(values);
    writeFileAtomically(path.string(), std::span<const std::byte>(bytes));
}

// Pads to at least two digits and does not truncate: "b" with 7 gives b07, with 112 gives b112.
std::string twoDigits(const char* prefix, std::int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%02lld", prefix, static_cast<long long>(value));
    return text;
}

}  // namespace

DeepSeekV41IndexProbe::DeepSeekV41IndexProbe(std::optional<fs::path> directory,
                                             std::optional<std::set<std::int64_t>> blocks, std::set<std::int64_t> rows,
                                             std::optional<fs::path> reference)
    : directory_(std::move(directory)),
      blocks_(std::move(blocks)),
      rows_(std::move(rows)),
      reference_(std::move(reference)) {
    // Creating the folder here makes an unusable output path fail at construction, before any pass
    // has run.
    if (directory_) fs::create_directories(*directory_);
    if (!reference_) return;
    for (const auto& entry : fs::directory_iterator(*reference_)) {
        const std::string name = entry.path().filename().string();
        // Other entries of the reference folder are ignored, but each one with this prefix must
        // hold a pass.json with an integer start_position, or construction fails.
        if (!name.starts_with("pass-")) continue;
        const StrictReader pass = readDocument(entry.path() / "pass.json", name + "/pass.json", passDocumentLimit);
        if (!pass.json().is_object() || !pass.json().contains("start_position") ||
            !pass.json()["start_position"].is_number_integer()) {
            refuseIndexProbe(name + "/pass.json has no start_position");
        }
        // The start position is what a running pass is matched on; the folder name is kept to load
        // index.json later and to name the pass in messages.
        referencePasses_[pass.json()["start_position"].get<std::int64_t>()] = name;
    }
}

void DeepSeekV41IndexProbe::observe(const DeepSeekV41IndexObservation& observation) {
    // Blocks of one pass share its start position, so only the first observation at a new start
    // advances the index. Both members begin at -1: starts 0, 0, 12, 12, 13 give pass indices 0,
    // 0, 1, 1, 2. The key counts belong to a single pass and must be dropped here, or
    // forcedSelection would check against the previous pass's bounds.
    if (observation.startPosition != lastStart_) {
        passIndex_ += 1;
        lastStart_ = observation.startPosition;
        observedKeys_.clear();
    }
    // Stored before the filters below because forcedSelection needs the count even for blocks that
    // are not dumped, and when there is no output folder at all.
    observedKeys_[observation.block] = observation.keys.ndim() >= 1 ? observation.keys.shape(0) : 0;
    if (!directory_ || (blocks_ && !blocks_->contains(observation.block))) return;
    std::vector<std::int64_t> written;
    // The configured rows are absolute token positions, while the written list holds indices
    // within the pass: start 100 with 4 tokens and rows {102, 300} gives {2}. An empty row set
    // therefore writes nothing, whereas an absent block set admits every block.
    for (std::int64_t i = 0; i < observation.tokens; ++i) {
        if (rows_.contains(observation.startPosition + i)) written.push_back(i);
    }
    // Leaving here spares a pass without chosen positions the folder, the second scoring and the
    // copies to host memory.
    if (written.empty()) return;
    writeRows(observation, written);
}

void DeepSeekV41IndexProbe::writeRows(const DeepSeekV41IndexObservation& o, const std::vector<std::int64_t>& written) {
    const fs::path pass = *directory_ / DeepSeekV41TraceWriter::passDirectoryName(passIndex_);
    fs::create_directories(pass);
    // The keys are shared by all rows of the block, so they are written once beside the row
    // folders instead of inside each.
    writeFloats(pass / (twoDigits("b", o.block) + "-keys.f32"), deepseekV4::hostFloats(o.keys));
    // Scores are computed again from the observed inputs to get at the head weights and the
    // per-head values. score.f32 below does not come from this result but from the score rows the
    // observation carries.
    const DeepSeekV41Indexer::Scores scores =
        DeepSeekV41Indexer::score(o.hidden, o.queries, o.keys, o.weightsProjection, o.headDimension);
    // Each tensor is brought to host memory once, before the loop, and the rows are then sliced
    // from these copies.
    const std::vector<float> hidden = deepseekV4::hostFloats(o.hidden);
    const std::vector<float> latent = deepseekV4::hostFloats(o.queryLatent);
    const std::vector<float> queries = deepseekV4::hostFloats(o.queries);
    const std::vector<float> weights = deepseekV4::hostFloats(scores.headWeights);
    const std::vector<float> perHead = deepseekV4::hostFloats(scores.raw);
    const std::vector<float> raw = deepseekV4::hostFloats(scores.index);
    for (const std::int64_t i : written) {
        const std::int64_t position = o.startPosition + i;
        const fs::path row = pass / (twoDigits("b", o.block) + "-p" + std::to_string(position));
        fs::create_directories(row);
        writeFloats(row / "x.f32", rowOf(hidden, o.hidden, i));
        writeFloats(row / "qr.f32", rowOf(latent, o.queryLatent, i));
        writeFloats(row / "q.f32", rowOf(queries, o.queries, i));
        writeFloats(row / "weights.f32", rowOf(weights, scores.headWeights, i));
        writeFloats(row / "per-head.f32", rowOf(perHead, scores.raw, i));
        writeFloats(row / "score-raw.f32", rowOf(raw, scores.index, i));
        // A row beyond the observation's score rows gets an empty vector, so each row folder holds
        // the same set of file names.
        writeFloats(row / "score.f32", static_cast<std::size_t>(i) < o.scoreRows.size()
                                           ? o.scoreRows[static_cast<std::size_t>(i)]
                                           : std::vector<float>{});
        // "row" counts within the pass and "position" is absolute, so position equals
        // start_position plus row. A dimension the tensor lacks is reported as 0, and a row
        // without a recorded selection gets an empty list.
        nlohmann::json meta{
            {"producer", std::string(DeepSeekV41TraceSwitch::producer)},
            {"block", o.block},
            {"position", position},
            {"pass", passIndex_},
            {"start_position", o.startPosition},
            {"row", i},
            {"compress_ratio", o.compressionRatio},
            {"offset", o.offset},
            {"keys", o.keys.ndim() >= 1 ? o.keys.shape(0) : 0},
            {"heads", o.queries.ndim() >= 2 ? o.queries.shape(1) : 0},
            {"head_dim", o.queries.ndim() >= 3 ? o.queries.shape(2) : 0},
            {"dtypes",
             {{"x", std::string(tensor::dtype_name(o.hidden.dtype()))},
              {"qr", std::string(tensor::dtype_name(o.queryLatent.dtype()))},
              {"q", std::string(tensor::dtype_name(o.queries.dtype()))},
              {"keys", std::string(tensor::dtype_name(o.keys.dtype()))}}},
            {"selection", static_cast<std::size_t>(i) < o.selection.size() ? o.selection[static_cast<std::size_t>(i)]
                                                                           : std::vector<std::int64_t>{}},
        };
        // The mask is stored as the indices of its set entries: {0, 1, 1, 0} becomes [1, 2].
        // Without a mask the key is left out, which keeps "no mask" distinct from a mask that
        // admits nothing.
        if (o.candidateMask && static_cast<std::size_t>(i) < o.candidateMask->size()) {
            std::vector<std::int64_t> candidates;
            const auto& mask = (*o.candidateMask)[static_cast<std::size_t>(i)];
            for (std::size_t k = 0; k < mask.size(); ++k) {
                if (mask[k]) candidates.push_back(static_cast<std::int64_t>(k));
            }
            meta["candidates"] = candidates;
        }
        // Written after the row's float files, so in a fresh folder its presence shows that they
        // were completed.
        writeFileAtomically((row / "meta.json").string(), meta.dump(2));
    }
}

// Without a reference the result is empty and no selection is forced. Otherwise the block's entry
// is checked and mapped in full before any row is counted, so a refusal leaves both counters
// unchanged.
std::optional<std::vector<std::vector<std::int64_t>>> DeepSeekV41IndexProbe::forcedSelection(
    std::int64_t block, std::int64_t start, std::int64_t tokens, std::int64_t offset,
    const std::vector<std::vector<std::int64_t>>& selection) {
    if (!reference_) return std::nullopt;
    const auto pass = referencePasses_.find(start);
    // The match is exact, so the run has to split its tokens into passes at the same positions as
    // the reference did.
    if (pass == referencePasses_.end())
        refuseIndexProbe(forcing + "the reference has no pass starting at " + std::to_string(start));
    const std::string& name = pass->second;
    // Blocks of the same pass reuse the loaded document; moving to another pass replaces it. The
    // totals so far are printed at that switch, so the first load prints nothing and the last
    // pass's totals are found through record.
    if (!referenceIndex_ || referenceIndex_->first != name) {
        if (referenceIndex_) {
            std::printf(
                "[v41-index-probe] forced selections: %lld of %lld rows so far differ from the computed Top-K\n",
                static_cast<long long>(forcedRowsDiffering_), static_cast<long long>(forcedRows_));
            std::fflush(stdout);
        }
        const StrictReader index =
            readDocument(*reference_ / name / "index.json", name + "/index.json", indexDocumentLimit);
        if (!index.json().is_object() || !index.json().contains("blocks") || !index.json()["blocks"].is_object()) {
            refuseIndexProbe(name + "/index.json has no blocks");
        }
        referenceIndex_ = std::make_pair(name, index.json()["blocks"]);
    }
    const nlohmann::json& blocks = referenceIndex_->second;
    const std::string key = std::to_string(block);
    // Absent and malformed entries share this message. The call throws, so the lines after each
    // check can rely on what was checked.
    const auto noSelection = [&] { refuseIndexProbe(forcing + name + " has no selection of block " + key); };
    // The JSON is const here, and the const operator[] requires an existing key, so the contains
    // test has to come first.
    if (!blocks.contains(key) || !blocks[key].is_object()) noSelection();
    const nlohmann::json& entry = blocks[key];
    if (!entry.contains("offset") || !entry["offset"].is_number_integer() || !entry.contains("indices") ||
        !entry["indices"].is_array()) {
        noSelection();
    }
    // All indices are type-checked before any is converted, which lets the mapping loop call get
    // without further tests.
    for (const auto& row : entry["indices"]) {
        if (!row.is_array()) noSelection();
        for (const auto& index : row) {
            if (!index.is_number_integer()) noSelection();
        }
    }
    const std::int64_t referenceOffset = entry["offset"].get<std::int64_t>();
    const auto& indices = entry["indices"];
    // Row r of the reference stands for token r of this pass, so the counts must agree exactly.
    if (static_cast<std::int64_t>(indices.size()) != tokens) {
        refuseIndexProbe(forcing + name + " block " + key + " has " + std::to_string(indices.size()) +
                         " rows for a pass of " + std::to_string(tokens));
    }
    // A mapped index must name one of the keys this step gathers from: the offset plus the block's
    // observed key rows (when the block was observed in this pass).
    const auto observed = observedKeys_.find(block);
    std::optional<std::int64_t> end;
    if (observed != observedKeys_.end()) end = checkedAdd(offset, observed->second);
    std::vector<std::vector<std::int64_t>> mapped;
    mapped.reserve(indices.size());
    for (std::size_t r = 0; r < indices.size(); ++r) {
        std::vector<std::int64_t> row;
        for (const auto& index : indices[r]) {
            const std::int64_t k = index.get<std::int64_t>();
            // Any negative index becomes -1 and skips both the offset change and the range check.
            if (k < 0) {
                row.push_back(-1);
                continue;
            }
            // Moves the index from the reference's offset to this step's. With reference offset
            // 100, offset 40 and 10 observed keys the end is 50: index 103 maps to 43 and is kept,
            // 112 maps to 52 and is refused, 50 maps to -10 and is refused. An overflow in either
            // step is refused as well.
            const auto value = checkedAdd(difference(k, referenceOffset), offset);
            if (!value || *value < 0 || (end && *value >= *end)) {
                refuseIndexProbe(forcing + name + " block " + key + " row " + std::to_string(r) + " maps index " +
                                 std::to_string(k) + " outside the " +
                                 (end ? std::to_string(*end) : std::string("available")) + " keys of this pass");
            }
            row.push_back(*value);
        }
        mapped.push_back(std::move(row));
    }
    for (std::size_t i = 0; i < mapped.size() && i < selection.size(); ++i) {
        forcedRows_ += 1;
        // Multisets ignore order but not repetition: {3, 5, 5} equals {5, 3, 5} and differs from
        // {3, 5}. Entries of -1 take part in the comparison.
        const std::multiset<std::int64_t> computed(selection[i].begin(), selection[i].end());
        const std::multiset<std::int64_t> forced(mapped[i].begin(), mapped[i].end());
        if (computed != forced) forcedRowsDiffering_ += 1;
    }
    return mapped;
}

void DeepSeekV41IndexProbe::record(DeepSeekV41InstrumentRecord& into) const {
    // The dump and the forcing are independent, so each fills its own fields only when it is on.
    // The block list stays unset when no filter was given, meaning every block.
    if (directory_) {
        into.indexProbe = directory_->string();
        into.indexProbeRows = std::vector<std::int64_t>(rows_.begin(), rows_.end());
        if (blocks_) into.indexProbeBlocks = std::vector<std::int64_t>(blocks_->begin(), blocks_->end());
    }
    if (reference_) {
        into.forcedSelections = reference_->string();
        into.forcedRows = forcedRows_;
        into.forcedRowsDiffering = forcedRowsDiffering_;
    }
}

std::shared_ptr<DeepSeekV41IndexProbe> instrumentsFromEnvironment(DeepSeekV41InstrumentClaims& claims,
                                                                  const DeepSeekV41Environment& environment) {
    namespace names = DeepSeekV41InstrumentVariables;
    const auto directory = trimmedEnvironmentValue(environment, names::indexProbe);
    const auto reference = trimmedEnvironmentValue(environment, names::forceSelections);
    // Tested before claiming, so a run that asks for neither feature does not use up the claim.
    if (!directory && !reference) return nullptr;
    if (!claims.claimProbe()) return nullptr;
    std::optional<std::set<std::int64_t>> blocks;
    std::set<std::int64_t> rows;
    // An unset variable leaves the blocks absent, which selects all of them; a list holding only
    // commas gives a present but empty set, which selects none. For the rows below, both cases
    // mean that no position is written.
    if (const auto list = integerListFromEnvironment(environment, names::indexProbeBlocks)) {
        blocks.emplace(list->begin(), list->end());
    }
    if (const auto list = integerListFromEnvironment(environment, names::indexProbeRows)) {
        rows.insert(list->begin(), list->end());
    }
    return std::make_shared<DeepSeekV41IndexProbe>(directory ? std::optional<fs::path>(*directory) : std::nullopt,
                                                   std::move(blocks), std::move(rows),
                                                   reference ? std::optional<fs::path>(*reference) : std::nullopt);
}

}  // namespace corvane
