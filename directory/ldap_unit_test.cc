// The LDAP backend's unit logic without a server: an entry held in memory
// stands in for the directory.
#include "directory/ldap_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace quorbix::directory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shorthands for a value of each syntax the tests use, initialised as syntax, integer, data; the
// field a syntax does not use stays zero or empty.
AttributeValue Integer(int32_t value) { return {kSyntaxInteger, value, {}}; }
AttributeValue Stream(std::string bytes) { return {kSyntaxStream, 0, std::move(bytes)}; }
AttributeValue Text(std::string text) { return {kSyntaxCaseIgnoreString, 0, std::move(text)}; }
// The kind is a plain int32_t, so a test can also pass a kind no change has, such as 99.
Change MakeChange(int32_t kind, std::string attribute, AttributeValue value) {
  return {kind, std::move(attribute), std::move(value)};
}
std::vector<uint8_t> AsBytes(std::string_view text) { return {text.begin(), text.end()}; }

// The object's name in the directory's form and the DN the fake entry answers to; a read for any
// other DN gets kErrNoSuchEntry.
constexpr char kApp1[] = "CN=App1.OU=Apps.O=NYC";
constexpr char kApp1Dn[] = "cn=App1,ou=Apps,o=NYC";
// Built from a pointer and a length so the value keeps every byte of the literal, including those
// after an embedded zero byte; string constructors without a length would stop there.
const std::string kInventory = std::string("AOT\r\n\0\xff", 7);

// One entry as the server holds it, read the way LdapConnection reads it;
// every read is recorded.
class FakeEntry : public EntryReader {
 public:
  // Keyed by lower-case LDAP names, as FoundValues are. "description" holds two values, so it
  // serves as the multi-valued attribute.
  FoundValues values = {{"appplatform", {"2"}},
                        {"appinventory", {kInventory}},
                        {"appmacros", {"macros"}},
                        {"cn", {"App1"}},
                        {"description", {"one", "two"}}};
  // False makes every read answer kErrNoSuchEntry, as if the object had been deleted.
  bool exists = true;
  Code failure = kSuccess;   // answered by every read when set
  // One entry per call, with the names exactly as requested, so a test can count round trips and
  // check what each one asked for.
  std::vector<std::vector<std::string>> reads;

  Code ReadEntry(const std::string& dn, const std::vector<std::string>& ldapAttributes,
                 FoundValues* found) override {
    // Recorded before the failure check, so failed reads are counted too: the read-failure test
    // expects three reads from three calls.
    reads.push_back(ldapAttributes);
    if (failure != kSuccess) return failure;
    // The DN is compared with ASCII case ignored, so a unit whose DN came from a search page in
    // another spelling still finds the entry.
    if (!exists || !base::EqualsIgnoringCase(dn, kApp1Dn)) return kErrNoSuchEntry;
    found->clear();
    for (const std::string& name : ldapAttributes) {
      // Requested names are matched in lower case, and an attribute the entry lacks is simply left
      // out of `found`, as the reader contract says.
      const std::string key = base::AsciiLowered(name);
      if (auto value = values.find(key); value != values.end()) (*found)[key] = value->second;
    }
    return kSuccess;
  }
};

// Folds a failure into a "<code N>" string so one EXPECT_EQ can compare either content or code.
std::string StreamText(LdapUnit& unit, std::string_view attribute, EntryReader& reader) {
  std::vector<uint8_t> content;
  const Code code = unit.ReadStream(attribute, reader, &content);
  if (code != kSuccess) return "<code " + std::to_string(code) + ">";
  return std::string(content.begin(), content.end());
}

// A failure comes back as a one-element list holding the code text, matching CodeText.
std::vector<std::string> Values(LdapUnit& unit, std::string_view attribute, EntryReader& reader) {
  std::vector<std::string> raw;
  const Code code = unit.ReadValues(attribute, reader, &raw);
  if (code != kSuccess) return {"<code " + std::to_string(code) + ">"};
  return raw;
}

