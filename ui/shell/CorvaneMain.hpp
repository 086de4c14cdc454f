// The application's entry: the arguments copied before the platform starts, the display probe, the
// launch (live, over the sample model, or refused), the window, and a clean exit on SIGTERM or Quit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/paths/ApplicationData.hpp"

namespace corvane {

class CorvaneWindow;

inline constexpr const char* corvaneDesktopFileName = "oxel.tavernicolan.corvane";
inline constexpr const char* probeDisplayOption = "-CorvaneProbeDisplay";
// "-CorvaneSampleModel DIR": a live launch over the sample model generated into DIR.
inline constexpr const char* sampleModelOption = "-CorvaneSampleModel";

struct CorvaneMainHooks {
    // Where the launch reads its environment (the process's by default): the data, settings and
    // cache folders follow its HOME and XDG variables.
    EnvironmentLookup environment = processEnvironment;
    // Runs once the window is shown, before the event loop (tests drive the window from here).
    std::function<void(CorvaneWindow&)> onWindow;
};

// True when "-CorvaneProbeDisplay" has the value YES (any letter case).
bool isDisplayProbe(const std::vector<std::string>& arguments);

// Runs the application; `argc`/`argv` must outlive the call. Returns the process's exit status: 1
// when a sample model was asked for and cannot be made ready (the reason on standard error).
// An application object made before the call (by a test) is used as it is.
int corvaneMain(int& argc, char** argv, CorvaneMainHooks hooks = {});

}  // namespace corvane
