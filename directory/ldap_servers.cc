/*
 * Keeps a reader connection over a list of LDAP server URIs and, once a server refers writes
 * elsewhere, a separate writer connection to the referred servers. Connect tries the list in
 * order. Recover reconnects a lost connection by going round its list, starting after the lost
 * server, with growing pauses until the connection's network limit, and repeats the remembered
 * login each time. Write and ReadEntry first call Ready, and Write follows referrals up to a hop
 * limit. Notices go through Pass, which holds them in a buffer during an attempt so that only the
 * lines explaining a final failure reach the caller.
 */
#include "directory/ldap_servers.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/ascii.h"

namespace quorbix::directory {
namespace {

using Clock = std::chrono::steady_clock;

// Referrals followed for one write before it is given up.
constexpr int kReferralHops = 4;
// Reads of one entry, each after a recovered connection.
constexpr int kReadAttempts = 3;
// The pauses between rounds over a list while reconnecting.
constexpr auto kFirstPause = std::chrono::milliseconds(50);
// Pauses double from kFirstPause up to this cap: 50, 100, 200, 400, 800, then 1000 ms each round,
// and never longer than the time left.
constexpr auto kLongestPause = std::chrono::milliseconds(1000);

bool IsListSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

// Rounds up to whole seconds for messages: 2 s and 1 µs shows as 3, and 2 s and 0 µs shows as 2.
std::string Seconds(const timeval& limit) {
  return std::to_string(limit.tv_sec + (limit.tv_usec > 0 ? 1 : 0));
}

Clock::duration AsDuration(const timeval& limit) {
  return std::chrono::seconds(limit.tv_sec) + std::chrono::microseconds(limit.tv_usec);
}

// Joins URIs for messages, each in single quotes and separated by ", ".
std::string Quoted(const std::vector<std::string>& uris) {
  std::string text;
  for (const std::string& uri : uris) {
    if (!text.empty()) text += ", ";
    text += "'" + uri + "'";
  }
  return text;
}

}  // namespace

std::vector<std::string> SplitUriList(std::string_view list) {
  std::vector<std::string> uris;
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && IsListSeparator(list[at])) ++at;
    size_t end = at;
    while (end < list.size() && !IsListSeparator(list[end])) ++end;
    if (end > at) {
      std::string uri(list.substr(at, end - at));
      const size_t scheme = uri.find("://");
      if (scheme != std::string::npos) {
        for (size_t i = 0; i < scheme; ++i) uri[i] = base::AsciiLower(uri[i]);
      }
      uris.push_back(std::move(uri));
    }
    at = end;
  }
  return uris;
}

std::string ReferralServer(std::string_view referral) {
  const size_t scheme = referral.find("://");
  if (scheme == std::string_view::npos) return std::string(referral);
  const size_t path = referral.find('/', scheme + 3);
  std::string server(referral.substr(0, path));
  for (size_t i = 0; i < scheme; ++i) server[i] = base::AsciiLower(server[i]);
  return server;
}

// The old secret's bytes are zeroed before the vector is reassigned, because the assignment may
// reuse or release that storage.
void SecretBytes::Assign(std::string_view bytes) {
  Wipe();
  bytes_.assign(bytes.begin(), bytes.end());
}

// explicit_bzero zeroes the bytes even though nothing reads them afterwards; clear then empties
// the vector.
void SecretBytes::Wipe() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// reader_ starts aimed at the first URI, or at an empty one for an empty list. Its notices go
// through Pass, so attempts can hold them back.
LdapServers::LdapServers(std::vector<std::string> uris, Notice notice)
    : uris_(std::move(uris)),
      notice_(std::move(notice)),
      reader_(uris_.empty() ? std::string() : uris_.front(),
              [this](std::string_view line) { Pass(line); }) {}

LdapServers::~LdapServers() {
  // The login goes first; the connections close with the members.
  password_.Wipe();
}

// While held_ points at a buffer, lines collect there instead of reaching notice_; with neither,
// they are dropped.
void LdapServers::Pass(std::string_view line) {
  if (held_ != nullptr) {
    held_->emplace_back(line);
  } else if (notice_) {
    notice_(line);
  }
}

// The first URI that connects ends the loop, with a note naming those that did not answer; the
// lines of their failed attempts are dropped. Only when every URI fails are all the held lines
// passed on, in order, and the last attempt's code returned. An empty list fails at once.
Code LdapServers::Connect() {
  if (uris_.empty()) return kErrTransportFailure;
  std::vector<std::string> lines;
  std::vector<std::string> silent;
  Code code = kErrTransportFailure;
  for (const std::string& uri : uris_) {
    std::vector<std::string> attempt;
    held_ = &attempt;
    reader_.Close();
    reader_.Retarget(uri);
    code = reader_.Connect();
    held_ = nullptr;
    if (code == kSuccess) {
      if (!silent.empty()) {
        Explain("no answer from the LDAP server at " + Quoted(silent) + "; working with '" + uri +
                "'");
      }
      return kSuccess;
    }
    silent.push_back(uri);
    lines.insert(lines.end(), attempt.begin(), attempt.end());
  }
  for (const std::string& line : lines) Pass(line);
  return code;
}

