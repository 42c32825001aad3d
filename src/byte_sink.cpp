/*
 * Sends a sink's bytes to its descriptor by way of writeAll.
 */
#include "byte_sink.hpp"

#include "system_calls.hpp"

int DescriptorSink::write(std::string_view bytes) { return writeAll(fd_, bytes); }
