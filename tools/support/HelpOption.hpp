// Every program's answer to "--help": its usage and options on standard output and status 0, before
// it reads another argument, opens a file or starts any work.
#pragma once

#include <string_view>

namespace corvane {

// Whether "--help" is among the program's arguments.
inline bool asksForHelp(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == "--help") return true;
    }
    return false;
}

}  // namespace corvane
