/*
 * Turns requests for a layer's expert tiles into pipeline reads and hands landed tiles to a
 * caller's callback. Prefetch, read-ahead and the lending itself all end in submitReads, which
 * files the new tickets in held_ by layer and projection. A lending then takes its tickets out of
 * held_, computes the tiles already in memory, and works through the reads as they land. A count
 * of users for each read decides when its bytes go back. held_, the counters and the cancellation
 * reason share lock_, which is let go before pipeline calls and the compute callback.
 */
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "experts/step/LandedReadGroups.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

// The order a routed-expert block uses its projections in: gate, up, then down.
std::int64_t useOrder(ExpertProjection projection) {
    // These ranks serve both to sort the projections of one submission and as the low part of the
    // default priority.
    switch (projection) {
        case ExpertProjection::w1:
            return 0;
        case ExpertProjection::w3:
            return 1;
        case ExpertProjection::w2:
            return 2;
    }
    // Reached only by a value outside the three enumerators, which then sorts after them.
    return 3;
}

// The account of a backend over containers: its phase observer and the dispatches' landed bytes.
class ObservedTileAccount final : public PipelinedTileAccount {
public:
    // Both the observer and the byte callback may be empty; each method tests the one it uses
    // before calling it.
    ObservedTileAccount(std::shared_ptr<RoutedExpertPhaseObserver> observer,
                        std::function<void(std::uint64_t)> landedTileBytes)
        : observer_(std::move(observer)), landedTileBytes_(std::move(landedTileBytes)) {}

    void lent(std::uint64_t nanoseconds) override {
        if (observer_) observer_->recordExpertPhase(nanoseconds);
    }
    void waited(std::uint64_t nanoseconds) override {
        if (observer_) observer_->recordIOWait(nanoseconds);
    }
    void computed(std::uint64_t nanoseconds, bool succeeded) override {
        // A failed compute records neither its time nor an evaluation, so the two figures describe
        // the same set of dispatches.
        if (!observer_ || !succeeded) return;
        observer_->recordGatherCompute(nanoseconds);
        observer_->recordGatherEvaluation();
    }
    void released(std::uint64_t bytes) override {
        if (landedTileBytes_) landedTileBytes_(bytes);
    }

private:
    const std::shared_ptr<RoutedExpertPhaseObserver> observer_;
    const std::function<void(std::uint64_t)> landedTileBytes_;
};

// Tells the account a lending's whole time on every way out.
class LendingTimer {
public:
    // Holds the account by reference, so the account must outlive the timer; in forEachLandedGroup
    // the backend's own account_ does.
    explicit LendingTimer(PipelinedTileAccount& account)
        : account_(account), start_(MonotonicClock::nowNanoseconds()) {}
    ~LendingTimer() { account_.lent(MonotonicClock::nowNanoseconds() - start_); }
    // A copy would report the same lending a second time when it was destroyed.
    LendingTimer(const LendingTimer&) = delete;
    LendingTimer& operator=(const LendingTimer&) = delete;

private:
    PipelinedTileAccount& account_;
    std::uint64_t start_;
};

// Runs while the delegating constructor's arguments are evaluated, before the target constructor's
// own checks, so a null pipeline is refused here before a locator is built.
std::shared_ptr<ContainerTileLocator> containerTiles(
    const std::shared_ptr<ReadPipeline>& pipeline,
    std::vector<std::shared_ptr<const RoutedExpertContainers>> containers,
    const PipelinedRoutedExpertBackend::Configuration& configuration) {
    if (!pipeline) throw TinyK3Error::configuration("a pipelined expert backend needs a read pipeline");
    return std::make_shared<ContainerTileLocator>(std::move(containers), configuration.fileOf);
}

}  // namespace

// Passes no container locator, so containers() throws for a backend built this way, while serves()
// still asks the locator.
PipelinedRoutedExpertBackend::PipelinedRoutedExpertBackend(std::shared_ptr<ReadPipeline> pipeline,
                                                           std::shared_ptr<ExpertTileLocator> locator,
                                                           Configuration configuration,
                                                           std::shared_ptr<PipelinedTileAccount> account)
    : PipelinedRoutedExpertBackend(std::move(pipeline), std::move(locator), nullptr, std::move(configuration),
                                   std::move(account)) {}

