#include "platform/gui_window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/gui_font_texture.hpp"
#include "platform/gui_input.hpp"
#include "platform/gui_window_os.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

namespace cvsb::platform {
namespace {

std::mutex g_error_mutex;
std::string g_last_error;  // GLFW's last error description

void remember_glfw_error(int code, const char* description) {
    std::lock_guard lock(g_error_mutex);
    g_last_error = description ? description : "GLFW error " + std::to_string(code);
}

Error glfw_error(const std::string& fallback) {
    std::lock_guard lock(g_error_mutex);
    return Error("GLFW runtime error: " + (g_last_error.empty() ? fallback : g_last_error));
}

// What the application may do to the window. It opens hidden and is shown once
// its first frame is drawn (show_first), so its first picture is the page; a
// show or a focus asked for before then is that first show's, and a hide keeps
// it hidden.
class Control final : public GuiWindowControl {
public:
    explicit Control(GLFWwindow* w) : w_(w) {}
    void show() override {
        if (opening_) return;
        glfwShowWindow(w_);
        // A minimised window stays on the taskbar unless it is restored too.
        if (glfwGetWindowAttrib(w_, GLFW_ICONIFIED)) glfwRestoreWindow(w_);
    }
    void hide() override {
        opening_ = false;
        glfwHideWindow(w_);
    }
    void focus() override {
        if (!opening_) glfwFocusWindow(w_);
    }
    void close() override { glfwSetWindowShouldClose(w_, GLFW_TRUE); }

    bool opening() const { return opening_; }
    // Shows the window and gives it the keyboard (GLFW focuses a window it
    // shows: on Windows it asks for the foreground).
    void show_first() {
        opening_ = false;
        show();
    }

private:
    GLFWwindow* w_;
    bool opening_ = true;
};

constexpr ModifierKeys kGlfwModifiers{GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL, GLFW_KEY_LEFT_SHIFT,
                                      GLFW_KEY_RIGHT_SHIFT,   GLFW_KEY_LEFT_ALT,      GLFW_KEY_RIGHT_ALT,
                                      GLFW_KEY_LEFT_SUPER,    GLFW_KEY_RIGHT_SUPER};

// Set by wake_gui_window from any thread; the loop takes it.
std::atomic<bool> g_woken{false};

// Whether GLFW is up, so that a wake from another thread posts its event only
// between glfwInit and glfwTerminate; and the wake of a program without a
// window (wait_for_gui_wake).
std::mutex g_wake_mutex;
std::condition_variable g_wake_cv;
bool g_glfw_up = false;
bool g_woken_without_window = false;

void set_glfw_up(bool up) {
    std::lock_guard lock(g_wake_mutex);
    g_glfw_up = up;
}

// What the window's callbacks saw since the loop last looked.
struct WindowEvents {
    InputQueue input{kGlfwModifiers};
    bool any = false;                 // something happened that wants a frame
    std::optional<float> new_scale;   // the content scale changed
};

WindowEvents& events_of(GLFWwindow* w) { return *static_cast<WindowEvents*>(glfwGetWindowUserPointer(w)); }

// Keys, characters, buttons and the pointer go through the queue; focus, the
// pointer entering and the wheel straight to the ImGui backend. Every one of
// them, an expose, a resize or a minimise brings a frame.
void install_callbacks(GLFWwindow* w, WindowEvents& events) {
    glfwSetWindowUserPointer(w, &events);
    glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int, int action, int) {
        WindowEvents& e = events_of(win);
        if (action == GLFW_PRESS || action == GLFW_RELEASE) e.input.push(InputEvent::key(key, action == GLFW_PRESS));
        e.any = true;
    });
    glfwSetCharCallback(w, [](GLFWwindow* win, unsigned c) {
        events_of(win).input.push(InputEvent::text(c));
        events_of(win).any = true;
    });
    glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int) {
        events_of(win).input.push(InputEvent::button(button, action == GLFW_PRESS));
        events_of(win).any = true;
    });
    glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
        events_of(win).input.push(InputEvent::pointer(static_cast<float>(x), static_cast<float>(y)));
        events_of(win).any = true;
    });
    glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int focused) {
        ImGui_ImplGlfw_WindowFocusCallback(win, focused);
        events_of(win).any = true;
    });
    glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int entered) {
        ImGui_ImplGlfw_CursorEnterCallback(win, entered);
        events_of(win).any = true;
    });
    glfwSetScrollCallback(w, [](GLFWwindow* win, double x, double y) {
        ImGui_ImplGlfw_ScrollCallback(win, x, y);
        events_of(win).any = true;
    });
    glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) { events_of(win).any = true; });
    glfwSetFramebufferSizeCallback(w, [](GLFWwindow* win, int, int) { events_of(win).any = true; });
    glfwSetWindowIconifyCallback(w, [](GLFWwindow* win, int) { events_of(win).any = true; });
    glfwSetWindowContentScaleCallback(w, [](GLFWwindow* win, float x, float) {
        events_of(win).new_scale = x;
        events_of(win).any = true;
    });
}

