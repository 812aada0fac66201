#include "platform/audio_host.hpp"

namespace cvsb::platform {
namespace {

// Capture through WASAPI is not built yet: no input devices, so the service
// runs in its "no audio source" mode.
class NoCaptureHost final : public AudioHost {
public:
    Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override {
        return std::vector<std::unique_ptr<AudioDevice>>{};
    }
    std::unique_ptr<AudioDevice> default_input_device() override { return nullptr; }
    MonoTime now() const override { return MonoClock::now(); }
};

}  // namespace

std::shared_ptr<AudioHost> make_default_audio_host() { return std::make_shared<NoCaptureHost>(); }

}  // namespace cvsb::platform