// The pipeline and the configuration are copied rather than moved: several arguments of this one
// call read them, and C++ leaves the order in which arguments are evaluated open.
PipelinedRoutedExpertBackend::PipelinedRoutedExpertBackend(
    std::shared_ptr<ReadPipeline> pipeline, std::vector<std::shared_ptr<const RoutedExpertContainers>> containers,
    Configuration configuration, std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver)
    : PipelinedRoutedExpertBackend(
          pipeline, nullptr, containerTiles(pipeline, std::move(containers), configuration), configuration,
          std::make_shared<ObservedTileAccount>(std::move(phaseObserver), configuration.landedTileBytes)) {}

// The constructor both public ones end in. Members are initialised in the order they are declared,
// so locator_ copies containerTiles before containerTiles_ moves it away; swapping the two
// declarations would leave locator_ null. A missing account is replaced by a plain
// PipelinedTileAccount, which is why account_ is called without a null test.
PipelinedRoutedExpertBackend::PipelinedRoutedExpertBackend(std::shared_ptr<ReadPipeline> pipeline,
                                                           std::shared_ptr<ExpertTileLocator> locator,
                                                           std::shared_ptr<ContainerTileLocator> containerTiles,
                                                           Configuration configuration,
                                                           std::shared_ptr<PipelinedTileAccount> account)
    : pipeline_(std::move(pipeline)),
      locator_(containerTiles ? containerTiles : std::move(locator)),
      containerTiles_(std::move(containerTiles)),
      configuration_(std::move(configuration)),
      account_(account ? std::move(account) : std::make_shared<PipelinedTileAccount>()) {
    if (!pipeline_) throw TinyK3Error::configuration("a pipelined expert backend needs a read pipeline");
    if (!locator_) throw TinyK3Error::configuration("a pipelined expert backend needs a tile locator");
}

PipelinedRoutedExpertBackend::~PipelinedRoutedExpertBackend() { dropAll(); }

const RoutedExpertContainers& PipelinedRoutedExpertBackend::containers(std::int64_t layer) const {
    if (!containerTiles_) {
        throw TinyK3Error::configuration("layer " + std::to_string(layer) + " has no expert containers here");
    }
    return containerTiles_->containers(layer);
}

// By default each layer spans four priorities, so a layer's last projection still comes before the
// next layer's first: layer 2 gives 8, 9 and 10 for w1, w3 and w2, and layer 3 starts at 12.
std::int64_t PipelinedRoutedExpertBackend::priorityOf(std::int64_t layer, ExpertProjection projection) const {
    if (configuration_.priority) return configuration_.priority(layer, projection);
    return layer * 4 + useOrder(projection);
}

// Takes lock_ itself, and the mutex is not recursive, so it must not be called with the lock held.
void PipelinedRoutedExpertBackend::checkUsable() const {
    const std::lock_guard lock(lock_);
    if (cancellationReason_) throw ReadPipelineError::cancelled(*cancellationReason_);
}

// Asks the locator for the reads of every projection before submitting anything, so a refusal for
// one projection leaves none of them queued.
void PipelinedRoutedExpertBackend::submit(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                          const ExpertSelection& selection, bool ahead) {
    checkUsable();
    // The projections go in the order they are used, whatever order they are named in.
    std::vector<ExpertProjection> ordered = projections;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](ExpertProjection a, ExpertProjection b) { return useOrder(a) < useOrder(b); });
    std::vector<std::vector<ExpertTileLocator::TileRead>> reads;
    for (const ExpertProjection projection : ordered) {
        reads.push_back(locator_->reads(layer, projection, selection, *pipeline_));
    }
    // The spans in `wanted` look into `reads`, which therefore has to live until submitReads
    // returns.
    std::vector<ProjectionReads> wanted;
    for (std::size_t p = 0; p < ordered.size(); ++p) wanted.push_back({ordered[p], reads[p]});
    submitReads(layer, wanted, ahead);
}