float content_scale(GLFWwindow* w) {
    float x = 1.0f, y = 1.0f;
    glfwGetWindowContentScale(w, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

int scaled(int size, float scale) { return static_cast<int>(std::lround(static_cast<float>(size) * scale)); }

void set_size_limits(GLFWwindow* w, const GuiWindowOptions& options, float scale) {
    glfwSetWindowSizeLimits(w, scaled(options.min_width, scale), scaled(options.min_height, scale), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
}

// A new scale: new limits, and the window keeps its size in logical units (the
// size Windows suggests; its old minimum may have clamped it).
void rescale(GLFWwindow* w, const GuiWindowOptions& options, float from, float to) {
    int width = 0, height = 0;
    glfwGetWindowSize(w, &width, &height);
    set_size_limits(w, options, to);
    const int want_w = std::max(scaled(options.min_width, to), static_cast<int>(std::lround(width / from * to)));
    const int want_h = std::max(scaled(options.min_height, to), static_cast<int>(std::lround(height / from * to)));
    const bool suggested_taken = std::abs(width - want_w) <= 2 && std::abs(height - want_h) <= 2;
    if (!suggested_taken && !glfwGetWindowAttrib(w, GLFW_MAXIMIZED)) glfwSetWindowSize(w, want_w, want_h);
}

bool key_held(const ImGuiIO& io) {
    return std::any_of(std::begin(io.KeysDown), std::end(io.KeysDown), [](bool d) { return d; });
}

bool can_swizzle(GLFWwindow* w) {
    const int major = glfwGetWindowAttrib(w, GLFW_CONTEXT_VERSION_MAJOR);
    const int minor = glfwGetWindowAttrib(w, GLFW_CONTEXT_VERSION_MINOR);
    return major > 3 || (major == 3 && minor >= 3) || glfwExtensionSupported("GL_ARB_texture_swizzle");
}

// Everything built so far, torn down in reverse on every way out.
struct Session {
    bool glfw = false;
    GLFWwindow* window = nullptr;
    bool imgui = false;
    bool glfw_backend = false;
    bool gl_backend = false;
    unsigned font_texture = 0;

    ~Session() {
        if (font_texture) delete_font_texture(*ImGui::GetIO().Fonts, font_texture);
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        if (imgui) ImGui::DestroyContext();
        if (window) glfwDestroyWindow(window);
        if (glfw) {
            set_glfw_up(false);
            glfwTerminate();
        }
    }
};

// Set-up: GLFW, the window (hidden, at the monitor's scale, with its limits
// and icons) and its OpenGL context.
Status open_hidden_window(Session& s, const GuiWindowOptions& options) {
    if (!glfwInit()) return glfw_error("cannot initialise GLFW");
    s.glfw = true;
    set_glfw_up(true);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.title.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title.c_str());
    // Shown once its first frame is drawn, with its minimum size already set,
    // so neither the user nor the window manager meets it unfinished.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // The size is in logical units: GLFW multiplies it by the monitor's scale and,
    // on Windows, takes the size the system suggests when the scale changes.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    s.window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!s.window) return glfw_error("cannot create the window");
    set_size_limits(s.window, options, content_scale(s.window));
    set_window_icons(s.window, options.icons);
    glfwMakeContextCurrent(s.window);
    glfwSwapInterval(1);
    return {};
}

// Set-up: ImGui's context and its GLFW and OpenGL3 backends, the window's
// callbacks feeding `events`. True in `one_channel` when the atlas can go up as
// one byte a pixel.
Status start_imgui(Session& s, WindowEvents& events, bool& one_channel) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    s.imgui = true;
    if (!ImGui_ImplGlfw_InitForOpenGL(s.window, false)) return glfw_error("cannot set up the ImGui GLFW backend");
    s.glfw_backend = true;
    install_callbacks(s.window, events);
    if (!ImGui_ImplOpenGL3_Init("#version 130")) return glfw_error("cannot set up the ImGui OpenGL backend");
    s.gl_backend = true;
    // The renderer's own font texture would hold four bytes a pixel: make its
    // shaders now, over an empty atlas, and drop that texture; the application's
    // atlas is uploaded before the first frame.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui::GetIO().Fonts->Clear();
    one_channel = can_swizzle(s.window);
    return {};
}

// What a pass of the loop works with.
struct Loop {
    const GuiWindowOptions& options;
    const GuiCallbacks& callbacks;
    Session& s;
    WindowEvents& events;
    Control& control;
    bool one_channel = false;
    float scale = 1.0f;
    FrameState frame;
    int frames_drawn = 0;  // before the first show
};

// True when the application asked to close: the window closes as the user would close it.
bool close_asked(Loop& loop) {
    if (!loop.callbacks.should_close || !loop.callbacks.should_close()) return false;
    glfwSetWindowShouldClose(loop.s.window, GLFW_TRUE);
    return true;
}

// A new content scale: the window's limits and size follow, the application rebuilds its fonts and sizes.
void follow_scale(Loop& loop) {
    if (loop.events.new_scale && *loop.events.new_scale != loop.scale) {
        rescale(loop.s.window, loop.options, loop.scale, *loop.events.new_scale);
        loop.scale = *loop.events.new_scale;
        if (loop.callbacks.on_scale) loop.callbacks.on_scale(loop.scale);
    }
    loop.events.new_scale.reset();
}

// The frame: the atlas brought up to date, the application's frame built and,
// unless it wants characters the atlas lacks, drawn over the page's own
// background (also into a window still opening, which shows it next).
void draw_frame(Loop& loop) {
    ImGuiIO& io = ImGui::GetIO();
    const GuiCallbacks& cb = loop.callbacks;
    const bool fonts_rebuilt = cb.on_fonts && cb.on_fonts();
    if (fonts_rebuilt || loop.s.font_texture == 0) upload_font_texture(*io.Fonts, loop.s.font_texture, loop.one_channel);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    loop.frame.input_left = loop.events.input.feed(io);
    ImGui::NewFrame();
    if (cb.on_frame) cb.on_frame(loop.control);
    ImGui::Render();
    loop.frame.redraw = cb.redraw_at_once && cb.redraw_at_once();
    loop.frame.busy = cb.wants_frame && cb.wants_frame();
    GLFWwindow* w = loop.s.window;
    const bool visible = glfwGetWindowAttrib(w, GLFW_VISIBLE) && !glfwGetWindowAttrib(w, GLFW_ICONIFIED);
    loop.frame.opening = loop.control.opening();
    if (!loop.frame.redraw && (visible || loop.frame.opening)) {
        int fb_w = 0, fb_h = 0;
        glfwGetFramebufferSize(w, &fb_w, &fb_h);
        glViewport(0, 0, fb_w, fb_h);
        const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(bg.x, bg.y, bg.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(w);
        if (loop.frame.opening) ++loop.frames_drawn;
    }
    // Shown or hidden by this frame: the next ones settle the layout.
    if (visible != loop.frame.visible) loop.frame.settle_frames = std::max(loop.frame.settle_frames, 2);
    loop.frame.visible = visible;
    loop.frame.key_held = key_held(io);
}

// The first show, once a frame was drawn whole and the application lets it.
void show_when_drawn(Loop& loop) {
    loop.frame.show_put_off = false;
    if (!first_show_due(loop.frame)) return;
    if (loop.callbacks.may_show && !loop.callbacks.may_show()) {
        loop.frame.show_put_off = true;
        return;
    }
    loop.control.show_first();
    loop.frame.opening = false;
    loop.frame.visible = true;
    loop.frame.settle_frames = std::max(loop.frame.settle_frames, 2);
    if (loop.callbacks.on_shown) loop.callbacks.on_shown(loop.frames_drawn);
}

// Waits for what brings the next frame (plan_frame_wait): input, a wake-up, or
// a change of what a shown window shows, asked once per check interval.
void wait_for_next_frame(Loop& loop) {
    FrameState& frame = loop.frame;
    WindowEvents& events = loop.events;
    events.any = false;
    for (;;) {
        const FrameWait wait = plan_frame_wait(frame, loop.options.check_interval);
        bool go = true;
        bool changed = false;  // what the window shows changed meanwhile
        if (wait.now) {
            if (frame.settle_frames > 0) --frame.settle_frames;
            glfwPollEvents();
        } else {
            if (wait.limit) {
                glfwWaitEventsTimeout(std::chrono::duration<double>(*wait.limit).count());
            } else {
                glfwWaitEvents();
            }
            changed = wait.check_shown && loop.callbacks.shown_changed && loop.callbacks.shown_changed();
            go = events.any || glfwWindowShouldClose(loop.s.window) || (wait.limit && !wait.check_shown) || changed;
        }
        const bool woken = g_woken.exchange(false);
        if (woken) go = true;
        // Input, a wake-up and what they change take a frame or two more to
        // settle (a row that grew is measured in the frame that draws it).
        if (events.any || woken || changed) frame.settle_frames = std::max(frame.settle_frames, 2);
        events.any = false;
        if (go) return;
    }
}

}  // namespace

void wake_gui_window() {
    g_woken = true;
    {
        std::lock_guard lock(g_wake_mutex);
        if (g_glfw_up) glfwPostEmptyEvent();
        g_woken_without_window = true;
    }
    g_wake_cv.notify_all();
}

void wait_for_gui_wake(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_wake_mutex);
    g_wake_cv.wait_for(lock, limit, [] { return g_woken_without_window; });
    g_woken_without_window = false;
}

