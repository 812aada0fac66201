// The status window for the mic array editor's tests: a running capture to
// start from, and what the editor drew (its picker's boxes and texts, items by
// key) and did (the restart request, the exclusion flags, the last message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ui_fixture.hpp"

namespace cvsb::testing_support {

class ArrayFixture : public UiFixture {
protected:
    static constexpr const char* kMicA = "USB Mic A";
    static constexpr const char* kMicB = "USB Mic B";
    static constexpr const char* kUmc = "UMC404HD 192k";

    static capture::InputDeviceInfo device(std::string name, std::uint16_t channels, bool usable = true,
                                         std::optional<std::string> probe_error = std::nullopt) {
        return capture::InputDeviceInfo{std::move(name), std::move(probe_error), channels, usable};
    }

    // The auto-mode capture of two USB mics and a four-input interface.
    void auto_capture() {
        add_channel(kMicA, "mic-a");
        add_channel(kMicB, "mic-b");
        add_channel(kUmc, "mic-umc");
        state().inventory = {device(kMicA, 1), device(kMicB, 1), device(kUmc, 4)};
    }

    // The picker's checkbox of row i, as drawn in the last frame.
    const ui::DrawnItem& tick(std::size_t i) const {
        const std::string key = "row " + std::to_string(i) + "/In array";
        for (const auto& d : drawn()) {
            if (d.kind == ui::DrawnItem::Kind::Checkbox && d.key == key) return d;
        }
        static ui::DrawnItem none;
        none.key = "<no checkbox " + key + ">";
        return none;
    }
    std::string click_row(std::size_t i) const { return "row " + std::to_string(i) + "/In array"; }

    // The texts drawn in the picker, row by row (device cell and status cell).
    // A status is given whole: a column too narrow for it shows a brief form
    // (or cuts it) and has the whole on hover.
    std::vector<std::string> picker_texts() const {
        std::vector<std::string> out;
        float status_x = 0.0f;
        for (const auto& d : drawn()) {
            if (d.text == "Status" && d.kind == ui::DrawnItem::Kind::Label) {
                status_x = d.min.x;
                continue;
            }
            if (status_x == 0.0f) continue;
            if (d.kind == ui::DrawnItem::Kind::Button) break;
            if (d.kind != ui::DrawnItem::Kind::Label) continue;
            const bool status = d.min.x >= status_x;
            out.push_back(status && !d.hover_text.empty() ? d.hover_text : d.text);
        }
        return out;
    }

    // The item drawn under a key (combo boxes and their items), or null.
    const ui::DrawnItem* by_key(std::string_view key) const {
        for (const auto& d : drawn()) {
            if (d.key == key) return &d;
        }
        return nullptr;
    }

    bool restart() { return restart_under_way(); }
    void clear_restart() { give_up_restart(); }
    std::vector<bool> excluded() { return app().state->excluded_channels->snapshot(); }
    const ui::ActionStatus& action() { return *app().page.last_action; }
};

}  // namespace cvsb::testing_support
