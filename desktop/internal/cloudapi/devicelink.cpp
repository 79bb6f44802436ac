/*
 * Opens a WebSocket with libsoup and presents it as a link with blocking calls. Dialing starts a
 * thread that connects, reports the outcome through a promise, then runs a GLib main loop until
 * the link closes. Incoming messages go from that thread into a mutex-guarded queue, while writes
 * and the close request travel the other way as closures posted to the loop. Dial has to come
 * first, because it creates the context those closures are posted to.
 */
#include "desktop/internal/cloudapi/devicelink.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <libsoup/soup.h>

#include "base/format.h"

namespace vellumark::cloudapi {
namespace {

// One WebSocket connection driven by a private main loop on its own thread. Incoming
// messages are queued for Read; writes are handed to the loop.
class WSLink : public DeviceLink {
 public:
  WSLink() = default;
  ~WSLink() override { Close(); }

  base::Status Dial(const base::Context& ctx, const std::string& url, const std::string& token) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    cancel_ = g_cancellable_new();
    std::promise<base::Status> dialed;
    auto result = dialed.get_future();
    // The promise stays on this stack frame and is passed by reference, which works because Dial
    // blocks below until Run has filled it.
    thread_ = std::thread([this, url, token, &dialed] { Run(url, token, &dialed); });
    base::Status st;
    {
      GCancellable* cancel = cancel_;
      // A context that ends during the dial cancels the connect, whose callback then fills the
      // promise with an error. Once this scope ends, ctx no longer affects the link.
      base::ScopedOnDone link(ctx, [cancel] { g_cancellable_cancel(cancel); });
      st = result.get();
    }
    // Reports the context's own error instead of the library's cancellation text, so callers can
    // match on it. A dial that succeeded stays a success.
    if (!st && ctx.Done()) st = ctx.Err();
    return st;
  }

  // Queued messages come before any failure. With two messages queued and the link closed, two
  // calls return them and the third fails with close_reason_.
  base::Result<Message> Read(const base::Context& ctx) override {
    // Taking and dropping the mutex before notifying closes the gap where a reader has tested its
    // condition but is not asleep yet and would miss the wakeup.
    base::ScopedOnDone wake(ctx, [this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.Done(); });
    if (!queue_.empty()) {
      Message m = std::move(queue_.front());
      queue_.pop_front();
      return m;
    }
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    return base::Fail(base::Error::New(close_reason_));
  }