// Splits the wanted reads into those already held and those to submit. With keys 4 and 5 held and
// 4, 5 and 6 wanted, only 6 is submitted; 4 and 5 are reprioritized if the call is for needed
// reads and left alone if it is read-ahead.
void PipelinedRoutedExpertBackend::submitReads(std::int64_t layer, const std::vector<ProjectionReads>& wanted,
                                               bool ahead) {
    std::vector<ReadRequest> requests;
    std::vector<std::pair<Key, std::int64_t>> places;  // each request's projection and read key
    std::vector<std::pair<std::vector<ReadTicket>, std::int64_t>> becomeNeeded;  // with their priority
    {
        // The lock covers only the look-up. Requests and ticket copies are gathered under it and
        // the pipeline is called once it is released.
        const std::lock_guard lock(lock_);
        for (const ProjectionReads& projection : wanted) {
            const Key key{layer, static_cast<int>(projection.projection)};
            const std::int64_t priority = priorityOf(layer, projection.projection);
            // This look-up creates an empty entry for a projection not seen before, so an entry in
            // held_ does not mean that a read is held; lend tests for emptiness for that reason.
            const auto& held = held_[key];
            std::vector<ReadTicket> needed;
            for (const ExpertTileLocator::TileRead& read : projection.reads) {
                if (const auto found = held.find(read.key); found != held.end()) {
                    if (!ahead) needed.push_back(found->second);
                    continue;
                }
                requests.push_back(ReadRequest{read.file, read.offset, read.length, priority, ReadKind::expert, ahead});
                places.emplace_back(key, read.key);
            }
            if (!needed.empty()) becomeNeeded.emplace_back(std::move(needed), priority);
        }
    }
    // One call for each projection, since each has its own priority.
    for (const auto& [tickets, priority] : becomeNeeded) pipeline_->reprioritize(tickets, priority);
    if (requests.empty()) return;
    // One submission: a read the pipeline refuses leaves every projection's reads unqueued.
    std::vector<ReadTicket> tickets = pipeline_->submit(requests);
    // Ticket i is filed under place i, which relies on the pipeline returning tickets in the order
    // of the requests.
    const std::lock_guard lock(lock_);
    for (std::size_t i = 0; i < tickets.size(); ++i)
        held_[places[i].first].emplace(places[i].second, std::move(tickets[i]));
    // A read submitted ahead counts in both totals: three of them add 3 to tileReads and 3 to
    // aheadTileReads. Becoming needed later changes neither.
    counts_.tileReads += static_cast<std::int64_t>(tickets.size());
    if (ahead) counts_.aheadTileReads += static_cast<std::int64_t>(tickets.size());
    // Called with lock_ held, so an account must not call back into counts(), cancel() or another
    // method that locks.
    account_->submitted(tickets.size());
}

void PipelinedRoutedExpertBackend::prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                            const ExpertSelection& selection) {
    submit(layer, projections, selection, false);
}

void PipelinedRoutedExpertBackend::readAhead(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                             const ExpertSelection& selection) {
    submit(layer, projections, selection, true);
}

// Moves the tickets out, so a later request for the same tiles reads them again. Each key must be
// held already, which the submitReads call just before ensures, and must appear once in `reads`,
// because the first match is erased.
std::vector<ReadTicket> PipelinedRoutedExpertBackend::takeHeld(std::int64_t layer, ExpertProjection projection,
                                                               const std::vector<ExpertTileLocator::TileRead>& reads) {
    // Declared before the lock, so if a look-up throws, the lock is released first and the tickets
    // taken so far are destroyed after it.
    std::vector<ReadTicket> tickets;
    tickets.reserve(reads.size());
    const std::lock_guard lock(lock_);
    ++counts_.gathers;
    auto& held = held_[{layer, static_cast<int>(projection)}];
    for (const ExpertTileLocator::TileRead& read : reads) {
        const auto found = held.find(read.key);
        if (found == held.end()) throw TinyK3Error::configuration("an expert tile read went missing");
        tickets.push_back(std::move(found->second));
        held.erase(found);
    }
    return tickets;
}

ExpertTileFormat PipelinedRoutedExpertBackend::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    return locator_->tileFormat(layer, projection);
}

void PipelinedRoutedExpertBackend::prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                                 const std::vector<std::int64_t>& experts) {
    // An empty list returns before submit, so it neither asks the locator nor throws after a
    // cancellation.
    if (experts.empty()) return;
    submit(layer, projections, ExpertSelection{experts}, false);
}

