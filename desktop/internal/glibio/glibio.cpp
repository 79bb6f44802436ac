/*
 * Runs blocking GIO and libsoup calls so that a finished context ends them. `Send` ties a
 * cancellable to the context and returns it together with the message and the open body stream;
 * `Read` and `ReadBody` then draw on that stream under the same cancellable. Failed calls pass
 * their GError to `Failure`, which turns it into a `base::Error`.
 */
#include "desktop/internal/glibio/glibio.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace vellumark::glibio {

ContextCancellable::ContextCancellable(const base::Context& ctx)
    : ctx_(ctx), cancel_(g_cancellable_new()) {
  GCancellable* c = cancel_.get();
  // The callback holds a bare pointer without a reference, so the link must end before `cancel_`
  // is released.
  link_.emplace(ctx_, [c] { g_cancellable_cancel(c); });
}

ContextCancellable::~ContextCancellable() {
  // Unregister first: a cancellation running now finishes before this returns.
  link_.reset();
  cancel_.reset();
}

base::Error ContextCancellable::Failure(GError* err) const {
  // The message is copied before the GError that owns it is freed.
  std::string text = err != nullptr ? err->message : "unknown error";
  g_clear_error(&err);
  if (auto done = ctx_.Err(); !done) return done.error();
  return base::Error::New(std::move(text));
}

base::Result<HttpGet> HttpGet::Send(SoupSession* session, const base::Context& ctx,
                                    const std::string& url) {
  HttpGet get;
  get.msg_ = GObjectPtr<SoupMessage>(soup_message_new("GET", url.c_str()));
  if (!get.msg_) {
    return base::Fail(base::Error::Wrapped(base::Sprintf("%s %q", ErrBadAddress.text, url),
                                           base::Error::From(ErrBadAddress)));
  }
  // On the heap, because the cancellable's holder cannot move while HttpGet can.
  get.cancel_ = std::make_unique<ContextCancellable>(ctx);
  GError* err = nullptr;
  get.body_ = GObjectPtr<GInputStream>(
      soup_session_send(session, get.msg_.get(), get.cancel_->get(), &err));
  if (!get.body_) return base::Fail(get.cancel_->Failure(err));
  return get;
}

HttpGet::~HttpGet() {
  // A moved-from object has no body and skips the close.
  if (body_) g_input_stream_close(body_.get(), nullptr, nullptr);
  body_.reset();
  msg_.reset();
  cancel_.reset();
}

int HttpGet::Status() const { return static_cast<int>(soup_message_get_status(msg_.get())); }

SoupMessageHeaders* HttpGet::ResponseHeaders() const {
  return soup_message_get_response_headers(msg_.get());
}

base::Result<size_t> HttpGet::Read(char* buf, size_t n) {
  GError* err = nullptr;
  gssize got = g_input_stream_read(body_.get(), buf, n, cancel_->get(), &err);
  if (got < 0) return base::Fail(cancel_->Failure(err));
  return static_cast<size_t>(got);
}

base::Result<std::string> HttpGet::ReadBody(size_t limit, bool fail_beyond) {
  std::string out;
  std::vector<char> buf(16 << 10);
  for (;;) {
    // Without `fail_beyond` the last read is trimmed: for a limit of 20000, full reads take 16384,
    // then 3616, then stop. With it, reads stay full-sized so that an excess byte is noticed; a
    // body of exactly `limit` bytes still passes.
    size_t want = fail_beyond ? buf.size() : std::min(buf.size(), limit - out.size());
    if (want == 0) break;
    size_t n = VL_TRY(Read(buf.data(), want));
    if (n == 0) break;
    if (fail_beyond && out.size() + n > limit) {
      return base::Fail(base::Errorf("reply is larger than %d bytes", limit));
    }
    out.append(buf.data(), n);
  }
  return out;
}

}  // namespace vellumark::glibio
