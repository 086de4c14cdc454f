// How a started run's streams reach the snapshot: the three consumers, each event and sample, the
// run's end (finished, cancelled, a failed stream, or a stream that stops without an end) and the
// reproducibility footer.
#include <chrono>
#include <limits>
#include <utility>

#include "display-text/CVFormat.hpp"
#include "platform/types/Overloaded.hpp"
#include "run-control/controller/RunController.hpp"
#include "run-control/snapshot/RunFaultTexts.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

// The posted work holds the controller weakly, so a queued element does not keep it alive and does
// nothing once it is gone. The instrument stream is requested while the session still has its
// other streams, which are moved out below.
void RunController::startConsumers(RunnerFacade& runner, RunSession& session) {
    const std::weak_ptr<RunController> weak = weak_from_this();
    const std::uint64_t generation = generation_;
    if (auto* instrumented = dynamic_cast<InstrumentedRunner*>(&runner)) {
        setTask(instrumentTask_,
                RunConsumerTask::start<InstrumentSample>(
                    "corvane.run.instruments", instrumented->instrumentSamples(session), main_,
                    [weak](InstrumentSample sample) {
                        if (const auto controller = weak.lock()) controller->apply(sample);
                    },
                    [](std::exception_ptr) {}),
                Property::instrumentTask);
    }
    if (session.payloadFlow) {
        // Copied into the callback, so that apply can still match a late sample after the session
        // has been let go.
        const RunHandleID handle = session.handle;
        setTask(payloadFlowTask_,
                RunConsumerTask::start<RunPayloadFlowSample>(
                    "corvane.run.flow", std::move(*session.payloadFlow), main_,
                    [weak, handle](RunPayloadFlowSample sample) {
                        if (const auto controller = weak.lock()) controller->apply(sample, handle);
                    },
                    [](std::exception_ptr) {}),
                Property::payloadFlowTask);
    }
    // The event stream alone decides how the run ends: the ends of the other two, errors included,
    // are ignored by their empty callbacks.
    setTask(eventTask_,
            RunConsumerTask::start<RunEvent>(
                "corvane.run.events", std::move(session.events), main_,
                [weak](RunEvent event) {
                    if (const auto controller = weak.lock()) controller->handle(event);
                },
                [weak, generation](std::exception_ptr error) {
                    if (const auto controller = weak.lock()) controller->eventStreamEnded(generation, error);
                }),
            Property::eventTask);
}

bool RunController::eventStreamIsCurrent(std::uint64_t generation) const {
    // Both tests are needed. When run 4 finishes, generation_ is still 4 but eventTask_ is null,
    // so its stream's end is ignored; after the next start eventTask_ is set again, but
    // generation_ is 5 and rules the old end out.
    return generation == generation_ && eventTask_ != nullptr;
}

void RunController::eventStreamEnded(std::uint64_t generation, std::exception_ptr error) {
    // Only the end of a run that has not ended yet counts: a stream that fails or stops after its
    // finished or cancelled event changes nothing.
    if (!eventStreamIsCurrent(generation)) return;
    // Here halt sets the halted state before finishRun closes the trace; the silent end below
    // closes it while the state is still live.
    if (error) {
        haltAfter(error);
        return;
    }
    // A stream that stops without finished or cancelled would leave the run running for good: its
    // trace ends incomplete, and the run halts.
    closeTrace(false);
    halt(RunFault::Kind{RunFault::Kind::RunnerRefused{RunError(RunError::Underlying{streamEndedEarlyText})}},
         streamEndedEarlyText);
}

