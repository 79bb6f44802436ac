/*
 * Works out which special role a mailbox plays, such as trash or sent mail, and finds the mailbox
 * for a given role. The attributes the server puts on a mailbox decide first; its name, stripped
 * of a known prefix and looked up in a table, counts only when they give no role. RoleOf applies
 * this to one mailbox. MailboxWithRole applies it to a whole list and uses the name's rank to
 * choose between several candidates.
 */
#include "desktop/internal/imapclient/roles.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

struct NamedRole {
  Role role;
  // The position is the rank MatchName returns, so reordering a list changes which mailbox is
  // preferred.
  std::vector<std::string_view> names;  // most common first
};

// The names mail programs and providers give these mailboxes, in the languages the
// program speaks and the ones its users' providers commonly use. Compared ignoring
// ASCII case; letters beyond ASCII must match as written, so both spellings of the
// Romanian letters (comma and cedilla below) are listed.
const std::vector<NamedRole>& KnownNames() {
  static const std::vector<NamedRole> table = {
      {Role::Trash,
       {"Trash", "Deleted", "Deleted Items", "Deleted Messages", "Bin", "Deleted Mail",
        "Recycle Bin",
        // Romanian
        "Coș de gunoi", "Coş de gunoi", "Cos de gunoi", "Gunoi", "Elemente șterse",
        "Elemente şterse", "Elemente sterse", "Mesaje șterse", "Mesaje şterse", "Mesaje sterse",
        "Șterse", "Şterse", "Sterse",
        // German, French, Spanish, Italian, Dutch, Portuguese, Polish, Czech, Nordic, Russian
        "Papierkorb", "Gelöschte Elemente", "Gelöschte Objekte", "Corbeille", "Éléments supprimés",
        "Papelera", "Elementos eliminados", "Cestino", "Posta eliminata", "Prullenbak",
        "Verwijderde items", "Lixeira", "Lixo", "Itens excluídos", "Kosz", "Elementy usunięte",
        "Koš", "Odstraněná pošta", "Papirkurv", "Slettet post", "Papperskorgen", "Borttagna objekt",
        "Roskakori", "Корзина", "Удаленные", "Удалённые"}},
      {Role::Junk,
       {"Junk", "Spam", "Junk E-mail", "Junk Email", "Junk Mail", "Bulk Mail", "Bulk",
        "Junk-E-Mail",
        // Romanian
        "Nedorite", "Mesaje nedorite", "E-mail nedorit", "Email nedorit", "Corespondență nedorită",
        "Corespondenţă nedorită", "Corespondenta nedorita",
        // others
        "Unerwünscht", "Courrier indésirable", "Indésirables", "Correo no deseado",
        "Posta indesiderata", "Ongewenste e-mail", "Lixo eletrônico", "Wiadomości-śmieci",
        "Nevyžádaná pošta", "Uønsket e-post", "Skräppost", "Roskaposti", "Спам",
        "Нежелательная почта"}},
      {Role::Sent,
       {"Sent", "Sent Items", "Sent Messages", "Sent Mail", "Trimise", "Elemente trimise",
        "Mesaje trimise", "Gesendet", "Gesendete Elemente", "Envoyés", "Éléments envoyés",
        "Enviados", "Posta inviata", "Verzonden items", "Wysłane", "Отправленные"}},
      {Role::Drafts,
       {"Drafts", "Draft", "Ciorne", "Schiţe", "Schițe", "Entwürfe", "Brouillons", "Borradores",
        "Bozze", "Concepten", "Rascunhos", "Kopie robocze", "Черновики"}},
      {Role::Archive, {"Archive", "Archives", "Arhivă", "Arhiva", "Archiv", "Archivio"}},
      {Role::All, {"All Mail", "Toate mesajele"}},
  };
  return table;
}