std::string CodeText(Code code) { return "<code " + std::to_string(code) + ">"; }

// --- Reads inside a unit ---

TEST(LdapUnitTest, ReadsSeeTheUnitsOwnWritesAndLeaveTheEntryAlone) {
  FakeEntry entry;
  LdapUnit unit(kApp1);
  // The first read loads the entry; the writes below only change the unit's copy.
  EXPECT_EQ(StreamText(unit, "App:Inventory", entry), kInventory);
  ASSERT_EQ(unit.WriteStream("App:Inventory", AsBytes("new"), entry), kSuccess);
  ASSERT_EQ(unit.Modify(std::vector{MakeChange(kChangeOverwriteValue, "App:Platform", Integer(6))},
                        entry),
            kSuccess);
  // Reads inside the unit now see its own writes, not the server's values.
  EXPECT_EQ(StreamText(unit, "App:Inventory", entry), "new");
  EXPECT_THAT(Values(unit, "App:Platform", entry), ElementsAre("6"));
  // Any spelling of an attribute's name reaches the same record.
  EXPECT_EQ(StreamText(unit, "app:INVENTORY", entry), "new");
  // The fake entry still holds the values it started with: nothing is written to the server before
  // the unit's modify is sent.
  EXPECT_THAT(entry.values.at("appinventory"), ElementsAre(kInventory));
  EXPECT_THAT(entry.values.at("appplatform"), ElementsAre("2"));
}

// The first read brings every tool attribute; later reads of them, present
// or absent, need no round trip. Another attribute is read once on its own.
TEST(LdapUnitTest, TheObjectIsReadOnceForTheToolsAttributes) {
  FakeEntry entry;
  LdapUnit unit(kApp1);
  // The first read asks for exactly ToolLdapAttributes, in that order, and nothing else.
  EXPECT_THAT(Values(unit, "App:Platform", entry), ElementsAre("2"));
  ASSERT_EQ(entry.reads.size(), 1u);
  EXPECT_EQ(entry.reads[0], ToolLdapAttributes());

  EXPECT_EQ(StreamText(unit, "App:Macros", entry), "macros");
  // This tool attribute is not on the entry; since the first read covered every tool attribute,
  // its absence is answered from memory without another read.
  EXPECT_EQ(StreamText(unit, "zenappInventoryTree", entry), CodeText(kErrNoSuchAttribute));
  EXPECT_EQ(entry.reads.size(), 1u);

  // "CN" and "Location" are not tool attributes, so each costs one read of its own; the repeated
  // lookups below show both a value and an absence are remembered.
  EXPECT_THAT(Values(unit, "CN", entry), ElementsAre("App1"));
  EXPECT_THAT(Values(unit, "Location", entry), ElementsAre(CodeText(kErrNoSuchAttribute)));
  EXPECT_THAT(Values(unit, "CN", entry), ElementsAre("App1"));
  EXPECT_THAT(Values(unit, "Location", entry), ElementsAre(CodeText(kErrNoSuchAttribute)));
  EXPECT_THAT(entry.reads, ElementsAre(ToolLdapAttributes(), std::vector<std::string>{"cn"},
                                       std::vector<std::string>{"location"}));
}

TEST(LdapUnitTest, AFirstReadOfAnotherAttributeBringsTheToolsAttributesAlong) {
  FakeEntry entry;
  LdapUnit unit(kApp1);
  // A first read of a non-tool attribute still brings all the tool's attributes along, with the
  // wanted name appended to the same request.
  EXPECT_THAT(Values(unit, "CN", entry), ElementsAre("App1"));
  std::vector<std::string> expected = ToolLdapAttributes();
  expected.push_back("cn");
  EXPECT_THAT(entry.reads, ElementsAre(expected));
  // Already loaded by the first read, so the read count stays at one.
  EXPECT_EQ(StreamText(unit, "App:Inventory", entry), kInventory);
  EXPECT_EQ(entry.reads.size(), 1u);
}