void RunController::handle(const RunEvent& event) {
    // The snapshot is updated before the trace is written, so lines that read snapshot_ see the
    // event's effect. The callback passed to changeSnapshot returns whether observers must be
    // told.
    std::visit(Overloaded{
                   [&](const RunEvent::Accepted& accepted) {
                       changeSnapshot([&](RunSnapshot& snapshot) {
                           // Also keeps the run's handle for flow samples that arrive after
                           // session_ is cleared.
                           snapshot.acceptance = accepted.acceptance;
                           return true;
                       });
                       if (trace_) {
                           trace_->writeLine(RunTraceRecorder::Accepted{accepted.acceptance.declaredBudgetBytes,
                                                                        snapshot_.elapsed,
                                                                        accepted.acceptance.effectiveKnobs});
                       }
                       changeSnapshot([&](RunSnapshot& snapshot) {
                           snapshot.log.push_back("accepted, budget " +
                                                  CVFormat::bytes(accepted.acceptance.declaredBudgetBytes));
                           return true;
                       });
                   },
                   [&](const RunEvent::Phase& phase) {
                       changeSnapshot([&](RunSnapshot& snapshot) {
                           // Both values are copied first and compared after, so a phase event
                           // that changes neither stays silent.
                           const auto before = snapshot.phase;
                           const auto ladderBefore = snapshot.ladder;
                           snapshot.apply(phase.phase);
                           return !(before == snapshot.phase) || !(ladderBefore == snapshot.ladder);
                       });
                       // Must precede notePhase, which is handed the traceBlock_ member.
                       setTraceBlock(corvane::traceBlock(phase.phase.detail));
                       if (trace_) trace_->notePhase(phase.phase.generationStage, phase.phase.name, traceBlock_);
                   },
                   [&](const RunEvent::Token& token) {
                       changeSnapshot([&](RunSnapshot& snapshot) {
                           snapshot.tokens.push_back(token.token);
                           return true;
                       });
                       if (trace_)
                           trace_->writeLine(RunTraceRecorder::Token::from(token.token, trace_->recordsTokenIDs()));
                       // The whole reply is decoded again for each token: after the third token
                       // decodeTokens_ gets three ids, and its result replaces the text instead of
                       // being appended. The work therefore grows with the reply's length.
                       if (decodeTokens_) {
                           std::vector<std::int64_t> ids;
                           ids.reserve(snapshot_.tokens.size());
                           for (const auto& received : snapshot_.tokens) ids.push_back(received.tokenID);
                           std::string text = decodeTokens_(ids);
                           changeSnapshot([&](RunSnapshot& snapshot) {
                               if (snapshot.generatedText == text) return false;
                               snapshot.generatedText = std::move(text);
                               return true;
                           });
                       }
                   },
                   [&](const RunEvent::Telemetry& telemetry) {
                       changeSnapshot([&](RunSnapshot& snapshot) {
                           // Copies of the values compared below, so that an identical sample
                           // stays silent.
                           const auto telemetryBefore = snapshot.telemetry;
                           const auto stallsBefore = snapshot.stalls;
                           const auto cacheBefore = snapshot.cache;
                           const auto readAheadBefore = snapshot.readAhead;
                           const double elapsedBefore = snapshot.elapsed;
                           const bool breachedBefore = snapshot.budgetBreached;
                           snapshot.apply(telemetry.telemetry);
                           snapshot.elapsed = telemetry.telemetry.elapsed;
                           // The breach latches here: with a budget of 1000 bytes a peak of 1000
                           // passes, 1001 sets the flag, and a later smaller peak does not clear
                           // it in this step.
                           if (telemetry.telemetry.peakFootprintBytes > telemetry.telemetry.declaredBudgetBytes) {
                               snapshot.budgetBreached = true;
                           }
                           return !(telemetryBefore == snapshot.telemetry) || !(stallsBefore == snapshot.stalls) ||
                                  !(cacheBefore == snapshot.cache) || !(readAheadBefore == snapshot.readAhead) ||
                                  !(elapsedBefore == snapshot.elapsed) || breachedBefore != snapshot.budgetBreached;
                       });
                       traceTelemetrySample(telemetry.telemetry);
                   },
                   [&](const RunEvent::PhaseSummary& summary) {
                       changeSnapshot([&](RunSnapshot& snapshot) {
                           snapshot.phaseSummaries.push_back(summary.summary);
                           return true;
                       });
                       if (trace_) trace_->writeLine(RunTraceRecorder::Pass::from(summary.summary));
                   },
                   [&](const RunEvent::Log& log) {
                       changeSnapshot([&](RunSnapshot& snapshot) {
                           snapshot.log.push_back(log.line);
                           return true;
                       });
                   },
                   [&](const RunEvent::Finished& finished) { finishWith(finished.summary, true); },
                   [&](const RunEvent::Cancelled& cancelled) { finishWith(cancelled.summary, false); },
               },
               event.value);
}

namespace {

// The bytes read so far of a telemetry value: absent when its byte accounting is reported off,
// or when the count does not fit the fault's signed field.
std::optional<std::int64_t> bytesReadSoFar(const std::optional<RunTelemetry>& telemetry) {
    if (!telemetry || !telemetry->isByteAccountingReported()) return std::nullopt;
    const std::uint64_t total = telemetry->bytes.totalBytesRead;
    // Compared as unsigned before the cast: 2^63 - 1 still fits, while 2^63 yields no value
    // instead of a negative count.
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(total);
}

}  // namespace

