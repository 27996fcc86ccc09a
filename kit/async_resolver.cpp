/*
 * Resolves one host name at a time through GLib and delivers the outcome to the thread that called
 * Start. Each Start builds a fresh shared Lookup. The Lookup is held both by the resolver and by a
 * heap CallbackData given to GLib, so the callback can run after the resolver is gone. Start
 * pushes the owner thread's context as the thread-default, so GLib runs the callback there. The
 * callback keeps the first usable IPv4 address and calls OnDone only while the Lookup still names
 * an owner.
 */
#include "kit/async_resolver.h"

#include <gio/gio.h>

#include "kit/thread.h"

namespace talk_base {

// One lookup in flight. GLib keeps it (through the callback's data) until the
// callback ran, whether or not the resolver still exists.
struct AsyncResolver::Lookup {
  // Start also clears this on a lookup it replaces, so a superseded callback reports nothing.
  AsyncResolver* owner = nullptr;  // null once the resolver is gone
  GCancellable* cancellable = g_cancellable_new();
  SocketAddress request;
  ~Lookup() { g_object_unref(cancellable); }
};

namespace {

struct CallbackData {
  // Held as void, and cast back with static_pointer_cast in the callback.
  std::shared_ptr<void> keep;  // the Lookup
};

}  // namespace

AsyncResolver::AsyncResolver() = default;

AsyncResolver::~AsyncResolver() {
  if (lookup_) {
    lookup_->owner = nullptr;
    g_cancellable_cancel(lookup_->cancellable);
  }
}

void AsyncResolver::Start(const SocketAddress& address) {
  // A lookup still running is detached and cancelled. Its callback still runs and frees its data,
  // but only the new lookup reaches OnDone.
  if (lookup_) {
    lookup_->owner = nullptr;
    g_cancellable_cancel(lookup_->cancellable);
  }
  lookup_ = std::make_shared<Lookup>();
  lookup_->owner = this;
  lookup_->request = address;
  error_ = 0;
  // Until the callback, address() is the request. A failed lookup leaves it so, because OnDone
  // overwrites it only on success.
  result_ = address;

  // The result is delivered to the thread-default context at the time of the
  // call: make that the owner thread's context.
  Thread* current = Thread::Current();
  GMainContext* context = current ? current->context() : nullptr;
  if (context) g_main_context_push_thread_default(context);
  GResolver* resolver = g_resolver_get_default();
  auto* data = new CallbackData{lookup_};
  g_resolver_lookup_by_name_with_flags_async(
      resolver, address.hostname().c_str(), G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY, lookup_->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        // Owns the CallbackData from here, so it is freed on every path, including cancellation.
        std::unique_ptr<CallbackData> data(static_cast<CallbackData*>(user));
        auto lookup = std::static_pointer_cast<Lookup>(data->keep);
        GError* gerror = nullptr;
        GList* addresses =
            g_resolver_lookup_by_name_with_flags_finish(G_RESOLVER(source), result, &gerror);
        SocketAddress found = lookup->request;
        int error = 0;
        bool have = false;
        // Stops at the first IPv4 address that converts to a native sockaddr; later ones are
        // ignored.
        for (GList* item = addresses; item && !have; item = item->next) {
          auto* inet = G_INET_ADDRESS(item->data);
          if (g_inet_address_get_family(inet) != G_SOCKET_FAMILY_IPV4) continue;
          GSocketAddress* socketAddress = g_inet_socket_address_new(inet, 0);
          sockaddr_storage storage;
          if (g_socket_address_to_native(socketAddress, &storage, sizeof(storage), nullptr)) {
            found.SetResolvedIP(reinterpret_cast<sockaddr*>(&storage));
            have = true;
          }
          g_object_unref(socketAddress);
        }
        if (gerror) {
          // A GError whose code is 0 still becomes -1, so GetError never reads 0 after a failure.
          error = gerror->code != 0 ? gerror->code : -1;
          g_error_free(gerror);
        } else if (!have) {
          // No GError but no usable IPv4 address is also a failure.
          error = -1;
        }
        g_resolver_free_addresses(addresses);
        if (lookup->owner) lookup->owner->OnDone(error, found);
      },
      data);
  g_object_unref(resolver);
  if (context) g_main_context_pop_thread_default(context);
}

void AsyncResolver::OnDone(int error, const SocketAddress& result) {
  // Cleared before the signal, so a slot may call Start again at once. The callback's local copy
  // keeps this Lookup alive until it returns.
  lookup_.reset();
  error_ = error;
  if (error == 0) result_ = result;
  SignalWorkDone(this);
}

}  // namespace talk_base
