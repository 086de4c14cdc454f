// The application's entry: the arguments copied before the platform starts, the display probe, the
// launch (live or refused), the window, and a clean exit on SIGTERM or Quit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/paths/ApplicationData.hpp"

namespace corvane {

class CorvaneWindow;

inline constexpr const char* corvaneDesktopFileName = "oxel.tavernicolan.corvane";
inline constexpr const char* probeDisplayOption = "-CorvaneProbeDisplay";

struct CorvaneMainHooks {
    // Where the launch reads its environment (the process's by default).
    EnvironmentLookup environment = processEnvironment;
    // Runs once the window is shown, before the event loop (tests drive the window from here).
    std::function<void(CorvaneWindow&)> onWindow;
};

// True when "-CorvaneProbeDisplay" has the value YES (any letter case).
bool isDisplayProbe(const std::vector<std::string>& arguments);

// Runs the application; `argc`/`argv` must outlive the call. Returns the process's exit status.
int corvaneMain(int& argc, char** argv, CorvaneMainHooks hooks = {});

}  // namespace corvane
