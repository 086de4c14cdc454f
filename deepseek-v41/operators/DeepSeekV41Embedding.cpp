/*
 * Reads embedding rows by token id and stacks them in token order, and can repeat each row along a
 * new middle axis. embed goes over the tokens twice, first requesting one read per distinct id and
 * then turning each read into an array at its first use.
 */
#include "deepseek-v41/operators/DeepSeekV41Embedding.hpp"

#include <map>
#include <string>

#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41Embedding {

tensor::array embed(const std::vector<std::int64_t>& tokens, const DeepSeekV41GlobalArtifact& global,
                    const DeepSeekV41GlobalArtifact::CancellationCheck& check) {
    if (tokens.empty()) throw DeepSeekV41Error::configuration("cannot embed an empty token sequence");
    // Every distinct row's read is submitted before the first is used; each is copied out as it
    // is used, so that its read goes at once.
    std::map<std::int64_t, std::unique_ptr<RowBytes>> reads;
    for (const std::int64_t id : tokens) {
        if (reads.contains(id)) continue;
        if (check) check();
        reads.emplace(id, global.loadRows(DeepSeekV41GlobalTensor::embed, id, 1, &check));
    }
    std::map<std::int64_t, tensor::array> made;
    std::vector<tensor::array> rows;
    rows.reserve(tokens.size());
    for (const std::int64_t id : tokens) {
        auto found = made.find(id);
        // A repeated id reuses the array made at its first use, so each read is converted once:
        // tokens {7, 3, 7} cause two reads but three output rows.
        if (found == made.end()) {
            const std::unique_ptr<RowBytes>& bytes = reads.at(id);
            if (!bytes->owned())
                throw DeepSeekV41Error(DeepSeekV41Error::Artifact{"a row window was made an array twice"});
            found = made.emplace(id, bytes->copiedArray()).first;
        }
        rows.push_back(found->second);
    }
    return tensor::concatenate(rows, 0);
}

tensor::array expand(const tensor::array& embeddings, std::int64_t multiplicity) {
    // The upper bound is needed because the count is narrowed to int for the repeat. With a
    // multiplicity of 4, [T, D] becomes [T, 1, D] and then [T, 4, D].
    if (embeddings.ndim() != 2 || embeddings.shape(0) <= 0 || embeddings.shape(1) <= 0 || multiplicity <= 0 ||
        multiplicity > INT32_MAX)
        throw DeepSeekV41Error::configuration("embedding must be [tokens, hidden] with a positive multiplicity; got " +
                                              v41ops::shapeText(embeddings) + " and " + std::to_string(multiplicity));
    return tensor::repeat(tensor::expand_dims(embeddings, 1), static_cast<int>(multiplicity), 1);
}

}  // namespace corvane::DeepSeekV41Embedding
