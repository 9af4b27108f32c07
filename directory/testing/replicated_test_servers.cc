/*
 * Runs two slapd processes, a provider and a consumer, for tests, each in its own folder under one
 * temporary folder. Start builds the folders, picks ports, writes both configurations, then
 * launches and polls each server in turn, retrying the whole sequence up to three times. It then
 * loads the base entries and the fixture into the provider and waits until the contextCSN values
 * agree. End signals a server and reaps it, escalating to SIGKILL. Queries run ldapsearch or
 * ldapmodify through RunTool, which needs a started set, and every failing step leaves its reason
 * in error_.
 */
#include "directory/testing/replicated_test_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/ascii.h"
#include "directory/testing/ldap_test_server.h"
#include "directory/testing/slapd_support.h"

namespace quorbix::directory {
namespace {

namespace fs = std::filesystem;
using slapd::SystemSchemaFolder;
using slapd::ModuleFolder;
using slapd::SourceFolder;
using slapd::ReadFile;
using slapd::RunLdapTool;
using slapd::WriteFile;
using slapd::PercentEncodePath;
using slapd::FreePort;
using slapd::TcpAnswers;
using slapd::SocketAnswers;
using slapd::DecodeBase64;
using slapd::kSlapd;
using slapd::kLdapModify;
using slapd::kLdapSearch;

// WaitUntilAnswering and End poll at this interval; WaitForReplication sleeps 50 ms instead.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(10);

// Indexed by Role, so the order must stay provider (0), then consumer (1).
const char* const kRoleNames[] = {"provider", "consumer"};

}  // namespace

// Safe on a set that never started: End returns at once for a pid of -1, and an empty folder_ is
// not removed.
ReplicatedTestServers::~ReplicatedTestServers() { Stop(); }

std::string ReplicatedTestServers::UnavailableReason() {
  if (std::string why = TestLdapServer::UnavailableReason(); !why.empty()) return why;
  // When no module folder is known, this check is skipped; only a known folder without syncprov.so
  // makes the tests skip.
  if (auto modules = ModuleFolder(); modules && !fs::exists(*modules + "/syncprov.so")) {
    return "replication tests skipped: slapd's syncprov module is missing";
  }
  return "";
}

bool ReplicatedTestServers::Start(std::string_view fixtureLdif) {
  error_.clear();
  // A non-empty folder_ marks a running set; only Stop clears it.
  if (!folder_.empty()) {
    error_ = "the servers are already running";
    return false;
  }
  if (std::string why = UnavailableReason(); !why.empty()) {
    error_ = why;
    return false;
  }
  // mkdtemp replaces the XXXXXX in place, so after success the array holds the created path.
  char folderTemplate[] = "/tmp/quorbix-repl-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    error_ = std::string("cannot create a temporary folder: ") + std::strerror(errno);
    return false;
  }
  folder_ = folderTemplate;
  for (const Role role : {kProvider, kConsumer}) {
    Server& server = servers_[role];
    server.folder = folder_ + "/" + kRoleNames[role];
    // Errors here are ignored; a missing folder shows up later, when WriteConfig cannot write
    // slapd.conf into it.
    std::error_code error;
    fs::create_directories(server.folder + "/db", error);
    server.socketPath = server.folder + "/ldapi";
    server.ldapiUri = "ldapi://" + PercentEncodePath(server.socketPath);
    server.confPath = server.folder + "/slapd.conf";
  }
  // The provider's port must be known before the consumer's configuration.
  bool started = false;
  // Each attempt picks fresh ports for both servers and rewrites both configurations, because the
  // consumer's syncrepl line names the provider's uri. A failed attempt kills both servers before
  // the next one.
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    for (const Role role : {kProvider, kConsumer}) {
      servers_[role].port = FreePort();
      servers_[role].uri = "ldap://127.0.0.1:" + std::to_string(servers_[role].port);
    }
    // The && chain stops at the first failing step, so error_ holds that step's message. After
    // three failures, error_ holds the last attempt's message.
    started = WriteConfig(kProvider) && WriteConfig(kConsumer) && Launch(kProvider) &&
              WaitUntilAnswering(kProvider) && Launch(kConsumer) && WaitUntilAnswering(kConsumer);
    if (!started) {
      End(kConsumer, SIGKILL);
      End(kProvider, SIGKILL);
    }
  }
  // Blank lines separate the LDIF records. The admin gets a userPassword so it can also bind as an
  // entry, and the fixture comes last so its entries can sit below o=NYC.
  std::string ldif = "dn: o=NYC\nobjectClass: organization\no: NYC\n\n"
                     "dn: " + AdminDn() + "\nobjectClass: person\ncn: admin\nsn: admin\n"
                     "userPassword: " + AdminPassword() + "\n\n";
  ldif += fixtureLdif;
  // Apply and WaitForReplication run only once both servers answer; any failure tears everything
  // down but keeps the message.
  if (!started || !Apply(ldif) || !WaitForReplication()) {
    const std::string why = error_;
    Stop();
    error_ = why;
    return false;
  }
  return true;
}

