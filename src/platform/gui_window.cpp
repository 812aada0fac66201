#include "platform/gui_window.hpp"

#include <mutex>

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
    void show() override { glfwShowWindow(w_); }
    void hide() override { glfwHideWindow(w_); }
    void focus() override { glfwFocusWindow(w_); }
    void close() override { glfwSetWindowShouldClose(w_, GLFW_TRUE); }

private:
    GLFWwindow* w_;
};

// Everything built so far, torn down in reverse on every way out.
struct Session {
    bool glfw = false;
    GLFWwindow* window = nullptr;
    bool imgui = false;
    bool glfw_backend = false;
    bool gl_backend = false;

    ~Session() {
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
    if (!ImGui_ImplGlfw_InitForOpenGL(s.window, true)) return glfw_error("cannot set up the ImGui GLFW backend");
    s.glfw_backend = true;
    if (!ImGui_ImplOpenGL3_Init("#version 130")) return glfw_error("cannot set up the ImGui OpenGL backend");
    s.gl_backend = true;

    if (callbacks.on_create) {
        if (auto created = callbacks.on_create(); !created) {
            return Error("GLFW runtime error: " + created.error().chain_text());
        }
    }

    Control control(s.window);
    const double timeout = std::chrono::duration<double>(options.repaint_interval).count();
    int quick_frames = 2;  // ImGui settles layout (auto-fit sizes) over a frame or two
    while (!glfwWindowShouldClose(s.window)) {
        if (callbacks.should_close && callbacks.should_close()) {
            glfwSetWindowShouldClose(s.window, GLFW_TRUE);
            break;
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        if (callbacks.on_frame) callbacks.on_frame(control);
        ImGui::Render();
        if (glfwGetWindowAttrib(s.window, GLFW_VISIBLE)) {
            int w = 0, h = 0;
            glfwGetFramebufferSize(s.window, &w, &h);
            glViewport(0, 0, w, h);
            glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(s.window);
        }
        if (quick_frames > 0) {
            --quick_frames;
            glfwPollEvents();
            continue;
        }
        // Wait for input, at most one repaint interval; input earns one more quick frame.
        const double before = glfwGetTime();
        glfwWaitEventsTimeout(timeout);
        if (glfwGetTime() - before < timeout * 0.9) quick_frames = 1;
    }
    if (callbacks.on_closed) callbacks.on_closed();
    return {};
}

}  // namespace cvsb::platform
