#include "tensor/core/Eval.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "tensor/core/KernelContext.hpp"
#include "tensor/core/Primitive.hpp"
#include "tensor/core/Scheduler.hpp"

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

// Runs one node (all sibling outputs) on its stream's worker, then detaches it.
void runNode(const array& node) {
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

void schedule(const std::vector<array>& outputs) {
    if (tracingDepth > 0) {
        throw std::invalid_argument(
            "[eval] Attempting to eval an array during function transformations like compile or vmap is not "
            "allowed.");
    }
    detail::Scheduler& scheduler = detail::Scheduler::instance();
    std::lock_guard lock(evaluationLock());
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
    schedule(outputs);
    for (const array& out : outputs) detail::wait_for(out);
}

void async_eval(std::vector<array> outputs) { schedule(outputs); }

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
