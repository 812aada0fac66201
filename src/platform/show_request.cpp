#include "platform/show_request.hpp"

#include <utility>

namespace cvsb::platform {

// Both systems' listeners take every bell; a caller that only shows the window
// ignores the others.
Result<std::unique_ptr<ShowRequestListener>> ShowRequestListener::start(const std::filesystem::path& dir,
                                                                        std::function<void()> on_show) {
    return start(dir, [on_show = std::move(on_show)](Bell bell) {
        if (bell == Bell::ShowWindow) on_show();
    });
}

}  // namespace cvsb::platform
