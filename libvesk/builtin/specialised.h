// Internal switches of the specialised code (the public one, which turns all
// of it off, is setSpecialisedCode in libvesk.h).
#ifndef LIBVESK_BUILTIN_SPECIALISED_H
#define LIBVESK_BUILTIN_SPECIALISED_H

namespace libvesk {

// Whether blocks started now take the build of the fused loops for wide
// vectors: true by default when the processor has them. Turning it on where
// the processor lacks them changes nothing. For tests, which compare both.
bool wideVectorCode();
void setWideVectorCode(bool on);

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_SPECIALISED_H
