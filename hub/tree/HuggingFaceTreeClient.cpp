/*
 * Lists the files of a hub repository at one pinned commit and checks that listing against a
 * second source. The paginated tree is walked page by page and its entries turned into files; then
 * the revision record is fetched, and the two path sets must agree before anything is returned.
 * Single files go through the same request builder and the same check of repository and revision.
 * The methods are const and keep their progress in locals, so a throw part-way leaves no partial
 * listing behind in the client.
 */
#include "hub/tree/HuggingFaceTreeClient.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/identity/HubURL.hpp"
#include "catalog/snapshot/CatalogError.hpp"
#include "hub/http/PaginationPageKey.hpp"
#include "hub/tree/SiblingsDigest.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/paths/RepositoryPath.hpp"

namespace corvane {

namespace {

// Callers use the pointer or optional they have just tested straight after this call, which holds
// only because it never returns.
[[noreturn]] void malformedTreeClient(std::string reason) {
    throw CatalogError(CatalogError::MalformedResponse{std::move(reason)});
}

std::string singleQuoted(std::string_view path) { return "'" + std::string(path) + "'"; }

// The length must match exactly and both letter cases pass. Plain range comparisons also cope with
// a negative char, which the <cctype> functions do not accept.
bool isHexText(const std::string& text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A JSON number that is a whole, non-negative value within 64 bits; booleans, fractions,
// negative numbers and texts are not sizes.
std::optional<std::uint64_t> integerSize(const nlohmann::json& value) {
    // The unsigned test comes first because is_number_integer is true for unsigned values too, and
    // one above the int64 range must not be read through the signed type. A value of -1 is signed
    // and falls through to nothing; 5.0 is a float and matches neither test.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signedValue = value.get<std::int64_t>();
        if (signedValue >= 0) return static_cast<std::uint64_t>(signedValue);
    }
    return std::nullopt;
}

// The result points into `object` and is good only while that object lives unchanged. A key that
// is present with a JSON null gives a non-null pointer, so callers that treat null as absent must
// test for both.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// One "file" entry of a tree page, its path already checked.
RepoFile treeFile(const nlohmann::json& entry, const std::string& path) {
    // Only a starting value: each branch below replaces it or throws.
    FileDigest digest = FileDigest::sha256({});
    const nlohmann::json* size = member(entry, "size");
    const nlohmann::json* lfs = member(entry, "lfs");
    // A null "lfs" counts as none. When there is an lfs object, the digest is its SHA-256 of 64
    // hex digits and the entry's own "oid" is not looked at; otherwise that "oid" must be a git
    // blob SHA-1 of 40 digits.
    if (lfs != nullptr && !lfs->is_null()) {
        if (!lfs->is_object()) malformedTreeClient(singleQuoted(path) + " carries an invalid lfs object");
        const nlohmann::json* oid = member(*lfs, "oid");
        if (lfs->empty() || oid == nullptr || !oid->is_string() || !isHexText(oid->get<std::string>(), 64)) {
            malformedTreeClient(singleQuoted(path) + " carries an invalid lfs sha256");
        }
        digest = FileDigest::make(DigestAlgorithm::sha256, oid->get<std::string>());
        // The size inside the lfs object wins over the entry's. If it is present but invalid, the
        // file is refused below; there is no falling back to the entry's size.
        if (const nlohmann::json* lfsSize = member(*lfs, "size")) size = lfsSize;
    } else {
        const nlohmann::json* oid = member(entry, "oid");
        if (oid == nullptr || !oid->is_string())
            malformedTreeClient(singleQuoted(path) + " carries neither an oid nor an lfs oid");
        if (!isHexText(oid->get<std::string>(), 40))
            malformedTreeClient(singleQuoted(path) + " carries an invalid git blob oid");
        digest = FileDigest::make(DigestAlgorithm::gitBlobSHA1, oid->get<std::string>());
    }
    // An absent size and an unusable one both end as nothing and are refused, while 0 is a valid
    // size and keeps an empty file in the listing.
    const auto sizeBytes = size == nullptr ? std::nullopt : integerSize(*size);
    if (!sizeBytes) malformedTreeClient(singleQuoted(path) + " carries no valid integer size");
    return RepoFile{path, *sizeBytes, std::move(digest), RepoFile::isPayloadPath(path)};
}

// The two refusals differ in kind: a bad repository ID is reported as a malformed response, but a
// revision such as "main" as an unpinned one, so a caller can tell them apart.
void checkRepositoryAndRevision(std::string_view repository, std::string_view revision) {
    if (!isValidHubRepoID(repository)) {
        malformedTreeClient(singleQuoted(repository) + " is not a canonical Hugging Face repository ID");
    }
    if (!isFortyHexCommit(revision)) {
        throw CatalogError(CatalogError::UnpinnedRevision{std::string(repository), std::string(revision)});
    }
}

// Why the tree and the revision record disagree, or nothing when they name the same paths.
std::optional<std::string> treeIncompleteness(const RepositoryPathSet& tree, const RepositoryPathSet& siblings) {
    // The sets must match in both directions. With a tree of {a, b} and siblings of {b, c}, the
    // answer is "tree omitted 1 repository-info path(s), first 'c'; tree added 1 path(s), first
    // 'a'".
    if (tree == siblings) return std::nullopt;
    const auto omitted = siblings.missingFrom(tree);
    const auto added = tree.missingFrom(siblings);
    std::string parts;
    if (!omitted.empty()) {
        parts += "tree omitted " + std::to_string(omitted.size()) + " repository-info path(s), first " +
                 singleQuoted(omitted.front());
    }
    if (!added.empty()) {
        if (!parts.empty()) parts += "; ";
        parts += "tree added " + std::to_string(added.size()) + " path(s), first " + singleQuoted(added.front());
    }
    return parts;
}

}  // namespace

std::vector<RepoFile> parseTreePage(std::string_view body, const CancellationToken& cancellation) {
    // Held outside the try block because `page` below refers into the parsed document, which has
    // to outlive the loop over its entries. Only StrictReadError is turned into a CatalogError;
    // any other exception passes through.
    std::optional<StrictReader> document;
    try {
        document = StrictReader::parse(body, cancellation);
    } catch (const StrictReadError&) {
        malformedTreeClient("tree page is not an array of objects");
    }
    const nlohmann::json& page = document->json();
    if (!page.is_array() || !std::all_of(page.begin(), page.end(), [](const auto& e) { return e.is_object(); })) {
        malformedTreeClient("tree page is not an array of objects");
    }
    std::vector<RepoFile> files;
    RepositoryPathSet pagePaths;
    for (const auto& entry : page) {
        const nlohmann::json* type = member(entry, "type");
        // Skips only entries that state another type, such as "directory", and does so before
        // their path is checked. An entry whose type is absent or not a string is taken as a file
        // and must pass all the checks below.
        if (type != nullptr && type->is_string() && type->get<std::string>() != "file") continue;
        const nlohmann::json* path = member(entry, "path");
        if (path == nullptr || !path->is_string()) malformedTreeClient("a tree entry has no 'path'");
        const std::string text = path->get<std::string>();
        if (!isCanonicalRepositoryPath(text)) {
            malformedTreeClient("tree path " + singleQuoted(text) + " is not a canonical repository-relative path");
        }
        // This set covers one page only; fetchTree keeps its own to catch a path repeated across
        // pages.
        if (!pagePaths.insert(text)) malformedTreeClient("the tree lists " + singleQuoted(text) + " more than once");
        files.push_back(treeFile(entry, text));
    }
    return files;
}

HuggingFaceTreeClient::HuggingFaceTreeClient(std::shared_ptr<HTTPTransport> transport, URL endpoint,
                                             HubAccessToken token, TreeListingLimits limits)
    : transport_(std::move(transport)), endpoint_(std::move(endpoint)), token_(std::move(token)), limits_(limits) {}

HTTPRequest HuggingFaceTreeClient::hubRequest(const URL& url) const {
    HTTPRequest request{url, {{"accept", "application/json"}}, std::nullopt, requestTimeoutSeconds};
    // Calling an empty std::function throws, so the function itself is tested before it is asked.
    // A function that answers nothing just leaves the header out.
    if (token_) {
        if (auto token = token_()) request.headers["authorization"] = "Bearer " + *token;
    }
    return request;
}

RepositoryTree HuggingFaceTreeClient::fetchTree(std::string_view repository, std::string_view revision,
                                                const CancellationToken& cancellation) const {
    checkRepositoryAndRevision(repository, revision);
    const URL tree = treeURL(HuggingFaceRepoRef{std::string(repository), std::string(revision)}, endpoint_);
    // The origin of the first URL binds the whole walk. hubRequest puts the access token on each
    // request, so a next link to another origin must be refused before it is requested.
    const auto origin = URLOrigin::of(tree);
    if (!origin) malformedTreeClient("the tree endpoint is not an absolute HTTP(S) URL: " + tree.text());

    std::set<std::string> visited;
    RepositoryPathSet seen;
    std::vector<RepoFile> files;
    // Both terms are bounded by one page's body, the sum by the cap: no overflow.
    std::uint64_t keptTextBytes = 0;
    URL page = tree;
    for (;;) {
        if (URLOrigin::of(page) != origin)
            malformedTreeClient("the tree API returned a cross-origin next page: " + page.text());
        // `visited` holds the pages already requested, so page 1024 is still fetched and a 1025th
        // is refused without a request.
        if (visited.size() >= maximumTreePages) {
            malformedTreeClient("the tree API exceeded " + std::to_string(maximumTreePages) + " pagination pages");
        }
        // Pages are told apart by their key, so a link back that only spells a page differently
        // (reordered query items, an explicit default port) is still a repeat.
        if (!visited.insert(*paginationPageKey(page)).second)
            malformedTreeClient("the tree API paginated back to " + page.text());

        const HTTPResponse response = transport_->send(hubRequest(page), cancellation);
        if (response.statusCode != 200) throw CatalogError(CatalogError::Transport{response.statusCode, page.text()});
        if (!response.body) malformedTreeClient("empty tree page from " + page.text());

        const HTTPResponse::NextPage next = response.nextPage();
        if (const auto* bad = std::get_if<HTTPResponse::NextPage::Malformed>(&next.value)) {
            malformedTreeClient("the tree API returned a malformed next page: " + bad->text);
        }
        const auto* nextURL = std::get_if<HTTPResponse::NextPage::Url>(&next.value);
        // Tested as soon as the link is known, so a bad link ends the listing before this page's
        // entries are parsed.
        if (nextURL != nullptr && URLOrigin::of(nextURL->url) != origin) {
            malformedTreeClient("the tree API returned a cross-origin next page: " + nextURL->url.text());
        }

        const auto& body = *response.body;
        for (auto& file :
             parseTreePage(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), cancellation)) {
            // Tested before the file is added, so a listing of exactly maximumFiles passes and the
            // next file is refused.
            if (files.size() >= limits_.maximumFiles) {
                malformedTreeClient("the tree API listed more than " + std::to_string(limits_.maximumFiles) + " files");
            }
            // The sum includes the current file before the comparison and may equal the cap: with
            // the default of 67,108,864 bytes, that total passes and one byte more does not.
            keptTextBytes += file.path.size() + file.digest.carriedText().size();
            if (keptTextBytes > limits_.maximumTextBytes) {
                malformedTreeClient("the tree API listed more than " + std::to_string(limits_.maximumTextBytes) +
                                    " bytes of paths and digests");
            }
            // The path has to be recorded before the move below, which leaves `file` without its
            // contents.
            if (!seen.insert(file.path))
                malformedTreeClient("the tree lists " + singleQuoted(file.path) + " more than once");
            files.push_back(std::move(file));
        }
        if (nextURL == nullptr) break;
        page = nextURL->url;
    }

