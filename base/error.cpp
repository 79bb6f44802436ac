/*
 * Builds error chains from shared nodes and searches them for a sentinel. Wrapping makes a new
 * node that points to the old error, so existing errors stay unchanged.
 */
#include "base/error.h"

namespace vellumark::base {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::From(const Sentinel& sentinel) {
  auto node = std::make_shared<Node>();
  node->text = sentinel.text;
  // Stores the address, so the sentinel must outlive each error made from it.
  node->sentinel = &sentinel;
  return Error(std::move(node));
}

Error Error::Wrapped(std::string text, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(node));
}

bool Error::Is(const Sentinel& sentinel) const {
  // Compares addresses, not text, from the outermost node inwards.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause ? n->cause->node_.get() : nullptr) {
    if (n->sentinel == &sentinel) return true;
  }
  return false;
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + Text().size());
  text.append(prefix).append(": ").append(Text());
  return Wrapped(std::move(text), *this);
}

}  // namespace vellumark::base
