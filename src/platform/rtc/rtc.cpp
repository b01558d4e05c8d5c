/*
 * Runs WebRTC peer connections and their data channels on GStreamer's webrtcbin, offering blocking
 * calls and user callbacks. Signals arrive on GStreamer threads in static handlers, which find
 * their core through a SignalTarget and post a task to the connection's Dispatcher; its thread
 * then calls the user's function held in a SyncCallback. Calls that use webrtcbin hold gstMutex
 * shared, check closed first and wait on a promise where webrtcbin answers later. close() takes
 * gstMutex exclusively, tears the pipeline down, queues the last notifications and ends the
 * dispatcher. Remote candidates are accepted only once a remote description has been applied.
 */
#include "platform/rtc/rtc.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/log_hook.h"
#include "platform/process_threads.h"

namespace rtc {

// ------------------------------------------------------------------ texts

namespace {

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> splitSpaces(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Escapes the characters that have a meaning in a URL, so "a:b" becomes "a%3Ab". PcCore::init
// needs this for TURN credentials, where a plain ':' or '@' would move the borders between user,
// password and host.
std::string uriEscape(const std::string& s) {
  gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string r(e ? e : "");
  g_free(e);
  return r;
}

// Accepts plain decimal text from 1 to 65535 and throws on anything else; url only serves the
// error text.
uint16_t parsePort(const std::string& text, const std::string& url) {
  // The limit of five digits keeps std::stoul from overflowing, as the largest text that passes is
  // "99999". Signs and blanks, which stoul would accept, are refused here too.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("Invalid ICE server port in \"" + url + "\"");
  unsigned long v = std::stoul(text);
  // Five digits can still be too large: "70000" passes the check above and is refused here, so the
  // cast below loses nothing.
  if (v == 0 || v > 65535) throw std::invalid_argument("Invalid ICE server port in \"" + url + "\"");
  return static_cast<uint16_t>(v);
}

}  // namespace

IceServer::IceServer(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("Invalid ICE server URL \"" + url + "\"");
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (scheme != "stun") throw std::invalid_argument("Unsupported ICE server URL \"" + url + "\" (only stun: URLs)");
  type = Type::Stun;
  if (!rest.empty() && rest[0] == '[') {  // [v6]:port
    auto close = rest.find(']');
    if (close == std::string::npos) throw std::invalid_argument("Invalid ICE server URL \"" + url + "\"");
    // The brackets are dropped here, and PcCore::init puts them back when it builds a URL from a
    // host name that contains a colon.
    hostname = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw std::invalid_argument("Invalid ICE server URL \"" + url + "\"");
      port = parsePort(rest.substr(close + 2), url);
    }
  } else {
    // The text after the last colon is taken as the port, so a v6 host has to come in brackets.
    // With no colon, p is npos and substr(0, npos) yields all of rest.
    auto p = rest.rfind(':');
    hostname = rest.substr(0, p);
    if (p != std::string::npos) port = parsePort(rest.substr(p + 1), url);
  }
  if (hostname.empty()) throw std::invalid_argument("Invalid ICE server URL \"" + url + "\"");
}

IceServer::IceServer(std::string host, uint16_t p, std::string user, std::string pass, RelayType relay)
    : hostname(std::move(host)), port(p), type(Type::Turn), username(std::move(user)), password(std::move(pass)),
      relayType(relay) {
  if (hostname.empty()) throw std::invalid_argument("TURN server without a host name");
}

// Unknown text gives Unspec instead of an exception; setRemoteDescription later refuses that type,
// and Rollback as well.
Description::Type Description::stringToType(const std::string& t) {
  if (t == "offer") return Type::Offer;
  if (t == "answer") return Type::Answer;
  if (t == "pranswer") return Type::Pranswer;
  if (t == "rollback") return Type::Rollback;
  return Type::Unspec;
}

std::string Description::typeToString(Type t) {
  switch (t) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    default: return "unspec";
  }
}

Description::Description(const std::string& sdp, const std::string& typeString)
    : sdp_(sdp), type_(stringToType(typeString)) {}
Description::Description(const std::string& sdp, Type type) : sdp_(sdp), type_(type) {}

std::string Description::typeString() const { return typeToString(type_); }

// Returns one entry per media section, in SDP order, so that an index into the result is the
// m-line number webrtcbin uses for candidates. Text that does not parse gives an empty list.
std::vector<std::string> Description::mids() const {
  std::vector<std::string> out;
  GstSDPMessage* m = nullptr;
  if (gst_sdp_message_new_from_text(sdp_.c_str(), &m) != GST_SDP_OK || !m) return out;
  for (guint i = 0; i < gst_sdp_message_medias_len(m); i++) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(m, i), "mid");
    // A section without a mid still gets an empty entry; skipping it would shift the indexes of
    // the sections behind it.
    out.push_back(mid ? mid : "");
  }
  gst_sdp_message_free(m);
  return out;
}

Candidate::Candidate(const std::string& candidate) : Candidate(candidate, std::string()) {}

// Takes a candidate with or without the leading "a=" and stores it without, after a check of its
// shape only. Since the split is at blanks, "candidate:1 1 UDP 100 addr 5000 typ host" gives eight
// words with "typ" at index 6. An empty line throws.
Candidate::Candidate(const std::string& candidate, const std::string& mid) : mid_(mid) {
  std::string line = trimLineEnd(candidate);
  if (line.rfind("a=", 0) == 0) line = line.substr(2);
  auto f = splitSpaces(line);
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
  if (line.rfind("candidate:", 0) != 0 || f.size() < 8 || f[6] != "typ")
    throw std::invalid_argument("Invalid candidate format \"" + line + "\"");
  line_ = line;
}

// The table is indexed by the enum's value, so its order must follow PeerConnection::State. A
// value outside 0 to 5 gives "?" instead of reading past the table.
const char* toString(PeerConnection::State s) {
  static const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  int i = static_cast<int>(s);
  return i >= 0 && i < 6 ? names[i] : "?";
}

// ------------------------------------------------------------------ plumbing

