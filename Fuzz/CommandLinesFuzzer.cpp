// Standard input of both programs: the bytes are fed whole and in pieces (cut where the input's
// first byte says); both ways must yield the same commands, and every command is a JSON object.

#include "OrvinaQuvaVideo/Host/CommandLineBuffer.h"
#include "Relay/Bridge/CommandReader.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using orvina::json::Json;

std::vector<orvina::video::CommandLine> videoCommands(std::string_view input, std::size_t step) {
  orvina::video::CommandLineBuffer buffer;
  std::vector<orvina::video::CommandLine> commands;
  for (std::size_t at = 0; at < input.size(); at += step) {
    if (!buffer.append(input.substr(at, step), commands)) break;
  }
  return commands;
}

std::vector<Json> relayCommands(std::string_view input, std::size_t step) {
  std::vector<Json> commands;
  orvina::relay::CommandLineSplitter splitter([&](Json command) { commands.push_back(std::move(command)); }, 4096);
  for (std::size_t at = 0; at < input.size(); at += step) splitter.feed(input.substr(at, step));
  splitter.finish();
  return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto video = videoCommands(input, input.size() + 1);
  for (const auto& command : video) {
    if (!command.object.is_object() || command.bytes > input.size()) std::abort();
  }
  if (videoCommands(input, step) != video) std::abort();
  const auto relay = relayCommands(input, input.size() + 1);
  if (relayCommands(input, step) != relay) std::abort();
  return 0;
}
