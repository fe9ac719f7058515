/*
 * Offers a speaker and a microphone to the PipeWire daemon as two streams on one connection. The
 * constructor starts a loop thread and creates both under its lock; from then on PipeWire calls
 * the two process callbacks, one storing played audio in a ring, the other filling buffers with a
 * sine. The test reads that ring through speaker(). Teardown stops the callbacks before it frees
 * what they use.
 */
#include "Support/ScopedSoundCard.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cmath>
#include <cstring>

namespace orvina::relay::testing {

// The streams keep pointers to this object and to its two hooks, so it lives on the heap and must
// not move while they exist.
struct ScopedSoundCard::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* speaker = nullptr;
  pw_stream* microphone = nullptr;
  spa_hook speakerListener{};
  spa_hook microphoneListener{};
  FloatRing speakerRing{96000};
  // Carried over from one buffer to the next, so the tone has no jump where buffers meet.
  double phase = 0;
  bool created = false;

  // Runs on PipeWire's real-time data thread, not under the loop lock, so it must not wait for
  // anything.
  static void onSpeaker(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->speaker);
    if (buffer == nullptr) return;
    spa_data& d = buffer->buffer->datas[0];
    if (d.data != nullptr && d.chunk != nullptr) {
      // Both values are cut to the mapped memory, offset first, so that the subtraction can't
      // wrap. With maxsize 8192, offset 8000 and size 400, the size becomes 192.
      const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      // Samples are interleaved stereo floats, as makeNode asks for, and the size is in bytes.
      AudioBuffer audio{2, size, reinterpret_cast<float*>(static_cast<std::uint8_t*>(d.data) + offset)};
      self->speakerRing.capture(AudioBufferList(&audio, 1));
    }
    // A dequeued buffer goes back even when it held no data; otherwise the stream would run out of
    // buffers.
    pw_stream_queue_buffer(self->speaker, buffer);
  }

  static void onMicrophone(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->microphone);
    if (buffer == nullptr) return;
    spa_data& d = buffer->buffer->datas[0];
    if (auto* samples = static_cast<float*>(d.data)) {
      std::uint32_t frames = d.maxsize / sizeof(float);
      // `requested` is the number of frames the graph would like, 0 when it gives none. A buffer
      // of 8192 bytes holds 2048 mono frames; a request for 1024 fills only half of it.
      if (buffer->requested != 0 && buffer->requested < frames) frames = static_cast<std::uint32_t>(buffer->requested);
      for (std::uint32_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<float>(0.3 * std::sin(self->phase));
        // One step is 2 * pi * 440 / 48000, about 0.058 radians, or some 109 samples a cycle.
        self->phase += 2 * M_PI * microphoneFrequency / 48000;
      }
      d.chunk->offset = 0;
      d.chunk->stride = sizeof(float);
      d.chunk->size = frames * static_cast<std::uint32_t>(sizeof(float));
    }
    pw_stream_queue_buffer(self->microphone, buffer);
  }

  // Call with the loop locked. The listener hook and the events must outlive the stream, which
  // only points to them.
  pw_stream* makeNode(const char* name, const char* mediaClass, bool sink, spa_hook& listener,
                      const pw_stream_events* events) {
    // The stream takes ownership of the properties, so they are not freed here. The session
    // manager prefers nodes of higher session priority when it picks the default devices.
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, mediaClass,
                                             PW_KEY_NODE_NAME, name, PW_KEY_NODE_DESCRIPTION, name,
                                             PW_KEY_PRIORITY_SESSION, "3000", nullptr);
    pw_stream* stream = pw_stream_new(core, name, props);
    if (stream == nullptr) return nullptr;
    pw_stream_add_listener(stream, &listener, events, this);
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    // Only this one format is offered, because the ring's length and the microphone's phase step
    // both assume 48 kHz.
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = sink ? 2 : 1;
    if (sink) {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // A sink takes audio in, so its direction is input. MAP_BUFFERS gives the callbacks a plain
    // pointer to the samples, and RT_PROCESS runs them on the data thread.
    pw_stream_connect(stream, sink ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
    return stream;
  }
};

ScopedSoundCard::ScopedSoundCard() : impl_(std::make_unique<Impl>()) {
  pw_init(nullptr, nullptr);
  impl_->loop = pw_thread_loop_new("sound-card", nullptr);
  impl_->context = pw_context_new(pw_thread_loop_get_loop(impl_->loop), nullptr, 0);
  pw_thread_loop_start(impl_->loop);
  // Once the loop thread runs, calls on its objects from this thread need the lock.
  pw_thread_loop_lock(impl_->loop);
  impl_->core = pw_context_connect(impl_->context, nullptr, 0);
  if (impl_->core != nullptr) {
    // Static, because the streams keep a pointer to the table rather than a copy of it.
    static const pw_stream_events speakerEvents = [] {
      pw_stream_events value{};
      value.version = PW_VERSION_STREAM_EVENTS;
      value.process = &Impl::onSpeaker;
      return value;
    }();
    static const pw_stream_events microphoneEvents = [] {
      pw_stream_events value{};
      value.version = PW_VERSION_STREAM_EVENTS;
      value.process = &Impl::onMicrophone;
      return value;
    }();
    impl_->speaker = impl_->makeNode(speakerName, "Audio/Sink", true, impl_->speakerListener, &speakerEvents);
    impl_->microphone =
        impl_->makeNode(microphoneName, "Audio/Source", false, impl_->microphoneListener, &microphoneEvents);
    impl_->created = impl_->speaker != nullptr && impl_->microphone != nullptr;
  }
  pw_thread_loop_unlock(impl_->loop);
}

ScopedSoundCard::~ScopedSoundCard() {
  pw_thread_loop_lock(impl_->loop);
  for (pw_stream* stream : {impl_->speaker, impl_->microphone}) {
    // Disconnecting under the lock ends the process callbacks while the loop still runs.
    if (stream != nullptr) pw_stream_disconnect(stream);
  }
  pw_thread_loop_unlock(impl_->loop);
  // The loop must be unlocked when it is stopped, since its thread may need the lock to finish.
  // Afterwards no other thread runs it, and the calls below need no lock.
  pw_thread_loop_stop(impl_->loop);
  if (impl_->speaker != nullptr) {
    spa_hook_remove(&impl_->speakerListener);
    pw_stream_destroy(impl_->speaker);
  }
  if (impl_->microphone != nullptr) {
    spa_hook_remove(&impl_->microphoneListener);
    pw_stream_destroy(impl_->microphone);
  }
  // The core goes after its streams, then the context, and the loop last because the others were
  // built on it.
  if (impl_->core != nullptr) pw_core_disconnect(impl_->core);
  pw_context_destroy(impl_->context);
  pw_thread_loop_destroy(impl_->loop);
}

bool ScopedSoundCard::created() const { return impl_->created; }

// The ring belongs to this object and is still being filled by the speaker callback while the test
// reads it.
FloatRing& ScopedSoundCard::speaker() { return impl_->speakerRing; }

}  // namespace orvina::relay::testing
