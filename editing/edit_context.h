// What the object handlers work with: the run's request, the directory
// object, the debug log and, during RPT, the report writer. Made by the run
// flow once the request is known; every part outlives the search.
#ifndef QUORBIX_EDITING_EDIT_CONTEXT_H_
#define QUORBIX_EDITING_EDIT_CONTEXT_H_

#include "base/debug_log.h"
#include "directory/ds.h"
#include "editing/report_writer.h"
#include "editing/request.h"

namespace quorbix::editing {

struct EditContext {
  const Request& request;
  directory::DS& ds;
  base::DebugLog& log;
  // Receives the report lines of RPT; nullptr: no report is written.
  ReportWriter* report = nullptr;
};

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_EDIT_CONTEXT_H_
