#include "registry/store_file.hpp"

#include "platform/fs.hpp"

namespace cvsb::registry {

std::filesystem::path unreadable_copy_path(const std::filesystem::path& path) {
    auto copy = path;
    copy += ".unreadable";
    return copy;
}

Error left_as_it_is(const std::filesystem::path& path, const Error& read_error) {
    return Error("cannot read " + path.string() + " (" + read_error.message() + "); it was left as it is");
}

Result<std::optional<std::filesystem::path>> write_store_file(const std::filesystem::path& path, std::string_view bytes,
                                                              const std::function<bool(std::string_view)>& parses,
                                                              std::string_view persist) {
    const std::string context = std::string(persist) + path.string();
    std::optional<std::filesystem::path> kept;
    auto old = read_stored_file(path);
    if (!old.ok() && !old.error().is(ErrorCode::not_found)) return left_as_it_is(path, old.error()).context(context);
    if (old.ok() && !parses(*old)) {
        auto copy = unreadable_copy_path(path);
        auto st = platform::write_file_atomic(copy, *old, 0600);
        if (!st.ok())
            return std::move(st).error().context("keep a copy of the unreadable file at " + copy.string()).context(context);
        kept = std::move(copy);
    }
    CVSB_TRY_VOID(platform::write_file_atomic(path, bytes, 0600).context(context));
    return kept;
}

Result<util::strict_json::Value> parse_store_text(std::string_view text) {
    util::strict_json::ParseOptions options;
    options.refuse_duplicate_keys = false;
    return util::strict_json::parse(text, options);
}

}  // namespace cvsb::registry
