// Preloaded into a child interpreter by test_fork.py: counts what the forking thread allocates and frees while the
// child's at-fork handlers run, from the last prepare handler until fork() returns in the child. Preloaded, it
// registers the first prepare handler, which runs last, and it wraps fork() itself, which returns in the child once
// every child handler has run. Its allocation functions replace the C library's for the whole process, the dynamic
// linker's included (a thread-local's first touch in a loaded module allocates through them).

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void* __libc_memalign(std::size_t, std::size_t) noexcept;
void __libc_free(void*) noexcept;
}

namespace {

// Initial-exec: a preloaded library's thread-locals live in the block made with the thread, so touching them never
// allocates.
[[gnu::tls_model("initial-exec")]] thread_local bool counting = false;
[[gnu::tls_model("initial-exec")]] thread_local int counted = 0;
int counted_in_child = -1;

pid_t (*real_fork)() = nullptr;

void* count(void* p) noexcept {
    if (counting) ++counted;
    return p;
}

void start_counting() { counting = true, counted = 0; }
void stop_counting() { counting = false; }

[[gnu::constructor]] void load() {
    real_fork = reinterpret_cast<pid_t (*)()>(::dlsym(RTLD_NEXT, "fork"));
    ::pthread_atfork(&start_counting, &stop_counting, nullptr);
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] void* malloc(std::size_t n) noexcept { return count(__libc_malloc(n)); }
[[gnu::visibility("default")]] void* calloc(std::size_t n, std::size_t size) noexcept {
    return count(__libc_calloc(n, size));
}
[[gnu::visibility("default")]] void* realloc(void* p, std::size_t n) noexcept { return count(__libc_realloc(p, n)); }
[[gnu::visibility("default")]] void* memalign(std::size_t alignment, std::size_t n) noexcept {
    return count(__libc_memalign(alignment, n));
}
[[gnu::visibility("default")]] void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
    return memalign(alignment, n);
}
[[gnu::visibility("default")]] int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
    *out = memalign(alignment, n);
    return *out ? 0 : ENOMEM;
}
[[gnu::visibility("default")]] void free(void* p) noexcept {
    if (p) count(p);
    __libc_free(p);
}

[[gnu::visibility("default")]] pid_t fork() noexcept {
    const pid_t pid = real_fork();
    if (pid == 0) {
        counting = false;
        counted_in_child = counted;
    }
    return pid;
}

// In a child that fork() made: what its at-fork handlers allocated and freed; -1 elsewhere.
[[gnu::visibility("default")]] int fork_child_allocations() noexcept { return counted_in_child; }

// Whether the process allocates through this library (a sanitizer's allocator, preloaded before it, would win).
[[gnu::visibility("default")]] bool counts_allocations() noexcept {
    auto* allocate = reinterpret_cast<void* (*)(std::size_t)>(::dlsym(RTLD_DEFAULT, "malloc"));
    start_counting();
    void* p = allocate(1);
    stop_counting();
    __libc_free(p);
    return counted == 1;
}
}