namespace impl {

// A callback that is never running once reset() (or set()) has returned on
// another thread; resetting from inside the callback itself is allowed.
template <class... A>
class SyncCallback {
 public:
  // Blocks while the callback runs on another thread, because call() holds m_ for the callback's
  // whole duration. A caller must therefore not hold a lock that the callback itself needs.
  void set(std::function<void(A...)> f) {
    std::lock_guard<std::recursive_mutex> l(m_);
    f_ = std::move(f);
  }
  void reset() { set(nullptr); }
  void call(A... a) {
    std::lock_guard<std::recursive_mutex> l(m_);
    if (f_) {
      auto f = f_;  // the callback may replace itself
      f(std::move(a)...);
    }
  }

 private:
  // Recursive, so that a callback can call set() or reset() on its own slot without blocking on
  // the lock its thread already holds.
  std::recursive_mutex m_;
  std::function<void(A...)> f_;
};

// One thread per connection runs every user callback in arrival order, so no
// callback ever runs inside a webrtcbin signal (calling back into webrtcbin
// there can deadlock).
class Dispatcher {
 public:
  ~Dispatcher() { platform::releaseNativeThread(thread_); }
  void start() {
    if (!platform::startNativeThread(&Dispatcher::threadMain, this, &thread_))
      throw std::runtime_error("Could not start the WebRTC dispatcher thread");
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> l(m_);
      // Tasks posted after stop() are dropped silently, so final notifications have to be queued
      // before it.
      if (stopping_) return;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  // running_ is checked as well as the id, because a thread id can be used again once its thread
  // has ended.
  bool onThisThread() {
    std::lock_guard<std::mutex> l(m_);
    return running_ && tid_ == std::this_thread::get_id();
  }
  // Runs what is queued, then ends the thread. From the thread itself the
  // thread is let go and finishes after the current task.
  void stop() {
    // A thread cannot join itself, so the answer decides between join and release below. It is
    // fetched before m_ is taken here because onThisThread() locks m_ too.
    bool self = onThisThread();
    {
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (self)
      platform::releaseNativeThread(thread_);
    else
      platform::joinNativeThread(thread_);
    thread_ = 0;
  }
  // The dispatcher thread keeps its owner alive while it runs.
  std::shared_ptr<void> keepAlive;

 private:
  static void* threadMain(void* self) {
    static_cast<Dispatcher*>(self)->run();
    return nullptr;
  }
  void run() {
    // A second reference, local to the thread. With it, keepAlive.reset() below cannot destroy the
    // dispatcher while its own mutex is locked.
    std::shared_ptr<void> hold;
    {
      std::lock_guard<std::mutex> l(m_);
      tid_ = std::this_thread::get_id();
      running_ = true;
      hold = keepAlive;
    }
    for (;;) {
      // Declared inside the loop but outside the locked block, so the task and what it captured
      // are destroyed after each round without m_ held. Destructors run that way may post again.
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        // The wait ends with an empty queue only when stopping_ is set. Tasks still queued at
        // stop() are thus run first, and the thread ends after the last one.
        if (queue_.empty()) {
          running_ = false;
          keepAlive.reset();
          break;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // An exception leaving the thread function would end the process, so one from a callback is
      // logged and the next task goes on.
      try {
        task();
      } catch (const std::exception& e) {
        platform::logLine(platform::kLogWarn, std::string("[RTC] callback threw: ") + e.what(), __FILE__, __LINE__);
      } catch (...) {
        platform::logLine(platform::kLogWarn, "[RTC] callback threw an unknown exception", __FILE__, __LINE__);
      }
    }
    // This may drop the last reference to the owner and destroy this dispatcher with it, so no
    // member may be touched afterwards.
    task_cleanup(std::move(hold));
  }
  static void task_cleanup(std::shared_ptr<void> hold) { hold.reset(); }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread::id tid_;
  std::uintptr_t thread_ = 0;  // the native handle while a thread is ours
};

// What GObject signal handlers see: cleared before the owner goes away.
template <class T>
struct SignalTarget {
  // Handlers hold m for as long as they use target. Clearing target under m therefore also waits
  // for a handler that is already running, and later ones find null.
  std::mutex m;
  T* target = nullptr;
};

// The closure owns a heap copy of the shared_ptr, deleted by its destroy notify. GObject keeps a
// closure while it is being invoked, so a handler that is just starting during a disconnect still
// finds its SignalTarget.
template <class T>
gulong connectSignal(gpointer instance, const char* name, GCallback cb, const std::shared_ptr<SignalTarget<T>>& t) {
  auto* holder = new std::shared_ptr<SignalTarget<T>>(t);
  return g_signal_connect_data(instance, name, cb, holder,
                               [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<SignalTarget<T>>*>(p); },
                               GConnectFlags(0));
}

// Waits for a webrtcbin promise, with a bound so a stuck pipeline cannot hang
// the caller for ever.
struct PromiseWait {
  // Creates the promise, hands it to emit and returns the reply, or throws on timeout,
  // interruption or an error reply. It blocks the calling thread for up to ten seconds, and its
  // callers in this code hold gstMutex shared meanwhile, which delays a close().
  static std::shared_ptr<const GstStructure> run(const std::function<void(GstPromise*)>& emit, const char* what) {
    struct State {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    };
    // Shared with the change function instead of living on the stack, because that function can
    // still fire after a timeout has left this scope.
    auto st = std::make_shared<State>();
    auto* holder = new std::shared_ptr<State>(st);
    GstPromise* p = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer u) {
          auto s = *static_cast<std::shared_ptr<State>*>(u);
          std::lock_guard<std::mutex> l(s->m);
          s->done = true;
          s->cv.notify_all();
        },
        holder, [](gpointer u) { delete static_cast<std::shared_ptr<State>*>(u); });
    emit(p);
    bool ok;
    {
      std::unique_lock<std::mutex> l(st->m);
      ok = st->cv.wait_for(l, std::chrono::seconds(10), [&] { return st->done; });
    }
    if (!ok) {
      // Interrupting settles the promise, so a late reply no longer counts. It also fires the
      // change function, which is why the wait's lock has been released by now.
      gst_promise_interrupt(p);
      gst_promise_unref(p);
      throw std::runtime_error(std::string(what) + " timed out");
    }
    // Does not block here: the change function has already run. That function also fires for an
    // interrupted or expired promise, so the result has to be checked.
    GstPromiseResult r = gst_promise_wait(p);
    if (r != GST_PROMISE_RESULT_REPLIED) {
      gst_promise_unref(p);
      throw std::runtime_error(std::string(what) + " was interrupted");
    }
    const GstStructure* reply = gst_promise_get_reply(p);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* e = nullptr;
      // gst_structure_get hands out a copy of the error, which is freed here separately from the
      // promise.
      gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
      std::string msg = std::string(what) + " failed: " + (e && e->message ? e->message : "unknown error");
      g_clear_error(&e);
      gst_promise_unref(p);
      throw std::runtime_error(msg);
    }
    // the reply belongs to the promise: keep the promise alive with it
    return std::shared_ptr<const GstStructure>(reply, [p](const GstStructure*) { gst_promise_unref(p); });
  }
};

std::string sdpText(const GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string r(t ? t : "");
  g_free(t);
  return r;
}

Description::Type fromGstType(GstWebRTCSDPType t) {
  switch (t) {
    case GST_WEBRTC_SDP_TYPE_OFFER: return Description::Type::Offer;
    case GST_WEBRTC_SDP_TYPE_ANSWER: return Description::Type::Answer;
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return Description::Type::Pranswer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return Description::Type::Rollback;
    default: return Description::Type::Unspec;
  }
}

// Values not listed here, including webrtcbin's own closed state, map to Closed.
PeerConnection::State fromGstState(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnection::State::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnection::State::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnection::State::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnection::State::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnection::State::Failed;
    default: return PeerConnection::State::Closed;
  }
}

