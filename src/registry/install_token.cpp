#include "registry/install_token.hpp"

#include <optional>

#include "log/logging.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "registry/config_dir.hpp"
#include "util/utf8.hpp"

namespace cvsb::registry {
namespace {

constexpr std::string_view kInstallTokenTarget = "corvella_sonobridge::install_token";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


}  // namespace

bool is_valid_install_token(std::string_view token) {
    if (token.size() < 32) return false;
    for (char c : token)
        if (!is_hex(c)) return false;
    return true;
}

Result<std::string> load_or_create_install_token_in(const std::filesystem::path& dir) {
    const auto path = dir / "install_token";
    // Why an existing file holds no usable token; none for a first start.
    std::optional<std::string> unusable;
    // Never through a link, never one that somebody else could have written,
    // and private to its owner from here on.
    auto bytes = platform::read_private_file(path, kMaxStoredFileBytes, platform::folder_is_private(dir));
    if (!bytes.ok()) {
        if (!bytes.error().is(ErrorCode::not_found)) unusable = bytes.error().chain_text();
    } else if (!util::utf8::is_valid(*bytes)) {
        unusable = "the file is not valid text";
    } else {
        auto token = util::utf8::trim_white_space(*bytes);
        if (is_valid_install_token(token)) return std::string(token);
        unusable = "the file holds no valid token (at least 32 hexadecimal digits)";
    }
    std::string token = platform::random_hex(16);
    CVSB_TRY_VOID(platform::write_file_atomic(path, token, 0600).context("persist install token to " + path.string()));
    if (unusable) {
        // The user's pairing is gone: say so, never with the token itself.
        logging::warn(kInstallTokenTarget, "install token file unreadable; a new token was made — pair the portal again",
                      {logging::display("path", path.string()), logging::display("reason", *unusable)});
    }
    return token;
}

std::string format_pairing_code(std::string_view token) {
    std::string out;
    for (size_t i = 0; i < token.size(); i += 4) {
        if (i > 0) out += '-';
        auto chunk = token.substr(i, 4);
        if (util::utf8::is_valid(chunk)) out += chunk;
    }
    return out;
}

}  // namespace cvsb::registry
