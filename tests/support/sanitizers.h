#pragma once
// Whether this test program is built with a sanitizer. Shadow memory, red
// zones and the freed-memory quarantine make resident-memory figures no
// measure of the agent's own there: memory bounds are checked by the plain
// build, the sanitizer builds check everything else.
namespace qv::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)  // GCC
inline constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED_BUILD = true;
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif

}  // namespace qv::test
