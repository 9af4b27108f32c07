/*
 * Checks the LDIF reader and writer through their public functions: parsed records are turned into
 * one-line strings by Render so that a whole entry, with each attribute's syntax and bytes, can be
 * compared at once. Read and ReadError wrap ReadLdif for the success and failure cases. The stream
 * tests drive LdifRecordReader over inputs large enough to span many 64 KiB pieces, and check that
 * record lines and errors match what ReadLdif reports. The write tests compare exact LDIF output,
 * and the round trip feeds WriteLdif's output back into ReadLdif and expects every entry back
 * unchanged.
 */
#include "directory/ldif_io.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quorbix::directory {
namespace {

// The braces fill AttributeValue as {syntax, integer, data}: text, stream and class values use
// only data, and integer values use only integer.
AttributeValue Text(std::string data) { return {kSyntaxCaseIgnoreString, 0, std::move(data)}; }
AttributeValue Integer(int32_t value) { return {kSyntaxInteger, value, ""}; }
AttributeValue Stream(std::string data) { return {kSyntaxStream, 0, std::move(data)}; }
AttributeValue Class(std::string name) { return {kSyntaxClassName, 0, std::move(name)}; }

// "NAME [CLASS] attr=syntax:value ..." with control bytes as \xNN.
std::string Render(const StoreEntry& entry) {
  std::string out = entry.name + " [" + entry.objectClass + "]";
  for (const auto& [name, value] : entry.attributes) {
    out += " " + name + "=" + std::to_string(value.syntax) + ":";
    // Integers are kept in the integer field with empty data, so their digits come from there and
    // the byte loop below is skipped.
    if (value.syntax == kSyntaxInteger) {
      out += std::to_string(value.integer);
      continue;
    }
    // The bytes are taken as unsigned char so that a byte such as 0xC3 compares as 195 and prints
    // as \xC3 rather than as a sign-extended negative value.
    for (unsigned char c : value.data) {
      char hex[5];
      // Five bytes hold a backslash, an x, two hex digits and the terminator.
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += c < 0x20 || c >= 0x7F ? std::string(hex) : std::string(1, static_cast<char>(c));
    }
  }
  return out;
}

// A failed read returns a single "error: ..." element, so a test expecting entries fails and shows
// the message instead of an empty list; each entry is prefixed with the line of its dn.
std::vector<std::string> Read(const std::string& ldif) {
  std::vector<LdifRecord> records;
  std::string error;
  if (!ReadLdif(ldif, "in.ldif", &records, &error)) return {"error: " + error};
  std::vector<std::string> rendered;
  for (const LdifRecord& record : records) {
    rendered.push_back(std::to_string(record.line) + ": " + Render(record.entry));
  }
  return rendered;
}

// Returns "no error" when the read succeeds, so comparing against an expected message shows that
// outcome plainly; it also checks the all-or-nothing rule that a failed read leaves no records.
std::string ReadError(const std::string& ldif) {
  std::vector<LdifRecord> records;
  std::string error;
  if (ReadLdif(ldif, "in.ldif", &records, &error)) return "no error";
  EXPECT_TRUE(records.empty());
  return error;
}

TEST(LdifReadTest, ReadsContentAndAddRecordsWithFoldedLinesAndComments) {
  std::string ldif =
      "# exported for the lab\n"
      "version: 1\n"
      "\n"
      "dn: o=NYC\n"
      "objectClass: top\n"
      "objectClass: organization\n"
      "o: NYC\n"
      "\n\n"
      "# the applications\n"
      "dn: ou=Apps,\n"
      " o=NYC\n"
      "changetype: add\n"
      "objectClass: organizationalUnit\n"
      "\n"
      "dn:: Y249QXBwMSxvdT1BcHBzLG89TllD\n"
      "objectclass: appApplication\n"
      "# a comment inside the record\n"
      "CN: App1\n"
      "appPlatform: 5\n"
      "APPINVENTORY:: QU9UIEZJTEUAAQ0K\n"
      "appMacros;binary:: QU9U\n"
      "description: first line of a long\n"
      "  text\n"
      "description:   spaced  \n"
      "appRegistrySettings::\n";
  // The dn lines are counted with the comment, version and blank lines: 4, then 11 (after two
  // blank lines and a comment), then 16 (after the folded dn on 11 and 12). OU=Apps is appended
  // because the second record omits it. The folded description keeps one of its two leading spaces
  // ("long text"). The spaces after "description:" are dropped but its trailing spaces are kept.
  // The empty base64 value gives an empty stream.
  EXPECT_EQ(Read(ldif), (std::vector<std::string>{
                            "4: O=NYC [Organization] Object Class=20:top "
                            "Object Class=20:organization O=3:NYC",
                            "11: OU=Apps.O=NYC [Organizational Unit] "
                            "Object Class=20:organizationalUnit OU=3:Apps",
                            "16: CN=App1.OU=Apps.O=NYC [App:Application] "
                            "Object Class=20:appApplication CN=3:App1 App:Platform=8:5 "
                            "App:Inventory=21:AOT FILE\\x00\\x01\\x0D\\x0A App:Macros=21:AOT "
                            "description=3:first line of a long text description=3:spaced   "
                            "App:Registry Settings=21:",
                        }));
}

TEST(LdifReadTest, AcceptsCarriageReturnLineFeedLineEnds) {
  // Continuations join with no space under CR LF too ("a" + "b" gives "ab"). The dn lines are 3
  // and 9: version, blank, dn, objectClass, description, continuation, two blank lines. O=NYC is
  // appended after description because the record omits it.
  EXPECT_EQ(Read("version: 1\r\n\r\ndn: o=NYC\r\nobjectClass: organization\r\n"
                 "description: a\r\n b\r\n\r\n\r\ndn: ou=Apps,o=NYC\r\n"
                 "objectClass: organizationalUnit\r\n"),
            (std::vector<std::string>{
                "3: O=NYC [Organization] Object Class=20:organization description=3:ab O=3:NYC",
                "9: OU=Apps.O=NYC [Organizational Unit] Object Class=20:organizationalUnit "
                "OU=3:Apps"}));
}

TEST(LdifReadTest, SkipsAByteOrderMark) {
  EXPECT_EQ(Read("\xEF\xBB\xBFversion: 1\n\ndn: o=NYC\nobjectClass: organization\n"),
            std::vector<std::string>{"3: O=NYC [Organization] Object Class=20:organization O=3:NYC"});
}

TEST(LdifReadTest, KindFollowsTheObjectClasses) {
  struct Case {
    const char* dn;
    const char* classes;
    const char* kind;
  };
  // Cases with several classes put "\nobjectClass: " inside the classes string. Class names match
  // regardless of case. Where no listed class maps to one of the tool's kinds, the expected kind
  // is a class name as written: the first one after top, or top when it stands alone.
  const Case cases[] = {
      {"o=NYC", "organization", kClassOrganization},
      {"ou=Apps,o=NYC", "top\nobjectClass: organizationalUnit", kClassOrganizationalUnit},
      {"cn=A,o=NYC", "appApplication", kClassApplication},
      {"cn=B,o=NYC", "person", kClassUser},
      {"uid=b,o=NYC", "inetOrgPerson\nobjectClass: organizationalPerson\nobjectClass: person",
       kClassUser},
      {"cn=B,o=NYC", "ORGANIZATIONALPERSON", kClassUser},
      {"uid=c,o=NYC", "account\nobjectClass: posixAccount", kClassUser},
      {"dc=example,dc=com", "top\nobjectClass: dcObject\nobjectClass: organization",
       kClassOrganization},
      {"dc=example,dc=com", "domain", "domain"},
      {"cn=Staff,o=NYC", "top\nobjectClass: groupOfNames", "groupOfNames"},
      {"cn=Printer,o=NYC", "device", "device"},
      {"cn=Ops,o=NYC", "organizationalRole\nobjectClass: simpleSecurityObject",
       "organizationalRole"},
      {"cn=Odd,o=NYC", "top", "top"},
  };
  for (const Case& c : cases) {
    std::vector<LdifRecord> records;
    std::string error;
    // Each case is a one-record file: the dn line, then the objectClass lines.
    const std::string ldif = std::string("dn: ") + c.dn + "\nobjectClass: " + c.classes + "\n";
    ASSERT_TRUE(ReadLdif(ldif, "in.ldif", &records, &error)) << error;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].entry.objectClass, c.kind) << ldif;
  }
}

