// Seeded tiny K3 checkpoints and their published artifacts for tests, generated once per build tree
// into the test-artifact cache and only read afterwards, keyed by the generator's version and every
// option. What the generator returned (files, probe, record and the artifacts' truth) is kept beside
// the files as it was in memory, so tests compare the files with the generator's own account. A test
// that changes a file works on a copy (testing_support::copyTestArtifact or linkTestArtifact).
#pragma once

#include <cstdint>

#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"

namespace corvane::k3generator {

// The checkpoint of `options`, as generateTinyK3Checkpoint makes it, in a read-only cached folder.
GeneratedTinyK3 cachedTinyK3Checkpoint(const TinyK3GeneratorOptions& options);

// The checkpoint and artifacts of `options`, as generatePublishedTinyK3 makes them, in a read-only
// cached folder.
PublishedTinyK3 cachedPublishedTinyK3(const TinyK3GeneratorOptions& options, PublishedArtifactKinds kinds);

// The unit preset's checkpoint and both artifacts for `seed` (generatePublishedUnitTinyK3).
PublishedTinyK3 cachedPublishedUnitTinyK3(std::uint64_t seed = 1);

// The unit preset of seed 5 with at least twelve routed experts of 1024 x 1024 (whose 512-row tiles
// fill whole 16 KiB scale pages, so that one expert fits a tile), and both artifacts: the routed
// expert backend's and the runner's tests share it.
PublishedTinyK3 cachedTwelveExpertTinyK3();

}  // namespace corvane::k3generator