// True when any URI of the list serves the tree, as UriServesTree judges; false for an empty list.
bool LdapServers::ServesTree(std::string_view tree) const {
  return std::any_of(uris_.begin(), uris_.end(),
                     [tree](const std::string& uri) { return UriServesTree(uri, tree); });
}

bool LdapServers::BindWithoutPassword() {
  if (!reader_.BindWithoutPassword()) return false;
  login_ = Login::kWithoutPassword;
  return true;
}

// User and password are kept only after a successful bind, so Rebind can repeat it on a new
// connection.
Code LdapServers::BindSimple(std::string_view user, std::string_view password) {
  const Code code = reader_.BindSimple(user, password);
  if (code == kSuccess) {
    login_ = Login::kSimple;
    user_.assign(user);
    password_.Assign(password);
  }
  return code;
}

// Drops the login and everything about the writer, including the flags that stopped it, so the
// next referral starts fresh. The reader's gave-up flag is left as it is.
void LdapServers::Forget() {
  login_ = Login::kNone;
  user_.clear();
  password_.Wipe();
  writer_.reset();
  writerUris_.clear();
  writerGaveUp_ = false;
  writerRefused_ = false;
}

// Repeats the remembered login on a new connection; with no login there is nothing to repeat.
bool LdapServers::Rebind(LdapConnection& connection) {
  switch (login_) {
    case Login::kNone: return true;
    case Login::kWithoutPassword: return connection.BindWithoutPassword();
    case Login::kSimple: return connection.BindSimple(user_, password_.View()) == kSuccess;
  }
  return false;
}

// No answer leaves the server open to later rounds. A refused login marks the connection lost and
// tells a writer to stop.
LdapServers::Reach LdapServers::Attempt(LdapConnection& connection, const std::string& uri) {
  connection.Close();
  connection.Retarget(uri);
  if (connection.Connect() != kSuccess) return Reach::kNoAnswer;
  if (Rebind(connection)) return Reach::kReached;
  // Connected, but the login was refused: not a server to go on with.
  connection.MarkLost();
  return Reach::kRefused;
}

// Only a lost connection is recovered; any other failure returns false at once. Reader and writer
// have separate lists and gave-up flags, so giving up on one does not stop the other. Each round
// tries every URI; the loop ends when a login is taken, the deadline passes, or a writer's login
// is refused. After giving up, later calls for that connection return false without trying.
bool LdapServers::Recover(LdapConnection& connection) {
  if (!connection.Failed()) return true;
  if (!connection.Lost()) return false;   // a time limit ends the run
  const bool isWriter = writer_ && &connection == &*writer_;
  bool& gaveUp = isWriter ? writerGaveUp_ : readerGaveUp_;
  if (gaveUp || (isWriter && writerRefused_)) return false;
  const std::vector<std::string>& list = isWriter ? writerUris_ : uris_;
  if (list.empty()) return false;

  const std::string lost = connection.Uri();
  const timeval limit = connection.NetworkLimit();
  Explain("the connection to the LDAP server at '" + lost + "' was lost; connecting again (for up to " +
          Seconds(limit) + " s)");
  // The next server of the list first: the one that was lost is tried last.
  const auto where = std::find(list.begin(), list.end(), lost);
  // The list is walked from the entry after the lost one: with A, B, C and B lost the order is C,
  // A, B. A URI not in the list starts at A.
  const size_t start = where == list.end() ? 0 : static_cast<size_t>(where - list.begin()) + 1;
  const Clock::time_point deadline = Clock::now() + AsDuration(limit);
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
  std::vector<std::string> lines;
  while (true) {
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string& uri = list[(start + i) % list.size()];
      lines.clear();
      held_ = &lines;
      const Reach reached = Attempt(connection, uri);
      held_ = nullptr;
      if (reached == Reach::kReached) {
        Explain("connected again, to the LDAP server at '" + uri + "'");
        return true;
      }
      if (reached == Reach::kRefused && isWriter) writerRefused_ = true;
    }
    const Clock::time_point now = Clock::now();
    // A refused writer login ends the rounds even before the deadline.
    if (now >= deadline || writerRefused_) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<Clock::duration>(2 * pause, kLongestPause);
  }
  // What the last attempt said (libldap's text, a refused login) explains
  // the end.
  for (const std::string& line : lines) Pass(line);
  // Forget clears this flag for the writer only; the reader's stays set.
  gaveUp = true;
  connection.MarkLost();
  if (isWriter && writerRefused_) {
    ExplainRefusedWriter();
  } else {
    Explain("no LDAP server answered within " + Seconds(limit) +
            " s (NETWORK_TIMEOUT in ldap.conf, LDAPNETWORK_TIMEOUT); the run ends");
  }
  return false;
}

