#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/instant.hpp"

// The one accepted date form, written as its own sample date: four-digit
// year, two-digit month and two-digit day joined by hyphens. It is also what
// the user is shown when a date does not fit.
inline constexpr std::string_view dateFormatLabel = "2006-01-02";

struct ParsedDate {
    std::optional<Instant> cutoff;  // 00:00:00 UTC of the day, on success
    std::string failure;            // one line of message text, on failure (no line feed)
};

// Reads `operand` as year-month-day and returns the start of that day in UTC
// (proleptic Gregorian calendar, years 0000 to 9999), or the failure text.
// The year, month and day labels quoted in failure texts are the bytes at
// 0-4, 5-7 and 8-10 of `format`. Reads no clock, time zone or locale.
ParsedDate parseDate(std::string_view format, std::string_view operand);
