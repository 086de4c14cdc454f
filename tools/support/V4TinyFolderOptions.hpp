// The options of the V4 programs that read a tiny V4 checkpoint and its published artifact: where
// to generate it (--work-dir), which preset (--preset), or a folder `v4-tiny-generate --artifact
// --out DIR` wrote earlier to read instead (--reuse, kept at the end).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "deepseek-v4/generator/V4GeneratorOptions.hpp"

namespace corvane::tools {

struct V4TinyFolderOptions {
    std::filesystem::path work = std::filesystem::temp_directory_path();
    v4generator::V4TinyPreset preset;
    std::optional<std::filesystem::path> reuse;

    explicit V4TinyFolderOptions(v4generator::V4TinyPreset defaultPreset) : preset(defaultPreset) {}

    // Takes one of the three options (true), or leaves it to the caller (false). `refuse` is
    // called with the problem and must not return.
    template <typename Refuse>
    bool take(const std::string& option, const std::string& value, Refuse&& refuse) {
        if (option == "--work-dir") {
            work = value;
        } else if (option == "--preset") {
            const auto parsed = v4generator::v4TinyPresetFromText(value);
            if (!parsed) refuse("--preset must be unit, chat or bench");
            preset = *parsed;
        } else if (option == "--reuse") {
            reuse = value;
        } else {
            return false;
        }
        return true;
    }

    // The reused folder, or "<work>/<program>-<process id>" to generate.
    std::filesystem::path folder(const std::string& program, long processID) const {
        return reuse ? *reuse : work / (program + "-" + std::to_string(processID));
    }
};

}  // namespace corvane::tools
