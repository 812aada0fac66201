#include "platform/fpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace cvsb::platform {

void set_ftz_daz() {
#if defined(__x86_64__) || defined(__i386__)
    // FTZ is bit 15, DAZ bit 6 of MXCSR.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}

}  // namespace cvsb::platform
