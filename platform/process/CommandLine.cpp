/*
 * Reads the kernel's whole record, then splits it at NUL bytes; a file that cannot be opened gives
 * an empty list.
 */
#include "platform/process/CommandLine.hpp"

#include <fstream>
#include <iterator>

namespace corvane {

std::vector<std::string> processArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < raw.size()) {
        const auto end = raw.find('\0', start);
        // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
        arguments.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

}  // namespace corvane
