/*
 * Drives one run: the arguments are put in position order, the options are read into RunSettings,
 * and the log switch, verbosity and tree are handed to DS. RunCommand then checks the command
 * word, builds and checks the whole request before touching any file, and opens the report for
 * RPT. It then makes a single SubTree search, routing each found object through the request's
 * handler while RunWatch counts outcomes. Report, watch, undo file, log and DS counters each can
 * turn the status into a run failure. QuorbixMain creates DS first and turns any ExitRequest into
 * the exit status.
 */
#include "driver/run_flow.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/exit_status.h"
#include "driver/options.h"
#include "driver/report_file.h"
#include "driver/run_watch.h"
#include "driver/undo_file.h"
#include "editing/category_table.h"
#include "editing/dispatch.h"
#include "editing/edit_context.h"
#include "editing/report_writer.h"

namespace quorbix::driver {
namespace {

using editing::Command;

// Routes the units of the run through `watch` and tells it their outcomes,
// for as long as the scope lasts.
class WatchScope {
 public:
  // Installs both hooks on construction and removes them on destruction, so DS never keeps a
  // pointer to a watch that is gone. The callback captures watch by reference, so watch must
  // outlive this scope.
  WatchScope(directory::DS& ds, RunWatch& watch, bool preview) : ds_(ds) {
    ds_.WatchUnits(&watch, preview ? directory::WatchMode::kPreview : directory::WatchMode::kWrite);
    ds_.SetUnitSettled(
        [&watch](const std::string& name, bool saved) { watch.Settled(name, saved); });
  }
  ~WatchScope() {
    ds_.SetUnitSettled({});
    ds_.WatchUnits(nullptr, directory::WatchMode::kWrite);
  }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  directory::DS& ds_;
};

struct CommandWord {
  const char* word;
  Command command;
};

// CommandOfWord searches these in order, ignoring ASCII case.
constexpr CommandWord kCommandWords[] = {
    {"SET", editing::kCommandSet}, {"DEL", editing::kCommandDel},
    {"RPT", editing::kCommandRpt}, {"CHG", editing::kCommandChg},
    {"DUMP", editing::kCommandDump},
};

int RunCommand(int argc, const char* const* argv, const RunSettings& settings,
               directory::DS& ds, base::Console& console, base::DebugLog& log) {
  // argv is the reordered list, so argv[3] is the third positional argument; RunFlow has already
  // made sure it exists.
  std::optional<Command> command = CommandOfWord(argv[3]);
  if (!command) {
    PrintUsage(console);
    return base::kExitUsage;
  }
  if (*command != editing::kCommandDump && argc < 5) {
    // DUMP needs no category, but every other command needs argv[4]. For example, "O=NYC App1 Set"
    // has a count of 4 and gets this message.
    console.Printf(
        "\n%s Needs more arguments. Allowed OS,MEM,DISK,TS,MACRO,REGKEY,REGVAL,REGKEYREQ;ENVVARREQ",
        argv[3]);
    return base::kExitUsage;
  }
  // Every parameter is checked before anything is opened or searched.
  std::optional<editing::Request> request = MakeRequest(*command, argc, argv, settings, console);
  if (!request) return base::kExitUsage;
  // Declared before the writer, so the FILE* the sink captures stays open for as long as the
  // writer lives; destruction runs in reverse order.
  ReportFile report;
  // A preview replaces no report file.
  if (*command == editing::kCommandRpt && !settings.preview &&
      !report.Open(kReportFileName, console)) {
    console.Write("\nFailed to open report file!");
    return base::kExitRunFailure;
  }

  std::optional<editing::ReportWriter> writer;
  if (report.IsOpen()) writer.emplace(report.Sink());
  editing::EditContext context{*request, ds, log, writer ? &*writer : nullptr};
  editing::ObjectHandler handler = editing::HandlerFor(*request);

  // SET, DEL and CHG record each change in the undo file before it is sent.
  const bool edits = *command == editing::kCommandSet || *command == editing::kCommandDel ||
                     *command == editing::kCommandChg;
  // Declaration order matters: watching is destroyed first, unhooking watch before watch and undo
  // go away. Undo is handed to watch only for edits outside preview.
  UndoFile undo(settings.commandLineText, std::time(nullptr));
  RunWatch watch(console, settings.preview, edits && !settings.preview ? &undo : nullptr);
  WatchScope watching(ds, watch, settings.preview);
  int status = base::kExitSuccess;
  try {
    ds.SubTree(
        argv[1], argv[2],
        [&context, handler, &watch](const std::string& name) {
          watch.Handling(name);
          bool ok = handler(context, name);
          watch.Handled(name, ok);
          return ok;
        },
        settings.searchScope);
  } catch (const base::ExitRequest& exit) {
    // An ExitRequest from the search keeps its status, but the report is still finished and the
    // summary still printed.
    status = exit.status;
  }
  // Each check from here on may replace the status with kExitRunFailure, including a status taken
  // from an ExitRequest.
  if (report.Finish(console) != base::kExitSuccess) status = base::kExitRunFailure;
  const ObjectCounts counts = watch.Counts();
  // A change given up after other clients kept winning is a failed object too.
  if (counts.failed > 0 || undo.Failed() || ds.unitsGivenUp > 0) status = base::kExitRunFailure;
  if (settings.switches.debugLogging && log.WriteFailed()) status = base::kExitRunFailure;
  // The summary and the undo file's name go to standard error, not standard output.
  console.WriteError(watch.Summary());
  if (!undo.Name().empty()) console.WriteError("Undo file: " + undo.Name() + "\n");
  return status;
}

}  // namespace

std::optional<Command> CommandOfWord(std::string_view word) {
  for (const CommandWord& entry : kCommandWords) {
    if (base::EqualsIgnoringCase(word, entry.word)) return entry.command;
  }
  return std::nullopt;
}

std::optional<editing::Request> MakeRequest(Command command, int argc, const char* const* argv,
                                            const RunSettings& settings,
                                            base::Console& console) {
  // Returns before argv[4] is read, because a DUMP command line may end at argv[3].
  if (command == editing::kCommandDump) return editing::DumpRequest(settings.switches);
  const editing::CategoryRow* category = editing::FindCategory(argv[4]);
  if (category == nullptr) {
    console.Printf(
        "\nUnknown argument to %s: %s. Allowed OS,MEM,DISK,MACRO,REGKEY,REGVAL,REGKEYREQ,REGVALREQ",
        argv[3], argv[4]);
    return std::nullopt;
  }
  editing::RequestInput input;
  input.command = command;
  input.switches = settings.switches;
  input.verbosity = settings.verbosity;
  input.positionalCount = settings.positionalCount;
  // Parameters start after container, name, command and category in the reordered list.
  input.start = 5;
  input.argc = argc;
  input.argv = argv;
  return editing::BuildRequest(*category, input, console);
}

int RunFlow(int argc, const char* const* argv, RunSettings& settings,
            directory::DS& ds, base::Console& console, base::DebugLog& log) {
  // When "--" is present, count is one less than argc because the marker is dropped.
  const std::vector<const char*> arguments = ArgumentsInPositionOrder(argc, argv);
  const int count = static_cast<int>(arguments.size());
  // Only the program, container and name, or fewer: this prints usage without a banner.
  if (count <= 3) {
    PrintUsage(console);
    return base::kExitUsage;
  }
  PrintBanner(console);
  // Built from the original argv, whose -p values main has already overwritten; the mask is
  // applied either way.
  settings.commandLineText = BuildCommandLineText(argc, argv);
  // ParseOptions requires this starting value.
  settings.positionalCount = argc;
  ParseOptions(argc, argv, settings);
  bool logging = settings.switches.debugLogging;
  if (logging) log.Write("Main()", __DATE__);
  ds.SetLogging(logging ? 1 : 0);
  ds.SetVerbosity(settings.verbosity);
  if (logging) log.Write("Commandline", settings.commandLineText);
  if (!settings.treeName.empty()) ds.SetTree(settings.treeName);
  int status = RunCommand(count, arguments.data(), settings, ds, console, log);
  // A log that was refused (reported once) does not stop the run, which
  // writes no entry then; the status says that the log is missing. Entries
  // are written also without -l (added attributes).
  if (status == base::kExitSuccess && log.OpenFailed()) status = base::kExitRunFailure;
  return status;
}

int QuorbixMain(int argc, const char* const* argv, directory::DirectoryClient& client,
                base::Console& console, base::DebugLog& log) {
  std::unique_ptr<directory::DS> ds;
  try {
    // Construction may prompt for a login. Its ExitRequest returns before any banner and without
    // teardown.
    ds = std::make_unique<directory::DS>(client, console, log);
  } catch (const base::ExitRequest& exit) {
    console.Flush();
    return exit.status;
  }
  RunSettings settings;
  int status = base::kExitSuccess;
  try {
    status = RunFlow(argc, argv, settings, *ds, console, log);
  } catch (const base::ExitRequest& exit) {
    status = exit.status;
  }
  // DS is torn down before the console is flushed, so anything the teardown writes is flushed too.
  ds.reset();
  console.Flush();
  return status;
}

}  // namespace quorbix::driver
