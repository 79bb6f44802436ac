// The one boundary to GIO and libsoup for blocking work: owned GObject references, a
// GCancellable bound to a `base::Context`, and a streamed HTTP GET.
//
// Every blocking GIO call of the program takes the cancellable of a
// `ContextCancellable`, so a cancelled context or a passed deadline ends it. Errors of
// GIO come back as `base::Error` values: the context's own error (ErrCanceled or
// ErrDeadlineExceeded) when the context ended the call, GIO's message otherwise.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "base/context.h"
#include "base/error.h"

namespace vellumark::glibio {

// Owns one reference of a GObject; releases it on destruction. Move-only.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (for example a new object).
  explicit GObjectPtr(T* adopted) : p_(adopted) {}
  GObjectPtr(GObjectPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) g_object_unref(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A GCancellable that is cancelled when `ctx` is done, for the lifetime of this object.
// The destructor first unregisters from the context (waiting for a cancellation that
// is running on another thread) and only then releases the cancellable, so a deadline
// that passes at any moment never touches a released object. Not movable: the
// context's callback holds its address.
class ContextCancellable {
 public:
  explicit ContextCancellable(const base::Context& ctx);
  ~ContextCancellable();
  ContextCancellable(const ContextCancellable&) = delete;
  ContextCancellable& operator=(const ContextCancellable&) = delete;

  GCancellable* get() const { return cancel_.get(); }
  const base::Context& context() const { return ctx_; }

  // The error of a GIO call that failed with `err` (freed here): the context's when
  // the context is done, else GIO's message.
  base::Error Failure(GError* err) const;

 private:
  base::Context ctx_;
  GObjectPtr<GCancellable> cancel_;
  std::optional<base::ScopedOnDone> link_;
};

// Texts that callers test for.
inline constexpr base::Sentinel ErrBadAddress{"bad address"};

// One GET on a session, its reply headers received and its body read in pieces.
// Destroying it closes the body. Not thread-safe.
class HttpGet {
 public:
  // Sends the request and waits for the reply's headers. Fails with ErrBadAddress
  // (text: `bad address "<url>"`) for a URL libsoup cannot parse.
  static base::Result<HttpGet> Send(SoupSession* session, const base::Context& ctx,
                                    const std::string& url);
  HttpGet(HttpGet&&) noexcept = default;
  HttpGet& operator=(HttpGet&&) noexcept = default;
  ~HttpGet();

  int Status() const;
  SoupMessageHeaders* ResponseHeaders() const;

  // Reads at most `n` bytes into `buf`; 0 at the end of the body.
  base::Result<size_t> Read(char* buf, size_t n);
  // The body up to `limit` bytes; what follows is not read. With `fail_beyond`, a body
  // longer than `limit` fails with "reply is larger than <limit> bytes" instead.
  base::Result<std::string> ReadBody(size_t limit, bool fail_beyond);

 private:
  HttpGet() = default;
  std::unique_ptr<ContextCancellable> cancel_;
  GObjectPtr<SoupMessage> msg_;
  GObjectPtr<GInputStream> body_;
};

}  // namespace vellumark::glibio
