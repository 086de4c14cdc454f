// Reading a whole file into memory: the descriptor is opened, read to its end with positional
// reads and closed; any failure is a FileError naming the call and the path.
#pragma once

#include <string>

namespace corvane {

// The file's bytes. Throws FileError (open, fstat or read with its errno) when the file cannot be
// read, and for a file that grew past what a string can hold.
std::string readWholeFile(const std::string& path);

}  // namespace corvane
