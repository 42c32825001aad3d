/*
 * Decodes and encodes UTF-8 by hand and ends the process on the first failed property. One strict
 * decoder defines what counts as well formed: whole-text validation repeats it from the front,
 * while encoding is a separate path that does no checking. Nothing here keeps state between calls.
 */
#pragma once

// What every fuzz target shares: reporting a failed property with its
// input, and an independent UTF-8 model to check the program's output
// against (deliberately not the program's own decoder).

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Backslash is escaped too, so a printed \x always introduces a byte value and never literal
// input.
inline void printEscaped(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\')
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
}

[[noreturn]] inline void fail(const char* what, std::string_view input, std::string_view got = {},
                              std::string_view want = {}) {
    std::fprintf(stderr, "\nproperty failed: %s\n  input: ", what);
    printEscaped(input);
    std::fprintf(stderr, "\n  got:   ");
    printEscaped(got);
    std::fprintf(stderr, "\n  want:  ");
    printEscaped(want);
    std::fprintf(stderr, "\n");
    // Aborting raises SIGABRT, which libFuzzer reports as a crash, saving the input.
    std::abort();
}

// Length of the well-formed UTF-8 sequence at the front of s (0 if none
// starts there), with its code point.
inline std::size_t utf8Sequence(std::string_view s, char32_t& cp) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    // Only the second byte's range varies: the narrowed bounds exclude overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so a truncated sequence returns 0 before later bytes are read.
    if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    // The mask keeps the lead byte's payload: for E2 82 AC it is 0x0F, giving 2, then 0x82, then
    // 0x20AC.
    cp = c & (0x7Fu >> len);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(i) & 0x3F);
    return len;
}

// Empty text passes; each success consumes at least one byte, so the loop ends.
inline bool isWellFormedUtf8(std::string_view s) {
    while (!s.empty()) {
        char32_t cp;
        const std::size_t len = utf8Sequence(s, cp);
        if (len == 0) return false;
        s.remove_prefix(len);
    }
    return true;
}

// The caller must pass a non-surrogate value up to 0x10FFFF.
inline void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
