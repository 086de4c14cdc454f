// The folder of conversation documents: one "<ID>.json" per chat, read at launch, written
// atomically after every change and deleted with the chat. A throw-away store (the visual-review
// preview, the launch-refusal state) reads, writes and deletes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversations/documents/Conversation.hpp"
#include "conversations/store/FileAccess.hpp"
#include "platform/paths/ApplicationData.hpp"

namespace corvane {

// A conversation whose document would be larger than a load accepts, even without its per-pass
// figures: nothing is written, and the previous document stays.
class ConversationTooLarge : public std::runtime_error {
public:
    ConversationTooLarge(const std::string& filename, std::uint64_t documentBytes, std::uint64_t capBytes);
};

class ConversationStore {
public:
    // A document that did not load: its file name (extension included) and why, in words naming the
    // file and the JSON path and rule, or the failed call with its errno text.
    struct LoadFailure {
        std::string filename;
        std::string reason;
        bool operator==(const LoadFailure&) const = default;
    };

    struct LoadResult {
        // Newest `updatedAt` first; equal times in ascending file-name order.
        std::vector<Conversation> conversations;
        // In file-name order.
        std::vector<LoadFailure> failures;
        // Set when the folder exists but could not be listed, or is a symbolic link to nothing:
        // nothing was read, and nothing may be concluded about which chats exist (a missing folder
        // is simply empty).
        std::optional<std::string> listingFailure;
    };

    // The largest document read; a larger file is a load failure, never read whole.
    static constexpr FileReadCap documentCap{"conversation document", 64ull << 20};
    static constexpr mode_t documentMode = 0600;
    static constexpr mode_t folderMode = 0700;

    // `documentCapBytes` bounds both what a load reads and what a save writes (documentCap by default).
    ConversationStore(std::string directory, std::shared_ptr<FileAccess> fileAccess, bool isPersistent,
                      std::uint64_t documentCapBytes = documentCap.maximumBytes);
    ConversationStore(const ConversationStore&) = delete;
    ConversationStore& operator=(const ConversationStore&) = delete;

    // The live store: "<application data folder>/Conversations". Creates the Application Support
    // folder when it is missing, nothing below it. Throws FileError when no data folder can be found
    // or made.
    static ConversationStore makeLive(std::shared_ptr<FileAccess> fileAccess = systemFileAccess(),
                                      const EnvironmentLookup& environment = processEnvironment);
    // A throw-away store on "CorvaneVisualReview-<UUID>" in the temporary folder; nothing is created.
    static ConversationStore makeReviewPreview();

    const std::string& directory() const noexcept { return directory_; }
    bool isPersistent() const noexcept { return isPersistent_; }
    const std::shared_ptr<FileAccess>& fileAccess() const noexcept { return fileAccess_; }

    // "<directory>/<ID>.json", the id in upper case.
    std::string documentPath(const Uuid& id) const;
    static std::string documentName(const Uuid& id);

    // Reads every "*.json" document of the folder; never throws. Two documents of one id load once:
    // the one named by its id, else the first by name; the other becomes a failure naming both.
    LoadResult loadAll();

    // Writes the conversation's document: the folder made when missing, the document encoded, a file
    // of that name that failed to load at this launch set aside as "<name>.damaged-<UTC time>", then
    // the bytes written atomically (0600). False, writing nothing, for a throw-away store. Throws
    // JSONEncodingError or FileError; the previous document then stays as it was.
    // A document is never larger than documentCap, which a load accepts: over it, the per-pass
    // figures of the oldest replies are left out of the document (their totals stay) until it fits;
    // when even that is not enough, ConversationTooLarge is thrown.
    bool save(const Conversation& conversation);

    // The size of the chat's document as last written at this launch; absent before a write.
    std::optional<std::uint64_t> savedDocumentBytes(const Uuid& id) const;

    // The document text save writes: the conversation's own, or, over `capBytes`, the same without
    // the per-pass figures of its oldest replies. Throws ConversationTooLarge.
    static std::string boundedDocumentText(const Conversation& conversation, std::uint64_t capBytes);

    std::uint64_t documentCapBytes() const noexcept { return documentCapBytes_; }
    // Whether a document of `bytes` is near this store's cap (three quarters of it or more).
    bool isNearCap(std::uint64_t bytes) const noexcept { return bytes >= documentCapBytes_ / 4 * 3; }

    // Removes the chat's document and, when the chat was loaded at this launch from a file of another
    // name, that file too, so the chat does not come back at the next launch; absent files are fine.
    // Throws FileError when a removal fails.
    void deleteDocument(const Uuid& id);

    // Creates the folder and missing parents (0700); an existing folder is fine. Throws FileError.
    void ensureDirectory();

private:
    std::string directory_;
    std::shared_ptr<FileAccess> fileAccess_;
    bool isPersistent_ = false;
    std::uint64_t documentCapBytes_;

    mutable std::mutex mutex_;
    // Names of documents that failed to load at this launch and have not been set aside yet.
    std::set<std::string> unreadableNames_;
    // Chats loaded at this launch from a file not named by their id, with that file's name.
    std::map<Uuid, std::string> loadedNames_;
    std::map<Uuid, std::uint64_t> savedBytes_;
};

}  // namespace corvane
