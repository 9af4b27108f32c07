/*
 * Tests the LDAP search in two ways: offline, how a name pattern and a class become a filter and
 * how the prefetch cache keeps and drops pages; and against a slapd fixture reached through the
 * backend, covering scopes, failures, paging, the server's size limits and names with special
 * characters. Server tests derive from LdapServerTest, and each subclass adds its own entries
 * through ExtraFixture. Several tests tie searches to units: an object named by a search page
 * starts its unit from the values that page brought. Units may also run between pages, or write
 * back in the background, without disturbing the paging.
 */
#include "directory/ldap_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/ldap_backend.h"
#include "directory/ldap_test_fixture.h"
#include "directory/names.h"

namespace quorbix::directory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// --- Without a server ---

SearchQuery Applications(std::string pattern) {
  // Builds a query for App:Application under O=NYC and leaves scope and page size as SearchQuery
  // sets them, so the filter test varies only the pattern.
  SearchQuery query;
  query.base = "O=NYC";
  query.objectClass = "App:Application";
  query.namePattern = std::move(pattern);
  return query;
}

// Each pattern must stay inside the single (cn=...) item. '*' stays a wildcard, and a run of them
// collapses to one. Parentheses, backslash, NUL and the control bytes 0x1f and 0x7f become a
// backslash and two lowercase hex digits, so '*)(cn=*' cannot close the item and open another.
// Bytes from 0x80 up, as in the UTF-8 case, pass unchanged. The class name is mapped to its LDAP
// form, App:Application to appApplication.
TEST(LdapSearchFilterTest, APatternCannotChangeTheFiltersStructure) {
  struct Case {
    std::string pattern;
    std::string cn;
  };
  // The NUL case is built as std::string with a length of 5 so the NUL stays in the pattern; a
  // bare literal would end at it.
  const Case cases[] = {
      {"*", "*"},
      {"Balwick*", "Balwick*"},
      {"Star**Name", "Star*Name"},
      {"Paren(1)", "Paren\\281\\29"},
      {"Back\\slash", "Back\\5cslash"},
      {"*)(cn=*", "*\\29\\28cn=*"},
      {"x)(|(cn=*", "x\\29\\28|\\28cn=*"},
      {std::string("Nul\0*", 5), "Nul\\00*"},
      {"\x1f\x7f", "\\1f\\7f"},
      {"Z\xc3\xbcrich", "Z\xc3\xbcrich"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchFilter(Applications(c.pattern)),
              "(&(objectClass=appApplication)(cn=" + c.cn + "))")
        << c.pattern;
  }
  // An empty objectClass drops both the class item and the & wrapper, leaving the cn item alone.
  SearchQuery anyClass = Applications("x");
  anyClass.objectClass.clear();
  EXPECT_EQ(SearchFilter(anyClass), "(cn=x)");
  // In a class name even '*' is no wildcard.
  SearchQuery starClass = Applications("x");
  starClass.objectClass = "App*(";
  EXPECT_EQ(SearchFilter(starClass), "(&(objectClass=app\\2a\\28)(cn=x))");
}

// A page of `count` objects named `prefix`0, `prefix`1, ... holding `bytes`.
PrefetchedPage MakePage(const std::string& prefix, size_t count, size_t bytes = 0) {
  PrefetchedPage page;
  for (size_t i = 0; i < count; ++i) {
    // Keys are the names Take looks up; each value has its dn set and no attributes. The byte size
    // is set for the page as a whole, not counted from its objects.
    page.objects[prefix + std::to_string(i)] = {"cn=" + prefix + std::to_string(i), {}};
  }
  page.bytes = bytes;
  return page;
}

