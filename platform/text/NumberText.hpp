// Locale-independent number text. The shortest form prints the fewest digits that read back to the
// same value, laid out the way the stored documents and reports show numbers: "90000.0", "0.0001",
// "1e-05", "1e+20", "-1.5", "inf", "-inf", "nan". Fixed and scientific forms match printf's
// "%.Nf" and "%.Ne" without depending on the process locale.
#pragma once

#include <string>

namespace corvane {

// Decimal notation for magnitudes from 1e-4 up to 2^54 (2^25 for float), exponential outside;
// whole values in decimal notation keep ".0".
std::string shortestText(double value);
std::string shortestText(float value);

// "%.<digits>f": fixed notation rounded to `digits` decimals (0 to 60).
std::string fixedText(double value, int digits);

// "%.<digits>e": one leading digit, `digits` decimals (0 to 60), an exponent of at least two digits.
std::string scientificText(double value, int digits);

}  // namespace corvane
