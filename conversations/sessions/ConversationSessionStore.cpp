/*
 * Maps a chat's id to one session file and deletes those files, either for a single chat or in
 * bulk at launch. The bulk path takes two steps: a set of ids to keep is drawn from a finished
 * conversation load, then each session file outside that set is removed. Deletions swallow file
 * errors, and a store that is not persistent touches no files.
 */
#include "conversations/sessions/ConversationSessionStore.hpp"

#include <vector>

#include "platform/files/AnchoredWalk.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"

namespace corvane {

ConversationSessionStore::ConversationSessionStore(std::string directory, bool isPersistent,
                                                   std::shared_ptr<FileAccess> fileAccess)
    : directory_(std::move(directory)), isPersistent_(isPersistent), fileAccess_(std::move(fileAccess)) {}

ConversationSessionStore ConversationSessionStore::beside(const ConversationStore& conversations,
                                                          std::shared_ptr<FileAccess> fileAccess) {
    // The two folders are siblings: chats in "/data/Conversations" have their sessions in
    // "/data/Sessions".
    return ConversationSessionStore(parentFolder(conversations.directory()) + "/Sessions", conversations.isPersistent(),
                                    std::move(fileAccess));
}

std::optional<std::string> ConversationSessionStore::sessionFile(const Uuid& conversation) const {
    if (!isPersistent_) return std::nullopt;
    return directory_ + "/" + conversation.text() + std::string(sessionExtension);
}

void ConversationSessionStore::remove(const Uuid& conversation) const noexcept {
    const auto file = sessionFile(conversation);
    if (!file) return;
    try {
        fileAccess_->remove(*file);
    } catch (...) {
        // Best effort: the next launch's pruning tries again.
    }
}

void ConversationSessionStore::removeSessions(const std::set<Uuid>& keeping) const noexcept {
    if (!isPersistent_) return;
    std::vector<std::string> names;
    try {
        // Never through a linked folder nor onto another mount: pruning deletes only in the store's
        // own folder.
        (void)openOwnedFolder(directory_);
        names = fileAccess_->list(directory_, FinalLink::refuse);
    } catch (...) {
        // When the folder check or the listing fails, nothing is deleted.
        return;
    }
    for (const std::string& name : names) {
        if (!name.ends_with(sessionExtension)) continue;
        const auto id = Uuid::parse(std::string_view(name).substr(0, name.size() - sessionExtension.size()));
        // A file stays only when its stem parses and the id is kept. A stem that is no UUID is
        // therefore deleted as well.
        if (id && keeping.contains(*id)) continue;
        // Each file has its own try, so one that cannot be removed does not stop the rest.
        try {
            fileAccess_->remove(directory_ + "/" + name);
        } catch (...) {
            // Left for the next launch.
        }
    }
}

std::set<Uuid> ConversationSessionStore::sessionsToKeep(const ConversationStore::LoadResult& loaded) {
    // A failed listing leaves both lists empty, and then this set is empty too.
    std::set<Uuid> ids;
    for (const Conversation& conversation : loaded.conversations) ids.insert(conversation.id);
    for (const ConversationStore::LoadFailure& failure : loaded.failures) {
        const std::string_view name = failure.filename;
        // Failure names come from loadAll, which takes only names that end in ".json" and are
        // longer than it, so the subtraction cannot wrap.
        if (const auto id = Uuid::parse(name.substr(0, name.size() - std::string_view(".json").size())))
            ids.insert(*id);
    }
    return ids;
}

bool ConversationSessionStore::prepareFolder(const std::string& sessionFile, FileAccess& fileAccess) noexcept {
    try {
        // Uses the same folder mode as the conversation folder.
        fileAccess.makeDirectories(parentFolder(sessionFile), ConversationStore::folderMode);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace corvane
