#include "Platform/RtcLoopback/LoopbackRoomHub.h"

#include "Platform/Logging/LogSink.h"
#include "Platform/ConnectionSlots.h"
#include "Platform/RtcLoopback/LoopbackLink.h"
#include "Platform/RtcLoopback/RoomToken.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace orvina::platform::rtc_loopback {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Member {
  std::shared_ptr<LoopbackLink> link;
  bool joined = false;
  std::string channelId;
  std::string userAccount;
  std::uint64_t uid = 0;
  bool video = false;
  bool audio = false;
  // What this member receives from the others: with automatic subscription everything not muted,
  // else only what it unmuted.
  bool autoSubscribeVideo = true;
  bool autoSubscribeAudio = true;
  std::set<std::uint64_t> mutedVideo;
  std::set<std::uint64_t> mutedAudio;
  std::set<std::uint64_t> unmutedVideo;
  std::set<std::uint64_t> unmutedAudio;
  // The token it joined with, or whose join request vouches for it; never logged. With its expiry.
  std::string token;
  std::chrono::system_clock::time_point expiry;
  bool expiryReported = false;
  Clock::TimePoint connectedAt;
  std::chrono::steady_clock::time_point acceptedAt;  // real time: judges the grace of a new connection
  bool spoke = false;  // a message of it has been judged
  bool joinHeld = false;
  Clock::TimePoint heldSince;
  // Its join request carries a good token (see vouch()): it is not closed to make room or for want
  // of a join, while the token lasts.
  bool vouched = false;
  bool evicted = false;  // closed to make room; the link's end is on its way
  // A join request waiting for `awaitedAccount` to be in its room, since `waitingSince`.
  std::optional<JoinRequest> waitingJoin;
  std::string awaitedAccount;
  Clock::TimePoint waitingSince;

  bool receives(MediaKind kind, std::uint64_t sender) const {
    if (kind == MediaKind::video) {
      return autoSubscribeVideo ? !mutedVideo.contains(sender) : unmutedVideo.contains(sender);
    }
    return autoSubscribeAudio ? !mutedAudio.contains(sender) : unmutedAudio.contains(sender);
  }
};