bool ReplicatedTestServers::WriteConfig(Role role) {
  const Server& server = servers_[role];
  const std::string schemaFile = SourceFolder() + "/schema/quorbix.schema";
  if (!fs::exists(schemaFile)) {
    error_ = "schema not found: " + schemaFile + " (set QUORBIX_SOURCE_DIR)";
    return false;
  }
  const std::string schemas = *SystemSchemaFolder();
  std::string conf;
  for (const char* name : {"core", "cosine", "inetorgperson", "nis"}) {
    conf += "include " + schemas + "/" + name + ".schema\n";
  }
  conf += "include " + schemaFile + "\n";
  conf += "pidfile " + server.folder + "/slapd.pid\n";
  conf += "argsfile " + server.folder + "/slapd.args\n";
  if (auto modules = ModuleFolder()) {
    conf += "modulepath " + *modules + "\nmoduleload back_mdb\n";
    if (role == kProvider) conf += "moduleload syncprov\n";
  }
  conf += "sizelimit unlimited\n";
  conf += "authz-regexp \"gidNumber=" + std::to_string(getgid()) + "\\\\+uidNumber=" +
          std::to_string(getuid()) + ",cn=peercred,cn=external,cn=auth\" \"" + AdminDn() + "\"\n";
  // Lets anyone bind with userPassword and read it, but only the entry itself may change it.
  conf += "access to attrs=userPassword by self write by anonymous auth by * read\n";
  conf += "access to * by * read\n";
  conf += "\ndatabase mdb\nsuffix \"o=NYC\"\nrootdn \"" + AdminDn() + "\"\nrootpw " +
          AdminPassword() + "\n";
  conf += "directory " + server.folder + "/db\nmaxsize 1073741824\ndbnosync\n";
  conf += "index objectClass eq\nindex entryCSN,entryUUID eq\n";
  if (role == kProvider) {
    // syncprov-checkpoint writes contextCSN to the database after 100 operations or 1 minute.
    conf += "overlay syncprov\nsyncprov-checkpoint 100 1\n";
  } else {
    const Server& provider = servers_[kProvider];
    // retry "1 +" retries every second without end, so the consumer reconnects after StopProvider
    // and StartProvider.
    conf += "syncrepl rid=001 provider=" + provider.uri +
            " type=refreshAndPersist retry=\"1 +\" searchbase=\"o=NYC\" bindmethod=simple "
            "binddn=\"" + AdminDn() + "\" credentials=" + AdminPassword() +
            " timeout=5 network-timeout=2\n";
    conf += "updateref " + provider.uri + "\n";
  }
  if (!WriteFile(server.confPath, conf)) {
    error_ = "cannot write " + server.confPath;
    return false;
  }
  // Owner-only, because the file holds rootpw and the syncrepl credentials in clear.
  fs::permissions(server.confPath, fs::perms::owner_read | fs::perms::owner_write);
  return true;
}

bool ReplicatedTestServers::Launch(Role role) {
  Server& server = servers_[role];
  std::error_code ignored;
  // The socket a killed slapd leaves behind would stop the new slapd from listening on it.
  fs::remove(server.socketPath, ignored);   // left behind by a killed slapd
  const std::string listen = server.uri + "/ " + server.ldapiUri;
  const std::string logPath = server.folder + "/slapd.log";
  // "-d 0" keeps slapd in the foreground, so the forked pid is slapd itself and waitpid and kill
  // reach it.
  std::vector<std::string> arguments = {kSlapd, "-f", server.confPath, "-h", listen, "-d", "0"};
  std::vector<char*> argv;
  // The argv pointers point into `arguments`, which stays alive in the child until execv.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Taken before fork so the child can tell whether the parent died before prctl took effect.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that ended between fork and prctl, when no death signal would come.
    if (getppid() != parent) _exit(127);
    // The log is opened in append mode, so a restarted provider adds to the same log that error
    // messages quote.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int nothing = open("/dev/null", O_RDONLY);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    if (nothing >= 0) dup2(nothing, STDIN_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the parent's atexit handlers and stream flushes
    // in the child.
    _exit(127);
  }
  server.pid = child;
  return true;
}

