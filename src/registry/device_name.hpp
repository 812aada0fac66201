// Device names across replugs, and the one rule of "the same device".
// `normalize_device_name` strips the renumbering prefixes ("2- ") the OS puts
// in front of a name or after "(", and tidies white space. Two names stand for
// the same device when they are equal, or, failing every equal name, equal
// once normalised: SameDevice holds one name and answers both questions, so
// each caller takes its exact matches first and the renumbered ones after.
// The stored mic identities and labels compare the normalised names as they
// are; saved array slots (names a user may have typed) also ignore letter case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvsb::registry {

std::string normalize_device_name(std::string_view name);

// normalize_device_name, trimmed, then lower-cased with the full Unicode
// mapping: how saved array slots compare names.
std::string device_name_key(std::string_view name);

class SameDevice {
public:
    enum class Case : std::uint8_t { Kept, Ignored };
    // The rule's two passes, in the order a caller runs them: it takes what
    // the first finds, and only when that is nothing what the second finds.
    enum class Pass : std::uint8_t { Exact, Normalised };
    static constexpr std::array<Pass, 2> kPasses{Pass::Exact, Pass::Normalised};

    explicit SameDevice(std::string_view name, Case letters = Case::Kept);

    // The very name.
    bool exact(std::string_view other) const { return other == name_; }
    // The same name once both are normalised (the exact name too).
    bool normalised(std::string_view other) const { return key_of(other) == key_; }
    bool matches(std::string_view other, Pass pass) const {
        return pass == Pass::Exact ? exact(other) : normalised(other);
    }

private:
    std::string key_of(std::string_view name) const;

    std::string name_;
    Case letters_;
    std::string key_;  // computed once
};

}  // namespace cvsb::registry
