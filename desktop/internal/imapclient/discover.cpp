/*
 * Turns a mail address or bare domain into candidate server settings by running the sources in a
 * fixed order and passing every find through AddCandidate. The input is first reduced to a
 * lower-case ASCII domain, on which the table lookup, the SRV target check and the document
 * addresses depend. The resolver and the HTTP getter sit behind replaceable functions, with GIO
 * and libsoup as defaults. The GMarkup callbacks share one state object per document, and
 * ParseAutoconfig filters what they gathered once parsing has ended. A source that fails is
 * skipped, so its error does not reach the caller of Discover.
 */
#include "desktop/internal/imapclient/discover.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "base/format.h"
#include "desktop/internal/glibio/glibio.h"
#include "desktop/internal/imapclient/conn.h"

namespace vellumark::imapclient {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Built on the first call and then shared read-only, so concurrent callers need no lock. Keys must
// be lower-case, because Detect lowers its input and then looks for an exact match.
const std::map<std::string, Provider>& ProviderTable() {
  static const std::map<std::string, Provider> table = [] {
    const Provider gmail{"Gmail", "imap.gmail.com", 993, true,
                         "https://support.google.com/accounts/answer/185833"};
    const Provider yahoo{
        "Yahoo", "imap.mail.yahoo.com", 993, true,
        "https://help.yahoo.com/kb/generate-manage-third-party-passwords-sln15241.html"};
    const Provider outlook{"Outlook", "outlook.office365.com", 993, true,
                           "https://support.microsoft.com/account-billing/"
                           "how-to-get-and-use-app-passwords-5896ed9b-4263-e681-128a-a6f2979a7944"};
    const Provider icloud{"iCloud", "imap.mail.me.com", 993, true,
                          "https://support.apple.com/en-us/102654"};
    const Provider gmx{"GMX", "imap.gmx.net", 993, false, ""};
    std::map<std::string, Provider> t;
    for (const char* d : {"gmail.com", "googlemail.com"}) t[d] = gmail;
    for (const char* d : {"yahoo.com", "yahoo.co.uk", "yahoo.fr", "yahoo.de", "yahoo.it",
                          "ymail.com", "rocketmail.com"}) {
      t[d] = yahoo;
    }
    for (const char* d : {"outlook.com", "hotmail.com", "live.com", "msn.com", "hotmail.co.uk"}) {
      t[d] = outlook;
    }
    for (const char* d : {"icloud.com", "me.com", "mac.com"}) t[d] = icloud;
    for (const char* d : {"gmx.com", "gmx.net", "gmx.de"}) t[d] = gmx;
    return t;
  }();
  return table;
}

// Takes ownership of err and frees it, so the caller must not touch it afterwards. The text is
// copied first. Null gives "unknown error".
std::string GErrorText(GError* err) {
  std::string text = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

// The domain as an ASCII host name (IDNA for non-ASCII names), or empty when it is not
// a plausible domain: letters, digits, "-" and "." only, so it cannot change the path
// or host of the addresses built from it.
std::string NormaliseDomain(std::string_view in) {
  std::string d = Lower(base::TrimSpace(in));
  size_t at = d.rfind('@');
  if (at != std::string::npos) d = d.substr(at + 1);
  d = std::string(base::TrimSpace(d));
  // A name without a dot, such as "localhost", is refused.
  if (d.empty() || d.find('.') == std::string::npos) return {};
  if (!std::all_of(d.begin(), d.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // "bücher.de" becomes "xn--bcher-kva.de". GLib returns a newly allocated string, or null when
    // the name cannot be converted.
    char* ascii = g_hostname_to_ascii(d.c_str());
    if (ascii == nullptr) return {};
    d = Lower(ascii);
    g_free(ascii);
  }
  // Checked after the conversion, so it covers the final form. A ":", "/" or "?" ends in an empty
  // result; an underscore passes too.
  for (char c : d) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
      return {};
    }
  }
  return d;
}

// The autoconfiguration document reader (GMarkup: no DTDs, no external entities).
struct AutoconfigState {
  // Names of the open elements, outermost first. Its size is the current depth, which StartElement
  // uses to tell where it is.
  std::vector<std::string> path;
  bool sawRoot = false;
  struct Server {
    std::string type, hostname, port, socketType;
  };
  std::vector<Server> servers;
  // Field that receives character data, or null when the data is to be dropped. It points into the
  // last element of servers, so it must be cleared before servers grows.
  std::string* text = nullptr;
};

// Recognises elements by depth and parent rather than by name alone, so a "hostname" elsewhere in
// the document is ignored. Setting error makes GMarkup stop the parse.
void StartElement(GMarkupParseContext*, const gchar* name, const gchar** attrNames,
                  const gchar** attrValues, gpointer data, GError** error) {
  auto* st = static_cast<AutoconfigState*>(data);
  std::string n = name;
  if (st->path.empty()) {
    if (n != "clientConfig") {
      g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                  "root is not clientConfig");
      return;
    }
    st->sawRoot = true;
  }
  st->path.push_back(n);
  st->text = nullptr;
  // Matches clientConfig / emailProvider / incomingServer. The entry is added at once, still
  // incomplete; one whose host or port never arrives is dropped later by ParseAutoconfig.
  if (st->path.size() == 3 && st->path[1] == "emailProvider" && n == "incomingServer") {
    AutoconfigState::Server s;
    for (int i = 0; attrNames[i] != nullptr; ++i) {
      if (std::string_view(attrNames[i]) == "type") s.type = attrValues[i];
    }
    st->servers.push_back(std::move(s));
  } else if (st->path.size() == 4 && st->path[2] == "incomingServer" && !st->servers.empty()) {
    auto& s = st->servers.back();
    if (n == "hostname") st->text = &s.hostname;
    if (n == "port") st->text = &s.port;
    if (n == "socketType") st->text = &s.socketType;
  }
}

