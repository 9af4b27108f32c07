// The connection of the LDAP backend; internal to that backend: only
// ldap_backend.cc, ldap_search and their tests include this header. It
// brings <ldap.h> to the files that talk to libldap.
//
// LdapConnection holds two libldap handles to the server behind one URI
// (ldap://, ldaps://, ldapi://): the main one for reads and modifies, and
// one of the searches' own, bound as the main one is, on which a search can
// be read entry by entry as it is wanted while the objects found are read
// and changed over the main one. TLS and CA files come from libldap's own
// configuration.
//
// Transport: on an ldap:// URI both handles ask for StartTLS before anything
// else, with libldap's certificate checks (TLS_CACERT, TLS_REQCERT in
// ldap.conf(5)). A certificate or TLS failure fails Connect() with a notice
// that names TLS as the cause. A server that does not offer StartTLS is used
// in clear, but a password goes to it only when its host is a loopback
// address or the user set QUORBIX_LDAP_CLEARTEXT=allow. ldaps:// is TLS from
// the start; ldapi:// is a local socket.
//
// Time limits: connecting waits at most libldap's NETWORK_TIMEOUT, and every
// wait for a result at most its TIMEOUT (ldap.conf(5), LDAPNETWORK_TIMEOUT
// and LDAPTIMEOUT in the environment); where they are not set, 30 s and
// 120 s. A wait that runs out fails the connection: one notice
// "quorbix: the LDAP server at '<uri>' gave no answer within <n> s ..." goes out, and
// every later call fails at once (kErrTimeLimit, or LDAP_TIMEOUT for the
// calls that return libldap's codes) without waiting again.
//
// Notices: a failed call adds libldap's own text as one line on the notice
// sink (standard error): "quorbix: LDAP: <text>[ (<server's message>)]\n".
// Outcomes the tool handles itself (a concurrent change, a size limit, a
// missing attribute) are not reported.
//
// The code table (FromLdap) maps libldap's result codes to the codes of
// codes.h for every LDAP file.
//
// A connection whose server went away stays failed until it is opened
// again; LdapServers (ldap_servers.h) opens it again, on the same URI or
// another of the list, and Generation() tells the parts that keep message
// ids (the search, the units on their way) that their requests went with
// the old handles.
#ifndef QUORBIX_DIRECTORY_LDAP_CONNECTION_H_
#define QUORBIX_DIRECTORY_LDAP_CONNECTION_H_

// libldap without its deprecated calls.
#define LDAP_DEPRECATED 0
#include <lber.h>
#include <ldap.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/codes.h"
#include "directory/ldap_unit.h"

namespace quorbix::directory {

// The code of codes.h for an LDAP result code: every code the backend tells
// apart has its own; any other is kErrSystemFailure.
Code FromLdap(int ldapCode);

// Whether a simple-bind password may go in clear (no TLS) to the server of
// `uri`: for ldaps:// and ldapi://, for an ldap:// host that is a loopback
// address (localhost, 127.*, ::1, no host), or when `setting` (the value of
// QUORBIX_LDAP_CLEARTEXT, nullptr when unset) is exactly "allow".
bool PasswordMayGoInClear(std::string_view uri, const char* setting);

// Whether `tree` (ASCII case ignored) names the server of `uri`: its host,
// or "localhost" for a URI without a host. Never an empty tree, and nothing
// for a URI libldap cannot parse.
bool UriServesTree(const std::string& uri, std::string_view tree);

// libldap's result code after a call on `handle` failed; LDAP_SERVER_DOWN
// when `handle` is nullptr or libldap recorded no failure.
int LastResultCode(LDAP* handle);

// A berval over the bytes of `bytes`, which must outlive it; libldap only
// reads through it.
berval ViewAsBerval(const std::string& bytes);

// Frees a search result at the end of its scope.
struct MessageOwner {
  LDAPMessage* message = nullptr;
  MessageOwner() = default;
  MessageOwner(const MessageOwner&) = delete;
  MessageOwner& operator=(const MessageOwner&) = delete;
  ~MessageOwner() {
    if (message != nullptr) ldap_msgfree(message);
  }
};

class LdapConnection : public EntryReader {
 public:
  using Notice = std::function<void(std::string_view)>;

  // Without `searchHandle` only the main handle is made (a connection that
  // only writes).
  explicit LdapConnection(std::string uri, Notice notice = {}, bool searchHandle = true)
      : uri_(std::move(uri)), notice_(std::move(notice)), withSearchHandle_(searchHandle) {}
  ~LdapConnection() override { Close(); }
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // Makes both handles, unbound; libldap connects them on first use. 0, or
  // kErrTransportFailure when libldap refuses the URI. Precondition: the
  // connection is closed (new, or after Close()).
  Code Open();
  // Open(), StartTLS on ldap:// (see above), then a read of the root DSE,
  // which makes libldap connect (and negotiate TLS for ldaps://): an
  // unreachable server shows here, not at the first real call. 0 when the
  // server answered anything, a refusal included; kErrTransportFailure when
  // it cannot be reached or TLS failed; kErrTimeLimit.
  Code Connect();
  // True when both handles run over TLS (StartTLS or ldaps://).
  bool Encrypted() const { return encrypted_; }
  // Unbinds and drops both handles; safe when closed. Pending operations
  // end with the connection.
  void Close();