// Take hands an object out and removes it. A second Take of the same name, a name never kept, and
// any name after Clear all give nullopt.
TEST(PrefetchCacheTest, EachObjectIsTakenOnce) {
  PrefetchCache cache;
  PrefetchedPage page;
  page.objects["CN=A.O=NYC"] = {"cn=A,o=NYC", {{"appplatform", {"2"}}}};
  page.objects["CN=B.O=NYC"] = {"cn=B,o=NYC", {}};
  cache.Keep(std::move(page));
  std::optional<PrefetchedObject> taken = cache.Take("CN=A.O=NYC");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->dn, "cn=A,o=NYC");
  EXPECT_EQ(taken->values, (FoundValues{{"appplatform", {"2"}}}));
  EXPECT_FALSE(cache.Take("CN=A.O=NYC"));
  EXPECT_FALSE(cache.Take("CN=C.O=NYC"));
  cache.Clear();
  EXPECT_FALSE(cache.Take("CN=B.O=NYC"));
}

// Beyond the limits the oldest pages go, as few as needed; the newest page
// stays whatever its size.
TEST(PrefetchCacheTest, TheOldestPagesGoBeyondTheLimits) {
  // The cases bracket the limits. 500+524 = 1024 objects fit, while 300+300+500 = 1100 do not, and
  // dropping only the first page (leaving 800) is enough. 10+5+2 = 17 MiB is too many, while the 7
  // MiB left after the first page goes is not. A page of 2000 objects and 20 MiB survives as the
  // newest page even though it alone exceeds both limits.
  constexpr size_t kMiB = 1u << 20;
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, size_t>> pages;   // objects, bytes
    std::vector<bool> kept;
  };
  const Case cases[] = {
      {"within the limits", {{500, kMiB}, {524, kMiB}}, {true, true}},
      {"too many objects", {{300, 0}, {300, 0}, {500, 0}}, {false, true, true}},
      {"too many bytes", {{1, 10 * kMiB}, {1, 5 * kMiB}, {1, 2 * kMiB}}, {false, true, true}},
      {"one page beyond both", {{10, 0}, {2000, 20 * kMiB}}, {false, true}},
      {"a single page beyond both", {{2000, 20 * kMiB}}, {true}},
  };
  for (const Case& c : cases) {
    PrefetchCache cache;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      cache.Keep(MakePage("P" + std::to_string(i) + "-", c.pages[i].first, c.pages[i].second));
    }
    for (size_t i = 0; i < c.pages.size(); ++i) {
      const std::string prefix = "P" + std::to_string(i) + "-";
      // A page's last object is named count-1, so every case needs at least one object per page.
      const size_t last = c.pages[i].first - 1;
      EXPECT_EQ(cache.Take(prefix + std::to_string(last)).has_value(), c.kept[i])
          << c.what << ", page " << i;
      // Each page is probed through its last and its first object. With a single object both are
      // the same name, and a second Take would find it already gone.
      if (last > 0) {
        EXPECT_EQ(cache.Take(prefix + "0").has_value(), c.kept[i]) << c.what << ", page " << i;
      }
    }
  }
}

// Connect is never called on this connection. Page must report a transport failure and leave the
// caller's vector as it was, 'kept' included.
TEST(LdapSearchClosedTest, AClosedConnectionIsATransportFailure) {
  LdapConnection connection("ldap://127.0.0.1:1");
  LdapSearch search(connection);
  std::string cookie;
  std::vector<std::string> names = {"kept"};
  EXPECT_EQ(search.Page(Applications("*"), &cookie, &names), kErrTransportFailure);
  EXPECT_THAT(names, ElementsAre("kept"));
}

// --- Against slapd, through the backend ---

class LdapSearchTest : public LdapServerTest {};