bool ReplicatedTestServers::WaitUntilAnswering(Role role) {
  Server& server = servers_[role];
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reaps a slapd that exited during start-up; the pid is cleared so End never signals a reused
    // pid.
    if (waitpid(server.pid, nullptr, WNOHANG) == server.pid) {
      server.pid = -1;
      error_ = std::string("the ") + kRoleNames[role] +
               " slapd ended at start-up: " + ReadFile(server.folder + "/slapd.log");
      return false;
    }
    if (TcpAnswers(server.port) && SocketAnswers(server.socketPath)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  error_ = std::string("the ") + kRoleNames[role] +
           " slapd did not answer: " + ReadFile(server.folder + "/slapd.log");
  End(role, SIGKILL);
  return false;
}

void ReplicatedTestServers::End(Role role, int signal) {
  Server& server = servers_[role];
  if (server.pid <= 0) return;
  // SIGCONT first, so that a stopped process can act on the signal.
  kill(server.pid, SIGCONT);
  kill(server.pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = waitpid(server.pid, nullptr, WNOHANG) == server.pid;
    if (!ended) std::this_thread::sleep_for(kPollInterval);
  }
  // After kStopLimit the process is killed and reaped with a blocking waitpid.
  if (!ended) {
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
  }
  server.pid = -1;
}

bool ReplicatedTestServers::StopProvider(int signal) {
  if (servers_[kProvider].pid <= 0) return false;
  End(kProvider, signal);
  return true;
}

bool ReplicatedTestServers::StartProvider() {
  error_.clear();
  // A provider that is already running counts as success.
  if (servers_[kProvider].pid > 0) return true;
  return Launch(kProvider) && WaitUntilAnswering(kProvider);
}

void ReplicatedTestServers::Stop() {
  End(kConsumer, SIGTERM);
  End(kProvider, SIGTERM);
  if (!folder_.empty()) {
    std::error_code error;
    fs::remove_all(folder_, error);
    folder_.clear();
  }
  // Resets ports, paths and pids, so ProviderRunning is false and a new Start begins clean.
  for (Server& server : servers_) server = Server{};
}

bool ReplicatedTestServers::RunTool(const std::vector<std::string>& arguments,
                                    std::string_view input, std::string* output) {
  if (folder_.empty()) {
    error_ = "the servers are not running";
    return false;
  }
  return RunLdapTool(folder_, arguments, input, output, &error_);
}

bool ReplicatedTestServers::Apply(std::string_view ldif) {
  std::string output;
  // Works as the admin through the authz-regexp mapping; -a makes records without changetype into
  // adds.
  return RunTool({kLdapModify, "-a", "-H", servers_[kProvider].ldapiUri, "-Y", "EXTERNAL", "-Q"},
                 ldif, &output);
}

std::optional<std::string> ReplicatedTestServers::ContextCsn(Role role) {
  std::string output;
  if (!RunTool({kLdapSearch, "-LLL", "-o", "ldif-wrap=no", "-H", servers_[role].ldapiUri, "-Y",
                "EXTERNAL", "-Q", "-s", "base", "-b", "o=NYC", "(objectClass=*)", "contextCSN"},
               "", &output)) {
    return std::nullopt;
  }
  std::string csns;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Keeps every contextCSN line, since a server may hold several, and compares them as one
    // block; no lines gives "".
    if (base::StartsWithIgnoringCase(line, "contextCSN:")) csns += line + "\n";
  }
  return csns;
}

bool ReplicatedTestServers::WaitForReplication(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> provider;
  std::optional<std::string> consumer;
  while (true) {
    provider = ContextCsn(kProvider);
    consumer = ContextCsn(kConsumer);
    // A non-empty provider value is required, so two empty answers do not count as caught up.
    if (provider && consumer && !provider->empty() && *provider == *consumer) return true;
    // The check runs at least once, even with a zero limit.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // "?" stands for a search that failed.
  error_ = "the consumer did not catch up: provider " + provider.value_or("?") + ", consumer " +
           consumer.value_or("?") + "; " + ReadFile(servers_[kConsumer].folder + "/slapd.log");
  return false;
}

std::optional<std::vector<std::string>> ReplicatedTestServers::Values(Role role,
                                                                       std::string_view dn,
                                                                       std::string_view attribute) {
  std::string output;
  if (!RunTool({kLdapSearch, "-LLL", "-o", "ldif-wrap=no", "-H", servers_[role].ldapiUri, "-Y",
                "EXTERNAL", "-Q", "-s", "base", "-b", std::string(dn), "(objectClass=*)",
                std::string(attribute)},
               "", &output)) {
    return std::nullopt;
  }
  std::vector<std::string> values;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines whose name matches `attribute`, ignoring case, are kept; "dn:" and other lines
    // are skipped.
    const size_t colon = line.find(':');
    if (colon == std::string::npos ||
        !base::EqualsIgnoringCase(line.substr(0, colon), attribute)) {
      continue;
    }
    std::string_view rest = std::string_view(line).substr(colon + 1);
    // "cn:: <base64>" marks an encoded value and "cn: App1" a plain one, which gives "App1".
    const bool encoded = !rest.empty() && rest.front() == ':';
    if (encoded) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (encoded) {
      std::optional<std::string> decoded = DecodeBase64(rest);
      // A value that cannot be decoded makes the whole result nullopt.
      if (!decoded) return std::nullopt;
      values.push_back(std::move(*decoded));
    } else {
      values.emplace_back(rest);
    }
  }
  return values;
}

std::optional<std::string> ReplicatedTestServers::Dump(Role role, std::string_view base,
                                                       std::string_view attribute) {
  std::string output;
  // Without -s, the search covers the whole subtree below `base`, and the filter keeps only
  // entries where the attribute is present.
  if (!RunTool({kLdapSearch, "-LLL", "-o", "ldif-wrap=no", "-H", servers_[role].ldapiUri, "-Y",
                "EXTERNAL", "-Q", "-b", std::string(base),
                "(" + std::string(attribute) + "=*)", std::string(attribute)},
               "", &output)) {
    return std::nullopt;
  }
  return output;
}

}  // namespace quorbix::directory