void EndElement(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
  auto* st = static_cast<AutoconfigState*>(data);
  if (!st->path.empty()) st->path.pop_back();
  // Without this, the white space between "</hostname>" and "<port>" would be appended to the host
  // name.
  st->text = nullptr;
}

void Text(GMarkupParseContext*, const gchar* text, gsize len, gpointer data, GError**) {
  auto* st = static_cast<AutoconfigState*>(data);
  // GMarkup's text is not null-terminated, so the length must be used. Appending keeps a value
  // whole when it arrives in several pieces.
  if (st->text != nullptr) st->text->append(text, len);
}

// The first candidate with a given host, port and security wins and keeps its Source. For
// gmail.com the table adds imap.gmail.com:993 with TLS, so the later guess of the same server is
// dropped. The same host on port 143 with STARTTLS has a different key and stays.
void AddCandidate(std::vector<ServerConfig>& out, std::set<std::string>& seen, ServerConfig c) {
  if (c.Host.empty() || c.Port <= 0) return;
  std::string key = base::Sprintf("%s:%d:%s", Lower(c.Host), c.Port, c.Security);
  if (!seen.insert(key).second) return;
  out.push_back(std::move(c));
}

}  // namespace

std::string ServerConfig::Addr() const { return JoinHostPort(Host, Port); }

// Needs an "@": a bare domain is reported as unknown. Subdomains of a listed domain do not match
// either.
std::pair<Provider, bool> Detect(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {Provider{}, false};
  std::string domain = Lower(base::TrimSpace(address.substr(at + 1)));
  if (domain.empty()) return {Provider{}, false};
  const auto& table = ProviderTable();
  auto it = table.find(domain);
  if (it == table.end()) return {Provider{}, false};
  return {it->second, true};
}

// An unknown domain still yields all four keys, with empty strings and false values from the
// default Provider.
base::OrderedJson DetectProviderReply(std::string_view email) {
  auto [p, known] = Detect(email);
  base::OrderedJson reply = base::OrderedJson::object();
  reply["name"] = p.Name;
  reply["requiresAppPassword"] = p.RequiresAppPassword;
  reply["manualUrl"] = p.ManualURL;
  reply["known"] = known;
  return reply;
}

DiscoverOption WithResolver(SRVResolver resolver) {
  return [r = std::move(resolver)](DiscoverConfig& c) { c.resolver = r; };
}
DiscoverOption WithHTTPGetter(HTTPGetter getter) {
  return [g = std::move(getter)](DiscoverConfig& c) { c.http = g; };
}
DiscoverOption WithAutoconfigURLs(std::function<std::vector<std::string>(const std::string&)> f) {
  return [f = std::move(f)](DiscoverConfig& c) { c.autoconfigURLs = f; };
}