  // UriServesTree for this connection's URI.
  bool ServesTree(std::string_view tree) const { return UriServesTree(uri_, tree); }
  const std::string& Uri() const { return uri_; }
  // Points the connection at another server. Precondition: closed.
  void Retarget(std::string uri) { uri_ = std::move(uri); }
  // Counts Open() calls: a message id belongs to the generation it was
  // sent in and means nothing in a later one.
  uint64_t Generation() const { return generation_; }
  // libldap's NETWORK_TIMEOUT as applied (or 30 s): how long connecting may
  // take, and how long LdapServers tries to connect again after a loss.
  const timeval& NetworkLimit() const { return networkLimit_; }
  // The password-less attempt: a SASL bind with the mechanism set in
  // libldap's configuration, or EXTERNAL for an ldapi:// URI without one,
  // answering what the mechanism asks with libldap's configured identities.
  // True when the server accepted it; false when no mechanism applies, the
  // mechanism wants a password, or the server refused. On success the
  // search handle is bound the same way.
  bool BindWithoutPassword();
  // A simple bind as `user` (NDS name, mapped to its DN). 0; or
  // kErrNoAccess, with a notice and nothing sent, when the password would go
  // in clear to a host that is not a loopback address without
  // QUORBIX_LDAP_CLEARTEXT=allow; or kErrFailedAuthentication for an empty
  // password (which would be an anonymous bind, RFC 4513 5.1.2), a user name
  // without a DN, or refused credentials; kErrTransportFailure when closed;
  // kErrTimeLimit when no answer came in time; another code of the bind.
  // On success the search handle is bound the same way.
  Code BindSimple(std::string_view user, std::string_view password);

  // True once a wait ran past its limit (or the server went away): no call
  // is sent any more.
  bool Failed() const { return failed_; }
  // The code calls answer once Failed(): kErrTimeLimit after a wait ran out,
  // kErrTransportFailure when the server went away.
  Code FailureCode() const { return failureCode_; }
  // Failed because the server went away (not a time limit): a connection
  // LdapServers may open again.
  bool Lost() const { return failed_ && failureCode_ == kErrTransportFailure; }
  // Marks the connection failed as lost, for good: no server could be
  // reached again within the limits.
  void MarkLost() {
    failed_ = true;
    failureCode_ = kErrTransportFailure;
  }
  // ldap_result on `handle` for `messageId`, waiting at most the result time
  // limit: ldap_result's answer (> 0 with `*message`), or -1 after a failure,
  // with `*rc` set to libldap's code (LDAP_TIMEOUT when the wait ran out, the
  // connection then failed). With `wait` false, it does not wait: 0 when
  // nothing has arrived.
  int WaitResult(LDAP* handle, int messageId, int all, bool wait, LDAPMessage** message,
                 int* rc);
  // Writes "quorbix: <text>\n" on the notice sink.
  void Explain(const std::string& text) {
    if (notice_) notice_("quorbix: " + text + "\n");
  }
  // Writes libldap's text for `rc` (and the handle's diagnostic message) on
  // the notice sink, unless the tool handles that outcome itself; a server
  // that went away fails the connection.
  void Report(LDAP* handle, int rc);

  // The main handle; nullptr when closed.
  LDAP* Handle() const { return ld_; }
  // The searches' handle when it is bound; nullptr otherwise (searches are
  // then made on the main handle).
  LDAP* SearchHandle() const { return searchBound_ ? searchLd_ : nullptr; }

  // EntryReader, on the main handle: a base-scope search of `dn`.
  // kErrTransportFailure when closed.
  Code ReadEntry(const std::string& dn, const std::vector<std::string>& ldapAttributes,
                 FoundValues* found) override;

  // Sends one modify of `dn` and waits for its result: libldap's result
  // code, LDAP_SERVER_DOWN when closed. With LDAP_REFERRAL (a replica that
  // takes no writes), `referrals` (when given) receives the servers named.
  int Modify(const std::string& dn, const std::vector<LdapModification>& modifications,
             std::vector<std::string>* referrals = nullptr);
  // Sends one modify of `dn` without waiting, with the server controls
  // `controls` (nullptr: none): LDAP_SUCCESS with `messageId` for
  // ModifyResult, or libldap's code when it could not be sent.
  // Precondition: the connection is open.
  int SendModify(const std::string& dn, const std::vector<LdapModification>& modifications,
                 int* messageId, LDAPControl** controls = nullptr);
  // The result code of the modify sent as `messageId`; with `wait`, after
  // waiting for it; without, nullopt when it has not arrived yet.
  // LDAP_SERVER_DOWN when closed, the connection's code when it failed,
  // LDAP_OTHER when the result cannot be parsed; `referrals` as for Modify.
  std::optional<int> ModifyResult(int messageId, bool wait,
                                  std::vector<std::string>* referrals = nullptr);

 private:
  // Binds the search handle with `bind` as the main one was bound; without
  // success searches are made on the main handle.
  void BindSearchHandle(const std::function<int(LDAP*)>& bind);

  // StartTLS on `handle`: 0 with TLS installed; kErrNoSuchClass when the
  // server does not offer it (the handle stays usable in clear);
  // kErrTransportFailure after a TLS notice; kErrTimeLimit.
  Code StartTls(LDAP* handle);
  // Whether a password may go in clear to this connection's server.
  bool ClearTextAllowed() const;
  // Sets the time limits on a new handle.
  void ApplyTimeLimits(LDAP* handle);
  // The notice of a wait that ran out.
  std::string NoAnswer() const;
  // Marks the connection failed with `code` and tells the user once.
  void Fail(Code code, const std::string& why);

  std::string uri_;
  Notice notice_;
  bool withSearchHandle_ = true;
  uint64_t generation_ = 0;
  timeval resultLimit_{120, 0};
  timeval networkLimit_{30, 0};
  bool failed_ = false;
  bool encrypted_ = false;
  Code failureCode_ = kErrTransportFailure;
  LDAP* ld_ = nullptr;
  LDAP* searchLd_ = nullptr;
  bool searchBound_ = false;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDAP_CONNECTION_H_
