// TestLdapServer: a private slapd for tests, in a temporary folder of its own.
//
// Start() writes a slapd.conf (core, cosine, inetorgperson and nis schema,
// schema/quorbix.schema of the source tree, one back_mdb database per
// suffix), starts
// /usr/sbin/slapd listening on ldap://127.0.0.1:<free port> and on an
// ldapi:// socket in the folder, waits until both answer, and loads
//
//   dn: o=NYC                 (organization)
//   dn: cn=admin,o=NYC        (person, userPassword AdminPassword())
//
// followed by the fixture LDIF. cn=admin,o=NYC is also the rootdn (it may
// write everything); the entry "cn=admin,SUFFIX" of a further suffix, when
// the fixture adds one with a userPassword, may write that suffix's tree;
// any other bound user may only read. LimitedDn(), when
// the fixture adds it, gets at most 5 entries (or LimitPlainSearches) from a
// plain search (the server ends it with sizeLimitExceeded) but any number
// through paging. Over ldapi:// the
// SASL EXTERNAL identity of the user running the tests maps to the admin, so
// a client there needs no login.
//
// The source tree is found through QUORBIX_SOURCE_DIR (set by ctest), else
// through the path compiled in. The destructor calls Stop(): slapd gets
// SIGTERM (SIGKILL when it lingers) by its process id, and the folder is
// removed; a test that fails or crashes does not leave slapd behind (it also
// dies with the test process).
//
// Use from a test:
//   if (std::string why = TestLdapServer::UnavailableReason(); !why.empty())
//     GTEST_SKIP() << why;
//   TestLdapServer server;
//   ASSERT_TRUE(server.Start(fixture)) << server.Error();
#ifndef QUORBIX_DIRECTORY_TESTING_LDAP_TEST_SERVER_H_
#define QUORBIX_DIRECTORY_TESTING_LDAP_TEST_SERVER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbix::directory {

class TestLdapServer {
 public:
  TestLdapServer() = default;
  ~TestLdapServer();
  TestLdapServer(const TestLdapServer&) = delete;
  TestLdapServer& operator=(const TestLdapServer&) = delete;

  // "" when slapd and the LDAP tools are installed; otherwise a message
  // saying what is missing, for GTEST_SKIP().
  static std::string UnavailableReason();

  // TLS for StartTLS on the ldap:// port, set before Start(): the server's
  // certificate and key (PEM files). With `demandForBinds`, a simple bind in
  // clear is refused (confidentialityRequired), as servers that protect
  // passwords do.
  void UseTls(std::string certificateFile, std::string keyFile, bool demandForBinds) {
    tlsCertificate_ = std::move(certificateFile);
    tlsKey_ = std::move(keyFile);
    tlsDemandedForBinds_ = demandForBinds;
  }

  // Set before Start(): the number of entries LimitedDn() gets from a plain
  // search (5 unless set), and whether the databases skip syncing each write
  // to disk (dbnosync), for fixtures of tens of thousands of entries.
  void LimitPlainSearches(int entries) { limitedEntries_ = entries; }
  void SkipSyncing() { skipSyncing_ = true; }
  // Set before Start(): the root DSE does not list the Start Transaction
  // extended operation (an access rule hides it), so that clients take the
  // server for one without transactions.
  void HideTransactions() { transactionsHidden_ = true; }

  // Starts the server and loads the base entries and `fixtureLdif` (LDIF,
  // parents before children; records without "changetype" are adds).
  // `extraSuffixes` ("o=LA", ...) get databases of their own; their top
  // entries belong into the fixture. False with Error() set on failure.
  bool Start(std::string_view fixtureLdif, const std::vector<std::string>& extraSuffixes = {});
  // Stops slapd and removes the folder; safe to call more than once.
  void Stop();
  // Freezes slapd (SIGSTOP) so that it keeps its connections open and
  // answers nothing, as a hung server does; Resume() (SIGCONT) thaws it.
  // Stop() thaws it first.
  void Pause();
  void Resume();
  // True once slapd has ended on its own (a crash); Stop() then only
  // removes the folder.
  bool Ended();

  const std::string& LdapUri() const { return ldapUri_; }
  const std::string& LdapiUri() const { return ldapiUri_; }
  static std::string AdminDn() { return "cn=admin,o=NYC"; }
  static std::string AdminPassword() { return "Quorbix-test-secret"; }
  static std::string LimitedDn() { return "cn=limited,o=NYC"; }
  // When the fixture adds it: at most 5 entries from a plain search and 8 in
  // all through paging.
  static std::string CappedDn() { return "cn=capped,o=NYC"; }
  // Why the last Start(), Apply() or Values() failed, with the tool's output.
  const std::string& Error() const { return error_; }

  // Changes entries as another client would: ldapmodify -a as the admin
  // over ldapi://. True when every record was applied.
  bool Apply(std::string_view ldif);
  // The values of `attribute` of the entry `dn` (operational attributes
  // such as entryCSN and modifyTimestamp included), read with ldapsearch as
  // the admin; empty when the entry lacks the attribute; nullopt when the
  // entry does not exist or the search failed.
  std::optional<std::vector<std::string>> Values(std::string_view dn, std::string_view attribute);
  // The entries at and below `base` with their user attributes, as
  // "ldapsearch -LLL" writes them (lines not folded), read as the admin;
  // nullopt when the search failed.
  std::optional<std::string> Entries(std::string_view base);

 private:
  bool StartSlapd(const std::vector<std::string>& extraSuffixes);
  bool WaitUntilAnswering();
  // Runs an LDAP tool with stdin from `input`; true when it exits with 0.
  bool RunTool(const std::vector<std::string>& arguments, std::string_view input,
               std::string* output);
  std::string SlapdLog() const;

  std::string folder_;
  std::string socketPath_;
  std::string ldapUri_;
  std::string ldapiUri_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
  std::string tlsCertificate_;
  std::string tlsKey_;
  bool tlsDemandedForBinds_ = false;
  int limitedEntries_ = 5;
  bool skipSyncing_ = false;
  bool transactionsHidden_ = false;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_TESTING_LDAP_TEST_SERVER_H_