TEST(LdifReadTest, KeepsEveryAttributeWithItsOptionsAndPasswordsInEveryForm) {
  // Only cn becomes CN here; sn, mail, userPassword and entryUUID keep their LDAP names. Options
  // are kept (CN;lang-de). userCertificate;binary is read as a text with its raw bytes. uid=jdoe
  // is appended last because the record omits the dn's naming attribute.
  EXPECT_EQ(Read("dn: uid=jdoe,ou=People,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
                 "cn: John Doe\ncn: Johnny\nsn: Doe\nmail: jdoe@example.com\n"
                 "cn;lang-de: Hans\nuserCertificate;binary:: AAEC\n"
                 "userPassword: {SSHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\nuserPassword: secret\n"
                 "entryUUID: 6f1c2a4e-0000-4000-8000-000000000001\n"),
            (std::vector<std::string>{
                "1: UID=jdoe.OU=People.DC=example.DC=com [User] Object Class=20:inetOrgPerson "
                "CN=3:John Doe CN=3:Johnny sn=3:Doe mail=3:jdoe@example.com CN;lang-de=3:Hans "
                "userCertificate;binary=3:\\x00\\x01\\x02 "
                "userPassword=3:{SSHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g= userPassword=3:secret "
                "entryUUID=3:6f1c2a4e-0000-4000-8000-000000000001 uid=3:jdoe"}));
}

