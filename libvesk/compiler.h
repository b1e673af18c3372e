// Small portable wrappers for compiler hints used on hot paths: forced
// inlining, branch likelihood and cache prefetch. Each falls back to plain
// code where the compiler offers no such hint; none changes what code computes.
#ifndef LIBVESK_COMPILER_H
#define LIBVESK_COMPILER_H

#if defined(__GNUC__) || defined(__clang__)
#define VESK_INLINE inline __attribute__((always_inline))
#define VESK_LIKELY(x) __builtin_expect(!!(x), 1)
#define VESK_UNLIKELY(x) __builtin_expect(!!(x), 0)
// Asks for the cache line holding *p, for reading and writing soon.
#define VESK_PREFETCH(p) __builtin_prefetch((p), 1, 3)
#else
#define VESK_INLINE inline
#define VESK_LIKELY(x) (x)
#define VESK_UNLIKELY(x) (x)
#define VESK_PREFETCH(p) ((void)(p))
#endif

#endif  // LIBVESK_COMPILER_H
