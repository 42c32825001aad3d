#pragma once

#include <string>
#include <string_view>

// Where a stream of bytes goes: a descriptor for the program, memory for
// tests.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Stores every byte. Returns 0, or the error code of the failure.
    virtual int write(std::string_view bytes) = 0;
};

// An open descriptor (not owned), written with the interrupt retries of the
// system-call layer.
class DescriptorSink final : public ByteSink {
public:
    explicit DescriptorSink(int fd) : fd_(fd) {}
    int write(std::string_view bytes) override;

private:
    int fd_;
};

// Memory.
class StringSink final : public ByteSink {
public:
    int write(std::string_view bytes) override {
        text.append(bytes);
        return 0;
    }
    std::string text;
};
