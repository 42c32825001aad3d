#include "sys/environment.hpp"

#include <cstdlib>
#include <limits>

std::optional<std::uint64_t> readNumber(const NumberVariable& variable, std::uint64_t unset) {
    const char* text = std::getenv(variable.name);
    if (text == nullptr) return unset;
    if (*text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(*text - '0');
        // A number past the largest of 64 bits is beyond every range.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < variable.least || value > variable.most) return std::nullopt;
    return value;
}

const char* readText(const char* name) { return std::getenv(name); }

std::string outOfRangeMessage(const char* name, std::string_view allowed) {
    const char* value = std::getenv(name);
    std::string message = name;
    message += " is \"";
    message += value ? value : "";
    message += "\": it takes ";
    message += allowed;
    return message;
}

std::string outOfRangeMessage(const NumberVariable& variable) {
    return outOfRangeMessage(variable.name, "a whole number from " +
                                                std::to_string(variable.least) + " to " +
                                                std::to_string(variable.most));
}
