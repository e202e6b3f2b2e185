// Whether the test program was built with a sanitizer (address, thread or
// memory): every step runs several times slower and holds more memory (the
// sanitizer's shadow, its quarantine of freed blocks), which bounds on time
// and memory allow for.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMARIS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LUMARIS_TEST_SANITIZED 1
#endif
#endif
#ifndef LUMARIS_TEST_SANITIZED
#define LUMARIS_TEST_SANITIZED 0
#endif

inline constexpr bool kTestSanitized = LUMARIS_TEST_SANITIZED != 0;

// Whether it was built with the thread sanitizer, whose shadow is four bytes
// for every byte the program touches (all of it resident).
#if defined(__SANITIZE_THREAD__)
#define LUMARIS_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMARIS_TEST_TSAN 1
#endif
#endif
#ifndef LUMARIS_TEST_TSAN
#define LUMARIS_TEST_TSAN 0
#endif

inline constexpr bool kTestThreadSanitized = LUMARIS_TEST_TSAN != 0;
