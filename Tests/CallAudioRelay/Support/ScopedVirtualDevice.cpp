/*
 * Has the PipeWire daemon create a virtual duplex device that lasts as long as the object. The
 * constructor sends the request, then a sync, and waits on the loop until onDone reports that
 * sync; created() tells whether the answer came. The wait and the callback share doneSeq under the
 * loop's lock.
 */
#include "Support/ScopedVirtualDevice.h"

#include <pipewire/pipewire.h>

namespace orvina::relay::testing {

struct ScopedVirtualDevice::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_proxy* node = nullptr;
  spa_hook coreListener{};
  int doneSeq = -1;
  bool created = false;

  static void onDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    // Only answers to syncs on the core count. This runs on the loop thread, and the signal wakes
    // the constructor's wait.
    if (id != PW_ID_CORE) return;
    self->doneSeq = seq;
    pw_thread_loop_signal(self->loop, false);
  }
};

ScopedVirtualDevice::ScopedVirtualDevice(const std::string& uid, const std::string& name) : impl_(std::make_unique<Impl>()) {
  pw_init(nullptr, nullptr);
  impl_->loop = pw_thread_loop_new("virtual-device", nullptr);
  impl_->context = pw_context_new(pw_thread_loop_get_loop(impl_->loop), nullptr, 0);
  pw_thread_loop_start(impl_->loop);
  pw_thread_loop_lock(impl_->loop);
  impl_->core = pw_context_connect(impl_->context, nullptr, 0);
  if (impl_->core != nullptr) {
    static const pw_core_events events = [] {
      pw_core_events value{};
      value.version = PW_VERSION_CORE_EVENTS;
      value.done = &Impl::onDone;
      return value;
    }();
    pw_core_add_listener(impl_->core, &impl_->coreListener, &events, impl_.get());
    // The duplex class gives one node that can be both played to and recorded from.
    pw_properties* props = pw_properties_new("factory.name", "support.null-audio-sink", "media.class", "Audio/Duplex",
                                             "node.virtual", "true", "audio.position", "[ FL FR ]", nullptr);
    pw_properties_set(props, "node.name", uid.c_str());
    pw_properties_set(props, "node.description", name.c_str());
    impl_->node = static_cast<pw_proxy*>(
        pw_core_create_object(impl_->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    // The proxy is returned before the daemon has acted. Requests are handled in order, so the
    // answer to this sync shows that the creation request has been processed.
    const int seq = pw_core_sync(impl_->core, PW_ID_CORE, 0);
    while (impl_->doneSeq != seq) {
      // The wait releases the lock so that onDone can run. A wake-up for another sequence number
      // waits again, and five seconds without a signal end the loop with created still false.
      if (pw_thread_loop_timed_wait(impl_->loop, 5) != 0) break;
    }
    impl_->created = impl_->node != nullptr && impl_->doneSeq == seq;
  }
  pw_thread_loop_unlock(impl_->loop);
}

ScopedVirtualDevice::~ScopedVirtualDevice() {
  // With the loop thread stopped first, the proxy and the core can be torn down without the lock,
  // the node before the connection it belongs to.
  pw_thread_loop_stop(impl_->loop);
  if (impl_->node != nullptr) pw_proxy_destroy(impl_->node);
  spa_hook_remove(&impl_->coreListener);
  if (impl_->core != nullptr) pw_core_disconnect(impl_->core);
  pw_context_destroy(impl_->context);
  pw_thread_loop_destroy(impl_->loop);
}

bool ScopedVirtualDevice::created() const { return impl_->created; }

}  // namespace orvina::relay::testing
