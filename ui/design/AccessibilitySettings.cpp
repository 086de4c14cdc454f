/*
 * Keeps one process-wide settings object behind a mutex and hands it out as a shared pointer, so a
 * reader's object stays alive even if another thread replaces it meanwhile. The scoped holder
 * swaps its own object in and puts the earlier one back when destroyed, so nested holders must end
 * in reverse order.
 */
#include "ui/design/AccessibilitySettings.hpp"

#include <mutex>

namespace corvane {

namespace {

struct AccessibilityRegistry {
    std::mutex mutex;
    std::shared_ptr<const AccessibilitySettings> settings = std::make_shared<FixedAccessibilitySettings>(false, false);
};

AccessibilityRegistry& accessibilityRegistry() {
    static AccessibilityRegistry registry;
    return registry;
}

}  // namespace

std::shared_ptr<const AccessibilitySettings> AccessibilitySettings::shared() {
    auto& registry = accessibilityRegistry();
    const std::lock_guard lock(registry.mutex);
    return registry.settings;
}

void AccessibilitySettings::setShared(std::shared_ptr<const AccessibilitySettings> settings) {
    // Null falls back to neither setting, so shared() never returns null and callers can
    // dereference its result directly.
    if (!settings) settings = std::make_shared<FixedAccessibilitySettings>(false, false);
    auto& registry = accessibilityRegistry();
    const std::lock_guard lock(registry.mutex);
    registry.settings = std::move(settings);
}

ScopedAccessibilitySettings::ScopedAccessibilitySettings(std::shared_ptr<const AccessibilitySettings> settings)
    : previous_(AccessibilitySettings::shared()) {
    AccessibilitySettings::setShared(std::move(settings));
}

ScopedAccessibilitySettings::~ScopedAccessibilitySettings() { AccessibilitySettings::setShared(previous_); }

}  // namespace corvane
