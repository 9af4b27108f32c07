/*
 * Runs a private slapd for tests. Start() checks that the tools exist, makes a temporary folder,
 * and tries up to three times to write slapd.conf and fork slapd (StartSlapd) and then poll until
 * both listeners answer (WaitUntilAnswering). It then loads the base entries and the fixture
 * through ldapmodify. pid_ is the shared state: it is above zero while a child runs and -1 once
 * that child is reaped, and Stop(), Pause(), Resume() and Ended() check it before sending any
 * signal. folder_ holds the config, databases, socket and log; RunTool refuses to run without it,
 * and Stop() removes it.
 */
#include "directory/testing/ldap_test_server.h"
#include "base/ascii.h"
#include "directory/testing/slapd_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace quorbix::directory {
namespace {

// Each attempt calls StartSlapd again, which asks FreePort for a new port, so a port taken before
// slapd binds it costs one attempt rather than the whole start.
constexpr int kStartAttempts = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr int kStartPolls = 600;   // 30 s for slapd to answer
constexpr int kStopPolls = 100;    // 5 s for slapd to end after SIGTERM

namespace fs = std::filesystem;
using slapd::SystemSchemaFolder;
using slapd::ModuleFolder;
using slapd::SourceFolder;
using slapd::Executable;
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

using base::EqualsIgnoringCase;

}  // namespace

TestLdapServer::~TestLdapServer() { Stop(); }

// The checks run in order, so the message names the first missing piece. Start() calls this too,
// so a test that skips the check gets the same message from Error().
std::string TestLdapServer::UnavailableReason() {
  if (!Executable(kSlapd)) {
    return std::string("LDAP tests skipped: no slapd at ") + kSlapd + " (install slapd)";
  }
  if (!Executable(kLdapModify) || !Executable(kLdapSearch)) {
    return "LDAP tests skipped: ldapmodify or ldapsearch missing (install ldap-utils)";
  }
  if (!SystemSchemaFolder()) return "LDAP tests skipped: OpenLDAP's core.schema not found";
  return "";
}

bool TestLdapServer::Start(std::string_view fixtureLdif,
                           const std::vector<std::string>& extraSuffixes) {
  error_.clear();
  // pid_ is above zero only while a started child has not been reaped.
  if (pid_ > 0) {
    error_ = "the test LDAP server is already running";
    return false;
  }
  if (std::string why = UnavailableReason(); !why.empty()) {
    error_ = why;
    return false;
  }
  // mkdtemp rewrites the X's in place, so the template must be a writable array rather than a
  // string literal.
  char folderTemplate[] = "/tmp/quorbix-slapd-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    error_ = std::string("cannot create a temporary folder: ") + std::strerror(errno);
    return false;
  }
  folder_ = folderTemplate;
  socketPath_ = folder_ + "/ldapi";
  ldapiUri_ = "ldapi://" + PercentEncodePath(socketPath_);

  bool started = false;
  for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
    started = StartSlapd(extraSuffixes) && WaitUntilAnswering();
  }
  // A failed attempt leaves no running child (WaitUntilAnswering kills and reaps it), so Stop()
  // here only removes the folder; the last attempt's message is carried across in why.
  if (!started) {
    const std::string why = error_;
    Stop();
    error_ = why;
    return false;
  }

  std::string ldif = "dn: o=NYC\nobjectClass: organization\no: NYC\n\n"
                     "dn: " + AdminDn() + "\nobjectClass: person\ncn: admin\nsn: admin\n"
                     "userPassword: " + AdminPassword() + "\n\n";
  ldif += fixtureLdif;
  if (!Apply(ldif)) {
    const std::string why = "loading the fixture failed: " + error_;
    Stop();
    error_ = why;
    return false;
  }
  return true;
}

