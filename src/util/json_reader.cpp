#include "util/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace cvsb::util::strict_json {
namespace {

// For a literal out of a type's range: whether it is too large (rather than too
// small), from the decimal order of magnitude of its digits and exponent.
bool literal_is_huge(std::string_view lit) {
    std::size_t i = 0;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) ++i;
    long long order = 0;  // value = 0.d1d2... x 10^(order + exponent)
    bool seen_nonzero = false;
    while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') {
        if (seen_nonzero || lit[i] != '0') {
            seen_nonzero = true;
            ++order;
        }
        ++i;
    }
    if (i < lit.size() && lit[i] == '.') {
        ++i;
        while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') {
            if (!seen_nonzero) {
                if (lit[i] != '0') seen_nonzero = true;
                else --order;
            }
            ++i;
        }
    }
    long long exponent = 0;
    if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
        while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') {
            if (exponent < 1000000000LL) exponent = exponent * 10 + (lit[i] - '0');
            ++i;
        }
        if (neg) exponent = -exponent;
    }
    return seen_nonzero && order + exponent > 0;
}

class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options) : s_(text), opt_(options) {}

    // The leading value; then whether only white space follows it.
    bool run(Value& out) {
        skip_ws();
        return parse_value(out, 0);
    }
    bool only_white_space_left() {
        skip_ws();
        if (i_ < s_.size()) return fail_peek("trailing characters");
        return true;
    }

    Error fault;

