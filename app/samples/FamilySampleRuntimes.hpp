// The runtimes of the sample models of the families that state one in their entry: a local
// copy verified against its sample record, its tokenizer read through that verification, and the
// family's decode runner at the stated scale the terminal chat runs it at (the chat's own runner
// binding), reading around the page cache.
#pragma once

#include <cstdint>
#include <string>

#include "app/sample/SampleModelFolder.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"

namespace corvane {

// The smallest budget a sample turn states, as the terminal chat states it.
inline constexpr std::uint64_t familySampleMinimumBudgetBytes = 64ull << 20;

// The runtime of the record's model over the copy the record describes, in `artifactFolder`; throws
// SampleModelError for a model no sample runtime serves, or a Qwen4 container whose manifest names
// no source or rank file.
ModelRuntime makeFamilySampleRuntime(const SampleModelRecord& record, const std::string& artifactFolder,
                                     std::int64_t maximumNewTokens);

}  // namespace corvane
