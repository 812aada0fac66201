// Unicode lower-case mapping of one character, from the system's C.UTF-8
// character tables (ASCII letters only where those tables are missing).
#pragma once

namespace cvsb::platform {

// The simple (one-to-one) lower-case mapping of `c`.
char32_t unicode_lower(char32_t c);

}  // namespace cvsb::platform
