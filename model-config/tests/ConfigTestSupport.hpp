// Helpers shared by the configuration tests: comparing a thrown error with the expected value
// (case and text) and writing small files.
#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace corvane {

// Runs `action` and expects it to throw an error equal to `expected`, reporting both texts.
template <typename Error, typename Action>
void expectThrowsEqual(const Error& expected, Action action) {
    try {
        action();
        ADD_FAILURE() << "nothing thrown; expected: " << expected.what();
    } catch (const Error& actual) {
        EXPECT_TRUE(actual == expected) << "actual:   " << actual.what() << "\nexpected: " << expected.what();
    }
}

inline void writeTextFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace corvane