PeerConnection::GatheringState fromGstGathering(GstWebRTCICEGatheringState g) {
  switch (g) {
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return PeerConnection::GatheringState::InProgress;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return PeerConnection::GatheringState::Complete;
    default: return PeerConnection::GatheringState::New;
  }
}

// False for a null object. Used ahead of properties that depend on the installed webrtcbin or
// libnice, since GObject merely logs a warning for an unknown name and leaves the value as it was.
bool hasProperty(gpointer obj, const char* name) {
  return obj && g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

// ------------------------------------------------------------------ cores

struct DcCore : std::enable_shared_from_this<DcCore> {
  std::shared_ptr<PcCore> pc;
  GstWebRTCDataChannel* ch = nullptr;
  std::shared_ptr<SignalTarget<DcCore>> sig = std::make_shared<SignalTarget<DcCore>>();
  std::mutex sigIdsMutex;
  std::vector<gulong> sigIds;
  // Set when the closing has been reported, whether by the channel's own signal or by
  // PcCore::close(), so onClosed is queued at most once.
  std::atomic<bool> closedReported{false};
  // Set by the local close(). From then on send() throws, even though webrtcbin may not have
  // signalled the close yet.
  std::atomic<bool> closeRequested{false};

  SyncCallback<> onOpen, onClosed, onBufferedAmountLow;
  SyncCallback<std::string> onError;
  SyncCallback<message_variant> onMessage;

  ~DcCore() {
    disconnect();
    if (ch) gst_object_unref(ch);
  }
  void attach();
  // Can be called repeatedly, as the ids are cleared after use. The target goes first, so that a
  // handler firing between the two steps does nothing.
  void disconnect() {
    {
      std::lock_guard<std::mutex> l(sig->m);
      sig->target = nullptr;
    }
    std::lock_guard<std::mutex> l(sigIdsMutex);
    for (auto id : sigIds) g_signal_handler_disconnect(ch, id);
    sigIds.clear();
  }
  // Queues f on the connection's dispatcher; the task owns this core, so the channel object may be
  // gone by the time it runs.
  void post(std::function<void(DcCore&)> f);
  void reportClosed() {
    if (closedReported.exchange(true)) return;
    post([](DcCore& d) { d.onClosed.call(); });
  }
  void resetCallbacks() {
    onOpen.reset();
    onClosed.reset();
    onBufferedAmountLow.reset();
    onError.reset();
    onMessage.reset();
  }
};

// State of one connection. Locks are taken in the order gstMutex before m, and the signal lock
// before m; taking m first and then gstMutex could deadlock against close().
struct PcCore : std::enable_shared_from_this<PcCore> {
  Dispatcher dispatcher;
  GstElement* pipe = nullptr;
  // Borrowed: the pipeline owns the element, so this pointer is valid only as long as pipe is, and
  // close() clears both together.
  GstElement* wb = nullptr;
  std::shared_mutex gstMutex;  // shared: any use of wb; unique: teardown
  bool closed = false;         // under gstMutex
  // Held through the whole teardown, so a second close() on another thread waits for it to finish
  // before it finds closed set and returns.
  std::mutex closeMutex;
  std::shared_ptr<SignalTarget<PcCore>> sig = std::make_shared<SignalTarget<PcCore>>();
  std::vector<gulong> sigIds;

  std::mutex m;  // mids, channels, last reported states
  // Indexed by m-line, as Description::mids() delivers them.
  std::vector<std::string> localMids, remoteMids;
  bool haveRemote = false;
  std::vector<std::weak_ptr<DcCore>> channels;
  // The last state and gathering state queued, kept to suppress repeats. 0 is "new" in toString's
  // table, so a connection that merely starts out as new reports nothing.
  int lastState = 0;
  int lastGathering = 0;

  SyncCallback<Description> onLocalDescription;
  SyncCallback<Candidate> onLocalCandidate;
  SyncCallback<PeerConnection::State> onStateChange;
  SyncCallback<PeerConnection::GatheringState> onGatheringStateChange;
  SyncCallback<std::shared_ptr<DataChannel>> onDataChannel;

  ~PcCore() {
    if (pipe) gst_object_unref(pipe);
  }

  // The task holds a strong reference, so a callback can release the last outside one without the
  // core vanishing beneath it.
  void post(std::function<void(PcCore&)> f) {
    auto self = shared_from_this();
    dispatcher.post([self, f = std::move(f)] { f(*self); });
  }

  void resetCallbacks() {
    onLocalDescription.reset();
    onLocalCandidate.reset();
    onStateChange.reset();
    onGatheringStateChange.reset();
    onDataChannel.reset();
  }

  // Returns null when webrtcbin has no ICE object or that object does not expose a libnice agent.
  // The agent comes with its own reference, so dropping the ICE object here does not affect it.
  NiceAgent* agent() {  // caller holds gstMutex; result must be unreffed
    GObject* ice = nullptr;
    g_object_get(wb, "ice-agent", &ice, nullptr);
    if (!ice) return nullptr;
    NiceAgent* a = nullptr;
    if (hasProperty(ice, "agent")) g_object_get(ice, "agent", &a, nullptr);
    g_object_unref(ice);
    return a;
  }

  void init(const Configuration& cfg);
  void close();
  std::shared_ptr<DcCore> adoptChannel(GstWebRTCDataChannel* ch);

  // signal handlers (GStreamer threads): enqueue only
  static void onIceCandidate(GstElement*, guint mline, gchar* cand, gpointer u);
  static void onGatheringNotify(GstElement* wb, GParamSpec*, gpointer u);
  static void onStateNotify(GstElement* wb, GParamSpec*, gpointer u);
  static void onDataChannelSignal(GstElement*, GstWebRTCDataChannel* ch, gpointer u);
};

void DcCore::post(std::function<void(DcCore&)> f) {
  auto self = shared_from_this();
  pc->dispatcher.post([self, f = std::move(f)] { f(*self); });
}

namespace {
template <class T>
T* lockTarget(gpointer u, std::unique_lock<std::mutex>& l) {
  auto& t = **static_cast<std::shared_ptr<SignalTarget<T>>*>(u);
  l = std::unique_lock<std::mutex>(t.m);
  return t.target;
}
}  // namespace

// The caller must hold sig->m, as adoptChannel does: target is written here, and a handler that
// fires early waits for that lock.
void DcCore::attach() {
  sig->target = this;
  auto conn = [&](const char* name, GCallback cb) { sigIds.push_back(connectSignal(ch, name, cb, sig)); };
  conn("on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer u) {
         std::unique_lock<std::mutex> l;
         if (auto* d = lockTarget<DcCore>(u, l)) d->post([](DcCore& x) { x.onOpen.call(); });
       }));
  conn("on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer u) {
         std::unique_lock<std::mutex> l;
         if (auto* d = lockTarget<DcCore>(u, l)) d->reportClosed();
       }));
  conn("on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* e, gpointer u) {
         std::unique_lock<std::mutex> l;
         std::string text = e && e->message ? e->message : "data channel error";
         if (auto* d = lockTarget<DcCore>(u, l)) d->post([text](DcCore& x) { x.onError.call(text); });
       }));
  conn("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer u) {
         // The bytes belong to the GBytes and are gone after the signal, so they are copied for
         // the task. The copy is made before the lock is taken, which keeps the lock short for
         // large messages.
         gsize n = 0;
         const void* p = b ? g_bytes_get_data(b, &n) : nullptr;
         binary v(n);
         // An empty GBytes may give a null pointer, which memcpy must not receive even with a
         // length of 0.
         if (n) std::memcpy(v.data(), p, n);
         std::unique_lock<std::mutex> l;
         if (auto* d = lockTarget<DcCore>(u, l))
           d->post([v = std::move(v)](DcCore& x) mutable { x.onMessage.call(message_variant(std::move(v))); });
       }));
  conn("on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer u) {
         std::string text(s ? s : "");
         std::unique_lock<std::mutex> l;
         if (auto* d = lockTarget<DcCore>(u, l))
           d->post([text = std::move(text)](DcCore& x) mutable { x.onMessage.call(message_variant(std::move(text))); });
       }));
  conn("on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer u) {
         std::unique_lock<std::mutex> l;
         if (auto* d = lockTarget<DcCore>(u, l)) d->post([](DcCore& x) { x.onBufferedAmountLow.call(); });
       }));
}