base::Result<std::vector<ServerConfig>> ParseAutoconfig(std::string_view xml) {
  AutoconfigState st;
  GMarkupParser parser{StartElement, EndElement, Text, nullptr, nullptr};
  GMarkupParseContext* pc =
      g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &st, nullptr);
  GError* err = nullptr;
  // The second call reports a document that stops with elements still open. It runs only if the
  // first succeeded, so err is set at most once.
  bool ok = g_markup_parse_context_parse(pc, xml.data(), static_cast<gssize>(xml.size()), &err) &&
            g_markup_parse_context_end_parse(pc, &err);
  g_markup_parse_context_free(pc);
  if (!ok) return base::Fail(base::Errorf("imapclient: autoconfig: %s", GErrorText(err)));
  if (!st.sawRoot) return base::Fail(base::Error::New("imapclient: autoconfig: empty document"));
  std::vector<ServerConfig> out;
  for (const auto& s : st.servers) {
    if (Lower(s.type) != "imap") continue;
    std::string host(base::TrimSpace(s.hostname));
    std::string portText(base::TrimSpace(s.port));
    int port = 0;
    // Digits only, so "-1" and "+993" are passed over. Five digits at most keep std::stoi within
    // int; the range check below then rejects values such as 99999.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    port = std::stoi(portText);
    std::string sock(base::TrimSpace(s.socketType));
    for (char& c : sock) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string security;
    if (sock == "SSL" || sock == "TLS") {
      security = kSecurityTLS;
    } else if (sock == "STARTTLS") {
      security = kSecurityStartTLS;
    } else {
      // Any other socket type, "plain" included, drops the server, so no unencrypted candidate can
      // come from a document.
      continue;
    }
    if (host.empty() || port <= 0 || port > 65535) continue;
    out.push_back(ServerConfig{host, port, security, "autoconfig"});
  }
  return out;
}

// Service and protocol are given without underscores, as GIO adds them. GIO also sorts the targets
// by priority and weight, and the loop keeps that order.
base::Result<std::vector<SRVRecord>> SystemResolveSRV(const base::Context& ctx,
                                                      const std::string& service,
                                                      const std::string& proto,
                                                      const std::string& domain) {
  GResolver* resolver = g_resolver_get_default();
  glibio::ContextCancellable cancel(ctx);
  GError* err = nullptr;
  GList* targets = g_resolver_lookup_service(resolver, service.c_str(), proto.c_str(),
                                             domain.c_str(), cancel.get(), &err);
  g_object_unref(resolver);
  // GIO returns null with an error set when the name has no such records, so success means at
  // least one record.
  if (targets == nullptr) {
    return base::Fail(
        base::Errorf("imapclient: SRV _%s._%s.%s: %s", service, proto, domain, GErrorText(err)));
  }
  std::vector<SRVRecord> out;
  for (GList* l = targets; l != nullptr; l = l->next) {
    auto* t = static_cast<GSrvTarget*>(l->data);
    out.push_back(SRVRecord{g_srv_target_get_hostname(t), g_srv_target_get_port(t)});
  }
  g_resolver_free_targets(targets);
  return out;
}

// Each call makes its own session. The derived context bounds the whole request including the
// body, while the session's time-out covers single socket operations. That one takes whole seconds
// and zero would switch it off, hence the minimum of 1: 500 ms becomes 1 and 2500 ms becomes 2.
HTTPGetter SoupGetter(std::chrono::milliseconds timeout) {
  return [timeout](const base::Context& parent, const std::string& url,
                   size_t maxBody) -> base::Result<HTTPResponse> {
    base::Context ctx = parent.WithTimeout(timeout);
    SoupSession* session = soup_session_new();
    auto seconds = static_cast<guint>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    g_object_set(session, "timeout", seconds, nullptr);
    std::unique_ptr<SoupSession, decltype(&g_object_unref)> sessionRef(session, g_object_unref);
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    if (msg == nullptr) return base::Fail(base::Errorf("imapclient: GET %s: bad address", url));
    std::unique_ptr<SoupMessage, decltype(&g_object_unref)> msgRef(msg, g_object_unref);
    glibio::ContextCancellable cancel(ctx);
    GError* err = nullptr;
    GInputStream* body = soup_session_send(session, msg, cancel.get(), &err);
    if (body == nullptr) {
      return base::Fail(base::Errorf("imapclient: GET %s: %s", url, GErrorText(err)));
    }
    std::unique_ptr<GInputStream, decltype(&g_object_unref)> bodyRef(body, g_object_unref);
    HTTPResponse resp;
    // A status such as 404 is still a successful result here; Discover does the check for 200.
    resp.Status = static_cast<int>(soup_message_get_status(msg));
    // Reads until the limit or the end of the stream, and reaching the limit is no error: a longer
    // body is simply cut. With keep null the bytes are discarded.
    auto readUpTo = [&](size_t limit, std::string* keep) -> bool {
      char buf[16384];
      size_t total = 0;
      while (total < limit) {
        gssize n =
            g_input_stream_read(body, buf, std::min(sizeof buf, limit - total), cancel.get(), &err);
        if (n < 0) return false;
        if (n == 0) break;
        if (keep != nullptr) keep->append(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
      }
      return true;
    };
    bool ok = readUpTo(maxBody, &resp.Body);
    // A failure while discarding does not spoil the body already kept, so the result is ignored
    // and the error it may leave is freed below.
    if (ok) readUpTo(maxBody, nullptr);
    g_input_stream_close(body, nullptr, nullptr);
    if (!ok) return base::Fail(base::Errorf("imapclient: GET %s: %s", url, GErrorText(err)));
    if (err != nullptr) g_error_free(err);
    return resp;
  };
}

// Only target is lower-cased and stripped of its final dot. The domain must already be in the form
// NormaliseDomain gives.
bool TrustedSRVTarget(std::string_view target, std::string_view domain) {
  std::string host(target);
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty() || domain.empty()) return false;
  // The address's own domain, or a host below it.
  if (host == domain) return true;
  // The character before the suffix must be a dot. For "example.com", "imap.example.com" has one
  // at index 4 and passes, while "badexample.com" has "d" at index 2 and does not.
  if (host.size() > domain.size() && host.ends_with(domain) &&
      host[host.size() - domain.size() - 1] == '.') {
    return true;
  }
  // A server of the built-in providers.
  for (const auto& [d, p] : ProviderTable()) {
    // Covers a custom domain whose mail is hosted by a listed provider. The full host name must
    // match.
    if (host == p.Host) return true;
  }
  return false;
}

