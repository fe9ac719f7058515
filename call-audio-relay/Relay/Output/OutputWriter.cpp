#include "Relay/Output/OutputWriter.h"

namespace orvina::relay {

OutputWriter::OutputWriter(int fd, Limits limits, DropReport dropped, RoomReturned roomReturned)
    : writer_(fd,
              platform::LineWriter::Limits{limits.eventLines, limits.eventBytes, limits.chunkLines,
                                           platform::LineWriter::kUnbounded},
              std::move(dropped), std::move(roomReturned)) {}

void OutputWriter::send(const json::Json& message) {
  auto text = json::write(message);
  if (!text) return;
  text->push_back('\n');
  const auto type = message.is_object() ? message.find("type") : message.end();
  const bool chunk = type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "audio-chunk";
  sendLine(std::move(*text), chunk);
}

void OutputWriter::sendLine(std::string line, bool chunk) {
  writer_.send(std::move(line), chunk ? platform::LineWriter::Kind::droppable : platform::LineWriter::Kind::kept);
}

}  // namespace orvina::relay