// Order matters here. Summary, text, fault and footer go into the snapshot before the state, so an
// observer that sees finished or cancelled finds the results complete. finishRun follows, because
// it drops decodeTokens_, which the text may still need. The turn-ended callback comes last, once
// the run has been let go. Without an event task, the check below still passes as long as the
// state is live.
void RunController::finishWith(const RunSummary& summary, bool finished) {
    // The run's end counts once: a second finished or cancelled event is dropped.
    if (!eventTask_ && !snapshot_.state.isLive()) return;
    changeSnapshot([&](RunSnapshot& snapshot) {
        snapshot.summary = summary;
        snapshot.apply(summary.finalTelemetry);
        if (finished) snapshot.thermalTrail = summary.thermalTrail;
        snapshot.elapsed = summary.wallSeconds;
        // The summary's own text wins, then a decode of its token ids; with neither, text set
        // earlier is cleared.
        if (summary.text) {
            snapshot.generatedText = summary.text;
        } else if (decodeTokens_) {
            snapshot.generatedText = decodeTokens_(summary.tokenIDs);
        } else {
            snapshot.generatedText = std::nullopt;
        }
        // Exceeding the budget does not halt a run that completed: the fault is recorded, but the
        // state still becomes finished. The token count comes from the summary, not from the token
        // events received.
        if (finished && !summary.budgetRespected) {
            snapshot.budgetBreached = true;
            snapshot.fault = RunFault{RunFault::Kind{RunFault::Kind::BudgetExceeded{
                                          summary.peakFootprintBytes, summary.finalTelemetry.declaredBudgetBytes}},
                                      std::chrono::system_clock::now(), bytesReadSoFar(summary.finalTelemetry),
                                      static_cast<std::int64_t>(summary.tokenIDs.size())};
        }
        return true;
    });
    updateReproducibility(summary, finished);
    changeSnapshot([&](RunSnapshot& snapshot) {
        snapshot.state = finished ? RunSnapshot::State::finished() : RunSnapshot::State::cancelled();
        return true;
    });
    finishRun();
    // The callback gets a copy, so it can start or reset a run, which replaces snapshot_, without
    // changing its own argument.
    if (onTurnEnded_) onTurnEnded_(RunSnapshot(snapshot_));
}

void RunController::updateReproducibility(const RunSummary& summary, bool remember) {
    const auto& digest = summary.logitsDigest;
    // The digest's token index must fall inside the summary's ids: with five ids, index 4 is
    // usable and index 5 is not. An unusable digest removes an existing footer and leaves
    // previousDigest_ as it was.
    if (!digest || !digest->isWellFormed() ||
        digest->tokenIndex >= static_cast<std::int64_t>(summary.tokenIDs.size())) {
        changeSnapshot([](RunSnapshot& snapshot) {
            if (!snapshot.reproducibility) return false;
            snapshot.reproducibility.reset();
            return true;
        });
        return;
    }
    std::optional<double> gap;
    // Matched by the token's own index, not its place in the list; if no token event carried that
    // index, the gap stays empty.
    for (const auto& token : snapshot_.tokens) {
        if (token.index == digest->tokenIndex) {
            gap = token.top1Top2Gap;
            break;
        }
    }
    std::optional<bool> matches;
    // Empty means there was nothing to compare with, which differs from false, a digest that did
    // not match.
    if (previousDigest_) matches = *previousDigest_ == digest->hex;
    ReproducibilityFooter footer{"greedy", summary.tokenIDs[static_cast<std::size_t>(digest->tokenIndex)], gap,
                                 digest->hex, matches};
    changeSnapshot([&](RunSnapshot& snapshot) {
        snapshot.reproducibility = std::move(footer);
        return true;
    });
    // Comes after the comparison, otherwise the digest would be compared with itself. A cancelled
    // run is compared but does not become the new reference.
    if (remember) setPreviousDigest(digest->hex);
}

