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
#include <optional>

#include "sys/environment.hpp"

namespace {

constexpr NumberVariable failCallVariable{"FRESHTREE_FAIL_CALL", 1, 1'000'000'000'000};
constexpr NumberVariable failAllocationVariable{"FRESHTREE_FAIL_ALLOC", 1, 1'000'000'000'000};
constexpr const char* failErrnoName = "FRESHTREE_FAIL_ERRNO";

unsigned long long failCall = 0;
int failErrno = EIO;
unsigned long long failAllocation = 0;
const char* logPath = nullptr;
const char* tracePath = nullptr;
long long ownRank = -1;  // the MPI rank, when a launcher set one

// Counted relaxed from any thread: each increment gives its call its own
// number; nothing else is ordered by them (`injected` is read at exit).
std::atomic<unsigned long long> calls{0};
std::atomic<unsigned long long> allocations{0};
std::atomic<bool> injected{false};
std::atomic<bool> reported{false};

// The descriptors open when the process started, which the count at exit
// leaves out: whoever started it holds them.
constexpr int descriptorsLooked = 4096;
bool openAtStart[descriptorsLooked];

// The first request set to a value it does not take: a number's variable,
// or the errno name; neither when there is none.
const NumberVariable* badNumber = nullptr;
bool badErrno = false;

// The request's number, 0 (none) when it is not set or out of its range.
unsigned long long numberIn(const NumberVariable& variable) {
    const std::optional<std::uint64_t> value = readNumber(variable, 0);
    if (!value && badNumber == nullptr && !badErrno) badNumber = &variable;
    return value.value_or(0);
}

constexpr struct {
    const char* name;
    int code;
} errnoCodes[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC},
                  {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
                  {"EINTR", EINTR},   {"EMFILE", EMFILE},
                  {"ENFILE", ENFILE}, {"ENOENT", ENOENT},
                  {"EBADF", EBADF},   {"EPERM", EPERM},
                  {"EROFS", EROFS},   {"ELOOP", ELOOP},
                  {"EAGAIN", EAGAIN}, {"ENAMETOOLONG", ENAMETOOLONG}};

// The code named, EIO when none is named; 0 for a name not in the list.
// Among the launcher's variables `names`, the number the first one set
// holds, or -1 (none set, or not a rank's number).
long long launcherNumber(const char* const (&names)[3]) {
    for (const char* name : names) {
        if (readText(name) == nullptr) continue;
        const NumberVariable variable{name, 0, 1u << 30};
        const std::optional<std::uint64_t> value = readNumber(variable, 0);
        return value ? static_cast<long long>(*value) : -1;
    }
    return -1;
}

constexpr NumberVariable faultRankVariable{"FRESHTREE_FAULT_RANK", 0, 1u << 30};

// Whether the faults are this process's: FRESHTREE_FAULT_RANK unset, or
// naming the rank the launcher gave it. A value that is no rank of the job
// ends the process before main, as a loop aimed at no process would show
// nothing.
bool faultsAreOurs() {
    const char* const rankNames[3] = {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"};
    const char* const sizeNames[3] = {"OMPI_COMM_WORLD_SIZE", "OMPI_UNIVERSE_SIZE", "PMI_SIZE"};
    ownRank = launcherNumber(rankNames);
    if (readText(faultRankVariable.name) == nullptr) return true;
    const long long size = ownRank < 0 ? 1 : launcherNumber(sizeNames);
    const std::optional<std::uint64_t> wanted = readNumber(faultRankVariable, 0);
    if (!wanted || size < 1 || static_cast<long long>(*wanted) >= size) {
        static const char text[] = "FRESHTREE_FAULT_RANK: no rank of this job\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(2);
    }
    return static_cast<long long>(*wanted) == (ownRank < 0 ? 0 : ownRank);
}

int errnoNamed(const char* name) {
    if (name == nullptr) return EIO;
    for (const auto& c : errnoCodes)
        if (std::strcmp(c.name, name) == 0) return c.code;
    return 0;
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

// fetch_add returns the old count, so each allocation gets its own number whatever the thread.
// With failAllocation 3, the third caller reads 2, gets n = 3 and fails; the fourth gets 4 and
// succeeds. Relaxed order is enough because only the uniqueness of the number matters.
bool allocationFails() {
    const unsigned long long n = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != failAllocation) return false;
    injected.store(true, std::memory_order_relaxed);
    // The counter is already past the chosen number here, so an allocation made while tracing
    // cannot be failed in turn.
    trace();
    return true;
}

// Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4 and
// written as "407". The do loop makes 0 print as one digit. Moves `at` past what it wrote and adds
// no terminator.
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
    failCall = ours ? numberIn(failCallVariable) : 0;
    failErrno = errnoNamed(readText(failErrnoName));
    if (failErrno == 0 && badNumber == nullptr) badErrno = true;
    failAllocation = ours ? numberIn(failAllocationVariable) : 0;
    // A run asked for something it does not take only reports that.
    if (badNumber != nullptr || badErrno) failCall = failAllocation = 0;
    logPath = readText("FRESHTREE_FAULT_LOG");
    tracePath = readText("FRESHTREE_FAULT_TRACE");
    for (int fd = 3; fd < descriptorsLooked; ++fd) openAtStart[fd] = ::fcntl(fd, F_GETFD) != -1;
    std::atexit([] { report(false); });
}

}  // namespace

std::string faultRequestError() {
    if (badNumber != nullptr) return outOfRangeMessage(*badNumber);
    if (!badErrno) return {};
    std::string names = "one of";
    for (const auto& c : errnoCodes) {
        names += names.size() > 6 ? ", " : " ";
        names += c.name;
    }
    return outOfRangeMessage(failErrnoName, names);
}

void writeFaultLogNow() { report(true); }

// Returns 0 when the call may go ahead, or the error code it is to fail with. Counted separately
// from allocations, so one run can inject both.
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
// With --wrap, the linker binds these names to the C library's own functions. The wrappers must
// call them, since a plain malloc here would come back to the wrapper without end.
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
    // Failing before the real call leaves `block` untouched and still owned by the caller, as
    // realloc promises on failure.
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

// _exit runs no atexit handlers, so the report has to be written here, before the process ends.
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
    // std::malloc goes through the wrapper, which is where the allocation is counted. Size 0
    // becomes 1 because malloc(0) may return null, which would be taken for a failure.
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // Rounds up to a multiple of the alignment, as aligned_alloc may require: 40 bytes at
    // alignment 32 become 71 / 32 * 32 = 64. Size 0 rounds to 0, so one full alignment unit is
    // asked for instead.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* block = std::aligned_alloc(align, rounded ? rounded : align)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms hand an injected failure back as null instead of throwing.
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
// Every form of delete can use free, since both malloc and aligned_alloc blocks are released that
// way. A replaced new needs its matching delete here, so that both sides use the same allocator.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
