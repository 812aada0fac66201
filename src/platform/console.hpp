// Standard output as the logger uses it: each write lands whole, flushed, even
// when other threads write at the same time.
#pragma once

#include <string_view>

namespace cvsb::platform {

// Writes `bytes` to standard output under the stream's lock and flushes it.
void write_stdout_whole(std::string_view bytes);

}  // namespace cvsb::platform
