#include "desktop/shell/body_pump.h"

#include <string>

namespace vellumark::shell {
namespace {

constexpr gsize kPiece = 1 << 20;

struct Pump {
  GInputStream* in = nullptr;
  GMainContext* context = nullptr;
  std::shared_ptr<cloudapi::BodyPipe> pipe;
  std::shared_ptr<Pump> self;  // set while waiting for room or for the next turn
  bool waiting = false;        // for room in the pipe
  ~Pump() {
    if (in != nullptr) g_object_unref(in);
    if (context != nullptr) g_main_context_unref(context);
  }
};

void Schedule(std::shared_ptr<Pump> p);

// One turn: reads a piece; schedules the next turn while the pipe has room.
gboolean Turn(gpointer data) {
  std::shared_ptr<Pump> p = std::move(static_cast<Pump*>(data)->self);
  if (!p || p->pipe->Abandoned()) return G_SOURCE_REMOVE;
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes(p->in, kPiece, nullptr, &error);
  if (bytes == nullptr) {
    p->pipe->Fail(error != nullptr ? error->message : "read failed");
    if (error != nullptr) g_error_free(error);
    return G_SOURCE_REMOVE;
  }
  gsize n = 0;
  const auto* data_ptr = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &n));
  if (n == 0) {
    g_bytes_unref(bytes);
    p->pipe->Close();
    return G_SOURCE_REMOVE;
  }
  bool room = p->pipe->Push(base::ByteView(data_ptr, n));
  g_bytes_unref(bytes);
  // Without room the pipe's callback schedules the next turn once the handler drained it.
  if (room) {
    Schedule(p);
  } else {
    p->waiting = true;
    p->self = p;
  }
  return G_SOURCE_REMOVE;
}

void Schedule(std::shared_ptr<Pump> p) {
  Pump* raw = p.get();
  raw->self = std::move(p);
  GSource* src = g_idle_source_new();
  g_source_set_callback(src, Turn, raw, nullptr);
  g_source_attach(src, raw->context);
  g_source_unref(src);
}

}  // namespace

std::shared_ptr<cloudapi::BodyPipe> PumpBody(GInputStream* in, GMainContext* context) {
  auto p = std::make_shared<Pump>();
  p->in = in;
  p->context =
      context != nullptr ? g_main_context_ref(context) : g_main_context_ref_thread_default();
  std::weak_ptr<Pump> weak = p;
  p->pipe = std::make_shared<cloudapi::BodyPipe>(kBodyPipeBytes, [weak] {
    // On the handler's thread: go on with the next turn on the main context.
    if (auto pump = weak.lock()) {
      GMainContext* ctx = pump->context;
      auto* hold = new std::shared_ptr<Pump>(std::move(pump));
      g_main_context_invoke_full(
          ctx, G_PRIORITY_DEFAULT_IDLE,
          [](gpointer d) -> gboolean {
            std::shared_ptr<Pump> q = *static_cast<std::shared_ptr<Pump>*>(d);
            // Only a pump that is waiting for room takes a turn.
            if (q->waiting) {
              q->waiting = false;
              q->self.reset();
              Schedule(q);
            }
            return G_SOURCE_REMOVE;
          },
          hold, [](gpointer d) { delete static_cast<std::shared_ptr<Pump>*>(d); });
    }
  });
  if (in == nullptr) {
    p->pipe->Close();
    return p->pipe;
  }
  Schedule(p);
  return p->pipe;
}

}  // namespace vellumark::shell
