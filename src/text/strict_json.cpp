// Strict JSON reading on nlohmann-json's SAX interface.
#include "text/strict_json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace kestro::text {

using nlohmann::json;

namespace {

// Builds the DOM itself so that it can see every key of every object as it arrives.
class StrictBuilder : public nlohmann::json_sax<json> {
public:
    json root;
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    bool start_object(std::size_t) override {
        if (!put(json::object())) return false;
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) return fail(fmt::format("duplicate key \"{}\" in an object", k));
        pending_key_ = k;
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return put(json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // nlohmann's text names the line and column: "parse error at line 2, column 5: ..."
        std::string what = ex.what();
        auto pos = what.find("] ");
        error = pos == std::string::npos ? what : what.substr(pos + 2);
        return false;
    }

private:
    std::vector<json*> stack_;
    std::vector<std::set<std::string>> keys_;
    std::string pending_key_;

    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }

    // Places a value in the current container; containers become the new top.
    bool put(json value) {
        json* slot;
        if (stack_.empty()) {
            root = std::move(value);
            slot = &root;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(value));
            slot = &stack_.back()->back();
        } else {
            slot = &(*stack_.back())[pending_key_];
            *slot = std::move(value);
        }
        if (slot->is_object() || slot->is_array()) stack_.push_back(slot);
        return true;
    }
};

}  // namespace

std::expected<json, std::string> parse_strict_json(std::string_view text) {
    // nlohmann skips a leading byte-order mark silently; our files must not have one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(std::string("unexpected byte-order mark at line 1, column 1"));
    }
    StrictBuilder builder;
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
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
