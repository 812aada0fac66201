// The native window shell of the status window: a GLFW window with an OpenGL
// context and Dear ImGui's GLFW + OpenGL3 backends, run on the calling (main)
// thread until it closes. Frames come on input and at least every repaint
// interval, also while the window is hidden, so queued commands are handled.
// Keys, characters and mouse buttons reach ImGui through an InputQueue
// (gui_input.hpp). The font atlas is the application's: the shell uploads it
// as a one-channel texture whenever on_fonts says it was rebuilt, and frees
// the atlas's pixels once they are on the graphics side.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "util/error.hpp"

namespace cvsb::platform {

// Lets the window system's client library be used from several threads (the
// tray runs its own connection), and sets the character type the input method
// needs for text in any script (UTF-8). Call first thing in main, before any
// thread.
void prepare_gui_threads();

struct GuiWindowOptions {
    std::string title;  // also the application (class) name
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    std::chrono::milliseconds repaint_interval{500};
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
    // Once, when the window and the ImGui context exist, before the first frame.
    std::function<Status()> on_create;
    // Before every frame, outside ImGui's frame: brings the font atlas up to
    // date; true when it was rebuilt (the shell then uploads it again).
    std::function<bool()> on_fonts;
    // After every frame: true when the frame drew texts the atlas could not
    // show yet; it is not shown and the next frame comes at once.
    std::function<bool()> redraw_at_once;
    // Every frame, between ImGui::NewFrame and ImGui::Render.
    std::function<void(GuiWindowControl&)> on_frame;
    // Looked at before every frame; true closes the window like the user would.
    std::function<bool()> should_close;
    // Once, after the last frame, while the window still exists.
    std::function<void()> on_closed;
};

// How long the window waits for input after a frame that started at
// `frame_start`: the repaint interval less what the frame took, so frames come
// at least once per interval.
inline std::chrono::steady_clock::duration wait_after_frame(std::chrono::steady_clock::time_point frame_start,
                                                            std::chrono::steady_clock::time_point now,
                                                            std::chrono::steady_clock::duration interval) {
    const auto took = std::max(now - frame_start, std::chrono::steady_clock::duration::zero());
    return std::max(interval - took, std::chrono::steady_clock::duration::zero());
}

// Ends the window's wait for input at once; callable from any thread.
void wake_gui_window();

// For a window thread that waits on another thread: lets that thread's
// synchronous calls into this thread's windows through (on Windows, a thread
// that destroys its own window may have to wait for them); nothing elsewhere.
void serve_window_calls();

// Opens the window, runs it until it closes and tears it down. Errors (no
// display, no OpenGL, a failing on_create) read "GLFW runtime error: ...".
Status run_gui_window(const GuiWindowOptions& options, const GuiCallbacks& callbacks);

}  // namespace cvsb::platform
