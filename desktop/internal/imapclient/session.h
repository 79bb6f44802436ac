// Logging in to an IMAP server and the mailbox operations archiving and purge need.
//
// Errors of every operation are classified: a tagged NO or BAD carrying the response
// code TRYCREATE or NONEXISTENT wraps ErrMailboxNotFound, one carrying
// AUTHENTICATIONFAILED or AUTHORIZATIONFAILED wraps ErrAuthFailed, one of a provider's
// limits (OVERQUOTA, LIMIT, UNAVAILABLE, THROTTLED, throttling words, and a BYE that names
// one) wraps ErrProviderLimit; any other failure is returned as it is. Logging in is
// stricter: a tagged NO to LOGIN wraps ErrAuthFailed whatever its text, unless its code
// says the refusal is temporary or a matter of policy (UNAVAILABLE, LIMIT, INUSE,
// PRIVACYREQUIRED, SERVERBUG, OVERQUOTA), since few servers send RFC 5530's codes. Every
// operation takes a context: cancelling it ends a blocked
// command at once (the connection is then closed), and a server that sends nothing for
// the idle limit (kDefaultIdleLimit) fails the command as well.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/imapclient/client.h"
#include "desktop/internal/imapclient/discover.h"
#include "desktop/internal/imapclient/headers.h"
#include "desktop/internal/imapclient/roles.h"
#include "desktop/internal/imapclient/sasl.h"

