// LDIF import over arbitrary text: ReadLdif either fails with a message that
// names the source and a line, or gives entries that survive export (with
// the operational attributes) and a second read unchanged; the entries then go into a temporary store inside
// a transaction that is rolled back, which must leave the store as it was.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "directory/ldif_io.h"
#include "directory/store_admin.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace dir = quorbix::directory;
using quorbix::fuzz::Check;

// Source name passed to ReadLdif for the fuzz input; a failed read must report an error that
// begins with it and a colon, while the exported text is re-read under "export".
constexpr char kSource[] = "fuzz.ldif";

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return quorbix::base::EqualsIgnoringCase(a, b);
}

// Renders a value's syntax, integer and data bytes in hex, so a failure message shows exactly
// which field differed.
std::string Shown(const dir::AttributeValue& value) {
  return "syntax " + std::to_string(value.syntax) + " integer " + std::to_string(value.integer) +
         " data " +
         quorbix::fuzz::HexText(std::span<const uint8_t>(
             reinterpret_cast<const uint8_t*>(value.data.data()), value.data.size()));
}

// The first difference between two lists of entries, or "" when they agree.
std::string Difference(const std::vector<dir::LdifRecord>& a,
                       const std::vector<dir::LdifRecord>& b) {
  // Counts are compared first, so the loop below only indexes b with positions that exist in both
  // lists.
  if (a.size() != b.size()) {
    return std::to_string(a.size()) + " entries became " + std::to_string(b.size());
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const dir::StoreEntry& x = a[i].entry;
    const dir::StoreEntry& y = b[i].entry;
    // Fields are compared in a fixed order (name, class, attribute count, then each attribute by
    // position), so attributes that come back in a different order count as a difference.
    if (x.name != y.name) return "name [" + x.name + "] became [" + y.name + "]";
    if (x.objectClass != y.objectClass) {
      return "class [" + x.objectClass + "] became [" + y.objectClass + "]";
    }
    if (x.attributes.size() != y.attributes.size()) {
      return x.name + ": " + std::to_string(x.attributes.size()) + " attributes became " +
             std::to_string(y.attributes.size());
    }
    for (size_t j = 0; j < x.attributes.size(); ++j) {
      const auto& [nameX, valueX] = x.attributes[j];
      const auto& [nameY, valueY] = y.attributes[j];
      // Attribute names are matched ignoring case; export writes the LDAP
      // form, which may change the case of the first letter.
      if (!SameIgnoringCase(nameX, nameY) || valueX.syntax != valueY.syntax ||
          valueX.integer != valueY.integer || valueX.data != valueY.data) {
        return x.name + ": [" + nameX + "] " + Shown(valueX) + " became [" + nameY + "] " +
               Shown(valueY);
      }
    }
  }
  // An empty string is the only sign of agreement; the caller checks for emptiness.
  return {};
}

// The store is built once per process: the lambda runs on the first call, and the released pointer
// is never deleted, so every run sees the same two committed entries as its starting state.
dir::StoreAdmin& Store() {
  static dir::StoreAdmin* store = [] {
    std::unique_ptr<dir::StoreAdmin> admin;
    const std::string path = quorbix::fuzz::ScratchDirectory() + "/quorbix.db";
    Check(dir::StoreAdmin::Create(path, "QUORBIX_TREE", &admin) == 0, "creating the store");
    Check(admin->Begin() == 0 && admin->AddEntry({"O=NYC", dir::kClassOrganization, {}}) == 0 &&
              admin->AddEntry({"OU=Apps.O=NYC", dir::kClassOrganizationalUnit, {}}) == 0 &&
              admin->Commit() == 0,
          "filling the store", admin->LastError());
    // Released rather than owned, so the store outlives every fuzz run.
    return admin.release();
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dir::StoreAdmin& store = Store();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<dir::LdifRecord> records;
  std::string error;
  if (!dir::ReadLdif(text, kSource, &records, &error)) {
    Check(records.empty(), "a failed read left records");
    // "fuzz.ldif:LINE: what is wrong"
    const std::string prefix = std::string(kSource) + ":";
    // Scans the decimal digits that follow "fuzz.ldif:". For "fuzz.ldif:12: bad" the prefix is 10
    // characters, the scan stops at 12 on the ':', and 12 + 2 < 17 holds. The checks require at
    // least one digit, no leading '0', a colon after the digits, and at least two more characters.
    size_t digits = prefix.size();
    while (digits < error.size() && error[digits] >= '0' && error[digits] <= '9') ++digits;
    Check(error.starts_with(prefix) && digits > prefix.size() && digits + 2 < error.size() &&
              error[digits] == ':' && error[prefix.size()] != '0',
          "error message form", error);
    return 0;
  }
  // A successful read must give every record a line of at least 1 and a non-empty name.
  for (const dir::LdifRecord& record : records) {
    Check(record.line >= 1, "record line");
    Check(!record.entry.name.empty(), "record without a name");
  }

  std::vector<dir::StoreEntry> entries;
  for (const dir::LdifRecord& record : records) entries.push_back(record.entry);
  std::string exported;
  std::string exportError;
  // Round trip: text written with the operational attributes must read back into records equal to
  // the first read. If the export fails, it must not have written any output.
  if (dir::WriteLdif(entries, &exported, &exportError, /*operational=*/true)) {
    std::vector<dir::LdifRecord> again;
    std::string againError;
    Check(dir::ReadLdif(exported, "export", &again, &againError), "exported LDIF does not read",
          againError + "\n" + exported);
    std::string difference = Difference(records, again);
    Check(difference.empty(), "entries changed on export and import", difference + "\n" + exported);
  } else {
    Check(exported.empty(), "a failed export wrote output");
  }

  // Snapshot taken before the transaction; the later counts are measured against it.
  std::vector<dir::StoreEntry> base;
  Check(store.ListEntries("", &base) == 0, "ListEntries");
  Check(store.Begin() == 0, "Begin", store.LastError());
  size_t added = 0;
  for (const dir::StoreEntry& entry : entries) {
    // Adds that the store refuses are not counted. Each accepted add must be listable under its
    // own name straight away, inside the transaction.
    if (store.AddEntry(entry) == 0) {
      ++added;
      std::vector<dir::StoreEntry> below;
      Check(store.ListEntries(entry.name, &below) == 0 && !below.empty(),
            "an added entry cannot be listed", entry.name);
    }
  }
  std::vector<dir::StoreEntry> inside;
  Check(store.ListEntries("", &inside) == 0, "ListEntries");
  // Listing from "" must grow by exactly the number of accepted adds.
  Check(inside.size() == base.size() + added, "entries in the transaction");
  // Rollback's result is not checked; only the entry count afterwards is compared with the
  // snapshot, not the contents.
  store.Rollback();
  std::vector<dir::StoreEntry> afterwards;
  Check(store.ListEntries("", &afterwards) == 0 && afterwards.size() == base.size(),
        "the rollback left entries behind");
  return 0;
}
