// Seeds of the V4.1 session-state target: a file written by the writer for the small model, and
// the same file cut inside its header and inside its payload.
#include "deepseek-v41/session/testing/DeepSeekV41SessionSample.hpp"
#include "fuzz/seeds/SeedCorpus.hpp"

namespace corvane::fuzzseeds {

void writeV41SessionSeeds(const SeedCorpus& corpus) {
    const auto folder = corpus.scratch("v41-session");
    const std::string path = (folder / "state.v41session").string();
    DeepSeekV41SessionState::Sample().write(path);
    const std::string bytes = fileBytes(path);
    corpus.add("deepseek-v41-session-state", "written.v41session", bytes);
    corpus.add("deepseek-v41-session-state", "cut-header.v41session", bytes.substr(0, 40));
    corpus.add("deepseek-v41-session-state", "cut-payload.v41session", bytes.substr(0, bytes.size() - 5));
}

}  // namespace corvane::fuzzseeds
