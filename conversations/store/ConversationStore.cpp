/*
 * Keeps each conversation as one JSON document in a folder and protects documents that did not
 * load. Loading settles which file speaks for each id and records two tables under the mutex:
 * names that failed, and kept files not named by their id. Saving uses the first to set a failed
 * document aside before writing; deleting uses the second to remove the file a chat really came
 * from. That protection depends on loading before saving. A store that is not persistent returns
 * early from all three.
 */
#include "conversations/store/ConversationStore.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "conversations/documents/ConversationJSON.hpp"
#include "platform/files/FileError.hpp"

namespace corvane {
namespace {

constexpr std::string_view documentExtension = ".json";

// A bare ".json" has no stem and does not count. Documents set aside by save end in a damaged
// suffix, so later loads skip them.
bool isDocumentName(const std::string& name) {
    return name.size() > documentExtension.size() && name.ends_with(documentExtension);
}

struct LoadedDocument {
    std::string filename;
    Conversation conversation;
};

// The target of `path` when it is a symbolic link whose target does not exist.
std::optional<std::string> danglingLinkTarget(const std::string& path) {
    std::error_code error;
    // symlink_status looks at the link itself instead of following it, so a broken link is still
    // seen as a link.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return std::nullopt;
    const bool targetExists = std::filesystem::exists(path, error);
    // An error here means the target's state is unknown, so the link is not reported as dangling.
    if (targetExists || error) return std::nullopt;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    return error ? std::string("an unreadable target") : target.string();
}

std::string capText(std::uint64_t bytes) {
    // Whole multiples of 1,048,576 are shown in MiB: 67,108,864 gives "64 MiB", while 1,500,000
    // gives "1500000 bytes".
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

ConversationTooLarge::ConversationTooLarge(const std::string& filename, std::uint64_t documentBytes,
                                           std::uint64_t capBytes)
    : std::runtime_error(filename + " would be " + std::to_string(documentBytes) + " bytes, more than the " +
                         capText(capBytes) + " a conversation file may hold, so it was not written. Start a new " +
                         "chat to keep going.") {}

std::string ConversationStore::boundedDocumentText(const Conversation& conversation, std::uint64_t capBytes) {
    std::string text = conversationDocumentText(conversation);
    if (text.size() <= capBytes) return text;
    // The per-pass figures take most of a long chat's document. They go, oldest replies first, half
    // of those left at each step, until the document fits.
    Conversation compact = conversation;
    // Holds message positions in order, so the front of the list is the start of the chat.
    std::vector<std::size_t> withPhases;
    for (std::size_t i = 0; i < compact.messages.size(); ++i) {
        const auto& telemetry = compact.messages[i].telemetry;
        if (telemetry && telemetry->phases) withPhases.push_back(i);
    }
    std::size_t dropped = 0;
    while (text.size() > capBytes && dropped < withPhases.size()) {
        // Rounding up drops at least one entry per step, so the loop ends: five replies go as 3, 1
        // and 1. Halving also keeps the number of rewrites small, about ten for a thousand
        // replies.
        const std::size_t next = dropped + (withPhases.size() - dropped + 1) / 2;
        for (; dropped < next; ++dropped) compact.messages[withPhases[dropped]].telemetry->phases.reset();
        text = conversationDocumentText(compact);
    }
    // Only per-pass figures are given up, never messages. If that is not enough the save fails,
    // and the caller's conversation is unchanged either way.
    if (text.size() > capBytes) throw ConversationTooLarge(documentName(conversation.id), text.size(), capBytes);
    return text;
}

// Only save records a size, so a conversation that was merely loaded has none.
std::optional<std::uint64_t> ConversationStore::savedDocumentBytes(const Uuid& id) const {
    const std::lock_guard lock(mutex_);
    const auto found = savedBytes_.find(id);
    if (found == savedBytes_.end()) return std::nullopt;
    return found->second;
}

ConversationStore::ConversationStore(std::string directory, std::shared_ptr<FileAccess> fileAccess, bool isPersistent,
                                     std::uint64_t documentCapBytes)
    : directory_(std::move(directory)),
      fileAccess_(std::move(fileAccess)),
      isPersistent_(isPersistent),
      documentCapBytes_(documentCapBytes) {}

ConversationStore ConversationStore::makeLive(std::shared_ptr<FileAccess> fileAccess,
                                              const EnvironmentLookup& environment) {
    const auto support = applicationSupportFolder(environment);
    if (!support) {
        throw FileError::named(FileError::Kind::noSuchFile, "$XDG_DATA_HOME",
                               "no data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
    }
    // Needs the file access before the next line moves it away. The Conversations folder itself is
    // not made here; save does that.
    fileAccess->makeDirectories(*support, folderMode);
    return ConversationStore(*applicationDataFolder(environment) + "/Conversations", std::move(fileAccess), true);
}

ConversationStore ConversationStore::makeReviewPreview() {
    // The random id gives each preview a folder name of its own. As the store is not persistent,
    // its chats are neither read from there nor written there.
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("CorvaneVisualReview-" + Uuid::random().text())).string();
    return ConversationStore(folder, systemFileAccess(), false);
}

std::string ConversationStore::documentName(const Uuid& id) { return id.text() + std::string(documentExtension); }

std::string ConversationStore::documentPath(const Uuid& id) const { return directory_ + "/" + documentName(id); }

ConversationStore::LoadResult ConversationStore::loadAll() {
    LoadResult result;
    if (!isPersistent_) return result;
    std::vector<std::string> names;
    try {
        names = fileAccess_->list(directory_);
    } catch (const FileError& error) {
        // A folder that is simply missing is a normal first launch and gives an empty result
        // without a failure.
        if (!error.isNoSuchFile()) {
            result.listingFailure = std::string("listing failed: ") + error.what();
        } else if (const auto target = danglingLinkTarget(directory_)) {
            // Not a first launch: the chats live where the link points, which is gone for now.
            result.listingFailure = "the folder is a symbolic link to " + *target +
                                    ", which does not exist, so no chat can be read or saved there";
        }
        return result;
    }
    // Sorting makes the choice between duplicate documents the same on each launch, whatever order
    // the folder lists them in.
    std::sort(names.begin(), names.end());

    std::vector<LoadedDocument> loaded;
    for (const std::string& name : names) {
        if (!isDocumentName(name)) continue;
        // A document that fails becomes one entry in the failures, and the others still load.
        try {
            const std::string bytes =
                fileAccess_->read(directory_ + "/" + name, FileReadCap{documentCap.kind, documentCapBytes_});
            loaded.push_back({name, conversationFromDocumentText(bytes)});
        } catch (const FileError& error) {
            result.failures.push_back({name, name + " could not be read: " + error.what()});
        } catch (const std::exception& error) {
            result.failures.push_back({name, name + " is not a readable conversation: " + error.what()});
        }
    }

    // One conversation per id: the document named by its id, else the first by name.
    std::map<Uuid, std::size_t> keeperOf;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const Uuid& id = loaded[i].conversation.id;
        const auto [kept, inserted] = keeperOf.emplace(id, i);
        // emplace keeps the first document found for an id; one named by that id takes its place.
        // Since save writes under the id, a chat loaded from "copy.json" and then saved is read
        // from its newer file next time.
        if (!inserted && loaded[i].filename == documentName(id)) kept->second = i;
    }
    std::map<Uuid, std::string> loadedNames;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const Uuid& id = loaded[i].conversation.id;
        const std::size_t keeper = keeperOf.at(id);
        if (keeper == i) {
            // Remembered so that deleteDocument can also remove this file. Otherwise a deleted
            // chat would return at the next launch.
            if (loaded[i].filename != documentName(id)) loadedNames[id] = loaded[i].filename;
            // Only the conversation is moved out. The file name stays behind because the message
            // for a later duplicate still needs it.
            result.conversations.push_back(std::move(loaded[i].conversation));
        } else {
            const std::string& name = loaded[i].filename;
            result.failures.push_back({name, name + " holds conversation " + id.text() + ", which " +
                                                 loaded[keeper].filename + " also holds; only " +
                                                 loaded[keeper].filename + " was loaded"});
        }
    }
    // Newest first; chats with equal times keep their file name order.
    std::stable_sort(result.conversations.begin(), result.conversations.end(),
                     [](const Conversation& a, const Conversation& b) { return a.updatedAt > b.updatedAt; });
    std::stable_sort(result.failures.begin(), result.failures.end(),
                     [](const LoadFailure& a, const LoadFailure& b) { return a.filename < b.filename; });

