// Errors as values.
//
// An `Error` is an immutable, cheaply copyable chain of nodes. Each node has its full
// text (what `Text()` prints), an optional identity (a `Sentinel` it was made from),
// an optional typed detail (any copyable value, found again with `As<T>()`), and an
// optional cause. Wrapping keeps the cause, so `Is(err, ErrNotFound)` and
// `As<APIError>(err)` see through any depth of context:
//
//   Error e = Errorf("sync: upload object: %w", cause);   // text "sync: upload object: <cause>"
//   if (Is(e, ErrChainConflict)) ...
//
// `Result<T>` is `std::expected<T, Error>`; `Status` is `Result<void>`. Use `VL_TRY`
// to propagate:
//
//   auto db = VL_TRY(statedb::DB::Open(path));    // returns the error from the caller
//   VL_TRY(db->Reset(ctx));
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vellumark::base {

// A sentinel error identity. Define one per well-known failure as a namespace-scope
// constant; identity is the object's address, the text is what an error made from it
// prints.
//
//   inline constexpr base::Sentinel ErrNotFound{"statedb: not found"};
struct Sentinel {
  const char* text;

  // Identity is the address: a copy would be a different error.
  constexpr explicit Sentinel(const char* t) : text(t) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
};

class [[nodiscard]] Error {
 public:
  // A plain error with the given text.
  static Error New(std::string text);
  // An error that is the sentinel itself.
  static Error From(const Sentinel& sentinel);
  // An error that carries `detail` (found again through `As<T>()`) and prints `text`.
  template <typename T>
  static Error WithDetail(T detail, std::string text) {
    Error e = New(std::move(text));
    e.node_->detail = std::move(detail);
    return e;
  }
  // `text` is the complete text of the new error (normally "prefix: " + cause text);
  // the cause stays reachable for `Is` and `As`.
  static Error Wrapped(std::string text, Error cause);

  const std::string& Text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps was made from `sentinel`.
  bool Is(const Sentinel& sentinel) const;

  // The first detail of type T along the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr;
         n = n->cause ? n->cause->node_.get() : nullptr) {
      if (const T* v = std::any_cast<T>(&n->detail)) return v;
    }
    return nullptr;
  }

  // Adds context: "prefix: <this error's text>".
  Error Wrap(std::string_view prefix) const;

 private:
  struct Node {
    std::string text;
    const Sentinel* sentinel = nullptr;
    std::any detail;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  std::shared_ptr<Node> node_;
};

inline bool Is(const Error& err, const Sentinel& sentinel) { return err.Is(sentinel); }

template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Success value of a `Status`.
inline Status Ok() { return {}; }

// The failure value of any `Result`: `return base::Fail(err);`
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const Sentinel& sentinel) {
  return std::unexpected<Error>(Error::From(sentinel));
}

// True when `r` failed with `sentinel` somewhere in its chain.
template <typename T>
bool Is(const Result<T>& r, const Sentinel& sentinel) {
  return !r.has_value() && r.error().Is(sentinel);
}

}  // namespace vellumark::base

// Evaluates `expr` (a Result<T> or Status). On failure returns its error from the
// enclosing function (whose return type must be a Result or Status); otherwise the
// expression's value is the success value (nothing for Status).
#define VL_TRY(expr)                                                     \
  ({                                                                     \
    auto&& vl_try_result_ = (expr);                                      \
    if (!vl_try_result_.has_value()) {                                   \
      return ::vellumark::base::Fail(std::move(vl_try_result_).error()); \
    }                                                                    \
    std::move(vl_try_result_).value();                                   \
  })

// Like VL_TRY, but on failure returns `Errorf(fmt, ..., err)`: the format's last verb
// must be %w and receives the error.
#define VL_TRYF(expr, fmt, ...)                                                \
  ({                                                                           \
    auto&& vl_try_result_ = (expr);                                            \
    if (!vl_try_result_.has_value()) {                                         \
      return ::vellumark::base::Fail(::vellumark::base::Errorf(                \
          fmt __VA_OPT__(, ) __VA_ARGS__, std::move(vl_try_result_).error())); \
    }                                                                          \
    std::move(vl_try_result_).value();                                         \
  })