namespace vellumark::imapclient {

inline constexpr base::Sentinel ErrAuthFailed{"imapclient: authentication failed"};
inline constexpr base::Sentinel ErrMailboxNotFound{"imapclient: mailbox not found"};
// The provider refuses more work for now: a reply with the response code OVERQUOTA,
// LIMIT, UNAVAILABLE or THROTTLED, or a server that says it throttles or hangs up because
// of a bandwidth or connection limit. What was done stays done; the next run resumes.
inline constexpr base::Sentinel ErrProviderLimit{
    "imapclient: the provider limits this account for now"};

// The batch size FetchSince uses for a limit of 0 or less.
inline constexpr int kDefaultBatchLimit = 200;

// UIDs per command where a mailbox is walked in UID windows (MessageIDMap).
inline constexpr uint32_t kUIDWindow = 20000;

// A message FetchSince passed over: the server holds it but it cannot be archived.
struct PassedOver {
  uint32_t UID = 0;
  int64_t Size = 0;  // as the server tells it (RFC822.SIZE)
  bool operator==(const PassedOver&) const = default;
};

struct FetchResult {
  std::vector<FetchedMessage> Messages;
  uint32_t UIDValidity = 0;
  // The highest UID covered: every UID up to it was fetched, passed over as too large,
  // or is proven absent from the mailbox.
  uint32_t LastUID = 0;
  bool Done = false;
  // Messages larger than kMaxMessageBytes, in UID order; LastUID covers them.
  std::vector<PassedOver> TooLarge;
  // Messages the server holds but did not send when asked; LastUID stops below the
  // first of them, so the next run asks again.
  std::vector<uint32_t> Withheld;
  // The mailbox held no message at all when it was selected.
  bool Empty = false;
};

// Every UID a mailbox holds (UID FETCH 1:* (UID), which servers answer where a UID
// search of an open range may come back empty), with its UIDVALIDITY and EXISTS.
struct MailboxUIDsResult {
  std::vector<uint32_t> UIDs;  // ascending, without repeats
  uint32_t UIDValidity = 0;
  uint32_t Exists = 0;
};

struct MessageIDMapResult {
  std::map<std::string, uint32_t> IDs;
  uint32_t UIDValidity = 0;
};

// One message of a mailbox as a restore compares it with what it would add.
struct StoredMessage {
  uint32_t UID = 0;
  std::string MessageID;  // without angle brackets; empty when absent
  int64_t Size = 0;       // RFC822.SIZE
};

// One message of a MULTIAPPEND.
struct AppendMessage {
  std::string_view Flags;    // as for Session::Append
  int64_t InternalDate = 0;  // as for Session::Append
  std::string_view Raw;
};

// One mailbox of a LIST answer: its name (UTF-8) and attributes as sent ("\Trash").
struct ListEntry {
  std::string Name;
  std::vector<std::string> Attributes;
};

// The Trash mailbox among listed mailboxes: the last one carrying \Trash; otherwise the
// one whose name, under a personal prefix, is the most common name of a Trash
// (MailboxWithRole); otherwise "imapclient: no Trash mailbox found".
base::Result<std::string> PickTrashMailbox(const std::vector<ListEntry>& mailboxes,
                                           const std::vector<NamespacePrefix>& personal = {});

// Applies the error classification described above.
base::Error Classify(base::Error err);

// One logged-in connection. Not shared: one caller at a time, commands strictly in turn.
class Session {
 public:
  explicit Session(std::unique_ptr<Client> client);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // All mailbox names (LIST "" "*"), in the server's order.
  base::Result<std::vector<std::string>> ListMailboxes(const base::Context& ctx);
  // The same with each mailbox's attributes (and SPECIAL-USE ones when offered).
  base::Result<std::vector<ListEntry>> ListMailboxEntries(const base::Context& ctx);
  // STATUS (MESSAGES); 0 when the reply has no count.
  base::Result<uint32_t> MessageCount(const base::Context& ctx, std::string_view mailbox);
  // The next batch of messages above lastUID (all of them when uidValidity is 0 or no
  // longer the server's), at most `limit` (<= 0: kDefaultBatchLimit), in UID order.
  // With `maxBytes` > 0 the batch also ends before the message that would take the
  // messages' sizes (RFC822.SIZE) past it; the first message is always fetched.
  //
  // The mailbox is selected once: its UIDs above lastUID are listed then (UID SEARCH
  // with an explicit upper bound, checked against the message count and the highest
  // UID, and listed with UID FETCH when the search disagrees), and the calls that follow
  // for the same mailbox, fed the returned UIDVALIDITY and LastUID, fetch from that
  // list by UID without selecting or searching again. Any other command that selects a
  // mailbox ends the list. LastUID never passes a UID that was neither fetched nor
  // proven absent (see FetchResult).
  base::Result<FetchResult> FetchSince(const base::Context& ctx, std::string_view mailbox,
                                       uint32_t uidValidity, uint32_t lastUID, int limit,
                                       int64_t maxBytes = 0);
  base::Result<uint32_t> UIDValidityOf(const base::Context& ctx, std::string_view mailbox);
  // The UID of the one message whose Message-ID (without angle brackets) is exactly
  // `messageID`; found is false for none or several. The server's header search matches
  // substrings, so its hits are checked against their envelopes.
  base::Result<std::pair<uint32_t, bool>> SearchByMessageID(const base::Context& ctx,
                                                            std::string_view mailbox,
                                                            std::string_view messageID);
  // Those of `uids` that the mailbox holds (EXAMINE and UID SEARCH), ascending.
  base::Result<std::vector<uint32_t>> PresentUIDs(const base::Context& ctx,
                                                  std::string_view mailbox,
                                                  const std::vector<uint32_t>& uids);
  // Message-ID to UID for every message whose id is unique in the mailbox.
  base::Result<MessageIDMapResult> MessageIDMap(const base::Context& ctx, std::string_view mailbox);
  // Read-only (EXAMINE); session_uids.cpp.
  base::Result<MailboxUIDsResult> MailboxUIDs(const base::Context& ctx, std::string_view mailbox);
  // The raw bytes of those of `uids` the mailbox holds, read-only (EXAMINE). The caller
  // keeps `uids` few: every message is held in memory.
  base::Result<std::map<uint32_t, base::Bytes>> FetchRaw(const base::Context& ctx,
                                                         std::string_view mailbox,
                                                         const std::vector<uint32_t>& uids);
  base::Result<std::string> TrashMailbox(const base::Context& ctx);
  // Writing a mailbox, for restores (append.cpp).
  // Every message's UID, Message-ID and size, read-only, in UID order.
  base::Result<std::vector<StoredMessage>> StoredMessages(const base::Context& ctx,
                                                          std::string_view mailbox);
  // APPEND with flags ("\Seen \Flagged"; empty: none) and an internal date (Unix
  // seconds; 0: the server's time). Returns the new message's UID when the server tells
  // it (UIDPLUS), else 0.
  base::Result<uint32_t> Append(const base::Context& ctx, std::string_view mailbox,
                                std::string_view flags, int64_t internal_date,
                                std::string_view raw);
  // All of `messages` in one APPEND (MULTIAPPEND, RFC 3502): all are added or none.
  // false, with nothing sent, when the server does not offer it.
  base::Result<bool> AppendMany(const base::Context& ctx, std::string_view mailbox,
                                std::span<const AppendMessage> messages);
  // CREATE; a mailbox that exists already is no failure.
  base::Status CreateMailbox(const base::Context& ctx, std::string_view mailbox);
  // The hierarchy separator of the personal namespace (LIST "" "" when NAMESPACE gives
  // none); 0 for a flat server.
  base::Result<char> HierarchySeparator(const base::Context& ctx);
  // The personal namespace's prefixes (NAMESPACE, RFC 2342); one empty prefix when the
  // server does not offer NAMESPACE. Asked once per session.
  base::Result<std::vector<NamespacePrefix>> PersonalNamespaces(const base::Context& ctx);
  // Moves the UIDs from source to trash: UID MOVE, or COPY + STORE \Deleted + EXPUNGE.
  // UIDs the mailbox no longer holds are left out; returns the source UIDs moved,
  // ascending (as the server's COPYUID reports them when it sends one).
  base::Result<std::vector<uint32_t>> MoveToTrash(const base::Context& ctx, std::string_view source,
                                                  std::string_view trash,
                                                  const std::vector<uint32_t>& uids);
  // LOGOUT, then closes the connection.
  base::Status Logout(const base::Context& ctx);
  // Closes the connection without a word to the server. Idempotent.
  void Close();

