#include "platform/gui_window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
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

class Control final : public GuiWindowControl {
public:
    explicit Control(GLFWwindow* w) : w_(w) {}
    void show() override {
        glfwShowWindow(w_);
        // A minimised window stays on the taskbar unless it is restored too.
        if (glfwGetWindowAttrib(w_, GLFW_ICONIFIED)) glfwRestoreWindow(w_);
    }
    void hide() override { glfwHideWindow(w_); }
    void focus() override { glfwFocusWindow(w_); }
    void close() override { glfwSetWindowShouldClose(w_, GLFW_TRUE); }

private:
    GLFWwindow* w_;
};

constexpr ModifierKeys kGlfwModifiers{GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL, GLFW_KEY_LEFT_SHIFT,
                                      GLFW_KEY_RIGHT_SHIFT,   GLFW_KEY_LEFT_ALT,      GLFW_KEY_RIGHT_ALT,
                                      GLFW_KEY_LEFT_SUPER,    GLFW_KEY_RIGHT_SUPER};

// Set by wake_gui_window from any thread; the loop takes it.
std::atomic<bool> g_woken{false};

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
        if (glfw) glfwTerminate();
    }
};

}  // namespace

void wake_gui_window() {
    g_woken = true;
    glfwPostEmptyEvent();
}

FrameWait plan_frame_wait(const FrameState& state, std::chrono::milliseconds check_interval) {
    FrameWait wait;
    if (state.redraw || state.busy || state.input_left || state.settle_frames > 0) {
        wait.now = true;
    } else if (state.key_held) {
        wait.limit = kKeyRepeatFrame;
    } else if (state.visible) {
        wait.limit = check_interval;
        wait.check_shown = true;
    }
    return wait;
}

Status run_gui_window(const GuiWindowOptions& options, const GuiCallbacks& callbacks) {
    {
        std::lock_guard lock(g_error_mutex);
        g_last_error.clear();
    }
    glfwSetErrorCallback(remember_glfw_error);
    WindowEvents events;  // outlives the window whose callbacks fill it
    Session s;
    if (!glfwInit()) return glfw_error("cannot initialise GLFW");
    s.glfw = true;

    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.title.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title.c_str());
    // Shown once its minimum size is set, so the window manager never sees it without.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // The size is in logical units: GLFW multiplies it by the monitor's scale and,
    // on Windows, takes the size the system suggests when the scale changes.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    s.window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!s.window) return glfw_error("cannot create the window");
    float scale = content_scale(s.window);
    set_size_limits(s.window, options, scale);
    set_window_icons(s.window, options.icons);
    glfwShowWindow(s.window);
    glfwMakeContextCurrent(s.window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    s.imgui = true;
    ImGuiIO& io = ImGui::GetIO();
    if (!ImGui_ImplGlfw_InitForOpenGL(s.window, false)) return glfw_error("cannot set up the ImGui GLFW backend");
    s.glfw_backend = true;
    install_callbacks(s.window, events);
    if (!ImGui_ImplOpenGL3_Init("#version 130")) return glfw_error("cannot set up the ImGui OpenGL backend");
    s.gl_backend = true;
    // The renderer's own font texture would hold four bytes a pixel: make its
    // shaders now, over an empty atlas, and drop that texture; the application's
    // atlas is uploaded below.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts->Clear();
    const bool one_channel = can_swizzle(s.window);

    if (callbacks.on_create) {
        if (auto created = callbacks.on_create(scale); !created) {
            return Error("GLFW runtime error: " + created.error().chain_text());
        }
    }

    Control control(s.window);
    FrameState frame;
    frame.settle_frames = 2;  // ImGui settles layout (auto-fit sizes) over a frame or two
    while (!glfwWindowShouldClose(s.window)) {
        if (callbacks.should_close && callbacks.should_close()) {
            glfwSetWindowShouldClose(s.window, GLFW_TRUE);
            break;
        }
        if (events.new_scale && *events.new_scale != scale) {
            rescale(s.window, options, scale, *events.new_scale);
            scale = *events.new_scale;
            if (callbacks.on_scale) callbacks.on_scale(scale);
        }
        events.new_scale.reset();
        const bool fonts_rebuilt = callbacks.on_fonts && callbacks.on_fonts();
        if (fonts_rebuilt || s.font_texture == 0) upload_font_texture(*io.Fonts, s.font_texture, one_channel);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        frame.input_left = events.input.feed(io);
        ImGui::NewFrame();
        if (callbacks.on_frame) callbacks.on_frame(control);
        ImGui::Render();
        frame.redraw = callbacks.redraw_at_once && callbacks.redraw_at_once();
        frame.busy = callbacks.wants_frame && callbacks.wants_frame();
        const bool visible =
            glfwGetWindowAttrib(s.window, GLFW_VISIBLE) && !glfwGetWindowAttrib(s.window, GLFW_ICONIFIED);
        if (!frame.redraw && visible) {
            int w = 0, h = 0;
            glfwGetFramebufferSize(s.window, &w, &h);
            glViewport(0, 0, w, h);
            glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(s.window);
        }
        // Shown or hidden by this frame: the next ones settle the layout.
        if (visible != frame.visible) frame.settle_frames = std::max(frame.settle_frames, 2);
        frame.visible = visible;
        frame.key_held = key_held(io);

        // Wait for what brings the next frame.
        events.any = false;
        for (;;) {
            const FrameWait wait = plan_frame_wait(frame, options.check_interval);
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
                changed = wait.check_shown && callbacks.shown_changed && callbacks.shown_changed();
                go = events.any || glfwWindowShouldClose(s.window) || (wait.limit && !wait.check_shown) || changed;
            }
            const bool woken = g_woken.exchange(false);
            if (woken) go = true;
            // Input, a wake-up and what they change take a frame or two more to
            // settle (a row that grew is measured in the frame that draws it).
            if (events.any || woken || changed) frame.settle_frames = std::max(frame.settle_frames, 2);
            events.any = false;
            if (go) break;
        }
    }
    if (callbacks.on_closed) callbacks.on_closed();
    return {};
}

}  // namespace cvsb::platform
