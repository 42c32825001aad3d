#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends `bytes` as a JSON string, double quotes included. Escapes \" \\ \n \r \t; every other
// byte 0x00-0x1F as \u00XX with lower-case hex; < > & as \u003c \u003e \u0026. Well-formed UTF-8
// passes unchanged, except U+2028 and U+2029, written as \u2028 and \u2029. Every byte at which
// no well-formed UTF-8 sequence begins becomes the six characters \ufffd, and scanning resumes at
// the very next byte, so the result is always well-formed UTF-8 whatever `bytes` holds.
void appendJsonString(std::string& out, std::string_view bytes);

// Writes the indented layout directly, event by event, appending to a caller-owned buffer. The
// caller may drain the buffer (write it out and clear it) between any two calls, so a large
// document never needs to be held whole. For any sequence of events the bytes produced are
// exactly the compact text of the same events (no whitespace outside
// strings) re-laid by the two-pass rule: four spaces per level, "name": value, empty containers
// as {} and [], no line feed after the last byte. Events must form a well-nested
// document: each key() is followed by exactly one value (a string or a container).
class JsonWriter {
public:
    explicit JsonWriter(std::string& out);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // Member name within the enclosing object; the member's value is the next event.
    void key(std::string_view name);
    // A string value: a member's value or an array element.
    void string(std::string_view value);

private:
    void beforeItem();
    void open(char bracket);
    void close(char bracket);
    void newLine();

    std::string& out_;
    std::size_t depth_ = 0;
    bool pending_ = false;   // a container has just opened and holds nothing yet
    bool commaDue_ = false;  // the previous item at this level is complete
};
