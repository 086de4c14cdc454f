/*
 * Keeps one expert backend for a whole run and steers which tiles it reads before a layer needs
 * them. Creation checks the containers and builds the backend, which is then handed out for each
 * layer it serves. A token id becomes an ordered plan of projections, and the plan is resumed as
 * layers begin, with one shared routine spending the tile budget in both cases. The plan is
 * swapped out of or moved into the fields under the lock and worked on outside it. After shutdown,
 * asking for the backend or for more read-ahead throws.
 */
#include "deepseek-v4/residency/DeepSeekV4RunExperts.hpp"

#include <algorithm>
#include <set>

#include "deepseek-v4/admission/DeepSeekV4ModelArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4WeightReads.hpp"
#include "deepseek-v4/residency/PagerError.hpp"
#include "experts/gather/TileSchedule.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuseResidency(std::string message) {
    throw PagerError(PagerError::Configuration{std::move(message)});
}

}  // namespace

DeepSeekV4RunExperts::DeepSeekV4RunExperts(std::shared_ptr<PipelinedRoutedExpertBackend> backend,
                                           Configuration configuration)
    : backend_(std::move(backend)), configuration_(configuration) {}

// An explicit shutdown before destruction is fine: the second call returns at the flag, so the
// reads are dropped once.
DeepSeekV4RunExperts::~DeepSeekV4RunExperts() { shutdown(); }

std::shared_ptr<DeepSeekV4RunExperts> DeepSeekV4RunExperts::create(
    const std::shared_ptr<DeepSeekV4WeightReads>& reads,
    std::vector<std::shared_ptr<const RoutedExpertContainers>> containers, Configuration configuration,
    std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver) {
    if (containers.empty()) refuseResidency("a run-scoped expert residency needs at least one layer's containers");
    std::set<std::int64_t> layers;
    std::int64_t widestTile = 0;
    for (const auto& set : containers) {
        // One set holds several entries of the same layer, one for each projection, so its layers
        // are collapsed here first. Only a layer shared by two sets then counts as a duplicate:
        // w1, w2 and w3 of layer 3 in one set pass, a second set with layer 3 is refused.
        std::set<std::int64_t> own;
        for (const auto& [key, entry] : set->entries()) {
            own.insert(entry.layer());
            widestTile = std::max(widestTile, entry.layout().tileStride);
        }
        for (const std::int64_t layer : own) {
            if (!layers.insert(layer).second) {
                refuseResidency("layer " + std::to_string(layer) + " appears twice in the expert residency");
            }
        }
    }
    // A storage-side refusal of the residency's configuration, like the others here.
    if (widestTile < 1) refuseResidency("expert containers describe a zero-byte tile");
    auto backend =
        deepSeekV4ExpertBackend(reads, std::move(containers), configuration.tilesPerDispatch, std::move(phaseObserver));
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<DeepSeekV4RunExperts>(new DeepSeekV4RunExperts(std::move(backend), configuration));
}

std::shared_ptr<DeepSeekV4RunExperts> DeepSeekV4RunExperts::create(const DeepSeekV4ModelArtifact& artifact,
                                                                   Configuration configuration) {
    std::vector<std::shared_ptr<const RoutedExpertContainers>> containers;
    for (const auto& layer : artifact.layers()) containers.push_back(layer.expertUnit->containers());
    // The clock starts after the containers are gathered, so the recorded time covers the checks
    // and the backend build. A refusal leaves through the exception and records nothing.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    auto residency = create(artifact.reads(), std::move(containers), configuration, artifact.phaseAccounting());
    // The run's one backend, built once.
    if (artifact.phaseAccounting()) {
        artifact.phaseAccounting()->add(DeepSeekV4PhaseAccounting::Phase::expertBackendBuild,
                                        MonotonicClock::nowNanoseconds() - start);
    }
    return residency;
}