// Wraps a webrtcbin channel and registers it for close(). It takes a reference of its own, so the
// caller's one, borrowed or owned, stays the caller's business.
std::shared_ptr<DcCore> PcCore::adoptChannel(GstWebRTCDataChannel* ch) {
  auto d = std::make_shared<DcCore>();
  d->pc = shared_from_this();
  d->ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch));
  {
    // hold the channel's signal lock while connecting, so no message can be
    // queued ahead of whatever the caller queues next
    std::lock_guard<std::mutex> l(d->sig->m);
    d->attach();
  }
  std::lock_guard<std::mutex> l(m);
  // Entries of channels that are gone are swept out at each adoption, so the list does not grow
  // with every channel ever used.
  channels.erase(std::remove_if(channels.begin(), channels.end(), [](auto& w) { return w.expired(); }),
                 channels.end());
  channels.push_back(d);
  return d;
}

void PcCore::onIceCandidate(GstElement*, guint mline, gchar* cand, gpointer u) {
  if (!cand || !*cand) return;
  std::string line = cand;
  std::unique_lock<std::mutex> l;
  PcCore* p = lockTarget<PcCore>(u, l);
  if (!p) return;
  std::string mid;
  {
    std::lock_guard<std::mutex> ml(p->m);
    if (mline < p->localMids.size()) mid = p->localMids[mline];
  }
  // The Candidate constructor throws on a malformed line, and an exception must not travel through
  // GObject's C frames.
  try {
    Candidate c(line, mid);
    p->post([c](PcCore& x) { x.onLocalCandidate.call(c); });
  } catch (const std::exception&) {
    // webrtcbin produced something that is not a candidate line: nothing to trickle
  }
}

void PcCore::onGatheringNotify(GstElement* wb, GParamSpec*, gpointer u) {
  GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  // The property is read before the signal lock is taken, so no webrtcbin getter runs while that
  // lock is held.
  g_object_get(wb, "ice-gathering-state", &g, nullptr);
  std::unique_lock<std::mutex> l;
  PcCore* p = lockTarget<PcCore>(u, l);
  if (!p) return;
  auto gs = fromGstGathering(g);
  {
    std::lock_guard<std::mutex> ml(p->m);
    // A notify does not prove a change. Comparing and storing under one lock means two handlers
    // with the same value queue a single callback.
    if (p->lastGathering == static_cast<int>(gs)) return;
    p->lastGathering = static_cast<int>(gs);
  }
  p->post([gs](PcCore& x) { x.onGatheringStateChange.call(gs); });
}

