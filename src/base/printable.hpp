#pragma once

// Whether a Unicode character is printable: a letter, mark, number,
// punctuation, symbol or the ASCII space (Unicode 14.0). Controls, C1,
// format characters (U+202E and the like), separators other than the space,
// surrogates, private use and unassigned code points are not. This is the
// one rule for both the switch quoting and what reaches a terminal.
bool isPrintable(char32_t c);