  // The protocol client, for callers that need a command this class does not offer.
  Client& client() { return *client_; }

 private:
  struct Selected {
    uint32_t uidValidity = 0;
    uint32_t uidNext = 0;  // 0 when the server gave none
    uint32_t exists = 0;
  };
  // What FetchSince learnt of the mailbox it selected.
  struct FetchPlan {
    std::string mailbox;
    uint32_t uidValidity = 0;
    uint32_t start = 1;          // the first UID the list covers
    std::vector<uint32_t> uids;  // ascending: the messages from `start` on
    uint32_t top = 0;            // the LastUID once every listed UID is done
    bool empty = false;
  };
  base::Result<Selected> Select(const base::Context& ctx, std::string_view mailbox, bool readOnly);
  base::Result<FetchPlan> Discover(const base::Context& ctx, std::string_view mailbox,
                                   uint32_t uidValidity, uint32_t lastUID);
  // The UID of message number `seq` of the selected mailbox; 0 when it has none.
  base::Result<uint32_t> UIDOfMessage(const base::Context& ctx, uint32_t seq);
  base::Result<std::vector<uint32_t>> FetchUIDs(const base::Context& ctx, std::string_view set);
  base::Result<std::map<uint32_t, int64_t>> Sizes(const base::Context& ctx,
                                                  const std::vector<uint32_t>& uids);
  base::Result<std::vector<uint32_t>> UIDSearch(const base::Context& ctx, const Command& cmd);
  // Those of the ascending `sorted` UIDs that the selected mailbox holds.
  base::Result<std::vector<uint32_t>> SearchUIDs(const base::Context& ctx,
                                                 const std::vector<uint32_t>& sorted);

  // Leaves the selected mailbox (some servers refuse an APPEND to a mailbox selected
  // read-only); append.cpp.
  base::Status Unselect(const base::Context& ctx);

