// Errors as values: an Error is a chain of context messages (outermost first)
// over a root cause; Result<T> holds either a value or an Error.
// Printing an error prints the whole chain.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cvsb {

// What kind of failure the root cause was, for callers that must tell them apart
// without reading message texts. Most errors carry `other`.
enum class ErrorCode { other, not_found, already_exists, not_regular_file, too_large, timed_out };

// Where a JSON reader found a fault: the line (from 1) and the bytes of that
// line read so far.
struct JsonPosition {
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(const JsonPosition&) const = default;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorCode code = ErrorCode::other) : code_(code) {
        chain_.push_back(std::move(message));
    }

    // Adds an outer layer of context ("persist install token to /x" over the cause).
    Error& context(std::string message) & {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }
    Error&& context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }

    // The outermost message alone.
    std::string message() const;
    // Every message, outermost first. A root cause with a JSON position reads
    // "<cause> at line L column C".
    std::vector<std::string> chain() const;
    ErrorCode code() const { return code_; }
    bool is(ErrorCode code) const { return code_ == code; }
    // The root cause's own words, without its position.
    const std::string& cause() const;
    // Where the root cause was found, when a JSON reader found it.
    const std::optional<JsonPosition>& json_position() const { return json_position_; }
    // Places (or moves) the root cause to `pos`: a reader that reports a fault
    // where an enclosing record ends.
    Error& set_json_position(JsonPosition pos) {
        json_position_ = pos;
        return *this;
    }

    // "outer: inner: root" on one line.
    std::string chain_text() const;
    // Multi-line report: the message, then "Caused by:" and the causes, indented
    // (numbered from 0 when there are two or more).
    std::string report() const;

private:
    // The message at `i` of chain_, the root cause with its position.
    std::string shown(std::size_t i) const;

    std::vector<std::string> chain_;  // outermost first; the root cause last, without its position
    ErrorCode code_ = ErrorCode::other;
    std::optional<JsonPosition> json_position_;
};

// An error from an errno value: "<context>: <system text> (os error N)".
// ENOENT and EEXIST carry their ErrorCode.
Error os_error(std::string context, int errnum);
// The same without context: "<system text> (os error N)".
Error os_error(int errnum);
// The system's text for an errno value, in the form "<text> (os error N)".
std::string os_error_text(int errnum);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    Error& error() & { return std::get<1>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    // Adds context to an error; a value passes through.
    Result context(std::string message) && {
        if (!ok()) std::get<1>(v_).context(std::move(message));
        return std::move(*this);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    Error& error() & { return err_; }
    const Error& error() const& { return err_; }
    Error&& error() && { return std::move(err_); }

    Result context(std::string message) && {
        if (failed_) err_.context(std::move(message));
        return std::move(*this);
    }

private:
    Error err_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace cvsb

#define CVSB_TRY_CAT_(a, b) a##b
#define CVSB_TRY_NAME_(line) CVSB_TRY_CAT_(cvsb_try_r_, line)

// Evaluates a Result<void> expression; on error returns the error from the enclosing function.
#define CVSB_TRY_VOID(expr)                                   \
    do {                                                      \
        auto cvsb_try_r_ = (expr);                            \
        if (!cvsb_try_r_.ok()) return std::move(cvsb_try_r_).error(); \
    } while (0)

// Evaluates a Result<T> expression; on error returns the error from the enclosing
// function, else declares `decl` from the value:  CVSB_TRY(auto dir, config_dir());
#define CVSB_TRY(decl, expr)                                                                      \
    auto CVSB_TRY_NAME_(__LINE__) = (expr);                                                       \
    if (!CVSB_TRY_NAME_(__LINE__).ok()) return std::move(CVSB_TRY_NAME_(__LINE__)).error();       \
    decl = std::move(CVSB_TRY_NAME_(__LINE__)).value()
