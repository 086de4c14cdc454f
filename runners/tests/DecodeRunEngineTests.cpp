// The decode engines' shared parts: the pass ledger's trail and telemetry figures (balanced and
// unbalanced byte accounts, the bytes per token since the prefill), the decode thread's order
// (teardown before the terminal event, a summary only for a finished or cancelled run, the peak
// closed last), and the holdings' release without a scope.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "experts/step/StepTokenText.hpp"
#include "platform/errors/CancellationError.hpp"
#include "runners/engine/DecodePassLedger.hpp"
#include "runners/engine/DecodeRunEngine.hpp"
#include "runners/engine/DecodeRunThread.hpp"
#include "runners/engine/RunTeardown.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {
namespace {

// A cancellation whose hooks do nothing: checkExecution never throws, so a run body that has to
// end as cancelled must throw CancellationError itself.
class QuietCancellation final : public RunCancellation {
public:
    void checkExecution() const override {}

private:
    void stopExecution(const std::string&) override {}
};

// Both arguments are running totals since the run began, not one pass's bytes. The closing false
// says the account did not overflow.
DeepSeekV4ReadAccountingSnapshot readSoFar(std::uint64_t dense, std::uint64_t expert) {
    return DeepSeekV4ReadAccountingSnapshot(dense, expert, 0, false);
}

// The arena part follows the plain step line after "; arena ". With a price it reads 1024 of 2048
// bytes as "1.0 KiB of 2.0 KiB priced"; without one the "of" part drops out and the plan count
// stays.
TEST(DecodeStepsLine, NamesTheArenaAgainstItsPriceWhereTheRunPricedItAndReadsBack) {
    const StepTokenCounts pass{.operations = 12, .replayedOperations = 40, .replays = 3, .expertKernelCalls = 6};
    struct Case {
        std::optional<std::uint64_t> priced;
        std::string arena;
    };
    for (const Case& c : {Case{2048, "1.0 KiB of 2.0 KiB priced, 7 plans"}, Case{std::nullopt, "1.0 KiB, 7 plans"}}) {
        const std::string line = decodeStepsLine({pass, pass}, 1024, c.priced, 7);
        EXPECT_EQ(line, oneTokenStepLine({pass, pass}) + "; arena " + c.arena);
        // The parser has to take the extended line too: two counts went in, so it finds two
        // passes, and it hands the arena text back whole, including the comma inside it.
        const auto figures = parseOneTokenStepLine(line);
        ASSERT_TRUE(figures) << line;
        EXPECT_EQ(figures->passes, 2u);
        EXPECT_EQ(figures->arena, c.arena);
    }
}

TEST(DecodePassLedger, TheThermalTrailRecordsEachChangeOnce) {
    DecodePassLedger ledger;
    // The fallback reading, which the ledger takes when a sample's own state is unknown.
    const auto current = [] { return ThermalStateName::serious; };
    // Five samples leave three entries. The second nominal adds nothing; the first unknown is
    // resolved through the fallback to serious and recorded at 0.4; the second unknown resolves to
    // serious again and is dropped as a repeat. An entry keeps the phase and time of the sample
    // that brought the change.
    ledger.recordThermal(ThermalStateName::nominal, "prefill", 0.1, current);
    ledger.recordThermal(ThermalStateName::nominal, "prefill", 0.2, current);
    ledger.recordThermal(ThermalStateName::fair, "decode token 1", 0.3, current);
    ledger.recordThermal(ThermalStateName::unknown, "decode token 2", 0.4, current);
    ledger.recordThermal(ThermalStateName::unknown, "decode token 3", 0.5, current);
    const std::vector<ThermalTransition> expected{{ThermalStateName::nominal, 0.1, "prefill"},
                                                  {ThermalStateName::fair, 0.3, "decode token 1"},
                                                  {ThermalStateName::serious, 0.4, "decode token 2"}};
    EXPECT_EQ(ledger.thermalTrail(), expected);
}

TEST(DecodePassLedger, TelemetryFiguresFollowThePassesAndTheBytesRead) {
    DecodePassLedger ledger;
    RunTelemetry none;
    // A nonzero elapsed time, so the missing byte rate below comes from the missing account and
    // not from a division by zero.
    none.elapsed = 1;
    ledger.fillTelemetry(none, std::nullopt);
    EXPECT_FALSE(none.prefillSeconds);
    EXPECT_EQ(none.decodeTokensCompleted, 0);
    EXPECT_EQ(none.byteAccountingReported, false);
    // Without a snapshot the total is zero while the dense and expert parts stay empty, which
    // keeps "not reported" apart from "read nothing".
    EXPECT_EQ(none.bytes, (ByteAccounting{0, std::nullopt, std::nullopt}));
    EXPECT_FALSE(none.bytesPerSecond);

    // Each pass is recorded before its token. The snapshots add up to 400, 600 and 800 bytes, and
    // the last argument marks the prefill.
    ledger.recordPass(0.5, readSoFar(100, 300), true);
    // The returned index starts at the prefill's token, so for a later token it equals the number
    // of decode tokens so far.
    EXPECT_EQ(ledger.recordToken(7, {1.0F, 2.0F}), 0);
    ledger.recordPass(0.25, readSoFar(150, 450), false);
    EXPECT_EQ(ledger.recordToken(9, {3.0F}), 1);
    ledger.recordPass(0.25, readSoFar(210, 590), false);
    EXPECT_EQ(ledger.recordToken(4, {5.0F}), 2);
    EXPECT_EQ(ledger.tokenIDs(), (std::vector<std::int64_t>{7, 9, 4}));
    // Token ids pile up, but only the newest pass's logits are kept.
    EXPECT_EQ(ledger.lastLogits(), std::vector<float>{5.0F});

    RunTelemetry t;
    t.elapsed = 2;
    ledger.fillTelemetry(t, readSoFar(210, 590));
    EXPECT_EQ(t.prefillSeconds, 0.5);
    EXPECT_EQ(t.decodeSeconds, 0.5);
    EXPECT_EQ(t.decodeTokensCompleted, 2);
    // Two decode tokens over 0.25 + 0.25 decode seconds; the prefill's token and its half second
    // stay out of the rate.
    EXPECT_EQ(t.tokensPerSecond, 4.0);
    EXPECT_EQ(t.byteAccountingReported, true);
    EXPECT_EQ(t.bytes, (ByteAccounting{800, 210, 590}));
    // The byte rate uses the whole elapsed time instead: 800 bytes over 2 seconds.
    EXPECT_EQ(t.bytesPerSecond, 400.0);
    EXPECT_EQ(t.prefillBytes, (ByteAccounting{400, 100, 300}));
    EXPECT_EQ(t.completedTokenBytes, (ByteAccounting{800, 210, 590}));
    // (800 - 400) bytes over two decode tokens.
    EXPECT_EQ(t.bytesPerToken, 200u);

    // A pass whose accounting overflowed leaves no completed bytes, and the bytes go unreported.
    ledger.recordPass(0.25, DeepSeekV4ReadAccountingSnapshot(1, 1, 0, true), false);
    (void)ledger.recordToken(1, {0.0F});
    RunTelemetry overflowed;
    overflowed.elapsed = 3;
    ledger.fillTelemetry(overflowed, DeepSeekV4ReadAccountingSnapshot(1, 1, 0, true));
    EXPECT_EQ(overflowed.byteAccountingReported, false);
    EXPECT_FALSE(overflowed.completedTokenBytes);
    EXPECT_FALSE(overflowed.bytesPerToken);
    // The prefill's bytes were taken from its own snapshot, so a later overflow does not erase
    // them.
    EXPECT_EQ(overflowed.prefillBytes, (ByteAccounting{400, 100, 300}));
}

// The hooks write their names into one string, which pins their order. A failed run skips the
// summary but still tears down and closes the peak.
TEST(DecodeRunThread, TearsDownBeforeTheTerminalEventWhateverTheRunDid) {
    struct Case {
        std::string name;
        // The body gets the run's cancellation so that a case can cancel from inside the run, as a
        // stop during a pass would.
        std::function<void(RunCancellation&)> run;
        std::string steps;
        std::string end;
    };
    const std::vector<Case> cases{
        {"a finished run", [](RunCancellation&) {}, "start run teardown summary(finished) peak", "finished"},
        {"a cancelled run",
         [](RunCancellation& c) {
             // The body both cancels and throws, because this cancellation's check would not throw
             // after the cancel.
             c.cancel();
             throw CancellationError();
         },
         "start run teardown summary(cancelled) peak", "cancelled"},
        {"a failed run", [](RunCancellation&) { throw std::runtime_error("disk gone"); }, "start run teardown peak",
         "error: disk gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuietCancellation cancellation;
        auto [events, continuation] = AsyncStream<RunEvent>::make();
        std::string steps;
        const auto note = [&](const std::string& step) { steps += steps.empty() ? step : " " + step; };
        // The hooks are passed by position: start, run, teardown, summary, peak. They capture
        // locals by reference, and the steps are compared right after the call, so every hook has
        // to be done when it returns.
        runDecodeThread(cancellation, 1'000, continuation,
                        {[&] { note("start"); },
                         [&] {
                             note("run");
                             c.run(cancellation);
                         },
                         [&] {
                             note("teardown");
                             return RunTeardownRecord{true, true, false, false, 0};
                         },
                         [&](bool cancelled, const RunTeardownRecord& record) {
                             // The summary hook is handed the record that the teardown hook
                             // returned, which is only possible if the teardown ran first.
                             EXPECT_TRUE(record.workloadReleased);
                             note(cancelled ? "summary(cancelled)" : "summary(finished)");
                             RunSummary summary;
                             summary.headline = "two tokens";
                             return summary;
                         },
                         [&] { note("peak"); }});
        EXPECT_EQ(steps, c.steps);
        std::string end;
        // A failure has no event of its own: it comes out of next() as an exception. The endings
        // are appended, so a second terminal event would lengthen the string and fail the
        // comparison.
        try {
            while (auto event = events.next()) {
                if (const auto* finished = std::get_if<RunEvent::Finished>(&event->value)) {
                    end += "finished";
                    EXPECT_EQ(finished->summary.headline, "two tokens");
                } else if (std::get_if<RunEvent::Cancelled>(&event->value)) {
                    end += "cancelled";
                }
            }
        } catch (const std::exception& error) {
            end += std::string("error: ") + error.what();
        }
        EXPECT_EQ(end, c.end);
    }
}

TEST(RunTeardown, ReleasingTheHoldingsWithoutAScopeMarksOnlyTheWorkload) {
    QuietCancellation cancellation;
    RunTeardownRecord record;
    record.workloadWasPrepared = true;
    releaseRunHoldings(record, RunRequest{}, cancellation);
    // The cache figure is copied from the record because it depends on the allocator's state in
    // this process; the other four members are fixed. With no scope held, both scope flags stay
    // false.
    EXPECT_EQ(record, (RunTeardownRecord{true, true, false, false, record.mlxCacheBytesAfterClear}));
    // The JSON library sorts an object's keys by name, so the dump's order differs from the order
    // of the record's members.
    EXPECT_EQ(nlohmann::json(record).dump(),
              R"({"mlxCacheBytesAfterClear":)" + std::to_string(record.mlxCacheBytesAfterClear) +
                  R"(,"scopeReleased":false,"scopeWasHeld":false,"workloadReleased":true,"workloadWasPrepared":true})");
}

TEST(RunTeardown, AFamilyThatKeepsItsCacheFindsItThereAfterTheRelease) {
    QuietCancellation cancellation;
    // The call returns the previous limit, which is kept to be put back at the end. 64 MiB leaves
    // room for the 1 MiB buffer to stay cached when it is freed.
    const std::size_t limit = tensor::set_cache_limit(std::size_t{64} << 20);
    // A freed buffer goes to the allocator's cache.
    tensor::allocator::free(tensor::allocator::malloc(std::size_t{1} << 20));
    const auto cached = static_cast<std::uint64_t>(tensor::get_cache_memory());
    // A lower bound only, since the cache may already hold other buffers.
    ASSERT_GE(cached, std::uint64_t{1} << 20);
    RunTeardownRecord kept;
    // The false keeps the cache, so the record reports the same bytes as before. The second
    // release leaves the argument out, and the default clears the cache to zero.
    releaseRunHoldings(kept, RunRequest{}, cancellation, false);
    EXPECT_EQ(kept.mlxCacheBytesAfterClear, cached);
    RunTeardownRecord relieved;
    releaseRunHoldings(relieved, RunRequest{}, cancellation);
    EXPECT_EQ(relieved.mlxCacheBytesAfterClear, 0u);
    tensor::set_cache_limit(limit);
}

}  // namespace
}  // namespace corvane
