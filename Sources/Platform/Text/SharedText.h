#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace orvina::text {

// An immutable text whose copies share one set of characters: a copy costs a reference count, never
// an allocation or a character copy, which matters for an identity stamped on every frame of a
// stream. Reads as a std::string and compares by its characters (copies of one text compare without
// reading them). The empty text holds nothing. Thread-safe as a value: copies may live on any thread.
class SharedText {
 public:
  SharedText() = default;
  // Made from a text as a std::string would be; only this allocates.
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string(text)) {}                                // NOLINT

  const std::string& str() const noexcept { return text_ ? *text_ : emptyText(); }
  operator const std::string&() const noexcept { return str(); }  // NOLINT: reads as the text it holds
  bool empty() const noexcept { return str().empty(); }

  friend bool operator==(const SharedText& left, const SharedText& right) noexcept {
    return left.text_ == right.text_ || left.str() == right.str();
  }
  // Exact overloads for the other texts, so that no comparison has to choose between conversions.
  friend bool operator==(const SharedText& left, const std::string& right) noexcept { return left.str() == right; }
  friend bool operator==(const SharedText& left, std::string_view right) noexcept { return left.str() == right; }
  friend bool operator==(const SharedText& left, const char* right) noexcept { return left.str() == right; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

 private:
  static const std::string& emptyText() noexcept {
    static const std::string text;
    return text;
  }

  std::shared_ptr<const std::string> text_;
};

}  // namespace orvina::text