// The whole remaining name must match, not a part of it. "Deleted Items" gives Trash with rank 2.
// The rank means nothing when the role is None.
std::pair<Role, int> MatchName(std::string_view rest) {
  for (const auto& r : KnownNames()) {
    for (size_t i = 0; i < r.names.size(); ++i) {
      if (base::EqualFold(rest, r.names[i])) return {r.role, static_cast<int>(i)};
    }
  }
  return {Role::None, 0};
}

// Such an entry exists only in the hierarchy and cannot be selected, so it can never be the answer
// for a role.
bool Container(const ListEntry& e) {
  return std::any_of(e.Attributes.begin(), e.Attributes.end(), [](const std::string& a) {
    return base::EqualFold(a, "\\Noselect") || base::EqualFold(a, "\\NonExistent");
  });
}

}  // namespace

Role RoleFromAttributes(const std::vector<std::string>& attributes) {
  static const std::pair<std::string_view, Role> kAttrs[] = {
      {"\\Trash", Role::Trash},   {"\\Junk", Role::Junk},       {"\\Sent", Role::Sent},
      {"\\Drafts", Role::Drafts}, {"\\Archive", Role::Archive}, {"\\All", Role::All},
  };
  // Attributes without a role, such as \HasNoChildren, are skipped; the first one that has a role
  // decides.
  for (const auto& a : attributes) {
    for (const auto& [attr, role] : kAttrs) {
      if (base::EqualFold(a, attr)) return role;
    }
  }
  return Role::None;
}

std::pair<Role, int> RoleFromName(std::string_view name,
                                  const std::vector<NamespacePrefix>& personal) {
  std::vector<std::string_view> prefixes;
  for (const auto& p : personal) prefixes.push_back(p.Prefix);
  // The empty prefix matches every name, so a bare "Trash" is found as well. It comes last, after
  // the prefixes have had their turn.
  for (std::string_view p : {"INBOX.", "INBOX/", "[Gmail]/", "[Google Mail]/", ""}) {
    prefixes.push_back(p);
  }
  for (std::string_view p : prefixes) {
    if (!StartsWithFold(name, p)) continue;
    // With "INBOX." the name "INBOX.Trash" leaves "Trash", rank 0. The 1000 taken off below is
    // more than any list is long: "[Gmail]/Bin" gets 4 - 1000 = -996 and so beats a plain "Trash"
    // with 0.
    auto found = MatchName(name.substr(p.size()));
    // Gmail's own folders come before any other of the same name.
    if (found.first != Role::None && !p.empty() && p.front() == '[') found.second -= 1000;
    // When the rest is not a known name the next prefix is tried, so a matching prefix alone
    // settles nothing.
    if (found.first != Role::None) return found;
  }
  return {Role::None, 0};
}

Role RoleOf(const ListEntry& mailbox, const std::vector<NamespacePrefix>& personal) {
  Role r = RoleFromAttributes(mailbox.Attributes);
  return r != Role::None ? r : RoleFromName(mailbox.Name, personal).first;
}

std::optional<std::string> MailboxWithRole(const std::vector<ListEntry>& mailboxes,
                                           const std::vector<NamespacePrefix>& personal,
                                           Role role) {
  const ListEntry* marked = nullptr;
  for (const auto& m : mailboxes) {
    // A mailbox marked by the server beats every match by name, whatever its rank.
    if (!Container(m) && RoleFromAttributes(m.Attributes) == role) marked = &m;
  }
  if (marked != nullptr) return marked->Name;
  const ListEntry* best = nullptr;
  int bestRank = 0;
  for (const auto& m : mailboxes) {
    // A mailbox marked with another role is left out, so a folder named "Trash" that the server
    // marks \Junk is not taken for the trash.
    if (Container(m) || RoleFromAttributes(m.Attributes) != Role::None) continue;
    auto [r, rank] = RoleFromName(m.Name, personal);
    if (r != role) continue;
    // The lowest rank wins; on a tie the mailbox listed first stays.
    if (best == nullptr || rank < bestRank) {
      best = &m;
      bestRank = rank;
    }
  }
  if (best != nullptr) return best->Name;
  return std::nullopt;
}

}  // namespace vellumark::imapclient
