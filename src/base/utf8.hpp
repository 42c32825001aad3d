#pragma once

#include <cstddef>
#include <string_view>

// The length of the well-formed UTF-8 sequence at the front of `s` (1 to 4),
// or 0 when none begins there: empty input, a continuation byte, C0, C1 or
// F5 to FF, a sequence cut short, an overlong form, an encoded surrogate or
// a value above U+10FFFF. When the result is not 0 and `codePoint` is given,
// it receives the decoded value.
inline std::size_t utf8SequenceLength(std::string_view s, char32_t* codePoint = nullptr) {
    if (s.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned lead = byte(0);
    if (lead < 0x80) {
        if (codePoint) *codePoint = lead;
        return 1;
    }
    std::size_t length;
    unsigned low = 0x80, high = 0xBF;  // bounds of the second byte; later ones are 80 to BF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    if (codePoint) {
        char32_t value = lead & (0x7Fu >> length);
        for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3Fu);
        *codePoint = value;
    }
    return length;
}