// Success only means the fork worked; whether slapd came up is left to WaitUntilAnswering.
bool TestLdapServer::StartSlapd(const std::vector<std::string>& extraSuffixes) {
  port_ = FreePort();
  if (port_ == 0) {
    error_ = "no free TCP port";
    return false;
  }
  ldapUri_ = "ldap://127.0.0.1:" + std::to_string(port_);
  const std::string schemaFile = SourceFolder() + "/schema/quorbix.schema";
  if (!fs::exists(schemaFile)) {
    error_ = "schema not found: " + schemaFile + " (set QUORBIX_SOURCE_DIR)";
    return false;
  }

  std::string conf;
  // SystemSchemaFolder() is dereferenced unchecked; Start() has already made sure through
  // UnavailableReason() that it is set.
  conf += "include " + *SystemSchemaFolder() + "/core.schema\n";
  conf += "include " + *SystemSchemaFolder() + "/cosine.schema\n";
  conf += "include " + *SystemSchemaFolder() + "/inetorgperson.schema\n";
  conf += "include " + *SystemSchemaFolder() + "/nis.schema\n";
  conf += "include " + schemaFile + "\n";
  conf += "pidfile " + folder_ + "/slapd.pid\n";
  conf += "argsfile " + folder_ + "/slapd.args\n";
  // Without a module folder, the config relies on back_mdb being usable without moduleload.
  if (auto modules = ModuleFolder()) {
    conf += "modulepath " + *modules + "\nmoduleload back_mdb\n";
  }
  conf += "sizelimit unlimited\n";
  if (!tlsCertificate_.empty()) {
    conf += "TLSCertificateFile " + tlsCertificate_ + "\nTLSCertificateKeyFile " + tlsKey_ + "\n";
    // A simple bind needs a protected connection; ldapi:// with SASL
    // EXTERNAL (the tools' way in) is not a simple bind.
    if (tlsDemandedForBinds_) conf += "security simple_bind=64\n";
  }
  // The local user's SASL EXTERNAL identity over ldapi:// is the admin.
  conf += "authz-regexp \"gidNumber=" + std::to_string(getgid()) + "\\\\+uidNumber=" +
          std::to_string(getuid()) + ",cn=peercred,cn=external,cn=auth\" \"" + AdminDn() + "\"\n";
  // This rule sits before the catch-all so that it takes effect for that root DSE value.
  if (transactionsHidden_) {
    conf += "access to dn.base=\"\" attrs=supportedExtension "
            "val/objectIdentifierMatch=\"1.3.6.1.1.21.1\" by * none\n";
  }
  conf += "access to attrs=userPassword by self write by anonymous auth by * none\n";
  // Each further suffix's own admin entry, when the fixture adds one, may
  // write that tree, as a server's administrator would.
  for (const std::string& suffix : extraSuffixes) {
    // For example, the suffix "o=LA" yields: access to dn.subtree="o=LA" by
    // dn.exact="cn=admin,o=LA" write by * read.
    conf += "access to dn.subtree=\"" + suffix + "\" by dn.exact=\"cn=admin," + suffix +
            "\" write by * read\n";
  }
  // slapd applies the first access directive whose target matches, so this catch-all must stay
  // last; any rule added after it would never apply.
  conf += "access to * by * read\n";
  std::vector<std::string> suffixes = {"o=NYC"};
  suffixes.insert(suffixes.end(), extraSuffixes.begin(), extraSuffixes.end());
  // Databases are numbered db0, db1 and so on in folder_; db0 is always o=NYC.
  for (size_t i = 0; i < suffixes.size(); ++i) {
    const std::string database = folder_ + "/db" + std::to_string(i);
    std::error_code error;
    fs::create_directories(database, error);
    conf += "\ndatabase mdb\nsuffix \"" + suffixes[i] + "\"\nrootdn \"" + AdminDn() + "\"\n";
    // The rootpw and the limits go only into o=NYC's database, where LimitedDn() and CappedDn()
    // live. For example, limitedEntries_ = 5 gives size.soft=5 size.hard=5 size.prtotal=unlimited.
    if (i == 0) {
      conf += "rootpw " + AdminPassword() + "\n";
      // A user whose plain searches are cut after a few entries while paged
      // ones may go on, as some servers limit their clients.
      const std::string limit = std::to_string(limitedEntries_);
      conf += "limits dn.exact=\"" + LimitedDn() + "\" size.soft=" + limit +
              " size.hard=" + limit + " size.prtotal=unlimited\n";
      conf += "limits dn.exact=\"" + CappedDn() + "\" size.soft=5 size.hard=5 size.prtotal=8\n";
    }
    conf += "directory " + database + "\nmaxsize 104857600\n";    if (skipSyncing_) conf += "dbnosync\n";

  }
  const std::string confPath = folder_ + "/slapd.conf";
  if (!WriteFile(confPath, conf)) {
    error_ = "cannot write " + confPath;
    return false;
  }
  // The file holds the rootpw in clear, so only the owner may read it.
  fs::permissions(confPath, fs::perms::owner_read | fs::perms::owner_write);

  // slapd's -h takes a space-separated list, so one slapd listens on both the TCP port and the
  // socket.
  const std::string listen = ldapUri_ + "/ " + ldapiUri_;
  const std::string logPath = folder_ + "/slapd.log";
  // "-d 0" keeps slapd in the foreground, so the forked child stays slapd itself and pid_ is its
  // pid.
  std::vector<std::string> arguments = {kSlapd, "-f", confPath, "-h", listen, "-d", "0"};
  std::vector<char*> argv;
  // argv points into the strings of arguments, so both must stay unchanged until execv; both live
  // in this frame.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The parent pid is taken before the fork so that the child can tell whether it has already been
  // reparented.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    // slapd dies with the test process, even when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // leaves instead of starting an orphan slapd.
    if (getppid() != parent) _exit(127);
    // The log is opened in the child, so the parent's descriptors stay untouched; slapd's output
    // lands in slapd.log for SlapdLog().
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int nothing = open("/dev/null", O_RDONLY);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    if (nothing >= 0) dup2(nothing, STDIN_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the copied parent's atexit handlers and stdio
    // buffers.
    _exit(127);
  }
  pid_ = child;
  return true;
}

