// A stand-in for the model hub on 127.0.0.1 (cpp-httplib), serving repositories held in
// memory or on disk in the hub's shapes: the model listing by author, the recursive tree with
// git-blob and large-file digests, the revision record with its siblings, and file
// resolution with byte ranges (206) and the "x-repo-commit", "x-linked-etag" and
// "x-linked-size" headers; listings and trees paginate through "link" headers. Every request's
// target and headers are recorded. Tests add repositories at any time, make a repository's
// answers hostile through its faults (edited tree entries and revision records, another served
// commit, next links anywhere), script what each request for one file gets wrong (by path and
// attempt: a status, a redirect, another commit, a body cut off, trickled or held until released),
// and may answer any request themselves through an override.
#pragma once

#include "hub/testing/RecordedRequest.hpp"
#include "platform/net/URL.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace corvane::testing {

struct StandInFile {
    std::string path;
    // The bytes themselves, or a file on disk served by positional reads.
    std::variant<std::string, std::filesystem::path> content;
    // A large-file-storage object: the tree lists its SHA-256 under "lfs" and resolution sends
    // it as "x-linked-etag" with "x-linked-size".
    bool isLFS = false;
    // Digests in lower-case hex; computed on first use when absent.
    std::optional<std::string> sha256;
    std::optional<std::string> gitBlobSHA1;

    // A plain (git) file and a large-file-storage object with the given bytes.
    static StandInFile git(std::string path, std::string bytes);
    static StandInFile lfs(std::string path, std::string bytes);
    // A large-file-storage object whose bytes are the file at `location`.
    static StandInFile lfsOnDisk(std::string path, std::filesystem::path location);
};

struct StandInRepository {
    std::string id;        // "owner/name"
    std::string revision;  // the commit every endpoint serves
    std::vector<StandInFile> files;
};

// A page's "link" header target: given the page's own URL and the next page the stand-in would
// link to (absent on the last page), the URL text to link to instead, or absent for no link.
using StandInPageLink = std::function<std::optional<std::string>(const URL& page, const std::optional<URL>& next)>;

// What a repository's endpoints get wrong on purpose.
struct StandInFaults {
    // Edits the whole list of tree entries (directories included) before it is paginated.
    std::function<void(nlohmann::json& entries)> editTreeEntries;
    // Edits the revision record (with its "sha" and "siblings") before it is sent.
    std::function<void(nlohmann::json& record)> editRevisionRecord;
    // The "x-repo-commit" that file resolution sends instead of the revision; an empty text
    // leaves the header out.
    std::optional<std::string> servedCommit;
    // Replaces the tree pages' next links.
    StandInPageLink treeLink;
};

// What one resolution request of a file gets instead of a plain answer.
struct StandInResolveFault {
    // This status with an empty body.
    std::optional<int> status;
    // A 302 to this URL, carrying the resolution's own headers (its x-repo-commit included).
    std::optional<std::string> redirectTo;
    // The x-repo-commit sent instead of the revision; an empty text leaves the header out.
    std::optional<std::string> commit;
    // The connection closes after this many body bytes.
    std::optional<std::uint64_t> cutAfter;
    // The body goes out in pieces of this many bytes with a pause between them.
    std::size_t tricklePiece = 0;
    std::chrono::milliseconds trickleInterval{0};
    // After this many body bytes the body waits until releaseHeldBodies() (or stop).
    std::optional<std::uint64_t> holdAfter;
};

// The fault of a file's resolution request, `attempt` counting that path's requests from 1;
// nothing for a plain answer.
using StandInResolveScript =
    std::function<std::optional<StandInResolveFault>(const std::string& path, std::size_t attempt)>;

class HubStandIn {
public:
    struct Options {
        std::size_t treePageSize = 1000;
        std::size_t listingPageSize = 1000;
    };
    // Answers a request before the built-in routes when it returns true.
    using Override = std::function<bool(const httplib::Request&, httplib::Response&)>;

    HubStandIn();
    explicit HubStandIn(Options options);
    ~HubStandIn();
    HubStandIn(const HubStandIn&) = delete;
    HubStandIn& operator=(const HubStandIn&) = delete;

    // Adds or replaces the repository with the same id.
    void addRepository(StandInRepository repository);
    void removeRepository(const std::string& id);
    void setOverride(Override handler);
    // Faults of the repository with this id (kept when the repository is replaced).
    void setFaults(const std::string& id, StandInFaults faults);
    // Replaces the model listing's next links.
    void setListingLink(StandInPageLink link);
    // Scripts the faults of the repository's file resolutions; an empty script clears them.
    void setResolveScript(const std::string& id, StandInResolveScript script);
    // Lets every held body go, and every later one at once.
    void releaseHeldBodies();
    // Bodies held right now.
    std::size_t heldBodies() const;
    // Resolution requests of one file of a repository so far.
    std::size_t resolveCount(const std::string& id, const std::string& path) const;

    std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>".
    URL baseURL() const;
    std::string origin() const;
    // The URL of a file's resolution at the repository's revision.
    URL resolveURL(const std::string& repository, const std::string& path) const;

    std::vector<RecordedRequest> requests() const;
    void clearRequests();

    // Lower-case hex digests of bytes and of files, as the stand-in serves them.
    static std::string sha256Hex(const std::string& bytes);
    static std::string gitBlobSHA1Hex(const std::string& bytes);
    static std::string sha256HexOfFile(const std::filesystem::path& path);
    static std::string gitBlobSHA1HexOfFile(const std::filesystem::path& path);

    void stop();

private:
    struct Stored;

    Options options_;
    httplib::Server server_;
    std::thread thread_;
    std::uint16_t port_ = 0;

    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Stored>> repositories_;
    std::vector<RecordedRequest> requests_;
    Override override_;
    std::map<std::string, StandInFaults> faults_;
    StandInPageLink listingLink_;
    std::map<std::string, StandInResolveScript> resolveScripts_;
    std::map<std::pair<std::string, std::string>, std::size_t> resolveCounts_;
    std::condition_variable holdChanged_;
    bool released_ = false;
    bool stopping_ = false;
    std::size_t held_ = 0;

    // Waits while bodies are held; false when the stand-in stops meanwhile.
    bool waitForRelease();

    void installRoutes();
    std::shared_ptr<Stored> find(const std::string& id) const;
    StandInFaults faultsOf(const std::string& id) const;
};

}  // namespace corvane::testing
