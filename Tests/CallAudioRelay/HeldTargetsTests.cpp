/*
 * Checks that the lines recording which streams are held, and which are released, can be read back
 * without loss, and that a malformed line leaves the record as it was. The first test passes the
 * output of holdLine and releaseLine to applyHeldLine, so the writer and the reader are tested
 * against each other. The second gives hand-written text to the reader alone and expects a
 * refusal.
 */
#include "RelayPlatform/PipeWire/HeldTargets.h"

#include <gtest/gtest.h>

namespace orvina::relay::pipewire {
namespace {

// A line as the guardian reads it: without its newline.
std::string withoutNewline(std::string line) {
  // The newline is checked before it is dropped: a writer that stopped ending its lines would
  // otherwise lose its closing brace here, and the failure would look like a parsing error.
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  return line;
}

TEST(HeldTargetsTest, HoldsTravelWhole) {
  const std::vector<HeldTarget> cases = {
      {41, "orvina-line-private-7-1", GraphSnapshot::MetadataValue{"test-headset", "Spa:String"}, "test-headset", 0, {}},
      // A target by serial, with the name of the device it named.
      {42, "orvina-line-private-7-1", GraphSnapshot::MetadataValue{"57", "Spa:Id"}, "test-headset", 0, {}},
      {43, "orvina-line-private-7-2", GraphSnapshot::MetadataValue{"名前 \"quoted\"\n", ""}, "", 0, {}},
      {44, "orvina-line-private-7-2", std::nullopt, "", 0, {}},
      // A stream that cannot be moved: its links to the speakers were removed.
      {45, "orvina-line-private-7-2", std::nullopt, "", 90,
       {{"output_FL", {"301", "test-speaker", "playback_FL"}}, {"output_FR", {"301", "test-speaker", "playback_FR"}}}},
  };
  HeldTargets held;
  for (const auto& target : cases) {
    // This has to be an ASSERT, because at() below throws for a stream whose line was refused.
    ASSERT_TRUE(applyHeldLine(held, withoutNewline(holdLine(target)))) << target.stream;
    EXPECT_EQ(held.at(target.stream), target) << target.stream;
  }
  // A later hold of the same stream replaces the earlier one; a release forgets it.
  const HeldTarget moved{41, "orvina-line-private-7-1", GraphSnapshot::MetadataValue{"other", "Spa:String"}, "other", 0,
                         {}};
  ASSERT_TRUE(applyHeldLine(held, withoutNewline(holdLine(moved))));
  EXPECT_EQ(held.at(41), moved);
  ASSERT_TRUE(applyHeldLine(held, withoutNewline(releaseLine(42))));
  EXPECT_FALSE(held.contains(42));
  // Five streams were held, the second hold of 41 added no entry and the release took out 42, so 5
  // - 1 = 4 remain.
  EXPECT_EQ(held.size(), 4u);
}

TEST(HeldTargetsTest, OtherLinesChangeNothing) {
  // Apart from the case itself the objects are kept well formed, so that a refusal points to one
  // rule. 4294967296 is 2^32: cut down to 32 bits it would turn into stream 0.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not_json", "hold 41"},
      {"not_an_object", "[41]"},
      {"no_stream", R"({"hold":true,"privateSink":"p"})"},
      {"negative_stream", R"({"hold":true,"stream":-1,"privateSink":"p"})"},
      {"stream_too_large", R"({"hold":true,"stream":4294967296,"privateSink":"p"})"},
      {"stream_as_text", R"({"hold":true,"stream":"41","privateSink":"p"})"},
      {"neither_hold_nor_release", R"({"stream":41,"privateSink":"p"})"},
      {"hold_not_boolean", R"({"hold":"yes","stream":41,"privateSink":"p"})"},
      {"no_private_sink", R"({"hold":true,"stream":41})"},
      {"empty_private_sink", R"({"hold":true,"stream":41,"privateSink":""})"},
      {"own_without_type", R"({"hold":true,"stream":41,"privateSink":"p","own":{"value":"x","device":"x"}})"},
      {"own_without_device", R"({"hold":true,"stream":41,"privateSink":"p","own":{"value":"x","type":""}})"},
      {"own_not_an_object", R"({"hold":true,"stream":41,"privateSink":"p","own":"x"})"},
      {"links_not_an_array", R"({"hold":true,"stream":41,"privateSink":"p","removedLinks":{}})"},
      {"link_without_its_port", R"({"hold":true,"stream":41,"privateSink":"p",)"
                                R"("removedLinks":[{"streamPort":"output_FL","serial":"301","node":"test-speaker"}]})"},
      // Ids name other objects once the daemon hands them out again.
      {"link_by_ids", R"({"hold":true,"stream":41,"privateSink":"p","removedLinks":[[41,1,30,2]]})"},
  };
  const HeldTarget kept{41, "orvina-line-private-7-1", std::nullopt, "", 0, {}};
  for (const auto& [name, line] : cases) {
    // The map starts with stream 41, the id that most of the bad lines carry, so a line applied in
    // part before its fault was found would show up as a changed entry.
    HeldTargets held{{41, kept}};
    EXPECT_FALSE(applyHeldLine(held, line)) << name;
    EXPECT_EQ(held, (HeldTargets{{41, kept}})) << name;
  }
}

}  // namespace
}  // namespace orvina::relay::pipewire
