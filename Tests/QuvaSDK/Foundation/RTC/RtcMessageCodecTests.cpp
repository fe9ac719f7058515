/*
 * Checks both directions of the room message format: encode() passes a short message through or
 * cuts a long one into JSON fragments, and the reassembler rebuilds the text from fragments in
 * whatever order they arrive. Fragments are cut by their length after JSON escaping, so the same
 * number of characters can need different numbers of packets. The two sides report errors
 * differently: encode() throws a QuvaError, while accept() puts the error into its result.
 */
#include "QuvaSDK/Foundation/RTC/RtcMessageCodec.h"

#include "Platform/Json/JsonText.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/RTC/RtcMessageReassembler.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include <regex>

namespace quva {
namespace {

std::string text(const RtcPacket& packet) { return std::string(packet.begin(), packet.end()); }

// Works on fragments, as it reads their "data" field. Parsing undoes the escaping, so the pieces
// can be compared with the original text.
std::vector<std::string> pieces(const std::vector<RtcPacket>& packets) {
  std::vector<std::string> out;
  for (const auto& packet : packets) {
    out.push_back(orvina::json::parse(text(packet)).value()["data"].get<std::string>());
  }
  return out;
}

// The count is in units, not bytes: "a/" repeated 450 times is 900 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(RtcMessageCodecTest, ShortMessageIsOnePacketUnchanged) {
  // 800 bytes is the longest message that stays whole; the next test adds one byte and gets two
  // packets.
  const std::string message(800, 'a');
  const auto packets = RtcMessageCodec::encode(message);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(text(packets[0]), message);
}

TEST(RtcMessageCodecTest, FragmentsHaveTheWireLayout) {
  const auto packets = RtcMessageCodec::encode(std::string(801, 'a'));
  ASSERT_EQ(packets.size(), 2u);
  // The regex fixes the key order, the absence of spaces and an ID of 32 uppercase hex digits,
  // none of which a JSON parse would check.
  const std::regex layout(R"re(^\{"event":"__agora_chunk__","eventId":"([0-9A-F]{32})","index":(\d+),"count":2,"data":"a+"\}$)re");
  std::smatch first, second;
  const auto firstText = text(packets[0]), secondText = text(packets[1]);
  ASSERT_TRUE(std::regex_match(firstText, first, layout)) << firstText;
  ASSERT_TRUE(std::regex_match(secondText, second, layout)) << secondText;
  EXPECT_EQ(first[1], second[1]);
  EXPECT_EQ(first[2], "0");
  EXPECT_EQ(second[2], "1");
  // A fragment carries up to 600 escaped bytes, less than the 800 allowed for a whole message, so
  // 801 splits into 600 and 201.
  EXPECT_EQ(pieces(packets), (std::vector<std::string>{std::string(600, 'a'), std::string(201, 'a')}));
}

TEST(RtcMessageCodecTest, CutsByEscapedLength) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::size_t> pieceScalars;  // scalars per piece
  };
  const Case cases[] = {
      {"slashes count two", repeat("/", 900), {300, 300, 300}},
      {"quotes count two", repeat("\"", 900), {300, 300, 300}},
      {"line feeds count two", repeat("\n", 801), {300, 300, 201}},
      {"control characters count six", repeat("\x01", 801), {100, 100, 100, 100, 100, 100, 100, 100, 1}},
      {"three-byte characters are never split", "x" + repeat("上", 300), {200, 101}},
  };
  for (const auto& c : cases) {
    const auto packets = RtcMessageCodec::encode(c.message);
    const auto got = pieces(packets);
    ASSERT_EQ(got.size(), c.pieceScalars.size()) << c.name;
    std::string joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::size_t scalars = 0;
      // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
      // scalars.
      for (const char ch : got[i]) scalars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
      EXPECT_EQ(scalars, c.pieceScalars[i]) << c.name << " piece " << i;
      // 706 is 600 bytes of data plus 106 for the envelope with a three-digit index and count.
      // With the single digits used here the envelope takes 102.
      EXPECT_LE(packets[i].size(), 706u) << c.name;
      joined += got[i];
    }
    EXPECT_EQ(joined, c.message) << c.name;
  }
}

TEST(RtcMessageCodecTest, EscapesSlashOnTheWire) {
  const auto packets = RtcMessageCodec::encode(repeat("a/", 450));
  // Looks at the raw text because a JSON parser reads / and \/ alike, so pieces() could not tell
  // them apart.
  EXPECT_NE(text(packets[0]).find(R"(a\/a\/)"), std::string::npos);
}