    // Until here the files stand in the order the hub served them. Sorting after the last page
    // gives one order over the whole listing, however it was cut into pages.
    std::stable_sort(files.begin(), files.end(), [](const RepoFile& a, const RepoFile& b) {
        return repositoryPathKey(a.path) < repositoryPathKey(b.path);
    });
    // Requested only after the listing has ended within its caps. Because the two sets must then
    // be equal, the digest of the siblings returned below also stands for the paths in `files`.
    const RepositoryPathSet siblings = fetchRepositoryInfo(repository, revision, cancellation);
    if (const auto incomplete = treeIncompleteness(seen, siblings)) {
        malformedTreeClient("the paginated tree for " + std::string(repository) + " at " + std::string(revision) +
                            " is not complete: " + *incomplete);
    }
    return RepositoryTree{std::move(files), siblingsDigest(siblings)};
}

RepositoryPathSet HuggingFaceTreeClient::fetchRepositoryInfo(std::string_view repository, std::string_view revision,
                                                             const CancellationToken& cancellation) const {
    const std::string name(repository);
    if (!URLOrigin::of(endpoint_)) malformedTreeClient("could not build repository-info URL for " + name);
    // "expand" is given twice on purpose, once for each of the two fields read below.
    const URL url = appendingHubPath(endpoint_, {"api", "models", name, "revision", std::string(revision)})
                        .withQueryItems({{"expand", "sha"}, {"expand", "siblings"}});
    const HTTPResponse response = transport_->send(hubRequest(url), cancellation);
    if (response.statusCode != 200) throw CatalogError(CatalogError::Transport{response.statusCode, url.text()});
    if (!response.body) malformedTreeClient("repository info for " + name + " is not an object");
    const auto& body = *response.body;
    // A body that is not JSON at all passes the parser's error (StrictReadError) on.
    const StrictReader document =
        StrictReader::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), cancellation);
    const nlohmann::json& record = document.json();
    if (!record.is_object()) malformedTreeClient("repository info for " + name + " is not an object");

    const nlohmann::json* sha = member(record, "sha");
    // The placeholder serves only the error message. The comparison with the revision is exact,
    // letter case included, so a record for any other commit is refused before its siblings are
    // read.
    const std::string served = sha != nullptr && sha->is_string() ? sha->get<std::string>() : "<no sha>";
    if (sha == nullptr || !sha->is_string() || served != revision) {
        malformedTreeClient("repository info for " + name + " served " + served + ", expected " +
                            std::string(revision));
    }

    const nlohmann::json* siblings = member(record, "siblings");
    // An empty array passes, since all_of is true for no elements. The result is then an empty
    // set, which in fetchTree agrees only with a tree that has no files.
    if (siblings == nullptr || !siblings->is_array() ||
        !std::all_of(siblings->begin(), siblings->end(), [](const auto& s) { return s.is_object(); })) {
        malformedTreeClient("repository info for " + name + " carries no siblings file authority");
    }
    RepositoryPathSet paths;
    for (const auto& sibling : *siblings) {
        const nlohmann::json* path = member(sibling, "rfilename");
        // The order of the tests matters: the pointer and its type are checked before the text is
        // read, as get<std::string> throws a JSON error on other types.
        if (sibling.empty() || path == nullptr || !path->is_string() ||
            !isCanonicalRepositoryPath(path->get<std::string>())) {
            malformedTreeClient("repository info for " + name + " carries an invalid sibling path");
        }
        const std::string text = path->get<std::string>();
        // A repeated name is refused, not merged, since the set alone would hide that the record
        // named it twice.
        if (!paths.insert(text))
            malformedTreeClient("repository info for " + name + " names " + singleQuoted(text) + " more than once");
    }
    return paths;
}

