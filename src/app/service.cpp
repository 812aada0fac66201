#include "app/service.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "registry/cal_store.hpp"
#include "capture/capture.hpp"
#include "analysis/mic_map.hpp"
#include "analysis/pipeline.hpp"
#include "build_config.hpp"
#include "registry/config_dir.hpp"
#include "registry/device_prefs.hpp"
#include "registry/install_token.hpp"
#include "registry/instance_lock.hpp"
#include "log/logging.hpp"
#include "platform/audio_host.hpp"
#include "platform/console.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/fpu.hpp"
#include "platform/gui_window.hpp"
#include "platform/os_family.hpp"
#include "platform/process.hpp"
#include "platform/show_request.hpp"
#include "platform/stop_signal.hpp"
#include "platform/thread_name.hpp"
#include "app/rebind.hpp"
#include "app/restart.hpp"
#include "app/runtime.hpp"
#include "app/startup.hpp"
#include "registry/portal_settings.hpp"
#include "transport/ws_server.hpp"
#include "ui/tray_native.hpp"
#include "ui/window.hpp"

namespace cvsb::app {
namespace {

constexpr const char* kServiceTarget = "corvella_sonobridge";

constexpr const char* kBroughtForward = "The Sonobridge is already running; its window was brought forward.\n";

// How long a relaunched copy whose window could not open waits before it tries again.
constexpr std::chrono::seconds kWindowRetry{5};

// The lock on the per-user folder. While another instance holds it, that one is
// asked to show its window (at once, so the user sees something during the
// retries); when it kept the lock through the retries, the user is told, unless
// it showed its window: that says it all (a console gets one line). Then, as
// after a stop request during the retries, the run ends with success.
Result<registry::InstanceLock> take_instance_lock(const std::filesystem::path& dir) {
    bool shown = false;
    auto lock = acquire_instance_lock(dir, registry::system_lock_clock(), [&] {
        if (!shown) shown = platform::ring_show_request(dir);
    });
    if (lock.ok() && lock->outcome == registry::InstanceLock::Outcome::HeldElsewhere) {
        if (shown) {
            platform::write_stderr_whole(kBroughtForward);
        } else {
            registry::show_already_running();
        }
    }
    return lock;
}

// Later starts of the program ring here to see this one's window, and the
// Windows uninstaller (through --before-uninstall) to have it end in order
// before its files go (the window then closes as on Quit). Without the bells
// the program runs on; later starts then only show the "already running" box,
// and the uninstaller waits for the user to quit.
struct ShowRequests {
    std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> quit = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<platform::ShowRequestListener> listener;
};
ShowRequests listen_for_show_requests(const std::filesystem::path& dir) {
    ShowRequests requests;
    auto on_ring = [pending = requests.pending, quit = requests.quit](platform::Bell bell) {
        (bell == platform::Bell::Quit ? *quit : *pending).store(true);
        platform::wake_gui_window();
    };
    auto listener = platform::ShowRequestListener::start(dir, on_ring);
    if (listener) {
        requests.listener = std::move(listener).value();
    } else {
        logging::warn(kServiceTarget, "later starts cannot show this window",
                      {logging::display("error", listener.error().chain_text())});
    }
    return requests;
}

// Temporary files of atomic writes that a killed run left behind; no other writer
// runs now that the lock is ours.
void remove_write_leftovers(const std::filesystem::path& dir) {
    for (const auto& folder : {dir, dir / "calibrations"}) {
        // Never in a folder that a link in the calibrations' place leads to.
        if (folder != dir && !registry::check_cal_dir(registry::CalStore{folder}).ok()) continue;
        if (auto removed = platform::remove_atomic_write_leftovers(folder); removed > 0) {
            logging::info(kServiceTarget, "removed temporary files left by an earlier run",
                          {logging::display("dir", folder.string()), logging::num("removed", removed)});
        }
    }
}

Result<std::string> load_or_create_install_token() {
    CVSB_TRY(auto dir, registry::config_dir());
    auto token = registry::load_or_create_install_token_in(dir);
    if (token) logging::info(kServiceTarget, "install token loaded");
    return token;
}

std::string saved_selection_text(const std::optional<std::vector<registry::ArrayMember>>& members) {
    if (!members) return logging::structural_none();
    std::vector<std::string> names;
    for (const auto& m : *members) names.push_back(m.name);
    return logging::structural_some(logging::structural_text_list(names));
}

void log_capture_running(const capture::CaptureHandle& capture) {
    logging::info(kServiceTarget, "audio capture running",
                  {logging::display("topology", capture::fmt_capture_topology(capture.topology)),
                   logging::num("n_channels", capture.channels->size())});
    const auto& statuses = *capture.slot_statuses;
    const auto& channels = *capture.channels;
    for (std::size_t i = 0; i < statuses.size() && i < channels.size(); ++i) {
        const auto& s = *statuses[i];
        auto source = capture::describe_channel_pick(s.channels.load(), s.selected.load(), s.locked.load());
        logging::info(kServiceTarget, "channel source",
                      {logging::num("channel", i), logging::text("device", channels[i].device_uid),
                       logging::text("source", source)});
    }
}

// A stop signal (SIGINT, SIGTERM; on Windows also the console's or the
// session's end, or the stop a copy that started this one passes on) is a
// Quit, whatever the window does (open, closing for a restart, closed, not
// opened yet): it calls off a restart not handed over yet, and one that comes
// during the hand-over is passed on to the new copy. A waiter of its own takes
// it, tells the run decision and wakes the window (a hidden window sleeps until
// something wakes it). Without the waiter a pending signal is looked for before
// each frame the window draws.
class StopWatch : public std::enable_shared_from_this<StopWatch> {
public:
    explicit StopWatch(std::shared_ptr<ui::RunDecision> decision) : decision_(std::move(decision)) {}

