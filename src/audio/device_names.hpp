// Device-name normalisation: strips the "N- " renumbering prefixes the OS puts
// before a device name (or right after a "(") and tidies white space, so a
// renumbered microphone can still be recognised by its name.
#pragma once

#include <string>
#include <string_view>

namespace cvsb::audio {

// Drops one digits-and-"- " prefix at the start and after each "(", collapses
// interior white-space runs to one space (dropping a run before ")"), trims both
// ends. Letter case is kept. Pure.
std::string normalize_device_name(std::string_view name);

}  // namespace cvsb::audio