  std::unique_ptr<Client> client_;
  std::optional<FetchPlan> plan_;
  std::optional<bool> selectedReadOnly_;  // a mailbox is selected (read-only or not)
  std::optional<std::vector<NamespacePrefix>> personal_;
};

// LOGIN on a client that has read the server's greeting (nothing when the greeting was
// PREAUTH). A failure closes the connection; a refusal of the credentials wraps
// ErrAuthFailed (see the top of this file).
base::Result<std::unique_ptr<Session>> LoginOn(const base::Context& ctx,
                                               std::unique_ptr<Client> client,
                                               std::string_view user, std::string_view password);

// Implicit TLS to host:port, greeting, LOGIN.
base::Result<std::unique_ptr<Session>> Connect(const base::Context& ctx, const std::string& host,
                                               int port, std::string_view user,
                                               std::string_view password);

// Like Connect, or over a plain connection upgraded with STARTTLS when security is
// "starttls". `source` is the candidate's discovery source (informational).
base::Result<std::unique_ptr<Session>> ConnectWith(const base::Context& ctx,
                                                   const std::string& host, int port,
                                                   std::string_view security,
                                                   std::string_view source, std::string_view user,
                                                   std::string_view password);

struct AutoConnectResult {
  std::unique_ptr<Session> session;
  ServerConfig server;
};

// Discovers the servers of the address's domain and logs in, as the whole address, to the
// first that accepts. Rejected credentials stop the walk unless the candidate was a
// guess. On failure the error is returned with the candidate that caused it (when the
// walk stopped at one).
struct AutoConnectFailure {
  base::Error error;
  ServerConfig server;
};
std::expected<AutoConnectResult, AutoConnectFailure> AutoConnect(
    const base::Context& ctx, std::string_view address, std::string_view password,
    const std::vector<DiscoverOption>& options = {});

// AutoConnect with the connector it uses for each candidate replaced (tests).
using CandidateConnector = std::function<base::Result<std::unique_ptr<Session>>(
    const base::Context& ctx, const ServerConfig& server, std::string_view user,
    std::string_view password)>;
std::expected<AutoConnectResult, AutoConnectFailure> AutoConnectWith(
    const base::Context& ctx, std::string_view address, std::string_view password,
    const std::vector<DiscoverOption>& options, const CandidateConnector& connect);

// Connection settings shared by the connectors, for tests that need a short idle limit.
struct ConnectOptions {
  DialOptions dial;
  Limits limits;
};
base::Result<std::unique_ptr<Session>> ConnectWithOptions(
    const base::Context& ctx, const std::string& host, int port, std::string_view security,
    std::string_view user, std::string_view password, const ConnectOptions& opts);

// Access tokens for a sign-in with a token. `refused` is false for the first token and
// true when the server refused the token given last: the source must then return a
// newer one (refreshing it) or fail, and its error is returned as it is (so a grant
// that is gone stays recognisable).
using AccessTokenFunc =
    std::function<base::Result<std::string>(const base::Context& ctx, bool refused)>;

struct TokenLogin {
  std::string user;  // the mailbox address
  TokenMechanism mechanism = TokenMechanism::XOAuth2;
  AccessTokenFunc token;
};

// AUTHENTICATE with an access token on a client that has read the server's greeting.
// `host` and `port` are the server's as dialled (OAUTHBEARER names them). When the
// server offers only the other token mechanism, that one is used. A refused token is
// replaced once (login.token with refused = true) and tried again on the same
// connection; a second refusal wraps ErrAuthFailed. A failure closes the connection.
base::Result<std::unique_ptr<Session>> AuthenticateOn(const base::Context& ctx,
                                                      std::unique_ptr<Client> client,
                                                      const TokenLogin& login,
                                                      const std::string& host, int port);

// ConnectWithOptions signing in with a token instead of a password.
base::Result<std::unique_ptr<Session>> ConnectWithToken(const base::Context& ctx,
                                                        const std::string& host, int port,
                                                        std::string_view security,
                                                        const TokenLogin& login,
                                                        const ConnectOptions& opts = {});

}  // namespace vellumark::imapclient
