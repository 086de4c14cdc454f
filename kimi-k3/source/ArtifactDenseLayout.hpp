// Where each dense tensor of a translated K3 artifact's layer file lies: the tensor's bands as the
// layer manifest lists them, checked to tile the tensor (same columns and type, consecutive row
// starts, payload = rows x cols x element bytes), as the tensor list of the layer's pipelined
// dense reads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "model-weights/reads/DenseLayerReads.hpp"

namespace corvane {

namespace ArtifactDenseLayout {

using Bands = std::map<std::string, std::vector<FlagshipLayerStreams::DeterministicUnit>>;

// The units grouped by tensor, each group in ascending row start (manifest order among equals).
Bands groupBands(const std::vector<FlagshipLayerStreams::DeterministicUnit>& units);

// The named tensors, in that order, as the reads' tensor list. Throws TinyK3Error missingTensor
// ("<name> (in <path>)") for a name the layer lacks, configuration for bands that do not tile
// their tensor.
std::vector<DenseLayerReads::Tensor> tensors(const Bands& bands, const std::vector<std::string>& names,
                                             const std::string& path);

}  // namespace ArtifactDenseLayout

}  // namespace corvane
