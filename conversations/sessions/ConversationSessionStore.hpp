// The folder "Sessions" beside the conversations: one "<ID>.v41session" decode-session file per
// DeepSeek V4.1 chat, named, removed, pruned at launch and its folder prepared for the runtime.
// Every failure here is silent; the files' content belongs to the V4.1 runtime.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "conversations/store/ConversationStore.hpp"
#include "conversations/store/FileAccess.hpp"
#include "platform/text/Uuid.hpp"

namespace corvane {

class ConversationSessionStore {
public:
    static constexpr std::string_view sessionExtension = ".v41session";

    ConversationSessionStore(std::string directory, bool isPersistent, std::shared_ptr<FileAccess> fileAccess);

    // The store beside a conversation store: its folder's parent with "Sessions" appended, persistent
    // when the conversation store is.
    static ConversationSessionStore beside(const ConversationStore& conversations,
                                           std::shared_ptr<FileAccess> fileAccess = systemFileAccess());

    const std::string& directory() const noexcept { return directory_; }
    bool isPersistent() const noexcept { return isPersistent_; }

    // "<directory>/<ID>.v41session"; none for a throw-away store (a run then gets no session file).
    std::optional<std::string> sessionFile(const Uuid& conversation) const;

    // Deletes the conversation's session file when there is one.
    void remove(const Uuid& conversation) const noexcept;

    // Deletes every "*.v41session" entry whose stem is not a UUID in `keeping` (either case); other
    // names stay. A folder that cannot be listed is left alone.
    void removeSessions(const std::set<Uuid>& keeping) const noexcept;

    // The ids whose sessions survive a launch: the loaded conversations' and those named by the
    // stems of documents that failed to load (so a session outlives one unreadable launch).
    static std::set<Uuid> sessionsToKeep(const ConversationStore::LoadResult& loaded);

    // Makes the folder that holds `sessionFile` with missing parents; true when it exists afterwards.
    static bool prepareFolder(const std::string& sessionFile, FileAccess& fileAccess) noexcept;

private:
    std::string directory_;
    bool isPersistent_ = false;
    std::shared_ptr<FileAccess> fileAccess_;
};

}  // namespace corvane
