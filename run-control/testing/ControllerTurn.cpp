/*
 * Drives one request through a fresh RunController and pumps its executor by hand until the
 * snapshot's state stops being live.
 */
#include "run-control/testing/ControllerTurn.hpp"

#include <chrono>
#include <utility>

#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane::runtimetesting {

std::optional<RunSnapshot> runControllerTurn(RunnerFacade& runner, RunRequest request,
                                             std::shared_ptr<const PromptTokenizing> tokenizer) {
    // Declared ahead of the executor and the controller, so these locals are destroyed before the
    // folder is.
    const TemporaryFolder work{"corvane-controller-turn-"};
    ManualMainExecutor main;
    const auto controller = RunController::create(main);
    RunController::Start start;
    start.request = std::move(request);
    start.request.workingDirectory = work.path();
    start.decodeTokens = [tokenizer = std::move(tokenizer)](const std::vector<std::int64_t>& ids) {
        return tokenizer->decode(ids);
    };
    controller->start(runner, std::move(start));
    // A false result means the state was still live at the time limit, so no half-finished
    // snapshot is returned.
    if (!main.pumpUntil([&] { return !controller->snapshot().state.isLive(); }, std::chrono::minutes(5))) {
        return std::nullopt;
    }
    return controller->snapshot();
}

}  // namespace corvane::runtimetesting
