#include "platform/gui_window.hpp"

#include <mutex>

#include "platform/gui_font_texture.hpp"
#include "platform/gui_input.hpp"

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

InputQueue& queue_of(GLFWwindow* w) { return *static_cast<InputQueue*>(glfwGetWindowUserPointer(w)); }

// Keys, characters, buttons and the pointer go through the queue; focus, the
// pointer entering and the wheel straight to the ImGui backend.
void install_input_callbacks(GLFWwindow* w, InputQueue& queue) {
    glfwSetWindowUserPointer(w, &queue);
    glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int, int action, int) {
        if (action == GLFW_PRESS || action == GLFW_RELEASE) queue_of(win).push(InputEvent::key(key, action == GLFW_PRESS));
    });
    glfwSetCharCallback(w, [](GLFWwindow* win, unsigned c) { queue_of(win).push(InputEvent::text(c)); });
    glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int) {
        queue_of(win).push(InputEvent::button(button, action == GLFW_PRESS));
    });
    glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
        queue_of(win).push(InputEvent::pointer(static_cast<float>(x), static_cast<float>(y)));
    });
    glfwSetWindowFocusCallback(w, ImGui_ImplGlfw_WindowFocusCallback);
    glfwSetCursorEnterCallback(w, ImGui_ImplGlfw_CursorEnterCallback);
    glfwSetScrollCallback(w, ImGui_ImplGlfw_ScrollCallback);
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

void wake_gui_window() { glfwPostEmptyEvent(); }

Status run_gui_window(const GuiWindowOptions& options, const GuiCallbacks& callbacks) {
    {
        std::lock_guard lock(g_error_mutex);
        g_last_error.clear();
    }
    glfwSetErrorCallback(remember_glfw_error);
    InputQueue input(kGlfwModifiers);  // outlives the window whose callbacks fill it
    Session s;
    if (!glfwInit()) return glfw_error("cannot initialise GLFW");
    s.glfw = true;

    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.title.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title.c_str());
    // Shown once its minimum size is set, so the window manager never sees it without.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    s.window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!s.window) return glfw_error("cannot create the window");
    glfwSetWindowSizeLimits(s.window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwShowWindow(s.window);
    glfwMakeContextCurrent(s.window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    s.imgui = true;
    ImGuiIO& io = ImGui::GetIO();
    if (!ImGui_ImplGlfw_InitForOpenGL(s.window, false)) return glfw_error("cannot set up the ImGui GLFW backend");
    s.glfw_backend = true;
    install_input_callbacks(s.window, input);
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
        if (auto created = callbacks.on_create(); !created) {
            return Error("GLFW runtime error: " + created.error().chain_text());
        }
    }

    Control control(s.window);
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(options.repaint_interval);
    int quick_frames = 2;  // ImGui settles layout (auto-fit sizes) over a frame or two
    while (!glfwWindowShouldClose(s.window)) {
        if (callbacks.should_close && callbacks.should_close()) {
            glfwSetWindowShouldClose(s.window, GLFW_TRUE);
            break;
        }
        const auto frame_start = Clock::now();
        const bool fonts_rebuilt = callbacks.on_fonts && callbacks.on_fonts();
        if (fonts_rebuilt || s.font_texture == 0) upload_font_texture(*io.Fonts, s.font_texture, one_channel);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        const bool more_input = input.feed(io);
        ImGui::NewFrame();
        if (callbacks.on_frame) callbacks.on_frame(control);
        ImGui::Render();
        const bool redraw = callbacks.redraw_at_once && callbacks.redraw_at_once();
        if (!redraw && glfwGetWindowAttrib(s.window, GLFW_VISIBLE)) {
            int w = 0, h = 0;
            glfwGetFramebufferSize(s.window, &w, &h);
            glViewport(0, 0, w, h);
            glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(s.window);
        }
        // Queued input and a frame that could not be shown want the next frame now.
        if (redraw || more_input || quick_frames > 0) {
            if (quick_frames > 0) --quick_frames;
            glfwPollEvents();
            continue;
        }
        // Wait for input until the interval since this frame began is over; input
        // earns one more quick frame.
        const auto wait = wait_after_frame(frame_start, Clock::now(), interval);
        if (wait <= Clock::duration::zero()) {
            glfwPollEvents();
            continue;
        }
        const auto before = Clock::now();
        glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
        if (Clock::now() - before < wait * 9 / 10) quick_frames = 1;
    }
    if (callbacks.on_closed) callbacks.on_closed();
    return {};
}

}  // namespace cvsb::platform