void PipelinedRoutedExpertBackend::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                                      const std::vector<std::int64_t>& experts,
                                                      const std::function<void(std::span<const LandedTile>)>& compute) {
    // Started first, so the account hears the time of an empty or refused request too.
    const LendingTimer timer(*account_);
    (void)locator_->tileFormat(layer, projection);
    if (experts.empty()) return;
    // Reached only once the locator has accepted the layer and projection and there is an expert
    // to gather. From here each way out calls gatherEnds once.
    account_->gatherBegins(layer);
    try {
        lend(layer, projection, experts, compute);
    } catch (...) {
        account_->gatherEnds(layer);
        throw;
    }
    account_->gatherEnds(layer);
}

// An empty group skips the callback but is still reported as a successful compute. That happens
// when the tiles of the reads just landed all wait for scales in another read.
void PipelinedRoutedExpertBackend::dispatch(std::span<const LandedTile> group,
                                            const std::function<void(std::span<const LandedTile>)>& compute) {
    const std::uint64_t computeStart = MonotonicClock::nowNanoseconds();
    try {
        if (!group.empty()) compute(group);
    } catch (...) {
        account_->computed(MonotonicClock::nowNanoseconds() - computeStart, false);
        throw;
    }
    account_->computed(MonotonicClock::nowNanoseconds() - computeStart, true);
}

