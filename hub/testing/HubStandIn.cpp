#include "hub/testing/HubStandIn.hpp"

#include "hub/http/HTTPResponse.hpp"
#include "hub/plans/RepoFile.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Writes two lower-case digits per byte, high half first, so 0x0F becomes "0f" and leading zeros
// are kept.
std::string hexOf(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Feeds `prefix` and then the content to a digest.
template <class Feed>
std::string digestHex(const EVP_MD* algorithm, const std::string& prefix, Feed feed) {
    // Owned by a smart pointer because a feed can throw, as fileFeed does for a file it cannot
    // open, and the context must still be freed.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), algorithm, nullptr);
    EVP_DigestUpdate(context.get(), prefix.data(), prefix.size());
    feed([&](const void* data, std::size_t size) { EVP_DigestUpdate(context.get(), data, size); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hexOf(digest, length);
}

// Holds a reference to the string, so the feed must be used while that string lives, as in the
// calls below, where it is consumed at once.
auto bytesFeed(const std::string& bytes) {
    return [&bytes](auto update) { update(bytes.data(), bytes.size()); };
}

// Nothing is opened until the feed runs. The content passes through a buffer of 1 MiB, so a large
// file is hashed without being loaded whole.
auto fileFeed(const std::filesystem::path& path) {
    return [path](auto update) {
        int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw std::runtime_error("hub stand-in: cannot open " + path.string());
        std::vector<char> buffer(1 << 20);
        while (true) {
            ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
            // A read interrupted by a signal has moved no data, so it is simply tried again.
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            update(buffer.data(), static_cast<std::size_t>(count));
        }
        ::close(descriptor);
    };
}

// For content on disk the size comes from the file system, and a missing file throws;
// addRepository then fails before it has stored anything.
std::uint64_t sizeOf(const StandInFile& file) {
    if (const auto* bytes = std::get_if<std::string>(&file.content)) return bytes->size();
    return std::filesystem::file_size(std::get<std::filesystem::path>(file.content));
}

void sendJSON(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void notFound(httplib::Response& response, const std::string& code, const std::string& message) {
    // Missing repositories, revisions and entries all answer 404, and this header is what lets a
    // client tell them apart.
    response.set_header("x-error-code", code);
    sendJSON(response, 404, {{"error", message}});
}

}  // namespace

// One repository with what is derived from it. Handlers hold it through a shared pointer, so a
// request under way survives the removal or replacement of the repository. `sizes` runs parallel
// to `repository.files`, and the file list must keep its order and length. `digestLock` guards the
// digests cached inside the files.
struct HubStandIn::Stored {
    StandInRepository repository;
    std::vector<std::uint64_t> sizes;
    std::mutex digestLock;

    // Returns a mutable file because the digest methods store their result in it.
    StandInFile* file(const std::string& path) {
        for (auto& file : repository.files) {
            if (file.path == path) return &file;
        }
        return nullptr;
    }
    std::uint64_t size(const StandInFile& file) const {
        // The index is the element's distance from the start of the list, so the argument must be
        // an element of `repository.files` itself; a copy would give a meaningless index.
        return sizes[static_cast<std::size_t>(&file - repository.files.data())];
    }
    // Computes the digest once and keeps it; a value already present in the file is served as it
    // is. The lock is held while hashing, so simultaneous requests wait for one result instead of
    // hashing the same content again.
    std::string sha256(StandInFile& mutableFile) {
        std::lock_guard guard(digestLock);
        const StandInFile& file = mutableFile;
        if (!mutableFile.sha256) {
            if (const auto* bytes = std::get_if<std::string>(&file.content)) {
                mutableFile.sha256 = HubStandIn::sha256Hex(*bytes);
            } else {
                mutableFile.sha256 = HubStandIn::sha256HexOfFile(std::get<std::filesystem::path>(file.content));
            }
        }
        return *mutableFile.sha256;
    }
    // Shares its lock with sha256 and does not call it: taking the same std::mutex twice on one
    // thread would be undefined.
    std::string gitBlobSHA1(StandInFile& mutableFile) {
        std::lock_guard guard(digestLock);
        const StandInFile& file = mutableFile;
        if (!mutableFile.gitBlobSHA1) {
            if (const auto* bytes = std::get_if<std::string>(&file.content)) {
                mutableFile.gitBlobSHA1 = HubStandIn::gitBlobSHA1Hex(*bytes);
            } else {
                mutableFile.gitBlobSHA1 =
                    HubStandIn::gitBlobSHA1HexOfFile(std::get<std::filesystem::path>(file.content));
            }
        }
        return *mutableFile.gitBlobSHA1;
    }
};

StandInFile StandInFile::git(std::string path, std::string bytes) {
    StandInFile file;
    file.path = std::move(path);
    file.content = std::move(bytes);
    return file;
}

// The flag changes what the routes show: the tree entry gains an "lfs" object, and a resolve
// answer uses the SHA-256 as its ETag instead of the git blob hash.
StandInFile StandInFile::lfs(std::string path, std::string bytes) {
    StandInFile file = git(std::move(path), std::move(bytes));
    file.isLFS = true;
    return file;
}

StandInFile StandInFile::lfsOnDisk(std::string path, std::filesystem::path location) {
    StandInFile file;
    file.path = std::move(path);
    file.content = std::move(location);
    file.isLFS = true;
    return file;
}

std::string HubStandIn::sha256Hex(const std::string& bytes) { return digestHex(EVP_sha256(), "", bytesFeed(bytes)); }

std::string HubStandIn::gitBlobSHA1Hex(const std::string& bytes) {
    // Git hashes a header, "blob ", the size and a zero byte, before the content, so 5 bytes of
    // text are preceded by "blob 5" and the zero. The zero is added as a one-character string
    // because appending the literal "\0" would add nothing.
    return digestHex(EVP_sha1(), "blob " + std::to_string(bytes.size()) + std::string(1, '\0'), bytesFeed(bytes));
}

std::string HubStandIn::sha256HexOfFile(const std::filesystem::path& path) {
    return digestHex(EVP_sha256(), "", fileFeed(path));
}

std::string HubStandIn::gitBlobSHA1HexOfFile(const std::filesystem::path& path) {
    // The size is needed before reading starts, as it is part of the header that goes into the
    // digest first.
    auto size = std::filesystem::file_size(path);
    return digestHex(EVP_sha1(), "blob " + std::to_string(size) + std::string(1, '\0'), fileFeed(path));
}

HubStandIn::HubStandIn() : HubStandIn(Options{}) {}

// The routes are in place before the thread starts, so the first request already finds them.
// Binding happens on the calling thread, which makes the port known and lets a failure throw
// before there is a thread to join.
HubStandIn::HubStandIn(Options options) : options_(options) {
    installRoutes();
    // The system picks a free port, so several instances can run side by side.
    int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("hub stand-in: cannot bind 127.0.0.1");
    port_ = static_cast<std::uint16_t>(port);
    // The constructor then waits until the server reports that it is running, so a caller can
    // connect at once and a later stop() has a running server to end.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
}

HubStandIn::~HubStandIn() { stop(); }

// Held bodies occupy server threads, so they have to be woken before the join, which would
// otherwise wait for them without end. The joinable test lets the destructor call this again after
// an explicit stop.
void HubStandIn::stop() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock that waitForRelease uses, so the change cannot fall between its test
        // and its sleep and be missed.
        stopping_ = true;
    }
    holdChanged_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void HubStandIn::addRepository(StandInRepository repository) {
    auto stored = std::make_shared<Stored>();
    // Sizes are measured once, here and outside the lock, and served from then on; a file on disk
    // should therefore keep its size while it is offered.
    for (const auto& file : repository.files) stored->sizes.push_back(sizeOf(file));
    // Copied before the move below empties the repository. An entry with the same id is replaced.
    std::string id = repository.id;
    stored->repository = std::move(repository);
    std::lock_guard guard(lock_);
    repositories_[id] = std::move(stored);
}

// Later lookups answer "RepoNotFound", while requests that already found the repository finish
// with it.
void HubStandIn::removeRepository(const std::string& id) {
    std::lock_guard guard(lock_);
    repositories_.erase(id);
}

// Replaces the previous handler; an empty one sends requests straight to the routes.
void HubStandIn::setOverride(Override handler) {
    std::lock_guard guard(lock_);
    override_ = std::move(handler);
}

// Replaces the whole set for this id, and the repository need not have been added yet.
void HubStandIn::setFaults(const std::string& id, StandInFaults faults) {
    std::lock_guard guard(lock_);
    faults_[id] = std::move(faults);
}

// Affects the model listing; the tree's page links are governed by `treeLink` in the repository's
// faults.
void HubStandIn::setListingLink(StandInPageLink link) {
    std::lock_guard guard(lock_);
    listingLink_ = std::move(link);
}

// The script is called with the file's path and an attempt number that starts at 1 for each path.
// Setting a script does not reset the counts.
void HubStandIn::setResolveScript(const std::string& id, StandInResolveScript script) {
    std::lock_guard guard(lock_);
    resolveScripts_[id] = std::move(script);
}

void HubStandIn::releaseHeldBodies() {
    {
        std::lock_guard guard(lock_);
        // Stays set after this call, so a body that reaches its hold later passes without waiting.
        released_ = true;
    }
    holdChanged_.notify_all();
}

// Counts the bodies waiting at this moment, which lets a caller wait until a transfer has really
// reached its hold.
std::size_t HubStandIn::heldBodies() const {
    std::lock_guard guard(lock_);
    return held_;
}

// Counts requests that reached an existing file, including those answered with a redirect or a
// fault status. Requests taken by the override or refused with 404 are not counted.
std::size_t HubStandIn::resolveCount(const std::string& id, const std::string& path) const {
    std::lock_guard guard(lock_);
    const auto found = resolveCounts_.find({id, path});
    return found == resolveCounts_.end() ? 0 : found->second;
}

bool HubStandIn::waitForRelease() {
    std::unique_lock guard(lock_);
    ++held_;
    // The wait gives up the lock while sleeping, so other requests and releaseHeldBodies can go
    // on. The condition also covers a release that came before the wait, and spurious wake-ups.
    holdChanged_.wait(guard, [this] { return released_ || stopping_; });
    --held_;
    // False tells the body writer to abandon the response because the server is stopping.
    return !stopping_;
}

// Returns a copy, so a handler can run the callbacks in it without holding the lock. An id without
// faults gets the default set.
StandInFaults HubStandIn::faultsOf(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto found = faults_.find(id);
    return found == faults_.end() ? StandInFaults{} : found->second;
}

URL HubStandIn::baseURL() const { return *URL::parse(origin()); }
std::string HubStandIn::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

URL HubStandIn::resolveURL(const std::string& repository, const std::string& path) const {
    auto stored = find(repository);
    // An unknown repository still gets a URL, at "main", so requests for missing repositories can
    // be built too.
    std::string revision = stored ? stored->repository.revision : "main";
    std::vector<std::string> pieces;
    for (auto piece : nonEmptyPathPieces(repository)) pieces.emplace_back(piece);
    pieces.push_back("resolve");
    pieces.push_back(revision);
    for (auto piece : nonEmptyPathPieces(path)) pieces.emplace_back(piece);
    return baseURL().appendingPathPieces(pieces);
}

// A copy taken under the lock; requests that arrive later do not appear in it.
std::vector<RecordedRequest> HubStandIn::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void HubStandIn::clearRequests() {
    std::lock_guard guard(lock_);
    requests_.clear();
}

// The returned pointer shares ownership, so it stays usable after the lock is released and after
// the repository is removed. Null means the id is unknown.
std::shared_ptr<HubStandIn::Stored> HubStandIn::find(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto found = repositories_.find(id);
    return found == repositories_.end() ? nullptr : found->second;
}

void HubStandIn::installRoutes() {
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded;
        recorded.method = request.method;
        recorded.target = request.target;
        for (const auto& [name, value] : request.headers) {
            // cpp-httplib adds these itself; they were not sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            recorded.addHeader(name, value);
        }
        Override handler;
        {
            std::lock_guard guard(lock_);
            // Recorded before the override runs, so requests it answers show up in requests() as
            // well.
            requests_.push_back(std::move(recorded));
            handler = override_;
        }
        // The handler runs on a copy after the lock is released; calling it under the lock would
        // block for good if it used a method such as requests(). True means it has filled the
        // response and no route runs.
        if (handler && handler(request, response)) return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The page of `items` that the request's "cursor" names, with the link to the next one
    // (or wherever `link` sends it).
    auto paginate = [this](const httplib::Request& request, httplib::Response& response, std::size_t count,
                           std::size_t pageSize, const StandInPageLink& link) {
        // The cursor is the index of the page's first item. With 5 items and a page size of 2, no
        // cursor gives items 0 and 1 and a link with cursor 2, while cursor 4 gives the last item
        // and no link.
        std::size_t start = 0;
        if (request.has_param("cursor")) start = std::stoul(request.get_param_value("cursor"));
        // A page size of 0 counts as 1; otherwise the next cursor would equal the current one and
        // a client would loop.
        std::size_t end = std::min(count, start + std::max<std::size_t>(pageSize, 1));
        auto url = URL::parse(origin() + request.target);
        std::optional<URL> next;
        if (end < count) {
            std::vector<URLQueryItem> items;
            // Other query items, such as the author filter, carry over to the next page, and the
            // old cursor is dropped so that the link holds one.
            for (const auto& item : url->queryItems()) {
                if (item.name != "cursor") items.push_back(item);
            }
            items.push_back({"cursor", std::to_string(end)});
            next = url->withQueryItems(items);
        }
        std::optional<std::string> target = next ? std::optional(next->text()) : std::nullopt;
        // The callback has the last word: it may add a link on the final page, alter the regular
        // one, or remove it by returning nothing.
        if (link) target = link(*url, next);
        if (target) response.set_header("Link", "<" + *target + ">; rel=\"next\"");
        // Start is clamped so that a cursor past the end gives an empty page: with 5 items and
        // cursor 9, both ends are 5.
        return std::pair{std::min(start, count), end};
    };

    server_.Get("/api/models", [this, paginate](const httplib::Request& request, httplib::Response& response) {
        std::string author = request.get_param_value("author");
        std::vector<std::shared_ptr<Stored>> listed;
        StandInPageLink link;
        {
            std::lock_guard guard(lock_);
            for (const auto& [id, stored] : repositories_) {
                // The slash keeps the author "org" from matching "org2/model". No author lists
                // everything.
                if (author.empty() || id.starts_with(author + "/")) listed.push_back(stored);
            }
            link = listingLink_;
        }
        auto [start, end] = paginate(request, response, listed.size(), options_.listingPageSize, link);
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = start; i < end; ++i) {
            const auto& repository = listed[i]->repository;
            page.push_back({{"_id", repository.id},
                            {"id", repository.id},
                            {"modelId", repository.id},
                            {"sha", repository.revision},
                            {"private", false}});
        }
        sendJSON(response, 200, page);
    });

    // Finds the repository for the owner, name and revision in the first three URL groups. On
    // failure it has already written the 404, so a caller just returns on null.
    auto lookUp = [this](const httplib::Request& request, httplib::Response& response) -> std::shared_ptr<Stored> {
        auto stored = find(request.matches[1].str() + "/" + request.matches[2].str());
        if (!stored) {
            notFound(response, "RepoNotFound", "Repository not found");
            return nullptr;
        }
        std::string revision = request.matches[3].str();
        // Two names are accepted, the repository's own revision and "main", and both lead to the
        // same content.
        if (revision != stored->repository.revision && revision != "main") {
            notFound(response, "RevisionNotFound", "Invalid rev id: " + revision);
            return nullptr;
        }
        return stored;
    };

    server_.Get(R"(/api/models/([^/]+)/([^/]+)/tree/([^/]+))", [lookUp, paginate, this](const httplib::Request& request,
                                                                                        httplib::Response& response) {
        auto stored = lookUp(request, response);
        if (!stored) return;
        const StandInFaults faults = faultsOf(stored->repository.id);
        // Directories first appear as entries of their own, as the hub lists them.
        std::set<std::string> directories;
        for (const auto& file : stored->repository.files) {
            // Adds each folder above the file: "a/b/c.bin" yields "a" and "a/b". The set drops
            // folders shared by several files.
            for (auto slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
                directories.insert(file.path.substr(0, slash));
            }
        }
        std::vector<std::pair<std::string, StandInFile*>> sorted;
        // A null file pointer marks an entry as a directory in the loop below.
        for (const auto& directory : directories) sorted.emplace_back(directory, nullptr);
        for (auto& file : stored->repository.files) sorted.emplace_back(file.path, &file);
        // Sorting by path puts a folder ahead of its contents, since "a" sorts before "a/b", and
        // gives the pages a fixed order from one request to the next.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& [path, file] : sorted) {
            if (!file) {
                entries.push_back({{"type", "directory"}, {"oid", std::string(40, '0')}, {"size", 0}, {"path", path}});
                continue;
            }
            nlohmann::json entry = {
                {"type", "file"}, {"oid", stored->gitBlobSHA1(*file)}, {"size", stored->size(*file)}, {"path", path}};
            // The entry's own "oid" stays the git blob hash; the SHA-256 of the content appears
            // inside "lfs".
            if (file->isLFS) {
                entry["lfs"] = {{"oid", stored->sha256(*file)}, {"size", stored->size(*file)}, {"pointerSize", 134}};
            }
            entries.push_back(std::move(entry));
        }
        // Edits happen before paging, so added or removed entries count towards page bounds and
        // links.
        if (faults.editTreeEntries) faults.editTreeEntries(entries);
        auto [start, end] = paginate(request, response, entries.size(), options_.treePageSize, faults.treeLink);
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = start; i < end; ++i) page.push_back(entries[i]);
        sendJSON(response, 200, page);
    });

    server_.Get(R"(/api/models/([^/]+)/([^/]+)/revision/([^/]+))", [lookUp, this](const httplib::Request& request,
                                                                                  httplib::Response& response) {
        auto stored = lookUp(request, response);
        if (!stored) return;
        nlohmann::json siblings = nlohmann::json::array();
        for (const auto& file : stored->repository.files) siblings.push_back({{"rfilename", file.path}});
        // "sha" is the repository's stored revision, so asking for "main" tells the client which
        // commit it stands for.
        nlohmann::json record = {
            {"id", stored->repository.id}, {"sha", stored->repository.revision}, {"siblings", std::move(siblings)}};
        const StandInFaults faults = faultsOf(stored->repository.id);
        // Works on the complete record, so a fault can change, add or drop any of its fields.
        if (faults.editRevisionRecord) faults.editRevisionRecord(record);
        sendJSON(response, 200, record);
    });

    server_.Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [lookUp, this](const httplib::Request& request,
                                                                           httplib::Response& response) {
        auto stored = lookUp(request, response);
        if (!stored) return;
        // The last URL group may contain slashes, so it is the file's full path within the
        // repository.
        StandInFile* file = stored->file(request.matches[4].str());
        if (!file) {
            notFound(response, "EntryNotFound", "Entry not found");
            return;
        }
        const std::uint64_t size = stored->size(*file);
        const StandInFaults faults = faultsOf(stored->repository.id);
        std::optional<StandInResolveFault> fault;
        {
            StandInResolveScript script;
            std::size_t attempt = 0;
            {
                std::lock_guard guard(lock_);
                // Counted and read under one lock, so simultaneous requests for a file get
                // different attempt numbers. The first request is attempt 1.
                attempt = ++resolveCounts_[{stored->repository.id, file->path}];
                if (auto found = resolveScripts_.find(stored->repository.id); found != resolveScripts_.end()) {
                    script = found->second;
                }
            }
            // Called after the lock is released, so the script may use the object's own methods.
            if (script) fault = script(file->path, attempt);
        }
        // The fault for this attempt wins over the repository's `servedCommit`, which wins over
        // the true revision. If the result is empty, the header is left out.
        std::string commit = faults.servedCommit.value_or(stored->repository.revision);
        if (fault && fault->commit) commit = *fault->commit;
        if (!commit.empty()) response.set_header("x-repo-commit", commit);
        response.set_header("Accept-Ranges", "bytes");
        if (file->isLFS) {
            response.set_header("x-linked-etag", "\"" + stored->sha256(*file) + "\"");
            response.set_header("x-linked-size", std::to_string(size));
            response.set_header("ETag", "\"" + stored->sha256(*file) + "\"");
        } else {
            response.set_header("ETag", "\"" + stored->gitBlobSHA1(*file) + "\"");
        }
        // A redirect takes precedence over a fault status. Both come after the commit and ETag
        // headers, so those answers carry them too, and before any file is opened, so there is no
        // descriptor to close.
        if (fault && fault->redirectTo) {
            response.status = 302;
            response.set_header("Location", *fault->redirectTo);
            return;
        }
        if (fault && fault->status) {
            response.status = *fault->status;
            return;
        }
        // Writes exactly `length` bytes of the content from `offset`.
        std::function<bool(std::size_t, std::size_t, httplib::DataSink&)> write;
        std::function<void()> done;
        if (const auto* bytes = std::get_if<std::string>(&file->content)) {
            // The content provider runs after this handler has returned, when `stored` may be
            // gone, so the bytes are copied into memory that the provider shares.
            auto shared = std::make_shared<std::string>(*bytes);
            write = [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return sink.write(shared->data() + offset, length);
            };
        } else {
            // Opened here rather than in the provider because a 500 can still be sent now; once
            // the body has begun, the status is fixed.
            int descriptor = ::open(std::get<std::filesystem::path>(file->content).c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) {
                response.status = 500;
                return;
            }
            auto buffer = std::make_shared<std::vector<char>>(1 << 20);
            write = [descriptor, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // pread may return less than asked, so the loop goes on until the piece is
                // complete. It takes the offset as an argument and does not depend on a file
                // position.
                while (length > 0) {
                    std::size_t want = std::min(length, buffer->size());
                    ssize_t count = ::pread(descriptor, buffer->data(), want, static_cast<off_t>(offset));
                    // Reaching the end early means the file is shorter than the recorded size;
                    // false ends the transfer, since the promised length cannot be met.
                    if (count <= 0) return false;
                    if (!sink.write(buffer->data(), static_cast<std::size_t>(count))) return false;
                    offset += static_cast<std::size_t>(count);
                    length -= static_cast<std::size_t>(count);
                }
                return true;
            };
            // The descriptor must stay open for the whole body, so closing it is left to the
            // provider's release callback.
            done = [descriptor] { ::close(descriptor); };
        }
        static constexpr std::size_t kPiece = 1 << 20;
        // Counts the bytes sent in this response, which differs from the offset when a range is
        // asked for: with a range from byte 100 and `cutAfter` 50, the body ends after byte 149.
        // It is shared because the count has to last from one provider call to the next.
        auto sent = std::make_shared<std::uint64_t>(0);
        const StandInResolveFault shape = fault.value_or(StandInResolveFault{});
        response.set_content_provider(
            size, "application/octet-stream",
            [this, write, sent, shape](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::size_t want = std::min(length, kPiece);
                if (shape.holdAfter) {
                    // The test for equality works because the clipping below makes a piece end
                    // exactly at `holdAfter`. After the release the count moves past that point,
                    // so a body is held once.
                    if (*sent == *shape.holdAfter && !waitForRelease()) return false;
                    if (*sent < *shape.holdAfter) {
                        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *shape.holdAfter - *sent));
                    }
                }
                if (shape.tricklePiece > 0) {
                    // The pause falls between pieces, so the first one goes out at once.
                    if (*sent > 0) std::this_thread::sleep_for(shape.trickleInterval);
                    want = std::min(want, shape.tricklePiece);
                }
                if (shape.cutAfter) {
                    // False breaks the transfer off short of its announced length. With `cutAfter`
                    // 1500000 and no other limits, pieces of 1048576 and 451424 bytes go out, and
                    // the third call ends it. A hold and a trickle can combine with a cut, as each
                    // step can only shrink the piece.
                    if (*sent >= *shape.cutAfter) return false;
                    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *shape.cutAfter - *sent));
                }
                if (!write(offset, want, sink)) return false;
                *sent += want;
                return true;
            },
            [done](bool) {
                // Empty for content held in memory, which has no descriptor to close.
                if (done) done();
            });
    });
}

}  // namespace corvane::testing
