#include "Platform/Json/JsonText.h"

#include "Platform/Text/Text.h"

#include <cmath>
#include <stdexcept>

namespace orvina::json {
namespace {

void appendEscaped(std::string& out, std::string_view text, const WriteOptions& options) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/':
        if (options.escapeSlashes) out.push_back('\\');
        out.push_back('/');
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <class J>
std::optional<std::string> findUnwritable(const J& value, const std::string& pointer) {
  switch (value.type()) {
    case nlohmann::detail::value_t::number_float:
      if (!std::isfinite(value.template get<double>())) return "non-finite number at " + (pointer.empty() ? "/" : pointer);
      return std::nullopt;
    case nlohmann::detail::value_t::string:
      if (!text::isValidUtf8(value.template get_ref<const std::string&>())) {
        return "invalid UTF-8 in string at " + (pointer.empty() ? "/" : pointer);
      }
      return std::nullopt;
    case nlohmann::detail::value_t::array: {
      std::size_t index = 0;
      for (const auto& element : value) {
        if (auto reason = findUnwritable(element, pointer + "/" + std::to_string(index++))) return reason;
      }
      return std::nullopt;
    }
    case nlohmann::detail::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!text::isValidUtf8(it.key())) return "invalid UTF-8 in key at " + (pointer.empty() ? "/" : pointer);
        if (auto reason = findUnwritable(it.value(), pointer + "/" + it.key())) return reason;
      }
      return std::nullopt;
    case nlohmann::detail::value_t::binary:
      return "binary value at " + (pointer.empty() ? "/" : pointer);
    default:
      return std::nullopt;
  }
}

template <class J>
void writeValue(std::string& out, const J& value, const WriteOptions& options) {
  switch (value.type()) {
    case nlohmann::detail::value_t::string:
      appendEscaped(out, value.template get_ref<const std::string&>(), options);
      break;
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, element, options);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::detail::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendEscaped(out, it.key(), options);
        out.push_back(':');
        writeValue(out, it.value(), options);
      }
      out.push_back('}');
      break;
    }
    default:
      out += value.dump();  // null, booleans and numbers in the library's shortest round-trip form
  }
}

template <class J>
std::optional<std::string> writeChecked(const J& value, WriteOptions options, std::string* error) {
  if (auto reason = findUnwritable(value, "")) {
    if (error) *error = *reason;
    return std::nullopt;
  }
  std::string out;
  writeValue(out, value, options);
  return out;
}

// Builds a value with the library's own builder (the one its parse without a callback uses), one
// linear pass, and stops the parse at the first array or object nested deeper than kMaxParseDepth.
// The library's parse with a callback would stop it too, but under a callback it searches the
// enclosing object or array for a dropped value at every closing brace: time quadratic in the
// number of siblings.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Json& value) : builder_(value, /*allow_exceptions=*/false) {}

  // Whether the whole text made the value: no syntax error and no nesting past the limit.
  bool built() const { return !tooDeep_ && !builder_.is_errored(); }

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) { return builder_.number_float(value, text); }
  bool string(Json::string_t& value) { return builder_.string(value); }
  bool binary(Json::binary_t& value) { return builder_.binary(value); }
  bool key(Json::string_t& value) { return builder_.key(value); }
  bool start_object(std::size_t elements) { return deeper() && builder_.start_object(elements); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return deeper() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  bool deeper() {
    tooDeep_ = ++depth_ > kMaxParseDepth;
    return !tooDeep_;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

std::optional<std::string> unwritableReason(const Json& value) { return findUnwritable(value, ""); }
std::optional<std::string> unwritableReason(const OrderedJson& value) { return findUnwritable(value, ""); }

std::optional<std::string> write(const Json& value, WriteOptions options, std::string* error) {
  return writeChecked(value, options, error);
}

std::optional<std::string> write(const OrderedJson& value, WriteOptions options, std::string* error) {
  return writeChecked(value, options, error);
}

std::string dumpSorted(const Json& value) {
  std::string error;
  auto text = write(value, {}, &error);
  if (!text) throw std::invalid_argument("cannot write JSON: " + error);
  return std::move(*text);
}

std::optional<Json> parse(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of input, so "{}\0garbage" would parse as "{}".
  // Valid JSON text never holds a raw NUL (inside strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Json value;
  DepthLimitedBuilder builder(value);
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true) || !builder.built()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

}  // namespace orvina::json
