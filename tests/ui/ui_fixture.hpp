// A headless status window for tests: an ImGui context with a fixed display
// size and no backend (the font atlas is built, nothing is rendered), a
// throw-away per-user folder, and the application made by create_app with fake
// services: a virtual clock, a run decision whose watchdog only counts and a stand-in tray
// thread whose command queue the test feeds. frame() draws one frame with
// scripted clicks and keeps what was drawn.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "registry/registry_fixture.hpp"
#include "support/shared_cell.hpp"
#include "ui/app.hpp"

namespace cvsb::testing_support {

class UiFixture : public TempConfig {
protected:
    void SetUp() override {
        TempConfig::SetUp();
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(520.0f, 620.0f);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        // Keys as a backend maps them (keyboard navigation needs them): each
        // named key at its own index, pressed with press().
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
        // A clipboard of the test's own: ImGui would use the system's on Windows.
        io.SetClipboardTextFn = [](void* self, const char* text) {
            static_cast<UiFixture*>(self)->clipboard_ = text;
        };
        io.GetClipboardTextFn = [](void* self) -> const char* { return static_cast<UiFixture*>(self)->clipboard_.c_str(); };
        io.ClipboardUserData = this;
        state_ = ui::new_ui_state();
        state_.helper_version = "0.9.9";
        state_.platform = "linux";
        state_.pairing_code = "0123-4567-89ab-cdef-0123-4567-89ab-cdef";
        state_.log.unavailable_reason = "no per-user config directory on this OS";
    }
    void TearDown() override {
        app_.reset();
        ImGui::DestroyContext(context_);
        TempConfig::TearDown();
    }

    // The state start-up would hand over; change it before start().
    ui::UiState& state() { return state_; }

    // Adds a channel of the running capture (a descriptor, its label entry and a
    // clear exclusion flag).
    void add_channel(const std::string& device_uid, std::optional<std::string> mic_id = std::nullopt) {
        capture::ChannelDescriptor d;
        d.device_uid = device_uid;
        d.mic_id = std::move(mic_id);
        d.channel = static_cast<std::uint8_t>(state_.descriptors.size());
        state_.descriptors.push_back(d);
        testing::edit_cell(*state_.mic_labels, [](auto& l) { l.emplace_back(); });
        testing::edit_cell(*state_.excluded_channels, [](auto& f) { f.push_back(false); });
    }

    // Makes the application at the screen's `scale`; `tray` false makes the tray fail to start.
    void start(bool tray = true, float scale = 1.0f) {
        ui::AppServices services;
        decision_ = state_.run_decision;
        decision_->install(ui::RunDecision::Hooks{[this] { return restart_refusal_; },
                                                  [this](std::uint64_t) { ++watchdog_arms_; }, {}});
        services.now = [this] { return now_; };
        if (tray) {
            services.start_tray = [this](ui::TrayCommandSender commands, ui::TrayShutdownReceiver shutdown) {
                tray_sender_ = commands;
                auto thread = stand_in_tray(std::move(commands), std::move(shutdown));
                if (thread) thread->alarm = tray_alarm_;
                if (thread) thread->host = tray_host_;
                return thread;
            };
        }
        services.start_at_login.read = [this]() -> Result<std::optional<platform::AutostartEntry>> {
            ++autostart_.reads;
            if (autostart_.read_error) return *autostart_.read_error;
            return autostart_.entry;
        };
        services.start_at_login.write = [this](bool on) -> Status {
            ++autostart_.writes;
            if (autostart_.write_error) return *autostart_.write_error;
            if (on) {
                autostart_.entry = platform::AutostartEntry{"/opt/cvsb/corvella-sonobridge", true};
            } else {
                autostart_.entry.reset();
            }
            return {};
        };
        services.start_at_login.location = "/cfg/autostart/corvella-sonobridge.desktop";
        auto made =
            ui::create_app(std::make_shared<const ui::UiState>(std::move(state_)), std::move(services), scale);
        ASSERT_TRUE(made.ok()) << made.error().chain_text();
        app_ = std::move(*made);
    }

    // One frame with the given buttons clicked (by key).
    std::vector<ui::WindowCommand> frame(std::vector<std::string> clicks = {}) {
        script_.clicks = std::move(clicks);
        drawn_.clear();
        app_->fonts->update();  // between frames, as the window does
        ImGui::NewFrame();
        auto commands = ui::update_app(*app_, &script_, &drawn_);
        ImGui::Render();
        return commands;
    }

