// Token embeddings of a V4.1 model: rows of the global unit's embedding table read on demand (one
// read per distinct id, kept as arrays over the read buffers), and their M hyper-connection copies.
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41Embedding {

// [T, D] rows in token order. The check runs before every id; an empty list is refused before any
// read (DeepSeekV41Error configuration); read and check failures pass through.
tensor::array embed(const std::vector<std::int64_t>& tokens, const DeepSeekV41GlobalArtifact& global,
                    const DeepSeekV41GlobalArtifact::CancellationCheck& check);
// [T, D] → [T, M, D], M identical copies. Refuses anything but a non-empty 2-D input and M > 0.
tensor::array expand(const tensor::array& embeddings, std::int64_t multiplicity);

}  // namespace corvane::DeepSeekV41Embedding
