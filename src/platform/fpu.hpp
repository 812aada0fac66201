// Per-thread flush-to-zero and denormals-are-zero (a no-op on CPUs without them).
#pragma once

namespace cvsb::platform {
void set_ftz_daz();
}