  base::Status WriteText(const base::Context& ctx, std::string_view text) override {
    VL_TRY(ctx.Err());
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(base::Error::New(close_reason_));
    }
    // Shared with the closure, since this call may return on a finished context while the closure
    // is still queued and has yet to set the value.
    auto done = std::make_shared<std::promise<base::Status>>();
    auto result = done->get_future();
    Invoke([this, data = std::string(text), done] {
      if (conn_ == nullptr ||
          soup_websocket_connection_get_state(conn_) != SOUP_WEBSOCKET_STATE_OPEN) {
        done->set_value(base::Fail(base::Error::New("cloudapi: device-link is not open")));
        return;
      }
      soup_websocket_connection_send_text(conn_, data.c_str());
      done->set_value(base::Ok());
    });
    // The loop answers at once unless it is gone; do not wait past the context.
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (ctx.Done()) return ctx.Err();
      // A closure posted after the loop thread's last drain never runs, so its promise would stay
      // unset. finished_ ends the wait in that case.
      std::lock_guard lock(mu_);
      if (finished_) return base::Fail(base::Error::New(close_reason_));
    }
    return result.get();
  }

  void Close() override {
    // Not joinable means never dialed or already closed, which makes a second Close, including the
    // destructor's, do nothing.
    if (!thread_.joinable()) return;
    Invoke([this] {
      if (conn_ != nullptr &&
          soup_websocket_connection_get_state(conn_) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
    });
    {
      std::unique_lock lock(mu_);
      // Gives the close handshake up to two seconds before the loop is stopped. After a failed
      // dial Run sets closed_ itself, so this does not use up the full wait.
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_; });
    }
    Invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
    // Released after the join, because the loop thread uses these objects until it ends.
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    g_object_unref(cancel_);
  }

 private:
  void Invoke(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // GLib carries one raw pointer, so the closure lives on the heap. The destroy callback frees
    // it after it has run, or when the context is dropped with it still queued.
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void MarkClosed(std::string reason) {
    {
      std::lock_guard lock(mu_);
      // The first reason wins, so a close code recorded by the "closed" handler survives the
      // general text Run passes at its end.
      if (!closed_) close_reason_ = std::move(reason);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void Run(const std::string& url, const std::string& token, std::promise<base::Status>* dialed) {
    // Makes libsoup deliver its callbacks on this private context rather than the process-wide
    // default one.
    g_main_context_push_thread_default(ctx_);
    SoupSession* session =
        soup_session_new_with_options("timeout", 0, "user-agent", "vellumark", nullptr);
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    if (msg == nullptr) {
      dialed->set_value(base::Fail(base::Errorf("invalid address %q", url)));
    } else {
      if (!token.empty()) {
        soup_message_headers_replace(soup_message_get_request_headers(msg), "Authorization",
                                     ("Bearer " + token).c_str());
      }
      struct Pending {
        WSLink* self;
        std::promise<base::Status>* dialed;
        GMainLoop* wait;
      } pending{this, dialed, g_main_loop_new(ctx_, FALSE)};
      soup_session_websocket_connect_async(
          session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, cancel_,
          +[](GObject* src, GAsyncResult* res, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* err = nullptr;
            SoupWebsocketConnection* conn =
                soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &err);
            if (conn == nullptr) {
              std::string text = err ? err->message : "unknown error";
              auto* m = soup_session_get_async_result_message(SOUP_SESSION(src), res);
              // Status 0 means no response came, and 101 is the normal upgrade answer, so neither
              // is added. A 401 reply appends " (http 401)".
              if (m != nullptr && soup_message_get_status(m) != 0 &&
                  soup_message_get_status(m) != 101) {
                text = base::Sprintf("%s (http %d)", text,
                                     static_cast<int>(soup_message_get_status(m)));
              }
              g_clear_error(&err);
              p->dialed->set_value(base::Fail(base::Error::New(text)));
            } else {
              // The handlers are connected before Dial is released, on the thread that dispatches
              // messages, so early ones reach the queue.
              p->self->Attach(conn);
              p->dialed->set_value(base::Ok());
            }
            g_main_loop_quit(p->wait);
          },
          &pending);
      g_main_loop_run(pending.wait);
      g_main_loop_unref(pending.wait);
      g_object_unref(msg);
      bool open = conn_ != nullptr;
      if (open) {
        g_main_loop_run(loop_);
      }
    }
    if (conn_ != nullptr) {
      // Disconnecting first keeps a late signal from reaching this object.
      g_signal_handlers_disconnect_by_data(conn_, this);
      g_object_unref(conn_);
      // Writes still queued are run by the drain below, and the null pointer sends them to the
      // "not open" answer.
      conn_ = nullptr;
    }
    g_object_unref(session);
    // Run what was queued for the loop so nothing is left behind.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    MarkClosed("cloudapi: device-link closed");
    {
      std::lock_guard lock(mu_);
      // Set after the drain, so a writer that sees it knows the loop will run nothing more.
      finished_ = true;
    }
  }

  // Loop thread.
  void Attach(SoupWebsocketConnection* conn) {
    conn_ = conn;
    soup_websocket_connection_set_keepalive_interval(conn, 30);
    g_signal_connect(conn, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* data, gpointer p) {
                       auto* self = static_cast<WSLink*>(p);
                       gsize len = 0;
                       const char* bytes = static_cast<const char*>(g_bytes_get_data(data, &len));
                       {
                         std::lock_guard lock(self->mu_);
                         // Copies the bytes, which belong to the signal's caller. An empty message
                         // can have a null data pointer, hence the "" with length 0.
                         self->queue_.push_back({type == SOUP_WEBSOCKET_DATA_TEXT,
                                                 std::string(bytes ? bytes : "", len)});
                       }
                       self->cv_.notify_all();
                     }),
                     this);
    g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer p) {
                       auto* self = static_cast<WSLink*>(p);
                       self->MarkClosed(base::Sprintf("cloudapi: device-link closed (code %d)",
                                                      soup_websocket_connection_get_close_code(c)));
                     }),
                     this);
  }

  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GCancellable* cancel_ = nullptr;
  SoupWebsocketConnection* conn_ = nullptr;  // loop thread only

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  bool finished_ = false;      // guarded by mu_: the loop thread has ended
  std::string close_reason_;   // guarded by mu_
};

}  // namespace

base::Result<std::unique_ptr<DeviceLink>> DialDeviceLink(const base::Context& ctx,
                                                         const std::string& url,
                                                         const std::string& token) {
  auto link = std::make_unique<WSLink>();
  // On failure the early return destroys link, and its destructor joins the thread and frees the
  // GLib objects.
  VL_TRY(link->Dial(ctx, url, token));
  return std::unique_ptr<DeviceLink>(std::move(link));
}

}  // namespace vellumark::cloudapi