TEST(LdifReadTest, EmptyInputAndCommentsOnlyGiveNoEntries) {
  // Input with no records, whether empty or holding only comments, succeeds with no entries rather
  // than failing.
  EXPECT_EQ(Read(""), std::vector<std::string>{});
  EXPECT_EQ(Read("version: 1\n\n# nothing yet\n#  folded comment\n\n"), std::vector<std::string>{});
}

TEST(LdifReadTest, NamesFileAndLineOfEachError) {
  struct Case {
    const char* ldif;
    const char* error;
  };
  const Case cases[] = {
      {"objectClass: organization\n", "in.ldif:1: the record does not begin with a dn line"},
      {"dn: o=NYC\nobjectClass: organization\n\no: NYC\n",
       "in.ldif:4: the record does not begin with a dn line"},
      {"version: 2\n\ndn: o=NYC\n",
       "in.ldif:1: unsupported LDIF version \"2\"; only version 1 is known"},
      {"dn: o=NYC\nobjectClass: organization\n\nversion: 1\n",
       "in.ldif:4: the record does not begin with a dn line"},
      {"dn: nonsense\nobjectClass: organization\n", "in.ldif:1: bad dn \"nonsense\""},
      {"dn:\nobjectClass: organization\n", "in.ldif:1: bad dn \"\""},
      {"dn: o=NYC\n# no class\no: NYC\n", "in.ldif:1: the entry has no objectClass"},
      {"dn: cn=A,\n o=NYC\n# note\nobjectClass: appApplication\nappPlatform: 4x\n",
       "in.ldif:5: appPlatform is not an integer: \"4x\""},
      {"dn: cn=A,o=NYC\nobjectClass: appApplication\nappPlatform: 99999999999\n",
       "in.ldif:3: appPlatform is not an integer: \"99999999999\""},
      {"dn: cn=A,o=NYC\nobjectClass: appApplication\nappPlatform: 1\nappPlatform: 2\n",
       "in.ldif:4: appPlatform can hold only one value"},
      {"dn: cn=A,o=NYC\nobjectClass: appApplication\nappInventory:: QU9U\nappInventory:: QU9U\n",
       "in.ldif:4: appInventory can hold only one value"},
      {"dn: cn=A,o=NYC\nobjectClass: appApplication\nappInventory:: QU9UIEZ\n",
       "in.ldif:3: bad base64 value"},
      {"dn: cn=A,o=NYC\nobjectClass: appApplication\nappInventory:: QU9U!\n",
       "in.ldif:3: bad base64 value"},
      {"dn: cn=A,o=NYC\nobjectClass: appApplication\nappInventory:: QUJD====\n",
       "in.ldif:3: bad base64 value"},
      {"dn: cn=A,o=NYC\nobjectClass: appApplication\nappInventory:: QQ=A\n",
       "in.ldif:3: bad base64 value"},
      {"dn:: !!\n", "in.ldif:1: bad base64 value"},
      {"dn: o=NYC\nchangetype: modify\nreplace: description\n",
       "in.ldif:2: changetype \"modify\" is not supported; only add records and content records "
       "can be imported"},
      {"dn: o=NYC\nchangetype: delete\n",
       "in.ldif:2: changetype \"delete\" is not supported; only add records and content records "
       "can be imported"},
      {"dn: o=NYC\nobjectClass: organization\nchangetype: add\n",
       "in.ldif:3: changetype must directly follow the dn line"},
      {"dn: o=NYC\nobjectClass: organization\ndn: o=LA\n",
       "in.ldif:3: a second dn line in one record (records are separated by a blank line)"},
      {"dn: o=NYC\nobjectClass: organization\nno colon here\n",
       "in.ldif:3: a line must read \"attribute: value\""},
      {"dn: o=NYC\nobjectClass: organization\ndescription:< file:///etc/passwd\n",
       "in.ldif:3: URL values (\"attribute:< URL\") are not supported"},
      {"dn: cn=A,o=NYC\nobjectClass: appApplication\nappPlatform;lang-de: 1\n",
       "in.ldif:3: attribute options are not supported on appPlatform: \"appPlatform;lang-de\""},
      {"dn: o=NYC\nobjectClass;x: organization\n",
       "in.ldif:2: objectClass takes no options: \"objectClass;x\""},
      {"dn: cn=a+sn=b,o=NYC\nobjectClass: person\n", "in.ldif:1: bad dn \"cn=a+sn=b,o=NYC\""},
      {"dn: 1.2.3.4=x,o=NYC\nobjectClass: device\n", "in.ldif:1: bad dn \"1.2.3.4=x,o=NYC\""},
      {"dn: o=NYC\nobjectClass: organization\nbad name: x\n",
       "in.ldif:3: bad attribute name \"bad name\""},
      {"dn: cn=u,o=NYC\nobjectClass: person\nuserPassword: {SSHA}\n",
       "in.ldif:3: userPassword: empty value"},
      {" dn: o=NYC\n", "in.ldif:1: a continuation line must follow another line"},
      {"dn: o=NYC\nobjectClass: organization\no: LA\no: SF\n",
       "in.ldif:3: o \"LA\" does not match the dn"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.ldif), c.error) << c.ldif;
}

