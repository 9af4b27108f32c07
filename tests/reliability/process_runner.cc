/*
 * Starts a program in a forked child whose standard input, output and error are files in a scratch
 * folder of its own, so Wait can read both output streams after the child ends. The constructor
 * writes the input file and forks; the child then applies the file size limit, the user switch,
 * the work folder and QUORBIX_DIRECTORY before it execs. Once the child is reaped, Kill sends
 * nothing and Wait no longer waits. The destructor kills and reaps a child still running, then
 * removes the scratch folder.
 */
#include "tests/reliability/process_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quorbix::reliability {

Process::Process(const Launch& launch) : scratch_(e2e::MakeTempDir()) {
  e2e::WriteFile(scratch_ + "/in", launch.input);
  pid_ = fork();
  if (pid_ != 0) return;

  // The child: everything here must end in exec or _exit.
  int in = open((scratch_ + "/in").c_str(), O_RDONLY);
  int out = open((scratch_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open((scratch_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Each failing step of the child exits with its own status (126, 125, 124, 123, then 127 after
  // execv), so the status tells which step failed.
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (launch.fileSizeLimit) {
    signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
    rlimit limit{static_cast<rlim_t>(*launch.fileSizeLimit),
                 static_cast<rlim_t>(*launch.fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
  }
  if (launch.unprivileged && geteuid() == 0) {
    // Supplementary groups are dropped and the group is set while the process is still root; after
    // setuid to nobody it could no longer change either.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(124);
  }
  if (chdir(launch.workDir.c_str()) != 0) _exit(123);
  setenv("QUORBIX_DIRECTORY", launch.setting.c_str(), 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(launch.program.c_str(), argv.data());
  _exit(127);
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    Wait();
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch_, ignored);
}

void Process::Kill() {
  if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
}

std::string Process::OutputSoFar() const { return e2e::ReadFile(scratch_ + "/out"); }

e2e::RunResult Process::Wait() {
  e2e::RunResult result;
  if (pid_ > 0 && !reaped_) {
    int wait = 0;
    if (waitpid(pid_, &wait, 0) == pid_) {
      // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137, the status
      // the crash tests accept.
      result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    }
    // Set even when waitpid fails, so a second Wait or the destructor does not wait on the same
    // pid again.
    reaped_ = true;
  }
  result.out = e2e::ReadFile(scratch_ + "/out");
  result.err = e2e::ReadFile(scratch_ + "/err");
  return result;
}

e2e::RunResult RunToEnd(const Launch& launch) {
  Process process(launch);
  return process.Wait();
}

std::string QuorbixPath() { return e2e::BinaryDir() + "/driver/quorbix"; }
std::string QuorbixTreePath() { return e2e::BinaryDir() + "/driver/quorbix-tree"; }

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace quorbix::reliability
