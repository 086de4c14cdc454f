#include "platform/concurrency/TaskLocal.hpp"

namespace corvane {

namespace {
thread_local std::shared_ptr<const void> currentBindings;
}

// The thread's current bindings are stored type-erased above so that the Node type can
// stay private to TaskLocalContext.
TaskLocalContext TaskLocalContext::capture() {
    return TaskLocalContext(std::static_pointer_cast<const Node>(currentBindings));
}

TaskLocalContext::Scope::Scope(const TaskLocalContext& context)
    : previous_(std::static_pointer_cast<const Node>(currentBindings)) {
    currentBindings = context.head_;
}

TaskLocalContext::Scope::~Scope() { currentBindings = std::move(previous_); }

std::function<void()> TaskLocalContext::bind(std::function<void()> work) {
    // Wrapped even when nothing is bound, so the work never sees the worker's own bindings.
    TaskLocalContext context = capture();
    return [context = std::move(context), work = std::move(work)] { context.run(work); };
}

const std::any* TaskLocalContext::find(const void* key) const {
    for (const Node* node = head_.get(); node != nullptr; node = node->parent.get()) {
        if (node->key == key) return &node->value;
    }
    return nullptr;
}

TaskLocalContext TaskLocalContext::with(const void* key, std::any value) const {
    return TaskLocalContext(std::make_shared<const Node>(Node{key, std::move(value), head_}));
}

}  // namespace corvane
