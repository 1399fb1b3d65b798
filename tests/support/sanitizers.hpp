// Which sanitizer a test program is built with, for the few cases a sanitizer's runtime cannot
// carry: ThreadSanitizer's does not carry a threaded program through fork (the child may hang in
// it), so the cases that fork run in the other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif
#else
constexpr bool THREAD_SANITIZER = false;
#endif
