// Makes a generated chat checkpoint of any family into a sample model the application runs with
// "-CorvaneSampleModel DIR": k3-tiny-generate --artifact plain, v4-tiny-generate --artifact,
// v41-tiny-generate and qwen4-tiny-generate --format container folders. Writes the record of the
// artifact's files ("sample-model.json", and for K3 the artifact's tokenizer files and index.json)
// and prints the family, the record's repository and revision.
//
// sample-model DIR
#include <iostream>

#include "app/samples/FamilySampleFolder.hpp"
#include "tools/support/HelpOption.hpp"

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: sample-model DIR\n  Writes the sample-model record (sample-model.json) of the generated "
                     "checkpoint in DIR\n  (Kimi K3, DeepSeek V4, DeepSeek V4.1 or Qwen4), after checking that its "
                     "artifact is there.\n";
        return 0;
    }
    if (argc != 2) {
        std::cerr << "usage: sample-model DIR\n";
        return 2;
    }
    try {
        const corvane::SampleModelRecord record = corvane::writeFamilySampleModelFiles(argv[1]);
        std::cout << record.model.rawValue << " " << record.repository.repoID << "@" << record.repository.revision
                  << ": " << record.files.size() << " files\n";
    } catch (const std::exception& error) {
        std::cerr << "sample-model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
