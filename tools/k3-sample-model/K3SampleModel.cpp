// Makes a generated tiny Kimi K3 checkpoint folder (k3-tiny-generate --artifact plain) into the
// sample model the application runs with "-CorvaneSampleModel DIR": writes the artifact's tokenizer
// files and index.json and the record of its files, and prints the record's repository and revision.
//
// k3-sample-model DIR
#include <iostream>

#include "app/sample/SampleModelFolder.hpp"
#include "app/samples/FamilySampleFolder.hpp"
#include "tools/support/HelpOption.hpp"

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: k3-sample-model DIR\n  Writes the sample-model record (sample-model.json) beside the K3 "
                     "checkpoint in DIR, after checking\n  that its published artifact loads.\n";
        return 0;
    }
    if (argc != 2) {
        std::cerr << "usage: k3-sample-model DIR\n";
        return 2;
    }
    try {
        // Another family's folder is named as such rather than refused for a K3 file it never has.
        if (const auto other = corvane::otherFamilyThanK3(argv[1])) throw corvane::SampleModelError(*other);
        const corvane::SampleModelRecord record = corvane::writeSampleModelFiles(argv[1]);
        std::cout << record.repository.repoID << "@" << record.repository.revision << ": " << record.files.size()
                  << " files\n";
    } catch (const std::exception& error) {
        std::cerr << "k3-sample-model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
