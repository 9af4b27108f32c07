// What the category parsers and the object handlers work with: the run's
// settings and current request, the directory object, the console and the
// debug log. One of each per run, made in main and handed in.
#ifndef QUORBIX_EDITING_EDIT_CONTEXT_H_
#define QUORBIX_EDITING_EDIT_CONTEXT_H_

#include "directory/ds.h"
#include "base/console.h"
#include "base/debug_log.h"
#include "driver/run_settings.h"

namespace quorbix::editing {

struct EditContext {
  driver::RunSettings& settings;
  directory::DS& ds;
  base::Console& console;
  base::DebugLog& log;
};

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_EDIT_CONTEXT_H_
