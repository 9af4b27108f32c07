// make_tree: the generated trees of the benchmarks.
//
//   make_tree store PATH COUNT         a new store file: O=NYC with COUNT
//                                      application objects, 1,000 to an OU
//   make_tree ldif COUNT OU...         LDIF for slapadd: o=NYC and, in each
//                                      OU, COUNT application objects
//   make_tree ldif-set COUNT OU        the changes "SET MEM GT 100" makes to
//                                      those objects, as ldapmodify LDIF
//
// Every application object holds the requirement stream ApplicationStream()
// (bench/bench_records.h) in App:Inventory and App:Platform 4.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_records.h"
#include "directory/store_admin.h"

namespace quorbix::bench {
namespace {

namespace dir = quorbix::directory;

// Store starts a new OU every this many objects: a count of 2500 gives Dept0001 and Dept0002 with
// 1000 each and Dept0003 with 500.
constexpr int kObjectsPerUnit = 1000;
constexpr int32_t kPlatform = 4;
constexpr int32_t kSetMegabytes = 100;

// %0*d pads `number` with zeros to `digits` places: Numbered("App", 42, 7) gives "App0000042".
// snprintf cuts anything longer than 31 characters.
std::string Numbered(const char* prefix, int number, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%0*d", prefix, digits, number);
  return text;
}

std::string AppName(int number) { return Numbered("App", number, 7); }

// Creates a new store file and adds every entry inside one Begin/Commit bracket. Any failed step
// returns 1 and skips Commit; success returns 0.
int Store(const std::string& path, int count) {
  std::unique_ptr<dir::StoreAdmin> admin;
  if (dir::StoreAdmin::Create(path, "", &admin) != dir::kSuccess) {
    std::fprintf(stderr, "make_tree: cannot create %s\n", path.c_str());
    return 1;
  }
  const Bytes stream = ApplicationStream();
  // The stream bytes are kept as a std::string with stream syntax. This single value is shared by
  // every application entry.
  dir::AttributeValue inventory{dir::kSyntaxStream, 0, std::string(stream.begin(), stream.end())};
  dir::AttributeValue platform{dir::kSyntaxInteger, kPlatform, {}};
  auto add = [&admin](const dir::StoreEntry& entry) {
    if (admin->AddEntry(entry) == dir::kSuccess) return true;
    std::fprintf(stderr, "make_tree: %s: %s\n", entry.name.c_str(), admin->LastError().c_str());
    return false;
  };
  if (admin->Begin() != dir::kSuccess) return 1;
  // The organization goes first and each unit goes before its applications, so every parent is
  // added ahead of its children.
  if (!add({"O=NYC", dir::kClassOrganization, {}})) return 1;
  std::string unit;
  for (int i = 0; i < count; ++i) {
    if (i % kObjectsPerUnit == 0) {
      unit = "OU=" + Numbered("Dept", i / kObjectsPerUnit + 1, 4) + ".O=NYC";
      if (!add({unit, dir::kClassOrganizationalUnit, {}})) return 1;
    }
    // The application numbers run across all units: i=1000 gives
    // "CN=App0001001.OU=Dept0002.O=NYC".
    dir::StoreEntry app{"CN=" + AppName(i + 1) + "." + unit, dir::kClassApplication, {}};
    app.attributes = {{"App:Inventory", inventory}, {"App:Platform", platform}};
    if (!add(app)) return 1;
  }
  if (admin->Commit() != dir::kSuccess) {
    std::fprintf(stderr, "make_tree: %s\n", admin->LastError().c_str());
    return 1;
  }
  return 0;
}

int Ldif(int count, const std::vector<std::string>& units) {
  // The stream is encoded once and repeated in each entry; in the output, "::" marks appInventory
  // as a base64 value.
  const std::string inventory = Base64(ApplicationStream());
  std::printf("dn: o=NYC\nobjectClass: organization\no: NYC\n\n");
  for (const std::string& unit : units) {
    std::printf("dn: ou=%s,o=NYC\nobjectClass: organizationalUnit\nou: %s\n\n", unit.c_str(),
                unit.c_str());
    // Unlike Store, the names start again at App0000001 in every OU given, so all the OUs hold the
    // same set of names.
    for (int i = 0; i < count; ++i) {
      const std::string cn = AppName(i + 1);
      std::printf("dn: cn=%s,ou=%s,o=NYC\nobjectClass: appApplication\ncn: %s\n"
                  "appPlatform: %d\nappInventory:: %s\n\n",
                  cn.c_str(), unit.c_str(), cn.c_str(), kPlatform, inventory.c_str());
    }
  }
  return 0;
}

// Each replace carries the whole new value: the application stream with one MEM record appended at
// the end, the same bytes for every object.
int LdifSet(int count, const std::string& unit) {
  Bytes changed = ApplicationStream();
  const Bytes mem = MemRecord(kSetMegabytes);
  changed.insert(changed.end(), mem.begin(), mem.end());
  const std::string inventory = Base64(changed);
  for (int i = 0; i < count; ++i) {
    std::printf("dn: cn=%s,ou=%s,o=NYC\nchangetype: modify\nreplace: appInventory\n"
                "appInventory:: %s\n-\n\n",
                AppName(i + 1).c_str(), unit.c_str(), inventory.c_str());
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_tree store PATH COUNT\n"
               "       make_tree ldif COUNT OU...\n"
               "       make_tree ldif-set COUNT OU\n");
  // Exit code 2 sets a usage error apart from the failures that return 1.
  return 2;
}

}  // namespace
}  // namespace quorbix::bench

// Counts go through atoi, so a count that is not a number becomes 0: "store" then still writes
// O=NYC, and the ldif modes write no objects. "store" and "ldif-set" need exactly four arguments
// and "ldif" at least one OU; anything else prints the usage.
int main(int argc, char** argv) {
  using namespace quorbix::bench;
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "store" && argc == 4) return Store(argv[2], std::atoi(argv[3]));
  if (mode == "ldif" && argc >= 4) {
    return Ldif(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  }
  if (mode == "ldif-set" && argc == 4) return LdifSet(std::atoi(argv[2]), argv[3]);
  return Usage();
}