void PcCore::onStateNotify(GstElement* wb, GParamSpec*, gpointer u) {
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(wb, "connection-state", &s, nullptr);
  std::unique_lock<std::mutex> l;
  PcCore* p = lockTarget<PcCore>(u, l);
  if (!p) return;
  auto st = fromGstState(s);
  {
    std::lock_guard<std::mutex> ml(p->m);
    if (p->lastState == static_cast<int>(st)) return;
    p->lastState = static_cast<int>(st);
  }
  p->post([st](PcCore& x) { x.onStateChange.call(st); });
}

void PcCore::onDataChannelSignal(GstElement*, GstWebRTCDataChannel* ch, gpointer u) {
  if (!ch) return;
  std::unique_lock<std::mutex> l;
  PcCore* p = lockTarget<PcCore>(u, l);
  if (!p) return;
  // The connection's signal lock is still held here. close() takes that lock first, so it cannot
  // collect its channels before this one has been registered.
  auto d = p->adoptChannel(ch);
  // Queued under the channel's signal lock: its first message cannot overtake
  // the announcement.
  std::lock_guard<std::mutex> dl(d->sig->m);
  p->post([d](PcCore& x) {
    // Built on the dispatcher thread. If no onDataChannel callback is set, or it keeps no copy,
    // this was the last reference and the destructor closes the channel again.
    std::shared_ptr<DataChannel> channel(new DataChannel(d));
    x.onDataChannel.call(channel);
  });
}

