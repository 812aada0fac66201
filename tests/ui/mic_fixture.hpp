// The status window with channels for the Microphones tests: each channel has a
// descriptor, a slot status, an empty gain table and a clear exclusion flag;
// calibration files go to "calibrations" in the throw-away per-user folder.
// The display is tall enough for the whole page, so the grid below the array
// editor is laid out (a grid out of view takes no clicks, scripted or not).
// grid() draws only the Microphones grid, with a script, and returns what it
// recorded; frame() (the whole window) also carries the requests out.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/microphones.hpp"
#include "ui/ui_fixture.hpp"

namespace cvsb::testing_support {

class MicFixture : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        ImGui::GetIO().DisplaySize.y = 2400.0f;
        state().cal_store.dir = dir() / "calibrations";
        std::filesystem::create_directories(state().cal_store.dir);
    }

    // A channel of a connected one-input device named `device`, reading its
    // product name.
    capture::SlotStatus& add_mic(const std::string& device, std::optional<std::string> mic_id = std::nullopt) {
        add_channel(device + "#ch0", std::move(mic_id));
        state().inventory.push_back({device, std::nullopt, 1, true});
        state().descriptors.back().product = device;
        testing::edit_cell(*state().cal_tables, [](auto& t) { t.emplace_back(); });
        statuses_.push_back(std::make_shared<capture::SlotStatus>(1, 0, false, capture::kSlotLive));
        state().slot_statuses = std::make_shared<const std::vector<std::shared_ptr<capture::SlotStatus>>>(statuses_);
        return *statuses_.back();
    }

    // The grid alone, drawn once with the script; what it asked for.
    ui::MicGridRequests grid(ui::UiScript script = {}) {
        script_ = std::move(script);
        grid_drawn_.clear();
        app().fonts->update();
        ImGui::NewFrame();
        ImGui::Begin("grid test");
        ui::Ui ui(*app().fonts, &script_, &grid_drawn_);
        const ui::MicGridCopies copies = ui::take_mic_grid_copies(app());
        ui::MicGridRequests requests;
        ui::show_microphones_grid(ui, *app().state, copies, app().page.name_edits, app().page.zone_edits, requests);
        ImGui::End();
        ImGui::Render();
        return requests;
    }
    const std::vector<ui::DrawnItem>& grid_drawn() const { return grid_drawn_; }

    // What the last grid() drew inside one row's scope ("row 0", "missing 1").
    std::vector<ui::DrawnItem> row(const std::string& scope) const {
        std::vector<ui::DrawnItem> out;
        for (const auto& d : grid_drawn_) {
            if (d.key.starts_with(scope + "/")) out.push_back(d);
        }
        return out;
    }

    std::filesystem::path cal_file(const std::string& uid) const { return dir() / "calibrations" / (uid + ".json"); }

private:
    std::vector<std::shared_ptr<capture::SlotStatus>> statuses_;
    ui::UiScript script_;
    std::vector<ui::DrawnItem> grid_drawn_;
};

}  // namespace cvsb::testing_support
