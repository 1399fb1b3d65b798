// A preload library that counts every heap allocation a process makes and, at exit, appends
// "NAME COUNT" to the file named in SPISIM_TEST_ALLOCATIONS, one line per process. Loaded in
// front of libspisim.so, it shows whether the bench keeps the tool's process free of
// allocations.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

unsigned long g_count;

__attribute__((destructor)) void report()
{
    const char* path = getenv("SPISIM_TEST_ALLOCATIONS");
    if (path == nullptr) {
        return;
    }
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s %lu\n", program_invocation_short_name, g_count);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0 && n > 0) {
        (void)!write(fd, line, static_cast<std::size_t>(n));
        (void)close(fd);
    }
}

} // namespace

extern "C" {

void* malloc(std::size_t size)
{
    ++g_count;
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size)
{
    ++g_count;
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size)
{
    ++g_count;
    return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    ++g_count;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    ++g_count;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    ++g_count;
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;
}

void free(void* p)
{
    __libc_free(p);
}

} // extern "C"
