// The LDAP backend joins the three parts of LDAP work: the connection
// (ldap_connection.h: handles, binds, result codes), the search
// (ldap_search.h: streamed and paged, with the tool's attributes brought
// along) and the unit logic (ldap_unit.h: attribute state and the guarded
// modify). Names and attribute names are mapped by names.h; values travel as
// the server holds them: integers as decimal text, streams as octet strings.
//
// A unit of an object that a search page named starts from the attributes
// the page brought along: one read and at most one modify per object. Values
// read with the page may be older than a read at the start of the unit would
// be; the modify's delete of exactly those values still fails when another
// client changed them, and the unit's rerun reads the object afresh.
//
// Outside a unit every call goes to the server at once.
//
// Several servers (ldap_servers.h): the search and every read go to the
// server of the list that answered; writes go where a replica refers them,
// and so do the fresh reads of units. A unit whose modify was on its way
// when its connection was lost ends with kErrConnectionLost: it may or may
// not have been applied, and the caller runs it again from a fresh read.
// Write-backs in the background (a unit depth above 0) go in transactions
// of many units where the server offers them (ldap_transaction.h), and as
// modifies of their own otherwise.
#include "directory/ldap_backend.h"

#include <csignal>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "directory/ldap_connection.h"
#include "directory/ldap_search.h"
#include "directory/ldap_servers.h"
#include "directory/ldap_transaction.h"
#include "directory/ldap_unit.h"
#include "directory/names.h"

namespace quorbix::directory {
namespace {

// Referrals followed for one unit's modify before it is given up.
constexpr int kReferralHops = 4;

class LdapBackend : public Backend {
 public:
  LdapBackend(const std::string& uris, LdapConnection::Notice notice)
      : servers_(SplitUriList(uris), std::move(notice)),
        search_(servers_.Reader()),
        batch_(servers_.Reader()) {}
  ~LdapBackend() override { Close(); }
  LdapBackend(const LdapBackend&) = delete;
  LdapBackend& operator=(const LdapBackend&) = delete;

  Code Connect() { return servers_.Connect(); }

  Code SelectTree(std::string_view tree) override;
  bool IsAuthenticated() override { return servers_.BindWithoutPassword(); }
  Code Login(std::string_view user, std::string_view password) override {
    return servers_.BindSimple(user, password);
  }
  Code Logout() override;
  Code ReadAttribute(std::string_view object, std::string_view attribute,
                     std::vector<AttributeValue>* values) override;
  Code Modify(std::string_view object, std::span<const Change> changes) override;
  Code ReadStream(std::string_view object, std::string_view attribute,
                  std::vector<uint8_t>* content) override;
  Code WriteStream(std::string_view object, std::string_view attribute,
                   std::span<const uint8_t> content) override;
  Code SearchPage(const SearchQuery& query, std::string* cookie,
                  std::vector<std::string>* names) override;
  Code BeginUnit(std::string_view object) override;
  Code EndUnit(std::string_view object) override;
  Code AbandonUnit(std::string_view object) override {
    if (!InUnit(object)) return kErrInvalidRequest;
    unit_.reset();   // its changes were only held here
    return kSuccess;
  }
  void SetUnitDepth(size_t depth) override { unitDepth_ = depth; }
  bool NextUnitOutcome(bool wait, std::string* object, Code* code) override;

 private:
  // A unit whose modify was sent and whose result has not been taken yet,
  // with the connection and generation it was sent in.
  struct SentUnit {
    LdapUnit unit;
    int messageId = 0;
    LdapConnection* connection = nullptr;
    uint64_t generation = 0;
    int referrals = 0;   // referrals followed for it
  };

  // Takes every sent unit's result, then closes the connection.
  void Close();
  bool InUnit(std::string_view object) const { return unit_ && unit_->Names(object); }
  // The raw values of an attribute, from the unit or from the server.
  Code ReadRaw(std::string_view object, std::string_view attribute,
               std::vector<std::string>* raw);
  // What EndUnit answers for `unit` once the server answered its modify
  // with `rc`.
  Code UnitOutcome(const LdapUnit& unit, int rc);
  // Takes the result of the oldest sent unit into outcomes_; false when,
  // without `wait`, it has not arrived yet.
  bool TakeOldestResult(bool wait);
  // Ends the open transaction and takes its units' outcomes.
  void SettleBatch();
  // Ends the open transaction before a call outside the units, so that it
  // sees, and comes after, the changes of the units ended before it.
  void EndTransaction() {
    if (!batch_.Empty()) SettleBatch();
  }
  // Takes every sent unit's result (a logout or the end of the connection
  // must not leave any behind unanswered).
  void SettleSentUnits();
  // Sends the modify of `sent` to the server that takes writes (recovering
  // a lost connection first): true with its message id, connection and
  // generation; false with libldap's code in `rc`.
  bool Send(SentUnit& sent, const std::vector<LdapModification>& modifications, int* rc);
  // A modify outside a unit, sent once more when the connection was lost
  // before its answer (a replace lands the same twice).
  Code WriteOutsideUnit(const std::string& dn, const std::vector<LdapModification>& modifications,
                        bool addsSingleValue);

