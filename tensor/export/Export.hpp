// export_function: writes traces of a function to a file in the reference library's
// function-export layout (version "0.31.1"), whose tapes carry the primitive names and
// parameters other tools census. A trace is written only when every node of it can be
// serialised, so the file never holds a partial trace.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"

namespace tensor {

using Kwargs = std::map<std::string, array>;
using ExportableFunction = std::function<std::vector<array>(const std::vector<array>&)>;
using ExportableKwargsFunction = std::function<std::vector<array>(const std::vector<array>&, const Kwargs&)>;

// Version text written at the start of every export file.
inline constexpr const char* exportVersion = "0.31.1";

// Creates the file (header with trace count 0) and appends one trace per call.
class FunctionExporter {
public:
    FunctionExporter(std::filesystem::path path, ExportableKwargsFunction fun, bool shapeless = false);
    FunctionExporter(std::filesystem::path path, ExportableFunction fun, bool shapeless = false);
    ~FunctionExporter();
    FunctionExporter(const FunctionExporter&) = delete;
    FunctionExporter& operator=(const FunctionExporter&) = delete;

    // Traces the function on placeholders shaped like the arguments and appends the trace.
    // Fails with std::invalid_argument ("[export_function] Unable to serialize primitive
    // <name>") for primitives outside the export vocabulary, std::runtime_error for I/O.
    void operator()(const std::vector<array>& args, const Kwargs& kwargs = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

void export_function(const std::filesystem::path& path, const ExportableFunction& fun, const std::vector<array>& args,
                     bool shapeless = false);
void export_function(const std::filesystem::path& path, const ExportableKwargsFunction& fun,
                     const std::vector<array>& args, const Kwargs& kwargs, bool shapeless = false);

// Whether a primitive name may appear in an export file.
bool is_exportable_primitive(const std::string& name);

}  // namespace tensor
