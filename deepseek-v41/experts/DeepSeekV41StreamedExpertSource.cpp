#include "deepseek-v41/experts/DeepSeekV41StreamedExpertSource.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

using Projection = DeepSeekV41ExpertProjection;
using Source = DeepSeekV41StreamedExpertSource;
using Phase = DeepSeekV4PhaseAccounting::Phase;

// The matrices of one fetch over its tickets, each handed out once every read it lies in has
// landed (a whole tile's digest checked first). The set's own copy of a ticket goes as soon as
// every matrix in the read was handed out; the matrices' arrays hold the reads they lie over.
class TicketMatrixArrivals final : public DeepSeekV41RoutedExpertSource::MatrixArrivals {
public:
    struct Parts {
        DeepSeekV41RoutedExpertSource::Experts experts;
        DeepSeekV41ExpertReadPlan plan;
        std::vector<ReadTicket> tickets;
        std::map<Projection, MXFP4Weights> resident;
        std::map<Projection, QuantizedTileContainer::Layout> layouts;
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting;
    };

    explicit TicketMatrixArrivals(Parts parts)
        : plan_(std::move(parts.plan)),
          layouts_(std::move(parts.layouts)),
          phaseAccounting_(std::move(parts.phaseAccounting)),
          readAccounting_(std::move(parts.readAccounting)),
          missing_(plan_.matrices.size(), 0),
          usersOf_(plan_.reads.size(), 0),
          matricesOfRead_(plan_.reads.size()) {
        for (std::size_t m = 0; m < plan_.matrices.size(); ++m) {
            const DeepSeekV41ExpertReadPlan::Matrix& matrix = plan_.matrices[m];
            std::set<std::size_t> reads{matrix.packed.read, matrix.scales.read};
            missing_[m] = static_cast<std::int64_t>(reads.size());
            for (const std::size_t read : reads) {
                matricesOfRead_[read].push_back(m);
                ++usersOf_[read];
            }
        }
        // Resident projections are there at once.
        for (std::size_t e = 0; e < parts.experts.size(); ++e) {
            for (const auto& [projection, stack] : parts.resident) {
                ready_.push_back({e, projection, stack.expert(parts.experts[e])});
            }
        }
        remaining_ = plan_.matrices.size();
        if (!parts.tickets.empty()) completions_.emplace(std::move(parts.tickets));
    }

    std::vector<DeepSeekV41RoutedExpertSource::ArrivedMatrix> next() override {
        while (ready_.empty() && remaining_ > 0) {
            if (!completions_ || completions_->done()) {
                throw v41::expertsError("expert source: a fetch ended with matrices whose reads never landed");
            }
            const std::uint64_t start = MonotonicClock::nowNanoseconds();
            const std::vector<std::size_t> landed = completions_->next();
            if (phaseAccounting_) phaseAccounting_->add(Phase::expertIOWait, MonotonicClock::nowNanoseconds() - start);
            for (const std::size_t read : landed) land(read);
        }
        return std::exchange(ready_, {});
    }

private:
    void land(std::size_t read) {
        const DeepSeekV41ExpertReadPlan::Read& planned = plan_.reads[read];
        const std::span<std::byte> bytes = completions_->ticket(read).bytes();
        if (planned.verifiedTile) {
            TileDigestPolicy::verifyTile(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                layouts_.at(planned.projection), *planned.verifiedTile);
        }
        if (readAccounting_) readAccounting_->recordExpertRead(planned.range.length);
        for (const std::size_t m : matricesOfRead_[read]) {
            if (--missing_[m] == 0) hand(m);
        }
    }

