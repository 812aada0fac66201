#include "platform/gui_input.hpp"

#include <algorithm>
#include <bitset>
#include <iterator>

namespace cvsb::platform {
namespace {

constexpr int kKeyCount = static_cast<int>(sizeof(ImGuiIO::KeysDown) / sizeof(ImGuiIO::KeysDown[0]));
constexpr int kButtonCount = 5;

bool down(const ImGuiIO& io, int code) { return code >= 0 && code < kKeyCount && io.KeysDown[code]; }

}  // namespace

bool InputQueue::feed(ImGuiIO& io) {
    std::bitset<kKeyCount> keys_changed;
    unsigned buttons_changed = 0;
    bool text = false;
    while (!events_.empty()) {
        const InputEvent& e = events_.front();
        bool stop = false;
        switch (e.kind) {
        case InputEvent::Kind::Key:
            if (e.code < 0 || e.code >= kKeyCount || io.KeysDown[e.code] == e.down) break;  // nothing to tell
            // A modifier's change waits for a frame of its own once another key
            // changed: Ctrl+A whose Ctrl is let go right after A is still Ctrl+A.
            if (keys_changed.test(static_cast<std::size_t>(e.code)) || text || buttons_changed != 0 ||
                (keys_changed.any() && modifiers_.has(e.code))) {
                stop = true;
                break;
            }
            io.KeysDown[e.code] = e.down;
            keys_changed.set(static_cast<std::size_t>(e.code));
            break;
        case InputEvent::Kind::Char:
            if (keys_changed.any() || buttons_changed != 0) {
                stop = true;
                break;
            }
            io.AddInputCharacter(e.character);
            text = true;
            break;
        case InputEvent::Kind::MouseButton:
            if (e.code < 0 || e.code >= kButtonCount || buttons_[e.code] == e.down) break;
            if ((buttons_changed & (1u << e.code)) != 0) {
                stop = true;
                break;
            }
            buttons_[e.code] = e.down;
            buttons_changed |= 1u << e.code;
            break;
        case InputEvent::Kind::MousePos:
            if (buttons_changed != 0 || keys_changed.any() || text) {
                stop = true;
                break;
            }
            pointer_ = ImVec2(e.x, e.y);
            break;
        }
        if (stop) break;
        events_.pop_front();
    }

    for (int b = 0; b < kButtonCount; ++b) io.MouseDown[b] = buttons_[b];
    // While pointer moves wait, the pointer is where the events applied so far
    // left it (the backend polled where it is now); once they are all in, both
    // agree. A button that changed in this frame did so where the pointer last
    // moved, also when the pointer has left the window since (onto another
    // window the backend polls no place for it). Other events waiting leave the
    // polled place alone: the pointer may have left the window since its last
    // move there, and jumping back to it would read as the mouse in use
    // (keyboard focus shows no hover texts then).
    const bool pointer_waits = std::any_of(events_.begin(), events_.end(),
                                           [](const InputEvent& e) { return e.kind == InputEvent::Kind::MousePos; });
    const bool button_after_leaving = buttons_changed != 0 && !ImGui::IsMousePosValid(&io.MousePos);
    if (pointer_ && (pointer_waits || button_after_leaving)) io.MousePos = *pointer_;
    io.KeyCtrl = down(io, modifiers_.left_ctrl) || down(io, modifiers_.right_ctrl);
    io.KeyShift = down(io, modifiers_.left_shift) || down(io, modifiers_.right_shift);
    io.KeyAlt = down(io, modifiers_.left_alt) || down(io, modifiers_.right_alt);
    io.KeySuper = down(io, modifiers_.left_super) || down(io, modifiers_.right_super);
    return !events_.empty();
}

}  // namespace cvsb::platform
