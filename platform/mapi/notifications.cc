#include "platform/mapi/notifications.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/ce/adaptive_mutex.h"
#include "platform/ce/kernel.h"
#include "platform/ce/messages.h"
#include "platform/mapi/call_log.h"

namespace mapi::detail {
namespace {

constexpr WCHAR kWindowClass[] = u"TarnMapiNotify";
constexpr UINT kNotifyMessage = WM_USER + 0x100;

// Owns one reference on a sink; whoever drops the last copy releases it, outside every lock.
struct SinkReference {
  explicit SinkReference(IMAPIAdviseSink* held) : sink(held) { sink->AddRef(); }
  ~SinkReference() { sink->Release(); }
  SinkReference(const SinkReference&) = delete;
  SinkReference& operator=(const SinkReference&) = delete;
  IMAPIAdviseSink* const sink;
};

struct Advise {
  DeviceId device = 0;
  const void* session = nullptr;
  std::vector<BYTE> entryId;
  ULONG mask = 0;
  std::shared_ptr<SinkReference> sink;
  HWND window = nullptr;
  std::vector<admin::Event> pending;
  bool posted = false;
};

struct Registry {
  // Taken by the thread that raises an event and by the advising thread as it takes its batch,
  // each for a moment: spinning, so that neither sleeps on the other.
  ce::AdaptiveMutex mutex;
  std::map<ULONG, Advise> advises;
  ULONG next = 1;
  std::set<DeviceId> held;
  // Batches their sinks have seen, freed by the next thread that raises an event some advise
  // wants. The events' memory comes from such threads, and the advising thread's dispatch
  // often runs while its caller holds a lock that a raising thread waits for: freeing there,
  // into another thread's heap, made that wait longer. A thread whose events nobody wants
  // (a removal's) is no likelier to have made them, and is left alone.
  std::vector<std::vector<admin::Event>> spent;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

bool Wants(const Advise& advise, const admin::Event& event) {
  if ((advise.mask & event.eventType) == 0) return false;
  return advise.entryId.empty() || advise.entryId == event.entryId ||
         advise.entryId == event.parentId;
}

struct Post {
  ULONG connection;
  HWND window;
};

void SendPosts(const std::vector<Post>& posts) {
  for (const Post& post : posts) {
    if (PostMessageW(post.window, kNotifyMessage, post.connection, 0)) continue;
    // The advising thread is gone or its queue refused: let a later event try again.
    Registry& registry = TheRegistry();
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    auto found = registry.advises.find(post.connection);
    if (found != registry.advises.end()) found->second.posted = false;
  }
}

// Marks every advise of the device that has something to say and no message out.
std::vector<Post> DuePostsLocked(Registry& registry, DeviceId device) {
  std::vector<Post> posts;
  if (registry.held.contains(device)) return posts;
  for (auto& [connection, advise] : registry.advises) {
    if (advise.device != device || advise.posted || advise.pending.empty()) continue;
    advise.posted = true;
    posts.push_back(Post{connection, advise.window});
  }
  return posts;
}

LRESULT NotifyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  (void)window;
  (void)lParam;
  if (message != kNotifyMessage) return 0;
  const auto connection = static_cast<ULONG>(wParam);
  std::vector<admin::Event> batch;
  std::shared_ptr<SinkReference> sink;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    auto found = registry.advises.find(connection);
    if (found == registry.advises.end()) return 0;
    batch.swap(found->second.pending);
    found->second.posted = false;
    sink = found->second.sink;
  }
  if (batch.empty() || !sink) return 0;
  // The ids point into the batch, which lives until OnNotify returns.
  std::vector<NOTIFICATION> notifications(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    admin::Event& event = batch[i];
    NOTIFICATION& out = notifications[i];
    out.ulEventType = event.eventType;
    const auto entrySize = static_cast<ULONG>(event.entryId.size());
    const auto parentSize = static_cast<ULONG>(event.parentId.size());
    BYTE* entry = event.entryId.empty() ? nullptr : event.entryId.data();
    BYTE* parent = event.parentId.empty() ? nullptr : event.parentId.data();
    if (event.eventType == fnevNewMail) {
      out.info.newmail = NEWMAIL_NOTIFICATION{
          entrySize, entry, parentSize, parent, 0, event.messageClass.data(), event.messageFlags};
    } else {
      out.info.obj = OBJECT_NOTIFICATION{entrySize, entry, event.objectType, parentSize, parent};
    }
  }
  {
    // Logged as the batch goes out, so the entry comes before the calls the sink makes.
    CallScope call(admin::Op::kOnNotify, admin::kNoObject, "advise " + std::to_string(connection));
    call.Size(static_cast<ULONG>(notifications.size()));
    for (const admin::Event& event : batch) call.Tag(event.eventType);
  }
  sink->sink->OnNotify(static_cast<ULONG>(notifications.size()), notifications.data());
  Registry& registry = TheRegistry();
  std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
  registry.spent.push_back(std::move(batch));
  return 0;
}

bool RegisterWindowClass() {
  static const bool registered = [] {
    return RegisterClassW(kWindowClass, NotifyWindowProc) != FALSE;
  }();
  return registered;
}

}  // namespace