private:
    // Position with `index` bytes read: the line holding byte index-1.
    Pos pos_of(std::size_t index) const {
        // Lines before line_start_ are counted incrementally; look back only as needed.
        if (index >= line_start_) return Pos{line_, static_cast<std::uint32_t>(index - line_start_)};
        std::size_t start = 0;
        std::uint32_t line = 1;
        for (std::size_t k = 0; k < index; ++k) {
            if (s_[k] == '\n') {
                ++line;
                start = k + 1;
            }
        }
        return Pos{line, static_cast<std::uint32_t>(index - start)};
    }
    Pos here() const { return pos_of(i_); }
    // Position naming the next, unread character (or the end of the text).
    Pos peek_pos() const {
        std::size_t idx = std::min(i_ + 1, s_.size());
        if (idx > i_ && s_[i_] == '\n') return Pos{line_ + 1, 0};
        return pos_of(idx);
    }

    bool fail(std::string_view message) { return fail_at(message, here()); }
    bool fail_peek(std::string_view message) { return fail_at(message, peek_pos()); }
    bool fail_at(std::string_view message, Pos pos) {
        fault = error_at(message, pos);
        return false;
    }
    // A fault of the caller's outer-container hooks.
    bool hooked(Status st) {
        if (st.ok()) return true;
        fault = std::move(st).error();
        return false;
    }
    bool outer_item(const Value& outer, std::size_t depth) {
        if (depth != 1 || !opt_.on_outer_item) return true;
        return hooked(opt_.on_outer_item(outer, s_.substr(i_)));
    }

    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++line_;
                line_start_ = i_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                break;
            }
            ++i_;
        }
    }

    bool parse_value(Value& v, std::size_t depth) {
        if (at_end()) return fail("EOF while parsing a value");
        v.begin = peek_pos();
        char c = peek();
        switch (c) {
            case 'n': return parse_ident("null", v, Kind::Null, false);
            case 't': return parse_ident("true", v, Kind::Bool, true);
            case 'f': return parse_ident("false", v, Kind::Bool, false);
            case '"':
                v.kind = Kind::String;
                ++i_;
                if (!parse_string(v.text)) return false;
                v.end = here();
                return true;
            case '[': return parse_array(v, depth + 1);
            case '{': return parse_object(v, depth + 1);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
                return fail_peek("expected value");
        }
    }

    bool parse_ident(std::string_view word, Value& v, Kind kind, bool b) {
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (at_end()) return fail("EOF while parsing a value");
            if (peek() != word[k]) return fail_peek("expected ident");
            ++i_;
        }
        v.kind = kind;
        v.boolean = b;
        v.end = here();
        return true;
    }

    bool parse_number(Value& v) {
        std::size_t start = i_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++i_;
            if (at_end()) return fail("EOF while parsing a value");
        }
        auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (!digit()) return fail_peek("invalid number");
        if (peek() == '0') {
            ++i_;
            if (digit()) return fail_peek("invalid number");
        } else {
            while (digit()) ++i_;
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++i_;
            if (at_end()) return fail("EOF while parsing a value");
            if (!digit()) return fail_peek("invalid number");
            while (digit()) ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return fail("EOF while parsing a value");
            if (!digit()) return fail_peek("invalid number");
            while (digit()) ++i_;
        }
        std::string_view lit = s_.substr(start, i_ - start);
        v.kind = Kind::Number;
        v.end = here();
        if (!is_float) {
            if (negative) {
                std::int64_t x = 0;
                auto r = std::from_chars(lit.data(), lit.data() + lit.size(), x);
                // "-0" has no negative integer form; it stays a float unless asked.
                if (r.ec == std::errc() && x != 0) {
                    v.number = NumberKind::Negative;
                    v.i = x;
                    v.d = static_cast<double>(x);
                    return true;
                }
                if (r.ec == std::errc() && opt_.negative_zero_is_integer) {
                    v.number = NumberKind::Unsigned;
                    return true;
                }
            } else {
                std::uint64_t x = 0;
                auto r = std::from_chars(lit.data(), lit.data() + lit.size(), x);
                if (r.ec == std::errc()) {
                    v.number = NumberKind::Unsigned;
                    v.u = x;
                    v.d = static_cast<double>(x);
                    return true;
                }
            }
        }
        // Fractions, exponents and integers beyond 64 bits.
        double d = 0.0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow is an error; underflow reads as a signed zero.
            if (literal_is_huge(lit)) return fail_at("number out of range", v.end);
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return fail_at("invalid number", v.end);
        }
        v.number = NumberKind::Float;
        v.d = d;
        v.text = std::string(lit);
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads four hex digits after "\u".
    bool read_hex4(unsigned& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail("EOF while parsing a string");
            int h = hex_value(peek());
            if (h < 0) return fail_peek("invalid escape");
            out = out * 16 + static_cast<unsigned>(h);
            ++i_;
        }
        return true;
    }

    // After the opening quote; consumes the closing quote.
    bool parse_string(std::string& out) {
        out.clear();
        for (;;) {
            // Copy a run of plain bytes at once.
            std::size_t run = i_;
            while (run < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            out.append(s_.data() + i_, run - i_);
            i_ = run;
            if (at_end()) return fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                std::size_t k = i_;
                char32_t cp = utf8::next(s_, k);
                if (cp == 0xFFFD && !(k - i_ == 3 && s_.substr(i_, 3) == "\xEF\xBF\xBD"))
                    return fail_peek("invalid unicode code point");
                out.append(s_.data() + i_, k - i_);
                i_ = k;
                continue;
            }
            // Escape.
            ++i_;
            if (at_end()) return fail("EOF while parsing a string");
            char e = peek();
            ++i_;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned hi = 0;
                    if (!read_hex4(hi)) return false;
                    char32_t cp = hi;
                    if (hi >= 0xDC00 && hi <= 0xDFFF) return fail("invalid unicode code point");
                    if (hi >= 0xD800 && hi <= 0xDBFF) {
                        if (at_end()) return fail("EOF while parsing a string");
                        if (peek() != '\\' || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u')
                            return fail("lone leading surrogate in hex escape");
                        i_ += 2;
                        unsigned lo = 0;
                        if (!read_hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    utf8::append(out, cp);
                    break;
                }
                default:
                    --i_;
                    return fail_peek("invalid escape");
            }
        }
    }

    // Takes the container's closing character when it comes next.
    bool take_close(char close, Value& v) {
        if (peek() != close) return false;
        ++i_;
        v.end = here();
        return true;
    }

    bool parse_array(Value& v, std::size_t depth) {
        if (depth > opt_.max_depth) return fail_peek("recursion limit exceeded");
        v.kind = Kind::Array;
        ++i_;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (take_close(']', v)) return true;
        for (;;) {
            v.items.emplace_back();
            if (!parse_value(v.items.back(), depth)) return false;
            if (!outer_item(v, depth)) return false;
            skip_ws();
            if (at_end()) return fail("EOF while parsing a list");
            if (take_close(']', v)) return true;
            if (peek() != ',') return fail_peek("expected `,` or `]`");
            ++i_;
            skip_ws();
            if (at_end()) return fail("EOF while parsing a value");
            if (peek() == ']') return fail_peek("trailing comma");
        }
    }

    bool parse_object(Value& v, std::size_t depth) {
        if (depth > opt_.max_depth) return fail_peek("recursion limit exceeded");
        v.kind = Kind::Object;
        ++i_;
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (take_close('}', v)) return true;
        std::unordered_set<std::string> seen;
        for (;;) {
            if (peek() != '"') {
                return fail_peek(peek() == '}' && !v.members.empty() ? "trailing comma" : "key must be a string");
            }
            ++i_;
            Member m;
            if (!parse_string(m.key)) return false;
            m.key_end = here();
            if (depth == 1 && opt_.on_outer_key && !hooked(opt_.on_outer_key(m))) return false;
            if (opt_.refuse_duplicate_keys) {
                bool repeated;
                if (v.members.size() < 16) {
                    repeated = false;
                    for (const auto& other : v.members) repeated = repeated || other.key == m.key;
                    if (v.members.size() == 15) {
                        for (const auto& other : v.members) seen.insert(other.key);
                        seen.insert(m.key);
                    }
                } else {
                    repeated = !seen.insert(m.key).second;
                }
                if (repeated) return fail_at("duplicate field `" + m.key + "`", m.key_end);
            }
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail_peek("expected `:`");
            ++i_;
            skip_ws();
            v.members.push_back(std::move(m));
            if (!parse_value(v.members.back().value, depth)) return false;
            if (!outer_item(v, depth)) return false;
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (take_close('}', v)) return true;
            if (peek() != ',') return fail_peek("expected `,` or `}`");
            ++i_;
            skip_ws();
            if (at_end()) return fail("EOF while parsing a value");
        }
    }

    std::string_view s_;
    ParseOptions opt_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
};

}  // namespace

const Value* Value::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

Result<Leading> parse_leading(std::string_view text, const ParseOptions& options) {
    Parser p(text, options);
    Leading out;
    if (!p.run(out.value)) return std::move(p.fault);
    if (!p.only_white_space_left()) out.trailing = std::move(p.fault);
    return out;
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
    CVSB_TRY(auto leading, parse_leading(text, options));
    if (leading.trailing) return std::move(*leading.trailing);
    return std::move(leading.value);
}

float decimal_to_f32(std::string_view literal) {
    bool negative = false;
    std::string_view body = literal;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    float f = 0.0f;
    auto r = std::from_chars(body.data(), body.data() + body.size(), f, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        f = literal_is_huge(body) ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (r.ec != std::errc()) {
        f = 0.0f;
    }
    return negative ? -f : f;
}

std::string quoted(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cvsb::util::strict_json
