// The refusal of a V4.1 session-state file, by writer and reader alike: the dotted header field,
// tensor or aspect that failed, and what is wrong with it.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class DeepSeekV41SessionRefusal : public std::runtime_error {
public:
    DeepSeekV41SessionRefusal(std::string field, std::string detail);

    const std::string& field() const noexcept { return field_; }
    const std::string& detail() const noexcept { return detail_; }
    // "V4.1 session state refused at <field>: <detail>".
    std::string description() const { return what(); }

private:
    std::string field_;
    std::string detail_;
};

}  // namespace corvane