// Scope 1 takes only the base's direct children and scope 2 the whole subtree, so App2 under
// OU=Sub appears only with 2. 'app*' matches App1 and App2 but not Bare. Directly under O=NYC
// there are no applications. names is reused across calls, so SearchAll must replace its contents
// rather than append.
TEST_F(LdapSearchTest, SearchFindsApplicationsByScopeAndPattern) {
  std::vector<std::string> names;
  ASSERT_EQ(SearchAll(Query("OU=Apps.O=NYC", 1, "*"), &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAre(kApp1, kBare));
  ASSERT_EQ(SearchAll(Query("OU=Apps.O=NYC", 2, "*"), &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAre(kApp1, kBare, "CN=App2.OU=Sub.OU=Apps.O=NYC"));
  ASSERT_EQ(SearchAll(Query("OU=Apps.O=NYC", 2, "app*"), &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAre(kApp1, "CN=App2.OU=Sub.OU=Apps.O=NYC"));
  ASSERT_EQ(SearchAll(Query("O=NYC", 1, "*"), &names), kSuccess);
  EXPECT_THAT(names, IsEmpty());
}

// A base that does not exist gives kErrNoSuchEntry; a scope of 7 is refused as kErrInvalidRequest.
TEST_F(LdapSearchTest, SearchFailures) {
  std::vector<std::string> names;
  EXPECT_EQ(SearchAll(Query("OU=Nowhere.O=NYC", 1, "*"), &names), kErrNoSuchEntry);
  EXPECT_EQ(SearchAll(Query("OU=Apps.O=NYC", 7, "*"), &names), kErrInvalidRequest);
}

// A unit of an object that a search page named starts from the attributes
// the page brought along. A change made by another client after the page
// still fails the unit, and its rerun reads the object afresh.
TEST_F(LdapSearchTest, AUnitStartsFromItsSearchPageAndARerunReadsAfresh) {
  SearchQuery query;
  query.base = "OU=Apps.O=NYC";
  query.scope = 1;
  query.objectClass = "App:Application";
  query.namePattern = "App1";
  std::string cookie;
  std::vector<std::string> page;
  ASSERT_EQ(backend_->SearchPage(query, &cookie, &page), kSuccess);
  ASSERT_THAT(page, ElementsAre(kApp1));
  // The change lands after the page was read, so the page's copy of appInventory is now stale.
  ASSERT_TRUE(server_.Apply("dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appInventory\nappInventory: theirs\n"))
      << server_.Error();

  // The unit starts from the page's values, so this read gives kInventory, not the server's
  // 'theirs'.
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string before = ReadStreamText(kApp1, "App:Inventory");
  EXPECT_EQ(before, kInventory);
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(before + "+mine")), kSuccess);
  // The server no longer holds the value the unit started from, so EndUnit refuses the write and
  // 'theirs' stays.
  EXPECT_EQ(backend_->EndUnit(kApp1), kErrConcurrentChange);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs");

  // The page's copy was used up by the first unit, so this read yields the server's current value,
  // and the write builds on it.
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string again = ReadStreamText(kApp1, "App:Inventory");
  EXPECT_EQ(again, "theirs");
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(again + "+mine")), kSuccess);
  ASSERT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs+mine");
}

