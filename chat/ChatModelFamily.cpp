/*
 * Turns a model folder into a family and a tokenizer path, stopping with ChatModelFileError at the
 * first check that fails. The pick checks the folder path's encoding, reads the type out of
 * config.json, matches it to a family, and last looks at the tokenizer file on disk. The match
 * from text to family goes through the same switch that names the families, so the two directions
 * cannot disagree. Nothing is kept between calls.
 */
#include "chat/ChatModelFamily.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "chat/ChatModelPath.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

// A model configuration is a few kilobytes; anything past this is not one.
constexpr FileReadCap configurationCap{"model configuration", std::uint64_t{1} << 20};

// The lookup by text walks this list, so a family left out of it is refused as unknown even when
// modelType names it.
constexpr ChatModelFamily allFamilies[] = {ChatModelFamily::kimiK3, ChatModelFamily::deepSeekV4, ChatModelFamily::qwen4,
                                           ChatModelFamily::deepSeekV41};

// An empty result is left to the caller to refuse. Read and parse errors leave here as
// ChatModelFileError with the file's path in front.
std::optional<std::string> readModelType(const std::string& file) {
    try {
        const StrictReader root = StrictReader::parse(readWholeFile(file, configurationCap));
        return root.optionalString("model_type");
    } catch (const StrictReadError& error) {
        std::string detail = error.what();
        if (detail.starts_with("$: ")) detail.erase(0, 3);
        throw ChatModelFileError(file + ": " + detail);
    } catch (const std::exception& error) {
        throw ChatModelFileError(file + ": " + error.what());
    }
}

}  // namespace

std::string_view modelType(ChatModelFamily family) noexcept {
    switch (family) {
        case ChatModelFamily::kimiK3:
            return "kimi_k3";
        case ChatModelFamily::deepSeekV4:
            return "deepseek_v4";
        case ChatModelFamily::qwen4:
            return "qwen4_moe";
        case ChatModelFamily::deepSeekV41:
            return "deepseek_v41";
    }
    // Every enumerator returns above, so only a value cast from outside the enumeration gets here;
    // the function still has to return something.
    return "kimi_k3";
}

std::string_view displayName(ChatModelFamily family) noexcept {
    switch (family) {
        case ChatModelFamily::kimiK3:
            return "K3";
        case ChatModelFamily::deepSeekV4:
            return "DeepSeek V4";
        case ChatModelFamily::qwen4:
            return "Qwen4";
        case ChatModelFamily::deepSeekV41:
            return "DeepSeek V4.1";
    }
    return "K3";
}

std::optional<ChatModelFamily> chatModelFamilyFromModelType(std::string_view text) noexcept {
    for (const ChatModelFamily family : allFamilies) {
        if (modelType(family) == text) return family;
    }
    return std::nullopt;
}

std::string_view defaultTokenizerFileName(ChatModelFamily family) noexcept {
    // K3 and Qwen4 both carry a tiktoken rank file, both DeepSeek families a tokenizer.json.
    return family == ChatModelFamily::deepSeekV4 || family == ChatModelFamily::deepSeekV41 ? "tokenizer.json"
                                                                                           : "tiktoken.model";
}

ChatModelPick pickChatModelFamily(const std::string& directory, const std::string& tokenizerPath) {
    // Comes before the read because the messages below carry the folder's path.
    requireUtf8ModelPath(directory);
    const std::string file = directory + "/config.json";
    const std::optional<std::string> type = readModelType(file);
    if (!type) throw ChatModelFileError(file + " names no model family (no \"model_type\")");
    const std::optional<ChatModelFamily> family = chatModelFamilyFromModelType(*type);
    if (!family) {
        // The names in this message are written out by hand, apart from modelType and allFamilies,
        // so a new family has to be added here too.
        throw ChatModelFileError(file + ": the model family \"" + *type +
                                 "\" is not one this chat runs (kimi_k3, deepseek_v4, qwen4_moe, deepseek_v41)");
    }
    // A path that was given is kept as it stands, so a relative one resolves against the working
    // directory and not the model folder. Without one, a qwen4 folder "/m" gives
    // "/m/tiktoken.model".
    ChatModelPick pick{*family, tokenizerPath};
    if (pick.tokenizerPath.empty())
        pick.tokenizerPath = directory + "/" + std::string(defaultTokenizerFileName(*family));
    struct stat status {};
    if (::stat(pick.tokenizerPath.c_str(), &status) != 0) {
        throw ChatModelFileError("the " + std::string(displayName(*family)) + " tokenizer " + pick.tokenizerPath +
                                 " is missing: " + std::strerror(errno));
    }
    // stat also succeeds for a directory or a device, so the type is checked separately; errno
    // holds no reason in that case, hence the fixed text.
    if (!S_ISREG(status.st_mode)) {
        throw ChatModelFileError("the " + std::string(displayName(*family)) + " tokenizer " + pick.tokenizerPath +
                                 " is missing: not a regular file");
    }
    return pick;
}

}  // namespace corvane