  LdapServers servers_;
  LdapConnection& connection_ = servers_.Reader();
  LdapSearch search_;   // uses connection_, so declared after it
  LdapTransactionBatch batch_;   // likewise
  std::optional<LdapUnit> unit_;
  size_t unitDepth_ = 0;
  bool referredFromTransaction_ = false;   // a transaction's write was referred
  std::deque<SentUnit> sentUnits_;                     // oldest first
  std::deque<std::pair<std::string, Code>> outcomes_;  // taken, not yet handed out
};

void LdapBackend::Close() {
  SettleSentUnits();
  search_.Forget();   // the unbind ends the search with the connection
  connection_.Close();
}

Code LdapBackend::SelectTree(std::string_view tree) {
  return servers_.ServesTree(tree) ? kSuccess : kErrUnknownTree;
}

Code LdapBackend::SearchPage(const SearchQuery& query, std::string* cookie,
                             std::vector<std::string>* names) {
  // A search whose connection was lost goes on where it was once the
  // connection is back (ldap_search.h).
  for (int attempt = 0;; ++attempt) {
    if (const Code code = servers_.Ready(connection_); code != kSuccess) return code;
    const Code code = search_.Page(query, cookie, names);
    if (code != kErrTransportFailure || !connection_.Lost() || attempt >= 2) return code;
  }
}

Code LdapBackend::Logout() {
  unit_.reset();
  // What was read under the login must not serve the next one.
  search_.Prefetched().Clear();
  Close();
  outcomes_.clear();
  servers_.Forget();
  // A fresh, unbound handle keeps later calls safe; it connects on first use.
  return connection_.Open();
}

Code LdapBackend::ReadRaw(std::string_view object, std::string_view attribute,
                          std::vector<std::string>* raw) {
  if (InUnit(object)) return unit_->ReadValues(attribute, servers_, raw);
  EndTransaction();
  const std::optional<std::string> dn = NdsToDn(object);
  if (!dn) return kErrNoSuchEntry;
  const std::string ldapAttribute = LdapAttributeName(attribute);
  FoundValues found;
  if (const Code code = servers_.ReadFrom(connection_, *dn, {ldapAttribute}, &found);
      code != kSuccess) {
    return code;
  }
  auto values = found.find(base::AsciiLowered(ldapAttribute));
  if (values == found.end()) return kErrNoSuchAttribute;
  *raw = std::move(values->second);
  return kSuccess;
}

Code LdapBackend::ReadAttribute(std::string_view object, std::string_view attribute,
                                std::vector<AttributeValue>* values) {
  std::vector<std::string> raw;
  if (const Code code = ReadRaw(object, attribute, &raw); code != kSuccess) return code;
  return DecodeValues(attribute, std::move(raw), values);
}

Code LdapBackend::ReadStream(std::string_view object, std::string_view attribute,
                             std::vector<uint8_t>* content) {
  if (SyntaxOf(attribute) != kSyntaxStream) return kErrIllegalAttribute;
  if (InUnit(object)) return unit_->ReadStream(attribute, servers_, content);
  std::vector<std::string> raw;
  if (const Code code = ReadRaw(object, attribute, &raw); code != kSuccess) return code;
  if (raw.empty()) return kErrNoSuchValue;
  content->assign(raw.front().begin(), raw.front().end());
  return kSuccess;
}

Code LdapBackend::Modify(std::string_view object, std::span<const Change> changes) {
  if (InUnit(object)) return unit_->Modify(changes, servers_);
  EndTransaction();
  const std::optional<std::string> dn = NdsToDn(object);
  if (!dn) return kErrNoSuchEntry;
  std::vector<LdapModification> modifications;
  bool addsSingleValue = false;
  if (const Code code = ModificationsOf(changes, &modifications, &addsSingleValue);
      code != kSuccess) {
    return code;
  }
  if (modifications.empty()) return kSuccess;
  return WriteOutsideUnit(*dn, modifications, addsSingleValue);
}

Code LdapBackend::WriteOutsideUnit(const std::string& dn,
                                   const std::vector<LdapModification>& modifications,
                                   bool addsSingleValue) {
  bool unknown = false;
  int rc = servers_.Write(dn, modifications, &unknown);
  if (unknown) rc = servers_.Write(dn, modifications, &unknown);
  // A second value for a single-valued attribute is a constraint violation
  // to the server and a duplicate value to the directory's callers.
  if (rc == LDAP_CONSTRAINT_VIOLATION && addsSingleValue) return kErrDuplicateValue;
  return FromLdap(rc);
}

Code LdapBackend::WriteStream(std::string_view object, std::string_view attribute,
                              std::span<const uint8_t> content) {
  if (SyntaxOf(attribute) != kSyntaxStream) return kErrIllegalAttribute;
  if (InUnit(object)) return unit_->WriteStream(attribute, content, servers_);
  EndTransaction();
  const std::optional<std::string> dn = NdsToDn(object);
  if (!dn) return kErrNoSuchEntry;
  const std::vector<LdapModification> replace = {
      {LdapModification::kReplace, LdapAttributeName(attribute),
       {std::string(content.begin(), content.end())}}};
  return WriteOutsideUnit(*dn, replace, false);
}

Code LdapBackend::BeginUnit(std::string_view object) {
  if (unit_) return kErrInvalidRequest;
  // A connection that ran out of time, or lost its server and found none
  // again within the limits, ends the run.
  if (const Code code = servers_.Ready(connection_); code != kSuccess) return code;
  std::string name(object);
  // Taken whether used or not: a rerun of the unit reads the object afresh.
  if (std::optional<PrefetchedObject> prefetched = search_.Prefetched().Take(name)) {
    unit_.emplace(std::move(name), std::move(prefetched->dn), std::move(prefetched->values));
  } else {
    unit_.emplace(std::move(name));
  }
  return kSuccess;
}

Code LdapBackend::UnitOutcome(const LdapUnit& unit, int rc) {
  if (rc == LDAP_SUCCESS) return kSuccess;
  // The server did not perform the modify: it is shutting down (slapd
  // answers so to the operations in hand when it is stopped) or lacks a part
  // it needs. The unit is run again from a fresh read once a server answers.
  if (rc == LDAP_UNAVAILABLE) return kErrConnectionLost;
  if (rc == LDAP_NO_SUCH_ATTRIBUTE || rc == LDAP_TYPE_OR_VALUE_EXISTS ||
      rc == LDAP_CONSTRAINT_VIOLATION || rc == LDAP_ASSERTION_FAILED) {
    if (unit.ChangedMeanwhile(servers_)) return kErrConcurrentChange;
  }
  return FromLdap(rc);
}

Code LdapBackend::EndUnit(std::string_view object) {
  if (!InUnit(object)) return kErrInvalidRequest;
  LdapUnit unit = std::move(*unit_);
  unit_.reset();
  if (const Code code = servers_.Ready(connection_); code != kSuccess) return code;

  const std::vector<LdapModification> modifications = unit.GuardedModify();
  if (modifications.empty()) return kSuccess;
  if (unitDepth_ == 0 || servers_.Writer().Handle() == nullptr) {
    bool unknown = false;
    const int rc = servers_.Write(*unit.Dn(), modifications, &unknown);
    return unknown ? kErrConnectionLost : UnitOutcome(unit, rc);
  }

  // In a transaction with the units before it: the outcome is known at the
  // commit, when the batch is due or an outcome is waited for. Only while
  // the server given takes the writes itself: a replica's referrals are
  // followed one modify at a time.
  if (sentUnits_.empty() && !servers_.HasWriter() && !referredFromTransaction_ &&
      batch_.Enabled()) {
    if (batch_.Add(unit, modifications)) {
      if (batch_.Due()) SettleBatch();
      return kUnitPending;
    }
    SettleBatch();
  }

  // In the background: the server works on this modify (and the ones before
  // it) while the caller goes on. Each modify stands alone, so a conflict is
  // still found by its own result, and the unit is kept until then for the
  // check and the rerun.
  while (sentUnits_.size() >= unitDepth_) TakeOldestResult(true);
  SentUnit sent{std::move(unit)};
  if (int rc = LDAP_SUCCESS; !Send(sent, modifications, &rc)) {
    // Lost while it was being sent: it may have gone out.
    if (sent.connection != nullptr && sent.connection->Lost()) return kErrConnectionLost;
    return UnitOutcome(sent.unit, rc);
  }
  sentUnits_.push_back(std::move(sent));
  return kUnitPending;
}

bool LdapBackend::Send(SentUnit& sent, const std::vector<LdapModification>& modifications,
                       int* rc) {
  LdapConnection& writer = servers_.Writer();
  if (const Code code = servers_.Ready(writer); code != kSuccess) {
    *rc = code == kErrTimeLimit ? LDAP_TIMEOUT : LDAP_SERVER_DOWN;
    return false;
  }
  *rc = writer.SendModify(*sent.unit.Dn(), modifications, &sent.messageId);
  sent.connection = &writer;
  sent.generation = writer.Generation();
  return *rc == LDAP_SUCCESS;
}

bool LdapBackend::TakeOldestResult(bool wait) {
  SentUnit& oldest = sentUnits_.front();
  LdapConnection& connection = *oldest.connection;
  // Sent on a connection that was lost since: nobody can tell whether the
  // server applied it.
  bool lost = connection.Generation() != oldest.generation || connection.Lost();
  std::vector<std::string> referrals;
  std::optional<int> rc;
  if (!lost) {
    rc = connection.ModifyResult(oldest.messageId, wait, &referrals);
    if (!rc) return false;
    lost = connection.Lost();
  }
  if (!lost && *rc == LDAP_REFERRAL && ++oldest.referrals <= kReferralHops) {
    // A replica: the modify goes where it refers writes, as it is.
    const Code followed = servers_.FollowReferral(referrals);
    int sent = followed == kErrNoAccess ? LDAP_INSUFFICIENT_ACCESS : LDAP_SERVER_DOWN;
    oldest.connection = nullptr;
    if (followed == kSuccess && Send(oldest, oldest.unit.GuardedModify(), &sent)) {
      return TakeOldestResult(wait);
    }
    lost = oldest.connection != nullptr && oldest.connection->Lost();
    rc = sent;
  }
  const LdapUnit unit = std::move(oldest.unit);
  sentUnits_.pop_front();
  outcomes_.emplace_back(unit.Object(), lost ? kErrConnectionLost : UnitOutcome(unit, *rc));
  return true;
}

void LdapBackend::SettleBatch() {
  std::vector<LdapTransactionBatch::Settled> settled;
  batch_.Settle(&settled);
  // A unit without its answer because the connection was lost (the commit's
  // answer included) may or may not have been applied.
  // A referral (a replica, which may take a transaction but not its writes)
  // is followed by the unit's rerun, which goes the way of single modifies
  // and, once the referral is followed, no longer in transactions.
  const bool lost = connection_.Lost();
  for (const auto& [unit, rc] : settled) {
    const bool unknown = (lost && rc != LDAP_SUCCESS && FromLdap(rc) == kErrTransportFailure) ||
                         rc == LDAP_REFERRAL;
    if (rc == LDAP_REFERRAL) referredFromTransaction_ = true;
    outcomes_.emplace_back(unit.Object(), unknown ? kErrConnectionLost : UnitOutcome(unit, rc));
  }
}

void LdapBackend::SettleSentUnits() {
  SettleBatch();
  while (!sentUnits_.empty()) TakeOldestResult(true);
}

bool LdapBackend::NextUnitOutcome(bool wait, std::string* object, Code* code) {
  if (outcomes_.empty() && !batch_.Empty() && (wait || batch_.Due())) SettleBatch();
  if (outcomes_.empty() && (sentUnits_.empty() || !TakeOldestResult(wait))) return false;
  *object = std::move(outcomes_.front().first);
  *code = outcomes_.front().second;
  outcomes_.pop_front();
  return true;
}

}  // namespace

Code OpenLdapBackend(const std::string& uris, std::unique_ptr<Backend>* backend,
                     std::function<void(std::string_view)> notice) {
  // A server that goes away while libldap writes to it must end in an error
  // code, not in SIGPIPE ending the process in the middle of the run.
  std::signal(SIGPIPE, SIG_IGN);
  auto ldap = std::make_unique<LdapBackend>(uris, std::move(notice));
  if (const Code code = ldap->Connect(); code != kSuccess) return code;
  *backend = std::move(ldap);
  return kSuccess;
}

}  // namespace quorbix::directory
