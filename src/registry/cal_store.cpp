#include "registry/cal_store.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "registry/cal_fields.hpp"
#include "registry/config_dir.hpp"
#include "log/logging.hpp"
#include "platform/fs.hpp"
#include "util/ascii.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace cvsb::registry {
namespace fs = std::filesystem;
namespace sj = util::strict_json;

namespace {

constexpr const char* kCalStoreTarget = "corvella_sonobridge::audio::cal_store";
// 250 bytes of stem plus ".json" keeps the file name within 255 bytes.
constexpr std::size_t kMaxStemBytes = 250;

bool is_reserved_device_name(std::string_view s) {
    const std::string lower = util::ascii_lower(s.substr(0, s.find('.')));
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' &&
           lower[3] <= '9';
}

// What no Windows file name may hold: the illegal and the control characters.
bool is_illegal_in_name(char32_t c) {
    return c < 0x20 || (c >= 0x80 && c <= 0x9F) || c == '/' || c == '?' || c == '<' || c == '>' || c == '\\' ||
           c == ':' || c == '*' || c == '|' || c == '"';
}

// Whether a byte of `key` starting at `start` and ending before `i` is no UTF-8.
bool is_stray(std::string_view key, std::size_t start, std::size_t i, char32_t c) {
    return c == 0xFFFD && key.substr(start, i - start) != "\xEF\xBF\xBD";
}

// The mark that begins every escaped stem, and that no stem taken as it is begins with.
constexpr char kEscapeMark = '%';

// Whether a file name holds the key as it is: what Windows allows in a name (no
// illegal or control character, not dots alone, no reserved device name, no dot
// or space at its end), valid UTF-8, not empty, within the length and not
// beginning with the escape's mark. Every key taken so keeps the file name it
// has always had.
bool is_plain_stem(std::string_view key) {
    if (key.empty() || key.size() > kMaxStemBytes || key.front() == kEscapeMark) return false;
    if (key.back() == '.' || key.back() == ' ' || key.find_first_not_of('.') == std::string_view::npos) return false;
    if (is_reserved_device_name(key)) return false;
    for (std::size_t i = 0; i < key.size();) {
        const std::size_t start = i;
        const char32_t c = util::utf8::next(key, i);
        if (is_illegal_in_name(c) || is_stray(key, start, i, c)) return false;
    }
    return true;
}

// 64-bit FNV-1a: the same on every system and in every version.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char b : s) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Every other key, one to one: the mark, then the key with each byte that a
// name cannot hold there as "%XX" (the illegal and control characters, bytes
// that are no UTF-8, the mark itself and the dots and spaces that end the key).
// So "CON", ".", ".." and "" each get a name of their own. A stem that would
// be too long keeps its start and ends in "%~" and a hash of the whole key.
std::string escaped_stem(std::string_view key) {
    const std::size_t kept_end = [&] {
        const std::size_t last = key.find_last_not_of(". ");
        return last == std::string_view::npos ? 0 : last + 1;
    }();
    std::string s(1, kEscapeMark);
    for (std::size_t i = 0; i < key.size();) {
        const std::size_t start = i;
        const char32_t c = util::utf8::next(key, i);
        if (start < kept_end && c != static_cast<char32_t>(kEscapeMark) && !is_illegal_in_name(c) &&
            !is_stray(key, start, i, c)) {
            s.append(key.substr(start, i - start));
            continue;
        }
        for (unsigned char b : key.substr(start, i - start)) s += fmt::format("%{:02X}", b);
    }
    if (s.size() <= kMaxStemBytes) return s;
    const std::string hash = fmt::format("{}~{:016x}", kEscapeMark, fnv1a(key));
    return std::string(util::utf8::cut(s, kMaxStemBytes - hash.size())) + hash;
}

std::string file_stem(std::string_view key) { return is_plain_stem(key) ? std::string(key) : escaped_stem(key); }

// The name earlier versions gave a key that is no plain stem: each illegal
// character as "_", and dots alone or a reserved name as "_" whole. Several
// keys could share it, so a file there is only ever read back for the key its
// curve names.
std::string legacy_stem(std::string_view key) {
    std::string s;
    for (std::size_t i = 0; i < key.size();) {
        const std::size_t start = i;
        const char32_t c = util::utf8::next(key, i);
        if (is_illegal_in_name(c)) {
            s += '_';
        } else if (is_stray(key, start, i, c)) {
            util::utf8::append(s, c);
        } else {
            s.append(key.substr(start, i - start));
        }
    }
    if (!s.empty() && s.find_first_not_of('.') == std::string::npos) s = "_";
    if (is_reserved_device_name(s)) s = "_";
    std::size_t keep = s.find_last_not_of(". ");
    keep = keep == std::string::npos ? 0 : keep + 1;
    if (keep < s.size()) {
        s.resize(keep);
        s += '_';
    }
    s.resize(util::utf8::cut(s, kMaxStemBytes).size());
    return s;
}

Error context_over(std::string context, std::string cause) {
    Error e(std::move(cause));
    e.context(std::move(context));
    return e;
}

}  // namespace