// Builds and starts the pipeline. It may throw halfway and leaves what exists to the
// PeerConnection constructor, which calls close().
void PcCore::init(const Configuration& cfg) {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  pipe = gst_pipeline_new(nullptr);
  wb = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipe || !wb) {
    // Not yet in the bin, so it has to be released here; an existing pipe is left to close().
    if (wb) gst_object_unref(wb);
    throw std::runtime_error(
        "GStreamer's webrtcbin is not available (packages gstreamer1.0-plugins-bad and gstreamer1.0-nice)");
  }
  // A new element has a floating reference; sinking it makes it ours, and close() drops it. The
  // bin does the same for wb in the next step.
  gst_object_ref_sink(pipe);
  gst_bin_add(GST_BIN(pipe), wb);
  // All media share one transport this way, which is why getSelectedCandidatePair can stop at the
  // first stream that has a pair.
  g_object_set(wb, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (cfg.iceTransportPolicy == TransportPolicy::Relay)
    g_object_set(wb, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

  bool haveStun = false;
  for (const auto& s : cfg.iceServers) {
    // A colon in the host name can only mean v6, which needs brackets again before a port is
    // appended.
    std::string host = s.hostname.find(':') != std::string::npos ? "[" + s.hostname + "]" : s.hostname;
    if (s.type == IceServer::Type::Stun) {
      if (haveStun) continue;  // webrtcbin takes a single STUN server
      haveStun = true;
      std::string url = "stun://" + host + ":" + std::to_string(s.port);
      g_object_set(wb, "stun-server", url.c_str(), nullptr);
    } else {
      std::string scheme = s.relayType == IceServer::RelayType::TurnTls ? "turns://" : "turn://";
      std::string url = scheme + uriEscape(s.username) + ":" + uriEscape(s.password) + "@" + host + ":" +
                        std::to_string(s.port);
      if (s.relayType == IceServer::RelayType::TurnUdp) url += "?transport=udp";
      if (s.relayType == IceServer::RelayType::TurnTcp) url += "?transport=tcp";
      gboolean ok = FALSE;
      g_signal_emit_by_name(wb, "add-turn-server", url.c_str(), &ok);
      if (!ok) throw std::invalid_argument("TURN server " + host + ":" + std::to_string(s.port) + " was refused");
    }
  }

  GObject* ice = nullptr;
  g_object_get(wb, "ice-agent", &ice, nullptr);
  if (ice) {
    if (hasProperty(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    g_object_unref(ice);
  }
  if (NiceAgent* a = agent()) {
    // without it a phone that vanishes is never noticed
    if (hasProperty(a, "keepalive-conncheck")) g_object_set(a, "keepalive-conncheck", TRUE, nullptr);
    // libnice would otherwise ask the shop's router over UPnP to open ports
    // for each connection, from a thread of its own that outlives the
    // connection by seconds; STUN and TURN find the routes without it.
    if (hasProperty(a, "upnp")) g_object_set(a, "upnp", FALSE, nullptr);
    if (cfg.bindAddress) {
      NiceAddress na;
      nice_address_init(&na);
      if (!nice_address_set_from_string(&na, cfg.bindAddress->c_str())) {
        g_object_unref(a);
        throw std::invalid_argument("Invalid bind address \"" + *cfg.bindAddress + "\"");
      }
      // With an explicit address, libnice gathers from that one instead of from all interfaces.
      nice_agent_add_local_address(a, &na);
    }
    g_object_unref(a);
  }

  // Written without the lock because no handler is connected yet. The handlers below are in place
  // before the pipeline starts, so early signals are not missed.
  sig->target = this;
  sigIds.push_back(connectSignal(wb, "on-ice-candidate", G_CALLBACK(onIceCandidate), sig));
  sigIds.push_back(connectSignal(wb, "notify::ice-gathering-state", G_CALLBACK(onGatheringNotify), sig));
  sigIds.push_back(connectSignal(wb, "notify::connection-state", G_CALLBACK(onStateNotify), sig));
  sigIds.push_back(connectSignal(wb, "on-data-channel", G_CALLBACK(onDataChannelSignal), sig));

  GstBus* bus = gst_element_get_bus(pipe);
  // No main loop reads this bus, so messages are handled on the posting thread and dropped; left
  // queued, they would pile up for the life of the pipeline.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
          GError* e = nullptr;
          gchar* dbg = nullptr;
          if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
            gst_message_parse_error(msg, &e, &dbg);
          else
            gst_message_parse_warning(msg, &e, &dbg);
          // An abrupt close by the far end posts an SCTP error; the
          // connection state reports what matters.
          platform::logLine(platform::kLogDebug,
                            std::string("[RTC] GStreamer ") + GST_MESSAGE_TYPE_NAME(msg) + ": " +
                                (e && e->message ? e->message : ""),
                            __FILE__, __LINE__);
          g_clear_error(&e);
          g_free(dbg);
        }
        gst_message_unref(msg);  // dropping leaves the unref to us
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
  gst_object_unref(bus);

  // Started ahead of the pipeline, so a failure here throws while nothing is running yet.
  dispatcher.start();
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error("Could not start the WebRTC pipeline");
}

// Tears down once; later calls return early. From another thread it returns after all queued
// callbacks have run, from within a callback it returns at once and the rest of the queue follows
// later.
void PcCore::close() {
  std::vector<std::shared_ptr<DcCore>> chans;
  bool reportClosedState = false;
  {
    std::lock_guard<std::mutex> cl(closeMutex);
    {
      // Comes first, so that handlers fired during the teardown return at once instead of
      // queueing. Taking the lock also waits for one that is already running.
      std::lock_guard<std::mutex> l(sig->m);
      sig->target = nullptr;
    }
    // Waits for calls that still use wb, including one waiting on a promise. Afterwards such calls
    // see closed and stay away from the null pointers.
    std::unique_lock<std::shared_mutex> g(gstMutex);
    if (closed) return;
    closed = true;
    if (wb) {
      for (auto id : sigIds) g_signal_handler_disconnect(wb, id);
      sigIds.clear();
    }
    if (pipe) {
      gst_element_set_state(pipe, GST_STATE_NULL);
      gst_object_unref(pipe);
    }
    pipe = nullptr;
    wb = nullptr;
    std::lock_guard<std::mutex> l(m);
    // Strong references are collected under m and used after the locks are released, since
    // reporting a close goes through the channel's own locks.
    for (auto& w : channels)
      if (auto d = w.lock()) chans.push_back(d);
    channels.clear();
    // If webrtcbin has already reported Closed, it is not reported a second time.
    reportClosedState = lastState != static_cast<int>(PeerConnection::State::Closed);
    lastState = static_cast<int>(PeerConnection::State::Closed);
  }
  for (auto& d : chans) {
    d->disconnect();
    // Queued before the connection's own Closed state, so users see their channels close first.
    d->reportClosed();
  }
  chans.clear();
  if (reportClosedState) post([](PcCore& x) { x.onStateChange.call(PeerConnection::State::Closed); });
  // Outside the locked block on purpose: callbacks still in the queue may call methods that take
  // gstMutex, and joining with it held would deadlock.
  dispatcher.stop();
}

}  // namespace impl

// ------------------------------------------------------------------ DataChannel

DataChannel::DataChannel(std::shared_ptr<impl::DcCore> core) : core_(std::move(core)) {}

// Callbacks are cleared first, which waits for one running on another thread; from then on none
// reaches the user, not even onClosed for the close that follows. Nothing may be thrown out of a
// destructor, hence the catch.
DataChannel::~DataChannel() {
  core_->resetCallbacks();
  try {
    close();
  } catch (...) {
  }
  core_->disconnect();
}

// Reads from the channel's own reference, so it needs no connection lock and still works after the
// connection has closed.
std::string DataChannel::label() const {
  gchar* l = nullptr;
  g_object_get(core_->ch, "label", &l, nullptr);
  std::string r(l ? l : "");
  g_free(l);
  return r;
}

// Not the opposite of isClosed(): while the channel is connecting or closing, both return false.
bool DataChannel::isOpen() const {
  std::shared_lock<std::shared_mutex> g(core_->pc->gstMutex);
  if (core_->pc->closed || core_->closedReported) return false;
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(core_->ch, "ready-state", &s, nullptr);
  return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool DataChannel::isClosed() const {
  std::shared_lock<std::shared_mutex> g(core_->pc->gstMutex);
  if (core_->pc->closed || core_->closedReported) return true;
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(core_->ch, "ready-state", &s, nullptr);
  return s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

size_t DataChannel::bufferedAmount() const {
  std::shared_lock<std::shared_mutex> g(core_->pc->gstMutex);
  if (core_->pc->closed) return 0;
  guint64 b = 0;
  g_object_get(core_->ch, "buffered-amount", &b, nullptr);
  return static_cast<size_t>(b);
}

void DataChannel::setBufferedAmountLowThreshold(size_t amount) {
  std::shared_lock<std::shared_mutex> g(core_->pc->gstMutex);
  if (core_->pc->closed) return;
  g_object_set(core_->ch, "buffered-amount-low-threshold", static_cast<guint64>(amount), nullptr);
}

// Returns true or throws; false is never returned. Arguments are checked before the channel's
// state, so an empty or oversized message gives invalid_argument even on a closed channel.
bool DataChannel::send(message_variant data) {
  if (auto* b = std::get_if<binary>(&data)) return send(b->data(), b->size());
  const std::string& s = std::get<std::string>(data);
  // as with binary: webrtcbin's SCTP stack ends the channel on an empty one
  if (s.empty()) throw std::invalid_argument("Empty messages cannot be sent");
  if (s.size() > maxMessageSize()) throw std::invalid_argument("Message size exceeds limit");
  std::shared_lock<std::shared_mutex> g(core_->pc->gstMutex);
  if (core_->pc->closed || core_->closedReported || core_->closeRequested)
    throw std::runtime_error("DataChannel is closed");
  GError* e = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_string_full(core_->ch, s.c_str(), &e);
  if (!ok) {
    std::string msg = e && e->message ? e->message : "send failed";
    g_clear_error(&e);
    throw std::runtime_error(msg);
  }
  return true;
}

bool DataChannel::send(const std::byte* data, size_t size) {
  // webrtcbin turns an empty binary message into an SCTP error that closes
  // the channel
  if (size == 0) throw std::invalid_argument("Empty binary messages cannot be sent");
  if (size > maxMessageSize()) throw std::invalid_argument("Message size exceeds limit");
  std::shared_lock<std::shared_mutex> g(core_->pc->gstMutex);
  if (core_->pc->closed || core_->closedReported || core_->closeRequested)
    throw std::runtime_error("DataChannel is closed");
  // g_bytes_new copies the data, so the caller may reuse its buffer as soon as this returns.
  GBytes* b = g_bytes_new(data, size);
  GError* e = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(core_->ch, b, &e);
  g_bytes_unref(b);
  if (!ok) {
    std::string msg = e && e->message ? e->message : "send failed";
    g_clear_error(&e);
    throw std::runtime_error(msg);
  }
  return true;
}

// Only asks webrtcbin to close; onClosed follows when its on-close signal arrives. The exchange
// stands last in the condition, so just the first call on a live channel gets through.
void DataChannel::close() {
  std::shared_lock<std::shared_mutex> g(core_->pc->gstMutex);
  if (core_->pc->closed || core_->closedReported || core_->closeRequested.exchange(true)) return;
  gst_webrtc_data_channel_close(core_->ch);
}

void DataChannel::onOpen(std::function<void()> cb) { core_->onOpen.set(std::move(cb)); }
void DataChannel::onClosed(std::function<void()> cb) { core_->onClosed.set(std::move(cb)); }
void DataChannel::onError(std::function<void(std::string)> cb) { core_->onError.set(std::move(cb)); }
void DataChannel::onMessage(std::function<void(message_variant)> cb) { core_->onMessage.set(std::move(cb)); }
// Splits messages by kind over two functions. Either may be empty, in which case messages of that
// kind are dropped.
void DataChannel::onMessage(std::function<void(binary)> b, std::function<void(std::string)> s) {
  onMessage([b = std::move(b), s = std::move(s)](message_variant m) {
    if (auto* v = std::get_if<binary>(&m)) {
      if (b) b(std::move(*v));
    } else if (s) {
      s(std::move(std::get<std::string>(m)));
    }
  });
}
void DataChannel::onBufferedAmountLow(std::function<void()> cb) { core_->onBufferedAmountLow.set(std::move(cb)); }
void DataChannel::resetCallbacks() { core_->resetCallbacks(); }

// ------------------------------------------------------------------ PeerConnection

PeerConnection::PeerConnection(const Configuration& config) : core_(std::make_shared<impl::PcCore>()) {
  // Set before init() because the dispatcher thread copies it as it starts.
  core_->dispatcher.keepAlive = core_;
  try {
    core_->init(config);
  } catch (...) {
    // A throwing constructor gets no destructor call, so the teardown has to happen here.
    core_->close();
    // The thread clears this itself when it ends, but init() may have failed before starting it.
    core_->dispatcher.keepAlive.reset();
    throw;
  }
}

PeerConnection::~PeerConnection() { close(); }

void PeerConnection::close() { core_->close(); }

void PeerConnection::onLocalDescription(std::function<void(Description)> cb) { core_->onLocalDescription.set(std::move(cb)); }
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> cb) { core_->onLocalCandidate.set(std::move(cb)); }
void PeerConnection::onStateChange(std::function<void(State)> cb) { core_->onStateChange.set(std::move(cb)); }
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> cb) {
  core_->onGatheringStateChange.set(std::move(cb));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  core_->onDataChannel.set(std::move(cb));
}
void PeerConnection::resetCallbacks() { core_->resetCallbacks(); }

namespace {

// Returns a copy that the caller must free, independent of the reply. A missing reply and a reply
// without the field both throw.
GstWebRTCSessionDescription* takeDescription(const std::shared_ptr<const GstStructure>& reply, const char* field) {
  GstWebRTCSessionDescription* d = nullptr;
  if (reply) gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  if (!d) throw std::runtime_error(std::string("webrtcbin produced no ") + field);
  return d;
}

// Sets a local description and reports it.
void applyLocal(impl::PcCore& c, GstWebRTCSessionDescription* d) {
  std::string text = impl::sdpText(d);
  Description desc(text, impl::fromGstType(d->type));
  {
    std::lock_guard<std::mutex> l(c.m);
    // Stored before the description is set, because gathering can deliver candidates during that
    // call and onIceCandidate looks their mid up here.
    c.localMids = desc.mids();
  }
  try {
    impl::PromiseWait::run([&](GstPromise* p) { g_signal_emit_by_name(c.wb, "set-local-description", d, p); },
                           "Setting the local description");
  } catch (...) {
    gst_webrtc_session_description_free(d);
    throw;
  }
  gst_webrtc_session_description_free(d);
  c.post([desc](impl::PcCore& x) { x.onLocalDescription.call(desc); });
}

}  // namespace

// Applies the description and, for an offer, also creates and applies the answer, which then
// reaches onLocalDescription. With three promise waits of ten seconds each, an offer can block for
// up to thirty seconds.
void PeerConnection::setRemoteDescription(const Description& description) {
  auto type = description.type();
  if (type != Description::Type::Offer && type != Description::Type::Answer && type != Description::Type::Pranswer)
    throw std::invalid_argument("Unsupported remote description type \"" + description.typeString() + "\"");
  std::string text = description;
  GstSDPMessage* m = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &m) != GST_SDP_OK || !m) {
    if (m) gst_sdp_message_free(m);
    throw std::invalid_argument("Invalid SDP");
  }
  if (gst_sdp_message_medias_len(m) == 0) {
    gst_sdp_message_free(m);
    throw std::invalid_argument("Remote description has no media line");
  }
  GstWebRTCSDPType gt = type == Description::Type::Offer    ? GST_WEBRTC_SDP_TYPE_OFFER
                        : type == Description::Type::Answer ? GST_WEBRTC_SDP_TYPE_ANSWER
                                                            : GST_WEBRTC_SDP_TYPE_PRANSWER;
  // From here on, freeing desc also frees m, so the error paths below release desc alone.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(gt, m);  // takes m

  auto& c = *core_;
  std::shared_lock<std::shared_mutex> g(c.gstMutex);
  if (c.closed) {
    gst_webrtc_session_description_free(desc);
    throw std::runtime_error("PeerConnection is closed");
  }
  {
    std::lock_guard<std::mutex> l(c.m);
    c.remoteMids = description.mids();
  }
  try {
    impl::PromiseWait::run([&](GstPromise* p) { g_signal_emit_by_name(c.wb, "set-remote-description", desc, p); },
                           "Setting the remote description");
  } catch (...) {
    gst_webrtc_session_description_free(desc);
    throw;
  }
  gst_webrtc_session_description_free(desc);
  {
    std::lock_guard<std::mutex> l(c.m);
    // Set after webrtcbin has accepted the description; until then addRemoteCandidate refuses
    // candidates, although the mids are already stored.
    c.haveRemote = true;
  }
  if (type != Description::Type::Offer) return;
  auto reply = impl::PromiseWait::run(
      [&](GstPromise* p) { g_signal_emit_by_name(c.wb, "create-answer", nullptr, p); }, "Creating the answer");
  applyLocal(c, takeDescription(reply, "answer"));
}

