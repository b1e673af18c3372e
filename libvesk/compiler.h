// Small portable wrappers for compiler hints used on hot paths: forced
// inlining, branch likelihood, cache prefetch and keeping a branch. Each falls
// back to plain code where the compiler offers no such hint; none changes what
// code computes.
#ifndef LIBVESK_COMPILER_H
#define LIBVESK_COMPILER_H

// Forced inlining applies to optimised builds only: the compiled context
// programs and the fused loops inline hundreds of copies of the instruction
// and component steps, which an optimiser folds into little code but which an
// unoptimised (debug, sanitizer) build would have to compile as they stand.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__OPTIMIZE__)
#define VESK_INLINE inline __attribute__((always_inline))
#elif defined(__GNUC__) || defined(__clang__)
#define VESK_INLINE inline
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VESK_NOINLINE __attribute__((noinline))
#define VESK_LIKELY(x) __builtin_expect(!!(x), 1)
#define VESK_UNLIKELY(x) __builtin_expect(!!(x), 0)
// Asks for the cache line holding *p, for reading and writing soon.
#define VESK_PREFETCH(p) __builtin_prefetch((p), 1, 3)
// Placed on both sides of a branch, keeps the compiler from turning it into a
// conditional move or a computed value.
#define VESK_KEEP_BRANCH() __asm__ volatile("")
#else
#define VESK_INLINE inline
#define VESK_NOINLINE
#define VESK_LIKELY(x) (x)
#define VESK_UNLIKELY(x) (x)
#define VESK_PREFETCH(p) ((void)(p))
#define VESK_KEEP_BRANCH() ((void)0)
#endif

// VESK_WIDE marks a function to be built for x86-64 processors with 256-bit
// integer vectors (AVX2) as well; callers check that the processor has them first.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VESK_WIDE_VECTORS 1
#define VESK_WIDE __attribute__((target("avx2")))
#else
#define VESK_WIDE_VECTORS 0
#define VESK_WIDE
#endif

#endif  // LIBVESK_COMPILER_H