// Each hash-routed layer's map is looked up by a tensor name made from its index, such as
// layers.2.ffn.gate.tid2eid for layer 2. A failure costs only that layer its read-ahead: the loop
// goes on with the next one.
std::vector<DeepSeekV4RunExperts::HashRoutedLayer> DeepSeekV4RunExperts::loadHashRoutedLayers(
    const std::function<void()>& checkCancellation, const DeepSeekV4ModelArtifact& artifact) {
    std::vector<HashRoutedLayer> layers;
    const std::int64_t vocabularySize = artifact.plan().config.vocabularySize;
    for (const auto& layer : artifact.layers()) {
        if (!layer.plan->usesTokenHashRouting()) continue;
        const std::int64_t index = layer.plan->layer();
        const std::string tensor = "layers." + std::to_string(index) + ".ffn.gate.tid2eid";
        try {
            layers.push_back(HashRoutedLayer{
                index, layer.artifact->cachedExpertMap(tensor, vocabularySize, layer.plan->expertsPerToken(),
                                                       layer.plan->routedExpertCount(), checkCancellation)});
        } catch (const std::exception&) {
            // The layer's own step reads the map again and reports the failure there.
        }
    }
    return layers;
}

std::shared_ptr<PipelinedRoutedExpertBackend> DeepSeekV4RunExperts::backend(std::int64_t layer) {
    {
        // The inner scope releases the lock once the flag is read, before the backend is asked
        // anything.
        const std::lock_guard lock(lock_);
        if (didShutdown_) refuseResidency("expert residency used after shutdown");
    }
    if (!backend_->serves(layer)) {
        refuseResidency("layer " + std::to_string(layer) + " has no containers in this expert residency");
    }
    return backend_;
}

void DeepSeekV4RunExperts::scheduleAhead(std::int64_t token, const std::vector<HashRoutedLayer>& layers) {
    std::vector<std::int64_t> previous;
    {
        const std::lock_guard lock(lock_);
        if (didShutdown_) refuseResidency("expert residency used after shutdown");
        // The old plan is cleared before any step that can throw or return early. If a map rejects
        // the token, or the budget is 0, a later continueAhead finds an empty plan and cannot read
        // tiles for the previous token.
        previous.swap(aheadLayers_);
        aheadPlan_.clear();
    }
    // What the last token read ahead and did not use would hold the read-ahead term.
    for (const std::int64_t layer : previous) backend_->dropLayer(layer);
    if (configuration_.crossLayerPrefetchTiles <= 0 || layers.empty()) return;
    std::vector<const HashRoutedLayer*> ordered;
    for (const auto& layer : layers) ordered.push_back(&layer);
    // Sorting pointers avoids copying the maps. The order matters to readAheadAfter, which expects
    // the entries of one layer side by side and spends the budget on the nearest layers first.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->layer < b->layer; });

    std::vector<AheadProjection> plan;
    for (const HashRoutedLayer* layer : ordered) {
        if (!backend_->serves(layer->layer)) continue;
        const ExpertSelection experts = layer->map.check({token});
        const RoutedExpertContainers& set = backend_->containers(layer->layer);
        for (const ExpertProjection projection : {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}) {
            // The cost of a projection is counted in tiles, not experts, because the budget is in
            // tiles.
            const auto count =
                static_cast<std::int64_t>(scheduleTiles(set.container(layer->layer, projection), experts).tiles.size());
            plan.push_back(AheadProjection{layer->layer, projection, experts, count, false});
        }
    }
    std::int64_t tiles = 0;
    // Passing -1 as the running layer makes layer 0 count as still to come.
    readAheadAfter(-1, plan, tiles);
    const std::lock_guard lock(lock_);
    aheadPlan_ = std::move(plan);
    ++ahead_.tokens;
    ahead_.tiles += tiles;
}