Result<CalStore> open_cal_store() {
    auto base = config_dir_path();
    if (!base.ok()) return Error("no OS-config directory available on this platform");
    fs::path dir = *base / "calibrations";
    CVSB_TRY_VOID(platform::create_dir_all(dir, 0700).context("failed to create cal directory " + dir.string()));
    CalStore store{dir};
    // The store still opens (calibrations are read as they are); every write refuses.
    if (auto refused = check_cal_dir(store); !refused.ok())
        logging::warn(kCalStoreTarget, "calibrations folder refused; no calibration is written into it",
                      {logging::display("error", refused.error().message())});
    logging::info(kCalStoreTarget, "cal store opened", {logging::display("path", dir.string())});
    return store;
}

Status check_cal_dir(const CalStore& store) {
    std::error_code ec;
    if (fs::symlink_status(store.dir, ec).type() == fs::file_type::symlink)
        return Error(store.dir.string() + " is a symbolic link; links are not followed");
    return {};
}

fs::path cal_file_path(const CalStore& store, std::string_view key) {
    return store.dir / util::utf8::to_path(file_stem(key) + ".json");
}

std::string cal_file_text(const CalCurve& curve) {
    std::string out;
    util::fields::write(curve, out, util::fields::Layout::pretty(2));
    return out;
}

Result<CalCurve> parse_cal_file(std::string_view text) {
    CVSB_TRY(auto root, sj::parse(text));
    CalCurve curve;
    CVSB_TRY_VOID(util::fields::read(root, curve, util::fields::Forms::ObjectOnly));
    return curve;
}

Status save_cal_curve(const CalStore& store, std::string_view key, const CalCurve& curve) {
    auto valid = validate_cal_curve(curve);
    if (!valid.ok()) return Error("cannot save invalid cal curve: " + valid.error().message());
    // JSON has no form for these; refusing them keeps every stored file readable.
    for (const auto& p : curve.points) {
        if (!std::isfinite(p.freq_hz) || !std::isfinite(p.db_offset))
            return Error("cannot save invalid cal curve: cal point values must be finite");
    }
    for (const auto* text : {&curve.device_uid, &curve.vendor, &curve.product, &curve.serial}) {
        if (*text && !util::utf8::is_valid(**text)) return Error("cannot save invalid cal curve: text must be valid UTF-8");
    }
    fs::path path = cal_file_path(store, key);
    CVSB_TRY_VOID(check_cal_dir(store).context("failed to write cal file " + path.string()));
    CVSB_TRY_VOID(
        platform::write_file_atomic(path, cal_file_text(curve), 0600).context("failed to write cal file " + path.string()));
    logging::debug(kCalStoreTarget, "cal saved", {logging::text("device", key), logging::display("path", path.string())});
    return {};
}

Result<std::string> read_cal_file_text(const fs::path& path) {
    auto bytes = read_stored_file(path);
    if (!bytes.ok()) {
        if (bytes.error().is(ErrorCode::not_regular_file) || bytes.error().is(ErrorCode::too_large))
            return Error(path.string() + " is " + bytes.error().message());
        return std::move(bytes).context("failed to read cal file " + path.string());
    }
    if (!util::utf8::is_valid(*bytes))
        return context_over("failed to read cal file " + path.string(), "stream did not contain valid UTF-8");
    return bytes;
}

