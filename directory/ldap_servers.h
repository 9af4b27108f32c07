// The servers of the LDAP backend; internal to that backend: only
// ldap_backend.cc and the tests include this header.
//
// A directory may run on several servers: providers that take writes and
// replicas (consumers) that serve reads and answer a write with a referral
// to a provider. LdapServers holds
//
//   - the list of URIs the user gave (QUORBIX_DIRECTORY, separated by
//     blanks as libldap's own list form, commas taken too) and the reader:
//     the connection to the first server of the list that answers, which
//     serves the search and every read;
//   - the writer: once a write was referred, a connection to the server the
//     referral named, bound with the same login; from then on every write,
//     and every fresh read of a unit (the read a unit starts from when the
//     search brought nothing along, and the check after a refused modify),
//     goes there, so that a replica that lags cannot make a unit's change
//     rest on an old value. Reads that lead to no write stay on the reader;
//   - the login, kept for the binds after a reconnect and at the writer:
//     the user name, and the password in a buffer of its own that is wiped
//     at Forget() and when the servers are dropped, and never logged. A
//     login without a password (SASL, EXTERNAL over ldapi://) is made again
//     the same way; a writer that refuses it ends every write with
//     kErrNoAccess after one notice.
//
// A connection that lost its server (a restart, a network cut; not a time
// limit, which still ends the run) is opened again by Recover(): the reader
// on the next server of its list that answers, the writer on the servers of
// its referral, each round over the whole list, with short growing pauses,
// for at most the connection's network time limit (NETWORK_TIMEOUT,
// LDAPNETWORK_TIMEOUT; 30 s when unset). Notices on standard error say that
// the connection was lost and where it goes on; when no server answered in
// time, the connection stays failed for good and the run ends.
#ifndef QUORBIX_DIRECTORY_LDAP_SERVERS_H_
#define QUORBIX_DIRECTORY_LDAP_SERVERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/codes.h"
#include "directory/ldap_connection.h"
#include "directory/ldap_unit.h"

namespace quorbix::directory {

// The URIs of a QUORBIX_DIRECTORY value: split at blanks and commas, each
// scheme in lower case (libldap wants it so), empty parts left out.
std::vector<std::string> SplitUriList(std::string_view list);

// The server part of a referral's URI ("ldap://host:port/o=NYC??base" ->
// "ldap://host:port"); the URI as given when it has no "://".
std::string ReferralServer(std::string_view referral);

// Bytes that are wiped when they are replaced or dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  void Assign(std::string_view bytes);
  void Wipe();
  std::string_view View() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<char> bytes_;
};

class LdapServers : public EntryReader {
 public:
  using Notice = LdapConnection::Notice;

  // `uris` as SplitUriList gives them; the reader starts on the first.
  LdapServers(std::vector<std::string> uris, Notice notice);
  ~LdapServers() override;
  LdapServers(const LdapServers&) = delete;
  LdapServers& operator=(const LdapServers&) = delete;

  // The reader on the first server of the list that answers. 0; or the code
  // of the last server tried, after the notices of every server tried (for
  // one server: its notices alone, as before lists). When a later server is
  // used, one notice names the servers that did not answer.
  Code Connect();

  LdapConnection& Reader() { return reader_; }
  // Where writes go: the writer once a referral named one, else the reader.
  LdapConnection& Writer() { return writer_ ? *writer_ : reader_; }
  bool HasWriter() const { return writer_.has_value(); }

  // Whether `tree` names one of the list's servers.
  bool ServesTree(std::string_view tree) const;
  // The logins (LdapConnection's), remembered for later binds on success.
  bool BindWithoutPassword();
  Code BindSimple(std::string_view user, std::string_view password);
  // The logout: the login wiped, the writer closed.
  void Forget();

  // 0 when `connection` (the reader or the writer) can be used: it has not
  // failed, or it lost its server and Recover() reached one again. Else the
  // connection's failure code (kErrTimeLimit, or kErrTransportFailure when
  // no server answered in time).
  Code Ready(LdapConnection& connection);
  // After `connection` lost its server: connects it again (see above).
  // True when it is connected and bound again.
  bool Recover(LdapConnection& connection);

  // A write was answered with a referral to `referrals`: the writer is
  // opened on the first of their servers that answers (or kept when it is
  // on one of them) and bound as the reader was. 0; kErrNoAccess when the
  // writer refused the login (one notice, and every later call answers so
  // at once); kErrTransportFailure when none of them answered; kErrSystemFailure
  // for an empty referral.
  Code FollowReferral(const std::vector<std::string>& referrals);

  // Sends one modify to the writer and waits for its result, following
  // referrals (a few hops at most) and recovering a lost connection before
  // the send: libldap's result code. `unknown` is set when the connection
  // was lost after the modify went out, so that it may or may not have been
  // applied.
  int Write(const std::string& dn, const std::vector<LdapModification>& modifications,
            bool* unknown);

  // EntryReader for the units: reads `dn` from the writer (the reader while
  // there is none), recovering a lost connection and reading again.
  Code ReadEntry(const std::string& dn, const std::vector<std::string>& ldapAttributes,
                 FoundValues* found) override;
  // The same read from `connection`.
  Code ReadFrom(LdapConnection& connection, const std::string& dn,
                const std::vector<std::string>& ldapAttributes, FoundValues* found);

 private:
  enum class Login { kNone, kWithoutPassword, kSimple };
  enum class Reach { kReached, kNoAnswer, kRefused };

  // Connects `connection` to `uri` and binds it with the login: kRefused
  // when the server answered but did not take the login.
  Reach Attempt(LdapConnection& connection, const std::string& uri);
  bool Rebind(LdapConnection& connection);
  // The notice of a writer that refused the login.
  void ExplainRefusedWriter();
  // Passes `line` on, or holds it while an attempt's lines are held.
  void Pass(std::string_view line);
  void Explain(const std::string& text) { Pass("quorbix: " + text + "\n"); }

  std::vector<std::string> uris_;
  Notice notice_;
  // While set, notices are collected here instead of passed on.
  std::vector<std::string>* held_ = nullptr;
  LdapConnection reader_;
  std::optional<LdapConnection> writer_;
  std::vector<std::string> writerUris_;
  // Connections that could not be recovered within the limits: no second try.
  bool readerGaveUp_ = false;
  bool writerGaveUp_ = false;
  bool writerRefused_ = false;
  Login login_ = Login::kNone;
  std::string user_;
  SecretBytes password_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDAP_SERVERS_H_