// A unit that starts from a search page reads nothing for the tool's
// attributes; an attribute the page had without a value has no value.
TEST(LdapUnitTest, AUnitFromASearchPageStartsFromItsValues) {
  FakeEntry entry;
  // The page has "appmacros" with an empty value list, which makes the attribute present but
  // without a value, and lacks "appplatform", which makes it absent.
  FoundValues page = {{UnitKey("appInventory"), {"from the page"}}, {UnitKey("APPMACROS"), {}}};
  LdapUnit unit(kApp1, "CN=App1,OU=Apps,O=NYC", std::move(page));
  // The DN is kept as the search gave it rather than mapped from the object's name.
  EXPECT_EQ(unit.Dn(), "CN=App1,OU=Apps,O=NYC");
  EXPECT_EQ(StreamText(unit, "App:Inventory", entry), "from the page");
  // Present with no value gives kErrNoSuchValue, unlike the absent App:Platform below, which gives
  // kErrNoSuchAttribute.
  EXPECT_EQ(StreamText(unit, "App:Macros", entry), CodeText(kErrNoSuchValue));
  EXPECT_THAT(Values(unit, "App:Platform", entry), ElementsAre(CodeText(kErrNoSuchAttribute)));
  EXPECT_THAT(entry.reads, IsEmpty());
  // A non-tool attribute is still read from the server, alone.
  EXPECT_THAT(Values(unit, "CN", entry), ElementsAre("App1"));
  EXPECT_THAT(entry.reads, ElementsAre(std::vector<std::string>{"cn"}));
}

TEST(LdapUnitTest, ReadFailuresPassThroughAndTheNextCallReadsAgain) {
  FakeEntry entry;
  LdapUnit unit(kApp1);
  entry.failure = kErrTransportFailure;
  // Each failing call tries a read and keeps nothing from it, so the later successful read is a
  // third round trip.
  EXPECT_EQ(StreamText(unit, "App:Inventory", entry), CodeText(kErrTransportFailure));
  EXPECT_EQ(unit.WriteStream("App:Inventory", AsBytes("x"), entry), kErrTransportFailure);
  entry.failure = kSuccess;
  EXPECT_EQ(StreamText(unit, "App:Inventory", entry), kInventory);
  EXPECT_EQ(entry.reads.size(), 3u);

  // A fresh unit, because the first one has already loaded the entry and would not read again.
  LdapUnit gone(kApp1);
  entry.exists = false;
  EXPECT_EQ(StreamText(gone, "App:Inventory", entry), CodeText(kErrNoSuchEntry));
  // Modify has to read the attribute before changing it, so a missing entry surfaces from Modify
  // as well.
  EXPECT_EQ(gone.Modify(std::vector{MakeChange(kChangeAddValue, "App:Platform", Integer(1))}, entry),
            kErrNoSuchEntry);
}

TEST(LdapUnitTest, AnObjectWithoutADnReadsAndWritesNothing) {
  FakeEntry entry;
  // A name whose DN cannot be formed: the unit reads nothing and answers kErrNoSuchEntry.
  LdapUnit unit("CN=.O=NYC");
  EXPECT_EQ(unit.Dn(), std::nullopt);
  EXPECT_EQ(StreamText(unit, "App:Inventory", entry), CodeText(kErrNoSuchEntry));
  EXPECT_EQ(unit.WriteStream("App:Inventory", AsBytes("x"), entry), kErrNoSuchEntry);
  EXPECT_THAT(entry.reads, IsEmpty());
  EXPECT_THAT(unit.GuardedModify(), IsEmpty());
  // With no DN, Names can still match on the same text.
  EXPECT_TRUE(unit.Names("CN=.O=NYC"));
}

