// Every folder of the application data folder that the application deletes files in, by name. Each
// is pruned only through a descriptor opened without following a link and on its parent's mount,
// so a folder replaced by a link never leads a deletion elsewhere; the tests run every entry of this
// list against a linked folder, so a new pruned folder must be listed here.
#pragma once

#include <array>
#include <string_view>

namespace corvane {

struct PrunedFolder {
    std::string_view name;     // below the application data folder
    std::string_view removes;  // the kind of file removed, in words
};

inline constexpr std::string_view runTracesFolderName = "RunTraces";
inline constexpr std::string_view sessionsFolderName = "Sessions";

inline constexpr std::array<PrunedFolder, 2> prunedFolders{{
    {runTracesFolderName, "run traces (\".ndjson\") of deleted chats, beyond the newest, or not redactable"},
    {sessionsFolderName, "decode sessions (\".v41session\") of chats that no longer exist"},
}};

}  // namespace corvane
