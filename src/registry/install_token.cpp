#include "registry/install_token.hpp"

#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "util/utf8.hpp"

namespace cvsb {
namespace {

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
    // Bytes that are not valid text count as no token.
    if (auto bytes = platform::read_file(path); bytes && utf8::is_valid(*bytes)) {
        auto token = utf8::trim_white_space(*bytes);
        if (is_valid_install_token(token)) {
            // The token file is a secret: keep it readable by the owner only.
            platform::narrow_to_owner(path);
            return std::string(token);
        }
    }
    std::string token = platform::random_hex(16);
    CVSB_TRY_VOID(platform::write_file_atomic(path, token, 0600).context("persist install token to " + path.string()));
    return token;
}

std::string format_pairing_code(std::string_view token) {
    std::string out;
    for (size_t i = 0; i < token.size(); i += 4) {
        if (i > 0) out += '-';
        auto chunk = token.substr(i, 4);
        if (utf8::is_valid(chunk)) out += chunk;
    }
    return out;
}

}  // namespace cvsb