// Names matches the very text or any name mapping to the same DN with case ignored; a name with a
// different leaf or fewer parts, or an empty one, does not.
TEST(LdapUnitTest, AUnitIsNamedByAnySpellingOfItsObjectsName) {
  LdapUnit unit(kApp1);
  EXPECT_TRUE(unit.Names(kApp1));
  EXPECT_TRUE(unit.Names("cn=app1.ou=APPS.o=nyc"));
  EXPECT_TRUE(unit.Names("App1.Apps.NYC"));
  EXPECT_FALSE(unit.Names("CN=App2.OU=Apps.O=NYC"));
  EXPECT_FALSE(unit.Names("CN=App1.O=NYC"));
  EXPECT_FALSE(unit.Names(""));
}

// --- Changes inside a unit ---

// A refused change leaves every change of the same call unapplied.
TEST(LdapUnitTest, ModifyAppliesAllChangesOrNone) {
  struct Case {
    const char* what;
    Change refused;
    Code expected;
  };
  // Against the fake entry: App:Platform and App:Inventory are single-valued and already hold a
  // value, and Description already holds "two".
  const Case cases[] = {
      {"second value of an integer", MakeChange(kChangeAddValue, "App:Platform", Integer(3)),
       kErrDuplicateValue},
      {"second value of a stream", MakeChange(kChangeAddValue, "App:Inventory", Stream("x")),
       kErrDuplicateValue},
      {"a value the attribute holds", MakeChange(kChangeAddValue, "Description", Text("two")),
       kErrDuplicateValue},
      {"integer given a stream", MakeChange(kChangeOverwriteValue, "App:Platform", Stream("3")),
       kErrSyntaxViolation},
      {"stream given an integer", MakeChange(kChangeOverwriteValue, "App:Macros", Integer(3)),
       kErrSyntaxViolation},
      {"unknown change kind", MakeChange(99, "App:Platform", Integer(3)), kErrInvalidRequest},
  };
  // A fresh entry and unit per case, so no case sees what another applied.
  for (const Case& c : cases) {
    FakeEntry entry;
    LdapUnit unit(kApp1);
    // A valid overwrite comes first; the refused change must undo it, which the two checks below
    // confirm.
    const std::vector<Change> changes = {
        MakeChange(kChangeOverwriteValue, "App:Macros", Stream("changed")), c.refused};
    EXPECT_EQ(unit.Modify(changes, entry), c.expected) << c.what;
    EXPECT_EQ(StreamText(unit, "App:Macros", entry), "macros") << c.what;
    EXPECT_THAT(unit.GuardedModify(), IsEmpty()) << c.what;
  }
}

TEST(LdapUnitTest, AnAttributeAddedInsideTheUnitTakesNoSecondValue) {
  FakeEntry entry;
  LdapUnit unit(kApp1);
  // App:Registry Settings starts absent from the entry.
  EXPECT_EQ(StreamText(unit, "App:Registry Settings", entry), CodeText(kErrNoSuchAttribute));
  // Adding an empty stream creates the attribute with one empty value, so the read below yields
  // empty content rather than an error.
  ASSERT_EQ(unit.Modify(std::vector{MakeChange(kChangeAddValue, "App:Registry Settings", Stream(""))},
                        entry),
            kSuccess);
  EXPECT_EQ(StreamText(unit, "App:Registry Settings", entry), "");
  // Once the attribute holds a value, even one added inside this unit, a second add to the
  // single-valued attribute is refused.
  EXPECT_EQ(unit.Modify(std::vector{MakeChange(kChangeAddValue, "App:Registry Settings",
                                               Stream("again"))},
                        entry),
            kErrDuplicateValue);
  // A multi-valued attribute takes a further, different value.
  ASSERT_EQ(unit.Modify(std::vector{MakeChange(kChangeAddValue, "Description", Text("three"))},
                        entry),
            kSuccess);
  EXPECT_THAT(Values(unit, "Description", entry), ElementsAre("one", "two", "three"));
}

// --- The guarded modify ---

