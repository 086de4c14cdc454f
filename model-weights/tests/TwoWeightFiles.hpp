// Test support for the weight-read tests: two small weight files in a folder of their own
// ("abcdef" and "xyz"), and a pipeline of four granules that reads one file at a time through the
// page cache.
#pragma once

#include <string>
#include <string_view>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

inline ReadPipelineConfiguration fourGranulePipeline() {
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = configuration.granuleBytes * 4;
    configuration.readAheadBytes = 0;
    configuration.queueDepth = 1;
    configuration.engine = ReadEngine::threads;
    return configuration;
}

struct TwoWeightFiles {
    TemporaryFolder folder;
    const std::string a = folder.file("a.bin");
    const std::string b = folder.file("b.bin");
    TwoWeightFiles() {
        writeFileAtomically(a, std::string_view("abcdef"));
        writeFileAtomically(b, std::string_view("xyz"));
    }
};

}  // namespace corvane
