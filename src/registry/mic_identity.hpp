// Stable mic ids: "mic_identity.json" in the per-user folder maps each known
// microphone's id ("mic-" + 32 hex digits) to the channel names it has been
// bound under. bind_mic_identities binds the live channel names to ids (minting
// new ones), updates the histories and rewrites the store; resolve_mic_ids_readonly
// applies the same matching without changing anything.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace cvsb::registry {

struct MicRecord {
    std::string mic_id;
    std::optional<std::string> label;          // kept as read, never set here
    std::vector<std::string> os_name_history;  // oldest first, newest last
    std::uint64_t last_seen = 0;               // Unix seconds of the last binding
    std::optional<std::string> preset_slot;    // kept as read, never set here

    bool operator==(const MicRecord&) const = default;
};

struct IdentityFile {
    std::uint32_t version = 1;
    std::map<std::string, MicRecord> mics;  // by mic id, byte order

    bool operator==(const IdentityFile&) const = default;
};

enum class IdentityState : std::uint8_t { Bound = 0, Unbound = 1, Absent = 2 };
enum class BindReason : std::uint8_t {
    ExactName = 0,
    UniqueAlias = 1,
    Minted = 2,
    AmbiguousStore = 3,
    AmbiguousLive = 4,
};
// "bound" / "unbound" / "absent"; "exact_name" ... "ambiguous_live".
std::string_view identity_state_text(IdentityState state);
std::string_view bind_reason_text(BindReason why);

struct ChannelBinding {
    std::optional<std::string> mic_id;
    IdentityState state = IdentityState::Unbound;
    BindReason why = BindReason::AmbiguousStore;

    bool operator==(const ChannelBinding&) const = default;
};

// The store could not be read, so every mic got a new id and what is stored
// under the old ids (calibrations, names) no longer applies.
struct IdentityReset {
    std::string why;                                // the read or parse error
    std::optional<std::filesystem::path> kept_as;  // the copy kept of the old file
    bool operator==(const IdentityReset&) const = default;
};

struct BindOutcome {
    std::vector<ChannelBinding> bindings;  // one per live name, in order
    IdentityFile store;                    // as updated by the binding
    bool persisted = false;                // the store reached the disk
    std::optional<IdentityReset> reset;    // the stored ids were lost
};

// The outcome of matching one name: a record of the store, ambiguous, or none.
struct IdentityMatch {
    enum class Kind : std::uint8_t { Record, Ambiguous, None };
    Kind kind = Kind::None;
    const MicRecord* record = nullptr;  // points into the store searched (Record only)
    bool exact = false;                 // found under the very name, not a renumbered one (Record only)
};

// config_dir()/"mic_identity.json"; creates the per-user folder.
Result<std::filesystem::path> mic_identity_path();

// Never fails: no folder or unreadable file = empty store silently; an
// unparsable file = empty store after a WARN.
IdentityFile load_identity_store();
IdentityFile load_identity_file(const std::filesystem::path& path);

IdentityMatch find_unique_identity(const IdentityFile& store, std::string_view name,
                                   const std::vector<std::string>& claimed,
                                   const std::vector<std::string>& live_names);

// One optional id per name; reads and writes nothing.
std::vector<std::optional<std::string>> resolve_mic_ids_readonly(const IdentityFile& store,
                                                                 const std::vector<std::string>& names);

// Binds the live names, persists the store (always) and never fails.
BindOutcome bind_mic_identities(const std::vector<std::string>& live_names);

// The same with the store's path, the time (Unix seconds) and the random source
// supplied by the caller.
using RandomSource = std::function<Result<std::array<std::uint8_t, 16>>()>;
BindOutcome bind_mic_identities_with(const Result<std::filesystem::path>& path,
                                     const std::vector<std::string>& live_names, std::uint64_t now_secs,
                                     const RandomSource& random);

// "mic-" + 32 lower-case hex digits of the 16 bytes, in byte order.
std::string format_mic_id(const std::array<std::uint8_t, 16>& bytes);

std::string serialize_identity_file(const IdentityFile& file);
Result<IdentityFile> parse_identity_file(std::string_view text);

}  // namespace cvsb::registry
