// Built only with -DFRESHTREE_FAULT_INJECTION=ON (see fault_injection.hpp).
// It reaches the system directly, never through the layer it counts, and
// allocates nothing of its own.

#include "sys/fault_injection.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

unsigned long long failCall = 0;
int failErrno = EIO;
unsigned long long failAllocation = 0;
const char* logPath = nullptr;
const char* tracePath = nullptr;
long long ownRank = -1;  // the MPI rank, when a launcher set one

std::atomic<unsigned long long> calls{0};
std::atomic<unsigned long long> allocations{0};
std::atomic<bool> injected{false};
std::atomic<bool> reported{false};

// The descriptors open when the process started, which the count at exit
// leaves out: whoever started it holds them.
constexpr int descriptorsLooked = 4096;
bool openAtStart[descriptorsLooked];

unsigned long long numberIn(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    unsigned long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + static_cast<unsigned>(*text - '0');
    return *text == '\0' ? value : 0;
}

// The decimal number `text` holds whole, or -1.
long long decimal(const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value > 1000000000) return -1;
        value = value * 10 + (*text - '0');
    }
    return *text == '\0' ? value : -1;
}

long long numberOf(const char* const (&names)[3]) {
    for (const char* name : names) {
        if (const char* text = std::getenv(name)) return decimal(text);
    }
    return -1;
}

// Whether the faults are this process's: FRESHTREE_FAULT_RANK unset, or
// naming the rank the launcher gave it. A value that is no rank of the job
// ends the process before main, as a loop aimed at no process would show
// nothing.
bool faultsAreOurs() {
    const char* const rankNames[3] = {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"};
    const char* const sizeNames[3] = {"OMPI_COMM_WORLD_SIZE", "OMPI_UNIVERSE_SIZE", "PMI_SIZE"};
    ownRank = numberOf(rankNames);
    const char* aimed = std::getenv("FRESHTREE_FAULT_RANK");
    if (aimed == nullptr) return true;
    const long long size = ownRank < 0 ? 1 : numberOf(sizeNames);
    const long long wanted = decimal(aimed);
    if (wanted < 0 || size < 1 || wanted >= size) {
        static const char text[] = "FRESHTREE_FAULT_RANK: no rank of this job\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(2);
    }
    return wanted == (ownRank < 0 ? 0 : ownRank);
}

int errnoNamed(const char* name) {
    static constexpr struct {
        const char* name;
        int code;
    } codes[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC},
                 {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
                 {"EINTR", EINTR},   {"EMFILE", EMFILE},
                 {"ENFILE", ENFILE}, {"ENOENT", ENOENT},
                 {"EBADF", EBADF},   {"EPERM", EPERM},
                 {"EROFS", EROFS},   {"ELOOP", ELOOP},
                 {"EAGAIN", EAGAIN}, {"ENAMETOOLONG", ENAMETOOLONG}};
    if (name == nullptr) return EIO;
    for (const auto& c : codes)
        if (std::strcmp(c.name, name) == 0) return c.code;
    return EIO;
}

// Where the injected call or allocation was made, for the one who reads why it broke a rule.
void trace() {
    if (tracePath == nullptr) return;
    void* frames[48];
    const int n = ::backtrace(frames, 48);
    const int fd = ::open(tracePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::backtrace_symbols_fd(frames, n, fd);
    ::close(fd);
}

bool allocationFails() {
    const unsigned long long n = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != failAllocation) return false;
    injected.store(true, std::memory_order_relaxed);
    trace();
    return true;
}

void appendNumber(char*& at, unsigned long long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = digits[--n];
}

void appendText(char*& at, const char* text) {
    while (*text) *at++ = *text++;
}

void report(bool immediate) {
    if (logPath == nullptr || reported.exchange(true)) return;
    const int saved = errno;
    unsigned long long open = 0;
    for (int fd = 3; fd < descriptorsLooked; ++fd)
        open += !openAtStart[fd] && ::fcntl(fd, F_GETFD) != -1;
    char line[160];
    char* at = line;
    appendText(at, "calls=");
    appendNumber(at, calls.load());
    appendText(at, " allocations=");
    appendNumber(at, allocations.load());
    appendText(at, injected.load() ? " injected=yes" : " injected=no");
    appendText(at, " descriptors=");
    appendNumber(at, open);
    appendText(at, immediate ? " exit=immediate" : " exit=normal");
    if (ownRank >= 0) {
        appendText(at, " rank=");
        appendNumber(at, static_cast<unsigned long long>(ownRank));
    }
    *at++ = '\n';
    const int fd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line, static_cast<std::size_t>(at - line));
        ::close(fd);
    }
    errno = saved;
}

// Before every other initialiser of the program, so that the exit handler
// runs after every other one and every static object's destructor.
__attribute__((constructor(101))) void readRequest() {
    const bool ours = faultsAreOurs();
    failCall = ours ? numberIn("FRESHTREE_FAIL_CALL") : 0;
    failErrno = errnoNamed(std::getenv("FRESHTREE_FAIL_ERRNO"));
    failAllocation = ours ? numberIn("FRESHTREE_FAIL_ALLOC") : 0;
    logPath = std::getenv("FRESHTREE_FAULT_LOG");
    tracePath = std::getenv("FRESHTREE_FAULT_TRACE");
    for (int fd = 3; fd < descriptorsLooked; ++fd) openAtStart[fd] = ::fcntl(fd, F_GETFD) != -1;
    std::atexit([] { report(false); });
}

}  // namespace

int injectedCallFault() {
    const unsigned long long n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != failCall) return 0;
    injected.store(true, std::memory_order_relaxed);
    trace();
    return failErrno;
}

// The C allocator's entry points, as the linker's --wrap hands the
// program's calls of them here (CMakeLists.txt).
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
[[noreturn]] void __real__exit(int status);
[[noreturn]] void __real__Exit(int status);

void* __wrap_malloc(std::size_t size) {
    if (allocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
    if (allocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

void* __wrap_realloc(void* block, std::size_t size) {
    if (allocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(block, size);
}

void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    if (allocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_aligned_alloc(alignment, size);
}

[[noreturn]] void __wrap__exit(int status) {
    report(true);
    __real__exit(status);
}

[[noreturn]] void __wrap__Exit(int status) {
    report(true);
    __real__Exit(status);
}
}

// operator new and delete over the counted allocator, so that every
// allocation of the process, the C++ library's own included, is counted.
namespace {

void* allocate(std::size_t size) {
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* block = std::aligned_alloc(align, rounded ? rounded : align)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