    // The first drawn item showing exactly `text`, or null.
    const ui::DrawnItem* find(std::string_view text) const {
        auto it = std::find_if(drawn_.begin(), drawn_.end(), [&](const ui::DrawnItem& d) { return d.text == text; });
        return it == drawn_.end() ? nullptr : &*it;
    }
    bool shows(std::string_view text) const { return find(text) != nullptr; }
    // Whether all of a drawn item lay inside the part of the screen its window showed.
    static bool fully_visible(const ui::DrawnItem& d) {
        return d.min.x >= d.clip_min.x && d.min.y >= d.clip_min.y && d.max.x <= d.clip_max.x && d.max.y <= d.clip_max.y;
    }

    void send_tray(ui::TrayCommand c) { tray_sender_.try_send(c); }
    // Whether the stand-in tray's icon has a host to show it (not known at first).
    ui::TrayHostState& tray_host() { return *tray_host_; }
    void advance(std::chrono::milliseconds d) { now_ += d; }

    // The start-at-log-in entry the application reads and writes: a stand-in.
    struct FakeAutostart {
        std::optional<platform::AutostartEntry> entry;
        std::optional<Error> read_error, write_error;
        int reads = 0, writes = 0;
    };
    FakeAutostart& autostart() { return autostart_; }
    // The tray tick the window last asked for, taken (none: no word since).
    std::optional<bool> tray_tick() { return tray_alarm_->take_start_at_login(); }

    ui::HelperApp& app() { return *app_; }
    const std::vector<ui::DrawnItem>& drawn() const { return drawn_; }
    int watchdog_arms() const { return watchdog_arms_; }
    // The program's run decision the window consults.
    ui::RunDecision& decision() { return *decision_; }
    bool restart_under_way() const { return decision_->next() == ui::RunNext::Restart; }
    // The restart under way ends without a successor (as a hand-over that failed).
    void give_up_restart() {
        if (auto request = decision_->restart_under_way()) {
            decision_->hand_over(*request, [] {
                return ui::RunDecision::Attempt{ui::RunDecision::Handover::GivenUp, "given up by the test", {}};
            });
        }
    }
    // Why a restart cannot happen now, as the service would say; none lets it happen.
    void refuse_restarts(std::optional<std::string> why) { restart_refusal_ = std::move(why); }
    const std::string& clipboard() const { return clipboard_; }

    // One frame with `key` held (with Shift when `shift`), then one with it let go.
    void press(ImGuiKey key, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[key] = true;
        io.KeyShift = shift;
        frame();
        io.KeysDown[key] = false;
        io.KeyShift = false;
        frame();
    }
    // The control the keyboard's focus frame was on in the last frame, or null.
    const ui::DrawnItem* focused() const {
        auto it = std::find_if(drawn_.begin(), drawn_.end(), [](const ui::DrawnItem& d) { return d.focused; });
        return it == drawn_.end() ? nullptr : &*it;
    }

private:
    std::string clipboard_;
    // Ends when the window's shutdown message arrives, like the real thread.
    static Result<ui::TrayThread> stand_in_tray(ui::TrayCommandSender commands, ui::TrayShutdownReceiver shutdown) {
        std::promise<void> done;
        ui::TrayThread t;
        t.finished = done.get_future();
        t.thread = std::thread([commands = std::move(commands), shutdown = std::move(shutdown),
                                done = std::move(done)]() mutable {
            while (shutdown.try_recv().status != util::QueueStatus::Item) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            done.set_value();
        });
        return t;
    }

    ImGuiContext* context_ = nullptr;
    ui::UiState state_;
    std::unique_ptr<ui::HelperApp> app_;
    ui::UiScript script_;
    std::vector<ui::DrawnItem> drawn_;
    ui::TrayCommandSender tray_sender_;
    std::shared_ptr<ui::TrayHostState> tray_host_ = std::make_shared<ui::TrayHostState>();
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    int watchdog_arms_ = 0;
    FakeAutostart autostart_;
    std::shared_ptr<ui::TrayAlarm> tray_alarm_ = std::make_shared<ui::TrayAlarm>();
    std::optional<std::string> restart_refusal_;
    std::shared_ptr<ui::RunDecision> decision_;
};

}  // namespace cvsb::testing_support
