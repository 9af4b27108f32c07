// LDAP transactions (RFC 5805) for the LDAP backend's write-backs; internal to
// that backend: only ldap_backend.cc and the tests include this header.
//
// A server that lists the Start Transaction extended operation in its root
// DSE gets the units' guarded modifies in transactions of many objects: the
// modifies are sent one after the other (each with the control that names
// the transaction, each answered before the next is sent), and the server
// applies them together at the commit, paying its write to disk once for all
// of them. Each modify
// stays guarded (ldap_unit.h): a change made meanwhile by another client
// fails it, and with it the whole transaction, which then applies nothing.
// The units of a failed transaction are then sent again one by one, without
// a transaction, so that each gets its own outcome: a conflict fails its
// own unit only, the others land.
//
// A server that refuses a modify inside a transaction (one that spans two
// databases, for example) has the transaction aborted, its units sent one by
// one, and no transaction is started on that connection again.
//
// Transactions are used only when QUORBIX_LDAP_TRANSACTIONS is "use": slapd
// 2.5.13 (back_mdb) crashes in them now and then: when two clients'
// transactions on the same entries meet and one of them fails, and, on a
// busy machine, even for one client whose transactions all succeed (plain
// `ldapmodify -E txn=commit` as well; bench/slapd_txn_check.sh shows it), so
// they are for a server known to survive them.
#ifndef QUORBIX_DIRECTORY_LDAP_TRANSACTION_H_
#define QUORBIX_DIRECTORY_LDAP_TRANSACTION_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "directory/ldap_connection.h"
#include "directory/ldap_unit.h"

namespace quorbix::directory {

// Whether the root DSE of the server behind `connection` (read on its main
// handle) lists the Start Transaction extended operation. False when it does
// not, or cannot be read.
bool OffersTransactions(LdapConnection& connection);

// The setting that turns transactions on.
inline constexpr char kTransactionsVariable[] = "QUORBIX_LDAP_TRANSACTIONS";

// The units of the open transaction, and the transaction itself, on the main
// handle of one connection. At most one transaction is open at a time (a
// server keeps one per connection).
class LdapTransactionBatch {
 public:
  // A batch is committed once it holds this many units, or once it has been
  // open this long (whichever comes first), so that objects do not wait
  // long for their change and a conflict with another client stays rare.
  static constexpr size_t kUnits = 256;
  static constexpr std::chrono::milliseconds kAge{200};

  // A unit whose result is known: the modify's result code, as the unit
  // would have had it alone (LDAP_SUCCESS after a commit).
  using Settled = std::pair<LdapUnit, int>;

  explicit LdapTransactionBatch(LdapConnection& connection) : connection_(connection) {}
  ~LdapTransactionBatch() { Forget(); }
  LdapTransactionBatch(const LdapTransactionBatch&) = delete;
  LdapTransactionBatch& operator=(const LdapTransactionBatch&) = delete;

  // Whether units go in transactions: QUORBIX_LDAP_TRANSACTIONS is "use",
  // the server offers them (asked once, on first use) and none was refused.
  bool Enabled();

  // Sends the guarded modify of `unit` inside the open transaction,
  // starting one when none is open. True when it was sent, `unit` then
  // taken over; false when no transaction could be started or the modify
  // not sent (`unit` untouched): the caller settles the batch and sends the
  // unit without one.
  bool Add(LdapUnit& unit, const std::vector<LdapModification>& modifications);
  bool Empty() const { return units_.empty(); }
  // The batch holds kUnits units or has been open for kAge.
  bool Due() const;
  // Ends the open transaction and appends every unit of it, in the order
  // they were added, with its result to `settled`: all LDAP_SUCCESS after a
  // commit; otherwise each unit's modify sent again on its own and that
  // modify's result. Empty afterwards.
  void Settle(std::vector<Settled>* settled);
  // Drops the batch without a word to the server (its connection is being
  // closed, which ends the transaction with nothing applied).
  void Forget();

 private:
  struct SentUnit {
    LdapUnit unit;
    int messageId = 0;             // of the modify, while its answer is awaited
    int resultCode = LDAP_OTHER;   // the server's answer to the modify
  };
  // Waits for the answer of the last modify sent, when it is still awaited.
  void TakeLastAnswer();

  // Starts a transaction: LDAP_SUCCESS with txnId_ set, or the code.
  int Start();
  // Waits for the answers to the modifies sent inside the transaction:
  // true when the server took every one of them into the transaction.
  bool AllSpecified();
  // Ends the transaction (commit or abort): the server's result code.
  int End(bool commit);

  LdapConnection& connection_;
  std::optional<bool> offered_;   // asked once
  bool refused_ = false;          // a modify inside a transaction was refused
  std::optional<std::string> txnId_;
  std::chrono::steady_clock::time_point started_;
  std::vector<SentUnit> units_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDAP_TRANSACTION_H_