void PipelinedRoutedExpertBackend::lend(std::int64_t layer, ExpertProjection projection,
                                        const std::vector<std::int64_t>& experts,
                                        const std::function<void(std::span<const LandedTile>)>& compute) {
    // One token choosing every expert of the request: position p is the request's expert p.
    const ExpertSelection selection{experts};
    const std::vector<ExpertTileLocator::TileRead> reads = locator_->reads(layer, projection, selection, *pipeline_);
    const ExpertTileLocator::ResidentTiles resident = locator_->residentTiles(layer, projection, selection);
    // Each read's users (its tiles, and the tiles of other reads whose scales lie in it), and whether
    // a tile joins it with another read.
    std::vector<std::size_t> users(reads.size(), 0);
    // For each read, the (read, tile) pairs of other reads whose scales lie in it. Say read 0 has
    // tile 0 with its own scales and tile 1 with scales in read 1, which has no tiles: users
    // becomes {2, 1}, scalesFor[1] holds (0, 1), and both reads are joined.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> scalesFor(reads.size());
    std::vector<bool> joined(reads.size(), false);
    for (std::size_t r = 0; r < reads.size(); ++r) {
        users[r] += reads[r].tiles.size();
        for (std::size_t t = 0; t < reads[r].tiles.size(); ++t) {
            const std::optional<std::size_t> other = reads[r].tiles[t].scalesRead;
            // A tile with its scales in its own read is already counted as that read's user, so it
            // must not be counted twice.
            if (!other || *other == r) continue;
            if (*other >= reads.size()) throw TinyK3Error::configuration("an expert tile's scales lie in no read");
            ++users[*other];
            scalesFor[*other].emplace_back(r, t);
            joined[r] = true;
            joined[*other] = true;
        }
    }
    checkUsable();
    // Reads prefetched earlier are found held and only reprioritized; the rest are submitted now,
    // so takeHeld finds every key.
    submitReads(layer, {{projection, reads}}, false);
    std::vector<ReadTicket> tickets = takeHeld(layer, projection, reads);
    account_->readsTaken(tickets);
    // At least 1, or the loops that advance by this step would never end.
    const auto perDispatch = static_cast<std::size_t>(std::max<std::int64_t>(1, configuration_.tilesPerDispatch));
    // The tiles held in memory are lent first, while the reads are at the device.
    for (std::size_t first = 0; first < resident.tiles.size(); first += perDispatch) {
        // The last dispatch takes what remains: five resident tiles at two a dispatch go as 2, 2
        // and 1.
        dispatch(std::span(resident.tiles).subspan(first, std::min(perDispatch, resident.tiles.size() - first)),
                 compute);
        const std::lock_guard lock(lock_);
        ++counts_.dispatches;
    }
    // With every tile in memory there is nothing to wait for.
    if (tickets.empty()) return;
    // A configured least group is used as it stands; only the shared rule's value is capped at
    // perDispatch.
    const std::size_t leastGroup = configuration_.leastGroup.value_or(
        std::min(perDispatch, leastLandedGroup(tickets, pipeline_->configuration())));
    // The layer's other projections, read for it already, queue behind these reads.
    ReadsBehind behind = ReadsBehind::none;
    {
        const std::lock_guard lock(lock_);
        // Keys sort by layer and then projection, so the walk covers just this layer. This
        // gather's own entry was emptied by takeHeld and does not count.
        for (auto other = held_.lower_bound({layer, 0}); other != held_.end() && other->first.first == layer; ++other) {
            if (!other->second.empty()) behind = ReadsBehind::queued;
        }
    }
    // The set is the only holder: each read's room goes back once the products of every tile in it
    // ran. A read whose bytes a tile still waits for (the tile's other read is still at the device)
    // is kept past its group.
    ReadCompletions landed(std::move(tickets));
    // Extra ticket copies for joined reads only, keeping their bytes reachable in later groups.
    std::vector<std::optional<ReadTicket>> kept(reads.size());
    std::vector<bool> isLanded(reads.size(), false);
    std::vector<std::uint64_t> landedBytes(reads.size(), 0);  // each landed read's length
    std::vector<std::vector<bool>> lent(reads.size());
    for (std::size_t r = 0; r < reads.size(); ++r) lent[r].assign(reads[r].tiles.size(), false);
    const auto bytesOf = [&](std::size_t r) {
        return kept[r] ? kept[r]->bytes().data() : landed.ticket(r).bytes().data();
    };
    std::vector<LandedTile> group;
    std::vector<std::pair<std::size_t, std::size_t>> groupTiles;  // (read, tile) of each tile in the group
    std::vector<std::size_t> done;                                // the reads whose every tile ran
    // Adds a tile to the group once both its own read and the one with its scales have landed. It
    // may be called for the same tile from either read, and `lent` makes the second call do
    // nothing.
    const auto take = [&](std::size_t r, std::size_t t) {
        const ExpertTileLocator::TilePlace& tile = reads[r].tiles[t];
        const std::size_t scales = tile.scalesRead.value_or(r);
        if (lent[r][t] || !isLanded[r] || !isLanded[scales]) return;
        lent[r][t] = true;
        const std::byte* read = bytesOf(r);
        // Codes and biases come from the tile's own read, scales perhaps from another. The
        // pointers look straight into the reads' bytes, so neither read may be released before the
        // dispatch returns. A tile without biases gets a null pointer.
        group.push_back({tile.position, tile.band, reinterpret_cast<const std::uint32_t*>(read + tile.codesAt),
                         reinterpret_cast<const std::uint8_t*>(bytesOf(scales) + tile.scalesAt),
                         tile.biasesAt ? reinterpret_cast<const std::uint8_t*>(read + *tile.biasesAt) : nullptr});
        groupTiles.emplace_back(r, t);
    };
    // Reaches zero once for each read, so a read enters `done` a single time.
    const auto used = [&](std::size_t r) {
        if (--users[r] == 0) done.push_back(r);
    };
    try {
        forEachLandedReadGroup(
            *pipeline_, landed, leastGroup, [this](std::uint64_t waited) { account_->waited(waited); },
            [&](std::span<const std::size_t> ready) {
                // A cancellation is noticed here, between landed groups, and not between the
                // dispatches of one group.
                checkUsable();
                // The step counts reads, not tiles: a read with several tiles can make a group
                // longer than perDispatch.
                for (std::size_t first = 0; first < ready.size(); first += perDispatch) {
                    const std::size_t end = std::min(ready.size(), first + perDispatch);
                    group.clear();
                    groupTiles.clear();
                    done.clear();
                    for (std::size_t i = first; i < end; ++i) {
                        const std::size_t r = ready[i];
                        const ReadTicket& ticket = landed.ticket(r);
                        // The locator's check comes before the read is marked landed, so if it
                        // throws, no tile of this read is lent.
                        locator_->landed(layer, projection, reads[r], ticket);
                        isLanded[r] = true;
                        landedBytes[r] = ticket.request().length;
                        if (joined[r]) kept[r] = ticket;
                        account_->readUsed(ticket);
                        // A read with no tiles and no scales for others would never be counted
                        // down, so it is finished on landing.
                        if (users[r] == 0) done.push_back(r);
                    }
                    // A second pass, after every read of the dispatch is marked landed, so two
                    // joined reads arriving together are paired whatever their order.
                    for (std::size_t i = first; i < end; ++i) {
                        const std::size_t r = ready[i];
                        for (std::size_t t = 0; t < reads[r].tiles.size(); ++t) take(r, t);
                        for (const auto& [other, t] : scalesFor[r]) take(other, t);
                    }
                    dispatch(group, compute);
                    // Users are counted down only after compute returned; if it throws, no read is
                    // marked as used.
                    for (const auto& [r, t] : groupTiles) {
                        used(r);
                        // The same test as when users were counted, so additions and subtractions
                        // balance.
                        if (const auto scales = reads[r].tiles[t].scalesRead; scales && *scales != r) used(*scales);
                    }
                    // The bytes of the reads whose every tile ran go back now that their products are done.
                    std::uint64_t bytes = 0;
                    // In the example above, if read 0 lands first, its tile 0 runs and its users
                    // drop from 2 to 1, so nothing is released. When read 1 lands, tile 1 runs,
                    // both counts reach 0, and the lengths of both reads are reported together.
                    for (const std::size_t r : done) {
                        bytes += landedBytes[r];
                        // The kept copy goes as well as the one in `landed`, since either would
                        // hold on to the read's room.
                        kept[r].reset();
                        landed.release(r);
                    }
                    account_->released(bytes);
                    const std::lock_guard lock(lock_);
                    // Counts the reads that landed in this dispatch, including one whose tiles
                    // still wait for scales.
                    counts_.tilesComputed += static_cast<std::int64_t>(end - first);
                    ++counts_.dispatches;
                }
            },
            configuration_.failedGatherReason, behind);
    } catch (const ReadPipelineError&) {
        // Only pipeline errors, a cancellation among them, are reported as a failed read; other
        // exceptions pass through without it.
        account_->readFailed();
        throw;
    }
}