    // Takes a stop that came during start-up at once (the window never shows
    // for it), then starts the waiter.
    void start() {
        settle();
        try {
            std::thread([watch = shared_from_this()] {
                platform::set_thread_name("cvsb-stop-watch");
                std::optional<int> sig;
                while (!(sig = platform::wait_for_stop_signal_for(std::chrono::hours(1)))) {
                }
                std::lock_guard lock(watch->mu_);
                watch->take(*sig);
            }).detach();
            waiter_ = true;
        } catch (const std::system_error& e) {
            logging::warn(kServiceTarget, "no stop-signal waiter — a hidden window sees a stop request once shown",
                          {logging::display("error", e.what())});
        }
    }

    // True once a stop came: the window closes.
    bool arrived() {
        if (!waiter_) settle();
        return arrived_.load();
    }

    // Takes a stop that is pending now, and waits for one being taken: before
    // the process ends for a restart, so that a stop that reached it is passed on.
    void settle() {
        std::lock_guard lock(mu_);
        if (auto sig = platform::wait_for_stop_signal_for(std::chrono::milliseconds(0))) take(*sig);
    }

private:
    // Under mu_.
    void take(int sig) {
        logging::info(kServiceTarget, "stop requested — quitting", {logging::num("signal", sig)});
        decision_->request_quit();
        arrived_.store(true);
        platform::wake_gui_window();
    }

