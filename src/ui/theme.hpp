// The status window's look: the named colours its sections use, and the dark
// theme (widget-state fills and strokes, corner radius, spacing) applied to an
// ImGui style once when the window is created.
#pragma once

#include <cstdint>

#include <imgui.h>

namespace cvsb::ui {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

inline ImVec4 to_vec4(Rgb c, float alpha = 1.0f) {
    return ImVec4(static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f,
                  static_cast<float>(c.b) / 255.0f, alpha);
}

// Named colours of the page.
inline constexpr Rgb kHeadingBlue{147, 180, 255};  // section headings, status values
inline constexpr Rgb kTitleBlue{76, 111, 255};     // product title, step numbers
inline constexpr Rgb kGray{138, 155, 192};         // keys, notes, log details
inline constexpr Rgb kAmber{250, 204, 21};         // editor warnings
inline constexpr Rgb kRed{231, 76, 60};            // errors, the no-microphones text
inline constexpr Rgb kGreen{52, 211, 153};         // success messages
inline constexpr Rgb kTextWhite{231, 236, 255};    // the How to use step texts

// The border of a control at rest (buttons, text fields, tick boxes, radio
// buttons, combo boxes): at least 3:1 against the window, a striped row and the
// control's own fill, so a control is seen as one (its fill alone is barely
// darker or lighter than what is around it).
inline constexpr Rgb kControlStroke{100, 114, 150};

// The theme's widget states. ImGui's style has one text and one border colour
// for every state, so a button sets its own text and border from these.
struct WidgetState {
    Rgb fill, stroke, text;
};
inline constexpr WidgetState kNonInteractive{{12, 16, 27}, {30, 42, 58}, {231, 236, 255}};
inline constexpr WidgetState kInactive{{28, 35, 51}, kControlStroke, {138, 155, 192}};
inline constexpr WidgetState kHovered{{42, 51, 82}, {76, 111, 255}, {231, 236, 255}};
inline constexpr WidgetState kActive{{76, 111, 255}, {107, 138, 255}, {231, 236, 255}};

// Fills of the theme that sections may need beyond the style's own slots.
inline constexpr Rgb kExtremeBackground{26, 31, 46};  // text fields, scroll tracks
inline constexpr Rgb kFaintBackground{20, 25, 38};    // striped rows

// Dark visuals with the window's colours, radius 6, item spacing 8 x 6 and
// button padding 10 x 5; every size (paddings, spacings, rounding, scroll bar,
// strokes) multiplied by the screen's `scale`. The keyboard's focus frame is
// drawn in the accent, kActive's stroke.
void apply_theme(ImGuiStyle& style, float scale = 1.0f);

}  // namespace cvsb::ui
