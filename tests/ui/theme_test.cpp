#include "ui/theme.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <imgui.h>

namespace cvsb::ui {
namespace {

// WCAG relative luminance and contrast ratio.
double luminance(const ImVec4& c) {
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.x) + 0.7152 * lin(c.y) + 0.0722 * lin(c.z);
}
double contrast(const ImVec4& a, const ImVec4& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A scroll bar's grab must be seen on its track, at rest, hovered and dragged.
TEST(Theme, ScrollBarGrabsStandOutFromTheirTrack) {
    ImGuiStyle style;
    apply_theme(style);
    const ImVec4 track = style.Colors[ImGuiCol_ScrollbarBg];
    EXPECT_EQ(track.x, to_vec4(kExtremeBackground).x);
    for (ImGuiCol grab : {ImGuiCol_ScrollbarGrab, ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ScrollbarGrabActive}) {
        EXPECT_GE(contrast(style.Colors[grab], track), 3.0) << "grab colour " << grab;
        EXPECT_EQ(style.Colors[grab].w, 1.0f);
    }
}

// Controls are told by their borders (WCAG 1.4.11): at rest, hovered and
// pressed, at least 3:1 against the window, a striped row, a text field's and a
// button's fill.
TEST(Theme, ControlBordersStandOutFromWhatIsAroundThem) {
    ImGuiStyle style;
    apply_theme(style);
    const ImVec4 backgrounds[] = {style.Colors[ImGuiCol_WindowBg], style.Colors[ImGuiCol_TableRowBgAlt],
                                  to_vec4(kExtremeBackground), style.Colors[ImGuiCol_FrameBg],
                                  style.Colors[ImGuiCol_Button]};
    const ImVec4 borders[] = {style.Colors[ImGuiCol_Border], to_vec4(kInactive.stroke), to_vec4(kHovered.stroke)};
    for (const ImVec4& border : borders) {
        for (const ImVec4& back : backgrounds) {
            EXPECT_GE(contrast(border, back), 3.0)
                << "border (" << border.x * 255 << ", " << border.y * 255 << ", " << border.z * 255 << ") on ("
                << back.x * 255 << ", " << back.y * 255 << ", " << back.z * 255 << ")";
        }
    }
    EXPECT_EQ(style.FrameBorderSize, 1.0f);  // text fields, tick boxes and radio buttons draw it
    EXPECT_GE(contrast(to_vec4(kActive.stroke), style.Colors[ImGuiCol_WindowBg]), 3.0);
}

}  // namespace
}  // namespace cvsb::ui
