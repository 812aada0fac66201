#include "registry/mic_identity.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "registry/device_name.hpp"
#include "log/logging.hpp"
#include "platform/random.hpp"
#include "registry/store_file.hpp"

// The store's records. What the program never sets is written only when a
// record holds it.
namespace cvsb::util::fields {

template <>
struct Shape<registry::MicRecord> {
    using M = registry::MicRecord;
    static constexpr std::string_view name = "MicRecord";
    static constexpr auto members = std::tuple{
        member("mic_id", &M::mic_id, Required),
        member("label", &M::label, Optional, WhenSet),
        member("os_name_history", &M::os_name_history, Defaulted),
        member("last_seen", &M::last_seen, Defaulted),
        member("preset_slot", &M::preset_slot, Optional, WhenSet),
    };
};

template <>
struct Shape<registry::IdentityFile> {
    static constexpr std::string_view name = "IdentityFile";
    static constexpr auto members = std::tuple{
        member<registry::VersionOne>("version", &registry::IdentityFile::version, Required),
        member("mics", &registry::IdentityFile::mics, Defaulted),
    };
};

}  // namespace cvsb::util::fields

namespace cvsb::registry {
namespace {

constexpr std::string_view kMicIdentityTarget = "corvella_sonobridge::mic_identity";
constexpr std::size_t kMaxHistory = 8;

const StoreDescriptor kIdentityStore{
    "mic_identity.json",
    kMicIdentityTarget,
    "mic identity file unreadable — continuing with every channel unbound",
    "persist mic identities to ",
};

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Names that occur more than once among the live names.
std::vector<bool> repeated_flags(const std::vector<std::string>& names) {
    std::vector<bool> out(names.size(), false);
    for (std::size_t i = 0; i < names.size(); ++i) {
        out[i] = std::count(names.begin(), names.end(), names[i]) > 1;
    }
    return out;
}

std::uint64_t unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string_view identity_state_text(IdentityState state) {
    switch (state) {
        case IdentityState::Bound: return "bound";
        case IdentityState::Unbound: return "unbound";
        case IdentityState::Absent: return "absent";
    }
    return "unbound";
}

std::string_view bind_reason_text(BindReason why) {
    switch (why) {
        case BindReason::ExactName: return "exact_name";
        case BindReason::UniqueAlias: return "unique_alias";
        case BindReason::Minted: return "minted";
        case BindReason::AmbiguousStore: return "ambiguous_store";
        case BindReason::AmbiguousLive: return "ambiguous_live";
    }
    return "ambiguous_store";
}

std::string format_mic_id(const std::array<std::uint8_t, 16>& bytes) {
    std::string id = "mic-";
    for (auto b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

Result<std::filesystem::path> mic_identity_path() { return store_path(kIdentityStore); }

std::string serialize_identity_file(const IdentityFile& file) { return store_text(file); }

Result<IdentityFile> parse_identity_file(std::string_view text) { return parse_store<IdentityFile>(text); }

IdentityFile load_identity_file(const std::filesystem::path& path) {
    auto read = load_store<IdentityFile>(kIdentityStore, path);
    read.file.version = 1;
    return std::move(read.file);
}

IdentityFile load_identity_store() {
    auto path = mic_identity_path();
    if (!path.ok()) return IdentityFile{};
    return load_identity_file(*path);
}

IdentityMatch find_unique_identity(const IdentityFile& store, std::string_view name,
                                   const std::vector<std::string>& claimed,
                                   const std::vector<std::string>& live_names) {
    auto is_candidate = [&](const MicRecord& rec) {
        if (contains(claimed, rec.mic_id)) return false;
        if (rec.os_name_history.empty()) return false;
        // Its newest name is on another live channel: that channel owns it.
        const auto& newest = rec.os_name_history.back();
        if (newest != name && contains(live_names, newest)) return false;
        return true;
    };

    const registry::SameDevice wanted(name);
    for (const auto pass : registry::SameDevice::kPasses) {
        std::vector<const MicRecord*> found;
        for (const auto& [key, rec] : store.mics) {
            if (is_candidate(rec) && std::ranges::any_of(rec.os_name_history, [&](const std::string& h) {
                    return wanted.matches(h, pass);
                }))
                found.push_back(&rec);
        }
        if (found.empty()) continue;
        if (found.size() > 1) return {IdentityMatch::Kind::Ambiguous, nullptr};
        return {IdentityMatch::Kind::Record, found.front(), pass == registry::SameDevice::Pass::Exact};
    }
    return {};
}

std::vector<std::optional<std::string>> resolve_mic_ids_readonly(const IdentityFile& store,
                                                                 const std::vector<std::string>& names) {
    std::vector<std::optional<std::string>> out;
    out.reserve(names.size());
    const auto repeated = repeated_flags(names);
    std::vector<std::string> claimed;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (repeated[i]) {
            out.emplace_back();
            continue;
        }
        auto match = find_unique_identity(store, names[i], claimed, names);
        if (match.kind == IdentityMatch::Kind::Record) {
            claimed.push_back(match.record->mic_id);
            out.emplace_back(match.record->mic_id);
        } else {
            out.emplace_back();
        }
    }
    return out;
}

BindOutcome bind_mic_identities_with(const Result<std::filesystem::path>& path,
                                     const std::vector<std::string>& live_names, std::uint64_t now_secs,
                                     const RandomSource& random) {
    BindOutcome out;
    StoreLoad<IdentityFile> loaded;
    if (path.ok()) loaded = load_store<IdentityFile>(kIdentityStore, *path);
    out.store = std::move(loaded.file);
    out.store.version = 1;
    IdentityFile& store = out.store;

    const auto repeated = repeated_flags(live_names);
    std::vector<std::string> claimed;
    for (std::size_t i = 0; i < live_names.size(); ++i) {
        const std::string& name = live_names[i];
        if (repeated[i]) {
            out.bindings.push_back({std::nullopt, IdentityState::Unbound, BindReason::AmbiguousLive});
            continue;
        }
        auto match = find_unique_identity(store, name, claimed, live_names);
        if (match.kind == IdentityMatch::Kind::Ambiguous) {
            out.bindings.push_back({std::nullopt, IdentityState::Unbound, BindReason::AmbiguousStore});
        } else if (match.kind == IdentityMatch::Kind::Record) {
            const std::string id = match.record->mic_id;
            const BindReason why = match.exact ? BindReason::ExactName : BindReason::UniqueAlias;
            // Updates address the record by its id, not by the key it was found under.
            if (auto it = store.mics.find(id); it != store.mics.end()) {
                auto& history = it->second.os_name_history;
                if (history.empty() || history.back() != name) {
                    std::erase(history, name);
                    history.push_back(name);
                }
                if (history.size() > kMaxHistory) history.erase(history.begin(), history.end() - kMaxHistory);
                it->second.last_seen = now_secs;
            }
            claimed.push_back(id);
            out.bindings.push_back({id, IdentityState::Bound, why});
        } else {
            auto bytes = random();
            if (!bytes.ok()) {
                logging::warn(kMicIdentityTarget, "could not mint a mic id",
                              {logging::display("error", bytes.error().chain_text()),
                               logging::text("device", name)});
                out.bindings.push_back({std::nullopt, IdentityState::Unbound, BindReason::AmbiguousStore});
                continue;
            }
            std::string id = format_mic_id(*bytes);
            store.mics[id] = MicRecord{id, std::nullopt, {name}, now_secs, std::nullopt};
            claimed.push_back(id);
            out.bindings.push_back({id, IdentityState::Bound, BindReason::Minted});
        }
    }

    Status st = path.ok() ? Status{} : Status{path.error()};
    std::optional<std::filesystem::path> kept;
    if (st.ok()) {
        auto saved = save_store(kIdentityStore, *path, store);
        if (saved.ok())
            kept = std::move(*saved);
        else
            st = std::move(saved).error();
    }
    // Every id of the unreadable store is gone: what was stored under them no longer applies.
    if (loaded.invalid()) {
        out.reset = IdentityReset{loaded.why->message(), std::move(kept)};
        logging::warn(kMicIdentityTarget, "mic ids reset — calibrations and names stored under the old ids no longer apply",
                      {logging::display("kept_as", out.reset->kept_as ? out.reset->kept_as->string() : "—")});
    }
    if (!st.ok()) {
        logging::warn(kMicIdentityTarget,
                      "could not persist mic identities — bindings are session-only, and the store migration is "
                      "being skipped so no calibration is renamed onto an id that will not exist next boot",
                      {logging::display("error", st.error().chain_text())});
    }
    out.persisted = st.ok();
    return out;
}

BindOutcome bind_mic_identities(const std::vector<std::string>& live_names) {
    return bind_mic_identities_with(mic_identity_path(), live_names, unix_now(), platform::random_16);
}

}  // namespace cvsb::registry
