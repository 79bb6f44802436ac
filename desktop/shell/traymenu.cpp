/*
 * Picks the tray labels by exact locale match, so "ro-RO" gets English, and puts the product name
 * into the open label.
 */
#include "desktop/shell/traymenu.h"

namespace vellumark::shell {

TrayTexts TrayTextsFor(std::string_view locale, std::string_view product) {
  std::string p(product);
  if (locale == "ro") return {"Deschide " + p, "Sincronizează acum", "Blochează", "Ieșire"};
  return {"Open " + p, "Sync now", "Lock", "Quit"};
}

}  // namespace vellumark::shell