// Creates and applies an offer, unless a local description exists; then it returns without doing
// anything. A repeated call, or one after a remote offer was answered, therefore starts no new
// negotiation.
void PeerConnection::setLocalDescription() {
  auto& c = *core_;
  std::shared_lock<std::shared_mutex> g(c.gstMutex);
  if (c.closed) throw std::runtime_error("PeerConnection is closed");
  GstWebRTCSessionDescription* cur = nullptr;
  g_object_get(c.wb, "local-description", &cur, nullptr);
  if (cur) {
    gst_webrtc_session_description_free(cur);
    return;
  }
  auto reply = impl::PromiseWait::run(
      [&](GstPromise* p) { g_signal_emit_by_name(c.wb, "create-offer", nullptr, p); }, "Creating the offer");
  applyLocal(c, takeDescription(reply, "offer"));
}

void PeerConnection::addRemoteCandidate(const Candidate& candidate) {
  auto& c = *core_;
  guint mline = 0;
  {
    std::lock_guard<std::mutex> l(c.m);
    if (!c.haveRemote) throw std::logic_error("Got a remote candidate without a remote description");
    if (!candidate.mid().empty()) {
      bool found = false;
      for (size_t i = 0; i < c.remoteMids.size(); i++)
        if (c.remoteMids[i] == candidate.mid()) {
          mline = static_cast<guint>(i);
          found = true;
          break;
        }
      if (!found) throw std::invalid_argument("Candidate for unknown mid \"" + candidate.mid() + "\"");
    }
  }
  // Taken after m has been released. close() takes gstMutex and then m, so holding m while waiting
  // here could deadlock.
  std::shared_lock<std::shared_mutex> g(c.gstMutex);
  if (c.closed) throw std::runtime_error("PeerConnection is closed");
  g_signal_emit_by_name(c.wb, "add-ice-candidate", mline, candidate.bareLine().c_str());
}