LoopbackLink::Bytes shared(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

// All state lives on the hub's one io_context thread.
class LoopbackRoomHub::Impl final : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        clock_(options_.clock ? *options_.clock : SystemClock::shared()),
        sleeper_(options_.sleeper ? *options_.sleeper : AsioSleeper::shared()),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), options_.port)),
        work_(asio::make_work_guard(io_)) {}

  void start() {
    accept();
    asio::co_spawn(io_, expiryLoop(), asio::bind_cancellation_slot(stopSignal_.slot(), asio::detached));
    thread_ = std::thread([this] { io_.run(); });
  }

  void stop() {
    asio::post(io_, [self = shared_from_this()] {
      self->stopSignal_.emit(asio::cancellation_type::terminal);
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retryTimer_.cancel();
      self->graceTimer_.cancel();
      for (auto& [id, member] : self->members_) member.link->abort();
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  std::uint64_t held() const { return heldJoins_.load(); }
  std::uint64_t acceptFailures() const { return acceptFailures_.load(); }
  std::size_t openConnections() const { return openConnections_.load(); }
  std::size_t muteEntries() const { return muteEntries_.load(); }
  std::size_t waitingJoins() const { return waitingJoins_.load(); }

 private:
  // One accept at a time, and none while the hub is full with connections none of which can make
  // room now (a close, a judged message or the end of a grace resumes it); new connections wait in
  // the listen queue meanwhile, in the order they came. Any error but the acceptor's closing is
  // passing, such as running out of descriptors: accepting resumes after a pause.
  void accept() {
    if (accepting_ || !acceptor_.is_open()) return;
    if (!slotPolicy().roomForOneMore()) {
      graceTimer_.expires_at(slotPolicy().nextGraceEnd());
      graceTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error) self->accept();
      });
      return;
    }
    accepting_ = true;
    acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
      self->accepting_ = false;
      if (error == asio::error::operation_aborted || !self->acceptor_.is_open()) return;  // closed by stop()
      if (error) {
        ++self->acceptFailures_;
        self->accepting_ = true;
        self->retryTimer_.expires_after(self->options_.acceptRetryDelay);
        self->retryTimer_.async_wait([self](const boost::system::error_code&) {
          self->accepting_ = false;
          self->accept();
        });
        return;
      }
      self->adopt(std::move(socket));
      self->accept();
    });
  }

  void adopt(tcp::socket socket) {
    const auto id = nextConnection_++;
    auto link = std::make_shared<LoopbackLink>(std::move(socket), options_.maxQueuedBytesPerConnection);
    link->setMaxIncomingBody(kMaxJoinBodyBytes);
    members_[id].link = link;
    members_[id].connectedAt = clock_.now();
    members_[id].acceptedAt = std::chrono::steady_clock::now();
    openConnections_ = members_.size();
    makeRoom();
    std::weak_ptr<Impl> weak = weak_from_this();
    link->start(
        [weak, id](const Message& message, const LoopbackLink::Bytes& body) {
          if (const auto self = weak.lock()) self->received(id, message, body);
        },
        [weak, id] {
          if (const auto self = weak.lock()) self->closed(id);
        });
  }

  static bool evictable(const Member& member) { return !member.joined && !member.vouched && !member.evicted; }

  // What the slot policy reads of a connection: a joined one is proved, one whose join request
  // vouches is kept, one whose message was judged (a refused join, a held one its token does not
  // vouch for) is judged, and one is silent until the hub has heard from it (read or waiting).
  struct SlotView {
    static SlotState state(const std::pair<const std::uint64_t, Member>& entry) {
      const Member& member = entry.second;
      return {member.joined, member.vouched, member.spoke, member.evicted, member.acceptedAt};
    }
    static bool silent(const std::pair<const std::uint64_t, Member>& entry) { return !entry.second.link->heardFrom(); }
  };
  // The policy over the open connections (see ConnectionSlots), so that idle connections, however
  // many and however fast they come, never close a peer whose join is on its way.
  ConnectionSlots<std::map<std::uint64_t, Member>, SlotView> slotPolicy() {
    return {members_, SlotView{}, {options_.maxConnections, options_.maxUnjoinedConnections, options_.newConnectionGrace}};
  }

  // Closes connections to make room while a bound is passed. What was sent to one before (a join's
  // refusal) is still written, for a moment.
  void makeRoom() {
    slotPolicy().makeRoom([](std::pair<const std::uint64_t, Member>& chosen) {
      chosen.second.evicted = true;
      chosen.second.link->close();
    });
  }

  // Whether a token has served a stay already. A spent token is remembered until it expires, after
  // which it is refused as expired anyway.
  bool spent(const std::string& token) const { return spentTokens_.contains(token); }

  // Whether one more stay may begin: every stay's token is remembered once it ends, until it
  // expires, and the stays in the rooms now and the spent tokens remembered stay within the bound.
  // So no spent token is forgotten early (to serve again), and none that was never used is
  // mistaken for spent: beyond the bound a join is refused as such until a spent token expires.
  bool roomForAnotherStay() const {
    const auto inRooms = static_cast<std::size_t>(
        std::count_if(members_.begin(), members_.end(), [](const auto& entry) { return entry.second.joined; }));
    return spentTokens_.size() + inRooms < options_.maxSpentTokens;
  }

  // Whether the join request of connection `id` vouches for it, and so keeps its slot while it is
  // held or waits: its token is good for its app, room and account, neither expired nor spent, and
  // presented by no other connection that is in the room or vouched for. One token vouches for one
  // connection at a time, so a flood presenting one token holds one slot.
  bool vouch(std::uint64_t id, Member& member, const JoinRequest& request) {
    member.vouched = false;
    if (request.appId != options_.appId) return false;
    const auto expiry =
        verifyRoomToken(options_.tokenSecret, request.token, request.appId, request.channelId, request.userAccount);
    if (!expiry || *expiry <= clock_.wallNow() || spent(request.token) || !roomForAnotherStay()) return false;
    for (const auto& [otherId, other] : members_) {
      if (otherId != id && (other.joined || other.vouched) && other.token == request.token) return false;
    }
    member.vouched = true;
    member.token = request.token;
    member.expiry = *expiry;
    return true;
  }

  void received(std::uint64_t id, const Message& message, const LoopbackLink::Bytes& body) {
    const auto it = members_.find(id);
    if (it == members_.end()) return;
    auto& member = it->second;
    member.spoke = true;
    switch (message.type) {
      case MessageType::join:
        if (member.joined || member.waitingJoin) break;
        if (options_.holdJoins && options_.holdJoins()) {
          ++heldJoins_;
          if (!std::exchange(member.joinHeld, true)) member.heldSince = clock_.now();
          vouch(id, member, message.join);
          break;
        }
        if (auto awaited = options_.awaitedAccount ? options_.awaitedAccount(message.join.channelId, message.join.userAccount)
                                                   : std::string();
            !awaited.empty() && !isPresent(message.join.channelId, awaited) && vouch(id, member, message.join)) {
          member.waitingJoin = message.join;
          ++waitingJoins_;
          member.awaitedAccount = std::move(awaited);
          member.waitingSince = clock_.now();
          break;
        }
        join(member, message.join);
        break;
      case MessageType::publish:
        if (member.joined) publish(member, message.publish);
        break;
      case MessageType::muteRemote:
        // Only about a member of its room: the sets stay as small as the room.
        if (member.joined && hasMember(member.channelId, message.muteRemote.uid)) {
          const bool video = message.muteRemote.kind == MediaKind::video;
          auto& muted = video ? member.mutedVideo : member.mutedAudio;
          auto& unmuted = video ? member.unmutedVideo : member.unmutedAudio;
          if (message.muteRemote.mute) {
            muted.insert(message.muteRemote.uid);
            unmuted.erase(message.muteRemote.uid);
          } else {
            muted.erase(message.muteRemote.uid);
            unmuted.insert(message.muteRemote.uid);
          }
          countMuteEntries();
        }
        break;
      case MessageType::video:
      case MessageType::audio:
      case MessageType::data:
        if (member.joined) forward(member, message.type, body);
        break;
      default:
        break;  // a hub-to-engine type from an engine: ignored
    }
    if (evictable(member)) accept();  // judged and not in: it may make room now
  }

  RefusalReason admission(const JoinRequest& request, std::chrono::system_clock::time_point& expiry) const {
    if (request.appId != options_.appId) return RefusalReason::invalidAppId;
    const auto verified =
        verifyRoomToken(options_.tokenSecret, request.token, request.appId, request.channelId, request.userAccount);
    if (!verified) return RefusalReason::invalidToken;
    if (*verified <= clock_.wallNow()) return RefusalReason::tokenExpired;
    if (spent(request.token)) return RefusalReason::invalidToken;
    if (!roomForAnotherStay()) return RefusalReason::rejected;
    for (const auto& [id, other] : members_) {
      if (other.joined && other.channelId == request.channelId && other.userAccount == request.userAccount) {
        return RefusalReason::duplicateAccount;
      }
    }
    expiry = *verified;
    return RefusalReason::none;
  }

  bool hasMember(const std::string& channelId, std::uint64_t uid) const {
    return std::any_of(members_.begin(), members_.end(), [&](const auto& entry) {
      return entry.second.joined && entry.second.uid == uid && entry.second.channelId == channelId;
    });
  }

  void countMuteEntries() {
    std::size_t entries = 0;
    for (const auto& [id, member] : members_) {
      entries += member.mutedVideo.size() + member.mutedAudio.size() + member.unmutedVideo.size() + member.unmutedAudio.size();
    }
    muteEntries_ = entries;
  }

  bool isPresent(const std::string& channelId, const std::string& account) const {
    for (const auto& [id, other] : members_) {
      if (other.joined && other.channelId == channelId && other.userAccount == account) return true;
    }
    return false;
  }

  // Judges the requests that waited for `arrived` to be in their room.
  void admitWaitersFor(const Member& arrived) {
    for (auto& [id, other] : members_) {
      if (other.waitingJoin && other.waitingJoin->channelId == arrived.channelId &&
          other.awaitedAccount == arrived.userAccount) {
        const JoinRequest request = *std::exchange(other.waitingJoin, std::nullopt);
        --waitingJoins_;
        join(other, request);
      }
    }
  }

  void join(Member& member, const JoinRequest& request) {
    std::chrono::system_clock::time_point expiry;
    const auto refusal = admission(request, expiry);
    if (refusal != RefusalReason::none) {
      member.link->send(shared(encodeJoinReply({refusal, 0})), false);
      member.vouched = false;
      accept();  // it may make room now
      return;
    }
    member.joined = true;
    member.token = request.token;
    member.link->setMaxIncomingBody(kMaxBodyBytes);
    member.channelId = request.channelId;
    member.userAccount = request.userAccount;
    member.uid = nextUid_++;
    member.video = request.publishVideo;
    member.audio = request.publishAudio;
    member.autoSubscribeVideo = request.autoSubscribeVideo;
    member.autoSubscribeAudio = request.autoSubscribeAudio;
    member.expiry = expiry;
    member.link->send(shared(encodeJoinReply({RefusalReason::none, member.uid})), false);
    const auto announcement = shared(encodeUserJoined({member.uid, member.userAccount, member.video, member.audio}));
    for (auto& [id, other] : members_) {
      if (&other == &member || !other.joined || other.channelId != member.channelId) continue;
      member.link->send(shared(encodeUserJoined({other.uid, other.userAccount, other.video, other.audio})), false);
      other.link->send(announcement, false);
    }
    admitWaitersFor(member);
  }

  void publish(Member& member, const Publish& publish) {
    if (member.video == publish.video && member.audio == publish.audio) return;
    member.video = publish.video;
    member.audio = publish.audio;
    toOthers(member, shared(encodePublish(MessageType::publication, {member.uid, member.video, member.audio})));
  }

  // Every receiver gets the sender's body as it arrived, behind one shared head with the sender's
  // uid: a picture is never copied on its way through.
  void forward(const Member& sender, MessageType type, const LoopbackLink::Bytes& body) {
    if ((type == MessageType::video && !sender.video) || (type == MessageType::audio && !sender.audio)) return;
    LoopbackLink::Bytes head;
    for (auto& [id, other] : members_) {
      if (&other == &sender || !other.joined || other.channelId != sender.channelId) continue;
      if (type == MessageType::video && !other.receives(MediaKind::video, sender.uid)) continue;
      if (type == MessageType::audio && !other.receives(MediaKind::audio, sender.uid)) continue;
      if (!head) head = shared(restampedHead(*body, sender.uid));
      if (!other.link->send(LoopbackLink::Outgoing{head, body, kSenderPrefixBytes}, type != MessageType::data)) ++dropped_;
    }
  }

  void toOthers(const Member& member, const LoopbackLink::Bytes& message) {
    for (auto& [id, other] : members_) {
      if (&other != &member && other.joined && other.channelId == member.channelId) other.link->send(message, false);
    }
  }

  void closed(std::uint64_t id) {
    const auto it = members_.find(id);
    if (it == members_.end()) return;
    const auto member = std::move(it->second);
    members_.erase(it);
    openConnections_ = members_.size();
    if (member.waitingJoin) --waitingJoins_;
    if (member.joined) {
      spend(member.token, member.expiry);
      toOthers(member, shared(encodeUserOffline({member.uid, false})));
      // Uids are never given again: what the others held about this member is of no more use.
      for (auto& [otherId, other] : members_) {
        if (other.channelId != member.channelId) continue;
        for (auto* entries : {&other.mutedVideo, &other.mutedAudio, &other.unmutedVideo, &other.unmutedAudio}) {
          entries->erase(member.uid);
        }
      }
      countMuteEntries();
    }
    accept();  // a slot is free again
  }

  // Keeps a token that has served its stay until it expires (a token past its expiry is refused
  // anyway). Within the bound: its stay was counted against it when it was admitted.
  void spend(const std::string& token, std::chrono::system_clock::time_point expiry) {
    spentTokens_.emplace(token, expiry);
  }

  asio::awaitable<void> expiryLoop() {
    for (;;) {
      co_await sleeper_.sleepFor(options_.expiryCheckPeriod);
      const auto now = clock_.wallNow();
      const auto steadyNow = clock_.now();
      std::erase_if(spentTokens_, [now](const auto& entry) { return entry.second <= now; });
      for (auto& [id, member] : members_) {
        if (member.waitingJoin) {
          if (steadyNow - member.waitingSince >= options_.awaitLimit) {
            const JoinRequest request = *std::exchange(member.waitingJoin, std::nullopt);
            --waitingJoins_;
            join(member, request);
          }
        } else if (!member.joined) {
          if (member.vouched && member.expiry <= now) member.vouched = false;  // an expired token vouches for nothing
          // A peer that never joins holds a slot for nothing; a held join, for no longer than its
          // limit whatever its token.
          const bool heldOut = member.joinHeld && steadyNow - member.heldSince >= options_.heldJoinLimit;
          if (heldOut || (!member.vouched && steadyNow - member.connectedAt >= options_.joinTimeout)) {
            member.link->close();
          }
        } else if (!member.expiryReported && member.expiry <= now) {
          member.expiryReported = true;
          member.link->send(shared(encodeTokenExpired()), false);
        } else if (member.expiryReported && now - member.expiry >= options_.expiredTokenGrace) {
          // The wire has no renewal: a member that wants to stay joins again with a fresh token.
          member.link->close();
        }
      }
      accept();  // a connection whose token expired may make room now
    }
  }

  const Options options_;
  const Clock& clock_;
  Sleeper& sleeper_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::cancellation_signal stopSignal_;
  std::thread thread_;
  asio::steady_timer retryTimer_{io_};
  asio::steady_timer graceTimer_{io_};  // resumes accepting when a grace ends
  bool accepting_ = false;  // an accept or its retry is pending
  std::map<std::uint64_t, Member> members_;  // in the order connected
  std::map<std::string, std::chrono::system_clock::time_point> spentTokens_;  // with their expiry
  std::uint64_t nextConnection_ = 1;
  std::uint64_t nextUid_ = 1001;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> heldJoins_{0};
  std::atomic<std::uint64_t> acceptFailures_{0};
  std::atomic<std::size_t> openConnections_{0};
  std::atomic<std::size_t> muteEntries_{0};
  std::atomic<std::size_t> waitingJoins_{0};
};

LoopbackRoomHub::LoopbackRoomHub(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

LoopbackRoomHub::~LoopbackRoomHub() { impl_->stop(); }

std::uint16_t LoopbackRoomHub::port() const { return impl_->port(); }

std::string LoopbackRoomHub::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::uint64_t LoopbackRoomHub::droppedMediaPackets() const { return impl_->dropped(); }

std::uint64_t LoopbackRoomHub::heldJoins() const { return impl_->held(); }

std::uint64_t LoopbackRoomHub::acceptFailures() const { return impl_->acceptFailures(); }

std::size_t LoopbackRoomHub::openConnections() const { return impl_->openConnections(); }

std::size_t LoopbackRoomHub::muteEntries() const { return impl_->muteEntries(); }

std::size_t LoopbackRoomHub::waitingJoins() const { return impl_->waitingJoins(); }

}  // namespace orvina::platform::rtc_loopback
