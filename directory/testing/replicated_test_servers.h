// ReplicatedTestServers: a provider and a consumer slapd for tests, each on
// a loopback port and an ldapi:// socket of its own, in folders under one
// temporary folder.
//
// The provider holds o=NYC in back_mdb with the syncprov overlay; the
// consumer replicates it (syncrepl, refreshAndPersist, retried every
// second) and answers every write with a referral to the provider
// (updateref). Both run with dbnosync, for the tests' speed. Start() loads
//
//   dn: o=NYC                 (organization)
//   dn: cn=admin,o=NYC        (person, userPassword AdminPassword())
//
// and the fixture into the provider and waits until the consumer holds the
// same (their contextCSN agree). cn=admin,o=NYC is the rootdn of both and
// may log in on both with the same password; over ldapi:// the SASL
// EXTERNAL identity of the user running the tests is the admin.
//
// The provider can be stopped (SIGTERM or SIGKILL, by its process id) and
// started again on the same port, socket and database, as a server restart
// does. The destructor stops both (SIGTERM, SIGKILL when they linger) and
// removes the folder; both also die with the test process.
//
// Use from a test:
//   if (std::string why = ReplicatedTestServers::UnavailableReason(); !why.empty())
//     GTEST_SKIP() << why;
//   ReplicatedTestServers servers;
//   ASSERT_TRUE(servers.Start(fixture)) << servers.Error();
#ifndef QUORBIX_DIRECTORY_TESTING_REPLICATED_TEST_SERVERS_H_
#define QUORBIX_DIRECTORY_TESTING_REPLICATED_TEST_SERVERS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbix::directory {

class ReplicatedTestServers {
 public:
  enum Role { kProvider = 0, kConsumer = 1 };

  ReplicatedTestServers() = default;
  ~ReplicatedTestServers();
  ReplicatedTestServers(const ReplicatedTestServers&) = delete;
  ReplicatedTestServers& operator=(const ReplicatedTestServers&) = delete;

  // "" when slapd, its syncprov module and the LDAP tools are installed;
  // otherwise what is missing, for GTEST_SKIP().
  static std::string UnavailableReason();

  // Starts both servers, loads the base entries and `fixtureLdif` (LDIF,
  // parents first; records without "changetype" are adds) into the
  // provider and waits for the consumer to hold them. False with Error().
  bool Start(std::string_view fixtureLdif);
  // Stops both servers and removes the folder; safe to call more than once.
  void Stop();

  // Ends the provider with `signal` (SIGTERM or SIGKILL) and waits until
  // the process is gone. False when it was not running.
  bool StopProvider(int signal);
  // Starts the provider again on its port, socket and database and waits
  // until it answers. False with Error().
  bool StartProvider();
  bool ProviderRunning() const { return servers_[kProvider].pid > 0; }

  const std::string& Uri(Role role) const { return servers_[role].uri; }
  const std::string& LdapiUri(Role role) const { return servers_[role].ldapiUri; }
  static std::string AdminDn() { return "cn=admin,o=NYC"; }
  static std::string AdminPassword() { return "Quorbix-test-secret"; }
  const std::string& Error() const { return error_; }

  // ldapmodify -a on the provider as the admin over ldapi://.
  bool Apply(std::string_view ldif);
  // Waits until the consumer's contextCSN of o=NYC equals the provider's,
  // for at most `limit`. False with Error() when it did not.
  bool WaitForReplication(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The values of `attribute` of `dn` on `role`'s server (see
  // TestLdapServer::Values); nullopt when the entry is missing or the
  // search failed.
  std::optional<std::vector<std::string>> Values(Role role, std::string_view dn,
                                                 std::string_view attribute);
  // "dn: ...\nattribute: value" lines of every entry below `base` whose
  // attribute is present (ldapsearch -LLL, values base64 as the tool
  // writes them), for comparing both servers; nullopt on failure.
  std::optional<std::string> Dump(Role role, std::string_view base, std::string_view attribute);

 private:
  struct Server {
    std::string folder;
    std::string confPath;
    std::string socketPath;
    std::string uri;
    std::string ldapiUri;
    int port = 0;
    pid_t pid = -1;
  };

  bool WriteConfig(Role role);
  bool Launch(Role role);
  bool WaitUntilAnswering(Role role);
  void End(Role role, int signal);
  bool RunTool(const std::vector<std::string>& arguments, std::string_view input,
               std::string* output);
  std::optional<std::string> ContextCsn(Role role);

  std::string folder_;
  Server servers_[2];
  std::string error_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_TESTING_REPLICATED_TEST_SERVERS_H_
