#pragma once

#include <string>
#include <string_view>

// Appends `bytes` with every byte that could drive a terminal replaced by
// "?": bytes below 0x20, DEL (0x7f) and the two-byte UTF-8 forms of the C1
// controls (c2 80 to c2 9f, one "?" each). File names reach the user's
// screen through this, so a crafted name cannot move the cursor, retitle
// the window or rewrite earlier lines.
void appendTerminalSafe(std::string& out, std::string_view bytes);
