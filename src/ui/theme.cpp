#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>

namespace cvsb::ui {
namespace {

// The style slots each widget state paints.
constexpr Rgb kPlainFill = kNonInteractive.fill;  // windows, panels, popups
constexpr Rgb kPlainStroke = kNonInteractive.stroke;
constexpr Rgb kPlainText = kNonInteractive.text;
constexpr Rgb kInactiveFill = kInactive.fill;  // frames and buttons at rest
constexpr Rgb kHoveredFill = kHovered.fill;
constexpr Rgb kActiveFill = kActive.fill;  // pressed
constexpr Rgb kWeakText = kInactive.text;  // dimmed text
// The selection is (44, 67, 160) at alpha 90, premultiplied: blended over the
// window fill it gives this opaque colour, which ImGui's straight alpha can show.
constexpr Rgb kSelectionFill{52, 77, 177};
constexpr Rgb kSelectionStroke = kActive.stroke;

struct ColourSlot {
    ImGuiCol col;
    Rgb rgb;
    float alpha = 1.0f;
};

constexpr ColourSlot kColourSlots[] = {
    // non-interactive
    {ImGuiCol_WindowBg, kPlainFill},
    {ImGuiCol_ChildBg, kPlainFill},
    {ImGuiCol_PopupBg, kPlainFill},
    {ImGuiCol_MenuBarBg, kPlainFill},
    {ImGuiCol_Text, kPlainText},
    {ImGuiCol_TextDisabled, kWeakText},
    {ImGuiCol_Border, kControlStroke},  // frames of controls and popups; panels draw none
    {ImGuiCol_Separator, kPlainStroke},
    {ImGuiCol_TableBorderStrong, kPlainStroke},
    {ImGuiCol_TableBorderLight, kPlainStroke},
    {ImGuiCol_TableRowBg, kPlainFill, 0.0f},
    {ImGuiCol_TableRowBgAlt, kFaintBackground},
    // inactive
    {ImGuiCol_FrameBg, kInactiveFill},
    {ImGuiCol_Button, kInactiveFill},
    {ImGuiCol_Header, kInactiveFill},
    // Scroll bar grabs stand out from their track by at least 3:1 (the resting
    // fill would be all but invisible on it).
    {ImGuiCol_ScrollbarGrab, kGray},
    {ImGuiCol_Tab, kInactiveFill},
    {ImGuiCol_TableHeaderBg, kInactiveFill},
    // hovered
    {ImGuiCol_FrameBgHovered, kHoveredFill},
    {ImGuiCol_ButtonHovered, kHoveredFill},
    {ImGuiCol_HeaderHovered, kHoveredFill},
    {ImGuiCol_ScrollbarGrabHovered, kHeadingBlue},
    {ImGuiCol_TabHovered, kHoveredFill},
    {ImGuiCol_SeparatorHovered, kHoveredFill},
    // active (pressed)
    {ImGuiCol_FrameBgActive, kActiveFill},
    {ImGuiCol_ButtonActive, kActiveFill},
    {ImGuiCol_HeaderActive, kActiveFill},
    {ImGuiCol_ScrollbarGrabActive, kSelectionStroke},
    {ImGuiCol_TabActive, kActiveFill},
    {ImGuiCol_SeparatorActive, kActiveFill},
    {ImGuiCol_SliderGrab, kActiveFill},
    {ImGuiCol_SliderGrabActive, kSelectionStroke},
    {ImGuiCol_CheckMark, kPlainText},
    // selection, text fields' and scroll tracks' background
    {ImGuiCol_TextSelectedBg, kSelectionFill},
    {ImGuiCol_NavHighlight, kSelectionStroke},
    {ImGuiCol_ScrollbarBg, kExtremeBackground},
};

}  // namespace

void apply_theme(ImGuiStyle& style, float scale) {
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);
    for (const ColourSlot& s : kColourSlots) style.Colors[s.col] = to_vec4(s.rgb, s.alpha);

    style.WindowRounding = 6.0f;
    style.ChildRounding = 6.0f;
    style.FrameRounding = 6.0f;
    style.PopupRounding = 6.0f;
    style.GrabRounding = 6.0f;
    style.WindowBorderSize = 1.0f;
    style.FrameBorderSize = 1.0f;  // strokes are one pixel wide
    style.PopupBorderSize = 1.0f;
    style.ItemSpacing = ImVec2(8.0f, 6.0f);
    style.FramePadding = ImVec2(10.0f, 5.0f);

    // The screen's scale: strokes in whole pixels, so they stay crisp.
    if (scale > 0.0f && scale != 1.0f) {
        style.ScaleAllSizes(scale);
        const float stroke = std::max(1.0f, std::floor(scale));
        style.WindowBorderSize = stroke;
        style.FrameBorderSize = stroke;
        style.PopupBorderSize = stroke;
    }
}

}  // namespace cvsb::ui