    // The files are read without the lock, which covers only the exchange of the two tables.
    // Duplicates count as failures too, so save will not overwrite them either.
    const std::lock_guard lock(mutex_);
    unreadableNames_.clear();
    for (const LoadFailure& failure : result.failures) unreadableNames_.insert(failure.filename);
    loadedNames_ = std::move(loadedNames);
    return result;
}

bool ConversationStore::save(const Conversation& conversation) {
    if (!isPersistent_) return false;
    ensureDirectory();
    // Built before the lock and before any document is touched. A chat that is too large throws
    // here and leaves its earlier document as it was.
    const std::string text = boundedDocumentText(conversation, documentCapBytes_);
    const std::string name = documentName(conversation.id);
    const std::string path = directory_ + "/" + name;
    // Held through the rename, the write and the size entry, so two saves cannot interleave
    // between setting a document aside and replacing it.
    const std::lock_guard lock(mutex_);
    if (unreadableNames_.contains(name)) {
        // Never replace a document that did not load: the user may still want it back.
        try {
            fileAccess_->rename(path, path + ".damaged-" + iso8601BasicText(std::chrono::system_clock::now()));
        } catch (const FileError& error) {
            // A document that has already gone needs no setting aside. Any other error ends the
            // save before the write could destroy it.
            if (!error.isNoSuchFile()) throw;
        }
        // Forgotten only after the rename succeeded or the file was gone, so a failed attempt
        // stays protected. Later saves then replace the document directly.
        unreadableNames_.erase(name);
    }
    fileAccess_->writeAtomically(path, text, documentMode);
    savedBytes_[conversation.id] = text.size();
    return true;
}

void ConversationStore::deleteDocument(const Uuid& id) {
    if (!isPersistent_) return;
    // A missing file counts as deleted; other errors reach the caller.
    const auto removeIfPresent = [&](const std::string& path) {
        try {
            fileAccess_->remove(path);
        } catch (const FileError& error) {
            if (!error.isNoSuchFile()) throw;
        }
    };
    removeIfPresent(documentPath(id));
    std::optional<std::string> loadedName;
    {
        // The lock covers only the table lookups and is released before the next file is removed.
        // It must be free again by the second lock below, because a standard mutex cannot be taken
        // twice by one thread.
        const std::lock_guard lock(mutex_);
        unreadableNames_.erase(documentName(id));
        if (const auto found = loadedNames_.find(id); found != loadedNames_.end()) loadedName = found->second;
    }
    if (!loadedName) return;
    removeIfPresent(directory_ + "/" + *loadedName);
    const std::lock_guard lock(mutex_);
    // Erased only once the file is gone, so a delete that threw can be repeated and still finds
    // the name.
    loadedNames_.erase(id);
}

void ConversationStore::ensureDirectory() {
    if (!isPersistent_) return;
    fileAccess_->makeDirectories(directory_, folderMode);
}

}  // namespace corvane