std::optional<HTTPBody> HuggingFaceTreeClient::fetchFile(std::string_view path, std::string_view repository,
                                                         std::string_view revision,
                                                         const CancellationToken& cancellation) const {
    checkRepositoryAndRevision(repository, revision);
    if (!isCanonicalRepositoryPath(path))
        malformedTreeClient(singleQuoted(path) + " is not a canonical repository-relative path");
    const URL url = resolveURL(HuggingFaceRepoRef{std::string(repository), std::string(revision)}, path, endpoint_);
    HTTPResponse response = transport_->send(hubRequest(url), cancellation);
    // Must come before the general status test, so that an absent file is an answer and not an
    // error. fetchTree and fetchRepositoryInfo make no such exception: there a 404 is a transport
    // error.
    if (response.statusCode == 404) return std::nullopt;
    if (response.statusCode != 200) throw CatalogError(CatalogError::Transport{response.statusCode, url.text()});
    // Compared only when the response names a commit; a mismatch discards the body already
    // received.
    if (const auto commit = response.repoCommit(); commit && *commit != revision) {
        malformedTreeClient("asked for " + std::string(revision) + " and was served " + *commit + " for " +
                            std::string(path));
    }
    // A 200 without a body means an empty file. It becomes an empty HTTPBody and not nullopt,
    // which callers read as "not found".
    return response.body ? std::move(*response.body) : HTTPBody{};
}

}  // namespace corvane
