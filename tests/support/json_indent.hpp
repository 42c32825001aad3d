#pragma once

#include <string>
#include <string_view>

// Re-lays a compact document (no whitespace outside strings) in the indented layout: four spaces
// per level, members as "name": value, empty containers as {} and [], no line feed after the last
// byte. Bytes inside strings are copied untouched. Any input is accepted: bytes other than
// brackets, commas and colons outside strings are copied as they are, and surplus closing
// brackets do not take the indentation below zero.
std::string indentJson(std::string_view compact);