HRESULT AddAdvise(DeviceId device, const void* session, std::vector<BYTE> entryId, ULONG mask,
                  IMAPIAdviseSink* sink, ULONG* connection) {
  if (!RegisterWindowClass()) return MAPI_E_CALL_FAILED;
  Registry& registry = TheRegistry();
  ULONG number = 0;
  {
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    number = registry.next++;
  }
  // The window belongs to the calling thread, so its DispatchMessageW delivers the batches.
  HWND window = CreateWindowW(kWindowClass, u"",
                              reinterpret_cast<void*>(static_cast<std::uintptr_t>(number)));
  if (!window) return MAPI_E_CALL_FAILED;
  Advise advise;
  advise.device = device;
  advise.session = session;
  advise.entryId = std::move(entryId);
  advise.mask = mask;
  advise.sink = std::make_shared<SinkReference>(sink);
  advise.window = window;
  {
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    registry.advises.emplace(number, std::move(advise));
  }
  *connection = number;
  return S_OK;
}

HRESULT RemoveAdvise(const void* session, ULONG connection) {
  Registry& registry = TheRegistry();
  std::shared_ptr<SinkReference> sink;
  HWND window = nullptr;
  {
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    auto found = registry.advises.find(connection);
    if (found == registry.advises.end() || found->second.session != session) {
      return MAPI_E_NOT_FOUND;
    }
    sink = std::move(found->second.sink);
    window = found->second.window;
    registry.advises.erase(found);
  }
  // A window whose thread has ended is gone already, and its address may be another's now.
  if (GetWindowUserData(window) ==
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(connection))) {
    DestroyWindow(window);
  }
  sink.reset();
  return S_OK;
}

void RemoveSessionAdvises(const void* session) {
  std::vector<ULONG> connections;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    for (const auto& [connection, advise] : registry.advises) {
      if (advise.session == session) connections.push_back(connection);
    }
  }
  for (ULONG connection : connections) RemoveAdvise(session, connection);
}

void RemoveAllAdvises() {
  std::vector<std::pair<const void*, ULONG>> all;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    for (const auto& [connection, advise] : registry.advises) {
      all.emplace_back(advise.session, connection);
    }
    registry.held.clear();
  }
  for (const auto& [session, connection] : all) RemoveAdvise(session, connection);
}

void PostEvents(DeviceId device, const std::vector<admin::Event>& events) {
  if (events.empty()) return;
  Registry& registry = TheRegistry();
  std::vector<Post> posts;
  std::vector<std::vector<admin::Event>> spent;  // freed last, outside the lock
  {
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    bool queued = false;
    for (auto& [connection, advise] : registry.advises) {
      if (advise.device != device) continue;
      for (const admin::Event& event : events) {
        if (!Wants(advise, event)) continue;
        advise.pending.push_back(event);
        queued = true;
      }
    }
    if (queued) spent.swap(registry.spent);
    posts = DuePostsLocked(registry, device);
  }
  SendPosts(posts);
}

void PostEvent(DeviceId device, admin::Event event) {
  Registry& registry = TheRegistry();
  std::vector<Post> posts;
  std::vector<std::vector<admin::Event>> spent;  // freed last, outside the lock
  {
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    Advise* last = nullptr;
    for (auto& [connection, advise] : registry.advises) {
      if (advise.device != device || !Wants(advise, event)) continue;
      if (last) last->pending.push_back(event);
      last = &advise;
    }
    if (last) {
      last->pending.push_back(std::move(event));
      spent.swap(registry.spent);
    }
    posts = DuePostsLocked(registry, device);
  }
  SendPosts(posts);
}

}  // namespace mapi::detail

namespace mapi::admin {

void RaiseEvents(DeviceId device, const std::vector<Event>& events) {
  detail::PostEvents(device, events);
}

void HoldNotifications(DeviceId device, bool hold) {
  detail::Registry& registry = detail::TheRegistry();
  std::vector<detail::Post> posts;
  {
    std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
    if (hold) {
      registry.held.insert(device);
    } else {
      registry.held.erase(device);
      posts = detail::DuePostsLocked(registry, device);
    }
  }
  detail::SendPosts(posts);
}

std::size_t AdviseCount(DeviceId device) {
  detail::Registry& registry = detail::TheRegistry();
  std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
  std::size_t count = 0;
  for (const auto& entry : registry.advises) count += entry.second.device == device ? 1 : 0;
  return count;
}

std::size_t PendingNotifications(DeviceId device) {
  detail::Registry& registry = detail::TheRegistry();
  std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
  std::size_t count = 0;
  for (const auto& entry : registry.advises) {
    if (entry.second.device == device) count += entry.second.pending.size();
  }
  return count;
}

std::size_t SpentNotificationBatches() {
  detail::Registry& registry = detail::TheRegistry();
  std::lock_guard<ce::AdaptiveMutex> lock(registry.mutex);
  return registry.spent.size();
}

}  // namespace mapi::admin