// What a unit takes from a search page is what a read of its own would
// give: bytes 0 and 0xff, an empty stream, a missing one, an integer.
TEST_F(LdapSearchTest, ValuesFromASearchPageAreThoseOfARead) {
  // An empty appMacros value on Bare gives the empty-stream case. Bare has no appInventory, which
  // gives the missing case.
  ASSERT_TRUE(server_.Apply("dn: cn=Bare,ou=Apps,o=NYC\nchangetype: modify\n"
                            "add: appMacros\nappMacros:\n"))
      << server_.Error();
  // The reference values come from plain reads before any search. ReadStreamText renders a failure
  // as '<code n>', so a missing attribute is compared by its error code too.
  std::map<std::string, std::vector<std::string>> read;
  const std::vector<std::string> objects = {kApp1, kBare};
  const std::vector<std::string> attributes = {"App:Inventory", "App:Macros", "App:Platform"};
  for (const std::string& object : objects) {
    for (const std::string& attribute : attributes) {
      read[object].push_back(attribute == "App:Platform" ? ReadPlatform(object)
                                                         : ReadStreamText(object, attribute));
    }
  }
  EXPECT_EQ(read[kBare][1], "");
  EXPECT_EQ(read[kBare][0], "<code " + std::to_string(kErrNoSuchAttribute) + ">");

  SearchQuery query;
  query.base = "OU=Apps.O=NYC";
  query.scope = 1;
  query.objectClass = "App:Application";
  query.namePattern = "*";
  std::string cookie;
  std::vector<std::string> page;
  ASSERT_EQ(backend_->SearchPage(query, &cookie, &page), kSuccess);
  ASSERT_THAT(page, UnorderedElementsAre(kApp1, kBare));
  // Changed on the server after the page: the units still see the page.
  ASSERT_TRUE(server_.Apply("dn: cn=Bare,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appMacros\nappMacros: later\n"))
      << server_.Error();
  // Inside each unit every value must equal the earlier read, Bare's macros included, though the
  // server now holds 'later'.
  for (const std::string& object : objects) {
    ASSERT_EQ(backend_->BeginUnit(object), kSuccess);
    for (size_t i = 0; i < attributes.size(); ++i) {
      const std::string value = attributes[i] == "App:Platform"
                                    ? ReadPlatform(object)
                                    : ReadStreamText(object, attributes[i]);
      EXPECT_EQ(value, read[object][i]) << object << " " << attributes[i];
    }
    // These units only read, so EndUnit succeeds although Bare changed after the page.
    ASSERT_EQ(backend_->EndUnit(object), kSuccess);
  }
}

class LdapSearchPatternTest : public LdapServerTest {
 protected:
  // Each entry with filter characters in its name has a near twin (ParenX1X beside Paren(1),
  // StarXName beside Star*Name) that must not turn up when those characters are matched literally.
  // In the LDIF the DN escapes the backslash of Back-slash and the cn value does not.
  std::string ExtraFixture() const override {
    return "dn: ou=Pat,o=NYC\nobjectClass: organizationalUnit\nou: Pat\n\n"
           "dn: cn=Paren(1),ou=Pat,o=NYC\nobjectClass: appApplication\ncn: Paren(1)\n\n"
           "dn: cn=ParenX1X,ou=Pat,o=NYC\nobjectClass: appApplication\ncn: ParenX1X\n\n"
           "dn: cn=Back\\\\slash,ou=Pat,o=NYC\nobjectClass: appApplication\ncn: Back\\slash\n\n"
           "dn: cn=Star*Name,ou=Pat,o=NYC\nobjectClass: appApplication\ncn: Star*Name\n\n"
           "dn: cn=StarXName,ou=Pat,o=NYC\nobjectClass: appApplication\ncn: StarXName\n\n";
  }
};

// Expected names are in the NDS dotted form, where the backslash shows doubled. 'Star*Name' finds
// both Star entries because '*' stays a wildcard. The patterns shaped like filter syntax find
// nothing, since their parentheses are searched for as characters. 'Paren(*' finds Paren(1), yet
// the pattern with an embedded NUL finds nothing, because the escaped NUL is a real character that
// no cn holds.
TEST_F(LdapSearchPatternTest, FilterCharactersInAPatternAreMatchedLiterally) {
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Paren(1)", {"CN=Paren(1).OU=Pat.O=NYC"}},
      {"Paren(*", {"CN=Paren(1).OU=Pat.O=NYC"}},
      {"*1)", {"CN=Paren(1).OU=Pat.O=NYC"}},
      {"Back\\slash", {"CN=Back\\\\slash.OU=Pat.O=NYC"}},
      {"Back\\*", {"CN=Back\\\\slash.OU=Pat.O=NYC"}},
      {"Star*Name", {"CN=Star*Name.OU=Pat.O=NYC", "CN=StarXName.OU=Pat.O=NYC"}},
      {"Star**Name", {"CN=Star*Name.OU=Pat.O=NYC", "CN=StarXName.OU=Pat.O=NYC"}},
      {"*)(cn=*", {}},
      {"x)(|(cn=*", {}},
      {"*)(objectClass=*))(|(cn=*", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(SearchAll(Query("OU=Pat.O=NYC", 1, c.pattern), &names), kSuccess) << c.pattern;
    EXPECT_THAT(names, UnorderedElementsAreArray(c.expected)) << c.pattern;
  }
  std::vector<std::string> names;
  EXPECT_EQ(SearchAll(Query("OU=Pat.O=NYC", 1, std::string("Paren\0*", 7)), &names), kSuccess);
  EXPECT_THAT(names, IsEmpty());
}

