/*
 * Lists one account's repositories on Hugging Face and turns them into model descriptors pinned to
 * exact commits. The listing walk collects a map from repository to commit, which is then checked
 * and given identities as sorted references; each reference is resolved by fetching its file tree
 * and summing the files. A full catalog fetch chains these steps, while callers may also list
 * first and resolve single references later. Identities are therefore derived in one place and
 * compared again on resolving. The methods keep no results between calls, so each call asks the
 * hub afresh.
 */
#include "hub/catalog-source/HuggingFaceCatalogSource.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/identity/HubURL.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "catalog/snapshot/BundledCatalog.hpp"
#include "catalog/snapshot/CatalogError.hpp"
#include "hub/http/HTTPResponse.hpp"
#include "hub/http/PaginationPageKey.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/text/TextOrder.hpp"

namespace corvane {

namespace {

// Being noreturn, this lets callers use a value right after the check that refuses its absence,
// with no else branch.
[[noreturn]] void malformed(std::string reason) {
    throw CatalogError(CatalogError::MalformedResponse{std::move(reason)});
}

// The last non-empty "/"-separated piece (the id itself when there is none) without as many
// characters as the "-corvane" suffix has.
std::string publishedDisplayName(std::string_view repository) {
    const auto pieces = nonEmptyPathPieces(repository);
    const std::string_view last = pieces.empty() ? repository : pieces.back();
    // For "acme/tiny-corvane" the last piece has 12 characters and the suffix 8, leaving "tiny". A
    // piece no longer than the suffix gives an empty name.
    const std::size_t cut = HuggingFaceCatalogSource::publishedSuffix.size();
    return std::string(last.size() > cut ? last.substr(0, last.size() - cut) : std::string_view{});
}

// The built-in descriptor of a repository the built-in catalog can run, or nothing.
std::optional<ModelDescriptor> builtInDescriptor(std::string_view repository) {
    // The lookup takes two steps: the index maps the exact repository id to a model identity, and
    // the snapshot maps that identity to its descriptor.
    const auto& index = builtInRepositoryIndex();
    const auto found = index.find(std::string(repository));
    if (found == index.end()) return std::nullopt;
    return bundledCatalogSnapshot().descriptor(found->second);
}

// The canonical value of a numeric page item: decimal digits only, within 64 bits.
std::optional<std::string> canonicalNumber(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const auto number = parseDecimalUInt64(*value);
    if (!number) return std::nullopt;
    // Printing the parsed number again gives one spelling per value, so differently written forms
    // of one number that parse cannot pass as different pages.
    return std::to_string(*number);
}

bool isListingItemName(const std::string& name) {
    // A page URL carrying an item outside these names is refused as a whole; the item is not just
    // dropped.
    return name == "author" || name == "expand" || name == "cursor" || name == "p" || name == "limit";
}

}  // namespace

const std::map<std::string, ModelID>& builtInRepositoryIndex() {
    static const std::map<std::string, ModelID> index = [] {
        std::map<std::string, ModelID> built;
        for (const auto& model : bundledCatalogSnapshot().models) {
            const auto ref = model.source.repoRef();
            // Models without a hub repository, or with an unrecognised architecture or layout,
            // stay out, so their repositories are treated as discovered ones.
            if (!ref || model.architecture == ModelArchitecture::unrecognized ||
                model.layout == ArtifactLayout::unrecognized) {
                continue;
            }
            // emplace keeps the existing entry, so if two models name one repository, the earlier
            // in the snapshot wins.
            built.emplace(ref->repoID, model.id);
        }
        return built;
    }();
    return index;
}

HuggingFaceCatalogSource::HuggingFaceCatalogSource(std::string author, URL endpoint,
                                                   std::shared_ptr<HTTPTransport> transport, HubAccessToken token,
                                                   ModelListingLimits limits, TreeListingLimits treeLimits)
    : author_(std::move(author)),
      endpoint_(std::move(endpoint)),
      transport_(std::move(transport)),
      token_(std::move(token)),
      limits_(limits),
      treeLimits_(treeLimits) {}

bool HuggingFaceCatalogSource::isOwnedRepository(std::string_view repository) const {
    if (!isValidHubRepoID(repository) || RetainedPublications::isRetainedRepository(repository)) return false;
    const auto slash = repository.find('/');
    // Exactly one slash is required: "acme/x/y-corvane" is refused even though both its start and
    // its end match.
    if (slash == std::string_view::npos || repository.find('/', slash + 1) != std::string_view::npos) return false;
    const std::string_view owner = repository.substr(0, slash);
    const std::string_view name = repository.substr(slash + 1);
    // The name must be longer than the suffix, so "acme/-corvane" is not owned and an owned
    // repository never gets an empty derived display name.
    return owner == author_ && name.size() > publishedSuffix.size() && name.ends_with(publishedSuffix);
}

// The revision is taken as given; references and resolve check its form. resolve rebuilds this
// value and compares it with the caller's, so the result must depend on nothing but the
// repository, the revision and the built-in catalog.
PublishedModelReference HuggingFaceCatalogSource::canonicalReference(std::string_view repository,
                                                                     std::string_view revision) const {
    HuggingFaceRepoRef ref{std::string(repository), std::string(revision)};
    if (auto builtIn = builtInDescriptor(repository)) return {builtIn->id, builtIn->displayName, std::move(ref)};
    return {ModelID::hubIdentity(repository), publishedDisplayName(repository), std::move(ref)};
}

std::optional<std::string> HuggingFaceCatalogSource::modelListPageKey(const URL& page, const URL& base) const {
    const auto origin = URLOrigin::of(page);
    const auto baseOrigin = URLOrigin::of(base);
    // modelListing sends the same headers, including any authorization, with every page request,
    // so a page on another origin must be refused before it is fetched.
    if (!origin || !baseOrigin || *origin != *baseOrigin) return std::nullopt;
    if (page.user() || page.password() || page.fragment()) return std::nullopt;
    if (page.path() != base.path()) return std::nullopt;

    std::vector<URLQueryItem> items = page.queryItems();
    std::map<std::string, int> counts;
    for (auto& item : items) {
        // The count rises before the test, so a second item of the same name refuses the page:
        // "p=1&p=2" has no key.
        if (!isListingItemName(item.name) || ++counts[item.name] > 1) return std::nullopt;
        if (item.name == "author" && item.value != author_) return std::nullopt;
        if (item.name == "expand" && item.value != "sha") return std::nullopt;
        // A cursor's text is not interpreted, only required to be present and not empty.
        if (item.name == "cursor" && (!item.value || item.value->empty())) return std::nullopt;
        if (item.name == "p" || item.name == "limit") {
            // The canonical text replaces the item's value, so the key built at the end uses it.
            item.value = canonicalNumber(item.value);
            if (!item.value) return std::nullopt;
        }
    }
    // Repeats were refused in the loop, so this tests presence: operator[] yields 0 for a missing
    // name. A next page that drops the author or the commit expansion is refused.
    if (counts["author"] != 1 || counts["expand"] != 1) return std::nullopt;
    return paginationPageKey(*origin, page.path(), std::move(items));
}

std::map<std::string, std::string> HuggingFaceCatalogSource::modelListing(const CancellationToken& cancellation) const {
    if (!endpoint_.isAbsolute()) malformed("could not build the model list URL");
    // This URL is both the first request and the base that every later page is compared with.
    const URL first =
        appendingHubPath(endpoint_, {"api/models"}).withQueryItems({{"author", author_}, {"expand", "sha"}});
    HTTPHeaders headers{{"accept", "application/json"}};
    // The token provider may be unset or may return nothing; the request then goes out without
    // authorization. It is asked once per listing, so all pages use the same token.
    if (token_) {
        if (auto token = token_()) headers["authorization"] = "Bearer " + *token;
    }

    // The keys of the pages visited so far serve two purposes: their number caps the walk and a
    // repeat reveals a loop.
    std::set<std::string> keys;
    std::map<std::string, std::string> listing;
    // Both terms are bounded by one page's body, the sum by the cap: no overflow.
    std::uint64_t keptTextBytes = 0;
    URL page = first;
    for (;;) {
        // Tested before a request, so 1024 pages can be fetched and a link to one more is refused.
        if (keys.size() >= maximumListingPages) {
            malformed("the model list exceeded " + std::to_string(maximumListingPages) + " pagination pages");
        }
        const auto key = modelListPageKey(page, first);
        if (!key) malformed("the model list returned an unauthorized next page: " + page.text());
        // The key is stored before the page is requested, so a page that links to itself is caught
        // on the next pass without being fetched again.
        if (!keys.insert(*key).second) malformed("the model list paginated back to " + page.text());

        const HTTPResponse response = transport_->send(
            HTTPRequest{page, headers, std::nullopt, HuggingFaceTreeClient::requestTimeoutSeconds}, cancellation);
        if (response.statusCode != 200) throw CatalogError(CatalogError::Transport{response.statusCode, page.text()});

        // Stays empty when there is no body or the strict parse fails; both cases then end in the
        // same refusal below.
        std::optional<StrictReader> document;
        if (response.body) {
            try {
                document = StrictReader::parse(
                    std::string_view(reinterpret_cast<const char*>(response.body->data()), response.body->size()),
                    cancellation);
            } catch (const StrictReadError&) {}
        }
        const nlohmann::json* items = document ? &document->json() : nullptr;
        // The whole page is checked before an item is used, since the member lookups below need
        // objects. The null test must come first.
        if (items == nullptr || !items->is_array() ||
            !std::all_of(items->begin(), items->end(), [](const auto& item) { return item.is_object(); })) {
            malformed("the model list page is not an array of objects");
        }
        for (const auto& item : *items) {
            const auto id = item.find("id");
            // Entries without a text id, or not owned, are passed over, but an owned one without a
            // commit fails the listing: leaving it out would hide a published model.
            if (id == item.end() || !id->is_string()) continue;
            const std::string repository = id->get<std::string>();
            if (!isOwnedRepository(repository)) continue;
            const auto sha = item.find("sha");
            if (sha == item.end() || !sha->is_string()) {
                throw CatalogError(CatalogError::UnpinnedRevision{repository, "<no sha in the listing>"});
            }
            const std::string& commit = sha->get_ref<const std::string&>();
            // Handled before the caps, so a repeat with the same commit uses up neither of them.
            // With two different commits there is no single revision to pin.
            if (const auto known = listing.find(repository); known != listing.end()) {
                if (known->second != commit) {
                    malformed("the model list names " + repository + " more than once with different commits");
                }
                continue;
            }
            // Only a new repository gets here, so a listing of exactly the maximum passes and the
            // next new one is refused.
            if (listing.size() >= limits_.maximumRepositories) {
                malformed("the model list named more than " + std::to_string(limits_.maximumRepositories) +
                          " owned repositories");
            }
            // Added first and compared afterwards; a sum equal to the cap is still accepted.
            keptTextBytes += repository.size() + commit.size();
            if (keptTextBytes > limits_.maximumTextBytes) {
                malformed("the model list named more than " + std::to_string(limits_.maximumTextBytes) +
                          " bytes of repository ids and commits");
            }
            listing.emplace(repository, commit);
        }

        const HTTPResponse::NextPage next = response.nextPage();
        if (const auto* bad = std::get_if<HTTPResponse::NextPage::Malformed>(&next.value)) {
            malformed("the model list returned a malformed next page: " + bad->text);
        }
        const auto* nextURL = std::get_if<HTTPResponse::NextPage::Url>(&next.value);
        // No next page is the only normal way out of the loop, so a listing cut short is never
        // returned.
        if (nextURL == nullptr) return listing;
        // Checked before the URL becomes the current page; the top of the loop computes the key
        // again to detect repeats.
        if (!modelListPageKey(nextURL->url, first)) {
            malformed("the model list returned an unauthorized next page: " + nextURL->url.text());
        }
        page = nextURL->url;
    }
}

std::vector<PublishedModelReference> HuggingFaceCatalogSource::references(
    const std::map<std::string, std::string>& listing) const {
    std::vector<PublishedModelReference> result;
    for (const auto& [repository, commit] : listing) {
        // The form of a commit is checked here and not during the walk, so one entry that is not a
        // full commit id refuses the whole list.
        if (!isFortyHexCommit(commit)) throw CatalogError(CatalogError::UnpinnedRevision{repository, commit});
        result.push_back(canonicalReference(repository, commit));
    }
    // The map yields repositories in id order and the sort is stable, so equal display names stay
    // ordered by id.
    std::stable_sort(result.begin(), result.end(),
                     [](const auto& a, const auto& b) { return naturalCompare(a.displayName, b.displayName) < 0; });
    return result;
}

std::vector<PublishedModelReference> HuggingFaceCatalogSource::listPublishedModels(
    const CancellationToken& cancellation) {
    return references(modelListing(cancellation));
}

// Needs no network access: everything comes from the arguments. resolve also uses it for built-in
// repositories, taking only the size and count figures from the result.
ModelDescriptor HuggingFaceCatalogSource::discoveredDescriptor(std::string_view repository, std::string_view revision,
                                                               const std::vector<RepoFile>& files) {
    ModelDescriptor d;
    d.id = ModelID::hubIdentity(repository);
    d.displayName = publishedDisplayName(repository);
    d.architecture = ModelArchitecture::unrecognized;
    d.layout = ArtifactLayout::unrecognized;
    d.source = ModelSource::huggingFaceRepo({std::string(repository), std::string(revision)});
    // Saturating sums keep huge listed sizes from wrapping round to a small total.
    SaturatingSum payloadBytes;
    SaturatingSum metadataBytes;
    for (const auto& file : files) {
        if (file.isPayload) {
            payloadBytes.add(file.sizeBytes);
            ++d.payloadFileCount;
        } else {
            metadataBytes.add(file.sizeBytes);
            ++d.metadataFileCount;
        }
        // The largest file is taken over payload and metadata files alike.
        d.largestFileBytes = std::max(d.largestFileBytes, file.sizeBytes);
    }
    d.payloadBytes = payloadBytes.effectiveValue();
    d.metadataBytes = metadataBytes.effectiveValue();
    d.runner = RunnerAvailability::none;
    d.licenseName = "unstated";
    d.licenseAcknowledgementRequired = true;
    d.notes = {"Discovered on Hugging Face; this build does not recognize its architecture or artifact layout."};
    return d;
}

ModelDescriptor HuggingFaceCatalogSource::resolve(const PublishedModelReference& reference,
                                                  const CancellationToken& cancellation) {
    const std::string& repository = reference.repository.repoID;
    const std::string& revision = reference.repository.revision;
    // The reference comes from the caller and may not stem from a listing, so ownership, commit
    // form and identity are all checked before the first request.
    if (!isOwnedRepository(repository)) malformed(repository + " is not an owned *-corvane repository");
    if (!isFortyHexCommit(revision)) throw CatalogError(CatalogError::UnpinnedRevision{repository, revision});
    // A reference whose id or display name differs from what this build derives is refused, so a
    // descriptor is never returned under another identity.
    if (canonicalReference(repository, revision) != reference) {
        malformed("the published model reference for " + repository + " changed identity");
    }
    const HuggingFaceTreeClient client(transport_, endpoint_, token_, treeLimits_);
    const RepositoryTree tree = client.fetchTree(repository, revision, cancellation);
    // An empty tree would otherwise become a descriptor with no files and zero sizes.
    if (tree.files.empty()) malformed(repository + " at " + revision + " lists no files");

    // The figures are those of a discovered entry; a built-in repository keeps its other facts.
    ModelDescriptor figures = discoveredDescriptor(repository, revision, tree.files);
    auto builtIn = builtInDescriptor(repository);
    if (!builtIn) return figures;
    ModelDescriptor d = builtIn->replacingSource(repository, revision);
    // These five figures describe the files at the requested revision. A figure added to
    // discoveredDescriptor must be copied here too, or built-in models keep their bundled value.
    d.payloadBytes = figures.payloadBytes;
    d.metadataBytes = figures.metadataBytes;
    d.payloadFileCount = figures.payloadFileCount;
    d.metadataFileCount = figures.metadataFileCount;
    d.largestFileBytes = figures.largestFileBytes;
    return d;
}

ModelCatalogSnapshot HuggingFaceCatalogSource::fetchCatalog(const CancellationToken& cancellation) {
    std::vector<ModelDescriptor> models;
    // The listing is complete before the first tree is fetched. Trees are fetched in display-name
    // order, and an exception from one ends the whole fetch.
    for (const auto& reference : references(modelListing(cancellation))) {
        models.push_back(resolve(reference, cancellation));
    }
    std::stable_sort(models.begin(), models.end(),
                     [](const ModelDescriptor& a, const ModelDescriptor& b) { return a.id.rawValue < b.id.rawValue; });
    ModelCatalogSnapshot snapshot;
    snapshot.schemaVersion = 1;
    snapshot.generatedAt = std::chrono::system_clock::now();
    snapshot.origin = ModelCatalogSnapshot::Origin::live;
    snapshot.models = std::move(models);
    // These do not come from the listing. isOwnedRepository excludes their repositories, so the
    // listing adds none of them to the models.
    snapshot.retained = RetainedPublications::all();
    return snapshot;
}

}  // namespace corvane
