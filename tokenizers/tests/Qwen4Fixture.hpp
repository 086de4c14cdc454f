// The seeded Qwen4 rank file and the tokenizer built from it, made once per test process and
// shared by the Qwen4 tests (building one reads 248,044 lines).
#pragma once

#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "tokenizers/qwen4/Qwen4TokenizerError.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/Qwen4RankFileGenerator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

inline void PrintTo(const Qwen4TokenizerError& e, std::ostream* out) { *out << e.what(); }

namespace qwen4fixture {

inline const tokenizertesting::Qwen4Ranks& ranks() {
    static const tokenizertesting::Qwen4Ranks instance = tokenizertesting::seededQwen4Ranks(11);
    return instance;
}

inline const std::vector<std::string>& lines() {
    static const std::vector<std::string> instance = tokenizertesting::rankFileLines(ranks().tokens);
    return instance;
}

inline const Qwen4Tokenizer& tokenizer() {
    static const Qwen4Tokenizer instance(tokenizertesting::joinedLines(lines()));
    return instance;
}

// The ranks by byte string (the first rank of each), for the rescanning reference merge: hashed, since
// the reference looks up every pair of parts after every merge among 248,044 strings.
inline const std::unordered_map<std::string, std::int64_t>& rankMap() {
    static const std::unordered_map<std::string, std::int64_t> instance = [] {
        std::unordered_map<std::string, std::int64_t> map;
        const auto& tokens = ranks().tokens;
        for (std::size_t i = 0; i < tokens.size(); ++i) map.emplace(tokens[i], static_cast<std::int64_t>(i));
        return map;
    }();
    return instance;
}

template <typename Call>
void expectError(Call&& call, const Qwen4TokenizerError& expected) {
    try {
        call();
        ADD_FAILURE() << "no error; expected: " << expected.what();
    } catch (const Qwen4TokenizerError& e) {
        EXPECT_EQ(e, expected);
        EXPECT_EQ(std::string(e.what()), std::string(expected.what()));
    }
}

}  // namespace qwen4fixture
}  // namespace corvane