    void hand(std::size_t m) {
        const DeepSeekV41ExpertReadPlan::Matrix& matrix = plan_.matrices[m];
        const ReadTicket& packed = completions_->ticket(matrix.packed.read);
        const ReadTicket& scales = completions_->ticket(matrix.scales.read);
        ready_.push_back({matrix.expertIndex, matrix.projection,
                          MXFP4Weights::makeArrays(
                              packed.bytes().data() + matrix.packed.offset,
                              scales.bytes().data() + matrix.scales.offset, std::nullopt, matrix.rows, matrix.columns,
                              [held = packed] { (void)held; }, [held = scales] { (void)held; })});
        --remaining_;
        for (const std::size_t read : std::set<std::size_t>{matrix.packed.read, matrix.scales.read}) {
            if (--usersOf_[read] == 0) completions_->release(read);
        }
    }

    DeepSeekV41ExpertReadPlan plan_;
    std::map<Projection, QuantizedTileContainer::Layout> layouts_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting_;
    std::optional<ReadCompletions> completions_;
    std::vector<std::int64_t> missing_;
    std::vector<std::int64_t> usersOf_;
    std::vector<std::vector<std::size_t>> matricesOfRead_;
    std::vector<DeepSeekV41RoutedExpertSource::ArrivedMatrix> ready_;
    std::size_t remaining_ = 0;
};

}  // namespace

std::unique_ptr<DeepSeekV41RoutedExpertSource::MatrixArrivals> Source::fetchMatrices(const Experts& experts,
                                                                                     bool ahead) {
    TicketMatrixArrivals::Parts parts;
    parts.plan = plan(experts);
    if (options_.cancellationCheck) options_.cancellationCheck();
    std::vector<DeepSeekV41UnitReads::Range> ranges;
    ranges.reserve(parts.plan.reads.size());
    for (const DeepSeekV41ExpertReadPlan::Read& read : parts.plan.reads) ranges.push_back(read.range);
    if (!ranges.empty()) parts.tickets = block_->reads()->submit(ranges, ReadKind::expert, options_.priority, ahead);
    parts.experts = experts;
    parts.resident = options_.resident;
    for (const auto& [projection, record] : block_->experts()) parts.layouts[projection] = record.layout;
    parts.phaseAccounting = options_.phaseAccounting;
    parts.readAccounting = options_.readAccounting;
    return std::make_unique<TicketMatrixArrivals>(std::move(parts));
}

Source::DeepSeekV41StreamedExpertSource(std::shared_ptr<DeepSeekV41BlockArtifact> block, Options options)
    : block_(std::move(block)), options_(std::move(options)) {
    for (const auto& [projection, record] : block_->experts()) containerBytes_[projection] = record.bytes;
}

DeepSeekV41ExpertReadPlan Source::plan(const Experts& experts) const {
    std::vector<std::vector<DeepSeekV41ExpertPlacement>> placements;
    placements.reserve(experts.size());
    std::set<std::int64_t> seen;
    for (const std::int64_t expert : experts) {
        if (!seen.insert(expert).second) {
            throw v41::expertsError("expert source: expert " + std::to_string(expert) +
                                    " was asked twice in one fetch");
        }
        std::vector<DeepSeekV41ExpertPlacement>& streamed = placements.emplace_back();
        for (const Projection projection : allDeepSeekV41ExpertProjections) {
            // Placed even when resident, so that an expert the block cannot place fails here.
            DeepSeekV41ExpertPlacement placement = block_->placement(expert, projection);
            if (!options_.resident.contains(projection)) streamed.push_back(std::move(placement));
        }
    }
    return DeepSeekV41ExpertReadPlan::of(placements, containerBytes_, options_.verifiesTileDigests);
}

DeepSeekV41RoutedExpertSource::Runs Source::expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) {
    const auto tileOf = [this](std::int64_t expert) { return block_->tileAndHalf(expert).first; };
    if (options_.phaseAccounting) {
        for (const Experts& set : routedSets) {
            options_.phaseAccounting->recordRoutedSet(DeepSeekV41ExpertStaging::tileCollisions(set, tileOf));
        }
    }
    Experts joined;
    for (const Experts& set : routedSets) joined.insert(joined.end(), set.begin(), set.end());
    return DeepSeekV41ExpertStaging::expertMajorRuns(
        joined, width, [this](std::int64_t expert) { return block_->tileAndHalf(expert); });
}

}  // namespace corvane