TEST(RtcMessageCodecTest, RefusesBadSizes) {
  struct Case {
    const char* name;
    std::string message;
    const char* error;
  };
  // The limits are tested separately: 262144 control characters are an allowed size but need 2622
  // fragments, and 51201 of them need 513, one above the limit.
  const Case cases[] = {
      {"empty", "", "RTC room message must contain between 1 and 262144 bytes"},
      {"too long", std::string(262145, 'a'), "RTC room message must contain between 1 and 262144 bytes"},
      {"too many fragments", repeat("\x01", 262144), "RTC room message contains too many fragments"},
      {"513 fragments", repeat("\x01", 100 * 512 + 1), "RTC room message contains too many fragments"},
      {"not UTF-8", std::string(900, '\xFF'), "RTC room message must be valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    try {
      RtcMessageCodec::encode(c.message);
      ADD_FAILURE() << c.name;
    } catch (const QuvaError& error) {
      EXPECT_EQ(error, QuvaError(QuvaErrorCode::invalidConfiguration, c.error)) << c.name;
    }
  }
  // Both upper limits are inclusive: 262144 bytes at 600 per fragment round up to 437 packets, and
  // 51200 control characters at 100 per fragment give exactly 512.
  EXPECT_EQ(RtcMessageCodec::encode(std::string(262144, 'a')).size(), 437u);
  EXPECT_EQ(RtcMessageCodec::encode(repeat("\x01", 100 * 512)).size(), 512u);
}

TEST(RtcMessageCodecTest, EveryEncodingHasItsOwnFragmentId) {
  const std::string message(2000, 'q');
  const auto a = RtcMessageCodec::encode(message);
  const auto b = RtcMessageCodec::encode(message);
  // The first 80 characters end right after "index":, before the data, so the difference must lie
  // in the fragment ID.
  EXPECT_NE(text(a[0]).substr(0, 80), text(b[0]).substr(0, 80));
  EXPECT_EQ(pieces(a), pieces(b));
}

TEST(RtcMessageReassemblerTest, JoinsFragmentsInAnyOrderAndPassesWholeMessages) {
  RtcMessageReassembler reassembler;
  const std::string message = "{\"event\":\"start\",\"p\":\"" + repeat("上/\n", 400) + "\"}";
  auto packets = RtcMessageCodec::encode(message);
  ASSERT_GT(packets.size(), 2u);
  std::swap(packets[0], packets[1]);
  std::optional<std::string> joined;
  for (const auto& packet : packets) {
    auto result = reassembler.accept(packet);
    EXPECT_FALSE(result.error.has_value());
    // Fragments that do not complete the message return none, so joined keeps the text from the
    // one that did.
    if (result.message) joined = result.message;
  }
  EXPECT_EQ(joined, message);
  EXPECT_EQ(reassembler.openMessageCount(), 0u);
  const std::string small = R"({"event":"stop"})";
  EXPECT_EQ(reassembler.accept(RtcPacket(small.begin(), small.end())).message, small);
}

TEST(RtcMessageReassemblerTest, DropsInconsistentFragmentsAndBoundsOpenMessages) {
  RtcMessageReassembler reassembler(2);
  auto packet = [](const std::string& s) { return RtcPacket(s.begin(), s.end()); };
  // The refused inputs are an index beyond the count, a count of 1, a count above 512 and a
  // negative index. They share the ID "A" with the valid fragment that follows, so a refusal must
  // not block that ID. The repeated index 0 is then refused as a duplicate.
  EXPECT_TRUE(reassembler.accept(packet(R"({"event":"__agora_chunk__","eventId":"A","index":5,"count":2,"data":"x"})")).error);
  EXPECT_TRUE(reassembler.accept(packet(R"({"event":"__agora_chunk__","eventId":"A","index":0,"count":1,"data":"x"})")).error);
  EXPECT_TRUE(reassembler.accept(packet(R"({"event":"__agora_chunk__","eventId":"A","index":0,"count":513,"data":"x"})")).error);
  EXPECT_TRUE(reassembler.accept(packet(R"({"event":"__agora_chunk__","eventId":"A","index":-1,"count":2,"data":"x"})")).error);
  EXPECT_FALSE(reassembler.accept(packet(R"({"event":"__agora_chunk__","eventId":"A","index":0,"count":2,"data":"x"})")).error);
  EXPECT_TRUE(reassembler.accept(packet(R"({"event":"__agora_chunk__","eventId":"A","index":0,"count":2,"data":"x"})")).error);
  // Three more messages, each lacking two fragments, would leave at least three open; the bound
  // keeps two.
  for (const char* id : {"B", "C", "D"}) {
    reassembler.accept(packet(std::string(R"({"event":"__agora_chunk__","eventId":")") + id +
                              R"(","index":0,"count":3,"data":"x"})"));
  }
  EXPECT_EQ(reassembler.openMessageCount(), 2u);
}

TEST(RtcMessageReassemblerTest, RefusesABoundOfZeroAndKeepsOneMessageWithABoundOfOne) {
  EXPECT_THROW(RtcMessageReassembler(0), std::invalid_argument);
  RtcMessageReassembler reassembler(1);
  auto packet = [](const std::string& s) { return RtcPacket(s.begin(), s.end()); };
  EXPECT_FALSE(reassembler.accept(packet(R"({"event":"__agora_chunk__","eventId":"A","index":0,"count":2,"data":"x"})")).error);
  // At the bound the new message is accepted and the older one gives way, which is why "B" can
  // still be completed below.
  EXPECT_FALSE(reassembler.accept(packet(R"({"event":"__agora_chunk__","eventId":"B","index":0,"count":2,"data":"y"})")).error);
  EXPECT_EQ(reassembler.openMessageCount(), 1u);
  EXPECT_EQ(reassembler.accept(packet(R"({"event":"__agora_chunk__","eventId":"B","index":1,"count":2,"data":"z"})")).message,
            "yz");
}

}  // namespace
}  // namespace quva
