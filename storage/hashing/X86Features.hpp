// The instruction-set extensions of the x86 processor running this process that the hashing
// kernels can use, read once with cpuid (and xgetbv for the operating system's register support).
// Every flag is false on other architectures.
#pragma once

namespace corvane {

struct X86Features {
    bool ssse3 = false;
    bool sse41 = false;
    bool avx2 = false;  // also requires the operating system to save the 256-bit registers
    bool bmi1 = false;
    bool bmi2 = false;
    bool sha = false;
};

const X86Features& x86Features() noexcept;

}  // namespace corvane
