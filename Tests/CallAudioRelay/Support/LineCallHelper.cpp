// Stands in for the LINE application in the integration tests: plays a 997 Hz tone to the PipeWire
// node named by its first argument and records from the node named by its second (the first when
// there is no second) until SIGTERM. With a third argument "unmanaged" its playback is not linked by
// the session manager (no autoconnect): whoever runs it links it, as a patchbay would. Tests start a
// copy installed as ".../LINE/LINE", which is how the relay recognises LINE on Linux.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cmath>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

struct Helper {
  pw_main_loop* loop = nullptr;
  pw_stream* playback = nullptr;
  pw_stream* capture = nullptr;
  double phase = 0;
};

void onPlaybackProcess(void* data) {
  auto* helper = static_cast<Helper*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(helper->playback);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  auto* samples = static_cast<float*>(d.data);
  if (samples != nullptr) {
    std::uint32_t frames = d.maxsize / sizeof(float);
    if (buffer->requested != 0 && buffer->requested < frames) frames = static_cast<std::uint32_t>(buffer->requested);
    for (std::uint32_t i = 0; i < frames; ++i) {
      samples[i] = static_cast<float>(0.2 * std::sin(helper->phase));
      helper->phase += 2 * M_PI * 997 / 48000;
    }
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(float);
    d.chunk->size = frames * sizeof(float);
  }
  pw_stream_queue_buffer(helper->playback, buffer);
}

void onCaptureProcess(void* data) {
  auto* helper = static_cast<Helper*>(data);
  if (pw_buffer* buffer = pw_stream_dequeue_buffer(helper->capture)) pw_stream_queue_buffer(helper->capture, buffer);
}

void onSignal(void* data, int) { pw_main_loop_quit(static_cast<Helper*>(data)->loop); }

pw_stream* connect(Helper& helper, const char* target, bool input, bool autoconnect, const pw_stream_events* events) {
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           input ? "Capture" : "Playback", PW_KEY_TARGET_OBJECT, target, nullptr);
  pw_stream* stream = pw_stream_new_simple(pw_main_loop_get_loop(helper.loop), input ? "LINE capture" : "LINE playback",
                                           props, events, &helper);
  std::uint8_t storage[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage, sizeof storage);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = 48000;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const int flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS | (autoconnect ? PW_STREAM_FLAG_AUTOCONNECT : 0);
  pw_stream_connect(stream, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(flags), params, 1);
  return stream;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <playback target> [capture target] [unmanaged]\n", argv[0]);
    return 2;
  }
  pw_init(&argc, &argv);
  Helper helper;
  helper.loop = pw_main_loop_new(nullptr);
  pw_loop_add_signal(pw_main_loop_get_loop(helper.loop), SIGTERM, onSignal, &helper);
  pw_loop_add_signal(pw_main_loop_get_loop(helper.loop), SIGINT, onSignal, &helper);
  pw_stream_events playbackEvents{};
  playbackEvents.version = PW_VERSION_STREAM_EVENTS;
  playbackEvents.process = onPlaybackProcess;
  pw_stream_events captureEvents{};
  captureEvents.version = PW_VERSION_STREAM_EVENTS;
  captureEvents.process = onCaptureProcess;
  const bool managed = argc < 4 || std::strcmp(argv[3], "unmanaged") != 0;
  helper.playback = connect(helper, argv[1], false, managed, &playbackEvents);
  helper.capture = connect(helper, argc > 2 ? argv[2] : argv[1], true, true, &captureEvents);
  pw_main_loop_run(helper.loop);
  pw_stream_destroy(helper.capture);
  pw_stream_destroy(helper.playback);
  pw_main_loop_destroy(helper.loop);
  pw_deinit();
  return 0;
}
