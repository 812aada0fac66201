// Doorbells between two starts of the program by one user: the running one
// listens, a later start rings it to ask for its window, or (the Windows
// uninstaller's hook, --before-uninstall) to quit. The show bell reaches the
// program of the per-user folder whatever file it runs from; the quit bell only
// a program run from the ringer's own program file (on Windows its .exe and
// .com twin count as one), so that removing an installed copy never ends a
// portable one. A ring carries which bell it is and nothing else, and only the
// user's own programs can ring: on Linux a FIFO ("show_window.fifo", mode 0600,
// checked to be a FIFO of this user, never followed through a link) in the
// per-user folder, one byte a show ring, a quit ring's byte followed by a hash
// of the ringer's program file; on Windows a named auto-reset event per bell in
// the session's own namespace, named for the bell, the user's SID and the
// folder (the quit bell's also for the program file), whose DACL admits that
// user alone and whose owner is checked.
//
//   auto bell = ShowRequestListener::start(dir, [] { /* show the window */ });
//   ...                                       // elsewhere: ring_show_request(dir)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "util/error.hpp"

namespace cvsb::platform {

enum class Bell : std::uint8_t { ShowWindow, Quit };

class ShowRequestListener {
public:
    // Listens for `dir`'s bells on a thread of its own ("cvsb-show-request"),
    // which runs `on_request` with the bell once per ring (rings of one bell
    // close together may count as one).
    static Result<std::unique_ptr<ShowRequestListener>> start(const std::filesystem::path& dir,
                                                              std::function<void(Bell)> on_request);
    // The show bell alone: `on_show` runs once per ring of it.
    static Result<std::unique_ptr<ShowRequestListener>> start(const std::filesystem::path& dir,
                                                              std::function<void()> on_show);
    // Stops listening and joins the thread.
    virtual ~ShowRequestListener() = default;
};

// Rings the bell of the program that listens for `dir`; false when none does.
// On Windows it also lets that program bring its window to the front.
bool ring_show_request(const std::filesystem::path& dir, Bell bell = Bell::ShowWindow);

}  // namespace cvsb::platform