    std::shared_ptr<ui::RunDecision> decision_;
    std::mutex mu_;
    std::atomic<bool> arrived_{false};
    std::atomic<bool> waiter_{false};
};

// The window's services for one run of it.
ui::AppServices app_services(const std::shared_ptr<platform::AudioHost>& host, const ShowRequests& show_requests) {
    ui::AppServices services;
    services.start_tray = ui::native_tray_starter();
    services.list_input_devices = [host](std::uint32_t rate) { return capture::list_input_devices(*host, rate); };
    services.take_show_request = [pending = show_requests.pending] { return pending->exchange(false); };
    return services;
}

// What the first step leaves for the rest of the run: the per-user folder and
// its lock, the log, the bells of later starts, and whether a copy of the
// program started this one (and has handed over to it).
struct Started {
    std::filesystem::path dir;
    registry::InstanceLock lock;
    logging::LogHandle log;
    ShowRequests show_requests;
    bool relaunched = false;
};

// Takes the lock on the per-user folder, waits for a copy that started this one
// to end, then starts logging under the lock. None when another copy kept the
// lock (or a stop request came during the retries): the run ends with success.
Result<std::optional<Started>> take_lock_and_start_logging() {
    CVSB_TRY(auto dir, registry::config_dir());
    CVSB_TRY(auto lock, take_instance_lock(dir));
    if (lock.outcome != registry::InstanceLock::Outcome::Taken) return std::optional<Started>();
    // A relaunched copy goes on once the copy that started it has ended, so its
    // portal port and streams are free.
    const bool relaunched = relaunched_copy();
    const bool predecessor_ended = wait_for_predecessor();

    logging::LogHandle log = logging::init_logging(dir);
    logging::info(kServiceTarget, "starting",
                  {logging::text("name", "corvella-sonobridge"), logging::text("version", build::kVersion),
                   logging::num("pid", platform::current_pid())});
    if (!predecessor_ended) logging::warn(kServiceTarget, "the copy that started this one has not ended — going on");
    remove_write_leftovers(dir);
    ShowRequests show_requests = listen_for_show_requests(dir);
    return std::optional<Started>(
        Started{std::move(dir), std::move(lock), std::move(log), std::move(show_requests), relaunched});
}

// The input devices, the saved arrays (read once for the whole start-up) and
// the capture opened from them; none in the "no audio source" mode.
struct Inputs {
    std::shared_ptr<platform::AudioHost> host;
    std::vector<capture::InputDeviceInfo> inventory;
    std::optional<std::vector<registry::ArrayMember>> members;  // of the active array
    std::optional<std::string> active_array;
    std::optional<capture::CaptureHandle> capture;
};

Inputs open_capture() {
    Inputs in;
    in.host = platform::make_default_audio_host();
    StartAudioHost start_host(*in.host);
    in.inventory = capture::list_input_devices(start_host, util::kCaptureSampleRate);
    const registry::DeviceSelectionFile selection_file = registry::load_saved_selection();
    in.members = active_array_members(selection_file);
    in.active_array = selection_file.active;
    logging::info(kServiceTarget, "input-device inventory",
                  {logging::num("n_detected", in.inventory.size()),
                   logging::structural("saved_selection", saved_selection_text(in.members))});
    in.capture = open_capture_with_fallbacks(start_host, in.inventory, in.members).capture;
    if (in.capture) log_capture_running(*in.capture);
    return in;
}

// The objects that the pipeline, the portal server and the window share, made
// once here and handed to each of the three. Without a capture there are no
// channels and no selection; the tables are there, empty.
struct SharedHandles {
    std::vector<capture::ChannelDescriptor> channel_identities;
    analysis::MicSelectionHandle mic_selection;
    analysis::CalTablesHandle cal_tables = std::make_shared<analysis::CalTables>();
    std::shared_ptr<registry::ChannelLabelTable> mic_labels = std::make_shared<registry::ChannelLabelTable>();
    analysis::ExcludedChannelsHandle excluded_channels;  // made with the window's state
    std::uint32_t sample_rate = util::kCaptureSampleRate;
    std::optional<registry::IdentityReset> mic_id_reset;  // the stored mic ids were lost at this start
};

// The capture's channels bound to their stable ids, with their labels (the store
// migrated onto the ids) and calibration loaded.
SharedHandles share_channels(const capture::CaptureHandle& capture, const registry::CalStore& cal_store,
                             const std::optional<std::string>& active_array) {
    SharedHandles shared;
    auto ids = bind_channel_identities(capture);
    shared.mic_id_reset = ids.outcome.reset;
    registry::LabelFile labels = load_and_migrate_labels(ids.outcome, cal_store);
    if (!capture.slots.empty()) shared.sample_rate = capture.slots[0].sample_rate;
    shared.channel_identities = std::move(ids.descriptors);

    shared.cal_tables->replace(load_cal_tables(cal_store, shared.channel_identities));
    shared.mic_selection = analysis::new_mic_selection(shared.channel_identities.size());
    shared.mic_labels->replace(resolve_startup_labels(labels, shared.channel_identities, active_array));
    return shared;
}

analysis::PipelineConfig pipeline_config(const SharedHandles& shared, const capture::CaptureHandle& capture) {
    analysis::PipelineConfig config;
    config.cal_tables = shared.cal_tables;
    config.mic_selection = shared.mic_selection;
    config.slot_statuses = capture.slot_statuses;
    config.timing_cells = capture.timing_cells;
    config.sample_rate = shared.sample_rate;
    config.n_channels = static_cast<std::uint8_t>(shared.channel_identities.size());
    config.topology = capture.topology;
    return config;
}

transport::WsServerConfig server_config(const SharedHandles& shared, const capture::CaptureHandle& capture,
                                        const registry::PortalSettings& portal, const std::string& token, const logging::LogHandle& log) {
    transport::WsServerConfig config;
    config.jwt_public_key_pem = portal.public_key_pem;
    config.install_token = token;
    config.channel_identities =
        std::make_shared<const std::vector<capture::ChannelDescriptor>>(shared.channel_identities);
    config.mic_selection = shared.mic_selection;
    config.mic_labels = shared.mic_labels;
    config.slot_statuses = capture.slot_statuses;
    config.open_failures = std::make_shared<const std::vector<protocol::OpenFailureFrame>>(capture.open_failures);
    config.portal_origin = portal.origin;
    config.portal_issuer = portal.issuer;
    return transport::with_log(std::move(config), log);
}

// The pipeline and the portal server while they run. A fatal return after the
// pipeline started still tells its thread to stop, so it is not left running
// while the process tears down.
struct Workers {
    std::optional<analysis::PipelineHandle> pipeline;
    std::optional<transport::WsServerHandle> server;

    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() {
        if (pipeline) analysis::stop_pipeline(std::move(*pipeline));
    }
};

// The pipeline on the capture's rings, then the portal server on its output.
Status start_pipeline_and_server(const std::filesystem::path& dir, capture::CaptureHandle& capture,
                                 const SharedHandles& shared, const std::string& token, const logging::LogHandle& log,
                                 Runtime& runtime, Workers& workers) {
    std::vector<capture::RingConsumer> consumers = capture::take_slot_ring_consumers(capture.slots);
    CVSB_TRY(auto spawned,
             analysis::spawn_pipeline(std::move(consumers), pipeline_config(shared, capture), capture.capture_epoch));
    workers.pipeline = std::move(spawned);
    logging::info(kServiceTarget, "pipeline worker spawned");

    CVSB_TRY(auto portal, registry::load_portal_settings(dir));
    CVSB_TRY(auto started, transport::block_on_start_ws_server(
        runtime.context(), server_config(shared, capture, portal, token, log), workers.pipeline->sender));
    workers.server = std::move(started);
    logging::info(kServiceTarget, "ws server listening", {logging::num("port", workers.server->port)});
    return {};
}

// What the status window is handed.
ui::UiState window_state(const SharedHandles& shared, const Inputs& in, registry::CalStore cal_store,
                         const std::string& token, const logging::LogHandle& log, std::uint16_t port) {
    ui::UiState state = ui::new_ui_state();
    state.helper_version = build::kVersion;
    state.platform = platform::os_family_name();
    state.pairing_code = registry::format_pairing_code(token);
    state.descriptors = shared.channel_identities;
    state.cal_store = std::move(cal_store);
    state.excluded_channels = shared.excluded_channels;
    state.cal_tables = shared.cal_tables;
    state.inventory = in.inventory;
    state.saved_members = in.members;
    state.mic_labels = shared.mic_labels;
    state.active_array = in.active_array;
    state.log = log;
    state.sample_rate = shared.sample_rate;
    state.mic_id_reset = shared.mic_id_reset;
    state.port = port;
    if (in.capture) {
        state.open_failures = in.capture->open_failures;
        state.slot_statuses = in.capture->slot_statuses;
        state.topology = in.capture->topology;
        state.from_saved_array = in.capture->from_saved_array;
    }
    return state;
}

// The window until it closes (a stop signal or the uninstaller's quit close it
// too: a Quit). A restart ends the loop only once a new copy holds the lock; when
// none could take over (now, or the watchdog meanwhile), the program stays and
// its window shows again, saying why. A relaunched copy whose window cannot open
// (no display yet, say) runs on without it, as the copy it replaced has ended:
// its portal serves, stops, the uninstaller's quit and restart requests are
// heard, and it tries the window again every kWindowRetry and at a show ring.
// A first start without a window fails. Gives whether the program ends for a
// restart.
Result<bool> run_window(const ui::SharedUiState& ui_state, const std::filesystem::path& dir,
                        const std::shared_ptr<platform::AudioHost>& host, ShowRequests& show_requests,
                        const HandoverOps& handover, StopWatch& stops, bool window_may_wait) {
    const auto decision = ui_state->run_decision;
    // Reads the current listener's flag: a restart that could not happen listens
    // anew. Either is a Quit, which wins over a restart under way.
    const std::function<bool()> should_close = [&stops, &show_requests, decision] {
        if (show_requests.quit->load()) {
            logging::info(kServiceTarget, "quit requested by the uninstaller");
        } else if (!stops.arrived()) {
            return false;
        }
        decision->request_quit();
        return true;
    };
    bool without_window = false;
    for (;;) {
        const Status ran = ui::run_status_window(ui_state, app_services(host, show_requests), should_close);
        if (ran) {
            without_window = false;
            show_requests.listener.reset();  // no window to show any more
        } else {
            if (!window_may_wait) return ran.error();
            const auto retry_secs = static_cast<std::int64_t>(kWindowRetry.count());
            const char* message = "the window cannot open — the program runs on without it and tries again";
            if (!std::exchange(without_window, true)) {
                logging::warn(kServiceTarget, message,
                              {logging::display("error", ran.error().chain_text()), logging::num("retry_secs", retry_secs)});
            } else {
                logging::debug(kServiceTarget, message,
                               {logging::display("error", ran.error().chain_text()), logging::num("retry_secs", retry_secs)});
            }
            platform::wait_for_gui_wake(kWindowRetry);
            // A stop, the uninstaller's quit or a restart ends the run as a closed window does.
            if (!should_close() && decision->next() == ui::RunNext::Stay) continue;
        }

        logging::info(kServiceTarget, "gui exited; shutting down audio service");
        switch (after_window_closed(*decision, handover)) {
        case AfterWindow::Quit:
            return false;
        case AfterWindow::Restart:
            return true;
        case AfterWindow::ShowAgain:
            break;
        }
        logging::info(kServiceTarget, "the program keeps running — showing the window again");
        if (!show_requests.listener) show_requests = listen_for_show_requests(dir);
    }
}

// The orderly end: the portal server (only released on a restart: the process
// ends soon anyway), the pipeline, the capture, then the lock; a restart ends the
// process at once, through the hand-over's one way out.
Status end_in_order(bool restart, Runtime& runtime, Workers& workers, std::optional<capture::CaptureHandle>& capture,
                    registry::InstanceLock& lock, const HandoverOps& handover) {
    if (workers.server) {
        if (!restart) transport::block_on_stop_ws_server(runtime.context(), std::move(*workers.server));
        workers.server.reset();
    }
    if (workers.pipeline) {
        analysis::stop_pipeline(std::move(*workers.pipeline));
        workers.pipeline.reset();
    }
    if (capture) capture::log_stream_discontinuities(*capture);
    capture.reset();
    lock.file.close();
    if (restart) handover.leave();  // never returns
    logging::info(kServiceTarget, "exited cleanly");
    logging::flush();
    return {};
}

}  // namespace

Status run_service() {
    platform::set_ftz_daz();
    // Before any thread exists, so every later thread inherits the mask.
    platform::block_stop_signals();

    CVSB_TRY(auto started, take_lock_and_start_logging());
    if (!started) return {};
    CVSB_TRY(auto runtime, Runtime::build());
    Inputs in = open_capture();

    CVSB_TRY(auto cal_store, registry::open_cal_store());
    logging::info(kServiceTarget, "cal store loaded", {logging::display("cal_dir", cal_store.dir.string())});
    CVSB_TRY(auto token, load_or_create_install_token());
    // Only now: the token was judged by whether others could reach the folder.
    registry::make_config_dir_private(started->dir);

    // Channels, pipeline and portal server: only with a capture.
    SharedHandles shared;
    Workers workers;
    if (in.capture) {
        shared = share_channels(*in.capture, cal_store, in.active_array);
        CVSB_TRY_VOID(
            start_pipeline_and_server(started->dir, *in.capture, shared, token, started->log, *runtime, workers));
    }

    // The window keeps a calibration store of its own.
    CVSB_TRY(auto ui_cal_store, registry::open_cal_store());
    shared.excluded_channels = analysis::new_excluded_channels(shared.channel_identities.size());
    if (shared.mic_selection) shared.mic_selection->attach_excluded_channels(shared.excluded_channels);
    ui::UiState ui_state = window_state(shared, in, std::move(ui_cal_store), token, started->log,
                                        workers.server ? workers.server->port : 0);
    // From here on a stop is a Quit (one during start-up is taken now: the window
    // never shows for it). Restarts hand over on this service's lock; a stop
    // that reached the program by its end is passed on to the new copy.
    const auto stops = std::make_shared<StopWatch>(ui_state.run_decision);
    const auto handover = std::make_shared<const HandoverOps>(
        real_handover_ops(started->dir, started->lock.file, [stops] { stops->settle(); }));
    install_run_decision(ui_state.run_decision, handover);
    stops->start();
    if (auto watch = make_rebind_watch(in.members, in.inventory, in.capture ? &*in.capture : nullptr,
                                       ui_state.run_decision)) {
        // Trials on a connection of their own, as a new start would have.
        start_rebind_watcher(std::move(*watch), real_rebind_ops(in.host, platform::make_default_audio_host));
    }

    const auto shared_ui_state = std::make_shared<const ui::UiState>(std::move(ui_state));
    CVSB_TRY(const bool restart, run_window(shared_ui_state, started->dir, in.host, started->show_requests, *handover,
                                            *stops, started->relaunched));
    return end_in_order(restart, *runtime, workers, in.capture, started->lock, *handover);
}

}  // namespace cvsb::app