class LdapSearchPagingTest : public LdapServerTest {
 protected:
  // Twelve items whose appPlatform equals their index, so a later write of index+100 shows exactly
  // which ones were changed.
  static constexpr int kObjects = 12;
  std::string ExtraFixture() const override {
    std::string ldif = "dn: ou=Many,o=NYC\nobjectClass: organizationalUnit\nou: Many\n\n";
    for (int i = 0; i < kObjects; ++i) {
      ldif += "dn: cn=Item" + std::to_string(i) + ",ou=Many,o=NYC\nobjectClass: appApplication\n"
              "cn: Item" + std::to_string(i) + "\nappPlatform: " + std::to_string(i) + "\n\n";
    }
    // LimitedDn and CappedDn are the users that the size-limit tests log in as, both with
    // kLimitedPassword.
    ldif += "dn: " + TestLdapServer::LimitedDn() +
            "\nobjectClass: person\ncn: limited\nsn: limited\nuserPassword: " + kLimitedPassword +
            "\n\n";
    ldif += "dn: " + TestLdapServer::CappedDn() +
            "\nobjectClass: person\ncn: capped\nsn: capped\nuserPassword: " + kLimitedPassword +
            "\n\n";
    return ldif;
  }

  static constexpr char kLimitedPassword[] = "limited-secret";

  // Returns the NDS names of all kObjects items in index order; the tests compare them without
  // regard to order.
  std::vector<std::string> AllItems() const {
    std::vector<std::string> names;
    for (int i = 0; i < kObjects; ++i) names.push_back("CN=Item" + std::to_string(i) + ".OU=Many.O=NYC");
    return names;
  }
};

// Twelve items in pages of five come back as 5, 5 and 2, and together the pages hold each item
// once.
TEST_F(LdapSearchPagingTest, PagesHoldAtMostThePageSizeAndTogetherEveryName) {
  SearchQuery query = Query("OU=Many.O=NYC", 1, "Item*");
  query.pageSize = 5;
  std::vector<std::string> names;
  std::vector<size_t> pages;
  ASSERT_EQ(SearchAll(query, &names, &pages), kSuccess);
  EXPECT_THAT(pages, ElementsAre(5u, 5u, 2u));
  std::vector<std::string> expected;
  for (int i = 0; i < kObjects; ++i) expected.push_back("CN=Item" + std::to_string(i) + ".OU=Many.O=NYC");
  EXPECT_THAT(names, UnorderedElementsAreArray(expected));
}

// Without a bound search handle the search is paged on the main handle.
TEST_F(LdapSearchPagingTest, AnUnboundConnectionSearchesInPages) {
  LdapConnection connection(server_.LdapUri());
  ASSERT_EQ(connection.Connect(), kSuccess);
  // The test depends on a freshly connected LdapConnection having no search handle of its own.
  ASSERT_EQ(connection.SearchHandle(), nullptr);
  LdapSearch search(connection);
  SearchQuery query = Query("OU=Many.O=NYC", 1, "Item*");
  query.pageSize = 5;
  std::vector<std::string> names;
  std::vector<size_t> pages;
  std::string cookie;
  do {
    std::vector<std::string> page;
    ASSERT_EQ(search.Page(query, &cookie, &page), kSuccess);
    pages.push_back(page.size());
    names.insert(names.end(), page.begin(), page.end());
  } while (!cookie.empty());
  EXPECT_THAT(pages, ElementsAre(5u, 5u, 2u));
  EXPECT_THAT(names, UnorderedElementsAreArray(AllItems()));
  // Twelve small objects stay well under the cache's limits, so an object from this search can
  // still be taken from Prefetched.
  EXPECT_TRUE(search.Prefetched().Take("CN=Item11.OU=Many.O=NYC"));
}

