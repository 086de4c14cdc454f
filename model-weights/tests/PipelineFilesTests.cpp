// A path is registered with the read pipeline once, however often it is asked for; a failed
// opening registers nothing, so the next ask opens it again.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "model-weights/reads/PipelineFiles.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// The two ids come from one registry and one pipeline, and opens counts how often an opener really
// runs, so a repeat that reached the file system would show in the count.
TEST(PipelineFiles, APathIsRegisteredOnceAndAFailedOpeningNotAtAll) {
    const TemporaryFolder folder;
    const std::string first = folder.path() + "/first.tile", second = folder.path() + "/second.tile";
    for (const std::string& path : {first, second}) std::ofstream(path) << std::string(64, 'x');
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 1 << 20;
    auto pipeline = std::make_shared<ReadPipeline>(configuration);
    PipelineFiles files;
    int opens = 0;
    const auto opener = [&opens](const std::string& path) {
        return [&opens, path] {
            ++opens;
            return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        };
    };
    // The return after the throw is never reached, but it makes the lambda's deduced return type
    // int, as with ::open; without it the type would be void.
    const auto refused = [&opens] {
        ++opens;
        throw std::runtime_error("the opener refused");
        return -1;
    };

    // This refusal takes opens to 1 and leaves second unregistered, so the later ask for it must
    // run its own opener.
    EXPECT_THROW((void)files.file(*pipeline, second, refused), std::runtime_error);
    const ReadFileId one = files.file(*pipeline, first, opener(first));
    EXPECT_EQ(files.file(*pipeline, first, opener(first)), one);
    const ReadFileId two = files.file(*pipeline, second, opener(second));
    EXPECT_NE(two, one);
    // Handing over the refusing opener proves the id comes from the registry: if the opener ran,
    // it would throw.
    EXPECT_EQ(files.file(*pipeline, second, refused), two);
    // One refused opening plus one successful opening for each of the two paths makes 3; the two
    // repeated asks add nothing.
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(files.count(), 2);
    EXPECT_EQ(pipeline->fileBytes(one), 64u);
    EXPECT_EQ(pipeline->fileBytes(two), 64u);
}

}  // namespace
}  // namespace corvane
