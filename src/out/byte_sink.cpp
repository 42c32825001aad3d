/*
 * Hands each write straight to the descriptor, with no buffer between.
 */
#include "out/byte_sink.hpp"

#include "sys/system_calls.hpp"

int DescriptorSink::write(std::string_view bytes) { return writeAll(fd_, bytes); }