namespace {

// A key's file written under its earlier name is renamed to the key's own
// name, when that is free and the curve in it names the key: the calibrations
// of earlier versions stay found, and never those of another key.
void adopt_legacy_cal_file(const CalStore& store, std::string_view key) {
    if (is_plain_stem(key)) return;
    const fs::path path = cal_file_path(store, key);
    const fs::path legacy = store.dir / util::utf8::to_path(legacy_stem(key) + ".json");
    if (platform::path_exists(path) || !platform::path_exists(legacy)) return;
    auto text = read_cal_file_text(legacy);
    if (!text.ok()) return;
    auto curve = parse_cal_file(*text);
    if (!curve.ok() || curve->device_uid != key) return;
    if (check_cal_dir(store).ok() && platform::rename_noreplace(legacy, path).ok())
        logging::info(kCalStoreTarget, "calibration file renamed",
                      {logging::text("device", key), logging::display("from", legacy.string()),
                       logging::display("to", path.string())});
}

}  // namespace

Result<CalLoad> load_cal_entry(const CalStore& store, std::string_view key) {
    adopt_legacy_cal_file(store, key);
    fs::path path = cal_file_path(store, key);
    if (!platform::path_exists(path)) {
        logging::debug(kCalStoreTarget, "no cal file (not calibrated yet)", {logging::text("device", key)});
        return CalLoad{};
    }
    CVSB_TRY(auto text, read_cal_file_text(path));
    CVSB_TRY(auto curve, parse_cal_file(text).context("failed to parse cal file " + path.string()));
    auto valid = validate_cal_curve(curve);
    if (!valid.ok()) {
        logging::warn(kCalStoreTarget, "cal file invalid; ignoring",
                      {logging::text("device", key), logging::display("error", valid.error().message()),
                       logging::display("path", path.string())});
        return CalLoad{std::nullopt, valid.error().message()};
    }
    logging::debug(kCalStoreTarget, "cal loaded", {logging::text("device", key), logging::num("points", curve.points.size())});
    return CalLoad{std::move(curve), std::nullopt};
}

Result<std::optional<CalCurve>> load_cal_curve(const CalStore& store, std::string_view key) {
    CVSB_TRY(auto entry, load_cal_entry(store, key));
    return std::move(entry.curve);
}

Status delete_cal_curve(const CalStore& store, std::string_view key) {
    adopt_legacy_cal_file(store, key);
    fs::path path = cal_file_path(store, key);
    CVSB_TRY_VOID(check_cal_dir(store).context("failed to delete cal file " + path.string()));
    // Only a file that is gone counts as removed: a path that cannot be examined
    // (permissions, I/O) is an error, not an absent file.
    auto removed = platform::remove_file(path);
    if (!removed.ok()) return std::move(removed).error().context("failed to delete cal file " + path.string());
    if (*removed) logging::info(kCalStoreTarget, "cal deleted", {logging::text("device", key)});
    return {};
}

Result<bool> migrate_cal_file(const CalStore& store, std::string_view from_key, std::string_view to_key) {
    if (from_key == to_key) return false;
    adopt_legacy_cal_file(store, from_key);
    fs::path from = cal_file_path(store, from_key);
    fs::path to = cal_file_path(store, to_key);
    CVSB_TRY_VOID(check_cal_dir(store).context("migrate cal " + from.string() + " -> " + to.string()));
    if (platform::path_exists(to)) return false;
    if (!platform::path_exists(from)) return false;
    auto st = platform::rename_noreplace(from, to);
    if (!st.ok()) {
        // The target appeared after the check: it is never replaced.
        if (st.error().is(ErrorCode::already_exists)) return false;
        return std::move(st).error().context("migrate cal " + from.string() + " -> " + to.string());
    }
    logging::info(kCalStoreTarget, "calibration migrated onto the stable mic id",
                  {logging::text("from", from_key), logging::text("to", to_key)});
    return true;
}

}  // namespace cvsb::registry
