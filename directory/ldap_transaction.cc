#include "directory/ldap_transaction.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quorbix::directory {
namespace {

struct BervalOwner {
  berval* value = nullptr;
  ~BervalOwner() {
    if (value != nullptr) ber_bvfree(value);
  }
};

// The result code of the operation `messageId` on `handle`, waiting for it
// (within the connection's time limit): the server's code, or libldap's when
// no answer came or it cannot be parsed.
int WaitedResultCode(LdapConnection& connection, LDAP* handle, int messageId,
                     MessageOwner* result) {
  int rc = LDAP_OTHER;
  if (connection.WaitResult(handle, messageId, LDAP_MSG_ALL, true, &result->message, &rc) <= 0) {
    return rc;
  }
  if (ldap_parse_result(handle, result->message, &rc, nullptr, nullptr, nullptr, nullptr, 0) !=
      LDAP_SUCCESS) {
    return LDAP_OTHER;
  }
  return rc;
}

}  // namespace

bool OffersTransactions(LdapConnection& connection) {
  LDAP* handle = connection.Handle();
  if (handle == nullptr || connection.Failed()) return false;
  char extensions[] = "supportedExtension";
  char* attributes[] = {extensions, nullptr};
  int messageId = 0;
  if (ldap_search_ext(handle, "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                      nullptr, nullptr, 0, &messageId) != LDAP_SUCCESS) {
    return false;
  }
  MessageOwner result;
  if (WaitedResultCode(connection, handle, messageId, &result) != LDAP_SUCCESS) return false;
  LDAPMessage* entry = ldap_first_entry(handle, result.message);
  if (entry == nullptr) return false;
  berval** values = ldap_get_values_len(handle, entry, extensions);
  if (values == nullptr) return false;
  bool offered = false;
  const size_t length = std::strlen(LDAP_EXOP_TXN_START);
  for (berval** value = values; *value != nullptr; ++value) {
    if ((*value)->bv_len == length &&
        std::memcmp((*value)->bv_val, LDAP_EXOP_TXN_START, length) == 0) {
      offered = true;
    }
  }
  ldap_value_free_len(values);
  return offered;
}

bool LdapTransactionBatch::Enabled() {
  if (refused_ || connection_.Handle() == nullptr) return false;
  if (!offered_) {
    const char* setting = std::getenv(kTransactionsVariable);
    offered_ = setting != nullptr && std::string_view(setting) == "use" &&
               OffersTransactions(connection_);
  }
  return *offered_;
}

bool LdapTransactionBatch::Due() const {
  return units_.size() >= kUnits ||
         (!units_.empty() && std::chrono::steady_clock::now() - started_ >= kAge);
}

int LdapTransactionBatch::Start() {
  LDAP* handle = connection_.Handle();
  if (handle == nullptr) return LDAP_SERVER_DOWN;
  int messageId = 0;
  int rc = ldap_txn_start(handle, nullptr, nullptr, &messageId);
  if (rc != LDAP_SUCCESS) return rc;
  MessageOwner result;
  rc = WaitedResultCode(connection_, handle, messageId, &result);
  if (rc != LDAP_SUCCESS) return rc;
  BervalOwner id;
  if (ldap_parse_extended_result(handle, result.message, nullptr, &id.value, 0) !=
          LDAP_SUCCESS ||
      id.value == nullptr) {
    return LDAP_OTHER;
  }
  txnId_.emplace(id.value->bv_val, id.value->bv_len);
  started_ = std::chrono::steady_clock::now();
  return LDAP_SUCCESS;
}

bool LdapTransactionBatch::Add(LdapUnit& unit,
                               const std::vector<LdapModification>& modifications) {
  if (!txnId_) {
    const int rc = Start();
    if (rc != LDAP_SUCCESS) {
      txnId_.reset();
      // A server that answered and would not start one gets none again; a
      // connection that failed fails the caller's own modify as well.
      if (!connection_.Failed()) refused_ = true;
      return false;
    }
  }
  LDAPControl inTransaction{};
  inTransaction.ldctl_oid = const_cast<char*>(LDAP_CONTROL_TXN_SPEC);
  inTransaction.ldctl_value = ViewAsBerval(*txnId_);
  inTransaction.ldctl_iscritical = 1;
  LDAPControl* controls[] = {&inTransaction, nullptr};
  // Each modify's answer is waited for before the next one is sent (the
  // server works on the one while the next object is handled here): slapd
  // 2.5.13 crashed within a few dozen transactions whose modifies came one
  // after the other without waiting, as it works on a connection's
  // operations in several threads at once.
  TakeLastAnswer();
  int messageId = 0;
  if (connection_.SendModify(*unit.Dn(), modifications, &messageId, controls) != LDAP_SUCCESS) {
    return false;
  }
  units_.push_back(SentUnit{std::move(unit), messageId});
  return true;
}

void LdapTransactionBatch::TakeLastAnswer() {
  if (units_.empty() || units_.back().messageId == 0) return;
  SentUnit& last = units_.back();
  MessageOwner result;
  last.resultCode = WaitedResultCode(connection_, connection_.Handle(), last.messageId, &result);
  last.messageId = 0;
}

bool LdapTransactionBatch::AllSpecified() {
  TakeLastAnswer();
  bool all = true;
  for (const SentUnit& sent : units_) {
    if (sent.resultCode != LDAP_SUCCESS && sent.resultCode != LDAP_TXN_SPECIFY_OKAY) all = false;
  }
  return all;
}

int LdapTransactionBatch::End(bool commit) {
  LDAP* handle = connection_.Handle();
  if (handle == nullptr) return LDAP_SERVER_DOWN;
  berval id = ViewAsBerval(*txnId_);
  int messageId = 0;
  const int rc = ldap_txn_end(handle, commit ? 1 : 0, &id, nullptr, nullptr, &messageId);
  if (rc != LDAP_SUCCESS) return rc;
  MessageOwner result;
  return WaitedResultCode(connection_, handle, messageId, &result);
}

void LdapTransactionBatch::Settle(std::vector<Settled>* settled) {
  if (units_.empty()) {
    txnId_.reset();
    return;
  }
  bool committed = false;
  if (txnId_ && connection_.Handle() != nullptr && !connection_.Failed()) {
    const bool specified = AllSpecified();
    if (!specified && !connection_.Failed()) refused_ = true;
    committed = End(specified) == LDAP_SUCCESS && specified;
  }
  txnId_.reset();
  std::vector<SentUnit> units = std::move(units_);
  units_.clear();
  for (SentUnit& sent : units) {
    // Nothing of a failed transaction was applied: each unit is sent again
    // alone, as it would have been without transactions.
    const int rc = committed ? LDAP_SUCCESS
                             : connection_.Modify(*sent.unit.Dn(), sent.unit.GuardedModify());
    settled->emplace_back(std::move(sent.unit), rc);
  }
}

void LdapTransactionBatch::Forget() {
  txnId_.reset();
  units_.clear();
}

}  // namespace quorbix::directory