void RunController::haltAfter(std::exception_ptr error) {
    // Rethrown to recover the error's type; each branch ends in one halt, with a fault kind for
    // the snapshot and a text for the log.
    try {
        std::rethrow_exception(error);
    } catch (const StorageCoreError& storageError) {
        const std::string message = storageError.what();
        std::visit(
            Overloaded{
                [&](const StorageCoreError::InvalidArgument& c) {
                    halt(RunFault::Kind{RunFault::Kind::StorageInvalidArgument{c.message}}, message);
                },
                [&](const StorageCoreError::Posix& c) {
                    // The fault names the last finished layer: the search runs from the back to
                    // the first cell marked done. In a ladder of five with cells 0 to 2 done it
                    // stops at cell 2, where rend() - cell is 3, so layer is 2. With no done cell
                    // it stays 0.
                    std::int64_t layer = 0;
                    for (auto cell = snapshot_.ladder.rbegin(); cell != snapshot_.ladder.rend(); ++cell) {
                        if (cell->status == LayerCell::Status::done) {
                            layer = static_cast<std::int64_t>(snapshot_.ladder.rend() - cell) - 1;
                            break;
                        }
                    }
                    halt(RunFault::Kind{RunFault::Kind::StoragePOSIX{c.operation, c.path, c.errorNumber, layer}},
                         message);
                },
                [&](const StorageCoreError::ShortTransfer& c) {
                    halt(RunFault::Kind{RunFault::Kind::ShortRead{c.operation, c.path, c.offset, c.expected, c.actual}},
                         message);
                },
                [&](const StorageCoreError::EnvironmentUnavailable& c) {
                    halt(RunFault::Kind{RunFault::Kind::StorageEnvironmentUnavailable{c.message}}, message);
                },
            },
            storageError.errorCase());
    } catch (const RunError& runError) {
        halt(RunFault::Kind{RunFault::Kind::RunnerRefused{runError}}, runError.description());
    } catch (const std::exception& other) {
        const RunError wrapped(RunError::Underlying{other.what()});
        halt(RunFault::Kind{RunFault::Kind::RunnerRefused{wrapped}}, wrapped.description());
    } catch (...) {
        const RunError wrapped(RunError::Underlying{"unknown error"});
        halt(RunFault::Kind{RunFault::Kind::RunnerRefused{wrapped}}, wrapped.description());
    }
}

void RunController::halt(RunFault::Kind kind, std::string message) {
    // The token count is the number of token events received, and the bytes read come from the
    // last telemetry, absent if there was none. The same fault goes into the snapshot's fault
    // field and its halted state.
    RunFault fault{std::move(kind), std::chrono::system_clock::now(), bytesReadSoFar(snapshot_.telemetry),
                   static_cast<std::int64_t>(snapshot_.tokens.size())};
    changeSnapshot([&](RunSnapshot& snapshot) {
        snapshot.fault = fault;
        snapshot.log.push_back(std::move(message));
        snapshot.state = RunSnapshot::State::halted(fault);
        return true;
    });
    finishRun();
    if (onTurnEnded_) onTurnEnded_(RunSnapshot(snapshot_));
}

void RunController::apply(const RunPayloadFlowSample& sample, const RunHandleID& handle) {
    // While the session is held its handle decides. After finishRun has cleared it, the accepted
    // handle lets flow samples of the ended run through until the next tear-down cancels their
    // consumer; with neither, the sample is dropped.
    const bool belongs =
        session_ ? session_->handle == handle : snapshot_.acceptance && snapshot_.acceptance->handle == handle;
    if (!belongs) return;
    changeSnapshot([&](RunSnapshot& snapshot) { return snapshot.apply(sample); });
}

void RunController::apply(const InstrumentSample& sample) {
    // A part missing from the sample leaves the snapshot's value as it is rather than clearing it.
    // One notification covers all the parts that changed.
    changeSnapshot([&](RunSnapshot& snapshot) {
        bool changed = false;
        if (sample.ladder && !(*sample.ladder == snapshot.ladder)) {
            snapshot.ladder = *sample.ladder;
            changed = true;
        }
        if (sample.stalls && !(sample.stalls == snapshot.stalls)) {
            snapshot.stalls = sample.stalls;
            changed = true;
        }
        if (sample.cache && !(sample.cache == snapshot.cache)) {
            snapshot.cache = sample.cache;
            changed = true;
        }
        if (sample.readAhead && !(sample.readAhead == snapshot.readAhead)) {
            snapshot.readAhead = sample.readAhead;
            changed = true;
        }
        // Appended without comparison, so a sample with a flow part notifies even when its numbers
        // repeat.
        if (sample.flow) {
            snapshot.appendFlow(*sample.flow);
            changed = true;
        }
        return changed;
    });
}

}  // namespace corvane