using Step = std::function<Code(LdapUnit&, EntryReader&)>;

// Each Step helper captures its arguments by value, so a case's steps can be stored and run later
// against a fresh unit.
Step Write(std::string attribute, std::string bytes) {
  return [=](LdapUnit& unit, EntryReader& reader) {
    return unit.WriteStream(attribute, AsBytes(bytes), reader);
  };
}

Step Apply(Change change) {
  return [=](LdapUnit& unit, EntryReader& reader) {
    return unit.Modify(std::vector{change}, reader);
  };
}

Step Read(std::string attribute) {
  return [=](LdapUnit& unit, EntryReader& reader) {
    std::vector<std::string> ignored;
    const Code code = unit.ReadValues(attribute, reader, &ignored);
    // Reading an absent attribute is a normal step here, so kErrNoSuchAttribute counts as success.
    return code == kErrNoSuchAttribute ? kSuccess : code;
  };
}

LdapModification Delete(std::string key, std::vector<std::string> values) {
  return {LdapModification::kDelete, std::move(key), std::move(values)};
}
LdapModification Add(std::string key, std::vector<std::string> values) {
  return {LdapModification::kAdd, std::move(key), std::move(values)};
}

// Each changed attribute is deleted with exactly the values read (when it
// had any) and added with its new ones, in the order of the unit keys; an
// attribute that ends as it started is left out.
TEST(LdapUnitTest, TheGuardedModifyHoldsTheChangedAttributesOnly) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<LdapModification> expected;
  };
  // Expected modifies come in unit-key order (appinventory, appmacros, appplatform), each changed
  // attribute's delete before its add. An attribute absent at start gets an add only, and a
  // multi-valued one is deleted with all its start values and added with its whole new set.
  const Case cases[] = {
      {"nothing done", {}, {}},
      {"reads only", {Read("App:Inventory"), Read("CN"), Read("App:Registry Settings")}, {}},
      {"stream changed",
       {Write("App:Inventory", "new")},
       {Delete("appinventory", {kInventory}), Add("appinventory", {"new"})}},
      {"stream rewritten with its own bytes", {Write("App:Inventory", kInventory)}, {}},
      {"stream changed and changed back",
       {Write("App:Macros", "other"), Write("App:Macros", "macros")},
       {}},
      {"integer changed",
       {Apply(MakeChange(kChangeOverwriteValue, "App:Platform", Integer(-7)))},
       {Delete("appplatform", {"2"}), Add("appplatform", {"-7"})}},
      {"integer overwritten with its own value",
       {Apply(MakeChange(kChangeOverwriteValue, "App:Platform", Integer(2)))},
       {}},
      {"stream added",
       {Apply(MakeChange(kChangeAddValue, "App:Registry Settings Always", Stream("")))},
       {Add("appregistrysettingsalways", {""})}},
      {"stream written where there was none",
       {Write("zenappInventoryTree", "tree")},
       {Add("zenappinventorytree", {"tree"})}},
      {"several attributes, by key",
       {Apply(MakeChange(kChangeOverwriteValue, "App:Platform", Integer(6))),
        Write("App:Macros", "m"), Write("App:Inventory", "i")},
       {Delete("appinventory", {kInventory}), Add("appinventory", {"i"}),
        Delete("appmacros", {"macros"}), Add("appmacros", {"m"}), Delete("appplatform", {"2"}),
        Add("appplatform", {"6"})}},
      {"multi-valued attribute with a value added",
       {Apply(MakeChange(kChangeAddValue, "Description", Text("three")))},
       {Delete("description", {"one", "two"}), Add("description", {"one", "two", "three"})}},
      {"multi-valued attribute with its values in another order",
       {Apply(MakeChange(kChangeOverwriteValue, "Description", Text("two"))),
        Apply(MakeChange(kChangeAddValue, "Description", Text("one")))},
       {}},
  };
  // A fresh entry and unit per case, so every case starts from the entry's initial values.
  for (const Case& c : cases) {
    FakeEntry entry;
    LdapUnit unit(kApp1);
    // A step that fails ends the test here, before the guarded modify is compared.
    for (const Step& step : c.steps) ASSERT_EQ(step(unit, entry), kSuccess) << c.what;
    EXPECT_EQ(unit.GuardedModify(), c.expected) << c.what;
  }
}

