#include "platform/windows/handle_io.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/windows/win_text.hpp"

namespace cvsb::platform {

Status write_all_to_handle(void* handle, std::string_view bytes, std::size_t* written) {
    std::size_t done = 0;
    if (written) *written = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(handle, bytes.data() + done, chunk, &n, nullptr)) return win_error(GetLastError());
        done += n;
        if (written) *written = done;
    }
    return {};
}

}  // namespace cvsb::platform