bool TestLdapServer::WaitUntilAnswering() {
  for (int poll = 0; poll < kStartPolls; ++poll) {
    int status = 0;
    // waitpid returning pid_ means slapd has exited and was reaped here, so pid_ is cleared and
    // the log tells why.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "slapd ended at start-up: " + SlapdLog();
      return false;
    }
    // Both listeners are required: the tool methods use the socket, and clients use LdapUri().
    if (TcpAnswers(port_) && SocketAnswers(socketPath_)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  error_ = "slapd did not answer: " + SlapdLog();
  // On timeout the child is killed and reaped, so no zombie remains and the next attempt starts
  // clean.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

void TestLdapServer::Pause() {
  // When kill fails, there is no wait, because waiting for a stop that never comes would block.
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return;
  // kill() only sends the signal: wait until slapd has really stopped, so
  // that no request sent after Pause() is still answered.
  int status = 0;
  waitpid(pid_, &status, WUNTRACED);
}

void TestLdapServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void TestLdapServer::Stop() {
  if (pid_ > 0) {
    // A process stopped by Pause() does not act on SIGTERM until it continues; without SIGCONT the
    // 5 s wait would always end in SIGKILL.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    bool ended = false;
    for (int poll = 0; poll < kStopPolls && !ended; ++poll) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(kPollInterval);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // Folder removal does not depend on pid_, so it also happens after Ended() or a failed start.
  // The error_code overload keeps remove_all from throwing inside the destructor.
  if (!folder_.empty()) {
    std::error_code error;
    fs::remove_all(folder_, error);
    folder_.clear();
  }
  ldapUri_.clear();
  ldapiUri_.clear();
}

// Reaping here sets pid_ to -1, so a later Stop() never signals a process id that may have been
// reused.
bool TestLdapServer::Ended() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

std::string TestLdapServer::SlapdLog() const { return ReadFile(folder_ + "/slapd.log"); }

bool TestLdapServer::RunTool(const std::vector<std::string>& arguments, std::string_view input,
                             std::string* output) {
  // folder_ is set from Start() until Stop(), so an empty value means no server.
  if (folder_.empty()) {
    error_ = "the test LDAP server is not running";
    return false;
  }
  return RunLdapTool(folder_, arguments, input, output, &error_);
}

bool TestLdapServer::Apply(std::string_view ldif) {
  std::string output;
  // "-a" makes records without changetype adds. SASL EXTERNAL over the socket is mapped to
  // AdminDn() by the authz-regexp line, so no password is sent.
  return RunTool({kLdapModify, "-a", "-H", ldapiUri_, "-Y", "EXTERNAL", "-Q"}, ldif, &output);
}

std::optional<std::string> TestLdapServer::Entries(std::string_view base) {
  std::string output;
  // "-LLL" leaves out comments and the version line; ldif-wrap=no keeps each value on one line.
  if (!RunTool({kLdapSearch, "-LLL", "-o", "ldif-wrap=no", "-H", ldapiUri_, "-Y", "EXTERNAL", "-Q",
                "-b", std::string(base), "(objectClass=*)"},
               "", &output)) {
    return std::nullopt;
  }
  return output;
}

std::optional<std::vector<std::string>> TestLdapServer::Values(std::string_view dn,
                                                                std::string_view attribute) {
  std::string output;
  // With base scope, a missing entry makes ldapsearch fail, which yields nullopt; only the named
  // attribute is asked for.
  if (!RunTool({kLdapSearch, "-LLL", "-o", "ldif-wrap=no", "-H", ldapiUri_, "-Y", "EXTERNAL", "-Q",
                "-s", "base", "-b", std::string(dn), "(objectClass=*)", std::string(attribute)},
               "", &output)) {
    return std::nullopt;
  }
  std::vector<std::string> values;
  std::istringstream lines(output);
  std::string line;
  // For example, "cn: admin" has its colon at 2; the rest " admin" is not encoded, and dropping
  // the space gives "admin".
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    // The dn line and other attributes are skipped; names are compared ignoring case, since the
    // server may write the attribute in its own spelling.
    if (colon == std::string::npos || !EqualsIgnoringCase(line.substr(0, colon), attribute)) continue;
    std::string_view rest = std::string_view(line).substr(colon + 1);
    // In LDIF a second colon ("attr:: ...") marks a base64 value.
    const bool encoded = !rest.empty() && rest.front() == ':';
    if (encoded) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (encoded) {
      std::optional<std::string> decoded = DecodeBase64(rest);
      if (!decoded) {
        error_ = "bad base64 from ldapsearch: " + line;
        return std::nullopt;
      }
      values.push_back(std::move(*decoded));
    } else {
      values.emplace_back(rest);
    }
  }
  return values;
}

}  // namespace quorbix::directory