// After the server refused the guarded modify: a conflict is a change of an
// attribute the unit changed, found by reading just those attributes.
TEST(LdapUnitTest, ChangedMeanwhileLooksAtTheChangedAttributesOnly) {
  // Each case first changes App:Inventory, writes App:Registry Settings where there was none, and
  // overwrites App:Platform with its own value 2, which leaves it unchanged. `meanwhile` then
  // alters the entry the way another client would.
  struct Case {
    const char* what;
    std::function<void(FakeEntry&)> meanwhile;
    bool expected;
  };
  const Case cases[] = {
      {"nothing changed", [](FakeEntry&) {}, false},
      {"the changed stream rewritten", [](FakeEntry& e) { e.values["appinventory"] = {"theirs"}; },
       true},
      {"the changed stream removed", [](FakeEntry& e) { e.values.erase("appinventory"); }, true},
      {"the attribute read as absent added",
       [](FakeEntry& e) { e.values["appregistrysettings"] = {"theirs"}; }, true},
      {"another attribute changed", [](FakeEntry& e) { e.values["appmacros"] = {"theirs"}; },
       false},
      {"the object deleted", [](FakeEntry& e) { e.exists = false; }, true},
      {"the read failed", [](FakeEntry& e) { e.failure = kErrTransportFailure; }, false},
  };
  for (const Case& c : cases) {
    FakeEntry entry;
    LdapUnit unit(kApp1);
    ASSERT_EQ(unit.WriteStream("App:Inventory", AsBytes("mine"), entry), kSuccess);
    ASSERT_EQ(unit.WriteStream("App:Registry Settings", AsBytes("mine"), entry), kSuccess);
    ASSERT_EQ(unit.Modify(std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                 Integer(2))},
                          entry),
              kSuccess);
    // The other client's change happens after the unit has read its values.
    c.meanwhile(entry);
    // Cleared so only ChangedMeanwhile's reads are checked.
    entry.reads.clear();
    EXPECT_EQ(unit.ChangedMeanwhile(entry), c.expected) << c.what;
    // App:Platform is not read because its values ended as they started, and App:Macros is not
    // read because the unit never changed it.
    EXPECT_THAT(entry.reads, ElementsAre(std::vector<std::string>{"appinventory",
                                                                  "appregistrysettings"}))
        << c.what;
  }
}

// --- Values and changes outside a unit ---

TEST(LdapUnitTest, ValuesTakeTheirLdapForm) {
  // Integers go out as decimal text, negative numbers and the 32-bit maximum included.
  EXPECT_EQ(EncodeValue("App:Platform", Integer(-7)), "-7");
  EXPECT_EQ(EncodeValue("app:platform", Integer(2147483647)), "2147483647");
  EXPECT_EQ(EncodeValue("App:Inventory", Stream(kInventory)), kInventory);
  EXPECT_EQ(EncodeValue("Description", Text("a text")), "a text");
  // Description is neither an integer nor a stream attribute, so a value of any syntax goes out as
  // its bytes.
  EXPECT_EQ(EncodeValue("Description", Stream("bytes")), "bytes");
  // An integer attribute takes only an integer value, and a stream attribute only a stream value.
  EXPECT_EQ(EncodeValue("App:Platform", Stream("2")), std::nullopt);
  EXPECT_EQ(EncodeValue("App:Inventory", Integer(2)), std::nullopt);
  EXPECT_EQ(EncodeValue("App:Macros", Text("text")), std::nullopt);
}