TEST(LdifReadTest, RefusesANulByteInTheText) {
  std::string ldif = "dn: o=NYC\nobjectClass: organization\ndescription: a";
  ldif += '\0';
  ldif += "b\n";
  EXPECT_EQ(ReadError(ldif), "in.ldif:3: the file contains a NUL byte");
}

// Records of many sizes, so that the pieces the reader takes in end at every
// place of a record: inside a line, between the two line ends of a blank
// line (LF or CR LF), inside a folded line.
std::string ManyRecords(int count, const char* lineEnd) {
  std::string ldif;
  for (int i = 0; i < count; ++i) {
    ldif += "dn: cn=App" + std::to_string(i) + ",o=NYC" + lineEnd;
    ldif += std::string("objectClass: appApplication") + lineEnd;
    ldif += "description: " + std::string(static_cast<size_t>(i % 97) * 3, 'x') + lineEnd;
    // The continuation's leading space is dropped when it is joined, so the description ends in
    // "xxx…folded", or is just "folded" when i % 97 is 0.
    ldif += std::string(" folded") + lineEnd + lineEnd;
  }
  return ldif;
}

TEST(LdifStreamTest, ReadsRecordsCutAcrossPiecesWithTheirLines) {
  for (const char* lineEnd : {"\n", "\r\n"}) {
    std::istringstream input(ManyRecords(1500, lineEnd));
    LdifRecordReader reader(input, "big.ldif");
    LdifRecord record;
    int count = 0;
    while (reader.Next(&record)) {
      ASSERT_EQ(record.error, "") << count;
      ASSERT_EQ(record.entry.name, "CN=App" + std::to_string(count) + ".O=NYC");
      ASSERT_EQ(record.line, 1 + 5 * count);
      const std::string description = std::string(static_cast<size_t>(count % 97) * 3, 'x') +
                                      "folded";
      // attributes[0] is the Object Class and [1] the description; the record's CN is appended
      // after them.
      ASSERT_EQ(record.entry.attributes[1].second.data, description) << count;
      ++count;
    }
    EXPECT_EQ(reader.Error(), "");
    EXPECT_EQ(reader.StreamError(), 0);
    EXPECT_EQ(count, 1500) << (lineEnd[0] == '\r' ? "CR LF" : "LF");
  }
}

