// How a Qwen4 run read its weights, for the run's "read path: " line: through the page cache or
// around it, from its read pipeline's counters: the dense and expert bytes it read (in the shared
// read accounting's figures, the dense sum saturating), the bytes each route served, the engine and
// the queue depth.
#pragma once

#include <string>

#include "storage/pipeline/ReadPipelineCounters.hpp"

namespace corvane {

struct Qwen4ReadPath {
    bool uncachedRequested = false;
    ReadPipelineCounters reads;  // the run's pipeline
    bool operator==(const Qwen4ReadPath&) const = default;

    // "page cache: dense <a> and expert <b> read; <engine> at queue depth <d>", or
    // "uncached: dense <a> and expert <b> read, <c> direct + <d> dropped + <e> through the cache;
    // <engine> at queue depth <d>".
    std::string text() const;
};

}  // namespace corvane