// The plan is swapped out so that it can be worked on without the lock, then put back with its new
// read marks. Those marks keep a projection from being read ahead twice for one token.
void DeepSeekV4RunExperts::continueAhead(std::int64_t running) {
    std::vector<AheadProjection> plan;
    {
        const std::lock_guard lock(lock_);
        if (didShutdown_) refuseResidency("expert residency used after shutdown");
        plan.swap(aheadPlan_);
    }
    std::int64_t tiles = 0;
    if (!plan.empty()) readAheadAfter(running, plan, tiles);
    const std::lock_guard lock(lock_);
    aheadPlan_ = std::move(plan);
    ahead_.tiles += tiles;
}

void DeepSeekV4RunExperts::readAheadAfter(std::int64_t running, std::vector<AheadProjection>& plan,
                                          std::int64_t& tiles) {
    // Tiles already read for layers after the running one still occupy the budget; those of the
    // running and earlier layers are released. With a budget of 5 and two tiles per projection,
    // layer 4 gets w1 and w3 and 1 is left, too little for w2 or for layer 7. When layer 4 begins,
    // the budget is 5 again and layer 7 gets its w1 and w3.
    std::int64_t budget = configuration_.crossLayerPrefetchTiles;
    for (const AheadProjection& entry : plan) {
        if (entry.read && entry.layer > running) budget -= entry.tiles;
    }
    std::vector<std::int64_t> read;
    for (std::size_t at = 0; at < plan.size() && budget > 0;) {
        const std::int64_t layer = plan[at].layer;
        if (layer <= running) {
            ++at;
            continue;
        }
        // Each projection whole or not at all, in the order the layer uses them.
        std::vector<ExpertProjection> projections;
        bool full = false;
        for (; at < plan.size() && plan[at].layer == layer; ++at) {
            AheadProjection& entry = plan[at];
            if (entry.read || full) continue;
            if (entry.tiles > budget) {
                // The loop keeps walking so that `at` still ends past this layer, but takes none
                // of its remaining projections, even a smaller one that would fit. This keeps the
                // order of use.
                full = true;
                continue;
            }
            budget -= entry.tiles;
            tiles += entry.tiles;
            entry.read = true;
            projections.push_back(entry.projection);
        }
        // Nothing was chosen for this layer. If its next projection did not fit, the read-ahead
        // stops; if all were read earlier, later layers still get their turn.
        if (projections.empty()) {
            if (full) break;
            continue;
        }
        // `at` now stands one past the layer's last entry. Entries of one layer carry the same
        // selection, so any of them could supply the experts.
        backend_->readAhead(layer, projections, plan[at - 1].experts);
        read.push_back(layer);
    }
    const std::lock_guard lock(lock_);
    for (const std::int64_t layer : read) {
        // A layer can be read in two goes, for example w1 at scheduling and w3 and w2 once an
        // earlier layer begins. Listing it once means the next token drops it once.
        if (std::find(aheadLayers_.begin(), aheadLayers_.end(), layer) == aheadLayers_.end())
            aheadLayers_.push_back(layer);
    }
}

// Takes no lock, so it does not wait for a thread that holds it.
void DeepSeekV4RunExperts::cancel(const std::string& reason) noexcept {
    try {
        backend_->cancel(reason);
    } catch (...) {
        // The run's pipeline is shut down by its control; nothing more to end here.
    }
}

void DeepSeekV4RunExperts::shutdown() {
    {
        const std::lock_guard lock(lock_);
        if (didShutdown_) return;
        // The flag is set before the reads are dropped, so a call that checks it from here on is
        // refused, and a second shutdown does not drop again.
        didShutdown_ = true;
        aheadLayers_.clear();
    }
    backend_->dropAll();
}

DeepSeekV4RunExperts::AheadCounts DeepSeekV4RunExperts::aheadCounts() const {
    // Copying under the lock keeps the token and tile counts from being read halfway through an
    // update.
    const std::lock_guard lock(lock_);
    return ahead_;
}

}  // namespace corvane