TEST(LdifStreamTest, ANulByteFarIntoTheInputEndsTheRecordsWithItsLine) {
  std::string ldif = ManyRecords(1500, "\n");
  // Makes sure the NUL lies beyond three 64 KiB pieces, so it is found only after many records
  // have been taken in.
  ASSERT_GT(ldif.size(), 3u * 64 * 1024);
  ldif += "dn: cn=Last,o=NYC\nobjectClass: appApplication\ndescription: a";
  ldif += '\0';
  std::istringstream input(ldif);
  LdifRecordReader reader(input, "big.ldif");
  LdifRecord record;
  while (reader.Next(&record)) {
  }
  EXPECT_EQ(reader.Error(), "big.ldif:" + std::to_string(1500 * 5 + 3) +
                                ": the file contains a NUL byte");
  EXPECT_EQ(ReadError(ldif), "in.ldif:" + std::to_string(1500 * 5 + 3) +
                                 ": the file contains a NUL byte");
}

TEST(LdifStreamTest, AFailedReadEndsTheRecords) {
  // A stream whose buffer fails on reading, as a file does on an I/O error.
  class FailingBuffer : public std::streambuf {
    // The exception thrown from underflow is caught by std::istream, which sets badbit because
    // this stream's exception mask is empty; the reader then sees a failed read.
    int_type underflow() override { throw std::ios_base::failure("read error"); }
  };
  FailingBuffer buffer;
  std::istream input(&buffer);
  LdifRecordReader reader(input, "bad.ldif");
  LdifRecord record;
  EXPECT_FALSE(reader.Next(&record));
  // A stream failure is reported only through StreamError(), never through Error().
  EXPECT_EQ(reader.Error(), "");
  EXPECT_NE(reader.StreamError(), 0);
}

TEST(LdifReadTest, ErrorsAfterAValidRecordReturnNoEntries) {
  std::vector<LdifRecord> records;
  std::string error;
  // The first record is valid, but ReadLdif still returns none of it. The source name "-" appears
  // in the message as given.
  EXPECT_FALSE(
      ReadLdif("dn: o=NYC\nobjectClass: organization\n\ndn: bad\n", "-", &records, &error));
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(error, "-:4: bad dn \"bad\"");
}

