/*
 * Formats floating-point values through std::to_chars, which ignores the locale. NaN and the
 * infinities are answered first by name, so the digit code sees finite values only. The shortest
 * form takes scientific output apart into sign, digits and exponent and lays them out again, while
 * the fixed and scientific forms return the to_chars output as it is.
 */
#include "platform/text/NumberText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace corvane {

namespace {

// Named spellings of the values that have no digits; empty for finite values.
std::string nonFiniteText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return {};
}

// Lays out the shortest round-trip digits of a finite value.
template <typename Float>
std::string layoutShortest(Float value, Float exponentialAbove) {
    if (auto named = nonFiniteText(static_cast<double>(value)); !named.empty()) return named;
    char buffer[64];
    // Converting as Float itself keeps float text short: 0.1f gives 1e-01, not the longer digits
    // of its double value.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);

    const bool negative = scientific.front() == '-';
    const auto ePos = scientific.find('e');
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < ePos; ++i) {
        if (scientific[i] != '.') digits += scientific[i];
    }
    const int exponent = std::stoi(scientific.substr(ePos + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    const Float magnitude = std::fabs(value);
    // The upper limit itself still prints in decimal; 0.00001 has exponent -5 and goes
    // exponential.
    if (magnitude != 0 && (exponent < -4 || magnitude > exponentialAbove)) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        const int shown = std::abs(exponent);
        if (shown < 10) out += '0';
        out += std::to_string(shown);
        return out;
    }
    if (exponent < 0) {
        // 0.0001 has the digit 1 and exponent -4, so three zeros follow the point.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
        // 90000 has the digit 9 and exponent 4, so four zeros fill up to the units place.
        out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
        // 123.45 has the digits 12345 and exponent 2, so the point falls after three digits.
        const auto point = static_cast<std::size_t>(exponent) + 1;
        out += digits.substr(0, point) + "." + digits.substr(point);
    }
    return out;
}

std::string formatWith(double value, std::chars_format format, int digits) {
    if (auto named = nonFiniteText(value); !named.empty()) return named;
    digits = std::clamp(digits, 0, 60);
    // The longest fixed result has a sign, 309 integer digits, a point and 60 decimals: 371
    // characters.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, digits);
    if (result.ec != std::errc()) return nonFiniteText(value);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string shortestText(double value) { return layoutShortest(value, 0x1.0p54); }

std::string shortestText(float value) { return layoutShortest(value, 0x1.0p25f); }

std::string fixedText(double value, int digits) { return formatWith(value, std::chars_format::fixed, digits); }

std::string scientificText(double value, int digits) {
    return formatWith(value, std::chars_format::scientific, digits);
}

}  // namespace corvane
