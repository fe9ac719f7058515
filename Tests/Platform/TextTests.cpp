/*
 * Checks the text helpers on small tables of exact bytes: trimming, UTF-8 validation and repair,
 * random UUIDs and both base64 alphabets, then the shared string type. Inputs are written as byte
 * escapes so that malformed sequences reach the functions unchanged.
 */
#include "Platform/Text/SharedText.h"
#include "Platform/Text/Text.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvina::text {
namespace {

TEST(TextTest, TrimsUnicodeWhitespaceAndNewlinesAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Trimming goes by whole characters, not bytes: U+00A0 is the two bytes C2 A0 and both have to
  // go. White space between other characters stays.
  const Case cases[] = {
      {"  key \n", "key"},
      {"\t\r\n\v\f", ""},
      {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},           // U+00A0 ... U+3000
      {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},       // NEL, line and paragraph separators
      {"\xE2\x80\x8Bzero width\xE2\x80\x8B", "\xE2\x80\x8Bzero width\xE2\x80\x8B"},  // U+200B is not white space
      {"a b", "a b"},
      {" \xFF ", "\xFF"},  // invalid bytes are kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.input), c.expected) << c.input;
}

TEST(TextTest, ValidatesUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The last case passes its length because a string built from the literal alone would end at the
  // zero byte; an embedded zero is valid UTF-8.
  const Case cases[] = {
      {"ascii", true},           {"\xE4\xB8\x8A", true},  {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},  // overlong
      {"\xED\xA0\x80", false},  // surrogate
      {"\xE4\xB8", false},      // truncated
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
  // The literals are split because a hex escape takes every hex digit that follows, and "b" is
  // one. The truncated E4 B8 becomes two replacement characters, one for each byte.
  EXPECT_EQ(toValidUtf8("a\xFF" "b\xE4\xB8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, RandomUuidsHaveVersionFourFormInEitherCase) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, A or B, which are
  // the digits whose top two bits are 10.
  const std::regex upper("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  const std::regex lower("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(randomUuid(), upper));
  EXPECT_TRUE(std::regex_match(randomUuid(UuidCase::lower), lower));
  EXPECT_NE(randomUuid(), randomUuid());
}

TEST(TextTest, Base64RoundTripsAndRefusesMalformedText) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  };
  // The last row reaches the characters in which the alphabets differ: FB FF splits into 62, 63
  // and 60, giving "+/8" in standard and "-_8" in URL form.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xFB\xFF", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(base64UrlEncode(bytes), c.url);
    // Starting from "x" shows that the function appends and does not replace what is there.
    std::string appended = "x";
    appendBase64(appended, bytes);
    EXPECT_EQ(appended, "x" + c.standard);
    const auto decoded = base64Decode(c.standard);
    ASSERT_TRUE(decoded.has_value()) << c.standard;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes);
    const auto urlDecoded = base64UrlDecode(c.url);
    ASSERT_TRUE(urlDecoded.has_value()) << c.url;
    EXPECT_EQ(std::string(urlDecoded->begin(), urlDecoded->end()), c.bytes);
  }
  // Standard decoding is strict. "Zg" lacks its padding, "Zm-v" uses the other alphabet, "Zh=="
  // has a bit set that no byte uses, and a lone "A" carries just 6 bits.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm-v", "Zh==", "====", "A"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
  // The URL form accepts text with or without padding, so a caller that needs one exact spelling
  // has to check that itself.
  EXPECT_TRUE(base64UrlDecode("Zg==").has_value());
  EXPECT_FALSE(base64UrlDecode("Zm+v").has_value());
}

TEST(SharedTextTest, CopiesShareTheCharactersAndCompareByThem) {
  const SharedText id(randomUuid());
  const SharedText copy = id;
  // Equal addresses prove the sharing; comparing the characters would also pass for a deep copy.
  EXPECT_EQ(&copy.str(), &id.str()) << "a copy shares the characters";
  EXPECT_EQ(copy, id);
  EXPECT_EQ(SharedText(id.str()), id) << "another text with the same characters";
  EXPECT_EQ(id, std::string_view(id.str()));
  EXPECT_FALSE(SharedText("a") == SharedText("b"));
  const std::string& read = id;
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(read.size(), 36u);
  EXPECT_TRUE(SharedText().empty());
  EXPECT_EQ(SharedText(), SharedText(""));
}

}  // namespace
}  // namespace orvina::text
