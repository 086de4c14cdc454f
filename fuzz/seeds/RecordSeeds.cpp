// Seeds of the stored-document and hub targets: a download job record, verification records and
// checkpoints, the ledgers in a user defaults file, the bundled catalog snapshot, run records,
// date texts, and the hub stand-in's answers (revision record, tree pages, file heads) recorded
// through the real transport and tree client.
#include "catalog/snapshot/BundledCatalog.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "experts/coded/CodedRunRecord.hpp"
#include "fuzz/seeds/SeedCorpus.hpp"
#include "fuzz/support/FuzzSupport.hpp"
#include "hub/catalog-source/HuggingFaceCatalogSource.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/jobs/DownloadJobState.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "platform/defaults/FileUserDefaults.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/verification-ledger/ArtifactVerificationLedger.hpp"
#include "verification/checkpoints/ArtifactVerificationCheckpoint.hpp"
#include "verification/records/ArtifactVerificationRecord.hpp"

namespace corvane::fuzzseeds {

namespace {

const std::string seedRevision = "0123456789abcdef0123456789abcdef01234567";
const SystemTime nineThirty{std::chrono::seconds{1'772'357'400}};  // 2026-03-01T09:30:00Z

// The payload flag is worked out before the path is moved into the result; testing it afterwards
// would look at a moved-from string. The digest is a filler of 64 hex characters, the length of a
// SHA-256 in hex, and is the same for every file.
RepoFile repoFile(std::string path, std::uint64_t size) {
    const bool payload = RepoFile::isPayloadPath(path);
    return RepoFile{std::move(path), size, FileDigest::sha256(std::string(64, 'a')), payload};
}

void writeDownloadJobSeeds(const SeedCorpus& corpus) {
    DownloadJobState state;
    // The parse result is dereferenced unchecked, so the literal has to remain a well-formed UUID.
    state.job = DownloadJobID{*Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")};
    state.plan = DownloadPlan::make(
        ModelID{"m"}, {"owner/name", seedRevision},
        {repoFile("u/a.bin", 1'048'576), repoFile("u/b.bin", 70'000), repoFile("index.json", 5)}, std::nullopt);
    state.destinationPath = "/data/models/owner/name";
    state.destinationBookmark = std::vector<std::uint8_t>{0, 1, 2, 250};
    state.artifactRootPath = "/data/models/owner/name";
    state.artifactRootDevice = 64769;
    state.artifactRootInode = 42;
    // Covers four states, one entry each. The verified size equals the planned 1,048,576 bytes,
    // the partial one stops at 65,536 of 70,000, and the failed entry names a path that the plan
    // does not contain.
    state.fileStates = {{"u/a.bin", FileState{FileState::Verified{1'048'576, nineThirty}}},
                        {"u/b.bin", FileState{FileState::Partial{65'536}}},
                        {"index.json", FileState{FileState::Pending{}}},
                        {"not/in/plan", FileState{FileState::Failed{"HTTP 503 on attempt 3", 3}}}};
    state.runState = JobState::running;
    state.createdAt = nineThirty;
    // Five seconds after creation, so the two timestamps can be told apart in the document.
    state.updatedAt = nineThirty + std::chrono::seconds(5);
    corpus.add("download-job", "job.json", jobStateDocumentText(state));
    nlohmann::json plan;
    // The plan is also stored on its own, taken from the same state, so it matches the one inside
    // job.json.
    to_json(plan, state.plan);
    corpus.add("download-job", "plan.json", plan.dump());
}

// Shared by the verification and ledger seeds, so both carry the same unverified record.
ArtifactVerificationRecord verificationRecord() {
    return ArtifactVerificationRecord::make("/data/models/owner/name", ArtifactVerification::unverified, nineThirty,
                                            "not yet verified", std::nullopt);
}

void writeVerificationSeeds(const SeedCorpus& corpus) {
    nlohmann::json record;
    to_json(record, verificationRecord());
    corpus.add("verification-records", "record.json", record.dump());
    ArtifactVerificationCheckpoint checkpoint;
    checkpoint.rootPath = "/data/models/owner/name";
    checkpoint.model = ModelID::kimiK3;
    checkpoint.repository = {"owner/name", seedRevision};
    // The two identities use different filler letters, so swapping them would show in the output.
    checkpoint.treeIdentity = std::string(64, 'b');
    checkpoint.selectedPlanIdentity = std::string(64, 'c');
    checkpoint.updatedAt = nineThirty;
    corpus.add("verification-records", "checkpoint.json", checkpoint.jsonText());
}

void writeLedgerSeeds(const SeedCorpus& corpus) {
    const auto folder = corpus.scratch("ledgers");
    FileUserDefaultsOptions options;
    options.path = (folder / "defaults.json").string();
    {
        // Both ledgers hold the same defaults object, which is how their entries end up in one
        // file.
        const auto defaults = std::make_shared<FileUserDefaults>(options);
        UserDefaultsBookmarkLedger bookmarks(defaults, UserDefaultsBookmarkLedger::applicationPrefix);
        StorageBookmark bookmark;
        bookmark.key = StorageKey{"models"};
        bookmark.createdAt = nineThirty;
        bookmark.recordedPath = "/data/models";
        bookmark.byteCount = 120;
        bookmark.lastResolvedPath = "/mnt/models";
        // One hour after creation, and the resolved path differs from the recorded one, as for a
        // folder that was found somewhere else.
        bookmark.lastResolvedAt = nineThirty + std::chrono::hours(1);
        bookmarks.record(bookmark);
        UserDefaultsVerificationLedger verified(defaults, UserDefaultsVerificationLedger::applicationPrefix, {},
                                                [](const ArtifactVerificationEvidence&, const std::string&) {});
        verified.record(verificationRecord());
        // Set directly on the defaults rather than through a ledger, so the file also holds a key
        // that neither ledger wrote.
        defaults->setString("corvane.kit.other", "text");
        // Must come before the file is read below, so that the entries set so far are on disk.
        defaults->synchronize();
    }
    corpus.add("ledgers", "defaults.json", fileBytes(options.path));
}

void writeCatalogSeeds(const SeedCorpus& corpus) {
    nlohmann::json snapshot;
    // Reads the catalog resources embedded in the program, so the seed follows the bundled catalog
    // whenever that changes.
    to_json(snapshot, loadBundledCatalogSnapshot(embeddedCatalogResources()));
    corpus.add("catalog", "bundled.json", snapshot.dump());
}

void writeRunRecordSeeds(const SeedCorpus& corpus) {
    // Two codings times three record kinds give six seeds, named after the coding, such as
    // result-summary.json. The records are default-constructed, so each pair differs only through
    // its coding.
    for (const auto& [name, coding] : {std::pair{"result", RecordCoding::resultDocument()},
                                       std::pair{"application", RecordCoding::applicationDocument()}}) {
        corpus.add("run-records", std::string(name) + "-summary.json", encodeRunSummary(RunSummary{}, coding).dump());
        corpus.add("run-records", std::string(name) + "-telemetry.json",
                   encodeRunTelemetry(RunTelemetry{}, coding).dump());
        corpus.add("run-records", std::string(name) + "-flow.json",
                   encodeRunPayloadFlowSample(RunPayloadFlowSample{}, coding).dump());
    }
    nlohmann::json coded;
    to_json(coded, CodedRunRecord{});
    corpus.add("run-records", "coded-run.json", coded.dump());
}

void writeDateSeeds(const SeedCorpus& corpus) {
    // The first text comes from a time with a 123 ms fraction in the default precision, the second
    // from the whole second, and the third from the clock's zero point, 1970-01-01T00:00:00 UTC.
    corpus.add("date-text", "milliseconds", iso8601Text(nineThirty + std::chrono::milliseconds(123)));
    corpus.add("date-text", "seconds", iso8601Text(nineThirty, DatePrecision::seconds));
    corpus.add("date-text", "epoch", iso8601Text(SystemTime{}, DatePrecision::seconds));
}

// Every response the tree client receives, recorded in order.
class RecordingTransport final : public HTTPTransport {
public:
    explicit RecordingTransport(std::shared_ptr<HTTPTransport> inner) : inner_(std::move(inner)) {}
    // The response is stored only after the inner transport returns, so a send that throws leaves
    // no entry and the exception reaches the caller. The caller receives its own copy, and the
    // stored one stays unchanged for the script.
    HTTPResponse send(const HTTPRequest& request, const CancellationToken& cancellation) override {
        responses.push_back(inner_->send(request, cancellation));
        return responses.back();
    }
    // Passed straight through: the bytes go to the sink and the response is not added to the list.
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink,
                          const CancellationToken& cancellation) override {
        return inner_->download(request, sink, cancellation);
    }
    // Public so that the seed writer, which keeps its own shared pointer to the transport, can
    // read the list after the client has finished.
    std::vector<HTTPResponse> responses;

private:
    std::shared_ptr<HTTPTransport> inner_;
};

// Gives the status code on its own line, then one "name: value" line per header; a 200 with one
// header yields two lines, each ending in a newline.
std::string headText(const HTTPResponse& response) {
    std::string head = std::to_string(response.statusCode) + "\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\n";
    return head;
}

// The responses as fuzz::scriptedResponses reads them back.
std::string sessionScript(const std::vector<HTTPResponse>& responses) {
    // Heads and bodies alternate, with a separator between neighbours: two responses give head,
    // body, head, body and three separators. A response without a body still gets the separator
    // after its head, which keeps the alternation intact and makes it look the same as an empty
    // body.
    std::string script;
    for (std::size_t i = 0; i < responses.size(); ++i) {
        if (i > 0) script += fuzz::fileSeparator;
        script += headText(responses[i]);
        script += fuzz::fileSeparator;
        if (responses[i].body) script.append(responses[i].body->begin(), responses[i].body->end());
    }
    return script;
}

void writeHubSeeds(const SeedCorpus& corpus) {
    testing::HubStandIn standIn(testing::HubStandIn::Options{2, 2});
    standIn.addRepository(
        {"owner/name",
         seedRevision,
         {testing::StandInFile::git("config.json", "{\"model_type\":\"kimi_k3\"}"),
          testing::StandInFile::git("index.json", "{}"), testing::StandInFile::lfs("u/a.bin", std::string(300, 'a')),
          testing::StandInFile::lfs("u/b/c.bin", std::string(5, 'c'))}});
    // A second repository under the same owner, named after the first with a suffix, gives the
    // account listing further down more than one entry to work with.
    standIn.addRepository(
        {"owner/name-corvane",
         seedRevision,
         {testing::StandInFile::git("config.json", "{}"), testing::StandInFile::git("index.json", "{}")}});
    // The pointer is shared with the client, so the recorded responses remain readable here.
    const auto recording = std::make_shared<RecordingTransport>(std::make_shared<URLSessionTransport>());
    const HuggingFaceTreeClient client(recording, standIn.baseURL());
    (void)client.fetchRepositoryInfo("owner/name", seedRevision);
    (void)client.fetchTree("owner/name", seedRevision);
    (void)client.fetchFile("config.json", "owner/name", seedRevision);
    // Taken after the three fetches, since the script covers only what has been recorded by then.
    corpus.add("hub-tree", "session", sessionScript(recording->responses));
    for (std::size_t i = 0; i < recording->responses.size(); ++i) {
        const auto& response = recording->responses[i];
        corpus.add("http-response-head", "response-" + std::to_string(i), headText(response));
        // Leaves out the first and last responses, which the repository query and the file fetch
        // bracket around the tree listing. With five responses, indexes 1 to 3 qualify; with one
        // or two, none do. Adding to i instead of subtracting from the size avoids unsigned
        // wraparound.
        if (i > 0 && i + 1 < recording->responses.size() && response.body) {
            corpus.add("hub-tree", "page-" + std::to_string(i),
                       std::string(response.body->begin(), response.body->end()));
        }
    }

    // The live catalog source listing the account and resolving its one published model.
    const auto listing = std::make_shared<RecordingTransport>(std::make_shared<URLSessionTransport>());
    // Uses a recorder of its own, so the tree client's responses do not appear in this session.
    HuggingFaceCatalogSource source("owner", standIn.baseURL(), listing);
    try {
        (void)source.fetchCatalog(CancellationToken());
    } catch (const std::exception&) {
        // The stand-in's tree is not a runnable model; the answers up to the refusal are the seed.
    }
    // The recorder is owned outside the try block, so whatever was recorded before an exception is
    // still available here.
    corpus.add("hub-listing", "session", sessionScript(listing->responses));
}

}  // namespace

// The harness's telemetry sample as the scenario documents carry it, with and without an available
// figure.
void writeHarnessTelemetrySeeds(const SeedCorpus& corpus) {
    HarnessTelemetry sample = HarnessTelemetry::sample(std::uint64_t{8} << 30);
    // Sets the figure explicitly to 3 GiB, so the first seed has it whatever the sample returned;
    // the reset below then clears it for the second.
    sample.availableBytes = std::uint64_t{3} << 30;
    corpus.add("harness-telemetry", "sample.json", nlohmann::json(sample).dump(2));
    sample.availableBytes.reset();
    corpus.add("harness-telemetry", "no-available.json", nlohmann::json(sample).dump());
}

// A V4 product memory plan as a run document carries it, and one stored before the optional
// length-transient figures existed.
void writeV4MemoryPlanSeeds(const SeedCorpus& corpus) {
    DeepSeekV4ProductMemoryPlan plan;
    plan.declaredBudgetBytes = 24'000'000'000;
    plan.transientExecutionBytes = DeepSeekV4ProductMemoryBudget::transientExecutionBytes;
    plan.lengthTransientBytes = 4'096;
    plan.unmeasuredPrefillAttentionBoundBytes = 65'536;
    plan.retainedStateBytes = 1'000'000;
    plan.replacementLayerStateBytes = 25'000;
    plan.expertPoolBytes = 150'000'000;
    plan.mlxCacheBytes = 536'870'912;
    plan.productFloorPaddingBytes = 0;
    plan.requiredBudgetBytes = 2'487'900'008;
    // Depends on the two figures set above: 24,000,000,000 − 2,487,900,008 = 21,512,099,992.
    // Assigning it earlier would use an unset requirement.
    plan.headroomBytes = plan.declaredBudgetBytes - plan.requiredBudgetBytes;
    nlohmann::json document = plan;
    corpus.add("deepseek-v4-memory-plan", "plan.json", document.dump(2));
    // The keys are erased from the same document that was just written, so the full plan has to be
    // stored first. The other figures stay identical in both seeds.
    document.erase("lengthTransientBytes");
    document.erase("unmeasuredPrefillAttentionBoundBytes");
    corpus.add("deepseek-v4-memory-plan", "without-length-transient.json", document.dump());
}

// Each helper builds its own records and the one scratch folder used here belongs to the ledgers,
// so the order is free; an exception in one skips those after it.
void writeRecordSeeds(const SeedCorpus& corpus) {
    writeHarnessTelemetrySeeds(corpus);
    writeV4MemoryPlanSeeds(corpus);
    writeDownloadJobSeeds(corpus);
    writeVerificationSeeds(corpus);
    writeLedgerSeeds(corpus);
    writeCatalogSeeds(corpus);
    writeRunRecordSeeds(corpus);
    writeDateSeeds(corpus);
    writeHubSeeds(corpus);
}

}  // namespace corvane::fuzzseeds
