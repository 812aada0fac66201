#include "ui/run_decision.hpp"

#include <utility>

#include "log/logging.hpp"

namespace cvsb::ui {
namespace {
constexpr const char* kDecisionTarget = "corvella_sonobridge::restart";

void pass_quit_on(const std::function<void()>& pass) {
    logging::info(kDecisionTarget, "quit requested during the hand-over — the new copy is asked to quit too");
    pass();
}
}  // namespace

void RunDecision::install(Hooks hooks) {
    std::lock_guard lock(mu_);
    hooks_ = std::move(hooks);
}

RunNext RunDecision::next() const {
    std::lock_guard lock(mu_);
    switch (phase_) {
    case Phase::Running:
        return RunNext::Stay;
    case Phase::Quitting:
        return RunNext::Quit;
    default:
        return RunNext::Restart;
    }
}

std::optional<std::uint64_t> RunDecision::restart_under_way() const {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Running || phase_ == Phase::Quitting) return std::nullopt;
    return request_;
}

bool RunDecision::wants(std::uint64_t request) const {
    std::lock_guard lock(mu_);
    return request == request_ && phase_ != Phase::Running && phase_ != Phase::Quitting;
}

std::optional<std::string> RunDecision::request_restart() {
    std::function<std::optional<std::string>()> refusal;
    {
        std::lock_guard lock(mu_);
        if (phase_ == Phase::Quitting) return "the program is quitting";
        if (phase_ != Phase::Running) return std::nullopt;
        refusal = hooks_.refusal;
    }
    // Looked at outside the lock: it opens files.
    const std::optional<std::string> why = refusal ? refusal() : std::nullopt;
    std::unique_lock lock(mu_);
    if (phase_ == Phase::Quitting) return "the program is quitting";
    if (phase_ != Phase::Running) return std::nullopt;  // another request got in meanwhile
    if (why) {
        give_up(lock, *why);
        return why;
    }
    phase_ = Phase::Accepted;
    const std::uint64_t request = ++request_;
    auto accepted = hooks_.accepted;
    auto wake = hooks_.wake;
    lock.unlock();
    if (accepted) accepted(request);
    if (wake) wake();
    return std::nullopt;
}

void RunDecision::request_quit() {
    bool called_off = false;
    std::function<void()> pass;
    {
        std::lock_guard lock(mu_);
        switch (phase_) {
        case Phase::Running:
            phase_ = Phase::Quitting;
            break;
        case Phase::Accepted:
            phase_ = Phase::Quitting;
            called_off = true;
            break;
        case Phase::HandingOver:
            quit_after_ = true;  // too late to stop: the new copy hears it, or, should it fail, the program quits
            break;
        case Phase::HandedOver:
            if (!std::exchange(quit_passed_, true)) pass = pass_on_quit_;
            break;
        case Phase::Quitting:
            break;
        }
    }
    // Logged, and passed on, outside the lock.
    if (called_off) logging::info(kDecisionTarget, "quit requested — the restart under way is called off");
    if (pass) pass_quit_on(pass);
}

RunDecision::Handover RunDecision::hand_over(std::uint64_t request, const std::function<Attempt()>& perform) {
    std::unique_lock lock(mu_);
    if (request != request_) return Handover::GivenUp;
    if (phase_ == Phase::HandingOver) {
        handed_.wait(lock, [&] { return phase_ != Phase::HandingOver; });
        return request == request_ && phase_ == Phase::HandedOver ? Handover::HandedOver : Handover::GivenUp;
    }
    if (phase_ == Phase::HandedOver) return Handover::HandedOver;
    if (phase_ != Phase::Accepted) return Handover::GivenUp;
    phase_ = Phase::HandingOver;
    lock.unlock();
    const Attempt attempt = perform();
    lock.lock();
    if (attempt.outcome == Handover::HandedOver) {
        phase_ = Phase::HandedOver;
        pass_on_quit_ = attempt.pass_on_quit;
        std::function<void()> pass;
        if (std::exchange(quit_after_, false) && !std::exchange(quit_passed_, true)) pass = pass_on_quit_;
        handed_.notify_all();
        lock.unlock();
        if (pass) pass_quit_on(pass);
        return Handover::HandedOver;
    }
    give_up(lock, attempt.why);
    return Handover::GivenUp;
}

std::optional<std::string> RunDecision::note() const {
    std::lock_guard lock(mu_);
    return note_;
}

// Lock held on entry, released on return: the program stays (or quits, when
// Quit came during the hand-over) and the window hears why.
void RunDecision::give_up(std::unique_lock<std::mutex>& lock, const std::string& why) {
    const bool quitting = std::exchange(quit_after_, false) || phase_ == Phase::Quitting;
    phase_ = quitting ? Phase::Quitting : Phase::Running;
    note_ = why;
    const bool repeated = last_reason_ == why;
    last_reason_ = why;
    auto wake = hooks_.wake;
    handed_.notify_all();
    lock.unlock();
    // A watcher that keeps trying does not fill the log with one reason.
    const char* message = quitting ? "restart did not happen — the program quits as asked"
                                   : "restart did not happen — the program keeps running";
    if (repeated && !quitting) {
        logging::debug(kDecisionTarget, message, {logging::display("reason", why)});
    } else {
        logging::warn(kDecisionTarget, message, {logging::display("reason", why)});
    }
    if (wake) wake();
}

}  // namespace cvsb::ui