TEST(LdifWriteTest, WritesParentsFirstWithImpliedNamingAttributes) {
  // The explicit length 12 keeps the embedded NUL bytes, which a plain literal would cut off.
  std::vector<StoreEntry> entries = {
      {"O=NYC", kClassOrganization, {}},
      {"OU=Apps.O=NYC", kClassOrganizationalUnit, {{"description", Text("Applications")}}},
      {"CN=App1.OU=Apps.O=NYC",
       kClassApplication,
       {{"App:Platform", Integer(-3)},
        {"App:Inventory", Stream(std::string("AOT FILE\x1F\0\0\0", 12))},
        {"App:Macros", Stream("")},
        {"description", Text(" leading blank")}}},
      {"CN=admin.O=NYC", kClassUser, {{"userPassword", Text("{CRYPT}$y$j9T$abc")}}},
  };
  std::string out;
  std::string error;
  ASSERT_TRUE(WriteLdif(entries, &out, &error));
  // Names turn dots into commas with lowercase tags. Entries without classes get their kind's
  // class followed by the naming value. The user gets person with an sn from its name. Twelve
  // stream bytes give 16 base64 characters with no padding. The empty stream is written as
  // "appMacros:" with nothing after it. The text with a leading blank must be base64. The expected
  // output also has the password in base64.
  EXPECT_EQ(out,
            "version: 1\n"
            "\n"
            "dn: o=NYC\n"
            "objectClass: organization\n"
            "o: NYC\n"
            "\n"
            "dn: ou=Apps,o=NYC\n"
            "objectClass: organizationalUnit\n"
            "ou: Apps\n"
            "description: Applications\n"
            "\n"
            "dn: cn=App1,ou=Apps,o=NYC\n"
            "objectClass: appApplication\n"
            "cn: App1\n"
            "appPlatform: -3\n"
            "appInventory:: QU9UIEZJTEUfAAAA\n"
            "appMacros:\n"
            "description:: IGxlYWRpbmcgYmxhbms=\n"
            "\n"
            "dn: cn=admin,o=NYC\n"
            "objectClass: person\n"
            "cn: admin\n"
            "sn: admin\n"
            "userPassword:: e0NSWVBUfSR5JGo5VCRhYmM=\n");
}

TEST(LdifWriteTest, KeepsClassesAndOrderAndLeavesOutOperationalAttributesUnlessAsked) {
  std::vector<StoreEntry> entries = {
      {"DC=example.DC=com",
       kClassOrganization,
       {{"Object Class", {kSyntaxClassName, 0, "top"}},
        {"Object Class", {kSyntaxClassName, 0, "dcObject"}},
        {"Object Class", {kSyntaxClassName, 0, "organization"}},
        {"O", Text("Example")},
        {"structuralObjectClass", Text("organization")},
        {"dc", Text("example")},
        {"contextCSN", Text("20240101000000.000000Z#000000#000#000000")}}},
      {"CN=Printer.DC=example.DC=com", "device", {}},
  };
  std::string out;
  std::string error;
  ASSERT_TRUE(WriteLdif(entries, &out, &error));
  // The printer entry, with no attributes, gets objectClass device and cn Printer from its kind
  // and name; both operational attributes are left out.
  EXPECT_EQ(out,
            "version: 1\n\n"
            "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: dcObject\n"
            "objectClass: organization\no: Example\ndc: example\n\n"
            "dn: cn=Printer,dc=example,dc=com\nobjectClass: device\ncn: Printer\n");
  out.clear();
  // With operational set, the operational attributes are written in place among the others, in the
  // entry's order.
  ASSERT_TRUE(WriteLdif(std::span(entries).first(1), &out, &error, true));
  EXPECT_NE(out.find("\nstructuralObjectClass: organization\ndc: example\ncontextCSN: 2024"),
            std::string::npos)
      << out;

  // The empty component between the two dots gives the name no LDAP form.
  std::vector<StoreEntry> bad = {{"CN=bad..O=NYC", "device", {}}};
  out = "untouched";
  EXPECT_FALSE(WriteLdif(bad, &out, &error));
  EXPECT_EQ(error, "CN=bad..O=NYC: the name has no LDAP form");
  EXPECT_EQ(out, "untouched");
}

TEST(LdifWriteTest, OperationalAttributesAreKnownByNameIgnoringCaseAndOptions) {
  for (const char* name : {"entryUUID", "ENTRYCSN", "createTimestamp", "creatorsName",
                           "modifyTimestamp", "modifiersName", "structuralObjectClass",
                           "contextCSN", "subschemaSubentry", "hasSubordinates", "entryDN",
                           "memberOf", "pwdChangedTime", "modifyTimestamp;x"}) {
    EXPECT_TRUE(IsOperationalAttribute(name)) << name;
  }
  // These are not operational: member is not matched by memberOf, nor "entry" by the names that
  // begin with it.
  for (const char* name : {"cn", "Object Class", "userPassword", "member", "App:Platform", "entry"}) {
    EXPECT_FALSE(IsOperationalAttribute(name)) << name;
  }
}