// Each object gets a whole unit (begin, read, modify, end) while the search's cookie is open. No
// name may repeat across pages, and every write must reach the server.
TEST_F(LdapSearchPagingTest, WorkOnEachObjectBetweenPagesDoesNotDisturbThePaging) {
  SearchQuery query = Query("OU=Many.O=NYC", 1, "*");
  query.pageSize = 4;
  std::string cookie;
  std::set<std::string> seen;
  do {
    std::vector<std::string> page;
    ASSERT_EQ(backend_->SearchPage(query, &cookie, &page), kSuccess);
    for (const std::string& name : page) {
      // insert returns false as its second value for a name already seen, which would mean two
      // pages repeated an object.
      EXPECT_TRUE(seen.insert(name).second) << name;
      ASSERT_EQ(backend_->BeginUnit(name), kSuccess);
      std::vector<AttributeValue> values;
      ASSERT_EQ(backend_->ReadAttribute(name, "App:Platform", &values), kSuccess);
      ASSERT_EQ(backend_->Modify(name, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                              Integer(values[0].integer + 100))}),
                kSuccess);
      ASSERT_EQ(backend_->EndUnit(name), kSuccess);
    }
  } while (!cookie.empty());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kObjects));
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_EQ(ServerValue("cn=Item" + std::to_string(i) + ",ou=Many,o=NYC", "appPlatform"),
              std::to_string(i + 100));
  }
}

// The server ends a plain search of the limited user after 5 entries; the
// rest comes through paging, and no name is handed out twice, whatever the
// page size.
TEST_F(LdapSearchPagingTest, ASearchCutByTheServersLimitGoesOnInPages) {
  // Page sizes below, at and above the five entries the server allows a plain search.
  for (const size_t pageSize : {3u, 5u, 100u}) {
    SCOPED_TRACE(pageSize);
    // Each page size gets a backend of its own, so every round starts with a fresh login and no
    // open search.
    std::unique_ptr<Backend> limited;
    ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &limited), kSuccess);
    ASSERT_EQ(limited->Login("CN=limited.O=NYC", kLimitedPassword), kSuccess);
    SearchQuery query = Query("OU=Many.O=NYC", 1, "Item*");
    query.pageSize = pageSize;
    std::vector<std::string> names;
    std::string cookie;
    do {
      std::vector<std::string> page;
      ASSERT_EQ(limited->SearchPage(query, &cookie, &page), kSuccess);
      EXPECT_LE(page.size(), pageSize);
      names.insert(names.end(), page.begin(), page.end());
    } while (!cookie.empty());
    EXPECT_EQ(names.size(), static_cast<size_t>(kObjects));
    EXPECT_THAT(names, UnorderedElementsAreArray(AllItems()));
  }
}

