// What the platform asks of the views for accessibility: increased contrast and reduced motion.
// The shared instance is the application's one documented registry of these settings.
#pragma once

#include <memory>

namespace corvane {

class AccessibilitySettings {
public:
    virtual ~AccessibilitySettings() = default;
    virtual bool increasedContrast() const = 0;
    virtual bool reduceMotion() const = 0;

    // The settings the views read (a fixed default of neither until the application sets them).
    static std::shared_ptr<const AccessibilitySettings> shared();
    static void setShared(std::shared_ptr<const AccessibilitySettings> settings);
};

// Settings given once: the preview, tests and platforms that report nothing.
class FixedAccessibilitySettings final : public AccessibilitySettings {
public:
    FixedAccessibilitySettings(bool increasedContrast, bool reduceMotion)
        : increasedContrast_(increasedContrast), reduceMotion_(reduceMotion) {}
    bool increasedContrast() const override { return increasedContrast_; }
    bool reduceMotion() const override { return reduceMotion_; }

private:
    bool increasedContrast_;
    bool reduceMotion_;
};

// Holds the shared settings for its lifetime and puts the previous ones back (tests, screenshots).
class ScopedAccessibilitySettings {
public:
    explicit ScopedAccessibilitySettings(std::shared_ptr<const AccessibilitySettings> settings);
    ~ScopedAccessibilitySettings();
    ScopedAccessibilitySettings(const ScopedAccessibilitySettings&) = delete;
    ScopedAccessibilitySettings& operator=(const ScopedAccessibilitySettings&) = delete;

private:
    std::shared_ptr<const AccessibilitySettings> previous_;
};

}  // namespace corvane
