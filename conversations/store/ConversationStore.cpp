#include "conversations/store/ConversationStore.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "conversations/documents/ConversationJSON.hpp"
#include "platform/files/FileError.hpp"

namespace corvane {
namespace {

constexpr std::string_view documentExtension = ".json";

bool isDocumentName(const std::string& name) {
    return name.size() > documentExtension.size() && name.ends_with(documentExtension);
}

struct LoadedDocument {
    std::string filename;
    Conversation conversation;
};

}  // namespace

ConversationStore::ConversationStore(std::string directory, std::shared_ptr<FileAccess> fileAccess, bool isPersistent)
    : directory_(std::move(directory)), fileAccess_(std::move(fileAccess)), isPersistent_(isPersistent) {}

ConversationStore ConversationStore::makeLive(std::shared_ptr<FileAccess> fileAccess,
                                              const EnvironmentLookup& environment) {
    const auto support = applicationSupportFolder(environment);
    if (!support) {
        throw FileError::named(FileError::Kind::noSuchFile, "$XDG_DATA_HOME",
                               "no data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
    }
    fileAccess->makeDirectories(*support, folderMode);
    return ConversationStore(*applicationDataFolder(environment) + "/Conversations", std::move(fileAccess), true);
}

ConversationStore ConversationStore::makeReviewPreview() {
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
        if (!error.isNoSuchFile()) result.listingFailure = std::string("listing failed: ") + error.what();
        return result;
    }
    std::sort(names.begin(), names.end());

    std::vector<LoadedDocument> loaded;
    for (const std::string& name : names) {
        if (!isDocumentName(name)) continue;
        try {
            const std::string bytes = fileAccess_->read(directory_ + "/" + name, documentCap);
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
        if (!inserted && loaded[i].filename == documentName(id)) kept->second = i;
    }
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const Uuid& id = loaded[i].conversation.id;
        const std::size_t keeper = keeperOf.at(id);
        if (keeper == i) {
            result.conversations.push_back(std::move(loaded[i].conversation));
        } else {
            const std::string& name = loaded[i].filename;
            result.failures.push_back({name, name + " holds conversation " + id.text() + ", which " +
                                                 loaded[keeper].filename + " also holds; only " +
                                                 loaded[keeper].filename + " was loaded"});
        }
    }
    std::stable_sort(result.conversations.begin(), result.conversations.end(),
                     [](const Conversation& a, const Conversation& b) { return a.updatedAt > b.updatedAt; });
    std::stable_sort(result.failures.begin(), result.failures.end(),
                     [](const LoadFailure& a, const LoadFailure& b) { return a.filename < b.filename; });

    const std::lock_guard lock(mutex_);
    unreadableNames_.clear();
    for (const LoadFailure& failure : result.failures) unreadableNames_.insert(failure.filename);
    return result;
}

bool ConversationStore::save(const Conversation& conversation) {
    if (!isPersistent_) return false;
    ensureDirectory();
    const std::string text = conversationDocumentText(conversation);
    const std::string name = documentName(conversation.id);
    const std::string path = directory_ + "/" + name;
    const std::lock_guard lock(mutex_);
    if (unreadableNames_.contains(name)) {
        // Never replace a document that did not load: the user may still want it back.
        try {
            fileAccess_->rename(path, path + ".damaged-" + iso8601BasicText(std::chrono::system_clock::now()));
        } catch (const FileError& error) {
            if (!error.isNoSuchFile()) throw;
        }
        unreadableNames_.erase(name);
    }
    fileAccess_->writeAtomically(path, text, documentMode);
    return true;
}

void ConversationStore::deleteDocument(const Uuid& id) {
    if (!isPersistent_) return;
    try {
        fileAccess_->remove(documentPath(id));
    } catch (const FileError& error) {
        if (!error.isNoSuchFile()) throw;
    }
    const std::lock_guard lock(mutex_);
    unreadableNames_.erase(documentName(id));
}

void ConversationStore::ensureDirectory() {
    if (!isPersistent_) return;
    fileAccess_->makeDirectories(directory_, folderMode);
}

}  // namespace corvane
