// The window's keyboard and mouse input, queued as the window system reports it
// and handed to ImGui one transition per key and per button per frame. ImGui
// here reads key and button state once per frame, so a press and its release
// that both arrive between two frames would never be seen (a quick Enter, a
// fast Ctrl+V); through the queue each lands in a frame of its own, and text
// typed before a key stays before it. The shell asks for the next frame at once
// while events wait.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include <imgui.h>

namespace cvsb::platform {

struct InputEvent {
    enum class Kind : unsigned char { Key, Char, MouseButton, MousePos };
    Kind kind = Kind::Key;
    int code = 0;             // Key: the window system's key code (ImGui's KeysDown index); MouseButton: 0..4
    bool down = false;        // Key, MouseButton
    unsigned character = 0;   // Char: a Unicode code point
    float x = 0.0f, y = 0.0f; // MousePos, in window coordinates

    static InputEvent key(int code, bool down) { return {Kind::Key, code, down, 0, 0.0f, 0.0f}; }
    static InputEvent text(unsigned c) { return {Kind::Char, 0, false, c, 0.0f, 0.0f}; }
    static InputEvent button(int b, bool down) { return {Kind::MouseButton, b, down, 0, 0.0f, 0.0f}; }
    static InputEvent pointer(float x, float y) { return {Kind::MousePos, 0, false, 0, x, y}; }
};

// The modifier keys ImGui's key state tells apart (the window system's codes).
struct ModifierKeys {
    int left_ctrl = -1, right_ctrl = -1, left_shift = -1, right_shift = -1;
    int left_alt = -1, right_alt = -1, left_super = -1, right_super = -1;
    bool has(int code) const {
        return code >= 0 && (code == left_ctrl || code == right_ctrl || code == left_shift || code == right_shift ||
                             code == left_alt || code == right_alt || code == left_super || code == right_super);
    }
};

class InputQueue {
public:
    explicit InputQueue(ModifierKeys modifiers = {}) : modifiers_(modifiers) {}

    void push(const InputEvent& e) { events_.push_back(e); }
    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }

    // Called once per frame, after the platform backend's NewFrame and before
    // ImGui::NewFrame. Applies events in order and stops before one that would
    // change a key or button already changed in this frame, a key after text or
    // a click, a modifier after another key (its change belongs to the frame
    // after that key's), text after a key or a click, or a pointer move after a
    // click or a key (so the click lands where it was aimed). Mouse buttons and the pointer
    // are written every frame (the backend's polling would overwrite them).
    // Returns true when events are left for the next frame.
    bool feed(ImGuiIO& io);

private:
    ModifierKeys modifiers_;
    std::deque<InputEvent> events_;
    bool buttons_[5] = {};
    std::optional<ImVec2> pointer_;
};

}  // namespace cvsb::platform
