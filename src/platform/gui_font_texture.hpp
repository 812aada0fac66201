// The font atlas on the graphics side: one byte per pixel where the driver can
// swizzle a one-channel texture into white with coverage as alpha (OpenGL 3.3
// or ARB_texture_swizzle), else the four-byte form ImGui's renderer expects.
// The atlas's CPU-side pixels are freed once uploaded. Needs the window's
// OpenGL context to be current.
#pragma once

#include <imgui.h>

namespace cvsb::platform {

// Uploads the built atlas into `texture` (created on first use), makes it the
// atlas's texture id and frees the atlas's pixels.
void upload_font_texture(ImFontAtlas& atlas, unsigned& texture, bool one_channel);
void delete_font_texture(ImFontAtlas& atlas, unsigned& texture);

}  // namespace cvsb::platform
