/*
 * Builds a store with O=NYC, OU=Apps and App1 (a stream App:Inventory and an integer App:Platform
 * of 4), then runs LDIF change text through ReadLdifChanges and the applier. Results are read back
 * through a freshly opened backend. One test checks that a multi-part modify applies whole and
 * that each failing record leaves both attributes untouched; the other adds and deletes entries.
 */
#include "directory/store_apply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/store_test_support.h"

namespace quorbix::directory {
namespace {

// App1 in the store's name form; the LDIF records name it cn=App1,ou=Apps,o=NYC.
constexpr char kApp[] = "CN=App1.OU=Apps.O=NYC";

class StoreApplyTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    CreateStoreFile({{"O=NYC", kClassOrganization, {}},
                     {"OU=Apps.O=NYC", kClassOrganizationalUnit, {}},
                     {kApp, kClassApplication,
                      {{"App:Inventory", Stream("AOT FILE1")}, {"App:Platform", Integer(4)}}}});
    ASSERT_EQ(StoreApplier::Open(path_, &applier_), kSuccess);
  }
  // Applies the records of `ldif`; the codes in order.
  std::vector<Code> Apply(const std::string& ldif) {
    std::vector<LdifChange> changes;
    std::string error;
    EXPECT_TRUE(ReadLdifChanges(ldif, "t", &changes, &error)) << error;
    std::vector<Code> codes;
    for (const LdifChange& change : changes) {
      std::string why;
      codes.push_back(applier_->Apply(change, &why));
    }
    return codes;
  }
  std::unique_ptr<Backend> OpenBackend() {
    std::unique_ptr<Backend> backend;
    EXPECT_EQ(OpenStoreBackend(path_, &backend), kSuccess);
    return backend;
  }
  // A new backend per call reads what was committed. The ReadAttribute code is ignored, and values
  // is cleared first, so an absent attribute gives an empty vector.
  std::vector<AttributeValue> Values(std::string_view object, std::string_view attribute) {
    std::unique_ptr<Backend> backend = OpenBackend();
    std::vector<AttributeValue> values;
    backend->ReadAttribute(object, attribute, &values);
    return values;
  }

  std::unique_ptr<StoreApplier> applier_;
};

TEST_F(StoreApplyTest, ARecordAppliesWholeOrNotAtAll) {
  const std::string head = "dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n";
  // FILE1 is deleted before FILE2 is added, so the add reuses FILE1's row; Platform goes from 4 to
  // 6.
  EXPECT_EQ(Apply(head + "delete: appInventory\nappInventory: AOT FILE1\n-\n"
                         "add: appInventory\nappInventory: AOT FILE2\n-\n"
                         "replace: appPlatform\nappPlatform: 6\n-\n"),
            std::vector<Code>{kSuccess});
  EXPECT_EQ(Values(kApp, "App:Inventory").front().data, "AOT FILE2");
  EXPECT_EQ(Values(kApp, "App:Platform").front().integer, 6);

  // Each body fails in its last part. Some succeed first: replace sets Platform to 1 before
  // deleting the gone FILE1, or before adding FILE3 to an inventory that takes one value here.
  // Others fail at once: "six" is no integer, appMacros is absent, cn is a naming attribute.
  struct Case {
    const char* body;
    Code code;
  } failing[] = {
      {"replace: appPlatform\nappPlatform: 1\n-\ndelete: appInventory\nappInventory: AOT FILE1\n-\n",
       kErrNoSuchValue},
      {"replace: appPlatform\nappPlatform: 1\n-\nadd: appInventory\nappInventory: AOT FILE3\n-\n",
       kErrDuplicateValue},
      {"add: appInventory\nappInventory: AOT FILE2\n-\n", kErrDuplicateValue},
      {"replace: appPlatform\nappPlatform: six\n-\n", kErrSyntaxViolation},
      {"delete: appMacros\n-\n", kErrNoSuchValue},
      {"replace: cn\ncn: Other\n-\n", kErrIllegalAttribute},
  };
  // Platform still 6 and Inventory still FILE2 show that any earlier part of a failed record was
  // undone.
  for (const Case& c : failing) {
    EXPECT_EQ(Apply(head + c.body), std::vector<Code>{c.code}) << c.body;
    EXPECT_EQ(Values(kApp, "App:Platform").front().integer, 6) << c.body;
    EXPECT_EQ(Values(kApp, "App:Inventory").front().data, "AOT FILE2") << c.body;
  }
  EXPECT_EQ(Apply("dn: cn=Gone,ou=Apps,o=NYC\nchangetype: modify\nreplace: appPlatform\n"
                  "appPlatform: 1\n-\n"),
            std::vector<Code>{kErrNoSuchEntry});

  EXPECT_EQ(Apply(head + "delete: appPlatform\n-\n"), std::vector<Code>{kSuccess});
  EXPECT_TRUE(Values(kApp, "App:Platform").empty());
}

TEST_F(StoreApplyTest, AddsAndDeletesEntries) {
  // The second add of App2 finds the entry there, and ou=Apps is refused while App1 is still below
  // it. App1, a leaf, is deleted.
  EXPECT_EQ(Apply("dn: cn=App2,ou=Apps,o=NYC\nchangetype: add\nobjectClass: appApplication\n"
                  "cn: App2\nappPlatform: 2\n\n"
                  "dn: cn=App2,ou=Apps,o=NYC\nchangetype: add\nobjectClass: appApplication\n"
                  "cn: App2\n\n"
                  "dn: ou=Apps,o=NYC\nchangetype: delete\n\n"
                  "dn: cn=App1,ou=Apps,o=NYC\nchangetype: delete\n"),
            (std::vector<Code>{kSuccess, kErrDuplicateValue, kErrInvalidRequest, kSuccess}));
  EXPECT_EQ(Values("CN=App2.OU=Apps.O=NYC", "App:Platform").front().integer, 2);
  std::unique_ptr<Backend> backend = OpenBackend();
  std::vector<AttributeValue> values;
  EXPECT_EQ(backend->ReadAttribute(kApp, "App:Platform", &values), kErrNoSuchEntry);
}

}  // namespace
}  // namespace quorbix::directory