TEST(LdifRoundTripTest, KeepsEveryByteOfStreamsAndTexts) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  std::string longStream = "AOT FILE";
  for (int i = 0; i < 3000; ++i) longStream += static_cast<char>(i * 7 % 256);
  // The names use escaped dots and plus signs. The texts start with ':' and '<', end in a blank or
  // hold CR LF, and one carries all 256 byte values. The streams are empty, hold only NULs, or
  // span many folded lines (3008 bytes). Every entry lists its classes and naming value, so the
  // read must not add any attribute.
  std::vector<StoreEntry> entries = {
      {"O=NYC", kClassOrganization, {{"Object Class", Class("organization")}, {"O", Text("NYC")}}},
      {"OU=Lab\\.s, \"Main\".O=NYC",
       kClassOrganizationalUnit,
       {{"Object Class", Class("organizationalUnit")},
        {"OU", Text("Lab.s, \"Main\"")},
        {"description", Text("caf\xC3\xA9")},
        {"description;lang-fr", Text("caf\xC3\xA9")},
        {"jpegPhoto", Text(allBytes)},
        {"entryUUID", Text("6f1c2a4e-0000-4000-8000-000000000001")},
        {"description", Text(":colon")},
        {"description", Text("<angle")},
        {"description", Text("trailing ")},
        {"description", Text("two\r\nlines")}}},
      {"CN=App\\+1.OU=Lab\\.s, \"Main\".O=NYC",
       kClassApplication,
       {{"Object Class", Class("top")},
        {"Object Class", Class("appApplication")},
        {"CN", Text("App+1")},
        {"App:Inventory", Stream(allBytes)},
        {"zenappInventory", Stream(std::string("\r\n\r\n\0\0\n\r", 8))},
        {"App:Macros", Stream(std::string(5, '\0'))},
        {"App:Registry Settings", Stream(" \n")},
        {"App:Registry Settings Always", Stream("")},
        {"zenappInventoryTree", Stream(longStream)},
        {"App:Platform", Integer(-2147483647 - 1)}}},
      {"CN=ops.O=NYC",
       kClassUser,
       {{"Object Class", Class("person")},
        {"CN", Text("ops")},
        {"sn", Text("Operators")},
        {"userPassword", Text("{CRYPT}x")}}},
  };
  std::string ldif;
  std::string error;
  // operational is set so that entryUUID is written and can be compared on the way back.
  ASSERT_TRUE(WriteLdif(entries, &ldif, &error, true)) << error;
  std::vector<LdifRecord> records;
  ASSERT_TRUE(ReadLdif(ldif, "out.ldif", &records, &error)) << error;
  ASSERT_EQ(records.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const StoreEntry& read = records[i].entry;
    EXPECT_EQ(read.name, entries[i].name);
    EXPECT_EQ(read.objectClass, entries[i].objectClass);
    ASSERT_EQ(read.attributes.size(), entries[i].attributes.size()) << read.name;
    for (size_t j = 0; j < read.attributes.size(); ++j) {
      const auto& [name, value] = read.attributes[j];
      EXPECT_EQ(name, entries[i].attributes[j].first);
      EXPECT_EQ(value.syntax, entries[i].attributes[j].second.syntax) << name;
      EXPECT_EQ(value.integer, entries[i].attributes[j].second.integer) << name;
      // On a mismatch only the size of the value read back is printed, not the bytes.
      EXPECT_TRUE(value.data == entries[i].attributes[j].second.data)
          << name << ": " << value.data.size() << " bytes read back";
    }
  }
  // Each line, measured without its newline, must fit in 78 columns once folded.
  for (size_t start = 0, end; start < ldif.size(); start = end + 1) {
    end = ldif.find('\n', start);
    if (end == std::string::npos) end = ldif.size();
    EXPECT_LE(end - start, 78u) << ldif.substr(start, end - start);
  }
}

}  // namespace
}  // namespace quorbix::directory
