/*
 * Turns JSON objects into lines and chooses how each one waits in the line writer. send() queues a
 * reply under the writer's default kind, while report() stamps the event and type, then either
 * replaces the waiting line of the same periodic type or queues a droppable one. Both queue
 * nothing when the object cannot be written as text.
 */
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"

#include "Platform/Logging/LogSink.h"

#include <array>
#include <string>

namespace orvina::video {
namespace {

// Reports sent again and again while a session runs; only the newest of each type matters.
constexpr std::array<std::string_view, 2> kPeriodicTypes = {"source-health", "native-statistics"};

void logDroppedReports(std::uint64_t dropped) {
  platform::processLogSink()->write({"com.orvinalabs.quva-video", "output", platform::LogType::error,
                                     "The host did not read: " + std::to_string(dropped) + " reports were dropped"});
}

}  // namespace

NativeControlOutput::NativeControlOutput(int fd, std::size_t behindBytes, platform::LineWriter::RoomReturned roomReturned)
    : writer_(fd,
              platform::LineWriter::Limits{platform::LineWriter::kUnbounded, behindBytes, platform::LineWriter::kUnbounded,
                                           kReportBytes},
              &logDroppedReports, std::move(roomReturned)) {}

void NativeControlOutput::send(const json::Json& object) {
  if (!object.is_object()) return;
  auto text = json::write(object);
  if (!text) return;
  text->push_back('\n');
  writer_.send(std::move(*text));
}

void NativeControlOutput::report(std::string_view type, json::Json fields) {
  if (!fields.is_object()) fields = json::Json::object();
  // Set after the caller's fields, so members named "event" or "type" among them are overwritten.
  fields["event"] = "report";
  fields["type"] = type;
  auto text = json::write(fields);
  if (!text) return;
  text->push_back('\n');
  // The index is the replacement key: "source-health" has 0 and "native-statistics" 1, so neither
  // replaces the other.
  for (std::size_t key = 0; key < kPeriodicTypes.size(); ++key) {
    if (kPeriodicTypes[key] != type) continue;
    writer_.sendReplacing(std::move(*text), int(key));
    return;
  }
  writer_.send(std::move(*text), platform::LineWriter::Kind::droppable);
}

}  // namespace orvina::video
