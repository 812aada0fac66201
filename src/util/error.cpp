#include "util/error.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace cvsb {

std::string Error::shown(std::size_t i) const {
    if (i + 1 < chain_.size() || !json_position_) return chain_[i];
    return fmt::format("{} at line {} column {}", chain_[i], json_position_->line, json_position_->column);
}

std::string Error::message() const { return chain_.empty() ? std::string() : shown(0); }

const std::string& Error::cause() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
}

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out;
    out.reserve(chain_.size());
    for (std::size_t i = 0; i < chain_.size(); ++i) out.push_back(shown(i));
    return out;
}

std::string Error::chain_text() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += shown(i);
    }
    return out;
}

std::string Error::report() const {
    std::string out = message();
    if (chain_.size() <= 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    " + shown(1);
    } else {
        for (size_t i = 1; i < chain_.size(); ++i) out += fmt::format("\n    {}: {}", i - 1, shown(i));
    }
    return out;
}

std::string os_error_text(int errnum) {
    return fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum);
}

Error os_error(int errnum) {
    return Error(os_error_text(errnum), errnum == ENOENT   ? ErrorCode::not_found
                                        : errnum == EEXIST ? ErrorCode::already_exists
                                                           : ErrorCode::other);
}

Error os_error(std::string context, int errnum) {
    Error e = os_error(errnum);
    e.context(std::move(context));
    return e;
}

}  // namespace cvsb
