// Lists the tensors of a safetensors file after the reader's header checks: one line per tensor
// with its name, dtype, shape, absolute byte range and byte count, then the metadata; a refused
// file prints the refusal (exit status 1).
//
//   safetensors-list FILE.safetensors
#include <exception>
#include <iostream>

#include "model-config/common/ConfigText.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"
#include "tools/support/HelpOption.hpp"

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: safetensors-list FILE.safetensors\n  Lists the tensors of a safetensors file: name, "
                     "dtype, shape and byte range.\n";
        return 0;
    }
    using namespace corvane;
    if (argc != 2) {
        std::cerr << "usage: safetensors-list FILE.safetensors\n";
        return 2;
    }
    try {
        const SafetensorsFile file = SafetensorsFile::open(argv[1]);
        std::cout << file.tensors().size() << " tensors, " << file.fileBytes() << " bytes\n";
        for (const auto& [name, info] : file.tensors()) {
            std::cout << name << "  " << info.dtype << "  " << integerListText(info.shape) << "  [" << info.offset
                      << ", " << info.offset + info.byteCount << ")  " << info.byteCount << " B\n";
        }
        for (const auto& [key, value] : file.metadata()) std::cout << "metadata " << key << ": " << value << "\n";
    } catch (const std::exception& error) {
        std::cout << "refused: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
