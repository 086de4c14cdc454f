// How an admitted workload of a streamed run reads its weights, as its engine hands it over at
// admission (from the engine's StreamedReadSettings).
#pragma once

namespace corvane {

struct WorkloadReads {
    // Around the page cache: direct reads where the file offers them, else the range is dropped
    // from the page cache after the read.
    bool uncached = false;
    bool operator==(const WorkloadReads&) const = default;
};

}  // namespace corvane
