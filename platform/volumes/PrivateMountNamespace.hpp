// Running work in a forked child inside a mount namespace of its own, with every mount private to
// it (as after `mount --make-rprivate /`), so that bind mounts made there are invisible to the rest
// of the system and vanish with the child. Tests use it to place a bind mount inside a folder.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvane {

// Runs `work` in the child and answers its result (0 for success, anything else names a failed
// step); absent when the system does not permit a private mount namespace (not root, no
// CLONE_NEWNS). A child that has not finished after `timeoutSeconds` is killed and answers -1.
std::optional<int> runInPrivateMountNamespace(const std::function<int()>& work, unsigned timeoutSeconds = 30);

// Bind-mounts the folder `source` onto the folder `target`; true on success. Only for use inside
// runInPrivateMountNamespace's work.
bool bindMount(const std::string& source, const std::string& target);

}  // namespace corvane