// A limit on paged results too cannot be passed: the search fails, and
// says why, instead of ending as if complete.
TEST_F(LdapSearchPagingTest, ALimitThatPagingCannotPassIsExplained) {
  std::unique_ptr<Backend> capped;
  std::string notices;
  // The callback collects every notice line the backend emits, here the explanation of the cut.
  ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &capped,
                            [&notices](std::string_view line) { notices.append(line); }),
            kSuccess);
  ASSERT_EQ(capped->Login("CN=capped.O=NYC", kLimitedPassword), kSuccess);
  SearchQuery query = Query("OU=Many.O=NYC", 1, "Item*");
  query.pageSize = 3;
  std::vector<std::string> names;
  std::string cookie;
  Code code = kSuccess;
  do {
    std::vector<std::string> page;
    code = capped->SearchPage(query, &cookie, &page);
    names.insert(names.end(), page.begin(), page.end());
  } while (code == kSuccess && !cookie.empty());
  EXPECT_EQ(code, kErrSystemFailure);
  // Some names arrived before the limit struck, and the notice must state exactly how many.
  EXPECT_LT(names.size(), static_cast<size_t>(kObjects));
  EXPECT_EQ(notices, "quorbix: the LDAP server's size limit ended the search after " +
                         std::to_string(names.size()) +
                         " objects, paged results included; its administrator can raise the "
                         "limit for this user (for slapd: size.prtotal in a limits rule)\n");
}

TEST_F(LdapSearchPagingTest, ANewSearchEndsTheOpenOne) {
  SearchQuery first = Query("OU=Many.O=NYC", 1, "*");
  first.pageSize = 4;
  std::string cookie;
  std::vector<std::string> page;
  // Only the first page of four is taken, which leaves the search open with a non-empty cookie.
  ASSERT_EQ(backend_->SearchPage(first, &cookie, &page), kSuccess);
  ASSERT_FALSE(cookie.empty());

  std::vector<std::string> names;
  // Item1* matches Item1, Item10 and Item11, and none of Item2 to Item9.
  ASSERT_EQ(SearchAll(Query("OU=Many.O=NYC", 1, "Item1*"), &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAre("CN=Item1.OU=Many.O=NYC", "CN=Item10.OU=Many.O=NYC",
                                          "CN=Item11.OU=Many.O=NYC"));
  // The first search's entries were read as they were wanted; they are gone
  // with it, so it cannot be taken up again.
  EXPECT_EQ(backend_->SearchPage(first, &cookie, &page), kErrInvalidRequest);
  // The backend's SearchPage empties page on this failure. LdapSearch::Page in the
  // closed-connection test instead left its vector as it was.
  EXPECT_THAT(page, IsEmpty());

  // A search from the start still finds everything.
  ASSERT_EQ(SearchAll(first, &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAreArray(AllItems()));
}

// Units whose write-backs go out in the background over the main connection
// while the search goes on over its own: each answers kUnitPending, the
// outcomes come in the order the units ended, and every change is applied.
TEST_F(LdapSearchPagingTest, WriteBacksInTheBackgroundAnswerInOrder) {
  // With a unit depth of 3, EndUnit of a changed object answers kUnitPending instead of the
  // outcome.
  backend_->SetUnitDepth(3);
  SearchQuery query = Query("OU=Many.O=NYC", 1, "*");
  query.pageSize = 5;
  std::string cookie;
  std::vector<std::string> ended;
  std::vector<std::pair<std::string, Code>> outcomes;
  // take collects the outcomes that are ready. Passed true, it also waits for the ones still
  // pending, which the final call needs so that none is missed.
  auto take = [&](bool wait) {
    std::string object;
    Code code = kSuccess;
    while (backend_->NextUnitOutcome(wait, &object, &code)) outcomes.emplace_back(object, code);
  };
  do {
    std::vector<std::string> page;
    ASSERT_EQ(backend_->SearchPage(query, &cookie, &page), kSuccess);
    for (const std::string& name : page) {
      ASSERT_EQ(backend_->BeginUnit(name), kSuccess);
      if (name == "CN=Item7.OU=Many.O=NYC") {
        // Nothing changed: nothing is sent, and the answer is at once.
        EXPECT_EQ(backend_->EndUnit(name), kSuccess);
        continue;
      }
      std::vector<AttributeValue> values;
      ASSERT_EQ(backend_->ReadAttribute(name, "App:Platform", &values), kSuccess);
      ASSERT_EQ(backend_->Modify(name, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                              Integer(values[0].integer + 100))}),
                kSuccess);
      ASSERT_EQ(backend_->EndUnit(name), kUnitPending);
      ended.push_back(name);
      // Outcomes are collected without waiting after each unit, so early ones are drained while
      // paging goes on.
      take(false);
    }
  } while (!cookie.empty());
  take(true);

  std::vector<std::pair<std::string, Code>> expected;
  for (const std::string& name : ended) expected.emplace_back(name, kSuccess);
  // Outcomes must match the changed units one for one and in the order they ended. Item7, answered
  // at once, has no queued outcome.
  EXPECT_EQ(outcomes, expected);
  // Item7 was never changed, so it keeps its index while every other item gains 100.
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_EQ(ServerValue("cn=Item" + std::to_string(i) + ",ou=Many,o=NYC", "appPlatform"),
              std::to_string(i == 7 ? i : i + 100));
  }
}

