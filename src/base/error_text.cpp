/*
 * Turns an errno value into message text by searching a fixed table first and asking the C library
 * only for codes the table lacks, whose answer is then bent to the table's style. systemFailure
 * puts that text behind an operation and a path. No state is kept between calls.
 */
#include "base/error_text.hpp"

#include <cerrno>
#include <cstring>

namespace {

struct Wording {
    int code;
    const char* text;
};

// Fixed wordings, so that messages do not depend on the C library's
// translation tables or capitalisation.
constexpr Wording wordings[] = {
    {ENOENT, "no such file or directory"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {ELOOP, "too many levels of symbolic links"},
    {ENAMETOOLONG, "file name too long"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files in system"},
    {EOPNOTSUPP, "operation not supported on socket"},
#if ENOTSUP != EOPNOTSUPP
    {ENOTSUP, "operation not supported"},
#endif
    {ENXIO, "device not configured"},
    {EIO, "input/output error"},
    {EAGAIN, "resource temporarily unavailable"},
    {EDEADLK, "resource deadlock avoided"},
    {EBUSY, "resource busy"},
    {ENOMEM, outOfMemoryText},
    {EOVERFLOW, "value too large to be stored in data type"},
    {EINVAL, "invalid argument"},
    {ENOSPC, "no space left on device"},
    {EROFS, "read-only file system"},
    {EDQUOT, "disk quota exceeded"},
    {EPIPE, "broken pipe"},
};

}  // namespace

std::string errorText(int code) {
    for (const Wording& w : wordings) {
        if (w.code == code) return w.text;
    }
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    std::string text = message ? message : "";
    // A null or empty answer, or one such as "Unknown error 9999", becomes "errno 9999". Past this
    // point the text holds at least one character, which text[0] and text.back() below rely on.
    if (text.empty() || text.starts_with("Unknown error")) {
        std::string fallback = "errno ";
        fallback.append(std::to_string(code));
        return fallback;
    }
    // Only A to Z is lowered, by arithmetic, so no locale plays a part.
    if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string systemFailure(std::string_view operation, std::string_view path, int code) {
    std::string text;
    // The 40 is only a size hint for separators and error text; a longer text makes the string
    // grow.
    text.reserve(operation.size() + path.size() + 40);
    text.append(operation).append(" ").append(path).append(": ").append(errorText(code));
    return text;
}
