// Every program that links the tensor library starts with OpenBLAS's own worker threads off.
// OpenBLAS starts one worker per processor when its library loads, before any code of ours runs,
// each with an 8 MiB stack and a 128 MiB buffer, and tensor/ never hands them work (BLAS runs on
// the calling thread; the array library parallelises over its own pool). Under an address-space
// limit (ulimit -v) those workers cannot all be had: OpenBLAS then raises SIGINT from its
// constructor, or a worker loops for ever on its buffer's failed mapping and the process never
// ends. So a program whose environment names no BLAS thread count runs itself again, before any
// library's constructor, with OPENBLAS_NUM_THREADS=1 and a marker; before main the marker's pair
// is taken out of the environment again, so that the program's children see the caller's.
// Sanitizer builds are left alone: their runtimes initialise in the same early step.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_SERIAL_BLAS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CORVANE_SERIAL_BLAS_SANITIZED 1
#endif
#endif

constexpr const char* serialBlasSetting = "OPENBLAS_NUM_THREADS=1";
constexpr const char* serialBlasMarker = "CORVANE_SERIAL_BLAS_AT_START=1";
// The variables OpenBLAS reads its thread count from, in its order; a caller's own choice stands.
constexpr const char* blasThreadVariables[] = {"OPENBLAS_NUM_THREADS=", "GOTO_NUM_THREADS=", "OMP_NUM_THREADS="};
// An environment longer than this runs as it is.
constexpr std::size_t serialBlasEnvironmentLimit = 8192;

[[maybe_unused]] bool namesBlasThreads(const char* entry) {
    for (const char* variable : blasThreadVariables) {
        if (std::strncmp(entry, variable, std::strlen(variable)) == 0) return true;
    }
    return false;
}

// Runs from the program's pre-initialisation array: after the dynamic loader, before any library's
// constructor (the C library's included, so only system calls and plain memory are used here).
void runAgainWithSerialBlas(int, char** argv, char** envp) {
#ifndef CORVANE_SERIAL_BLAS_SANITIZED
    if (argv == nullptr || envp == nullptr) return;
    static char* environment[serialBlasEnvironmentLimit + 3];
    std::size_t count = 0;
    for (char** entry = envp; *entry != nullptr; ++entry) {
        if (namesBlasThreads(*entry)) return;
        if (count == serialBlasEnvironmentLimit) return;
        environment[count++] = *entry;
    }
    environment[count++] = const_cast<char*>(serialBlasSetting);
    environment[count++] = const_cast<char*>(serialBlasMarker);
    environment[count] = nullptr;
    // Where the program cannot be run again (no /proc), it goes on as it is.
    ::execve("/proc/self/exe", argv, environment);
#else
    (void)argv;
    (void)envp;
#endif
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const serialBlasPreinit)(int, char**,
                                                                              char**) = &runAgainWithSerialBlas;

// OpenBLAS has read its count by now (libraries initialise before the program's own constructors).
[[gnu::constructor]] void forgetSerialBlasSetting() {
    const char* marker = std::getenv("CORVANE_SERIAL_BLAS_AT_START");
    if (marker == nullptr || std::strcmp(marker, "1") != 0) return;
    ::unsetenv("OPENBLAS_NUM_THREADS");
    ::unsetenv("CORVANE_SERIAL_BLAS_AT_START");
}

}  // namespace
