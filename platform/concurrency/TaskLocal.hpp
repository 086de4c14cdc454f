// Task-local values: a value bound for the extent of a call (`withValue`) that follows the
// work it starts. Executors capture the caller's bindings when work is submitted and
// restore them on the worker while that work runs, so a scope's observer or scratch state
// reaches the work the scope hands to queues.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace corvane {

// An immutable snapshot of the bindings visible on a thread. Cheap to copy.
class TaskLocalContext {
public:
    TaskLocalContext() = default;

    // The calling thread's current bindings.
    static TaskLocalContext capture();

    // Runs `work` with this context's bindings, restoring the previous ones afterwards.
    template <class Work>
    decltype(auto) run(Work&& work) const {
        Scope scope(*this);
        return std::forward<Work>(work)();
    }

    // Wraps `work` so that it runs under the bindings captured now.
    static std::function<void()> bind(std::function<void()> work);

private:
    template <class T>
    friend class TaskLocal;
    struct Node {
        const void* key;
        std::any value;
        std::shared_ptr<const Node> parent;
    };

    // Installs a context for the life of the scope.
    class Scope {
    public:
        explicit Scope(const TaskLocalContext& context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<const Node> previous_;
    };

    explicit TaskLocalContext(std::shared_ptr<const Node> head) : head_(std::move(head)) {}
    const std::any* find(const void* key) const;
    TaskLocalContext with(const void* key, std::any value) const;

    std::shared_ptr<const Node> head_;
};

// One task-local slot holding values of type T (copyable). Declare it once, typically as a
// static member or a namespace-scope constant; the object's address is its identity.
template <class T>
class TaskLocal {
public:
    TaskLocal() = default;
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    // The innermost bound value on this thread, if any.
    std::optional<T> get() const {
        const std::any* found = TaskLocalContext::capture().find(this);
        if (!found) return std::nullopt;
        return std::any_cast<T>(*found);
    }

    // Runs `work` with `value` bound, visible to it and to work it submits to executors.
    template <class Work>
    decltype(auto) withValue(T value, Work&& work) const {
        return TaskLocalContext::capture().with(this, std::any(std::move(value))).run(std::forward<Work>(work));
    }
};

}  // namespace corvane