void PipelinedRoutedExpertBackend::dropLayer(std::int64_t layer) {
    std::vector<ReadTicket> dropped;
    {
        const std::lock_guard lock(lock_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->first.first != layer) {
                ++it;
                continue;
            }
            for (auto& [tile, ticket] : it->second) dropped.push_back(std::move(ticket));
            it = held_.erase(it);
        }
    }
    // Released outside the lock: the last copy of a ticket gives its room back.
    dropped.clear();
}

void PipelinedRoutedExpertBackend::dropAll() {
    std::map<Key, std::map<std::int64_t, ReadTicket>> dropped;
    {
        const std::lock_guard lock(lock_);
        // The swap empties held_ in one step. `dropped` is declared outside the locked block, so
        // the tickets are destroyed after the lock is released.
        dropped.swap(held_);
    }
}

// Copies the held tickets rather than taking them, so they stay in held_ until they are dropped.
// Reads a running gather has taken are not among them; that gather throws when its next group is
// checked.
void PipelinedRoutedExpertBackend::cancel(const std::string& reason) {
    std::vector<ReadTicket> held;
    {
        const std::lock_guard lock(lock_);
        if (!cancellationReason_) cancellationReason_ = reason;
        for (const auto& [key, tiles] : held_) {
            for (const auto& [tile, ticket] : tiles) held.push_back(ticket);
        }
    }
    if (!held.empty()) pipeline_->cancel(held, reason);
}

std::optional<std::string> PipelinedRoutedExpertBackend::cancellationReason() const {
    const std::lock_guard lock(lock_);
    return cancellationReason_;
}

PipelinedRoutedExpertBackend::Counts PipelinedRoutedExpertBackend::counts() const {
    const std::lock_guard lock(lock_);
    return counts_;
}

// Reads a gather has already taken no longer count, even while they are still at the device.
std::int64_t PipelinedRoutedExpertBackend::heldTileCount() const {
    const std::lock_guard lock(lock_);
    std::int64_t count = 0;
    for (const auto& [key, tiles] : held_) count += static_cast<std::int64_t>(tiles.size());
    return count;
}

}  // namespace corvane
