// The native window shell of the status window: a GLFW window with an OpenGL
// context and Dear ImGui's GLFW + OpenGL3 backends, run on the calling (main)
// thread until it closes. The window opens hidden and is shown, with the
// keyboard, once its first frame is drawn whole. Frames come on input and when the application says
// something it shows changed: a shown window asks every check interval (a wait
// that wakes for that alone draws nothing), a hidden or minimised one sleeps
// until input or wake_gui_window. Keys, characters and mouse buttons reach ImGui
// through an InputQueue (gui_input.hpp). The window follows the screen's scale:
// its sizes are given at scale 1 and multiplied by the content scale (Xft.dpi on
// X11; the monitor's DPI on Windows, per monitor, taking the size Windows
// suggests on a change), and the application is told the scale to rebuild its
// fonts and sizes. The font atlas is the application's: the shell uploads it as
// a one-channel texture whenever on_fonts says it was rebuilt, and frees the
// atlas's pixels once they are on the graphics side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace cvsb::platform {

// Lets the window system's client library be used from several threads (the
// tray runs its own connection), and sets the character type the input method
// needs for text in any script (UTF-8). Call first thing in main, before any
// thread.
void prepare_gui_threads();

// One square icon image, 8-bit RGBA, rows from the top.
struct WindowIcon {
    int size = 0;
    std::vector<std::uint8_t> rgba;
};

struct GuiWindowOptions {
    std::string title;  // also the application (class) name
    // At scale 1; the window multiplies them by its content scale.
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    // How often a shown window with nothing to do asks whether what it shows changed.
    std::chrono::milliseconds check_interval{500};
    // Linux: the window's icons (_NET_WM_ICON). Windows takes the program
    // file's icon resource instead and ignores them.
    std::vector<WindowIcon> icons;
};

// What a frame may ask of the window.
class GuiWindowControl {
public:
    virtual ~GuiWindowControl() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void close() = 0;
};

struct GuiCallbacks {
    // Once, when the window and the ImGui context exist, before the first frame,
    // with the window's content scale (1 at 96 dpi).
    std::function<Status(float scale)> on_create;
    // Between frames, when the content scale changed: rebuild fonts and sizes.
    std::function<void(float scale)> on_scale;
    // Before every frame, outside ImGui's frame: brings the font atlas up to
    // date; true when it was rebuilt (the shell then uploads it again).
    std::function<bool()> on_fonts;
    // After every frame: true when the frame drew texts the atlas could not
    // show yet; it is not shown and the next frame comes at once.
    std::function<bool()> redraw_at_once;
    // After every frame: true when the application has work for the next
    // frames (a scroll settling); it comes at once.
    std::function<bool()> wants_frame;
    // Every frame, between ImGui::NewFrame and ImGui::Render.
    std::function<void(GuiWindowControl&)> on_frame;
    // Looked at before every frame; true closes the window like the user would.
    std::function<bool()> should_close;
    // Asked when the window could be shown the first time: false puts the show
    // off (asked again at a wake-up, else after kShowPutOffLook).
    std::function<bool()> may_show;
    // Once, when the window is first shown, with the number of frames drawn
    // before (at least the one it shows).
    std::function<void(int frames_drawn)> on_shown;
    // Once, after the last frame, while the window still exists.
    std::function<void()> on_closed;
    // Asked while a shown window waits with nothing to do, once per check
    // interval: true when what it shows changed (it then draws a frame).
    std::function<bool()> shown_changed;
};

// What the loop does after a frame.
struct FrameWait {
    bool now = false;  // the next frame comes at once
    // Otherwise it waits for input, at most this long (none: for as long as it takes).
    std::optional<std::chrono::milliseconds> limit;
    bool check_shown = false;  // when the limit passes, ask shown_changed before drawing
};
struct FrameState {
    bool visible = true;         // shown and not minimised
    bool redraw = false;         // the frame could not be shown (new characters)
    bool busy = false;           // the application wants the next frame
    bool input_left = false;     // queued input waits for the next frame
    int settle_frames = 0;       // frames still owed after input (layout settles)
    bool key_held = false;       // a key is down: its repeats need frames
    bool opening = false;        // not shown yet: its frames come at once until one is drawn whole
    bool show_put_off = false;   // drawn whole, but the application puts the first show off
};
inline constexpr std::chrono::milliseconds kKeyRepeatFrame{50};
inline constexpr std::chrono::milliseconds kShowPutOffLook{50};
// A frame that could not be shown, a busy application, queued input, owed
// frames and the frames of a window not shown yet come at once; a first show
// put off is asked for again after kShowPutOffLook; a held key brings frames at
// its repeat pace; otherwise a shown window waits up to the check interval and
// then asks, a hidden one waits for input alone.
FrameWait plan_frame_wait(const FrameState& state, std::chrono::milliseconds check_interval);
// An opening window is shown after the first frame drawn whole: every character
// in the atlas (no redraw owed) and the layout settled (no frames owed).
bool first_show_due(const FrameState& state);

// Ends the window's wait for input at once and brings a frame; callable from any
// thread (the tray's commands, a finished dialog, a stop or restart request).
// Without a window it ends wait_for_gui_wake instead.
void wake_gui_window();
// For a program whose window could not open: waits until wake_gui_window is
// called (also a call made since the last wait) or `limit` passes.
void wait_for_gui_wake(std::chrono::milliseconds limit);

// For a window thread that waits on another thread: lets that thread's
// synchronous calls into this thread's windows through (on Windows, a thread
// that destroys its own window may have to wait for them); nothing elsewhere.
void serve_window_calls();

// Opens the window, runs it until it closes and tears it down. Errors (no
// display, no OpenGL, a failing on_create) read "GLFW runtime error: ...".
Status run_gui_window(const GuiWindowOptions& options, const GuiCallbacks& callbacks);

}  // namespace cvsb::platform