TEST(LdapUnitTest, ValuesAreDecodedInTheAttributesSyntax) {
  std::vector<AttributeValue> values;
  ASSERT_EQ(DecodeValues("App:Platform", {"-7", "2147483647"}, &values), kSuccess);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].syntax, kSyntaxInteger);
  EXPECT_EQ(values[0].integer, -7);
  EXPECT_EQ(values[1].integer, 2147483647);

  ASSERT_EQ(DecodeValues("App:Inventory", {kInventory}, &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxStream);
  EXPECT_EQ(values[0].data, kInventory);

  // Class names are mapped to the directory's names where a mapping exists; "top" passes through
  // unchanged.
  ASSERT_EQ(DecodeValues("Object Class", {"appApplication", "top"}, &values), kSuccess);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].syntax, kSyntaxClassName);
  EXPECT_EQ(values[0].data, "App:Application");
  EXPECT_EQ(values[1].data, "top");

  // Rejected: an empty string, trailing or leading characters, values just outside 32 bits on both
  // sides, and hexadecimal. On failure the earlier contents of `values` must survive.
  for (const char* bad : {"", "2x", " 2", "2147483648", "-2147483649", "0x10"}) {
    values = {Integer(5)};
    EXPECT_EQ(DecodeValues("App:Platform", {bad}, &values), kErrSyntaxViolation) << bad;
    ASSERT_EQ(values.size(), 1u) << bad;
    EXPECT_EQ(values[0].integer, 5) << bad;
  }
}

// Outside a unit changes go out as they are, under the attributes' LDAP
// names; a unit's modify is keyed by lower-case names instead.
TEST(LdapUnitTest, ChangesOutsideAUnitBecomeAddsAndReplaces) {
  std::vector<LdapModification> modifications;
  bool addsSingleValue = true;
  // The flag starts true to show that the call resets it, even when there are no changes.
  ASSERT_EQ(ModificationsOf({}, &modifications, &addsSingleValue), kSuccess);
  EXPECT_THAT(modifications, IsEmpty());
  EXPECT_FALSE(addsSingleValue);

  const std::vector<Change> changes = {
      MakeChange(kChangeOverwriteValue, "App:Registry Settings Always", Stream("s")),
      MakeChange(kChangeAddValue, "Description", Text("d")),
  };
  ASSERT_EQ(ModificationsOf(changes, &modifications, &addsSingleValue), kSuccess);
  // Outside a unit, names keep their LDAP spelling, such as "appRegistrySettingsAlways", not the
  // lower-case unit keys. A replace never sets addsSingleValue.
  EXPECT_THAT(modifications,
              ElementsAre(LdapModification{LdapModification::kReplace,
                                           "appRegistrySettingsAlways", {"s"}},
                          LdapModification{LdapModification::kAdd, "description", {"d"}}));
  EXPECT_FALSE(addsSingleValue);

  ASSERT_EQ(ModificationsOf(std::vector{MakeChange(kChangeAddValue, "App:Platform", Integer(2))},
                            &modifications, &addsSingleValue),
            kSuccess);
  EXPECT_THAT(modifications,
              ElementsAre(LdapModification{LdapModification::kAdd, "appPlatform", {"2"}}));
  // An add to single-valued App:Platform sets the flag, so the caller can read the server's
  // constraint violation as a duplicate value.
  EXPECT_TRUE(addsSingleValue);

  // A valid first change does not save the call: a bad second change fails it as a whole.
  EXPECT_EQ(ModificationsOf(std::vector{changes[0], MakeChange(kChangeAddValue, "App:Platform",
                                                               Stream("2"))},
                            &modifications, &addsSingleValue),
            kErrSyntaxViolation);
  EXPECT_EQ(ModificationsOf(std::vector{changes[0], MakeChange(99, "App:Platform", Integer(2))},
                            &modifications, &addsSingleValue),
            kErrInvalidRequest);
}

}  // namespace
}  // namespace quorbix::directory
