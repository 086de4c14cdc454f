#include "tensor/core/Eval.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tensor/core/Activity.hpp"
#include "tensor/core/KernelContext.hpp"
#include "tensor/core/Primitive.hpp"
#include "tensor/core/Scheduler.hpp"
#include "tensor/parallel/ParallelBurst.hpp"

namespace tensor {
namespace {

thread_local int tracingDepth = 0;

// Guards graph walks and the unscheduled -> scheduled transition, so that two
// threads never schedule the same node and never walk inputs being detached.
std::mutex& evaluationLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
uint64_t visitEpoch = 0;  // guarded by evaluationLock()

// Waiters announce themselves before blocking and publishers wake only announced
// waiters; both sides use sequentially consistent operations, so either the waiter
// sees the new status or the publisher sees the waiter.
ArrayStatus waitUntilDone(ArrayDesc& d) {
    ArrayStatus s = d.status.load(std::memory_order_acquire);
    if (s != ArrayStatus::scheduled) return s;
    d.hasWaiter.store(true, std::memory_order_seq_cst);
    s = d.status.load(std::memory_order_seq_cst);
    while (s == ArrayStatus::scheduled) {
        d.status.wait(ArrayStatus::scheduled, std::memory_order_acquire);
        s = d.status.load(std::memory_order_acquire);
    }
    return s;
}

void publish(ArrayDesc& d, ArrayStatus s) {
    d.status.store(s, std::memory_order_seq_cst);
    if (d.hasWaiter.load(std::memory_order_seq_cst)) d.status.notify_all();
}

// Whether dropping `a` would likely release wrapped caller memory: `a` holds the only
// reference to its node and to that node's storage.
bool lastHolderOfWrapped(const array& a) {
    const std::shared_ptr<ArrayDesc>& desc = a.desc_ptr();
    if (!desc || desc.use_count() != 1) return false;
    const std::shared_ptr<Data>& data = desc->data;
    return data && data->wrapped() && data.use_count() == 1;
}

// Runs one node (all sibling outputs) on its stream's worker, or on the caller that
// claimed the stream, then detaches it. On a caller, inputs whose drop would release
// wrapped caller memory go to `handOff` instead, to be dropped on the stream's worker:
// release callbacks keep running off the evaluating thread, as with the worker.
void runNode(const array& node, std::vector<array>* handOff = nullptr) {
    ArrayDesc& first = *node.desc().firstSibling;
    std::exception_ptr error;
    for (const array& input : first.inputs) {
        if (waitUntilDone(input.desc()) == ArrayStatus::failed && !error) {
            error = input.desc().error;
        }
    }
    // One reusable vector per worker: single-output nodes cost no allocation here.
    thread_local std::vector<array> outputs;
    outputs.clear();
    if (first.siblingCount == 1) {
        outputs.push_back(node);
    } else {
        outputs = node.outputs();
    }
    if (!error) {
        detail::KernelScope kernel;
        detail::count_operation();
        try {
            first.primitive->eval_cpu(first.inputs, outputs);
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Detach: drop primitive and inputs first, so that whatever only this node kept
    // alive (intermediates, wrapped caller memory) is released before a waiter wakes.
    {
        std::vector<array> detached = std::move(first.inputs);
        if (handOff != nullptr) {
            for (array& input : detached) {
                if (lastHolderOfWrapped(input)) handOff->push_back(std::move(input));
            }
        }
        for (array& out : outputs) {
            ArrayDesc& d = out.desc();
            d.primitive.reset();
            d.inputs.clear();
            d.inputs.shrink_to_fit();
        }
    }
    for (array& out : outputs) {
        ArrayDesc& d = out.desc();
        if (error) {
            d.data.reset();
            d.dataPtr = nullptr;
            d.error = error;
            publish(d, ArrayStatus::failed);
        } else {
            publish(d, ArrayStatus::available);
        }
    }
    outputs.clear();
}

// Runs `run` (nodes of one stream, dependencies first) on the calling thread as the
// stream's next task; the caller has claimed the stream.
void runInline(const Stream stream, std::vector<array> run) {
    detail::Scheduler& scheduler = detail::Scheduler::instance();
    std::vector<array> handOff;
    struct Unclaim {
        detail::Scheduler& scheduler;
        Stream stream;
        ~Unclaim() { scheduler.unclaim(stream); }
    };
    {
        const Unclaim claimed{scheduler, stream};
        for (array& node : run) {
            runNode(node, &handOff);
            node = array(std::shared_ptr<ArrayDesc>{});  // let finished intermediates go
        }
    }
    // The worker drops them, and the caller waits for that as it would have waited for the
    // worker: wrapped memory is given back before eval returns, as callers rely on.
    if (!handOff.empty()) {
        auto released = std::make_shared<std::promise<void>>();
        std::future<void> done = released->get_future();
        scheduler.submit(stream, [handOff = std::move(handOff), released]() mutable {
            handOff.clear();
            released->set_value();
        });
        done.wait();  // also ready if the task is destroyed unrun (its promise is broken)
    }
}

// Schedules what `outputs` need. With `mayRunHere` (a caller that waits for the result
// anyway) work for a single idle stream runs on the calling thread, sparing the hand-off
// to the stream's worker and back.
void schedule(const std::vector<array>& outputs, bool mayRunHere) {
    if (tracingDepth > 0) {
        throw std::invalid_argument(
            "[eval] Attempting to eval an array during function transformations like compile or vmap is not "
            "allowed.");
    }
    detail::Scheduler& scheduler = detail::Scheduler::instance();
    std::unique_lock lock(evaluationLock());
    const uint64_t epoch = ++visitEpoch;
    struct Frame {
        array node;  // first sibling; the aliasing handle shares the group's count
        size_t next;
    };
    std::vector<Frame> stack;
    std::vector<array> order;  // dependencies first
    Stream checkedStream(-1, Device{Device::cpu});
    auto enter = [&](const array& a) {
        ArrayDesc* d = a.desc().firstSibling;
        if (d->visit == epoch || d->status.load(std::memory_order_acquire) != ArrayStatus::unscheduled) {
            return;
        }
        if (!d->primitive) {
            throw std::invalid_argument("[eval] Attempting to eval an array without a primitive.");
        }
        const Stream stream = d->primitive->stream();
        if (!(stream == checkedStream)) {
            if (!scheduler.hasStream(stream)) throw std::invalid_argument("[eval] The array's stream does not exist.");
            checkedStream = stream;
        }
        d->visit = epoch;
        stack.push_back({array(std::shared_ptr<ArrayDesc>(a.desc_ptr(), d)), 0});
    };
    for (const array& out : outputs) {
        enter(out);
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::vector<array>& inputs = top.node.desc().inputs;
            if (top.next < inputs.size()) {
                const array& input = inputs[top.next++];
                enter(input);
                continue;
            }
            order.push_back(std::move(top.node));
            stack.pop_back();
        }
    }
    for (const array& node : order) {
        ArrayDesc* first = &node.desc();
        for (uint32_t i = 0; i < first->siblingCount; ++i) {
            first[i].status.store(ArrayStatus::scheduled, std::memory_order_release);
        }
    }
    if (mayRunHere && !order.empty()) {
        const Stream stream = order.front().desc().primitive->stream();
        const bool oneStream = std::all_of(
            order.begin(), order.end(), [&](const array& node) { return node.desc().primitive->stream() == stream; });
        if (oneStream && scheduler.claim(stream)) {
            lock.unlock();
            runInline(stream, std::move(order));
            return;
        }
    }
    // Consecutive nodes of one stream form one task.
    size_t begin = 0;
    while (begin < order.size()) {
        const Stream stream = order[begin].desc().primitive->stream();
        size_t end = begin + 1;
        while (end < order.size() && order[end].desc().primitive->stream() == stream) ++end;
        std::vector<array> run(std::make_move_iterator(order.begin() + static_cast<std::ptrdiff_t>(begin)),
                               std::make_move_iterator(order.begin() + static_cast<std::ptrdiff_t>(end)));
        scheduler.submit(stream, [run = std::move(run)]() mutable {
            for (array& node : run) {
                runNode(node);
                node = array(std::shared_ptr<ArrayDesc>{});  // let finished intermediates go
            }
        });
        begin = end;
    }
}

}  // namespace

void eval(std::vector<array> outputs) {
    const bool waits = std::any_of(outputs.begin(), outputs.end(), [](const array& a) { return !a.is_available(); });
    if (!waits && tracingDepth == 0) return;
    detail::count_evaluation();
    const detail::ParallelBurst burst;
    schedule(outputs, true);
    for (const array& out : outputs) detail::wait_for(out);
}

void async_eval(std::vector<array> outputs) { schedule(outputs, false); }

namespace detail {

void wait_for(const array& a) {
    ArrayDesc& d = a.desc();
    const ArrayStatus s = waitUntilDone(d);
    if (s == ArrayStatus::failed) std::rethrow_exception(d.error);
    if (s == ArrayStatus::unscheduled) {
        throw std::logic_error("[eval] Waiting for an array that was never scheduled.");
    }
}

TracingScope::TracingScope() { ++tracingDepth; }
TracingScope::~TracingScope() { --tracingDepth; }
bool in_tracing() { return tracingDepth > 0; }

}  // namespace detail
}  // namespace tensor