// Returns kSuccess for a working or recovered connection, and otherwise the connection's own
// failure code.
Code LdapServers::Ready(LdapConnection& connection) {
  if (!connection.Failed()) return kSuccess;
  if (connection.Lost() && Recover(connection)) return kSuccess;
  return connection.FailureCode();
}

// Collects the distinct servers named by the referrals, in order. A working writer already on one
// of them is kept. Otherwise the list becomes the writer's and each server is tried: the first to
// take the login wins, and a refused login stops the search and counts as final. If none answered,
// the writer is marked lost and Recover retries within the network limit.
Code LdapServers::FollowReferral(const std::vector<std::string>& referrals) {
  if (writerRefused_) return kErrNoAccess;
  std::vector<std::string> servers;
  for (const std::string& referral : referrals) {
    std::string server = ReferralServer(referral);
    if (!server.empty() && std::find(servers.begin(), servers.end(), server) == servers.end()) {
      servers.push_back(std::move(server));
    }
  }
  if (servers.empty()) return kErrSystemFailure;
  if (writer_ && !writer_->Failed() &&
      std::find(servers.begin(), servers.end(), writer_->Uri()) != servers.end()) {
    return kSuccess;
  }
  writerUris_ = servers;
  writerGaveUp_ = false;
  if (!writer_) writer_.emplace(servers.front(), [this](std::string_view line) { Pass(line); }, false);
  std::vector<std::string> lines;
  bool refused = false;
  for (const std::string& uri : servers) {
    lines.clear();
    held_ = &lines;
    const Reach reached = Attempt(*writer_, uri);
    held_ = nullptr;
    if (reached == Reach::kReached) {
      Explain("the LDAP server at '" + reader_.Uri() + "' refers writes to '" + uri +
              "'; the changes go there");
      return kSuccess;
    }
    if (reached == Reach::kRefused) {
      refused = true;
      break;
    }
  }
  if (!refused) {
    // Nobody answered yet: the writer counts as lost and is tried again
    // within the time limits.
    writer_->MarkLost();
    if (Recover(*writer_)) return kSuccess;
    return writerRefused_ ? kErrNoAccess : kErrTransportFailure;
  }
  // libldap's text of the refusal comes first.
  for (const std::string& line : lines) Pass(line);
  writerRefused_ = true;
  writer_->MarkLost();
  ExplainRefusedWriter();
  return kErrNoAccess;
}

void LdapServers::ExplainRefusedWriter() {
  Explain("the LDAP server at " + Quoted(writerUris_) + ", which takes the writes of '" +
          reader_.Uri() + "', " +
          (login_ == Login::kWithoutPassword
               ? "does not take the login without a password (SASL EXTERNAL works only over "
                 "ldapi://); give quorbix an ldap:// URI of the replica to log in with a password"
               : "refused the login") +
          "; no object is changed");
}

// A hop counter from 0 to kReferralHops allows at most five sends of one write before the loop is
// reported. A failure from Ready becomes an LDAP code: time limit, insufficient access, or server
// down for anything else. *unknown is set when the connection is found lost after Modify returns.
int LdapServers::Write(const std::string& dn, const std::vector<LdapModification>& modifications,
                       bool* unknown) {
  *unknown = false;
  for (int hop = 0; hop <= kReferralHops; ++hop) {
    LdapConnection& connection = Writer();
    if (const Code code = Ready(connection); code != kSuccess) {
      return code == kErrTimeLimit ? LDAP_TIMEOUT
             : code == kErrNoAccess ? LDAP_INSUFFICIENT_ACCESS
                                    : LDAP_SERVER_DOWN;
    }
    std::vector<std::string> referrals;
    const int rc = connection.Modify(dn, modifications, &referrals);
    if (rc == LDAP_REFERRAL) {
      const Code code = FollowReferral(referrals);
      if (code == kErrNoAccess) return LDAP_INSUFFICIENT_ACCESS;
      if (code != kSuccess) return LDAP_SERVER_DOWN;
      continue;
    }
    if (connection.Lost()) *unknown = true;
    return rc;
  }
  Explain("the LDAP servers referred a write of '" + dn + "' on and on; it is not sent");
  return LDAP_LOOP_DETECT;
}

// Only a transport failure on a lost connection is retried, each time after Ready reconnects, up
// to kReadAttempts reads; any other code returns at once.
Code LdapServers::ReadFrom(LdapConnection& connection, const std::string& dn,
                           const std::vector<std::string>& ldapAttributes, FoundValues* found) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (const Code code = Ready(connection); code != kSuccess) return code;
    const Code code = connection.ReadEntry(dn, ldapAttributes, found);
    if (code != kErrTransportFailure || !connection.Lost()) return code;
  }
  return kErrTransportFailure;
}

// Reads go through the connection Writer() returns, the same one Write uses.
Code LdapServers::ReadEntry(const std::string& dn, const std::vector<std::string>& ldapAttributes,
                            FoundValues* found) {
  return ReadFrom(Writer(), dn, ldapAttributes, found);
}

}  // namespace quorbix::directory
