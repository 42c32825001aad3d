#pragma once

#include <string>
#include <string_view>

// Appends `bytes` as they may be shown on a terminal: every well-formed,
// printable UTF-8 character (see printable.hpp) as it is; one "?" for each
// well-formed character that is not printable (controls, DEL, C1, format
// characters that reorder the text around them, ...); and one "?" for each
// byte at which no well-formed sequence begins. File names and paths reach
// the user's screen through this, so a crafted name can neither drive the
// terminal nor hide or disguise bytes. Safe from any thread.
void appendTerminalSafe(std::string& out, std::string_view bytes);

// Appends `bytes` as they are shown where they go: terminal-safe on a
// terminal (`terminal`), every byte as it is elsewhere. Safe from any thread.
void appendShown(std::string& out, std::string_view bytes, bool terminal);