class LdapSearchSpecialNameTest : public LdapServerTest {
 protected:
  std::string ExtraFixture() const override {
    std::string ldif = "dn: ou=Special,o=NYC\nobjectClass: organizationalUnit\nou: Special\n\n";
    for (const std::string& cn : Names()) {
      // base64 keeps every character of the DN and the value as it is.
      ldif += "dn:: " + Base64("cn=" + DnEscape(cn) + ",ou=Special,o=NYC") +
              "\nobjectClass: appApplication\ncn:: " + Base64(cn) + "\n\n";
    }
    return ldif;
  }
  static std::vector<std::string> Names() {
    // Each name holds a character that DN syntax escapes, or '.', which separates the parts of an
    // NDS name. The last name mixes all of them.
    return {"a,b", "a+b", "a\"b", "a\\b", "a=b", "a.b", "x,+\"\\=.;<>#y"};
  }
  // Puts a backslash before each character in the set, so 'a,b' becomes 'a\,b'. '.' is not in the
  // set and passes unchanged.
  static std::string DnEscape(const std::string& value) {
    std::string result;
    for (const char c : value) {
      if (std::string_view(",+\"\\=;<>#").find(c) != std::string_view::npos) result += '\\';
      result += c;
    }
    return result;
  }
};

// Names come back through the DN-to-NDS conversion and must equal what FormatNdsName builds. Each
// name then has to work as an address: its CN read back equals the first parsed component, and a
// unit writes and rereads a stream through it.
TEST_F(LdapSearchSpecialNameTest, NamesWithSpecialCharactersRoundTrip) {
  std::vector<std::string> names;
  ASSERT_EQ(SearchAll(Query("OU=Special.O=NYC", 1, "*"), &names), kSuccess);
  std::vector<std::string> expected;
  for (const std::string& cn : Names()) {
    expected.push_back(FormatNdsName({{"CN", cn}, {"OU", "Special"}, {"O", "NYC"}}));
  }
  EXPECT_THAT(names, UnorderedElementsAreArray(expected));

  for (const std::string& name : names) {
    std::vector<AttributeValue> values;
    ASSERT_EQ(backend_->ReadAttribute(name, "CN", &values), kSuccess) << name;
    ASSERT_EQ(values.size(), 1u) << name;
    const std::vector<NameComponent> parsed = ParseNdsName(name).value();
    EXPECT_EQ(values[0].data, parsed.front().value) << name;
    ASSERT_EQ(backend_->BeginUnit(name), kSuccess) << name;
    ASSERT_EQ(backend_->WriteStream(name, "App:Macros", AsBytes("for " + name)), kSuccess) << name;
    ASSERT_EQ(backend_->EndUnit(name), kSuccess) << name;
    EXPECT_EQ(ReadStreamText(name, "App:Macros"), "for " + name);
  }
}

}  // namespace
}  // namespace quorbix::directory
