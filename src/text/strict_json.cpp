// Strict JSON reading on nlohmann-json's SAX interface.
#include "text/strict_json.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace kestro::text {

using nlohmann::json;

namespace {

// Builds the DOM itself so that it can see every key of every object as it arrives.
class StrictBuilder : public nlohmann::json_sax<json> {
public:
    explicit StrictBuilder(const DuplicateKeyScope& scope) : scope_(scope) {}

    json root;
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        Frame& frame = frames_.back();
        if (frame.checked && !frame.keys.insert(k).second) {
            return fail(fmt::format("duplicate key \"{}\" in an object", k));
        }
        pending_key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // nlohmann's text names the line and column: "parse error at line 2, column 5: ..."
        std::string what = ex.what();
        auto pos = what.find("] ");
        error = pos == std::string::npos ? what : what.substr(pos + 2);
        error_position = position;
        return false;
    }

    std::size_t error_position = 0;

private:
    struct Frame {
        json* node;
        bool checked;  // its keys must not repeat (objects), or its objects' may not (arrays)
        bool named;    // it sits under a key of its parent, which is on path_
        std::set<std::string> keys;
    };
    const DuplicateKeyScope& scope_;
    std::vector<Frame> frames_;
    std::vector<std::string> path_;
    std::string pending_key_;

    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }

    bool open(json container) {
        const bool named = !frames_.empty() && frames_.back().node->is_object();
        const bool parent_checked = frames_.empty() || frames_.back().checked;
        if (named) path_.push_back(pending_key_);
        bool checked = parent_checked;
        if (checked && container.is_object() && scope_) checked = scope_(path_);
        json* slot = place(std::move(container));
        frames_.push_back(Frame{slot, checked, named, {}});
        return true;
    }

    bool close() {
        if (frames_.back().named) path_.pop_back();
        frames_.pop_back();
        return true;
    }

    bool put(json value) {
        place(std::move(value));
        return true;
    }

    // Places a value in the current container.
    json* place(json value) {
        if (frames_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *frames_.back().node;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }
};

// Where the first NUL byte outside a string is, if any. nlohmann takes such a byte
// for the end of the input, so "{}\0garbage" would pass as "{}"; inside a string it
// reports the NUL itself. The text before the NUL has been lexed, so a plain walk
// over quotes and escapes finds out which side of a string it lies on.
std::optional<std::size_t> nul_outside_string(std::string_view text) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            } else if (c == '\0') {
                return std::nullopt;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '\0') {
            return i;
        }
    }
    return std::nullopt;
}

std::string nul_error(std::string_view text, std::size_t at) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("parse error at line {}, column {}: unexpected NUL byte", line, at - line_start + 1);
}

}  // namespace

std::expected<json, std::string> parse_strict_json(std::string_view text, const DuplicateKeyScope& scope) {
    // nlohmann skips a leading byte-order mark silently; our files must not have one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(std::string("unexpected byte-order mark at line 1, column 1"));
    }
    StrictBuilder builder(scope);
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    // A parse that got as far as the NUL stopped there because of it: everything
    // before it was well-formed (an earlier fault is reported at or before the NUL).
    if (auto nul = nul_outside_string(text); nul && (ok || builder.error_position > *nul)) {
        return std::unexpected(nul_error(text, *nul));
    }
    if (!ok) {
        return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    }
    return std::move(builder.root);
}

std::string json_type_name(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating-point number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
    }
}

}  // namespace kestro::text