FrameWait plan_frame_wait(const FrameState& state, std::chrono::milliseconds check_interval) {
    FrameWait wait;
    if (state.redraw || state.busy || state.input_left || state.settle_frames > 0 ||
        (state.opening && !state.show_put_off)) {
        wait.now = true;
    } else if (state.opening) {
        wait.limit = kShowPutOffLook;
    } else if (state.key_held) {
        wait.limit = kKeyRepeatFrame;
    } else if (state.visible) {
        wait.limit = check_interval;
        wait.check_shown = true;
    }
    return wait;
}

bool first_show_due(const FrameState& state) { return state.opening && !state.redraw && state.settle_frames == 0; }

Status run_gui_window(const GuiWindowOptions& options, const GuiCallbacks& callbacks) {
    {
        std::lock_guard lock(g_error_mutex);
        g_last_error.clear();
    }
    glfwSetErrorCallback(remember_glfw_error);
    WindowEvents events;  // outlives the window whose callbacks fill it
    Session s;
    CVSB_TRY_VOID(open_hidden_window(s, options));
    bool one_channel = false;
    CVSB_TRY_VOID(start_imgui(s, events, one_channel));
    const float scale = content_scale(s.window);
    if (callbacks.on_create) {
        if (auto created = callbacks.on_create(scale); !created) {
            return Error("GLFW runtime error: " + created.error().chain_text());
        }
    }
    // What the system paints before a frame comes (at a show, a strip a resize
    // uncovers) is the page's own colour, not black.
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    set_window_background(s.window, bg.x, bg.y, bg.z);

    Control control(s.window);
    FrameState first;
    first.visible = false;
    first.opening = true;
    first.settle_frames = 2;  // ImGui settles layout (auto-fit sizes) over a frame or two
    Loop loop{options, callbacks, s, events, control, one_channel, scale, first, 0};
    while (!glfwWindowShouldClose(s.window) && !close_asked(loop)) {
        follow_scale(loop);
        draw_frame(loop);
        show_when_drawn(loop);
        wait_for_next_frame(loop);
    }
    if (callbacks.on_closed) callbacks.on_closed();
    return {};
}

}  // namespace cvsb::platform
