#pragma once

#include <string>
#include <string_view>

// The text shown for a system error code: lower-case wording without a full
// stop ("no such file or directory", "permission denied", ...). Codes with no
// fixed wording use the system's own message in the same style; a code the
// system has no message for reads "errno N".
std::string errorText(int code);

// The text for ENOMEM, for the report that must be made without memory.
inline constexpr char outOfMemoryText[] = "cannot allocate memory";

// A failure operand for the error logger: "OPERATION PATH: ERROR-TEXT", for
// example "open sub/dir: permission denied".
std::string systemFailure(std::string_view operation, std::string_view path, int code);