std::vector<ServerConfig> Discover(const base::Context& ctx, std::string_view addressOrDomain,
                                   const std::vector<DiscoverOption>& options) {
  std::string domain = NormaliseDomain(addressOrDomain);
  if (domain.empty()) return {};

  DiscoverConfig cfg;
  // Set before the options run, so an option can pass an empty resolver to switch the SRV step
  // off. The getter and the address list are filled in afterwards instead, so leaving those empty
  // selects the default, built from the time-out and base address the options left.
  cfg.resolver = SystemResolveSRV;
  for (const auto& opt : options) opt(cfg);
  if (!cfg.http) cfg.http = SoupGetter(cfg.httpTimeout);
  if (!cfg.autoconfigURLs) {
    std::string ispdb = cfg.ispdbBase;
    cfg.autoconfigURLs = [ispdb](const std::string& d) {
      return std::vector<std::string>{
          "https://autoconfig." + d + "/mail/config-v1.1.xml",
          "https://" + d + "/.well-known/autoconfig/mail/config-v1.1.xml", ispdb + "/v1.1/" + d};
    };
  }

  std::vector<ServerConfig> out;
  std::set<std::string> seen;

  // Detect wants an address, so a dummy local part is put before the domain.
  if (auto [p, known] = Detect("x@" + domain); known) {
    AddCandidate(out, seen, ServerConfig{p.Host, p.Port, std::string(kSecurityTLS), "provider"});
  }

  if (cfg.resolver) {
    for (auto [service, security] :
         {std::pair{"imaps", kSecurityTLS}, std::pair{"imap", kSecurityStartTLS}}) {
      // A cancelled context skips the remaining network steps only; what was found so far and the
      // guesses are still returned.
      if (ctx.Done()) break;
      auto records = cfg.resolver(ctx, service, "tcp", domain);
      if (!records) continue;
      for (const auto& r : *records) {
        std::string target = r.Target;
        // A lone dot is how RFC 2782 says that the service is not offered at this domain.
        if (target == ".") continue;
        if (!target.empty() && target.back() == '.') target.pop_back();
        if (target.empty()) continue;
        if (!TrustedSRVTarget(target, domain)) continue;
        AddCandidate(out, seen, ServerConfig{target, r.Port, std::string(security), "srv"});
      }
    }
  }

  for (const std::string& url : cfg.autoconfigURLs(domain)) {
    if (ctx.Done()) break;
    auto resp = cfg.http(ctx, url, kAutoconfigMaxBody);
    if (!resp || resp->Status != 200) continue;
    auto servers = ParseAutoconfig(resp->Body);
    if (!servers || servers->empty()) continue;
    for (auto& s : *servers) AddCandidate(out, seen, std::move(s));
    // The first document with a usable server ends the search. A failed request, another status, a
    // malformed document or an empty list moves on to the next address.
    break;
  }

  // Guesses come last and are not looked up or tried, so a valid domain gives a non-empty list
  // even when every network source fails.
  for (const std::string& host :
       {"imap." + domain, "mail." + domain, domain, "imap.mail." + domain}) {
    AddCandidate(out, seen, ServerConfig{host, 993, std::string(kSecurityTLS), "guess"});
  }
  for (const std::string& host : {"imap." + domain, "mail." + domain}) {
    AddCandidate(out, seen, ServerConfig{host, 143, std::string(kSecurityStartTLS), "guess"});
  }
  return out;
}

}  // namespace vellumark::imapclient