namespace {
// Copies a description out of webrtcbin. Nothing is returned both before one is set and after the
// connection has closed.
std::optional<Description> descriptionProperty(impl::PcCore& c, const char* prop) {
  std::shared_lock<std::shared_mutex> g(c.gstMutex);
  if (c.closed) return std::nullopt;
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(c.wb, prop, &d, nullptr);
  if (!d) return std::nullopt;
  Description r(impl::sdpText(d), impl::fromGstType(d->type));
  gst_webrtc_session_description_free(d);
  return r;
}
}  // namespace

std::optional<Description> PeerConnection::localDescription() const {
  return descriptionProperty(*core_, "local-description");
}
std::optional<Description> PeerConnection::remoteDescription() const {
  return descriptionProperty(*core_, "remote-description");
}

// Either pointer may be null if that side is not wanted. The results count only when true is
// returned: should the remote line fail to parse, local has already been written.
bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
  auto& c = *core_;
  std::shared_lock<std::shared_mutex> g(c.gstMutex);
  if (c.closed) return false;
  NiceAgent* a = c.agent();
  if (!a) return false;
  bool ok = false;
  std::string l, r;
  // the bundled stream; libnice numbers streams from 1
  for (guint stream = 1; stream <= 8 && !ok; stream++) {
    NiceCandidate *lc = nullptr, *rc = nullptr;
    // Component 1 of each stream is asked, and the first stream with both ends known ends the
    // search.
    if (nice_agent_get_selected_pair(a, stream, 1, &lc, &rc) && lc && rc) {
      gchar* ls = nice_agent_generate_local_candidate_sdp(a, lc);
      // The function for local candidates serves for the remote one too, as it merely formats the
      // candidate it is given.
      gchar* rs = nice_agent_generate_local_candidate_sdp(a, rc);
      if (ls && rs) {
        l = ls;
        r = rs;
        ok = true;
      }
      g_free(ls);
      g_free(rs);
    }
  }
  g_object_unref(a);
  if (!ok) return false;
  std::string mid;
  {
    std::lock_guard<std::mutex> ml(c.m);
    // Both ends get the mid of the first local section, or none if no local description has been
    // applied.
    if (!c.localMids.empty()) mid = c.localMids[0];
  }
  try {
    if (local) *local = Candidate(l, mid);
    if (remote) *remote = Candidate(r, mid);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Null options leave webrtcbin's defaults for the channel. The shared lock is held until the
// channel is registered, so close() cannot slip in between and miss it.
std::shared_ptr<DataChannel> PeerConnection::createDataChannel(const std::string& label) {
  auto& c = *core_;
  std::shared_lock<std::shared_mutex> g(c.gstMutex);
  if (c.closed) throw std::runtime_error("PeerConnection is closed");
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(c.wb, "create-data-channel", label.c_str(), nullptr, &ch);
  if (!ch) throw std::runtime_error("Could not create data channel \"" + label + "\"");
  auto d = c.adoptChannel(ch);
  // The signal returned a reference for us; adoptChannel took its own, so this one is dropped.
  gst_object_unref(ch);
  return std::shared_ptr<DataChannel>(new DataChannel(d));
}

// Asks webrtcbin directly, so the answer can be ahead of the last onStateChange callback, which
// may still be waiting in the queue.
PeerConnection::State PeerConnection::state() const {
  std::shared_lock<std::shared_mutex> g(core_->gstMutex);
  if (core_->closed) return State::Closed;
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(core_->wb, "connection-state", &s, nullptr);
  return impl::fromGstState(s);
}

PeerConnection::GatheringState PeerConnection::gatheringState() const {
  std::shared_lock<std::shared_mutex> g(core_->gstMutex);
  // A closed connection gathers nothing more, so it counts as Complete.
  if (core_->closed) return GatheringState::Complete;
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(core_->wb, "ice-gathering-state", &s, nullptr);
  return impl::fromGstGathering(s);
}

}  // namespace rtc
